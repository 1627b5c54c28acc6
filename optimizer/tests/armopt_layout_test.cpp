// Code layout: chains of fall-throughs and their limit, the inversion of branches, loop
// rotation, and the loop alignment masks.
#include "optimizer/codegen/armopt_layout.h"

#include <algorithm>
#include "optimizer/tests/zt_armir.h"

namespace {

class LayoutTest : public zt_ArmirGraphTest {
 protected:
  armir_Oper* Exit(armir_Node* from, uint64_t target, int32_t cond = -1, std::initializer_list<armir_Reg> more = {}) {
    std::vector<armir_Reg> srcs{region_.makeLiteral(target)};
    srcs.insert(srcs.end(), more.begin(), more.end());
    armir_Edge* e = g().createEdge(from, g().stop_, ARMIR_EDGE_FLOW);
    for (armir_Reg r : more) region_.regs_.makePresent(r);
    armir_Oper* o = region_.createOperN(cond >= 0 && more.size() ? ARMIR_OP_CLEAVE : ARMIR_OP_LEAVE,
                                        gArmirDefaultAttrs, srcs.data(), uint32_t(srcs.size()), nullptr, 0, from->last_);
    if (cond >= 0) o->setAttrs(o->attrs() | ARMIR_ATTR_HAS_COND | (uint64_t(cond) << ARMIR_ATTR_COND_SHIFT));
    o->target_ = e;
    e->oper_ = o;
    return o;
  }
  // n register moves at the guest address.
  void Work(armir_Node* n, uint32_t count, uint64_t guestAddr) {
    for (uint32_t i = 0; i < count; ++i) Op(n, ARMIR_OP_MOV, {V(2)}, {V(1)})->guestAddr_ = guestAddr;
  }
  void Loops() {
    g().numberPreorder(true);
    g().buildLoopTree();
    g().numberNodes();
    g().computeDominators();
    g().releaseNumbering();
  }
  std::vector<armir_Node*> Layout() {
    armopt_Layout l = armopt_PrepareCodeLayout(&region_);
    std::vector<armir_Node*> out(l.nodes_, l.nodes_ + l.count_);
    armopt_AlignLoops(&region_, l);
    armopt_ReleaseLayout(&l);
    Check();
    return out;
  }
  std::vector<std::string> Code(const armir_Node* n) {
    std::vector<std::string> out;
    for (const armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_)
      if (o->opcode_ != ARMIR_OP_MOV) out.push_back(OperLine(o));
    return out;
  }
  static armir_Reg Flags() { return armir_MakeReg(ARMIR_REG_FLAGS, 0); }
};

TEST_F(LayoutTest, LoopMasksFollowTheLinesABodyTouches) {
  struct Case {
    std::vector<uint32_t> counts, gaps;
    uint32_t mask;
  };
  const Case cases[] = {
      {{3}, {0}, 0x3F},        // must not cross a line: offsets 0-5
      {{10}, {0}, 0x7F},       // two lines from offsets 0-6
      {{16}, {0}, 0xFF},       // any offset keeps 4 x lines <= 16: no constraint
      {{8}, {0}, 0xFF},        // two lines at most from any offset: 4 x 2 <= 8
      {{1}, {0}, 0xFF},
      {{2, 2}, {0, 5}, 0x7E},  // two pieces 7 words apart: one line each from offsets 1-6
  };
  for (const Case& c : cases)
    EXPECT_EQ(armopt_LoopAlignMask(c.counts.data(), c.gaps.data(), uint32_t(c.counts.size())), c.mask)
        << c.counts[0] << " words";
}

TEST_F(LayoutTest, SingleNodeLoopsGetTheirMaskAndGuestEntriesNone) {
  const uint32_t sizes[] = {3, 10, 16};
  const uint32_t masks[] = {0x3F, 0x7F, 0};
  for (int i = 0; i < 3; ++i) {
    // START -> entry -> h, h -> h and out; h holds sizes[i] instructions, its two jumps included.
    armir_Node *entry = NewNode(), *h = NewNode();
    Edge(g().start_, entry);
    entry->guestEntry_ = 1;
    Work(entry, 1, 0x100 + 0x100 * i);
    Jump(entry, h);
    Work(h, sizes[i] - 2, 0x110 + 0x100 * i);
    Jump(h, h, ARMIR_OP_BRANCH, {Flags()}, ARMIR_NE);
    Exit(h, 0x180 + 0x100 * i);
  }
  // A loop head that is a guest entry itself: aligned as an entry only.
  armir_Node* ge = NewNode();
  Edge(g().start_, ge);
  ge->guestEntry_ = 1;
  Work(ge, 1, 0x500);
  Jump(ge, ge, ARMIR_OP_BRANCH, {Flags()}, ARMIR_NE);
  Exit(ge, 0x580);
  Loops();
  Layout();
  uint32_t i = 0;
  for (armir_Node* n = g().nodesHead_; n; n = n->next_) {
    if (n == g().start_ || n == g().stop_ || n->guestEntry_) continue;
    ASSERT_LT(i, 3u);
    EXPECT_EQ(n->alignMask_, masks[i]) << sizes[i] << " instructions";
    ++i;
  }
  EXPECT_EQ(ge->alignMask_, 0u);
}

TEST_F(LayoutTest, ChainStopsBeforeTheNodeThatPassesTheLimit) {
  armir_Node *a = NewNode(), *b = NewNode(), *c = NewNode();
  Edge(g().start_, a);
  Work(a, 300, 0x100);
  armir_Oper* ab = Jump(a, b);
  Work(b, 250, 0x200);
  Jump(b, c);
  Work(c, 10, 0x300);
  Exit(c, 0x400);
  EXPECT_EQ(Layout(), (std::vector<armir_Node*>{a, b, c}));
  // a keeps its branch: b starts a chain of its own, into which c falls.
  EXPECT_EQ(Code(a), (std::vector<std::string>{"branch <-"}));
  EXPECT_EQ(ab->target_->to_, b);
  EXPECT_EQ(a->last_->target_, nullptr);
  EXPECT_EQ(Code(b), (std::vector<std::string>{}));
  ASSERT_TRUE(b->last_->target_);
  EXPECT_EQ(b->last_->target_->to_, c);
}

TEST_F(LayoutTest, LikelySuccessorFallsThroughAfterInversion) {
  // x branches on a condition forward to r and otherwise back to l (a lower address):
  // the forward successor follows x, and the branch to l takes the opposite condition.
  armir_Node *x = NewNode(), *l = NewNode(), *r = NewNode();
  Edge(g().start_, x);
  Work(x, 1, 0x200);
  Jump(x, r, ARMIR_OP_BRANCH, {Flags()}, ARMIR_LT);
  armir_Oper* toL = Jump(x, l);
  Work(l, 1, 0x100);
  Exit(l, 0x110);
  Work(r, 1, 0x300);
  Exit(r, 0x310);
  const std::vector<armir_Node*> order = Layout();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], x);
  EXPECT_EQ(order[1], r);
  EXPECT_EQ(Code(x), (std::vector<std::string>{"branch.10 <- Flags0"}));
  EXPECT_EQ(toL->target_->to_, l);
  ASSERT_TRUE(x->last_->target_);
  EXPECT_EQ(x->last_->target_->to_, r);
}

TEST_F(LayoutTest, LoopHeadThatFallsOutMovesBehindItsLatch) {
  // A byte compare loop as gcc lays it out: h tests and jumps back to s on equal bytes,
  // else falls out to x; s leaves to y or goes on to the latch l, which jumps to h. The
  // way in (e) reaches h by a branch, its other way (w, at a lower address) falls through.
  armir_Node *e = NewNode(), *w = NewNode(), *s = NewNode(), *l = NewNode(), *h = NewNode(), *x = NewNode(),
             *y = NewNode();
  Edge(g().start_, e);
  e->guestEntry_ = 1;
  Work(e, 1, 0x1c0);
  Jump(e, h, ARMIR_OP_BRANCH, {Flags()}, ARMIR_NE);
  Jump(e, w);
  Work(w, 1, 0x1d2);
  Exit(w, 0x210);
  Work(s, 2, 0x1d8);
  Jump(s, y, ARMIR_OP_BRANCH, {Flags()}, ARMIR_EQ);
  Jump(s, l);
  Work(l, 1, 0x1e8);
  armir_Oper* back = Jump(l, h);
  region_.createCompCode(back, 0);
  Work(h, 2, 0x1eb);
  armir_Oper* closing = Jump(h, s, ARMIR_OP_BRANCH, {Flags()}, ARMIR_EQ);
  region_.createCompCode(closing, 0);
  Jump(h, x);
  Work(x, 1, 0x1f2);
  Exit(x, 0x300);
  Work(y, 1, 0x208);
  Exit(y, 0x310);
  Loops();
  const std::vector<armir_Node*> order = Layout();
  auto at = [&](const armir_Node* n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  // The latch falls into the head, whose branch back to s closes the loop; h still falls out to x.
  ASSERT_TRUE(l->last_->target_);
  EXPECT_EQ(l->last_->target_->to_, h);
  EXPECT_EQ(Code(l), (std::vector<std::string>{}));
  EXPECT_EQ(at(h), at(l) + 1);
  EXPECT_EQ(at(x), at(h) + 1);
  EXPECT_EQ(closing->target_->to_, s);
  ASSERT_TRUE(h->last_->target_);
  EXPECT_EQ(h->last_->target_->to_, x);
  // Nothing falls into h but the latch, and every node is laid out once.
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    if (order[i + 1] == h) {
      EXPECT_EQ(order[i], l);
    }
  }
  EXPECT_EQ(order.size(), 7u);
  EXPECT_EQ(h->alignMask_, 0u);
}

TEST_F(LayoutTest, LoopHeadStaysWhenItsClosingBranchIsNoAsyncPoint) {
  // As above without completion code on h's branch back: the latch's branch, an async
  // point, is the loop's only one and stays.
  armir_Node *e = NewNode(), *w = NewNode(), *s = NewNode(), *l = NewNode(), *h = NewNode(), *x = NewNode();
  Edge(g().start_, e);
  e->guestEntry_ = 1;
  Work(e, 1, 0x1c0);
  Jump(e, h, ARMIR_OP_BRANCH, {Flags()}, ARMIR_NE);
  Jump(e, w);
  Work(w, 1, 0x1d2);
  Exit(w, 0x210);
  Work(s, 2, 0x1d8);
  Jump(s, l);
  Work(l, 1, 0x1e8);
  armir_Oper* back = Jump(l, h);
  region_.createCompCode(back, 0);
  Work(h, 2, 0x1eb);
  Jump(h, s, ARMIR_OP_BRANCH, {Flags()}, ARMIR_EQ);
  Jump(h, x);
  Work(x, 1, 0x1f2);
  Exit(x, 0x300);
  Loops();
  Layout();
  EXPECT_EQ(l->last_->target_, nullptr);
  EXPECT_EQ(back->target_->to_, h);
}

TEST_F(LayoutTest, InvertingACleaveSwapsItsGuestAddresses) {
  armir_Node* x = NewNode();
  Edge(g().start_, x);
  armir_Oper* p = Exit(x, 0x1000, ARMIR_EQ, {V(7)});
  armir_Oper* q = Exit(x, 0x2000);
  armir_CompCode* cc = region_.createCompCode(p, 0);
  cc->guestAddrKind_ = 2;
  cc->guestAddr1_ = 0x1000;
  cc->guestAddr2_ = 0x2000;
  region_.invertBranch(p->target_);
  EXPECT_EQ(x->first_->next_, q);
  EXPECT_EQ(OperLine(q), "cleave.1 <- #0x2000 V7");
  EXPECT_EQ(OperLine(p), "leave <- #0x1000");
  EXPECT_EQ(q->compCode_, cc);
  EXPECT_EQ(cc->exit_, q);
  EXPECT_EQ(p->compCode_, nullptr);
  EXPECT_EQ(cc->guestAddr1_, 0x2000u);
  EXPECT_EQ(cc->guestAddr2_, 0x1000u);
  Check();
}

}  // namespace
