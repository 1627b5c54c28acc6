// The low-level memory manager: whole 32 MB areas of the reservation.
#include "mman/mman_area.h"

#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_guard.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

namespace {

constexpr int kMapNoReserve = 0x4000;

mman_LowLevelManager gLowLevelManager;
uint64_t gLowLevelManagerGuard;

void EmptyDestructor(void*) {}

}  // namespace

extern "C" {

tsp_Lock gMmanLowLevelLock;

void mman_BuildLowLevelLock() {
  gMmanLowLevelLock.construct(kMmanLowLevel, "Low level memory manager lock");
  mman_RegisterStaticObject(&gMmanLowLevelLock);
}

void mman_RegisterStaticObject(void* object) { qlibc_atexit(&EmptyDestructor, object, nullptr); }

mman_LowLevelManager* mman_GetLowLevelManager() {
  if (qlibc_GuardAcquire(&gLowLevelManagerGuard)) {
    gLowLevelManager.base_ = 0;
    gLowLevelManager.limit_ = 0;
    for (uint32_t& s : gLowLevelManager.state_) s = 0;
    mman_RegisterStaticObject(&gLowLevelManager);
    qlibc_GuardRelease(&gLowLevelManagerGuard);
  }
  return &gLowLevelManager;
}

}  // extern "C"

void mman_LowLevelManager::reserve(uint64_t base) {
  long r = qlibc_mmap(reinterpret_cast<void*>(base), kMmanReservationSize, QLIBC_PROT_NONE,
                      QLIBC_MAP_PRIVATE | QLIBC_MAP_ANONYMOUS | QLIBC_MAP_FIXED | kMapNoReserve,
                      -1, 0);
  if (r == -1) zor_Error("apl/lowlevel", 193, "Failed to initalize memory pool\n");
  // Areas hold stacks and pool chunks that are touched sparsely: huge pages would commit
  // 2 MB for every page touched. Advised once for the whole reservation, the mark stays on
  // every area that is opened by a change of protection. A kernel without huge pages
  // refuses the advice; that is fine.
  qlibc_syscall3(QLIBC_SYS_madvise, long(base), long(kMmanReservationSize), QLIBC_MADV_NOHUGEPAGE);
  base_ = base;
  limit_ = base + kMmanReservationSize;
  for (uint32_t& s : state_) s = kMmanAreaFree;
}

void mman_LowLevelManager::allocMemoryAreaFailed() {
  zor_Error("apl/lowlevel", 65,
            "mman_LowLevelManager::allocMemoryArea: (FATAL) No more memory available!\n");
}

void* mman_LowLevelManager::allocMemoryAreaUnlocked(uint64_t closed_head) {
  int k = int(kMmanAreaCount) - 1;
  while (k >= 0 && state_[k] != kMmanAreaFree) --k;
  if (k < 0) return nullptr;
  state_[k] = kMmanAreaInUse;
  uint64_t area = base_ + uint64_t(k) * kMmanAreaSize;
  // A free area holds no pages (the reservation, or a free that mapped it anew), so opening
  // it is a change of protection, a quarter of what mapping it over costs the kernel.
  // Handing out an area that is still inaccessible would only move the failure to the
  // first touch of its memory, far from the cause.
  if (qlibc_SyscallIntResult(qlibc_syscall3(QLIBC_SYS_mprotect, long(area + closed_head),
                                            long(kMmanAreaSize - closed_head),
                                            QLIBC_PROT_READ | QLIBC_PROT_WRITE)) != 0) {
    state_[k] = kMmanAreaFree;
    zor_Error("apl/lowlevel", 50,
              "mman_LowLevelManager::allocMemoryArea: (FATAL) Failed to map memory area %d at "
              "0x%llx (errno %d)!\n",
              k, static_cast<unsigned long long>(area), qlibc_errno());
  }
  return reinterpret_cast<void*>(area);
}

void* mman_LowLevelManager::allocMemoryArea() {
  tsp_AcquireLock(&gMmanLowLevelLock, "apl/lowlevel", 33);
  void* area = allocMemoryAreaUnlocked();
  tsp_ReleaseLock(&gMmanLowLevelLock);
  if (area == nullptr) allocMemoryAreaFailed();
  return area;
}

void mman_LowLevelManager::freeMemoryArea(void* area) {
  tsp_AcquireLock(&gMmanLowLevelLock, "apl/lowlevel", 84);
  uint64_t a = reinterpret_cast<uint64_t>(area);
  if (a < base_ || a >= limit_ || (a - base_) % kMmanAreaSize != 0) {
    tsp_ReleaseLock(&gMmanLowLevelLock);
    zor_Error("apl/lowlevel", 91,
              "mman_LowLevelManager::freeMemoryArea: (FATAL) Bad address (0x%llx)!\n",
              static_cast<unsigned long long>(a));
  }
  // Mapping it again without access drops its pages and keeps the range reserved; the new
  // mapping has lost the reservation's advice against huge pages, which is given again.
  // Opening a free area only changes its protection, so it must hold no page: when the
  // mapping is refused its pages are dropped, and when that is refused too the area stays
  // taken, which costs memory but breaks nothing.
  if (qlibc_mmap(area, kMmanAreaSize, QLIBC_PROT_NONE,
                 QLIBC_MAP_PRIVATE | QLIBC_MAP_ANONYMOUS | QLIBC_MAP_FIXED | kMapNoReserve, -1, 0) == long(a))
    qlibc_syscall3(QLIBC_SYS_madvise, long(a), long(kMmanAreaSize), QLIBC_MADV_NOHUGEPAGE);
  else if (qlibc_syscall3(QLIBC_SYS_madvise, long(a), long(kMmanAreaSize), QLIBC_MADV_DONTNEED) != 0) {
    tsp_ReleaseLock(&gMmanLowLevelLock);
    return;
  }
  state_[(a - base_) / kMmanAreaSize] = kMmanAreaFree;
  tsp_ReleaseLock(&gMmanLowLevelLock);
}
