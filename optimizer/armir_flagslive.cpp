// Which guest flags an exit must leave valid: the guest code the exit goes to is decoded
// again, and the flags need materialising only when that code may read one before every
// arithmetic flag has been written.
#include "frontend/qfx86_decoder.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/rdescr_region.h"

namespace {

enum : uint32_t { kStateUnknown = 0, kStateLive = 1, kStateDead = 2 };

constexpr uint32_t kAllGuestFlags = 0x7D;

rdescr_Block* FindInRun(rdescr_Block* blocks, uint32_t n, uint64_t addr) {
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (blocks[mid].start_ < addr)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < n && blocks[lo].start_ == addr ? &blocks[lo] : nullptr;
}

rdescr_Block* FindBlock(const rdescr_Region* request, uint64_t addr) {
  uint32_t first = request->firstRun_ <= request->blockCount_ ? request->firstRun_
                                                              : request->blockCount_;
  if (rdescr_Block* b = FindInRun(request->blocks_, first, addr)) return b;
  return FindInRun(request->blocks_ + first, request->blockCount_ - first, addr);
}

uint64_t RelativeTarget(const qfx86_DecodedInsn& insn, uint64_t next) {
  uint64_t disp = 0;
  for (int i = insn.immLen - 1; i >= 0; --i) disp = (disp << 8) | insn.imm[i];
  if (insn.immLen > 0 && insn.immLen < 8) {
    const uint32_t bits = 8 * uint32_t(insn.immLen);
    if ((disp >> (bits - 1)) & 1) disp |= ~uint64_t(0) << bits;
  }
  uint64_t target = next + disp;
  if (insn.opSize == 4)
    target &= 0xFFFFFFFFu;
  else if (insn.opSize == 2)
    target &= 0xFFFFu;
  return target;
}

// Control leaves for a target the walk cannot follow: the flags are read there for all it
// knows.
constexpr uint32_t kUnknownTarget = QFX86_ATTR_INDIRECT_JUMP | QFX86_ATTR_INDIRECT_CALL |
                                    QFX86_ATTR_RETURN | QFX86_ATTR_FAR_OR_SYSTEM;

}  // namespace

bool armir_GuestFlagsLive(const rdescr_Region* request, uint64_t addr) {
  if (!request || !request->blocks_) return true;
  rdescr_Block* block = FindBlock(request, addr);
  if (!block) return true;
  if (block->state_ == kStateLive) return true;
  if (block->state_ == kStateDead) return false;
  // Marking the block live first makes a walk that comes back to it answer true: a loop
  // keeps the flags.
  block->state_ = kStateLive;
  if (block->codeOffset_ > request->codeSize_ ||
      block->end_ - block->start_ > request->codeSize_ - block->codeOffset_)
    return true;
  const uint8_t* code = request->code_ + block->codeOffset_;
  for (uint64_t pc = block->start_; pc < block->end_;) {
    qfx86_DecodedInsn insn;
    qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
    const uint64_t offset = pc - block->start_;
    if (qfx86_DecodeInstruction(&insn, code + offset, uint32_t(block->end_ - pc)) !=
        QFX86_DECODE_OK)
      return true;
    const uint64_t next = pc + insn.length;
    if (insn.flagsRead & QFX86_FLAGS_ALL) return true;
    if ((insn.flagsWritten & QFX86_FLAGS_ALL) == QFX86_FLAGS_ALL) {
      block->state_ = kStateDead;
      return false;
    }
    const uint32_t attrs = kQfx86FormAttrs[insn.form];
    if (attrs & kUnknownTarget) return true;
    if (attrs & (QFX86_ATTR_RELATIVE_BRANCH | QFX86_ATTR_DIRECT_CALL)) {
      if (armir_GuestFlagsLive(request, RelativeTarget(insn, next))) return true;
      block->state_ = kStateDead;
      return false;
    }
    pc = next;
  }
  if (armir_GuestFlagsLive(request, block->end_)) return true;
  block->state_ = kStateDead;
  return false;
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
