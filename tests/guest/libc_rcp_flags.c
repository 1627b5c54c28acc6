// rcpss, rcpps, rsqrtss and rsqrtps raise no exception flag, whatever the operand: MXCSR
// after each of them on zeros, ones, a value whose reciprocal is inexact, subnormals, values
// whose reciprocal overflows or underflows as a division's would, infinities, negative
// values (invalid for a square root), and quiet and signalling NaNs; each from cleared
// flags and from flags already raised (which stay). The results themselves are left out:
// the estimates differ between x86 processors. The same operands through divss and sqrtss
// show that they would raise flags as divisions (their denormal flag left out: it is not
// followed for SSE inputs).
#include <stdio.h>
#include <string.h>

#include "mxcsr.h"

typedef float v4 __attribute__((vector_size(16)));

// Each runs its instruction from MXCSR `start` and gives the exception flags afterwards.
#define SCALAR(insn)                                                     \
  static unsigned insn##_flags(float x, unsigned start) {               \
    float r = 0;                                                         \
    set_mxcsr(start);                                                    \
    __asm__ volatile(#insn " %1, %0" : "+x"(r) : "x"(x));                \
    unsigned m = mxcsr() & 0x3f;                                         \
    set_mxcsr(0x1f80);                                                   \
    return m;                                                            \
  }
#define PACKED(insn)                                                     \
  static unsigned insn##_flags(float x, unsigned start) {               \
    v4 a = {x, x, 1.0f, x}, r;                                           \
    set_mxcsr(start);                                                    \
    __asm__ volatile(#insn " %1, %0" : "=x"(r) : "x"(a));                \
    unsigned m = mxcsr() & 0x3f;                                         \
    set_mxcsr(0x1f80);                                                   \
    return m;                                                            \
  }
SCALAR(rcpss)
SCALAR(rsqrtss)
PACKED(rcpps)
PACKED(rsqrtps)

static unsigned divss_flags(float x, unsigned start) {
  float r = 1.0f;
  set_mxcsr(start);
  __asm__ volatile("divss %1, %0" : "+x"(r) : "x"(x));
  unsigned m = mxcsr() & 0x3d;
  set_mxcsr(0x1f80);
  return m;
}
static unsigned sqrtss_flags(float x, unsigned start) {
  float r = 0;
  set_mxcsr(start);
  __asm__ volatile("sqrtss %1, %0" : "+x"(r) : "x"(x));
  unsigned m = mxcsr() & 0x3d;
  set_mxcsr(0x1f80);
  return m;
}

int main(void) {
  static const struct {
    const char* name;
    unsigned bits;
  } kOperands[] = {
      {"+0", 0x00000000},         {"-0", 0x80000000},        {"1", 0x3f800000},
      {"3", 0x40400000},          {"-3", 0xc0400000},        {"min subnormal", 0x00000001},
      {"max subnormal", 0x007fffff}, {"-subnormal", 0x80000100}, {"2^-127 + tiny", 0x00200001},
      {"min normal", 0x00800000}, {"max finite", 0x7f7fffff}, {"2^127", 0x7f000000},
      {"+inf", 0x7f800000},       {"-inf", 0xff800000},      {"quiet NaN", 0x7fc00000},
      {"-quiet NaN", 0xffc00001}, {"signalling NaN", 0x7f800001}, {"-signalling NaN", 0xffa00000},
  };
  // From cleared flags, and from PE and UE already raised.
  static const unsigned kStarts[] = {0x1f80, 0x1fb0};
  for (unsigned s = 0; s < 2; ++s)
    for (unsigned i = 0; i < sizeof kOperands / sizeof kOperands[0]; ++i) {
      const float x = f32(kOperands[i].bits);
      const unsigned start = kStarts[s];
      printf("from %02x %-16s rcpss %02x rcpps %02x rsqrtss %02x rsqrtps %02x   divss %02x sqrtss %02x\n",
             start & 0x3f, kOperands[i].name, rcpss_flags(x, start), rcpps_flags(x, start),
             rsqrtss_flags(x, start), rsqrtps_flags(x, start), divss_flags(x, start), sqrtss_flags(x, start));
    }
  return 0;
}
