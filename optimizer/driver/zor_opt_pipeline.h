#pragma once
// One region's compilation, from the cut region context to the compiled region image, and
// the image as zoropt fills it: a 565,280-byte area whose header is the runtime's compiled
// region header, with zoropt's larger capacities.
#include <stdint.h>

#include "mapper/rgnacq_image.h"
#include "regions/rgnacq_imagecheck.h"

struct rdescr_Region;

// zoropt's image layout: relocation tables as the runtime's, then 256 KB of main code,
// 32 KB of compensation code, 8191 CompCode entries and 511 GE entries.
inline constexpr uint32_t kZorOptMainOffset = 0x10048;
inline constexpr uint32_t kZorOptMainCapacity = 0x40000;
inline constexpr uint32_t kZorOptCompOffset = 0x50048;
inline constexpr uint32_t kZorOptCompCapacity = 0x8000;
inline constexpr uint32_t kZorOptCompCodeOffset = 0x58048;
inline constexpr uint32_t kZorOptCompCodeBytes = 0x2FFE8;
inline constexpr uint32_t kZorOptGeOffset = 0x88030;
inline constexpr uint32_t kZorOptGeBytes = 0x1FF0;
inline constexpr uint32_t kZorOptImageBytes = 0x8A020;
static_assert(kZorOptMainOffset == kRgnacqImageCodeOffset &&
              kZorOptCompOffset == kZorOptMainOffset + kZorOptMainCapacity &&
              kZorOptCompCodeOffset == kZorOptCompOffset + kZorOptCompCapacity &&
              kZorOptGeOffset == kZorOptCompCodeOffset + kZorOptCompCodeBytes &&
              kZorOptImageBytes == kZorOptGeOffset + kZorOptGeBytes &&
              kZorOptGeBytes == kRgnacqPackedGeBytes && kZorOptImageBytes == kRgnacqReplyImageBytes);

// The image buffer a caller hands to zor_OptCompileRegion. It starts zeroed (static, or
// value-initialised): zor_OptInitImage clears only the relocation records the compilation
// before it wrote, so a buffer whose records past its counts hold anything else would send
// them.
struct alignas(16) zor_OptImageBuffer {
  uint8_t bytes_[kZorOptImageBytes];
  rgnacq_CompiledRegion* image() { return reinterpret_cast<rgnacq_CompiledRegion*>(bytes_); }
};

// The header every compilation starts from: the request's flags, zoropt's layout, every
// length and count 0, and the relocation records the counts covered cleared.
void zor_OptInitImage(rgnacq_CompiledRegion* image, uint32_t requestFlags);

// How a region's compilation ended. A refused region leaves nothing behind: the image holds
// no code and the arena is released; reason_ says why, in a few words.
enum zor_OptOutcomeKind : uint32_t {
  ZOR_OPT_COMPILED = 0,
  ZOR_OPT_REFUSED = 1,
};
struct zor_OptOutcome {
  zor_OptOutcomeKind kind_;
  const char* reason_;  // null when compiled; static text otherwise
  bool compiled() const { return kind_ == ZOR_OPT_COMPILED; }
};

inline constexpr uint32_t kZorOptStageCount = 27;

// Compiles one region. The caller has reset the arena, cut the region into `region` and
// set the image header (zor_OptInitImage). On return the image holds the code and tables
// of a compiled region; the context's ranges and code copy are unchanged either way.
// `skipStages` is for tests only: bit i - 1 skips the body of stage i while its phase
// marker still runs.
zor_OptOutcome zor_OptCompileRegion(rdescr_Region* region, rgnacq_CompiledRegion* image,
                                    uint32_t skipStages = 0);

// Gives up the region being compiled: the pipeline unwinds to zor_OptCompileRegion, which
// releases everything and answers refused with this reason (static text). Every limit and
// unsupported form of the stages ends here; outside a compilation it is fatal.
[[noreturn]] void zor_OptRefuseRegion(const char* reason);

// The name of stage i (0-based), or null.
const char* zor_OptStageName(uint32_t stage);
// Whether stage i has a body yet (the others only mark their phase).
bool zor_OptStageHasBody(uint32_t stage);

// Test hook: called at every phase marker of the pipeline's own stages, after the dump and
// the consistency check (checked says whether the check ran).
struct armir_Region;
using zor_OptPhaseObserver = void (*)(armir_Region* region, const char* phase, bool checked, void* cookie);
void zor_OptSetPhaseObserver(zor_OptPhaseObserver observer, void* cookie);
