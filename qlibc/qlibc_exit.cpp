// The at-exit table: registrations in order, run last first on exit.
#include "qlibc/qlibc_exit.h"

#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_fatal.h"
#include "qlibc/qlibc_sys.h"

extern "C" {

qlibc_AtExitTable gQlibcAtExitTable = {1, 1, {}};
qlibc_AtExitLockHooks gQlibcAtExitLockHooks;

int qlibc_atexit(void (*handler)(void*), void* arg, void* handle) {
  bool locked = qlibc_crt_up != 0;
  if (locked) qlibc_AcquireAtExitLock("qlibc_stdlib", 202);
  // A full table would be overwritten past its end: stop instead.
  if (gQlibcAtExitTable.count >= kQlibcAtExitCapacity) {
    if (locked) qlibc_ReleaseAtExitLock();
    zor_Error("qlibc_stdlib", 205, "qlibc_atexit: the at-exit table is full\n");
  }
  gQlibcAtExitTable.finished = 0;
  gQlibcAtExitTable.entries[gQlibcAtExitTable.count++] = {handler, arg, handle};
  if (locked) qlibc_ReleaseAtExitLock();
  return 0;
}

void qlibc_RunAtExitHandlers() {
  qlibc_AcquireAtExitLock("qlibc_stdlib", 232);
  if (!gQlibcAtExitTable.finished) {
    for (int i = gQlibcAtExitTable.count - 1; i >= 0; --i) {
      qlibc_AtExitEntry& e = gQlibcAtExitTable.entries[i];
      if (e.handler == nullptr) continue;
      void (*handler)(void*) = e.handler;
      e.handler = nullptr;
      handler(e.arg);
    }
    gQlibcAtExitTable.count = 1;
    gQlibcAtExitTable.finished = 1;
  }
  qlibc_ReleaseAtExitLock();
}

void qlibc_exit(int status) {
  qlibc_RunAtExitHandlers();
  for (;;) {
    qlibc_syscall1(QLIBC_SYS_exit_group, status);
    qlibc_syscall1(QLIBC_SYS_exit, status);
  }
}

}  // extern "C"
