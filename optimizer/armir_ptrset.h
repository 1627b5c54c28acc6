#pragma once
// A set of pointers: open addressing over an arena block that doubles when half full.
#include <stdint.h>

struct armir_PtrSet {
  const void** slots_ = nullptr;
  uint32_t cap_ = 0;    // a power of two, or 0 before the first insert
  uint32_t count_ = 0;

  bool contains(const void* p) const;
  void insert(const void* p);
  // Empties the set and keeps its block.
  void clear();
  // Gives the block back.
  void release();
};
