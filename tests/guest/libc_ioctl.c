// ioctl as real programs use it: isatty's TCGETS on descriptors that are no terminal, the
// byte count of a pipe, non-blocking mode and close-on-exec set by request, a pseudo
// terminal pair (attributes changed and read back, the window size set and read back, the
// foreground group of a terminal that is not the caller's), a request no driver knows,
// bad argument pointers; then mq_notify on a bad descriptor, with bad records, and with a
// real queue whose notification signal arrives. Only values both machines agree on are
// printed (no terminal names, numbers or process ids); an errno prints by name.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

// A result of 0 or more prints as "ok" whatever errno holds; otherwise errno is read here, so call
// this straight after the call it judges. Used as a printf argument it runs before printf can
// change errno.
static const char* Err(long r) {
  if (r >= 0) return "ok";
  switch (errno) {
    case EAGAIN: return "EAGAIN";
    case EBADF: return "EBADF";
    case EBUSY: return "EBUSY";
    case EFAULT: return "EFAULT";
    case EINVAL: return "EINVAL";
    case ENOTTY: return "ENOTTY";
    case ENOENT: return "ENOENT";
    case ENOSYS: return "ENOSYS";
    case EPERM: return "EPERM";
    case EACCES: return "EACCES";
    default: return strerror(errno);
  }
}

static void NotTerminals(void) {
  char path[] = "/tmp/zt-ioctl-XXXXXX";
  int file = mkstemp(path);
  int p[2];
  if (file < 0 || pipe(p) != 0) {
    printf("setup failed\n");
    exit(1);
  }
  // The open descriptor keeps the file alive, so nothing stays behind in /tmp.
  unlink(path);
  int null = open("/dev/null", O_RDWR);
  const struct {
    const char* name;
    int fd;
  } fds[] = {{"file", file}, {"pipe", p[0]}, {"null", null}};
  for (unsigned i = 0; i < sizeof fds / sizeof fds[0]; ++i) {
    struct termios t;
    struct winsize w;
    // isatty answers 0 on failure, not -1, so the line below hands Err a literal -1; clearing
    // errno first keeps a stale value from being printed.
    errno = 0;
    int tty = isatty(fds[i].fd);
    printf("isatty %s: %d %s\n", fds[i].name, tty, tty ? "ok" : Err(-1));
    printf("TCGETS %s: %s\n", fds[i].name, Err(tcgetattr(fds[i].fd, &t)));
    printf("TIOCGWINSZ %s: %s\n", fds[i].name, Err(ioctl(fds[i].fd, TIOCGWINSZ, &w)));
  }
  // A request no driver has: each answers for itself.
  printf("unknown request on null: %s\n", Err(ioctl(null, _IOR('z', 0x7e, int), &(int){0})));
  // The same 'z' (0x7a) and 0x7e as above, but without the direction and size bits that _IOR adds.
  printf("unknown request on pipe: %s\n", Err(ioctl(p[0], 0x7a7e, 0)));
  close(file);
  close(null);
  close(p[0]);
  close(p[1]);
}

static void Pipes(void) {
  int p[2];
  if (pipe(p) != 0) return;
  int n = -1;
  // Called in its own statement because the order in which printf's arguments are evaluated is
  // unspecified: n could be read before the ioctl stores it. Starting n at -1 shows whether a
  // count of 0 was really written.
  const char* e = Err(ioctl(p[0], FIONREAD, &n));
  printf("FIONREAD empty: %s %d\n", e, n);
  if (write(p[1], "hello", 5) != 5) return;
  n = -1;
  e = Err(ioctl(p[0], FIONREAD, &n));
  printf("FIONREAD after 5 bytes: %s %d\n", e, n);

  // A pointer the guest does not own, and one into a page that is gone.
  printf("FIONREAD at address 1: %s\n", Err(ioctl(p[0], FIONREAD, (int*)1)));
  // Gives a page-aligned address that was valid a moment ago. A new mapping made before the two
  // ioctls could reuse it, so keep them close.
  void* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(page, 4096);
  printf("FIONREAD into an unmapped page: %s\n", Err(ioctl(p[0], FIONREAD, (int*)page)));
  printf("FIONBIO from an unmapped page: %s\n", Err(ioctl(p[0], FIONBIO, (int*)page)));

  char buf[8];
  // FIONREAD consumed nothing, so all 5 bytes are still queued; the 8-byte buffer drains them and
  // leaves the pipe empty for the read below.
  printf("read: %ld\n", (long)read(p[0], buf, sizeof buf));
  int on = 1;
  printf("FIONBIO on: %s\n", Err(ioctl(p[0], FIONBIO, &on)));
  printf("O_NONBLOCK: %d\n", (fcntl(p[0], F_GETFL) & O_NONBLOCK) != 0);
  errno = 0;
  // The write end is still open, so without O_NONBLOCK this read would wait forever instead of
  // returning -1 with EAGAIN.
  long r = read(p[0], buf, sizeof buf);
  printf("read empty: %ld %s\n", r, Err(r));
  int off = 0;
  printf("FIONBIO off: %s\n", Err(ioctl(p[0], FIONBIO, &off)));
  printf("O_NONBLOCK: %d\n", (fcntl(p[0], F_GETFL) & O_NONBLOCK) != 0);

  printf("FD_CLOEXEC at first: %d\n", fcntl(p[1], F_GETFD) & FD_CLOEXEC);
  printf("FIOCLEX: %s\n", Err(ioctl(p[1], FIOCLEX)));
  printf("FD_CLOEXEC: %d\n", fcntl(p[1], F_GETFD) & FD_CLOEXEC);
  printf("FIONCLEX: %s\n", Err(ioctl(p[1], FIONCLEX)));
  printf("FD_CLOEXEC: %d\n", fcntl(p[1], F_GETFD) & FD_CLOEXEC);
  close(p[0]);
  close(p[1]);
  // Nothing has been opened since the close, so this number names no descriptor and the expected
  // error is EBADF.
  printf("FIOCLEX closed: %s\n", Err(ioctl(p[1], FIOCLEX)));
}

static void Terminal(void) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    printf("posix_openpt: %s\n", Err(-1));
    return;
  }
  printf("grantpt: %s\n", Err(grantpt(master)));
  // The slave cannot be opened until the master is unlocked, so this must come before the open
  // below.
  printf("unlockpt: %s\n", Err(unlockpt(master)));
  const char* name = ptsname(master);
  printf("ptsname: %s\n", name != NULL ? "ok" : Err(-1));
  if (name == NULL) return;
  // O_NOCTTY keeps the slave from becoming the controlling terminal, which the TIOCGPGRP check
  // further down relies on.
  int slave = open(name, O_RDWR | O_NOCTTY);
  printf("open slave: %s\n", Err(slave));
  if (slave < 0) return;
  printf("isatty master %d slave %d\n", isatty(master), isatty(slave));
  unsigned ptn = 0;
  printf("TIOCGPTN: %s\n", Err(ioctl(master, TIOCGPTN, &ptn)));

  struct termios t;
  printf("TCGETS: %s\n", Err(tcgetattr(slave, &t)));
  printf("ECHO %d ICANON %d\n", (t.c_lflag & ECHO) != 0, (t.c_lflag & ICANON) != 0);
  t.c_lflag &= ~(tcflag_t)ECHO;
  printf("TCSETS without ECHO: %s\n", Err(tcsetattr(slave, TCSANOW, &t)));
  // Cleared so that the flags printed next can only come from the second read, not from the copy
  // just set.
  memset(&t, 0, sizeof t);
  printf("TCGETS: %s\n", Err(tcgetattr(slave, &t)));
  printf("ECHO %d ICANON %d\n", (t.c_lflag & ECHO) != 0, (t.c_lflag & ICANON) != 0);
  // Turns ICANON off and sets VMIN to 1, the two values read back below.
  cfmakeraw(&t);
  printf("TCSETSF raw: %s\n", Err(tcsetattr(slave, TCSAFLUSH, &t)));
  memset(&t, 0, sizeof t);
  tcgetattr(slave, &t);
  printf("ICANON %d VMIN %d\n", (t.c_lflag & ICANON) != 0, t.c_cc[VMIN]);

  // Four different values, so that swapped or dropped fields show. The size is set through the
  // master and read through the slave, since the pair shares one.
  struct winsize w = {.ws_row = 37, .ws_col = 101, .ws_xpixel = 7, .ws_ypixel = 9};
  printf("TIOCSWINSZ: %s\n", Err(ioctl(master, TIOCSWINSZ, &w)));
  memset(&w, 0, sizeof w);
  const char* e = Err(ioctl(slave, TIOCGWINSZ, &w));
  printf("TIOCGWINSZ: %s %d %d %d %d\n", e, w.ws_row, w.ws_col, w.ws_xpixel, w.ws_ypixel);
  pid_t pgrp = 0;
  // Not the caller's controlling terminal.
  printf("TIOCGPGRP: %s\n", Err(ioctl(slave, TIOCGPGRP, &pgrp)));
  printf("TIOCGWINSZ at address 1: %s\n", Err(ioctl(slave, TIOCGWINSZ, (void*)1)));

  // Raw mode: what the master writes is there to count once the line discipline has it.
  if (write(master, "abc", 3) == 3) {
    int n = 0;
    // Input can reach the slave a little after the write returns, so this polls for up to 2000
    // waits of 1 ms. In canonical mode "abc" would not count at all, as it has no line end.
    for (int tries = 0; tries < 2000 && n < 3; ++tries) {
      if (ioctl(slave, FIONREAD, &n) != 0) break;
      if (n < 3) usleep(1000);
    }
    printf("FIONREAD slave: %d\n", n);
  }
  // Returns a new descriptor for the slave without going through its path; the argument is the
  // open flags.
  int peer = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY);
  printf("TIOCGPTPEER: %s\n", Err(peer));
  if (peer >= 0) {
    printf("isatty peer %d\n", isatty(peer));
    close(peer);
  }
  close(slave);
  close(master);
}

// Written by the handler and polled by Queues, hence volatile sig_atomic_t. With a single thread
// the handler finishes before the polling loop goes on, so gCode is set once gNotified is seen.
static volatile sig_atomic_t gNotified, gCode;
static void OnNotify(int sig, siginfo_t* info, void* uc) {
  (void)sig;
  (void)uc;
  gNotified = 1;
  gCode = info->si_code;
}

// Calls the kernel directly, because a library wrapper may read the record itself and crash on the
// bad pointer passed below.
static long MqNotify(int q, const struct sigevent* e) {
  errno = 0;
  return syscall(SYS_mq_notify, q, e);
}

static void Queues(void) {
  struct sigevent none = {.sigev_notify = SIGEV_NONE};
  printf("mq_notify bad descriptor: %s\n", Err(MqNotify(-1, &none)));
  printf("mq_notify bad descriptor, no record: %s\n", Err(MqNotify(-1, NULL)));
  // Descriptor and record are both bad here, so the name printed tells which is checked first.
  printf("mq_notify unreadable record: %s\n", Err(MqNotify(-1, (struct sigevent*)8)));
  struct mq_attr attr = {.mq_maxmsg = 4, .mq_msgsize = 16};
  char name[64];
  snprintf(name, sizeof name, "/zt-ioctl-%d", (int)getpid());
  mqd_t q = mq_open(name, O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
  if (q == (mqd_t)-1) {
    printf("mq_open: %s\n", Err(-1));
    return;
  }
  // The queue lives on until q is closed; only its name goes, so later exits leave nothing behind.
  mq_unlink(name);
  struct sigevent bad = {.sigev_notify = 3};
  printf("mq_notify kind 3: %s\n", Err(MqNotify(q, &bad)));
  bad.sigev_notify = -1;
  printf("mq_notify kind -1: %s\n", Err(MqNotify(q, &bad)));
  printf("mq_notify none: %s\n", Err(MqNotify(q, &none)));
  // A queue takes one registration at a time, even from the same process, so EBUSY is expected.
  // The removal below frees the place for the signal registration.
  printf("mq_notify again: %s\n", Err(MqNotify(q, &none)));
  printf("mq_notify remove: %s\n", Err(MqNotify(q, NULL)));

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnNotify;
  sa.sa_flags = SA_SIGINFO;
  // Installed before registering, since SIGUSR1 would otherwise end the process by default.
  sigaction(SIGUSR1, &sa, NULL);
  struct sigevent sig = {.sigev_notify = SIGEV_SIGNAL, .sigev_signo = SIGUSR1};
  sig.sigev_value.sival_int = 42;
  printf("mq_notify signal: %s\n", Err(MqNotify(q, &sig)));
  // Notification comes only when a message reaches an empty queue, and nothing was sent before
  // this.
  printf("mq_send: %s\n", Err(mq_send(q, "x", 1, 0)));
  // Waits about a second at most; a signal that never comes prints as 0 instead of hanging.
  for (int tries = 0; tries < 1000 && !gNotified; ++tries) usleep(1000);
  printf("notified %d, si_code is SI_MESGQ %d\n", (int)gNotified, gCode == SI_MESGQ);
  mq_close(q);
}

int main(void) {
  // Line buffering even into a file or pipe, so that finished lines survive a crash.
  setvbuf(stdout, NULL, _IOLBF, 0);
  NotTerminals();
  Pipes();
  Terminal();
  Queues();
  return 0;
}
