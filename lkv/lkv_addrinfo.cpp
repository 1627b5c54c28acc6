#include "lkv/lkv_addrinfo.h"

#include "apl/apl_statics.h"
#include "lkvbase/lkv_mman.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_sys.h"
#include "tsp/tsp_model.h"

namespace {
constexpr uint32_t kPathBuffer = 4096;
}

extern "C" void dbg_WriteGuestAddressInfo(int fd, uint64_t address) {
  uint64_t offset = ~0ull;
  lkv_SharedPath* path = nullptr;
  if (address != ~0ull) {
    tsp_AcquireLock(&gAplGuestMmanLock, "lkv_addrinfo", __LINE__);
    lkv_Vma* v = gLkvGuestMman.findVmaContaining(address);
    if (v != nullptr && v->file.is_regular_file) {
      offset = address + v->offset - v->start;
      path = v->file.guest_path;
      if (path != nullptr) path->addRef();
    }
    tsp_ReleaseLock(&gAplGuestMmanLock);
  }
  // The path's chunks are read under the reference, with the lock already given back; the
  // record keeps the guest's own name of the file.
  char text[kPathBuffer];
  uint32_t n = 0;
  if (path != nullptr) n = path->copyText(text, sizeof text);
  char line[kPathBuffer + 64];
  int len;
  if (n > 0)
    len = qlibc_snprintf(line, sizeof line, "0x%llx 0x%llx %s\n", (unsigned long long)address,
                         (unsigned long long)offset, text);
  else
    len = qlibc_snprintf(line, sizeof line, "0x%llx 0x%llx ?\n", (unsigned long long)address,
                         (unsigned long long)offset);
  if (len >= int(sizeof line)) len = int(sizeof line) - 1;
  // One write, retried when interrupted; a failure only leaves the line out.
  while (qlibc_write(fd, line, size_t(len)) < 0 && qlibc_errno() == 4 /* EINTR */) {
  }
  lkv_SharedPath::release(&path);
}
