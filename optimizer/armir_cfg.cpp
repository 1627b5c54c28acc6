#include "optimizer/armir_cfg.h"

#include <stddef.h>

#include "optimizer/armir_region.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

void armir_Cfg::init(armir_Region* owner) {
  __builtin_memset(this, 0, sizeof *this);
  owner_ = owner;
  nodeMarkers_.init();
  nodeAttrFree_ = (1u << kArmirAttrNum) - 1;
  nodePool_.init(sizeof(armir_Node), kArmirFirstPoolRecords);
  edgePool_.init(sizeof(armir_Edge), kArmirFirstPoolRecords);
  loopPool_.init(sizeof(armir_Loop), kArmirFirstPoolRecords);
  bitsetPool_.init(sizeof(armir_Bitset), kArmirFirstPoolRecords);
}

armir_Node* armir_Cfg::createNode() {
  auto* n = static_cast<armir_Node*>(nodePool_.alloc());
  // Temporary attributes are left as they are: a stage that takes a slot sets its words.
  static_assert(offsetof(armir_Node, tmpAttrs_) + sizeof(n->tmpAttrs_) == sizeof(armir_Node));
  __builtin_memset(n, 0, offsetof(armir_Node, tmpAttrs_));
  n->guestAddr_ = ~uint64_t(0);
  n->cfg_ = this;
  n->number_ = nextNodeNumber_++;
  n->prev_ = nodesTail_;
  if (nodesTail_) nodesTail_->next_ = n;
  else nodesHead_ = n;
  nodesTail_ = n;
  ++nodeCount_;
  return n;
}

void armir_Cfg::releasePools() {
  if (order_) mem_Free(order_);
  order_ = nullptr;
  orderCount_ = orderCap_ = 0;
  armir_Pool* pools[] = {&nodePool_, &edgePool_, &loopPool_, &bitsetPool_};
  for (armir_Pool* p : pools)
    if (p->chunks_.head_) p->release();
}

armir_Edge* armir_Cfg::createEdge(armir_Node* from, armir_Node* to, uint32_t slot) {
  auto* e = static_cast<armir_Edge*>(edgePool_.alloc());
  __builtin_memset(e, 0, sizeof *e);
  e->number_ = nextEdgeNumber_++;
  e->from_ = from;
  e->to_ = to;
  e->slot_ = slot;
  e->kind_ = ARMIR_EDGE_UNCLASSIFIED;
  if (slot == ARMIR_EDGE_FLOW || slot == ARMIR_EDGE_DOM) ++graphEdits_;
  armir_EdgeList& succs = from->succs_[slot];
  e->succNext_ = succs.head_;
  if (succs.head_) succs.head_->succPrev_ = e;
  else succs.tail_ = e;
  succs.head_ = e;
  armir_EdgeList& preds = to->preds_[slot];
  e->predNext_ = preds.head_;
  if (preds.head_) preds.head_->predPrev_ = e;
  else preds.tail_ = e;
  preds.head_ = e;
  return e;
}

void armir_Cfg::removeEdge(armir_Edge* e) {
  if (e->slot_ == ARMIR_EDGE_FLOW || e->slot_ == ARMIR_EDGE_DOM) ++graphEdits_;
  armir_EdgeList& succs = e->from_->succs_[e->slot_];
  if (e->succPrev_) e->succPrev_->succNext_ = e->succNext_;
  else succs.head_ = e->succNext_;
  if (e->succNext_) e->succNext_->succPrev_ = e->succPrev_;
  else succs.tail_ = e->succPrev_;
  armir_EdgeList& preds = e->to_->preds_[e->slot_];
  if (e->predPrev_) e->predPrev_->predNext_ = e->predNext_;
  else preds.head_ = e->predNext_;
  if (e->predNext_) e->predNext_->predPrev_ = e->predPrev_;
  else preds.tail_ = e->predPrev_;
  armir_Pool::freeToTail(e);
}

void armir_Cfg::removeNode(armir_Node* n) {
  if (removeHook_) removeHook_(owner_, n);
  ++graphEdits_;
  for (uint32_t s = 0; s < kArmirEdgeSlots; ++s) {
    while (n->preds_[s].head_) removeEdge(n->preds_[s].head_);
    while (n->succs_[s].head_) removeEdge(n->succs_[s].head_);
  }
  --nodeCount_;
  if (n->prev_) n->prev_->next_ = n->next_;
  else nodesHead_ = n->next_;
  if (n->next_) n->next_->prev_ = n->prev_;
  else nodesTail_ = n->prev_;
  armir_Pool::freeToTail(n);
}

// ---------------------------------------------------------------------------------------
// Markers and temporary attributes

uint32_t armir_Cfg::allocMarker(armir_MarkerBlock* block) {
  uint32_t best = kArmirMarkerSlots;
  for (uint32_t s = 0; s < kArmirMarkerSlots; ++s)
    if (block->free_[s] && (best == kArmirMarkerSlots || (block->slots_[s] >> 2) < (block->slots_[best] >> 2)))
      best = s;
  if (best == kArmirMarkerSlots) zor_Error("../tools/tools_marker", 146, "!(best_i < kNumMarkers)\n");
  block->free_[best] = 0;
  return block->slots_[best];
}

namespace {

// Frees a slot; true when its generation wrapped, so that the caller must clear the slot's
// word in every object that can carry it.
bool ReleaseSlot(armir_MarkerBlock* block, uint32_t slotWord) {
  uint32_t s = slotWord & 3, gen = (block->slots_[s] >> 2) & 0x3FFF;
  block->free_[s] = 1;
  bool wrapped = gen == 0x3FFF;
  block->slots_[s] = ((wrapped ? 1 : gen + 1) << 2) | s;
  return wrapped;
}

}  // namespace

void armir_Cfg::releaseNodeMarker(uint32_t slotWord) {
  if (!ReleaseSlot(&nodeMarkers_, slotWord)) return;
  uint32_t s = slotWord & 3;
  for (armir_Node* n = nodesHead_; n; n = n->next_) {
    n->markers_[s] = 0;
    for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) e->markers_[s] = 0;
  }
}

void armir_Cfg::releaseMarker(armir_Region* region, uint32_t slotWord) {
  if (!ReleaseSlot(&region->operMarkers_, slotWord)) return;
  uint32_t s = slotWord & 3;
  for (armir_Node* n = region->cfg_.nodesHead_; n; n = n->next_) {
    for (armir_Oper* o = n->first_; o; o = o == n->last_ ? nullptr : o->next_) o->markers_[s] = 0;
    for (armir_Oper* p = n->phis_; p; p = p->next_) p->markers_[s] = 0;
  }
}

uint32_t armir_Cfg::allocTmpAttr(uint32_t* freeMask) {
  if (!(*freeMask & ((1u << kArmirAttrNum) - 1)))
    zor_Error("../tools/tools_attr", 78, "allocTmpAttr: !(res < kAttrNum)\n");
  uint32_t slot = uint32_t(__builtin_ctz(*freeMask));
  *freeMask &= ~(1u << slot);
  return slot;
}

// ---------------------------------------------------------------------------------------
// Walks

namespace {

// Marks n and every unmarked node reachable over one direction of control flow, with an
// explicit stack: a region's graph can be deeper than the host stack allows recursion.
template <bool kForward>
void MarkReachable(armir_Node* n, uint32_t slotWord) {
  armir_Cfg::mark(n->markers_, slotWord);
  auto** stack = static_cast<armir_Node**>(mem_Alloc(uint32_t(n->cfg_->nodeCount_) * sizeof(armir_Node*)));
  int32_t top = 0;
  stack[top++] = n;
  while (top) {
    armir_Node* x = stack[--top];
    if (kForward) {
      for (armir_Edge* e = x->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
        if (!armir_Cfg::isMarked(e->to_->markers_, slotWord)) {
          armir_Cfg::mark(e->to_->markers_, slotWord);
          stack[top++] = e->to_;
        }
    } else {
      for (armir_Edge* e = x->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_)
        if (!armir_Cfg::isMarked(e->from_->markers_, slotWord)) {
          armir_Cfg::mark(e->from_->markers_, slotWord);
          stack[top++] = e->from_;
        }
    }
  }
  mem_Free(stack);
}

}  // namespace

void armir_MarkNodeTree(armir_Node* n, uint32_t slotWord) { MarkReachable<true>(n, slotWord); }
void armir_MarkReachingNodes(armir_Node* n, uint32_t slotWord) { MarkReachable<false>(n, slotWord); }

armir_Cfg::WalkFrame* armir_Cfg::beginWalk(uint32_t* slot, armir_Edge** temp) {
  if (!numbered_) numberAttr_ = allocTmpAttr(&nodeAttrFree_);
  if (orderCap_ < nodeCount_) {
    int32_t cap = (nodeCount_ + 31) / 32 * 32;
    auto** order = static_cast<armir_Node**>(mem_Alloc(uint32_t(cap) * sizeof(armir_Node*)));
    if (order_) {
      qlibc_memcpy(order, order_, size_t(orderCount_) * sizeof(armir_Node*));
      mem_Free(order_);
    }
    order_ = order;
    orderCap_ = cap;
  }
  numbered_ = 1;
  *slot = allocMarker(&nodeMarkers_);
  *temp = stop_->preds_[ARMIR_EDGE_FLOW].head_ ? nullptr : createTempStopEdge();
  return static_cast<WalkFrame*>(mem_Alloc(uint32_t(nodeCount_) * sizeof(WalkFrame)));
}

void armir_Cfg::endWalk(WalkFrame* stack, uint32_t slot, armir_Edge* temp) {
  mem_Free(stack);
  releaseNodeMarker(slot);
  if (temp) removeTempStopEdge(temp);
}

void armir_Cfg::numberNodes() {
  uint32_t slot;
  armir_Edge* temp;
  WalkFrame* stack = beginWalk(&slot, &temp);
  // Depth first over successors in list order; a node is numbered once everything reached
  // from it is.
  int32_t top = 0;
  uint32_t number = 0;
  mark(start_->markers_, slot);
  stack[top++] = {start_, start_->succs_[ARMIR_EDGE_FLOW].head_};
  while (top) {
    WalkFrame& f = stack[top - 1];
    if (armir_Edge* e = f.next) {
      f.next = e->succNext_;
      if (!isMarked(e->to_->markers_, slot)) {
        mark(e->to_->markers_, slot);
        stack[top++] = {e->to_, e->to_->succs_[ARMIR_EDGE_FLOW].head_};
      }
      continue;
    }
    f.node->tmpAttrs_[numberAttr_] = number;
    order_[number++] = f.node;
    --top;
  }
  orderCount_ = int32_t(number);
  endWalk(stack, slot, temp);
}

// ---------------------------------------------------------------------------------------
// Dominators: the iterative algorithm of Cooper, Harvey and Kennedy over post-order numbers.

void armir_SetDomDepth(armir_Node* n, uint32_t depth) {
  struct Frame {
    armir_Node* node;
    uint32_t depth;
  };
  auto* stack = static_cast<Frame*>(mem_Alloc(uint32_t(n->cfg_->nodeCount_) * sizeof(Frame)));
  int32_t top = 0;
  stack[top++] = {n, depth};
  while (top) {
    Frame f = stack[--top];
    f.node->domDepth_ = f.depth;
    for (armir_Edge* e = f.node->succs_[ARMIR_EDGE_DOM].head_; e; e = e->succNext_)
      stack[top++] = {e->to_, f.depth + 1};
  }
  mem_Free(stack);
}

namespace {

// idom[i] for each node of a post-order (START last, its own dominator), by the number of
// each node; number(n) is -1 for a node the numbering did not reach. Predecessors the
// numbering did not reach take no part: they cannot reach the node from START, and their
// number words are stale. A reached node without predecessors is STOP reached over a
// walk's temporary edge from START.
template <class NumberOf>
void ImmediateDominators(armir_Node* const* order, int32_t count, NumberOf number, int32_t* idom) {
  for (int32_t i = 0; i < count; ++i) idom[i] = -1;
  // START is its own dominator: an edge straight from START must pull the candidate up to
  // START, so START's entry counts as set.
  if (count) idom[count - 1] = count - 1;
  for (bool changed = true; changed;) {
    changed = false;
    for (int32_t i = count - 2; i >= 0; --i) {
      armir_Edge* first = order[i]->preds_[ARMIR_EDGE_FLOW].head_;
      int32_t cand = first ? -1 : count - 1;
      for (armir_Edge* e = first; e && cand < 0; e = e->predNext_)
        if (int32_t p = number(e->from_); p > i) cand = p;
      // Every processed predecessor counts, those listed before the first candidate too: in
      // an irreducible graph such a predecessor can reach the node around its dominators.
      for (armir_Edge* e = first; e; e = e->predNext_) {
        int32_t p = number(e->from_);
        if (p < 0 || p == cand || idom[p] < 0) continue;
        int32_t a = p, b = cand;
        while (a != b) {
          while (a < b) a = idom[a];
          while (b < a) b = idom[b];
        }
        cand = a;
      }
      if (idom[i] != cand) {
        idom[i] = cand;
        changed = true;
      }
    }
  }
}

}  // namespace

void armir_Cfg::computeDominators() {
  if (dominatorsCurrent()) {
    // The tree stands. The edges a new computation would make (one to every reached node
    // but START, and the temporary one to a STOP without predecessors) still take their
    // numbers, so that the edges made later are numbered as ever (the dumps show them).
    nextEdgeNumber_ += uint32_t(orderCount_ > 1 ? orderCount_ - 1 : 0) + (stop_->preds_[ARMIR_EDGE_FLOW].head_ ? 0 : 1);
    return;
  }
  // A new tree replaces the old one rather than doubling its edges.
  for (armir_Node* n = nodesHead_; n; n = n->next_)
    while (n->succs_[ARMIR_EDGE_DOM].head_) removeEdge(n->succs_[ARMIR_EDGE_DOM].head_);
  armir_Edge* temp = stop_->preds_[ARMIR_EDGE_FLOW].head_ ? nullptr : createTempStopEdge();
  int32_t count = orderCount_;
  int32_t cap = (count + 31) / 32 * 32;
  auto* idom = static_cast<int32_t*>(mem_Alloc(uint32_t(cap > 0 ? cap : 32) * sizeof(int32_t)));
  ImmediateDominators(order_, count, [this](const armir_Node* n) { return numberIfReached(n); }, idom);
  for (int32_t i = 0; i < count - 1; ++i) createEdge(order_[idom[i]], order_[i], ARMIR_EDGE_DOM);
  armir_SetDomDepth(start_, 0);
  domValid_ = 1;
  if (temp) removeTempStopEdge(temp);
  mem_Free(idom);
  domEdits_ = graphEdits_;
}

const char* armir_Cfg::checkKeptDominators() const {
  if (!dominatorsCurrent() || !start_ || !stop_) return nullptr;
  static char why[120];
  why[0] = 0;
  // numberNodes' walk: depth first over successors in list order, START's first successor
  // its temporary edge to a STOP without predecessors.
  const uint32_t numbers = nextNodeNumber_;
  auto* post = static_cast<int32_t*>(mem_Alloc((numbers ? numbers : 1) * sizeof(int32_t)));
  for (uint32_t i = 0; i < numbers; ++i) post[i] = -2;  // -2 unseen, -1 on the stack
  const int32_t nodes = nodeCount_ > 0 ? nodeCount_ : 1;
  auto** order = static_cast<armir_Node**>(mem_Alloc(uint32_t(nodes) * sizeof(armir_Node*)));
  auto* idom = static_cast<int32_t*>(mem_Alloc(uint32_t(nodes) * sizeof(int32_t)));
  auto* depth = static_cast<uint32_t*>(mem_Alloc(uint32_t(nodes) * sizeof(uint32_t)));
  struct Frame {
    armir_Node* node;
    armir_Edge* next;
    bool toStop;
  };
  auto* stack = static_cast<Frame*>(mem_Alloc(uint32_t(nodes) * sizeof(Frame)));
  int32_t top = 0, count = 0;
  post[start_->number_] = -1;
  stack[top++] = {start_, start_->succs_[ARMIR_EDGE_FLOW].head_, stop_->preds_[ARMIR_EDGE_FLOW].head_ == nullptr};
  while (top) {
    Frame& f = stack[top - 1];
    armir_Node* to = nullptr;
    if (f.toStop) {
      f.toStop = false;
      to = stop_;
    } else if (armir_Edge* e = f.next) {
      f.next = e->succNext_;
      to = e->to_;
    } else {
      post[f.node->number_] = count;
      order[count++] = f.node;
      --top;
      continue;
    }
    if (post[to->number_] == -2) {
      post[to->number_] = -1;
      stack[top++] = {to, to->succs_[ARMIR_EDGE_FLOW].head_, false};
    }
  }
  auto number = [post](const armir_Node* n) { return post[n->number_] >= 0 ? post[n->number_] : -1; };
  ImmediateDominators(order, count, number, idom);
  for (int32_t i = count - 1; i >= 0; --i) depth[i] = i == count - 1 ? 0 : depth[idom[i]] + 1;
  for (armir_Node* n = nodesHead_; n && !why[0]; n = n->next_) {
    const int32_t i = number(n);
    const armir_Edge* up = n->preds_[ARMIR_EDGE_DOM].head_;
    if (i < 0) {
      if (up || n->succs_[ARMIR_EDGE_DOM].head_)
        qlibc_snprintf(why, sizeof why, "node %u is not reached but in the tree", n->number_);
      continue;
    }
    if (i == count - 1 ? up != nullptr : !up || up != n->preds_[ARMIR_EDGE_DOM].tail_ || up->from_ != order[idom[i]])
      qlibc_snprintf(why, sizeof why, "node %u is dominated by node %d, not %d", n->number_,
                     up ? int(up->from_->number_) : -1, i == count - 1 ? -1 : int(order[idom[i]]->number_));
    else if (n->domDepth_ != depth[i])
      qlibc_snprintf(why, sizeof why, "node %u is at depth %u, not %u", n->number_, n->domDepth_, depth[i]);
    // A new tree gives each node its children in falling post-order.
    int32_t last = i;
    for (const armir_Edge* c = n->succs_[ARMIR_EDGE_DOM].head_; c && !why[0]; c = c->succNext_) {
      if (number(c->to_) >= last)
        qlibc_snprintf(why, sizeof why, "the children of node %u are out of order at node %u", n->number_, c->to_->number_);
      last = number(c->to_);
    }
  }
  mem_Free(stack);
  mem_Free(depth);
  mem_Free(idom);
  mem_Free(order);
  mem_Free(post);
  return why[0] ? why : nullptr;
}

uint32_t armir_Cfg::allocNodeSetAttr() {
  uint32_t slot = allocTmpAttr(&nodeAttrFree_);
  const int32_t words = (nodeCount_ + 63) / 64;
  for (armir_Node* n = nodesHead_; n; n = n->next_) {
    auto* set = static_cast<armir_Bitset*>(bitsetPool_.alloc());
    set->count_ = nodeCount_;
    set->words_ = words;
    set->bits_ = static_cast<uint64_t*>(mem_Alloc(uint32_t(words > 0 ? words : 1) * 8));
    qlibc_memset(set->bits_, 0, size_t(words > 0 ? words : 1) * 8);
    n->tmpAttrs_[slot] = reinterpret_cast<uintptr_t>(set);
  }
  return slot;
}
