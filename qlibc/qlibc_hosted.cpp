// What the portable parts of the runtime library take from the system, for their hosted
// x86-64 build (differential tests against the C library): errno, anonymous mappings, and
// a stream set-up with no descriptor streams and no at-exit table behind it. Files are not
// opened as streams there: the dumps that would write them are the runtime's and zoropt's.
#include <errno.h>
#include <sys/mman.h>

#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_sys.h"

int32_t& qlibc_errno() { return errno; }

extern "C" {

long qlibc_mmap(void* addr, size_t length, int prot, int flags, int fd, long offset) {
  void* p = mmap(addr, length, prot, flags, fd, offset);
  return p == MAP_FAILED ? -1 : reinterpret_cast<long>(p);
}

int qlibc_munmap(void* addr, size_t length) { return munmap(addr, length); }

void qlibc_InitStdio() { gQlibcStdioReady = 1; }

qlibc_FILE* qlibc_fopen(const char*, const char*) {
  errno = ENOSYS;
  return nullptr;
}

}  // extern "C"
