#include "regions/cb_storage_sys.h"

#if defined(__aarch64__)
#include "qlibc/qlibc_sys.h"

namespace {
constexpr long kAtFdcwd = -100, kAtEmptyPath = 0x1000, kAtSymlinkNofollow = 0x100;
constexpr long kORdwr = 2, kOCreat = 0x40, kONonblock = 0x800, kODirectory = 0x4000, kONofollow = 0x8000,
               kOCloexec = 0x80000;
constexpr long kSysFtruncate = 46, kSysPread = 67, kSysPwrite = 68, kSysPreadv = 69, kSysFdatasync = 83,
               kSysGeteuid = 175;
constexpr long kFSetlk = 6, kFSetlkw = 7;
constexpr short kFWrlck = 1, kFUnlck = 2;

struct KernelFlock {
  short type;
  short whence;
  int64_t start;
  int64_t len;
  int32_t pid;
  int32_t pad;
};

long Lock(int fd, long command, short type) {
  KernelFlock l{type, 0, 0, 0, 0, 0};
  return qlibc_syscall3(QLIBC_SYS_fcntl, fd, command, long(&l));
}
}  // namespace

long cb_SysOpenReadOnly(const char* path) {
  return qlibc_syscall4(QLIBC_SYS_openat, kAtFdcwd, long(path), kOCloexec, 0);
}
long cb_SysOpenDirectory(const char* path) {
  return qlibc_syscall4(QLIBC_SYS_openat, kAtFdcwd, long(path), kODirectory | kOCloexec, 0);
}
long cb_SysOpenStorageAt(int dirFd, const char* name) {
  return qlibc_syscall4(QLIBC_SYS_openat, dirFd, long(name),
                        kORdwr | kOCreat | kOCloexec | kONofollow | kONonblock, 0600);
}
long cb_SysClose(int fd) { return qlibc_syscall1(QLIBC_SYS_close, fd); }
namespace {
long StatAt(int fd, const char* name, long flags, cb_FileStatus* st) {
  qlibc_KernelStat k;
  const long r = qlibc_syscall4(QLIBC_SYS_newfstatat, fd, long(name), long(&k), flags);
  if (r < 0) return r;
  *st = {k.st_dev, k.st_ino, uint64_t(k.st_size), k.st_mode, k.st_uid};
  return 0;
}
}  // namespace
long cb_SysFstat(int fd, cb_FileStatus* st) { return StatAt(fd, "", kAtEmptyPath, st); }
long cb_SysLstatAt(int dirFd, const char* name, cb_FileStatus* st) {
  return StatAt(dirFd, name, kAtSymlinkNofollow, st);
}
long cb_SysFdatasync(int fd) { return qlibc_syscall1(kSysFdatasync, fd); }
long cb_SysPread(int fd, void* buf, uint64_t length, uint64_t offset) {
  return qlibc_syscall4(kSysPread, fd, long(buf), long(length), long(offset));
}
long cb_SysPreadTwo(int fd, void* first, uint64_t firstLength, void* second, uint64_t secondLength,
                    uint64_t offset) {
  struct {
    void* base;
    uint64_t length;
  } iov[2] = {{first, firstLength}, {second, secondLength}};
  // The offset whole in the low position word; a 64-bit kernel shifts the high one out.
  return qlibc_syscall5(kSysPreadv, fd, long(iov), 2, long(offset), 0);
}
long cb_SysPwrite(int fd, const void* buf, uint64_t length, uint64_t offset) {
  return qlibc_syscall4(kSysPwrite, fd, long(buf), long(length), long(offset));
}
long cb_SysFtruncate(int fd, uint64_t length) { return qlibc_syscall2(kSysFtruncate, fd, long(length)); }
long cb_SysSize(int fd) { return qlibc_syscall3(QLIBC_SYS_lseek, fd, 0, 2); }
long cb_SysLockWait(int fd) { return Lock(fd, kFSetlkw, kFWrlck); }
long cb_SysUnlock(int fd) { return Lock(fd, kFSetlk, kFUnlck); }
long cb_SysUnlink(const char* path) { return qlibc_syscall3(QLIBC_SYS_unlinkat, kAtFdcwd, long(path), 0); }
uint32_t cb_SysGeteuid() { return uint32_t(qlibc_syscall0(kSysGeteuid)); }

#else
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {
long Result(long r) { return r < 0 ? -errno : r; }
long Lock(int fd, int command, short type) {
  struct flock l = {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return Result(fcntl(fd, command, &l));
}
}  // namespace

long cb_SysOpenReadOnly(const char* path) { return Result(open(path, O_RDONLY | O_CLOEXEC)); }
long cb_SysOpenDirectory(const char* path) { return Result(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
long cb_SysOpenStorageAt(int dirFd, const char* name) {
  return Result(openat(dirFd, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
}
long cb_SysClose(int fd) { return Result(close(fd)); }
namespace {
void Status(const struct stat& k, cb_FileStatus* st) {
  *st = {uint64_t(k.st_dev), uint64_t(k.st_ino), uint64_t(k.st_size), uint32_t(k.st_mode), uint32_t(k.st_uid)};
}
}  // namespace
long cb_SysFstat(int fd, cb_FileStatus* st) {
  struct stat k;
  if (fstat(fd, &k) != 0) return -errno;
  Status(k, st);
  return 0;
}
long cb_SysLstatAt(int dirFd, const char* name, cb_FileStatus* st) {
  struct stat k;
  if (fstatat(dirFd, name, &k, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  Status(k, st);
  return 0;
}
long cb_SysFdatasync(int fd) { return Result(fdatasync(fd)); }
long cb_SysPread(int fd, void* buf, uint64_t length, uint64_t offset) {
  return Result(pread(fd, buf, length, off_t(offset)));
}
long cb_SysPreadTwo(int fd, void* first, uint64_t firstLength, void* second, uint64_t secondLength,
                    uint64_t offset) {
  struct iovec iov[2] = {{first, firstLength}, {second, secondLength}};
  return Result(preadv(fd, iov, 2, off_t(offset)));
}
long cb_SysPwrite(int fd, const void* buf, uint64_t length, uint64_t offset) {
  return Result(pwrite(fd, buf, length, off_t(offset)));
}
long cb_SysFtruncate(int fd, uint64_t length) { return Result(ftruncate(fd, off_t(length))); }
long cb_SysSize(int fd) { return Result(lseek(fd, 0, SEEK_END)); }
long cb_SysLockWait(int fd) { return Lock(fd, F_SETLKW, F_WRLCK); }
long cb_SysUnlock(int fd) { return Lock(fd, F_SETLK, F_UNLCK); }
long cb_SysUnlink(const char* path) { return Result(unlink(path)); }
uint32_t cb_SysGeteuid() { return uint32_t(geteuid()); }
#endif
