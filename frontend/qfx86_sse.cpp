// The vector operand convention, the two-source emitters and the byte-masked store of the SSE
// and MMX handlers.
#include "frontend/qfx86_sse.h"

QFX86_BUILD_BEGIN

qir_Arg qfx86_VecRmSrc(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                       uint16_t loadFormat) {
  if (!qfx86_RmIsMemory(insn)) return qir_ArgSimdG(insn->rm & 15);
  const qir_Arg addr = qfx86_GetMemAddr(block, ctx, insn, qfx86_LoadBytes(loadFormat));
  const qir_Arg v = qir_NewVreg(block);
  qir_Emit1Fmt(block, QIR_PLOAD, loadFormat, addr, v);
  return v;
}

void qfx86_EmitPackedTwoSrc(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                            uint16_t opcode, uint16_t format, uint16_t loadFormat) {
  const qir_Arg first = qfx86_VecFirstSrc(insn);
  const qir_Arg second = qfx86_VecRmSrc(block, ctx, insn, loadFormat);
  qir_Emit2Fmt(block, opcode, format, first, second, qfx86_VecDst(insn));
}

qir_Oper* qfx86_EmitPmov(qir_Block* block, qir_Arg first, qir_Arg second, uint64_t literal, qir_Arg res) {
  qir_Oper* o = qir_Emit3(block, QIR_PMOV, first, second, qir_MakeLiteral(block, literal), res);
  o->extra_ = qir_PmovLiteralFormat(literal);
  o->used_ = kQirSimdBytesNotComputed;
  o->nonzero_ = kQirSimdBytesNotComputed;
  return o;
}

void qfx86_EmitVecCopy(qir_Block* block, qir_Arg src, qir_Arg dst) {
  if (src != dst) qfx86_EmitPmov(block, src, kQirNoArg, qir_MakeIdentityLanesInt(4), dst);
}

qir_Arg qfx86_PrepareVexScalarDst(qir_Block* block, qir_Arg second, qir_Arg first, qir_Arg dst,
                                  uint32_t elementSizeCode) {
  if (first == dst) return second;
  const uint64_t identity = qir_MakeIdentityLanesFloat(elementSizeCode);
  if (second == dst) {
    const qir_Arg saved = qir_NewVreg(block);
    qfx86_EmitPmov(block, dst, kQirNoArg, identity, saved);
    second = saved;
  }
  qfx86_EmitPmov(block, first, kQirNoArg, identity, dst);
  return second;
}

qir_Arg qfx86_ScalarSecondSrc(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                              bool isDouble) {
  const qir_Arg second =
      qfx86_VecRmSrc(block, ctx, insn, isDouble ? kQfx86LoadScalarF64 : kQfx86LoadScalarF32);
  if (!qfx86_IsVex(insn)) return second;
  return qfx86_PrepareVexScalarDst(block, second, qfx86_VecFirstSrc(insn), qfx86_VecDst(insn),
                                   isDouble ? 3 : 2);
}

void qfx86_EmitScalarTwoSrc(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                            uint16_t opcode, uint16_t format, bool isDouble) {
  const qir_Arg second = qfx86_ScalarSecondSrc(block, ctx, insn, isDouble);
  qir_Emit2Fmt(block, opcode, format, qfx86_VecFirstSrc(insn), second, qfx86_VecDst(insn));
}

void qfx86_EmitByteMaskedStore(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                               qir_Arg selected, const qir_Arg* data, uint32_t bytes) {
  // storez stores when its test is zero: byte j's test is its bit of the inverted mask.
  const qir_Arg skipBits = qir_NewVreg(block);
  qir_Emit2(block, QIR_XOR32, selected, qir_ArgS((1u << bytes) - 1), skipBits);
  qfx86_AddrDesc d{};
  d.addrSize_ = qfx86_InsnAddrSize(insn);
  d.base_ = qir_ArgQG(QIR_QG_RDI);
  const qir_Arg addr = qfx86_ResolveSegAddr(&d, block, ctx, insn, insn->segment);
  const uint16_t mark = qfx86_AccessMark(insn);
  for (uint32_t j = 0; j < bytes; ++j) {
    const qir_Arg skip = qir_NewVreg(block);
    qir_Emit2(block, QIR_AND32, skipBits, qir_ArgS(1u << j), skip);
    qir_Arg value = data[j / 8];
    if (j % 8 != 0) {
      value = qir_NewVreg(block);
      qir_Emit2(block, QIR_SHR64, data[j / 8], qir_ArgS(8 * (j % 8)), value);
    }
    qir_Arg at = addr;
    if (j != 0) {
      at = qir_NewVreg(block);
      qir_Emit3(block, QIR_LEA64, addr, qir_ArgS(j), kQirNoArg, at);
      qir_EmitSpare(block);
    }
    qir_Emit3(block, QIR_STOREZ8, at, value, skip, kQirNoArg)->extra_ = mark;
  }
}

QFX86_BUILD_END
