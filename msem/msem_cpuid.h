#pragma once
// The virtual CPU the guest sees: CPUID leaves, the /proc/cpuinfo text built from them, and
// the time-stamp counter (a 1 GHz counter on the host's monotonic clock).
#include <stdint.h>

struct msemx86_CpuidRecord {
  uint32_t eax_, ebx_, ecx_, edx_;
};

// A leaf: one record, or one per subleaf up to maxSubleaf_.
struct msemx86_CpuidLeaf {
  uint8_t hasSubleaves_;
  uint32_t maxSubleaf_;
  msemx86_CpuidRecord* records_;
};
static_assert(sizeof(msemx86_CpuidLeaf) == 16);

inline constexpr int kMsemCpuidBasicLeaves = 8;     // 0-7
inline constexpr int kMsemCpuidExtendedLeaves = 9;  // 0x80000000-0x80000008
extern msemx86_CpuidLeaf gMsemCpuidBasic[kMsemCpuidBasicLeaves];
extern msemx86_CpuidLeaf gMsemCpuidExtended[kMsemCpuidExtendedLeaves];

// Values of the --cpu enumeration.
inline constexpr int32_t kMsemCpuModelAmd = 7;
inline constexpr int32_t kMsemCpuModelIntel = 8;
inline constexpr uint32_t kMsemCpuidLeaf1EaxIntel = 0x000106D0;
inline constexpr uint32_t kMsemCpuidLeaf1EaxAmd = 0x00020F71;
inline constexpr const char kMsemCpuBrand[] = "CorVane Virtual x86-64-compatible CPU @ 1.00GHz";

// Start-up choice of the virtual CPU: the vendor and leaf 1 EAX by --cpu (any other value
// stops with "Unknown CPU model!\n"), leaf 1's CX16 bit cleared when the host has no 128-bit
// compare-and-swap (bit 0 of the host feature word clear), the highest leaves and the brand
// string. Written once on the main thread before guest code runs.
void msemx86_SelectCpu(int32_t cpuModel, uint32_t hostFeatures);

// Answer of CPUID for leaf (EAX) and subleaf (ECX).
msemx86_CpuidRecord msemx86_CpuidLookup(uint32_t leaf, uint32_t subleaf);

// /proc/cpuinfo: the template filled with the selected CPU, for `processors` host
// processors; each "%d" it keeps is filled per processor by the virtual /proc.
inline constexpr int MSEMX86_CPUINFO_MAX_LEN = 16384;
void msemx86_BuildCpuinfoText(uint32_t processors);
const char* msemx86_CpuinfoText();
uint32_t msemx86_HostProcessorCount();
// The flags line's names (each preceded by a space) for the current leaves.
void msemx86_CpuidFlagsString(char* buf, uint32_t size);

// Family and model of a leaf 1 EAX value.
void msemx86_CpuFamilyModel(uint32_t eax, uint32_t* family, uint32_t* model);

// Macrocall 22: reads RAX and RCX, writes RAX, RBX, RCX and RDX.
void msemx86_Cpuid();

#if defined(__aarch64__)
// Counts "processor\t:" lines of the host's /proc/cpuinfo (1 when it cannot tell).
uint32_t msemx86_CountHostProcessors();
// After msemx86_SelectCpu: builds the text for the host's processors, on the first call
// only, unless a text is built already.
void msemx86_InitCpuid();
// Macrocalls 23 and 24.
void msemx86_Rdtsc();
void msemx86_Rdtscp();
#endif
