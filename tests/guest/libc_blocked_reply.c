// Blocking system calls that signals of the runtime's own may interrupt: read() from a pipe
// with default dispositions, with every signal blocked, with a SIGVTALRM handler installed
// without SA_RESTART and with SIGVTALRM ignored, then nanosleep(). None of them may end in
// EINTR, and the handler never runs: nothing sends the process a signal.
//
// With ZT_STANDIN_GATE set (the optimizer stand-in's gate, tests/vm/optlink.sh), each
// phase's child waits until the parent sleeps in its call, opens the gate so that the
// stand-in answers the runtime's outstanding request then, and waits for the stand-in to
// have written the reply before it wakes the parent: the reply arrives while the parent
// blocks. Natively, and without the gate, the child wakes the parent at once.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "proc_state.h"

static const char* gate;
static volatile sig_atomic_t handled;

static void on_vtalrm(int sig) {
  (void)sig;
  handled++;
}

static void sleep_ms(int ms) {
  struct timespec t = {0, ms * 1000000L};
  nanosleep(&t, NULL);
}

// The child's part: the gate's round trip when there is one, then the wake-up write.
static void child(pid_t parent, int wake_fd) {
  if (gate != NULL) {
    for (int i = 0; i < 10000 && state_of(parent) != 'S'; ++i) sleep_ms(1);
    int fd = open(gate, O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) close(fd);
    struct stat st;
    for (int i = 0; i < 10000 && stat(gate, &st) == 0; ++i) sleep_ms(1);
  }
  if (wake_fd >= 0 && write(wake_fd, "x", 1) != 1) _exit(3);
  _exit(0);
}

static void report(const char* what, long r, int err) {
  if (r < 0) printf("%s: -1 %s\n", what, err == EINTR ? "EINTR" : strerror(err));
  else printf("%s: %ld\n", what, r);
  fflush(stdout);
}

static void read_phase(const char* what) {
  int p[2];
  if (pipe(p) != 0) return perror("pipe");
  fflush(stdout);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    child(parent, p[1]);
  }
  close(p[1]);
  char c;
  errno = 0;
  long r = read(p[0], &c, 1);
  report(what, r, errno);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
}

static void sleep_phase(void) {
  fflush(stdout);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) child(parent, -1);
  // Long enough for the child's round trip, which takes a few milliseconds.
  struct timespec t = {0, 400000000L}, rem = {0, 0};
  errno = 0;
  long r = nanosleep(&t, &rem);
  report("nanosleep", r, errno);
  int status = 0;
  waitpid(pid, &status, 0);
}

int main(void) {
  gate = getenv("ZT_STANDIN_GATE");
  read_phase("read, default dispositions");

  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  read_phase("read, every signal blocked");
  sigprocmask(SIG_SETMASK, &old, NULL);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_vtalrm;
  sigaction(SIGVTALRM, &sa, NULL);
  read_phase("read, SIGVTALRM caught without SA_RESTART");
  printf("SIGVTALRM handler ran %d times\n", (int)handled);

  sa.sa_handler = SIG_IGN;
  sigaction(SIGVTALRM, &sa, NULL);
  read_phase("read, SIGVTALRM ignored");

  sleep_phase();
  return 0;
}
