#define _GNU_SOURCE
// A callee's flags seen only by a signal handler: Below compares two bytes and returns with
// the compare's flags as its last; the code at its return address loads through a pointer
// before it writes flags of its own, and every 1024th pointer is null. The SIGSEGV handler
// reads CF, ZF, SF and OF from the signal context, which must be the compare's, and jumps
// back. ROUNDS passes (argument 1, default 100) over 4096 bytes, so that the calls and
// returns run long enough to be compiled; prints the sums.
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <ucontext.h>

#define BYTES 4096

// rdi, rsi: the bytes; rdx: the pointer. Returns the loaded word plus the first byte.
long Step(const unsigned char* a, const unsigned char* b, const long* p);
__asm__(".text\n.p2align 4\n.globl Step\nStep:\n"
        " movzbl (%rdi), %eax\n movzbl (%rsi), %ecx\n call Below\n"
        " mov (%rdx), %r8\n add %r8, %rax\n ret\n"
        ".p2align 4\nBelow:\n cmp %ecx, %eax\n mov $0, %r9d\n ret\n");

static unsigned char gA[BYTES], gB[BYTES];
static const long gOne = 1;
static sigjmp_buf gBack;
static volatile unsigned long gFlagSum, gFaults;

static void OnSegv(int signo, siginfo_t* info, void* context) {
  (void)signo;
  (void)info;
  const ucontext_t* uc = context;
  const unsigned long flags = (unsigned long)uc->uc_mcontext.gregs[REG_EFL];
  // CF, ZF, SF, OF: what the compare defines (PF and AF left out, as a compare's only).
  gFlagSum = gFlagSum * 3 + (flags & 0x8C1);
  ++gFaults;
  siglongjmp(gBack, 1);
}

int main(int argc, char** argv) {
  static volatile long rounds, r, i;
  static volatile unsigned long sum;
  rounds = argc > 1 ? atol(argv[1]) : 100;
  unsigned x = 12345;
  for (int k = 0; k < BYTES; ++k) {
    x = x * 1103515245u + 12345u;
    gA[k] = (unsigned char)(x >> 16);
    gB[k] = (unsigned char)(x >> 24);
  }
  struct sigaction sa = {0};
  sa.sa_sigaction = OnSegv;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGSEGV, &sa, NULL);
  for (r = 0; r < rounds; ++r)
    for (i = 0; i < BYTES; ++i) {
      if (sigsetjmp(gBack, 1)) continue;
      const long* p = (i & 1023) == 1023 ? NULL : &gOne;
      const long j = (i + 37 * r) & (BYTES - 1);
      sum += (unsigned long)Step(&gA[j], &gB[j], p);
    }
  printf("sum %lu, faults %lu, flags %016lx\n", sum, gFaults, gFlagSum);
  return 0;
}
