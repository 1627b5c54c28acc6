// The C++ ABI entries the compiler emits calls to in the freestanding runtime: static
// destructor registration and the guards of function-local statics.
#include <stdint.h>

#include "qlibc/qlibc_exit.h"

extern "C" {

int __cxa_atexit(void (*fn)(void*), void* arg, void* /*dso*/) {
  return qlibc_RegisterExitHandler(fn, arg);
}

// Start-up is single-threaded until the engine creates threads; the guard byte alone
// records that the object is built.
int __cxa_guard_acquire(uint64_t* guard) {
  return *reinterpret_cast<volatile uint8_t*>(guard) == 0 ? 1 : 0;
}

void __cxa_guard_release(uint64_t* guard) { *reinterpret_cast<volatile uint8_t*>(guard) = 1; }

void __cxa_guard_abort(uint64_t*) {}

}  // extern "C"
