#pragma once
// Set-up shared by the tests of the guest address space and its users: the lock order,
// the static objects, a memory-area reservation for the record pools, and an empty
// address space covering the whole guest range.
#include <stdint.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "apl/apl_statics.h"
#include "lkv/lkv_mman.h"
#include "mman/mman_area.h"
#include "tsp/tsp_model.h"

class zt_GuestMmanEnv : public testing::Environment {
 public:
  void SetUp() override {
    tsp_SetUpLockOrder();
    apl_BuildStaticObjects();
    // The runtime's own reservation address is out of qemu-user's reach: the same 32 GB
    // go wherever the kernel has room.
    void* p = mmap(nullptr, kMmanReservationSize + kMmanAreaSize, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    mman_GetLowLevelManager()->reserve((reinterpret_cast<uint64_t>(p) + kMmanAreaSize - 1) &
                                       ~(kMmanAreaSize - 1));
  }
};

// An empty address space with the given placement parameters.
inline lkv_GuestMman* zt_FreshGuestMman(uint64_t base, uint64_t high, uint8_t legacy,
                                        uint64_t min_addr) {
  lkv_GuestMman* m = &gLkvGuestMman;
  m->clear();
  m->construct(&gAplGuestMmanLock);
  m->guest_low_ = 0;
  m->guest_high_ = high;
  m->legacy_layout_ = legacy;
  m->mmap_base_ = base;
  m->free_area_cache_ = base;
  m->mmap_min_addr_ = min_addr;
  m->mmap_min_addr_rounded_ = min_addr;
  return m;
}
