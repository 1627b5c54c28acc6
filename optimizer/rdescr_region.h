#pragma once
// The region request as the optimizer keeps it while compiling: the guest blocks the
// runtime sent, each with a state word the guest-flags walk may set, and the guest code
// bytes they were cut from. Only what the optimizer reads of a request is here.
#include <stdint.h>

struct rdescr_Block {
  uint64_t start_;       // first guest address
  uint64_t end_;         // address after the last byte
  uint32_t codeOffset_;  // where the block's bytes start in the request's code
  uint32_t state_;       // guest-flags walk: 0 unknown, 1 flags may be read, 2 all written first
};

struct rdescr_Region {
  // Two runs, each sorted by start address: blocks_[0, firstRun_) and
  // blocks_[firstRun_, blockCount_).
  rdescr_Block* blocks_;
  uint32_t blockCount_;
  uint32_t firstRun_;
  const uint8_t* code_;
  uint32_t codeSize_;
};
