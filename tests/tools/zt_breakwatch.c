// zt_breakwatch PROGRAM [ARGS...]: runs PROGRAM as a debugger does (ptrace), stopping it at
// every signal it gets. A SIGILL whose instruction word at the stopped pc is the
// pseudo-breakpoint word is counted; every signal is then passed on, as a debugger's
// "continue" does. At the end it prints "breaks: N" on standard error and exits with the
// program's status (128 + the signal when a signal ended it).
// Built for AArch64 (the VM), static.
#include <elf.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <asm/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

static const uint32_t kBreakWord = 0xe7f01fffu;

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: zt_breakwatch PROGRAM [ARGS...]\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) return perror("fork"), 2;
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0) return perror("PTRACE_TRACEME"), 127;
    execv(argv[1], argv + 1);
    perror("execv");
    return 127;
  }
  long breaks = 0, otherIll = 0;
  int started = 0;
  for (;;) {
    int status;
    if (waitpid(pid, &status, 0) != pid) {
      if (errno == EINTR) continue;
      return perror("waitpid"), 2;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      fprintf(stderr, "breaks: %ld\n", breaks);
      if (otherIll != 0) fprintf(stderr, "other SIGILL stops: %ld\n", otherIll);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (!WIFSTOPPED(status)) continue;
    int sig = WSTOPSIG(status);
    if (!started) {
      // The stop after the traced execve; later ones (the program may exec again) are
      // events, not signals.
      started = 1;
      ptrace(PTRACE_SETOPTIONS, pid, 0, (void*)(long)PTRACE_O_TRACEEXEC);
      sig = 0;
    } else if (status >> 8 == (SIGTRAP | PTRACE_EVENT_EXEC << 8)) {
      sig = 0;
    } else if (sig == SIGILL) {
      struct user_pt_regs regs;
      struct iovec io = {&regs, sizeof regs};
      if (ptrace(PTRACE_GETREGSET, pid, (void*)NT_PRSTATUS, &io) != 0) return perror("PTRACE_GETREGSET"), 2;
      errno = 0;
      const long word = ptrace(PTRACE_PEEKTEXT, pid, (void*)regs.pc, 0);
      if (errno == 0 && (uint32_t)word == kBreakWord) ++breaks;
      else ++otherIll;
    }
    ptrace(PTRACE_CONT, pid, 0, (void*)(long)sig);
  }
}
