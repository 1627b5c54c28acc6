// The region's graph: edge lists per slot, node removal, marker slots and their generation
// wrap, temporary-attribute slots, and the depth-first numbering.
#include "tests/support/zt_test.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_check.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_worklist.h"
#include "optimizer/tests/zt_armir.h"
#include "optimizer/tests/zt_fatal.h"

namespace {

class ArmirCfgTest : public zt_ArmirRegionTest {
 protected:
  // A new region whose graph has count bare nodes, the first START and the second STOP.
  std::vector<armir_Node*> FreshGraph(uint32_t count) {
    TearDown();
    SetUp();
    std::vector<armir_Node*> nodes;
    for (uint32_t i = 0; i < count; ++i) nodes.push_back(region_.cfg_.createNode());
    region_.cfg_.start_ = nodes[0];
    region_.cfg_.stop_ = nodes[1];
    return nodes;
  }
};

TEST_F(ArmirCfgTest, MarkerSlotsGoToTheLowestGenerationThenTheLowerSlot) {
  armir_MarkerBlock& b = region_.cfg_.nodeMarkers_;
  b.slots_[2] = (2u << 2) | 2;  // generations 1, 1, 2, 1
  EXPECT_EQ(armir_Cfg::allocMarker(&b), (1u << 2) | 0);
  EXPECT_EQ(armir_Cfg::allocMarker(&b), (1u << 2) | 1);
  EXPECT_EQ(armir_Cfg::allocMarker(&b), (1u << 2) | 3);
  EXPECT_EQ(armir_Cfg::allocMarker(&b), (2u << 2) | 2);
  EXPECT_FATAL(armir_Cfg::allocMarker(&b), "!(best_i < kNumMarkers)\n",
               "zor_Error at ../tools/tools_marker:146");
  region_.cfg_.releaseNodeMarker((1u << 2) | 1);
  EXPECT_EQ(b.slots_[1], (2u << 2) | 1);
  EXPECT_EQ(armir_Cfg::allocMarker(&b), (2u << 2) | 1);
}

TEST_F(ArmirCfgTest, ReleasingAtGeneration16383RestartsAtOneAndClearsTheSlot) {
  armir_Cfg& g = region_.cfg_;
  armir_Node* a = NewNode();
  armir_Node* b = NewNode();
  armir_Edge* e = g.createEdge(a, b, ARMIR_EDGE_FLOW);
  // Marks left from generation 1 long ago, and marks of the last generation.
  a->markers_[2] = 1;
  e->markers_[2] = 1;
  a->first_->markers_[2] = 1;
  // Only slot 2 is free, at the last generation.
  for (armir_MarkerBlock* m : {&g.nodeMarkers_, &region_.operMarkers_}) {
    m->slots_[2] = (0x3FFFu << 2) | 2;
    m->free_[0] = m->free_[1] = m->free_[3] = 0;
  }
  uint32_t w = armir_Cfg::allocMarker(&g.nodeMarkers_);
  uint32_t ow = armir_Cfg::allocMarker(&region_.operMarkers_);
  EXPECT_EQ(w, (0x3FFFu << 2) | 2);
  armir_Cfg::mark(b->markers_, w);
  armir_Cfg::mark(b->last_->markers_, ow);
  g.releaseNodeMarker(w);
  armir_Cfg::releaseMarker(&region_, ow);
  EXPECT_EQ(g.nodeMarkers_.slots_[2], (1u << 2) | 2);
  EXPECT_EQ(region_.operMarkers_.slots_[2], (1u << 2) | 2);
  EXPECT_EQ(armir_Cfg::allocMarker(&g.nodeMarkers_), (1u << 2) | 2);
  g.releaseNodeMarker((1u << 2) | 2);
  for (armir_MarkerBlock* m : {&g.nodeMarkers_, &region_.operMarkers_})
    m->free_[0] = m->free_[1] = m->free_[3] = 1;
  for (armir_Node* n : {a, b}) EXPECT_EQ(n->markers_[2], 0u);
  EXPECT_EQ(e->markers_[2], 0u);
  EXPECT_EQ(a->first_->markers_[2], 0u);
  EXPECT_EQ(b->last_->markers_[2], 0u);
  // Without the wrap, a release only moves the generation on: old marks no longer count.
  uint32_t w2 = armir_Cfg::allocMarker(&g.nodeMarkers_);
  EXPECT_EQ(w2, (1u << 2) | 0);
  armir_Cfg::mark(a->markers_, w2);
  g.releaseNodeMarker(w2);
  EXPECT_EQ(g.nodeMarkers_.slots_[0], (2u << 2) | 0);
  EXPECT_FALSE(armir_Cfg::isMarked(a->markers_, g.nodeMarkers_.slots_[0]));
}

TEST_F(ArmirCfgTest, AFifthTemporaryAttributeIsFatal) {
  uint32_t mask = 15;
  for (uint32_t s = 0; s < 4; ++s) EXPECT_EQ(armir_Cfg::allocTmpAttr(&mask), s);
  EXPECT_EQ(mask, 0u);
  EXPECT_FATAL(armir_Cfg::allocTmpAttr(&mask), "allocTmpAttr: !(res < kAttrNum)\n",
               "zor_Error at ../tools/tools_attr:78");
  mask |= 1u << 2;
  EXPECT_EQ(armir_Cfg::allocTmpAttr(&mask), 2u);
}

// START -> A, START -> B (B pushed last, so visited first), A -> C, STOP unreachable.
TEST_F(ArmirCfgTest, NumberingVisitsTheNewestEdgeFirstAndUsesATemporaryStopEdge) {
  std::vector<armir_Node*> nodes = FreshGraph(6);
  armir_Cfg& g = region_.cfg_;
  armir_Node *a = nodes[2], *b = nodes[3], *c = nodes[4], *lost = nodes[5];
  g.createEdge(g.start_, a, ARMIR_EDGE_FLOW);
  g.createEdge(g.start_, b, ARMIR_EDGE_FLOW);
  g.createEdge(a, c, ARMIR_EDGE_FLOW);
  g.createEdge(lost, c, ARMIR_EDGE_FLOW);
  g.createEdge(a, lost, ARMIR_EDGE_CALLRET);  // not followed
  uint32_t edges = g.nextEdgeNumber_;
  g.numberNodes();
  // The temporary START -> STOP edge is the newest, so STOP comes first; then B, then A's
  // tree, and START last.
  std::vector<armir_Node*> order(g.order_, g.order_ + g.orderCount_);
  EXPECT_EQ(order, (std::vector<armir_Node*>{g.stop_, b, c, a, g.start_}));
  for (int32_t i = 0; i < g.orderCount_; ++i) EXPECT_EQ(g.numberOf(g.order_[i]), uint64_t(i));
  EXPECT_EQ(g.stop_->preds_[ARMIR_EDGE_FLOW].head_, nullptr);
  EXPECT_EQ(g.start_->succs_[ARMIR_EDGE_FLOW].head_->to_, b);
  EXPECT_EQ(g.nextEdgeNumber_, edges + 1);
  for (uint32_t s = 0; s < 4; ++s) EXPECT_TRUE(g.nodeMarkers_.free_[s]);
  // Numbering again reuses its attribute slot.
  uint32_t attrs = g.nodeAttrFree_;
  g.numberNodes();
  EXPECT_EQ(g.nodeAttrFree_, attrs);
}

// Random graphs: edge insertions and removals and node removals against a model of every
// list, and the numbering against a recursive post-order walk of the model.
TEST_F(ArmirCfgTest, RandomGraphsKeepTheirListsAndNumbering) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();
    armir_Cfg& g = region_.cfg_;
    uint32_t nodes = 2 + uint32_t(rng() % 499);
    std::vector<armir_Node*> live;
    for (uint32_t i = 0; i < nodes; ++i) live.push_back(g.createNode());
    g.start_ = live[0];
    g.stop_ = live[1];
    struct ModelEdge {
      armir_Edge* e;
      armir_Node* from;
      armir_Node* to;
      uint32_t slot;
    };
    std::deque<ModelEdge> edges;  // newest first, as the lists are
    int ops = 4 * int(nodes);
    for (int i = 0; i < ops; ++i) {
      uint32_t what = uint32_t(rng() % 10);
      if (what < 7 || edges.empty()) {
        armir_Node* f = live[rng() % live.size()];
        armir_Node* t = live[rng() % live.size()];
        uint32_t slot = rng() % 4 ? ARMIR_EDGE_FLOW : uint32_t(rng() % 4);
        edges.push_front({g.createEdge(f, t, slot), f, t, slot});
      } else if (what < 9) {
        size_t k = size_t(rng() % edges.size());
        g.removeEdge(edges[k].e);
        edges.erase(edges.begin() + long(k));
      } else if (live.size() > 3) {
        size_t k = 2 + size_t(rng() % (live.size() - 2));
        armir_Node* n = live[k];
        g.removeNode(n);
        live.erase(live.begin() + long(k));
        edges.erase(std::remove_if(edges.begin(), edges.end(),
                                   [n](const ModelEdge& m) { return m.from == n || m.to == n; }),
                    edges.end());
      }
    }
    ASSERT_EQ(g.nodeCount_, int32_t(live.size()));
    std::vector<armir_Node*> listed;
    for (armir_Node* n = g.nodesHead_; n; n = n->next_) listed.push_back(n);
    ASSERT_EQ(listed, live);
    for (armir_Node* n : live)
      for (uint32_t s = 0; s < 4; ++s) {
        std::vector<armir_Edge*> succ, pred, msucc, mpred;
        for (armir_Edge* e = n->succs_[s].head_; e; e = e->succNext_) succ.push_back(e);
        for (armir_Edge* e = n->preds_[s].head_; e; e = e->predNext_) pred.push_back(e);
        for (const ModelEdge& m : edges) {
          if (m.slot != s) continue;
          if (m.from == n) msucc.push_back(m.e);
          if (m.to == n) mpred.push_back(m.e);
        }
        ASSERT_EQ(succ, msucc);
        ASSERT_EQ(pred, mpred);
        ASSERT_EQ(n->succs_[s].tail_, succ.empty() ? nullptr : succ.back());
        ASSERT_EQ(n->preds_[s].tail_, pred.empty() ? nullptr : pred.back());
        for (armir_Edge* e : succ) ASSERT_EQ(e->slot_, s);
      }

    // The reference numbering.
    bool stopReached = false;
    for (const ModelEdge& m : edges) stopReached |= m.slot == ARMIR_EDGE_FLOW && m.to == g.stop_;
    std::vector<armir_Node*> expect;
    std::vector<armir_Node*> seen;
    std::function<void(armir_Node*)> visit = [&](armir_Node* n) {
      seen.push_back(n);
      if (n == g.start_ && !stopReached && std::find(seen.begin(), seen.end(), g.stop_) == seen.end())
        visit(g.stop_);  // the temporary edge, newest of START's edges
      for (const ModelEdge& m : edges)
        if (m.slot == ARMIR_EDGE_FLOW && m.from == n &&
            std::find(seen.begin(), seen.end(), m.to) == seen.end())
          visit(m.to);
      expect.push_back(n);
    };
    visit(g.start_);
    g.numberNodes();
    ASSERT_EQ(std::vector<armir_Node*>(g.order_, g.order_ + g.orderCount_), expect);
    for (int32_t i = 0; i < g.orderCount_; ++i) ASSERT_EQ(g.numberOf(g.order_[i]), uint64_t(i));

    // Marking what START reaches, and what reaches STOP, against the model.
    auto reach = [&](armir_Node* from, bool forward) {
      std::vector<armir_Node*> r{from};
      for (size_t i = 0; i < r.size(); ++i)
        for (const ModelEdge& m : edges) {
          if (m.slot != ARMIR_EDGE_FLOW || (forward ? m.from : m.to) != r[i]) continue;
          armir_Node* next = forward ? m.to : m.from;
          if (std::find(r.begin(), r.end(), next) == r.end()) r.push_back(next);
        }
      return r;
    };
    for (bool forward : {true, false}) {
      armir_Node* from = forward ? g.start_ : g.stop_;
      std::vector<armir_Node*> r = reach(from, forward);
      uint32_t w = armir_Cfg::allocMarker(&g.nodeMarkers_);
      if (forward) armir_MarkNodeTree(from, w);
      else armir_MarkReachingNodes(from, w);
      for (armir_Node* n : live)
        ASSERT_EQ(armir_Cfg::isMarked(n->markers_, w), std::count(r.begin(), r.end(), n) == 1);
      g.releaseNodeMarker(w);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Dominators

armir_Node* IdomOf(const armir_Node* n) {
  const armir_Edge* e = n->preds_[ARMIR_EDGE_DOM].head_;
  return e ? e->from_ : nullptr;
}

TEST_F(ArmirCfgTest, AChainDominatesDownItsLength) {
  armir_Cfg& g = region_.cfg_;
  g.start_ = g.createNode();
  armir_Node* a = g.createNode();
  armir_Node* b = g.createNode();
  g.stop_ = g.createNode();
  g.createEdge(g.start_, a, ARMIR_EDGE_FLOW);
  g.createEdge(a, b, ARMIR_EDGE_FLOW);
  g.createEdge(b, g.stop_, ARMIR_EDGE_FLOW);
  g.numberNodes();
  g.computeDominators();
  EXPECT_EQ(IdomOf(g.start_), nullptr);
  EXPECT_EQ(IdomOf(a), g.start_);
  EXPECT_EQ(IdomOf(b), a);
  EXPECT_EQ(IdomOf(g.stop_), b);
  std::vector<uint32_t> depths;
  for (armir_Node* n : {g.start_, a, b, g.stop_}) depths.push_back(n->domDepth_);
  EXPECT_EQ(depths, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(g.domValid_, 1);
  // Computing again replaces the tree.
  g.computeDominators();
  EXPECT_EQ(b->preds_[ARMIR_EDGE_DOM].head_, b->preds_[ARMIR_EDGE_DOM].tail_);
}

TEST_F(ArmirCfgTest, AStopWithoutPredecessorsHangsUnderStart) {
  armir_Cfg& g = region_.cfg_;
  g.start_ = g.createNode();
  g.stop_ = g.createNode();
  armir_Node* a = g.createNode();
  g.createEdge(g.start_, a, ARMIR_EDGE_FLOW);
  g.createEdge(a, a, ARMIR_EDGE_FLOW);
  g.numberNodes();
  g.computeDominators();
  EXPECT_EQ(IdomOf(g.stop_), g.start_);
  EXPECT_EQ(g.stop_->domDepth_, 1u);
  EXPECT_EQ(g.stop_->preds_[ARMIR_EDGE_FLOW].head_, nullptr);
  EXPECT_EQ(g.start_->succs_[ARMIR_EDGE_FLOW].head_->to_, a);
  EXPECT_EQ(g.start_->succs_[ARMIR_EDGE_FLOW].head_->succNext_, nullptr);
}

// A tree is kept while nothing edits the graph: the same edges, and the edges made later
// numbered as if it had been made again. An edit makes a new one; an edit the count did not
// see leaves a stale tree, which the check names.
TEST_F(ArmirCfgTest, ATreeIsKeptUntilTheGraphChanges) {
  std::vector<armir_Node*> n = FreshGraph(6);  // START, STOP, a b c d: a diamond
  armir_Cfg& g = region_.cfg_;
  g.createEdge(n[0], n[2], ARMIR_EDGE_FLOW);
  g.createEdge(n[2], n[3], ARMIR_EDGE_FLOW);
  g.createEdge(n[2], n[4], ARMIR_EDGE_FLOW);
  g.createEdge(n[3], n[5], ARMIR_EDGE_FLOW);
  armir_Edge* cd = g.createEdge(n[4], n[5], ARMIR_EDGE_FLOW);
  g.createEdge(n[5], n[1], ARMIR_EDGE_FLOW);
  auto compute = [&] {
    const uint32_t before = g.nextEdgeNumber_;
    g.numberNodes();
    g.computeDominators();
    g.releaseNumbering();
    return g.nextEdgeNumber_ - before;
  };
  const uint32_t made = compute();
  armir_Edge* dIdom = n[5]->preds_[ARMIR_EDGE_DOM].head_;
  EXPECT_TRUE(g.dominatorsCurrent());
  EXPECT_EQ(compute(), made);
  EXPECT_EQ(n[5]->preds_[ARMIR_EDGE_DOM].head_, dIdom);
  g.domValid_ = 0;
  EXPECT_EQ(compute(), made);

  g.removeEdge(cd);
  g.createEdge(n[4], n[1], ARMIR_EDGE_FLOW);
  EXPECT_FALSE(g.dominatorsCurrent());
  EXPECT_EQ(g.checkKeptDominators(), nullptr);
  compute();
  EXPECT_EQ(IdomOf(n[5]), n[3]);
  EXPECT_EQ(IdomOf(g.stop_), n[2]);
  EXPECT_EQ(g.checkKeptDominators(), nullptr);

  // c goes back to d behind the count's back.
  g.removeEdge(n[4]->succs_[ARMIR_EDGE_FLOW].head_);
  g.createEdge(n[4], n[5], ARMIR_EDGE_FLOW);
  g.graphEdits_ = g.domEdits_;
  const char* why = g.checkKeptDominators();
  ASSERT_NE(why, nullptr);
  // STOP, first in the node list, hangs under a in the kept tree and under d in a new one.
  const auto num = [](const armir_Node* x) { return std::to_string(x->number_); };
  EXPECT_EQ(std::string(why), "node " + num(n[1]) + " is dominated by node " + num(n[2]) + ", not " + num(n[5]));
}

// Random graphs, reducible or not, with self loops, unreachable nodes and sometimes no
// edge into STOP, against dominator sets computed by plain iteration to a fixed point.
TEST_F(ArmirCfgTest, DominatorsMatchANaiveFixedPoint) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    uint32_t count = round % 100 == 0 ? 300 : 2 + uint32_t(rng() % 40);
    std::vector<armir_Node*> nodes = FreshGraph(count);
    armir_Cfg& g = region_.cfg_;
    uint32_t edges = uint32_t(rng() % (3 * count));
    std::vector<std::vector<uint32_t>> preds(count);
    bool stopFed = false;
    for (uint32_t k = 0; k < edges; ++k) {
      uint32_t f = uint32_t(rng() % count), t = uint32_t(rng() % count);
      if (t == 0) continue;                         // nothing enters START
      if (f == 1 && rng() % 2) continue;            // STOP mostly leads nowhere
      if (t == 1 && round % 3 == 0) continue;       // now and then STOP has no predecessor
      g.createEdge(nodes[f], nodes[t], ARMIR_EDGE_FLOW);
      if (rng() % 5 == 0) g.createEdge(nodes[f], nodes[t], ARMIR_EDGE_CALLRET);  // ignored
      preds[t].push_back(f);
      stopFed |= t == 1;
    }
    if (!stopFed) preds[1].push_back(0);  // the temporary edge
    // Reachability and dominator sets.
    std::vector<bool> reach(count, false);
    reach[0] = true;
    for (bool grew = true; grew;) {
      grew = false;
      for (uint32_t t = 0; t < count; ++t)
        for (uint32_t f : preds[t])
          if (reach[f] && !reach[t]) reach[t] = grew = true;
    }
    std::vector<std::vector<bool>> dom(count, std::vector<bool>(count, true));
    dom[0].assign(count, false);
    dom[0][0] = true;
    for (bool changed = true; changed;) {
      changed = false;
      for (uint32_t n = 1; n < count; ++n) {
        if (!reach[n]) continue;
        std::vector<bool> d(count, true);
        for (uint32_t p : preds[n])
          if (reach[p])
            for (uint32_t x = 0; x < count; ++x) d[x] = d[x] && dom[p][x];
        d[n] = true;
        if (d != dom[n]) {
          dom[n] = d;
          changed = true;
        }
      }
    }
    g.numberNodes();
    g.computeDominators();
    // The check's own walk and computation agree with the tree just made.
    ASSERT_EQ(g.checkKeptDominators(), nullptr);
    ASSERT_EQ(g.stop_->preds_[ARMIR_EDGE_FLOW].head_ != nullptr, stopFed);
    for (uint32_t n = 0; n < count; ++n) {
      if (!reach[n]) {
        ASSERT_EQ(IdomOf(nodes[n]), nullptr) << n;
        continue;
      }
      uint32_t size = uint32_t(std::count(dom[n].begin(), dom[n].end(), true));
      ASSERT_EQ(nodes[n]->domDepth_, size - 1) << n;
      // The immediate dominator: the strict dominator with the most dominators of its own.
      armir_Node* expect = nullptr;
      uint32_t best = 0;
      for (uint32_t d = 0; d < count; ++d) {
        if (d == n || !dom[n][d]) continue;
        uint32_t s = uint32_t(std::count(dom[d].begin(), dom[d].end(), true));
        if (s > best) best = s, expect = nodes[d];
      }
      ASSERT_EQ(IdomOf(nodes[n]), expect) << n;
      ASSERT_EQ(nodes[n]->preds_[ARMIR_EDGE_DOM].head_, nodes[n]->preds_[ARMIR_EDGE_DOM].tail_);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Edge kinds and the loop tree

armir_Node* LoopParent(const armir_Node* n) {
  const armir_Edge* e = n->preds_[ARMIR_EDGE_LOOP].head_;
  return e ? e->from_ : nullptr;
}

TEST_F(ArmirCfgTest, LoopTreeEdgeCases) {
  // START -> A -> B -> STOP, B -> B, START -> C, START -> D, C <-> D.
  std::vector<armir_Node*> nodes = FreshGraph(6);
  armir_Cfg& g = region_.cfg_;
  armir_Node *a = nodes[2], *b = nodes[3], *c = nodes[4], *d = nodes[5];
  g.createEdge(g.start_, a, ARMIR_EDGE_FLOW);
  g.createEdge(a, b, ARMIR_EDGE_FLOW);
  g.createEdge(b, g.stop_, ARMIR_EDGE_FLOW);
  armir_Edge* self = g.createEdge(b, b, ARMIR_EDGE_FLOW);
  g.createEdge(g.start_, d, ARMIR_EDGE_FLOW);
  g.createEdge(g.start_, c, ARMIR_EDGE_FLOW);  // newest: C is reached first
  g.createEdge(c, d, ARMIR_EDGE_FLOW);
  g.createEdge(d, c, ARMIR_EDGE_FLOW);
  g.numberPreorder(true);
  EXPECT_EQ(g.numberOf(g.start_), 0u);
  EXPECT_EQ(g.numberOf(c), 1u);
  EXPECT_EQ(self->kind_, uint32_t(ARMIR_EDGE_BACK));
  EXPECT_EQ(g.edgeKindsValid_, 1);
  g.buildLoopTree();
  EXPECT_EQ(g.loopsValid_, 1);
  EXPECT_EQ(g.start_->loopKind_, uint32_t(ARMIR_LOOP_START));
  for (armir_Node* n : {a, g.stop_}) {
    EXPECT_EQ(n->loopKind_, uint32_t(ARMIR_LOOP_NONE));
    EXPECT_EQ(LoopParent(n), g.start_);
    EXPECT_EQ(n->loop_, nullptr);
  }
  EXPECT_EQ(b->loopKind_, uint32_t(ARMIR_LOOP_REDUCIBLE));
  ASSERT_NE(b->loop_, nullptr);
  EXPECT_EQ(b->loop_->head_, b);
  EXPECT_EQ(b->loop_->depth_, 1u);
  EXPECT_EQ(b->loop_->innermost_, 1);
  EXPECT_EQ(b->loop_->reducible_, 1);
  EXPECT_TRUE(self->backEdge_);
  // The two-entry loop: C, reached first, is its head, irreducible.
  EXPECT_EQ(c->loopKind_, uint32_t(ARMIR_LOOP_IRREDUCIBLE));
  ASSERT_NE(c->loop_, nullptr);
  EXPECT_EQ(c->loop_->reducible_, 0);
  EXPECT_EQ(LoopParent(d), c);
  EXPECT_EQ(d->loop_, c->loop_);
  EXPECT_EQ(LoopParent(c), g.start_);
  int loops = 0;
  for (armir_Loop* l = g.loops_; l; l = l->next_) ++loops;
  EXPECT_EQ(loops, 2);
}

// Random graphs against references: edge kinds against a textbook depth-first search, and
// for reducible graphs the loops against natural loops (a head's body is every node that
// reaches one of its back-edge sources without passing through it); on any graph, heads are
// the targets of back edges, the slot-2 edges form a tree under START, and the loop records
// agree with it; a graph has an irreducible head exactly when it is not reducible.
TEST_F(ArmirCfgTest, LoopTreesMatchTheirReferences) {
  std::mt19937_64 rng(3);
  int reducibleGraphs = 0, irreducibleGraphs = 0;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    uint32_t count = round % 200 == 0 ? 300 : 2 + uint32_t(rng() % 30);
    std::vector<armir_Node*> nodes = FreshGraph(count);
    armir_Cfg& g = region_.cfg_;
    std::vector<std::vector<uint32_t>> succ(count);  // newest first
    uint32_t edges = uint32_t(rng() % (2 * count + 2));
    bool mostlyForward = round % 2 == 0;
    for (uint32_t k = 0; k < edges; ++k) {
      uint32_t f = uint32_t(rng() % count), t = uint32_t(rng() % count);
      if (mostlyForward && t < f && rng() % 4) std::swap(f, t);
      if (t == 0 || f == 1) continue;
      g.createEdge(nodes[f], nodes[t], ARMIR_EDGE_FLOW);
      succ[f].insert(succ[f].begin(), t);
    }
    bool stopFed = false;
    for (auto& s : succ) stopFed |= std::count(s.begin(), s.end(), 1u) > 0;
    if (!stopFed) succ[0].insert(succ[0].begin(), 1u);

    // Textbook search: pre-order numbers and edge kinds per (from, list position).
    std::vector<int> pre(count, -1), post(count, -1);
    std::vector<std::vector<uint32_t>> kinds(count);
    int preN = 0, postN = 0;
    std::function<void(uint32_t)> dfs = [&](uint32_t n) {
      pre[n] = preN++;
      kinds[n].assign(succ[n].size(), 4);
      for (size_t i = 0; i < succ[n].size(); ++i) {
        uint32_t t = succ[n][i];
        if (pre[t] < 0) {
          kinds[n][i] = ARMIR_EDGE_TREE;
          dfs(t);
        } else if (post[t] < 0) {
          kinds[n][i] = ARMIR_EDGE_BACK;  // on the stack: an ancestor, or the node itself
        } else {
          kinds[n][i] = pre[t] > pre[n] ? ARMIR_EDGE_FORWARD : ARMIR_EDGE_CROSS;
        }
      }
      post[n] = postN++;
    };
    dfs(0);
    g.numberPreorder(true);
    for (uint32_t n = 0; n < count; ++n) {
      ASSERT_EQ(g.numberIfReached(nodes[n]), pre[n]) << n;
      size_t i = 0;
      for (armir_Edge* e = nodes[n]->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_, ++i) {
        size_t at = stopFed || n != 0 ? i : i + 1;  // the temporary edge is gone
        ASSERT_EQ(e->kind_, pre[n] < 0 ? uint32_t(ARMIR_EDGE_UNCLASSIFIED) : kinds[n][at]) << n << " " << i;
      }
    }

    // Dominators decide reducibility: every back edge's target dominates its source.
    g.numberNodes();
    g.computeDominators();
    auto dominates = [&](uint32_t d, uint32_t n) {
      for (armir_Node* x = nodes[n]; x; x = IdomOf(x))
        if (x == nodes[d]) return true;
      return false;
    };
    std::vector<std::vector<uint32_t>> backSources(count);
    bool reducible = true;
    for (uint32_t n = 0; n < count; ++n)
      for (size_t i = 0; i < succ[n].size(); ++i)
        if (pre[n] >= 0 && kinds[n][i] == ARMIR_EDGE_BACK) {
          backSources[succ[n][i]].push_back(n);
          reducible &= dominates(succ[n][i], n);
        }
    g.numberPreorder(true);
    g.buildLoopTree();

    bool anyIrreducible = false;
    int heads = 0;
    for (uint32_t n = 0; n < count; ++n) {
      armir_Node* x = nodes[n];
      if (pre[n] < 0 || n == 0) continue;
      bool head = !backSources[n].empty();
      ASSERT_EQ(x->loopKind_ != ARMIR_LOOP_NONE, head) << n;
      anyIrreducible |= x->loopKind_ == ARMIR_LOOP_IRREDUCIBLE;
      heads += head;
      armir_Node* parent = LoopParent(x);
      ASSERT_NE(parent, nullptr) << n;
      ASSERT_EQ(x->preds_[ARMIR_EDGE_LOOP].head_, x->preds_[ARMIR_EDGE_LOOP].tail_);
      uint32_t steps = 0;
      for (armir_Node* y = x; y != g.start_; y = LoopParent(y)) ASSERT_LT(++steps, count);
      if (head) {
        ASSERT_NE(x->loop_, nullptr);
        ASSERT_EQ(x->loop_->head_, x);
        ASSERT_EQ(x->loop_->depth_, parent == g.start_ ? 1u : parent->loop_->depth_ + 1);
        ASSERT_EQ(x->loop_->reducible_, x->loopKind_ == ARMIR_LOOP_REDUCIBLE);
        bool inner = true;
        for (armir_Edge* e = x->succs_[ARMIR_EDGE_LOOP].head_; e; e = e->succNext_)
          inner &= e->to_->loopKind_ == ARMIR_LOOP_NONE;
        ASSERT_EQ(x->loop_->innermost_, inner);
      } else {
        ASSERT_EQ(x->loop_, parent == g.start_ ? nullptr : parent->loop_);
      }
    }
    int loops = 0;
    for (armir_Loop* l = g.loops_; l; l = l->next_) ++loops;
    ASSERT_EQ(loops, heads);
    ASSERT_EQ(anyIrreducible, !reducible);
    ASSERT_EQ(region_.checkConsistency(), 0u);
    (reducible ? reducibleGraphs : irreducibleGraphs)++;
    if (!reducible) continue;

    // Natural loops, and the innermost head that holds each node.
    std::vector<std::vector<bool>> body(count);
    for (uint32_t h = 0; h < count; ++h) {
      if (backSources[h].empty()) continue;
      body[h].assign(count, false);
      body[h][h] = true;
      std::vector<uint32_t> work;
      for (uint32_t v : backSources[h])
        if (!body[h][v]) body[h][v] = true, work.push_back(v);
      while (!work.empty()) {
        uint32_t v = work.back();
        work.pop_back();
        for (uint32_t p = 0; p < count; ++p)
          if (pre[p] >= 0 && !body[h][p] && std::count(succ[p].begin(), succ[p].end(), v))
            body[h][p] = true, work.push_back(p);
      }
    }
    for (uint32_t n = 1; n < count; ++n) {
      if (pre[n] < 0) continue;
      int best = -1;
      size_t bestSize = 0;
      for (uint32_t h = 0; h < count; ++h) {
        if (h == n || body[h].empty() || !body[h][n]) continue;
        size_t size = size_t(std::count(body[h].begin(), body[h].end(), true));
        if (best < 0 || size < bestSize) best = int(h), bestSize = size;
      }
      ASSERT_EQ(LoopParent(nodes[n]), best < 0 ? g.start_ : nodes[size_t(best)]) << n;
    }
  }
  EXPECT_GT(reducibleGraphs, 500);
  EXPECT_GT(irreducibleGraphs, 100);
}

TEST(ArmirWorklist, RingsComeFromOnePoolAndGoBackWhole) {
  mem_ResetArena();
  armir_WorkNode* ring = nullptr;
  int payloads[5];
  for (int& p : payloads) {
    armir_WorkNode* n = armir_WorkListInsert(&p, ring ? ring->prev_ : nullptr);
    if (!ring) ring = n;
  }
  std::vector<void*> seen;
  armir_WorkNode* n = ring;
  do {
    seen.push_back(n->payload_);
    ASSERT_EQ(n->next_->prev_, n);
    n = n->next_;
  } while (n != ring);
  EXPECT_EQ(seen, (std::vector<void*>{&payloads[0], &payloads[1], &payloads[2], &payloads[3], &payloads[4]}));
  armir_WorkNode* first = ring;
  armir_WorkNodeFree(ring);
  // The pool hands nodes out again, and after an arena reset it starts over from the arena.
  std::set<armir_WorkNode*> again;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(again.insert(armir_WorkNodeAlloc()).second);
  EXPECT_TRUE(again.count(first));
  mem_ResetArena();
  armir_WorkNode* fresh = armir_WorkNodeAlloc();
  EXPECT_EQ(reinterpret_cast<uint8_t*>(fresh), mem_ArenaBase() + kMemHeaderSize);
  EXPECT_EQ(fresh->next_, fresh);
  EXPECT_EQ(fresh->payload_, nullptr);
  mem_ResetArena();
}

}  // namespace
