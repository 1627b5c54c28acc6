// Two interpreters of one small bytecode, dispatching through jump tables as interpreters
// do: a switch, which the compiler turns into a bounded table of offsets in read-only data,
// and a computed goto through a table of handler addresses that the program maps read-only
// at a fixed address (jmp *table(,%rax,8)) and rewrites between runs: made writable, two
// handlers swapped, read-only again. A run after the rewrite must take the new handlers,
// however the code that ran before had learnt the table's entries.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

enum { OP_ADD, OP_SUB, OP_MUL, OP_XOR, OP_SHL, OP_ROT, OP_NEG, OP_INC, OP_DEC, OP_SWAP, OP_MIX, OP_END };

static const unsigned char kProgram[] = {
    OP_ADD, OP_MUL, OP_XOR, OP_INC, OP_SHL, OP_ADD, OP_ROT, OP_SUB, OP_SWAP, OP_MIX, OP_DEC, OP_ADD,
    OP_NEG, OP_XOR, OP_MUL, OP_INC, OP_INC, OP_ROT, OP_SWAP, OP_ADD, OP_SUB, OP_MIX, OP_SHL, OP_XOR,
    OP_ADD, OP_MUL, OP_DEC, OP_ROT, OP_NEG, OP_SWAP, OP_MIX, OP_ADD, OP_END,
};

__attribute__((noinline)) static uint64_t RunSwitch(const unsigned char* code, int rounds, uint64_t a) {
  uint64_t b = 0x9e3779b97f4a7c15ull;
  for (int r = 0; r < rounds; ++r) {
    for (const unsigned char* pc = code;; ++pc) {
      switch (*pc) {
        case OP_ADD: a += b; break;
        case OP_SUB: a -= b >> 3; break;
        case OP_MUL: a *= 0x100000001b3ull; break;
        case OP_XOR: a ^= b; break;
        case OP_SHL: a <<= 1; break;
        case OP_ROT: a = (a << 13) | (a >> 51); break;
        case OP_NEG: a = -a; break;
        case OP_INC: ++a; break;
        case OP_DEC: --a; break;
        case OP_SWAP: { const uint64_t t = a; a = b; b = t; break; }
        case OP_MIX: b += a ^ (a >> 29); break;
        case OP_END: goto next;
      }
    }
  next:;
  }
  return a ^ b;
}

// The goto interpreter's eight opcodes: the bytecode's, folded into the low three bits.
#define TABLE_AT 0x30000000ul
#define TABLE ((void* const*)TABLE_AT)

// With fill 1 the handlers' addresses go into the table in their order, with fill 2 with the
// first two swapped; with 0 the code runs.
__attribute__((noinline)) static uint64_t RunGoto(const unsigned char* code, int rounds, uint64_t a, int fill) {
  if (fill != 0) {
    void** t = (void**)TABLE_AT;
    void* h[8] = {&&add, &&sub, &&mul, &&xor, &&shl, &&rot, &&mix, &&end};
    if (fill == 2) {
      void* s = h[0];
      h[0] = h[1];
      h[1] = s;
    }
    for (int i = 0; i < 8; ++i) t[i] = h[i];
    return 0;
  }
  uint64_t b = 0x2545f4914f6cdd1dull;
  const unsigned char* pc;
  int r = 0;
again:
  pc = code;
  goto* TABLE[*pc & 7];
add:
  a += b;
  goto* TABLE[*++pc & 7];
sub:
  a -= b >> 5;
  goto* TABLE[*++pc & 7];
mul:
  a *= 0x100000001b3ull;
  goto* TABLE[*++pc & 7];
xor:
  a ^= b;
  goto* TABLE[*++pc & 7];
shl:
  a = (a << 1) | 1;
  goto* TABLE[*++pc & 7];
rot:
  a = (a << 17) | (a >> 47);
  goto* TABLE[*++pc & 7];
mix:
  b += a ^ (a >> 31);
  goto* TABLE[*++pc & 7];
end:
  if (++r < rounds) goto again;
  return a ^ b;
}

static int Protect(int prot) { return mprotect((void*)TABLE_AT, 4096, prot); }

int main(void) {
  uint64_t a = 1;
  for (int i = 0; i < 4; ++i) {
    a = RunSwitch(kProgram, 20000, a);
    printf("switch %d: %016llx\n", i, (unsigned long long)a);
  }
  if (mmap((void*)TABLE_AT, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
      (void*)TABLE_AT) {
    perror("mmap");
    return 1;
  }
  // The goto bytecode: the switch's program with END (11) at 7.
  unsigned char code[sizeof kProgram];
  for (size_t i = 0; i < sizeof kProgram; ++i) code[i] = kProgram[i] == OP_END ? 7 : kProgram[i] % 7;
  for (int fill = 1; fill <= 2; ++fill) {
    if (Protect(PROT_READ | PROT_WRITE) != 0) {
      perror("mprotect");
      return 1;
    }
    RunGoto(code, 0, 0, fill);
    Protect(PROT_READ);
    for (int i = 0; i < 3; ++i) {
      a = RunGoto(code, 20000, a, 0);
      printf("goto table %d run %d: %016llx\n", fill, i, (unsigned long long)a);
    }
  }
  return 0;
}
