// Ordered ticket locks, the shared gates and the lock-order matrix.
#include "tsp/tsp_model.h"
#include "tsp/tsp_pair.h"

#include "option/option.h"
#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

namespace {

constexpr long kFutexWaitBitset = 9;
constexpr long kFutexWakeBitset = 10;
constexpr long kFutexWakeAll = 0x7fffffff;
// The futex bits of a gate's word: threads waiting to enter, and its closer waiting for the
// holders to leave. A leaver wakes only the closer.
constexpr uint32_t kGateEntrants = 1, kGateCloser = 2;

tsp_HeldLock* HeldLocks(uintptr_t block) {
  return reinterpret_cast<tsp_HeldLock*>(block + kTspHeldLocksOffset);
}

uint32_t& HeldLockCount(uintptr_t block) {
  return *reinterpret_cast<uint32_t*>(block + kTspHeldLockCountOffset);
}

// Futex errors are not checked: every caller reads its word again after the call.
void FutexWait(void* word, uint32_t flags, uint32_t expected, uint32_t bitset) {
  qlibc_syscall6(QLIBC_SYS_futex, reinterpret_cast<long>(word), kFutexWaitBitset | flags,
                 long(expected), 0, 0, long(bitset));
}

void FutexWake(void* word, uint32_t flags, uint32_t bitset) {
  qlibc_syscall6(QLIBC_SYS_futex, reinterpret_cast<long>(word), kFutexWakeBitset | flags,
                 kFutexWakeAll, 0, 0, long(bitset));
}

const char* ClassName(int32_t cls) {
  return uint32_t(cls) < uint32_t(kTspLockClassCount) ? kTspLockClasses[cls].name : "?";
}

void PrintPushedLocks(const tsp_HeldLock* held, uint32_t count) {
  qlog_Print("Pushed locks:\n");
  for (uint32_t i = 0; i < count; ++i) {
    if (held[i].line == -1) continue;
    qlog_Print("%s - %s:%d\n", ClassName(held[i].lock ? *held[i].lock : -1), held[i].file,
               held[i].line);
  }
}

// A report from inside the exit that an earlier report started (the fatal path takes the
// at-exit lock, which may itself break the order or overflow the record) would recurse
// until the stack runs out: the second one ends the process at once.
[[noreturn]] void LockFatal(int line, const char* message) {
  static int reporting;
  if (__atomic_exchange_n(&reporting, 1, __ATOMIC_SEQ_CST) != 0) {
    qlog_Print("\n%s\n", message);
    for (;;) qlibc_syscall1(QLIBC_SYS_exit_group, 1);
  }
  zor_Error("tsp_model", line, "%s", message);
}

}  // namespace

#define TSP_CLASS_INFO(id, name, kind) {name, kind},
#define TSP_CLASS_GRAPH_NAME(id, name, kind) #id,

extern "C" {

constexpr tsp_LockClassInfo kTspLockClasses[kTspLockClassCount] = {
    TSP_LOCK_CLASSES(TSP_CLASS_INFO)};
const char* const kTspLockClassGraphNames[kTspLockClassCount] = {
    TSP_LOCK_CLASSES(TSP_CLASS_GRAPH_NAME)};

constexpr tsp_LockOrderEdge kTspLockOrderEdges[kTspLockOrderEdgeCount] = {
    {kRoot, kHostStacksMgr},
    {kHostStacksMgr, kMmanLowLevel},
    {kRoot, kHiFd},
    {kRoot, kRLimit},
    {kRoot, kSigHandlers},
    {kRoot, kGuestMman},
    {kGuestMman, kRLimit},
    {kTCRemove, kGuestMman},
    {kGuestMman, kTCAccess},
    {kGuestMman, kMmanPool},
    {kGuestMman, kHostStacksMgr},
    {kRoot, kOverriddenExecutablesList},
    {kRoot, kSubstitutedFSPaths},
    {kSubstitutedFSPaths, kHiFd},
    {kRoot, kFSRootInfo},
    {kRoot, kPathTraversalResourcesPool},
    {kPathTraversalResourcesPool, kMmanPool},
    {kRoot, kTCAccess},
    {kRoot, kTCRemove},
    {kTCRemove, kTCAccess},
    {kTCRemove, kRLimit},
    {kTCRemove, kSigHandlers},
    {kTCRemove, kFSRootInfo},
    {kTCRemove, kHostStacksMgr},
    {kTCAccess, kHostStacksMgr},
    {kHostStacksMgr, kRLimit},
    {kHostStacksMgr, kSigHandlers},
    {kHostStacksMgr, kFSRootInfo},
    {kRoot, kLDT},
    {kGuestMman, kLDT},
    {kLDT, kMmanPool},
    {kLDT, kTCAccess},
    {kRoot, kMmanLowLevel},
    {kRoot, kMmanMidLevel},
    {kRoot, kMmanPool},
    {kMmanPool, kMmanMidLevel},
    {kMmanMidLevel, kMmanLowLevel},
    {kRLimit, kMmanPool},
    {kSigHandlers, kMmanPool},
    {kFSRootInfo, kMmanPool},
    {kRoot, kProfilerBuffer},
    {kRoot, kPersonality},
    {kFSRootInfo, kFSRootInfoStorage},
    {kFSRootInfo, kMmanMidLevel},
    {kFSRootInfo, kHiFd},
    {kRoot, kRgnTransmitter},
    {kRoot, kMemopExclusive},
    {kMemopExclusive, kTCAccess},
    {kRoot, kQccChannel},
    {kTCRemove, kQccChannel},
    {kGuestMman, kQccChannel},
    {kRoot, kLdStOverflowBuf},
    {kTCAccess, kCCTest},
    {kCCTest, kMmanPool},
    {kTCAccess, kPhysProt},
    {kPhysProt, kSPTLocal},
    {kX86Ioapic, kX86Lapic},
    {kX86Pm, kX86Ioapic},
};

uint8_t tsp_LockOrderMatrix[kTspLockClassCount][kTspLockClassCount];
int32_t gTspDriveOutHolders;
tsp_SharedGate gTspLocksHeldContext;

}  // extern "C"

namespace {
// Every edge names two classes in range and is listed once.
constexpr bool EdgesAreValid() {
  for (int i = 0; i < kTspLockOrderEdgeCount; ++i) {
    const tsp_LockOrderEdge& e = kTspLockOrderEdges[i];
    if (e.held < 0 || e.held >= kTspLockClassCount || e.next < 0 || e.next >= kTspLockClassCount)
      return false;
    for (int j = 0; j < i; ++j)
      if (kTspLockOrderEdges[j].held == e.held && kTspLockOrderEdges[j].next == e.next)
        return false;
  }
  return true;
}
static_assert(EdgesAreValid());
static_assert(sizeof kTspLockOrderEdges / sizeof kTspLockOrderEdges[0] == 58);
}  // namespace

namespace {

// The order matrix from an edge table and the kind rule, closed transitively. The real
// tables' matrix is made at compile time; the start-up only copies it.
template <typename Matrix>
constexpr void BuildOrder(const tsp_LockOrderEdge* edges, int edge_count,
                          const tsp_LockClassInfo* classes, Matrix& matrix) {
  constexpr int n = kTspLockClassCount;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) matrix[i][j] = 0;
  for (int e = 0; e < edge_count; ++e) matrix[edges[e].held][edges[e].next] = 1;
  for (int i = 0; i < n; ++i) {
    if (classes[i].kind == 0) continue;
    for (int j = 1; j < n; ++j)
      if (classes[j].kind < classes[i].kind) matrix[j][i] = 1;
  }
  // Warshall's closure; a row that cannot reach k gains nothing through it.
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < n; ++i) {
      if (!matrix[i][k]) continue;
      for (int j = 0; j < n; ++j) matrix[i][j] |= matrix[k][j];
    }
}

struct OrderMatrix {
  uint8_t m_[kTspLockClassCount][kTspLockClassCount];
};

constexpr OrderMatrix MakeBuiltOrder() {
  OrderMatrix o{};
  BuildOrder(kTspLockOrderEdges, kTspLockOrderEdgeCount, kTspLockClasses, o.m_);
  return o;
}

constexpr OrderMatrix kBuiltOrder = MakeBuiltOrder();

}  // namespace

void tsp_Lock::construct(tsp_LockClass cls, const char* name) {
  next_ticket_ = 0;
  now_serving_ = 0;
  futex_flags_ = kTspFutexPrivate;
  class_ = cls;
  reserved_ = -1;
  __builtin_memset(name_, 0, sizeof name_);
  for (size_t i = 0; name != nullptr && name[i] != 0 && i + 1 < sizeof name_; ++i) name_[i] = name[i];
  magic_ = kTspLockMagic;
}

void tsp_SharedGate::construct(const char* name) {
  count_ = 0;
  futex_flags_ = kTspFutexPrivate;
  saved_ = -1;
  name_ = name;
}

namespace {

// One try at entering a gate as a sharer: false while it is closed (a negative count, the
// value seen left in *seen) or when another sharer's entry or the closer raced with ours.
inline __attribute__((always_inline)) bool TryEnterShared(tsp_SharedGate* gate, int32_t* seen) {
  int32_t c = __atomic_load_n(&gate->count_, __ATOMIC_SEQ_CST);
  *seen = c;
  return c >= 0 && __atomic_compare_exchange_n(&gate->count_, &c, c + 1, false, __ATOMIC_SEQ_CST,
                                               __ATOMIC_SEQ_CST);
}

}  // namespace

extern "C" {

void tsp_GateEnterShared(tsp_SharedGate* gate) {
  int32_t c;
  while (!TryEnterShared(gate, &c))
    if (c < 0) FutexWait(&gate->count_, gate->futex_flags_, uint32_t(c), kGateEntrants);
}

void tsp_GateLeaveShared(tsp_SharedGate* gate) {
  if (__atomic_sub_fetch(&gate->count_, 1, __ATOMIC_SEQ_CST) < 0)
    FutexWake(&gate->count_, gate->futex_flags_, kGateCloser);
}

void tsp_GateAwaitLeaving(tsp_SharedGate* gate) {
  const int32_t c = __atomic_load_n(&gate->count_, __ATOMIC_SEQ_CST);
  if (c >= 0 || c + __atomic_load_n(&gate->saved_, __ATOMIC_SEQ_CST) < 1) return;
  FutexWait(&gate->count_, gate->futex_flags_, uint32_t(c), kGateCloser);
}

void tsp_GateClose(tsp_SharedGate* gate) {
  int32_t c = __atomic_load_n(&gate->count_, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(&gate->count_, &c, -1, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
  }
  __atomic_store_n(&gate->saved_, c + 1, __ATOMIC_SEQ_CST);
}

int32_t tsp_GateHoldersInside(const tsp_SharedGate* gate) {
  return __atomic_load_n(&gate->count_, __ATOMIC_SEQ_CST) +
         __atomic_load_n(&gate->saved_, __ATOMIC_SEQ_CST);
}

void tsp_GateReopen(tsp_SharedGate* gate) {
  int32_t saved = __atomic_load_n(&gate->saved_, __ATOMIC_SEQ_CST);
  int32_t c = __atomic_load_n(&gate->count_, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(&gate->count_, &c, c + saved, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
  }
  __atomic_store_n(&gate->saved_, -1, __ATOMIC_SEQ_CST);
  FutexWake(&gate->count_, gate->futex_flags_, ~0u);
}

void tsp_EnterLocksHeldContext() { tsp_GateEnterShared(&gTspLocksHeldContext); }
void tsp_LeaveLocksHeldContext() { tsp_GateLeaveShared(&gTspLocksHeldContext); }

bool tsp_IsAnyLockHeld() { return HeldLockCount(qlibc_CurrentThreadBlock()) != 0; }

}  // extern "C"

namespace {

// The rare paths of taking and releasing a lock, out of line so that the common path needs
// few registers.
[[noreturn]] __attribute__((noinline, cold)) void BadClass(tsp_Lock* lock, const char* file, int line) {
  zor_Error("tsp_model", 310, "ZOR: assertion \"lock class is valid\" failed.\n"
            "Lock at %p taken at %s:%d has the bad class %d.\n", static_cast<void*>(lock),
            file, line, lock->class_);
}

[[noreturn]] __attribute__((noinline, cold)) void OrderOrCapacityFault(const tsp_HeldLock* held, uint32_t count,
                                                                       int32_t next, const char* file, int line) {
  const int32_t last = *held[count - 1].lock;
  if (!tsp_LockOrderMatrix[last][next]) {
    qlog_Print("Locking order error at %s:%d: attempted to take '%s' after '%s'.\n", file,
               line, ClassName(next), ClassName(last));
    PrintPushedLocks(held, count);
    LockFatal(338, "Locked order error.");
  }
  qlog_Print("Too many locks held at %s:%d: cannot take '%s' while %u are held.\n", file,
             line, ClassName(next), count);
  PrintPushedLocks(held, count);
  LockFatal(345, "Held-lock record is full.");
}

__attribute__((noinline)) void WaitForTurn(tsp_Lock* lock, uint32_t ticket) {
  for (;;) {
    uint32_t serving = __atomic_load_n(&lock->now_serving_, __ATOMIC_SEQ_CST);
    if (serving == ticket) return;
    FutexWait(&lock->now_serving_, lock->futex_flags_, serving, 1u << (ticket % 32));
  }
}

// Records the lock (of class cls) as held, the n-th, and waits for its turn.
inline __attribute__((always_inline)) void TakeTicket(tsp_Lock* lock, int32_t cls, uintptr_t block,
                                                      uint32_t n, const char* file, int line) {
  HeldLocks(block)[n] = {&lock->class_, file, line};
  HeldLockCount(block) = n + 1;
  if (cls == kTCRemove) __atomic_add_fetch(&gTspDriveOutHolders, 1, __ATOMIC_SEQ_CST);
  const uint32_t ticket = __atomic_fetch_add(&lock->next_ticket_, 1u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&lock->now_serving_, __ATOMIC_SEQ_CST) != ticket) WaitForTurn(lock, ticket);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// The first lock a thread takes enters the locks-held context before it. While the gate is
// open that is one compare-and-swap, done inline; this path waits while a fork keeps the
// gate closed (or retries a lost race), out of line so that the common path saves no
// registers.
__attribute__((noinline)) void EnterFirstSlow(tsp_Lock* lock, const char* file, int line) {
  tsp_EnterLocksHeldContext();
  TakeTicket(lock, lock->class_, qlibc_CurrentThreadBlock(), 0, file, line);
}

inline __attribute__((always_inline)) bool TryEnterLocksHeldContext() {
  int32_t seen;
  return TryEnterShared(&gTspLocksHeldContext, &seen);
}

[[noreturn]] __attribute__((noinline, cold)) void ReleaseWithoutHeldLock(const tsp_Lock* lock) {
  zor_Error("tsp_model", 372, "ZOR: assertion \"held_lock_count_ > 0\" failed.\n"
            "Release of '%s' without a held lock.\n", lock->name_);
}

// Gives back the lock the thread took last, the n-th in its record (n > 0), and returns the
// ticket it now serves; a waiter for that ticket is woken by WakeWaiter.
inline __attribute__((always_inline)) uint32_t ReleaseHeld(tsp_Lock* lock, uintptr_t block, uint32_t n) {
  // Only the holder writes now_serving_. The release store orders the critical section
  // before it, and the later load of next_ticket_ (acquire, after a release store) cannot
  // pass it: a waiter that took its ticket before this load is seen and woken, one that
  // took it after reads the new now_serving_ and does not sleep.
  const uint32_t serving = __atomic_load_n(&lock->now_serving_, __ATOMIC_RELAXED) + 1;
  __atomic_store_n(&lock->now_serving_, serving, __ATOMIC_SEQ_CST);
  if (lock->class_ == kTCRemove) __atomic_sub_fetch(&gTspDriveOutHolders, 1, __ATOMIC_SEQ_CST);
  if (n == 1) tsp_GateLeaveShared(&gTspLocksHeldContext);
  HeldLockCount(block) = n - 1;
  // Readers go no further than the count; the line marks the entry free for one that
  // reads a record while its owner changes it.
  HeldLocks(block)[n - 1].line = -1;
  return serving;
}

inline __attribute__((always_inline)) bool HasWaiter(const tsp_Lock* lock, uint32_t serving) {
  return __atomic_load_n(&lock->next_ticket_, __ATOMIC_SEQ_CST) != serving;
}

void WakeWaiter(tsp_Lock* lock, uint32_t serving) {
  FutexWake(&lock->now_serving_, lock->futex_flags_, 1u << (serving % 32));
}

// Both wake-ups of a pair's release come after both releases, out of line, so that the
// common path saves no registers.
__attribute__((noinline)) void WakePairWaiters(tsp_Lock* first, uint32_t s1, bool w1, tsp_Lock* second,
                                               uint32_t s2, bool w2) {
  if (w2) WakeWaiter(second, s2);
  if (w1) WakeWaiter(first, s1);
}

}  // namespace

extern "C" {

void tsp_AcquireLock(tsp_Lock* lock, const char* file, int line) {
  const int32_t next = lock->class_;
  if (uint32_t(next) >= uint32_t(kTspLockClassCount)) BadClass(lock, file, line);
  const uintptr_t block = qlibc_CurrentThreadBlock();
  const uint32_t n = HeldLockCount(block);
  if (n != 0) {
    // The record has room for a fixed number of locks; one more would overwrite the
    // count and the fields after it.
    const tsp_HeldLock* held = HeldLocks(block);
    if (!tsp_LockOrderMatrix[*held[n - 1].lock][next] || n >= kTspHeldLockCapacity)
      OrderOrCapacityFault(held, n, next, file, line);
  } else if (!TryEnterLocksHeldContext()) {
    EnterFirstSlow(lock, file, line);
    return;
  }
  TakeTicket(lock, next, block, n, file, line);
}

void tsp_ReleaseLock(tsp_Lock* lock) {
  const uintptr_t block = qlibc_CurrentThreadBlock();
  // Popping an empty record would write below it.
  const uint32_t n = HeldLockCount(block);
  if (n == 0) ReleaseWithoutHeldLock(lock);
  const uint32_t serving = ReleaseHeld(lock, block, n);
  if (HasWaiter(lock, serving)) WakeWaiter(lock, serving);
}

void tsp_AcquireLockPair(tsp_Lock* first, tsp_Lock* second, const char* file, int line) {
  const int32_t c1 = first->class_, c2 = second->class_;
  if (uint32_t(c1) >= uint32_t(kTspLockClassCount)) BadClass(first, file, line);
  if (uint32_t(c2) >= uint32_t(kTspLockClassCount)) BadClass(second, file, line);
  const uintptr_t block = qlibc_CurrentThreadBlock();
  const uint32_t n = HeldLockCount(block);
  const tsp_HeldLock* held = HeldLocks(block);
  if (n != 0) {
    if (!tsp_LockOrderMatrix[*held[n - 1].lock][c1] || n >= kTspHeldLockCapacity)
      OrderOrCapacityFault(held, n, c1, file, line);
  } else if (!TryEnterLocksHeldContext()) {
    EnterFirstSlow(first, file, line);
    tsp_AcquireLock(second, file, line);
    return;
  }
  TakeTicket(first, c1, block, n, file, line);
  if (!tsp_LockOrderMatrix[c1][c2] || n + 1 >= kTspHeldLockCapacity)
    OrderOrCapacityFault(held, n + 1, c2, file, line);
  TakeTicket(second, c2, block, n + 1, file, line);
}

void tsp_ReleaseLockPair(tsp_Lock* first, tsp_Lock* second) {
  const uintptr_t block = qlibc_CurrentThreadBlock();
  const uint32_t n = HeldLockCount(block);
  if (n < 2) ReleaseWithoutHeldLock(n == 0 ? second : first);
  const uint32_t s2 = ReleaseHeld(second, block, n);
  const uint32_t s1 = ReleaseHeld(first, block, n - 1);
  const bool w2 = HasWaiter(second, s2), w1 = HasWaiter(first, s1);
  if (w1 || w2) WakePairWaiters(first, s1, w1, second, s2, w2);
}

void tsp_BuildLockOrderMatrix(const tsp_LockOrderEdge* edges, int edge_count,
                              const tsp_LockClassInfo* classes,
                              uint8_t matrix[kTspLockClassCount][kTspLockClassCount]) {
  BuildOrder(edges, edge_count, classes, matrix);
}

void tsp_CheckLockOrderMatrix(const tsp_LockClassInfo* classes,
                              const uint8_t matrix[kTspLockClassCount][kTspLockClassCount]) {
  for (int c = 0; c < kTspLockClassCount; ++c) {
    const char* name = classes[c].name;
    if ((matrix[0][c] || matrix[c][0]) && c != kRoot)
      zor_Error("tsp_model", 162, "Exclusive order place reachable from \"%s\".\n", name);
    if (matrix[c][kRoot])
      zor_Error("tsp_model", 168, "Root order place reachable from \"%s\".\n", name);
    if (c != kRoot && matrix[c][kTCRemove])
      zor_Error("tsp_model", 182, "Tcache driveout order place reachable from \"%s\".\n", name);
    if (matrix[c][c]) zor_Error("tsp_model", 188, "Has cycle on \"%s\".\n", name);
  }
}

bool tsp_WriteLockOrderGraph(const char* path) {
  qlibc_FILE* f = qlibc_fopen(path, "w");
  if (f == nullptr) return false;
  qlibc_fprintf(f, "digraph partially_ordered_graph {\n");
  for (const tsp_LockOrderEdge& e : kTspLockOrderEdges)
    qlibc_fprintf(f, "%s -> %s;\n", kTspLockClassGraphNames[e.held],
                  kTspLockClassGraphNames[e.next]);
  qlibc_fprintf(f, "}");
  qlibc_fclose(f);
  return true;
}

tsp_Lock gTspAtExitLock;

void tsp_BuildAtExitLock() {
  gTspAtExitLock.construct(kAtExit, "atexit() mutex");
  qlibc_atexit([](void*) {}, &gTspAtExitLock, nullptr);
  gQlibcAtExitLockHooks = {
      [](const char* file, int line) { tsp_AcquireLock(&gTspAtExitLock, file, line); },
      [] { tsp_ReleaseLock(&gTspAtExitLock); }};
}

void tsp_SetUpLockOrder() {
  qlibc_memcpy(tsp_LockOrderMatrix, kBuiltOrder.m_, sizeof tsp_LockOrderMatrix);
  tsp_CheckLockOrderMatrix(kTspLockClasses, tsp_LockOrderMatrix);
  if (option_IsStringValueSet(OPTION_ID_locks_graph_filename) &&
      !tsp_WriteLockOrderGraph(option_GetStringValue(OPTION_ID_locks_graph_filename)))
    qlog_Print("Cannot write the lock-order graph to %s\n",
               option_GetStringValue(OPTION_ID_locks_graph_filename));
}

}  // extern "C"
