// The shared library of diag_dynamic: a fault two calls deep inside it.
__attribute__((noinline)) void diag_lib_inner(volatile int* p) { *p = 1; }
__attribute__((noinline)) void diag_lib_outer(volatile int* p) {
  diag_lib_inner(p);
  __asm__ volatile("" ::: "memory");
}
