// A raw clone with CLONE_VM alone: zorrun stops inside the system call with its fatal report.
#include "../run_sys.h"

void _start(void) {
  sys6(56, 0x100, 0, 0, 0, 0, 0);
  sys6(60, 0, 0, 0, 0, 0, 0);
}
