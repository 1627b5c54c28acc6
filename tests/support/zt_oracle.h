// What the host oracle programs share: x86-64 C programs that the build runs natively to
// write the tables of expected values the tests read. Each program is one translation unit
// and takes its tables' paths as arguments.
#ifndef ZT_ORACLE_H
#define ZT_ORACLE_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// A program fixes its own seed (define it before the include) so that its table is the
// same on every build.
#ifndef ZT_ORACLE_SEED
#define ZT_ORACLE_SEED 0x2545f4914f6cdd1dull
#endif
static uint64_t gZtSeed = ZT_ORACLE_SEED;
static inline uint64_t Rand(void) {
  gZtSeed ^= gZtSeed << 13;
  gZtSeed ^= gZtSeed >> 7;
  gZtSeed ^= gZtSeed << 17;
  return gZtSeed;
}

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

static inline uint32_t zt_F32Bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
static inline uint64_t zt_F64Bits(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
}
static inline float zt_F32FromBits(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}
static inline double zt_F64FromBits(uint64_t u) {
  double d;
  memcpy(&d, &u, 8);
  return d;
}

// Ends the program unless it was given exactly `tables` paths.
static inline void zt_OracleArgs(int argc, char** argv, int tables) {
  if (argc != tables + 1) {
    fprintf(stderr, "usage: %s%s\n", argv[0], tables == 1 ? " table" : " table...");
    exit(2);
  }
}
// Creates a table for writing, or ends the program.
static inline FILE* zt_OracleCreate(const char* path) {
  FILE* f = fopen(path, "w");
  if (!f) {
    perror(path);
    exit(1);
  }
  return f;
}

// The table of a block of general-register code run by a ZT_ORACLE_GPR_RUNNER routine, for
// an oracle given one table path: the block's bytes in hex, then per case the sixteen
// registers (RSP's slot 0) and RFLAGS before and after, the registers random or, one time in
// four, a value at an edge (upper half set, small shift counts, zero). Returns main's status.
static inline int zt_OracleGprTable(int argc, char** argv, const uint8_t* block, const uint8_t* blockEnd,
                                    void (*run)(uint64_t*), int cases) {
  zt_OracleArgs(argc, argv, 1);
  FILE* f = zt_OracleCreate(argv[1]);
  for (const uint8_t* p = block; p < blockEnd; ++p) fprintf(f, "%02x", *p);
  fprintf(f, "\n");
  static const uint64_t kEdges[] = {0, 1, 0xffffffffffffffffull, 0x80000000ull, 0xffffffff00000000ull,
                                    0x7fffffffffffffffull, 0x1f, 0x40};
  for (int c = 0; c < cases; ++c) {
    uint64_t s[17];
    for (int r = 0; r < 16; ++r) s[r] = Rand() % 4 == 0 ? kEdges[Rand() % COUNT(kEdges)] : Rand();
    s[4] = 0;
    s[16] = 0x202 | (Rand() & 0x8d5);
    for (int r = 0; r < 17; ++r) fprintf(f, "%016llx ", (unsigned long long)s[r]);
    run(s);
    s[4] = 0;
    for (int r = 0; r < 17; ++r) fprintf(f, "%016llx%s", (unsigned long long)s[r], r == 16 ? "\n" : " ");
  }
  return fclose(f) == 0 ? 0 : 1;
}

// All exceptions masked, their flags clear, rounding control rc (0 nearest, 1 down, 2 up,
// 3 toward zero).
static inline void zt_SetMxcsrRounding(unsigned rc) {
  const uint32_t m = 0x1F80u | rc << 13;
  __asm__ volatile("ldmxcsr %0" : : "m"(m));
}
// The MXCSR exception flags raised since they were last cleared.
static inline uint32_t zt_MxcsrFlags(void) {
  uint32_t m;
  __asm__ volatile("stmxcsr %0" : "=m"(m));
  return m & 0x3F;
}

// A routine `run` for an oracle's own __asm__ block: it loads the sixteen general registers
// and RFLAGS from the 17 words at rdi (RSP's slot unused), calls `block`, and stores them
// back there.
#define ZT_ORACLE_GPR_RUNNER(run, block) \
  #run ":\n" \
  "  push %rbp\n  push %rbx\n  push %r12\n  push %r13\n  push %r14\n  push %r15\n" \
  "  push %rdi\n" \
  "  pushq 128(%rdi)\n  popfq\n" \
  "  mov 0(%rdi), %rax\n  mov 8(%rdi), %rcx\n  mov 16(%rdi), %rdx\n  mov 24(%rdi), %rbx\n" \
  "  mov 40(%rdi), %rbp\n  mov 48(%rdi), %rsi\n  mov 64(%rdi), %r8\n  mov 72(%rdi), %r9\n" \
  "  mov 80(%rdi), %r10\n  mov 88(%rdi), %r11\n  mov 96(%rdi), %r12\n  mov 104(%rdi), %r13\n" \
  "  mov 112(%rdi), %r14\n  mov 120(%rdi), %r15\n  mov 56(%rdi), %rdi\n" \
  "  call " #block "\n" \
  "  pushfq\n  push %rdi\n  mov 16(%rsp), %rdi\n" \
  "  mov %rax, 0(%rdi)\n  mov %rcx, 8(%rdi)\n  mov %rdx, 16(%rdi)\n  mov %rbx, 24(%rdi)\n" \
  "  mov %rbp, 40(%rdi)\n  mov %rsi, 48(%rdi)\n  mov %r8, 64(%rdi)\n  mov %r9, 72(%rdi)\n" \
  "  mov %r10, 80(%rdi)\n  mov %r11, 88(%rdi)\n  mov %r12, 96(%rdi)\n  mov %r13, 104(%rdi)\n" \
  "  mov %r14, 112(%rdi)\n  mov %r15, 120(%rdi)\n" \
  "  pop %rax\n  mov %rax, 56(%rdi)\n  pop %rax\n  mov %rax, 128(%rdi)\n  pop %rdi\n" \
  "  pop %r15\n  pop %r14\n  pop %r13\n  pop %r12\n  pop %rbx\n  pop %rbp\n" \
  "  ret\n"

#endif  // ZT_ORACLE_H
