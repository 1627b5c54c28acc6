// The shell command runner and the configuration-value reader on the real kernel.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/zt_test.h"

#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_sys.h"
#include "qlibc/qlibc_system.h"

namespace {

char* const kNoEnv[] = {nullptr};

std::string ReadAll(int fd) {
  std::string s;
  char buf[256];
  long n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  EXPECT_EQ(n, 0);
  return s;
}

TEST(QlibcSystem, ReturnsTheWaitStatus) {
  int st = qlibc_system("exit 3", nullptr, kNoEnv);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 3);
  st = qlibc_system("true", nullptr, kNoEnv);
  EXPECT_EQ(st, 0);
  st = qlibc_system("kill -9 $$", nullptr, kNoEnv);
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), 9);
}

TEST(QlibcSystem, CapturesExactlyTheOutputWithTheGivenEnvironment) {
  char var[] = "ZT_GREETING=hello world";
  char* const env[] = {var, nullptr};
  int fd = -1;
  int st = qlibc_system("printf '%s\\n' \"$ZT_GREETING\"; printf 'no newline'; echo err >&2", &fd,
                        env);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(ReadAll(fd), "hello world\nno newline");
  close(fd);
  // Many writes; the runner waits before the caller reads, so this stays below a pipe's
  // capacity.
  fd = -1;
  st = qlibc_system("i=0; while [ $i -lt 1000 ]; do echo line$i; i=$((i+1)); done", &fd, kNoEnv);
  EXPECT_EQ(st, 0);
  std::string out = ReadAll(fd);
  close(fd);
  EXPECT_EQ(out.substr(0, 6), "line0\n");
  EXPECT_EQ(out.size(), 10u * 6 + 90u * 7 + 900u * 8);
}

std::string gPipeTag;
int gHandlerPipe = -1;

TEST(QlibcSystem, AShellThatCannotRunGives127WithoutAtExitHandlers) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  gHandlerPipe = p[1];
  int saved_count = gQlibcAtExitTable.count;
  qlibc_atexit([](void*) { (void)!write(gHandlerPipe, "X", 1); }, nullptr, nullptr);
  int fd = -1;
  int st = qlibc_SystemWithShell("/nonexistent/sh", "echo hi", &fd, kNoEnv);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 127);
  EXPECT_EQ(ReadAll(fd), "");
  close(fd);
  char c;
  EXPECT_EQ(read(p[0], &c, 1), -1) << "an at-exit handler ran in the child";
  gQlibcAtExitTable.entries[saved_count] = {};
  gQlibcAtExitTable.count = saved_count;
  close(p[0]);
  close(p[1]);
}

struct SignalState {
  qlibc_KernelSigaction sigint, sigquit;
  uint64_t mask;
  bool operator==(const SignalState& o) const {
    return memcmp(this, &o, sizeof *this) == 0;
  }
};

SignalState Snapshot() {
  SignalState s{};
  syscall(QLIBC_SYS_rt_sigaction, SIGINT, nullptr, &s.sigint, 8);
  syscall(QLIBC_SYS_rt_sigaction, SIGQUIT, nullptr, &s.sigquit, 8);
  syscall(QLIBC_SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &s.mask, 8);
  return s;
}

void OnSignal(int) {}

// Distinctive states to come back to: a caught SIGINT with its own mask and flags, a
// default SIGQUIT, and SIGCHLD blocked or not.
void SetDistinctState(bool block_chld) {
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sa.sa_flags = SA_RESTART | SA_NODEFER;
  sigaddset(&sa.sa_mask, SIGUSR2);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGQUIT, SIG_DFL);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(block_chld ? SIG_BLOCK : SIG_UNBLOCK, &chld, nullptr);
}

void ResetState() {
  signal(SIGINT, SIG_DFL);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &chld, nullptr);
}

TEST(QlibcSystem, RestoresTheSignalStateOnEveryPath) {
  for (bool block_chld : {false, true}) {
    SetDistinctState(block_chld);
    SignalState before = Snapshot();
    EXPECT_EQ(WEXITSTATUS(qlibc_system("exit 5", nullptr, kNoEnv)), 5);
    EXPECT_TRUE(Snapshot() == before) << "after a run, SIGCHLD blocked " << block_chld;

    // pipe2 fails when no descriptor is left.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 3;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int fd = -7;
    qlibc_errno() = 0;
    int st = qlibc_system("exit 0", &fd, kNoEnv);
    int err = qlibc_errno();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(st, -1);
    EXPECT_EQ(err, EMFILE);
    EXPECT_EQ(fd, -7);
    EXPECT_TRUE(Snapshot() == before) << "after a failed pipe2, SIGCHLD blocked " << block_chld;
    ResetState();
  }
}

volatile sig_atomic_t gAlarms;

// A caught signal interrupts the wait; the runner waits on instead of reporting failure
// while the command still runs.
TEST(QlibcSystem, WaitSurvivesCaughtSignals) {
  struct sigaction sa {}, old;
  sa.sa_handler = [](int) { gAlarms = gAlarms + 1; };
  sa.sa_flags = 0;  // no restart: the wait returns EINTR
  sigaction(SIGALRM, &sa, &old);
  itimerval every{{0, 30000}, {0, 30000}};
  setitimer(ITIMER_REAL, &every, nullptr);
  gAlarms = 0;
  int st = qlibc_system("sleep 0.3; exit 7", nullptr, kNoEnv);
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_GT(gAlarms, 0);
  ASSERT_NE(st, -1) << "errno " << qlibc_errno();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 7);
}

class QlibcConfig : public zt::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qlibc_config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    unlink((dir_ + "/f").c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/f";
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    EXPECT_EQ(write(fd, text.data(), text.size()), long(text.size()));
    close(fd);
    return path;
  }
  std::string dir_;
};

TEST_F(QlibcConfig, FindsWholeNamesAtTheStartOfALine) {
  struct Case {
    const char* text;
    const char* name;
    int result;
    const char* value;
  } cases[] = {
      {"a=1\nb=2\n", "b", 0, "2"},
      {"a=1\nb=2\n", "a", 0, "1"},
      {"a=1\nb=2\n", "c", -3, ""},
      {"", "a", -3, ""},
      // A name inside another setting's name or value is not that setting.
      {"fs_root=1\n", "root", -3, ""},
      {"fs_root=1\nroot=/r\n", "root", 0, "/r"},
      {"rootdir=1\nroot=2\n", "root", 0, "2"},
      {"other=root=1\n", "root", -3, ""},
      {"root\n", "root", -3, ""},
      {"root\nroot=v\n", "root", 0, "v"},
      // Spaces are part of names and values; the name must be followed by "=" at once.
      {"key = v\n", "key", -3, ""},
      {" key=v\n", "key", -3, ""},
      {"key= a b \n", "key", 0, " a b "},
      // No trailing line feed; the first matching line wins; an empty value.
      {"x=1\nkey=last", "key", 0, "last"},
      {"key=first\nkey=second\n", "key", 0, "first"},
      {"key=\nz=1\n", "key", 0, ""},
      // Quotation marks are dropped wherever they are.
      {"key='single'\n", "key", 0, "single"},
      {"key=\"double\"\n", "key", 0, "double"},
      {"key=it's \"x\"\n", "key", 0, "its x"},
  };
  for (const Case& c : cases) {
    std::string path = Write(c.text);
    char buf[64];
    memset(buf, '#', sizeof buf);
    int r = qlibc_ReadConfigValue(path.c_str(), c.name, buf, sizeof buf);
    EXPECT_EQ(r, c.result) << c.text;
    if (r == 0) {
      EXPECT_STREQ(buf, c.value) << c.text;
    }
  }
}

TEST_F(QlibcConfig, FileErrors) {
  char buf[16];
  EXPECT_EQ(qlibc_ReadConfigValue((dir_ + "/missing").c_str(), "a", buf, sizeof buf), -ENOENT);
  EXPECT_EQ(qlibc_ReadConfigValue(dir_.c_str(), "a", buf, sizeof buf), -EISDIR);
  std::string big = "a=1\n" + std::string(kQlibcConfigMaxFile, '#');
  EXPECT_EQ(qlibc_ReadConfigValue(Write(big).c_str(), "a", buf, sizeof buf), -EFBIG);
  std::string largest = "a=1\n" + std::string(kQlibcConfigMaxFile - 4, '#');
  EXPECT_EQ(qlibc_ReadConfigValue(Write(largest).c_str(), "a", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1");
}

TEST_F(QlibcConfig, AValueThatDoesNotFitIsFatal) {
  std::string path = Write("key='abc'\n");
  char buf[6];
  // The raw value, quotation marks included, must fit with its NUL.
  EXPECT_EQ(qlibc_ReadConfigValue(path.c_str(), "key", buf, 6), 0);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EXIT(qlibc_ReadConfigValue(path.c_str(), "key", buf, 5), zt::ExitedWithCode(1),
              "Buffer is too small to keep value: 5, 'abc'\\(5\\)\n\n\\[Pid [0-9]+\\] zor_Error "
              "at qlibc_misc:210");
}

}  // namespace
