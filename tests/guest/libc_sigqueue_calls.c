// A thread that keeps entering and leaving system calls against a second thread that
// sigqueues real-time signals at it, each with its sequence number: every signal must run
// the handler once, in the order sent (the kernel queues real-time signals, it never merges
// them), and a signal sent while the first thread waits in a call, or is about to enter one,
// must end that wait.
// 1. Lockstep: the sender sends one signal and waits, without a time limit, until the
//    handler has taken it, while the receiver sits in a blocking read of an empty pipe (in
//    turn with calls that return at once); a signal that the runtime notes but does not
//    act on before the read enters the kernel leaves both threads waiting for ever. Without
//    SA_RESTART the read ends in EINTR, its handler run by then; with it the read is
//    restarted and never does.
// 2. Storm: the sender queues signals as fast as the kernel takes them (a full queue, EAGAIN,
//    waits its turn) while the receiver runs a mix of quick calls (getppid, its answer
//    checked), calls the runtime handles itself (clock_gettime, a non-blocking read of the
//    empty pipe) and short sleeps (nanosleep, ppoll with a timeout, both ending early in
//    EINTR, their handler run by then).
// 3. The same with quick calls alone, which then take most signals on their way back.
// How many signals land in which call depends on timing and does not print.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { kLockstep = 300, kStorm = 20000, kQuick = 5000 };

static int gSig;
static pid_t gReceiver;
static int gPipe[2];
static volatile int gStop;
static volatile long gHandled;
static volatile long gOutOfOrder;
static volatile long gSent;

static void OnSignal(int sig, siginfo_t* info, void* context) {
  (void)sig;
  (void)context;
  if (info->si_value.sival_int != gHandled + 1) ++gOutOfOrder;
  ++gHandled;
}

static void Install(int flags) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&sa.sa_mask);
  sigaction(gSig, &sa, NULL);
}

// Sends one signal to the receiving thread; false when the queue is full.
static int Send(long seq) {
  siginfo_t si;
  memset(&si, 0, sizeof si);
  si.si_signo = gSig;
  si.si_code = SI_QUEUE;
  si.si_pid = getpid();
  si.si_uid = getuid();
  si.si_value.sival_int = (int)seq;
  return syscall(SYS_rt_tgsigqueueinfo, getpid(), gReceiver, gSig, &si) == 0;
}

static void* LockstepSender(void* arg) {
  (void)arg;
  for (long i = 1; i <= kLockstep; ++i) {
    while (!Send(i)) sched_yield();
    while (gHandled < i) sched_yield();
  }
  gStop = 1;
  (void)!write(gPipe[1], "x", 1);
  return NULL;
}

static long gStormCount;

static void* StormSender(void* arg) {
  (void)arg;
  for (long i = 1; i <= gStormCount; ++i) {
    while (!Send(i)) sched_yield();
    gSent = i;
  }
  gStop = 1;
  return NULL;
}

// The sender inherits the signal blocked, so that only the receiver (this thread) takes it.
static pthread_t StartSender(void* (*body)(void*)) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, gSig);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  pthread_t t;
  pthread_create(&t, NULL, body, NULL);
  pthread_sigmask(SIG_SETMASK, &old, NULL);
  return t;
}

static void Lockstep(int flags, const char* label) {
  gHandled = gOutOfOrder = 0;
  gStop = 0;
  Install(flags);
  pthread_t t = StartSender(LockstepSender);
  long eintr = 0, early = 0, other = 0, rounds = 0;
  char c;
  for (;;) {
    const long before = gHandled;
    const ssize_t r = read(gPipe[0], &c, 1);
    if (r == 1) break;
    if (r < 0 && errno == EINTR) {
      ++eintr;
      // The handler runs before the interrupted call returns.
      if (gHandled == before) ++early;
    } else {
      ++other;
    }
    if (++rounds % 2) syscall(SYS_getppid);
  }
  pthread_join(t, NULL);
  // Without SA_RESTART how many reads the signals interrupted depends on where each landed.
  printf("%s: %d signals handled %ld, out of order %ld, read errors other than EINTR %ld, EINTR before "
         "the handler %ld%s\n", label, kLockstep, gHandled, gOutOfOrder, other, early,
         !(flags & SA_RESTART) ? "" : eintr == 0 ? ", no EINTR" : ", EINTR seen");
}

// Quick calls alone: the receiver spends its time in them, most signals land on their way
// back.
static void QuickStorm(void) {
  gHandled = gOutOfOrder = gSent = 0;
  gStop = 0;
  gStormCount = kQuick;
  Install(SA_RESTART);
  pthread_t t = StartSender(StormSender);
  const long ppid = getppid();
  long wrong = 0;
  while (!gStop || gHandled < gSent)
    if (syscall(SYS_getppid) != ppid) ++wrong;
  pthread_join(t, NULL);
  printf("quick calls: %d signals sent %ld, handled %ld, out of order %ld, wrong answers %ld\n", kQuick, gSent,
         gHandled, gOutOfOrder, wrong);
}

static void Storm(void) {
  gHandled = gOutOfOrder = gSent = 0;
  gStop = 0;
  gStormCount = kStorm;
  Install(SA_RESTART);
  fcntl(gPipe[0], F_SETFL, O_NONBLOCK);
  pthread_t t = StartSender(StormSender);
  const long ppid = getppid();
  long bad = 0, early = 0;
  for (unsigned i = 0; !gStop || gHandled < gSent; ++i) {
    char c;
    struct timespec ts;
    const long before = gHandled;
    switch (i % 6) {
      case 0:
      case 1:
        // A signal that lands on the call's way back must leave its result in RAX.
        if (syscall(SYS_getppid) != ppid) ++bad;
        break;
      case 2: syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts); break;
      case 3:
        if (read(gPipe[0], &c, 1) != -1 || (errno != EAGAIN && errno != EINTR)) ++bad;
        break;
      case 4: {
        const struct timespec shortSleep = {0, 20000};
        if (nanosleep(&shortSleep, NULL) != 0) {
          if (errno != EINTR) ++bad;
          else if (gHandled == before) ++early;
        }
        break;
      }
      default: {
        const struct timespec shortWait = {0, 20000};
        struct pollfd p = {gPipe[0], POLLIN, 0};
        if (ppoll(&p, 1, &shortWait, NULL) != 0) {
          if (errno != EINTR) ++bad;
          else if (gHandled == before) ++early;
        }
        break;
      }
    }
  }
  pthread_join(t, NULL);
  printf("storm: %d signals sent %ld, handled %ld, out of order %ld, failed calls %ld, EINTR before the "
         "handler %ld\n", kStorm, gSent, gHandled, gOutOfOrder, bad, early);
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  gSig = SIGRTMIN + 3;
  gReceiver = (pid_t)syscall(SYS_gettid);
  if (pipe(gPipe) != 0) return 1;
  Lockstep(0, "lockstep without SA_RESTART");
  Lockstep(SA_RESTART, "lockstep with SA_RESTART");
  QuickStorm();
  Storm();
  return 0;
}
