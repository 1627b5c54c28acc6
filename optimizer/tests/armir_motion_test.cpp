// Code-motion questions: whether an oper may move up past others, and whether a register is
// written on some path between two opers, within a node and around a loop.
#include "tests/support/zt_test.h"

#include <algorithm>
#include <vector>

#include "optimizer/armir_ptrset.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/armir_worklist.h"
#include "optimizer/tests/zt_armir.h"

namespace zt_armir_motion_test {
namespace {

armir_Reg V(uint32_t i) { return armir_MakeReg(ARMIR_REG_V, i); }
constexpr armir_Reg kQG3 = armir_MakeReg(ARMIR_REG_QG, 3);

class MotionTest : public zt_ArmirRegionTest {
 protected:
  armir_Oper* Mov(armir_Reg dst, armir_Reg src, armir_Node* n) {
    return region_.createOperSrcsDst(ARMIR_OP_MOV, gArmirDefaultAttrs, &src, 1, dst, n->last_);
  }
  bool Redefined(armir_Oper* from, armir_Oper* to, armir_Reg reg) {
    uint32_t slot = armir_Cfg::allocMarker(&region_.operMarkers_);
    bool r = armir_RedefinedBetween(&region_, from, to, reg, slot);
    armir_Cfg::releaseMarker(&region_, slot);
    return r;
  }
};

TEST_F(MotionTest, CanSinkPastChecksRegistersAndGuestWrites) {
  armir_Node* n = NewNode();
  armir_Oper* a = Mov(V(1), V(9), n);
  Mov(V(2), V(9), n);
  Mov(V(3), V(1), n);
  armir_Oper* readsV2 = Mov(V(5), V(2), n);
  armir_Oper* writesV1 = Mov(V(1), V(8), n);
  armir_Oper* free = Mov(V(4), V(8), n);
  EXPECT_FALSE(armir_CanSinkPast(&region_, readsV2, a));   // V2 is written in between
  EXPECT_FALSE(armir_CanSinkPast(&region_, writesV1, a));  // V1 is read in between
  EXPECT_TRUE(armir_CanSinkPast(&region_, free, a));
  EXPECT_TRUE(armir_CanSinkPast(&region_, free, free->prev_));  // nothing in between
  EXPECT_FALSE(armir_CanSinkPast(&region_, a, free));           // stop is not earlier

  armir_Oper* mcall = region_.createMcall(1, n->last_);
  armir_Oper* guest = Mov(kQG3, V(8), n);
  armir_Oper* local = Mov(V(5), V(8), n);
  EXPECT_FALSE(armir_CanSinkPast(&region_, guest, mcall->prev_));
  EXPECT_TRUE(armir_CanSinkPast(&region_, guest, mcall));
  if (!armir_HasSideEffects(&region_, mcall)) {
    EXPECT_TRUE(armir_CanSinkPast(&region_, local, mcall->prev_));
  }
}

// START -> A -> B -> A: the walk from an oper of A back to an earlier point goes around the
// loop through B.
TEST_F(MotionTest, RedefinedBetweenWalksNodesAndLoops) {
  armir_Cfg& g = region_.cfg_;
  armir_Node* start = g.start_ = NewNode();
  armir_Node* a = NewNode();
  armir_Node* b = NewNode();
  g.createEdge(start, a, ARMIR_EDGE_FLOW);
  g.createEdge(a, b, ARMIR_EDGE_FLOW);
  g.createEdge(b, a, ARMIR_EDGE_FLOW);
  armir_Oper* use = Mov(V(2), V(1), a);
  armir_Oper* from = Mov(V(1), V(9), a);
  armir_Oper* later = Mov(V(3), V(1), a);
  EXPECT_FALSE(Redefined(from, later, V(1)));
  EXPECT_FALSE(Redefined(from, use, V(1)));  // around the loop: B writes nothing
  EXPECT_FALSE(Redefined(from, use, V(9)));

  armir_Oper* inB = Mov(V(1), V(8), b);
  EXPECT_TRUE(Redefined(from, use, V(1)));
  EXPECT_FALSE(Redefined(from, use, V(7)));
  region_.deleteOper(inB);
  EXPECT_FALSE(Redefined(from, use, V(1)));

  Mov(V(1), V(8), a);  // after from, before the end of A
  EXPECT_TRUE(Redefined(from, use, V(1)));

  region_.createPhi(a, V(6), 2);
  EXPECT_TRUE(Redefined(from, use, V(6)));
}

}  // namespace

namespace {

// Two phis feeding only each other die together, in one node or two; a phi web that reaches
// an add stays whole.
TEST_F(MotionTest, RemoveDeadPhisKeepsOnlyWebsWithARealUse) {
  armir_Node* a = NewNode();
  armir_Node* b = NewNode();
  armir_Oper* p1 = region_.createPhi(a, V(1), 2);
  armir_Oper* p2 = region_.createPhi(b, V(1), 2);
  armir_Region::linkUse(p1->src1(), p2);
  armir_Region::linkUse(p2->src1(), p1);
  armir_Oper* self = region_.createPhi(a, V(3), 1);
  armir_Region::linkUse(self->src1(), self);

  armir_Oper* q1 = region_.createPhi(a, V(2), 2);
  armir_Oper* q2 = region_.createPhi(b, V(2), 2);
  armir_Region::linkUse(q1->src1(), q2);
  armir_Region::linkUse(q2->src1(), q1);
  armir_Oper* add = armir_CreateOper2Dst1(ARMIR_OP_ADD, gArmirDefaultAttrs, V(2), V(5), V(6), b->last_);
  armir_Region::linkUse(add->src1(), q2);

  // In c, a web of two phis of one node after a live phi: the walk goes on past both.
  armir_Node* c = NewNode();
  armir_Oper* r2 = region_.createPhi(c, V(4), 1);
  armir_Oper* r1 = region_.createPhi(c, V(4), 1);
  armir_Oper* l = region_.createPhi(c, V(7), 1);
  armir_Region::linkUse(r1->src1(), r2);
  armir_Region::linkUse(r2->src1(), r1);
  armir_Oper* sub = armir_CreateOper2Dst1(ARMIR_OP_SUB, gArmirDefaultAttrs, V(7), V(5), V(8), c->last_);
  armir_Region::linkUse(sub->src1(), l);

  region_.removeDeadPhis();
  EXPECT_EQ(a->phis_, q1);
  EXPECT_EQ(q1->next_, nullptr);
  EXPECT_EQ(b->phis_, q2);
  EXPECT_EQ(q2->next_, nullptr);
  EXPECT_EQ(add->src1()->def_, q2);
  EXPECT_EQ(c->phis_, l);
  EXPECT_EQ(l->next_, nullptr);
  EXPECT_EQ(sub->src1()->def_, l);
  EXPECT_EQ(region_.checkConsistency(), 0u);

  armir_PtrSet set;
  for (uintptr_t i = 1; i <= 200; ++i) set.insert(reinterpret_cast<void*>(i * 16));
  set.insert(reinterpret_cast<void*>(16));
  EXPECT_EQ(set.count_, 200u);
  EXPECT_TRUE(set.contains(reinterpret_cast<void*>(200 * 16)));
  EXPECT_FALSE(set.contains(reinterpret_cast<void*>(201 * 16)));
  set.release();
}

}  // namespace

namespace {

// A dead web may hold every phi of the region, one of them reading itself.
TEST_F(MotionTest, RemoveDeadPhisTakesAWebOfEveryPhi) {
  armir_Node* a = NewNode();
  armir_Node* b = NewNode();
  armir_Oper* p1 = region_.createPhi(a, V(1), 2);
  armir_Oper* p2 = region_.createPhi(b, V(1), 2);
  armir_Region::linkUse(p1->src1(), p2);
  armir_Region::linkUse(p1->src2(), p1);
  armir_Region::linkUse(p2->src1(), p1);
  region_.removeDeadPhis();
  EXPECT_EQ(a->phis_, nullptr);
  EXPECT_EQ(b->phis_, nullptr);
  EXPECT_EQ(region_.checkConsistency(), 0u);
}

TEST_F(MotionTest, EntryDefsAreRebuiltAtStart) {
  armir_Cfg& g = region_.cfg_;
  armir_Node* start = g.start_ = NewNode();
  armir_Node* a = NewNode();
  armir_Node* b = NewNode();
  g.createEdge(start, a, ARMIR_EDGE_FLOW);
  g.createEdge(start, b, ARMIR_EDGE_FLOW);
  armir_Oper* none = region_.createEntryDefs(start, false);
  EXPECT_EQ(start->first_->next_, none);
  EXPECT_EQ(none->dsts_, nullptr);
  armir_Oper* ea = region_.createEntryDefs(a, true);
  armir_Oper* eb = region_.createEntryDefs(b, true);
  uint32_t n = 0;
  for (armir_Def* d = ea->dsts_; d; d = d->next_, ++n) {
    armir_Reg want = n < 16 ? armir_MakeReg(ARMIR_REG_SIMDG, n) : armir_MakeReg(ARMIR_REG_QG, n - 16);
    EXPECT_EQ(d->reg_, want) << n;
  }
  EXPECT_EQ(n, kArmirEntryDefRegs);
  armir_Oper* ua = Mov(V(1), kQG3, a);
  armir_Oper* ub = Mov(V(2), kQG3, b);
  armir_Region::linkUse(ua->src1(), ea);
  armir_Region::linkUse(ub->src1(), eb);

  region_.rebuildEntryDefs();
  armir_Oper* edef = start->first_->next_;
  EXPECT_EQ(edef->opcode_, uint32_t(ARMIR_OP_EDEF));
  EXPECT_NE(edef->dsts_, nullptr);
  EXPECT_EQ(ua->src1()->def_, edef);
  EXPECT_EQ(ub->src1()->def_, edef);
  EXPECT_EQ(a->first_->next_, ua);
  EXPECT_EQ(b->first_->next_, ub);
}

}  // namespace

namespace {

TEST_F(MotionTest, NodeSetAttrGivesEveryNodeAnEmptySet) {
  for (int i = 0; i < 70; ++i) NewNode();
  armir_Cfg& g = region_.cfg_;
  uint32_t slot = g.allocNodeSetAttr();
  EXPECT_EQ(g.nodeAttrFree_ & (1u << slot), 0u);
  for (armir_Node* n = g.nodesHead_; n; n = n->next_) {
    auto* set = reinterpret_cast<armir_Bitset*>(uintptr_t(n->tmpAttrs_[slot]));
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->count_, 70);
    EXPECT_EQ(set->words_, 2);
    EXPECT_EQ(set->bits_[0] | set->bits_[1], 0u);
    set->set(69);
    EXPECT_TRUE(set->test(69));
  }
}

}  // namespace

namespace {

// An oper whose result only compensation code reads: the exits that read it are collected
// once each, in use order; an ordinary use, a phi user or too many pending uses refuse.
TEST_F(MotionTest, MarkerScopeCollectsCompensationUsers) {
  armir_Node* n = NewNode();
  armir_Oper* def = Mov(V(1), V(9), n);
  auto Use = [&](uint32_t opcode, uint32_t cc) {
    armir_Reg src = V(1);
    armir_Oper* o = region_.createOperN(opcode, gArmirDefaultAttrs, &src, 1, nullptr, 0, n->last_);
    o->srcs_->ccUsage_ = cc;
    armir_Region::linkUse(o->srcs_, def);
    return o;
  };
  armir_Oper* exit1 = Use(ARMIR_OP_MEXIT, 1);
  armir_Oper* exit2 = Use(ARMIR_OP_LEAVE, 1);
  // A second binding in the same exit: the exit is collected once.
  armir_Reg src = V(1);
  armir_Opnd* again = region_.appendSrc(exit1, src);
  again->ccUsage_ = 2;
  armir_Region::linkUse(again, def);

  std::vector<armir_Oper*> want;
  for (armir_Opnd* u = def->firstUse(); u; u = def->nextUse(u))
    if (want.empty() || std::find(want.begin(), want.end(), u->user_) == want.end())
      want.push_back(u->user_);
  ASSERT_EQ(want.size(), 2u);

  armir_WorkNode* ring = nullptr;
  const uint32_t gen = region_.operMarkers_.slots_[0];
  EXPECT_EQ(armir_MarkerScope::acquire(&region_, def, &ring), 1);
  ASSERT_NE(ring, nullptr);
  std::vector<armir_Oper*> got;
  armir_WorkNode* w = ring;
  do {
    got.push_back(static_cast<armir_Oper*>(w->payload_));
    w = w->next_;
  } while (w != ring);
  EXPECT_EQ(got, want);
  armir_WorkNodeFree(ring);
  EXPECT_NE(region_.operMarkers_.slots_[0], gen);  // the slot went back, a generation on
  EXPECT_TRUE(region_.operMarkers_.free_[0]);

  // Pending uses: 3 + 4 passes, 4 + 4 does not.
  static uint32_t ownPending;
  ownPending = 3;
  auto Pending = +[](const armir_Region*, const armir_Oper* o) -> uint32_t {
    return o->opcode_ == ARMIR_OP_MOV ? ownPending : 4;
  };
  ring = nullptr;
  EXPECT_EQ(armir_MarkerScope::acquire(&region_, def, &ring, Pending), 1);
  armir_WorkNodeFree(ring);
  ownPending = 4;
  ring = nullptr;
  EXPECT_EQ(armir_MarkerScope::acquire(&region_, def, &ring, Pending), 0);
  armir_WorkNodeFree(ring);

  // An ordinary use refuses, and so does a phi.
  armir_Oper* plain = Use(ARMIR_OP_MOV, 0);
  ring = nullptr;
  EXPECT_EQ(armir_MarkerScope::acquire(&region_, def, &ring), 0);
  armir_WorkNodeFree(ring);
  plain->srcs_->ccUsage_ = 1;
  ring = nullptr;
  EXPECT_EQ(armir_MarkerScope::acquire(&region_, def, &ring), 1);
  armir_WorkNodeFree(ring);
  armir_Oper* phi = region_.createPhi(n, V(2), 1);
  phi->srcs_->ccUsage_ = 1;
  armir_Region::linkUse(phi->srcs_, def);
  ring = nullptr;
  EXPECT_EQ(armir_MarkerScope::acquire(&region_, def, &ring), 0);
  armir_WorkNodeFree(ring);
  (void)exit2;
  for (uint32_t s = 0; s < kArmirMarkerSlots; ++s) EXPECT_TRUE(region_.operMarkers_.free_[s]);
}

}  // namespace
}  // namespace zt_armir_motion_test
