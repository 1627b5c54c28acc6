// Directory streams on the real kernel: a directory that needs many getdents64 calls and
// holds names of every length, compared entry for entry with the C library's reading of
// the same directory; slot exhaustion and reuse; the open checks; malformed records.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/zt_test.h"

#include "qlibc/qlibc_dir.h"
#include "qlibc/qlibc_sys.h"

namespace {

class QlibcDir : public zt::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qlibc_dir_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const std::string& n : created_) unlink((dir_ + "/" + n).c_str());
    rmdir(dir_.c_str());
  }
  void Create(const std::string& name) {
    int fd = open((dir_ + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << name;
    close(fd);
    created_.push_back(name);
  }
  int OpenDir() { return open(dir_.c_str(), O_RDONLY | O_DIRECTORY); }

  std::string dir_;
  std::vector<std::string> created_;
};

typedef std::vector<std::pair<std::string, uint64_t>> Listing;

TEST_F(QlibcDir, ReadsEveryEntryOnceInTheKernelsOrder) {
  // Names of every length the kernel allows, then enough short ones for many buffers.
  for (int len = 1; len <= 255; ++len) Create(std::string(len, char('a' + len % 26)));
  for (int i = 0; i < 3000; ++i) Create("f" + std::to_string(i));

  Listing theirs;
  DIR* d = opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) theirs.emplace_back(e->d_name, e->d_ino);
  closedir(d);
  ASSERT_EQ(theirs.size(), created_.size() + 2);

  int fd = OpenDir();
  ASSERT_GE(fd, 0);
  qlibc_DIR* ours = qlibc_fdopendir(fd);
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->position, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
  Listing got;
  int refills = 0;
  qlibc_errno() = 0;
  while (qlibc_dirent* e = qlibc_readdir(ours)) {
    got.emplace_back(e->d_name, e->d_ino);
    EXPECT_EQ(ours->position, e->d_off);
    // The first record of a fresh buffer.
    if (ours->read_offset == e->d_reclen) ++refills;
  }
  EXPECT_EQ(qlibc_errno(), 0) << "the end of the directory is not an error";
  EXPECT_GT(refills, 10) << "the directory should need many getdents64 calls";
  EXPECT_EQ(got, theirs);
  // At the end it stays at the end.
  EXPECT_EQ(qlibc_readdir(ours), nullptr);
  EXPECT_EQ(qlibc_closedir(ours), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closedir closes the descriptor";
}

TEST_F(QlibcDir, TenSlotsThenReuse) {
  std::vector<qlibc_DIR*> open_dirs;
  for (int i = 0; i < kQlibcDirSlots; ++i) {
    qlibc_DIR* d = qlibc_fdopendir(OpenDir());
    ASSERT_NE(d, nullptr) << i;
    open_dirs.push_back(d);
  }
  int extra = OpenDir();
  qlibc_errno() = 0;
  EXPECT_EQ(qlibc_fdopendir(extra), nullptr);
  EXPECT_EQ(qlibc_errno(), 0) << "exhaustion sets no errno";
  qlibc_DIR* freed = open_dirs[3];
  EXPECT_EQ(qlibc_closedir(freed), 0);
  qlibc_DIR* again = qlibc_fdopendir(extra);
  EXPECT_EQ(again, freed);
  open_dirs[3] = again;
  for (qlibc_DIR* d : open_dirs) EXPECT_EQ(qlibc_closedir(d), 0);
}

TEST_F(QlibcDir, OpenChecksAndCloseErrors) {
  Create("file");
  std::string file = dir_ + "/file";
  struct Case {
    int fd;
    int err;
  } cases[] = {
      {open(file.c_str(), O_RDONLY), QLIBC_ENOTDIR},
      {open(file.c_str(), O_WRONLY), QLIBC_EBADF},
      {-1, QLIBC_EBADF},
      {999, QLIBC_EBADF},
  };
  for (const Case& c : cases) {
    qlibc_errno() = 0;
    EXPECT_EQ(qlibc_fdopendir(c.fd), nullptr) << c.fd;
    EXPECT_EQ(qlibc_errno(), c.err) << c.fd;
    if (c.fd >= 0 && c.fd != 999) close(c.fd);
  }
  // A position other than 0 is taken from the descriptor.
  Create("x");
  int fd = OpenDir();
  char buf[4096];
  ASSERT_GT(syscall(QLIBC_SYS_getdents64, fd, buf, 64), 0);
  off_t pos = lseek(fd, 0, SEEK_CUR);
  qlibc_DIR* d = qlibc_fdopendir(fd);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->position, pos);
  // Closing frees the slot first, then reports the close's failure.
  close(fd);
  qlibc_errno() = 0;
  EXPECT_EQ(qlibc_closedir(d), -1);
  EXPECT_EQ(qlibc_errno(), QLIBC_EBADF);
  EXPECT_EQ(d->fd, -1);
}

// Records are checked against the bytes the kernel returned, not the buffer's size.
TEST_F(QlibcDir, MalformedRecordsAreEinval) {
  Create("x");
  qlibc_DIR* d = qlibc_fdopendir(OpenDir());
  ASSERT_NE(d, nullptr);
  ASSERT_NE(qlibc_readdir(d), nullptr);  // fills the buffer
  const int64_t valid = d->valid_bytes;
  ASSERT_GT(valid, 48);
  struct Case {
    int64_t offset;
    uint16_t reclen;
    const char* what;
  } cases[] = {
      {24, 0, "zero length"},
      {24, 19, "shorter than the record header"},
      {24, uint16_t(valid - 24 + 8), "past the valid bytes"},
      {valid - 8, 24, "header past the valid bytes"},
      {26, 24, "misaligned"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> saved(d->buffer, d->buffer + d->buffer_size);
    d->read_offset = c.offset;
    if (c.offset + 19 <= d->buffer_size) {
      auto* e = reinterpret_cast<qlibc_dirent*>(d->buffer + c.offset);
      e->d_ino = 1;
      e->d_reclen = c.reclen;
    }
    qlibc_errno() = 0;
    EXPECT_EQ(qlibc_readdir(d), nullptr) << c.what;
    EXPECT_EQ(qlibc_errno(), QLIBC_EINVAL) << c.what;
    std::copy(saved.begin(), saved.end(), d->buffer);
  }
  // A record that ends exactly at the valid bytes is fine.
  d->read_offset = 0;
  auto* e = reinterpret_cast<qlibc_dirent*>(d->buffer);
  e->d_reclen = uint16_t(valid);
  e->d_ino = 5;
  EXPECT_EQ(qlibc_readdir(d), e);
  EXPECT_EQ(qlibc_closedir(d), 0);
}

}  // namespace
