#pragma once
// Tools with a main of their own whose code finds its thread's state from the stack pointer
// run their work on a per-thread block; zt_CallOnStack comes from zt_callonstack.S.
#include <stdint.h>
#include <sys/mman.h>

#include "mman/mman_hoststack.h"

extern "C" void zt_CallOnStack(void (*fn)(void*), void* arg, uintptr_t sp);

// Calls fn(arg) on the stack of a fresh block aligned to its size, where the runtime keeps
// it; false when no block can be mapped. The block lives as long as the program.
inline bool zt_CallOnFreshBlock(void (*fn)(void*), void* arg) {
  void* p = mmap(nullptr, 2 * kHostStackBlockSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  const uintptr_t block =
      (uintptr_t(p) + kHostStackBlockSize - 1) & ~uintptr_t(kHostStackBlockSize - 1);
  zt_CallOnStack(fn, arg, block + kHostStackThreadBlockOffset - 16);
  return true;
}
