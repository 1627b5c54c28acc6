// The scalar opers at the edges their definitions name (division by zero and overflow,
// counts at and past the width, bit-field limits, NaN and signed-zero choices, saturating
// float-to-integer conversions, flag masks, the return-address stack, REP with a count of
// 0 or a set direction flag), one hand-built block per case on the thread's guest state.
// Ordinary values of these opers are covered by the corpus, which runs the front end's QIR
// through the interpreter against the CPU.
#include <string.h>

#include "tests/support/zt_test.h"

#include "msem/msem_context.h"
#include "msem/msem_eflags.h"
#include "msem/msem_hostfp.h"
#include "msem/msem_interp.h"

namespace {

struct Run {
  qir_Block block;
  msem_InterpState state;
};
Run& R() {
  static Run r;
  return r;
}

qir_Block* Begin() {
  qir_ResetBlock(&R().block);
  R().state.block_ = &R().block;
  R().state.trace_ = nullptr;
  return &R().block;
}

qir_Oper* Add(uint16_t op, qir_Arg a, qir_Arg b, qir_Arg c, qir_Arg res, uint16_t extra = 0, uint8_t mask = 0) {
  qir_Oper* o = qir_Emit3(&R().block, op, a, b, c, res);
  o->extra_ = extra;
  o->flagsMask_ = mask;
  o->guestAddr_ = 0x4000;
  return o;
}

msem_InterpExit Go() {
  qir_Emit1(&R().block, QIR_END, kQirNoArg, kQirNoArg);
  return msem_InterpRunBlock(&R().state);
}

qir_Arg Lit(uint64_t v) { return qir_MakeLiteral(&R().block, v); }
const qir_Arg kRax = qir_ArgQG(QIR_QG_RAX);
msem_GuestContext* Ctx() { return msem_CurrentContext(); }

// One integer oper over literals into rax.
uint64_t Int(uint16_t op, uint64_t a, uint64_t b, uint64_t c = 0, uint16_t extra = 0) {
  Begin();
  Ctx()->gpr_[0] = 0x5555555555555555ull;
  Add(op, Lit(a), Lit(b), Lit(c), kRax, extra);
  Go();
  return Ctx()->gpr_[0];
}

uint64_t Bits(double d) {
  uint64_t b;
  memcpy(&b, &d, 8);
  return b;
}

// One double oper: the operands moved into V registers, the result's bits read back.
uint64_t Fp(uint16_t op, double a, double b = 0) {
  qir_Block* blk = Begin();
  const qir_Arg va = qir_NewVreg(blk), vb = qir_NewVreg(blk), vr = qir_NewVreg(blk);
  Add(QIR_FMOV64, Lit(Bits(a)), kQirNoArg, kQirNoArg, va);
  Add(QIR_FMOV64, Lit(Bits(b)), kQirNoArg, kQirNoArg, vb);
  const bool toInt = op >= QIR_F32TOSI32 && op <= QIR_F64TOUI64Z;
  Add(op, va, vb, kQirNoArg, toInt ? kRax : vr);
  Go();
  return toInt ? Ctx()->gpr_[0] : R().state.v_[qir_ArgNumber(vr)].lo_;
}

struct IntCase {
  const char* what;
  uint16_t op;
  uint64_t a, b, c;
  uint16_t extra;
  uint64_t want;
};

TEST(InterpScalar, IntegerOpersAtTheirEdges) {
  const IntCase cases[] = {
      {"udiv64 by 0", QIR_UDIV64, 7, 0, 0, 0, 0},
      {"umod64 by 0 gives the dividend", QIR_UMOD64, 7, 0, 0, 0, 7},
      {"sdiv32 min by -1", QIR_SDIV32, 0x80000000, 0xffffffff, 0, 0, 0x80000000},
      {"smod64 min by -1", QIR_SMOD64, 1ull << 63, ~0ull, 0, 0, 0},
      {"sdiv64 rounds toward zero", QIR_SDIV64, uint64_t(-7), 2, 0, 0, uint64_t(-3)},
      {"shl32 by 33 shifts by 1", QIR_SHL32, 0x80000001, 33, 0, 0, 2},
      {"sar32 by 31", QIR_SAR32, 0x80000000, 31, 0, 0, 0xffffffff},
      {"ror32 by 32 leaves it", QIR_ROR32, 0x12345678, 32, 0, 0, 0x12345678},
      {"rol64 by 64 leaves it", QIR_ROL64, 0x123456789abcdef0, 64, 0, 0, 0x123456789abcdef0},
      {"rol32 by 4", QIR_ROL32, 0xf0000001, 4, 0, 0, 0x1f},
      {"extr64 n = 64 gives a", QIR_EXTR64, 0xaaaa, 0xbbbb, 64, 0, 0xaaaa},
      {"extr64 n = 0 gives b", QIR_EXTR64, 0xaaaa, 0xbbbb, 0, 0, 0xbbbb},
      {"extr32 n = 8", QIR_EXTR32, 0x000000ab, 0x12345678, 8, 0, 0xab123456},
      {"getf64 signed s=4 l=4 of 0xf0", QIR_GETF64, 4 | 4 << 16 | 1 << 24, 0xf0, 0, 0, ~0ull},
      {"getf64 unsigned s=4 l=4 of 0xf0", QIR_GETF64, 4 | 4 << 16, 0xf0, 0, 0, 0xf},
      {"getf32 l = 0 keeps the width", QIR_GETF32, 4, 0xfffffffff0, 0, 0, 0x0fffffff},
      {"insf t=8 l=8", QIR_INSF, 0 | 8 << 8 | 8 << 16, 0xab, 0x1122334455667788, 0, 0x112233445566ab88},
      {"insf l = 0 is 64 bits", QIR_INSF, 4, 0xf0, 0x1234, 0, 0xf},
      {"bcmp64 signed less -1 < 0", QIR_BCMP64, QIR_BCMP_COND_INT_SIGN_L, ~0ull, 0, 0, 1},
      {"bcmp64 unsigned less -1 < 0", QIR_BCMP64, QIR_BCMP_COND_INT_UNSIGN_L, ~0ull, 0, 0, 0},
      {"bcmp32 reads the low halves", QIR_BCMP32, QIR_BCMP_COND_INT_E, 0x100000005, 5, 0, 1},
      {"mergez32 of zero low half", QIR_MERGEZ32, 1, 2, 0x100000000, 0, 2},
      {"lea64 with shift 3", QIR_LEA64, 0x1000, 2, 5, 3, 0x1015},
      {"lea32 wraps", QIR_LEA32, 0xfffffff0, 0x20, 0, 0, 0x10},
      {"lzcnt32 of 0", QIR_LZCNT32, 0, 0, 0, 0, 32},
      {"tzcnt64 of 0", QIR_TZCNT64, 0, 0, 0, 0, 64},
      {"smmul64", QIR_SMMUL64, uint64_t(-2), 3, 0, 0, ~0ull},
      {"ummul32", QIR_UMMUL32, 0xffffffff, 0xffffffff, 0, 0, 0xfffffffe},
      {"sxt16_32", QIR_SXT16_32, 0x8000, 0, 0, 0, 0xffff8000},
  };
  for (const IntCase& c : cases) EXPECT_EQ(Int(c.op, c.a, c.b, c.c, c.extra), c.want) << c.what;
}

TEST(InterpScalar, FloatOpersChooseNansAndZerosAsDefined) {
  const double nan = __builtin_nan("");
  EXPECT_EQ(Fp(QIR_FMIN64, 1.0, nan), Bits(nan)) << "fmin64 of 1.0 and NaN is the NaN";
  EXPECT_EQ(Fp(QIR_FMINNUM64, 1.0, nan), Bits(1.0));
  EXPECT_EQ(Fp(QIR_FMAX64, -0.0, 0.0), Bits(-0.0));
  EXPECT_EQ(Fp(QIR_FMAX64, 1.0000000000000002, 1.0), Bits(1.0000000000000002));
  EXPECT_EQ(Fp(QIR_FABS64, -2.5), Bits(2.5));
  EXPECT_EQ(Fp(QIR_FABS64, -0.0), Bits(0.0));
  EXPECT_EQ(Fp(QIR_FNEG64, 0.0), Bits(-0.0));
  EXPECT_EQ(Fp(QIR_F64TOSI64, 1099511627777.0), 1099511627777u);
  EXPECT_EQ(Fp(QIR_F64TOUI32, -1.0), 0u);
  EXPECT_EQ(Fp(QIR_F64TOSI32, 3.0e10), 0x7fffffffu);
  EXPECT_EQ(Fp(QIR_F64TOSI32, -3.0e10), 0x80000000u);
  EXPECT_EQ(Fp(QIR_F64TOSI64, nan), 0u);
  EXPECT_EQ(Fp(QIR_F64TOSI32, -1.7), 0xffffffffu);  // truncated
  EXPECT_EQ(Fp(QIR_F64TOSI32Z, -1.7), 0xfffffffeu);  // rounded down first
  EXPECT_EQ(Fp(QIR_FCMP64, 1.0, 2.0), 0x48u);
  EXPECT_EQ(Fp(QIR_FCMP64, 2.0, 1.0), 0x50u);
  EXPECT_EQ(Fp(QIR_FCMP64, 1.0, 1.0), 0x01u);
  EXPECT_EQ(Fp(QIR_FCMP64, nan, 1.0), 0x89u);
}

// The switches between the x87 and the SSE controls load the host FPCR from the context, as
// translated code does: code reached first in the interpreter rounds as its unit's control
// says, whichever unit ran before it.
TEST(InterpScalar, FpControlSwitchesSetTheRounding) {
  msem_GuestContext* c = Ctx();
  const uint64_t savedFpu = c->fpcr_fpu_, savedSse = c->fpcr_sse_, savedHost = msem_ReadHostFpcr();
  const uint64_t base = savedHost & ~kMsemFpcrRModeMask;
  c->fpcr_fpu_ = base | msem_FpcrRModeOfRc(1);  // down
  c->fpcr_sse_ = base;                           // to nearest
  qir_Block* blk = Begin();
  const qir_Arg third = qir_NewVreg(blk), x87 = qir_NewVreg(blk), sse = qir_NewVreg(blk);
  Add(QIR_FMOV64, Lit(Bits(1.0 / 3)), kQirNoArg, kQirNoArg, third);
  Add(QIR_SETFPCONTROLREG, qir_ArgQG(QIR_QG_FPCTR_FPU), kQirNoArg, kQirNoArg, kQirNoArg);
  Add(QIR_F64TOF32, third, kQirNoArg, kQirNoArg, x87);
  Add(QIR_SETFPCONTROLREG, qir_ArgQG(QIR_QG_FPCTR_SSE), kQirNoArg, kQirNoArg, kQirNoArg);
  Add(QIR_F64TOF32, third, kQirNoArg, kQirNoArg, sse);
  Go();
  const uint64_t host = msem_ReadHostFpcr();
  const uint32_t down = uint32_t(R().state.v_[qir_ArgNumber(x87)].lo_);
  const uint32_t nearest = uint32_t(R().state.v_[qir_ArgNumber(sse)].lo_);
  c->fpcr_fpu_ = savedFpu;
  c->fpcr_sse_ = savedSse;
  msem_WriteHostFpcr(savedHost);
  EXPECT_EQ(host, base) << "the last switch, to the SSE control, is in force";
#if defined(__aarch64__)
  EXPECT_EQ(down, 0x3eaaaaaau) << "1/3 narrowed under the x87 control (down)";
  EXPECT_EQ(nearest, 0x3eaaaaabu) << "1/3 narrowed under the SSE control (to nearest)";
#else
  (void)down;
  (void)nearest;
#endif
}

TEST(InterpScalar, FlagMasksAndConditions) {
  // add32 without a mask leaves the flags alone; with 0x7d 0xffffffff + 1 carries.
  msemx86_SetFullFlags(2);
  Begin();
  Add(QIR_ADD32, Lit(0xffffffff), qir_ArgS(1), kQirNoArg, kRax);
  Go();
  EXPECT_EQ(Ctx()->cf_, 0);
  EXPECT_EQ(Ctx()->zf_, 0);
  Begin();
  Add(QIR_ADD32, Lit(0xffffffff), qir_ArgS(1), kQirNoArg, kRax, 0, 0x7d);
  Go();
  EXPECT_EQ(Ctx()->gpr_[0], 0u);
  EXPECT_EQ(Ctx()->cf_, 1);
  EXPECT_EQ(Ctx()->zf_, 1);
  EXPECT_EQ(Ctx()->af_, 1);
  // a_x86 after the carry is false, na_x86 true; l_x86 with SF = OF = 1 is false.
  EXPECT_FALSE(msem_CalculateCondition(QIR_COND_A_X86));
  EXPECT_TRUE(msem_CalculateCondition(QIR_COND_NA_X86));
  Ctx()->sf_ = 1, Ctx()->of_ = 1;
  EXPECT_EQ(Int(QIR_MERGECC32, 1, 2, QIR_COND_L_X86), 2u);
  // loadflags t=8 l=8: the LAHF image into bits 8-15, bit 1 always set, the rest kept.
  msemx86_SetFullFlags(0x2 | 0x1 | 0x40);  // CF ZF
  Begin();
  Ctx()->gpr_[0] = 0x1122334455667788;
  Add(QIR_LOADFLAGS, Lit(8 << 8 | 8 << 16), kQirNoArg, kQirNoArg, kRax);
  Go();
  EXPECT_EQ(Ctx()->gpr_[0], 0x1122334455664388u);
}

TEST(InterpScalar, MemoryOpersTouchOnlyWhatTheyName) {
  static uint64_t buffer[4];
  const uint64_t at = reinterpret_cast<uint64_t>(&buffer[1]);
  // storez32 with c non-zero: nothing written, rip untouched.
  buffer[1] = 0x1111111111111111;
  Begin();
  Ctx()->rip_ = 0x777;
  Add(QIR_STOREZ32, Lit(at), Lit(0xaaaa), qir_ArgS(1), kQirNoArg);
  Go();
  EXPECT_EQ(buffer[1], 0x1111111111111111u);
  EXPECT_EQ(Ctx()->rip_, 0x777u);
  // REP STOS: a count of 0 stores nothing; DF = 1 walks down element by element.
  memset(buffer, 0, sizeof buffer);
  const qir_Arg rcx = qir_ArgQG(QIR_QG_RCX), rdi = qir_ArgQG(QIR_QG_RDI);
  Begin();
  Ctx()->gpr_[1] = 0, Ctx()->gpr_[7] = at, Ctx()->eflags_d_ = 0;
  Add(QIR_X86REP_STOS, rcx, rdi, Lit(0xab), kQirNoArg, 1 | 8 << 8);
  Go();
  EXPECT_EQ(buffer[1], 0u);
  EXPECT_EQ(Ctx()->gpr_[7], at);
  Begin();
  Ctx()->gpr_[1] = 3, Ctx()->gpr_[7] = at + 6, Ctx()->eflags_d_ = 1;
  Add(QIR_X86REP_STOS, rcx, rdi, Lit(0xcdab), kQirNoArg, 2 | 8 << 8);
  Go();
  EXPECT_EQ(buffer[1], 0xcdabcdabcdab0000u);
  EXPECT_EQ(Ctx()->gpr_[1], 0u);
  EXPECT_EQ(Ctx()->gpr_[7], at);
  Ctx()->eflags_d_ = 0;
}

TEST(InterpScalar, ReturnAddressStackPushesAndPops) {
  msem_GuestContext* c = Ctx();
  const uintptr_t block = reinterpret_cast<uintptr_t>(c) - MSEM_BLOCK_CONTEXT;
  c->ras_base_ = block + MSEM_BLK_RAS_BASE;
  c->ras_limit_ = block + MSEM_BLK_RAS_AREA;
  // A push from the ring's start wraps to its last slot, directly below the bottom entry.
  c->ras_top_ = c->ras_limit_;
  Begin();
  Add(QIR_PUTRC, Lit(0x401000), qir_ArgS(1), kQirNoArg, kQirNoArg);
  Go();
  EXPECT_EQ(c->ras_top_, c->ras_base_ - 32);
  const auto* top = reinterpret_cast<const msem_HostGuestPair*>(c->ras_top_);
  EXPECT_EQ(top->guest_, 0x401000u);
  // getrc with another address leaves it; with its own pops it.
  Begin();
  Add(QIR_GETRC_RET, Lit(0x402000), kQirNoArg, kQirNoArg, kQirNoArg);
  Go();
  EXPECT_EQ(c->ras_top_, c->ras_base_ - 32);
  Begin();
  Add(QIR_GETRC_RET, Lit(0x401000), kQirNoArg, kQirNoArg, kQirNoArg);
  Go();
  EXPECT_EQ(c->ras_top_, c->ras_base_ - 16);
}

}  // namespace
