// The thread area as a new block gets it, and the accessors that find it from the stack.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "msem/msem_context.h"

#if defined(__aarch64__)
#include "mman/mman_hoststack.h"

// The thread area sits where the host-stack manager's block puts it, and the bytes it
// leaves opaque cover what that manager keeps there (held locks, errno).
static_assert(kHostStackThreadBlockOffset == MSEM_BLOCK_CONTEXT);
static_assert(kHostStackBlockSize == MSEM_BLOCK_SIZE);
static_assert(kHostStackHeldLocksOffset >= MSEM_BLOCK_CONTEXT + offsetof(msem_ThreadArea, owner7d0d8_));
static_assert(kHostStackHeldLockCountOffset + 4 <=
              MSEM_BLOCK_CONTEXT + offsetof(msem_ThreadArea, pending_lock_));
static_assert(kHostStackErrnoOffset >= MSEM_BLOCK_CONTEXT + offsetof(msem_ThreadArea, owner7d52e_));
static_assert(kHostStackErrnoOffset + 4 <= MSEM_BLOCK_CONTEXT + offsetof(msem_ThreadArea, fcb_));
#endif

namespace {

// A block of our own (not the one the tests run on), aligned like the real ones.
struct Block {
  uintptr_t base_;
  Block() {
    void* p = aligned_alloc(MSEM_BLOCK_SIZE, MSEM_BLOCK_SIZE);
    memset(p, 0xa5, MSEM_BLOCK_SIZE);
    base_ = reinterpret_cast<uintptr_t>(p);
  }
  ~Block() { free(reinterpret_cast<void*>(base_)); }
  msem_ThreadArea* area() { return reinterpret_cast<msem_ThreadArea*>(base_ + MSEM_BLOCK_CONTEXT); }
};

TEST(ThreadArea, NewBlockHasAnEmptyReturnStackAndCachesThatNeverHit) {
  Block b;
  msem_InitThreadArea(b.base_, 0xdead0, nullptr);
  msem_GuestContext& ctx = b.area()->context_;
  EXPECT_EQ(ctx.ras_base_, b.base_ + 0x7d000);
  EXPECT_EQ(ctx.ras_limit_, b.base_ + 0x7b000);
  EXPECT_EQ(ctx.ras_top_, b.base_ + 0x7d000 - 16);
  const auto* sentinel = reinterpret_cast<const msem_HostGuestPair*>(ctx.ras_top_);
  EXPECT_EQ(sentinel->host_, 0xdead0u);
  EXPECT_EQ(sentinel->guest_, 0u);
  EXPECT_EQ(ctx.flags_opcode_ | ctx.rip_ | ctx.cf_ | ctx.zf_ | ctx.mcall_arg4_, 0u);
  EXPECT_EQ(b.area()->exec_mode_ & 1, 1u);
  // Whatever the target, the slot it indexes holds a different address.
  for (uint64_t target = 0; target < 0x40000; target += 1) {
    ASSERT_NE(ctx.jdyn_cache_[msem_JumpCacheIndex(target)].guest_, target);
    ASSERT_NE(ctx.cdyn_cache_[msem_CallCacheIndex(target)].guest_, target);
  }
  for (uint64_t target : {0x401000ull, 0x7fffffffe000ull, ~0ull, 0x1ff0ull, 0x7fcull}) {
    EXPECT_NE(ctx.jdyn_cache_[msem_JumpCacheIndex(target)].guest_, target);
    EXPECT_NE(ctx.cdyn_cache_[msem_CallCacheIndex(target)].guest_, target);
  }
}

TEST(ThreadArea, ChildCopiesItsParentsCaches) {
  Block parent, child;
  msem_InitThreadArea(parent.base_, 1, nullptr);
  parent.area()->context_.jdyn_cache_[5] = {0x1234, 0x4014};
  parent.area()->context_.cdyn_cache_[7] = {0x5678, 0x4070};
  msem_InitThreadArea(child.base_, 1, parent.area());
  EXPECT_EQ(child.area()->context_.jdyn_cache_[5].host_, 0x1234u);
  EXPECT_EQ(child.area()->context_.cdyn_cache_[7].guest_, 0x4070u);
  EXPECT_EQ(memcmp(child.area()->context_.jdyn_cache_, parent.area()->context_.jdyn_cache_,
                   sizeof parent.area()->context_.jdyn_cache_), 0);
  EXPECT_EQ(child.area()->context_.ras_base_, child.base_ + 0x7d000);
}

#if defined(__aarch64__)
TEST(ThreadArea, AccessorsUseTheCallingThreadsBlock) {
  msem_GuestContext* ctx = msem_CurrentContext();
  ctx->ras_base_ = 0x10000;
  ctx->ras_top_ = 0x800;
  zor_ResetReturnStackPointer();
  EXPECT_EQ(ctx->ras_top_, 0x10000u - 16);
  zor_SetGuestRip(0x401234);
  EXPECT_EQ(ctx->rip_, 0x401234u);
  zor_SaveAsyncExitLr(0x77);
  EXPECT_EQ(ctx->async_lr_, 0x77u);
  ctx->async_target_ = 0x88;
  ctx->async_rip_ = 0x99;
  EXPECT_EQ(zor_GetAsyncExitTarget(), 0x88u);
  EXPECT_EQ(zor_GetAsyncExitX0(), 0x99u);
  ctx->ras_base_ = ctx->ras_top_ = 0;
}
#endif

}  // namespace
