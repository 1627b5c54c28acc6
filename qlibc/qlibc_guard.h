#pragma once
// Guards of function-local statics: exactly one thread constructs the object, the others
// wait by yielding until it is built. __cxa_guard_acquire and __cxa_guard_release, which
// the compiler calls, branch to these.
#include <stdint.h>

// Guard word values; the compiler's inline check reads bit 0 of the lowest byte, which only
// kQlibcGuardDone sets.
constexpr uint64_t kQlibcGuardLocked = 0x8000000000000000ull;
constexpr uint64_t kQlibcGuardDone = 1;

extern "C" {

// 1 when the caller must construct the object and then release the guard; 0 when built.
int qlibc_GuardAcquire(uint64_t* guard);
void qlibc_GuardRelease(uint64_t* guard);

}  // extern "C"
