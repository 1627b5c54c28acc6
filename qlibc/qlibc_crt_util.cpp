// Start-up helpers the entry code calls before it has a stack of its own; none of them
// touches errno, whose block does not exist yet.
#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_fatal.h"
#include "qlibc/qlibc_sys.h"

extern "C" {

char** qlibc_environ;
qlibc_AuxvEntry* qlibc_auxv;
volatile uint8_t qlibc_crt_up;

uint64_t qlibc_CrtPageSize() { return 4096; }
uint64_t qlibc_CrtStackSize() { return 0x74000; }
unsigned qlibc_CrtStackAlignLog2() { return kQlibcThreadBlockLog2; }

uintptr_t qlibc_CrtBlockBelow(uintptr_t sp) {
  uintptr_t size = uintptr_t(1) << qlibc_CrtStackAlignLog2();
  return ((sp - 512) & ~(size - 1)) - size;
}

void* qlibc_CrtMapStack(void* block, size_t size) {
  long r = qlibc_syscall6(QLIBC_SYS_mmap, long(block), long(size),
                          QLIBC_PROT_READ | QLIBC_PROT_WRITE,
                          QLIBC_MAP_PRIVATE | QLIBC_MAP_FIXED | QLIBC_MAP_ANONYMOUS, 0, 0);
  if (r != long(block)) zor_Error("qlibc_crt0", 115, "CrtFatalError");
  return block;
}

qlibc_AuxvEntry* qlibc_CrtFindAuxv(char** envp) {
  while (*envp != nullptr) ++envp;
  return reinterpret_cast<qlibc_AuxvEntry*>(envp + 1);
}

bool qlibc_CrtFindExecFd(const qlibc_AuxvEntry* auxv, int* fd) {
  for (; auxv->type != QLIBC_AT_NULL; ++auxv) {
    if (auxv->type == QLIBC_AT_EXECFD) {
      *fd = int(uint32_t(auxv->value));
      return true;
    }
  }
  return false;
}

void DetectSpecialFunc() { zor_Error("qlibc_crt0", 125, "DetectSpecialFunc"); }

}  // extern "C"
