// The shell command runner.
#include "qlibc/qlibc_system.h"

#include "qlibc/qlibc_sys.h"

namespace {

constexpr int kSigInt = 2;
constexpr int kSigQuit = 3;
constexpr int kSigChld = 17;
constexpr uint64_t kSigIgn = 1;

// The caller's signal state, which the child takes back before it executes the shell and
// the parent before it returns.
struct SavedSignals {
  qlibc_sigset_t mask;
  qlibc_KernelSigaction sigint;
  qlibc_KernelSigaction sigquit;

  // The actions go back exactly as the kernel gave them: the wrapper would add a restorer
  // to an action that had none.
  void restore() {
    qlibc_sigprocmask(QLIBC_SIG_SETMASK, &mask, nullptr);
    qlibc_syscall4(QLIBC_SYS_rt_sigaction, kSigInt, long(&sigint), 0, 8);
    qlibc_syscall4(QLIBC_SYS_rt_sigaction, kSigQuit, long(&sigquit), 0, 8);
  }
};

[[noreturn]] void ExitChild(int status) {
  for (;;) qlibc_syscall1(QLIBC_SYS_exit_group, status);
}

int RunAndWait(const char* shell, char* const argv[], int* output, char* const envp[],
               SavedSignals& saved) {
  int fds[2] = {-1, -1};
  if (output != nullptr) {
    if (qlibc_SyscallIntResult(qlibc_syscall2(QLIBC_SYS_pipe2, long(fds), 0)) < 0) return -1;
    *output = fds[0];
  }

  // Only SIGCHLD and no stack of its own: the child runs on a copy of the address space.
  long pid = qlibc_SyscallResult(qlibc_syscall5(QLIBC_SYS_clone, kSigChld, 0, 0, 0, 0));
  if (pid < 0) {
    // The caller of a failed run would never use or close either end.
    if (output != nullptr) {
      int err = qlibc_errno();
      qlibc_close(fds[0]);
      qlibc_close(fds[1]);
      *output = -1;
      qlibc_errno() = err;
    }
    return -1;
  }

  if (pid == 0) {
    if (output != nullptr) {
      // With descriptor 1 closed in the parent, the pipe may already occupy it.
      if (fds[1] != 1 && qlibc_IsSyscallError(qlibc_syscall3(QLIBC_SYS_dup3, fds[1], 1, 0)))
        ExitChild(255);
      if (fds[0] != 1) qlibc_close(fds[0]);
      if (fds[1] != 1) qlibc_close(fds[1]);
    }
    saved.restore();
    qlibc_execve(shell, argv, envp);
    // The parent's at-exit handlers belong to the parent: leave without them.
    ExitChild(127);
  }

  if (output != nullptr) qlibc_close(fds[1]);
  int status = 0;
  long r;
  // A signal caught while waiting must not report failure while the child still runs.
  do {
    r = qlibc_syscall4(QLIBC_SYS_wait4, pid, long(&status), 0, 0);
  } while (r == -QLIBC_EINTR);
  return qlibc_SyscallResult(r) < 0 ? -1 : status;
}

}  // namespace

extern "C" {

int qlibc_system(const char* command, int* output, char* const envp[]) {
  return qlibc_SystemWithShell("/bin/sh", command, output, envp);
}

int qlibc_SystemWithShell(const char* shell, const char* command, int* output,
                          char* const envp[]) {
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                        const_cast<char*>(command), nullptr};
  return qlibc_RunProgramWithOutput(shell, argv, output, envp);
}

int qlibc_RunProgram(const char* path, char* const argv[], char* const envp[]) {
  return qlibc_RunProgramWithOutput(path, argv, nullptr, envp);
}

int qlibc_RunProgramWithOutput(const char* path, char* const argv[], int* output,
                               char* const envp[]) {
  SavedSignals saved{};
  qlibc_sigset_t chld = qlibc_sigset_t(1) << (kSigChld - 1);
  qlibc_sigprocmask(QLIBC_SIG_BLOCK, &chld, &saved.mask);
  qlibc_KernelSigaction ignore = {kSigIgn, 0, 0, 0};
  qlibc_sigaction(kSigInt, &ignore, &saved.sigint);
  ignore = {kSigIgn, 0, 0, 0};
  qlibc_sigaction(kSigQuit, &ignore, &saved.sigquit);

  int result = RunAndWait(path, argv, output, envp, saved);

  int err = qlibc_errno();
  saved.restore();
  qlibc_errno() = err;
  return result;
}

}  // extern "C"
