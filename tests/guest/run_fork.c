// Process creation without a C library: fork, vfork and clone(SIGCHLD) children that write
// and exit with their own status, a child ended by SIGKILL, the parent's wait4 statuses,
// the clone flag combinations the kernel refuses, and a forked child's memory writes that
// stay its own.
typedef unsigned long u64;

#include "run_sys.h"

enum { kWrite = 1, kGetpid = 39, kClone = 56, kFork = 57, kVfork = 58, kExit = 60, kWait4 = 61, kKill = 62 };

static volatile int shared_word = 5;

// The child's side: proves it runs as a process of its own with its own memory.
static void child(const char* name, long parent_pid, int code) {
  put(name);
  put_line(" child: parent differs ", sys6(kGetpid, 0, 0, 0, 0, 0, 0) != parent_pid);
  shared_word = 99;
  sys6(kExit, code, 0, 0, 0, 0, 0);
}

// show_word: whether the parent's copy of the child's write is printed (a vfork child
// shares the parent's memory natively).
static void report_wait(const char* name, long pid, int show_word) {
  int status = -1;
  const long r = sys6(kWait4, pid, (long)&status, 0, 0, 0, 0);
  put(name);
  put_line(" parent: wait4 matches ", r == pid);
  put_line("  status ", status);
  if ((status & 0x7f) == 0) put_line("  exited with ", (status >> 8) & 0xff);
  else put_line("  killed by signal ", status & 0x7f);
  if (show_word) put_line("  parent's word ", shared_word);
}

int main_entry(void) {
  const long self = sys6(kGetpid, 0, 0, 0, 0, 0, 0);

  long pid = sys6(kFork, 0, 0, 0, 0, 0, 0);
  if (pid == 0) child("fork", self, 3);
  report_wait("fork", pid, 1);

  pid = sys6(kVfork, 0, 0, 0, 0, 0, 0);
  if (pid == 0) child("vfork", self, 4);
  report_wait("vfork", pid, 0);

  shared_word = 5;
  pid = sys6(kClone, 17 /* SIGCHLD */, 0, 0, 0, 0, 0);
  if (pid == 0) child("clone", self, 5);
  report_wait("clone", pid, 1);

  pid = sys6(kFork, 0, 0, 0, 0, 0, 0);
  if (pid == 0) {
    sys6(kKill, sys6(kGetpid, 0, 0, 0, 0, 0, 0), 9, 0, 0, 0, 0);
    sys6(kExit, 1, 0, 0, 0, 0, 0);
  }
  report_wait("killed", pid, 0);

  // Refused before anything is created.
  put_line("clone THREAD|VM without SIGHAND: ", sys6(kClone, 0x10100, 0, 0, 0, 0, 0));
  put_line("clone SIGHAND without VM: ", sys6(kClone, 0x800 | 17, 0, 0, 0, 0, 0));
  put_line("clone NEWNS|FS: ", sys6(kClone, 0x20200 | 17, 0, 0, 0, 0, 0));
  put_line("wait4 without children: ", sys6(kWait4, -1, 0, 0, 0, 0, 0));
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
