// A freestanding program on the runtime's start-up code that checks what the start-up
// promised its entry point: one run of the merged constructor, the block under the kernel's
// stack, the environment and auxiliary vector, and the constructor lists' order.
#include "apl/apl_main.h"
#include "debug/dbg_backtrace.h"
#include "mman/mman_hoststack.h"
#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

typedef void (*CtorFn)();
extern "C" {
extern CtorFn const __init_array_start[];
extern CtorFn const __init_array_end[];
extern CtorFn const __fini_array_start[];
extern CtorFn const __fini_array_end[];
void zor_StaticInit();
}

namespace {

int gCtorRuns;
uint8_t gCrtUpInCtor = 0xff;

// A per-file constructor: the merged constructor must run it exactly once, before
// the start-up code declares itself up.
struct CountRuns {
  CountRuns() {
    ++gCtorRuns;
    gCrtUpInCtor = qlibc_crt_up;
  }
} gCountRuns;

// A static object with a destructor: the compiler registers the destructor through
// __cxa_atexit with the runtime's handle, and exit runs it.
struct SaysGoodbye {
  ~SaysGoodbye() {
    const char text[] = "crt probe: static destructor ran\n";
    qlibc_WriteAll(1, text, sizeof text - 1);
  }
} gSaysGoodbye;

int gFailures;

// A function-local static with a run-time initialiser goes through the guard entries.
int gLocalStaticBuilds;
int LocalStatic() {
  static int value = ++gLocalStaticBuilds + 41;
  return value;
}

void Put(const char* s) { qlibc_WriteAll(1, s, qlibc_strlen(s)); }

void PutHex(uint64_t v) {
  char buf[19];
  char* p = buf + sizeof buf;
  *--p = 0;
  do {
    *--p = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v != 0);
  *--p = 'x';
  *--p = '0';
  Put(p);
}

void Check(bool ok, const char* what) {
  if (!ok) {
    Put("crt probe: FAILED: ");
    Put(what);
    Put("\n");
    ++gFailures;
  }
}

bool HasArg(int argc, char** argv, const char* a) {
  for (int i = 1; i < argc; ++i)
    if (qlibc_strcmp(argv[i], a) == 0) return true;
  return false;
}

[[noreturn]] void Probe(int argc, char** argv, int fd) {
  // The fatal report's backtrace, as a program's entry installs it.
  gQlogFatalReport.backtrace = dbg_PrintBacktrace;
  if (HasArg(argc, argv, "--call-mcount-marker")) qlibc_McountMarker();
  if (HasArg(argc, argv, "--call-dso-handle")) qlibc_AtExitHandleMarker();

  Check(gCtorRuns == 1, "the per-file constructor ran exactly once");
  Check(gCrtUpInCtor == 0, "constructors ran before the start-up was marked up");
  Check(qlibc_crt_up == 1, "qlibc_crt_up is 1 in the entry point");

  Check(__init_array_end - __init_array_start == 3, "three constructor-list entries");
  Check(__init_array_start[0] == &qlibc_CrtStartSentinel, "constructor list starts with the start sentinel");
  Check(__init_array_start[1] == &zor_StaticInit, "then the merged constructor");
  Check(__init_array_start[2] == &qlibc_CrtEndSentinel, "then the end sentinel");
  Check(&qlibc_CrtStartSentinel != &qlibc_CrtEndSentinel, "the sentinels are distinct");
  Check(__fini_array_end - __fini_array_start == 2 &&
            __fini_array_start[0] == &qlibc_CrtStartSentinel &&
            __fini_array_start[1] == &qlibc_CrtEndSentinel,
        "destructor list holds the two sentinels");

  // The kernel's stack pointer was 8 bytes below argv; the entry pushed 32 bytes.
  uintptr_t initial_sp = reinterpret_cast<uintptr_t>(argv) - 8;
  uintptr_t block = mman_CurrentHostStack();
  Check(block == qlibc_CrtBlockBelow(initial_sp - 32), "the block is the one below the kernel's stack");
  Check(block + kHostStackBlockSize <= initial_sp - 544, "the block ends below the kernel's stack");
  uintptr_t sp = mman_CurrentStackPointer();
  Check(sp > block + kHostStackGuardSize && sp < block + kHostStackThreadBlockOffset - 16,
        "running on the block's stack");
  Check(qlibc_errno() == 0, "errno starts at 0");
  Check(LocalStatic() == 42 && LocalStatic() == 42 && gLocalStaticBuilds == 1,
        "a function-local static is built once");

  bool registered = false;
  for (int i = 1; i < gQlibcAtExitTable.count; ++i)
    registered |= gQlibcAtExitTable.entries[i].handle == reinterpret_cast<void*>(&qlibc_AtExitHandleMarker);
  Check(registered, "static destructors are registered with the runtime's handle");

  char** envp = argv + argc + 1;
  Check(qlibc_environ == envp, "qlibc_environ is the kernel's envp");
  char** e = envp;
  while (*e != nullptr) ++e;
  Check(reinterpret_cast<char**>(qlibc_auxv) == e + 1, "qlibc_auxv follows envp's null");
  if (HasArg(argc, argv, "--expect-empty-env"))
    Check(envp[0] == nullptr && reinterpret_cast<char**>(qlibc_auxv) == envp + 1,
          "an empty environment puts the auxiliary vector right after envp");
  uint64_t pagesz = 0;
  for (const qlibc_AuxvEntry* a = qlibc_auxv; a->type != QLIBC_AT_NULL; ++a)
    if (a->type == QLIBC_AT_PAGESZ) pagesz = a->value;
  Check(pagesz == 4096, "AT_PAGESZ is 4096");

  if (fd >= 0) {
    char magic[4] = {};
    Check(qlibc_syscall4(67 /* pread64 */, fd, long(magic), 4, 0) == 4 &&
              qlibc_memcmp(magic, "\177ELF", 4) == 0,
          "the binfmt descriptor reads the guest ELF file");
    Put("crt probe: binfmt fd ok\n");
  }

  Put("crt probe: block ");
  PutHex(block);
  Put(", entry ");
  PutHex(reinterpret_cast<uintptr_t>(&zor_Main));
  Put("\n");
  if (gFailures == 0) Put("crt probe: ok\n");
  qlibc_exit(gFailures == 0 ? 0 : 1);
}

}  // namespace

extern "C" void zor_Main(int argc, char** argv) { Probe(argc, argv, -1); }

extern "C" void zor_MainViaBinfmtMisc(int argc, char** argv, int fd) { Probe(argc, argv, fd); }
