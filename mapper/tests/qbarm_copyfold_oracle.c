// One block of register copies each followed at once by an operation on the copy (x86's
// two-operand form), as this machine's CPU runs it, for qbarm_copyfold_exec_test. Lines:
// first the block's bytes in hex, then per case the sixteen registers and RFLAGS before and
// after (hex; RSP is not touched).
#include "tests/support/zt_oracle.h"

#include <stdint.h>

// Copies of 64 and 32 bits before 64- and 32-bit operations; the operation reading the
// copy twice, or reading CL after a copy into RCX; a carry and a zero flag read right after
// a folded pair; a 32-bit copy before a 64-bit operation, which must see the upper half
// zero; copies before other kinds of operations.
__asm__(".text\n"
        ".globl zt_FoldBlock\n"
        "zt_FoldBlock:\n"
        "  mov %rax, %rbx\n"
        "  add %rcx, %rbx\n"
        "  mov %esi, %edi\n"
        "  sub %edx, %edi\n"
        "  mov %r8, %r9\n"
        "  shl %cl, %r9d\n"
        "  mov %r10d, %r11d\n"
        "  add %r12, %r11\n"
        "  mov %r13, %r14\n"
        "  xor %r14, %r14\n"
        "  mov %rbp, %rcx\n"
        "  shl %cl, %rcx\n"
        "  mov %rdx, %rsi\n"
        "  ror $13, %esi\n"
        "  mov %rdi, %r8\n"
        "  rol $7, %r8\n"
        "  mov %r15, %rbp\n"
        "  sar $3, %rbp\n"
        "  mov %rsi, %r10\n"
        "  sub %rdi, %r10\n"
        "  sbb %r12, %r12\n"
        "  mov %r15d, %r13d\n"
        "  and %ebx, %r13d\n"
        "  sete %r14b\n"
        "  mov %r9, %rdx\n"
        "  or %rdx, %rdx\n"
        "  mov %r11, %r15\n"
        "  shr $5, %r15\n"
        "  mov %rcx, %rax\n"
        "  sub %r9, %rax\n"
        ".globl zt_FoldBlockEnd\n"
        "zt_FoldBlockEnd:\n"
        "  ret\n"
        ZT_ORACLE_GPR_RUNNER(zt_RunFold, zt_FoldBlock));
extern const uint8_t zt_FoldBlock[], zt_FoldBlockEnd[];
void zt_RunFold(uint64_t* state);

int main(int argc, char** argv) { return zt_OracleGprTable(argc, argv, zt_FoldBlock, zt_FoldBlockEnd, zt_RunFold, 200); }
