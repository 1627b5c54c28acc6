#include "mapper/qbarm_fpscalar.h"

#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_cond.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_flags.h"
#include "mapper/qbarm_mapinsn.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/qbarm_state.h"
#include "mapper/qbarm_vregcache.h"

namespace {

constexpr uint32_t kFrintz = 11;  // FP one-source opcodes
constexpr uint32_t kFrintx = 14;
constexpr uint32_t kFmovReg = 0;
constexpr uint32_t kAlways = 14;  // the AArch64 condition AL

uint32_t Temp(qbarm_MapperState* s) { return uint32_t(qbarm_AllocTempReg(s)); }
uint32_t VectorTemp(qbarm_MapperState* s) { return qbarm_AllocVectorTemp(&s->regs_.vec_) & 31; }
uint32_t Res(qbarm_MapperState* s, qir_Arg a) { return uint32_t(qbarm_GetResultReg(a, s)) & 31; }

qir_Arg Operand(const qir_Oper* oper, uint32_t index) {
  return index == 0 ? oper->op1_ : index == 1 ? oper->op2_ : oper->op3_;
}

bool InVectorRegister(const qir_Arg a, const qbarm_MapperState* s) {
  const uint32_t kind = qir_ArgKindOf(a);
  if (kind == QIR_ARG_SIMDG) return true;
  if (kind != QIR_ARG_V || qir_ArgNumber(a) >= kQirMaxVregs) return false;
  const uint32_t k = s->regs_.vregs_[qir_ArgNumber(a)].kind_;
  return k == kQbarmVregVec4 || k == kQbarmVregVec8 || k == kQbarmVregVec16;
}

// The vector register holding the FP value of operand `index`. The formats also allow a
// guest or virtual general register and a literal: their bits are moved into a temporary.
uint32_t FpSource(const qir_Oper* oper, uint32_t index, bool isDouble, qbarm_MapperState* s) {
  const qir_Arg a = Operand(oper, index);
  if (InVectorRegister(a, s)) return uint32_t(qbarm_GetVectorSourceReg(oper, index, s)) & 31;
  const uint32_t g = uint32_t(qbarm_GetSourceReg(a, s, isDouble)) & 31;
  const uint32_t t = VectorTemp(s);
  qbarm_EmitWord(s, qbarm_FpIntWord(kQbarmFmovToFp, isDouble, isDouble, g, t));
  return t;
}

void MovZ(qbarm_MapperState* s, uint32_t rd, uint32_t imm16) {
  qbarm_EmitWord(s, qbarm_MoveWideWord(2, imm16, rd));
}

struct CodeChoice {
  uint32_t value_;
  uint32_t cond_;
};
// r = base, then r = value for each choice whose condition holds (the last one wins); the
// NZCV flags of an FCMP decide.
template <uint32_t N>
void EmitCodeSelect(qbarm_MapperState* s, uint32_t r, uint32_t base, const CodeChoice (&choices)[N]) {
  MovZ(s, r, base);
  const uint32_t t = Temp(s);
  for (const CodeChoice& c : choices) {
    MovZ(s, t, c.value_);
    qbarm_EmitCondSelect(s, 1, c.cond_, 0, t, r, r);
  }
}

void EmitFullCode(qbarm_MapperState* s, uint32_t r) {
  EmitCodeSelect(s, r, kQbarmFcmpUnordered,
                 {{kQbarmFcmpLess, kQbarmMi}, {kQbarmFcmpGreater, kQbarmGt}, {kQbarmFcmpEqual, kQbarmEq}});
}

// The code a `pfcmp` leaves for a following flag computation that needs only the flags of
// `mask`: outcomes that cannot change those flags share the code 0.
void EmitCodeForMask(qbarm_MapperState* s, uint32_t r, uint32_t mask) {
  switch (mask) {
    case QIR_FLAG_XC:
      EmitCodeSelect(s, r, 0, {{kQbarmFcmpLess, kQbarmMi}, {kQbarmFcmpUnordered, kQbarmVs}});
      break;
    case QIR_FLAG_S:
    case QIR_FLAG_O:
    case QIR_FLAG_S | QIR_FLAG_O:
      EmitCodeSelect(s, r, 0, {{kQbarmFcmpLess, kQbarmMi}, {kQbarmFcmpGreater, kQbarmGt}});
      break;
    case QIR_FLAG_Z:
    case QIR_FLAG_Z | QIR_FLAG_P:
      EmitCodeSelect(s, r, 0, {{kQbarmFcmpEqual, kQbarmEq}, {kQbarmFcmpUnordered, kQbarmVs}});
      break;
    case QIR_FLAG_P:
      EmitCodeSelect(s, r, 0, {{kQbarmFcmpUnordered, kQbarmVs}});
      break;
    default:
      EmitFullCode(s, r);
      break;
  }
}

bool HasLaterUses(const qbarm_MapperState* s, qir_Arg a) {
  if (qir_ArgKindOf(a) != QIR_ARG_V) return qir_ArgKindOf(a) == QIR_ARG_QG;
  const uint32_t n = qir_ArgNumber(a);
  return n < kQirMaxVregs && s->block_->vUseCounts_[n] != 0;
}

}  // namespace

// x86 converts a NaN or a value outside the destination's range to the integer-indefinite
// value (the most negative integer; all ones for the unsigned conversions), where the host
// saturates; each form checks what the host conversion cannot tell apart.
uint32_t qbarm_MapQirFToInt(const qir_Oper* oper, uint32_t srcBytes, uint32_t dstBytes, bool isSigned,
                            bool truncate, qbarm_MapperState* s) {
  const uint32_t type = srcBytes == 8 ? 1 : 0;
  const uint32_t sf = dstBytes == 8 ? 1 : 0;
  const uint32_t a = FpSource(oper, 0, type, s);
  // The value converted: rounded to an integral value with the guest's rounding mode (FPCR)
  // first, unless truncating. FRINTX rather than FRINTI: like x86 it raises the inexact
  // exception (FPSR.IXC, the guest's MXCSR.PE) when the value had a fraction.
  uint32_t t = a;
  if (!truncate) {
    t = VectorTemp(s);
    qbarm_EmitFpOneSource(s, kFrintx, type, a, t);
  }
  const uint32_t r = Res(s, oper->res_);
  if (!isSigned) {
    // Too large saturates to all ones, which is the indefinite value already; a negative
    // integral value and a NaN compare less than 0.0 (LT is N != V, and unordered sets V).
    // Truncating, the test takes the truncated value: -0.5 converts to 0.
    uint32_t z = t;
    if (truncate) {
      z = VectorTemp(s);
      qbarm_EmitFpOneSource(s, kFrintz, type, a, z);
    }
    qbarm_EmitWord(s, qbarm_FpIntWord(kQbarmFcvtzu, sf, type, t, r));
    qbarm_EmitWord(s, qbarm_FcmpZeroWord(type, z));
    qbarm_EmitWord(s, qbarm_CsinvWord(sf, r, kQbarmZeroReg, kQbarmGe, r));
    return 1;
  }
  // The conversion at the destination's width saturates and raises the invalid exception
  // as x86 does. Its saturated minimum is the indefinite value already; the saturated
  // maximum is a valid result only for a double converted to 32 bits (2147483647.x): no
  // float reaches INT32_MAX or INT64_MAX, nor a double INT64_MAX. The double case converts
  // again at 64 bits, exact there, and is in range when both agree. A NaN converts to 0, so
  // FCCMP adds the unordered test: V set means indefinite.
  const uint32_t k = Temp(s);
  qbarm_EmitWord(s, qbarm_FpIntWord(kQbarmFcvtzs, sf, type, t, r));
  if (!sf && type == 1) {
    qbarm_EmitWord(s, qbarm_FpIntWord(kQbarmFcvtzs, 1, type, t, k));
    qbarm_EmitWord(s, qbarm_CmpSxtwWord(k, r));
    qbarm_EmitWord(s, qbarm_FccmpWord(type, t, t, 1, kQbarmEq));
  } else {
    qbarm_EmitAddSubImm(s, sf, 0, 1, r, 1, kQbarmZeroReg);  // CMN r, #1: V at the maximum
    qbarm_EmitWord(s, qbarm_FccmpWord(type, t, t, 1, kQbarmVc));
  }
  qbarm_EmitWord(s, qbarm_MoveWideShiftedWord(2, sf ? 3 : 1, 0x8000, k));
  qbarm_EmitCondSelect(s, sf, kQbarmVs, 0, k, r, r);
  return 1;
}

uint32_t qbarm_MapQirIntToF(const qir_Oper* oper, uint32_t srcBytes, uint32_t dstBytes, bool isSigned,
                            qbarm_MapperState* s) {
  const uint32_t g = uint32_t(qbarm_GetSourceRegInto(oper->op1_, s, -1)) & 31;
  const uint32_t d = qbarm_GetVectorResultReg(oper, dstBytes, s, false) & 31;
  qbarm_EmitWord(s, qbarm_FpIntWord(isSigned ? kQbarmScvtf : kQbarmUcvtf, srcBytes == 8,
                                    dstBytes == 8, g, d));
  return 1;
}

uint32_t qbarm_MapQirFMergeCc(const qir_Oper* oper, bool isDouble, qbarm_MapperState* s) {
  const uint32_t condition = uint32_t(qbarm_OperandValue(s, oper->op3_)) & 0xFFFF;
  // The condition first: its evaluation may compute lazy flags; nothing after it up to the
  // FCSEL touches NZCV.
  int32_t c = qbarm_EvalCondition(condition, oper->flagsMask_ != 0, s);
  if (c < 0 || c >= kQbarmNoCond) c = kAlways;
  const uint32_t a = FpSource(oper, 0, isDouble, s);
  const uint32_t b = FpSource(oper, 1, isDouble, s);
  const uint32_t d = qbarm_GetVectorResultReg(oper, isDouble ? 8 : 4, s, false) & 31;
  qbarm_EmitWord(s, qbarm_FcselWord(isDouble, a, b, uint32_t(c), d));
  return 1;
}

uint32_t qbarm_MapQirFFma(const qir_Oper* oper, bool isDouble, qbarm_MapperState* s) {
  const uint32_t a = FpSource(oper, 0, isDouble, s);
  const uint32_t b = FpSource(oper, 1, isDouble, s);
  const uint32_t c = FpSource(oper, 2, isDouble, s);
  const uint32_t d = qbarm_GetVectorResultReg(oper, isDouble ? 8 : 4, s, false) & 31;
  qbarm_EmitWord(s, qbarm_FmaddWord(isDouble, a, b, c, d));
  return 1;
}

uint32_t qbarm_MapQirFMovLiteral(const qir_Oper* oper, bool isDouble, qbarm_MapperState* s) {
  const uint32_t kind = qir_ArgKindOf(oper->op1_);
  if (kind == QIR_ARG_S || kind == QIR_ARG_L) {
    uint64_t value = qbarm_OperandValue(s, oper->op1_);
    if (!isDouble) value &= 0xFFFFFFFFu;
    const uint32_t t = Temp(s);
    qbarm_EmitMovImm64(value, t, s);
    const uint32_t d = qbarm_GetVectorResultReg(oper, isDouble ? 8 : 4, s, false) & 31;
    qbarm_EmitWord(s, qbarm_FpIntWord(kQbarmFmovToFp, isDouble, isDouble, t, d));
    return 1;
  }
  // A move between registers: the operand's bits, wherever they are.
  const uint32_t n = FpSource(oper, 0, isDouble, s);
  const uint32_t d = qbarm_GetVectorResultReg(oper, isDouble ? 8 : 4, s, false) & 31;
  qbarm_EmitFpOneSource(s, kFmovReg, isDouble, n, d);
  return 1;
}

uint32_t qbarm_MapQirFStore(const qir_Oper* oper, uint32_t bytes, bool host, qbarm_MapperState* s) {
  const uint32_t addr = uint32_t(qbarm_GetSourceRegInto(oper->op1_, s, -1)) & 31;
  const uint32_t data = bytes == 16 ? uint32_t(qbarm_GetVectorSourceReg(oper, 1, s)) & 31
                                    : FpSource(oper, 1, bytes == 8, s);
  // The fault site sits right at the access, so a fault maps back to this guest instruction.
  if (!host) qbarm_AddCompCodeStub(s, oper->guestAddr_);
  qbarm_EmitLoadStore(s, bytes, 0, 1, addr, 0, data);
  return 1;
}

uint32_t qbarm_MapQirFLoad(const qir_Oper* oper, uint32_t bytes, bool host, qbarm_MapperState* s) {
  const uint32_t addr = uint32_t(qbarm_GetSourceRegInto(oper->op1_, s, -1)) & 31;
  const uint32_t kind = qir_ArgKindOf(oper->res_);
  const bool vector = kind == QIR_ARG_V || kind == QIR_ARG_SIMDG;
  // A general-register result (the format allows a guest register) takes the bits as an
  // integer load of the same size.
  const uint32_t d = vector ? qbarm_GetVectorResultReg(oper, bytes, s, false) & 31 : Res(s, oper->res_);
  if (!host) qbarm_AddCompCodeStub(s, oper->guestAddr_);
  qbarm_EmitLoadStore(s, bytes, 1, vector ? 1 : 0, addr, 0, d);
  return 1;
}

uint32_t qbarm_MapQirFCmp(const qir_Oper* oper, uint32_t bytes, qbarm_MapperState* s) {
  const bool isDouble = bytes == 8;
  const uint32_t a = FpSource(oper, 0, isDouble, s);
  const uint32_t b = FpSource(oper, 1, isDouble, s);
  qbarm_EmitWord(s, qbarm_FcmpWord(isDouble, a, b));
  EmitFullCode(s, Res(s, oper->res_));
  return 1;
}

uint32_t qbarm_MapQirPFCmp(const qir_Oper* oper, qbarm_MapperState* s) {
  const qir_SimdFormatArg format{oper->extra_};
  const bool isDouble = format.elementSizeCode() == 3;
  const uint32_t a = FpSource(oper, 0, isDouble, s);
  const uint32_t b = FpSource(oper, 1, isDouble, s);
  // The mode bit asks for FCMPE, which raises invalid for quiet NaNs too.
  qbarm_EmitWord(s, qbarm_FcmpWord(isDouble, a, b) | (format.modeBit() != 0 ? 0x10u : 0u));
  const qir_Oper* next = qbarm_NextLiveOper(s, oper);
  const bool toFlags = next && next->opcode_ == QIR_CALCFLAGS;
  const uint32_t mask = toFlags ? next->flagsMask_ : 0;
  if (mask != 0) {
    EmitCodeForMask(s, Res(s, oper->res_), mask);
  } else if (HasLaterUses(s, oper->res_)) {
    // No flag is needed, but a reader of the result still expects a register holding a
    // value: 0 for a flag computation that keeps none, the full code for anything else.
    const uint32_t r = Res(s, oper->res_);
    if (toFlags) {
      MovZ(s, r, 0);
    } else {
      EmitFullCode(s, r);
    }
  }
  // lahf right after comiss: the EFLAGS image goes straight into the loadflags result. The
  // loadflags may also follow at once: dead-flags elimination drops the calcflags when no
  // flag is read before the next definition, and loadflags does not count as a reader.
  const qir_Oper* after = next ? qbarm_NextLiveOper(s, next) : nullptr;
  if (next && next->opcode_ == QIR_LOADFLAGS) after = next;
  if (after && after->opcode_ == QIR_LOADFLAGS) {
    const uint64_t spec = qbarm_OperandValue(s, after->op1_);
    const uint32_t position = uint32_t(spec >> 8) & 0xFF;
    const uint32_t width = uint32_t(spec >> 16) & 0xFF;
    const uint32_t h = Temp(s);
    EmitCodeSelect(s, h, kQbarmFcmpImageUnordered,
                   {{kQbarmFcmpImageGreater, kQbarmGt}, {kQbarmFcmpImageLess, kQbarmMi},
                    {kQbarmFcmpImageEqual, kQbarmEq}});
    // The bits of a guest register around the field keep their value: read it before
    // writing it. A virtual register is new, its other bits 0.
    const bool guest = qir_ArgKindOf(after->res_) == QIR_ARG_QG;
    const uint32_t src = guest ? uint32_t(qbarm_GetSourceRegInto(after->res_, s, -1)) & 31 : kQbarmZeroReg;
    const uint32_t r = Res(s, after->res_);
    if (src != r) qbarm_EmitLogicalReg64(s, 1, 0, kQbarmZeroReg, src, r);
    if (width != 0) qbarm_EmitBitfield(s, 1, 1, 64 - (position & 63), (width - 1) & 63, h, r);
  }
  return 1;
}
