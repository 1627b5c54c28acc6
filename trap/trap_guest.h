#pragma once
// x86 exceptions that runtime routines raise on behalf of the guest, and the guest signal
// each becomes.
#include <stdint.h>

struct trap_ExceptionSignal {
  uint8_t signal_;
  uint8_t code_;  // si_code
};

inline constexpr int kTrapExceptionVectors = 20;
inline constexpr int kTrapVectorDe = 0, kTrapVectorUd = 6, kTrapVectorGp = 13;

// Signal and si_code of an x86 exception vector (0-19).
trap_ExceptionSignal trap_GuestExceptionSignal(uint32_t vector);

// Raises the exception for the instruction at guest rip (0: keep the context's rip).
// Never returns.
[[noreturn]] void trap_RaiseGuestException(uint32_t vector, uint64_t guest_rip);
// The same with the error code the exception pushes: a segment check's names the selector
// (its bits 15-2; the guest's frame shows it as err).
[[noreturn]] void trap_RaiseGuestExceptionCode(uint32_t vector, uint64_t guest_rip, uint32_t errorCode);
// The error code of a segment check that failed on selector (RPL bits cleared).
constexpr uint32_t trap_SelectorErrorCode(uint64_t selector) { return uint32_t(selector) & 0xFFFC; }
