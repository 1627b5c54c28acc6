#include "cache/tc_events.h"

#include "cache/tc_dispatch.h"
#include "cache/tc_gate.h"
#include "msem/msem_context.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"

tc_PendingInvalidations gTcPendingInvalidations;

namespace {

constexpr int kSigSetMask = 2;

// Events whose handling belongs to parts of the runtime that do not exist yet stop the run
// naming the event rather than dropping it.
[[noreturn]] void NotYetBuilt(const char* event) {
  zor_Error("zor_al", __LINE__, "Internal event \"%s\": its handling is not yet built\n", event);
}

bool Take(uint8_t& flag) {
  if (flag == 0) return false;
  flag = 0;
  return true;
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
  if (ev->ev_opt_reply_) NotYetBuilt("optimizer reply");
  if (ev->ev_profile_full_) NotYetBuilt("profile buffer full");
  if (ev->sync_fault_) NotYetBuilt("synchronous fault");
  if (ev->code_alarm_) NotYetBuilt("guest code protection alarm");
  if (gTcPendingInvalidations.count_ != 0) NotYetBuilt("pending invalidation");
  handled |= Take(ev->ev_retranslate_);
  if (ev->ev_perfmap_flush_) NotYetBuilt("perf map flush");
  handled |= Take(ev->ev_cctest_);
  const bool signalPending = state->state_ != 0;
  if (Take(ev->ev_multi_access_fault_)) {
    handled = true;
    ta->interpret_ = 1;
  }
  if (signalPending) {
    ta->saved_sigmask_valid_ = 0;
    NotYetBuilt("signal pending");
  }
  if (!handled)
    zor_Error("zor_al", __LINE__,
              "ZOR: assertion \"internal_event_handled\" failed.\nUnprocessed internal event happened.\n");

  ta->saved_sigmask_valid_ = 0;
  qlibc_syscall4(QLIBC_SYS_rt_sigprocmask, kSigSetMask, long(&ta->saved_sigmask_), 0, 8);
  zor_DispatcherEntry(&ta->context_);
}
