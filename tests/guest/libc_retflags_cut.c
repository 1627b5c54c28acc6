// Flags a callee leaves where a translation ends right behind its call: each reader hops
// along k jumps (k = 0 to 14; each hop's adc reads the carry, so a trace follows it) to a
// call of Below, whose compare's carry the code at the return address reads. Below is too
// long to be copied into its caller, so its return leaves the compare's flags pending; for
// some k the caller's trace runs out of room just behind the call and the return address
// lies in a translation of its own. Prints, per k, the sum of the carries read over 3000
// calls that alternate the outcome.
#include <stdio.h>

typedef long (*Reader)(long a, long b);
extern char gReaders[];
extern long gReaderSize;
__asm__(
    "  .text\n"
    "  .p2align 4\n"
    "Below:\n"
    "  cmp %rsi, %rdi\n"
    "  .rept 10\n"
    "  nop\n"
    "  .endr\n"
    "  ret\n"
    "  .p2align 7\n"
    "  .globl gReaders\n"
    "gReaders:\n"
    "  .irp k, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14\n"
    "  .p2align 7\n"
    "  xor %ecx, %ecx\n"
    "  .rept \\k\n"
    "  adc $0, %rcx\n"
    "  jmp 1f\n"
    "1:\n"
    "  .endr\n"
    "  adc $0, %rcx\n"
    "  call Below\n"
    "  setb %al\n"
    "  movzbl %al, %eax\n"
    "  ret\n"
    "  .endr\n"
    "  .data\n"
    "  .globl gReaderSize\n"
    "gReaderSize:\n"
    "  .quad 128\n"
    "  .text\n");

int main(void) {
  for (int k = 0; k < 15; ++k) {
    const Reader read = (Reader)(void*)(gReaders + k * gReaderSize);
    long sum = 0;
    for (long i = 0; i < 3000; ++i) sum += read(i % 7, (i * 5) % 11) << (i % 3);
    printf("k %d: %ld\n", k, sum);
  }
  return 0;
}
