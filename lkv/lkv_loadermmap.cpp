// The mapping primitive of the loader: maps on the host at the guest's address and records
// the mapping in the guest mapping list. Until the guest mmap core exists this carries the
// part of it the loader needs (fixed mappings, and placement by the layout's search).
#include "apl/apl_statics.h"
#include "lkv/lkv_loader.h"
#include "lkv/lkv_mman.h"
#include "qlibc/qlibc_sys.h"
#include "tsp/tsp_model.h"

namespace {
constexpr uint32_t kHostFlagMask = 0x3 | LKV_MAP_ANONYMOUS | 0x7f800;
}

int64_t lkv_LoaderMmap(uint64_t address, uint64_t length, int32_t prot, uint32_t flags,
                       int32_t fd, uint64_t page_offset) {
  lkv_GuestMman& m = gLkvGuestMman;
  length = (length + kLkvPageSize - 1) & ~(kLkvPageSize - 1);
  if (length == 0) return -QLIBC_EINVAL;
  if (prot & LKV_PROT_EXEC) prot |= LKV_PROT_READ;
  lkv_VmaFileInfo file;
  if (flags & LKV_MAP_ANONYMOUS)
    file = m.anon_file_info_;
  else
    lkv_GuestMman::buildVmaFileInfo(&file, fd);
  const uint32_t host_flags = (flags & kHostFlagMask) | QLIBC_MAP_FIXED;
  tsp_AcquireLock(&gAplGuestMmanLock, "lkv_mman", __LINE__);
  uint64_t at = address;
  if (!(flags & LKV_MAP_FIXED)) {
    at = m.legacy_layout_ ? m.findFreeAreaBottomUp(length) : m.findFreeAreaTopDown(length);
    if (at == kLkvAllOnes) {
      tsp_ReleaseLock(&gAplGuestMmanLock);
      return -QLIBC_ENOMEM;
    }
  } else if (!(m.guest_low_ <= at && at <= m.guest_high_ && length <= m.guest_high_ - at)) {
    tsp_ReleaseLock(&gAplGuestMmanLock);
    return -QLIBC_ENOMEM;
  }
  const long r = qlibc_syscall6(QLIBC_SYS_mmap, long(at), long(length), prot, long(host_flags),
                                fd, long(page_offset * kLkvPageSize));
  if (qlibc_IsSyscallError(r)) {
    tsp_ReleaseLock(&gAplGuestMmanLock);
    return r;
  }
  m.mapped_bytes_ -= m.removeRange(at, at + length, false, -1);
  m.addMapping(at, length, prot, flags & ~uint32_t(LKV_MAP_FIXED), &file,
               page_offset * kLkvPageSize, -1);
  tsp_ReleaseLock(&gAplGuestMmanLock);
  return int64_t(at);
}
