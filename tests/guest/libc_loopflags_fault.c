// A loop's compare seen by a SIGSEGV handler: SumTo adds bytes until its pointer reaches the
// end, the loop closed by `cmp %rsi, %rdi`; the bytes run into a guarded page before the end,
// so the load faults in a later pass, and the flags the handler finds in the signal context
// are that compare's of the pass before. Each of ROUNDS rounds (argument 1, default 3000)
// starts a different distance below the page and compares with one of four ends (below,
// above, and half the address range away), so that carry, sign and overflow differ; the
// rounds run long enough for the loop to be compiled. Prints, for the first rounds, the
// flags (OF SF ZF AF PF CF) and the registers the handler saw, and a sum over all of them.
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <ucontext.h>

long SumTo(const unsigned char* p, const unsigned char* end);
__asm__(".text\n.p2align 4\n.globl SumTo\nSumTo:\n"
        " xor %eax, %eax\n"
        "1: movzbl (%rdi), %edx\n add %rdx, %rax\n add $1, %rdi\n cmp %rsi, %rdi\n jne 1b\n"
        " ret\n");

static unsigned char* gGuard;
static sigjmp_buf gBack;
static volatile unsigned long gFlags, gRdi, gRax, gRdx;

static void OnSegv(int signo, siginfo_t* info, void* context) {
  (void)signo;
  (void)info;
  const ucontext_t* uc = context;
  gFlags = (unsigned long)uc->uc_mcontext.gregs[REG_EFL] & 0x8D5;
  gRdi = (unsigned long)uc->uc_mcontext.gregs[REG_RDI];
  gRax = (unsigned long)uc->uc_mcontext.gregs[REG_RAX];
  gRdx = (unsigned long)uc->uc_mcontext.gregs[REG_RDX];
  siglongjmp(gBack, 1);
}

int main(int argc, char** argv) {
  static volatile long rounds, r;
  static volatile unsigned long sum;
  rounds = argc > 1 ? atol(argv[1]) : 3000;
  unsigned char* area = mmap(NULL, 0x3000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return 1;
  gGuard = area + 0x2000;
  mprotect(gGuard, 0x1000, PROT_NONE);
  for (int i = 0; i < 0x2000; ++i) area[i] = (unsigned char)(i * 7 + 3);
  struct sigaction sa = {0};
  sa.sa_sigaction = OnSegv;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGSEGV, &sa, NULL);
  for (r = 0; r < rounds; r = r + 1) {
    const unsigned char* start = gGuard - 100 - r % 301;
    const unsigned long g = (unsigned long)gGuard;
    const unsigned long ends[4] = {g + 0x1000, (unsigned long)start - 1, g ^ (1ul << 63), g + (1ul << 62)};
    if (sigsetjmp(gBack, 1) == 0) {
      SumTo(start, (const unsigned char*)ends[r % 4]);
      printf("round %ld: no fault\n", (long)r);
      return 1;
    }
    if (r < 8)
      printf("round %ld: flags %03lx, rdi at the guard %+ld, rax %lu, rdx %lu\n", (long)r, gFlags,
             (long)(gRdi - g), gRax, gRdx);
    sum = sum * 31 + gFlags * 7 + (gRdi - g) + gRax * 3 + gRdx;
  }
  printf("rounds %ld, sum %016lx\n", (long)rounds, sum);
  return 0;
}
