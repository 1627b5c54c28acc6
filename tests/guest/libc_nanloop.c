// A matrix product's inner loop (broadcast load, packed multiply by a column, packed add
// into an accumulator, `cmp; jne` back) over inputs full of NaNs and infinities, run often
// enough to be translated with the code after the loop setting the flags before any read:
// every sum must come out bit for bit as the CPU's, the NaNs x86 picks included (the first
// operand's NaN, the negative default NaN of an infinity minus itself).
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// Acc(a, b, bEnd, acc): acc += a[i] * b[i * 110 .. i * 110 + 1] over the rows of b up to bEnd.
void Acc(const double* a, const double* b, const double* bEnd, double acc[2]);
__asm__(
    ".text\n.globl Acc\n.type Acc,@function\nAcc:\n"
    "  mov %rdx, %r8\n mov %rsi, %rax\n mov %rdi, %rdx\n movupd (%rcx), %xmm1\n"
    "1:\n"
    "  movsd (%rdx), %xmm0\n add $0x370, %rax\n add $8, %rdx\n unpcklpd %xmm0, %xmm0\n"
    "  mulpd -0x370(%rax), %xmm0\n addpd %xmm0, %xmm1\n cmp %r8, %rax\n jne 1b\n"
    "  add $16, %rcx\n movupd %xmm1, -16(%rcx)\n ret\n"
    ".size Acc, .-Acc\n");

enum { kN = 110, kRows = 4 };
static double gB[kRows * kN] __attribute__((aligned(16)));

static uint64_t gSeed = 0x9e3779b97f4a7c15ull;
static uint64_t Next(void) {
  gSeed = gSeed * 6364136223846793005ull + 1442695040888963407ull;
  return gSeed >> 11;
}

static double Pick(void) {
  // Ordinary values, both zeros and infinities, the default NaN of either sign, quiet and
  // signalling NaNs with payloads, a denormal.
  static const uint64_t kBits[] = {0x3ff0000000000000ull, 0xc00c000000000000ull, 0x0000000000000000ull,
                                   0x8000000000000000ull, 0x7ff0000000000000ull, 0xfff0000000000000ull,
                                   0x7ff8000000000000ull, 0xfff8000000000000ull, 0x7ff0000000000123ull,
                                   0xfff4000000000abcull, 0x7ffc00000000beefull, 0x0000000000000001ull,
                                   0x4059000000000000ull, 0xbfe0000000000000ull};
  const uint64_t r = Next();
  const uint64_t bits = r % 3 == 0 ? kBits[(r >> 8) % (sizeof kBits / sizeof kBits[0])] : 0x4000000000000000ull | (r & 0xFFFFF);
  double d;
  memcpy(&d, &bits, 8);
  return d;
}

int main(void) {
  uint64_t sum = 0;
  for (int call = 0; call < 4000; ++call) {
    double a[kRows], acc[2];
    for (int i = 0; i < kRows; ++i) {
      a[i] = Pick();
      gB[i * kN] = Pick();
      gB[i * kN + 1] = Pick();
    }
    acc[0] = Pick();
    acc[1] = Pick();
    const int rows = 1 + call % kRows;
    Acc(a, gB, gB + rows * kN, acc);
    uint64_t bits[2];
    memcpy(bits, acc, 16);
    sum = (sum << 7 | sum >> 57) ^ bits[0] ^ (bits[1] << 1);
    if (call % 100 == 99) printf("%4d %016llx %016llx\n", call, (unsigned long long)bits[0], (unsigned long long)bits[1]);
  }
  printf("checksum %016llx\n", (unsigned long long)sum);
  return 0;
}
