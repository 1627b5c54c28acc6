// Signal lines of the trace (vm.strace and its native oracle): a real-time signal sent to
// itself, a signal number the kernel refuses, SIGCHLD of a child that exits with 3 (held
// back until the parent unblocks it, so its place in the trace is fixed) and a SIGSEGV at
// address 0x10 caught by a handler. Built without a C library.
#include "run_sys.h"

#define PAGE 0x20000000L

static void restorer(void) { sys6(15, 0, 0, 0, 0, 0, 0); }
static void on_signal(int sig) { (void)sig; }
static void on_segv(int sig) {
  (void)sig;
  sys6(231, 0, 0, 0, 0, 0, 0);
}

// rt_sigaction(sig, {handler, SA_RESTORER, restorer, 0}, NULL, 8)
static void handle(long* act, int sig, void (*h)(int)) {
  act[0] = (long)h;
  act[1] = 0x04000000;
  act[2] = (long)restorer;
  act[3] = 0;
  sys6(13, sig, (long)act, 0, 8, 0, 0);
}

void _start(void) {
  sys6(9, PAGE, 4096, 3, 0x32, -1, 0);
  long* page = (long*)PAGE;
  long pid = sys6(39, 0, 0, 0, 0, 0, 0);
  handle(page, 34, on_signal);
  sys6(62, pid, 34, 0, 0, 0, 0);
  sys6(62, pid, 65, 0, 0, 0, 0);

  handle(page + 4, 17, on_signal);
  page[8] = 1L << 16;
  sys6(14, 0, (long)(page + 8), 0, 8, 0, 0);
  long child = sys6(57, 0, 0, 0, 0, 0, 0);
  if (child == 0) sys6(231, 3, 0, 0, 0, 0, 0);
  sys6(61, child, (long)(page + 9), 0, 0, 0, 0);
  sys6(14, 1, (long)(page + 8), 0, 8, 0, 0);

  handle(page + 12, 11, on_segv);
  *(volatile int*)0x10 = 1;
  for (;;) {
  }
}
