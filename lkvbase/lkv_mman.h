#pragma once
// The guest's view of its address space. Guest memory is mapped one to one (a guest address
// is the host address), so the host kernel holds the real mappings; this list keeps what
// the guest asked for: ranges, protection, flags and backing file, and where a mapping
// without a fixed address goes (the free-area-cache placement, top-down and bottom-up).
// The records sit below the engine and the kernel layer, which all read them: the
// interpreter, the translation cache, code protection, the host signal handler, trace
// acquisition and the system calls.
#include <stddef.h>
#include <stdint.h>

#include "defs/msem_context_offsets.h"
#include "option/option.h"
#include "tsp/tsp_model.h"

// Whether the calling thread acquires a trace without the lock held (its thread area's
// acq_unlocked_ byte, read from the thread block the stack pointer lies in).
inline bool lkv_AcquisitionUnlocked() {
#if defined(__aarch64__)
  uintptr_t sp;
  asm volatile("mov %0, sp" : "=r"(sp));
  return *reinterpret_cast<const uint8_t*>((sp & ~uintptr_t(MSEM_BLOCK_SIZE - 1)) + MSEM_BLK_ACQ_UNLOCKED) != 0;
#else
  return false;  // the host tree has no thread blocks and acquires nothing
#endif
}

// A reference-counted guest path, shared by every mapping record of one file.
struct lkv_SharedPathChunk {
  lkv_SharedPathChunk* next_;
  lkv_SharedPathChunk* prev_;
  char text_[192];
};

struct lkv_SharedPath {
  int32_t refcount_;  // changed only atomically
  uint32_t length_;
  lkv_SharedPathChunk* head_;
  lkv_SharedPathChunk* tail_;

  void addRef() { __atomic_fetch_add(&refcount_, 1, __ATOMIC_SEQ_CST); }
  // Drops one reference; the last one frees the chunks and the header and nulls *slot.
  static void release(lkv_SharedPath** slot);
  void freeChunks();
  // A new path with no reference yet, the text cut into chunks of 192 bytes.
  static lkv_SharedPath* build(const char* text, uint32_t length);
  // The text into buffer (size bytes, terminated, cut short when it does not fit).
  uint32_t copyText(char* buffer, uint32_t size) const;
};
inline constexpr uint32_t kLkvSharedPathChunkText = sizeof(lkv_SharedPathChunk::text_);

// The file backing one mapping.
struct lkv_VmaFileInfo {
  uint8_t is_regular_file;
  uint64_t st_dev;
  uint64_t st_ino;
  int32_t fd;  // -1 for anonymous memory
  lkv_SharedPath* guest_path;  // owns one reference; null when none
  uint8_t smo_library;  // one of the libraries that want strong memory ordering

  // The at-exit release of the guest memory manager's anonymous description.
  static void destroyStatic(void* info);
};

// Whether the path's base name is one of the libraries that want strong memory ordering.
bool lkv_IsSmoLibrary(lkv_SharedPath** path);

// Mapping flags the list consults (the guest's mmap flags).
enum : uint32_t {
  LKV_MAP_SHARED = 0x1,
  LKV_MAP_FIXED = 0x10,
  LKV_MAP_ANONYMOUS = 0x20,
  LKV_MAP_GROWSDOWN = 0x100,
};
// Protection bits beyond the guest's: 0x8 marks a record made by insertion and never
// reaches the host; 0x10 keeps the mapping's pages out of the write protection of
// translated code.
enum : int32_t {
  LKV_PROT_READ = 1,
  LKV_PROT_WRITE = 2,
  LKV_PROT_EXEC = 4,
  LKV_PROT_INSERTED = 0x8,
  LKV_PROT_NO_CODE_PROTECTION = 0x10,
};

struct lkv_Vma {
  lkv_Vma* next;
  lkv_Vma* prev;
  uint64_t start;  // page aligned
  uint64_t end;    // first address after the mapping
  int32_t prot;
  uint32_t flags;  // without MAP_FIXED
  lkv_VmaFileInfo file;
  uint64_t offset;  // file offset of start; all ones for heap records
  int32_t shm_id;   // -1: not a System V attachment
  uint8_t pinned_;  // a holder outside the list relies on the record: removing it is a fault

  // Releases what the record holds before it goes back to its pool.
  static void destroy(lkv_Vma* r);
};

constexpr uint64_t kLkvAllOnes = ~uint64_t(0);
constexpr uint64_t kLkvPageSize = 4096;
constexpr uint64_t kLkvVsyscallPage = 0xffffffffff600000ull;
constexpr int kLkvVmaCacheSlots = 4;
// Records live in pool chunks; enough for every mapping a process can make.
constexpr uint32_t kLkvVmaRecordSize = sizeof(lkv_Vma);

struct lkv_ShmSegment;

// What the translator needs to know of the guest code at [first, last], a range that ends
// within the page after first's at the latest: accessible_ is what getAccessibleLength
// answers for the range; of first's page (bit 0 of the masks) and the page after it (bit 1),
// shared_ marks a page whose bytes may change through another view (a MAP_SHARED mapping,
// or a private mapping of a file that is also mapped shared: it sees the file's changes
// until it copies the page), strong_ a page whose code wants strong memory ordering.
// The lookups take the lock once when the caller does not hold it, and none when the flags
// and the shared span answer without the records (the usual case).
struct lkv_CodeFacts {
  uint32_t accessible_;
  uint8_t shared_;
  uint8_t strong_;
};

// A file by its identity, for the files that writable MAP_SHARED records map.
struct lkv_FileId {
  uint64_t st_dev;
  uint64_t st_ino;
};
// The files the writable shared records map, one slot each; one more file than this makes every
// private file mapping count as another view of a shared one.
constexpr uint32_t kLkvSharedFileSlots = 8;

struct lkv_GuestMman {
  uint64_t guest_low_;
  uint64_t guest_high_;
  uint8_t legacy_layout_;  // 1: bottom-up placement
  uint64_t mmap_base_;
  uint64_t free_area_cache_;
  uint64_t cached_hole_size_;  // all ones: unknown
  lkv_Vma* vma_head_;
  lkv_Vma* vma_tail_;
  lkv_Vma* vma_cache_[kLkvVmaCacheSlots];  // slot 0 the most recent
  lkv_ShmSegment* shm_segments_;
  uint64_t brk_start_;
  uint64_t brk_;
  uint64_t brk_reserved_end_;
  // Where the pages the heap has held end (page-aligned): the reserve above it is as the
  // host mapped it, zero unless the guest wrote past its break.
  uint64_t brk_held_end_;
  uint64_t mapped_bytes_;
  uint64_t mmap_min_addr_;
  uint64_t mmap_min_addr_rounded_;
  int32_t is_aslr_enabled;  // 0 on, 1 off, 2 not yet known
  uint8_t has_shared_mappings_;
  // [shared_low_, shared_high_) holds every MAP_SHARED record (empty: low all ones, high 0),
  // so that an address outside it is answered without the lock. Written under the lock,
  // one bound at a time: it only widens while a record stays, and after a removal it
  // shrinks to a span holding the records left, so a reader's mix of old and new bounds
  // still holds every record present before and after the change.
  uint64_t shared_low_;
  uint64_t shared_high_;
  // The regular files some writable MAP_SHARED record maps (kLkvSharedFileSlots + 1: more
  // than the slots hold; a record that loses its write permission counts until a shared
  // record goes and the set is counted again). Kept with the shared span, under the lock;
  // the count is read without it.
  uint32_t shared_file_count_;
  lkv_FileId shared_files_[kLkvSharedFileSlots];
  uint8_t shared_file_entered_;  // a file entered the set (or it filled) since the last drop
  // Counts the changes that can make a page's code need code checks (a shared record mapped,
  // a file entering the set above, an SMC mark), each counted once its change is in place.
  // A translation made from facts taken without the install locks compares it at its
  // install: the drop that follows such a change cannot see a translation not yet there.
  uint32_t code_facts_generation_;
  uint8_t has_smo_libraries_;
  lkv_VmaFileInfo anon_file_info_;
  tsp_Lock* lock_;  // kGuestMman

  // An empty address space with its lock; bounds and placement are set by the start-up.
  void construct(tsp_Lock* lock);
  // Removes every record (a process image is replaced).
  void clear();

  lkv_Vma* findVma(uint64_t a);
  // The most recent record answers most lookups (the translator asks page by page): that
  // hit is checked in the caller; anything else goes through the cache and the list.
  lkv_Vma* findVmaContaining(uint64_t a) {
    lkv_Vma* r = vma_cache_[0];
    return r != nullptr && r->start <= a && a < r->end ? r : findVmaContainingSlow(a);
  }
  lkv_Vma* findVmaContainingSlow(uint64_t a);
  int getVmaFileInfo(uint64_t a, lkv_VmaFileInfo* out);
  // The translator asks for every trace it acquires, mostly while it holds no lock of the
  // address space, when the whole range is the answer: that case is answered in the caller.
  uint32_t getAccessibleLength(uint64_t first, uint64_t last, int32_t prot) {
    if (last < first) last = kLkvAllOnes;
    if (lkv_AcquisitionUnlocked()) return uint32_t(last - first + 1);
    return getAccessibleLengthLocked(first, last, prot);
  }
  // The same for a range with last >= first, asked under the lock.
  uint32_t getAccessibleLengthLocked(uint64_t first, uint64_t last, int32_t prot);
  // The facts of the code at [first, last] (last < first: to the end of the space) that the
  // translator asks for each block it acquires, in one visit of the records (codeFacts
  // below). Each single question here gives the same answer as its part of those facts; the
  // usual answer (no shared mapping, no strong ordering, or a page outside every shared one)
  // comes from the flag and the bounds read in the caller.
  lkv_CodeFacts codeFacts(uint64_t first, uint64_t last, int32_t prot) {
    if (last < first) last = kLkvAllOnes;
    const int32_t mode = option_GetEnumValue(OPTION_ID_smo_mode);
    lkv_CodeFacts facts{uint32_t(last - first + 1), 0, uint8_t(mode == OPTION_SMO_MODE_ALL ? 3 : 0)};
    if (__atomic_load_n(&has_shared_mappings_, __ATOMIC_ACQUIRE) != 0 ||
        (mode == OPTION_SMO_MODE_FBASE && __atomic_load_n(&has_smo_libraries_, __ATOMIC_ACQUIRE) != 0))
      return codeFactsSlow(first, last, prot, facts);
    // A speculative acquisition reads the whole range (its reads are guarded).
    if (!lkv_AcquisitionUnlocked()) facts.accessible_ = getAccessibleLengthLocked(first, last, prot);
    return facts;
  }
  // The rest of the facts where shared mappings or libraries that want strong ordering
  // exist, with last >= first and facts holding what the flags gave.
  lkv_CodeFacts codeFactsSlow(uint64_t first, uint64_t last, int32_t prot, lkv_CodeFacts facts);
  uint32_t codeFactsGeneration() const { return __atomic_load_n(&code_facts_generation_, __ATOMIC_ACQUIRE); }
  // Counts a change of the facts; under the lock, or kTCAccess for an SMC mark.
  void noteCodeFactsChanged() { __atomic_add_fetch(&code_facts_generation_, 1u, __ATOMIC_RELEASE); }
  int isSharedMapping(uint64_t a) {
    if (__atomic_load_n(&has_shared_mappings_, __ATOMIC_ACQUIRE) == 0) return 0;
    if (a < __atomic_load_n(&shared_low_, __ATOMIC_ACQUIRE) || a >= __atomic_load_n(&shared_high_, __ATOMIC_ACQUIRE))
      return 0;
    return isSharedMappingSlow(a);
  }
  int needsStrongOrdering(uint64_t a) {
    const int32_t mode = option_GetEnumValue(OPTION_ID_smo_mode);
    if (mode == OPTION_SMO_MODE_ALL) return 1;
    if (mode != OPTION_SMO_MODE_FBASE || __atomic_load_n(&has_smo_libraries_, __ATOMIC_ACQUIRE) == 0)
      return 0;
    return needsStrongOrderingSlow(a);
  }
  // The lookups behind them, for a page inside the shared mappings' bounds and a mode that
  // asks the mapping.
  int isSharedMappingSlow(uint64_t a);
  int needsStrongOrderingSlow(uint64_t a);
  int isInGuestBounds(uint64_t a, uint64_t length) const;
  int isAslrEnabled();
  // Length of the host mapping that starts exactly at address, as the host's smaps lists
  // it; 0 when none starts there.
  uint64_t getHostMappingSize(uint64_t address);
  // Whether [a, a + length) lies in contiguous records that all hold every bit of prot;
  // the caller holds the lock.
  int isRangeAccessibleLocked(uint64_t a, uint64_t length, int32_t prot);

  lkv_Vma* insertVma(uint64_t start, uint64_t end, int32_t prot, uint32_t flags,
                     const lkv_VmaFileInfo* file, uint64_t offset, int32_t shm_id, lkv_Vma* pred);
  void removeVma(lkv_Vma* r);
  lkv_Vma* splitAt(uint64_t a, uint64_t b);
  void addMapping(uint64_t start, uint64_t length, int32_t prot, uint32_t flags,
                  const lkv_VmaFileInfo* file, uint64_t offset, int32_t shm_id);
  uint64_t removeRange(uint64_t a, uint64_t b, bool one_segment, int32_t shm_id);
  void unmapRange(uint64_t start, uint64_t length);
  // The same for the records of one System V segment only when one_segment is set.
  void unmapSegmentRange(uint64_t start, uint64_t length, bool one_segment, int32_t shm_id);
  uint64_t findFreeAreaTopDown(uint64_t n);
  uint64_t findFreeAreaBottomUp(uint64_t n);

  // The file description of a descriptor; -1 gives the anonymous one. Fills a fresh record.
  static void buildVmaFileInfo(lkv_VmaFileInfo* out, int fd);
  // The same with the text of fd's /proc/self/fd link already read (null: read it here).
  static void buildVmaFileInfo(lkv_VmaFileInfo* out, int fd, const char* fd_link);
  // While the loader maps the segments of one open file: its description is built at the
  // first mapping of fd (from fd_link, the link's text, when it is known) and copied for
  // the others, instead of asking the host each time for the file's status and the
  // descriptor's path. The loader runs alone, before the guest.
  static void holdFileInfo(int fd, const char* fd_link);
  static void dropHeldFileInfo();
  // The at-exit step of the address space itself: nothing to release.
  static void destroy(void* mman);

  // The guest memory calls (lkv_memcalls.cpp). Each takes its own locks and answers the
  // guest's result: an address, 0, or -errno. page_offset counts 4096-byte pages.
  int64_t mmap(uint64_t address, uint64_t length, int32_t prot, uint32_t flags, int32_t fd,
               uint64_t page_offset);
  int64_t munmap(uint64_t address, uint64_t length);
  int64_t mprotect(uint64_t address, uint64_t length, int32_t prot);
  int64_t mremap(uint64_t old_address, uint64_t old_length, uint64_t new_length, uint32_t flags,
                 uint64_t new_address);
  // Whether a private record's pages are another view of a file some writable shared
  // record maps (the lock held).
  bool isAliasedPrivateLocked(const lkv_Vma* r) const;
  // A writable shared view of the regular file `file` was just added: when that brought
  // the file into the set, the translations of the private views of that file were made
  // without code checks and go (kTCRemove and the lock held).
  void dropPrivateViewTranslations(const lkv_VmaFileInfo* file);
  // The new program break, or the unchanged one when the request fails.
  uint64_t brk(uint64_t requested);
  // 1 when the MAP_GROWSDOWN mapping holding sp was grown down to fault_address's page.
  int expandStack(uint64_t sp, uint64_t fault_address);
  // Steps shared with the System V shared-memory attachments (lkv_sysvipc.cpp): the heap
  // memory above the break is given up when [a, a + n) reaches it; the host's
  // mmap_min_addr is read again after it refused a placement (true when it changed); the
  // lowest address a placement may use.
  void trimHeap(uint64_t a, uint64_t n);
  bool refreshMinAddr();
  uint64_t lowestPlacement() const;
  // The record r's range grew in place (a stack grown down, a mapping grown up).
  void recordGrew(lkv_Vma* r) { widenSharedSpan(r); }
  // The list after a successful moving mremap: [new, new + new_length) takes r's
  // description, [old, old + old_length) goes.
  void moveVmaRecords(lkv_Vma* r, uint64_t old_address, uint64_t old_length, uint64_t new_address,
                      uint64_t new_length);

 private:
  void cacheEnter(lkv_Vma* r);
  lkv_Vma* cacheLookup(uint64_t a);
  lkv_Vma* splitRecord(lkv_Vma* r, uint64_t a);
  bool tryMerge(lkv_Vma* first);
  // Keep the span of the shared records: widened to a record that grows or arrives,
  // computed again when one goes.
  void widenSharedSpan(const lkv_Vma* r);
  void recomputeSharedSpan();
  void noteSharedFile(const lkv_Vma* r);
  uint64_t fallbackTopDown(uint64_t n, uint64_t lo);
  // Helpers of the memory calls (lkv_memcalls.cpp).
  int64_t doExpandingMremap(uint64_t old_address, uint64_t old_length, uint64_t new_length,
                            uint32_t flags);
  uint64_t placeMapping(uint64_t hint, uint64_t length, uint32_t flags);
  uint64_t find32BitArea(uint64_t length);
  uint64_t walkUpForGap(lkv_Vma* r, uint64_t length, uint64_t top);
  bool addressSpaceAllows(uint64_t growth);
};

// The System V shared-memory segments count the records that map each; the kernel layer's
// segment table installs these calls when it builds its first segment
// (lkv/lkv_sysvipcseg.cpp). Before that no record belongs to a segment.
struct lkv_ShmRecordHooks {
  void (*added)(lkv_GuestMman* m, int32_t id);
  void (*removed)(lkv_GuestMman* m, int32_t id);
  // The record [start, end) of segment id is about to go.
  void (*unmapping)(lkv_GuestMman* m, int32_t id, uint64_t start, uint64_t end);
  // Every segment goes (the list was cleared).
  void (*clear)(lkv_GuestMman* m);
};
extern lkv_ShmRecordHooks gLkvShmRecordHooks;

// The process's address space, built by the static initialiser.
extern lkv_GuestMman gLkvGuestMman;
// Builds it empty with its lock and registers the at-exit steps of it and of its anonymous
// description.
void lkv_InitGuestMman();

// Whether the n bytes of /proc/sys/kernel/randomize_va_space text turn randomisation on: a
// number read as scanf's %d reads one, not zero.
bool lkv_RandomizeSettingOn(const char* text, uint32_t n);

// The scan behind getHostMappingSize over a descriptor holding smaps text.
uint64_t lkv_ScanSmapsForMapping(int fd, uint64_t address);

// 1 when [a, a + length) is mapped with every bit of prot; takes the lock itself.
int lkv_IsGuestRangeAccessible(uint64_t a, uint64_t length, int32_t prot);
