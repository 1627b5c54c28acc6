// The guards of function-local statics, which the compiler emits calls to.
#include <stdint.h>

extern "C" {

// Start-up is single-threaded until the engine creates threads; the guard byte alone
// records that the object is built.
int __cxa_guard_acquire(uint64_t* guard) {
  return *reinterpret_cast<volatile uint8_t*>(guard) == 0 ? 1 : 0;
}

void __cxa_guard_release(uint64_t* guard) { *reinterpret_cast<volatile uint8_t*>(guard) = 1; }

void __cxa_guard_abort(uint64_t*) {}

}  // extern "C"
