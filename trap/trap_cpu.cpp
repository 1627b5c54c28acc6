#include "trap/trap_cpu.h"

#if defined(__aarch64__)
#include "qlibc/qlibc_crt.h"
#endif

uint32_t gTrapICacheLineSize = 1;
uint32_t gTrapDCacheLineSize = 1;
uint32_t gTrapHostFeatures = 0;

namespace {
// The kernel's AT_HWCAP entry and its bit for the large-system atomics.
constexpr uint64_t kAtHwcap = 16;
constexpr uint64_t kHwcapAtomics = 1u << 8;
}  // namespace

uint32_t trap_HostFeaturesFromHwcap(uint64_t hwcap) {
  return (hwcap & kHwcapAtomics) != 0 ? uint32_t(kTrapHostFeatureLse) : 0u;
}

void trap_ProbeCpuExtensions() {
#if defined(__aarch64__)
  uint64_t ctr;
  asm volatile("mrs %0, ctr_el0" : "=r"(ctr));
  gTrapICacheLineSize = trap_ICacheLineFromCtr(ctr);
  gTrapDCacheLineSize = trap_DCacheLineFromCtr(ctr);
  uint32_t features = 0;
  for (const qlibc_AuxvEntry* e = qlibc_auxv; e != nullptr && e->type != QLIBC_AT_NULL; ++e) {
    if (e->type == kAtHwcap) features = trap_HostFeaturesFromHwcap(e->value);
  }
  gTrapHostFeatures = features;
#endif
}
