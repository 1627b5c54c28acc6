// mmap, munmap, mprotect, mremap, brk and stack growth for the guest. The host gets every
// mapping MAP_FIXED at the address chosen here, so the list's placement decides the layout;
// translations on pages that change go first; the list follows only what the host accepted.
#include "lkv/lkv_memcalls.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_hifd.h"
#include "lkvbase/lkv_mman.h"
#include "lkv/lkv_rlimit.h"
#include "lkv/lkv_sysinfo.h"
#include "lkv/lkv_syscall.h"
#include "lkv/lkv_sysvipc.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "tp/tp_real.h"
#include "tsp/tsp_model.h"

namespace {

constexpr long kHostMremap = 216;
constexpr long kEperm = -1;
constexpr uint64_t kPageMask = kLkvPageSize - 1;
constexpr uint64_t kMap32BitLow = 0x40000000;
constexpr uint64_t kMap32BitTop = 0x80000000;
constexpr long kLkvEexist = -17;

// Rounds up to whole pages; all ones when the length does not fit.
uint64_t PageUp(uint64_t n) { return n > kLkvAllOnes - kPageMask ? kLkvAllOnes : (n + kPageMask) & ~kPageMask; }
uint64_t StepUp(uint64_t n) { return (n + kLkvBrkStep - 1) & ~(kLkvBrkStep - 1); }
uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }
uint64_t Max(uint64_t a, uint64_t b) { return a > b ? a : b; }

long HostMmap(uint64_t a, uint64_t n, int32_t prot, uint32_t flags, long fd, uint64_t offset) {
  return qlibc_syscall6(QLIBC_SYS_mmap, long(a), long(n), prot, long(flags), fd, long(offset));
}
long HostMremap(uint64_t old, uint64_t old_n, uint64_t new_n, uint32_t flags, uint64_t to) {
  return qlibc_syscall5(kHostMremap, long(old), long(old_n), long(new_n), long(flags), long(to));
}
// A host failure whose result the call does not return only reaches the thread's errno.
void HostMunmapQuiet(uint64_t a, uint64_t n) { qlibc_SyscallIntResult(qlibc_syscall2(QLIBC_SYS_munmap, long(a), long(n))); }

uint32_t HostMapFlags(uint32_t guest_flags) { return (guest_flags & kLkvHostMapFlagsPassed) | LKV_MAP_FIXED; }

// The guest's protection as the host gets it: x86 cannot execute what it cannot read, and
// READ_IMPLIES_EXEC makes readable memory executable. Bits the host reads differently
// (AArch64's BTI and MTE) never pass.
int32_t ExecAndRead(int32_t prot) {
  prot &= LKV_PROT_READ | LKV_PROT_WRITE | LKV_PROT_EXEC;
  if ((prot & LKV_PROT_READ) != 0 && (lkv_GuestPersonality() & kLkvReadImpliesExec) != 0)
    prot |= LKV_PROT_EXEC;
  if ((prot & LKV_PROT_EXEC) != 0) prot |= LKV_PROT_READ;
  return prot;
}

// The locks of calls that change memory which may hold translations.
struct DriveOutLocks {
  lkv_GuestMman* m_;
  DriveOutLocks(lkv_GuestMman* m, int line) : m_(m) {
    tsp_AcquireLock(&gAplTCRemoveLock, "lkv_mman", line);
    tsp_AcquireLock(m->lock_, "lkv_mman", line + 1);
  }
  ~DriveOutLocks() {
    tsp_ReleaseLock(m_->lock_);
    tsp_ReleaseLock(&gAplTCRemoveLock);
  }
};

// The locks of calls that only place new memory.
struct MmanLock {
  lkv_GuestMman* m_;
  MmanLock(lkv_GuestMman* m, int line) : m_(m) { tsp_AcquireLock(m->lock_, "lkv_mman", line); }
  ~MmanLock() { tsp_ReleaseLock(m_->lock_); }
};

// The lock of translation removal when `on`, taken before the address space's.
struct RemoveLockIf {
  bool on_;
  RemoveLockIf(bool on, int line) : on_(on) {
    if (on_) tsp_AcquireLock(&gAplTCRemoveLock, "lkv_mman", line);
  }
  ~RemoveLockIf() {
    if (on_) tsp_ReleaseLock(&gAplTCRemoveLock);
  }
};

// The loader's held description (holdFileInfo): the descriptor, -1 when none is held, its
// link text when known, and the description once the first mapping has built it.
int32_t gHeldFd = -1;
const char* gHeldLink;
bool gHeldBuilt;
lkv_VmaFileInfo gHeldInfo;

// A copy of info with a reference of its own.
lkv_VmaFileInfo CopyFileInfo(const lkv_VmaFileInfo& info) {
  if (info.guest_path != nullptr) info.guest_path->addRef();
  return info;
}

// The file description of a new mapping, with the one path reference it holds while the
// call runs.
struct MappingFile {
  lkv_VmaFileInfo info_;
  MappingFile(lkv_GuestMman* m, uint32_t flags, int32_t fd) {
    if ((flags & LKV_MAP_ANONYMOUS) != 0) {
      info_ = CopyFileInfo(m->anon_file_info_);
    } else if (fd >= 0 && fd == gHeldFd) {
      if (!gHeldBuilt) {
        lkv_GuestMman::buildVmaFileInfo(&gHeldInfo, fd, gHeldLink);
        gHeldBuilt = true;
      }
      info_ = CopyFileInfo(gHeldInfo);
    } else {
      lkv_GuestMman::buildVmaFileInfo(&info_, fd);
    }
  }
  ~MappingFile() { lkv_SharedPath::release(&info_.guest_path); }
};

void Invalidate(uint64_t a, uint64_t n) {
  if (n != 0) tp_InvalidateGuestRange(a, n, 0);
}

}  // namespace

void lkv_GuestMman::dropPrivateViewTranslations(const lkv_VmaFileInfo* file) {
  // A file already in the set had its private views' plain translations dropped when it
  // entered; those made since are checked. Likewise every private file view once the set
  // is full.
  if (file->is_regular_file == 0 || shared_file_entered_ == 0) return;
  shared_file_entered_ = 0;
  for (lkv_Vma* r = vma_head_; r != nullptr; r = r->next)
    if ((r->flags & LKV_MAP_SHARED) == 0 && r->file.is_regular_file != 0 &&
        (shared_file_count_ > kLkvSharedFileSlots ||
         (r->file.st_dev == file->st_dev && r->file.st_ino == file->st_ino)))
      Invalidate(r->start, r->end - r->start);
}

void lkv_GuestMman::holdFileInfo(int fd, const char* fd_link) {
  dropHeldFileInfo();
  gHeldFd = fd;
  gHeldLink = fd_link;
}

void lkv_GuestMman::dropHeldFileInfo() {
  if (gHeldBuilt) lkv_SharedPath::release(&gHeldInfo.guest_path);
  gHeldBuilt = false;
  gHeldFd = -1;
  gHeldLink = nullptr;
}

// ---- common steps ----

bool lkv_GuestMman::addressSpaceAllows(uint64_t growth) {
  const uint64_t limit = lkv_GuestSoftLimit(kLkvRlimitAs);
  if (limit == kLkvRlimInfinity) return true;
  return mapped_bytes_ <= limit && growth <= limit - mapped_bytes_;
}

// The heap memory mapped above the break is given up when a mapping reaches it, so that a
// later brk never maps over what the guest placed there.
void lkv_GuestMman::trimHeap(uint64_t a, uint64_t n) {
  const uint64_t b = PageUp(brk_);
  if (a + n < b || a >= brk_reserved_end_ || b >= brk_reserved_end_) return;
  Invalidate(b, brk_reserved_end_ - b);
  HostMunmapQuiet(b, brk_reserved_end_ - b);
  unmapRange(b, brk_reserved_end_ - b);
  brk_reserved_end_ = b;
  brk_held_end_ = b;
}

// After the host refused a placement with EPERM: whether its mmap_min_addr changed.
bool lkv_GuestMman::refreshMinAddr() {
  qlibc_FILE* f = qlibc_fopen("/proc/sys/vm/mmap_min_addr", "r");
  if (f == nullptr) {
    qlog_PrintVerbose("Failed to open /proc/sys/vm/mmap_min_addr (errno == %d)\n", qlibc_errno());
    return false;
  }
  unsigned long long value = 0;
  const int read = qlibc_sscanf(f, "%llu", &value);
  qlibc_fclose(f);
  if (read != 1 || value == mmap_min_addr_) return false;
  mmap_min_addr_ = value;
  mmap_min_addr_rounded_ = PageUp(value);
  return true;
}

uint64_t lkv_GuestMman::lowestPlacement() const { return Max(guest_low_, mmap_min_addr_rounded_); }

// ---- placement of the calls ----

// The first gap of length bytes above r (the end of the list counts), all ones when a
// record ends above top - length.
uint64_t lkv_GuestMman::walkUpForGap(lkv_Vma* r, uint64_t length, uint64_t top) {
  for (;; r = r->next) {
    if (r->end > top - length) return kLkvAllOnes;
    if (r->next == nullptr || r->next->start - r->end >= length) return r->end;
  }
}

uint64_t lkv_GuestMman::find32BitArea(uint64_t length) {
  const uint64_t top = Min(guest_high_, kMap32BitTop);
  if (top > kMap32BitLow && length <= top - kMap32BitLow) {
    lkv_Vma* r = findVma(kMap32BitLow);
    if (r == nullptr || r->start >= kMap32BitLow + length) return kMap32BitLow;
    const uint64_t at = walkUpForGap(r, length, top);
    if (at != kLkvAllOnes) return at;
  }
  const uint64_t low = lowestPlacement();
  if (low >= top || length > top - low) return kLkvAllOnes;
  lkv_Vma* r = findVma(low);
  if (r == nullptr || r->start >= low + length) return low;
  return walkUpForGap(r, length, top);
}

// Where a mapping without MAP_FIXED goes: a free hint as it stands, else the layout's
// search (the low 2 GB for MAP_32BIT).
uint64_t lkv_GuestMman::placeMapping(uint64_t hint, uint64_t length, uint32_t flags) {
  const bool low32 = (flags & kLkvMap32Bit) != 0;
  if (hint != 0 && (!low32 || (hint <= kMap32BitTop - 1 && length <= kMap32BitTop - 1 - hint))) {
    const uint64_t c = Max(hint, mmap_min_addr_rounded_);
    if (c >= guest_low_ && isInGuestBounds(c, length)) {
      lkv_Vma* r = findVma(c);
      if (r == nullptr || r->start >= c + length) return c;
    }
  }
  if (low32) return find32BitArea(length);
  return legacy_layout_ != 0 ? findFreeAreaBottomUp(length) : findFreeAreaTopDown(length);
}

// ---- mmap ----

int64_t lkv_GuestMman::mmap(uint64_t address, uint64_t length, int32_t prot, uint32_t flags,
                            int32_t fd, uint64_t page_offset) {
  MappingFile file(this, flags, fd);
  length = PageUp(length);
  if (length == kLkvAllOnes) return kLkvEnomem;
  const uint64_t offset = page_offset * kLkvPageSize;
  const uint32_t host_flags = HostMapFlags(flags);
  prot = ExecAndRead(prot);

  if ((flags & LKV_MAP_FIXED) != 0 && (flags & kLkvMapFixedNoreplace) == 0) {
    DriveOutLocks locks(this, 1689);
    if (!addressSpaceAllows(length)) return kLkvEnomem;
    if (!isInGuestBounds(address, length)) return kLkvEnomem;
    Invalidate(address, length);
    trimHeap(address, length);
    const long r = HostMmap(address, length, prot, host_flags, fd, offset);
    if (r == kEperm) {
      if (address > mmap_min_addr_) refreshMinAddr();
      return kEperm;
    }
    if (qlibc_IsSyscallError(r)) return r;
    if (length != 0) unmapRange(address, length);
    addMapping(address, length, prot, flags, &file.info_, offset, -1);
    if ((flags & LKV_MAP_SHARED) != 0 && (prot & LKV_PROT_WRITE) != 0) dropPrivateViewTranslations(&file.info_);
    return int64_t(address);
  }

  if (length == 0) return kLkvEinval;
  const bool noreplace = (flags & kLkvMapFixedNoreplace) != 0;
  if (noreplace && (address & kPageMask) != 0) return kLkvEinval;
  // A writable shared view of a file drops the translations of its private views, which
  // needs the lock of translation removal first.
  const bool sharedFile =
      (flags & LKV_MAP_SHARED) != 0 && (prot & LKV_PROT_WRITE) != 0 && file.info_.is_regular_file != 0;
  RemoveLockIf removal(sharedFile, 1898);
  MmanLock lock(this, 1899);
  if (!addressSpaceAllows(length)) return kLkvEnomem;
  // The x86-64 kernel takes the page that holds the hint.
  const uint64_t hint = address & ~kPageMask;
  for (;;) {
    const uint64_t lo = lowestPlacement();
    if (lo > guest_high_ || length > guest_high_ - lo) return kLkvEnomem;
    uint64_t at;
    if (noreplace) {
      // Exactly the address or nothing: what lies there is kept.
      if (address < lo || !isInGuestBounds(address, length)) return kLkvEnomem;
      lkv_Vma* r = findVma(address);
      if (r != nullptr && r->start < address + length) return kLkvEexist;
      at = address;
    } else {
      at = placeMapping(hint, length, flags);
    }
    if (at == kLkvAllOnes) return kLkvEnomem;
    const long r = HostMmap(at, length, prot, host_flags, fd, offset);
    if (r == kEperm) {
      if (refreshMinAddr()) continue;
      return kEperm;
    }
    if (qlibc_IsSyscallError(r)) return r;
    addMapping(at, length, prot, flags, &file.info_, offset, -1);
    if (sharedFile) dropPrivateViewTranslations(&file.info_);
    return int64_t(at);
  }
}

// ---- munmap ----

int64_t lkv_GuestMman::munmap(uint64_t address, uint64_t length) {
  if (address < guest_low_ || address > guest_high_ || length > guest_high_ - address) return kLkvEinval;
  DriveOutLocks locks(this, 2342);
  length = PageUp(length);
  Invalidate(address, length);
  trimHeap(address, length);
  const long r = qlibc_syscall2(QLIBC_SYS_munmap, long(address), long(length));
  if (r == 0 && length != 0) unmapRange(address, length);
  return r;
}

// ---- mprotect ----

int64_t lkv_GuestMman::mprotect(uint64_t address, uint64_t length, int32_t prot) {
  if ((prot & kLkvProtGrowsdown) != 0 && (prot & kLkvProtGrowsup) != 0) return kLkvEinval;
  if ((address & kPageMask) != 0) return kLkvEinval;
  if (length == 0) return 0;
  const uint64_t n = PageUp(length);
  // A range that wraps, then the protection bits, then whether the range is the guest's.
  if (address + ((length + kPageMask) & ~kPageMask) <= address) return kLkvEnomem;
  // The x86-64 kernel knows read, write, execute and PROT_SEM besides the two growth bits.
  if ((prot & ~(kLkvProtGrowsdown | kLkvProtGrowsup | 0xf)) != 0) return kLkvEinval;
  if (address == 0 || address < guest_low_ || address > guest_high_ || n > guest_high_ - address)
    return kLkvEnomem;
  const bool grows_down = (prot & kLkvProtGrowsdown) != 0;
  const int32_t wanted = ExecAndRead(prot);
  DriveOutLocks locks(this, 2446);
  lkv_Vma* r = findVma(address);
  if (r == nullptr) return kLkvEnomem;
  uint64_t start = address;
  const uint64_t end = address + n;
  if (grows_down) {
    if (r->start >= end) return kLkvEnomem;
    if ((r->flags & LKV_MAP_GROWSDOWN) == 0) return kLkvEinval;
    start = r->start;
  } else {
    if (address < r->start) return kLkvEnomem;
    if ((prot & kLkvProtGrowsup) != 0) return kLkvEinval;
  }
  // As the kernel does, a hole ends the change: the mapped part before it changes and the
  // call answers ENOMEM.
  uint64_t covered = r->end;
  for (lkv_Vma* s = r; covered < end && s->next != nullptr && s->next->start == covered; s = s->next)
    covered = s->next->end;
  const uint64_t stop = Min(covered, end);
  const int64_t hole = stop < end ? kLkvEnomem : 0;
  Invalidate(start, stop - start);
  const long hr = qlibc_syscall3(QLIBC_SYS_mprotect, long(start), long(stop - start), wanted);
  if (hr != 0) return hr;
  lkv_Vma* first = splitAt(start, stop);
  for (lkv_Vma* s = first; s != nullptr && s->end <= stop; s = s->next) {
    // The record keeps the list's own marks; only the guest's bits change.
    const bool gainsWrite = (s->prot & LKV_PROT_WRITE) == 0 && (wanted & LKV_PROT_WRITE) != 0;
    s->prot = (s->prot & ~(LKV_PROT_READ | LKV_PROT_WRITE | LKV_PROT_EXEC)) | wanted;
    // A shared view of a file that becomes writable is one through which its private
    // views' code may change.
    if (gainsWrite && (s->flags & LKV_MAP_SHARED) != 0 && s->file.is_regular_file != 0) {
      recordGrew(s);
      dropPrivateViewTranslations(&s->file);
    }
  }
  // Neighbours that now agree become one record again, the ones around the range included.
  for (lkv_Vma* s = first != nullptr && first->prev != nullptr ? first->prev : first;
       s != nullptr && s->next != nullptr && s->start < stop;)
    if (!tryMerge(s)) s = s->next;
  return hole;
}

// ---- brk ----

uint64_t lkv_GuestMman::brk(uint64_t b) {
  // Zero-filling and giving up heap pages may hit translated code, so brk drives out like
  // the other calls that change existing memory.
  DriveOutLocks locks(this, 1029);
  if (b == 0 || b == brk_ || b < brk_start_) return brk_;
  const uint64_t nb = PageUp(b);
  const uint64_t cb = PageUp(brk_);
  if (nb == kLkvAllOnes || b > guest_high_) return brk_;
  if (nb == cb) return brk_ = b;
  brk_held_end_ = Max(brk_held_end_, cb);
  if (nb < cb) {
    const uint64_t r = StepUp(b);
    if (r < brk_reserved_end_) {
      Invalidate(r, brk_reserved_end_ - r);
      HostMunmapQuiet(r, brk_reserved_end_ - r);
      unmapRange(r, brk_reserved_end_ - r);
      brk_reserved_end_ = r;
      brk_held_end_ = Min(brk_held_end_, r);
    }
    return brk_ = b;
  }
  if (nb - brk_start_ > lkv_GuestSoftLimit(kLkvRlimitData)) return brk_;
  if (!addressSpaceAllows(nb - cb)) return brk_;
  const int32_t prot = ExecAndRead(LKV_PROT_READ | LKV_PROT_WRITE);
  constexpr uint32_t kHeapFlags = 0x32;  // MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS

  // Pages given up by an earlier shrink are still mapped: the guest gets them zeroed. The
  // reserve above them has never been the heap's: dropping its pages zeroes whatever the
  // guest may have written past its break without touching the untouched ones, which
  // clearing would make the kernel commit (glibc's second brk, right after start, asks for
  // 33 of them). Memory the kernel will not drop (locked) is cleared.
  const uint64_t m = Min(nb, brk_reserved_end_);
  if (m > cb) {
    Invalidate(cb, m - cb);
    if (isRangeAccessibleLocked(cb, m - cb, LKV_PROT_WRITE)) {
      const uint64_t held = Max(cb, Min(m, brk_held_end_));
      __builtin_memset(reinterpret_cast<void*>(cb), 0, held - cb);
      if (m > held && qlibc_syscall3(QLIBC_SYS_madvise, long(held), long(m - held), QLIBC_MADV_DONTNEED) != 0)
        __builtin_memset(reinterpret_cast<void*>(held), 0, m - held);
    } else {
      if (qlibc_IsSyscallError(HostMmap(cb, m - cb, prot, kHeapFlags, -1, 0))) return brk_;
      unmapRange(cb, m - cb);
      addMapping(cb, m - cb, prot, kHeapFlags, &anon_file_info_, kLkvAllOnes, -1);
    }
  }

  if (nb > brk_reserved_end_) {
    const uint64_t r = StepUp(b);
    uint64_t e = r - brk_reserved_end_;
    lkv_Vma* above = findVma(brk_reserved_end_);
    // A mapping inside the next step keeps the heap to what was asked for.
    if (above != nullptr && above->start < r) e = nb - brk_reserved_end_;
    if (above != nullptr && above->start <= brk_reserved_end_ + e) return brk_;
    if (qlibc_IsSyscallError(HostMmap(brk_reserved_end_, e, prot, kHeapFlags, -1, 0))) return brk_;
    addMapping(brk_reserved_end_, e, prot, kHeapFlags, &anon_file_info_, kLkvAllOnes, -1);
    brk_reserved_end_ += e;
  }
  return brk_ = b;
}

// ---- mremap ----

void lkv_GuestMman::moveVmaRecords(lkv_Vma* r, uint64_t old_address, uint64_t old_length,
                                   uint64_t new_address, uint64_t new_length) {
  if (r->shm_id != -1) {
    // An attachment moves with its whole mapping; a part moved away ends it.
    lkv_ShmSegment* s = lkv_FindShmSegment(this, r->shm_id);
    if (s == nullptr) zor_Error("lkv_mman", __LINE__, "No shared memory segment with id %d.\n", r->shm_id);
    if (lkv_DropShmAttachment(s, old_address) && old_address == r->start && old_address + old_length == r->end)
      lkv_AddShmAttachment(s, new_address);
  }
  const uint64_t offset = r->offset == kLkvAllOnes ? kLkvAllOnes : r->offset + (old_address - r->start);
  insertVma(new_address, new_address + new_length, r->prot, r->flags, &r->file, offset, r->shm_id,
            nullptr);
  removeRange(old_address, old_address + old_length, false, -1);
}

int64_t lkv_GuestMman::doExpandingMremap(uint64_t old, uint64_t old_length, uint64_t new_length,
                                         uint32_t flags) {
  DriveOutLocks locks(this, 2212);
  lkv_Vma* r = findVma(old);
  if (r == nullptr || r->start > old || r->end < old + old_length) return kLkvEfault;
  const uint64_t d = new_length - old_length;
  if (!addressSpaceAllows(d)) return kLkvEnomem;
  if (old + old_length == r->end && d < guest_high_ - r->end &&
      (r->next == nullptr || r->next->start >= r->end + d)) {
    Invalidate(old, new_length);
    const long hr = HostMremap(old, old_length, new_length, 0, old);
    // The host's own limits or a mapping the list does not know refused the growth: the
    // guest gets the kernel's answer.
    if (hr == kLkvEnomem) return kLkvEnomem;
    if (qlibc_IsSyscallError(hr)) return hr;
    if (r->next != nullptr && r->end + d > r->next->start)
      zor_Error("lkv_mman", 2279, "lkv_GuestMman::doExpandingMremap: failed to do resize vma\n");
    r->end += d;
    recordGrew(r);
    mapped_bytes_ += d;
    return int64_t(old);
  }
  if ((flags & kLkvMremapMaymove) == 0) return kLkvEnomem;
  Invalidate(old, old_length);
  for (;;) {
    const uint64_t lo = lowestPlacement();
    if (lo > guest_high_ || new_length > guest_high_ - lo) return kLkvEnomem;
    const uint64_t c = legacy_layout_ != 0 ? findFreeAreaBottomUp(new_length) : findFreeAreaTopDown(new_length);
    if (c == kLkvAllOnes) return kLkvEnomem;
    const long hr = HostMremap(old, old_length, new_length, kLkvMremapMaymove | kLkvMremapFixed, c);
    if (hr == kEperm) {
      if (refreshMinAddr()) continue;
      return kEperm;
    }
    if (qlibc_IsSyscallError(hr)) return hr;
    moveVmaRecords(r, old, old_length, c, new_length);
    mapped_bytes_ += d;
    return int64_t(c);
  }
}

int64_t lkv_GuestMman::mremap(uint64_t old, uint64_t old_length, uint64_t new_length,
                              uint32_t flags, uint64_t to) {
  if ((flags & ~(kLkvMremapMaymove | kLkvMremapFixed)) != 0) return kLkvEinval;
  if ((flags & kLkvMremapFixed) != 0 && (flags & kLkvMremapMaymove) == 0) return kLkvEinval;
  if ((old & kPageMask) != 0) return kLkvEinval;
  old_length = PageUp(old_length);
  new_length = PageUp(new_length);
  if (new_length == 0 || new_length == kLkvAllOnes) return kLkvEinval;
  // A new length beyond the x86-64 user address space is refused before the old range.
  if (new_length > kLkvX86UserLimit) return kLkvEinval;
  if (!isInGuestBounds(old, old_length) || old < guest_low_) return kLkvEfault;
  // The kernel looks the old address up before anything else, even for a remap that keeps
  // or shrinks the length.
  {
    MmanLock lock(this, 2112);
    if (findVmaContaining(old) == nullptr) return kLkvEfault;
  }

  if ((flags & kLkvMremapFixed) != 0) {
    if ((to & kPageMask) != 0) return kLkvEinval;
    if (!isInGuestBounds(to, new_length) || to < guest_low_) return kLkvEfault;
    if (to < old + old_length && old < to + new_length) return kLkvEinval;
    if (new_length > old_length && !addressSpaceAllows(new_length - old_length)) return kLkvEnomem;
    DriveOutLocks locks(this, 2118);
    lkv_Vma* r = findVmaContaining(old);
    // Nothing of the guest's is mapped there: the host must not move whatever it has.
    if (r == nullptr) return kLkvEfault;
    Invalidate(old, old_length);
    Invalidate(to, new_length);
    trimHeap(to, new_length);
    const long hr = HostMremap(old, old_length, new_length, kLkvMremapMaymove | kLkvMremapFixed, to);
    if (qlibc_IsSyscallError(hr)) return hr;
    unmapRange(to, new_length);
    mapped_bytes_ += new_length - old_length;
    moveVmaRecords(r, old, old_length, to, new_length);
    return int64_t(to);
  }

  if (new_length == old_length) return int64_t(old);
  if (new_length < old_length) {
    DriveOutLocks locks(this, 2178);
    Invalidate(old, old_length);
    const long hr = HostMremap(old, old_length, new_length, 0, old);
    if (qlibc_IsSyscallError(hr)) return hr;
    unmapRange(old + new_length, old_length - new_length);
    return int64_t(old);
  }
  return doExpandingMremap(old, old_length, new_length, flags);
}

// ---- stack growth ----

int lkv_GuestMman::expandStack(uint64_t sp, uint64_t fault_address) {
  MmanLock lock(this, 1265);
  lkv_Vma* r = findVma(sp);
  if (r == nullptr || (r->flags & LKV_MAP_GROWSDOWN) == 0) return 0;
  const uint64_t p = fault_address & ~kPageMask;
  if (p >= r->start) return 0;
  const uint64_t growth = r->start - p;
  if (!addressSpaceAllows(growth)) return 0;
  const uint64_t limit = lkv_GuestSoftLimit(kLkvRlimitStack);
  if (limit != kLkvRlimInfinity && r->end - p > limit) return 0;
  if (r->prev != nullptr && r->prev->end > p) return 0;
  const long hr = HostMmap(p, growth, r->prot & (LKV_PROT_READ | LKV_PROT_WRITE | LKV_PROT_EXEC),
                           0x32, -1, 0);
  if (hr != long(p)) zor_Error("lkv_mman", 1309, "UNEXPECTED: Can't expand guest stack (No free memory?)\n");
  r->start = p;
  recordGrew(r);
  // The grown pages count like any mapping, so that unmapping the stack balances.
  mapped_bytes_ += growth;
  return 1;
}

// ---- handlers ----

extern "C" {

void lkv_SysMmap() {
  const uint64_t address = lkv_SyscallArg(0);
  const uint64_t length = lkv_SyscallArg(1);
  const int32_t prot = int32_t(lkv_SyscallArg(2));
  const uint32_t flags = uint32_t(lkv_SyscallArg(3));
  const int32_t fd = int32_t(lkv_SyscallArg(4));
  const uint64_t offset = lkv_SyscallArg(5);
  if ((offset & kPageMask) != 0) return lkv_SetSyscallResult(kLkvEinval);
  // Before the range: the descriptor of a file mapping, and huge pages (a file mapping
  // takes them only from a huge-page file system's file, an anonymous one only in a size
  // the machine has: the default, 2 MB or 1 GB).
  constexpr uint32_t kMapAnonymous = 0x20, kMapHugetlb = 0x40000;
  constexpr long kHostFcntlNr = 25, kFGetfd = 1;
  if ((flags & kMapAnonymous) == 0) {
    if ((fd >= 0 && lkv_IsHiFd(fd)) || qlibc_syscall2(kHostFcntlNr, fd, kFGetfd) < 0)
      return lkv_SetSyscallResult(kLkvEbadf);
    if ((flags & kMapHugetlb) != 0) return lkv_SetSyscallResult(kLkvEinval);
  } else if ((flags & kMapHugetlb) != 0) {
    const uint32_t log = (flags >> 26) & 0x3f;
    if (log != 0 && log != 21 && log != 30) return lkv_SetSyscallResult(kLkvEinval);
  }
  lkv_SetSyscallResult(gLkvGuestMman.mmap(address, length, prot, flags, fd, offset / kLkvPageSize));
}

void lkv_SysMprotect() {
  lkv_SetSyscallResult(gLkvGuestMman.mprotect(lkv_SyscallArg(0), lkv_SyscallArg(1), int32_t(lkv_SyscallArg(2))));
}

void lkv_SysMunmap() { lkv_SetSyscallResult(gLkvGuestMman.munmap(lkv_SyscallArg(0), lkv_SyscallArg(1))); }

void lkv_SysBrk() {
  lkv_GuestMman* m = &gLkvGuestMman;
  lkv_SetSyscallResult(long(m->brk(lkv_SyscallArg(0))));
}

long lkv_GuestMlockall(uint64_t flags) {
  constexpr uint64_t kMclCurrent = 1, kMclFuture = 2, kMclOnfault = 4;
  constexpr long kHostMlockall = 230, kHostMlock2 = 284, kMlockOnfault = 1, kEagain = -11;
  if (flags == 0 || flags == kMclOnfault) return kLkvEinval;
  lkv_GuestMman* m = &gLkvGuestMman;
  // MCL_CURRENT is refused when the process maps more than RLIMIT_MEMLOCK allows it to
  // lock and it may not lock beyond the limit. Whether it may, the host tells without
  // locking anything: an mlock of a range that wraps and exceeds any finite limit is
  // EINVAL for a process that may and ENOMEM for one that may not (EPERM: none at all).
  if (flags & kMclCurrent) {
    constexpr long kHostPrlimit64 = 261, kRlimitMemlock = 8;
    constexpr uint64_t kHalf = 0x8000000000000000ull;
    const long may = qlibc_syscall3(kHostMlock2, long(kHalf), long(kHalf + 4096), 0);
    if (may == kEperm) return kEperm;
    uint64_t limit[2] = {kLkvAllOnes, kLkvAllOnes};
    qlibc_syscall4(kHostPrlimit64, 0, kRlimitMemlock, 0, long(limit));
    if (may != kLkvEinval && m->mapped_bytes_ / 4096 > limit[0] / 4096) return kLkvEnomem;
  }
  // The host's mlockall would lock the runtime's own reservations too, faulting in every
  // page of them. Future mappings are locked when faulted in (the runtime's included);
  // present ones are the guest's records, one mlock2 each.
  if (flags & kMclFuture) {
    const long r = qlibc_syscall1(kHostMlockall, long(kMclFuture | kMclOnfault));
    if (qlibc_IsSyscallError(r)) return r;
  }
  if ((flags & kMclCurrent) == 0) return 0;
  MmanLock lock(m, __LINE__);
  for (lkv_Vma* v = m->vma_head_; v != nullptr; v = v->next) {
    // Records that never reached the host, and inaccessible ones, have nothing to lock.
    if ((v->prot & LKV_PROT_INSERTED) || (v->prot & (LKV_PROT_READ | LKV_PROT_WRITE | LKV_PROT_EXEC)) == 0)
      continue;
    const long r = qlibc_syscall3(kHostMlock2, long(v->start), long(v->end - v->start),
                                  (flags & kMclOnfault) ? kMlockOnfault : 0);
    // A refusal or the locked-memory limit is the call's; a page that cannot be faulted
    // in is not (as the kernel's own walk ignores it).
    if (r == kEperm || r == kLkvEnomem || r == kEagain) return r;
  }
  return 0;
}

void lkv_SysMremap() {
  lkv_SetSyscallResult(gLkvGuestMman.mremap(lkv_SyscallArg(0), lkv_SyscallArg(1), lkv_SyscallArg(2),
                                            uint32_t(lkv_SyscallArg(3)), lkv_SyscallArg(4)));
}

}  // extern "C"
