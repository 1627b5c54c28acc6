// The guest mapping list, its four-slot lookup cache and the placement of new mappings.
// Placement follows the free-area-cache algorithm of Linux 2.6 so that guest programs see
// the address layout they were written against.
#include "lkvbase/lkv_mman.h"

#include "apl/apl_tempfile.h"
#include "mman/mman_pool.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

lkv_GuestMman gLkvGuestMman;
// Only clear is tested for null before use. A record with a segment number other than -1 calls
// added, unmapping and removed directly, so those must be installed before one is inserted.
lkv_ShmRecordHooks gLkvShmRecordHooks;

namespace {

mman_Pool gVmaPool;
bool gVmaPoolBuilt;

// The pool is built on first use and without a lock of its own, so callers must be serialised by
// the address space's lock. No constructor runs on the element; insertVma has to fill in its
// fields.
lkv_Vma* NewVma() {
  if (!gVmaPoolBuilt) {
    gVmaPool.initialize(sizeof(lkv_Vma));
    gVmaPoolBuilt = true;
  }
  return static_cast<lkv_Vma*>(gVmaPool.allocElement());
}

bool HasProt(const lkv_Vma* r, int32_t prot) { return (r->prot & prot) == prot; }

uint64_t Max(uint64_t a, uint64_t b) { return a > b ? a : b; }

// The destination's old path is overwritten without a release, so it must not hold a reference.
// The copy takes one of its own, which lets two records share a path and be removed in either
// order.
void CopyFileInfo(lkv_VmaFileInfo* to, const lkv_VmaFileInfo* from) {
  *to = *from;
  if (to->guest_path != nullptr) to->guest_path->addRef();
}

// Runs fn while holding the lock, unless the caller already holds it (the trace
// acquisition runs without it and asks for the lock here).
template <typename F>
int WithLockIfUnlocked(lkv_GuestMman* m, int line, F fn) {
  // The answer is kept in a variable so that the release below matches the acquire exactly.
  const bool take = lkv_AcquisitionUnlocked();
  if (take) tsp_AcquireLock(m->lock_, __FILE__, line);
  int r = fn();
  if (take) tsp_ReleaseLock(m->lock_);
  return r;
}

}  // namespace

static_assert(sizeof(lkv_SharedPathChunk) == 208 && sizeof(lkv_SharedPath) <= 32);

// The whole object is overwritten, including the list head, so records still in the list would be
// lost. Call clear() first on an address space that has been used.
void lkv_GuestMman::construct(tsp_Lock* lock) {
  *this = lkv_GuestMman{};
  lock_ = lock;
  // 2 means not yet decided; isAslrEnabled settles it on the first question.
  is_aslr_enabled = 2;
  cached_hole_size_ = 0;
  // Low above high is the empty span: no page can satisfy low <= page < high.
  shared_low_ = kLkvAllOnes;
  shared_high_ = 0;
  buildVmaFileInfo(&anon_file_info_, -1);
}

void lkv_GuestMman::clear() {
  while (vma_head_ != nullptr) removeVma(vma_head_);
  if (gLkvShmRecordHooks.clear != nullptr) gLkvShmRecordHooks.clear(this);
}

// ---- lookups ----

lkv_Vma* lkv_GuestMman::cacheLookup(uint64_t a) {
  // A slot counts as a hit only if its record is the first one ending above a, which is the answer
  // the list walk would give. With records [0x1000, 0x2000) and [0x5000, 0x6000), address 0x3000
  // hits the second. Because prev and end are read afresh, inserting or splitting records needs no
  // cache flush.
  for (int k = 0; k < kLkvVmaCacheSlots; ++k) {
    lkv_Vma* r = vma_cache_[k];
    if (r != nullptr && r->end > a && (r->prev == nullptr || r->prev->end <= a)) {
      // The hit changes places with the front slot; the other slots keep their order.
      if (k > 0) {
        vma_cache_[k] = vma_cache_[0];
        vma_cache_[0] = r;
      }
      return r;
    }
  }
  return nullptr;
}

// Called only after a miss, so a record does not end up in two slots. The entry in the last slot
// drops out.
void lkv_GuestMman::cacheEnter(lkv_Vma* r) {
  for (int k = kLkvVmaCacheSlots - 1; k > 0; --k) vma_cache_[k] = vma_cache_[k - 1];
  vma_cache_[0] = r;
}

// Returns the first record that ends above a, which may start above a as well; null means that no
// record lies at or after a. Callers that need a to be mapped must also check start.
lkv_Vma* lkv_GuestMman::findVma(uint64_t a) {
  if (lkv_Vma* r = cacheLookup(a)) return r;
  lkv_Vma* r = vma_head_;
  while (r != nullptr && r->end <= a) r = r->next;
  if (r != nullptr) cacheEnter(r);
  return r;
}

lkv_Vma* lkv_GuestMman::findVmaContainingSlow(uint64_t a) {
  // All ones serves as the "no address" value throughout, so it is never looked up.
  if (a == kLkvAllOnes) return nullptr;
  lkv_Vma* r = findVma(a);
  return r != nullptr && r->start <= a ? r : nullptr;
}

// out must be initialised, because its old path is released when it differs from the record's.
// When a is unmapped, 0 is returned and out is left as it was.
int lkv_GuestMman::getVmaFileInfo(uint64_t a, lkv_VmaFileInfo* out) {
  lkv_Vma* r = findVmaContaining(a);
  if (r == nullptr) return 0;
  if (out->guest_path != nullptr && out->guest_path != r->file.guest_path)
    lkv_SharedPath::release(&out->guest_path);
  lkv_SharedPath* held = out->guest_path;
  *out = r->file;
  // A record that already held this path keeps its one reference.
  if (out->guest_path != nullptr && held != out->guest_path) out->guest_path->addRef();
  return 1;
}

int lkv_GuestMman::isRangeAccessibleLocked(uint64_t a, uint64_t length, int32_t prot) {
  if (a == kLkvAllOnes) return 0;
  const uint64_t end = a + length;
  // A range that wraps past the top of the address space is refused.
  if (end < a) return 0;
  // An empty range is accessible even where nothing is mapped.
  if (length == 0) return 1;
  lkv_Vma* r = findVmaContaining(a);
  while (r != nullptr && HasProt(r, prot)) {
    if (r->end >= end) return 1;
    // A range may run over several records, but only if each starts where the one before ends.
    // With [0x1000, 0x3000) and [0x3000, 0x4000), 0x1800 bytes at 0x2000 pass; a hole between the
    // two would fail them.
    if (r->next == nullptr || r->next->start != r->end) return 0;
    r = r->next;
  }
  return 0;
}

int lkv_IsGuestRangeAccessible(uint64_t a, uint64_t length, int32_t prot) {
  lkv_GuestMman* m = &gLkvGuestMman;
  tsp_AcquireLock(m->lock_, __FILE__, __LINE__);
  int r = m->isRangeAccessibleLocked(a, length, prot);
  tsp_ReleaseLock(m->lock_);
  return r;
}

// Both ends are inclusive. The whole range is tried first, then page by page. For 0x1ff0 to 0x2fff
// with only page 0x1000 mapped, the walk stops at 0x2000 and the answer is 0x10 bytes. 0 means
// that not even the first byte qualifies.
uint32_t lkv_GuestMman::getAccessibleLengthLocked(uint64_t first, uint64_t last, int32_t prot) {
  const uint64_t whole = last - first + 1;  // 0 when the range is the whole space
  if (whole != 0 && isRangeAccessibleLocked(first, whole, prot)) return uint32_t(whole);
  const uint64_t page = first & ~(kLkvPageSize - 1);
  uint64_t end;  // first address after the accepted pages
  // The vsyscall page is accepted without a record and whatever prot asks for, and the run ends
  // with it.
  if (page == kLkvVsyscallPage) {
    end = kLkvVsyscallPage + kLkvPageSize;
  } else {
    lkv_Vma* r = findVmaContaining(first);
    if (r == nullptr || !HasProt(r, prot)) return 0;
    end = page + kLkvPageSize;
    const uint64_t last_page = last & ~(kLkvPageSize - 1);
    // end becomes 0 when the run reaches the top of the address space, which also stops the loop.
    while (end != 0 && end <= last_page) {
      if (end == kLkvVsyscallPage) {
        end += kLkvPageSize;
        break;
      }
      lkv_Vma* s = findVmaContaining(end);
      if (s == nullptr || !HasProt(s, prot)) break;
      end += kLkvPageSize;
    }
  }
  // The accepted pages may reach beyond last, so the answer is cut to the range asked for; end ==
  // 0 is tested first because end - 1 would wrap.
  const uint64_t stop = end == 0 || end - 1 > last ? last : end - 1;
  return uint32_t(stop - first + 1);
}

int lkv_GuestMman::isSharedMappingSlow(uint64_t a) {
  return WithLockIfUnlocked(this, __LINE__, [&] {
    lkv_Vma* r = findVmaContaining(a);
    return r != nullptr && (r->flags & LKV_MAP_SHARED) != 0 ? 1 : 0;
  });
}

int lkv_GuestMman::needsStrongOrderingSlow(uint64_t a) {
  return WithLockIfUnlocked(this, __LINE__, [&] {
    lkv_Vma* r = findVmaContaining(a);
    return r != nullptr && r->file.smo_library != 0 ? 1 : 0;
  });
}

// Answers for the page of first and the page after it: bit 0 of shared_ and strong_ stands for the
// first, bit 1 for the second. The atomic reads narrow the questions down, so that in the common
// case an unlocked caller never takes the lock.
lkv_CodeFacts lkv_GuestMman::codeFactsSlow(uint64_t first, uint64_t last, int32_t prot, lkv_CodeFacts facts) {
  const uint64_t page = first & ~(kLkvPageSize - 1);
  const uint64_t pages[2] = {page, page + kLkvPageSize};
  // At the top of the address space the next page's address wraps to 0, and only one page is asked
  // about.
  const uint32_t count = pages[1] != 0 ? 2 : 1;
  const bool askStrong = option_GetEnumValue(OPTION_ID_smo_mode) == OPTION_SMO_MODE_FBASE &&
                         __atomic_load_n(&has_smo_libraries_, __ATOMIC_ACQUIRE) != 0;
  bool askShared = false, askAlias = false;
  if (__atomic_load_n(&has_shared_mappings_, __ATOMIC_ACQUIRE) != 0) {
    askAlias = __atomic_load_n(&shared_file_count_, __ATOMIC_ACQUIRE) != 0;
    const uint64_t low = __atomic_load_n(&shared_low_, __ATOMIC_ACQUIRE);
    const uint64_t high = __atomic_load_n(&shared_high_, __ATOMIC_ACQUIRE);
    // The span runs from the lowest shared start to the highest shared end, with private records
    // possibly between, so it can only rule pages out. The record's own flags decide below.
    for (uint32_t i = 0; i < count; ++i) askShared |= low <= pages[i] && pages[i] < high;
  }
  // A speculative acquisition reads the whole range, as getAccessibleLength answers it.
  const bool take = lkv_AcquisitionUnlocked();
  if (take && !askShared && !askStrong && !askAlias) return facts;
  if (take) tsp_AcquireLock(lock_, __FILE__, __LINE__);
  else facts.accessible_ = getAccessibleLengthLocked(first, last, prot);
  for (uint32_t i = 0; i < count && (askShared || askStrong || askAlias); ++i) {
    const lkv_Vma* r = findVmaContaining(pages[i]);
    if (r == nullptr) continue;
    if (askShared && (r->flags & LKV_MAP_SHARED) != 0) facts.shared_ |= uint8_t(1u << i);
    if (askAlias && isAliasedPrivateLocked(r)) facts.shared_ |= uint8_t(1u << i);
    if (askStrong && r->file.smo_library != 0) facts.strong_ |= uint8_t(1u << i);
  }
  if (take) tsp_ReleaseLock(lock_);
  return facts;
}

// Subtracting from the upper bound avoids the overflow that a + length could have. With
// guest_high_ at 0x1000000, an address of 0xfff000 allows a length of 0x1000 but not 0x1001.
int lkv_GuestMman::isInGuestBounds(uint64_t a, uint64_t length) const {
  return guest_low_ <= a && a <= guest_high_ && guest_high_ - a >= length;
}

bool lkv_RandomizeSettingOn(const char* text, uint32_t n) {
  // As scanf's %d reads it: on when a number is there and it is not zero.
  char number[32];
  // The text comes from read and has no terminator. At most 31 bytes are copied, which leaves room
  // for one.
  const uint32_t k = n < sizeof number - 1 ? n : uint32_t(sizeof number - 1);
  qlibc_memcpy(number, text, k);
  number[k] = 0;
  char* end = number;
  const long value = qlibc_strtol(number, &end, 10);
  // Without digits strtol leaves end at the start, and the setting counts as off. "2\n" is on,
  // "0\n" is off.
  return end != number && value != 0;
}

// The stored states run opposite to the result: 0 answers 1, and 1 answers 0. State 2 works out
// one of them, stores it and goes round the loop again, so the host is asked only once after
// construct.
int lkv_GuestMman::isAslrEnabled() {
  for (;;) {
    switch (is_aslr_enabled) {
      case 0:
        return 1;
      case 1:
        return 0;
      case 2: {
        if (option_GetStringValue(OPTION_ID_compile_rgn_at_start)[0] != '\0') {
          is_aslr_enabled = 1;
          break;
        }
        // The process's personality can turn the placement's randomisation off too (as a
        // debugger or setarch -R starts a program); execve keeps it.
        constexpr long kHostPersonality = 92, kQuery = 0xffffffffL, kAddrNoRandomize = 0x0040000;
        // The query value makes personality return the current flags without changing them.
        const long persona = qlibc_syscall1(kHostPersonality, kQuery);
        if (persona >= 0 && (persona & kAddrNoRandomize) != 0) {
          is_aslr_enabled = 1;
          break;
        }
        // Read without a stream: the stream's buffer and scanner cost more than the file.
        char text[32];
        long n = -1;
        const long fd = qlibc_syscall4(QLIBC_SYS_openat, QLIBC_AT_FDCWD,
                                       long("/proc/sys/kernel/randomize_va_space"),
                                       QLIBC_O_RDONLY | QLIBC_O_CLOEXEC, 0);
        if (fd >= 0) {
          n = qlibc_syscall3(QLIBC_SYS_read, fd, long(text), sizeof text);
          qlibc_syscall1(QLIBC_SYS_close, fd);
        }
        // A file that cannot be opened or read leaves n at or below 0, and randomisation counts as
        // off.
        is_aslr_enabled = n > 0 && lkv_RandomizeSettingOn(text, uint32_t(n)) ? 0 : 1;
        break;
      }
      default:
        zor_Error(__FILE__, __LINE__, "incorrect is_aslr_enabled value %d\n", is_aslr_enabled);
    }
  }
}

// ---- changes ----

lkv_Vma* lkv_GuestMman::insertVma(uint64_t start, uint64_t end, int32_t prot, uint32_t flags,
                                  const lkv_VmaFileInfo* file, uint64_t offset, int32_t shm_id,
                                  lkv_Vma* pred) {
  // Without a given predecessor, the record goes before the first one that ends above start, or at
  // the tail if there is none. Overlap is not checked, so the range must be free; splitRecord
  // passes the predecessor because it already knows it.
  if (pred == nullptr) {
    lkv_Vma* f = findVma(start);
    pred = f != nullptr ? f->prev : vma_tail_;
  }
  lkv_Vma* r = NewVma();
  r->start = start;
  r->end = end;
  r->prot = prot | LKV_PROT_INSERTED;
  // MAP_FIXED describes the request and not the mapping. Kept, it would stop tryMerge from joining
  // neighbours that are otherwise alike.
  r->flags = flags & ~LKV_MAP_FIXED;
  CopyFileInfo(&r->file, file);
  r->offset = offset;
  r->shm_id = shm_id;
  r->pinned_ = 0;
  widenSharedSpan(r);
  r->prev = pred;
  r->next = pred != nullptr ? pred->next : vma_head_;
  if (r->next != nullptr) r->next->prev = r;
  else vma_tail_ = r;
  if (pred != nullptr) pred->next = r;
  else vma_head_ = r;
  // The hook runs once the record is linked, so it finds the record in the list.
  if (shm_id != -1) gLkvShmRecordHooks.added(this, shm_id);
  return r;
}

void lkv_GuestMman::removeVma(lkv_Vma* r) {
  if (r->prev != nullptr) r->prev->next = r->next;
  else vma_head_ = r->next;
  if (r->next != nullptr) r->next->prev = r->prev;
  else vma_tail_ = r->prev;
  // The record is about to be freed, and any slot might point to it.
  for (lkv_Vma*& slot : vma_cache_) slot = nullptr;
  if (r->shm_id != -1) gLkvShmRecordHooks.removed(this, r->shm_id);
  // The flag is read now because the record is gone by the time it is needed. The span is
  // recomputed last, when the list no longer contains the record.
  const bool shared = (r->flags & LKV_MAP_SHARED) != 0;
  lkv_Vma::destroy(r);
  gVmaPool.freeElement(r);
  if (shared) recomputeSharedSpan();
}

// Tells whether a private file mapping shows a file that is also mapped shared and writable, so
// that its bytes can change through the other mapping.
bool lkv_GuestMman::isAliasedPrivateLocked(const lkv_Vma* r) const {
  if ((r->flags & LKV_MAP_SHARED) != 0 || r->file.is_regular_file == 0 || shared_file_count_ == 0) return false;
  // Once the table has overflowed, some files are missing from it, so every private file mapping
  // is taken as aliased.
  if (shared_file_count_ > kLkvSharedFileSlots) return true;
  for (uint32_t i = 0; i < shared_file_count_; ++i)
    if (shared_files_[i].st_dev == r->file.st_dev && shared_files_[i].st_ino == r->file.st_ino) return true;
  return false;
}

namespace {
// Adds file to the n files of ids unless it is there; the new count (slots + 1 once they
// are full).
uint32_t AddFileId(lkv_FileId* ids, uint32_t n, const lkv_Vma* r) {
  const lkv_VmaFileInfo* file = &r->file;
  // A shared mapping that cannot be written does not count, nor does one without a regular file. A
  // count above the slots means overflow and stays as it is.
  if ((r->prot & LKV_PROT_WRITE) == 0 || file->is_regular_file == 0 || n > kLkvSharedFileSlots) return n;
  for (uint32_t i = 0; i < n; ++i)
    if (ids[i].st_dev == file->st_dev && ids[i].st_ino == file->st_ino) return n;
  // With all slots taken nothing is stored, but the count still goes up by one, and that marks the
  // overflow.
  if (n < kLkvSharedFileSlots) ids[n] = lkv_FileId{file->st_dev, file->st_ino};
  return n + 1;
}
}  // namespace

void lkv_GuestMman::noteSharedFile(const lkv_Vma* r) {
  const uint32_t n = AddFileId(shared_files_, shared_file_count_, r);
  if (n == shared_file_count_) return;
  shared_file_entered_ = 1;
  // The slot was filled before the count that covers it is published.
  __atomic_store_n(&shared_file_count_, n, __ATOMIC_RELEASE);
  noteCodeFactsChanged();
}

// Insertion can only widen the span, so two comparisons are enough; removal has to go through the
// whole list in recomputeSharedSpan.
void lkv_GuestMman::widenSharedSpan(const lkv_Vma* r) {
  if ((r->flags & LKV_MAP_SHARED) == 0) return;
  noteSharedFile(r);
  if (r->start < shared_low_) __atomic_store_n(&shared_low_, r->start, __ATOMIC_RELEASE);
  if (r->end > shared_high_) __atomic_store_n(&shared_high_, r->end, __ATOMIC_RELEASE);
}

void lkv_GuestMman::recomputeSharedSpan() {
  uint64_t low = kLkvAllOnes, high = 0;
  // The slots are read under the lock only; the count, read without it, only drops once
  // the files left are in place.
  uint32_t files = 0;
  // The file table is rebuilt in place from slot 0, which also clears an earlier overflow if the
  // files left fit again.
  for (lkv_Vma* r = vma_head_; r != nullptr; r = r->next) {
    if ((r->flags & LKV_MAP_SHARED) == 0) continue;
    files = AddFileId(shared_files_, files, r);
    if (r->start < low) low = r->start;
    if (r->end > high) high = r->end;
  }
  __atomic_store_n(&shared_low_, low, __ATOMIC_RELEASE);
  __atomic_store_n(&shared_high_, high, __ATOMIC_RELEASE);
  __atomic_store_n(&shared_file_count_, files, __ATOMIC_RELEASE);
}

// a must lie strictly inside r. r keeps the lower part and the new record returned is the upper
// one. Splitting [0x1000, 0x4000) with offset 0 at 0x3000 gives the upper part offset 0x2000.
lkv_Vma* lkv_GuestMman::splitRecord(lkv_Vma* r, uint64_t a) {
  // Heap records have no file offset to advance.
  const uint64_t offset = r->offset == kLkvAllOnes ? kLkvAllOnes : r->offset + (a - r->start);
  const uint64_t end = r->end;
  // r is cut before the insertion, so the two records never overlap in the list.
  r->end = a;
  return insertVma(a, end, r->prot, r->flags, &r->file, offset, r->shm_id, r);
}

// Cuts the records that cross a or b, so that afterwards each record lies wholly inside or outside
// the range, and returns the first one inside, or null. For [0x1000, 0x5000) with a = 0x2000 and b
// = 0x4000, three records result and the middle one is returned.
lkv_Vma* lkv_GuestMman::splitAt(uint64_t a, uint64_t b) {
  lkv_Vma* r = findVma(a);
  if (r == nullptr || r->start >= b) return nullptr;
  if (r->start < a) r = splitRecord(r, a);
  if (b != kLkvAllOnes) {
    lkv_Vma* s = findVma(b);
    if (s != nullptr && s->start < b) splitRecord(s, b);
  }
  return r;
}

bool lkv_GuestMman::tryMerge(lkv_Vma* first) {
  lkv_Vma* second = first->next;
  // Only anonymous records are joined, so no file offsets have to line up. Records of attached
  // segments stay separate, since the hooks work per record.
  if (second == nullptr || second->start != first->end || first->prot != second->prot ||
      first->flags != second->flags || first->shm_id != -1 || second->shm_id != -1 ||
      (first->flags & LKV_MAP_ANONYMOUS) == 0)
    return false;
  // first takes over the range and survives; second is freed, and pointers to it become invalid.
  first->end = second->end;
  removeVma(second);
  return true;
}

void lkv_GuestMman::addMapping(uint64_t start, uint64_t length, int32_t prot, uint32_t flags,
                               const lkv_VmaFileInfo* file, uint64_t offset, int32_t shm_id) {
  lkv_Vma* r = insertVma(start, start + length, prot, flags, file, offset, shm_id, nullptr);
  // The upper neighbour is merged first, because merging with the lower one frees r.
  tryMerge(r);
  if (r->prev != nullptr) tryMerge(r->prev);
  mapped_bytes_ += length;
  // Both flags stay set when such mappings are removed; they only say that the slower checks may
  // be needed.
  if ((flags & LKV_MAP_SHARED) != 0) __atomic_store_n(&has_shared_mappings_, 1, __ATOMIC_RELAXED);
  if (file->smo_library != 0) __atomic_store_n(&has_smo_libraries_, 1, __ATOMIC_RELAXED);
  // The trace acquisition reads both flags without the lock.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if ((flags & LKV_MAP_SHARED) != 0) noteCodeFactsChanged();
}

uint64_t lkv_GuestMman::removeRange(uint64_t a, uint64_t b, bool one_segment, int32_t shm_id) {
  lkv_Vma* r = splitAt(a, b);
  if (r == nullptr || r->end > b) return 0;
  uint64_t removed = 0;
  auto remove = [&](lkv_Vma* cur) {
    // With one_segment set, records of other segments inside the range stay mapped and are not
    // counted in the result.
    if (one_segment && cur->shm_id != shm_id) return;
    removed += cur->end - cur->start;
    // This hook runs while the record is still in the list and its range is known; removed follows
    // from removeVma after unlinking.
    if (cur->shm_id != -1) gLkvShmRecordHooks.unmapping(this, cur->shm_id, cur->start, cur->end);
    removeVma(cur);
  };
  // The successor is read before the removal, which frees the record.
  lkv_Vma* next = r->next;
  remove(r);
  while (next != nullptr && next->end <= b) {
    lkv_Vma* cur = next;
    next = cur->next;
    remove(cur);
  }
  return removed;
}

void lkv_GuestMman::unmapRange(uint64_t start, uint64_t length) { unmapSegmentRange(start, length, false, -1); }

void lkv_GuestMman::unmapSegmentRange(uint64_t start, uint64_t length, bool one_segment, int32_t shm_id) {
  if (length == 0) return;
  mapped_bytes_ -= removeRange(start, start + length, one_segment, shm_id);
  if (legacy_layout_ != 0) {
    if (start >= mmap_base_ && start < free_area_cache_) {
      // A hole opened below the cached position. An all-ones hole size makes the next bottom-up
      // search start again from the base, where it can find it.
      free_area_cache_ = start;
      cached_hole_size_ = kLkvAllOnes;
    }
  } else {
    if (start > free_area_cache_) free_area_cache_ = start;
    // The top-down search must not begin above the mapping base.
    if (free_area_cache_ > mmap_base_) free_area_cache_ = mmap_base_;
  }
}

// ---- placement ----

uint64_t lkv_GuestMman::fallbackTopDown(uint64_t n, uint64_t lo) {
  free_area_cache_ = mmap_base_;
  cached_hole_size_ = kLkvAllOnes;
  // Rounded up to a page. With lo at 0x10000 and guest_high_ at 0x1000000, a third is 0x550000 and
  // the walk starts at 0x560000.
  const uint64_t s = (lo + (guest_high_ - lo) / 3 + kLkvPageSize - 1) & ~(kLkvPageSize - 1);
  if (n > guest_high_ - s) return kLkvAllOnes;
  lkv_Vma* r = findVma(s);
  if (r == nullptr || r->start > s + n) return s;
  for (;;) {
    // n was checked against the space above s, so this subtraction cannot wrap.
    if (r->end > guest_high_ - n) return kLkvAllOnes;
    if (r->next == nullptr || r->next->start - r->end >= n) return r->end;
    r = r->next;
  }
}

uint64_t lkv_GuestMman::findFreeAreaTopDown(uint64_t n) {
  const uint64_t lo = Max(guest_low_, mmap_min_addr_rounded_);
  // An earlier search passed over a gap at least this large, so the search goes back to the base
  // to find it.
  if (cached_hole_size_ >= n) {
    free_area_cache_ = mmap_base_;
    cached_hole_size_ = 0;
  }
  const uint64_t h = free_area_cache_;
  // The quick path places the area right below the last one. From 0xc00000 with free space below,
  // requests of 0x2000 give 0xbfe000 and then 0xbfc000. n < h keeps h - n from wrapping.
  if (n < h && h - n >= lo) {
    lkv_Vma* r = findVma(h - n);
    if (r == nullptr || r->start >= h) return free_area_cache_ = h - n;
  }
  if (n > mmap_base_ - lo) return fallbackTopDown(n, lo);
  const uint64_t c = mmap_base_ - n;
  lkv_Vma* r = findVma(c);
  if (r == nullptr || r->start >= mmap_base_) {
    if (c == kLkvAllOnes) return fallbackTopDown(n, lo);
    return free_area_cache_ = c;
  }
  if (lo + n > r->start) return fallbackTopDown(n, lo);
  uint64_t largest = 0;
  for (;;) {
    // Below the first record the gap is counted from 0, not from lo. The test of lo + n against
    // r->start, made for each record before this point, is what keeps the result at or above lo.
    // It also means that r never becomes null, since the first record's gap is then large enough.
    const uint64_t gap = r->prev != nullptr ? r->start - r->prev->end : r->start;
    if (n <= gap) break;
    largest = Max(largest, gap);
    r = r->prev;
    if (lo + n > r->start) return fallbackTopDown(n, lo);
  }
  const uint64_t result = r->start - n;
  if (result == kLkvAllOnes) return fallbackTopDown(n, lo);
  // The largest gap passed over is remembered, so a later, smaller request knows that going back
  // is worthwhile.
  if (largest > cached_hole_size_) cached_hole_size_ = largest;
  return free_area_cache_ = result;
}

uint64_t lkv_GuestMman::findFreeAreaBottomUp(uint64_t n) {
  const uint64_t lo = Max(mmap_min_addr_rounded_, mmap_base_);
  const uint64_t hi = guest_high_;
  uint64_t largest = 0;
  // Walks upwards from r for the first gap of n bytes; all ones when the space above runs
  // out.
  auto walk = [&](lkv_Vma* r) -> uint64_t {
    for (;;) {
      // The callers have checked that n fits below hi, so hi - n does not wrap.
      if (r->end > hi - n) return kLkvAllOnes;
      if (r->next == nullptr) return r->end;
      const uint64_t gap = r->next->start - r->end;
      if (gap >= n) return r->end;
      largest = Max(largest, gap);
      r = r->next;
    }
  };
  auto found = [&](uint64_t at) {
    if (largest > cached_hole_size_) cached_hole_size_ = largest;
    return free_area_cache_ = at;
  };
  // A gap passed over earlier may fit, so the cached position is skipped and the search starts
  // from lo.
  if (cached_hole_size_ >= n) {
    cached_hole_size_ = 0;
  } else if (n <= hi - free_area_cache_) {
    const uint64_t h = free_area_cache_;
    lkv_Vma* r = findVma(h);
    if (r == nullptr || r->start > h + n) {
      if (h != kLkvAllOnes) return free_area_cache_ = h;
    } else {
      uint64_t at = walk(r);
      if (at != kLkvAllOnes) return found(at);
    }
  }
  // This second pass also follows when the search from the cached position ran out of space, since
  // gaps below that position have not been tried.
  if (n <= hi - lo) {
    lkv_Vma* r = findVma(lo);
    if (r == nullptr || r->start > lo + n) return free_area_cache_ = lo;
    uint64_t at = walk(r);
    if (at != kLkvAllOnes) return found(at);
  }
  if (largest > cached_hole_size_) cached_hole_size_ = largest;
  return kLkvAllOnes;
}

// ---- host mappings ----

namespace {

constexpr long kSysSendfile = 71;
constexpr uint32_t kSmapsCopyLimit = 0x100000;
constexpr uint32_t kSmapsLineBuffer = 8192;

char* FindNewline(char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] == '\n') return p + i;
  return nullptr;
}

// Where the host cannot send from a proc file, the snapshot is copied through a buffer.
void CopyByReading(int to, int from) {
  char buf[4096];
  // Copies at most 1 MiB, as the sendfile path does; the last block is cut to fit.
  for (uint32_t total = 0; total < kSmapsCopyLimit;) {
    long n = qlibc_read(from, buf, sizeof buf);
    if (n < 0 && qlibc_errno() == QLIBC_EINTR) continue;
    if (n <= 0) return;
    if (total + uint32_t(n) > kSmapsCopyLimit) n = long(kSmapsCopyLimit - total);
    // A write may take only part of the block, so it is repeated for the rest.
    for (long done = 0; done < n;) {
      long w = qlibc_write(to, buf + done, size_t(n - done));
      if (w <= 0) return;
      done += w;
    }
    total += uint32_t(n);
  }
}

int MakeSnapshotFile() {
  long fd = qlibc_syscall2(QLIBC_SYS_memfd_create, long("zor-unnamed-temp-file"), 0);
  // A kernel without memfd_create gets an unlinked temporary file instead; other errors are passed
  // on as a negative result.
  if (fd == -QLIBC_ENOSYS) return zor_CreateUnlinkedTempFile();
  return qlibc_SyscallIntResult(fd);
}

}  // namespace

// Returns the size of the mapping that starts exactly at address, or 0 when no line matches. For
// address 0x400000 the line "00400000-00452000 r-xp" gives 0x52000.
uint64_t lkv_ScanSmapsForMapping(int fd, uint64_t address) {
  char want[24];
  // The proc file pads addresses to eight hex digits, so the text to compare is padded alike.
  const int want_len = qlibc_snprintf(want, sizeof want, "%08llx", (unsigned long long)address);
  char buf[kSmapsLineBuffer];
  long line_start = 0;
  for (;;) {
    // Each round seeks to the first line not yet handled. The first seek is needed as well,
    // because writing the snapshot left the offset at its end.
    if (qlibc_lseek(fd, line_start, QLIBC_SEEK_SET) < 0) return 0;
    qlibc_memset(buf, 0, sizeof buf);
    long n;
    do n = qlibc_read(fd, buf, sizeof buf - 1);
    while (n < 0 && qlibc_errno() == QLIBC_EINTR);
    if (n <= 0) return 0;
    char* line = buf;
    char* nl = FindNewline(line, size_t(n));
    // No line end in the whole buffer means an overlong or unfinished line; giving up here
    // prevents an endless loop.
    if (nl == nullptr) return 0;
    // Whole lines only; a partial last line is read again from its start.
    while (nl != nullptr) {
      *nl = '\0';
      if (nl - line > want_len && qlibc_memcmp(line, want, size_t(want_len)) == 0) {
        char* text = line + want_len + 1;
        char* space = text;
        while (*space != '\0' && *space != ' ') ++space;
        const char saved = *space;
        *space = '\0';
        char* end = nullptr;
        const uint64_t last = qlibc_strtoull(text, &end, 16);
        *space = saved;
        if (end == space && end != text && last != address) return last - address;
      }
      line_start += (nl - line) + 1;
      line = nl + 1;
      nl = FindNewline(line, size_t(buf + n - line));
    }
  }
}

uint64_t lkv_GuestMman::getHostMappingSize(uint64_t address) {
  const int smaps = qlibc_open("/proc/self/smaps", QLIBC_O_RDONLY, 0);
  if (smaps < 0) return 0;
  const int copy = MakeSnapshotFile();
  if (copy < 0) {
    qlibc_close(smaps);
    return 0;
  }
  // The scan reads a snapshot: reading smaps itself would change what it describes.
  if (qlibc_syscall4(kSysSendfile, copy, smaps, 0, kSmapsCopyLimit) < 0) CopyByReading(copy, smaps);
  qlibc_close(smaps);
  // The host may describe one guest mapping in several lines; the size covers only the line that
  // starts at address.
  const uint64_t size = lkv_ScanSmapsForMapping(copy, address);
  qlibc_close(copy);
  return size;
}
