// The ordered locks: the lock-order matrix against a reachability recount, the start-up
// checks with the real table and with broken ones, the order report, the held-lock record,
// ticket hand-over under contention and real futex sleeps.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "mman/mman_hoststack.h"
#include "option/option.h"
#include "qlibc/qlibc_exit.h"
#include "tests/support/zt_block.h"
#include "tests/support/zt_child.h"
#include "tsp/tsp_model.h"
#include "tsp/tsp_pair.h"
#include "tests/support/zt_golden.h"

namespace {

constexpr int kN = kTspLockClassCount;
typedef uint8_t Matrix[kN][kN];

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Which classes a class reaches by one or more steps over the edges and the kind rule,
// found by a walk from each class rather than by the closure the runtime computes.
void Reachability(const std::vector<tsp_LockOrderEdge>& edges, Matrix out) {
  bool step[kN][kN] = {};
  for (const tsp_LockOrderEdge& e : edges) step[e.held][e.next] = true;
  for (int i = 0; i < kN; ++i)
    for (int j = 1; j < kN; ++j)
      if (kTspLockClasses[j].kind < kTspLockClasses[i].kind) step[j][i] = true;
  for (int from = 0; from < kN; ++from) {
    bool seen[kN] = {};
    std::vector<int> work = {from};
    while (!work.empty()) {
      int c = work.back();
      work.pop_back();
      for (int n = 0; n < kN; ++n)
        if (step[c][n] && !seen[n]) {
          seen[n] = true;
          work.push_back(n);
        }
    }
    for (int n = 0; n < kN; ++n) out[from][n] = seen[n];
  }
}

std::vector<tsp_LockOrderEdge> RealEdges() {
  return std::vector<tsp_LockOrderEdge>(kTspLockOrderEdges,
                                        kTspLockOrderEdges + kTspLockOrderEdgeCount);
}

uint32_t HeldCount() {
  return *reinterpret_cast<uint32_t*>(mman_CurrentHostStack() + kHostStackHeldLockCountOffset);
}

const tsp_HeldLock* Held() {
  return reinterpret_cast<const tsp_HeldLock*>(mman_CurrentHostStack() + kHostStackHeldLocksOffset);
}

long Tid() { return syscall(SYS_gettid); }

// The scheduler state and the CPU time (user + system ticks) of a thread of this process.
struct TaskStat {
  char state = '?';
  long ticks = -1;
};
TaskStat ReadTaskStat(long tid) {
  std::string s = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  TaskStat t;
  size_t p = s.rfind(')');
  if (p == std::string::npos) return t;
  std::istringstream in(s.substr(p + 2));
  std::string field[13];
  for (std::string& f : field) in >> f;
  t.state = field[0].empty() ? '?' : field[0][0];
  t.ticks = atol(field[11].c_str()) + atol(field[12].c_str());
  return t;
}

void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

class TspModel : public zt::Test {
 protected:
  void SetUp() override {
    tsp_SetUpLockOrder();
    // The fatal path takes it on the way out, under whatever the test holds.
    tsp_BuildAtExitLock();
  }
};

TEST_F(TspModel, ClassTableAndLockLayout) {
  EXPECT_STREQ(kTspLockClasses[kAtExit].name, "AtExit lock");
  EXPECT_EQ(kTspLockClasses[kSerialPort].kind, 3);
  EXPECT_STREQ(kTspLockClassGraphNames[kFSRootInfoStorage], "kFSRootInfoStorage");
  tsp_Lock l;
  memset(&l, 0x5a, sizeof l);
  l.construct(kHostStacksMgr, "Host stacks manager lock");
  EXPECT_EQ(l.next_ticket_, 0u);
  EXPECT_EQ(l.now_serving_, 0u);
  EXPECT_EQ(l.futex_flags_, 0x80u);
  EXPECT_EQ(l.class_, kHostStacksMgr);
  EXPECT_EQ(l.reserved_, -1);
  EXPECT_STREQ(l.name_, "Host stacks manager lock");
  EXPECT_EQ(l.magic_, 0x74fc511au);
  // A name longer than the field is cut, and still ends in a NUL.
  l.construct(kRoot, std::string(100, 'x').c_str());
  EXPECT_EQ(strlen(l.name_), 63u);
}

// The closed matrix equals a reachability recount over the same table, and the start-up
// checks accept it.
TEST_F(TspModel, RealOrderIsTheReachabilityOfTheTableAndPassesTheChecks) {
  Matrix want;
  Reachability(RealEdges(), want);
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j)
      EXPECT_EQ(tsp_LockOrderMatrix[i][j], want[i][j])
          << kTspLockClassGraphNames[i] << " -> " << kTspLockClassGraphNames[j];
  zt_ChildResult r = zt_RunChild([] {
    tsp_CheckLockOrderMatrix(kTspLockClasses, tsp_LockOrderMatrix);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(TspModel, OrderCases) {
  struct Case {
    tsp_LockClass held, next;
    bool allowed;
  } cases[] = {
      {kMmanPool, kMmanMidLevel, true},      {kMmanMidLevel, kMmanLowLevel, true},
      {kMmanPool, kMmanLowLevel, true},      {kMmanMidLevel, kMmanPool, false},
      {kMmanLowLevel, kMmanMidLevel, false}, {kHostStacksMgr, kAtExit, true},
      {kRoot, kAtExit, true},                {kExclusive, kAtExit, false},
      {kAtExit, kDbg, true},                 {kDbg, kAtExit, false},
      {kDbg, kSerialPort, true},             {kTCRemove, kMmanLowLevel, true},
      {kGuestMman, kTCRemove, false},        {kX86Pm, kX86Lapic, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tsp_LockOrderMatrix[c.held][c.next] != 0, c.allowed)
        << kTspLockClassGraphNames[c.held] << " -> " << kTspLockClassGraphNames[c.next];
  for (int i = 0; i < kN; ++i) EXPECT_EQ(tsp_LockOrderMatrix[i][i], 0) << "diagonal " << i;
}

// The graph lists the table's edges with the classes' graph names. BLESS=1 rewrites the
// golden file from the output.
TEST_F(TspModel, GraphDumpMatchesGolden) {
  std::string path = zt::TempDir() + "/lock_graph.dot";
  option_StringEntry& opt = gOptionStrings[OPTION_ID_locks_graph_filename];
  opt.set = true;
  snprintf(opt.value, sizeof opt.value, "%s", path.c_str());
  tsp_SetUpLockOrder();
  opt.set = false;
  opt.value[0] = 0;
  std::string got = ReadFile(path);
  unlink(path.c_str());
  EXPECT_EQ(zt_CheckGolden(ZT_TSP_GOLDEN, got), "");
  EXPECT_EQ(got.back(), '}');
}

// Each broken table stops start-up with its check's message, naming the first class (in
// class order) at which a check fails.
TEST_F(TspModel, BrokenTablesStopStartUp) {
  struct Case {
    const char* what;
    tsp_LockOrderEdge extra;
    const char* message;
    int line;
  } cases[] = {
      {"cycle", {kMmanLowLevel, kHostStacksMgr}, "Has cycle on \"Host stacks manager lock\".", 188},
      {"root reachable", {kX86Pm, kRoot},
       "Root order place reachable from \"x86 Power Management lock\".", 168},
      {"exclusive reachable from it", {kX86Pm, kExclusive},
       "Exclusive order place reachable from \"x86 Power Management lock\".", 162},
      {"reachable from exclusive", {kExclusive, kHiFd},
       "Exclusive order place reachable from \"Reserved FDs manager lock\".", 162},
      {"drive-out reachable", {kX86Pm, kTCRemove},
       "Tcache driveout order place reachable from \"x86 Power Management lock\".", 182},
  };
  for (const Case& c : cases) {
    zt_ChildResult r = zt_RunChild([&] {
      std::vector<tsp_LockOrderEdge> edges = RealEdges();
      edges.push_back(c.extra);
      static Matrix m;
      tsp_BuildLockOrderMatrix(edges.data(), int(edges.size()), kTspLockClasses, m);
      tsp_CheckLockOrderMatrix(kTspLockClasses, m);
    });
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(zt_FatalHead(r.out), std::string("\n") + c.message + "\n\n[Pid N] zor_Error at tsp_model:" +
                                       std::to_string(c.line) + "\n")
        << c.what;
  }
}

// An acquisition against the order reports the two classes and every held lock with its
// site, oldest first.
TEST_F(TspModel, OutOfOrderAcquisitionReportsThePushedLocks) {
  zt_ChildResult r = zt_RunChild([] {
    static tsp_Lock guest, pool, mid, pool2;
    guest.construct(kGuestMman, "Guest memory manager lock");
    pool.construct(kMmanPool, "Memory pool manager lock");
    mid.construct(kMmanMidLevel, "Middle level memory manager lock");
    pool2.construct(kMmanPool, "Memory pool manager lock");
    tsp_AcquireLock(&guest, "lkv_mman", 120);
    tsp_AcquireLock(&pool, "mman_pool", 368);
    tsp_AcquireLock(&mid, "mman_midlevel", 267);
    tsp_AcquireLock(&pool2, "mman_pool", 400);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(zt_FatalHead(r.out),
            "Locking order error at mman_pool:400: attempted to take 'Memory pool manager lock' "
            "after 'Middle level memory manager lock'.\n"
            "Pushed locks:\n"
            "Guest memory manager lock - lkv_mman:120\n"
            "Memory pool manager lock - mman_pool:368\n"
            "Middle level memory manager lock - mman_midlevel:267\n"
            "\nLocked order error.\n[Pid N] zor_Error at tsp_model:338\n");
}

TEST_F(TspModel, SameClassTwiceAndNestingBeforeSetUpAreOrderErrors) {
  zt_ChildResult r = zt_RunChild([] {
    static tsp_Lock a, b;
    a.construct(kHiFd, "Reserved FDs list lock");
    b.construct(kHiFd, "Reserved FDs list lock");
    tsp_AcquireLock(&a, "one", 1);
    tsp_AcquireLock(&b, "two", 2);
  });
  EXPECT_EQ(zt_FatalHead(r.out),
            "Locking order error at two:2: attempted to take 'Reserved FDs manager lock' after "
            "'Reserved FDs manager lock'.\nPushed locks:\nReserved FDs manager lock - one:1\n"
            "\nLocked order error.\n[Pid N] zor_Error at tsp_model:338\n");
  r = zt_RunChild([] {
    memset(tsp_LockOrderMatrix, 0, sizeof tsp_LockOrderMatrix);
    static tsp_Lock a, b;
    a.construct(kMmanMidLevel, "Middle level memory manager lock");
    b.construct(kMmanLowLevel, "Low level memory manager lock");
    tsp_AcquireLock(&a, "mid", 1);
    tsp_AcquireLock(&b, "low", 2);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("attempted to take 'Low level memory manager lock' after"), std::string::npos)
      << r.out;
}

// The record: entries in acquisition order, emptied on release, the gate held while any
// lock is held, and the drive-out counter.
TEST_F(TspModel, HeldLockRecordGateAndDriveOutCounter) {
  static tsp_Lock remove, access;
  remove.construct(kTCRemove, "Translation cache drive out lock");
  access.construct(kTCAccess, "Translation cache access lock");
  gTspLocksHeldContext.construct("locks-held-context");
  EXPECT_FALSE(tsp_IsAnyLockHeld());
  tsp_AcquireLock(&remove, "tc", 10);
  EXPECT_EQ(gTspDriveOutHolders, 1);
  EXPECT_EQ(gTspLocksHeldContext.count_, 1);
  tsp_AcquireLock(&access, "tc", 11);
  EXPECT_EQ(gTspLocksHeldContext.count_, 1);
  ASSERT_EQ(HeldCount(), 2u);
  EXPECT_EQ(Held()[0].lock, &remove.class_);
  EXPECT_STREQ(Held()[1].file, "tc");
  EXPECT_EQ(Held()[1].line, 11);
  EXPECT_EQ(access.next_ticket_, access.now_serving_ + 1);
  tsp_ReleaseLock(&access);
  EXPECT_EQ(HeldCount(), 1u);
  EXPECT_EQ(Held()[1].line, -1);
  EXPECT_TRUE(tsp_IsAnyLockHeld());
  tsp_ReleaseLock(&remove);
  EXPECT_EQ(gTspDriveOutHolders, 0);
  EXPECT_EQ(gTspLocksHeldContext.count_, 0);
  EXPECT_FALSE(tsp_IsAnyLockHeld());
  EXPECT_EQ(remove.next_ticket_, remove.now_serving_);
}

// A pair leaves the record, the gate, the drive-out counter and the tickets as the two
// single acquisitions and releases do, alone and under a held lock; sleepers on either lock
// are woken by the pair's release.
TEST_F(TspModel, PairActsAsTwoSingleLocks) {
  static tsp_Lock root, remove, access;
  root.construct(kRoot, "Root");
  remove.construct(kTCRemove, "Translation cache drive out lock");
  access.construct(kTCAccess, "Translation cache access lock");
  gTspLocksHeldContext.construct("locks-held-context");
  for (bool under : {false, true}) {
    SCOPED_TRACE(under ? "under a held lock" : "alone");
    if (under) tsp_AcquireLock(&root, "outer", 1);
    const uint32_t base = under ? 1 : 0;
    tsp_AcquireLockPair(&remove, &access, "pair", 7);
    ASSERT_EQ(HeldCount(), base + 2);
    EXPECT_EQ(Held()[base].lock, &remove.class_);
    EXPECT_EQ(Held()[base + 1].lock, &access.class_);
    EXPECT_STREQ(Held()[base + 1].file, "pair");
    EXPECT_EQ(Held()[base + 1].line, 7);
    EXPECT_EQ(gTspDriveOutHolders, 1);
    EXPECT_EQ(gTspLocksHeldContext.count_, 1);
    EXPECT_EQ(remove.next_ticket_, remove.now_serving_ + 1);
    EXPECT_EQ(access.next_ticket_, access.now_serving_ + 1);
    tsp_ReleaseLockPair(&remove, &access);
    EXPECT_EQ(HeldCount(), base);
    EXPECT_EQ(Held()[base].line, -1);
    EXPECT_EQ(Held()[base + 1].line, -1);
    EXPECT_EQ(gTspDriveOutHolders, 0);
    EXPECT_EQ(gTspLocksHeldContext.count_, under ? 1 : 0);
    EXPECT_EQ(remove.next_ticket_, remove.now_serving_);
    EXPECT_EQ(access.next_ticket_, access.now_serving_);
    if (under) tsp_ReleaseLock(&root);
  }
  EXPECT_FALSE(tsp_IsAnyLockHeld());

  static std::atomic<int> done;
  static std::atomic<long> tids[2];
  done = 0;
  tsp_AcquireLockPair(&remove, &access, "holder", 1);
  zt_BlockThread t[2];
  for (intptr_t i = 0; i < 2; ++i) {
    tids[i] = 0;
    zt_StartThreadOnBlock(
        &t[i],
        [](void* p) {
          tsp_Lock* lock = p == nullptr ? &remove : &access;
          tids[p == nullptr ? 0 : 1] = Tid();
          tsp_AcquireLock(lock, "waiter", 2);
          ++done;
          tsp_ReleaseLock(lock);
        },
        reinterpret_cast<void*>(i));
  }
  while (__atomic_load_n(&remove.next_ticket_, __ATOMIC_SEQ_CST) != remove.now_serving_ + 2 ||
         __atomic_load_n(&access.next_ticket_, __ATOMIC_SEQ_CST) != access.now_serving_ + 2)
    SleepMs(1);
  SleepMs(100);
  for (auto& tid : tids) EXPECT_EQ(ReadTaskStat(tid).state, 'S');
  EXPECT_EQ(done, 0);
  tsp_ReleaseLockPair(&remove, &access);
  for (zt_BlockThread& th : t) zt_JoinThreadOnBlock(&th);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(gTspLocksHeldContext.count_, 0);
}

// Each lock of a pair is checked against the order: the first against the lock held
// before, the second against the first.
TEST_F(TspModel, PairOutOfOrderReportsThePushedLocks) {
  struct Case {
    bool outer;
    tsp_LockClass first, second;
    const char* head;
  };
  const Case cases[] = {
      {false, kTCAccess, kGuestMman,
       "Locking order error at pair:9: attempted to take 'Guest memory manager lock' after "
       "'Translation cache access lock'.\nPushed locks:\nTranslation cache access lock - pair:9\n"},
      {true, kGuestMman, kTCAccess,
       "Locking order error at pair:9: attempted to take 'Guest memory manager lock' after "
       "'Translation cache access lock'.\nPushed locks:\nTranslation cache access lock - outer:3\n"},
  };
  for (const Case& c : cases) {
    zt_ChildResult r = zt_RunChild([&] {
      static tsp_Lock outer, a, b;
      outer.construct(kTCAccess, "outer");
      a.construct(c.first, "first");
      b.construct(c.second, "second");
      if (c.outer) tsp_AcquireLock(&outer, "outer", 3);
      tsp_AcquireLockPair(&a, &b, "pair", 9);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(zt_FatalHead(r.out), std::string(c.head) + "\nLocked order error.\n[Pid N] zor_Error at tsp_model:338\n");
  }
}

// A 35th lock would run past the record: stopped, with the list of what is held. A release
// with nothing held is stopped too.
TEST_F(TspModel, RecordOverflowAndStrayReleaseAreFatal) {
  zt_ChildResult r = zt_RunChild([] {
    memset(tsp_LockOrderMatrix, 1, sizeof tsp_LockOrderMatrix);
    static tsp_Lock locks[kHostStackHeldLockCapacity + 1];
    for (uint32_t i = 0; i <= kHostStackHeldLockCapacity; ++i) {
      locks[i].construct(kRoot, "nested");
      tsp_AcquireLock(&locks[i], "deep", int(i));
    }
  });
  EXPECT_EQ(r.status, 1);
  std::string head = zt_FatalHead(r.out);
  EXPECT_EQ(head.substr(0, head.find('\n') + 1),
            "Too many locks held at deep:34: cannot take 'Root' while 34 are held.\n");
  EXPECT_NE(head.find("Root - deep:33\n\nHeld-lock record is full.\n[Pid N] zor_Error at tsp_model:345\n"),
            std::string::npos)
      << head;
  r = zt_RunChild([] {
    static tsp_Lock l;
    l.construct(kRoot, "stray");
    tsp_ReleaseLock(&l);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Release of 'stray' without a held lock."), std::string::npos) << r.out;
}

// Eight threads, each adding to plain counters under one lock: nothing is lost, and the
// lock ends free with every ticket served.
TEST_F(TspModel, EightThreadsCountExactly) {
  constexpr int kThreads = 8, kIters = 20000;
  static tsp_Lock lock;
  static uint64_t counter, pairs;
  lock.construct(kRoot, "stress");
  counter = pairs = 0;
  zt_BlockThread t[kThreads];
  for (zt_BlockThread& th : t)
    zt_StartThreadOnBlock(
        &th,
        [](void*) {
          for (int i = 0; i < kIters; ++i) {
            tsp_AcquireLock(&lock, "stress", 1);
            uint64_t c = counter;
            counter = c + 1;
            pairs += (c & 1) == 0 ? 2 : 0;
            tsp_ReleaseLock(&lock);
          }
        },
        nullptr);
  for (zt_BlockThread& th : t) zt_JoinThreadOnBlock(&th);
  EXPECT_EQ(counter, uint64_t(kThreads) * kIters);
  EXPECT_EQ(pairs, uint64_t(kThreads) * kIters);
  EXPECT_EQ(lock.next_ticket_, uint32_t(kThreads * kIters));
  EXPECT_EQ(lock.now_serving_, lock.next_ticket_);
}

// Threads that queue one after the other are served in the order they took their tickets,
// and a waiter sleeps in the kernel (state S, no CPU time) until its turn.
TEST_F(TspModel, WaitersAreServedFirstInFirstOutAndSleep) {
  constexpr int kThreads = 8;
  static tsp_Lock lock;
  static std::atomic<int> order[kThreads], served;
  static std::atomic<long> tids[kThreads];
  lock.construct(kRoot, "fifo");
  served = 0;
  tsp_AcquireLock(&lock, "holder", 1);
  zt_BlockThread t[kThreads];
  for (intptr_t i = 0; i < kThreads; ++i) {
    tids[i] = 0;
    zt_StartThreadOnBlock(
        &t[i],
        [](void* p) {
          intptr_t me = reinterpret_cast<intptr_t>(p);
          tids[me] = Tid();
          tsp_AcquireLock(&lock, "waiter", int(me));
          order[served++] = int(me);
          tsp_ReleaseLock(&lock);
        },
        reinterpret_cast<void*>(i));
    // The next thread starts only once this one holds its ticket.
    while (__atomic_load_n(&lock.next_ticket_, __ATOMIC_SEQ_CST) != uint32_t(i + 2)) SleepMs(1);
  }
  SleepMs(100);
  std::vector<TaskStat> before;
  for (auto& tid : tids) before.push_back(ReadTaskStat(tid));
  SleepMs(300);
  for (int i = 0; i < kThreads; ++i) {
    TaskStat now = ReadTaskStat(tids[i]);
    EXPECT_EQ(now.state, 'S') << "waiter " << i;
    EXPECT_LE(now.ticks - before[i].ticks, 2) << "waiter " << i << " spent CPU time waiting";
  }
  EXPECT_EQ(served, 0);
  tsp_ReleaseLock(&lock);
  for (zt_BlockThread& th : t) zt_JoinThreadOnBlock(&th);
  ASSERT_EQ(served, kThreads);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(order[i], i);
}

// A closed gate keeps a thread from taking its first lock (asleep in the kernel) until the
// gate reopens; the holders inside are counted while it is closed.
TEST_F(TspModel, ClosedGateHoldsFirstAcquisitionsBack) {
  static tsp_Lock lock;
  static std::atomic<int> stage;
  static std::atomic<long> tid;
  lock.construct(kRoot, "gated");
  gTspLocksHeldContext.construct("locks-held-context");
  stage = 0;
  tsp_GateEnterShared(&gTspLocksHeldContext);  // one holder inside when the gate closes
  tsp_GateClose(&gTspLocksHeldContext);
  EXPECT_EQ(tsp_GateHoldersInside(&gTspLocksHeldContext), 1);
  tsp_GateLeaveShared(&gTspLocksHeldContext);
  EXPECT_EQ(tsp_GateHoldersInside(&gTspLocksHeldContext), 0);
  zt_BlockThread t;
  zt_StartThreadOnBlock(
      &t,
      [](void*) {
        tid = Tid();
        stage = 1;
        tsp_AcquireLock(&lock, "gated", 1);
        stage = 2;
        tsp_ReleaseLock(&lock);
      },
      nullptr);
  while (stage == 0) SleepMs(1);
  SleepMs(200);
  EXPECT_EQ(stage, 1);
  EXPECT_EQ(ReadTaskStat(tid).state, 'S');
  tsp_GateReopen(&gTspLocksHeldContext);
  zt_JoinThreadOnBlock(&t);
  EXPECT_EQ(stage, 2);
  EXPECT_EQ(gTspLocksHeldContext.count_, 0);
  EXPECT_EQ(gTspLocksHeldContext.saved_, -1);
}

}  // namespace
