// Condition, flag and conversion handlers: every form has its handler; the widenings,
// run on chosen values, give what C++ sign extension gives; cmovcc and setcc hand the
// condition to the mapper and write the destination whatever it evaluates to; lahf uses
// the compare result directly only right after a scalar SSE compare.
#include "tests/support/zt_test.h"

#include "frontend/tests/zt_handler_case.h"
#include "frontend/tests/zt_qir_eval.h"

#include ZT_COND_CASES

void qfx86_HandleStd(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleCld(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleCmc(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleStc(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleClc(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleLahf(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleSahf(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleCwd(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleCbw(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMfence(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleLfence(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleSfence(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleNop(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleWait(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);

namespace {

constexpr uint32_t kRax = QIR_QG_RAX, kRdx = QIR_QG_RDX;

TEST(CondHandlers, EveryFormHasItsHandler) {
  qfx86_InitHandlerTable();
  const struct {
    qfx86_FormId form;
    qfx86_Handler handler;
  } kRows[] = {
      {QFX86_STD, qfx86_HandleStd},       {QFX86_CLD, qfx86_HandleCld},
      {QFX86_CMC, qfx86_HandleCmc},       {QFX86_STC, qfx86_HandleStc},
      {QFX86_CLC, qfx86_HandleClc},       {QFX86_LAHF, qfx86_HandleLahf},
      {QFX86_SAHF, qfx86_HandleSahf},     {QFX86_CWD, qfx86_HandleCwd},
      {QFX86_CBW, qfx86_HandleCbw},       {QFX86_MFENCE, qfx86_HandleMfence},
      {QFX86_LFENCE, qfx86_HandleLfence}, {QFX86_SFENCE, qfx86_HandleSfence},
      {QFX86_NOP, qfx86_HandleNop},       {QFX86_NOP_EV, qfx86_HandleNop},
      {QFX86_PAUSE, qfx86_HandleNop},     {QFX86_WAIT, qfx86_HandleWait},
  };
  for (const auto& r : kRows)
    EXPECT_EQ(gQfx86Handlers[r.form], r.handler) << kQfx86Forms[r.form].name;
  // setcc and cmovcc: 16 conditions each, every one with a handler of its own.
  const qfx86_FormId kConditional[] = {
      QFX86_SETE_EB,     QFX86_SETNE_EB,    QFX86_SETO_EB,     QFX86_SETNO_EB,    QFX86_SETS_EB,
      QFX86_SETNS_EB,    QFX86_SETB_EB,     QFX86_SETNB_EB,    QFX86_SETA_EB,     QFX86_SETNA_EB,
      QFX86_SETL_EB,     QFX86_SETNL_EB,    QFX86_SETG_EB,     QFX86_SETNG_EB,    QFX86_SETP_EB,
      QFX86_SETNP_EB,    QFX86_CMOVE_GVEV,  QFX86_CMOVNE_GVEV, QFX86_CMOVO_GVEV,  QFX86_CMOVNO_GVEV,
      QFX86_CMOVS_GVEV,  QFX86_CMOVNS_GVEV, QFX86_CMOVB_GVEV,  QFX86_CMOVNB_GVEV, QFX86_CMOVA_GVEV,
      QFX86_CMOVNA_GVEV, QFX86_CMOVL_GVEV,  QFX86_CMOVNL_GVEV, QFX86_CMOVG_GVEV,  QFX86_CMOVNG_GVEV,
      QFX86_CMOVP_GVEV,  QFX86_CMOVNP_GVEV,
  };
  for (uint32_t i = 0; i < 32; ++i) {
    EXPECT_NE(gQfx86Handlers[kConditional[i]], qfx86_HandleUnimplemented)
        << kQfx86Forms[kConditional[i]].name;
    for (uint32_t j = 0; j < i; ++j)
      EXPECT_NE(gQfx86Handlers[kConditional[i]], gQfx86Handlers[kConditional[j]]);
  }
}

// The condition each setcc case puts into its mergecc, in the order of the cases.
TEST(CondHandlers, SetccAndCmovccPassTheirConditionToMergecc) {
  qir_Block* b = zt_TranslateForTest(kCases, "every condition of setcc");
  ASSERT_NE(b, nullptr);
  const qir_Cond kWant[] = {QIR_COND_O_X86, QIR_COND_NO_X86, QIR_COND_S_X86,  QIR_COND_NS_X86,
                            QIR_COND_C_X86, QIR_COND_NC_X86, QIR_COND_NA_X86, QIR_COND_NL_X86,
                            QIR_COND_G_X86, QIR_COND_NG_X86, QIR_COND_NP_X86};
  uint32_t n = 0;
  for (const qir_Oper& o : qir_LiveOpers(b)) {
    if (o.opcode_ != QIR_MERGECC32) continue;
    ASSERT_LT(n, 11u);
    EXPECT_EQ(o.op1_, qir_ArgS(1));
    EXPECT_EQ(o.op2_, qir_ArgS(0));
    EXPECT_EQ(o.op3_, qir_ArgS(kWant[n++]));
  }
  EXPECT_EQ(n, 11u);
}

// xor r, r then setcc r8: the 0 or 1 is the whole register (one mergecc into the guest
// register, no insert); where the register is only partly clear, written in between or the
// byte is AH..BH, the byte goes in with the rest of the register kept. Run over operand
// pairs against the comparisons themselves.
TEST(CondHandlers, SetccIntoAClearedRegisterWritesItWhole) {
  struct Shape {
    const char* title;
    uint32_t inserts;  // insf opers left (the 16-bit xor and the mov into BH have one each)
  };
  const Shape kShapes[] = {
      {"setcc into a register cleared by xor writes the whole register", 0},
      {"setcc after xor keeps the insert where the register is not all clear", 7},
  };
  const uint64_t kValues[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x123456789ABCDEF0};
  for (const Shape& shape : kShapes) {
    qir_Block* b = zt_TranslateForTest(kCases, shape.title);
    ASSERT_NE(b, nullptr) << shape.title;
    uint32_t inserts = 0, merges = 0;
    for (const qir_Oper& o : qir_LiveOpers(b)) {
      inserts += o.opcode_ == QIR_INSF;
      merges += o.opcode_ == QIR_MERGECC32;
    }
    EXPECT_EQ(inserts, shape.inserts) << shape.title;
    const bool first = shape.inserts == 0;
    EXPECT_EQ(merges, first ? 2u : 5u) << shape.title;
    static uint32_t word;
    for (uint64_t x : kValues)
      for (uint64_t y : kValues) {
        zt_Machine m;
        m.memory = zt_ProcessMemory;
        word = uint32_t(y);
        const uint64_t kGarbage = 0xA5A5A5A5A5A5A5A5;
        for (uint64_t& r : m.qg) r = kGarbage;
        m.qg[QIR_QG_RCX] = x;
        m.qg[QIR_QG_RDX] = y;
        m.qg[QIR_QG_RSI] = x;
        m.qg[QIR_QG_RDI] = uintptr_t(&word);
        ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone) << shape.title << " " << m.error;
        const uint32_t ecx = uint32_t(x), edx = uint32_t(y);
        if (first) {
          EXPECT_EQ(m.qg[QIR_QG_RAX], uint64_t(ecx < edx)) << std::hex << x << " " << y;
          EXPECT_EQ(m.qg[QIR_QG_R9], uint64_t(int32_t(word) > int32_t(uint32_t(x))));
          continue;
        }
        // xor ax, ax clears AX alone; setb al.
        EXPECT_EQ(m.qg[QIR_QG_RAX], (kGarbage & ~0xFFFFull) | (ecx < edx)) << std::hex << x << " " << y;
        // xor ebx, ebx; mov bh, cl; seta bl beside the copied byte.
        EXPECT_EQ(m.qg[QIR_QG_RBX], (x & 0xFF) << 8 | uint64_t(ecx > edx));
        // xor ebp, ebp; a load into ebp; setae bpl.
        EXPECT_EQ(m.qg[QIR_QG_RBP], (word & ~0xFFull) | uint64_t(ecx >= edx));
        // xor esi, esi; setl dh: rsi stays clear; then xor edx, edx; sete dh.
        EXPECT_EQ(m.qg[QIR_QG_RSI], 0u);
        EXPECT_EQ(m.qg[QIR_QG_RDX], uint64_t(ecx == uint32_t(uintptr_t(&word))) << 8)
            << std::hex << x << " " << y;
      }
  }
}

TEST(CondHandlers, CmovWithAMemorySourceLoadsItAndWritesTheWholeRegister) {
  qir_Block* b = zt_TranslateForTest(
      kCases, "cmovne with a 32-bit memory source loads it and writes eax in any case");
  ASSERT_NE(b, nullptr);
  const qir_Oper* last = nullptr;
  uint32_t loads = 0;
  for (const qir_Oper& o : qir_LiveOpers(b)) {
    loads += o.opcode_ == QIR_LOAD32 ? 1 : 0;
    last = &o;
  }
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(loads, 1u);  // unconditional: a bad address faults even when ZF is set
  // A 32-bit select written into rax: the upper half is cleared whichever value it picks.
  EXPECT_EQ(last->opcode_, QIR_MERGECC32);
  EXPECT_EQ(last->res_, qir_ArgQG(QIR_QG_RAX));
  EXPECT_EQ(last->op2_, qir_ArgQG(QIR_QG_RAX));
  EXPECT_EQ(last->op3_, qir_ArgS(QIR_COND_NZ_X86));
}

TEST(CondHandlers, WideningsMatchSignExtension) {
  qir_Block* cwd = zt_TranslateForTest(kCases, "cwd, cdq, cqo");
  ASSERT_NE(cwd, nullptr);
  const uint64_t kValues[] = {0,
                              1,
                              0x7FFF,
                              0x8000,
                              0xFFFF,
                              0x7FFFFFFF,
                              0x80000000,
                              0xFFFFFFFF80000000,
                              0x8000000000000000,
                              0x7FFFFFFFFFFFFFFF};
  for (uint64_t x : kValues) {
    zt_Machine m;
    m.qg[kRax] = x;
    m.qg[kRdx] = 0x1234567890ABCDEF;
    ASSERT_EQ(zt_Run(cwd, m), zt_RunEnd::kDone);
    // cqo last: rdx is the sign of rax; cwd and cdq before it are overwritten.
    EXPECT_EQ(m.qg[kRdx], uint64_t(int64_t(x) >> 63)) << std::hex << x;
  }
  qir_Block* cbw = zt_TranslateForTest(kCases, "cbw, cwde, cdqe");
  ASSERT_NE(cbw, nullptr);
  for (uint64_t x : kValues) {
    zt_Machine m;
    m.qg[kRax] = x;
    ASSERT_EQ(zt_Run(cbw, m), zt_RunEnd::kDone);
    uint16_t ax = uint16_t(int16_t(int8_t(x)));
    uint32_t eax = uint32_t(int32_t(int16_t(ax)));
    EXPECT_EQ(m.qg[kRax], uint64_t(int64_t(int32_t(eax)))) << std::hex << x;
  }
}

// One instruction at a time: cwd writes only DX, cdq and cwde clear the upper half, cbw
// changes only AX.
TEST(CondHandlers, EachWideningWritesOnlyItsPart) {
  static qir_Block block;
  static zt_Translation t;
  const zt_ListingCase* c = zt_FindCase(kCases, "cwd, cdq, cqo");
  ASSERT_NE(c, nullptr);
  struct Expect {
    uint64_t rax, rdx;
  };
  const uint64_t x = 0xAAAAAAAA8000F080, d = 0x1111111111111111;
  const Expect want[] = {
      {x, (d & ~0xFFFFull) | 0xFFFF},  // cwd: AX = 0xF080 is negative
      {x, 0xFFFFFFFF},                 // cdq: EAX = 0x8000F080 is negative
      {x, ~0ull},                      // cqo
  };
  qfx86_InitHandlerTable();
  uint32_t off = 0;
  for (int i = 0; i < 3; ++i) {
    qfx86_DecodedInsn insn;
    qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
    ASSERT_EQ(qfx86_DecodeInstruction(&insn, c->bytes + off, c->len - off), QFX86_DECODE_OK);
    zt_ListingCase one = *c;
    one.bytes = c->bytes + off;
    one.len = insn.length;
    off += insn.length;
    ASSERT_TRUE(zt_TranslateCase(one, &block, &t));
    zt_Machine m;
    m.qg[kRax] = x;
    m.qg[kRdx] = d;
    ASSERT_EQ(zt_Run(&block, m), zt_RunEnd::kDone);
    EXPECT_EQ(m.qg[kRax], want[i].rax) << i;
    EXPECT_EQ(m.qg[kRdx], want[i].rdx) << i;
  }
}

TEST(CondHandlers, CarryInstructionsDefineOnlyTheCarry) {
  qir_Block* b = zt_TranslateForTest(kCases, "carry flag through setflag");
  ASSERT_NE(b, nullptr);
  const qir_Arg kValues[] = {qir_ArgS(1), qir_ArgS(0), kQirNoArg};
  uint32_t n = 0;
  for (const qir_Oper& o : qir_LiveOpers(b)) {
    if (o.opcode_ != QIR_CALCFLAGS) continue;
    ASSERT_LT(n, 3u);
    EXPECT_EQ(o.op1_, qir_ArgS(QIR_OCP_SETFLAG));
    EXPECT_EQ(o.op2_, qir_ArgS(0));  // flag index 0: carry
    EXPECT_EQ(o.flagsMask_, QIR_FLAG_XC);
    if (kValues[n] != kQirNoArg) {
      EXPECT_EQ(o.op3_, kValues[n]);
    }
    ++n;
  }
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(zt_CountOpers(b, QIR_GETFLAG), 1u);  // cmc reads the old carry
}

// lahf loads AH straight from the compare only when the oper before the last one is a
// pfcmp: the pattern a scalar SSE compare leaves.
TEST(CondHandlers, LahfAfterAScalarCompareUsesLoadflags) {
  qfx86_InitHandlerTable();
  static qir_Block block;
  qfx86_DecodedInsn insn;
  const zt_ListingCase* c = zt_FindCase(kCases, "lahf builds AH from five flags");
  ASSERT_NE(c, nullptr);
  qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
  ASSERT_EQ(qfx86_DecodeInstruction(&insn, c->bytes, c->len), QFX86_DECODE_OK);
  for (bool extra : {false, true}) {
    qir_ResetBlock(&block);
    qfx86_Context ctx{};
    ctx.block_ = &block;
    qfx86_X87InitCache(&ctx);
    qir_Arg cmp = qir_NewVreg(&block);
    qir_Emit2Fmt(&block, QIR_PFCMP, 0xDC, qir_ArgSimdG(0), qir_ArgSimdG(1), cmp);
    qir_Emit3Flags(&block, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_FCMP), cmp, kQirNoArg, kQirNoArg,
                   kQirX86Flags);
    if (extra) qir_Emit1(&block, QIR_MOV32, qir_ArgS(0), qir_ArgQG(QIR_QG_RCX));
    uint32_t before = block.operCount_;
    gQfx86Handlers[QFX86_LAHF](&block, &ctx, &insn);
    uint32_t loadflags = 0, getflags = 0;
    for (uint32_t i = before; i < block.operCount_; ++i) {
      loadflags += block.opers_[i].opcode_ == QIR_LOADFLAGS ? 1 : 0;
      getflags += block.opers_[i].opcode_ == QIR_GETFLAG ? 1 : 0;
    }
    EXPECT_EQ(loadflags, extra ? 0u : 1u);
    EXPECT_EQ(getflags, extra ? 5u : 0u);
    if (!extra) {
      EXPECT_EQ(block.operCount_ - before, 1u);
    }
  }
}

}  // namespace
