// A block of XMM register copies, each followed at once or a few register instructions
// later by an operation that overwrites the copy (qbarm_vcopyfold_oracle.c), translated as
// one and run against the CPU over many register values: every XMM register and RAX must
// come out as x86 leaves them. The mapper drops such a copy and has the operation read the
// copy's source; the test also checks which copies were dropped (their code range is empty)
// and that those with a scalar operation, a write of the source, a read of the copy or a
// load before the overwrite, and the 8-byte copy, kept their code.
#include "tests/support/zt_test.h"
#include <stdio.h>
#include <string.h>

#include "mapper/tests/zt_x86run.h"

namespace {

constexpr uint64_t kAt = 0x70000000;
constexpr uint64_t kData = 0x74000000;
constexpr uint32_t kRegs = 3, kHalves = 32;

TEST(VectorCopyFoldExec, RegistersMatchTheCpu) {
  ASSERT_TRUE(zt_X86Runner::MapGuest(kData, 0x1000));
  FILE* f = fopen(ZT_VCOPYFOLD_TABLE, "r");
  ASSERT_NE(f, nullptr) << ZT_VCOPYFOLD_TABLE;
  static zt_X86Runner run;
  ASSERT_TRUE(zt_TranslateOracleBlock(run, f, kAt));

  const zt_X86Translation& x = run.translation();
  ASSERT_EQ(x.insnCount(), 29u);
  for (uint32_t i : {0u, 2u, 3u, 7u, 9u, 11u, 26u})
    EXPECT_EQ(x.insn(i).hostStart, x.insn(i).hostEnd) << "copy " << i << " kept its own code";
  for (uint32_t i : {13u, 15u, 18u, 21u, 24u})
    EXPECT_LT(x.insn(i).hostStart, x.insn(i).hostEnd) << "copy " << i << " was dropped";

  uint8_t* data = reinterpret_cast<uint8_t*>(kData);
  uint32_t cases = 0;
  for (;;) {
    uint64_t words[2 + 2 * (kRegs + kHalves)];
    bool complete = true;
    for (uint64_t& w : words) complete = complete && fscanf(f, "%lx", &w) == 1;
    if (!complete) break;
    const uint64_t* regsIn = words + 2;
    const uint64_t* xmmIn = regsIn + kRegs;
    const uint64_t* regsOut = xmmIn + kHalves;
    const uint64_t* xmmOut = regsOut + kRegs;
    memcpy(data, words, 16);
    zt_X86State s{};
    s.rip = kAt;
    s.rflags = 2;
    s.gpr[0] = regsIn[0];
    s.gpr[1] = regsIn[1];
    s.gpr[2] = regsIn[2] + kData;
    memcpy(s.xmm, xmmIn, 8 * kHalves);
    const zt_X86RunResult r = run.Run(s);
    ASSERT_EQ(r.exit, zt_X86Exit::kDirect) << "case " << cases;
    EXPECT_EQ(r.out.gpr[0], regsOut[0]) << "case " << cases;
    for (uint32_t h = 0; h < kHalves; ++h) {
      uint64_t got;
      memcpy(&got, &r.out.xmm[h / 2][8 * (h % 2)], 8);
      EXPECT_EQ(got, xmmOut[h]) << "case " << cases << " xmm" << h / 2 << " half " << h % 2 << std::hex
                                << ": in " << xmmIn[h];
    }
    ++cases;
  }
  fclose(f);
  EXPECT_EQ(cases, 100u);
}

}  // namespace
