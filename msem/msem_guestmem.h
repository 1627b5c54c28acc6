#pragma once
// Plain accesses of guest memory at a host address: one access of the operand's width,
// whatever its alignment (the host allows unaligned accesses to normal memory).
#include <stdint.h>

template <typename T>
inline T msem_LoadGuest(uint64_t address) {
  T v;
  __builtin_memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}

template <typename T>
inline void msem_StoreGuest(uint64_t address, T v) {
  __builtin_memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}
