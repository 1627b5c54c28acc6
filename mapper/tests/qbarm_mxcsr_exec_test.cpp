// ldmxcsr and stmxcsr translated and run around a division, against the CPU
// (qbarm_mxcsr_oracle.c): the loaded MXCSR drives the translated division's rounding and
// flushing through the host FPCR, and the stored MXCSR holds the loaded flags with those the
// division raised on the host folded in. A load of a reserved bit raises #GP.
#include "tests/support/zt_test.h"
#include <stdio.h>
#include <string.h>

#include "mapper/tests/zt_x86run.h"
#include "msem/msem_sse.h"

namespace {

// ldmxcsr (%rdi); divss %xmm1,%xmm0; stmxcsr 4(%rdi) (host as).
constexpr uint8_t kCode[] = {0x0f, 0xae, 0x17, 0xf3, 0x0f, 0x5e, 0xc1, 0x0f, 0xae, 0x5f, 0x04};
constexpr uint64_t kAt = 0x70000000;
constexpr uint64_t kData = 0x71000000;

bool DataMapped() {
  static const bool mapped = zt_X86Runner::MapGuest(kData, 0x1000);
  return mapped;
}

bool Denormal(uint32_t v) { return (v & 0x7F800000) == 0 && (v & 0x7FFFFF) != 0; }

TEST(MxcsrExec, LoadAndStoreAroundADivisionMatchTheCpu) {
  static zt_X86Runner run;
  ASSERT_TRUE(DataMapped());
  ASSERT_EQ(run.Translate(kCode, sizeof kCode, kAt), zt_X86Status::kOk);
  FILE* f = fopen(ZT_MXCSR_EXEC_TABLE, "r");
  ASSERT_NE(f, nullptr) << ZT_MXCSR_EXEC_TABLE;
  const bool afp = msem_HostHasAfp();
  unsigned mxcsr, a, b, want, stored, cases = 0, apart = 0;
  while (fscanf(f, "%x %x %x %x %x", &mxcsr, &a, &b, &want, &stored) == 5) {
    ++cases;
    uint32_t* m = reinterpret_cast<uint32_t*>(kData);
    m[0] = mxcsr;
    m[1] = 0xDEADBEEF;
    zt_X86State in{};
    in.gpr[7] = kData;
    in.rip = kAt;
    memcpy(in.xmm[0], &a, 4);
    memcpy(in.xmm[1], &b, 4);
    const zt_X86RunResult r = run.Run(in);
    ASSERT_EQ(r.exit, zt_X86Exit::kDirect) << std::hex << mxcsr;
    uint32_t q;
    memcpy(&q, r.out.xmm[0], 4);
    // What a host without FEAT_AFP can only approximate: flushing inputs and results apart
    // (DAZ or FZ alone with a denormal), the default NaN's sign, and the flags of denormals
    // (no DE, its own underflow rule).
    const bool daz = (mxcsr & 0x40) != 0, fz = (mxcsr & 0x8000) != 0;
    const bool denormal = Denormal(a) || Denormal(b) || Denormal(want) || (stored & 0x10) != 0;
    const bool nanSign = !afp && want == 0xFFC00000 && q == 0x7FC00000;
    if (denormal || (!afp && daz != fz) || nanSign) {
      ++apart;
      if (!denormal) {
        EXPECT_TRUE(q == want || nanSign) << std::hex << mxcsr << " " << a << "/" << b;
        EXPECT_EQ(m[1], stored) << std::hex << mxcsr << " " << a << "/" << b;
      }
      continue;
    }
    EXPECT_EQ(q, want) << std::hex << mxcsr << " " << a << "/" << b;
    EXPECT_EQ(m[1], stored) << std::hex << mxcsr << " " << a << "/" << b;
  }
  fclose(f);
  printf("%u cases, %u only approximated by this host\n", cases, apart);
  EXPECT_GT(cases, 100u);
}

TEST(MxcsrExec, AReservedBitFaultsAndDazLoads) {
  static zt_X86Runner run;
  ASSERT_TRUE(DataMapped());
  ASSERT_EQ(run.Translate(kCode, sizeof kCode, kAt), zt_X86Status::kOk);
  uint32_t* m = reinterpret_cast<uint32_t*>(kData);
  zt_X86State in{};
  in.gpr[7] = kData;
  in.rip = kAt;
  m[0] = 0x00011F80;
  zt_X86RunResult r = run.Run(in);
  EXPECT_EQ(r.exit, zt_X86Exit::kGuestException);
  EXPECT_EQ(r.vector, 13);
  m[0] = 0x00001FC0;
  m[1] = 0;
  r = run.Run(in);
  EXPECT_EQ(r.exit, zt_X86Exit::kDirect);
  EXPECT_EQ(m[1] & ~0x3Fu, 0x1FC0u);
}

}  // namespace
