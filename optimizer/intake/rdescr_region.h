#pragma once
// The region context: what the region cut makes of a raw region descriptor, and what every
// later stage of a region's compilation reads. The guest ranges are sorted, decoded ranges
// first, then the ranges of blocks kept undecoded; the code copy holds the bytes of all of
// them, each range's bytes contiguous at its offset. The ranges and the copy go back to the
// runtime with the compiled region.
#include <stddef.h>
#include <stdint.h>

#include "mapper/rgnacq_range.h"

constexpr uint32_t kRdescrMaxRanges = 255;
constexpr uint32_t kRdescrCodeCopySize = 122880;

// Flags of a raw block, passed on to the ranges made from it.
enum : uint32_t {
  RDESCR_BLOCK_ENTRY = 0x1,         // the region is entered at the block's start
  RDESCR_BLOCK_LOOP_ENTRIES = 0x2,  // every loop head of the region becomes an entry too
  RDESCR_BLOCK_UNDECODED = 0x4,     // the bytes are kept as they are, not decoded
  RDESCR_BLOCK_TABLE = 0x8,         // with UNDECODED: a jump table's entries, never code
  // With TABLE: the entries lie in read-only private memory, and the installed region watches
  // their pages, so they hold what the copy holds for as long as the region's code runs.
  RDESCR_BLOCK_FIXED = 0x10,
};

// The guest-flags walk's answer for a range, kept in its range word.
enum : uint32_t {
  RDESCR_FLAGS_UNKNOWN = 0,
  RDESCR_FLAGS_LIVE = 1,     // the code may read a flag before writing all of them
  RDESCR_FLAGS_WRITTEN = 2,  // every flag is written before any is read
};

struct rdescr_Region {
  uint32_t regionNumber_;
  uint32_t rangeCount_;
  rgnacq_GuestRange ranges_[kRdescrMaxRanges];
  uint32_t rangeFlags_[kRdescrMaxRanges];  // RDESCR_BLOCK_* of the range's block
  // RDESCR_FLAGS_*, unknown when the cut makes them: the guest-flags walk's memo, which it
  // keeps even when it reads the context through a const path.
  mutable uint32_t rangeWords_[kRdescrMaxRanges];
  uint8_t code_[kRdescrCodeCopySize];
  uint32_t copiedLength_;
  // Ranges [0, decodedRangeCount_) hold decoded instructions; the rest are undecoded blocks.
  uint32_t decodedRangeCount_;
  // The request's kRgnacqRequestNeedsLoop: a region without a loop of its own is refused.
  bool needsLoop_;
};

// A raw region descriptor: the block count and the total length of the code bytes, then
// the blocks, each a 20-byte record followed at once by its last - first + 1 code bytes.
struct rdescr_RawHeader {
  uint32_t blockCount_;
  uint32_t codeLength_;
};
constexpr uint32_t kRdescrRawBlockBytes = 20;  // u64 first, u64 last (inclusive), u32 flags

// A block of the descriptor as the cut sorts them.
struct rdescr_BlockRef {
  const uint8_t* record_;
  const uint8_t* code_;
};
static_assert(sizeof(rdescr_BlockRef) == 16);

// The outcome of a cut: a refused region has no usable context, and the reason says why.
struct rdescr_CutResult {
  const char* refusal_;  // null when the context is filled
  bool ok() const { return refusal_ == nullptr; }
};

// Fills the context from a descriptor of `available` bytes starting at the first block
// record. The caller resets the context (region number set, counts 0) and the arena first.
rdescr_CutResult rdescr_CutRegion(rdescr_Region* region, const rdescr_RawHeader* header,
                                  const uint8_t* blocks, uint64_t available);

// The cut's block order: blocks to decode before blocks kept undecoded, each part by first
// address. Blocks with equal keys end in no defined order.
void rdescr_SortBlocks(rdescr_BlockRef* refs, uint32_t n);

// Fields of a raw block record, which need not be aligned.
uint64_t rdescr_BlockFirst(const uint8_t* record);
uint64_t rdescr_BlockLast(const uint8_t* record);
uint32_t rdescr_BlockFlags(const uint8_t* record);

struct qfx86_DecodedInsn;
// The target of a relative jump or call whose next instruction is at `next`: the
// immediate sign-extended, the sum wrapped to the instruction's operand size.
uint64_t rdescr_RelativeTarget(const qfx86_DecodedInsn& insn, uint64_t next);
