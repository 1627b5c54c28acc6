#include "trap/trap_orderedldst.h"

#if defined(__aarch64__)
#include "apl/apl_statics.h"
#include "tsp/tsp_model.h"
#endif

namespace {

// 0 never is a guest instruction address, so it marks a free entry.
uint64_t gOrderedLdSt[kTrapOrderedLdStEntries];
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
  bool listed = false;
  for (uint64_t a : gOrderedLdSt) listed |= a == guestAddr;
  return listed;
}

void trap_AddOrderedLdSt(uint64_t guestAddr) {
  Guard g(29);
  gOrderedLdSt[gOrderedLdStNext] = guestAddr;
  gOrderedLdStNext = (gOrderedLdStNext + 1) % kTrapOrderedLdStEntries;
}

void trap_ClearOrderedLdSt() {
  Guard g(29);
  for (uint64_t& a : gOrderedLdSt) a = 0;
  gOrderedLdStNext = 0;
}
