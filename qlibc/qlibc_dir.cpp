// Directory streams over getdents64. The slot table has no lock: the system opens streams
// from one thread at a time, and a stream belongs to one thread.
#include "qlibc/qlibc_dir.h"

#include "qlibc/qlibc_sys.h"

namespace {

constexpr int kFGetFl = 3;
constexpr int kFSetFd = 2;
constexpr int kFdCloexec = 1;

qlibc_DIR gSlots[kQlibcDirSlots];
alignas(8) uint8_t gBuffers[kQlibcDirSlots][kQlibcDirBufferSize];
int32_t gSlotsReady;

int Fcntl(int fd, int cmd, long arg) {
  return qlibc_SyscallIntResult(qlibc_syscall3(QLIBC_SYS_fcntl, fd, cmd, arg));
}

}  // namespace

extern "C" {

qlibc_DIR* qlibc_fdopendir(int fd) {
  int flags = Fcntl(fd, kFGetFl, 0);
  if (flags < 0) return nullptr;
  if ((flags & QLIBC_O_WRONLY) != 0) {
    qlibc_errno() = QLIBC_EBADF;
    return nullptr;
  }
  qlibc_KernelStat st;
  if (qlibc_fstat(fd, &st) < 0) return nullptr;
  if ((st.st_mode & 0xF000) != 0x4000) {
    qlibc_errno() = QLIBC_ENOTDIR;
    return nullptr;
  }
  if (!gSlotsReady) {
    for (int i = 0; i < kQlibcDirSlots; ++i) {
      gSlots[i].fd = -1;
      gSlots[i].buffer = gBuffers[i];
      gSlots[i].buffer_size = kQlibcDirBufferSize;
    }
    gSlotsReady = 1;
  }
  qlibc_DIR* dir = nullptr;
  for (qlibc_DIR& slot : gSlots) {
    if (slot.fd == -1) {
      dir = &slot;
      break;
    }
  }
  if (dir == nullptr) return nullptr;
  dir->read_offset = 0;
  dir->valid_bytes = 0;
  dir->fd = fd;
  dir->position = 0;
  dir->reserved = 0;
  dir->position = qlibc_lseek(fd, 0, QLIBC_SEEK_CUR);
  // Not inherited by programs the process executes; a failure is only reported in errno.
  Fcntl(fd, kFSetFd, kFdCloexec);
  return dir;
}

qlibc_dirent* qlibc_readdir(qlibc_DIR* dir) {
  for (;;) {
    if (dir->read_offset >= dir->valid_bytes) {
      dir->read_offset = 0;
      long n = qlibc_syscall3(QLIBC_SYS_getdents64, dir->fd, long(dir->buffer),
                              dir->buffer_size);
      if (qlibc_IsSyscallError(n)) {
        qlibc_errno() = int32_t(-n);
        dir->valid_bytes = -1;
        return nullptr;
      }
      dir->valid_bytes = n;
      if (n == 0) return nullptr;
    }
    // A record must lie wholly within the bytes the kernel returned, so its fields and
    // name are never read from stale buffer contents or beyond the buffer.
    uint8_t* at = dir->buffer + dir->read_offset;
    auto* e = reinterpret_cast<qlibc_dirent*>(at);
    int64_t remaining = dir->valid_bytes - dir->read_offset;
    if ((reinterpret_cast<uintptr_t>(at) & 3) != 0 || remaining < kQlibcDirentMinRecord ||
        e->d_reclen < kQlibcDirentMinRecord || e->d_reclen > remaining) {
      qlibc_errno() = QLIBC_EINVAL;
      return nullptr;
    }
    dir->read_offset += e->d_reclen;
    if (e->d_ino == 0) continue;
    dir->position = e->d_off;
    return e;
  }
}

int qlibc_closedir(qlibc_DIR* dir) {
  int fd = dir->fd;
  dir->fd = -1;
  return qlibc_close(fd);
}

}  // extern "C"
