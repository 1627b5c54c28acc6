#pragma once
// Unit tests of code that finds its per-thread block from the stack pointer run on a
// 512 KB-aligned block of their own.
#include <stdint.h>

// Maps a fresh block (read-write, zero-filled) and returns its base.
uintptr_t zt_MapBlock();
// Calls fn(arg) with the stack pointer at block + 0x75000 - 16.
void zt_RunOnBlock(uintptr_t block, void (*fn)(void*), void* arg);

// A thread of its own that runs fn(arg) on a fresh block, for code that finds per-thread
// data from the stack pointer (errno, the held-lock record).
struct zt_BlockThread {
  unsigned long thread_;  // pthread_t
  void (*fn_)(void*);
  void* arg_;
  uintptr_t block_;
};
void zt_StartThreadOnBlock(zt_BlockThread* t, void (*fn)(void*), void* arg);
// Waits for the thread and unmaps its block.
void zt_JoinThreadOnBlock(zt_BlockThread* t);
