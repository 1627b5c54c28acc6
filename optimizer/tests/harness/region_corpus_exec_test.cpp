// The region execution harness over the x86 semantic corpus: every instance becomes a
// one-instruction region. Its block is written as the raw region descriptor the profiler
// writes; the guest ranges and code copy read back from it go with an image of the same code
// to the runtime's region installation (tc_AddCompiledRegion) in a test cache, and the run
// enters it through the real dispatcher and ends wherever the region leads. Registers, the
// defined flags, memory windows, vectors and the x87 state must be what the CPU produced;
// a case the CPU faulted on must fault the same way. Until the region code generator
// gives images, the image is the block mapper's, so this proves the runner itself.
//
// Cases left uncompared are those the block-translation corpus test leaves, counted by the
// same reasons; the locked instructions run once more through the runtime's atomic routines,
// which leave none of them uncompared. ZT_CORPUS_INSTANCES=n takes every n-th instance, ZT_CORPUS_EVERY=n every
// n-th case of each (at least its first); ZT_CORPUS_INSTANCES=1 ZT_CORPUS_EVERY=1 is the
// full run. ZT_CORPUS_FORM=pattern limits the run to matching forms.
#include "tests/support/zt_test.h"
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cache/tests/tc_fixture.h"
#include "defs/trap_cpu.h"
#include "defs/trap_ldstoverflow.h"
#include "mapper/tests/zt_corpus_route.h"
#include "mapper/tests/zt_x86run.h"
#include "optimizer/driver/zor_opt_pipeline.h"
#include "optimizer/tests/harness/zt_region_quality.h"
#include "optimizer/tests/harness/zt_region_run.h"
#include "regions/rgnacq_profiler.h"
#include "tests/corpus/zt_corpus.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_TcEnvironment);

// The default sample: every kDefaultInstances-th instance, every kDefaultEvery-th case of
// it. Each instance costs a fresh test cache (whose attachment clears the translation table
// and the host-address index) and an installation: most of the run time under qemu. The
// block mapper's images and zoropt's take every tenth instance each, five apart, so that
// together they see every fifth one; the locked instructions every fifth.
constexpr uint32_t kDefaultInstances = 10;
constexpr uint32_t kDefaultLockedInstances = 5;
constexpr uint32_t kZoroptOffset = 5;
constexpr uint32_t kDefaultEvery = 4;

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

struct Summary {
  uint32_t instances = 0, installed = 0, undecodable = 0, mapFailed = 0, refused = 0;
  uint32_t passed = 0, failed = 0, faultsMatched = 0, hostFaults = 0, guestExceptions = 0;
  uint32_t hostNanRule = 0, x87SubnormalRounding = 0, nonCanonicalTargets = 0;
  uint32_t retranslated = 0, misalignedAtomics = 0;
  std::map<std::string, uint32_t> failedForms;
  // Instances zoropt gave up, by reason, with the forms they belong to.
  uint32_t zoroptRefused = 0;
  std::map<std::string, std::pair<uint32_t, std::set<std::string>>> zoroptReasons;
};

// The guest code's page, mapped once (the corpus code lies apart from its sandbox).
void PlaceCode(uint64_t rip, const uint8_t* bytes, uint32_t length) {
  static std::set<uint64_t> mapped;
  for (uint64_t page = rip & ~uint64_t(0xFFF); page < rip + length; page += 0x1000)
    if (mapped.insert(page).second) zt_X86Runner::MapGuest(page, 0x1000);
  memcpy(reinterpret_cast<void*>(rip), bytes, length);
}

// The instance's region: its block as the profiler writes it, read back into the ranges and
// the code copy, installed with the image of the same code.
bool InstallRegion(zt_RegionRunner& runner, const rgnacq_CompiledRegion& image, uint64_t rip,
                   const zt_CorpusInstance& inst) {
  std::vector<rgnacq_GuestRange> ranges;
  std::vector<uint8_t> copy;
  return zt_OneBlockRanges(rip, inst.bytes, inst.length, &ranges, &copy) && runner.Install(&image, ranges, copy);
}

// zoropt: the image is the one zoropt's pipeline compiles, installed with the ranges and
// code copy it would send; else the block mapper's. The instances taken are those whose
// number is `offset` modulo the sampling step.
Summary RunCorpus(const zt_Corpus& corpus, zt_RegionRunner& runner, bool lockedOnly = false, bool zoropt = false,
                  uint32_t offset = 0) {
  const uint32_t everyInstance =
      zt_CorpusEnvNumber("ZT_CORPUS_INSTANCES", lockedOnly ? kDefaultLockedInstances : kDefaultInstances);
  printf("instances numbered %u modulo %u, one case in %u (ZT_CORPUS_INSTANCES=1 ZT_CORPUS_EVERY=1: all)\n",
         offset % everyInstance, everyInstance, zt_CorpusEnvNumber("ZT_CORPUS_EVERY", kDefaultEvery));
  const uint32_t every = zt_CorpusEnvNumber("ZT_CORPUS_EVERY", kDefaultEvery);
  const char* only = getenv("ZT_CORPUS_FORM");
  const int kShownFailures = int(zt_CorpusEnvNumber("ZT_CORPUS_SHOW", 25));
  static zt_X86Translation x;

  Summary s;
  const bool hostAfp = zt_HostHasAfp();
  const zt_CorpusInstance* current = nullptr;
  uint64_t currentRip = 0;
  uint32_t instanceNumber = 0, caseInInstance = 0;
  bool ready = false;
  int shown = 0;
  zt_CorpusCursor cur;
  zt_CorpusCaseView v;
  runner.entries_ = 1;
  for (zt_CorpusBegin(&corpus, &cur); zt_CorpusNext(&corpus, &cur, &v);) {
    const zt_CorpusInstance& inst = *v.instance;
    if (only != nullptr && !zt_CorpusFormMatches(only, inst.form)) continue;
    if (lockedOnly && !LockedAccess(inst)) continue;
    if (&inst != current || v.rec->in.rip != currentRip) {
      current = &inst;
      currentRip = v.rec->in.rip;
      caseInInstance = 0;
      ready = false;
      if (instanceNumber++ % everyInstance != offset % everyInstance) continue;
      ++s.instances;
      trap_ClearLdStOverflow();
      const zt_X86Status status = x.Translate(inst.bytes, inst.length, currentRip);
      if (status == zt_X86Status::kUndecodable) {
        ++s.undecodable;
        continue;
      }
      if (status != zt_X86Status::kOk) {
        ++s.mapFailed;
        if (shown++ < kShownFailures) ADD_FAILURE() << zt_X86StatusName(status) << "\n" << zt_CorpusDescribeCase(v);
        continue;
      }
      PlaceCode(currentRip, inst.bytes, inst.length);
      if (zoropt) {
        static zor_OptImageBuffer image;
        std::vector<rgnacq_GuestRange> ranges;
        std::vector<uint8_t> copy;
        const std::string refused = zt_CompileRegion(
            currentRip, std::vector<uint8_t>(inst.bytes, inst.bytes + inst.length), &image, &ranges, &copy);
        if (!refused.empty()) {
          ++s.zoroptRefused;
          auto& r = s.zoroptReasons[refused];
          ++r.first;
          r.second.insert(inst.form);
          continue;
        }
        if (!runner.Install(image.image(), ranges.data(), uint32_t(ranges.size()), copy.data())) {
          ++s.refused;
          if (shown++ < kShownFailures) ADD_FAILURE() << "installation refused\n" << zt_CorpusDescribeCase(v);
          continue;
        }
        ++s.installed;
        ready = true;
      } else if (!InstallRegion(runner, x.image(), currentRip, inst)) {
        ++s.refused;
        if (shown++ < kShownFailures) ADD_FAILURE() << "installation refused\n" << zt_CorpusDescribeCase(v);
        continue;
      }
      else {
        ++s.installed;
        ready = true;
      }
    }
    if (!ready || caseInInstance++ % every != 0) continue;

    const zt_CorpusCase& rec = *v.rec;
    for (int k = 0; k < rec.windowCount; ++k)
      memcpy(reinterpret_cast<void*>(v.windows[k].addr), v.Before(k), v.windows[k].size);
    const zt_X86State in = zt_CorpusInputState(v);
    zt_RegionRunResult r = runner.Run(in);
    if (!zoropt && r.exit == zt_RegionExit::kResumedFault && r.signal == SIGSEGV &&
        !trap_LdStOverflowInRange(rec.in.rip, rec.in.rip)) {
      // What the trap side does with an access whose folded address computation may have
      // overflowed: the instruction is translated again with unfolded addresses, and the
      // region with it.
      trap_AddLdStOverflow(rec.in.rip);
      if (x.Translate(inst.bytes, inst.length, currentRip) != zt_X86Status::kOk ||
          !InstallRegion(runner, x.image(), currentRip, inst)) {
        ++s.mapFailed;
        ready = false;
        ADD_FAILURE() << "translating again failed\n" << zt_CorpusDescribeCase(v);
        continue;
      }
      for (int k = 0; k < rec.windowCount; ++k)
        memcpy(reinterpret_cast<void*>(v.windows[k].addr), v.Before(k), v.windows[k].size);
      r = runner.Run(in);
      ++s.retranslated;
    }

    uint32_t fault = ZT_CORPUS_FAULT_NONE;
    if (r.exit == zt_RegionExit::kResumedFault) {
      // Resumed through its compensation code: the state is the guest's at the fault and is
      // compared with the CPU's, RIP and every register. The host cannot tell #PF from #GP
      // or #AC: the kind is the recorded one when it is one of them.
      ++s.hostFaults;
      if (r.signal == SIGBUS && rec.fault == ZT_CORPUS_FAULT_NONE && LockedAccess(inst) &&
          (r.faultAddr & (inst.opBits / 8 - 1)) != 0) {
        ++s.misalignedAtomics;
        continue;
      }
      const bool memoryKind =
          rec.fault == ZT_CORPUS_FAULT_PF || rec.fault == ZT_CORPUS_FAULT_GP || rec.fault == ZT_CORPUS_FAULT_AC;
      fault = memoryKind ? uint32_t(rec.fault) : uint32_t(ZT_CORPUS_FAULT_PF);
    } else if (r.exit == zt_RegionExit::kGuestException) {
      ++s.guestExceptions;
      fault = zt_CorpusFaultOfVector(r.vector);
    } else if (r.exit == zt_RegionExit::kHostFault) {
      // Not a memory fault in translated code: no compensation code to resume through, so
      // only the kind of fault is compared.
      ++s.hostFaults;
      const bool memoryFault = r.signal == SIGSEGV || r.signal == SIGBUS;
      if (memoryFault && (rec.fault == ZT_CORPUS_FAULT_PF || rec.fault == ZT_CORPUS_FAULT_GP ||
                          rec.fault == ZT_CORPUS_FAULT_AC)) {
        ++s.faultsMatched;
        ++s.passed;
      } else if (r.signal == SIGBUS && rec.fault == ZT_CORPUS_FAULT_NONE && LockedAccess(inst) &&
                 (r.faultAddr & (inst.opBits / 8 - 1)) != 0) {
        ++s.misalignedAtomics;
      } else {
        ++s.failed;
        ++s.failedForms[inst.form];
        if (shown++ < kShownFailures)
          ADD_FAILURE() << "host signal " << r.signal << " at " << std::hex << r.faultAddr << "\n"
                        << zt_CorpusDescribeCase(v);
      }
      continue;
    }
    if (rec.fault == ZT_CORPUS_FAULT_GP && fault == ZT_CORPUS_FAULT_NONE && !zt_CorpusCanonical(r.out.rip)) {
      // The CPU raises #GP at the branch; the run leaves for the target, where the
      // dispatcher's fetch would fault.
      ++s.nonCanonicalTargets;
      continue;
    }

    zt_CorpusRegs regs{};
    memcpy(regs.gpr, r.out.gpr, sizeof regs.gpr);
    regs.rip = r.out.rip;
    regs.rflags = r.out.rflags & ZT_EFL_RECORDED;
    uint8_t* windows[ZT_CORPUS_MAX_WINDOWS];
    for (int k = 0; k < rec.windowCount; ++k) windows[k] = reinterpret_cast<uint8_t*>(v.windows[k].addr);
    zt_CorpusKeepUncompared(&v, windows);
    char why[2048];
    bool ok = zt_CorpusCheckOutcome(&v, fault, &regs, windows, why, sizeof why);
    if (ok && !zt_CorpusCheckVector(&v, r.out.xmm, why, sizeof why)) ok = false;
    if (ok && v.mout != nullptr) {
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
    if (ok) {
      ++s.passed;
      if (fault != ZT_CORPUS_FAULT_NONE) ++s.faultsMatched;
    } else {
      ++s.failed;
      ++s.failedForms[inst.form];
      if (shown++ < kShownFailures) ADD_FAILURE() << why << "\n" << zt_CorpusDescribeCase(v);
    }
  }
  return s;
}

class RegionCorpusExec : public zt::Test {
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
};
zt_Corpus RegionCorpusExec::corpus_;
bool RegionCorpusExec::loaded_, RegionCorpusExec::mapped_;

// Reasons a case is left uncompared, as in the block-translation corpus test; a case left
// for any other reason fails.
struct UncomparedReason {
  const char* reason;
  uint32_t Summary::*count;
};
constexpr UncomparedReason kUncompared[] = {
    {"inline atomic on a misaligned operand (needs the trap side's one-shot interpretation)",
     &Summary::misalignedAtomics},
    {"branch to a non-canonical target (#GP comes from the dispatcher's fetch)", &Summary::nonCanonicalTargets},
    {"x87 NaN result by the host's NaN rules (needs FEAT_AFP or an exact NaN lowering)", &Summary::hostNanRule},
    {"x87 subnormal result the CPU rounds twice; the translation's double register rounds once",
     &Summary::x87SubnormalRounding},
};

void PrintSummary(const Summary& s) {
  printf("regions: %u instances, %u installed, %u undecodable, %u refused\n", s.instances, s.installed,
         s.undecodable, s.refused);
  printf("cases: %u passed (%u with the expected fault, %u host faults, %u guest exceptions), %u failed, "
         "%u regions translated again with unfolded addresses\n",
         s.passed, s.faultsMatched, s.hostFaults, s.guestExceptions, s.failed, s.retranslated);
  for (const UncomparedReason& u : kUncompared) printf("uncompared: %6u %s\n", s.*u.count, u.reason);
  for (const auto& [form, n] : s.failedForms) printf("  failed: %-20s %6u cases\n", form.c_str(), n);
  if (s.zoroptRefused) printf("refused by zoropt: %u instances\n", s.zoroptRefused);
  // ZT_CORPUS_REFUSED_FORMS=1 lists every form; else the first few of each reason.
  const size_t shownForms = getenv("ZT_CORPUS_REFUSED_FORMS") != nullptr ? ~size_t(0) : 3;
  for (const auto& [reason, r] : s.zoroptReasons) {
    std::string forms;
    size_t n = 0;
    for (const std::string& f : r.second) {
      if (n++ == shownForms) {
        forms += " ...";
        break;
      }
      forms += " " + f;
    }
    printf("  %6u %s (%zu forms:%s)\n", r.first, reason.c_str(), r.second.size(), forms.c_str());
  }
}

TEST_F(RegionCorpusExec, RegionsEnteredThroughTheDispatcherMatchTheCpu) {
  zt_RegionRunner runner;
  const Summary s = RunCorpus(corpus_, runner);
  PrintSummary(s);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.mapFailed, 0u);
  EXPECT_EQ(s.refused, 0u);
  if (getenv("ZT_CORPUS_FORM") == nullptr) {
    EXPECT_GT(s.installed, 6000u / zt_CorpusEnvNumber("ZT_CORPUS_INSTANCES", kDefaultInstances));
  }
}

// The same regions compiled by zoropt: every instance it compiles runs as the CPU ran it.
// Instances it gives up (the FP and vector forms, which it refuses) are listed by reason.
TEST_F(RegionCorpusExec, RegionsCompiledByZoroptMatchTheCpu) {
  zt_RegionRunner runner;
  const Summary s = RunCorpus(corpus_, runner, false, true, kZoroptOffset);
  PrintSummary(s);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.refused, 0u);
}

// The locked instructions once more without the host's atomic instructions: the runtime's
// atomic routines do them, misaligned operands included, so none is left uncompared.
TEST_F(RegionCorpusExec, LockedInstructionsMatchTheCpuThroughTheAtomicRoutines) {
  zt_RegionRunner runner;
  const uint32_t features = gTrapHostFeatures;
  gTrapHostFeatures = 0;
  const Summary s = RunCorpus(corpus_, runner, true);
  gTrapHostFeatures = features;
  PrintSummary(s);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.mapFailed, 0u);
  EXPECT_EQ(s.refused, 0u);
  EXPECT_EQ(s.misalignedAtomics, 0u);
  if (getenv("ZT_CORPUS_FORM") == nullptr) {
    EXPECT_GT(s.installed, 20u);
  }
}

}  // namespace
