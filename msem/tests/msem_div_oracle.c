// Runs DIV and IDIV of every width on this (x86-64) CPU over edge and random operands and
// writes one line per case:
//   width signed rax rdx divisor de rax-after rdx-after
// de is 1 when the CPU raised the divide error (then the registers are the ones before).
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define ZT_ORACLE_SEED 0xd1b54a32d192ed03ull
#include "tests/support/zt_oracle.h"

static sigjmp_buf gJump;
static void OnFpe(int sig) {
  (void)sig;
  siglongjmp(gJump, 1);
}

#define DIV(fn, insn, mod)                                                             \
  static void fn(uint64_t* rax, uint64_t* rdx, uint64_t d) {                           \
    uint64_t a = *rax, b = *rdx;                                                       \
    __asm__ volatile(insn " %" mod "[d]" : "+a"(a), "+d"(b) : [d] "r"(d) : "cc");      \
    *rax = a;                                                                          \
    *rdx = b;                                                                          \
  }
// The 8-bit forms divide AX and use no RDX.
DIV(Div8, "divb", "b") DIV(Idiv8, "idivb", "b") DIV(Div16, "divw", "w") DIV(Idiv16, "idivw", "w")
DIV(Div32, "divl", "k") DIV(Idiv32, "idivl", "k") DIV(Div64, "divq", "q") DIV(Idiv64, "idivq", "q")

typedef void (*DivFn)(uint64_t*, uint64_t*, uint64_t);

static FILE* out;

static void Case(int width, int is_signed, uint64_t rax, uint64_t rdx, uint64_t d) {
  static const DivFn fns[4][2] = {{Div8, Idiv8}, {Div16, Idiv16}, {Div32, Idiv32}, {Div64, Idiv64}};
  const int row = width == 8 ? 0 : width == 16 ? 1 : width == 32 ? 2 : 3;
  volatile uint64_t a = rax, b = rdx;
  int de = 0;
  if (sigsetjmp(gJump, 1) == 0) {
    uint64_t x = a, y = b;
    fns[row][is_signed](&x, &y, d);
    a = x;
    b = y;
  } else {
    de = 1;
    a = rax;
    b = rdx;
  }
  fprintf(out, "%d %d %llx %llx %llx %d %llx %llx\n", width, is_signed, (unsigned long long)rax,
          (unsigned long long)rdx, (unsigned long long)d, de, (unsigned long long)a,
          (unsigned long long)b);
}

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 1);
  out = zt_OracleCreate(argv[1]);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnFpe;
  sa.sa_flags = SA_NODEFER;
  sigaction(SIGFPE, &sa, NULL);
  static const uint64_t edges[] = {0, 1, 2, 3, 7, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF,
                                   0x10000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0x100000000ull,
                                   0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull,
                                   0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFF9ull, 0xFFFFFFFF00000000ull,
                                   0xFFFF80, 0xFF80, 0x123456789ABCDEF0ull};
  static const int widths[] = {8, 16, 32, 64};
  for (unsigned w = 0; w < COUNT(widths); ++w)
    for (int s = 0; s < 2; ++s) {
      for (unsigned i = 0; i < COUNT(edges); ++i)
        for (unsigned j = 0; j < COUNT(edges); ++j)
          for (unsigned k = 0; k < COUNT(edges); ++k) Case(widths[w], s, edges[i], edges[j], edges[k]);
      for (int n = 0; n < 4000; ++n) {
        // Random registers, with the high half often small or a sign extension, so that
        // most quotients fit and both paths of the wide forms run.
        uint64_t rax = Rand(), rdx = Rand(), d = Rand();
        switch (n % 4) {
          case 0: rdx = 0; break;
          case 1: rdx = (int64_t)rax < 0 ? ~0ull : 0; break;
          case 2: rdx >>= Rand() % 64; break;
          default: break;
        }
        if (n % 3 == 0) d >>= Rand() % 64;
        if (n % 5 == 0) d = ~0ull - (Rand() % 4);
        Case(widths[w], s, rax, rdx, d);
      }
    }
  fclose(out);
  return 0;
}
