// Address-expression regrouping and the scaled-index split. Both only reshape sums inside
// one node; what they gain comes from "cse", which then computes each shared partial sum or
// shifted index once. A term is read at the regrouped oper instead of at the add it came
// from, so a term whose register may be written in between is never moved.
#include "optimizer/passes/armopt_leaexpr.h"

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/mem_alloc.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"

namespace {

constexpr uint32_t kSlotStep = 16;
constexpr uint32_t kEntryStep = 32;

armir_Def* DstOf(const armopt_LeaTerm& t) { return static_cast<armir_Def*>(t.dst_); }
armir_Reg RegOf(const armopt_LeaTerm& t) { return DstOf(t)->reg_; }

bool IsAccess(uint32_t op) {
  return op == ARMIR_OP_LDR || op == ARMIR_OP_STR || op == ARMIR_OP_VLDR || op == ARMIR_OP_VSTR;
}
uint32_t AccessLog2(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7; }

uint32_t DstCount(const armir_Oper* o) {
  uint32_t n = 0;
  for (const armir_Def* d = o->dsts_; d; d = d->next_) ++n;
  return n;
}

void Log(const armopt_LeaState* s, const char* text, const armir_Oper* o) {
  if (!s->verbose_) return;
  qlibc_fprintf(gZorOptDumpStream, "%s", text);
  s->region_->printOper(gZorOptDumpStream, o, false);
}

armopt_LeaTerm Invalid() {
  armopt_LeaTerm t;
  __builtin_memset(&t, 0, sizeof t);
  return t;
}

armopt_LeaTerm Literal(uint64_t v) {
  armopt_LeaTerm t = Invalid();
  t.lit_ = v;
  t.isLit_ = 1;
  t.valid_ = 1;
  return t;
}

// The term an operand reads: its literal, or the destination of its defining oper that
// holds its register. An operand nothing in the region defines (R31, a value from outside)
// is no term: it cannot be moved to another oper.
armopt_LeaTerm armopt_LeaTermOf(const armir_Region* r, const armir_Opnd* o) {
  if (!o) return Invalid();
  if (armir_IsLiteral(o->reg_)) return Literal(r->literalOf(o->reg_));
  if (!o->def_) return Invalid();
  // A register the defining oper writes only implicitly (a call's clobbers) has no
  // destination to name the value by.
  armir_Def* d = o->def_->dsts_;
  while (d && d->reg_ != o->reg_) d = d->next_;
  if (!d) return Invalid();
  armopt_LeaTerm t = Invalid();
  t.def_ = o->def_;
  t.dst_ = d;
  t.valid_ = 1;
  return t;
}

// A register term without shift whose value is a mov of a literal is that literal.
void armopt_LeaFoldMovLiteral(const armir_Region* r, armopt_LeaTerm* t) {
  if (!t->valid_ || t->isLit_ || t->shift_ != 0) return;
  const armir_Oper* d = t->def_;
  if (d->opcode_ != ARMIR_OP_MOV || !d->srcs_ || !armir_IsLiteral(d->srcs_->reg_)) return;
  if (d->attrs() & ARMIR_ATTR_T32) return;  // a 32-bit mov's value is its low word only
  *t = Literal(r->literalOf(d->srcs_->reg_));
}

// The expression of an access (base + offset, the offset scaled when the oper says so) or
// of a 64-bit add (the second source shifted left when the oper says so).
bool armopt_LeaDecompose(const armir_Region* r, const armir_Oper* o, armopt_LeaExprKey* key) {
  const armir_OperAttrs a = o->attrs();
  if (IsAccess(o->opcode_)) {
    key->t1_ = armopt_LeaTermOf(r, o->src1());
    key->t2_ = armopt_LeaTermOf(r, o->src2());
    if (a & ARMIR_ATTR_SCALED) key->t2_.shift_ = uint8_t(AccessLog2(o));
  } else if (o->opcode_ == ARMIR_OP_ADD && !(a & ARMIR_ATTR_T32)) {
    key->t1_ = armopt_LeaTermOf(r, o->src1());
    key->t2_ = armopt_LeaTermOf(r, o->src2());
    if (a & ARMIR_ATTR_SHIFTED) {
      const armir_Opnd* amount = o->src3();
      if (((a >> ARMIR_ATTR_SHIFT_SHIFT) & 3) != 0 || !amount || !armir_IsLiteral(amount->reg_)) return false;
      const uint64_t k = r->literalOf(amount->reg_);
      if (k >= 64) return false;
      key->t2_.shift_ = uint8_t(k);
    }
  } else {
    return false;
  }
  if (!key->t1_.valid_ || !key->t2_.valid_) return false;
  if (key->t2_.isLit_ && key->t2_.shift_) {
    key->t2_.lit_ = key->t2_.lit_ << key->t2_.shift_;
    key->t2_.shift_ = 0;
  }
  armopt_LeaFoldMovLiteral(r, &key->t1_);
  armopt_LeaFoldMovLiteral(r, &key->t2_);
  return true;
}

// Whether a term holds the same value at the user as at the add D it came from.
bool armopt_LeaTermUnchanged(armir_Region* r, const armopt_LeaTerm& t, armir_Oper* d, armir_Oper* user) {
  if (t.isLit_) return true;
  const armir_Reg reg = RegOf(t);
  if (armir_RegKindOf(reg) == ARMIR_REG_V && r->regs_.use(reg).defs_ == 1) return true;
  const uint32_t marker = armir_Cfg::allocMarker(&r->operMarkers_);
  armir_Oper* from = d->opcode_ == ARMIR_OP_PHI ? d->node_->first_ : d->prev_;
  const bool redefined = armir_RedefinedBetween(r, from, user, reg, marker);
  armir_Cfg::releaseMarker(r, marker);
  return !redefined;
}

armopt_LeaTerm Shifted(armopt_LeaTerm t, uint32_t k) {
  if (t.isLit_) {
    t.lit_ = k >= 64 ? 0 : t.lit_ << k;
  } else {
    t.shift_ = uint8_t(t.shift_ + k);
  }
  return t;
}

// The sum (T1, T2) of the single-use add that defines a register term, when both of its
// terms may be read at the user instead.
bool armopt_LeaExpandTerm(armopt_LeaState* s, const armopt_LeaTerm& term, armir_Oper* user, armopt_LeaExprKey* out) {
  armir_Region* r = s->region_;
  if (!term.valid_ || term.isLit_ || armir_RegKindOf(RegOf(term)) != ARMIR_REG_V) return false;
  armir_Oper* d = term.def_;
  uint32_t uses = 0;
  for (armir_Opnd* u = d->firstUse(); u; u = d->nextUse(u))
    if (u->ccUsage_ == 0 || u->user_->opcode_ == ARMIR_OP_PHI) ++uses;
  if (uses != 1 || d->opcode_ != ARMIR_OP_ADD) return false;
  if (!armopt_LeaDecompose(r, d, out)) return false;
  if (term.shift_) {
    out->t1_ = Shifted(out->t1_, term.shift_);
    out->t2_ = Shifted(out->t2_, term.shift_);
  }
  // A shift of 64 or more has no instruction.
  if ((!out->t1_.isLit_ && out->t1_.shift_ >= 64) || (!out->t2_.isLit_ && out->t2_.shift_ >= 64)) return false;
  if (armir_Cfg::isMarked(d->markers_, s->candidate_)) return false;
  return armopt_LeaTermUnchanged(r, out->t1_, d, user) && armopt_LeaTermUnchanged(r, out->t2_, d, user);
}

armopt_LeaExprKey Key(const armopt_LeaTerm& a, const armopt_LeaTerm& b) {
  armopt_LeaExprKey k;
  k.t1_ = a;
  k.t2_ = b;
  return k;
}

void armopt_LeaRegisterOper(armopt_LeaState* s, armir_Oper* o) {
  armopt_LeaExprKey e, be, ie;
  if (!armopt_LeaDecompose(s->region_, o, &e)) return;
  if (o->opcode_ == ARMIR_OP_ADD) s->table_.add(e);
  if (armir_Cfg::isMarked(o->markers_, s->done_)) return;
  if (armopt_LeaExpandTerm(s, e.t1_, o, &be)) {
    s->table_.add(Key(be.t1_, e.t2_));
    s->table_.add(Key(be.t2_, e.t2_));
    armir_Cfg::mark(o->markers_, s->candidate_);
  }
  if (armopt_LeaExpandTerm(s, e.t2_, o, &ie)) {
    s->table_.add(Key(ie.t1_, e.t1_));
    s->table_.add(Key(ie.t2_, e.t1_));
    armir_Cfg::mark(o->markers_, s->candidate_);
  }
}

void armopt_LeaReleaseOper(armopt_LeaState* s, armir_Oper* o) {
  armopt_LeaExprKey e, be, ie;
  if (!armopt_LeaDecompose(s->region_, o, &e)) return;
  if (armopt_LeaExpandTerm(s, e.t1_, o, &be)) {
    s->table_.release(Key(be.t1_, e.t2_));
    s->table_.release(Key(be.t2_, e.t2_));
  }
  if (armopt_LeaExpandTerm(s, e.t2_, o, &ie)) {
    s->table_.release(Key(ie.t1_, e.t1_));
    s->table_.release(Key(ie.t2_, e.t1_));
  }
}

// A source of a new or rewritten oper, linked to the definition of the term it reads.
armir_Opnd* LinkedSrc(armir_Opnd* o, const armopt_LeaTerm& t) {
  if (!t.isLit_) armir_Region::linkUse(o, t.def_);
  return o;
}

struct Made {
  armir_Oper* oper;
  armir_Reg reg;
};

// A term in a register of its own: a mov of a literal, an lsl of a shifted register, or a
// mov of a plain one.
Made armopt_LeaMaterialiseTerm(armopt_LeaState* s, const armopt_LeaTerm& t, armir_Reg reg, armir_Oper* before) {
  armir_Region* r = s->region_;
  armir_Oper* o;
  if (t.isLit_) {
    const armir_Reg src = r->makeLiteral(t.lit_);
    o = r->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &src, 1, &reg, 1, before);
  } else if (t.shift_) {
    const armir_Reg srcs[2] = {RegOf(t), r->makeLiteral(t.shift_)};
    o = r->createOperN(ARMIR_OP_LSL, gArmirDefaultAttrs, srcs, 2, &reg, 1, before);
    LinkedSrc(o->srcs_, t);
  } else {
    const armir_Reg src = RegOf(t);
    o = r->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &src, 1, &reg, 1, before);
    LinkedSrc(o->srcs_, t);
  }
  Log(s, "==== Make new oper: ", o);
  return {o, reg};
}

// (X << x) + (Y << y) into a new V register, built before `before`.
Made Materialise(armopt_LeaState* s, armopt_LeaTerm x, armopt_LeaTerm y, armir_Oper* before) {
  armir_Region* r = s->region_;
  const auto plainReg = [](const armopt_LeaTerm& t) { return !t.isLit_ && t.shift_ == 0; };
  const auto shiftedReg = [](const armopt_LeaTerm& t) { return !t.isLit_ && t.shift_ != 0; };
  if ((x.isLit_ && plainReg(y)) || (shiftedReg(x) && (y.isLit_ || plainReg(y)))) {
    const armopt_LeaTerm t = x;
    x = y;
    y = t;
  }
  // A plain register plus 0 is that register: the accesses that share it address it
  // directly, with no copy in a register of its own.
  if (x.isLit_ && x.lit_ == 0 && plainReg(y)) return {y.def_, RegOf(y)};
  if (y.isLit_ && y.lit_ == 0 && plainReg(x)) return {x.def_, RegOf(x)};
  const armir_Reg n = r->newVReg();
  if (x.isLit_ && y.isLit_) return armopt_LeaMaterialiseTerm(s, Literal(x.lit_ + y.lit_), n, before);
  if (x.isLit_ && x.lit_ == 0) return armopt_LeaMaterialiseTerm(s, y, n, before);
  if (x.isLit_ || x.shift_) {
    const Made first = armopt_LeaMaterialiseTerm(s, x, r->newVReg(), before);
    x = Invalid();
    x.def_ = first.oper;
    x.dst_ = first.oper->dsts_;
    x.valid_ = 1;
  }
  armir_Oper* add;
  if (y.isLit_) {
    const armir_Reg srcs[2] = {RegOf(x), r->makeLiteral(y.lit_)};
    add = r->createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, srcs, 2, &n, 1, before);
  } else if (y.shift_) {
    const armir_Reg srcs[3] = {RegOf(x), RegOf(y), r->makeLiteral(y.shift_)};
    add = r->createOperN(ARMIR_OP_ADD, armir_OperAttrs(ARMIR_ATTR_SHIFTED), srcs, 3, &n, 1, before);
  } else {
    const armir_Reg srcs[2] = {RegOf(x), RegOf(y)};
    add = r->createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, srcs, 2, &n, 1, before);
  }
  LinkedSrc(add->src1(), x);
  LinkedSrc(add->src2(), y);
  Log(s, "==== Make new oper: ", add);
  return {add, n};
}

// The oper's first two sources become `first` and the term `second`.
void armopt_LeaSetAddress(armopt_LeaState* s, armir_Oper* o, Made first, const armopt_LeaTerm& second) {
  armir_Region* r = s->region_;
  r->removeSrc(o, o->srcs_);
  r->removeSrc(o, o->srcs_);
  const armir_Reg secondReg = second.isLit_ ? r->makeLiteral(second.lit_) : RegOf(second);
  LinkedSrc(r->prependSrc(o, secondReg), second);
  armir_Region::linkUse(r->prependSrc(o, first.reg), first.oper);
  const bool shifted = !second.isLit_ && second.shift_ != 0;
  armir_OperAttrs a = o->attrs();
  if (IsAccess(o->opcode_)) {
    a = shifted ? a | ARMIR_ATTR_SCALED : a & ~armir_OperAttrs(ARMIR_ATTR_SCALED);
    o->setAttrs(a);
    return;
  }
  armir_Opnd* third = o->src3();
  const bool thirdIsShift = third && third->ccUsage_ == 0;
  if (shifted) {
    const armir_Reg amount = r->makeLiteral(second.shift_);
    if (thirdIsShift) {
      armir_Region::unlinkUse(third);
      r->replaceSrcReg(third, amount);
    } else {
      r->insertSrcBefore(o, amount, third);
    }
    a = (a & ~armir_OperAttrs(3u << ARMIR_ATTR_SHIFT_SHIFT)) | ARMIR_ATTR_SHIFTED;
  } else {
    if (thirdIsShift) r->removeSrc(o, third);
    a &= ~armir_OperAttrs(ARMIR_ATTR_SHIFTED | (3u << ARMIR_ATTR_SHIFT_SHIFT));
  }
  o->setAttrs(a);
}

// Whether a term left over after regrouping fits the oper: an access takes a literal, a
// plain register, or a register scaled by its own size.
bool LeftOverFits(const armir_Oper* o, const armopt_LeaTerm& t) {
  if (!IsAccess(o->opcode_)) return true;
  return t.isLit_ || t.shift_ == 0 || t.shift_ == AccessLog2(o);
}

bool armopt_LeaRewriteOper(armopt_LeaState* s, armir_Oper* o) {
  armopt_LeaExprKey e, be, ie;
  if (!armopt_LeaDecompose(s->region_, o, &e)) return false;
  armopt_LeaCandidateTable::Entry* found[7] = {};
  armopt_LeaExprKey keys[7];
  armopt_LeaTerm leftOver[7];
  __builtin_memset(keys, 0, sizeof keys);
  __builtin_memset(leftOver, 0, sizeof leftOver);
  keys[0] = e;
  found[0] = s->table_.lookup(e);
  if (armopt_LeaExpandTerm(s, e.t1_, o, &be)) {
    keys[1] = be;
    keys[3] = Key(be.t1_, e.t2_), leftOver[3] = be.t2_;
    keys[4] = Key(be.t2_, e.t2_), leftOver[4] = be.t1_;
    found[1] = s->table_.lookup(keys[1]);
    found[3] = s->table_.lookup(keys[3]);
    found[4] = s->table_.lookup(keys[4]);
  }
  if (armopt_LeaExpandTerm(s, e.t2_, o, &ie)) {
    keys[2] = ie;
    keys[5] = Key(ie.t1_, e.t1_), leftOver[5] = ie.t2_;
    keys[6] = Key(ie.t2_, e.t1_), leftOver[6] = ie.t1_;
    found[2] = s->table_.lookup(keys[2]);
    found[5] = s->table_.lookup(keys[5]);
    found[6] = s->table_.lookup(keys[6]);
  }
  bool tried[7] = {};
  int chosen = -1;
  for (;;) {
    int best = -1;
    for (int i = 0; i < 7; ++i)
      if (found[i] && !tried[i] && (best < 0 || found[i]->count_ > found[best]->count_)) best = i;
    if (best < 0 || best <= 2) return false;
    tried[best] = true;
    if (!LeftOverFits(o, leftOver[best])) continue;
    if (found[best]->count_ <= 1) return false;
    chosen = best;
    break;
  }
  for (int i = 3; i < 7; ++i)
    if (found[i]) s->table_.release(keys[i]);
  if (o->opcode_ == ARMIR_OP_ADD && found[0]) s->table_.release(keys[0]);
  const Made n = Materialise(s, keys[chosen].t1_, keys[chosen].t2_, o);
  s->table_.add(keys[chosen]);
  Log(s, "==== Change oper  :", o);
  armopt_LeaSetAddress(s, o, n, leftOver[chosen]);
  Log(s, "     To oper      :", o);
  if (o->opcode_ == ARMIR_OP_ADD && armopt_LeaDecompose(s->region_, o, &e)) s->table_.add(e);
  return true;
}

// The scaled-index split's groups: accesses by index term and shift.
struct Group {
  armopt_LeaTerm index;
  armir_Oper** accesses;
  uint32_t count, cap;
};

// Whether two address operands hold one value: the same definition, or two opers that
// compute it alike from the same definitions and literals.
bool SameValue(const armir_Region* r, const armir_Opnd* a, const armir_Opnd* b) {
  if (a->reg_ == b->reg_ && a->def_ == b->def_) return a->def_ != nullptr;
  const armir_Oper* x = a->def_;
  const armir_Oper* y = b->def_;
  if (!x || !y || x->opcode_ != y->opcode_ || x->attrs() != y->attrs() || x->compCode_ || y->compCode_ ||
      DstCount(x) != 1 || DstCount(y) != 1 || kArmirOpInfo[x->opcode_].group_ > ARMIR_GROUP_MOVE)
    return false;
  const armir_Opnd* s = x->srcs_;
  const armir_Opnd* t = y->srcs_;
  for (; s && t; s = s->next_, t = t->next_) {
    if (armir_IsLiteral(s->reg_) || armir_IsLiteral(t->reg_)) {
      if (!armir_IsLiteral(s->reg_) || !armir_IsLiteral(t->reg_) || r->literalOf(s->reg_) != r->literalOf(t->reg_))
        return false;
    } else if (s->reg_ != t->reg_ || !s->def_ || s->def_ != t->def_) {
      return false;
    }
  }
  return !s && !t;
}

// Whether every access of the group reads one base: their scaled forms are then one address
// each already, and an lsl of the index would only add a word (an interpreter's handler
// loading and storing one slot of its stack, each access with its own copy of rsp - 88).
bool OneBase(const armir_Region* r, const Group& gr) {
  for (uint32_t i = 1; i < gr.count; ++i)
    if (!SameValue(r, gr.accesses[0]->src1(), gr.accesses[i]->src1())) return false;
  return true;
}

}  // namespace

// ---- Terms and keys ----------------------------------------------------------------------

bool armopt_LeaTerm::operator==(const armopt_LeaTerm& o) const {
  if (!valid_ || !o.valid_ || isLit_ != o.isLit_) return false;
  if (isLit_) return lit_ == o.lit_;
  return def_ == o.def_ && dst_ == o.dst_ && shift_ == o.shift_;
}

bool armopt_LeaExprKey::operator==(const armopt_LeaExprKey& o) const {
  return (t1_ == o.t1_ && t2_ == o.t2_) || (t1_ == o.t2_ && t2_ == o.t1_);
}

namespace {
uint32_t TermHash(const armopt_LeaTerm& t) {
  if (t.isLit_) return uint32_t(t.lit_);
  uint32_t p = 1;
  for (const armir_Def* d = t.def_->dsts_; d && d != t.dst_; d = d->next_) ++p;
  return t.shift_ >= 32 ? 0 : (p + t.def_->ident_ * 65536u) << t.shift_;
}
uint32_t Home(uint32_t h) { return (h + (h >> 4) + (h >> 8)) & 15; }
}  // namespace

uint32_t armopt_LeaExprKey::hash() const { return TermHash(t1_) + TermHash(t2_); }

// ---- Candidate table -----------------------------------------------------------------------

void armopt_LeaCandidateTable::init() {
  slotCount_ = kSlotStep;
  slots_ = static_cast<int32_t*>(mem_Alloc(2 * kSlotStep * sizeof(int32_t)));
  for (uint32_t i = 0; i < slotCount_; ++i) slots_[i] = -1;
  entryCap_ = kEntryStep;
  entryCount_ = 0;
  entries_ = static_cast<Entry*>(mem_Alloc(entryCap_ * sizeof(Entry)));
}

void armopt_LeaCandidateTable::clear() {
  for (uint32_t i = 0; i < slotCount_; ++i) slots_[i] = -1;
  entryCount_ = 0;
}

void armopt_LeaCandidateTable::free() {
  mem_Free(slots_);
  mem_Free(entries_);
  slots_ = nullptr;
  entries_ = nullptr;
}

void armopt_LeaCandidateTable::growSlots() {
  const uint32_t grown = slotCount_ + kSlotStep;
  auto* fresh = static_cast<int32_t*>(mem_Alloc((grown + 31) / 32 * 32 * sizeof(int32_t)));
  for (uint32_t i = 0; i < grown; ++i) fresh[i] = i < slotCount_ ? slots_[i] : -1;
  mem_Free(slots_);
  slots_ = fresh;
  slotCount_ = grown;
}

void armopt_LeaCandidateTable::add(const armopt_LeaExprKey& key) {
  const uint32_t h = key.hash();
  int32_t reuse = -1;  // first empty or removed slot of the chain
  uint32_t i = Home(h);
  for (;; i += kSlotStep) {
    if (i >= slotCount_) growSlots();
    const int32_t at = slots_[i];
    if (at < 0 || entries_[at].removed_) {
      if (reuse < 0) reuse = int32_t(i);
      if (at < 0) break;
      continue;
    }
    Entry& e = entries_[at];
    if (e.hash_ != h) continue;
    if (e.key_ == key) {
      ++e.count_;
    } else {
      e.key_ = key;
      e.count_ = 1;
    }
    return;
  }
  if (entryCount_ == entryCap_) {
    auto* grown = static_cast<Entry*>(mem_Alloc((entryCap_ + kEntryStep) * sizeof(Entry)));
    qlibc_memcpy(grown, entries_, entryCount_ * sizeof(Entry));
    mem_Free(entries_);
    entries_ = grown;
    entryCap_ += kEntryStep;
  }
  Entry& e = entries_[entryCount_];
  e.hash_ = h;
  e.key_ = key;
  e.count_ = 1;
  e.removed_ = 0;
  slots_[reuse] = int32_t(entryCount_++);
}

armopt_LeaCandidateTable::Entry* armopt_LeaCandidateTable::lookup(const armopt_LeaExprKey& key) {
  const uint32_t h = key.hash();
  for (uint32_t i = Home(h); i < slotCount_; i += kSlotStep) {
    const int32_t at = slots_[i];
    if (at < 0) return nullptr;
    Entry& e = entries_[at];
    if (!e.removed_ && e.hash_ == h && e.key_ == key) return &e;
  }
  return nullptr;
}

void armopt_LeaCandidateTable::release(const armopt_LeaExprKey& key) {
  Entry* e = lookup(key);
  if (!e) return;
  if (e->count_) --e->count_;
  if (e->count_ == 0) e->removed_ = 1;
}

// ---- The node passes -------------------------------------------------------------------------

void armopt_LeaExprCollect(armopt_LeaState* s, armir_Node* node) {
  s->table_.clear();
  for (armir_Oper* o = node->first_->next_; o && o != node->last_; o = o->next_)
    if (DstCount(o) <= 1) armopt_LeaRegisterOper(s, o);
  for (armir_Oper* o = node->first_->next_; o && o != node->last_; o = o->next_) {
    if (DstCount(o) > 1 || !armir_Cfg::isMarked(o->markers_, s->candidate_)) continue;
    o->markers_[s->candidate_ & 3] = 0;
    armir_Cfg::mark(o->markers_, s->done_);
    if (!armopt_LeaRewriteOper(s, o)) armopt_LeaReleaseOper(s, o);
  }
}

void armopt_LeaExpr(armopt_LeaState* s, armir_Node* node) {
  armir_Region* r = s->region_;
  uint32_t groupCount = 0, groupCap = 16;
  auto* groups = static_cast<Group*>(mem_Alloc(groupCap * sizeof(Group)));
  for (armir_Oper* o = node->first_->next_; o && o != node->last_; o = o->next_) {
    if (!IsAccess(o->opcode_) || !o->src2()) continue;
    armopt_LeaTerm t = armopt_LeaTermOf(r, o->src2());
    if (!t.valid_ || t.isLit_ || !(o->attrs() & ARMIR_ATTR_SCALED)) continue;
    t.shift_ = uint8_t(AccessLog2(o));
    if (t.shift_ == 0) continue;
    // The base becomes the unscaled index: only a register that one exists for (not R31,
    // which there would read as zero).
    const armir_Opnd* base = o->src1();
    if (!base || !base->def_ || base->reg_ == kArmirR31) continue;
    uint32_t g = 0;
    while (g < groupCount && !(groups[g].index == t)) ++g;
    if (g == groupCount) {
      if (groupCount == groupCap) {
        auto* grown = static_cast<Group*>(mem_Alloc((groupCap + 16) * sizeof(Group)));
        qlibc_memcpy(grown, groups, groupCount * sizeof(Group));
        mem_Free(groups);
        groups = grown;
        groupCap += 16;
      }
      groups[g].index = t;
      groups[g].count = 0;
      groups[g].cap = 8;
      groups[g].accesses = static_cast<armir_Oper**>(mem_Alloc(8 * sizeof(armir_Oper*)));
      ++groupCount;
    }
    Group& gr = groups[g];
    if (gr.count == gr.cap) {
      auto* grown = static_cast<armir_Oper**>(mem_Alloc((gr.cap + 8) * sizeof(armir_Oper*)));
      qlibc_memcpy(grown, gr.accesses, gr.count * sizeof(armir_Oper*));
      mem_Free(gr.accesses);
      gr.accesses = grown;
      gr.cap += 8;
    }
    gr.accesses[gr.count++] = o;
  }
  for (uint32_t g = 0; g < groupCount; ++g) {
    Group& gr = groups[g];
    if (gr.count >= 2 && !OneBase(r, gr)) {
      ++gZorOptStats.leaexpr_sc2lsl_num;
      for (uint32_t i = 0; i < gr.count; ++i) {
        armir_Oper* o = gr.accesses[i];
        ++gZorOptStats.leaexpr_sc2lsl_opers;
        const Made lsl = armopt_LeaMaterialiseTerm(s, gr.index, r->newVReg(), o);
        Log(s, "==== Change oper  :", o);
        const armopt_LeaTerm base = armopt_LeaTermOf(r, o->src1());
        armopt_LeaSetAddress(s, o, lsl, base);
        Log(s, "     To oper      :", o);
      }
    }
    mem_Free(gr.accesses);
  }
  mem_Free(groups);
}

void armopt_LeaExprStage(armir_Region* region) {
  constexpr uint32_t kNeeded = ARMIR_REGION_CONVERTED | ARMIR_REGION_DEFUSE;
  if ((region->flags_ & kNeeded) != kNeeded || option_IsInTrueList("leaexpr_d")) return;
  armir_Cfg& g = region->cfg_;
  armopt_LeaState s;
  s.region_ = region;
  s.verbose_ = option_IsInTrueList("leaexpr_v");
  s.table_.init();
  s.candidate_ = armir_Cfg::allocMarker(&region->operMarkers_);
  s.done_ = armir_Cfg::allocMarker(&region->operMarkers_);
  g.numberNodes();
  g.computeDominators();
  for (int32_t i = g.orderCount_ - 1; i >= 0; --i) {
    armir_Node* n = g.order_[i];
    if (!n->first_ || n == g.start_ || n == g.stop_) continue;
    armopt_LeaExprCollect(&s, n);
    armopt_LeaExprCollect(&s, n);
    armopt_LeaExpr(&s, n);
  }
  g.releaseNumbering();
  armir_Cfg::releaseMarker(region, s.done_);
  armir_Cfg::releaseMarker(region, s.candidate_);
  s.table_.free();
}
