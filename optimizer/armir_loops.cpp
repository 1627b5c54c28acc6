// The classifying pre-order numbering and the loop tree (Havlak's loop-nesting algorithm),
// which also recognises loops entered other than through their head.
#include "optimizer/armir_cfg.h"
#include "optimizer/armir_worklist.h"
#include "optimizer/mem_alloc.h"
#include "qlibc/qlibc_string.h"

#include <stdint.h>

namespace {

// The incoming tree edge's source: the node's parent in the depth-first search.
armir_Node* TreeParent(const armir_Node* n) {
  for (armir_Edge* e = n->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_)
    if (e->kind_ == ARMIR_EDGE_TREE) return e->from_;
  return nullptr;
}

// Whether walking from n towards START over tree edges meets a.
bool HasAncestor(const armir_Node* n, const armir_Node* a) {
  // The walk starts with n itself, so a node counts as its own ancestor; buildLoopTree relies on
  // this when y is w.
  for (const armir_Node* x = n; x; x = TreeParent(x))
    if (x == a) return true;
  return false;
}

// Reads tree edges, so both ends must already hang in the depth-first tree; numberPreorder calls
// it only for a target it has reached.
uint32_t Classify(const armir_Edge* e) {
  if (e->from_ == e->to_ || HasAncestor(e->from_, e->to_)) return ARMIR_EDGE_BACK;
  if (HasAncestor(e->to_, e->from_)) return ARMIR_EDGE_FORWARD;
  return ARMIR_EDGE_CROSS;
}

// The outermost loop head above n in the loop tree built so far.
armir_Node* Outermost(armir_Node* n) {
  while (n->preds_[ARMIR_EDGE_LOOP].head_) n = n->preds_[ARMIR_EDGE_LOOP].head_->from_;
  return n;
}

// A node's ring of predecessors, kept in one of its temporary-attribute words.
armir_WorkNode* Ring(const armir_Node* n, uint32_t slot) {
  return reinterpret_cast<armir_WorkNode*>(uintptr_t(n->tmpAttrs_[slot]));
}
void SetRing(armir_Node* n, uint32_t slot, armir_WorkNode* ring) {
  n->tmpAttrs_[slot] = uint64_t(reinterpret_cast<uintptr_t>(ring));
}

// The new node goes in behind the last one, ring->prev_, so the variable keeps naming the first
// node and changes only when the ring was empty.
void Append(armir_WorkNode*& ring, void* payload) {
  armir_WorkNode* n = armir_WorkListInsert(payload, ring ? ring->prev_ : nullptr);
  if (!ring) ring = n;
}
void AppendToRing(armir_Node* n, uint32_t slot, void* payload) {
  armir_WorkNode* ring = Ring(n, slot);
  Append(ring, payload);
  SetRing(n, slot, ring);
}

}  // namespace

// A depth-first search with an explicit stack. When classify is set, the old kinds are wiped
// first, because a tree mark left from an earlier run would give TreeParent a wrong parent.
void armir_Cfg::numberPreorder(bool classify) {
  uint32_t slot;
  armir_Edge* temp;
  WalkFrame* stack = beginWalk(&slot, &temp);
  if (classify)
    for (armir_Node* n = nodesHead_; n; n = n->next_)
      for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
        e->kind_ = ARMIR_EDGE_UNCLASSIFIED;
  int32_t top = 0;
  uint32_t number = 0;
  auto reach = [&](armir_Node* n) {
    mark(n->markers_, slot);
    n->tmpAttrs_[numberAttr_] = number;
    order_[number++] = n;
    stack[top++] = {n, n->succs_[ARMIR_EDGE_FLOW].head_};
  };
  reach(start_);
  while (top) {
    WalkFrame& f = stack[top - 1];
    armir_Edge* e = f.next;
    if (!e) {
      --top;
      continue;
    }
    // The frame moves on to its next edge before reach pushes another, so the walk resumes there
    // once the target's frame is popped.
    f.next = e->succNext_;
    if (!isMarked(e->to_->markers_, slot)) {
      if (classify) e->kind_ = ARMIR_EDGE_TREE;
      reach(e->to_);
    } else if (classify) {
      e->kind_ = Classify(e);
    }
  }
  orderCount_ = int32_t(number);
  endWalk(stack, slot, temp);
  if (classify) edgeKindsValid_ = 1;
}

// Needs the order and the edge kinds of numberPreorder(true). A node gets two rings of
// predecessors, back-edge sources and the others, from which loop bodies are gathered and linked
// by loop edges, then turned into armir_Loop records.
void armir_Cfg::buildLoopTree() {
  // A new tree replaces the old one.
  for (armir_Node* n = nodesHead_; n; n = n->next_) {
    while (n->succs_[ARMIR_EDGE_LOOP].head_) removeEdge(n->succs_[ARMIR_EDGE_LOOP].head_);
    n->loop_ = nullptr;
  }
  while (armir_Loop* l = loops_) {
    loops_ = l->next_;
    armir_Pool::freeToTail(l);
  }
  uint32_t backSlot = allocTmpAttr(&nodeAttrFree_);
  uint32_t otherSlot = allocTmpAttr(&nodeAttrFree_);
  int32_t count = orderCount_;
  for (int32_t i = 0; i < count; ++i) {
    armir_Node* n = order_[i];
    SetRing(n, backSlot, nullptr);
    SetRing(n, otherSlot, nullptr);
    if (n == start_) {
      n->loopKind_ = ARMIR_LOOP_START;
      continue;
    }
    n->loopKind_ = ARMIR_LOOP_NONE;
    for (armir_Edge* e = n->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
      // A predecessor the numbering did not reach lies on no path from START.
      if (numberIfReached(e->from_) < 0) continue;
      e->backEdge_ = e->kind_ == ARMIR_EDGE_BACK;
      AppendToRing(n, e->backEdge_ ? backSlot : otherSlot, e->from_);
    }
  }

  // Descending pre-order handles inner heads before outer ones. For START, A, B, C in a row with
  // back edges C to B and C to A, B first takes C as its body; at A, Outermost(C) gives B, so A
  // takes B as a whole and the nesting is A over B over C.
  for (int32_t i = count - 1; i >= 0; --i) {
    armir_Node* w = order_[i];
    armir_WorkNode* back = Ring(w, backSlot);
    if (!back) continue;
    uint32_t inP = allocMarker(&nodeMarkers_);
    armir_WorkNode* p = nullptr;
    armir_WorkNode* work = nullptr;
    armir_WorkNode* b = back;
    do {
      auto* v = static_cast<armir_Node*>(b->payload_);
      // A back edge from w to itself can make a loop without another member; p then stays empty,
      // so the kind has to be set here.
      if (v == w) {
        w->loopKind_ = ARMIR_LOOP_REDUCIBLE;
      } else if (armir_Node* x = Outermost(v); !isMarked(x->markers_, inP)) {
        mark(x->markers_, inP);
        Append(p, x);
        Append(work, x);
      }
      b = b->next_;
    } while (b != back);
    if (p) w->loopKind_ = ARMIR_LOOP_REDUCIBLE;
    while (work) {
      armir_WorkNode* head = work;
      auto* x = static_cast<armir_Node*>(head->payload_);
      if (head->next_ == head) {
        work = nullptr;
      } else {
        work = head->next_;
        head->prev_->next_ = head->next_;
        head->next_->prev_ = head->prev_;
        // The node is closed on itself so that armir_WorkNodeFree, which is given whole rings
        // further down, releases this one alone.
        head->next_ = head->prev_ = head;
      }
      armir_WorkNodeFree(head);
      armir_WorkNode* other = Ring(x, otherSlot);
      if (!other) continue;
      // The ring can grow while it is walked (irreducible entries are appended to w's ring,
      // and x may be w): walk up to the node that was last when the walk began.
      armir_WorkNode* last = other->prev_;
      for (armir_WorkNode* o = other;; o = o->next_) {
        armir_Node* y = Outermost(static_cast<armir_Node*>(o->payload_));
        if (!HasAncestor(y, w)) {
          // y lies outside w's subtree yet leads into the body, so the loop has an entry besides
          // w. Adding y to w's own ring lets an enclosing head find that entry when it takes w in.
          w->loopKind_ = ARMIR_LOOP_IRREDUCIBLE;
          AppendToRing(w, otherSlot, y);
        } else if (y != w && !isMarked(y->markers_, inP)) {
          mark(y->markers_, inP);
          Append(p, y);
          Append(work, y);
        }
        if (o == last) break;
      }
    }
    if (p) {
      armir_WorkNode* q = p;
      do {
        createLoopEdge(w, static_cast<armir_Node*>(q->payload_));
        q = q->next_;
      } while (q != p);
    }
    armir_WorkNodeFree(p);
    releaseNodeMarker(inP);
  }

  for (int32_t i = count - 1; i >= 0; --i) {
    armir_Node* n = order_[i];
    // Nodes that no loop claimed hang directly under START, which makes the tree cover every
    // numbered node.
    if (n != start_ && !n->preds_[ARMIR_EDGE_LOOP].head_) createLoopEdge(start_, n);
    armir_WorkNodeFree(Ring(n, backSlot));
    armir_WorkNodeFree(Ring(n, otherSlot));
  }
  nodeAttrFree_ |= (1u << backSlot) | (1u << otherSlot);

  for (armir_Edge* e = start_->succs_[ARMIR_EDGE_LOOP].head_; e; e = e->succNext_) {
    armir_Node* x = e->to_;
    if (x->loopKind_ == ARMIR_LOOP_REDUCIBLE || x->loopKind_ == ARMIR_LOOP_IRREDUCIBLE)
      buildLoopRecords(x, 0);
    else
      x->loop_ = nullptr;
  }
  loopsValid_ = 1;
}

void armir_Cfg::buildLoopRecords(armir_Node* head, uint32_t depth) {
  auto* l = static_cast<armir_Loop*>(loopPool_.alloc());
  __builtin_memset(l, 0, sizeof *l);
  l->next_ = loops_;
  if (loops_) loops_->prev_ = l;
  loops_ = l;
  l->number_ = nextLoopNumber_++;
  l->head_ = head;
  // START's children are passed depth 0, so an outermost loop has depth 1.
  l->depth_ = depth + 1;
  l->reducible_ = head->loopKind_ == ARMIR_LOOP_REDUCIBLE;
  l->innermost_ = 1;
  for (armir_Edge* e = head->succs_[ARMIR_EDGE_LOOP].head_; e; e = e->succNext_) {
    armir_Node* c = e->to_;
    if (c->loopKind_ == ARMIR_LOOP_NONE) {
      c->loop_ = l;
    } else {
      // A child that is itself a head means l holds another loop; the recursion points the child's
      // loop_ at its own record.
      l->innermost_ = 0;
      buildLoopRecords(c, depth + 1);
    }
  }
  head->loop_ = l;
}
