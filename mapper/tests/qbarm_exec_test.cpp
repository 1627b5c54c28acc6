// Generated code run on the (emulated) AArch64 CPU: constant loads, every patch kind
// relocated, linked and unlinked in place, and the start-up trampolines.
#include <string.h>
#include <sys/mman.h>

#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "cache/tc_stub.h"
#include "debug/dbg_perfmap.h"
#include "defs/msem_macrocall.h"
#include "defs/trap_cpu.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_macrocall.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_prolog.h"
#include "mapper/qbarm_stubs.h"
#include "mapper/tests/qbarm_bitmask.h"

extern "C" const uint8_t zt_tpl_start[], zt_tpl_end[], zt_tpl_long[], zt_tpl_long_site[],
    zt_tpl_bcond[], zt_tpl_bcond_site[], zt_tpl_bcond_alt[], zt_tpl_cbz[], zt_tpl_cbz_site[],
    zt_tpl_cbz_alt[], zt_tpl_b[], zt_tpl_bl[], zt_tpl_bl_site[], zt_tpl_mov[],
    zt_tpl_dispatcher[], zt_tpl_target[];

namespace {

constexpr size_t kPage = 4096;

struct ExecArea {
  uint8_t* base;
  size_t size;
  explicit ExecArea(size_t bytes) : size(bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    base = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~ExecArea() {
    if (base) munmap(base, size);
  }
};

using Fn0 = uint64_t (*)();
using Fn1 = uint64_t (*)(uint64_t);
using Fn2 = uint64_t (*)(uint64_t, uint64_t);

template <typename F>
F At(uint8_t* p) {
  return reinterpret_cast<F>(p);
}

// Instructions the 64-bit constant loader needs: one for 0, -1 and bitmask patterns (the
// 32-bit ORR zero-extends), else one per halfword that differs from the commoner fill.
unsigned ExpectedLength(uint64_t v) {
  static const auto p32 = zt_AllBitmaskImmediates(32);
  static const auto p64 = zt_AllBitmaskImmediates(64);
  if (v == 0 || v == ~0ull) return 1;
  if (v >> 32 ? p64.count(v) : p32.count(v)) return 1;
  unsigned zeros = 0, ones = 0;
  for (int i = 0; i < 4; ++i) {
    const uint32_t h = (v >> 16 * i) & 0xFFFF;
    zeros += h == 0;
    ones += h == 0xFFFF;
  }
  return 4 - (zeros < ones ? ones : zeros);
}

TEST(QbarmExec, ConstantLoadsGiveTheValueInTheFewestInstructions) {
  trap_ProbeCpuExtensions();
  ExecArea area(kPage);
  ASSERT_NE(area.base, nullptr);
  std::mt19937_64 rng(2024);
  const uint64_t halves[] = {0, 0xFFFF, 0x8000, 0x0001};
  for (int i = 0; i < 3000; ++i) {
    uint64_t v = rng();
    if (i % 3 == 1) {  // halfwords drawn from 0, 0xFFFF and random values
      for (int h = 0; h < 4; ++h) {
        const uint64_t r = rng();
        const uint64_t half = r % 3 == 2 ? (r >> 8) & 0xFFFF : halves[r % 4];
        v = (v & ~(0xFFFFull << 16 * h)) | half << 16 * h;
      }
    } else if (i % 3 == 2) {  // bitmask patterns and their neighbours
      const unsigned e = 2u << (rng() % 6), len = 1 + rng() % (e - 1), rot = rng() % e;
      uint64_t elem = ((1ull << len) - 1);
      elem = rot ? ((elem >> rot) | (elem << (e - rot))) & (e == 64 ? ~0ull : (1ull << e) - 1)
                 : elem;
      v = 0;
      for (unsigned b = 0; b < 64; b += e) v |= elem << b;
      if (rng() % 2) v ^= 1ull << (rng() % 64);
      if (rng() % 2) v &= 0xFFFFFFFF;
    }
    if (i < 4) v = i < 2 ? -uint64_t(i) : uint64_t(i - 2) << 63;
    alignas(8) uint8_t code[32];
    qbarm_CodeBuffers b;
    qbarm_InitCodeBuffers(&b, code, sizeof code, nullptr, 0, nullptr, 0, nullptr, 0);
    const uint32_t rd = i % 2 ? 0 : 9;
    qbarm_EmitMovImm64(v, rd, &b);
    const unsigned n = b.mainLength_ / 4;
    if (rd != 0) qbarm_EmitLogicalReg64(&b, 1, 0, 31, rd, 0);  // MOV X0, Xrd
    qbarm_EmitWord(&b, 0xD65F03C0);                              // RET
    ASSERT_FALSE(qbarm_Overflowed(&b));
    memcpy(area.base, code, b.mainLength_);
    qbarm_SyncCacheRange(uintptr_t(area.base), uintptr_t(area.base) + b.mainLength_, 1);
    ASSERT_EQ(At<Fn0>(area.base)(), v) << std::hex << v;
    ASSERT_EQ(n, ExpectedLength(v)) << std::hex << v;
  }
}

class PatchExec : public zt::Test {
 protected:
  void SetUp() override {
    trap_ProbeCpuExtensions();
    ASSERT_NE(area.base, nullptr);
    memcpy(area.base, zt_tpl_start, size_t(zt_tpl_end - zt_tpl_start));
    qbarm_SyncCacheRange(uintptr_t(area.base), uintptr_t(area.base) + area.size, 1);
  }
  uint8_t* P(const uint8_t* label) { return area.base + (label - zt_tpl_start); }
  uint64_t A(const uint8_t* label) { return uintptr_t(P(label)); }
  // Applies the mode through a record, as the execution engine does, then flushes.
  bool Patch(qbarm_PatchKind kind, const uint8_t* site, const uint8_t* alt, int mode,
             uint64_t value) {
    qbarm_McallReloc r{};
    r.kind = kind;
    r.siteOffset = uint32_t(site - zt_tpl_start);
    r.altOffset = alt ? uint32_t(alt - zt_tpl_start) : 0;
    const bool ok = qbarm_ApplyReloc(r, area.base, mode, value);
    qbarm_FlushPatchSite(r, area.base, mode == kQbarmPatchLink ? 2 : 1);
    return ok;
  }
  ExecArea area{4 * kPage};
};

TEST_F(PatchExec, LongJumpRoundTrip) {
  const uint64_t site = A(zt_tpl_long_site);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(Patch(kQbarmPatchLongJump, zt_tpl_long_site, nullptr,
                      round ? kQbarmPatchUnlink : kQbarmPatchRelocate, A(zt_tpl_dispatcher)));
    // The dispatcher sees X30 = the address of the site's B.
    EXPECT_EQ(At<Fn0>(P(zt_tpl_long))(), site + 4);
    ASSERT_TRUE(Patch(kQbarmPatchLongJump, zt_tpl_long_site, nullptr, kQbarmPatchLink,
                      A(zt_tpl_target)));
    EXPECT_EQ(At<Fn0>(P(zt_tpl_long))(), 1u);
  }
}

TEST_F(PatchExec, ConditionalKindsRoundTripAndStayLocalWhenOutOfReach) {
  const uint64_t far = A(zt_tpl_target) + (uint64_t(1) << 20);
  ASSERT_TRUE(Patch(kQbarmPatchBCond, zt_tpl_bcond_site, zt_tpl_bcond_alt, kQbarmPatchRelocate, 0));
  ASSERT_TRUE(Patch(kQbarmPatchCbz, zt_tpl_cbz_site, zt_tpl_cbz_alt, kQbarmPatchRelocate, 0));
  auto bcond = At<Fn2>(P(zt_tpl_bcond));
  auto cbz = At<Fn1>(P(zt_tpl_cbz));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(bcond(5, 5), 3u);
    EXPECT_EQ(bcond(5, 6), 2u);
    EXPECT_EQ(cbz(7), 3u);
    EXPECT_EQ(cbz(0), 2u);
    ASSERT_TRUE(Patch(kQbarmPatchBCond, zt_tpl_bcond_site, zt_tpl_bcond_alt, kQbarmPatchLink,
                      A(zt_tpl_target)));
    ASSERT_TRUE(Patch(kQbarmPatchCbz, zt_tpl_cbz_site, zt_tpl_cbz_alt, kQbarmPatchLink,
                      A(zt_tpl_target)));
    EXPECT_EQ(bcond(5, 5), 1u);
    EXPECT_EQ(bcond(5, 6), 2u);
    EXPECT_EQ(cbz(7), 1u);
    EXPECT_EQ(cbz(0), 2u);
    ASSERT_TRUE(Patch(kQbarmPatchBCond, zt_tpl_bcond_site, zt_tpl_bcond_alt, kQbarmPatchUnlink,
                      A(zt_tpl_target)));
    ASSERT_TRUE(Patch(kQbarmPatchCbz, zt_tpl_cbz_site, zt_tpl_cbz_alt, kQbarmPatchUnlink,
                      A(zt_tpl_target)));
  }
  // A target 1 MB away or more is out of reach: the branch keeps its local target.
  ASSERT_TRUE(Patch(kQbarmPatchBCond, zt_tpl_bcond_site, zt_tpl_bcond_alt, kQbarmPatchLink, far));
  ASSERT_TRUE(Patch(kQbarmPatchCbz, zt_tpl_cbz_site, zt_tpl_cbz_alt, kQbarmPatchLink, far));
  EXPECT_EQ(bcond(5, 5), 3u);
  EXPECT_EQ(cbz(7), 3u);
}

TEST_F(PatchExec, BranchCallAndAddressSites) {
  for (int mode = 0; mode < 3; ++mode) {
    ASSERT_TRUE(Patch(kQbarmPatchB, zt_tpl_b, nullptr, mode, A(zt_tpl_target)));
    EXPECT_EQ(At<Fn0>(P(zt_tpl_b))(), 1u);
    ASSERT_TRUE(Patch(kQbarmPatchBl, zt_tpl_bl_site, nullptr, mode, A(zt_tpl_target)));
    EXPECT_EQ(At<Fn0>(P(zt_tpl_bl))(), 11u);
    const uint64_t v = 0xFEDCBA9876543210ull ^ uint64_t(mode);
    ASSERT_TRUE(Patch(kQbarmPatchMovImm64, zt_tpl_mov, nullptr, mode, v));
    EXPECT_EQ(At<Fn0>(P(zt_tpl_mov))(), v);
  }
}

TEST(QbarmExecCpu, ProbedLineSizesAreArchitectural) {
  trap_ProbeCpuExtensions();
  for (uint32_t line : {gTrapICacheLineSize, gTrapDCacheLineSize}) {
    EXPECT_GE(line, 4u);
    EXPECT_LE(line, 2048u);
    EXPECT_EQ(line & (line - 1), 0u);
  }
}

uint64_t RoutineA(uint64_t x) { return x + 100; }
uint64_t RoutineB(uint64_t x) { return x + 200; }
uint64_t RoutineC(uint64_t x) { return x + 300; }

TEST_F(PatchExec, TrampolinesReachTheRoutinesAndCarryUnlinkedExits) {
  tc_AttachCodeArea(area.base + 2 * kPage, 2 * kPage);
  gMacrocallTable[kMsemDispatchWithLink] = uintptr_t(RoutineA);
  gMacrocallTable[kMsemTranslationInvCmpFail] = uintptr_t(RoutineB);
  gMacrocallTable[kMsemMacroFallback] = uintptr_t(RoutineC);
  ASSERT_TRUE(qbarm_GenerateDispatchWithLinkStub());
  ASSERT_TRUE(qbarm_GenerateInvCmpFailStub());
  ASSERT_TRUE(qbarm_GenerateMacroFallbackStub());
  for (int id : {0, 293, 4}) {
    EXPECT_GE(gMacrocallTable[id], uintptr_t(area.base + 2 * kPage));
    EXPECT_LT(gMacrocallTable[id], uintptr_t(area.base + 4 * kPage));
  }
  EXPECT_EQ(At<Fn1>(reinterpret_cast<uint8_t*>(gMacrocallTable[0]))(1), 101u);
  EXPECT_EQ(At<Fn1>(reinterpret_cast<uint8_t*>(gMacrocallTable[293]))(2), 202u);
  EXPECT_EQ(At<Fn1>(reinterpret_cast<uint8_t*>(gMacrocallTable[4]))(3), 303u);

  // An exit unlinked after start-up goes through the trampoline with X30 intact.
  gMacrocallTable[kMsemDispatchWithLink] = A(zt_tpl_dispatcher);
  ASSERT_TRUE(qbarm_GenerateDispatchWithLinkStub());
  ASSERT_TRUE(Patch(kQbarmPatchLongJump, zt_tpl_long_site, nullptr, kQbarmPatchUnlink,
                    gMacrocallTable[kMsemDispatchWithLink]));
  EXPECT_EQ(At<Fn0>(P(zt_tpl_long))(), A(zt_tpl_long_site) + 4);
  tc_AttachCodeArea(nullptr, 0);
  for (int id : {0, 293, 4}) gMacrocallTable[id] = 0;
}

// With the perf map on, every installed stub gets its line "<address> <size> trampoline"
// in the map file once the buffer is written out.
TEST_F(PatchExec, InstalledStubsAppearInThePerfMap) {
  if (gAplDbgLock.magic_ != kTspLockMagic) gAplDbgLock.construct(kDbg, "Dbg lock");
  gDbgPerfMap.forgetStubsForTest();
  ASSERT_EQ(gDbgPerfMap.enableForTest(), 0);
  tc_AttachCodeArea(area.base + 2 * kPage, 2 * kPage);
  for (int id : {0, 293, 4}) gMacrocallTable[id] = uintptr_t(RoutineA);
  ASSERT_TRUE(qbarm_GenerateDispatchWithLinkStub());
  ASSERT_TRUE(qbarm_GenerateInvCmpFailStub());
  ASSERT_TRUE(qbarm_GenerateMacroFallbackStub());
  char want[128];
  std::string expected;
  for (int id : {0, 293, 4}) {
    std::snprintf(want, sizeof want, "%lx 14 trampoline\n", (unsigned long)gMacrocallTable[id]);
    expected += want;
  }
  EXPECT_EQ(gDbgPerfMap.buffered(), expected.size());
  const std::string path = "/tmp/perf-" + std::to_string(getpid()) + ".map";
  gDbgPerfMap.flush();
  EXPECT_FALSE(gDbgPerfMap.enabled());
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), expected);
  unlink(path.c_str());
  tc_AttachCodeArea(nullptr, 0);
  for (int id : {0, 293, 4}) gMacrocallTable[id] = 0;
}

// The buffer is written out before a line once 523265 bytes are in it, never later; blanks
// of a stub's name become '_'.
TEST(QbarmExecPerfMap, BufferIsWrittenOutBeforeItFillsUp) {
  if (gAplDbgLock.magic_ != kTspLockMagic) gAplDbgLock.construct(kDbg, "Dbg lock");
  gDbgPerfMap.forgetStubsForTest();
  ASSERT_EQ(gDbgPerfMap.enableForTest(), 0);
  std::string all;
  uint32_t writeOuts = 0;
  for (uint64_t i = 0; i < 25000; ++i) {  // 27-byte lines: past 512 KB once
    const uint32_t before = gDbgPerfMap.buffered();
    gDbgPerfMap.addStub(0x800800000000ull + 16 * i, 20, "entry stub");
    if (gDbgPerfMap.buffered() < before) {
      ++writeOuts;
      EXPECT_GE(before, 523265u);
    } else {
      EXPECT_LT(before, 523265u);
    }
    char line[64];
    std::snprintf(line, sizeof line, "%lx 14 entry_stub\n", (unsigned long)(0x800800000000ull + 16 * i));
    all += line;
  }
  EXPECT_EQ(writeOuts, 1u);
  const std::string path = "/tmp/perf-" + std::to_string(getpid()) + ".map";
  gDbgPerfMap.flush();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), all);
  unlink(path.c_str());
}

// Runs code that starts with X0 = out, sets X0-X10 to Known(r), runs body, stores X0-X10 to
// out[0..10] and returns.
uint64_t Known(uint32_t r) { return 0x1111111111111111ull * (r + 1) + r; }

template <typename Body>
void RunWithKnownRegisters(ExecArea& area, uint64_t* out, Body body) {
  alignas(8) static uint8_t code[2048];
  qbarm_CodeBuffers b;
  qbarm_InitCodeBuffers(&b, code, sizeof code, nullptr, 0, nullptr, 0, nullptr, 0);
  qbarm_EmitLogicalReg64(&b, 1, 0, 31, 0, 12);  // MOV X12, X0
  for (uint32_t r = 0; r <= 10; ++r) qbarm_EmitMovImm64(Known(r), r, &b);
  body(&b);
  for (uint32_t r = 0; r <= 10; ++r) qbarm_EmitLoadStoreGpr(&b, 8, 0, 12, 8 * r, r);
  qbarm_EmitWord(&b, 0xD65F03C0);  // RET
  ASSERT_FALSE(qbarm_Overflowed(&b));
  memcpy(area.base, code, b.mainLength_);
  qbarm_SyncCacheRange(uintptr_t(area.base), uintptr_t(area.base) + b.mainLength_, 1);
  At<Fn1>(area.base)(uintptr_t(out));
}

// Every register pair: X0 and X1 end up with the values of the first and second argument
// registers, and the constant in X2.
TEST(QbarmExecMacrocall, ArgumentsArriveInX0ToX2) {
  ExecArea area(kPage);
  ASSERT_NE(area.base, nullptr);
  for (uint32_t n = 1; n <= 3; ++n)
    for (int32_t first = 0; first <= 10; ++first)
      for (int32_t second = -1; second <= 10; ++second) {
        const uint64_t constant = second == 5 ? 0 : 0xC0DE0000ull + uint64_t(first);
        uint64_t out[11];
        RunWithKnownRegisters(area, out, [&](qbarm_Handle h) {
          qbarm_EmitMacrocallArgMoves(h, n, first, second, 19, 20, constant);
        });
        const std::string where =
            "n " + std::to_string(n) + " first " + std::to_string(first) + " second " +
            std::to_string(second);
        EXPECT_EQ(out[0], Known(first)) << where;
        if (n > 1 && second >= 0) {
          EXPECT_EQ(out[1], Known(second)) << where;
        }
        EXPECT_EQ(out[2], constant ? constant : Known(2)) << where;
        for (uint32_t r = 3; r <= 10; ++r) EXPECT_EQ(out[r], Known(r)) << where;
      }
}

// Every set of X0-X10: pushed, clobbered and popped back, each register gets its own value.
TEST(QbarmExecMacrocall, PushedRegistersComeBackInMirrorOrder) {
  ExecArea area(kPage);
  ASSERT_NE(area.base, nullptr);
  for (uint32_t mask = 0; mask < (1u << 11); ++mask) {
    uint64_t out[11];
    RunWithKnownRegisters(area, out, [&](qbarm_Handle h) {
      qbarm_EmitRegListPushPop(h, mask, 11, true);
      for (uint32_t r = 0; r <= 10; ++r)
        if (mask >> r & 1) qbarm_EmitMovImm64(0, r, h);
      qbarm_EmitRegListPushPop(h, mask, 11, false);
    });
    for (uint32_t r = 0; r <= 10; ++r) ASSERT_EQ(out[r], Known(r)) << "mask 0x" << std::hex << mask;
  }
}

}  // namespace
