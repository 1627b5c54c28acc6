// Which guest flags an exit must leave valid: the guest code the exit goes to is decoded
// again (the region's blocks, or the blocks the request carries behind its exits), and the
// flags need materialising only when that code may read one before every arithmetic flag
// has been written.
#include "frontend/qfx86_decoder.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/intake/rdescr_region.h"

namespace {

constexpr uint32_t kAllGuestFlags = 0x7D;

// The range starting at addr in ranges [from, to), which are sorted by first address.
int32_t FindInRun(const rdescr_Region* region, uint32_t from, uint32_t to, uint64_t addr) {
  uint32_t lo = from, hi = to;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (region->ranges_[mid].first_ < addr)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < to && region->ranges_[lo].first_ == addr ? int32_t(lo) : -1;
}

// Decoded ranges and undecoded ones are two runs, each in address order.
int32_t FindRange(const rdescr_Region* region, uint64_t addr) {
  const uint32_t count = region->rangeCount_ < kRdescrMaxRanges ? region->rangeCount_ : kRdescrMaxRanges;
  const uint32_t decoded = region->decodedRangeCount_ < count ? region->decodedRangeCount_ : count;
  const int32_t at = FindInRun(region, 0, decoded, addr);
  return at >= 0 ? at : FindInRun(region, decoded, count, addr);
}

// Control leaves for a target the walk cannot follow: the flags are read there for all it
// knows.
constexpr uint32_t kUnknownTarget = QFX86_ATTR_INDIRECT_JUMP | QFX86_ATTR_INDIRECT_CALL |
                                    QFX86_ATTR_RETURN | QFX86_ATTR_FAR_OR_SYSTEM;

}  // namespace

bool armir_GuestFlagsLive(const rdescr_Region* region, uint64_t addr) {
  if (!region) return true;
  const int32_t at = FindRange(region, addr);
  if (at < 0) return true;
  uint32_t& state = region->rangeWords_[at];
  if (state == RDESCR_FLAGS_LIVE) return true;
  if (state == RDESCR_FLAGS_WRITTEN) return false;
  // Marking the range live first makes a walk that comes back to it answer true: a loop
  // keeps the flags.
  state = RDESCR_FLAGS_LIVE;
  // An undecoded range is one of the blocks the block translator's flags probes decoded
  // behind an exit (its bytes are copied and watched like the region's own), walked like
  // the region's code, or a jump table, which is no code.
  const rgnacq_GuestRange& range = region->ranges_[at];
  if (range.kind_ == RGNACQ_RANGE_UNDECODED && (region->rangeFlags_[at] & RDESCR_BLOCK_TABLE)) return true;
  const uint64_t end = range.last_ + 1;
  if (range.offset_ > region->copiedLength_ || region->copiedLength_ > kRdescrCodeCopySize ||
      end - range.first_ > region->copiedLength_ - range.offset_)
    return true;
  const uint8_t* code = region->code_ + range.offset_;
  for (uint64_t pc = range.first_; pc < end;) {
    qfx86_DecodedInsn insn;
    qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
    const uint64_t offset = pc - range.first_;
    if (qfx86_DecodeInstruction(&insn, code + offset, uint32_t(end - pc)) != QFX86_DECODE_OK)
      return true;
    const uint64_t next = pc + insn.length;
    if (insn.flagsRead & QFX86_FLAGS_ALL) return true;
    if ((insn.flagsWritten & QFX86_FLAGS_ALL) == QFX86_FLAGS_ALL) {
      state = RDESCR_FLAGS_WRITTEN;
      return false;
    }
    const uint32_t attrs = kQfx86FormAttrs[insn.form];
    if (attrs & kUnknownTarget) return true;
    if (attrs & (QFX86_ATTR_RELATIVE_BRANCH | QFX86_ATTR_DIRECT_CALL)) {
      if (armir_GuestFlagsLive(region, rdescr_RelativeTarget(insn, next))) return true;
      // jrcxz and loop read no flag and go on behind themselves too: so does the walk.
      if (insn.form != QFX86_JCXZ_JB && insn.form != QFX86_LOOP_JB) {
        state = RDESCR_FLAGS_WRITTEN;
        return false;
      }
    }
    pc = next;
  }
  if (armir_GuestFlagsLive(region, end)) return true;
  state = RDESCR_FLAGS_WRITTEN;
  return false;
}

// add, sub, and, or, xor, cmp and test of registers and immediates: every arithmetic flag
// written (AF left undefined by the logical ones) and nothing that could fault or stop.
static_assert(QFX86_XOR_ALIB == QFX86_ADD_EBGB + 44 && QFX86_CMP_ALIB == QFX86_CMP_EBGB + 8 &&
              QFX86_TEST_ALIB == QFX86_TEST_EBGB + 5);
bool armir_GuestWritesFlagsFirst(const rdescr_Region* region, uint64_t addr) {
  if (!region) return false;
  const int32_t at = FindRange(region, addr);
  if (at < 0) return false;
  const rgnacq_GuestRange& range = region->ranges_[at];
  if (range.kind_ == RGNACQ_RANGE_UNDECODED || range.offset_ > region->copiedLength_ ||
      region->copiedLength_ > kRdescrCodeCopySize || range.last_ + 1 - range.first_ > region->copiedLength_ - range.offset_)
    return false;
  qfx86_DecodedInsn insn;
  qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
  if (qfx86_DecodeInstruction(&insn, region->code_ + range.offset_, uint32_t(range.last_ + 1 - range.first_)) !=
      QFX86_DECODE_OK)
    return false;
  const uint32_t f = insn.form;
  const bool alu = f <= QFX86_XOR_ALIB || (f >= QFX86_CMP_EBGB && f <= QFX86_CMP_ALIB) ||
                   (f >= QFX86_TEST_EBGB && f <= QFX86_TEST_ALIB);
  return alu && !(insn.flags & QFX86_INSN_MEM);
}

uint32_t armir_Region::flagsLiveAtExit(const armir_Oper* oper) const {
  uint64_t target;
  switch (oper->opcode_) {
    case ARMIR_OP_LEAVE:
      if (oper->prev_ &&
          (oper->prev_->opcode_ == ARMIR_OP_CALL || oper->prev_->opcode_ == ARMIR_OP_DCALL))
        return 0;
      [[fallthrough]];
    case ARMIR_OP_CALL:
      if (!oper->srcs_ || !armir_IsLiteral(oper->srcs_->reg_)) return kAllGuestFlags;
      target = literalOf(oper->srcs_->reg_);
      return armir_GuestFlagsLive(source_, target) ? kAllGuestFlags : 0;
    default:
      return kAllGuestFlags;
  }
}
