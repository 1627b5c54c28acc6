#pragma once
// The runtime's static objects and the ordered initialiser that builds them. Objects whose
// owning subsystem does not exist yet are kept here, each marked with its owner, which
// takes it over (storage and builder) when it lands.
#include <stdint.h>

#include "mman/mman_area.h"
#include "mman/mman_pool.h"
#include "tsp/tsp_model.h"

// The LDT object (owner: kernel virtualisation). Only what the per-thread blocks need of it
// so far: the default selectors of the four GDT records.
struct lkv_LdtNode;
struct apl_LdtObject {
  tsp_Lock* lock_;
  uint16_t default_selectors_[4];
  lkv_LdtNode* list_;  // the process's LDT entries, under lock_
};

// The system-call tracer's configuration (owner: kernel virtualisation, lkv/lkv_strace.h,
// which declares the object): built with the other static objects so that its at-exit
// entry keeps its place among theirs.
struct lkv_StraceConfig {
  bool enabled_;
  bool print_pid_;  // only ever set to true (fork, thread start), so no lock is needed
  int32_t fd_;
  uint32_t npatterns_;        // 0: every call is traced
  uint32_t pattern_rows_[64];  // description-table rows of the traced calls
};

struct apl_ModuleInit {
  const char* module;
  void (*init)();
};

extern "C" {

// Memory-manager bookkeeping.
extern mman_LowLevelManager* gAplLowLevelManager;
extern uint64_t gAplAreaSize;
extern mman_MidLevelManager* gAplPoolUnits;            // 10240-byte units: pool chunks
extern mman_MidLevelManager* gAplFsRootStorageUnits;   // 8192-byte units (owner: VFS)

// Diagnostics.
extern tsp_Lock gAplCCTestLock;                 // "CCTest cache"
extern tsp_Lock gAplDbgLock;                    // "Dbg lock"
extern mman_Pool gAplCCTestRecordPool;          // 32
extern mman_Pool gAplCCTestRangePool;           // 24
// x86 semantics runtime.
extern tsp_Lock gAplUnalignedAtomicLock;        // "x86 Unaligned Atomic oper"
// Kernel virtualisation.
extern tsp_Lock gAplPersonalityLock;            // "Personality lock"
extern tsp_Lock gAplSubstitutedPathsLock;       // "Substituted FS paths list lock"
extern tsp_Lock gAplOverriddenExecutablesLock;  // "Overridden executables list lock"
extern tsp_Lock gAplPathTraversalPoolLock;      // "VFS path traversal resources pool lock"
extern mman_Pool gAplPathTraversalPools[3];     // 4144, 4104, 9048
extern mman_Pool gAplFsRootInfoPool;            // 4104
extern tsp_Lock gAplReservedFdsLock;            // "Reserved FDs list lock"
extern tsp_Lock gAplGuestMmanLock;              // "Guest memory manager lock"
extern tsp_Lock gAplLdtLock;                    // "LDT lock"
extern apl_LdtObject gAplLdt;
extern mman_Pool gAplLoaderPools[3];            // 2752, 72, 16
// Execution engine.
extern tsp_Lock gAplOrderedLdStLock;            // "Ordered LD/ST"
extern tsp_Lock gAplLdStOverflowLock;           // "LD/ST overflow buffer"
extern tsp_Lock gAplRgnTransmitterLock;         // "Region Transmitter lock"
extern tsp_Lock gAplProfilerBufferLock;         // "Profiler buffer lock"
extern tsp_SharedGate gAplTcacheContext;        // "tcache-context"
extern tsp_Lock gAplTCAccessLock;               // "Translation cache access lock"
extern tsp_Lock gAplTCRemoveLock;               // "Translation cache drive out lock"

// The module initialisers in the order the merged static initialiser runs them.
extern const apl_ModuleInit kAplModuleInits[];
extern const unsigned kAplModuleInitCount;
// Runs them all: every static object of the runtime, in its order.
void apl_BuildStaticObjects();
// The tracer configuration's at-exit function: syncs its descriptor and closes it unless it
// is the error stream.
void apl_CloseTraceSink(void* config);

}  // extern "C"
