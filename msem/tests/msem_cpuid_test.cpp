// The virtual CPU: every CPUID leaf and subleaf of the table, the answers beyond the highest
// leaves, both vendors, the CX16 bit that follows the host, and the /proc/cpuinfo text
// (golden for both vendors, with and without CX16).
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/support/zt_test.h"

#include "msem/msem_context.h"
#include "msem/msem_cpuid.h"
#include "tests/support/zt_golden.h"

namespace {

using R = msemx86_CpuidRecord;

bool Same(const R& a, const R& b) {
  return a.eax_ == b.eax_ && a.ebx_ == b.ebx_ && a.ecx_ == b.ecx_ && a.edx_ == b.edx_;
}
std::string Text(const R& r) {
  char b[64];
  snprintf(b, sizeof b, "%08x %08x %08x %08x", r.eax_, r.ebx_, r.ecx_, r.edx_);
  return b;
}

std::string Vendor() {
  const R r = msemx86_CpuidLookup(0, 0);
  char v[13] = {};
  memcpy(v, &r.ebx_, 4);
  memcpy(v + 4, &r.edx_, 4);
  memcpy(v + 8, &r.ecx_, 4);
  return v;
}

TEST(Cpuid, EveryLeafOfTheTable) {
  msemx86_SelectCpu(kMsemCpuModelIntel, 1);
  const struct {
    uint32_t leaf, sub;
    R want;
  } rows[] = {
      {1, 0, {0x000106D0, 0x00000800, 0x019A6381, 0xAFCBF3FD}},
      {2, 0, {0x00505B01, 0x0000F0FF, 0, 0x000000C1}},
      {3, 0, {0, 0, 0, 0}},
      {4, 0, {0x00000121, 0x00C0003F, 0x000000FF, 0}},
      {4, 1, {0x00000122, 0x01C0003F, 0x000000FF, 0}},
      {4, 2, {0x00000143, 0x01C0003F, 0x000003FF, 0}},
      {4, 3, {0x00000163, 0x0780007F, 0x000007FF, 0x00000006}},
      {4, 4, {0, 0, 0, 0}},
      {4, 0xFFFFFFFF, {0, 0, 0, 0}},
      {5, 0, {0, 0, 0, 0}},
      {6, 0, {0, 0, 0, 0}},
      {7, 0, {0, 0x00000400, 0, 0}},
      {7, 1, {0, 0, 0, 0}},
      // Above the highest basic leaf: the highest one (7), with its subleaf rule.
      {8, 0, {0, 0x00000400, 0, 0}},
      {0x7FFFFFFF, 1, {0, 0, 0, 0}},
      {0x80000000, 0, {0x80000008, 0, 0, 0}},
      {0x80000001, 0, {0, 0, 0x00000021, 0x28100800}},
      {0x80000005, 0, {0, 0, 0, 0}},
      {0x80000006, 0, {0, 0, 0x02006040, 0}},
      {0x80000007, 0, {0, 0, 0, 0}},
      {0x80000008, 0, {0x00003027, 0, 0, 0}},
      // Above the highest extended leaf: like the highest basic leaf.
      {0x80000009, 0, {0, 0x00000400, 0, 0}},
      {0xFFFFFFFF, 0, {0, 0x00000400, 0, 0}},
  };
  for (const auto& r : rows) {
    const R got = msemx86_CpuidLookup(r.leaf, r.sub);
    EXPECT_TRUE(Same(got, r.want)) << std::hex << r.leaf << "." << r.sub << ": " << Text(got);
  }
  // Leaf 0: the highest basic leaf and the vendor.
  EXPECT_EQ(msemx86_CpuidLookup(0, 0).eax_, 7u);
  EXPECT_EQ(Vendor(), "GenuineIntel");
}

TEST(Cpuid, BrandStringIsASpaceAndTheNameWithoutAZero) {
  msemx86_SelectCpu(kMsemCpuModelIntel, 1);
  char brand[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    const R r = msemx86_CpuidLookup(0x80000002 + i, 0);
    memcpy(brand + 16 * i, &r, 16);
  }
  EXPECT_EQ(memchr(brand, 0, 48), nullptr);
  EXPECT_EQ(std::string(brand), " CorVane Virtual x86-64-compatible CPU @ 1.00GHz");
}

TEST(Cpuid, VendorAndCx16FollowTheChoices) {
  msemx86_SelectCpu(kMsemCpuModelAmd, 1);
  EXPECT_EQ(Vendor(), "AuthenticAMD");
  EXPECT_EQ(msemx86_CpuidLookup(1, 0).eax_, 0x00020F71u);
  EXPECT_NE(msemx86_CpuidLookup(1, 0).ecx_ & (1u << 13), 0u);
  msemx86_SelectCpu(kMsemCpuModelAmd, 0);
  EXPECT_EQ(msemx86_CpuidLookup(1, 0).ecx_, 0x019A6381u & ~(1u << 13));
  msemx86_SelectCpu(kMsemCpuModelIntel, 1);
  EXPECT_EQ(Vendor(), "GenuineIntel");
  uint32_t family, model;
  msemx86_CpuFamilyModel(0x000106D0, &family, &model);
  EXPECT_EQ(family, 6u);
  EXPECT_EQ(model, 29u);
  msemx86_CpuFamilyModel(0x00020F71, &family, &model);
  EXPECT_EQ(family, 15u);
  EXPECT_EQ(model, 39u);
}

// The macrocall reads EAX and ECX only (upper halves ignored) and zero-extends its answer.
TEST(Cpuid, MacrocallWritesTheFourRegisters) {
  msemx86_SelectCpu(kMsemCpuModelIntel, 1);
  msem_GuestContext* ctx = msem_CurrentContext();
  ctx->gpr_[0] = 0xFFFFFFFF00000004ull;  // leaf 4
  ctx->gpr_[1] = 0xFFFFFFFF00000003ull;  // subleaf 3
  ctx->gpr_[2] = ctx->gpr_[3] = ~0ull;
  msemx86_Cpuid();
  EXPECT_EQ(ctx->gpr_[0], 0x00000163u);
  EXPECT_EQ(ctx->gpr_[3], 0x0780007Fu);
  EXPECT_EQ(ctx->gpr_[1], 0x000007FFu);
  EXPECT_EQ(ctx->gpr_[2], 0x00000006u);
}

TEST(Cpuid, FlagsLine) {
  msemx86_SelectCpu(kMsemCpuModelIntel, 1);
  char flags[512];
  msemx86_CpuidFlagsString(flags, sizeof flags);
  EXPECT_STREQ(flags,
               " fpu de pse tsc msr pae mce cx8 apic mtrr pge mca cmov pat pse36 clflush acpi mmx pxsr"
               " sse sse2 ss tm pbe syscall nx rdtscp lm pni est tm2 ssse3 cx16 xtpr pcid sse4_1"
               " sse4_2 popcnt tsc_deadline_timer lahf_lm abm invpcid");
}

TEST(Cpuid, CpuinfoTextGolden) {
  std::string text;
  for (int32_t model : {kMsemCpuModelIntel, kMsemCpuModelAmd}) {
    for (uint32_t features : {1u, 0u}) {
      msemx86_SelectCpu(model, features);
      msemx86_BuildCpuinfoText(4);
      text += std::string("---- ") + (model == kMsemCpuModelAmd ? "amd" : "intel") +
              (features ? "" : ", no cx16") + ", 4 processors\n" + msemx86_CpuinfoText();
    }
  }
  EXPECT_EQ(msemx86_HostProcessorCount(), 4u);
  EXPECT_EQ(zt_CheckGolden(ZT_CPUINFO_GOLDEN, text), "");
  msemx86_SelectCpu(kMsemCpuModelIntel, 1);
}

}  // namespace

#if defined(__aarch64__)
namespace {

// The count agrees with the host's own /proc/cpuinfo read through the C library.
TEST(Cpuid, HostProcessorCount) {
  FILE* f = fopen("/proc/cpuinfo", "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  uint32_t want = 0;
  for (size_t p = 0; (p = text.find("processor\t:", p)) != std::string::npos; p += 11) ++want;
  EXPECT_EQ(msemx86_CountHostProcessors(), want == 0 ? 1 : want);
}

TEST(Cpuid, TimeStampCounterNeverDecreases) {
  msem_GuestContext* ctx = msem_CurrentContext();
  uint64_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    ctx->gpr_[0] = ctx->gpr_[2] = ~0ull;
    msemx86_Rdtsc();
    ASSERT_EQ(ctx->gpr_[0] >> 32, 0u);
    const uint64_t t = (ctx->gpr_[2] << 32) | ctx->gpr_[0];
    ASSERT_GE(t, last);
    last = t;
  }
  ctx->gpr_[1] = ~0ull;
  msemx86_Rdtscp();
  const uint64_t t = (ctx->gpr_[2] << 32) | ctx->gpr_[0];
  EXPECT_GE(t, last);
  unsigned cpu = 0, node = 0;
  ASSERT_EQ(syscall(168, &cpu, &node, nullptr), 0);
  // The thread may move between the two reads; node and range are stable.
  EXPECT_EQ(ctx->gpr_[1] >> 12, node);
  EXPECT_LT(ctx->gpr_[1] & 0xFFF, 4096u);
}

}  // namespace
#endif
