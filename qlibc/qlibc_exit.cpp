#include "qlibc/qlibc_exit.h"

#include "qlibc/qlibc_sys.h"

namespace {

struct ExitHandler {
  void (*fn)(void*);
  void* arg;
};
constexpr unsigned kMaxExitHandlers = 64;
ExitHandler gExitHandlers[kMaxExitHandlers];
unsigned gExitHandlerCount;

}  // namespace

extern "C" {

int qlibc_RegisterExitHandler(void (*fn)(void*), void* arg) {
  if (gExitHandlerCount == kMaxExitHandlers) return -1;
  gExitHandlers[gExitHandlerCount++] = {fn, arg};
  return 0;
}

void qlibc_exit(int status) {
  while (gExitHandlerCount != 0) {
    ExitHandler h = gExitHandlers[--gExitHandlerCount];
    h.fn(h.arg);
  }
  for (;;) qlibc_syscall1(QLIBC_SYS_exit_group, status);
}

}  // extern "C"
