#include "lkv/lkv_sigframe.h"

#include "apl/apl_statics.h"
#include "cache/tc_dispatch.h"
#include "cache/tc_events.h"
#include "cache/tc_gate.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_memcalls.h"
#include "lkv/lkv_strace.h"
#include "lkvbase/lkv_mman.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "msem/msem_eflags.h"
#include "msem/msem_exception.h"
#include "msem/msem_sse.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "trap/trap_signal.h"
#include "tsp/tsp_model.h"

namespace {

using Frame = lkv_SignalFrame;

constexpr int kSigIll = 4, kSigTrap = 5, kSigBus = 7, kSigFpe = 8, kSigKill = 9, kSigSegv = 11,
              kSigChld = 17, kSigCont = 18, kSigUrg = 23, kSigWinch = 28;
constexpr int32_t kSiKernel = 128;
constexpr uint64_t kSigDfl = 0, kSigIgn = 1;
constexpr uint64_t kSaResethand = 0x80000000ull;
constexpr uint64_t kFlagTf = 0x100, kFlagDf = 0x400, kFlagRf = 0x10000;
// The EFLAGS bits rt_sigreturn takes from the frame: CF PF AF ZF SF TF DF OF AC RF.
constexpr uint64_t kRestorableFlags = 0x50DD5;
constexpr uint32_t kFxMxcsrMask = 0xFFBF;
// x86-64 register numbers of the guest context (rax rcx rdx rbx rsp rbp rsi rdi r8-r15)
// in the order of the frame's general registers from r8 on.
constexpr int kFrameGprOrder[17] = {8, 9, 10, 11, 12, 13, 14, 15, 7, 6, 5, 3, 2, 0, 1, 4, -1};

int32_t Rd32(const uint8_t* p, uint32_t off) {
  int32_t v;
  qlibc_memcpy(&v, p + off, 4);
  return v;
}
uint64_t Rd64(const uint8_t* p, uint32_t off) {
  uint64_t v;
  qlibc_memcpy(&v, p + off, 8);
  return v;
}
void Wr64(uint8_t* p, uint32_t off, uint64_t v) { qlibc_memcpy(p + off, &v, 8); }
void Wr32(uint8_t* p, uint32_t off, uint32_t v) { qlibc_memcpy(p + off, &v, 4); }
void Wr16(uint8_t* p, uint32_t off, uint16_t v) { qlibc_memcpy(p + off, &v, 2); }

bool Canonical(uint64_t a) { return a < 0x800000000000ull || a >= 0xFFFF800000000000ull; }

HostStack_AltStack& AltStack() { return HostStack_t::current()->alt_stack_; }
bool OnAltStack(const HostStack_AltStack& s, uint64_t rsp) {
  return s.size_ != 0 && s.sp_ < rsp && rsp <= s.sp_ + s.size_;
}

lkv_GuestSigaction ReadEntry(lkv_SignalHandlers* h, int n) {
  tsp_AcquireLock(&h->lock_, "lkv_sigframe", __LINE__);
  const lkv_GuestSigaction e = lkv_ActionsOf(h)[n];
  tsp_ReleaseLock(&h->lock_);
  return e;
}

// The x86 page-fault error code of a fault at addr.
uint64_t PageFaultCode(uint64_t addr, int32_t code, int32_t accessProt) {
  bool held = false;
  if (addr != ~0ull) {
    tsp_AcquireLock(&gAplGuestMmanLock, "lkv_sigframe", __LINE__);
    const lkv_Vma* r = gLkvGuestMman.findVmaContaining(addr);
    held = r != nullptr && r->prot != 0x10;
    tsp_ReleaseLock(&gAplGuestMmanLock);
  }
  const uint64_t base = held ? 5 : 4;
  if (accessProt != -1) return base | uint64_t(accessProt & 2) | (uint64_t(accessProt & 4) << 2);
  if (code == 2 && !held) return base | 2;
  return base;
}

// The tracer's line for a delivered signal.
void TraceSignal(const uint8_t* info) {
  if (gLkvStraceConfig.enabled_) lkv_StraceSignal(gLkvStraceConfig, info);
}

// The host disposition of a signal whose guest entry became SIG_DFL.
void ResetHostDisposition(int n) {
  if (gTrapHandledSignals & (1ull << (n - 1))) return;
  qlibc_KernelSigaction dfl;
  qlibc_memset(&dfl, 0, sizeof dfl);
  if (qlibc_sigaction(n, &dfl, nullptr) != 0) zor_Error("trap_real", __LINE__, "Failed to reset handler for %d\n", n);
}

}  // namespace

void lkv_FrameTrapAndError(const lkv_PendingSignal* rec, uint64_t* trapno, uint64_t* err) {
  const int sig = Rd32(rec->info_, 0), code = Rd32(rec->info_, 8);
  const int32_t t = rec->trap_number_;
  const uint64_t addr = Rd64(rec->info_, 16);
  *trapno = 0;
  *err = 0;
  if (code <= 0) return;
  if (t != -1) {
    // A page fault's code describes the access; every other exception pushes its own.
    *trapno = uint64_t(int64_t(t));
    if (t != 14) *err = rec->error_code_;
    else if (sig == kSigSegv) *err = PageFaultCode(addr, code, rec->access_prot_);
    return;
  }
  if (code == kSiKernel) {
    if (sig == kSigSegv) *err = PageFaultCode(addr, code, rec->access_prot_);
    return;
  }
  switch (sig) {
    case kSigSegv:
      *trapno = 14;
      *err = PageFaultCode(addr, code, rec->access_prot_);
      break;
    case kSigFpe: *trapno = code == 1 ? 0 : 16; break;
    case kSigIll: *trapno = code == 2 ? 6 : 32; break;
    case kSigBus: *trapno = code == 1 ? 17 : code == 2 ? 14 : 0; break;
    default: break;
  }
}

uint64_t lkv_BuildSignalFrame(const lkv_GuestSigaction* entry, const lkv_PendingSignal* rec, bool withSiginfo) {
  msem_GuestContext* c = msem_CurrentContext();
  lkv_ThreadSignalState* s = lkv_CurrentSignalState();
  const HostStack_AltStack alt = AltStack();
  const uint64_t rsp = c->gpr_[4];
  uint64_t top = rsp - kLkvRedZone;
  if ((entry->sa_flags_ & QLIBC_SA_ONSTACK) && alt.size_ != 0 && !OnAltStack(alt, top)) top = alt.sp_ + alt.size_;
  const uint64_t start = ((top - Frame::kBytes) & ~15ull) - 8;
  if ((entry->sa_flags_ & QLIBC_SA_RESTORER) == 0) lkv_KillSelfBySignal(kSigSegv);

  uint64_t trapno, err;
  lkv_FrameTrapAndError(rec, &trapno, &err);
  const int sig = Rd32(rec->info_, 0);
  if (trapno == 14) {
    const uint64_t addr = Rd64(rec->info_, 16);
    c->cr2_ = Canonical(addr) ? addr : 0;
  }

  alignas(16) uint8_t f[Frame::kBytes];
  qlibc_memset(f, 0, sizeof f);
  Wr64(f, 0, entry->sa_restorer_);
  Wr64(f, Frame::kUcStack, alt.sp_);
  Wr32(f, Frame::kUcStack + 8, alt.size_ == 0 ? 2 : OnAltStack(alt, rsp) ? 1 : 0);
  Wr64(f, Frame::kUcStack + 16, alt.size_);
  for (int i = 0; kFrameGprOrder[i] >= 0; ++i) Wr64(f, Frame::kGregs + 8 * i, c->gpr_[kFrameGprOrder[i]]);
  Wr64(f, Frame::kRip, c->rip_);
  Wr64(f, Frame::kEflags, msemx86_GetFullFlags());
  // cs, gs, fs and ss as the kernel fills them: gs and fs 0.
  Wr16(f, Frame::kCs, uint16_t(c->seg_sel_[1]));
  Wr16(f, Frame::kCs + 6, uint16_t(c->seg_sel_[2]));
  Wr64(f, Frame::kErr, err);
  Wr64(f, Frame::kTrapno, trapno);
  const uint64_t oldmask = s->restore_saved_ ? s->saved_blocked_ : s->blocked_;
  Wr64(f, Frame::kOldmask, oldmask);
  Wr64(f, Frame::kCr2, c->cr2_);
  Wr64(f, Frame::kFpstate, start + Frame::kFxsave);
  Wr64(f, Frame::kSigmask, oldmask);
  if (withSiginfo) {
    qlibc_memcpy(f + Frame::kSiginfo, rec->info_, sizeof rec->info_);
    Wr32(f, Frame::kSiginfo + 48, uint32_t(rec->trap_number_));
    Wr32(f, Frame::kSiginfo + 52, uint32_t(rec->access_prot_));
    if ((sig == kSigBus || sig == kSigSegv) && !Canonical(Rd64(rec->info_, 16))) Wr64(f, Frame::kSiginfo + 16, 0);
  }
  // The floating-point state as FXSAVE lays it out, so that the restore at rt_sigreturn
  // (and any handler that reads it) sees the same registers.
  uint8_t* fx = f + Frame::kFxsave;
  msemx86_BuildFxsaveImage(fx, 1);
  Wr32(fx, kMsemFxMxcsr, uint32_t(msemx86_HostFpsrToMxcsrFlags()));
  Wr32(fx, kMsemFxMxcsrMask, kFxMxcsrMask);

  if (start + Frame::kBytes < start) return start;
  if (lkv_CopyToGuest(start, f, Frame::kBytes) != 0) return start;

  c->gpr_[0] = 0;
  c->gpr_[7] = uint64_t(sig);
  c->gpr_[6] = start + Frame::kSiginfo;
  c->gpr_[2] = start + Frame::kUcontext;
  c->gpr_[4] = start;
  c->rip_ = entry->sa_handler_;
  msemx86_SetFullFlags(msemx86_GetFullFlags() & ~(kFlagTf | kFlagDf | kFlagRf));
  return 0;
}

lkv_DeliverSignalRes_t lkv_DeliverSignal(uint64_t* mask, const lkv_PendingSignal* rec, uint64_t* faultOut) {
  TraceSignal(rec->info_);
  const int n = Rd32(rec->info_, 0);
  lkv_SignalHandlers* h = lkv_CurrentSignalState()->handlers_;
  const lkv_GuestSigaction e = ReadEntry(h, n);
  if (e.sa_handler_ == kSigDfl) {
    if (n == kSigChld || n == kSigWinch || n == kSigUrg || n == kSigCont) return kSignalSkipped;
    lkv_ReportFatalGuestSignal(n, rec->info_);
  }
  if (e.sa_handler_ == kSigIgn) return kSignalSkipped;
  const uint64_t bit = 1ull << (n - 1);
  if (e.sa_flags_ & kSaResethand) {
    tsp_AcquireLock(&h->lock_, "lkv_sigframe", __LINE__);
    lkv_ActionsOf(h)[n].sa_handler_ = kSigDfl;
    tsp_ReleaseLock(&h->lock_);
    // Like the kernel, SA_NODEFER still leaves the signal open inside a one-shot handler
    // (the System V signal() semantics): a second one meets the default action at once.
    ResetHostDisposition(n);
  }
  const uint64_t fault = lkv_BuildSignalFrame(&e, rec, (e.sa_flags_ & QLIBC_SA_SIGINFO) != 0);
  if (fault != 0) {
    if (faultOut != nullptr) *faultOut = fault;
    return kSignalFrameFault;
  }
  *mask |= e.sa_mask_;
  if ((e.sa_flags_ & QLIBC_SA_NODEFER) == 0) *mask |= bit;
  return kSignalFrameBuilt;
}

extern "C" void lkv_DeliverPendingSignals() {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  lkv_ThreadSignalState* s = lkv_CurrentSignalState();
  msem_GuestContext* c = msem_CurrentContext();
  // Host signals stay blocked while delivering: guest-memory accesses check the mapping
  // list instead of relying on the fault handler.
  ta->guest_access_checked_ = 1;
  uint64_t mask = s->blocked_;
  for (;;) {
    const uint64_t deliverable = s->pending_ & ~s->blocked_;
    lkv_PendingSignal rec;
    if (deliverable != 0) {
      const int n = __builtin_ctzll(deliverable) + 1;
      s->pending_ &= ~(1ull << (n - 1));
      rec = s->slots_[n - 1];
    }
    lkv_UpdateSignalPollPage(s);
    if (deliverable == 0) break;
    uint64_t fault = 0;
    lkv_DeliverSignalRes_t res = lkv_DeliverSignal(&mask, &rec, &fault);
    if (res == kSignalSkipped) continue;
    if (res == kSignalFrameFault) {
      const uint64_t rsp = c->gpr_[4];
      if (rsp <= fault + kLkvStackGrowthReach && gLkvGuestMman.expandStack(rsp, fault) != 0)
        res = lkv_DeliverSignal(&mask, &rec, &fault);
      if (res == kSignalFrameFault) {
        lkv_PendingSignal forced;
        qlibc_memset(&forced, 0, sizeof forced);
        const int32_t segv = kSigSegv, kernel = kSiKernel;
        qlibc_memcpy(forced.info_, &segv, 4);
        qlibc_memcpy(forced.info_ + 8, &kernel, 4);
        forced.trap_number_ = -1;
        forced.access_prot_ = -1;
        if (lkv_DeliverSignal(&mask, &forced, nullptr) == kSignalFrameFault) lkv_KillSelfBySignal(kSigSegv);
        continue;
      }
    }
    if (res != kSignalFrameBuilt) zor_Error("lkv_sigframe", __LINE__, "Invalid lkv_DeliverSignalRes_t\n");
    break;
  }
  lkv_SetGuestSignalMask(QLIBC_SIG_SETMASK, &mask);
  ta->guest_access_checked_ = 0;
  zor_DispatcherEntry(c);
}

void lkv_RestoreSignalFrame() {
  msem_GuestContext* c = msem_CurrentContext();
  lkv_ThreadSignalState* s = lkv_CurrentSignalState();
  alignas(16) uint8_t f[Frame::kBytes];
  alignas(16) uint8_t fx[kMsemFxImageSize];
  const uint64_t start = c->gpr_[4] - 8;
  if (lkv_CopyFromGuest(start, f, sizeof f) != 0 || lkv_CopyFromGuest(Rd64(f, Frame::kFpstate), fx, sizeof fx) != 0)
    lkv_KillSelfBySignal(kSigSegv);
  msemx86_FxrstorCore(fx, 1);
  for (int i = 0; kFrameGprOrder[i] >= 0; ++i) c->gpr_[kFrameGprOrder[i]] = Rd64(f, Frame::kGregs + 8 * i);
  c->rip_ = Rd64(f, Frame::kRip);
  c->seg_sel_[1] = uint16_t(Rd32(f, Frame::kCs)) | 3u;
  const uint64_t flags = Rd64(f, Frame::kEflags);
  msemx86_SetFullFlags((flags & kRestorableFlags) | (msemx86_GetFullFlags() & ~kRestorableFlags));
  HostStack_AltStack& alt = AltStack();
  const uint64_t rsp = c->gpr_[4];
  const bool onCurrent = !(rsp <= alt.sp_ || rsp - alt.sp_ > alt.size_);
  const uint64_t frameSize = Rd64(f, Frame::kUcStack + 16);
  if (!onCurrent && frameSize >= 2048) {
    alt.sp_ = Rd64(f, Frame::kUcStack);
    alt.size_ = frameSize;
  }
  s->blocked_ = Rd64(f, Frame::kSigmask);
  s->restore_saved_ = 0;
}

namespace {

// An x86 exception a runtime routine raised, posted as the calling thread's guest signal:
// the thread then takes its events (the signal among them) and re-enters the dispatcher.
void DeliverGuestException(uint32_t vector, const msem_ExceptionSignal& s, uint64_t guest_rip,
                           uint32_t errorCode) {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  auto* state = reinterpret_cast<lkv_ThreadSignalState*>(ta->signal_state_);
  if (state == nullptr) return;
  ta->in_translated_code_ = 0;
  tc_LeaveTranslatedMode();
  uint64_t old;
  trap_BlockAllSignals(&old);
  if (state->poll_armed_ == 0 && ta->finalizing_ == 0) {
    if (guest_rip != 0) ta->context_.rip_ = guest_rip;
    if (s.signal_ == 4 && option_GetBoolValue(OPTION_ID_emulate_sigfpe))
      qlibc_syscall1(QLIBC_SYS_exit_group, 132);
    uint8_t info[128] = {};
    const int32_t signo = s.signal_, code = s.code_;
    qlibc_memcpy(info, &signo, 4);
    qlibc_memcpy(info + 8, &code, 4);
    // As the kernel reports an exception with a fault code: at the instruction that raised
    // it (the SI_KERNEL ones carry no address).
    constexpr int32_t kSiKernel = 128;
    if (code != kSiKernel) qlibc_memcpy(info + 16, &ta->context_.rip_, 8);
    lkv_PostGuestSignal(state, info, true, int32_t(vector), -1, errorCode);
  }
  ta->finalizing_ = 0;
  tc_EnterTranslatedMode();
  zor_HandleInternalEvents();
}

constexpr int32_t kSegvMaperr = 1;

// A guest SIGSEGV kept by the host handler: a fault just below the stack grows the stack,
// anything else becomes the guest's signal unless one is already waiting.
void HandleSyncFault(tc_InternalEvents* ev, void* signalState) {
  auto* state = static_cast<lkv_ThreadSignalState*>(signalState);
  int32_t code;
  uint64_t addr;
  __builtin_memcpy(&code, ev->sync_fault_info_ + 8, 4);
  __builtin_memcpy(&addr, ev->sync_fault_info_ + 16, 8);
  const uint64_t rsp = msem_CurrentContext()->gpr_[4];
  const lkv_GuestMman& m = gLkvGuestMman;
  const bool inGuest = addr >= m.guest_low_ && addr <= m.guest_high_;
  if (inGuest && code == kSegvMaperr && addr + kLkvStackGrowthReach >= rsp &&
      gLkvGuestMman.expandStack(rsp, addr) != 0) {
    ev->sync_fault_ = 0;
    return;
  }
  if (state->pending_ == 0)
    lkv_PostGuestSignal(state, ev->sync_fault_info_, true, -1, ev->sync_fault_access_);
  ev->sync_fault_ = 0;
}

}  // namespace

void lkv_InstallEngineHooks() {
  gMsemExceptionDelivery = DeliverGuestException;
  gMsemKillSelf = lkv_KillSelfBySignal;
  gTcEventHooks.syncFault = HandleSyncFault;
  gTcEventHooks.signalPending = [](void* s) {
    return static_cast<lkv_ThreadSignalState*>(s)->state_ != 0;
  };
  gTcEventHooks.deliverSignals = lkv_DeliverPendingSignals;
}
