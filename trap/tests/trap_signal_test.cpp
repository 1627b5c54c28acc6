// The host signal handler's decisions, one row per case: a synthetic kernel context and
// siginfo go in, and the resumed pc, x0, signal mask, block depth, posted guest signals and
// event flags come out. Fatal cases run in a child.
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include "tests/support/zt_test.h"

#include "cache/tc_cache.h"
#include "defs/msem_macrocall.h"
#include "cache/tc_dispatch.h"
#include "cache/tc_events.h"
#include "cache/tc_gate.h"
#include "lkvbase/lkv_mman.h"
#include "lkv/lkv_signals.h"
#include "lkv/lkv_xlatcalls.h"
#include "lkv/tests/zt_sigstate.h"
#include "option/option.h"
#include "qlibc/qlibc_setjmp.h"
#include "tests/support/zt_child.h"
#include "tp/tp_real.h"
#include "msem/msem_exception.h"
#include "trap/trap_insn.h"
#include "engine/trap_signal.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_SigStateEnv);

constexpr uint64_t Bit(int n) { return 1ull << (n - 1); }
constexpr uint64_t kAllButSync = ~kTrapSyncSignalBits;
constexpr uint64_t kInterruptedMask = 0x1234;  // the mask of the interrupted context

// The code cache the handler tells translated code by: area 0 is its first part.
uint8_t* CodeArea() {
  static const bool attached = [] {
    const size_t size = 256 * 1024;
    auto* c = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    auto* rec = static_cast<uint8_t*>(mmap(nullptr, 128 * 1024, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    gTranslationCache.attach(tc_CacheGeometry{c, size, 0, rec, 64 * 1024, rec + 64 * 1024, 64 * 1024});
    gTranslationCache.beginTranslations();
    return true;
  }();
  EXPECT_TRUE(attached);
  return gTranslationCache.area(0).start_;
}

struct Context {
  alignas(16) uint8_t bytes[kTrapUcontextBytes];
  Context() { memset(bytes, 0, sizeof bytes); trap_UcMask(bytes) = kInterruptedMask; }
  trap_Mcontext* mc() { return trap_UcMcontext(bytes); }
};

// Runtime code somewhere that is neither translated code nor a known stub.
alignas(4) uint32_t gRuntimeWords[4];

// Stands in for the quick system call's instruction after its svc.
alignas(4) uint32_t gQuickCallWords[2];

enum class Pc { Runtime, OpenCheck, Svc, AfterSvc, QuickAfterSvc, Translated, Dispatcher, HandOff, HandOffBranch };
uintptr_t PcOf(Pc p) {
  switch (p) {
    case Pc::Runtime: return uintptr_t(gRuntimeWords);
    case Pc::OpenCheck: return uintptr_t(lkv_HostSyscallOpenCheck);
    case Pc::Svc: return uintptr_t(lkv_HostSyscallSvc);
    case Pc::QuickAfterSvc: return uintptr_t(gQuickCallWords);
    case Pc::AfterSvc: return uintptr_t(lkv_HostSyscallAfterSvc);
    case Pc::Translated: return uintptr_t(CodeArea()) + 64;
    case Pc::Dispatcher: return uintptr_t(&zor_DispatcherDispatch);
    case Pc::HandOff: return uintptr_t(&zor_DispatcherHandOff[0]);
    case Pc::HandOffBranch: return uintptr_t(&zor_DispatcherHandOff[1]);
  }
  return 0;
}
uint64_t PollPage() { return uint64_t(msem_CurrentThreadArea()->poll_page_); }

enum class Resume { Same, Next, Restart, EventEntry, EventEntryNoSave };

struct Row {
  const char* what;
  int signo, errno_, code;
  bool atPollPage;
  Pc pc;
  bool translated;
  uint64_t guestBlocked;
  uint64_t x0;
  // Expected:
  Resume resume;
  uint64_t mask;
  uint32_t depth;
  uint64_t pending;
  uint64_t x0After;  // ~0: the guest context
  uint64_t x30 = 0;   // in: the return address
};

TEST(HostSignal, Classification) {
  constexpr uint64_t kCtx = ~0ull;
  const Row rows[] = {
      {"poll page before svc", SIGSEGV, 0, SEGV_ACCERR, true, Pc::Runtime, false, 0, 7,
       Resume::Restart, kInterruptedMask, 0, 0, 7},
      {"poll page in the dispatcher", SIGSEGV, 0, SEGV_ACCERR, true, Pc::Dispatcher, true, 0, 7,
       Resume::EventEntry, ~0ull, 1, 0, kCtx},
      {"kill at the svc", SIGUSR1, 0, SI_USER, false, Pc::Svc, false, 0, 7, Resume::Restart,
       kAllButSync, 0, Bit(SIGUSR1), 7},
      // The page stays readable outside translated mode: past the call's check of that, the
      // call must not be made.
      {"kill at the host call's check", SIGUSR1, 0, SI_USER, false, Pc::OpenCheck, false, 0, 7,
       Resume::Restart, kAllButSync, 0, Bit(SIGUSR1), 7},
      // Past the dispatcher's poll: the signal must not wait for the next one.
      {"kill at the dispatcher's hand-off", SIGTERM, 0, SI_USER, false, Pc::HandOff, true, 0, 7,
       Resume::EventEntry, ~0ull, 1, Bit(SIGTERM), kCtx},
      {"kill at the dispatcher's branch", SIGTERM, 0, SI_USER, false, Pc::HandOffBranch, true, 0, 7,
       Resume::EventEntry, ~0ull, 1, Bit(SIGTERM), kCtx},
      {"kill in runtime code", SIGTERM, 0, SI_USER, false, Pc::Runtime, false, 0, 7,
       Resume::Same, kAllButSync, 0, Bit(SIGTERM), 7},
      // A routine translated code calls returns to it, where only a poll notices the signal.
      {"kill in a routine of translated code", SIGTERM, 0, SI_USER, false, Pc::Runtime, true, 0, 7,
       Resume::Same, kAllButSync, 0, Bit(SIGTERM), 7},
      // The quick call's way back is taken at its site's poll only when that is one.
      {"kill at the quick call's return to a site without a poll", SIGTERM, 0, SI_USER, false,
       Pc::QuickAfterSvc, true, 0, 7, Resume::Same, kAllButSync, 0, Bit(SIGTERM), 7, 64},
      {"kill the guest blocks", SIGUSR2, 0, SI_USER, false, Pc::Svc, false, Bit(SIGUSR2), 7,
       Resume::Same, kInterruptedMask, 0, Bit(SIGUSR2), 7},
      {"guest-queued SIGSEGV", SIGSEGV, kTrapQueuedSignalMarker, SEGV_MAPERR, false,
       Pc::Runtime, false, 0, 7, Resume::Same, kAllButSync, 0, Bit(SIGSEGV), 7},
      {"sigqueue of SIGBUS", SIGBUS, 0, SI_QUEUE, false, Pc::Svc, false, 0, 7,
       Resume::Restart, kAllButSync, 0, Bit(SIGBUS), 7},
      {"skip word", SIGILL, 0, ILL_ILLOPC, false, Pc::Translated, true, 0, 7, Resume::Next,
       kInterruptedMask, 0, 0, 7},
      {"profiler tick in a call that got EINTR", SIGVTALRM, 0, SI_KERNEL, false, Pc::AfterSvc,
       false, 0, uint64_t(-4), Resume::Same, kInterruptedMask, 0, 0, uint64_t(-512)},
      {"profiler tick after a call that succeeded", SIGVTALRM, 0, SI_KERNEL, false,
       Pc::AfterSvc, false, 0, 3, Resume::Same, kInterruptedMask, 0, 0, 3},
  };
  gLkvRuntimeVirtualTimer = true;
  gMsemQuickSyscallAfterSvc = uintptr_t(gQuickCallWords);
  const uint32_t skip = 0xE7F01FFF;
  memcpy(CodeArea() + 64, &skip, 4);
  for (const Row& r : rows) {
    lkv_ThreadSignalState* s = zt_FreshSigState();
    s->blocked_ = r.guestBlocked;
    msem_ThreadArea* ta = msem_CurrentThreadArea();
    ta->in_translated_code_ = r.translated;
    Context uc;
    const uintptr_t pc = PcOf(r.pc);
    uc.mc()->pc_ = pc;
    uc.mc()->regs_[0] = r.x0;
    uc.mc()->regs_[30] = r.x30 == 0 ? 0 : uintptr_t(CodeArea()) + r.x30;
    zt_Siginfo si = zt_MakeSiginfo(r.signo, r.code, r.atPollPage ? PollPage() : 0);
    si.errno_ = r.errno_;
    trap_HandleHostSignal(r.signo, &si, uc.bytes);
    uintptr_t want = pc;
    switch (r.resume) {
      case Resume::Same: break;
      case Resume::Next: want = pc + 4; break;
      case Resume::Restart: want = uintptr_t(&lkv_HostSyscallRestart); break;
      case Resume::EventEntry: want = uintptr_t(&zor_DispatcherEventEntry); break;
      case Resume::EventEntryNoSave: want = uintptr_t(&zor_DispatcherEventEntryNoSave); break;
    }
    EXPECT_EQ(uc.mc()->pc_, want) << r.what;
    EXPECT_EQ(uc.mc()->regs_[0], r.x0After == kCtx ? uint64_t(&ta->context_) : r.x0After)
        << r.what;
    EXPECT_EQ(trap_UcMask(uc.bytes), r.mask) << r.what;
    EXPECT_EQ(ta->signal_block_depth_, r.depth) << r.what;
    EXPECT_EQ(s->pending_, r.pending) << r.what;
    const bool deliverable = (r.pending & ~r.guestBlocked) != 0;
    EXPECT_EQ(s->poll_armed_, deliverable) << r.what;
    // Outside translated mode the way back to guest code checks poll_open_ itself.
    EXPECT_EQ(s->poll_open_, deliverable && !r.translated) << r.what;
    EXPECT_EQ(zt_PollPageReadable(), !deliverable || !r.translated) << r.what;
    if (r.pending & Bit(SIGSEGV)) {
      int32_t e;
      memcpy(&e, s->slots_[SIGSEGV - 1].info_ + 4, 4);
      EXPECT_EQ(e, 0) << "the queue marker is not the guest's errno";
    }
  }
  gLkvRuntimeVirtualTimer = false;
  gMsemQuickSyscallAfterSvc = 0;
  msem_CurrentThreadArea()->in_translated_code_ = 0;
  zt_FreshSigState();
}

// A fault while guest memory is read under the thread's guard point (a guarded copy, or a
// trace acquired without the guest memory lock) resumes at the guard point with 1.
TEST(HostSignal, FaultInAGuardedGuestReadReturnsToTheGuardPoint) {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  for (int which = 0; which < 2; ++which) {
    zt_FreshSigState();
    ta->in_translated_code_ = 0;
    (which == 0 ? ta->guest_access_active_ : ta->acq_unlocked_) = 1;
    Context uc;
    uc.mc()->pc_ = PcOf(Pc::Runtime);
    zt_Siginfo si = zt_MakeSiginfo(SIGSEGV, SEGV_MAPERR, 0x1234);
    trap_HandleHostSignal(SIGSEGV, &si, uc.bytes);
    EXPECT_EQ(uc.mc()->pc_, uintptr_t(&qlibc_longjmp)) << which;
    EXPECT_EQ(uc.mc()->regs_[0], uintptr_t(ta->guard_jmpbuf_)) << which;
    EXPECT_EQ(uc.mc()->regs_[1], 1u) << which;
    EXPECT_EQ(trap_UcMask(uc.bytes), kInterruptedMask) << which;
    EXPECT_EQ(ta->guest_access_active_ | ta->acq_unlocked_, 0) << which;
    EXPECT_EQ(ta->signal_block_depth_, 0u) << which;
    EXPECT_EQ(lkv_CurrentSignalState()->pending_, 0u) << "no guest signal";
  }
}

TEST(HostSignal, UrgentSignalIsTheGuestsUnlessBreakpointsAreInvalidated) {
  for (uint32_t invalidations : {0u, 1u}) {
    lkv_ThreadSignalState* s = zt_FreshSigState();
    gTcPendingInvalidations.count_ = invalidations;
    msem_CurrentThreadArea()->in_translated_code_ = 1;  // macrocall 1, from translated code
    Context uc;
    uc.mc()->pc_ = uintptr_t(&zor_DispatcherDispatch);
    zt_Siginfo si = zt_MakeSiginfo(SIGURG, SI_USER);
    trap_HandleHostSignal(SIGURG, &si, uc.bytes);
    EXPECT_EQ(s->pending_, invalidations ? 0 : Bit(SIGURG));
    EXPECT_EQ(trap_UcMask(uc.bytes), kAllButSync);  // either way the thread is interrupted
    EXPECT_EQ(uc.mc()->pc_, uintptr_t(&zor_DispatcherDispatch));
    EXPECT_EQ(zt_PollPageReadable(), invalidations != 0);
  }
  msem_CurrentThreadArea()->in_translated_code_ = 0;
  gTcPendingInvalidations.count_ = 0;
  zt_FreshSigState();
}

TEST(HostSignal, SynchronousSignalInRuntimeCodeIsFatal) {
  for (int signo : {SIGSEGV, SIGILL, SIGFPE}) {
    zt_ChildResult r = zt_RunChild([signo] {
      zt_FreshSigState();
      Context uc;
      uc.mc()->pc_ = uintptr_t(gRuntimeWords);
      zt_Siginfo si = zt_MakeSiginfo(signo, 1, 0x10);
      trap_HandleHostSignal(signo, &si, uc.bytes);
    });
    char want[128];
    snprintf(want, sizeof want,
             "ZOR: caught a synchronous signal %d in the code of ZOR itself at 0x%llx.\n", signo,
             static_cast<unsigned long long>(uintptr_t(gRuntimeWords)));
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    EXPECT_NE(r.status, 0);
  }
}

// A guest fault taken by a runtime routine that runs for translated code (a macrocall):
// kept as a synchronous fault with the recomputed address and the access kind.
TEST(HostSignal, GuestFaultInRuntimeCodeIsKept) {
  struct {
    uint32_t word;  // the faulting instruction
    bool esr;
    uint64_t esrValue;
    int32_t access;
  } rows[] = {
      {0xF9400402 /* ldr x2, [x0, #8] */, false, 0, -1},
      {0xF9400402, true, (0x24ull << 26), 1},
      {0xF9400402, true, (0x24ull << 26) | (1u << 6), 2},
      {0xF9000402 /* str x2, [x0, #8] */, true, (0x24ull << 26), 2},
      {0xF9000402, true, (0x20ull << 26), -1},  // an instruction abort
  };
  for (const auto& r : rows) {
    lkv_ThreadSignalState* s = zt_FreshSigState();
    msem_ThreadArea* ta = msem_CurrentThreadArea();
    ta->in_translated_code_ = 1;
    ta->finalizing_ = 1;
    gRuntimeWords[0] = r.word;
    Context uc;
    uc.mc()->pc_ = uintptr_t(gRuntimeWords);
    uc.mc()->regs_[0] = 0x5000;
    if (r.esr) {
      const uint32_t head[2] = {0x45535201, 16};
      memcpy(uc.bytes + 464, head, 8);
      memcpy(uc.bytes + 472, &r.esrValue, 8);
    }
    zt_Siginfo si = zt_MakeSiginfo(SIGSEGV, SEGV_MAPERR, 0x5000);
    trap_HandleHostSignal(SIGSEGV, &si, uc.bytes);
    tc_InternalEvents* ev = tc_EventsOf(s);
    EXPECT_EQ(ev->sync_fault_, 1);
    EXPECT_EQ(ev->sync_fault_access_, r.access) << std::hex << r.word;
    uint64_t addr;
    memcpy(&addr, ev->sync_fault_info_ + 16, 8);
    EXPECT_EQ(addr, 0x5008u);
    // The context as it was at the fault, not as it resumes.
    EXPECT_EQ(trap_UcMcontext(trap_SyncFaultContext())->pc_, uintptr_t(gRuntimeWords));
    EXPECT_EQ(trap_UcMask(trap_SyncFaultContext()), kInterruptedMask);
    EXPECT_EQ(uc.mc()->pc_, uintptr_t(&zor_DispatcherEventEntryNoSave));
    EXPECT_EQ(uc.mc()->regs_[0], uint64_t(&ta->context_));
    EXPECT_EQ(trap_UcMask(uc.bytes), ~0ull);
    EXPECT_EQ(ta->signal_block_depth_, 1u);
    EXPECT_EQ(ta->finalizing_, 0);
    EXPECT_EQ(ta->saved_sigmask_valid_, 1);  // kept for the event handler
    EXPECT_EQ(ta->saved_sigmask_, kInterruptedMask);
    EXPECT_EQ(s->pending_, 0u);
  }
  msem_CurrentThreadArea()->in_translated_code_ = 0;
  zt_FreshSigState();
}

// A guest store that hits a write-protected page holding translations raises the code
// alarm with the store's whole size, so that the pages it crosses into are invalidated too.
TEST(HostSignal, StoreIntoProtectedCodeRaisesTheCodeAlarm) {
  constexpr uint64_t kPage = 0x7f1234000;
  static tc_BbDescr owner;  // a plain translation
  static tc_PageNode node{nullptr, nullptr, kPage, &owner};
  tp_PageBucket& bucket = gTranslatedPages[(kPage >> 12) & (kTpPageBuckets - 1)];
  ASSERT_EQ(bucket.head_, nullptr);
  tp_InsertPageNode(&node, false);
  const uint64_t low = gLkvGuestMman.guest_low_, high = gLkvGuestMman.guest_high_;
  gLkvGuestMman.guest_low_ = 0x10000;
  gLkvGuestMman.guest_high_ = 0x7fffffffffff;
  struct {
    const char* what;
    uint32_t word;
    uint64_t addr;
    bool alarm;
    uint32_t size;
  } rows[] = {
      {"Q store crossing out of the page", 0x3D800000 /* str q0, [x0] */, kPage + 0xff8, true, 16},
      {"Q store crossing into the page", 0x3D800000, kPage - 8, true, 16},
      {"byte store", 0x39000000 /* strb w0, [x0] */, kPage + 5, true, 1},
      {"load", 0x3DC00000 /* ldr q0, [x0] */, kPage + 0xff8, false, 0},
      {"store next to the page", 0x3D800000, kPage + 0x1000, false, 0},
  };
  for (const auto& r : rows) {
    lkv_ThreadSignalState* s = zt_FreshSigState();
    msem_ThreadArea* ta = msem_CurrentThreadArea();
    ta->in_translated_code_ = 1;
    ta->finalizing_ = 1;
    gRuntimeWords[0] = r.word;
    Context uc;
    uc.mc()->pc_ = uintptr_t(gRuntimeWords);
    uc.mc()->regs_[0] = r.addr;
    zt_Siginfo si = zt_MakeSiginfo(SIGSEGV, SEGV_ACCERR, r.addr);
    trap_HandleHostSignal(SIGSEGV, &si, uc.bytes);
    tc_InternalEvents* ev = tc_EventsOf(s);
    EXPECT_EQ(ev->code_alarm_, r.alarm) << r.what;
    EXPECT_EQ(ev->sync_fault_, !r.alarm) << r.what;  // otherwise the guest's own fault
    if (r.alarm) {
      EXPECT_EQ(ev->code_alarm_addr_, r.addr) << r.what;
      EXPECT_EQ(ev->code_alarm_size_, r.size) << r.what;
    }
    EXPECT_EQ(uc.mc()->pc_, uintptr_t(&zor_DispatcherEventEntryNoSave)) << r.what;
    EXPECT_EQ(uc.mc()->regs_[0], uint64_t(&ta->context_)) << r.what;
    EXPECT_EQ(trap_UcMask(uc.bytes), ~0ull) << r.what;
    EXPECT_EQ(ta->signal_block_depth_, 1u) << r.what;
    EXPECT_EQ(ta->finalizing_, 0) << r.what;
  }
  tp_RemovePageNode(&node, false);
  EXPECT_EQ(bucket.head_, nullptr);
  gLkvGuestMman.guest_low_ = low;
  gLkvGuestMman.guest_high_ = high;
  msem_CurrentThreadArea()->in_translated_code_ = 0;
  zt_FreshSigState();
}

TEST(HostSignal, ReturnStackOverflowIsReset) {
  lkv_ThreadSignalState* s = zt_FreshSigState();
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  msem_GuestContext& c = ta->context_;
  // The ring starts right above the poll page; a push from its lowest slot stores into it.
  c.ras_limit_ = uintptr_t(ta->poll_page_) + 0x1000;
  c.ras_base_ = c.ras_limit_ + 0x2000;
  c.ras_top_ = 0x5A50;  // the context's copy is stale while translated code runs
  ta->in_translated_code_ = 1;
  gRuntimeWords[0] = 0xA9BF0D42;  // stp x2, x3, [x10, #-16]!
  Context uc;
  uc.mc()->pc_ = uintptr_t(gRuntimeWords);
  uc.mc()->regs_[10] = c.ras_limit_;
  zt_Siginfo si = zt_MakeSiginfo(SIGSEGV, SEGV_ACCERR, c.ras_limit_ - 16);
  trap_HandleHostSignal(SIGSEGV, &si, uc.bytes);
  EXPECT_EQ(c.ras_top_, 0x5A50u);
  EXPECT_EQ(uc.mc()->regs_[10], c.ras_base_ - 16);
  EXPECT_EQ(uc.mc()->pc_, uintptr_t(gRuntimeWords));  // the push is repeated
  EXPECT_EQ(tc_EventsOf(s)->sync_fault_, 0);
  ta->in_translated_code_ = 0;
  zt_FreshSigState();
}

TEST(HostSignal, GuestExceptionVectors) {
  for (uint32_t v = 0; v < kMsemExceptionVectors; ++v) {
    lkv_ThreadSignalState* s = zt_FreshSigState();
    zt_ChildResult r = zt_RunChild([v] {
      tc_EnterTranslatedMode();
      trap_RaiseGuestException(v, 0x401000 + v);
    });
    const msem_ExceptionSignal want = msem_GuestExceptionSignal(v);
    if (want.signal_ == 0) {
      EXPECT_NE(r.status, 0) << v;
      EXPECT_NE(r.out.find("ERROR: Unexpected signal number 0\n"), std::string::npos) << r.out;
      continue;
    }
    // Posted as a synchronous guest signal and delivered by the event handler: without a
    // guest handler the process ends by a signal (qemu-user reports some self-sent fault
    // signals as SIGSEGV, so the number itself is checked in the VM).
    EXPECT_NE(r.signal, 0) << v << r.out;
    EXPECT_EQ(s->pending_, 0u) << v;
    const lkv_PendingSignal& slot = s->slots_[want.signal_ - 1];
    int32_t head[3];
    memcpy(head, slot.info_, 12);
    EXPECT_EQ(head[0], want.signal_) << v;
    EXPECT_EQ(head[2], want.code_) << v;
    EXPECT_EQ(slot.trap_number_, int32_t(v));
    EXPECT_EQ(slot.access_prot_, -1);
  }
  zt_FreshSigState();
}

}  // namespace
