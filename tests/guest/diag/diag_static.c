// A static program killed by SIGSEGV in its own function, two calls deep.
#include "../run_sys.h"

__attribute__((noinline)) void diag_inner(volatile int* p) { *p = 1; }
__attribute__((noinline)) void diag_outer(volatile int* p) {
  diag_inner(p);
  __asm__ volatile("" ::: "memory");
}

void _start(void) {
  diag_outer((volatile int*)16);
  sys6(60, 0, 0, 0, 0, 0, 0);
}
