// Small leaf callees that a trace holds inline (a one-block callee of register forms that
// ends in a plain ret) must still return where the guest's stack says: a second thread that
// keeps rewriting the return slot of a caller's call (the return then goes to the rewritten
// address, counted apart, and every iteration is counted once either way); a leaf whose
// division faults, with a SIGFPE handler that skips the division and resumes inside the
// leaf, and one that leaves through siglongjmp, while calls and returns go on around it; and
// flags a leaf sets read at its return point, or a caller's flags a leaf leaves alone. Each
// case runs many times, so the translations are reused.
#define _GNU_SOURCE
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

// CountReturns(n, redirected, top): n calls of a leaf on the stack that ends at top (the
// calls push their return address at top - 8); returns how many came back to the call's
// return point and stores how many went to the redirect target at *redirected.
long CountReturns(long n, long* redirected, long* top);
// The target a rewritten return slot leads to.
void Redirected(void);
// DivLeaf(a, b): a / b through a one-block leaf (idiv); ChainDiv(a, b) calls it from a loop
// of 4, adding the quotients; CallDivLoop calls ChainDiv so a return-address-stack entry of
// an outer call is on top when the fault's resumption returns.
long ChainDiv(long a, long b);
extern char DivInsn[], DivInsnEnd[];
// Flags a leaf sets read at its return point (a < b unsigned), and a caller's flags read
// after a leaf that leaves them alone.
long FlagsFromLeaf(long a, long b);
long FlagsAcrossLeaf(long a, long b);
__asm__(
    "  .text\n"
    "CountReturns:\n"
    "  mov %rdi, %rcx\n"
    "  xor %eax, %eax\n"
    "  xor %r8d, %r8d\n"
    "  mov %rsp, %r11\n"
    "  mov %rdx, %rsp\n"
    ".Lcall:\n"
    "  call IncLeaf\n"
    "  inc %rax\n"
    ".Lnext:\n"
    "  dec %rcx\n"
    "  jnz .Lcall\n"
    "  mov %r11, %rsp\n"
    "  mov %r8, (%rsi)\n"
    "  ret\n"
    "Redirected:\n"
    "  inc %r8\n"
    "  jmp .Lnext\n"
    "IncLeaf:\n"
    "  lea 1(%r10), %r10\n"
    "  ret\n"
    "ChainDiv:\n"
    "  mov %rsi, %rcx\n"
    "  mov %rdi, %r11\n"
    "  xor %r9d, %r9d\n"
    "  mov $4, %r10d\n"
    ".Ldiv:\n"
    "  mov %r11, %rdi\n"
    "  call DivLeaf\n"
    "  add %rax, %r9\n"
    "  dec %r10\n"
    "  jnz .Ldiv\n"
    "  mov %r9, %rax\n"
    "  ret\n"
    "DivLeaf:\n"
    "  mov %rdi, %rax\n"
    "  cqo\n"
    "DivInsn:\n"
    "  idiv %rcx\n"
    "DivInsnEnd:\n"
    "  ret\n"
    "FlagsFromLeaf:\n"
    "  call CmpLeaf\n"
    "  setb %al\n"
    "  movzbl %al, %eax\n"
    "  ret\n"
    "CmpLeaf:\n"
    "  cmp %rsi, %rdi\n"
    "  ret\n"
    "FlagsAcrossLeaf:\n"
    "  cmp %rsi, %rdi\n"
    "  call MovLeaf\n"
    "  setb %al\n"
    "  movzbl %al, %eax\n"
    "  ret\n"
    "MovLeaf:\n"
    "  mov %rdi, %rdx\n"
    "  ret\n");

// The loop's own stack: the rewriting thread writes into it at any time.
static long gStack[64] __attribute__((aligned(16)));
static volatile int gStop;

static void* Rewriter(void* unused) {
  (void)unused;
  while (!gStop) *(volatile long*)&gStack[63] = (long)(uintptr_t)Redirected;
  return NULL;
}

static void RewrittenSlot(void) {
  pthread_t t;
  long total = 0, redirected = 0;
  pthread_create(&t, NULL, Rewriter, NULL);
  for (int round = 0; round < 200; ++round) {
    long r = 0;
    total += CountReturns(20000, &r, &gStack[64]) + r;
    redirected += r;
  }
  gStop = 1;
  pthread_join(t, NULL);
  printf("rewritten slot: %ld iterations counted once (%s)\n", total,
         redirected >= 0 && redirected <= total ? "split sane" : "split broken");
}

static sigjmp_buf gJump;
static int gLongjmp;
static long gFaults;

static void OnFpe(int sig, siginfo_t* info, void* context) {
  (void)sig;
  (void)info;
  ++gFaults;
  if (gLongjmp) siglongjmp(gJump, 1);
  ucontext_t* uc = context;
  if ((char*)uc->uc_mcontext.gregs[REG_RIP] != DivInsn) _exit(3);
  uc->uc_mcontext.gregs[REG_RAX] = -1;
  uc->uc_mcontext.gregs[REG_RIP] = (greg_t)(uintptr_t)DivInsnEnd;
}

__attribute__((noipa)) static long Outer(long a, long b) { return ChainDiv(a, b) + 1; }

static void FaultingLeaf(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnFpe;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGFPE, &sa, NULL);
  long sum = 0;
  for (long i = 0; i < 3000; ++i) sum += Outer(1000 + i, i % 7 == 3 ? 0 : 1 + i % 5);
  printf("resumed in leaf: sum %ld, faults %ld\n", sum, gFaults);
  gLongjmp = 1;
  gFaults = 0;
  long left = 0;
  sum = 0;
  for (long i = 0; i < 3000; ++i) {
    if (sigsetjmp(gJump, 1) != 0) {
      ++left;
      continue;
    }
    sum += Outer(1000 + i, i % 11 == 5 ? 0 : 2 + i % 3);
  }
  printf("left leaf by siglongjmp: sum %ld, faults %ld, left %ld\n", sum, gFaults, left);
}

static void Flags(void) {
  const long pairs[][2] = {{1, 2}, {2, 1}, {5, 5}, {-1, 0}, {0, -1}};
  for (int round = 0; round < 1000; ++round)
    for (unsigned i = 0; i < sizeof pairs / sizeof pairs[0]; ++i) {
      const long a = pairs[i][0], b = pairs[i][1];
      const long below = (unsigned long)a < (unsigned long)b;
      if (FlagsFromLeaf(a, b) != below || FlagsAcrossLeaf(a, b) != below) {
        printf("flags: wrong for %ld, %ld\n", a, b);
        return;
      }
    }
  printf("flags: right\n");
}

int main(void) {
  RewrittenSlot();
  FaultingLeaf();
  Flags();
  return 0;
}
