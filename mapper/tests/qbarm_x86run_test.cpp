// Real x86 code through the whole translation path (decoder, front end, DFE, AddrFold,
// block mapper) and run: the harness itself, on code whose result needs no oracle.
#include <gtest/gtest.h>

#include "ir/qir_tables.h"
#include "mapper/tests/zt_x86run.h"

namespace {

// mov %rbx,%rax; mov %ecx,%edx; movabs $0x123456789abc,%r8; jmp .+0x40 (host as).
constexpr uint8_t kMoves[] = {0x48, 0x89, 0xd8, 0x89, 0xca, 0x49, 0xb8, 0xbc, 0x9a,
                              0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0xeb, 0x3e};
constexpr uint64_t kAt = 0x401000;

TEST(X86Translation, GivesEachInstructionItsCodeRange) {
  static zt_X86Translation x;
  ASSERT_EQ(x.Translate(kMoves, sizeof kMoves, kAt), zt_X86Status::kOk)
      << kQirOperDescs[x.notLowered()].name_;
  ASSERT_EQ(x.insnCount(), 4u);
  const uint64_t addrs[] = {kAt, kAt + 3, kAt + 5, kAt + 15};
  uint32_t prevEnd = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const zt_X86InsnCode& c = x.insn(i);
    EXPECT_EQ(c.guestAddr, addrs[i]);
    EXPECT_GE(c.hostStart, prevEnd) << i;
    EXPECT_GT(c.hostEnd, c.hostStart) << i;  // every one of these has code
    prevEnd = c.hostEnd;
  }
  EXPECT_LE(prevEnd, x.mainLength());
  // The trace record the mapper saw: one block over all the bytes.
  ASSERT_EQ(x.trace().blockCount_, 1u);
  EXPECT_EQ(x.trace().blocks_[0].last_, kAt + sizeof kMoves - 1);
}

TEST(X86Translation, RejectsBytesThatDoNotDecode) {
  static zt_X86Translation x;
  const uint8_t truncated[] = {0x48, 0x8d};
  EXPECT_EQ(x.Translate(truncated, sizeof truncated, kAt), zt_X86Status::kUndecodable);
  EXPECT_EQ(x.Translate(kMoves, 0, kAt), zt_X86Status::kUndecodable);
}

TEST(X86Runner, RunsMovesAndLeavesThroughTheJump) {
  static zt_X86Runner run;
  ASSERT_EQ(run.Translate(kMoves, sizeof kMoves, kAt), zt_X86Status::kOk)
      << kQirOperDescs[run.translation().notLowered()].name_;
  zt_X86State in{};
  for (int r = 0; r < 16; ++r) in.gpr[r] = 0x1111111111111111ull * uint64_t(r + 1);
  in.rip = kAt;
  in.rflags = 0x8d5 | 2;  // every status flag set: the moves keep them
  const zt_X86RunResult r = run.Run(in);
  EXPECT_EQ(r.exit, zt_X86Exit::kDirect);
  EXPECT_EQ(r.exitGuest, kAt + 15 + 2 + 0x3e);
  EXPECT_EQ(r.out.gpr[0], in.gpr[3]);
  EXPECT_EQ(r.out.gpr[2], uint32_t(in.gpr[1]));
  EXPECT_EQ(r.out.gpr[8], 0x123456789abcu);
  EXPECT_EQ(r.out.rflags & 0xcd5, 0x8d5u);
}

}  // namespace
