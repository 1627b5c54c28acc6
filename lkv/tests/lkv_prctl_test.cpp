// prctl through the system-call dispatcher, with the test process's own prctl as the oracle:
// the options passed to the host answer as the host does and leave no log line, signal
// numbers are checked, PR_SET_MM moves the argument area of the process record only, and
// every option the runtime does not know is logged in one line and still forwarded.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/zt_test.h"

#include "lkv/lkv_loader.h"
#include "lkv/lkv_prctl.h"
#include "lkv/tests/lkv_zoripc_fixture.h"
#include "lkv/tests/zt_syscall.h"

namespace {

// Runs once before the tests. The block must be mapped here because the PR_SET_MM test writes
// straight into the record that zoripc_OwnBlock returns.
class PrctlEnv : public zt::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(zt_SetUpRuntimeStatics());
    ASSERT_TRUE(zt_MapZoripcBlock());
  }
};
zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new PrctlEnv);

constexpr uint64_t kNrPrctl = 157;
constexpr long kEinval = -22, kEfault = -14;
// In decimal this is 1398164801, the form in which the log line shows the option.
constexpr int kPrSetVma = 0x53564D41;
constexpr char kExe[] = "/usr/bin/zt-prctl-guest";

// The C library reports failure as -1 with errno, while zt_Sys returns the negated errno. Folding
// the two here lets a test compare both answers directly, for example -22 with -22.
long Native(long option, unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0) {
  const int r = prctl(int(option), a2, a3, a4, a5);
  return r < 0 ? -errno : r;
}

class Prctl : public zt::Test {
 protected:
  void SetUp() override {
    zt_SetGuestBounds();
    char tmpl[] = "/tmp/zt-prctl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/prctl.log";
    // The global borrows the buffer of log_, so log_ must not be reassigned while a test runs.
    // TearDown puts the default path back before the fixture is destroyed.
    gLkvPrctlLogPath = log_.c_str();
    strcpy(gLkvExeFullPath, kExe);
  }
  void TearDown() override {
    gLkvPrctlLogPath = kLkvPrctlLogPath;
    unlink(log_.c_str());
    rmdir(dir_.c_str());
  }
  std::string Log() const { return zt_ReadFileText(log_); }
  // The file exists only once something was logged, so its absence shows that no call since SetUp
  // wrote a line.
  bool LogExists() const { return access(log_.c_str(), F_OK) == 0; }
  // The line a logged request must have left.
  static std::regex Line(const std::string& detail) {
    // The number after x86_64 may be any integer, but process id, executable and detail must
    // agree. Used with regex_match the pattern has to cover the whole text, so a second line in
    // the log fails the test too.
    return std::regex("x86_64 -?[0-9]+ \\[" + std::to_string(getpid()) + "\\] " + kExe + " " + detail + "\n");
  }
  std::string dir_, log_;
};

TEST_F(Prctl, OptionsTheHostHandlesAnswerAsTheHostAndLogNothing) {
  char name[16] = "zt-renamed";
  ASSERT_EQ(zt_Sys(kNrPrctl, PR_SET_NAME, uint64_t(name), 0x1111, 0x2222, 0x3333), 0);
  char got[16] = {}, native[16] = {};
  ASSERT_EQ(zt_Sys(kNrPrctl, PR_GET_NAME, uint64_t(got)), 0);
  ASSERT_EQ(Native(PR_GET_NAME, (unsigned long)native), 0);
  EXPECT_STREQ(got, "zt-renamed");
  EXPECT_STREQ(native, "zt-renamed");

  // The upper bits of the option word are not part of it.
  const struct {
    uint64_t option, a2, a3;
  } cases[] = {
      {PR_GET_DUMPABLE, 0, 0},          {PR_GET_KEEPCAPS, 0, 0},
      {PR_GET_TIMERSLACK, 0, 0},        {PR_GET_SECUREBITS, 0, 0},
      {PR_CAPBSET_READ, 0, 0},          {PR_CAPBSET_READ, 63, 0},
      {PR_CAPBSET_READ, 1000, 0},       {PR_GET_NO_NEW_PRIVS, 0, 0},
      {PR_GET_NO_NEW_PRIVS, 1, 0},      {PR_GET_NO_NEW_PRIVS, 0, 5},
      {PR_GET_THP_DISABLE, 0, 0},       {0xffffffff00000000ull | PR_GET_DUMPABLE, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zt::Message() << "option " << c.option << " a2 " << c.a2 << " a3 " << c.a3);
    // Refusals are compared as well as values: PR_GET_NO_NEW_PRIVS with a nonzero argument must
    // give the host's error, not a result.
    EXPECT_EQ(zt_Sys(kNrPrctl, c.option, c.a2, c.a3), Native(long(int32_t(c.option)), c.a2, c.a3));
  }
  EXPECT_FALSE(LogExists());
}

TEST_F(Prctl, ParentDeathSignalIsCheckedAndReadBack) {
  // The filler pattern differs from each signal expected below, so a call that returned 0 without
  // storing the word would be noticed.
  int32_t word = 0x5a5a5a5a;
  // 64 is the highest signal number, so 65 is the first one out of range.
  EXPECT_EQ(zt_Sys(kNrPrctl, PR_SET_PDEATHSIG, 65), kEinval);
  EXPECT_EQ(zt_Sys(kNrPrctl, PR_SET_PDEATHSIG, uint64_t(-1)), kEinval);
  ASSERT_EQ(zt_Sys(kNrPrctl, PR_SET_PDEATHSIG, 9), 0);
  int native = 0;
  // Reading natively shows that the setting reached the host process and is not merely remembered
  // by the runtime.
  ASSERT_EQ(Native(PR_GET_PDEATHSIG, (unsigned long)&native), 0);
  EXPECT_EQ(native, 9);
  ASSERT_EQ(zt_Sys(kNrPrctl, PR_GET_PDEATHSIG, uint64_t(&word)), 0);
  EXPECT_EQ(word, 9);

  ASSERT_EQ(zt_Sys(kNrPrctl, PR_SET_PDEATHSIG, 0), 0);
  word = 0x5a5a5a5a;
  ASSERT_EQ(zt_Sys(kNrPrctl, PR_GET_PDEATHSIG, uint64_t(&word)), 0);
  EXPECT_EQ(word, 0);

  // A result word outside the guest gives EFAULT and leaves the host setting alone.
  const uint64_t low = (uint64_t(&word) + 0x100000) & ~uint64_t(0xfff);
  zt_SetGuestBounds(low, low + 0x10000);
  EXPECT_EQ(zt_Sys(kNrPrctl, PR_GET_PDEATHSIG, uint64_t(&word)), kEfault);
  EXPECT_FALSE(LogExists());
}

TEST_F(Prctl, SetMmMovesTheArgumentAreaOfTheProcessRecord) {
  zoripc_Block* b = zoripc_OwnBlock();
  b->args_start_ = 0x10000;
  b->args_end_ = 0x10100;
  b->args_length_ = 0x100;
  const uint64_t low = 0x8000, high = 0x7ffffffff000ull;
  zt_SetGuestBounds(low, high);
  enum { kStart = 8, kEnd = 9 };
  // The rows run in order on one record, each starting from the start and end the row before left.
  // The length is end - start while that is positive, else -1: moving the start to 0x10080 with
  // the end at 0x10100 gives 0x80. A refused address leaves all three fields alone.
  const struct {
    int sub;
    uint64_t address;
    long result;
    uint64_t start, end;
    int64_t length;
  } steps[] = {
      {kStart, 0x10080, 0, 0x10080, 0x10100, 0x80},
      {kStart, 0x10100, 0, 0x10100, 0x10100, -1},  // at the end: no length
      {kEnd, 0x10300, 0, 0x10100, 0x10300, 0x200},
      {kStart, 0x10400, 0, 0x10400, 0x10300, -1},  // above the end
      {kEnd, 0x10400, 0, 0x10400, 0x10400, -1},
      {kEnd, 0x10401, 0, 0x10400, 0x10401, 1},
      {kEnd, high, kEinval, 0x10400, 0x10401, 1},  // the upper bound is outside
      {kStart, low - 1, kEinval, 0x10400, 0x10401, 1},
      {kStart, low, 0, low, 0x10401, int64_t(0x10401 - low)},
      {kEnd, high - 1, 0, low, high - 1, int64_t(high - 1 - low)},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(zt::Message() << std::hex << "sub " << s.sub << " address " << s.address);
    EXPECT_EQ(zt_Sys(kNrPrctl, PR_SET_MM, uint64_t(s.sub), s.address), s.result);
    EXPECT_EQ(b->args_start_, s.start);
    EXPECT_EQ(b->args_end_, s.end);
    EXPECT_EQ(b->args_length_, s.length);
  }
  EXPECT_FALSE(LogExists());
  // Any other field of the memory map is refused, and logged.
  EXPECT_EQ(zt_Sys(kNrPrctl, PR_SET_MM, PR_SET_MM_START_CODE, 0x10000), kEinval);
  EXPECT_EQ(b->args_start_, low);
  // Only the option and its first argument are in the line; the address 0x10000 is not.
  EXPECT_TRUE(std::regex_match(Log(), Line("35 0x00000001")));
}

TEST_F(Prctl, UnknownOptionsAreLoggedAndForwarded) {
  // The host's answer to the same request is the oracle; the line records option and a2.
  uint64_t tid_word = 0, native_word = 0;
  // A kernel may lack this option. Both calls then fail alike and both words stay 0, so the
  // comparisons still hold.
  const long native_tid = Native(PR_GET_TID_ADDRESS, (unsigned long)&native_word);
  EXPECT_EQ(zt_Sys(kNrPrctl, PR_GET_TID_ADDRESS, uint64_t(&tid_word)), native_tid);
  EXPECT_EQ(tid_word, native_word);
  char hex[32];
  // Eight digits is a minimum width, so a longer stack address is printed whole.
  snprintf(hex, sizeof hex, "0x%08lx", (unsigned long)&tid_word);
  EXPECT_TRUE(std::regex_match(Log(), Line(std::string("40 ") + hex))) << Log();

  const struct {
    int64_t option;
    uint64_t a2, a3;
    const char* detail;
  } cases[] = {
      {-1, 0x12, 0, "-1 0x00000012"},
      {48, 0, 0, "48 0x00000000"},
      {1000, 0x123456789aull, 7, "1000 0x123456789a"},
      {PR_GET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS, 0, "52 0x00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    // The log is appended to, so the previous line has to go before the whole text can be matched
    // against one line.
    unlink(log_.c_str());
    EXPECT_EQ(zt_Sys(kNrPrctl, uint64_t(c.option), c.a2, c.a3), Native(long(c.option), c.a2, c.a3));
    EXPECT_TRUE(std::regex_match(Log(), Line(c.detail))) << Log();
  }
}

TEST_F(Prctl, SeccompIsAcceptedWithoutAFilterAndAnonNamesPass) {
  // A filter that allowed nothing would stop the runtime's next call.
  struct {
    uint16_t code;
    uint8_t jt, jf;
    uint32_t k;
  } kill_all = {0x06, 0, 0, 0};
  // Padding after len puts the pointer at offset 8, the layout the kernel expects of a filter
  // program on 64-bit hosts.
  struct {
    uint16_t len;
    const void* filter;
  } program = {1, &kill_all};
  EXPECT_EQ(zt_Sys(kNrPrctl, PR_SET_SECCOMP, 2, uint64_t(&program)), 0);
  const std::string status = zt_ReadFileText("/proc/self/status");
  // The result 0 alone would not tell whether the filter was installed; the process status does,
  // with mode 0 meaning none.
  EXPECT_NE(status.find("\nSeccomp:\t0\n"), std::string::npos) << status;
  EXPECT_TRUE(std::regex_match(Log(), Line("22 0x00000002"))) << Log();

  unlink(log_.c_str());
  EXPECT_EQ(zt_Sys(kNrPrctl, kPrSetVma, 1, 0x10000, 0x1000, 0), kEinval);
  EXPECT_TRUE(std::regex_match(Log(), Line("1398164801 0x00000001"))) << Log();

  unlink(log_.c_str());
  // The kernel wants a page-aligned start, and the named range of 4096 bytes then lies wholly
  // inside this array.
  static char page[8192] __attribute__((aligned(4096)));
  const char name[] = "zt-anon";
  EXPECT_EQ(zt_Sys(kNrPrctl, kPrSetVma, 0, uint64_t(page), 4096, uint64_t(name)),
            Native(kPrSetVma, 0, (unsigned long)page, 4096, (unsigned long)name));
  EXPECT_FALSE(LogExists());
}

TEST_F(Prctl, LogLinesAreCutAndAMissingDirectoryCostsNothing) {
  std::string long_exe(1020, 'x');
  long_exe[0] = '/';
  strcpy(gLkvExeFullPath, long_exe.c_str());
  lkv_LogUnknownPrctl(40, 0x1234);
  const std::string line = Log();
  // The full line would exceed the limit because of the 1020-character path, so it is cut to one
  // less than the size constant.
  EXPECT_EQ(line.size(), kLkvRequestLogLineSize - 1);
  EXPECT_EQ(line.rfind("x86_64 ", 0), 0u);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Lines append.
  strcpy(gLkvExeFullPath, kExe);
  lkv_LogUnknownPrctl(41, 0);
  // The cut line lost its newline, so the second one starts directly behind it, at offset
  // kLkvRequestLogLineSize - 1.
  EXPECT_TRUE(std::regex_match(Log().substr(kLkvRequestLogLineSize - 1), Line("41 0x00000000")));

  const std::string missing = dir_ + "/absent/prctl.log";
  lkv_AppendRequestLog(missing.c_str(), "1 0x00000000");
  // The append must fail quietly and must not create the directory, which would also make the
  // rmdir in TearDown fail.
  EXPECT_NE(access((dir_ + "/absent").c_str(), F_OK), 0);
  // The guest's call still answers as the host's.
  gLkvPrctlLogPath = missing.c_str();
  EXPECT_EQ(zt_Sys(kNrPrctl, 1000, 0), Native(1000));
}

}  // namespace
