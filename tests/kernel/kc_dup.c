/* Duplication, closing and fcntl: dup2 onto itself for every kind of descriptor, dup3's
 * flag rules, F_DUPFD's lowest free number, and the open flags F_GETFL reports, which
 * differ in value between x86-64 and the host (O_LARGEFILE, O_DIRECT). Descriptor numbers
 * differ between runs, so only their relations are printed. */
#include "kc.h"

/* F_GETFL without O_LARGEFILE (0x8000), which the kernel adds to some files on its own:
 * qemu-user, which runs the handler tests, drops it. */
static long getfl(long fd) {
  const long r = KC2(fcntl, fd, 3);
  return r < 0 ? r : (r & ~0x8000L);
}

KC_PROGRAM {
  int p[2], q[2];
  kc_report("pipe", KC1(pipe, p));
  const long rd = p[0], wr = p[1];
  const long mem = KC2(memfd_create, "kc_dup", 0);
  const long ev = KC1(eventfd, 0);
  const long tfd = KC2(timerfd_create, 1 /* CLOCK_MONOTONIC */, 0);
  const long sock = KC3(socket, 1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0);
  const long ep = KC1(epoll_create1, 0);
  const long ino = KC0(inotify_init);
  const long all[] = {rd, wr, mem, ev, tfd, sock, ep, ino};
  const char* names[] = {"pipe", "pipe write end", "memfd", "eventfd", "timerfd",
                         "socket", "epoll", "inotify"};
  for (unsigned i = 0; i < sizeof all / sizeof all[0]; ++i) {
    char what[64];
    snprintf(what, sizeof what, "dup2(%s, itself) is itself", names[i]);
    printf("%s: %d\n", what, KC2(dup2, all[i], all[i]) == all[i]);
  }
  /* A number that is certainly closed: the lowest free one, taken and given back. */
  const long c = KC1(dup, rd);
  printf("dup gives the lowest free number: %d\n", c > ino);
  kc_report("close(dup)", KC1(close, c));
  kc_report("close(dup) again", KC1(close, c));
  kc_report("dup2(closed, itself)", KC2(dup2, c, c));
  kc_report("dup2(-1, closed)", KC2(dup2, -1, c));
  kc_report("dup2(pipe, -1)", KC2(dup2, rd, -1));
  kc_report("dup2(pipe, 0x7fffffff)", KC2(dup2, rd, 0x7fffffff));
  kc_report("dup(-1)", KC1(dup, -1));
  kc_report("dup3(pipe, itself, 0)", KC3(dup3, rd, rd, 0));
  kc_report("dup3(pipe, closed, O_NONBLOCK)", KC3(dup3, rd, c, 0x800));
  kc_report("dup3(pipe, closed, 0x800000)", KC3(dup3, rd, c, 0x800000));
  /* The kernel's order of refusals: the flags (any open flag but O_CLOEXEC, even one that
   * converts), then the same number twice, then the descriptors; fcntl finds the
   * descriptor before it reads the command or its argument. */
  kc_report("dup3(closed, 0x7fffffff, O_DSYNC)", KC3(dup3, c, 0x7fffffff, 0x1000));
  kc_report("dup3(closed, itself, O_CLOEXEC)", KC3(dup3, c, c, 0x80000));
  kc_report("dup3(closed, itself, 0)", KC3(dup3, c, c, 0));
  kc_report("fcntl(closed, unknown command)", KC3(fcntl, c, 0x7fffffff, 0));
  kc_report("fcntl(closed, F_DUPFD, -1)", KC3(fcntl, c, 0, -1));
  kc_report("fcntl(closed, F_SETSIG, 999)", KC3(fcntl, c, 10, 999));
  kc_report("fcntl(closed, F_GETLK, NULL)", KC3(fcntl, c, 5, 0));
  printf("dup3(pipe, closed, O_CLOEXEC) is closed: %d\n", KC3(dup3, rd, c, 0x80000) == c);
  kc_report("F_GETFD after dup3 O_CLOEXEC", KC2(fcntl, c, 1));
  printf("dup2(eventfd, open) is open: %d\n", KC2(dup2, ev, c) == c);
  kc_report("F_GETFD after dup2", KC2(fcntl, c, 1));
  kc_report("close", KC1(close, c));
  printf("F_DUPFD(pipe, 0) is the lowest free: %d\n", KC3(fcntl, rd, 0, 0) == c);
  const long hi = KC3(fcntl, rd, 1030 /* F_DUPFD_CLOEXEC */, c + 20);
  printf("F_DUPFD_CLOEXEC(pipe, +20) is +20: %d\n", hi == c + 20);
  kc_report("F_GETFD of it", KC2(fcntl, hi, 1));
  kc_report("F_SETFD(0)", KC3(fcntl, hi, 2, 0));
  kc_report("F_GETFD again", KC2(fcntl, hi, 1));
  kc_report("F_DUPFD(pipe, -1)", KC3(fcntl, rd, 0, -1));
  kc_report("F_GETFL(memfd)", getfl(mem));
  kc_report("F_GETFL(pipe)", KC2(fcntl, rd, 3));
  kc_report("F_GETFL(pipe write end)", KC2(fcntl, wr, 3));
  kc_report("F_SETFL(pipe, O_NONBLOCK | O_APPEND)", KC3(fcntl, rd, 4, 0x800 | 0x400));
  kc_report("F_GETFL(pipe)", KC2(fcntl, rd, 3));
  kc_report("F_SETFL(pipe, 0)", KC3(fcntl, rd, 4, 0));
  kc_report("F_GETFL(pipe)", KC2(fcntl, rd, 3));
  kc_report("pipe2(O_DIRECT | O_NONBLOCK | O_CLOEXEC)", KC2(pipe2, q, 0x4000 | 0x800 | 0x80000));
  kc_report("F_GETFL(packet pipe)", KC2(fcntl, q[0], 3));
  kc_report("F_GETFD(packet pipe)", KC2(fcntl, q[0], 1));
  kc_report("F_GETFL(eventfd)", KC2(fcntl, ev, 3));
  kc_report("F_GETFL(socket)", KC2(fcntl, sock, 3));
  kc_report("F_SETSIG(10)", KC3(fcntl, rd, 10, 10));
  kc_report("F_GETSIG", KC2(fcntl, rd, 11));
  kc_report("F_SETSIG(65)", KC3(fcntl, rd, 10, 65));
  kc_report("F_SETSIG(0)", KC3(fcntl, rd, 10, 0));
  kc_report("F_GETSIG", KC2(fcntl, rd, 11));
  kc_report("F_GETLK(16)", KC3(fcntl, mem, 5, 16));
  kc_report("F_GETOWN_EX(16)", KC3(fcntl, rd, 16, 16));
  kc_report("fcntl(12)", KC3(fcntl, mem, 12, 0));
  kc_report("fcntl(F_CANCELLK)", KC3(fcntl, mem, 1029, 0));
  kc_report("fcntl(9999)", KC3(fcntl, mem, 9999, 0));
  kc_report("F_GETFL(-1)", KC2(fcntl, -1, 3));
  kc_report("F_GETPIPE_SZ", KC2(fcntl, rd, 1032));
  kc_report("close(-1)", KC1(close, -1));
  for (unsigned i = 0; i < sizeof all / sizeof all[0]; ++i) KC1(close, all[i]);
  KC1(close, hi);
  KC1(close, q[0]);
  KC1(close, q[1]);
  kc_exit_group(0);
}
