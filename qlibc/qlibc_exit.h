#pragma once
// The at-exit table and process exit. Entry 0 is reserved for the stream layer's flush,
// so that it runs after every other handler.
#include <stdint.h>

struct qlibc_AtExitEntry {
  void (*handler)(void*);
  void* arg;
  void* handle;
};

constexpr int kQlibcAtExitCapacity = 1000;

struct qlibc_AtExitTable {
  int32_t count;
  uint8_t finished;
  qlibc_AtExitEntry entries[kQlibcAtExitCapacity];
};

extern "C" {

extern qlibc_AtExitTable gQlibcAtExitTable;
// The table's lock, "atexit() mutex", guards it once qlibc_crt_up is set; before that only
// one thread exists. The library holds only the two calls: the lock model builds the lock
// with the static objects and installs them (tsp_BuildAtExitLock). Until then, and in a
// program without the lock model, the table is used without a lock.
struct qlibc_AtExitLockHooks {
  void (*acquire)(const char* file, int line);
  void (*release)();
};
extern qlibc_AtExitLockHooks gQlibcAtExitLockHooks;
inline void qlibc_AcquireAtExitLock(const char* file, int line) {
  if (gQlibcAtExitLockHooks.acquire != nullptr) gQlibcAtExitLockHooks.acquire(file, line);
}
inline void qlibc_ReleaseAtExitLock() {
  if (gQlibcAtExitLockHooks.release != nullptr) gQlibcAtExitLockHooks.release();
}

int qlibc_atexit(void (*handler)(void*), void* arg, void* handle);
void qlibc_RunAtExitHandlers();
[[noreturn]] void qlibc_exit(int status);

}  // extern "C"
