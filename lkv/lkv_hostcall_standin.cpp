// Plain stand-ins for the signal layer's restartable host call and mask change; the build
// uses them only while that layer's sources are absent.
#include "lkv/lkv_hostcall.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

long lkv_HostSyscall(long number, long a1, long a2, long a3, long a4, long a5, long a6,
                     const void*) {
  return qlibc_syscall6(number, a1, a2, a3, a4, a5, a6);
}

void trap_BlockAllSignals(uint64_t* old) {
  uint64_t all = ~uint64_t(0);
  if (qlibc_syscall4(135, 0, long(&all), long(old), 8) != 0)
    zor_Error("trap_real", __LINE__, "Failed to block all signals\n");
}

void trap_RestoreSignalMask(uint64_t mask) {
  if (qlibc_syscall4(135, 2, long(&mask), 0, 8) != 0)
    zor_Error("trap_real", __LINE__, "Failed to restore the signal mask\n");
}
