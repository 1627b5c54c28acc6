// Packed float-to-integer pcvt as armir vector opers. The host's FCVTZS saturates where x86
// gives the integer-indefinite value (the most negative integer) for NaN and out-of-range
// lanes, so with format bit 14 every lane whose magnitude is not below the limit of the
// destination's range, or that is NaN, is replaced by that value: |x| < limit is all ones
// for an in-range lane and all zeros for the others (NaN compares false), and selects
// between the converted and the indefinite vector. A rounding conversion first rounds with
// the current mode (FRINTI), which the runtime keeps loaded from the guest MXCSR.
#include "optimizer/convert/armopt_convpcvt.h"

#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/convert/armopt_convfp.h"
#include "qlibc/qlibc_stdio.h"

namespace {

constexpr uint32_t kRoundCurrent = 5;  // armir rounding mode: FRINTI

armir_Oper* Make(armopt_Converter* c, uint32_t opcode, armir_OperAttrs attrs, const armir_Reg* srcs, uint32_t n,
                 armir_Reg dst, uint64_t guestAddr, armir_Oper* before) {
  armir_Oper* o = c->region_->createOperN(opcode, attrs, srcs, n, &dst, 1, before);
  o->guestAddr_ = guestAddr;
  return o;
}

uint32_t Log2(uint32_t bytes) { return uint32_t(__builtin_ctz(bytes)); }

armir_OperAttrs Sized(uint32_t bytes, uint32_t elementBytes) { return armopt_VecAttrs(Log2(bytes), Log2(elementBytes)); }

armir_OperAttrs SignOf(bool isSigned) {
  return ARMOPT_ATTR_HAS_SIGN | (isSigned ? armir_OperAttrs(ARMOPT_ATTR_IS_SIGNED) : armir_OperAttrs(0));
}

[[noreturn]] void Refuse(const char* format, const qir_Oper* q) {
  static char reason[96];
  qlibc_snprintf(reason, sizeof reason, format, kQirOperDescs[q->opcode_].name_);
  armir_GiveUpRegion(reason);
}

// The magnitude (exclusive) below which a float of fBytes converts into an integer of
// iBytes, compared after any rounding. A rounded double is an integer, so 2^31 - 1/2 lets
// 2^31 - 1 through and sends -2^31 down the indefinite path, which gives the same bits.
uint64_t LimitOf(uint32_t iBytes, uint32_t fBytes, bool truncate) {
  if (iBytes == 8) return fBytes == 8 ? 0x43E0000000000000ull : 0x5F000000ull;
  if (fBytes == 4) return 0x4F000000ull;
  return truncate ? 0x41E0000000000000ull : 0x41DFFFFFFFE00000ull;
}

// Doubles to 32-bit integers convert at 64 bits and narrow, which raises nothing for a value
// beyond 32 bits: each lane of x (the value converted) converts once more to a 32-bit general
// register for x86's invalid flag. A rounding conversion's precision flag is raised for the
// lanes in range, -2^31 <= x < 2^31, by rounding the source there (x elsewhere, integral)
// once more with the inexact flag; the results of both are read by no one.
void RaiseNarrowFlags(armopt_Converter* c, armir_Reg src, armir_Reg x, uint32_t lanes, bool truncate, uint64_t a,
                      armir_Oper* before) {
  const armir_OperAttrs toInt = armopt_VecAttrs(3, 3) | SignOf(true) | ARMIR_ATTR_TZ | ARMIR_ATTR_T32;
  for (uint32_t i = 0; i < lanes; ++i) {
    armir_Reg lane = x;
    if (i != 0) {
      lane = armopt_FreshCV(c);
      armopt_MakeGetLane(c, x, lane, i, 8, a, before);
    }
    const armir_Reg n = c->freshV();
    Make(c, ARMIR_OP_FTOI, toInt, &lane, 1, n, a, before);
  }
  if (truncate) return;
  const armir_Reg lo = armopt_FreshCV(c), hi = armopt_FreshCV(c);
  armopt_MakeVecDupConst(c, 0xC1E0000000000000ull, lo, 16, 8, a, before);
  armopt_MakeVecDupConst(c, 0x41E0000000000000ull, hi, 16, 8, a, before);
  const armir_Reg ge = armopt_FreshCV(c), lt = armopt_FreshCV(c), in = armopt_FreshCV(c);
  const armir_Reg gs[2] = {x, lo}, ls[2] = {hi, x};
  Make(c, ARMIR_OP_FCGE, Sized(16, 8), gs, 2, ge, a, before);
  Make(c, ARMIR_OP_FCGT, Sized(16, 8), ls, 2, lt, a, before);
  const armir_Reg as[2] = {ge, lt};
  Make(c, ARMIR_OP_VAND, Sized(16, 16), as, 2, in, a, before);
  const armir_Reg pick = armopt_FreshCV(c), ps[3] = {src, x, in};
  Make(c, ARMIR_OP_VBSL, Sized(16, 8), ps, 3, pick, a, before);
  const armir_Reg dead = armopt_FreshCV(c);
  armir_Oper* inexact = Make(c, ARMIR_OP_FROUND, Sized(16, 8), &pick, 1, dead, a, before);
  inexact->setAttrs(inexact->attrs() | ARMIR_ATTR_HAS_ROUND | armir_OperAttrs(kRoundCurrent) << ARMIR_ATTR_ROUND_SHIFT |
                    ARMIR_ATTR_SIGNALS);
}

}  // namespace

const qir_Oper* armopt_ConvertQirPcvtToInt(armopt_Converter* c, const qir_Oper* q, armir_Oper* before) {
  const qir_SimdFormatArg f{q->extra_};
  const uint64_t w = qir_GetArgValue(c->qir_, q->op2_);
  const uint32_t vs = 1u << f.vectorSizeCode(), es = 1u << f.elementSizeCode();
  const uint32_t vd = 1u << (uint32_t(w) & 7), ed = 1u << (uint32_t(w >> 5) & 7);
  // The front end converts floats to integers of their own width or, from doubles, to
  // 32-bit integers; widening singles to 64-bit integers never reaches here.
  if (f.getPackType() != qir_SimdFormatArg::kPackTypeFloat || es > vs || ed > vd || (es != 4 && es != 8) ||
      (ed != 4 && ed != 8) || es < ed)
    Refuse("%s of an unexpected shape", q);
  const bool narrow = es > ed;
  const bool indefinite = ((q->extra_ >> 14) & 1) != 0, truncate = f.modeBit() != 0;
  // x86 converts to signed integers only; the indefinite value assumes it.
  const bool isSigned = f.isSigned() || indefinite;
  const uint64_t a = q->guestAddr_;
  const uint32_t srcLanes = vs / es, dstLanes = vd / ed;
  const uint32_t lanes = srcLanes < dstLanes ? srcLanes : dstLanes;
  // The float side works on the converted lanes, but never on one 64-bit element (no such
  // vector form): the extra lane is converted and dropped.
  uint32_t xBytes = lanes * es;
  if (xBytes < 8 || es == 8) xBytes = es == 8 ? 16 : 8;
  const uint32_t resBytes = narrow ? xBytes / 2 : xBytes;  // the integer vector made
  const uint32_t keptBytes = lanes * ed;                   // of it, the bytes the guest sees

  const armir_Reg d = armopt_VecRegOfQirArg(c->region_, q->res_);
  armir_Reg src;
  const uint32_t k = qir_ArgKindOf(q->op1_);
  if (k == QIR_ARG_S || k == QIR_ARG_L) {
    src = armopt_FreshCV(c);
    armopt_MakePutConstOnCoReg(c, qir_GetArgValue(c->qir_, q->op1_), src, vs, a, before);
  } else {
    src = armopt_VecRegOfQirArg(c->region_, q->op1_);
  }
  // The converted lanes fill the destination: the last oper writes it straight.
  const bool direct = keptBytes == 16;
  armir_Reg x = src;
  if (!truncate) {
    // FRINTI raises nothing: where every value beyond the range is integral (singles from
    // 2^24) the rounding raises inexact itself; doubles to 32 bits have it raised below.
    const armir_Reg r = armopt_FreshCV(c);
    armir_Oper* round = Make(c, ARMIR_OP_FROUND, Sized(xBytes, es), &x, 1, r, a, before);
    round->setAttrs(round->attrs() | ARMIR_ATTR_HAS_ROUND | armir_OperAttrs(kRoundCurrent) << ARMIR_ATTR_ROUND_SHIFT |
                    (narrow ? armir_OperAttrs(0) : armir_OperAttrs(ARMIR_ATTR_SIGNALS)));
    x = r;
  }
  if (narrow && indefinite) RaiseNarrowFlags(c, src, x, lanes, truncate, a, before);
  const bool lastIsConvert = !indefinite && !narrow;
  armir_Reg n = direct && lastIsConvert ? d : armopt_FreshCV(c);
  Make(c, ARMIR_OP_FCVTF2I, Sized(xBytes, es) | SignOf(isSigned), &x, 1, n, a, before);
  if (narrow) {
    const armir_Reg t = direct && !indefinite ? d : armopt_FreshCV(c);
    Make(c, ARMIR_OP_VQMOVN, Sized(16, es) | SignOf(isSigned), &n, 1, t, a, before);
    n = t;
  }
  if (indefinite) {
    const armir_Reg h = armopt_FreshCV(c), o = armopt_FreshCV(c);
    armopt_MakeVecDupConst(c, LimitOf(ed, es, truncate), h, xBytes, es, a, before);
    armopt_MakeVecDupConst(c, ed == 8 ? 0x8000000000000000ull : 0x80000000ull, o, resBytes, ed, a, before);
    const armir_Reg abs = armopt_FreshCV(c);
    Make(c, ARMIR_OP_FABS, Sized(xBytes, es), &x, 1, abs, a, before);
    armir_Reg m = armopt_FreshCV(c);
    const armir_Reg cs[2] = {h, abs};
    Make(c, ARMIR_OP_FCGT, Sized(xBytes, es), cs, 2, m, a, before);
    if (narrow) {
      // All ones and all zeros narrow to themselves.
      const armir_Reg t = armopt_FreshCV(c);
      Make(c, ARMIR_OP_VQMOVN, Sized(16, es) | SignOf(true), &m, 1, t, a, before);
      m = t;
    }
    const armir_Reg sel = direct ? d : armopt_FreshCV(c);
    const armir_Reg bs[3] = {n, o, m};
    Make(c, ARMIR_OP_VBSL, Sized(resBytes, ed), bs, 3, sel, a, before);
    n = sel;
  }
  if (direct) return nullptr;
  // Fewer bytes than the register: the rest of the destination is zero, as x86 leaves it
  // (the XMM forms) or as an MMX value is read (the MMX forms). Zeroed only now, after the
  // last read of the source, which may be the destination itself.
  armopt_MakePutConstOnCoReg(c, 0, d, armir_RegKindOf(d) == ARMIR_REG_CV ? vd : 16, a, before);
  armopt_MakeInsertLane0(c, n, d, keptBytes, a, before);
  return nullptr;
}
