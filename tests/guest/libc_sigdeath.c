// Dispositions other than a plain handler, each in a child whose end the parent prints:
// default actions that end the process by the signal (sent, raised, from a fault, abort),
// signals ignored explicitly (also while blocked: they stay pending), the ones ignored by
// default, a handler installed without SA_RESTORER through the raw system call, a frame
// that does not fit on an unwritable alternate stack (a SIGSEGV of SI_KERNEL instead, or
// death when nothing catches it), a frame at the bottom of a stack grown far past its first
// mapping, and stack overflow caught on an alternate stack. The program itself then ends
// by SIGTERM. Children that die of a fault send their standard error to /dev/null: only
// the status is compared, not the runtime's crash report.
#define _GNU_SOURCE
#include <alloca.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

static void Quiet(void) {
  int fd = open("/dev/null", O_WRONLY);
  dup2(fd, 2);
}

static void Run(const char* name, void (*body)(void)) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status))
    printf("%s: killed by signal %d\n", name, WTERMSIG(status));
  else
    printf("%s: exit %d\n", name, WEXITSTATUS(status));
}

static void Say(const char* text) { write(1, text, strlen(text)); }

static void KillTerm(void) { kill(getpid(), SIGTERM); Say("  survived\n"); }
static void RaiseUsr1(void) { raise(SIGUSR1); Say("  survived\n"); }
static void AlarmDefault(void) {
  struct itimerval t = {{0, 0}, {0, 50000}};
  setitimer(ITIMER_REAL, &t, NULL);
  pause();
  Say("  survived\n");
}
static void Abort(void) { Quiet(); abort(); }
static int* volatile gBad = (int*)16;
static void FaultDefault(void) {
  Quiet();
  *gBad = 1;
}
static void FaultBlocked(void) {
  // A fault the mask blocks still ends the process by the fault's signal.
  Quiet();
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGSEGV);
  sigprocmask(SIG_BLOCK, &s, NULL);
  *gBad = 1;
}

static void Ignored(void) {
  signal(SIGUSR1, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  raise(SIGUSR1);
  kill(getpid(), SIGTERM);
  sigset_t s, pending;
  sigemptyset(&s);
  sigaddset(&s, SIGUSR2);
  sigprocmask(SIG_BLOCK, &s, NULL);
  signal(SIGUSR2, SIG_IGN);
  raise(SIGUSR2);
  sigpending(&pending);
  printf("  ignored and blocked stays pending: %d\n", sigismember(&pending, SIGUSR2));
  // Unblocked while still ignored: it goes.
  sigprocmask(SIG_UNBLOCK, &s, NULL);
  sigpending(&pending);
  printf("  after unblocking: %d\n", sigismember(&pending, SIGUSR2));
  const int kDefaultIgnored[] = {SIGCHLD, SIGWINCH, SIGURG, SIGCONT};
  for (unsigned i = 0; i < 4; ++i) {
    signal(kDefaultIgnored[i], SIG_DFL);
    raise(kDefaultIgnored[i]);
  }
  printf("  still running\n");
  exit(3);
}

// The kernel's sigaction record, as the raw call takes it.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)(void);
  uint64_t mask;
};

static void Handler(int sig) { (void)sig; Say("  handler ran\n"); }

static void NoRestorer(void) {
  struct KernelSigaction k = {Handler, 0, NULL, 0};
  printf("  rt_sigaction: %ld\n", syscall(SYS_rt_sigaction, SIGUSR1, &k, NULL, 8));
  struct KernelSigaction back;
  syscall(SYS_rt_sigaction, SIGUSR1, NULL, &back, 8);
  printf("  reads back: handler-ok %d flags %#lx\n", back.handler == Handler, back.flags);
  raise(SIGUSR1);
  Say("  survived\n");
}

static void OnSegvInfo(int sig, siginfo_t* info, void* context) {
  printf("  SIGSEGV handler: signo %d code %d addr %p\n", sig, info->si_code, info->si_addr);
  (void)context;
  _exit(4);
}

static void UnwritableAltStack(int catchSegv, int segvOnStack) {
  char* alt = mmap(NULL, 16384, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  stack_t ss = {.ss_sp = alt, .ss_size = 16384, .ss_flags = 0};
  sigaltstack(&ss, NULL);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = Handler;
  sa.sa_flags = SA_ONSTACK;
  sigaction(SIGUSR1, &sa, NULL);
  if (catchSegv) {
    sa.sa_sigaction = OnSegvInfo;
    sa.sa_flags = SA_SIGINFO | (segvOnStack ? SA_ONSTACK : 0);
    sigaction(SIGSEGV, &sa, NULL);
  }
  raise(SIGUSR1);
  Say("  survived\n");
}
static void NoFitCaught(void) { UnwritableAltStack(1, 0); }
static void NoFitUncaught(void) {
  Quiet();
  UnwritableAltStack(0, 0);
}
static void NoFitCaughtOnSameStack(void) {
  Quiet();
  UnwritableAltStack(1, 1);
}

static volatile int gDeep;
static void OnUsr2(int sig) {
  gDeep = 1;
  (void)sig;
}

static void __attribute__((noinline)) Deep(size_t bytes) {
  volatile char* p = alloca(bytes);
  // Touch from the top down, as a growing stack is touched.
  for (size_t i = bytes; i >= 4096; i -= 4096) p[i - 4096] = 1;
  raise(SIGUSR2);
  p[0] = 2;
}

static void FrameOnGrownStack(void) {
  struct rlimit r;
  getrlimit(RLIMIT_STACK, &r);
  r.rlim_cur = 64 << 20;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < r.rlim_cur) r.rlim_cur = r.rlim_max;
  printf("  setrlimit: %d\n", setrlimit(RLIMIT_STACK, &r));
  signal(SIGUSR2, OnUsr2);
  Deep(12 << 20);
  printf("  handler ran at 12 MiB down: %d\n", gDeep);
}

static void OnOverflow(int sig, siginfo_t* info, void* context) {
  printf("  overflow: signo %d code %d\n", sig, info->si_code);
  (void)context;
  _exit(5);
}

static volatile int gForever = 1;
static int __attribute__((noinline)) Recurse(int n) {
  volatile char pad[1024];
  pad[0] = (char)n;
  return gForever ? Recurse(n + 1) + pad[0] : 0;
}

static void Overflow(void) {
  static char alt[65536];
  stack_t ss = {.ss_sp = alt, .ss_size = sizeof alt, .ss_flags = 0};
  sigaltstack(&ss, NULL);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnOverflow;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGSEGV, &sa, NULL);
  struct rlimit r = {1 << 20, 1 << 20};
  getrlimit(RLIMIT_STACK, &r);
  r.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_STACK, &r);
  Recurse(0);
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  Run("kill SIGTERM", KillTerm);
  Run("raise SIGUSR1", RaiseUsr1);
  Run("timer", AlarmDefault);
  Run("abort", Abort);
  Run("fault, no handler", FaultDefault);
  Run("fault, blocked", FaultBlocked);
  Run("ignored", Ignored);
  Run("handler without SA_RESTORER", NoRestorer);
  Run("frame does not fit, SIGSEGV caught", NoFitCaught);
  Run("frame does not fit, SIGSEGV not caught", NoFitUncaught);
  Run("frame does not fit, SIGSEGV caught on the same stack", NoFitCaughtOnSameStack);
  Run("frame on a grown stack", FrameOnGrownStack);
  Run("stack overflow", Overflow);
  kill(getpid(), SIGTERM);
  printf("survived SIGTERM\n");
  return 0;
}
