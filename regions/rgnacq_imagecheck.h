#pragma once
// The one check of a compiled region before the runtime uses it, for replies of the
// optimizer and for regions read back from the code-block storage: every offset, length
// and count of the image header and of the guest ranges must stay inside the blocks that
// carry them, so that relocation and installation never read or patch outside them; and
// every entry point must be where its guest code starts.
#include <stdint.h>

#include "mapper/rgnacq_range.h"

// The reply blocks' buffers: zoropt's image area, 255 guest ranges, the region's code.
inline constexpr uint32_t kRgnacqReplyImageBytes = 0x8A020;  // 565,280
inline constexpr uint32_t kRgnacqReplyMaxRanges = 255;
inline constexpr uint32_t kRgnacqReplyRangeBytes = kRgnacqReplyMaxRanges * 24;  // 6,120
inline constexpr uint32_t kRgnacqReplyCodeBytes = 0x1E000;                    // 122,880
// A region request's flags: bit 0 the region's execution mode, which the image's flags echo;
// with kRgnacqRequestNeedsLoop (a timer profile's region, which must gain on block code to
// pay for itself) zoropt compiles the region only where its code holds a loop of its own: a
// run that leaves the region at every call, return or table jump through the jump cache runs
// only the few instructions in between in it, and its entries and exits cost what the block
// code spends on them or more.
inline constexpr uint32_t kRgnacqRequestModeBit = 1;
inline constexpr uint32_t kRgnacqRequestNeedsLoop = 2;
// The header words up to the first relocation record: a block 1 shorter than this is
// the optimizer's refusal of the region.
inline constexpr uint32_t kRgnacqImageHeaderBytes = 64;

// Null when the blocks describe a region that can be installed, else why not (static text).
// Each entry point must start a decoded guest range; null ranges check the image alone.
const char* rgnacq_CheckCompiledRegion(const uint8_t* image, uint32_t imageLength,
                                       const rgnacq_GuestRange* ranges, uint32_t rangeCount,
                                       uint32_t codeLength);

// The GE entries' capacity the optimizer leaves in its images' headers.
inline constexpr uint32_t kRgnacqPackedGeBytes = 0x1FF0;

// Null when the image is laid out exactly as the optimizer packs it, else why not: the main
// code at the code offset with its capacity its length, the completion code, CompCode
// entries and GE entries each straight behind the part before, the block ending with the GE
// entries; relocation records of the kinds the optimizer writes, with the fields it leaves
// zero zero, every macrocall site holding the address sequence it emits, every record past
// a table's count zero; every entry point and CompCode site at an instruction inside the
// main code. For images read back from storage, after rgnacq_CheckCompiledRegion.
const char* rgnacq_CheckPackedRegion(const uint8_t* image, uint32_t imageLength);
