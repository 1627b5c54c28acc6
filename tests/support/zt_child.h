#pragma once
// Runs a piece of a test in a forked child whose standard output and error go to one pipe,
// for code that ends the process (fatal errors) or changes process-wide state. The child
// runs on the same stack, so it keeps the caller's per-thread block.
#include <poll.h>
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
  int signal = 0;   // the signal that ended the child, 0 when it exited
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
  r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  return r;
}

struct zt_ChildStreams {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// As zt_RunChild, with standard output and error kept apart.
inline zt_ChildStreams zt_RunChildSplit(const std::function<void()>& fn) {
  int o[2], e[2];
  if (pipe(o) != 0) return {};
  if (pipe(e) != 0) {
    close(o[0]);
    close(o[1]);
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(o[1], 1);
    dup2(e[1], 2);
    close(o[0]);
    close(e[0]);
    fn();
    qlibc_fflush(qlibc_stdout);
    qlibc_fflush(qlibc_stderr);
    _exit(0);
  }
  close(o[1]);
  close(e[1]);
  zt_ChildStreams r;
  pollfd fds[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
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
