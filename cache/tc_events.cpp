#include "cache/tc_events.h"

#include "cache/tc_diaghooks.h"
#include "cache/tc_dispatch.h"
#include "cache/tc_gate.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"

tc_PendingInvalidations gTcPendingInvalidations;
tc_EventHooks gTcEventHooks;

namespace {

constexpr int kSigSetMask = 2;

bool Take(uint8_t& flag) {
  if (flag == 0) return false;
  flag = 0;
  return true;
}

void InvalidateWritten(uint64_t start, uint64_t length) {
  if (gTcEventHooks.invalidateWritten != nullptr) gTcEventHooks.invalidateWritten(start, length);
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

  void* state = reinterpret_cast<void*>(ta->signal_state_);
  tc_InternalEvents* ev = tc_EventsOf(state);
  const tc_EventHooks& h = gTcEventHooks;
  bool handled = false;
  handled |= Take(ev->ev_leave_code_);
  // The reply first: it frees the link for the region the profile may send. A sample the
  // buffer already holds is taken now rather than at the next tick, so that a region is
  // sent on every tick that installs one instead of every second tick (unless the sample
  // lies in code the installed region covers).
  if (Take(ev->ev_opt_reply_)) {
    handled = true;
    const bool added = h.receiveReply != nullptr && h.receiveReply();
    if (!ev->ev_profile_full_ && h.sampleWaiting != nullptr && h.sampleWaiting(added))
      ev->ev_profile_full_ = 1;
  }
  if (ev->ev_profile_full_) {
    handled = true;
    if (h.processProfile != nullptr) h.processProfile();
    ev->ev_profile_full_ = 0;
  }
  if (ev->sync_fault_) {
    handled = true;
    if (h.syncFault != nullptr) h.syncFault(ev, state);
    else ev->sync_fault_ = 0;
  }
  if (Take(ev->code_alarm_)) {
    handled = true;
    qlog_PrintVerbose("Guest code protection alarm in thread %d. Range [ %016llx; %016llx ]\n",
                      HostStack_t::current()->tid_, static_cast<unsigned long long>(ev->code_alarm_addr_),
                      static_cast<unsigned long long>(ev->code_alarm_addr_ + ev->code_alarm_size_ - 1));
    InvalidateWritten(ev->code_alarm_addr_, ev->code_alarm_size_);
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
    InvalidateWritten(a, 1);
  }
  handled |= Take(ev->ev_retranslate_);
  if (Take(ev->ev_perfmap_flush_)) {
    handled = true;
    if (gTcDiagHooks.perfMapFlush != nullptr) gTcDiagHooks.perfMapFlush();
  }
  handled |= Take(ev->ev_cctest_);
  const bool signalPending = h.signalPending != nullptr && h.signalPending(state);
  if (Take(ev->ev_multi_access_fault_)) {
    handled = true;
    ta->interpret_ = 1;
  }
  if (signalPending) {
    ta->saved_sigmask_valid_ = 0;
    if (h.deliverSignals != nullptr) h.deliverSignals();
  }
  if (!handled)
    zor_Error("zor_al", __LINE__,
              "ZOR: assertion \"internal_event_handled\" failed.\nUnprocessed internal event happened.\n");

  ta->saved_sigmask_valid_ = 0;
  qlibc_syscall4(QLIBC_SYS_rt_sigprocmask, kSigSetMask, long(&ta->saved_sigmask_), 0, 8);
  // The request the profile has just sent may have had its reply while the signals were
  // held here.
  if (h.takeArrivedReply != nullptr) h.takeArrivedReply();
  zor_DispatcherEntry(&ta->context_);
}
