#pragma once
// Directory streams without dynamic memory: ten static slots, each with its own buffer of
// getdents64 records, opened on descriptors the caller already holds.
#include <stddef.h>
#include <stdint.h>

// A getdents64 record as the kernel writes it; entries are returned in place.
struct qlibc_dirent {
  uint64_t d_ino;
  int64_t d_off;
  uint16_t d_reclen;
  uint8_t d_type;
  char d_name[];
};
static_assert(offsetof(qlibc_dirent, d_name) == 19);
// The header and the name's terminating NUL.
constexpr int64_t kQlibcDirentMinRecord = offsetof(qlibc_dirent, d_name) + 1;

struct qlibc_DIR {
  int32_t fd;             // -1 when the slot is free
  int64_t read_offset;    // next record inside the buffer
  int64_t valid_bytes;    // what the last getdents64 returned; -1 after an error
  uint8_t* buffer;
  int32_t buffer_size;
  int64_t position;       // offset at opening, then the next-entry position of the last entry
  uint64_t reserved;
};

constexpr int kQlibcDirSlots = 10;
constexpr int kQlibcDirBufferSize = 5600;

extern "C" {

// Null on failure with errno, or with errno untouched when all ten slots are in use.
qlibc_DIR* qlibc_fdopendir(int fd);
// The next entry, valid until the next call on the stream; null at the end (errno
// untouched) or on error (errno set).
qlibc_dirent* qlibc_readdir(qlibc_DIR* dir);
int qlibc_closedir(qlibc_DIR* dir);

}  // extern "C"
