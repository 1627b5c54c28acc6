// A block of register copies each followed by an operation on the copy, translated as one
// and run against the CPU (qbarm_copyfold_oracle.c) over many register values: every
// register and the final flags must come out as x86 leaves them. The mapper folds such a
// pair into one three-operand operation; the test also checks which pairs folded (the
// copy's own code range is empty) and that a 32-bit copy before a 64-bit operation did not.
// A second block (qbarm_copyahead_oracle.c) has 32-bit copies whose operation comes a few
// instructions later, and copies that must stay: read, their source written, or 32 bits
// before a 64-bit operation, before the operation comes; and and-nots, mapped as one BIC.
#include "tests/support/zt_test.h"
#include <stdio.h>

#include "mapper/tests/zt_x86run.h"

namespace {

constexpr uint64_t kAt = 0x70000000;

TEST(CopyFoldExec, RegistersAndFlagsMatchTheCpu) {
  FILE* f = fopen(ZT_COPYFOLD_TABLE, "r");
  ASSERT_NE(f, nullptr) << ZT_COPYFOLD_TABLE;
  static zt_X86Runner run;
  ASSERT_TRUE(zt_TranslateOracleBlock(run, f, kAt));

  // The copies (instruction index) that must fold into the operation after them, whose
  // code then holds both, and the 32-bit copy before a 64-bit add that must not.
  const zt_X86Translation& x = run.translation();
  ASSERT_EQ(x.insnCount(), 30u);
  const uint32_t folded[] = {0, 2, 8, 12, 14, 16, 18, 21, 24, 26};
  for (uint32_t i : folded)
    EXPECT_EQ(x.insn(i).hostStart, x.insn(i).hostEnd) << "copy " << i << " kept its own code";
  EXPECT_LT(x.insn(6).hostStart, x.insn(6).hostEnd) << "a 32-bit copy folded into a 64-bit add";

  uint32_t cases = 0;
  EXPECT_EQ(zt_RunOracleRegisterCases(run, f, kAt, &cases), "");
  fclose(f);
  EXPECT_EQ(cases, 200u);
}

TEST(CopyFoldExec, CopiesAheadOfTheirOperationMatchTheCpu) {
  FILE* f = fopen(ZT_COPYAHEAD_TABLE, "r");
  ASSERT_NE(f, nullptr) << ZT_COPYAHEAD_TABLE;
  static zt_X86Runner run;
  ASSERT_TRUE(zt_TranslateOracleBlock(run, f, kAt));

  const zt_X86Translation& x = run.translation();
  ASSERT_EQ(x.insnCount(), 32u);
  for (uint32_t i : {0u, 1u, 5u, 6u})
    EXPECT_EQ(x.insn(i).hostStart, x.insn(i).hostEnd) << "copy " << i << " kept its own code";
  for (uint32_t i : {9u, 12u, 15u, 18u})
    EXPECT_LT(x.insn(i).hostStart, x.insn(i).hostEnd) << "copy " << i << " was dropped";
  // Each and-not is one BIC at the and, the not's own range empty; the not before an and of
  // the complement with itself stays.
  for (uint32_t i : {23u, 26u}) {
    EXPECT_EQ(x.insn(i).hostStart, x.insn(i).hostEnd) << "not " << i << " kept its own code";
    EXPECT_EQ(x.insn(i + 1).hostEnd - x.insn(i + 1).hostStart, 4u) << "and " << i + 1;
  }
  EXPECT_LT(x.insn(29).hostStart, x.insn(29).hostEnd);

  uint32_t cases = 0;
  EXPECT_EQ(zt_RunOracleRegisterCases(run, f, kAt, &cases), "");
  fclose(f);
  EXPECT_EQ(cases, 200u);
}

}  // namespace
