// Local rewrites inside one node. Each rule looks at the defining opers of the current oper's
// operands and at the opers between them and the current one; nothing is iterated to a fixed
// point. A rule that does not apply changes nothing.
#include "optimizer/passes/armopt_peephole.h"

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/armir_worklist.h"
#include "optimizer/convert/armopt_convfp.h"
#include "optimizer/passes/armopt_localedit.h"
#include "optimizer/passes/armopt_movetocc.h"

namespace {

constexpr uint64_t kShiftFields = ARMIR_ATTR_SHIFTED | (uint64_t(3) << ARMIR_ATTR_SHIFT_SHIFT);
constexpr uint64_t kCondFields = ARMIR_ATTR_HAS_COND | (uint64_t(15) << ARMIR_ATTR_COND_SHIFT);

// The oper the node walk visits next: a rule that deletes it (only ever a later oper of the
// node) moves the walk on past it.
armir_Oper* gWalkNext = nullptr;

// Tells the test observer which rule rewrote; passes `done` through.
bool Met(bool done, const char* rule) {
  if (done && gArmoptRuleObserver) gArmoptRuleObserver(rule);
  return done;
}

bool Is32(const armir_Oper* o) { return (o->attrs() & ARMIR_ATTR_T32) != 0; }
bool SameWidth(const armir_Oper* a, const armir_Oper* b) { return Is32(a) == Is32(b); }
bool Shifted(const armir_Oper* o) { return (o->attrs() & ARMIR_ATTR_SHIFTED) != 0; }
uint32_t ShiftType(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_SHIFT_SHIFT) & 3; }
uint32_t CondOf(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_COND_SHIFT) & 15; }
uint32_t Log2Size(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7; }
uint32_t MemSize(const armir_Oper* o) { return 1u << Log2Size(o); }
bool WritesBack(const armir_Oper* o) { return kArmirOpInfo[o->opcode_].writeback_ != 0; }
bool IsPhi(const armir_Oper* o) { return o->opcode_ == ARMIR_OP_PHI; }
armir_OperAttrs WithCond(armir_OperAttrs a, uint32_t cond) {
  return (a & ~kCondFields) | ARMIR_ATTR_HAS_COND | (armir_OperAttrs(cond) << ARMIR_ATTR_COND_SHIFT);
}

bool IsLit(const armir_Region* r, const armir_Opnd* s, uint64_t v) {
  return s && armir_IsLiteral(s->reg_) && r->literalOf(s->reg_) == v;
}
// A register operand an instruction may name anywhere: general, and not R31 (whose meaning,
// SP or the zero register, depends on the instruction).
bool IsGeneralReg(const armir_Opnd* s) {
  return s && armir_RegIn(s->reg_, kArmirGeneralKinds) && s->reg_ != kArmirR31;
}
bool SingleUse(const armir_Oper* o) {
  const armir_Opnd* u = o->firstUse();
  return u && !o->nextUse(u);
}
// Exactly one destination, and not the flags: rules that replace an oper keep one result.
bool OneResult(const armir_Oper* o) {
  return o->dsts_ && !o->dsts_->next_ && armir_RegKindOf(o->dsts_->reg_) != ARMIR_REG_FLAGS;
}

// Whether def is an earlier oper of o's node (a definition reaching o over a back edge of a
// node that loops to itself sits later and does not count).
bool Precedes(const armir_Oper* def, const armir_Oper* o) {
  if (!def || IsPhi(def) || def->node_ != o->node_) return false;
  for (const armir_Oper* p = o->prev_; p; p = p->prev_) {
    if (p == def) return true;
    if (p->opcode_ == ARMIR_OP_BEGIN) break;
  }
  return false;
}
armir_Oper* DefBefore(const armir_Opnd* s, const armir_Oper* o) {
  return s && Precedes(s->def_, o) ? s->def_ : nullptr;
}

void Delete(armir_Region* r, armir_Oper* o) {
  if (o == gWalkNext) gWalkNext = o->next_;
  r->deleteOper(o);
}
// An oper a rule has taken the last reader from goes at once when it may.
void DeleteIfDead(armir_Region* r, armir_Oper* o) {
  if (o && !o->hasUses() && !IsPhi(o) && !o->compCode_ && !o->isUnremovable()) Delete(r, o);
}

// q replaced by a new oper of the given opcode, attributes and sources (each linked to the
// given definition) writing q's destination, placed before `before`; q's readers move to it.
armir_Oper* Replace(armir_Region* r, armir_Oper* q, uint32_t opcode, armir_OperAttrs attrs, const armir_Reg* srcs,
                    armir_Oper* const* defs, uint32_t n, armir_Oper* before, bool keepGuestAddr) {
  const armir_Reg dst = q->dsts_->reg_;
  armir_Oper* o = r->createOperN(opcode, attrs, srcs, n, &dst, 1, before);
  uint32_t i = 0;
  for (armir_Opnd* s = o->srcs_; s; s = s->next_, ++i)
    if (defs[i]) armir_Region::linkUse(s, defs[i]);
  if (keepGuestAddr) o->guestAddr_ = q->guestAddr_;
  armir_Oper::moveUsesTo(q, o);
  Delete(r, q);
  return o;
}

void Relink(armir_Region* r, armir_Opnd* s, armir_Reg reg, armir_Oper* def) {
  armir_Region::unlinkUse(s);
  r->replaceSrcReg(s, reg);
  if (def) armir_Region::linkUse(s, def);
}

// Whether an oper between from (excluded) and to (excluded) of one node writes reg.
bool WrittenBetween(const armir_Region* r, const armir_Oper* from, const armir_Oper* to, armir_Reg reg) {
  for (const armir_Oper* o = from->next_; o && o != to; o = o->next_) {
    if (armir_DefinesReg(r, o, reg)) return true;
    if (o->opcode_ == ARMIR_OP_END) break;
  }
  return false;
}

// ---- Identity -------------------------------------------------------------------------------

bool IsIdentity(const armir_Region* r, const armir_Oper* q) {
  if (!OneResult(q) || Shifted(q) || !q->src1() || !q->src2() || q->src3()) return false;
  const armir_Opnd* y = q->src2();
  switch (q->opcode_) {
    case ARMIR_OP_ADD: case ARMIR_OP_SUB: case ARMIR_OP_XOR: case ARMIR_OP_BIC:
    case ARMIR_OP_LSL: case ARMIR_OP_LSR: case ARMIR_OP_ROR:
      return IsLit(r, y, 0);
    case ARMIR_OP_OR:
      return IsLit(r, y, 0) || (!armir_IsLiteral(y->reg_) && y->reg_ == q->src1()->reg_);
    case ARMIR_OP_AND:
      if (armir_IsLiteral(y->reg_)) {
        const uint64_t v = r->literalOf(y->reg_);
        return Is32(q) ? (v & 0xFFFFFFFFu) == 0xFFFFFFFFu : v == ~uint64_t(0);
      }
      return y->reg_ == q->src1()->reg_;
    default:
      return false;
  }
}

// Returns the mov the oper became, the oper's definition when it went away, or null.
bool ApplyIdentity(armir_Region* r, armir_Oper* q, armir_Oper** mov) {
  *mov = nullptr;
  if (!IsIdentity(r, q) || armir_IsLiteral(q->src1()->reg_)) return false;
  armir_Opnd* x = q->src1();
  if (q->dsts_->reg_ != x->reg_ || Is32(q)) {
    const armir_Reg src = x->reg_;
    armir_Oper* const def = x->def_;
    *mov = Replace(r, q, ARMIR_OP_MOV, gArmirDefaultAttrs | (q->attrs() & ARMIR_ATTR_T32), &src, &def, 1, q, true);
    return Met(true, "peephole identity to mov");
  }
  // add x, x, #0: the readers read x as it was before.
  if (x->def_) {
    armir_Oper::moveUsesTo(q, x->def_);
  } else {
    while (armir_Opnd* u = q->firstUse()) armir_Region::unlinkUse(u);
  }
  Delete(r, q);
  return Met(true, "peephole identity removed");
}

// ---- Flags ----------------------------------------------------------------------------------

bool FlagsFromCompare(const armir_Opnd* s, uint32_t opcode) {
  return s && s->def_ && s->def_->opcode_ == opcode && armir_RegKindOf(s->reg_) == ARMIR_REG_FLAGS;
}

// ---- add ------------------------------------------------------------------------------------

bool AddSelf(armir_Region* r, armir_Oper* q) {
  armir_Opnd* x = q->src1();
  if (!OneResult(q) || Shifted(q) || !IsGeneralReg(x) || !q->src2() || q->src2()->reg_ != x->reg_ || q->src3())
    return false;
  const uint32_t width = Is32(q) ? 32 : 64;
  const armir_Reg xs[2] = {x->reg_, r->makeLiteral(1)};
  armir_Oper* const xd[2] = {x->def_, nullptr};
  armir_Oper* lsl = Replace(r, q, ARMIR_OP_LSL, q->attrs(), xs, xd, 2, q, true);
  armir_Oper* old = DefBefore(lsl->src1(), lsl);
  if (!old || old->opcode_ != ARMIR_OP_LSL || !OneResult(old) || !SameWidth(old, lsl) || Shifted(old)) return true;
  const armir_Opnd* z = old->src1();
  const armir_Opnd* t = old->src2();
  if (!IsGeneralReg(z) || !t || !armir_IsLiteral(t->reg_)) return true;
  const uint64_t amount = r->literalOf(t->reg_) + 1;
  if (amount >= width || armir_HasSideEffects(r, old) || !armopt_CanMoveDown(r, old, lsl)) return true;
  const bool sameReg = old->dsts_->reg_ == lsl->dsts_->reg_;
  if (sameReg ? !SingleUse(old) : old->dsts_->reg_ == z->reg_) return true;
  Relink(r, lsl->src1(), z->reg_, z->def_);
  r->replaceSrcReg(lsl->src2(), r->makeLiteral(amount));
  if (sameReg) Delete(r, old);
  return Met(true, "peephole add x, x into the lsl of x");
}

bool AddOfZero(armir_Region* r, armir_Oper* q) {
  armir_Opnd* x = q->src1();
  armir_Opnd* y = q->src2();
  if (!OneResult(q) || !x || !y || !IsGeneralReg(y)) return false;
  const armir_Oper* z = DefBefore(x, q);
  if (!z || z->opcode_ != ARMIR_OP_MOV || !IsLit(r, z->src1(), 0)) return false;
  const armir_OperAttrs width = gArmirDefaultAttrs | (q->attrs() & ARMIR_ATTR_T32);
  if (!Shifted(q)) {
    const armir_Reg s = y->reg_;
    armir_Oper* const d = y->def_;
    Replace(r, q, ARMIR_OP_MOV, width, &s, &d, 1, q, false);
    return true;
  }
  if (ShiftType(q) != 0 || !q->src3() || !armir_IsLiteral(q->src3()->reg_)) return false;
  const uint64_t s = r->literalOf(q->src3()->reg_);
  const armir_Reg srcs[2] = {y->reg_, r->makeLiteral(s)};
  armir_Oper* const defs[2] = {y->def_, nullptr};
  if (s == 0)
    Replace(r, q, ARMIR_OP_MOV, width, srcs, defs, 1, q, false);
  else
    Replace(r, q, ARMIR_OP_LSL, width, srcs, defs, 2, q, false);
  return true;
}

bool Add(armir_Region* r, armir_Oper* q) {
  return Met(armopt_FuseMultiplyAdd(r, q), "peephole madd") ||
         Met(armopt_FoldShiftIntoOperand(r, q), "peephole shifted operand") ||
         Met(AddSelf(r, q), "peephole add x, x to lsl #1") || Met(AddOfZero(r, q), "peephole add of mov #0");
}

bool Sub(armir_Region* r, armir_Oper* q) {
  armir_Opnd* x = q->src1();
  armir_Opnd* y = q->src2();
  if (!OneResult(q) || Shifted(q) || !x || !y || q->src3() || !armir_IsTrackedReg(x->reg_) ||
      !armir_IsTrackedReg(y->reg_) || !IsGeneralReg(y))
    return false;
  const armir_Oper* z = DefBefore(x, q);
  if (!z || z->opcode_ != ARMIR_OP_MOV || !IsLit(r, z->src1(), 0)) return false;
  const armir_Reg s = y->reg_;
  armir_Oper* const d = y->def_;
  Replace(r, q, ARMIR_OP_NEG, gArmirDefaultAttrs | (q->attrs() & ARMIR_ATTR_T32), &s, &d, 1, q, true);
  return true;
}

bool And(armir_Region* r, armir_Oper* q) {
  if (Met(armopt_FoldShiftIntoOperand(r, q), "peephole shifted operand") ||
      Met(armopt_FoldNotIntoLogic(r, q), "peephole not into and/bic"))
    return true;
  if (Shifted(q) || !armir_TrySwapSrcs(q)) return false;
  if (Met(armopt_FoldNotIntoLogic(r, q), "peephole not into and/bic")) return true;
  armir_TrySwapSrcs(q);
  return false;
}

// ubfx r, a, #0, #w: the field is one literal, its position in the low byte and its width in
// the next (the form the converter gives and the code generator encodes).
bool Ubfx(armir_Region* r, armir_Oper* u) {
  const armir_Opnd* a = u->src1();
  const armir_Opnd* f = u->src2();
  if (!OneResult(u) || !IsGeneralReg(a) || !f || !armir_IsLiteral(f->reg_) || u->src3()) return false;
  const uint64_t field = r->literalOf(f->reg_);
  const uint64_t w = (field >> 8) & 0xFF;
  if ((field & 0xFF) != 0 || w == 0 || w >= 64) return false;
  armir_Oper* andOp = DefBefore(a, u);
  if (!andOp || andOp->opcode_ != ARMIR_OP_AND || !OneResult(andOp) || Shifted(andOp)) return false;
  const armir_Opnd* m = andOp->src2();
  if (!m || !armir_IsLiteral(m->reg_)) return false;
  if (r->literalOf(m->reg_) & ~((uint64_t(1) << w) - 1)) return false;
  return armopt_ForwardMaskedExtract(r, u, andOp, andOp->dsts_->reg_) && !u->hasUses();
}

// ---- cmp ------------------------------------------------------------------------------------

bool CmpOfDifference(armir_Region* r, armir_Oper* q) {
  armir_Oper* sub = DefBefore(q->src1(), q);
  if (!sub || sub->opcode_ != ARMIR_OP_SUB || !OneResult(sub) || !SameWidth(sub, q)) return false;
  if (armopt_WritesSourceOf(r, sub, sub->next_)) return false;
  if (!armopt_FlagUsersTestZeroOnly(q) || !armir_CanSinkPast(r, q, sub)) return false;
  armir_Reg srcs[3];
  armir_Oper* defs[3];
  uint32_t n = 0;
  for (const armir_Opnd* s = sub->srcs_; s && n < 3; s = s->next_, ++n) {
    srcs[n] = s->reg_;
    defs[n] = s->def_;
  }
  const armir_OperAttrs attrs = gArmirDefaultAttrs | (sub->attrs() & (ARMIR_ATTR_T32 | kShiftFields));
  const armir_Reg flags = q->dsts_->reg_;
  armir_Oper* cmp = r->createOperN(ARMIR_OP_CMP, attrs, srcs, n, &flags, 1, sub->next_);
  uint32_t i = 0;
  for (armir_Opnd* s = cmp->srcs_; s; s = s->next_, ++i)
    if (defs[i]) armir_Region::linkUse(s, defs[i]);
  armir_Oper::moveUsesTo(q, cmp);
  Delete(r, q);
  DeleteIfDead(r, sub);
  return true;
}

// cmp (x - k) + k, k or cmn (x + k) - k, k right behind x -= k or x += k: the compare of x as
// it was, which a lazy sub's or add's flags become once x is overwritten. The sub or add sets
// those flags itself (subs, adds), where nothing in between reads or writes flags.
bool CompareOfUndone(armir_Region* r, armir_Oper* q) {
  const bool cmn = q->opcode_ == ARMIR_OP_CMN;
  const armir_Opnd* k = q->src2();
  if (Shifted(q) || !k || q->src3() || !q->dsts_ || q->dsts_->next_) return false;
  // The same k in all three: one literal, or one value of a register.
  const auto same = [&](const armir_Opnd* x) {
    if (!x) return false;
    if (armir_IsLiteral(k->reg_)) return IsLit(r, x, r->literalOf(k->reg_));
    return IsGeneralReg(k) && x->reg_ == k->reg_ && k->def_ && x->def_ == k->def_;
  };
  armir_Oper* undo = DefBefore(q->src1(), q);
  if (!undo || undo->opcode_ != (cmn ? ARMIR_OP_SUB : ARMIR_OP_ADD) || !OneResult(undo) || Shifted(undo) ||
      !SameWidth(undo, q) || undo->src3() || !same(undo->src2()))
    return false;
  armir_Oper* op = DefBefore(undo->src1(), undo);
  if (!op || op->opcode_ != (cmn ? ARMIR_OP_ADD : ARMIR_OP_SUB) || !OneResult(op) || Shifted(op) ||
      !SameWidth(op, q) || op->src3() || !IsGeneralReg(op->src1()) || !same(op->src2()) || op->compCode_)
    return false;
  for (const armir_Oper* o = op->next_; o && o != q; o = o->next_) {
    for (const armir_Opnd* x = o->srcs_; x; x = x->next_)
      if (armir_RegKindOf(x->reg_) == ARMIR_REG_FLAGS) return false;
    for (const armir_Def* d = o->dsts_; d; d = d->next_)
      if (armir_RegKindOf(d->reg_) == ARMIR_REG_FLAGS) return false;
  }
  const armir_Reg srcs[2] = {op->src1()->reg_, op->src2()->reg_};
  armir_Oper* const defs[2] = {op->src1()->def_, armir_IsLiteral(op->src2()->reg_) ? nullptr : op->src2()->def_};
  const armir_Reg dsts[2] = {op->dsts_->reg_, q->dsts_->reg_};
  armir_Oper* s2 = r->createOperN(op->opcode_, op->attrs(), srcs, 2, dsts, 2, op);
  s2->guestAddr_ = op->guestAddr_;
  uint32_t i = 0;
  for (armir_Opnd* x = s2->srcs_; x; x = x->next_, ++i)
    if (defs[i]) armir_Region::linkUse(x, defs[i]);
  armir_Oper::moveUsesTo(op, s2);
  armir_Oper::moveUsesTo(q, s2);
  Delete(r, op);
  Delete(r, q);
  DeleteIfDead(r, undo);
  return true;
}

// cmp of a 0/1 select with 0 or 1: the select's own condition, or its opposite.
bool CmpOfSelect(armir_Region* r, armir_Oper* q, bool withOne) {
  armir_Oper* csel = DefBefore(q->src1(), q);
  if (!csel || csel->opcode_ != ARMIR_OP_CSEL || !armir_IsZeroOneSelect(r, csel) || !OneResult(csel)) return false;
  const armir_Opnd* f = csel->src3();
  if (!f || !f->def_ || f->def_->opcode_ != ARMIR_OP_CMP || !(csel->attrs() & ARMIR_ATTR_HAS_COND)) return false;
  if (!armopt_FlagUsersTestZeroOnly(q) || !armir_CanSinkPast(r, q, csel)) return false;
  armopt_RetargetFlagUsers(r, q, f->def_, withOne ? CondOf(csel) ^ 1 : CondOf(csel));
  Delete(r, q);
  DeleteIfDead(r, csel);
  return true;
}

bool CmpOfExtend(armir_Region* r, armir_Oper* q) {
  const armir_Opnd* v = q->src1();
  if (!v || armir_RegKindOf(v->reg_) != ARMIR_REG_V) return false;
  armir_Oper* ext = DefBefore(v, q);
  if (!ext || ext->opcode_ != ARMIR_OP_UXT || !SingleUse(ext) || !IsGeneralReg(ext->src1())) return false;
  if (!armopt_FlagUsersTestZeroOnly(q) || armopt_WritesSourceOf(r, ext, q)) return false;
  const uint32_t size = MemSize(ext);
  if (size >= 8) return false;
  const armir_Reg srcs[2] = {ext->src1()->reg_, r->makeLiteral((uint64_t(1) << (8 * size)) - 1)};
  armir_Oper* const defs[2] = {ext->src1()->def_, nullptr};
  Replace(r, q, ARMIR_OP_TST, gArmirDefaultAttrs | (ext->attrs() & ARMIR_ATTR_T32), srcs, defs, 2, q->next_, false);
  DeleteIfDead(r, ext);
  return true;
}

bool Cmp(armir_Region* r, armir_Oper* q) {
  if (Met(CompareOfUndone(r, q), "peephole compare of an undone sub or add")) return true;
  if (q->opcode_ != ARMIR_OP_CMP || Shifted(q) || q->src3() || !q->dsts_ || q->dsts_->next_) return false;
  if (IsLit(r, q->src2(), 1)) return Met(CmpOfSelect(r, q, true), "peephole cmp of a csel with 1");
  if (!IsLit(r, q->src2(), 0)) return false;
  return Met(CmpOfDifference(r, q), "peephole cmp of a sub") || Met(CmpOfSelect(r, q, false), "peephole cmp of a csel") ||
         Met(CmpOfExtend(r, q), "peephole cmp of a uxt to tst");
}

// ---- csel -----------------------------------------------------------------------------------

// Whether the value def wrote into reg is known nonzero when node n starts: n's one way in is
// the edge of a branch that tested it against zero and found it nonzero. A 32-bit test found
// the low word nonzero, which makes the 64-bit value nonzero too; a 64-bit test tells nothing
// of the low word. One definition may stand for several registers (the entry definition for every
// register the region is entered with), so the test must read reg itself: a test of another
// register entered with says nothing of this one.
bool NonzeroOnEntry(const armir_Region* r, const armir_Node* n, const armir_Oper* def, armir_Reg reg, bool is32) {
  const armir_Edge* in = n->preds_[ARMIR_EDGE_FLOW].head_;
  if (!def || IsPhi(def) || !in || in->predNext_ || !in->oper_ || in->from_ == r->cfg_.start_) return false;
  const armir_Oper* taken = in->oper_;
  const armir_Oper* test = taken;
  bool negated = false;
  if (!(taken->attrs() & ARMIR_ATTR_HAS_COND)) {
    if (taken->opcode_ != ARMIR_OP_BRANCH && taken->opcode_ != ARMIR_OP_END) return false;
    // The unconditional way on: the conditional branch in front of it was not taken.
    test = taken->prev_;
    negated = true;
  }
  if (!test || (test->opcode_ != ARMIR_OP_CBRANCH && test->opcode_ != ARMIR_OP_BRANCH) ||
      !(test->attrs() & ARMIR_ATTR_HAS_COND) || (negated && test->target_ == in))
    return false;
  uint32_t cond = CondOf(test);
  if (cond != ARMIR_EQ && cond != ARMIR_NE) return false;
  if (negated) cond = cond == ARMIR_EQ ? ARMIR_NE : ARMIR_EQ;
  if (cond != ARMIR_NE) return false;
  const armir_Opnd* x = nullptr;
  bool test32 = Is32(test);
  if (test->opcode_ == ARMIR_OP_CBRANCH) {
    x = test->src1();
  } else {
    const armir_Opnd* f = test->src1();
    if (!FlagsFromCompare(f, ARMIR_OP_CMP) || f->def_->node_ != test->node_) return false;
    const armir_Oper* cmp = f->def_;
    if (Shifted(cmp) || !IsLit(r, cmp->src2(), 0) || cmp->src3()) return false;
    x = cmp->src1();
    test32 = Is32(cmp);
  }
  return IsGeneralReg(x) && x->def_ == def && x->reg_ == reg && (test32 || !is32);
}

// A select on a compare with zero of a value the way into the node found nonzero (bsf's
// keeping of the destination for a zero source, behind the test that branched away on zero).
bool SelectOnKnownNonzero(armir_Region* r, armir_Oper* q) {
  const armir_Opnd* f = q->src3();
  if (!OneResult(q) || !(q->attrs() & ARMIR_ATTR_HAS_COND) || !FlagsFromCompare(f, ARMIR_OP_CMP) ||
      !Precedes(f->def_, q))
    return false;
  const uint32_t cond = CondOf(q);
  if (cond != ARMIR_EQ && cond != ARMIR_NE) return false;
  armir_Oper* cmp = f->def_;
  const armir_Opnd* x = cmp->src1();
  if (Shifted(cmp) || !IsGeneralReg(x) || !IsLit(r, cmp->src2(), 0) || cmp->src3()) return false;
  // Through a copy in front of the compare: a 32-bit one holds the low word only.
  const armir_Oper* def = x->def_;
  armir_Reg reg = x->reg_;
  bool is32 = Is32(cmp);
  if (def && def->opcode_ == ARMIR_OP_MOV && OneResult(def) && !Shifted(def) && IsGeneralReg(def->src1()) &&
      !def->src2() && Precedes(def, cmp)) {
    is32 = is32 || Is32(def);
    reg = def->src1()->reg_;
    def = def->src1()->def_;
  }
  if (!NonzeroOnEntry(r, q->node_, def, reg, is32)) return false;
  const armir_Opnd* pick = cond == ARMIR_NE ? q->src1() : q->src2();
  if (!pick) return false;
  const armir_Reg src = pick->reg_;
  armir_Oper* const pickDef = pick->def_;
  Replace(r, q, ARMIR_OP_MOV, gArmirDefaultAttrs | (q->attrs() & ARMIR_ATTR_T32), &src, &pickDef, 1, q, true);
  DeleteIfDead(r, cmp);
  return true;
}

// ---- mov ------------------------------------------------------------------------------------

// Whether a 64-bit oper's result already has its upper 32 bits clear.
bool HighWordClear(const armir_Region* r, const armir_Oper* e) {
  switch (e->opcode_) {
    case ARMIR_OP_LDR: return MemSize(e) <= 4 && !(e->attrs() & ARMIR_ATTR_S);
    case ARMIR_OP_UXT: return MemSize(e) <= 4;
    case ARMIR_OP_MOV:
      return e->src1() && armir_IsLiteral(e->src1()->reg_) && r->literalOf(e->src1()->reg_) < (uint64_t(1) << 32);
    default:
      return false;
  }
}

// mov QGn, v: the oper that computed v writes QGn itself. Returns true when it did.
bool MovIntoGuestReg(armir_Region* r, armir_Oper* m) {
  const armir_Reg qg = m->dsts_->reg_;
  const armir_Opnd* v = m->src1();
  if (armir_RegKindOf(qg) != ARMIR_REG_QG || !v || armir_RegKindOf(v->reg_) != ARMIR_REG_V) return false;
  armir_Oper* e = DefBefore(v, m);
  if (!e || WritesBack(e) || e->opcode_ == ARMIR_OP_MCALL || e->compCode_) return false;
  if (Is32(m) && !Is32(e) && !HighWordClear(r, e)) return false;
  if (armir_DefinesReg(r, e, qg) || !armir_CanSinkPast(r, m, e)) return false;
  armir_Def* d = e->dsts_;
  while (d && d->reg_ != v->reg_) d = d->next_;
  if (!d) return false;
  r->replaceDefReg(d, qg);
  armir_Oper* copy = r->createOperSrcsDst(ARMIR_OP_MOV, gArmirDefaultAttrs | (m->attrs() & ARMIR_ATTR_T32), &qg, 1,
                                          v->reg_, e->next_);
  armir_Region::linkUse(copy->src1(), e);
  armir_Oper::moveRegUsesTo(e, copy, v->reg_);
  if (armir_IsTrackedReg(qg)) armir_Oper::moveUsesTo(m, e);
  Delete(r, m);
  DeleteIfDead(r, copy);
  return true;
}

bool PhiWrites(const armir_Node* node, armir_Reg reg) {
  for (const armir_Oper* p = node->phis_; p; p = p->next_)
    for (const armir_Def* d = p->dsts_; d; d = d->next_)
      if (d->reg_ == reg) return true;
  return false;
}

// Whether reg holds from the copy m up to `to` of a later node: every path into `to` comes
// from m, and none writes reg or passes a macrocall on the way. The walk marks what it has
// seen in marker; a marked oper was seen on a path that held.
bool HoldsFromCopy(const armir_Region* r, const armir_Oper* m, armir_Oper* to, armir_Reg reg, uint32_t marker) {
  for (armir_Oper* o = to->prev_; o; o = o->prev_) {
    if (o == m || armir_Cfg::isMarked(o->markers_, marker)) return true;
    armir_Cfg::mark(o->markers_, marker);
    if (armir_DefinesReg(r, o, reg) || o->opcode_ == ARMIR_OP_MCALL) return false;
    if (o->opcode_ != ARMIR_OP_BEGIN) continue;
    const armir_Node* node = o->node_;
    if (!node || !node->preds_[ARMIR_EDGE_FLOW].head_ || PhiWrites(node, reg)) return false;
    for (const armir_Edge* e = node->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
      armir_Oper* start = e->oper_ ? e->oper_ : e->from_->last_;
      if (!start) return false;
      if (start == m || armir_Cfg::isMarked(start->markers_, marker)) continue;
      armir_Cfg::mark(start->markers_, marker);
      if (armir_DefinesReg(r, start, reg) || start->opcode_ == ARMIR_OP_MCALL) return false;
      if (!HoldsFromCopy(r, m, start, reg, marker)) return false;
    }
    return true;
  }
  return false;
}

// Whether every reader of oper's result may read src instead. A reader in another node
// takes it when src holds on every path there (a lazy-flags operand the exits after a loop
// write into the guest state); the readers in the copy's node are checked below.
bool ReadersTakeCopy(armir_Region* r, const armir_Oper* m, armir_Oper** lastUser) {
  const armir_Reg s = m->src1()->reg_;
  const bool narrow = Is32(m);
  uint32_t uses = 0;
  uint32_t marker = 0;
  bool held = true;
  for (const armir_Opnd* u = m->firstUse(); u && held; u = m->nextUse(u)) {
    armir_Oper* user = u->user_;
    if (!user || IsPhi(user)) held = false;
    else if (user->node_ != m->node_) {
      if (narrow) held = false;
      else {
        if (marker == 0) marker = armir_Cfg::allocMarker(&r->operMarkers_);
        held = HoldsFromCopy(r, m, user, s, marker);
      }
    }
  }
  if (marker != 0) armir_Cfg::releaseMarker(r, marker);
  if (!held) return false;
  for (const armir_Opnd* u = m->firstUse(); u; u = m->nextUse(u)) {
    const armir_Oper* user = u->user_;
    if (user->node_ == m->node_) ++uses;
    // A 32-bit copy clears the upper half: a binding in exit code must see that too.
    if (u->ccUsage_ != 0) {
      if (narrow) return false;
      continue;
    }
    if (user->opcode_ == ARMIR_OP_MCALL || WritesBack(user)) return false;
    uint32_t pos = 0;
    for (const armir_Opnd* p = user->srcs_; p && p != u; p = p->next_) ++pos;
    const uint32_t format = kArmirOpInfo[user->opcode_].format_;
    if (!armir_RegIn(s, kArmirOpndFormats[format].srcMasks_[pos < 4 ? pos : 3])) return false;
    if (narrow) {
      // Only the arithmetic of a 32-bit oper reads just the low half of a register.
      if (!Is32(user) || kArmirOpInfo[user->opcode_].group_ > ARMIR_GROUP_MOVE) return false;
    }
  }
  // The readers all follow the copy in the node, and the source holds until the last one.
  for (armir_Oper* o = m->next_; o && uses > 0; o = o->next_) {
    for (const armir_Opnd* p = o->srcs_; p; p = p->next_)
      if (p->def_ == m) --uses;
    if (armir_DefinesReg(r, o, s) || o->opcode_ == ARMIR_OP_MCALL) return false;
    *lastUser = o;
    if (o->opcode_ == ARMIR_OP_END) break;
  }
  return uses == 0;
}

bool CopyPropagate(armir_Region* r, armir_Oper* m) {
  const armir_Opnd* src = m->src1();
  const armir_Reg d = m->dsts_->reg_;
  if (!src || armir_IsLiteral(src->reg_) || src->reg_ == d || m->src2()) return false;
  const uint32_t dk = armir_RegKindOf(d), sk = armir_RegKindOf(src->reg_);
  if (dk != ARMIR_REG_QG && dk != ARMIR_REG_V && dk != ARMIR_REG_R) return false;
  if (sk != ARMIR_REG_QG && sk != ARMIR_REG_V && sk != ARMIR_REG_R) return false;
  if (sk == ARMIR_REG_V && dk == ARMIR_REG_QG) return false;
  if (src->reg_ == kArmirR31 || d == kArmirR31) return false;
  if (m->hasUses()) {
    armir_Oper* last = nullptr;
    if (!ReadersTakeCopy(r, m, &last)) return false;
    const armir_Reg s = src->reg_;
    armir_Oper* const def = armir_IsTrackedReg(s) ? src->def_ : nullptr;
    while (armir_Opnd* u = m->firstUse()) Relink(r, u, s, def);
  }
  if (m->isUnremovable()) return false;
  Delete(r, m);
  return true;
}

// ---- sxt, uxt -------------------------------------------------------------------------------

bool ExtendIntoLoad(armir_Region* r, armir_Oper* x) {
  const bool sign = x->opcode_ == ARMIR_OP_SXT;
  const armir_Opnd* v = x->src1();
  if (!v || armir_RegKindOf(v->reg_) != ARMIR_REG_V) return false;
  armir_Oper* ld = DefBefore(v, x);
  if (!ld || ld->opcode_ != ARMIR_OP_LDR || !OneResult(ld) || !SingleUse(ld) || MemSize(ld) != MemSize(x)) return false;
  if (MemSize(ld) >= 8 || !armir_CanSinkPast(r, x, ld)) return false;
  armir_OperAttrs a = ld->attrs() & ~ARMIR_ATTR_S;
  // A 32-bit extend becomes the load's 32-bit signed form (ldrsh w: the upper half zero).
  if (sign) a = Is32(x) ? a | ARMIR_ATTR_S | ARMIR_ATTR_T32 : (a | ARMIR_ATTR_S) & ~armir_OperAttrs(ARMIR_ATTR_T32);
  ld->setAttrs(a);
  r->replaceDefReg(ld->dsts_, x->dsts_->reg_);
  armir_Oper::moveUsesTo(x, ld);
  Delete(r, x);
  return true;
}

// Whether the value operand o reads is a zero-extending load's of at most `size` bytes, or a
// phi's (one level deep) whose every input is one: a byte a loop carries from the load of
// the iteration before and from the one in front of the loop.
bool ZeroExtendedLoad(const armir_Opnd* o, uint32_t size, bool throughPhi) {
  const armir_Oper* d = o ? o->def_ : nullptr;
  if (!d) return false;
  if (d->opcode_ == ARMIR_OP_LDR || d->opcode_ == ARMIR_OP_LDRIA)
    return d->dsts_ && d->dsts_->reg_ == o->reg_ && !(d->attrs() & ARMIR_ATTR_S) && MemSize(d) <= size;
  if (!throughPhi || !IsPhi(d) || !d->srcs_) return false;
  for (const armir_Opnd* s = d->srcs_; s; s = s->next_)
    if (!ZeroExtendedLoad(s, size, false)) return false;
  return true;
}

bool RedundantExtend(armir_Region* r, armir_Oper* x) {
  const armir_Opnd* v = x->src1();
  if (!IsGeneralReg(v) || !v->def_) return false;
  bool redundant;
  if (v->def_->opcode_ != ARMIR_OP_LDR) {
    redundant = x->opcode_ == ARMIR_OP_UXT && ZeroExtendedLoad(v, MemSize(x), true);
  } else {
    const armir_Oper* ld = v->def_;
    const uint32_t xs = MemSize(x), ls = MemSize(ld);
    const bool signedLoad = (ld->attrs() & ARMIR_ATTR_S) != 0;
    if (x->opcode_ == ARMIR_OP_UXT)
      redundant = !signedLoad && xs >= ls;
    else
      redundant = signedLoad ? (xs >= ls && SameWidth(x, ld)) : xs > ls;
  }
  if (!redundant || !x->hasUses()) return false;
  armir_Oper* user = x->firstUse()->user_;
  for (const armir_Opnd* u = x->firstUse(); u; u = x->nextUse(u))
    if (u->user_ != user) return false;
  if (!user || IsPhi(user) || user->node_ != x->node_ || user->opcode_ == ARMIR_OP_MCALL || WritesBack(user) ||
      !Precedes(x, user) || armopt_WritesSourceOf(r, x, user))
    return false;
  const armir_Reg s = v->reg_;
  armir_Oper* const def = v->def_;
  while (armir_Opnd* u = x->firstUse()) Relink(r, u, s, def);
  DeleteIfDead(r, x);
  return true;
}

// ---- control --------------------------------------------------------------------------------

bool NeverFallsBack(armir_Region* r, armir_Oper* q) {
  if (!(q->attrs() & ARMIR_ATTR_HAS_COND) || CondOf(q) != ARMIR_NE || q->target_) return false;
  const armir_Opnd* f = q->src1();
  if (!FlagsFromCompare(f, ARMIR_OP_CMP)) return false;
  const armir_Oper* cmp = f->def_;
  if (Shifted(cmp) || !cmp->src1() || !cmp->src2() || cmp->src3() || armir_IsLiteral(cmp->src1()->reg_) ||
      cmp->src1()->reg_ != cmp->src2()->reg_)
    return false;
  armir_Oper* flagsDef = f->def_;
  r->deleteCompCode(q);
  Delete(r, q);
  DeleteIfDead(r, flagsDef);
  return true;
}

bool CompareAndBranch(armir_Region* r, armir_Oper* q) {
  const bool leave = q->opcode_ == ARMIR_OP_LEAVE;
  if (!(q->attrs() & ARMIR_ATTR_HAS_COND) || (CondOf(q) != ARMIR_EQ && CondOf(q) != ARMIR_NE)) return false;
  armir_Opnd* f = leave ? q->src2() : q->src1();
  if (!FlagsFromCompare(f, ARMIR_OP_CMP) || !Precedes(f->def_, q)) return false;
  armir_Oper* cmp = f->def_;
  const armir_Opnd* x = cmp->src1();
  if (Shifted(cmp) || !IsGeneralReg(x) || !IsLit(r, cmp->src2(), 0) || cmp->src3()) return false;
  if (WrittenBetween(r, cmp, q, x->reg_)) return false;
  armir_Reg srcs[2];
  armir_Oper* defs[2] = {nullptr, nullptr};
  uint32_t n = 0;
  if (leave) srcs[n++] = q->src1()->reg_;
  defs[n] = x->def_;
  srcs[n++] = x->reg_;
  const armir_OperAttrs attrs = WithCond(gArmirDefaultAttrs | (cmp->attrs() & ARMIR_ATTR_T32), CondOf(q));
  armir_Oper* b = r->createOperN(leave ? ARMIR_OP_CLEAVE : ARMIR_OP_CBRANCH, attrs, srcs, n, nullptr, 0, q);
  uint32_t i = 0;
  for (armir_Opnd* s = b->srcs_; s; s = s->next_, ++i)
    if (defs[i]) armir_Region::linkUse(s, defs[i]);
  b->guestAddr_ = q->guestAddr_;
  // The exit code and the live-out operands that feed it go with the branch.
  for (armir_Opnd* s = q->srcs_; s; s = s->next_) {
    if (s->ccUsage_ == 0) continue;
    armir_Opnd* c = r->appendSrc(b, s->reg_);
    c->ccUsage_ = s->ccUsage_;
    if (s->def_) armir_Region::linkUse(c, s->def_);
  }
  b->compCode_ = q->compCode_;
  if (b->compCode_) b->compCode_->exit_ = b;
  q->compCode_ = nullptr;
  b->target_ = q->target_;
  if (b->target_ && b->target_->oper_ == q) b->target_->oper_ = b;
  q->target_ = nullptr;
  armir_Oper::moveUsesTo(q, b);
  Delete(r, q);
  DeleteIfDead(r, cmp);
  return true;
}

// flags2fr then tst of one of its bits: the tst's readers test the flags flags2fr read.
// The result is the first destination; the converter gives flags2fr a second one, the scratch
// register its code needs, which nothing reads.
bool FlagBitTest(armir_Region* r, armir_Oper* q) {
  const armir_Opnd* f = q->src1();
  if (!q->dsts_ || !f || !f->def_ || armir_RegKindOf(f->reg_) != ARMIR_REG_FLAGS || !SingleUse(q) ||
      q->firstUse()->reg_ != q->dsts_->reg_)
    return false;
  armir_Oper* user = q->firstUse()->user_;
  const armir_Opnd* use = q->firstUse();
  if (user && user->opcode_ == ARMIR_OP_MOV && use->ccUsage_ == 0) {
    uint32_t ordinary = 0;
    const armir_Opnd* only = nullptr;
    for (const armir_Opnd* u = user->firstUse(); u; u = user->nextUse(u))
      if (u->ccUsage_ == 0) ++ordinary, only = u;
    if (ordinary != 1 || user->firstUse() != only || user->nextUse(only)) return false;
    use = only;
    user = only->user_;
  }
  if (!user || user->opcode_ != ARMIR_OP_TST || use->ccUsage_ != 0 || user->src1() != use || user->node_ != q->node_ ||
      Shifted(user) || !user->src2() || !armir_IsLiteral(user->src2()->reg_))
    return false;
  const uint64_t bit = r->literalOf(user->src2()->reg_);
  uint32_t cond;
  if (bit == 0x8) cond = ARMIR_LT;
  else if (bit == 0x10) cond = ARMIR_GT;
  else if (bit == 0x80) cond = ARMIR_VS;
  else return false;
  if (!Precedes(q, user) || armopt_WritesSourceOf(r, q, user) || !armopt_FlagUsersTestZeroOnly(user)) return false;
  armopt_RetargetFlagUsers(r, user, f->def_, cond);
  Delete(r, user);
  return true;
}

// A half-word at x + c + x: c into a register of its own as base, x as the index scaled by
// two, and the add into the exit code that still reads it.
bool DoubledIndex(armir_Region* r, armir_Oper* q) {
  if ((q->opcode_ != ARMIR_OP_LDR && q->opcode_ != ARMIR_OP_STR) || MemSize(q) != 2 ||
      (q->attrs() & (ARMIR_ATTR_SCALED | ARMIR_ATTR_HOST)))
    return false;
  armir_Opnd* base = q->src1();
  armir_Opnd* off = q->src2();
  if (!base || armir_RegKindOf(base->reg_) != ARMIR_REG_V || !IsGeneralReg(off)) return false;
  armir_Oper* add = base->def_;
  if (!add || add->opcode_ != ARMIR_OP_ADD || !OneResult(add) || Shifted(add) || add->src3() || Is32(add)) return false;
  const armir_Opnd* x = add->src1();
  const armir_Opnd* c = add->src2();
  if (!IsGeneralReg(x) || !c || !armir_IsLiteral(c->reg_) || x->reg_ != off->reg_ || x->def_ != off->def_) return false;
  uint32_t ordinary = 0;
  for (const armir_Opnd* u = add->firstUse(); u; u = add->nextUse(u)) ordinary += u->ccUsage_ == 0;
  if (ordinary != 1) return false;
  const armir_Reg t = r->newVReg();
  const armir_Reg lit = c->reg_;
  armir_Oper* mov = r->createOperSrcsDst(ARMIR_OP_MOV, gArmirDefaultAttrs, &lit, 1, t, q);
  Relink(r, base, t, mov);
  q->setAttrs(q->attrs() | ARMIR_ATTR_SCALED);
  if (!add->hasUses() && !add->isUnremovable()) Delete(r, add);
  else armopt_SinkIntoCompCode(r, add);
  return true;
}

// ---- vr2m -----------------------------------------------------------------------------------

uint32_t OpLog2(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_OPSIZE_SHIFT) & 7; }
uint32_t ElLog2(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_ELSIZE_SHIFT) & 7; }
uint32_t Lane(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_LANE_SHIFT) & 31; }

// A general register moved into a vector register only to be converted to floating point:
// the conversion reads the general register. Both forms need the element to be the whole
// integer the conversion reads (4 or 8 bytes): a narrower element would leave the upper
// bits of the general register in the value.
bool ConvertFromGeneral(armir_Region* r, armir_Oper* q) {
  armir_Opnd* g = q->src1();
  if (!OneResult(q) || !IsGeneralReg(g) || !SingleUse(q)) return false;
  const uint32_t e = ElLog2(q);
  if (e != 2 && e != 3) return false;
  armir_Oper* u = q->firstUse()->user_;
  if (!u || u->node_ != q->node_ || q->firstUse()->ccUsage_ != 0 || u->src1() != q->firstUse() || !Precedes(q, u))
    return false;
  if (u->opcode_ == ARMIR_OP_FCVTI2F) {
    if (Lane(q) != 0 || OpLog2(u) != ElLog2(u) || ElLog2(u) != e || !OneResult(u) || u->compCode_) return false;
    if (WrittenBetween(r, q, u, g->reg_)) return false;
    const armir_OperAttrs a = armopt_VecAttrs(e, e) | ARMOPT_ATTR_HAS_SIGN | (u->attrs() & ARMOPT_ATTR_IS_SIGNED) |
                              (e == 3 ? armir_OperAttrs(0) : armir_OperAttrs(ARMIR_ATTR_T32));
    const armir_Reg src = g->reg_;
    armir_Oper* const def = g->def_;
    Replace(r, u, ARMIR_OP_ITOF, a, &src, &def, 1, u, true);
    DeleteIfDead(r, q);
    return Met(true, "peephole vr2m then fcvti2f to itof");
  }
  if (u->opcode_ != ARMIR_OP_VM2R || ElLog2(u) != e || Lane(u) != Lane(q) || !OneResult(u) || !SingleUse(u))
    return false;
  const armir_Opnd* use = u->firstUse();
  armir_Oper* itof = use->user_;
  if (!itof || itof->opcode_ != ARMIR_OP_ITOF || itof->node_ != q->node_ || use->ccUsage_ != 0 ||
      itof->src1() != use || Is32(itof) != Is32(u) || (Is32(itof) ? 2u : 3u) != e || !Precedes(u, itof))
    return false;
  if (WrittenBetween(r, q, itof, g->reg_)) return false;
  Relink(r, itof->src1(), g->reg_, g->def_);
  DeleteIfDead(r, u);
  DeleteIfDead(r, q);
  return Met(true, "peephole vr2m then vm2r into itof");
}

// A load of a runtime-context slot that an earlier store of the node wrote, with only register
// arithmetic between: the value stored (a flag byte kept for an exit, read back by the branch
// behind it). A narrower slot forwards only a 0/1 select, which its byte holds whole.
bool HostSlotForward(armir_Region* r, armir_Oper* q) {
  if (q->opcode_ != ARMIR_OP_LDR || !(q->attrs() & ARMIR_ATTR_HOST) || (q->attrs() & ARMIR_ATTR_S) || !OneResult(q) ||
      !q->src1() || q->src1()->reg_ != kArmirR31 || !q->src2() || !armir_IsLiteral(q->src2()->reg_) || q->src3() ||
      WritesBack(q) || armir_RegKindOf(q->dsts_->reg_) == ARMIR_REG_FLAGS)
    return false;
  const uint64_t slot = r->literalOf(q->src2()->reg_);
  for (armir_Oper* p = q->prev_; p && p->opcode_ != ARMIR_OP_BEGIN; p = p->prev_) {
    const uint32_t group = kArmirOpInfo[p->opcode_].group_;
    if (p->opcode_ == ARMIR_OP_STR && (p->attrs() & ARMIR_ATTR_HOST) && p->src1() && p->src1()->reg_ == kArmirR31 &&
        p->src2() && armir_IsLiteral(p->src2()->reg_) && r->literalOf(p->src2()->reg_) == slot && !WritesBack(p)) {
      const armir_Opnd* v = p->src3();
      if (Log2Size(p) != Log2Size(q) || !IsGeneralReg(v) || WrittenBetween(r, p, q, v->reg_)) return false;
      if (Log2Size(q) != 3 && !(v->def_ && !IsPhi(v->def_) && v->def_->opcode_ == ARMIR_OP_CSEL &&
                                armir_IsZeroOneSelect(r, v->def_)))
        return false;
      const armir_Reg src = v->reg_;
      armir_Oper* const def = v->def_;
      armir_Oper* m = Replace(r, q, ARMIR_OP_MOV, gArmirDefaultAttrs, &src, &def, 1, q, true);
      Met(CopyPropagate(r, m), "peephole copy propagation");
      return true;
    }
    if (group != ARMIR_GROUP_ALU && group != ARMIR_GROUP_SHIFT && group != ARMIR_GROUP_BITFIELD &&
        group != ARMIR_GROUP_COMPARE && group != ARMIR_GROUP_MULDIV && group != ARMIR_GROUP_MOVE)
      return false;
  }
  return false;
}

bool MemOp(armir_Region* r, armir_Oper* q) {
  if (Met(HostSlotForward(r, q), "peephole load of a slot just stored")) return true;
  const bool folded = Met(armopt_FoldAddressIntoMemOp(r, q), "peephole address into the access");
  return Met(DoubledIndex(r, q), "peephole doubled index") || folded;
}

// The rules of one oper by its opcode; returns the oper the walk continues with when a rule
// asks for one other than the noted next.
armir_Oper* Visit(armir_Region* r, armir_Oper* q) {
  armir_Oper* mov = nullptr;
  if (ApplyIdentity(r, q, &mov)) return mov;
  switch (q->opcode_) {
    case ARMIR_OP_ADD: Add(r, q); break;
    case ARMIR_OP_SUB: Met(Sub(r, q), "peephole neg"); break;
    case ARMIR_OP_OR: case ARMIR_OP_XOR: Met(armopt_FoldShiftIntoOperand(r, q), "peephole shifted operand"); break;
    case ARMIR_OP_AND: And(r, q); break;
    case ARMIR_OP_BIC:
      (void)(Met(armopt_FoldShiftIntoOperand(r, q), "peephole shifted operand") ||
             Met(armopt_FoldNotIntoLogic(r, q), "peephole not into and/bic"));
      break;
    case ARMIR_OP_UBFX: Met(Ubfx(r, q), "peephole ubfx of an and"); break;
    case ARMIR_OP_CMP: case ARMIR_OP_CMN: Cmp(r, q); break;
    case ARMIR_OP_CSEL: Met(SelectOnKnownNonzero(r, q), "peephole csel on a value known nonzero"); break;
    case ARMIR_OP_MOV:
      if (!OneResult(q)) break;
      if (Met(MovIntoGuestReg(r, q), "peephole mov into a guest register")) {
        armir_Oper* front = gWalkNext ? gWalkNext->prev_ : nullptr;
        return front && front->opcode_ == ARMIR_OP_MOV ? front : nullptr;
      }
      Met(CopyPropagate(r, q), "peephole copy propagation");
      break;
    case ARMIR_OP_SXT: case ARMIR_OP_UXT:
      if (OneResult(q))
        (void)(Met(ExtendIntoLoad(r, q), "peephole extending load") ||
               Met(RedundantExtend(r, q), "peephole extend of a load"));
      break;
    case ARMIR_OP_LDR: case ARMIR_OP_STR: case ARMIR_OP_LDP: case ARMIR_OP_STP:
    case ARMIR_OP_FLDR: case ARMIR_OP_FSTR: case ARMIR_OP_VLDR: case ARMIR_OP_VSTR: MemOp(r, q); break;
    case ARMIR_OP_MFALLBACK: Met(NeverFallsBack(r, q), "peephole mfallback after cmp x, x"); break;
    case ARMIR_OP_BRANCH:
      Met(CompareAndBranch(r, q), "peephole cbranch");
      break;
    case ARMIR_OP_LEAVE:
      Met(CompareAndBranch(r, q), "peephole cleave");
      break;
    case ARMIR_OP_FLAGS2FR: Met(FlagBitTest(r, q), "peephole flags2fr bit test"); break;
    case ARMIR_OP_VR2M: ConvertFromGeneral(r, q); break;
    default: break;
  }
  return nullptr;
}

bool AllExits(armir_WorkNode* ring, bool (*fn)(armir_Oper*)) {
  return armir_WorkRingAll<armir_Oper>(ring, fn);
}

}  // namespace

bool armopt_CanMoveDown(const armir_Region* region, const armir_Oper* oper, const armir_Oper* to) {
  if (IsPhi(oper) || armir_HasSideEffects(region, oper)) return false;
  bool guestWrite = false;
  for (const armir_Def* d = oper->dsts_; d; d = d->next_) guestWrite |= armir_RegKindOf(d->reg_) == ARMIR_REG_QG;
  for (const armir_Oper* p = oper->next_; p != to; p = p->next_) {
    if (!p || p->opcode_ == ARMIR_OP_END) return false;  // to is not later in the node
    for (const armir_Def* d = p->dsts_; d; d = d->next_)
      for (const armir_Opnd* s = oper->srcs_; s; s = s->next_)
        if (s->reg_ == d->reg_ && !armir_IsLiteral(s->reg_)) return false;
    for (const armir_Def* d = oper->dsts_; d; d = d->next_) {
      if (armir_DefinesReg(region, p, d->reg_)) return false;
      for (const armir_Opnd* s = p->srcs_; s; s = s->next_)
        if (s->reg_ == d->reg_) return false;
    }
    for (const armir_Opnd* s = oper->srcs_; s; s = s->next_)
      if (!armir_IsLiteral(s->reg_) && s->reg_ != kArmirR31 && armir_DefinesReg(region, p, s->reg_)) return false;
    if (guestWrite) {
      const uint32_t op = p->opcode_;
      if (armir_HasSideEffects(region, p) || op == ARMIR_OP_MCALL || op == ARMIR_OP_MEXIT ||
          (op >= ARMIR_OP_BRANCH && op <= ARMIR_OP_DCALL) || (op >= ARMIR_OP_GETRC && op <= ARMIR_OP_GETDCC))
        return false;
    }
  }
  return true;
}

bool armopt_FlagUsersTestZeroOnly(const armir_Oper* oper) {
  if (!oper->hasUses()) return false;
  for (const armir_Opnd* u = oper->firstUse(); u; u = oper->nextUse(u)) {
    if (armir_RegKindOf(u->reg_) != ARMIR_REG_FLAGS) continue;
    const armir_Oper* user = u->user_;
    if (!user || IsPhi(user) || u->ccUsage_ != 0 || !(user->attrs() & ARMIR_ATTR_HAS_COND)) return false;
    const uint32_t c = CondOf(user);
    if (c != ARMIR_EQ && c != ARMIR_NE) return false;
  }
  return true;
}

bool armopt_RetargetFlagUsers(armir_Region*, armir_Oper* oldFlags, armir_Oper* newFlags, uint32_t cond) {
  bool any = false;
  for (armir_Opnd* u = oldFlags->firstUse(); u;) {
    armir_Opnd* next = oldFlags->nextUse(u);
    armir_Oper* user = u->user_;
    if (armir_RegKindOf(u->reg_) == ARMIR_REG_FLAGS && (user->attrs() & ARMIR_ATTR_HAS_COND)) {
      const uint32_t c = CondOf(user);
      if (c == ARMIR_NE || c == ARMIR_EQ) user->setAttrs(WithCond(user->attrs(), c == ARMIR_NE ? cond : cond ^ 1));
      armir_Region::unlinkUse(u);
      armir_Region::linkUse(u, newFlags);
      any = true;
    }
    u = next;
  }
  return any;
}

bool armopt_FoldShiftIntoOperand(armir_Region* region, armir_Oper* q) {
  const uint32_t op = q->opcode_;
  if (op != ARMIR_OP_ADD && op != ARMIR_OP_OR && op != ARMIR_OP_XOR && op != ARMIR_OP_AND && op != ARMIR_OP_BIC)
    return false;
  if (!OneResult(q) || Shifted(q) || !q->src1() || !q->src2() || q->src3()) return false;
  for (int pos = 1; pos >= 0; --pos) {
    if (pos == 0 && op == ARMIR_OP_BIC) break;
    const armir_Opnd* s = pos ? q->src2() : q->src1();
    const armir_Opnd* other = pos ? q->src1() : q->src2();
    if (!IsGeneralReg(s) || !IsGeneralReg(other)) continue;
    armir_Oper* sh = DefBefore(s, q);
    if (!sh || sh->opcode_ < ARMIR_OP_LSL || sh->opcode_ > ARMIR_OP_ROR) continue;
    const uint32_t type = sh->opcode_ - ARMIR_OP_LSL;
    if (op == ARMIR_OP_ADD && type == 3) continue;
    if (!OneResult(sh) || Shifted(sh) || !SingleUse(sh) || !SameWidth(sh, q) || !IsGeneralReg(sh->src1())) continue;
    const armir_Opnd* amount = sh->src2();
    if (!amount || !armir_IsLiteral(amount->reg_) || region->literalOf(amount->reg_) >= (Is32(q) ? 32u : 64u)) continue;
    if (armopt_WritesSourceOf(region, sh, q)) continue;
    const armir_Reg srcs[3] = {other->reg_, sh->src1()->reg_, amount->reg_};
    armir_Oper* const defs[3] = {other->def_, sh->src1()->def_, nullptr};
    const armir_OperAttrs attrs = q->attrs() | ARMIR_ATTR_SHIFTED | (armir_OperAttrs(type) << ARMIR_ATTR_SHIFT_SHIFT);
    Replace(region, q, op, attrs, srcs, defs, 3, q->next_, false);
    DeleteIfDead(region, sh);
    return true;
  }
  return false;
}

bool armopt_FuseMultiplyAdd(armir_Region* region, armir_Oper* q) {
  if (q->opcode_ != ARMIR_OP_ADD || !OneResult(q) || Shifted(q) || !q->src1() || !q->src2() || q->src3())
    return false;
  for (int pos = 0; pos < 2; ++pos) {
    const armir_Opnd* s = pos ? q->src2() : q->src1();
    const armir_Opnd* other = pos ? q->src1() : q->src2();
    if (!IsGeneralReg(s) || !IsGeneralReg(other)) continue;
    armir_Oper* mul = DefBefore(s, q);
    if (!mul || mul->opcode_ != ARMIR_OP_MUL || !OneResult(mul) || !SingleUse(mul) || !SameWidth(mul, q)) continue;
    if (!IsGeneralReg(mul->src1()) || !IsGeneralReg(mul->src2()) || armopt_WritesSourceOf(region, mul, q)) continue;
    const armir_Reg srcs[3] = {mul->src1()->reg_, mul->src2()->reg_, other->reg_};
    armir_Oper* const defs[3] = {mul->src1()->def_, mul->src2()->def_, other->def_};
    Replace(region, q, ARMIR_OP_MADD, gArmirDefaultAttrs | (mul->attrs() & ARMIR_ATTR_T32), srcs, defs, 3, q->next_,
            false);
    DeleteIfDead(region, mul);
    return true;
  }
  return false;
}

bool armopt_FoldNotIntoLogic(armir_Region* region, armir_Oper* q) {
  if ((q->opcode_ != ARMIR_OP_AND && q->opcode_ != ARMIR_OP_BIC) || !OneResult(q) || Shifted(q) || q->src3())
    return false;
  const armir_Opnd* a = q->src1();
  const armir_Opnd* b = q->src2();
  if (!IsGeneralReg(a) || !IsGeneralReg(b)) return false;
  armir_Oper* mvn = DefBefore(b, q);
  if (!mvn || mvn->opcode_ != ARMIR_OP_MVN || !OneResult(mvn) || !SameWidth(mvn, q) || Shifted(mvn)) return false;
  const armir_Opnd* m = mvn->src1();
  if (!IsGeneralReg(m) || m->reg_ == mvn->dsts_->reg_ || armir_HasSideEffects(region, mvn) ||
      !armopt_CanMoveDown(region, mvn, q))
    return false;
  const armir_Reg srcs[2] = {a->reg_, m->reg_};
  armir_Oper* const defs[2] = {a->def_, m->def_};
  Replace(region, q, q->opcode_ == ARMIR_OP_AND ? ARMIR_OP_BIC : ARMIR_OP_AND, q->attrs(), srcs, defs, 2, q, false);
  DeleteIfDead(region, mvn);
  return true;
}

bool armopt_FoldAddressIntoMemOp(armir_Region* region, armir_Oper* q) {
  const uint32_t op = q->opcode_;
  const bool pair = op == ARMIR_OP_LDP || op == ARMIR_OP_STP;
  // The FP and vector accesses take the same addressing forms.
  const bool fp = op == ARMIR_OP_FLDR || op == ARMIR_OP_FSTR || op == ARMIR_OP_VLDR || op == ARMIR_OP_VSTR;
  if (op != ARMIR_OP_LDR && op != ARMIR_OP_STR && !pair && !fp) return false;
  if ((q->attrs() & ARMIR_ATTR_HOST) || !IsLit(region, q->src2(), 0)) return false;
  armir_Opnd* base = q->src1();
  if (!base || armir_RegKindOf(base->reg_) != ARMIR_REG_V) return false;
  const uint32_t size = MemSize(q);
  if (pair && size != 4 && size != 8) return false;
  armir_Oper* d = DefBefore(base, q);
  if (!d || Is32(d) || !OneResult(d) || (d->opcode_ != ARMIR_OP_ADD && d->opcode_ != ARMIR_OP_SUB)) return false;
  const armir_Opnd* x = d->src1();
  const armir_Opnd* y = d->src2();
  if (!IsGeneralReg(x) || !y) return false;
  const bool lit = armir_IsLiteral(y->reg_);
  if (d->opcode_ == ARMIR_OP_SUB && (!lit || Shifted(d))) return false;
  if (Shifted(d)) {
    if (pair || lit || ShiftType(d) != 0 || !d->src3() || !IsLit(region, d->src3(), Log2Size(q))) return false;
  } else if (d->src3()) {
    return false;
  }
  armir_Reg offset;
  if (lit) {
    const uint64_t c = region->literalOf(y->reg_);
    const int64_t v = d->opcode_ == ARMIR_OP_SUB ? -int64_t(c) : int64_t(c);
    if (!armir_MemOffsetFits(v, size, op)) return false;
    offset = region->makeLiteral(uint64_t(v));
  } else {
    if (pair || !IsGeneralReg(y)) return false;
    offset = y->reg_;
  }
  if (armopt_WritesSourceOf(region, d, q)) return false;
  Relink(region, base, x->reg_, x->def_);
  Relink(region, q->src2(), offset, lit ? nullptr : y->def_);
  armir_OperAttrs a = q->attrs() & ~armir_OperAttrs(ARMIR_ATTR_SCALED);
  if (Shifted(d)) a |= ARMIR_ATTR_SCALED;
  q->setAttrs(a);
  DeleteIfDead(region, d);
  return true;
}

// No harness kernel sinks anything in the default pipeline: the one caller here is the
// doubled-index rule, whose add writes a V register, and before this stage exit code reads a V
// register only where "qg2vreg" (run only when named in the --true= list) turned a guest
// register's web into one; otherwise every exit binds each live guest register to itself.
bool armopt_SinkIntoCompCode(armir_Region* region, armir_Oper* o) {
  if (!o->dsts_ || o->dsts_->next_ || armir_RegKindOf(o->dsts_->reg_) != ARMIR_REG_V) return false;
  // A load copied into exit code could read what a store in between wrote.
  if (!armopt_IsSinkable(region, o) || armir_IsLoad(o)) return false;
  armir_WorkNode* exits = nullptr;
  const bool ok = armir_MarkerScope::acquire(region, o, &exits, armopt_CountPendingUses) && exits &&
                  AllExits(exits, [](armir_Oper* e) { return e->compCode_ != nullptr; }) &&
                  !armir_RegsRedefinedIn(region, o, exits);
  if (!ok) {
    armir_WorkNodeFree(exits);
    return false;
  }
  constexpr uint32_t kMaxNoted = 8;
  armir_Oper* noted[kMaxNoted];
  uint32_t nNoted = 0;
  for (const armir_Opnd* s = o->srcs_; s; s = s->next_) {
    armir_Oper* def = s->def_;
    if (!def || IsPhi(def) || !armir_IsTrackedReg(s->reg_) || nNoted == kMaxNoted) continue;
    uint32_t plain = 0;
    for (const armir_Opnd* u = def->firstUse(); u; u = def->nextUse(u))
      if (u->ccUsage_ == 0 || IsPhi(u->user_)) ++plain;
    bool seen = false;
    for (uint32_t i = 0; i < nNoted; ++i) seen |= noted[i] == def;
    if (plain == 1 && !seen) noted[nNoted++] = def;
  }
  armir_WorkNode* n = exits;
  do {
    static_cast<armir_Oper*>(n->payload_)->compCode_->sinkTree(o);
    n = n->next_;
  } while (n != exits);
  armir_WorkNodeFree(exits);
  Delete(region, o);
  Met(true, "peephole sink into exit code");
  for (uint32_t i = 0; i < nNoted; ++i) armopt_SinkIntoCompCode(region, noted[i]);
  return true;
}

void (*gArmoptRuleObserver)(const char* rule) = nullptr;

void armopt_PeepholeNode(armir_Region* region, armir_Node* node) {
  if (!node->first_ || !node->last_) return;
  armir_Oper* saved = gWalkNext;
  for (armir_Oper* o = node->first_->next_; o && o != node->last_;) {
    gWalkNext = o->next_;
    armir_Oper* again = Visit(region, o);
    o = again ? again : gWalkNext;
  }
  gWalkNext = saved;
}

void armopt_PeepholeStage(armir_Region* region) {
  constexpr uint32_t kNeeded = ARMIR_REGION_CONVERTED | ARMIR_REGION_DEFUSE;
  if ((region->flags_ & kNeeded) != kNeeded) return;
  for (armir_Node* n = region->cfg_.nodesHead_; n; n = n->next_) armopt_PeepholeNode(region, n);
}
