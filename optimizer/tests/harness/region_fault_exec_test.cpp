// Faults inside region code: a guest access that faults in the code zoropt compiled resumes,
// as the trap side resumes it, through the compensation code of the CompCode entry at the
// faulting word, and the guest then sees RIP on the faulting x86 instruction and every
// register as the guest program left it there, also the ones the region kept in host
// registers of its own. The same code as the block mapper's region is the second oracle:
// both must leave the same state, and the state is what the x86 code computes up to the
// faulting instruction.
#include "tests/support/zt_test.h"
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <set>
#include <string>
#include <vector>

#include "cache/tests/tc_fixture.h"
#include "mapper/tests/zt_x86run.h"
#include "optimizer/driver/zor_opt_pipeline.h"
#include "optimizer/tests/harness/zt_region_quality.h"
#include "optimizer/tests/harness/zt_region_run.h"
#include "regions/rgnacq_profiler.h"
#include "tests/support/zt_x86flags.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_TcEnvironment);

constexpr uint64_t kRip = 0x3D000000;
constexpr uint64_t kData = 0x3D100000;  // two readable pages, then an unmapped one
constexpr uint64_t kLowHole = 0x3C000000;

//   +0  add rax, 7
//   +4  imul rcx, rax
//   +8  loop: movzx edx, byte [rdi]
//  +11  add rax, rdx
//  +14  inc rdi
//  +17  dec rsi
//  +20  jnz loop
//  +22  the last access: mov [rbx], rcx (store) or mov rdx, [rbx] (load)
//  +25  the end
constexpr uint64_t kLoopLoad = kRip + 8, kLast = kRip + 22, kEnd = kRip + 25;
std::vector<uint8_t> Program(bool store) {
  std::vector<uint8_t> p = {0x48, 0x83, 0xC0, 0x07, 0x48, 0x0F, 0xAF, 0xC8, 0x0F, 0xB6, 0x17,
                            0x48, 0x01, 0xD0, 0x48, 0xFF, 0xC7, 0x48, 0xFF, 0xCE, 0x75, 0xF2};
  if (store) p.insert(p.end(), {0x48, 0x89, 0x0B});
  else p.insert(p.end(), {0x48, 0x8B, 0x13});
  return p;
}

// What the x86 code leaves at its fault: the faulting instruction's address and the
// registers before it.
zt_X86State Expected(const zt_X86State& in, uint64_t faultRip) {
  zt_X86State s = in;
  s.gpr[0] += 7;
  s.gpr[1] *= s.gpr[0];
  while (true) {
    if (faultRip == kLoopLoad && s.gpr[7] == kData + 0x2000) break;
    s.gpr[2] = *reinterpret_cast<const uint8_t*>(s.gpr[7]);
    s.gpr[0] += s.gpr[2];
    ++s.gpr[7];
    if (--s.gpr[6] == 0) break;
  }
  s.rip = faultRip;
  return s;
}

// The state the loops here start in: every register told apart from the others, rax the
// sum's start.
zt_X86State LoopEntryState() {
  zt_X86State in{};
  in.rip = kRip;
  in.rflags = 2;
  for (int r = 0; r < 16; ++r) in.gpr[r] = 0x1111111111111111ull * uint64_t(r + 1);
  in.gpr[0] = 5;
  return in;
}

bool TranslateOutside(uint64_t rip) {
  return rip >= kRip && rip < kEnd && zt_RegionTranslateOutside(rip, uint32_t(kEnd - rip));
}

class RegionFaultExec : public zt::Test {
 protected:
  static void SetUpTestSuite() {
    mapped_ = zt_X86Runner::MapGuest(kRip, 0x1000) && zt_X86Runner::MapGuest(kData, 0x2000) &&
              mmap(reinterpret_cast<void*>(kData + 0x2000), 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                   -1, 0) == reinterpret_cast<void*>(kData + 0x2000);
    // A hole below 4 GB and one above, each a page nothing may map over.
    lowHole_ = mmap(reinterpret_cast<void*>(kLowHole), 0x1000, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    highHole_ = mmap(reinterpret_cast<void*>(0x600000000000ull), 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  void SetUp() override {
    ASSERT_TRUE(mapped_);
    ASSERT_EQ(lowHole_, reinterpret_cast<void*>(kLowHole));
    ASSERT_NE(highHole_, MAP_FAILED);
    ASSERT_GE(uintptr_t(highHole_), 0x100000000ull);
    runner_.ends_ = {kEnd};
    runner_.outside_ = TranslateOutside;
  }


  // Blocks outside the region run translated: the flags prefix, and the case's code up to end.
  void TranslateFlagsPrefixAndCaseOutside(uint64_t end);

  // A program at kRip over the wide steps (filled with their values), compiled by zoropt
  // and translated by the block mapper, each with its ranges and copy; the prefix and the
  // code after the program run translated outside.
  struct BothWays {
    zor_OptImageBuffer compiled;
    zt_X86Translation mapped;
    std::vector<rgnacq_GuestRange> ranges, mRanges;
    std::vector<uint8_t> copy, mCopy;
  };
  bool TranslateBothWays(const std::vector<uint8_t>& code, BothWays* both);
  // The flags (the arithmetic ones and DF) the compiled region gets from in: a run that
  // ends at its entry.
  uint64_t FlagsAtEntry(BothWays& both, const zt_X86State& in);
  // Runs zoropt's code and the block mapper's from in towards end; each must stop at the
  // fault at faultRip and show those flags there.
  void ExpectBothFaultAt(BothWays& both, const zt_X86State& in, uint64_t end, uint64_t faultRip, uint64_t flags,
                         zt_RegionRunResult* z, zt_RegionRunResult* m);
  // Installs zoropt's code or the block mapper's and runs it from in: without a signal the
  // run must end at the end; again with a signal due where that run entered the region, it
  // must stop on the poll page. *whole and *signalled get the two runs.
  void RunWithSignalAtEntry(BothWays& both, bool zoropt, const zt_X86State& in, zt_RegionRunResult* whole,
                            zt_RegionRunResult* signalled);

  static bool mapped_;
  static void* lowHole_;
  static void* highHole_;
  zt_RegionRunner runner_;
};
bool RegionFaultExec::mapped_ = false;
void* RegionFaultExec::lowHole_ = nullptr;
void* RegionFaultExec::highHole_ = nullptr;

TEST_F(RegionFaultExec, FaultInCompiledCodeLeavesTheGuestStateAtTheFaultingInstruction) {
  for (uint32_t i = 0; i < 0x2000; ++i) reinterpret_cast<uint8_t*>(kData)[i] = uint8_t(i * 7 + 3);
  struct Case {
    const char* name;
    bool store;
    uint64_t rdi, rsi, rbx, faultRip;
  };
  const uint64_t high = uintptr_t(highHole_) + 0x10;
  const Case cases[] = {
      {"store below 4 GB", true, kData, 40, kLowHole + 8, kLast},
      {"load below 4 GB", false, kData, 40, kLowHole + 8, kLast},
      {"store above 4 GB", true, kData + 100, 3, high, kLast},
      {"load above 4 GB", false, kData + 100, 3, high, kLast},
      // The loop runs into the hole behind the data after 200 rounds with rax, rdx, rsi and
      // rdi changed in every one of them.
      {"load in the loop after 200 rounds", true, kData + 0x2000 - 200, 1000, kData, kLoopLoad},
  };
  static zor_OptImageBuffer compiled;
  static zt_X86Translation mapped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> code = Program(c.store);
    memcpy(reinterpret_cast<void*>(kRip), code.data(), code.size());
    zt_X86State in = LoopEntryState();
    in.gpr[1] = 3;
    in.gpr[7] = c.rdi;
    in.gpr[6] = c.rsi;
    in.gpr[3] = c.rbx;
    const zt_X86State want = Expected(in, c.faultRip);

    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    ASSERT_EQ(zt_CompileRegion(kRip, code, &compiled, &ranges, &copy), "");
    const zt_RegionRunResult z = runner_.InstallAndRun(compiled.image(), ranges, copy, in);

    ASSERT_EQ(mapped.Translate(code.data(), uint32_t(code.size()), kRip), zt_X86Status::kOk);
    std::vector<rgnacq_GuestRange> mRanges;
    std::vector<uint8_t> mCopy;
    ASSERT_TRUE(zt_OneBlockRanges(kRip, code.data(), uint32_t(code.size()), &mRanges, &mCopy));
    const zt_RegionRunResult m = runner_.InstallAndRun(&mapped.image(), mRanges, mCopy, in);

    for (const zt_RegionRunResult* r : {&z, &m}) {
      const char* who = r == &z ? "zoropt" : "block mapper";
      ASSERT_EQ(r->exit, zt_RegionExit::kResumedFault) << who << ": exit " << int(r->exit) << " signal " << r->signal;
      EXPECT_EQ(r->signal, SIGSEGV) << who;
      EXPECT_EQ(r->out.rip, want.rip) << who;
      for (int q = 0; q < 16; ++q) EXPECT_EQ(r->out.gpr[q], want.gpr[q]) << who << " register " << q;
    }
    // The arithmetic flags of the instruction before the fault, however each kept them.
    EXPECT_EQ(z.out.rflags & 0x8D5, m.out.rflags & 0x8D5);
  }
}

// Locked read-modify-writes the region calls a runtime routine for: the routine's guest
// access faults, and the guest sees RIP on the locked instruction and every register as the
// two instructions before it left them, the ones the region keeps in callee-saved host
// registers (rax in x21) too: the call must store them to the guest state first. Over
// mapped memory the same code computes what the CPU computes.
constexpr uint64_t kAtomicEnd = kRip + 13;
bool TranslateAtomicOutside(uint64_t rip) {
  return rip >= kRip && rip < kAtomicEnd && zt_RegionTranslateOutside(rip, uint32_t(kAtomicEnd - rip));
}

TEST_F(RegionFaultExec, FaultInAMacrocallSeesEveryGuestRegister) {
  struct Case {
    const char* name;
    uint8_t insn[5];  // at +8, each five bytes long (a nop after the short ones)
    char kind;        // a xadd, c cmpxchg, o or, x xor
  };
  static const Case cases[] = {
      {"lock xadd [rbx], rcx", {0xF0, 0x48, 0x0F, 0xC1, 0x0B}, 'a'},
      {"lock cmpxchg [rbx], rcx", {0xF0, 0x48, 0x0F, 0xB1, 0x0B}, 'c'},
      {"lock or [rbx], rcx", {0xF0, 0x48, 0x09, 0x0B, 0x90}, 'o'},
      {"lock xor [rbx], rcx", {0xF0, 0x48, 0x31, 0x0B, 0x90}, 'x'},
  };
  static zor_OptImageBuffer compiled;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // add rax, 7; imul rcx, rax; the locked instruction.
    std::vector<uint8_t> code = {0x48, 0x83, 0xC0, 0x07, 0x48, 0x0F, 0xAF, 0xC8};
    code.insert(code.end(), c.insn, c.insn + 5);
    memcpy(reinterpret_cast<void*>(kRip), code.data(), code.size());
    zt_X86State in = LoopEntryState();
    in.gpr[1] = 3;
    in.gpr[3] = kLowHole + 8;
    zt_X86State want = in;
    want.gpr[0] = 12;
    want.gpr[1] = 36;
    want.rip = kRip + 8;
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    ASSERT_EQ(zt_CompileRegion(kRip, code, &compiled, &ranges, &copy), "");
    runner_.ends_ = {kAtomicEnd};
    runner_.outside_ = TranslateAtomicOutside;
    const zt_RegionRunResult z = runner_.InstallAndRun(compiled.image(), ranges, copy, in);
    EXPECT_TRUE(z.exit == zt_RegionExit::kResumedFault || z.exit == zt_RegionExit::kGuestException)
        << "exit " << int(z.exit) << " signal " << z.signal << " vector " << z.vector;
    EXPECT_EQ(z.out.rip, want.rip);
    for (int q = 0; q < 16; ++q) EXPECT_EQ(z.out.gpr[q], want.gpr[q]) << "register " << q;

    // Over a mapped word: the run ends with what the instruction leaves there.
    uint64_t* word = reinterpret_cast<uint64_t*>(kData + 0x100);
    *word = 0x8000000000000101ull;
    in.gpr[3] = kData + 0x100;
    in.gpr[0] = 0x8000000000000101ull - 7;  // cmpxchg: rax, as imul leaves it, equals the word
    const uint64_t rax = in.gpr[0] + 7, rcx = in.gpr[1] * rax, old = *word;
    const zt_RegionRunResult r = runner_.InstallAndRun(compiled.image(), ranges, copy, in);
    ASSERT_EQ(r.exit, zt_RegionExit::kEnd) << "exit " << int(r.exit) << " signal " << r.signal;
    uint64_t wantWord = old, wantRax = rax, wantRcx = rcx;
    switch (c.kind) {
      case 'a': wantWord = old + rcx, wantRcx = old; break;
      case 'c': wantWord = rax == old ? rcx : old; break;
      case 'o': wantWord = old | rcx; break;
      default: wantWord = old ^ rcx; break;
    }
    EXPECT_EQ(*word, wantWord);
    EXPECT_EQ(r.out.gpr[0], wantRax);
    EXPECT_EQ(r.out.gpr[1], wantRcx);
  }
  runner_.ends_ = {kEnd};
  runner_.outside_ = TranslateOutside;
}

// An integer matrix product's inner loop, two arrays walked by one index register:
//   +0  loop: mov edx, [rsi+rax]
//   +3  imul edx, edi
//   +6  add [rcx+rax], edx
//   +9  add rax, 4
//  +13  cmp r8, rax
//  +16  jne loop
//  +18  add r9, 1 (whose flags leave the loop's compare dead at the region's end)
//  +22  the end
// zoropt walks a pointer instead of rax and writes rax only where the region may be left:
// a fault in either access after 1024 rounds sees rax (and rdx, the product of the round
// before or of its own) as the x86 code has them there.
constexpr uint64_t kIndexedEnd = kRip + 22;
bool TranslateIndexedOutside(uint64_t rip) {
  return rip >= kRip && rip < kIndexedEnd && zt_RegionTranslateOutside(rip, uint32_t(kIndexedEnd - rip));
}

TEST_F(RegionFaultExec, FaultInAnIndexedLoopSeesTheIndexAsTheGuestHasIt) {
  const std::vector<uint8_t> code = {0x8B, 0x14, 0x06, 0x0F, 0xAF, 0xD7, 0x01, 0x14, 0x01,
                                     0x48, 0x83, 0xC0, 0x04, 0x49, 0x39, 0xC0, 0x75, 0xEE, 0x49, 0x83, 0xC1, 0x01};
  memcpy(reinterpret_cast<void*>(kRip), code.data(), code.size());
  struct Case {
    const char* name;
    uint64_t rsi, rcx, faultRip;
  };
  // The array that runs into the unmapped page behind the data faults first; the other
  // stays a page below it.
  const Case cases[] = {
      {"the load", kData + 0x1000, kData, kRip},
      {"the add to memory", kData, kData + 0x1000, kRip + 6},
  };
  static zor_OptImageBuffer compiled;
  static zt_X86Translation mapped;
  runner_.ends_ = {kIndexedEnd};
  runner_.outside_ = TranslateIndexedOutside;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt_X86State in{};
    in.rip = kRip;
    in.rflags = 2;
    for (int r = 0; r < 16; ++r) in.gpr[r] = 0x1111111111111111ull * uint64_t(r + 1);
    in.gpr[0] = 0;
    in.gpr[6] = c.rsi;
    in.gpr[1] = c.rcx;
    in.gpr[7] = 0x9E3779B1;
    in.gpr[8] = 0x4000;  // beyond both arrays: the loop ends by the fault
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    ASSERT_EQ(zt_CompileRegion(kRip, code, &compiled, &ranges, &copy), "");
    ASSERT_EQ(mapped.Translate(code.data(), uint32_t(code.size()), kRip), zt_X86Status::kOk);
    std::vector<rgnacq_GuestRange> mRanges;
    std::vector<uint8_t> mCopy;
    ASSERT_TRUE(zt_OneBlockRanges(kRip, code.data(), uint32_t(code.size()), &mRanges, &mCopy));
    zt_X86State want = in;
    for (uint32_t i = 0; i < 0x2000; ++i) reinterpret_cast<uint8_t*>(kData)[i] = uint8_t(i * 7 + 3);
    while (true) {
      if (want.gpr[6] + want.gpr[0] >= kData + 0x2000) break;
      uint32_t v;
      memcpy(&v, reinterpret_cast<const void*>(want.gpr[6] + want.gpr[0]), 4);
      want.gpr[2] = uint32_t(v * uint32_t(want.gpr[7]));
      const uint64_t at = want.gpr[1] + want.gpr[0];
      if (at >= kData + 0x2000) break;
      memcpy(&v, reinterpret_cast<const void*>(at), 4);
      v += uint32_t(want.gpr[2]);
      memcpy(reinterpret_cast<void*>(at), &v, 4);
      want.gpr[0] += 4;
    }
    want.rip = c.faultRip;
    zt_RegionRunResult runs[2];
    for (int k = 0; k < 2; ++k) {
      for (uint32_t i = 0; i < 0x2000; ++i) reinterpret_cast<uint8_t*>(kData)[i] = uint8_t(i * 7 + 3);
      runs[k] = k == 0 ? runner_.InstallAndRun(compiled.image(), ranges, copy, in)
                       : runner_.InstallAndRun(&mapped.image(), mRanges, mCopy, in);
      const char* who = k == 0 ? "zoropt" : "block mapper";
      ASSERT_EQ(runs[k].exit, zt_RegionExit::kResumedFault) << who << ": exit " << int(runs[k].exit);
      EXPECT_EQ(runs[k].signal, SIGSEGV) << who;
      EXPECT_EQ(runs[k].out.rip, want.rip) << who;
      for (int q = 0; q < 16; ++q) EXPECT_EQ(runs[k].out.gpr[q], want.gpr[q]) << who << " register " << q;
    }
    // The loop's compare leaves ZF for its branch; the block mapper shows the other flags
    // as they came into the iteration too, while zoropt drops their computation, which the
    // next compare overwrites before any read (the dead-flags limit the README names).
    EXPECT_EQ(runs[0].out.rflags & 0x40, runs[1].out.rflags & 0x40);
    EXPECT_EQ(runs[1].out.rflags & 0x8D5, 0x4u) << "block mapper: cmp %rax,%r8 with 0x3000 between them";
  }
  runner_.ends_ = {kEnd};
  runner_.outside_ = TranslateOutside;
}

// A byte compare loop's step, `movzbl 1(%rdi), %edx` then `add $1, %rdi`, is one
// pre-indexed load in zoropt's code: when the load faults (the byte behind the data), rdi is
// still the value before the step, as the guest has it at the load, and rax the sum so far.
//   +0  loop: movzbl 1(%rdi), %edx
//   +4  add $1, %rdi
//   +8  movzbl (%rdi), %ecx
//  +11  add %rdx, %rax
//  +14  add %rcx, %rax
//  +17  dec %rsi
//  +20  jnz loop
//  +22  the end
constexpr uint64_t kPreIndexEnd = kRip + 22;
bool TranslatePreIndexOutside(uint64_t rip) {
  return rip >= kRip && rip < kPreIndexEnd && zt_RegionTranslateOutside(rip, uint32_t(kPreIndexEnd - rip));
}

TEST_F(RegionFaultExec, FaultInAPreIndexedLoadSeesTheBaseBeforeItsStep) {
  const std::vector<uint8_t> code = {0x0F, 0xB6, 0x57, 0x01, 0x48, 0x83, 0xC7, 0x01, 0x0F, 0xB6, 0x0F,
                                     0x48, 0x01, 0xD0, 0x48, 0x01, 0xC8, 0x48, 0xFF, 0xCE, 0x75, 0xEA};
  memcpy(reinterpret_cast<void*>(kRip), code.data(), code.size());
  for (uint32_t i = 0; i < 0x2000; ++i) reinterpret_cast<uint8_t*>(kData)[i] = uint8_t(i * 7 + 3);
  struct Case {
    const char* name;
    uint64_t rdi, rsi, faultRip;
  };
  const Case cases[] = {
      {"after 300 rounds", kData + 0x2000 - 301, 1000, kRip},
      {"in the first round", kData + 0x2000 - 1, 1000, kRip},
      {"rounds that end before the hole", kData, 50, kPreIndexEnd},
  };
  static zor_OptImageBuffer compiled;
  static zt_X86Translation mapped;
  runner_.ends_ = {kPreIndexEnd};
  runner_.outside_ = TranslatePreIndexOutside;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt_X86State in = LoopEntryState();
    in.gpr[7] = c.rdi;
    in.gpr[6] = c.rsi;
    zt_X86State want = in;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(kData);
    while (want.gpr[7] + 1 < kData + 0x2000) {
      want.gpr[2] = data[want.gpr[7] + 1 - kData];
      want.gpr[7] += 1;
      want.gpr[1] = data[want.gpr[7] - kData];
      want.gpr[0] += want.gpr[2] + want.gpr[1];
      if (--want.gpr[6] == 0) break;
    }
    want.rip = c.faultRip;
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    ASSERT_EQ(zt_CompileRegion(kRip, code, &compiled, &ranges, &copy), "");
    ASSERT_EQ(mapped.Translate(code.data(), uint32_t(code.size()), kRip), zt_X86Status::kOk);
    std::vector<rgnacq_GuestRange> mRanges;
    std::vector<uint8_t> mCopy;
    ASSERT_TRUE(zt_OneBlockRanges(kRip, code.data(), uint32_t(code.size()), &mRanges, &mCopy));
    for (int k = 0; k < 2; ++k) {
      const zt_RegionRunResult run = k == 0 ? runner_.InstallAndRun(compiled.image(), ranges, copy, in)
                                            : runner_.InstallAndRun(&mapped.image(), mRanges, mCopy, in);
      const char* who = k == 0 ? "zoropt" : "block mapper";
      if (c.faultRip == kPreIndexEnd) {
        ASSERT_EQ(run.exit, zt_RegionExit::kEnd) << who << ": exit " << int(run.exit);
      } else {
        ASSERT_EQ(run.exit, zt_RegionExit::kResumedFault) << who << ": exit " << int(run.exit);
        EXPECT_EQ(run.signal, SIGSEGV) << who;
      }
      EXPECT_EQ(run.out.rip, want.rip) << who;
      for (int q = 0; q < 16; ++q) EXPECT_EQ(run.out.gpr[q], want.gpr[q]) << who << " register " << q;
    }
  }
  runner_.ends_ = {kEnd};
  runner_.outside_ = TranslateOutside;
}


// A loop closed by a compare that only the branch back and the way out read: zoropt keeps no
// flags state in its body, and a fault there, in a later round, must still show the
// compare's flags of the round before, as the CPU does (its operands are still in the guest
// registers the stop writes back).
//   +0  loop: movzx edx, byte [rdi]
//   +3  add rax, rdx
//   +6  inc rdi
//   +9  cmp rdi, rsi (or the 32-bit cmp edi, esi)
//  +12  jne loop
//  +14  the end, or add r9, 1 first (whose flags leave the compare dead at the way out)
// With xor eax, eax before the loop (in the region, its flags another form) the loop starts
// at +2.
TEST_F(RegionFaultExec, FaultInALaterRoundShowsTheFlagsOfTheLoopsCompare) {
  for (uint32_t i = 0; i < 0x2000; ++i) reinterpret_cast<uint8_t*>(kData)[i] = uint8_t(i * 7 + 3);
  struct Case {
    const char* name;
    bool wide;      // the 64-bit compare
    bool deadOut;   // flags dead at the way out
    uint64_t rdi, rsi;
    bool xorFirst = false;
  };
  // rsi lies beyond the hole in each row, so the loop ends by the fault; the rows differ in
  // the compare's carry, sign and overflow.
  const Case cases[] = {
      {"cmp rdi, rsi after 300 rounds", true, false, kData + 0x2000 - 300, kData + 0x3000},
      {"cmp rdi, rsi, flags dead at the way out", true, true, kData + 0x2000 - 300, kData + 0x3000},
      {"cmp rdi, rsi below rdi by more than half the range", true, false, kData + 0x2000 - 5,
       kData + 0x9000000000000000ull},
      {"cmp edi, esi after 77 rounds", false, false, kData + 0x2000 - 77, 0x80000000ull},
      {"cmp edi, esi, flags dead at the way out", false, true, kData + 0x2000 - 77, 0xFFFFFFF0ull},
      {"cmp rdi, rsi behind xor eax, eax", true, false, kData + 0x2000 - 40, kData + 0x2000 - 41, true},
  };
  static zor_OptImageBuffer compiled;
  static uint64_t end = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> code;
    if (c.xorFirst) code = {0x31, 0xC0};
    const uint64_t loop = kRip + code.size();
    code.insert(code.end(), {0x0F, 0xB6, 0x17, 0x48, 0x01, 0xD0, 0x48, 0xFF, 0xC7});
    if (c.wide) code.insert(code.end(), {0x48, 0x39, 0xF7, 0x75, 0xF2});
    else code.insert(code.end(), {0x39, 0xF7, 0x75, 0xF3});
    if (c.deadOut) code.insert(code.end(), {0x49, 0x83, 0xC1, 0x01});
    memcpy(reinterpret_cast<void*>(kRip), code.data(), code.size());
    end = kRip + code.size();
    runner_.ends_ = {end};
    runner_.outside_ = [](uint64_t rip) {
      return rip >= kRip && rip < end && zt_RegionTranslateOutside(rip, uint32_t(end - rip));
    };
    zt_X86State in = LoopEntryState();
    in.gpr[7] = c.rdi;
    in.gpr[6] = c.rsi;
    zt_X86State want = in;
    if (c.xorFirst) want.gpr[0] = 0;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(kData);
    while (want.gpr[7] < kData + 0x2000) {
      want.gpr[2] = data[want.gpr[7] - kData];
      want.gpr[0] += want.gpr[2];
      ++want.gpr[7];
    }
    want.rip = loop;
    const uint64_t flags = zt::CompareFlags(want.gpr[7], want.gpr[6], c.wide ? 64 : 32);
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    ASSERT_EQ(zt_CompileRegion(kRip, code, &compiled, &ranges, &copy), "");
    const zt_RegionRunResult z = runner_.InstallAndRun(compiled.image(), ranges, copy, in);
    ASSERT_EQ(z.exit, zt_RegionExit::kResumedFault) << "exit " << int(z.exit) << " signal " << z.signal;
    EXPECT_EQ(z.signal, SIGSEGV);
    EXPECT_EQ(z.out.rip, want.rip);
    for (int q = 0; q < 16; ++q) EXPECT_EQ(z.out.gpr[q], want.gpr[q]) << "register " << q;
    EXPECT_EQ(z.out.rflags & 0x8D5, flags) << std::hex << "rdi " << want.gpr[7] << " rsi " << want.gpr[6];
  }
  runner_.ends_ = {kEnd};
  runner_.outside_ = TranslateOutside;
}

// A masked store writes only the bytes its mask selects: x86 neither writes nor faults where
// the mask is zero, so a zero mask over a read-only page changes nothing, and one selected
// byte there faults on the store.
constexpr uint64_t kReadOnly = 0x3D200000;
uint64_t gMaskedEnd = 0;
bool TranslateMaskedOutside(uint64_t rip) {
  return rip >= kRip && rip < gMaskedEnd && zt_RegionTranslateOutside(rip, uint32_t(gMaskedEnd - rip));
}

TEST_F(RegionFaultExec, MaskedStoresWriteOnlyTheSelectedBytes) {
  void* page = mmap(reinterpret_cast<void*>(kReadOnly), 0x1000, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(page, reinterpret_cast<void*>(kReadOnly));
  uint8_t before[64];
  for (uint32_t i = 0; i < sizeof before; ++i) before[i] = reinterpret_cast<uint8_t*>(kReadOnly)[i] = uint8_t(0xA0 + i);
  ASSERT_EQ(mprotect(page, 0x1000, PROT_READ), 0);
  // maskmovdqu xmm1, xmm2: the bytes of xmm1 whose mask byte in xmm2 has its top bit set go
  // to [rdi].
  const std::vector<uint8_t> code = {0x66, 0x0F, 0xF7, 0xCA};
  gMaskedEnd = kRip + code.size();
  memcpy(reinterpret_cast<void*>(kRip), code.data(), code.size());
  struct Case {
    const char* name;
    int selected;  // the mask byte with its top bit set, or -1
  };
  const Case cases[] = {{"zero mask", -1}, {"byte 5 selected", 5}};
  static zor_OptImageBuffer compiled;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt_X86State in{};
    in.rip = kRip;
    in.rflags = 2;
    for (int r = 0; r < 16; ++r) in.gpr[r] = 0x1111111111111111ull * uint64_t(r + 1);
    in.gpr[7] = kReadOnly + 16;
    for (int b = 0; b < 16; ++b) {
      in.xmm[1][b] = uint8_t(0x30 + b);
      in.xmm[2][b] = b == c.selected ? 0x80 : 0x7F;  // only the top bit selects
    }
    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    ASSERT_EQ(zt_CompileRegion(kRip, code, &compiled, &ranges, &copy), "");
    runner_.ends_ = {gMaskedEnd};
    runner_.outside_ = TranslateMaskedOutside;
    const zt_RegionRunResult z = runner_.InstallAndRun(compiled.image(), ranges, copy, in);
    if (c.selected < 0) {
      EXPECT_EQ(z.exit, zt_RegionExit::kEnd) << "signal " << z.signal;
      EXPECT_EQ(z.out.rip, gMaskedEnd);
    } else {
      ASSERT_EQ(z.exit, zt_RegionExit::kResumedFault) << "exit " << int(z.exit);
      EXPECT_EQ(z.signal, SIGSEGV);
      EXPECT_EQ(z.out.rip, kRip);
    }
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(kReadOnly), before, sizeof before), 0);
  }
  munmap(page, 0x1000);
}

// Pairs and push/pop chains at the edge of a mapping: the guest stack or the data runs into
// a page that is not mapped. The fault leaves the guest at an instruction boundary with the
// faulting address in the page, and, once the page is mapped, running on from there ends
// where the CPU's run ends. A pair restarts from its first access: where the two halves of
// a pair are two x86 instructions and the second faults, RIP names the first of them (the
// state is the one before it), where the CPU names the second.
constexpr uint64_t kStack = 0x3D200000;  // a page, the hole, a page
constexpr uint64_t kHole = kStack + 0x1000;
uint64_t gCaseEnd = 0;

struct PairFaultCase {
  const char* name;
  std::vector<uint8_t> code;
  int baseReg;  // rsp or rdi
  uint64_t base;
  uint32_t faultInsn;    // index of the instruction the CPU faults on
  uint32_t zoroptInsn;   // the one zoropt's code reports
  std::vector<uint32_t> insnOffsets;
};

// The x86 state after the first n instructions of the case's program, run against memory
// (the stack pushes and pops, the loads and stores of rdi) modelled on the fly.
zt_X86State StepProgram(const PairFaultCase& c, zt_X86State s, uint32_t n) {
  auto load = [](uint64_t a) { return *reinterpret_cast<const uint64_t*>(a); };
  auto load32 = [](uint64_t a) { return uint64_t(*reinterpret_cast<const uint32_t*>(a)); };
  uint64_t* g = s.gpr;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* b = &c.code[c.insnOffsets[i]];
    switch (b[0]) {
      case 0x53: case 0x55: case 0x51:  // push rbx, rbp, rcx
        g[4] -= 8;
        *reinterpret_cast<uint64_t*>(g[4]) = g[b[0] == 0x53 ? 3 : b[0] == 0x55 ? 5 : 1];
        break;
      case 0x5B: case 0x5D:  // pop rbx, rbp
        g[b[0] == 0x5B ? 3 : 5] = load(g[4]);
        g[4] += 8;
        break;
      case 0x8B:  // mov eax, [rdi] / mov ecx, [rdi + 4]
        if (b[1] == 0x07) g[0] = load32(g[7]);
        else g[1] = load32(g[7] + 4);
        break;
      case 0x48:
        if (b[1] == 0x89 && b[2] == 0xE0) g[0] = g[4];  // mov rax, rsp
        else if (b[1] == 0x89 && b[2] == 0xC8) g[0] = g[1];  // mov rax, rcx
        else if (b[1] == 0x8B) g[0] = load(g[7]);  // mov rax, [rdi]
        else if (b[2] == 0x07) *reinterpret_cast<uint64_t*>(g[7]) = g[0];  // mov [rdi], rax
        else *reinterpret_cast<uint64_t*>(g[7] + 8) = g[1];  // mov [rdi + 8], rcx
        break;
    }
  }
  s.rip = kRip + (n < c.insnOffsets.size() ? c.insnOffsets[n] : c.code.size());
  return s;
}

TEST_F(RegionFaultExec, PairsAndChainsFaultAtAnInstructionBoundary) {
  static bool stackMapped = zt_X86Runner::MapGuest(kStack, 0x1000) && zt_X86Runner::MapGuest(kHole + 0x1000, 0x1000) &&
                            mmap(reinterpret_cast<void*>(kHole), 0x1000, PROT_NONE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == reinterpret_cast<void*>(kHole);
  ASSERT_TRUE(stackMapped);
  const PairFaultCase cases[] = {
      // pop rbx; pop rbp; mov rax, rsp: a chain of plain loads, the second into the hole.
      {"two pops", {0x5B, 0x5D, 0x48, 0x89, 0xE0}, 4, kHole - 8, 1, 1, {0, 1, 2}},
      // pop rbx; mov rax, [rdi]; pop rbp; mov rax, rsp: the load between the chain's two
      // plain loads faults, its compensation code putting rsp where the first pop left it.
      {"a load between two pops", {0x5B, 0x48, 0x8B, 0x07, 0x5D, 0x48, 0x89, 0xE0}, 4, kStack + 0x800, 1, 1, {0, 1, 4, 5}},
      // push rbx; push rbp; mov rax, rsp: one stpdb straddling the hole's end.
      {"two pushes", {0x53, 0x55, 0x48, 0x89, 0xE0}, 4, kHole + 0x1008, 1, 0, {0, 1, 2}},
      // push rbx; push rbp; push rcx: an stp and a str off the first rsp; the str faults.
      {"three pushes", {0x53, 0x55, 0x51, 0x48, 0x89, 0xE0}, 4, kHole + 0x1010, 2, 2, {0, 1, 2, 3}},
      // mov eax, [rdi]; mov ecx, [rdi + 4]: one 4-byte ldp straddling the hole's start.
      {"two 4-byte loads", {0x8B, 0x07, 0x8B, 0x4F, 0x04, 0x48, 0x89, 0xE0}, 7, kHole - 4, 1, 0, {0, 2, 5}},
      // mov rax, rcx; mov ecx, [rdi + 4]; mov rax, rsp: the copy into rax, which nothing
      // reads before rax is written again, must still be in rax when the load faults.
      {"a copy overwritten after a faulting load", {0x48, 0x89, 0xC8, 0x8B, 0x4F, 0x04, 0x48, 0x89, 0xE0}, 7,
       kHole - 4, 1, 1, {0, 3, 6}},
      // mov rax, rsp; mov rax, [rdi]: the load overwrites the copy, but faults first, and the
      // guest sees rax as the copy left it.
      {"a copy that a faulting load overwrites", {0x48, 0x89, 0xE0, 0x48, 0x8B, 0x07, 0x48, 0x89, 0xE0}, 7,
       kHole + 0x100, 1, 1, {0, 3, 6}},
      // mov [rdi], rax; mov [rdi + 8], rcx: one stp straddling the hole's start.
      {"two 8-byte stores", {0x48, 0x89, 0x07, 0x48, 0x89, 0x4F, 0x08, 0x48, 0x89, 0xE0}, 7, kHole - 8, 1, 0,
       {0, 3, 7}},
  };
  static zor_OptImageBuffer compiled;
  for (const PairFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t end = kRip + c.code.size();
    memcpy(reinterpret_cast<void*>(kRip), c.code.data(), c.code.size());
    for (uint32_t i = 0; i < 0x1000; i += 8) {
      *reinterpret_cast<uint64_t*>(kStack + i) = 0xA5A5000000000000ull + i;
      *reinterpret_cast<uint64_t*>(kHole + 0x1000 + i) = 0x5A5A000000000000ull + i;
    }
    zt_X86State in{};
    in.rip = kRip;
    in.rflags = 2;
    for (int r = 0; r < 16; ++r) in.gpr[r] = 0x1111111111111111ull * uint64_t(r + 1);
    in.gpr[7] = kHole + 0x100;  // where a case that does not set rdi loads from
    in.gpr[c.baseReg] = c.base;

    std::vector<rgnacq_GuestRange> ranges;
    std::vector<uint8_t> copy;
    ASSERT_EQ(zt_CompileRegion(kRip, c.code, &compiled, &ranges, &copy), "");
    runner_.ends_ = {end};
    gCaseEnd = end;
    runner_.outside_ = [](uint64_t rip) {
      return rip >= kRip && rip < gCaseEnd && zt_RegionTranslateOutside(rip, uint32_t(gCaseEnd - rip));
    };
    const zt_RegionRunResult z = runner_.InstallAndRun(compiled.image(), ranges, copy, in);
    ASSERT_EQ(z.exit, zt_RegionExit::kResumedFault) << "exit " << int(z.exit) << " signal " << z.signal;
    EXPECT_EQ(z.signal, SIGSEGV);
    EXPECT_GE(z.faultAddr, kHole);
    EXPECT_LT(z.faultAddr, kHole + 0x1000);
    // Without the pairs (ZT_STAGES_OFF=memp) every access faults on its own instruction.
    const char* off = getenv("ZT_STAGES_OFF");
    const bool paired = !(off && strstr(off, "memp"));
    const zt_X86State want = StepProgram(c, in, paired ? c.zoroptInsn : c.faultInsn);
    EXPECT_EQ(z.out.rip, want.rip) << "the CPU faults at +" << c.insnOffsets[c.faultInsn];
    for (int q = 0; q < 16; ++q) EXPECT_EQ(z.out.gpr[q], want.gpr[q]) << "register " << q;

    // The handler maps the page and returns: the run goes on from the reported state and
    // ends where the CPU's ends.
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(kHole), 0x1000, PROT_READ | PROT_WRITE), 0);
    for (uint32_t i = 0; i < 0x1000; i += 8) *reinterpret_cast<uint64_t*>(kHole + i) = 0x3C3C000000000000ull + i;
    const zt_X86State cpuEnd = StepProgram(c, in, uint32_t(c.insnOffsets.size()));
    // Computing it wrote the program's stores already; the resumed run writes the same again.
    const zt_RegionRunResult resumed = runner_.InstallAndRun(compiled.image(), ranges, copy, z.out);
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(kHole), 0x1000, PROT_NONE), 0);
    ASSERT_EQ(resumed.exit, zt_RegionExit::kEnd) << "exit " << int(resumed.exit);
    EXPECT_EQ(resumed.out.rip, end);
    for (int q = 0; q < 16; ++q) EXPECT_EQ(resumed.out.gpr[q], cpuEnd.gpr[q]) << "register " << q << " at the end";
  }
  runner_.ends_ = {kEnd};
  runner_.outside_ = TranslateOutside;
}

// Flags the region comes in with still to be computed, their operands in the lazy-flags
// registers, are the guest's until its code overwrites them: a fault before that shows
// them, however many values the region keeps in registers there. The block translator's
// code of one flag-setting instruction and a jmp comes into the region with them pending.
// The region makes twelve loads from addresses 64 KB apart (each its own base register),
// then a load through rbx that faults, then adds each address's word again, the first add
// overwriting the flags:
//   mov r, [rsi + 0x100000 + 0x10000 * i]   twelve times
//   mov rdx, [rbx]
//   add r, [rsi + 0x100000 + 0x10000 * i]   twelve times
constexpr uint64_t kWide = 0x3E000000;  // twelve mapped 64 KB steps
constexpr uint32_t kWideSteps = 12;
constexpr uint64_t kFlagsPrefix = kRip + 0x800;  // the flag-setting instruction, then jmp kRip

// Appends to code at kRip a load of wide step i into regs[i] for each register, then middle,
// then an add of the same step to each: the loaded values live across middle. The steps are
// addressed through base + 0x100000 + 0x10000 * i, or with kAbsolute at kWide + 0x10000 * i.
// Returns the guest address of middle.
constexpr int kAbsolute = -1;
uint64_t AppendLiveAcross(std::vector<uint8_t>* code, const std::vector<uint8_t>& regs, int base,
                          const std::vector<uint8_t>& middle) {
  auto access = [&](uint8_t opcode, uint32_t i) {
    const uint8_t r = regs[i];
    code->insert(code->end(), {uint8_t(0x48 | (r >> 3 << 2)), opcode});
    if (base == kAbsolute)
      code->insert(code->end(), {uint8_t(0x04 | (r & 7) << 3), 0x25});
    else
      code->push_back(uint8_t(0x80 | (r & 7) << 3 | base));
    const uint32_t disp = base == kAbsolute ? uint32_t(kWide + 0x10000 * i) : 0x100000 + 0x10000 * i;
    for (int shift = 0; shift < 32; shift += 8) code->push_back(uint8_t(disp >> shift));
  };
  for (uint32_t i = 0; i < regs.size(); ++i) access(0x8B, i);
  const uint64_t middleAt = kRip + code->size();
  code->insert(code->end(), middle.begin(), middle.end());
  for (uint32_t i = 0; i < regs.size(); ++i) access(0x03, i);
  return middleAt;
}

std::vector<uint8_t> WideProgram(uint64_t* faultRip) {
  std::vector<uint8_t> p;
  *faultRip = AppendLiveAcross(&p, {0, 1, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 6, {0x48, 0x8B, 0x13});
  return p;
}

// The flags a region comes in with, still pending: each instruction runs in the prefix at
// kFlagsPrefix before the jump into the region, from these RAX and RCX.
struct EntryFlagsCase {
  const char* name;
  std::vector<uint8_t> insn;
  uint64_t rax, rcx;
};
const EntryFlagsCase kEntryFlagsCases[] = {
    {"cmp rax, rcx: 1 - 2", {0x48, 0x39, 0xC8}, 1, 2},
    {"add eax, ecx: signed overflow", {0x01, 0xC8}, 0x7fffffff, 1},
    {"test eax, eax: zero", {0x85, 0xC0}, 0x100000000ull, 0},
    {"shl eax, cl: the carry out and overflow", {0xD3, 0xE0}, 0x80000001, 1},
    {"inc eax: zero and adjust, carry kept", {0xFF, 0xC0}, 0xFFFFFFFF, 7},
    {"neg rax: carry, sign and adjust", {0x48, 0xF7, 0xD8}, 3, 5},
};

void RegionFaultExec::TranslateFlagsPrefixAndCaseOutside(uint64_t end) {
  gCaseEnd = end;
  runner_.outside_ = [](uint64_t rip) {
    if (rip >= kFlagsPrefix && rip < kFlagsPrefix + 16) return zt_RegionTranslateOutside(rip, 16);
    return rip >= kRip && rip < gCaseEnd && zt_RegionTranslateOutside(rip, uint32_t(gCaseEnd - rip));
  };
}

// Maps the twelve steps once for the tests that use them.
bool WideMapped() {
  static const bool mapped = zt_X86Runner::MapGuest(kWide, 0x10000 * kWideSteps);
  return mapped;
}

bool RegionFaultExec::TranslateBothWays(const std::vector<uint8_t>& code, BothWays* both) {
  if (!WideMapped()) return false;
  for (uint32_t i = 0; i < kWideSteps; ++i) *reinterpret_cast<uint64_t*>(kWide + 0x10000 * i) = 0x100 * (i + 1);
  memcpy(reinterpret_cast<void*>(kRip), code.data(), code.size());
  const std::string refused = zt_CompileRegion(kRip, code, &both->compiled, &both->ranges, &both->copy);
  EXPECT_EQ(refused, "");
  const bool translated = both->mapped.Translate(code.data(), uint32_t(code.size()), kRip) == zt_X86Status::kOk;
  EXPECT_TRUE(translated);
  const bool copied = zt_OneBlockRanges(kRip, code.data(), uint32_t(code.size()), &both->mRanges, &both->mCopy);
  EXPECT_TRUE(copied);
  TranslateFlagsPrefixAndCaseOutside(kRip + code.size());
  return refused.empty() && translated && copied;
}

uint64_t RegionFaultExec::FlagsAtEntry(BothWays& both, const zt_X86State& in) {
  runner_.ends_ = {kRip};
  const zt_RegionRunResult atEntry = runner_.InstallAndRun(both.compiled.image(), both.ranges, both.copy, in);
  EXPECT_EQ(atEntry.exit, zt_RegionExit::kEnd);
  return atEntry.out.rflags & 0x8D5;
}

void RegionFaultExec::ExpectBothFaultAt(BothWays& both, const zt_X86State& in, uint64_t end, uint64_t faultRip,
                                        uint64_t flags, zt_RegionRunResult* z, zt_RegionRunResult* m) {
  runner_.ends_ = {end};
  *z = runner_.InstallAndRun(both.compiled.image(), both.ranges, both.copy, in);
  *m = runner_.InstallAndRun(&both.mapped.image(), both.mRanges, both.mCopy, in);
  for (const zt_RegionRunResult* r : {z, m}) {
    const char* who = r == z ? "zoropt" : "block mapper";
    EXPECT_EQ(r->exit, zt_RegionExit::kResumedFault) << who << ": exit " << int(r->exit) << " signal " << r->signal;
    EXPECT_EQ(r->out.rip, faultRip) << who;
    EXPECT_EQ(r->out.rflags & 0x8D5, flags) << who;
  }
}

void RegionFaultExec::RunWithSignalAtEntry(BothWays& both, bool zoropt, const zt_X86State& in,
                                           zt_RegionRunResult* whole, zt_RegionRunResult* signalled) {
  const char* who = zoropt ? "zoropt" : "block mapper";
  ASSERT_TRUE(runner_.Install(zoropt ? both.compiled.image() : &both.mapped.image(),
                              zoropt ? both.ranges : both.mRanges, zoropt ? both.copy : both.mCopy))
      << who;
  *whole = runner_.Run(in);
  ASSERT_EQ(whole->exit, zt_RegionExit::kEnd) << who;
  ASSERT_FALSE(whole->entered.empty()) << who;
  EXPECT_EQ(whole->entered[0].guest, kRip) << who;
  runner_.pollDueAt_ = int64_t(whole->entered[0].offset);
  *signalled = runner_.Run(in);
  runner_.pollDueAt_ = -1;
  ASSERT_EQ(signalled->exit, zt_RegionExit::kResumedFault)
      << who << ": exit " << int(signalled->exit) << " signal " << signalled->signal;
  EXPECT_EQ(signalled->faultAddr & ~uint64_t(0xFFF), uintptr_t(zt_TcGuestBlock()->poll_page_))
      << who << ": the poll page";
}

// The state that runs the case's instruction in the prefix and jumps into the region.
zt_X86State EnterThroughFlagsPrefix(const EntryFlagsCase& c) {
  std::vector<uint8_t> prefix = c.insn;
  const uint32_t jmpAt = uint32_t(prefix.size()), rel = uint32_t(kRip - (kFlagsPrefix + jmpAt + 5));
  prefix.insert(prefix.end(), {0xE9, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16), uint8_t(rel >> 24)});
  prefix.resize(16, 0x90);
  memcpy(reinterpret_cast<void*>(kFlagsPrefix), prefix.data(), prefix.size());
  zt_X86State in{};
  in.rip = kFlagsPrefix;
  in.rflags = 2;
  for (int r = 0; r < 16; ++r) in.gpr[r] = 0x1111111111111111ull * uint64_t(r + 1);
  in.gpr[0] = c.rax;
  in.gpr[1] = c.rcx;
  return in;
}

TEST_F(RegionFaultExec, FaultBeforeTheFlagsAreOverwrittenShowsTheFlagsTheRegionCameIn) {
  uint64_t faultRip = 0;
  const std::vector<uint8_t> code = WideProgram(&faultRip);
  const uint64_t end = kRip + code.size();
  static BothWays both;
  ASSERT_TRUE(TranslateBothWays(code, &both));
  uint64_t seen[sizeof kEntryFlagsCases / sizeof kEntryFlagsCases[0]] = {};
  for (const EntryFlagsCase& c : kEntryFlagsCases) {
    SCOPED_TRACE(c.name);
    zt_X86State in = EnterThroughFlagsPrefix(c);
    in.gpr[6] = kWide - 0x100000;
    in.gpr[3] = kLowHole + 8;
    seen[&c - kEntryFlagsCases] = FlagsAtEntry(both, in);
    zt_RegionRunResult z, m;
    ExpectBothFaultAt(both, in, end, faultRip, seen[&c - kEntryFlagsCases], &z, &m);
  }
  // The rows bring different flags: CF with SF, OF with SF, ZF with PF.
  EXPECT_EQ(seen[0] & 0x81, 0x81u);
  EXPECT_EQ(seen[1] & 0x880, 0x880u);
  EXPECT_EQ(seen[2] & 0x44, 0x44u);
  runner_.ends_ = {kEnd};
  runner_.outside_ = TranslateOutside;
}

// A division that overflows (edx:eax = -2^31 by -1) behind the same twelve loads: its zero
// check and its overflow check each leave for the runtime, which raises #DE, and both take
// the registers the loads leave free for their temporaries. The #DE shows the flags the
// region came in with, behind the zero check as at it.
TEST_F(RegionFaultExec, DivisionOverflowBeforeTheFlagsAreOverwrittenShowsTheFlagsTheRegionCameIn) {
  std::vector<uint8_t> code;
  // mov eax, 0x80000000; idiv ebx
  const uint64_t divRip =
      AppendLiveAcross(&code, {1, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 6, {0xB8, 0x00, 0x00, 0x00, 0x80, 0xF7, 0xFB}) + 5;
  static BothWays both;
  ASSERT_TRUE(TranslateBothWays(code, &both));
  for (const EntryFlagsCase& c : kEntryFlagsCases) {
    SCOPED_TRACE(c.name);
    zt_X86State in = EnterThroughFlagsPrefix(c);
    in.gpr[6] = kWide - 0x100000;
    in.gpr[2] = 0xFFFFFFFF;
    in.gpr[3] = 0xFFFFFFFF;
    const uint64_t flags = FlagsAtEntry(both, in);
    runner_.ends_ = {kRip + code.size()};
    for (const bool zoropt : {true, false}) {
      const char* who = zoropt ? "zoropt" : "block mapper";
      const zt_RegionRunResult r = zoropt ? runner_.InstallAndRun(both.compiled.image(), both.ranges, both.copy, in)
                                          : runner_.InstallAndRun(&both.mapped.image(), both.mRanges, both.mCopy, in);
      EXPECT_EQ(r.exit, zt_RegionExit::kGuestException) << who << ": exit " << int(r.exit) << " signal " << r.signal;
      EXPECT_EQ(r.vector, 0) << who;
      EXPECT_EQ(r.out.rip, divRip) << who;
      EXPECT_EQ(r.out.rflags & 0x8D5, flags) << who;
    }
  }
  runner_.ends_ = {kEnd};
  runner_.outside_ = TranslateOutside;
}

// The same stretch with a guest signal due at a poll point instead of a fault: the poll
// point after a rep movsb (which leaves the flags alone) reads the thread's poll page, which
// a due signal makes inaccessible, and the handler's frame then takes the state its
// compensation code writes back, RIP on the instruction after the rep. Twelve values loaded
// before it and added after it (absolute addresses: rcx, rsi and rdi are the rep's) keep
// the registers busy, as above.
std::vector<uint8_t> PollProgram(uint64_t* pollRip) {
  std::vector<uint8_t> p;
  *pollRip = AppendLiveAcross(&p, {0, 2, 3, 5, 8, 9, 10, 11, 12, 13, 14, 15}, kAbsolute, {0xF3, 0xA4}) + 2;  // rep movsb
  return p;
}

TEST_F(RegionFaultExec, SignalAtAPollPointBeforeTheFlagsAreOverwrittenShowsTheFlagsTheRegionCameIn) {
  uint64_t pollRip = 0;
  const std::vector<uint8_t> code = PollProgram(&pollRip);
  const uint64_t end = kRip + code.size();
  static BothWays both;
  ASSERT_TRUE(TranslateBothWays(code, &both));
  auto& [compiled, mapped, ranges, mRanges, copy, mCopy] = both;
  for (const EntryFlagsCase& c : kEntryFlagsCases) {
    SCOPED_TRACE(c.name);
    zt_X86State in = EnterThroughFlagsPrefix(c);
    in.gpr[6] = kData;
    in.gpr[7] = kData + 0x100;
    runner_.ends_ = {kRip};
    const zt_RegionRunResult atEntry = runner_.InstallAndRun(compiled.image(), ranges, copy, in);
    ASSERT_EQ(atEntry.exit, zt_RegionExit::kEnd);
    runner_.ends_ = {end};
    for (const bool zoropt : {true, false}) {
      const char* who = zoropt ? "zoropt" : "block mapper";
      zt_RegionRunResult whole, r;
      RunWithSignalAtEntry(both, zoropt, in, &whole, &r);
      if (HasFatalFailure()) return;
      EXPECT_EQ(r.out.rip, pollRip) << who;
      EXPECT_EQ(r.out.rflags & 0x8D5, atEntry.out.rflags & 0x8D5) << who;
      EXPECT_EQ(r.out.gpr[1], 0u) << who << ": the rep ran";
    }
  }
  runner_.ends_ = {kEnd};
  runner_.outside_ = TranslateOutside;
}

// The same with the poll point behind a runtime routine called through the wrapper that
// keeps x19/x20 out of the context (pdep, pext and crc32 read and write registers only, and
// leave the flags alone): the addresses of eleven loads from rdx + 0x100000 + 0x10000 * i,
// added again behind the routine, live across the call in the only callee-saved registers
// left, x19 and x20. The routine's poll point still sees the flags the region came in with.
// An x87 pair has no poll point behind it: the signal waits for the dispatcher's own poll
// on the way out to the end, and the handler's frame shows the state there.
TEST_F(RegionFaultExec, SignalAtThePollPointBehindARoutineShowsTheFlagsTheRegionCameIn) {
  struct Routine {
    const char* name;
    std::vector<uint8_t> insn;
    bool polls;  // a poll point follows the routine
  };
  const Routine routines[] = {
      {"pdep rax, rbx, rcx", {0xC4, 0xE2, 0xE3, 0xF5, 0xC1}, true},
      {"pext rax, rbx, rcx", {0xC4, 0xE2, 0xE2, 0xF5, 0xC1}, true},
      {"crc32 rax, rcx", {0xF2, 0x48, 0x0F, 0x38, 0xF1, 0xC1}, true},
      {"fld1; fstp st0", {0xD9, 0xE8, 0xDD, 0xD8}, false},
  };
  for (const Routine& routine : routines) {
    SCOPED_TRACE(routine.name);
    std::vector<uint8_t> code;
    const uint64_t pollRip =
        AppendLiveAcross(&code, {0, 3, 5, 8, 9, 10, 11, 12, 13, 14, 15}, 2, routine.insn) + routine.insn.size();
    const uint64_t end = kRip + code.size();
    static BothWays both;
    ASSERT_TRUE(TranslateBothWays(code, &both));
    auto& [compiled, mapped, ranges, mRanges, copy, mCopy] = both;
    for (const EntryFlagsCase& c : kEntryFlagsCases) {
      SCOPED_TRACE(c.name);
      zt_X86State in = EnterThroughFlagsPrefix(c);
      in.gpr[2] = kWide - 0x100000;
      runner_.ends_ = {kRip};
      const zt_RegionRunResult atEntry = runner_.InstallAndRun(compiled.image(), ranges, copy, in);
      ASSERT_EQ(atEntry.exit, zt_RegionExit::kEnd);
      runner_.ends_ = {end};
      zt_X86State seen[2];
      for (const bool zoropt : {true, false}) {
        const char* who = zoropt ? "zoropt" : "block mapper";
        zt_RegionRunResult whole, r;
        RunWithSignalAtEntry(both, zoropt, in, &whole, &r);
        if (HasFatalFailure()) return;
        if (routine.polls) {
          EXPECT_EQ(r.out.rip, pollRip) << who;
          EXPECT_EQ(r.out.rflags & 0x8D5, atEntry.out.rflags & 0x8D5) << who;
        } else {
          EXPECT_EQ(r.out.rip, end) << who;
          EXPECT_EQ(r.out.rflags & 0x8D5, whole.out.rflags & 0x8D5) << who;
          for (int q = 0; q < 16; ++q) EXPECT_EQ(r.out.gpr[q], whole.out.gpr[q]) << who << ": register " << q;
        }
        seen[zoropt ? 0 : 1] = r.out;
      }
      for (int q = 0; q < 16; ++q) EXPECT_EQ(seen[0].gpr[q], seen[1].gpr[q]) << "register " << q;
    }
  }
  runner_.ends_ = {kEnd};
  runner_.outside_ = TranslateOutside;
}

// A fault behind a routine whose wrapper stores x19/x20 into their slots and loads them back
// (cpuid writes rax, rbx, rcx and rdx in the context), with ten loads from rsi + 0x100000 +
// 0x10000 * i between them, their addresses kept for the adds behind the fault: the flags
// are still those the region came in with, which the slots hold since the call.
TEST_F(RegionFaultExec, FaultBehindARoutineThatStoresTheFlagsOperandsShowsTheFlagsTheRegionCameIn) {
  std::vector<uint8_t> code = {0x0F, 0xA2};  // cpuid
  const uint64_t faultRip =
      AppendLiveAcross(&code, {5, 8, 9, 10, 11, 12, 13, 14, 15, 0}, 6, {0x48, 0x8B, 0x17});  // mov rdx, [rdi]
  static BothWays both;
  ASSERT_TRUE(TranslateBothWays(code, &both));
  for (const EntryFlagsCase& c : kEntryFlagsCases) {
    SCOPED_TRACE(c.name);
    zt_X86State in = EnterThroughFlagsPrefix(c);
    in.gpr[6] = kWide - 0x100000;
    in.gpr[7] = kLowHole + 8;
    zt_RegionRunResult z, m;
    ExpectBothFaultAt(both, in, kRip + code.size(), faultRip, FlagsAtEntry(both, in), &z, &m);
    for (int q = 0; q < 16; ++q) EXPECT_EQ(z.out.gpr[q], m.out.gpr[q]) << "register " << q;
  }
  runner_.ends_ = {kEnd};
  runner_.outside_ = TranslateOutside;
}

// Routines whose wrapper stores x19/x20 into their slots: rdtsc, cpuid, an x87 pair and a
// locked routine.
struct WrapperRoutine {
  const char* name;
  std::vector<uint8_t> insn;
};
const WrapperRoutine kWrapperStoringRoutines[] = {
    {"rdtsc", {0x0F, 0x31}},
    {"cpuid", {0x0F, 0xA2}},
    {"fld1; fstp st0", {0xD9, 0xE8, 0xDD, 0xD8}},
    {"lock not qword [kWide + 0x100]", {0xF0, 0x48, 0xF7, 0x14, 0x25, 0x00, 0x01, 0x00, 0x3E}},
};

// The routines whose wrapper stores x19/x20 into their slots (rdtsc, cpuid, the x87 and the
// locked routines) behind eleven loads from absolute addresses whose values, added again
// behind a load that faults, live across the call: x19/x20 are taken by two of them unless
// the allocation keeps them for the flags the region came in with. The fault shows those.
TEST_F(RegionFaultExec, FaultBehindARoutineWhoseWrapperStoresX19X20ShowsTheFlagsTheRegionCameIn) {
  for (const WrapperRoutine& routine : kWrapperStoringRoutines) {
    SCOPED_TRACE(routine.name);
    std::vector<uint8_t> middle = routine.insn;
    const uint32_t hole = uint32_t(kLowHole + 8);
    middle.insert(middle.end(), {0x48, 0x8B, 0x04, 0x25, uint8_t(hole), uint8_t(hole >> 8), uint8_t(hole >> 16),
                                 uint8_t(hole >> 24)});  // mov rax, [kLowHole + 8]
    std::vector<uint8_t> code;
    const uint64_t faultRip =
        AppendLiveAcross(&code, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, kAbsolute, middle) + routine.insn.size();
    static BothWays both;
    ASSERT_TRUE(TranslateBothWays(code, &both));
    for (const EntryFlagsCase& c : kEntryFlagsCases) {
      SCOPED_TRACE(c.name);
      const zt_X86State in = EnterThroughFlagsPrefix(c);
      zt_RegionRunResult z, m;
      ExpectBothFaultAt(both, in, kRip + code.size(), faultRip, FlagsAtEntry(both, in), &z, &m);
      // rdtsc's counter differs between the runs.
      const bool counter = routine.insn[1] == 0x31;
      for (int q = 0; q < 16; ++q) {
        if (counter && (q == 0 || q == 2)) continue;
        EXPECT_EQ(z.out.gpr[q], m.out.gpr[q]) << "register " << q;
      }
    }
  }
  runner_.ends_ = {kEnd};
  runner_.outside_ = TranslateOutside;
}

// The same routines with eleven values live across the call and no fault: the region came in
// with flags pending, so a call behind x19/x20's reuse loads them from the slots first, and a
// value kept in x19/x20 across it would come back as the flags' operands. The run reaches
// the end with each value added to itself, as the block translator's code leaves it.
TEST_F(RegionFaultExec, ValuesLiveAcrossARoutineWhoseWrapperStoresX19X20ReachTheEnd) {
  const std::vector<uint8_t> regs = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (const WrapperRoutine& routine : kWrapperStoringRoutines) {
    SCOPED_TRACE(routine.name);
    std::vector<uint8_t> code;
    AppendLiveAcross(&code, regs, kAbsolute, routine.insn);
    const uint64_t end = kRip + code.size();
    static BothWays both;
    ASSERT_TRUE(TranslateBothWays(code, &both));
    for (const EntryFlagsCase& c : kEntryFlagsCases) {
      SCOPED_TRACE(c.name);
      const zt_X86State in = EnterThroughFlagsPrefix(c);
      runner_.ends_ = {end};
      const zt_RegionRunResult z = runner_.InstallAndRun(both.compiled.image(), both.ranges, both.copy, in);
      const zt_RegionRunResult m = runner_.InstallAndRun(&both.mapped.image(), both.mRanges, both.mCopy, in);
      ASSERT_EQ(z.exit, zt_RegionExit::kEnd) << "zoropt: exit " << int(z.exit) << " signal " << z.signal;
      ASSERT_EQ(m.exit, zt_RegionExit::kEnd) << "block mapper: exit " << int(m.exit) << " signal " << m.signal;
      for (uint32_t i = 0; i < regs.size(); ++i)
        EXPECT_EQ(z.out.gpr[regs[i]], 2 * 0x100 * uint64_t(i + 1)) << "register " << int(regs[i]);
      const bool counter = routine.insn[1] == 0x31;  // rdtsc's counter differs between the runs
      for (int q = 0; q < 16; ++q) {
        if (counter && (q == 0 || q == 2)) continue;
        EXPECT_EQ(z.out.gpr[q], m.out.gpr[q]) << "register " << q;
      }
      EXPECT_EQ(z.out.rflags & 0x8D5, m.out.rflags & 0x8D5);
    }
  }
  runner_.ends_ = {kEnd};
  runner_.outside_ = TranslateOutside;
}

// The region's own flags, pending at a switch's jump through rdx: the jump's way out and
// the ja before it both read them, so their operands go to x19/x20 and their kind to the
// context before the ja. The case the jump reaches inside the region makes eleven loads
// from rsi + 0x100000 + 0x10000 * i and keeps their addresses (x19/x20 among them) for the
// adds behind a load through rbx that faults. The fault shows the flags of the instruction
// before the ja, as the block translator's code of the same blocks does; each row leaves
// the ja not taken.
//   insn; ja D; jmp rdx
//   B: mov r, [rsi + 0x100000 + 0x10000 * i] eleven times; mov rdx, [rbx]; add r, [...] eleven times
//   D: add rax, 1; jmp to the end
TEST_F(RegionFaultExec, FaultInACaseBeforeTheFlagsAreOverwrittenShowsTheFlagsOfTheSwitch) {
  struct Row {
    const char* name;
    std::vector<uint8_t> insn;
    uint64_t rax, rcx;
  };
  const Row rows[] = {
      {"cmp eax, 6: 3 - 6", {0x83, 0xF8, 0x06}, 3, 0},
      {"sub eax, ecx: 0x10 - 0x11", {0x29, 0xC8}, 0x10, 0x11},
      {"and eax, ecx: zero", {0x21, 0xC8}, 0xF0, 0x0F},
      {"cmp ax, cx: 1 - 0x100", {0x66, 0x39, 0xC8}, 1, 0x100},
      {"neg eax", {0xF7, 0xD8}, 0x10, 0},
      {"cmp al, 0x80: the overflow", {0x3C, 0x80}, 0x10, 0},
  };
  std::set<uint64_t> distinct;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> code = row.insn;
    code.insert(code.end(), {0x77, 0x00, 0xFF, 0xE2});  // ja D (its offset below); jmp rdx
    const size_t jaOffset = code.size() - 3;
    const uint64_t caseAt = kRip + code.size();
    const uint64_t faultRip =
        AppendLiveAcross(&code, {0, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 6, {0x48, 0x8B, 0x13});  // mov rdx, [rbx]
    const uint64_t defaultAt = kRip + code.size();
    code[jaOffset] = uint8_t(defaultAt - (kRip + jaOffset + 1));
    code.insert(code.end(), {0x48, 0x83, 0xC0, 0x01, 0xEB, 0x00});  // D: add rax, 1; jmp to the end
    const uint64_t end = kRip + code.size();
    ASSERT_TRUE(WideMapped());
    memcpy(reinterpret_cast<void*>(kRip), code.data(), code.size());
    static zor_OptImageBuffer compiled;
    std::vector<rgnacq_GuestRange> ranges, mRanges;
    std::vector<uint8_t> copy, mCopy;
    ASSERT_EQ(zt_CompileRegionBlocks({{kRip, uint32_t(caseAt - kRip), 1},
                                      {caseAt, uint32_t(defaultAt - caseAt), 0},
                                      {defaultAt, uint32_t(end - defaultAt), 0}},
                                     &compiled, &ranges, &copy),
              "");
    static zt_X86Translation mapped;
    ASSERT_EQ(mapped.Translate(code.data(), uint32_t(code.size()), kRip), zt_X86Status::kOk);
    ASSERT_TRUE(zt_OneBlockRanges(kRip, code.data(), uint32_t(code.size()), &mRanges, &mCopy));
    TranslateFlagsPrefixAndCaseOutside(end);
    // Entered with other flags pending: test eax, eax of 2^32 sets ZF.
    zt_X86State in = EnterThroughFlagsPrefix(kEntryFlagsCases[2]);
    in.gpr[0] = row.rax;
    in.gpr[1] = row.rcx;
    in.gpr[2] = caseAt;
    in.gpr[3] = kLowHole + 8;
    in.gpr[6] = kWide - 0x100000;
    runner_.ends_ = {kRip};
    const zt_RegionRunResult atEntry = runner_.InstallAndRun(compiled.image(), ranges, copy, in);
    ASSERT_EQ(atEntry.exit, zt_RegionExit::kEnd);
    runner_.ends_ = {end};
    const zt_RegionRunResult z = runner_.InstallAndRun(compiled.image(), ranges, copy, in);
    const zt_RegionRunResult m = runner_.InstallAndRun(&mapped.image(), mRanges, mCopy, in);
    for (const zt_RegionRunResult* r : {&z, &m}) {
      const char* who = r == &z ? "zoropt" : "block mapper";
      ASSERT_EQ(r->exit, zt_RegionExit::kResumedFault) << who << ": exit " << int(r->exit) << " signal " << r->signal;
      EXPECT_EQ(r->out.rip, faultRip) << who;
    }
    // zoropt's jump stays inside the region: the dispatcher looks up the prefix and the
    // region's entry only.
    EXPECT_EQ(z.lookups, 2u);
    EXPECT_EQ(z.out.rflags & 0x8D5, m.out.rflags & 0x8D5);
    EXPECT_NE(m.out.rflags & 0x8D5, atEntry.out.rflags & 0x8D5) << "the flags the region came in with";
    distinct.insert(m.out.rflags & 0x8D5);
    for (int q = 0; q < 16; ++q) EXPECT_EQ(z.out.gpr[q], m.out.gpr[q]) << "register " << q;
  }
  EXPECT_EQ(distinct.size(), sizeof rows / sizeof rows[0]);
  runner_.ends_ = {kEnd};
  runner_.outside_ = TranslateOutside;
}

}  // namespace
