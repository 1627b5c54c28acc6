// A block of flag reads right after compares of the registers the compare before them also
// compared, translated as one and run against the CPU (qbarm_cmpswap_oracle.c) over many
// register values: every register and the final flags must come out as x86 leaves them.
// Where only a CSET lies between the two, the mapper reads the first compare's NZCV, with
// the condition swapped when the operands are; the test also checks which flag reads
// compared again and which did not.
#include "tests/support/zt_test.h"
#include <stdio.h>
#include <string.h>

#include "mapper/tests/zt_x86run.h"

namespace {

constexpr uint64_t kAt = 0x70000000;

// Register compares (SUBS into the zero register) in the code of instruction i.
uint32_t RegisterCompares(const zt_X86Translation& x, uint32_t i) {
  uint32_t n = 0;
  for (uint32_t at = x.insn(i).hostStart; at + 4 <= x.insn(i).hostEnd; at += 4) {
    uint32_t w;
    memcpy(&w, x.mainCode() + at, 4);
    if ((w & 0x7F20001Fu) == 0x6B00001Fu) ++n;
  }
  return n;
}

TEST(CmpSwapExec, RegistersAndFlagsMatchTheCpu) {
  FILE* f = fopen(ZT_CMPSWAP_TABLE, "r");
  ASSERT_NE(f, nullptr) << ZT_CMPSWAP_TABLE;
  static zt_X86Runner run;
  ASSERT_TRUE(zt_TranslateOracleBlock(run, f, kAt));

  const zt_X86Translation& x = run.translation();
  ASSERT_EQ(x.insnCount(), 48u);
  // The sbb and adc of the three-way compares, cmovg after setl on swapped operands, setg
  // after setle of the same compare, and sbb after the same compare: no compare of their
  // own.
  for (uint32_t i : {4u, 9u, 14u, 18u, 47u}) EXPECT_EQ(RegisterCompares(x, i), 0u) << "instruction " << i;
  // The first of each pair; setbe after a setae into its operand, sets (no swapped code
  // reads N alone), and a 64-bit compare after a 32-bit one compare again.
  for (uint32_t i : {2u, 7u, 12u, 17u, 23u, 29u, 37u}) EXPECT_EQ(RegisterCompares(x, i), 1u) << "instruction " << i;

  uint32_t cases = 0;
  EXPECT_EQ(zt_RunOracleRegisterCases(run, f, kAt, &cases), "");
  fclose(f);
  EXPECT_EQ(cases, 400u);
}

}  // namespace
