// Common-subexpression elimination and literal sharing ("cse", "cse_lits").
//
// Literal moves are shared per node: after "rename" every V register is one web, so the
// first move of a value can serve every later reader in the node. Equal computations are
// found through the def-use links: a candidate's partner reads the same definitions, so it
// is one of the other users of the candidate's first defined source, and it must come
// first on every path (earlier in the node, or in a dominating node). Large constants are
// what AArch64 pays most for: literal bases in one page share one move, accesses with
// out-of-range offsets share one anchor register, and after "expand" an offset that needs
// several move instructions becomes one add of its page part and a small immediate.
#include "optimizer/passes/armopt_cse.h"

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/mem_alloc.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"

namespace {

// A pair further apart than this is not worth the redefinition walks.
constexpr uint64_t kMaxDistance = 300;
// Attribute bits that make two opers compute the same thing: the whole low word and the
// low ten bits of the high half (carry-in, rounding, second lane).
constexpr uint32_t kAttrHiCompared = 0x3FF;

bool LinkedArmir(const armir_Region* region) {
  constexpr uint32_t kNeeded = ARMIR_REGION_CONVERTED | ARMIR_REGION_DEFUSE;
  return (region->flags_ & kNeeded) == kNeeded;
}

bool IsDefaultAttrs(const armir_Oper* o) {
  return o->attrs_ == uint32_t(gArmirDefaultAttrs) &&
         (o->attrsHi_ & kAttrHiCompared) == (uint32_t(gArmirDefaultAttrs >> 32) & kAttrHiCompared);
}

bool SameAttrs(const armir_Oper* a, const armir_Oper* b) {
  return a->attrs_ == b->attrs_ && (a->attrsHi_ & kAttrHiCompared) == (b->attrsHi_ & kAttrHiCompared);
}

uint32_t CountDsts(const armir_Oper* o) {
  uint32_t n = 0;
  for (const armir_Def* d = o->dsts_; d; d = d->next_) ++n;
  return n;
}

uint32_t CountSrcs(const armir_Oper* o) {
  uint32_t n = 0;
  for (const armir_Opnd* s = o->srcs_; s; s = s->next_) ++n;
  return n;
}

bool IsSingleDefV(const armir_Region* r, armir_Reg reg) {
  return armir_RegKindOf(reg) == ARMIR_REG_V && r->regs_.use(reg).defs_ == 1;
}

bool IsPlainAccess(uint32_t op) {
  switch (op) {
    case ARMIR_OP_LDR: case ARMIR_OP_STR: case ARMIR_OP_LDP: case ARMIR_OP_STP:
    case ARMIR_OP_VLDR: case ARMIR_OP_VSTR:
      return true;
    default:
      return false;
  }
}

// The value a mov or mvn of a literal leaves in its register; false for other opers.
bool LiteralMoveValue(const armir_Region* r, const armir_Oper* o, uint64_t* value) {
  if (o->opcode_ != ARMIR_OP_MOV && o->opcode_ != ARMIR_OP_MVN) return false;
  const armir_Opnd* s = o->srcs_;
  if (!s || s->next_ || !armir_IsLiteral(s->reg_) || CountDsts(o) != 1) return false;
  const bool t32 = (o->attrs_ & ARMIR_ATTR_T32) != 0;
  uint64_t v = r->literalOf(s->reg_);
  if (o->opcode_ == ARMIR_OP_MVN) v = ~v;
  *value = t32 ? v & 0xFFFFFFFFu : v;
  return true;
}

bool HasPhiUser(const armir_Oper* o) {
  for (armir_Opnd* u = o->firstUse(); u; u = o->nextUse(u))
    if (u->user_->opcode_ == ARMIR_OP_PHI) return true;
  return false;
}

// A literal move whose register may be shared: a V result that no phi reads.
bool ShareableMove(const armir_Region* r, const armir_Oper* o, uint64_t* value) {
  return LiteralMoveValue(r, o, value) && armir_RegKindOf(o->dsts_->reg_) == ARMIR_REG_V && !HasPhiUser(o);
}

void Log(const armir_Region* r, bool on, const char* text, const armir_Oper* o) {
  if (!on) return;
  qlibc_fprintf(gZorOptDumpStream, "%s", text);
  r->printOper(gZorOptDumpStream, o, false);
}

// A growable list of opers from the allocator.
struct OperList {
  armir_Oper** items_ = nullptr;
  uint64_t* values_ = nullptr;
  uint32_t count_ = 0, cap_ = 0;

  void push(armir_Oper* o, uint64_t v = 0) {
    if (count_ == cap_) {
      const uint32_t cap = cap_ + 32;
      auto* items = static_cast<armir_Oper**>(mem_Alloc(cap * sizeof(armir_Oper*)));
      auto* values = static_cast<uint64_t*>(mem_Alloc(cap * sizeof(uint64_t)));
      for (uint32_t i = 0; i < count_; ++i) {
        items[i] = items_[i];
        values[i] = values_[i];
      }
      if (items_) mem_Free(items_);
      if (values_) mem_Free(values_);
      items_ = items;
      values_ = values;
      cap_ = cap;
    }
    items_[count_] = o;
    values_[count_++] = v;
  }
  void removeAt(uint32_t i) {
    for (uint32_t j = i + 1; j < count_; ++j) {
      items_[j - 1] = items_[j];
      values_[j - 1] = values_[j];
    }
    --count_;
  }
  bool contains(const armir_Oper* o) const {
    for (uint32_t i = 0; i < count_; ++i)
      if (items_[i] == o) return true;
    return false;
  }
  void free() {
    if (items_) mem_Free(items_);
    if (values_) mem_Free(values_);
    items_ = nullptr;
    values_ = nullptr;
    count_ = cap_ = 0;
  }
};

// Value-keyed open hash table: 16 home slots, probed in steps of 16, grown by 16 slots.
struct ValueTable {
  struct Slot {
    uint64_t key_;
    armir_Oper* oper_;  // literal table: the first move of the value
    OperList* list_;    // page table: the moves in the page
    bool used_;
  };
  Slot* slots_ = nullptr;
  uint32_t size_ = 0;

  static uint32_t Home(uint64_t v) {
    const uint32_t w = uint32_t(v);
    return ((w & 15) + (w >> 4) + (w >> 8)) & 15;
  }
  void grow() {
    const uint32_t size = size_ + 16;
    auto* slots = static_cast<Slot*>(mem_Alloc(size * sizeof(Slot)));
    for (uint32_t i = 0; i < size; ++i) slots[i] = Slot{0, nullptr, nullptr, false};
    for (uint32_t i = 0; i < size_; ++i) slots[i] = slots_[i];
    if (slots_) mem_Free(slots_);
    slots_ = slots;
    size_ = size;
  }
  // The slot of the key, or a free slot on its probe sequence when absent (made).
  Slot* find(uint64_t key, bool make) {
    if (!size_) grow();
    for (;;) {
      for (uint32_t i = Home(key); i < size_; i += 16) {
        if (slots_[i].used_ && slots_[i].key_ == key) return &slots_[i];
        if (!slots_[i].used_) {
          if (!make) return nullptr;
          slots_[i] = Slot{key, nullptr, nullptr, true};
          return &slots_[i];
        }
      }
      if (!make) return nullptr;
      grow();
    }
  }
  void clear() {
    for (uint32_t i = 0; i < size_; ++i) {
      if (slots_[i].list_) {
        slots_[i].list_->free();
        mem_Free(slots_[i].list_);
      }
      slots_[i] = Slot{0, nullptr, nullptr, false};
    }
  }
  void free() {
    clear();
    if (slots_) mem_Free(slots_);
    slots_ = nullptr;
    size_ = 0;
  }
};

// Whether reg is written between from and to (both excluded), under a marker of its own.
bool Redefined(armir_Region* r, armir_Oper* from, armir_Oper* to, armir_Reg reg) {
  const uint32_t marker = armir_Cfg::allocMarker(&r->operMarkers_);
  const bool written = armir_RedefinedBetween(r, from, to, reg, marker);
  armir_Cfg::releaseMarker(r, marker);
  return written;
}

// Every reader of from's result reads reg, written by to, instead.
void RedirectUses(armir_Region* r, armir_Oper* from, armir_Oper* to, armir_Reg reg) {
  for (armir_Opnd* u = from->firstUse(); u; u = from->nextUse(u))
    if (u->reg_ != reg) r->replaceSrcReg(u, reg);
  armir_Oper::moveUsesTo(from, to);
}

// An operand now reads reg as written by def (or nothing tracked when def is null).
void Relink(armir_Region* r, armir_Opnd* o, armir_Reg reg, armir_Oper* def) {
  armir_Region::unlinkUse(o);
  if (o->reg_ != reg) r->replaceSrcReg(o, reg);
  if (def) armir_Region::linkUse(o, def);
}

// ---- Literal moves per node ---------------------------------------------------------------

// Whether the later move's readers can read the earlier move's register. After "rename" the
// earlier register is one web and nothing writes it again; without "rename" (or for an IR
// built otherwise) the register must at least hold its value through the node, and every
// reader must be in the node.
bool CanShareWith(const armir_Region* r, const armir_Oper* earlier, const armir_Oper* later) {
  const armir_Reg reg = earlier->dsts_->reg_;
  if (IsSingleDefV(r, reg)) return true;
  const armir_Node* node = earlier->node_;
  for (const armir_Oper* o = earlier->next_; o && o != node->last_; o = o->next_)
    if (o != later && armir_DefinesReg(r, o, reg)) return false;
  for (armir_Opnd* u = later->firstUse(); u; u = later->nextUse(u))
    if (u->user_->node_ != node || u->ccUsage_ != 0) return false;
  return true;
}

// Whether every reader of a literal move uses it as the base of a plain access whose offset
// is a literal: the move's value may then be moved into the offsets.
bool OnlyLiteralBases(const armir_Oper* mov) {
  if (!mov->hasUses()) return false;
  for (armir_Opnd* u = mov->firstUse(); u; u = mov->nextUse(u)) {
    const armir_Oper* user = u->user_;
    if (!IsPlainAccess(user->opcode_) || user->src1() != u || u->ccUsage_ != 0) return false;
    if (user->attrs_ & (ARMIR_ATTR_SCALED | ARMIR_ATTR_SHIFTED)) return false;
    const armir_Opnd* off = user->src2();
    if (!off || !armir_IsLiteral(off->reg_) || off->reg_ == u->reg_) return false;
  }
  return true;
}

// Whether every access through the move can take its offset plus delta as its immediate.
bool UsesAbsorb(const armir_Region* r, const armir_Oper* mov, uint64_t delta) {
  for (armir_Opnd* u = mov->firstUse(); u; u = mov->nextUse(u)) {
    const armir_Oper* user = u->user_;
    const uint64_t off = r->literalOf(user->src2()->reg_);
    if (!armir_ImmFitsFormat(user->opcode_, user->attrs(), off + delta)) return false;
  }
  return true;
}

// Literal bases in one 4 KB page: one move of the smallest value serves them all, the
// differences going into the accesses' offsets.
void armopt_CsePageGroups(armir_Region* r, ValueTable* pages) {
  for (uint32_t i = 0; i < pages->size_; ++i) {
    ValueTable::Slot& slot = pages->slots_[i];
    if (!slot.used_ || !slot.list_) continue;
    const uint64_t page = slot.key_;
    OperList kept;
    for (uint32_t k = 0; k < slot.list_->count_; ++k) {
      armir_Oper* mov = slot.list_->items_[k];
      const uint64_t v = slot.list_->values_[k];
      if (UsesAbsorb(r, mov, v - page)) kept.push(mov, v);
    }
    // The accesses take their distance from the smallest value, not from the page start:
    // that distance must fit too (a scaled offset must stay aligned), so a move that does
    // not fit leaves the group and the smallest value is taken again.
    uint64_t c = 0;
    for (bool changed = true; changed && kept.count_ >= 2;) {
      changed = false;
      c = kept.values_[0];
      for (uint32_t k = 1; k < kept.count_; ++k)
        if (kept.values_[k] < c) c = kept.values_[k];
      for (uint32_t k = 0; k < kept.count_; ++k) {
        if (UsesAbsorb(r, kept.items_[k], kept.values_[k] - c)) continue;
        kept.removeAt(k);
        changed = true;
        break;
      }
    }
    if (kept.count_ >= 2) {
      armir_Oper* first = kept.items_[0];
      const armir_Reg n = r->newVReg();
      armir_Oper* shared = r->createOper1(ARMIR_OP_MOV, gArmirDefaultAttrs, r->makeLiteral(c), &n, 1, first);
      shared->guestAddr_ = first->guestAddr_;
      for (uint32_t k = 0; k < kept.count_; ++k) {
        armir_Oper* mov = kept.items_[k];
        const uint64_t delta = kept.values_[k] - c;
        for (armir_Opnd* u = mov->firstUse(); u; u = mov->nextUse(u)) {
          armir_Opnd* off = u->user_->src2();
          r->replaceSrcReg(off, r->makeLiteral(r->literalOf(off->reg_) + delta));
        }
        RedirectUses(r, mov, shared, n);
      }
    }
    kept.free();
  }
}

// Constant-offset splitting after "expand": base + d, with d in a register from a move that
// needs several instructions, becomes (base + page part of d) + small immediate.
void SplitOffset(armir_Region* r, armir_Oper* mov);

void ShareLiterals(armir_Region* r, armir_Node* node, uint32_t mode, ValueTable* lits, ValueTable* pages) {
  lits->clear();
  pages->clear();
  for (armir_Oper* o = node->first_->next_; o && o != node->last_;) {
    armir_Oper* next = o->next_;
    uint64_t v;
    if (!ShareableMove(r, o, &v)) {
      o = next;
      continue;
    }
    ValueTable::Slot* slot = lits->find(v, true);
    if (slot->oper_ && CanShareWith(r, slot->oper_, o)) {
      RedirectUses(r, o, slot->oper_, slot->oper_->dsts_->reg_);
      r->deleteOper(o);
      o = next;
      continue;
    }
    if (!slot->oper_) slot->oper_ = o;
    if (mode == 0 && o->opcode_ == ARMIR_OP_MOV && v >= 4096 && OnlyLiteralBases(o)) {
      ValueTable::Slot* page = pages->find(v & ~uint64_t(0xFFF), true);
      if (!page->list_) {
        page->list_ = static_cast<OperList*>(mem_Alloc(sizeof(OperList)));
        *page->list_ = OperList();
      }
      page->list_->push(o, v);
    }
    o = next;
  }
  if (mode == 0) {
    armopt_CsePageGroups(r, pages);
    return;
  }
  for (armir_Oper* o = node->first_->next_; o && o != node->last_;) {
    armir_Oper* next = o->next_;
    SplitOffset(r, o);
    o = next;
  }
}

// ---- Base plus constant ---------------------------------------------------------------------

// The users of a literal move when every one addresses the same base plus the move's result,
// in the node of the first; empty otherwise.
void armopt_CseOffsetChain(const armir_Region* r, const armir_Oper* mov, OperList* chain) {
  chain->count_ = 0;
  const armir_Opnd* first = mov->firstUse();
  if (!first) return;
  const armir_Oper* lead = first->user_;
  const armir_Opnd* leadBase = lead->src1();
  if (!leadBase || !leadBase->def_ || leadBase->def_ == mov) return;
  for (armir_Opnd* u = mov->firstUse(); u; u = mov->nextUse(u)) {
    armir_Oper* user = u->user_;
    uint64_t c;
    if (user->opcode_ == ARMIR_OP_PHI || u->ccUsage_ != 0 || user->src2() != u || user->node_ != lead->node_ ||
        !armopt_CseBaseOffset(r, user, &c) || user->src1()->reg_ != leadBase->reg_ ||
        user->src1()->def_ != leadBase->def_ || chain->contains(user)) {
      chain->count_ = 0;
      return;
    }
    chain->push(user, c);
  }
}

void SplitOffset(armir_Region* r, armir_Oper* mov) {
  if (mov->opcode_ != ARMIR_OP_MOV || !IsDefaultAttrs(mov) || CountDsts(mov) != 1) return;
  const armir_Opnd* src = mov->srcs_;
  if (!src || src->next_ || !armir_IsLiteral(src->reg_) || armir_RegKindOf(mov->dsts_->reg_) != ARMIR_REG_V) return;
  const armir_Opnd* firstUse = mov->firstUse();
  if (!firstUse || firstUse->user_->opcode_ == ARMIR_OP_PHI || firstUse->user_->src2() != firstUse) return;
  const uint64_t d = r->literalOf(src->reg_);
  if (armir_MovWideCost(d, true) == 1) return;
  OperList users;
  armopt_CseOffsetChain(r, mov, &users);
  if (users.count_ == 0) return users.free();
  uint64_t hi, lo;
  uint32_t op;
  if (int64_t(d) >= 0) {
    hi = d & ~uint64_t(0xFFF);
    lo = d & 0xFFF;
    op = ARMIR_OP_ADD;
  } else {
    hi = ((uint64_t(0) - d) & ~uint64_t(0xFFF)) + 4096;
    lo = d + hi;
    op = ARMIR_OP_SUB;
  }
  bool ok = armir_ImmFitsFormat(op, gArmirDefaultAttrs, hi);
  bool nextIsUser = false;
  for (uint32_t i = 0; ok && i < users.count_; ++i) {
    ok = armir_FitsImmediate(users.items_[i], lo);
    nextIsUser |= users.items_[i] == mov->next_;
  }
  if (ok && nextIsUser) {
    armir_Opnd* base = users.items_[0]->src1();
    const armir_Reg n = r->newVReg();
    armir_Oper* anchor = r->createOper2(op, gArmirDefaultAttrs, base->reg_, r->makeLiteral(hi), &n, 1, mov);
    anchor->guestAddr_ = users.items_[0]->guestAddr_;
    armir_Region::linkUse(anchor->src1(), base->def_);
    const armir_Reg loLit = r->makeLiteral(lo);
    for (uint32_t i = 0; i < users.count_; ++i) {
      armir_Oper* u = users.items_[i];
      Relink(r, u->src1(), n, anchor);
      Relink(r, u->src2(), loLit, nullptr);
    }
    r->deleteOper(mov);
  }
  users.free();
}

// ---- Repeated computations over the dominator tree ----------------------------------------

struct DomState {
  armir_Region* r;
  uint32_t marker;  // opers already numbered
  uint32_t pos;     // temporary attribute: the oper's position
  bool fpOk;        // no rounding-mode write in the region: FP results depend on operands only
  bool verbose;
};

bool SameOperands(const armir_Region* r, const armir_Oper* y, const armir_Oper* l) {
  if (CountSrcs(y) != CountSrcs(l)) return false;
  for (const armir_Opnd *a = y->srcs_, *b = l->srcs_; a; a = a->next_, b = b->next_) {
    uint64_t va, vb;
    if (armopt_CseLiteralOf(r, a, &va)) {
      if (!armopt_CseLiteralOf(r, b, &vb) || va != vb) return false;
      continue;
    }
    if (!armir_IsTrackedReg(a->reg_) || a->reg_ != b->reg_ || !a->def_ || a->def_ != b->def_) return false;
  }
  return true;
}

// A load of guest memory that a load of the same place before it on every path may stand
// for: a plain ldr into one register, no write-back.
bool LoadCandidate(const armir_Oper* y) {
  return y->opcode_ == ARMIR_OP_LDR && !(y->attrs() & ARMIR_ATTR_HOST) && y->dsts_ && !y->dsts_->next_ &&
         !kArmirOpInfo[y->opcode_].writeback_;
}

// Whether an oper between two loads of one place keeps the second's value the first's: it
// touches no memory and leaves the region nowhere. With any other access between them the
// two could not be one read in any order another thread's stores might be seen in.
bool KeepsMemory(const armir_Oper* o) {
  switch (kArmirOpInfo[o->opcode_].group_) {
    case ARMIR_GROUP_ALU: case ARMIR_GROUP_SHIFT: case ARMIR_GROUP_BITFIELD: case ARMIR_GROUP_COMPARE:
    case ARMIR_GROUP_MULDIV: case ARMIR_GROUP_MOVE: case ARMIR_GROUP_GUESTFLAGS: case ARMIR_GROUP_PSEUDO:
      return o->opcode_ != ARMIR_OP_EUSE;
    default:
      return o->opcode_ == ARMIR_OP_BRANCH || o->opcode_ == ARMIR_OP_CBRANCH || o->opcode_ == ARMIR_OP_VPI;
  }
}

// Whether every path that reaches `o` (walking back from it, o included) from the region's
// start passes `from`, and every oper on it after `from` keeps memory.
bool KeptBackFrom(const armir_Oper* from, const armir_Oper* o, uint32_t marker) {
  for (; o; o = o->prev_) {
    if (o == from || armir_Cfg::isMarked(o->markers_, marker)) return true;
    armir_Cfg::mark(const_cast<armir_Oper*>(o)->markers_, marker);
    if (o->opcode_ == ARMIR_OP_BEGIN) {
      const armir_Node* node = o->node_;
      if (!node || !node->preds_[ARMIR_EDGE_FLOW].head_) return false;
      for (const armir_Edge* e = node->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_)
        if (!e->from_->last_ || !KeptBackFrom(from, e->from_->last_, marker)) return false;
      return true;
    }
    if (!KeepsMemory(o)) return false;
  }
  return false;
}

bool Candidate(const DomState& s, const armir_Oper* y) {
  if (LoadCandidate(y)) return true;
  const uint32_t group = kArmirOpInfo[y->opcode_].group_;
  const bool kind = group <= ARMIR_GROUP_MOVE || ((group == ARMIR_GROUP_FP || group == ARMIR_GROUP_SIMD) && s.fpOk);
  if (!kind || y->opcode_ == ARMIR_OP_VMSR || y->compCode_ || CountDsts(y) != 1) return false;
  if (armir_HasSideEffects(s.r, y)) return false;
  if (y->opcode_ == ARMIR_OP_CMP && y->next_) {
    for (const armir_Opnd* u = y->next_->srcs_; u; u = u->next_)
      if (u->def_ == y) return false;
  }
  return true;
}

// Whether a's node strictly dominates b's node.
bool StrictlyDominates(const armir_Node* a, const armir_Node* b) {
  if (a == b) return false;
  while (b && b->domDepth_ > a->domDepth_) {
    const armir_Edge* e = b->preds_[ARMIR_EDGE_DOM].head_;
    b = e ? e->from_ : nullptr;
  }
  return b == a;
}

uint32_t LoopDepth(const armir_Node* n) { return n->loop_ ? n->loop_->depth_ : 0; }

armir_Oper* FindEqual(const DomState& s, armir_Oper* y) {
  const armir_Opnd* first = y->srcs_;
  while (first && !first->def_) first = first->next_;
  if (!first) return nullptr;
  armir_Oper* d = first->def_;
  for (armir_Opnd* u = d->firstUse(); u; u = d->nextUse(u)) {
    armir_Oper* l = u->user_;
    if (l == y || l->opcode_ != y->opcode_ || l->opcode_ == ARMIR_OP_PHI || !l->node_ || !SameAttrs(l, y) ||
        CountDsts(l) != 1 || !SameOperands(s.r, y, l))
      continue;
    // A computation nothing reads any more, inside a loop y's node is not in: taking it would
    // keep it in the loop's body for the code after the loop.
    if (!l->hasUses() && LoopDepth(l->node_) > LoopDepth(y->node_)) continue;
    const bool before = l->node_ == y->node_ ? armir_Cfg::isMarked(l->markers_, s.marker)
                                             : StrictlyDominates(l->node_, y->node_);
    if (before) return l;
  }
  return nullptr;
}

bool IsGeneralKind(armir_Reg reg) {
  const uint32_t k = armir_RegKindOf(reg);
  return (k == ARMIR_REG_QG || k == ARMIR_REG_VQG || k == ARMIR_REG_V || k == ARMIR_REG_R) && reg != kArmirR31;
}

// Whether every reader of y's result may read z instead: it is no phi, call or written-back
// operand, and neither y's register nor z is written again before it.
bool UsesMayReadZ(DomState& s, armir_Oper* y, armir_Reg z) {
  const armir_Reg w = y->dsts_->reg_;
  const uint32_t k = armir_RegKindOf(w);
  if (!armir_IsTrackedReg(w) || k == ARMIR_REG_QG || k == ARMIR_REG_SIMDG || k == ARMIR_REG_CR) return false;
  for (armir_Opnd* u = y->firstUse(); u; u = y->nextUse(u)) {
    const armir_Oper* user = u->user_;
    if (user->opcode_ == ARMIR_OP_PHI || user->opcode_ == ARMIR_OP_MCALL || kArmirOpInfo[user->opcode_].writeback_)
      return false;
  }
  const bool checkW = !IsSingleDefV(s.r, w), checkZ = !IsSingleDefV(s.r, z);
  if (!checkW && !checkZ) return true;
  for (armir_Opnd* u = y->firstUse(); u; u = y->nextUse(u)) {
    if (checkW && Redefined(s.r, y, u->user_, w)) return false;
    // The readers will read z: a write of z after y would hand them another value.
    if (checkZ && Redefined(s.r, y, u->user_, z)) return false;
  }
  return true;
}

void DropLoad(armir_Region* r, armir_Oper* y, bool wasLoad) {
  if (wasLoad && y->compCode_) r->deleteCompCode(y);
}

void Examine(DomState& s, armir_Oper* y) {
  armir_Region* r = s.r;
  if (!Candidate(s, y)) return;
  armir_Oper* l = FindEqual(s, y);
  if (!l) return;
  if (y->tmpAttrs_[s.pos] > l->tmpAttrs_[s.pos] + kMaxDistance) return;
  ++gZorOptStats.cse_hard_analysis_num;
  const armir_Reg z = l->dsts_->reg_;
  if (!armir_IsTrackedReg(z)) return;
  if (!IsSingleDefV(r, z) && Redefined(r, l, y, z)) return;
  if (armir_RegKindOf(z) == ARMIR_REG_CV && l->node_ != y->node_) return;
  const bool wasLoad = LoadCandidate(y);
  if (wasLoad) {
    // The second read cannot fault where the first did not: its compensation code goes with
    // it (DropLoad).
    const uint32_t marker = armir_Cfg::allocMarker(&r->operMarkers_);
    const bool kept = KeptBackFrom(l, y->prev_, marker);
    armir_Cfg::releaseMarker(r, marker);
    if (!kept) return;
  }
  const armir_Reg w = y->dsts_->reg_;
  if (w == z || UsesMayReadZ(s, y, z)) {
    Log(r, s.verbose, "Delete oper: ", y);
    Log(r, s.verbose, "Use oper: ", l);
    RedirectUses(r, y, l, z);
    DropLoad(r, y, wasLoad);
    r->deleteOper(y);
    ++gZorOptStats.cse_deleted_opers_num;
    return;
  }
  if (y->opcode_ == ARMIR_OP_MOV || !IsGeneralKind(w) || !IsGeneralKind(z)) return;
  Log(r, s.verbose, "Delete oper: ", y);
  armir_Oper* mov = r->createOper1(ARMIR_OP_MOV, gArmirDefaultAttrs, z, &w, 1, y);
  mov->guestAddr_ = y->guestAddr_;
  armir_Region::linkUse(mov->srcs_, l);
  for (uint32_t m = 0; m < kArmirMarkerSlots; ++m) mov->markers_[m] = y->markers_[m];
  mov->tmpAttrs_[s.pos] = y->tmpAttrs_[s.pos];
  armir_Oper::moveUsesTo(y, mov);
  Log(r, s.verbose, "Replace with: ", mov);
  DropLoad(r, y, wasLoad);
  r->deleteOper(y);
  ++gZorOptStats.cse_changed_to_move_num;
  // A load into a guest register: its readers on the main path read the first load's value,
  // which nothing writes again, so that the move is left to the exits that take the guest
  // register ("move_to_cc" sinks it into their compensation code).
  if (!wasLoad || !IsSingleDefV(r, z)) return;
  constexpr uint32_t kMaxReaders = 8;
  armir_Opnd* readers[kMaxReaders];
  uint32_t n = 0;
  for (armir_Opnd* u = mov->firstUse(); u && n < kMaxReaders; u = mov->nextUse(u)) {
    const armir_Oper* user = u->user_;
    if (u->ccUsage_ != 0 || user->opcode_ == ARMIR_OP_PHI || user->opcode_ == ARMIR_OP_EUSE ||
        user->opcode_ == ARMIR_OP_MCALL || kArmirOpInfo[user->opcode_].writeback_)
      continue;
    readers[n++] = u;
  }
  for (uint32_t i = 0; i < n; ++i) Relink(r, readers[i], z, l);
}

bool WritesRoundingMode(const armir_Region* r) {
  for (const armir_Node* n = r->cfg_.nodesHead_; n; n = n->next_) {
    if (!n->first_) continue;
    for (const armir_Oper* o = n->first_; o && o != n->last_; o = o->next_)
      if (o->opcode_ == ARMIR_OP_VMSR) return true;
  }
  return false;
}

void EliminateRepeated(armir_Region* r) {
  armir_Cfg& g = r->cfg_;
  g.numberNodes();
  g.computeDominators();
  DomState s{r, armir_Cfg::allocMarker(&r->operMarkers_), armir_Cfg::allocTmpAttr(&r->operAttrFree_),
             !WritesRoundingMode(r), option_IsInTrueList("cse_v")};
  for (int32_t i = g.orderCount_ - 1; i >= 0; --i) {
    armir_Node* node = g.order_[i];
    if (!node->first_) continue;
    uint64_t pos = 0;
    for (armir_Edge* e = node->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
      const armir_Oper* end = e->from_->last_;
      if (end && armir_Cfg::isMarked(end->markers_, s.marker) && end->tmpAttrs_[s.pos] > pos)
        pos = end->tmpAttrs_[s.pos];
    }
    ++pos;
    node->first_->tmpAttrs_[s.pos] = pos;
    armir_Cfg::mark(node->first_->markers_, s.marker);
    for (armir_Oper* o = node->first_->next_; o && o != node->last_;) {
      armir_Oper* next = o->next_;
      o->tmpAttrs_[s.pos] = ++pos;
      armir_Cfg::mark(o->markers_, s.marker);
      ++gZorOptStats.cse_before_opers_num;
      Examine(s, o);
      o = next;
    }
    if (node->last_) {
      node->last_->tmpAttrs_[s.pos] = pos;
      armir_Cfg::mark(node->last_->markers_, s.marker);
    }
  }
  armir_Cfg::releaseMarker(r, s.marker);
  r->operAttrFree_ |= 1u << s.pos;
  g.releaseNumbering();
}

// ---- Shared anchors for out-of-range offsets ------------------------------------------------

void LogGroup(const armir_Region* r, const OperList& group) {
  qlibc_fprintf(gZorOptDumpStream, "==== Considers opers:\n");
  for (uint32_t i = 0; i < group.count_; ++i) {
    qlibc_fprintf(gZorOptDumpStream, "%llx: ", (unsigned long long)group.values_[i]);
    r->printOper(gZorOptDumpStream, group.items_[i], false);
  }
}

uint32_t CountAccepting(const OperList& group, uint64_t anchor) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < group.count_; ++i) n += armir_FitsImmediate(group.items_[i], group.values_[i] - anchor);
  return n;
}

// One group of accesses from one base in one node: anchors are made while at least two
// members can share one.
void AnchorGroup(armir_Region* r, armir_Node* node, armir_Opnd* base, OperList* group, uint32_t stageMarker,
                 bool verbose) {
  const armir_Reg baseReg = base->reg_;
  armir_Oper* baseDef = base->def_;
  while (group->count_ >= 2) {
    uint32_t best = 0;
    uint64_t anchor = 0;
    for (uint32_t i = 0; i < group->count_; ++i) {
      const uint64_t a = (group->values_[i] + 256) & ~uint64_t(31);
      const uint32_t n = CountAccepting(*group, a);
      if (n > best) {
        best = n;
        anchor = a;
      }
      const uint64_t mag = int64_t(a) < 0 ? uint64_t(0) - a : a;
      if ((mag & 0xFFF) && mag >= 4096) {
        const uint64_t rounded = int64_t(a) < 0 ? uint64_t(0) - (mag & ~uint64_t(0xFFF)) : mag & ~uint64_t(0xFFF);
        const uint32_t m = CountAccepting(*group, rounded);
        if (m >= best) {
          best = m;
          anchor = rounded;
        }
      }
    }
    if (best <= 1) return;
    if (best == 2 && !armir_ImmFitsFormat(ARMIR_OP_ADD, gArmirDefaultAttrs, anchor) &&
        !armir_ImmFitsFormat(ARMIR_OP_ADD, gArmirDefaultAttrs, uint64_t(0) - anchor))
      return;
    const uint32_t marker = armir_Cfg::allocMarker(&r->operMarkers_);
    for (uint32_t i = 0; i < group->count_; ++i)
      if (armir_FitsImmediate(group->items_[i], group->values_[i] - anchor))
        armir_Cfg::mark(group->items_[i]->markers_, marker);
    armir_Oper* before = node->first_->next_;
    while (before != node->last_ && !armir_Cfg::isMarked(before->markers_, marker)) before = before->next_;
    const armir_Reg n = r->newVReg();
    const bool negative = int64_t(anchor) < 0;
    armir_Oper* add = r->createOper2(negative ? ARMIR_OP_SUB : ARMIR_OP_ADD, gArmirDefaultAttrs, baseReg,
                                     r->makeLiteral(negative ? uint64_t(0) - anchor : anchor), &n, 1, before);
    add->guestAddr_ = before->guestAddr_;
    if (baseDef) armir_Region::linkUse(add->src1(), baseDef);
    armir_Cfg::mark(add->markers_, stageMarker);
    Log(r, verbose, "++++ Creates new: ", add);
    if (verbose) qlibc_fprintf(gZorOptDumpStream, "++++ Changes opers:\n");
    for (uint32_t i = 0; i < group->count_;) {
      armir_Oper* m = group->items_[i];
      if (!armir_Cfg::isMarked(m->markers_, marker)) {
        ++i;
        continue;
      }
      uint64_t c = group->values_[i] - anchor;
      armir_Opnd* off = m->src2();
      armir_Oper* mov = armir_IsLiteral(off->reg_) ? nullptr : off->def_;
      if ((m->opcode_ == ARMIR_OP_ADD || m->opcode_ == ARMIR_OP_SUB) && int64_t(c) < 0) {
        m->opcode_ = m->opcode_ == ARMIR_OP_ADD ? ARMIR_OP_SUB : ARMIR_OP_ADD;
        c = uint64_t(0) - c;
      }
      Relink(r, off, r->makeLiteral(c), nullptr);
      if (mov && !mov->hasUses() && armir_RegKindOf(mov->dsts_->reg_) == ARMIR_REG_V) r->deleteOper(mov);
      Relink(r, m->src1(), n, add);
      group->removeAt(i);
      Log(r, verbose, "", m);
    }
    armir_Cfg::releaseMarker(r, marker);
  }
}

void ShareAnchors(armir_Region* r, armir_Node* node, uint32_t stageMarker, bool verbose) {
  OperList group, chain;
  for (armir_Oper* s = node->first_->next_; s && s != node->last_; s = s->next_) {
    uint64_t c;
    if (armir_Cfg::isMarked(s->markers_, stageMarker) || !armopt_CseBaseOffset(r, s, &c)) continue;
    armir_Opnd* base = s->src1();
    armir_Oper* d = base->def_;
    if (!d) continue;
    group.count_ = 0;
    for (armir_Opnd* u = d->firstUse(); u; u = d->nextUse(u)) {
      armir_Oper* user = u->user_;
      if (u->reg_ != base->reg_ || user->node_ != node || user->opcode_ == ARMIR_OP_PHI ||
          armir_Cfg::isMarked(user->markers_, stageMarker) || user->src1() != u || !armopt_CseBaseOffset(r, user, &c))
        continue;
      armir_Opnd* off = user->src2();
      if (armir_IsLiteral(off->reg_)) {
        if (armir_FitsImmediate(user, c)) continue;
        armir_Cfg::mark(user->markers_, stageMarker);
        group.push(user, c);
        continue;
      }
      if (!off->def_) continue;
      armopt_CseOffsetChain(r, off->def_, &chain);
      if (chain.count_ == 0 || chain.items_[0]->src1()->def_ != d || chain.items_[0]->src1()->reg_ != base->reg_ ||
          chain.items_[0]->node_ != node)
        continue;
      for (uint32_t i = 0; i < chain.count_; ++i) {
        if (armir_Cfg::isMarked(chain.items_[i]->markers_, stageMarker)) continue;
        armir_Cfg::mark(chain.items_[i]->markers_, stageMarker);
        group.push(chain.items_[i], chain.values_[i]);
      }
    }
    if (verbose && group.count_ >= 2) LogGroup(r, group);
    AnchorGroup(r, node, base, &group, stageMarker, verbose);
  }
  group.free();
  chain.free();
}

}  // namespace

bool armopt_CseLiteralOf(const armir_Region* region, const armir_Opnd* o, uint64_t* value) {
  if (armir_IsLiteral(o->reg_)) {
    *value = region->literalOf(o->reg_);
    return true;
  }
  if (!armir_IsTrackedReg(o->reg_) || !o->def_ || o->def_->opcode_ != ARMIR_OP_MOV) return false;
  return LiteralMoveValue(region, o->def_, value) && o->def_->dsts_->reg_ == o->reg_;
}

bool armopt_CseBaseOffset(const armir_Region* region, const armir_Oper* oper, uint64_t* constant) {
  if (IsPlainAccess(oper->opcode_)) {
    // A scaled or shifted index is not a byte offset.
    if (oper->attrs_ & (ARMIR_ATTR_SCALED | ARMIR_ATTR_SHIFTED)) return false;
  } else if (oper->opcode_ != ARMIR_OP_ADD || !IsDefaultAttrs(oper) || CountDsts(oper) > 1) {
    return false;
  }
  const armir_Opnd* base = oper->src1();
  const armir_Opnd* off = base ? base->next_ : nullptr;
  if (!off || !armir_IsTrackedReg(base->reg_) || off->reg_ == base->reg_) return false;
  return armopt_CseLiteralOf(region, off, constant);
}

void armopt_Cse(armir_Region* region, uint32_t mode) {
  if (!LinkedArmir(region)) return;
  armir_Cfg& g = region->cfg_;
  ValueTable lits, pages;
  for (armir_Node* n = g.nodesHead_; n; n = n->next_)
    if (n->first_ && n->last_) ShareLiterals(region, n, mode, &lits, &pages);
  lits.free();
  pages.free();
  if (mode != 0) return;
  EliminateRepeated(region);
  const uint32_t stageMarker = armir_Cfg::allocMarker(&region->operMarkers_);
  const bool verbose = option_IsInTrueList("lit_v");
  for (armir_Node* n = g.nodesHead_; n; n = n->next_)
    if (n->first_ && n->last_) ShareAnchors(region, n, stageMarker, verbose);
  armir_Cfg::releaseMarker(region, stageMarker);
}
