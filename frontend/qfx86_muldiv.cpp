// Multiplications and divisions. Multiplications are always inline: the low half with
// mul32/mul64, the high half with the high-multiply opcodes, the flags from one calcflags
// of the multiply OCP codes. Divisions are inline only for 32- and 64-bit operands in
// 64-bit code and only on the fast path; a zero divisor raises #DE there, and every case
// the host division cannot do alone goes to the runtime's division routine.
#include "frontend/qfx86_emit.h"
#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_mcallid.h"

QFX86_BUILD_BEGIN

QFX86_MCALL_ID(kMcallFaultDe, "Fault (#DE)", 16);
QFX86_MCALL_ID(kMcallUDiv16By8, "UDiv16By8", 47);
QFX86_MCALL_ID(kMcallSDiv16By8, "SDiv16By8", 48);
QFX86_MCALL_ID(kMcallUDiv128By64, "UDiv128By64", 53);
QFX86_MCALL_ID(kMcallSDiv128By64, "SDiv128By64", 54);
// The routines alternate unsigned/signed by doubling width.
static_assert(qfx86_McallIdOf("UDiv32By16") == kMcallUDiv16By8 + 2 &&
              qfx86_McallIdOf("SDiv64By32") == kMcallSDiv16By8 + 4 &&
              kMcallUDiv128By64 == kMcallUDiv16By8 + 6 && kMcallSDiv128By64 == kMcallSDiv16By8 + 6);

static_assert(QIR_OCP_SMUL8 == 71 && QIR_OCP_UMUL8 == 75 && QIR_OCP_SMUL64 == QIR_OCP_SMUL8 + 3 &&
              QIR_OCP_UMUL64 == QIR_OCP_UMUL8 + 3);
static_assert(QIR_MUL64 == QIR_MUL32 + 1 && QIR_UMMUL64 == QIR_UMMUL32 + 1 &&
              QIR_SMMUL64 == QIR_SMMUL32 + 1 && QIR_UDIV64 == QIR_UDIV32 + 1 &&
              QIR_UMOD64 == QIR_UMOD32 + 1 && QIR_SDIV64 == QIR_SDIV32 + 1 &&
              QIR_SMOD64 == QIR_SMOD32 + 1 && QIR_MOV64 == QIR_MOV32 + 1);

namespace {

const qir_Arg kRax = qir_ArgQG(QIR_QG_RAX);
const qir_Arg kRdx = qir_ArgQG(QIR_QG_RDX);

// The 32-bit opcode, or its 64-bit partner for size 8.
uint16_t Sized(qir_OperName op32, uint32_t size) { return uint16_t(size == 8 ? op32 + 1 : op32); }

// AX := AL * r/m8.
void EmitByteMul(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                 bool isSigned) {
  qfx86_HandlerArgs a{block, insn, ctx};
  qir_Arg m = qfx86_ReadRmOperand(a, 1);
  qir_Arg x = qir_NewVreg(block);
  qir_Arg y;
  if (isSigned) {
    qir_Emit1(block, QIR_SXT8_32, kRax, x);
    y = qir_NewVreg(block);
    qir_Emit1(block, QIR_SXT8_32, m, y);
  } else {
    qir_Emit1(block, QIR_ZXT8, kRax, x);
    if (qfx86_RmIsMemory(insn)) {
      y = m;  // the byte load zero-extends already
    } else {
      y = qir_NewVreg(block);
      qir_Emit1(block, QIR_ZXT8, m, y);
    }
  }
  qir_Emit3Flags(block, QIR_CALCFLAGS, qir_ArgS(isSigned ? QIR_OCP_SMUL8 : QIR_OCP_UMUL8), x, y,
                 kQirNoArg, kQfx86AllFlags);
  qir_Arg p = qir_NewVreg(block);
  qir_Emit2(block, QIR_MUL32, x, y, p);
  qir_Emit3(block, QIR_INSF, qir_MakeLiteral(block, 0x100000), p, kRax, kRax);
}

// rDX:rAX := rAX * r/m at sizes 2, 4 and 8.
void EmitAccMul(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                bool isSigned) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  qir_Arg m = qfx86_ReadRmOperand(a, s);
  bool wide = s >= 4;
  qir_Arg lo = wide ? kRax : qir_NewVreg(block);
  qir_Arg hi = wide ? kRdx : qir_NewVreg(block);
  uint32_t ocpBase = isSigned ? QIR_OCP_SMUL8 : QIR_OCP_UMUL8;
  if (!wide) {
    qir_Arg x = qir_NewVreg(block);
    qir_Emit1(block, isSigned ? QIR_SXT16_32 : QIR_ZXT16, kRax, x);
    qir_Arg y;
    if (!isSigned && qfx86_RmIsMemory(insn)) {
      y = m;
    } else {
      y = qir_NewVreg(block);
      qir_Emit1(block, isSigned ? QIR_SXT16_32 : QIR_ZXT16, m, y);
    }
    qir_Emit3Flags(block, QIR_CALCFLAGS, qir_ArgS(ocpBase + 1), x, y, kQirNoArg, kQfx86AllFlags);
    qir_Emit2(block, QIR_MUL32, x, y, lo);
    qir_Emit2(block, QIR_SHR32, lo, qir_ArgS(16), hi);
  } else {
    qir_Emit3Flags(block, QIR_CALCFLAGS, qir_ArgS(ocpBase + qfx86_Log2Size(s)), kRax, m, kQirNoArg,
                   kQfx86AllFlags);
    // The low product waits in a temporary until the high half has read rax.
    qir_Arg t = qir_NewVreg(block);
    qir_Emit2(block, Sized(QIR_MUL32, s), kRax, m, t);
    qir_Emit2(block, Sized(isSigned ? QIR_SMMUL32 : QIR_UMMUL32, s), kRax, m, hi);
    qir_Emit1(block, Sized(QIR_MOV32, s), t, lo);
  }
  qfx86_MergeRaxDst(a, s, lo);
  qfx86_MergeRegDst(a, s, QIR_QG_RDX, hi);
}

// An 8-bit immediate sign-extended: a short literal below 0x10000, else a pool entry of
// all 64 bits.
qir_Arg SignedImm(qir_Block* block, const qfx86_DecodedInsn* insn) {
  return qir_MakeLiteral(block, qfx86_ImmValueSext(insn));
}

}  // namespace

void qfx86_EmitImul(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn, qir_Arg x,
                    qir_Arg y) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  if (s == 2) {
    qir_Arg wx = qir_NewVreg(block);
    qir_Emit1(block, QIR_SXT16_32, x, wx);
    qir_Arg wy = qir_NewVreg(block);
    qir_Emit1(block, QIR_SXT16_32, y, wy);
    x = wx;
    y = wy;
  }
  qir_Arg d = qfx86_AllocRegDst(a, s, insn->reg);
  // Before the multiplication, so it still sees the factors when d is one of them.
  qir_Emit3Flags(block, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_SMUL8 + qfx86_Log2Size(s)), x, y, kQirNoArg,
                 kQfx86AllFlags);
  qir_Emit2(block, Sized(QIR_MUL32, s), x, y, d);
  qfx86_MergeRegDst(a, s, insn->reg, d);
}

void qfx86_HandleMulByte(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitByteMul(block, ctx, insn, false);
}

void qfx86_HandleImulByte(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitByteMul(block, ctx, insn, true);
}

void qfx86_HandleMulAx(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitAccMul(block, ctx, insn, false);
}

void qfx86_HandleImulAx(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitAccMul(block, ctx, insn, true);
}

void qfx86_HandleImulRegRm(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  qir_Arg x = qir_ArgQG(qir_GuestReg(insn->reg));
  qir_Arg y = qfx86_ReadRmOperand(a, insn->opSize);
  qfx86_EmitImul(block, ctx, insn, x, y);
}

void qfx86_HandleImulImm8(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  qir_Arg x = qfx86_ReadRmOperand(a, insn->opSize);
  qfx86_EmitImul(block, ctx, insn, x, SignedImm(block, insn));
}

void qfx86_HandleImulImm(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  qir_Arg x = qfx86_ReadRmOperand(a, insn->opSize);
  qfx86_EmitImul(block, ctx, insn, x, SignedImm(block, insn));
}

void qfx86_HandleMulx(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize == 8 ? 8 : 4;
  qir_Arg m = qfx86_ReadRmOperand(a, s);
  qir_Arg hi = qir_ArgQG(qir_GuestReg(insn->reg));
  qir_Arg lo = qir_ArgQG(qir_GuestReg(insn->vvvv));
  if (hi == lo) {
    qir_Emit2(block, Sized(QIR_UMMUL32, s), kRdx, m, hi);
    return;
  }
  qir_Arg t = qir_NewVreg(block);
  qir_Emit2(block, Sized(QIR_MUL32, s), kRdx, m, t);
  qir_Emit2(block, Sized(QIR_UMMUL32, s), kRdx, m, hi);
  qir_Emit1(block, Sized(QIR_MOV32, s), t, lo);
}

namespace {

// The previous instruction of the block is cwd/cdq/cqo at the same operand size, so rDX
// is known to be the sign extension of rAX.
bool FollowsSignExtension(const qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  if (ctx->blockInsns_ == nullptr || insn <= ctx->blockInsns_) return false;
  const qfx86_DecodedInsn* prev = insn - 1;
  return prev->form == QFX86_CWD && prev->opSize == insn->opSize;
}

void EmitDivision(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                  bool isSigned) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  uint32_t log2 = qfx86_Log2Size(s);
  uint32_t mcall = (isSigned ? kMcallSDiv16By8 : kMcallUDiv16By8) + 2 * log2;
  qir_Arg x = qfx86_ReadRmOperand(a, s);
  if ((insn->flags & QFX86_INSN_CODE64) == 0 || s < 4) {
    qfx86_EmitMcallSyncIp(block, ctx, mcall, x);
    return;
  }
  qir_Arg dx = qfx86_ReadReg(a, s, QIR_QG_RDX);
  uint64_t next = ctx->insnAddr_ + insn->length;
  qir_Arg kNext = qir_MakeCodeLiteral(block, next);
  qir_Arg kHere = qir_MakeCodeLiteral(block, ctx->insnAddr_);
  qir_Emit1(block, QIR_MOV64, kHere, qir_ArgQG(QIR_QG_EIP));
  if (s == 4) {
    // Only the low half of a register divisor counts.
    qir_Arg low = qir_NewVreg(block);
    qir_Emit1(block, QIR_MOV32, x, low);
    x = low;
  }
  qir_Emit3(block, QIR_MFALLBACKZ, qir_ArgS(kMcallFaultDe), x, qir_ArgS(0), kQirNoArg);
  qir_Arg wide = dx;
  if (isSigned) {
    // rAX at the most negative value may overflow with a divisor of -1.
    qir_Arg b = qir_NewVreg(block);
    uint64_t minValue = s == 8 ? 0x8000000000000000ull : 0xFFFFFFFF80000000ull;
    qir_Emit3(block, Sized(QIR_BCMP32, s), qir_ArgS(QIR_BCMP_COND_INT_E), kRax,
              qir_MakeLiteral(block, minValue), b);
    if (!FollowsSignExtension(ctx, insn)) {
      qir_Arg sign = qir_NewVreg(block);
      qir_Emit2(block, Sized(QIR_SAR32, s), kRax, qir_ArgS(8 * s - 1), sign);
      qir_Arg diff = qir_NewVreg(block);
      qir_Emit2(block, Sized(QIR_XOR32, s), sign, dx, diff);
      qir_Arg any = qir_NewVreg(block);
      qir_Emit2(block, Sized(QIR_OR32, s), diff, b, any);
      b = any;
    }
    wide = b;
  }
  // The fallback takes its arguments from the putargs right before it.
  qir_Emit2(block, QIR_PUTARG, x, qir_ArgS(0), kQirNoArg);
  qir_Emit3(block, QIR_MFALLBACKNZ, qir_ArgS(mcall), wide, kNext, kQirNoArg);
  qir_OperName divOp = isSigned ? QIR_SDIV32 : QIR_UDIV32;
  qir_OperName modOp = isSigned ? QIR_SMOD32 : QIR_UMOD32;
  if (x == kRdx) {
    // The quotient still divides by the old rdx.
    qir_Arg t = qir_NewVreg(block);
    qir_Emit2(block, Sized(modOp, s), kRax, x, t);
    qir_Emit2(block, Sized(divOp, s), kRax, x, kRax);
    qir_Emit1(block, Sized(QIR_MOV32, s), t, kRdx);
  } else {
    qir_Emit2(block, Sized(modOp, s), kRax, x, kRdx);
    qir_Emit2(block, Sized(divOp, s), kRax, x, kRax);
  }
}

}  // namespace

void qfx86_HandleDiv(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitDivision(block, ctx, insn, false);
}

void qfx86_HandleIdiv(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitDivision(block, ctx, insn, true);
}

void qfx86_RegisterMulDivHandlers(qfx86_Handler* table) {
  table[QFX86_MUL_ALEB] = qfx86_HandleMulByte;
  table[QFX86_IMUL_ALEB] = qfx86_HandleImulByte;
  table[QFX86_MUL_EAXEV] = qfx86_HandleMulAx;
  table[QFX86_IMUL_EAXEV] = qfx86_HandleImulAx;
  table[QFX86_IMUL_GVEV] = qfx86_HandleImulRegRm;
  table[QFX86_IMUL_GVEVIB] = qfx86_HandleImulImm8;
  table[QFX86_IMUL_GVEVIZ] = qfx86_HandleImulImm;
  table[QFX86_MULX_BYGYEDXEY] = qfx86_HandleMulx;
  table[QFX86_DIV_ALEB] = qfx86_HandleDiv;
  table[QFX86_DIV_EAXEV] = qfx86_HandleDiv;
  table[QFX86_IDIV_ALEB] = qfx86_HandleIdiv;
  table[QFX86_IDIV_EAXEV] = qfx86_HandleIdiv;
}

QFX86_BUILD_END
