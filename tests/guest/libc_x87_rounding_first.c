// Rounding of floating-point code that runs once, under each x87 rounding control: every
// case is a function of its own for each rounding mode, called once, so that its code runs
// when it is reached the first time.
//
// The x87 rows take the control word from SetCw, which runs often and whose code then goes
// back to the SSE rounding when it leaves: the case's code must round as its control word
// says, not as MXCSR does (stores to m32 and m64, addition, integer stores, a constant).
// The SSE rows load the control word themselves and convert or add right after it: their
// rounding is MXCSR's (to nearest), whatever the x87 control word asks for.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define NOINLINE __attribute__((noinline))

NOINLINE static void SetCw(const uint16_t* cw) { __asm__ volatile("fldcw %0" : : "m"(*cw)); }

// rdi the operands, rsi the results, rdx the control word (SSE rows only).
#define CASES(m)                                                                                  \
  __asm__(".text\n"                                                                               \
          "fst32_" #m ":\n fldl (%rdi)\n fstps (%rsi)\n fldl 8(%rdi)\n fstps 4(%rsi)\n ret\n"     \
          "fadd_" #m ":\n fldl (%rdi)\n faddl 8(%rdi)\n fstpl (%rsi)\n fldl 16(%rdi)\n"           \
          " faddl 24(%rdi)\n fstpl 8(%rsi)\n ret\n"                                               \
          "fist_" #m ":\n fldl (%rdi)\n fistpl (%rsi)\n fldl 8(%rdi)\n fistpl 4(%rsi)\n ret\n"    \
          "fldpi_" #m ":\n fldpi\n fsts (%rsi)\n fstpl 4(%rsi)\n ret\n"                           \
          "cvtsd2ss_" #m ":\n fldcw (%rdx)\n cvtsd2ss (%rdi), %xmm0\n movss %xmm0, (%rsi)\n"      \
          " cvtsd2ss 8(%rdi), %xmm0\n movss %xmm0, 4(%rsi)\n ret\n"                               \
          "addsd_" #m ":\n fldcw (%rdx)\n movsd (%rdi), %xmm0\n addsd 8(%rdi), %xmm0\n"           \
          " movsd %xmm0, (%rsi)\n movsd 16(%rdi), %xmm0\n addsd 24(%rdi), %xmm0\n"                \
          " movsd %xmm0, 8(%rsi)\n ret\n");                                                       \
  extern void fst32_##m(const void*, void*, const uint16_t*) __asm__("fst32_" #m);               \
  extern void fadd_##m(const void*, void*, const uint16_t*) __asm__("fadd_" #m);                 \
  extern void fist_##m(const void*, void*, const uint16_t*) __asm__("fist_" #m);                 \
  extern void fldpi_##m(const void*, void*, const uint16_t*) __asm__("fldpi_" #m);               \
  extern void cvtsd2ss_##m(const void*, void*, const uint16_t*) __asm__("cvtsd2ss_" #m);         \
  extern void addsd_##m(const void*, void*, const uint16_t*) __asm__("addsd_" #m);
CASES(0)
CASES(1)
CASES(2)
CASES(3)

typedef void Fn(const void*, void*, const uint16_t*);

static const uint16_t kDefaultCw = 0x037f;
static const struct {
  const char* name;
  uint16_t cw;
} kModes[] = {{"nearest", 0x037f}, {"down", 0x077f}, {"up", 0x0b7f}, {"zero", 0x0f7f}};

enum Out { kTwo32, kTwo64, kInts, kM32M64 };

// Each pair of operands tells the four modes apart: 1/3 and -1/3 narrowed to float,
// 1 + 3*2^-54 and its negation (three quarters of an ulp above 1), 2.7 and -2.7.
static const uint64_t kThirds[] = {0x3fd5555555555555ull, 0xbfd5555555555555ull};
static const uint64_t kSums[] = {0x3ff0000000000000ull, 0x3ca8000000000000ull, 0xbff0000000000000ull,
                                 0xbca8000000000000ull};
static const uint64_t kTwoSeven[] = {0x400599999999999aull, 0xc00599999999999aull};

static const struct {
  const char* name;
  int sse;  // loads the control word itself
  const uint64_t* in;
  enum Out out;
  Fn* fn[4];
} kCases[] = {
    {"fst m32 of +-1/3", 0, kThirds, kTwo32, {fst32_0, fst32_1, fst32_2, fst32_3}},
    {"fadd, fst m64", 0, kSums, kTwo64, {fadd_0, fadd_1, fadd_2, fadd_3}},
    {"fistp m32 of +-2.7", 0, kTwoSeven, kInts, {fist_0, fist_1, fist_2, fist_3}},
    {"fldpi, fst m32, m64", 0, kThirds, kM32M64, {fldpi_0, fldpi_1, fldpi_2, fldpi_3}},
    {"fldcw, cvtsd2ss of +-1/3", 1, kThirds, kTwo32, {cvtsd2ss_0, cvtsd2ss_1, cvtsd2ss_2, cvtsd2ss_3}},
    {"fldcw, addsd", 1, kSums, kTwo64, {addsd_0, addsd_1, addsd_2, addsd_3}},
};

int main(void) {
  // SetCw runs from its translation from here on.
  for (int i = 0; i < 3; ++i) SetCw(&kDefaultCw);
  for (unsigned m = 0; m < sizeof kModes / sizeof kModes[0]; ++m) {
    for (unsigned k = 0; k < sizeof kCases / sizeof kCases[0]; ++k) {
      unsigned char out[16];
      memset(out, 0xee, sizeof out);
      if (!kCases[k].sse) SetCw(&kModes[m].cw);
      kCases[k].fn[m](kCases[k].in, out, &kModes[m].cw);
      SetCw(&kDefaultCw);
      uint32_t w[2];
      uint64_t d[2];
      memcpy(w, out, 8);
      memcpy(d, out, 16);
      printf("%-8s %-26s", kModes[m].name, kCases[k].name);
      switch (kCases[k].out) {
        case kTwo32: printf(" %08x %08x\n", w[0], w[1]); break;
        case kTwo64: printf(" %016llx %016llx\n", (unsigned long long)d[0], (unsigned long long)d[1]); break;
        case kInts: printf(" %d %d\n", (int)w[0], (int)w[1]); break;
        case kM32M64: {
          uint64_t m64;
          memcpy(&m64, out + 4, 8);
          printf(" %08x %016llx\n", w[0], (unsigned long long)m64);
          break;
        }
      }
    }
  }
  return 0;
}
