#pragma once
// Runs a piece of a test in a forked child whose standard output and error go to one pipe,
// for code that ends the process (fatal errors) or changes process-wide state. The child
// runs on the same stack, so it keeps the caller's per-thread block.
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include "qlibc/qlibc_stdio.h"

struct zt_ChildResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;  // standard output and error, in order
};

// A child that returns from fn exits with status 0.
inline zt_ChildResult zt_RunChild(const std::function<void()>& fn) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    fn();
    qlibc_fflush(qlibc_stdout);
    qlibc_fflush(qlibc_stderr);
    _exit(0);
  }
  close(p[1]);
  zt_ChildResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The text of a fatal report up to and including its "[Pid N] zor_Error at FILE:LINE" line,
// with the pid replaced by "N"; the backtrace after it is left out.
inline std::string zt_FatalHead(const std::string& out) {
  size_t at = out.find("] zor_Error at ");
  if (at == std::string::npos) return out;
  size_t eol = out.find('\n', at);
  std::string head = out.substr(0, eol == std::string::npos ? out.size() : eol + 1);
  return std::regex_replace(head, std::regex("\\[Pid [0-9]+\\]"), "[Pid N]");
}
