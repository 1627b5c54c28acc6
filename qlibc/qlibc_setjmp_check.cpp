// The size check qlibc_setjmp calls with the bytes it stored.
#include "qlibc/qlibc_fatal.h"
#include "qlibc/qlibc_setjmp.h"

extern "C" void qlibc_CheckJmpBufSize(uint64_t stored) {
  if (stored > kQlibcJmpBufSize)
    zor_Error("qlibc_setjmp", 18, "qlibc_CheckJmpBufSize: check failed\n");
}
