// System calls a signal interrupts: a read on an empty pipe blocked when SIGALRM arrives
// (a child sends it once /proc shows the parent asleep)
// fails with EINTR when the handler lacks SA_RESTART and is restarted, returning the data
// a child writes later, when it has it. Then a child sends a stream of signals while the
// parent reads one byte after each from a pipe: whenever a signal lands, before the read
// starts or during it, the read either completes with the right byte or (without
// SA_RESTART) reports EINTR and is tried again; no byte is lost or repeated and no other
// error appears. Counts of interruptions depend on timing and do not print.
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile int gSignals;

static void OnSignal(int sig) {
  ++gSignals;
  (void)sig;
}

static void Install(int sig, int flags) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, NULL);
}

static void Sleep(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Whether the process is in an interruptible sleep, as /proc shows it.
static int Sleeping(pid_t pid) {
  char path[64], text[256];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  const char* close = strrchr(text, ')');
  return close != NULL && close[1] == ' ' && close[2] == 'S';
}

static void BlockedRead(int restart) {
  int fds[2];
  pipe(fds);
  Install(SIGALRM, restart ? SA_RESTART : 0);
  gSignals = 0;
  const pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // SIGALRM once the parent has slept in its read for a while, the data long after.
    while (!Sleeping(parent) || (Sleep(100), !Sleeping(parent))) Sleep(20);
    kill(parent, SIGALRM);
    Sleep(500);
    write(fds[1], "late", 4);
    _exit(0);
  }
  close(fds[1]);
  char buf[16];
  errno = 0;
  long n = read(fds[0], buf, sizeof buf);
  int e = errno;
  printf("%s: read %ld %s, handler ran %d\n", restart ? "SA_RESTART" : "no SA_RESTART", n,
         n < 0 ? (e == EINTR ? "EINTR" : strerror(e)) : "", gSignals);
  if (n > 0) printf("  data %.*s\n", (int)n, buf);
  else printf("  then: %ld\n", read(fds[0], buf, sizeof buf));
  waitpid(child, NULL, 0);
  close(fds[0]);
}

static void Stream(int restart) {
  enum { kBytes = 400 };
  int data[2], ack[2];
  pipe(data);
  pipe(ack);
  Install(SIGUSR1, restart ? SA_RESTART : 0);
  gSignals = 0;
  pid_t child = fork();
  if (child == 0) {
    close(data[0]);
    close(ack[1]);
    for (int i = 0; i < kBytes; ++i) {
      char c = (char)('a' + i % 26);
      // Signals around every byte: before the parent's read, and while it may block.
      kill(getppid(), SIGUSR1);
      if (i % 3 == 0) {
        for (volatile int spin = 0; spin < 2000; ++spin) {
        }
        kill(getppid(), SIGUSR1);
      }
      write(data[1], &c, 1);
      if (i % 50 == 49) read(ack[0], &c, 1);  // stay in step now and then
    }
    _exit(0);
  }
  close(data[1]);
  close(ack[0]);
  int bad = 0, other = 0;
  for (int i = 0; i < kBytes; ++i) {
    char c;
    long n;
    do {
      n = read(data[0], &c, 1);
    } while (n < 0 && errno == EINTR && !restart);
    if (n != 1) {
      ++other;
      printf("  read %ld errno %d at %d\n", n, errno, i);
      break;
    }
    if (c != (char)('a' + i % 26)) ++bad;
    if (i % 50 == 49) write(ack[1], "k", 1);
  }
  int status;
  waitpid(child, &status, 0);
  printf("%s stream: bytes wrong %d, failed reads %d, child exit %d, signals seen %s\n",
         restart ? "SA_RESTART" : "no SA_RESTART", bad, other, WEXITSTATUS(status),
         gSignals > 0 ? "yes" : "no");
  close(data[0]);
  close(ack[1]);
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  BlockedRead(0);
  BlockedRead(1);
  Stream(0);
  Stream(1);
  return 0;
}
