// A switch through a table of 4-byte offsets from its base (movslq (b,i,4),t; add b,t;
// jmp *t) in a page of the executable's read-only data, rewritten between runs of the loop:
// made writable, two pairs of its entries traded, read-only again. A region made at the end
// of a run carries the table as rewritten, which a later run finds as the executable holds
// it: such a region no longer matches the program and is left out, the program runs on. A
// run with a second table's base (the cases in the other order) and one with the first's
// again follow. One case adds the jump's target register (its own address) in.
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>

#include "switch_loop.h"

// The tables lie in a page of their own in the executable's read-only data; the loop's base
// is the first's or, with other set, the second's.
uint64_t RunTable(const uint8_t* p, uint64_t n, uint64_t rounds, uint64_t other);
extern int32_t sw_ta[], sw_tb[];
__asm__(".section .rodata\n.p2align 12\n.globl sw_ta\nsw_ta:\n"
        " .long sw_c0 - sw_ta, sw_c1 - sw_ta, sw_c2 - sw_ta, sw_c3 - sw_ta, sw_c4 - sw_ta, sw_c5 - sw_ta\n"
        ".globl sw_tb\nsw_tb:\n"
        " .long sw_c5 - sw_tb, sw_c4 - sw_tb, sw_c3 - sw_tb, sw_c2 - sw_tb, sw_c1 - sw_tb, sw_c0 - sw_tb\n"
        ".p2align 12\n"
        ".text\n.p2align 4\n.globl RunTable\nRunTable:\n"
        " xor %eax, %eax\n mov %rdx, %r8\n lea sw_tb(%rip), %r9\n test %rcx, %rcx\n jnz 0f\n lea sw_ta(%rip), %r9\n"
        SWITCH_LOOP);

static void Swap(int32_t* t, int i, int j) {
  const int32_t v = t[i];
  t[i] = t[j];
  t[j] = v;
}

int main(void) {
  static uint8_t bytes[4096];
  SwitchInput(bytes);
  printf("as made: %016llx\n", (unsigned long long)RunTable(bytes, sizeof bytes, 3000, 0));
  if (mprotect(sw_ta, 4096, PROT_READ | PROT_WRITE) != 0) {
    perror("mprotect");
    return 1;
  }
  Swap(sw_ta, 0, 1);
  Swap(sw_ta, 3, 5);
  mprotect(sw_ta, 4096, PROT_READ);
  printf("rewritten: %016llx\n", (unsigned long long)RunTable(bytes, sizeof bytes, 200, 0));
  printf("other base: %016llx\n", (unsigned long long)RunTable(bytes, sizeof bytes, 200, 1));
  printf("first again: %016llx\n", (unsigned long long)RunTable(bytes, sizeof bytes, 200, 0));
  return 0;
}
