#include "msem/msem_segment.h"

#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "qlog/qlog.h"
#include "msem/msem_exception.h"

namespace {

// The records are not evenly spaced (CS carries a fourth word), so they are picked by name.
msem_SegmentRecord* Record(uint64_t index) {
  msem_GuestContext* ctx = msem_CurrentContext();
  switch (index) {
    case kMsemSegmentEs: return &ctx->es_;
    case kMsemSegmentCs: return &ctx->cs_;
    case kMsemSegmentSs: return &ctx->ss_;
    case kMsemSegmentDs: return &ctx->ds_;
    case kMsemSegmentFs: return &ctx->fs_;
    case kMsemSegmentGs: return &ctx->gs_;
    default: break;
  }
  zor_Error("msemx86_mem", __LINE__, "qfx86: unknown segment index %d\n", int(index));
}

}  // namespace

uint64_t msemx86_SegmentBase(uint64_t index) { return Record(index)->base_; }

uint64_t msemx86_SegmentOperand(uint64_t index, uint64_t offset, uint64_t size) {
  const msem_SegmentRecord* seg = Record(index);
  // offset + size - 1 may wrap past 2^64 only for offsets no limit admits.
  if (offset + (size - 1) < offset || offset + (size - 1) > seg->limit_)
    trap_RaiseGuestException(kMsemVectorGp, 0);
  return seg->base_ + offset;
}
uint64_t msemx86_SegmentLimit(uint64_t index) { return Record(index)->limit_; }

uint64_t msemx86_StackReadAt(uint64_t offset, uint64_t size) {
  uint64_t v = 0;
  __builtin_memcpy(&v, reinterpret_cast<const void*>(msemx86_SegmentOperand(kMsemSegmentSs, offset, size)),
                   size);  // little-endian: the low bytes of v
  return v;
}

void msemx86_StackWriteAt(uint64_t offset, uint64_t value, uint64_t size) {
  __builtin_memcpy(reinterpret_cast<void*>(msemx86_SegmentOperand(kMsemSegmentSs, offset, size)), &value,
                   size);
}

void msemx86_SetStackSized(uint64_t* reg, uint64_t value) {
  switch (msem_CurrentContext()->sp_mask_) {
    case 0xFFFF: *reg = (*reg & ~uint64_t(0xFFFF)) | (value & 0xFFFF); return;
    case 0xFFFFFFFF: *reg = value & 0xFFFFFFFF; return;
    case ~uint64_t(0): *reg = value; return;
    default: break;
  }
  zor_Error("msemx86_ocpoperands", __LINE__, "Unknown stack size.");
}

uint64_t msemx86_StackPop(uint64_t size) {
  msem_GuestContext* ctx = msem_CurrentContext();
  uint64_t& rsp = ctx->gpr_[4];
  const uint64_t v = msemx86_StackReadAt(rsp & ctx->sp_mask_, size);
  msemx86_SetStackSized(&rsp, rsp + size);
  return v;
}

void msemx86_StackPush(uint64_t value, uint64_t size) {
  msem_GuestContext* ctx = msem_CurrentContext();
  uint64_t& rsp = ctx->gpr_[4];
  const uint64_t top = rsp - size;
  msemx86_StackWriteAt(top & ctx->sp_mask_, value, size);
  msemx86_SetStackSized(&rsp, top);
}

DBG_GUEST_STATE_DUMP_ENTRY()
