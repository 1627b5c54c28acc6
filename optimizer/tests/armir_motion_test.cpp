// Code-motion questions: whether an oper may move up past others, and whether a register is
// written on some path between two opers, within a node and around a loop.
#include <gtest/gtest.h>

#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/tests/zt_armir.h"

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
