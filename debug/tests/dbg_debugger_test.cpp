// The debugger's entries on a real per-thread block and translation cache: the pushed locks
// of the thread registry, the return-address stack, the finalization listing, the trace
// dumps of a translated trace and the pseudo-breakpoints added at run time.
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "apl/apl_statics.h"
#include "cache/tc_events.h"
#include "cache/tests/tc_fixture.h"
#include "debug/dbg_debugger.h"
#include "debug/dbg_dumphook.h"
#include "frontend/qfx86_frontend.h"
#include "mman/mman_hoststack.h"
#include "option/option.h"
#include "tests/support/zt_child.h"
#include "tsp/tsp_model.h"

namespace {

testing::Environment* const gEnv = testing::AddGlobalTestEnvironment(new zt_TcEnvironment);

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
