// QIR to armir for floating point: scalar doubles, integer/float conversions, FP compares,
// constants in vector registers and the x87 register-file accesses, with the lane-0
// insertion every scalar SSE result goes through.
#include "optimizer/convert/armopt_convfp.h"

#include "ir/msem_macrocall_desc.h"
#include "mapper/qbarm_encode.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/convert/armopt_convpcvt.h"
#include "optimizer/convert/armopt_fpnan.h"
#include "optimizer/convert/armopt_hostfeat.h"
#include "qlibc/qlibc_stdio.h"

namespace {

constexpr uint64_t kEipBit = uint64_t(1) << QIR_QG_EIP;

armir_Reg Flags() { return armir_MakeReg(ARMIR_REG_FLAGS, 0); }
uint32_t Log2(uint32_t bytes) { return uint32_t(__builtin_ctz(bytes)); }

qir_SimdFormatArg FormatOf(const qir_Oper* q) { return qir_SimdFormatArg{q->extra_}; }

armir_Oper* Make(armopt_Converter* c, uint32_t opcode, armir_OperAttrs attrs, const armir_Reg* srcs, uint32_t n,
                 const armir_Reg* dst, uint64_t guestAddr, armir_Oper* before) {
  armir_Oper* o = c->region_->createOperN(opcode, attrs, srcs, n, dst, dst ? 1 : 0, before);
  o->guestAddr_ = guestAddr;
  return o;
}

armir_Oper* MovLiteral(armopt_Converter* c, uint64_t value, armir_Reg dst, uint64_t guestAddr, armir_Oper* before) {
  const armir_Reg lit = c->region_->makeLiteral(value);
  return Make(c, ARMIR_OP_MOV, gArmirDefaultAttrs, &lit, 1, &dst, guestAddr, before);
}

armir_Reg VecArg(armopt_Converter* c, qir_Arg w) { return armopt_VecRegOfQirArg(c->region_, w); }

// A vector operand that may be an immediate in the QIR (a constant in a vector role): the
// constant is put into a fresh CV first.
armir_Reg VecSource(armopt_Converter* c, const qir_Oper* q, qir_Arg w, uint32_t bytes, armir_Oper* before) {
  const uint32_t k = qir_ArgKindOf(w);
  if (k != QIR_ARG_S && k != QIR_ARG_L) return VecArg(c, w);
  const armir_Reg t = armopt_FreshCV(c);
  armopt_MakePutConstOnCoReg(c, qir_GetArgValue(c->qir_, w), t, bytes, q->guestAddr_, before);
  return t;
}

[[noreturn]] void Refuse(const char* format, const qir_Oper* q) {
  static char reason[96];
  qlibc_snprintf(reason, sizeof reason, format, kQirOperDescs[q->opcode_].name_);
  armir_GiveUpRegion(reason);
}

// The arithmetic whose NaN results differ between x86 and a host that cannot be told to
// propagate them x86's way (FPCR.AH, FEAT_AFP).
bool IsNanSensitive(uint32_t opcode) {
  switch (opcode) {
    case ARMIR_OP_FADD: case ARMIR_OP_FSUB: case ARMIR_OP_FMUL: case ARMIR_OP_FDIV: case ARMIR_OP_FSQRT:
    case ARMIR_OP_FMAX: case ARMIR_OP_FMIN: case ARMIR_OP_FPADD: case ARMIR_OP_FMLA: case ARMIR_OP_FMLS:
    case ARMIR_OP_FMADD: case ARMIR_OP_FMSUB: case ARMIR_OP_FNMADD: case ARMIR_OP_FNMSUB:
      return true;
    default:
      return false;
  }
}

armir_Oper* SimdOper(armopt_Converter* c, const qir_Oper* q, uint32_t opcode, armir_OperAttrs extra,
                     const armir_Reg* srcs, uint32_t n, armir_Oper* before) {
  const qir_SimdFormatArg f = FormatOf(q);
  const bool isFloat = f.getPackType() == qir_SimdFormatArg::kPackTypeFloat;
  // Where the host lacks FEAT_AFP, add, sub, mul, div and sqrt go through the x86 NaN
  // fix-up as the block translator's do; the rest of such arithmetic is refused.
  const bool fix = isFloat && armopt_NeedsX86NanFixup(opcode, srcs, n);
  if (isFloat && !fix && IsNanSensitive(opcode) && !armopt_HostHasAfp()) Refuse("%s: x86 NaN results need FEAT_AFP", q);
  const uint32_t e = f.elementSizeCode();
  const armir_Reg d = VecArg(c, q->res_);
  const auto make = [&](armir_OperAttrs attrs, const armir_Reg* to) {
    if (fix) return armopt_MakeX86NanOper(c, opcode, attrs | extra, srcs, n, *to, q->guestAddr_, before);
    return Make(c, opcode, attrs | extra, srcs, n, to, q->guestAddr_, before);
  };
  if (!f.isScalar()) return make(armopt_VecAttrs(f.vectorSizeCode(), e), &d);
  const uint32_t bytes = 1u << e;
  if (armopt_ScalarWritesDirect(q, d, bytes, isFloat)) return make(armopt_VecAttrs(e, e), &d);
  const armir_Reg t = armopt_FreshCV(c);
  armir_Oper* o = make(armopt_VecAttrs(e, e), &t);
  armopt_MakeInsertLane0(c, t, d, bytes, q->guestAddr_, before);
  return o;
}

// Writes a value of `bytes` computed into t to the destination d of a pcvt or scalar
// conversion: straight when allowed, else into lane 0 of d.
void PutLow(armopt_Converter* c, const qir_Oper* q, armir_Reg t, armir_Reg d, uint32_t bytes, armir_Oper* before) {
  armopt_MakeInsertLane0(c, t, d, bytes, q->guestAddr_, before);
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------------------

void armir_SetElementSize(armir_Oper* o, uint32_t elLog2) {
  const armir_OperAttrs mask = armir_OperAttrs(7) << ARMIR_ATTR_ELSIZE_SHIFT;
  o->setAttrs((o->attrs() & ~mask) | armir_OperAttrs(elLog2 & 7) << ARMIR_ATTR_ELSIZE_SHIFT);
}

armir_Reg armopt_FreshCV(armopt_Converter* c) { return c->region_->newCVRegAfter(c->qir_ ? c->qir_->vregCount_ : 0); }

armir_Oper* armopt_MakeInsertLane0(armopt_Converter* c, armir_Reg src, armir_Reg dst, uint32_t elementBytes,
                                   uint64_t guestAddr, armir_Oper* before) {
  const armir_Reg s[2] = {src, dst};
  return Make(c, ARMIR_OP_VSETEL, armopt_VecAttrs(4, Log2(elementBytes), 0), s, 2, &dst, guestAddr, before);
}

armir_Oper* armopt_MakeGetLane(armopt_Converter* c, armir_Reg src, armir_Reg dst, uint32_t lane, uint32_t elementBytes,
                               uint64_t guestAddr, armir_Oper* before) {
  return Make(c, ARMIR_OP_VGETEL, armopt_VecAttrs(4, Log2(elementBytes), lane), &src, 1, &dst, guestAddr, before);
}

namespace {

// One vmovimm when an encoding takes the value at this size, else false.
bool PutImmediate(armopt_Converter* c, uint64_t value, armir_Reg dst, uint32_t size, uint64_t guestAddr,
                  armir_Oper* before) {
  bool ok = false;
  if (size == 8 || size == 16) {
    ok = uint32_t(qbarm_EncodeSimdModImm(value)) != kQbarmSimdImmNone;
  } else if (size == 4) {
    const uint32_t exp = uint32_t(value >> 25) & 63;
    ok = (value & 0x7FFFF) == 0 && (value >> 32) == 0 && (exp == 31 || exp == 32);
  }
  if (!ok) return false;
  const armir_Reg lit = c->region_->makeLiteral(value);
  Make(c, ARMIR_OP_VMOVIMM, armopt_VecAttrs(Log2(size), Log2(size)), &lit, 1, &dst, guestAddr, before);
  return true;
}

// dst := the low `size` bytes of a general register, the rest of dst zero.
void PutThroughGeneral(armopt_Converter* c, uint64_t value, armir_Reg dst, uint32_t size, uint64_t guestAddr,
                       armir_Oper* before) {
  const armir_Reg v = c->freshV();
  MovLiteral(c, value, v, guestAddr, before);
  Make(c, ARMIR_OP_VR2M, armopt_VecAttrs(Log2(size), Log2(size), 0), &v, 1, &dst, guestAddr, before);
}

}  // namespace

void armopt_MakePutConstOnCoReg(armopt_Converter* c, uint64_t value, armir_Reg dst, uint32_t size, uint64_t guestAddr,
                                armir_Oper* before) {
  if (PutImmediate(c, value, dst, size, guestAddr, before)) return;
  if (size == 4 || size == 8) return PutThroughGeneral(c, value, dst, size, guestAddr, before);
  if (size == 16) return armopt_MakePutConst128(c, value, value, dst, guestAddr, before);
  armir_GiveUpRegion("armopt_MakePutConstOnCoReg: invalid fallback");
}

void armopt_MakePutConst128(armopt_Converter* c, uint64_t low, uint64_t high, armir_Reg dst, uint64_t guestAddr,
                            armir_Oper* before) {
  if (low == high && PutImmediate(c, low, dst, 16, guestAddr, before)) return;
  // The modified-immediate encoding does not take it: the low half first (upper half
  // zero), then the high half into lane 1 unless it is zero.
  if (!PutImmediate(c, low, dst, 8, guestAddr, before)) PutThroughGeneral(c, low, dst, 8, guestAddr, before);
  if (high == 0) return;
  const armir_Reg v = c->freshV();
  MovLiteral(c, high, v, guestAddr, before);
  const armir_Reg s[2] = {v, dst};
  Make(c, ARMIR_OP_VR2M, armopt_VecAttrs(4, 3, 1), s, 2, &dst, guestAddr, before);
}

void armopt_MakeVecDupConst(armopt_Converter* c, uint64_t value, armir_Reg dst, uint32_t operandBytes,
                            uint32_t elementBytes, uint64_t guestAddr, armir_Oper* before) {
  const armir_Reg v = c->freshV();
  MovLiteral(c, value, v, guestAddr, before);
  Make(c, ARMIR_OP_VR2MDUP, armopt_VecAttrs(Log2(operandBytes), Log2(elementBytes)), &v, 1, &dst, guestAddr, before);
}

bool armopt_ScalarWritesDirect(const qir_Oper* q, armir_Reg dst, uint32_t elementBytes, bool isFloat) {
  if (armir_RegKindOf(dst) != ARMIR_REG_SIMDG) return true;
  const uint32_t read = q->used_ < q->nonzero_ ? q->used_ : q->nonzero_;
  return isFloat && elementBytes >= read;
}

armir_Oper* armopt_ConvertQirSimdUnary(armopt_Converter* c, const qir_Oper* q, uint32_t opcode, armir_OperAttrs extra,
                                       armir_Oper* before) {
  const uint32_t bytes = 1u << FormatOf(q).vectorSizeCode();
  const armir_Reg s = VecSource(c, q, q->op1_, bytes, before);
  return SimdOper(c, q, opcode, extra, &s, 1, before);
}

armir_Oper* armopt_ConvertQirSimdBinary(armopt_Converter* c, const qir_Oper* q, uint32_t opcode, armir_OperAttrs extra,
                                        armir_Oper* before) {
  const uint32_t bytes = 1u << FormatOf(q).vectorSizeCode();
  const armir_Reg s[2] = {VecSource(c, q, q->op1_, bytes, before), VecSource(c, q, q->op2_, bytes, before)};
  return SimdOper(c, q, opcode, extra, s, 2, before);
}

// ---- Scalar doubles ------------------------------------------------------------------------

const qir_Oper* armopt_ConvertQirFp64Oper(armopt_Converter* c, const qir_Oper* q, uint32_t opcode, armir_Oper* before) {
  const uint32_t n = kQirArgFormats[kQirOperDescs[q->opcode_].format_].sources_ >= 2 ? 2 : 1;
  const armir_Reg s[2] = {VecSource(c, q, q->op1_, 8, before), n == 2 ? VecSource(c, q, q->op2_, 8, before) : 0};
  const armir_Reg d = VecArg(c, q->res_);
  Make(c, opcode, armopt_VecAttrs(3, 3), s, n, &d, q->guestAddr_, before);
  return nullptr;
}

const qir_Oper* armopt_ConvertQirFcvt(armopt_Converter* c, const qir_Oper* q, uint32_t opcode, armir_Oper* before) {
  const armir_Reg d = VecArg(c, q->res_);
  if (opcode == ARMIR_OP_ITOF) {
    // A signed 32-bit integer from a general register.
    const armir_Reg s = c->srcOperand(q, q->op1_, ARMIR_OP_ITOF);
    Make(c, ARMIR_OP_ITOF, armopt_VecAttrs(3, 3) | ARMOPT_ATTR_HAS_SIGN | ARMOPT_ATTR_IS_SIGNED | ARMIR_ATTR_T32, &s, 1,
         &d, q->guestAddr_, before);
    return nullptr;
  }
  const bool toDouble = opcode == ARMIR_OP_F32TOF64;
  const armir_Reg s = VecSource(c, q, q->op1_, toDouble ? 4 : 8, before);
  Make(c, opcode, armopt_VecAttrs(toDouble ? 3 : 2, toDouble ? 2 : 3), &s, 1, &d, q->guestAddr_, before);
  return nullptr;
}

const qir_Oper* armopt_ConvertQirFmov64(armopt_Converter* c, const qir_Oper* q, armir_Oper* before) {
  armopt_MakePutConstOnCoReg(c, qir_GetArgValue(c->qir_, q->op1_), VecArg(c, q->res_), 8, q->guestAddr_, before);
  return nullptr;
}

const qir_Oper* armopt_ConvertQirSetFpControl(armopt_Converter* c, const qir_Oper* q, armir_Oper* before) {
  const armir_Reg s = c->srcOperand(q, q->op1_, ARMIR_OP_VMSR);
  Make(c, ARMIR_OP_VMSR, gArmirDefaultAttrs, &s, 1, nullptr, q->guestAddr_, before);
  return nullptr;
}

const qir_Oper* armopt_ConvertQirFmergecc64(armopt_Converter* c, const qir_Oper* q, armir_Oper* before) {
  const armir_Reg cond = c->region_->makeLiteral(qir_GetArgValue(c->qir_, q->op3_));
  const armir_Reg fl = Flags();
  Make(c, ARMIR_OP_GF2ZF, gArmirDefaultAttrs, &cond, 1, &fl, q->guestAddr_, before);
  const armir_Reg s[3] = {VecSource(c, q, q->op1_, 8, before), VecSource(c, q, q->op2_, 8, before), Flags()};
  const armir_Reg d = VecArg(c, q->res_);
  armir_Oper* o = Make(c, ARMIR_OP_FCSEL, armopt_VecAttrs(3, 3), s, 3, &d, q->guestAddr_, before);
  o->setAttrs(o->attrs() | ARMIR_ATTR_HAS_COND | armir_OperAttrs(ARMIR_EQ) << ARMIR_ATTR_COND_SHIFT);
  return nullptr;
}

namespace {

// fcmp of a and b, then the compare's result code into the integer register dst.
void CompareToCode(armopt_Converter* c, const qir_Oper* q, armir_Reg a, armir_Reg b, uint32_t elLog2, armir_Reg dst,
                   armir_Oper* before, armir_OperAttrs signalling = 0) {
  const armir_Reg s[2] = {a, b};
  const armir_Reg fl = Flags();
  Make(c, ARMIR_OP_FCMP, armopt_VecAttrs(elLog2, elLog2) | signalling, s, 2, &fl, q->guestAddr_, before);
  const armir_Reg d[2] = {dst, c->freshV()};
  armir_Oper* o = c->region_->createOperN(ARMIR_OP_FLAGS2FR, gArmirDefaultAttrs, &fl, 1, d, 2, before);
  o->guestAddr_ = q->guestAddr_;
}

}  // namespace

const qir_Oper* armopt_ConvertQirFcmp64(armopt_Converter* c, const qir_Oper* q, armir_Oper* before) {
  CompareToCode(c, q, VecSource(c, q, q->op1_, 8, before), VecSource(c, q, q->op2_, 8, before), 3,
                armopt_RegOfQirArg(c->region_, c->qir_, q->res_), before);
  return nullptr;
}

// comis* signal invalid for any NaN, ucomis* only for a signalling one: the format's mode
// bit asks for the former.
armir_OperAttrs SignallingCompare(const qir_Oper* q) {
  return (q->extra_ & 0x8000) != 0 ? armir_OperAttrs(ARMIR_ATTR_SIGNALS) : 0;
}

const qir_Oper* armopt_ConvertQirPfcmp(armopt_Converter* c, const qir_Oper* q, armir_Oper* before) {
  const uint32_t e = FormatOf(q).elementSizeCode();
  const armir_Reg a = VecSource(c, q, q->op1_, 1u << e, before), b = VecSource(c, q, q->op2_, 1u << e, before);
  CompareToCode(c, q, a, b, e, armopt_RegOfQirArg(c->region_, c->qir_, q->res_), before, SignallingCompare(q));
  return nullptr;
}

// lahf after a scalar SSE compare: the front end leaves pfcmp, calcflags, loadflags. The
// compare is made again here (only the calcflags, which writes no vector, lies between) and
// its flags go into AH as x86's EFLAGS image.
const qir_Oper* armopt_ConvertQirLoadflagsAfterPfcmp(armopt_Converter* c, const qir_Oper* q, armir_Oper* before) {
  const qir_Oper* p = nullptr;
  for (const qir_Oper* o = q - 1; o >= c->qir_->opers_; --o) {
    if (o->opcode_ == QIR_DELETED || o->opcode_ == QIR_CALCFLAGS) continue;
    if (o->opcode_ == QIR_PFCMP) p = o;
    break;
  }
  // A loadflags without its compare would leave AH unwritten.
  if (!p) Refuse("%s without its pfcmp", q);
  const uint32_t e = FormatOf(p).elementSizeCode();
  const armir_Reg a = VecSource(c, p, p->op1_, 1u << e, before), b = VecSource(c, p, p->op2_, 1u << e, before);
  const armir_Reg s[2] = {a, b};
  const armir_Reg fl = Flags();
  Make(c, ARMIR_OP_FCMP, armopt_VecAttrs(e, e) | SignallingCompare(p), s, 2, &fl, q->guestAddr_, before);
  const armir_Reg x = c->freshV(), y = c->freshV();
  const armir_Reg d[2] = {x, y};
  c->region_->createOperN(ARMIR_OP_FLAGS2RR, gArmirDefaultAttrs, &fl, 1, d, 2, before)->guestAddr_ = q->guestAddr_;
  const uint64_t spec = qir_GetArgValue(c->qir_, q->op1_);
  const armir_Reg res = armopt_RegOfQirArg(c->region_, c->qir_, q->res_);
  const armir_Reg bs[3] = {x, c->region_->makeLiteral((spec >> 8) & 0xFFFF), res};
  Make(c, ARMIR_OP_BFI, gArmirDefaultAttrs, bs, 3, &res, q->guestAddr_, before);
  return nullptr;
}

// ---- pcvt --------------------------------------------------------------------------------

namespace {

struct PcvtShape {
  qir_SimdFormatArg src;
  uint32_t dstV, dstE;  // log2 bytes
  bool dstFloat;
};

PcvtShape ShapeOf(armopt_Converter* c, const qir_Oper* q) {
  const uint64_t w = qir_GetArgValue(c->qir_, q->op2_);
  return {FormatOf(q), uint32_t(w) & 7, uint32_t(w >> 5) & 7, ((w >> 10) & 1) != 0};
}

armir_OperAttrs SignOf(bool isSigned) {
  return ARMOPT_ATTR_HAS_SIGN | (isSigned ? armir_OperAttrs(ARMOPT_ATTR_IS_SIGNED) : armir_OperAttrs(0));
}

uint32_t Lanes(uint32_t v, uint32_t e) { return e > v ? 0 : 1u << (v - e); }

const qir_Oper* armopt_ConvertQirPcvtToFloat(armopt_Converter* c, const qir_Oper* q, const PcvtShape& sh, armir_Oper* before) {
  const qir_SimdFormatArg f = sh.src;
  const uint32_t sv = f.vectorSizeCode(), se = f.elementSizeCode();
  const uint32_t srcLanes = f.isScalar() ? 1 : Lanes(sv, se), dstLanes = Lanes(sh.dstV, sh.dstE);
  const uint32_t l = f.isScalar() ? 1 : (srcLanes < dstLanes ? srcLanes : dstLanes);
  const bool srcFloat = f.getPackType() == qir_SimdFormatArg::kPackTypeFloat;
  const armir_Reg d = VecArg(c, q->res_);
  const uint32_t convertedBytes = l << sh.dstE;
  const uint32_t read = q->used_ < q->nonzero_ ? q->used_ : q->nonzero_;
  const bool direct = l >= dstLanes || (!f.isScalar() && srcFloat && sh.dstE == 2 && sv == sh.dstV && l > 1) ||
                      convertedBytes >= read || armir_RegKindOf(d) != ARMIR_REG_SIMDG;
  const armir_Reg out = direct ? d : armopt_FreshCV(c);
  const armir_Reg s = VecSource(c, q, q->op1_, 1u << sv, before);
  // A scalar works on one element; a packed conversion on the lanes it converts.
  const uint32_t opV = f.isScalar() ? sh.dstE : Log2(convertedBytes);
  if (srcFloat) {
    if (se == sh.dstE) Refuse("%s between floats of one size", q);
    const uint32_t op = se == 2 ? ARMIR_OP_FCVTL : ARMIR_OP_FCVTN;
    // The element size is the source's; a scalar compares it with the operand size.
    const uint32_t opLog2 = f.isScalar() ? se : (se == 2 ? 3 : 4);
    Make(c, op, armopt_VecAttrs(opLog2, se), &s, 1, &out, q->guestAddr_, before);
  } else if (se == sh.dstE) {
    Make(c, ARMIR_OP_FCVTI2F, armopt_VecAttrs(opV, se) | SignOf(f.isSigned()), &s, 1, &out, q->guestAddr_, before);
  } else if (f.isScalar()) {
    const armir_Reg v = c->freshV();
    Make(c, ARMIR_OP_VM2R, armopt_VecAttrs(se, se, 0) | (se == 2 ? armir_OperAttrs(ARMIR_ATTR_T32) : 0), &s, 1, &v,
         q->guestAddr_, before);
    Make(c, ARMIR_OP_ITOF, armopt_VecAttrs(sh.dstE, sh.dstE) | SignOf(f.isSigned()) |
                               (se == 2 ? armir_OperAttrs(ARMIR_ATTR_T32) : 0),
         &v, 1, &out, q->guestAddr_, before);
  } else if (se == 2) {
    // Two 32-bit integers widened to 64 bits, then converted.
    const armir_Reg w = armopt_FreshCV(c);
    Make(c, ARMIR_OP_VMOVL, armopt_VecAttrs(3, 2) | SignOf(f.isSigned()), &s, 1, &w, q->guestAddr_, before);
    Make(c, ARMIR_OP_FCVTI2F, armopt_VecAttrs(4, 3) | SignOf(f.isSigned()), &w, 1, &out, q->guestAddr_, before);
  } else {
    const armir_Reg w = armopt_FreshCV(c);
    Make(c, ARMIR_OP_FCVTI2F, armopt_VecAttrs(4, 3) | SignOf(f.isSigned()), &s, 1, &w, q->guestAddr_, before);
    Make(c, ARMIR_OP_FCVTN, armopt_VecAttrs(4, 3), &w, 1, &out, q->guestAddr_, before);
  }
  if (!direct) PutLow(c, q, out, d, convertedBytes, before);
  return nullptr;
}

// The limit at and beyond which a conversion to an integer of iBytes is out of range.
uint64_t LimitOf(uint32_t iBytes, uint32_t fBytes, bool truncate) {
  if (iBytes == 8) return fBytes == 8 ? 0x43E0000000000000ull : 0x5F000000ull;
  if (fBytes == 4) return 0x4F000000ull;
  // The magnitude is that of the already rounded value, so 2^31 bounds both forms: with
  // 2^31 - 1 a rounding conversion of 2147483647.0 would give the out-of-range value.
  (void)truncate;
  return 0x41E0000000000000ull;
}

const qir_Oper* armopt_ConvertQirPcvtScalarToInt(armopt_Converter* c, const qir_Oper* q, const PcvtShape& sh, armir_Oper* before) {
  const qir_SimdFormatArg f = sh.src;
  const uint32_t fz = f.elementSizeCode(), iz = sh.dstE;
  const uint32_t iBytes = 1u << iz, fBytes = 1u << fz;
  if (f.getPackType() != qir_SimdFormatArg::kPackTypeFloat || (iBytes != 4 && iBytes != 8))
    Refuse("%s of an unexpected shape", q);
  const bool checked = ((q->extra_ >> 14) & 1) != 0, truncate = f.modeBit() != 0;
  const uint64_t a = q->guestAddr_;
  const armir_Reg src = VecSource(c, q, q->op1_, 1u << f.vectorSizeCode(), before);
  armir_Reg h = 0, o = 0;
  if (checked) {
    h = armopt_FreshCV(c);
    armopt_MakePutConstOnCoReg(c, LimitOf(iBytes, fBytes, truncate), h, fBytes, a, before);
    o = armopt_FreshCV(c);
    armopt_MakePutConstOnCoReg(c, iBytes == 8 ? 0x8000000000000000ull : 0x80000000ull, o, iBytes, a, before);
  }
  // x86 raises precision for an inexact value converted in range and invalid alone beyond
  // it, as the host's FCVTZS does: a truncating conversion converts the source itself. A
  // rounding one rounds first (FRINTI raises nothing); where every value beyond the range is
  // integral (singles from 2^24, doubles to 64 bits from 2^53) the rounding raises inexact
  // itself, and a double rounded to 32 bits has its flag raised apart, in range only.
  const bool doubleToInt32 = fBytes == 8 && iBytes == 4;
  armir_Reg r = src;
  if (!truncate) {
    r = armopt_FreshCV(c);
    armir_Oper* round = Make(c, ARMIR_OP_FROUND, armopt_VecAttrs(fz, fz), &src, 1, &r, a, before);
    round->setAttrs(round->attrs() | ARMIR_ATTR_HAS_ROUND | armir_OperAttrs(5) << ARMIR_ATTR_ROUND_SHIFT |
                    (doubleToInt32 ? armir_OperAttrs(0) : armir_OperAttrs(ARMIR_ATTR_SIGNALS)));
  }
  const armir_Reg n = c->freshV();
  Make(c, ARMIR_OP_FTOI, armopt_VecAttrs(fz, fz) | SignOf(f.isSigned()) | ARMIR_ATTR_TZ |
                             (iBytes == 4 ? armir_OperAttrs(ARMIR_ATTR_T32) : 0),
       &r, 1, &n, a, before);
  if (!truncate && doubleToInt32) {
    // In range when the saturated integer converts back to the rounded value (NaN never
    // does): the source there, the already integral rounded value elsewhere, rounded once
    // more with the inexact flag for the flag alone.
    const armir_Reg back = armopt_FreshCV(c);
    Make(c, ARMIR_OP_ITOF, armopt_VecAttrs(3, 3) | ARMOPT_ATTR_HAS_SIGN | ARMOPT_ATTR_IS_SIGNED | ARMIR_ATTR_T32, &n,
         1, &back, a, before);
    const armir_Reg cs[2] = {r, back};
    const armir_Reg fl = Flags();
    Make(c, ARMIR_OP_FCMP, armopt_VecAttrs(3, 3), cs, 2, &fl, a, before);
    const armir_Reg pick = armopt_FreshCV(c), ps[3] = {src, r, fl};
    armir_Oper* fcsel = Make(c, ARMIR_OP_FCSEL, armopt_VecAttrs(3, 3), ps, 3, &pick, a, before);
    fcsel->setAttrs(fcsel->attrs() | ARMIR_ATTR_HAS_COND | armir_OperAttrs(ARMIR_EQ) << ARMIR_ATTR_COND_SHIFT);
    const armir_Reg dead = armopt_FreshCV(c);
    armir_Oper* inexact = Make(c, ARMIR_OP_FROUND, armopt_VecAttrs(3, 3), &pick, 1, &dead, a, before);
    inexact->setAttrs(inexact->attrs() | ARMIR_ATTR_HAS_ROUND | armir_OperAttrs(5) << ARMIR_ATTR_ROUND_SHIFT |
                      ARMIR_ATTR_SIGNALS);
  }
  armir_Reg x = armopt_FreshCV(c);
  Make(c, ARMIR_OP_VR2M, armopt_VecAttrs(iz, iz, 0), &n, 1, &x, a, before);
  if (checked) {
    const armir_Reg abs = armopt_FreshCV(c);
    Make(c, ARMIR_OP_FABS, armopt_VecAttrs(fz, fz), &r, 1, &abs, a, before);
    const armir_Reg cs[2] = {abs, h};
    const armir_Reg fl = Flags();
    Make(c, ARMIR_OP_FCMP, armopt_VecAttrs(fz, fz), cs, 2, &fl, a, before);
    const armir_Reg sel = armopt_FreshCV(c);
    const armir_Reg ss[3] = {o, x, fl};
    // cs also holds for unordered: NaN takes the out-of-range value.
    armir_Oper* fcsel = Make(c, ARMIR_OP_FCSEL, armopt_VecAttrs(iz, iz), ss, 3, &sel, a, before);
    fcsel->setAttrs(fcsel->attrs() | ARMIR_ATTR_HAS_COND | armir_OperAttrs(ARMIR_CS) << ARMIR_ATTR_COND_SHIFT);
    x = sel;
  }
  const armir_Reg d = VecArg(c, q->res_);
  if (armir_RegKindOf(d) == ARMIR_REG_CV) armopt_MakePutConstOnCoReg(c, 0, d, 1u << sh.dstV, a, before);
  armopt_MakeInsertLane0(c, x, d, iBytes, a, before);
  return nullptr;
}

}  // namespace

const qir_Oper* armopt_ConvertQirPcvt(armopt_Converter* c, const qir_Oper* q, armir_Oper* before) {
  const PcvtShape sh = ShapeOf(c, q);
  if (sh.dstFloat) return armopt_ConvertQirPcvtToFloat(c, q, sh, before);
  if (sh.src.isScalar()) return armopt_ConvertQirPcvtScalarToInt(c, q, sh, before);
  return armopt_ConvertQirPcvtToInt(c, q, before);
}

// ---- x87 register file and FP memory accesses ------------------------------------------

// An x87 80-bit value in guest memory is read or written by the runtime's macrocalls
// "Fload80" and "Fstore80": the address in R0, the double in the first FP slot of the host
// frame. Faults inside them are the macrocall's to report.
const qir_Oper* Float80(armopt_Converter* c, const qir_Oper* q, armir_Oper* before) {
  armir_Region* r = c->region_;
  const bool load = q->opcode_ == QIR_FLOAD80;
  const armir_OperAttrs slot = ARMIR_ATTR_HOST | ARMIR_ATTR_HAS_MEMSIZE | armir_OperAttrs(3) << ARMIR_ATTR_MEMSIZE_SHIFT;
  const armir_Reg sp = armir_MakeReg(ARMIR_REG_R, 31), r0 = armir_MakeReg(ARMIR_REG_R, 0);
  r->regs_.makePresent(sp);
  r->regs_.makePresent(r0);
  if (!load) {
    const armir_Reg s[3] = {sp, r->makeLiteral(kArmirFrameFpSlots), VecSource(c, q, q->op2_, 8, before)};
    Make(c, ARMIR_OP_VSTR, slot, s, 3, nullptr, q->guestAddr_, before);
  }
  const armir_Reg address = armopt_RegOfQirArg(r, c->qir_, q->op1_);
  Make(c, ARMIR_OP_MOV, gArmirDefaultAttrs, &address, 1, &r0, q->guestAddr_, before);
  const uint32_t number = load ? 225 : 224;
  armir_Oper* call = r->createMcall(number, before);
  call->guestAddr_ = q->guestAddr_;
  // The descriptor's argument count gives the mcall R0 as a source (the address).
  if (kMacrocallDescs[number].argCount_ == 0) r->appendSrc(call, r0);
  armopt_AddMcallGuestRegs(r, call, number);
  if (load) {
    const armir_Reg s[2] = {sp, r->makeLiteral(kArmirFrameFpSlots)};
    const armir_Reg d = VecArg(c, q->res_);
    Make(c, ARMIR_OP_VLDR, slot, s, 2, &d, q->guestAddr_, before);
  }
  return nullptr;
}

const qir_Oper* armopt_ConvertQirFloadFstore(armopt_Converter* c, const qir_Oper* q, armir_Oper* before) {
  if (q->opcode_ == QIR_FLOAD80 || q->opcode_ == QIR_FSTORE80) return Float80(c, q, before);
  armir_Region* r = c->region_;
  bool load = false, host = false;
  uint32_t bytes = 8;
  switch (q->opcode_) {
    case QIR_FLOAD32: load = true; bytes = 4; break;
    case QIR_FLOAD64: load = true; break;
    case QIR_FLOAD64H: load = true; host = true; break;
    case QIR_FSTORE32: bytes = 4; break;
    case QIR_FSTORE64H: host = true; break;
    default: break;
  }
  armir_OperAttrs attrs = ARMIR_ATTR_HAS_MEMSIZE | armir_OperAttrs(Log2(bytes)) << ARMIR_ATTR_MEMSIZE_SHIFT;
  if (host) attrs |= ARMIR_ATTR_HOST;
  const uint32_t op = load ? ARMIR_OP_VLDR : ARMIR_OP_VSTR;
  armir_Oper* o;
  if (load) {
    const armir_Reg s[2] = {c->srcOperand(q, q->op1_, op), r->makeLiteral(0)};
    const armir_Reg d = VecArg(c, q->res_);
    o = Make(c, op, attrs, s, 2, &d, q->guestAddr_, before);
  } else {
    const armir_Reg s[3] = {c->srcOperand(q, q->op1_, op), r->makeLiteral(0), VecSource(c, q, q->op2_, bytes, before)};
    o = Make(c, op, attrs, s, 3, nullptr, q->guestAddr_, before);
  }
  if (!host) {
    // A guest access may fault: the guest then resumes at the faulting instruction.
    armir_CompCode* cc = r->createCompCode(o, 1);
    cc->guestAddrKind_ = 1;
    cc->guestAddr1_ = q->guestAddr_;
    cc->qgWritten_ |= kEipBit;
  }
  return nullptr;
}
