#pragma once
// Memory for unit tests of code that takes runtime memory, and a look at the host's own
// view of a mapping's protection.
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>

#include <fstream>
#include <string>

#include "tests/support/zt_test.h"

#include "mman/mman_area.h"

// The runtime's own reservation address is out of qemu-user's reach, so the memory areas go
// wherever the kernel has room. Only the top kZtMappedAreas of them are mapped: under qemu-user
// every page of a mapping, even one without access, costs the emulator a page descriptor that
// each fork copies, and the whole 32 GB made every forked test case cost about a second of
// system time. Tests take few areas and the low-level manager hands them out from the top;
// the ones below are marked taken, so it never hands out their (unreserved) addresses.
// False when the mapping fails.
constexpr uint32_t kZtMappedAreas = 64;
inline bool zt_MapMemoryAreas() {
  const uint64_t below = uint64_t(kMmanAreaCount - kZtMappedAreas) * kMmanAreaSize;
  void* p = mmap(nullptr, (kZtMappedAreas + 1) * kMmanAreaSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  const uint64_t top = (reinterpret_cast<uint64_t>(p) + kMmanAreaSize - 1) & ~(kMmanAreaSize - 1);
  if (top < below) return false;
  mman_LowLevelManager* low = mman_GetLowLevelManager();
  low->base_ = top - below;
  low->limit_ = low->base_ + kMmanReservationSize;
  for (uint32_t k = 0; k < kMmanAreaCount; ++k)
    low->state_[k] = k < kMmanAreaCount - kZtMappedAreas ? kMmanAreaInUse : kMmanAreaFree;
  return true;
}
inline void zt_ReserveMemoryAreas() { ASSERT_TRUE(zt_MapMemoryAreas()); }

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
