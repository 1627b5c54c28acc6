// QIR to armir: packed SIMD opers. Each QIR oper becomes one vector oper or a short
// sequence through fresh CV registers; scalar formats compute lane 0 only and insert it into
// a guest register whose other lanes the guest still sees. The semantics follow the block
// translator's lowering of the same opers, which the corpus checks against the CPU.
#include "optimizer/convert/armopt_convsimd.h"

#include "ir/qir_signmask.h"
#include "mapper/qbarm_encode.h"
#include "option/option.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/convert/armopt_fpnan.h"
#include "optimizer/convert/armopt_hostfeat.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "qlibc/qlibc_stdio.h"

namespace {

constexpr armir_OperAttrs kHasSign = armir_OperAttrs(1) << 29;
constexpr uint64_t kEipBit = uint64_t(1) << QIR_QG_EIP;

uint32_t Log2(uint32_t bytes) { return bytes ? uint32_t(__builtin_ctz(bytes)) : 0; }

armir_OperAttrs Sizes(uint32_t opBytes, uint32_t elBytes) {
  return armir_OperAttrs(Log2(opBytes)) << ARMIR_ATTR_OPSIZE_SHIFT |
         armir_OperAttrs(Log2(elBytes)) << ARMIR_ATTR_ELSIZE_SHIFT;
}
armir_OperAttrs LaneAttr(uint32_t lane) { return armir_OperAttrs(lane & 31) << ARMIR_ATTR_LANE_SHIFT; }
armir_OperAttrs Lane2Attr(uint32_t lane) { return armir_OperAttrs(lane & 31) << ARMIR_ATTR_LANE2_SHIFT; }
armir_OperAttrs Sign(bool isSigned) { return kHasSign | (isSigned ? armir_OperAttrs(ARMIR_ATTR_SIGNED) : 0); }

// The format word of a packed oper.
struct Fmt {
  uint32_t w;
  uint32_t V() const { return 1u << (w & 7); }
  uint32_t E() const { return 1u << ((w >> 3) & 7); }
  bool isFloat() const { return (w >> 6) & 1; }
  bool scalar() const { return (w >> 7) & 1; }
  uint32_t sel() const { return (w >> 8) & 15; }
  uint32_t sat() const { return (w >> 12) & 3; }
  bool isSigned() const { return (w >> 13) & 1; }
  bool bit(uint32_t n) const { return (w >> n) & 1; }
};

[[noreturn]] void GiveUp(const char* format, const qir_Oper* q) {
  static char reason[96];
  qlibc_snprintf(reason, sizeof reason, format, kQirOperDescs[q->opcode_].name_);
  armir_GiveUpRegion(reason);
}

bool IsImmediate(qir_Arg w) {
  const uint32_t k = qir_ArgKindOf(w);
  return k == QIR_ARG_S || k == QIR_ARG_L;
}
bool IsVector(qir_Arg w) {
  const uint32_t k = qir_ArgKindOf(w);
  return k == QIR_ARG_V || k == QIR_ARG_SIMDG;
}

// One QIR oper's conversion: its converter, the oper and the insertion point.
struct Conv {
  armopt_Converter* c;
  const qir_Oper* q;
  armir_Oper* before;
  Fmt f;

  armir_Region* r() const { return c->region_; }
  armir_Reg vec(qir_Arg w) const { return armopt_VecRegOfQirArg(r(), w); }
  armir_Reg a() const { return vec(q->op1_); }
  armir_Reg b() const { return vec(q->op2_); }
  armir_Reg res() const { return vec(q->res_); }
  armir_Reg cv() const { return r()->newCVRegAfter(c->qir_ ? c->qir_->vregCount_ : 0); }
  armir_Reg lit(uint64_t v) const { return r()->makeLiteral(v); }
  uint64_t value(qir_Arg w) const { return qir_GetArgValue(c->qir_, w); }

  armir_Oper* op(uint32_t opcode, armir_OperAttrs attrs, const armir_Reg* s, uint32_t n, armir_Reg dst) const {
    if (f.isFloat() && armopt_NeedsX86NanFixup(opcode, s, n))
      return armopt_MakeX86NanOper(c, opcode, attrs, s, n, dst, q->guestAddr_, before);
    armir_Oper* o = r()->createOperN(opcode, attrs, s, n, &dst, 1, before);
    o->guestAddr_ = q->guestAddr_;
    return o;
  }
  armir_Oper* op1(uint32_t opcode, armir_OperAttrs attrs, armir_Reg x, armir_Reg dst) const {
    return op(opcode, attrs, &x, 1, dst);
  }
  armir_Oper* op2(uint32_t opcode, armir_OperAttrs attrs, armir_Reg x, armir_Reg y, armir_Reg dst) const {
    const armir_Reg s[2] = {x, y};
    return op(opcode, attrs, s, 2, dst);
  }
  armir_Oper* op3(uint32_t opcode, armir_OperAttrs attrs, armir_Reg x, armir_Reg y, armir_Reg z,
                  armir_Reg dst) const {
    const armir_Reg s[3] = {x, y, z};
    return op(opcode, attrs, s, 3, dst);
  }
  // A copy of a vector register into a fresh CV.
  armir_Reg copy(armir_Reg x) const {
    const armir_Reg t = cv();
    op1(ARMIR_OP_VMOV, Sizes(16, 16), x, t);
    return t;
  }

  // A 64-bit pattern into a vector register of `bytes` (8 or 16): one immediate move when
  // the modified-immediate encoding takes it, else through a general register; a 16-byte
  // constant is its pattern in both halves.
  void constant(uint64_t pattern, armir_Reg dst, uint32_t bytes) const {
    if (uint32_t(qbarm_EncodeSimdModImm(pattern)) != kQbarmSimdImmNone) {
      op1(ARMIR_OP_VMOVIMM, Sizes(bytes, bytes), lit(pattern), dst);
      return;
    }
    const armir_Reg g = c->freshV();
    armir_Oper* m = r()->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, nullptr, 0, &g, 1, before);
    r()->appendSrc(m, lit(pattern));
    m->guestAddr_ = q->guestAddr_;
    op1(ARMIR_OP_VR2MDUP, Sizes(bytes, 8), g, dst);
  }

  // The lane-0 insertion rule: a packed oper writes its destination; a scalar one computes
  // lane 0 into a fresh CV and inserts it, unless the other lanes are nobody's concern
  // (a CV result, or a float result whose readers see no more than its element).
  armir_Oper* result(uint32_t opcode, armir_OperAttrs extra, const armir_Reg* s, uint32_t n) const {
    const armir_Reg d = res();
    if (!f.scalar()) return op(opcode, Sizes(f.V(), f.E()) | extra, s, n, d);
    const uint32_t used = q->used_ < q->nonzero_ ? q->used_ : q->nonzero_;
    const armir_OperAttrs sizes = Sizes(f.E(), f.E()) | extra;
    if ((f.isFloat() && f.E() >= used) || armir_RegKindOf(d) != ARMIR_REG_SIMDG) return op(opcode, sizes, s, n, d);
    const armir_Reg t = cv();
    armir_Oper* o = op(opcode, sizes, s, n, t);
    op2(ARMIR_OP_VSETEL, Sizes(16, f.E()) | LaneAttr(0), t, d, d);
    return o;
  }
  armir_Oper* unary(uint32_t opcode, armir_OperAttrs extra = 0) const {
    const armir_Reg s = a();
    return result(opcode, extra, &s, 1);
  }
  armir_Oper* binary(uint32_t opcode, armir_OperAttrs extra = 0) const {
    const armir_Reg s[2] = {a(), b()};
    return result(opcode, extra, s, 2);
  }
};

// ---- Loads and stores ----------------------------------------------------------------

void GuestAccess(const Conv& k, armir_Oper* o, bool host) {
  if (host) {
    o->setAttrs(o->attrs() | ARMIR_ATTR_HOST);
    return;
  }
  armir_CompCode* cc = k.r()->createCompCode(o, 1);
  cc->guestAddrKind_ = 1;
  cc->guestAddr1_ = k.q->guestAddr_;
  cc->qgWritten_ |= kEipBit;
}

void LoadStore(const Conv& k, bool load) {
  const uint32_t memCode = (k.f.w >> 12) & 7;
  if (memCode > 4) GiveUp("%s of an unknown access size", k.q);
  const uint32_t m = 1u << memCode, v = k.f.V();
  const bool host = k.q->opcode_ == QIR_PLOADH || k.q->opcode_ == QIR_PSTOREH;
  const uint32_t opcode = load ? ARMIR_OP_VLDR : ARMIR_OP_VSTR;
  const armir_Reg addr = k.c->srcOperandAt(k.q, k.q->op1_, opcode, 1);
  const armir_OperAttrs mem = ARMIR_ATTR_HAS_MEMSIZE | armir_OperAttrs(Log2(m)) << ARMIR_ATTR_MEMSIZE_SHIFT;
  armir_Oper* o;
  if (load) {
    const armir_Reg d = k.res();
    // A whole-register load, a zero-extending one, or one into a value of its own: LDR
    // clears the rest. Otherwise one lane is loaded and the others kept.
    if (m == 16 || m == v || armir_RegKindOf(d) == ARMIR_REG_CV || k.f.bit(15))
      o = k.op2(ARMIR_OP_VLDR, mem | Sizes(v, m), addr, k.lit(0), d);
    else
      o = k.op2(ARMIR_OP_VLD1, mem | Sizes(v, m) | LaneAttr(k.f.sel()), addr, d, d);
  } else {
    const armir_Reg x = k.b();
    if (m == 16 || k.f.sel() == 0) {
      const armir_Reg s[3] = {addr, k.lit(0), x};
      o = k.r()->createOperN(ARMIR_OP_VSTR, mem | Sizes(v, m), s, 3, nullptr, 0, k.before);
    } else {
      const armir_Reg s[2] = {addr, x};
      o = k.r()->createOperN(ARMIR_OP_VST1, mem | Sizes(v, m) | LaneAttr(k.f.sel()), s, 2, nullptr, 0, k.before);
    }
    o->guestAddr_ = k.q->guestAddr_;
  }
  GuestAccess(k, o, host);
}

// ---- Constants and lane moves --------------------------------------------------------

void Imov(const Conv& k) {
  const uint32_t v = k.f.V(), e = k.f.E() > 8 ? 8 : k.f.E();
  if (v < 8) GiveUp("%s of a vector below 8 bytes", k.q);
  uint64_t u = k.value(k.q->op1_);
  if (e < 8) u &= (uint64_t(1) << (8 * e)) - 1;
  uint64_t pattern = u;
  for (uint32_t width = 8 * e; width < 64; width *= 2) pattern |= pattern << width;
  k.constant(pattern, k.res(), v);
}

// The lane map of a pmov: for each destination lane, which operand (0 the first source,
// 1 the second or the destination's own value) and which of its lanes.
void armopt_ConvertQirPmov(const Conv& k) {
  const uint64_t literal = k.value(k.q->op3_);
  const Fmt f{uint32_t(literal & 0xFFFF)};
  const uint32_t map = uint32_t(literal >> 32);
  const uint32_t v = f.V();
  const armir_Reg d = k.res();
  armir_Reg A = k.a();
  armir_Reg B = IsVector(k.q->op2_) ? k.b() : d;
  if (f.E() >= v) {
    const armir_Reg x = (map & 1) ? B : A;
    if (x != d) k.op1(ARMIR_OP_VMOV, Sizes(v, v), x, d);
    return;
  }
  const uint32_t e = f.E(), lanes = v / e;
  uint32_t second[16], lane[16];
  bool allFirst = true, allSecond = true, ownIndex = true, oneLane = true;
  for (uint32_t j = 0; j < lanes; ++j) {
    const uint32_t nibble = j < 8 ? (map >> (4 * j)) & 15 : 0;
    second[j] = nibble & 1;
    lane[j] = (nibble >> 1) & (lanes - 1);
    allFirst = allFirst && !second[j];
    allSecond = allSecond && second[j];
    ownIndex = ownIndex && lane[j] == j;
    oneLane = oneLane && lane[j] == lane[0];
  }
  if (allFirst && ownIndex) {
    if (A != d) k.op1(ARMIR_OP_VMOV, Sizes(v, v), A, d);
    return;
  }
  if (allSecond && ownIndex) {
    if (B != d) k.op1(ARMIR_OP_VMOV, Sizes(v, v), B, d);
    return;
  }
  if (allFirst && oneLane) {
    k.op1(ARMIR_OP_VDUP, Sizes(v, e) | LaneAttr(lane[0]), A, d);
    return;
  }
  if (allFirst) {  // a rotation of the lanes: one EXT
    bool rotation = lane[0] != 0;
    for (uint32_t j = 0; j < lanes; ++j) rotation = rotation && lane[j] == (lane[0] + j) % lanes;
    if (rotation) {
      k.op3(ARMIR_OP_VEXT, Sizes(v, 1), A, A, k.lit(lane[0] * e), d);
      return;
    }
  }
  // Lane by lane: the sources are read from registers the inserts do not write.
  bool needB = false;
  for (uint32_t j = 0; j < lanes; ++j) needB = needB || (second[j] && lane[j] != j);
  if (A == d) A = k.copy(A);
  if (B == d && needB) B = k.copy(B);
  if (B != d) k.op1(ARMIR_OP_VMOV, Sizes(16, 16), B, d);
  for (uint32_t j = 0; j < lanes; ++j) {
    if (second[j] && lane[j] == j) continue;
    k.op2(ARMIR_OP_VINS, Sizes(16, e) | LaneAttr(j) | Lane2Attr(lane[j]), second[j] ? B : A, d, d);
  }
}

void armopt_ConvertQirSmov(const Conv& k) {
  const uint32_t kind = (k.f.w >> 6) & 3;
  const uint32_t e = k.f.E() > 8 ? 8 : k.f.E();
  const uint32_t index = k.f.sel() & (16 / e - 1);
  const uint32_t v = ((k.f.w >> 12) & 7) == 3 ? 8 : 16;
  if (kind == 1) {  // a lane into a general register, zero-extended
    const armir_Reg dst = armopt_RegOfQirArg(k.r(), k.c->qir_, k.q->res_);
    k.op1(ARMIR_OP_VM2R, Sizes(16, e) | LaneAttr(index), k.a(), dst);
    return;
  }
  const armir_Reg d = k.res();
  if (kind == 0) {  // a general register into a lane, or into every lane
    const armir_Reg g = k.c->srcOperandAt(k.q, k.q->op1_, ARMIR_OP_VR2M, 1);
    if (k.f.bit(15) && v > e) {
      k.op1(ARMIR_OP_VR2MDUP, Sizes(v, e), g, d);
      return;
    }
    armir_Reg old = IsVector(k.q->op2_) ? k.b() : d;
    if (old == d && armir_RegKindOf(d) == ARMIR_REG_CV) {
      old = k.cv();
      k.constant(0, old, 16);
    }
    // An 8-byte shape keeps only the low half of the value it merges into.
    if (v == 8 && old != d) {
      const armir_Reg t = k.cv();
      k.op1(ARMIR_OP_VMOV, Sizes(8, 8), old, t);
      old = t;
    }
    k.op2(ARMIR_OP_VR2M, Sizes(16, e) | LaneAttr(k.f.bit(15) ? 0 : index), g, old, d);
    return;
  }
  // Between lanes: kind 2 moves lane `index` of the source to lane 0, kind 3 lane 0 to
  // lane `index`; the other lanes come from the second source or stay.
  armir_Reg src = k.a();
  const bool hasOld = IsVector(k.q->op2_);
  armir_Reg old = hasOld ? k.b() : d;
  if (kind == 2 && !hasOld && armir_RegKindOf(d) != ARMIR_REG_SIMDG) {
    k.op1(ARMIR_OP_VGETEL, Sizes(e, e) | LaneAttr(index), src, d);
    return;
  }
  if (old == d && armir_RegKindOf(d) == ARMIR_REG_CV) {
    old = k.cv();
    k.constant(0, old, 16);
  }
  if (src == d && old != d) src = k.copy(src);
  const uint32_t to = kind == 3 ? index : 0, from = kind == 3 ? 0 : index;
  k.op2(ARMIR_OP_VINS, Sizes(16, e) | LaneAttr(to) | Lane2Attr(from), src, old, d);
}

// ---- Shifts ----------------------------------------------------------------------------

// The count is the whole low 64 bits of the second source: limited to 127 (every count of
// 128 or more shifts everything out, as 127 does), negated for right shifts, and given to
// every lane; the register shift reads the low byte of each lane's count.
void PshiftByRegister(const Conv& k) {
  const uint32_t v = k.f.V(), e = k.f.E(), s = k.f.sel();
  if (e >= 16) GiveUp("%s of a whole register by a register count", k.q);
  const armir_Reg g = k.b(), lim = k.cv(), big = k.cv(), nz = k.cv(), hi = k.cv(), over = k.cv();
  k.constant(0x0000007F0000007Full, lim, 8);
  k.op2(ARMIR_OP_VCGT, Sizes(8, 4) | Sign(false), g, lim, big);
  k.op2(ARMIR_OP_VTST, Sizes(8, 4), g, g, nz);
  k.op1(ARMIR_OP_VREV64, Sizes(8, 4), nz, hi);
  k.op2(ARMIR_OP_VORR, Sizes(8, 8), big, hi, over);
  armir_Reg n = k.cv();
  k.op3(ARMIR_OP_VBSL, Sizes(8, 8), lim, g, over, n);
  if (s != 0) {
    const armir_Reg m = k.cv();
    k.op1(ARMIR_OP_VNEG, Sizes(8, 4), n, m);
    n = m;
  }
  const armir_Reg counts = k.cv();
  k.op1(ARMIR_OP_VDUP, Sizes(v == 8 && e == 8 ? 16 : v, e) | LaneAttr(0), n, counts);
  k.op2(ARMIR_OP_VSHIFT, Sizes(v, e) | Sign(s == 2), k.a(), counts, k.res());
}

void armopt_ConvertQirPshift(const Conv& k) {
  const uint32_t v = k.f.V(), e = k.f.E(), s = k.f.sel();
  const armir_Reg d = k.res();
  if (s > 2 || k.f.bit(14)) GiveUp("%s of an unsupported shift kind", k.q);
  if (!IsImmediate(k.q->op2_)) return PshiftByRegister(k);
  uint64_t n = k.value(k.q->op2_);
  const armir_Reg x = k.a();
  if (e >= 16) {  // the whole register, n in bits: whole bytes through EXT against zero
    if (s == 2 || n % 8) GiveUp("%s of a whole register by a count that is no byte count", k.q);
    if (n >= 128) return k.constant(0, d, 16);
    if (n == 0) {
      if (x != d) k.op1(ARMIR_OP_VMOV, Sizes(16, 16), x, d);
      return;
    }
    const armir_Reg z = k.cv();
    k.constant(0, z, 16);
    if (s == 0) k.op3(ARMIR_OP_VEXT, Sizes(16, 1), z, x, k.lit(16 - n / 8), d);
    else k.op3(ARMIR_OP_VEXT, Sizes(16, 1), x, z, k.lit(n / 8), d);
    return;
  }
  const uint32_t bits = 8 * e;
  // x86 counts beyond the lane width: logical shifts leave 0, arithmetic ones the sign.
  if (s != 2 && n >= bits) return k.constant(0, d, v);
  if (n == 0) {
    if (x != d) k.op1(ARMIR_OP_VMOV, Sizes(v, v), x, d);
    return;
  }
  if (n > bits) n = bits;
  // One 64-bit lane has no vector form of its own: the two-lane form into a temporary.
  const bool single = v == e;
  const armir_Reg t = single ? k.cv() : d;
  const uint32_t opBytes = single ? 16 : v;
  if (s == 0) k.op2(ARMIR_OP_VSHL, Sizes(opBytes, e), x, k.lit(n), t);
  else k.op2(ARMIR_OP_VSHR, Sizes(opBytes, e) | Sign(s == 2), x, k.lit(n), t);
  if (single) k.op1(ARMIR_OP_VMOV, Sizes(8, 8), t, d);
}

// ---- Compares and masks ---------------------------------------------------------------

void armopt_ConvertQirPcmp(const Conv& k) {
  const uint32_t p = k.f.sel();
  if (IsImmediate(k.q->op2_)) {
    k.unary(ARMIR_OP_VCEQ0);
    return;
  }
  if (!k.f.isFloat()) {
    switch (p) {
      case 0: k.binary(ARMIR_OP_VCEQ); return;
      case 1: k.binary(ARMIR_OP_VCGT, Sign(k.f.isSigned())); return;
      case 10: k.binary(ARMIR_OP_VTST); return;
      default: GiveUp("%s of an unsupported integer predicate", k.q);
    }
  }
  struct Row {
    uint32_t compare;
    bool swapped, inverted, ordered;
  };
  static constexpr Row kRows[10] = {
      {ARMIR_OP_FCEQ, false, false, false}, {ARMIR_OP_FCGT, false, false, false},
      {ARMIR_OP_FCGE, false, false, false}, {ARMIR_OP_FCGT, true, false, false},
      {ARMIR_OP_FCGE, true, false, false},  {ARMIR_OP_FCEQ, false, false, true},
      {ARMIR_OP_FCEQ, false, true, false},  {ARMIR_OP_FCGT, true, true, false},
      {ARMIR_OP_FCGE, true, true, false},   {ARMIR_OP_FCEQ, false, true, true}};
  if (p > 9) GiveUp("%s of an unsupported float predicate", k.q);
  const Row& row = kRows[p];
  const bool scalar = k.f.scalar();
  const uint32_t opBytes = scalar ? k.f.E() : k.f.V();
  const armir_OperAttrs sizes = Sizes(opBytes, k.f.E()) | (scalar ? armir_OperAttrs(ARMIR_ATTR_CS) : armir_OperAttrs(0));
  const armir_Reg d = k.res();
  const uint32_t used = k.q->used_ < k.q->nonzero_ ? k.q->used_ : k.q->nonzero_;
  const bool insert = scalar && k.f.E() < used && armir_RegKindOf(d) == ARMIR_REG_SIMDG;
  const armir_Reg out = insert ? k.cv() : d;
  const armir_Reg x = k.a(), y = k.b();
  armir_Reg m = row.inverted ? k.cv() : out;
  if (row.ordered) {
    const armir_Reg p1 = k.cv(), p2 = k.cv();
    k.op2(ARMIR_OP_FCEQ, sizes, x, x, p1);
    k.op2(ARMIR_OP_FCEQ, sizes, y, y, p2);
    k.op2(ARMIR_OP_VAND, Sizes(opBytes, opBytes), p1, p2, m);
  } else {
    k.op2(row.compare, sizes, row.swapped ? y : x, row.swapped ? x : y, m);
  }
  if (row.inverted) k.op1(ARMIR_OP_FCEQ0, sizes, m, out);
  if (insert) k.op2(ARMIR_OP_VSETEL, Sizes(16, k.f.E()) | LaneAttr(0), out, d, d);
}

// One bit per element, the top bit of each, gathered into a general register: each element
// shifted down to its sign bit, neighbours folded together by shift-right-accumulate up to
// 64-bit lanes, the high half's bits inserted above the low half's (only lane 0 of the
// insert is read, so it goes into the folded value itself), and the low bits moved out.
void armopt_ConvertQirPsignmask(const Conv& k) {
  const uint32_t v = k.f.V(), e = k.f.E();
  armir_Reg s = k.cv();
  k.op2(ARMIR_OP_VSHR, Sizes(v, e) | Sign(false), k.a(), k.lit(8 * e - 1), s);
  for (uint32_t d = e; d < 8; d *= 2) {
    const armir_Reg t = k.cv();
    k.op3(ARMIR_OP_VSRA, Sizes(v, 2 * d) | Sign(false), s, k.lit(8 * d - d / e), s, t);
    s = t;
  }
  uint32_t lanes = v / e;
  if (v == 16 && e == 1) {
    // Each half's eight bits fill its low byte: the upper half's byte moves straight above
    // the lower's, in place, one insert instead of an extract and a shift-insert.
    k.op2(ARMIR_OP_VINS, Sizes(16, 1) | LaneAttr(1) | Lane2Attr(8), s, s, s);
  } else if (v == 16) {
    const armir_Reg hi = k.cv(), t = k.cv();
    k.op3(ARMIR_OP_VEXT, Sizes(16, 1), s, s, k.lit(8), hi);
    k.op3(ARMIR_OP_VSLI, Sizes(8, 8), hi, k.lit(lanes / 2), s, t);
    s = t;
  }
  const armir_Reg dst = armopt_RegOfQirArg(k.r(), k.c->qir_, k.q->res_);
  k.op1(ARMIR_OP_VM2R, Sizes(16, lanes > 8 ? 2 : 1) | LaneAttr(0), s, dst);
}

namespace {

const qir_Oper* NextLiveOper(const qir_Block* b, const qir_Oper* q) {
  const qir_Oper* last = b->opers_ + (b->operCount_ < kQirMaxOpers ? b->operCount_ : kQirMaxOpers);
  for (++q; q < last; ++q)
    if (q->opcode_ != QIR_DELETED) return q;
  return nullptr;
}

bool IsByteSignMask(const qir_Oper* q) {
  if (!q || q->opcode_ != QIR_PSIGNMASK) return false;
  const Fmt f{q->extra_};
  const uint32_t rk = qir_ArgKindOf(q->res_);
  return f.V() == 16 && f.E() == 1 && IsVector(q->op1_) && (rk == QIR_ARG_QG || rk == QIR_ARG_V);
}

// Whether every byte of q's source is 0 or 0xFF: as q's node shows, or, when nothing before q
// in the node writes it, as the one node before shows where that is the only way in and ends
// by jumping here (the acquisition cuts blocks where no branch lands, strlen's compares and
// masks apart).
bool SourceOfCompareLanes(const Conv& k, const qir_Oper* q) {
  const int here = qir_CompareLanesBefore(k.c->qir_, q, q->op1_);
  if (here != 2) return here == 1;
  const armir_Node* node = k.c->node_;
  const armir_Edge* e = node ? node->preds_[ARMIR_EDGE_FLOW].head_ : nullptr;
  if (!e || e->predNext_ || !e->from_ || !e->from_->qirCode_) return false;
  const qir_Block* pb = e->from_->qirCode_;
  const qir_Oper* jump = nullptr;
  for (const qir_Oper* p = pb->opers_; p != nullptr && p->opcode_ != QIR_END; p = NextLiveOper(pb, p))
    if (p->opcode_ != QIR_DELETED) jump = p;
  if (!jump || jump->opcode_ != QIR_JMP || qir_ArgKindOf(jump->op1_) != QIR_ARG_L ||
      qir_GetArgValue(pb, jump->op1_) != k.c->qir_->guestStart_)
    return false;
  return qir_CompareLanesBefore(pb, jump, q->op1_) == 1;
}

// Whether the next oper tests q's mask against zero (test r, r): the mask alone then, which
// code generation tests before it makes the exact value.
bool MaskTestedNext(const qir_Block* b, const qir_Oper* q) {
  const qir_Oper* next = NextLiveOper(b, q);
  if (!next || next->opcode_ != QIR_CALCFLAGS || next->op2_ != q->res_) return false;
  const uint64_t ocp = qir_GetArgValue(b, next->op1_);
  return ocp >= QIR_OCP_LOGIC8 && ocp <= QIR_OCP_LOGIC8 + 3;
}

constexpr uint64_t kByteWeights = 0x8040201008040201ull;  // 1, 2, 4 ... 128 in each half

}  // namespace

// Byte sign masks of 16-byte vectors one after another in the node (a string routine's scan
// of 64 bytes takes four in a row before it joins them), up to four, as one reduction: each
// source's bytes made 0 or 0xFF (an arithmetic shift by 7 where no compare made them so),
// anded with their bit weights, then pairwise byte adds that sum each 8-byte half into one
// byte, mask k ending in halfword k of one register; three to four words a mask instead of
// six. The opers of the run read only vectors, which none of them writes, and nothing
// between them can fault or stop. Returns the oper after the run, or null when there is no
// run of two at q: the last of a run is left alone when the next oper tests it.
const qir_Oper* armopt_ConvertQirPsignmaskRun(const Conv& k) {
  const qir_Block* b = k.c->qir_;
  const qir_Oper* opers[kQirMaxSignMaskRun];
  uint32_t n = 0;
  for (const qir_Oper* p = k.q; n < kQirMaxSignMaskRun && IsByteSignMask(p); p = NextLiveOper(b, p)) opers[n++] = p;
  if (n >= 2 && MaskTestedNext(b, opers[n - 1])) --n;
  if (n < 2) return nullptr;
  const armir_Reg w = k.cv();
  k.constant(kByteWeights, w, 16);
  armir_Reg t[kQirMaxSignMaskRun];
  for (uint32_t i = 0; i < n; ++i) {
    armir_Reg x = k.vec(opers[i]->op1_);
    if (!SourceOfCompareLanes(k, opers[i])) {
      const armir_Reg lanes = k.cv();
      k.op2(ARMIR_OP_VSHR, Sizes(16, 1) | Sign(true), x, k.lit(7), lanes);
      x = lanes;
    }
    t[i] = k.cv();
    k.op2(ARMIR_OP_VAND, Sizes(16, 16), x, w, t[i]);
  }
  armir_Reg sum = k.cv();
  k.op2(ARMIR_OP_VPADD, Sizes(16, 1), t[0], t[1], sum);  // pairs of masks 0 and 1
  const armir_Reg quads = k.cv();
  if (n >= 3) {
    const armir_Reg high = k.cv();
    k.op2(ARMIR_OP_VPADD, Sizes(16, 1), t[2], t[n == 4 ? 3 : 2], high);  // of masks 2 and 3
    k.op2(ARMIR_OP_VPADD, Sizes(16, 1), sum, high, quads);
  } else {
    k.op2(ARMIR_OP_VPADD, Sizes(16, 1), sum, sum, quads);
  }
  sum = k.cv();
  k.op2(ARMIR_OP_VPADD, Sizes(16, 1), quads, quads, sum);  // eights: mask i in halfword i
  // The shifts and ors after the run that join its masks (strlen's 64-bit mask of three)
  // become moves of the reduction's low doubleword where that is shorter; the registers they
  // leave nobody reads go in dead-code elimination.
  const int8_t (&halves)[4] = kQirSignMaskHalves[n];
  qir_MaskJoin join;
  const qir_Oper* after = nullptr;
  auto next = [b](const qir_Oper* p) { return NextLiveOper(b, p); };
  uint32_t joined = qir_JoinSignMasks(b, opers, n, true, next, &join, &after);
  uint32_t words = 0, shift[kQirMaxSignMaskRun];
  for (uint32_t i = 0; i < join.count; ++i) words += qir_MaskLayoutWords(join.regs[i], halves, &shift[i]);
  if (joined != 0 && words > n + joined) {
    join = qir_MaskJoin{};
    joined = qir_JoinSignMasks(b, opers, n, false, next, &join, &after);
    for (uint32_t i = 0; i < join.count; ++i) qir_MaskLayoutWords(join.regs[i], halves, &shift[i]);
  }
  auto integer = [&](uint32_t opcode, armir_Reg x, armir_Reg y, armir_Reg dst) {
    const armir_Reg srcs[2] = {x, y};
    armir_Oper* o = k.r()->createOperN(opcode, gArmirDefaultAttrs, srcs, 2, &dst, 1, k.before);
    o->guestAddr_ = k.q->guestAddr_;
  };
  for (uint32_t i = 0; i < join.count; ++i) {
    const qir_MaskLayout& l = join.regs[i];
    const armir_Reg dst = armopt_RegOfQirArg(k.r(), b, l.reg);
    const uint32_t d = shift[i];
    int32_t top = 3;
    while (top >= 0 && l.slot[top] < 0) --top;
    if (top < 0) {
      armir_Oper* m = k.r()->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, nullptr, 0, &dst, 1, k.before);
      k.r()->appendSrc(m, k.lit(0));
      m->guestAddr_ = k.q->guestAddr_;
      continue;
    }
    if (d < 4) {
      // The low doubleword moved up by whole masks, cut above the highest.
      k.op1(ARMIR_OP_VM2R, Sizes(16, 8) | LaneAttr(0), sum, dst);
      if (d != 0) integer(ARMIR_OP_LSL, dst, k.lit(16 * d), dst);
      if (top < 3) integer(ARMIR_OP_AND, dst, k.lit((uint64_t(1) << (16 * (top + 1))) - 1), dst);
      continue;
    }
    bool first = true;
    for (uint32_t j = 0; j < 4; ++j) {
      if (l.slot[j] < 0) continue;
      const armir_Reg into = first ? dst : k.c->freshV();
      k.op1(ARMIR_OP_VM2R, Sizes(16, 2) | LaneAttr(uint32_t(l.slot[j])), sum, into);
      if (j != 0) integer(ARMIR_OP_LSL, into, k.lit(16 * j), into);
      if (!first) integer(ARMIR_OP_OR, dst, into, dst);
      first = false;
    }
  }
  // The node's walk counts the guest instructions of the opers it converts one by one.
  const qir_Oper* last = opers[0];
  for (const qir_Oper* p = next(opers[0]); p != nullptr && p != after; last = p, p = next(p))
    if (p->guestAddr_ != last->guestAddr_) ++gZorOptStats.guest_opers_num;
  return after;
}

// ptest-style tests: all of (b & a) or (b & ~a) zero, as 0 or 1 in a general register.
void armopt_ConvertQirPbcmp(const Conv& k) {
  const uint64_t t = k.value(k.q->op1_);
  if (t < 20 || t > 23) GiveUp("%s of an unknown test kind", k.q);
  const armir_Reg x = k.vec(k.q->op2_), y = k.vec(k.q->op3_);
  const armir_Reg m = k.cv(), z = k.cv(), mx = k.cv();
  k.op2(t == 20 || t == 22 ? ARMIR_OP_VAND : ARMIR_OP_VBIC, Sizes(16, 16), y, x, m);
  k.op1(t == 20 || t == 21 ? ARMIR_OP_VCEQ0 : ARMIR_OP_VCGE0, Sizes(16, k.f.E() > 8 ? 8 : k.f.E()), m, z);
  k.op2(ARMIR_OP_VMAXV, Sizes(16, 4) | Sign(true), z, z, mx);
  k.op1(ARMIR_OP_VM2R, Sizes(16, 4) | LaneAttr(0), mx, armopt_RegOfQirArg(k.r(), k.c->qir_, k.q->res_));
}

// ---- Arithmetic ---------------------------------------------------------------------------

void armopt_ConvertQirPaddPsub(const Conv& k, bool add) {
  if (k.f.isFloat()) {
    k.binary(add ? ARMIR_OP_FADD : ARMIR_OP_FSUB);
  } else if (k.f.sat()) {
    if (k.f.sat() == 3) GiveUp("%s of an unknown saturation", k.q);
    k.binary(add ? ARMIR_OP_VQADD : ARMIR_OP_VQSUB, Sign(k.f.sat() == 1));
  } else {
    k.binary(add ? ARMIR_OP_VADD : ARMIR_OP_VSUB);
  }
}

// A pairwise operation through the two unzips: even elements against odd ones.
void armopt_ConvertQirPairwise(const Conv& k, uint32_t opcode, armir_OperAttrs extra) {
  const uint32_t v = k.f.V(), e = k.f.E();
  const armir_Reg p = k.cv(), o = k.cv();
  k.op2(ARMIR_OP_VUZP1, Sizes(v, e), k.a(), k.b(), p);
  k.op2(ARMIR_OP_VUZP2, Sizes(v, e), k.a(), k.b(), o);
  k.op2(opcode, Sizes(v, e) | extra, p, o, k.res());
}

void armopt_ConvertQirPhadd(const Conv& k, bool add) {
  if (k.f.isFloat()) {
    // Paired first and added with FADD: that is the x86 addition for NaNs and signed zeros.
    return armopt_ConvertQirPairwise(k, add ? ARMIR_OP_FADD : ARMIR_OP_FSUB, 0);
  }
  if (k.f.sat()) return armopt_ConvertQirPairwise(k, add ? ARMIR_OP_VQADD : ARMIR_OP_VQSUB, Sign(k.f.sat() == 1));
  if (add) return k.op2(ARMIR_OP_VPADD, Sizes(k.f.V(), k.f.E()), k.a(), k.b(), k.res()), void();
  armopt_ConvertQirPairwise(k, ARMIR_OP_VSUB, 0);
}

void armopt_ConvertQirPmul(const Conv& k) {
  const uint32_t m = (k.f.w >> 14) & 3, c = k.f.sel() & 7;
  const uint32_t v = k.f.V(), e = k.f.E();
  const bool fp = k.f.isFloat();
  if (fp && m == 0) return k.binary(ARMIR_OP_FMUL), void();
  if (fp && k.f.scalar()) {
    static constexpr uint32_t kFused[4] = {0, ARMIR_OP_FMADD, ARMIR_OP_FNMSUB, ARMIR_OP_FMSUB};
    const armir_Reg s[3] = {k.a(), k.b(), k.vec(k.q->op3_)};
    k.result(kFused[m], 0, s, 3);
    return;
  }
  if (m != 0) {
    // The products with the third source (for integers their low halves): added (1), the
    // source subtracted from them (2), or they from the source (3).
    if (!fp && e >= 8) GiveUp("%s of 64-bit elements has no conversion", k.q);
    armir_Reg acc = k.vec(k.q->op3_);
    if (m == 2) {
      const armir_Reg t = k.cv();
      k.op1(fp ? ARMIR_OP_FNEG : ARMIR_OP_VNEG, Sizes(v, e), acc, t);
      acc = t;
    }
    const uint32_t mla = fp ? ARMIR_OP_FMLA : ARMIR_OP_VMLA, mls = fp ? ARMIR_OP_FMLS : ARMIR_OP_VMLS;
    k.op3(m == 3 ? mls : mla, Sizes(v, e), k.a(), k.b(), acc, k.res());
    return;
  }
  const armir_OperAttrs sign = Sign(k.f.isSigned());
  switch (c) {
    case 0:
      if (e >= 8) GiveUp("%s of 64-bit elements has no conversion", k.q);
      return k.binary(ARMIR_OP_VMUL), void();
    case 1: {  // the high halves of the products
      if (e >= 8) GiveUp("%s of 64-bit elements has no conversion", k.q);
      const armir_Reg lo = k.cv();
      k.op2(ARMIR_OP_VMULL, Sizes(16, e) | sign, k.a(), k.b(), lo);
      if (v == 16) {
        const armir_Reg hi = k.cv();
        k.op2(ARMIR_OP_VMULL2, Sizes(16, e) | sign, k.a(), k.b(), hi);
        k.op2(ARMIR_OP_VUZP2, Sizes(16, e), lo, hi, k.res());
      } else {
        const armir_Reg t = k.cv();
        k.op2(ARMIR_OP_VUZP2, Sizes(16, e), lo, lo, t);
        k.op1(ARMIR_OP_VGETEL, Sizes(8, 8) | LaneAttr(0), t, k.res());
      }
      return;
    }
    case 2:
    case 3: {  // even (odd) elements of half the size, multiplied to full width
      if (e < 2 || e > 8) GiveUp("%s of an unsupported element size", k.q);
      const uint32_t unzip = c == 2 ? ARMIR_OP_VUZP1 : ARMIR_OP_VUZP2;
      const armir_Reg x = k.cv(), y = k.cv();
      k.op2(unzip, Sizes(16, e / 2), k.a(), k.a(), x);
      k.op2(unzip, Sizes(16, e / 2), k.b(), k.b(), y);
      if (v == 16) {
        k.op2(ARMIR_OP_VMULL, Sizes(16, e / 2) | sign, x, y, k.res());
      } else {
        const armir_Reg t = k.cv();
        k.op2(ARMIR_OP_VMULL, Sizes(16, e / 2) | sign, x, y, t);
        k.op1(ARMIR_OP_VGETEL, Sizes(8, 8) | LaneAttr(0), t, k.res());
      }
      return;
    }
    case 4:
    case 5: {  // the widened products of the low (high) halves
      const uint32_t opcode = c == 5 ? ARMIR_OP_VMULL2 : ARMIR_OP_VMULL;
      if (v == 16) {
        k.op2(opcode, Sizes(16, e) | sign, k.a(), k.b(), k.res());
      } else {
        const armir_Reg t = k.cv();
        k.op2(ARMIR_OP_VMULL, Sizes(16, e) | sign, k.a(), k.b(), t);
        k.op1(ARMIR_OP_VGETEL, Sizes(8, 8) | LaneAttr(c == 5 ? 1 : 0), t, k.res());
      }
      return;
    }
    case 6: k.op2(ARMIR_OP_VMULL, Sizes(16, e) | sign, k.a(), k.b(), k.res()); return;
    default: GiveUp("%s of an unsupported selector", k.q);
  }
}

void armopt_ConvertQirPack(const Conv& k) {
  const uint32_t v = k.f.V(), e = k.f.E(), mode = k.f.sat();
  if (e < 2) GiveUp("%s of byte elements", k.q);
  if (mode == 0) {
    k.op2(k.f.bit(8) ? ARMIR_OP_VUZP2 : ARMIR_OP_VUZP1, Sizes(v, e / 2), k.a(), k.b(), k.res());
    return;
  }
  if (mode == 2) GiveUp("%s with unsigned saturation has no conversion", k.q);
  const uint32_t narrow = mode == 1 ? ARMIR_OP_VQMOVN : ARMIR_OP_VQMOVUN;
  const armir_OperAttrs extra = mode == 1 ? Sign(true) : 0;
  if (v == 16) {
    const armir_Reg x = k.cv(), y = k.cv();
    k.op1(narrow, Sizes(16, e) | extra, k.a(), x);
    k.op1(narrow, Sizes(16, e) | extra, k.b(), y);
    k.op2(ARMIR_OP_VDD2Q, Sizes(16, 8), x, y, k.res());
  } else {
    const armir_Reg t = k.cv();
    k.op2(ARMIR_OP_VDD2Q, Sizes(16, 8), k.a(), k.b(), t);
    k.op1(narrow, Sizes(16, e) | extra, t, k.res());
  }
}

void armopt_ConvertQirPextend(const Conv& k) {
  const armir_OperAttrs sign = Sign(k.f.isSigned());
  const uint32_t e = k.f.E();
  if (e >= 8) GiveUp("%s of 64-bit elements", k.q);
  if (k.f.V() == 8) {
    const armir_Reg t = k.cv();
    k.op1(ARMIR_OP_VMOVL, Sizes(16, e) | sign, k.a(), t);
    k.op1(ARMIR_OP_VGETEL, Sizes(8, 8) | LaneAttr(k.f.bit(8)), t, k.res());
    return;
  }
  k.op1(k.f.bit(8) ? ARMIR_OP_VMOVL2 : ARMIR_OP_VMOVL, Sizes(16, e) | sign, k.a(), k.res());
}

void armopt_ConvertQirPshufb(const Conv& k) {
  const uint32_t v = k.f.V();
  const armir_Reg mask = k.cv(), idx = k.cv();
  k.constant(v == 16 ? 0x8F8F8F8F8F8F8F8Full : 0x8787878787878787ull, mask, 16);
  k.op2(ARMIR_OP_VAND, Sizes(v, v), k.b(), mask, idx);
  k.op2(ARMIR_OP_VTBL, Sizes(v, 1), k.a(), idx, k.res());
}

void armopt_ConvertQirPaddsub(const Conv& k) {
  const uint32_t v = k.f.V(), e = k.f.E();
  const armir_Reg s = k.cv(), t = k.cv(), u = k.cv();
  k.op2(ARMIR_OP_FADD, Sizes(v, e), k.a(), k.b(), s);
  k.op2(ARMIR_OP_FSUB, Sizes(v, e), k.a(), k.b(), t);
  k.op2(ARMIR_OP_VTRN2, Sizes(v, e), s, s, u);
  k.op2(ARMIR_OP_VTRN1, Sizes(v, e), t, u, k.res());
}

void armopt_ConvertQirPfMinMax(const Conv& k, bool max) {
  // Without FEAT_AFP the host's min/max of a NaN is no x86 result at all: the exact form.
  if (option_GetBoolValue(OPTION_ID_fast_math) && armopt_HostHasAfp()) {
    k.binary(max ? ARMIR_OP_FMAX : ARMIR_OP_FMIN);
    return;
  }
  const bool scalar = k.f.scalar();
  const uint32_t opBytes = scalar ? k.f.E() : k.f.V();
  const armir_Reg x = k.a(), y = k.b(), m = k.cv(), s = k.cv();
  k.op2(ARMIR_OP_FCGT, Sizes(opBytes, k.f.E()) | (scalar ? armir_OperAttrs(ARMIR_ATTR_CS) : armir_OperAttrs(0)), max ? x : y, max ? y : x, m);
  k.op3(ARMIR_OP_VBSL, Sizes(opBytes, opBytes), x, y, m, s);
  const armir_Reg ss[2] = {s, s};
  k.result(max ? ARMIR_OP_FMAX : ARMIR_OP_FMIN, 0, ss, 2);
}

void Pround(const Conv& k) {
  static constexpr uint32_t kModes[6] = {1, 0, 3, 2, 4, 5};
  const uint32_t s = k.f.sel() & 7;
  if (s > 5) GiveUp("%s of an unknown rounding mode", k.q);
  const armir_OperAttrs round = ARMIR_ATTR_HAS_ROUND | armir_OperAttrs(kModes[s]) << ARMIR_ATTR_ROUND_SHIFT;
  if (!k.f.bit(15)) {
    k.unary(ARMIR_OP_FROUND, round);
    return;
  }
  // The mode bit asks for the precision flag of an inexact result. The generated code rounds
  // twice from the source, so the result cannot be the source's register: a guest register
  // rounded into itself is rounded from a copy.
  armir_Reg src = k.a();
  if (src == k.res()) src = k.copy(src);
  k.result(ARMIR_OP_FROUND, round | ARMIR_ATTR_SIGNALS, &src, 1);
}

// A quiet division or square root (the format's mode bit: rcp and rsqrt, which x86 never
// lets raise an exception flag) leaves the host FPSR as it found it: read before the
// operation, written back after it and its NaN fix-up. The write is a VMSR of FPSR (its
// second source 1), which every stage keeps in its place among the FP opers, as it keeps the
// FPCR writes: no flag-raising oper moves across it, and FP results are not shared across
// the region.
struct SavedFpsr {
  bool quiet;
  armir_Reg reg;
};

SavedFpsr SaveFpsrIfQuiet(const Conv& k) {
  if (!k.f.bit(15)) return {false, 0};
  const armir_Reg x = k.c->freshV();
  k.r()->createOperDsts(ARMIR_OP_VMRS, gArmirDefaultAttrs, &x, 1, k.before)->guestAddr_ = k.q->guestAddr_;
  return {true, x};
}

void RestoreFpsrIfQuiet(const Conv& k, const SavedFpsr& saved) {
  if (!saved.quiet) return;
  const armir_Reg s[2] = {saved.reg, k.lit(1)};
  k.r()->createOperN(ARMIR_OP_VMSR, gArmirDefaultAttrs, s, 2, nullptr, 0, k.before)->guestAddr_ = k.q->guestAddr_;
}

}  // namespace

const qir_Oper* armopt_ConvertQirPacked(armopt_Converter* c, const qir_Oper* q, armir_Oper* before) {
  const Conv k{c, q, before, Fmt{q->extra_}};
  const Fmt& f = k.f;
  // The fused multiply-adds take x86's NaN from three operands; the fix-up knows two.
  if (f.isFloat() && q->opcode_ == QIR_PMUL && ((f.w >> 14) & 3) != 0 && !armopt_HostHasAfp())
    GiveUp("%s: x86 NaN results need FEAT_AFP", q);
  switch (q->opcode_) {
    case QIR_PLOAD: case QIR_PLOADH: LoadStore(k, true); break;
    case QIR_PSTORE: case QIR_PSTOREH: LoadStore(k, false); break;
    case QIR_IMOV: Imov(k); break;
    case QIR_PMOV: armopt_ConvertQirPmov(k); break;
    case QIR_SMOV: armopt_ConvertQirSmov(k); break;
    case QIR_PAND: k.op2(ARMIR_OP_VAND, Sizes(f.V(), f.V()), k.a(), k.b(), k.res()); break;
    case QIR_PANDN: k.op2(ARMIR_OP_VBIC, Sizes(f.V(), f.V()), k.a(), k.b(), k.res()); break;
    case QIR_POR: k.op2(ARMIR_OP_VORR, Sizes(f.V(), f.V()), k.a(), k.b(), k.res()); break;
    case QIR_PXOR: k.op2(ARMIR_OP_VEOR, Sizes(f.V(), f.V()), k.a(), k.b(), k.res()); break;
    case QIR_PADD: armopt_ConvertQirPaddPsub(k, true); break;
    case QIR_PSUB: armopt_ConvertQirPaddPsub(k, false); break;
    case QIR_PDIV: {
      if (!f.isFloat()) GiveUp("integer %s", q);
      const SavedFpsr saved = SaveFpsrIfQuiet(k);
      k.binary(ARMIR_OP_FDIV);
      RestoreFpsrIfQuiet(k, saved);
      break;
    }
    case QIR_PSQRT: {
      const SavedFpsr saved = SaveFpsrIfQuiet(k);
      k.unary(ARMIR_OP_FSQRT);
      RestoreFpsrIfQuiet(k, saved);
      break;
    }
    case QIR_PRSQRTEST: k.unary(f.isFloat() ? ARMIR_OP_FRSQRTE : ARMIR_OP_VRSQRTE); break;
    case QIR_PRCPEST: k.unary(f.isFloat() ? ARMIR_OP_FRECPE : ARMIR_OP_VRECPE); break;
    case QIR_PABS:
      k.unary(f.isFloat() ? ARMIR_OP_FABS : f.sat() ? ARMIR_OP_VQABS : ARMIR_OP_VABS);
      break;
    case QIR_PNEG:
      k.unary(f.isFloat() ? ARMIR_OP_FNEG : f.sat() ? ARMIR_OP_VQNEG : ARMIR_OP_VNEG);
      break;
    case QIR_PROUND: Pround(k); break;
    case QIR_PADDHALF: k.binary(f.bit(14) ? ARMIR_OP_VRHADD : ARMIR_OP_VHADD, Sign(f.isSigned())); break;
    case QIR_PSUBHALF: k.binary(ARMIR_OP_VHSUB, Sign(f.isSigned())); break;
    case QIR_PABSDIFF:
      if (f.isFloat()) GiveUp("Floating point PABSDIFF unsupported. (%s)", q);
      if (f.bit(15)) GiveUp("PABSDIFF long unsupported. (%s)", q);
      k.binary(ARMIR_OP_VABD, Sign(f.isSigned()));
      break;
    case QIR_PMIN:
    case QIR_PMAX:
      if (f.isFloat()) armopt_ConvertQirPfMinMax(k, q->opcode_ == QIR_PMAX);
      else k.binary(q->opcode_ == QIR_PMAX ? ARMIR_OP_VMAX : ARMIR_OP_VMIN, Sign(f.isSigned()));
      break;
    case QIR_PHADD: armopt_ConvertQirPhadd(k, true); break;
    case QIR_PHSUB: armopt_ConvertQirPhadd(k, false); break;
    case QIR_PHADDL: k.op1(ARMIR_OP_VPADDL, Sizes(f.V(), f.E()) | Sign(f.isSigned()), k.a(), k.res()); break;
    case QIR_UNPACK: k.op2(f.bit(8) ? ARMIR_OP_VZIP2 : ARMIR_OP_VZIP1, Sizes(f.V(), f.E()), k.a(), k.b(), k.res()); break;
    case QIR_PEXTR: k.op3(ARMIR_OP_VEXT, Sizes(f.V(), 1), k.b(), k.a(), k.lit(f.sel()), k.res()); break;
    case QIR_PBITSELECT: k.op3(ARMIR_OP_VBSL, Sizes(16, 16), k.b(), k.a(), k.vec(q->op3_), k.res()); break;
    case QIR_PMUL: armopt_ConvertQirPmul(k); break;
    case QIR_PACK: armopt_ConvertQirPack(k); break;
    case QIR_PSHIFT: armopt_ConvertQirPshift(k); break;
    case QIR_PCMP: armopt_ConvertQirPcmp(k); break;
    case QIR_PBCMP: armopt_ConvertQirPbcmp(k); break;
    case QIR_PSIGNMASK:
      if (const qir_Oper* resume = armopt_ConvertQirPsignmaskRun(k)) return resume;
      armopt_ConvertQirPsignmask(k);
      break;
    case QIR_PEXTEND: armopt_ConvertQirPextend(k); break;
    case QIR_PADDSUB: armopt_ConvertQirPaddsub(k); break;
    case QIR_PSHUFB: armopt_ConvertQirPshufb(k); break;
    default: GiveUp("no conversion for qir oper %s yet", q);
  }
  return nullptr;
}
