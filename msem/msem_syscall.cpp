#include "msem/msem_syscall.h"

#include "cache/tc_dispatch.h"
#include "cache/tc_gate.h"
#include "cache/zor_driver.h"
#include "debug/dbg_dumphook.h"
#include "lkv/lkv_quickcall.h"
#include "lkv/lkv_syscall.h"
#include "msem/msem_context.h"
#include "msem/msem_macrocall.h"

void msemx86_Syscall(uint64_t next_rip) {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  msem_GuestContext* c = &ta->context_;
  // A call that returns at once keeps the thread in the gate and the host FP state as it
  // is: it touches neither. Its return point's translation is most often in the thread's
  // jump cache, and then the dispatcher hands off to it without a lookup of its own.
  if (lkv_QuickSyscall(c, next_rip)) {
    if (!zor_InterpretOnly(ta))
      if (const uint64_t host = zor_CachedTranslation(ta)) zor_DispatcherReenterAt(c, host);
    zor_DispatcherReenter(c);
  }
  // The exception flags translated code left in the host FPSR go into MXCSR first: the
  // dispatcher's re-entry clears the host's.
  msemx86_SyncMxcsrFromHost();
  // Out of the gate first: a writer of the code cache must not wait for a thread that may
  // block in the kernel for as long as the guest likes.
  tc_LeaveTranslatedMode();
  lkv_DispatchSyscall(next_rip);
  zor_DispatcherEntry(c);
}

void msemx86_SetSyscallMacrocall() {
  gMacrocallTable[kMsemSyscall] = reinterpret_cast<uint64_t>(&msemx86_Syscall);
}

DBG_GUEST_STATE_DUMP_ENTRY()
