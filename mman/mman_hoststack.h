#pragma once
// The 512 KB per-thread block. Code finds its own thread's block by clearing the low 19
// bits of the stack pointer; nothing else is needed to reach per-thread data.
#include <stdint.h>

#include "tsp/tsp_model.h"

constexpr uintptr_t kHostStackBlockSize = 0x80000;
constexpr unsigned kHostStackBlockLog2 = 19;
constexpr uintptr_t kHostStackGuardSize = 0x1000;
constexpr uintptr_t kHostStackStackSize = 0x74000;
constexpr uintptr_t kHostStackThreadBlockOffset = 0x75000;
constexpr uintptr_t kHostStackErrnoOffset = 0x7d544;
// The thread's held-lock record: 34 entries of 24 bytes, then the count of valid entries.
constexpr uintptr_t kHostStackHeldLocksOffset = 0x7d0d8;
constexpr uintptr_t kHostStackHeldLockCountOffset = 0x7d408;
constexpr uint32_t kHostStackHeldLockCapacity = 34;

static_assert(kHostStackBlockSize == uintptr_t(1) << kHostStackBlockLog2);
static_assert(kHostStackGuardSize + kHostStackStackSize == kHostStackThreadBlockOffset);
static_assert(kHostStackHeldLocksOffset + kHostStackHeldLockCapacity * 24 ==
              kHostStackHeldLockCountOffset);

inline uintptr_t mman_CurrentStackPointer() {
#if defined(__aarch64__)
  uintptr_t sp;
  asm volatile("mov %0, sp" : "=r"(sp));
  return sp;
#else
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
}

// Base of the calling thread's block.
inline uintptr_t mman_CurrentHostStack() {
  return mman_CurrentStackPointer() & ~(kHostStackBlockSize - 1);
}

// The registry of every thread's block, ordered by address; the list links live in the
// blocks. Built by the static initialiser with an empty list.
struct mman_HostStacksManager {
  tsp_Lock lock_;  // "Host stacks manager lock"
  uintptr_t head_;  // lowest block
  uintptr_t tail_;  // highest block
};

extern "C" {
extern mman_HostStacksManager gMmanHostStacksManager;
void mman_BuildHostStacksManager();
}
