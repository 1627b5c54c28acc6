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
  uncut_ = uncutEnd_ = nullptr;
  laterHead_ = laterTail_ = nullptr;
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
  const uint32_t slot = slotSize();
  const uint32_t n = uint32_t(head->usable_ / slot);
  uncut_ = chunk + kChunkHeader;
  uncutEnd_ = uncut_ + uint64_t(n) * slot;
  POOL_POISON(uncut_, uint64_t(n) * slot);
}

void* armir_Pool::alloc() {
  // Each chunk asks for what the last one was granted plus its header, which is the next
  // power of two: a pool that keeps growing doubles its chunks.
  if (!freeHead_ && uncut_ == uncutEnd_) addChunk(lastGranted_ + kChunkHeader);
  armir_PoolRec* rec = freeHead_;
  if (rec) {
    freeHead_ = rec->next_;
    if (!freeHead_) freeTail_ = nullptr;
  } else {
    rec = reinterpret_cast<armir_PoolRec*>(uncut_);
    POOL_UNPOISON(rec, sizeof(armir_PoolRec));
    rec->pool_ = this;
    uncut_ += slotSize();
    // The chunk is used up: what came back to the tail meanwhile is next.
    if (uncut_ == uncutEnd_) {
      freeHead_ = laterHead_;
      freeTail_ = laterTail_;
      laterHead_ = laterTail_ = nullptr;
    }
  }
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
  armir_PoolRec*& head = pool->uncut_ != pool->uncutEnd_ ? pool->laterHead_ : pool->freeHead_;
  armir_PoolRec*& tail = pool->uncut_ != pool->uncutEnd_ ? pool->laterTail_ : pool->freeTail_;
  if (tail) tail->next_ = rec;
  else head = rec;
  tail = rec;
}

uint32_t armir_Pool::freeCount() const {
  uint32_t n = uint32_t((uncutEnd_ - uncut_) / slotSize());
  for (const armir_PoolRec* r = freeHead_; r; r = r->next_) ++n;
  for (const armir_PoolRec* r = laterHead_; r; r = r->next_) ++n;
  return n;
}

void armir_Pool::release() {
  for (void* c = chunks_.head_; c; c = reinterpret_cast<ChunkHead*>(c)->link_) {
    ChunkHead* head = reinterpret_cast<ChunkHead*>(c);
    POOL_UNPOISON(head + 1, head->usable_);
  }
  mem_FreeBlockQueue(&chunks_);
  freeHead_ = freeTail_ = nullptr;
  uncut_ = uncutEnd_ = nullptr;
  laterHead_ = laterTail_ = nullptr;
  lastGranted_ = 0;
}
