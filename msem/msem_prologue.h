#pragma once
// Macrocall 286 "Prologue": a dump of the guest state at the start of each translated
// block, for debugging. It leaves the guest state as it found it.
#include <stdint.h>

inline constexpr int kMsemPrologue = 286;
inline constexpr uint32_t kMsemPrologueWatchedMax = 16;

// A 32-bit guest word printed whenever its value changes between two dumps.
struct msem_WatchedWord {
  uint64_t address_;
  uint32_t last_;
};

// Blocks first + 1 to last (counted from the first dump call) are dumped.
extern uint64_t gMsemPrologueFirst, gMsemPrologueLast, gMsemPrologueBlocks;
extern msem_WatchedWord gMsemPrologueWatched[kMsemPrologueWatchedMax];
extern uint32_t gMsemPrologueWatchedCount;

// The lazy-flags code, its operands, the mask of flags it may materialise and the block's
// guest address in registers; words 6-8 are unused; then, on the stack, a callback (0 for
// the dump), a count and that many {guest-register number, value} pairs.
void msemx86_Prologue(uint64_t code, uint64_t arg1, uint64_t arg2, uint64_t mask, uint64_t block, uint64_t,
                      uint64_t, uint64_t, uint64_t callback, uint64_t count, ...);
