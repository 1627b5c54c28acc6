// One block of byte sign masks (pmovmskb) in runs, as a C library's string routines take
// them, as this machine's CPU runs it, for qbarm_signmask_exec_test. Lines: first the
// block's bytes in hex; then per case the sixteen registers and RFLAGS and XMM0-XMM7 (as
// 64-bit halves) before, then the same after.
#include "tests/support/zt_oracle.h"

#include <stdint.h>

// In order: three masks of compare lanes in a row joined into 64 bits as strlen's head joins
// them, the register of one step overwritten next; four in a row (compare lanes, an or of
// them, raw bytes whose top bit alone counts) joined into one register, the others left
// shifted; two into one register; two joined into a register whose layout is no shift of the
// run's, and two of which one is shifted out entirely; last two whose second the next
// instruction tests (which keeps its own test of the mask).
__asm__(".text\n"
        ".globl zt_MaskBlock\n"
        "zt_MaskBlock:\n"
        "  pcmpeqb %xmm0, %xmm1\n"
        "  pcmpeqb %xmm0, %xmm2\n"
        "  pcmpeqb %xmm0, %xmm3\n"
        "  pmovmskb %xmm1, %edx\n"     // 3: a run of three
        "  pmovmskb %xmm2, %r8d\n"
        "  pmovmskb %xmm3, %ecx\n"
        "  shl $16, %rdx\n"
        "  shl $16, %rcx\n"
        "  or %r8, %rcx\n"
        "  shl $32, %rcx\n"
        "  or %rcx, %rdx\n"            // 10
        "  mov %rdi, %rcx\n"
        "  xor %rdx, %rcx\n"
        "  pcmpeqb %xmm0, %xmm5\n"
        "  por %xmm2, %xmm5\n"
        "  pmovmskb %xmm5, %eax\n"     // 15: a run of four
        "  pmovmskb %xmm4, %r9d\n"
        "  pmovmskb %xmm6, %r10d\n"
        "  pmovmskb %xmm3, %r11d\n"
        "  shl $16, %r9\n"
        "  shl $32, %r10\n"
        "  shl $48, %r11\n"
        "  or %r9, %rax\n"
        "  or %r10, %rax\n"
        "  or %r11, %rax\n"            // 24
        "  pmovmskb %xmm6, %esi\n"     // 25: a run of two, one register twice
        "  pmovmskb %xmm3, %esi\n"
        "  add %rsi, %rax\n"
        "  pmovmskb %xmm7, %r12d\n"    // 28: a run of two
        "  pmovmskb %xmm5, %r13\n"
        "  shl $16, %r13\n"
        "  or %r13, %r12\n"
        "  shl $32, %r13\n"            // 32
        "  add %r13, %rax\n"
        "  mov %r15, %r13\n"           // r13 read before this write: live
        "  pmovmskb %xmm1, %r14d\n"    // 35: a run of two
        "  pmovmskb %xmm4, %r15d\n"
        "  shl $48, %r14\n"
        "  shl $32, %r14\n"            // 38
        "  pmovmskb %xmm1, %ebx\n"     // 39: alone, the next tested
        "  pmovmskb %xmm3, %edi\n"
        "  test %edi, %edi\n"
        ".globl zt_MaskBlockEnd\n"
        "zt_MaskBlockEnd:\n"
        "  ret\n"
        ZT_ORACLE_GPR_RUNNER(zt_RunMask, zt_MaskBlock));
extern const uint8_t zt_MaskBlock[], zt_MaskBlockEnd[];
void zt_RunMask(uint64_t* state);

enum { kWords = 17, kHalves = 16 };

static void RunBlock(uint64_t state[kWords], uint64_t xmm[kHalves]) {
  __asm__ volatile(
      "movdqu 0(%1), %%xmm0\n\tmovdqu 16(%1), %%xmm1\n\tmovdqu 32(%1), %%xmm2\n\t"
      "movdqu 48(%1), %%xmm3\n\tmovdqu 64(%1), %%xmm4\n\tmovdqu 80(%1), %%xmm5\n\t"
      "movdqu 96(%1), %%xmm6\n\tmovdqu 112(%1), %%xmm7\n\t"
      "push %1\n\tcall zt_RunMask\n\tpop %1\n\t"
      "movdqu %%xmm0, 0(%1)\n\tmovdqu %%xmm1, 16(%1)\n\tmovdqu %%xmm2, 32(%1)\n\t"
      "movdqu %%xmm3, 48(%1)\n\tmovdqu %%xmm4, 64(%1)\n\tmovdqu %%xmm5, 80(%1)\n\t"
      "movdqu %%xmm6, 96(%1)\n\tmovdqu %%xmm7, 112(%1)"
      : "+D"(state), "+S"(xmm)
      :
      : "memory", "cc", "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3",
        "xmm4", "xmm5", "xmm6", "xmm7");
}

// A byte the compares with XMM0 often match: XMM0's bytes come from the same few values.
static uint64_t Bytes(int c) {
  static const uint8_t kBytes[] = {0, 0x80, 0xFF, 0x7F, 0x41};
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | kBytes[Rand() % (c % 3 == 0 ? 2 : COUNT(kBytes))];
  return v;
}

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 1);
  FILE* f = zt_OracleCreate(argv[1]);
  for (const uint8_t* p = zt_MaskBlock; p < zt_MaskBlockEnd; ++p) fprintf(f, "%02x", *p);
  fprintf(f, "\n");
  for (int c = 0; c < 200; ++c) {
    uint64_t state[kWords], xmm[kHalves];
    for (int r = 0; r < kWords; ++r) state[r] = Rand();
    state[4] = 0;
    state[16] = 0x202 | (Rand() & 0x8D5);
    for (int i = 0; i < kHalves; ++i) xmm[i] = Rand() % 4 == 0 ? Rand() : Bytes(c);
    // Nothing matches in one case of eight, everything in another.
    if (c % 8 == 1) xmm[0] = xmm[1] = 0x5a5a5a5a5a5a5a5aull;
    if (c % 8 == 2)
      for (int i = 2; i < 12; ++i) xmm[i] = xmm[i % 2];
    for (int r = 0; r < kWords; ++r) fprintf(f, "%016llx ", (unsigned long long)state[r]);
    for (int i = 0; i < kHalves; ++i) fprintf(f, "%016llx ", (unsigned long long)xmm[i]);
    RunBlock(state, xmm);
    for (int r = 0; r < kWords; ++r) fprintf(f, "%016llx ", (unsigned long long)state[r]);
    for (int i = 0; i < kHalves; ++i) fprintf(f, "%016llx%s", (unsigned long long)xmm[i], i == kHalves - 1 ? "\n" : " ");
  }
  return fclose(f) == 0 ? 0 : 1;
}
