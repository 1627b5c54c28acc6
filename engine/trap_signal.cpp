#include "engine/trap_signal.h"

#include "apl/apl_statics.h"
#include "cache/tc_async.h"
#include "cache/tc_cache.h"
#include "cache/tc_diaghooks.h"
#include "cache/tc_dispatch.h"
#include "cache/tc_events.h"
#include "defs/msem_macrocall.h"
#include "defs/trap_ldstoverflow.h"
#include "defs/trap_orderedldst.h"
#include "engine/cb_load.h"
#include "lkv/lkv_signals.h"
#include "lkv/lkv_xlatcalls.h"
#include "lkvbase/lkv_mman.h"
#include "mapper/qbarm_mapblock.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_regcache.h"
#include "msem/msem_context.h"
#include "msem/msem_rep.h"
#include "option/option.h"
#include "qlibc/qlibc_setjmp.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "regions/rgnacq_profiler.h"
#include "regions/rgnacq_transmitter.h"
#include "tp/tp_real.h"
#include "trap/trap_insn.h"
#include "trap/trap_storm.h"
#include "tsp/tsp_model.h"

namespace {

constexpr int kSigIll = 4, kSigBus = 7, kSigSegv = 11, kSigInt = 2, kSigUrg = 23,
              kSigVtalrm = 26;
constexpr uint32_t kSkipWord = 0xE7F01FFF, kCctestWord = kTcCctestTrapWord;
constexpr uint32_t kEsrClassDataAbort = 0x24;
constexpr uint64_t kGuestAddr32Limit = 0x100000000ull;

msem_ThreadArea* Thread() { return msem_CurrentThreadArea(); }
tc_InternalEvents* Events() { return tc_EventsOf(lkv_CurrentSignalState()); }

bool AnyEvent(const tc_InternalEvents* e) {
  return e->ev_leave_code_ | e->ev_profile_full_ | e->ev_opt_reply_ | e->ev_retranslate_ |
         e->ev_perfmap_flush_ | e->ev_cctest_ | e->ev_multi_access_fault_ | e->code_alarm_ |
         e->sync_fault_;
}
bool GuestSignalPending() { return lkv_CurrentSignalState()->poll_armed_ != 0; }

bool InArea(uintptr_t pc, int a) {
  const tc_CodeArea& area = gTranslationCache.area(a);
  return pc >= uintptr_t(area.start_) && pc < uintptr_t(area.end_);
}
bool InTranslatedCode(uintptr_t pc) { return InArea(pc, 0) || InArea(pc, 1); }
bool InScratch(uintptr_t pc) {
  const uintptr_t c = uintptr_t(Thread()->ccb_);
  return pc >= c && pc < c + sizeof Thread()->ccb_;
}
// The code-cache address of a pc in the copied trace tail.
uintptr_t FromScratch(uintptr_t pc) {
  return Thread()->async_copy_from_ + (pc - uintptr_t(Thread()->ccb_));
}
bool AtDispatcherHandOff(uintptr_t pc) {
  return pc == uintptr_t(&zor_DispatcherHandOff[0]) || pc == uintptr_t(&zor_DispatcherHandOff[1]);
}
// A fault while the runtime reads guest memory under its guard point (a guarded copy, or a
// trace acquired without the guest memory lock): the read is abandoned there.
bool ToGuardPoint(int signo, void* uc) {
  msem_ThreadArea* ta = Thread();
  if ((signo != kSigSegv && signo != kSigBus) || (ta->guest_access_active_ == 0 && ta->acq_unlocked_ == 0))
    return false;
  ta->guest_access_active_ = 0;
  ta->acq_unlocked_ = 0;
  trap_Mcontext* mc = trap_UcMcontext(uc);
  mc->regs_[0] = uintptr_t(ta->guard_jmpbuf_);
  mc->regs_[1] = 1;
  mc->pc_ = uintptr_t(&qlibc_longjmp);
  return true;
}
bool AtPollPage(uint64_t addr) {
  const uintptr_t p = uintptr_t(Thread()->poll_page_);
  return addr >= p && addr < p + 0x1000;
}

// The fast REP MOVS/STOS routines run with every guest register in its host register and
// none of them stored (their callers save nothing before the call): a fault there finds the
// guest state, RCX, RSI and RDI at the element it stopped at, in the interrupted context
// alone, which the event entry must store.
bool InFastRep(uintptr_t pc) {
  return pc >= uintptr_t(msemx86_RepFastStart) && pc < uintptr_t(msemx86_RepFastEnd);
}

void BlockAllOnResume(void* uc) {
  trap_UcMask(uc) = gAllSignalsMask;
  ++Thread()->signal_block_depth_;
}
void ToEventEntry(void* uc, bool registersSaved) {
  trap_Mcontext* mc = trap_UcMcontext(uc);
  mc->regs_[0] = uintptr_t(&Thread()->context_);
  mc->pc_ = registersSaved ? uintptr_t(&zor_DispatcherEventEntryNoSave)
                           : uintptr_t(&zor_DispatcherEventEntry);
}

// Copies the completion code of the point at the code-cache address pc into the thread's
// compensation page and resumes the context there.
void ResumeAt(void* uc, uintptr_t pc) {
  const uint8_t* code = nullptr;
  uint32_t length = 0;
  const uint64_t guest = tc_FindInfoHdr(pc, &code, &length);
  msem_ThreadArea* ta = Thread();
  tc_CopyCompletion(ta, code, length);
  ta->context_.async_rip_ = guest;
  // The completion takes the return-address stack's register to the context.
  uint64_t& top = trap_UcMcontext(uc)->regs_[kQbarmRasReg];
  top = msem_CheckedRasTop(ta->context_, top);
  trap_UcMcontext(uc)->pc_ = uintptr_t(&zor_AsyncExitCompletion) + 4;  // nothing pushed
}

// Resumes a fault site through compensation code wherever it lies; false outside the
// code cache and the scratch page.
bool ResumeThroughAnyCompCode(void* uc, uintptr_t pc) {
  if (InTranslatedCode(pc)) {
    trap_ResumeThroughCompCode(uc);
    return true;
  }
  if (InScratch(pc)) {
    trap_ResumeScratchThroughCompCode(uc);
    return true;
  }
  return false;
}

// Guest address of the instruction at a code-cache address; unpublishes its translation so
// that the next lookup translates it again.
uint64_t DropTranslationAt(uintptr_t cachePc) {
  const uint8_t* code;
  uint32_t length;
  const uint64_t guest = tc_FindInfoHdr(cachePc, &code, &length);
  tsp_AcquireLock(&gAplTCAccessLock, "tc_real", __LINE__);
  tc_BbDescr* r = tc_FindTraceByHostAddr(cachePc);
  if (r != nullptr) tc_UnpublishTrace(r, 0, 0);
  tsp_ReleaseLock(&gAplTCAccessLock);
  return guest;
}

// Whether the translation at a code-cache address was installed from the storage file.
bool StoredTraceAt(uintptr_t cachePc) {
  tsp_AcquireLock(&gAplTCAccessLock, "tc_real", __LINE__);
  const tc_BbDescr* r = tc_FindTraceByHostAddr(cachePc);
  const bool stored = r != nullptr && r->stored();
  tsp_ReleaseLock(&gAplTCAccessLock);
  return stored;
}

// True when the x86 instruction at rip carries the address-size prefix.
bool UsesAddr32(uint64_t rip) {
  const auto* p = reinterpret_cast<const uint8_t*>(rip);
  for (int i = 0; i < 15; ++i) {
    switch (p[i]) {
      case 0x67: return true;
      case 0x66: case 0xF0: case 0xF2: case 0xF3: case 0x2E: case 0x36: case 0x3E:
      case 0x26: case 0x64: case 0x65: continue;
      default: return false;
    }
  }
  return false;
}

void FatalInRuntime(int signo, uint64_t pc) {
  zor_Error("trap_real", __LINE__,
            "ZOR: caught a synchronous signal %d in the code of ZOR itself at 0x%llx.\n", signo,
            static_cast<unsigned long long>(pc));
}

void HandleSegvBus(int signo, void* info, void* uc);
void GeneralPath(int signo, void* info, void* uc);

// A signal that lands on the quick system call's way back to its translated site (the svc
// returned, the result not yet in RAX or the ret not yet taken) is taken where the site's
// poll right after the call would take it, without the poll page: the thread resumes through
// the completion of that poll's point as after the poll's fault. Not for a site in a
// finalizing copy, whose completion is chosen already.
bool AtQuickCallReturn(const trap_Mcontext* mc) {
  const uintptr_t after = gMsemQuickSyscallAfterSvc;
  if (after == 0 || (mc->pc_ != after && mc->pc_ != after + 4)) return false;
  const uintptr_t site = mc->regs_[30];
  return Thread()->finalizing_ == 0 && InTranslatedCode(site) && (site & 3) == 0 &&
         *reinterpret_cast<const uint32_t*>(site) == kQbarmPollWord;
}
void TakeAtQuickCallReturn(void* uc) {
  trap_Mcontext* mc = trap_UcMcontext(uc);
  if (mc->pc_ == gMsemQuickSyscallAfterSvc) mc->regs_[21] = mc->regs_[0];  // mov x21, x0
  mc->pc_ = mc->regs_[30];                                                               // ret
  BlockAllOnResume(uc);
  trap_ResumeThroughCompCode(uc);
}

}  // namespace

uint8_t* trap_SyncFaultContext() { return lkv_CurrentSignalState()->rest_; }
static_assert(offsetof(lkv_ThreadSignalState, rest_) + kTrapUcontextBytes <= kTcEventsOffset);

extern "C" {

void trap_InstallHostHandlers() {
  if (gLkvRuntimeVirtualTimer) gTrapHandledSignals |= 1ull << (kSigVtalrm - 1);
  if (option_GetBoolValue(OPTION_ID_dump_bt_map_for_perf)) gTrapHandledSignals |= 1ull << (kSigInt - 1);
  if (option_GetBoolValue(OPTION_ID_gdb_calls)) gTrapHandledSignals |= 1ull << (kSigUrg - 1);
  for (int n = 1; n <= 64; ++n) {
    if (!((gTrapHandledSignals >> (n - 1)) & 1)) continue;
    qlibc_KernelSigaction a{uint64_t(&trap_HandleHostSignal),
                            QLIBC_SA_SIGINFO | QLIBC_SA_ONSTACK | QLIBC_SA_RESTORER,
                            uint64_t(&qlibc_SigreturnTrampoline), ~0ull};
    if (qlibc_sigaction(n, &a, nullptr) != 0)
      zor_Error("trap_real", __LINE__, "Failed to install the handler of signal %d\n", n);
  }
}

void trap_ResumeThroughCompCode(void* uc) { ResumeAt(uc, trap_UcMcontext(uc)->pc_); }

// A return-address push from the ring's lowest slot stores into the poll page below it
// (whatever the page's protection at the time): the top wraps to the bottom entry, and
// the push runs again into the ring's last slot. Nothing else has happened yet.
bool trap_WrapReturnStackPush(uint64_t addr, void* uc) {
  if (!AtPollPage(addr)) return false;
  trap_Mcontext* mc = trap_UcMcontext(uc);
  const uint32_t word = *reinterpret_cast<const uint32_t*>(mc->pc_);
  const msem_GuestContext& c = Thread()->context_;
  uint64_t& top = mc->regs_[kQbarmRasReg];
  if (!trap_IsStorePairPreIndex64(word) || trap_BaseRegOfWord(word) != kQbarmRasReg || top != c.ras_limit_ ||
      addr != top - 16)
    return false;
  top = c.ras_base_ - 16;
  return true;
}

void trap_ResumeScratchThroughCompCode(void* uc) {
  ResumeAt(uc, FromScratch(trap_UcMcontext(uc)->pc_));
  Thread()->finalizing_ = 0;
}

void trap_InterruptThread(void*, void* uc) {
  msem_ThreadArea* ta = Thread();
  if (ta->finalizing_) return;
  trap_Mcontext* mc = trap_UcMcontext(uc);
  trap_UcMask(uc) = gAllSignalsMask & ~gTrapSyncSignals;
  if (InTranslatedCode(mc->pc_)) {
    print_finalization_code(uc);
  } else if (AtDispatcherHandOff(mc->pc_)) {
    // Past its poll, the dispatcher would jump into translated code with the signal
    // pending: the event entry takes the live guest registers instead.
    BlockAllOnResume(uc);
    mc->regs_[0] = uintptr_t(&ta->context_);
    mc->pc_ = uintptr_t(&zor_DispatcherEventEntry);
  } else if (mc->pc_ == uintptr_t(lkv_HostSyscallOpenCheck) || mc->pc_ == uintptr_t(lkv_HostSyscallSvc)) {
    // Past the call's check of poll_open_, which a signal posted now would not change.
    mc->pc_ = uintptr_t(&lkv_HostSyscallRestart);
  }
  // Runtime code reaches the event entry at its next poll-page read or check of poll_open_.
}

namespace {

// A host call of the runtime's (lkv_HostSyscall) that a signal ended in EINTR. A runtime
// signal alone turns it into -512, and the call goes on as though nothing had come. With a
// guest signal deliverable as well the interruption is the guest's, whichever of the two
// handlers runs first: the call ends in EINTR, and the guest's actions decide whether it is
// made again, as after that signal alone. True where the call is to go on.
bool ContinueInterruptedHostCall(trap_Mcontext* mc, bool guestSignal) {
  if (mc->pc_ != uintptr_t(lkv_HostSyscallAfterSvc)) return false;
  int64_t& r = reinterpret_cast<int64_t&>(mc->regs_[0]);
  if (guestSignal) {
    if (r == -512) r = -QLIBC_EINTR;
    return false;
  }
  if (r != -QLIBC_EINTR) return false;
  r = -512;
  return true;
}

constexpr uint64_t kTickUsec = 10000;

// The guest's own ITIMER_VIRTUAL runs on the runtime's ticks: true when it expires now.
bool AdvanceGuestVirtualTimer() {
  if (*lkv_ThreadVirtualTimerArmed() == 0) return false;
  lkv_VirtualTimer* t = lkv_ThreadVirtualTimer();
  const uint64_t left = t->value_sec_ * 1000000 + t->value_usec_;
  if (left > kTickUsec) {
    const uint64_t rest = left - kTickUsec;
    t->value_sec_ = rest / 1000000;
    t->value_usec_ = rest % 1000000;
    return false;
  }
  t->value_sec_ = t->interval_sec_;
  t->value_usec_ = t->interval_usec_;
  if ((t->interval_sec_ | t->interval_usec_) == 0) *lkv_ThreadVirtualTimerArmed() = 0;
  return true;
}

// The profiler's SIGVTALRM: the guest's virtual timer, a restarted host call, a sample of
// translated code and the optimizer reply poll. Locks are taken only when the tick
// interrupted translated code, where the thread holds none.
void ProfilerTick(tc_InternalEvents* ev, void* info, void* uc) {
  trap_Mcontext* mc = trap_UcMcontext(uc);
  const bool owed = AdvanceGuestVirtualTimer();
  ContinueInterruptedHostCall(mc, owed || GuestSignalPending());
  bool interrupt = false;
  rgnacq_CountTick(mc->pc_);
  if (InArea(mc->pc_, 0) && rgnacq_TakeSample(mc->pc_)) {
    ev->ev_profile_full_ = 1;
    interrupt = true;
  }
  if (!trap_AsyncStormOn() && InTranslatedCode(mc->pc_) && gRgnacqTransmitter.state() == RGNACQ_LINK_SENT &&
      gRgnacqTransmitter.pollReply()) {
    ev->ev_opt_reply_ = 1;
    interrupt = true;
  }
  if (owed) {
    lkv_PostGuestSignal(lkv_CurrentSignalState(), info, false, -1, -1);
    trap_InterruptThread(info, uc);
  } else if (interrupt) {
    trap_InterruptThread(info, uc);
  }
}

// The optimizer's reply arrived (its socket signals the thread that sent the request): taken
// as the tick's poll takes it where the signal interrupted translated code, else at the
// runtime's next exit back to translated code (rgnacq_TakeArrivedReply). A host call it
// interrupted is restarted: the guest never sees the runtime's signal, nor an EINTR of it.
void ReplyArrived(tc_InternalEvents* ev, void* info, void* uc) {
  trap_Mcontext* mc = trap_UcMcontext(uc);
  if (ContinueInterruptedHostCall(mc, GuestSignalPending())) gRgnacqTransmitter.countInterruptedCall();
  if (InTranslatedCode(mc->pc_) && gRgnacqTransmitter.state() == RGNACQ_LINK_SENT &&
      gRgnacqTransmitter.pollReply(RGNACQ_NOTICE_ARRIVAL)) {
    ev->ev_opt_reply_ = 1;
    trap_InterruptThread(info, uc);
  } else if (!InTranslatedCode(mc->pc_)) {
    gRgnacqTransmitter.noteArrivalUnseen();
  }
}

// The asynchronous-exit storm's tick (trap/trap_storm.h): makes translated code leave at
// once wherever the tick finds it.
void AsyncStormTick(void* info, void* uc) {
  trap_AsyncStormRearm();
  trap_Mcontext* mc = trap_UcMcontext(uc);
  const uintptr_t pc = mc->pc_;
  // A host call the tick interrupted is restarted, as after the profiler's tick: the guest
  // must not see an EINTR of the runtime's own signal.
  ContinueInterruptedHostCall(mc, GuestSignalPending());
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  if (ta->finalizing_ || !InTranslatedCode(pc)) return;
  tc_InternalEvents* ev = tc_EventsOf(lkv_CurrentSignalState());
  // The storm samples as the profiler does, so that regions are asked for far more often.
  if (InArea(pc, 0) && rgnacq_TakeSample(pc)) ev->ev_profile_full_ = 1;
  if ((trap_AsyncStormRandom() & 3) == 0 && gRgnacqTransmitter.state() == RGNACQ_LINK_SENT && gRgnacqTransmitter.pollReply())
    ev->ev_opt_reply_ = 1;
  ev->ev_leave_code_ = 1;
  trap_AsyncStormCountExit();
  trap_InterruptThread(info, uc);
}

}  // namespace

void trap_HandleHostSignal(int signo, void* info, void* uc) {
  msem_ThreadArea* ta = Thread();
  tc_InternalEvents* ev = Events();
  ++ta->signal_block_depth_;
  if (!AnyEvent(ev) && gTcPendingInvalidations.count_ == 0) {
    ta->saved_sigmask_ = trap_UcMask(uc);
    ta->saved_sigmask_valid_ = 1;
  }
  auto* si = static_cast<int32_t*>(info);
  trap_Mcontext* mc = trap_UcMcontext(uc);
  if (trap_IsSynchronousSignal(si[0], &si[1], si[2])) {
    uint64_t addr;
    qlibc_memcpy(&addr, static_cast<uint8_t*>(info) + 16, 8);
    if (ta->in_translated_code_) {
      trap_HandleServiceSyncSignal(signo, info, uc);
    } else if ((signo == kSigSegv || signo == kSigBus) && AtPollPage(addr)) {
      mc->pc_ = uintptr_t(&lkv_HostSyscallRestart);
    } else if (!ToGuardPoint(signo, uc)) {
      FatalInRuntime(signo, mc->pc_);
    }
  } else if (signo == kSigUrg && gTcPendingInvalidations.count_ != 0) {
    // gdb asked for breakpointed code to go: the thread must reach the event handler.
    if (!ta->finalizing_ && !InTranslatedCode(mc->pc_))
      qlog_Print("Warning: Invalidation of breakpointed code will not be performed immediately.\n");
    trap_InterruptThread(info, uc);
  } else if (gRgnacqTransmitter.isArrivalSignal(signo, info)) {
    ReplyArrived(ev, info, uc);
  } else if (trap_IsAsyncStormTick(signo, info)) {
    AsyncStormTick(info, uc);
  } else if (signo == kSigVtalrm && si[2] > 0 && gLkvRuntimeVirtualTimer) {
    ProfilerTick(ev, info, uc);
  } else {
    if (signo == kSigInt && option_GetBoolValue(OPTION_ID_dump_bt_map_for_perf))
      ev->ev_perfmap_flush_ = 1;
    const bool quickReturn = AtQuickCallReturn(mc);
    lkv_PostGuestSignal(lkv_CurrentSignalState(), info, false, -1, -1, 0, quickReturn);
    if (GuestSignalPending()) {
      ContinueInterruptedHostCall(mc, true);
      if (quickReturn) TakeAtQuickCallReturn(uc);
      else trap_InterruptThread(info, uc);
    }
  }
  --ta->signal_block_depth_;
  if (GuestSignalPending() || (!AnyEvent(ev) && gTcPendingInvalidations.count_ == 0))
    ta->saved_sigmask_valid_ = 0;
}

void trap_HandleServiceSyncSignal(int signo, void* info, void* uc) {
  msem_ThreadArea* ta = Thread();
  tc_InternalEvents* ev = Events();
  trap_Mcontext* mc = trap_UcMcontext(uc);
  const uintptr_t pc = mc->pc_;
  if (signo == kSigIll) {
    const uint32_t word = *reinterpret_cast<const uint32_t*>(pc);
    if (word == kSkipWord) {
      mc->pc_ = pc + 4;
      return;
    }
    if (word == kCctestWord) {
      if (!InTranslatedCode(pc) && !InScratch(pc))
        zor_Error("trap_armv8", __LINE__, "trap_HandleServiceSyncSignal: Must not happen\n");
      // The point fires once: its instruction goes back before any copy of the code around
      // it is made for the completion.
      if (gTcDiagHooks.cctestPointFired != nullptr)
        gTcDiagHooks.cctestPointFired(InScratch(pc) ? FromScratch(pc) : pc);
      if (InTranslatedCode(pc) && option_GetBoolValue(OPTION_ID_cctest_final)) {
        trap_UcMask(uc) = gAllSignalsMask & ~gTrapSyncSignals;
        print_finalization_code(uc);
      } else {
        BlockAllOnResume(uc);
        ResumeThroughAnyCompCode(uc, pc);
      }
      ev->ev_cctest_ = 1;
      return;
    }
    // Another thread disarmed the point between this thread's fault and the read above:
    // the instruction is back and runs again.
    if ((InTranslatedCode(pc) || InScratch(pc)) && tc_CctestOn() &&
        gTcDiagHooks.cctestRecentlyFired(InScratch(pc) ? FromScratch(pc) : pc)) {
      // The fetch that faulted may come back with the trap word again and again although
      // memory has the instruction (seen on four virtual CPUs: the thread stayed on that one
      // word for minutes): writing the word once more brings instruction fetch up to date.
      gTcDiagHooks.cctestRewriteRestored(pc);
      return;
    }
    GeneralPath(signo, info, uc);
    return;
  }
  if (signo == kSigSegv || signo == kSigBus) {
    HandleSegvBus(signo, info, uc);
    return;
  }
  GeneralPath(signo, info, uc);
  (void)ta;
}

}  // extern "C"

namespace {

void HandleSegvBus(int signo, void* info, void* uc) {
  msem_ThreadArea* ta = Thread();
  tc_InternalEvents* ev = Events();
  trap_Mcontext* mc = trap_UcMcontext(uc);
  const uintptr_t pc = mc->pc_;
  uint64_t addr;
  qlibc_memcpy(&addr, static_cast<uint8_t*>(info) + 16, 8);
  const bool inCode = InTranslatedCode(pc), inScratch = InScratch(pc);

  if (trap_WrapReturnStackPush(addr, uc)) return;
  if (AtPollPage(addr)) {
    BlockAllOnResume(uc);
    if (inCode) trap_ResumeThroughCompCode(uc);
    else ToEventEntry(uc, false);
    return;
  }
  if (pc == addr && pc >= uintptr_t(gTranslationCache.codeBase()) &&
      pc < uintptr_t(gTranslationCache.codeEnd())) {
    trap_UcMask(uc) = gAllSignalsMask & ~gTrapSyncSignals;
    print_finalization_code(uc);
    ev->ev_leave_code_ = 1;
    return;
  }
  const uint32_t word = *reinterpret_cast<const uint32_t*>(pc);
  if ((inCode || inScratch) && trap_IsOrderedAccess(word)) {
    const uint64_t guest = DropTranslationAt(inScratch ? FromScratch(pc) : pc);
    trap_AddOrderedLdSt(guest);
    BlockAllOnResume(uc);
    ResumeThroughAnyCompCode(uc, pc);
    ev->ev_retranslate_ = 1;
    return;
  }
  if (option_GetBoolValue(OPTION_ID_trace_summary))
    zor_Error("trap_armv8", __LINE__, "trap_GetInterruptedTraceEventsWritePosReg: plug\n");
  // A store that met the write protection of a page with plain translations still finds one
  // here: only the removal of a page's last one lifts the protection, and every removal
  // (a code alarm's or a system call's invalidation, an overflow's eviction) first drives the
  // threads out of translated code, where this thread stays until its event handler runs.
  const uint32_t size = trap_StoreSizeOfWord(word);
  if (size != 0 && gLkvGuestMman.isInGuestBounds(addr, size) &&
      tp_TranslationOverlapsRange(addr, size, true)) {
    ev->code_alarm_ = 1;
    ev->code_alarm_addr_ = addr;
    ev->code_alarm_size_ = size;
    BlockAllOnResume(uc);
    if (!ResumeThroughAnyCompCode(uc, pc)) {
      ta->finalizing_ = 0;
      ToEventEntry(uc, !InFastRep(pc));
    }
    return;
  }
  GeneralPath(signo, info, uc);
}

// The address a guest SIGSEGV reports for an access of `size` bytes at `access` that needs
// `prot` (write for a store, read for a load): an access that crosses into the next page and
// faults only there reports that page's first byte, as the kernel does (the host reports the
// access's own address). Left as it is when the thread holds a lock, which the look-up of
// the guest's mappings could need, and before the guest's mappings are set up.
uint64_t CrossingFaultAddress(uint64_t access, uint32_t size, uint32_t prot) {
  const uint64_t next = (access | 4095) + 1;
  if (size == 0 || access + size <= next || tsp_IsAnyLockHeld() || gLkvGuestMman.lock_ == nullptr) return access;
  tsp_AcquireLock(gLkvGuestMman.lock_, __FILE__, __LINE__);
  const bool firstAccessible = gLkvGuestMman.getAccessibleLength(access, next - 1, prot) == next - access;
  tsp_ReleaseLock(gLkvGuestMman.lock_);
  return firstAccessible ? next : access;
}

void GeneralPath(int signo, void* info, void* uc) {
  msem_ThreadArea* ta = Thread();
  tc_InternalEvents* ev = Events();
  trap_Mcontext* mc = trap_UcMcontext(uc);
  const uintptr_t pc = mc->pc_;
  const bool inCode = InTranslatedCode(pc), inScratch = InScratch(pc);
  uint8_t* kept = trap_SyncFaultContext();
  qlibc_memcpy(kept, uc, kTrapUcontextBytes);
  const trap_Mcontext* at = trap_UcMcontext(kept);
  const uint32_t word = *reinterpret_cast<const uint32_t*>(pc);

  uint64_t access = 0;
  const bool memFault = signo == kSigSegv || signo == kSigBus;
  bool accessKnown = true;
  if (memFault) {
    uint64_t regs[32];
    qlibc_memcpy(regs, at->regs_, sizeof at->regs_);
    regs[31] = at->sp_;
    accessKnown = trap_AccessAddressOfWord(word, regs, &access);
    if (accessKnown) {
      const uint32_t stored = trap_StoreSizeOfWord(word);
      const uint64_t reported = stored != 0 ? CrossingFaultAddress(access, stored, LKV_PROT_WRITE)
                                            : CrossingFaultAddress(access, trap_LoadSizeOfWord(word), LKV_PROT_READ);
      qlibc_memcpy(static_cast<uint8_t*>(info) + 16, &reported, 8);
    }
  }

  // Code read back from the storage file is trusted only while it behaves. Where a fault in
  // it (but the 32-bit carry below, which new code mends) has a completion point, the guest
  // instruction is taken again without that code, its translation dropped and the
  // instruction run by code translated afresh: a fault of the program's own comes back
  // there and is delivered as ever, and keeps the file; a fault that does not come back
  // drops the file for the next run to rebuild. Elsewhere the guest state cannot be
  // recovered: the file goes at once and the path below stops the run.
  const uintptr_t faultPc = inScratch ? FromScratch(pc) : pc;
  if ((inCode || inScratch) && !(memFault && accessKnown && access >= kGuestAddr32Limit) &&
      StoredTraceAt(faultPc)) {
    if (tc_HasCompCodeAt(faultPc) && cb_SuspectStoredRegions(tc_FaultGuestAddr(faultPc))) {
      DropTranslationAt(faultPc);
      BlockAllOnResume(uc);
      ResumeThroughAnyCompCode(uc, pc);
      ev->ev_retranslate_ = 1;
      return;
    }
    if (!tc_HasCompCodeAt(faultPc)) cb_QuarantineStoredRegions("a fault in their code");
  } else if (cb_StoredRegionsSuspect() && (inCode || inScratch) && tc_HasCompCodeAt(faultPc)) {
    cb_NoteFault(tc_FaultGuestAddr(faultPc));
  }
  if (!accessKnown) zor_Error("trap_armv8", __LINE__, "Failed to restore access address in sync signal.\n");

  // A 32-bit guest address computation folded into a 64-bit host access that carried past
  // 4 GB: have it translated again with the computation kept at 32 bits.
  if (memFault && (inCode || inScratch) && access >= kGuestAddr32Limit) {
    const uintptr_t cachePc = inScratch ? FromScratch(pc) : pc;
    const uint8_t* code;
    uint32_t length;
    const uint64_t guest = tc_FindInfoHdr(cachePc, &code, &length);
    if (UsesAddr32(guest) && !trap_LdStOverflowInRange(guest, guest)) {
      DropTranslationAt(cachePc);
      trap_AddLdStOverflow(guest);
      BlockAllOnResume(uc);
      ResumeThroughAnyCompCode(uc, pc);
      ev->ev_retranslate_ = 1;
      return;
    }
  }

  if (memFault && (inCode || inScratch) && option_GetBoolValue(OPTION_ID_verbose)) {
    // Which translation faulted, for a run whose guest is then killed by the signal.
    const uintptr_t cachePc = inScratch ? FromScratch(pc) : pc;
    // Translated code holds no lock, so the handler may take the cache's.
    tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
    tc_BbDescr* t = tc_FindTraceByHostAddr(cachePc);
    const uint64_t head = t != nullptr && t->entryCount() != 0 ? t->entries()[0].guest_ : 0;
    const uint64_t offset = t != nullptr ? cachePc - uintptr_t(t->host_code_) : 0;
    tsp_ReleaseLock(&gAplTCAccessLock);
    qlog_PrintVerbose("Guest memory fault at host 0x%llx%s: %s of 0x%llx, +0x%llx, access 0x%llx, record 0x%llx.\n",
                      (unsigned long long)cachePc, inScratch ? " (async copy)" : "",
                      InArea(cachePc, 1) ? "region" : "block translation",
                      (unsigned long long)head, (unsigned long long)offset,
                      (unsigned long long)access, (unsigned long long)uintptr_t(t));
  }
  if (!ResumeThroughAnyCompCode(uc, pc)) {
    ta->finalizing_ = 0;
    ToEventEntry(uc, !InFastRep(pc));
  }
  BlockAllOnResume(uc);
  if (memFault && (inCode || inScratch) && trap_IsMultiAccess(word)) {
    ev->ev_multi_access_fault_ = 1;
    return;
  }
  if (signo == kSigSegv) {
    uint64_t esr = 0;
    int32_t kind = -1;
    if (trap_UcEsr(kept, &esr) && ((esr >> 26) & 0x3F) == kEsrClassDataAbort)
      kind = ((esr >> 6) & 1) || trap_StoreSizeOfWord(word) != 0 ? 2 : 1;
    qlibc_memcpy(ev->sync_fault_info_, info, sizeof ev->sync_fault_info_);
    ev->sync_fault_access_ = kind;
    ev->sync_fault_ = 1;
    return;
  }
  if (!GuestSignalPending()) lkv_PostGuestSignal(lkv_CurrentSignalState(), info, true, -1, -1);
}

}  // namespace
