// One block of scalar 8-byte loads into XMM registers, pointer steps and duplicates of the
// loaded lane (a matrix product's inner loop, and its variants), as this machine's CPU runs
// it, for qbarm_dupload_exec_test. Lines: first the block's bytes in hex; then per case the
// 64 data words, the registers before (RAX RCX RDX RSI RDI R8 R9, pointers as offsets into
// the data) and XMM0-XMM5 as 64-bit halves, then the same registers and XMM registers after.
#include "tests/support/zt_oracle.h"

#include <stdint.h>

// The load and its duplicate with an unrelated step between and the pointer step after
// the load (both fold into one post-indexed LD1R), then arithmetic on the result; the
// integer form; a copy of the pointer between the load and its step (the step stays); a
// read of the loaded register between the load and its duplicate (the duplicate stays).
__asm__(".text\n"
        ".globl zt_DupBlock\n"
        "zt_DupBlock:\n"
        "  movsd (%rdx), %xmm0\n"
        "  add $0x370, %rax\n"
        "  add $8, %rdx\n"
        "  unpcklpd %xmm0, %xmm0\n"
        "  mulpd -0x370(%rax), %xmm0\n"
        "  addpd %xmm0, %xmm1\n"
        "  movq (%rsi), %xmm2\n"
        "  inc %ecx\n"
        "  add $8, %rsi\n"
        "  punpcklqdq %xmm2, %xmm2\n"
        "  movsd (%rdi), %xmm3\n"
        "  lea 3(%rdi), %r8\n"
        "  add $8, %rdi\n"
        "  unpcklpd %xmm3, %xmm3\n"
        "  movsd (%r9), %xmm4\n"
        "  add $8, %r9\n"
        "  addsd %xmm4, %xmm5\n"
        "  unpcklpd %xmm4, %xmm4\n"
        ".globl zt_DupBlockEnd\n"
        "zt_DupBlockEnd:\n"
        "  ret\n");
extern const uint8_t zt_DupBlock[], zt_DupBlockEnd[];

enum { kWords = 64, kRegs = 7 };
static uint64_t gData[kWords] __attribute__((aligned(16)));

// regs: RAX RCX RDX RSI RDI R8 R9 (absolute); xmm: XMM0-XMM5 as 64-bit halves.
static void RunBlock(uint64_t regs[kRegs], uint64_t xmm[12]) {
  __asm__ volatile(
      "movdqu 0(%1), %%xmm0\n\tmovdqu 16(%1), %%xmm1\n\tmovdqu 32(%1), %%xmm2\n\t"
      "movdqu 48(%1), %%xmm3\n\tmovdqu 64(%1), %%xmm4\n\tmovdqu 80(%1), %%xmm5\n\t"
      "push %0\n\t"
      "mov 0(%0), %%rax\n\tmov 8(%0), %%rcx\n\tmov 16(%0), %%rdx\n\tmov 24(%0), %%rsi\n\t"
      "mov 40(%0), %%r8\n\tmov 48(%0), %%r9\n\tmov 32(%0), %%rdi\n\t"
      "call zt_DupBlock\n\t"
      "xchg %%rdi, (%%rsp)\n\t"
      "mov %%rax, 0(%%rdi)\n\tmov %%rcx, 8(%%rdi)\n\tmov %%rdx, 16(%%rdi)\n\tmov %%rsi, 24(%%rdi)\n\t"
      "mov %%r8, 40(%%rdi)\n\tmov %%r9, 48(%%rdi)\n\tpop %%rax\n\tmov %%rax, 32(%%rdi)\n\t"
      "movdqu %%xmm0, 0(%1)\n\tmovdqu %%xmm1, 16(%1)\n\tmovdqu %%xmm2, 32(%1)\n\t"
      "movdqu %%xmm3, 48(%1)\n\tmovdqu %%xmm4, 64(%1)\n\tmovdqu %%xmm5, 80(%1)"
      :
      : "D"(regs), "b"(xmm)
      : "memory", "cc", "rax", "rcx", "rdx", "rsi", "r8", "r9", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",
        "xmm5");
}

static int IsPointer(int r) { return r != 1; }  // all but RCX

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 1);
  FILE* f = zt_OracleCreate(argv[1]);
  for (const uint8_t* p = zt_DupBlock; p < zt_DupBlockEnd; ++p) fprintf(f, "%02x", *p);
  fprintf(f, "\n");
  // Ordinary values, both zeros, infinities, quiet and signalling NaNs and a denormal.
  static const uint64_t kDoubles[] = {0x3ff0000000000000ull, 0xc00c000000000000ull, 0x0000000000000000ull,
                                      0x8000000000000000ull, 0x7ff0000000000000ull, 0xfff0000000000000ull,
                                      0x7ff8000000000000ull, 0xfff4000000000abcull, 0x0000000000000001ull,
                                      0x4059000000000000ull};
  const uint64_t base = (uint64_t)(uintptr_t)gData;
  for (int c = 0; c < 100; ++c) {
    for (int i = 0; i < kWords; ++i) gData[i] = Rand() % 2 ? kDoubles[Rand() % COUNT(kDoubles)] : Rand();
    uint64_t regs[kRegs], xmm[12];
    for (int r = 0; r < kRegs; ++r) regs[r] = Rand();
    // RAX for mulpd's aligned 16 bytes, the others any word; R8 is written, not read.
    regs[0] = 16 * (Rand() % (kWords / 2));
    for (int r = 2; r < kRegs; ++r)
      if (r != 5) regs[r] = 8 * (Rand() % kWords);
    regs[5] = 0;
    for (int i = 0; i < 12; ++i) xmm[i] = Rand() % 2 ? kDoubles[Rand() % COUNT(kDoubles)] : Rand();
    for (int i = 0; i < kWords; ++i) fprintf(f, "%016llx ", (unsigned long long)gData[i]);
    for (int r = 0; r < kRegs; ++r) fprintf(f, "%016llx ", (unsigned long long)regs[r]);
    for (int i = 0; i < 12; ++i) fprintf(f, "%016llx ", (unsigned long long)xmm[i]);
    for (int r = 0; r < kRegs; ++r)
      if (IsPointer(r)) regs[r] += base;
    RunBlock(regs, xmm);
    for (int r = 0; r < kRegs; ++r)
      if (IsPointer(r)) regs[r] -= base;
    for (int r = 0; r < kRegs; ++r) fprintf(f, "%016llx ", (unsigned long long)regs[r]);
    for (int i = 0; i < 12; ++i) fprintf(f, "%016llx%s", (unsigned long long)xmm[i], i == 11 ? "\n" : " ");
  }
  return fclose(f) == 0 ? 0 : 1;
}
