#pragma once
// The runtime's only mutual-exclusion primitive: a fair ticket lock whose waiters sleep on
// futexes, with a class per lock and a fixed partial order over the classes. Every
// acquisition is checked against the thread's most recent lock; the held locks live in the
// thread's 512 KB block, so the checker needs neither allocation nor thread-local storage.
#include <stddef.h>
#include <stdint.h>

// Lock classes: enumerator (the name the lock-order graph prints), the class name error
// reports print, and the kind (a lock of a higher kind may be taken under any class of a
// lower kind).
#define TSP_LOCK_CLASSES(X)                                                                   \
  X(kExclusive, "Exclusive", 0)                                                               \
  X(kRoot, "Root", 0)                                                                         \
  X(kHostStacksMgr, "Host stacks manager lock", 0)                                            \
  X(kHiFd, "Reserved FDs manager lock", 0)                                                    \
  X(kRLimit, "RLimit container lock", 0)                                                      \
  X(kSigHandlers, "Thread signal handlers list lock", 0)                                      \
  X(kGuestMman, "Guest memory manager lock", 0)                                               \
  X(kLDT, "LDT lock", 0)                                                                      \
  X(kOverriddenExecutablesList, "Overridden executables list lock", 0)                        \
  X(kSubstitutedFSPaths, "Substituted paths list lock", 0)                                    \
  X(kPathTraversalResourcesPool, "VFS path traversal resources pool lock", 0)                 \
  X(kFSRootInfo, "Thread's FS root description lock", 0)                                      \
  X(kFSRootInfoStorage, "Thread's FS root description storage in shared memory lock", 0)      \
  X(kTCAccess, "Translation cache access lock", 0)                                            \
  X(kTCRemove, "Translation cache drive out lock", 0)                                         \
  X(kMmanLowLevel, "Low level memory manager lock", 0)                                        \
  X(kMmanMidLevel, "Middle level memory manager lock", 0)                                     \
  X(kMmanPool, "Memory pool manager lock", 0)                                                 \
  X(kProfilerBuffer, "Profiler buffer lock", 0)                                               \
  X(kPersonality, "Personality lock", 0)                                                      \
  X(kRgnTransmitter, "Region Transmitter lock", 0)                                            \
  X(kQccChannel, "QCC channel lock", 0)                                                       \
  X(kMemopExclusive, "Exclusive memory operation lock", 0)                                    \
  X(kAtExit, "AtExit lock", 1)                                                                \
  X(kDbg, "DBG Lock", 2)                                                                      \
  X(kLdStOverflowBuf, "LD/ST overflow buffer lock", 0)                                        \
  X(kCCTest, "CCTest lock", 0)                                                                \
  X(kSerialPort, "Serial port lock", 3)                                                       \
  X(kPhysProt, "PhysProt lock", 0)                                                            \
  X(kSPTLocal, "SPT local lock", 0)                                                           \
  X(kX86Lapic, "x86 LAPIC lock", 0)                                                           \
  X(kX86Ioapic, "x86 IOAPIC lock", 0)                                                         \
  X(kX86Pm, "x86 Power Management lock", 0)

#define TSP_CLASS_ENUM(id, name, kind) id,
enum tsp_LockClass : int32_t { TSP_LOCK_CLASSES(TSP_CLASS_ENUM) kTspLockClassCount };
#undef TSP_CLASS_ENUM
static_assert(kTspLockClassCount == 33 && kAtExit == 23 && kX86Pm == 32);

struct tsp_LockClassInfo {
  const char* name;
  int32_t kind;
};

struct tsp_LockOrderEdge {
  int32_t held;
  int32_t next;
};

constexpr int kTspLockOrderEdgeCount = 58;
constexpr uint32_t kTspLockMagic = 0x74fc511a;
constexpr uint32_t kTspFutexPrivate = 0x80;

struct tsp_Lock {
  uint32_t next_ticket_;
  uint32_t now_serving_;
  uint32_t futex_flags_;
  int32_t class_;
  int32_t reserved_;
  char name_[64];
  uint32_t magic_;

  // Static storage stays trivially constructible: the static initialiser builds static
  // locks in its own order, owners build embedded ones.
  tsp_Lock() = default;
  void construct(tsp_LockClass cls, const char* name);
};
static_assert(offsetof(tsp_Lock, class_) == 12 && offsetof(tsp_Lock, magic_) == 84);

struct tsp_HeldLock {
  const int32_t* lock;  // the class field of the held lock; null when empty
  const char* file;
  int32_t line;
};
static_assert(sizeof(tsp_HeldLock) == 24);

// Each thread's held-lock record: kTspHeldLockCapacity entries, then the count of valid
// entries, at these offsets of the thread's block (qlibc_CurrentThreadBlock). The memory
// manager lays the block out and puts its fields here (mman/mman_hoststack.h checks them).
constexpr uintptr_t kTspHeldLocksOffset = 0x7d0d8;
constexpr uintptr_t kTspHeldLockCountOffset = 0x7d408;
constexpr uint32_t kTspHeldLockCapacity = 34;
static_assert(kTspHeldLocksOffset + kTspHeldLockCapacity * sizeof(tsp_HeldLock) ==
              kTspHeldLockCountOffset);

// A shared/exclusive gate: count is the number of shared holders, negative while an
// exclusive holder keeps it closed; saved keeps the holders that were inside at closing.
struct tsp_SharedGate {
  int32_t count_;
  uint32_t futex_flags_;
  int32_t saved_;
  const char* name_;

  tsp_SharedGate() = default;
  void construct(const char* name);
};

extern "C" {

extern const tsp_LockClassInfo kTspLockClasses[kTspLockClassCount];
extern const char* const kTspLockClassGraphNames[kTspLockClassCount];
extern const tsp_LockOrderEdge kTspLockOrderEdges[kTspLockOrderEdgeCount];
// [held class][new class], 1 = allowed; all 0 until the start-up set-up.
extern uint8_t tsp_LockOrderMatrix[kTspLockClassCount][kTspLockClassCount];
// Threads that hold a lock of class kTCRemove.
extern int32_t gTspDriveOutHolders;
// Held shared by every thread that holds at least one lock.
extern tsp_SharedGate gTspLocksHeldContext;

void tsp_AcquireLock(tsp_Lock* lock, const char* file, int line);
void tsp_ReleaseLock(tsp_Lock* lock);

// The runtime library's at-exit table lock, "atexit() mutex" (qlibc/qlibc_exit.h): built by
// the static initialiser, which registers it at exit in its place among the static objects
// and installs its two calls in the library.
extern tsp_Lock gTspAtExitLock;
void tsp_BuildAtExitLock();
bool tsp_IsAnyLockHeld();
void tsp_EnterLocksHeldContext();
void tsp_LeaveLocksHeldContext();

void tsp_GateEnterShared(tsp_SharedGate* gate);
void tsp_GateLeaveShared(tsp_SharedGate* gate);
// The exclusive side, for the gate's users: closing keeps new shared holders out;
// tsp_GateHoldersInside tells how many of the earlier ones are still inside.
void tsp_GateClose(tsp_SharedGate* gate);
int32_t tsp_GateHoldersInside(const tsp_SharedGate* gate);
// Sleeps until a shared holder leaves the closed gate (or none is left inside): each one
// that leaves a closed gate wakes the closer, so that it need not take turns with them.
void tsp_GateAwaitLeaving(tsp_SharedGate* gate);
void tsp_GateReopen(tsp_SharedGate* gate);

// Builds the order matrix from an edge table and the kind rule, closes it transitively,
// and checks it; a failed check is fatal. The start-up set-up passes the real tables.
void tsp_BuildLockOrderMatrix(const tsp_LockOrderEdge* edges, int edge_count,
                              const tsp_LockClassInfo* classes,
                              uint8_t matrix[kTspLockClassCount][kTspLockClassCount]);
void tsp_CheckLockOrderMatrix(const tsp_LockClassInfo* classes,
                              const uint8_t matrix[kTspLockClassCount][kTspLockClassCount]);
// Writes the edge table as a Graphviz digraph; false when the file cannot be opened.
bool tsp_WriteLockOrderGraph(const char* path);
// The start-up set-up: real tables into tsp_LockOrderMatrix, the checks, and the graph
// when the option locks_graph_filename is set.
void tsp_SetUpLockOrder();

}  // extern "C"
