// Asynchronous exits from compiled regions, against the CPU. A host signal (the profiler's
// tick, the one that makes the thread install a received region, a guest signal's) may stop
// region code at any word; the runtime then runs the code on from a copy up to the next async
// point, whose completion code writes the guest state back, and the thread goes on from that
// point's guest address through the dispatcher. Each kernel (optimizer/tests/kernels) is
// compiled by zoropt's pipeline as region_kernel_exec_test compiles it and run once whole;
// then once per word of its main code with a stop planted on that word (taken the first
// time the word runs, and again at every reach up to a bound): the result and the buffer
// must be what the kernel's native run recorded, and every guest register what the run
// without a stop left.
//
// By default each region gets every word, and every other word beyond kWordsAll words;
// ZT_ASYNC_FULL=1 takes every word of every region.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cache/tests/tc_fixture.h"
#include "mapper/tests/zt_x86run.h"
#include "optimizer/driver/zor_opt_pipeline.h"
#include "optimizer/tests/harness/zt_kernel_program.h"
#include "optimizer/tests/harness/zt_region_quality.h"
#include "optimizer/tests/harness/zt_region_run.h"
#include "optimizer/tests/kernels/zt_kernels.h"

namespace {

testing::Environment* const gEnv = testing::AddGlobalTestEnvironment(new zt_TcEnvironment);

constexpr uint64_t kStack = 0x38000000;
constexpr uint64_t kStackSize = 0x10000;
constexpr uint64_t kSentinel = 0x3fff0000;
constexpr uint32_t kWordsAll = 160;      // regions up to this many words: every word
constexpr uint32_t kRepeatedStops = 48;  // the bound of the stops at every reach
constexpr int kShownPerKernel = 6;

std::vector<zt_KernelRecord> gKernels;

bool TranslateOutside(uint64_t rip) {
  for (const zt_KernelRecord& k : gKernels)
    if (rip >= k.entry && rip < k.end) return zt_RegionTranslateOutside(rip, uint32_t(k.end - rip));
  return false;
}

std::string Hex(uint64_t v) {
  char s[24];
  snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(v));
  return s;
}

class RegionAsyncExec : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(zt_ReadKernelRecords(ZT_KERNEL_RECORDS, &gKernels)) << ZT_KERNEL_RECORDS;
    ASSERT_TRUE(zt_LoadKernelProgram(zt_ReadFile(ZT_KERNEL_PROGRAM))) << ZT_KERNEL_PROGRAM;
    ASSERT_TRUE(zt_X86Runner::MapGuest(kStack, kStackSize));
  }
  void SetUp() override {
    ASSERT_EQ(gKernels.size(), size_t(ZT_KERNEL_COUNT));
    runner_.ends_ = {kSentinel};
    runner_.outside_ = TranslateOutside;
  }

  // A fresh installation of the image (so that no earlier run's links or translations
  // remain) and a run of the kernel through it.
  bool Run(const zt_KernelRecord& k, const rgnacq_CompiledRegion* image, const std::vector<rgnacq_GuestRange>& ranges,
           const std::vector<uint8_t>& copy, zt_X86State* in, zt_RegionRunResult* out) {
    if (!runner_.Install(image, ranges.data(), uint32_t(ranges.size()), copy.data())) return false;
    memcpy(reinterpret_cast<void*>(k.buffer), k.in, k.length);
    *in = zt_X86State{};
    in->gpr[7] = k.buffer;
    in->gpr[6] = k.length;
    in->gpr[4] = kStack + kStackSize - 64;
    memcpy(reinterpret_cast<void*>(in->gpr[4]), &kSentinel, 8);
    in->rip = k.entry;
    in->rflags = 2;
    *out = runner_.Run(*in);
    return true;
  }

  // What differs from the kernel's native run, or from the registers the run without a
  // stop left; empty when nothing does.
  static std::string Differences(const zt_KernelRecord& k, const zt_X86State& in, const zt_RegionRunResult& r,
                                 const zt_X86State* whole) {
    if (r.exit != zt_RegionExit::kEnd)
      return "ended by signal " + std::to_string(r.signal) + " at " + Hex(r.faultAddr) +
             (r.faultInCode ? " in code" : " outside code") + ", vector " + std::to_string(r.vector) + ", rip " +
             Hex(r.out.rip);
    std::string d;
    if (r.out.rip != kSentinel) d += " rip " + Hex(r.out.rip);
    if (r.out.gpr[0] != k.result) d += " result " + Hex(r.out.gpr[0]) + " (native " + Hex(k.result) + ")";
    if (r.out.gpr[4] != in.gpr[4] + 8) d += " rsp " + Hex(r.out.gpr[4]);
    if (memcmp(reinterpret_cast<const void*>(k.buffer), k.out, k.length) != 0) d += " buffer differs";
    if (whole) {
      for (int q = 0; q < 16; ++q)
        if (r.out.gpr[q] != whole->gpr[q])
          d += " r" + std::to_string(q) + " " + Hex(r.out.gpr[q]) + " (whole run " + Hex(whole->gpr[q]) + ")";
      if (memcmp(r.out.xmm, whole->xmm, sizeof r.out.xmm) != 0) d += " xmm differ";
    }
    return d;
  }

  zt_RegionRunner runner_;
};

TEST_F(RegionAsyncExec, KernelRegionsStoppedAtEveryWordMatchTheirNativeRun) {
  const bool full = getenv("ZT_ASYNC_FULL") != nullptr;
  static zor_OptImageBuffer image;
  uint32_t runs = 0, stops = 0, copied = 0;
  for (const zt_KernelRecord& k : gKernels) {
    SCOPED_TRACE(k.name);
    const uint8_t* code = reinterpret_cast<const uint8_t*>(k.entry);
    const std::vector<uint8_t> bytes(code, code + (k.end - k.entry));
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    const uint32_t flags = getenv("ZT_ASYNC_LOOPS") ? 3 : 1;
    const std::string refused = zt_CompileRegion(k.entry, bytes, &image, &ranges, &copy, flags);
    EXPECT_EQ(refused, "");
    if (!refused.empty()) continue;
    const rgnacq_CompiledRegion* im = image.image();
    if (getenv("ZT_ASYNC_VERBOSE")) {
      const auto* ge = reinterpret_cast<const rgnacq_GeEntry*>(reinterpret_cast<const uint8_t*>(im) + im->geOffset_);
      for (uint32_t i = 0; i < im->geCount_; ++i)
        printf("%s: entry %llx at main %llx\n", k.name, (unsigned long long)ge[i].guestAddr_, (unsigned long long)ge[i].mainOffset_);
    }

    zt_X86State in;
    zt_RegionRunResult whole;
    runner_.interruptAt_ = -1;
    ASSERT_TRUE(Run(k, im, ranges, copy, &in, &whole));
    const std::string wrong = Differences(k, in, whole, nullptr);
    ASSERT_EQ(wrong, "") << "without a stop";

    const uint32_t words = im->mainLength_ / 4;
    const uint32_t step = full || words <= kWordsAll ? 1 : 2;
    uint32_t reached = 0;
    int shown = 0;
    for (const uint32_t times : {1u, kRepeatedStops}) {
      runner_.interruptTimes_ = times;
      for (uint32_t w = 0; w < words; w += step) {
        runner_.interruptAt_ = 4 * w;
        zt_RegionRunResult r;
        ASSERT_TRUE(Run(k, im, ranges, copy, &in, &r));
        ++runs;
        if (r.interrupts == 0) continue;  // the word is not on the run's path
        reached += times == 1;
        stops += r.interrupts;
        for (size_t i = 0; i < r.copiedFrom.size(); ++i) copied += r.copiedFrom[i] != 4 * w;
        const std::string d = Differences(k, in, r, &whole.out);
        if (d.empty()) continue;
        if (++shown > kShownPerKernel) continue;
        std::string where;
        for (size_t i = 0; i < r.resumedAt.size() && i < 4; ++i)
          where += " [" + Hex(r.resumedAt[i]) + " from main " + Hex(r.copiedFrom[i]) + "]";
        ADD_FAILURE() << k.name << ": stopped at main " << Hex(4 * w) << " (" << r.interrupts << " of at most "
                      << times << " stops; resumed at" << where << "):" << d;
      }
    }
    runner_.interruptAt_ = -1;
    runner_.interruptTimes_ = 1;
    EXPECT_GT(reached, 0u) << whole.entered.size() << " entries, " << whole.lookups << " lookups";
    if (getenv("ZT_ASYNC_VERBOSE")) printf("%s: %u words, %u reached\n", k.name, words, reached);
    if (shown > kShownPerKernel) ADD_FAILURE() << k.name << ": " << shown - kShownPerKernel << " more stops differ";
  }
  // Most stops fall between two points: the copy ran.
  EXPECT_GT(copied, stops / 2) << runs << " runs, " << stops << " stops";
  printf("%u runs, %u stops, %u of them completed from a copy\n", runs, stops, copied);
}

}  // namespace
