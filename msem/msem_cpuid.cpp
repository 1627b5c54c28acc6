#include "msem/msem_cpuid.h"

#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"

namespace {

using R = msemx86_CpuidRecord;

// Leaf records. The vendor, leaf 1 EAX, the CX16 bit and the brand words are set by
// msemx86_SelectCpu; the rest is the fixed virtual CPU.
R gLeaf0 = {7, 0, 0, 0};
R gLeaf1 = {kMsemCpuidLeaf1EaxIntel, 0x00000800, 0x019A6381, 0xAFCBF3FD};
R gLeaf2 = {0x00505B01, 0x0000F0FF, 0, 0x000000C1};
R gLeaf4[4] = {{0x00000121, 0x00C0003F, 0x000000FF, 0},
               {0x00000122, 0x01C0003F, 0x000000FF, 0},
               {0x00000143, 0x01C0003F, 0x000003FF, 0},
               {0x00000163, 0x0780007F, 0x000007FF, 0x00000006}};
R gLeaf7[1] = {{0, 0x00000400, 0, 0}};
R gZero = {0, 0, 0, 0};
R gExt0 = {0x80000008, 0, 0, 0};
R gExt1 = {0, 0, 0x00000021, 0x28100800};
R gBrand[3] = {};
R gExt6 = {0, 0, 0x02006040, 0};
R gExt8 = {0x00003027, 0, 0, 0};

constexpr uint32_t kCx16Bit = 1u << 13;

char gCpuinfo[MSEMX86_CPUINFO_MAX_LEN];
uint32_t gProcessors = 1;

constexpr const char kTemplate[] =
    "processor\t: %%d\nvendor_id\t: Quenda\ncpu family\t: %d\nmodel\t\t: %d\nmodel name\t: %s\n"
    "stepping\t: 1773\ncpu MHz\t\t: 1000.00\ncache size\t: 1024 KB\nphysical id\t: 0\n"
    "siblings\t: %d\ncore id\t\t: %%d\ncpu cores\t: %d\napicid\t\t: %%d\ninitial apicid\t: %%d\n"
    "fpu\t\t: yes\nfpu_exception\t: yes\ncpuid level\t: 13\nwp\t\t: yes\nflags\t\t:%s\n"
    "bogomips\t: 1000.00\nclflush size\t: 64\ncache_alignment\t: 64\n"
    "address sizes\t: 36 bits physical, %d bits virtual\npower management:\n";

// Flag names by bit of each feature word, in the order the flags line lists the words;
// nullptr adds nothing, "" adds the space alone.
struct FlagWord {
  const uint32_t* word;
  const char* names[32];
};
const FlagWord kFlagWords[] = {
    {&gLeaf1.edx_, {"fpu", "vme", "de", "pse", "tsc", "msr", "pae", "mce", "cx8", "apic", nullptr,
                    "sep", "mtrr", "pge", "mca", "cmov", "pat", "pse36", "pn", "clflush", nullptr,
                    "dts", "acpi", "mmx", "pxsr", "sse", "sse2", "ss", "ht", "tm", nullptr, "pbe"}},
    {&gExt1.edx_, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, "syscall", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, "nx", nullptr, nullptr, nullptr, nullptr, nullptr, "pdpe1gb",
                   "rdtscp", nullptr, "lm", nullptr, nullptr}},
    {&gLeaf1.ecx_, {"pni", "pclmulqdq", "dtes64", "monitor", "ds_cpl", "vmx", "smx", "est", "tm2",
                    "ssse3", "cid", nullptr, "fma", "cx16", "xtpr", "pdcm", nullptr, "pcid", "dca",
                    "sse4_1", "sse4_2", "x2apic", "movbe", "popcnt", "tsc_deadline_timer", "aes",
                    "xsave", "", "avx", "f16c", "rdrand", nullptr}},
    {&gExt1.ecx_, {"lahf_lm", nullptr, nullptr, nullptr, nullptr, "abm", nullptr, nullptr,
                   "3dnowprefetch"}},
    {&gLeaf7[0].ebx_, {"fsgsbase", "tsc_adjust", nullptr, "bmi1", "hle", "avx2", nullptr, "smep",
                       "bmi2", "erms", "invpcid", "rtm", nullptr, nullptr, "mpx", nullptr, nullptr,
                       nullptr, "rdseed", "adx", "smap", nullptr, nullptr, "clflushopt", "clwb",
                       nullptr, nullptr, nullptr, nullptr, "sha_ni"}},
    {&gLeaf7[0].ecx_, {nullptr, nullptr, nullptr, "pku", "ospke", nullptr, nullptr, nullptr, "gfni",
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, "rdpid", nullptr, nullptr,
                       "cldemote"}},
};

void StoreVendor(const char* v) {
  // EBX, EDX, ECX hold characters 0-3, 4-7, 8-11.
  __builtin_memcpy(&gLeaf0.ebx_, v, 4);
  __builtin_memcpy(&gLeaf0.edx_, v + 4, 4);
  __builtin_memcpy(&gLeaf0.ecx_, v + 8, 4);
}

}  // namespace

msemx86_CpuidLeaf gMsemCpuidBasic[kMsemCpuidBasicLeaves] = {
    {0, 0, &gLeaf0}, {0, 0, &gLeaf1}, {0, 0, &gLeaf2}, {0, 0, &gZero},
    {1, 3, gLeaf4},  {0, 0, &gZero},  {0, 0, &gZero},  {1, 0, gLeaf7},
};
msemx86_CpuidLeaf gMsemCpuidExtended[kMsemCpuidExtendedLeaves] = {
    {0, 0, &gExt0},     {0, 0, &gExt1}, {0, 0, &gBrand[0]}, {0, 0, &gBrand[1]}, {0, 0, &gBrand[2]},
    {0, 0, &gZero},     {0, 0, &gExt6}, {0, 0, &gZero},     {0, 0, &gExt8},
};

void msemx86_SelectCpu(int32_t cpuModel, uint32_t hostFeatures) {
  if (cpuModel == kMsemCpuModelAmd) {
    StoreVendor("AuthenticAMD");
    gLeaf1.eax_ = kMsemCpuidLeaf1EaxAmd;
  } else if (cpuModel == kMsemCpuModelIntel) {
    StoreVendor("GenuineIntel");
    gLeaf1.eax_ = kMsemCpuidLeaf1EaxIntel;
  } else {
    zor_Error("msemx86_cpuid", __LINE__, "Unknown CPU model!\n");
  }
  // Without the host's 128-bit compare-and-swap CMPXCHG16B cannot be atomic: hide it.
  if (hostFeatures & 1) gLeaf1.ecx_ |= kCx16Bit;
  else gLeaf1.ecx_ &= ~kCx16Bit;
  gLeaf0.eax_ = 7;
  gLeaf7[0].eax_ = 0;
  gExt0.eax_ = 0x80000008;
  // One space, then the 47 characters: 48 bytes without a terminating zero.
  uint8_t brand[48];
  brand[0] = ' ';
  static_assert(sizeof kMsemCpuBrand == 48);
  __builtin_memcpy(brand + 1, kMsemCpuBrand, 47);
  __builtin_memcpy(gBrand, brand, 48);
}

msemx86_CpuidRecord msemx86_CpuidLookup(uint32_t leaf, uint32_t subleaf) {
  const msemx86_CpuidLeaf* entry;
  const uint32_t highestBasic = gLeaf0.eax_ < kMsemCpuidBasicLeaves ? gLeaf0.eax_ : kMsemCpuidBasicLeaves - 1;
  if ((leaf & 0x80000000u) == 0) {
    entry = &gMsemCpuidBasic[leaf < highestBasic ? leaf : highestBasic];
  } else if (leaf <= gExt0.eax_ && leaf - 0x80000000u < uint32_t(kMsemCpuidExtendedLeaves)) {
    entry = &gMsemCpuidExtended[leaf - 0x80000000u];
  } else {
    // Beyond the highest extended leaf: like the highest basic leaf.
    entry = &gMsemCpuidBasic[highestBasic];
  }
  if (!entry->hasSubleaves_) return entry->records_[0];
  return subleaf <= entry->maxSubleaf_ ? entry->records_[subleaf] : gZero;
}

void msemx86_Cpuid() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  msem_GuestContext* ctx = msem_CurrentContext();
  const R r = msemx86_CpuidLookup(uint32_t(ctx->gpr_[0]), uint32_t(ctx->gpr_[1]));
  ctx->gpr_[0] = r.eax_;  // RAX
  ctx->gpr_[3] = r.ebx_;  // RBX
  ctx->gpr_[1] = r.ecx_;  // RCX
  ctx->gpr_[2] = r.edx_;  // RDX
}

void msemx86_CpuFamilyModel(uint32_t eax, uint32_t* family, uint32_t* model) {
  uint32_t f = (eax >> 8) & 0xF, m = (eax >> 4) & 0xF;
  if (f == 15) {
    f += (eax >> 20) & 0xFF;
    m |= ((eax >> 16) & 0xF) << 4;
  } else if (f == 6) {
    m |= ((eax >> 16) & 0xF) << 4;
  }
  *family = f;
  *model = m;
}

void msemx86_CpuidFlagsString(char* buf, uint32_t size) {
  uint32_t len = 0;
  buf[0] = 0;
  for (const FlagWord& w : kFlagWords) {
    for (int bit = 0; bit < 32; ++bit) {
      const char* name = w.names[bit];
      if (name == nullptr || ((*w.word >> bit) & 1) == 0) continue;
      const int n = qlibc_snprintf(buf + len, size - len, " %s", name);
      if (n < 0 || uint32_t(n) >= size - len) return;  // a full buffer keeps what fits
      len += uint32_t(n);
    }
  }
}

void msemx86_BuildCpuinfoText(uint32_t processors) {
  uint32_t family, model;
  msemx86_CpuFamilyModel(gLeaf1.eax_, &family, &model);
  gProcessors = processors;
  char flags[512];
  msemx86_CpuidFlagsString(flags, sizeof flags);
  const int n = qlibc_snprintf(gCpuinfo, sizeof gCpuinfo, kTemplate, int(family), int(model),
                               kMsemCpuBrand, int(processors), int(processors), flags, 48);
  if (n < 0 || n > MSEMX86_CPUINFO_MAX_LEN - 1)
    zor_Error("msemx86_cpuid", __LINE__, "symbols > MSEMX86_CPUINFO_MAX_LEN\n");
}

const char* msemx86_CpuinfoText() { return gCpuinfo; }
uint32_t msemx86_HostProcessorCount() { return gProcessors; }

DBG_GUEST_STATE_DUMP_ENTRY()
