// The interpreter's entry: acquisition of the trace at RIP, its QIR from the front end, and
// the run inside the translated-code gate.
#include "cache/tc_gate.h"
#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_tables.h"
#include "lkvbase/lkv_mman.h"
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_interp.h"
#include "msem/msem_sse.h"
#include "qlog/qlog.h"
#include "regions/rgnacq_acquire.h"
#include "msem/msem_exception.h"
#include "tsp/tsp_model.h"

namespace {

constexpr uint32_t kVectorDebug = 1;

// Whether the run left the trace's only block by its last instruction, a relative jump or
// conditional jump taken backward (to rip, at or before the jump): a loop's back edge.
bool LeftByABackEdge(const rgnacq_Trace& trace, uint64_t rip) {
  const rgnacq_TraceBlock& b = trace.blocks_[0];
  if (trace.blockCount_ != 1 || b.insnCount_ == 0) return false;
  const qfx86_DecodedInsn& last = b.insns_[b.insnCount_ - 1];
  const uint64_t at = b.last_ + 1 - last.length;
  const uint32_t attrs = last.form < QFX86_FORM_COUNT ? kQfx86FormAttrs[last.form] : 0;
  return (attrs & QFX86_ATTR_RELATIVE_BRANCH) != 0 && (attrs & QFX86_ATTR_DIRECT_CALL) == 0 && rip <= at;
}

}  // namespace

int msem_InterpretTrace(uint64_t guestAddr) {
  msem_ThreadArea* area = msem_CurrentThreadArea();
  msem_GuestContext* ctx = &area->context_;
  // The decoder's defaults as the translation driver sets them: 64-bit code at the CS base.
  const rgnacq_DecodeMode mode{kQfx86Mode64, uint32_t(ctx->cs_.base_)};
  rgnacq_TraceBuffers buffers;
  rgnacq_Trace trace{};
  trace.buffers_ = &buffers;
  const bool single = area->single_step_ != 0 || area->interpret_ == kMsemInterpretOneInsn;
  const bool firstRun = !single && area->interpret_ == kMsemInterpretFirstRun;
  tsp_AcquireLock(gLkvGuestMman.lock_, __FILE__, __LINE__);
  bool acquired = firstRun ? rgnacq_AcquireFirstBlock(&trace, guestAddr, &mode)
                           : rgnacq_AcquireBlock(&trace, guestAddr, &mode, single);
  // Code the guest may write is left to translation, whose write protection sees a store
  // into the block being run (the interpreter would run the bytes it decoded before), and so
  // is the vsyscall page, whose bytes are the runtime's copy, not at the guest address.
  // The usual answer comes from the one record that holds the whole block, the record of
  // its first byte the acquisition has just looked up; else each page is asked.
  const lkv_Vma* record = acquired && firstRun ? gLkvGuestMman.findVmaContaining(guestAddr) : nullptr;
  const bool readOnly = record != nullptr && (record->prot & LKV_PROT_WRITE) == 0 &&
                        trace.blocks_[0].last_ < record->end && trace.blocks_[0].last_ < kLkvVsyscallPage;
  for (uint32_t i = 0; acquired && firstRun && !readOnly && i < trace.page_count_; ++i)
    if (trace.pages_[i] == kLkvVsyscallPage ||
        gLkvGuestMman.getAccessibleLength(trace.pages_[i], trace.pages_[i], LKV_PROT_WRITE) != 0)
      acquired = false;
  // Elsewhere a store into the trace being run (no write protection sees it where nothing of
  // the page is translated, as in interpret-only runs) takes effect at the next instruction,
  // as x86 runs it: a trace on a page the guest may write is checked code, its bytes compared
  // again after each instruction that may write memory. One instruction alone needs none.
  bool writable = false;
  for (uint32_t i = 0; acquired && !firstRun && !single && !writable && i < trace.page_count_; ++i)
    writable = trace.pages_[i] != kLkvVsyscallPage &&
               gLkvGuestMman.getAccessibleLength(trace.pages_[i], trace.pages_[i], LKV_PROT_WRITE) != 0;
  tsp_ReleaseLock(gLkvGuestMman.lock_);
  if (!acquired) return 0;
  if (writable && trace.checkCode_ == 0) {
    trace.checkCode_ = 1;
    __builtin_memset(buffers.work_, 0, sizeof buffers.work_);  // no byte left out of the checks
  }

  qir_Block block;
  qir_ResetBlock(&block);
  block.guestStart_ = guestAddr;
  block.flat_ = area->exec_mode_ & 1;
  qfx86_TraceToQir(&block, &trace);
  if (qir_BlockFailures(&block) != 0)
    zor_Error(kMsemInterpSource, __LINE__, "The QIR of the trace at 0x%llx does not fit its block\n",
              static_cast<unsigned long long>(guestAddr));

  msem_InterpState state;
  state.block_ = &block;
  state.trace_ = &trace;
  __builtin_memset(state.args_, 0, sizeof state.args_);
  state.lastResult_ = 0;
  state.trapFlag_ = 0;

  // From here on the thread counts as running guest code, as in translated code.
  tc_EnterTranslatedMode();
  const msem_InterpExit exit = msem_InterpRunBlock(&state);
  // The exception flags the run raised are in the host FPSR, which the dispatcher clears
  // when it goes back to translated code: they go into MXCSR and the status word now.
  msemx86_SplitHostFlags();
  if (exit == msem_InterpExit::kSingleStep) {
    // rip_ is at the next instruction; the trap path leaves the gate itself.
    trap_RaiseGuestException(kVectorDebug, 0);
  }
  area->interpret_ = 0;
  tc_LeaveTranslatedMode();
  return firstRun && LeftByABackEdge(trace, ctx->rip_) ? 2 : 1;
}

DBG_GUEST_STATE_DUMP_ENTRY()
