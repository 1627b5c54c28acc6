// Guest signal delivery without a C library: a SA_SIGINFO handler for a self-sent SIGUSR1
// reads its siginfo, ucontext and the mask it runs under; a SIGSEGV handler for a load from
// an unmapped page reads the fault record and skips the load by moving the saved RIP and
// changing the saved RAX; a SA_RESETHAND handler runs once. Every handler returns through
// the program's own restorer (rt_sigreturn).
typedef unsigned long u64;

static long sys4(long n, long a, long b, long c, long d) {
  register long r10 __asm__("r10") = d;
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return r;
}

static void put(const char* s) {
  long n = 0;
  while (s[n] != 0) ++n;
  sys4(1, 1, (long)s, n, 0);
}

static void put_num(const char* label, long v) {
  char text[48];
  int n = 0, d = 0;
  char digits[24];
  while (label[n] != 0) {
    text[n] = label[n];
    ++n;
  }
  u64 u = v < 0 ? (u64)-v : (u64)v;
  if (v < 0) text[n++] = '-';
  do {
    digits[d++] = (char)('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (d > 0) text[n++] = digits[--d];
  text[n++] = '\n';
  text[n] = 0;
  put(text);
}

struct ksigaction {
  void* handler;
  u64 flags;
  void (*restorer)(void);
  u64 mask;
};

enum { SIGUSR1 = 10, SIGSEGV = 11, SIGUSR2 = 12, SA_SIGINFO = 4, SA_RESTORER = 0x04000000,
       SA_RESETHAND = 0x80000000 };
// The x86-64 ucontext: general registers from byte 40, in the kernel's order.
enum { REG_RAX = 13, REG_RIP = 16, REG_ERR = 19, REG_TRAPNO = 20, REG_CR2 = 22 };

void restorer(void);
__asm__(".text\n.globl restorer\nrestorer:\n  mov $15, %eax\n  syscall\n  hlt\n");

static u64* gregs(void* uc) { return (u64*)((char*)uc + 40); }
static int si_int(void* si, int off) { return *(int*)((char*)si + off); }

static void on_usr1(int sig, void* si, void* uc) {
  u64 mask = 0;
  sys4(14, 0, 0, (long)&mask, 8);
  put_num("usr1: sig ", sig);
  put_num("  si_signo ", si_int(si, 0));
  put_num("  si_code ", si_int(si, 8));
  put_num("  si_pid is self ", si_int(si, 16) == sys4(39, 0, 0, 0, 0));
  put_num("  blocked in handler ", (long)(mask >> (SIGUSR1 - 1) & 1));
  put_num("  trapno ", (long)gregs(uc)[REG_TRAPNO]);
}

static void on_segv(int sig, void* si, void* uc) {
  u64* g = gregs(uc);
  put_num("segv: sig ", sig);
  put_num("  si_code ", si_int(si, 8));
  put_num("  si_addr ", *(long*)((char*)si + 16));
  put_num("  trapno ", (long)g[REG_TRAPNO]);
  put_num("  err ", (long)g[REG_ERR]);
  put_num("  cr2 ", (long)g[REG_CR2]);
  g[REG_RIP] += 8;  // mov 0x10,%rax is 8 bytes
  g[REG_RAX] = 1234;
}

// SIGFPE from a division by zero and SIGILL from ud2: the record, then the instruction skipped.
static void on_fault(int sig, void* si, void* uc) {
  u64* g = gregs(uc);
  put_num("fault: sig ", sig);
  put_num("  si_code ", si_int(si, 8));
  put_num("  si_addr is rip ", *(u64*)((char*)si + 16) == g[REG_RIP]);
  put_num("  trapno ", (long)g[REG_TRAPNO]);
  put_num("  err ", (long)g[REG_ERR]);
  g[REG_RIP] += sig == 8 ? 3 : 2;  // idiv %rcx is 3 bytes, ud2 2
}

static int usr2_runs;
static void on_usr2(int sig) {
  (void)sig;
  ++usr2_runs;
}

void _start(void) {
  struct ksigaction a = {(void*)on_usr1, SA_SIGINFO | SA_RESTORER, restorer, 0};
  put_num("sigaction usr1 ", sys4(13, SIGUSR1, (long)&a, 0, 8));
  put_num("kill ", sys4(62, sys4(39, 0, 0, 0, 0), SIGUSR1, 0, 0));
  put("back from usr1\n");

  struct ksigaction s = {(void*)on_segv, SA_SIGINFO | SA_RESTORER, restorer, 0};
  put_num("sigaction segv ", sys4(13, SIGSEGV, (long)&s, 0, 8));
  long v;
  __asm__ volatile("mov 0x10, %0" : "=a"(v) : "a"(7) : "memory");
  put_num("after the fault rax ", v);

  struct ksigaction f = {(void*)on_fault, SA_SIGINFO | SA_RESTORER, restorer, 0};
  put_num("sigaction fpe ", sys4(13, 8, (long)&f, 0, 8));
  put_num("sigaction ill ", sys4(13, 4, (long)&f, 0, 8));
  long q;
  __asm__ volatile("idiv %%rcx" : "=a"(q) : "a"(100), "d"(0), "c"(0) : "memory");
  put_num("after the division rax ", q);
  __asm__ volatile("ud2" ::: "memory");
  put("after ud2\n");

  struct ksigaction r = {(void*)on_usr2, SA_RESTORER | SA_RESETHAND, restorer, 0}, now;
  put_num("sigaction usr2 ", sys4(13, SIGUSR2, (long)&r, 0, 8));
  sys4(62, sys4(39, 0, 0, 0, 0), SIGUSR2, 0, 0);
  put_num("usr2 runs ", usr2_runs);
  sys4(13, SIGUSR2, 0, (long)&now, 8);
  put_num("usr2 handler now default ", now.handler == 0);

  u64 mask = 0;
  sys4(14, 0, 0, (long)&mask, 8);
  put_num("mask after handlers ", (long)mask);
  put("done\n");
  sys4(231, 0, 0, 0, 0);
}
