// Function-local static guards. Waiters yield rather than sleep and take no lock, so a
// static's constructor may take ordered locks without any order relation to the guard.
#include "qlibc/qlibc_guard.h"

#include "qlibc/qlibc_fatal.h"
#include "qlibc/qlibc_sys.h"

extern "C" {

int qlibc_GuardAcquire(uint64_t* guard) {
  if (__atomic_load_n(guard, __ATOMIC_ACQUIRE) == kQlibcGuardDone) return 0;
  for (;;) {
    uint64_t old = 0;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_compare_exchange_n(guard, &old, kQlibcGuardLocked, false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (old == 0) return 1;
    if (old == kQlibcGuardDone) return 0;
    if (old != kQlibcGuardLocked)
      zor_Error("qlibc_guard", 157,
                "ZOR: assertion \"old == LOCKED\" failed.\n__cxa_guard_acquire failed.\n");
    qlibc_SyscallIntResult(qlibc_syscall0(QLIBC_SYS_sched_yield));
  }
}

void qlibc_GuardRelease(uint64_t* guard) {
  uint64_t old = kQlibcGuardLocked;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  bool reset = __atomic_compare_exchange_n(guard, &old, kQlibcGuardDone, false,
                                           __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (!reset)
    zor_Error("qlibc_guard", 190,
              "ZOR: assertion \"reset\" failed.\n__cxa_guard_release failed.\n");
}

}  // extern "C"
