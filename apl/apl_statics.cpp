// The runtime's static objects, built in one fixed order before zor_Main runs. None of
// them allocates memory; the order shows only in the order of their at-exit entries.
#include "apl/apl_statics.h"

#include "mman/mman_hoststack.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_sys.h"

extern "C" {

mman_LowLevelManager* gAplLowLevelManager;
uint64_t gAplAreaSize;
mman_MidLevelManager* gAplPoolUnits;
mman_MidLevelManager* gAplFsRootStorageUnits;

tsp_Lock gAplCCTestLock;
tsp_Lock gAplDbgLock;
mman_Pool gAplCCTestRecordPool;
mman_Pool gAplCCTestRangePool;
tsp_Lock gAplUnalignedAtomicLock;
tsp_Lock gAplPersonalityLock;
tsp_Lock gAplSubstitutedPathsLock;
tsp_Lock gAplOverriddenExecutablesLock;
tsp_Lock gAplPathTraversalPoolLock;
mman_Pool gAplPathTraversalPools[3];
mman_Pool gAplFsRootInfoPool;
tsp_Lock gAplReservedFdsLock;
tsp_Lock gAplGuestMmanLock;
tsp_Lock gAplLdtLock;
apl_LdtObject gAplLdt;
mman_Pool gAplLoaderPools[3];
tsp_Lock gAplOrderedLdStLock;
tsp_Lock gAplLdStOverflowLock;
tsp_Lock gAplRgnTransmitterLock;
tsp_Lock gAplProfilerBufferLock;
tsp_SharedGate gAplTcacheContext;
tsp_Lock gAplTCAccessLock;
tsp_Lock gAplTCRemoveLock;

void apl_CloseTraceSink(void* config) {
  lkv_StraceConfig* s = static_cast<lkv_StraceConfig*>(config);
  // Without tracing the sink is the runtime's standard error, which has nothing of the
  // tracer's to flush; an fsync of a terminal or a pipe costs every exit for nothing.
  if (!s->enabled_) return;
  qlibc_SyscallIntResult(qlibc_syscall1(QLIBC_SYS_fsync, s->fd_));
  if (s->fd_ != 2) qlibc_close(s->fd_);
}

}  // extern "C"

// The system-call tracer's configuration (lkv/lkv_strace.h): built here with the other
// static objects so that its at-exit entry keeps its place among theirs.
lkv_StraceConfig gLkvStraceConfig;

namespace {

void BuildLock(tsp_Lock* lock, tsp_LockClass cls, const char* name) {
  lock->construct(cls, name);
  mman_RegisterStaticObject(lock);
}

void BuildGate(tsp_SharedGate* gate, const char* name) {
  gate->construct(name);
  mman_RegisterStaticObject(gate);
}

void BuildPool(mman_Pool* pool, uint32_t element_size) {
  pool->initialize(element_size);
  mman_RegisterStaticObject(pool);
}

// Each module initialiser first reaches the shared pools, so whichever runs first builds
// them and the others find them built.

void InitFsRootStorage() {
  mman_BuildSharedPools();
  gAplFsRootStorageUnits = mman_GetMidLevelManager(8192);
}

void InitCCTest() {
  mman_BuildSharedPools();
  BuildLock(&gAplCCTestLock, kCCTest, "CCTest cache");
  BuildPool(&gAplCCTestRecordPool, 32);
  BuildPool(&gAplCCTestRangePool, 24);
}

void InitDbg() {
  mman_BuildSharedPools();
  BuildLock(&gAplDbgLock, kDbg, "Dbg lock");
}

void InitRuntimeLibrary() {
  mman_BuildSharedPools();
  tsp_BuildAtExitLock();
}

void InitLockModel() {
  mman_BuildSharedPools();
  BuildGate(&gTspLocksHeldContext, "locks-held-context");
}

void InitSemantics() {
  mman_BuildSharedPools();
  BuildLock(&gAplUnalignedAtomicLock, kMemopExclusive, "x86 Unaligned Atomic oper");
}

void InitPersonality() {
  mman_BuildSharedPools();
  BuildLock(&gAplPersonalityLock, kPersonality, "Personality lock");
}

void InitVfs() {
  mman_BuildSharedPools();
  BuildLock(&gAplSubstitutedPathsLock, kSubstitutedFSPaths, "Substituted FS paths list lock");
  BuildLock(&gAplOverriddenExecutablesLock, kOverriddenExecutablesList,
            "Overridden executables list lock");
  BuildLock(&gAplPathTraversalPoolLock, kPathTraversalResourcesPool,
            "VFS path traversal resources pool lock");
  static constexpr uint32_t kTraversalSizes[3] = {4144, 4104, 9048};
  for (int i = 0; i < 3; ++i) BuildPool(&gAplPathTraversalPools[i], kTraversalSizes[i]);
  BuildPool(&gAplFsRootInfoPool, 4104);
}

void InitReservedFds() {
  mman_BuildSharedPools();
  BuildLock(&gAplReservedFdsLock, kHiFd, "Reserved FDs list lock");
}

void InitGuestMman() {
  mman_BuildSharedPools();
  BuildLock(&gAplGuestMmanLock, kGuestMman, "Guest memory manager lock");
}

void InitTraceSink() {
  mman_BuildSharedPools();
  gLkvStraceConfig = {};
  gLkvStraceConfig.print_pid_ = true;
  gLkvStraceConfig.fd_ = 2;
  qlibc_atexit(&apl_CloseTraceSink, &gLkvStraceConfig, nullptr);
}

void InitLdt() {
  mman_BuildSharedPools();
  BuildLock(&gAplLdtLock, kLDT, "LDT lock");
  gAplLdt = {&gAplLdtLock, {0x33, 0x2b, 0x31b, 0x35b}, nullptr};
  mman_RegisterStaticObject(&gAplLdt);
}

void InitLdSt() {
  mman_BuildSharedPools();
  BuildLock(&gAplOrderedLdStLock, kLdStOverflowBuf, "Ordered LD/ST");
  BuildLock(&gAplLdStOverflowLock, kLdStOverflowBuf, "LD/ST overflow buffer");
}

void InitLoader() {
  mman_BuildSharedPools();
  static constexpr uint32_t kLoaderSizes[3] = {2752, 72, 16};
  for (int i = 0; i < 3; ++i) BuildPool(&gAplLoaderPools[i], kLoaderSizes[i]);
}

void InitMemoryManagers() {
  mman_BuildSharedPools();
  gAplLowLevelManager = mman_GetLowLevelManager();
  mman_BuildLowLevelLock();
  gAplAreaSize = kMmanAreaSize;
  mman_BuildHostStacksManager();
  gAplPoolUnits = mman_GetMidLevelManager(kMmanPoolChunkSize);
}

void InitRegionTransmitter() {
  mman_BuildSharedPools();
  BuildLock(&gAplRgnTransmitterLock, kRgnTransmitter, "Region Transmitter lock");
}

void InitProfiler() {
  mman_BuildSharedPools();
  BuildLock(&gAplProfilerBufferLock, kProfilerBuffer, "Profiler buffer lock");
}

void InitTranslationCache() {
  mman_BuildSharedPools();
  BuildGate(&gAplTcacheContext, "tcache-context");
  BuildLock(&gAplTCAccessLock, kTCAccess, "Translation cache access lock");
  BuildLock(&gAplTCRemoveLock, kTCRemove, "Translation cache drive out lock");
}

}  // namespace

extern "C" {

// The x86 decoder's two per-form side tables (operand size, status-flag effects) are filled
// by an initialiser of the front end, which joins this list when the decoder lands.
const apl_ModuleInit kAplModuleInits[] = {
    {"fs root storage", InitFsRootStorage},
    {"cctest", InitCCTest},
    {"dbg", InitDbg},
    {"qlibc", InitRuntimeLibrary},
    {"tsp", InitLockModel},
    {"msem", InitSemantics},
    {"personality", InitPersonality},
    {"vfs", InitVfs},
    {"hifd", InitReservedFds},
    {"guest mman", InitGuestMman},
    {"strace", InitTraceSink},
    {"ldt", InitLdt},
    {"ldst", InitLdSt},
    {"loader", InitLoader},
    {"mman", InitMemoryManagers},
    {"rgn transmitter", InitRegionTransmitter},
    {"profiler", InitProfiler},
    {"tcache", InitTranslationCache},
};
const unsigned kAplModuleInitCount = sizeof kAplModuleInits / sizeof kAplModuleInits[0];
static_assert(sizeof kAplModuleInits / sizeof kAplModuleInits[0] == 18);

void apl_BuildStaticObjects() {
  for (unsigned i = 0; i < kAplModuleInitCount; ++i) kAplModuleInits[i].init();
}

}  // extern "C"
