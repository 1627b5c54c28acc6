#include "trap/trap_ldstoverflow.h"

#if defined(__aarch64__)
#include "apl/apl_statics.h"
#include "tsp/tsp_model.h"
#endif

uint64_t trap_LdStOverflowBuffer[kTrapLdStOverflowSlots];

namespace {

uint32_t gNextSlot;

// The hosted tree runs the mapper in single-threaded tests only and has no ordered locks.
struct Guard {
#if defined(__aarch64__)
  explicit Guard(int line) { tsp_AcquireLock(&gAplLdStOverflowLock, "trap_ldstoverflow", line); }
  ~Guard() { tsp_ReleaseLock(&gAplLdStOverflowLock); }
#else
  explicit Guard(int) {}
#endif
};

}  // namespace

bool trap_LdStOverflowInRange(uint64_t start, uint64_t last) {
  Guard g(55);
  bool found = false;
  for (uint64_t a : trap_LdStOverflowBuffer) found |= a != 0 && start <= a && a <= last;
  return found;
}

void trap_AddLdStOverflow(uint64_t guestAddr) {
  if (guestAddr == 0) return;
  Guard g(36);
  trap_LdStOverflowBuffer[gNextSlot] = guestAddr;
  gNextSlot = (gNextSlot + 1) % kTrapLdStOverflowSlots;
}

void trap_ClearLdStOverflow() {
  Guard g(43);
  for (uint64_t& a : trap_LdStOverflowBuffer) a = 0;
  gNextSlot = 0;
}
