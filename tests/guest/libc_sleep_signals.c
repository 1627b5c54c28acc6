// Sleeps that a caught signal interrupts, made while signals of the runtime's own may come
// as well (tests/vm/optlink.sh runs this under frequent runtime ticks): a sleep is never
// made again after a handler, with SA_RESTART or without; it ends in EINTR with the time
// left in rem. A sleep that only the runtime's signals interrupt goes on for the time left
// and ends in 0.
//
// A child stops the sleeping parent, sends it SIGUSR1, waits a while and continues it, so
// that whatever else comes in the stopped time (the runtime's tick) is pending together
// with SIGUSR1 when the parent runs again. The kernel takes the time left when the stop
// interrupts the sleep: rem lies within the request, and a sleep made again in full would
// end in 0 after it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "proc_state.h"

enum { kStoppedMs = 300 };
static const long kRequestSec = 10;
static volatile sig_atomic_t handled;

static void on_usr1(int sig) {
  (void)sig;
  handled++;
}

static void sleep_ms(int ms) {
  struct timespec t = {0, ms * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Whether the process blocks in a sleep: the number /proc shows is the running kernel's,
// x86-64's nanosleep and clock_nanosleep natively, AArch64's under the translator.
static int in_sleep(pid_t pid) {
  char buf[64];
  if (!proc_read(pid, "syscall", buf, sizeof buf)) return 0;
  const long nr = strtol(buf, NULL, 10);
  return state_of(pid) == 'S' && (nr == 35 || nr == 230 || nr == 101 || nr == 115);
}

static void interrupter(pid_t parent) {
  for (int i = 0; i < 10000 && !in_sleep(parent); ++i) sleep_ms(1);
  kill(parent, SIGSTOP);
  for (int i = 0; i < 10000 && state_of(parent) != 'T'; ++i) sleep_ms(1);
  kill(parent, SIGUSR1);
  sleep_ms(kStoppedMs);
  kill(parent, SIGCONT);
  _exit(0);
}

enum Call { kNanosleep, kClockRelative, kClockAbsolute };

static long make_sleep(enum Call call, struct timespec* rem) {
  struct timespec t = {kRequestSec, 0};
  switch (call) {
    case kNanosleep: return nanosleep(&t, rem);
    case kClockRelative: {
      int e = clock_nanosleep(CLOCK_MONOTONIC, 0, &t, rem);
      errno = e;
      return e == 0 ? 0 : -1;
    }
    default: {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      t.tv_sec += now.tv_sec;
      t.tv_nsec = now.tv_nsec;
      int e = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, rem);
      errno = e;
      return e == 0 ? 0 : -1;
    }
  }
}

static void interrupted_phase(const char* what, enum Call call, int flags) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_usr1;
  sa.sa_flags = flags;
  sigaction(SIGUSR1, &sa, NULL);
  handled = 0;
  fflush(stdout);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) interrupter(parent);
  // A rem the call must not write keeps this mark.
  struct timespec rem = {-1, -1};
  errno = 0;
  long r = make_sleep(call, &rem);
  int err = errno;
  int status = 0;
  waitpid(pid, &status, 0);
  const long long left_ns = rem.tv_sec * 1000000000LL + rem.tv_nsec;
  const char* rem_is = rem.tv_sec == -1 && rem.tv_nsec == -1 ? "untouched"
                       : left_ns > 0 && left_ns <= kRequestSec * 1000000000LL ? "within the request"
                                                             : "out of range";
  printf("%s: %ld %s, handler ran %d, rem %s\n", what, r, r == 0 ? "" : err == EINTR ? "EINTR" : strerror(err),
         (int)handled, rem_is);
}

int main(void) {
  interrupted_phase("clock_nanosleep, SA_RESTART", kClockRelative, SA_RESTART);
  interrupted_phase("clock_nanosleep, no SA_RESTART", kClockRelative, 0);
  interrupted_phase("clock_nanosleep absolute, SA_RESTART", kClockAbsolute, SA_RESTART);
  interrupted_phase("nanosleep, SA_RESTART", kNanosleep, SA_RESTART);
  interrupted_phase("nanosleep, no SA_RESTART", kNanosleep, 0);
  // Nothing but the runtime's own signals: the whole sleep, then 0 and rem untouched.
  struct timespec t = {0, 200000000L}, rem = {-1, -1};
  errno = 0;
  long r = nanosleep(&t, &rem);
  printf("nanosleep alone: %ld %s, rem %s\n", r, r == 0 ? "" : strerror(errno),
         rem.tv_sec == -1 ? "untouched" : "written");
  return 0;
}
