#include "cache/tc_gate.h"

#include "apl/apl_statics.h"
#include "cache/tc_cache.h"
#include "msem/msem_context.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

namespace {
constexpr int kProtRead = 1, kProtWrite = 2, kProtExec = 4;
constexpr int kDriveOutPolls = 256;

uint64_t Ticks() {
#if defined(__aarch64__)
  uint64_t v;
  asm volatile("isb; mrs %0, cntvct_el0" : "=r"(v));
  return v;
#else
  return 0;
#endif
}

void ProtectCodeCache(int prot) {
  uint8_t* start = gTranslationCache.area(0).start_;
  uint8_t* end = gTranslationCache.codeEnd();
  if (start == nullptr || end <= start) return;
  qlibc_syscall3(QLIBC_SYS_mprotect, long(start), long(end - start), prot);
}
}  // namespace

void tc_EnterTranslatedMode() {
  tsp_GateEnterShared(&gTranslatedCodeGate);
  msem_CurrentThreadArea()->in_translated_code_ = 1;
  asm volatile("isb" ::: "memory");
}

void tc_LeaveTranslatedMode() {
  msem_CurrentThreadArea()->in_translated_code_ = 0;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  tsp_GateLeaveShared(&gTranslatedCodeGate);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void tc_DriveOutThreads() {
  tsp_GateClose(&gTranslatedCodeGate);
  const int32_t inside = gTranslatedCodeGate.saved_ - 1;
  if (inside == 0) return;  // nobody was inside
  const uint64_t t0 = Ticks();
  ProtectCodeCache(kProtRead | kProtWrite);
  const uint64_t t1 = Ticks();
  // A thread inside leaves at its next instruction if it runs; one that waits for a CPU
  // (maybe this one's) runs sooner while this thread sleeps than while it yields in turns.
  uint32_t waits = 0;
  for (;;) {
    bool out = false;
    for (int i = 0; i < kDriveOutPolls && !out; ++i) out = tsp_GateHoldersInside(&gTranslatedCodeGate) < 1;
    if (out) break;
    tsp_GateAwaitLeaving(&gTranslatedCodeGate);
    ++waits;
  }
  const uint64_t t2 = Ticks();
  ProtectCodeCache(kProtRead | kProtWrite | kProtExec);
  const uint64_t t3 = Ticks();
  qlog_PrintVerbose("Drove %d thread(s) out of translated code: %llu ticks protecting, %llu waiting (%u sleeps), %llu unprotecting\n",
                    int(inside), (unsigned long long)(t1 - t0), (unsigned long long)(t2 - t1), waits,
                    (unsigned long long)(t3 - t2));
}
