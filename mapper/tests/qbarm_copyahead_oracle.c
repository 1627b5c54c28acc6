// One block of 32-bit register copies each followed a few instructions later by an
// operation on the copy, as this machine's CPU runs it, for qbarm_copyfold_exec_test. Lines:
// first the block's bytes in hex, then per case the sixteen registers and RFLAGS before and
// after (hex; RSP is not touched).
#include "tests/support/zt_oracle.h"

#include <stdint.h>

// Copies whose operation comes past another copy, a lea and an operation reading the first
// copy's source; and those that must stay: the copy read, its source written, a 32-bit copy
// before a 64-bit operation, a copy whose source an operation it passes overwrites. Then
// and-nots (not, then and into the complement): after a copy, 64-bit, and the and of the
// complement with itself.
__asm__(".text\n"
        ".globl zt_FoldBlock\n"
        "zt_FoldBlock:\n"
        "  mov %eax, %ebx\n"
        "  mov %ecx, %edx\n"
        "  lea 1(%r8), %r9\n"
        "  shl $3, %ebx\n"
        "  xor %esi, %edx\n"
        "  mov %edi, %r10d\n"
        "  mov %r11d, %r12d\n"
        "  ror $5, %r10d\n"
        "  sub %r10d, %r12d\n"
        "  mov %r13d, %r14d\n"
        "  add %r14, %r15\n"
        "  and %r9d, %r14d\n"
        "  mov %ebp, %ecx\n"
        "  lea 7(%rbp), %rbp\n"
        "  or %edx, %ecx\n"
        "  mov %esi, %edi\n"
        "  lea (%r8,%r8), %rax\n"
        "  add %r9, %rdi\n"
        "  mov %r12d, %esi\n"
        "  mov %r12, %r8\n"
        "  not %r12\n"
        "  sar $2, %esi\n"
        "  mov %r15d, %eax\n"
        "  not %eax\n"
        "  and %ebx, %eax\n"
        "  sub %r8, %rbp\n"
        "  not %rdx\n"
        "  and %r9, %rdx\n"
        "  sub %r8, %r13\n"
        "  not %r11d\n"
        "  and %r11d, %r11d\n"
        "  cmp %rsi, %rdi\n"
        ".globl zt_FoldBlockEnd\n"
        "zt_FoldBlockEnd:\n"
        "  ret\n"
        ZT_ORACLE_GPR_RUNNER(zt_RunFold, zt_FoldBlock));
extern const uint8_t zt_FoldBlock[], zt_FoldBlockEnd[];
void zt_RunFold(uint64_t* state);

int main(int argc, char** argv) { return zt_OracleGprTable(argc, argv, zt_FoldBlock, zt_FoldBlockEnd, zt_RunFold, 200); }
