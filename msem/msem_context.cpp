#include "msem/msem_context.h"

#include "mman/mman_hoststack.h"
#include "msem/msem_dumpentry.h"
#include "qlibc/qlibc_string.h"

// The memory manager's block and the guest context agree on where the return stack lies.
static_assert(kHostStackReturnStackLimitOffset == MSEM_BLK_RAS_AREA &&
              kHostStackReturnStackBaseOffset == MSEM_BLK_RAS_BASE);
// ... and on where the jump cache's victim slots lie and how many there are.
static_assert(offsetof(HostStack_t, jump_victim_) == MSEM_BLK_JDYN_VICTIM &&
              kHostStackJumpVictimEntries == MSEM_JUMP_VICTIM_ENTRIES);

void zor_ResetReturnStackPointer() {
  msem_GuestContext* ctx = msem_CurrentContext();
  ctx->ras_top_ = ctx->ras_base_ - sizeof(msem_HostGuestPair);
}

void zor_SetGuestRip(uint64_t rip) { msem_CurrentContext()->rip_ = rip; }
void zor_SaveAsyncExitLr(uint64_t lr) { msem_CurrentContext()->async_lr_ = lr; }
uint64_t zor_GetAsyncExitTarget() { return msem_CurrentContext()->async_target_; }
uint64_t zor_GetAsyncExitX0() { return msem_CurrentContext()->async_rip_; }

DBG_GUEST_STATE_DUMP_ENTRY()
