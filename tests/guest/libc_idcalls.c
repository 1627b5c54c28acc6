// The id calls that return at once (getpid, getppid, getuid and the like), made with the
// raw syscall instruction: their answers against /proc's and another thread's; the 32-bit
// pid arguments of getpgid and getsid with garbage in the upper half, and the argument
// getpgrp ignores; the MXCSR exception flags across such a call and across other calls;
// and a stream of timer signals landing on a loop of getppid calls, where the handler
// checks the interrupted state as the kernel leaves it: right after the syscall RAX holds
// the result, on the syscall itself the number. How many signals land where depends on
// timing and does not print.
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

// The loop's syscall instruction and the one after it, for the handler.
extern const char GetppidLoopCall[], GetppidLoopAfter[];
long GetppidLoop(long count, long expected);
__asm__(
    ".text\n.globl GetppidLoop\n.type GetppidLoop,@function\nGetppidLoop:\n"
    "  mov %rdi, %rcx\n"
    "  mov %rcx, %r8\n"
    "1:\n"
    "  mov $" "110" ", %eax\n"
    ".globl GetppidLoopCall\nGetppidLoopCall:\n"
    "  syscall\n"
    ".globl GetppidLoopAfter\nGetppidLoopAfter:\n"
    "  cmp %rsi, %rax\n"
    "  jne 2f\n"
    "  dec %r8\n"
    "  jnz 1b\n"
    "  xor %eax, %eax\n"
    "  ret\n"
    "2:\n"
    "  mov %r8, %rax\n"
    "  ret\n");

static volatile long gExpectedPpid;
static volatile int gSignals, gBadFrames;

static void OnAlarm(int sig, siginfo_t* info, void* ctx) {
  (void)sig;
  (void)info;
  const ucontext_t* uc = ctx;
  const uint64_t rip = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
  const long rax = (long)uc->uc_mcontext.gregs[REG_RAX];
  if (rip == (uint64_t)GetppidLoopAfter && rax != gExpectedPpid) ++gBadFrames;
  if (rip == (uint64_t)GetppidLoopCall && rax != SYS_getppid) ++gBadFrames;
  ++gSignals;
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
  for (int round = 0; round < 50 && left == 0 && gSignals < 20; ++round) left = GetppidLoop(20000, gExpectedPpid);
  const struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, NULL);
  printf("getppid under timer signals: %s, handler frames %s, signals %s\n",
         left == 0 ? "every result right" : "a WRONG result", gBadFrames == 0 ? "right" : "WRONG",
         gSignals > 0 ? "arrived" : "never arrived");
}

int main(void) {
  CheckIds();
  CheckThreadIds();
  CheckPidArguments();
  CheckFlagsAcrossCalls();
  CheckSignalsOnCalls();
  return 0;
}
