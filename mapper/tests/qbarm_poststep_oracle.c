// One block of integer loads and stores at [reg] each followed by a step of its pointer,
// with and without something between that keeps the two apart, as this machine's CPU runs
// it, for qbarm_poststep_exec_test. Lines: first the block's bytes in hex; then per case
// the 128 data words, the sixteen registers (pointers as offsets into the data; RSP's
// slot unused) and RFLAGS before, then the data words, registers and RFLAGS after.
#include "tests/support/zt_oracle.h"

#include <stdint.h>

// In order: a load, an unrelated sub, the load's step (folds); a store and its step
// (folds); a 32-bit load stepped back by 4 and a byte load stepped by 1 (fold); a store
// whose pointer is copied before its step (stays); a load into its own pointer (stays); a
// store whose step's carry adc reads (stays); a step of 256, past the post-index's reach
// (stays); a store and its step after it (folds); a test for the final flags.
__asm__(".text\n"
        ".globl zt_StepBlock\n"
        "zt_StepBlock:\n"
        "  mov (%rbx), %rax\n"
        "  sub $1, %rbp\n"
        "  add $8, %rbx\n"
        "  mov %rax, (%r14)\n"
        "  add $8, %r14\n"
        "  mov (%r15), %ecx\n"
        "  sub $4, %r15\n"
        "  movzbl (%rsi), %edx\n"
        "  add $1, %rsi\n"
        "  mov %rdx, (%rdi)\n"
        "  mov %rdi, %r9\n"
        "  add $16, %rdi\n"
        "  mov (%r8), %r8\n"
        "  add $8, %r8\n"
        "  mov %rcx, (%rbx)\n"
        "  add $8, %rbx\n"
        "  adc $0, %rbp\n"
        "  mov %rbp, (%r14)\n"
        "  add $256, %r14\n"
        "  mov %r12, (%r14)\n"
        "  add $8, %r14\n"
        "  test %r12, %r12\n"
        ".globl zt_StepBlockEnd\n"
        "zt_StepBlockEnd:\n"
        "  ret\n"
        ZT_ORACLE_GPR_RUNNER(zt_RunStep, zt_StepBlock));
extern const uint8_t zt_StepBlock[], zt_StepBlockEnd[];
void zt_RunStep(uint64_t* state);

enum { kWords = 128 };
static uint64_t gData[kWords] __attribute__((aligned(16)));

// Registers that hold pointers into the data before and after the block.
static int PointerIn(int r) { return r == 3 || r == 6 || r == 7 || r == 8 || r == 14 || r == 15; }
static int PointerOut(int r) { return r == 3 || r == 6 || r == 7 || r == 9 || r == 14 || r == 15; }

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 1);
  FILE* f = zt_OracleCreate(argv[1]);
  for (const uint8_t* p = zt_StepBlock; p < zt_StepBlockEnd; ++p) fprintf(f, "%02x", *p);
  fprintf(f, "\n");
  const uint64_t base = (uint64_t)(uintptr_t)gData;
  for (int c = 0; c < 100; ++c) {
    for (int i = 0; i < kWords; ++i) gData[i] = Rand();
    uint64_t s[17];
    for (int r = 0; r < 16; ++r) s[r] = Rand() % 4 == 0 ? (uint64_t)(Rand() % 3) - 1 : Rand();
    s[4] = 0;
    s[3] = 8 * (Rand() % 60);
    s[6] = Rand() % 480;
    s[7] = 8 * (Rand() % 60);
    s[8] = 8 * (Rand() % 60);
    s[14] = 8 * (Rand() % 60);
    s[15] = 8 + 4 * (Rand() % 110);
    s[16] = 0x202 | (Rand() & 0x8d5);
    for (int i = 0; i < kWords; ++i) fprintf(f, "%016llx ", (unsigned long long)gData[i]);
    for (int r = 0; r < 17; ++r) fprintf(f, "%016llx ", (unsigned long long)s[r]);
    for (int r = 0; r < 16; ++r)
      if (PointerIn(r)) s[r] += base;
    zt_RunStep(s);
    s[4] = 0;
    for (int r = 0; r < 16; ++r)
      if (PointerOut(r)) s[r] -= base;
    for (int i = 0; i < kWords; ++i) fprintf(f, "%016llx ", (unsigned long long)gData[i]);
    for (int r = 0; r < 17; ++r) fprintf(f, "%016llx%s", (unsigned long long)s[r], r == 16 ? "\n" : " ");
  }
  return fclose(f) == 0 ? 0 : 1;
}
