#pragma once
// A guest range of a compiled region: the optimizer's region cut makes them, the reply and
// the code-block storage file carry them (24 bytes, a wire format), and the runtime installs
// the region's translations over them. Shared by both programs; nothing here links.
#include <stddef.h>
#include <stdint.h>

struct rgnacq_GuestRange {
  uint64_t first_;
  uint64_t last_;    // inclusive
  uint32_t kind_;    // RGNACQ_RANGE_*
  uint32_t offset_;  // of the range's bytes in the region's guest code copy
};
static_assert(sizeof(rgnacq_GuestRange) == 24 && offsetof(rgnacq_GuestRange, kind_) == 16 &&
              offsetof(rgnacq_GuestRange, offset_) == 20);

// How a range ends.
enum : uint32_t {
  RGNACQ_RANGE_PLAIN = 0,      // without a control transfer
  RGNACQ_RANGE_JUMP = 1,
  RGNACQ_RANGE_CALL = 2,
  RGNACQ_RANGE_RETURN = 3,
  RGNACQ_RANGE_UNDECODED = 4,  // raw bytes the region keeps undecoded
};
