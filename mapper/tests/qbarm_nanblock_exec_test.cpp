// A block of ten SSE arithmetic instructions translated as one and run against the CPU
// (qbarm_nanblock_oracle.c) over inputs full of NaNs: every XMM register must come out bit
// for bit as x86 leaves it. Without FEAT_AFP each instruction's NaN lanes are fixed out of
// line after the block, so this shows that every fix-up finds its operands and returns
// behind its own branch; with FEAT_AFP the host gives x86's NaNs itself.
#include "tests/support/zt_test.h"
#include <stdio.h>
#include <string.h>

#include "mapper/tests/zt_x86run.h"

namespace {

constexpr uint64_t kAt = 0x70000000;

TEST(NanBlockExec, EveryRegisterMatchesTheCpu) {
  FILE* f = fopen(ZT_NANBLOCK_TABLE, "r");
  ASSERT_NE(f, nullptr) << ZT_NANBLOCK_TABLE;
  char hex[512];
  ASSERT_EQ(fscanf(f, "%511s", hex), 1);
  uint8_t code[256];
  uint32_t length = 0;
  for (const char* p = hex; p[0] != 0 && p[1] != 0 && length < sizeof code; p += 2) {
    unsigned byte = 0;
    sscanf(p, "%2x", &byte);
    code[length++] = uint8_t(byte);
  }
  static zt_X86Runner run;
  ASSERT_EQ(run.Translate(code, length, kAt), zt_X86Status::kOk);
  uint32_t cases = 0;
  for (;;) {
    uint32_t in[8][4], want[8][4];
    bool complete = true;
    for (uint32_t k = 0; k < 64 && complete; ++k) complete = fscanf(f, "%x", k < 32 ? &in[k / 4][k % 4] : &want[(k - 32) / 4][k % 4]) == 1;
    if (!complete) break;
    zt_X86State s{};
    s.rip = kAt;
    for (uint32_t r = 0; r < 8; ++r) memcpy(s.xmm[r], in[r], 16);
    const zt_X86RunResult r = run.Run(s);
    ASSERT_EQ(r.exit, zt_X86Exit::kDirect);
    for (uint32_t x = 0; x < 8; ++x) {
      uint32_t got[4];
      memcpy(got, r.out.xmm[x], 16);
      for (uint32_t l = 0; l < 4; ++l)
        EXPECT_EQ(got[l], want[x][l]) << "case " << cases << " xmm" << x << " word " << l << std::hex
                                      << ": in " << in[x][l];
    }
    ++cases;
  }
  fclose(f);
  EXPECT_EQ(cases, 200u);
}

}  // namespace
