#pragma once
// Set-up shared by the tests of the guest address space and its users: the lock order,
// the static objects, a memory-area reservation for the record pools, and an empty
// address space covering the whole guest range.
#include <stdint.h>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "lkvbase/lkv_mman.h"
#include "tests/support/zt_areas.h"
#include "tsp/tsp_model.h"

class zt_GuestMmanEnv : public zt::Environment {
 public:
  void SetUp() override {
    tsp_SetUpLockOrder();
    apl_BuildStaticObjects();
    zt_ReserveMemoryAreas();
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
