#pragma once
// The storage module's own steps, shared by the store and the load.
#include <stdint.h>

#include "regions/cb_storage.h"

enum cb_OpenResult {
  CB_OPEN_OK,       // open, ours, safe and locked
  CB_OPEN_SKIP,     // nothing touched: no executable, no name, or the file cannot be opened
  CB_OPEN_FOREIGN,  // another user's file: left alone and never used
  CB_OPEN_FAIL,     // open but unusable: a storage failure
};

// Takes the executable's status, opens the storage file named after it under `dir` and
// locks it.
cb_OpenResult cb_OpenStorage(cb_Storage* s, const char* dir, const char* exePath, uint64_t* exeSize);
// Trims the file after its highest used chunk, writes a changed header, unlocks and closes;
// a failure on the way sets `*disabled` and removes the file.
void cb_CloseStorage(cb_Storage* s, bool* disabled);
// A storage failure: storage off, the file removed, the object closed.
void cb_FailStorage(cb_Storage* s, bool* disabled);
bool cb_HeaderMatches(const cb_StorageHeader& h, const char* path, uint64_t size);
bool cb_PreadAll(int fd, void* buf, uint64_t length, uint64_t offset);
bool cb_PwriteAll(int fd, const void* buf, uint64_t length, uint64_t offset);
