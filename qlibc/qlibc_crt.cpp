// Start-up on the first per-thread block: environment, constructors, main entry.
#include "apl/apl_main.h"
#include "qlibc/qlibc_crt.h"

extern "C" {

typedef void (*qlibc_CtorFn)();
extern qlibc_CtorFn const __init_array_start[];
extern qlibc_CtorFn const __init_array_end[];
extern qlibc_CtorFn const __fini_array_start[];
extern qlibc_CtorFn const __fini_array_end[];

void qlibc_RunInitArray() {
  for (const qlibc_CtorFn* p = __init_array_start;
       p != __init_array_end && *p != &qlibc_CrtEndSentinel; ++p)
    (*p)();
}

void qlibc_RunFiniArray() {
  const qlibc_CtorFn* end = __fini_array_start;
  while (end != __fini_array_end && *end != &qlibc_CrtEndSentinel) ++end;
  while (end != __fini_array_start) (*--end)();
}

void qlibc_CrtStart(int argc, char** argv, char** envp) {
  qlibc_environ = envp;
  qlibc_auxv = qlibc_CrtFindAuxv(envp);
  qlibc_InitEntry();
  qlibc_crt_up = 1;
  int fd;
  if (qlibc_CrtFindExecFd(qlibc_auxv, &fd))
    zor_MainViaBinfmtMisc(argc, argv, fd);
  else
    zor_Main(argc, argv);
}

}  // extern "C"
