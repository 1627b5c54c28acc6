// Byte sign masks (pmovmskb) in runs and the shifts and ors that join them
// (qbarm_signmask_oracle.c), translated as one block and run against the CPU over many
// register values: every general register, the status flags and XMM0-XMM7 must come out as
// x86 leaves them. The mapper takes a run of up to four masks and the join after it as one
// reduction; the test also checks which instructions went with a run (their code range is
// empty: the code lies with the last of them) and which kept code of their own (a mask that
// the next instruction tests, and the one before it).
#include "tests/support/zt_test.h"
#include <stdio.h>
#include <string.h>

#include "mapper/tests/zt_x86run.h"

namespace {

constexpr uint64_t kAt = 0x70000000;
constexpr uint32_t kWords = 17, kHalves = 16;
// CF PF ZF SF OF: what the block's last flag writer (test) defines.
constexpr uint64_t kTestFlags = 0x8C5;

TEST(SignMaskRunExec, RegistersFlagsAndVectorsMatchTheCpu) {
  FILE* f = fopen(ZT_SIGNMASK_TABLE, "r");
  ASSERT_NE(f, nullptr) << ZT_SIGNMASK_TABLE;
  static zt_X86Runner run;
  ASSERT_TRUE(zt_TranslateOracleBlock(run, f, kAt));

  const zt_X86Translation& x = run.translation();
  ASSERT_EQ(x.insnCount(), 42u);
  // A run and the shifts and ors that join its masks have their code with the last of them.
  for (uint32_t i : {3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 25u, 28u, 29u, 30u,
                     31u, 35u, 36u, 37u})
    EXPECT_EQ(x.insn(i).hostStart, x.insn(i).hostEnd) << "instruction " << i << " kept code of its own";
  for (uint32_t i : {10u, 24u, 26u, 32u, 38u, 39u, 40u})
    EXPECT_LT(x.insn(i).hostStart, x.insn(i).hostEnd) << "instruction " << i << " has no code";
  // strlen's join: the reduction (a literal load, three ands, four pairwise adds), r8 moved
  // out, rdx the low doubleword moved up a mask; the step left in rcx is never made.
  EXPECT_EQ(x.insn(10).hostEnd - x.insn(10).hostStart, 4u * 11);

  uint32_t cases = 0;
  for (;;) {
    uint64_t words[2 * (kWords + kHalves)];
    bool complete = true;
    for (uint64_t& w : words) complete = complete && fscanf(f, "%lx", &w) == 1;
    if (!complete) break;
    const uint64_t* regsIn = words;
    const uint64_t* xmmIn = regsIn + kWords;
    const uint64_t* regsOut = xmmIn + kHalves;
    const uint64_t* xmmOut = regsOut + kWords;
    zt_X86State s{};
    s.rip = kAt;
    memcpy(s.gpr, regsIn, 8 * 16);
    s.rflags = regsIn[16];
    memcpy(s.xmm, xmmIn, 8 * kHalves);
    const zt_X86RunResult r = run.Run(s);
    ASSERT_EQ(r.exit, zt_X86Exit::kDirect) << "case " << cases;
    for (uint32_t g = 0; g < 16; ++g) {
      if (g == 4) continue;  // rsp
      EXPECT_EQ(r.out.gpr[g], regsOut[g]) << "case " << cases << " register " << g;
    }
    EXPECT_EQ(r.out.rflags & kTestFlags, regsOut[16] & kTestFlags) << "case " << cases;
    for (uint32_t h = 0; h < kHalves; ++h) {
      uint64_t got;
      memcpy(&got, &r.out.xmm[h / 2][8 * (h % 2)], 8);
      EXPECT_EQ(got, xmmOut[h]) << "case " << cases << " xmm" << h / 2 << " half " << h % 2;
    }
    ++cases;
  }
  fclose(f);
  EXPECT_EQ(cases, 200u);
}

}  // namespace
