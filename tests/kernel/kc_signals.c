/* The signal system calls that need no delivery: actions read back exactly, mask and
 * pending-set rules, a signal sent to oneself while blocked and taken by sigtimedwait,
 * the alternate stack record, and the sleep's pointer checks. */
#include "kc.h"

enum { SIGUSR1_ = 10, SIGUSR2_ = 12, SIGKILL_ = 9, SIGSTOP_ = 19, SA_SIGINFO_ = 4, SA_RESTART_ = 0x10000000,
       SA_RESTORER_ = 0x04000000, SA_ONSTACK_ = 0x08000000 };

struct kc_sigaction { unsigned long handler, flags, restorer, mask; };
struct kc_stack { unsigned long sp; int flags; int pad; unsigned long size; };

static void kc_handler(int sig) { (void)sig; }
static void kc_restorer(void) {}

static void report_stack(const char* what, long r, const struct kc_stack* s, const void* buf) {
  kc_report(what, r);
  printf("  sp is buf: %d, flags %d, size %lu\n", s->sp == (unsigned long)buf, s->flags, s->size);
}

KC_PROGRAM {
  static char altbuf[65536];
  struct kc_sigaction act = {(unsigned long)&kc_handler, SA_SIGINFO_ | SA_RESTART_ | SA_RESTORER_ | SA_ONSTACK_,
                             (unsigned long)&kc_restorer, 0x5};
  struct kc_sigaction got, keep;
  unsigned long set, old, pending;

  kc_report("sigaction(SIGKILL)", KC4(rt_sigaction, SIGKILL_, &act, 0, 8));
  kc_report("sigaction(size 4)", KC4(rt_sigaction, SIGUSR1_, &act, 0, 4));
  kc_report("sigaction(0)", KC4(rt_sigaction, 0, 0, &got, 8));
  kc_report("sigaction(65)", KC4(rt_sigaction, 65, 0, &got, 8));
  kc_report("sigaction(SIGUSR1, act, keep)", KC4(rt_sigaction, SIGUSR1_, &act, &keep, 8));
  memset(&got, 0xa5, sizeof got);
  kc_report("sigaction(SIGUSR1, 0, got)", KC4(rt_sigaction, SIGUSR1_, 0, &got, 8));
  printf("  read back: %d\n", memcmp(&got, &act, sizeof act) == 0);
  kc_report("sigaction(SIGUSR1, bad)", KC4(rt_sigaction, SIGUSR1_, 8, 0, 8));
  kc_report("sigaction(SIGUSR1, 0, bad)", KC4(rt_sigaction, SIGUSR1_, 0, 8, 8));
  kc_report("restore SIGUSR1", KC4(rt_sigaction, SIGUSR1_, &keep, 0, 8));

  /* The kernel's order: the set size, then reading the new action (EFAULT whatever the
   * number), then the number, where SIGKILL and SIGSTOP refuse only a new action; the old
   * action is written only when the call succeeds. act and oact: 0 none, 1 valid, 2 bad. */
  static const struct { const char* what; int sig, act, oact; unsigned long size; } corners[] = {
      {"sigaction(SIGKILL, 0, old)", SIGKILL_, 0, 1, 8},
      {"sigaction(SIGSTOP, 0, old)", SIGSTOP_, 0, 1, 8},
      {"sigaction(SIGKILL, 0, 0)", SIGKILL_, 0, 0, 8},
      {"sigaction(SIGSTOP, act, old)", SIGSTOP_, 1, 1, 8},
      {"sigaction(SIGKILL, bad, old)", SIGKILL_, 2, 1, 8},
      {"sigaction(SIGSTOP, 0, bad)", SIGSTOP_, 0, 2, 8},
      {"sigaction(SIGKILL, 0, old, size 16)", SIGKILL_, 0, 1, 16},
      {"sigaction(0, bad, 0)", 0, 2, 0, 8},
      {"sigaction(0, 0, 0)", 0, 0, 0, 8},
      {"sigaction(-1, 0, old)", -1, 0, 1, 8},
      {"sigaction(65, bad, old)", 65, 2, 1, 8},
      {"sigaction(64, 0, old)", 64, 0, 1, 8},
      {"sigaction(SIGUSR1, bad, old, size 4)", SIGUSR1_, 2, 1, 4},
  };
  for (unsigned i = 0; i < sizeof corners / sizeof corners[0]; ++i) {
    const void* a = corners[i].act == 0 ? 0 : corners[i].act == 1 ? (const void*)&act : (const void*)8;
    void* o = corners[i].oact == 0 ? 0 : corners[i].oact == 1 ? (void*)&got : (void*)8;
    memset(&got, 0xa5, sizeof got);
    kc_report(corners[i].what, KC4(rt_sigaction, corners[i].sig, a, o, corners[i].size));
    if (corners[i].oact == 1)
      printf("  old: handler %lx flags %lx mask %lx\n", got.handler, got.flags, got.mask);
  }
  /* A new action keeps neither SIGKILL and SIGSTOP in its mask nor flag bits the kernel
   * does not know. */
  struct kc_sigaction odd = {(unsigned long)&kc_handler, SA_SIGINFO_ | SA_RESTORER_ | 0x400 | 0x100000000ul,
                             (unsigned long)&kc_restorer, ~0ul};
  kc_report("sigaction(SIGUSR2, odd, keep)", KC4(rt_sigaction, SIGUSR2_, &odd, &keep, 8));
  kc_report("sigaction(SIGUSR2, 0, got)", KC4(rt_sigaction, SIGUSR2_, 0, &got, 8));
  printf("  flags %lx mask %lx\n", got.flags, got.mask);
  kc_report("restore SIGUSR2", KC4(rt_sigaction, SIGUSR2_, &keep, 0, 8));

  set = 1ul << (SIGUSR2_ - 1);
  old = 0x1234;
  kc_report("sigprocmask(7, set, old)", KC4(rt_sigprocmask, 7, &set, &old, 8));
  printf("  old untouched: %d\n", old == 0x1234);
  kc_report("sigprocmask(7, 0, old)", KC4(rt_sigprocmask, 7, 0, &old, 8));
  kc_report("sigprocmask(size 4)", KC4(rt_sigprocmask, 0, &set, 0, 4));
  kc_report("sigprocmask(block SIGUSR2)", KC4(rt_sigprocmask, 0, &set, &old, 8));
  unsigned long kill_and_stop = (1ul << (SIGKILL_ - 1)) | (1ul << 18);
  kc_report("sigprocmask(block KILL STOP)", KC4(rt_sigprocmask, 0, &kill_and_stop, 0, 8));
  unsigned long now = 0;
  kc_report("sigprocmask(query)", KC4(rt_sigprocmask, 0, 0, &now, 8));
  printf("  SIGUSR2 blocked: %d, KILL/STOP blocked: %d\n", (now & set) != 0, (now & kill_and_stop) != 0);

  pending = ~0ul;
  kc_report("sigpending(16)", KC2(rt_sigpending, &pending, 16));
  kc_report("sigpending(8)", KC2(rt_sigpending, &pending, 8));
  printf("  pending: %lx\n", pending);
  kc_report("kill(self, SIGUSR2)", KC2(kill, KC0(getpid), SIGUSR2_));
  pending = ~0ul;
  kc_report("sigpending(4)", KC2(rt_sigpending, &pending, 4));
  /* No bytes to copy: the pointer is never looked at. */
  kc_report("sigpending(0) to an unmapped page", KC2(rt_sigpending, 4096, 0));
  printf("  pending: %lx\n", pending);
  struct { long sec, nsec; } zero = {0, 0};
  unsigned char info[128];
  memset(info, 0, sizeof info);
  kc_report("sigtimedwait(SIGUSR2)", KC4(rt_sigtimedwait, &set, info, &zero, 8));
  int signo, code, pid;
  memcpy(&signo, info, 4);
  memcpy(&code, info + 8, 4);
  memcpy(&pid, info + 16, 4);
  printf("  si_signo %d si_code %d si_pid is self %d\n", signo, code, pid == KC0(getpid));
  kc_report("sigtimedwait(nothing)", KC4(rt_sigtimedwait, &set, 0, &zero, 8));
  kc_report("sigtimedwait(size 4)", KC4(rt_sigtimedwait, &set, 0, &zero, 4));
  kc_report("kill(self, 65)", KC2(kill, KC0(getpid), 65));
  kc_report("kill(self, -1)", KC2(kill, KC0(getpid), -1));
  kc_report("kill(self, 0)", KC2(kill, KC0(getpid), 0));
  kc_report("tgkill(self, 0)", KC3(tgkill, KC0(getpid), KC0(gettid), 0));
  kc_report("sigprocmask(restore)", KC4(rt_sigprocmask, 2, &old, 0, 8));

  struct kc_stack ss = {(unsigned long)altbuf, 0, 0, sizeof altbuf}, os;
  memset(&os, 0, sizeof os);
  report_stack("sigaltstack(query)", KC2(sigaltstack, 0, &os), &os, altbuf);
  kc_report("sigaltstack(install)", KC2(sigaltstack, &ss, 0));
  report_stack("sigaltstack(query)", KC2(sigaltstack, 0, &os), &os, altbuf);
  ss.size = 2047;
  kc_report("sigaltstack(size 2047)", KC2(sigaltstack, &ss, &os));
  ss.size = sizeof altbuf;
  ss.flags = 3;
  kc_report("sigaltstack(flags 3)", KC2(sigaltstack, &ss, 0));
  ss.flags = 2;
  kc_report("sigaltstack(disable)", KC2(sigaltstack, &ss, &os));
  report_stack("  old", 0, &os, altbuf);
  report_stack("sigaltstack(query)", KC2(sigaltstack, 0, &os), &os, altbuf);
  kc_report("sigaltstack(bad)", KC2(sigaltstack, 8, 0));

  struct { long sec, nsec; } tiny = {0, 1000};
  kc_report("clock_nanosleep", KC4(clock_nanosleep, 1, 0, &tiny, 0));
  kc_report("clock_nanosleep(bad)", KC4(clock_nanosleep, 1, 0, 8, 0));
  kc_exit_group(0);
}
