// The logger's printer limit, empty and verbose messages, and the fatal path's report.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/zt_test.h"

#include "debug/dbg_backtrace.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"
#include "tests/support/zt_child.h"

namespace {

const char kOverflow[] =
    "\nZOR: assertion \"bufpos_ < kPrinterBufLen\" failed.\nprinter buf overflow\n[Pid ";

TEST(QlogPrint, MessagesUpToTheBufferLimit) {
  // 16383 characters are written whole, in one piece.
  zt_ChildStreams r = zt_RunChildSplit([] { qlog_Print("%s", std::string(16383, 'x').c_str()); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string(16383, 'x'));
  // 16384 are fatal: there is no truncation mode.
  r = zt_RunChildSplit([] { qlog_Print("%s%s", std::string(16383, 'x').c_str(), "y"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, sizeof kOverflow - 1), kOverflow);
  EXPECT_NE(r.err.find("] zor_Error at qlog/qlog_iface:32\n"), std::string::npos);
}

TEST(QlogPrint, AppendsCountFullLengths) {
  zt_ChildStreams r = zt_RunChildSplit([] {
    qlog_Printer p(qlibc_stderr);
    p.append("%s", std::string(10000, 'a').c_str());
    p.append("%s", std::string(6383, 'b').c_str());  // 16383: still fits
    p.flush();
    EXPECT_EQ(p.bufpos_, 0u);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string(10000, 'a') + std::string(6383, 'b'));
  // Each piece fits on its own, but together they reach the limit.
  r = zt_RunChildSplit([] {
    qlog_Printer p(qlibc_stderr);
    p.append("%s", std::string(10000, 'a').c_str());
    p.append("%s", std::string(6384, 'b').c_str());
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, sizeof kOverflow - 1), kOverflow);
}

TEST(QlogPrint, EmptyAndVerboseMessages) {
  zt_ChildStreams r = zt_RunChildSplit([] {
    qlog_Print("%s", "");
    qlog_PrintVerbose("quiet %d\n", 1);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  r = zt_RunChildSplit([] {
    gOptionBools[OPTION_ID_verbose].value = true;
    qlog_PrintVerbose("loud %d\n", 2);
  });
  EXPECT_EQ(r.err, "loud 2\n");
}

TEST(QlogError, ReportFlushesAndExitsWithStatusOne) {
  zt_ChildStreams r = zt_RunChildSplit([] {
    gQlogFatalReport.backtrace = dbg_PrintBacktrace;  // as a program's entry installs it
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
  zt_ChildStreams r = zt_RunChildSplit([] {
    int depth = 3;
    ZOR_ASSERT(depth < 2, "depth %d is too deep\n", depth);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, 55), std::string("\nZOR: assertion \"depth < 2\" failed.\ndepth 3 is too deep\n").substr(0, 55));
  r = zt_RunChildSplit([] { ZOR_ASSERT(false); });
  EXPECT_EQ(r.err.substr(0, 37), "\nZOR: assertion \"false\" failed.\n\n[Pid");
}

}  // namespace
