// SSE, SSE2 and SSE3 floating point: packed and scalar arithmetic, minimum and maximum,
// horizontal add and subtract, add-subtract, compares with a predicate, square root,
// reciprocal and reciprocal square root, and the ordered and unordered compares into
// EFLAGS. Everything is inline QIR; operations that depend on the rounding mode take it
// from the host's FPCR, which the runtime keeps loaded from the guest MXCSR.
#include "frontend/qfx86_sse.h"

QFX86_BUILD_BEGIN

namespace {

// Format words: 4 single or 2 double lanes, all lanes or (bit 7) lane 0 only.
constexpr uint16_t kPs = 0x54, kPd = 0x5c, kSs = 0xd4, kSd = 0xdc;
// pmin/pmax with the x86 rule: the first source only when strictly less (greater), so a
// NaN in either source or two zeros give the second source.
constexpr uint16_t kX86MinMax = 0x8000;

constexpr bool IsDouble(uint16_t format) { return (format & 0x38) == 0x18; }

template <uint16_t kOp, uint16_t kFormat>
void HandlePacked(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  if constexpr (IsDouble(kFormat))
    qfx86_EmitPackedF64TwoSrc(block, ctx, insn, kOp, kFormat);
  else
    qfx86_EmitPackedF32TwoSrc(block, ctx, insn, kOp, kFormat);
}

template <uint16_t kOp, uint16_t kFormat>
void HandleScalar(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  if constexpr (IsDouble(kFormat))
    qfx86_EmitScalarF64TwoSrc(block, ctx, insn, kOp, kFormat);
  else
    qfx86_EmitScalarF32TwoSrc(block, ctx, insn, kOp, kFormat);
}

// ---- Compares with a predicate ----------------------------------------------------------

// x86 predicate 0-7 -> pcmp selector: EQ LT LE UNORD NEQ NLT NLE ORD.
constexpr uint8_t kPredicateSelector[8] = {0, 3, 4, 9, 6, 7, 8, 5};
enum : uint32_t { kSelEq = 0, kSelGt = 1, kSelGe = 2, kSelLt = 3, kSelLe = 4, kSelOrd = 5, kSelNeq = 6, kSelUnord = 9 };

// The VEX predicates 8-15 (16-31 repeat 0-15 with the other QNaN signalling, which only
// the exception flags show). GE_OS and GT_OS have selectors; the others are a pair of
// compares joined by por or pand, or a constant.
enum PredicateKind : uint8_t { kOneSelector, kPair, kConstant };
struct ExtendedPredicate {
  PredicateKind kind_;
  uint8_t first_, second_;  // selectors; kConstant: first_ 1 = all ones
  uint16_t join_;
};
constexpr ExtendedPredicate kExtendedPredicates[8] = {
    {kPair, kSelEq, kSelUnord, QIR_POR},   // 8  EQ_UQ
    {kPair, kSelLt, kSelUnord, QIR_POR},   // 9  NGE_US
    {kPair, kSelLe, kSelUnord, QIR_POR},   // 10 NGT_US
    {kConstant, 0, 0, 0},                  // 11 FALSE_OQ
    {kPair, kSelNeq, kSelOrd, QIR_PAND},   // 12 NEQ_OQ
    {kOneSelector, kSelGe, 0, 0},          // 13 GE_OS
    {kOneSelector, kSelGt, 0, 0},          // 14 GT_OS
    {kConstant, 1, 0, 0},                  // 15 TRUE_UQ
};

// A pair or a constant: the whole vector is computed into a V (lanes beyond lane 0 are
// don't-care for the scalar forms), then moved into the destination: whole for the packed
// forms, lane 0 over the first source for the scalar ones.
void EmitExtendedCompare(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                         const ExtendedPredicate& p, uint16_t format) {
  const bool scalar = (format & 0x80) != 0, isDouble = IsDouble(format);
  const uint16_t packed = uint16_t(format & 0x7f);
  const qir_Arg dst = qfx86_VecDst(insn), first = qfx86_VecFirstSrc(insn);
  const uint16_t load = scalar ? (isDouble ? kQfx86LoadScalarF64 : kQfx86LoadScalarF32)
                               : (isDouble ? kQfx86LoadPackedF64 : kQfx86LoadPackedF32);
  const qir_Arg second = qfx86_VecRmSrc(block, ctx, insn, load);
  const qir_Arg t = scalar ? qir_NewVreg(block) : dst;
  if (p.kind_ == kConstant) {
    qir_Emit1Fmt(block, QIR_IMOV, packed, p.first_ ? qir_MakeLiteral(block, ~0ull) : qir_ArgS(0), t);
  } else {
    const qir_Arg a = qir_NewVreg(block), b = qir_NewVreg(block);
    qir_Emit2Fmt(block, QIR_PCMP, uint16_t(packed | p.first_ << 8), first, second, a);
    qir_Emit2Fmt(block, QIR_PCMP, uint16_t(packed | p.second_ << 8), first, second, b);
    qir_Emit2Fmt(block, p.join_, 0x4, a, b, t);
  }
  if (scalar) {
    // smov kind 2: lane 0 of t into lane 0, the other lanes from the first source.
    const uint16_t smov = uint16_t(4 | (isDouble ? 3 : 2) << 3 | 2 << 6 | 4 << 12);
    qir_Emit2Fmt(block, QIR_SMOV, smov, t, first, dst);
  }
}

template <uint16_t kFormat>
void HandleCompare(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  // Legacy encodings read imm8 bits 0-2 only; VEX reads bits 0-4.
  const uint32_t predicate = qfx86_Imm8(insn) & (qfx86_IsVex(insn) ? 15 : 7);
  uint32_t selector;
  if (predicate < 8) {
    selector = kPredicateSelector[predicate];
  } else {
    const ExtendedPredicate& p = kExtendedPredicates[predicate - 8];
    if (p.kind_ != kOneSelector) {
      EmitExtendedCompare(block, ctx, insn, p, kFormat);
      return;
    }
    selector = p.first_;
  }
  const uint16_t format = uint16_t(kFormat | selector << 8);
  if constexpr ((kFormat & 0x80) != 0 && IsDouble(kFormat))
    qfx86_EmitScalarF64TwoSrc(block, ctx, insn, QIR_PCMP, format);
  else if constexpr ((kFormat & 0x80) != 0)
    qfx86_EmitScalarF32TwoSrc(block, ctx, insn, QIR_PCMP, format);
  else if constexpr (IsDouble(kFormat))
    qfx86_EmitPackedF64TwoSrc(block, ctx, insn, QIR_PCMP, format);
  else
    qfx86_EmitPackedF32TwoSrc(block, ctx, insn, QIR_PCMP, format);
}

// ---- Square root, reciprocal, reciprocal square root -------------------------------------

// The source of a one-source form: packed forms ignore VEX.vvvv; scalar forms take their
// upper lanes from it.
qir_Arg OneSource(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn, uint16_t format) {
  const bool isDouble = IsDouble(format);
  if (format & 0x80) return qfx86_ScalarSecondSrc(block, ctx, insn, isDouble);
  return qfx86_VecRmSrc(block, ctx, insn, isDouble ? kQfx86LoadPackedF64 : kQfx86LoadPackedF32);
}

template <uint16_t kFormat>
void HandleSqrt(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qir_Arg src = OneSource(block, ctx, insn, kFormat);
  qir_Emit1Fmt(block, QIR_PSQRT, kFormat, src, qfx86_VecDst(insn));
}

// 1/x and 1/sqrt(x) as IEEE operations, not the hardware estimates (which differ between
// x86 vendors): the results are the correctly rounded quotients.
template <uint16_t kFormat, bool kSqrt>
void HandleReciprocal(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  // x86 raises no exception flag for these (the mode bit: quiet), whatever the operand.
  constexpr uint16_t kQuiet = kFormat | 0x8000;
  qir_Arg src = OneSource(block, ctx, insn, kFormat);
  const qir_Arg one = qir_NewVreg(block);
  qir_Emit1Fmt(block, QIR_IMOV, kPs, qir_MakeLiteral(block, 0x3f800000), one);
  if (kSqrt) {
    const qir_Arg root = qir_NewVreg(block);
    qir_Emit1Fmt(block, QIR_PSQRT, kQuiet, src, root);
    src = root;
  }
  qir_Emit2Fmt(block, QIR_PDIV, kQuiet, one, src, qfx86_VecDst(insn));
}

// comiss/ucomiss, comisd/ucomisd: lane 0 of reg against the source into ZF, PF, CF (all
// three when unordered); OF, SF, AF cleared. comis* signals invalid for any NaN operand,
// ucomis* only for a signalling one: the format's mode bit asks for the signalling compare.
template <bool kDouble, bool kSignalling>
void HandleComi(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qir_Arg second = qfx86_VecRmSrc(block, ctx, insn, kDouble ? kQfx86LoadScalarF64 : kQfx86LoadScalarF32);
  const qir_Arg c = qir_NewVreg(block);
  const uint16_t format = uint16_t((kDouble ? 0x1c : 0x14) | (kSignalling ? 0x8000 : 0));
  qir_Emit2Fmt(block, QIR_PFCMP, format, qir_ArgSimdG(insn->reg & 15), second, c);
  qir_Emit2Flags(block, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_FCMP), c, kQirNoArg, kQfx86AllFlags);
}

constexpr qfx86_FormHandler kSseFpHandlers[] = {
    {QFX86_VADDPS_VPSHPSWPS, HandlePacked<QIR_PADD, kPs>},
    {QFX86_VADDPD_VPDHPDWPD, HandlePacked<QIR_PADD, kPd>},
    {QFX86_VSUBPS_VPSHPSWPS, HandlePacked<QIR_PSUB, kPs>},
    {QFX86_VSUBPD_VPDHPDWPD, HandlePacked<QIR_PSUB, kPd>},
    {QFX86_VMULPS_VPSHPSWPS, HandlePacked<QIR_PMUL, kPs>},
    {QFX86_VMULPD_VPDHPDWPD, HandlePacked<QIR_PMUL, kPd>},
    {QFX86_VDIVPS_VPSHPSWPS, HandlePacked<QIR_PDIV, kPs>},
    {QFX86_VDIVPD_VPDHPDWPD, HandlePacked<QIR_PDIV, kPd>},
    {QFX86_VMINPS_VPSHPSWPS, HandlePacked<QIR_PMIN, kX86MinMax | kPs>},
    {QFX86_VMINPD_VPDHPDWPD, HandlePacked<QIR_PMIN, kX86MinMax | kPd>},
    {QFX86_VMAXPS_VPSHPSWPS, HandlePacked<QIR_PMAX, kX86MinMax | kPs>},
    {QFX86_VMAXPD_VPDHPDWPD, HandlePacked<QIR_PMAX, kX86MinMax | kPd>},
    {QFX86_VHADDPS_VPSHPSWPS, HandlePacked<QIR_PHADD, kPs>},
    {QFX86_VHADDPD_VPDHPDWPD, HandlePacked<QIR_PHADD, kPd>},
    {QFX86_VHSUBPS_VPSHPSWPS, HandlePacked<QIR_PHSUB, kPs>},
    {QFX86_VHSUBPD_VPDHPDWPD, HandlePacked<QIR_PHSUB, kPd>},
    {QFX86_VADDSUBPS_VPSHPSWPS, HandlePacked<QIR_PADDSUB, kPs>},
    {QFX86_VADDSUBPD_VPDHPDWPD, HandlePacked<QIR_PADDSUB, kPd>},
    {QFX86_VCMPPS_VPSHPSWPSIB, HandleCompare<kPs>},
    {QFX86_VCMPPD_VPDHPDWPDIB, HandleCompare<kPd>},
    {QFX86_VADDSS_VSSHSSWSS, HandleScalar<QIR_PADD, kSs>},
    {QFX86_VADDSD_VSDHSDWSD, HandleScalar<QIR_PADD, kSd>},
    {QFX86_VSUBSS_VSSHSSWSS, HandleScalar<QIR_PSUB, kSs>},
    {QFX86_VSUBSD_VSDHSDWSD, HandleScalar<QIR_PSUB, kSd>},
    {QFX86_VMULSS_VSSHSSWSS, HandleScalar<QIR_PMUL, kSs>},
    {QFX86_VMULSD_VSDHSDWSD, HandleScalar<QIR_PMUL, kSd>},
    {QFX86_VDIVSS_VSSHSSWSS, HandleScalar<QIR_PDIV, kSs>},
    {QFX86_VDIVSD_VSDHSDWSD, HandleScalar<QIR_PDIV, kSd>},
    {QFX86_VMINSS_VSSHSSWSS, HandleScalar<QIR_PMIN, kX86MinMax | kSs>},
    {QFX86_VMINSD_VSDHSDWSD, HandleScalar<QIR_PMIN, kX86MinMax | kSd>},
    {QFX86_VMAXSS_VSSHSSWSS, HandleScalar<QIR_PMAX, kX86MinMax | kSs>},
    {QFX86_VMAXSD_VSDHSDWSD, HandleScalar<QIR_PMAX, kX86MinMax | kSd>},
    {QFX86_VCMPSS_VSSHSSWSSIB, HandleCompare<kSs>},
    {QFX86_VCMPSD_VSDHSDWSDIB, HandleCompare<kSd>},
    {QFX86_VSQRTPS_VPSWPS, HandleSqrt<kPs>},
    {QFX86_VSQRTPD_VPDWPD, HandleSqrt<kPd>},
    {QFX86_VSQRTSS_VSSHSSWSS, HandleSqrt<kSs>},
    {QFX86_VSQRTSD_VSDHSDWSD, HandleSqrt<kSd>},
    {QFX86_VRCPPS_VPSWPS, HandleReciprocal<kPs, false>},
    {QFX86_VRSQRTPS_VPSWPS, HandleReciprocal<kPs, true>},
    {QFX86_VRCPSS_VSSHSSWSS, HandleReciprocal<kSs, false>},
    {QFX86_VRSQRTSS_VSSHSSWSS, HandleReciprocal<kSs, true>},
    {QFX86_VCOMISS_VSSWSS, HandleComi<false, true>},
    {QFX86_VUCOMISS_VSSWSS, HandleComi<false, false>},
    {QFX86_VCOMISD_VSDWSD, HandleComi<true, true>},
    {QFX86_VUCOMISD_VSDWSD, HandleComi<true, false>},
};

}  // namespace

void qfx86_RegisterSseFpHandlers(qfx86_Handler* table) { qfx86_SetFormHandlers(table, kSseFpHandlers); }

QFX86_BUILD_END
