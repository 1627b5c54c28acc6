#pragma once
// Chunked record pools of a region. A pool is a free list of records plus the list of the
// chunks they were cut from; the chunk list is a block queue of the allocator, so the whole
// pool goes back to it in one call when the region ends. Each record carries its pool and a
// free-list link in a header in front of it.
#include <stdint.h>

#include "optimizer/mem_alloc.h"

struct armir_Pool;

struct armir_PoolRec {
  armir_Pool* pool_;
  armir_PoolRec* next_;
};

// The free list is kept as three parts in their order: the records given back before the
// newest chunk was taken (or to the head since), the records of that chunk not yet handed out
// (cut one by one as they are asked for, so that a chunk's pages are touched only as far as
// the region needs them), and the records given back to the tail since.
struct armir_Pool {
  armir_PoolRec* freeHead_;
  armir_PoolRec* freeTail_;
  uint8_t* uncut_;         // the newest chunk's first record not yet handed out
  uint8_t* uncutEnd_;
  armir_PoolRec* laterHead_;  // given back to the tail while records were uncut
  armir_PoolRec* laterTail_;
  mem_BlockQueue chunks_;  // chunks: usable size, queue link, then the records
  uint32_t recSize_;       // bytes of one record, without its header
  uint32_t lastGranted_;   // usable size granted for the last chunk

  // Sets the pool up with a first chunk requested for firstCount records.
  void init(uint32_t recSize, uint32_t firstCount);
  // One record; the contents are whatever the record last held.
  void* alloc();
  // Gives a record back to the head or the tail of its pool's free list.
  static void freeToHead(void* rec);
  static void freeToTail(void* rec);
  // Every chunk back to the allocator; the pool is empty afterwards.
  void release();
  // The records on the free list.
  uint32_t freeCount() const;

  uint32_t slotSize() const { return (recSize_ + 7u) / 8u * 8u + uint32_t(sizeof(armir_PoolRec)); }

 private:
  void addChunk(uint32_t request);
};
