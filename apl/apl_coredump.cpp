// The gdb core image of the fatal-error path.
#include "apl/apl_main.h"
#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_sys.h"
#include "qlibc/qlibc_system.h"

namespace {

// The first program called name on PATH that can be executed, into out.
bool FindOnPath(const char* name, char* out, size_t size) {
  const char* path = qlibc_getenv("PATH");
  if (path == nullptr) path = "/usr/local/bin:/usr/bin:/bin";
  while (*path != 0) {
    const char* end = path;
    while (*end != 0 && *end != ':') ++end;
    int n = qlibc_snprintf(out, size, "%.*s/%s", int(end - path), path, name);
    if (n > 0 && size_t(n) < size && qlibc_access(out, 1 /* X_OK */) == 0) return true;
    path = *end == ':' ? end + 1 : end;
  }
  return false;
}

}  // namespace

extern "C" void zor_MakeCoreDump() {
  char exe[4096];
  long n = qlibc_syscall4(QLIBC_SYS_readlinkat, QLIBC_AT_FDCWD, long("/proc/self/exe"), long(exe), 4096);
  if (qlibc_IsSyscallError(n) || n == 0 || n == 4096) return;
  exe[n] = 0;
  const long tid = qlibc_syscall0(QLIBC_SYS_gettid);
  qlibc_fprintf(qlibc_stderr, "gdb -batch -ex 'gcore zor-core.%ld' -e '%s' -p %ld\n", tid, exe, tid);
  qlibc_fflush(qlibc_stderr);
  // An argument vector, not a shell line: the executable's path may hold any character.
  char gcore[64], pid[24], gdb[4096];
  qlibc_snprintf(gcore, sizeof gcore, "gcore zor-core.%ld", tid);
  qlibc_snprintf(pid, sizeof pid, "%ld", tid);
  if (!FindOnPath("gdb", gdb, sizeof gdb)) return;
  char* const argv[] = {const_cast<char*>("gdb"), const_cast<char*>("-batch"), const_cast<char*>("-ex"),
                        gcore, const_cast<char*>("-e"), exe, const_cast<char*>("-p"), pid, nullptr};
  qlibc_RunProgram(gdb, argv, qlibc_environ);
}
