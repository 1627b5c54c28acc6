#include "mapper/qbarm_packedperm.h"

#include "ir/qir_signmask.h"

#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_encode_lanes.h"
#include "mapper/qbarm_mapinsn.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_options.h"
#include "mapper/qbarm_simdcvt.h"
#include "mapper/qbarm_state.h"
#include "mapper/qbarm_vregcache.h"

namespace {

constexpr uint64_t VBit(uint32_t r) { return uint64_t(1) << (r & 63); }

constexpr uint32_t Same(const char* m) { return qbarm_ThreeSameRowOf(m); }
constexpr uint32_t Misc(const char* m) { return qbarm_TwoRegMiscRowOf(m); }

constexpr uint32_t kAnd = Same("and"), kBic = Same("bic"), kOrr = Same("orr"), kEor = Same("eor");
constexpr uint32_t kCmeq = Same("cmeq"), kCmgt = Same("cmgt"), kCmge = Same("cmge");
constexpr uint32_t kCmhi = Same("cmhi"), kCmhs = Same("cmhs"), kCmtst = Same("cmtst");
constexpr uint32_t kFcmeq = Same("fcmeq"), kFcmge = Same("fcmge"), kFcmgt = Same("fcmgt");
constexpr uint32_t kUshl = Same("ushl"), kSshl = Same("sshl"), kUrshl = Same("urshl");
constexpr uint32_t kSrshl = Same("srshl"), kUqshl = Same("uqshl"), kUqrshl = Same("uqrshl");
constexpr uint32_t kSqshl = Same("sqshl"), kSqrshl = Same("sqrshl");
constexpr uint32_t kCmeqZ = Misc("cmeq"), kCmgtZ = Misc("cmgt"), kCmgeZ = Misc("cmge");
constexpr uint32_t kCmltZ = Misc("cmlt"), kCmleZ = Misc("cmle"), kNeg = Misc("neg");
constexpr uint32_t kNot = Misc("not"), kRev64 = Misc("rev64");
constexpr uint32_t kFcmeqZ = Misc("fcmeq"), kFcmgtZ = Misc("fcmgt"), kFcmgeZ = Misc("fcmge");
constexpr uint32_t kFcmltZ = Misc("fcmlt"), kFcmleZ = Misc("fcmle");
static_assert(kAnd < uint32_t(kDcdSimdThreeSameRows) && kEor < uint32_t(kDcdSimdThreeSameRows) &&
                  kCmtst < uint32_t(kDcdSimdThreeSameRows) && kFcmgt < uint32_t(kDcdSimdThreeSameRows) &&
                  kSqrshl < uint32_t(kDcdSimdThreeSameRows) && kUqrshl < uint32_t(kDcdSimdThreeSameRows),
              "every three-same row the lowerings name is in the table");
static_assert(kCmleZ < uint32_t(kDcdSimdTwoRegMiscRows) && kNot < uint32_t(kDcdSimdTwoRegMiscRows) &&
                  kRev64 < uint32_t(kDcdSimdTwoRegMiscRows) && kFcmleZ < uint32_t(kDcdSimdTwoRegMiscRows) &&
                  kNeg < uint32_t(kDcdSimdTwoRegMiscRows),
              "every two-register row the lowerings name is in the table");

// The fields of a packed format word.
struct Format {
  explicit Format(uint32_t w)
      : word(w),
        vectorBytes(1u << (w & 7)),
        elementBytes(1u << ((w >> 3) & 7)),
        isFloat((w >> 6) & 1),
        scalar((w >> 7) & 1),
        selector((w >> 8) & 15) {}
  uint32_t word, vectorBytes, elementBytes, isFloat, scalar, selector;
  uint32_t Q() const { return qbarm_SimdQ(vectorBytes); }
  bool Bit(uint32_t n) const { return ((word >> n) & 1) != 0; }
};

bool IsVector(qir_Arg a) {
  return qir_ArgKindOf(a) == QIR_ARG_V || qir_ArgKindOf(a) == QIR_ARG_SIMDG;
}

uint32_t VecTemp(qbarm_MapperState* s) { return qbarm_AllocVectorTemp(&s->regs_.vec_); }

// ORR Vd, Vn, Vn over `vectorBytes`: a register copy (8 bytes clear the upper half).
void Copy(qbarm_MapperState* s, uint32_t vectorBytes, uint32_t n, uint32_t d) {
  qbarm_EmitSimdThreeSame(s, kOrr, vectorBytes, n, n, d);
}
void Zero(qbarm_MapperState* s, uint32_t vectorBytes, uint32_t d) {
  qbarm_EmitSimdThreeSame(s, kEor, vectorBytes, d, d, d);
}

// ---- Compare -------------------------------------------------------------------------------

void EmitFloatInvert(qbarm_MapperState* s, const Format& f, uint32_t d) {
  qbarm_EmitSimdFpTwoRegMisc(s, kFcmeqZ, f.vectorBytes, f.elementBytes == 8, f.scalar, d, d);
}

void EmitFloatCompare(qbarm_MapperState* s, const Format& f, uint32_t a, uint32_t b, uint32_t d) {
  const uint32_t dbl = f.elementBytes == 8, v = f.vectorBytes, sc = f.scalar;
  auto three = [&](uint32_t row, uint32_t n, uint32_t m) {
    qbarm_EmitSimdFpThreeSame(s, row, v, dbl, sc, n, m, d);
  };
  switch (f.selector) {
    case 0: three(kFcmeq, a, b); break;
    case 1: three(kFcmgt, a, b); break;
    case 2: three(kFcmge, a, b); break;
    case 3: three(kFcmgt, b, a); break;
    case 4: three(kFcmge, b, a); break;
    case 5:
    case 9: {
      const uint32_t t1 = VecTemp(s), t2 = VecTemp(s);
      qbarm_EmitSimdFpThreeSame(s, kFcmeq, v, dbl, sc, a, a, t1);
      qbarm_EmitSimdFpThreeSame(s, kFcmeq, v, dbl, sc, b, b, t2);
      qbarm_EmitSimdThreeSame(s, kAnd, v, t1, t2, d);
      if (f.selector == 9) EmitFloatInvert(s, f, d);
      break;
    }
    case 6: three(kFcmeq, a, b); EmitFloatInvert(s, f, d); break;
    case 7: three(kFcmgt, b, a); EmitFloatInvert(s, f, d); break;
    case 8: three(kFcmge, b, a); EmitFloatInvert(s, f, d); break;
    default: break;  // no such predicate: nothing
  }
}

void EmitIntegerCompare(qbarm_MapperState* s, const Format& f, uint32_t a, uint32_t b, uint32_t d) {
  const bool sgn = f.Bit(13);
  const uint32_t gt = sgn ? kCmgt : kCmhi, ge = sgn ? kCmge : kCmhs;
  auto three = [&](uint32_t row, uint32_t n, uint32_t m) {
    qbarm_EmitSimdThreeSameSized(s, row, f.vectorBytes, f.elementBytes, n, m, d);
  };
  switch (f.selector) {
    case 0: three(kCmeq, a, b); break;
    case 1: three(gt, a, b); break;
    case 2: three(ge, a, b); break;
    case 3: three(gt, b, a); break;
    case 4: three(ge, b, a); break;
    // The negated forms as the interpreter defines them for integer lanes: 6 differs,
    // 7 not less, 8 not less or equal.
    case 6:
      three(kCmeq, a, b);
      qbarm_EmitSimdTwoRegMisc(s, kNot, f.vectorBytes, 1, d, d);
      break;
    case 7: three(ge, a, b); break;
    case 8: three(gt, a, b); break;
    case 10: three(kCmtst, a, b); break;
    default: break;
  }
}

// ---- Pshufb mask ---------------------------------------------------------------------------

// The register holding `pattern` for vectors of `vectorBytes`: the one kept from an
// earlier oper when it matches, else a new one that stays reserved across opers until a
// macrocall, a different pattern or the end of the block returns it.
uint32_t HeldConstant(qbarm_MapperState* s, uint64_t pattern, uint32_t vectorBytes) {
  qbarm_VectorMasks& v = s->regs_.vec_;
  if (v.heldReg_ >= 0 && v.heldValue_ == pattern && v.heldSize_ == int32_t(vectorBytes))
    return uint32_t(v.heldReg_);
  if (v.heldReg_ >= 0) {
    v.free_ |= VBit(uint32_t(v.heldReg_));
    v.heldReg_ = kQbarmNoReg;
  }
  const uint32_t r = qbarm_AllocVectorTemp(&v);
  v.temps_ &= ~VBit(r);
  qbarm_EmitWord(s, qbarm_SimdModImmWord(qbarm_EncodeSimdModImm(pattern), vectorBytes, r));
  v.heldReg_ = int32_t(r);
  v.heldValue_ = pattern;
  v.heldSize_ = int32_t(vectorBytes);
  return r;
}

// ---- Lane map ------------------------------------------------------------------------------

struct LaneSource {
  uint32_t second;  // 0: op1, 1: op2
  uint32_t lane;
};

}  // namespace

uint32_t qbarm_MapQirPCmp(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f(oper->extra_);
  const uint32_t a = uint32_t(qbarm_GetVectorOperandReg(oper, s));
  if (!IsVector(oper->op2_)) {
    const uint32_t d = qbarm_GetVectorResultReg(oper, f.vectorBytes, s, false);
    static constexpr uint32_t kIntRows[] = {kCmeqZ, kCmgtZ, kCmgeZ, kCmltZ, kCmleZ};
    static constexpr uint32_t kFloatRows[] = {kFcmeqZ, kFcmgtZ, kFcmgeZ, kFcmltZ, kFcmleZ};
    if (f.selector > 4) return 1;
    if (f.isFloat)
      qbarm_EmitSimdFpTwoRegMisc(s, kFloatRows[f.selector], f.vectorBytes, f.elementBytes == 8,
                                 f.scalar, a, d);
    else
      qbarm_EmitSimdTwoRegMiscSized(s, kIntRows[f.selector], f.Q(), f.elementBytes, 0, a, d);
    return 1;
  }
  const uint32_t b = uint32_t(qbarm_GetVectorSourceReg(oper, 1, s));
  const uint32_t d = qbarm_GetVectorResultReg(oper, f.vectorBytes, s, true);
  if (f.isFloat)
    EmitFloatCompare(s, f, a, b, d);
  else
    EmitIntegerCompare(s, f, a, b, d);
  return 1;
}

uint32_t qbarm_MapQirPShift(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f(oper->extra_);
  const uint32_t a = uint32_t(qbarm_GetVectorOperandReg(oper, s));
  const uint32_t e = f.elementBytes, v = f.vectorBytes, sel = f.selector;
  const bool rounding = f.Bit(14);

  if (!IsVector(oper->op2_)) {
    uint32_t n = uint32_t(qir_GetArgValue(s->block_, oper->op2_) & 0xFF);
    if (e >= 16) {
      // The whole register as one 128-bit value, shifted by n bits.
      const bool left = sel == 0;
      const uint32_t d = qbarm_GetVectorResultReg(oper, v, s, false);
      if (n == 0) {
        if (a != d) Copy(s, 16, a, d);
        return 1;
      }
      if (n >= 128) {
        Zero(s, 16, d);
        return 1;
      }
      if (n % 8 == 0) {
        // Whole bytes (pslldq, psrldq): one EXT against a zeroed register.
        const uint32_t z = VecTemp(s);
        Zero(s, 16, z);
        if (left)
          qbarm_EmitExt(s, 16, 16 - n / 8, z, a, d);
        else
          qbarm_EmitExt(s, 16, n / 8, a, z, d);
        return 1;
      }
      const uint32_t fr = VecTemp(s);
      if (n >= 64) {
        if (n == 64)
          Copy(s, 16, a, fr);
        else
          qbarm_EmitSimdShiftImm(s, left ? kQbarmShiftShl : kQbarmShiftUshr, 1,
                                 left ? qbarm_ShiftLeftImmhb(8, n - 64) : qbarm_ShiftRightImmhb(8, n - 64),
                                 a, fr);
        Zero(s, 16, d);
        qbarm_EmitInsElement(s, 8, left ? 0 : 1, left ? 1 : 0, fr, d);
        return 1;
      }
      const uint32_t t = VecTemp(s);
      if (left) {
        qbarm_EmitSimdShiftImm(s, kQbarmShiftShl, 1, qbarm_ShiftLeftImmhb(8, n), a, fr);
        qbarm_EmitSimdShiftImm(s, kQbarmShiftUshr, 1, qbarm_ShiftRightImmhb(8, 64 - n), a, t);
        qbarm_EmitInsElement(s, 8, 0, 1, t, d);
        qbarm_EmitSimdThreeSame(s, kOrr, 16, d, fr, d);
        qbarm_EmitInsElement(s, 8, 0, 0, fr, d);
      } else {
        qbarm_EmitSimdShiftImm(s, kQbarmShiftUshr, 1, qbarm_ShiftRightImmhb(8, n), a, fr);
        qbarm_EmitSimdShiftImm(s, kQbarmShiftShl, 1, qbarm_ShiftLeftImmhb(8, 64 - n), a, t);
        qbarm_EmitInsElement(s, 8, 1, 0, t, d);
        qbarm_EmitSimdThreeSame(s, kOrr, 16, d, fr, d);
        qbarm_EmitInsElement(s, 8, 1, 1, fr, d);
      }
      return 1;
    }
    // Lanes of e bytes. A vector of one 64-bit lane has no 1D shift form: the 2D form runs
    // into a temporary and the low half is copied.
    const bool single = v == e;
    const uint32_t d = qbarm_GetVectorResultReg(oper, v, s, false);
    const uint32_t bits = 8 * e;
    if (sel > 5) return 1;
    // x86 counts beyond the lane width: logical shifts leave 0, arithmetic ones the sign.
    if ((sel == 0 && n >= bits) || (sel == 1 && n >= bits && !rounding)) {
      Zero(s, v, d);
      return 1;
    }
    if (n == 0 && (sel == 1 || sel == 2)) {  // a right shift by 0 has no encoding
      if (a != d) Copy(s, v, a, d);
      return 1;
    }
    if ((sel == 1 || sel == 2) && n > bits) n = bits;
    // The saturating forms (no x86 instruction uses them) take at most the largest count
    // their encoding has.
    if (sel >= 3 && n >= bits) n = bits - 1;
    const uint32_t target = single ? VecTemp(s) : d;
    const uint32_t q = single ? 1 : f.Q();
    uint32_t row, immhb;
    switch (sel) {
      case 0: row = kQbarmShiftShl; immhb = qbarm_ShiftLeftImmhb(e, n); break;
      case 1: row = rounding ? kQbarmShiftUrshr : kQbarmShiftUshr; immhb = qbarm_ShiftRightImmhb(e, n); break;
      case 2: row = rounding ? kQbarmShiftSrshr : kQbarmShiftSshr; immhb = qbarm_ShiftRightImmhb(e, n); break;
      case 3: row = kQbarmShiftSqshl; immhb = qbarm_ShiftLeftImmhb(e, n); break;
      case 4: row = kQbarmShiftUqshl; immhb = qbarm_ShiftLeftImmhb(e, n); break;
      default: row = kQbarmShiftSqshlu; immhb = qbarm_ShiftLeftImmhb(e, n); break;
    }
    qbarm_EmitSimdShiftImm(s, row, q, immhb, a, target);
    if (single) Copy(s, 8, target, d);
    return 1;
  }

  // Count in a register.
  const uint32_t b = uint32_t(qbarm_GetVectorSourceReg(oper, 1, s));
  const uint32_t d = qbarm_GetVectorResultReg(oper, v, s, false);
  if (e >= 16) return 1;
  const bool single = v == e;
  const uint32_t vq = single ? 16 : v;
  uint32_t row;
  uint32_t count = b;
  switch (sel) {
    case 6: row = rounding ? kUrshl : kUshl; break;
    case 7: row = rounding ? kSrshl : kSshl; break;
    case 8: row = rounding ? kUqrshl : kUqshl; break;
    case 9: row = rounding ? kSqrshl : kSqshl; break;
    case 0:
    case 1:
    case 2: {
      // The x86 count is the whole low 64 bits: clamp it to 127 (every count of 128 or more
      // saturates there), then give each lane its signed per-lane count.
      const uint32_t t = VecTemp(s);
      qbarm_EmitSimdShiftImm(s, kQbarmShiftUqshl, 1, qbarm_ShiftLeftImmhb(8, 57), b, t);
      qbarm_EmitSimdShiftImm(s, kQbarmShiftUshr, 1, qbarm_ShiftRightImmhb(8, 57), t, t);
      qbarm_EmitDupElement(s, vq, e, 0, t, t);
      if (sel != 0) qbarm_EmitSimdTwoRegMisc(s, kNeg, vq, e, t, t);
      row = sel == 2 ? kSshl : kUshl;
      count = t;
      break;
    }
    default: return 1;
  }
  if (single) {
    const uint32_t t = VecTemp(s);
    qbarm_EmitSimdThreeSameSized(s, row, 16, e, a, count, t);
    qbarm_EmitInsElement(s, 8, 0, 0, t, d);
  } else {
    qbarm_EmitSimdThreeSameSized(s, row, v, e, a, count, d);
  }
  return 1;
}

uint32_t qbarm_MapQirSMov(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f(oper->extra_);
  const uint32_t kind = (f.word >> 6) & 3;
  const uint32_t e = f.elementBytes > 8 ? 8 : f.elementBytes;
  const uint32_t index = f.selector & (16 / e - 1);
  // Bits 0-2 give the size of the source side (a general register's 4 or 8 bytes), bits
  // 12-14 that of the result side; the vector written is 8 or 16 bytes.
  const uint32_t v = ((f.word >> 12) & 7) == 3 ? 8 : 16;

  if (kind == 1) {  // lane to general register, zero-extended
    // UMOV Wd zero-extends into Xd, so only a doubleword lane needs (and allows) the
    // 64-bit form, whatever size the result side names.
    const uint32_t a = uint32_t(qbarm_GetVectorOperandReg(oper, s));
    const int32_t r = qbarm_GetResultReg(oper->res_, s);
    if (r >= 0) qbarm_EmitUmovElement(s, e, index, a, uint32_t(r));
    return 1;
  }
  if (kind == 0) {  // general register to a lane, or to every lane
    const bool is64 = (f.word & 7) == 3 || e == 8;
    const int32_t r = qbarm_GetSourceReg(oper->op1_, s, is64);
    // A general register moved into a fresh vector only for a scalar conversion to float
    // to read its element 0: the conversion reads the general register.
    if (r >= 0 && (f.Bit(15) || index == 0) && qir_ArgKindOf(oper->res_) == QIR_ARG_V) {
      const qir_Oper* next = qbarm_NextLiveOper(s, oper);
      const uint32_t n = qir_ArgNumber(oper->res_);
      if (next != nullptr && next->opcode_ == QIR_PCVT && next->op1_ == oper->res_ && n < kQirMaxVregs &&
          s->block_->vUseCounts_[n] == 1 && qbarm_MapQirPCvtFromGeneral(next, uint32_t(r), e, s))
        return 2;
    }
    const int32_t b = IsVector(oper->op2_) ? qbarm_GetVectorSourceReg(oper, 1, s) : -1;
    const uint32_t d = qbarm_GetVectorResultReg(oper, v, s, false);
    if (b >= 0 && uint32_t(b) != d) Copy(s, v, uint32_t(b), d);
    if (f.Bit(15) && v > e)
      qbarm_EmitDupGeneral(s, v, e, uint32_t(r), d);
    else
      qbarm_EmitInsGeneral(s, e, f.Bit(15) ? 0 : index, uint32_t(r), d);
    return 1;
  }
  // Between lanes: kind 2 moves lane `index` of op1 to lane 0, kind 3 lane 0 to `index`.
  uint32_t a = uint32_t(qbarm_GetVectorOperandReg(oper, s));
  const int32_t b = IsVector(oper->op2_) ? qbarm_GetVectorSourceReg(oper, 1, s) : -1;
  const uint32_t d = qbarm_GetVectorResultReg(oper, v, s, false);
  const bool merge = b >= 0 && uint32_t(b) != d;
  if (merge) {
    // The other lanes come from op2; keep op1 when the result register is op1's.
    if (a == d) {
      const uint32_t t = VecTemp(s);
      Copy(s, 16, a, t);
      a = t;
    }
    Copy(s, 16, uint32_t(b), d);
  }
  if (kind == 3) {
    qbarm_EmitInsElement(s, e, 0, index, a, d);
  } else if (merge || b >= 0 || qir_ArgKindOf(oper->res_) == QIR_ARG_SIMDG) {
    qbarm_EmitInsElement(s, e, index, 0, a, d);
  } else {
    qbarm_EmitDupScalar(s, e, index, a, d);
  }
  return 1;
}

namespace {

// Vector opers on registers only whose lowerings read every source before writing the
// result, add no CompCode point and set no flags.
bool IsRegisterVectorOper(uint32_t opcode) {
  switch (opcode) {
    case QIR_PMOV: case QIR_PSHIFT: case QIR_PAND: case QIR_PANDN: case QIR_POR: case QIR_PORN:
    case QIR_PXOR: case QIR_PADD: case QIR_PSUB: case QIR_PCMP: case QIR_PMIN: case QIR_PMAX:
      return true;
    default:
      return false;
  }
}

bool Touches(const qir_Oper* p, qir_Arg a) {
  return p->op1_ == a || p->op2_ == a || p->op3_ == a || p->res_ == a;
}

// The opers a copy looks past for the operation that overwrites its destination.
constexpr uint32_t kCopyFoldReach = 6;

// x86's two-operand form copies a register and then works on the copy: movdqa B <- A, then
// B <- B op X, often with a few unrelated register instructions between. When every oper
// between reads neither B nor writes A, none can fault or set flags, and the operation
// writes all 16 bytes of B as an integer vector operation (not a scalar lane one, whose
// other lanes come from B), the copy emits nothing and the operation reads A for B: A and B
// are equal up to it. Between them no CompCode point can see the stale B: the opers
// between add none, and the block's loop adds none (no poll pending, the spacing far off).
// Returns 1 when the copy is folded so.
uint32_t FoldVectorCopy(const qir_Oper* copy, qbarm_MapperState* s) {
  const qir_Arg from = copy->op1_, to = copy->res_;
  if (qir_ArgKindOf(from) != QIR_ARG_SIMDG || qir_ArgKindOf(to) != QIR_ARG_SIMDG || from == to ||
      qir_ArgNumber(from) >= 16 || qir_ArgNumber(to) >= 16)
    return 0;
  // The whole register, each lane from its own lane of op1.
  const uint64_t literal = qir_GetArgValue(s->block_, copy->op3_);
  const Format f(uint32_t(literal & 0xFFFF));
  const uint32_t map = uint32_t(literal >> 32);
  if (f.vectorBytes != 16) return 0;
  if (f.elementBytes >= 16) {
    if (map & 1) return 0;
  } else {
    const uint32_t lanes = 16 / f.elementBytes;
    if (lanes > 8) return 0;
    for (uint32_t k = 0; k < lanes; ++k)
      if (((map >> (4 * k)) & 15) != 2 * k) return 0;
  }
  if (!qbarm_CopyMayWait(s)) return 0;
  const qir_Oper* p = copy;
  for (uint32_t i = 0; i < kCopyFoldReach; ++i) {
    p = qbarm_NextLiveOper(s, p);
    if (p == nullptr) return 0;
    if (p->res_ == to) {
      if (!IsRegisterVectorOper(p->opcode_) || p->opcode_ == QIR_PMOV || (p->extra_ & 0xC7) != 0x04 ||
          qbarm_IsLaneCapableOper(p))
        return 0;
      qbarm_ReadCopySource(s->block_, p, to, from);
      return 1;
    }
    if (Touches(p, to) || p->res_ == from) return 0;
    // Integer vector opers only: float arithmetic may take an out-of-line NaN fix-up.
    const bool plain = qbarm_IsPlainIntegerOper(p) && p->flagsMask_ == 0;
    const bool vector = IsRegisterVectorOper(p->opcode_) && (p->opcode_ == QIR_PMOV || (p->extra_ & 0x40) == 0);
    if (!plain && !vector) return 0;
  }
  return 0;
}

}  // namespace

uint32_t qbarm_MapQirPMov(const qir_Oper* oper, qbarm_MapperState* s) {
  if (FoldVectorCopy(oper, s)) return 1;
  const uint32_t a = uint32_t(qbarm_GetVectorOperandReg(oper, s));
  const uint64_t literal = qir_GetArgValue(s->block_, oper->op3_);
  const Format f(uint32_t(literal & 0xFFFF));
  const uint32_t map = uint32_t(literal >> 32);
  const uint32_t v = f.vectorBytes;
  // Lanes taken from op2 come from its register; when op2 is the result itself (the value
  // being merged into) or absent, that is the result register.
  const int32_t op2 = IsVector(oper->op2_) ? qbarm_GetVectorSourceReg(oper, 1, s) : -1;
  const uint32_t d = qbarm_GetVectorResultReg(oper, v, s, false);
  const uint32_t b = op2 >= 0 ? uint32_t(op2) : d;

  if (f.elementBytes >= v) {  // one lane: the whole vector
    const uint32_t x = (map & 1) ? b : a;
    if (x != d) Copy(s, v, x, d);
    return 1;
  }
  const uint32_t e = f.elementBytes, lanes = v / e;
  // A map has eight lane fields; a lane past them reads as 0 (lane 0 of op1).
  LaneSource src[16];
  bool allFirst = true, ownIndex = true, oneLane = true;
  for (uint32_t k = 0; k < lanes; ++k) {
    const uint32_t nibble = k < 8 ? (map >> (4 * k)) & 15 : 0;
    src[k] = {nibble & 1, (nibble >> 1) & (lanes - 1)};
    allFirst = allFirst && src[k].second == 0;
    ownIndex = ownIndex && src[k].lane == k;
    oneLane = oneLane && src[k].lane == src[0].lane;
  }
  auto reg = [&](uint32_t k) { return src[k].second ? b : a; };

  if (allFirst && ownIndex) {
    if (a != d) Copy(s, v, a, d);
    return 1;
  }
  bool allSecond = true;
  for (uint32_t k = 0; k < lanes; ++k) allSecond = allSecond && src[k].second == 1;
  if (allSecond && ownIndex) {  // op2 unchanged
    if (b != d) Copy(s, v, b, d);
    return 1;
  }
  if (allFirst && oneLane) {
    qbarm_EmitDupElement(s, v, e, src[0].lane, a, d);
    return 1;
  }
  if (v == 16 && e == 4) {
    auto lanesAre = [&](uint32_t l0, uint32_t l1, uint32_t l2, uint32_t l3) {
      return src[0].lane == l0 && src[1].lane == l1 && src[2].lane == l2 && src[3].lane == l3;
    };
    const uint32_t r0 = reg(0), r1 = reg(1), r2 = reg(2), r3 = reg(3);
    if (allFirst && lanesAre(3, 2, 1, 0)) {
      const uint32_t t = VecTemp(s);
      qbarm_EmitSimdTwoRegMisc(s, kRev64, 16, 4, a, t);
      qbarm_EmitExt(s, 16, 8, t, t, d);
      return 1;
    }
    if (lanesAre(2, 3, 0, 1) && r0 == r1 && r2 == r3) {
      qbarm_EmitExt(s, 16, 8, r0, r2, d);
      return 1;
    }
    if (lanesAre(1, 2, 3, 0) && r0 == r1 && r1 == r2) {
      qbarm_EmitExt(s, 16, 4, r0, r3, d);
      return 1;
    }
    if (lanesAre(3, 0, 1, 2) && r1 == r2 && r2 == r3) {
      qbarm_EmitExt(s, 16, 12, r0, r1, d);
      return 1;
    }
    if ((lanesAre(0, 1, 0, 1) || lanesAre(2, 3, 2, 3)) && r0 == r1 && r2 == r3) {
      qbarm_EmitPermute(s, 3, 16, 8, src[0].lane == 2, r0, r2, d);
      return 1;
    }
    if ((lanesAre(0, 0, 1, 1) || lanesAre(2, 2, 3, 3)) && r0 == r2 && r1 == r3) {
      qbarm_EmitPermute(s, 3, 16, 4, src[0].lane == 2, r0, r1, d);
      return 1;
    }
    if (allFirst && (lanesAre(0, 0, 2, 2) || lanesAre(1, 1, 3, 3))) {
      qbarm_EmitPermute(s, 2, 16, 4, src[0].lane == 1, a, a, d);
      return 1;
    }
  }
  if (ownIndex) {  // a merge of op1 and op2 lanes in place
    if (b == d) {
      for (uint32_t k = 0; k < lanes && a != d; ++k)
        if (!src[k].second) qbarm_EmitInsElement(s, e, k, k, a, d);
    } else if (a == d) {
      for (uint32_t k = 0; k < lanes; ++k)
        if (src[k].second) qbarm_EmitInsElement(s, e, k, k, b, d);
    } else {
      Copy(s, v, b, d);
      for (uint32_t k = 0; k < lanes; ++k)
        if (!src[k].second) qbarm_EmitInsElement(s, e, k, k, a, d);
    }
    return 1;
  }
  if (allFirst && a == d) {  // a permutation in place
    const uint32_t t = VecTemp(s);
    Copy(s, 16, d, t);
    for (uint32_t k = 0; k < lanes; ++k)
      if (src[k].lane != k) qbarm_EmitInsElement(s, e, src[k].lane, k, t, d);
    return 1;
  }
  const bool direct = allFirst && a != d;
  const uint32_t r = direct ? d : VecTemp(s);
  for (uint32_t k = 0; k < lanes; ++k) qbarm_EmitInsElement(s, e, src[k].lane, k, reg(k), r);
  if (!direct) Copy(s, v, r, d);
  return 1;
}

uint32_t qbarm_MapQirPShufb(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f(oper->extra_);
  const uint32_t v = f.vectorBytes == 16 ? 16 : 8;
  const uint32_t a = uint32_t(qbarm_GetVectorOperandReg(oper, s));
  const uint32_t b = uint32_t(qbarm_GetVectorSourceReg(oper, 1, s));
  // Index bytes keep bit 7 (TBL gives 0 for any index of 16 or more) and the bits that
  // address a byte of the table.
  const uint64_t pattern = v == 16 ? 0x8F8F8F8F8F8F8F8Full : 0x8787878787878787ull;
  const uint32_t mask = HeldConstant(s, pattern, v);
  const uint32_t t = VecTemp(s);
  const uint32_t d = qbarm_GetVectorResultReg(oper, v, s, false);
  qbarm_EmitSimdThreeSame(s, kAnd, v, b, mask, t);
  qbarm_EmitTbl(s, v, a, t, d);
  return 1;
}

namespace {

// Whether the next oper tests the sign mask oper makes (test r, r) and the vector it reads
// was last written in the block by a lane compare, or by an and or or (of such lanes, as a
// scan joins its compares): the mask is then zero as often as the scan finds nothing.
bool MaskTestedOfCompareLanes(const qir_Oper* oper, const qbarm_MapperState* s) {
  const qir_Oper* next = qbarm_NextLiveOper(s, oper);
  if (!next || next->opcode_ != QIR_CALCFLAGS || next->op2_ != oper->res_) return false;
  const uint64_t ocp = qbarm_OperandValue(s, next->op1_);
  if (ocp < QIR_OCP_LOGIC8 || ocp > QIR_OCP_LOGIC8 + 3) return false;
  const qir_Block* b = s->block_;
  if (!b) return false;
  for (const qir_Oper* p = oper; p-- > b->opers_;) {
    if (p->opcode_ == QIR_DELETED || p->res_ != oper->op1_) continue;
    return p->opcode_ == QIR_PCMP || p->opcode_ == QIR_POR || p->opcode_ == QIR_PAND || p->opcode_ == QIR_PANDN;
  }
  return false;
}

bool IsByteSignMask(const qir_Oper* p) {
  if (!p || p->opcode_ != QIR_PSIGNMASK) return false;
  const Format f(p->extra_);
  const uint32_t rk = qir_ArgKindOf(p->res_);
  return f.vectorBytes == 16 && f.elementBytes == 1 && IsVector(p->op1_) && (rk == QIR_ARG_QG || rk == QIR_ARG_V);
}

// The byte sign masks of 16-byte vectors that follow one another from `oper` on (at most
// four), in main code and outside an instruction trace: a string routine's scan of a
// 64-byte block takes the four masks in a row before it joins them. The last is left out
// when the next oper tests it against zero, which its own lowering does best.
uint32_t SignMaskRun(const qir_Oper* oper, const qbarm_MapperState* s) {
  if (s->mode_ == 1 || !IsByteSignMask(oper) || s->constLiteralCount_ >= kQbarmMaxConstLiterals ||
      qbarm_TraceEnabled())
    return 0;
  uint32_t n = 1;
  const qir_Oper* last = oper;
  for (const qir_Oper* p = qbarm_NextLiveOper(s, oper); n < kQirMaxSignMaskRun && IsByteSignMask(p);
       p = qbarm_NextLiveOper(s, p))
    last = p, ++n;
  if (n > 1 && MaskTestedOfCompareLanes(last, s)) --n;
  return n;
}

// Each mask's byte weights 1, 2, 4 ... 128 in both halves.
constexpr uint64_t kByteWeights = 0x8040201008040201ull;
constexpr uint32_t kAddp = Same("addp");

// Whether guest register `reg` is written, unread, by the plain integer opers from `from` on
// before anything reads it or can stop: its value until then is nobody's.
bool OverwrittenUnread(const qir_Oper* from, qir_Arg reg, const qbarm_MapperState* s) {
  for (const qir_Oper* p = from; p != nullptr; p = qbarm_NextLiveOper(s, p)) {
    if (!qbarm_IsPlainIntegerOper(p) || p->op1_ == reg || p->op2_ == reg || p->op3_ == reg) return false;
    if (p->res_ == reg) return true;
  }
  return false;
}

// The run's registers and the opers after it that join their masks (qir_JoinSignMasks).
// A register that the opers after them write before reading (strlen's rcx, a step of the
// join) is marked dead: the copy of it may wait, as a folded copy does, only while no
// CompCode point comes near. With join false, only the run's own registers.
uint32_t SignMaskJoin(const qir_Oper* const* opers, uint32_t n, bool join, qir_MaskJoin* m, qbarm_MapperState* s) {
  const qir_Oper* after = nullptr;
  const uint32_t joined = qir_JoinSignMasks(
      s->block_, opers, n, join && qbarm_CopyMayWait(s), [s](const qir_Oper* p) { return qbarm_NextLiveOper(s, p); }, m,
      &after);
  if (joined != 0)
    for (uint32_t i = 0; i < m->count; ++i) m->regs[i].dead = OverwrittenUnread(after, m->regs[i].reg, s);
  return joined;
}

// A run of n byte sign masks as one reduction: each vector's bytes (made 0 or 0xFF by CMLT
// where no compare made them so) anded with their bit weights, then pairwise byte adds
// that sum each 8-byte half into one byte: three rounds leave mask k in halfword k of one
// register, moved out to each result. Six words a mask become 3 to 4; the weights come
// from one literal load, which starts a CompCode point of its own (a PC-relative load must
// not lie in code an asynchronous exit copies elsewhere to run on). Nothing between the
// opers can fault or leave, and no guest state is written before the moves out, so the
// state at every point outside the run is the opers' own.
uint32_t MapSignMaskRun(const qir_Oper* oper, uint32_t n, qbarm_MapperState* s) {
  const qir_Oper* opers[kQirMaxSignMaskRun];
  uint32_t src[kQirMaxSignMaskRun];
  bool lanes[kQirMaxSignMaskRun];
  opers[0] = oper;
  for (uint32_t k = 1; k < n; ++k) opers[k] = qbarm_NextLiveOper(s, opers[k - 1]);
  for (uint32_t k = 0; k < n; ++k) {
    src[k] = uint32_t(qbarm_GetVectorOperandReg(opers[k], s));
    lanes[k] = s->block_ != nullptr && qir_SignMaskOfCompareLanes(s->block_, opers[k]);
  }
  const uint32_t w = VecTemp(s);
  qbarm_AddCompCodeEntry(s, oper->guestAddr_);
  s->constLiterals_[s->constLiteralCount_++] = {kByteWeights, s->mainLength_, w, 1};
  qbarm_EmitPlaceholder(s);
  // Vector k anded with the weights into t.
  auto weigh = [&](uint32_t k, uint32_t t) {
    uint32_t from = src[k];
    if (!lanes[k]) {
      qbarm_EmitSimdTwoRegMisc(s, kCmltZ, 16, 1, from, t);
      from = t;
    }
    qbarm_EmitSimdThreeSame(s, kAnd, 16, from, w, t);
  };
  const uint32_t a = VecTemp(s), b = VecTemp(s);
  weigh(0, a);
  weigh(1, b);
  qbarm_EmitSimdThreeSameSized(s, kAddp, 16, 1, a, b, a);  // pairs of masks 0 and 1
  if (n >= 3) {
    const uint32_t c = n == 4 ? VecTemp(s) : b;
    weigh(2, b);
    if (n == 4) weigh(3, c);
    qbarm_EmitSimdThreeSameSized(s, kAddp, 16, 1, b, c, b);  // pairs of masks 2 and 3 (or 2 twice)
    qbarm_EmitSimdThreeSameSized(s, kAddp, 16, 1, a, b, a);  // quads
  } else {
    qbarm_EmitSimdThreeSameSized(s, kAddp, 16, 1, a, a, a);
  }
  qbarm_EmitSimdThreeSameSized(s, kAddp, 16, 1, a, a, a);  // eights: mask k in halfword k
  const int8_t (&halves)[4] = kQirSignMaskHalves[n];
  qir_MaskJoin join;
  uint32_t joined = SignMaskJoin(opers, n, true, &join, s);
  uint32_t words = 0, shift[kQirMaxSignMaskRun];
  for (uint32_t i = 0; i < join.count; ++i)
    if (!join.regs[i].dead) words += qir_MaskLayoutWords(join.regs[i], halves, &shift[i]);
  // A join that takes more words than a move out of each mask and the opers themselves is
  // left to them.
  if (joined != 0 && words > n + joined) {
    join = qir_MaskJoin{};
    joined = SignMaskJoin(opers, n, false, &join, s);
    for (uint32_t i = 0; i < join.count; ++i) qir_MaskLayoutWords(join.regs[i], halves, &shift[i]);
  }
  for (uint32_t i = 0; i < join.count; ++i) {
    const qir_MaskLayout& l = join.regs[i];
    if (l.dead) continue;
    const uint32_t d = shift[i];
    const int32_t t = d == 4 ? qbarm_AllocTempReg(s) : -1;
    const int32_t r = qbarm_GetResultReg(l.reg, s);
    if (r < 0) continue;
    if (d < 4) {
      // The low doubleword moved up by whole masks, cut above the highest.
      qbarm_EmitUmovElement(s, 8, 0, a, uint32_t(r));
      if (d != 0) qbarm_EmitWord(s, qbarm_LogicalRegWord(1, 1, 31, uint32_t(r), 0, 16 * d, uint32_t(r)));
      int32_t top = 3;
      while (l.slot[top] < 0) --top;
      if (top < 3) {
        const int32_t imm = qbarm_EncodeLogicalImm((uint64_t(1) << (16 * (top + 1))) - 1, true);
        qbarm_EmitLogicalImm(s, 1, 0, uint32_t(r), uint32_t(imm), uint32_t(r));
      }
      continue;
    }
    // Mask by mask: the first moved out and shifted into place, each other ored in shifted.
    bool first = true;
    for (uint32_t j = 0; j < 4; ++j) {
      if (l.slot[j] < 0) continue;
      const uint32_t into = first ? uint32_t(r) : uint32_t(t);
      qbarm_EmitUmovElement(s, 2, uint32_t(l.slot[j]), a, into);
      if (first && j != 0) qbarm_EmitWord(s, qbarm_LogicalRegWord(1, 1, 31, into, 0, 16 * j, into));
      if (!first) qbarm_EmitWord(s, qbarm_LogicalRegWord(1, 1, uint32_t(r), into, 0, 16 * j, uint32_t(r)));
      first = false;
    }
    if (first) qbarm_EmitMoveWide(s, 2, 0, uint32_t(r));  // every mask shifted out
  }
  const uint32_t consumed = n + joined;
  return consumed;
}

}  // namespace

uint32_t qbarm_MapQirPSignMask(const qir_Oper* oper, qbarm_MapperState* s) {
  if (const uint32_t n = SignMaskRun(oper, s); n >= 2) return MapSignMaskRun(oper, n, s);
  const Format f(oper->extra_);
  const uint32_t e = f.elementBytes > 8 ? 8 : f.elementBytes;
  const uint32_t v = f.vectorBytes == 16 ? 16 : 8;
  const uint32_t a = uint32_t(qbarm_GetVectorOperandReg(oper, s));
  const int32_t r = qbarm_GetResultReg(oper->res_, s);
  if (r < 0) return 1;
  const uint32_t p = VecTemp(s);
  // A byte mask of compare lanes that the next instruction tests against zero: most chunks
  // of a string scan match nothing, and their mask is 0. All bytes 0 or 0xFF, the mask is
  // zero exactly when the vector is: UMAXP and FMOV put a value zero exactly then into the
  // result, and a CBZ on it skips the exact mask, which leaves the result 0 as the mask is.
  uint32_t skip = ~0u;
  if (v == 16 && e == 1 && s->mode_ != 1 && p != a && MaskTestedOfCompareLanes(oper, s)) {
    qbarm_EmitWord(s, qbarm_SimdThreeSameSizedWord(qbarm_ThreeSameRowOf("umaxp"), 16, 4, a, a, p));
    qbarm_EmitWord(s, 0x9E660000u | p << 5 | uint32_t(r));  // FMOV Xr, Dp
    skip = s->mainLength_;
    qbarm_EmitWord(s, 0xB4000000u | uint32_t(r));  // CBZ Xr, filled in below
  }
  // Every element becomes its sign bit; then pairs of bit groups fold into the lower
  // element, doubling the bits per element until each 64-bit half holds its lanes' bits.
  qbarm_EmitSimdShiftImm(s, kQbarmShiftUshr, 1, qbarm_ShiftRightImmhb(e, 8 * e - 1), a, p);
  for (uint32_t w = e; w < 8; w *= 2)
    qbarm_EmitSimdShiftImm(s, kQbarmShiftUsra, 1, qbarm_ShiftRightImmhb(2 * w, 8 * w - w / e), p, p);
  if (v == 16 && e == 1) {
    // Each half's eight bits fill its low byte, the bits above it left over from the folds:
    // the upper half's byte goes straight above the lower's.
    qbarm_EmitInsElement(s, 1, 8, 1, p, p);
  } else if (v == 16) {
    const uint32_t t = VecTemp(s);
    qbarm_EmitInsElement(s, 8, 1, 0, p, t);
    qbarm_EmitSimdShiftImm(s, kQbarmShiftSli, 1, qbarm_ShiftLeftImmhb(8, 8 / e), t, p);
  }
  qbarm_EmitUmovElement(s, v / e == 16 ? 2 : 1, 0, p, uint32_t(r));
  if (skip != ~0u && !s->overflowed_ && skip + 4 <= s->mainLength_) {
    const uint32_t word = 0xB4000000u | ((s->mainLength_ - skip) / 4 & 0x7FFFF) << 5 | uint32_t(r);
    __builtin_memcpy(s->mainCode_ + skip, &word, 4);
  }
  return 1;
}

uint32_t qbarm_MapQirPBcmp(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f(oper->extra_);
  const uint32_t cond = uint32_t(qir_GetArgValue(s->block_, oper->op1_));
  const uint32_t b = uint32_t(qbarm_GetVectorSourceReg(oper, 1, s));
  const uint32_t c = IsVector(oper->op3_) ? uint32_t(qbarm_GetVectorSourceReg(oper, 2, s)) : b;
  const int32_t r = qbarm_GetResultReg(oper->res_, s);
  if (r < 0) return 1;
  if (cond < 20 || cond > 23) {  // no such test: never all ones
    qbarm_EmitMoveWide(s, 2, 0, uint32_t(r));
    return 1;
  }
  const uint32_t v = f.vectorBytes == 16 ? 16 : 8;
  const uint32_t e = f.elementBytes > 8 ? 8 : f.elementBytes;
  const uint32_t t = VecTemp(s);
  qbarm_EmitSimdThreeSame(s, (cond & 1) ? kBic : kAnd, v, c, b, t);
  // Over all 16 bytes: the upper half of an 8-byte vector is zero here and passes the test.
  qbarm_EmitSimdTwoRegMisc(s, cond < 22 ? kCmeqZ : kCmgeZ, 16, e, t, t);
  qbarm_EmitSmaxv(s, t, t);
  qbarm_EmitUmovElement(s, 4, 0, t, uint32_t(r));
  return 1;
}
