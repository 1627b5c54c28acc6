#include "mapper/qbarm_patch.h"

#include "defs/msem_macrocall.h"
#include "defs/trap_cpu.h"
#include "mapper/qbarm_encode.h"

namespace {

// Instruction words are replaced by one aligned store each: other threads may be running
// the code being patched.
uint32_t LoadWord(const uint8_t* p) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_RELAXED);
}
void StoreWord(uint8_t* p, uint32_t w) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(p), w, __ATOMIC_RELAXED);
}

// Word offset from `from` to `to` when it fits a signed field of `bits` bits: a whole number
// of words from -2^(bits+1) bytes up to 2^(bits+1), which shifted up by 2^(bits+1) is one
// unsigned comparison.
bool BranchOffset(const uint8_t* from, uint64_t to, uint32_t bits, uint32_t* field) {
  const uint64_t delta = to - reinterpret_cast<uintptr_t>(from);
  if ((delta & 3) != 0 || delta + (uint64_t(1) << (bits + 1)) >= (uint64_t(1) << (bits + 2))) return false;
  *field = uint32_t(delta >> 2) & ((1u << bits) - 1);
  return true;
}

bool KnownMode(int mode) { return mode >= kQbarmPatchRelocate && mode <= kQbarmPatchUnlink; }

bool PatchImm26(int mode, uint8_t* site, uint64_t value, uint32_t base) {
  uint32_t imm26;
  if (!KnownMode(mode) || !BranchOffset(site, value, 26, &imm26)) return false;
  StoreWord(site, base | imm26);
  return true;
}

// B.cond and CBZ/CBNZ: linked to the value when it is in reach, else to the local
// alternative target.
bool PatchImm19(int mode, uint8_t* site, uint8_t* alt, uint64_t value, uint32_t keep,
                uint32_t base) {
  if (!KnownMode(mode)) return false;
  uint32_t imm19;
  const bool linked = mode == kQbarmPatchLink && BranchOffset(site, value, 19, &imm19);
  if (!linked && !BranchOffset(site, reinterpret_cast<uintptr_t>(alt), 19, &imm19)) return false;
  StoreWord(site, base | (LoadWord(site) & keep) | imm19 << 5);
  return true;
}

}  // namespace

bool qbarm_PatchRaw32(int mode, uint8_t* site, uint8_t*, uint64_t value) {
  if (!KnownMode(mode)) return false;
  StoreWord(site, uint32_t(value));
  return true;
}

bool qbarm_PatchRaw64(int mode, uint8_t* site, uint8_t*, uint64_t value) {
  if (!KnownMode(mode)) return false;
  __builtin_memcpy(site, &value, 8);
  return true;
}

bool qbarm_PatchMovImm64(int mode, uint8_t* site, uint8_t*, uint64_t value) {
  if (!KnownMode(mode)) return false;
  const uint32_t rd = LoadWord(site) & 31;
  StoreWord(site, qbarm_MoveWideShiftedWord(2, 0, uint32_t(value), rd));
  for (uint32_t hw = 1; hw < 4; ++hw)
    StoreWord(site + 4 * hw, qbarm_MoveWideShiftedWord(3, hw, uint32_t(value >> (16 * hw)), rd));
  return true;
}

bool qbarm_PatchBOrLongJump(int mode, uint8_t* site, uint8_t*, uint64_t value) {
  if (!KnownMode(mode)) return false;
  uint32_t imm26;
  if (mode == kQbarmPatchLink) {
    // Word 1 keeps its branch to the dispatcher entry, so the site stays usable while
    // word 0 changes under a running thread.
    if (!BranchOffset(site, value, 26, &imm26)) return false;
    StoreWord(site, 0x14000000u | imm26);
    return true;
  }
  if (!BranchOffset(site + 4, value, 26, &imm26)) return false;
  StoreWord(site + 4, 0x14000000u | imm26);
  StoreWord(site, 0x1000003Eu);  // ADR X30, #4: the dispatcher reads the site from X30
  return true;
}

bool qbarm_PatchBCond(int mode, uint8_t* site, uint8_t* alt, uint64_t value) {
  // Only the condition survives.
  return PatchImm19(mode, site, alt, value, 0x0000000Fu, 0x54000000u);
}

bool qbarm_IsFlagsCommitRun(const uint8_t* stub, const uint8_t* site) {
  if (site < stub || uintptr_t(site - stub) > 4 * kQbarmMaxFlagsCommitWords) return false;
  for (const uint8_t* p = stub; p < site; p += 4) {
    const uint32_t w = LoadWord(p);
    const bool orr = (w & 0xFFE0FFE0u) == 0xAA0003E0u;  // ORR Xd, XZR, Xm
    const bool mov = (w & 0xFF800000u) == 0xD2800000u || (w & 0xFF800000u) == 0xF2800000u;  // MOVZ, MOVK
    if (!orr && !mov && w != 0xF9006BFEu) return false;  // STR X30, [SP, #208]
  }
  return true;
}

bool qbarm_PatchCbz(int mode, uint8_t* site, uint8_t* alt, uint64_t value) {
  // sf, the CBZ/CBNZ bit and Rt survive.
  return PatchImm19(mode, site, alt, value, 0x8100001Fu, 0x34000000u);
}

bool qbarm_PatchB(int mode, uint8_t* site, uint8_t*, uint64_t value) {
  return PatchImm26(mode, site, value, 0x14000000u);
}

bool qbarm_PatchBl(int mode, uint8_t* site, uint8_t*, uint64_t value) {
  return PatchImm26(mode, site, value, 0x94000000u);
}

bool qbarm_PatchCallRecord(int mode, uint8_t* site, uint8_t*, uint64_t value) {
  // A thread running the site reads the old or the new target, never half of each.
  if (!KnownMode(mode) || (reinterpret_cast<uintptr_t>(site) & 7) != 0) return false;
  uint64_t* slots = reinterpret_cast<uint64_t*>(site);
  if (mode == kQbarmPatchRelocate) {
    slots[0] = 0;
    slots[1] = value;
  } else if (mode == kQbarmPatchLink) {
    __atomic_store_n(&slots[0], value, __ATOMIC_RELEASE);
  }
  return true;
}

bool qbarm_PatchCallBl(int mode, uint8_t* site, uint8_t* alt, uint64_t value) {
  if (!KnownMode(mode)) return false;
  return PatchImm26(mode, site, mode == kQbarmPatchLink ? value : reinterpret_cast<uintptr_t>(alt),
                    0x94000000u);
}

bool qbarm_ApplyReloc(const qbarm_McallReloc& r, uint8_t* codeBase, int mode, uint64_t value) {
  uint8_t* const site = codeBase + r.siteOffset;
  uint8_t* const alt = codeBase + r.altOffset;
  // The kinds an installation meets for every translation, the exits' jumps and branches,
  // patched here without the call through the table.
  static_assert(kPatchKinds[kQbarmPatchLongJump].patch == qbarm_PatchBOrLongJump &&
                kPatchKinds[kQbarmPatchBCond].patch == qbarm_PatchBCond);
  switch (r.kind) {
    case kQbarmPatchLongJump:
      return qbarm_PatchBOrLongJump(mode, site, alt, value);
    case kQbarmPatchBCond:
      return qbarm_PatchBCond(mode, site, alt, value);
    default:
      if (r.kind >= kQbarmPatchKindCount) return false;
      return kPatchKinds[r.kind].patch(mode, site, alt, value);
  }
}

bool qbarm_RelocateMcalls(const qbarm_RelocList* list, uint8_t* codeBase) {
  bool ok = true;
  for (uint32_t i = 0; i < list->count; ++i) {
    const qbarm_McallReloc& r = list->records()[i];
    if (r.kind >= kQbarmPatchKindCount || !kPatchKinds[r.kind].absolute) continue;
    if (r.target < 0 || r.target >= kMsemMacrocallCount) {
      ok = false;
      continue;
    }
    ok &= qbarm_ApplyReloc(r, codeBase, kQbarmPatchRelocate, gMacrocallTable[r.target]);
  }
  return ok;
}

void qbarm_SyncCacheRange(uintptr_t start, uintptr_t end, int barrierRequest) {
#if defined(__aarch64__)
  qbarm_ForEachCacheLine(start, end, gTrapDCacheLineSize,
                         [](uintptr_t a) { asm volatile("dc cvau, %0" ::"r"(a) : "memory"); });
  if (barrierRequest == 1) asm volatile("dsb ish" ::: "memory");
  qbarm_ForEachCacheLine(start, end, gTrapICacheLineSize,
                         [](uintptr_t a) { asm volatile("ic ivau, %0" ::"r"(a) : "memory"); });
  if (barrierRequest == 1) asm volatile("dsb ish\n\tisb" ::: "memory");
#else
  // Hosts other than AArch64 never run generated code.
  (void)start;
  (void)end;
  (void)barrierRequest;
#endif
}

void qbarm_FlushPatchSite(const qbarm_McallReloc& r, uint8_t* codeBase, int barrierRequest) {
  // Data words: no instruction fetch reads them.
  if (r.kind >= kQbarmPatchKindCount || r.kind == kQbarmPatchRaw32 || r.kind == kQbarmPatchRaw64 ||
      r.kind == kQbarmPatchCallRecord)
    return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(codeBase) + r.siteOffset;
  qbarm_SyncCacheRange(start, start + kPatchKinds[r.kind].length, barrierRequest);
}

void qbarm_EmitMacrocallAddress(int32_t id, uint32_t rd, qbarm_Handle h) {
  if (qbarm_McallReloc* r = qbarm_AppendReloc(h, false)) {
    r->target = id;
    r->siteOffset = qbarm_CurrentCodeLength(h);
    r->kind = kQbarmPatchMovImm64;
  }
  for (uint32_t hw = 0; hw < 4; ++hw)
    qbarm_EmitWord(h, qbarm_MoveWideShiftedWord(hw == 0 ? 2 : 3, hw, 0, rd));
}
