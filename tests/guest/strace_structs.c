// Calls whose trace lines print structures, sets, arrays, flag sets and enumerations, for
// the native-strace oracle of vm.strace: file status (a pipe, a set-uid file), limits,
// signal actions and stacks, socket addresses, poll and select, System V IPC flags,
// semaphore operations and messages, wait statuses of a child that exits with 3 and of one
// killed by SIGTERM, clocks and sleeps, system names and counters, an ioctl name, and the
// clone flags of a thread and of a fork. Every call gives the same result natively and
// under the runtime. Built without a C library.
#include "run_sys.h"

#define PAGE 0x20000000L

static void restorer(void) { sys6(15, 0, 0, 0, 0, 0, 0); }
static void on_signal(int sig) { (void)sig; }

// clone whose child runs fn on its own stack and then exits with 0.
static long clone_run(long flags, long stack, long ptid, long ctid, long tls, void (*fn)(void)) {
  long r;
  register long r10 __asm__("r10") = ctid;
  register long r8 __asm__("r8") = tls;
  register long r12 __asm__("r12") = (long)fn;
  __asm__ volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "call *%%r12\n\t"
      "mov $60, %%eax\n\t"
      "xor %%edi, %%edi\n\t"
      "syscall\n\t"
      "1:"
      : "=a"(r)
      : "a"(56L), "D"(flags), "S"(stack), "d"(ptid), "r"(r10), "r"(r8), "r"(r12)
      : "rcx", "r11", "memory");
  return r;
}

static void nothing(void) {}
static void exit3(void) { sys6(231, 3, 0, 0, 0, 0, 0); }
static void spin(void) {
  for (;;) {
  }
}

static void copy(char* to, const char* from, int n) {
  for (int i = 0; i < n; ++i) to[i] = from[i];
}

void _start(void) {
  sys6(9, PAGE, 65536, 3, 0x32, -1, 0);
  char* page = (char*)PAGE;
  long* words = (long*)PAGE;
  sys6(39, 0, 0, 0, 0, 0, 0);

  int* fds = (int*)(page + 0x100);
  sys6(293, (long)fds, 0, 0, 0, 0, 0);
  sys6(5, 3, (long)(page + 0x3000), 0, 0, 0, 0);  // fstat of the pipe: S_IFIFO|0600, size 0

  // A set-uid file: its mode in fstat carries the bit apart from the permissions.
  const char* file = "/tmp/strace_structs.tmp";
  long f = sys6(85, (long)file, 0600, 0, 0, 0, 0);
  sys6(91, f, 04755, 0, 0, 0, 0);
  sys6(5, f, (long)(page + 0x3000), 0, 0, 0, 0);
  sys6(3, f, 0, 0, 0, 0, 0);
  sys6(87, (long)file, 0, 0, 0, 0, 0);

  // Limits: a core limit set and read back in both forms, and the unlimited CPU time.
  words[0x40] = 1024;
  words[0x41] = 4096 * 1024;
  sys6(160, 4, (long)(words + 0x40), 0, 0, 0, 0);
  sys6(97, 4, (long)(words + 0x42), 0, 0, 0, 0);
  sys6(302, 0, 4, 0, (long)(words + 0x44), 0, 0);
  sys6(302, 0, 0, 0, (long)(words + 0x46), 0, 0);

  // rt_sigaction( SIGUSR1, {handler, SA_RESTORER|SA_RESTART, restorer, [SIGINT SIGTERM]}, NULL, 8)
  long* act = words + 0x50;
  act[0] = (long)on_signal;
  act[1] = 0x14000000;
  act[2] = (long)restorer;
  act[3] = (1L << 1) | (1L << 14);
  sys6(13, 10, (long)act, 0, 8, 0, 0);
  sys6(13, 10, 0, (long)(act + 4), 8, 0, 0);
  words[0x58] = (1L << 11) | (1L << 16);  // SIGUSR2 and SIGCHLD: no SIGCHLD lines
  sys6(14, 0, (long)(words + 0x58), 0, 8, 0, 0);

  // sigaltstack: set one of 8192 bytes, then read it back.
  long* ss = words + 0x60;
  ss[0] = PAGE + 0x4000;
  ss[1] = 0;
  ss[2] = 8192;
  sys6(131, (long)ss, 0, 0, 0, 0, 0);
  sys6(131, 0, (long)(ss + 3), 0, 0, 0, 0);

  // connect on a stream socket of AF_UNIX: an AF_INET address is refused (EINVAL), a path
  // with and without its terminator does not exist, and an abstract name has no listener.
  long s = sys6(41, 1, 0x80001, 0, 0, 0, 0);
  unsigned char* in = (unsigned char*)(page + 0x400);
  in[0] = 2;
  in[1] = 0;
  in[2] = 0;
  in[3] = 80;
  in[4] = 127;
  in[5] = 0;
  in[6] = 0;
  in[7] = 1;
  sys6(42, s, (long)in, 16, 0, 0, 0);
  char* un = page + 0x500;
  un[0] = 1;
  un[1] = 0;
  copy(un + 2, "/nonexistent/sock", 18);
  sys6(42, s, (long)un, 2 + 18, 0, 0, 0);
  sys6(42, s, (long)un, 2 + 17, 0, 0, 0);
  copy(un + 2, "\0zorrun-strace", 14);
  sys6(42, s, (long)un, 2 + 14, 0, 0, 0);
  sys6(3, s, 0, 0, 0, 0, 0);

  // poll and select with one byte in the pipe: both ends ready.
  sys6(1, 4, (long)"x", 1, 0, 0, 0);
  int* pfd = (int*)(page + 0x600);
  pfd[0] = 3;
  pfd[1] = 1;  // POLLIN
  pfd[2] = 4;
  pfd[3] = 4;  // POLLOUT
  sys6(7, (long)pfd, 2, 0, 0, 0, 0);
  long* rset = words + 0xd0;
  long* wset = words + 0xe0;
  rset[0] = 1L << 3;
  wset[0] = 1L << 4;
  long* tv = words + 0xf0;
  tv[0] = 0;
  tv[1] = 0;
  sys6(23, 5, (long)rset, (long)wset, 0, (long)tv, 0);

  // readv and recvfrom fill less than they ask for: the trace shows the requested size.
  long* iov = words + 0xf4;
  iov[0] = PAGE + 0x700;
  iov[1] = 8;
  sys6(19, 3, (long)iov, 1, 0, 0, 0);
  int* pair = (int*)(page + 0x140);
  sys6(53, 1, 2, 0, (long)pair, 0, 0);  // socketpair( AF_UNIX, SOCK_DGRAM, 0, [5, 6])
  sys6(44, pair[1], (long)"hello", 5, 0, 0, 0);
  sys6(45, pair[0], (long)(page + 0x720), 16, 0, 0, 0);

  // System V IPC: the creation flags with their permissions, a semaphore operation, and a
  // message that msgrcv shows by the size asked for.
  long sem = sys6(64, 0, 1, 0x200 | 0600, 0, 0, 0);
  unsigned short* sop = (unsigned short*)(page + 0x740);
  sop[0] = 0;
  sop[1] = 1;
  sop[2] = 0x1000;  // SEM_UNDO
  sys6(65, sem, (long)sop, 1, 0, 0, 0);
  sys6(66, sem, 0, 0, 0, 0, 0);
  long queue = sys6(68, 0, 0x200 | 0600, 0, 0, 0, 0);
  long* msg = words + 0xf8;
  msg[0] = 7;
  copy((char*)(msg + 1), "hi", 3);
  sys6(69, queue, (long)msg, 2, 0, 0, 0);
  sys6(70, queue, (long)(page + 0x7e0), 16, 0, 0, 0);
  sys6(71, queue, 0, 0, 0, 0, 0);

  // Clocks, sleeps, names and counters.
  sys6(228, 1, (long)(words + 0x100), 0, 0, 0, 0);
  long* ts = words + 0x104;
  ts[0] = 0;
  ts[1] = 1000;
  sys6(35, (long)ts, 0, 0, 0, 0, 0);
  sys6(63, (long)(page + 0x1000), 0, 0, 0, 0, 0);
  sys6(99, (long)(page + 0x1200), 0, 0, 0, 0, 0);
  sys6(100, (long)(page + 0x1300), 0, 0, 0, 0, 0);
  sys6(16, 3, 0x5401, (long)(page + 0x1400), 0, 0, 0);  // TCGETS on a pipe: ENOTTY

  // A fork-style child that exits with 3, a thread, and a child killed by SIGTERM. Each
  // is waited for before the next starts, so the trace has one order.
  int* tids = (int*)(page + 0x1800);
  long child = clone_run(0x1200011, 0, 0, (long)(tids + 1), 0, exit3);
  sys6(61, child, (long)(tids + 4), 0, 0, 0, 0);

  volatile int* ctid = tids + 8;
  *ctid = -1;
  clone_run(0x3d0f00, PAGE + 0x8000, (long)(tids + 9), (long)ctid, PAGE + 0x2000, nothing);
  while (*ctid != 0) {
  }

  child = clone_run(0x1200011, PAGE + 0xc000, 0, (long)(tids + 12), 0, spin);
  sys6(62, child, 15, 0, 0, 0, 0);
  sys6(61, child, (long)(tids + 13), 0, 0, 0, 0);
  sys6(231, 0, 0, 0, 0, 0, 0);
  for (;;) {
  }
}
