// A fixed list of system calls whose trace lines are known in advance (vm.strace): every
// address the lines show lies in one page mapped at a fixed place, and the descriptors are
// the lowest free ones. Built without a C library.
#include "run_sys.h"

#define PAGE 0x20000000L
#define O_WRONLY 1
#define O_CREAT 0x40
#define O_TRUNC 0x200
#define O_NONBLOCK 0x800

static void restorer(void) { sys6(15, 0, 0, 0, 0, 0, 0); }

// SIGALRM arrives while the main line blocks in read; the byte it writes lets the restarted
// read return.
static void on_alarm(int sig) {
  (void)sig;
  sys6(1, 6, (long)"x", 1, 0, 0, 0);
}

static void fill(char* p, char c, int n) {
  for (int i = 0; i < n; ++i) p[i] = c;
  p[n] = 0;
}

void _start(void) {
  // mmap( 0x20000000, 8192, PROT_READ|PROT_WRITE, MAP_PRIVATE|MAP_ANONYMOUS|MAP_FIXED, -1, 0)
  sys6(9, PAGE, 8192, 3, 0x32, -1, 0);
  sys6(11, PAGE + 4096, 4096, 0, 0, 0, 0);
  char* page = (char*)PAGE;
  sys6(39, 0, 0, 0, 0, 0, 0);

  sys6(2, (long)"/nonexistent/x", 0, 0, 0, 0, 0);
  long fd = sys6(2, (long)"/tmp/strace_calls.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644, 0, 0, 0);
  sys6(3, fd, 0, 0, 0, 0, 0);
  sys6(87, (long)"/tmp/strace_calls.tmp", 0, 0, 0, 0, 0);

  int* fds = (int*)(page + 0x100);
  sys6(293, (long)fds, O_NONBLOCK, 0, 0, 0, 0);
  sys6(0, 3, (long)(page + 0x200), 16, 0, 0, 0);
  sys6(1, 4, (long)"a\n\x80", 3, 0, 0, 0);
  char* hundred = page + 0x300;
  for (int i = 0; i < 100; ++i) hundred[i] = (char)(i * 7);
  sys6(1, 4, (long)hundred, 100, 0, 0, 0);
  sys6(0, 3, (long)(page + 0x200), 200, 0, 0, 0);

  char* path = page + 0x400;
  fill(path, 'p', 600);
  sys6(2, (long)path, 0, 0, 0, 0, 0);

  // execve that fails: ten arguments, none, and a third pointer in the unmapped page.
  const char** ten = (const char**)(page + 0x700);
  static const char* const kTen[11] = {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", 0};
  for (int i = 0; i < 11; ++i) ten[i] = kTen[i];
  sys6(59, (long)"/nonexistent/prog", (long)ten, 0, 0, 0, 0);
  const char** none = (const char**)(page + 0x780);
  none[0] = 0;
  sys6(59, (long)"/nonexistent/prog", (long)none, 0, 0, 0, 0);
  const char** broken = (const char**)(page + 4096 - 16);
  broken[0] = "b0";
  broken[1] = "b1";
  sys6(59, (long)"/nonexistent/prog", (long)broken, 0, 0, 0, 0);

  sys6(158, 0x1002, PAGE + 0x800, 0, 0, 0, 0);
  sys6(158, 0x1003, PAGE + 0x808, 0, 0, 0, 0);
  sys6(158, 0x1002, 0, 0, 0, 0, 0);

  sys6(400, 1, 2, 3, 0, 0, 0);

  // rt_sigaction( SIGALRM, {on_alarm, SA_RESTORER|SA_RESTART, restorer, 0}, NULL, 8)
  long* act = (long*)(page + 0x900);
  act[0] = (long)on_alarm;
  act[1] = 0x14000000;
  act[2] = (long)restorer;
  act[3] = 0;
  sys6(13, 14, (long)act, 0, 8, 0, 0);
  sys6(22, (long)(fds + 2), 0, 0, 0, 0, 0);
  sys6(37, 1, 0, 0, 0, 0, 0);
  sys6(0, 5, (long)(page + 0x200), 1, 0, 0, 0);

  // From here on the trace must not depend on the guest's descriptor 2.
  sys6(3, 2, 0, 0, 0, 0, 0);
  long* set = (long*)(page + 0x940);
  set[0] = 1L << 9;
  sys6(14, 0, (long)set, 0, 8, 0, 0);
  sys6(231, 0, 0, 0, 0, 0, 0);
  for (;;) {
  }
}
