// What the portable parts of the runtime library take from the system, for their hosted
// x86-64 build (differential tests against the C library): errno, anonymous mappings, the
// stream records with read-only file streams over the platform's descriptors, and the
// symbolic-link read. There is no at-exit table behind the streams and no descriptor stream
// is written: the dumps that would write files are the runtime's and zoropt's, and an
// opening for writing fails as before (ENOSYS), so those dumps are skipped here.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_sys.h"

int32_t& qlibc_errno() { return errno; }

namespace {

qlibc_StreamExt gMoreExt[kQlibcMoreStreamCount];

int HostedRead(void* cookie, char* buf, int count) {
  auto* fp = static_cast<qlibc_FILE*>(cookie);
  ssize_t r;
  do r = read(fp->fd_, buf, size_t(count));
  while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : int(r);
}

int64_t HostedSeek(void* cookie, int64_t offset, int whence) {
  return lseek(static_cast<qlibc_FILE*>(cookie)->fd_, off_t(offset), whence);
}

int HostedClose(void* cookie) { return close(static_cast<qlibc_FILE*>(cookie)->fd_); }

}  // namespace

extern "C" {

qlibc_FILE gQlibcMoreStreams[kQlibcMoreStreamCount];

long qlibc_mmap(void* addr, size_t length, int prot, int flags, int fd, long offset) {
  void* p = mmap(addr, length, prot, flags, fd, offset);
  return p == MAP_FAILED ? -1 : reinterpret_cast<long>(p);
}

int qlibc_munmap(void* addr, size_t length) { return munmap(addr, length); }

int qlibc_readlink(const char* path, char* buf, size_t size) {
  return int(readlink(path, buf, size));
}

void qlibc_InitStdio() {
  for (int i = 0; i < kQlibcMoreStreamCount; ++i) gQlibcMoreStreams[i].ext_ = &gMoreExt[i];
  gQlibcStdioReady = 1;
}

// "r" or "rb": a reading stream on the first free record, as the runtime's qlibc_fopen
// hands them out; null with errno set when the file does not open or no record is free.
qlibc_FILE* qlibc_fopen(const char* path, const char* mode) {
  if (mode == nullptr || mode[0] != 'r' || (mode[1] != 0 && !(mode[1] == 'b' && mode[2] == 0))) {
    errno = mode != nullptr && (mode[0] == 'r' || mode[0] == 'w' || mode[0] == 'a') ? ENOSYS : EINVAL;
    return nullptr;
  }
  if (gQlibcStdioReady == 0) qlibc_InitStdio();
  qlibc_FILE* fp = nullptr;
  for (qlibc_FILE& f : gQlibcMoreStreams)
    if (f.flags_ == 0) {
      fp = &f;
      break;
    }
  if (fp == nullptr) {
    errno = EMFILE;
    return nullptr;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (fd >= 0x8000) {
    close(fd);
    errno = EMFILE;
    return nullptr;
  }
  qlibc_StreamExt* ext = fp->ext_;
  *fp = qlibc_FILE{};
  *ext = qlibc_StreamExt{};
  fp->ext_ = ext;
  fp->flags_ = kQlibcStreamReading;
  fp->fd_ = int16_t(fd);
  fp->cookie_ = fp;
  fp->close_ = HostedClose;
  fp->read_ = HostedRead;
  fp->seek_ = HostedSeek;
  return fp;
}

}  // extern "C"
