// The x86 semantic corpus through the interpreter: every instance is decoded and turned into
// QIR by the front end as the interpreter's own entry does (no block passes, no inline
// atomics), and each case runs through msem_InterpRunBlock on the thread's guest state with
// guest memory at its own addresses. Registers, rip, the defined flags, the memory windows
// and the fault kind must be what the CPU produced; a host fault must leave rip at the
// instruction.
//
// Runtime routines run for real. Those not built yet are replaced by stubs that end the
// case, counted apart by routine; the fault-raising routines (#UD, #GP, #DE, #DB, #BP) end
// it as that fault, compared like any other, and so do the guest exceptions the built
// routines raise.
//
// ZT_CORPUS_FORM=pattern limits the run to matching forms; ZT_CORPUS_EVERY=n runs every
// n-th case of each instance; ZT_CORPUS_SHOW=n shows up to n failures.
#include "tests/support/zt_test.h"
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <array>
#include <utility>

#include "defs/msem_macrocall.h"
#include "defs/trap_cpu.h"
#include "ir/msem_macrocall_desc.h"
#include "mapper/tests/zt_corpus_route.h"
#include "mapper/tests/zt_runstub.h"
#include "mapper/tests/zt_x86run.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "msem/msem_eflags.h"
#include "msem/msem_interp.h"
#include "tests/corpus/zt_corpus.h"

namespace {

sigjmp_buf gEscape;
int gSignal;
int gMissingId;
bool gInRun;

void OnHostFault(int sig, siginfo_t*, void*) {
  if (!gInRun) {
    signal(sig, SIG_DFL);
    return;
  }
  gSignal = sig;
  siglongjmp(gEscape, 1);
}

// Guest exceptions raised by runtime routines end the case (linked with --wrap).
int gVector;
[[noreturn]] void EscapeAtGuestException(uint32_t vector, uint64_t guestRip) {
  if (guestRip != 0) msem_CurrentContext()->rip_ = guestRip;
  gVector = int(vector);
  siglongjmp(gEscape, 3);
}
// The harness wraps the routine (zt_guestexc.cpp); this test takes every raise.
const bool gEscapeHooked = (gZtGuestExceptionHook = EscapeAtGuestException, true);

template <int Id>
void MissingRoutine() {
  gMissingId = Id;
  siglongjmp(gEscape, 2);
}

template <int... Ids>
constexpr auto MakeStubs(std::integer_sequence<int, Ids...>) {
  return std::array<void (*)(), sizeof...(Ids)>{&MissingRoutine<Ids>...};
}
const auto kStubs = MakeStubs(std::make_integer_sequence<int, kMsemMacrocallCount>{});

// Runs the block on the thread's state under the case's FPCR: 0 when it completed, else how
// it was escaped from (1 host fault, 2 routine not built, 3 guest exception).
int RunCase(msem_InterpState* state, uint64_t fpcr, uint64_t savedFpcr) {
  const int how = sigsetjmp(gEscape, 0);
  if (how == 0) {
    gInRun = true;
    zt_WriteFpcr(fpcr);
    // No exception flag is pending as the case starts: its MXCSR has none.
    asm volatile("msr fpsr, xzr");
    msem_InterpRunBlock(state);
  }
  zt_WriteFpcr(savedFpcr);
  gInRun = false;
  return how;
}

struct Summary {
  uint32_t instances = 0, translated = 0, undecodable = 0, frontEndFailed = 0;
  uint32_t passed = 0, failed = 0, faultsMatched = 0, missing = 0, nonCanonicalTargets = 0;
  uint32_t vectorCases = 0, hostNanRule = 0, x87SubnormalRounding = 0;
  std::map<std::string, uint32_t> missingRoutines;
  std::map<std::string, uint32_t> failedForms;
};

// The guest state of a case in the thread's context: registers, flags as bytes with nothing
// pending, flat segments, an empty return-address stack.
void LoadState(msem_GuestContext* ctx, const zt_CorpusRegs& in) {
  for (int r = 0; r < 16; ++r) ctx->gpr_[r] = in.gpr[r];
  ctx->rip_ = in.rip;
  msemx86_SetFullFlags(in.rflags);
  // Flat segments, as a 64-bit thread's.
  for (msem_SegmentRecord* r : {&ctx->es_, &ctx->cs_, &ctx->ss_, &ctx->ds_, &ctx->fs_, &ctx->gs_})
    *r = {0, ~uint64_t(0), 0};
  ctx->sp_mask_ = ~uint64_t(0);
  const uintptr_t block = reinterpret_cast<uintptr_t>(ctx) - MSEM_BLOCK_CONTEXT;
  zt_GiveLinuxSelectors(block, ctx);
  ctx->ras_base_ = block + MSEM_BLK_RAS_BASE;
  ctx->ras_top_ = ctx->ras_base_ - 16;
  ctx->ras_limit_ = block + MSEM_BLK_RAS_AREA;
  memset(reinterpret_cast<void*>(ctx->ras_top_), 0, 16);
}

class InterpCorpus : public zt::Test {
 protected:
  static void SetUpTestSuite() {
    loaded_ = zt_CorpusLoad(&corpus_, nullptr);
    mapped_ = zt_X86Runner::MapGuest(ZT_CORPUS_SANDBOX_BASE, ZT_CORPUS_SANDBOX_SIZE) &&
              zt_X86Runner::MapGuest(ZT_CORPUS_CODE_BASE, kZtCorpusCodeSize);
    for (int id = 0; id < kMsemMacrocallCount; ++id) {
      saved_[id] = gMacrocallTable[id];
      if (!msem_MacrocallIsBuilt(id) && kMacrocallDescs[id].name_ != nullptr)
        gMacrocallTable[id] = reinterpret_cast<uint64_t>(kStubs[id]);
    }
    struct sigaction sa {};
    sa.sa_sigaction = OnHostFault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
  }
  static void TearDownTestSuite() {
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
    for (int id = 0; id < kMsemMacrocallCount; ++id) gMacrocallTable[id] = saved_[id];
    zt_CorpusFree(&corpus_);
  }
  void SetUp() override {
    ASSERT_TRUE(loaded_) << zt_CorpusError(&corpus_);
    ASSERT_TRUE(mapped_);
  }

  static zt_Corpus corpus_;
  static bool loaded_, mapped_;
  static uint64_t saved_[kMsemMacrocallCount];
};
zt_Corpus InterpCorpus::corpus_;
bool InterpCorpus::loaded_, InterpCorpus::mapped_;
uint64_t InterpCorpus::saved_[kMsemMacrocallCount];

TEST_F(InterpCorpus, InterpretedInstructionsMatchTheCpu) {
  const uint32_t every = zt_CorpusEnvNumber("ZT_CORPUS_EVERY", 1);
  const char* only = getenv("ZT_CORPUS_FORM");
  const int kShown = int(zt_CorpusEnvNumber("ZT_CORPUS_SHOW", 25));
  static zt_X86Translation x;
  static msem_InterpState state;
  msem_ThreadArea* area = msem_CurrentThreadArea();
  msem_GuestContext* ctx = &area->context_;
  HostStack_t* hs = HostStack_t::current();
  area->single_step_ = 0;

  Summary s;
  const bool hostAfp = zt_HostHasAfp();
  const uint64_t savedFpcr = zt_ReadFpcr();
  const zt_CorpusInstance* current = nullptr;
  uint64_t currentRip = 0;
  zt_X86Status status = zt_X86Status::kOk;
  uint32_t caseInInstance = 0;
  int shown = 0;
  zt_CorpusCursor cur;
  zt_CorpusCaseView v;
  for (zt_CorpusBegin(&corpus_, &cur); zt_CorpusNext(&corpus_, &cur, &v);) {
    const zt_CorpusInstance& inst = *v.instance;
    if (only != nullptr && !zt_CorpusFormMatches(only, inst.form)) continue;
    if (&inst != current || v.rec->in.rip != currentRip) {
      current = &inst;
      currentRip = v.rec->in.rip;
      caseInInstance = 0;
      ++s.instances;
      zt_CorpusPlaceCode(inst, currentRip);
      // The QIR of an interpreted trace: the interpreter's request is set while it is
      // built, so no inline atomics and no host-register REP routines; no block passes.
      zt_X86Options opts;
      opts.passes = false;
      opts.map = false;
      hs->interpret_next_ = 1;
      status = x.Translate(inst.bytes, inst.length, currentRip, opts);
      hs->interpret_next_ = 0;
      if (status == zt_X86Status::kOk) ++s.translated;
      else if (status == zt_X86Status::kUndecodable) ++s.undecodable;
      else {
        ++s.frontEndFailed;
        if (shown++ < kShown) ADD_FAILURE() << zt_X86StatusName(status) << "\n" << zt_CorpusDescribeCase(v);
      }
    }
    if (caseInInstance++ % every != 0 || status != zt_X86Status::kOk) continue;

    const zt_CorpusCase& rec = *v.rec;
    for (int k = 0; k < rec.windowCount; ++k)
      memcpy(reinterpret_cast<void*>(v.windows[k].addr), v.Before(k), v.windows[k].size);
    LoadState(ctx, rec.in);
    // Vector cases: the XMM registers, and MXCSR's rounding, DAZ and FZ as the host FPCR, as
    // the runtime keeps it while guest code runs.
    uint64_t fpcr = savedFpcr;
    if (v.vin != nullptr) {
      memcpy(ctx->xmm_, v.vin->xmm, sizeof ctx->xmm_);
      ctx->mxcsr_ = v.vin->mxcsr;
      fpcr = zt_FpcrOfMxcsr(v.vin->mxcsr);
    }
    // MMX cases: the x87 register slots and TOP.
    if (v.min != nullptr) {
      for (int p = 0; p < 8; ++p) memcpy(ctx->x87_regs_[p], &v.min->mm[p], 8);
      ctx->fpsr_top_ = (v.min->fsw >> 11) & 7;
      ctx->fcw_ = v.min->fcw;
      ctx->fsw_ = v.min->fsw;
    }
    state.block_ = const_cast<qir_Block*>(&x.block());
    state.trace_ = &x.trace();

    gMissingId = -1;
    const int how = RunCase(&state, fpcr, savedFpcr);
    uint32_t fault = ZT_CORPUS_FAULT_NONE;
    if (how != 0) {
      if (how == 3) {
        fault = zt_CorpusFaultOfVector(gVector);
      } else if (how == 2) {
        // A routine that is not built (the built fault routines raise for real).
        ++s.missing;
        ++s.missingRoutines[kMacrocallDescs[gMissingId].name_];
        continue;
      } else {
        // A host fault in a guest access: the CPU's fault of the same kind.
        const bool memoryFault = rec.fault == ZT_CORPUS_FAULT_PF || rec.fault == ZT_CORPUS_FAULT_GP ||
                                 rec.fault == ZT_CORPUS_FAULT_AC;
        fault = memoryFault ? uint32_t(rec.fault) : uint32_t(ZT_CORPUS_FAULT_PF);
      }
    }
    if (rec.fault == ZT_CORPUS_FAULT_GP && fault == ZT_CORPUS_FAULT_NONE && !zt_CorpusCanonical(ctx->rip_)) {
      // A branch to a non-canonical address: the CPU raises #GP at the branch, the
      // interpreter leaves for the target and the next acquisition fails there.
      ++s.nonCanonicalTargets;
      continue;
    }

    zt_CorpusRegs regs{};
    memcpy(regs.gpr, ctx->gpr_, sizeof regs.gpr);
    regs.rip = ctx->rip_;
    regs.rflags = msemx86_GetFullFlags() & ZT_EFL_RECORDED;
    uint8_t* windows[ZT_CORPUS_MAX_WINDOWS];
    for (int k = 0; k < rec.windowCount; ++k) windows[k] = reinterpret_cast<uint8_t*>(v.windows[k].addr);
    zt_CorpusKeepUncompared(&v, windows);
    char why[2048];
    bool ok = zt_CorpusCheckOutcome(&v, fault, &regs, windows, why, sizeof why);
    if (v.vin != nullptr) ++s.vectorCases;
    if (ok && !zt_CorpusCheckVector(&v, ctx->xmm_, why, sizeof why)) {
      ok = false;
    }
    if (ok && v.min != nullptr) {
      zt_CorpusMmx got{};
      for (int p = 0; p < 8; ++p) memcpy(&got.mm[p], ctx->x87_regs_[p], 8);
      got.fcw = ctx->fcw_;
      got.fsw = uint16_t((ctx->fsw_ & ~0x3800u) | (ctx->fpsr_top_ & 7) << 11);
      ok = zt_CorpusCheckMmx(&v, &got, why, sizeof why);
      const zt_X87Difference d = ok ? zt_X87Difference::kOther : zt_CorpusX87Difference(&v, &got, hostAfp);
      if (d != zt_X87Difference::kOther) {
        ++(d == zt_X87Difference::kHostNan ? s.hostNanRule : s.x87SubnormalRounding);
        continue;
      }
    }
    if (ok) {
      ++s.passed;
      if (fault != ZT_CORPUS_FAULT_NONE) ++s.faultsMatched;
    } else {
      ++s.failed;
      ++s.failedForms[inst.form];
      if (shown++ < kShown) ADD_FAILURE() << why << "\n" << zt_CorpusDescribeCase(v);
    }
  }

  printf("corpus through the interpreter: %u instances, %u translated, %u undecodable\n", s.instances,
         s.translated, s.undecodable);
  printf("cases: %u passed (%u with the expected fault), %u failed, %u ended in a routine not built yet, "
         "%u left for a non-canonical target\n",
         s.passed, s.faultsMatched, s.failed, s.missing, s.nonCanonicalTargets);
  printf("vector cases: %u, every XMM lane compared bit for bit; x87 cases set apart: %u NaN results by "
         "the host's NaN rules (no FEAT_AFP)\n", s.vectorCases, s.hostNanRule);
  printf("x87 cases set apart: %u subnormal results the CPU rounds twice (53 bits at its wider exponent, "
         "then to the double)\n", s.x87SubnormalRounding);
  for (const auto& [name, n] : s.missingRoutines) printf("  routine not built yet: %-24s %6u cases\n", name.c_str(), n);
  for (const auto& [form, n] : s.failedForms) printf("  failed: %-20s %6u cases\n", form.c_str(), n);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.frontEndFailed, 0u);
  if (only == nullptr) {
    EXPECT_GT(s.instances, 6000u);
  }
}

}  // namespace
