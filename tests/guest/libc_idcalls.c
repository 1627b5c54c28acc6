// The id calls that return at once (getpid, getppid, getuid and the like), made with the
// raw syscall instruction: their answers against /proc's and another thread's; the 32-bit
// pid arguments of getpgid and getsid with garbage in the upper half, and the argument
// getpgrp ignores; the MXCSR exception flags across such a call and across other calls;
// and a stream of timer signals landing on a loop of getppid calls, where the handler
// checks the interrupted state as the kernel leaves it: right after the syscall RAX holds
// the result, on the syscall itself the number, the loop's other registers as it left them,
// and the frame's RIP the start of one of the loop's instructions. The calls also run as a
// hot loop (translated, not only interpreted): the flags an instruction left before the call
// and the MXCSR flags after it, gettid in a thread. How many signals land where depends on
// timing and does not print. With the argument "loop" the program makes 1000 getppid calls
// and nothing else, for a traced run to count.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

static long Raw1(long nr, uint64_t a0) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(nr), "D"(a0) : "rcx", "r11", "memory");
  return r;
}
static long Raw0(long nr) { return Raw1(nr, 0x5a5a5a5a5a5a5a5aull); }

// The value after "Name:\t" in /proc/self/status (the first number of the field).
static long StatusField(const char* name) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == NULL) return -1;
  char line[256];
  long v = -1;
  const size_t n = strlen(name);
  while (fgets(line, sizeof line, f) != NULL)
    if (strncmp(line, name, n) == 0 && line[n] == ':') {
      v = strtol(line + n + 1, NULL, 10);
      break;
    }
  fclose(f);
  return v;
}

static void CheckIds(void) {
  const struct {
    const char* name;
    long nr;
    const char* field;
  } kCases[] = {
      {"getpid", SYS_getpid, "Pid"},   {"getppid", SYS_getppid, "PPid"},
      {"getuid", SYS_getuid, "Uid"},   {"getgid", SYS_getgid, "Gid"},
      {"gettid", SYS_gettid, "Pid"},
  };
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i)
    printf("%-8s %s\n", kCases[i].name,
           Raw0(kCases[i].nr) == StatusField(kCases[i].field) ? "as /proc" : "DIFFERS from /proc");
  printf("geteuid %s getegid %s\n", Raw0(SYS_geteuid) == (long)geteuid() ? "ok" : "WRONG",
         Raw0(SYS_getegid) == (long)getegid() ? "ok" : "WRONG");
}

static void* ThreadIds(void* out) {
  long* ids = out;
  ids[0] = Raw0(SYS_gettid);
  ids[1] = Raw0(SYS_getpid);
  return NULL;
}

static void CheckThreadIds(void) {
  long ids[2];
  pthread_t t;
  pthread_create(&t, NULL, ThreadIds, ids);
  pthread_join(t, NULL);
  const long pid = Raw0(SYS_getpid);
  printf("thread: tid %s, pid %s\n", ids[0] > 0 && ids[0] != pid ? "its own" : "WRONG",
         ids[1] == pid ? "the process's" : "WRONG");
}

static const char* Errno(long r) {
  if (r >= 0) return "ok";
  switch (-r) {
    case ESRCH: return "ESRCH";
    case EINVAL: return "EINVAL";
    case EPERM: return "EPERM";
    default: return "other errno";
  }
}

static void CheckPidArguments(void) {
  const long pid = Raw0(SYS_getpid);
  const long pgid = getpgid(0), sid = getsid(0);
  const struct {
    const char* what;
    uint64_t arg;
  } kArgs[] = {
      {"0", 0},
      {"own pid", (uint64_t)pid},
      {"own pid, upper half set", (uint64_t)pid | 0xdead000000000000ull},
      {"2^32 (0 as a pid_t)", 0x100000000ull},
      {"-1", (uint64_t)-1},
      {"-1 in the lower half only", 0xffffffffull},
      {"no such pid", 0x7ffffff0},
  };
  for (size_t i = 0; i < sizeof kArgs / sizeof kArgs[0]; ++i) {
    const long g = Raw1(SYS_getpgid, kArgs[i].arg), s = Raw1(SYS_getsid, kArgs[i].arg);
    printf("getpgid(%s): %s%s  getsid: %s%s\n", kArgs[i].what, Errno(g), g >= 0 && g != pgid ? " WRONG" : "",
           Errno(s), s >= 0 && s != sid ? " WRONG" : "");
  }
  printf("getpgrp with garbage in rdi: %s\n", Raw1(SYS_getpgrp, 0xffffffffffffffffull) == pgid ? "ok" : "WRONG");
}

static unsigned Mxcsr(void) {
  unsigned m;
  __asm__ volatile("stmxcsr %0" : "=m"(m));
  return m;
}

// Division by zero sets ZE (bit 2); no call clears it.
static void CheckFlagsAcrossCalls(void) {
  const long kCalls[] = {SYS_getppid, SYS_getuid, SYS_umask, SYS_getpriority};
  for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; ++i) {
    unsigned m = 0x1f80;
    __asm__ volatile("ldmxcsr %0" ::"m"(m));
    volatile float zero = 0.0f, one = 1.0f;
    volatile float q = one / zero;
    (void)q;
    const unsigned before = Mxcsr() & 0x3f;
    if (kCalls[i] == SYS_umask) {
      const long old = Raw1(SYS_umask, 022);
      Raw1(SYS_umask, (uint64_t)old);
    } else {
      Raw1(kCalls[i], 0);
    }
    printf("MXCSR flags %02x before call %ld, %02x after\n", before, kCalls[i], Mxcsr() & 0x3f);
  }
}

// IdCallLoop(count, expected, nr): count calls of nr, each checked against expected; 0, or
// the count left at the first other answer. Every instruction of the loop has a label, for
// the handler.
extern const char IdLoopCall[], IdLoopAfter[], IdLoopI0[], IdLoopI1[], IdLoopI2[], IdLoopI3[];
long IdCallLoop(long count, long expected, long nr);
__asm__(
    ".text\n.globl IdCallLoop\n.type IdCallLoop,@function\nIdCallLoop:\n"
    "  mov %rdi, %r8\n"
    ".globl IdLoopI0\nIdLoopI0:\n"
    "  mov %rdx, %rax\n"
    ".globl IdLoopCall\nIdLoopCall:\n"
    "  syscall\n"
    ".globl IdLoopAfter\nIdLoopAfter:\n"
    "  cmp %rsi, %rax\n"
    ".globl IdLoopI1\nIdLoopI1:\n"
    "  jne 2f\n"
    ".globl IdLoopI2\nIdLoopI2:\n"
    "  dec %r8\n"
    ".globl IdLoopI3\nIdLoopI3:\n"
    "  jnz IdLoopI0\n"
    "  xor %eax, %eax\n"
    "  ret\n"
    "2:\n"
    "  mov %r8, %rax\n"
    "  ret\n");

static volatile long gExpectedPpid;
static volatile int gSignals, gBadFrames;
static const long kLoopCount = 2000;
// The timer's signals come every 200 us whatever the program gets done in between: where a
// signal costs more than that (a machine busy elsewhere), the loop between them makes no
// progress. The handler stops the timer at the signals wanted.
static const int kSignalsWanted = 20;

static void OnAlarm(int sig, siginfo_t* info, void* ctx) {
  (void)sig;
  (void)info;
  const ucontext_t* uc = ctx;
  const uint64_t rip = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
  const long rax = (long)uc->uc_mcontext.gregs[REG_RAX];
  if (rip == (uint64_t)IdLoopAfter && rax != gExpectedPpid) ++gBadFrames;
  if (rip == (uint64_t)IdLoopCall && rax != SYS_getppid) ++gBadFrames;
  if (rip >= (uint64_t)IdLoopI0 && rip <= (uint64_t)IdLoopI3) {
    const uint64_t starts[] = {(uint64_t)IdLoopI0, (uint64_t)IdLoopCall, (uint64_t)IdLoopAfter,
                               (uint64_t)IdLoopI1, (uint64_t)IdLoopI2,   (uint64_t)IdLoopI3};
    int known = 0;
    for (size_t i = 0; i < sizeof starts / sizeof starts[0]; ++i) known |= rip == starts[i];
    const long r8 = (long)uc->uc_mcontext.gregs[REG_R8];
    if (!known || uc->uc_mcontext.gregs[REG_RSI] != gExpectedPpid ||
        uc->uc_mcontext.gregs[REG_RDI] != kLoopCount || uc->uc_mcontext.gregs[REG_RDX] != SYS_getppid ||
        r8 < 0 || r8 > kLoopCount)
      ++gBadFrames;
  }
  if (++gSignals == kSignalsWanted) {
    const struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
  }
}

static void CheckSignalsOnCalls(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnAlarm;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, NULL);
  gExpectedPpid = getppid();
  const struct itimerval every = {{0, 200}, {0, 200}};
  setitimer(ITIMER_REAL, &every, NULL);
  long left = 0;
  for (int round = 0; round < 500 && left == 0 && gSignals < kSignalsWanted; ++round) left = IdCallLoop(kLoopCount, gExpectedPpid, SYS_getppid);
  const struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, NULL);
  printf("getppid under timer signals: %s, handler frames %s, signals %s\n",
         left == 0 ? "every result right" : "a WRONG result", gBadFrames == 0 ? "right" : "WRONG",
         gSignals > 0 ? "arrived" : "never arrived");
}

static void* ThreadTidLoop(void* out) {
  long* left = out;
  const long tid = Raw0(SYS_gettid);
  *left = IdCallLoop(5000, tid, SYS_gettid);
  return NULL;
}

// Two threads each calling gettid in a hot loop get their own tid every time.
static void CheckThreadLoops(void) {
  long left[2] = {-1, -1};
  pthread_t t[2];
  for (int i = 0; i < 2; ++i) pthread_create(&t[i], NULL, ThreadTidLoop, &left[i]);
  for (int i = 0; i < 2; ++i) pthread_join(t[i], NULL);
  printf("gettid loops in two threads: %s\n", left[0] == 0 && left[1] == 0 ? "their own tid every time" : "WRONG");
}

// The flags a compare leaves, read back right after a call (an instruction that does not
// change them in between): the kernel keeps them across the call.
static uint64_t FlagsAcross(long nr, long a, long b) {
  uint64_t flags;
  long rax = nr;
  __asm__ volatile("cmp %3, %2\n\tsyscall\n\tpushfq\n\tpopq %1"
                   : "+a"(rax), "=r"(flags)
                   : "r"(a), "r"(b)
                   : "rcx", "r11", "memory", "cc");
  return flags & 0x8d5;  // OF SF ZF AF PF CF
}

static uint64_t FlagsOfCompare(long a, long b) {
  uint64_t flags;
  __asm__ volatile("cmp %2, %1\n\tpushfq\n\tpopq %0" : "=r"(flags) : "r"(a), "r"(b) : "cc");
  return flags & 0x8d5;
}

static void CheckFlagsKeptInLoops(void) {
  const struct {
    long a, b;
  } kCompares[] = {{1, 1}, {1, 2}, {2, 1}, {0x7fffffffffffffffl, -1}, {-1, 0x7fffffffffffffffl}, {0x10, 0x1}};
  const long kCalls[] = {SYS_getppid, SYS_getuid, SYS_umask};
  int wrong = 0;
  for (int round = 0; round < 200; ++round)
    for (size_t c = 0; c < sizeof kCompares / sizeof kCompares[0]; ++c)
      for (size_t k = 0; k < sizeof kCalls / sizeof kCalls[0]; ++k)
        wrong += FlagsAcross(kCalls[k], kCompares[c].a, kCompares[c].b) != FlagsOfCompare(kCompares[c].a, kCompares[c].b);
  printf("flags across calls in a hot loop: %s\n", wrong == 0 ? "kept" : "CHANGED");
}

// The MXCSR exception flags a division set before each call, and the ones it sets after,
// across many calls.
static void CheckMxcsrInLoops(void) {
  int wrong = 0;
  for (int round = 0; round < 500; ++round) {
    unsigned m = 0x1f80;
    __asm__ volatile("ldmxcsr %0" ::"m"(m));
    volatile float zero = 0.0f, one = 1.0f, big = 3e38f;
    volatile float q = one / zero;
    Raw0(SYS_getppid);
    wrong += (Mxcsr() & 0x3f) != 0x04;
    q = big * big;
    Raw0(SYS_getuid);
    wrong += (Mxcsr() & 0x3f) != 0x2c;
    (void)q;
  }
  printf("MXCSR flags across calls in a hot loop: %s\n", wrong == 0 ? "kept" : "LOST");
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "loop") == 0) return IdCallLoop(1000, getppid(), SYS_getppid) == 0 ? 0 : 1;
  CheckIds();
  CheckThreadIds();
  CheckPidArguments();
  CheckFlagsAcrossCalls();
  CheckSignalsOnCalls();
  CheckThreadLoops();
  CheckFlagsKeptInLoops();
  CheckMxcsrInLoops();
  return 0;
}
