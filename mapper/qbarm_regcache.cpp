#include "mapper/qbarm_regcache.h"

#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_enduses.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_state.h"
#include "mapper/qbarm_vregcache.h"
#include "qlog/qlog.h"

namespace {

constexpr uint32_t Bit(uint32_t r) { return 1u << (r & 31); }

void Mov(qbarm_MapperState* s, uint32_t d, uint32_t n) { qbarm_EmitLogicalReg64(s, 1, 0, 31, n, d); }
void Spill(qbarm_MapperState* s, uint32_t qg, uint32_t r) { qbarm_EmitWord(s, qbarm_SpillWord(qg, r)); }
void Fill(qbarm_MapperState* s, uint32_t qg, uint32_t r) { qbarm_EmitWord(s, qbarm_FillWord(qg, r)); }

[[noreturn]] void NoRegisterLeft(const qbarm_RegCache& c) {
  zor_Error(__FILE__, __LINE__,
            "qbarm: no allocatable general register left (free 0x%x, cached 0x%x, evictable "
            "0x%x, virtual 0x%x, temporaries 0x%x, reserved 0x%x)\n",
            c.free_, c.cached_, c.evictable_, c.virtual_, c.temps_, c.reserved_);
}

// The rotating search: the first candidate at or after the cursor, wrapping at 32.
int32_t Search(qbarm_RegCache& c, uint32_t mask) {
  const uint32_t candidates = mask & ~(c.reserved_ | c.pinned_) & kQbarmAllocatableMask;
  if (candidates == 0) return kQbarmNoReg;
  const uint32_t upper = candidates & (~0u << (c.cursor_ & 31));
  const uint32_t r = uint32_t(__builtin_ctz(upper ? upper : candidates));
  c.cursor_ = (r + 1) & 31;
  return int32_t(r);
}

// Free, else evict, else steal; fatal when all three fail.
uint32_t AllocOrDie(qbarm_MapperState* s) {
  const int32_t r = qbarm_AllocReg(s);
  if (r < 0) NoRegisterLeft(s->regs_);
  return uint32_t(r);
}

void Unmap(qbarm_RegCache& c, uint32_t r) {
  const int32_t qg = c.reverseMap_[r];
  if (qg >= 0 && uint32_t(qg) < kQirGuestRegCount && c.guestMap_[qg] == int32_t(r))
    c.guestMap_[qg] = kQbarmNoReg;
  c.reverseMap_[r] = kQbarmNoReg;
  c.cached_ &= ~Bit(r);
  c.dirty_ &= ~Bit(r);
  c.evictable_ &= ~Bit(r);
  c.free_ |= Bit(r);
}

// A cached register given up: stored first when it is newer than its slot.
void WriteBackAndUnmap(qbarm_MapperState* s, uint32_t r) {
  qbarm_RegCache& c = s->regs_;
  if (c.dirty_ & Bit(r)) Spill(s, uint32_t(c.reverseMap_[r]), r);
  Unmap(c, r);
}

uint32_t CheckedQg(qir_Arg a) {
  const uint32_t n = qir_ArgNumber(a);
  if (n >= kQirGuestRegCount) zor_Error(__FILE__, __LINE__, "qbarm: guest register %u out of range\n", n);
  return n;
}
uint32_t CheckedV(qir_Arg a) {
  const uint32_t n = qir_ArgNumber(a);
  if (n >= kQirMaxVregs) zor_Error(__FILE__, __LINE__, "qbarm: virtual register %u out of range\n", n);
  return n;
}

uint32_t VregGpr(qbarm_MapperState* s, uint32_t v) {
  const qbarm_VregRecord& rec = s->regs_.vregs_[v];
  if (rec.kind_ != kQbarmVregGpr)
    zor_Error(__FILE__, __LINE__, "qbarm: virtual register V%u read without a general register\n", v);
  return rec.reg_;
}

// The register a one-instruction lowering writes its result to.
uint32_t BindResult(qir_Arg res, qbarm_MapperState* s) {
  qbarm_RegCache& c = s->regs_;
  uint32_t r = kQbarmZeroReg;
  switch (qir_ArgKindOf(res)) {
    case QIR_ARG_QG: {
      const uint32_t qg = CheckedQg(res);
      if (c.guestMap_[qg] >= 0) {
        r = uint32_t(c.guestMap_[qg]);
        c.evictable_ &= ~Bit(r);
      } else {
        r = uint32_t(qbarm_AllocGuestReg(qg, s));
      }
      break;
    }
    case QIR_ARG_V: {
      const uint32_t v = CheckedV(res);
      r = AllocOrDie(s);
      c.vregs_[v] = {kQbarmVregGpr, r};
      c.virtual_ |= Bit(r);
      c.free_ &= ~Bit(r);
      c.reverseMap_[r] = int32_t(v);
      break;
    }
    default:
      break;
  }
  qbarm_MoveFlagArgOffIfHeld(int32_t(r), s);
  return r;
}

uint32_t SourceOrDie(qir_Arg a, qbarm_MapperState* s, bool is64) {
  const int32_t r = qbarm_GetSourceReg(a, s, is64);
  if (r < 0) zor_Error(__FILE__, __LINE__, "qbarm: operand of kind %u has no register\n", qir_ArgKindOf(a));
  return uint32_t(r);
}

}  // namespace

namespace {

// The two maps, the dirty mask and the empty lane slots as a reset leaves them.
struct ResetMaps {
  int32_t guestMap_[kQirGuestRegCount];
  int32_t reverseMap_[kQbarmHostRegCount];
  uint32_t dirty_;
  qbarm_LaneSlot lanes_[kQbarmLaneSlotCount];
};

constexpr ResetMaps BuildResetMaps() {
  ResetMaps m{};
  for (qbarm_LaneSlot& slot : m.lanes_) slot = {kQbarmNoReg, 4, 0, {}};
  for (int32_t& r : m.guestMap_) r = kQbarmNoReg;
  for (int32_t& r : m.reverseMap_) r = kQbarmNoReg;
  m.dirty_ = 0;
  for (uint32_t i = 0; i < kQbarmFixedRegs.count_; ++i) {
    const qbarm_FixedReg& f = kQbarmFixedRegs.entries_[i];
    m.guestMap_[f.qg_] = int32_t(f.host_);
    m.reverseMap_[f.host_] = int32_t(f.qg_);
    m.dirty_ |= 1u << (f.host_ & 31);
  }
  return m;
}

constexpr ResetMaps kResetMaps = BuildResetMaps();

}  // namespace

void qbarm_ClearLaneSlots(qbarm_RegCache& c) {
  __builtin_memset(c.vecRefCounts_, 0, sizeof c.vecRefCounts_);
  // Eight empty slots are 96 bytes that repeat: three pairs of 16-byte stores each.
  static_assert(kQbarmLaneSlotCount % 8 == 0);
  typedef int32_t Words4 __attribute__((vector_size(16)));
  Words4 image[6];
  __builtin_memcpy(image, kResetMaps.lanes_, sizeof image);
#pragma GCC unroll 8
  for (uint32_t slot = 0; slot < kQbarmLaneSlotCount; slot += 8)
    __builtin_memcpy(&c.lanes_[slot], image, sizeof image);
  c.lanesUsed_ = kQbarmLanesClear;
}

void qbarm_ResetRegCache(qbarm_MapperState* s) {
  qbarm_RegCache& c = s->regs_;
  c.guestRegCount_ = kQirGuestRegCount;
  c.vregCount_ = s->block_ ? (s->block_->vregCount_ < kQirMaxVregs ? s->block_->vregCount_ : kQirMaxVregs) : 0;
  c.hostRegCount_ = kQbarmHostRegCount;
  c.guestXmmCount_ = kQbarmGuestXmmCount;
  c.vecScanCount_ = 32;
  // Both maps start from one image made at compile time (every fixed register entered),
  // copied in a few wide moves: the reset runs at every block start and every entry.
  __builtin_memcpy(c.guestMap_, kResetMaps.guestMap_, sizeof c.guestMap_);
  __builtin_memcpy(c.reverseMap_, kResetMaps.reverseMap_, sizeof c.reverseMap_);
  // A block's records past its V count are never read, so only those are cleared, four
  // whole records (none is kind 0, register 0) a 32-byte store.
  static_assert(kQbarmVregNone == 0 && sizeof(qbarm_VregRecord) == 8 && kQirMaxVregs % 4 == 0);
  typedef uint64_t Words4 __attribute__((vector_size(32)));
  const Words4 zero = {0, 0, 0, 0};
  for (uint32_t v = 0; v < c.vregCount_; v += 4) __builtin_memcpy(&c.vregs_[v], &zero, sizeof zero);
  if (c.lanesUsed_ == kQbarmLanesUsed) qbarm_ClearLaneSlots(c);
  c.dirty_ = kResetMaps.dirty_;
  c.reserved_ = 0;
  c.pinned_ = 0;
  c.flagArgRegs_ = 0;
  c.cursor_ = 0;
  c.free_ = kQbarmAllocatableMask;
  c.cached_ = 0;
  c.virtual_ = 0;
  c.temps_ = 0;
  c.evictable_ = 0;
  c.vec_.free_ = kQbarmAllocatableVectorMask;
  c.vec_.virtual_ = 0;
  c.vec_.temps_ = 0;
  c.vec_.laneHolding_ = 0;
  c.vec_.inUse_ = 0;
  c.vec_.deferredFree_ = 0;
  c.vec_.releasePending_ = 0;
  c.vec_.heldReg_ = kQbarmNoReg;
  c.vec_.heldSize_ = 0;
  c.vec_.heldValue_ = 0;
  c.vec_.state_ = s;
}

int32_t qbarm_AllocReg(qbarm_MapperState* s) {
  int32_t r = Search(s->regs_, s->regs_.free_);
  if (r < 0) r = qbarm_EvictCachedReg(s);
  if (r < 0) r = qbarm_StealReg(s);
  return r;
}

int32_t qbarm_AllocTempReg(qbarm_MapperState* s) {
  // A return point's code whose stubs call the callee's continuation takes X18 first,
  // which holds no flag operand of the callee's.
  if (__builtin_expect(s->calleeContinuation_, 0) && s->continuationSpare_ && !(s->regs_.temps_ & Bit(kQbarmEipReg))) {
    s->regs_.temps_ |= Bit(kQbarmEipReg);
    return int32_t(kQbarmEipReg);
  }
  const uint32_t r = AllocOrDie(s);
  // Any other may be where the callee keeps one: its stubs name it.
  if (__builtin_expect(s->calleeContinuation_, 0)) s->continuationLost_ |= Bit(r);
  qbarm_MoveFlagArgOffIfHeld(int32_t(r), s);
  qbarm_RegCache& c = s->regs_;
  c.free_ &= ~Bit(r);
  c.temps_ |= Bit(r);
  return int32_t(r);
}

int32_t qbarm_AllocGuestReg(uint32_t qg, qbarm_MapperState* s) {
  if (qg >= kQirGuestRegCount) zor_Error(__FILE__, __LINE__, "qbarm: guest register %u out of range\n", qg);
  const uint32_t r = AllocOrDie(s);
  qbarm_MoveFlagArgOffIfHeld(int32_t(r), s);
  qbarm_RegCache& c = s->regs_;
  c.guestMap_[qg] = int32_t(r);
  c.reverseMap_[r] = int32_t(qg);
  c.free_ &= ~Bit(r);
  c.dirty_ &= ~Bit(r);
  c.evictable_ &= ~Bit(r);
  c.cached_ |= Bit(r);
  return int32_t(r);
}

int32_t qbarm_EvictCachedReg(qbarm_MapperState* s) {
  qbarm_RegCache& c = s->regs_;
  const int32_t r = Search(c, c.cached_ & c.evictable_);
  if (r < 0) return kQbarmNoReg;
  WriteBackAndUnmap(s, uint32_t(r));
  return r;
}

int32_t qbarm_StealReg(qbarm_MapperState*) { return kQbarmNoReg; }

namespace {

// A guest register some host register holds already, or -1: most sources are such, and
// the two operand routines below answer them without a call or a frame of their own.
inline int32_t MappedGuestSource(qir_Arg a, qbarm_RegCache& c) {
  if (qir_ArgKindOf(a) != QIR_ARG_QG || qir_ArgNumber(a) >= kQirGuestRegCount) return kQbarmNoReg;
  const int32_t r = c.guestMap_[qir_ArgNumber(a)];
  if (r >= 0) c.evictable_ &= ~Bit(uint32_t(r));
  return r;
}

// A V held in a general register with a use left to drop, as most V sources are: its
// register, the use dropped, as the general path below does it but without a call; -1 for
// every other operand.
inline int32_t HeldVregSource(qir_Arg a, qbarm_MapperState* s) {
  const uint32_t v = qir_ArgNumber(a);
  if (qir_ArgKindOf(a) != QIR_ARG_V || v >= kQirMaxVregs) return kQbarmNoReg;
  const qbarm_VregRecord& rec = s->regs_.vregs_[v];
  uint16_t& uses = s->block_->vUseCounts_[v];
  if (rec.kind_ != kQbarmVregGpr || uses == 0) return kQbarmNoReg;
  --uses;
  return int32_t(rec.reg_);
}

__attribute__((noinline)) int32_t SourceRegSlow(qir_Arg a, qbarm_MapperState* s, bool is64) {
  qbarm_RegCache& c = s->regs_;
  switch (qir_ArgKindOf(a)) {
    case QIR_ARG_QG: {
      const uint32_t qg = CheckedQg(a);
      if (c.guestMap_[qg] >= 0) {
        c.evictable_ &= ~Bit(uint32_t(c.guestMap_[qg]));
        return c.guestMap_[qg];
      }
      const int32_t r = qbarm_AllocGuestReg(qg, s);
      Fill(s, qg, uint32_t(r));
      return r;
    }
    case QIR_ARG_V: {
      const uint32_t v = CheckedV(a);
      const uint32_t r = VregGpr(s, v);
      qir_DecArgUse(s->block_, a);
      return int32_t(r);
    }
    case QIR_ARG_S:
    case QIR_ARG_L: {
      uint64_t value = qir_GetArgValue(s->block_, a);
      if (!is64) value &= 0xFFFFFFFFu;
      const int32_t t = qbarm_AllocTempReg(s);
      qbarm_EmitMovImm64(value, uint32_t(t), s);
      return t;
    }
    default:
      return kQbarmNoReg;
  }
}

__attribute__((noinline)) int32_t SourceRegIntoSlow(qir_Arg a, qbarm_MapperState* s, int32_t preferred) {
  qbarm_RegCache& c = s->regs_;
  switch (qir_ArgKindOf(a)) {
    case QIR_ARG_QG: {
      const uint32_t qg = CheckedQg(a);
      if (c.guestMap_[qg] < 0 && preferred >= 0) {
        Fill(s, qg, uint32_t(preferred));
        return preferred;
      }
      return qbarm_GetSourceReg(a, s, true);
    }
    case QIR_ARG_S:
    case QIR_ARG_L: {
      const int32_t d = preferred >= 0 ? preferred : qbarm_AllocTempReg(s);
      qbarm_EmitMovImm64(qir_GetArgValue(s->block_, a), uint32_t(d), s);
      return d;
    }
    default:
      return qbarm_GetSourceReg(a, s, true);
  }
}

}  // namespace

int32_t qbarm_GetSourceReg(qir_Arg a, qbarm_MapperState* s, bool is64) {
  int32_t r = MappedGuestSource(a, s->regs_);
  if (r < 0) r = HeldVregSource(a, s);
  return r >= 0 ? r : SourceRegSlow(a, s, is64);
}

int32_t qbarm_GetSourceRegInto(qir_Arg a, qbarm_MapperState* s, int32_t preferred) {
  int32_t r = MappedGuestSource(a, s->regs_);
  if (r < 0) r = HeldVregSource(a, s);
  return r >= 0 ? r : SourceRegIntoSlow(a, s, preferred);
}

void qbarm_EmitMovOperand(bool is64, qir_Arg a, uint32_t d, qbarm_MapperState* s) {
  const uint32_t kind = qir_ArgKindOf(a);
  if (kind == QIR_ARG_S || kind == QIR_ARG_L) {
    uint64_t value = qir_GetArgValue(s->block_, a);
    if (!is64) value &= 0xFFFFFFFFu;
    qbarm_EmitMovImm64(value, d, s);
    return;
  }
  const uint32_t r = SourceOrDie(a, s, is64);
  qbarm_EmitWord(s, 0x2A0003E0u | uint32_t(is64) << 31 | (r & 31) << 16 | (d & 31));
}

int qbarm_FreeHostReg(uint32_t r, qbarm_MapperState* s) {
  qbarm_RegCache& c = s->regs_;
  r &= 31;
  qbarm_MoveFlagArgOffIfHeld(int32_t(r), s);
  if (c.virtual_ & Bit(r)) {
    int32_t n = qbarm_StealReg(s);
    if (n < 0) n = qbarm_AllocReg(s);
    if (n < 0) return 0;
    const uint32_t v = uint32_t(c.reverseMap_[r]);
    qbarm_ReleaseVreg(v, s);
    // The new register may have been a dead V's that still held a lazy-flag operand.
    qbarm_MoveFlagArgOffIfHeld(n, s);
    c.vregs_[v] = {kQbarmVregGpr, uint32_t(n)};
    c.virtual_ |= Bit(uint32_t(n));
    c.reverseMap_[n] = int32_t(v);
    c.free_ &= ~Bit(uint32_t(n));
    Mov(s, uint32_t(n), r);
  } else if (c.cached_ & Bit(r)) {
    WriteBackAndUnmap(s, r);
  }
  return 1;
}

int32_t qbarm_GetResultRegIn(qir_Arg result, uint32_t r, qbarm_MapperState* s) {
  qbarm_RegCache& c = s->regs_;
  r &= 31;
  const uint32_t n = qir_ArgNumber(result);
  if (qir_ArgKindOf(result) != QIR_ARG_V || n >= kQirMaxVregs || !(kQbarmAllocatableMask & Bit(r)) ||
      (c.temps_ & Bit(r)) || !qbarm_FreeHostReg(r, s) || !(c.free_ & Bit(r)))
    return qbarm_GetResultReg(result, s);
  qbarm_MoveFlagArgOffIfHeld(int32_t(r), s);
  c.vregs_[n] = {kQbarmVregGpr, r};
  c.reverseMap_[r] = int32_t(n);
  c.virtual_ |= Bit(r);
  c.free_ &= ~Bit(r);
  return int32_t(r);
}

void qbarm_ReleaseVreg(uint32_t v, qbarm_MapperState* s) {
  if (v >= kQirMaxVregs) return;
  qbarm_RegCache& c = s->regs_;
  qbarm_VregRecord& rec = c.vregs_[v];
  const uint32_t r = rec.reg_ & 31;
  switch (rec.kind_) {
    case kQbarmVregGpr:
      rec.kind_ = kQbarmVregNone;
      c.free_ |= Bit(r);
      c.virtual_ &= ~Bit(r);
      if (c.reverseMap_[r] == int32_t(v)) c.reverseMap_[r] = kQbarmNoReg;
      break;
    case kQbarmVregVec4:
    case kQbarmVregVec8:
    case kQbarmVregVec16: {
      rec.kind_ = kQbarmVregNone;
      const uint64_t b = uint64_t(1) << r;
      c.vec_.virtual_ &= ~b;
      if (!(c.vec_.laneHolding_ & b)) c.vec_.free_ |= b;
      break;
    }
    default:
      break;
  }
}

void qbarm_EndInstructionUses(const qir_Oper* oper, qbarm_MapperState* s) { qbarm_EndOperUses(oper, s); }

void qbarm_UnmapCachedReg(qbarm_MapperState* s, uint32_t r) { Unmap(s->regs_, r); }
void qbarm_WriteBackAndUnmapReg(qbarm_MapperState* s, uint32_t r) { WriteBackAndUnmap(s, r); }

void qbarm_ReleaseTempRegs(qbarm_MapperState* s) { s->regs_.releaseTemps(); }

void qbarm_FlushCachedRegs(qbarm_MapperState* s) {
  qbarm_RegCache& c = s->regs_;
  for (uint32_t m = c.cached_ & kQbarmAllocatableMask; m; m &= m - 1)
    WriteBackAndUnmap(s, uint32_t(__builtin_ctz(m)));
}

void qbarm_WriteBackDirtyRegs(qbarm_MapperState* s) {
  qbarm_RegCache& c = s->regs_;
  // No register dirty but the fixed ones (which stay in place): nothing to store.
  if ((c.dirty_ & ~kQbarmFixedMask) == 0) return;
  for (uint32_t qg = 0; qg <= kQbarmLastDeferredQg; ++qg) {
    const int32_t r = c.guestMap_[qg];
    if (r < 0 || (kQbarmFixedMask & Bit(uint32_t(r))) || !(c.dirty_ & Bit(uint32_t(r)))) continue;
    Spill(s, qg, uint32_t(r));
    c.dirty_ &= ~Bit(uint32_t(r));
  }
}

namespace {

constexpr uint32_t kCallerSavedRows = ((1u << kQbarmFixedRegs.callerSavedCount_) - 1)
                                      << kQbarmFixedRegs.firstCallerSaved_;
constexpr uint32_t kCalleeSavedRows = (1u << kQbarmFixedRegs.firstCallerSaved_) - 1;
static_assert((kCallerSavedRows | kCalleeSavedRows) == (1u << kQbarmFixedRegCount) - 1);

// STP/LDP of two neighbouring guest-state slots, qg's and the next one's.
constexpr uint32_t PairWord(bool load, uint32_t qg, uint32_t first, uint32_t second) {
  return (load ? 0xA9400000u : 0xA9000000u) | (qg + 4) << 15 | (second & 31) << 10 | 0x3E0u | (first & 31);
}
constexpr bool PairsFit() {
  for (uint32_t i = 0; i < kQbarmFixedRegCount; ++i)
    if (kQbarmFixedRegs.entries_[i].qg_ + 4 > 63) return false;
  return true;
}
static_assert(PairsFit(), "every pair's offset fits the scaled 7-bit immediate");

// The table's rows in the order of their slots.
struct RowOrder {
  uint8_t rows_[kQbarmFixedRegCount];
};
constexpr RowOrder MakeRowOrder() {
  RowOrder o{};
  for (uint32_t n = 0; n < kQbarmFixedRegCount; ++n) {
    uint32_t i = n;
    for (; i > 0 && kQbarmFixedRegs.entries_[o.rows_[i - 1]].qg_ > kQbarmFixedRegs.entries_[n].qg_; --i)
      o.rows_[i] = o.rows_[i - 1];
    o.rows_[i] = uint8_t(n);
  }
  return o;
}
constexpr RowOrder kRowsBySlot = MakeRowOrder();

// Stores (or loads) the fixed registers of the table rows in `rows` to (from) their slots,
// two neighbouring slots with one instruction.
void MoveFixedRows(qbarm_MapperState* s, uint32_t rows, bool load) {
  qbarm_FixedReg order[kQbarmFixedRegCount];
  uint32_t n = 0;
  for (uint32_t row : kRowsBySlot.rows_)
    if ((rows >> row) & 1) order[n++] = kQbarmFixedRegs.entries_[row];
  for (uint32_t i = 0; i < n; ++i) {
    const qbarm_FixedReg& f = order[i];
    if (i + 1 < n && order[i + 1].qg_ == f.qg_ + 1) {
      qbarm_EmitWord(s, PairWord(load, f.qg_, f.host_, order[i + 1].host_));
      ++i;
    } else if (load) {
      Fill(s, f.qg_, f.host_);
    } else {
      Spill(s, f.qg_, f.host_);
    }
  }
}

// The rows of `rows` whose registers are dirty; they are clean from here on.
uint32_t TakeDirtyRows(qbarm_RegCache& c, uint32_t rows) {
  uint32_t dirty = 0;
  for (uint32_t m = rows; m != 0; m &= m - 1) {
    const uint32_t row = uint32_t(__builtin_ctz(m));
    const uint32_t host = kQbarmFixedRegs.entries_[row].host_;
    if (!(c.dirty_ & Bit(host))) continue;
    dirty |= 1u << row;
    c.dirty_ &= ~Bit(host);
  }
  return dirty;
}

void SaveFixedRows(qbarm_MapperState* s, uint32_t rows) {
  // The called routine may read the return-address stack (or leave for the dispatcher) and
  // need not keep X10.
  qbarm_EmitLoadStoreGpr(s, 8, 0, 31, MSEM_CTX_RAS_TOP, kQbarmRasReg);
  MoveFixedRows(s, TakeDirtyRows(s->regs_, rows), false);
}

}  // namespace

void qbarm_SaveFixedRegs(qbarm_MapperState* s) { SaveFixedRows(s, kCallerSavedRows); }

void qbarm_SaveAllFixedRegs(qbarm_MapperState* s) { SaveFixedRows(s, kCallerSavedRows | kCalleeSavedRows); }

void qbarm_ReloadFixedRegs(qbarm_MapperState* s) {
  qbarm_EmitLoadImmOffset(s, 8, 0, 31, MSEM_CTX_RAS_TOP, kQbarmRasReg);
  MoveFixedRows(s, kCallerSavedRows, true);
}

uint32_t qbarm_MapCountLeadingZeros(const qir_Oper* oper, bool is64, qbarm_MapperState* s) {
  const uint32_t n = SourceOrDie(oper->op1_, s, is64);
  const uint32_t d = BindResult(oper->res_, s);
  qbarm_EmitWord(s, 0x5AC01000u | uint32_t(is64) << 31 | n << 5 | d);
  return 1;
}

uint32_t qbarm_MapByteReverse(const qir_Oper* oper, bool is64, qbarm_MapperState* s) {
  const uint32_t n = SourceOrDie(oper->op1_, s, is64);
  const uint32_t d = BindResult(oper->res_, s);
  qbarm_EmitWord(s, 0x5AC00800u | uint32_t(is64) << 31 | uint32_t(is64) << 10 | n << 5 | d);
  return 1;
}

uint32_t qbarm_MapMultiply(const qir_Oper* oper, bool is64, qbarm_MapperState* s) {
  const uint32_t n = SourceOrDie(oper->op1_, s, is64);
  const uint32_t m = SourceOrDie(oper->op2_, s, is64);
  const uint32_t d = BindResult(oper->res_, s);
  qbarm_EmitWord(s, 0x1B007C00u | uint32_t(is64) << 31 | m << 16 | n << 5 | d);
  return 1;
}
