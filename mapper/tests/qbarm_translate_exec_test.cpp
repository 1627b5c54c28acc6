// Translated blocks run: QIR mapped by the block mapper, placed in executable memory and
// entered as the dispatcher enters translated code, with every exit recorded.
#include <string.h>

#include <string>

#include "tests/support/zt_test.h"

#include "defs/msem_context_offsets.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/tests/zt_translate.h"

namespace {

qir_Block gBlock;

qir_Arg Code(uint64_t a) { return qir_MakeCodeLiteral(&gBlock, a); }
qir_Arg QG(qir_GuestReg r) { return qir_ArgQG(r); }
qir_Oper* At(qir_Oper* o, uint64_t guest) {
  o->guestAddr_ = guest;
  return o;
}
void End() { qir_Emit1(&gBlock, QIR_END, kQirNoArg, kQirNoArg); }

class TranslateExec : public zt::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(t.code_, nullptr);
    qir_ResetBlock(&gBlock);
  }
  uint64_t& RasTop() { return *reinterpret_cast<uint64_t*>(t.block_ + MSEM_BLOCK_CONTEXT + MSEM_CTX_RAS_TOP); }
  uint64_t* BlockWord(uint32_t offset) { return reinterpret_cast<uint64_t*>(t.block_ + offset); }
  static zt_Translator t;
};
zt_Translator TranslateExec::t;

constexpr uint64_t kRegs[16] = {0x1111222233334444, 0xFFFFFFFF00000005, 0x33, 0x44, 0x55,
                                0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
                                0xFF, 0x100};

TEST_F(TranslateExec, MovesThenADirectExit) {
  At(qir_Emit1(&gBlock, QIR_MOV64, QG(QIR_QG_RAX), QG(QIR_QG_RBX)), 0x401000);
  At(qir_Emit1(&gBlock, QIR_MOV32, QG(QIR_QG_RCX), QG(QIR_QG_RCX)), 0x401003);
  At(qir_Emit1(&gBlock, QIR_MOV64, qir_MakeLiteral(&gBlock, 0x123456789ull), QG(QIR_QG_RSI)), 0x401005);
  At(qir_Emit1(&gBlock, QIR_MOV32, QG(QIR_QG_RAX), QG(QIR_QG_RDX)), 0x40100f);
  At(qir_Emit1(&gBlock, QIR_JMP, Code(0x402000), kQirNoArg), 0x401011);
  End();
  ASSERT_EQ(t.Translate(&gBlock, nullptr), kQbarmMapOk);
  const zt_TranslatedRun r = t.Run(kRegs, 0x401000);
  EXPECT_EQ(r.exitTarget, 0x402000u);
  EXPECT_EQ(r.exitMacrocall, -1);
  EXPECT_EQ(r.frame.xOut[27], kRegs[QIR_QG_RAX]);       // rbx
  EXPECT_EQ(r.frame.xOut[26], 5u);                      // ecx written: upper half cleared
  EXPECT_EQ(r.frame.xOut[25], 0x123456789u);            // rsi
  EXPECT_EQ(r.frame.xOut[22], 0x33334444u);             // edx = eax
  EXPECT_EQ(r.frame.xOut[21], kRegs[QIR_QG_RAX]);       // rax unchanged
}

TEST_F(TranslateExec, ConditionalExitsTakeTheirTargets) {
  At(qir_Emit3(&gBlock, QIR_JMPZ, Code(0x600100), Code(0x600000), QG(QIR_QG_RDX), kQirNoArg), 0x600000);
  At(qir_Emit3(&gBlock, QIR_JMPNZ, Code(0x600200), Code(0x600004), QG(QIR_QG_RBX), kQirNoArg), 0x600004);
  At(qir_Emit1(&gBlock, QIR_JMP, Code(0x60000c), kQirNoArg), 0x600008);
  End();
  ASSERT_EQ(t.Translate(&gBlock, nullptr), kQbarmMapOk);
  const struct {
    uint64_t rdx, rbx, target;
  } cases[] = {{0, 0, 0x600100}, {0, 1, 0x600100}, {1, 7, 0x600200}, {1, 0, 0x60000c}};
  for (const auto& k : cases) {
    uint64_t regs[16];
    memcpy(regs, kRegs, sizeof regs);
    regs[QIR_QG_RDX] = k.rdx;
    regs[QIR_QG_RBX] = k.rbx;
    EXPECT_EQ(t.Run(regs, 0x600000).exitTarget, k.target) << k.rdx << " " << k.rbx;
  }
}

TEST_F(TranslateExec, IndirectJumpLeavesThroughTheDispatcher) {
  At(qir_Emit1(&gBlock, QIR_MOV64, QG(QIR_QG_RAX), QG(QIR_QG_EIP)), 0x800000);
  At(qir_Emit1(&gBlock, QIR_MJMP, qir_ArgS(2), kQirNoArg), 0x800000);
  End();
  ASSERT_EQ(t.Translate(&gBlock, nullptr), kQbarmMapOk);
  const zt_TranslatedRun r = t.Run(kRegs, 0x800000);
  EXPECT_EQ(r.exitMacrocall, 2);
  EXPECT_EQ(r.frame.xOut[18], kRegs[QIR_QG_RAX]);
}

// An indirect jump through a register probes the jump cache with the register itself; eip
// (X18) gets the target only on the way to the dispatcher. Each case fills the target's
// slot: the target's own entry is a hit, another address of the same slot or an entry
// marked invalid a miss, for targets in the low and the high guest registers.
TEST_F(TranslateExec, IndirectJumpThroughARegisterProbesTheJumpCache) {
  for (const qir_GuestReg reg : {QIR_QG_RAX, QIR_QG_R15}) {
    qir_ResetBlock(&gBlock);
    At(qir_Emit1(&gBlock, QIR_MOV64, QG(reg), QG(QIR_QG_EIP)), 0x800000);
    At(qir_Emit2(&gBlock, QIR_GETDJHE, QG(QIR_QG_EIP), kQirNoArg, kQirNoArg), 0x800000);
    At(qir_Emit1(&gBlock, QIR_MJMP, qir_ArgS(2), kQirNoArg), 0x800000);
    End();
    ASSERT_EQ(t.Translate(&gBlock, nullptr), kQbarmMapOk);
    const struct {
      uint64_t target, tag;
      bool hit;
    } cases[] = {{0x401234, 0x401234, true},
                 {0x401234, 0x401234 ^ 0x800, false},
                 {0x7ffff7a01000, 0x7ffff7a01000, true},
                 {0x7ffff7a01000, 0x7ffff7a01001, false},
                 {0x401238, (uint64_t(0x401238 >> 2 & 511) << 2) ^ 0x7fc, false}};
    for (const auto& c : cases) {
      uint64_t* entry = BlockWord(MSEM_BLK_JDYN_CACHE + 16 * uint32_t(c.target >> 2 & 511));
      entry[0] = t.MarkerAddress();
      entry[1] = c.tag;
      uint64_t regs[16];
      memcpy(regs, kRegs, sizeof regs);
      regs[reg] = c.target;
      const zt_TranslatedRun r = t.Run(regs, 0x800000);
      EXPECT_EQ(r.exitMacrocall, c.hit ? 5 : 2) << reg << std::hex << " " << c.target << " " << c.tag;
      if (!c.hit) {
        EXPECT_EQ(r.frame.xOut[18], c.target) << reg;
      }
      for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(r.frame.xOut[qbarm_FixedHostReg(i)], regs[i]) << reg << " " << i;
    }
  }
}

// A call pushes {host continuation, guest return} onto the return-address stack, a ring
// below its bottom entry, with one pre-indexed store, and nothing else is written (not the
// poll page below, not the bottom entry above). A push from the ring's start stores into
// the poll page, which is read-only in the runtime: the fault's handler wraps the top
// (trap_signal_test; libc_retstack's deep recursions in the VM).
TEST_F(TranslateExec, CallsPushOntoAReturnStackThatStaysInItsRing) {
  At(qir_Emit2(&gBlock, QIR_PUTRC, Code(0x700005), qir_ArgS(0), kQirNoArg), 0x700000);
  At(qir_Emit2(&gBlock, QIR_CALL, Code(0x710000), qir_ArgS(0), kQirNoArg), 0x700000);
  End();
  ASSERT_EQ(t.Translate(&gBlock, nullptr), kQbarmMapOk);
  const uint64_t bottom = t.block_ + MSEM_BLK_RAS_BASE - 16;
  const uint64_t ring = t.block_ + MSEM_BLK_RAS_AREA;
  const struct {
    uint64_t topBefore, topAfter;
  } cases[] = {
      {bottom, bottom - 16},             // first push
      {bottom - 16, bottom - 32},
      {ring + 32, ring + 16},
      {ring + 16, ring},                 // the ring's first slot
  };
  for (const auto& k : cases) {
    memset(reinterpret_cast<void*>(t.block_ + MSEM_BLK_POLL_PAGE), 0,
           MSEM_BLK_RAS_END - MSEM_BLK_POLL_PAGE);
    RasTop() = k.topBefore;
    const zt_TranslatedRun r = t.Run(kRegs, 0x700000);
    EXPECT_EQ(r.exitTarget, 0x710000u);
    EXPECT_EQ(RasTop(), k.topAfter) << std::hex << k.topBefore;
    // The harness puts the guest address where the runtime puts the host one.
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(k.topAfter), 0x700005u);
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(k.topAfter + 8), 0x700005u);
    for (uint32_t o = MSEM_BLK_POLL_PAGE; o < MSEM_BLK_RAS_END; o += 8) {
      if (t.block_ + o == k.topAfter || t.block_ + o == k.topAfter + 8) continue;
      ASSERT_EQ(*BlockWord(o), 0u) << std::hex << o << " after a push from " << k.topBefore;
    }
  }
}

// A return pops the return-address stack when the guest address matches its top entry and
// goes to the entry's host address; otherwise the stack stays as it was and the block goes
// on to its slow path.
TEST_F(TranslateExec, ReturnsTakeTheReturnStackOnlyOnAMatch) {
  At(qir_Emit1(&gBlock, QIR_GETRC_RET, QG(QIR_QG_RAX), kQirNoArg), 0x910000);
  At(qir_Emit1(&gBlock, QIR_JMP, Code(0x920000), kQirNoArg), 0x910000);
  End();
  ASSERT_EQ(t.Translate(&gBlock, nullptr), kQbarmMapOk);
  const uint64_t top = t.block_ + MSEM_BLK_RAS_BASE - 48;
  for (const uint64_t rax : {uint64_t(0x401234), uint64_t(0x401235)}) {
    uint64_t* entry = reinterpret_cast<uint64_t*>(top);
    entry[0] = t.MarkerAddress();
    entry[1] = 0x401234;
    RasTop() = top;
    uint64_t regs[16];
    memcpy(regs, kRegs, sizeof regs);
    regs[QIR_QG_RAX] = rax;
    const zt_TranslatedRun r = t.Run(regs, 0x910000);
    const bool hit = rax == 0x401234;
    EXPECT_EQ(r.exitMacrocall, hit ? 5 : -1) << std::hex << rax;
    EXPECT_EQ(r.exitTarget, hit ? 0u : 0x920000u);
    EXPECT_EQ(RasTop(), hit ? top + 16 : top);
  }
}

// Conditions on the flags of a 64-bit compare, against C++'s own comparisons.
TEST_F(TranslateExec, ConditionalExitsOnLazyFlags) {
  const struct {
    uint32_t cond;
    const char* name;
    bool (*holds)(uint64_t a, uint64_t b);
  } conds[] = {
      {QIR_COND_Z_X86, "z", [](uint64_t a, uint64_t b) { return a == b; }},
      {QIR_COND_NZ_X86, "nz", [](uint64_t a, uint64_t b) { return a != b; }},
      {QIR_COND_C_X86, "c", [](uint64_t a, uint64_t b) { return a < b; }},
      {QIR_COND_A_X86, "a", [](uint64_t a, uint64_t b) { return a > b; }},
      {QIR_COND_L_X86, "l", [](uint64_t a, uint64_t b) { return int64_t(a) < int64_t(b); }},
      {QIR_COND_NG_X86, "ng", [](uint64_t a, uint64_t b) { return int64_t(a) <= int64_t(b); }},
      {QIR_COND_S_X86, "s", [](uint64_t a, uint64_t b) { return int64_t(a - b) < 0; }},
  };
  const uint64_t values[][2] = {{5, 5}, {1, 2}, {2, 1}, {~0ull, 1}, {1, ~0ull},
                                {0x8000000000000000ull, 1}, {0x7FFFFFFFFFFFFFFFull, ~0ull}};
  for (const auto& c : conds) {
    qir_ResetBlock(&gBlock);
    At(qir_Emit3Flags(&gBlock, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_CMP64), QG(QIR_QG_RAX), QG(QIR_QG_RBX),
                      kQirNoArg, 0x7d), 0x900000);
    At(qir_Emit3(&gBlock, QIR_JMPCC, Code(0x900100), Code(0x900003), qir_ArgS(c.cond), kQirNoArg),
       0x900003);
    At(qir_Emit1(&gBlock, QIR_JMP, Code(0x900005), kQirNoArg), 0x900003);
    End();
    ASSERT_EQ(t.Translate(&gBlock, nullptr), kQbarmMapOk) << c.name;
    for (const auto& v : values) {
      uint64_t regs[16];
      memcpy(regs, kRegs, sizeof regs);
      regs[QIR_QG_RAX] = v[0];
      regs[QIR_QG_RBX] = v[1];
      EXPECT_EQ(t.Run(regs, 0x900000).exitTarget, c.holds(v[0], v[1]) ? 0x900100u : 0x900005u)
          << c.name << " " << std::hex << v[0] << " " << v[1];
    }
  }
}

// A conditional branch whose two exits differ in whether they provide the flags: the commit
// (the lazy-flags code to the guest state, the operands to X19 and X20) runs on the paths of
// the exits that provide them, whichever way the branch goes. A conditional exit that does
// not provide them, with the flags still pending for the other side, commits them in its
// stub: the way an unlinked exit takes to the dispatcher, where a signal may be delivered
// (its branch, once linked, goes past the stub). With the flags live on neither side
// nothing commits.
TEST_F(TranslateExec, FlagsCommitWhereTheExitProvidesThemAndInTheStubOfOneThatLeavesThemPending) {
  const struct {
    uint16_t jmpccProv, jmpProv;
  } sides[] = {{0, 1}, {1, 0}, {1, 1}, {0, 0}};
  const uint64_t values[][2] = {{5, 5}, {1, 2}};
  constexpr uint64_t kUntouched = 0xABCD;
  uint64_t& ocp = *BlockWord(MSEM_BLOCK_CONTEXT + MSEM_CTX_FLAGS_OPCODE);
  for (const auto& c : sides) {
    qir_ResetBlock(&gBlock);
    At(qir_Emit3Flags(&gBlock, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_CMP64), QG(QIR_QG_RAX), QG(QIR_QG_RBX),
                      kQirNoArg, 0x7d), 0x900000);
    qir_Oper* jcc = At(qir_Emit3(&gBlock, QIR_JMPCC, Code(0x900100), Code(0x900003), qir_ArgS(QIR_COND_Z_X86),
                                 kQirNoArg), 0x900003);
    jcc->extra_ = c.jmpccProv;
    // What dead-flags elimination leaves: the flags live past the jmpcc when either side
    // provides them.
    jcc->flagsMask_ = c.jmpccProv | c.jmpProv ? 0x3f : 0;
    At(qir_Emit1(&gBlock, QIR_JMP, Code(0x900005), kQirNoArg), 0x900003)->extra_ = c.jmpProv;
    End();
    ASSERT_EQ(t.Translate(&gBlock, nullptr), kQbarmMapOk);
    for (const auto& v : values) {
      uint64_t regs[16];
      memcpy(regs, kRegs, sizeof regs);
      regs[QIR_QG_RAX] = v[0];
      regs[QIR_QG_RBX] = v[1];
      ocp = kUntouched;
      const zt_TranslatedRun r = t.Run(regs, 0x900000);
      const bool taken = v[0] == v[1];
      EXPECT_EQ(r.exitTarget, taken ? 0x900100u : 0x900005u);
      const bool committed = (c.jmpccProv | c.jmpProv) != 0;
      const std::string where = std::to_string(c.jmpccProv) + std::to_string(c.jmpProv) + (taken ? " taken" : " not");
      EXPECT_EQ(ocp, committed ? uint64_t(QIR_OCP_CMP64) : kUntouched) << where;
      if (committed) {
        EXPECT_EQ(r.frame.xOut[19], v[0]) << where;
        EXPECT_EQ(r.frame.xOut[20], v[1]) << where;
      }
    }
  }
}

// A compare or test with a constant whose flags only the jump reads: every condition the
// immediate forms give and the parity ones they do not, at 32 and 64 bits, with constants
// that fit an immediate (plain, shifted by 12, a logical mask) and ones that do not, and
// the same block with the flags live past the jump. Against C++'s own comparisons.
TEST_F(TranslateExec, ConditionalExitsOnACompareWithAConstant) {
  const struct {
    uint32_t cond;
    const char* name;
    bool (*holds)(uint64_t r, uint64_t a, uint64_t b, bool is64);  // r: a - b, or a & b for test
  } conds[] = {
      {QIR_COND_Z_X86, "z", [](uint64_t r, uint64_t, uint64_t, bool) { return r == 0; }},
      {QIR_COND_NZ_X86, "nz", [](uint64_t r, uint64_t, uint64_t, bool) { return r != 0; }},
      {QIR_COND_C_X86, "c", [](uint64_t, uint64_t a, uint64_t b, bool) { return a < b; }},
      {QIR_COND_A_X86, "a", [](uint64_t, uint64_t a, uint64_t b, bool) { return a > b; }},
      {QIR_COND_L_X86, "l",
       [](uint64_t, uint64_t a, uint64_t b, bool w) {
         return w ? int64_t(a) < int64_t(b) : int32_t(a) < int32_t(b);
       }},
      {QIR_COND_G_X86, "g",
       [](uint64_t, uint64_t a, uint64_t b, bool w) {
         return w ? int64_t(a) > int64_t(b) : int32_t(a) > int32_t(b);
       }},
      {QIR_COND_S_X86, "s",
       [](uint64_t r, uint64_t, uint64_t, bool w) { return ((r >> (w ? 63 : 31)) & 1) != 0; }},
      {QIR_COND_P_X86, "p",
       [](uint64_t r, uint64_t, uint64_t, bool) { return (__builtin_popcountll(r & 0xFF) & 1) == 0; }},
  };
  const uint64_t constants[] = {0, 1, 0xFFF, 0x1000, 0x7FF000, 0xFF, 0x80000000, 0x1001, 0xFFFFFFFF};
  const uint64_t values[] = {0, 1, 0xFFF, 0x1000, 0x7FF000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                             0x8000000000000000ull, 0xFFFFFFFFFFFFF000ull};
  for (uint32_t ocp : {uint32_t(QIR_OCP_CMP32), uint32_t(QIR_OCP_CMP64), uint32_t(QIR_OCP_TEST32),
                       uint32_t(QIR_OCP_TEST64)})
    for (const auto& c : conds)
      for (uint64_t k : constants)
        for (bool live : {false, true}) {
          const bool is64 = ocp == QIR_OCP_CMP64 || ocp == QIR_OCP_TEST64;
          const bool test = ocp == QIR_OCP_TEST32 || ocp == QIR_OCP_TEST64;
          qir_ResetBlock(&gBlock);
          At(qir_Emit3Flags(&gBlock, QIR_CALCFLAGS, qir_ArgS(ocp), QG(QIR_QG_RAX),
                            qir_MakeLiteral(&gBlock, k), kQirNoArg, 0x7d),
             0x900000);
          qir_Oper* j = At(qir_Emit3(&gBlock, QIR_JMPCC, Code(0x900100), Code(0x900003),
                                     qir_ArgS(c.cond), kQirNoArg),
                           0x900003);
          if (live) j->flagsMask_ = 0x7d;
          At(qir_Emit1(&gBlock, QIR_JMP, Code(0x900005), kQirNoArg), 0x900003);
          End();
          ASSERT_EQ(t.Translate(&gBlock, nullptr), kQbarmMapOk) << c.name;
          for (uint64_t v : values) {
            uint64_t regs[16];
            memcpy(regs, kRegs, sizeof regs);
            regs[QIR_QG_RAX] = v;
            const uint64_t mask = is64 ? ~0ull : 0xFFFFFFFFull;
            const uint64_t a = v & mask, b = k & mask;
            const uint64_t r = (test ? a & b : a - b) & mask;
            // After a test, c and a read CF clear: never and "not zero".
            const bool holds = test && c.cond == QIR_COND_C_X86   ? false
                               : test && c.cond == QIR_COND_A_X86 ? r != 0
                               : test && c.cond == QIR_COND_L_X86 ? c.holds(r, r, 0, is64)
                               : test && c.cond == QIR_COND_G_X86 ? r != 0 && !conds[6].holds(r, r, 0, is64)
                                                                  : c.holds(r, a, b, is64);
            EXPECT_EQ(t.Run(regs, 0x900000).exitTarget, holds ? 0x900100u : 0x900005u)
                << kQirOcpDescs[ocp].name_ << " " << c.name << (live ? " (flags live)" : "")
                << std::hex << " value " << v << " constant " << k;
          }
        }
}

// Register arithmetic between a compare with a constant and its jump (compilers put
// address and index computations there): the jump still tests the compared value, also
// when the code in between overwrites the compared register itself, and the registers
// written in between hold their results at either exit. Up to five opers in between, one
// more than the constant is kept out of its register for.
TEST_F(TranslateExec, CompareWithAConstantAcrossRegisterArithmetic) {
  const uint64_t values[] = {0, 10, 11, 12, 0xFFFFFFFF0000000Bull, 0x8000000000000000ull};
  for (uint32_t ocp : {uint32_t(QIR_OCP_CMP32), uint32_t(QIR_OCP_CMP64), uint32_t(QIR_OCP_TEST64)})
    for (uint32_t between = 1; between <= 5; ++between) {
      qir_ResetBlock(&gBlock);
      At(qir_Emit3Flags(&gBlock, QIR_CALCFLAGS, qir_ArgS(ocp), QG(QIR_QG_RAX), qir_MakeLiteral(&gBlock, 11),
                        kQirNoArg, 0x7d),
         0x900000);
      // rsi = rdx << 2; rax = rbx; rcx += 7; rdi = rcx ^ rsi; rdx = (int32_t)edi.
      At(qir_Emit2(&gBlock, QIR_SHL64, QG(QIR_QG_RDX), qir_ArgS(2), QG(QIR_QG_RSI)), 0x900003);
      if (between >= 2) At(qir_Emit1(&gBlock, QIR_MOV64, QG(QIR_QG_RBX), QG(QIR_QG_RAX)), 0x900007);
      if (between >= 3) At(qir_Emit2(&gBlock, QIR_ADD64, QG(QIR_QG_RCX), qir_ArgS(7), QG(QIR_QG_RCX)), 0x90000A);
      if (between >= 4) At(qir_Emit2(&gBlock, QIR_XOR64, QG(QIR_QG_RCX), QG(QIR_QG_RSI), QG(QIR_QG_RDI)), 0x90000E);
      if (between >= 5) At(qir_Emit1(&gBlock, QIR_SXT32_64, QG(QIR_QG_RDI), QG(QIR_QG_RDX)), 0x900011);
      At(qir_Emit3(&gBlock, QIR_JMPCC, Code(0x900100), Code(0x900014), qir_ArgS(QIR_COND_A_X86), kQirNoArg),
         0x900014);
      At(qir_Emit1(&gBlock, QIR_JMP, Code(0x900016), kQirNoArg), 0x900014);
      End();
      ASSERT_EQ(t.Translate(&gBlock, nullptr), kQbarmMapOk);
      if (ocp != QIR_OCP_TEST64) {
        // Up to four opers in between the compare is CMP #11 (SUBS with the zero register as
        // destination); past that the constant goes to its register. (11 is no logical
        // immediate: the test keeps its register either way.)
        bool immediate = false;
        const uint8_t* code = t.code_;
        for (uint32_t at = 0; at + 4 <= t.image_.mainLength_; at += 4) {
          uint32_t w;
          memcpy(&w, code + at, 4);
          immediate |= (w & 0x7FC0001Fu) == 0x7100001Fu && ((w >> 10) & 0xFFF) == 11;
        }
        EXPECT_EQ(immediate, between <= 4) << kQirOcpDescs[ocp].name_ << " with " << between << " between";
      }
      for (uint64_t v : values) {
        uint64_t regs[16];
        memcpy(regs, kRegs, sizeof regs);
        regs[QIR_QG_RAX] = v;
        const bool is64 = ocp != QIR_OCP_CMP32;
        const uint64_t a = is64 ? v : v & 0xFFFFFFFFu;
        // "a": CF and ZF clear; a test clears CF, so only a nonzero result.
        const bool holds = ocp == QIR_OCP_TEST64 ? (a & 11) != 0 : a > 11;
        const zt_TranslatedRun r = t.Run(regs, 0x900000);
        EXPECT_EQ(r.exitTarget, holds ? 0x900100u : 0x900016u)
            << kQirOcpDescs[ocp].name_ << " with " << between << " between, rax " << std::hex << v;
        const uint64_t rsi = kRegs[QIR_QG_RDX] << 2, rcx = kRegs[QIR_QG_RCX] + 7, rdi = rcx ^ rsi;
        EXPECT_EQ(r.frame.xOut[25], rsi);
        EXPECT_EQ(r.frame.xOut[21], between >= 2 ? kRegs[QIR_QG_RBX] : v);
        if (between >= 3) {
          EXPECT_EQ(r.frame.xOut[26], rcx);
        }
        if (between >= 4) {
          EXPECT_EQ(r.frame.xOut[24], rdi);
        }
        if (between >= 5) {
          EXPECT_EQ(r.frame.xOut[22], uint64_t(int64_t(int32_t(rdi))));
        }
      }
    }
}

// A macro fallback leaves with its arguments in X0.., the selector in X4, when its value
// says so; otherwise the block goes on.
TEST_F(TranslateExec, MacroFallbackIsEnteredOnItsCondition) {
  At(qir_Emit1(&gBlock, QIR_PUTARG, QG(QIR_QG_RAX), kQirNoArg), 0x901000);
  At(qir_Emit1(&gBlock, QIR_PUTARG, qir_ArgS(7), kQirNoArg), 0x901000);
  At(qir_Emit3(&gBlock, QIR_MFALLBACKNZ, qir_ArgS(0x55), QG(QIR_QG_RCX), Code(0x901000), kQirNoArg),
     0x901000);
  At(qir_Emit1(&gBlock, QIR_JMP, Code(0x902000), kQirNoArg), 0x901004);
  End();
  ASSERT_EQ(t.Translate(&gBlock, nullptr), kQbarmMapOk);
  uint64_t regs[16];
  memcpy(regs, kRegs, sizeof regs);
  regs[QIR_QG_RCX] = 3;
  zt_TranslatedRun r = t.Run(regs, 0x901000);
  EXPECT_EQ(r.exitMacrocall, 4);
  EXPECT_EQ(r.frame.xOut[0], kRegs[QIR_QG_RAX]);
  EXPECT_EQ(r.frame.xOut[1], 7u);
  EXPECT_EQ(r.frame.xOut[4], 0x55u);
  regs[QIR_QG_RCX] = 0;
  r = t.Run(regs, 0x901000);
  EXPECT_EQ(r.exitMacrocall, -1);
  EXPECT_EQ(r.exitTarget, 0x902000u);
}

// The code check compares the guest code at eip with the copy the translation was made
// from; masked bits never count as a change.
TEST_F(TranslateExec, CodeCheckCallsTheRuntimeOnlyWhenTheCodeChanged) {
  static const uint8_t copy[16] = {0x48, 0x89, 0xd8, 0x48, 0x01, 0xc8, 0x90, 0x90,
                                   0xc7, 0x05, 0x11, 0x22, 0xc3, 0xcc, 0xcc, 0xcc};
  static uint8_t mask[64];
  mask[9] = 0xF0;
  static rgnacq_TraceBlock blocks[1] = {{0xA00000, 0xA0000F, copy, nullptr, 1, 0, 0}};
  static const rgnacq_Trace trace = {blocks, 1, 1, RGNACQ_ORDER_NONE, mask};
  At(qir_Emit3(&gBlock, QIR_CHECKCODE, QG(QIR_QG_EIP), qir_ArgS(13), Code(0xA00000), kQirNoArg),
     0xA00000);
  At(qir_Emit1(&gBlock, QIR_JMP, Code(0xA0000D), kQirNoArg), 0xA0000C);
  End();
  ASSERT_EQ(t.Translate(&gBlock, &trace), kQbarmMapOk);
  const struct {
    uint32_t at;
    uint8_t xorWith;
    bool changed;
  } cases[] = {{0, 0, false}, {3, 1, true}, {9, 0x30, false}, {9, 0x01, true},
               {12, 0x80, true}, {13, 0xFF, false}};
  static uint8_t guest[16];
  for (const auto& k : cases) {
    memcpy(guest, copy, sizeof guest);
    guest[k.at] ^= k.xorWith;
    const zt_TranslatedRun r = t.Run(kRegs, uintptr_t(guest));
    if (k.changed) {
      EXPECT_EQ(r.exitMacrocall, 293) << k.at;
    } else {
      EXPECT_EQ(r.exitTarget, 0xA0000Du) << k.at;
    }
  }
}

}  // namespace
