/* The calls that create descriptors, each with its flag rules: flags the kernel does not
 * take are refused, the ones it takes show in F_GETFL and F_GETFD. */
#include "kc.h"

/* F_GETFL without O_LARGEFILE (0x8000), which the kernel adds to some files on its own:
 * qemu-user, which runs the handler tests, drops it. */
static long getfl(long fd) {
  const long r = KC2(fcntl, fd, 3);
  /* An error has to leave before the mask: -9 (EBADF) with bit 0x8000 cleared would be -32777,
     which is outside the -4095 to -1 range kc_report treats as errors, so it would print as a
     plain number. A success such as 0x8802 becomes 0x802 and prints as 2050. */
  return r < 0 ? r : (r & ~0x8000L);
}

/* Takes over fd: it is closed before returning, so a caller must finish its own reads and writes
   first, as the eventfd blocks do. The number itself is not printed, since it may differ between
   runs; what is compared is the success and the two flag words. */
static void created(const char* what, long fd) {
  kc_report_ok(what, fd);
  /* A refused call has had its errno name printed already and leaves nothing to query or close. */
  if (fd >= 0) {
    char more[96];
    snprintf(more, sizeof more, "  F_GETFL");
    kc_report(more, getfl(fd));
    snprintf(more, sizeof more, "  F_GETFD");
    /* Command 1 is F_GETFD, which gives 1 for close-on-exec and 0 without it. So 0x80000 at
       creation shows up here, while 0x800 shows up in the F_GETFL line. */
    kc_report(more, KC2(fcntl, fd, 1));
    KC1(close, fd);
  }
}

/* The variable v is both the read target and the 8-byte eventfd counter. A plain eventfd(5) read
   returns the whole count, 5; in semaphore mode a write of 3 is followed by a read of 1.
   epoll_create takes an int, so 0x100000001 arrives as 1 and is accepted. The signal mask is 8
   bytes with bit 9 set for signal 10, hence size 16 is refused. */
KC_PROGRAM {
  int p[2];
  unsigned long long mask = 1ull << (10 - 1), v = 0;
  kc_report("pipe(NULL)", KC1(pipe, 0));
  kc_report("pipe(16)", KC1(pipe, 16));
  kc_report("pipe2(NULL, 0)", KC2(pipe2, 0, 0));
  kc_report("pipe2(0x800000)", KC2(pipe2, p, 0x800000));
  kc_report("pipe2(O_RDWR)", KC2(pipe2, p, 2));
  kc_report("pipe2(O_NONBLOCK | O_CLOEXEC)", KC2(pipe2, p, 0x800 | 0x80000));
  created("  read end", p[0]);
  created("  write end", p[1]);
  kc_report("pipe", KC1(pipe, p));
  kc_report("  write 3", KC3(write, p[1], "abc", 3));
  kc_report("  read", KC3(read, p[0], &v, 8));
  KC1(close, p[0]);
  KC1(close, p[1]);

  {
    const long e = KC1(eventfd, 5);
    kc_report("eventfd(5): read", KC3(read, e, &v, 8));
    printf("  value %llu\n", v);
    created("eventfd(5)", e);
  }
  {
    const long e = KC2(eventfd2, 0, 1 /* EFD_SEMAPHORE */ | 0x80000);
    v = 3;
    kc_report("eventfd2(SEMAPHORE | CLOEXEC): write 3", KC3(write, e, &v, 8));
    kc_report("  read", KC3(read, e, &v, 8));
    printf("  value %llu\n", v);
    created("eventfd2(SEMAPHORE | CLOEXEC)", e);
  }
  created("eventfd2(NONBLOCK)", KC2(eventfd2, 0, 0x800));
  kc_report("eventfd2(0x100000)", KC2(eventfd2, 0, 0x100000));
  kc_report("eventfd2(0x800000)", KC2(eventfd2, 0, 0x800000));

  created("epoll_create(1)", KC1(epoll_create, 1));
  kc_report("epoll_create(0)", KC1(epoll_create, 0));
  kc_report("epoll_create(-1)", KC1(epoll_create, -1));
  created("epoll_create(0x100000000 + 1)", KC1(epoll_create, 0x100000001L));
  created("epoll_create1(EPOLL_CLOEXEC)", KC1(epoll_create1, 0x80000));
  kc_report("epoll_create1(1)", KC1(epoll_create1, 1));
  kc_report("epoll_create1(0x800000)", KC1(epoll_create1, 0x800000));

  created("inotify_init", KC0(inotify_init));
  created("inotify_init1(IN_NONBLOCK | IN_CLOEXEC)", KC1(inotify_init1, 0x800 | 0x80000));
  kc_report("inotify_init1(0x800000)", KC1(inotify_init1, 0x800000));
  kc_report("inotify_init1(O_RDWR)", KC1(inotify_init1, 2));

  {
    const long s = KC3(signalfd, -1, &mask, 8);
    kc_report_ok("signalfd(-1)", s);
    printf("  signalfd(itself) is itself: %d\n", KC3(signalfd, s, &mask, 8) == s);
    created("  and", s);
  }
  kc_report("signalfd4(size 16)", KC4(signalfd4, -1, &mask, 16, 0));
  kc_report("signalfd4(mask at 16)", KC4(signalfd4, -1, 16, 8, 0));
  kc_report("signalfd4(pipe)", KC4(signalfd4, 0, &mask, 8, 0));
  kc_report("signalfd4(O_RDWR)", KC4(signalfd4, -1, &mask, 8, 2));
  kc_report("signalfd4(0x800000)", KC4(signalfd4, -1, &mask, 8, 0x800000));
  created("signalfd4(SFD_NONBLOCK | SFD_CLOEXEC)", KC4(signalfd4, -1, &mask, 8, 0x800 | 0x80000));

  created("timerfd_create(MONOTONIC, TFD_CLOEXEC)", KC2(timerfd_create, 1, 0x80000));
  created("timerfd_create(REALTIME, TFD_NONBLOCK)", KC2(timerfd_create, 0, 0x800));
  kc_report("timerfd_create(12345)", KC2(timerfd_create, 12345, 0));
  kc_report("timerfd_create(MONOTONIC, 0x800000)", KC2(timerfd_create, 1, 0x800000));

  created("memfd_create(\"kc\", MFD_CLOEXEC)", KC2(memfd_create, "kc", 1));
  created("memfd_create(\"kc\", 0)", KC2(memfd_create, "kc", 0));
  kc_report("memfd_create(16)", KC2(memfd_create, 16, 0));
  kc_report("memfd_create(\"kc\", 0x100)", KC2(memfd_create, "kc", 0x100));

  created("socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC)", KC3(socket, 1, 1 | 0x80000, 0));
  created("socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK)", KC3(socket, 1, 2 | 0x800, 0));
  kc_report("socket(12345)", KC3(socket, 12345, 1, 0));
  kc_exit_group(0);
}
