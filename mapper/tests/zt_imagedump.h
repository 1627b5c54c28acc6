#pragma once
// The parts of a compiled-code image that every image dump prints the same way, so that
// their golden listings read alike.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "mapper/qbarm_control.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_state.h"
#include "mapper/rgnacq_image.h"
#include "mapper/tests/zt_binutils.h"

inline const char* const kZtRelocKindNames[] = {"raw32", "raw64", "movimm64", "longjump", "bcond",
                                                "cbz",   "b",     "bl",       "callrecord", "callbl"};
static_assert(sizeof kZtRelocKindNames / sizeof kZtRelocKindNames[0] == kQbarmPatchKindCount);
inline const char* zt_RelocKindName(uint8_t kind) {
  return kind < kQbarmPatchKindCount ? kZtRelocKindNames[kind] : "?";
}

// Code words with objdump's reading of each (the caller links zt_binutils.cpp).
inline void zt_PrintDisassembly(const char* title, const uint8_t* code, uint32_t length) {
  std::vector<uint32_t> words(length / 4);
  if (!words.empty()) memcpy(words.data(), code, words.size() * 4);
  const std::vector<std::string> text = zt_Disassemble(words);
  printf("%s (%u bytes):\n", title, length);
  for (size_t i = 0; i < words.size(); ++i)
    printf("  %04zx: %08x  %s\n", i * 4, words[i], text[i].c_str());
}

inline void zt_PrintGeEntries(const rgnacq_CompiledRegion& img) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(&img);
  const auto* ge = reinterpret_cast<const rgnacq_GeEntry*>(base + img.geOffset_);
  for (uint32_t i = 0; i < img.geCount_; ++i)
    printf("ge %u: guest 0x%" PRIx64 " main 0x%" PRIx64 "\n", i, ge[i].guestAddr_, ge[i].mainOffset_);
}

inline void zt_PrintCompCodeEntries(const rgnacq_CompiledRegion& img) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(&img);
  const auto* cc = reinterpret_cast<const qbarm_CompCodeEntry*>(base + img.compCodeOffset_);
  for (uint32_t i = 0; i < img.compCodeCount_; ++i)
    printf("compcode %u: main 0x%x comp 0x%x%s len %u guest 0x%" PRIx64 "\n", i, cc[i].mainOffset_,
           cc[i].compOffset_ & ~kQbarmCompCodeAsyncMark,
           (cc[i].compOffset_ & kQbarmCompCodeAsyncMark) ? " async" : "", cc[i].length_,
           cc[i].guestAddr_);
}

inline void zt_PrintGaddrRelocs(const rgnacq_CompiledRegion& img) {
  for (uint32_t i = 0; i < img.gaddrRelocs_.count; ++i) {
    const qbarm_McallReloc& g = img.gaddrRecords_[i];
    printf("gaddr reloc %u: target 0x%" PRIx64 " from 0x%" PRIx64 " site 0x%x alt 0x%x %s\n", i,
           qbarm_GaddrRelocTarget(g), qbarm_GaddrRelocBranch(g), g.siteOffset, g.altOffset,
           zt_RelocKindName(g.kind));
  }
}
