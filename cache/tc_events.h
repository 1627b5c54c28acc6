#pragma once
// Internal events: per-thread requests that a thread handles when it next passes the
// dispatcher. The requester sets the event and makes the thread's signal-poll page
// inaccessible; the thread faults at its next poll and the host signal handler sends it to
// zor_HandleInternalEvents.
#include <stddef.h>
#include <stdint.h>

#include "lkv/lkv_thread.h"

struct tc_InternalEvents {
  uint8_t ev_leave_code_;
  uint8_t ev_profile_full_;
  uint8_t ev_opt_reply_;
  uint8_t ev_retranslate_;
  uint8_t ev_perfmap_flush_;
  uint8_t ev_cctest_;
  uint8_t ev_multi_access_fault_;
  uint8_t code_alarm_;
  uint64_t code_alarm_addr_;
  uint32_t code_alarm_size_;
  uint8_t sync_fault_;
  uint8_t pad_[3];
  int32_t sync_fault_access_;
  uint32_t pad2_;
  uint8_t sync_fault_info_[128];  // host siginfo
};
static_assert(sizeof(tc_InternalEvents) % 8 == 0);

// The events live at the end of the thread's guest signal state.
inline constexpr size_t kTcEventsOffset = sizeof(lkv_ThreadSignalState) - sizeof(tc_InternalEvents);
static_assert(kTcEventsOffset % 8 == 0 && kTcEventsOffset >= offsetof(lkv_ThreadSignalState, rest_) + 1024);
inline tc_InternalEvents* tc_EventsOf(lkv_ThreadSignalState* s) {
  return reinterpret_cast<tc_InternalEvents*>(reinterpret_cast<uint8_t*>(s) + kTcEventsOffset);
}

// Process-wide guest addresses whose translations are to be invalidated at the next pass
// (gdb pseudo-breakpoints).
inline constexpr uint32_t kTcPendingInvalidations = 64;
struct tc_PendingInvalidations {
  uint32_t count_;
  uint64_t addrs_[kTcPendingInvalidations];
};
extern tc_PendingInvalidations gTcPendingInvalidations;

extern "C" {
// Entered from the dispatcher's event entries with the guest state stored; handles every
// pending event in a fixed order, then re-enters the dispatcher.
[[noreturn]] void zor_HandleInternalEvents();
}
