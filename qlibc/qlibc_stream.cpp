// The operations of one stream: reading through the block buffer, writing piece lists,
// positioning and pushback. Nothing here knows about descriptors: a stream reaches its
// file only through its four operations, so the same code serves string streams.
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlibc/qlibc_sys.h"

namespace {

inline bool Has(const qlibc_FILE* fp, uint16_t bits) { return (uint16_t(fp->flags_) & bits) != 0; }
inline void Set(qlibc_FILE* fp, uint16_t bits) { fp->flags_ = int16_t(uint16_t(fp->flags_) | bits); }
inline void Clear(qlibc_FILE* fp, uint16_t bits) {
  fp->flags_ = int16_t(uint16_t(fp->flags_) & ~bits);
}

inline void EnsureStdio() {
  if (gQlibcStdioReady == 0) qlibc_InitStdio();
}

inline bool PushbackActive(const qlibc_FILE* fp) { return fp->ext_->pushbackBase_ != nullptr; }
inline void DropPushback(qlibc_FILE* fp) { fp->ext_->pushbackBase_ = nullptr; }

// An unbuffered stream gets one byte of the built-in buffer; any other stream is made
// unbuffered here and gets all of it.
void AttachBuffer(qlibc_FILE* fp) {
  if (Has(fp, kQlibcStreamUnbuffered)) {
    fp->size_ = 1;
  } else {
    Set(fp, kQlibcStreamUnbuffered);
    fp->size_ = kQlibcStreamBufferSize;
  }
  fp->base_ = fp->buffer_;
  fp->position_ = fp->base_;
}

// A closed record keeps its stale operations; using it must not touch them, nor set a
// flag that would make the free record look taken.
inline bool IsFree(const qlibc_FILE* fp) { return fp->flags_ == 0; }

// Leaves write mode for read mode on a read-write stream; false when the stream cannot
// be read or its pending output cannot be written.
bool EnterReadMode(qlibc_FILE* fp) {
  if (Has(fp, kQlibcStreamReading)) return true;
  if (!Has(fp, kQlibcStreamReadWrite)) return false;
  if (Has(fp, kQlibcStreamWriting)) {
    if (qlibc_FlushFile(fp) != 0) return false;
    fp->writeSpace_ = 0;
    fp->lineBufSize_ = 0;
    Clear(fp, kQlibcStreamWriting);
  }
  Set(fp, kQlibcStreamReading);
  return true;
}

// Writes n bytes through the stream's write operation; false after setting the error
// flag when a call writes nothing.
bool WriteOut(qlibc_FILE* fp, const uint8_t* p, int64_t n) {
  while (n > 0) {
    int r = fp->write_ == nullptr ? -1 : fp->write_(fp->cookie_, reinterpret_cast<const char*>(p), int(n));
    if (r <= 0) {
      Set(fp, kQlibcStreamError);
      return false;
    }
    p += r;
    n -= r;
  }
  return true;
}

// The logical position of a stream whose descriptor offset is `pos`.
int64_t LogicalPosition(qlibc_FILE* fp, int64_t pos) {
  if (Has(fp, kQlibcStreamReading)) {
    pos -= fp->readCount_;
    if (PushbackActive(fp)) pos -= fp->savedReadCount_;
  } else if (Has(fp, kQlibcStreamWriting) && fp->base_ != nullptr) {
    pos += fp->position_ - fp->base_;
  }
  return pos;
}

// The descriptor's offset: the recorded one while it is valid, else the seek operation's.
int64_t CurrentOffset(qlibc_FILE* fp) {
  if (Has(fp, kQlibcStreamOffsetValid)) return fp->fdOffset_;
  return fp->seek_(fp->cookie_, 0, QLIBC_SEEK_CUR);
}

}  // namespace

extern "C" {

int32_t gQlibcStdioReady;

int qlibc_FlushFile(qlibc_FILE* fp) {
  if (!Has(fp, kQlibcStreamWriting) || fp->base_ == nullptr) return 0;
  int64_t n = fp->position_ - fp->base_;
  fp->position_ = fp->base_;
  fp->writeSpace_ = Has(fp, kQlibcStreamUnbuffered) ? 0 : fp->size_;
  return WriteOut(fp, fp->base_, n) ? 0 : -1;
}

int qlibc_WriteSetup(qlibc_FILE* fp) {
  EnsureStdio();
  if (!Has(fp, kQlibcStreamWriting)) {
    if (!Has(fp, kQlibcStreamReadWrite)) return -1;
    if (Has(fp, kQlibcStreamReading)) {
      DropPushback(fp);
      Clear(fp, kQlibcStreamReading | kQlibcStreamEof);
      fp->readCount_ = 0;
      fp->position_ = fp->base_;
    }
    Set(fp, kQlibcStreamWriting);
  }
  if (fp->base_ == nullptr) {
    if (Has(fp, kQlibcStreamString)) return -1;
    AttachBuffer(fp);
  }
  fp->writeSpace_ = Has(fp, kQlibcStreamUnbuffered) ? 0 : fp->size_;
  return 0;
}

int qlibc_WriteVectored(qlibc_FILE* fp, qlibc_PieceList* list) {
  for (int i = 0; i < list->count && list->total != 0; ++i) {
    const uint8_t* p = static_cast<const uint8_t*>(list->pieces[i].base);
    size_t len = list->pieces[i].length;
    while (len != 0) {
      size_t done;
      if (Has(fp, kQlibcStreamUnbuffered)) {
        size_t chunk = len < size_t(kQlibcStreamBufferSize) ? len : size_t(kQlibcStreamBufferSize);
        int r = fp->write_(fp->cookie_, reinterpret_cast<const char*>(p), int(chunk));
        if (r <= 0) {
          Set(fp, kQlibcStreamError);
          return -1;
        }
        done = size_t(r);
      } else if (Has(fp, kQlibcStreamString)) {
        // Text beyond the caller's memory is dropped, but counts as written.
        size_t space = fp->writeSpace_ > 0 ? size_t(fp->writeSpace_) : 0;
        size_t n = len < space ? len : space;
        if (n != 0) {
          qlibc_memcpy(fp->position_, p, n);
          fp->writeSpace_ -= int32_t(n);
          fp->position_ += n;
        }
        done = len;
      } else if (fp->position_ > fp->base_ && len > size_t(fp->writeSpace_)) {
        // Fill the buffer, flush it and go on with the rest.
        size_t n = size_t(fp->writeSpace_);
        qlibc_memcpy(fp->position_, p, n);
        fp->position_ += n;
        if (qlibc_FlushFile(fp) != 0) return -1;
        done = n;
      } else if (len >= size_t(fp->size_)) {
        int r = fp->write_(fp->cookie_, reinterpret_cast<const char*>(p), fp->size_);
        if (r <= 0) {
          Set(fp, kQlibcStreamError);
          return -1;
        }
        done = size_t(r);
      } else {
        qlibc_memcpy(fp->position_, p, len);
        fp->writeSpace_ -= int32_t(len);
        fp->position_ += len;
        done = len;
      }
      p += done;
      len -= done;
      list->total -= done;
    }
  }
  return 0;
}

int qlibc_Refill(qlibc_FILE* fp) {
  EnsureStdio();
  if (IsFree(fp)) {
    qlibc_errno() = QLIBC_EBADF;
    return -1;
  }
  fp->readCount_ = 0;
  // End of file is sticky until a seek or a pushback clears it.
  if (Has(fp, kQlibcStreamEof)) return -1;
  if (!Has(fp, kQlibcStreamReading)) {
    if (!Has(fp, kQlibcStreamReadWrite)) {
      Set(fp, kQlibcStreamError);
      qlibc_errno() = QLIBC_EBADF;
      return -1;
    }
    if (!EnterReadMode(fp)) return -1;
  } else if (PushbackActive(fp)) {
    DropPushback(fp);
    if (fp->savedReadCount_ != 0) {
      fp->position_ = fp->savedPosition_;
      fp->readCount_ = fp->savedReadCount_;
      return 0;
    }
  }
  if (fp->base_ == nullptr) AttachBuffer(fp);
  fp->position_ = fp->base_;
  int r = fp->read_ == nullptr ? 0 : fp->read_(fp->cookie_, reinterpret_cast<char*>(fp->base_), fp->size_);
  if (r > 0) {
    fp->readCount_ = r;
    return 0;
  }
  fp->readCount_ = 0;
  Set(fp, r == 0 ? kQlibcStreamEof : kQlibcStreamError);
  return -1;
}

size_t qlibc_fread(void* dst, size_t size, size_t count, qlibc_FILE* fp) {
  size_t total;
  if (__builtin_mul_overflow(size, count, &total)) {
    qlibc_errno() = QLIBC_EINVAL;
    return 0;
  }
  if (total == 0) return 0;
  if (fp->readCount_ < 0) fp->readCount_ = 0;
  auto* out = static_cast<uint8_t*>(dst);
  size_t want = total;
  while (want > size_t(fp->readCount_)) {
    size_t r = size_t(fp->readCount_);
    qlibc_memcpy(out, fp->position_, r);
    fp->position_ += r;
    out += r;
    want -= r;
    if (qlibc_Refill(fp) != 0) return (total - want) / size;
  }
  qlibc_memcpy(out, fp->position_, want);
  fp->readCount_ -= int32_t(want);
  fp->position_ += want;
  return count;
}

size_t qlibc_fwrite(const void* src, size_t size, size_t count, qlibc_FILE* fp) {
  size_t total;
  if (__builtin_mul_overflow(size, count, &total)) {
    qlibc_errno() = QLIBC_EINVAL;
    return 0;
  }
  if (total == 0) return 0;
  if (!Has(fp, kQlibcStreamWriting) || fp->base_ == nullptr) {
    if (qlibc_WriteSetup(fp) != 0) {
      qlibc_errno() = QLIBC_EBADF;
      return 0;
    }
  }
  qlibc_Piece piece = {src, total};
  qlibc_PieceList list = {&piece, 1, total};
  if (qlibc_WriteVectored(fp, &list) != 0) return (total - list.total) / size;
  return count;
}

int qlibc_fflush(qlibc_FILE* fp) {
  if (fp != nullptr && Has(fp, kQlibcStreamWriting | kQlibcStreamReadWrite)) return qlibc_FlushFile(fp);
  qlibc_errno() = QLIBC_EBADF;
  return -1;
}

int qlibc_ungetc(int value, qlibc_FILE* fp) {
  EnsureStdio();
  // EOF is not a byte: pushing it back would store 0xff and report failure.
  if (value == -1 || IsFree(fp)) return -1;
  if (!EnterReadMode(fp)) return -1;
  uint8_t c = uint8_t(value);
  qlibc_StreamExt* ext = fp->ext_;
  if (PushbackActive(fp)) {
    if (fp->readCount_ >= ext->pushbackSize_) return -1;
    *--fp->position_ = c;
    ++fp->readCount_;
    return c;
  }
  Clear(fp, kQlibcStreamEof);
  // The byte just read goes back without a copy. A position at the buffer's start has no
  // byte before it that belongs to the stream (a string stream's buffer is caller memory).
  if (fp->base_ != nullptr && fp->position_ > fp->base_ && fp->position_[-1] == c) {
    --fp->position_;
    ++fp->readCount_;
    return c;
  }
  fp->savedPosition_ = fp->position_;
  fp->savedReadCount_ = fp->readCount_;
  ext->pushbackBase_ = fp->pushback_;
  ext->pushbackSize_ = kQlibcPushbackSize;
  fp->pushback_[kQlibcPushbackSize - 1] = c;
  fp->position_ = &fp->pushback_[kQlibcPushbackSize - 1];
  fp->readCount_ = 1;
  return c;
}

int qlibc_fseek(qlibc_FILE* fp, int64_t offset, int whence) {
  EnsureStdio();
  if (IsFree(fp)) {
    qlibc_errno() = QLIBC_EBADF;
    return -1;
  }
  if (fp->seek_ == nullptr) {
    qlibc_errno() = QLIBC_ESPIPE;
    return -1;
  }
  if (fp->base_ == nullptr) AttachBuffer(fp);
  if (qlibc_FlushFile(fp) != 0) return -1;
  if (whence == QLIBC_SEEK_CUR) {
    // The descriptor is ahead of the reader by what the buffer still holds: seek from
    // the position the caller sees, not from the descriptor's.
    int64_t pos = CurrentOffset(fp);
    if (pos == -1) return -1;
    offset += LogicalPosition(fp, pos);
    whence = QLIBC_SEEK_SET;
  }
  if (fp->seek_(fp->cookie_, offset, whence) == -1) return -1;
  DropPushback(fp);
  fp->position_ = fp->base_;
  fp->readCount_ = 0;
  Clear(fp, kQlibcStreamEof);
  return 0;
}

int64_t qlibc_ftell(qlibc_FILE* fp) {
  EnsureStdio();
  if (IsFree(fp)) {
    qlibc_errno() = QLIBC_EBADF;
    return -1;
  }
  if (fp->seek_ == nullptr) {
    qlibc_errno() = QLIBC_ESPIPE;
    return -1;
  }
  qlibc_FlushFile(fp);
  int64_t pos = CurrentOffset(fp);
  if (pos == -1) return -1;
  return LogicalPosition(fp, pos);
}

int qlibc_fclose(qlibc_FILE* fp) {
  if (IsFree(fp)) {
    qlibc_errno() = QLIBC_EBADF;
    return -1;
  }
  qlibc_bzero(fp->ext_->state_, sizeof fp->ext_->state_);
  int result = Has(fp, kQlibcStreamWriting) ? qlibc_FlushFile(fp) : 0;
  if (fp->close_ != nullptr && fp->close_(fp->cookie_) < 0) result = -1;
  DropPushback(fp);
  fp->readCount_ = 0;
  fp->writeSpace_ = 0;
  fp->flags_ = 0;
  return result;
}

}  // extern "C"
