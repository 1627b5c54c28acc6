// Environment lookup and the pseudo-random generator.
#include "qlibc/qlibc_stdlib.h"

#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_fatal.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"

extern "C" {

uint8_t gQlibcRandomSeeded;
uint64_t gQlibcRandomState;

char* qlibc_getenv(const char* name) {
  if (qlibc_environ == nullptr) return nullptr;
  for (char** e = qlibc_environ; *e != nullptr; ++e) {
    // Compared byte by byte: an entry shorter than the name ends at its own NUL.
    const char* s = *e;
    const char* n = name;
    while (*n != 0 && *s == *n) {
      ++s;
      ++n;
    }
    if (*n == 0 && *s == '=') return const_cast<char*>(s + 1);
  }
  return nullptr;
}

// No lock: callers only need names and addresses to be hard to guess, and two threads that
// seed at once each get a valid state.
int qlibc_random() {
  if (gQlibcRandomSeeded) {
    gQlibcRandomState = (gQlibcRandomState * 1103515245 + 12345) & 0x7fffffff;
    return int(gQlibcRandomState);
  }
  int fd = qlibc_open("/dev/urandom", QLIBC_O_RDONLY, 0);
  if (fd < 0) zor_Error("qlibc_stdlib", 995, "Failed to read /dev/urandom");
  unsigned char seed[8];
  if (qlibc_read(fd, seed, sizeof seed) != long(sizeof seed))
    zor_Error("qlibc_stdlib", 1002, "Failed to read long from /dev/urandom");
  qlibc_close(fd);
  uint64_t state = 0;
  for (int i = 7; i >= 0; --i) state = state << 8 | seed[i];
  gQlibcRandomState = state & 0x7fffffff;
  gQlibcRandomSeeded = 1;
  return int(gQlibcRandomState);
}

}  // extern "C"
