// Asynchronous exits from compiled regions, against the CPU. A host signal (the profiler's
// tick, the one that makes the thread install a received region, a guest signal's) may stop
// region code at any word; the runtime then runs the code on from a copy up to the next async
// point, whose completion code writes the guest state back, and the thread goes on from that
// point's guest address through the dispatcher. Each kernel (optimizer/tests/kernels) is
// compiled by zoropt's pipeline and run once whole; then once per word of its main code with
// a stop planted on that word (zt_RegionRunner::interruptAt_: taken the first time the word
// runs, and again at every reach up to a bound), which the runtime's own trap_InterruptThread
// completes. The result and the buffer must be what the kernel's native run recorded, and
// every guest register what the run without a stop left. ZT_ASYNC_FULL=1 takes every word
// with both kinds of stop where the default takes a sample.
#include "tests/support/zt_test.h"
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "cache/tests/tc_fixture.h"
#include "mapper/tests/zt_x86run.h"
#include "optimizer/driver/zor_opt_pipeline.h"
#include "optimizer/intake/rdescr_region.h"
#include "optimizer/tests/harness/zt_kernel_fixture.h"
#include "optimizer/tests/harness/zt_kernel_program.h"
#include "optimizer/tests/harness/zt_region_quality.h"
#include "optimizer/tests/harness/zt_region_run.h"
#include "optimizer/tests/kernels/zt_kernels.h"
#include "tests/support/zt_x86flags.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_TcEnvironment);

constexpr uint32_t kRepeatedStops = 48;  // the bound of the stops at every reach
constexpr int kShownPerKernel = 6;

std::vector<zt_KernelRecord>& gKernels = zt_KernelList();

std::string Hex(uint64_t v) {
  char s[24];
  snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(v));
  return s;
}

class RegionAsyncExec : public zt_KernelRegionTest {
 protected:
  // A fresh installation of the image (so that no earlier run's links or translations
  // remain) and a run of the kernel through it.
  bool Run(const zt_KernelRecord& k, const rgnacq_CompiledRegion* image, const std::vector<rgnacq_GuestRange>& ranges,
           const std::vector<uint8_t>& copy, zt_X86State* in, zt_RegionRunResult* out) {
    if (!runner_.Install(image, ranges, copy)) return false;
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

  // Compiles the kernel's region from `blocks`, runs it whole, then stopped at every
  // `step`th word of its main code: once at the first reach, and at every reach up to
  // kRepeatedStops. Unless ZT_ASYNC_FULL is set, each of those words takes one of the two:
  // the single stop at the even ones, the repeated stops at the odd ones (a repeated stop's
  // first is the single stop). Counts the runs, the stops and the stops completed from a
  // copy.
  void StopEverywhere(const zt_KernelRecord& k, const std::vector<zt_CompileBlock>& blocks, uint32_t step,
                      const char* trueList = nullptr) {
    static zor_OptImageBuffer image;
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    const std::string refused = zt_CompileRegionBlocks(blocks, &image, &ranges, &copy, trueList);
    EXPECT_EQ(refused, "");
    if (!refused.empty()) return;
    const rgnacq_CompiledRegion* im = image.image();
    zt_X86State in;
    zt_RegionRunResult whole;
    runner_.interruptAt_ = -1;
    ASSERT_TRUE(Run(k, im, ranges, copy, &in, &whole));
    ASSERT_EQ(Differences(k, in, whole, nullptr), "") << "without a stop";
    // The region's code runs from the kernel's entry on.
    ASSERT_FALSE(whole.entered.empty());
    EXPECT_EQ(whole.entered[0].guest, k.entry);

    const uint32_t words = im->mainLength_ / 4;
    uint32_t reached = 0;
    int shown = 0;
    for (const uint32_t times : {1u, kRepeatedStops}) {
      runner_.interruptTimes_ = times;
      for (uint32_t w = 0; w < words; w += step) {
        if (!Full() && (w / step) % 2 != (times == 1 ? 0u : 1u)) continue;
        runner_.interruptAt_ = 4 * w;
        zt_RegionRunResult r;
        ASSERT_TRUE(Run(k, im, ranges, copy, &in, &r));
        ++runs_;
        if (r.interrupts == 0) continue;  // the word is not on the run's path
        reached += times == 1;
        stops_ += r.interrupts;
        for (size_t i = 0; i < r.copiedFrom.size(); ++i) copied_ += r.copiedFrom[i] != 4 * w;
        const std::string d = Differences(k, in, r, &whole.out);
        if (d.empty() || ++shown > kShownPerKernel) continue;
        std::string where;
        for (size_t i = 0; i < r.resumedAt.size() && i < 4; ++i)
          where += " [" + Hex(r.resumedAt[i]) + " from main " + Hex(r.copiedFrom[i]) + "]";
        ADD_FAILURE() << k.name << ": stopped at main " << Hex(4 * w) << " (" << r.interrupts << " of at most "
                      << times << " stops; resumed at" << where << "):" << d;
      }
    }
    runner_.interruptAt_ = -1;
    runner_.interruptTimes_ = 1;
    EXPECT_GT(reached, 0u);
    if (shown > kShownPerKernel) ADD_FAILURE() << k.name << ": " << shown - kShownPerKernel << " more stops differ";
  }

  const zt_KernelRecord& Kernel(const char* name) {
    for (const zt_KernelRecord& k : gKernels)
      if (strncmp(k.name, name, sizeof k.name) == 0) return k;
    ADD_FAILURE() << "no kernel " << name;
    return gKernels[0];
  }

  static bool Full() {
    static const bool full = getenv("ZT_ASYNC_FULL") != nullptr;
    static const bool said = printf("%s\n", full ? "every word with a single stop and with repeated stops (ZT_ASYNC_FULL=1)"
                                                  : "a sample: each word with a single or with repeated stops, alternately; "
                                                    "ZT_ASYNC_FULL=1 takes every word with both") > 0;
    (void)said;
    return full;
  }

  uint32_t runs_ = 0, stops_ = 0, copied_ = 0;

  void TearDown() override {
    printf("%u runs, %u stops, %u of them completed from a copy\n", runs_, stops_, copied_);
    // A good part of the stops fall between two points: the copy ran (cbtable's region with
    // its return point as a block of its own, whose loops' passes are mostly points, has 47 %).
    EXPECT_GT(copied_, stops_ / 3);
  }
};

// Each kernel's code as one block entered at its start, as region_kernel_exec_test compiles
// it: every word (the switch's indirect jump goes to its cases inside the region, through
// its table: a stop in the table's words runs the jump again). Then the switch again
// with the jump left to the jump cache's probe (--true=no_region_ijump).
TEST_F(RegionAsyncExec, KernelRegionsStoppedAtEveryWordMatchTheirNativeRun) {
  for (const zt_KernelRecord& k : gKernels) {
    SCOPED_TRACE(k.name);
    StopEverywhere(k, {{k.entry, uint32_t(k.end - k.entry), RDESCR_BLOCK_ENTRY}}, 1);
  }
  SCOPED_TRACE("switch through the jump cache's probe");
  const zt_KernelRecord& k = Kernel("switch");
  StopEverywhere(k, {{k.entry, uint32_t(k.end - k.entry), RDESCR_BLOCK_ENTRY}}, 1, "no_region_ijump");
}

// The same with every loop head an entry too (as the profiler asks when a compiled region
// already translates the block): the completions resume at loop heads the region enters
// again. Every other word unless ZT_ASYNC_FULL is set.
TEST_F(RegionAsyncExec, KernelRegionsWithLoopEntriesStoppedMatchTheirNativeRun) {
  for (const zt_KernelRecord& k : gKernels) {
    SCOPED_TRACE(k.name);
    StopEverywhere(k, {{k.entry, uint32_t(k.end - k.entry), RDESCR_BLOCK_ENTRY | RDESCR_BLOCK_LOOP_ENTRIES}}, Full() ? 1 : 2);
  }
}

// cbtable as the profiler hands it over, a block ending at the comparator's call and one at
// its return point: that return point needs no flags and goes on without the callee's
// continuation, the switch's table address made at its jump. Stopped at every word.
TEST_F(RegionAsyncExec, CbtableWithItsReturnPointAsABlockStoppedMatchesItsNativeRun) {
  const zt_KernelRecord& k = Kernel("cbtable");
  const uint8_t* code = reinterpret_cast<const uint8_t*>(k.entry);
  const uint32_t length = uint32_t(k.end - k.entry);
  uint32_t ret = 0;
  for (uint32_t i = 0; i + 3 <= length && !ret; ++i)
    if (code[i] == 0x41 && code[i + 1] == 0xFF && code[i + 2] == 0xD7) ret = i + 3;  // call *%r15
  ASSERT_NE(ret, 0u);
  StopEverywhere(k, {{k.entry, ret, RDESCR_BLOCK_ENTRY}, {k.entry + ret, length - ret, RDESCR_BLOCK_ENTRY}}, 1);
}

// The chase loop (`1: mov (%r9),%r9; cmpq $imm,8(%r9); je 1b`) as the profiler may send it
// after a stop inside the loop's block translation resumed at its compare: that resumption
// made a trace whose head is the compare, entered from outside, so the region has an entry
// in the middle of the loop's block as well as at its head, the blocks overlapping.
TEST_F(RegionAsyncExec, ChaseWithAnEntryAtItsCompareMatchesItsNativeRun) {
  const zt_KernelRecord& k = Kernel("chase");
  const uint64_t head = k.entry + 0x45, compare = k.entry + 0x48, after = k.entry + 0x52;
  StopEverywhere(k,
                 {{k.entry, uint32_t(head - k.entry), RDESCR_BLOCK_ENTRY},
                  {head, uint32_t(after - head), RDESCR_BLOCK_ENTRY},
                  {compare, uint32_t(after - compare), RDESCR_BLOCK_ENTRY},
                  {after, uint32_t(k.end - after), 0}},
                 1);
  StopEverywhere(k,
                 {{k.entry, uint32_t(head - k.entry), RDESCR_BLOCK_ENTRY},
                  {head, uint32_t(after - head), 0},
                  {compare, uint32_t(after - compare), RDESCR_BLOCK_ENTRY | RDESCR_BLOCK_LOOP_ENTRIES},
                  {after, uint32_t(k.end - after), 0}},
                 1);
}



// A counting loop that ends in its compare (tests/guest/libc_loopflags_signal's), stopped at
// every word of its region, each stop's guest state checked where it stands: RIP, the
// registers and the flags must be those of one instruction boundary of the x86 run. rbx
// sums the counts with a second lea in the sum row, so that a RIP a pass behind its
// registers (the loop's lea run twice on resumption) shows at the stop and in the end.
//   +0  xor eax, eax
//   +2  loop: lea 1(%rax), %rax
//   +6  [lea (%rbx,%rax), %rbx]
//       cmp %rdi, %rax
//       jne loop
TEST_F(RegionAsyncExec, CompareLoopStoppedAnywhereShowsOnePassInRipRegistersAndFlags) {
  constexpr uint64_t kCode = 0x3E000000;
  ASSERT_TRUE(zt_X86Runner::MapGuest(kCode, 0x1000));
  struct Case {
    const char* name;
    bool sum;
    uint64_t n;
    uint32_t flags;  // RDESCR_BLOCK_*: with the loop's head an entry, the stops resume in the region
    // The blocks the exit dump of a run stopped in the loop holds: translations from the
    // loop's head and from its compare (resumptions there), each an entry.
    bool split = false;
    // The region the exit dump of tests/guest/libc_loopflags_signal holds: the function's
    // block from its entry, its ret, and the loop's block from its head (no entry there).
    bool asDumped = false;
  };
  const Case cases[] = {
      {"lea, cmp, jne", false, 9, RDESCR_BLOCK_ENTRY},
      {"lea, lea, cmp, jne", true, 9, RDESCR_BLOCK_ENTRY},
      {"lea, cmp, jne, its head an entry", false, 9, RDESCR_BLOCK_ENTRY | RDESCR_BLOCK_LOOP_ENTRIES},
      {"lea, lea, cmp, jne, its head an entry", true, 9, RDESCR_BLOCK_ENTRY | RDESCR_BLOCK_LOOP_ENTRIES},
      {"lea, cmp, jne, entries at its head and compare", false, 9, RDESCR_BLOCK_ENTRY, true},
      {"lea, lea, cmp, jne, entries at its head and compare", true, 9, RDESCR_BLOCK_ENTRY, true},
      {"lea, cmp, jne, ret as the exit dump has it", false, 9, RDESCR_BLOCK_ENTRY, false, true},
      {"lea, lea, cmp, jne, ret as the exit dump has it", true, 9, RDESCR_BLOCK_ENTRY, false, true},
  };
  static zor_OptImageBuffer image;
  static uint64_t end = 0, codeEnd = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> code = {0x31, 0xC0, 0x48, 0x8D, 0x40, 0x01};
    if (c.sum) code.insert(code.end(), {0x48, 0x8D, 0x1C, 0x03});
    const uint64_t head = kCode + 2, cmp = kCode + code.size();
    code.insert(code.end(), {0x48, 0x39, 0xF8, 0x75, uint8_t(-int(code.size() + 5 - 2))});
    const uint64_t jne = cmp + 3;
    if (c.asDumped) code.push_back(0xC3);
    end = kCode + code.size() - (c.asDumped ? 1 : 0);
    codeEnd = kCode + code.size();
    memcpy(reinterpret_cast<void*>(kCode), code.data(), code.size());
    runner_.ends_ = {c.asDumped ? kSentinel : end};
    runner_.outside_ = [](uint64_t rip) {
      return rip >= kCode && rip < codeEnd && zt_RegionTranslateOutside(rip, uint32_t(codeEnd - rip));
    };
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    if (c.asDumped) {
      ASSERT_EQ(zt_CompileRegionBlocks({{kCode, uint32_t(end - kCode), RDESCR_BLOCK_ENTRY},
                                        {end, 1, 0},
                                        {head, uint32_t(end - head), 0},
                                        {end, 1, 0}},
                                       &image, &ranges, &copy),
                "");
    } else if (c.split) {
      ASSERT_EQ(zt_CompileRegionBlocks({{kCode, uint32_t(end - kCode), RDESCR_BLOCK_ENTRY},
                                        {head, uint32_t(end - head), RDESCR_BLOCK_ENTRY},
                                        {cmp, uint32_t(end - cmp), RDESCR_BLOCK_ENTRY}},
                                       &image, &ranges, &copy),
                "");
    } else {
      ASSERT_EQ(zt_CompileRegion(kCode, code, &image, &ranges, &copy, c.flags), "");
    }
    zt_X86State in{};
    in.rip = kCode;
    in.rflags = 2;
    for (int q = 0; q < 16; ++q) in.gpr[q] = 0x1111111111111111ull * uint64_t(q + 1);
    in.gpr[3] = 0;
    in.gpr[4] = kStack + kStackSize - 64;
    memcpy(reinterpret_cast<void*>(in.gpr[4]), &kSentinel, 8);
    const uint64_t n = c.n;
    in.gpr[7] = n;
    // The state at an instruction boundary of the x86 run with rax = a: what rbx and the
    // flags are there. The first pass's lea sees the xor's flags (ZF PF).
    auto Want = [&](uint64_t rip, uint64_t a, uint64_t* rbx, uint64_t* flags) -> bool {
      const uint64_t lastCmp = rip == kCode + 6 || rip == cmp ? a - 1 : a;
      if (rip == kSentinel) {  // past the ret
        if (!c.asDumped || a != n) return false;
        *rbx = a * (a + 1) / 2;
      } else if (rip == head || rip == jne || rip == end) {
        *rbx = a * (a + 1) / 2;
      } else if (rip == kCode + 6 && c.sum) {
        if (a == 0) return false;
        *rbx = (a - 1) * a / 2;
      } else if (rip == cmp) {
        if (a == 0) return false;
        *rbx = a * (a + 1) / 2;
      } else {
        return false;
      }
      *flags = rip == head && a == 0 ? 0x44 : (rip == kCode + 6 || rip == cmp) && a == 1 ? 0x44
                                                                                   : zt::CompareFlags(lastCmp, n);
      return true;
    };
    // Where the next instruction overwrites the flags (the compare, the lea before it, the
    // first pass's head behind the xor) the region's completion leaves the context's flags,
    // whatever they were: a known difference from the CPU, not checked here.
    auto FlagsKept = [&](uint64_t rip, uint64_t a) {
      return rip == kSentinel || rip == jne || rip == end || (rip == head && a != 0);
    };
    const uint32_t words = image.image()->mainLength_ / 4;
    int shown = 0;
    uint32_t checked = 0;
    for (const uint32_t times : {1u, kRepeatedStops}) {
      runner_.interruptTimes_ = times;
      for (uint32_t w = 0; w < words; ++w) {
        runner_.interruptAt_ = 4 * w;
        const zt_RegionRunResult r = runner_.InstallAndRun(image.image(), ranges, copy, in);
        ++runs_;
        stops_ += r.interrupts;
        for (size_t i = 0; i < r.copiedFrom.size(); ++i) copied_ += r.copiedFrom[i] != 4 * w;
        std::string d;
        if (r.exit != zt_RegionExit::kEnd) d += " ended by signal " + std::to_string(r.signal);
        if (r.out.rip != (c.asDumped ? kSentinel : end)) d += " end rip " + Hex(r.out.rip);
        if (r.out.gpr[0] != n) d += " end rax " + Hex(r.out.gpr[0]);
        if (c.sum && r.out.gpr[3] != n * (n + 1) / 2) d += " end rbx " + Hex(r.out.gpr[3]);
        for (size_t i = 0; i < r.atStops.size(); ++i) {
          const zt_X86State& s = r.atStops[i];
          if (s.rip == kCode) continue;  // before the xor
          uint64_t rbx = 0, flags = 0;
          ++checked;
          if (!Want(s.rip, s.gpr[0], &rbx, &flags)) {
            d += " stop " + std::to_string(i) + ": rip " + Hex(s.rip) + " with rax " + Hex(s.gpr[0]);
          } else if ((c.sum && s.gpr[3] != rbx) || (FlagsKept(s.rip, s.gpr[0]) && (s.rflags & zt::kSeenFlags) != flags)) {
            d += " stop " + std::to_string(i) + ": rip +" + Hex(s.rip - kCode) + " rax " + Hex(s.gpr[0]) +
                 " rbx " + Hex(s.gpr[3]) + " flags " + Hex(s.rflags & zt::kSeenFlags) + " (want rbx " + Hex(rbx) +
                 " flags " + Hex(flags) + ")";
          }
        }
        if (!d.empty() && ++shown <= kShownPerKernel)
          ADD_FAILURE() << "stopped at main " << Hex(4 * w) << " (" << r.interrupts << " stops):" << d;
      }
    }
    if (shown > kShownPerKernel) ADD_FAILURE() << shown - kShownPerKernel << " more runs differ";
    EXPECT_GT(checked, 0u);
  }
  runner_.interruptAt_ = -1;
  runner_.interruptTimes_ = 1;
}

}  // namespace
