#include "cache/tc_gate.h"

#include "apl/apl_statics.h"
#include "cache/tc_cache.h"
#include "msem/msem_context.h"
#include "qlibc/qlibc_sys.h"

namespace {
constexpr int kProtRead = 1, kProtWrite = 2, kProtExec = 4;
constexpr int kDriveOutPolls = 256;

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
  if (gTranslatedCodeGate.saved_ == 1) return;  // nobody was inside
  ProtectCodeCache(kProtRead | kProtWrite);
  for (;;) {
    bool out = false;
    for (int i = 0; i < kDriveOutPolls && !out; ++i) out = tsp_GateHoldersInside(&gTranslatedCodeGate) < 1;
    if (out) break;
    qlibc_syscall0(QLIBC_SYS_sched_yield);
  }
  ProtectCodeCache(kProtRead | kProtWrite | kProtExec);
}
