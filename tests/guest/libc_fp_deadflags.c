// Floating-point operations whose results nobody reads still raise their exception flags:
// each row is a hot loop (long enough for the optimizer to take it as a region) whose
// operation writes a register that the next iteration overwrites unread; the operand that
// raises the row's flag comes only near the end, once the loop's code has long been
// translated (and, with the optimizer, compiled). After the loop the program reads the
// flags: MXCSR for the SSE rows, the x87 status word for the x87 row.
#include <stdio.h>
#include <string.h>

#include "mxcsr.h"

enum { kIterations = 2000000 };
// Read at every iteration, so that the compiler cannot move the late iteration out of the loop.
static volatile int gLate = kIterations - 7;

static volatile double gBig = 1e300, gNeg = -1.0, gTiny = 1e-300;

static void clear_mxcsr(void) { set_mxcsr(0x1f80); }

__attribute__((noinline)) static unsigned divsd_by_zero(void) {
  clear_mxcsr();
  double sum = 0;
  for (int i = 0; i < kIterations; ++i) {
    double x = i, y = i == gLate ? 0.0 : 1.0, t = 1.0;
    __asm__ volatile("divsd %1, %0" : "+x"(t) : "x"(y));
    sum += x;
  }
  return (mxcsr() & 0x3f) ^ (sum < 0);
}

__attribute__((noinline)) static unsigned sqrtsd_of_negative(void) {
  clear_mxcsr();
  double sum = 0;
  for (int i = 0; i < kIterations; ++i) {
    double y = i == gLate ? gNeg : 4.0, t;
    __asm__ volatile("sqrtsd %1, %0" : "=x"(t) : "x"(y));
    sum += i;
  }
  return (mxcsr() & 0x3f) ^ (sum < 0);
}

__attribute__((noinline)) static unsigned mulsd_overflow(void) {
  clear_mxcsr();
  double sum = 0;
  for (int i = 0; i < kIterations; ++i) {
    double y = i == gLate ? gBig : 2.0, t = y;
    __asm__ volatile("mulsd %1, %0" : "+x"(t) : "x"(y));
    sum += i;
  }
  return (mxcsr() & 0x3f) ^ (sum < 0);
}

__attribute__((noinline)) static unsigned cvtsd2ss_underflow(void) {
  clear_mxcsr();
  double sum = 0;
  for (int i = 0; i < kIterations; ++i) {
    double y = i == gLate ? gTiny : 0.5;
    float t;
    __asm__ volatile("cvtsd2ss %1, %0" : "=x"(t) : "x"(y));
    sum += i;
  }
  return (mxcsr() & 0x3f) ^ (sum < 0);
}

__attribute__((noinline)) static unsigned x87_divide_by_zero(void) {
  __asm__ volatile("fnclex");
  double sum = 0;
  for (int i = 0; i < kIterations; ++i) {
    double y = i == gLate ? 0.0 : 1.0;
    __asm__ volatile("fld1\n\tfdivl %0\n\tfstp %%st(0)" : : "m"(y));
    sum += i;
  }
  unsigned short sw;
  __asm__ volatile("fnstsw %0" : "=m"(sw));
  return (sw & 0x3f) ^ (sum < 0);
}

struct Row {
  const char* name;
  unsigned (*run)(void);
};

static const struct Row kRows[] = {
    {"sse divsd by zero", divsd_by_zero},
    {"sse sqrtsd of -1", sqrtsd_of_negative},
    {"sse mulsd overflow", mulsd_overflow},
    {"sse cvtsd2ss underflow", cvtsd2ss_underflow},
    {"x87 fdiv by zero", x87_divide_by_zero},
};

int main(void) {
  static const char kNames[6][3] = {"IE", "DE", "ZE", "OE", "UE", "PE"};
  for (size_t r = 0; r < sizeof kRows / sizeof kRows[0]; ++r) {
    const unsigned bits = kRows[r].run();
    printf("%s:", kRows[r].name);
    for (int i = 0; i < 6; ++i)
      if (bits & (1u << i)) printf(" %s", kNames[i]);
    printf("\n");
  }
  return 0;
}
