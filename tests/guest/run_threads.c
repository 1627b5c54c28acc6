// Raw threads without a C library: CLONE_SETTLS with a base that fits in 32 bits (the
// thread reads its TLS through FS and arch_prctl agrees), the kernel's id writes and the
// clear-and-wake at exit, a child-tid pointer outside the address space (the thread still
// runs), and the refused flag combination.
typedef unsigned long u64;

#include "run_sys.h"

enum { kWrite = 1, kClone = 56, kExit = 60, kArchPrctl = 158, kGettid = 186, kFutex = 202 };
enum {
  kCloneVm = 0x100, kCloneFs = 0x200, kCloneFiles = 0x400, kCloneSighand = 0x800,
  kCloneThread = 0x10000, kCloneSysvsem = 0x40000, kCloneSettls = 0x80000,
  kCloneParentSettid = 0x100000, kCloneChildCleartid = 0x200000, kCloneChildSettid = 0x1000000
};
static const long kThreadFlags = kCloneVm | kCloneFs | kCloneFiles | kCloneSighand | kCloneThread |
                                 kCloneSysvsem;

// The child returns from the system call on its new stack and calls fn, which never returns.
static long raw_clone(long flags, char* stack, int* ptid, int* ctid, u64 tls, void (*fn)(void)) {
  register long r10 __asm__("r10") = (long)ctid;
  register long r8 __asm__("r8") = (long)tls;
  register long r9 __asm__("r9") = (long)fn;
  long r;
  __asm__ volatile("syscall\n\t"
                   "test %%rax, %%rax\n\t"
                   "jnz 1f\n\t"
                   "call *%%r9\n\t"
                   "ud2\n"
                   "1:"
                   : "=a"(r)
                   : "a"(kClone), "D"(flags), "S"(stack), "d"(ptid), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return r;
}

static char stack_a[65536] __attribute__((aligned(16)));
static char stack_b[65536] __attribute__((aligned(16)));
// The thread's TLS block: FS:0 reads its first word. Static data of this program lies
// below 4 GB, so the base takes the descriptor-table path.
static u64 tls_block[4] = {0x1234567890abcdefUL, 0, 0, 0};

static volatile u64 seen_fs0, seen_fs_base, seen_rax_zero, seen_stack_ok;
static volatile int seen_tid, ran_b;
static int parent_tid, child_tid = -5;

static void thread_a(void) {
  u64 v;
  __asm__ volatile("mov %%fs:0, %0" : "=r"(v));
  seen_fs0 = v;
  u64 base = 0;
  sys6(kArchPrctl, 0x1003 /* ARCH_GET_FS */, (long)&base, 0, 0, 0, 0);
  seen_fs_base = base;
  int local;
  seen_stack_ok = (char*)&local > stack_a && (char*)&local < stack_a + sizeof stack_a;
  seen_tid = (int)sys6(kGettid, 0, 0, 0, 0, 0, 0);
  sys6(kExit, 0, 0, 0, 0, 0, 0);
}

static void thread_b(void) {
  ran_b = 1;
  sys6(kFutex, (long)&ran_b, 1 /* FUTEX_WAKE */, 1, 0, 0, 0);
  sys6(kExit, 0, 0, 0, 0, 0, 0);
}

// Sleeps until the word leaves value.
static void wait_change(volatile int* word, int value) {
  while (*word == value) sys6(kFutex, (long)word, 0 /* FUTEX_WAIT */, value, 0, 0, 0);
}

int main_entry(void) {
  const long tid = raw_clone(kThreadFlags | kCloneSettls | kCloneParentSettid | kCloneChildSettid |
                                 kCloneChildCleartid,
                             stack_a + sizeof stack_a, &parent_tid, &child_tid, (u64)tls_block,
                             thread_a);
  put_line("thread created: ", tid > 0);
  // The kernel clears the child-tid word and wakes it when the thread ends.
  while (child_tid != 0) {
    const int v = child_tid;
    if (v != 0) sys6(kFutex, (long)&child_tid, 0, v, 0, 0, 0);
  }
  put_line("parent-tid word holds the id: ", parent_tid == tid);
  put_line("thread saw its own id: ", seen_tid == tid);
  put_line("thread's FS:0 is its TLS word: ", seen_fs0 == tls_block[0]);
  put_line("arch_prctl gives the TLS base: ", seen_fs_base == (u64)tls_block);
  put_line("thread ran on its stack: ", seen_stack_ok);

  // A child-tid pointer outside the address space: the thread runs all the same.
  const long tid_b = raw_clone(kThreadFlags | kCloneChildSettid | kCloneChildCleartid,
                               stack_b + sizeof stack_b, 0, (int*)0xffff800000000000UL, 0, thread_b);
  put_line("thread with a bad child-tid pointer created: ", tid_b > 0);
  wait_change(&ran_b, 0);
  put_line("and ran: ", ran_b);

  put_line("clone THREAD|VM without SIGHAND: ",
           raw_clone(kCloneThread | kCloneVm, stack_b + sizeof stack_b, 0, 0, 0, thread_b));
  return 0;
}

__attribute__((naked, noreturn)) void _start(void) {
  __asm__ volatile(
      "and $-16, %rsp\n"
      "call main_entry\n"
      "mov %eax, %edi\n"
      "mov $231, %eax\n"
      "syscall\n");
}
