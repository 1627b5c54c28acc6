#pragma once
// Guest signal state: posting a signal into the thread that must take it, the blocked mask,
// and the signal-poll page that makes the thread notice a deliverable signal at its next
// safe point.
#include <stdint.h>

#include "lkv/lkv_thread.h"

// The x86-64 kernel's sigaction record, as the guest gave it.
struct lkv_GuestSigaction {
  uint64_t sa_handler_;  // 0 SIG_DFL, 1 SIG_IGN, else the handler
  uint64_t sa_flags_;
  uint64_t sa_restorer_;
  uint64_t sa_mask_;
};
static_assert(sizeof(lkv_GuestSigaction) * 65 == kLkvSigHandlerBytes);
inline lkv_GuestSigaction* lkv_ActionsOf(lkv_SignalHandlers* h) {
  return reinterpret_cast<lkv_GuestSigaction*>(h->entries_);
}

inline constexpr uint64_t kLkvUnblockableSignals = (1ull << 8) | (1ull << 18);  // SIGKILL, SIGSTOP

extern "C" {
// Posts a host siginfo (128 bytes) as a guest signal of the calling thread; host signals
// are blocked. A synchronous signal that the guest blocks or ignores ends the process.
// errorCode: what an x86 exception other than a page fault pushes, for the frame's err.
// takenNow: the host handler sends the thread to its event entry itself, so the poll page
// need not stop it.
void lkv_PostGuestSignal(lkv_ThreadSignalState* state, const void* hostSiginfo, bool synchronous,
                         int32_t trapNumber, int32_t accessProt, uint32_t errorCode = 0,
                         bool takenNow = false);
// The same for a fault the runtime found itself (an instruction it cannot fetch or decode):
// the siginfo is made of signo, code and address, and host signals are blocked first.
void trap_PostSyncGuestSignal(int32_t signo, int32_t code, uint64_t address, int32_t trapNumber,
                             int32_t accessProt);
// Keeps poll_armed_ set exactly while a posted signal is not blocked, and the calling
// thread's poll page inaccessible then where nothing else stops the thread: in translated
// mode (in_translated_code_), where translated code and runtime routines it calls notice the
// signal only at a poll. Outside it the page stays readable (poll_open_): the dispatcher's
// hand-off and lkv_HostSyscall read poll_open_ before guest code or a host call.
void lkv_UpdateSignalPollPage(lkv_ThreadSignalState* state);
// The same; takenNow leaves the page readable in translated mode too.
void lkv_UpdateSignalPollPageFor(lkv_ThreadSignalState* state, bool takenNow);
// how: 0 block, 1 unblock, 2 set. The set loses SIGKILL and SIGSTOP. 0 or -22.
int32_t lkv_SetGuestSignalMask(int32_t how, uint64_t* set);
bool lkv_ConvertSignalNumber(int32_t number, int32_t* out);
void lkv_ConvertSiginfoToHost(const void* guest, void* host);
void lkv_ConvertSiginfoToGuest(const void* host, void* guest);
[[noreturn]] void lkv_ReportFatalGuestSignal(int32_t number, const void* guestSiginfo);
[[noreturn]] void lkv_KillSelfBySignal(int32_t hostSignal);
// Start-up: the guest inherits the host mask and the ignored dispositions.
void lkv_InitSignals();

// The restartable host system call: the poll page and poll_open_ are read just before svc,
// so a signal that is deliverable before the call makes it return -512 without entering the
// kernel.
long lkv_HostSyscall(long number, long a1, long a2, long a3, long a4, long a5, long a6,
                     const void* pollPage);
long lkv_HostSyscall2(long number, long a1, long a2);
// Where the host handler resumes a thread stopped at or before the svc: returns -512.
void lkv_HostSyscallRestart();
// The branch on poll_open_ right before the svc, the svc instruction and the one after it:
// a signal that lands on the first two is taken before the call (the handler resumes the
// thread at lkv_HostSyscallRestart).
extern const uint32_t lkv_HostSyscallOpenCheck[];
extern const uint32_t lkv_HostSyscallSvc[];
extern const uint32_t lkv_HostSyscallAfterSvc[];
}

// The calling thread's signal state.
lkv_ThreadSignalState* lkv_CurrentSignalState();
