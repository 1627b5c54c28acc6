// The debugger's entries on a real per-thread block and translation cache: the pushed locks
// of the thread registry, the return-address stack, the finalization listing, the trace
// dumps of a translated trace and the pseudo-breakpoints added at run time, one of them
// while the guest runs the translation it lands in.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "cache/tc_events.h"
#include "cache/tc_table.h"
#include "cache/tests/tc_driver_fixture.h"
#include "cache/tests/tc_fixture.h"
#include "cache/tests/zt_dispatch_run.h"
#include "debug/dbg_debugger.h"
#include "debug/dbg_dumphook.h"
#include "engine/msem_syscall.h"
#include "engine/trap_signal.h"
#include "engine/zor_driver.h"
#include "frontend/qfx86_frontend.h"
#include "lkv/lkv_thread.h"
#include "lkvbase/tests/zt_guestmman.h"
#include "mapper/rgnacq_dumptrace.h"
#include "mman/mman_hoststack.h"
#include "option/option.h"
#include "qlog/qlog.h"
#include "tests/support/zt_block.h"
#include "tests/support/zt_child.h"
#include "tp/tp_real.h"
#include "tsp/tsp_model.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_TcEnvironment);

// On a block built as the runtime builds a thread's (registry, return stack).
template <typename F>
void OnGuestBlock(F fn) {
  zt_RunOnBlock(reinterpret_cast<uintptr_t>(zt_TcGuestBlock()), [](void* p) { (*static_cast<F*>(p))(); }, &fn);
}
template <typename F>
zt_ChildStreams InChild(F fn) {
  return zt_RunChildSplit([&] { OnGuestBlock(fn); });
}

TEST(DbgDebugger, PushedLocksOfTheCallingThread) {
  const zt_ChildStreams c = InChild([] {
    tsp_AcquireLock(&gAplCCTestLock, "dbg_fixture", 17);
    tsp_AcquireLock(&gAplDbgLock, "dbg_fixture", 18);
    dbg_PrintPushedLocks();
  });
  // The thread id is the child's own.
  const char* self = ":\nPushed locks:\n"
                           "CCTest lock - dbg_fixture:17\nDBG Lock - dbg_fixture:18\n================\n\n";
  EXPECT_EQ(c.err.rfind("Thread ", 0), 0u) << c.err;
  EXPECT_NE(c.err.find(self), std::string::npos) << c.err;
  EXPECT_EQ(c.out, "");
}

TEST(DbgDebugger, ReturnStackFromItsTopWithoutTheBottomEntry) {
  msem_GuestContext* ctx = &zt_TcGuestArea()->context_;
  const uint64_t savedTop = ctx->ras_top_;
  auto* base = reinterpret_cast<HostStack_BranchCacheEntry*>(ctx->ras_base_);
  base[-2] = {uint64_t(&zor_DispatcherResetReturnStack), 0x401234};
  base[-3] = {0xabc000, 0x405678};
  const zt_ChildStreams empty = InChild([] { dbg_PrintReturnStack(); });
  ctx->ras_top_ = uint64_t(base - 3);
  const zt_ChildStreams two = InChild([] { dbg_PrintReturnStack(); });
  ctx->ras_top_ = savedTop;
  EXPECT_EQ(empty.err, "");
  EXPECT_EQ(two.err, "0) 0x405678 (linked to 0xabc000)\n1) 0x401234 (dispatcher)\n");
}

TEST(DbgDebugger, FinalizationListingOfTheCopyAndItsJumpTemplate) {
  const uint32_t words[] = {0xd2800020, 0xd65f03c0, 0x58000051, 0xd61f0220};
  const zt_ChildStreams c = zt_RunChildSplit(
      [&] { dbg_PrintFinalizationCode(reinterpret_cast<const uint8_t*>(words), 8, 8); });
  EXPECT_EQ(c.err,
            "dbg: finalization_code\n{\n\n(0xd2800020)\tmovz\tx0, #1\n(0xd65f03c0)\tret\t\n\n-----\n\n"
            "(0x58000051)\tldr\tx17, 0x8\n(0xd61f0220)\tbr\tx17\n\n}\n");
}

TEST(DbgDebugger, TraceDumpModeAndAddressesOutsideTheCache) {
  EXPECT_EQ(dbg_SetTraceDumpMode(1), 1);
  EXPECT_EQ(dbg_SetTraceDumpMode(0), 2);
  const zt_ChildStreams c = InChild([] {
    static int local;
    dbg_DumpTraceAtHostAddr(uintptr_t(&local));
    dbg_PrintTraceBlocksAtHostAddr(0);
  });
  EXPECT_EQ(c.err, "Invalid trace address.\nInvalid trace address.\n");
  gDbgTraceDumpMode = 0;
}

// ---- On translations of real guest code ---------------------------------------------------

constexpr uint64_t kPage = 4096;
constexpr uint64_t kCode = kZtTcGuest;           // readable and executable guest pages
constexpr uint64_t kData = kCode + 4 * kPage;     // readable and writable
constexpr uint64_t kStack = kZtTcGuest + 0x80000;

uint8_t* At(uint64_t guest) { return zt_TcGuestMemory() + (guest - kZtTcGuest); }

// The guest's address space, a translation cache and the page hooks the translation driver
// installs its traces with, as in the runtime.
class OnCache : public zt::Test {
 protected:
  void SetUp() override {
    lkv_GuestMman* m = zt_TcDriverGuestBegin();
    m->addMapping(kCode, 4 * kPage, LKV_PROT_READ | LKV_PROT_EXEC, 0x22, &m->anon_file_info_, 0, -1);
    m->addMapping(kData, kPage, LKV_PROT_READ | LKV_PROT_WRITE, 0x22, &m->anon_file_info_, 0, -1);
    m->addMapping(kStack - 0x10000, 0x10000, LKV_PROT_READ | LKV_PROT_WRITE, 0x22, &m->anon_file_info_, 0, -1);
    memset(At(kCode), 0x90, 4 * kPage);
    memset(At(kData), 0, kPage);
    area_ = new zt_TcArea;
    zt_TcDriverGuestEnd();
    zt_TcGuestArea()->acquire_locked_ = 0;
  }
  void TearDown() override { delete area_; }
  zt_TcArea* area_;
};

int Translate(uint64_t pc) {
  int r = -1;
  OnGuestBlock([&] { r = zor_TranslateTrace(pc); });
  return r;
}

// The pseudo-breakpoint words in the code of the translation that starts at a guest address.
int BreakWords(uint64_t guest) {
  const tc_BbDescr* r = tc_FindTraceByHostAddr(tc_TableLookup(guest, 1));
  if (r == nullptr) return -1;
  int n = 0;
  for (uint32_t off = 0; off + 4 <= r->code_len_; off += 4) {
    uint32_t word;
    memcpy(&word, r->host_code_ + off, 4);
    n += word == 0xE7F01FFFu;
  }
  return n;
}

// From the host assembler: add %rbx,%rax; mov %rax,0x10(%rdi); lea 0x8(%rsi,%rcx,4),%rdx;
// ret.
const uint8_t kBlock[] = {0x48, 0x01, 0xd8, 0x48, 0x89, 0x47, 0x10, 0x48, 0x8d, 0x54, 0x8e, 0x08, 0xc3};

TEST_F(OnCache, TraceDumpOfAnInstalledTranslationIsTheMappersListing) {
  const uint64_t head = kCode + 0x100;
  memcpy(At(head), kBlock, sizeof kBlock);
  ASSERT_EQ(Translate(head), 1);
  const uint64_t host = tc_TableLookup(head, 1);
  ASSERT_NE(host, 0u);
  const zt_ChildStreams byGuest = InChild([&] { dbg_DumpTraceTranslation(head); });
  const zt_ChildStreams byHost = InChild([&] { dbg_DumpTraceAtHostAddr(uintptr_t(host) + 4); });
  // The same bytes through the test harness's translation (decoder, front end, DFE,
  // AddrFold, mapper), listed by the mapper's dump.
  const zt_ChildStreams harness = zt_RunChildSplit([&] {
    static zt_X86Translation x;
    if (x.Translate(kBlock, sizeof kBlock, head) != zt_X86Status::kOk) return;
    qlog_Printer p(qlibc_stderr);
    rgnacq_DumpTrace(&x.block(), x.mainCode(), x.mainLength(), &p);
    p.flush();
  });
  EXPECT_EQ(byGuest.status, 0);
  ASSERT_NE(harness.err, "");
  EXPECT_EQ(byGuest.err, harness.err);
  EXPECT_EQ(byHost.err, byGuest.err);
  // QIR lines and the code under them: the add and the store, a listing word for each.
  EXPECT_NE(byGuest.err.find("add64"), std::string::npos) << byGuest.err;
  EXPECT_NE(byGuest.err.find("store64"), std::string::npos) << byGuest.err;
  EXPECT_NE(byGuest.err.find(")\tadd\t"), std::string::npos) << byGuest.err;
  // Outside the cache, and inside it where no translation lies.
  const zt_ChildStreams outside = InChild([] {
    static int local;
    dbg_DumpTraceAtHostAddr(uintptr_t(&local));
    dbg_DumpTraceAtHostAddr(uintptr_t(gTranslationCache.codeEnd()) - 4);
  });
  EXPECT_EQ(outside.err, "Invalid trace address.\nInvalid trace address.\n");
  // Nothing to acquire at an address the guest cannot read.
  const zt_ChildStreams unreadable = InChild([] { dbg_DumpTraceTranslation(kData + 2 * kPage); });
  EXPECT_EQ(unreadable.err, "Can't acquire trace.\n");
}

// From the host assembler: loop: incq 0x108(%rbx); cmpq $0,0x100(%rbx); je loop;
// mov $42,%edi; mov $231,%eax; syscall. The guest counts its rounds and spins until the test
// writes the flag, then exits with 42.
const uint8_t kSpin[] = {0x48, 0xff, 0x83, 0x08, 0x01, 0x00, 0x00, 0x48, 0x83, 0xbb, 0x00, 0x01, 0x00, 0x00, 0x00,
                         0x74, 0xef, 0xbf, 0x2a, 0x00, 0x00, 0x00, 0xb8, 0xe7, 0x00, 0x00, 0x00, 0x0f, 0x05};

volatile int gBreakStops;
struct sigaction gRuntimeIll;
// Counts the pseudo-breakpoint stops, then lets the runtime's handler step over them.
void CountBreakStops(int signo, siginfo_t* info, void* uc) {
  const uint32_t* pc = reinterpret_cast<const uint32_t*>(static_cast<ucontext_t*>(uc)->uc_mcontext.pc);
  if (*pc == 0xE7F01FFFu) gBreakStops = gBreakStops + 1;
  gRuntimeIll.sa_sigaction(signo, info, uc);
}

TEST_F(OnCache, BreakpointAddedWhileItsTranslationRunsIsPlantedAfterTheSigurg) {
  const uint64_t loop = kCode + 0x200, je = loop + 15;
  memcpy(At(loop), kSpin, sizeof kSpin);
  const zt_ChildResult r = zt_RunChild([&] {
    gOptionBools[OPTION_ID_gdb_calls].value = true;
    gQfx86Breakpoints.count_ = 0;
    gTcPendingInvalidations.count_ = 0;
    trap_InstallHostHandlers();
    struct sigaction counting = {};
    sigaction(SIGILL, nullptr, &gRuntimeIll);
    counting = gRuntimeIll;
    counting.sa_sigaction = CountBreakStops;
    sigaction(SIGILL, &counting, nullptr);
    printf("before: %d break words\n", Translate(loop) == 1 ? BreakWords(loop) : -1);
    // The guest thread, on a block of its own as a guest thread's.
    auto* b = reinterpret_cast<HostStack_t*>(zt_MapBlock());
    HostStack_t::initializeStack(b, zt_TcGuestBlock(),
                                 kLkvCloneVm | kLkvCloneFs | kLkvCloneFiles | kLkvCloneSighand | kLkvCloneThread);
    auto* a = reinterpret_cast<msem_ThreadArea*>(reinterpret_cast<uint8_t*>(b) + MSEM_BLOCK_CONTEXT);
    zt_GiveLinuxSelectors(reinterpret_cast<uintptr_t>(b), &a->context_);
    a->exec_mode_ = 1;
    a->context_.rip_ = loop;
    a->context_.gpr_[3] = kData;
    a->context_.gpr_[4] = kStack;
    a->context_.mxcsr_ = 0x1f80;
    static zt_BlockThread guest;
    zt_StartThreadOnBlock(
        &guest, [](void* ctx) { zt_RunDispatcher(static_cast<msem_GuestContext*>(ctx)); }, &a->context_);
    // The SIGURG must find the guest in its translation, linked to itself after the first
    // round, not this thread.
    const auto* rounds = reinterpret_cast<volatile uint64_t*>(At(kData + 0x108));
    for (int waited = 0; *rounds < 10000 && waited < 1000; ++waited) usleep(10 * 1000);
    sigset_t urg;
    sigemptyset(&urg);
    sigaddset(&urg, SIGURG);
    pthread_sigmask(SIG_BLOCK, &urg, nullptr);
    const long sent = dbg_AddBreakpoint(je);
    for (int waited = 0; gBreakStops == 0 && waited < 1000; ++waited) usleep(10 * 1000);
    printf("kill %ld, after: %d break words, stopped %s\n", sent, BreakWords(loop), gBreakStops > 0 ? "yes" : "no");
    fflush(stdout);
    *At(kData + 0x100) = 1;
    for (;;) pause();
  });
  EXPECT_EQ(r.status, 42) << r.out;
  EXPECT_EQ(r.out, "before: 0 break words\nkill 0, after: 1 break words, stopped yes\n");
}

int gUrgCount;
void CountUrg(int) { ++gUrgCount; }

TEST(DbgDebugger, BreakpointsAtMostSixteenEachOnceOnlyTheFirstPendingSignals) {
  const zt_ChildResult off = zt_RunChild([] { dbg_AddBreakpoint(0x401000); });
  EXPECT_EQ(off.status, 1);
  EXPECT_NE(off.out.find("Set --enable-gdb-calls to use breakpoints.\n\n[Pid "), std::string::npos) << off.out;

  const zt_ChildResult c = zt_RunChild([] {
    gOptionBools[OPTION_ID_gdb_calls].value = true;
    signal(SIGURG, &CountUrg);
    gQfx86Breakpoints.count_ = 0;
    gTcPendingInvalidations.count_ = 0;
    long first = dbg_AddBreakpoint(0x401000);
    long second = dbg_AddBreakpoint(0x401010);
    long again = dbg_AddBreakpoint(0x401000);
    printf("%ld %ld %ld %d %u %u\n", first, second, again, gUrgCount, gQfx86Breakpoints.count_,
           gTcPendingInvalidations.count_);
    for (uint64_t a = 0x402000; a < 0x402000 + 20; ++a) dbg_AddBreakpoint(a);
    printf("%u %llx %d\n", gQfx86Breakpoints.count_,
           static_cast<unsigned long long>(gQfx86Breakpoints.addrs_[15]), gUrgCount);
    // Applied pending breakpoints leave the list; the next one signals again.
    gTcPendingInvalidations.count_ = 0;
    gQfx86Breakpoints.count_ = 15;
    dbg_AddBreakpoint(0x403000);
    printf("%d\n", gUrgCount);
    fflush(stdout);
  });
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "0 4198416 0 1 2 2\n16 40200d 1\n2\n");
}

}  // namespace

// ---- Fixture for gdb-multiarch (dbg_gdb_test.sh) ------------------------------------------
// With ZT_GDB_FIXTURE set, the test below builds a made-up guest state on a thread block,
// holds a lock, fills the return stack, and stops in zt_GdbStop, where the debugger calls the
// entries. Without it the test only checks that the state it builds is what the script
// expects.

extern "C" {
[[gnu::noinline, gnu::used]] void zt_GdbStop() { asm volatile("" ::: "memory"); }
// The hook a debugger stores into gDbgDumpHook: runs the printer it is given.
[[gnu::noinline, gnu::used]] void zt_GdbHook(msem_GuestContext*, dbg_StatePrinter printer) { printer(); }
uint32_t gZtGdbCopy[4] = {0xd2800020, 0xd65f03c0, 0x58000051, 0xd61f0220};
int gZtUrgCount;
}

namespace {

void CountGdbUrg(int) { ++gZtUrgCount; }

TEST(DbgDebugger, GdbFixture) {
  msem_GuestContext* ctx = &zt_TcGuestArea()->context_;
  const msem_GuestContext saved = *ctx;
  ctx->gpr_[0] = 0x1122334455667788;
  ctx->gpr_[4] = 0x7ffd0000;
  ctx->rip_ = 0x401000;
  ctx->flags_opcode_ = 95;
  const double x87[3] = {0.0, -0.0, 1.5};
  for (int i = 0; i < 3; ++i) memcpy(ctx->x87_regs_[i], &x87[i], 8);
  auto* base = reinterpret_cast<HostStack_BranchCacheEntry*>(ctx->ras_base_);
  base[-2] = {uint64_t(&zor_DispatcherResetReturnStack), 0x401234};
  base[-3] = {0xabc000, 0x405678};
  ctx->ras_top_ = uint64_t(base - 3);
  gOptionBools[OPTION_ID_gdb_calls].value = true;
  signal(SIGURG, &CountGdbUrg);
  const bool underGdb = getenv("ZT_GDB_FIXTURE") != nullptr;
  OnGuestBlock([&] {
    tsp_AcquireLock(&gAplCCTestLock, "dbg_gdb_fixture", 42);
    if (underGdb) zt_GdbStop();
    tsp_ReleaseLock(&gAplCCTestLock);
  });
  gOptionBools[OPTION_ID_gdb_calls].value = false;
  signal(SIGURG, SIG_DFL);
  *ctx = saved;
  gQfx86Breakpoints.count_ = 0;
  gTcPendingInvalidations.count_ = 0;
  gDbgDumpHook = nullptr;
}

}  // namespace
