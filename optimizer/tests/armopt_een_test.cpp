// Empty node elimination: which nodes go and which stay, how predecessors, exits and phis
// are rewired, and that the dominator and loop trees it keeps equal a recomputation.
#include <random>

#include "optimizer/passes/armopt_een.h"
#include "optimizer/tests/zt_armir.h"
#include "optimizer/tests/zt_trees.h"

namespace {

class EenTest : public zt_ArmirGraphTest {
 protected:
  armir_Oper* Exit(armir_Node* from, uint64_t target, int32_t cond = -1) {
    return Jump(from, g().stop_, ARMIR_OP_LEAVE, {region_.makeLiteral(target)}, cond);
  }
  void Trees() {
    g().numberPreorder(true);
    g().buildLoopTree();
    g().numberNodes();
    g().computeDominators();
    g().releaseNumbering();
  }
  bool InGraph(const armir_Node* n) {
    for (armir_Node* m = g().nodesHead_; m; m = m->next_)
      if (m == n) return true;
    return false;
  }
  // Een, then the IR consistent and the trees as a recomputation makes them.
  void RunEen() {
    Trees();
    armopt_Een(&region_);
    Check();
    EXPECT_EQ(zt_CheckTreesAgainstRecomputation(&region_), "");
  }
  static armir_Reg Flags() { return armir_MakeReg(ARMIR_REG_FLAGS, 0); }
};

TEST_F(EenTest, TwoEmptyNodesInARowVanish) {
  armir_Node *a = NewNode(), *n1 = NewNode(), *n2 = NewNode(), *b = NewNode();
  Edge(g().start_, a);
  Op(a, ARMIR_OP_MOV, {V(2)}, {V(1)});
  armir_Oper* jump = Jump(a, n1);
  Jump(n1, n2);
  Jump(n2, b);
  Op(b, ARMIR_OP_MOV, {V(1)}, {V(3)});
  Exit(b, 0x40);
  RunEen();
  EXPECT_FALSE(InGraph(n1));
  EXPECT_FALSE(InGraph(n2));
  ASSERT_TRUE(jump->target_);
  EXPECT_EQ(jump->target_->to_, b);
  EXPECT_EQ(b->preds_[ARMIR_EDGE_FLOW].head_->from_, a);
}

TEST_F(EenTest, LoopHeadAndSelfBranchingNodeStay) {
  // START -> e -> h -> b -> h (b also leaves); h holds only its branch to b.
  armir_Node *e = NewNode(), *h = NewNode(), *b = NewNode(), *self = NewNode();
  Edge(g().start_, e);
  Jump(e, h);
  Jump(h, b);
  Jump(b, h, ARMIR_OP_BRANCH, {Flags()}, ARMIR_NE);
  Exit(b, 0x80);
  // A node that only branches to itself, entered from START.
  Edge(g().start_, self);
  Jump(self, self);
  RunEen();
  EXPECT_TRUE(InGraph(h));
  EXPECT_TRUE(InGraph(self));
  // e is empty and goes: START leads to the head.
  EXPECT_FALSE(InGraph(e));
}

TEST_F(EenTest, LoneLeaveTurnsBranchesIntoExits) {
  armir_Node *p1 = NewNode(), *p2 = NewNode(), *n = NewNode();
  Edge(g().start_, p1);
  Edge(g().start_, p2);
  Op(p1, ARMIR_OP_MOV, {V(2)}, {V(1)});
  armir_Oper* branch = Jump(p1, n);
  armir_Oper* cbranch = Jump(p2, n, ARMIR_OP_CBRANCH, {V(3)}, ARMIR_NE);
  Exit(p2, 0x200);
  Exit(n, 0x1234);
  RunEen();
  EXPECT_FALSE(InGraph(n));
  EXPECT_EQ(OperLine(branch), "leave <- #0x1234");
  EXPECT_EQ(OperLine(cbranch), "cleave.1 <- #0x1234 V3");
  EXPECT_EQ(branch->target_->to_, g().stop_);
  EXPECT_EQ(cbranch->target_->to_, g().stop_);
}

TEST_F(EenTest, ConditionalOrBusyNodeStays) {
  armir_Node *a = NewNode(), *c = NewNode(), *busy = NewNode(), *b = NewNode();
  Edge(g().start_, a);
  Jump(a, c);
  Jump(c, busy, ARMIR_OP_CBRANCH, {V(1)}, ARMIR_EQ);
  Op(busy, ARMIR_OP_MOV, {V(2)}, {V(1)});
  Jump(busy, b);
  Exit(b, 0x10);
  RunEen();
  EXPECT_TRUE(InGraph(c));
  EXPECT_TRUE(InGraph(busy));
  EXPECT_FALSE(InGraph(a));
}

TEST_F(EenTest, JoinPhiTakesOneOperandPerPredecessorOfTheRemovedNode) {
  // d -> {a, b}; a -> n; b -> {n, c}; n -> s; c -> s: s's phi of V5 had operands along n and c.
  armir_Node *d = NewNode(), *a = NewNode(), *b = NewNode(), *n = NewNode(), *c = NewNode(), *s = NewNode();
  Edge(g().start_, d);
  armir_Oper* defD = Op(d, ARMIR_OP_MOV, {V(1)}, {V(5)});
  Op(a, ARMIR_OP_MOV, {V(1)}, {V(2)});
  Jump(d, a, ARMIR_OP_BRANCH, {Flags()}, ARMIR_EQ);
  Jump(d, b);
  Jump(a, n);
  Jump(b, n, ARMIR_OP_BRANCH, {Flags()}, ARMIR_NE);
  Jump(b, c);
  armir_Oper* defC = Op(c, ARMIR_OP_MOV, {V(2)}, {V(5)});
  Jump(c, s);
  Jump(n, s);
  Exit(s, 0x99);
  armir_Oper* phi = region_.createPhi(s, V(5), 2);
  armir_Opnd* x = phi->srcs_;
  x->inEdge_ = n->succs_[ARMIR_EDGE_FLOW].head_;
  armir_Region::linkUse(x, defD);
  x->next_->inEdge_ = c->succs_[ARMIR_EDGE_FLOW].head_;
  armir_Region::linkUse(x->next_, defC);
  armir_Oper* use = Op(s, ARMIR_OP_MOV, {V(5)}, {V(6)});
  armir_Region::linkUse(use->srcs_, phi);
  RunEen();
  ASSERT_FALSE(InGraph(n));
  std::map<const armir_Node*, const armir_Oper*> from;
  for (armir_Opnd* o = phi->srcs_; o; o = o->next_) {
    ASSERT_TRUE(o->inEdge_);
    EXPECT_EQ(o->inEdge_->to_, s);
    from[o->inEdge_->from_] = o->def_;
  }
  EXPECT_EQ(from.size(), 3u);
  EXPECT_EQ(from[a], defD);
  EXPECT_EQ(from[b], defD);
  EXPECT_EQ(from[c], defC);
}

TEST_F(EenTest, EntryThatJumpsElsewhereKeepsItsAddress) {
  // An entry at one guest address whose code jumps to a node at another stays: merging it
  // would enter the region at the wrong address.
  armir_Node *n = NewNode(), *s = NewNode();
  Edge(g().start_, n);
  n->guestEntry_ = 1;
  armir_Oper* j = Jump(n, s);
  j->guestAddr_ = 0x100;
  armir_Oper* m = Op(s, ARMIR_OP_MOV, {V(2)}, {V(1)});
  m->guestAddr_ = 0x200;
  Exit(s, 0x300);
  RunEen();
  EXPECT_TRUE(InGraph(n));
}

// Random graphs of empty and busy nodes: whatever goes, the trees een keeps are those a
// recomputation makes, and the IR stays consistent.
TEST_F(EenTest, RandomGraphsKeepTheirTrees) {
  std::mt19937 rng(66);
  uint32_t removed = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<armir_Node*> nodes = RandomChain(round, 50, rng, 10);
    // The chain's edges, then a few more: back edges, forward edges and exits.
    for (armir_Node* n : nodes)
      if (rng() % 3 == 0) Edge(n, nodes[rng() % nodes.size()]);
    for (armir_Node* n : nodes)
      if (rng() % 5 == 0) Edge(n, g().stop_);
    for (armir_Node* n : nodes) {
      if (rng() % 2) Op(n, ARMIR_OP_MOV, {V(2)}, {V(1)});
      std::vector<armir_Edge*> out;
      for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) out.push_back(e);
      for (size_t i = 0; i < out.size(); ++i) {
        const bool last = i + 1 == out.size();
        const bool exit = out[i]->to_ == g().stop_;
        armir_Oper* o = exit ? Op(n, ARMIR_OP_LEAVE, {region_.makeLiteral(0x1000 + i)}, {})
                             : Op(n, ARMIR_OP_BRANCH, {}, {});
        if (!last) {
          region_.appendSrc(o, Flags());
          o->setAttrs(o->attrs() | ARMIR_ATTR_HAS_COND);
        }
        o->target_ = out[i];
        out[i]->oper_ = o;
      }
    }
    const int32_t before = g().nodeCount_;
    RunEen();
    removed += uint32_t(before - g().nodeCount_);
    if (HasFailure()) {
      ADD_FAILURE() << "round " << round;
      break;
    }
  }
  EXPECT_GT(removed, 100u);
}

}  // namespace
