#include "msem/msem_segment.h"

#include "debug/dbg_dumphook.h"
#include "msem/msem_context.h"
#include "qlog/qlog.h"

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
uint64_t msemx86_SegmentLimit(uint64_t index) { return Record(index)->limit_; }

DBG_GUEST_STATE_DUMP_ENTRY()
