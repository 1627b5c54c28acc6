// The code the integer lowering chooses, as objdump reads it: immediate forms, negated
// immediates, materialised literals, the shift and rotate forms, extracts, the fused pair
// access and division, selects and compares, and the lazy-flag operand placement.
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "frontend/rgnacq_trace.h"
#include "mapper/qbarm_intops.h"
#include "mapper/qbarm_mapblock.h"
#include "mapper/tests/qbarm_regtest.h"
#include "mapper/tests/zt_binutils.h"

namespace {

using Lines = std::vector<std::string>;

qir_Block gBlock;
rgnacq_CompiledRegion gImage;

qir_Arg QG(uint32_t r) { return qir_ArgQG(qir_GuestReg(r)); }
qir_Arg Lit(uint64_t v) { return qir_MakeLiteral(&gBlock, v); }

// The block's main code; the block holds only the opers the test appended.
Lines Mapped() {
  qir_Emit1(&gBlock, QIR_END, kQirNoArg, kQirNoArg);
  rgnacq_InitCompiledRegion(&gImage);
  EXPECT_EQ(qbarm_MapBlock(&gBlock, &gImage, nullptr), kQbarmMapOk);
  std::vector<uint32_t> words(gImage.mainLength_ / 4);
  if (!words.empty())
    memcpy(words.data(), reinterpret_cast<const uint8_t*>(&gImage) + gImage.mainOffset_, words.size() * 4);
  return zt_Disassemble(words);
}

struct Case {
  const char* name;
  void (*build)();
  Lines want;
};

class IntOpsListing : public zt::Test {
 protected:
  void SetUp() override {
    qir_ResetBlock(&gBlock);
    gBlock.liveOutFlags_ = kQirX86Flags;
  }
};

// rax X21, rcx X26, rdx X22, rbx X27, rsi X25, rdi X24; X0.. are the allocatable registers
// in order, X19/X20 the lazy-flag operand homes.
TEST_F(IntOpsListing, ChosenForms) {
  static const Case cases[] = {
      {"add64 of a shifted immediate",
       [] { qir_Emit2(&gBlock, QIR_ADD64, QG(QIR_QG_RAX), Lit(0x5000), QG(QIR_QG_RCX)); },
       {"add x26, x21, #0x5, lsl #12"}},
      {"add64 of a literal no immediate holds",
       [] { qir_Emit2(&gBlock, QIR_ADD64, QG(QIR_QG_RAX), Lit(0x123456), QG(QIR_QG_RCX)); },
       {"mov x0, #0x3456", "movk x0, #0x12, lsl #16", "add x26, x21, x0"}},
      {"add32 of 0xffffffff is a subtraction of 1",
       [] { qir_Emit2(&gBlock, QIR_ADD32, QG(QIR_QG_RAX), Lit(0xFFFFFFFF), QG(QIR_QG_RCX)); },
       {"sub w26, w21, #0x1"}},
      {"sub64 of -4096 is an addition",
       [] { qir_Emit2(&gBlock, QIR_SUB64, QG(QIR_QG_RAX), Lit(~0ull - 4095), QG(QIR_QG_RCX)); },
       {"add x26, x21, #0x1, lsl #12"}},
      {"add32 with flags keeps the literal as the second flag operand",
       [] { qir_Emit2Flags(&gBlock, QIR_ADD32, QG(QIR_QG_RAX), qir_ArgS(0x10), QG(QIR_QG_RCX), 0x7d); },
       {"orr w20, wzr, #0x10", "add w26, w21, #0x10"}},
      {"sub64 with flags into its second operand copies that operand first",
       [] { qir_Emit2Flags(&gBlock, QIR_SUB64, QG(QIR_QG_RAX), QG(QIR_QG_RCX), QG(QIR_QG_RCX), 0x7d); },
       {"mov x20, x26", "sub x26, x21, x20"}},
      {"and64 with a bitmask immediate",
       [] { qir_Emit2(&gBlock, QIR_AND64, QG(QIR_QG_RAX), Lit(0xFF00FF00FF00FF00ull), QG(QIR_QG_RCX)); },
       {"and x26, x21, #0xff00ff00ff00ff00"}},
      {"or32 with a literal no bitmask holds",
       [] { qir_Emit2(&gBlock, QIR_OR32, QG(QIR_QG_RAX), Lit(0x12345), QG(QIR_QG_RCX)); },
       {"mov x0, #0x2345", "movk x0, #0x1, lsl #16", "orr w26, w21, w0"}},
      {"xor32 with 0 reads the zero register",
       [] { qir_Emit2(&gBlock, QIR_XOR32, QG(QIR_QG_RAX), qir_ArgS(0), QG(QIR_QG_RCX)); },
       {"eor w26, w21, wzr"}},
      {"shl32 by 32 clears", [] { qir_Emit2(&gBlock, QIR_SHL32, QG(QIR_QG_RAX), qir_ArgS(32), QG(QIR_QG_RCX)); },
       {"mov x26, #0x0"}},
      {"shl64 by 3", [] { qir_Emit2(&gBlock, QIR_SHL64, QG(QIR_QG_RAX), qir_ArgS(3), QG(QIR_QG_RCX)); },
       {"lsl x26, x21, #3"}},
      {"shr32 by 31", [] { qir_Emit2(&gBlock, QIR_SHR32, QG(QIR_QG_RAX), qir_ArgS(31), QG(QIR_QG_RCX)); },
       {"lsr w26, w21, #31"}},
      {"sar64 by 70 is by 63", [] { qir_Emit2(&gBlock, QIR_SAR64, QG(QIR_QG_RAX), qir_ArgS(70), QG(QIR_QG_RCX)); },
       {"asr x26, x21, #63"}},
      {"ror32 by 0 still clears the upper half",
       [] { qir_Emit2(&gBlock, QIR_ROR32, QG(QIR_QG_RAX), qir_ArgS(0), QG(QIR_QG_RAX)); }, {"mov w21, w21"}},
      {"ror64 by the width is a rotation by 0",
       [] { qir_Emit2(&gBlock, QIR_ROR64, QG(QIR_QG_RAX), qir_ArgS(64), QG(QIR_QG_RAX)); }, {"ror x21, x21, #0"}},
      {"ror64 by a register", [] { qir_Emit2(&gBlock, QIR_ROR64, QG(QIR_QG_RAX), QG(QIR_QG_RCX), QG(QIR_QG_RDX)); },
       {"ror x22, x21, x26"}},
      {"rol32 by a register rotates right by 32 minus the count",
       [] { qir_Emit2(&gBlock, QIR_ROL32, QG(QIR_QG_RAX), QG(QIR_QG_RCX), QG(QIR_QG_RDX)); },
       {"orr w0, wzr, #0x20", "sub w0, w0, w26", "ror w22, w21, w0"}},
      {"rol64 by 8", [] { qir_Emit2(&gBlock, QIR_ROL64, QG(QIR_QG_RAX), qir_ArgS(8), QG(QIR_QG_RCX)); },
       {"ror x26, x21, #56"}},
      {"rol32 by 40 is by 8", [] { qir_Emit2(&gBlock, QIR_ROL32, QG(QIR_QG_RAX), qir_ArgS(40), QG(QIR_QG_RCX)); },
       {"ror w26, w21, #24"}},
      {"extr64 by a literal",
       [] { qir_Emit3(&gBlock, QIR_EXTR64, QG(QIR_QG_RAX), QG(QIR_QG_RBX), qir_ArgS(12), QG(QIR_QG_RCX)); },
       {"extr x26, x21, x27, #12"}},
      {"extr64 by a register count",
       [] { qir_Emit3(&gBlock, QIR_EXTR64, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX), QG(QIR_QG_RDX)); },
       {"orr w0, wzr, #0x40", "sub x0, x0, x26", "cmp x0, #0x40", "lsl x0, x21, x0", "csel x0, xzr, x0, eq",
        "cmp x26, #0x40", "lsr x22, x27, x26", "csel x22, xzr, x22, eq", "orr x22, x0, x22"}},
      {"sxt32_64", [] { qir_Emit1(&gBlock, QIR_SXT32_64, QG(QIR_QG_RAX), QG(QIR_QG_RCX)); }, {"sxtw x26, w21"}},
      {"zxt16", [] { qir_Emit1(&gBlock, QIR_ZXT16, QG(QIR_QG_RAX), QG(QIR_QG_RCX)); }, {"uxth w26, w21"}},
      {"sdiv32 then smod32 as the front end writes them: one division",
       [] {
         qir_Emit2(&gBlock, QIR_SMOD32, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RDX));
         qir_Emit2(&gBlock, QIR_SDIV32, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RAX));
       },
       {"sdiv w1, w21, w27", "mul w0, w1, w27", "sub w22, w21, w0", "mov w21, w1"}},
      {"udiv64 then umod64 into fresh registers",
       [] {
         qir_Emit2(&gBlock, QIR_UDIV64, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX));
         qir_Emit2(&gBlock, QIR_UMOD64, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RDX));
       },
       {"udiv x26, x21, x27", "mul x0, x26, x27", "sub x22, x21, x0"}},
      {"smod64 alone",
       [] { qir_Emit2(&gBlock, QIR_SMOD64, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RDX)); },
       {"sdiv x0, x21, x27", "mul x0, x0, x27", "sub x22, x21, x0"}},
      {"a division and the remainder of other operands stay apart",
       [] {
         qir_Emit2(&gBlock, QIR_UDIV32, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX));
         qir_Emit2(&gBlock, QIR_UMOD32, QG(QIR_QG_RAX), QG(QIR_QG_RSI), QG(QIR_QG_RDX));
       },
       {"udiv w26, w21, w27", "udiv w0, w21, w25", "mul w0, w0, w25", "sub w22, w21, w0"}},
      {"smmul32", [] { qir_Emit2(&gBlock, QIR_SMMUL32, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX)); },
       {"smull x26, w21, w27", "lsr x26, x26, #32"}},
      {"ummul64", [] { qir_Emit2(&gBlock, QIR_UMMUL64, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX)); },
       {"umulh x26, x21, x27"}},
      {"mergez with 1 and 0 is one cset",
       [] { qir_Emit3(&gBlock, QIR_MERGEZ64, qir_ArgS(1), qir_ArgS(0), QG(QIR_QG_RCX), QG(QIR_QG_RDX)); },
       {"cmp x26, #0x0", "cset x22, ne"}},
      {"mergez32 of registers",
       [] { qir_Emit3(&gBlock, QIR_MERGEZ32, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX), QG(QIR_QG_RDX)); },
       {"cmp w26, #0x0", "csel w22, w21, w27, ne"}},
      {"mergez64 of one operand twice into itself: nothing",
       [] { qir_Emit3(&gBlock, QIR_MERGEZ64, QG(QIR_QG_RAX), QG(QIR_QG_RAX), QG(QIR_QG_RCX), QG(QIR_QG_RAX)); }, {}},
      {"bcmp32 unsigned below",
       [] { qir_Emit3(&gBlock, QIR_BCMP32, qir_ArgS(QIR_BCMP_COND_INT_UNSIGN_L), QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RDX)); },
       {"cmp w21, w27", "cset x22, cc"}},
      {"bcmp64 add carry against an immediate",
       [] { qir_Emit3(&gBlock, QIR_BCMP64, qir_ArgS(QIR_BCMP_COND_ADDCARRY), QG(QIR_QG_RAX), qir_ArgS(7), QG(QIR_QG_RDX)); },
       {"cmn x21, #0x7", "cset x22, cs"}},
      {"bcmp64 zero test",
       [] { qir_Emit2(&gBlock, QIR_BCMP64, qir_ArgS(QIR_BCMP_COND_INT_Z), QG(QIR_QG_RAX), QG(QIR_QG_RDX)); },
       {"cmp x21, #0x0", "cset x22, eq"}},
      {"bcmp64 float not-equal",
       [] { qir_Emit3(&gBlock, QIR_BCMP64, qir_ArgS(QIR_BCMP_COND_FP_NE), qir_ArgSimdG(1), qir_ArgSimdG(2), QG(QIR_QG_RDX)); },
       {"fcmp d17, d18", "cset x22, ne"}},
      {"bcmp32 float unordered (condition 18)",
       [] { qir_Emit3(&gBlock, QIR_BCMP32, qir_ArgS(18), qir_ArgSimdG(3), qir_ArgSimdG(0), QG(QIR_QG_RDX)); },
       {"fcmp s19, s16", "cset x22, vs"}},
  };
  for (const Case& c : cases) {
    SetUp();
    c.build();
    EXPECT_EQ(Mapped(), c.want) << c.name;
  }
}

// add32 V = base + 4, then 32-bit loads from base and V: one LDP, the three opers consumed,
// both accesses pointing at it; the same with stores.
TEST_F(IntOpsListing, PairAccesses) {
  for (int store = 0; store < 2; ++store) {
    SetUp();
    const qir_Arg next = qir_NewVreg(&gBlock);
    qir_Emit2(&gBlock, QIR_ADD32, QG(QIR_QG_RSI), qir_ArgS(4), next)->guestAddr_ = 0x401000;
    if (store) {
      qir_Emit2(&gBlock, QIR_STORE32, QG(QIR_QG_RSI), QG(QIR_QG_RAX), kQirNoArg);
      qir_Emit2(&gBlock, QIR_STORE32, next, qir_ArgS(9), kQirNoArg);
    } else {
      qir_Emit1(&gBlock, QIR_LOAD32, QG(QIR_QG_RSI), QG(QIR_QG_RAX));
      qir_Emit1(&gBlock, QIR_LOAD32, next, QG(QIR_QG_RBX));
    }
    const Lines want = store ? Lines{"mov x0, #0x9", "stp w21, w0, [x25]"} : Lines{"ldp w21, w27, [x25]"};
    EXPECT_EQ(Mapped(), want);
    const uint32_t ldp = gImage.mainLength_ - 4;
    EXPECT_EQ(gBlock.opers_[1].reserved32_, ldp);
    EXPECT_EQ(gBlock.opers_[2].reserved32_, ldp);
    EXPECT_EQ(gBlock.opers_[1].hostOffset_, 0u);
    const auto* cc = reinterpret_cast<const qbarm_CompCodeEntry*>(reinterpret_cast<const uint8_t*>(&gImage) +
                                                                  gImage.compCodeOffset_);
    ASSERT_GE(gImage.compCodeCount_, 1u);
    EXPECT_EQ(cc[gImage.compCodeCount_ - 1].mainOffset_, ldp);
    EXPECT_EQ(cc[gImage.compCodeCount_ - 1].guestAddr_, 0x401000u);
  }
}

// The shapes that must not fuse: ordered accesses (mode 1), an address used again, another
// literal, a store pair after loads, the same destination twice, flags. The addition is
// lowered alone.
TEST_F(IntOpsListing, PairAccessesOnlyForTheirExactShape) {
  zt_MapperRig& rig = zt_Rig();
  qbarm_MapperState* s = &rig.st;
  for (int shape = 0; shape < 6; ++shape) {
    rig.Clear();
    qir_Block* b = &rig.block;
    const qir_Arg next = qir_NewVreg(b);
    qir_Oper* add = qir_Emit2Flags(b, QIR_ADD32, QG(QIR_QG_RSI), qir_ArgS(shape == 2 ? 8 : 4), next,
                                   shape == 5 ? 0x7d : 0);
    qir_Emit1(b, QIR_LOAD32, QG(QIR_QG_RSI), QG(QIR_QG_RAX));
    if (shape == 3)
      qir_Emit2(b, QIR_STORE32, next, QG(QIR_QG_RAX), kQirNoArg);
    else
      qir_Emit1(b, QIR_LOAD32, next, QG(shape == 4 ? QIR_QG_RAX : QIR_QG_RBX));
    if (shape == 1) qir_Emit1(b, QIR_MOV32, next, QG(QIR_QG_RCX));
    rig.Start();
    if (shape == 0) s->memOrderMode_ = RGNACQ_ORDER_LOAD_STORE;
    EXPECT_EQ(qbarm_MapQirAddSub(add, false, false, QIR_OCP_ADD32, s), 1u) << "shape " << shape;
    const Lines listing = zt_Disassemble(rig.WordsSince(0));
    ASSERT_FALSE(listing.empty());
    EXPECT_EQ(listing.back().rfind("add w0, w25, #0x", 0), 0u) << "shape " << shape << ": " << listing.back();
  }
}

}  // namespace

namespace {

TEST(IntOpsListingDeath, AnUnknownBcmpConditionStops) {
  qir_ResetBlock(&gBlock);
  qir_Emit3(&gBlock, QIR_BCMP64, qir_ArgS(20), QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RDX));
  EXPECT_EXIT(Mapped(), zt::ExitedWithCode(1), "Unknown BCMP conditions\\.\n.*zor_Error at qbarm_mapper_armv8:1702");
}

}  // namespace
