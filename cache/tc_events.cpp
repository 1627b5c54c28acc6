#include "cache/tc_events.h"

#include "cache/tc_dispatch.h"
#include "cache/tc_gate.h"
#include "debug/dbg_perfmap.h"
#include "lkv/lkv_memcalls.h"
#include "lkv/lkv_mman.h"
#include "lkv/lkv_sigframe.h"
#include "mman/mman_hoststack.h"
#include "tp/tp_real.h"
#include "apl/apl_statics.h"
#include "msem/msem_context.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "regions/rgnacq_profiler.h"
#include "regions/rgnacq_transmitter.h"
#include "tsp/tsp_model.h"

tc_PendingInvalidations gTcPendingInvalidations;

namespace {

constexpr int kSigSetMask = 2;

bool Take(uint8_t& flag) {
  if (flag == 0) return false;
  flag = 0;
  return true;
}

constexpr int32_t kSegvMaperr = 1;

// A guest SIGSEGV kept by the host handler: a fault just below the stack grows the stack,
// anything else becomes the guest's signal unless one is already waiting.
void HandleSyncFault(tc_InternalEvents* ev, lkv_ThreadSignalState* state) {
  int32_t code;
  uint64_t addr;
  __builtin_memcpy(&code, ev->sync_fault_info_ + 8, 4);
  __builtin_memcpy(&addr, ev->sync_fault_info_ + 16, 8);
  const uint64_t rsp = msem_CurrentContext()->gpr_[4];
  const lkv_GuestMman& m = gLkvGuestMman;
  const bool inGuest = addr >= m.guest_low_ && addr <= m.guest_high_;
  if (inGuest && code == kSegvMaperr && addr + kLkvStackGrowthReach >= rsp &&
      gLkvGuestMman.expandStack(rsp, addr) != 0) {
    ev->sync_fault_ = 0;
    return;
  }
  if (state->pending_ == 0)
    lkv_PostGuestSignal(state, ev->sync_fault_info_, true, -1, ev->sync_fault_access_);
  ev->sync_fault_ = 0;
}

// Guest code written behind the protection's back: its translations go.
void InvalidateUnderLocks(uint64_t start, uint64_t length) {
  tsp_AcquireLock(&gAplTCRemoveLock, "zor_al", __LINE__);
  tsp_AcquireLock(&gAplGuestMmanLock, "zor_al", __LINE__);
  tp_InvalidateGuestRange(start, length, 1);
  tsp_ReleaseLock(&gAplGuestMmanLock);
  tsp_ReleaseLock(&gAplTCRemoveLock);
}

}  // namespace

void zor_HandleInternalEvents() {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  if (ta->pending_lock_ != 0) {
    auto* lock = reinterpret_cast<tsp_Lock*>(ta->pending_lock_);
    ta->pending_lock_ = 0;
    tsp_ReleaseLock(lock);
  }
  tc_LeaveTranslatedMode();

  auto* state = reinterpret_cast<lkv_ThreadSignalState*>(ta->signal_state_);
  tc_InternalEvents* ev = tc_EventsOf(state);
  bool handled = false;
  handled |= Take(ev->ev_leave_code_);
  // The reply first: it frees the link for the region the profile may send. A sample the
  // buffer already holds is taken now rather than at the next tick, so that a region is
  // sent on every tick that installs one instead of every second tick (unless the sample
  // lies in code the installed region covers).
  if (Take(ev->ev_opt_reply_)) {
    handled = true;
    const bool added = gRgnacqTransmitter.receiveRegion() != 0;
    if (!ev->ev_profile_full_ && gRgnacqTransmitter.state() == RGNACQ_LINK_IDLE && rgnacq_SampleWaiting(added))
      ev->ev_profile_full_ = 1;
  }
  if (ev->ev_profile_full_) {
    handled = true;
    rgnacq_ProcessProfile();
    ev->ev_profile_full_ = 0;
  }
  if (ev->sync_fault_) {
    handled = true;
    HandleSyncFault(ev, state);
  }
  if (Take(ev->code_alarm_)) {
    handled = true;
    qlog_PrintVerbose("Guest code protection alarm in thread %d. Range [ %016llx; %016llx ]\n",
                      HostStack_t::current()->tid_, static_cast<unsigned long long>(ev->code_alarm_addr_),
                      static_cast<unsigned long long>(ev->code_alarm_addr_ + ev->code_alarm_size_ - 1));
    InvalidateUnderLocks(ev->code_alarm_addr_, ev->code_alarm_size_);
    // The store runs again alone: a translation from it on would be made of the bytes it
    // is about to rewrite, and would protect the page against it once more.
    ta->interpret_ = kMsemInterpretOneInsn;
  }
  // Pseudo-breakpoints added at run time: their SIGURG may be the only reason the thread
  // came here.
  while (gTcPendingInvalidations.count_ != 0) {
    handled = true;
    const uint64_t a = gTcPendingInvalidations.addrs_[--gTcPendingInvalidations.count_];
    if (a == 0) break;
    InvalidateUnderLocks(a, 1);
  }
  handled |= Take(ev->ev_retranslate_);
  if (Take(ev->ev_perfmap_flush_)) {
    handled = true;
    if (gDbgPerfMap.enabled()) gDbgPerfMap.flushText();
    gDbgPerfMap.dumpCode();
  }
  handled |= Take(ev->ev_cctest_);
  const bool signalPending = state->state_ != 0;
  if (Take(ev->ev_multi_access_fault_)) {
    handled = true;
    ta->interpret_ = 1;
  }
  if (signalPending) {
    ta->saved_sigmask_valid_ = 0;
    lkv_DeliverPendingSignals();
  }
  if (!handled)
    zor_Error("zor_al", __LINE__,
              "ZOR: assertion \"internal_event_handled\" failed.\nUnprocessed internal event happened.\n");

  ta->saved_sigmask_valid_ = 0;
  qlibc_syscall4(QLIBC_SYS_rt_sigprocmask, kSigSetMask, long(&ta->saved_sigmask_), 0, 8);
  zor_DispatcherEntry(&ta->context_);
}
