#include "mapper/qbarm_vregcache.h"

#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_state.h"
#include "qlog/qlog.h"

namespace {

constexpr uint64_t VBit(uint32_t r) { return uint64_t(1) << (r & 63); }

qbarm_RegCache& Cache(qbarm_VectorMasks* v) { return v->state_->regs_; }

[[noreturn]] void NoVectorRegisterLeft(const qbarm_VectorMasks* v) {
  zor_Error(__FILE__, __LINE__,
            "qbarm: no allocatable vector register left (free 0x%llx, virtual 0x%llx, "
            "temporaries 0x%llx, lane-holding 0x%llx, in use 0x%llx)\n",
            (unsigned long long)v->free_, (unsigned long long)v->virtual_,
            (unsigned long long)v->temps_, (unsigned long long)v->laneHolding_,
            (unsigned long long)v->inUse_);
}

uint32_t LowestFree(const qbarm_VectorMasks* v) {
  return v->free_ ? uint32_t(__builtin_ctzll(v->free_)) : kQbarmNoVectorReg;
}

// Drops one slot's reference to its register; the register is free once no slot names
// it, unless the current instruction reads it (then at the end of the instruction) or a V
// holds it.
void ReleaseSlot(qbarm_VectorMasks* v, uint32_t slot) {
  qbarm_LaneSlot& l = Cache(v).lanes_[slot];
  if (l.reg_ < 0) return;
  const uint32_t r = uint32_t(l.reg_) & 31;
  uint32_t& refs = Cache(v).vecRefCounts_[r];
  if (refs) --refs;
  if (refs == 0) {
    v->laneHolding_ &= ~VBit(r);
    if (v->inUse_ & VBit(r)) {
      v->deferredFree_ |= VBit(r);
      v->releasePending_ |= VBit(r);
    } else if (!(v->virtual_ & VBit(r))) {
      v->free_ |= VBit(r);
    }
  }
  l = {kQbarmNoReg, 4, 0, {}};
}

// Inserts a dirty slot's value into its home register.
void WriteBackSlot(qbarm_VectorMasks* v, uint32_t slot) {
  qbarm_LaneSlot& l = Cache(v).lanes_[slot];
  if (l.reg_ < 0 || !l.dirty_) return;
  const uint32_t k = slot / 4, lane = slot % 4, r = uint32_t(l.reg_);
  qbarm_EmitWord(v->state_, l.bytes_ == 16 ? qbarm_XmmWriteBackWord(r, k)
                                           : qbarm_XmmInsertWord(r, k, lane, uint32_t(l.bytes_)));
  l.dirty_ = 0;
}

bool WorksOnScalarElement(const qir_Oper* oper) {
  switch (oper->opcode_) {
    case QIR_PADD: case QIR_PSUB: case QIR_PMUL: case QIR_PDIV: case QIR_PSQRT:
    case QIR_PRSQRTEST: case QIR_PRCPEST: case QIR_PRSQRTSTEP: case QIR_PRCPSTEP:
    case QIR_PMIN: case QIR_PMAX: case QIR_PCMP: case QIR_PROUND:
      return (oper->extra_ & 0xC0) == 0xC0;
    case QIR_PCVT:
      return (oper->extra_ & 0x80) != 0;
    default:
      return false;
  }
}

}  // namespace

uint32_t qbarm_SpillVectorReg(qbarm_VectorMasks* v) {
  qbarm_RegCache& c = Cache(v);
  int32_t chosen = -1, last = -1;
  const uint32_t count = c.vecScanCount_ < 64 ? c.vecScanCount_ : 64;
  for (uint32_t r = 0; r < count; ++r) {
    const uint64_t b = VBit(r);
    if (!(v->laneHolding_ & b) || (v->inUse_ & b) || (v->virtual_ & b)) continue;
    last = int32_t(r);
    if (c.vecRefCounts_[r] < 2) {
      chosen = int32_t(r);
      break;
    }
  }
  if (chosen < 0) chosen = last;
  if (chosen >= 0) {
    for (uint32_t slot = 0; slot < kQbarmLaneSlotCount && c.vecRefCounts_[chosen] != 0; ++slot) {
      if (c.lanes_[slot].reg_ != chosen) continue;
      WriteBackSlot(v, slot);
      ReleaseSlot(v, slot);
    }
  }
  return LowestFree(v);
}

uint32_t qbarm_AllocVectorTemp(qbarm_VectorMasks* v) {
  if (!v->free_) qbarm_SpillVectorReg(v);
  const uint32_t r = LowestFree(v);
  if (r == kQbarmNoVectorReg) NoVectorRegisterLeft(v);
  v->free_ &= ~VBit(r);
  v->temps_ |= VBit(r);
  v->releasePending_ |= VBit(r);
  return r;
}

int32_t qbarm_GetVectorOperandReg(const qir_Oper* oper, qbarm_MapperState* s) {
  qbarm_RegCache& c = s->regs_;
  const qir_Arg a = oper->op1_;
  switch (qir_ArgKindOf(a)) {
    case QIR_ARG_V: {
      const uint32_t n = qir_ArgNumber(a);
      if (n >= kQirMaxVregs || c.vregs_[n].kind_ < kQbarmVregVec4)
        zor_Error(__FILE__, __LINE__, "qbarm: virtual register V%u read without a vector register\n", n);
      qir_DecArgUse(s->block_, a);
      return int32_t(c.vregs_[n].reg_);
    }
    case QIR_ARG_SIMDG: {
      const uint32_t k = qir_ArgNumber(a) & 15;
      const qbarm_LaneSlot& l = c.lanes_[4 * k];
      if (c.vec_.laneHolding_ && l.reg_ >= 0 &&
          (l.bytes_ == 16 || (WorksOnScalarElement(oper) && l.bytes_ == int32_t(1u << ((oper->extra_ >> 3) & 7))))) {
        c.vec_.inUse_ |= VBit(uint32_t(l.reg_));
        c.vec_.releasePending_ |= VBit(uint32_t(l.reg_));
        return l.reg_;
      }
      qbarm_FlushXmmSlots(&c.vec_, k);
      return int32_t(kQbarmXmmHomeBase + k);
    }
    default:
      return kQbarmNoReg;
  }
}

void qbarm_DiscardXmmLanes(qbarm_VectorMasks* v, uint32_t k, uint32_t bytes) {
  if (!v->laneHolding_) return;
  k &= 15;
  const uint32_t d = bytes / 4 - 1;
  const qbarm_LaneSlot& first = Cache(v).lanes_[4 * k];
  // A wider value in lane 0 keeps its upper part only if it reaches the home register.
  if (first.reg_ >= 0 && uint32_t(first.bytes_) / 4 > d + 1) {
    WriteBackSlot(v, 4 * k);
    ReleaseSlot(v, 4 * k);
  }
  for (uint32_t j = 0; j <= d && j < 4; ++j) ReleaseSlot(v, 4 * k + j);
}

bool qbarm_HasWholeXmmSlot(const qbarm_VectorMasks* v, uint32_t k) {
  if (!v->laneHolding_) return false;
  const qbarm_LaneSlot& l = v->state_->regs_.lanes_[4 * (k & 15)];
  return l.reg_ >= 0 && l.bytes_ == 16;
}

void qbarm_FlushXmmSlots(qbarm_VectorMasks* v, uint32_t k) {
  // No register holding a lane, no slot names one: the last use of most guest vector
  // registers comes here with nothing to write back.
  if (!v->laneHolding_) return;
  k &= 15;
  for (uint32_t j = 0; j < 4; ++j) {
    WriteBackSlot(v, 4 * k + j);
    ReleaseSlot(v, 4 * k + j);
  }
}

void qbarm_FlushVectorSlots(qbarm_VectorMasks* v) {
  if (!v->laneHolding_) return;
  for (uint32_t k = 0; k < kQbarmGuestXmmCount; ++k) qbarm_FlushXmmSlots(v, k);
}

void qbarm_StoreGuestXmm(qbarm_VectorMasks* v) {
  for (uint32_t k = 0; k < kQbarmGuestXmmCount; k += 2) qbarm_EmitWord(v->state_, qbarm_XmmPairWord(false, k));
}

void qbarm_ReloadGuestXmm(qbarm_VectorMasks* v) {
  for (uint32_t k = 0; k < kQbarmGuestXmmCount; k += 2) qbarm_EmitWord(v->state_, qbarm_XmmPairWord(true, k));
}

bool qbarm_IsLaneGroupClear(uint32_t format, uint32_t laneFields) {
  const uint32_t vec = format & 7, elem = (format >> 3) & 7;
  if (elem > vec) return true;
  const uint32_t shift = vec - elem;
  const uint32_t n = shift > 3 ? 8 : 1u << shift;  // eight 4-bit fields fill the word
  for (uint32_t i = 0; i < n; ++i)
    if ((laneFields >> (4 * i)) & 1) return false;
  return true;
}

uint32_t qbarm_MapFputarg(const qir_Oper* oper, bool is64, qbarm_MapperState* s) {
  const int32_t r = qbarm_GetVectorOperandReg(oper, s);
  if (r < 0) zor_Error(__FILE__, __LINE__, "qbarm: fputarg operand has no vector register\n");
  const uint32_t slot = qir_ArgNumber(oper->op2_);
  qbarm_EmitLoadStore(s, is64 ? 8 : 4, 0, 1, 31, MSEM_CTX_MCALL_SCRATCH + 16 * slot, uint32_t(r));
  return 1;
}

void qbarm_EmitSimdWidenUnzip(qbarm_MapperState* s, uint32_t elementBytes, uint32_t row,
                              uint32_t high, uint32_t unzipElementBytes, uint32_t rn,
                              uint32_t rm, uint32_t rd) {
  const uint32_t t1 = qbarm_AllocVectorTemp(&s->regs_.vec_);
  const uint32_t t2 = qbarm_AllocVectorTemp(&s->regs_.vec_);
  qbarm_EmitSimdWidenUnzipRegs(s, elementBytes, row, high, unzipElementBytes, rn, rm, rd, t1, t2);
}

void qbarm_SetXmmLaneSlot(qbarm_VectorMasks* v, uint32_t k, uint32_t r, uint32_t bytes) {
  k &= 15;
  r &= 31;
  if (Cache(v).lanesUsed_ == kQbarmLanesUnwritten) qbarm_ClearLaneSlots(Cache(v));
  qbarm_LaneSlot& l = Cache(v).lanes_[4 * k];
  if (l.reg_ >= 0) ReleaseSlot(v, 4 * k);
  l = {int32_t(r), int32_t(bytes), 1, {}};
  ++Cache(v).vecRefCounts_[r];
  Cache(v).lanesUsed_ = 1;
  v->laneHolding_ |= VBit(r);
  // The slot owns the register now: it no longer returns to free with the temporaries.
  v->temps_ &= ~VBit(r);
  v->free_ &= ~VBit(r);
  v->deferredFree_ &= ~VBit(r);
}

void qbarm_ReleaseVectorTemps(qbarm_VectorMasks* v) { v->releaseTemps(); }
