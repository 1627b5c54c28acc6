// Garbage to every system call: each number is called 64 times with edge and pseudo-random
// arguments in a forked child that an alarm of one second (and, should the garbage block or
// ignore SIGALRM, the parent after three seconds) ends. The child first moves to IPC and UTS
// namespaces of its own: no queue or segment another child made is found by a later
// number, and a garbage host name stays the child's. It runs in the VM only: the garbage
// is not for the build machine.
// Numbers that would reach past the child (signals to other processes, tracing, writes into
// other processes, reboot) or multiply it (fork, clone) are left out.
//
// Output: one line per number that did not come back from all its calls: "alarm: N" (ended
// by the alarm or the parent), "signal: N*100+S", "exit: N" (the garbage called exit); then
// "done". Built without a C library; x86-64 system-call numbers throughout.
#include "run_sys.h"

enum {
  kSysOpen = 2, kSysDup2 = 33, kSysNanosleep = 35, kSysAlarm = 37, kSysFork = 57, kSysExit = 60,
  kSysWait4 = 61, kSysKill = 62, kSysUnshare = 272, kSigKill = 9, kSigAlrm = 14,
  kCloneNewIpc = 0x08000000, kCloneNewUts = 0x04000000, kWnohang = 1, kLastNumber = 462,
};

static int Excluded(int n) {
  static const short kExcluded[] = {
      15,                      // rt_sigreturn: a garbage frame
      56, 57, 58, 435,         // clone, fork, vfork, clone3: the child would multiply
      59, 322,                 // execve, execveat
      62, 200, 234, 129, 297,  // kill, tkill, tgkill, rt_(tg)sigqueueinfo: other processes
      424,                     // pidfd_send_signal
      101, 310, 311,           // ptrace, process_vm_readv and writev
      169,                     // reboot
  };
  for (unsigned i = 0; i < sizeof kExcluded / sizeof kExcluded[0]; ++i)
    if (kExcluded[i] == n) return 1;
  return 0;
}

static unsigned long gState;
static unsigned long Next(void) {
  gState ^= gState << 13;
  gState ^= gState >> 7;
  gState ^= gState << 17;
  return gState;
}

// Edge values of an argument: zero, small numbers, all ones, the 32-bit extremes with and
// without garbage above them, else random.
static long Arg(void) {
  static const unsigned long kEdges[] = {
      0, 1, 2, 0xfffffffffffffffful, 0x7fffffff, 0x80000000, 0xffffffff,
      0xdeadbeef00000000ul | 0x80000000, 0x8000000000000000ul, 4096,
  };
  const unsigned long r = Next();
  if ((r & 3) != 0) return (long)kEdges[(r >> 2) % (sizeof kEdges / sizeof kEdges[0])];
  return (long)Next();
}

static int gAlarm = 1;

static void Child(int n) {
  // The garbage writes to whatever descriptors it finds: give it /dev/null for the standard
  // ones, so that the parent's report stays clean.
  const long null = sys6(kSysOpen, (long)"/dev/null", 2, 0, 0, 0, 0);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) sys6(kSysDup2, null, fd, 0, 0, 0, 0);
  sys6(kSysUnshare, kCloneNewIpc | kCloneNewUts, 0, 0, 0, 0, 0);
  sys6(kSysAlarm, gAlarm, 0, 0, 0, 0, 0);
  gState = 0x9e3779b97f4a7c15ul ^ (unsigned long)n * 0x100000001b3ul;
  for (int i = 0; i < 64; ++i) {
    const long a = Arg(), b = Arg(), c = Arg(), d = Arg(), e = Arg(), f = Arg();
    sys6(n, a, b, c, d, e, f);
  }
  sys6(kSysExit, 0, 0, 0, 0, 0, 0);
}

static long Number(const char* s) {
  long v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return v;
}

__attribute__((used)) void fuzz_main(const long* sp) {
  // With a number as argument: that number alone, under an alarm of 20 seconds (the
  // parent waits 30), which tells a call that blocks from one slowed by a loaded machine.
  int first = 0, last = kLastNumber, ticks = 300;
  if (sp[0] > 1) {
    first = last = (int)Number((const char*)sp[2]);
    gAlarm = 20;
    ticks = 3000;
  }
  for (int n = first; n <= last; ++n) {
    if (Excluded(n)) continue;
    const long pid = sys6(kSysFork, 0, 0, 0, 0, 0, 0);
    if (pid == 0) Child(n);
    if (pid < 0) {
      put_line("fork failed: ", pid);
      sys6(kSysExit, 1, 0, 0, 0, 0, 0);
    }
    int status = 0;
    long waited = 0;
    for (int tick = 0; tick < ticks && waited == 0; ++tick) {
      waited = sys6(kSysWait4, pid, (long)&status, kWnohang, 0, 0, 0);
      if (waited == 0) {
        const long ts[2] = {0, 10000000};
        sys6(kSysNanosleep, (long)ts, 0, 0, 0, 0, 0);
      }
    }
    if (waited == 0) {
      sys6(kSysKill, pid, kSigKill, 0, 0, 0, 0);
      sys6(kSysWait4, pid, (long)&status, 0, 0, 0, 0);
    }
    const int sig = status & 0x7f, code = (status >> 8) & 0xff;
    if (waited == 0 || sig == kSigAlrm) put_line("alarm: ", n);
    else if (sig != 0) put_line(sig == kSigKill ? "signal 9: " : "signal: ", n * 100 + sig);
    else if (code != 0) put_line("exit: ", n);
  }
  put("done\n");
  sys6(kSysExit, 0, 0, 0, 0, 0, 0);
}

__attribute__((naked, noreturn)) void _start(void) {
  __asm__("mov %rsp, %rdi\n"
          "and $-16, %rsp\n"
          "call fuzz_main\n"
          "ud2\n");
}
