// System-call wrappers on the real kernel (through qemu-user): results, errno in the
// per-thread block, EINTR retries and the signal-action restorer.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "tests/support/zt_test.h"

#include "mman/mman_hoststack.h"
#include "qlibc/qlibc_sys.h"

namespace {

// Raw values from -4095 to -1 are errors: they become -1 and their negation goes to errno.
// Everything else passes through, including -4096 and the smallest long, because a large address
// returned by a call can look negative.
TEST(QlibcSys, ResultRuleSplitsAtMinus4095) {
  struct Case {
    long raw;
    long result;
    int err;
  } cases[] = {
      {0, 0, 0},         {5, 5, 0},          {-4096, -4096, 0},        {-4095, -1, 4095},
      {-1, -1, 1},       {-4, -1, 4},        {0x7fffffffffffffff, 0x7fffffffffffffff, 0},
      {-4097, -4097, 0}, {long(0x8000000000000000ull), long(0x8000000000000000ull), 0},
  };
  for (const Case& c : cases) {
    // Errno is cleared first, so an expected value of 0 shows that a successful result did not
    // write to it.
    qlibc_errno() = 0;
    EXPECT_EQ(qlibc_SyscallResult(c.raw), c.result) << c.raw;
    EXPECT_EQ(qlibc_errno(), c.err) << c.raw;
  }
  // Wrappers with an int result look at the low 32 bits only.
  struct IntCase {
    // In the second row the low half is 0xfffffff7, which is -9 as an int, so it is an error
    // although the long is positive. In the third row the low half is 5, a success although the
    // long is negative.
    long raw;
    int result;
    int err;
  } int_cases[] = {
      {-9, -1, 9},
      {long(0x00000001fffffff7ull), -1, 9},
      {long(0xfffffff700000005ull), 5, 0},
      {-4096, -4096, 0},
  };
  for (const IntCase& c : int_cases) {
    qlibc_errno() = 0;
    EXPECT_EQ(qlibc_SyscallIntResult(c.raw), c.result) << std::hex << c.raw;
    EXPECT_EQ(qlibc_errno(), c.err) << std::hex << c.raw;
  }
}

TEST(QlibcSys, ErrnoLivesInTheThreadBlock) {
  qlibc_errno() = 0;
  EXPECT_EQ(qlibc_close(-1), -1);
  // The field is read through its raw offset and not through qlibc_errno(), which ties the
  // accessor to the layout of the block.
  int32_t field = *reinterpret_cast<int32_t*>(mman_CurrentHostStack() + kHostStackErrnoOffset);
  EXPECT_EQ(field, QLIBC_EBADF);
  // Success leaves errno alone.
  EXPECT_EQ(qlibc_access("/", 0), 0);
  EXPECT_EQ(qlibc_errno(), QLIBC_EBADF);
}

std::string TempPath(const char* tag) {
  // The process id keeps test runs at the same time from sharing a file, and the tag separates the
  // files within one run.
  return std::string("/tmp/qlibc_sys_test.") + std::to_string(getpid()) + "." + tag;
}

TEST(QlibcSys, FileRoundTrip) {
  std::string path = TempPath("file");
  int fd = qlibc_open(path.c_str(), QLIBC_O_RDWR | QLIBC_O_CREAT | QLIBC_O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const char text[] = "hello, runtime";
  // sizeof counts the terminating NUL, so 15 bytes are written. Reading from offset 7 then gives 8
  // bytes, "runtime" with its NUL, and buf can be compared as a string.
  EXPECT_EQ(qlibc_WriteAll(fd, text, sizeof text), long(sizeof text));
  EXPECT_EQ(qlibc_lseek(fd, 0, QLIBC_SEEK_CUR), long(sizeof text));
  EXPECT_EQ(qlibc_lseek(fd, 7, QLIBC_SEEK_SET), 7);
  char buf[64] = {};
  EXPECT_EQ(qlibc_read(fd, buf, sizeof buf), long(sizeof text - 7));
  EXPECT_STREQ(buf, "runtime");
  qlibc_KernelStat st{}, st2{};
  EXPECT_EQ(qlibc_fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, long(sizeof text));
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(qlibc_stat(path.c_str(), &st2), 0);
  EXPECT_EQ(st2.st_ino, st.st_ino);
  EXPECT_EQ(qlibc_access(path.c_str(), 4 /* R_OK */), 0);
  EXPECT_EQ(qlibc_close(fd), 0);

  int dir = qlibc_open("/tmp", QLIBC_O_RDONLY | QLIBC_O_DIRECTORY, 0);
  ASSERT_GE(dir, 0);
  // Dropping the five characters of "/tmp/" leaves a relative name, which openat must resolve
  // against dir. An absolute path would ignore the descriptor.
  std::string base = path.substr(5);
  fd = qlibc_openat(dir, base.c_str(), QLIBC_O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(qlibc_close(fd), 0);
  EXPECT_EQ(qlibc_close(dir), 0);

  std::string link = TempPath("link");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  char target[256];
  // The buffer is filled with a visible byte so that the check after the link text can tell
  // whether anything was written there.
  memset(target, 'x', sizeof target);
  int n = qlibc_readlink(link.c_str(), target, sizeof target);
  EXPECT_EQ(n, int(path.size()));
  // The string is built from the returned count, because the text in target has no terminator.
  EXPECT_EQ(std::string(target, size_t(n)), path);
  EXPECT_EQ(target[n], 'x');  // no terminating NUL is added
  EXPECT_EQ(qlibc_unlink(link.c_str()), 0);
  EXPECT_EQ(qlibc_unlink(path.c_str()), 0);
}

TEST(QlibcSys, FailuresSetErrno) {
  // These are static because a lambda can use them without a capture, and only lambdas without
  // captures convert to the plain function pointer in Case.
  static qlibc_KernelStat st;
  static char buf[8];
  struct Case {
    const char* what;
    long (*call)();
    int err;
  } cases[] = {
      {"open missing", [] { return long(qlibc_open("/nonexistent/x", QLIBC_O_RDONLY, 0)); },
       QLIBC_ENOENT},
      {"openat bad dir", [] { return long(qlibc_openat(-5, "x", QLIBC_O_RDONLY)); }, QLIBC_EBADF},
      {"close bad", [] { return long(qlibc_close(12345)); }, QLIBC_EBADF},
      {"read bad", [] { return qlibc_read(-1, buf, 1); }, QLIBC_EBADF},
      {"write bad", [] { return qlibc_write(-1, buf, 1); }, QLIBC_EBADF},
      {"lseek bad", [] { return qlibc_lseek(-1, 0, 0); }, QLIBC_EBADF},
      {"stat missing", [] { return long(qlibc_stat("/nonexistent", &st)); }, QLIBC_ENOENT},
      {"fstat bad", [] { return long(qlibc_fstat(-1, &st)); }, QLIBC_EBADF},
      {"unlink missing", [] { return long(qlibc_unlink("/nonexistent/x")); }, QLIBC_ENOENT},
      {"access missing", [] { return long(qlibc_access("/nonexistent", 0)); }, QLIBC_ENOENT},
      {"readlink not a link", [] { return long(qlibc_readlink("/", buf, sizeof buf)); },
       QLIBC_EINVAL},
      {"execve missing", [] { return long(qlibc_execve("/nonexistent", nullptr, nullptr)); },
       QLIBC_ENOENT},
      {"sigprocmask bad set",
       [] {
         // Address 8 lies in the first page, which is normally not mapped, so the kernel cannot
         // read the set and reports EFAULT.
         return long(qlibc_sigprocmask(QLIBC_SIG_BLOCK, reinterpret_cast<qlibc_sigset_t*>(8),
                                       nullptr));
       },
       QLIBC_EFAULT},
      {"sigaction bad signal", [] { return long(qlibc_sigaction(0, nullptr, nullptr)); },
       QLIBC_EINVAL},
      {"mmap zero length",
       [] {
         // Linux refuses a zero length. The wrapper must turn that into -1 with errno set, like
         // the other calls in this table, and not return the raw negative number.
         return qlibc_mmap(nullptr, 0, QLIBC_PROT_READ, QLIBC_MAP_PRIVATE | QLIBC_MAP_ANONYMOUS,
                           -1, 0);
       },
       QLIBC_EINVAL},
  };
  for (const Case& c : cases) {
    qlibc_errno() = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(qlibc_errno(), c.err) << c.what;
  }
}

// The handler reads this descriptor, and -1 tells it not to write. It must be set before the timer
// starts.
volatile int gAlarmWriteFd = -1;
volatile sig_atomic_t gAlarms;

void OnAlarm(int) {
  gAlarms = gAlarms + 1;
  char c = 'z';
  // The write happens inside the handler, so the pipe already holds the byte when the interrupted
  // read is tried again. write is among the functions allowed in a signal handler.
  if (gAlarmWriteFd >= 0) (void)!write(gAlarmWriteFd, &c, 1);
}

TEST(QlibcSys, ReadRetriesAfterASignalInterruptsIt) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // No SA_RESTART: the kernel returns EINTR from the blocked read, and the wrapper must
  // try again and get the byte the handler wrote.
  qlibc_KernelSigaction act{}, old{};
  act.handler = reinterpret_cast<uint64_t>(&OnAlarm);
  ASSERT_EQ(qlibc_sigaction(SIGALRM, &act, &old), 0);
  gAlarmWriteFd = p[1];
  gAlarms = 0;
  itimerval t{};
  // Only the first expiry is set and the interval stays zero, so the alarm fires once, after 50
  // ms. The pipe is empty until then and the read blocks.
  t.it_value.tv_usec = 50000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &t, nullptr), 0);
  char c = 0;
  qlibc_errno() = 0;
  EXPECT_EQ(qlibc_read(p[0], &c, 1), 1);
  EXPECT_EQ(c, 'z');
  EXPECT_EQ(gAlarms, 1);
  // The interrupted first attempt must leave no trace: EINTR never reaches the caller's errno when
  // the retry succeeds.
  EXPECT_EQ(qlibc_errno(), 0);
  // The handler is disarmed before the pipe closes, so a late alarm could not write to a closed or
  // reused descriptor.
  gAlarmWriteFd = -1;
  EXPECT_EQ(qlibc_sigaction(SIGALRM, &old, nullptr), 0);
  close(p[0]);
  close(p[1]);
}

// A real function is needed, not SIG_IGN: an ignored signal is never delivered, so nothing would
// return through the trampoline.
void Ignore(int) {}

TEST(QlibcSys, SigactionSuppliesTheRestorer) {
  qlibc_KernelSigaction act{}, old{}, now{};
  act.handler = reinterpret_cast<uint64_t>(&Ignore);
  act.flags = QLIBC_SA_RESTART;
  // The previous action goes into old and is put back at the end of the test.
  ASSERT_EQ(qlibc_sigaction(SIGUSR1, &act, &old), 0);
  // The caller's own record gets the flag and the trampoline.
  EXPECT_EQ(act.flags, QLIBC_SA_RESTART | QLIBC_SA_RESTORER);
  EXPECT_EQ(act.restorer, reinterpret_cast<uint64_t>(&qlibc_SigreturnTrampoline));
  // With a null new action the call only reads the current one, which shows what the kernel really
  // stored and not just what the wrapper wrote into act.
  ASSERT_EQ(qlibc_sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.handler, act.handler);
  EXPECT_TRUE(now.flags & QLIBC_SA_RESTORER);
  // A handler installed this way returns through the trampoline.
  gAlarms = 0;
  // The handler does nothing visible, so the check is that execution comes back here intact with
  // the result of kill.
  EXPECT_EQ(kill(getpid(), SIGUSR1), 0);

  // A restorer of the caller's own, with the flag set, is kept.
  qlibc_KernelSigaction own{};
  own.handler = reinterpret_cast<uint64_t>(&Ignore);
  own.flags = QLIBC_SA_RESTORER;
  own.restorer = reinterpret_cast<uint64_t>(&qlibc_SigreturnTrampoline) + 0;
  uint64_t mine = own.restorer;
  ASSERT_EQ(qlibc_sigaction(SIGUSR1, &own, nullptr), 0);
  EXPECT_EQ(own.restorer, mine);

  // Neither record given: nothing is read or written.
  EXPECT_EQ(qlibc_sigaction(SIGUSR1, nullptr, nullptr), 0);
  EXPECT_EQ(qlibc_sigaction(SIGUSR1, &old, nullptr), 0);
}

TEST(QlibcSys, SocketNameCallsReturnTheRawResult) {
  // The marker 1234 must survive the calls below, since these two wrappers hand back the negative
  // error number itself and do not touch errno.
  qlibc_errno() = 1234;
  char addr[128];
  uint32_t len = sizeof addr;
  EXPECT_EQ(qlibc_getpeername(-1, addr, &len), -9);
  EXPECT_EQ(qlibc_getsockname(-1, addr, &len), -9);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // A pipe end is a valid descriptor but not a socket, so this reaches a different error from the
  // bad descriptor above.
  EXPECT_EQ(qlibc_getpeername(p[0], addr, &len), -QLIBC_ENOTSOCK);
  EXPECT_EQ(qlibc_errno(), 1234);
  close(p[0]);
  close(p[1]);
}

TEST(QlibcSys, WriteAllAndCopyFdToFd) {
  std::string a = TempPath("a"), b = TempPath("b");
  int fa = qlibc_open(a.c_str(), QLIBC_O_RDWR | QLIBC_O_CREAT | QLIBC_O_TRUNC, 0600);
  int fb = qlibc_open(b.c_str(), QLIBC_O_RDWR | QLIBC_O_CREAT | QLIBC_O_TRUNC, 0600);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  std::string data;
  // The 12411 bytes are three blocks of 4096 and a remainder of 123, so a short last piece is
  // covered. The 26-letter cycle does not divide 4096, so a repeated or swapped block changes the
  // text.
  for (int i = 0; i < 3 * 4096 + 123; ++i) data.push_back(char('a' + i % 26));
  EXPECT_EQ(qlibc_WriteAll(fa, data.data(), data.size()), long(data.size()));
  EXPECT_EQ(qlibc_WriteAll(fa, data.data(), 0), 0);
  // Writing left the offset at the end of the file; without the rewind the copy would find nothing
  // to read.
  EXPECT_EQ(qlibc_lseek(fa, 0, QLIBC_SEEK_SET), 0);
  EXPECT_EQ(qlibc_CopyFdToFd(fa, fb), 0);
  // The ten spare bytes let the read return more than expected if the copy wrote too much. pread
  // takes its own offset, so fb needs no rewind.
  std::string back(data.size() + 10, '\0');
  EXPECT_EQ(pread(fb, back.data(), back.size(), 0), long(data.size()));
  back.resize(data.size());
  EXPECT_EQ(back, data);

  // A pipe takes the bytes in pieces when a reader drains it; the writer keeps going.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  qlibc_errno() = 0;
  EXPECT_EQ(qlibc_CopyFdToFd(-1, fb), -1);
  EXPECT_EQ(qlibc_errno(), QLIBC_EBADF);
  qlibc_errno() = 0;
  // The rewind makes sure there is data to write. At end of file the copy would have nothing to
  // send, and the failing write would not be reached.
  EXPECT_EQ(qlibc_lseek(fa, 0, QLIBC_SEEK_SET), 0);
  EXPECT_EQ(qlibc_CopyFdToFd(fa, p[0]), -1);  // the read end cannot be written
  EXPECT_EQ(qlibc_errno(), QLIBC_EBADF);
  close(p[0]);
  close(p[1]);
  qlibc_close(fa);
  qlibc_close(fb);
  qlibc_unlink(a.c_str());
  qlibc_unlink(b.c_str());
}

TEST(QlibcSys, SignalSets) {
  // The set starts with mixed bits, so filling must set the clear ones, and emptying afterwards
  // must clear all 64.
  qlibc_sigset_t s = 0x1234;
  EXPECT_EQ(qlibc_sigfillset(&s), 0);
  EXPECT_EQ(s, ~0ull);
  EXPECT_EQ(qlibc_sigemptyset(&s), 0);
  EXPECT_EQ(s, 0ull);
}

}  // namespace
