// Translated blocks run: QIR mapped by the block mapper, placed in executable memory and
// entered as the dispatcher enters translated code, with every exit recorded.
#include <string.h>

#include <gtest/gtest.h>

#include "mapper/tests/zt_translate.h"
#include "msem/msem_context_offsets.h"

namespace {

qir_Block gBlock;

qir_Arg Code(uint64_t a) { return qir_MakeCodeLiteral(&gBlock, a); }
qir_Arg QG(qir_GuestReg r) { return qir_ArgQG(r); }
qir_Oper* At(qir_Oper* o, uint64_t guest) {
  o->guestAddr_ = guest;
  return o;
}
void End() { qir_Emit1(&gBlock, QIR_END, kQirNoArg, kQirNoArg); }

class TranslateExec : public ::testing::Test {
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

// A call pushes {host continuation, guest return} onto the return-address stack; a full
// stack is reset to its bottom entry instead of growing into the poll page below it.
TEST_F(TranslateExec, CallsPushOntoAReturnStackThatStaysInItsArea) {
  At(qir_Emit2(&gBlock, QIR_PUTRC, Code(0x700005), qir_ArgS(0), kQirNoArg), 0x700000);
  At(qir_Emit2(&gBlock, QIR_CALL, Code(0x710000), qir_ArgS(0), kQirNoArg), 0x700000);
  End();
  ASSERT_EQ(t.Translate(&gBlock, nullptr), kQbarmMapOk);
  const uint64_t bottom = t.block_ + MSEM_BLK_RAS_END - 16;
  const struct {
    uint64_t topBefore, topAfter;
  } cases[] = {
      {bottom, bottom - 16},                                          // first push
      {t.block_ + MSEM_BLK_RAS_AREA + 32, t.block_ + MSEM_BLK_RAS_AREA + 16},
      {t.block_ + MSEM_BLK_RAS_AREA + 16, t.block_ + MSEM_BLK_RAS_AREA},  // the last slot
      {t.block_ + MSEM_BLK_RAS_AREA, bottom - 16},                    // full: reset, then push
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
    for (uint32_t o = MSEM_BLK_POLL_PAGE; o < MSEM_BLK_RAS_AREA; o += 8)
      ASSERT_EQ(*BlockWord(o), 0u) << std::hex << o;
  }
}

}  // namespace
