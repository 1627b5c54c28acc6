// Entry points of zorrun. For now they set up what every later stage stands on (options,
// the lock order, the memory areas), report that they were reached, with the command line
// (and the program descriptor of a binfmt_misc start), and exit.
#include "apl/apl_main.h"

#include "apl/apl_dumpaddr.h"
#include "frontend/qfx86_frontend.h"
#include "mman/mman_area.h"
#include "mman/mman_hoststack.h"

#include "option/option.h"

#include "qlibc/qlibc_exit.h"
#include "qlog/qlog.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "trap/trap_cpu.h"
#include "tsp/tsp_model.h"

// The main thread's area, taken before any other memory; the main thread's host stack is
// built in it (owner: the host-stack code).
void* gAplMainThreadArea;

namespace {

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

[[noreturn]] void Report(const char* entry, void* where, int argc, char** argv, int fd) {
  Put(entry);
  Put(" reached at 0x");
  PutNumber(reinterpret_cast<unsigned long>(where), 16);
  Put(": argc=");
  PutNumber(unsigned(argc), 10);
  if (fd >= 0) {
    Put(" fd=");
    PutNumber(unsigned(fd), 10);
  }
  Put("\n");
  if (gAplMainThreadArea != nullptr) {
    Put("start-up: lock order checked, memory areas reserved at 0x");
    PutNumber(kMmanReservationBase, 16);
    Put(", main thread area at 0x");
    PutNumber(reinterpret_cast<unsigned long>(gAplMainThreadArea), 16);
    Put("\n");
  }
  for (int i = 0; i < argc; ++i) {
    Put("argv[");
    PutNumber(unsigned(i), 10);
    Put("]=");
    Put(argv[i]);
    Put("\n");
  }
  qlibc_exit(0);
}

struct MainArgs {
  int argc;
  char** argv;
};

}  // namespace

extern "C" void zor_Main(int argc, char** argv);

namespace {
// The rest of start-up, on the main thread's own block.
void ContinueMain(void* p) {
  auto* a = static_cast<MainArgs*>(p);
  ZOR_ASSERT(mman_CurrentHostStack() == reinterpret_cast<uintptr_t>(gAplMainThreadArea));
  Report("zor_Main", reinterpret_cast<void*>(&zor_Main), a->argc, a->argv, -1);
}
}  // namespace

extern "C" void zor_Main(int argc, char** argv) {
  option_ParseCommandLine(argc, argv);
  zor_BuildDumpAddrList();
  qfx86_BuildBreakList();
  trap_ProbeCpuExtensions();
  qfx86_InitHandlerTable();
  tsp_SetUpLockOrder();
  mman_LowLevelManager* low = mman_GetLowLevelManager();
  low->reserve(kMmanReservationBase);
  // Alone in the process: no lock needed, and none may be taken before this area exists.
  gAplMainThreadArea = low->allocMemoryAreaUnlocked();
  if (gAplMainThreadArea == nullptr) mman_LowLevelManager::allocMemoryAreaFailed();
  // Built from here, on the start-up block: building zeroes the new block's stack.
  auto* block = static_cast<HostStack_t*>(gAplMainThreadArea);
  HostStack_t::initializeStack(block, nullptr, 0);
  static MainArgs args;
  args = {argc, argv};
  mman_SwitchStack(&ContinueMain, &args,
                   reinterpret_cast<uintptr_t>(block) + kHostStackThreadBlockOffset - 16);
}

extern "C" void zor_MainViaBinfmtMisc(int argc, char** argv, int fd) {
  Report("zor_MainViaBinfmtMisc", reinterpret_cast<void*>(&zor_MainViaBinfmtMisc), argc, argv,
         fd);
}
