#include "defs/trap_ldstoverflow.h"

#include "trap/trap_addrring.h"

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
  return trap_AddrRingHoldsIn(trap_LdStOverflowBuffer, start, last);
}

void trap_AddLdStOverflow(uint64_t guestAddr) {
  if (guestAddr == 0) return;
  Guard g(36);
  trap_AddrRingAdd(trap_LdStOverflowBuffer, &gNextSlot, guestAddr);
}

void trap_ClearLdStOverflow() {
  Guard g(43);
  trap_AddrRingClear(trap_LdStOverflowBuffer, &gNextSlot);
}
