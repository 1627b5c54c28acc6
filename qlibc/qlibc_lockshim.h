#pragma once
// A plain spin lock standing in for the ordered lock of the at-exit table until the
// ordered locks exist. Callers pass their source position as they will to the real lock.
#include <stdint.h>

struct qlibc_ShimLock {
  uint32_t held_;
};

inline void qlibc_ShimLockTake(qlibc_ShimLock* l, const char* /*file*/, int /*line*/) {
  while (__atomic_exchange_n(&l->held_, 1u, __ATOMIC_ACQUIRE) != 0) {
    while (__atomic_load_n(&l->held_, __ATOMIC_RELAXED) != 0) {
    }
  }
}

inline void qlibc_ShimLockRelease(qlibc_ShimLock* l) {
  __atomic_store_n(&l->held_, 0u, __ATOMIC_RELEASE);
}
