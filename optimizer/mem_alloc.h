#pragma once
// zoropt's memory: one fixed arena, cut into power-of-two blocks with a FIFO free list per
// size class. Nothing goes back to the arena piece by piece; the whole arena is reset before
// each region, so a region's memory costs nothing to drop.
#include <stddef.h>
#include <stdint.h>

constexpr uint64_t kMemArenaSize = 0x8000000;  // 128 MB
constexpr uint32_t kMemHeaderSize = 16;
constexpr uint32_t kMemMinBlockLog2 = 8;  // class 0: 256-byte blocks
constexpr uint32_t kMemClassCount = 16;   // up to class 15: 8 MB blocks
constexpr uint64_t kMemMaxBlock = uint64_t(1) << (kMemMinBlockLog2 + kMemClassCount - 1);
constexpr uint64_t kMemMaxRequest = kMemMaxBlock - kMemHeaderSize;

struct mem_FreeList {
  uint8_t* head_;
  uint8_t* tail_;
};

// A queue of allocated blocks chained through the second 8-byte word of each block's user
// area (the first belongs to the owner). Owners keep it as the third and fourth words of a
// record of their own (the region's pools do).
struct mem_BlockQueue {
  void* head_;
  void* tail_;
};

// A record owning an array of blocks; the array itself is a block too.
struct mem_ChunkTable {
  void* owner_;
  int32_t count_;
  void** blocks_;
};
static_assert(offsetof(mem_ChunkTable, count_) == 8 && offsetof(mem_ChunkTable, blocks_) == 16);

extern uint8_t* gMemArenaCur;
extern mem_FreeList gMemFreeLists[kMemClassCount];

// Block size and class of an n-byte request: the next power of two at or above n + 16, at
// least 256 bytes. Requests above kMemMaxRequest have no class.
constexpr uint64_t mem_BlockSizeFor(uint64_t n) {
  const uint64_t s = n + kMemHeaderSize;
  // One leading-zero count rather than a doubling per size class: every allocation asks.
  return s <= (uint64_t(1) << kMemMinBlockLog2) ? uint64_t(1) << kMemMinBlockLog2
                                                 : uint64_t(1) << (64 - __builtin_clzll(s - 1));
}
constexpr uint32_t mem_ClassOf(uint64_t blockSize) {
  return uint32_t(63 - __builtin_clzll(blockSize)) - kMemMinBlockLog2;
}

void* mem_Alloc(uint32_t n);
// As mem_Alloc; the usable size (block size - 16) is written through granted when not null.
void* mem_AllocWithSize(uint32_t n, uint32_t* granted);
void mem_Free(void* p);
void mem_FreeChunkTable(mem_ChunkTable* table);
void mem_FreeBlockQueue(mem_BlockQueue* queue);
// Forgets every block: the bump pointer returns to the arena's start and the lists empty.
void mem_ResetArena();
// Counts resets: memory taken from the arena before the last reset is gone, and a holder
// of such memory across regions (the worklist-node pool) checks this to know.
uint32_t mem_ArenaGeneration();
// The arena's first byte and the number of bytes cut from it so far.
uint8_t* mem_ArenaBase();
uint64_t mem_ArenaUsed();

// Called when a request cannot be met, before the fatal stop: a region being compiled is
// given up there instead (the handler does not return). Null: the stop.
using mem_ExhaustedHandler = void (*)(uint64_t size);
void mem_SetExhaustedHandler(mem_ExhaustedHandler handler);
// Test hooks: an arena of only `bytes` (0: the whole arena), and a reset that overwrites
// everything cut so far, so that memory kept across a reset shows at once.
void mem_SetArenaLimit(uint64_t bytes);
void mem_SetResetScribble(bool on);
