#pragma once
// The few file operations of the code-block storage, as raw calls returning the kernel's
// value (negative error number on failure). The runtime and zoropt make them directly; the
// host tree's build, which runs the storage tests under the sanitizers, goes through the C
// library.
#include <stdint.h>

struct cb_FileStatus {
  uint64_t dev_;
  uint64_t ino_;
  uint64_t size_;
  uint32_t mode_;
  uint32_t uid_;
};

inline constexpr uint32_t kCbModeTypeMask = 0170000;
inline constexpr uint32_t kCbModeRegular = 0100000;
inline constexpr uint32_t kCbModeDirectory = 0040000;
inline constexpr uint32_t kCbModeLink = 0120000;
inline constexpr uint32_t kCbModeFifo = 0010000;
inline constexpr long kCbEintr = 4;
inline constexpr long kCbEnoent = 2;
inline constexpr long kCbEisdir = 21;
inline constexpr long kCbEloop = 40;

// Read-only and close-on-exec.
long cb_SysOpenReadOnly(const char* path);
// A directory, read-only and close-on-exec.
long cb_SysOpenDirectory(const char* path);
// `name` in the directory `dirFd`: read-write, created 0600 when missing, close-on-exec,
// never through a symbolic link, never waiting for a FIFO's other end.
long cb_SysOpenStorageAt(int dirFd, const char* name);
// The status of `name` in `dirFd` itself, a symbolic link not followed.
long cb_SysLstatAt(int dirFd, const char* name, cb_FileStatus* st);
long cb_SysFdatasync(int fd);
long cb_SysClose(int fd);
long cb_SysFstat(int fd, cb_FileStatus* st);
long cb_SysPread(int fd, void* buf, uint64_t length, uint64_t offset);
// firstLength bytes at offset into first, the next secondLength into second, in one call.
long cb_SysPreadTwo(int fd, void* first, uint64_t firstLength, void* second, uint64_t secondLength,
                    uint64_t offset);
long cb_SysPwrite(int fd, const void* buf, uint64_t length, uint64_t offset);
long cb_SysFtruncate(int fd, uint64_t length);
// The file's end offset.
long cb_SysSize(int fd);
// A whole-file write lock, waiting for it (EINTR retried by the caller), or the unlock.
long cb_SysLockWait(int fd);
long cb_SysUnlock(int fd);
long cb_SysUnlink(const char* path);
uint32_t cb_SysGeteuid();
