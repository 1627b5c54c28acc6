#pragma once
// Block mapping: one QIR block to a compiled-code image (main code, comp code, CompCode
// entries, GE entries, mcall and guest-address relocations).
#include <stdint.h>

#include "frontend/rgnacq_trace.h"
#include "ir/qir.h"
#include "mapper/rgnacq_image.h"

struct qbarm_MapperState;

enum qbarm_MapResult : uint32_t {
  kQbarmMapOk = 0,
  // Something did not fit the image or the mapper's fixed lists (code, comp code,
  // CompCode or GE entries, exits, literals, return points, relocations). Nothing past a
  // buffer was written; the image holds zero lengths and counts and the driver retries
  // with a shorter trace.
  kQbarmMapOverflow = 1,
  // The image header names parts outside the image.
  kQbarmMapBadImage = 2,
};

// Maps the block (which ends with `end`) into the image whose header the caller prepared
// (rgnacq_InitCompiledRegion). trace is null for runtime stubs.
qbarm_MapResult qbarm_MapBlock(qir_Block* block, rgnacq_CompiledRegion* image,
                               const rgnacq_Trace* trace);

// Main-code offsets of the signal poll and of the guest state areas the lowerings reach
// from SP.
inline constexpr uint32_t kQbarmPollOffset = 0x5000;
// LDR XZR, [SP, #0x5000]: faults while a guest signal is pending.
inline constexpr uint32_t kQbarmPollWord = 0xF9400000u | (kQbarmPollOffset / 8) << 10 | 31u << 5 | 31u;
static_assert(kQbarmPollWord == 0xF96803FFu);
inline constexpr uint32_t kQbarmNopWord = 0xD503201Fu;
