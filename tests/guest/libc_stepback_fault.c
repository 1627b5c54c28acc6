// A matrix product's inner loop, whose packed multiply reaches back over the step of its
// own pointer (`add $0x370, %rax` then `mulpd -0x370(%rax), %xmm0`), run often enough to
// be translated and then across the end of its readable memory: the sums must be the
// CPU's on every run, and the SIGSEGV of the load that crosses must show the state at the
// multiply, RAX already stepped, RDX stepped by the iterations before, XMM0 duplicated and
// XMM1 holding the sum so far, with si_addr the page the load read.
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

// Dot(a, b, bEnd, out): out = sum over i of a[i] * b[i * 110 .. i * 110 + 1], two lanes, b
// walked in steps of 880 bytes until bEnd.
void Dot(const double* a, const double* b, const double* bEnd, double out[2]);
__asm__(
    ".text\n.globl Dot\n.type Dot,@function\nDot:\n"
    "  mov %rdx, %r8\n mov %rsi, %rax\n mov %rdi, %rdx\n pxor %xmm1, %xmm1\n"
    "1:\n"
    "  movsd (%rdx), %xmm0\n add $0x370, %rax\n add $8, %rdx\n unpcklpd %xmm0, %xmm0\n"
    ".globl DotMul\nDotMul:\n"
    "  mulpd -0x370(%rax), %xmm0\n addpd %xmm0, %xmm1\n cmp %r8, %rax\n jne 1b\n"
    "  movupd %xmm1, (%rcx)\n ret\n"
    ".size Dot, .-Dot\n");
extern char DotMul[];

static sigjmp_buf gBack;
static uint8_t* gPage;
static const double* gA;

static void OnSegv(int sig, siginfo_t* info, void* context) {
  (void)sig;
  ucontext_t* uc = context;
  const greg_t* g = uc->uc_mcontext.gregs;
  const fpregset_t fp = uc->uc_mcontext.fpregs;
  double x0[2], x1[2];
  memcpy(x0, &fp->_xmm[0], 16);
  memcpy(x1, &fp->_xmm[1], 16);
  printf("fault: at the multiply %d, rax page+%#llx, rdx a+%lld, si_addr page+%#llx\n",
         (uintptr_t)g[REG_RIP] == (uintptr_t)DotMul, (unsigned long long)(g[REG_RAX] - (uintptr_t)gPage),
         (long long)(g[REG_RDX] - (uintptr_t)gA), (unsigned long long)((uint8_t*)info->si_addr - gPage));
  printf("  xmm0 %.17g %.17g xmm1 %.17g %.17g\n", x0[0], x0[1], x1[0], x1[1]);
  siglongjmp(gBack, 1);
}

int main(void) {
  // One readable page, then one that is not.
  gPage = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (gPage == MAP_FAILED || mprotect(gPage + 4096, 4096, PROT_NONE) != 0) return 1;
  double* m = (double*)gPage;
  for (int i = 0; i < 512; ++i) m[i] = 0.25 * i - 40;
  static const double a[8] = {1.5, -2.0, 0.125, 3.0, 7.0, -0.5, 9.0, 11.0};
  gA = a;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnSegv;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &sa, NULL);

  // Four steps from each 16-byte start of the first 256 bytes, many times over.
  double total[2] = {0, 0};
  for (int round = 0; round < 200; ++round)
    for (int start = 0; start < 256; start += 16) {
      double out[2];
      const double* b = (const double*)(gPage + start);
      Dot(a + (round & 3), b, b + 4 * 110, out);
      total[0] += out[0];
      total[1] += out[1];
    }
  printf("sums %.17g %.17g\n", total[0], total[1]);

  // Three steps from page+2336: the third reads page+4096.
  if (sigsetjmp(gBack, 1) == 0) {
    double out[2];
    const double* b = (const double*)(gPage + 2336);
    Dot(a, b, b + 4 * 110, out);
    printf("no fault\n");
  }
  return 0;
}
