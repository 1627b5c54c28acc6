// The logger's printer limit, empty and verbose messages, and the fatal path's report.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"

namespace {

struct ChildResult {
  int status = -1;
  std::string out;   // descriptor 1
  std::string err;   // descriptor 2
};

std::string ReadAll(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  return s;
}

// Runs fn in a child with its own pipes for stdout and stderr; returning exits with 0.
ChildResult RunChild(const std::function<void()>& fn) {
  int o[2], e[2];
  EXPECT_EQ(pipe(o), 0);
  EXPECT_EQ(pipe(e), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(o[1], 1);
    dup2(e[1], 2);
    close(o[0]);
    close(e[0]);
    fn();
    _exit(0);
  }
  close(o[1]);
  close(e[1]);
  ChildResult r;
  // The messages here fit in a pipe, so reading one after the other cannot block the child.
  r.err = ReadAll(e[0]);
  r.out = ReadAll(o[0]);
  close(o[0]);
  close(e[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

const char kOverflow[] =
    "\nZOR: assertion \"bufpos_ < kPrinterBufLen\" failed.\nprinter buf overflow\n[Pid ";

TEST(QlogPrint, MessagesUpToTheBufferLimit) {
  // 16383 characters are written whole, in one piece.
  ChildResult r = RunChild([] { qlog_Print("%s", std::string(16383, 'x').c_str()); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string(16383, 'x'));
  // 16384 are fatal: there is no truncation mode.
  r = RunChild([] { qlog_Print("%s%s", std::string(16383, 'x').c_str(), "y"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, sizeof kOverflow - 1), kOverflow);
  EXPECT_NE(r.err.find("] zor_Error at qlog/qlog_iface:32\n"), std::string::npos);
}

TEST(QlogPrint, AppendsCountFullLengths) {
  ChildResult r = RunChild([] {
    qlog_Printer p(qlibc_stderr);
    p.append("%s", std::string(10000, 'a').c_str());
    p.append("%s", std::string(6383, 'b').c_str());  // 16383: still fits
    p.flush();
    EXPECT_EQ(p.bufpos_, 0u);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string(10000, 'a') + std::string(6383, 'b'));
  // Each piece fits on its own, but together they reach the limit.
  r = RunChild([] {
    qlog_Printer p(qlibc_stderr);
    p.append("%s", std::string(10000, 'a').c_str());
    p.append("%s", std::string(6384, 'b').c_str());
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, sizeof kOverflow - 1), kOverflow);
}

TEST(QlogPrint, EmptyAndVerboseMessages) {
  ChildResult r = RunChild([] {
    qlog_Print("%s", "");
    qlog_PrintVerbose("quiet %d\n", 1);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  r = RunChild([] {
    gOptionBools[OPTION_ID_verbose].value = true;
    qlog_PrintVerbose("loud %d\n", 2);
  });
  EXPECT_EQ(r.err, "loud 2\n");
}

TEST(QlogError, ReportFlushesAndExitsWithStatusOne) {
  ChildResult r = RunChild([] {
    qlibc_fprintf(qlibc_stdout, "before");
    zor_Error("some/file", 77, "failed with %d at %s\n", 5, "here");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "before");
  const std::string head = "\nfailed with 5 at here\n\n[Pid ";
  ASSERT_EQ(r.err.substr(0, head.size()), head);
  size_t at = r.err.find("] zor_Error at some/file:77\n\nBacktrace: ");
  ASSERT_NE(at, std::string::npos);
  std::string pid = r.err.substr(head.size(), at - head.size());
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;
  EXPECT_NE(r.err.find("\n    0x"), std::string::npos);
  EXPECT_NE(r.err.find("\n  Backtrace end ("), std::string::npos);
}

TEST(QlogError, AssertionTextForm) {
  ChildResult r = RunChild([] {
    int depth = 3;
    ZOR_ASSERT(depth < 2, "depth %d is too deep\n", depth);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, 55), std::string("\nZOR: assertion \"depth < 2\" failed.\ndepth 3 is too deep\n").substr(0, 55));
  r = RunChild([] { ZOR_ASSERT(false); });
  EXPECT_EQ(r.err.substr(0, 37), "\nZOR: assertion \"false\" failed.\n\n[Pid");
}

}  // namespace
