// One block of setcc, sbb and adc right after compares of two registers that the compare
// before them also compared, either way round, as this machine's CPU runs it, for
// qbarm_cmpswap_exec_test. Lines: first the block's bytes in hex, then per case the
// sixteen registers and RFLAGS before and after (hex; RSP is not touched).
#include "tests/support/zt_oracle.h"

#include <stdint.h>

// In order: gcc's three-way compare (a > b) - (a < b) at 32 bits; the same at 64 bits with
// adc; a signed cmov after the swapped compare; two setcc after one compare, the second
// into a byte already set; a setcc into a compared register, which the swapped compare after it reads;
// sign and overflow after a swapped compare (no swapped code reads them); the second
// compare 64 bits wide after a 32-bit one; a sete into a compared register; a register
// compared with itself twice, the second time for sbb.
__asm__(".text\n"
        ".globl zt_SwapBlock\n"
        "zt_SwapBlock:\n"
        "  xor %eax, %eax\n"
        "  cmp %ecx, %edx\n"
        "  setb %al\n"
        "  cmp %edx, %ecx\n"
        "  sbb $0, %eax\n"
        "  xor %ebx, %ebx\n"
        "  cmp %rsi, %rdi\n"
        "  seta %bl\n"
        "  cmp %rdi, %rsi\n"
        "  adc $0, %rbx\n"
        "  xor %r8d, %r8d\n"
        "  cmp %r10, %r9\n"
        "  setl %r8b\n"
        "  cmp %r9, %r10\n"
        "  cmovg %rsi, %r11\n"
        "  xor %r12d, %r12d\n"
        "  cmp %r9, %r10\n"
        "  setle %r12b\n"
        "  setg %r12b\n"
        "  xor %r13d, %r13d\n"
        "  cmp %r13d, %r14d\n"
        "  setae %r13b\n"
        "  cmp %r14d, %r13d\n"
        "  setbe %r13b\n"
        "  xor %r15d, %r15d\n"
        "  xor %ebp, %ebp\n"
        "  cmp %ecx, %esi\n"
        "  setge %r15b\n"
        "  cmp %esi, %ecx\n"
        "  sets %bpl\n"
        "  xor %r10d, %r10d\n"
        "  cmp %esi, %ecx\n"
        "  setno %r10b\n"
        "  xor %edi, %edi\n"
        "  cmp %ecx, %edx\n"
        "  setb %dil\n"
        "  cmp %rdx, %rcx\n"
        "  setb %dil\n"
        "  xor %edx, %edx\n"
        "  cmp %edx, %esi\n"
        "  sete %dl\n"
        "  cmp %esi, %edx\n"
        "  setne %r9b\n"
        "  xor %r14d, %r14d\n"
        "  cmp %rcx, %rcx\n"
        "  seta %r14b\n"
        "  cmp %rcx, %rcx\n"
        "  sbb $5, %rcx\n"
        ".globl zt_SwapBlockEnd\n"
        "zt_SwapBlockEnd:\n"
        "  ret\n"
        ZT_ORACLE_GPR_RUNNER(zt_RunSwap, zt_SwapBlock));
extern const uint8_t zt_SwapBlock[], zt_SwapBlockEnd[];
void zt_RunSwap(uint64_t* state);

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 1);
  FILE* f = zt_OracleCreate(argv[1]);
  for (const uint8_t* p = zt_SwapBlock; p < zt_SwapBlockEnd; ++p) fprintf(f, "%02x", *p);
  fprintf(f, "\n");
  // Signed and unsigned boundaries at both widths, and few enough values that compared
  // registers are often equal.
  static const uint64_t kEdges[] = {0, 1, 0xffffffffffffffffull, 0x80000000ull, 0x7fffffffull,
                                    0xffffffff00000000ull, 0x7fffffffffffffffull,
                                    0x8000000000000000ull, 0xffffffffull, 0x100000000ull};
  for (int c = 0; c < 400; ++c) {
    uint64_t s[17];
    for (int r = 0; r < 16; ++r) s[r] = Rand() % 4 != 0 ? kEdges[Rand() % COUNT(kEdges)] : Rand();
    s[4] = 0;
    s[16] = 0x202 | (Rand() & 0x8d5);
    for (int r = 0; r < 17; ++r) fprintf(f, "%016llx ", (unsigned long long)s[r]);
    zt_RunSwap(s);
    s[4] = 0;
    for (int r = 0; r < 17; ++r) fprintf(f, "%016llx%s", (unsigned long long)s[r], r == 16 ? "\n" : " ");
  }
  return fclose(f) == 0 ? 0 : 1;
}
