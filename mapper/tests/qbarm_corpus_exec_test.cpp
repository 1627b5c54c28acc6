// The x86 semantic corpus end to end: every instance is translated once from its bytes
// (decoder, front end, DFE, AddrFold, block mapper) and its cases run as translated code on
// the case's registers, flags and memory; the registers, the defined flags, the memory
// windows and the way out (exit kind and guest address, or the fault) must be what the
// CPU produced. Cases that end in a runtime routine (a macrocall the harness does not run)
// are counted by macrocall. A host fault is handled as the trap side handles one in an
// access whose folded address may have overflowed: the instruction goes into the LD/ST
// overflow buffer and is translated again with unfolded addresses.
//
// ZT_CORPUS_EVERY=n runs every n-th case of each instance (at least its first); the
// default keeps the test inside the CI budget under qemu-user. ZT_CORPUS_FORM=pattern
// limits the run to matching forms.
#include "tests/support/zt_test.h"

#include "msem/msem_exception.h"
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "defs/trap_cpu.h"
#include "defs/trap_ldstoverflow.h"
#include "frontend/qfx86_tables.h"
#include "ir/msem_macrocall_desc.h"
#include "ir/qir_print.h"
#include "ir/qir_tables.h"
#include "mapper/tests/zt_corpus_route.h"
#include "mapper/tests/zt_x86run.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"
#include "tests/corpus/zt_corpus.h"

namespace {

// Cases per instance at the default sampling: the first, then every kDefaultEvery-th. The
// whole corpus runs in a few seconds under qemu-user.
constexpr uint32_t kDefaultEvery = 1;


const char* McallName(int32_t id) {
  const char* name = id >= 0 && id < kMsemMacrocallCount ? kMacrocallDescs[id].name_ : nullptr;
  return name != nullptr ? name : "?";
}

// The corpus fault of a fault-raising macrocall, or -1.
// The block's QIR after the passes, for ZT_CORPUS_VERBOSE.
void PrintBlock(const qir_Block& b) {
  qlog_Printer p(qlibc_stdout);
  const uint32_t n = b.operCount_ < kQirMaxOpers ? b.operCount_ : kQirMaxOpers;
  for (uint32_t i = 0; i < n; ++i) {
    if (b.opers_[i].opcode_ == QIR_DELETED) continue;
    qir_PrintOper(&b.opers_[i], &b, &p);
    qir_FlushPrinter(&p);
  }
  qlibc_fflush(qlibc_stdout);
}

// A locked read-modify-write: a LOCK prefix, or xchg with a memory operand.
bool LockedAccess(const zt_CorpusInstance& inst) {
  for (uint32_t i = 0; i < inst.length; ++i) {
    const uint8_t b = inst.bytes[i];
    if (b == 0xF0) return true;
    const bool prefix = b == 0x66 || b == 0x67 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x36 ||
                        b == 0x3E || b == 0x26 || b == 0x64 || b == 0x65 || (b & 0xF0) == 0x40;
    if (!prefix) break;
  }
  return zt_CorpusFormMatches("xchg_E*", inst.form);
}

// A string instruction with a REP, REPE or REPNE prefix: one call of a REP routine.
bool RepString(const zt_CorpusInstance& inst) {
  bool rep = false;
  for (uint32_t i = 0; i < inst.length; ++i) {
    const uint8_t b = inst.bytes[i];
    if (b == 0xF2 || b == 0xF3) rep = true;
    const bool prefix = b == 0x66 || b == 0x67 || b == 0xF2 || b == 0xF3 || (b & 0xF0) == 0x40;
    if (!prefix) break;
  }
  return rep && (zt_CorpusFormMatches("movs_*", inst.form) || zt_CorpusFormMatches("stos_*", inst.form) ||
                 zt_CorpusFormMatches("lods_*", inst.form) || zt_CorpusFormMatches("scas_*", inst.form) ||
                 zt_CorpusFormMatches("cmps_*", inst.form));
}

// Which instances a run takes.
enum class Only { kAll, kLocked, kRepStrings };

constexpr uint32_t kDynamicTarget = QFX86_ATTR_INDIRECT_JUMP | QFX86_ATTR_INDIRECT_CALL | QFX86_ATTR_RETURN;

struct Summary {
  uint32_t instances = 0, translated = 0, undecodable = 0, mapFailed = 0;
  uint32_t passed = 0, failed = 0, runtime = 0, faultsMatched = 0, hostFaults = 0;
  uint32_t hostNanRule = 0, vectorCases = 0, mmxCases = 0, x87SubnormalRounding = 0;
  uint32_t nonCanonicalTargets = 0, retranslated = 0, misalignedAtomics = 0;
  std::map<std::string, uint32_t> runtimeCalls;                     // macrocall: cases
  std::map<std::string, uint32_t> failedForms;                      // form: cases
};

// Runs every case (or those of one group of instructions) through the runner.
Summary RunCorpus(const zt_Corpus& corpus, zt_X86Runner& runner, Only which,
                  const zt_X86Options& options = {}) {
  const uint32_t every = zt_CorpusEnvNumber("ZT_CORPUS_EVERY", kDefaultEvery);
  const char* only = getenv("ZT_CORPUS_FORM");
  const bool verbose = getenv("ZT_CORPUS_VERBOSE") != nullptr;
  const int kShownFailures = int(zt_CorpusEnvNumber("ZT_CORPUS_SHOW", 25));

  Summary s;
  const bool hostAfp = zt_HostHasAfp();
  const zt_CorpusInstance* current = nullptr;
  uint64_t currentRip = 0;
  zt_X86Status status = zt_X86Status::kOk;
  uint32_t caseInInstance = 0;
  int shown = 0;
  zt_CorpusCursor cur;
  zt_CorpusCaseView v;
  for (zt_CorpusBegin(&corpus, &cur); zt_CorpusNext(&corpus, &cur, &v);) {
    const zt_CorpusInstance& inst = *v.instance;
    if (only != nullptr && !zt_CorpusFormMatches(only, inst.form)) continue;
    if (which == Only::kLocked && !LockedAccess(inst)) continue;
    if (which == Only::kRepStrings && !RepString(inst)) continue;
    if (&inst != current || v.rec->in.rip != currentRip) {
      current = &inst;
      currentRip = v.rec->in.rip;
      caseInInstance = 0;
      ++s.instances;
      zt_CorpusPlaceCode(inst, currentRip);
      if (verbose) {
        printf("%s: %s\n", inst.form, inst.text);
        fflush(stdout);
        zt_X86Options qirOnly;
        qirOnly.map = false;
        runner.translation().Translate(inst.bytes, inst.length, currentRip, qirOnly);
        PrintBlock(runner.translation().block());
      }
      trap_ClearLdStOverflow();
      status = runner.Translate(inst.bytes, inst.length, currentRip, options);
      if (verbose && status == zt_X86Status::kOk) {
        // Main code as hex words, for aarch64-linux-gnu-objdump -b binary.
        const zt_X86Translation& x = runner.translation();
        printf("main code %u bytes:", x.mainLength());
        for (uint32_t i = 0; i + 4 <= x.mainLength(); i += 4) {
          uint32_t w;
          memcpy(&w, x.mainCode() + i, 4);
          printf(" %08x", w);
        }
        printf("\n");
      }
      switch (status) {
        case zt_X86Status::kOk: ++s.translated; break;
        case zt_X86Status::kUndecodable: ++s.undecodable; break;
        default:
          ++s.mapFailed;
          if (shown++ < kShownFailures)
            ADD_FAILURE() << zt_X86StatusName(status) << "\n" << zt_CorpusDescribeCase(v);
          break;
      }
    }
    if (caseInInstance++ % every != 0) continue;
    if (status != zt_X86Status::kOk) continue;

    const zt_CorpusCase& rec = *v.rec;
    for (int k = 0; k < rec.windowCount; ++k)
      memcpy(reinterpret_cast<void*>(v.windows[k].addr), v.Before(k), v.windows[k].size);
    const zt_X86State in = zt_CorpusInputState(v);
    zt_X86RunResult r = runner.Run(in);
    if (r.exit == zt_X86Exit::kHostFault && r.signal == SIGSEGV &&
        !trap_LdStOverflowInRange(rec.in.rip, rec.in.rip)) {
      // What the trap side does with an access whose folded address computation may have
      // overflowed: list the instruction in the LD/ST overflow buffer and translate again,
      // this time computing its addresses unfolded. Only a fault that remains reaches the
      // guest.
      trap_AddLdStOverflow(rec.in.rip);
      status = runner.Translate(inst.bytes, inst.length, currentRip, options);
      if (status != zt_X86Status::kOk) {
        ++s.mapFailed;
        ADD_FAILURE() << zt_X86StatusName(status) << " on translating again\n" << zt_CorpusDescribeCase(v);
        continue;
      }
      for (int k = 0; k < rec.windowCount; ++k)
        memcpy(reinterpret_cast<void*>(v.windows[k].addr), v.Before(k), v.windows[k].size);
      r = runner.Run(in);
      ++s.retranslated;
    }

    uint32_t fault = ZT_CORPUS_FAULT_NONE;
    bool compare = true;
    // A macro fallback hands the instruction to the macrocall it selects.
    const int32_t routine = r.exit == zt_X86Exit::kMacrocall ? r.macrocall : r.fallback;
    if (r.exit == zt_X86Exit::kGuestException) {
      // The guest state is the routine's, exact: compared like any other outcome.
      fault = zt_CorpusFaultOfVector(r.vector);
    } else if (routine >= 0) {
      // Every built routine (the fault macrocalls among them) ran for real: this one is not
      // built, and the rest of the instruction is its.
      ++s.runtime;
      ++s.runtimeCalls[McallName(routine)];
      continue;
    } else if (r.exit == zt_X86Exit::kHostFault) {
      // The guest state is exact only after the compensation code the trap side runs,
      // which this harness does not: only the kind of fault is compared.
      ++s.hostFaults;
      compare = false;
      const bool memoryFault = r.signal == SIGSEGV || r.signal == SIGBUS;
      const bool expected = memoryFault && (rec.fault == ZT_CORPUS_FAULT_PF ||
                                            rec.fault == ZT_CORPUS_FAULT_GP ||
                                            rec.fault == ZT_CORPUS_FAULT_AC);
      if (expected) {
        ++s.faultsMatched;
        ++s.passed;
      } else if (r.signal == SIGBUS && rec.fault == ZT_CORPUS_FAULT_NONE && LockedAccess(inst) &&
                 (r.faultAddr & (inst.opBits / 8 - 1)) != 0) {
        // An inline atomic on a misaligned operand: the host's atomics fault where the x86
        // ones do not. What happens then is the trap side's business, not built yet.
        ++s.misalignedAtomics;
      } else {
        ++s.failed;
        ++s.failedForms[inst.form];
        if (shown++ < kShownFailures)
          ADD_FAILURE() << "host signal " << r.signal << " at " << std::hex << r.faultAddr
                        << ", main code +" << r.faultOffset << "\n"
                        << zt_CorpusDescribeCase(v);
      }
    }
    if (!compare) continue;
    if (rec.fault == ZT_CORPUS_FAULT_GP && fault == ZT_CORPUS_FAULT_NONE &&
        (r.exit == zt_X86Exit::kDirect || r.exit == zt_X86Exit::kDispatcher) &&
        !zt_CorpusCanonical(r.exitGuest)) {
      // A branch to a non-canonical address: the CPU raises #GP at the branch, the
      // translation leaves for the target and the dispatcher faults fetching it.
      ++s.nonCanonicalTargets;
      continue;
    }

    zt_CorpusRegs regs{};
    memcpy(regs.gpr, r.out.gpr, sizeof regs.gpr);
    regs.rip = r.out.rip;
    regs.rflags = r.out.rflags & ZT_EFL_RECORDED;
    uint8_t* windows[ZT_CORPUS_MAX_WINDOWS];
    for (int k = 0; k < rec.windowCount; ++k)
      windows[k] = reinterpret_cast<uint8_t*>(v.windows[k].addr);
    zt_CorpusKeepUncompared(&v, windows);
    char why[2048];
    bool ok = zt_CorpusCheckOutcome(&v, fault, &regs, windows, why, sizeof why);
    if (v.vin != nullptr) ++s.vectorCases;
    if (ok && r.exit != zt_X86Exit::kHostFault && !zt_CorpusCheckVector(&v, r.out.xmm, why, sizeof why)) {
      ok = false;
    }
    if (v.min != nullptr) ++s.mmxCases;
    if (ok && r.exit != zt_X86Exit::kHostFault && v.mout != nullptr) {
      zt_CorpusMmx got{};
      memcpy(got.mm, r.out.x87, sizeof got.mm);
      got.fcw = r.out.fcw;
      got.fsw = uint16_t((r.out.fsw & ~0x3800u) | (r.out.x87Top & 7) << 11);
      ok = zt_CorpusCheckMmx(&v, &got, why, sizeof why);
      const zt_X87Difference d = ok ? zt_X87Difference::kOther : zt_CorpusX87Difference(&v, &got, hostAfp);
      if (d != zt_X87Difference::kOther) {
        ++(d == zt_X87Difference::kHostNan ? s.hostNanRule : s.x87SubnormalRounding);
        continue;
      }
    }
    // A completed instruction leaves by a direct exit, unless its target is only known at
    // run time: then through the dispatcher.
    if (ok && fault == ZT_CORPUS_FAULT_NONE) {
      const uint32_t attrs = kQfx86FormAttrs[runner.translation().insn(0).form];
      const bool dynamic = (attrs & kDynamicTarget) != 0;
      if (dynamic != (r.exit == zt_X86Exit::kDispatcher)) {
        ok = false;
        snprintf(why, sizeof why, "left by the wrong kind of exit; ");
      }
    }
    if (ok) {
      ++s.passed;
      if (fault != ZT_CORPUS_FAULT_NONE) ++s.faultsMatched;
    } else {
      ++s.failed;
      ++s.failedForms[inst.form];
      if (shown++ < kShownFailures) {
        const char* kinds[] = {"direct exit", "dispatcher exit", "macrocall", "host fault"};
        ADD_FAILURE() << why << "(" << kinds[uint32_t(r.exit)] << " " << r.macrocall << ")\n"
                      << zt_CorpusDescribeCase(v);
      }
    }
  }

  return s;
}

void PrintSummary(const Summary& s, const char* title) {
  printf("%s: %u instances, %u translated, %u undecodable\n", title, s.instances, s.translated,
         s.undecodable);
  printf("translated again with unfolded addresses after an overflow fault: %u times\n",
         s.retranslated);
  printf("inline atomics on misaligned operands, faulting on the host: %u cases\n",
         s.misalignedAtomics);
  printf("cases: %u passed (%u with the expected fault, %u host faults), %u failed, "
         "%u ended in a runtime routine, %u left for a non-canonical target\n",
         s.passed, s.faultsMatched, s.hostFaults, s.failed, s.runtime, s.nonCanonicalTargets);
  printf("vector cases: %u, every XMM lane compared bit for bit\n", s.vectorCases);
  printf("MMX and x87 cases: %u (valid registers, TOP, C0-C3 and the control word compared; the "
         "tag word is not kept)\n", s.mmxCases);
  for (const auto& [name, n] : s.runtimeCalls)
    printf("  runtime routine: %-24s %6u cases\n", name.c_str(), n);
  for (const auto& [form, n] : s.failedForms) printf("  failed: %-20s %6u cases\n", form.c_str(), n);
}

// Cases left uncompared, by reason. Each reason is listed with what must be built for it to
// go away; a case uncompared for any other reason fails the test. The list shrinks to nothing
// as the trap side's one-shot interpretation and the exact NaN lowering land.
struct UncomparedReason {
  const char* reason;
  uint32_t Summary::*count;
  bool tolerated;
};
constexpr UncomparedReason kUncompared[] = {
    {"inline atomic on a misaligned operand (needs the trap side's one-shot interpretation)",
     &Summary::misalignedAtomics, true},
    {"branch to a non-canonical target (#GP comes from the dispatcher's fetch)",
     &Summary::nonCanonicalTargets, true},
    {"x87 NaN result by the host's NaN rules (needs FEAT_AFP or an exact NaN lowering)",
     &Summary::hostNanRule, true},
    {"x87 subnormal result the CPU rounds twice (53 bits at its wider exponent, then to the "
     "double); the translation's double register rounds once", &Summary::x87SubnormalRounding, true},
    {"ended in a runtime routine that is not built (by routine below)", &Summary::runtime, false},
};

void CheckUncompared(const Summary& s) {
  for (const UncomparedReason& r : kUncompared) {
    const uint32_t n = s.*r.count;
    printf("uncompared: %6u %s\n", n, r.reason);
    if (!r.tolerated) {
      EXPECT_EQ(n, 0u) << r.reason;
    }
  }
  for (const auto& [name, n] : s.runtimeCalls)
    ADD_FAILURE() << n << " cases end in the routine " << name << ", which is not built";
}

class CorpusExec : public zt::Test {
 protected:
  static void SetUpTestSuite() {
    loaded_ = zt_CorpusLoad(&corpus_, nullptr);
    mapped_ = zt_X86Runner::MapGuest(ZT_CORPUS_SANDBOX_BASE, ZT_CORPUS_SANDBOX_SIZE) &&
              zt_X86Runner::MapGuest(ZT_CORPUS_CODE_BASE, kZtCorpusCodeSize);
  }
  static void TearDownTestSuite() { zt_CorpusFree(&corpus_); }
  void SetUp() override {
    ASSERT_TRUE(loaded_) << zt_CorpusError(&corpus_);
    ASSERT_TRUE(mapped_);
  }
  static zt_Corpus corpus_;
  static bool loaded_, mapped_;
  static zt_X86Runner runner_;
};
zt_Corpus CorpusExec::corpus_;
bool CorpusExec::loaded_, CorpusExec::mapped_;
zt_X86Runner CorpusExec::runner_;

TEST_F(CorpusExec, TranslatedCodeMatchesTheCpu) {
  const Summary s = RunCorpus(corpus_, runner_, Only::kAll);
  PrintSummary(s, "corpus end to end");
  CheckUncompared(s);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.mapFailed, 0u);
  if (getenv("ZT_CORPUS_FORM") == nullptr) {
    EXPECT_GT(s.instances, 6000u);
  }
}

// The locked instructions once more without the host's atomic instructions, as on a CPU
// that lacks them or for a single-stepped thread: the runtime's atomic routines do them.
TEST_F(CorpusExec, LockedInstructionsMatchTheCpuThroughTheAtomicRoutines) {
  const uint32_t features = gTrapHostFeatures;
  gTrapHostFeatures = 0;
  const Summary s = RunCorpus(corpus_, runner_, Only::kLocked);
  gTrapHostFeatures = features;
  PrintSummary(s, "locked instructions without inline atomics");
  CheckUncompared(s);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.mapFailed, 0u);
  EXPECT_EQ(s.misalignedAtomics, 0u);
  if (getenv("ZT_CORPUS_FORM") == nullptr) {
    EXPECT_GT(s.instances, 100u);
  }
}

// The REP string instructions twice more: under non-flat segmentation (flat segment records,
// so the results must not change), and with the interpreter option on, which keeps REP MOVS
// and STOS off the fast routines: every REP routine of 32- and 64-bit addressing runs.
TEST_F(CorpusExec, RepStringsMatchTheCpuThroughEveryRoutineKind) {
  zt_X86Options nonFlat;
  nonFlat.flat = false;
  const Summary a = RunCorpus(corpus_, runner_, Only::kRepStrings, nonFlat);
  PrintSummary(a, "REP strings, non-flat routines");
  gOptionBools[OPTION_ID_interp].value = true;
  const Summary b = RunCorpus(corpus_, runner_, Only::kRepStrings);
  gOptionBools[OPTION_ID_interp].value = false;
  PrintSummary(b, "REP strings, generic flat routines");
  for (const Summary* s : {&a, &b}) {
    EXPECT_EQ(s->failed, 0u);
    EXPECT_EQ(s->mapFailed, 0u);
    EXPECT_EQ(s->runtime, 0u);
    if (getenv("ZT_CORPUS_FORM") == nullptr) {
      EXPECT_GT(s->instances, 20u);
    }
  }
}

}  // namespace
