// Unnamed temporary files: the memory file, the fallback (forced by a memory-file call that
// answers ENOSYS), the names it tries, and its failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/zt_test.h"

#include "apl/apl_tempfile.h"
#include "option/option.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qmd/qmd_bits.h"

namespace {

std::string FdTarget(int fd) {
  char path[64], target[512];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(path, target, sizeof target - 1);
  return n < 0 ? std::string() : std::string(target, size_t(n));
}

long NoMemfd(const char*, unsigned) { return -QLIBC_ENOSYS; }

void UseTmpDir(const char* dir) {
  option_StringEntry& e = gOptionStrings[OPTION_ID_tmp_dir];
  e.set = dir != nullptr;
  if (dir != nullptr) qlibc_strcpy(e.value, dir);
}

TEST(AplTempFile, MemoryFileFirst) {
  int fd = zor_CreateUnnamedTempFile();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FdTarget(fd), "/memfd:zor-unnamed-temp-file (deleted)");
  EXPECT_EQ(fcntl(fd, F_GETFD), 0);  // not close-on-exec
  EXPECT_EQ(write(fd, "abc", 3), 3);
  char buf[4] = {};
  EXPECT_EQ(pread(fd, buf, 3, 0), 3);
  EXPECT_STREQ(buf, "abc");
  close(fd);
}

TEST(AplTempFile, FallbackCreatesAnUnlinkedFileWithoutAccessRights) {
  char dir[] = "/tmp/zt_tempfile_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  UseTmpDir(dir);
  int fd = zor_CreateUnnamedTempFileWith(&NoMemfd);
  ASSERT_GE(fd, 0);
  std::string target = FdTarget(fd);
  EXPECT_EQ(target.rfind(std::string(dir) + "/zortemp_", 0), 0u) << target;
  EXPECT_EQ(target.substr(target.size() - 10), " (deleted)") << target;
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(write(fd, "x", 1), 1);
  close(fd);
  EXPECT_EQ(rmdir(dir), 0);  // nothing was left behind
  UseTmpDir(nullptr);
}

TEST(AplTempFile, AnExistingNameMovesTheSeedOn) {
  char dir[] = "/tmp/zt_tempfile_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  UseTmpDir(dir);
  const uint64_t v = 0x123456789abcdefull;
  char first[15], second[15];
  zor_TempFileName(v, first);
  zor_TempFileName(v + 7777, second);
  std::string taken = std::string(dir) + "/" + first;
  int keep = open(taken.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(keep, 0);
  int fd = zor_CreateUnlinkedTempFileFrom(v);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FdTarget(fd), std::string(dir) + "/" + second + " (deleted)");
  close(fd);
  close(keep);
  unlink(taken.c_str());
  rmdir(dir);
  UseTmpDir(nullptr);
}

TEST(AplTempFile, NamesAreBase62DigitsLeastSignificantFirst) {
  char name[15];
  zor_TempFileName(0, name);
  EXPECT_STREQ(name, "zortemp_qqqqqq");
  zor_TempFileName(1 + 62 * 2, name);
  EXPECT_STREQ(name, "zortemp_weqqqq");
  zor_TempFileName(61, name);
  EXPECT_STREQ(name, "zortemp_0qqqqq");
}

TEST(AplTempFile, Failures) {
  // A temporary directory that is not a directory.
  UseTmpDir("/etc/hostname");
  qlibc_errno() = 0;
  EXPECT_EQ(zor_CreateUnlinkedTempFile(), -1);
  EXPECT_EQ(qlibc_errno(), QLIBC_ENOTDIR);
  // A directory that does not take new files.
  UseTmpDir("/proc");
  EXPECT_EQ(zor_CreateUnlinkedTempFileFrom(5), kZorTempFileNoName);
  UseTmpDir(nullptr);
}

TEST(QmdBits, TwiceLowestSetBit) {
  struct Case {
    uint32_t w, want;
  } cases[] = {{1, 2},          {8, 16},         {0, 2},  {0x80000000u, 1},
               {0x40000000u, 0x80000000u}, {6, 4}, {0xffffffffu, 2}, {0x10100, 0x200}};
  for (const Case& c : cases) EXPECT_EQ(qmd_TwiceLowestSetBit(&c.w), c.want) << std::hex << c.w;
}

}  // namespace
