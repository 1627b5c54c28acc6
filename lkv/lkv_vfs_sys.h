#pragma once
// The host system calls of the VFS, raw: each returns the kernel's value (a descriptor, a
// count, 0, or -errno) and leaves the thread's errno alone, because the walk passes errors
// on as guest-visible results rather than as runtime failures.
#include <stdint.h>

#include "qlibc/qlibc_sys.h"

enum : long {
  kLkvSysGetcwd = 17,
  kLkvSysDup = 23,
  kLkvSysFstat = 80,
  kLkvSysOpenat2 = 437,
  kLkvSysFaccessat2 = 439,
};

// The kernel's open_how of openat2.
struct lkv_OpenHow {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
constexpr uint64_t kLkvResolveNoSymlinks = 0x04;
constexpr uint64_t kLkvResolveBeneath = 0x08;

inline int lkv_SysOpenAt(int dirfd, const char* path, int flags) {
  return int(qlibc_syscall4(QLIBC_SYS_openat, dirfd, long(path), flags, 0));
}
inline int lkv_SysOpenAt2(int dirfd, const char* path, const lkv_OpenHow* how) {
  return int(qlibc_syscall4(kLkvSysOpenat2, dirfd, long(path), long(how), sizeof *how));
}
inline int lkv_SysClose(int fd) { return int(qlibc_syscall1(QLIBC_SYS_close, fd)); }
inline int lkv_SysDup(int fd) { return int(qlibc_syscall1(kLkvSysDup, fd)); }
inline long lkv_SysReadlinkAt(int dirfd, const char* path, char* buf, uint32_t size) {
  return qlibc_syscall4(QLIBC_SYS_readlinkat, dirfd, long(path), long(buf), long(size));
}
inline int lkv_SysFstatAt(int dirfd, const char* path, qlibc_KernelStat* st, int flags) {
  return int(qlibc_syscall4(QLIBC_SYS_newfstatat, dirfd, long(path), long(st), flags));
}
inline int lkv_SysFstat(int fd, qlibc_KernelStat* st) {
  return int(qlibc_syscall2(kLkvSysFstat, fd, long(st)));
}
inline long lkv_SysGetcwd(char* buf, uint32_t size) {
  return qlibc_syscall2(kLkvSysGetcwd, long(buf), long(size));
}

constexpr uint32_t kLkvModeTypeMask = 0170000;
constexpr uint32_t kLkvModeDir = 0040000;
constexpr uint32_t kLkvModeLink = 0120000;
