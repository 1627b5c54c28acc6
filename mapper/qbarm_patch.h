#pragma once
// Patchable sites in generated code: the patch kinds, the functions that rewrite each
// shape, cache maintenance after a patch, and the macrocall address sequence.
#include <stdint.h>

#include "mapper/qbarm_buffer.h"

enum qbarm_PatchKind : uint8_t {
  kQbarmPatchRaw32 = 0,      // a 32-bit data word
  kQbarmPatchRaw64 = 1,      // a 64-bit data word
  kQbarmPatchMovImm64 = 2,   // MOVZ Xd + MOVK Xd, LSL #16 / #32 / #48
  kQbarmPatchLongJump = 3,   // B, or ADR X30 followed by B
  kQbarmPatchBCond = 4,      // B.cond
  kQbarmPatchCbz = 5,        // CBZ or CBNZ
  kQbarmPatchB = 6,          // B
  kQbarmPatchBl = 7,         // BL
  // An indirect call site's aligned pair of 64-bit literals: the guest target its BL is
  // linked to (0 while never linked), written by one store after the BL, and the runtime's
  // call-linking entry, which the installation writes. Unlinking leaves the target: the
  // site links again only to the same target, so a thread that compared equal before an
  // unlink reaches that target's code or the site's slow path, never another target's.
  kQbarmPatchCallRecord = 8,
  // The BL of an indirect call site: linked, to the target's host code; unlinked and at
  // installation, to the site's own slow path (the alternative offset).
  kQbarmPatchCallBl = 9,
};
inline constexpr int kQbarmPatchKindCount = 10;

enum qbarm_PatchMode : int {
  kQbarmPatchRelocate = 0,
  kQbarmPatchLink = 1,
  kQbarmPatchUnlink = 2,
};

// Rewrites the site for the mode with the value (an absolute value or a branch target).
// Returns false, leaving the site as it was, when a branch offset the mode needs does not
// fit its field or the mode is unknown; a conditional link out of reach is not a failure,
// the site then keeps its alternative target.
using qbarm_PatchFn = bool (*)(int mode, uint8_t* site, uint8_t* alt, uint64_t value);

struct qbarm_PatchKindRow {
  uint8_t absolute;
  uint8_t zero[7];
  qbarm_PatchFn patch;
  uint64_t length;  // bytes of the site
};

bool qbarm_PatchRaw32(int mode, uint8_t* site, uint8_t* alt, uint64_t value);
bool qbarm_PatchRaw64(int mode, uint8_t* site, uint8_t* alt, uint64_t value);
bool qbarm_PatchMovImm64(int mode, uint8_t* site, uint8_t* alt, uint64_t value);
bool qbarm_PatchBOrLongJump(int mode, uint8_t* site, uint8_t* alt, uint64_t value);
bool qbarm_PatchBCond(int mode, uint8_t* site, uint8_t* alt, uint64_t value);
// Whether the words [stub, site) are all words a conditional exit's stub commits its
// pending flags with before the stub's ADR at site (ORR Xd, XZR, Xm; MOVZ and MOVK of 64
// bits; STR X30 of the OCP): the stub's branch is then the one the exit's B.cond reaches.
bool qbarm_IsFlagsCommitRun(const uint8_t* stub, const uint8_t* site);
inline constexpr uint32_t kQbarmMaxFlagsCommitWords = 8;
bool qbarm_PatchCbz(int mode, uint8_t* site, uint8_t* alt, uint64_t value);
bool qbarm_PatchB(int mode, uint8_t* site, uint8_t* alt, uint64_t value);
bool qbarm_PatchBl(int mode, uint8_t* site, uint8_t* alt, uint64_t value);
bool qbarm_PatchCallRecord(int mode, uint8_t* site, uint8_t* alt, uint64_t value);
bool qbarm_PatchCallBl(int mode, uint8_t* site, uint8_t* alt, uint64_t value);

inline constexpr qbarm_PatchKindRow kPatchKinds[kQbarmPatchKindCount] = {
    {1, {}, qbarm_PatchRaw32, 4},       {1, {}, qbarm_PatchRaw64, 8},
    {1, {}, qbarm_PatchMovImm64, 16},   {0, {}, qbarm_PatchBOrLongJump, 8},
    {0, {}, qbarm_PatchBCond, 4},       {0, {}, qbarm_PatchCbz, 4},
    {0, {}, qbarm_PatchB, 4},           {0, {}, qbarm_PatchBl, 4},
    {1, {}, qbarm_PatchCallRecord, 16}, {0, {}, qbarm_PatchCallBl, 4},
};
static_assert(sizeof(qbarm_PatchKindRow) == 24);

// Applies a record to code at codeBase; false for an unknown kind or a failed patch.
bool qbarm_ApplyReloc(const qbarm_McallReloc& r, uint8_t* codeBase, int mode, uint64_t value);

// Relocates every absolute-kind record of the list with the current entry address of its
// macrocall; false when a record names no macrocall or does not apply.
bool qbarm_RelocateMcalls(const qbarm_RelocList* list, uint8_t* codeBase);

// Makes a patched site visible to instruction fetch: data-cache clean and instruction-cache
// invalidate by the probed line sizes, with barriers when barrierRequest is 1.
void qbarm_FlushPatchSite(const qbarm_McallReloc& r, uint8_t* codeBase, int barrierRequest);
void qbarm_SyncCacheRange(uintptr_t start, uintptr_t end, int barrierRequest);

// Calls fn(line address) for every line of `line` bytes that [start, end) touches.
template <typename Fn>
inline void qbarm_ForEachCacheLine(uintptr_t start, uintptr_t end, uint32_t line, Fn fn) {
  if (line == 0) line = 1;
  for (uintptr_t a = start & ~uintptr_t(line - 1); a < end; a += line) fn(a);
}

// Records a kind-2 relocation of the macrocall at the current position and emits
// MOVZ Xd, #0 and three MOVK Xd, #0 (LSL #16, #32, #48) for it.
void qbarm_EmitMacrocallAddress(int32_t id, uint32_t rd, qbarm_Handle h);
