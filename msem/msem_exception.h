#pragma once
// x86 exceptions that runtime routines raise on behalf of the guest, and the guest signal
// each becomes. The kernel layer delivers the signal: it registers its delivery at
// start-up; a thread with nobody to deliver to stops naming the exception.
#include <stdint.h>

struct msem_ExceptionSignal {
  uint8_t signal_;
  uint8_t code_;  // si_code
};

inline constexpr int kMsemExceptionVectors = 20;
inline constexpr int kMsemVectorDe = 0, kMsemVectorUd = 6, kMsemVectorGp = 13;

// Signal and si_code of an x86 exception vector (0-19).
msem_ExceptionSignal msem_GuestExceptionSignal(uint32_t vector);

// Raises the exception for the instruction at guest rip (0: keep the context's rip).
// Never returns.
[[noreturn]] void trap_RaiseGuestException(uint32_t vector, uint64_t guest_rip);
// The same with the error code the exception pushes: a segment check's names the selector
// (its bits 15-2; the guest's frame shows it as err).
[[noreturn]] void trap_RaiseGuestExceptionCode(uint32_t vector, uint64_t guest_rip, uint32_t errorCode);
// The error code of a segment check that failed on selector (RPL bits cleared).
constexpr uint32_t msem_SelectorErrorCode(uint64_t selector) { return uint32_t(selector) & 0xFFFC; }

// The delivery of an exception as the calling thread's guest signal: it does not return
// when it delivers; it returns when the thread has no guest signal state, and the raise
// then stops the run naming the exception. Null until the kernel layer registers it.
using msem_ExceptionDelivery = void (*)(uint32_t vector, const msem_ExceptionSignal& s,
                                        uint64_t guest_rip, uint32_t errorCode);
extern msem_ExceptionDelivery gMsemExceptionDelivery;

// Ends the process by a host signal (its default action, the signal sent to the process):
// an x87 exception the host FPU traps. Null until the kernel layer registers
// lkv_KillSelfBySignal; without it the routine traps.
using msem_KillSelf = void (*)(int32_t hostSignal);
extern msem_KillSelf gMsemKillSelf;
