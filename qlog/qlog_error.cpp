// Fatal errors: the message, then the process id with the reporting source position, and
// exit status 1. Written with raw system calls only, so it also serves before the first
// per-thread block exists (errno has nowhere to go there).
#include "qlog/qlog.h"

#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"

namespace {

void RawWrite(const char* s) {
  size_t n = qlibc_strlen(s);
  while (n != 0) {
    long r = qlibc_syscall3(QLIBC_SYS_write, 2, long(s), long(n));
    if (r == -QLIBC_EINTR) continue;
    if (r <= 0) return;
    s += r;
    n -= size_t(r);
  }
}

const char* Decimal(long v, char (&buf)[24]) {
  char* p = buf + sizeof buf;
  *--p = 0;
  unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    *--p = char('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--p = '-';
  return p;
}

}  // namespace

extern "C" void zor_Error(const char* file, int line, const char* format, ...) {
  char num[24];
  RawWrite("\n");
  RawWrite(format);
  RawWrite("\n[Pid ");
  RawWrite(Decimal(qlibc_syscall0(QLIBC_SYS_getpid), num));
  RawWrite("] zor_Error at ");
  RawWrite(file);
  RawWrite(":");
  RawWrite(Decimal(line, num));
  RawWrite("\n");
  qlibc_exit(1);
}
