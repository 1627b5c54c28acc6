// The region runner of zt_region_run.h: the test cache, the translating lookup the
// dispatcher calls, the run on the test's thread block and the state read back.
#include "optimizer/tests/harness/zt_region_run.h"

#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/auxv.h>
#include <ucontext.h>

#include "cache/tc_cache.h"
#include "cache/tc_dispatch.h"
#include "cache/tc_events.h"
#include "cache/tc_gate.h"
#include "cache/tc_table.h"
#include "cache/tests/tc_fixture.h"
#include "cache/tests/zt_dispatch_run.h"
#include "defs/trap_cpu.h"
#include "engine/trap_signal.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/tests/zt_runstub.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "msem/msem_eflags.h"
#include "msem/msem_hostfp.h"
#include "regions/rgnacq_profiler.h"
#include "tests/support/zt_block.h"
#include "tests/support/zt_test.h"

#if defined(__aarch64__)

namespace {

zt_RegionRunner* gRunner;
uint32_t gLookups;
zt_TcArea* gArea;
// The installed region's code, and the lookups that resolved into it (kept in a fixed
// array: the lookup runs on the thread block, where the C library's allocator is not ours).
uintptr_t gRegionCode, gRegionCodeEnd;
constexpr size_t kEnteredKept = 4096;
zt_RegionEntry gEntered[kEnteredKept];
uint32_t gEnteredCount;

sigjmp_buf gEscape;
bool gInRun;
bool gResumedFault;  // a fault in translated code resumed through its compensation code
// Host faults the run took. A handler that resumes at the word that faulted, with nothing
// changed, faults again there for ever: a run that takes more than any test's program
// could ends as a host fault instead of stalling.
uint32_t gHostFaults;
constexpr uint32_t kMaxHostFaults = 1u << 14;
int gSignal;
uint64_t gFaultAddr, gFaultPc, gFaultRegs[31];
int32_t gVector;

constexpr int kCaughtSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

// The planted interrupt: its word in the region's code, the word it replaces, whether the
// BRK is in place, the stops taken and allowed, and where each stop's completion went.
constexpr uint32_t kBrk = 0xD4200000u;
uint32_t* gInterruptWord;
uint32_t gInterruptSaved;
bool gInterruptArmed;
uint32_t gInterruptsTaken, gInterruptTimes;
constexpr size_t kInterruptsKept = 256;
uint64_t gResumedAt[kInterruptsKept], gCopiedFrom[kInterruptsKept];
// The guest state at each stop, taken at the lookup that follows it.
zt_X86State gAtStop[kInterruptsKept];
uint32_t gStatesTaken;

void PutWord(uint32_t* at, uint32_t word) {
  *at = word;
  __builtin___clear_cache(reinterpret_cast<char*>(at), reinterpret_cast<char*>(at + 1));
}

// The planted arrival of a guest signal (zt_RegionRunner::pollDueAt_): its word, the word
// it replaces, and whether the poll page was made inaccessible.
uint32_t* gPollDueWord;
uint32_t gPollDueSaved;
bool gPollDue;

void SetPollPage(int prot) { mprotect(zt_TcGuestBlock()->poll_page_, 0x1000, prot); }

void ArmInterrupt() {
  if (gInterruptWord == nullptr || gInterruptArmed || gInterruptsTaken >= gInterruptTimes) return;
  gInterruptSaved = *gInterruptWord;
  PutWord(gInterruptWord, kBrk);
  gInterruptArmed = true;
}

void DisarmInterrupt() {
  if (gInterruptArmed) PutWord(gInterruptWord, gInterruptSaved);
  gInterruptArmed = false;
}

// The stop, as the host signal handler takes an asynchronous signal in translated code: the
// thread's signal mask kept for the event handler to restore, an event flag for it to
// take, and the runtime's own way out of the interrupted code.
void TakeInterrupt(siginfo_t* info, ucontext_t* uc) {
  DisarmInterrupt();
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  tc_EventsOf(reinterpret_cast<lkv_ThreadSignalState*>(ta->signal_state_))->ev_leave_code_ = 1;
  memcpy(&ta->saved_sigmask_, &uc->uc_sigmask, 8);
  ta->saved_sigmask_valid_ = 1;
  const uintptr_t pc = uc->uc_mcontext.pc;
  trap_InterruptThread(info, uc);
  if (gInterruptsTaken < kInterruptsKept) {
    gResumedAt[gInterruptsTaken] = ta->context_.async_rip_;
    // At a point the completion runs at once: nothing is copied.
    gCopiedFrom[gInterruptsTaken] =
        (uc->uc_mcontext.pc == uintptr_t(ta->ccb_) + (pc - ta->async_copy_from_) ? ta->async_copy_from_ : pc) -
        gRegionCode;
  }
  ++gInterruptsTaken;
}

// The fault ends the run as the trap side goes on from it: the event that follows leaves
// translated code at its next lookup, with every signal blocked until then.
void LeaveCodeForTheEvent(msem_ThreadArea* ta, ucontext_t* uc) {
  gResumedFault = true;
  tc_EventsOf(reinterpret_cast<lkv_ThreadSignalState*>(ta->signal_state_))->ev_leave_code_ = 1;
  memcpy(&ta->saved_sigmask_, &uc->uc_sigmask, 8);
  ta->saved_sigmask_valid_ = 1;
  sigfillset(&uc->uc_sigmask);
}

void OnHostFault(int sig, siginfo_t* info, void* ucv) {
  if (!gInRun) {
    signal(sig, SIG_DFL);
    return;  // not the run's: the default action on the retried instruction
  }
  ucontext_t* uc = static_cast<ucontext_t*>(ucv);
  if (++gHostFaults > kMaxHostFaults) {
    gSignal = sig;
    gFaultAddr = uintptr_t(info->si_addr);
    for (int i = 0; i < 31; ++i) gFaultRegs[i] = uc->uc_mcontext.regs[i];
    gFaultPc = uc->uc_mcontext.pc;
    siglongjmp(gEscape, 1);
  }
  if (sig == SIGTRAP && gPollDueWord != nullptr && uc->uc_mcontext.pc == uintptr_t(gPollDueWord)) {
    // As a signal's arrival arms the poll: the code goes on, and its next poll point faults.
    PutWord(gPollDueWord, gPollDueSaved);
    gPollDueWord = nullptr;
    SetPollPage(PROT_NONE);
    gPollDue = true;
    return;
  }
  if (sig == SIGTRAP && gInterruptArmed && uc->uc_mcontext.pc == uintptr_t(gInterruptWord)) {
    TakeInterrupt(info, uc);
    return;
  }
  // A call deeper than the return-address stack's ring: the push wraps as the runtime's
  // own handler wraps it, and the run goes on.
  if ((sig == SIGSEGV || sig == SIGBUS) && trap_WrapReturnStackPush(uintptr_t(info->si_addr), uc)) return;
  gSignal = sig;
  gFaultAddr = uintptr_t(info->si_addr);
  for (int i = 0; i < 31; ++i) gFaultRegs[i] = uc->uc_mcontext.regs[i];
  gFaultPc = uc->uc_mcontext.pc;
  const uint8_t* pc = reinterpret_cast<const uint8_t*>(gFaultPc);
  if ((sig == SIGSEGV || sig == SIGBUS) && pc >= gTranslationCache.codeBase() && pc < gTranslationCache.codeEnd()) {
    // A guest access that faulted in translated code resumes as the trap side resumes it:
    // through the compensation code of the CompCode entry at exactly this word, which puts
    // every guest register where the guest state expects it and RIP on the faulting
    // instruction; the event that follows ends the run at its next lookup.
    // The due signal is taken here: its delivery disarms the poll, or the dispatcher's
    // own poll on the way out would fault again.
    if (gPollDue && uintptr_t(info->si_addr) - uintptr_t(zt_TcGuestBlock()->poll_page_) < 0x1000) {
      SetPollPage(PROT_READ);
      gPollDue = false;
    }
    LeaveCodeForTheEvent(msem_CurrentThreadArea(), uc);
    trap_ResumeThroughCompCode(uc);
    return;
  }
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  if (sig == SIGSEGV && gPollDue && uintptr_t(info->si_addr) - uintptr_t(zt_TcGuestBlock()->poll_page_) < 0x1000) {
    // No poll point of translated code came before the code left: the dispatcher's own poll
    // takes the due signal, as the trap side takes it there, at the event entry with the
    // guest registers live in host registers. The delivery disarms the poll.
    SetPollPage(PROT_READ);
    gPollDue = false;
    LeaveCodeForTheEvent(ta, uc);
    uc->uc_mcontext.regs[0] = uintptr_t(&ta->context_);
    uc->uc_mcontext.pc = uintptr_t(&zor_DispatcherEventEntry);
    return;
  }
  if ((sig == SIGSEGV || sig == SIGBUS) && ta->in_translated_code_) {
    // A guest access of the runtime routine a macrocall called faulted: as the trap side
    // goes on from there, the event entry takes the guest state from the context, where
    // the macrocall's wrapper put it, RIP on the macrocall's instruction; the event ends
    // the run at its next lookup.
    LeaveCodeForTheEvent(ta, uc);
    uc->uc_mcontext.regs[0] = uintptr_t(&ta->context_);
    uc->uc_mcontext.pc = uintptr_t(&zor_DispatcherEventEntryNoSave);
    return;
  }
  siglongjmp(gEscape, 1);
}

[[noreturn]] void EscapeAtGuestException(uint32_t vector, uint64_t rip) {
  if (rip != 0) msem_CurrentContext()->rip_ = rip;
  gVector = int32_t(vector);
  siglongjmp(gEscape, 2);
}

void ReadFlags(void* arg) { *static_cast<uint64_t*>(arg) = msemx86_GetFullFlags(); }

// A run that escaped from translated code leaves the thread's translated mode as the trap
// side would before it handles the fault.
void LeaveIfInside(void*) {
  if (msem_CurrentThreadArea()->in_translated_code_) tc_LeaveTranslatedMode();
}

struct InstallCall {
  const rgnacq_CompiledRegion* image;
  const rgnacq_GuestRange* ranges;
  uint32_t count;
  const uint8_t* copy;
  int added;
};
// On the thread block, so that the installation takes the thread's execution mode.
void InstallOnBlock(void* p) {
  auto* c = static_cast<InstallCall*>(p);
  c->added = tc_AddCompiledRegion(c->image, c->ranges, c->count, c->copy, 0);
}

uint64_t Stop() { return reinterpret_cast<uint64_t>(&zt_DispatcherStop); }

}  // namespace

// The translation driver as the harness runs it: the end addresses stop, the test cache
// answers, and whatever it lacks is the runner's outside translator's (or the end).
extern "C" uint64_t zor_LookupOrTranslate() {
  const uint64_t rip = msem_CurrentContext()->rip_;
  zt_RegionRunner* r = gRunner;
  if (r == nullptr) return tc_TableLookup(rip, tc_CurrentMode());
  if (gResumedFault) return Stop();
  if (gStatesTaken < gInterruptsTaken && gStatesTaken < kInterruptsKept) {
    // The completion went through the event entry, which left the guest state in the
    // context.
    const msem_GuestContext* ctx = msem_CurrentContext();
    zt_X86State& s = gAtStop[gStatesTaken];
    s = zt_X86State{};
    s.rip = rip;
    for (int q = 0; q < 16; ++q) s.gpr[q] = ctx->gpr_[q];
    s.rflags = msemx86_GetFullFlags();
    gStatesTaken = gInterruptsTaken;
  }
  ArmInterrupt();
  ++gLookups;
  if (r->entries_ != 0 && gLookups > r->entries_) return Stop();
  for (uint64_t e : r->ends_)
    if (e == rip) return Stop();
  if (r->clearReturnStack_) {
    HostStack_t* block = zt_TcGuestBlock();
    block->ras_top_ = block->ras_base_ - 1;
  }
  uint64_t host = tc_TableLookup(rip, tc_CurrentMode());
  if (host == 0) {
    if (r->outside_ == nullptr) return Stop();
    tc_LeaveTranslatedMode();
    const bool ok = r->outside_(rip);
    tc_EnterTranslatedMode();
    host = ok ? tc_TableLookup(rip, tc_CurrentMode()) : 0;
    if (host == 0) return Stop();
  }
  if (host >= gRegionCode && host < gRegionCodeEnd && gEnteredCount < kEnteredKept)
    gEntered[gEnteredCount++] = {rip, host - gRegionCode};
  return host;
}

std::vector<uint8_t> zt_RegionDescriptor(const zt_RegionBlock* blocks, uint32_t count) {
  std::vector<uint8_t> out(kRgnacqRawHeaderBytes);
  uint32_t code = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const zt_RegionBlock& b = blocks[i];
    const rgnacq_RawBlock rec{b.first, b.first + b.length - 1, b.flags};
    const auto* r = reinterpret_cast<const uint8_t*>(&rec);
    out.insert(out.end(), r, r + sizeof rec);
    out.insert(out.end(), b.bytes, b.bytes + b.length);
    code += b.length;
  }
  const uint32_t header[4] = {0x2e4e4752u /* "RGN." */, kRgnacqRawFormat, count, code};
  memcpy(out.data(), header, sizeof header);
  return out;
}

bool zt_RegionRangesOfDescriptor(const uint8_t* data, size_t size, std::vector<rgnacq_GuestRange>* ranges,
                                 std::vector<uint8_t>* copy) {
  uint32_t header[4];
  if (size < sizeof header) return false;
  memcpy(header, data, sizeof header);
  if (header[0] != 0x2e4e4752u || header[1] != kRgnacqRawFormat) return false;
  ranges->clear();
  copy->clear();
  size_t at = sizeof header;
  for (uint32_t i = 0; i < header[2]; ++i) {
    rgnacq_RawBlock rec;
    if (size - at < sizeof rec) return false;
    memcpy(&rec, data + at, sizeof rec);
    at += sizeof rec;
    if (rec.last_ < rec.first_ || rec.last_ - rec.first_ >= size - at) return false;
    const uint32_t length = uint32_t(rec.last_ - rec.first_ + 1);
    if (!(rec.flags_ & RGNACQ_RAW_PHANTOM)) {
      ranges->push_back({rec.first_, rec.last_, RGNACQ_RANGE_PLAIN, uint32_t(copy->size())});
      copy->insert(copy->end(), data + at, data + at + length);
    }
    at += length;
  }
  return at == size && copy->size() <= header[3];
}

bool zt_OneBlockRanges(uint64_t first, const uint8_t* bytes, uint32_t length, std::vector<rgnacq_GuestRange>* ranges,
                       std::vector<uint8_t>* copy) {
  const zt_RegionBlock block{first, bytes, length, RGNACQ_RAW_ENTRY};
  const std::vector<uint8_t> descriptor = zt_RegionDescriptor(&block, 1);
  return zt_RegionRangesOfDescriptor(descriptor.data(), descriptor.size(), ranges, copy);
}

zt_RegionRunner::zt_RegionRunner() {
  // The host features as the start-up probe takes them (the test's own auxiliary vector),
  // so that images use what the host has.
  gTrapHostFeatures = trap_HostFeaturesFromHwcap(getauxval(AT_HWCAP));
  struct sigaction sa {};
  sa.sa_sigaction = OnHostFault;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : kCaughtSignals) sigaction(sig, &sa, nullptr);
  gRunner = this;
}

zt_RegionRunner::~zt_RegionRunner() {
  for (int sig : kCaughtSignals) signal(sig, SIG_DFL);
  gRunner = nullptr;
  delete gArea;
  gArea = nullptr;
}

bool zt_RegionRunner::Install(const rgnacq_CompiledRegion* image, const rgnacq_GuestRange* ranges,
                              uint32_t count, const uint8_t* copy) {
  delete gArea;
  zt_TcSizes sizes;
  sizes.area1 = 128 * 1024;
  // A threaded interpreter's region holds an exit record per copy of its dispatch and case.
  sizes.records1 = 64 * 1024;
  gArea = new zt_TcArea(sizes);
  InstallCall call{image, ranges, count, copy, 0};
  zt_RunOnBlock(uintptr_t(zt_TcGuestBlock()), InstallOnBlock, &call);
  gRegionCode = gRegionCodeEnd = 0;
  if (call.added != 1) return false;
  // The region is the one record of the region area.
  const tc_BbDescr* region = gTranslationCache.area(1).tail_;
  gRegionCode = uintptr_t(region->host_code_);
  gRegionCodeEnd = gRegionCode + region->code_len_;
  return true;
}

std::vector<zt_RegionRunner::DirectExit> zt_RegionRunner::regionDirectExits() const {
  std::vector<DirectExit> out;
  if (gRegionCode == 0) return out;
  tc_BbDescr* region = gTranslationCache.area(1).tail_;
  constexpr uint8_t kDirectExit = 3;
  for (uint32_t i = 0; i < region->n_exits_; ++i) {
    const tc_LinkNode& x = region->exits()[i];
    if (x.reloc_.kind != kDirectExit) continue;
    uint64_t guest;
    memcpy(&guest, &x.reloc_, 8);
    DirectExit e{guest, x.target_ == region, 0};
    if (e.linkedToRegion) {
      // Linking turns the ADR into a B to the target (sign-extended imm26 in words).
      const uintptr_t b = gRegionCode + x.reloc_.siteOffset;
      uint32_t word;
      memcpy(&word, reinterpret_cast<const void*>(b), 4);
      const int64_t words = int64_t(int32_t(word << 6) >> 6);
      e.offset = b + words * 4 - gRegionCode;
      if ((word & 0xFC000000u) != 0x14000000u) e.offset = ~uint64_t(0);
    }
    out.push_back(e);
  }
  return out;
}

bool zt_RegionTranslateOutside(uint64_t rip, uint32_t length) {
  static zt_TcTrace t;
  return t.Translate(rip, length) && t.Install(0, tc_CurrentMode()) == 1;
}

zt_RegionRunResult zt_RegionRunner::InstallAndRun(const rgnacq_CompiledRegion* image,
                                                  const std::vector<rgnacq_GuestRange>& ranges,
                                                  const std::vector<uint8_t>& copy, const zt_X86State& in) {
  const bool installed = Install(image, ranges, copy);
  EXPECT_TRUE(installed);
  if (!installed) return {};
  return Run(in);
}

zt_RegionRunResult zt_RegionRunner::Run(const zt_X86State& in) {
  HostStack_t* block = zt_TcGuestBlock();
  msem_ThreadArea* area = zt_TcGuestArea();
  msem_GuestContext* ctx = &area->context_;
  // Flags as materialised bytes, nothing pending.
  ctx->flags_opcode_ = 0;
  ctx->flags_arg1_ = ctx->flags_arg2_ = 0;
  ctx->cf_ = in.rflags & 1;
  ctx->arm_carry_ = ctx->cf_;
  ctx->pf_ = (in.rflags >> 2) & 1;
  ctx->af_ = (in.rflags >> 4) & 1;
  ctx->zf_ = (in.rflags >> 6) & 1;
  ctx->sf_ = (in.rflags >> 7) & 1;
  ctx->of_ = (in.rflags >> 11) & 1;
  ctx->eflags_d_ = (in.rflags >> 10) & 1;
  ctx->eflags_other_ = kMsemEflagsIf;
  ctx->rip_ = in.rip;
  for (int r = 0; r < 16; ++r) ctx->gpr_[r] = in.gpr[r];
  memcpy(ctx->xmm_, in.xmm, sizeof ctx->xmm_);
  for (int p = 0; p < 8; ++p) {
    memset(ctx->x87_regs_[p], 0, sizeof ctx->x87_regs_[p]);
    memcpy(ctx->x87_regs_[p], &in.x87[p], 8);
  }
  ctx->fpsr_top_ = in.x87Top & 7;
  ctx->fcw_ = in.fcw;
  // The x87 code's FPCR image follows the case's control word, not an earlier case's fldcw.
  ctx->fpcr_fpu_ = (ctx->fpcr_fpu_ & ~(kMsemFpcrRModeMask | kMsemFpcrFz)) | msem_FpcrRModeOfRc((in.fcw >> 10) & 3);
  ctx->fsw_ = in.fsw;
  ctx->mxcsr_ = in.mxcsr;
  ctx->fpcr_sse_ = zt_FpcrOfMxcsr(in.mxcsr);
  msem_SegmentRecord* segments[] = {&ctx->es_, &ctx->cs_, &ctx->ss_, &ctx->ds_, &ctx->fs_, &ctx->gs_};
  for (msem_SegmentRecord* seg : segments) *seg = {0, ~uint64_t(0), 0};
  ctx->sp_mask_ = ~uint64_t(0);
  zt_GiveLinuxSelectors(uintptr_t(block), ctx);
  // A fresh thread's branch caches and an empty return-address stack.
  mman_ResetBranchCaches(block);
  block->ras_top_ = block->ras_base_ - 1;

  zt_RegionRunResult out{};
  const uint64_t savedFpcr = zt_ReadFpcr();
  gLookups = 0;
  gEnteredCount = 0;
  gResumedFault = false;
  gHostFaults = 0;
  gInterruptWord = nullptr;
  gInterruptArmed = false;
  gInterruptsTaken = 0;
  gStatesTaken = 0;
  gInterruptTimes = interruptTimes_;
  if (interruptAt_ >= 0 && gRegionCode != 0 && uint64_t(interruptAt_) + 4 <= gRegionCodeEnd - gRegionCode)
    gInterruptWord = reinterpret_cast<uint32_t*>(gRegionCode + uint64_t(interruptAt_));
  ArmInterrupt();
  gPollDue = false;
  gPollDueWord = nullptr;
  if (pollDueAt_ >= 0 && gRegionCode != 0 && uint64_t(pollDueAt_) + 4 <= gRegionCodeEnd - gRegionCode) {
    gPollDueWord = reinterpret_cast<uint32_t*>(gRegionCode + uint64_t(pollDueAt_));
    gPollDueSaved = *gPollDueWord;
    PutWord(gPollDueWord, kBrk);
  }
  const int escaped = sigsetjmp(gEscape, 0);
  if (escaped == 0) {
    gInRun = true;
    gZtGuestExceptionHook = EscapeAtGuestException;
    zt_RunDispatcher(ctx);
  }
  gInRun = false;
  gZtGuestExceptionHook = nullptr;
  DisarmInterrupt();
  gInterruptWord = nullptr;
  if (gPollDueWord != nullptr) PutWord(gPollDueWord, gPollDueSaved);
  gPollDueWord = nullptr;
  if (gPollDue) SetPollPage(PROT_READ);
  zt_WriteFpcr(savedFpcr);
  out.lookups = gLookups;
  out.entered.assign(gEntered, gEntered + gEnteredCount);
  for (const HostStack_BranchCacheEntry& e : block->jump_cache_)
    if (gRegionCode != 0 && e.host_ >= gRegionCode && e.host_ < gRegionCodeEnd)
      out.jumpCached.push_back({e.guest_, e.host_ - gRegionCode});
  out.interrupts = gInterruptsTaken;
  const size_t kept = gInterruptsTaken < kInterruptsKept ? gInterruptsTaken : kInterruptsKept;
  out.resumedAt.assign(gResumedAt, gResumedAt + kept);
  out.copiedFrom.assign(gCopiedFrom, gCopiedFrom + kept);
  out.atStops.assign(gAtStop, gAtStop + (gStatesTaken < kept ? gStatesTaken : kept));
  if (escaped == 0) {
    out.exit = gResumedFault ? zt_RegionExit::kResumedFault : zt_RegionExit::kEnd;
    if (gResumedFault) {
      out.signal = gSignal;
      out.faultAddr = gFaultAddr;
      out.faultInCode = true;
    }
    for (int r = 0; r < 16; ++r) out.out.gpr[r] = gZtDispatchOut.x[qbarm_FixedHostReg(r)];
    out.out.rip = gZtDispatchOut.x[kQbarmEipReg];
    memcpy(out.out.xmm, gZtDispatchOut.q[16], sizeof out.out.xmm);
    ctx->flags_arg1_ = gZtDispatchOut.x[qbarm_FixedHostReg(QIR_QG_FLAGS_ARG1)];
    ctx->flags_arg2_ = gZtDispatchOut.x[qbarm_FixedHostReg(QIR_QG_FLAGS_ARG2)];
  } else {
    zt_RunOnBlock(uintptr_t(block), LeaveIfInside, nullptr);
    if (escaped == 2) {
      out.exit = zt_RegionExit::kGuestException;
      out.vector = gVector;
      for (int r = 0; r < 16; ++r) out.out.gpr[r] = ctx->gpr_[r];
      out.out.rip = ctx->rip_;
      memcpy(out.out.xmm, ctx->xmm_, sizeof out.out.xmm);
    } else {
      out.exit = zt_RegionExit::kHostFault;
      out.signal = gSignal;
      out.faultAddr = gFaultAddr;
      const uint8_t* pc = reinterpret_cast<const uint8_t*>(gFaultPc);
      out.faultInCode = pc >= gTranslationCache.codeBase() && pc < gTranslationCache.codeEnd();
      for (int r = 0; r < 16; ++r) out.out.gpr[r] = gFaultRegs[qbarm_FixedHostReg(r)];
      out.out.rip = gFaultRegs[kQbarmEipReg];
      ctx->flags_arg1_ = gFaultRegs[qbarm_FixedHostReg(QIR_QG_FLAGS_ARG1)];
      ctx->flags_arg2_ = gFaultRegs[qbarm_FixedHostReg(QIR_QG_FLAGS_ARG2)];
    }
  }
  out.out.mxcsr = in.mxcsr;
  for (int r = 0; r < 16; ++r) ctx->gpr_[r] = out.out.gpr[r];
  for (int p = 0; p < 8; ++p) memcpy(&out.out.x87[p], ctx->x87_regs_[p], 8);
  out.out.x87Top = uint32_t(ctx->fpsr_top_);
  out.out.fcw = ctx->fcw_;
  out.out.fsw = ctx->fsw_;
  uint64_t flags = 0;
  zt_RunOnBlock(uintptr_t(block), ReadFlags, &flags);
  out.out.rflags = flags;
  return out;
}

#endif
