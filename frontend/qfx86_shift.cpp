// Handlers of the shifts and rotates: shl, shr, sar, rol and ror by an immediate, by 1 and
// by CL; rcl and rcr (runtime routines); the double shifts shld and shrd; the flagless
// BMI2 forms shlx, shrx, sarx and rorx.
//
// Every flag-setting shift appends its calcflags even when the count may be 0: the shift
// and rotate flag codes take the previous flags, and a zero count keeps them, which is
// x86's rule. 8- and 16-bit operands are widened into the 32-bit QIR shifts (sar moves the
// operand to the top of a word, rotates replicate it) so that counts up to 31 give the
// x86 result.
#include "frontend/qfx86_emit.h"
#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_intops.h"
#include "ir/msem_calcflags.h"

QFX86_BUILD_BEGIN

namespace {

enum ShiftFamily : uint32_t { kShl, kShr, kSar, kRol, kRor, kRcl, kRcr, kShiftFamilyCount };
// Each family has six forms in this order.
enum CountShape : uint32_t { kEbIb, kEvIb, kEb1, kEv1, kEbCL, kEvCL, kCountShapeCount };

static_assert(QFX86_SHR_EBIB == QFX86_SHL_EBIB + 6 && QFX86_SAR_EBIB == QFX86_SHL_EBIB + 12 &&
              QFX86_ROL_EBIB == QFX86_SHL_EBIB + 18 && QFX86_ROR_EBIB == QFX86_SHL_EBIB + 24 &&
              QFX86_RCL_EBIB == QFX86_SHL_EBIB + 30 && QFX86_RCR_EBIB == QFX86_SHL_EBIB + 36 &&
              QFX86_RCR_EVCL == QFX86_SHL_EBIB + 41);
static_assert(QFX86_SHL_EVCL == QFX86_SHL_EBIB + uint32_t(kEvCL) &&
              QFX86_SHL_EB1 == QFX86_SHL_EBIB + uint32_t(kEb1));

ShiftFamily FamilyOf(const qfx86_DecodedInsn* insn) {
  return ShiftFamily((insn->form - QFX86_SHL_EBIB) / kCountShapeCount);
}
CountShape CountShapeOf(const qfx86_DecodedInsn* insn) {
  return CountShape((insn->form - QFX86_SHL_EBIB) % kCountShapeCount);
}

// First OCP code (8-bit) of each flag-setting family.
constexpr uint32_t kFirstOcp[kRcl] = {QIR_OCP_X86_SHL8, QIR_OCP_X86_SHR8, QIR_OCP_X86_SAR8,
                                      QIR_OCP_X86_ROL8, QIR_OCP_X86_ROR8};

uint32_t CountMask(uint32_t size) { return size == 8 ? 63 : 31; }

// The count of an immediate or by-1 form, masked as x86 masks it.
qir_Arg FixedCount(const qfx86_DecodedInsn* insn, CountShape shape) {
  if (shape == kEb1 || shape == kEv1) return qir_ArgS(1);
  return qir_ArgS(insn->imm[0] & CountMask(insn->opSize));
}

qir_Arg ShiftCount(qir_Block* block, const qfx86_DecodedInsn* insn, CountShape shape) {
  if (shape == kEbCL || shape == kEvCL) return qfx86_ReadShiftCountCl(block, insn);
  return FixedCount(insn, shape);
}

bool IsVreg(qir_Arg a) { return qir_ArgKindOf(a) == QIR_ARG_V; }

// shr of an 8- or 16-bit register (not AH..BH) by 1 or by an immediate: the shifted field
// is extracted straight from the whole register.
bool ShrNarrowRegister(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                       CountShape shape) {
  const uint32_t size = insn->opSize;
  if (size > 2 || qfx86_RmIsMemory(insn) || qfx86_IsHighByteReg(insn->rm) || shape == kEbCL ||
      shape == kEvCL)
    return false;
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t bits = 8 * size;
  const uint32_t ocp = QIR_OCP_X86_SHR8 + qfx86_Log2Size(size);
  const qir_Arg value = qfx86_ReadRmOperand(h, 4);
  const qir_Arg field = qir_NewVreg(block);
  const uint32_t c = (shape == kEb1 || shape == kEv1) ? 1 : insn->imm[0] & 31u;
  qfx86_EmitCalcflags(block, ocp, value, qir_ArgS(c), kQfx86AllFlags);
  if (c < bits)
    qir_Emit2(block, QIR_GETF32, qir_MakeLiteral(block, c + ((bits - c) << 16)), value, field);
  else
    qir_Emit1(block, QIR_MOV32, qir_ArgS(0), field);
  qfx86_CommitRmDstSized(h, size, field);
  return true;
}

// shl, shr, sar, rol, ror.
void HandleShiftRotate(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const ShiftFamily family = FamilyOf(insn);
  const CountShape shape = CountShapeOf(insn);
  if (family == kShr && ShrNarrowRegister(block, ctx, insn, shape)) return;
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const bool wide = size == 8;
  const uint32_t ocp = kFirstOcp[family] + qfx86_Log2Size(size);
  const qir_Arg count = ShiftCount(block, insn, shape);
  const qir_Arg address = qfx86_RmIsMemory(insn) ? qfx86_GetMemAddr(block, ctx, insn, size) : kQirNoArg;
  const qir_Arg value =
      family == kShl || family == kSar ? qfx86_ReadRm(h, address) : qfx86_ReadRmZext(h, address);
  const qir_Arg dst = qfx86_AllocRmDst(h, size);

  if (family == kRol || family == kRor) {
    const uint16_t rot32 = family == kRol ? QIR_ROL32 : QIR_ROR32;
    if (size >= 4) {
      qir_Emit2(block, qfx86_OpPair(rot32, wide), value, count, dst);
    } else {
      // Two copies of the operand in one word, placed so that a 32-bit rotate brings the
      // right bits into the operand's place.
      const uint32_t bits = 8 * size;
      const qir_Arg shifted = qir_NewVreg(block);
      const qir_Arg doubled = qir_NewVreg(block);
      qir_Emit2(block, QIR_SHL32, value, qir_ArgS(family == kRor ? bits : 32 - bits), shifted);
      qir_Emit2(block, QIR_OR32, value, shifted, doubled);
      qir_Arg rotCount = count;
      if (size == 1) {
        rotCount = qir_NewVreg(block);
        qir_Emit2(block, QIR_AND32, count, qir_ArgS(7), rotCount);
      }
      qir_Emit2(block, rot32, doubled, rotCount, dst);
    }
    qfx86_CommitRmDst(h, dst, address);
    // The 5- or 6-bit count, not the rotate count: a byte rotate by 8 still sets CF and OF.
    qfx86_EmitCalcflags(block, ocp, dst, count, kQfx86CarryOverflow);
    return;
  }

  // The flags read the value before the shift; when the value is the register itself they
  // come first, before the register is overwritten.
  const bool flagsFirst = !IsVreg(value);
  if (flagsFirst) qfx86_EmitCalcflags(block, ocp, value, count, kQfx86AllFlags);
  if (family == kSar && size <= 2) {
    const qir_Arg k = qir_ArgS(32 - 8 * size);
    const qir_Arg top = qir_NewVreg(block);
    const qir_Arg shifted = qir_NewVreg(block);
    qir_Emit2(block, QIR_SHL32, value, k, top);
    qir_Emit2(block, QIR_SAR32, top, count, shifted);
    qir_Emit2(block, QIR_SHR32, shifted, k, dst);
  } else {
    const uint16_t op32 = family == kShl ? QIR_SHL32 : family == kShr ? QIR_SHR32 : QIR_SAR32;
    qir_Emit2(block, qfx86_OpPair(op32, wide), value, count, dst);
  }
  qfx86_CommitRmDst(h, dst, address);
  if (!flagsFirst) qfx86_EmitCalcflags(block, ocp, value, count, kQfx86AllFlags);
}

// rcl, rcr: runtime routines that take the count unmasked.
void HandleRotateCarry(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const bool rcl = FamilyOf(insn) == kRcl;
  const CountShape shape = CountShapeOf(insn);
  const uint32_t size = insn->opSize;
  qir_Arg count;
  if (shape == kEbCL || shape == kEvCL)
    count = qir_ArgQG(QIR_QG_RCX);
  else if (shape == kEb1 || shape == kEv1)
    count = qir_ArgS(1);
  else
    count = qir_ArgS(insn->imm[0]);
  if (!qfx86_RmIsMemory(insn)) {
    const qir_Arg value = qfx86_ReadRmOperand(h, size);
    const qir_Arg dst = qfx86_AllocRmDst(h, size);
    qfx86_EmitMcall(block, 0, rcl ? kQfx86McallRclReg : kQfx86McallRcrReg, kQfx86CarryOverflow,
                    value, count, qir_ArgS(size), kQirNoArg, kQirNoArg);
    qir_EmitGetres(block, dst);
    qfx86_CommitRmDstSized(h, size, dst);
    return;
  }
  // The routine reads and writes guest memory itself and may fault: eip first.
  qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, ctx->insnAddr_),
            qir_ArgQG(QIR_QG_EIP));
  const qir_Arg ea = qfx86_EffAddrNoSegment(block, ctx, insn);
  qfx86_EmitMcall(block, 0, rcl ? kQfx86McallRclMem : kQfx86McallRcrMem, kQfx86CarryOverflow, ea,
                  qir_ArgS(insn->segment), count, qir_ArgS(size), kQirNoArg);
}

// shld, shrd. The flag operand carries the last bit shifted out in its top bit, the count
// in its low bits and, for shrd, the direction mark the flags runtime needs for OF.
void HandleDoubleShift(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const bool wide = size == 8;
  const bool right = insn->form == QFX86_SHRD_EVGVIB || insn->form == QFX86_SHRD_EVGVCL;
  const bool byCl = insn->form == QFX86_SHLD_EVGVCL || insn->form == QFX86_SHRD_EVGVCL;
  const uint32_t w = wide ? 64 : 32;
  const bool mem = qfx86_RmIsMemory(insn);
  const uint32_t immCount = insn->imm[0] & CountMask(size);

  if (!byCl && immCount == 0) {
    // Nothing moves and the flags stay; a memory operand is still read and written, and a
    // 32-bit register in 64-bit code still has its upper half cleared.
    if (mem) {
      const qir_Arg address = qfx86_GetMemAddr(block, ctx, insn, size);
      const qir_Arg d = qfx86_ReadRmZext(h, address);
      qfx86_CommitRmDst(h, d, address);
    } else if (size == 4 && qfx86_IsLongMode(insn)) {
      const qir_Arg r = qir_ArgQG(qir_GuestReg(qfx86_RegNumber(insn->rm)));
      qir_Emit1(block, QIR_MOV32, r, r);
    }
    return;
  }

  const qir_Arg s = qfx86_ReadRegZext(h, size, insn->reg);
  const qir_Arg address = mem ? qfx86_GetMemAddr(block, ctx, insn, size) : kQirNoArg;
  const qir_Arg d = qfx86_ReadRmZext(h, address);
  const qir_Arg dst = qfx86_AllocRmDst(h, size);

  qir_Arg n, m;
  if (byCl) {
    n = qir_NewVreg(block);
    m = qir_NewVreg(block);
    qir_Emit2(block, QIR_AND32, qir_ArgQG(QIR_QG_RCX), qir_ArgS(CountMask(size)), n);
    qir_Emit2(block, QIR_SUB32, qir_ArgS(w), n, m);
  } else {
    n = qir_ArgS(immCount);
    m = qir_ArgS(w - immCount);
  }
  // Counts are below 64, so the direction mark in bit 8 never mixes with them.
  const uint32_t dirMark = right ? 1u << kMsemShdRightBit : 0;
  const qir_Arg vc = qir_NewVreg(block);
  const qir_Arg vf = qir_NewVreg(block);
  // The flag operand: Vf = Vc | n, with the direction mark folded into a literal count.
  auto emitFlagOperand = [&](uint16_t or32) {
    if (byCl || dirMark == 0) {
      qir_Emit2(block, or32, vc, n, vf);
      if (dirMark == 0) return vf;
      const qir_Arg marked = qir_NewVreg(block);
      qir_Emit2(block, or32, vf, qir_ArgS(dirMark), marked);
      return marked;
    }
    qir_Emit2(block, or32, vc, qir_ArgS(immCount | dirMark), vf);
    return vf;
  };

  qir_Arg flagOperand;
  if (size == 2) {
    // Both operands in one 32-bit word, the shifted-in bits next to the destination.
    const qir_Arg hi = qir_NewVreg(block);
    const qir_Arg x = qir_NewVreg(block);
    const qir_Arg vo = qir_NewVreg(block);
    qir_Emit2(block, QIR_SHL32, right ? s : d, qir_ArgS(16), hi);
    qir_Emit2(block, QIR_OR32, hi, right ? d : s, x);
    if (right) {
      qir_Emit3(block, QIR_EXTR32, x, x, n, dst);
      qfx86_CommitRmDst(h, dst, address);
      qir_Emit2(block, QIR_SHL32, x, m, vo);
      qir_Emit2(block, QIR_AND32, vo, qir_MakeLiteral(block, 0x80000000u), vc);
      flagOperand = emitFlagOperand(QIR_OR32);
    } else {
      qir_Emit2(block, QIR_SHR32, x, m, vo);
      qir_Emit2(block, QIR_SHL32, vo, qir_ArgS(31), vc);
      flagOperand = emitFlagOperand(QIR_OR32);
      const qir_Arg up = qir_NewVreg(block);
      qir_Emit2(block, QIR_SHL32, x, n, up);
      qir_Emit2(block, QIR_SHR32, up, qir_ArgS(16), dst);
      qfx86_CommitRmDst(h, dst, address);
    }
  } else {
    qir_Arg old = d;
    if (dst == d) {
      old = qir_NewVreg(block);
      qir_Emit1(block, qfx86_OpPair(QIR_MOV32, wide), d, old);
    }
    const qir_Arg vo = qir_NewVreg(block);
    if (right) {
      qir_Emit3(block, qfx86_OpPair(QIR_EXTR32, wide), s, d, n, dst);
      qfx86_CommitRmDst(h, dst, address);
      qir_Emit2(block, qfx86_OpPair(QIR_SHL32, wide), old, m, vo);
      qir_Emit2(block, qfx86_OpPair(QIR_AND32, wide), vo,
                qir_MakeLiteral(block, wide ? 0x8000000000000000ull : 0x80000000ull), vc);
    } else {
      qir_Emit3(block, qfx86_OpPair(QIR_EXTR32, wide), d, s, m, dst);
      qfx86_CommitRmDst(h, dst, address);
      qir_Emit2(block, qfx86_OpPair(QIR_SHR32, wide), old, m, vo);
      qir_Emit2(block, qfx86_OpPair(QIR_SHL32, wide), vo, qir_ArgS(w - 1), vc);
    }
    flagOperand = emitFlagOperand(qfx86_OpPair(QIR_OR32, wide));
  }
  qfx86_EmitCalcflags(block, QIR_OCP_X86_SHD16 + qfx86_Log2Size(size) - 1, dst, flagOperand,
                      kQfx86AllFlags);
}

// shlx, shrx, sarx, rorx: no flags; the destination register is written whole.
void HandleBmiShift(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize == 8 ? 8 : 4;
  const bool wide = size == 8;
  const qir_Arg dst = qir_ArgQG(qir_GuestReg(qfx86_RegNumber(insn->reg)));
  if (insn->form == QFX86_RORX_GYEYIB) {
    const qir_Arg value = qfx86_ReadRmOperand(h, size);
    qir_Emit2(block, qfx86_OpPair(QIR_ROR32, wide), value, qir_ArgS(insn->imm[0] & CountMask(size)),
              dst);
    return;
  }
  const qir_Arg count = qfx86_ReadReg(h, size, insn->vvvv);
  const qir_Arg value = qfx86_ReadRmOperand(h, size);
  const qir_Arg masked = qir_NewVreg(block);
  qir_Emit2(block, qfx86_OpPair(QIR_AND32, wide), count, qir_ArgS(CountMask(size)), masked);
  const uint16_t op32 = insn->form == QFX86_SHLX_GYEYBY   ? QIR_SHL32
                        : insn->form == QFX86_SHRX_GYEYBY ? QIR_SHR32
                                                          : QIR_SAR32;
  qir_Emit2(block, qfx86_OpPair(op32, wide), value, masked, dst);
}

}  // namespace

qir_Arg qfx86_ReadShiftCountCl(qir_Block* block, const qfx86_DecodedInsn* insn) {
  const qir_Arg count = qir_NewVreg(block);
  // CL & 31, or CL & 63 for a 64-bit operand: start 0, length 5 or 6.
  const uint32_t spec = (insn->opSize == 8 ? 6u : 5u) << 16;
  qir_Emit2(block, QIR_GETF32, qir_MakeLiteral(block, spec), qir_ArgQG(QIR_QG_RCX), count);
  return count;
}

void qfx86_RegisterShiftHandlers(qfx86_Handler* table) {
  for (uint32_t f = QFX86_SHL_EBIB; f < QFX86_RCL_EBIB; ++f) table[f] = HandleShiftRotate;
  for (uint32_t f = QFX86_RCL_EBIB; f <= QFX86_RCR_EVCL; ++f) table[f] = HandleRotateCarry;
  table[QFX86_SHLD_EVGVIB] = table[QFX86_SHLD_EVGVCL] = HandleDoubleShift;
  table[QFX86_SHRD_EVGVIB] = table[QFX86_SHRD_EVGVCL] = HandleDoubleShift;
  table[QFX86_SHLX_GYEYBY] = table[QFX86_SHRX_GYEYBY] = HandleBmiShift;
  table[QFX86_SARX_GYEYBY] = table[QFX86_RORX_GYEYIB] = HandleBmiShift;
}

QFX86_BUILD_END
