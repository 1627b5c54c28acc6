// Compensation code of exits: the work a region does only when control leaves it at an exit.
// Its opers never read main-path registers directly: every value they need arrives through a
// live-out operand of the exit, whose usage word names the N, CN, guest or Flags register
// the code generator must put the value in before the list runs.
#include <stddef.h>

#include "optimizer/armir_ccinfo.h"
#include "optimizer/armir_ptrset.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

namespace {

armir_GiveUpHandler gGiveUp = nullptr;

constexpr uint32_t kMaxCcRegs = 64;

constexpr armir_Reg N(uint32_t n) { return armir_MakeReg(ARMIR_REG_N, n); }

// Bits 0-9 of the high attribute half are the ones a plain move may not carry; the rest
// (rounding, second lane) mean nothing to a mov.
constexpr uint64_t kPlainMoveAttrMask = 0xFFFFFFFFull | (uint64_t(0x3FF) << 32);

uint32_t LowestClear(uint64_t mask) {
  return ~mask ? uint32_t(__builtin_ctzll(~mask)) : kMaxCcRegs;
}

bool IsFpClass(armir_Reg r) { return armir_RegIn(r, kArmirFpKinds); }

// A fresh temporary of the register's class.
armir_Reg FreshTemp(armir_CompCode* cc, armir_Reg like) {
  return IsFpClass(like) ? cc->newCNReg() : cc->newNReg();
}

// Appends a live-out operand with the usage word, linked to def when given.
armir_Opnd* AppendLiveOut(armir_CompCode* cc, armir_Reg value, uint32_t usage, armir_Oper* def, armir_Opnd* last = nullptr) {
  armir_Opnd* o = cc->region_->appendSrc(cc->exit_, value, last);
  o->ccUsage_ = usage;
  if (def) armir_Region::linkUse(o, def);
  return o;
}

bool Reads(const armir_Oper* oper, armir_Reg r) {
  for (const armir_Opnd* s = oper->srcs_; s; s = s->next_)
    if (s->reg_ == r) return true;
  return false;
}

bool Writes(const armir_Oper* oper, armir_Reg r) {
  for (const armir_Def* d = oper->dsts_; d; d = d->next_)
    if (d->reg_ == r) return true;
  return false;
}

}  // namespace

void armir_SetGiveUpHandler(armir_GiveUpHandler handler) { gGiveUp = handler; }

void armir_GiveUpRegion(const char* reason) {
  if (gGiveUp) gGiveUp(reason);
  zor_Error("armir", __LINE__, "Region given up: %s\n", reason);
}

// ---------------------------------------------------------------------------------------
// The record

void armir_Region::deleteCompCode(armir_Oper* exit) {
  armir_CompCode* cc = exit->compCode_;
  if (!cc) return;
  for (armir_Oper* c = cc->code_; c;) {
    armir_Oper* next = c->next_;
    deleteOper(c);
    c = next;
  }
  exit->compCode_ = nullptr;
  armir_Pool::freeToTail(cc);
}

armir_Opnd* armir_CompCode::addLiveOut(armir_Reg value, armir_Reg binding, armir_Oper* def, armir_Opnd* last) {
  const uint32_t n = armir_RegIndex(binding);
  switch (armir_RegKindOf(binding)) {
    case ARMIR_REG_QG:
      qgWritten_ |= uint64_t(1) << n;
      return AppendLiveOut(this, value, armir_CcUsage(ARMIR_CC_QG, n), def, last);
    case ARMIR_REG_SIMDG:
      simdWritten_ |= uint64_t(1) << n;
      return AppendLiveOut(this, value, armir_CcUsage(ARMIR_CC_SIMDG, n), def, last);
    case ARMIR_REG_N:
      return AppendLiveOut(this, value, armir_CcUsage(ARMIR_CC_N, n), def, last);
    default:
      return nullptr;
  }
}

armir_Reg armir_CompCode::regForUsage(const armir_Opnd* o) {
  const uint32_t n = armir_CcUsageNumber(o->ccUsage_);
  armir_Reg r;
  switch (armir_CcUsageKind(o->ccUsage_)) {
    case ARMIR_CC_QG: r = armir_MakeReg(ARMIR_REG_QG, n); break;
    case ARMIR_CC_N: return N(n);
    case ARMIR_CC_CN: return armir_MakeReg(ARMIR_REG_CN, n);
    case ARMIR_CC_SIMDG: r = armir_MakeReg(ARMIR_REG_SIMDG, n); break;
    default: return o->reg_;
  }
  region_->regs_.makePresent(r);
  return r;
}

armir_Oper* armir_CompCode::prependMove(armir_Reg src, armir_Reg dst) {
  armir_Oper* o;
  if (armir_RegIn(dst, kArmirGeneralKinds)) {
    o = region_->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &src, 1, &dst, 1, code_);
  } else {
    o = region_->createOperN(ARMIR_OP_VMOV,
                             gArmirDefaultAttrs | (armir_OperAttrs(4) << ARMIR_ATTR_OPSIZE_SHIFT),
                             &src, 1, &dst, 1, code_);
  }
  code_ = o;
  if (armir_RegKindOf(dst) == ARMIR_REG_QG) qgWritten_ |= uint64_t(1) << armir_RegIndex(dst);
  if (armir_RegKindOf(dst) == ARMIR_REG_SIMDG) simdWritten_ |= uint64_t(1) << armir_RegIndex(dst);
  return o;
}

armir_Reg armir_CompCode::newNReg() {
  uint32_t n = LowestClear(nRegs_);
  if (n == kMaxCcRegs) {
    coalesceMoves();
    n = LowestClear(nRegs_);
    if (n == kMaxCcRegs) armir_GiveUpRegion("compensation code: N registers exhausted");
  }
  nRegs_ |= uint64_t(1) << n;
  return N(n);
}

armir_Reg armir_CompCode::newCNReg() {
  uint32_t n = LowestClear(cnRegs_);
  if (n == kMaxCcRegs) armir_GiveUpRegion("compensation code: CN registers exhausted");
  cnRegs_ |= uint64_t(1) << n;
  return armir_MakeReg(ARMIR_REG_CN, n);
}

// ---------------------------------------------------------------------------------------
// Coalescing

void armir_CompCode::coalesceMoves() {
  armir_UIntMap map;  // N number -> the register it stands for
  for (armir_Oper* c = code_; c;) {
    armir_Oper* next = c->next_;
    armir_Opnd* s = c->srcs_;
    armir_Def* d = c->dsts_;
    const bool plainMove = c->opcode_ == ARMIR_OP_MOV && d &&
                           armir_RegKindOf(d->reg_) == ARMIR_REG_N && s &&
                           !armir_IsLiteral(s->reg_) &&
                           (c->attrs() & kPlainMoveAttrMask) ==
                               (gArmirDefaultAttrs & kPlainMoveAttrMask);
    armir_Reg from = 0;
    bool removable = false;
    if (plainMove) {
      from = s->reg_;
      uint32_t mapped;
      if (armir_RegKindOf(from) == ARMIR_REG_N && map.get(armir_RegIndex(from), &mapped))
        from = mapped;
      // A replacement is only sound while neither register is written again: the readers
      // after such a write would see the wrong value. Nor may the exit bind the N register
      // itself: its binding lives from the start of the list, so the register stays taken.
      removable = true;
      const uint32_t bound = armir_CcUsage(ARMIR_CC_N, armir_RegIndex(d->reg_));
      for (armir_Opnd* o = exit_->srcs_; o && removable; o = o->next_)
        removable = o->ccUsage_ != bound;
      for (armir_Oper* later = next; later && removable; later = later->next_)
        removable = !Writes(later, d->reg_) && !Writes(later, from);
    }
    if (removable) {
      map.set(armir_RegIndex(d->reg_), from);
      nRegs_ &= ~(uint64_t(1) << armir_RegIndex(d->reg_));
      if (c == code_) code_ = next;
      region_->deleteOper(c);
    } else {
      for (armir_Opnd* o = c->srcs_; o; o = o->next_) {
        uint32_t mapped;
        if (armir_RegKindOf(o->reg_) == ARMIR_REG_N && map.get(armir_RegIndex(o->reg_), &mapped))
          region_->replaceSrcReg(o, mapped);
      }
    }
    c = next;
  }
  map.release();
}

// ---------------------------------------------------------------------------------------
// Copying and moving opers into the list

armir_Oper* armir_CompCode::addOper(uint32_t opcode, armir_OperAttrs attrs, const armir_Reg* srcs,
                                    armir_Oper* const* srcDefs, uint32_t nSrcs,
                                    const armir_Reg* dsts, uint32_t nDsts) {
  // A full-width move (or any move of a literal) into a guest or N register is only a
  // binding: the code generator puts the value there without an instruction of its own.
  if (opcode == ARMIR_OP_MOV && nSrcs >= 1 && nDsts >= 1 &&
      (armir_RegKindOf(dsts[0]) == ARMIR_REG_QG || armir_RegKindOf(dsts[0]) == ARMIR_REG_N) &&
      (!(attrs & ARMIR_ATTR_T32) || armir_IsLiteral(srcs[0]))) {
    addLiveOut(srcs[0], dsts[0], srcDefs ? srcDefs[0] : nullptr);
    return nullptr;
  }

  constexpr uint32_t kMaxSrcs = 32;
  ZOR_ASSERT(nSrcs <= kMaxSrcs, "armir_CompCode::addOper: %u sources", nSrcs);
  armir_Reg translated[kMaxSrcs];
  for (uint32_t i = 0; i < nSrcs; ++i) {
    const armir_Reg r = srcs[i];
    armir_Oper* def = srcDefs ? srcDefs[i] : nullptr;
    uint32_t seen = 0;
    while (seen < i && srcs[seen] != r) ++seen;
    if (seen < i) {
      translated[i] = translated[seen];
      continue;
    }
    switch (armir_RegKindOf(r)) {
      case ARMIR_REG_FLAGS:
        translated[i] = r;
        AppendLiveOut(this, r, armir_CcUsage(ARMIR_CC_OWN, 0), def);
        break;
      case ARMIR_REG_QG:
      case ARMIR_REG_V:
      case ARMIR_REG_R:
        if (r == kArmirR31) {
          translated[i] = r;
          break;
        }
        translated[i] = newNReg();
        AppendLiveOut(this, r, armir_CcUsage(ARMIR_CC_N, armir_RegIndex(translated[i])), def);
        break;
      case ARMIR_REG_SIMDG:
      case ARMIR_REG_CV:
      case ARMIR_REG_CR:
        translated[i] = newCNReg();
        AppendLiveOut(this, r, armir_CcUsage(ARMIR_CC_CN, armir_RegIndex(translated[i])), def);
        break;
      default:
        // Literals, and registers that already belong to the compensation code.
        translated[i] = r;
        break;
    }
  }
  for (uint32_t i = 0; i < nDsts; ++i) {
    if (armir_RegKindOf(dsts[i]) == ARMIR_REG_QG) qgWritten_ |= uint64_t(1) << armir_RegIndex(dsts[i]);
    if (armir_RegKindOf(dsts[i]) == ARMIR_REG_SIMDG)
      simdWritten_ |= uint64_t(1) << armir_RegIndex(dsts[i]);
  }
  armir_Oper* o = region_->createOperN(opcode, attrs, translated, nSrcs, dsts, nDsts, code_);
  code_ = o;
  bool isLoad;
  uint32_t slot;
  if (armir_IsSpillAccess(region_, o, &isLoad, &slot) && !isLoad) qgWritten_ |= uint64_t(1) << slot;
  return o;
}

armir_Oper* armir_CompCode::sinkOper(const armir_Oper* oper) {
  constexpr uint32_t kMax = 32;
  armir_Reg srcs[kMax], dsts[kMax];
  armir_Oper* defs[kMax];
  uint32_t nSrcs = 0, nDsts = 0;
  for (const armir_Opnd* s = oper->srcs_; s; s = s->next_) {
    ZOR_ASSERT(nSrcs < kMax, "armir_CompCode::sinkOper: too many sources");
    defs[nSrcs] = s->def_;
    srcs[nSrcs++] = s->reg_;
  }
  for (const armir_Def* d = oper->dsts_; d; d = d->next_) {
    ZOR_ASSERT(nDsts < kMax, "armir_CompCode::sinkOper: too many destinations");
    dsts[nDsts++] = d->reg_;
  }
  return addOper(oper->opcode_, oper->attrs(), srcs, defs, nSrcs, dsts, nDsts);
}

armir_Oper* armir_CompCode::sinkTree(armir_Oper* oper) {
  constexpr uint32_t kMax = 32;
  armir_Reg dsts[kMax], srcs[kMax];
  armir_Reg firstBinding[kMax], temp[kMax];
  uint32_t bindings[kMax];
  armir_Oper* defs[kMax];
  uint32_t nDsts = 0, nSrcs = 0;
  for (const armir_Def* d = oper->dsts_; d; d = d->next_) {
    ZOR_ASSERT(nDsts < kMax, "armir_CompCode::sinkTree: too many destinations");
    bindings[nDsts] = 0;
    dsts[nDsts++] = d->reg_;
  }
  for (const armir_Opnd* s = oper->srcs_; s; s = s->next_) {
    ZOR_ASSERT(nSrcs < kMax, "armir_CompCode::sinkTree: too many sources");
    defs[nSrcs] = s->def_;
    srcs[nSrcs++] = s->reg_;
  }

  // Guest registers the oper writes must still be written when it runs here instead.
  for (uint32_t i = 0; i < nDsts; ++i) {
    const armir_Reg r = dsts[i];
    const uint64_t bit = uint64_t(1) << armir_RegIndex(r);
    if ((armir_RegKindOf(r) == ARMIR_REG_QG && !(qgWritten_ & bit)) ||
        (armir_RegKindOf(r) == ARMIR_REG_SIMDG && !(simdWritten_ & bit)))
      addLiveOut(r, r, oper);
  }

  // Each binding of one of the oper's results becomes the destination itself; a result
  // bound more than once goes to a temporary copied to every binding.
  for (armir_Opnd* o = exit_->srcs_; o;) {
    armir_Opnd* next = o->next_;
    if (o->def_ == oper && o->ccUsage_ != 0) {
      uint32_t i = 0;
      while (i < nDsts && dsts[i] != o->reg_) ++i;
      if (i < nDsts) {
        const armir_Reg r = regForUsage(o);
        const uint32_t kind = armir_CcUsageKind(o->ccUsage_);
        const uint64_t bit = uint64_t(1) << armir_CcUsageNumber(o->ccUsage_);
        region_->removeSrc(exit_, o);
        if (kind == ARMIR_CC_QG) qgWritten_ &= ~bit;
        if (kind == ARMIR_CC_SIMDG) simdWritten_ &= ~bit;
        if (bindings[i] == 0) {
          firstBinding[i] = r;
        } else {
          if (bindings[i] == 1) {
            temp[i] = FreshTemp(this, dsts[i]);
            prependMove(temp[i], firstBinding[i]);
          }
          prependMove(temp[i], r);
        }
        ++bindings[i];
      }
    }
    o = next;
  }

  armir_Reg newDsts[kMax];
  for (uint32_t i = 0; i < nDsts; ++i) {
    if (bindings[i] == 1) newDsts[i] = firstBinding[i];
    else if (bindings[i] > 1) newDsts[i] = temp[i];
    // The host flags have no temporary: an unread flags result stays the flags.
    else if (armir_RegKindOf(dsts[i]) == ARMIR_REG_FLAGS) newDsts[i] = dsts[i];
    else newDsts[i] = FreshTemp(this, dsts[i]);
  }
  return addOper(oper->opcode_, oper->attrs(), srcs, defs, nSrcs, newDsts, nDsts);
}

void armir_CompCode::insertBeforeFirstUse(armir_Oper* oper) {
  if (!oper->dsts_) return;
  const armir_Reg r = oper->dsts_->reg_;
  for (armir_Oper* c = code_; c; c = c->next_) {
    if (!Reads(c, r)) continue;
    oper->prev_ = c->prev_;
    oper->next_ = c;
    if (c->prev_) c->prev_->next_ = oper;
    c->prev_ = oper;
    oper->node_ = c->node_;
    if (c == code_) code_ = oper;
    return;
  }
}

// ---------------------------------------------------------------------------------------
// Binding live-outs for the code generator

void armir_RegClassSet::reset(uint32_t intPool, uint32_t vecPool) {
  __builtin_memset(this, 0, sizeof *this);
  intPool_ = intPool;
  vecPool_ = vecPool;
  __builtin_memset(nMap_, 0xFF, sizeof nMap_);
  __builtin_memset(cnMap_, 0xFF, sizeof cnMap_);
}

namespace {

// Where the exit path keeps x30's value: x30 itself is the branch-and-link register of the
// exit sequence, so a live-out in x30 is read back from the host frame.
constexpr uint32_t kFrameX30Word = 1368;
constexpr uint32_t kHostX30 = 30;

constexpr uint32_t HomeSlot(uint32_t g) { return 32 + 8 * g; }

}  // namespace

void armir_CompCode::bindUsage(armir_Opnd* o, armir_RegClassSet* state, uint32_t busyHostRegs) {
  const uint32_t n = armir_CcUsageNumber(o->ccUsage_);
  const armir_Reg v = o->reg_;
  const bool isHostReg = armir_RegKindOf(v) == ARMIR_REG_R;
  const uint32_t host = armir_RegIndex(v);
  switch (armir_CcUsageKind(o->ccUsage_)) {
    case ARMIR_CC_QG: {
      const armir_Reg qg = armir_MakeReg(ARMIR_REG_QG, n);
      if (isHostReg && host == kHostX30) {
        region_->regs_.makePresent(qg);
        code_ = region_->createHostLoad(kFrameX30Word, qg, 8, code_);
        break;
      }
      if (armir_IsLiteral(v)) {
        region_->regs_.makePresent(qg);
        prependMove(v, qg);
        break;
      }
      const int32_t fixed = n < kQirGuestRegCount ? gZorOptGuestHostRegs[n] : -1;
      if (fixed < 0) {
        code_ = region_->createHostStore(HomeSlot(n), v, code_);
      } else if (!((busyHostRegs >> fixed) & 1)) {
        region_->regs_.makePresent(qg);
        prependMove(v, qg);
      } else if (!isHostReg || uint32_t(fixed) != host) {
        // The guest's host register still holds a value the exit needs: write the guest
        // register to its home slot now and reload its host register at the end.
        code_ = region_->createHostStore(HomeSlot(n), v, code_);
        state->reloadGuests_ |= uint64_t(1) << n;
      }
      if (isHostReg && host < 32) {
        ++state->intCounts_[host];
        state->intBusy_ |= 1u << host;
      }
      break;
    }
    case ARMIR_CC_N: {
      armir_Oper* made = nullptr;
      if (isHostReg && host == kHostX30) {
        made = region_->createHostLoad(kFrameX30Word, N(n), 8, nullptr);
      } else if (armir_IsLiteral(v)) {
        const armir_Reg dst = N(n);
        made = region_->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &v, 1, &dst, 1, nullptr);
      } else if (n < kMaxCcRegs && isHostReg && host < 32) {
        state->nMap_[n] = host;
        state->intCounts_[host] += state->nUses_[n];
        if (state->intCounts_[host]) state->intBusy_ |= 1u << host;
      }
      if (made) {
        insertBeforeFirstUse(made);
        // Nothing reads the temporary: the value is not needed.
        if (made != code_ && !made->prev_) region_->deleteOper(made);
      }
      break;
    }
    case ARMIR_CC_CN:
      if (n < kMaxCcRegs && armir_RegKindOf(v) == ARMIR_REG_CR && host < 32) {
        state->cnMap_[n] = host;
        state->vecCounts_[host] += state->cnUses_[n];
        if (state->vecCounts_[host]) state->vecBusy_ |= 1u << host;
      }
      break;
    default:
      break;
  }
}
