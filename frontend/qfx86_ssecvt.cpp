// SSE conversions between single, double and integers, packed and scalar, and the scalar
// rounds roundss/roundsd. Each is one `pcvt` or `pround`; a conversion that does not
// truncate, and a round with the "current mode" selector, use the host rounding mode the
// runtime keeps loaded from the guest MXCSR. Float-to-integer conversions give the integer
// indefinite value for NaN and out-of-range inputs, as x86 does.
#include "frontend/qfx86_sse.h"

QFX86_BUILD_BEGIN

namespace {

constexpr uint16_t kDstF32 = qir_MakePcvtDstFormat(4, 2, true);
constexpr uint16_t kDstF64 = qir_MakePcvtDstFormat(4, 3, true);
constexpr uint16_t kDstI32 = qir_MakePcvtDstFormat(4, 2, false);
constexpr uint16_t kDstI64 = qir_MakePcvtDstFormat(4, 3, false);

void EmitPcvt(qir_Block* block, uint16_t format, qir_Arg src, uint16_t dstFormat, qir_Arg dst) {
  qir_Emit2Fmt(block, QIR_PCVT, format, src, qir_ArgS(dstFormat), dst);
}

template <uint16_t kLoad, uint16_t kFormat, uint16_t kDst>
void HandlePacked(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qir_Arg src = qfx86_VecRmSrc(block, ctx, insn, kLoad);
  EmitPcvt(block, kFormat, src, kDst, qfx86_VecDst(insn));
}

// cvtss2sd / cvtsd2ss: lane 0 converted, the other lanes kept (VEX: from vvvv).
template <bool kFromDouble>
void HandleScalarFloat(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qir_Arg src = qfx86_VecRmSrc(block, ctx, insn, kFromDouble ? kQfx86LoadScalarF64 : kQfx86LoadScalarF32);
  const qir_Arg dst = qfx86_VecDst(insn);
  if (qfx86_IsVex(insn)) src = qfx86_PrepareVexScalarDst(block, src, qfx86_VecFirstSrc(insn), dst, kFromDouble ? 2 : 3);
  EmitPcvt(block, kFromDouble ? 0x20dc : 0x20d4, src, kFromDouble ? kDstF32 : kDstF64, dst);
}

uint32_t GprSizeCode(const qfx86_DecodedInsn* insn) { return insn->opSize == 8 ? 3 : 2; }

// cvtsi2ss / cvtsi2sd: the signed integer from a general register or memory into lane 0.
template <bool kDouble>
void HandleFromInt(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const uint32_t s = GprSizeCode(insn);
  qir_Arg v = qir_NewVreg(block);
  if (qfx86_RmIsMemory(insn)) {
    qir_Emit1Fmt(block, QIR_PLOAD, uint16_t(4 | s << 3 | s << 12), qfx86_GetMemAddr(block, ctx, insn, 1u << s), v);
  } else {
    qfx86_HandlerArgs a{block, insn, ctx};
    qir_Emit1Fmt(block, QIR_SMOV, uint16_t(s * 9 + 0x4000), qfx86_ReadReg(a, 1u << s, insn->rm), v);
  }
  const qir_Arg dst = qfx86_VecDst(insn);
  if (qfx86_IsVex(insn)) v = qfx86_PrepareVexScalarDst(block, v, qfx86_VecFirstSrc(insn), dst, kDouble ? 3 : 2);
  EmitPcvt(block, uint16_t(0x2084 | s << 3), v, kDouble ? kDstF64 : kDstF32, dst);
}

// cvt(t)ss2si / cvt(t)sd2si: lane 0 into a general register at the operand size.
template <bool kDouble, bool kTruncate>
void HandleToInt(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const uint32_t s = GprSizeCode(insn);
  const qir_Arg src = qfx86_VecRmSrc(block, ctx, insn, kDouble ? 0x301c : 0x2014);
  const qir_Arg v = qir_NewVreg(block);
  EmitPcvt(block, uint16_t((kTruncate ? 0xe000 : 0x6000) | (kDouble ? 0xdc : 0xd4)), src, s == 3 ? kDstI64 : kDstI32, v);
  qfx86_HandlerArgs a{block, insn, ctx};
  const qir_Arg d = qfx86_AllocRegDst(a, 1u << s, insn->reg);
  qir_Emit1Fmt(block, QIR_SMOV, s == 3 ? 0x305c : 0x2054, v, d);
}

// roundss / roundsd: imm8 bit 2 selects the current mode, else bits 0-1 the mode; with
// bit 3 clear an inexact result raises the precision flag (the format's mode bit).
template <bool kDouble>
void HandleRoundScalar(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  static constexpr uint16_t kSelectors[] = {0, 2, 3, 4};
  const uint32_t imm8 = qfx86_Imm8(insn);
  const uint16_t selector = (imm8 & 4) != 0 ? 5 : kSelectors[imm8 & 3];
  const uint16_t inexact = (imm8 & 8) == 0 ? 0x8000 : 0;
  const qir_Arg src = qfx86_ScalarSecondSrc(block, ctx, insn, kDouble);
  qir_Emit1Fmt(block, QIR_PROUND, uint16_t((kDouble ? 0xdc : 0xd4) | selector << 8 | inexact), src,
               qfx86_VecDst(insn));
}

constexpr qfx86_FormHandler kSseCvtHandlers[] = {
    {QFX86_VCVTDQ2PS_VPSWDQ, HandlePacked<kQfx86LoadPackedI32, 0x2014, kDstF32>},
    {QFX86_VCVTDQ2PD_VPDWDQ, HandlePacked<0x3014, 0x2014, kDstF64>},
    {QFX86_VCVTPS2PD_VPDWPS, HandlePacked<0x3054, 0x2054, kDstF64>},
    {QFX86_VCVTPD2PS_VPSWPD, HandlePacked<kQfx86LoadPackedF64, 0x205c, kDstF32>},
    {QFX86_VCVTPS2DQ_VDQWPS, HandlePacked<0x4014, 0x6054, kDstI32>},
    {QFX86_VCVTTPS2DQ_VDQWPS, HandlePacked<0x4014, 0xe054, kDstI32>},
    {QFX86_VCVTPD2DQ_VDQWPD, HandlePacked<0x401c, 0x605c, kDstI32>},
    {QFX86_VCVTTPD2DQ_VDQWPD, HandlePacked<0x401c, 0xe05c, kDstI32>},
    {QFX86_VCVTSS2SD_VSDHSSWSS, HandleScalarFloat<false>},
    {QFX86_VCVTSD2SS_VSSHSDWSD, HandleScalarFloat<true>},
    {QFX86_VCVTSI2SS_VSSHSSEY, HandleFromInt<false>},
    {QFX86_VCVTSI2SD_VSDHSDEY, HandleFromInt<true>},
    {QFX86_VCVTSS2SI_GYWSS, HandleToInt<false, false>},
    {QFX86_VCVTTSS2SI_GYWSS, HandleToInt<false, true>},
    {QFX86_VCVTSD2SI_GYWSD, HandleToInt<true, false>},
    {QFX86_VCVTTSD2SI_GYWSD, HandleToInt<true, true>},
    {QFX86_VROUNDSS_VSSHSSWSSIB, HandleRoundScalar<false>},
    {QFX86_VROUNDSD_VSDHSDWSDIB, HandleRoundScalar<true>},
};

}  // namespace

void qfx86_RegisterSseCvtHandlers(qfx86_Handler* table) { qfx86_SetFormHandlers(table, kSseCvtHandlers); }

QFX86_BUILD_END
