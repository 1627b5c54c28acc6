#pragma once
// errno as the portable routines set it. In the runtime it is the field of the calling
// thread's per-thread block; the host build of those routines runs on ordinary threads, so
// there it is the C library's errno, which the differential tests compare directly.
#include "qlibc/qlibc_sys.h"
#if !defined(__aarch64__)
#include <errno.h>
#endif

inline void qlibc_SetErrno(int err) {
#if defined(__aarch64__)
  qlibc_errno() = err;
#else
  errno = err;
#endif
}
