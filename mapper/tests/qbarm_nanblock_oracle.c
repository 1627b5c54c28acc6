// One block of SSE arithmetic whose results are NaNs in most lanes, as this machine's CPU
// runs it, for qbarm_nanblock_exec_test: several NaN-producing instructions follow each other
// in one translated block, so each of their NaN fix-ups must return to the right place with
// the right registers. Lines: first the block's bytes in hex, then per case the sixteen
// 32-bit words of XMM0-XMM7 before and the sixteen after (hex).
#include "tests/support/zt_oracle.h"

#include <stdint.h>
#include <string.h>

// Operands overlap on purpose: a destination that is also a source, a result that feeds
// the next instruction, packed and scalar, single and double, one- and two-operand forms.
// The second half chains pairs of one format, the second reading the first's result (as
// either operand, or both; writing the first's destination, one of its sources or a third
// register), which share one NaN test.
__asm__(".text\n"
        ".globl zt_NanBlock\n"
        "zt_NanBlock:\n"
        "  addps %xmm1, %xmm0\n"
        "  mulss %xmm0, %xmm2\n"
        "  sqrtpd %xmm3, %xmm3\n"
        "  haddps %xmm4, %xmm5\n"
        "  subsd %xmm3, %xmm6\n"
        "  divps %xmm5, %xmm7\n"
        "  hsubpd %xmm6, %xmm1\n"
        "  addsubps %xmm2, %xmm4\n"
        "  vaddps %xmm0, %xmm7, %xmm2\n"
        "  vsqrtss %xmm6, %xmm6, %xmm6\n"
        "  mulpd %xmm1, %xmm3\n"
        "  addpd %xmm3, %xmm4\n"
        "  mulsd %xmm5, %xmm0\n"
        "  subsd %xmm7, %xmm0\n"
        "  unpcklpd %xmm0, %xmm0\n"
        "  addps %xmm0, %xmm1\n"
        "  divps %xmm1, %xmm0\n"
        "  vmulpd %xmm2, %xmm6, %xmm6\n"
        "  vsubpd %xmm6, %xmm2, %xmm2\n"
        "  divsd %xmm3, %xmm3\n"
        "  mulsd %xmm3, %xmm3\n"
        "  subss %xmm4, %xmm5\n"
        "  divss %xmm5, %xmm4\n"
        ".globl zt_NanBlockEnd\n"
        "zt_NanBlockEnd:\n"
        "  ret\n");
extern const uint8_t zt_NanBlock[], zt_NanBlockEnd[];

static void RunBlock(uint32_t regs[8][4]) {
  __asm__ volatile(
      "movdqu 0(%0), %%xmm0\n\tmovdqu 16(%0), %%xmm1\n\tmovdqu 32(%0), %%xmm2\n\tmovdqu 48(%0), %%xmm3\n\t"
      "movdqu 64(%0), %%xmm4\n\tmovdqu 80(%0), %%xmm5\n\tmovdqu 96(%0), %%xmm6\n\tmovdqu 112(%0), %%xmm7\n\t"
      "call zt_NanBlock\n\t"
      "movdqu %%xmm0, 0(%0)\n\tmovdqu %%xmm1, 16(%0)\n\tmovdqu %%xmm2, 32(%0)\n\tmovdqu %%xmm3, 48(%0)\n\t"
      "movdqu %%xmm4, 64(%0)\n\tmovdqu %%xmm5, 80(%0)\n\tmovdqu %%xmm6, 96(%0)\n\tmovdqu %%xmm7, 112(%0)"
      :
      : "r"(regs)
      : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
}

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 1);
  FILE* f = zt_OracleCreate(argv[1]);
  for (const uint8_t* p = zt_NanBlock; p < zt_NanBlockEnd; ++p) fprintf(f, "%02x", *p);
  fprintf(f, "\n");
  // Quiet and signalling NaNs of both signs and payloads, the default NaN, infinities,
  // zeros, ordinary values and a denormal; doubles as whole 64-bit lanes.
  static const uint32_t kSingles[] = {0x7fc00000, 0xffc00000, 0x7fc12345, 0xff812345, 0x7f800001, 0x7f800000,
                                      0xff800000, 0x00000000, 0x80000000, 0x3f800000, 0xc0200000, 0x00000001};
  static const uint64_t kDoubles[] = {0x7ff8000000000000ull, 0xfff8000000000000ull, 0x7ff4000000000abcull,
                                      0xfff0000000000001ull, 0x7ff0000000000000ull, 0xbff0000000000000ull,
                                      0x4008000000000000ull, 0x8000000000000000ull};
  for (int c = 0; c < 200; ++c) {
    uint32_t regs[8][4];
    for (int r = 0; r < 8; ++r)
      for (int l = 0; l < 2; ++l) {
        if (Rand() % 3 == 0) {
          const uint64_t d = kDoubles[Rand() % COUNT(kDoubles)];
          regs[r][2 * l] = (uint32_t)d;
          regs[r][2 * l + 1] = (uint32_t)(d >> 32);
        } else {
          regs[r][2 * l] = kSingles[Rand() % COUNT(kSingles)];
          regs[r][2 * l + 1] = kSingles[Rand() % COUNT(kSingles)];
        }
      }
    for (int r = 0; r < 8; ++r)
      for (int l = 0; l < 4; ++l) fprintf(f, "%08x ", regs[r][l]);
    RunBlock(regs);
    for (int r = 0; r < 8; ++r)
      for (int l = 0; l < 4; ++l) fprintf(f, "%08x%s", regs[r][l], r == 7 && l == 3 ? "\n" : " ");
  }
  return fclose(f) == 0 ? 0 : 1;
}
