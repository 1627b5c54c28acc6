#pragma once
// Segment-relative access for the macrocalls: the base and limit of a segment register as
// the guest context holds them, by segment index (ES CS SS DS FS GS).
#include <stdint.h>

inline constexpr int kMsemSegmentCount = 6;
inline constexpr int kMsemSegmentEs = 0, kMsemSegmentCs = 1, kMsemSegmentSs = 2,
                     kMsemSegmentDs = 3, kMsemSegmentFs = 4, kMsemSegmentGs = 5;

// An index outside 0-5 stops the process.
uint64_t msemx86_SegmentBase(uint64_t index);
uint64_t msemx86_SegmentLimit(uint64_t index);
