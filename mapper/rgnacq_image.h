#pragma once
// The compiled-code image of one translation: a header with the offsets, capacities and
// lengths of its parts, the two relocation tables, and the code area holding main code,
// comp code, the CompCode entries and the GE entries. The translation driver prepares the
// header, the block mapper fills the parts, the installer reads them.
#include <stddef.h>
#include <stdint.h>

#include "mapper/qbarm_buffer.h"

inline constexpr uint32_t kRgnacqImageRelocCapacity = 1024;
inline constexpr uint32_t kRgnacqImageCodeOffset = 0x10048;

// One GE entry: an entry point of the code.
struct rgnacq_GeEntry {
  uint64_t guestAddr_;
  uint64_t mainOffset_;
};
static_assert(sizeof(rgnacq_GeEntry) == 16);

// In a compiled region's GE entry, the top bit of mainOffset_: the guest code there reads no
// flag before it sets every one, so an indirect jump with its flags still pending may enter
// without writing them (the translation table's flags-dead bit). The offset is the rest.
inline constexpr uint64_t kRgnacqGeFlagsDeadBit = uint64_t(1) << 63;
constexpr uint64_t rgnacq_GeOffset(const rgnacq_GeEntry& e) { return e.mainOffset_ & ~kRgnacqGeFlagsDeadBit; }
constexpr bool rgnacq_GeFlagsDead(const rgnacq_GeEntry& e) { return (e.mainOffset_ & kRgnacqGeFlagsDeadBit) != 0; }

// The driver's default layout of the code area.
inline constexpr uint32_t kRgnacqMainCapacity = 0x5000;
inline constexpr uint32_t kRgnacqCompCapacity = 0x1000;
inline constexpr uint32_t kRgnacqCompCodeBytes = 0x1C20;  // 300 entries of 24 bytes
inline constexpr uint32_t kRgnacqGeBytes = 0xB0;          // 11 entries of 16 bytes
inline constexpr uint32_t kRgnacqImageCodeBytes =
    kRgnacqMainCapacity + kRgnacqCompCapacity + kRgnacqCompCodeBytes + kRgnacqGeBytes;

// In a trace's flags_ (the block mapper's output; a compiled region uses flags_ otherwise):
// GE entry i (the first sixteen) reads no flag before it sets it, so code jumping there
// needs to leave no flags behind.
inline constexpr uint32_t kRgnacqFlagsDeadEntryShift = 16;
constexpr uint32_t rgnacq_FlagsDeadEntryBit(uint32_t i) {
  return i < 32 - kRgnacqFlagsDeadEntryShift ? 1u << (kRgnacqFlagsDeadEntryShift + i) : 0;
}

struct rgnacq_CompiledRegion {
  uint32_t flags_;
  uint32_t preferredAlignment_;
  uint32_t mainOffset_;
  uint32_t mainCapacity_;
  uint32_t mainLength_;
  uint32_t compOffset_;
  uint32_t compCapacity_;
  uint32_t compLength_;
  uint32_t compCodeOffset_;
  uint32_t compCodeBytes_;  // capacity of the CompCode entries, in bytes
  uint32_t compCodeCount_;
  uint32_t geOffset_;
  uint32_t geBytes_;  // capacity of the GE entries, in bytes
  uint32_t geCount_;
  qbarm_RelocList mcallRelocs_;
  qbarm_McallReloc mcallRecords_[kRgnacqImageRelocCapacity];
  qbarm_RelocList gaddrRelocs_;
  qbarm_McallReloc gaddrRecords_[kRgnacqImageRelocCapacity];
  alignas(8) uint8_t code_[kRgnacqImageCodeBytes];
};
static_assert(offsetof(rgnacq_CompiledRegion, preferredAlignment_) == 4 &&
              offsetof(rgnacq_CompiledRegion, mainOffset_) == 8 &&
              offsetof(rgnacq_CompiledRegion, mainLength_) == 16 &&
              offsetof(rgnacq_CompiledRegion, compOffset_) == 20 &&
              offsetof(rgnacq_CompiledRegion, compLength_) == 28 &&
              offsetof(rgnacq_CompiledRegion, compCodeOffset_) == 32 &&
              offsetof(rgnacq_CompiledRegion, compCodeCount_) == 40 &&
              offsetof(rgnacq_CompiledRegion, geOffset_) == 44 &&
              offsetof(rgnacq_CompiledRegion, geCount_) == 52 &&
              offsetof(rgnacq_CompiledRegion, mcallRelocs_) == 56 &&
              offsetof(rgnacq_CompiledRegion, mcallRecords_) == 64 &&
              offsetof(rgnacq_CompiledRegion, gaddrRelocs_) == 0x8040 &&
              offsetof(rgnacq_CompiledRegion, gaddrRecords_) == 0x8048 &&
              offsetof(rgnacq_CompiledRegion, code_) == kRgnacqImageCodeOffset);

// The header as the translation driver sets it before mapping: default layout, every
// length and count 0.
inline void rgnacq_InitCompiledRegion(rgnacq_CompiledRegion* r) {
  r->flags_ = 0;
  r->preferredAlignment_ = 0;
  r->mainOffset_ = kRgnacqImageCodeOffset;
  r->mainCapacity_ = kRgnacqMainCapacity;
  r->mainLength_ = 0;
  r->compOffset_ = r->mainOffset_ + kRgnacqMainCapacity;
  r->compCapacity_ = kRgnacqCompCapacity;
  r->compLength_ = 0;
  r->compCodeOffset_ = r->compOffset_ + kRgnacqCompCapacity;
  r->compCodeBytes_ = kRgnacqCompCodeBytes;
  r->compCodeCount_ = 0;
  r->geOffset_ = r->compCodeOffset_ + kRgnacqCompCodeBytes;
  r->geBytes_ = kRgnacqGeBytes;
  r->geCount_ = 0;
  r->mcallRelocs_ = {};
  r->gaddrRelocs_ = {};
}
static_assert(kRgnacqImageCodeOffset + kRgnacqMainCapacity == 0x15048 &&
              kRgnacqImageCodeOffset + kRgnacqMainCapacity + kRgnacqCompCapacity == 0x16048 &&
              kRgnacqImageCodeOffset + kRgnacqMainCapacity + kRgnacqCompCapacity +
                      kRgnacqCompCodeBytes == 0x17C68);
