// A matrix product's inner loop (a broadcast load times a column, added into an
// accumulator, closed by `cmp; jne` back to its start), run for one to three rounds on this
// machine's CPU over inputs full of NaNs and infinities, for qbarm_nanloop_exec_test.
// Lines: first the loop's bytes in hex; then per case the three words the broadcast loads
// read (at RDX, RDX+8, RDX+16), the six the column loads read (two at each of RAX,
// RAX+0x370, RAX+0x6e0), RAX RCX RDX (pointers as offsets into the data) and XMM0-XMM1 as
// 64-bit halves; then RAX RDX and XMM0-XMM1 after the loop.
#include "tests/support/zt_oracle.h"

#include <stdint.h>
#include <string.h>

__asm__(".text\n"
        ".globl zt_NanLoop\n"
        "zt_NanLoop:\n"
        "  movsd (%rdx), %xmm0\n"
        "  add $0x370, %rax\n"
        "  add $8, %rdx\n"
        "  unpcklpd %xmm0, %xmm0\n"
        "  mulpd -0x370(%rax), %xmm0\n"
        "  addpd %xmm0, %xmm1\n"
        "  cmp %rcx, %rax\n"
        "  jne zt_NanLoop\n"
        ".globl zt_NanLoopEnd\n"
        "zt_NanLoopEnd:\n"
        "  ret\n");
extern const uint8_t zt_NanLoop[], zt_NanLoopEnd[];

enum { kWords = 512, kStep = 0x370 };
static uint64_t gData[kWords] __attribute__((aligned(16)));

// regs: RAX RCX RDX (absolute); xmm: XMM0-XMM1 as 64-bit halves.
static void RunLoop(uint64_t regs[3], uint64_t xmm[4]) {
  __asm__ volatile(
      "movdqu 0(%1), %%xmm0\n\tmovdqu 16(%1), %%xmm1\n\t"
      "mov 0(%0), %%rax\n\tmov 8(%0), %%rcx\n\tmov 16(%0), %%rdx\n\t"
      "call zt_NanLoop\n\t"
      "mov %%rax, 0(%0)\n\tmov %%rcx, 8(%0)\n\tmov %%rdx, 16(%0)\n\t"
      "movdqu %%xmm0, 0(%1)\n\tmovdqu %%xmm1, 16(%1)"
      :
      : "r"(regs), "r"(xmm)
      : "memory", "cc", "rax", "rcx", "rdx", "xmm0", "xmm1");
}

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 1);
  FILE* f = zt_OracleCreate(argv[1]);
  for (const uint8_t* p = zt_NanLoop; p < zt_NanLoopEnd; ++p) fprintf(f, "%02x", *p);
  fprintf(f, "\n");
  // Ordinary values, both zeros, both infinities (whose sum is the default NaN), the
  // positive default NaN itself (an operand that a sum passes on unchanged), quiet and
  // signalling NaNs of either sign and a denormal.
  static const uint64_t kDoubles[] = {0x3ff0000000000000ull, 0xc00c000000000000ull, 0x0000000000000000ull,
                                      0x8000000000000000ull, 0x7ff0000000000000ull, 0xfff0000000000000ull,
                                      0x7ff8000000000000ull, 0xfff8000000000000ull, 0x7ff0000000000123ull,
                                      0xfff4000000000abcull, 0x7ffc00000000beefull, 0x0000000000000001ull};
  const uint64_t base = (uint64_t)(uintptr_t)gData;
  for (int c = 0; c < 300; ++c) {
    uint64_t in[9], regs[3], xmm[4];
    for (int i = 0; i < 9; ++i) in[i] = Rand() % 4 ? kDoubles[Rand() % COUNT(kDoubles)] : Rand();
    for (int i = 0; i < 4; ++i) xmm[i] = Rand() % 4 ? kDoubles[Rand() % COUNT(kDoubles)] : Rand();
    // The broadcast words in the first 256 bytes, the columns after them: three rounds fit.
    regs[2] = 8 * (Rand() % 29);
    regs[0] = 256 + 16 * (Rand() % 129);
    regs[1] = regs[0] + kStep * (1 + Rand() % 3);
    memset(gData, 0, sizeof gData);
    for (int i = 0; i < 3; ++i) {
      gData[regs[2] / 8 + i] = in[i];
      gData[(regs[0] + kStep * i) / 8] = in[3 + 2 * i];
      gData[(regs[0] + kStep * i) / 8 + 1] = in[4 + 2 * i];
    }
    for (int i = 0; i < 9; ++i) fprintf(f, "%016llx ", (unsigned long long)in[i]);
    for (int r = 0; r < 3; ++r) fprintf(f, "%016llx ", (unsigned long long)regs[r]);
    for (int i = 0; i < 4; ++i) fprintf(f, "%016llx ", (unsigned long long)xmm[i]);
    regs[0] += base;
    regs[1] += base;
    regs[2] += base;
    RunLoop(regs, xmm);
    fprintf(f, "%016llx %016llx ", (unsigned long long)(regs[0] - base), (unsigned long long)(regs[2] - base));
    for (int i = 0; i < 4; ++i) fprintf(f, "%016llx%s", (unsigned long long)xmm[i], i == 3 ? "\n" : " ");
  }
  return fclose(f) == 0 ? 0 : 1;
}
