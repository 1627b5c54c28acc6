#include "msem/msem_segmentation.h"

#include "apl/apl_statics.h"
#include "lkvbase/lkv_x86segments.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_eflags.h"
#include "msem/msem_segment.h"
#include "qlog/qlog.h"
#include "msem/msem_exception.h"

namespace {

constexpr uint32_t kVectorNp = 11, kVectorSs = 12;

msem_SegmentRecord* Record(msem_GuestContext* ctx, uint64_t index) {
  switch (index) {
    case kMsemSegmentEs: return &ctx->es_;
    case kMsemSegmentCs: return &ctx->cs_;
    case kMsemSegmentSs: return &ctx->ss_;
    case kMsemSegmentDs: return &ctx->ds_;
    case kMsemSegmentFs: return &ctx->fs_;
    case kMsemSegmentGs: return &ctx->gs_;
    default: return nullptr;
  }
}

lkv_SegmentDescriptor Descriptor(uint64_t selector) {
  const uint32_t s = uint32_t(selector);
  return lkv_GetSegmentDescriptor(lkv_CurrentThreadGdt(), &s);
}

uint64_t TypeOf(const lkv_SegmentDescriptor& d) {
  return (uint64_t(lkv_DescContents(d.flags_)) << 2) | (uint64_t(((d.flags_ >> 3) & 1) ^ 1) << 1);
}

}  // namespace

void msemx86_WriteSegmentRegister(uint64_t index, uint64_t selector, uint64_t base, uint64_t limit,
                                  uint64_t type) {
  msem_ThreadArea* area = msem_CurrentThreadArea();
  msem_GuestContext* ctx = &area->context_;
  msem_SegmentRecord* r = Record(ctx, index);
  if (r == nullptr)
    zor_Error("msemx86_segmentation_lkv", __LINE__, "Attempted to write into an unknown segment register.\n");
  ctx->seg_sel_[index] = selector;
  *r = {base, limit, type};
  const uint64_t code = gAplLdt.default_selectors_[0] >> 3, data = gAplLdt.default_selectors_[1] >> 3;
  // 64-bit code ignores the bases and limits of DS, ES and SS (null selectors included).
  const bool longCode = (Descriptor(ctx->seg_sel_[kMsemSegmentCs]).flags_ & kLkvDescLm) != 0;
  const bool flat = (ctx->seg_sel_[kMsemSegmentCs] >> 3) == code &&
                    (longCode || ((ctx->seg_sel_[kMsemSegmentEs] >> 3) == data &&
                                  (ctx->seg_sel_[kMsemSegmentSs] >> 3) == data &&
                                  (ctx->seg_sel_[kMsemSegmentDs] >> 3) == data));
  if (flat != ((area->exec_mode_ & 1) != 0)) {
    // Translations are tagged by mode, and the return stack and branch caches hold
    // translations of the old mode: none of them may be reached from the new one.
    area->exec_mode_ = (area->exec_mode_ & ~1u) | (flat ? 1u : 0u);
    ctx->ras_top_ = ctx->ras_base_ - 16;
    mman_ResetBranchCaches(HostStack_t::current());
  }
}

void msemx86_SetupSSSpecialData(uint64_t index, uint64_t selector) {
  const lkv_SegmentDescriptor d = Descriptor(selector);
  msemx86_WriteSegmentRegister(index, selector, 0, ~0ull, TypeOf(d));
  msem_GuestContext* ctx = msem_CurrentContext();
  if (index == kMsemSegmentSs) {
    if (!(d.flags_ & kLkvDescSeg32))
      zor_Error("msemx86_segmentation_lkv", __LINE__, "msemx86_SetupSSSpecialData:  !is_32_bit\n");
    ctx->sp_mask_ = 0xFFFFFFFFull;
  } else if (index == kMsemSegmentCs) {
    const bool is_16_bit = !(d.flags_ & (kLkvDescSeg32 | kLkvDescLm));
    ctx->cs_16bit_ = is_16_bit ? 1 : 0;
    ZOR_ASSERT(!is_16_bit, "Only 16 bit");
  }
}

namespace {

// The checks of a far transfer's target selector, made before anything is committed: a
// present code segment. A return may not go to a more privileged level (RPL below 3); a
// jump or call may name one, and runs at the current level all the same (the selector
// loaded carries RPL 3).
uint32_t CheckedCodeSelector(uint64_t selector, bool isReturn = true) {
  const uint32_t s = uint32_t(selector) & 0xFFFF;
  // A null selector faults with error code 0, every other check with the selector's.
  if ((s & ~3u) == 0) trap_RaiseGuestException(kMsemVectorGp, 0);
  const uint32_t code = msem_SelectorErrorCode(s);
  if ((isReturn && (s & 3) != 3) || !lkv_IsKnownSelector(s)) trap_RaiseGuestExceptionCode(kMsemVectorGp, 0, code);
  const lkv_SegmentDescriptor d = Descriptor(s);
  if ((lkv_DescContents(d.flags_) & 2) == 0) trap_RaiseGuestExceptionCode(kMsemVectorGp, 0, code);
  if (d.flags_ & kLkvDescNotPresent) trap_RaiseGuestExceptionCode(kVectorNp, 0, code);
  return s | 3;
}

bool CodeIs64Bit(const msem_GuestContext* ctx) {
  return (Descriptor(ctx->seg_sel_[kMsemSegmentCs]).flags_ & kLkvDescLm) != 0;
}

// The stack pointer's width: all 64 bits in 64-bit code, whatever SS says.
uint64_t StackMask(const msem_GuestContext* ctx) { return CodeIs64Bit(ctx) ? ~0ull : ctx->sp_mask_; }

// The n-byte stack slot i places above the stack pointer (negative: below it).
uint64_t StackSlot(const msem_GuestContext* ctx, int64_t i, uint64_t n) {
  const uint64_t mask = StackMask(ctx);
  return ((ctx->gpr_[4] & mask) + uint64_t(i) * n) & mask;
}

}  // namespace

void msemx86_SetupCS(uint64_t selector) {
  msemx86_SetupSSSpecialData(kMsemSegmentCs,
                             CheckedCodeSelector(selector & 0xFFFF, (selector & kMsemSetupCsJump) == 0));
}

// Both far transfers check everything and write the stack before they load CS, so a fault
// leaves CS, RSP and RIP as the instruction found them.
void msemx86_Callf(uint64_t selector, uint64_t offset, uint64_t n) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t returnOffset = ctx->rip_ + ctx->mcall_arg4_ - ctx->cs_.base_;
  const uint32_t s = CheckedCodeSelector(selector, false);
  msemx86_StackWriteAt(StackSlot(ctx, -1, n), ctx->seg_sel_[kMsemSegmentCs], n);
  msemx86_StackWriteAt(StackSlot(ctx, -2, n), returnOffset, n);
  if (CodeIs64Bit(ctx))
    ctx->gpr_[4] -= 2 * n;
  else
    msemx86_SetStackSized(&ctx->gpr_[4], (ctx->gpr_[4] & ctx->sp_mask_) - 2 * n);
  msemx86_SetupSSSpecialData(kMsemSegmentCs, s);
  ctx->rip_ = ctx->cs_.base_ + offset;
}

void msemx86_Iret(uint64_t n) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t offset = msemx86_StackReadAt(StackSlot(ctx, 0, n), n);
  const uint64_t cs = msemx86_StackReadAt(StackSlot(ctx, 1, n), n);
  const uint64_t flags = msemx86_StackReadAt(StackSlot(ctx, 2, n), n);
  // A 64-bit code segment always takes the stack pointer and SS from the frame as well.
  const bool wide = CodeIs64Bit(ctx);
  uint64_t newRsp = 0, ss = 0;
  if (wide) {
    newRsp = msemx86_StackReadAt(StackSlot(ctx, 3, n), n);
    ss = msemx86_StackReadAt(StackSlot(ctx, 4, n), n) & 0xFFFF;
    if ((ss & ~3ull) == 0) trap_RaiseGuestException(kMsemVectorGp, 0);
    if ((ss & 3) != 3 || !lkv_IsKnownSelector(uint32_t(ss)))
      trap_RaiseGuestExceptionCode(kMsemVectorGp, 0, msem_SelectorErrorCode(ss));
  }
  const uint32_t s = CheckedCodeSelector(cs);
  msemx86_SetupSSSpecialData(kMsemSegmentCs, s);
  // A 16-bit frame holds only the low half of the flags.
  msemx86_SetFullFlags(n == 2 ? (msemx86_GetFullFlags() & ~0xFFFFull) | flags : flags);
  if (wide) {
    // The stack of 64-bit code stays 64-bit whatever SS names.
    if (ss != ctx->seg_sel_[kMsemSegmentSs]) msemx86_SetSreg(kMsemSegmentSs, ss);
    ctx->sp_mask_ = ~0ull;
    ctx->gpr_[4] = newRsp;
  } else {
    msemx86_SetStackSized(&ctx->gpr_[4], (ctx->gpr_[4] & ctx->sp_mask_) + 3 * n);
  }
  ctx->rip_ = ctx->cs_.base_ + offset;
}

void msemx86_SetSreg(uint64_t index, uint64_t selector) {
  const uint32_t s = uint32_t(selector) & 0xFFFF;
  if ((s & ~3u) == 0) {
    if (index == kMsemSegmentCs)
      zor_Error("msemx86_segmentation_lkv", __LINE__, "msemx86_SetupNullSelector: inreachable\n");
    if (index == kMsemSegmentSs) trap_RaiseGuestException(kMsemVectorGp, 0);
    // 64-bit code takes a null DS or ES as flat: the routines that address operands through
    // them see no limit.
    msemx86_WriteSegmentRegister(index, 0, 0, CodeIs64Bit(msem_CurrentContext()) ? ~0ull : 0, 0);
    return;
  }
  const uint32_t code = msem_SelectorErrorCode(s);
  if (!lkv_IsKnownSelector(s)) trap_RaiseGuestExceptionCode(kMsemVectorGp, 0, code);
  // SS takes only a selector of the current privilege level (RPL 3).
  if (index == kMsemSegmentSs && (s & 3) != 3) trap_RaiseGuestExceptionCode(kMsemVectorGp, 0, code);
  const lkv_SegmentDescriptor d = Descriptor(s);
  if (d.flags_ & kLkvDescNotPresent)
    trap_RaiseGuestExceptionCode(index == kMsemSegmentSs ? kVectorSs : kVectorNp, 0, code);
  if (index == kMsemSegmentCs) trap_RaiseGuestException(kMsemVectorUd, 0);
  // SS takes only a writable data segment.
  if (index == kMsemSegmentSs &&
      ((d.entry_number_ == 0 && d.base_addr_ == 0 && d.limit_ == 0) ||
       (lkv_DescContents(d.flags_) & 2) != 0 || (d.flags_ & kLkvDescReadExecOnly) != 0))
    trap_RaiseGuestExceptionCode(kMsemVectorGp, 0, code);
  msemx86_SetupSSSpecialData(index, s);
}

void msemx86_VerrVerw(uint64_t selector, uint64_t isRead) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint32_t s = uint32_t(selector) & 0xFFFF;
  if ((s & ~3u) == 0 || !lkv_IsKnownSelector(s)) {
    ctx->zf_ = 0;
    return;
  }
  const lkv_SegmentDescriptor d = Descriptor(s);
  const uint32_t contents = lkv_DescContents(d.flags_);
  const bool writable = !(d.flags_ & kLkvDescReadExecOnly);
  if (contents >= 2) {
    if (contents == 2 && (s & 3) != 3) ctx->zf_ = 0;
    else ctx->zf_ = isRead ? (writable ? 1 : 0) : 0;
  } else {
    ctx->zf_ = isRead ? 1 : (writable ? 1 : 0);
  }
}

uint64_t msemx86_Arpl(uint64_t source, uint64_t destination) {
  msem_GuestContext* ctx = msem_CurrentContext();
  if ((destination & 3) < (source & 3)) {
    ctx->zf_ = 1;
    return (destination & 0xFFFC) | (source & 3);
  }
  ctx->zf_ = 0;
  return destination & 0xFFFF;
}

void msemx86_Lar() { zor_Error("msemx86_segmentation_lkv", __LINE__, "msemx86_Lar: unsupported"); }
void msemx86_Lsl() { zor_Error("msemx86_segmentation_lkv", __LINE__, "msemx86_Lsl: unsupported"); }
uint64_t msemx86_GetLdtSel() { return kLkvLdtSelector; }
uint64_t msemx86_GetTssSel() { return kLkvTssSelector; }

DBG_GUEST_STATE_DUMP_ENTRY()
