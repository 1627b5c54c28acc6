#pragma once
// The translation table: 2^20 buckets of eight 64-bit ways, one cache line each. A bucket
// holds the guest addresses of 64 consecutive bytes (pc bits 6-25), so that a program's
// entries fill few pages of the table: a table page covers 4 KB of guest code, and each page
// of it the table touches costs the kernel a fault (static start-up code has up to seven
// entry points in 64 bytes). A way holds the tag of a guest address and execution mode
// (bits 0-28) and the offset of its host code from the code cache's base in 8-byte units
// (bits 29-52), and in bit 53 whether the code there reads no flag before it sets it
// (kTcTableFlagsDeadBit); zero is an empty way and the ways of a bucket fill from way 0 without gaps.
// Lookups take no lock: every way is written with one store. cache/zor_dispatcher.S
// computes the same bucket and tag.
#include <stdint.h>

inline constexpr uint32_t kTcTableBuckets = 1u << 20;
inline constexpr uint32_t kTcTableWays = 8;
inline constexpr uint32_t kTcTableShift = 6;  // pc bits below the bucket number
inline constexpr uint64_t kTcTagMask = (uint64_t(1) << 29) - 1;
inline constexpr uint64_t kTcTagModeBit = uint64_t(1) << 28;
inline constexpr uint64_t kTcHostUnits = uint64_t(1) << 24;
// A translation entered here needs no flags from the code that jumps to it: an indirect jump
// with flags still pending may skip writing them to the guest state (mapper/qbarm_control.cpp).
inline constexpr uint32_t kTcTableFlagsDeadShift = 53;
inline constexpr uint64_t kTcTableFlagsDeadBit = uint64_t(1) << kTcTableFlagsDeadShift;
// Guest addresses this far apart share a bucket.
inline constexpr uint64_t kTcTableSpan = uint64_t(kTcTableBuckets) << kTcTableShift;

extern "C" uint64_t gTranslationTable[kTcTableBuckets][kTcTableWays];
static_assert(kTcTableWays * 8 == 64, "a bucket is one cache line, and never straddles a page");

constexpr uint32_t tc_TableBucket(uint64_t pc) {
  return uint32_t(pc >> kTcTableShift) & (kTcTableBuckets - 1);
}

// With the bucket number the tag determines pc bits 0-47 and the mode: the mode in bit 28,
// pc bits 26-47 in bits 6-27, pc bits 0-5 in bits 0-5.
inline constexpr uint32_t kTcTableHighShift = kTcTableShift + 20;  // the first pc bit above the bucket
inline constexpr uint64_t kTcTableHighMask = (uint64_t(1) << (48 - kTcTableHighShift)) - 1;
inline constexpr uint64_t kTcTableLowMask = (uint64_t(1) << kTcTableShift) - 1;
constexpr uint64_t tc_TableTag(uint64_t pc, uint32_t mode) {
  return uint64_t(mode & 1) << 28 | ((pc >> kTcTableHighShift) & kTcTableHighMask) << kTcTableShift |
         (pc & kTcTableLowMask);
}

constexpr uint64_t tc_TableGuestOf(uint32_t bucket, uint64_t word) {
  return ((word >> kTcTableShift) & kTcTableHighMask) << kTcTableHighShift | uint64_t(bucket) << kTcTableShift |
         (word & kTcTableLowMask);
}
static_assert(kTcTableShift + (48 - kTcTableHighShift) == 28, "the tag holds the pc bits the bucket does not");
constexpr uint32_t tc_TableModeOf(uint64_t word) { return uint32_t(word >> 28) & 1; }

// The way for a host address at `offset` bytes from the code cache's base (8-aligned).
constexpr uint64_t tc_TableWord(uint64_t pc, uint32_t mode, uint64_t offset, bool flagsDead = false) {
  return tc_TableTag(pc, mode) | (offset / 8) << 29 | (flagsDead ? kTcTableFlagsDeadBit : 0);
}
static_assert(29 + 24 == kTcTableFlagsDeadShift, "the bit lies just above the host offset");
constexpr uint64_t tc_TableHostOffset(uint64_t word) { return ((word >> 29) & (kTcHostUnits - 1)) * 8; }

// The code cache's base the offsets count from.
extern "C" uint8_t* gTcTableCodeBase;

// Whether pc is a canonical x86-64 address: bits 48-63 copy bit 47. The tag keeps bits 0-47
// only, so any other pc would find the code of its low 48 bits instead of faulting.
constexpr bool tc_IsCanonical(uint64_t pc) { return uint64_t(int64_t(pc << 16) >> 16) == pc; }

// Host code of (pc, mode) by pc's low 48 bits, or 0: for a target the translator made itself
// (a direct exit's), whose high bits say nothing.
inline uint64_t tc_TableLookupLow48(uint64_t pc, uint32_t mode) {
  const uint64_t* ways = gTranslationTable[tc_TableBucket(pc)];
  const uint64_t tag = tc_TableTag(pc, mode);
  for (uint32_t i = 0; i < kTcTableWays; ++i) {
    const uint64_t w = __atomic_load_n(&ways[i], __ATOMIC_RELAXED);
    if (w == 0) return 0;
    if ((w & kTcTagMask) == tag) {
      const uint64_t off = tc_TableHostOffset(w);
      return off == 0 ? 0 : uintptr_t(gTcTableCodeBase) + off;
    }
  }
  return 0;
}

// Host code of (pc, mode), or 0, for an address the guest gave.
inline uint64_t tc_TableLookup(uint64_t pc, uint32_t mode) {
  return tc_IsCanonical(pc) ? tc_TableLookupLow48(pc, mode) : 0;
}

// Adds (pc, mode) -> host: the first empty way, or the way of the same guest address
// whatever its mode; with eight other addresses in the bucket the last way drops out and
// the new entry takes way 0. flagsDead: the code at host reads no flag before setting it.
void tc_TableInsert(uint64_t pc, uint32_t mode, uintptr_t host, bool flagsDead = false);
// Removes the way of (pc, mode) that leads to host; false when there is none.
bool tc_TableRemove(uint64_t pc, uint32_t mode, uintptr_t host);
// Empties the table.
void tc_TableClear();
// Whether pc's bucket has let a way drop out since the table was last emptied: a
// translation installed at an address of that bucket may be missing from the table although
// it is still in the cache (tc_RecoverTableEntry).
bool tc_TableBucketDropped(uint64_t pc);
