#pragma once
// The dominator and loop trees of a region against a recomputation from scratch: what a
// stage that edits the graph and keeps the trees itself must leave.
#include <map>
#include <set>
#include <string>

#include "optimizer/armir_region.h"

namespace zt_trees {

struct TreeState {
  const armir_Node* idom;
  uint32_t domDepth;
  const armir_Node* loopParent;
  uint32_t loopKind;
  const armir_Node* loopHead;
};

inline std::map<const armir_Node*, TreeState> Snapshot(const armir_Region* r) {
  std::map<const armir_Node*, TreeState> s;
  for (const armir_Node* n = r->cfg_.nodesHead_; n; n = n->next_) {
    const armir_Edge* d = n->preds_[ARMIR_EDGE_DOM].head_;
    const armir_Edge* l = n->preds_[ARMIR_EDGE_LOOP].head_;
    s[n] = {d ? d->from_ : nullptr, n->domDepth_, l ? l->from_ : nullptr, n->loopKind_,
            n->loop_ ? n->loop_->head_ : nullptr};
  }
  return s;
}

inline std::string Name(const armir_Node* n) { return n ? "node " + std::to_string(n->number_) : "none"; }

}  // namespace zt_trees

// The first difference between the region's dominator and loop trees (those that are valid)
// and recomputed ones, back-edge flags included; empty when equal. The region keeps the
// recomputed trees.
inline std::string zt_CheckTreesAgainstRecomputation(armir_Region* r) {
  using zt_trees::Name;
  armir_Cfg& g = r->cfg_;
  const bool dom = g.domValid_, loops = g.loopsValid_;
  if (!dom && !loops) return "";
  const std::map<const armir_Node*, zt_trees::TreeState> before = zt_trees::Snapshot(r);
  std::map<const armir_Edge*, uint8_t> back;
  for (const armir_Node* n = g.nodesHead_; n; n = n->next_)
    for (const armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) back[e] = e->backEdge_;
  g.numberPreorder(true);
  g.buildLoopTree();
  g.numberNodes();
  g.computeDominators();
  std::set<const armir_Node*> reached;
  for (int32_t i = 0; i < g.orderCount_; ++i) reached.insert(g.order_[i]);
  g.releaseNumbering();
  // A tree that was not valid before stays absent.
  if (!dom) {
    for (armir_Node* n = g.nodesHead_; n; n = n->next_)
      while (n->succs_[ARMIR_EDGE_DOM].head_) g.removeEdge(n->succs_[ARMIR_EDGE_DOM].head_);
    g.domValid_ = 0;
  }
  const std::map<const armir_Node*, zt_trees::TreeState> after = zt_trees::Snapshot(r);
  for (const auto& [n, b] : before) {
    if (!reached.count(n)) continue;
    const zt_trees::TreeState& a = after.at(n);
    if (dom && (a.idom != b.idom || a.domDepth != b.domDepth))
      return Name(n) + ": immediate dominator " + Name(b.idom) + " depth " + std::to_string(b.domDepth) +
             ", recomputed " + Name(a.idom) + " depth " + std::to_string(a.domDepth);
    // A merge can take away a loop's second entry (an empty node on the way into its body):
    // the loop is reducible then, and a stage that keeps the irreducible mark only stays
    // careful with it. The other way round would be wrong.
    const bool staleIrreducible = b.loopKind == ARMIR_LOOP_IRREDUCIBLE && a.loopKind == ARMIR_LOOP_REDUCIBLE;
    if (loops && (a.loopParent != b.loopParent || (a.loopKind != b.loopKind && !staleIrreducible) ||
                  a.loopHead != b.loopHead))
      return Name(n) + ": loop parent " + Name(b.loopParent) + " kind " + std::to_string(b.loopKind) + " head " +
             Name(b.loopHead) + ", recomputed " + Name(a.loopParent) + " kind " + std::to_string(a.loopKind) +
             " head " + Name(a.loopHead);
    for (const armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; loops && e; e = e->succNext_)
      if (back.count(e) && back[e] != e->backEdge_)
        return Name(n) + " -> " + Name(e->to_) + ": back-edge flag " + std::to_string(back[e]) + ", recomputed " +
               std::to_string(e->backEdge_);
  }
  return "";
}
