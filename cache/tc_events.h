#pragma once
// Internal events: per-thread requests that a thread handles when it next passes the
// dispatcher. The requester sets the event and makes the thread's signal-poll page
// inaccessible; the thread faults at its next poll and the host signal handler sends it to
// zor_HandleInternalEvents.
#include <stddef.h>
#include <stdint.h>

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

// The events live at the end of the thread's guest signal state (the kernel layer's
// lkv_ThreadSignalState, which checks its size and room against these).
inline constexpr size_t kTcSignalStateBytes = 8432;
inline constexpr size_t kTcEventsOffset = kTcSignalStateBytes - sizeof(tc_InternalEvents);
static_assert(kTcEventsOffset % 8 == 0);
inline tc_InternalEvents* tc_EventsOf(void* signalState) {
  return reinterpret_cast<tc_InternalEvents*>(static_cast<uint8_t*>(signalState) + kTcEventsOffset);
}

// What the event handler hands to the modules above the cache that own the events; each
// module fills its hooks at start-up (rgnacq_InstallEventHooks, tp_InstallEventHooks,
// lkv_InstallEngineHooks). An event whose hook is null is taken and dropped.
struct tc_EventHooks {
  // The optimizer link: installs the reply's region (true when one was added), and whether
  // a sample the profile buffer already holds is to be taken now.
  bool (*receiveReply)();
  bool (*sampleWaiting)(bool regionAdded);
  void (*processProfile)();
  // A reply whose arrival the host handler saw outside translated code (or while the
  // handler's signals were held), taken before the thread goes back to translated code.
  bool (*takeArrivedReply)();
  // Code protection: guest bytes [start, start + length) were written behind its back;
  // their translations go.
  void (*invalidateWritten)(uint64_t start, uint64_t length);
  // The kernel layer: a synchronous fault the host handler kept (ev->sync_fault_info_, a
  // host siginfo) grows the stack or becomes the guest's signal, and the hook clears
  // ev->sync_fault_; whether the thread has a
  // guest signal posted; its delivery, which does not return.
  void (*syncFault)(tc_InternalEvents* ev, void* signalState);
  bool (*signalPending)(void* signalState);
  void (*deliverSignals)();
};
extern tc_EventHooks gTcEventHooks;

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
