// A raw clone with CLONE_VM alone: zorrun stops inside the system call with its fatal report.
// The call runs from translated code: the runtime interprets code the first time it is
// reached, so the same call site first makes a harmless getpid.
#include "../run_sys.h"

__attribute__((noipa)) static long call(long n, long flags) { return sys6(n, flags, 0, 0, 0, 0, 0); }

void _start(void) {
  call(39, 0);
  call(56, 0x100);
  sys6(60, 0, 0, 0, 0, 0, 0);
}
