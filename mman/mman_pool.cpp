// Typed memory pools.
#include "mman/mman_pool.h"

#include "mman/mman_area.h"
#include "qlibc/qlibc_guard.h"
#include "qlog/qlog.h"

namespace {

mman_Pool gSharedPools[kMmanSharedPoolCount];
uint64_t gSharedPoolGuards[kMmanSharedPoolCount];

mman_PoolElement* ElementAt(mman_PoolChunk* chunk, uint32_t stride, uint32_t i) {
  return reinterpret_cast<mman_PoolElement*>(reinterpret_cast<uint8_t*>(chunk) +
                                             kMmanPoolChunkHeaderSize + i * stride);
}

uint32_t& Trailer(mman_PoolElement* e, uint32_t trailer_offset) {
  return *reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(e) + trailer_offset);
}

void WriteFree(mman_PoolElement* e, mman_PoolChunk* c, uint32_t trailer_offset,
               mman_PoolElement* next, uint32_t unwritten_next) {
  e->next_free_ = next;
  e->chunk_ = c;
  e->tag_ = kMmanPoolTagFree;
  e->unwritten_next_ = unwritten_next;
  Trailer(e, trailer_offset) = kMmanPoolTrailerFree;
}

void Unlink(mman_PoolChunk*& head, mman_PoolChunk* c) {
  if (c->prev_ != nullptr) c->prev_->next_ = c->next_; else head = c->next_;
  if (c->next_ != nullptr) c->next_->prev_ = c->prev_;
  c->prev_ = c->next_ = nullptr;
}

}  // namespace

void mman_Pool::initialize(uint32_t element_size) {
  // A larger element would give chunks with no element at all, and every allocation would
  // then hand out memory past the chunk's end.
  if (element_size > kMmanPoolMaxElementSize)
    zor_Error("mman_pool", 342,
              "mman_Pool::initialize: element size %u leaves no room in a %u-byte chunk (at most "
              "%u bytes).\n",
              element_size, kMmanPoolChunkSize, kMmanPoolMaxElementSize);
  element_size_ = element_size;
  stride_ = mman_PoolStride(element_size);
  trailer_offset_ = element_size + kMmanPoolElementHeaderSize;
  chunks_ = nullptr;
  lock_.construct(kMmanPool, "Memory pool manager lock");
}

void* mman_Pool::allocElement() {
  tsp_AcquireLock(&lock_, "mman_pool", 368);
  mman_PoolChunk* c = chunks_;
  mman_PoolChunk* last = nullptr;
  while (c != nullptr && c->free_count_ == 0) {
    last = c;
    c = c->next_;
  }
  if (c == nullptr) {
    while (last != nullptr && last->next_ != nullptr) last = last->next_;
    c = static_cast<mman_PoolChunk*>(mman_GetMidLevelManager(kMmanPoolChunkSize)->allocUnit());
    uint32_t n = kMmanPoolChunkRoom / stride_;
    c->prev_ = c->next_ = nullptr;
    c->capacity_ = c->free_count_ = n;
    // Only the first element is written: the others are written as they reach the head of
    // the free list, so a chunk touches no page before an element on it is handed out.
    mman_PoolElement* first = ElementAt(c, stride_, 0);
    WriteFree(first, c, trailer_offset_, nullptr, n > 1 ? kMmanPoolUnwrittenNext : 0);
    c->free_head_ = first;
    if (last == nullptr) {
      chunks_ = c;
    } else {
      last->next_ = c;
      c->prev_ = last;
    }
  }
  mman_PoolElement* e = c->free_head_;
  --c->free_count_;
  if (e->unwritten_next_ != 0) {
    // The element after e in the chunk has never been handed out: it becomes the head,
    // ahead of the elements freed since (e's link), which stay behind the unwritten ones.
    mman_PoolElement* next = reinterpret_cast<mman_PoolElement*>(reinterpret_cast<uint8_t*>(e) + stride_);
    const bool more = reinterpret_cast<uint8_t*>(next) + 2 * stride_ <=
                      reinterpret_cast<uint8_t*>(c) + kMmanPoolChunkHeaderSize + c->capacity_ * stride_;
    WriteFree(next, c, trailer_offset_, e->next_free_, more ? kMmanPoolUnwrittenNext : 0);
    c->free_head_ = next;
    e->unwritten_next_ = 0;
  } else {
    c->free_head_ = e->next_free_;
  }
  e->tag_ = kMmanPoolTagUsed;
  Trailer(e, trailer_offset_) = kMmanPoolTrailerUsed;
  tsp_ReleaseLock(&lock_);
  return reinterpret_cast<uint8_t*>(e) + kMmanPoolElementHeaderSize;
}

void mman_Pool::freeElement(void* data) {
  tsp_AcquireLock(&lock_, "mman_pool", 400);
  mman_PoolElement* e = reinterpret_cast<mman_PoolElement*>(static_cast<uint8_t*>(data) -
                                                            kMmanPoolElementHeaderSize);
  mman_PoolChunk* c = e->chunk_;
  ++c->free_count_;
  if (c->free_count_ == c->capacity_) {
    Unlink(chunks_, c);
    *c = mman_PoolChunk{};
    mman_GetMidLevelManager(kMmanPoolChunkSize)->freeUnit(c);
    tsp_ReleaseLock(&lock_);
    return;
  }
  WriteFree(e, c, trailer_offset_, nullptr, 0);
  // Appended behind the last element of the list; an element with unwritten successors
  // links to what comes after all of them.
  if (c->free_head_ == nullptr) {
    c->free_head_ = e;
  } else {
    mman_PoolElement* t = c->free_head_;
    while (t->next_free_ != nullptr) t = t->next_free_;
    t->next_free_ = e;
  }
  if (c->next_ != nullptr && c->next_->free_count_ < c->free_count_) {
    mman_PoolChunk* after = c->next_;
    while (after->next_ != nullptr && after->next_->free_count_ < c->free_count_) after = after->next_;
    Unlink(chunks_, c);
    c->next_ = after->next_;
    c->prev_ = after;
    if (after->next_ != nullptr) after->next_->prev_ = c;
    after->next_ = c;
  }
  tsp_ReleaseLock(&lock_);
}

extern "C" {

mman_Pool* mman_GetSharedPool(mman_SharedPoolId id) {
  if (qlibc_GuardAcquire(&gSharedPoolGuards[id])) {
    gSharedPools[id].initialize(kMmanSharedPoolSizes[id]);
    mman_RegisterStaticObject(&gSharedPools[id]);
    qlibc_GuardRelease(&gSharedPoolGuards[id]);
  }
  return &gSharedPools[id];
}

void mman_BuildSharedPools() {
  for (uint32_t id = 0; id < kMmanSharedPoolCount; ++id)
    mman_GetSharedPool(mman_SharedPoolId(id));
}

}  // extern "C"
