// The region execution harness over the kernels (optimizer/tests/kernels): the kernels
// program is loaded at its own addresses and each kernel's code (from its entry to the next
// function) becomes a region. Its image, made by the block mapper from the profiler's raw
// region descriptor or compiled by zoropt's pipeline as zoropt compiles a request, is
// installed as the runtime installs a reply and entered through the dispatcher with the
// kernel's arguments and a sentinel return address on the guest stack. Guest code the region
// leaves for (the loop heads the image has no entry for, the kernels it calls) is translated
// by the block translator.
// The result register and the buffer must be what the kernel's native run recorded.
#include "tests/support/zt_test.h"
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cache/tc_cache.h"
#include "cache/tc_table.h"
#include "cache/tests/tc_fixture.h"
#include "defs/msem_macrocall.h"
#include "mapper/qbarm_control.h"
#include "mapper/qbarm_patch.h"
#include "mapper/tests/zt_x86run.h"
#include "msem/msem_rep.h"
#include "optimizer/driver/zor_opt_pipeline.h"
#include "optimizer/intake/rdescr_region.h"
#include "optimizer/tests/harness/zt_kernel_fixture.h"
#include "optimizer/tests/harness/zt_kernel_program.h"
#include "optimizer/tests/harness/zt_region_quality.h"
#include "option/option.h"
#include "optimizer/tests/harness/zt_region_run.h"
#include "optimizer/tests/kernels/zt_kernels.h"
#include "regions/rgnacq_profiler.h"

// Stand-ins for the fast rep routines that keep no more than their contract asks: each
// calls the routine and then overwrites x8-x10, which a macrocall's routine need not keep
// (x10 is the return-address stack's register).
extern "C" {
uint64_t gZtRepRoutines[2];  // the real movs and stos routines
void zt_RepMovs64Scratching();
void zt_RepStos64Scratching();
}
__asm__(".text\n.p2align 2\n.globl zt_RepMovs64Scratching\nzt_RepMovs64Scratching:\n"
        " adrp x9, gZtRepRoutines\n add x9, x9, :lo12:gZtRepRoutines\n ldr x9, [x9]\n b 1f\n"
        ".globl zt_RepStos64Scratching\nzt_RepStos64Scratching:\n"
        " adrp x9, gZtRepRoutines\n add x9, x9, :lo12:gZtRepRoutines\n ldr x9, [x9, #8]\n"
        "1: stp x29, x30, [sp, #-16]!\n blr x9\n ldp x29, x30, [sp], #16\n"
        " mov x8, #0xdead\n mov x9, #0xdead\n mov x10, #0xdead\n ret\n");

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_TcEnvironment);


std::vector<zt_KernelRecord>& gKernels = zt_KernelList();

// The kernel of that name, or null.
const zt_KernelRecord* KernelNamed(const char* name) {
  for (const zt_KernelRecord& r : gKernels)
    if (strncmp(r.name, name, sizeof r.name) == 0) return &r;
  return nullptr;
}

class RegionKernelExec : public zt_KernelRegionTest {
 protected:
  // Installs the image and runs the kernel through it; the result against the native run.
  zt_RegionRunResult InstallAndRun(const zt_KernelRecord& k, const rgnacq_CompiledRegion* image,
                         const std::vector<rgnacq_GuestRange>& ranges, const std::vector<uint8_t>& copy) {
    const bool installed = runner_.Install(image, ranges, copy);
    EXPECT_TRUE(installed);
    if (!installed) return {};
    return RunInstalled(k);
  }

  // Runs the kernel through the installed region again.
  zt_RegionRunResult RunInstalled(const zt_KernelRecord& k) {
    memcpy(reinterpret_cast<void*>(k.buffer), k.in, k.length);
    zt_X86State in{};
    in.gpr[7] = k.buffer;  // rdi
    in.gpr[6] = k.length;  // rsi
    in.gpr[4] = kStack + kStackSize - 64;
    memcpy(reinterpret_cast<void*>(in.gpr[4]), &kSentinel, 8);
    in.rip = k.entry;
    in.rflags = 2;
    const zt_RegionRunResult r = runner_.Run(in);
    EXPECT_EQ(r.exit, zt_RegionExit::kEnd) << "signal " << r.signal << " at " << std::hex << r.faultAddr
                                           << (r.faultInCode ? " in code" : " outside code") << ", vector "
                                           << std::dec << r.vector << ", lookups " << r.lookups;
    if (r.exit != zt_RegionExit::kEnd) return r;
    EXPECT_EQ(r.out.rip, kSentinel);
    EXPECT_EQ(r.out.gpr[0], k.result);
    // The flags the kernel's last compare left, as the code after its loop hands them on.
    EXPECT_EQ(r.out.rflags & k.rflagsMask, k.rflags & k.rflagsMask) << std::hex << "rflags 0x" << r.out.rflags;
    EXPECT_EQ(r.out.gpr[4], in.gpr[4] + 8);
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(k.buffer), k.out, k.length), 0);
    return r;
  }

};

TEST_F(RegionKernelExec, KernelsAsMapperRegionsMatchTheirNativeRun) {
  static zt_X86Translation x;
  for (const zt_KernelRecord& k : gKernels) {
    SCOPED_TRACE(k.name);
    ASSERT_GT(k.end, k.entry);
    const uint32_t length = uint32_t(k.end - k.entry);
    const uint8_t* code = reinterpret_cast<const uint8_t*>(k.entry);
    ASSERT_EQ(x.Translate(code, length, k.entry), zt_X86Status::kOk);
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    ASSERT_TRUE(zt_OneBlockRanges(k.entry, code, length, &ranges, &copy));
    // Loop heads inside the region are reached through the dispatcher.
    EXPECT_GT(InstallAndRun(k, &x.image(), ranges, copy).lookups, 1u);
  }
}

// Each kernel compiled as it is, then with --true=no_ret_flags_sink: a return's lazy-flags
// state written before its pop, where the first pass writes it in the return's continuation
// and by a miss before its lookup (retflags reads it where its recursion's returns come
// back; the kernels whose flags the caller compares, at the miss).
TEST_F(RegionKernelExec, KernelsCompiledByZoroptMatchTheirNativeRun) {
  static zor_OptImageBuffer image;
  for (const char* trueList : {static_cast<const char*>(nullptr), "no_ret_flags_sink"}) {
    SCOPED_TRACE(trueList == nullptr ? "as it is" : trueList);
    for (const zt_KernelRecord& k : gKernels) {
      SCOPED_TRACE(k.name);
      ASSERT_GT(k.end, k.entry);
      std::vector<rgnacq_GuestRange> ranges;
      std::vector<uint8_t> copy;
      const std::string refused = zt_CompileRegionBlocks({{k.entry, uint32_t(k.end - k.entry), 1}}, &image,
                                                         &ranges, &copy, trueList);
      EXPECT_EQ(refused, "");
      if (!refused.empty()) continue;
      EXPECT_GT(image.image()->mainLength_, 0u);
      // The region's entry is the kernel's first instruction, whatever that instruction
      // became (a test fused into the branch after it leaves no oper of its own in front):
      // the run's first lookup enters the region there.
      const zt_RegionRunResult r = InstallAndRun(k, image.image(), ranges, copy);
      EXPECT_FALSE(r.entered.empty()) << "the region was never entered";
      if (!r.entered.empty()) {
        EXPECT_EQ(r.entered[0].guest, k.entry) << std::hex << "entered first at 0x" << r.entered[0].guest;
      }
    }
  }
}

// The kernels that call another function: the region leaves at the call, the callee runs as
// the block translator's code, and the return comes back into the region. The layout places
// each call's return point right behind the call, so a return that finds its
// return-address-stack entry lands there directly. A return whose entry is gone
// (overwritten by a deeper recursion, or emptied by the runner at every lookup) looks in
// the indirect-jump cache, whose fill from the translation table must resolve the return
// address to the region's code at the GE entry the image gives for it; so must any
// dispatcher lookup that resolves into the region. The result must still be the CPU's.
TEST_F(RegionKernelExec, CallingKernelsCompiledByZoroptComeBackThroughTheirGuestEntries) {
  // Return addresses reached by a lookup or through the jump cache at least: with the
  // stack emptied at every lookup, those of the returns after any lookup are; each return
  // address fills one cache entry, however often it is returned to.
  struct Calling {
    const char* name;
    uint32_t returns[2];  // as run, with the stack emptied at every lookup
  };
  static const Calling kCalling[] = {
      {"calls", {0, 1}},       // a helper in a loop
      {"cbsort", {0, 1}},      // a comparator through a pointer
      {"halves", {0, 2}},      // recursion, two calls a level
      {"oddcalls", {0, 1}},    // the return address is also a jump target: an entry node of its own
      {"deep", {0, 1}},        // recursion 384 calls deep: within the ring's 511 entries
  };
  static zor_OptImageBuffer image;
  for (const Calling& c : kCalling) {
    SCOPED_TRACE(c.name);
    const zt_KernelRecord* k = KernelNamed(c.name);
    ASSERT_NE(k, nullptr);
    const uint8_t* code = reinterpret_cast<const uint8_t*>(k->entry);
    const std::vector<uint8_t> bytes(code, code + (k->end - k->entry));
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    ASSERT_EQ(zt_CompileRegion(k->entry, bytes, &image, &ranges, &copy), "");
    const rgnacq_CompiledRegion* img = image.image();
    std::map<uint64_t, uint64_t> ge;  // guest address -> offset in the main code
    const auto* entries = reinterpret_cast<const rgnacq_GeEntry*>(reinterpret_cast<const uint8_t*>(img) + img->geOffset_);
    for (uint32_t i = 0; i < img->geCount_; ++i) ge[entries[i].guestAddr_] = rgnacq_GeOffset(entries[i]);
    ASSERT_EQ(ge.count(k->entry), 1u);
    for (const bool emptied : {false, true}) {
      SCOPED_TRACE(emptied ? "return-address stack emptied at every lookup" : "as run");
      runner_.clearReturnStack_ = emptied;
      const zt_RegionRunResult r = InstallAndRun(*k, img, ranges, copy);
      runner_.clearReturnStack_ = false;
      uint32_t returns = 0;
      for (const zt_RegionEntry& e : r.entered) {
        const auto at = ge.find(e.guest);
        ASSERT_NE(at, ge.end()) << "entered at 0x" << std::hex << e.guest << ", no GE entry";
        EXPECT_EQ(e.offset, at->second) << "entered at 0x" << std::hex << e.guest;
        returns += e.guest != k->entry;
      }
      for (const zt_RegionEntry& e : r.jumpCached) {
        const auto at = ge.find(e.guest);
        ASSERT_NE(at, ge.end()) << "jump cache entry for 0x" << std::hex << e.guest << ", no GE entry";
        EXPECT_EQ(e.offset, at->second) << "jump cache entry for 0x" << std::hex << e.guest;
        returns += e.guest != k->entry;
      }
      EXPECT_GE(returns, c.returns[emptied]) << r.lookups << " lookups, " << r.entered.size() << " into the region";
      // As run, every call pushes (at its callee's call entry, or its stub) what its return
      // then finds: no return misses into the jump cache, which the run starts empty.
      if (!emptied) {
        EXPECT_TRUE(r.jumpCached.empty()) << "a return missed its return-address-stack entry";
      }
      // Where code behind a call still leaves for the return address, after the first
      // return that exit is linked, and every later return takes it: into the region's code
      // at the GE entry of the return address.
      for (const zt_RegionRunner::DirectExit& x : runner_.regionDirectExits()) {
        const auto at = ge.find(x.guest);
        if (at == ge.end() || x.guest == k->entry) continue;
        EXPECT_TRUE(x.linkedToRegion) << "exit to 0x" << std::hex << x.guest;
        EXPECT_EQ(x.offset, x.linkedToRegion ? at->second : 0) << "exit to 0x" << std::hex << x.guest;
      }
    }
  }
}

// The comparator call of cbsort through a linked site: the first calls find the site never
// linked and link it through the runtime, after which its BL goes to the comparator's call
// entry and its literal names the comparator. The comparator's translation flushed, the BL
// goes back to the site's slow path with the literal kept; the next run's first call
// compares equal, reaches the slow path through the unlinked BL and links the site again,
// to the new translation. Every run's result is the CPU's.
TEST_F(RegionKernelExec, IndirectCallSiteLinksAndRelinksAfterItsTargetIsFlushed) {
  const zt_KernelRecord* k = KernelNamed("cbsort");
  const zt_KernelRecord* callee = KernelNamed("above");
  ASSERT_NE(k, nullptr);
  ASSERT_NE(callee, nullptr);
  const uint8_t* code = reinterpret_cast<const uint8_t*>(k->entry);
  const std::vector<uint8_t> bytes(code, code + (k->end - k->entry));
  static zor_OptImageBuffer image;
  std::vector<rgnacq_GuestRange> ranges;
  std::vector<uint8_t> copy;
  ASSERT_EQ(zt_CompileRegion(k->entry, bytes, &image, &ranges, &copy), "");
  ASSERT_TRUE(runner_.Install(image.image(), ranges, copy));
  tc_BbDescr* region = gTranslationCache.area(1).tail_;
  ASSERT_NE(region, nullptr);
  tc_LinkNode* bl = nullptr;
  const tc_LinkNode* literal = nullptr;
  for (uint32_t i = 0; i < region->n_exits_; ++i) {
    tc_LinkNode& x = region->exits()[i];
    if (x.reloc_.kind == kQbarmPatchCallRecord) literal = &x;
  }
  ASSERT_NE(literal, nullptr) << "no linked site in the region";
  for (uint32_t i = 0; i < region->n_exits_; ++i) {
    tc_LinkNode& x = region->exits()[i];
    if (x.reloc_.kind == kQbarmPatchCallBl && x.reloc_.siteOffset == literal->reloc_.altOffset + 8) bl = &x;
  }
  ASSERT_NE(bl, nullptr) << "no BL behind the site's link path";
  auto named = [&] {
    uint64_t v;
    memcpy(&v, region->host_code_ + literal->reloc_.siteOffset, 8);
    return v;
  };
  auto blTarget = [&] {
    uint32_t w;
    memcpy(&w, region->host_code_ + bl->reloc_.siteOffset, 4);
    return uintptr_t(region->host_code_ + bl->reloc_.siteOffset + int64_t(int32_t(w << 6) >> 6) * 4);
  };
  EXPECT_EQ(named(), 0u);
  EXPECT_EQ(blTarget(), uintptr_t(region->host_code_ + bl->reloc_.altOffset)) << "installed linked";
  auto linkedToCallee = [&](const char* when) -> tc_BbDescr* {
    SCOPED_TRACE(when);
    EXPECT_EQ(named(), callee->entry);
    tc_BbDescr* t = bl->target_;
    EXPECT_NE(t, nullptr) << "the site's BL not linked";
    if (t == nullptr) return nullptr;
    EXPECT_EQ(uintptr_t(tc_TableLookup(callee->entry, tc_CurrentMode())), uintptr_t(t->host_code_) + kQbarmTraceEntryOffset);
    EXPECT_EQ(blTarget(), uintptr_t(t->host_code_) + kQbarmCallEntryOffset) << "not to the call entry";
    return t;
  };
  RunInstalled(*k);
  tc_BbDescr* first = linkedToCallee("after the first run");
  ASSERT_NE(first, nullptr);
  // Every call through the linked site pushes at the callee's call entry, and every return
  // takes that push: none misses into the jump cache, which each run starts empty.
  const zt_RegionRunResult linked = RunInstalled(*k);
  EXPECT_TRUE(linked.jumpCached.empty()) << "a return into the region missed its return-address-stack entry";
  EXPECT_EQ(linkedToCallee("after a run through the linked site"), first);
  tc_UnpublishTrace(first, 1, 0);
  EXPECT_EQ(bl->target_, nullptr);
  EXPECT_EQ(blTarget(), uintptr_t(region->host_code_ + bl->reloc_.altOffset)) << "not back at the slow path";
  EXPECT_EQ(named(), callee->entry) << "the literal changed when its target went";
  RunInstalled(*k);
  tc_BbDescr* again = linkedToCallee("after the run that found the site unlinked");
  EXPECT_NE(again, first);
}

// The table of a kernel's first jmp *disp32(,%reg,8), or 0.
uint64_t JumpTableOf(const zt_KernelRecord& k) {
  const uint8_t* code = reinterpret_cast<const uint8_t*>(k.entry);
  const uint32_t length = uint32_t(k.end - k.entry);
  for (uint32_t i = 0; i + 7 <= length; ++i)
    if (code[i] == 0xFF && code[i + 1] == 0x24 && (code[i + 2] & 0xC7) == 0xC5) {
      int32_t disp;
      memcpy(&disp, code + i + 3, 4);
      return uint64_t(int64_t(disp));
    }
  return 0;
}

// The words of a region's main code that match VALUE under MASK.
uint32_t MainWordsLike(const rgnacq_CompiledRegion* img, uint32_t mask, uint32_t value) {
  const uint32_t* w = reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(img) + img->mainOffset_);
  uint32_t n = 0;
  for (uint32_t i = 0; i < img->mainLength_ / 4; ++i) n += (w[i] & mask) == value;
  return n;
}

// UBFX words of a region's main code: the hash of a hashed table's target is one.
uint32_t UbfxWords(const rgnacq_CompiledRegion* img) { return MainWordsLike(img, 0xFFC00000u, 0xD3400000u); }

// A switch through a jump table, with the region's blocks as the profiler hands them over
// (each case starts a block of its own, where the table sends the jump). The indirect jump
// goes to its cases inside the region: after the entry, the only lookup the run makes is
// the kernel's return to the sentinel, and no case is entered from outside. The input's
// bytes take every case, so a case the search sends to the wrong node shows in the result,
// and one it misses in the lookups or the jump cache (which then holds the region's entry
// at the case). In hashsw two targets collide in every hash a first
// table may take: the second goes to a table behind it, hashed again (a second UBFX), where
// the search ran before.
TEST_F(RegionKernelExec, SwitchGoesToItsCasesInsideTheRegion) {
  const struct {
    const char* kernel;
    uint32_t cases, chained;
  } kernels[] = {{"switch", 8, 0}, {"hashsw", 11, 1}};
  for (const auto& kn : kernels) {
    SCOPED_TRACE(kn.kernel);
    const zt_KernelRecord* k = KernelNamed(kn.kernel);
    ASSERT_NE(k, nullptr);
    // The table of the kernel's jmp *disp32(,%reg,8): its entries are the case addresses.
    const uint64_t table = JumpTableOf(*k);
    ASSERT_NE(table, 0u) << "no jump through a table in the kernel";
    std::vector<uint64_t> starts = {k->entry};
    for (const uint64_t* t = reinterpret_cast<const uint64_t*>(table); *t > k->entry && *t < k->end; ++t)
      starts.push_back(*t);
    ASSERT_GE(starts.size(), kn.cases) << "the kernel's cases";
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    std::vector<zt_CompileBlock> blocks;
    for (size_t i = 0; i < starts.size(); ++i) {
      const uint64_t end = i + 1 < starts.size() ? starts[i + 1] : k->end;
      blocks.push_back({starts[i], uint32_t(end - starts[i]), i == 0 ? 1u : 0u});
    }
    uint32_t hashes[2] = {};
    // The table's 8-byte entries (targets below 4 GB), and its 16-byte ones (--true=wide_jtable,
    // as for targets above); each with the tables behind the first and without them
    // (--true=unchained_jtable: the search behind the first table).
    for (const char* on : {"", "wide_jtable", "unchained_jtable", "wide_jtable,unchained_jtable"}) {
      SCOPED_TRACE(*on ? on : "narrow");
      static zor_OptImageBuffer image;
      std::vector<rgnacq_GuestRange> ranges;
      std::vector<uint8_t> copy;
      ASSERT_EQ(zt_CompileRegionBlocks(blocks, &image, &ranges, &copy, on), "");
      hashes[strstr(on, "unchained") ? 1 : 0] = UbfxWords(image.image());
      const zt_RegionRunResult r = InstallAndRun(*k, image.image(), ranges, copy);
      EXPECT_EQ(r.lookups, 2u) << "the cases were left for";
      EXPECT_EQ(r.jumpCached.size(), 0u) << "a case reached through the jump cache, at 0x" << std::hex
                                         << (r.jumpCached.empty() ? 0 : r.jumpCached[0].guest);
      ASSERT_FALSE(r.entered.empty());
      EXPECT_EQ(r.entered.size(), 1u) << "entered again at 0x" << std::hex << r.entered.back().guest;
      if (strstr(on, "unchained")) {
        EXPECT_EQ(hashes[0], hashes[1] + kn.chained) << "the tables behind the first";
      }
    }
  }
}

// A switch whose table's bytes the region carries, bounded by the guest's own range check:
// its jump picks the slot by the index instead of hashing the target, and still takes a
// slot's code only for that slot's target. The kernel's run has each way that target
// differs from what the bytes said: two entries rewritten, the base moved to another table
// with the cases in the other order, and indexes past the four entries carried. The result
// must be the CPU's either way, with the table indexed and with it hashed (--true=hashed_jtable).
TEST_F(RegionKernelExec, SwitchTableIndexedByItsBoundedIndexTakesOnlyItsTargets) {
  const zt_KernelRecord* k = KernelNamed("tabjump");
  ASSERT_NE(k, nullptr);
  const uint8_t* code = reinterpret_cast<const uint8_t*>(k->entry);
  const uint32_t length = uint32_t(k->end - k->entry);
  // The first table: the kernel's mov $table, %r9d.
  uint64_t table = 0;
  for (uint32_t i = 0; i + 6 <= length && !table; ++i)
    if (code[i] == 0x41 && code[i + 1] == 0xB9) {
      uint32_t at;
      memcpy(&at, code + i + 2, 4);
      table = at;
    }
  ASSERT_NE(table, 0u) << "no table in the kernel";
  std::vector<uint64_t> starts = {k->entry};
  for (uint32_t i = 0; i < 6; ++i) starts.push_back(table + uint64_t(int64_t(reinterpret_cast<const int32_t*>(table)[i])));
  std::sort(starts.begin(), starts.end());
  std::vector<zt_CompileBlock> blocks;
  for (size_t i = 0; i < starts.size(); ++i) {
    const uint64_t end = i + 1 < starts.size() ? starts[i + 1] : k->end;
    blocks.push_back({starts[i], uint32_t(end - starts[i]), i == 0 ? 1u : 0u});
  }
  blocks.push_back({table, 16, RDESCR_BLOCK_UNDECODED | RDESCR_BLOCK_TABLE});
  uint32_t ubfx[2] = {};
  for (const char* on : {"", "hashed_jtable"}) {
    SCOPED_TRACE(*on ? on : "indexed");
    static zor_OptImageBuffer image;
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    ASSERT_EQ(zt_CompileRegionBlocks(blocks, &image, &ranges, &copy, on), "");
    bool carried = false;
    for (const rgnacq_GuestRange& g : ranges) carried |= g.first_ == table && g.kind_ == RGNACQ_RANGE_UNDECODED;
    EXPECT_TRUE(carried) << "the table's bytes are not among the region's ranges";
    ubfx[*on ? 1 : 0] = UbfxWords(image.image());
    InstallAndRun(*k, image.image(), ranges, copy);
  }
  EXPECT_EQ(ubfx[0] + 1, ubfx[1]) << "the indexed table still hashes its target";
}

// The tabfixed kernel's code, which the outside translator takes for what the region leaves.
uint64_t gTabfixedEntry, gTabfixedEnd;
bool TranslateTabfixedOutside(uint64_t rip) {
  return rip >= gTabfixedEntry && rip < gTabfixedEnd &&
         zt_RegionTranslateOutside(rip, uint32_t(gTabfixedEnd - rip));
}

// A switch whose read-only table the region carries whole, with a base set before the loop
// and unchanged in it: each way in compares the base with the table's address and, where it
// is that, the jump takes its case from the index alone, with no check of the target. The
// kernel enters the loop three times from the code before it: with the table's base, with
// a second table's that names the cases in the other order (the check of each target must
// run then), and with the first again. The result must be the CPU's with the table trusted,
// with it checked (--true=checked_jtable), and with only four of its six entries carried
// (not trusted: an index past the carried bytes).
TEST_F(RegionKernelExec, SwitchTableTrustedOnlyWhereTheEntryFindsItsBase) {
  const zt_KernelRecord* k = KernelNamed("tabfixed");
  ASSERT_NE(k, nullptr);
  const uint8_t* code = reinterpret_cast<const uint8_t*>(k->entry);
  const uint32_t length = uint32_t(k->end - k->entry);
  uint64_t table = 0, loop = 0, pass = 0;
  for (uint32_t i = 0; i + 6 <= length; ++i) {
    if (!table && code[i] == 0x41 && code[i + 1] == 0xB9) {  // mov $table, %r9d
      uint32_t at;
      memcpy(&at, code + i + 2, 4);
      table = at;
    }
    if (!loop && code[i] == 0x0F && code[i + 1] == 0xB6 && code[i + 2] == 0x14 && code[i + 3] == 0x0F)
      loop = k->entry + i;  // movzbl (%rdi,%rcx), %edx
    if (!pass && code[i] == 0x49 && code[i + 1] == 0x83 && code[i + 2] == 0xC0 && code[i + 3] == 0x01)
      pass = k->entry + i;  // add $1, %r8
  }
  ASSERT_TRUE(table && loop && pass) << "the kernel's table, loop or pass code not found";
  std::vector<uint64_t> starts = {loop};
  for (uint32_t i = 0; i < 6; ++i) starts.push_back(table + uint64_t(int64_t(reinterpret_cast<const int32_t*>(table)[i])));
  std::sort(starts.begin(), starts.end());
  gTabfixedEntry = k->entry;
  gTabfixedEnd = k->end;
  runner_.outside_ = TranslateTabfixedOutside;
  // BR words of the main code: a trusted jump has the stub's beside its own.
  const auto brs = [](const rgnacq_CompiledRegion* img) { return MainWordsLike(img, 0xFFFFFC1Fu, 0xD61F0000u); };
  const struct {
    const char* name;
    uint32_t carried;
    const char* option;
  } cases[] = {
      {"trusted", 24, ""},
      {"checked", 24, "checked_jtable"},
      {"four of six entries carried", 16, ""},
  };
  uint32_t br[3] = {};
  for (uint32_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(cases[c].name);
    std::vector<zt_CompileBlock> blocks;
    for (size_t i = 0; i < starts.size(); ++i) {
      const uint64_t end = i + 1 < starts.size() ? starts[i + 1] : pass;
      blocks.push_back({starts[i], uint32_t(end - starts[i]), i == 0 ? 1u : 0u});
    }
    blocks.push_back({table, cases[c].carried, RDESCR_BLOCK_UNDECODED | RDESCR_BLOCK_TABLE | RDESCR_BLOCK_FIXED});
    static zor_OptImageBuffer image;
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    ASSERT_EQ(zt_CompileRegionBlocks(blocks, &image, &ranges, &copy, cases[c].option), "");
    br[c] = brs(image.image());
    const zt_RegionRunResult r = InstallAndRun(*k, image.image(), ranges, copy);
    uint32_t atLoop = 0;
    for (const auto& e : r.entered) atLoop += e.guest == loop;
    // The later passes may come in through the outside code's link, not a lookup.
    EXPECT_GE(atLoop, 1u) << "the region was not entered at the loop";
  }
  runner_.outside_ = nullptr;
  EXPECT_EQ(br[0], br[1] + 1) << "the trusted table is not taken";
  EXPECT_EQ(br[2], br[1]) << "a table carried in part is trusted";
}

// The threaded kernel's code, which the outside translator takes for what the region leaves.
uint64_t gThreadedEntry, gThreadedEnd;
bool TranslateThreadedOutside(uint64_t rip) {
  return rip >= gThreadedEntry && rip < gThreadedEnd && zt_RegionTranslateOutside(rip, uint32_t(gThreadedEnd - rip));
}

// A threaded interpreter's loop, every case ending in its own jump through the one table,
// with its last case left out of the region as one that ran only after the region was made:
// each jump there leaves, and that case's own jump comes back in at the region's entry at
// the case it picks. Every way in must find the table's address where the jump reads it:
// made at the jump by one ADR where the loop holds more jumps through tables than pay for
// their addresses on every way in, and made on every way in with --true=every_jtable_hoist.
// The result and the flags must be the CPU's either way, entered again at the cases.
TEST_F(RegionKernelExec, ThreadedDispatchEnteredAtItsCasesFindsItsTable) {
  const zt_KernelRecord* k = KernelNamed("threaded");
  ASSERT_NE(k, nullptr);
  const uint64_t table = JumpTableOf(*k);
  ASSERT_NE(table, 0u) << "no jump through a table in the kernel";
  const uint64_t* cases = reinterpret_cast<const uint64_t*>(table);
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(cases[i] > k->entry && cases[i] < k->end) << "case " << i;
  // The entry and the first three cases, each a way in; the fourth and the return outside.
  const std::vector<uint64_t> starts = {k->entry, cases[0], cases[1], cases[2], cases[3]};
  std::vector<zt_CompileBlock> blocks;
  for (size_t i = 0; i + 1 < starts.size(); ++i) blocks.push_back({starts[i], uint32_t(starts[i + 1] - starts[i]), 1u});
  gThreadedEntry = k->entry;
  gThreadedEnd = k->end;
  runner_.outside_ = TranslateThreadedOutside;
  const auto adrs = [](const rgnacq_CompiledRegion* img) { return MainWordsLike(img, 0x9F000000u, 0x10000000u); };
  uint32_t adr[2] = {};
  for (const char* on : {"", "every_jtable_hoist"}) {
    SCOPED_TRACE(*on ? on : "made at each jump");
    static zor_OptImageBuffer image;
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    ASSERT_EQ(zt_CompileRegionBlocks(blocks, &image, &ranges, &copy, on), "");
    adr[*on ? 1 : 0] = adrs(image.image());
    const zt_RegionRunResult r = InstallAndRun(*k, image.image(), ranges, copy);
    // Lookups at the cases, or the jump cache's entries of them (under case ^ 4 where the
    // jump leaves the flags pending).
    uint32_t atCase = 0;
    for (const auto* list : {&r.entered, &r.jumpCached})
      for (const zt_RegionEntry& e : *list)
        for (uint32_t i = 0; i < 3; ++i) atCase += e.guest == cases[i] || e.guest == (cases[i] ^ 4);
    EXPECT_GE(atCase, 1u) << "the region was never entered at a case";
  }
  runner_.outside_ = nullptr;
  // Five jumps through the table, four ways in: twenty addresses made on the ways in
  // against one at each jump.
  EXPECT_GE(adr[1], adr[0] + 10) << "the table's addresses are made on every way in";
}

// cbtable's comparator returns to a test of its result: that return point needs none of the
// comparator's flags, which stay pending in the return's continuation. The switch's table
// address, made on the region's other ways in, is then made at its jump: made at the return
// point, its ADR would be a stop before the test, where the flags must be the comparator's,
// and every return would call the continuation (a BLR X30; the kernel makes no macrocall).
// With --true=jtable_hoist_at_returns the address is made there too, and the return calls
// the continuation. The result and the flags must be the CPU's every way.
TEST_F(RegionKernelExec, ReturnPointThatNeedsNoFlagsMakesNoTableAddress) {
  const zt_KernelRecord* k = KernelNamed("cbtable");
  ASSERT_NE(k, nullptr);
  // Two blocks, as the profiler hands them over: the second starts at the return point,
  // behind the call *%r15.
  const uint8_t* code = reinterpret_cast<const uint8_t*>(k->entry);
  const uint32_t length = uint32_t(k->end - k->entry);
  uint32_t ret = 0;
  for (uint32_t i = 0; i + 3 <= length && !ret; ++i)
    if (code[i] == 0x41 && code[i + 1] == 0xFF && code[i + 2] == 0xD7) ret = i + 3;
  ASSERT_NE(ret, 0u) << "no call *%r15 in the kernel";
  const std::vector<zt_CompileBlock> blocks = {{k->entry, ret, 1u}, {k->entry + ret, length - ret, 1u}};
  uint32_t continuations[2] = {};
  for (const char* on : {"", "jtable_hoist_at_returns"}) {
    SCOPED_TRACE(*on ? on : "as it is");
    static zor_OptImageBuffer image;
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    ASSERT_EQ(zt_CompileRegionBlocks(blocks, &image, &ranges, &copy, on), "");
    continuations[*on ? 1 : 0] = MainWordsLike(image.image(), 0xFFFFFFFFu, 0xD63F03C0u);
    const zt_RegionRunResult r = InstallAndRun(*k, image.image(), ranges, copy);
    EXPECT_FALSE(r.entered.empty()) << "the region was never entered";
  }
  EXPECT_EQ(continuations[0], 0u) << "the return point calls its callee's continuation";
  EXPECT_GE(continuations[1], 1u) << "the table's address made at the return point, and no continuation called";
  // The region from behind the kernel's mov of the table's base: the base is then written
  // nowhere in the region, and a table the jump may trust keeps its address made on every
  // way in, the return point among them, which then calls the continuation.
  uint32_t from = 0;
  for (uint32_t i = 0; i + 8 <= ret && !from; ++i)
    if (code[i] == 0x41 && code[i + 1] == 0xB9 && code[i + 6] == 0x31 && code[i + 7] == 0xC9) from = i + 6;
  ASSERT_NE(from, 0u) << "no mov $table, %r9d before the switch's loop";
  static zor_OptImageBuffer image;
  std::vector<rgnacq_GuestRange> ranges;
  std::vector<uint8_t> copy;
  ASSERT_EQ(zt_CompileRegionBlocks({{k->entry + from, ret - from, 1u}, {k->entry + ret, length - ret, 1u}}, &image,
                                   &ranges, &copy),
            "");
  EXPECT_GE(MainWordsLike(image.image(), 0xFFFFFFFFu, 0xD63F03C0u), 1u) << "the trusted table's address is not hoisted";
  InstallAndRun(*k, image.image(), ranges, copy);
}

// A computed goto through a table of absolute targets (jmp *table(,%rdx,8) behind an and of
// the index), its table carried: each jump takes its slot by the index, with no hash of its
// target. The threaded kernels' result and flags must be the CPU's with the table carried
// whole, with half of it carried (the index past the copy misses to the search), and hashed
// (--true=hashed_abs_jtable); threadret leaves from one of its cases with the index's flags.
TEST_F(RegionKernelExec, AbsoluteTableIndexedByItsBoundedIndex) {
  for (const char* name : {"threaded", "threadret"}) {
    SCOPED_TRACE(name);
    const zt_KernelRecord* k = KernelNamed(name);
    ASSERT_NE(k, nullptr);
    const uint64_t table = JumpTableOf(*k);
    ASSERT_NE(table, 0u) << "no jump through a table in the kernel";
    const uint32_t entries = strcmp(name, "threaded") == 0 ? 4 : 8;
    const struct {
      const char* name;
      uint32_t carried;
      const char* option;
    } cases[] = {
        {"indexed", 8 * entries, ""},
        {"half carried", 4 * entries, ""},
        {"hashed", 8 * entries, "hashed_abs_jtable"},
    };
    uint32_t ubfx[3] = {};
    for (uint32_t c = 0; c < 3; ++c) {
      SCOPED_TRACE(cases[c].name);
      const std::vector<zt_CompileBlock> blocks = {{k->entry, uint32_t(k->end - k->entry), 1u},
                                                   {table, cases[c].carried, RDESCR_BLOCK_UNDECODED | RDESCR_BLOCK_TABLE}};
      static zor_OptImageBuffer image;
      std::vector<rgnacq_GuestRange> ranges;
      std::vector<uint8_t> copy;
      ASSERT_EQ(zt_CompileRegionBlocks(blocks, &image, &ranges, &copy, cases[c].option), "");
      ubfx[c] = UbfxWords(image.image());
      InstallAndRun(*k, image.image(), ranges, copy);
    }
    // One hash a jump: five jumps in threaded, four in threadret.
    EXPECT_GE(ubfx[2], ubfx[0] + 4) << "the indexed table still hashes its target";
    EXPECT_EQ(ubfx[1], ubfx[0]) << "a table carried in part is not indexed";
  }
}

// The table of a computed goto's mov disp32(,%rax,8),%rax; jmp *%rax, or 0.
uint64_t GotoTableOf(const zt_KernelRecord& k) {
  const uint8_t* code = reinterpret_cast<const uint8_t*>(k.entry);
  const uint32_t length = uint32_t(k.end - k.entry);
  for (uint32_t i = 0; i + 10 <= length; ++i)
    if (code[i] == 0x48 && code[i + 1] == 0x8B && code[i + 2] == 0x04 && code[i + 3] == 0xC5 && code[i + 8] == 0xFF &&
        code[i + 9] == 0xE0) {
      int32_t disp;
      memcpy(&disp, code + i + 4, 4);
      return uint64_t(int64_t(disp));
    }
  return 0;
}

// A computed goto whose load of the next case's address overwrites the index it was loaded
// by (gotodisp: 25 copies of the dispatch, 24 cases named by 256 entries, each named several
// times). The jump reaches every case through the table the region carries, wherever the
// case lies, by the slot of its index (a copy of the index kept for the jump): no hash of the
// target, and no search of the cases the slots leave out. With the whole table carried the
// run never leaves the region but for its return (the input takes every entry, so a slot sent
// to the wrong case shows in the result); with half of it carried, the indexes past the copy
// miss to the jump cache's probe and come back at the cases' entries; hashed
// (--true=hashed_abs_jtable) as before. The result and the flags must be the CPU's each way.
TEST_F(RegionKernelExec, ComputedGotoTakesItsSlotByTheIndexItOverwrites) {
  const zt_KernelRecord* k = KernelNamed("gotodisp");
  ASSERT_NE(k, nullptr);
  const uint64_t table = GotoTableOf(*k);
  ASSERT_NE(table, 0u) << "no computed goto in the kernel";
  const uint64_t* entries = reinterpret_cast<const uint64_t*>(table);
  std::vector<uint64_t> cases(entries, entries + 256);
  std::sort(cases.begin(), cases.end());
  cases.erase(std::unique(cases.begin(), cases.end()), cases.end());
  ASSERT_EQ(cases.size(), 24u);
  for (const uint64_t c : cases) ASSERT_TRUE(c > k->entry && c < k->end);
  const struct {
    const char* name;
    uint32_t carried;  // entries of the table
    const char* option;
  } runs[] = {
      {"indexed", 256, ""},
      {"half carried", 128, ""},
      {"hashed", 256, "hashed_abs_jtable"},
  };
  uint32_t ubfx[3] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(runs[i].name);
    static zor_OptImageBuffer image;
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    const std::vector<zt_CompileBlock> blocks = {
        {k->entry, uint32_t(k->end - k->entry), 1u},
        {table, runs[i].carried * 8, RDESCR_BLOCK_UNDECODED | RDESCR_BLOCK_TABLE}};
    ASSERT_EQ(zt_CompileRegionBlocks(blocks, &image, &ranges, &copy, runs[i].option), "");
    ubfx[i] = UbfxWords(image.image());
    const zt_RegionRunResult r = InstallAndRun(*k, image.image(), ranges, copy);
    if (i == 0) {
      EXPECT_EQ(r.lookups, 2u) << "the cases were left for";
      EXPECT_EQ(r.jumpCached.size(), 0u) << "a case reached through the jump cache, at 0x" << std::hex
                                         << (r.jumpCached.empty() ? 0 : r.jumpCached[0].guest);
    }
    if (i == 1) {
      EXPECT_GT(r.lookups + r.jumpCached.size(), 2u) << "the indexes past the copy never missed";
    }
  }
  // One hash a copy of the dispatch where the table is hashed, none where it is indexed.
  EXPECT_EQ(ubfx[0], 0u) << "the indexed table still hashes its target";
  EXPECT_GE(ubfx[2], 25u) << "the hashed table";
}

// An indirect jump that leaves with its flags pending, to cases the profiler handed over as
// entries of their own: a case that sets every flag before it reads one sits in the jump
// cache under target ^ 4 after its first miss, so every later jump there enters it without
// writing the flags and without a lookup; the case that reads the carry gets the flags
// written, under its own address. The result shows a case entered with stale flags.
TEST_F(RegionKernelExec, DispatchEntersCasesThatNeedNoFlagsWithTheFlagsPending) {
  const zt_KernelRecord* k = KernelNamed("dispatch");
  ASSERT_NE(k, nullptr);
  const uint8_t* code = reinterpret_cast<const uint8_t*>(k->entry);
  const uint32_t length = uint32_t(k->end - k->entry);
  // The table of the kernel's mov $table, %r9d: offsets of the cases from the table.
  uint64_t table = 0;
  for (uint32_t i = 0; i + 6 <= length && !table; ++i)
    if (code[i] == 0x41 && code[i + 1] == 0xB9) {
      uint32_t at;
      memcpy(&at, code + i + 2, 4);
      table = at;
    }
  ASSERT_NE(table, 0u) << "no table in the kernel";
  std::vector<uint64_t> cases;
  for (uint32_t i = 0; i < 4; ++i) cases.push_back(table + uint64_t(int64_t(reinterpret_cast<const int32_t*>(table)[i])));
  std::vector<uint64_t> starts = {k->entry};
  starts.insert(starts.end(), cases.begin(), cases.end());
  std::sort(starts.begin(), starts.end());
  std::vector<zt_CompileBlock> blocks;
  for (size_t i = 0; i < starts.size(); ++i) {
    const uint64_t end = i + 1 < starts.size() ? starts[i + 1] : k->end;
    blocks.push_back({starts[i], uint32_t(end - starts[i]), 1u});
  }
  static zor_OptImageBuffer image;
  std::vector<rgnacq_GuestRange> ranges;
  std::vector<uint8_t> copy;
  // The jump through the cache: without the search, which would keep the cases in the region.
  ASSERT_EQ(zt_CompileRegionBlocks(blocks, &image, &ranges, &copy, "no_region_ijump"), "");
  const rgnacq_CompiledRegion* img = image.image();
  const auto* entries = reinterpret_cast<const rgnacq_GeEntry*>(reinterpret_cast<const uint8_t*>(img) + img->geOffset_);
  std::map<uint64_t, uint64_t> ge;
  std::map<uint64_t, bool> dead;
  for (uint32_t i = 0; i < img->geCount_; ++i) {
    ge[entries[i].guestAddr_] = rgnacq_GeOffset(entries[i]);
    dead[entries[i].guestAddr_] = rgnacq_GeFlagsDead(entries[i]);
  }
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(ge.count(cases[i]), 1u) << "no entry at case " << i;
    EXPECT_EQ(dead[cases[i]], i != 3) << "case " << i;
  }
  const zt_RegionRunResult r = InstallAndRun(*k, img, ranges, copy);
  // A lookup for the entry, one miss per case and the return: the jumps after a case's first
  // take the cache.
  EXPECT_LE(r.lookups, 8u);
  std::map<uint64_t, uint64_t> cached;
  for (const zt_RegionEntry& e : r.jumpCached) cached[e.guest] = e.offset;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint64_t tag = i == 3 ? cases[i] : cases[i] ^ 4;
    ASSERT_EQ(cached.count(tag), 1u) << "case " << i << " not cached under 0x" << std::hex << tag;
    EXPECT_EQ(cached[tag], ge[cases[i]]) << "case " << i;
  }
}

// A region's ways out to code the request carries as the flags probes' blocks (undecoded,
// RGNACQ_RAW_PHANTOM): where that code writes every flag before it reads one (gotload's
// exits to gotuse's add and gotnull's xor), the exits leave no lazy state and the main code
// is shorter than without the blocks; where it reads them (rangeleave's exits to flagsread's
// pushf), they keep it. Every run against the CPU's.
TEST_F(RegionKernelExec, ExitsIntoCodeThatWritesTheFlagsFirstLeaveNoFlags) {
  struct Case {
    const char* name;
    bool shorter;  // the exits' targets write every flag first
  };
  for (const Case& c : {Case{"gotload", true}, Case{"rangeleave", false}}) {
    SCOPED_TRACE(c.name);
    const zt_KernelRecord* k = KernelNamed(c.name);
    ASSERT_NE(k, nullptr);
    // The blocks at the exits' targets: the next kernels' code for gotload, and flagsread's
    // from its pushf (its only 0x9C byte) for rangeleave.
    std::vector<zt_CompileBlock> phantoms;
    if (c.shorter) {
      for (const char* next : {"gotuse", "gotnull"}) {
        const zt_KernelRecord* n = KernelNamed(next);
        ASSERT_NE(n, nullptr);
        phantoms.push_back({n->entry, uint32_t(n->end - n->entry), RGNACQ_RAW_PHANTOM});
      }
    } else {
      const zt_KernelRecord* n = KernelNamed("flagsread");
      ASSERT_NE(n, nullptr);
      const void* at = memchr(reinterpret_cast<const void*>(n->entry), 0x9C, n->end - n->entry);
      ASSERT_NE(at, nullptr);
      const uint64_t pushf = uint64_t(reinterpret_cast<uintptr_t>(at));
      phantoms.push_back({pushf, uint32_t(n->end - pushf), RGNACQ_RAW_PHANTOM});
    }
    uint32_t words[2] = {};
    for (const bool withBlocks : {false, true}) {
      SCOPED_TRACE(withBlocks ? "with the targets' blocks" : "alone");
      std::vector<zt_CompileBlock> blocks = {{k->entry, uint32_t(k->end - k->entry), RGNACQ_RAW_ENTRY}};
      if (withBlocks) blocks.insert(blocks.end(), phantoms.begin(), phantoms.end());
      static zor_OptImageBuffer image;
      std::vector<rgnacq_GuestRange> ranges;
      std::vector<uint8_t> copy;
      ASSERT_EQ(zt_CompileRegionBlocks(blocks, &image, &ranges, &copy), "");
      words[withBlocks] = image.image()->mainLength_ / 4;
      InstallAndRun(*k, image.image(), ranges, copy);
    }
    if (c.shorter) {
      EXPECT_LT(words[1], words[0]);
    } else {
      EXPECT_EQ(words[1], words[0]);
    }
  }
}

// A kernel that calls after each rep movsq and rep stosq, its region run with rep routines
// that overwrite the return-address stack's register as they may: the code after the
// call reloads it from the thread's copy, or the call's return-address push goes astray.
TEST_F(RegionKernelExec, CallsAfterRepMacrocallsFindTheReturnAddressStack) {
  const zt_KernelRecord* k = KernelNamed("repcall");
  ASSERT_NE(k, nullptr);
  const uint8_t* code = reinterpret_cast<const uint8_t*>(k->entry);
  const std::vector<uint8_t> bytes(code, code + (k->end - k->entry));
  static zor_OptImageBuffer image;
  std::vector<rgnacq_GuestRange> ranges;
  std::vector<uint8_t> copy;
  ASSERT_EQ(zt_CompileRegion(k->entry, bytes, &image, &ranges, &copy), "");
  gZtRepRoutines[0] = gMacrocallTable[kMsemRepMovs64Fast];
  gZtRepRoutines[1] = gMacrocallTable[kMsemRepStos64Fast];
  gMacrocallTable[kMsemRepMovs64Fast] = reinterpret_cast<uint64_t>(&zt_RepMovs64Scratching);
  gMacrocallTable[kMsemRepStos64Fast] = reinterpret_cast<uint64_t>(&zt_RepStos64Scratching);
  InstallAndRun(*k, image.image(), ranges, copy);
  gMacrocallTable[kMsemRepMovs64Fast] = gZtRepRoutines[0];
  gMacrocallTable[kMsemRepStos64Fast] = gZtRepRoutines[1];
}

}  // namespace
