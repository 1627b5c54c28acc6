#include "optimizer/passes/armopt_een.h"

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"

namespace {

bool IsJump(const armir_Oper* o) {
  return o->opcode_ == ARMIR_OP_BRANCH || o->opcode_ == ARMIR_OP_CBRANCH || o->opcode_ == ARMIR_OP_LEAVE ||
         o->opcode_ == ARMIR_OP_CLEAVE;
}

uint32_t CountPreds(const armir_Node* n, uint32_t slot) {
  uint32_t k = 0;
  for (const armir_Edge* e = n->preds_[slot].head_; e; e = e->predNext_) ++k;
  return k;
}

// The guest address a node's code starts at: its first oper's, else the node's own.
uint64_t FirstGuestAddr(const armir_Node* n) {
  for (const armir_Oper* o = n->first_ ? n->first_->next_ : nullptr; o && o != n->last_; o = o->next_)
    if (o->guestAddr_ != ~uint64_t(0)) return o->guestAddr_;
  return n->guestAddr_;
}

// The only oper between the node's begin and end, or null when there is none; *other is set
// when there are several.
armir_Oper* OnlyOper(const armir_Node* n, bool* several) {
  armir_Oper* o = n->first_->next_;
  *several = false;
  if (o == n->last_) return nullptr;
  *several = o->next_ != n->last_;
  return o;
}

// The loop a loop is nested in (none for an outermost one).
armir_Loop* ParentLoop(const armir_Loop* l) {
  const armir_Edge* up = l->head_->preds_[ARMIR_EDGE_LOOP].head_;
  return up && up->from_->loop_ != l ? up->from_->loop_ : nullptr;
}

bool InLoopOrNested(const armir_Node* n, const armir_Loop* loop) {
  for (const armir_Loop* l = n->loop_; l; l = ParentLoop(l))
    if (l == loop) return true;
  return false;
}

// Moves an edge's target end to another node, at the front of its predecessor list.
void Retarget(armir_Edge* e, armir_Node* to) {
  if (e->slot_ == ARMIR_EDGE_FLOW || e->slot_ == ARMIR_EDGE_DOM) ++to->cfg_->graphEdits_;
  armir_EdgeList& old = e->to_->preds_[e->slot_];
  if (e->predPrev_) e->predPrev_->predNext_ = e->predNext_;
  else old.head_ = e->predNext_;
  if (e->predNext_) e->predNext_->predPrev_ = e->predPrev_;
  else old.tail_ = e->predPrev_;
  armir_EdgeList& preds = to->preds_[e->slot_];
  e->to_ = to;
  e->predPrev_ = nullptr;
  e->predNext_ = preds.head_;
  if (preds.head_) preds.head_->predPrev_ = e;
  else preds.tail_ = e;
  preds.head_ = e;
}

// A phi with one operand: its readers read what defines that operand, and it goes.
void Dissolve(armir_Region* r, armir_Oper* phi) {
  armir_Oper* def = phi->srcs_ ? phi->srcs_->def_ : nullptr;
  if (def && def != phi) armir_Oper::moveUsesTo(phi, def);
  else
    while (armir_Opnd* u = phi->firstUse()) armir_Region::unlinkUse(u);
  r->removeOper(phi);
}

armir_Opnd* OperandFor(armir_Oper* phi, const armir_Edge* e) {
  for (armir_Opnd* s = phi->srcs_; s; s = s->next_)
    if (s->inEdge_ == e) return s;
  return nullptr;
}

void UnlinkPhi(armir_Node* n, armir_Oper* phi) {
  if (phi->prev_) phi->prev_->next_ = phi->next_;
  else n->phis_ = phi->next_;
  if (phi->next_) phi->next_->prev_ = phi->prev_;
  phi->prev_ = phi->next_ = nullptr;
}

void PushPhi(armir_Node* n, armir_Oper* phi) {
  phi->node_ = n;
  phi->prev_ = nullptr;
  phi->next_ = n->phis_;
  if (n->phis_) n->phis_->prev_ = phi;
  n->phis_ = phi;
}

bool AllUsersIn(const armir_Oper* phi, const armir_Node* n) {
  for (const armir_Opnd* u = phi->firstUse(); u; u = phi->nextUse(u))
    if (u->user_->node_ != n) return false;
  return true;
}

// The phis of n and s when n, whose only successor edge e leads to s, goes.
void RewirePhis(armir_Region* r, armir_Node* n, armir_Edge* e, armir_Node* s) {
  const uint32_t k = CountPreds(n, ARMIR_EDGE_FLOW);
  if (k == 1) {
    armir_Edge* p = n->preds_[ARMIR_EDGE_FLOW].head_;
    while (n->phis_) Dissolve(r, n->phis_);
    for (armir_Oper* phi = s->phis_; phi; phi = phi->next_)
      for (armir_Opnd* o = phi->srcs_; o; o = o->next_)
        if (o->inEdge_ == e) o->inEdge_ = p;
    return;
  }
  if (CountPreds(s, ARMIR_EDGE_FLOW) == 1) {
    while (s->phis_) Dissolve(r, s->phis_);
    while (armir_Oper* phi = n->phis_) {
      UnlinkPhi(n, phi);
      PushPhi(s, phi);
    }
    return;
  }
  for (armir_Oper* phi = s->phis_; phi; phi = phi->next_) {
    armir_Opnd* x = OperandFor(phi, e);
    if (!x) continue;
    armir_Oper* def = x->def_;
    armir_Oper* f = def && def->opcode_ == ARMIR_OP_PHI && def->node_ == n ? def : nullptr;
    const armir_Reg reg = phi->dsts_->reg_;
    r->removeSrc(phi, x);
    for (armir_Edge* p = n->preds_[ARMIR_EDGE_FLOW].head_; p; p = p->predNext_) {
      armir_Opnd* o = r->appendSrc(phi, reg);
      o->inEdge_ = p;
      armir_Oper* from = def;
      if (f) {
        const armir_Opnd* fo = OperandFor(f, p);
        from = fo ? fo->def_ : nullptr;
      }
      if (from) armir_Region::linkUse(o, from);
    }
    if (f && !f->hasUses()) r->removeOper(f);
  }
  while (armir_Oper* phi = n->phis_) {
    if (AllUsersIn(phi, n)) {
      while (armir_Opnd* u = phi->firstUse()) armir_Region::unlinkUse(u);
      r->removeOper(phi);
      continue;
    }
    UnlinkPhi(n, phi);
    PushPhi(s, phi);
    const armir_Reg reg = phi->dsts_->reg_;
    for (armir_Edge* p = s->preds_[ARMIR_EDGE_FLOW].head_; p; p = p->predNext_) {
      if (p == e) continue;
      armir_Opnd* o = r->appendSrc(phi, reg);
      o->inEdge_ = p;
      armir_Region::linkUse(o, phi);
    }
  }
}

// Whether n can go: no work, one successor other than itself, not a loop's head; a lone
// leave only where every predecessor has a branch of its own to turn into the exit.
bool Removable(const armir_Cfg& g, armir_Node* n, armir_Oper** only) {
  if (n == g.start_ || n == g.stop_ || !n->first_ || !n->last_) return false;
  bool several;
  armir_Oper* o = OnlyOper(n, &several);
  if (several) return false;
  if (o && (!IsJump(o) || (o->attrs() & ARMIR_ATTR_HAS_COND))) return false;
  armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_;
  if (!e || e->succNext_ || n->succs_[ARMIR_EDGE_CALLRET].head_) return false;
  armir_Node* s = e->to_;
  if (s == n) return false;
  if (g.loopsValid_ && n->loop_ && n->loop_->head_ == n) return false;
  if (!n->preds_[ARMIR_EDGE_FLOW].head_) return false;
  const bool leave = o && (o->opcode_ == ARMIR_OP_LEAVE || o->opcode_ == ARMIR_OP_CLEAVE);
  // Only an exit reaches STOP, and a guest entry must keep its own address: an entry whose
  // code jumps elsewhere stays (its successor would be entered at the wrong address).
  if ((s == g.stop_) != leave) return false;
  if (n->guestEntry_ && (s == g.stop_ || FirstGuestAddr(s) != FirstGuestAddr(n))) return false;
  if (leave) {
    if (!o->srcs_ || !armir_IsLiteral(o->srcs_->reg_)) return false;
    for (armir_Edge* p = n->preds_[ARMIR_EDGE_FLOW].head_; p; p = p->predNext_)
      if (!p->oper_ || p->oper_->target_ != p ||
          (p->oper_->opcode_ != ARMIR_OP_BRANCH && p->oper_->opcode_ != ARMIR_OP_CBRANCH))
        return false;
  }
  *only = o;
  return true;
}

void Remove(armir_Region* r, armir_Node* n, armir_Oper* only) {
  armir_Cfg& g = r->cfg_;
  armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_;
  armir_Node* s = e->to_;
  if (g.domValid_) {
    armir_Edge* up = n->preds_[ARMIR_EDGE_DOM].head_;
    armir_Node* idom = up ? up->from_ : nullptr;
    while (armir_Edge* c = n->succs_[ARMIR_EDGE_DOM].head_) {
      armir_Node* child = c->to_;
      g.removeEdge(c);
      if (idom) g.createEdge(idom, child, ARMIR_EDGE_DOM);
    }
    if (idom) armir_SetDomDepth(idom, idom->domDepth_);
  }
  // A latch's predecessors inside the loop become the loop's latches.
  if (g.loopsValid_ && n->loop_ && e->backEdge_)
    for (armir_Edge* p = n->preds_[ARMIR_EDGE_FLOW].head_; p; p = p->predNext_)
      if (InLoopOrNested(p->from_, n->loop_)) p->backEdge_ = 1;
  RewirePhis(r, n, e, s);
  const bool leave = only && (only->opcode_ == ARMIR_OP_LEAVE || only->opcode_ == ARMIR_OP_CLEAVE);
  const armir_Reg target = leave ? only->srcs_->reg_ : 0;
  while (armir_Edge* p = n->preds_[ARMIR_EDGE_FLOW].head_) {
    Retarget(p, s);
    if (!leave) continue;
    armir_Oper* o = p->oper_;
    r->prependSrc(o, target);
    o->opcode_ = o->opcode_ == ARMIR_OP_BRANCH ? ARMIR_OP_LEAVE : ARMIR_OP_CLEAVE;
  }
  // The node after a call stays the call's return point.
  while (armir_Edge* c = n->preds_[ARMIR_EDGE_CALLRET].head_) Retarget(c, s);
  if (n->guestEntry_ && !s->guestEntry_) s->guestEntry_ = n->guestEntry_;
  r->freeNodeCode(n);
  g.removeNode(n);
}

}  // namespace

void armopt_Een(armir_Region* region) {
  armir_Cfg& g = region->cfg_;
  for (armir_Node* n = g.nodesHead_, *next; n; n = next) {
    next = n->next_;
    armir_Oper* only = nullptr;
    if (Removable(g, n, &only)) Remove(region, n, only);
  }
}
