#pragma once
// The host calls of system-call handlers: the restartable lkv_HostSyscall (a guest signal
// pending before the call makes it return -512 without entering the kernel) and the
// host-signal mask around the dispatcher's EINTR decision.
#include <stdint.h>

#if __has_include("lkv/lkv_signals.h")
#include "lkv/lkv_signals.h"
#include "trap/trap_signal.h"
#else
// Until the signal layer lands: plain host calls and a plain mask change (no restart).
extern "C" {
long lkv_HostSyscall(long number, long a1, long a2, long a3, long a4, long a5, long a6,
                     const void* pollPage);
void trap_BlockAllSignals(uint64_t* old);
void trap_RestoreSignalMask(uint64_t mask);
}
#endif

#include "mman/mman_hoststack.h"

inline const void* lkv_CurrentPollPage() {
  return reinterpret_cast<const void*>(mman_CurrentHostStack() + kHostStackPollPageOffset);
}
