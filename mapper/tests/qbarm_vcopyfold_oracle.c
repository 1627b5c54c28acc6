// One block of XMM register copies followed, at once or a few register instructions later,
// by an operation that overwrites the copy, as this machine's CPU runs it, for
// qbarm_vcopyfold_exec_test. Lines: first the block's bytes in hex, then per case RAX, RCX
// and RDX and the sixteen XMM registers (as 64-bit halves) before and after.
#include "tests/support/zt_oracle.h"

#include <stdint.h>

// Copies the operation right after overwrites (a shift, an OR and an ANDN naming the copy
// second, an add reading it twice); copies with register instructions between, one of them
// reading the copied register; and the copies that must stay: before a scalar add (whose
// other lanes are the copy's), before a write of the source, before a read of the copy,
// before a load, and an 8-byte movq copy (which clears the upper half).
__asm__(".text\n"
        ".globl zt_VcopyBlock\n"
        "zt_VcopyBlock:\n"
        "  movdqa %xmm0, %xmm1\n"    // 0: folds
        "  psrld $7, %xmm1\n"
        "  movdqa %xmm0, %xmm2\n"    // 2: folds past the copy after it and the add
        "  movdqa %xmm0, %xmm3\n"    // 3: folds past the add and the shift of xmm2
        "  add $8, %rax\n"
        "  pslld $13, %xmm2\n"
        "  psrlq $3, %xmm3\n"
        "  movaps %xmm4, %xmm5\n"    // 7: folds (por names the copy second)
        "  por %xmm6, %xmm5\n"
        "  movdqa %xmm1, %xmm7\n"    // 9: folds (~xmm1 & xmm4)
        "  pandn %xmm4, %xmm7\n"
        "  movdqa %xmm3, %xmm8\n"    // 11: folds (the copy read twice)
        "  paddd %xmm8, %xmm8\n"
        "  movdqa %xmm2, %xmm11\n"   // 13: stays: addss keeps the copy's upper lanes
        "  addss %xmm12, %xmm11\n"
        "  movdqa %xmm13, %xmm12\n"  // 15: stays: its source changes first
        "  paddb %xmm0, %xmm13\n"
        "  psubb %xmm1, %xmm12\n"
        "  movdqa %xmm14, %xmm15\n"  // 18: stays: the copy is read first
        "  movdqa %xmm15, %xmm10\n"
        "  psllq $5, %xmm15\n"
        "  movdqa %xmm6, %xmm9\n"    // 21: stays: a load comes between
        "  movdqu (%rdx), %xmm0\n"
        "  pcmpeqb %xmm5, %xmm9\n"
        "  movq %xmm7, %xmm14\n"     // 24: stays: an 8-byte copy
        "  pxor %xmm3, %xmm14\n"
        "  movapd %xmm8, %xmm6\n"    // 26: folds (a double copy, a byte minimum)
        "  pminub %xmm11, %xmm6\n"
        "  sub %rcx, %rax\n"
        ".globl zt_VcopyBlockEnd\n"
        "zt_VcopyBlockEnd:\n"
        "  ret\n");
extern const uint8_t zt_VcopyBlock[], zt_VcopyBlockEnd[];

enum { kRegs = 3, kHalves = 32 };
static uint64_t gData[2] __attribute__((aligned(16)));

// regs: RAX RCX RDX; xmm: XMM0-XMM15 as 64-bit halves.
static void RunBlock(uint64_t regs[kRegs], uint64_t xmm[kHalves]) {
  __asm__ volatile(
      "movdqu 0(%1), %%xmm0\n\tmovdqu 16(%1), %%xmm1\n\tmovdqu 32(%1), %%xmm2\n\t"
      "movdqu 48(%1), %%xmm3\n\tmovdqu 64(%1), %%xmm4\n\tmovdqu 80(%1), %%xmm5\n\t"
      "movdqu 96(%1), %%xmm6\n\tmovdqu 112(%1), %%xmm7\n\tmovdqu 128(%1), %%xmm8\n\t"
      "movdqu 144(%1), %%xmm9\n\tmovdqu 160(%1), %%xmm10\n\tmovdqu 176(%1), %%xmm11\n\t"
      "movdqu 192(%1), %%xmm12\n\tmovdqu 208(%1), %%xmm13\n\tmovdqu 224(%1), %%xmm14\n\t"
      "movdqu 240(%1), %%xmm15\n\t"
      "mov 0(%0), %%rax\n\tmov 8(%0), %%rcx\n\tmov 16(%0), %%rdx\n\t"
      "call zt_VcopyBlock\n\t"
      "mov %%rax, 0(%0)\n\tmov %%rcx, 8(%0)\n\tmov %%rdx, 16(%0)\n\t"
      "movdqu %%xmm0, 0(%1)\n\tmovdqu %%xmm1, 16(%1)\n\tmovdqu %%xmm2, 32(%1)\n\t"
      "movdqu %%xmm3, 48(%1)\n\tmovdqu %%xmm4, 64(%1)\n\tmovdqu %%xmm5, 80(%1)\n\t"
      "movdqu %%xmm6, 96(%1)\n\tmovdqu %%xmm7, 112(%1)\n\tmovdqu %%xmm8, 128(%1)\n\t"
      "movdqu %%xmm9, 144(%1)\n\tmovdqu %%xmm10, 160(%1)\n\tmovdqu %%xmm11, 176(%1)\n\t"
      "movdqu %%xmm12, 192(%1)\n\tmovdqu %%xmm13, 208(%1)\n\tmovdqu %%xmm14, 224(%1)\n\t"
      "movdqu %%xmm15, 240(%1)"
      :
      : "D"(regs), "S"(xmm)
      : "memory", "cc", "rax", "rcx", "rdx", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
        "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 1);
  FILE* f = zt_OracleCreate(argv[1]);
  for (const uint8_t* p = zt_VcopyBlock; p < zt_VcopyBlockEnd; ++p) fprintf(f, "%02x", *p);
  fprintf(f, "\n");
  // Floats with NaNs and zeros for addss, ones and zeros for the logic.
  static const uint64_t kEdges[] = {0, ~0ull, 0x3f8000007fc00000ull, 0x80000000ff800001ull,
                                    0x0101010101010101ull, 0x7fffffff00000000ull};
  const uint64_t base = (uint64_t)(uintptr_t)gData;
  for (int c = 0; c < 100; ++c) {
    uint64_t regs[kRegs], xmm[kHalves];
    gData[0] = Rand();
    gData[1] = Rand();
    for (int r = 0; r < kRegs; ++r) regs[r] = Rand();
    regs[2] = 0;
    for (int i = 0; i < kHalves; ++i) xmm[i] = Rand() % 3 == 0 ? kEdges[Rand() % COUNT(kEdges)] : Rand();
    // XMM4 zero: the byte compare then sees XMM6 against XMM6 | 0, all equal.
    if (c % 4 == 0) xmm[8] = xmm[9] = 0;
    fprintf(f, "%016llx %016llx ", (unsigned long long)gData[0], (unsigned long long)gData[1]);
    for (int r = 0; r < kRegs; ++r) fprintf(f, "%016llx ", (unsigned long long)regs[r]);
    for (int i = 0; i < kHalves; ++i) fprintf(f, "%016llx ", (unsigned long long)xmm[i]);
    regs[2] = base;
    RunBlock(regs, xmm);
    regs[2] -= base;
    for (int r = 0; r < kRegs; ++r) fprintf(f, "%016llx ", (unsigned long long)regs[r]);
    for (int i = 0; i < kHalves; ++i) fprintf(f, "%016llx%s", (unsigned long long)xmm[i], i == kHalves - 1 ? "\n" : " ");
  }
  return fclose(f) == 0 ? 0 : 1;
}
