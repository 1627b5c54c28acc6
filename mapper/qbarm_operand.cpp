#include "mapper/qbarm_operand.h"

#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_state.h"
#include "mapper/qbarm_vregcache.h"
#include "qlog/qlog.h"

namespace {

constexpr uint32_t Bit(uint32_t r) { return 1u << (r & 31); }
constexpr uint64_t VBit(uint32_t r) { return uint64_t(1) << (r & 63); }

constexpr uint32_t kFormatFloat = 0x40;
constexpr uint32_t kFormatScalar = 0x80;

qir_Arg Operand(const qir_Oper* oper, uint32_t index) {
  switch (index) {
    case 0: return oper->op1_;
    case 1: return oper->op2_;
    case 2: return oper->op3_;
    default: return oper->res_;
  }
}

// Element bytes of the oper's scalar result: the format's element, or for pcvt the
// destination element carried in bits 5-7 of op2.
uint32_t ResultElementBytes(const qir_Oper* oper, const qbarm_MapperState* s) {
  if (oper->opcode_ == QIR_PCVT)
    return 1u << ((qir_GetArgValue(s->block_, oper->op2_) >> 5) & 7);
  return 1u << ((oper->extra_ >> 3) & 7);
}

// The lowest free vector register, spilling a lane-holding one when none is free.
uint32_t LowestFreeVector(qbarm_MapperState* s) {
  qbarm_VectorMasks& v = s->regs_.vec_;
  uint32_t r = v.free_ ? uint32_t(__builtin_ctzll(v.free_)) : qbarm_SpillVectorReg(&v);
  if (r >= 32)
    zor_Error(__FILE__, __LINE__,
              "qbarm: no vector register left (free 0x%llx, virtual 0x%llx, lanes 0x%llx)\n",
              (unsigned long long)v.free_, (unsigned long long)v.virtual_,
              (unsigned long long)v.laneHolding_);
  return r;
}

}  // namespace

bool qbarm_IsLaneCapableOper(const qir_Oper* oper) {
  const uint32_t format = oper->extra_;
  switch (oper->opcode_) {
    case QIR_PCVT:
      return (format & kFormatScalar) != 0;
    case QIR_PCMP:
    case QIR_PSQRT:
    case QIR_PRSQRTEST:
    case QIR_PRCPEST:
    case QIR_PRSQRTSTEP:
    case QIR_PRCPSTEP:
    case QIR_PMIN:
    case QIR_PMAX:
    // A scalar round (roundss/roundsd) keeps the other lanes of its destination like the
    // scalar arithmetic does; the source side already reads pround from a lane slot.
    case QIR_PROUND:
    case QIR_PADD:
    case QIR_PSUB:
    case QIR_PMUL:
    case QIR_PDIV:
      return (format & (kFormatFloat | kFormatScalar)) == (kFormatFloat | kFormatScalar);
    default:
      return false;
  }
}

namespace {

__attribute__((noinline)) int32_t ResultRegSlow(qir_Arg result, qbarm_MapperState* s) {
  qbarm_RegCache& c = s->regs_;
  const uint32_t n = qir_ArgNumber(result);
  int32_t r;
  switch (qir_ArgKindOf(result)) {
    case QIR_ARG_QG:
      if (n >= kQirGuestRegCount) return kQbarmNoReg;
      r = c.guestMap_[n];
      if (r >= 0) {
        c.evictable_ &= ~Bit(uint32_t(r));
      } else {
        r = qbarm_AllocGuestReg(n, s);
      }
      break;
    case QIR_ARG_V:
      if (n >= kQirMaxVregs) return kQbarmNoReg;
      r = qbarm_AllocReg(s);
      if (r < 0)
        zor_Error(__FILE__, __LINE__, "qbarm: no register for the result V%u (free 0x%x, virtual 0x%x)\n",
                  n, c.free_, c.virtual_);
      // The register holds a live value from here on: it leaves the free set, or a later
      // allocation in the same instruction would hand it out again.
      c.vregs_[n] = {kQbarmVregGpr, uint32_t(r)};
      c.reverseMap_[r] = int32_t(n);
      c.virtual_ |= Bit(uint32_t(r));
      c.free_ &= ~Bit(uint32_t(r));
      break;
    default:
      return kQbarmNoReg;
  }
  qbarm_MoveFlagArgOffIfHeld(r, s);
  return r;
}

}  // namespace

int32_t qbarm_GetResultReg(qir_Arg result, qbarm_MapperState* s) {
  // Most results are guest registers a host register holds already, and hold no lazy-flag
  // operand: answered without a call or a frame of their own.
  qbarm_RegCache& c = s->regs_;
  if (qir_ArgKindOf(result) == QIR_ARG_QG && qir_ArgNumber(result) < kQirGuestRegCount) {
    const int32_t r = c.guestMap_[qir_ArgNumber(result)];
    if (r >= 0 && ((c.flagArgRegs_ >> (uint32_t(r) & 31)) & 1) == 0) {
      c.evictable_ &= ~Bit(uint32_t(r));
      return r;
    }
  }
  return ResultRegSlow(result, s);
}

uint32_t qbarm_GetVectorResultReg(const qir_Oper* oper, uint32_t resultBytes, qbarm_MapperState* s,
                                  bool respectNonzero) {
  qbarm_RegCache& c = s->regs_;
  qbarm_VectorMasks& v = c.vec_;
  const uint32_t n = qir_ArgNumber(oper->res_);
  switch (qir_ArgKindOf(oper->res_)) {
    case QIR_ARG_V: {
      if (n >= kQirMaxVregs) return 0;
      const uint32_t r = LowestFreeVector(s);
      const uint32_t kind = resultBytes == 4 ? kQbarmVregVec4 : resultBytes == 8 ? kQbarmVregVec8 : kQbarmVregVec16;
      c.vregs_[n] = {kind, r};
      v.free_ &= ~VBit(r);
      v.virtual_ |= VBit(r);
      return r;
    }
    case QIR_ARG_SIMDG: {
      const uint32_t k = n & 15;
      if (!qbarm_IsLaneCapableOper(oper)) {
        qbarm_FlushXmmSlots(&v, k);
        return kQbarmXmmHomeBase + k;
      }
      const uint32_t e = ResultElementBytes(oper, s);
      if (e >= oper->used_ || (respectNonzero && e >= oper->nonzero_)) {
        qbarm_DiscardXmmLanes(&v, k, 16);
        return kQbarmXmmHomeBase + k;
      }
      qbarm_DiscardXmmLanes(&v, k, e);
      const uint32_t r = LowestFreeVector(s);
      qbarm_SetXmmLaneSlot(&v, k, r, e);
      v.inUse_ |= VBit(r);
      v.releasePending_ |= VBit(r);
      return r;
    }
    default:
      return 0;
  }
}

int32_t qbarm_GetVectorSourceReg(const qir_Oper* oper, uint32_t index, qbarm_MapperState* s) {
  qbarm_RegCache& c = s->regs_;
  const qir_Arg a = Operand(oper, index);
  const uint32_t n = qir_ArgNumber(a);
  switch (qir_ArgKindOf(a)) {
    case QIR_ARG_V:
      if (n >= kQirMaxVregs) return kQbarmNoReg;
      qir_DecArgUse(s->block_, a);
      return int32_t(c.vregs_[n].reg_);
    case QIR_ARG_SIMDG: {
      const uint32_t k = n & 15;
      const qbarm_LaneSlot& l = c.lanes_[4 * k];
      if (c.vec_.laneHolding_ && l.reg_ >= 0 &&
          (l.bytes_ == 16 || (qbarm_IsLaneCapableOper(oper) && uint32_t(l.bytes_) == (1u << ((oper->extra_ >> 3) & 7))))) {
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

void qbarm_EmitPThreeSameOper(const qir_Oper* oper, uint32_t row, qbarm_MapperState* s) {
  const int32_t n = qbarm_GetVectorOperandReg(oper, s);
  const int32_t m = qbarm_GetVectorSourceReg(oper, 1, s);
  const uint32_t vectorBytes = 1u << (oper->extra_ & 7);
  const uint32_t d = qbarm_GetVectorResultReg(oper, vectorBytes, s, false);
  qbarm_EmitSimdThreeSame(s, row, vectorBytes, uint32_t(n), uint32_t(m), d);
}

void qbarm_EmitWidthCompare(uint32_t bytes, uint32_t kind, uint32_t ra, uint32_t rb,
                            qbarm_MapperState* s) {
  auto op = [&](uint32_t sf, uint32_t rn, uint32_t amount) {
    switch (kind) {
      case kQbarmWidthCmp: qbarm_EmitAddSubReg(s, sf, 1, 1, rn, rb, amount, 31); break;
      case kQbarmWidthCmn: qbarm_EmitAddSubReg(s, sf, 0, 1, rn, rb, amount, 31); break;
      case kQbarmWidthTst: qbarm_EmitLogicalReg(s, sf, 3, rn, rb, 0, amount, 31); break;
      default: break;
    }
  };
  if (bytes == 4 || bytes == 8) {
    op(bytes == 8, ra, 0);
    return;
  }
  // A byte or halfword compared at the top of a word: N, Z, C and V are those of the
  // narrow operation.
  const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
  qbarm_EmitBitfield(s, 0, 2, 8 * bytes, 8 * bytes - 1, ra, t);
  op(0, t, 32 - 8 * bytes);
  s->regs_.temps_ &= ~Bit(t);
  s->regs_.free_ |= Bit(t);
}

void qbarm_EmitWidthTest(uint32_t condition, uint32_t bytes, uint32_t r, qbarm_MapperState* s) {
  qbarm_RegCache& c = s->regs_;
  if (condition == QIR_COND_P_X86 || condition == QIR_COND_NP_X86) {
    const uint32_t t1 = uint32_t(qbarm_AllocTempReg(s));
    const uint32_t t2 = uint32_t(qbarm_AllocTempReg(s));
    qbarm_EmitMovImm64(1, t2, s);
    qbarm_EmitLogicalReg(s, 0, 2, r, r, 1, 4, t1);   // EOR W t1, W r, W r, LSR #4
    qbarm_EmitLogicalReg(s, 0, 2, t1, t1, 1, 2, t1);  // ... LSR #2
    qbarm_EmitLogicalReg(s, 0, 2, t1, t1, 1, 1, t1);  // ... LSR #1
    qbarm_EmitLogicalReg(s, 0, 3, t1, t2, 0, 0, 31);  // TST W t1, W t2
    c.temps_ &= ~(Bit(t1) | Bit(t2));
    c.free_ |= Bit(t1) | Bit(t2);
    return;
  }
  if (bytes == 4 || bytes == 8) {
    qbarm_EmitSubImm(s, bytes == 8, 1, r, 0, 31);
    return;
  }
  if (condition == QIR_COND_Z_X86 || condition == QIR_COND_NZ_X86 || condition == QIR_COND_EQ_ARM ||
      condition == QIR_COND_NE_ARM) {
    const uint64_t mask = (uint64_t(1) << (8 * bytes)) - 1;
    qbarm_EmitLogicalImm(s, 0, 3, r, uint32_t(qbarm_EncodeLogicalImm(mask, false)), 31);
    return;
  }
  const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
  qbarm_EmitBitfield(s, 0, 2, 8 * bytes, 8 * bytes - 1, r, t);
  qbarm_EmitSubImm(s, 0, 1, t, 0, 31);
  c.temps_ &= ~Bit(t);
  c.free_ |= Bit(t);
}
