/*
 * Prepares a test process by mapping the inter-process block once and rewriting its header on each
 * call, and by building the lock order and static objects before the memory areas are mapped.
 */
#include "lkv/tests/lkv_zoripc_fixture.h"

#include <string.h>
#include <sys/mman.h>

#include "apl/apl_statics.h"
#include "mman/mman_area.h"
#include "tests/support/zt_areas.h"

extern "C" const uint64_t kZoripcBlockAddress = kZtZoripcTestAddress;

bool zt_MapZoripcBlock() {
  static bool mapped;
  if (!mapped) {
    void* p = mmap(reinterpret_cast<void*>(kZtZoripcTestAddress), 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // A kernel without MAP_FIXED_NOREPLACE takes the address as a hint, so the result is compared
    // with it.
    if (p != reinterpret_cast<void*>(kZtZoripcTestAddress)) return false;
    mapped = true;
  }
  zoripc_Block* b = zoripc_OwnBlock();
  memcpy(b->magic_, kZoripcMagic, sizeof kZoripcMagic);
  b->version_ = kZoripcVersion;
  b->args_length_ = -1;
  return true;
}

bool zt_SetUpRuntimeStatics() {
  tsp_SetUpLockOrder();
  apl_BuildStaticObjects();
  return zt_MapMemoryAreas();
}
