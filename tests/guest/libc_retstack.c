// Returns that the translator's return-address stack predicts wrongly must still land where
// the guest's stack says: a callee that rewrites its return address, one that pops it and
// jumps, a return to a pushed address; longjmp out of recursion deeper than the stack of
// predictions holds, and calls and returns going on afterwards; a SIGSEGV handler that
// resumes at another function and a signal handler that leaves through siglongjmp; plain
// recursion far deeper than the stack of predictions, at depths around its size; flags set
// before a call and read where it returns, flags a callee sets read where it returns or
// where a rewritten return address leads; threads recursing side by side (each has a stack
// of predictions of its own), a fork at the bottom of a recursion (parent and child return
// through the same frames) and a fast interval timer whose handler calls and returns while
// the interrupted code is calling and returning, directly and through one indirect call
// site; an indirect call site whose target alternates, is rewritten, unmapped and mapped
// again, or differs between threads; calls and returns to addresses that are not canonical.
// Each case runs many times, so the translations are reused and their predictions exercised.
#define _GNU_SOURCE
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

// Hand-written callees: C cannot express a return to somewhere else.
long RetRewritten(void);   // calls a callee that replaces its return address: returns 2
long RetSkipped(void);     // the callee adds 5 to its return address: returns 7
long RetPopJump(void);     // the callee pops the return address and jumps to it: returns 11
long RetPushed(long x);    // returns through a pushed address, twice: returns x + 300
long FaultLoad(const long* p);  // a load that may fault; returns *p
long FaultRecovered(void);      // where the SIGSEGV handler resumes: returns -1
// Flags set before a call and read where the callee returns (a < b, unsigned): after a leaf
// that leaves the flags alone, after a callee that returns past its caller's frame and
// after one that rewrites its return address, each to code reading them while the address
// its call pushed overwrites them.
long FlagsAfterLeaf(long a, long b);
long FlagsAfterDroppedFrame(long a, long b);
long FlagsAfterRewrite(long a, long b);
// Flags a callee sets and its caller reads where it returns (a < b, unsigned); the same
// flags read where the callee's rewritten return address leads, while the address its call
// pushed overwrites them.
long FlagsFromCallee(long a, long b);
// Flags a callee that has run many times leaves to callers that run once each: 64 copies,
// 16 bytes apart, of a caller reading them (a < b, unsigned) where the callee returns; and
// to a trap at the return point, whose signal frame shows them.
extern char ColdFlagReaders[];
long FlagsAtTrap(long a, long b);
// Its callee sets bit 63 of the return address and returns: a fault, never the return point.
long RetNonCanonical(long a, long b);
long FlagsFromRedirectedCallee(long a, long b);
__asm__(
    "  .text\n"
    "RetNonCanonical:\n"
    "  call .Lnoncanon\n"
    "  test %eax, %eax\n"
    "  ud2\n"
    ".Lnoncanon:\n"
    "  btsq $63, (%rsp)\n"
    "  cmp %rsi, %rdi\n"
    "  ret\n");
__asm__(
    "  .text\n"
    "FlagsAfterLeaf:\n"
    "  cmp %rsi, %rdi\n"
    "  call FlagLeaf\n"
    "  setb %al\n"
    "  movzbl %al, %eax\n"
    "  ret\n"
    "FlagLeaf:\n"
    "  lea 1(%rdi), %rdx\n"
    "  ret\n"
    "FlagsAfterDroppedFrame:\n"
    "  call .Lhop\n"
    "  setb %al\n"
    "  movzbl %al, %eax\n"
    "  ret\n"
    ".Lhop:\n"
    "  cmp %rsi, %rdi\n"
    "  call DropFrame\n"
    "  xor %eax, %eax\n"  // not reached: DropFrame returns to FlagsAfterDroppedFrame
    "  ud2\n"
    "DropFrame:\n"
    "  lea 8(%rsp), %rsp\n"
    "  ret\n"
    "FlagsAfterRewrite:\n"
    "  cmp %rsi, %rdi\n"
    "  call RewriteToRead\n"
    "  xor %eax, %eax\n"  // not reached
    "  ud2\n"
    ".Lread:\n"
    "  setb %al\n"
    "  movzbl %al, %eax\n"
    "  ret\n"
    "RewriteToRead:\n"
    "  lea .Lread(%rip), %rdx\n"
    "  mov %rdx, (%rsp)\n"
    "  ret\n"
    "FlagsFromCallee:\n"
    "  call CompareArgs\n"
    "  setb %al\n"
    "  movzbl %al, %eax\n"
    "  ret\n"
    "CompareArgs:\n"
    "  cmp %rsi, %rdi\n"
    "  ret\n"
    "HotCompare:\n"
    "  cmp %rsi, %rdi\n"
    "  ret\n"
    "  .p2align 4\n"
    "ColdFlagReaders:\n"
    "  .rept 64\n"
    "  call HotCompare\n"
    "  setb %al\n"
    "  movzbl %al, %eax\n"
    "  ret\n"
    "  .p2align 4\n"
    "  .endr\n"
    "FlagsAtTrap:\n"
    "  call HotCompare\n"
    "  ud2\n"
    "FlagsFromRedirectedCallee:\n"
    "  call CompareToRead\n"
    "  test %eax, %eax\n"  // the call's return address: overwrites the flags
    "  mov $5, %eax\n"
    "  ret\n"
    ".Lread2:\n"
    "  setb %al\n"
    "  movzbl %al, %eax\n"
    "  ret\n"
    "CompareToRead:\n"
    "  lea .Lread2(%rip), %rdx\n"
    "  mov %rdx, (%rsp)\n"
    "  cmp %rsi, %rdi\n"
    "  ret\n");
__asm__(
    "  .text\n"
    "RetRewritten:\n"
    "  call RedirectToElsewhere\n"
    "  mov $1, %eax\n"
    "  ret\n"
    ".Lelsewhere:\n"
    "  mov $2, %eax\n"
    "  ret\n"
    "RedirectToElsewhere:\n"
    "  lea .Lelsewhere(%rip), %rax\n"
    "  mov %rax, (%rsp)\n"
    "  ret\n"
    "RetSkipped:\n"
    "  call SkipFive\n"
    "  mov $3, %eax\n"  // 5 bytes: skipped
    "  mov $7, %eax\n"
    "  ret\n"
    "SkipFive:\n"
    "  addq $5, (%rsp)\n"
    "  ret\n"
    "RetPopJump:\n"
    "  call PopJump\n"
    "  add $10, %rax\n"
    "  ret\n"
    "PopJump:\n"
    "  pop %rdx\n"
    "  mov $1, %eax\n"
    "  jmp *%rdx\n"
    "RetPushed:\n"
    "  lea 100(%rdi), %rax\n"
    "  lea .Lpushed1(%rip), %rdx\n"
    "  push %rdx\n"
    "  ret\n"
    ".Lpushed1:\n"
    "  add $200, %rax\n"
    "  call .Lpushed2\n"
    "  ret\n"
    ".Lpushed2:\n"
    "  lea .Lpushed3(%rip), %rdx\n"
    "  mov %rdx, (%rsp)\n"
    "  ret\n"
    "  ud2\n"
    ".Lpushed3:\n"
    "  ret\n"
    "FaultLoad:\n"
    "  mov (%rdi), %rax\n"
    "  ret\n"
    "FaultRecovered:\n"
    "  mov $-1, %rax\n"
    "  ret\n"
    // One indirect call site for every target: the compiler could make a tail jump of it.
    "CallThrough:\n"
    "  sub $8, %rsp\n"
    "  mov %rdi, %rax\n"
    "  mov %rsi, %rdi\n"
    "  call *%rax\n"
    "  add $8, %rsp\n"
    "  ret\n");
long CallThrough(long (*f)(long), long x);  // f(x) from a single call instruction

static jmp_buf gJump;
static sigjmp_buf gSigJump;
static volatile long gSink;

__attribute__((noipa)) static long Leaf(long x) { return x * 3 + 1; }
__attribute__((noipa)) static long AddOne(long x) { return x + 1; }
__attribute__((noipa)) static long TimesTwo(long x) { return 2 * x; }

__attribute__((noipa)) static long Descend(long depth, long bail) {
  if (depth == bail) longjmp(gJump, (int)(depth & 0x7FFF) + 1);
  if (depth == 0) return Leaf(1);
  return Descend(depth - 1, bail) + (depth & 7);
}

enum { kThreads = 4 };
static jmp_buf gThreadJump[kThreads];

__attribute__((noipa)) static long DescendInThread(long id, long depth, long bail) {
  if (depth == bail) longjmp(gThreadJump[id], 1);
  if (depth == 0) return Leaf(id);
  return DescendInThread(id, depth - 1, bail) + (depth & 3);
}

__attribute__((noipa)) static long Sum(long depth) { return depth == 0 ? 0 : depth + Sum(depth - 1) % 1000003; }

__attribute__((noipa)) static long DescendToSignal(long depth) {
  if (depth == 0) {
    raise(SIGUSR1);
    return 12345;  // not reached: the handler leaves through siglongjmp
  }
  return DescendToSignal(depth - 1) + 1;
}

static void OnSegv(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = context;
  (void)sig;
  (void)info;
  // Resume in another function, with the faulting call's return address still on the stack.
  uc->uc_mcontext.gregs[REG_RIP] = (greg_t)(uintptr_t)&FaultRecovered;
}

static void OnUsr1(int sig) { siglongjmp(gSigJump, sig); }

// Calls and returns to addresses that are not canonical fault, even where the low 48 bits
// lead to code that has run (and been translated) before: a return whose address a callee
// set bit 63 of, and an indirect call to a function with a high bit set.
static void OnSegvJump(int sig) { siglongjmp(gSigJump, sig); }
static void NonCanonicalTargets(void) {
  static const uint64_t kHighBits[] = {1ull << 63, 1ull << 48, 1ull << 47, 0xFFFF000000000000ull};
  signal(SIGSEGV, OnSegvJump);
  long faulted = 0, ran = 0, x = 0;
  for (int i = 0; i < 100; ++i) x = Leaf(x) & 0xFFFF;
  for (int i = 0; i < 400; ++i) {
    long (*volatile f)(long) = (long (*)(long))((uintptr_t)&Leaf | kHighBits[i % 4]);
    if (sigsetjmp(gSigJump, 1) == 0) {
      x = i % 5 == 0 ? RetNonCanonical(i, x) : f(x);
      ++ran;
    } else {
      ++faulted;
    }
  }
  signal(SIGSEGV, SIG_DFL);
  printf("non-canonical targets: %ld faulted, %ld ran\n", faulted, ran);
}

static void RewrittenReturns(void) {
  long sum = 0;
  for (int i = 0; i < 3000; ++i) sum += RetRewritten() + RetSkipped() + RetPopJump() + RetPushed(i);
  printf("rewritten returns: %ld\n", sum);
}

// Each case alternates the outcome, so stale flags show; a loop whose back edge leads to a
// call of a leaf reads the flags of its own compare only after the leaf returns.
static void FlagsAcrossCalls(void) {
  long leaf = 0, dropped = 0, rewritten = 0, loop = 0, callee = 0, redirected = 0;
  for (long i = 0; i < 3000; ++i) {
    const long a = i % 7, b = (i * 5) % 11;
    leaf += FlagsAfterLeaf(a, b) << (i % 5);
    dropped += FlagsAfterDroppedFrame(b, a) << (i % 5);
    rewritten += FlagsAfterRewrite(a + 3, b) << (i % 5);
    callee += FlagsFromCallee(b, a + 2) << (i % 5);
    redirected += FlagsFromRedirectedCallee(a + 1, b) << (i % 5);
  }
  for (long i = 0; i < 3000; ++i) {
    long x = 0;
    for (long k = 0; k < i % 13; ++k) x = Leaf(x) % 17;
    loop += x;
  }
  printf("flags across calls: %ld %ld %ld %ld\n", leaf, dropped, rewritten, loop);
  printf("flags from callees: %ld %ld\n", callee, redirected);
}

static volatile long gTrapFlags;
static void OnIll(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = context;
  (void)sig;
  (void)info;
  gTrapFlags = uc->uc_mcontext.gregs[REG_EFL] & 0x8C1;  // OF, SF, ZF and CF of the compare
  uc->uc_mcontext.gregs[REG_RIP] = (greg_t)(uintptr_t)&FaultRecovered;
}

// The callee's return runs translated long before a caller's first run does, whose entry
// on the stack of predictions then leads into the dispatcher rather than to a translation.
static void FlagsLeftToOthers(void) {
  typedef long (*Reader)(long, long);
  long hot = 0, cold = 0, trapped = 0;
  for (long i = 0; i < 3000; ++i) hot += ((Reader)(void*)ColdFlagReaders)(i % 7, (i * 5) % 11) << (i % 5);
  for (long k = 1; k < 64; ++k)
    cold += ((Reader)(void*)(ColdFlagReaders + 16 * k))(k % 7, (k * 5) % 11) << (k % 5);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnIll;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGILL, &sa, NULL);
  for (long i = 0; i < 1000; ++i) {
    const long a = i % 5 - 2, b = (i * 3) % 7 - 3;
    if (FlagsAtTrap(a, b) == -1) trapped += gTrapFlags * (i % 7 + 1);
  }
  signal(SIGILL, SIG_DFL);
  printf("flags left to callers: %ld %ld, at a trap: %ld\n", hot, cold, trapped);
}

// After every longjmp the calls and returns that follow must still be right; the depths
// straddle the 256 and 512 entries a stack of predictions may hold.
static void LongjmpOut(void) {
  static const long kDepths[] = {1, 2, 255, 256, 257, 511, 512, 513, 3000};
  for (size_t d = 0; d < sizeof kDepths / sizeof kDepths[0]; ++d) {
    volatile long total = 0;
    for (int round = 0; round < 20; ++round) {
      const long depth = kDepths[d];
      volatile long bail = round & 1 ? 0 : depth / 2;
      const int got = setjmp(gJump);
      if (got == 0) {
        gSink = Descend(depth, bail);
        total += 1000000;  // not reached
      } else {
        total += got + Descend(round % 5, -1) + Leaf(round);
      }
    }
    printf("longjmp from depth %ld: %ld\n", kDepths[d], (long)total);
  }
}

static void SignalsElsewhere(void) {
  char* page = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    perror("mmap");
    return;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnSegv;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGSEGV, &sa, NULL);
  signal(SIGUSR1, OnUsr1);
  long ok = 0, faulted = 0;
  static long value = 42;
  for (int i = 0; i < 200; ++i) {
    const long r = FaultLoad(i % 3 == 0 ? (const long*)page : &value);
    if (r == -1) ++faulted;
    else if (r == 42) ++ok;
    ok += Leaf(i) == i * 3 + 1;
  }
  printf("SIGSEGV resumed elsewhere: %ld faulted, %ld ok\n", faulted, ok);
  volatile long total = 0;
  for (int i = 0; i < 50; ++i) {
    volatile long depth = i % 2 ? 600 : i;
    const int sig = sigsetjmp(gSigJump, 1);
    if (sig == 0) gSink = DescendToSignal(depth);
    else total += sig + Sum(i) + Leaf(i);
  }
  printf("siglongjmp out of handlers: %ld\n", (long)total);
  signal(SIGUSR1, SIG_DFL);
  signal(SIGSEGV, SIG_DFL);
  munmap(page, 4096);
}

// Threads with different depths and longjmps of their own: a thread that used another's
// predictions would return wrongly or corrupt that thread's stack.
static void* RecurseInThread(void* arg) {
  const long id = (long)(intptr_t)arg;
  long total = 0;
  for (int round = 0; round < 40; ++round) {
    total += Sum(100 + 97 * id + round) + Leaf(round);
    volatile long bail = 50 + id;
    if (setjmp(gThreadJump[id]) == 0) gSink = DescendInThread(id, 300 + 13 * id, bail);
    else total += 7;
  }
  return (void*)(intptr_t)(total % 1000003);
}

static void ThreadsSideBySide(void) {
  pthread_t t[kThreads];
  for (long i = 0; i < kThreads; ++i) pthread_create(&t[i], NULL, RecurseInThread, (void*)(intptr_t)i);
  long total = 0;
  for (long i = 0; i < kThreads; ++i) {
    void* r;
    pthread_join(t[i], &r);
    printf("thread %ld: %ld\n", i, (long)(intptr_t)r);
    total += (long)(intptr_t)r;
  }
  printf("threads side by side: %ld\n", total);
}

// Forks at the bottom of a recursion: the child returns through every frame and exits with
// a value of the sum, the parent does the same after waiting for it.
__attribute__((noipa)) static long ForkAtBottom(long depth) {
  if (depth == 0) {
    const pid_t pid = fork();
    if (pid != 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
    }
    return -1;  // the child's mark
  }
  const long below = ForkAtBottom(depth - 1);
  return below < 0 && below != -1000 ? below - 1 : below + (depth & 3);
}

static void ForkInRecursion(void) {
  static const long kDepths[] = {3, 255, 600};
  for (size_t d = 0; d < sizeof kDepths / sizeof kDepths[0]; ++d) {
    fflush(stdout);
    const long r = ForkAtBottom(kDepths[d]);
    if (r < 0 && r != -1000) _exit((int)((-r + Sum(kDepths[d] % 200)) & 0x7F));
    printf("fork at depth %ld: %ld\n", kDepths[d], r);
  }
}

// A timer that fires every 200 microseconds of processor time while calls and returns run:
// the handler interrupts them anywhere, calls and returns itself, deeper than the stack of
// predictions holds too, and resumes them.
static volatile long gTicks, gTickSum;
static void OnTick(int sig) {
  (void)sig;
  ++gTicks;
  gTickSum += Sum(20) - 210 + Sum(300) - 45150 + Leaf(0) - 1 + CallThrough(Leaf, 0) - 1;
}

static void TimerDuringCalls(void) {
  signal(SIGPROF, OnTick);
  const struct itimerval on = {{0, 200}, {0, 200}}, off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_PROF, &on, NULL);
  long total = 0;
  for (int round = 0; round < 3000; ++round) {
    total += Sum(round % 700) % 1009 + RetRewritten() + RetPopJump() + Leaf(round);
    volatile long bail = round % 300;
    if (setjmp(gJump) == 0) gSink = Descend(round % 400, bail);
    else total += 3;
  }
  // Indirect calls through one site, linked to one target while the other takes the call
  // cache, for the timer to stop them between the site's compare and its call.
  long through = 0;
  for (long i = 0; i < 400000; ++i) through = CallThrough(i & 7 ? AddOne : TimesTwo, through) % 1000003;
  setitimer(ITIMER_PROF, &off, NULL);
  signal(SIGPROF, SIG_DFL);
  printf("calls under a timer: %ld, handler sum %ld, indirect calls %ld\n", total, (long)gTickSum, through);
}

static void DeepRecursion(void) {
  static const long kDepths[] = {200, 255, 256, 257, 258, 511, 512, 513, 1000, 50000};
  for (size_t d = 0; d < sizeof kDepths / sizeof kDepths[0]; ++d) {
    long total = 0;
    for (int round = 0; round < 4; ++round) total += Sum(kDepths[d] + round);
    printf("recursion to depth %ld: %ld\n", kDepths[d], total);
  }
}

// Fills a page with "mov $value, %eax; ret".
static void WriteReturner(unsigned char* code, int value) {
  code[0] = 0xb8;
  memcpy(code + 1, &value, 4);
  code[5] = 0xc3;
}

static void* CallInThread(void* arg) {
  const long id = (long)(intptr_t)arg;
  long total = 0;
  for (long i = 0; i < 20000; ++i) total = CallThrough(id & 1 ? TimesTwo : AddOne, total % 1000003 + id);
  return (void*)(intptr_t)total;
}

// An indirect call site keeps its last target to compare with: it must follow a target
// that alternates, one whose code is rewritten in place, unmapped and mapped again with
// other code at the same address, and threads calling through it to different targets.
static void IndirectCallTargets(void) {
  long total = 0;
  for (long i = 0; i < 3000; ++i) total = CallThrough(i % 3 == 0 ? TimesTwo : AddOne, total) % 1000003;
  printf("alternating targets: %ld\n", total);

  unsigned char* code = mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (code == MAP_FAILED) return;
  long (*returner)(long) = (long (*)(long))(void*)code;
  for (int value = 1; value <= 3; ++value) {
    // The first two rounds rewrite the code in place; the third maps new code there.
    if (value == 3) {
      munmap(code, 4096);
      if (mmap(code, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != code) return;
    }
    WriteReturner(code, 100 * value);
    total = 0;
    for (long i = 0; i < 2000; ++i) total += CallThrough(returner, i) + CallThrough(AddOne, i);
    printf("code %d at one address: %ld\n", value, total);
  }
  munmap(code, 4096);

  pthread_t t[kThreads];
  for (long i = 0; i < kThreads; ++i) pthread_create(&t[i], NULL, CallInThread, (void*)(intptr_t)i);
  for (long i = 0; i < kThreads; ++i) {
    void* r;
    pthread_join(t[i], &r);
    printf("thread %ld calling through one site: %ld\n", i, (long)(intptr_t)r);
  }
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  IndirectCallTargets();
  RewrittenReturns();
  FlagsAcrossCalls();
  FlagsLeftToOthers();
  LongjmpOut();
  SignalsElsewhere();
  DeepRecursion();
  ThreadsSideBySide();
  ForkInRecursion();
  TimerDuringCalls();
  NonCanonicalTargets();
  return 0;
}
