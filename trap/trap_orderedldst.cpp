#include "defs/trap_orderedldst.h"

#include "trap/trap_addrring.h"

#if defined(__aarch64__)
#include "apl/apl_statics.h"
#include "tsp/tsp_model.h"
#endif

namespace {

uint64_t trap_OrderedAccessTable[kTrapOrderedLdStEntries];
uint32_t gOrderedLdStNext;

// The hosted tree runs the mapper in single-threaded tests only and has no ordered locks.
struct Guard {
#if defined(__aarch64__)
  explicit Guard(int line) { tsp_AcquireLock(&gAplOrderedLdStLock, "trap_orderedldst", line); }
  ~Guard() { tsp_ReleaseLock(&gAplOrderedLdStLock); }
#else
  explicit Guard(int) {}
#endif
};

}  // namespace

bool trap_IsOrderedLdStListed(uint64_t guestAddr) {
  if (guestAddr == 0) return false;
  Guard g(39);
  return trap_AddrRingHoldsIn(trap_OrderedAccessTable, guestAddr, guestAddr);
}

void trap_AddOrderedLdSt(uint64_t guestAddr) {
  Guard g(29);
  trap_AddrRingAdd(trap_OrderedAccessTable, &gOrderedLdStNext, guestAddr);
}

void trap_ClearOrderedLdSt() {
  Guard g(29);
  trap_AddrRingClear(trap_OrderedAccessTable, &gOrderedLdStNext);
}
