// The stream records and their descriptors: the three standard streams, the 17 further
// records qlibc_fopen hands out, the descriptor operations, the one-time set-up and the
// flush of every stream at exit.
#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_sys.h"

namespace {

inline qlibc_FILE* Stream(void* cookie) { return static_cast<qlibc_FILE*>(cookie); }

qlibc_StreamExt gStdExt[kQlibcStdStreamCount];
qlibc_StreamExt gMoreExt[kQlibcMoreStreamCount];

constexpr qlibc_FILE StdStream(int16_t flags, int16_t fd, qlibc_FILE* self, qlibc_StreamExt* ext) {
  qlibc_FILE f{};
  f.flags_ = flags;
  f.fd_ = fd;
  f.cookie_ = self;
  f.close_ = qlibc_FdClose;
  f.read_ = qlibc_FdRead;
  f.seek_ = qlibc_FdSeek;
  f.write_ = qlibc_FdWrite;
  f.ext_ = ext;
  return f;
}

constexpr qlibc_FILE MoreStream(int i) {
  qlibc_FILE f{};
  f.ext_ = &gMoreExt[i];
  return f;
}

// Both groups in the order opening and the flush-all walk visit them.
template <class Fn>
void ForEachStream(Fn fn) {
  for (qlibc_FILE& f : gQlibcStdStreams) fn(&f);
  for (qlibc_FILE& f : gQlibcMoreStreams) fn(&f);
}

qlibc_FILE* TakeFreeRecord() {
  for (qlibc_FILE& f : gQlibcStdStreams)
    if (f.flags_ == 0) return &f;
  for (qlibc_FILE& f : gQlibcMoreStreams)
    if (f.flags_ == 0) return &f;
  return nullptr;
}

}  // namespace

extern "C" {

constinit qlibc_FILE gQlibcStdStreams[kQlibcStdStreamCount] = {
    StdStream(kQlibcStreamReading, 0, &gQlibcStdStreams[0], &gStdExt[0]),
    StdStream(kQlibcStreamWriting, 1, &gQlibcStdStreams[1], &gStdExt[1]),
    StdStream(kQlibcStreamWriting | kQlibcStreamUnbuffered, 2, &gQlibcStdStreams[2], &gStdExt[2]),
};
// Each further record knows its extension from the start, so that setting up stdio writes
// none of them: a record's pages are first written when qlibc_fopen hands it out.
static_assert(kQlibcMoreStreamCount == 17);
constinit qlibc_FILE gQlibcMoreStreams[kQlibcMoreStreamCount] = {
    MoreStream(0),  MoreStream(1),  MoreStream(2),  MoreStream(3),  MoreStream(4),  MoreStream(5),
    MoreStream(6),  MoreStream(7),  MoreStream(8),  MoreStream(9),  MoreStream(10), MoreStream(11),
    MoreStream(12), MoreStream(13), MoreStream(14), MoreStream(15), MoreStream(16),
};

int qlibc_FdRead(void* cookie, char* buf, int count) {
  qlibc_FILE* fp = Stream(cookie);
  long r = qlibc_read(fp->fd_, buf, size_t(count));
  if (r < 0) {
    fp->flags_ = int16_t(uint16_t(fp->flags_) & ~kQlibcStreamOffsetValid);
    return -1;
  }
  fp->fdOffset_ += r;
  return int(r);
}

int qlibc_FdWrite(void* cookie, const char* buf, int count) {
  qlibc_FILE* fp = Stream(cookie);
  fp->flags_ = int16_t(uint16_t(fp->flags_) & ~kQlibcStreamOffsetValid);
  return int(qlibc_write(fp->fd_, buf, size_t(count)));
}

int64_t qlibc_FdSeek(void* cookie, int64_t offset, int whence) {
  qlibc_FILE* fp = Stream(cookie);
  long r = qlibc_lseek(fp->fd_, offset, whence);
  if (r == -1) {
    fp->flags_ = int16_t(uint16_t(fp->flags_) & ~kQlibcStreamOffsetValid);
    return -1;
  }
  fp->flags_ = int16_t(uint16_t(fp->flags_) | kQlibcStreamOffsetValid);
  fp->fdOffset_ = r;
  return r;
}

int qlibc_FdClose(void* cookie) { return qlibc_close(Stream(cookie)->fd_); }

void qlibc_InitStdio() {
  for (int i = 0; i < kQlibcMoreStreamCount; ++i) {
    gMoreExt[i] = qlibc_StreamExt{};
    if (gQlibcMoreStreams[i].ext_ != &gMoreExt[i]) gQlibcMoreStreams[i].ext_ = &gMoreExt[i];
  }
  // Once constructors have run, other threads may register handlers at the same time.
  bool locked = qlibc_crt_up != 0;
  if (locked) qlibc_AcquireAtExitLock("qlibc_stdlib", 293);
  gQlibcAtExitTable.entries[0] = {qlibc_FlushAllFiles, nullptr, nullptr};
  gQlibcAtExitTable.finished = 0;
  if (locked) qlibc_ReleaseAtExitLock();
  gQlibcStdioReady = 1;
}

qlibc_FILE* qlibc_fopen(const char* path, const char* mode) {
  uint16_t flags;
  int oflags;
  switch (mode == nullptr ? 0 : mode[0]) {
    case 'r':
      flags = kQlibcStreamReading;
      oflags = QLIBC_O_RDONLY;
      break;
    case 'w':
      flags = kQlibcStreamWriting;
      oflags = QLIBC_O_WRONLY | QLIBC_O_CREAT | QLIBC_O_TRUNC;
      break;
    case 'a':
      flags = kQlibcStreamWriting;
      oflags = QLIBC_O_WRONLY | QLIBC_O_CREAT | QLIBC_O_APPEND;
      break;
    default:
      qlibc_errno() = QLIBC_EINVAL;
      return nullptr;
  }
  if (mode[1] == '+' || (mode[1] == 'b' && mode[2] == '+')) {
    flags = kQlibcStreamReadWrite;
    oflags = (oflags & ~(QLIBC_O_WRONLY | QLIBC_O_RDWR)) | QLIBC_O_RDWR;
  }
  if (gQlibcStdioReady == 0) qlibc_InitStdio();
  qlibc_FILE* fp = TakeFreeRecord();
  if (fp == nullptr) return nullptr;
  fp->position_ = nullptr;
  fp->readCount_ = 0;
  fp->writeSpace_ = 0;
  fp->base_ = nullptr;
  fp->size_ = 0;
  fp->lineBufSize_ = 0;
  fp->flags_ = kQlibcStreamTaken;
  fp->fd_ = -1;
  fp->ext_->pushbackBase_ = nullptr;
  fp->ext_->pushbackSize_ = 0;
  for (uint32_t& w : fp->ext_->state_) w = 0;
  int fd = qlibc_open(path, oflags, 0666);
  if (fd < 0) {
    fp->flags_ = 0;
    return nullptr;
  }
  if (fd >= 0x8000) {
    qlibc_close(fd);
    fp->flags_ = 0;
    qlibc_errno() = QLIBC_EMFILE;
    return nullptr;
  }
  fp->flags_ = int16_t(flags);
  fp->fd_ = int16_t(fd);
  fp->cookie_ = fp;
  fp->close_ = qlibc_FdClose;
  fp->read_ = qlibc_FdRead;
  fp->seek_ = qlibc_FdSeek;
  fp->write_ = qlibc_FdWrite;
  // Appending streams learn their offset once; a failure only leaves it unknown.
  if (mode[0] == 'a') fp->seek_(fp->cookie_, 0, QLIBC_SEEK_END);
  return fp;
}

void qlibc_FlushAllFiles(void*) {
  ForEachStream([](qlibc_FILE* fp) {
    if (fp->flags_ > 0 && (fp->flags_ & kQlibcStreamWriting) != 0 && fp->base_ != nullptr)
      qlibc_FlushFile(fp);
  });
}

int qlibc_printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = qlibc_vfprintf(qlibc_stdout, format, ap);
  va_end(ap);
  return r;
}

}  // extern "C"
