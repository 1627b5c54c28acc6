#include "msem/msem_eflags.h"

#include "ir/msem_calcflags.h"
#include "ir/qir_tables.h"
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_segment.h"
#include "qlog/qlog.h"

uint64_t msemx86_GetFullFlags() {
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint32_t code = uint32_t(ctx->flags_opcode_);
  if (code != 0)
    kCalcFlagsTable.materialise_[code](ctx->flags_arg1_, ctx->flags_arg2_, kQirX86Flags);
  ctx->flags_opcode_ = 0;
  return kMsemEflagsFixed | uint64_t(ctx->cf_) | uint64_t(ctx->pf_) << 2 |
         uint64_t(ctx->af_) << 4 | uint64_t(ctx->zf_) << 6 | uint64_t(ctx->sf_) << 7 |
         uint64_t(ctx->eflags_d_ != 0) << 10 | uint64_t(ctx->of_) << 11 | ctx->eflags_other_;
}

void msemx86_SetFullFlags(uint64_t value) {
  msem_ThreadArea* area = msem_CurrentThreadArea();
  msem_GuestContext* ctx = &area->context_;
  ctx->eflags_d_ = (value >> 10) & 1;
  ctx->cf_ = value & 1;
  ctx->pf_ = (value >> 2) & 1;
  ctx->af_ = (value >> 4) & 1;
  ctx->zf_ = (value >> 6) & 1;
  ctx->sf_ = (value >> 7) & 1;
  ctx->of_ = (value >> 11) & 1;
  area->single_step_ = (value >> 8) & 1;
  // No privilege check: every guest may set TF, AC and ID; IF always reads as set.
  ctx->eflags_other_ = (value & kMsemEflagsOtherKept) | kMsemEflagsIf;
  ctx->flags_opcode_ = 0;
}

void msemx86_Popf(uint64_t value) { msemx86_SetFullFlags(value); }

void msemx86_Sahf() {
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t rax = ctx->gpr_[0];
  ctx->cf_ = (rax >> 8) & 1;
  ctx->pf_ = (rax >> 10) & 1;
  ctx->af_ = (rax >> 12) & 1;
  ctx->zf_ = (rax >> 14) & 1;
  ctx->sf_ = (rax >> 15) & 1;
}

namespace {

struct RotateSetup {
  uint32_t width_;
  uint32_t count_;  // after masking and, for 8 and 16 bits, the modulo
  uint64_t value_;  // truncated to the width
  uint64_t mask_;
};

RotateSetup PrepareRotate(uint64_t value, uint64_t count, uint64_t size) {
  RotateSetup s;
  s.width_ = uint32_t(size) * 8;
  s.mask_ = s.width_ >= 64 ? ~uint64_t(0) : (uint64_t(1) << s.width_) - 1;
  s.count_ = uint32_t(count) & (size == 8 ? 0x3f : 0x1f);
  if (size == 1) s.count_ %= 9;
  if (size == 2) s.count_ %= 17;
  s.value_ = value & s.mask_;
  return s;
}

}  // namespace

uint64_t msemx86_RclReg(uint64_t value, uint64_t count, uint64_t size) {
  const RotateSetup s = PrepareRotate(value, count, size);
  const uint32_t c = s.count_, w = s.width_;
  if (c == 0) return s.value_;
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t cin = ctx->cf_ & 1;
  uint64_t r = (s.value_ << c) | (cin << (c - 1));
  if (c > 1) r |= s.value_ >> (w + 1 - c);
  r &= s.mask_;
  const uint8_t cf = (s.value_ >> (w - c)) & 1;
  if (c == 1) ctx->of_ = cf ^ uint8_t((r >> (w - 1)) & 1);
  ctx->cf_ = cf;
  return r;
}

uint64_t msemx86_RcrReg(uint64_t value, uint64_t count, uint64_t size) {
  const RotateSetup s = PrepareRotate(value, count, size);
  const uint32_t c = s.count_, w = s.width_;
  if (c == 0) return s.value_;
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t cin = ctx->cf_ & 1;
  uint64_t r = (s.value_ >> c) | (cin << (w - c));
  if (c > 1) r |= s.value_ << (w + 1 - c);
  r &= s.mask_;
  if (c == 1) ctx->of_ = uint8_t((s.value_ >> (w - 1)) & 1) ^ uint8_t(cin);
  ctx->cf_ = (s.value_ >> (c - 1)) & 1;
  return r;
}

namespace {

uint8_t* SegmentOperand(uint64_t offset, uint64_t segment, uint64_t size) {
  return reinterpret_cast<uint8_t*>(msemx86_SegmentOperand(segment, offset, size));
}

uint64_t LoadGuest(const uint8_t* p, uint64_t size) {
  uint64_t v = 0;
  __builtin_memcpy(&v, p, size);  // little-endian: the low bytes of v
  return v;
}

template <bool Right>
void RotateMem(uint64_t offset, uint64_t segment, uint64_t count) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t size = ctx->mcall_arg4_;
  if (size != 1 && size != 2 && size != 4 && size != 8)
    zor_Error("msemx86_eflags", __LINE__, "Rotate through carry of %llu bytes\n",
              static_cast<unsigned long long>(size));
  const uint64_t value = LoadGuest(SegmentOperand(offset, segment, size), size);
  if (PrepareRotate(value, count, size).count_ == 0) return;
  // Compute on copies of CF and OF so that a fault at the store leaves the flags alone.
  const uint8_t cf = ctx->cf_, of = ctx->of_;
  const uint64_t r = Right ? msemx86_RcrReg(value, count, size) : msemx86_RclReg(value, count, size);
  const uint8_t new_cf = ctx->cf_, new_of = ctx->of_;
  ctx->cf_ = cf;
  ctx->of_ = of;
  // The segment may have changed under a signal handler between load and store: check again.
  __builtin_memcpy(SegmentOperand(offset, segment, size), &r, size);
  ctx->cf_ = new_cf;
  ctx->of_ = new_of;
}

}  // namespace

void msemx86_RclMem(uint64_t offset, uint64_t segment, uint64_t count) {
  RotateMem<false>(offset, segment, count);
}

void msemx86_RcrMem(uint64_t offset, uint64_t segment, uint64_t count) {
  RotateMem<true>(offset, segment, count);
}

DBG_GUEST_STATE_DUMP_ENTRY()
