/* poll, ppoll, select, pselect6 and epoll_wait: readiness of a pipe, negative and closed
 * descriptors, the caps and argument checks, and timeouts written back. Remaining times
 * vary, so only their bounds are printed. */
#include "kc.h"

struct kc_pollfd {
  int fd;
  short events, revents;
};
struct kc_ts {
  long s, ns;
};

static void show(const struct kc_pollfd* p, int n, int rd, int wr) {
  for (int i = 0; i < n; ++i) {
    const char* which = p[i].fd == rd ? "rd" : p[i].fd == wr ? "wr" : "other";
    if (p[i].fd == -rd) printf("  fd -rd revents %#x\n", p[i].revents);
    else if (p[i].fd < 0) printf("  fd %d revents %#x\n", p[i].fd, p[i].revents);
    else printf("  fd %s revents %#x\n", which, p[i].revents);
  }
}

KC_PROGRAM {
  int p[2];
  KC1(pipe, p);
  const int rd = p[0], wr = p[1];
  const long closed = KC1(dup, rd);
  KC1(close, closed);
  struct kc_pollfd f[5] = {{rd, 1, 0}, {wr, 4, 0}, {-5, 1, 7}, {-1, 1, 7}, {-rd, 1, 0}};
  kc_report("poll(rd, wr, -5, -1, -rd)", KC3(poll, f, 5, 0));
  show(f, 5, rd, wr);
  KC3(write, wr, "x", 1);
  kc_report("poll after a write", KC3(poll, f, 5, 0));
  show(f, 5, rd, wr);
  struct kc_pollfd g[2] = {{(int)closed, 1, 0}, {rd, 1, 0}};
  kc_report("poll(closed, rd)", KC3(poll, g, 2, 0));
  printf("  closed fd kept: %d revents %#x, rd revents %#x\n", g[0].fd == closed, g[0].revents,
         g[1].revents);
  kc_report("poll(NULL, 0, 0)", KC3(poll, 0, 0, 0));
  kc_report("poll(at 16)", KC3(poll, 16, 1, 0));
  kc_report("poll(nfds 0x7fffffff)", KC3(poll, f, 0x7fffffff, 0));
  kc_report("poll(empty pipe, 10 ms)", (KC3(read, rd, f, 1), KC3(poll, f, 1, 10)));

  struct kc_ts ts = {0, 0};
  unsigned long long mask = 0;
  kc_report("ppoll(timeout 0)", KC5(ppoll, f, 1, &ts, 0, 8));
  printf("  written back %ld %ld\n", ts.s, ts.ns);
  KC3(write, wr, "x", 1);
  ts.s = 5;
  ts.ns = 0;
  kc_report("ppoll(ready, timeout 5 s)", KC5(ppoll, f, 1, &ts, &mask, 8));
  printf("  left between 4 and 5 s: %d\n", ts.s == 4 || (ts.s == 5 && ts.ns == 0));
  kc_report("ppoll(sigset size 16)", KC5(ppoll, f, 1, &ts, &mask, 16));
  kc_report("ppoll(NULL mask, size 16)", KC5(ppoll, f, 1, &ts, 0, 16));
  kc_report("ppoll(timeout at 16)", KC5(ppoll, f, 1, 16, 0, 8));
  ts.ns = 1000000000;
  kc_report("ppoll(bad timeout)", KC5(ppoll, f, 1, &ts, 0, 8));

  unsigned long long rs[16] = {0}, ws[16] = {0};
  long tv[2] = {0, 0};
  rs[0] = 1ull << rd;
  ws[0] = 1ull << wr;
  kc_report("select(rd, wr)", KC5(select, wr + 1, rs, ws, 0, tv));
  printf("  rd set %d, wr set %d\n", (int)(rs[0] >> rd & 1), (int)(ws[0] >> wr & 1));
  rs[0] = 1ull << closed;
  kc_report("select(closed)", KC5(select, closed + 1, rs, 0, 0, tv));
  kc_report("select(-1)", KC5(select, -1, 0, 0, 0, tv));
  kc_report("select(0 sets, 100000)", KC5(select, 100000, 0, 0, 0, tv));
  rs[0] = 1ull << rd;
  kc_report("select(rd, nfds 100000)", KC5(select, 100000, rs, 0, 0, tv));
  printf("  rd set %d\n", (int)(rs[0] >> rd & 1));
  tv[0] = 0;
  tv[1] = 1500000;
  rs[0] = 1ull << rd;
  kc_report("select(rd, 1.5 s as 1500000 us)", KC5(select, rd + 1, rs, 0, 0, tv));
  printf("  left: %ld s, under 0.5 s more: %d\n", tv[0], tv[1] <= 500000);
  tv[1] = -1;
  kc_report("select(tv_usec -1)", KC5(select, rd + 1, rs, 0, 0, tv));
  kc_report("select(set at 16)", KC5(select, rd + 1, 16, 0, 0, 0));
  kc_report("select(time at 16)", KC5(select, rd + 1, rs, 0, 0, 16));
  {
    struct { void* mask; long size; } pair = {&mask, 16};
    ts.s = 0;
    ts.ns = 0;
    rs[0] = 1ull << rd;
    kc_report("pselect6(mask size 16)", KC6(pselect6, rd + 1, rs, 0, 0, &ts, &pair));
    pair.size = 8;
    kc_report("pselect6(mask size 8)", KC6(pselect6, rd + 1, rs, 0, 0, &ts, &pair));
    pair.mask = 0;
    pair.size = 16;
    kc_report("pselect6(no mask, size 16)", KC6(pselect6, rd + 1, rs, 0, 0, &ts, &pair));
    kc_report("pselect6(pair at 16)", KC6(pselect6, rd + 1, rs, 0, 0, &ts, 16));
  }

  {
    const long ep = KC1(epoll_create1, 0);
    unsigned char ev[12 * 4];
    kc_report("epoll_wait(maxevents 0)", KC4(epoll_wait, ep, ev, 0, 0));
    kc_report("epoll_wait(maxevents -1)", KC4(epoll_wait, ep, ev, -1, 0));
    kc_report("epoll_wait(nothing registered)", KC4(epoll_wait, ep, ev, 4, 0));
    kc_report("epoll_wait(not epoll)", KC4(epoll_wait, rd, ev, 4, 0));
    kc_report("epoll_wait(-1)", KC4(epoll_wait, -1, ev, 4, 0));
    kc_report("epoll_wait(events beyond user space)", KC4(epoll_wait, ep, -65536L, 4, 0));
    KC1(close, ep);
  }
  KC1(close, rd);
  KC1(close, wr);
  kc_exit_group(0);
}
