// The x87 forms the front end leaves to the runtime: transcendental and other special
// operations on the stack, examination, initialisation and exception clearing, control and
// status word transfers, environment and full-state saves and restores; and the stack
// pointer and no-operation forms. Around each macrocall the register-stack cache is kept
// right: popped registers are written as +0.0 before a routine that reads the stack in
// memory, and afterwards the cache learns how the routine moved TOP and what it wrote.
#include "defs/msem_macrocall.h"
#include "frontend/qfx86_mcallid.h"
#include "frontend/qfx86_stack.h"
#include "frontend/qfx86_x87.h"

QFX86_BUILD_BEGIN

QFX86_MCALL_ID(kMcallFinit, "Finit", 201);
QFX86_MCALL_ID(kMcallFxam, "Fxam", 210);
QFX86_MCALL_ID(kMcallF2xm1, "F2xm1", 211);
QFX86_MCALL_ID(kMcallFyl2x, "Fyl2x", 212);
QFX86_MCALL_ID(kMcallFyl2xp1, "Fyl2xp1", 213);
QFX86_MCALL_ID(kMcallFptan, "Fptan", 214);
QFX86_MCALL_ID(kMcallFpatan, "Fpatan", 215);
QFX86_MCALL_ID(kMcallFxtract, "Fxtract", 216);
QFX86_MCALL_ID(kMcallFscale, "Fscale", 217);
QFX86_MCALL_ID(kMcallFprem, "Fprem", 218);
QFX86_MCALL_ID(kMcallFprem1, "Fprem1", 219);
QFX86_MCALL_ID(kMcallFsincos, "Fsincos", 220);
QFX86_MCALL_ID(kMcallFsin, "Fsin", 221);
QFX86_MCALL_ID(kMcallFcos, "Fcos", 222);
QFX86_MCALL_ID(kMcallFrndint, "Frndint", 223);
QFX86_MCALL_ID(kMcallFldcwNonflat, "Fldcw< nonflat >", 226);
QFX86_MCALL_ID(kMcallFldcwFlat, "Fldcw< flat >", 227);
QFX86_MCALL_ID(kMcallFnstcwNonflat, "Fnstcw< nonflat >", 228);
QFX86_MCALL_ID(kMcallFnstcwFlat, "Fnstcw< flat >", 229);
QFX86_MCALL_ID(kMcallFnstswNonflat, "Fnstsw< nonflat >", 230);
QFX86_MCALL_ID(kMcallFnstswFlat, "Fnstsw< flat >", 231);
QFX86_MCALL_ID(kMcallFldenv, "Fldenv", 232);
QFX86_MCALL_ID(kMcallFnstenv, "Fnstenv", 233);
QFX86_MCALL_ID(kMcallFrstor, "Frstor", 234);
QFX86_MCALL_ID(kMcallFsave, "Fsave", 235);
QFX86_MCALL_ID(kMcallGetfsw, "Getfsw", 238);
QFX86_MCALL_ID(kMcallFclex, "Fclex", 239);

namespace {

// How a stack routine leaves TOP and the registers it wrote.
enum class After : uint8_t {
  kWritesSt0,      // forget ST(0)
  kPushesTwo,      // one push; ST(0) and ST(1) written
  kPopsWritesSt0,  // one pop; the new ST(0) written
  kNothing,
  kReloadsTop,     // TOP reset or reloaded from memory: the model starts afresh
};

// A form, the routine it calls and what the routine leaves.
struct X87Routine {
  qfx86_FormId form_;
  uint32_t mcall_;
  After after_;
};

constexpr X87Routine kStackRoutines[] = {
    {QFX86_FSIN, kMcallFsin, After::kWritesSt0},
    {QFX86_FCOS, kMcallFcos, After::kWritesSt0},
    {QFX86_F2XM1, kMcallF2xm1, After::kWritesSt0},
    {QFX86_FSCALE, kMcallFscale, After::kWritesSt0},
    {QFX86_FRNDINT, kMcallFrndint, After::kWritesSt0},
    {QFX86_FPREM, kMcallFprem, After::kWritesSt0},
    {QFX86_FPREM1, kMcallFprem1, After::kWritesSt0},
    {QFX86_FSINCOS, kMcallFsincos, After::kPushesTwo},
    {QFX86_FPTAN, kMcallFptan, After::kPushesTwo},
    {QFX86_FXTRACT, kMcallFxtract, After::kPushesTwo},
    {QFX86_FPATAN, kMcallFpatan, After::kPopsWritesSt0},
    {QFX86_FYL2X, kMcallFyl2x, After::kPopsWritesSt0},
    {QFX86_FYL2XP1, kMcallFyl2xp1, After::kPopsWritesSt0},
    {QFX86_FXAM, kMcallFxam, After::kNothing},
    {QFX86_FINIT, kMcallFinit, After::kReloadsTop},
    {QFX86_FCLEX, kMcallFclex, After::kNothing},
};
static_assert(sizeof kStackRoutines / sizeof kStackRoutines[0] == 16);

void AfterRoutine(qfx86_X87Cache* c, After after) {
  switch (after) {
    case After::kWritesSt0: qfx86_X87ForgetSt(c, 0); break;
    case After::kPushesTwo:
      qfx86_X87RuntimePush(c);
      qfx86_X87ForgetSt(c, 0);
      qfx86_X87ForgetSt(c, 1);
      break;
    case After::kPopsWritesSt0:
      qfx86_X87RuntimePop(c);
      qfx86_X87ForgetSt(c, 0);
      break;
    case After::kNothing: break;
    case After::kReloadsTop: qfx86_X87AfterTopReload(c); break;
  }
}

template <uint32_t N>
const X87Routine* RoutineOf(const X87Routine (&table)[N], uint32_t form) {
  for (const X87Routine& r : table)
    if (r.form_ == form) return &r;
  return nullptr;
}

void HandleStackRoutine(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const X87Routine* r = RoutineOf(kStackRoutines, insn->form);
  qfx86_X87Cache* c = &ctx->x87Cache_;
  qfx86_X87FlushIfPopped(c);
  qir_Emit1(block, QIR_MCALL, qir_ArgS(r->mcall_), kQirNoArg)->flagsMask_ = 0;
  AfterRoutine(c, r->after_);
}

// The memory operand's effective address without the segment base; the runtime applies
// the segment.
qir_Arg OffsetInSegment(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_AddrDesc d{};
  d.addrSize_ = qfx86_InsnAddrSize(insn);
  qfx86_ComputeEffAddr(&d, block, ctx, insn);
  return qfx86_EmitEffAddrNew(&d, block);
}

void EmitEip(qir_Block* block, const qfx86_Context* ctx) {
  qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, ctx->insnAddr_), qir_ArgQG(QIR_QG_EIP));
}

constexpr X87Routine kEnvRoutines[] = {
    {QFX86_FSAVE_M, kMcallFsave, After::kReloadsTop},
    {QFX86_FRSTOR_M, kMcallFrstor, After::kReloadsTop},
    {QFX86_FNSTENV_M, kMcallFnstenv, After::kNothing},
    {QFX86_FLDENV_M, kMcallFldenv, After::kReloadsTop},
};

void HandleEnvironment(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const X87Routine* r = RoutineOf(kEnvRoutines, insn->form);
  qfx86_X87Cache* c = &ctx->x87Cache_;
  qfx86_X87FlushIfPopped(c);
  const qir_Arg offset = OffsetInSegment(block, ctx, insn);
  EmitEip(block, ctx);
  // A 66 prefix selects the 16-bit images, which the runtime reads from the segment
  // argument.
  const uint64_t image16 = insn->opSize == 2 ? kMsemFpuImage16 : 0;
  qfx86_EmitMcall(block, 0, r->mcall_, 0, offset, qir_ArgS(insn->segment | image16));
  AfterRoutine(c, r->after_);
}

// Control and status words in memory: no flush, the stack is not touched. Flat code passes
// the address alone unless the operand is fs- or gs-relative.
void HandleWordInMemory(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  uint32_t flat = kMcallFldcwFlat, nonflat = kMcallFldcwNonflat;
  if (insn->form == QFX86_FNSTCW_MW) flat = kMcallFnstcwFlat, nonflat = kMcallFnstcwNonflat;
  if (insn->form == QFX86_FNSTSW_MW) flat = kMcallFnstswFlat, nonflat = kMcallFnstswNonflat;
  EmitEip(block, ctx);
  const qir_Arg offset = OffsetInSegment(block, ctx, insn);
  const bool viaBase = insn->segment == QFX86_SEG_FS || insn->segment == QFX86_SEG_GS;
  if (qfx86_IsFlat(ctx) && !viaBase)
    qfx86_EmitMcall(block, 0, flat, 0, offset);
  else
    qfx86_EmitMcall(block, 0, nonflat, 0, offset, qir_ArgS(insn->segment));
}

// fnstsw ax: the status word with the TOP the emitted updates produced, into ax.
void HandleFnstswAx(qir_Block* block, qfx86_Context*, const qfx86_DecodedInsn*) {
  qir_Emit1(block, QIR_MCALL, qir_ArgS(kMcallGetfsw), kQirNoArg)->flagsMask_ = 0;
  const qir_Arg word = qir_NewVreg(block);
  qir_EmitGetres(block, word);
  const qir_Arg rax = qir_ArgQG(QIR_QG_RAX);
  qir_Emit3(block, QIR_INSF, qir_MakeLiteral(block, 0x100000), word, rax, rax);
}

void HandleFincstp(qir_Block*, qfx86_Context* ctx, const qfx86_DecodedInsn*) {
  qfx86_X87EmitTopStep(&ctx->x87Cache_, 1);
}
void HandleFdecstp(qir_Block*, qfx86_Context* ctx, const qfx86_DecodedInsn*) {
  qfx86_X87EmitTopStep(&ctx->x87Cache_, -1);
}
// ffreep st(i) only pops (i is not used); the old ST(0) reads +0.0 until written.
void HandleFfreep(qir_Block*, qfx86_Context* ctx, const qfx86_DecodedInsn*) {
  qfx86_X87EmitPop(&ctx->x87Cache_);
}
// fnop, feni, fdisi, fsetpm, and ffree (no tag word to mark).
void HandleNothing(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*) {}

}  // namespace

void qfx86_RegisterX87ControlHandlers(qfx86_Handler* table) {
  for (const X87Routine& r : kStackRoutines) table[r.form_] = HandleStackRoutine;
  for (const X87Routine& r : kEnvRoutines) table[r.form_] = HandleEnvironment;
  static constexpr qfx86_FormId kWords[] = {QFX86_FLDCW_MW, QFX86_FNSTCW_MW, QFX86_FNSTSW_MW};
  qfx86_SetHandlers(table, kWords, HandleWordInMemory);
  table[QFX86_FNSTSW_AX] = HandleFnstswAx;
  table[QFX86_FINCSTP] = HandleFincstp;
  table[QFX86_FDECSTP] = HandleFdecstp;
  table[QFX86_FFREEP_SI] = HandleFfreep;
  static constexpr qfx86_FormId kNothing[] = {QFX86_FFREE_SI, QFX86_FNOP, QFX86_FENI, QFX86_FDISI,
                                              QFX86_FSETPM};
  qfx86_SetHandlers(table, kNothing, HandleNothing);
}

QFX86_BUILD_END
