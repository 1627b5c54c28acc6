#pragma once
// Thread and process exit. The host kernel's clear-child-tid slot of every thread is the
// runtime's own, and the guest's robust futex list is kept here rather than registered with
// the host, so exit does for the guest what the kernel does at thread exit: clears and
// wakes the child-tid word and marks the futexes of the robust list as owner-died.
#include <stdint.h>

inline constexpr uint64_t kLkvRobustListHeadSize = 24;
inline constexpr uint32_t kLkvRobustListLimit = 2048;
inline constexpr uint32_t kLkvFutexTidMask = 0x3fffffff;
inline constexpr uint32_t kLkvFutexOwnerDied = 0x40000000;
inline constexpr uint32_t kLkvFutexWaiters = 0x80000000;

extern "C" {
void lkv_SysSetTidAddress();   // 218
void lkv_SysSetRobustList();   // 273
void lkv_SysGetRobustList();   // 274
void lkv_SysExit();            // 60
void lkv_SysExitGroup();       // 231

// Walks one thread's robust list; the caller holds kGuestMman.
void lkv_ExitRobustList(uint64_t head, int32_t tid);
// 0 to go on, -1 when the word cannot be read.
int32_t lkv_HandleFutexDeath(int32_t tid, uint64_t uaddr);
// Clears the 32-bit word at p for the guest and wakes its waiters; nothing when the word is
// not writable guest memory.
void lkv_ClearChildTid(uint64_t p);
// The robust lists of every live thread (the process is ending).
void lkv_ExitAllRobustLists();
}

// Per-thread values: the clear-child-tid pointer and the robust-list head of the calling
// thread's block.
uint64_t& lkv_ClearChildTidSlot();
uint64_t& lkv_RobustListSlot();
