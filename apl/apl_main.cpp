// zor_Main: the process-wide start-up of zorrun. It checks the host, parses the command
// line, reserves the memory every later allocation comes from, fills the tables translation
// needs, makes the code cache executable and moves onto the main guest thread's own block,
// where zor_MainThreadStart goes on.
#include "apl/apl_main.h"

#include "apl/apl_dumpaddr.h"
#include "apl/apl_procfiles.h"
#include "apl/apl_start.h"
#include "cache/tc_cache.h"
#include "frontend/qfx86_frontend.h"
#include "lkv/lkv_zoripc.h"
#include "mman/mman_area.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_cpuid.h"
#include "option/option.h"
#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "trap/trap_cpu.h"
#include "tsp/tsp_model.h"

// The main thread's area, taken before any other memory; the main thread's host stack is
// built in it (owner: the host-stack code).
void* gAplMainThreadArea;

int gZorSavedArgc;
char** gZorSavedArgv;

namespace {

constexpr const char* kSource = "zor_al";
constexpr int kProtRead = 1, kProtWrite = 2;
constexpr int kMapPrivate = 0x2, kMapFixed = 0x10, kMapAnonymous = 0x20;
constexpr long kSysMkdirat = 34, kSysPersonality = 92;
constexpr long kAtFdCwd = -100;
constexpr unsigned long kReadImpliesExec = 0x400000;
constexpr uint32_t kModeTypeMask = 0170000, kModeDirectory = 0040000;

void MapZoripcBlock() {
  const long r = qlibc_syscall6(QLIBC_SYS_mmap, long(kZoripcBlockAddress), long(sizeof(zoripc_Block)),
                                kProtRead | kProtWrite, kMapPrivate | kMapFixed | kMapAnonymous, -1, 0);
  if (r != long(kZoripcBlockAddress)) zor_Error(kSource, __LINE__, "Failed to initialize zoripc.\n");
  zoripc_Block* b = zoripc_OwnBlock();
  qlibc_memcpy(b->magic_, kZoripcMagic, sizeof b->magic_);
  b->version_ = kZoripcVersion;
}

void PrintVersionAndExit() {
  qlibc_printf("%s\nRevision %s. Build: %s\n", "Dynamic binary translator", "1773", "Release");
  qlibc_fflush(qlibc_stdout);
  qlibc_exit(1);
}

void EnsureDirectory(const char* path) {
  qlibc_KernelStat st;
  if (qlibc_stat(path, &st) == 0) {
    if ((st.st_mode & kModeTypeMask) == kModeDirectory) return;
    qlibc_fprintf(qlibc_stderr, "File \"%s\" already exists and it isn't a directory.\n", path);
    qlibc_exit(1);
  }
  qlibc_syscall3(kSysMkdirat, kAtFdCwd, long(path), 0755);
}

void SetUpDumpDirectories() {
  if (option_IsStringValueSet(OPTION_ID_dump_dir)) EnsureDirectory(option_GetStringValue(OPTION_ID_dump_dir));
  if (option_IsStringValueSet(OPTION_ID_opt_dump_dir))
    EnsureDirectory(option_GetStringValue(OPTION_ID_opt_dump_dir));
  if (option_IsStringValueSet(OPTION_ID_trace_dir)) {
    if (option_GetBoolValue(OPTION_ID_trace_summary))
      zor_Error("dbg_real", __LINE__, "Trace directory must not be used in trace summary mode.\n");
    EnsureDirectory(option_GetStringValue(OPTION_ID_trace_dir));
  }
}

void ClearReadImpliesExec() {
  const long p = qlibc_syscall1(kSysPersonality, 0xffffffffL);
  if (p < 0 || (p & kReadImpliesExec) == 0) return;
  if (qlibc_syscall1(kSysPersonality, p & ~long(kReadImpliesExec)) < 0)
    zor_Error("tc_real", __LINE__,
              "Corvane has failed to reset personality(2) flag READ_IMPLIES_EXEC for some unknown reason.\nCorvane requires this flag to be zero. Check your system configuration.\n");
}

// Until the binfmt_misc command-line rebuild exists, that launch reports what it was given.
void Put(const char* s) { qlibc_WriteAll(1, s, qlibc_strlen(s)); }
void PutNumber(unsigned long v, unsigned base) {
  char buf[24];
  char* p = buf + sizeof buf;
  *--p = 0;
  do {
    *--p = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0);
  Put(p);
}

// The rest of start-up, on the main thread's own block.
void ContinueMain(void*) {
  ZOR_ASSERT(mman_CurrentHostStack() == reinterpret_cast<uintptr_t>(gAplMainThreadArea));
  zor_MainThreadStart();
}

}  // namespace

extern "C" void zor_Main(int argc, char** argv) {
  zor_CheckPageSize(qlibc_auxv);
  gZorSavedArgc = argc;
  gZorSavedArgv = argv;
  MapZoripcBlock();
  const int afterDashes = option_ParseCommandLine(argc, argv);
  zor_FindGuestArguments(argc, argv, afterDashes);
  if (option_GetBoolValue(OPTION_ID_print_version)) PrintVersionAndExit();

  mman_LowLevelManager* low = mman_GetLowLevelManager();
  low->reserve(kMmanReservationBase);
  SetUpDumpDirectories();
  zor_BuildDumpAddrList();
  qfx86_BuildBreakList();
  if (option_GetBoolValue(OPTION_ID_emulate_sigfpe) &&
      qlibc_atexit([](void*) { zor_SigfpeExitHook(); }, nullptr, nullptr) != 0) {
    qlibc_fprintf(qlibc_stderr, "Can't register debug end function.\n");
    qlibc_exit(1);
  }
  zor_OpenJpccOutputFile();
  tsp_SetUpLockOrder();
  qfx86_InitHandlerTable();
  trap_ProbeCpuExtensions();
  msemx86_SelectCpu(option_GetEnumValue(OPTION_ID_cpu_model), gTrapHostFeatures);
  msemx86_InitCpuid();
  if (!tc_AttachRuntimeCache(option_IsStringValueSet(OPTION_ID_use_opt)))
    zor_Error("tc_real", __LINE__, "Failed to set permissions on the code cache.\n");
  ClearReadImpliesExec();

  // Alone in the process: no lock needed, and none may be taken before this area exists.
  gAplMainThreadArea = low->allocMemoryAreaUnlocked();
  if (gAplMainThreadArea == nullptr) mman_LowLevelManager::allocMemoryAreaFailed();
  // Built from here, on the start-up block: building zeroes the new block's stack.
  auto* block = static_cast<HostStack_t*>(gAplMainThreadArea);
  HostStack_t::initializeStack(block, nullptr, 0);
  mman_SwitchStack(&ContinueMain, nullptr,
                   reinterpret_cast<uintptr_t>(block) + kHostStackThreadBlockOffset - 16);
  zor_Error("mman_hoststack", __LINE__, "SwitchStack: unreachable\n");
}

extern "C" void zor_MainViaBinfmtMisc(int argc, char** argv, int fd) {
  Put("zor_MainViaBinfmtMisc reached at 0x");
  PutNumber(reinterpret_cast<unsigned long>(&zor_MainViaBinfmtMisc), 16);
  Put(": argc=");
  PutNumber(unsigned(argc), 10);
  Put(" fd=");
  PutNumber(unsigned(fd), 10);
  Put("\n");
  for (int i = 0; i < argc; ++i) {
    Put("argv[");
    PutNumber(unsigned(i), 10);
    Put("]=");
    Put(argv[i]);
    Put("\n");
  }
  qlibc_exit(0);
}
