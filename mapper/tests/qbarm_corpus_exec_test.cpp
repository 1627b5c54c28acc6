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
#include <gtest/gtest.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "frontend/qfx86_tables.h"
#include "ir/qir_print.h"
#include "ir/qir_tables.h"
#include "mapper/tests/zt_x86run.h"
#include "msem/msem_macrocall_desc.h"
#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"
#include "tests/corpus/zt_corpus.h"
#include "trap/trap_cpu.h"
#include "trap/trap_ldstoverflow.h"

namespace {

// Cases per instance at the default sampling: the first, then every kDefaultEvery-th. The
// whole corpus runs in a few seconds under qemu-user.
constexpr uint32_t kDefaultEvery = 1;


uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* v = getenv(name);
  return v != nullptr && atoi(v) > 0 ? uint32_t(atoi(v)) : fallback;
}

const char* McallName(int32_t id) {
  const char* name = id >= 0 && id < kMsemMacrocallCount ? kMacrocallDescs[id].name_ : nullptr;
  return name != nullptr ? name : "?";
}

// The corpus fault of a fault-raising macrocall, or -1.
int32_t FaultOfMacrocall(int32_t id) {
  switch (id) {
    case 14: return ZT_CORPUS_FAULT_UD;
    case 15: return ZT_CORPUS_FAULT_GP;
    case 16: return ZT_CORPUS_FAULT_DE;
    case 17:
    case 18: return ZT_CORPUS_FAULT_BP;
    default: return -1;
  }
}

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

constexpr uint32_t kDynamicTarget = QFX86_ATTR_INDIRECT_JUMP | QFX86_ATTR_INDIRECT_CALL | QFX86_ATTR_RETURN;

bool Canonical(uint64_t a) {
  const uint64_t top = a >> 47;
  return top == 0 || top == 0x1FFFF;
}

std::string Describe(const zt_CorpusCaseView& v) {
  char text[4096];
  zt_CorpusDescribe(&v, text, sizeof text);
  return text;
}

// Floating-point SSE arithmetic whose NaN results follow the host's rules where the host
// lacks the alternate floating-point behaviour (FEAT_AFP, FPCR.AH), and whose minimum and
// maximum select the unflushed input under DAZ.
constexpr const char* kFpArithmetic[] = {"vadd*_V*", "vsub*_V*", "vmul*_V*", "vdiv*_V*", "vmin*_V*",
                                         "vmax*_V*", "vsqrt*", "vrsqrt*", "vrcp*", "vhadd*", "vhsub*", "vdpp*"};

// Vector differences a case may show on this host without failing; each kind is counted
// and printed by name.
enum class VectorDiff { kNone, kHostNanRule, kDazMinMax, kOther };

VectorDiff ClassifyVectorDiff(const zt_CorpusCaseView& v, const uint8_t (*got)[16], bool hostAfp) {
  const char* form = v.instance->form;
  bool fp = false;
  for (const char* p : kFpArithmetic) fp = fp || zt_CorpusFormMatches(p, form);
  const bool minMax = zt_CorpusFormMatches("vmin*", form) || zt_CorpusFormMatches("vmax*", form);
  const uint32_t e = zt_CorpusFormMatches("*pd_*", form) || zt_CorpusFormMatches("*sd_*", form) ? 8 : 4;
  const uint64_t expMask = e == 8 ? 0x7ff0000000000000ull : 0x7f800000u;
  const uint64_t signBit = e == 8 ? 1ull << 63 : 1ull << 31;
  auto isNan = [&](uint64_t x) { return (x & expMask) == expMask && (x & ~expMask & ~signBit) != 0; };
  auto isDenormal = [&](uint64_t x) { return (x & expMask) == 0 && (x & ~signBit) != 0; };
  VectorDiff worst = VectorDiff::kNone;
  for (int k = 0; k < 16; ++k) {
    for (uint32_t i = 0; i < 16; i += e) {
      uint64_t a = 0, b = 0;
      memcpy(&a, got[k] + i, e);
      memcpy(&b, v.vout->xmm[k] + i, e);
      if (a == b) continue;
      VectorDiff d = VectorDiff::kOther;
      if (fp && !hostAfp && isNan(a) && isNan(b)) d = VectorDiff::kHostNanRule;
      if (minMax && (v.vin->mxcsr & 0x40) && (b & ~signBit) == 0 && isDenormal(a) && (a & signBit) == b)
        d = VectorDiff::kDazMinMax;
      if (d > worst) worst = d;
    }
  }
  return worst;
}

struct Summary {
  uint32_t instances = 0, translated = 0, undecodable = 0, mapFailed = 0;
  uint32_t passed = 0, failed = 0, runtime = 0, faultsMatched = 0, hostFaults = 0;
  uint32_t hostNanRule = 0, dazMinMax = 0, vectorCases = 0;
  uint32_t nonCanonicalTargets = 0, retranslated = 0, misalignedAtomics = 0;
  std::map<std::string, uint32_t> runtimeCalls;                     // macrocall: cases
  std::map<std::string, uint32_t> failedForms;                      // form: cases
};

// Runs every case (of the locked instructions only, with lockedOnly) through the runner.
Summary RunCorpus(const zt_Corpus& corpus, zt_X86Runner& runner, bool lockedOnly) {
  const uint32_t every = EnvNumber("ZT_CORPUS_EVERY", kDefaultEvery);
  const char* only = getenv("ZT_CORPUS_FORM");
  const bool verbose = getenv("ZT_CORPUS_VERBOSE") != nullptr;
  const int kShownFailures = int(EnvNumber("ZT_CORPUS_SHOW", 25));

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
    if (lockedOnly && !LockedAccess(inst)) continue;
    if (&inst != current || v.rec->in.rip != currentRip) {
      current = &inst;
      currentRip = v.rec->in.rip;
      caseInInstance = 0;
      ++s.instances;
      if (verbose) {
        printf("%s: %s\n", inst.form, inst.text);
        fflush(stdout);
        zt_X86Options qirOnly;
        qirOnly.map = false;
        runner.translation().Translate(inst.bytes, inst.length, currentRip, qirOnly);
        PrintBlock(runner.translation().block());
      }
      trap_ClearLdStOverflow();
      status = runner.Translate(inst.bytes, inst.length, currentRip);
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
            ADD_FAILURE() << zt_X86StatusName(status) << "\n" << Describe(v);
          break;
      }
    }
    if (caseInInstance++ % every != 0) continue;
    if (status != zt_X86Status::kOk) continue;

    const zt_CorpusCase& rec = *v.rec;
    for (int k = 0; k < rec.windowCount; ++k)
      memcpy(reinterpret_cast<void*>(v.windows[k].addr), v.Before(k), v.windows[k].size);
    zt_X86State in{};
    memcpy(in.gpr, rec.in.gpr, sizeof in.gpr);
    in.rip = rec.in.rip;
    in.rflags = rec.in.rflags;
    if (v.vin != nullptr) {
      memcpy(in.xmm, v.vin->xmm, sizeof in.xmm);
      in.mxcsr = v.vin->mxcsr;
    }
    zt_X86RunResult r = runner.Run(in);
    if (r.exit == zt_X86Exit::kHostFault && r.signal == SIGSEGV &&
        !trap_LdStOverflowInRange(rec.in.rip, rec.in.rip)) {
      // What the trap side does with an access whose folded address computation may have
      // overflowed: list the instruction in the LD/ST overflow buffer and translate again,
      // this time computing its addresses unfolded. Only a fault that remains reaches the
      // guest.
      trap_AddLdStOverflow(rec.in.rip);
      status = runner.Translate(inst.bytes, inst.length, currentRip);
      if (status != zt_X86Status::kOk) {
        ++s.mapFailed;
        ADD_FAILURE() << zt_X86StatusName(status) << " on translating again\n" << Describe(v);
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
    if (routine >= 0) {
      const int32_t f = FaultOfMacrocall(routine);
      if (f < 0) {
        // The rest of the instruction is the runtime routine's: nothing to compare here.
        ++s.runtime;
        ++s.runtimeCalls[McallName(routine)];
        continue;
      }
      fault = uint32_t(f);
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
                        << Describe(v);
      }
    }
    if (!compare) continue;
    if (rec.fault == ZT_CORPUS_FAULT_GP && fault == ZT_CORPUS_FAULT_NONE &&
        (r.exit == zt_X86Exit::kDirect || r.exit == zt_X86Exit::kDispatcher) &&
        !Canonical(r.exitGuest)) {
      // A branch to a non-canonical address: the CPU raises #GP at the branch, the
      // translation leaves for the target and the dispatcher faults fetching it.
      ++s.nonCanonicalTargets;
      continue;
    }

    zt_CorpusRegs regs{};
    memcpy(regs.gpr, r.out.gpr, sizeof regs.gpr);
    regs.rip = r.out.rip;
    regs.rflags = r.out.rflags & ZT_EFL_RECORDED;
    const uint8_t* windows[ZT_CORPUS_MAX_WINDOWS];
    for (int k = 0; k < rec.windowCount; ++k)
      windows[k] = reinterpret_cast<const uint8_t*>(v.windows[k].addr);
    char why[2048];
    bool ok = zt_CorpusCheckOutcome(&v, fault, &regs, windows, why, sizeof why);
    if (v.vin != nullptr) ++s.vectorCases;
    if (ok && r.exit != zt_X86Exit::kHostFault && !zt_CorpusCheckVector(&v, r.out.xmm, why, sizeof why)) {
      switch (ClassifyVectorDiff(v, r.out.xmm, hostAfp)) {
        case VectorDiff::kHostNanRule: ++s.hostNanRule; continue;
        case VectorDiff::kDazMinMax: ++s.dazMinMax; continue;
        default: ok = false; break;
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
                      << Describe(v);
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
  printf("vector cases: %u; set apart: %u whose NaN results follow the host's NaN rules (no "
         "FEAT_AFP), %u min/max under DAZ returning the unflushed denormal input\n",
         s.vectorCases, s.hostNanRule, s.dazMinMax);
  for (const auto& [name, n] : s.runtimeCalls)
    printf("  runtime routine: %-24s %6u cases\n", name.c_str(), n);
  for (const auto& [form, n] : s.failedForms) printf("  failed: %-20s %6u cases\n", form.c_str(), n);
}

class CorpusExec : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    loaded_ = zt_CorpusLoad(&corpus_, nullptr);
    mapped_ = zt_X86Runner::MapGuest(ZT_CORPUS_SANDBOX_BASE, ZT_CORPUS_SANDBOX_SIZE);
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
  const Summary s = RunCorpus(corpus_, runner_, false);
  PrintSummary(s, "corpus end to end");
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
  const Summary s = RunCorpus(corpus_, runner_, true);
  gTrapHostFeatures = features;
  PrintSummary(s, "locked instructions without inline atomics");
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.mapFailed, 0u);
  EXPECT_EQ(s.misalignedAtomics, 0u);
  if (getenv("ZT_CORPUS_FORM") == nullptr) {
    EXPECT_GT(s.instances, 100u);
  }
}

}  // namespace
