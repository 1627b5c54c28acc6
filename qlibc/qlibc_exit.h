#pragma once
// The at-exit table and process exit. Entry 0 is reserved for the stream layer's flush,
// so that it runs after every other handler.
#include <stdint.h>

#include "tsp/tsp_model.h"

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
// "atexit() mutex": guards the table once qlibc_crt_up is set; before that only one
// thread exists. Built by the static initialiser.
extern tsp_Lock gQlibcAtExitLock;
void qlibc_BuildAtExitLock();

int qlibc_atexit(void (*handler)(void*), void* arg, void* handle);
void qlibc_RunAtExitHandlers();
[[noreturn]] void qlibc_exit(int status);

}  // extern "C"
