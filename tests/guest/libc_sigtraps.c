// Synchronous signals other than SIGSEGV through SA_SIGINFO handlers: SIGFPE from an integer
// division by zero, SIGILL from ud2 and SIGTRAP from int3. Each handler prints the siginfo
// code, trapno, MXCSR and xmm1 of the fpstate (set to known values before the fault), then
// changes rip, rax and xmm1, which the interrupted code must see after rt_sigreturn.
// Left out because zorrun answers otherwise by design: si_addr (the kernel gives the
// faulting rip for SIGFPE and SIGILL, zorrun 0) and the si_code of int3's SIGTRAP (the
// kernel gives SI_KERNEL, zorrun TRAP_BRKPT).
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>

static int gStep;

static void onTrap(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = context;
  greg_t* g = uc->uc_mcontext.gregs;
  fpregset_t fp = uc->uc_mcontext.fpregs;
  printf("signal %d code %d trapno %lld mxcsr %x xmm1 %08x %08x %08x %08x\n", sig,
         sig == SIGTRAP ? 0 : info->si_code, (long long)g[REG_TRAPNO],
         fp->mxcsr, fp->_xmm[1].element[0], fp->_xmm[1].element[1], fp->_xmm[1].element[2],
         fp->_xmm[1].element[3]);
  g[REG_RIP] += gStep;
  g[REG_RAX] = 0x7777;
  fp->_xmm[1].element[0] = 0xabcdef01;
}

static void run(int which) {
  unsigned long rax = 100;
  unsigned int mxcsr = 0x1f80 | (1 << 13), words[4];
  __asm__ volatile("ldmxcsr %0" ::"m"(mxcsr));
  static const unsigned int kXmm[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  if (which == 0) {
    gStep = 3;
    __asm__ volatile("movdqu %2, %%xmm1\n xor %%edx, %%edx\n xor %%ecx, %%ecx\n div %%rcx\n movdqu %%xmm1, %1"
                     : "+a"(rax), "=m"(words) : "m"(kXmm) : "rcx", "rdx", "xmm1");
  } else if (which == 1) {
    gStep = 2;
    __asm__ volatile("movdqu %2, %%xmm1\n ud2\n movdqu %%xmm1, %1"
                     : "+a"(rax), "=m"(words) : "m"(kXmm) : "xmm1");
  } else {
    gStep = 0;
    __asm__ volatile("movdqu %2, %%xmm1\n int3\n movdqu %%xmm1, %1"
                     : "+a"(rax), "=m"(words) : "m"(kXmm) : "xmm1");
  }
  mxcsr = 0x1f80;
  __asm__ volatile("ldmxcsr %0" ::"m"(mxcsr));
  printf("  after return: rax %lx xmm1 %08x %08x\n", rax, words[0], words[1]);
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_flags = SA_SIGINFO;
  sa.sa_sigaction = onTrap;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGFPE, &sa, NULL);
  sigaction(SIGILL, &sa, NULL);
  sigaction(SIGTRAP, &sa, NULL);
  for (int which = 0; which < 3; ++which) run(which);
  return 0;
}
