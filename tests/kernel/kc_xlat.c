/* Calls whose arguments the runtime rewrites: interval timers and alarm rounding, the
 * epoll_event layout, timer_create without a sigevent, waitid's siginfo, futex guards,
 * sysinfo, mincore's vector check and the offset write-back of sendfile, splice and
 * copy_file_range. */
#include "kc.h"

struct kc_itimer { long isec, iusec, sec, usec; };

KC_PROGRAM {
  /* alarm rounds the old timer's rest up from half a second: 2.9 s leaves 0.4 s for the
   * calls between, so that a loaded machine does not turn the answer into 2. */
  struct kc_itimer t = {0, 0, 2, 900000}, old;
  kc_report("setitimer(REAL, 2.9 s)", KC3(setitimer, 0, &t, 0));
  kc_report("alarm(5) after 2.9 s", KC1(alarm, 5));
  t.sec = 0;
  t.usec = 200000;
  kc_report("setitimer(REAL, 0.2 s)", KC3(setitimer, 0, &t, &old));
  printf("  old about 5 s: %d\n", old.sec == 4 || old.sec == 5);
  kc_report("alarm(0) after 0.2 s", KC1(alarm, 0));
  kc_report("alarm(0) after none", KC1(alarm, 0));
  struct kc_itimer v = {0, 0, 10, 0};
  kc_report("setitimer(VIRTUAL, 10 s)", KC3(setitimer, 1, &v, 0));
  memset(&old, 0, sizeof old);
  kc_report("getitimer(VIRTUAL)", KC2(getitimer, 1, &old));
  printf("  running: %d\n", old.sec == 9 || old.sec == 10);
  memset(&v, 0, sizeof v);
  kc_report("setitimer(VIRTUAL, off)", KC3(setitimer, 1, &v, &old));
  kc_report("getitimer(bad)", KC2(getitimer, 0, 8));
  kc_report("setitimer(bad new)", KC3(setitimer, 0, 8, 0));

  unsigned char si[112];
  memset(si, 0xff, sizeof si);
  kc_report("sysinfo", KC1(sysinfo, si));
  unsigned int unit;
  memcpy(&unit, si + 104, 4);
  int padding = 0;
  for (int i = 82; i < 88; ++i) padding |= si[i];
  for (int i = 108; i < 112; ++i) padding |= si[i];
  printf("  mem_unit %u, padding zero: %d\n", unit, padding == 0);
  kc_report("sysinfo(bad)", KC1(sysinfo, 8));

  int p[2];
  kc_report("pipe2", KC2(pipe2, p, 0));
  long ep = KC1(epoll_create1, 0);
  kc_report_ok("epoll_create1", ep);
  unsigned char ev[12] = {1, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  kc_report("epoll_ctl(ADD)", KC4(epoll_ctl, ep, 1, p[0], ev));
  kc_report("write", KC3(write, p[1], "x", 1));
  unsigned char out[24];
  memset(out, 0, sizeof out);
  kc_report("epoll_wait", KC4(epoll_wait, ep, out, 2, 0));
  printf("  events %x data %02x%02x..%02x\n", out[0], out[11], out[10], out[4]);
  kc_report("epoll_ctl(DEL, garbage event)", KC4(epoll_ctl, ep, 2, p[0], 8));
  kc_report("epoll_ctl(ADD, bad event)", KC4(epoll_ctl, ep, 1, p[0], 8));

  int timer = -1;
  kc_report("timer_create(MONOTONIC, null)", KC3(timer_create, 1, 0, &timer));
  kc_report("timer_delete", KC1(timer_delete, timer));
  kc_report("timer_create(bad id)", KC3(timer_create, 1, 0, 8));

  unsigned char info[128];
  kc_report("waitid(no children)", kc_sys(KC_NR_waitid, 0, 0, (long)info, 4 | 1, 0, 0));

  static int word = 7;
  kc_report("futex(WAKE, garbage uaddr2)", kc_sys(KC_NR_futex, (long)&word, 1, 1, 0, 8, 0));
  kc_report("futex(CMP_REQUEUE, bad uaddr2)", kc_sys(KC_NR_futex, (long)&word, 4, 1, 1, 8, 7));
  kc_report("futex(WAIT, bad timeout)", kc_sys(KC_NR_futex, (long)&word, 0, 7, 8, 0, 0));
  kc_report("futex(WAIT, other value)", kc_sys(KC_NR_futex, (long)&word, 0, 8, 0, 0, 0));
  kc_report("futex(bad uaddr)", kc_sys(KC_NR_futex, 8, 1, 1, 0, 0, 0));

  static unsigned char page[8192] __attribute__((aligned(4096)));
  page[0] = 1;
  kc_report("mincore(bad vector)", KC3(mincore, page, 4096, 8));

  long mfd = kc_sys(KC_NR_memfd_create, (long)"kc", 0, 0, 0, 0, 0);
  kc_report_ok("memfd_create", mfd);
  kc_report("write", KC3(write, mfd, "hello world", 11));
  long off = 6;
  kc_report("sendfile(offset 6)", KC4(sendfile, p[1], mfd, &off, 5));
  char buf[16] = {0};
  kc_report("read", KC3(read, p[0], buf, 16));
  printf("  got '%s', offset %ld\n", buf, off);
  kc_report("sendfile(bad offset)", KC4(sendfile, p[1], mfd, 8, 5));
  long mfd2 = kc_sys(KC_NR_memfd_create, (long)"kc2", 0, 0, 0, 0, 0);
  long in = 0, outoff = 3;
  kc_report("copy_file_range", kc_sys(KC_NR_copy_file_range, mfd, (long)&in, mfd2, (long)&outoff, 5, 0));
  printf("  offsets %ld %ld\n", in, outoff);
  long soff = 0;
  kc_report("splice(file to pipe)", kc_sys(KC_NR_splice, mfd, (long)&soff, p[1], 0, 4, 0));
  memset(buf, 0, sizeof buf);
  kc_report("read", KC3(read, p[0], buf, 16));
  printf("  got '%s', offset %ld\n", buf, soff);
  /* splice answers an empty move and an unknown flag before it looks at a descriptor. */
  kc_report("splice(bad descriptors, length 0)", kc_sys(KC_NR_splice, -1, 8, -1, 8, 0, 0));
  kc_report("splice(bad descriptors, flag 0x100)", kc_sys(KC_NR_splice, -1, 0, -1, 0, 4, 0x100));
  kc_exit_group(0);
}
