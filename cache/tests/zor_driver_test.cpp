// The translation driver with the real dispatcher, cache, front end and mapper: traces
// translated on a lookup miss and installed with their ranges and pages, a whole guest
// program run through the system-call macrocall in a child process, the fetch check behind
// the no-translation path and the guest signals it raises, the lock taken after a failed
// installation, and locked instructions on misaligned operands, which the host's inline
// atomics refuse: the fault sends the thread through the interpreter once.
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>

#include <string>

#include "tests/support/zt_test.h"

#include "cache/tc_cache.h"
#include "cache/tc_dispatch.h"
#include "cache/tc_gate.h"
#include "cache/tc_table.h"
#include "cache/tests/tc_driver_fixture.h"
#include "cache/tests/tc_fixture.h"
#include "cache/tests/zt_dispatch_run.h"
#include "defs/trap_cpu.h"
#include "engine/msem_syscall.h"
#include "engine/trap_signal.h"
#include "engine/zor_driver.h"
#include "frontend/qfx86_frontend.h"
#include "lkv/lkv_thread.h"
#include "lkvbase/lkv_mman.h"
#include "lkvbase/tests/zt_guestmman.h"
#include "mapper/qbarm_memory.h"
#include "mapper/tests/zt_x86run.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "option/option.h"
#include "tests/support/zt_block.h"
#include "tests/support/zt_child.h"
#include "tp/tp_iface.h"
#include "tp/tp_real.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_TcEnvironment);

constexpr uint64_t kPage = 4096;
constexpr uint64_t kCode = kZtTcGuest;             // readable and executable guest pages
constexpr uint64_t kCodePages = 8;
constexpr uint64_t kData = kCode + kCodePages * kPage;  // readable and writable, not executable
constexpr uint64_t kUnmapped = kData + kPage;      // no guest mapping
constexpr uint64_t kStack = kZtTcGuest + 0x80000;

// From the host assembler (as, objcopy -O binary): a counted loop, a call and return, then
// write(1, "hello\n", 6) and exit_group(42). Natively it prints hello and exits with 42.
//   mov $3,%ecx; 1: dec %ecx; jnz 1b; call f; lea msg(%rip),%rsi; mov $1,%edi; mov $6,%edx
//   mov $1,%eax; syscall; mov $42,%edi; mov $231,%eax; syscall; f: add $7,%ecx; ret
//   msg: .ascii "hello\n"
const uint8_t kHello[] = {
    0xb9, 0x03, 0x00, 0x00, 0x00, 0xff, 0xc9, 0x75, 0xfc, 0xe8, 0x24, 0x00, 0x00, 0x00, 0x48,
    0x8d, 0x35, 0x21, 0x00, 0x00, 0x00, 0xbf, 0x01, 0x00, 0x00, 0x00, 0xba, 0x06, 0x00, 0x00,
    0x00, 0xb8, 0x01, 0x00, 0x00, 0x00, 0x0f, 0x05, 0xbf, 0x2a, 0x00, 0x00, 0x00, 0xb8, 0xe7,
    0x00, 0x00, 0x00, 0x0f, 0x05, 0x83, 0xc1, 0x07, 0xc3, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x0a};

HostStack_t* GuestBlock() { return zt_TcGuestBlock(); }
msem_ThreadArea* Area() { return zt_TcGuestArea(); }
msem_GuestContext* Ctx() { return &Area()->context_; }

template <typename F>
void OnGuestBlock(F fn) {
  zt_RunOnBlock(reinterpret_cast<uintptr_t>(GuestBlock()), [](void* p) { (*static_cast<F*>(p))(); }, &fn);
}

uint8_t* At(uint64_t guest) { return zt_TcGuestMemory() + (guest - kZtTcGuest); }

class Driver : public zt::Test {
 protected:
  void SetUp() override {
    // The guest's view: code pages readable and executable, one data page, then nothing.
    lkv_GuestMman* m = zt_TcDriverGuestBegin();
    m->addMapping(kCode, kCodePages * kPage, LKV_PROT_READ | LKV_PROT_EXEC, 0x22, &m->anon_file_info_, 0, -1);
    m->addMapping(kData, kPage, LKV_PROT_READ | LKV_PROT_WRITE, 0x22, &m->anon_file_info_, 0, -1);
    m->addMapping(kStack - 0x10000, 0x10000, LKV_PROT_READ | LKV_PROT_WRITE, 0x22, &m->anon_file_info_, 0, -1);
    memset(At(kCode), 0x90, kCodePages * kPage);
    area_ = new zt_TcArea;
    zt_TcDriverGuestEnd();
    Area()->acquire_locked_ = 0;
  }
  void TearDown() override { delete area_; }
  zt_TcArea* area_;
};

int Translate(uint64_t pc) {
  int r = -1;
  OnGuestBlock([&] { r = zor_TranslateTrace(pc); });
  return r;
}

TEST_F(Driver, TranslatesAndInstallsTheTraceWithItsBlocksAndPages) {
  // jmp over a page boundary: two blocks, on two pages.
  const uint64_t head = kCode + 2 * kPage - 8;
  const uint8_t jmp[] = {0xe9, 0x00, 0x01, 0x00, 0x00};  // jmp +0x100
  memcpy(At(head), jmp, sizeof jmp);
  const uint8_t ret[] = {0xc3};
  memcpy(At(head + 5 + 0x100), ret, 1);
  ASSERT_EQ(tc_TableLookup(head, 1), 0u);
  ASSERT_EQ(Translate(head), 1);
  const uint64_t host = tc_TableLookup(head, 1);
  ASSERT_NE(host, 0u);
  tc_BbDescr* r = tc_FindTraceByHostAddr(host);
  ASSERT_NE(r, nullptr);
  ASSERT_GE(r->n_ranges_, 1);
  EXPECT_EQ(r->ranges()[0].start_, head);
  for (uint32_t i = 1; i < r->n_ranges_; ++i) EXPECT_LT(r->ranges()[i - 1].start_, r->ranges()[i].start_);
  // Every page the trace's bytes come from is recorded, once.
  bool first = false, second = false;
  for (uint32_t i = 0; i < r->pageCount(); ++i) {
    first |= r->pageNodes()[i].page_ == kCode + kPage;
    second |= r->pageNodes()[i].page_ == kCode + 2 * kPage;
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // A second translation of the same head is refused by the cache's duplicate check.
  EXPECT_EQ(Translate(head), 0);
  EXPECT_EQ(Area()->acquire_locked_, 1);
}

TEST_F(Driver, AFailedInstallationMakesTheNextAcquisitionTakeTheLock) {
  const uint8_t ret[] = {0xc3};
  memcpy(At(kCode + 0x300), ret, 1);
  const tc_PageHooks saved = gTcPageHooks;
  gTcPageHooks.pageUsable = [](uint64_t, uint32_t) { return false; };
  EXPECT_EQ(Translate(kCode + 0x300), 0);
  EXPECT_EQ(Area()->acquire_locked_, 1);
  EXPECT_EQ(tc_TableLookup(kCode + 0x300, 1), 0u);
  gTcPageHooks = saved;
  EXPECT_EQ(Translate(kCode + 0x300), 1);
  EXPECT_EQ(Area()->acquire_locked_, 0);
  EXPECT_NE(tc_TableLookup(kCode + 0x300, 1), 0u);
}

TEST_F(Driver, UnreadableCodeIsNotTranslated) {
  EXPECT_EQ(Translate(kData), 0);
  EXPECT_EQ(Translate(kUnmapped), 0);
}

TEST_F(Driver, LookupTranslatesOnAMissAndNeverWithTheInterpreter) {
  zor_ResetFirstRuns();
  const uint8_t ret[] = {0xc3};
  memcpy(At(kCode + 0x400), ret, 1);
  uint64_t host = 0;
  Ctx()->rip_ = kCode + 0x400;
  gOptionBools[OPTION_ID_interp].value = true;
  OnGuestBlock([&] { host = zor_LookupOrTranslate(); });
  gOptionBools[OPTION_ID_interp].value = false;
  EXPECT_EQ(host, 0u);
  EXPECT_EQ(tc_TableLookup(kCode + 0x400, 1), 0u);
  // As the dispatcher calls it: inside the translated-code gate. The first miss sends the
  // trace to the interpreter, the second translates it.
  int inside = 0;
  uint8_t interpret = 0;
  OnGuestBlock([&] {
    tc_EnterTranslatedMode();
    host = zor_LookupOrTranslate();
    interpret = Area()->interpret_;
    Area()->interpret_ = 0;
    tc_LeaveTranslatedMode();
  });
  EXPECT_EQ(host, 0u);
  EXPECT_EQ(interpret, kMsemInterpretFirstRun);
  EXPECT_EQ(tc_TableLookup(kCode + 0x400, 1), 0u);
  OnGuestBlock([&] {
    tc_EnterTranslatedMode();
    host = zor_LookupOrTranslate();
    inside = Area()->in_translated_code_;
    tc_LeaveTranslatedMode();
  });
  EXPECT_NE(host, 0u);
  EXPECT_EQ(host, tc_TableLookup(kCode + 0x400, 1));
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(gTranslatedCodeGate.count_, 0);
  // The dispatcher's first question back from the runtime: the table's answer, or 0 while
  // anything asks for interpretation (then the full lookup decides) or for code not there.
  const struct {
    uint64_t rip;
    uint8_t interpret, singleStep;
    bool interpOption;
    uint64_t want;
  } cases[] = {
      {kCode + 0x400, 0, 0, false, host},          {kCode + 0x400, kMsemInterpretFirstRun, 0, false, 0},
      {kCode + 0x400, 0, 1, false, 0},             {kCode + 0x400, 0, 0, true, 0},
      {kCode + 0x500, 0, 0, false, 0},
      // The first case left its answer in the jump cache's slot, which this address shares.
      {kCode + 0x400 + 4 * MSEM_BRANCH_CACHE_ENTRIES, 0, 0, false, 0},
      {kCode + 0x400, 0, 0, false, host},
  };
  for (const auto& c : cases) {
    uint64_t got = ~0ull;
    Ctx()->rip_ = c.rip;
    gOptionBools[OPTION_ID_interp].value = c.interpOption;
    OnGuestBlock([&] {
      Area()->interpret_ = c.interpret;
      Area()->single_step_ = c.singleStep;
      got = zor_LookupTranslated();
      Area()->interpret_ = 0;
      Area()->single_step_ = 0;
    });
    gOptionBools[OPTION_ID_interp].value = false;
    EXPECT_EQ(got, c.want) << std::hex << c.rip << " interpret " << int(c.interpret) << " step "
                           << int(c.singleStep) << " option " << c.interpOption;
  }
  msem_HostGuestPair& slot = Ctx()->jdyn_cache_[mman_JumpCacheIndex(kCode + 0x400)];
  EXPECT_EQ(slot.guest_, kCode + 0x400);
  EXPECT_EQ(slot.host_, host);
  // The slot as the dispatcher files code that needs no flags for a jump that left its flags
  // pending (under rip ^ 4): the same code answers, and the slot keeps that tag, else every
  // such jump there writes its flags first for the rest of the run (a profiler tick's return
  // to a switch's case did that). Another address of the slot is not answered.
  slot.guest_ = (kCode + 0x400) ^ 4;
  for (const uint64_t rip : {kCode + 0x400, kCode + 0x400 + 4 * MSEM_BRANCH_CACHE_ENTRIES}) {
    uint64_t got = ~0ull;
    Ctx()->rip_ = rip;
    OnGuestBlock([&] { got = zor_LookupTranslated(); });
    EXPECT_EQ(got, rip == kCode + 0x400 ? host : 0) << std::hex << rip;
  }
  EXPECT_EQ(slot.guest_, (kCode + 0x400) ^ 4);
  EXPECT_EQ(slot.host_, host);
}

// Each address is a first miss once; the set forgets everything when it fills, and the
// diagnostics that need translated code from the start turn first misses off.
TEST_F(Driver, FirstMissesAreOncePerAddressUntilTheSetFills) {
  zor_ForgetFirstMisses();
  EXPECT_FALSE(zor_FirstMiss(0));
  EXPECT_TRUE(zor_FirstMiss(kCode));
  EXPECT_FALSE(zor_FirstMiss(kCode));
  EXPECT_TRUE(zor_FirstMiss(kCode + 1));
  EXPECT_FALSE(zor_FirstMiss(kCode + 1));
  EXPECT_FALSE(zor_FirstMiss(kCode));
  for (uint64_t k = 1; k <= 40; ++k) EXPECT_TRUE(zor_FirstMiss(k << 40)) << k;
  // Filling the set to one below capacity: three quarters of the slots taken, so many
  // addresses share a hash slot with an earlier one and were put further on, and each is
  // still found there.
  uint64_t a = 0x100000000;
  for (uint32_t n = 42; n + 1 < kZorFirstMissCapacity; ++n) ASSERT_TRUE(zor_FirstMiss(a++));
  for (uint64_t k = 1; k <= 40; ++k) EXPECT_FALSE(zor_FirstMiss(k << 40)) << k;
  for (uint64_t b = 0x100000000; b < a; ++b) ASSERT_FALSE(zor_FirstMiss(b)) << std::hex << b;
  EXPECT_FALSE(zor_FirstMiss(kCode));
  // The one that brings it to capacity empties it.
  EXPECT_TRUE(zor_FirstMiss(a++));
  EXPECT_TRUE(zor_FirstMiss(kCode));
  EXPECT_TRUE(zor_FirstMiss(kCode + 1));
  // A diagnostic that needs translated code: no first misses, and nothing is recorded.
  gOptionBools[OPTION_ID_cctest].value = true;
  EXPECT_FALSE(zor_FirstMiss(kCode + 2));
  gOptionBools[OPTION_ID_cctest].value = false;
  EXPECT_TRUE(zor_FirstMiss(kCode + 2));
  zor_ForgetFirstMisses();
}

// A process interprets its first runs up to the budget; an address seen before, or any new
// one past the budget, is translated.
TEST_F(Driver, FirstRunsAreInterpretedUpToTheBudget) {
  zor_ResetFirstRuns();
  for (uint64_t k = 0; k < kZorFirstRunBudget; ++k) ASSERT_TRUE(zor_InterpretFirstRun(kCode + k)) << k;
  EXPECT_FALSE(zor_InterpretFirstRun(kCode));
  EXPECT_FALSE(zor_InterpretFirstRun(kCode + kZorFirstRunBudget));
  EXPECT_FALSE(zor_InterpretFirstRun(kCode + kZorFirstRunBudget + 1));
  zor_ResetFirstRuns();
  EXPECT_TRUE(zor_InterpretFirstRun(kCode + kZorFirstRunBudget));
  zor_ResetFirstRuns();
}

// Code reached for the first time runs block after block in the interpreter, without a
// round trip through the dispatcher, until the next block is translated, was seen before, is
// past the budget, or a guest signal waits at the dispatcher's poll: there the thread goes
// back to the dispatcher with RIP at that block and nothing of it run.
TEST_F(Driver, FirstRunsFollowOneAnotherUntilTheDispatcherIsNeeded) {
  constexpr uint64_t kChain = kCode + 0x3000;
  constexpr uint64_t kBlocks = 4, kStride = 0x40;
  // From the host assembler: `add $n,%eax; jmp .+0x40` with n = 1, 2, 4, 8, one block per
  // 0x40 bytes; the last goes on to kChain + 0x100.
  for (uint64_t i = 0; i < kBlocks; ++i) {
    const uint8_t block[] = {0x83, 0xc0, uint8_t(1u << i), 0xeb, 0x3b};
    memcpy(At(kChain + kStride * i), block, sizeof block);
  }
  struct Case {
    const char* what;
    uint32_t budgetLeft;  // first runs left once the dispatcher has counted the first block
    bool signalDue;
    int translated;  // the block translated beforehand, or -1
    uint64_t stop;
    uint64_t eax;
  };
  const Case cases[] = {
      {"up to an address seen before", 100, false, -1, kChain + 0x100, 15},
      {"up to a miss past the budget", 2, false, -1, kChain + 3 * kStride, 7},
      {"up to a guest signal due", 100, true, -1, kChain + kStride, 1},
      {"up to translated code", 100, false, 2, kChain + 2 * kStride, 3},
  };
  lkv_ThreadSignalState* signals = GuestBlock()->signal_state_;
  for (const Case& c : cases) {
    zor_ResetFirstRuns();
    for (uint32_t k = 0; k + 1 + c.budgetLeft < kZorFirstRunBudget; ++k) zor_InterpretFirstRun(0x100000000 + k);
    EXPECT_TRUE(zor_InterpretFirstRun(kChain)) << c.what;
    zor_FirstMiss(kChain + 0x100);
    if (c.translated >= 0) {
      ASSERT_EQ(Translate(kChain + kStride * uint64_t(c.translated)), 1) << c.what;
    }
    Ctx()->rip_ = kChain;
    Ctx()->gpr_[0] = 0;
    signals->poll_armed_ = c.signalDue ? 1 : 0;
    OnGuestBlock([] {
      Area()->interpret_ = kMsemInterpretFirstRun;
      zor_HandleNoTranslation();
    });
    signals->poll_armed_ = 0;
    EXPECT_EQ(Ctx()->rip_, c.stop) << c.what;
    EXPECT_EQ(Ctx()->gpr_[0], c.eax) << c.what;
    EXPECT_EQ(Area()->interpret_, 0) << c.what;
    for (uint64_t i = 0; i < kBlocks; ++i) {
      const uint64_t host = int(i) == c.translated ? 0 : tc_TableLookup(kChain + kStride * i, 1);
      EXPECT_EQ(host, 0u) << c.what << " block " << i;
    }
  }
  zor_ResetFirstRuns();
}

// The whole path: dispatcher, driver, translated code, the system-call macrocall.
TEST_F(Driver, RunsAProgramToItsExitAsNatively) {
  memcpy(At(kCode + 0x1000), kHello, sizeof kHello);
  struct Route {
    const char* name;
    bool lockedAcquisition, interpreter;
  };
  for (const Route& route : {Route{"translated", false, false}, Route{"acquired under the lock", true, false},
                             Route{"interpreted", false, true}}) {
    const char* what = route.name;
    const zt_ChildResult r = zt_RunChild([&] {
      gOptionBools[OPTION_ID_disable_spec_trace_acquire].value = route.lockedAcquisition;
      gOptionBools[OPTION_ID_interp].value = route.interpreter;
      Ctx()->rip_ = kCode + 0x1000;
      Ctx()->gpr_[4] = kStack;
      Ctx()->mxcsr_ = 0x1f80;
      zt_RunDispatcher(Ctx());
    });
    EXPECT_EQ(r.status, 42) << what << "\n" << r.out;
    EXPECT_EQ(r.out, "hello\n") << what;
  }
}

struct FetchCase {
  const char* what;
  uint64_t rip;
  int fetchable;
  uint64_t faultAddress;  // when fewer than 15
  int code;
};

TEST_F(Driver, FetchCheckFindsTheFirstByteThatCannotBeFetched) {
  const uint64_t last = kCode + kCodePages * kPage;  // the data page follows the code
  const FetchCase cases[] = {
      {"inside a page", kCode + 0x10, 15, 0, 0},
      {"last 15 bytes of the page", kCode + kPage - 15, 15, 0, 0},
      {"crossing into executable", kCode + kPage - 14, 15, 0, 0},
      {"crossing into data", last - 14, 14, kData, 2},
      {"crossing into data, 1 byte left", last - 1, 1, kData, 2},
      {"data page", kData, 0, kData, 2},
      {"data page, last byte", kData + kPage - 1, 0, kData + kPage - 1, 2},
      {"unmapped", kUnmapped + 0x123, 0, kUnmapped + 0x123, 1},
  };
  for (const FetchCase& c : cases) {
    uint8_t bytes[15];
    zor_FetchFault f{0, 0};
    int n = -1;
    OnGuestBlock([&] { n = zor_FetchCheck(c.rip, bytes, &f); });
    EXPECT_EQ(n, c.fetchable) << c.what;
    if (c.fetchable < 15) {
      EXPECT_EQ(f.address, c.faultAddress) << c.what;
      EXPECT_EQ(f.code, c.code) << c.what;
    }
    if (n > 0) {
      EXPECT_EQ(memcmp(bytes, At(c.rip), size_t(n)), 0) << c.what;
      for (int i = n; i < 15; ++i) EXPECT_EQ(bytes[i], 0) << c.what << " byte " << i;
    }
  }
}

// Without a guest handler, the signal's default action ends the process, naming the signal,
// the guest instruction and the fault address.
struct SignalCase {
  const char* what;
  uint64_t rip;
  std::vector<uint8_t> bytes;
  const char* message;
};

TEST_F(Driver, NoTranslationRaisesTheSignalTheCpuWould) {
  const uint64_t last = kCode + kCodePages * kPage;
  char segvCross[160], segvData[160], segvUnmapped[160], sigill[160];
  snprintf(segvCross, sizeof segvCross, "Killed by SIGSEGV at 0x%llx, addr 0x%llx.",
           (unsigned long long)(last - 4), (unsigned long long)kData);
  snprintf(segvData, sizeof segvData, "Killed by SIGSEGV at 0x%llx, addr 0x%llx.",
           (unsigned long long)kData, (unsigned long long)kData);
  snprintf(segvUnmapped, sizeof segvUnmapped, "Killed by SIGSEGV at 0x%llx, addr 0x%llx.",
           (unsigned long long)kUnmapped, (unsigned long long)kUnmapped);
  snprintf(sigill, sizeof sigill, "Killed by SIGILL at 0x%llx, addr 0x%llx.",
           (unsigned long long)(kCode + 0x500), (unsigned long long)(kCode + 0x500));
  const SignalCase cases[] = {
      // movabs $imm64,%rax is 10 bytes: it runs past the code into the data page.
      {"instruction crossing into a data page", last - 4, {0x48, 0xb8, 1, 2}, segvCross},
      {"jump into a data page", kData, {}, segvData},
      {"jump to an unmapped address", kUnmapped, {}, segvUnmapped},
      // 0x06 (push %es) does not exist in 64-bit code.
      {"undecodable bytes", kCode + 0x500, {0x06}, sigill},
  };
  for (const SignalCase& c : cases) {
    if (!c.bytes.empty()) memcpy(At(c.rip), c.bytes.data(), c.bytes.size());
    const zt_ChildResult r = zt_RunChild([&] {
      Ctx()->rip_ = c.rip;
      OnGuestBlock([] { zor_HandleNoTranslation(); });
    });
    EXPECT_NE(r.signal, 0) << c.what;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << ": " << r.out;
  }
}


// Locked instructions whose operand straddles a 64-byte line (and so a 16-byte boundary) or a
// page run translated with the host's inline atomics, which refuse an operand that is not
// naturally aligned. The alignment fault sends the thread through the interpreter for the
// rest of that trace; registers, defined flags and memory must come out as from the same
// instruction on an aligned operand, the translated route the CPU-checked corpus covers.
bool HostHasLse() { return (getauxval(AT_HWCAP) & HWCAP_ATOMICS) != 0; }

constexpr uint64_t kOperands = kCode + 5 * kPage;  // pages 5 to 7 hold data, never code
constexpr uint64_t kProgram = kCode + 0x2000;
constexpr uint64_t kOut = kData;

// From the host assembler: pushfq; pop %r8; rax, rcx, rdx, r8 and the 32 bytes from
// operand - 8 stored at (%rdi).
const uint8_t kLockedStore[] = {
    0x9c, 0x41, 0x58, 0x48, 0x89, 0x07, 0x48, 0x89, 0x4f, 0x08, 0x48, 0x89, 0x57, 0x10, 0x4c, 0x89,
    0x47, 0x18, 0x4c, 0x8b, 0x4b, 0xf8, 0x4c, 0x89, 0x4f, 0x20, 0x4c, 0x8b, 0x0b, 0x4c, 0x89, 0x4f,
    0x28, 0x4c, 0x8b, 0x4b, 0x08, 0x4c, 0x89, 0x4f, 0x30, 0x4c, 0x8b, 0x4b, 0x10, 0x4c, 0x89, 0x4f,
    0x38};
constexpr uint32_t kLockedRecord = 64;

struct LockedStep {
  std::vector<uint8_t> insn;
  uint64_t operand, rax, rcx;
};

// Per step: movabs to rbx (the operand's address), rax, rcx, rdx and rdi (its 64-byte record
// at kOut), the instruction, the store of the record. Then write(1, kOut, all records) and
// exit_group(0).
std::vector<uint8_t> LockedProgram(const std::vector<LockedStep>& steps) {
  std::vector<uint8_t> code;
  auto movabs = [&code](uint8_t reg, uint64_t v) {
    code.push_back(0x48);
    code.push_back(uint8_t(0xb8 + reg));
    for (int i = 0; i < 8; ++i) code.push_back(uint8_t(v >> (8 * i)));
  };
  auto mov32 = [&code](uint8_t reg, uint32_t v) {
    code.push_back(uint8_t(0xb8 + reg));
    for (int i = 0; i < 4; ++i) code.push_back(uint8_t(v >> (8 * i)));
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const LockedStep& st = steps[i];
    movabs(3, st.operand);
    movabs(0, st.rax);
    movabs(1, st.rcx);
    movabs(2, 0x0123456789abcdefull);
    movabs(7, kOut + kLockedRecord * i);
    code.insert(code.end(), st.insn.begin(), st.insn.end());
    code.insert(code.end(), std::begin(kLockedStore), std::end(kLockedStore));
  }
  movabs(6, kOut);
  mov32(7, 1);
  mov32(2, uint32_t(kLockedRecord * steps.size()));
  mov32(0, 1);
  code.insert(code.end(), {0x0f, 0x05});
  mov32(7, 0);
  mov32(0, 231);
  code.insert(code.end(), {0x0f, 0x05});
  return code;
}

// The same bytes around every operand, so that runs on different addresses compare.
void FillAround(uint64_t operand) {
  for (int i = -16; i < 32; ++i) *At(operand + uint64_t(i)) = uint8_t(0x31 + 0x1d * (i + 16));
}

// Runs the program at kProgram in a child with the runtime's host signal handlers and its
// inline atomics. The child first translates the program and reports on a line of its own
// how many inline atomic instructions the translation holds; `inaccessible` names a page
// the child makes inaccessible first.
zt_ChildResult RunLocked(const std::vector<uint8_t>& code, uint64_t inaccessible = 0) {
  EXPECT_LE(code.size(), 2 * kPage);
  memset(At(kProgram), 0x90, 2 * kPage);
  memcpy(At(kProgram), code.data(), code.size());
  return zt_RunChild([&] {
    gTrapHostFeatures |= kTrapHostFeatureLse;
    if (inaccessible != 0) mprotect(At(inaccessible), kPage, PROT_NONE);
    trap_InstallHostHandlers();
    Translate(kProgram);
    int atomics = 0;
    if (const tc_BbDescr* r = tc_FindTraceByHostAddr(tc_TableLookup(kProgram, 1))) {
      for (uint32_t off = 0; off + 4 <= r->code_len_; off += 4) {
        uint32_t word;
        memcpy(&word, r->host_code_ + off, 4);
        atomics += qbarm_IsInlineAtomicWord(word);
      }
    }
    printf("inline atomics %d\n", atomics);
    fflush(stdout);
    Ctx()->rip_ = kProgram;
    Ctx()->gpr_[4] = kStack;
    Ctx()->mxcsr_ = 0x1f80;
    zt_RunDispatcher(Ctx());
  });
}

struct LockedCase {
  const char* what;
  std::vector<uint8_t> insn;
  uint64_t rcx;
  bool raxMatches;     // rax holds the operand's value (cmpxchg succeeds)
  uint64_t flagsMask;  // the flags x86 defines for the instruction
};

TEST_F(Driver, MisalignedLockedInstructionsRunThroughTheInterpreterToTheAlignedResult) {
  if (!HostHasLse()) GTEST_SKIP() << "no inline atomics on this host";
  constexpr uint64_t kArith = 0x8d5;  // CF PF AF ZF SF OF
  const LockedCase cases[] = {
      {"lock add %rcx,(%rbx)", {0xf0, 0x48, 0x01, 0x0b}, 0x8000000000000005ull, false, kArith},
      {"lock add %ecx,(%rbx)", {0xf0, 0x01, 0x0b}, 0xfffffff0u, false, kArith},
      {"lock sub %cx,(%rbx)", {0x66, 0xf0, 0x29, 0x0b}, 0x7fff, false, kArith},
      {"lock xadd %rcx,(%rbx)", {0xf0, 0x48, 0x0f, 0xc1, 0x0b}, 0x1111111111111111ull, false, kArith},
      {"lock xadd %cx,(%rbx)", {0x66, 0xf0, 0x0f, 0xc1, 0x0b}, 0xffff, false, kArith},
      {"xchg %rcx,(%rbx)", {0x48, 0x87, 0x0b}, 0xfedcba9876543210ull, false, ~0ull},
      {"lock cmpxchg %rcx,(%rbx), equal", {0xf0, 0x48, 0x0f, 0xb1, 0x0b}, 0x5555aaaa5555aaaaull, true, kArith},
      {"lock cmpxchg %rcx,(%rbx), different", {0xf0, 0x48, 0x0f, 0xb1, 0x0b}, 0x5555aaaa5555aaaaull, false, kArith},
      {"lock cmpxchg %ecx,(%rbx), equal", {0xf0, 0x0f, 0xb1, 0x0b}, 0x77777777, true, kArith},
      {"lock bts $13,(%rbx)", {0xf0, 0x48, 0x0f, 0xba, 0x2b, 0x0d}, 0, false, 0x1},
      {"lock btr $3,(%rbx)", {0xf0, 0x0f, 0xba, 0x33, 0x03}, 0, false, 0x1},
      // A register bit offset reaches past the operand: bit 157 is bit 29 of the quadword at +16.
      {"lock btc %rcx,(%rbx)", {0xf0, 0x48, 0x0f, 0xbb, 0x0b}, 157, false, 0x1},
  };
  // Per case: an aligned operand, one across a line, one across a page (in the stack's pages),
  // each starting one byte before the boundary so that every operand size crosses it.
  const char* places[] = {"aligned", "across a cache line", "across a page"};
  std::vector<LockedStep> steps;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const LockedCase& c = cases[i];
    const uint64_t at[] = {kOperands + 0x40 * i, kOperands + 0x400 + 0x40 * i - 1,
                           kStack - 0x10000 + (i + 1) * kPage - 1};
    for (uint64_t a : at) {
      FillAround(a);
      uint64_t operand;
      memcpy(&operand, At(a), 8);
      steps.push_back({c.insn, a, c.raxMatches ? operand : 0x4242, c.rcx});
    }
  }
  const zt_ChildResult r = RunLocked(LockedProgram(steps));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string head = "inline atomics ";
  ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
  const size_t eol = r.out.find('\n');
  ASSERT_NE(eol, std::string::npos);
  EXPECT_GT(atoi(r.out.c_str() + head.size()), 0) << "not translated with inline atomics";
  const std::string records = r.out.substr(eol + 1);
  ASSERT_EQ(records.size(), kLockedRecord * steps.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string want;
    for (size_t p = 0; p < 3; ++p) {
      std::string got = records.substr(kLockedRecord * (3 * i + p), kLockedRecord);
      uint64_t flags;
      memcpy(&flags, got.data() + 24, 8);
      flags &= cases[i].flagsMask;
      memcpy(&got[24], &flags, 8);
      if (p == 0)
        want = got;
      else
        EXPECT_EQ(got, want) << cases[i].what << ", " << places[p];
    }
  }
}

// What x86 refuses stays refused on the way through the interpreter: CMPXCHG16B on an
// operand that is not 16-byte aligned raises #GP, and a locked add whose last bytes lie on
// an inaccessible page faults; both end the guest with SIGSEGV at the instruction.
TEST_F(Driver, MisalignedLockedInstructionsFaultAtTheInstruction) {
  if (!HostHasLse()) GTEST_SKIP() << "no inline atomics on this host";
  const uint64_t insn = kProgram + 5 * 10;  // after the five movabs
  char at[64];
  snprintf(at, sizeof at, "Killed by SIGSEGV at 0x%llx,", (unsigned long long)insn);
  struct FaultCase {
    const char* what;
    std::vector<uint8_t> insn;
    uint64_t operand, inaccessible;
  };
  const FaultCase cases[] = {
      {"lock cmpxchg16b, 8 bytes off alignment", {0xf0, 0x48, 0x0f, 0xc7, 0x0b}, kOperands + 0x108, 0},
      {"lock add into an inaccessible page", {0xf0, 0x48, 0x01, 0x0b}, kOperands + 3 * kPage - 3,
       kOperands + 2 * kPage},
  };
  for (const FaultCase& c : cases) {
    FillAround(c.operand);
    const zt_ChildResult r = RunLocked(LockedProgram({{c.insn, c.operand, 0, 1}}), c.inaccessible);
    EXPECT_EQ(r.signal, SIGSEGV) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(at), std::string::npos) << c.what << "\n" << r.out;
  }
}

// Eight guest threads hammer the same misaligned operands, each locked instruction faulting
// into the interpreter over and over: a plain count guarded by an xchg spin lock, another
// by a lock bts/btr spin lock, a lock cmpxchg loop, lock add and lock xadd, on operands
// across a line or a page. Every total must be exact.
// From the host assembler (rbx = kOperands):
//   mov $200,%r12d
//   top: lock addq $1,0x3d(%rbx); lock addq $2,0xffd(%rbx)
//        mov $1,%eax; lock xaddl %eax,0x7e(%rbx); mov $3,%ax; lock xaddw %ax,0x1fff(%rbx)
//   spin1: mov $1,%eax; xchgl %eax,0xbe(%rbx); test %eax,%eax; jnz spin1
//        incq 0x400(%rbx); xor %eax,%eax; xchgl %eax,0xbe(%rbx)
//        mov 0xfb(%rbx),%rax
//   cas: lea 5(%rax),%rcx; lock cmpxchgq %rcx,0xfb(%rbx); jnz cas
//   spin2: lock btsq $0,0x13e(%rbx); jc spin2
//        incq 0x408(%rbx); lock btrq $0,0x13e(%rbx)
//        dec %r12d; jnz top
//        lock incq 0x500(%rbx)
//   park: pause; jmp park
const uint8_t kHammer[] = {
    0x41, 0xbc, 0xc8, 0x00, 0x00, 0x00, 0xf0, 0x48, 0x83, 0x43, 0x3d, 0x01, 0xf0, 0x48, 0x83, 0x83,
    0xfd, 0x0f, 0x00, 0x00, 0x02, 0xb8, 0x01, 0x00, 0x00, 0x00, 0xf0, 0x0f, 0xc1, 0x43, 0x7e, 0x66,
    0xb8, 0x03, 0x00, 0x66, 0xf0, 0x0f, 0xc1, 0x83, 0xff, 0x1f, 0x00, 0x00, 0xb8, 0x01, 0x00, 0x00,
    0x00, 0x87, 0x83, 0xbe, 0x00, 0x00, 0x00, 0x85, 0xc0, 0x75, 0xf1, 0x48, 0xff, 0x83, 0x00, 0x04,
    0x00, 0x00, 0x31, 0xc0, 0x87, 0x83, 0xbe, 0x00, 0x00, 0x00, 0x48, 0x8b, 0x83, 0xfb, 0x00, 0x00,
    0x00, 0x48, 0x8d, 0x48, 0x05, 0xf0, 0x48, 0x0f, 0xb1, 0x8b, 0xfb, 0x00, 0x00, 0x00, 0x75, 0xf1,
    0xf0, 0x48, 0x0f, 0xba, 0xab, 0x3e, 0x01, 0x00, 0x00, 0x00, 0x72, 0xf4, 0x48, 0xff, 0x83, 0x08,
    0x04, 0x00, 0x00, 0xf0, 0x48, 0x0f, 0xba, 0xb3, 0x3e, 0x01, 0x00, 0x00, 0x00, 0x41, 0xff, 0xcc,
    0x75, 0x84, 0xf0, 0x48, 0xff, 0x83, 0x00, 0x05, 0x00, 0x00, 0xf3, 0x90, 0xeb, 0xfc};

TEST_F(Driver, EightThreadsOnMisalignedOperandsGetExactTotals) {
  if (!HostHasLse()) GTEST_SKIP() << "no inline atomics on this host";
  constexpr int kThreads = 8;
  constexpr uint64_t kRounds = 200;
  memset(At(kOperands), 0, 3 * kPage);
  memcpy(At(kProgram), kHammer, sizeof kHammer);
  const zt_ChildResult r = zt_RunChild([] {
    gTrapHostFeatures |= kTrapHostFeatureLse;
    trap_InstallHostHandlers();
    static zt_BlockThread threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
      auto* b = reinterpret_cast<HostStack_t*>(zt_MapBlock());
      HostStack_t::initializeStack(b, GuestBlock(),
                                   kLkvCloneVm | kLkvCloneFs | kLkvCloneFiles | kLkvCloneSighand | kLkvCloneThread);
      auto* a = reinterpret_cast<msem_ThreadArea*>(reinterpret_cast<uint8_t*>(b) + MSEM_BLOCK_CONTEXT);
      zt_GiveLinuxSelectors(reinterpret_cast<uintptr_t>(b), &a->context_);
      a->exec_mode_ = 1;
      a->context_.rip_ = kProgram;
      a->context_.gpr_[3] = kOperands;
      a->context_.gpr_[4] = kStack - uint64_t(i) * 0x1000;
      a->context_.mxcsr_ = 0x1f80;
      zt_StartThreadOnBlock(
          &threads[i], [](void* ctx) { zt_RunDispatcher(static_cast<msem_GuestContext*>(ctx)); }, &a->context_);
    }
    // The guest threads count themselves at +0x500 when done, then spin until the exit.
    const auto* done = reinterpret_cast<volatile uint64_t*>(At(kOperands + 0x500));
    for (int waited = 0; *done != kThreads && waited < 240 * 100; ++waited) usleep(10 * 1000);
    auto u64 = [](uint64_t off) {
      uint64_t v;
      memcpy(&v, At(kOperands + off), 8);
      return (unsigned long long)v;
    };
    uint32_t xadd32, xchgLock;
    uint16_t xadd16;
    memcpy(&xadd32, At(kOperands + 0x7e), 4);
    memcpy(&xadd16, At(kOperands + 0x1fff), 2);
    memcpy(&xchgLock, At(kOperands + 0xbe), 4);
    printf("done %llu\nadd %llu %llu\nxadd %u %u\nxchg %llu %u\ncmpxchg %llu\nbts %llu %llu\n", u64(0x500),
           u64(0x3d), u64(0xffd), xadd32, unsigned(xadd16), u64(0x400), xchgLock, u64(0xfb), u64(0x408),
           u64(0x13e));
    fflush(stdout);
    _exit(0);
  });
  const uint64_t n = kThreads * kRounds;
  char want[512];
  snprintf(want, sizeof want, "done %d\nadd %llu %llu\nxadd %llu %llu\nxchg %llu 0\ncmpxchg %llu\nbts %llu 0\n",
           kThreads, (unsigned long long)n, (unsigned long long)(2 * n), (unsigned long long)n,
           (unsigned long long)(3 * n & 0xffff), (unsigned long long)n, (unsigned long long)(5 * n),
           (unsigned long long)n);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, want);
}
}  // namespace
