// zor_Main: the process-wide start-up of zorrun. It checks the host, parses the command
// line, reserves the memory every later allocation comes from, fills the tables translation
// needs, makes the code cache executable and moves onto the main guest thread's own block,
// where zor_MainThreadStart goes on.
#include "apl/apl_main.h"

#include "apl/apl_binfmt.h"
#include "apl/apl_dumpaddr.h"
#include "apl/apl_procfiles.h"
#include "apl/apl_start.h"
#include "cache/tc_cache.h"
#include "debug/dbg_backtrace.h"
#include "debug/dbg_cctest.h"
#include "debug/dbg_perfmap.h"
#include "debug/dbg_trace.h"
#include "defs/trap_cpu.h"
#include "frontend/qfx86_frontend.h"
#include "lkv/lkv_thread.h"
#include "lkv/lkv_zoripc.h"
#include "mman/mman_area.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_cpuid.h"
#include "option/option.h"
#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlibc/qlibc_system.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"

// The main thread's area, taken before any other memory; the main thread's host stack is
// built in it (owner: the host-stack code).
void* gAplMainThreadArea;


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
  if (option_GetBoolValue(OPTION_ID_trace_ip)) dbg_TraceStart();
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

// The rest of start-up, on the main thread's own block.
void ContinueMain(void*) {
  ZOR_ASSERT(mman_CurrentHostStack() == reinterpret_cast<uintptr_t>(gAplMainThreadArea));
  zor_MainThreadStart();
}

}  // namespace

extern "C" void zor_Main(int argc, char** argv) {
  gQlogFatalReport = {dbg_PrintBacktrace, zor_MakeCoreDump};
  // Before the code cache is attached and the first stub made.
  dbg_PerfMapInstallHooks();
  dbg_CctestInstallHooks();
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
  // Regions come from the optimizer or, with --cb, from the code-block storage: either way
  // they need the cache's region area.
  if (!tc_AttachRuntimeCache(option_IsStringValueSet(OPTION_ID_use_opt) || option_GetBoolValue(OPTION_ID_cb)))
    zor_Error("tc_real", __LINE__, "Failed to set permissions on the code cache.\n");
  ClearReadImpliesExec();

  // Alone in the process: no lock needed, and none may be taken before this area exists.
  // Its first block's guard page is never opened: one protection change fewer.
  gAplMainThreadArea = low->allocMemoryAreaUnlocked(kHostStackGuardSize);
  if (gAplMainThreadArea == nullptr) mman_LowLevelManager::allocMemoryAreaFailed();
  // Built from here, on the start-up block: building zeroes the new block's stack, which
  // the new area already is.
  auto* block = static_cast<HostStack_t*>(gAplMainThreadArea);
  // Every thread's block carries the kernel layer's per-thread objects, this one first.
  lkv_InstallThreadObjects();
  HostStack_t::initializeStack(block, nullptr, 0, true);
  mman_SwitchStack(&ContinueMain, nullptr,
                   reinterpret_cast<uintptr_t>(block) + kHostStackThreadBlockOffset - 16);
  zor_Error("mman_hoststack", __LINE__, "SwitchStack: unreachable\n");
}

namespace {

constexpr uint32_t kPathBuffer = 4096;

// Room for a vector of n entries, taken before any memory manager exists.
char** MapVector(uint64_t n) {
  const long r = qlibc_syscall6(QLIBC_SYS_mmap, 0, long(n * sizeof(char*)), kProtRead | kProtWrite,
                                kMapPrivate | kMapAnonymous, -1, 0);
  if (qlibc_IsSyscallError(r)) zor_Error(kSource, __LINE__, "Failed to build the command line.\n");
  return reinterpret_cast<char**>(r);
}

// A configuration value: true when found; a missing file or key means "not configured".
bool ReadConfig(const char* file, const char* key, char* value, size_t size) {
  const int r = qlibc_ReadConfigValue(file, key, value, size);
  if (r == 0) return true;
  if (r == -2 || r == kQlibcConfigNotFound) return false;
  zor_Error("zor_home", __LINE__, "Failed to read config %s : %d\n", file, r);
}

// The foreign translator named by the configuration files, or null.
const char* ForeignTranslator(char* buffer, size_t size) {
  char file[40];
  qlibc_snprintf(file, sizeof file, "/etc/corvane-%s.conf", "x86_64");
  char arch[20];
  if (!ReadConfig(file, "CORVANE_FOREIGN_ARCH", arch, sizeof arch)) return nullptr;
  qlibc_snprintf(file, sizeof file, "/etc/corvane-%s.conf", arch);
  return ReadConfig(file, "CORVANE_ZOR_BINARY", buffer, size) ? buffer : nullptr;
}

// Extra options of a container set-up, from its auxiliary program; the token count.
uint32_t ContainerOptions(char* text, const char** tokens) {
  constexpr const char* kConf = "/.corvane/corvane-x86_64.conf";
  constexpr const char* kAux = "/.corvane/zor-print-aux-cmdline-options";
  constexpr int kROk = 4, kXOk = 1;
  if (qlibc_access(kConf, kROk) != 0 || qlibc_access("/bin/sh", kXOk) != 0 ||
      qlibc_access(kAux, kXOk) != 0 || qlibc_getenv("CORVANE_IN_DOCKER_MAGIC_ENV") != nullptr)
    return 0;
  char magic[] = "CORVANE_IN_DOCKER_MAGIC_ENV=y";
  char conf[] = "CORVANE_CORE_CONF=/.corvane/corvane-x86_64.conf";
  char* const env[] = {magic, conf, nullptr};
  int out = -1;
  if (qlibc_system(kAux, &out, env) < 0 || out < 0) return 0;
  long n;
  do {
    n = qlibc_syscall3(QLIBC_SYS_read, out, long(text), kPathBuffer);
  } while (n == -QLIBC_EINTR);
  qlibc_close(out);
  if (n <= 0) return 0;
  text[n < long(kPathBuffer) ? n : long(kPathBuffer) - 1] = 0;
  uint32_t length = 0;
  const int count = zor_SplitContainerOptions(text, tokens, &length);
  if (count == -1)
    zor_Error(kSource, __LINE__, "Not enough string len or command line arguments: %d / %d\n",
              int(length), int(kZorContainerTokenMax));
  if (count == -2)
    zor_Error(kSource, __LINE__, "Not enough place for command line arguments : %d\n",
              int(kZorContainerTokens));
  return uint32_t(count);
}

}  // namespace

extern "C" void zor_MainViaBinfmtMisc(int argc, char** argv, int fd) {
  gZorLaunchedViaBinfmt = true;
  static char fd_text[16];
  qlibc_snprintf(fd_text, sizeof fd_text, "%d", fd);

  const int marker = argc > 2 ? zor_FindBinfmtMarker(argc, argv) : -1;
  if (marker >= 0) {
    char** out = MapVector(uint64_t(argc) + 2);
    zor_Main(zor_RebuildMarkedCommandLine(argc, argv, marker, fd_text, out), out);
  }

  static char path[kPathBuffer];
  char link[32];
  qlibc_snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const int n = qlibc_readlink(link, path, sizeof path);
  if (n < 0 || n >= int(sizeof path)) {
    qlog_Print("Failed to read the path to the program being started.\n");
    qlibc_exit(127);
  }
  path[n] = 0;
  static char foreign[kPathBuffer];
  static char container_text[kPathBuffer];
  const char* tokens[kZorContainerTokens];
  zor_PlainLaunch p = {};
  p.foreign_zor_binary = ForeignTranslator(foreign, sizeof foreign);
  p.container = tokens;
  p.container_count = ContainerOptions(container_text, tokens);
  p.program_path = path;
  p.fd_text = fd_text;
  char** out = MapVector(zor_PlainCommandLineSize(argc, argv, p));
  zor_Main(zor_BuildPlainCommandLine(argc, argv, p, out), out);
}
