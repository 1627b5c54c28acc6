// The running half of zt_x86run.h: a translation placed and run on a guest state.
#include "mapper/tests/zt_x86run.h"

#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <ucontext.h>

#include "apl/apl_statics.h"
#include "defs/msem_macrocall.h"
#include "defs/trap_cpu.h"
#include "lkvbase/lkv_x86segments.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/tests/zt_runstub.h"
#include "mapper/tests/zt_translate.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "msem/msem_eflags.h"
#include "msem/msem_fpcr.h"
#include "msem/msem_rep.h"
#include "msem/msem_segment.h"
#include "tests/support/zt_block.h"

#if defined(__aarch64__)

namespace {

// Landing point for every way a run can be cut short. Run arms it with sigsetjmp twice, once
// around the translated code and once around a fallback routine. A jump with value 1 comes from
// the signal handler and leaves its findings in the gFault variables, and one with value 2 comes
// from a guest exception and leaves gGuestVector.
sigjmp_buf gFaultEscape;
int gFaultSignal;
uint64_t gFaultAddr;
uint64_t gFaultRegs[31];
uint64_t gFaultPc;
bool gInRun;

// Everything the report needs is copied out of the signal context first, because siglongjmp
// abandons the handler's frame together with that context.
void OnHostFault(int sig, siginfo_t* info, void* ucv) {
  if (!gInRun) {
    signal(sig, SIG_DFL);
    return;  // not ours: the default action on the retried instruction
  }
  const ucontext_t* uc = static_cast<const ucontext_t*>(ucv);
  gFaultSignal = sig;
  gFaultAddr = uintptr_t(info->si_addr);
  for (int i = 0; i < 31; ++i) gFaultRegs[i] = uc->uc_mcontext.regs[i];
  gFaultPc = uc->uc_mcontext.pc;
  siglongjmp(gFaultEscape, 1);
}

constexpr int kCaughtSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

void ReadFlags(void* arg) { *static_cast<uint64_t*>(arg) = msemx86_GetFullFlags(); }

int32_t gGuestVector;

// Ends the run at a guest exception a routine raised, with the guest state as it left it.
[[noreturn]] void EscapeAtGuestException(uint32_t vector, uint64_t rip) {
  // A zero rip means the raising routine gave no address, so the one already in the context
  // stands.
  if (rip != 0) msem_CurrentContext()->rip_ = rip;
  gGuestVector = int32_t(vector);
  siglongjmp(gFaultEscape, 2);
}

// zt_RunOnBlock passes its function a single pointer, so the routine's address and its three
// arguments travel in this struct.
struct FallbackCall {
  uint64_t routine, a0, a1, a2;
};
void RunFallback(void* p) {
  const FallbackCall* c = static_cast<const FallbackCall*>(p);
  reinterpret_cast<void (*)(uint64_t, uint64_t, uint64_t)>(c->routine)(c->a0, c->a1, c->a2);
}

}  // namespace


void zt_GiveLinuxSelectors(uintptr_t block, msem_GuestContext* ctx) {
  constexpr uint16_t kLinuxSelectors[kLkvFixedSelectors] = {kLkvCodeSelector, kLkvDataSelector,
                                                            kLkvFsSelector, kLkvGsSelector};
  memcpy(gAplLdt.default_selectors_, kLinuxSelectors, sizeof kLinuxSelectors);
  HostStack_t* stack = reinterpret_cast<HostStack_t*>(block);
  // Shifting a selector right by 3 drops its privilege and table bits and leaves the descriptor
  // index: 0x33 gives 6. Entry 0 is the code selector, hence its different attribute byte.
  for (int i = 0; i < kLkvFixedSelectors; ++i)
    stack->gdt_.fixed_[i] = {uint32_t(kLinuxSelectors[i] >> 3), 0, 0xffffffffu, i == 0 ? 0xd4u : 0x51u};
  // In the order es, cs, ss, ds, fs, gs, with null selectors in the last two.
  const uint64_t selectors[kMsemSegmentCount] = {kLkvDataSelector, kLkvCodeSelector, kLkvDataSelector,
                                                 kLkvDataSelector, 0, 0};
  memcpy(ctx->seg_sel_, selectors, sizeof selectors);
}

zt_X86Runner::zt_X86Runner() : x86_(new zt_X86Translation), t_(new zt_Translator) {
  t_->recordRuntimeCalls_ = true;
  t_->freshPages_ = true;
  // A test program starts through the C library, so the runtime's own auxiliary vector
  // is empty: take the host features from the C library's, as the start-up probe would.
  gTrapHostFeatures = trap_HostFeaturesFromHwcap(getauxval(AT_HWCAP));
  struct sigaction sa {};
  sa.sa_sigaction = OnHostFault;
  // SA_NODEFER keeps the signal unblocked inside the handler. The handler leaves by siglongjmp and
  // the sigsetjmp calls save no mask, so without this flag the first fault would leave its signal
  // blocked for later runs.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : kCaughtSignals) sigaction(sig, &sa, nullptr);
}

zt_X86Runner::~zt_X86Runner() {
  for (int sig : kCaughtSignals) signal(sig, SIG_DFL);
  delete t_;
  delete x86_;
}

// Code is placed only on kOk, so Run must follow a translation that succeeded.
zt_X86Status zt_X86Runner::Translate(const uint8_t* bytes, uint32_t length, uint64_t guestAddr,
                                     const zt_X86Options& options) {
  const zt_X86Status s = x86_->Translate(bytes, length, guestAddr, options);
  if (s == zt_X86Status::kOk) t_->Place(&x86_->image());
  return s;
}

// Both ends are rounded outwards to 4 KiB pages. For addr 0x401ff0 and size 0x20, start is
// 0x401000, the end 0x402010 rounds up to 0x403000, and len is 0x2000.
bool zt_X86Runner::MapGuest(uint64_t addr, uint64_t size) {
  const uint64_t start = addr & ~uint64_t(0xFFF);
  const uint64_t len = ((addr + size + 0xFFF) & ~uint64_t(0xFFF)) - start;
  void* p = mmap(reinterpret_cast<void*>(start), len, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return false;
  // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a mere hint and may map
  // elsewhere. Such a mapping is useless to the guest and is given back.
  if (uintptr_t(p) != start) {
    munmap(p, len);
    return false;
  }
  return true;
}

bool zt_HostHasAfp() {
  // FPCR.AH reads as zero where the feature is absent.
  static const bool afp = [] {
    // AH is bit 1, so the probe sets it, reads it back and restores the register. The static makes
    // this happen once per process.
    const uint64_t saved = zt_ReadFpcr();
    zt_WriteFpcr(saved | 2);
    const bool kept = (zt_ReadFpcr() & 2) != 0;
    zt_WriteFpcr(saved);
    return kept;
  }();
  return afp;
}

uint64_t zt_FpcrOfMxcsr(uint32_t mxcsr) { return msem_FpcrOfMxcsr(mxcsr, zt_HostHasAfp()); }

namespace {
// The harness's own FPCR, put back after every run (a fault leaves the guest's).
uint64_t gSavedFpcr;
}  // namespace

// Lays the guest state into the block's context, runs the placed code under an armed escape, then
// builds the result from whichever of three outcomes occurred: a guest exception, a host fault or
// a normal exit. The x87 state and flags are read from the context at the end for all three.
zt_X86RunResult zt_X86Runner::Run(const zt_X86State& in) {
  zt_Translator& t = *t_;
  msem_GuestContext* ctx = t.ctx_;
  // Flags as materialised bytes, nothing pending.
  ctx->flags_opcode_ = 0;
  // Each flag is picked from its RFLAGS position. For 0x246, PF (bit 2) and ZF (bit 6) become 1,
  // while CF, AF, SF, DF and OF become 0.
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
  for (int p = 0; p < 8; ++p) memcpy(ctx->x87_regs_[p], &in.x87[p], 8);
  ctx->fpsr_top_ = in.x87Top & 7;
  ctx->fcw_ = in.fcw;
  ctx->fsw_ = in.fsw;
  // Flat segments, a 64-bit stack.
  msem_SegmentRecord* segments[] = {&ctx->es_, &ctx->cs_, &ctx->ss_, &ctx->ds_, &ctx->fs_, &ctx->gs_};
  for (msem_SegmentRecord* seg : segments) *seg = {0, ~uint64_t(0), 0};
  ctx->sp_mask_ = ~uint64_t(0);
  zt_GiveLinuxSelectors(t.block_, ctx);
  // The hook comes before the return-address stack and branch caches are laid out, so changes it
  // makes to those are overwritten.
  if (beforeRun_) zt_RunOnBlock(t.block_, [](void* f) { reinterpret_cast<void (*)()>(f)(); },
                                reinterpret_cast<void*>(beforeRun_));
  // An empty return-address stack whose bottom entry leaves as the marker exit.
  uint64_t* bottom = reinterpret_cast<uint64_t*>(t.block_ + MSEM_BLK_RAS_BASE - 16);
  bottom[0] = t.MarkerAddress();
  bottom[1] = 0;
  ctx->ras_base_ = t.block_ + MSEM_BLK_RAS_BASE;
  ctx->ras_top_ = uintptr_t(bottom);
  ctx->ras_limit_ = t.block_ + MSEM_BLK_RAS_AREA;
  // Branch caches that hit for no guest address, as a fresh thread's.
  for (uint32_t i = 0; i < MSEM_BRANCH_CACHE_ENTRIES; ++i) {
    ctx->jdyn_cache_[i] = {0, mman_InvalidJumpCacheTag(i)};
    ctx->cdyn_cache_[i] = {0, mman_InvalidCallCacheTag(i)};
  }
  auto* victim = reinterpret_cast<HostStack_BranchCacheEntry*>(t.block_ + MSEM_BLK_JDYN_VICTIM);
  for (uint32_t i = 0; i < MSEM_JUMP_VICTIM_ENTRIES; ++i) victim[i] = {0, mman_InvalidJumpVictimTag(i)};

  zt_X86RunResult out{};
  // Zero is a real macrocall id, so -1 stands for none.
  out.macrocall = -1;
  out.fallback = -1;
  const int arg1 = qbarm_FixedHostReg(QIR_QG_FLAGS_ARG1), arg2 = qbarm_FixedHostReg(QIR_QG_FLAGS_ARG2);
  gSavedFpcr = zt_ReadFpcr();
  // Locals changed between sigsetjmp and the jump back would have indeterminate values, so out is
  // not written again until t.Run has returned.
  const int escaped = sigsetjmp(gFaultEscape, 0);
  if (escaped == 2) {
    gInRun = false;
    gZtGuestExceptionHook = nullptr;
    zt_WriteFpcr(gSavedFpcr);
    out.exit = zt_X86Exit::kGuestException;
    out.vector = gGuestVector;
    for (int r = 0; r < 16; ++r) out.out.gpr[r] = ctx->gpr_[r];
    // The vector registers are not captured on this path; the result repeats the input values.
    memcpy(out.out.xmm, in.xmm, sizeof out.out.xmm);
    out.out.mxcsr = in.mxcsr;
    out.out.rip = out.exitGuest = ctx->rip_;
  } else if (escaped != 0) {
    gInRun = false;
    gZtGuestExceptionHook = nullptr;
    zt_WriteFpcr(gSavedFpcr);
    out.exit = zt_X86Exit::kHostFault;
    out.signal = gFaultSignal;
    out.faultAddr = gFaultAddr;
    out.faultOffset = int64_t(gFaultPc - uintptr_t(t.code_));
    // The subtraction is unsigned, so one comparison checks both bounds: a pc below the code wraps
    // to a huge value and fails. The range covers main code and the comp code counted directly
    // after it.
    const bool inCode = gFaultPc - uintptr_t(t.code_) < x86_->mainLength() + x86_->image().compLength_;
    const bool inFastRep = gFaultPc >= uintptr_t(msemx86_RepFastStart) &&
                           gFaultPc < uintptr_t(msemx86_RepFastEnd);
    // Translated code and the fast REP routines hold the guest registers in host registers, so
    // those are taken from the fault. Elsewhere the context has them.
    out.faultInRoutine = !inCode && !inFastRep;
    if (out.faultInRoutine) {
      for (int r = 0; r < 16; ++r) out.out.gpr[r] = ctx->gpr_[r];
      out.out.rip = out.exitGuest = ctx->rip_;
    } else {
      for (int r = 0; r < 16; ++r) out.out.gpr[r] = gFaultRegs[qbarm_FixedHostReg(r)];
      out.out.rip = out.exitGuest = gFaultRegs[kQbarmEipReg];
    }
    // The two flag operands live in fixed host registers during the run. They go back to the
    // context before ReadFlags computes the flags from it.
    ctx->flags_arg1_ = gFaultRegs[arg1];
    ctx->flags_arg2_ = gFaultRegs[arg2];
  } else {
    uint64_t gpr[16];
    memcpy(gpr, in.gpr, sizeof gpr);
    zt_WriteFpcr(zt_FpcrOfMxcsr(in.mxcsr));
    // No exception flag is pending as the run starts: the case's MXCSR has none.
    asm volatile("msr fpsr, xzr");
    gInRun = true;
    gZtGuestExceptionHook = EscapeAtGuestException;
    const zt_TranslatedRun r = t.Run(gpr, in.rip, in.xmm);
    // Disarmed before the results are touched, so a fault in the harness itself is not reported as
    // the guest's.
    gInRun = false;
    gZtGuestExceptionHook = nullptr;
    zt_WriteFpcr(gSavedFpcr);
    // Guest xmm0 to xmm15 sit in host v16 to v31, so the copy starts at index 16.
    memcpy(out.out.xmm, r.frame.vOut[16], sizeof out.out.xmm);
    out.out.mxcsr = in.mxcsr;
    for (int q = 0; q < 16; ++q) out.out.gpr[q] = r.frame.xOut[qbarm_FixedHostReg(q)];
    const uint64_t eip = r.frame.xOut[kQbarmEipReg];
    out.macrocall = r.exitMacrocall;
    if (r.exitMacrocall < 0) {
      out.exit = zt_X86Exit::kDirect;
      out.exitGuest = r.exitTarget;
    } else {
      // Ids 0 to 4 are dispatcher exits; the fallback among them also carries its routine's id in
      // the low 16 bits of X4 and its continuation in X30.
      out.exit = r.exitMacrocall <= 4 ? zt_X86Exit::kDispatcher : zt_X86Exit::kMacrocall;
      out.exitGuest = eip;
      if (r.exitMacrocall == kMsemMacroFallback) {
        out.fallback = int32_t(r.frame.xOut[4] & 0xFFFF);
        out.fallbackNext = r.exitLink;
      }
    }
    out.out.rip = out.exitGuest;
    ctx->flags_arg1_ = r.frame.xOut[arg1];
    ctx->flags_arg2_ = r.frame.xOut[arg2];
    // When any of these conditions fails, the result stays a dispatcher exit with fallback naming
    // the routine that was not run.
    if (out.fallback >= 0 && runFallbacks_ && out.fallback != kMsemMcount &&
        msem_MacrocallIsBuilt(out.fallback)) {
      // The routine works on the guest state in the context, so the registers the translated code
      // left are stored there first.
      for (int q = 0; q < 16; ++q) ctx->gpr_[q] = out.out.gpr[q];
      memcpy(ctx->xmm_, out.out.xmm, sizeof ctx->xmm_);
      ctx->rip_ = eip;
      FallbackCall call{gMacrocallTable[out.fallback], r.frame.xOut[0], r.frame.xOut[1], r.frame.xOut[2]};
      gInRun = true;
      gZtGuestExceptionHook = EscapeAtGuestException;
      // Armed anew, since an escape to the first point would be reported as if the translated code
      // had been interrupted.
      const int raised = sigsetjmp(gFaultEscape, 0);
      if (raised == 0) {
        zt_RunOnBlock(t.block_, RunFallback, &call);
        gInRun = false;
        gZtGuestExceptionHook = nullptr;
        // A completed fallback is reported like a direct exit to its continuation, so callers see
        // the whole instruction as done.
        out.exit = zt_X86Exit::kDirect;
        out.macrocall = out.fallback = -1;
        out.exitGuest = out.fallbackNext;
        ctx->rip_ = out.fallbackNext;
      } else {
        gInRun = false;
        gZtGuestExceptionHook = nullptr;
        if (raised == 2) {
          out.exit = zt_X86Exit::kGuestException;
          out.vector = gGuestVector;
        } else {
          out.exit = zt_X86Exit::kHostFault;
          out.signal = gFaultSignal;
          out.faultAddr = gFaultAddr;
          out.faultInRoutine = true;
        }
        out.exitGuest = ctx->rip_;
      }
      // Holds for both outcomes: whether the routine returned or was cut short, the context has
      // the latest registers.
      for (int q = 0; q < 16; ++q) out.out.gpr[q] = ctx->gpr_[q];
      memcpy(out.out.xmm, ctx->xmm_, sizeof out.out.xmm);
      out.out.rip = out.exitGuest;
    }
  }
  for (int p = 0; p < 8; ++p) memcpy(&out.out.x87[p], ctx->x87_regs_[p], 8);
  out.out.x87Top = uint32_t(ctx->fpsr_top_);
  out.out.fcw = ctx->fcw_;
  out.out.fsw = ctx->fsw_;
  uint64_t flags = 0;
  // Runs on the block because the flag routine takes no argument and finds the context itself.
  zt_RunOnBlock(t.block_, ReadFlags, &flags);
  out.out.rflags = flags;
  return out;
}

#endif

bool zt_ReadOracleBlock(FILE* f, uint8_t* code, uint32_t capacity, uint32_t* length) {
  char hex[1024];
  if (fscanf(f, "%1023s", hex) != 1) return false;
  *length = 0;
  // Two digits make one byte: 4889c3 gives 48 89 c3. An odd last digit is dropped, and bytes
  // beyond capacity are not stored.
  for (const char* p = hex; p[0] != 0 && p[1] != 0 && *length < capacity; p += 2) {
    unsigned byte = 0;
    sscanf(p, "%2x", &byte);
    code[(*length)++] = uint8_t(byte);
  }
  return true;
}

// Values 0 to 15 are the registers before and 16 the flags; 17 to 32 are the registers after and
// 33 the flags. Nothing is stored unless all 34 were read.
bool zt_ReadOracleRegisterCase(FILE* f, zt_X86State* in, zt_X86State* want) {
  unsigned long long v[34];
  for (uint32_t k = 0; k < 34; ++k)
    if (fscanf(f, "%llx", &v[k]) != 1) return false;
  for (uint32_t r = 0; r < 16; ++r) in->gpr[r] = v[r], want->gpr[r] = v[17 + r];
  in->rflags = v[16];
  want->rflags = v[33];
  return true;
}

// The count is added to, not reset, so the caller sets it first. A failing case is not counted,
// which leaves *cases at its index.
std::string zt_RunOracleRegisterCases(zt_X86Runner& run, FILE* f, uint64_t at, uint32_t* cases) {
  char what[160];
  for (zt_X86State s{}, want{}; zt_ReadOracleRegisterCase(f, &s, &want); ++*cases) {
    s.rip = at;
    const zt_X86RunResult r = run.Run(s);
    if (r.exit != zt_X86Exit::kDirect) {
      snprintf(what, sizeof what, "case %u: exit %d", *cases, int(r.exit));
      return what;
    }
    for (uint32_t g = 0; g < 16; ++g) {
      if (g == 4 || r.out.gpr[g] == want.gpr[g]) continue;
      snprintf(what, sizeof what, "case %u: register %u is %#llx, the CPU's %#llx", *cases, g,
               (unsigned long long)r.out.gpr[g], (unsigned long long)want.gpr[g]);
      return what;
    }
    // 0x8d5 selects CF, PF, AF, ZF, SF and OF (1 + 4 + 0x10 + 0x40 + 0x80 + 0x800). DF is not
    // compared.
    if ((r.out.rflags & 0x8d5) != (want.rflags & 0x8d5)) {
      snprintf(what, sizeof what, "case %u: flags %#llx, the CPU's %#llx", *cases,
               (unsigned long long)(r.out.rflags & 0x8d5), (unsigned long long)(want.rflags & 0x8d5));
      return what;
    }
  }
  return "";
}

// Reading the block leaves the file at the first case, ready for zt_RunOracleRegisterCases with
// the same address.
bool zt_TranslateOracleBlock(zt_X86Runner& run, FILE* f, uint64_t at) {
  uint8_t code[512];
  uint32_t length = 0;
  return zt_ReadOracleBlock(f, code, sizeof code, &length) && run.Translate(code, length, at) == zt_X86Status::kOk;
}
