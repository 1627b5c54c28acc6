#include "msem/msem_context.h"

#include "qlibc/qlibc_string.h"

void msem_InitThreadArea(uintptr_t block, uint64_t rasResetEntry, const msem_ThreadArea* parent) {
  auto* area = reinterpret_cast<msem_ThreadArea*>(block + MSEM_BLOCK_CONTEXT);
  msem_GuestContext& ctx = area->context_;
  qlibc_memset(&ctx, 0, sizeof ctx);
  ctx.ras_base_ = block + MSEM_BLK_RAS_END;
  ctx.ras_limit_ = block + MSEM_BLK_RAS_AREA;
  auto* sentinel = reinterpret_cast<msem_HostGuestPair*>(ctx.ras_base_) - 1;
  sentinel->host_ = rasResetEntry;
  sentinel->guest_ = 0;
  ctx.ras_top_ = reinterpret_cast<uint64_t>(sentinel);
  if (parent != nullptr) {
    qlibc_memcpy(ctx.jdyn_cache_, parent->context_.jdyn_cache_, sizeof ctx.jdyn_cache_);
    qlibc_memcpy(ctx.cdyn_cache_, parent->context_.cdyn_cache_, sizeof ctx.cdyn_cache_);
  } else {
    // A tag that indexes a different slot can never equal a target looked up in its own.
    for (uint32_t i = 0; i < MSEM_BRANCH_CACHE_ENTRIES; ++i) {
      ctx.jdyn_cache_[i].guest_ = (uint64_t(i) * 4) ^ 0x7fc;
      ctx.cdyn_cache_[i].guest_ = (uint64_t(i) * 16) ^ 0x1ff0;
    }
  }
  area->exec_mode_ |= 1;
}

void zor_ResetReturnStackPointer() {
  msem_GuestContext* ctx = msem_CurrentContext();
  ctx->ras_top_ = ctx->ras_base_ - sizeof(msem_HostGuestPair);
}

void zor_SetGuestRip(uint64_t rip) { msem_CurrentContext()->rip_ = rip; }
void zor_SaveAsyncExitLr(uint64_t lr) { msem_CurrentContext()->async_lr_ = lr; }
uint64_t zor_GetAsyncExitTarget() { return msem_CurrentContext()->async_target_; }
uint64_t zor_GetAsyncExitX0() { return msem_CurrentContext()->async_rip_; }
