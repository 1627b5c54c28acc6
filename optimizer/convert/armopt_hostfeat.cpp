// Host CPU features of zoropt.
#include "optimizer/convert/armopt_hostfeat.h"

#include <stdint.h>

#include "qlibc/qlibc_crt.h"

// Only the freestanding start-up code defines the auxiliary vector pointer.
#pragma weak qlibc_auxv

namespace {

constexpr uint64_t kAtHwcap2 = 26;
constexpr uint64_t kHwcap2Afp = uint64_t(1) << 20;

int gForced = -1;

bool Detect() {
  if (&qlibc_auxv != nullptr && qlibc_auxv != nullptr) {
    for (const qlibc_AuxvEntry* e = qlibc_auxv; e->type != QLIBC_AT_NULL; ++e)
      if (e->type == kAtHwcap2 && (e->value & kHwcap2Afp) != 0) return true;
  }
#if defined(__aarch64__)
  // Not announced (some emulators implement the feature without announcing it) or no
  // auxiliary vector at hand: FPCR.AH reads as zero where the feature is absent. The runtime
  // asks the same way, so both sides agree on how NaNs come out.
  uint64_t saved, probe;
  asm volatile("mrs %0, fpcr" : "=r"(saved));
  asm volatile("msr fpcr, %0" ::"r"(saved | 2));
  asm volatile("mrs %0, fpcr" : "=r"(probe));
  asm volatile("msr fpcr, %0" ::"r"(saved));
  return (probe & 2) != 0;
#else
  return false;
#endif
}

}  // namespace

bool armopt_HostHasAfp() {
  if (gForced >= 0) return gForced != 0;
  static int8_t known = -1;
  if (known < 0) known = Detect() ? 1 : 0;
  return known == 1;
}

void armopt_ForceHostAfp(int value) { gForced = value; }
