// The region execution harness over the kernels (optimizer/tests/kernels): the kernels
// program is loaded at its own addresses, each kernel's code (from its entry to the next
// function) becomes a region written as the profiler's raw region descriptor, the block
// mapper's image of it is installed and entered through the dispatcher with the kernel's
// arguments and a sentinel return address on the guest stack. Guest code the region leaves
// for (the loop heads its image has no entry for, the kernels it calls) is translated by
// the block translator.
// The result register and the buffer must be what the kernel's native run recorded.
#include <elf.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "cache/tests/tc_fixture.h"
#include "mapper/tests/zt_x86run.h"
#include "optimizer/tests/harness/zt_region_run.h"
#include "optimizer/tests/kernels/zt_kernels.h"
#include "regions/rgnacq_profiler.h"

namespace {

testing::Environment* const gEnv = testing::AddGlobalTestEnvironment(new zt_TcEnvironment);

constexpr uint64_t kStack = 0x38000000;  // the guest stack: [kStack, kStack + kStackSize)
constexpr uint64_t kStackSize = 0x10000;
constexpr uint64_t kSentinel = 0x3fff0000;  // the return address that ends a run

std::vector<uint8_t> ReadFile(const char* path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return out;
  uint8_t buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// The program's loadable segments at their addresses; false for a file that is not the
// expected static x86-64 executable.
bool LoadProgram(const std::vector<uint8_t>& elf) {
  Elf64_Ehdr eh;
  if (elf.size() < sizeof eh) return false;
  memcpy(&eh, elf.data(), sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_machine != EM_X86_64 || eh.e_type != ET_EXEC)
    return false;
  for (uint32_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    const uint64_t at = eh.e_phoff + uint64_t(i) * eh.e_phentsize;
    if (at + sizeof ph > elf.size()) return false;
    memcpy(&ph, elf.data() + at, sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    if (ph.p_offset + ph.p_filesz > elf.size() || ph.p_filesz > ph.p_memsz) return false;
    if (!zt_X86Runner::MapGuest(ph.p_vaddr, ph.p_memsz)) return false;
    memcpy(reinterpret_cast<void*>(ph.p_vaddr), elf.data() + ph.p_offset, ph.p_filesz);
  }
  return true;
}

// Every kernel's code, for the translation of guest code outside the region: a loop head
// of the region's own kernel, or another kernel it calls, up to that kernel's end.
std::vector<zt_KernelRecord> gKernels;

bool TranslateOutside(uint64_t rip) {
  for (const zt_KernelRecord& k : gKernels)
    if (rip >= k.entry && rip < k.end) return zt_RegionTranslateOutside(rip, uint32_t(k.end - rip));
  return false;
}

TEST(RegionKernelExec, KernelsAsRegionsMatchTheirNativeRun) {
  const std::vector<uint8_t> records = ReadFile(ZT_KERNEL_RECORDS);
  ASSERT_FALSE(records.empty()) << ZT_KERNEL_RECORDS;
  ASSERT_EQ(records.size() % sizeof(zt_KernelRecord), 0u);
  ASSERT_TRUE(LoadProgram(ReadFile(ZT_KERNEL_PROGRAM))) << ZT_KERNEL_PROGRAM;
  ASSERT_TRUE(zt_X86Runner::MapGuest(kStack, kStackSize));
  zt_RegionRunner runner;
  runner.ends_ = {kSentinel};
  runner.outside_ = TranslateOutside;
  static zt_X86Translation x;
  const uint32_t count = uint32_t(records.size() / sizeof(zt_KernelRecord));
  gKernels.resize(count);
  memcpy(gKernels.data(), records.data(), records.size());
  for (const zt_KernelRecord& k : gKernels) {
    SCOPED_TRACE(k.name);
    ASSERT_GT(k.end, k.entry);
    const uint32_t length = uint32_t(k.end - k.entry);
    const uint8_t* code = reinterpret_cast<const uint8_t*>(k.entry);
    ASSERT_EQ(x.Translate(code, length, k.entry), zt_X86Status::kOk);
    const zt_RegionBlock block{k.entry, code, length, RGNACQ_RAW_ENTRY};
    const std::vector<uint8_t> descriptor = zt_RegionDescriptor(&block, 1);
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    ASSERT_TRUE(zt_RegionRangesOfDescriptor(descriptor.data(), descriptor.size(), &ranges, &copy));
    ASSERT_TRUE(runner.Install(&x.image(), ranges.data(), uint32_t(ranges.size()), copy.data()));

    memcpy(reinterpret_cast<void*>(k.buffer), k.in, k.length);
    zt_X86State in{};
    in.gpr[7] = k.buffer;  // rdi
    in.gpr[6] = k.length;  // rsi
    in.gpr[4] = kStack + kStackSize - 64;
    memcpy(reinterpret_cast<void*>(in.gpr[4]), &kSentinel, 8);
    in.rip = k.entry;
    in.rflags = 2;
    const zt_RegionRunResult r = runner.Run(in);
    ASSERT_EQ(r.exit, zt_RegionExit::kEnd) << "signal " << r.signal << " at " << std::hex << r.faultAddr
                                           << (r.faultInCode ? " in code" : " outside code") << ", vector "
                                           << std::dec << r.vector << ", lookups " << r.lookups;
    EXPECT_EQ(r.out.rip, kSentinel);
    EXPECT_EQ(r.out.gpr[0], k.result);
    EXPECT_EQ(r.out.gpr[4], in.gpr[4] + 8);
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(k.buffer), k.out, k.length), 0);
    // Loop heads inside the region are reached through the dispatcher.
    EXPECT_GT(r.lookups, 1u);
  }
  EXPECT_EQ(count, 7u);
}

}  // namespace
