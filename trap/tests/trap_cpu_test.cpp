// Host CPU probes: cache line sizes from CTR_EL0 and the large-system atomics tried under a
// SIGILL handler. ctest runs this program on two emulated CPUs: one with the atomics
// (-cpu max) and one without (-cpu cortex-a57); ZT_EXPECT_LSE says which.
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tests/support/zt_test.h"

#include "defs/trap_cpu.h"
#include "mapper/qbarm_patch.h"
#include "qmd/qmd_atomic.h"
#include "tests/support/zt_child.h"

namespace {

int ExpectedLse() {
  const char* e = getenv("ZT_EXPECT_LSE");
  return e == nullptr ? -1 : atoi(e);
}

TEST(HostCpuProbe, LineSizesComeFromCtr) {
  trap_ProbeCpuExtensions();
  uint64_t ctr;
  asm volatile("mrs %0, ctr_el0" : "=r"(ctr));
  EXPECT_EQ(gTrapDCacheLineSize, 4u << ((ctr >> 16) & 0xf));
  EXPECT_EQ(gTrapICacheLineSize, 4u << (ctr & 0xf));
  // DminLine = IminLine = 4: 64-byte steps, from the boundary of the first line touched.
  EXPECT_EQ(trap_DCacheLineFromCtr(0x00040004), 64u);
  EXPECT_EQ(trap_ICacheLineFromCtr(0x00040004), 64u);
  std::vector<uintptr_t> lines;
  qbarm_ForEachCacheLine(0x1038, 0x10c1, 64, [&](uintptr_t a) { lines.push_back(a); });
  EXPECT_EQ(lines, (std::vector<uintptr_t>{0x1000, 0x1040, 0x1080, 0x10c0}));
}

TEST(HostCpuProbe, LseBitFollowsTheCpu) {
  const int expected = ExpectedLse();
  if (expected < 0) GTEST_SKIP() << "ZT_EXPECT_LSE not set: run through ctest";
  trap_ProbeCpuExtensions();
  EXPECT_EQ(gTrapHostFeatures & kTrapHostFeatureLse, expected ? kTrapHostFeatureLse : 0u);
  // The probe leaves SIGILL as it found it: still the default action, still unblocked.
  struct sigaction sa;
  sigaction(SIGILL, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGILL));
}

TEST(HostCpuProbe, TestExtensionReturnsTheProbesResultOrZero) {
  EXPECT_EQ(trap_TestExtension([]() -> uint64_t { return 42; }), 42u);
  // An undefined instruction: the probe ends through the recovery stub.
  EXPECT_EQ(trap_TestExtension([]() -> uint64_t {
              asm volatile(".inst 0x00000000");
              return 7;
            }),
            0u);
  // Twice: the handler and the jump buffer are set up afresh each time.
  EXPECT_EQ(trap_TestExtension([]() -> uint64_t {
              asm volatile(".inst 0x00000000");
              return 7;
            }),
            0u);
}

TEST(HostCpuProbe, Cas128NeedsTheAtomics) {
  const int expected = ExpectedLse();
  if (expected < 0) GTEST_SKIP() << "ZT_EXPECT_LSE not set: run through ctest";
  trap_ProbeCpuExtensions();
  alignas(16) static qmd_Pair128 cell = {1, 2};
  if (expected) {
    qmd_Pair128 old = qmd_AtomicCas128(&cell, {1, 2}, {3, 4});
    EXPECT_EQ(old.lo_, 1u);
    EXPECT_EQ(old.hi_, 2u);
    EXPECT_EQ(cell.lo_, 3u);
    EXPECT_EQ(cell.hi_, 4u);
    old = qmd_AtomicCas128(&cell, {1, 2}, {5, 6});  // no match: unchanged
    EXPECT_EQ(old.lo_, 3u);
    EXPECT_EQ(cell.lo_, 3u);
    EXPECT_EQ(cell.hi_, 4u);
  } else {
    const zt_ChildResult r = zt_RunChild([] { qmd_AtomicCas128(&cell, {1, 2}, {3, 4}); });
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("128-bit atomic CAS is unsupported for current processor.\n"), std::string::npos) << r.out;
  }
}

}  // namespace
