// cmpxchg8b and cmpxchg16b keep their 8- and 16-byte operation under a 66, F2 or F3 prefix
// and with lock: each form compares and swaps once where the memory holds edx:eax
// (rdx:rax) and once where it differs, and prints the memory, the accumulator pair and ZF.
#include <stdio.h>
#include <string.h>

// One case per 32 bytes: the form on [rdi], then setz al; ret. Prefix bytes, then the
// opcode: 0F C7 0F is cmpxchg8b [rdi], 48 0F C7 0F cmpxchg16b [rdi].
#define CASE(bytes) ".balign 32\n .byte " bytes "\n setz %r8b\n ret\n"
__asm__(".text\n .balign 32\n cx_cases:\n"
        CASE("0x0f, 0xc7, 0x0f")
        CASE("0x66, 0x0f, 0xc7, 0x0f")
        CASE("0xf3, 0x0f, 0xc7, 0x0f")
        CASE("0xf2, 0x0f, 0xc7, 0x0f")
        CASE("0xf0, 0x66, 0x0f, 0xc7, 0x0f")
        CASE("0x66, 0xf0, 0x0f, 0xc7, 0x0f")
        CASE("0x48, 0x0f, 0xc7, 0x0f")
        CASE("0x66, 0x48, 0x0f, 0xc7, 0x0f")
        CASE("0xf0, 0x66, 0x48, 0x0f, 0xc7, 0x0f")
        CASE("0x66, 0x66, 0x48, 0x0f, 0xc7, 0x0f")
        CASE("0xf3, 0x48, 0x0f, 0xc7, 0x0f"));
extern const char cx_cases[];

static const char* const kNames[] = {
    "cmpxchg8b",       "66 cmpxchg8b",          "f3 cmpxchg8b",     "f2 cmpxchg8b",
    "lock 66 cmpxchg8b", "66 lock cmpxchg8b",   "cmpxchg16b",       "66 cmpxchg16b",
    "lock 66 cmpxchg16b", "66 66 cmpxchg16b",   "f3 cmpxchg16b"};

int main(void) {
  for (unsigned k = 0; k < sizeof kNames / sizeof kNames[0]; ++k) {
    for (int equal = 1; equal >= 0; --equal) {
      static unsigned long mem[4] __attribute__((aligned(16)));
      mem[0] = 0x1111111122222222ul;
      mem[1] = 0x3333333344444444ul;
      mem[2] = mem[3] = 0x5555555555555555ul;  // a guard the 8-byte forms leave alone
      unsigned long rax = equal ? 0x1111111122222222ul : 0x1111111122222223ul;
      unsigned long rdx = equal ? 0x3333333344444444ul : 0x3333333344444443ul;
      if (k < 6) {  // cmpxchg8b compares edx:eax with the quadword
        rdx = equal ? 0x11111111ul : 0x11111110ul;
        rax = 0x22222222ul;
      }
      unsigned long rbx = 0xaaaaaaaabbbbbbbbul, rcx = 0xccccccccddddddddul;
      register unsigned long zf __asm__("r8") = 0;
      __asm__ volatile("call *%[code]"
                       : "+a"(rax), "+d"(rdx), "+b"(rbx), "+c"(rcx), "+r"(zf)
                       : [code] "r"(cx_cases + 32 * k), "D"(mem)
                       : "memory", "cc");
      printf("%-20s %s: mem %016lx %016lx %016lx rdx:rax %016lx:%016lx zf %lu\n", kNames[k],
             equal ? "equal  " : "differs", mem[0], mem[1], mem[2], rdx, rax, zf & 1);
    }
  }
  return 0;
}
