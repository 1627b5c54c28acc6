// Condition, flag and conversion handlers: setcc and cmovcc, the flag instructions, lahf
// and sahf, the accumulator widenings, the fences and the instructions that translate to
// nothing. Conditions are never evaluated here: setcc and cmovcc hand the condition to a
// mergecc oper, which the mapper evaluates from the lazy flags. Flag writes go through
// calcflags with the setflag OCP so they join the lazy-flags scheme like any other
// flag-defining operation.
#include "frontend/qfx86_emit.h"
#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_intops.h"
#include "frontend/qfx86_mcallid.h"

QFX86_BUILD_BEGIN

QFX86_MCALL_ID(kMcallSahf, "Sahf", 29);
static_assert(QIR_OCP_SETFLAG == 94);

namespace {

const qir_Arg kRax = qir_ArgQG(QIR_QG_RAX);

// Flag indices of getflag and setflag.
enum : uint32_t { kFlagCarry = 0, kFlagZero = 2, kFlagSign = 3, kFlagParity = 5, kFlagAux = 6 };

// insf specs: 1 bit into bit n, and the byte into AH.
constexpr uint64_t InsertBitAt(uint32_t bit) { return 0x10000u | (bit << 8); }
constexpr uint64_t kInsertAh = 0x80800;

// Whether guest register qg holds zero at the end of the block so far: cleared by a
// 32- or 64-bit xor with itself a few opers back, with only flag computations, loads and
// address arithmetic into other registers since (no join, exit or call between).
bool ClearedBefore(const qir_Block* block, qir_Arg qg) {
  uint32_t n = block->operCount_ < kQirMaxOpers ? block->operCount_ : kQirMaxOpers;
  for (uint32_t seen = 0; n > 0 && seen < 8; --n, ++seen) {
    const qir_Oper& o = block->opers_[n - 1];
    if ((o.opcode_ == QIR_XOR32 || o.opcode_ == QIR_XOR64) && o.op1_ == qg && o.op2_ == qg)
      return o.res_ == qg;
    if (o.res_ == qg) return false;
    switch (o.opcode_) {
      case QIR_CALCFLAGS:
      case QIR_LEA32: case QIR_LEA64:
      case QIR_LOAD8: case QIR_LOAD16: case QIR_LOAD32: case QIR_LOAD64:
        break;
      default:
        return false;
    }
  }
  return false;
}

}  // namespace

template <qir_Cond kCond>
void qfx86_HandleSetcc(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  // `xor r, r` then `setcc r8` (the usual boolean result): the byte lands in a register
  // that is zero, so the 0 or 1 is the whole register.
  if ((insn->flags & QFX86_INSN_MEM) == 0 && !qfx86_IsHighByteReg(insn->rm)) {
    const qir_Arg reg = qir_ArgQG(qir_GuestReg(qfx86_RegNumber(insn->rm)));
    if (ClearedBefore(block, reg)) {
      qir_Emit3(block, QIR_MERGECC32, qir_ArgS(1), qir_ArgS(0), qir_ArgS(kCond), reg);
      return;
    }
  }
  qir_Arg d = qir_NewVreg(block);
  qir_Emit3(block, QIR_MERGECC32, qir_ArgS(1), qir_ArgS(0), qir_ArgS(kCond), d);
  qfx86_CommitRmDstSized(a, 1, d);
}

template <qir_Cond kCond>
void qfx86_HandleCmovcc(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  // A memory source is loaded whether or not the condition holds, as on x86.
  qir_Arg n = qfx86_ReadRmOperand(a, s);
  qir_Arg o = qfx86_ReadReg(a, s, insn->reg);
  qir_Arg d = qfx86_AllocRegDst(a, s, insn->reg);
  // A 32-bit destination is written either way, so its upper half is cleared even when
  // the condition is false.
  qir_Emit3(block, s == 8 ? QIR_MERGECC64 : QIR_MERGECC32, n, o, qir_ArgS(kCond), d);
  qfx86_MergeRegDst(a, s, insn->reg, d);
}

namespace {

void EmitSetCarry(qir_Block* block, qir_Arg value) {
  qir_Emit3Flags(block, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_SETFLAG), qir_ArgS(kFlagCarry), value,
                 kQirNoArg, QIR_FLAG_XC);
}

}  // namespace

void qfx86_HandleStd(qir_Block* block, qfx86_Context*, const qfx86_DecodedInsn*) {
  // The direction flag is a guest register of its own, outside the lazy flags.
  qir_Emit1(block, QIR_MOV32, qir_ArgS(1), qir_ArgQG(QIR_QG_EFLAGS_D));
}

void qfx86_HandleCld(qir_Block* block, qfx86_Context*, const qfx86_DecodedInsn*) {
  qir_Emit1(block, QIR_MOV32, qir_ArgS(0), qir_ArgQG(QIR_QG_EFLAGS_D));
}

void qfx86_HandleStc(qir_Block* block, qfx86_Context*, const qfx86_DecodedInsn*) {
  EmitSetCarry(block, qir_ArgS(1));
}

void qfx86_HandleClc(qir_Block* block, qfx86_Context*, const qfx86_DecodedInsn*) {
  EmitSetCarry(block, qir_ArgS(0));
}

void qfx86_HandleCmc(qir_Block* block, qfx86_Context*, const qfx86_DecodedInsn*) {
  qir_Arg f = qir_NewVreg(block);
  qir_Emit1(block, QIR_GETFLAG, qir_ArgS(kFlagCarry), f);
  qir_Arg n = qir_NewVreg(block);
  qir_Emit2(block, QIR_XOR32, qir_ArgS(1), f, n);
  EmitSetCarry(block, n);
}

void qfx86_HandleLahf(qir_Block* block, qfx86_Context*, const qfx86_DecodedInsn*) {
  // A scalar SSE compare leaves pfcmp + calcflags(fcmp): the mapper can load AH straight
  // from the compare result.
  uint32_t n = block->operCount_;
  if (n >= 2 && n <= kQirMaxOpers && block->opers_[n - 2].opcode_ == QIR_PFCMP) {
    qir_Emit1(block, QIR_LOADFLAGS, qir_MakeLiteral(block, kInsertAh), kRax);
    return;
  }
  // AH = SF ZF 0 AF 0 PF 1 CF from bit 7 down; bit 1 of the flags image is always set.
  static constexpr struct {
    uint32_t flag;
    uint32_t bit;
  } kLayout[] = {{kFlagCarry, 0}, {kFlagParity, 2}, {kFlagAux, 4}, {kFlagZero, 6}, {kFlagSign, 7}};
  qir_Arg image = qir_NewVreg(block);
  qir_Emit1(block, QIR_MOV32, qir_ArgS(2), image);
  for (const auto& l : kLayout) {
    qir_Arg f = qir_NewVreg(block);
    qir_Emit1(block, QIR_GETFLAG, qir_ArgS(l.flag), f);
    qir_Arg next = qir_NewVreg(block);
    qir_Emit3(block, QIR_INSF, qir_MakeLiteral(block, InsertBitAt(l.bit)), f, image, next);
    image = next;
  }
  qir_Emit3(block, QIR_INSF, qir_MakeLiteral(block, kInsertAh), image, kRax, kRax);
}

void qfx86_HandleSahf(qir_Block* block, qfx86_Context*, const qfx86_DecodedInsn*) {
  // The routine reads AH from the guest state and sets every status flag but OF.
  qfx86_EmitMcall(block, 0, kMcallSahf,
                  QIR_FLAG_XC | QIR_FLAG_Z | QIR_FLAG_S | QIR_FLAG_P | QIR_FLAG_A);
}

void qfx86_HandleCwd(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  qir_Arg d = qfx86_AllocRegDst(a, s, QIR_QG_RDX);
  if (s == 2) {
    qir_Arg t = qir_NewVreg(block);
    qir_Emit2(block, QIR_SHL32, kRax, qir_ArgS(16), t);
    qir_Emit2(block, QIR_SAR32, t, qir_ArgS(31), d);
  } else if (s == 4) {
    qir_Emit2(block, QIR_SAR32, kRax, qir_ArgS(31), d);
  } else {
    qir_Emit2(block, QIR_SAR64, kRax, qir_ArgS(63), d);
  }
  qfx86_MergeRegDst(a, s, QIR_QG_RDX, d);
}

void qfx86_HandleCbw(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  if (s == 2) {
    qir_Arg v = qir_NewVreg(block);
    qir_Emit1(block, QIR_SXT8_32, kRax, v);
    qfx86_MergeRaxDst(a, 2, v);
  } else if (s == 4) {
    qir_Emit1(block, QIR_SXT16_32, kRax, kRax);
  } else {
    qir_Emit1(block, QIR_SXT32_64, kRax, kRax);
  }
}

// Barrier bits: 0 full barrier, 1 store barrier.
void qfx86_HandleMfence(qir_Block* block, qfx86_Context*, const qfx86_DecodedInsn*) {
  qir_Emit1(block, QIR_BARRIER, qir_ArgS(3), kQirNoArg);
}

void qfx86_HandleLfence(qir_Block* block, qfx86_Context*, const qfx86_DecodedInsn*) {
  qir_Emit1(block, QIR_BARRIER, qir_ArgS(1), kQirNoArg);
}

void qfx86_HandleSfence(qir_Block* block, qfx86_Context*, const qfx86_DecodedInsn*) {
  qir_Emit1(block, QIR_BARRIER, qir_ArgS(2), kQirNoArg);
}

// nop, the multi-byte nop (its memory operand is never touched) and pause.
void qfx86_HandleNop(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*) {}

void qfx86_HandleWait(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*) {}

namespace {

struct CondForms {
  qfx86_FormId setcc;
  qfx86_FormId cmovcc;
};

// Indexed by qir_Cond.
constexpr CondForms kCondForms[] = {
    {QFX86_SETE_EB, QFX86_CMOVE_GVEV}, {QFX86_SETNE_EB, QFX86_CMOVNE_GVEV},
    {QFX86_SETO_EB, QFX86_CMOVO_GVEV}, {QFX86_SETNO_EB, QFX86_CMOVNO_GVEV},
    {QFX86_SETS_EB, QFX86_CMOVS_GVEV}, {QFX86_SETNS_EB, QFX86_CMOVNS_GVEV},
    {QFX86_SETB_EB, QFX86_CMOVB_GVEV}, {QFX86_SETNB_EB, QFX86_CMOVNB_GVEV},
    {QFX86_SETA_EB, QFX86_CMOVA_GVEV}, {QFX86_SETNA_EB, QFX86_CMOVNA_GVEV},
    {QFX86_SETL_EB, QFX86_CMOVL_GVEV}, {QFX86_SETNL_EB, QFX86_CMOVNL_GVEV},
    {QFX86_SETG_EB, QFX86_CMOVG_GVEV}, {QFX86_SETNG_EB, QFX86_CMOVNG_GVEV},
    {QFX86_SETP_EB, QFX86_CMOVP_GVEV}, {QFX86_SETNP_EB, QFX86_CMOVNP_GVEV},
};
static_assert(sizeof kCondForms / sizeof kCondForms[0] == QIR_COND_NP_X86 + 1,
              "one setcc and one cmovcc form per x86 condition");

template <uint32_t kCond = 0>
void RegisterConditional(qfx86_Handler* table) {
  if constexpr (kCond <= QIR_COND_NP_X86) {
    table[kCondForms[kCond].setcc] = qfx86_HandleSetcc<qir_Cond(kCond)>;
    table[kCondForms[kCond].cmovcc] = qfx86_HandleCmovcc<qir_Cond(kCond)>;
    RegisterConditional<kCond + 1>(table);
  }
}

}  // namespace

void qfx86_RegisterCondHandlers(qfx86_Handler* table) {
  RegisterConditional(table);
  table[QFX86_STD] = qfx86_HandleStd;
  table[QFX86_CLD] = qfx86_HandleCld;
  table[QFX86_CMC] = qfx86_HandleCmc;
  table[QFX86_STC] = qfx86_HandleStc;
  table[QFX86_CLC] = qfx86_HandleClc;
  table[QFX86_LAHF] = qfx86_HandleLahf;
  table[QFX86_SAHF] = qfx86_HandleSahf;
  table[QFX86_CWD] = qfx86_HandleCwd;
  table[QFX86_CBW] = qfx86_HandleCbw;
  table[QFX86_MFENCE] = qfx86_HandleMfence;
  table[QFX86_LFENCE] = qfx86_HandleLfence;
  table[QFX86_SFENCE] = qfx86_HandleSfence;
  table[QFX86_NOP] = qfx86_HandleNop;
  table[QFX86_NOP_EV] = qfx86_HandleNop;
  table[QFX86_PAUSE] = qfx86_HandleNop;
  table[QFX86_WAIT] = qfx86_HandleWait;
}

QFX86_BUILD_END
