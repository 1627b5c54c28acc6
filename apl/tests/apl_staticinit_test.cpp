// The merged static initialiser: every named lock, gate and pool, in its order, once. The
// order shows in the at-exit table, where each object registers its destructor as it is
// built.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_strace.h"
#include "mman/mman_hoststack.h"
#include "qlibc/qlibc_exit.h"

namespace {

std::string Describe(const qlibc_AtExitEntry& e) {
  const uint8_t* p = static_cast<const uint8_t*>(e.arg);
  if (e.handler == &apl_CloseTraceSink) return "trace sink";
  if (e.arg == &gAplLdt) return "LDT object";
  if (e.arg == mman_GetLowLevelManager()) return "low-level manager";
  if (e.arg == mman_GetMidLevelManager(8192)) return "mid 8192";
  if (e.arg == mman_GetMidLevelManager(10240)) return "mid 10240";
  if (e.arg == &gTspLocksHeldContext || e.arg == &gAplTcacheContext)
    return static_cast<const tsp_SharedGate*>(e.arg)->name_;
  auto* lock = reinterpret_cast<const tsp_Lock*>(p);
  if (lock->magic_ == kTspLockMagic) return lock->name_;
  auto* pool = reinterpret_cast<const mman_Pool*>(p);
  if (pool->lock_.magic_ == kTspLockMagic) return "pool " + std::to_string(pool->element_size_);
  return "?";
}

std::vector<std::string> Registrations() {
  std::vector<std::string> r;
  for (int i = 1; i < gQlibcAtExitTable.count; ++i) r.push_back(Describe(gQlibcAtExitTable.entries[i]));
  return r;
}

TEST(AplStaticInit, BuildsEveryObjectInOrderAndSharedPoolsOnce) {
  gQlibcAtExitTable.count = 1;
  apl_BuildStaticObjects();
  const std::vector<std::string> want = {
      // the shared pools, built by the first module initialiser's prologue
      "pool 1", "pool 112", "pool 32", "pool 208", "pool 64", "pool 104", "pool 2176",
      "pool 8432", "pool 160",
      // both mid-level managers, on the first use of one
      "mid 8192", "mid 10240", "CCTest cache", "pool 32", "pool 24", "Dbg lock",
      "atexit() mutex", "locks-held-context", "x86 Unaligned Atomic oper", "Personality lock",
      "Substituted FS paths list lock", "Overridden executables list lock",
      "VFS path traversal resources pool lock", "pool 4144", "pool 4104", "pool 9048",
      "pool 4104", "Reserved FDs list lock", "Guest memory manager lock",
      "trace sink", "LDT lock", "LDT object", "Ordered LD/ST", "LD/ST overflow buffer",
      "pool 2752", "pool 72", "pool 16",
      "low-level manager", "Low level memory manager lock", "Host stacks manager lock",
      "Region Transmitter lock",
      "Profiler buffer lock", "tcache-context", "Translation cache access lock",
      "Translation cache drive out lock"};
  EXPECT_EQ(Registrations(), want);
  // Reaching the shared pools again builds nothing.
  int count = gQlibcAtExitTable.count;
  mman_BuildSharedPools();
  EXPECT_EQ(mman_GetSharedPool(kMmanPoolSigState)->element_size_, 8432u);
  EXPECT_EQ(gQlibcAtExitTable.count, count);

  // Every named lock with its class; the lock's own name and its class name differ.
  const std::map<std::string, std::pair<const tsp_Lock*, tsp_LockClass>> locks = {
      {"CCTest cache", {&gAplCCTestLock, kCCTest}},
      {"Dbg lock", {&gAplDbgLock, kDbg}},
      {"x86 Unaligned Atomic oper", {&gAplUnalignedAtomicLock, kMemopExclusive}},
      {"Personality lock", {&gAplPersonalityLock, kPersonality}},
      {"Substituted FS paths list lock", {&gAplSubstitutedPathsLock, kSubstitutedFSPaths}},
      {"Overridden executables list lock", {&gAplOverriddenExecutablesLock, kOverriddenExecutablesList}},
      {"Reserved FDs list lock", {&gAplReservedFdsLock, kHiFd}},
      {"LDT lock", {&gAplLdtLock, kLDT}},
      {"Low level memory manager lock", {&gMmanLowLevelLock, kMmanLowLevel}},
      {"Region Transmitter lock", {&gAplRgnTransmitterLock, kRgnTransmitter}},
      {"Translation cache access lock", {&gAplTCAccessLock, kTCAccess}},
      {"Translation cache drive out lock", {&gAplTCRemoveLock, kTCRemove}},
      {"Profiler buffer lock", {&gAplProfilerBufferLock, kProfilerBuffer}},
      {"Host stacks manager lock", {&gMmanHostStacksManager.lock_, kHostStacksMgr}},
      {"LD/ST overflow buffer", {&gAplLdStOverflowLock, kLdStOverflowBuf}},
      {"Ordered LD/ST", {&gAplOrderedLdStLock, kLdStOverflowBuf}},
      {"VFS path traversal resources pool lock", {&gAplPathTraversalPoolLock, kPathTraversalResourcesPool}},
      {"Guest memory manager lock", {&gAplGuestMmanLock, kGuestMman}},
      {"atexit() mutex", {&gTspAtExitLock, kAtExit}},
  };
  EXPECT_EQ(locks.size(), 19u);
  for (const auto& [name, l] : locks) {
    EXPECT_STREQ(l.first->name_, name.c_str());
    EXPECT_EQ(l.first->class_, l.second) << name;
    EXPECT_EQ(l.first->futex_flags_, 0x80u) << name;
    EXPECT_EQ(l.first->reserved_, -1) << name;
    EXPECT_EQ(l.first->magic_, kTspLockMagic) << name;
    EXPECT_EQ(l.first->next_ticket_, l.first->now_serving_) << name;
  }
  for (const tsp_SharedGate* g : {&gTspLocksHeldContext, &gAplTcacheContext}) {
    EXPECT_EQ(g->count_, 0);
    EXPECT_EQ(g->futex_flags_, 0x80u);
    EXPECT_EQ(g->saved_, -1);
  }
  EXPECT_EQ(gAplLowLevelManager, mman_GetLowLevelManager());
  EXPECT_EQ(gAplAreaSize, 0x2000000u);
  EXPECT_EQ(gAplPoolUnits, mman_GetMidLevelManager(10240));
  EXPECT_EQ(gAplFsRootStorageUnits, mman_GetMidLevelManager(8192));
  EXPECT_EQ(gAplPoolUnits->first_unit_offset_, 2048u);
  EXPECT_EQ(gAplFsRootStorageUnits->first_unit_offset_, 8192u);
  EXPECT_EQ(gMmanHostStacksManager.head_, 0u);
  EXPECT_EQ(gAplLdt.lock_, &gAplLdtLock);
  EXPECT_FALSE(gLkvStraceConfig.enabled_);
  EXPECT_TRUE(gLkvStraceConfig.print_pid_);
  EXPECT_EQ(gLkvStraceConfig.fd_, 2);
  EXPECT_EQ(gLkvStraceConfig.npatterns_, 0u);
}

// At exit the trace sink closes a descriptor opened for a trace file, never the error
// stream.
TEST(AplStaticInit, TraceSinkClosesItsFileButNotTheErrorStream) {
  lkv_StraceConfig sink = {};
  sink.enabled_ = sink.print_pid_ = true;
  sink.fd_ = 2;
  apl_CloseTraceSink(&sink);
  EXPECT_NE(fcntl(2, F_GETFD), -1);
  int fd = open("/proc/self/exe", O_RDONLY);
  ASSERT_GE(fd, 0);
  sink.fd_ = fd;
  apl_CloseTraceSink(&sink);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
