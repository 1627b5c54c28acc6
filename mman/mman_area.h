#pragma once
// Memory areas: the runtime's one 32 GB reservation of host address space, cut into 1024
// areas of 32 MB that the low-level manager hands out whole, and the mid-level managers
// that cut areas into fixed-size units (10240-byte units are the chunks of every typed
// pool). Areas are mapped read-write only while in use.
#include <stdint.h>

#include "tsp/tsp_model.h"

constexpr uint64_t kMmanReservationBase = 0x800000000000ull;
constexpr uint64_t kMmanAreaSize = 0x2000000;  // 32 MB
constexpr uint32_t kMmanAreaCount = 1024;
constexpr uint64_t kMmanReservationSize = kMmanAreaSize * kMmanAreaCount;
constexpr uint32_t kMmanAreaFree = 102;
constexpr uint32_t kMmanAreaInUse = 104;
static_assert(kMmanReservationSize == 32ull << 30);

struct mman_LowLevelManager {
  uint64_t base_;
  uint64_t limit_;
  uint32_t state_[kMmanAreaCount];

  // Maps the reservation (no access, no commit) at base and marks every area free; fatal
  // when the mapping fails. Done once by start-up, before any memory is taken.
  void reserve(uint64_t base);
  // Takes the highest free area under the low-level lock and maps it read-write.
  void* allocMemoryArea();
  // Area selection and mapping without the lock, for the single-threaded start-up. The
  // first closed_head bytes (whole pages) stay without access: a block's guard page at the
  // area's start needs no change of protection of its own.
  void* allocMemoryAreaUnlocked(uint64_t closed_head = 0);
  void freeMemoryArea(void* area);
  [[noreturn]] static void allocMemoryAreaFailed();
};

// The area header that a mid-level manager writes at the start of each of its areas.
struct mman_AreaHeader {
  mman_AreaHeader* prev_;
  mman_AreaHeader* next_;
  uint32_t capacity_;
  uint32_t free_count_;
  void* free_head_;
  void* free_tail_;
  // The link of the area's last unit while it has never been handed out: kept here, so that
  // the first unit freed behind it does not touch a page at the far end of the area.
  void* last_link_;
  // The lowest unit never handed out (they run to the area's last unit), or null: such a
  // unit is neither read nor written when it is handed out, its link and first 8 bytes
  // being the zeros of a new area.
  uint8_t* untouched_;
};
static_assert(sizeof(mman_AreaHeader) == 56);

struct mman_MidLevelManager {
  uint64_t first_unit_offset_;
  uint64_t unit_size_;
  mman_AreaHeader* areas_;  // ascending free count: fullest areas first
  tsp_Lock lock_;

  void construct(uint64_t first_unit_offset, uint64_t unit_size);
  // One unit; its first 8 bytes are 0, the rest as last used.
  void* allocUnit();
  void freeUnit(void* unit);
};

extern "C" {
// Built on first use; the static initialiser reaches it early.
mman_LowLevelManager* mman_GetLowLevelManager();
// The 8192- or 10240-byte manager; any other size is fatal.
mman_MidLevelManager* mman_GetMidLevelManager(uint32_t unit_size);
// The low-level manager's lock ("Low level memory manager lock").
extern tsp_Lock gMmanLowLevelLock;
void mman_BuildLowLevelLock();
// Registers the empty destructor of a static object at exit, as the compiler does for a
// static with a destructor.
void mman_RegisterStaticObject(void* object);
}
