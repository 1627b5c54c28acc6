// A loop's compare seen by a timer's signal handler: Spin counts rax up to rdi with lea,
// the loop closed by `cmp %rdi, %rax` (its one flag-setting instruction), while a 1 ms
// SIGALRM timer interrupts it. The handler takes the flags (OF SF ZF AF PF CF), RIP and RAX
// from the signal context and checks them against the compare the loop last ran there: on
// rax's value, or on rax - 1 between the lea and the compare, or the xor's before the first
// compare. Spin runs until 40 signals have landed in its loop (the first ones under the
// block translator, later ones in its compiled region); prints how many of those showed
// other flags, which the CPU makes 0.
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <ucontext.h>

#define WANTED 40

void Spin(unsigned long n);
extern const char SpinLoop[], SpinCmp[], SpinEnd[];
__asm__(".text\n.p2align 4\n.globl Spin\nSpin:\n"
        " xor %eax, %eax\n"
        ".globl SpinLoop\nSpinLoop:\n lea 1(%rax), %rax\n"
        ".globl SpinCmp\nSpinCmp:\n cmp %rdi, %rax\n jne SpinLoop\n"
        ".globl SpinEnd\nSpinEnd:\n ret\n");

static unsigned long gN;
static volatile unsigned long gInLoop, gWrong;

static unsigned long CompareFlags(unsigned long a, unsigned long b) {
  const unsigned long d = a - b;
  unsigned long f = a < b ? 1 : 0;
  if (!(__builtin_popcountl(d & 0xFF) & 1)) f |= 4;
  if ((a ^ b ^ d) & 0x10) f |= 0x10;
  if (d == 0) f |= 0x40;
  if (d >> 63) f |= 0x80;
  if (((a ^ b) & (a ^ d)) >> 63) f |= 0x800;
  return f;
}

static void OnAlarm(int signo, siginfo_t* info, void* context) {
  (void)signo;
  (void)info;
  const ucontext_t* uc = context;
  const unsigned long rip = (unsigned long)uc->uc_mcontext.gregs[REG_RIP];
  const unsigned long rax = (unsigned long)uc->uc_mcontext.gregs[REG_RAX];
  const unsigned long flags = (unsigned long)uc->uc_mcontext.gregs[REG_EFL] & 0x8D5;
  if (rip < (unsigned long)SpinLoop || rip >= (unsigned long)SpinEnd) return;
  unsigned long want;
  if (rip == (unsigned long)SpinCmp) want = rax == 1 ? 0x44 : CompareFlags(rax - 1, gN);
  else want = rax == 0 ? 0x44 : CompareFlags(rax, gN);
  if (flags != want) ++gWrong;
  ++gInLoop;
}

int main(int argc, char** argv) {
  gN = argc > 1 ? strtoul(argv[1], NULL, 0) : 3000000;
  struct sigaction sa = {0};
  sa.sa_sigaction = OnAlarm;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, NULL);
  const struct itimerval every = {{0, 1000}, {0, 1000}};
  setitimer(ITIMER_REAL, &every, NULL);
  while (gInLoop < WANTED) Spin(gN);
  const struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, NULL);
  printf("signals in the loop: at least %d, with other flags than the compare's: %lu\n", WANTED, gWrong);
  return 0;
}
