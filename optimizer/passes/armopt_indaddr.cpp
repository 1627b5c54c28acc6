#include "optimizer/passes/armopt_indaddr.h"

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/passes/armopt_invup.h"

namespace {

constexpr uint32_t kMaxAccesses = 8;
// The general guest registers rax to r15: the lazy-flags operands and the others stay out.
constexpr uint32_t kGuestGeneralRegs = 16;

bool Is64(const armir_Oper* o) { return !(o->attrs() & ARMIR_ATTR_T32); }
bool IsLit(const armir_Opnd* o) { return o && armir_IsLiteral(o->reg_); }
uint32_t CondOf(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_COND_SHIFT) & 15; }

bool Reads(const armir_Oper* o, armir_Reg r) {
  for (const armir_Opnd* s = o->srcs_; s; s = s->next_)
    if (s->reg_ == r) return true;
  return false;
}

uint32_t CountSrcs(const armir_Oper* o) {
  uint32_t n = 0;
  for (const armir_Opnd* s = o->srcs_; s; s = s->next_) ++n;
  return n;
}

bool SingleDst(const armir_Oper* o) { return o->dsts_ && !o->dsts_->next_; }

// Whether a comes before b in their node.
bool Precedes(const armir_Oper* a, const armir_Oper* b) {
  for (const armir_Oper* o = a->next_; o; o = o->next_)
    if (o == b) return true;
  return false;
}

struct Loop {
  armir_Region* r;
  armir_Node* n;
  armir_Node* pre;
  armir_Reg i;             // the guest register stepped
  uint64_t step;
  armir_Oper* add;         // add i, i, #step
  armir_Oper* first;       // the load from [b0 + i]
  armir_Reg b0;
  armir_Oper* accesses[kMaxAccesses];  // the other accesses and address adds, before the step
  armir_Reg bases[kMaxAccesses];
  uint32_t count;
  armir_Oper* copy;        // mov i -> v, v read by the compare only; or null
  armir_Oper* cmp;
  armir_Opnd* bound;       // the compare's other operand, or the source of the move into it
};

// An invariant of the loop: a register no oper of the node writes.
bool Invariant(const Loop& l, armir_Reg reg) {
  const uint32_t k = armir_RegKindOf(reg);
  if (k != ARMIR_REG_QG && k != ARMIR_REG_V) return false;
  for (const armir_Oper* o = l.n->first_->next_; o && o != l.n->last_; o = o->next_)
    if (armir_DefinesReg(l.r, o, reg)) return false;
  return true;
}

// The other register of a two-register sum with i, when it is an invariant.
const armir_Opnd* OtherBase(const Loop& l, const armir_Oper* o) {
  const armir_Opnd* a = o->src1();
  const armir_Opnd* b = o->src2();
  if (!a || !b || IsLit(a) || IsLit(b)) return nullptr;
  const armir_Opnd* other = a->reg_ == l.i ? b : b->reg_ == l.i ? a : nullptr;
  if (!other || other->reg_ == l.i || !Invariant(l, other->reg_)) return nullptr;
  return other;
}

bool GuestAccess(const armir_Oper* o) {
  return (o->opcode_ == ARMIR_OP_LDR || o->opcode_ == ARMIR_OP_STR) && !(o->attrs() & ARMIR_ATTR_HOST) &&
         !(o->attrs() & ARMIR_ATTR_SCALED) && o->compCode_;
}

// Only plain arithmetic, guest loads and stores, the compare and the branches: nothing that
// reads the guest state where the code does not say so.
bool Plain(const armir_Region* r, const armir_Oper* o) {
  const uint32_t group = kArmirOpInfo[o->opcode_].group_;
  if (o->opcode_ == ARMIR_OP_BRANCH) return true;
  if (GuestAccess(o)) return true;
  return group <= ARMIR_GROUP_MOVE && !o->compCode_ && !armir_HasSideEffects(r, o);
}

// Whether an oper from `from` on reads the flags before one writes them.
bool FlagsReadFrom(const armir_Oper* from, const armir_Oper* end) {
  for (const armir_Oper* o = from; o && o != end; o = o->next_) {
    bool writes = false;
    for (const armir_Opnd* s = o->srcs_; s; s = s->next_)
      if (armir_RegKindOf(s->reg_) == ARMIR_REG_FLAGS) return true;
    for (const armir_Def* d = o->dsts_; d; d = d->next_) writes |= armir_RegKindOf(d->reg_) == ARMIR_REG_FLAGS;
    if (writes) return false;
  }
  return false;
}

bool Match(Loop* l) {
  armir_Node* n = l->n;
  // The back edge brings the compare's flags, whose carry and overflow the rewrite changes.
  if (FlagsReadFrom(n->first_->next_, n->last_)) return false;
  // The step: the one write of a general guest register, by a small constant.
  for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
    if (!Plain(l->r, o)) return false;
    if (l->add || o->opcode_ != ARMIR_OP_ADD || !SingleDst(o) || !Is64(o)) continue;
    const armir_Reg d = o->dsts_->reg_;
    if (armir_RegKindOf(d) != ARMIR_REG_QG || armir_RegIndex(d) >= kGuestGeneralRegs || armir_RegIndex(d) == 4)
      continue;
    if (!o->src1() || o->src1()->reg_ != d || !IsLit(o->src2()) || CountSrcs(o) != 2) continue;
    const uint64_t c = l->r->literalOf(o->src2()->reg_);
    if (c == 0 || c > 255) continue;
    l->add = o;
    l->i = d;
    l->step = c;
  }
  if (!l->add) return false;
  for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_)
    if (o != l->add && armir_DefinesReg(l->r, o, l->i)) return false;
  // Before the step: the first reader is the load, the others accesses or address sums.
  bool before = true;
  for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
    if (o == l->add) {
      before = false;
      continue;
    }
    const bool readsCopy = l->copy && Reads(o, l->copy->dsts_->reg_);
    if (!Reads(o, l->i) && !readsCopy) continue;
    if (before) {
      if (GuestAccess(o)) {
        const armir_Opnd* base = OtherBase(*l, o);
        if (!base || (o->opcode_ == ARMIR_OP_STR && o->src3() && o->src3()->reg_ == l->i)) return false;
        if (CountSrcs(o) != (o->opcode_ == ARMIR_OP_STR ? 3u : 2u)) return false;
        if (!l->first) {
          if (o->opcode_ != ARMIR_OP_LDR || !SingleDst(o) || o->dsts_->reg_ == base->reg_) return false;
          l->first = o;
          l->b0 = base->reg_;
          continue;
        }
        if (l->count == kMaxAccesses) return false;
        l->accesses[l->count] = o;
        l->bases[l->count++] = base->reg_;
        continue;
      }
      if (o->opcode_ == ARMIR_OP_ADD && l->first && SingleDst(o) && Is64(o) && CountSrcs(o) == 2 &&
          armir_RegKindOf(o->dsts_->reg_) == ARMIR_REG_V) {
        const armir_Opnd* base = OtherBase(*l, o);
        if (!base || l->count == kMaxAccesses) return false;
        l->accesses[l->count] = o;
        l->bases[l->count++] = base->reg_;
        continue;
      }
      return false;
    }
    // After the step: a copy into the compare, or the compare itself.
    if (!l->copy && !l->cmp && o->opcode_ == ARMIR_OP_MOV && SingleDst(o) && Is64(o) && CountSrcs(o) == 1 &&
        armir_RegKindOf(o->dsts_->reg_) == ARMIR_REG_V) {
      l->copy = o;
      continue;
    }
    if (!l->cmp && o->opcode_ == ARMIR_OP_CMP && Is64(o) && CountSrcs(o) == 2) {
      l->cmp = o;
      continue;
    }
    return false;
  }
  if (!l->first || !l->cmp) return false;
  // The compare: i (or its copy) against an invariant (or a copy of one made in the node).
  const armir_Reg mine = l->copy ? l->copy->dsts_->reg_ : l->i;
  armir_Opnd* a = l->cmp->srcs_;
  armir_Opnd* b = a->next_;
  armir_Opnd* other = a->reg_ == mine ? b : b->reg_ == mine ? a : nullptr;
  if (!other || other->reg_ == mine) return false;
  if (l->copy) {
    if (!Precedes(l->copy, l->cmp)) return false;
    for (armir_Oper* o = l->copy->next_; o && o != n->last_; o = o->next_)
      if (o != l->cmp && Reads(o, mine)) return false;
  }
  if (!IsLit(other) && !Invariant(*l, other->reg_)) {
    // A copy of an invariant, made in the node for the compare alone.
    armir_Oper* m = nullptr;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_)
      if (armir_DefinesReg(l->r, o, other->reg_)) m = m ? reinterpret_cast<armir_Oper*>(1) : o;
    if (!m || m == reinterpret_cast<armir_Oper*>(1) || m->opcode_ != ARMIR_OP_MOV || CountSrcs(m) != 1 ||
        !SingleDst(m) || !Is64(m) || IsLit(m->src1()) || !Invariant(*l, m->src1()->reg_))
      return false;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_)
      if (o != l->cmp && Reads(o, other->reg_)) return false;
    l->bound = m->srcs_;
  } else {
    l->bound = other;
  }
  // What follows the compare: branches that test equality alone, and carry no operands.
  for (armir_Oper* o = l->cmp->next_; o && o != n->last_; o = o->next_) {
    if (o->opcode_ != ARMIR_OP_BRANCH) return false;
    if ((o->attrs() & ARMIR_ATTR_HAS_COND) && CondOf(o) != ARMIR_EQ && CondOf(o) != ARMIR_NE) return false;
    for (const armir_Opnd* s = o->srcs_; s; s = s->next_)
      if (armir_RegKindOf(s->reg_) != ARMIR_REG_FLAGS) return false;
  }
  return true;
}

// The loop's successors in the region must be reached from the loop alone: each gets the
// guest register's write on its way in.
bool ExitsReachedFromLoopAlone(const Loop& l) {
  const armir_Cfg& g = l.r->cfg_;
  for (const armir_Edge* e = l.n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
    const armir_Node* m = e->to_;
    if (m == l.n || m == g.stop_) continue;
    if (!m->first_) return false;
    for (const armir_Edge* p = m->preds_[ARMIR_EDGE_FLOW].head_; p; p = p->predNext_)
      if (p->from_ != l.n) return false;
    // The compare's other flags differ from the guest's: nothing there may read them.
    if (FlagsReadFrom(m->first_->next_, m->last_)) return false;
  }
  return true;
}

// Where code for the preheader goes: after the last oper that is not one of the branches
// and exits that close the node.
armir_Oper* PreheaderEnd(armir_Node* p) {
  armir_Oper* o = p->last_->prev_;
  while (o && o != p->first_ &&
         (o->opcode_ == ARMIR_OP_BRANCH || o->opcode_ == ARMIR_OP_CBRANCH || o->opcode_ == ARMIR_OP_MEXIT ||
          o->opcode_ == ARMIR_OP_LEAVE || o->opcode_ == ARMIR_OP_CLEAVE))
    o = o->prev_;
  return o ? o->next_ : p->last_;
}

armir_Oper* Op(armir_Region* r, uint32_t opcode, armir_Reg a, armir_Reg b, armir_Reg dst, armir_Oper* before,
               uint64_t guestAddr) {
  const armir_Reg s[2] = {a, b};
  armir_Oper* o = r->createOperN(opcode, gArmirDefaultAttrs, s, 2, &dst, 1, before);
  o->guestAddr_ = guestAddr;
  return o;
}

void Rewrite(Loop& l) {
  armir_Region* r = l.r;
  armir_Oper* end = PreheaderEnd(l.pre);
  const uint64_t at = end->guestAddr_;
  const armir_Reg q = r->newVReg(), b4 = r->newVReg();
  Op(r, ARMIR_OP_ADD, l.b0, l.i, q, end, at);
  Op(r, ARMIR_OP_ADD, l.b0, r->makeLiteral(l.step), b4, end, at);
  // After the load q has advanced by the step: an access from [b + i] reads [q + (b - b4)].
  armir_Reg offsets[kMaxAccesses];
  for (uint32_t k = 0; k < l.count; ++k) {
    offsets[k] = 0;
    for (uint32_t j = 0; j < k; ++j)
      if (l.bases[j] == l.bases[k]) offsets[k] = offsets[j];
    if (l.bases[k] == l.b0 || offsets[k]) continue;
    offsets[k] = r->newVReg();
    Op(r, ARMIR_OP_SUB, l.bases[k], b4, offsets[k], end, at);
  }
  const armir_Reg bound = r->newVReg();
  Op(r, ARMIR_OP_ADD, IsLit(l.bound) ? l.b0 : l.bound->reg_, IsLit(l.bound) ? l.bound->reg_ : l.b0, bound, end,
     at);

  // The loop: the guest register from q where exits may read it. Up to the load it holds
  // what the step (or the preheader) left, q - b0; written again at the head, so that the
  // step's write reaches the exits behind it alone, not the next iteration's through a phi.
  armir_Oper* ld = l.first;
  Op(r, ARMIR_OP_SUB, q, l.b0, l.i, l.n->first_->next_, ld->guestAddr_);
  r->replaceSrcReg(ld->src1(), q);
  r->replaceSrcReg(ld->src2(), r->makeLiteral(0));
  armir_Oper* after = ld->next_;
  Op(r, ARMIR_OP_ADD, q, r->makeLiteral(l.step), q, after, ld->guestAddr_);
  Op(r, ARMIR_OP_SUB, q, b4, l.i, after, ld->guestAddr_);
  for (uint32_t k = 0; k < l.count; ++k) {
    armir_Oper* o = l.accesses[k];
    const bool same = l.bases[k] == l.b0;
    r->replaceSrcReg(o->src1(), q);
    if (o->opcode_ == ARMIR_OP_ADD && same) {
      o->opcode_ = ARMIR_OP_SUB;
      r->replaceSrcReg(o->src2(), r->makeLiteral(l.step));
    } else {
      r->replaceSrcReg(o->src2(), same ? r->makeLiteral(uint64_t(-int64_t(l.step))) : offsets[k]);
    }
  }
  l.add->opcode_ = ARMIR_OP_SUB;
  r->replaceSrcReg(l.add->src1(), q);
  r->replaceSrcReg(l.add->src2(), l.b0);
  // The compare: q against the bound moved by b0, which tells equality as i against the
  // bound does (the difference is the same).
  if (l.copy) r->replaceSrcReg(l.copy->src1(), q);
  for (armir_Opnd* s = l.cmp->srcs_; s; s = s->next_) {
    if (s->reg_ == (l.copy ? l.copy->dsts_->reg_ : l.i)) {
      if (!l.copy) r->replaceSrcReg(s, q);
    } else {
      r->replaceSrcReg(s, bound);
    }
  }
  // The successors in the region.
  const armir_Cfg& g = r->cfg_;
  for (const armir_Edge* e = l.n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
    armir_Node* m = e->to_;
    if (m == l.n || m == g.stop_) continue;
    Op(r, ARMIR_OP_SUB, q, l.b0, l.i, m->first_->next_, m->guestAddr_);
  }
}

}  // namespace

void armopt_InductAddresses(armir_Region* region) {
  armir_Cfg& g = region->cfg_;
  if (!g.loopsValid_) return;
  for (armir_Loop* loop = g.loops_; loop; loop = loop->next_) {
    armir_Node* pre = armopt_InvUpPreheader(region, loop);
    armir_Node* head = loop->head_;
    if (!pre || !head || !head->first_) continue;
    // One node: the head is the loop's only node and its own latch.
    bool single = true;
    for (const armir_Node* n = g.nodesHead_; n && single; n = n->next_) single = n->loop_ != loop || n == head;
    bool latch = false;
    for (const armir_Edge* e = head->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_)
      latch |= e->backEdge_ && e->from_ == head;
    if (!single || !latch) continue;
    Loop l{};
    l.r = region;
    l.n = head;
    l.pre = pre;
    if (!Match(&l) || !ExitsReachedFromLoopAlone(l)) continue;
    Rewrite(l);
  }
}
