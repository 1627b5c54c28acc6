// Timers: setitimer and getitimer for ITIMER_REAL, ITIMER_VIRTUAL (which zorrun emulates
// while its own profiling timer holds the host's) and ITIMER_PROF, each firing its signal
// with the interval re-arming it; the old value setitimer hands back; alarm's rounding of
// the time left to whole seconds; POSIX timers with SIGEV_SIGNAL, SIGEV_THREAD_ID,
// SIGEV_NONE and no sigevent, with the siginfo each delivers; bad arguments.
// Times print only as bounds (remaining time at most what was set, and above zero).
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static volatile int gFired[65];
static volatile int gCode, gValue;

static void OnSignal(int sig, siginfo_t* info, void* context) {
  ++gFired[sig];
  gCode = info->si_code;
  gValue = info->si_value.sival_int;
  (void)context;
}

static void Install(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, NULL);
}

// Waits until sig has fired n times in all. The caller keeps sig blocked, so a signal
// cannot slip in between the check and the wait.
static void WaitFor(int sig, int n) {
  sigset_t open;
  sigprocmask(SIG_BLOCK, NULL, &open);
  sigdelset(&open, sig);
  while (gFired[sig] < n) sigsuspend(&open);
}

static long Usec(struct timeval t) { return t.tv_sec * 1000000L + t.tv_usec; }

// Burns CPU time until sig has fired n times (the virtual and profiling timers count only
// time spent running).
static void SpinUntil(int sig, int n) {
  volatile unsigned long x = 0;
  while (gFired[sig] < n) ++x;
}

static void Itimer(int which, const char* name, int sig) {
  Install(sig);
  gFired[sig] = 0;
  // The timer is read back before anything is printed, and its first expiry leaves room for
  // a slow first run of getitimer (a run whose every new translation is slow, under test
  // points): a timer that fired before getitimer and whose signal is not yet taken reads 0.
  struct itimerval set = {{0, 20000}, {0, 300000}}, old, now;
  errno = 0;
  const int rc = setitimer(which, &set, &old);
  getitimer(which, &now);
  printf("%s: setitimer %d", name, rc);
  printf(", old %ld/%ld", Usec(old.it_interval), Usec(old.it_value));
  // The CPU-time timers may report a little more than was set (they count in ticks).
  printf(", interval %ld, armed %d\n", Usec(now.it_interval), Usec(now.it_value) > 0);
  SpinUntil(sig, 3);
  struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(which, &off, &old);
  printf("  fired 3 times: code %d; stopping returns interval %ld, value in (0, 20000] %d\n", gCode,
         Usec(old.it_interval), Usec(old.it_value) > 0 && Usec(old.it_value) <= 20000);
  getitimer(which, &now);
  printf("  now %ld/%ld\n", Usec(now.it_interval), Usec(now.it_value));
}

static void Alarm(void) {
  printf("alarm\n");
  signal(SIGALRM, SIG_IGN);
  const struct {
    long usec;
  } kCases[] = {{5000000}, {1750000}, {2250000}, {300000}, {0}};
  for (unsigned i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    struct itimerval t = {{0, 0}, {kCases[i].usec / 1000000, kCases[i].usec % 1000000}};
    setitimer(ITIMER_REAL, &t, NULL);
    printf("  after %ld us set, alarm(0) returns %u\n", kCases[i].usec, alarm(0));
  }
  unsigned a = alarm(7), b = alarm(3), c = alarm(0);
  printf("  alarm(7) %u, alarm(3) %u, alarm(0) %u\n", a, b, c);
}

static void Posix(void) {
  printf("POSIX timers\n");
  const int sig = SIGRTMIN + 1;
  Install(sig);
  Install(SIGALRM);
  struct itimerspec go = {{0, 0}, {0, 10000000}}, cur;
  timer_t t;
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, sig);
  sigaddset(&both, SIGALRM);
  sigprocmask(SIG_BLOCK, &both, NULL);

  struct sigevent ev;
  memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = sig;
  ev.sigev_value.sival_int = 1234;
  printf("  SIGEV_SIGNAL: create %d", timer_create(CLOCK_MONOTONIC, &ev, &t));
  printf(" settime %d", timer_settime(t, 0, &go, NULL));
  WaitFor(sig, 1);
  printf(" fired: code %d value %d overrun %d\n", gCode, gValue, timer_getoverrun(t));
  timer_delete(t);

  memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = sig;
  ev.sigev_value.sival_int = 5678;
  ev._sigev_un._tid = (int)syscall(SYS_gettid);
  printf("  SIGEV_THREAD_ID: create %d", timer_create(CLOCK_MONOTONIC, &ev, &t));
  timer_settime(t, 0, &go, NULL);
  WaitFor(sig, 2);
  printf(" fired: code %d value %d\n", gCode, gValue);
  timer_delete(t);
  ev._sigev_un._tid = 0x7ffffff0;
  errno = 0;
  int r = timer_create(CLOCK_MONOTONIC, &ev, &t);
  printf("  SIGEV_THREAD_ID to no thread: %d %s\n", r, errno == EINVAL ? "EINVAL" : strerror(errno));

  memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_NONE;
  printf("  SIGEV_NONE: create %d", timer_create(CLOCK_MONOTONIC, &ev, &t));
  struct itimerspec longer = {{0, 0}, {5, 0}};
  timer_settime(t, 0, &longer, NULL);
  timer_gettime(t, &cur);
  printf(" running %d\n", cur.it_value.tv_sec <= 5 && (cur.it_value.tv_sec > 0 || cur.it_value.tv_nsec > 0));
  timer_delete(t);

  // No sigevent: SIGALRM with the kernel's timer id as value (the raw calls: the C
  // library's timer_t is its own).
  gFired[SIGALRM] = 0;
  int id = -1;
  printf("  no sigevent: create %ld", syscall(SYS_timer_create, CLOCK_MONOTONIC, NULL, &id));
  syscall(SYS_timer_settime, id, 0, &go, NULL);
  WaitFor(SIGALRM, 1);
  printf(" fired SIGALRM: code %d value-is-id %d\n", gCode, gValue == id);
  syscall(SYS_timer_delete, id);

  memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = 65;
  errno = 0;
  r = timer_create(CLOCK_MONOTONIC, &ev, &t);
  printf("  signal 65: %d %s\n", r, errno == EINVAL ? "EINVAL" : strerror(errno));
  errno = 0;
  r = (int)syscall(SYS_timer_create, CLOCK_MONOTONIC, NULL, NULL);
  printf("  null timer id: %d %s\n", r, errno == EFAULT ? "EFAULT" : strerror(errno));
  errno = 0;
  r = (int)syscall(SYS_timer_create, 12345, NULL, &t);
  printf("  bad clock: %d %s\n", r, errno == EINVAL ? "EINVAL" : strerror(errno));
  sigprocmask(SIG_UNBLOCK, &both, NULL);
}

static void BadItimer(void) {
  struct itimerval t;
  errno = 0;
  int r = setitimer(7, NULL, &t);
  printf("setitimer(7): %d %s\n", r, errno == EINVAL ? "EINVAL" : strerror(errno));
  errno = 0;
  r = (int)syscall(SYS_getitimer, ITIMER_VIRTUAL, (void*)8);
  printf("getitimer to a bad address: %d %s\n", r, errno == EFAULT ? "EFAULT" : strerror(errno));
  errno = 0;
  r = (int)syscall(SYS_setitimer, ITIMER_REAL, (void*)8, NULL);
  printf("setitimer from a bad address: %d %s\n", r, errno == EFAULT ? "EFAULT" : strerror(errno));
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  Itimer(ITIMER_REAL, "ITIMER_REAL", SIGALRM);
  Itimer(ITIMER_VIRTUAL, "ITIMER_VIRTUAL", SIGVTALRM);
  Itimer(ITIMER_PROF, "ITIMER_PROF", SIGPROF);
  Alarm();
  Posix();
  BadItimer();
  return 0;
}
