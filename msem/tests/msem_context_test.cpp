// The thread area as a new block gets it, and the accessors that find it from the stack.
#include <stdlib.h>
#include <string.h>

#include "tests/support/zt_test.h"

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
