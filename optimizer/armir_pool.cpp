#include "optimizer/armir_pool.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A record on the free list is poisoned: a stage that keeps using an oper or operand it
// deleted is caught in the sanitizer build.
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr uint32_t kChunkHeader = 16;  // usable size, then the queue link

struct ChunkHead {
  uint64_t usable_;
  void* link_;
};

inline armir_PoolRec* HeaderOf(void* rec) { return static_cast<armir_PoolRec*>(rec) - 1; }

}  // namespace

void armir_Pool::init(uint32_t recSize, uint32_t firstCount) {
  freeHead_ = freeTail_ = nullptr;
  chunks_ = {nullptr, nullptr};
  recSize_ = recSize;
  lastGranted_ = 0;
  addChunk(firstCount * slotSize() + kChunkHeader);
}

void armir_Pool::addChunk(uint32_t request) {
  uint32_t granted = 0;
  auto* chunk = static_cast<uint8_t*>(mem_AllocWithSize(request, &granted));
  lastGranted_ = granted;
  ChunkHead* head = reinterpret_cast<ChunkHead*>(chunk);
  head->usable_ = granted - kChunkHeader;
  head->link_ = nullptr;
  if (chunks_.tail_) reinterpret_cast<ChunkHead*>(chunks_.tail_)->link_ = chunk;
  else chunks_.head_ = chunk;
  chunks_.tail_ = chunk;
  uint32_t slot = slotSize();
  uint32_t n = uint32_t(head->usable_ / slot);
  uint8_t* p = chunk + kChunkHeader;
  for (uint32_t i = 0; i < n; ++i, p += slot) {
    auto* rec = reinterpret_cast<armir_PoolRec*>(p);
    rec->pool_ = this;
    rec->next_ = nullptr;
    if (freeTail_) freeTail_->next_ = rec;
    else freeHead_ = rec;
    freeTail_ = rec;
    POOL_POISON(rec + 1, slot - sizeof(armir_PoolRec));
  }
}

void* armir_Pool::alloc() {
  // Each chunk asks for what the last one was granted plus its header, which is the next
  // power of two: a pool that keeps growing doubles its chunks.
  if (!freeHead_) addChunk(lastGranted_ + kChunkHeader);
  armir_PoolRec* rec = freeHead_;
  freeHead_ = rec->next_;
  if (!freeHead_) freeTail_ = nullptr;
  rec->next_ = nullptr;
  POOL_UNPOISON(rec + 1, recSize_);
  return rec + 1;
}

void armir_Pool::freeToHead(void* body) {
  armir_PoolRec* rec = HeaderOf(body);
  armir_Pool* pool = rec->pool_;
  POOL_POISON(body, pool->recSize_);
  rec->next_ = pool->freeHead_;
  pool->freeHead_ = rec;
  if (!pool->freeTail_) pool->freeTail_ = rec;
}

void armir_Pool::freeToTail(void* body) {
  armir_PoolRec* rec = HeaderOf(body);
  armir_Pool* pool = rec->pool_;
  POOL_POISON(body, pool->recSize_);
  rec->next_ = nullptr;
  if (pool->freeTail_) pool->freeTail_->next_ = rec;
  else pool->freeHead_ = rec;
  pool->freeTail_ = rec;
}

void armir_Pool::release() {
  for (void* c = chunks_.head_; c; c = reinterpret_cast<ChunkHead*>(c)->link_) {
    ChunkHead* head = reinterpret_cast<ChunkHead*>(c);
    POOL_UNPOISON(head + 1, head->usable_);
  }
  mem_FreeBlockQueue(&chunks_);
  freeHead_ = freeTail_ = nullptr;
  lastGranted_ = 0;
}
