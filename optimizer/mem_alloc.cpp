// Constant-time allocation: a leading-zero count for the class and one list operation or one
// pointer bump. No coalescing and no splitting: a block keeps its class for its whole life.
#include "optimizer/mem_alloc.h"

#include "qlog/qlog.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// In the sanitizer build freed blocks and the uncut arena are poisoned, so that a stage
// reading a record it gave back is caught where it happens rather than regions later.
#define MEM_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define MEM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define MEM_POISON(p, n) ((void)(p), (void)(n))
#define MEM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

alignas(64) uint8_t gMemArena[kMemArenaSize];
bool gMemPoisoned = false;
uint32_t gMemGeneration = 0;
mem_ExhaustedHandler gMemExhausted = nullptr;
uint64_t gMemLimit = kMemArenaSize;
bool gMemScribble = false;

inline uint32_t& BlockSizeWord(uint8_t* block) { return *reinterpret_cast<uint32_t*>(block); }
inline uint8_t*& BlockLink(uint8_t* block) { return *reinterpret_cast<uint8_t**>(block); }
// The queue link of an allocated block: the second word of its user area.
inline void*& QueueLink(void* user) { return reinterpret_cast<void**>(user)[1]; }

void PoisonUncut() {
  MEM_POISON(gMemArenaCur, size_t(gMemArena + kMemArenaSize - gMemArenaCur));
  gMemPoisoned = true;
}

}  // namespace

uint8_t* gMemArenaCur = gMemArena;
mem_FreeList gMemFreeLists[kMemClassCount];

void* mem_AllocWithSize(uint32_t n, uint32_t* granted) {
  if (n > kMemMaxRequest) {
    if (gMemExhausted) gMemExhausted(n);
    zor_Error("mem_alloc", 240, "Memory block request too large (%u bytes).", n);
  }
  if (!gMemPoisoned) PoisonUncut();
  uint64_t size = mem_BlockSizeFor(n);
  mem_FreeList& list = gMemFreeLists[mem_ClassOf(size)];
  uint8_t* block = list.head_;
  if (block) {
    MEM_UNPOISON(block + kMemHeaderSize, size - kMemHeaderSize);
    list.head_ = BlockLink(block);
    if (!list.head_) list.tail_ = nullptr;
    BlockLink(block) = nullptr;
  } else {
    const uint64_t used = uint64_t(gMemArenaCur - gMemArena);
    if (used > gMemLimit || size > gMemLimit - used) {
      if (gMemExhausted) gMemExhausted(size);
      zor_Error("mem_alloc", 255, "Not enough memory (requested %d bytes block).", int(size));
    }
    block = gMemArenaCur;
    gMemArenaCur += size;
    MEM_UNPOISON(block, size);
  }
  BlockSizeWord(block) = uint32_t(size);
  if (granted) *granted = uint32_t(size - kMemHeaderSize);
  return block + kMemHeaderSize;
}

void* mem_Alloc(uint32_t n) { return mem_AllocWithSize(n, nullptr); }

void mem_Free(void* p) {
  uint8_t* block = static_cast<uint8_t*>(p) - kMemHeaderSize;
  uint32_t size = BlockSizeWord(block);
  mem_FreeList& list = gMemFreeLists[mem_ClassOf(size)];
  BlockLink(block) = nullptr;
  if (list.tail_) BlockLink(list.tail_) = block;
  else list.head_ = block;
  list.tail_ = block;
  MEM_POISON(block + kMemHeaderSize, size - kMemHeaderSize);
}

void mem_FreeChunkTable(mem_ChunkTable* table) {
  if (!table->blocks_) return;
  for (int32_t i = 0; i < table->count_; ++i)
    if (table->blocks_[i]) mem_Free(table->blocks_[i]);
  mem_Free(table->blocks_);
}

void mem_FreeBlockQueue(mem_BlockQueue* queue) {
  while (queue->tail_) {
    void* block = queue->head_;
    if (block == queue->tail_) queue->tail_ = nullptr;
    queue->head_ = QueueLink(block);
    QueueLink(block) = nullptr;
    mem_Free(block);
  }
}

void mem_ResetArena() {
  ++gMemGeneration;
  if (gMemScribble) {
    MEM_UNPOISON(gMemArena, size_t(gMemArenaCur - gMemArena));
    for (uint8_t* p = gMemArena; p < gMemArenaCur; ++p) *p = 0xA5;
  }
  gMemArenaCur = gMemArena;
  for (mem_FreeList& l : gMemFreeLists) l = {nullptr, nullptr};
  PoisonUncut();
}

uint8_t* mem_ArenaBase() { return gMemArena; }
uint64_t mem_ArenaUsed() { return uint64_t(gMemArenaCur - gMemArena); }
uint32_t mem_ArenaGeneration() { return gMemGeneration; }

void mem_SetExhaustedHandler(mem_ExhaustedHandler handler) { gMemExhausted = handler; }
void mem_SetArenaLimit(uint64_t bytes) { gMemLimit = bytes && bytes < kMemArenaSize ? bytes : kMemArenaSize; }
void mem_SetResetScribble(bool on) { gMemScribble = on; }
