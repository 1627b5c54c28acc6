#include "mapper/qbarm_packed.h"

#include "defs/trap_cpu.h"
#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_encode_lanes.h"
#include "mapper/qbarm_fpscalar.h"
#include "mapper/qbarm_mapinsn.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_options.h"
#include "mapper/qbarm_packedperm.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/qbarm_simdcvt.h"
#include "mapper/qbarm_state.h"
#include "mapper/qbarm_vregcache.h"
#include "qlog/qlog.h"

namespace {

// Rows of the shared SIMD tables (dcd/dcdarm_simdtables.h) used here.
enum ThreeSameRow : uint32_t {
  kAnd = 0, kBic = 1, kOrr = 2, kOrn = 3, kEor = 4, kBsl = 5, kBit = 6, kBif = 7,
  kShadd = 8, kSqadd = 9, kSrhadd = 10, kShsub = 11, kSqsub = 12, kSmax = 19, kSmin = 20,
  kSabd = 21, kAdd = 23, kMul = 26, kSmaxp = 27, kSminp = 28, kAddp = 29, kUhadd = 30,
  kUqadd = 31, kUrhadd = 32, kUhsub = 33, kUqsub = 34, kUmax = 41, kUmin = 42, kUabd = 43,
  kSub = 45, kUmaxp = 48, kUminp = 49, kFmla = 51, kFadd = 52, kFmax = 54, kFrecps = 55,
  kFmls = 57, kFsub = 58, kFmin = 59, kFrsqrts = 60, kFaddp = 61, kFmul = 62, kFmaxp = 65,
  kFdiv = 66, kFabd = 67, kFcmgt = 68, kFminp = 70, kFcmeq = qbarm_ThreeSameRowOf("fcmeq"),
};
enum TwoRegMiscRow : uint32_t {
  kSaddlp = 2, kCls = 3, kSqabs = 5, kAbs = 9, kXtn = 10, kSqxtn = 11, kUaddlp = 13, kClz = 14,
  kSqneg = 15, kNeg = 18, kSqxtun = 19, kUqxtn = 20, kUrecpe = 22, kUrsqrte = 23, kFrintn = 26,
  kFrintm = 27, kFabs = 32, kFrintp = 33, kFrintz = 34, kFrecpe = 36, kFneg = 42, kFrinti = 43,
  kFrsqrte = 45, kFsqrt = 46, kFcmeqZero = qbarm_TwoRegMiscRowOf("fcmeq"),
  kFrintx = qbarm_TwoRegMiscRowOf("frintx"),
};
enum ThreeDifferentRow : uint32_t {
  kAddhn = 4, kSubhn = 6, kSabdl = 7, kSmull = 8, kRaddhn = 13, kRsubhn = 15, kUabdl = 16,
  kUmull = 17,
};
constexpr bool Named(const char* a, const char* b) { return qbarm_detail::SameText(a, b); }
// The row numbers above must name these instructions; a reordered table fails here.
static_assert(Named(kDcdSimdThreeSame[kBif].mnemonic, "bif") &&
              Named(kDcdSimdThreeSame[kSqsub].mnemonic, "sqsub") &&
              Named(kDcdSimdThreeSame[kSmax].mnemonic, "smax") &&
              Named(kDcdSimdThreeSame[kSabd].mnemonic, "sabd") &&
              Named(kDcdSimdThreeSame[kAdd].mnemonic, "add") &&
              Named(kDcdSimdThreeSame[kMul].mnemonic, "mul") &&
              Named(kDcdSimdThreeSame[kAddp].mnemonic, "addp") &&
              Named(kDcdSimdThreeSame[kUqsub].mnemonic, "uqsub") &&
              Named(kDcdSimdThreeSame[kUabd].mnemonic, "uabd") &&
              Named(kDcdSimdThreeSame[kSub].mnemonic, "sub") &&
              Named(kDcdSimdThreeSame[kUminp].mnemonic, "uminp") &&
              Named(kDcdSimdThreeSame[kFmla].mnemonic, "fmla") &&
              Named(kDcdSimdThreeSame[kFrecps].mnemonic, "frecps") &&
              Named(kDcdSimdThreeSame[kFmls].mnemonic, "fmls") &&
              Named(kDcdSimdThreeSame[kFrsqrts].mnemonic, "frsqrts") &&
              Named(kDcdSimdThreeSame[kFmaxp].mnemonic, "fmaxp") &&
              Named(kDcdSimdThreeSame[kFabd].mnemonic, "fabd") &&
              Named(kDcdSimdThreeSame[kFcmgt].mnemonic, "fcmgt") &&
              Named(kDcdSimdThreeSame[kFminp].mnemonic, "fminp"));
static_assert(Named(kDcdSimdTwoRegMisc[kSaddlp].mnemonic, "saddlp") &&
              Named(kDcdSimdTwoRegMisc[kCls].mnemonic, "cls") &&
              Named(kDcdSimdTwoRegMisc[kSqabs].mnemonic, "sqabs") &&
              Named(kDcdSimdTwoRegMisc[kXtn].mnemonic, "xtn") &&
              Named(kDcdSimdTwoRegMisc[kUaddlp].mnemonic, "uaddlp") &&
              Named(kDcdSimdTwoRegMisc[kSqneg].mnemonic, "sqneg") &&
              Named(kDcdSimdTwoRegMisc[kNeg].mnemonic, "neg") &&
              Named(kDcdSimdTwoRegMisc[kUqxtn].mnemonic, "uqxtn") &&
              Named(kDcdSimdTwoRegMisc[kUrsqrte].mnemonic, "ursqrte") &&
              Named(kDcdSimdTwoRegMisc[kFrintm].mnemonic, "frintm") &&
              Named(kDcdSimdTwoRegMisc[kFabs].mnemonic, "fabs") &&
              Named(kDcdSimdTwoRegMisc[kFrintz].mnemonic, "frintz") &&
              Named(kDcdSimdTwoRegMisc[kFrecpe].mnemonic, "frecpe") &&
              Named(kDcdSimdTwoRegMisc[kFneg].mnemonic, "fneg") &&
              Named(kDcdSimdTwoRegMisc[kFrinti].mnemonic, "frinti") &&
              Named(kDcdSimdTwoRegMisc[kFsqrt].mnemonic, "fsqrt"));
static_assert(Named(kDcdSimdThreeDifferent[kAddhn].mnemonic, "addhn") &&
              Named(kDcdSimdThreeDifferent[kSabdl].mnemonic, "sabdl") &&
              Named(kDcdSimdThreeDifferent[kSmull].mnemonic, "smull") &&
              Named(kDcdSimdThreeDifferent[kRsubhn].mnemonic, "rsubhn") &&
              Named(kDcdSimdThreeDifferent[kUmull].mnemonic, "umull"));

// Permute operations of qbarm_PermuteWord.
constexpr uint32_t kUzp = 1, kTrn = 2, kZip = 3;
// FP data-processing (2 source) opcodes.
constexpr uint32_t kFpMul = 0, kFpDiv = 1, kFpAdd = 2, kFpSub = 3, kFpMax = 4, kFpMin = 5;
// FP data-processing (1 source) opcodes.
constexpr uint32_t kFpMov = 0, kFpNeg = 2, kFpSqrt = 3, kFpFrintx = 14;

// The oper's format word as this lowering reads it.
struct Format {
  uint32_t bits;
  uint32_t V() const { return 1u << (bits & 7); }
  uint32_t E() const { return 1u << ((bits >> 3) & 7); }
  bool isFloat() const { return ((bits >> 6) & 1) != 0; }
  bool isScalar() const { return ((bits >> 7) & 1) != 0; }
  uint32_t sz() const { return E() == 8 ? 1 : 0; }
  uint32_t selector() const { return (bits >> 8) & 15; }
  uint32_t saturation() const { return (bits >> 12) & 3; }
  bool isSigned() const { return ((bits >> 13) & 1) != 0; }
  bool bit8() const { return ((bits >> 8) & 1) != 0; }
  bool bit14() const { return ((bits >> 14) & 1) != 0; }
  bool mode() const { return ((bits >> 15) & 1) != 0; }
};

Format FormatOf(const qir_Oper* oper) { return {oper->extra_}; }

uint32_t Op1(const qir_Oper* oper, qbarm_MapperState* s) {
  return uint32_t(qbarm_GetVectorOperandReg(oper, s));
}
uint32_t Src(const qir_Oper* oper, uint32_t index, qbarm_MapperState* s) {
  return uint32_t(qbarm_GetVectorSourceReg(oper, index, s));
}
uint32_t Res(const qir_Oper* oper, uint32_t bytes, qbarm_MapperState* s, bool respectNonzero = false) {
  return qbarm_GetVectorResultReg(oper, bytes, s, respectNonzero);
}
uint32_t Temp(qbarm_MapperState* s) { return qbarm_AllocVectorTemp(&s->regs_.vec_); }

// ORR Vd, Vn, Vn over V bytes: a register copy.
void Copy(qbarm_MapperState* s, uint32_t vectorBytes, uint32_t n, uint32_t d) {
  qbarm_EmitSimdThreeSame(s, kOrr, vectorBytes, n, n, d);
}
void Sized(qbarm_MapperState* s, uint32_t row, uint32_t vectorBytes, uint32_t elementBytes,
           uint32_t n, uint32_t m, uint32_t d) {
  qbarm_EmitSimdThreeSameSized(s, row, vectorBytes, elementBytes, n, m, d);
}
void FpSame(qbarm_MapperState* s, uint32_t row, Format f, bool scalar, uint32_t n, uint32_t m,
            uint32_t d) {
  qbarm_EmitSimdFpThreeSame(s, row, f.V(), f.sz(), scalar ? 1 : 0, n, m, d);
}
// FP data-processing (2 source), scalar: 0 0 0 11110 type 1 Rm opcode(4) 10 Rn Rd.
void FpTwoSource(qbarm_MapperState* s, uint32_t opcode, uint32_t isDouble, uint32_t n, uint32_t m,
                 uint32_t d) {
  qbarm_EmitWord(s, 0x1E200800u | (isDouble & 1) << 22 | (m & 31) << 16 | (opcode & 15) << 12 |
                        (n & 31) << 5 | (d & 31));
}
// Without FEAT_AFP (FPCR.AH) the host's NaN results differ from x86's: of two NaN operands
// it takes the first signalling one where x86 takes the first operand, and its default NaN
// is positive where x86's is negative. With FPCR.AH the host rules are x86's already.
bool NeedsX86Nans() { return !msem_HostHasAfp(); }

constexpr uint32_t kNoOperand = ~0u;

// Turns the host's result lanes `t` of an arithmetic oper on `a` and `b` (kNoOperand for a
// one-operand oper) into x86's, writing `d`: a NaN `a` quieted where `a` is a NaN, the
// host's quieted `b` where only `b` is, and the default NaN made negative where neither
// is. Flag-free (NZCV may hold guest flags), and raising nothing the operation itself did
// not: the compares are quiet, and FMAX of an operand with itself raises what the
// operation raised for that operand. Scalar forms work on 8 bytes: the scalar results
// leave the upper lane zero, so the bit selects keep it zero as the operation did.
void FixNanLanesWith(qbarm_MapperState* s, Format f, uint32_t a, uint32_t b, uint32_t t, uint32_t d,
                     uint32_t x, uint32_t y) {
  const bool scalar = f.isScalar();
  const uint32_t bytes = scalar ? 8 : f.V();
  FpSame(s, kFcmeq, f, scalar, t, t, x);                     // x: result ordered
  FpSame(s, kFcmeq, f, scalar, b == kNoOperand ? a : b, b == kNoOperand ? a : b, y);
  qbarm_EmitSimdThreeSame(s, kBic, bytes, y, x, y);          // y: a NaN made of non-NaN operands
  if (scalar) {
    qbarm_EmitFpOneSource(s, kFpNeg, f.sz(), t, x);
  } else {
    qbarm_EmitSimdFpTwoRegMisc(s, kFneg, f.V(), f.sz(), 0, t, x);
  }
  qbarm_EmitSimdThreeSame(s, kBit, bytes, x, y, t);          // the default NaN negative
  if (b != kNoOperand) {
    FpSame(s, kFcmeq, f, scalar, a, a, y);                   // y: first operand ordered
    if (scalar) {
      FpTwoSource(s, kFpMax, f.sz(), a, a, x);
    } else {
      FpSame(s, kFmax, f, false, a, a, x);
    }
    qbarm_EmitSimdThreeSame(s, kBif, bytes, x, y, t);        // a NaN first operand, quieted
  }
  if (t != d) Copy(s, bytes, t, d);
}

// FCMP Sn/Dn, Sm/Dm: 0 0 0 11110 type 1 Rm 00 1000 Rn 00000.
constexpr uint32_t FcmpWord(uint32_t isDouble, uint32_t n, uint32_t m) {
  return 0x1E202000u | (isDouble & 1) << 22 | (m & 31) << 16 | (n & 31) << 5;
}
static_assert(FcmpWord(1, 3, 3) == 0x1E632060u);  // fcmp d3, d3
// FMAXV Sd, Vn.4S: 0 1 1 01110 0 0 11000 0 1111 10 Rn Rd.
constexpr uint32_t FmaxvWord(uint32_t n, uint32_t d) { return 0x6E30F800u | (n & 31) << 5 | (d & 31); }
static_assert(FmaxvWord(1, 2) == 0x6E30F822u);  // fmaxv s2, v1.4s
// FMAXP Vd.T, Vn.T, Vn.T (T 2S or 2D): lane 0 takes the maximum of Vn's first two lanes.
// 0 Q 1 01110 0 sz 1 Rm 11110 1 Rn Rd.
constexpr uint32_t FmaxpPairWord(uint32_t isDouble, uint32_t n, uint32_t d) {
  return 0x2E20F400u | (isDouble & 1) << 30 | (isDouble & 1) << 22 | (n & 31) << 16 | (n & 31) << 5 |
         (d & 31);
}
static_assert(FmaxpPairWord(1, 1, 2) == 0x6E61F422u);  // fmaxp v2.2d, v1.2d, v1.2d
static_assert(FmaxpPairWord(0, 1, 2) == 0x2E21F422u);  // fmaxp v2.2s, v1.2s, v1.2s

// The x86 NaN results of an arithmetic oper whose host result lanes `t` (a register apart
// from `a` and `b`) go to `d`. NaN results are rare, so the main code only asks whether a
// lane is a NaN: any NaN lane makes the maximum across the lanes a NaN, and FCMP of it with
// itself is unordered; the lanes are fixed out of line (FixNanLanesWith) and the code returns
// behind the branch. FCMP is quiet and NZCV holds nothing across opers (each condition is
// evaluated by the oper that uses it). The two temporaries are reserved here, so the
// registers of the fix-up are the oper's.
// Whether any lane of `tested` is a NaN, into the flags (x a temporary); then the
// placeholder of the branch to the fix-up of the oper on a and b with result t, recorded
// with its registers. Returns the record.
qbarm_NanFixup& TestNanLanes(qbarm_MapperState* s, Format f, uint32_t tested, uint32_t a, uint32_t b,
                             uint32_t t, uint32_t x, uint32_t y) {
  const uint32_t isDouble = f.sz();
  if (f.isScalar()) {
    qbarm_EmitWord(s, FcmpWord(isDouble, tested, tested));
  } else {
    qbarm_EmitWord(s, isDouble || f.V() == 8 ? FmaxpPairWord(isDouble, tested, x) : FmaxvWord(tested, x));
    qbarm_EmitWord(s, FcmpWord(isDouble, x, x));
  }
  const uint32_t site = s->mainLength_;
  qbarm_EmitPlaceholder(s);
  qbarm_NanFixup& r = s->nanFixups_[s->nanFixupCount_++];
  r = {site,
       uint16_t(f.bits),
       uint8_t(a),
       uint8_t(b == kNoOperand ? kQbarmNanFixupNoOperand : b),
       uint8_t(t),
       uint8_t(x),
       uint8_t(y),
       0,
       0,
       0,
       0,
       0};
  s->nanTestEntries_ = s->compCodeCount_;
  return r;
}

// The repair of the test just recorded, right behind its branch, which becomes a B.VC over
// it: an asynchronous exit between two completion points runs a copy of the code between
// them, so no branch of a block translation may leave for code behind the block's main code
// and come back (the copy would take either at the wrong address).
void EmitArith(qbarm_MapperState* s, Format f, uint32_t row, uint32_t scalarOpcode, uint32_t a,
               uint32_t b, uint32_t t);
void RepairNanLanesInline(qbarm_MapperState* s) {
  const qbarm_NanFixup x = s->nanFixups_[--s->nanFixupCount_];
  const uint32_t b = x.b_ == kQbarmNanFixupNoOperand ? kNoOperand : x.b_;
  const Format f{x.format_};
  FixNanLanesWith(s, f, x.a_, b, x.t_, x.t_, x.x_, x.y_);
  if (x.row2_ != 0) {
    EmitArith(s, f, x.row2_, x.opcode2_, x.a2_, x.b2_, x.t2_);
    FixNanLanesWith(s, f, x.a2_, x.b2_, x.t2_, x.t2_, x.x_, x.y_);
  }
  if (s->overflowed_ || x.siteOffset_ + 4 > s->mainLength_) return;
  constexpr uint32_t kVc = 7;
  const uint32_t word = 0x54000000u | (((s->mainLength_ - x.siteOffset_) / 4) & 0x7FFFF) << 5 | kVc;
  for (uint32_t k = 0; k < 4; ++k) s->mainCode_[x.siteOffset_ + k] = uint8_t(word >> (8 * k));
}

void FixNanLanes(qbarm_MapperState* s, Format f, uint32_t a, uint32_t b, uint32_t t, uint32_t d) {
  const uint32_t x = Temp(s), y = Temp(s);
  if (s->nanFixupCount_ >= kQbarmMaxNanFixups) {
    FixNanLanesWith(s, f, a, b, t, d, x, y);
    return;
  }
  TestNanLanes(s, f, t, a, b, t, x, y);
  RepairNanLanesInline(s);
  if (t != d) Copy(s, f.isScalar() ? 8 : f.V(), t, d);
}
// INS Vd.D[dst], Vn.D[src].
void InsD(qbarm_MapperState* s, uint32_t srcIndex, uint32_t dstIndex, uint32_t n, uint32_t d) {
  qbarm_EmitInsElement(s, 8, srcIndex, dstIndex, n, d);
}
// LD1/ST1 {Vt.T}, [Xn], one register: 0 Q 0011000 L 000000 0111 size Rn Rt.
constexpr uint32_t Ld1MultipleWord(uint32_t load, uint32_t q, uint32_t size, uint32_t n,
                                   uint32_t t) {
  return 0x0C007000u | (q & 1) << 30 | (load & 1) << 22 | (size & 3) << 10 | (n & 31) << 5 |
         (t & 31);
}
static_assert(Ld1MultipleWord(1, 1, 2, 3, 4) == 0x4C407864u);  // ld1 {v4.4s}, [x3]

// LD1/ST1 {Vt.B/H/S/D}[i], [Xn]: 0 Q 0011010 L 0 00000 opcode(3) S size Rn Rt, with the
// lane index spread over Q:S:size by element size code c.
constexpr uint32_t Ld1LaneWord(uint32_t load, uint32_t c, uint32_t i, uint32_t n, uint32_t t) {
  uint32_t q = 0, sBit = 0, size = 0, opcode = 0;
  switch (c & 3) {
    case 0: q = (i >> 3) & 1; sBit = (i >> 2) & 1; size = i & 3; opcode = 0; break;
    case 1: q = (i >> 2) & 1; sBit = (i >> 1) & 1; size = (i & 1) << 1; opcode = 2; break;
    case 2: q = (i >> 1) & 1; sBit = i & 1; size = 0; opcode = 4; break;
    default: q = i & 1; sBit = 0; size = 1; opcode = 4; break;
  }
  return 0x0D000000u | q << 30 | (load & 1) << 22 | opcode << 13 | sBit << 12 | size << 10 |
         (n & 31) << 5 | (t & 31);
}
static_assert(Ld1LaneWord(1, 0, 15, 1, 2) == 0x4D401C22u);  // ld1 {v2.b}[15], [x1]
static_assert(Ld1LaneWord(0, 3, 1, 1, 2) == 0x4D008422u);   // st1 {v2.d}[1], [x1]

// LDR Dt, [Xn] (unsigned offset 0), LDR Dt, [Xn], #8 (post-index) and LD1R {Vt.2D}, [Xn]
// without and with the post-index by 8.
constexpr uint32_t LdrDWord(uint32_t n, uint32_t t) { return 0xFD400000u | (n & 31) << 5 | (t & 31); }
constexpr uint32_t LdrDPostWord(uint32_t n, uint32_t t) {
  return 0xFC400400u | 8u << 12 | (n & 31) << 5 | (t & 31);
}
constexpr uint32_t Ld1rDWord(bool post, uint32_t n, uint32_t t) {
  return (post ? 0x4DDFCC00u : 0x4D40CC00u) | (n & 31) << 5 | (t & 31);
}
static_assert(LdrDWord(22, 16) == 0xFD4002D0u);         // ldr d16, [x22]
static_assert(LdrDPostWord(22, 16) == 0xFC4086D0u);     // ldr d16, [x22], #8
static_assert(Ld1rDWord(false, 22, 16) == 0x4D40CED0u);  // ld1r {v16.2d}, [x22]
static_assert(Ld1rDWord(true, 22, 16) == 0x4DDFCED0u);   // ld1r {v16.2d}, [x22], #8

uint32_t ScalarLoadWordAt(const qbarm_MapperState* s, uint32_t at) {
  uint32_t w = 0;
  if (!s->overflowed_ && uint64_t(at) + 4 <= s->mainLength_) __builtin_memcpy(&w, s->mainCode_ + at, 4);
  return w;
}

// The recorded scalar load's word when `oper` may still rewrite it: the live opers between
// the two are all plain integer opers (with `base` a guest register: none reads or writes
// it, and none defines flags, whose settling could read it), and no comp-code entry has been
// made since the load. Nothing can then stop between the load and `oper`: no guest fault, no
// signal poll, no exit sees the state in between, so the load may do part of `oper`'s work
// at its own place. Returns the word, 0 when it may not.
uint32_t OpenScalarLoadWord(const qir_Oper* oper, qir_Arg base, const qbarm_MapperState* s) {
  const qir_Oper* load = s->scalarLoadOper_;
  if (load == nullptr || load >= oper || s->compCodeCount_ != s->scalarLoadEntries_ || s->overflowed_ ||
      qbarm_TraceEnabled())
    return 0;
  for (const qir_Oper* p = oper - 1; p > load; --p) {
    if (p->opcode_ == QIR_DELETED) continue;
    if (!qbarm_IsPlainIntegerOper(p)) return 0;
    if (base != kQirNoArg && (p->flagsMask_ != 0 || p->op1_ == base || p->op2_ == base ||
                              p->op3_ == base || p->res_ == base))
      return 0;
  }
  return ScalarLoadWordAt(s, s->scalarLoadOffset_);
}

void RewriteScalarLoadWord(qbarm_MapperState* s, uint32_t word) {
  __builtin_memcpy(s->mainCode_ + s->scalarLoadOffset_, &word, 4);
}

// unpcklpd (or punpcklqdq) of register d with itself right after d's 8-byte load: the load
// becomes LD1R, which fills both lanes, and the oper emits nothing. The load's address and
// fault are the same, and nothing between the two can see d's upper lane. True when done.
// The LD1R fills a register apart from d that a 16-byte lane slot then names as d's value:
// the full-width arithmetic that usually follows (mulpd's broadcast operand) reads it from
// there and writes d's own register, its NaN fix-up still finding the operand; faults and
// exits meanwhile write the slot back. Nothing can have seen the register between the two.
bool ArithRows(const qir_Oper* o, uint32_t* row, uint32_t* scalarOpcode);

// Whether the next oper to touch the duplicated register is full-width float arithmetic
// that replaces it, with only its memory operand's load or integer opers before: the
// arithmetic then reads the slot and writes the register itself. Any other reader would
// only write the slot back, a copy more than the load into the register.
bool ArithReplacesDuplicate(const qir_Oper* oper, const qbarm_MapperState* s) {
  const qir_Arg k = oper->res_;
  const qir_Oper* p = oper;
  for (uint32_t n = 0; n < 4; ++n) {
    p = qbarm_NextLiveOper(s, p);
    if (p == nullptr || qbarm_IsControlOper(p->opcode_)) return false;
    if (p->op1_ == k || p->op2_ == k || p->op3_ == k || p->res_ == k) {
      uint32_t row = 0, scalarOpcode = 0;
      const Format f = FormatOf(p);
      return p->res_ == k && ArithRows(p, &row, &scalarOpcode) && f.V() == 16 && !f.isScalar();
    }
    if (!qbarm_IsPlainIntegerOper(p) && !(p->opcode_ == QIR_PLOAD && qir_ArgKindOf(p->res_) == QIR_ARG_V))
      return false;
  }
  return false;
}

bool FoldDuplicateIntoLoad(const qir_Oper* oper, uint32_t d, qbarm_MapperState* s) {
  if (s->scalarLoadOper_ == nullptr || s->scalarLoadOper_->res_ != oper->res_) return false;
  const uint32_t w = OpenScalarLoadWord(oper, kQirNoArg, s);
  const uint32_t n = (w >> 5) & 31;
  const bool post = w != 0 && w == LdrDPostWord(n, d);
  if (!post && (w == 0 || w != LdrDWord(n, d))) return false;
  qbarm_VectorMasks& v = s->regs_.vec_;
  uint32_t t = d;
  if (v.free_ != 0 && NeedsX86Nans() && ArithReplacesDuplicate(oper, s)) {
    t = uint32_t(__builtin_ctzll(v.free_));
    qbarm_SetXmmLaneSlot(&v, qir_ArgNumber(oper->res_), t, 16);
  }
  RewriteScalarLoadWord(s, Ld1rDWord(post, n, t));
  s->scalarLoadOper_ = nullptr;
  return true;
}

[[noreturn]] void InvalidRoundingMode(bool scalar) {
  zor_Error("qbarm_mapper_armv8", scalar ? 4232 : 4258, "qbarm_MapQirPRound: invalid mode\n");
}

uint32_t MapImov(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t e = f.E() > 8 ? 8 : f.E();
  uint64_t u = qbarm_OperandValue(s, oper->op1_);
  if (e < 8) u &= (uint64_t(1) << (8 * e)) - 1;
  const uint32_t d = Res(oper, f.V(), s);
  if (u == 0) {
    qbarm_EmitSimdThreeSame(s, kEor, f.V(), d, d, d);
    return 1;
  }
  uint64_t pattern = u;
  for (uint32_t width = 8 * e; width < 64; width *= 2) pattern |= pattern << width;
  const uint64_t encoded = qbarm_EncodeSimdModImm(pattern);
  if (uint32_t(encoded) != kQbarmSimdImmNone) {
    // The double-precision FMOV exists only with Q = 1; for an 8-byte result the upper half
    // it also fills is not part of the value.
    const uint32_t bytes = uint32_t(encoded) == 31 ? 16 : f.V();
    qbarm_EmitWord(s, qbarm_SimdModImmWord(encoded, bytes, d));
    return 1;
  }
  const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
  qbarm_EmitMovImm64(u, t, s);
  if ((oper->extra_ & 0x3F) == 27) {
    qbarm_EmitInsGeneral(s, 8, 0, t, d);
  } else {
    qbarm_EmitDupGeneral(s, f.V(), e, t, d);
  }
  return 1;
}

uint32_t MapAddSub(const qir_Oper* oper, bool add, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  if (f.isFloat()) return qbarm_MapQirPArith(oper, add ? kFadd : kFsub, add ? kFpAdd : kFpSub, s);
  const uint32_t a = Op1(oper, s);
  const uint32_t b = Src(oper, 1, s);
  const uint32_t d = Res(oper, f.V(), s, true);
  qbarm_EmitPAddSubSat(s, add, f.V(), f.E(), f.saturation(), a, b, d);
  return 1;
}

// Fused multiply-add: c (op3) is the addend and the accumulator.
uint32_t MapFusedMulAdd(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t row = ((f.bits >> 14) & 3) == 3 ? kFmls : kFmla;
  const uint32_t a = Op1(oper, s);
  const uint32_t b = Src(oper, 1, s);
  const uint32_t c = Src(oper, 2, s);
  const uint32_t d = Res(oper, f.V(), s);
  if (c == d) {
    FpSame(s, row, f, false, a, b, d);
    return 1;
  }
  const uint32_t t = Temp(s);
  Copy(s, f.V(), c, t);
  FpSame(s, row, f, false, a, b, t);
  Copy(s, f.V(), t, d);
  return 1;
}

uint32_t MapIntegerMul(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t selector = (f.bits >> 8) & 7;
  if (selector == 7) return 1;
  const uint32_t row = f.isSigned() ? kSmull : kUmull;
  const uint32_t e = f.E();
  const uint32_t a = Op1(oper, s);
  const uint32_t b = Src(oper, 1, s);
  const uint32_t d = Res(oper, f.V(), s);
  switch (selector) {
    case 0: Sized(s, kMul, f.V(), e, a, b, d); break;
    case 1: qbarm_EmitSimdWidenUnzip(s, e, row, 1, e, a, b, d); break;
    case 2: qbarm_EmitSimdWidenUnzip(s, e / 2, row, 0, e, a, b, d); break;
    case 3: qbarm_EmitSimdWidenUnzip(s, e / 2, row, 1, e, a, b, d); break;
    case 4:
    case 5: {
      const uint32_t upper = selector == 5 ? 1 : 0;
      if (f.V() == 16) {
        qbarm_EmitSimdThreeDifferent(s, row, upper, e, a, b, d);
      } else {
        const uint32_t t = Temp(s);
        qbarm_EmitSimdThreeDifferent(s, row, 0, e, a, b, t);
        InsD(s, upper, 0, t, d);
      }
      break;
    }
    default: qbarm_EmitSimdThreeDifferent(s, row, 0, e, a, b, d); break;
  }
  return 1;
}

uint32_t MapHAdd(const qir_Oper* oper, bool add, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t a = Op1(oper, s);
  const uint32_t b = Src(oper, 1, s);
  const uint32_t d = Res(oper, f.V(), s);
  // A float FADDP would do for the add, but it is not the x86 addition everywhere: under
  // FPCR.AH the emulated host's pairwise add returns wrong NaNs and signed zeros, so the
  // float forms always pair the lanes first and add them with FADD.
  if (add && !f.isFloat() && f.saturation() == 0) {
    Sized(s, kAddp, f.V(), f.E(), a, b, d);
    return 1;
  }
  // Even elements of a then b in t1, odd ones in t2: each result lane is t1 op t2.
  const uint32_t t1 = Temp(s);
  const uint32_t t2 = Temp(s);
  qbarm_EmitPermute(s, kUzp, f.V(), f.E(), 0, a, b, t1);
  qbarm_EmitPermute(s, kUzp, f.V(), f.E(), 1, a, b, t2);
  if (f.isFloat()) {
    // Each lane is an add or subtract of t1 and t2: their NaNs give x86's result as the
    // plain arithmetic's do.
    const bool exact = NeedsX86Nans();
    const uint32_t t = exact ? Temp(s) : d;
    FpSame(s, add ? kFadd : kFsub, f, false, t1, t2, t);
    if (exact) FixNanLanes(s, f, t1, t2, t, d);
  } else {
    qbarm_EmitPAddSubSat(s, add, f.V(), f.E(), f.saturation(), t1, t2, d);
  }
  return 1;
}

uint32_t MapAddSubAlternating(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t a = Op1(oper, s);
  const uint32_t b = Src(oper, 1, s);
  const uint32_t d = Res(oper, f.V(), s);
  const uint32_t t1 = Temp(s);
  const uint32_t t2 = Temp(s);
  FpSame(s, kFadd, f, false, a, b, t1);
  FpSame(s, kFsub, f, false, a, b, t2);
  qbarm_EmitPermute(s, kTrn, f.V(), f.E(), 1, t1, t1, t1);
  const bool exact = NeedsX86Nans();
  qbarm_EmitPermute(s, kTrn, f.V(), f.E(), 0, t2, t1, exact ? t2 : d);
  if (exact) FixNanLanes(s, f, a, b, t2, d);
  return 1;
}

uint32_t MapSqrt(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t a = Op1(oper, s);
  const uint32_t d = Res(oper, f.V(), s, true);
  const bool exact = NeedsX86Nans();
  const uint32_t t = exact && d == a ? Temp(s) : d;
  if (f.isScalar()) {
    qbarm_EmitFpOneSource(s, kFpSqrt, f.sz(), a, t);
  } else {
    qbarm_EmitSimdFpTwoRegMisc(s, kFsqrt, f.V(), f.sz(), 0, a, t);
  }
  if (exact) FixNanLanes(s, f, a, kNoOperand, t, d);
  return 1;
}

uint32_t MapRound(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  struct Mode {
    uint32_t scalarOpcode, row;
  };
  // By rounding selector: nearest even, -, toward -inf, toward +inf, toward zero, current.
  static constexpr Mode kModes[8] = {{8, kFrintn}, {0, 0},           {10, kFrintm}, {9, kFrintp},
                                     {11, kFrintz}, {15, kFrinti}, {0, 0},         {0, 0}};
  const uint32_t r = (f.bits >> 8) & 7;
  if (r == 1 || r >= 6) InvalidRoundingMode(f.isScalar());
  const uint32_t a = Op1(oper, s);
  // The mode bit asks for the inexact flag of a result that differs from its source, which
  // only FRINTX raises: it runs first on the source into a temporary (whether a value is
  // already integral does not depend on the rounding direction).
  if (((f.bits >> 15) & 1) != 0) {
    const uint32_t t = Temp(s);
    if (f.isScalar()) {
      qbarm_EmitFpOneSource(s, kFpFrintx, f.sz(), a, t);
    } else {
      qbarm_EmitSimdFpTwoRegMisc(s, kFrintx, f.V(), f.sz(), 0, a, t);
    }
  }
  const uint32_t d = Res(oper, f.V(), s, true);
  if (f.isScalar()) {
    qbarm_EmitFpOneSource(s, kModes[r].scalarOpcode, f.sz(), a, d);
  } else {
    qbarm_EmitSimdFpTwoRegMisc(s, kModes[r].row, f.V(), f.sz(), 0, a, d);
  }
  return 1;
}

uint32_t MapPhaddl(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t a = Op1(oper, s);
  const uint32_t d = Res(oper, f.V(), s);
  qbarm_EmitSimdTwoRegMisc(s, f.isSigned() ? kSaddlp : kUaddlp, f.V(), f.E(), a, d);
  return 1;
}

uint32_t MapNot(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t a = Op1(oper, s);
  const uint32_t d = Res(oper, f.V(), s);
  qbarm_EmitWord(s, 0x2E205800u | qbarm_SimdQ(f.V()) << 30 | (a & 31) << 5 | (d & 31));
  return 1;
}

uint32_t MapPack(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t k = f.E() / 2;
  const uint32_t a = Op1(oper, s);
  uint32_t b = Src(oper, 1, s);
  const uint32_t d = Res(oper, f.V(), s);
  if (f.saturation() == 0) {
    qbarm_EmitPermute(s, kUzp, f.V(), k, f.bit8() ? 1 : 0, a, b, d);
    return 1;
  }
  const uint32_t row = f.saturation() == 1 ? kSqxtn : kSqxtun;
  if (f.V() == 8) {
    const uint32_t t = Temp(s);
    InsD(s, 0, 0, a, t);
    InsD(s, 0, 1, b, t);
    qbarm_EmitSimdTwoRegMisc(s, row, 8, k, t, d);
    return 1;
  }
  if (b == d) {
    const uint32_t t = Temp(s);
    Copy(s, 16, b, t);
    b = t;
  }
  qbarm_EmitSimdTwoRegMisc(s, row, 8, k, a, d);
  qbarm_EmitSimdTwoRegMisc(s, row, 16, k, b, d);
  return 1;
}

uint32_t MapPermute(const qir_Oper* oper, uint32_t operation, uint32_t elementBytes,
                    qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t before = s->mainLength_;
  const uint32_t a = Op1(oper, s);
  const uint32_t b = Src(oper, 1, s);
  const uint32_t d = Res(oper, f.V(), s);
  if (operation == kZip && elementBytes == 8 && f.V() == 16 && !f.bit8() && a == b && a == d &&
      s->mainLength_ == before && FoldDuplicateIntoLoad(oper, d, s))
    return 1;
  qbarm_EmitPermute(s, operation, f.V(), elementBytes, f.bit8() ? 1 : 0, a, b, d);
  return 1;
}

uint32_t MapExtract(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t a = Op1(oper, s);
  const uint32_t b = Src(oper, 1, s);
  const uint32_t d = Res(oper, f.V(), s);
  qbarm_EmitExt(s, f.V(), f.selector(), b, a, d);
  return 1;
}

uint32_t MapExtend(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t a = Op1(oper, s);
  const uint32_t d = Res(oper, f.V(), s);
  const uint32_t upper = f.bit8() ? 1 : 0;
  if (f.V() == 8) {
    const uint32_t t = Temp(s);
    qbarm_EmitWord(s, qbarm_ShiftLeftLongWord(f.isSigned() ? 0 : 1, 0, f.E(), a, t));
    InsD(s, upper, 0, t, d);
  } else {
    qbarm_EmitWord(s, qbarm_ShiftLeftLongWord(f.isSigned() ? 0 : 1, upper, f.E(), a, d));
  }
  return 1;
}

uint32_t MapNarrow(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t k = f.E() / 2;
  const uint32_t a = Op1(oper, s);
  const uint32_t d = Res(oper, f.V(), s);
  if (f.bit8()) {
    const uint32_t t = Temp(s);
    qbarm_EmitPermute(s, kUzp, 16, k, 1, a, a, t);
    Copy(s, f.V(), t, d);
    return 1;
  }
  static constexpr uint32_t kRows[4] = {kXtn, kSqxtn, kUqxtn, kSqxtun};
  qbarm_EmitSimdTwoRegMisc(s, kRows[f.saturation()], 8, k, a, d);
  return 1;
}

uint32_t MapBitCount(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t kind = (f.bits >> 6) & 7;
  if (kind > 2) return 1;
  const uint32_t a = Op1(oper, s);
  const uint32_t d = Res(oper, f.V(), s);
  if (kind == 0) {
    qbarm_EmitWord(s, 0x0E205800u | qbarm_SimdQ(f.V()) << 30 | (a & 31) << 5 | (d & 31));
  } else {
    qbarm_EmitSimdTwoRegMisc(s, kind == 1 ? kClz : kCls, f.V(), f.E(), a, d);
  }
  return 1;
}

// (b AND c) OR (a AND NOT c), over 16 bytes.
uint32_t MapBitSelect(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint32_t a = Op1(oper, s);
  const uint32_t b = Src(oper, 1, s);
  const uint32_t c = Src(oper, 2, s);
  const uint32_t d = Res(oper, 16, s);
  if (d == a) {
    qbarm_EmitSimdThreeSame(s, kBit, 16, b, c, d);
  } else if (d == b) {
    qbarm_EmitSimdThreeSame(s, kBif, 16, a, c, d);
  } else if (d == c) {
    qbarm_EmitSimdThreeSame(s, kBsl, 16, b, a, d);
  } else {
    const uint32_t t = Temp(s);
    Copy(s, 16, c, t);
    qbarm_EmitSimdThreeSame(s, kBsl, 16, b, a, t);
    Copy(s, 16, t, d);
  }
  return 1;
}

// The host operation of a float padd/psub/pmul/pdiv: lane-wise, or on element 0.
void EmitArith(qbarm_MapperState* s, Format f, uint32_t row, uint32_t scalarOpcode, uint32_t a,
               uint32_t b, uint32_t t) {
  if (f.isScalar()) {
    FpTwoSource(s, scalarOpcode, f.sz(), a, b, t);
  } else {
    FpSame(s, row, f, false, a, b, t);
  }
}

}  // namespace


constexpr uint32_t kCondVc = 7;


bool qbarm_FoldAddIntoScalarLoad(const qir_Oper* oper, uint32_t n, uint32_t d, uint64_t value,
                                 qbarm_MapperState* s) {
  const qir_Oper* load = s->scalarLoadOper_;
  if (load == nullptr || value != 8 || n != d || oper->flagsMask_ != 0 || load->op1_ != oper->op1_ ||
      oper->res_ != oper->op1_ || qir_ArgKindOf(oper->op1_) != QIR_ARG_QG)
    return false;
  const uint32_t w = OpenScalarLoadWord(oper, oper->op1_, s);
  const uint32_t t = w & 31;
  if (w == 0 || ((w >> 5) & 31) != n || w != LdrDWord(n, t)) return false;
  RewriteScalarLoadWord(s, LdrDPostWord(n, t));
  return true;
}

void qbarm_EmitPAddSubSat(qbarm_MapperState* s, bool add, uint32_t vectorBytes,
                          uint32_t elementBytes, uint32_t saturation, uint32_t rn, uint32_t rm,
                          uint32_t rd) {
  static constexpr uint32_t kAddRows[4] = {kAdd, kSqadd, kUqadd, kUqadd};
  static constexpr uint32_t kSubRows[4] = {kSub, kSqsub, kUqsub, kUqsub};
  const uint32_t row = (add ? kAddRows : kSubRows)[saturation & 3];
  if (vectorBytes == 8 && elementBytes == 8) {
    const uint32_t t = Temp(s);
    Sized(s, row, 16, 8, rn, rm, t);
    InsD(s, 0, 0, t, rd);
    return;
  }
  Sized(s, row, vectorBytes, elementBytes, rn, rm, rd);
}

namespace {

// The float arithmetic opers a NaN test can be shared with: their rows and opcodes.
bool ArithRows(const qir_Oper* o, uint32_t* row, uint32_t* scalarOpcode) {
  const Format f = FormatOf(o);
  if (!f.isFloat()) return false;
  switch (o->opcode_) {
    case QIR_PADD: *row = kFadd; *scalarOpcode = kFpAdd; return true;
    case QIR_PSUB: *row = kFsub; *scalarOpcode = kFpSub; return true;
    case QIR_PMUL:
      if (f.bit8()) return false;  // the fused multiply-add
      *row = kFmul;
      *scalarOpcode = kFpMul;
      return true;
    case QIR_PDIV:
      // A quiet one keeps its own FPSR save and restore: never one of a pair.
      if (((f.bits >> 15) & 1) != 0) return false;
      *row = kFdiv;
      *scalarOpcode = kFpDiv;
      return true;
    default: return false;
  }
}

// An arithmetic oper whose result (a guest XMM register that is also one of its operands,
// so computed into a temporary) the next oper, arithmetic of the same format, reads: the
// NaN test moves behind the second, which reads the first's result from the temporary;
// both results reach their registers after the test, so the fix-up still has every
// operand. Nothing between the two can fault or be entered: they are adjacent opers of
// one block. Returns the opers consumed, 0 when the pair does not qualify.
uint32_t MapArithPair(const qir_Oper* oper, uint32_t row, uint32_t scalarOpcode, Format f, uint32_t a,
                      uint32_t b, uint32_t d, qbarm_MapperState* s) {
  const qir_Oper* next = qbarm_NextLiveOper(s, oper);
  uint32_t row2 = 0, scalarOpcode2 = 0;
  if (next == nullptr || !ArithRows(next, &row2, &scalarOpcode2)) return 0;
  if ((next->extra_ & 0xFF) != (oper->extra_ & 0xFF)) return 0;  // lanes, element, kind
  const bool first = next->op1_ == oper->res_, second = next->op2_ == oper->res_;
  if (!first && !second) return 0;
  if (s->nanFixupCount_ >= kQbarmMaxNanFixups || qbarm_TraceEnabled()) return 0;
  // A result apart from both operands is written in place: the fix-up still has them.
  const uint32_t t = d != a && d != b ? d : Temp(s);
  const uint32_t a2 = first ? t : Op1(next, s);
  const uint32_t b2 = second ? t : Src(next, 1, s);
  const uint32_t d2 = Res(next, f.V(), s, true);
  const bool apart = d2 != a && d2 != b && d2 != d && d2 != a2 && d2 != b2;
  const uint32_t bytes = f.isScalar() ? 8 : f.V();
  // An accumulator (`addpd %xmm0, %xmm1` after the product into xmm0) is added in place,
  // its old value copied aside first for the fix-up.
  const bool accumulate = !first && d2 == a2 && d2 != b2 && d2 != a && d2 != b && d2 != d &&
                          t == d && !f.isScalar() && f.V() == 16;
  const uint32_t t2 = apart || accumulate ? d2 : Temp(s);
  const uint32_t old = accumulate ? Temp(s) : a2;
  const uint32_t x = Temp(s), y = Temp(s);
  EmitArith(s, f, row, scalarOpcode, a, b, t);
  if (accumulate) Copy(s, bytes, a2, old);
  EmitArith(s, f, row2, scalarOpcode2, old, b2, t2);
  qbarm_NanFixup& r = TestNanLanes(s, f, t2, a, b, t, x, y);
  r.row2_ = uint8_t(row2);
  r.opcode2_ = uint8_t(scalarOpcode2);
  r.a2_ = uint8_t(old);
  r.b2_ = uint8_t(b2);
  r.t2_ = uint8_t(t2);
  RepairNanLanesInline(s);
  if (d2 != d && t != d) Copy(s, bytes, t, d);  // else the second result covers the same lanes
  if (t2 != d2) Copy(s, bytes, t2, d2);
  return 2;
}

}  // namespace

uint32_t qbarm_MapQirPArith(const qir_Oper* oper, uint32_t row, uint32_t scalarOpcode,
                            qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t a = Op1(oper, s);
  const uint32_t b = Src(oper, 1, s);
  // A full-width result replaces a whole-register lane slot of its register without
  // writing it back (the operands were read above).
  if (f.V() == 16 && !f.isScalar() && qir_ArgKindOf(oper->res_) == QIR_ARG_SIMDG &&
      qbarm_HasWholeXmmSlot(&s->regs_.vec_, qir_ArgNumber(oper->res_)))
    qbarm_DiscardXmmLanes(&s->regs_.vec_, qir_ArgNumber(oper->res_), 16);
  const uint32_t d = Res(oper, f.V(), s, true);
  const bool exact = NeedsX86Nans();
  uint32_t row1 = 0, scalarOpcode1 = 0;
  if (exact && qir_ArgKindOf(oper->res_) == QIR_ARG_SIMDG && ArithRows(oper, &row1, &scalarOpcode1)) {
    const uint32_t n = MapArithPair(oper, row, scalarOpcode, f, a, b, d, s);
    if (n != 0) return n;
  }
  const uint32_t t = exact && (d == a || d == b) ? Temp(s) : d;
  EmitArith(s, f, row, scalarOpcode, a, b, t);
  if (exact) FixNanLanes(s, f, a, b, t, d);
  return 1;
}



uint32_t qbarm_MapQirPAddHn(const qir_Oper* oper, bool subtract, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t row = subtract ? (f.bit14() ? kRsubhn : kSubhn) : (f.bit14() ? kRaddhn : kAddhn);
  const uint32_t a = Op1(oper, s);
  const uint32_t b = Src(oper, 1, s);
  const uint32_t d = Res(oper, f.V() / 2, s);
  qbarm_EmitSimdThreeDifferent(s, row, 0, f.E() / 2, a, b, d);
  return 1;
}

uint32_t qbarm_MapQirPAddHalf(const qir_Oper* oper, bool subtract, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  uint32_t row;
  if (subtract) {
    row = f.isSigned() ? kShsub : kUhsub;
  } else if (f.bit14()) {
    row = f.isSigned() ? kSrhadd : kUrhadd;
  } else {
    row = f.isSigned() ? kShadd : kUhadd;
  }
  const uint32_t a = Op1(oper, s);
  const uint32_t b = Src(oper, 1, s);
  const uint32_t d = Res(oper, f.V(), s);
  Sized(s, row, f.V(), f.E(), a, b, d);
  return 1;
}

uint32_t qbarm_MapQirPEstimate(const qir_Oper* oper, uint32_t integerRow, uint32_t floatRow,
                               qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t a = Op1(oper, s);
  const uint32_t d = Res(oper, f.V(), s);
  if (f.isFloat()) {
    qbarm_EmitSimdFpTwoRegMisc(s, floatRow, f.V(), f.sz(), f.isScalar() ? 1 : 0, a, d);
  } else {
    qbarm_EmitSimdFpTwoRegMisc(s, integerRow, f.V(), 0, 0, a, d);
  }
  return 1;
}

uint32_t qbarm_MapQirPAbsNeg(const qir_Oper* oper, uint32_t plainRow, uint32_t saturatingRow,
                             uint32_t floatRow, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t a = Op1(oper, s);
  const uint32_t d = Res(oper, f.V(), s);
  if (f.isFloat()) {
    qbarm_EmitSimdFpTwoRegMisc(s, floatRow, f.V(), f.sz(), 0, a, d);
  } else {
    qbarm_EmitSimdTwoRegMisc(s, f.saturation() != 0 ? saturatingRow : plainRow, f.V(), f.E(), a, d);
  }
  return 1;
}

uint32_t qbarm_MapQirPHMinMax(const qir_Oper* oper, bool max, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t a = Op1(oper, s);
  const uint32_t b = Src(oper, 1, s);
  const uint32_t d = Res(oper, f.V(), s);
  if (f.isFloat()) {
    FpSame(s, max ? kFmaxp : kFminp, f, false, a, b, d);
  } else {
    const uint32_t row = f.isSigned() ? (max ? kSmaxp : kSminp) : (max ? kUmaxp : kUminp);
    Sized(s, row, f.V(), f.E(), a, b, d);
  }
  return 1;
}

uint32_t qbarm_MapQirPAbsDiffStep(const qir_Oper* oper, uint32_t floatRow, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  if (!f.isFloat() && oper->opcode_ != QIR_PABSDIFF) return 1;
  const uint32_t a = Op1(oper, s);
  const uint32_t b = Src(oper, 1, s);
  const uint32_t d = Res(oper, f.V(), s);
  if (f.isFloat()) {
    FpSame(s, floatRow, f, f.isScalar(), a, b, d);
  } else if (f.mode()) {
    qbarm_EmitSimdThreeDifferent(s, f.isSigned() ? kSabdl : kUabdl, 0, f.E(), a, b, d);
  } else {
    Sized(s, f.isSigned() ? kSabd : kUabd, f.V(), f.E(), a, b, d);
  }
  return 1;
}

uint32_t qbarm_MapQirPMinMax(const qir_Oper* oper, bool max, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  uint32_t a = Op1(oper, s);
  uint32_t b = Src(oper, 1, s);
  const uint32_t d = Res(oper, f.V(), s, true);
  if (!f.isFloat()) {
    const uint32_t row = f.isSigned() ? (max ? kSmax : kSmin) : (max ? kUmax : kUmin);
    Sized(s, row, f.V(), f.E(), a, b, d);
    return 1;
  }
  if (f.mode() && !qbarm_FastMath()) {
    // x86 returns its second operand when the operands are unordered or both zero: select
    // a only where the strict compare holds. The selected lanes are the result as they
    // stand (an FMIN/FMAX would quiet a signalling NaN that x86 passes through), except
    // that under DAZ a denormal is read as the zero of its sign: the compares flush it
    // (FZ, or FIZ with FEAT_AFP), so a lane the compare with zero holds for loses its
    // magnitude bits.
    const uint32_t t = Temp(s), z = Temp(s);
    if (max) {
      FpSame(s, kFcmgt, f, f.isScalar(), a, b, t);
    } else {
      FpSame(s, kFcmgt, f, f.isScalar(), b, a, t);
    }
    qbarm_EmitSimdThreeSame(s, kBsl, f.V(), a, b, t);
    qbarm_EmitSimdFpTwoRegMisc(s, kFcmeqZero, f.V(), f.sz(), f.isScalar() ? 1 : 0, t, z);
    qbarm_EmitSimdShiftImm(s, kQbarmShiftUshr, f.V() == 16 ? 1 : 0, qbarm_ShiftRightImmhb(f.E(), 1), z, z);
    if (f.isScalar()) {
      qbarm_EmitSimdThreeSame(s, kBic, f.V(), t, z, t);
      qbarm_EmitFpOneSource(s, kFpMov, f.sz(), t, d);
    } else {
      qbarm_EmitSimdThreeSame(s, kBic, f.V(), t, z, d);
    }
    return 1;
  }
  if (f.isScalar()) {
    FpTwoSource(s, max ? kFpMax : kFpMin, f.sz(), a, b, d);
  } else {
    FpSame(s, max ? kFmax : kFmin, f, false, a, b, d);
  }
  return 1;
}

uint32_t qbarm_MapQirPLoadStore(const qir_Oper* oper, bool load, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  const uint32_t sizeCode = (f.bits >> 12) & 7;
  if (sizeCode > 4) return 1;
  const uint32_t address = uint32_t(qbarm_GetSourceReg(oper->op1_, s, true));
  const uint32_t t = load ? Res(oper, f.V(), s) : Src(oper, 1, s);
  const bool host = oper->opcode_ == QIR_PLOADH || oper->opcode_ == QIR_PSTOREH;
  // The access may fault on guest memory: the fault handler finds what is live here.
  if (!host) qbarm_AddCompCodeStub(s, oper->guestAddr_);
  const uint32_t elementCode = (f.bits >> 3) & 7;
  if (sizeCode == 4) {
    if (elementCode == 4) {
      qbarm_EmitLoadStore(s, 16, load ? 1 : 0, 1, address, 0, t);
    } else {
      qbarm_EmitWord(s, Ld1MultipleWord(load, 1, elementCode, address, t));
    }
    return 1;
  }
  if (load && f.mode()) {
    const uint32_t at = s->mainLength_;
    qbarm_EmitLoadStore(s, 1u << sizeCode, 1, 1, address, 0, t);
    if (sizeCode == 3 && f.V() == 16 && !host && qir_ArgKindOf(oper->res_) == QIR_ARG_SIMDG &&
        ScalarLoadWordAt(s, at) == LdrDWord(address, t)) {
      s->scalarLoadOper_ = oper;
      s->scalarLoadOffset_ = at;
      s->scalarLoadEntries_ = s->compCodeCount_;
    }
    return 1;
  }
  qbarm_EmitWord(s, Ld1LaneWord(load, sizeCode, f.selector(), address, t));
  return 1;
}

namespace {

// A quiet division or square root (the format's mode bit: rcp and rsqrt, which x86 never
// lets raise an exception flag): the host FPSR's exception bits are put back as they were
// around the lowering, in a register out of the allocators' reach meanwhile.
template <typename Lower>
uint32_t MapQuietly(const qir_Oper* oper, qbarm_MapperState* s, Lower lower) {
  if (((FormatOf(oper).bits >> 15) & 1) == 0) return lower();
  constexpr uint32_t kMrsFpsr = 0xD53B4420u, kMsrFpsr = 0xD51B4420u;
  const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
  s->regs_.temps_ &= ~(1u << t);
  qbarm_EmitWord(s, kMrsFpsr | t);
  const uint32_t consumed = lower();
  qbarm_EmitWord(s, kMsrFpsr | t);
  s->regs_.free_ |= 1u << t;
  return consumed;
}

}  // namespace

uint32_t qbarm_MapQirPRound(const qir_Oper* oper, qbarm_MapperState* s) {
  const Format f = FormatOf(oper);
  switch (oper->opcode_) {
    case QIR_PCMP: return qbarm_MapQirPCmp(oper, s);
    case QIR_PSHIFT: return qbarm_MapQirPShift(oper, s);
    case QIR_SMOV: return qbarm_MapQirSMov(oper, s);
    case QIR_PMOV: return qbarm_MapQirPMov(oper, s);
    case QIR_PSHUFB: return qbarm_MapQirPShufb(oper, s);
    case QIR_PSIGNMASK: return qbarm_MapQirPSignMask(oper, s);
    case QIR_PBCMP: return qbarm_MapQirPBcmp(oper, s);
    case QIR_PCVT: return qbarm_MapQirPCvt(oper, s);
    case QIR_PFCMP: return qbarm_MapQirPFCmp(oper, s);

    case QIR_IMOV: return MapImov(oper, s);
    case QIR_PADD: return MapAddSub(oper, true, s);
    case QIR_PSUB: return MapAddSub(oper, false, s);
    case QIR_PAND: qbarm_EmitPThreeSameOper(oper, kAnd, s); return 1;
    case QIR_PANDN: qbarm_EmitPThreeSameOper(oper, kBic, s); return 1;
    case QIR_POR: qbarm_EmitPThreeSameOper(oper, kOrr, s); return 1;
    case QIR_PORN: qbarm_EmitPThreeSameOper(oper, kOrn, s); return 1;
    case QIR_PXOR: qbarm_EmitPThreeSameOper(oper, kEor, s); return 1;
    case QIR_PMUL:
      if (!f.isFloat()) return MapIntegerMul(oper, s);
      if (f.bit8()) return MapFusedMulAdd(oper, s);
      return qbarm_MapQirPArith(oper, kFmul, kFpMul, s);
    case QIR_PDIV:
      if (!f.isFloat()) return 1;
      return MapQuietly(oper, s, [&] { return qbarm_MapQirPArith(oper, kFdiv, kFpDiv, s); });
    case QIR_PHADD: return MapHAdd(oper, true, s);
    case QIR_PHSUB: return MapHAdd(oper, false, s);
    case QIR_PHADDL: return MapPhaddl(oper, s);
    case QIR_PADDHALF: return qbarm_MapQirPAddHalf(oper, false, s);
    case QIR_PSUBHALF: return qbarm_MapQirPAddHalf(oper, true, s);
    case QIR_PADDHN: return qbarm_MapQirPAddHn(oper, false, s);
    case QIR_PSUBHN: return qbarm_MapQirPAddHn(oper, true, s);
    case QIR_PADDSUB: return MapAddSubAlternating(oper, s);
    case QIR_PABSDIFF: return qbarm_MapQirPAbsDiffStep(oper, kFabd, s);
    case QIR_PSQRT: return MapQuietly(oper, s, [&] { return MapSqrt(oper, s); });
    case QIR_PRSQRTEST: return qbarm_MapQirPEstimate(oper, kUrsqrte, kFrsqrte, s);
    case QIR_PRCPEST: return qbarm_MapQirPEstimate(oper, kUrecpe, kFrecpe, s);
    case QIR_PRSQRTSTEP: return qbarm_MapQirPAbsDiffStep(oper, kFrsqrts, s);
    case QIR_PRCPSTEP: return qbarm_MapQirPAbsDiffStep(oper, kFrecps, s);
    case QIR_PMIN: return qbarm_MapQirPMinMax(oper, false, s);
    case QIR_PMAX: return qbarm_MapQirPMinMax(oper, true, s);
    case QIR_PHMIN: return qbarm_MapQirPHMinMax(oper, false, s);
    case QIR_PHMAX: return qbarm_MapQirPHMinMax(oper, true, s);
    case QIR_PABS: return qbarm_MapQirPAbsNeg(oper, kAbs, kSqabs, kFabs, s);
    case QIR_PNEG: return qbarm_MapQirPAbsNeg(oper, kNeg, kSqneg, kFneg, s);
    case QIR_PNOT: return MapNot(oper, s);
    case QIR_PLOAD:
    case QIR_PLOADH: return qbarm_MapQirPLoadStore(oper, true, s);
    case QIR_PSTORE:
    case QIR_PSTOREH: return qbarm_MapQirPLoadStore(oper, false, s);
    case QIR_PACK: return MapPack(oper, s);
    case QIR_UNPACK: return MapPermute(oper, kZip, f.E(), s);
    case QIR_PTRN: return MapPermute(oper, kTrn, f.E() / 2, s);
    case QIR_PROUND: return MapRound(oper, s);
    case QIR_PEXTR: return MapExtract(oper, s);
    case QIR_PEXTEND: return MapExtend(oper, s);
    case QIR_PNARROW: return MapNarrow(oper, s);
    case QIR_PBITCNT: return MapBitCount(oper, s);
    case QIR_PBITSELECT: return MapBitSelect(oper, s);
    default: qbarm_ReportUnsupportedInstruction(oper);
  }
}
