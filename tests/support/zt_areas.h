#pragma once
// Memory for unit tests of code that takes runtime memory, and a look at the host's own
// view of a mapping's protection.
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "mman/mman_area.h"

// The runtime's own reservation address is out of qemu-user's reach: the same 32 GB of
// memory areas go wherever the kernel has room.
inline void zt_ReserveMemoryAreas() {
  void* p = mmap(nullptr, kMmanReservationSize + kMmanAreaSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  mman_GetLowLevelManager()->reserve((reinterpret_cast<uint64_t>(p) + kMmanAreaSize - 1) &
                                     ~(kMmanAreaSize - 1));
}

// The access of the mapping that holds a, as /proc/self/maps shows it ("rw-p"), or
// "unmapped".
inline std::string zt_MapsPerms(uintptr_t a) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo, hi;
    char perms[8];
    if (sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && lo <= a && a < hi) return perms;
  }
  return "unmapped";
}
