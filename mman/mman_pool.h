#pragma once
// Typed memory pools: fixed-size elements carved from 10240-byte mid-level units. Every
// element has a header (free-list link, back pointer to its chunk, tag) and a trailer word
// after its data; tag and trailer tell free from used elements in memory dumps. A chunk's
// elements that were never handed out are not written until they reach the head of its
// free list: they come first in the list, in address order, and the written head among
// them is marked, its link naming the elements freed since.
#include <stdint.h>

#include "tsp/tsp_model.h"

constexpr uint32_t kMmanPoolChunkSize = 10240;
constexpr uint32_t kMmanPoolChunkHeaderSize = 32;
constexpr uint32_t kMmanPoolElementHeaderSize = 24;
constexpr uint32_t kMmanPoolChunkRoom = kMmanPoolChunkSize - kMmanPoolChunkHeaderSize;  // 10208
constexpr uint32_t kMmanPoolMaxElementSize = 10180;
constexpr uint32_t kMmanPoolTagFree = 0xaadeadaa;
constexpr uint32_t kMmanPoolTagUsed = 0xaafeedaa;
constexpr uint32_t kMmanPoolTrailerFree = 0xffdeadff;
constexpr uint32_t kMmanPoolTrailerUsed = 0xfffeadff;
constexpr uint32_t kMmanPoolUnwrittenNext = 1;

constexpr uint32_t mman_PoolStride(uint32_t element_size) { return (element_size + 31) & ~3u; }
static_assert(mman_PoolStride(kMmanPoolMaxElementSize) == kMmanPoolChunkRoom);
static_assert(kMmanPoolChunkRoom / mman_PoolStride(kMmanPoolMaxElementSize + 1) == 0);
static_assert(kMmanPoolChunkRoom / mman_PoolStride(1) == 319);

struct mman_PoolChunk;

struct mman_PoolElement {
  mman_PoolElement* next_free_;
  mman_PoolChunk* chunk_;
  uint32_t tag_;
  // kMmanPoolUnwrittenNext on the free head while the next element of the chunk has never
  // been written (it follows in the list, before next_free_); 0 otherwise.
  uint32_t unwritten_next_;
};
static_assert(sizeof(mman_PoolElement) == kMmanPoolElementHeaderSize);

struct mman_PoolChunk {
  mman_PoolChunk* prev_;
  mman_PoolChunk* next_;
  uint32_t capacity_;
  uint32_t free_count_;
  mman_PoolElement* free_head_;
};
static_assert(sizeof(mman_PoolChunk) == kMmanPoolChunkHeaderSize);

struct mman_Pool {
  uint32_t element_size_;
  uint32_t stride_;
  uint32_t trailer_offset_;
  mman_PoolChunk* chunks_;  // ascending free count: fullest chunks first
  tsp_Lock lock_;

  mman_Pool() = default;
  // An element size that leaves no room for one element in a chunk is fatal.
  void initialize(uint32_t element_size);
  void* allocElement();
  void freeElement(void* data);
};

// The pools shared by all modules, each built by the first static initialiser that reaches
// it; the rest of the program's pools belong to single modules.
enum mman_SharedPoolId : uint32_t {
  kMmanPoolVfsInit,            // 1: VFS initialisation
  kMmanPoolFsContext,          // 112: per-thread file-system contexts
  kMmanPoolPathChunk,          // 32: shared path chunks
  kMmanPoolPathHeader,         // 208: shared path headers, guest memory-area file information
  kMmanPoolKernelObject64,     // 64: kernel-virtualisation objects
  kMmanPoolKernelObject104,    // 104: kernel-virtualisation objects
  kMmanPoolSigHandlerTable,    // 2176: per-process signal-handler tables
  kMmanPoolSigState,           // 8432: per-thread guest signal states
  kMmanPoolRLimit,             // 160: resource-limit containers
  kMmanSharedPoolCount
};
constexpr uint32_t kMmanSharedPoolSizes[] = {1, 112, 32, 208, 64, 104, 2176, 8432, 160};
static_assert(sizeof kMmanSharedPoolSizes / sizeof kMmanSharedPoolSizes[0] == kMmanSharedPoolCount);

extern "C" {
// The shared pool, built on first use.
mman_Pool* mman_GetSharedPool(mman_SharedPoolId id);
// The prologue of every module initialiser: reaches every shared pool in order.
void mman_BuildSharedPools();
}
