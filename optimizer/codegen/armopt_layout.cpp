#include "optimizer/codegen/armopt_layout.h"

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/mem_alloc.h"
#include "option/option.h"

bool gArmoptPlainLayout = false;

namespace {

constexpr uint32_t kLineWords = 8;
constexpr uint64_t kNoAddr = ~uint64_t(0);

bool IsJumpKind(const armir_Oper* o) {
  return o && o->opcode_ >= ARMIR_OP_BRANCH && o->opcode_ <= ARMIR_OP_CLEAVE;
}
bool HasCond(const armir_Oper* o) { return (o->attrs() & ARMIR_ATTR_HAS_COND) != 0; }

// The guest address a node's code stands for: its first oper's, or the next one's when that
// has none; 0 for START and STOP.
uint64_t GuestAddrOf(const armir_Cfg& g, const armir_Node* n) {
  if (n == g.start_ || n == g.stop_ || !n->first_) return 0;
  const armir_Oper* o = n->first_->next_;
  if (!o || o == n->last_) return kNoAddr;
  if (o->guestAddr_ != kNoAddr) return o->guestAddr_;
  o = o->next_;
  return o && o != n->last_ ? o->guestAddr_ : kNoAddr;
}

bool IsReturnPoint(const armir_Node* n) { return n->preds_[ARMIR_EDGE_CALLRET].head_ != nullptr; }

// Whether edge a's successor is to be laid out before edge b's (both leave one node): not a
// call's return point, which is placed after its call; forward in the guest code rather
// than backward; then the lower guest address.
bool Prefer(const armir_Cfg& g, const armir_Edge* a, const armir_Edge* b) {
  const bool ra = IsReturnPoint(a->to_), rb = IsReturnPoint(b->to_);
  if (ra != rb) return rb;
  const uint64_t from = GuestAddrOf(g, a->from_);
  const uint64_t ta = GuestAddrOf(g, a->to_), tb = GuestAddrOf(g, b->to_);
  const bool fa = ta >= from, fb = tb >= from;
  if (fa != fb) return fa;
  return ta < tb;
}

uint32_t Count(const armir_Region* r, const armir_Node* n) { return armir_CountMaterialiseInsns(r, n); }

// The branch after a conditional one that its inversion turns into the conditional one:
// an unconditional branch, cbranch, leave or cleave right after it.
bool Invertible(const armir_Oper* p) {
  if (!p || !HasCond(p)) return false;
  const armir_Oper* q = p->next_;
  return q && q != p->node_->last_ && IsJumpKind(q) && !HasCond(q) && !(p->compCode_ && q->compCode_);
}

void DeleteWithCompCode(armir_Region* r, armir_Oper* o) {
  if (o->compCode_ && o->compCode_->exit_ == o) r->deleteCompCode(o);
  o->compCode_ = nullptr;
  r->deleteOper(o);
}

// The edge becomes the node's fall-through: its branch goes.
void MakeFallThrough(armir_Region* r, armir_Node* n, armir_Edge* e) {
  armir_Oper* o = e->oper_;
  if (o && o != n->last_) DeleteWithCompCode(r, o);
  e->oper_ = n->last_;
  n->last_->target_ = e;
}

// The call's return point follows the call: the leave to the return address after it goes,
// its exit edge passes to the call, and the call-return edge is the node's fall-through.
bool PlaceReturnPoint(armir_Region* r, armir_Node* n, armir_Edge* ret) {
  armir_Oper* leave = n->last_->prev_;
  if (!leave || leave == n->first_ || leave->opcode_ != ARMIR_OP_LEAVE || HasCond(leave)) return false;
  armir_Oper* call = leave->prev_;
  if (!call || call == n->first_ || (call->opcode_ != ARMIR_OP_CALL && call->opcode_ != ARMIR_OP_DCALL)) return false;
  if (armir_Edge* exit = leave->target_) {
    if (!call->target_) {
      call->target_ = exit;
      exit->oper_ = call;
    } else if (exit->oper_ == leave) {
      exit->oper_ = nullptr;
    }
  }
  leave->target_ = nullptr;
  DeleteWithCompCode(r, leave);
  ret->oper_ = n->last_;
  n->last_->target_ = ret;
  return true;
}

struct Walk {
  armir_Region* r;
  armir_Cfg* g;
  uint32_t numberSlot, visited, placed;
  uint64_t number(const armir_Node* n) const { return n->tmpAttrs_[numberSlot]; }
  bool isPlaced(const armir_Node* n) const { return armir_Cfg::isMarked(n->markers_, placed); }
  void place(armopt_Layout* l, armir_Node* n) const {
    armir_Cfg::mark(n->markers_, placed);
    l->nodes_[l->count_++] = n;
  }
};

// Depth-first from START, the preferred successor first and a call's return point last;
// the nodes in reverse post-order, numbered upwards along it.
uint32_t NumberNodes(const Walk& w, armir_Node** order, uint32_t capacity) {
  auto** stack = static_cast<armir_Node**>(mem_Alloc(capacity * sizeof(armir_Node*)));
  uint32_t top = 0, counter = capacity, filled = capacity;
  armir_Cfg::mark(w.g->start_->markers_, w.visited);
  stack[top++] = w.g->start_;
  while (top) {
    armir_Node* n = stack[top - 1];
    const armir_Edge* best = nullptr;
    for (const armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
      if (!armir_Cfg::isMarked(e->to_->markers_, w.visited) && (!best || Prefer(*w.g, e, best))) best = e;
    armir_Node* next = best ? best->to_ : nullptr;
    if (!next)
      if (const armir_Edge* c = n->succs_[ARMIR_EDGE_CALLRET].head_)
        if (!armir_Cfg::isMarked(c->to_->markers_, w.visited)) next = c->to_;
    if (next && top < capacity) {
      armir_Cfg::mark(next->markers_, w.visited);
      stack[top++] = next;
      continue;
    }
    --top;
    n->tmpAttrs_[w.numberSlot] = counter--;
    order[--filled] = n;
  }
  mem_Free(stack);
  // The reached nodes move to the front.
  const uint32_t reached = capacity - filled;
  for (uint32_t i = 0; i < reached; ++i) order[i] = order[filled + i];
  return reached;
}

void BuildChains(const Walk& w, armopt_Layout* l, armir_Node* const* order, uint32_t reached) {
  armir_Region* r = w.r;
  armir_Cfg& g = *w.g;
  for (uint32_t i = 0; i < reached; ++i) {
    armir_Node* n = order[i];
    if (n == g.start_ || n == g.stop_ || !n->first_ || w.isPlaced(n)) continue;
    w.place(l, n);
    uint32_t m = Count(r, n);
    for (armir_Node* cur = n;;) {
      if (armir_Edge* ft = cur->last_->target_) {
        armir_Node* t = ft->to_;
        if (t == g.stop_ || w.isPlaced(t)) break;
        w.place(l, t);
        m += Count(r, t);
        cur = t;
        continue;
      }
      if (armir_Edge* ret = cur->succs_[ARMIR_EDGE_CALLRET].head_) {
        armir_Node* t = ret->to_;
        // Only a guest entry expects what a return leaves: the guest state in its home
        // registers and nothing else.
        if (t != g.stop_ && t->first_ && !w.isPlaced(t) && t->guestEntry_ && m + Count(r, t) <= kArmoptChainLimit &&
            PlaceReturnPoint(r, cur, ret)) {
          w.place(l, t);
          m += Count(r, t);
          cur = t;
          continue;
        }
      }
      armir_Edge* best = nullptr;
      for (armir_Edge* e = cur->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
        const armir_Oper* o = e->oper_;
        if (!o || o->target_ != e || (o->opcode_ != ARMIR_OP_BRANCH && o->opcode_ != ARMIR_OP_CBRANCH)) continue;
        armir_Node* t = e->to_;
        if (t == g.stop_ || !t->first_ || w.isPlaced(t) || w.number(t) <= w.number(cur)) continue;
        if (HasCond(o) && !Invertible(o)) continue;
        if (!best || Prefer(g, e, best) || (!Prefer(g, best, e) && w.number(t) < w.number(best->to_))) best = e;
      }
      if (!best || m + Count(r, best->to_) > kArmoptChainLimit) break;
      r->invertBranch(best);
      MakeFallThrough(r, cur, best);
      w.place(l, best->to_);
      m += Count(r, best->to_);
      cur = best->to_;
    }
  }
  // A conditional exit whose node ends in a branch to a node becomes the unconditional one:
  // the branch takes the opposite condition, and the path that stays in the region takes
  // one branch instead of two.
  for (armir_Edge* e = g.stop_->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
    armir_Oper* o = e->oper_;
    if (!o || o->target_ != e || !Invertible(o) || e->from_->last_->target_) continue;
    const armir_Edge* other = o->next_->target_;
    if (!other || other->to_ == g.stop_) continue;
    r->invertBranch(e);
  }
}

// Loop rotation. A loop whose head falls through to an exit and whose latch jumps back to
// the head with an unconditional branch runs that branch every iteration: the head's chain
// (the head and the nodes it falls through to) moves behind the latch, which then falls
// into the head, and the loop closes with the head's own conditional branch. Only a head
// nothing falls into moves (no branch has to be added on the way into the loop), and not
// an entry, whose alignment padding would then run every iteration. The latch's branch is
// an async point: the head's conditional branch into the loop, which closes it now, must be
// one too, so that a thread stopped in the loop still runs on to a point inside it.
constexpr uint32_t kRotateChain = 16;  // the longest head chain moved

void RotateLoops(armir_Region* r, armopt_Layout* l) {
  const armir_Cfg& g = r->cfg_;
  if (!g.loopsValid_) return;
  auto fallsInto = [](const armir_Node* n) -> const armir_Node* {
    const armir_Edge* ft = n->last_->target_;
    return ft ? ft->to_ : nullptr;
  };
  for (uint32_t i = 0; i < l->count_; ++i) {
    armir_Node* h = l->nodes_[i];
    if (!h->loop_ || h->loop_->head_ != h || h->guestEntry_) continue;
    if (i > 0 && fallsInto(l->nodes_[i - 1])) continue;
    // The head's chain [i, j]: it must end in a node that falls through nowhere, and the head
    // must fall through out of its loop.
    uint32_t j = i;
    while (j + 1 < l->count_ && fallsInto(l->nodes_[j]) == l->nodes_[j + 1]) ++j;
    if (fallsInto(l->nodes_[j]) || j == i) continue;
    if (l->nodes_[i + 1]->loop_ == h->loop_) continue;
    bool closes = false;
    for (const armir_Oper* o = h->first_->next_; o && o != h->last_; o = o->next_)
      closes |= (o->opcode_ == ARMIR_OP_BRANCH || o->opcode_ == ARMIR_OP_CBRANCH) && HasCond(o) && o->compCode_ &&
                o->target_ && o->target_->to_->loop_ == h->loop_;
    if (!closes) continue;
    // The latch: a node of the same loop outside the chain ending in an unconditional
    // branch to the head, and nothing else after it.
    uint32_t p = l->count_;
    armir_Edge* back = nullptr;
    for (uint32_t k = 0; k < l->count_ && !back; ++k) {
      armir_Node* n = l->nodes_[k];
      if ((k >= i && k <= j) || n->loop_ != h->loop_ || fallsInto(n)) continue;
      for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
        const armir_Oper* o = e->oper_;
        if (e->to_ == h && o && o->target_ == e && o->opcode_ == ARMIR_OP_BRANCH && !HasCond(o) &&
            o->next_ == n->last_) {
          back = e;
          p = k;
          break;
        }
      }
    }
    const uint32_t len = j - i + 1;
    if (!back || len > kRotateChain) continue;
    MakeFallThrough(r, l->nodes_[p], back);
    // [i, j] moves to just behind p.
    armir_Node* chain[kRotateChain];
    for (uint32_t k = 0; k < len; ++k) chain[k] = l->nodes_[i + k];
    if (p > j) {
      for (uint32_t k = i; k + len <= p; ++k) l->nodes_[k] = l->nodes_[k + len];
      for (uint32_t k = 0; k < len; ++k) l->nodes_[p - len + 1 + k] = chain[k];
    } else {
      for (uint32_t k = i; k-- > p + 1;) l->nodes_[k + len] = l->nodes_[k];
      for (uint32_t k = 0; k < len; ++k) l->nodes_[p + 1 + k] = chain[k];
    }
  }
}

// The node's fall-through becomes an unconditional branch along the same edge.
void MakeBranch(armir_Region* r, armir_Node* n) {
  armir_Edge* e = n->last_->target_;
  armir_Oper* b = r->createOperN(ARMIR_OP_BRANCH, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, n->last_);
  b->guestAddr_ = n->last_->prev_ != n->first_ ? n->last_->prev_->guestAddr_ : kNoAddr;
  b->target_ = e;
  e->oper_ = b;
  n->last_->target_ = nullptr;
}

// Loop rotation of a head that falls into its loop and leaves it by a conditional branch
// (a compare loop's head, whose test of the byte ends it: `ldrb; cmp; b.ne out`), its latch
// jumping back to it: the head alone moves behind the latch, which then falls into it, and
// its branch takes the opposite condition into the loop's next node, behind which an
// unconditional branch leaves. The loop loses the latch's branch, its way out gains one. The
// branch into the loop takes over the head's compensation code and stays an async point, as
// the latch's was, and the one behind it shares that code; a head something falls into
// stays (the branch the way in would need has no compensation code of its own, and a stop
// before it would copy it).
void RotateLoopHeads(armir_Region* r, armopt_Layout* l) {
  const armir_Cfg& g = r->cfg_;
  if (!g.loopsValid_ || option_IsInTrueList("no_head_rotation")) return;
  auto fallsInto = [](const armir_Node* n) -> const armir_Node* {
    const armir_Edge* ft = n->last_->target_;
    return ft ? ft->to_ : nullptr;
  };
  for (uint32_t i = 0; i + 1 < l->count_; ++i) {
    armir_Node* h = l->nodes_[i];
    if (!h->loop_ || h->loop_->head_ != h || h->guestEntry_ || fallsInto(h) != l->nodes_[i + 1] ||
        l->nodes_[i + 1]->loop_ != h->loop_ || (i > 0 && fallsInto(l->nodes_[i - 1]) == h))
      continue;
    armir_Oper* p = h->last_->prev_;
    if (!p || p == h->first_ || (p->opcode_ != ARMIR_OP_BRANCH && p->opcode_ != ARMIR_OP_CBRANCH) || !HasCond(p) ||
        !p->compCode_ || !p->target_ || p->target_->oper_ != p || p->target_->to_->loop_ == h->loop_ ||
        p->target_->to_ == g.stop_)
      continue;
    // The latch: a node of the loop other than the head ending in an unconditional branch
    // to the head and nothing else after it.
    uint32_t at = l->count_;
    armir_Edge* back = nullptr;
    for (uint32_t k = 0; k < l->count_ && !back; ++k) {
      armir_Node* n = l->nodes_[k];
      if (k == i || n->loop_ != h->loop_ || fallsInto(n)) continue;
      for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
        const armir_Oper* o = e->oper_;
        if (e->to_ == h && o && o->target_ == e && o->opcode_ == ARMIR_OP_BRANCH && !HasCond(o) &&
            o->next_ == n->last_) {
          back = e;
          at = k;
          break;
        }
      }
    }
    if (!back) continue;
    MakeBranch(r, h);
    r->invertBranch(p->target_);
    MakeFallThrough(r, l->nodes_[at], back);
    // The head moves to just behind the latch.
    if (at > i) {
      for (uint32_t k = i; k < at; ++k) l->nodes_[k] = l->nodes_[k + 1];
      l->nodes_[at] = h;
    } else {
      for (uint32_t k = i; k > at + 1; --k) l->nodes_[k] = l->nodes_[k - 1];
      l->nodes_[at + 1] = h;
    }
  }
}

}  // namespace

void armir_Region::invertBranch(armir_Edge* edge) {
  armir_Oper* p = edge->oper_;
  if (!p || !HasCond(p)) return;
  armir_Oper* q = p->next_;
  const armir_OperAttrs pa = p->attrs();
  const uint32_t cond = uint32_t(pa >> ARMIR_ATTR_COND_SHIFT) & 15;
  const bool exit = p->opcode_ == ARMIR_OP_LEAVE || p->opcode_ == ARMIR_OP_CLEAVE;
  const bool compare = p->opcode_ == ARMIR_OP_CBRANCH || p->opcode_ == ARMIR_OP_CLEAVE;
  armir_Opnd* tested = exit ? p->src2() : p->src1();
  // 1. The opposite condition, and the register it tests.
  armir_OperAttrs qa = q->attrs() & ~(ARMIR_ATTR_HAS_COND | (uint64_t(15) << ARMIR_ATTR_COND_SHIFT));
  qa |= ARMIR_ATTR_HAS_COND | (uint64_t(cond ^ 1) << ARMIR_ATTR_COND_SHIFT);
  // 2. A compare-and-branch passes its form and width to q.
  if (compare) {
    q->opcode_ = q->opcode_ == ARMIR_OP_BRANCH ? ARMIR_OP_CBRANCH : ARMIR_OP_CLEAVE;
    qa = (qa & ~uint64_t(ARMIR_ATTR_T32)) | (pa & ARMIR_ATTR_T32);
    p->opcode_ = p->opcode_ == ARMIR_OP_CBRANCH ? ARMIR_OP_BRANCH : ARMIR_OP_LEAVE;
  }
  q->setAttrs(qa);
  if (tested) {
    armir_Opnd* t = appendSrc(q, tested->reg_);
    if (tested->def_) linkUse(t, tested->def_);
  }
  // 3. The compensation code goes with the condition; its addresses follow the branches.
  if (armir_CompCode* cc = p->compCode_) {
    const uint64_t a = cc->guestAddr1_;
    cc->guestAddr1_ = cc->guestAddr2_;
    cc->guestAddr2_ = a;
    if (!q->compCode_) {
      q->compCode_ = cc;
      cc->exit_ = q;
      p->compCode_ = nullptr;
    }
  }
  // 4. The live-out operands after the tested one move to the end of q's sources.
  armir_Opnd** link = &p->srcs_;
  while (*link && !(*link)->ccUsage_) link = &(*link)->next_;
  if (armir_Opnd* outs = *link) {
    *link = nullptr;
    armir_Opnd** tail = &q->srcs_;
    while (*tail) tail = &(*tail)->next_;
    *tail = outs;
    for (armir_Opnd* o = outs; o; o = o->next_) o->user_ = q;
  }
  if (tested) removeSrc(p, tested);
  // 5. q goes in front of p, which is unconditional now.
  q->prev_->next_ = q->next_;
  q->next_->prev_ = q->prev_;
  q->prev_ = p->prev_;
  q->next_ = p;
  p->prev_->next_ = q;
  p->prev_ = q;
  p->setAttrs(p->attrs() & ~(ARMIR_ATTR_HAS_COND | (uint64_t(15) << ARMIR_ATTR_COND_SHIFT) |
                             (compare ? uint64_t(ARMIR_ATTR_T32) : 0)));
}

armopt_Layout armopt_PrepareCodeLayout(armir_Region* region) {
  armir_Cfg& g = region->cfg_;
  const uint32_t capacity = uint32_t(g.nodeCount_ > 0 ? g.nodeCount_ : 1);
  armopt_Layout l{static_cast<armir_Node**>(mem_Alloc(capacity * sizeof(armir_Node*))), 0};
  for (armir_Node* n = g.nodesHead_; n; n = n->next_) n->alignMask_ = 0;
  if (gArmoptPlainLayout) {
    for (armir_Node* n = g.nodesHead_; n; n = n->next_)
      if (n != g.start_ && n != g.stop_ && n->first_ && l.count_ < capacity) l.nodes_[l.count_++] = n;
    return l;
  }
  Walk w{region, &g, armir_Cfg::allocTmpAttr(&g.nodeAttrFree_), armir_Cfg::allocMarker(&g.nodeMarkers_),
         armir_Cfg::allocMarker(&g.nodeMarkers_)};
  auto** order = static_cast<armir_Node**>(mem_Alloc(capacity * sizeof(armir_Node*)));
  const uint32_t reached = NumberNodes(w, order, capacity);
  BuildChains(w, &l, order, reached);
  // Nodes the walk from START did not reach follow in node-list order: a graph built
  // without START's edges (as the generator's own tests build them) still has its code.
  for (armir_Node* n = g.nodesHead_; n; n = n->next_)
    if (n != g.start_ && n != g.stop_ && n->first_ && !w.isPlaced(n) && l.count_ < capacity) w.place(&l, n);
  RotateLoops(region, &l);
  RotateLoopHeads(region, &l);
  mem_Free(order);
  g.releaseNodeMarker(w.placed);
  g.releaseNodeMarker(w.visited);
  g.nodeAttrFree_ |= 1u << w.numberSlot;
  return l;
}

void armopt_ReleaseLayout(armopt_Layout* layout) {
  if (layout->nodes_) mem_Free(layout->nodes_);
  layout->nodes_ = nullptr;
  layout->count_ = 0;
}

uint32_t armopt_LoopAlignMask(const uint32_t* counts, const uint32_t* gaps, uint32_t pieces) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < pieces; ++i) n += counts[i];
  uint32_t lines[kLineWords];
  for (uint32_t k = 0; k < kLineWords; ++k) {
    lines[k] = 0;
    uint32_t at = k;
    for (uint32_t i = 0; i < pieces; ++i) {
      at += gaps[i];
      const uint32_t o = at % kLineWords;
      lines[k] += (o + counts[i] + kLineWords - 1) / kLineWords;
      at += counts[i];
    }
  }
  for (uint32_t t = n;; ++t) {
    uint32_t mask = 0;
    for (uint32_t k = 0; k < kLineWords; ++k)
      if (4 * lines[k] <= t) mask |= 1u << k;
    if (mask) return mask;
  }
}

namespace {

// Whether the node has a branch edge (not its fall-through) to the other.
bool BranchesTo(const armir_Node* from, const armir_Node* to) {
  for (const armir_Edge* e = from->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
    if (e->to_ == to && e != from->last_->target_) return true;
  return false;
}

}  // namespace

void armopt_AlignLoops(armir_Region* region, const armopt_Layout& layout) {
  const armir_Cfg& g = region->cfg_;
  if (!g.loopsValid_ || gArmoptPlainLayout) return;
  for (uint32_t i = 0; i < layout.count_; ++i) {
    armir_Node* n = layout.nodes_[i];
    n->alignMask_ = 0;
    if (n->guestEntry_ || !n->loop_ || n->loop_->head_ != n) continue;
    // Padding in front of a head its latch falls into (a rotated loop) would run every
    // iteration.
    if (i > 0 && layout.nodes_[i - 1]->loop_ == n->loop_ && layout.nodes_[i - 1]->last_->target_ &&
        layout.nodes_[i - 1]->last_->target_->to_ == n)
      continue;
    // The nodes that follow by falling through, up to three.
    armir_Node* next[3] = {nullptr, nullptr, nullptr};
    armir_Node* cur = n;
    for (uint32_t k = 0; k < 3 && i + k + 1 < layout.count_; ++k) {
      const armir_Edge* ft = cur->last_->target_;
      if (!ft || ft->to_ != layout.nodes_[i + k + 1]) break;
      cur = next[k] = ft->to_;
    }
    uint32_t counts[2], gaps[2] = {0, 0}, pieces = 0;
    const uint32_t cn = Count(region, n);
    if (BranchesTo(n, n)) {
      counts[0] = cn;
      pieces = 1;
    } else if (next[0] && BranchesTo(next[0], n)) {
      counts[0] = cn + Count(region, next[0]);
      pieces = 1;
    } else if (next[1] && BranchesTo(n, next[1]) && BranchesTo(next[1], n)) {
      counts[0] = cn;
      counts[1] = Count(region, next[1]);
      gaps[1] = Count(region, next[0]);
      pieces = 2;
    } else if (next[2] && BranchesTo(n, next[2]) && BranchesTo(next[2], n)) {
      counts[0] = cn;
      counts[1] = Count(region, next[2]);
      gaps[1] = Count(region, next[0]) + Count(region, next[1]);
      pieces = 2;
    }
    if (!pieces) continue;
    const uint32_t mask = armopt_LoopAlignMask(counts, gaps, pieces);
    if (mask != 0xFF) n->alignMask_ = mask;
  }
}
