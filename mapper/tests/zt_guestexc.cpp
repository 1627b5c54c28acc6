// Runtime routines raise x86 exceptions through trap_RaiseGuestException, which in the
// runtime delivers the guest signal and never returns to the routine (so does its form with
// an error code, trap_RaiseGuestExceptionCode). Programs that run
// translated code in the harness link with that routine wrapped (--wrap): while a run has a
// hook set, the hook ends the run instead; otherwise the real routine takes over.
#include <stdint.h>

// Declared for the harness in zt_x86run.h.

void (*gZtGuestExceptionHook)(uint32_t vector, uint64_t rip) = nullptr;

extern "C" [[noreturn]] void __real__Z24trap_RaiseGuestExceptionjm(uint32_t vector, uint64_t rip);
extern "C" [[noreturn]] void __wrap__Z24trap_RaiseGuestExceptionjm(uint32_t vector, uint64_t rip) {
  if (gZtGuestExceptionHook != nullptr) gZtGuestExceptionHook(vector, rip);
  __real__Z24trap_RaiseGuestExceptionjm(vector, rip);
}

extern "C" [[noreturn]] void __real__Z28trap_RaiseGuestExceptionCodejmj(uint32_t vector, uint64_t rip,
                                                                       uint32_t errorCode);
extern "C" [[noreturn]] void __wrap__Z28trap_RaiseGuestExceptionCodejmj(uint32_t vector, uint64_t rip,
                                                                       uint32_t errorCode) {
  if (gZtGuestExceptionHook != nullptr) gZtGuestExceptionHook(vector, rip);
  __real__Z28trap_RaiseGuestExceptionCodejmj(vector, rip, errorCode);
}
