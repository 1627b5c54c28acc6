#include "optimizer/tests/harness/zt_layoutcheck.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "tests/support/zt_test.h"

#include "dcd/dcdarm_iface.h"
#include "mapper/qbarm_patch.h"
#include "mapper/rgnacq_image.h"
#include "optimizer/armir_region.h"
#include "optimizer/codegen/armopt_gencode.h"
#include "optimizer/armir_tables.h"
#include "optimizer/tests/harness/zt_copycheck.h"
#include "optimizer/tests/zt_trees.h"

namespace {

constexpr int kClassBCond = 187, kClassCb = 189, kClassB = 190, kClassBr = 207;
constexpr uint32_t kNop = 0xD503201Fu;

std::string Name(const armir_Node* n) { return n ? "node " + std::to_string(n->number_) : "none"; }

}  // namespace

std::string zt_CheckLayoutEdges(const armir_Region* r, const rgnacq_CompiledRegion* image) {
  const armir_Cfg& g = r->cfg_;
  const uint8_t* code = reinterpret_cast<const uint8_t*>(image) + image->mainOffset_;
  const uint64_t nodesEnd = g.stop_->guestAddr_;
  if (nodesEnd > image->mainLength_) return "STOP's code offset lies past the main code";
  // From emission on a node's guest address is its code offset.
  std::vector<std::pair<uint64_t, const armir_Node*>> emitted;
  for (const armir_Node* n = g.nodesHead_; n; n = n->next_)
    if (n != g.start_ && n != g.stop_ && n->first_ && n->guestAddr_ <= nodesEnd) emitted.push_back({n->guestAddr_, n});
  std::sort(emitted.begin(), emitted.end());
  // Nodes at one offset are in emission order when each falls into the next: the one no
  // other falls into comes first.
  for (size_t i = 0; i < emitted.size();) {
    size_t j = i;
    while (j < emitted.size() && emitted[j].first == emitted[i].first) ++j;
    if (j - i > 1) {
      std::vector<const armir_Node*> group, ordered;
      for (size_t k = i; k < j; ++k) group.push_back(emitted[k].second);
      auto fallsInto = [](const armir_Node* a) {
        return a->last_ && a->last_->target_ ? a->last_->target_->to_ : nullptr;
      };
      const armir_Node* first = nullptr;
      for (const armir_Node* c : group) {
        bool entered = false;
        for (const armir_Node* o : group) entered |= o != c && fallsInto(o) == c;
        if (!entered) first = c;
      }
      for (const armir_Node* c = first; c && ordered.size() < group.size();) {
        ordered.push_back(c);
        const armir_Node* nx = fallsInto(c);
        c = std::find(group.begin(), group.end(), nx) != group.end() ? nx : nullptr;
      }
      if (ordered.size() == group.size())
        for (size_t k = i; k < j; ++k) emitted[k].second = ordered[k - i];
    }
    i = j;
  }
  // Nodes left without words (a branch that became a fall-through was all they held) share
  // their offset with the node they fall into.
  std::multimap<uint64_t, const armir_Node*> at;
  for (const auto& [off, n] : emitted) at.insert({off, n});
  // Exits to the runtime are patched at installation; until then their branches point at
  // themselves, so they say nothing about the graph's edges.
  std::set<uint64_t> patchSites;
  for (const qbarm_RelocList* list : {&image->mcallRelocs_, &image->gaddrRelocs_})
    for (uint32_t i = 0; i < list->count && i < kRgnacqImageRelocCapacity; ++i) {
      const qbarm_McallReloc& rec = list->records()[i];
      if (rec.kind >= kQbarmPatchKindCount) continue;
      for (uint64_t k = 0; k < kPatchKinds[rec.kind].length; k += 4) patchSites.insert(rec.siteOffset + k);
    }
  char line[200];
  for (size_t i = 0; i < emitted.size(); ++i) {
    const armir_Node* n = emitted[i].second;
    const uint64_t from = emitted[i].first;
    const uint64_t to = i + 1 < emitted.size() ? emitted[i + 1].first : nodesEnd;
    std::set<const armir_Node*> succs, reachedBy;
    for (const armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
      if (e->to_ != g.stop_) succs.insert(e->to_);
    // A jtable's table words go to the nodes its search reaches: its tests' nodes (each
    // reached from the one before only) and the nodes they go to.
    std::set<const armir_Node*> searched;
    bool jtable = false;
    for (const armir_Oper* o = n->first_; o && o != n->last_ && !jtable; o = o->next_) jtable = o->opcode_ == ARMIR_OP_JTABLE;
    for (std::vector<const armir_Node*> work = {n}; jtable && !work.empty();) {
      const armir_Node* x = work.back();
      work.pop_back();
      for (const armir_Edge* e = x->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
        if (e->to_ == g.stop_ || !searched.insert(e->to_).second) continue;
        const armir_Edge* p = e->to_->preds_[ARMIR_EDGE_FLOW].head_;
        if (p && !p->predNext_ && !e->to_->guestEntry_) work.push_back(e->to_);
      }
    }
    std::set<const armir_Node*> fallTargets = succs;
    if (const armir_Edge* c = n->succs_[ARMIR_EDGE_CALLRET].head_) fallTargets.insert(c->to_);
    // The last word that is not padding decides whether the node falls through; an entry
    // node's store of the flags it came in with goes before its code, like its padding.
    const bool entryNext = i + 1 < emitted.size() && emitted[i + 1].second->guestEntry_;
    uint64_t last = to;
    while (last > from && [&] {
      uint32_t w;
      memcpy(&w, code + last - 4, 4);
      return w == kNop || (entryNext && w == kArmoptEntryFlagsStp);
    }()) last -= 4;
    bool fallsThrough = last == from;
    for (uint64_t k = from; k < to; k += 4) {
      uint32_t w;
      memcpy(&w, code + k, 4);
      const int cls = dcdarm_ClassOfA64(w);
      const bool isLast = k + 4 == last;
      if (isLast) fallsThrough = !(cls == kClassBr || (cls == kClassB && !(w >> 31)));
      if (cls != kClassBCond && cls != kClassCb && cls != kClassB) continue;
      if (cls == kClassB && (w >> 31)) continue;  // BL: a call out of the region
      if (patchSites.count(k)) continue;
      int64_t target;
      if (!zt_BranchTarget(w, uint32_t(k), &target)) continue;
      // Inside the node (a skip, a string loop), or to the stubs behind the nodes.
      if ((target > int64_t(from) && target < int64_t(to)) || target >= int64_t(nodesEnd)) continue;
      bool reaches = false;
      const auto range = at.equal_range(uint64_t(target));
      for (auto it = range.first; it != range.second; ++it)
        if (succs.count(it->second)) {
          reachedBy.insert(it->second);
          reaches = true;
        }
      // A linked call site's word behind its link path (never run: the runtime's call does
      // not come back) goes over the BL, to where the return comes back; behind a return
      // point that needs no flags, that is the return point's node.
      for (auto it = range.first; it != range.second && !reaches; ++it)
        reaches = fallTargets.count(it->second) != 0;
      for (auto it = range.first; it != range.second && !reaches; ++it) reaches = searched.count(it->second) != 0;
      if (!reaches) {
        if (getenv("ZT_LAYOUT_WORDS"))
          for (uint64_t j = from; j < to; j += 4) {
            uint32_t x;
            memcpy(&x, code + j, 4);
            fprintf(stderr, "  %llx: %08x\n", (unsigned long long)j, x);
          }
        snprintf(line, sizeof line, "%s: branch at 0x%llx to 0x%llx, %s\n", Name(n).c_str(), (unsigned long long)k,
                 (unsigned long long)target,
                 range.first == range.second ? "the start of no node" : (Name(range.first->second) + ", not a successor").c_str());
        return line;
      }
    }
    if (fallsThrough) {
      const armir_Node* next = i + 1 < emitted.size() ? emitted[i + 1].second : nullptr;
      if (!next || !fallTargets.count(next))
        return Name(n) + ": falls through into " + Name(next) + ", not a successor";
      reachedBy.insert(next);
    }
    for (const armir_Node* s : succs)
      if (!reachedBy.count(s)) return Name(n) + ": no branch or fall-through reaches its successor " + Name(s);
  }
  return "";
}

void zt_GraphStageObserver(armir_Region* r, const char* phase, bool, void*) {
  if (strcmp(phase, "een") == 0) {
    const std::string trees = zt_CheckTreesAgainstRecomputation(r);
    if (!trees.empty()) ADD_FAILURE() << "after een, the trees differ from a recomputation: " << trees;
  }
  if (strcmp(phase, "gen_code") == 0 && r->image_) {
    const std::string edges = zt_CheckLayoutEdges(r, r->image_);
    if (!edges.empty()) ADD_FAILURE() << "after gen_code, the code does not keep the graph's edges: " << edges;
  }
}
