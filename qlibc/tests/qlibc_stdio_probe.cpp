// A freestanding program on the runtime's own start-up code that writes with the printf
// family to both standard streams, reads a number from a kernel file with the scanf family
// and leaves through qlibc_exit, so that the stream set-up runs with the constructors done
// (under the at-exit lock) and the stream flush runs last of the at-exit handlers.
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_sys.h"

namespace {

[[noreturn]] void Probe() {
  // Standard output and standard error interleave in program order: nothing is held back.
  qlibc_printf("probe %d %s %#x|%5.3d|%-4c|\n", 42, "text", 255, 7, 'c');
  qlibc_printf("%2$s %1$s\n", "a", "b");
  qlibc_fprintf(qlibc_stderr, "to stderr %lld\n", -9223372036854775807LL - 1);
  char buf[16];
  int n = qlibc_snprintf(buf, sizeof buf, "%s", "truncated at fifteen");
  qlibc_printf("%s %d\n", buf, n);

  qlibc_FILE* fp = qlibc_fopen("/proc/self/stat", "r");
  int pid = 0;
  bool ok = fp != nullptr && qlibc_FscanfInt(fp, &pid) == 1 &&
            pid == int(qlibc_syscall0(QLIBC_SYS_getpid)) && qlibc_fclose(fp) == 0;
  qlibc_printf("pid %s\n", ok ? "ok" : "wrong");
  ok = gQlibcAtExitTable.entries[0].handler == &qlibc_FlushAllFiles;
  qlibc_printf("flush entry %s\n", ok ? "ok" : "wrong");
  qlibc_atexit([](void*) { qlibc_printf("handler ran\n"); }, nullptr, nullptr);
  qlibc_exit(3);
}

}  // namespace

extern "C" void zor_Main(int, char**) { Probe(); }

extern "C" void zor_MainViaBinfmtMisc(int, char**, int) { Probe(); }
