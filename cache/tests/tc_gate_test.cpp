// The translated-code gate with threads entering and leaving while another drives them out.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "cache/tc_gate.h"
#include "cache/tests/tc_fixture.h"
#include "mman/mman_hoststack.h"
#include "tests/support/zt_block.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_TcEnvironment);

constexpr int kThreads = 8;
constexpr int kDriveOuts = 200;

std::atomic<int> gInside;
std::atomic<int> gWriterHolds;
std::atomic<int> gViolations;
std::atomic<bool> gStop;
std::atomic<long> gEntries[kThreads];

void Worker(void* arg) {
  const int me = int(reinterpret_cast<intptr_t>(arg));
  while (!gStop.load()) {
    tc_EnterTranslatedMode();
    gInside.fetch_add(1);
    if (gWriterHolds.load()) gViolations.fetch_add(1);
    for (int spin = 0; spin < 50; ++spin) asm volatile("" ::: "memory");
    gInside.fetch_sub(1);
    tc_LeaveTranslatedMode();
    gEntries[me].fetch_add(1);
  }
}

// The permissions /proc/self/maps shows for the page at a.
std::string Perms(uintptr_t a) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo, hi;
    char perms[5] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi) return perms;
  }
  return "";
}

TEST(TranslatedCodeGate, DriveOutWithNobodyInsideKeepsProtection) {
  zt_TcArea area;
  const uintptr_t code = uintptr_t(gTranslationCache.area(0).start_);
  ASSERT_EQ(gTranslatedCodeGate.count_, 0);
  tsp_AcquireLock(&gAplTCRemoveLock, __FILE__, __LINE__);
  tc_DriveOutThreads();
  EXPECT_EQ(gTranslatedCodeGate.count_, -1);
  EXPECT_EQ(gTranslatedCodeGate.saved_, 1);
  EXPECT_EQ(Perms(code), "rwxp");
  mman_ResetAllThreadBranchCaches(&gAplTcacheContext);
  tsp_ReleaseLock(&gAplTCRemoveLock);
  EXPECT_EQ(gTranslatedCodeGate.count_, 0);
}

TEST(TranslatedCodeGate, EightThreadsAreDrivenOutAndWokenAgain) {
  zt_TcArea area;
  const uintptr_t code = uintptr_t(gTranslationCache.area(0).start_);
  zt_BlockThread threads[kThreads];
  for (int i = 0; i < kThreads; ++i)
    zt_StartThreadOnBlock(&threads[i], Worker, reinterpret_cast<void*>(intptr_t(i)));
  int sawSomeInside = 0;
  for (int k = 0; k < kDriveOuts; ++k) {
    long before[kThreads];
    for (int i = 0; i < kThreads; ++i) before[i] = gEntries[i].load();
    tsp_AcquireLock(&gAplTCRemoveLock, __FILE__, __LINE__);
    tc_DriveOutThreads();
    gWriterHolds.store(1);
    // Everyone counted at the closing has left, and nobody came in.
    ASSERT_EQ(gInside.load(), 0) << k;
    ASSERT_LT(gTranslatedCodeGate.count_, 0) << k;
    ASSERT_EQ(gTranslatedCodeGate.count_ + gTranslatedCodeGate.saved_, 0) << k;
    ASSERT_GE(gTranslatedCodeGate.saved_, 1) << k;
    ASSERT_LE(gTranslatedCodeGate.saved_, kThreads + 1) << k;
    if (gTranslatedCodeGate.saved_ > 1) {
      ++sawSomeInside;
      // The code cache is executable again once everyone is out.
      ASSERT_EQ(Perms(code), "rwxp") << k;
    }
    for (int i = 0; i < kThreads; ++i)
      ASSERT_EQ(reinterpret_cast<HostStack_t*>(threads[i].block_)->in_translated_code_, 0) << k << " " << i;
    usleep(200);
    gWriterHolds.store(0);
    mman_ResetAllThreadBranchCaches(&gAplTcacheContext);
    tsp_ReleaseLock(&gAplTCRemoveLock);
    // Every waiter is woken: each thread gets through the gate again.
    for (int i = 0; i < kThreads; ++i)
      while (gEntries[i].load() <= before[i]) usleep(50);
  }
  gStop.store(true);
  for (zt_BlockThread& t : threads) zt_JoinThreadOnBlock(&t);
  EXPECT_EQ(gViolations.load(), 0);
  EXPECT_EQ(gTranslatedCodeGate.count_, 0);
  EXPECT_GT(sawSomeInside, 0);
}

// Holders that stay inside well past the closer's polls, leaving one after another: the
// closer sleeps until each leaves (a leaver of a closed gate wakes it) and returns only once
// the last is out.
std::atomic<int> gSlowLeft;
void SlowHolder(void* arg) {
  const int me = int(reinterpret_cast<intptr_t>(arg));
  tc_EnterTranslatedMode();
  gInside.fetch_add(1);
  while (gTranslatedCodeGate.count_ >= 0) usleep(100);  // until the gate is closed
  usleep(20000 * (me + 1));
  gInside.fetch_sub(1);
  gSlowLeft.fetch_add(1);
  tc_LeaveTranslatedMode();
  tc_EnterTranslatedMode();  // sleeps until the gate reopens
  tc_LeaveTranslatedMode();
}

TEST(TranslatedCodeGate, DriveOutWaitsForHoldersThatLeaveLate) {
  zt_TcArea area;
  constexpr int kSlow = 3;
  zt_BlockThread threads[kSlow];
  for (int i = 0; i < kSlow; ++i) zt_StartThreadOnBlock(&threads[i], SlowHolder, reinterpret_cast<void*>(intptr_t(i)));
  while (gInside.load() < kSlow) usleep(100);
  tsp_AcquireLock(&gAplTCRemoveLock, __FILE__, __LINE__);
  tc_DriveOutThreads();
  EXPECT_EQ(gTranslatedCodeGate.saved_, kSlow + 1);
  EXPECT_EQ(gSlowLeft.load(), kSlow);
  EXPECT_EQ(gInside.load(), 0);
  mman_ResetAllThreadBranchCaches(&gAplTcacheContext);
  tsp_ReleaseLock(&gAplTCRemoveLock);
  for (zt_BlockThread& t : threads) zt_JoinThreadOnBlock(&t);
  EXPECT_EQ(gTranslatedCodeGate.count_, 0);
}

}  // namespace
