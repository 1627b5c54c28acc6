// x87 arithmetic, compares and conditional moves, all inline on doubles. The only runtime
// help is "Fcmp(fsw)", which turns a compare result into C0, C2 and C3; the compares into
// EFLAGS record the compare as the lazy-flags kind fcmp.
#include "frontend/qfx86_mcallid.h"
#include "frontend/qfx86_x87.h"
#include "frontend/qfx86_x87ops.h"

QFX86_BUILD_BEGIN

QFX86_MCALL_ID(kMcallFcmpFsw, "Fcmp(fsw)", 202);

namespace {

qfx86_X87Cache* Cache(qfx86_Context* ctx) { return &ctx->x87Cache_; }
uint32_t StIndex(const qfx86_DecodedInsn* insn) { return insn->rm & 7; }

qir_Arg Binary(qir_Block* block, uint16_t op, qir_Arg a, qir_Arg b) {
  const qir_Arg v = qir_NewVreg(block);
  qir_Emit2(block, op, a, b, v);
  return v;
}

// Where the operands come from and the result goes.
enum class Shape : uint8_t {
  kSt0Sti,   // ST(0) := ST(0) op ST(i)
  kStiSt0,   // ST(i) := ST(i) op ST(0)
  kStiSt0P,  // the same, then pop
  kMemory,   // ST(0) := ST(0) op memory
};

// kReverse swaps the sources (fsubr, fdivr and their forms). The sources are read in the
// operation's order, except that a memory form reads ST(0) before the memory operand.
template <uint16_t kOp, Shape kShape, bool kReverse, qir_Arg (*kLoad)(const qfx86_HandlerArgs&) = nullptr>
void HandleArith(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_X87Cache* c = Cache(ctx);
  const uint32_t i = StIndex(insn);
  qir_Arg a, b;
  uint32_t dest = 0;
  if constexpr (kShape == Shape::kMemory) {
    const qir_Arg st0 = qfx86_X87ReadSt0(c);
    const qir_Arg m = kLoad(qfx86_HandlerArgs{block, insn, ctx});
    a = kReverse ? m : st0;
    b = kReverse ? st0 : m;
  } else {
    // ST(0) first for the forward kSt0Sti and the reverse ST(i)-destination forms.
    const bool st0First = (kShape == Shape::kSt0Sti) != kReverse;
    a = st0First ? qfx86_X87ReadSt0(c) : qfx86_X87ReadSt(c, i);
    b = st0First ? qfx86_X87ReadSt(c, i) : qfx86_X87ReadSt0(c);
    if (kShape != Shape::kSt0Sti) dest = i;
  }
  qfx86_X87SetSt(c, dest, Binary(block, kOp, a, b));
  if constexpr (kShape == Shape::kStiSt0P) qfx86_X87EmitPop(c);
}

template <uint16_t kOp>
void HandleUnary(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn*) {
  qfx86_X87Cache* c = Cache(ctx);
  const qir_Arg v = qir_NewVreg(block);
  qir_Emit1(block, kOp, qfx86_X87ReadSt0(c), v);
  qfx86_X87SetSt0(c, v);
}

// ---- Compares --------------------------------------------------------------------------------

enum class Operands : uint8_t {
  kSt0Sti,  // ST(0) with ST(i)
  kMemory,  // ST(0) with memory
  kZero,    // ftst: ST(0) with +0.0
};

template <Operands kOperands, uint32_t kPops, qir_Arg (*kLoad)(const qfx86_HandlerArgs&) = nullptr>
void HandleCompare(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_X87Cache* c = Cache(ctx);
  const qir_Arg a = qfx86_X87ReadSt0(c);
  qir_Arg b;
  if constexpr (kOperands == Operands::kSt0Sti) {
    b = qfx86_X87ReadSt(c, StIndex(insn));
  } else if constexpr (kOperands == Operands::kMemory) {
    b = kLoad(qfx86_HandlerArgs{block, insn, ctx});
  } else {
    b = qir_NewVreg(block);
    qir_Emit1(block, QIR_FMOV64, qir_ArgS(0), b);
  }
  const qir_Arg cmp = Binary(block, QIR_FCMP64, a, b);
  qfx86_EmitMcall(block, 0, kMcallFcmpFsw, 0, cmp);
  for (uint32_t p = 0; p < kPops; ++p) qfx86_X87EmitPop(c);
}

// fcomi, fucomi and the popping forms: ZF, PF and CF from the compare, the other three
// cleared, through the lazy flags.
template <bool kPop>
void HandleCompareFlags(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_X87Cache* c = Cache(ctx);
  const qir_Arg a = qfx86_X87ReadSt0(c);
  const qir_Arg cmp = Binary(block, QIR_FCMP64, a, qfx86_X87ReadSt(c, StIndex(insn)));
  qir_Emit2Flags(block, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_FCMP), cmp, kQirNoArg, kQfx86AllFlags);
  if (kPop) qfx86_X87EmitPop(c);
}

// ST(0) := condition ? ST(i) : ST(0).
template <uint32_t kCond>
void HandleFcmov(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_X87Cache* c = Cache(ctx);
  const qir_Arg sti = qfx86_X87ReadSt(c, StIndex(insn));
  const qir_Arg st0 = qfx86_X87ReadSt0(c);
  const qir_Arg v = qir_NewVreg(block);
  qir_Emit3(block, QIR_FMERGECC64, sti, st0, qir_ArgS(kCond), v);
  qfx86_X87SetSt0(c, v);
}

// One arithmetic mnemonic in all its forms: register with ST(0) destination, with ST(i)
// destination, popping, and the four memory widths.
struct ArithForms {
  qfx86_FormId st0Sti, stiSt0, stiSt0Pop, fp32, fp64, i16, i32;
};

template <uint16_t kOp, bool kReverse>
void RegisterArith(qfx86_Handler* table, const ArithForms& f) {
  table[f.st0Sti] = HandleArith<kOp, Shape::kSt0Sti, kReverse>;
  table[f.stiSt0] = HandleArith<kOp, Shape::kStiSt0, kReverse>;
  table[f.stiSt0Pop] = HandleArith<kOp, Shape::kStiSt0P, kReverse>;
  table[f.fp32] = HandleArith<kOp, Shape::kMemory, kReverse, qfx86_X87LoadF32Operand>;
  table[f.fp64] = HandleArith<kOp, Shape::kMemory, kReverse, qfx86_X87LoadF64Operand>;
  table[f.i16] = HandleArith<kOp, Shape::kMemory, kReverse, qfx86_X87LoadI16Operand>;
  table[f.i32] = HandleArith<kOp, Shape::kMemory, kReverse, qfx86_X87LoadI32Operand>;
}

}  // namespace

void qfx86_RegisterX87ArithHandlers(qfx86_Handler* table) {
  // The register forms with ST(i) as destination compute ST(i) op ST(0); so fsub_SiS0 and
  // fsubr_S0Si both compute ST(i) - ST(0), into different registers.
  RegisterArith<QIR_FADD64, false>(table, {QFX86_FADD_S0SI, QFX86_FADD_SIS0, QFX86_FADDP_SIS0, QFX86_FADD_FP32,
                                           QFX86_FADD_FP64, QFX86_FIADD_I16, QFX86_FIADD_I32});
  RegisterArith<QIR_FMUL64, false>(table, {QFX86_FMUL_S0SI, QFX86_FMUL_SIS0, QFX86_FMULP_SIS0, QFX86_FMUL_FP32,
                                           QFX86_FMUL_FP64, QFX86_FIMUL_I16, QFX86_FIMUL_I32});
  RegisterArith<QIR_FSUB64, false>(table, {QFX86_FSUB_S0SI, QFX86_FSUB_SIS0, QFX86_FSUBP_SIS0, QFX86_FSUB_FP32,
                                           QFX86_FSUB_FP64, QFX86_FISUB_I16, QFX86_FISUB_I32});
  RegisterArith<QIR_FSUB64, true>(table, {QFX86_FSUBR_S0SI, QFX86_FSUBR_SIS0, QFX86_FSUBRP_SIS0, QFX86_FSUBR_FP32,
                                          QFX86_FSUBR_FP64, QFX86_FISUBR_I16, QFX86_FISUBR_I32});
  RegisterArith<QIR_FDIV64, false>(table, {QFX86_FDIV_S0SI, QFX86_FDIV_SIS0, QFX86_FDIVP_SIS0, QFX86_FDIV_FP32,
                                           QFX86_FDIV_FP64, QFX86_FIDIV_I16, QFX86_FIDIV_I32});
  RegisterArith<QIR_FDIV64, true>(table, {QFX86_FDIVR_S0SI, QFX86_FDIVR_SIS0, QFX86_FDIVRP_SIS0, QFX86_FDIVR_FP32,
                                          QFX86_FDIVR_FP64, QFX86_FIDIVR_I16, QFX86_FIDIVR_I32});
  table[QFX86_FABS] = HandleUnary<QIR_FABS64>;
  table[QFX86_FCHS] = HandleUnary<QIR_FNEG64>;
  table[QFX86_FSQRT] = HandleUnary<QIR_FSQRT64>;

  using enum Operands;
  static constexpr qfx86_FormId kCompare[] = {QFX86_FCOM_S0SI, QFX86_FUCOM_S0SI};
  static constexpr qfx86_FormId kComparePop[] = {QFX86_FCOMP_S0SI, QFX86_FUCOMP_S0SI};
  static constexpr qfx86_FormId kComparePop2[] = {QFX86_FCOMPP_S0SI, QFX86_FUCOMPP_S0SI};
  qfx86_SetHandlers(table, kCompare, HandleCompare<kSt0Sti, 0>);
  qfx86_SetHandlers(table, kComparePop, HandleCompare<kSt0Sti, 1>);
  qfx86_SetHandlers(table, kComparePop2, HandleCompare<kSt0Sti, 2>);
  // The register forms of the 0xdc and 0xde escapes' compare rows are the CPU's aliases of
  // fcom and fcomp st(i): ST(0) is compared with ST(i), as there.
  table[QFX86_FCOM_SIS0] = HandleCompare<kSt0Sti, 0>;
  table[QFX86_FCOMP_SIS0] = HandleCompare<kSt0Sti, 1>;
  table[QFX86_FCOM_FP32] = HandleCompare<kMemory, 0, qfx86_X87LoadF32Operand>;
  table[QFX86_FCOM_FP64] = HandleCompare<kMemory, 0, qfx86_X87LoadF64Operand>;
  table[QFX86_FICOM_I16] = HandleCompare<kMemory, 0, qfx86_X87LoadI16Operand>;
  table[QFX86_FICOM_I32] = HandleCompare<kMemory, 0, qfx86_X87LoadI32Operand>;
  table[QFX86_FCOMP_FP32] = HandleCompare<kMemory, 1, qfx86_X87LoadF32Operand>;
  table[QFX86_FCOMP_FP64] = HandleCompare<kMemory, 1, qfx86_X87LoadF64Operand>;
  table[QFX86_FICOMP_I16] = HandleCompare<kMemory, 1, qfx86_X87LoadI16Operand>;
  table[QFX86_FICOMP_I32] = HandleCompare<kMemory, 1, qfx86_X87LoadI32Operand>;
  table[QFX86_FTST] = HandleCompare<kZero, 0>;

  static constexpr qfx86_FormId kCompareFlags[] = {QFX86_FCOMI_S0SI, QFX86_FUCOMI_S0SI};
  static constexpr qfx86_FormId kCompareFlagsPop[] = {QFX86_FCOMIP_S0SI, QFX86_FUCOMIP_S0SI};
  qfx86_SetHandlers(table, kCompareFlags, HandleCompareFlags<false>);
  qfx86_SetHandlers(table, kCompareFlagsPop, HandleCompareFlags<true>);

  table[QFX86_FCMOVB_S0SI] = HandleFcmov<QIR_COND_C_X86>;
  table[QFX86_FCMOVE_S0SI] = HandleFcmov<QIR_COND_Z_X86>;
  table[QFX86_FCMOVBE_S0SI] = HandleFcmov<QIR_COND_NA_X86>;
  table[QFX86_FCMOVU_S0SI] = HandleFcmov<QIR_COND_P_X86>;
  table[QFX86_FCMOVNB_S0SI] = HandleFcmov<QIR_COND_NC_X86>;
  table[QFX86_FCMOVNE_S0SI] = HandleFcmov<QIR_COND_NZ_X86>;
  table[QFX86_FCMOVNBE_S0SI] = HandleFcmov<QIR_COND_A_X86>;
  table[QFX86_FCMOVNU_S0SI] = HandleFcmov<QIR_COND_NP_X86>;
}

QFX86_BUILD_END
