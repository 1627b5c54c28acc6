// The region's graph: edge lists per slot, node removal, marker slots and their generation
// wrap, temporary-attribute slots, and the depth-first numbering.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_region.h"
#include "optimizer/tests/zt_armir.h"
#include "optimizer/tests/zt_fatal.h"

namespace {

using ArmirCfgTest = zt_ArmirRegionTest;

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
  armir_Cfg& g = region_.cfg_;
  g.start_ = g.createNode();
  g.stop_ = g.createNode();
  armir_Node* a = g.createNode();
  armir_Node* b = g.createNode();
  armir_Node* c = g.createNode();
  armir_Node* lost = g.createNode();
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

// Random graphs, reducible or not, with self loops, unreachable nodes and sometimes no
// edge into STOP, against dominator sets computed by plain iteration to a fixed point.
TEST_F(ArmirCfgTest, DominatorsMatchANaiveFixedPoint) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();
    armir_Cfg& g = region_.cfg_;
    uint32_t count = round % 100 == 0 ? 300 : 2 + uint32_t(rng() % 40);
    std::vector<armir_Node*> nodes;
    for (uint32_t i = 0; i < count; ++i) nodes.push_back(g.createNode());
    g.start_ = nodes[0];
    g.stop_ = nodes[1];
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

}  // namespace
