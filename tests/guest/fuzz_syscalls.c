// Garbage to every system call: each number is called 64 times with edge and pseudo-random
// arguments in a forked child that an alarm of one second (and, should the garbage block or
// ignore SIGALRM, the parent after three seconds) ends. The child first moves to IPC and UTS
// namespaces of its own: no queue or segment another child made is found by a later
// number, and a garbage host name stays the child's.
// The run needs a sandbox: tests/vm/fuzz.sh and tests/tools/record-fuzz give it one.
// Numbers that would reach past the child (signals to other processes, tracing, writes into
// other processes, reboot) or multiply it (fork, clone) are left out.
//
// The same run is recorded natively on the build machine (tests/tools/record-fuzz, inside a
// user, mount, pid and network namespace sandbox) and compared call by call with the run under
// zorrun (tests/vm/fuzz.sh), so nothing the garbage sees may depend on where the program
// runs: the seed is fixed per number, the arguments are constants or pseudo-random values
// (never an address of the program's own memory), and the resource limits the calls meet are
// set to fixed values first.
//
// Output: one line per number, "N STATUS R0 R1 ... R63": STATUS is "exit" (the child came
// back from all its calls), "exit:C" (the garbage called exit with status C), "alarm" (ended
// by the alarm or the parent) or "sig:S" (killed by signal S); Ri is call i's result class:
// "." for success, the errno value for a failure, "-" for a call never reached. Then "done".
// With a number as argument, that number alone under a long alarm; with "v" after it, also
// each call's arguments and raw result on a line of its own ("call I: A B C D E F = R"), for
// looking into a difference. Built without a C library; x86-64 system-call numbers throughout.
#include "run_sys.h"

enum {
  kSysMmap = 9, kSysOpen = 2, kSysDup2 = 33, kSysNanosleep = 35, kSysAlarm = 37, kSysFork = 57,
  kSysExit = 60, kSysWait4 = 61, kSysKill = 62, kSysSetrlimit = 160, kSysUnshare = 272,
  kSigKill = 9, kSigAlrm = 14, kCloneNewIpc = 0x08000000, kCloneNewUts = 0x04000000,
  kWnohang = 1, kLastNumber = 462, kCalls = 64,
  kProtRw = 3, kMapSharedAnonymous = 0x21, kOpenRdwrCreatTrunc = 0x242,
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

// The limits the garbage meets, the same wherever the program runs (each only lowers what a
// process usually has): descriptors (dup2 to 4096 fails the same way), locked memory
// (mlock, mlockall, mmap with MAP_LOCKED), real-time priority and nice ceiling (sched_*,
// setpriority).
static void FixLimits(void) {
  static const struct {
    int resource;
    unsigned long value;
  } kLimits[] = {{7, 1024}, {8, 65536}, {13, 0}, {14, 0}};
  for (unsigned i = 0; i < sizeof kLimits / sizeof kLimits[0]; ++i) {
    const unsigned long limit[2] = {kLimits[i].value, kLimits[i].value};
    sys6(kSysSetrlimit, kLimits[i].resource, (long)limit, 0, 0, 0, 0);
  }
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
static int gVerbose = 0;
static const long kNotReached = 0x4e4f4e45l;  // never a system call's result

static void PutHex(unsigned long v) {
  char text[20];
  text[0] = ' ';
  text[1] = '0';
  text[2] = 'x';
  for (int i = 0; i < 16; ++i) text[3 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 15];
  text[19] = 0;
  put(text);
}

// The child's results go to a page shared with the parent: the garbage may close or
// redirect any descriptor, but only hits this page by one chance in 2^47.
static void Child(int n, long* results) {
  // The garbage writes to, truncates, maps, chmods and chowns whatever descriptors it
  // finds: give it, for the standard ones, a file of its own in the working directory (the
  // sandbox's small private tmpfs), never a shared one such as /dev/null, and so that the
  // parent's report stays clean (in verbose mode standard output stays).
  const long null = sys6(kSysOpen, (long)"fuzz.null", kOpenRdwrCreatTrunc, 0600, 0, 0, 0);
  for (int fd = 0; fd < 3 && null >= 0; ++fd)
    if (!gVerbose || fd == 0) sys6(kSysDup2, null, fd, 0, 0, 0, 0);
  sys6(kSysUnshare, kCloneNewIpc | kCloneNewUts, 0, 0, 0, 0, 0);
  sys6(kSysAlarm, gAlarm, 0, 0, 0, 0, 0);
  gState = 0x9e3779b97f4a7c15ul ^ (unsigned long)n * 0x100000001b3ul;
  for (int i = 0; i < kCalls; ++i) {
    const long a = Arg(), b = Arg(), c = Arg(), d = Arg(), e = Arg(), f = Arg();
    if (gVerbose) {
      put_line("call ", i);
      PutHex(a), PutHex(b), PutHex(c), PutHex(d), PutHex(e), PutHex(f);
      put("\n");
    }
    const long r = sys6(n, a, b, c, d, e, f);
    results[i] = r;
    if (gVerbose) {
      put(" =");
      PutHex(r);
      put("\n");
    }
  }
  sys6(kSysExit, 0, 0, 0, 0, 0, 0);
}

static long Number(const char* s) {
  long v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return v;
}

static char* Append(char* p, const char* s) {
  while (*s != 0) *p++ = *s++;
  return p;
}

static char* AppendNumber(char* p, long v) {
  char digits[24];
  int k = 0;
  do digits[k++] = (char)('0' + v % 10);
  while ((v /= 10) != 0);
  while (k > 0) *p++ = digits[--k];
  return p;
}

static void Report(int n, long waited, int status, const long* results) {
  char line[kCalls * 6 + 64];
  char* p = AppendNumber(line, n);
  const int sig = status & 0x7f, code = (status >> 8) & 0xff;
  if (waited == 0 || sig == kSigAlrm) p = Append(p, " alarm");
  else if (sig != 0) p = AppendNumber(Append(p, " sig:"), sig);
  else if (code != 0) p = AppendNumber(Append(p, " exit:"), code);
  else p = Append(p, " exit");
  for (int i = 0; i < kCalls; ++i) {
    const long r = results[i];
    if (r == kNotReached) p = Append(p, " -");
    else if (r < 0 && r >= -4095) p = AppendNumber(Append(p, " "), -r);
    else p = Append(p, " .");
  }
  *p++ = '\n';
  sys6(1, 1, (long)line, p - line, 0, 0, 0);
}

__attribute__((used)) void fuzz_main(const long* sp) {
  // With a number as argument: that number alone, under an alarm of 20 seconds (the
  // parent waits 30), which tells a call that blocks from one slowed by a loaded machine.
  int first = 0, last = kLastNumber, ticks = 300;
  if (sp[0] > 1) {
    first = last = (int)Number((const char*)sp[2]);
    gAlarm = 20;
    ticks = 3000;
    gVerbose = sp[0] > 2;
  }
  FixLimits();
  long* const results = (long*)sys6(kSysMmap, 0, 4096, kProtRw, kMapSharedAnonymous, -1, 0);
  if ((unsigned long)results > -4096ul) {
    put_line("mmap failed: ", (long)results);
    sys6(kSysExit, 1, 0, 0, 0, 0, 0);
  }
  for (int n = first; n <= last; ++n) {
    if (Excluded(n)) continue;
    for (int i = 0; i < kCalls; ++i) results[i] = kNotReached;
    const long pid = sys6(kSysFork, 0, 0, 0, 0, 0, 0);
    if (pid == 0) Child(n, results);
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
    Report(n, waited, status, results);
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
