#pragma once
// Scoped holds of the guest-memory locks for handlers that read or write guest memory
// around a host call; source and line name the holder in the lock-order records.
#include "apl/apl_statics.h"
#include "tsp/tsp_model.h"

// The guest memory manager's lock: the guest's mappings stay as they are while it is held.
struct lkv_GuestMmanLock {
  lkv_GuestMmanLock(const char* source, int line) { tsp_AcquireLock(&gAplGuestMmanLock, source, line); }
  ~lkv_GuestMmanLock() { tsp_ReleaseLock(&gAplGuestMmanLock); }
  lkv_GuestMmanLock(const lkv_GuestMmanLock&) = delete;
  lkv_GuestMmanLock& operator=(const lkv_GuestMmanLock&) = delete;
};

// Writers of guest memory that may hold translated code: the translation-removal lock,
// then the guest memory manager's.
struct lkv_GuestWriteLocks {
  lkv_GuestWriteLocks(const char* source, int line) {
    tsp_AcquireLock(&gAplTCRemoveLock, source, line);
    tsp_AcquireLock(&gAplGuestMmanLock, source, line);
  }
  ~lkv_GuestWriteLocks() {
    tsp_ReleaseLock(&gAplGuestMmanLock);
    tsp_ReleaseLock(&gAplTCRemoveLock);
  }
  lkv_GuestWriteLocks(const lkv_GuestWriteLocks&) = delete;
  lkv_GuestWriteLocks& operator=(const lkv_GuestWriteLocks&) = delete;
};
