/* The descriptor limit: with RLIMIT_NOFILE at 32, descriptors up to 31 and then EMFILE
 * from every call that makes one; a pipe needs two free; dup2 onto an open number needs
 * none; numbers at the limit are refused. The program first closes what it inherited
 * beyond the standard streams, so that both runs start from the same table. */
#include "kc.h"

KC_PROGRAM {
  unsigned long long lim[2] = {32, 32}, mask = 1ull << 9;
  int p[2];
  for (long fd = 3; fd < 1016; ++fd) KC1(close, fd);
  kc_report("setrlimit(NOFILE, 32)", kc_sys(160 /* setrlimit */, 7, (long)lim, 0, 0, 0, 0));
  long last = -1, r;
  while ((r = KC1(dup, 0)) >= 0) last = r;
  printf("dup until the limit: last %ld\n", last);
  kc_report("dup at the limit", r);
  kc_report("close(last)", KC1(close, last));
  kc_report("pipe with one free", KC1(pipe, p));
  kc_report("eventfd with one free", KC1(eventfd, 0));
  kc_report("dup2(0, 31)", KC2(dup2, 0, 31));
  kc_report("dup2(0, 31) onto the open 31", KC2(dup2, 0, 31));
  kc_report("dup2(0, 32)", KC2(dup2, 0, 32));
  kc_report("F_DUPFD(0, 32)", KC3(fcntl, 0, 0, 32));
  kc_report("dup", KC1(dup, 0));
  kc_report("eventfd", KC1(eventfd, 0));
  kc_report("eventfd2", KC2(eventfd2, 0, 0));
  kc_report("socket", KC3(socket, 1, 1, 0));
  kc_report("memfd_create", KC2(memfd_create, "kc", 0));
  kc_report("epoll_create1", KC1(epoll_create1, 0));
  kc_report("epoll_create", KC1(epoll_create, 1));
  kc_report("inotify_init1", KC1(inotify_init1, 0));
  kc_report("inotify_init", KC0(inotify_init));
  kc_report("signalfd", KC3(signalfd, -1, &mask, 8));
  kc_report("timerfd_create", KC2(timerfd_create, 1, 0));
  kc_report("F_DUPFD(0, 0)", KC3(fcntl, 0, 0, 0));
  kc_report("pipe2", KC2(pipe2, p, 0));
  kc_report("close(31)", KC1(close, 31));
  kc_report("close(30)", KC1(close, 30));
  kc_report("pipe with two free", KC1(pipe, p));
  printf("  the pair is 30 and 31: %d\n", (p[0] == 30 && p[1] == 31) || (p[0] == 31 && p[1] == 30));
  kc_exit_group(0);
}
