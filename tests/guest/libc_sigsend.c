// The siginfo a handler receives from each way of sending a signal: kill, raise (tgkill),
// tkill, sigqueue with a value, rt_sigqueueinfo and rt_tgsigqueueinfo with a code of the
// sender's choosing (a fault-kind signal among them), a kill from a child process, and
// real-time signals queued while blocked, which arrive once each, in order, with their
// values, while a standard signal sent twice while blocked arrives once.
// Ids print as comparisons with getpid, getuid and the child's pid.
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static pid_t gChild;
static char gLog[512];

static void OnSignal(int sig, siginfo_t* info, void* context) {
  char line[160];
  if (sig == SIGSEGV) {
    snprintf(line, sizeof line, "  sig %d signo %d code %d errno %d addr %p\n", sig, info->si_signo,
             info->si_code, info->si_errno, info->si_addr);
    strncat(gLog, line, sizeof gLog - strlen(gLog) - 1);
    return;
  }
  const char* pid = info->si_pid == getpid() ? "self" : info->si_pid == gChild ? "child" : "other";
  snprintf(line, sizeof line, "  sig %d signo %d code %d errno %d pid %s uid-self %d value %d\n", sig,
           info->si_signo, info->si_code, info->si_errno, pid, info->si_uid == getuid(),
           info->si_code == SI_QUEUE || info->si_code < -6 ? info->si_value.sival_int : 0);
  strncat(gLog, line, sizeof gLog - strlen(gLog) - 1);
  (void)context;
}

static void Flush(const char* what) {
  printf("%s\n%s", what, gLog);
  gLog[0] = 0;
}

static void Install(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, NULL);
}

static siginfo_t Info(int sig, int code, int value) {
  siginfo_t si;
  memset(&si, 0, sizeof si);
  si.si_signo = sig;
  si.si_code = code;
  si.si_pid = getpid();
  si.si_uid = getuid();
  si.si_value.sival_int = value;
  return si;
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  const int rt = SIGRTMIN + 2;
  Install(SIGUSR1);
  Install(SIGSEGV);
  Install(rt);

  kill(getpid(), SIGUSR1);
  Flush("kill");
  raise(SIGUSR1);
  Flush("raise");
  syscall(SYS_tkill, (int)syscall(SYS_gettid), SIGUSR1);
  Flush("tkill");
  sigqueue(getpid(), SIGUSR1, (union sigval){.sival_int = 4242});
  Flush("sigqueue");
  siginfo_t si = Info(SIGUSR1, -60, 77);
  printf("rt_sigqueueinfo: %ld\n", syscall(SYS_rt_sigqueueinfo, getpid(), SIGUSR1, &si));
  Flush("  delivered");
  si = Info(SIGUSR1, -61, 78);
  si.si_errno = 5;
  printf("rt_tgsigqueueinfo: %ld\n",
         syscall(SYS_rt_tgsigqueueinfo, getpid(), (int)syscall(SYS_gettid), SIGUSR1, &si));
  Flush("  delivered");
  si = Info(SIGSEGV, SEGV_MAPERR, 0);
  si.si_addr = (void*)0x1000;
  printf("rt_sigqueueinfo SIGSEGV: %ld\n", syscall(SYS_rt_sigqueueinfo, getpid(), SIGSEGV, &si));
  Flush("  delivered");

  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, rt);
  sigprocmask(SIG_BLOCK, &block, &old);
  for (int v = 1; v <= 3; ++v) sigqueue(getpid(), rt, (union sigval){.sival_int = v * 11});
  kill(getpid(), SIGUSR1);
  kill(getpid(), SIGUSR1);
  sigprocmask(SIG_SETMASK, &old, NULL);
  Flush("queued while blocked");

  // A child's kill: the parent waits for it blocked, so nothing races the print.
  sigprocmask(SIG_BLOCK, &block, &old);
  gChild = fork();
  if (gChild == 0) {
    kill(getppid(), SIGUSR1);
    sigqueue(getppid(), rt, (union sigval){.sival_int = 99});
    _exit(0);
  }
  int status;
  waitpid(gChild, &status, 0);
  sigprocmask(SIG_SETMASK, &old, NULL);
  Flush("from a child");
  return 0;
}
