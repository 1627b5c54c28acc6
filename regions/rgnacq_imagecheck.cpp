#include "regions/rgnacq_imagecheck.h"

#include <stddef.h>

#include "defs/msem_macrocall.h"
#include "mapper/qbarm_buffer.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_state.h"
#include "mapper/rgnacq_image.h"

namespace {

constexpr uint32_t kMaxRelocs = kRgnacqImageRelocCapacity;
constexpr uint32_t kMaxCompCodeEntries = 8191;
constexpr uint32_t kMaxGeEntries = 511;
constexpr uint32_t kCompCodeEntryBytes = 24;
constexpr uint32_t kGeEntryBytes = 16;

uint32_t Word(const uint8_t* image, uint32_t offset) {
  uint32_t v;
  __builtin_memcpy(&v, image + offset, 4);
  return v;
}

// [offset, offset + bytes) lies within [0, limit); no overflow on the way.
bool Inside(uint64_t offset, uint64_t bytes, uint64_t limit) { return offset <= limit && bytes <= limit - offset; }

// A relocation's patched site and its alternative target lie inside the main code.
bool SiteInside(const qbarm_McallReloc& r, uint32_t mainLength) {
  if (r.kind >= kQbarmPatchKindCount) return false;
  if (!Inside(r.siteOffset, kPatchKinds[r.kind].length, mainLength)) return false;
  return r.altOffset == 0 || r.altOffset < mainLength;
}

}  // namespace

const char* rgnacq_CheckCompiledRegion(const uint8_t* image, uint32_t length, const rgnacq_GuestRange* ranges,
                                       uint32_t rangeCount, uint32_t codeLength) {
  if (length < kRgnacqImageHeaderBytes) return "image shorter than its header";
  if (length > kRgnacqReplyImageBytes) return "image longer than its buffer";
  const uint32_t mainOffset = Word(image, 8), mainLength = Word(image, 16);
  const uint32_t compOffset = Word(image, 20), compLength = Word(image, 28);
  const uint32_t ccOffset = Word(image, 32), ccCount = Word(image, 40);
  const uint32_t geOffset = Word(image, 44), geCount = Word(image, 52);
  const uint32_t mcallCount = Word(image, 56);
  if (length < kRgnacqImageCodeOffset) return "image shorter than its relocation tables";
  const uint32_t gaddrCount = Word(image, 0x8040);
  if (mcallCount > kMaxRelocs || gaddrCount > kMaxRelocs) return "too many relocation records";
  if (ccCount > kMaxCompCodeEntries || geCount > kMaxGeEntries) return "too many entries";
  if (geCount == 0) return "no entry point";
  if (mainOffset < kRgnacqImageCodeOffset || !Inside(mainOffset, mainLength, length) || (mainOffset & 3) != 0)
    return "main code outside the image";
  if (!Inside(compOffset, compLength, length)) return "completion code outside the image";
  if (!Inside(ccOffset, uint64_t(ccCount) * kCompCodeEntryBytes, length)) return "CompCode entries outside the image";
  if (!Inside(geOffset, uint64_t(geCount) * kGeEntryBytes, length)) return "GE entries outside the image";
  const auto* mcalls = reinterpret_cast<const qbarm_McallReloc*>(image + 64);
  for (uint32_t i = 0; i < mcallCount; ++i) {
    if (!SiteInside(mcalls[i], mainLength)) return "macrocall site outside the main code";
    if (mcalls[i].target < 0 || mcalls[i].target >= kMsemMacrocallCount) return "unknown macrocall";
  }
  const auto* gaddrs = reinterpret_cast<const qbarm_McallReloc*>(image + 0x8048);
  for (uint32_t i = 0; i < gaddrCount; ++i)
    if (!SiteInside(gaddrs[i], mainLength)) return "exit site outside the main code";
  for (uint32_t i = 0; i < geCount; ++i) {
    uint64_t offset;
    __builtin_memcpy(&offset, image + geOffset + i * kGeEntryBytes + 8, 8);
    if ((offset & ~kRgnacqGeFlagsDeadBit) >= mainLength) return "entry point outside the main code";
  }
  for (uint32_t i = 0; i < ccCount; ++i) {
    qbarm_CompCodeEntry e;
    __builtin_memcpy(&e, image + ccOffset + i * kCompCodeEntryBytes, sizeof e);
    if (e.mainOffset_ > mainLength) return "CompCode entry outside the main code";
    if (!Inside(e.compOffset_ & ~kQbarmCompCodeAsyncMark, e.length_, compLength))
      return "CompCode entry outside the completion code";
  }
  if (rangeCount > kRgnacqReplyMaxRanges) return "too many guest ranges";
  if (codeLength > kRgnacqReplyCodeBytes) return "guest code longer than its buffer";
  for (uint32_t i = 0; i < rangeCount; ++i) {
    const rgnacq_GuestRange& g = ranges[i];
    if (g.last_ < g.first_ || g.last_ - g.first_ >= kRgnacqReplyCodeBytes) return "malformed guest range";
    if (!Inside(g.offset_, g.last_ - g.first_ + 1, codeLength)) return "guest range outside the code copy";
  }
  // An entry's code is its node's from the node's first instruction on, and a node is a
  // decoded guest range: an entry named by any other address would be looked up by a thread
  // arriving there (after an asynchronous exit, say) and run the instructions before it again.
  for (uint32_t i = 0; ranges != nullptr && i < geCount; ++i) {
    uint64_t guest;
    __builtin_memcpy(&guest, image + geOffset + i * kGeEntryBytes, 8);
    bool atStart = false;
    for (uint32_t k = 0; k < rangeCount && !atStart; ++k)
      atStart = ranges[k].first_ == guest && ranges[k].kind_ != RGNACQ_RANGE_UNDECODED;
    if (!atStart) return "entry point not at the start of a guest range";
  }
  return nullptr;
}

namespace {

// Sixty-four bytes a step, their words or'ed: the unused relocation records of a stored image
// are some 60 KB, read at every start that installs it.
bool AllZero(const uint8_t* p, uint64_t n) {
  uint64_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t a, b, c, d, e, f, g, h;
    __builtin_memcpy(&a, p + i, 8);
    __builtin_memcpy(&b, p + i + 8, 8);
    __builtin_memcpy(&c, p + i + 16, 8);
    __builtin_memcpy(&d, p + i + 24, 8);
    __builtin_memcpy(&e, p + i + 32, 8);
    __builtin_memcpy(&f, p + i + 40, 8);
    __builtin_memcpy(&g, p + i + 48, 8);
    __builtin_memcpy(&h, p + i + 56, 8);
    if (((a | b) | (c | d) | (e | f) | (g | h)) != 0) return false;
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    __builtin_memcpy(&w, p + i, 8);
    if (w != 0) return false;
  }
  for (; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

bool ZeroTail(const qbarm_McallReloc& r) { return AllZero(r.zero2, sizeof r.zero2); }

// MOVZ Xd, #0 then MOVK Xd, #0, LSL 16/32/48: what the macrocall's address is patched into.
bool IsAddressSequence(const uint8_t* code) {
  uint32_t w[4];
  __builtin_memcpy(w, code, sizeof w);
  const uint32_t rd = w[0] & 31;
  for (uint32_t hw = 0; hw < 4; ++hw)
    if (w[hw] != ((hw == 0 ? 0xD2800000u : 0xF2800000u) | hw << 21 | rd)) return false;
  return true;
}

constexpr uint8_t kMcallKind = 2;  // the 64-bit move sequence
// The guest-address kinds the optimizer's exits use: a branch or long jump, the two
// conditional kinds, a direct call's BL, a call's BL and stub branch where the callee
// pushes, and an indirect call site's literal pair.
bool IsExitKind(uint8_t kind) {
  return kind == kQbarmPatchLongJump || kind == kQbarmPatchBCond || kind == kQbarmPatchCbz ||
         kind == kQbarmPatchBl || kind == kQbarmPatchB || kind == kQbarmPatchCallBl ||
         kind == kQbarmPatchCallRecord;
}

}  // namespace

const char* rgnacq_CheckPackedRegion(const uint8_t* image, uint32_t length) {
  rgnacq_CompiledRegion h;
  __builtin_memcpy(&h, image, offsetof(rgnacq_CompiledRegion, mcallRecords_));
  h.gaddrRelocs_ = *reinterpret_cast<const qbarm_RelocList*>(image + offsetof(rgnacq_CompiledRegion, gaddrRelocs_));
  if (h.flags_ > 1 || (h.preferredAlignment_ != 0 && h.preferredAlignment_ != 32)) return "image flags unknown";
  if (h.mainOffset_ != kRgnacqImageCodeOffset || h.mainCapacity_ != h.mainLength_ || h.mainLength_ == 0 ||
      h.mainLength_ % 4 != 0)
    return "main code not where the optimizer packs it";
  if (h.compOffset_ != h.mainOffset_ + h.mainLength_ || h.compCapacity_ != h.compLength_ || h.compLength_ % 4 != 0)
    return "completion code not where the optimizer packs it";
  if (h.compCodeOffset_ != h.compOffset_ + h.compLength_ || h.compCodeBytes_ != h.compCodeCount_ * kCompCodeEntryBytes)
    return "CompCode entries not where the optimizer packs them";
  if (h.geOffset_ != h.compCodeOffset_ + h.compCodeBytes_ || h.geBytes_ != kRgnacqPackedGeBytes ||
      uint64_t(h.geOffset_) + uint64_t(h.geCount_) * kGeEntryBytes != length)
    return "GE entries not where the optimizer packs them";
  if (h.mcallRelocs_.zero != 0 || h.gaddrRelocs_.zero != 0) return "relocation table header not clean";
  const uint8_t* main = image + h.mainOffset_;
  const auto* mcalls = reinterpret_cast<const qbarm_McallReloc*>(image + offsetof(rgnacq_CompiledRegion, mcallRecords_));
  for (uint32_t i = 0; i < h.mcallRelocs_.count; ++i) {
    const qbarm_McallReloc& r = mcalls[i];
    if (r.kind != kMcallKind || r.zero0 != 0 || r.zero1 != 0 || r.altOffset != 0 || r.isGaddr != 0 || !ZeroTail(r))
      return "macrocall record not as the optimizer writes it";
    if (r.siteOffset % 4 != 0 || (i != 0 && r.siteOffset <= mcalls[i - 1].siteOffset) ||
        !IsAddressSequence(main + r.siteOffset))
      return "macrocall site not an address sequence";
  }
  if (!AllZero(reinterpret_cast<const uint8_t*>(mcalls + h.mcallRelocs_.count),
               uint64_t(kRgnacqImageRelocCapacity - h.mcallRelocs_.count) * sizeof(qbarm_McallReloc)))
    return "unused macrocall records not zero";
  const auto* gaddrs = reinterpret_cast<const qbarm_McallReloc*>(image + offsetof(rgnacq_CompiledRegion, gaddrRecords_));
  for (uint32_t i = 0; i < h.gaddrRelocs_.count; ++i) {
    const qbarm_McallReloc& r = gaddrs[i];
    if (!IsExitKind(r.kind) || r.isGaddr != 1 || !ZeroTail(r) || r.siteOffset % 4 != 0 || r.altOffset % 4 != 0)
      return "exit record not as the optimizer writes it";
  }
  if (!AllZero(reinterpret_cast<const uint8_t*>(gaddrs + h.gaddrRelocs_.count),
               uint64_t(kRgnacqImageRelocCapacity - h.gaddrRelocs_.count) * sizeof(qbarm_McallReloc)))
    return "unused exit records not zero";
  for (uint32_t i = 0; i < h.geCount_; ++i) {
    uint64_t offset;
    __builtin_memcpy(&offset, image + h.geOffset_ + i * kGeEntryBytes + 8, 8);
    offset &= ~kRgnacqGeFlagsDeadBit;
    if (offset % 4 != 0 || offset >= h.mainLength_) return "entry point not at an instruction of the main code";
  }
  for (uint32_t i = 0; i < h.compCodeCount_; ++i) {
    qbarm_CompCodeEntry e;
    __builtin_memcpy(&e, image + h.compCodeOffset_ + i * kCompCodeEntryBytes, sizeof e);
    if (e.mainOffset_ % 4 != 0 || e.mainOffset_ >= h.mainLength_ || (e.compOffset_ & ~kQbarmCompCodeAsyncMark) % 4 != 0 ||
        e.length_ % 4 != 0 || e.length_ == 0 || !AllZero(e.zero_, sizeof e.zero_))
      return "CompCode entry not at an instruction";
  }
  return nullptr;
}
