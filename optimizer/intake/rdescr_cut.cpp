// The region cut: a raw region descriptor becomes the region context. Blocks are sorted,
// decoded with the shared x86 decoder into one address-ordered array of instruction
// records, split into guest ranges at block starts and at the targets of relative jumps,
// and every instruction's bytes are copied into the context's code copy in address order,
// so each range's bytes are contiguous there. Blocks marked undecoded follow as raw ranges.
//
// Nothing of the descriptor is trusted: every block's bytes must lie inside the
// descriptor, nothing is written past the code copy (a region that does not fit is
// refused), and a block stops before an instruction that its bytes do not hold whole.
#include <string.h>

#include "frontend/qfx86_decoder.h"
#include "frontend/qfx86_tables.h"
#include "optimizer/intake/rdescr_region.h"
#include "optimizer/mem_alloc.h"
#include "qlog/qlog.h"

namespace {

struct rdescr_InsnRecord {
  uint64_t addr_;
  uint64_t last_;
  uint32_t flags_;         // the block's flags; the entry bit only on the block's first
  const uint8_t* bytes_;   // in the code copy
  uint64_t target_;
  uint8_t hasTarget_;
  uint8_t blockStart_;
  uint32_t kind_;          // RGNACQ_RANGE_*, 0 to 3
};

constexpr uint32_t kGrowStep = 32;
// The block references take one arena block; more blocks than that holds is no region the
// runtime makes.
constexpr uint64_t kMaxBlocks = kMemMaxRequest / sizeof(rdescr_BlockRef) / kGrowStep * kGrowStep;

constexpr const char* kRefusedCopyFull = "Region code does not fit the code copy.";
constexpr const char* kRefusedRecord = "Region descriptor ends inside a block record.";
constexpr const char* kRefusedBytes = "Block bytes run past the region descriptor.";
constexpr const char* kRefusedBlocks = "Too many blocks in the region descriptor.";

struct CutState {
  rdescr_Region* region_;
  rdescr_InsnRecord* recs_;
  uint32_t count_;
  uint32_t cap_;
  const char* refusal_;
};

uint32_t RoundUp(uint64_t n) { return uint32_t((n + kGrowStep - 1) / kGrowStep * kGrowStep); }

// The first record whose address is not below addr.
uint32_t LowerBound(const CutState& s, uint64_t addr) {
  uint32_t lo = 0, hi = s.count_;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (s.recs_[mid].addr_ < addr)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

rdescr_InsnRecord* AppendRecord(CutState& s) {
  if (s.count_ == s.cap_) {
    uint32_t granted = 0;
    const uint64_t want = uint64_t(RoundUp(uint64_t(s.count_) + 1)) * sizeof(rdescr_InsnRecord);
    auto* grown = static_cast<rdescr_InsnRecord*>(mem_AllocWithSize(uint32_t(want), &granted));
    // The block's whole usable size is taken, so the array grows geometrically with the
    // power-of-two block sizes instead of copying itself every 32 records.
    if (s.count_ != 0) memcpy(grown, s.recs_, s.count_ * sizeof(rdescr_InsnRecord));
    if (s.recs_) mem_Free(s.recs_);
    s.recs_ = grown;
    s.cap_ = granted / sizeof(rdescr_InsnRecord);
  }
  return &s.recs_[s.count_++];
}

uint32_t KindOf(uint32_t attrs) {
  if (attrs & QFX86_ATTR_RETURN) return RGNACQ_RANGE_RETURN;
  if (attrs & (QFX86_ATTR_DIRECT_CALL | QFX86_ATTR_INDIRECT_CALL)) return RGNACQ_RANGE_CALL;
  if (attrs & (QFX86_ATTR_RELATIVE_BRANCH | QFX86_ATTR_INDIRECT_JUMP)) return RGNACQ_RANGE_JUMP;
  return RGNACQ_RANGE_PLAIN;
}

// Decodes the instruction at addr from `remaining` bytes (at least 1). Returns false when
// the bytes do not hold the whole instruction: the decoder sees the bytes followed by
// padding, so an instruction longer than what is there shows as such.
bool DecodeWhole(qfx86_DecodedInsn* insn, const uint8_t* bytes, uint64_t remaining) {
  uint8_t window[15] = {};
  const uint32_t have = remaining < sizeof window ? uint32_t(remaining) : uint32_t(sizeof window);
  memcpy(window, bytes, have);
  qfx86_PrepareInsn(insn, kQfx86Mode64, 0);
  qfx86_DecodeInstruction(insn, window, sizeof window);
  return insn->length != 0 && insn->length <= have;
}

bool AppendToCopy(CutState& s, const uint8_t* bytes, uint64_t length, uint32_t* offset) {
  rdescr_Region* r = s.region_;
  if (length > kRdescrCodeCopySize - r->copiedLength_) {
    s.refusal_ = kRefusedCopyFull;
    return false;
  }
  *offset = r->copiedLength_;
  memcpy(r->code_ + r->copiedLength_, bytes, size_t(length));
  r->copiedLength_ += uint32_t(length);
  return true;
}

void DecodeBlock(CutState& s, const rdescr_BlockRef& ref) {
  const uint64_t first = rdescr_BlockFirst(ref.record_);
  const uint64_t last = rdescr_BlockLast(ref.record_);
  const uint32_t flags = rdescr_BlockFlags(ref.record_);
  if (first > last) return;
  const uint32_t lb = LowerBound(s, first);
  // Starting inside the last known instruction: the block overlaps code decoded already
  // at another instruction boundary.
  if (lb == s.count_ && s.count_ != 0 && first <= s.recs_[s.count_ - 1].last_) return;

  uint64_t addr = first;
  uint32_t at = lb;
  bool any = false;
  for (;;) {
    if (at < s.count_) {
      rdescr_InsnRecord& known = s.recs_[at];
      if (known.addr_ != addr) break;
      if (addr == first) known.flags_ |= flags & RDESCR_BLOCK_ENTRY;
      any = true;
      ++at;
      if (known.last_ >= last) break;
      addr = known.last_ + 1;
      continue;
    }
    const uint64_t remaining = last - addr + 1;
    const uint8_t* bytes = ref.code_ + (addr - first);
    qfx86_DecodedInsn insn;
    if (!DecodeWhole(&insn, bytes, remaining)) break;
    uint32_t offset;
    if (!AppendToCopy(s, bytes, insn.length, &offset)) return;
    rdescr_InsnRecord* rec = AppendRecord(s);
    const uint32_t attrs = kQfx86FormAttrs[insn.form];
    *rec = {};
    rec->addr_ = addr;
    rec->last_ = addr + insn.length - 1;
    rec->flags_ = addr == first ? flags : flags & ~RDESCR_BLOCK_ENTRY;
    rec->bytes_ = s.region_->code_ + offset;
    rec->kind_ = KindOf(attrs);
    if (attrs & QFX86_ATTR_RELATIVE_BRANCH) {
      rec->target_ = rdescr_RelativeTarget(insn, addr + insn.length);
      rec->hasTarget_ = 1;
    }
    any = true;
    at = s.count_;
    if (insn.length == remaining) break;
    addr += insn.length;
  }
  if (any) s.recs_[lb].blockStart_ = 1;
}

void MarkJumpTargets(CutState& s) {
  for (uint32_t i = 0; i < s.count_; ++i) {
    if (!s.recs_[i].hasTarget_) continue;
    const uint32_t at = LowerBound(s, s.recs_[i].target_);
    if (at < s.count_) s.recs_[at].blockStart_ = 1;
  }
}

void MakeDecodedRanges(CutState& s) {
  rdescr_Region* r = s.region_;
  for (uint32_t i = 0; i < s.count_;) {
    const uint32_t from = i;
    do ++i;
    while (i < s.count_ && !s.recs_[i].blockStart_);
    if (r->rangeCount_ >= kRdescrMaxRanges) continue;
    const rdescr_InsnRecord& head = s.recs_[from];
    const rdescr_InsnRecord& tail = s.recs_[i - 1];
    // The range is an entry when any of its instructions starts an entry block.
    uint32_t flags = head.flags_;
    for (uint32_t j = from + 1; !(flags & RDESCR_BLOCK_ENTRY) && j < i; ++j) flags = s.recs_[j].flags_;
    const uint32_t n = r->rangeCount_++;
    r->ranges_[n] = {head.addr_, tail.last_, tail.kind_, uint32_t(head.bytes_ - r->code_)};
    r->rangeFlags_[n] = flags;
    r->rangeWords_[n] = RDESCR_FLAGS_UNKNOWN;
  }
  r->decodedRangeCount_ = r->rangeCount_;
}

void AddUndecodedBlocks(CutState& s, const rdescr_BlockRef* refs, uint32_t from, uint32_t n) {
  rdescr_Region* r = s.region_;
  for (uint32_t i = from; i < n; ++i) {
    const uint64_t first = rdescr_BlockFirst(refs[i].record_);
    const uint64_t last = rdescr_BlockLast(refs[i].record_);
    if (i > from && first == rdescr_BlockFirst(refs[i - 1].record_)) continue;
    const uint32_t at = LowerBound(s, first);
    if (at < s.count_ && s.recs_[at].addr_ == first) continue;
    uint32_t offset;
    if (!AppendToCopy(s, refs[i].code_, last - first + 1, &offset)) return;
    if (r->rangeCount_ >= kRdescrMaxRanges) continue;
    const uint32_t k = r->rangeCount_++;
    r->ranges_[k] = {first, last, RGNACQ_RANGE_UNDECODED, offset};
    r->rangeFlags_[k] = rdescr_BlockFlags(refs[i].record_) & (RDESCR_BLOCK_TABLE | RDESCR_BLOCK_FIXED);
    r->rangeWords_[k] = RDESCR_FLAGS_UNKNOWN;
  }
}

// Walks the descriptor into references, checking that every record and its bytes lie
// inside it.
const char* CollectBlocks(const rdescr_RawHeader* header, const uint8_t* blocks, uint64_t size,
                          rdescr_BlockRef* refs) {
  const uint8_t* p = blocks;
  const uint8_t* const end = blocks + size;
  for (uint32_t i = 0; i < header->blockCount_; ++i) {
    if (uint64_t(end - p) < kRdescrRawBlockBytes) return kRefusedRecord;
    const uint64_t length = rdescr_BlockLast(p) - rdescr_BlockFirst(p) + 1;
    if (length > uint64_t(end - p) - kRdescrRawBlockBytes) return kRefusedBytes;
    refs[i] = {p, p + kRdescrRawBlockBytes};
    p += kRdescrRawBlockBytes + length;
  }
  return nullptr;
}

}  // namespace

uint64_t rdescr_BlockFirst(const uint8_t* record) {
  uint64_t v;
  memcpy(&v, record, 8);
  return v;
}
uint64_t rdescr_BlockLast(const uint8_t* record) {
  uint64_t v;
  memcpy(&v, record + 8, 8);
  return v;
}
uint32_t rdescr_BlockFlags(const uint8_t* record) {
  uint32_t v;
  memcpy(&v, record + 16, 4);
  return v;
}

uint64_t rdescr_RelativeTarget(const qfx86_DecodedInsn& insn, uint64_t next) {
  uint64_t disp = 0;
  for (int i = insn.immLen - 1; i >= 0; --i) disp = (disp << 8) | insn.imm[i];
  if (insn.immLen > 0 && insn.immLen < 8) {
    const uint32_t bits = 8 * uint32_t(insn.immLen);
    if ((disp >> (bits - 1)) & 1) disp |= ~uint64_t(0) << bits;
  }
  const uint64_t target = next + disp;
  if (insn.opSize == 4) return target & 0xFFFFFFFFu;
  if (insn.opSize == 2) return target & 0xFFFFu;
  return target;
}

rdescr_CutResult rdescr_CutRegion(rdescr_Region* region, const rdescr_RawHeader* header,
                                  const uint8_t* blocks, uint64_t available) {
  const uint32_t n = header->blockCount_;
  // The descriptor's own account of its size bounds the walk as well as the buffer does.
  const uint64_t claimed = uint64_t(n) * kRdescrRawBlockBytes + header->codeLength_;
  const uint64_t size = claimed < available ? claimed : available;
  if (n > kMaxBlocks) return {kRefusedBlocks};
  if (uint64_t(n) * kRdescrRawBlockBytes > size) return {kRefusedRecord};

  auto* refs = static_cast<rdescr_BlockRef*>(mem_Alloc(RoundUp(n) * uint32_t(sizeof(rdescr_BlockRef))));
  CutState s{region, nullptr, 0, 0, CollectBlocks(header, blocks, size, refs)};
  if (s.refusal_ == nullptr) {
    rdescr_SortBlocks(refs, n);
    if (n != 0)
      qlog_PrintVerbose("Cut region %016llx_%d_region ...\n",
                        (unsigned long long)rdescr_BlockFirst(refs[0].record_), int(region->regionNumber_));
    uint32_t i = 0;
    for (; i < n && !(rdescr_BlockFlags(refs[i].record_) & RDESCR_BLOCK_UNDECODED) && !s.refusal_; ++i)
      DecodeBlock(s, refs[i]);
    if (!s.refusal_) {
      MarkJumpTargets(s);
      MakeDecodedRanges(s);
      AddUndecodedBlocks(s, refs, i, n);
    }
  }
  if (!s.refusal_) {
    bool entry = false;
    for (uint32_t k = 0; k < region->rangeCount_; ++k) entry |= (region->rangeFlags_[k] & RDESCR_BLOCK_ENTRY) != 0;
    // The region must be enterable somewhere: its first range then.
    if (!entry) region->rangeFlags_[0] |= RDESCR_BLOCK_ENTRY;
  }
  if (s.recs_) mem_Free(s.recs_);
  mem_Free(refs);
  return {s.refusal_};
}
