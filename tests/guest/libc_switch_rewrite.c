// A switch through a table of 4-byte offsets from its base (movslq (b,i,4),t; add b,t;
// jmp *t), as compilers make them, in read-only memory of its own, its base set
// before the loop. The loop runs long with the table as made; then the table is made
// writable, two pairs of its entries trade places, and it is read-only again: the next run
// must take the new cases, however the code that ran before had learnt the table. A run
// with the base a second table's (the cases in the other order), and one more with the
// first's, follow. One case adds the jump's target register (its own address) in.
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>

#include "switch_loop.h"

// The tables lie in a page the program maps at a fixed address and fills (a region's code
// from the executable alone cannot hold them: vm.regions compiles the exit dump's regions
// before the program starts); the loop's base is the first's or, with other set, the
// second's, each reached as compilers reach a table in read-only data (lea table(%rip)).
#define TABLE_AT 0x31000000ul
uint64_t RunTable(const uint8_t* p, uint64_t n, uint64_t rounds, uint64_t other);
extern const char sw_c0[], sw_c1[], sw_c2[], sw_c3[], sw_c4[], sw_c5[];
// The assembler takes an absolute symbol in lea sym(%rip) for the displacement itself: a
// relocation against the address makes the rip-relative form.
__asm__(".text\n.p2align 4\n.globl RunTable\nRunTable:\n"
        " xor %eax, %eax\n mov %rdx, %r8\n 4: lea 0(%rip), %r9\n .reloc 4b+3, R_X86_64_PC32, 0x31000018-4\n"
        " test %rcx, %rcx\n jnz 0f\n5: lea 0(%rip), %r9\n .reloc 5b+3, R_X86_64_PC32, 0x31000000-4\n"
        SWITCH_LOOP);

static void Fill(int32_t* t, const char* const* cases) {
  for (int i = 0; i < 6; ++i) t[i] = (int32_t)((intptr_t)cases[i] - (intptr_t)t);
}

int main(void) {
  int32_t* a = mmap((void*)TABLE_AT, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (a == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
  const char* const order[6] = {sw_c0, sw_c1, sw_c2, sw_c3, sw_c4, sw_c5};
  const char* const reversed[6] = {sw_c5, sw_c4, sw_c3, sw_c2, sw_c1, sw_c0};
  const char* const swapped[6] = {sw_c1, sw_c0, sw_c2, sw_c5, sw_c4, sw_c3};
  Fill(a, order);
  Fill(a + 6, reversed);
  mprotect(a, 4096, PROT_READ);
  static uint8_t bytes[4096];
  SwitchInput(bytes);
  printf("as made: %016llx\n", (unsigned long long)RunTable(bytes, sizeof bytes, 3000, 0));
  if (mprotect(a, 4096, PROT_READ | PROT_WRITE) != 0) {
    perror("mprotect");
    return 1;
  }
  Fill(a, swapped);
  mprotect(a, 4096, PROT_READ);
  printf("rewritten: %016llx\n", (unsigned long long)RunTable(bytes, sizeof bytes, 200, 0));
  printf("other base: %016llx\n", (unsigned long long)RunTable(bytes, sizeof bytes, 200, 1));
  printf("first again: %016llx\n", (unsigned long long)RunTable(bytes, sizeof bytes, 200, 0));
  return 0;
}
