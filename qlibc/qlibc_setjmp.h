#pragma once
// Non-local jumps: a mark made by qlibc_setjmp that qlibc_longjmp returns to from deeper
// code on the same thread. The fault handler uses it to leave a faulting guest-memory access.
#include <stddef.h>
#include <stdint.h>

#if defined(__aarch64__)
// x19-x28, x29, x30, sp, then the low halves of d8-d15. No signal mask.
struct qlibc_jmp_buf {
  uint64_t x19_x28[10];
  uint64_t fp;
  uint64_t lr;
  uint64_t sp;
  uint64_t d8_d15[8];
};
constexpr size_t kQlibcJmpBufSize = 168;
static_assert(sizeof(qlibc_jmp_buf) == kQlibcJmpBufSize);
static_assert(offsetof(qlibc_jmp_buf, fp) == 80 && offsetof(qlibc_jmp_buf, sp) == 96 &&
              offsetof(qlibc_jmp_buf, d8_d15) == 104);

extern "C" {

int qlibc_setjmp(qlibc_jmp_buf* buf) __attribute__((returns_twice));
[[noreturn]] void qlibc_longjmp(qlibc_jmp_buf* buf, uint64_t value);
// Called by qlibc_setjmp with the bytes it stored; more than the buffer holds is fatal.
void qlibc_CheckJmpBufSize(uint64_t stored);

}  // extern "C"
#else
// The host tree's portable code (the region compiler under the sanitizers) unwinds with the
// C library's jumps, which the address sanitizer knows about.
#include <setjmp.h>

struct qlibc_jmp_buf {
  jmp_buf env;
};
#define qlibc_setjmp(buf) setjmp((buf)->env)
[[noreturn]] inline void qlibc_longjmp(qlibc_jmp_buf* buf, uint64_t value) { longjmp(buf->env, int(value)); }
#endif
