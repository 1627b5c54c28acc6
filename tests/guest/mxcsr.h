// The MXCSR and bit patterns of floats, for the guest programs that check SSE exception flags.
#ifndef TESTS_GUEST_MXCSR_H
#define TESTS_GUEST_MXCSR_H
#include <string.h>

static inline unsigned mxcsr(void) {
  unsigned m;
  __asm__ volatile("stmxcsr %0" : "=m"(m));
  return m;
}
static inline void set_mxcsr(unsigned m) { __asm__ volatile("ldmxcsr %0" ::"m"(m)); }

static inline float f32(unsigned bits) {
  float f;
  memcpy(&f, &bits, 4);
  return f;
}
static inline double f64(unsigned long bits) {
  double d;
  memcpy(&d, &bits, 8);
  return d;
}
#endif
