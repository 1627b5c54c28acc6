// Oper generation: the vector opers. Sizes come from the attribute word (operand size, element
// size, lane fields, signedness); an oper whose instruction reads and writes its destination
// first brings its starting value there, by a move, or by exchanging two registers with three
// EORs when the destination holds another source still to be read.
#include "optimizer/codegen/armopt_gensimd.h"

#include "dcd/dcdarm_simdtables.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_encode_lanes.h"
#include "optimizer/codegen/armopt_encode.h"
#include "optimizer/regalloc/armral_rewrite.h"

using namespace armopt_gen;

namespace {

constexpr uint32_t Same(const char* m) { return qbarm_ThreeSameRowOf(m); }
constexpr uint32_t Misc(const char* m) { return qbarm_TwoRegMiscRowOf(m); }
constexpr uint32_t Diff(const char* m) {
  return qbarm_SimdRowOf(kDcdSimdThreeDifferent, kDcdSimdThreeDifferentRows, m);
}
static_assert(Same("cmtst") < uint32_t(kDcdSimdThreeSameRows) && Same("cmhi") < uint32_t(kDcdSimdThreeSameRows) &&
              Same("ushl") < uint32_t(kDcdSimdThreeSameRows) && Same("umaxp") < uint32_t(kDcdSimdThreeSameRows));
static_assert(Misc("cmge") < uint32_t(kDcdSimdTwoRegMiscRows) && Misc("sqxtun") < uint32_t(kDcdSimdTwoRegMiscRows) &&
              Misc("rev64") < uint32_t(kDcdSimdTwoRegMiscRows) && Misc("ursqrte") < uint32_t(kDcdSimdTwoRegMiscRows));
static_assert(Diff("umull") < uint32_t(kDcdSimdThreeDifferentRows));

// The sizes and lanes of an oper.
struct Shape {
  uint32_t op, el, lane, lane2;
  bool isSigned;
  explicit Shape(const armir_Oper* o) {
    const armir_OperAttrs a = o->attrs();
    op = 1u << (uint32_t(a >> ARMIR_ATTR_OPSIZE_SHIFT) & 7);
    el = 1u << (uint32_t(a >> ARMIR_ATTR_ELSIZE_SHIFT) & 7);
    lane = uint32_t(a >> ARMIR_ATTR_LANE_SHIFT) & 31;
    lane2 = uint32_t(a >> ARMIR_ATTR_LANE2_SHIFT) & 31;
    isSigned = (a & ARMIR_ATTR_SIGNED) != 0;
  }
};

void Move(armopt_GenState* s, uint32_t from, uint32_t to) {
  if (from != to) W(s, armopt_EncodeVecMove(1, from, to));
}
void armopt_EmitVecSwap(armopt_GenState* s, uint32_t x, uint32_t y) {
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t d = i == 1 ? y : x, n = i == 1 ? x : y;
    W(s, 0x6E201C00u | n << 16 | d << 5 | d);  // EOR d, d, n
  }
}
// Brings the value an accumulating instruction starts from into rd: `keep` is the other
// source the instruction still reads; when rd holds it, the two registers are exchanged and
// `keep` names the register it went to.
void StartFrom(armopt_GenState* s, uint32_t start, uint32_t rd, uint32_t* keep) {
  if (start == rd) return;
  if (*keep == rd) {
    armopt_EmitVecSwap(s, rd, start);
    *keep = start;
    return;
  }
  Move(s, start, rd);
}

uint32_t Pick(bool isSigned, const char* sname, const char* uname) { return Same(isSigned ? sname : uname); }

void armopt_EmitSimdThreeSameVector(armopt_GenState* s, uint32_t row, const Shape& h, uint32_t rn, uint32_t rm, uint32_t rd) {
  if (h.el == 8 && h.op == 8) {
    // One 64-bit lane: the scalar form of the same row.
    W(s, qbarm_SimdThreeSameSizedWord(row, 16, 8, rn, rm, rd) | 0x10000000u);
    return;
  }
  W(s, qbarm_SimdThreeSameSizedWord(row, h.op, h.el, rn, rm, rd));
}
void armopt_EmitSimdMiscVector(armopt_GenState* s, uint32_t row, const Shape& h, uint32_t rn, uint32_t rd) {
  const bool scalar = h.el == 8 && h.op == 8;
  W(s, qbarm_SimdTwoRegMiscSizedWord(row, h.op == 16 ? 1 : 0, h.el, scalar ? 1 : 0, rn, rd));
}
// Shift by immediate; a 64-bit element in an 8-byte register takes the scalar form.
void armopt_EncodeSimdShiftImm(armopt_GenState* s, uint32_t row, const Shape& h, uint32_t immhb, uint32_t rn, uint32_t rd) {
  if (h.el == 8 && h.op == 8) {
    W(s, qbarm_SimdShiftImmWord(row, 1, immhb, rn, rd) | 0x10000000u);
    return;
  }
  W(s, qbarm_SimdShiftImmWord(row, h.op == 16 ? 1 : 0, immhb, rn, rd));
}

void ModImm(armopt_GenState* s, uint64_t v, const Shape& h, uint32_t rd) {
  if (h.op == 4) {
    const uint32_t x = uint32_t(v);
    const uint32_t imm8 = (x >> 31) << 7 | ((x >> 19) & 0x7F);
    W(s, 0x1E201000u | imm8 << 13 | (rd & 31));
    return;
  }
  const uint64_t e = qbarm_EncodeSimdModImm(v);
  if (uint32_t(e) == kQbarmSimdImmNone) Unsupported(s, "armopt_GenSimdOper: unencodable vector immediate");
  if (uint32_t(e) == 31 && h.op == 8) {
    W(s, 0x1E601000u | (uint32_t(e >> 32) & 0xFF) << 13 | (rd & 31));
    return;
  }
  W(s, qbarm_SimdModImmWord(e, h.op, rd));
}

}  // namespace

void armopt_gen::GenSimd(armopt_GenState* s, const armir_Region* r, armir_Oper* o) {
  const Shape h(o);
  const uint32_t rd = Dst(o);
  const uint32_t rn = Reg(o->src1()), rm = Reg(o->src2());
  const uint32_t q = h.op == 16 ? 1 : 0;
  switch (o->opcode_) {
    case ARMIR_OP_VMOV:
      if (rn != rd) W(s, armopt_EncodeVecMove(q, rn, rd));
      return;
    case ARMIR_OP_VDUP: return W(s, qbarm_DupElementWord(h.op, h.el, h.lane, rn, rd));
    case ARMIR_OP_VGETEL: return W(s, qbarm_DupScalarWord(h.el, h.lane, rn, rd));
    case ARMIR_OP_VSETEL:
    case ARMIR_OP_VINS: {
      uint32_t from = rn;
      StartFrom(s, rm, rd, &from);
      const uint32_t srcLane = o->opcode_ == ARMIR_OP_VINS ? h.lane2 : 0;
      return W(s, qbarm_InsElementWord(h.el, srcLane, h.lane, from, rd));
    }
    case ARMIR_OP_VDD2Q: return W(s, qbarm_PermuteWord(3, 16, 8, 0, rn, rm, rd));
    case ARMIR_OP_VQ2DD: {
      const uint32_t d2 = Dst(o, 1);
      Move(s, rn, rd);
      return W(s, qbarm_InsElementWord(8, 1, 0, rn, d2));
    }
    case ARMIR_OP_VR2MDUP: return W(s, qbarm_DupGeneralWord(h.op, h.el, rn, rd));
    case ARMIR_OP_VR2M:
      if (h.el >= h.op) {  // the whole register: FMOV clears the rest
        return W(s, (h.el == 8 ? 0x9E670000u : 0x1E270000u) | rn << 5 | rd);
      }
      if (o->src2() && rm != rd) Move(s, rm, rd);
      return W(s, qbarm_InsGeneralWord(h.el, h.lane, rn, rd));
    case ARMIR_OP_VM2R: {
      if (!h.isSigned) return W(s, qbarm_UmovElementWord(h.el, h.lane, rn, rd));
      const uint32_t x = (o->attrs() & ARMIR_ATTR_T32) ? 0 : 1;
      return W(s, 0x0E002C00u | x << 30 | qbarm_ElementImm5(h.el, h.lane) << 16 | rn << 5 | rd);
    }
    case ARMIR_OP_VZIP1: case ARMIR_OP_VZIP2: case ARMIR_OP_VUZP1: case ARMIR_OP_VUZP2: case ARMIR_OP_VTRN1:
    case ARMIR_OP_VTRN2: {
      if (BroadcastLoadOf(r, o)) return;  // the load broadcast the value
      const uint32_t k = o->opcode_ - ARMIR_OP_VZIP1;
      static constexpr uint32_t kOp[3] = {3, 1, 2};
      if (h.el >= h.op || (h.el == 8 && q == 0)) Unsupported(s, "armopt_GenSimdOper: permute of one lane");
      return W(s, qbarm_PermuteWord(kOp[k / 2], h.op, h.el, k & 1, rn, rm, rd));
    }
    case ARMIR_OP_VREV64: return W(s, qbarm_SimdTwoRegMiscWord(Misc("rev64"), h.op, h.el, rn, rd));
    case ARMIR_OP_VAND: return W(s, qbarm_SimdThreeSameWord(Same("and"), h.op, rn, rm, rd));
    case ARMIR_OP_VBIC: return W(s, qbarm_SimdThreeSameWord(Same("bic"), h.op, rn, rm, rd));
    case ARMIR_OP_VORR: return W(s, qbarm_SimdThreeSameWord(Same("orr"), h.op, rn, rm, rd));
    case ARMIR_OP_VEOR: return W(s, qbarm_SimdThreeSameWord(Same("eor"), h.op, rn, rm, rd));
    case ARMIR_OP_VBSL: {  // mask (third) ? first : second
      const uint32_t mask = Reg(o->src3());
      if (rd == mask) return W(s, qbarm_SimdThreeSameWord(Same("bsl"), h.op, rn, rm, rd));
      if (rd == rn) return W(s, qbarm_SimdThreeSameWord(Same("bif"), h.op, rm, mask, rd));
      if (rd == rm) return W(s, qbarm_SimdThreeSameWord(Same("bit"), h.op, rn, mask, rd));
      Move(s, mask, rd);
      return W(s, qbarm_SimdThreeSameWord(Same("bsl"), h.op, rn, rm, rd));
    }
    case ARMIR_OP_VSHIFT: return armopt_EmitSimdThreeSameVector(s, Pick(h.isSigned, "sshl", "ushl"), h, rn, rm, rd);
    case ARMIR_OP_VSHL:
      return armopt_EncodeSimdShiftImm(s, kQbarmShiftShl, h, qbarm_ShiftLeftImmhb(h.el, uint32_t(Lit(r, o->src2()))), rn, rd);
    case ARMIR_OP_VSHR:
      return armopt_EncodeSimdShiftImm(s, h.isSigned ? kQbarmShiftSshr : kQbarmShiftUshr, h,
                      qbarm_ShiftRightImmhb(h.el, uint32_t(Lit(r, o->src2()))), rn, rd);
    case ARMIR_OP_VSLI:
    case ARMIR_OP_VSRA: {
      uint32_t from = rn;
      StartFrom(s, Reg(o->src3()), rd, &from);
      const uint32_t n = uint32_t(Lit(r, o->src2()));
      if (o->opcode_ == ARMIR_OP_VSLI) return armopt_EncodeSimdShiftImm(s, kQbarmShiftSli, h, qbarm_ShiftLeftImmhb(h.el, n), from, rd);
      return armopt_EncodeSimdShiftImm(s, h.isSigned ? kQbarmShiftSsra : kQbarmShiftUsra, h, qbarm_ShiftRightImmhb(h.el, n), from, rd);
    }
    case ARMIR_OP_VEXT: return W(s, qbarm_ExtWord(h.op, uint32_t(Lit(r, o->src3())) & 15, rn, rm, rd));
    case ARMIR_OP_VMOVIMM: return ModImm(s, Lit(r, o->src1()), h, rd);
    case ARMIR_OP_VTBL: return W(s, qbarm_TblWord(h.op, rn, rm, rd));
    case ARMIR_OP_VADD: return armopt_EmitSimdThreeSameVector(s, Same("add"), h, rn, rm, rd);
    case ARMIR_OP_VSUB: return armopt_EmitSimdThreeSameVector(s, Same("sub"), h, rn, rm, rd);
    case ARMIR_OP_VMUL: return armopt_EmitSimdThreeSameVector(s, Same("mul"), h, rn, rm, rd);
    case ARMIR_OP_VMLA:
    case ARMIR_OP_VMLS: {
      uint32_t a = rn, b = rm;
      const uint32_t acc = Reg(o->src3());
      if (acc != rd && (a == rd || b == rd)) {
        // The accumulator goes to rd and whichever factor was there to the accumulator's
        // register.
        armopt_EmitVecSwap(s, rd, acc);
        if (a == rd) a = acc;
        if (b == rd) b = acc;
      } else {
        Move(s, acc, rd);
      }
      return armopt_EmitSimdThreeSameVector(s, Same(o->opcode_ == ARMIR_OP_VMLA ? "mla" : "mls"), h, a, b, rd);
    }
    case ARMIR_OP_VQADD: return armopt_EmitSimdThreeSameVector(s, Pick(h.isSigned, "sqadd", "uqadd"), h, rn, rm, rd);
    case ARMIR_OP_VQSUB: return armopt_EmitSimdThreeSameVector(s, Pick(h.isSigned, "sqsub", "uqsub"), h, rn, rm, rd);
    case ARMIR_OP_VRHADD: return armopt_EmitSimdThreeSameVector(s, Pick(h.isSigned, "srhadd", "urhadd"), h, rn, rm, rd);
    case ARMIR_OP_VHADD: return armopt_EmitSimdThreeSameVector(s, Pick(h.isSigned, "shadd", "uhadd"), h, rn, rm, rd);
    case ARMIR_OP_VHSUB: return armopt_EmitSimdThreeSameVector(s, Pick(h.isSigned, "shsub", "uhsub"), h, rn, rm, rd);
    case ARMIR_OP_VABD: return armopt_EmitSimdThreeSameVector(s, Pick(h.isSigned, "sabd", "uabd"), h, rn, rm, rd);
    case ARMIR_OP_VMAX: return armopt_EmitSimdThreeSameVector(s, Pick(h.isSigned, "smax", "umax"), h, rn, rm, rd);
    case ARMIR_OP_VMIN: return armopt_EmitSimdThreeSameVector(s, Pick(h.isSigned, "smin", "umin"), h, rn, rm, rd);
    case ARMIR_OP_VABS: return armopt_EmitSimdMiscVector(s, Misc("abs"), h, rn, rd);
    case ARMIR_OP_VNEG: return armopt_EmitSimdMiscVector(s, Misc("neg"), h, rn, rd);
    case ARMIR_OP_VQABS: return armopt_EmitSimdMiscVector(s, Misc("sqabs"), h, rn, rd);
    case ARMIR_OP_VQNEG: return armopt_EmitSimdMiscVector(s, Misc("sqneg"), h, rn, rd);
    case ARMIR_OP_VTST: return armopt_EmitSimdThreeSameVector(s, Same("cmtst"), h, rn, rm, rd);
    case ARMIR_OP_VCEQ: return armopt_EmitSimdThreeSameVector(s, Same("cmeq"), h, rn, rm, rd);
    case ARMIR_OP_VCGT: return armopt_EmitSimdThreeSameVector(s, Pick(h.isSigned, "cmgt", "cmhi"), h, rn, rm, rd);
    case ARMIR_OP_VCEQ0: return armopt_EmitSimdMiscVector(s, Misc("cmeq"), h, rn, rd);
    case ARMIR_OP_VCGE0: return armopt_EmitSimdMiscVector(s, Misc("cmge"), h, rn, rd);
    case ARMIR_OP_VPADD: return armopt_EmitSimdThreeSameVector(s, Same("addp"), h, rn, rm, rd);
    case ARMIR_OP_VPMAX: return armopt_EmitSimdThreeSameVector(s, Pick(h.isSigned, "smaxp", "umaxp"), h, rn, rm, rd);
    case ARMIR_OP_VPMIN: return armopt_EmitSimdThreeSameVector(s, Pick(h.isSigned, "sminp", "uminp"), h, rn, rm, rd);
    case ARMIR_OP_VPADDL: return W(s, qbarm_SimdTwoRegMiscWord(Misc(h.isSigned ? "saddlp" : "uaddlp"), h.op, h.el, rn, rd));
    case ARMIR_OP_VMAXV:
      if (h.el != 4 || h.op != 16) Unsupported(s, "armopt_GenSimdOper: unsupported situation");
      return W(s, h.isSigned ? qbarm_SmaxvWord(rn, rd) : (qbarm_SmaxvWord(rn, rd) | 0x20000000u));
    case ARMIR_OP_VMULL:
    case ARMIR_OP_VMULL2:
      return W(s, qbarm_SimdThreeDifferentWord(Diff(h.isSigned ? "smull" : "umull"), o->opcode_ == ARMIR_OP_VMULL2,
                                               h.el, rn, rm, rd));
    case ARMIR_OP_VMOVL:
    case ARMIR_OP_VMOVL2:
      return W(s, qbarm_ShiftLeftLongWord(h.isSigned ? 0 : 1, o->opcode_ == ARMIR_OP_VMOVL2, h.el, rn, rd));
    case ARMIR_OP_VQMOVUN: return W(s, qbarm_SimdTwoRegMiscWord(Misc("sqxtun"), 8, h.el / 2, rn, rd));
    case ARMIR_OP_VQMOVN:
      return W(s, qbarm_SimdTwoRegMiscWord(Misc(h.isSigned ? "sqxtn" : "uqxtn"), 8, h.el / 2, rn, rd));
    case ARMIR_OP_VRECPE: return W(s, qbarm_SimdTwoRegMiscWord(Misc("urecpe"), h.op, 4, rn, rd));
    case ARMIR_OP_VRSQRTE: return W(s, qbarm_SimdTwoRegMiscWord(Misc("ursqrte"), h.op, 4, rn, rd));
    default:
      // vzip, vuzp and vtrn with two results, and anything else: the region is refused
      // rather than compiled with an operation missing.
      Unsupported(s, "Unsupported SIMD oper");
  }
}

// ---- Sign-mask tests ------------------------------------------------------------------------
// pmovmskb of a compare's lanes, tested against zero by the next instruction (a string scan's
// "any byte matched?"), costs the six words of the exact mask on every chunk, though the
// chunks that match nothing are the common case and their mask is simply 0. When every byte
// of the source is 0 or 0xFF, its mask is zero exactly when the whole vector is: UMAXP and
// FMOV put a value that is zero exactly then into the mask's register, and a CBZ on it goes
// straight to the branch, the exact mask computed only when some byte matched. The mask's
// register holds 0, the exact mask, on that way; the skipped words write only the mask's
// scratch vectors, which nothing after reads. No word between writes NZCV or guest state,
// and the CBZ lands on the branch, an async point or at most the next one: an asynchronous
// stop on the way copies the words up to that point and runs them, the CBZ landing on the
// copy's end as it would on the branch.

namespace {

bool IsShape(const armir_Oper* o, uint32_t opcode, uint32_t op, uint32_t el) {
  if (!o || o->opcode_ != opcode || o->compCode_) return false;
  const Shape h(o);
  return h.op == op && h.el == el && !h.isSigned;
}

bool IsHostVector(const armir_Reg reg) { return armir_RegKindOf(reg) == ARMIR_REG_CR && armir_RegIndex(reg) < 32; }
bool SrcIsVector(const armir_Opnd* x, uint32_t v) { return x && IsHostVector(x->reg_) && Reg(x) == v; }
bool WritesVector(const armir_Oper* o, uint32_t v) {
  for (const armir_Def* d = o->dsts_; d; d = d->next_)
    if (IsHostVector(d->reg_) && (armir_RegIndex(d->reg_) & 31) == v) return true;
  return false;
}
uint32_t VectorsRead(const armir_Oper* o) {
  uint32_t m = 0;
  for (const armir_Opnd* x = o->srcs_; x; x = x->next_)
    if (IsHostVector(x->reg_)) m |= 1u << Reg(x);
  return m;
}

// Whether every byte of vector v is 0 or 0xFF just before oper at: the last oper of the node
// to write it is a lane compare, or an and, or, or bic of such values.
bool ZeroOrOnesBytes(const armir_Oper* at, uint32_t v, uint32_t depth) {
  for (const armir_Oper* p = at->prev_; p && p != at->node_->first_; p = p->prev_) {
    if (!WritesVector(p, v)) continue;
    if (p->dsts_->next_) return false;
    switch (p->opcode_) {
      case ARMIR_OP_VCEQ: case ARMIR_OP_VCGT: case ARMIR_OP_VCEQ0: case ARMIR_OP_VCGE0: case ARMIR_OP_VTST:
        return true;
      case ARMIR_OP_VAND: case ARMIR_OP_VORR: case ARMIR_OP_VBIC:
        return depth > 0 && SrcIsVector(p->src1(), Reg(p->src1())) && SrcIsVector(p->src2(), Reg(p->src2())) &&
               ZeroOrOnesBytes(p, Reg(p->src1()), depth - 1) && ZeroOrOnesBytes(p, Reg(p->src2()), depth - 1);
      default:
        return false;
    }
  }
  return false;
}

// The register a zero test of the mask in GPR r branches on, when o is such a test.
bool TestsAgainstZero(const armir_Oper* o, uint32_t r) {
  if (!o || (o->opcode_ != ARMIR_OP_CBRANCH && o->opcode_ != ARMIR_OP_CLEAVE)) return false;
  const uint32_t c = Cond(o);
  if (c != ARMIR_EQ && c != ARMIR_NE) return false;
  const armir_Opnd* x = o->opcode_ == ARMIR_OP_CBRANCH ? o->src1() : o->src2();
  return x && !IsLit(x) && armir_RegKindOf(x->reg_) == ARMIR_REG_R && Reg(x) == r;
}

}  // namespace

void armopt_gen::GenSignMaskTest(armopt_GenState* s, const armir_Region* r, const armir_Oper* o) {
  if (!s->mainMode_) return;
  if (s->maskSkipBranch_) {
    if (o != s->maskSkipBranch_) return;
    s->patchWord(s->maskSkipSite_, armopt_EncodeCb(1, 0, Reg(o->opcode_ == ARMIR_OP_CBRANCH ? o->src1() : o->src2()),
                                                   int32_t(s->mainLength() - s->maskSkipSite_) / 4));
    s->maskSkipBranch_ = nullptr;
    return;
  }
  // The exact mask as the conversion builds it for 16 bytes: each byte's top bit, three
  // folds, the upper half's byte inserted above the lower's, the halfword moved out.
  static constexpr struct { uint32_t opcode, el, shift; } kChain[] = {
      {ARMIR_OP_VSHR, 1, 7}, {ARMIR_OP_VSRA, 2, 7}, {ARMIR_OP_VSRA, 4, 14}, {ARMIR_OP_VSRA, 8, 28}};
  const armir_Oper* p = o;
  uint32_t scratch = 0, last = 0;
  for (const auto& step : kChain) {
    if (!IsShape(p, step.opcode, 16, step.el) || !IsLit(p->src2()) || Lit(r, p->src2()) != step.shift) return;
    if (!p->dsts_ || p->dsts_->next_ || !IsHostVector(p->dsts_->reg_)) return;
    if (p != o && (!SrcIsVector(p->src1(), last) || !SrcIsVector(p->src3(), last))) return;
    last = Dst(p);
    scratch |= 1u << last;
    p = p->next_;
  }
  if (!IsShape(p, ARMIR_OP_VINS, 16, 1) || Shape(p).lane != 1 || Shape(p).lane2 != 8 || !SrcIsVector(p->src1(), last) ||
      !SrcIsVector(p->src2(), last) || !p->dsts_ || p->dsts_->next_ || !IsHostVector(p->dsts_->reg_))
    return;
  last = Dst(p);
  scratch |= 1u << last;
  p = p->next_;
  if (!IsShape(p, ARMIR_OP_VM2R, 16, 2) || Shape(p).lane != 0 || !SrcIsVector(p->src1(), last) || !p->dsts_ ||
      p->dsts_->next_ || armir_RegKindOf(p->dsts_->reg_) != ARMIR_REG_R)
    return;
  const uint32_t mask = Dst(p);
  const armir_Oper* test = p->next_;
  if (mask == 31 || !TestsAgainstZero(test, mask) || test == test->node_->last_) return;
  const uint32_t src = Reg(o->src1()), t = Dst(o);
  // Guest vectors live in the upper host registers; the scratch ones must not, and the source
  // must survive the test's write of the first scratch register.
  if (!SrcIsVector(o->src1(), src) || t == src || (scratch & kArmralHostVectorMask) || !ZeroOrOnesBytes(o, src, 2))
    return;
  // Nothing after the test reads a scratch register before writing it (scratch vectors never
  // leave their node).
  uint32_t pending = scratch;
  for (const armir_Oper* q = test; q && q != test->node_->last_ && pending; q = q->next_) {
    if (VectorsRead(q) & pending) return;
    if (q->compCode_)
      for (const armir_Oper* c = q->compCode_->code_; c; c = c->next_)
        if (VectorsRead(c) & pending) return;
    for (const armir_Def* d = q->dsts_; d; d = d->next_)
      if (IsHostVector(d->reg_)) pending &= ~(1u << (armir_RegIndex(d->reg_) & 31));
  }
  W(s, qbarm_SimdThreeSameSizedWord(Same("umaxp"), 16, 4, src, src, t));
  W(s, 0x9E660000u | t << 5 | mask);  // FMOV Xmask, Dt
  s->maskSkipSite_ = s->mainLength();
  s->maskSkipBranch_ = test;
  W(s, kArmoptPlaceholder);
}
