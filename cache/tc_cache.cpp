#include "cache/tc_cache.h"

#include "apl/apl_statics.h"
#include "cache/tc_diaghooks.h"
#include "cache/tc_gate.h"
#include "cache/tc_link.h"
#include "cache/tc_stub.h"
#include "cache/tc_table.h"
#include "defs/msem_macrocall.h"
#include "mapper/qbarm_control.h"
#include "mapper/qbarm_patch.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "option/option.h"
#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"
#include "tsp/tsp_pair.h"

tc_Cache gTranslationCache;
QLIBC_BULK_BSS("hostindex") tc_BbDescr* gTcHostIndex[kTcHostIndexWords];
// As for the translation table: until the first index entry, attaching need not clear it.
bool gTcHostIndexWritten;
uint64_t gTcRegionEntryBits[kTcRegionEntryWords];

namespace {

bool AnyPageUsable(uint64_t, uint32_t) { return true; }
void NoNode(tc_PageNode*, bool) {}
}  // namespace

tc_PageHooks gTcPageHooks = {AnyPageUsable, NoNode, NoNode, nullptr, nullptr, nullptr};

namespace {

constexpr uint32_t kTcPage = 4096;
constexpr uint32_t kTcRetWord = 0xD65F03C0u;  // RET (X30)

uintptr_t AlignUp(uintptr_t v, uintptr_t a) { return (v + a - 1) & ~(a - 1); }

uint32_t IndexOf(const uint8_t* a) {
  return uint32_t((uintptr_t(a) - uintptr_t(gTranslationCache.codeBase())) >> 8) &
         (kTcHostIndexWords - 1);
}

int AreaOf(const uint8_t* a) {
  const tc_CodeArea& a0 = gTranslationCache.area(0);
  return a >= a0.start_ && a < a0.end_ ? 0 : 1;
}

void AcquireInstallLocks() { tsp_AcquireLockPair(&gAplGuestMmanLock, &gAplTCAccessLock, __FILE__, __LINE__); }

void ReleaseInstallLocks() { tsp_ReleaseLockPair(&gAplGuestMmanLock, &gAplTCAccessLock); }

const rgnacq_GeEntry* EntriesOf(const rgnacq_CompiledRegion* code) {
  return reinterpret_cast<const rgnacq_GeEntry*>(reinterpret_cast<const uint8_t*>(code) +
                                                 code->geOffset_);
}

// Some other translation already holds the head in this mode.
bool HeadTaken(const rgnacq_CompiledRegion* code, uint32_t mode) {
  return code->geCount_ > 0 && tc_TableLookup(EntriesOf(code)[0].guestAddr_, mode) != 0;
}

uint32_t CodeAlignment(const rgnacq_CompiledRegion* code) {
  uint32_t a = code->preferredAlignment_ < 8 ? 8 : code->preferredAlignment_;
  return (a & (a - 1)) == 0 ? a : 8;
}

// Compiled regions, and any image whose completion code is too long for a packed entry's
// offset and length, keep their completion entries in the mapper's layout.
bool WideAsyncEntries(const rgnacq_CompiledRegion* code, bool isRegion) {
  return isRegion || code->compLength_ >= (1u << 15);
}

size_t RecordSizeOf(const rgnacq_CompiledRegion* code, uint32_t ranges, uint32_t pages, bool isRegion) {
  return tc_RecordSize(code->gaddrRelocs_.count, ranges, code->geCount_, code->compCodeCount_,
                       pages, code->compLength_, WideAsyncEntries(code, isRegion));
}

// The completion entries into the record: packed unless the record keeps the mapper's layout.
void CopyAsyncEntries(tc_BbDescr* r, const qbarm_CompCodeEntry* from, uint32_t count) {
  if (r->wideAsync()) {
    qlibc_memcpy(r->asyncTable(), from, sizeof(tc_AsyncEntry) * count);
    return;
  }
  // A packed entry's first word is the mapper's first word (the main offset, then the
  // completion offset with the mark) with the length moved into the completion offset's
  // unused bits 16-30; its second, the guest address.
  static_assert(offsetof(qbarm_CompCodeEntry, compOffset_) == 4 && offsetof(qbarm_CompCodeEntry, length_) == 8 &&
                offsetof(qbarm_CompCodeEntry, guestAddr_) == 16 && offsetof(tc_PackedAsyncEntry, comp_) == 4 &&
                kTcPackedCompBits == 16 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  const uint8_t* in = reinterpret_cast<const uint8_t*>(from);
  uint8_t* out = r->asyncTable();
  for (uint32_t i = 0; i < count; ++i, in += sizeof(qbarm_CompCodeEntry), out += sizeof(tc_PackedAsyncEntry)) {
    uint64_t offsets, length, guest;
    __builtin_memcpy(&offsets, in, 8);
    __builtin_memcpy(&length, in + 8, 8);
    __builtin_memcpy(&guest, in + 16, 8);
    // The shift keeps the length's 16 bits only.
    offsets |= length << (32 + kTcPackedCompBits);
    __builtin_memcpy(out, &offsets, 8);
    __builtin_memcpy(out + 8, &guest, 8);
  }
}

// The patch kinds whose site takes an address rather than a branch, one bit per kind.
constexpr uint32_t AbsolutePatchKinds() {
  uint32_t m = 0;
  for (int k = 0; k < kQbarmPatchKindCount; ++k) m |= kPatchKinds[k].absolute ? 1u << k : 0u;
  return m;
}
constexpr uint32_t kAbsolutePatchKinds = AbsolutePatchKinds();
static_assert(kQbarmPatchKindCount <= 32 && (kAbsolutePatchKinds >> kQbarmPatchCallRecord & 1) != 0);

// Exit linking finds an exit's record without the cache's lock (cache/tc_link.cpp): a
// pointer that makes a record reachable is stored after the record is written, and read
// before it is, so that such a reader never sees the record memory's earlier contents.
void Publish(tc_BbDescr** at, tc_BbDescr* r) { __atomic_store_n(at, r, __ATOMIC_RELEASE); }
tc_BbDescr* Reach(tc_BbDescr* const* at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }

// A word of the index names the lowest translation of its 256-byte block that the walk along
// the newer links finds the others from. Within one lap of an area's code ring newer means
// higher; once the ring has wrapped, a block may hold the newest translations of the new lap
// below the oldest of the old one (the area's head and those after it), which no walk from the
// new lap reaches: the lookup takes those from the head.
void IndexInsert(tc_BbDescr* r) {
  gTcHostIndexWritten = true;
  const uint8_t* first = r->host_code_;
  const uint8_t* last = r->host_code_ + (r->code_len_ ? r->code_len_ - 1 : 0);
  const uint32_t b0 = IndexOf(first), b1 = IndexOf(last);
  tc_BbDescr* at0 = gTcHostIndex[b0];
  if (at0 == nullptr || at0->host_code_ > first) Publish(&gTcHostIndex[b0], r);
  for (uint32_t b = b0 + 1; b < b1; ++b) Publish(&gTcHostIndex[b], r);
  if (b1 != b0) {
    tc_BbDescr* at = gTcHostIndex[b1];
    if (at == nullptr || at->host_code_ > last) Publish(&gTcHostIndex[b1], r);
  }
}

void IndexRemove(tc_BbDescr* r) {
  const uint8_t* last = r->host_code_ + (r->code_len_ ? r->code_len_ - 1 : 0);
  const uint32_t b0 = IndexOf(r->host_code_), b1 = IndexOf(last);
  tc_BbDescr* next = r->next_;
  for (uint32_t b = b0; b <= b1; ++b) {
    if (gTcHostIndex[b] != r) continue;
    // A newer translation that starts in the same block touches it first now.
    const bool handOver = (b == b0 || b == b1) && next != nullptr && IndexOf(next->host_code_) == b;
    gTcHostIndex[b] = handOver ? next : nullptr;
  }
}

// No live thread keeps a cached jump or call to pc: its slots get tags that never match.
void InvalidateBranchCacheSlots(uint64_t pc) {
  tsp_AcquireLock(&gMmanHostStacksManager.lock_, __FILE__, __LINE__);
  for (auto* b = reinterpret_cast<HostStack_t*>(gMmanHostStacksManager.tail_); b != nullptr; b = b->prev_) {
    if (b->tid_ == 0) continue;
    b->jump_cache_[mman_JumpCacheIndex(pc)].guest_ = ~pc & 0x7fc;
    b->call_cache_[mman_CallCacheIndex(pc)].guest_ = ~pc & 0x1ff0;
    b->jump_victim_[mman_JumpVictimIndex(pc)].guest_ = mman_InvalidJumpVictimTag(mman_JumpVictimIndex(pc));
  }
  tsp_ReleaseLock(&gMmanHostStacksManager.lock_);
}

// The reason a compiled region was refused; ordinary translations leave it alone.
const char* gRegionRefusal = "";
char gRegionRefusalText[96];

// The region being added was read back from the storage file.
bool gAddingStored;

int RefuseRegion(bool isRegion, const char* why) {
  if (isRegion) gRegionRefusal = why;
  return 0;
}

bool GuestBytesUnchanged(const tc_SourceDesc* source) {
  if (source == nullptr) return true;
  for (uint32_t i = 0; i < source->count_; ++i) {
    const tc_SourceRange& s = source->ranges_[i];
    if ((s.guest_ & ~uint64_t(kTcPage - 1)) == kTcVsyscallPage) continue;
    if (qlibc_memcmp(reinterpret_cast<const void*>(s.guest_), s.copy_, s.length_) != 0) return false;
  }
  return true;
}

}  // namespace

void tc_Cache::attach(const tc_CacheGeometry& g) {
  codeBase_ = g.code_;
  codeEnd_ = g.code_ + g.codeSize_;
  if (gTcDiagHooks.perfMapCodeBase != nullptr) gTcDiagHooks.perfMapCodeBase(uintptr_t(g.code_));
  if (tc_CctestOn()) gTcDiagHooks.cctestAttachCode(uintptr_t(g.code_), g.codeSize_);
  gTcTableCodeBase = g.code_;
  tc_TableClear();
  if (gTcHostIndexWritten)
    for (tc_BbDescr*& w : gTcHostIndex) w = nullptr;
  uint8_t* split = codeEnd_ - g.area1Size_;
  areas_[0] = {g.code_, split, g.code_, g.records0_, g.records0_ + g.records0Size_, g.records0_,
               nullptr, nullptr};
  areas_[1] = {split, codeEnd_, split, g.records1_, g.records1_ + g.records1Size_, g.records1_,
               nullptr, nullptr};
  overflows_ = 0;
  noteRemoval();
  tc_AttachCodeArea(g.code_, split - g.code_);
}

void tc_Cache::beginTranslations() {
  uint8_t* start = reinterpret_cast<uint8_t*>(AlignUp(uintptr_t(tc_StubFreePointer()), kTcPage));
  if (start > areas_[0].end_) start = areas_[0].end_;
  areas_[0].start_ = areas_[0].cursor_ = start;
}

__attribute__((always_inline)) inline bool tc_Cache::fits(int a, size_t recSize, size_t codeLen,
                                                          uint32_t align) const {
  const tc_CodeArea& ar = areas_[a];
  const tc_BbDescr* head = ar.head_;
  uint8_t* rec = ar.recFree_;
  const uint8_t* recLimit = head == nullptr || reinterpret_cast<const uint8_t*>(head) < rec
                                ? ar.recEnd_
                                : reinterpret_cast<const uint8_t*>(head);
  if (rec + recSize > recLimit) return false;
  uint8_t* at = reinterpret_cast<uint8_t*>(AlignUp(uintptr_t(ar.cursor_), align));
  const uint8_t* codeLimit = head == nullptr || head->host_code_ < ar.cursor_ ? ar.end_ : head->host_code_;
  return at <= codeLimit && size_t(codeLimit - at) >= codeLen;
}

void tc_Cache::makeRoom(int a, size_t recSize, size_t codeLen, uint32_t align) {
  tc_CodeArea& ar = areas_[a];
  // With the perf map on, the map starts again, so every translation goes: the map must not
  // keep lines for code that is replaced.
  const bool perfMap = tc_PerfMapOn();
  const size_t part = perfMap ? 1 : 4;
  if (perfMap) gTcDiagHooks.perfMapOverflow(int(qlibc_syscall0(QLIBC_SYS_getpid)));
  size_t recAmount = size_t(ar.recEnd_ - ar.recBase_) / part;
  size_t codeAmount = size_t(ar.end_ - ar.start_) / part;
  if (recAmount < recSize) recAmount = recSize;
  if (codeAmount < codeLen + align) codeAmount = codeLen + align;

  if (ar.recFree_ + recAmount > ar.recEnd_) {
    while (ar.head_ != nullptr && reinterpret_cast<uint8_t*>(ar.head_) >= ar.recFree_)
      tc_RemoveTraceFromHash(ar.head_);
    ar.recFree_ = ar.recBase_;
  }
  for (uint8_t* w0 = ar.recFree_; ar.head_ != nullptr;) {
    uint8_t* h = reinterpret_cast<uint8_t*>(ar.head_);
    if (h < w0 || h >= w0 + recAmount) break;
    tc_RemoveTraceFromHash(ar.head_);
  }

  if (ar.cursor_ + codeAmount > ar.end_) {
    while (ar.head_ != nullptr && ar.head_->host_code_ >= ar.cursor_) tc_RemoveTraceFromHash(ar.head_);
    ar.cursor_ = ar.start_;
  }
  for (uint8_t* w0 = ar.cursor_; ar.head_ != nullptr;) {
    uint8_t* h = ar.head_->host_code_;
    if (h < w0 || h >= w0 + codeAmount) break;
    tc_RemoveTraceFromHash(ar.head_);
  }
  qbarm_SyncCacheRange(uintptr_t(areas_[0].start_), uintptr_t(codeEnd_), 1);
  if (tc_PerfMapOn()) writeMapLinesOfInstalled();
}

// The overflow emptied the map, but only area a's translations went: the other area's (the
// compiled regions when the block translations overflowed, and the other way round) are
// still reachable and get their lines again, as they were written at installation.
void tc_Cache::writeMapLinesOfInstalled() {
  for (int a = 0; a < 2; ++a)
    for (tc_BbDescr* t = areas_[a].head_; t != nullptr; t = t->next_) {
      if (!t->published() || t->entryCount() == 0) continue;
      gTcDiagHooks.perfMapTranslation(t->entries()[t->root_entry_].guest_, uintptr_t(t->host_code_),
                                      t->code_len_, uintptr_t(t->completionCode()), t->comp_len_,
                                      a == 0);
    }
}

int tc_Cache::addTrace(const rgnacq_CompiledRegion* code, uint32_t mode,
                       const tc_BlockRange* ranges, uint32_t rangeCount,
                       const tc_PageRequest* pages, uint32_t pageCount, bool checked,
                       bool flag19, uint32_t w40Flags, bool isRegion,
                       const tc_SourceDesc* source, uintptr_t* head) {
  if (pageCount > kTcMaxPageNodes) return RefuseRegion(isRegion, "more guest pages than a translation holds");
  if (code->geCount_ == 0) return RefuseRegion(isRegion, "no entry point");
  const int a = isRegion ? 1 : 0;
  const size_t recSize = RecordSizeOf(code, rangeCount, pageCount, isRegion);
  const uint32_t align = CodeAlignment(code);
  const size_t codeLen = code->mainLength_;
  tc_CodeArea& ar = areas_[a];
  // A translation bigger than a quarter ring is still placed, but never one bigger than it.
  if (recSize > size_t(ar.recEnd_ - ar.recBase_) || codeLen + align > size_t(ar.end_ - ar.start_))
    return RefuseRegion(isRegion, "larger than its code area");

  const bool variant = (w40Flags & kTcW40Variant) != 0;
  AcquireInstallLocks();
  if (!isRegion && !variant && HeadTaken(code, mode)) {
    ReleaseInstallLocks();
    return 0;
  }
  if (fits(a, recSize, codeLen, align)) {
    const int r = allocCodeSpace(code, mode, ranges, rangeCount, pages, pageCount, checked, flag19,
                                 w40Flags, isRegion, source);
    if (r != 0 && head != nullptr) *head = lastHead_;
    ReleaseInstallLocks();
    return r;
  }
  ReleaseInstallLocks();

  tsp_AcquireLock(&gAplTCRemoveLock, __FILE__, __LINE__);
  tc_DriveOutThreads();
  AcquireInstallLocks();
  int result = 0;
  if (isRegion || variant || !HeadTaken(code, mode)) {
    ++overflows_;
    makeRoom(a, recSize, codeLen, align);
    if (fits(a, recSize, codeLen, align))
      result = allocCodeSpace(code, mode, ranges, rangeCount, pages, pageCount, checked, flag19,
                              w40Flags, isRegion, source);
    else
      RefuseRegion(isRegion, "no room in its code area");
  }
  if (result != 0 && head != nullptr) *head = lastHead_;
  ReleaseInstallLocks();
  mman_ResetAllThreadBranchCaches(&gAplTcacheContext);
  tsp_ReleaseLock(&gAplTCRemoveLock);
  return result;
}

namespace {

// An ordinary translation one of the region's sorted entries falls into is unpublished, and
// its entries leave the threads' jump and call caches.
void TakeOverFrom(tc_BbDescr* t, const tc_EntryPoint* e, uint32_t n) {
  const tc_CodeArea& ordinary = gTranslationCache.area(0);
  if (!t->published() || t->host_code_ < ordinary.start_ || t->host_code_ >= ordinary.end_) return;
  const uint64_t lo = e[0].guest_, hi = e[n - 1].guest_;
  for (uint32_t k = 0; k < t->n_ranges_; ++k) {
    const tc_BlockRange& br = t->ranges()[k];
    const uint64_t end = br.start_ + br.length_;
    if (br.start_ > hi || end <= lo) continue;
    uint32_t first = 0, count = n;  // the first entry at or past the range's start
    while (count > 0) {
      const uint32_t half = count / 2;
      if (e[first + half].guest_ < br.start_) first += half + 1, count -= half + 1;
      else count = half;
    }
    if (first < n && e[first].guest_ < end) {
      tc_UnpublishTrace(t, 1, 0);
      // Its own entries may sit in a thread's jump or call cache too.
      for (uint32_t x = 0; x < t->entryCount(); ++x) InvalidateBranchCacheSlots(t->entries()[x].guest_);
      return;
    }
  }
}

}  // namespace

int tc_Cache::allocCodeSpace(const rgnacq_CompiledRegion* code, uint32_t mode,
                             const tc_BlockRange* ranges, uint32_t rangeCount,
                             const tc_PageRequest* pages, uint32_t pageCount, bool checked,
                             bool flag19, uint32_t w40Flags, bool isRegion,
                             const tc_SourceDesc* source) {
  // Every page is checked before anything is built: a refused page must leave no record
  // in the ring, no node in the index and no page write-protected.
  if (pageCount > kTcMaxPageNodes) return RefuseRegion(isRegion, "more guest pages than a translation holds");
  for (uint32_t i = 0; i < pageCount; ++i) {
    const uint64_t page = pages[i].page_;
    if (page == kTcVsyscallPage) continue;
    if (page == ~uint64_t(0) || !gTcPageHooks.pageUsable(page, pages[i].prot_)) {
      // A region from another run of the program may name a page this run has not mapped
      // (a mapping placed elsewhere, a library not loaded yet).
      if (isRegion)
        qlibc_snprintf(gRegionRefusalText, sizeof gRegionRefusalText,
                       "guest page 0x%llx is not mapped with the protection its code needs",
                       (unsigned long long)page);
      return RefuseRegion(isRegion, gRegionRefusalText);
    }
    // Its code may have been compiled before the page needed checks (a writable shared view
    // of its file mapped, an SMC mark, since the region's traces were taken), and nothing
    // would see the page change through the other view.
    if (isRegion && gTcPageHooks.pageNeedsChecks != nullptr && gTcPageHooks.pageNeedsChecks(page)) {
      qlibc_snprintf(gRegionRefusalText, sizeof gRegionRefusalText,
                     "guest page 0x%llx holds code that needs code checks", (unsigned long long)page);
      return RefuseRegion(isRegion, gRegionRefusalText);
    }
  }
  // A plain translation's facts were taken without these locks. Where they have changed
  // since, a page may need checks now, and the drop that came with the change found no
  // translation of it yet: it is refused there (its next acquisition sees the checks).
  if (!isRegion && !checked && source != nullptr && gTcPageHooks.factsGeneration != nullptr &&
      gTcPageHooks.factsGeneration() != source->factsGeneration_)
    for (uint32_t i = 0; i < pageCount; ++i)
      if (pages[i].page_ != kTcVsyscallPage && gTcPageHooks.pageNeedsChecks(pages[i].page_)) return 0;

  const int a = isRegion ? 1 : 0;
  tc_CodeArea& ar = areas_[a];
  const uint8_t* image = reinterpret_cast<const uint8_t*>(code);
  const uint32_t align = CodeAlignment(code);
  uint8_t* host = reinterpret_cast<uint8_t*>(AlignUp(uintptr_t(ar.cursor_), align));

  // The record.
  auto* r = reinterpret_cast<tc_BbDescr*>(ar.recFree_);
  const uint32_t nExits = code->gaddrRelocs_.count;
  r->next_ = nullptr;
  r->prev_ = nullptr;
  r->host_code_ = host;
  r->in_links_ = nullptr;
  r->code_len_ = code->mainLength_;
  r->n_ranges_ = uint16_t(rangeCount);
  r->n_exits_ = uint16_t(nExits);
  r->w40_ = (code->compCodeCount_ & kTcW40AsyncMask) | (pageCount & kTcW40PagesMask) << kTcW40PagesShift |
            ((mode & 1) != 0 ? kTcW40Mode : 0) | (checked ? kTcW40Checked : 0) | (flag19 ? kTcW40Flag19 : 0) |
            (w40Flags & kTcW40InstallFlags) | (WideAsyncEntries(code, isRegion) ? kTcW40WideAsync : 0);
  r->w44_ = (code->geCount_ & 0x1ff) | (isRegion && gAddingStored ? 1u << 10 : 0u);
  r->comp_len_ = code->compLength_;
  r->root_entry_ = 0;
  tc_LinkNode* const exits = r->exits();
  for (uint32_t i = 0; i < nExits; ++i) {
    tc_LinkNode* x = &exits[i];
    x->next_ = nullptr;
    x->prev_ = nullptr;
    x->owner_ = r;
    x->target_ = nullptr;
    x->reloc_ = code->gaddrRecords_[i];
  }
  // A range is two words; copied as such, not member by member.
  static_assert(sizeof(tc_BlockRange) == 16);
  uint64_t* const rangeWords = reinterpret_cast<uint64_t*>(r->ranges());
  const uint64_t* const fromWords = reinterpret_cast<const uint64_t*>(ranges);
  for (uint32_t i = 0; i < 2 * rangeCount; i += 2) {
    rangeWords[i] = fromWords[i];
    rangeWords[i + 1] = fromWords[i + 1];
  }
  const rgnacq_GeEntry* ge = EntriesOf(code);
  tc_EntryPoint* const entries = r->entries();
  const uint32_t nEntries = code->geCount_;
  for (uint32_t i = 0; i < nEntries; ++i) entries[i] = {ge[i].guestAddr_, uintptr_t(host + rgnacq_GeOffset(ge[i]))};
  if (isRegion)
    for (uint32_t i = 0; i < nEntries; ++i) {
      const uint64_t bit = tc_RegionEntryBit(entries[i].guest_);
      __atomic_fetch_or(&gTcRegionEntryBits[bit / 64], uint64_t(1) << (bit % 64), __ATOMIC_RELEASE);
    }
  lastHead_ = nEntries != 0 ? entries[0].host_ : 0;
  CopyAsyncEntries(r, reinterpret_cast<const qbarm_CompCodeEntry*>(image + code->compCodeOffset_),
                   code->compCodeCount_);
  tc_PageNode* const nodes = r->pageNodes();
  uint8_t* const compCode = reinterpret_cast<uint8_t*>(nodes + pageCount);
  qlibc_memcpy(compCode, image + code->compOffset_, code->compLength_);

  // Page nodes, into the translated-pages index.
  for (uint32_t i = 0; i < pageCount; ++i) {
    nodes[i] = {nullptr, nullptr, pages[i].page_, r};
    gTcPageHooks.insertNode(&nodes[i], checked);
  }

  // The ring and the host-address index.
  r->prev_ = ar.tail_;
  if (ar.tail_) Publish(&ar.tail_->next_, r);
  else Publish(&ar.head_, r);
  Publish(&ar.tail_, r);
  IndexInsert(r);
  // The completion code ends the record (tc_RecordSize).
  ar.recFree_ = reinterpret_cast<uint8_t*>(AlignUp(uintptr_t(compCode + code->compLength_), 8));
  qlibc_memcpy(host, image + code->mainOffset_, code->mainLength_);
  ar.cursor_ = reinterpret_cast<uint8_t*>(AlignUp(uintptr_t(host + code->mainLength_), 8));

  // Published only when the guest bytes are still those it was made from; otherwise the
  // record stays unreachable in the ring until eviction reaches it.
  if (!GuestBytesUnchanged(source)) return RefuseRegion(isRegion, "its guest code changed");

  // Every exit leaves for the dispatcher until it is linked.
  for (uint32_t i = 0; i < nExits; ++i) {
    const qbarm_McallReloc& x = exits[i].reloc_;
    const uint32_t kind = x.kind;
    if (kind >= kQbarmPatchKindCount) continue;
    if (((kAbsolutePatchKinds >> kind) & 1) == 0)
      qbarm_ApplyReloc(x, host, kQbarmPatchUnlink, gMacrocallTable[kMsemDispatchWithLink]);
    else if (kind == kQbarmPatchCallRecord)
      qbarm_ApplyReloc(x, host, kQbarmPatchRelocate, tc_CallLinkEntry());
    else
      qbarm_ApplyReloc(x, host, kQbarmPatchRelocate, gMacrocallTable[kMsemDispatch]);
  }
  for (uint32_t i = 0; i < code->mcallRelocs_.count; ++i) {
    const qbarm_McallReloc& m = code->mcallRecords_[i];
    if (m.kind >= kQbarmPatchKindCount || m.target < 0 || m.target >= kMsemMacrocallCount) continue;
    qbarm_ApplyReloc(m, host, kQbarmPatchRelocate, gMacrocallTable[m.target]);
  }
  qbarm_SyncCacheRange(uintptr_t(host), uintptr_t(host) + code->mainLength_, 1);
  if (tc_CctestOn()) {
    gTcDiagHooks.cctestLockForInstall();
    if (code->mainLength_ != 0)
      gTcDiagHooks.cctestForgetRestored(uintptr_t(host), uintptr_t(host) + code->mainLength_ - 1);
    // A return's continuation ends in the only RET translated code has: a compensation
    // stub may call it while the completion keeps every signal blocked, so its point
    // carries no trap word.
    for (uint32_t i = 0; i < r->asyncCount(); ++i) {
      const uint8_t* point = reinterpret_cast<const uint8_t*>(host) + r->asyncEntry(i).mainOffset_;
      uint32_t word;
      __builtin_memcpy(&word, point, 4);
      if (word != kTcRetWord) gTcDiagHooks.cctestOfferPoint(uintptr_t(point));
    }
    gTcDiagHooks.cctestUnlockAfterInstall();
  }

  if (isRegion) {
    tc_EntryPoint* e = r->entries();
    for (uint32_t i = 1; i < r->entryCount(); ++i)
      for (uint32_t k = i; k > 0 && e[k - 1].guest_ > e[k].guest_; --k) {
        const tc_EntryPoint t = e[k];
        e[k] = e[k - 1];
        e[k - 1] = t;
        if (r->root_entry_ == k) r->root_entry_ = k - 1;
        else if (r->root_entry_ == k - 1) r->root_entry_ = k;
      }
    // A region's entries take over: ordinary translations they fall into become
    // unreachable, and no thread keeps a cached jump to them. Only translations with a node
    // on an entry's page can hold it (every page a translation's ranges touch has one), so
    // the index's nodes of those pages are looked at, each translation's ranges among the
    // sorted entries; without the index, every ordinary translation. A walk of all of them
    // per region cost gcc's cc1 about 3 million instructions an installation.
    const uint32_t n = r->entryCount();
    if (n != 0 && gTcPageHooks.firstNode != nullptr) {
      for (uint32_t i = 0; i < n; ++i) {
        const uint64_t page = e[i].guest_ & ~uint64_t(kTcPage - 1);
        if (i != 0 && (e[i - 1].guest_ & ~uint64_t(kTcPage - 1)) == page) continue;
        for (tc_PageNode* pn = gTcPageHooks.firstNode(page); pn != nullptr && pn->page_ == page; pn = pn->next_)
          if (pn->owner_ != r) TakeOverFrom(pn->owner_, e, n);
      }
    } else if (n != 0) {
      for (tc_BbDescr* t = areas_[0].head_; t != nullptr; t = t->next_) TakeOverFrom(t, e, n);
    }
    for (uint32_t i = 0; i < n; ++i) InvalidateBranchCacheSlots(e[i].guest_);
  }

  r->setPublished(true);
  if (isRegion)
    qlog_PrintVerbose("Region record 0x%llx+0x%llx, code 0x%llx+0x%x, first entry 0x%llx.\n",
                      (unsigned long long)uintptr_t(r), (unsigned long long)RecordSizeOf(code, rangeCount, pageCount, isRegion),
                      (unsigned long long)uintptr_t(host), unsigned(code->mainLength_),
                      (unsigned long long)r->entries()[0].guest_);
  // A region's entries were sorted, and its flags_ mean something else: its GE entries say
  // which need no flags.
  if (isRegion) {
    for (uint32_t i = 0; i < nEntries; ++i)
      tc_TableInsert(ge[i].guestAddr_, mode, uintptr_t(host + rgnacq_GeOffset(ge[i])), rgnacq_GeFlagsDead(ge[i]));
  } else if (!r->variant()) {
    for (uint32_t i = 0; i < r->entryCount(); ++i)
      tc_TableInsert(r->entries()[i].guest_, mode, r->entries()[i].host_,
                     (code->flags_ & rgnacq_FlagsDeadEntryBit(i)) != 0);
  }
  if (tc_PerfMapOn())
    gTcDiagHooks.perfMapTranslation(ge[0].guestAddr_, uintptr_t(host), code->mainLength_,
                                    uintptr_t(r->completionCode()), code->compLength_, !isRegion);
  return 1;
}

int tc_AllocCodeSpace(const rgnacq_CompiledRegion* code, uint32_t mode,
                      const tc_BlockRange* ranges, uint32_t rangeCount,
                      const tc_PageRequest* pages, uint32_t pageCount, bool checked, bool flag19,
                      uint32_t w40Flags, bool isRegion, const tc_SourceDesc* source) {
  return gTranslationCache.allocCodeSpace(code, mode, ranges, rangeCount, pages, pageCount, checked,
                                          flag19, w40Flags, isRegion, source);
}

namespace {
constexpr uint32_t kRegionRanges = 256;
constexpr uint8_t kSideRange = 4;
constexpr uint32_t kReadOnlyData = 1;  // the protection a page of side ranges only needs: read

// Appends a page unless it repeats one of the list's last two entries.
void AddPage(tc_PageRequest* list, uint32_t* n, uint32_t cap, uint64_t page) {
  if (*n > 0 && list[*n - 1].page_ == page) return;
  if (*n > 1 && list[*n - 2].page_ == page) return;
  if (*n < cap) list[(*n)++] = {page, 5, 0};
}
}  // namespace

int tc_AddCompiledRegion(const rgnacq_CompiledRegion* region, const rgnacq_GuestRange* ranges,
                         uint32_t count, const uint8_t* copy, uint32_t copyOffset, bool stored) {
  if (count > kRegionRanges) return RefuseRegion(true, "more guest ranges than a region holds");
  static tc_BlockRange blocks[kRegionRanges];
  static tc_SourceRange sources[kRegionRanges];
  constexpr uint32_t kCap = 64;
  tc_PageRequest pages[kCap], side[kCap];
  uint32_t nPages = 0, nSide = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const rgnacq_GuestRange& g = ranges[i];
    // last_ is inclusive: the range's last byte is checked and covered like the others.
    const uint32_t length = uint32_t(g.last_ - g.first_ + 1);
    blocks[i] = {g.first_, uint16_t(length), uint8_t(g.kind_), {}};
    sources[i] = {g.first_, length, copy + g.offset_ - copyOffset};
    tc_PageRequest* list = g.kind_ == kSideRange ? side : pages;
    uint32_t* n = g.kind_ == kSideRange ? &nSide : &nPages;
    AddPage(list, n, kCap, g.first_ & ~uint64_t(kTcPage - 1));
    AddPage(list, n, kCap, g.last_ & ~uint64_t(kTcPage - 1));
  }
  // A page that only side ranges name runs none of the region's code: readable is enough (a
  // jump table in read-only data); it is checked and watched for writes like the others.
  for (uint32_t i = 0; i < nSide; ++i) {
    bool present = false;
    for (uint32_t k = 0; k < nPages && !present; ++k) present = pages[k].page_ == side[i].page_;
    if (!present && nPages < kCap) pages[nPages++] = {side[i].page_, kReadOnlyData, 0};
  }
  if (nPages > kTcMaxPageNodes) return RefuseRegion(true, "more guest pages than a translation holds");
  const tc_SourceDesc source{sources, count, 0};
  gAddingStored = stored;
  const int added = gTranslationCache.addTrace(region, tc_CurrentMode(), blocks, count, pages, nPages, false, false,
                                               0, true, &source);
  gAddingStored = false;
  return added;
}

const char* tc_LastRegionRefusal() { return gRegionRefusal; }

void tc_RemoveTraceFromHash(tc_BbDescr* r) {
  if (r->published()) tc_UnpublishTrace(r, 0, 0);
  // The code space is reused: no test point may restore its bytes over a later trace.
  if (tc_CctestOn())
    for (uint32_t i = 0; i < r->asyncCount(); ++i)
      gTcDiagHooks.cctestDisarmPoint(uintptr_t(r->host_code_) + r->asyncEntry(i).mainOffset_);
  for (uint32_t i = 0; i < r->pageCount(); ++i) gTcPageHooks.removeNode(&r->pageNodes()[i], r->checked());
  IndexRemove(r);
  tc_CodeArea& ar = gTranslationCache.area(AreaOf(r->host_code_));
  if (r->prev_) r->prev_->next_ = r->next_;
  else ar.head_ = r->next_;
  if (r->next_) r->next_->prev_ = r->prev_;
  else ar.tail_ = r->prev_;
  r->next_ = r->prev_ = nullptr;
  if (ar.head_ == nullptr) ar.recFree_ = ar.recBase_;
}

namespace {

// The variant chains' edges: the failed check's BL at site_ (its word was bl_) branches to
// to_'s entry. A few chains of a few variants each at a time; the table is scanned only while
// it holds an edge.
constexpr uint32_t kVariantEdges = 64;
struct VariantEdge {
  tc_BbDescr* from_;
  tc_BbDescr* to_;
  uint32_t* site_;
  uint32_t bl_;
};
VariantEdge gVariantEdges[kVariantEdges];
uint32_t gVariantEdgeCount;  // edges in use: the first gVariantEdgeCount slots

// A test point at the site steps aside while the word changes and is armed again over it.
void SetSiteWord(uint32_t* site, uint32_t word) {
  const bool cctest = tc_CctestOn();
  if (cctest) gTcDiagHooks.cctestDisarmRange(uintptr_t(site), uintptr_t(site) + 3);
  __atomic_store_n(site, word, __ATOMIC_RELEASE);
  qbarm_SyncCacheRange(uintptr_t(site), uintptr_t(site) + 4, 1);
  if (cctest) gTcDiagHooks.cctestArmRange(uintptr_t(site), uintptr_t(site) + 3);
}

// The site calls the runtime again; the edge's slot goes to the last edge.
void DropVariantEdge(uint32_t i) {
  SetSiteWord(gVariantEdges[i].site_, gVariantEdges[i].bl_);
  gVariantEdges[i] = gVariantEdges[--gVariantEdgeCount];
}

// r leaves: the check that branches to it calls the runtime again, and the variants it leads
// to go too (they would be reached from nowhere).
void UnlinkVariants(tc_BbDescr* r) {
  for (uint32_t i = 0; i < gVariantEdgeCount;) {
    if (gVariantEdges[i].to_ == r) {
      DropVariantEdge(i);
      continue;
    }
    if (gVariantEdges[i].from_ == r) {
      tc_BbDescr* next = gVariantEdges[i].to_;
      DropVariantEdge(i);
      if (next->published()) tc_UnpublishTrace(next, 0, 0);
      i = 0;  // the table changed under the walk
      continue;
    }
    ++i;
  }
}

const VariantEdge* EdgeInto(const tc_BbDescr* r) {
  for (uint32_t i = 0; i < gVariantEdgeCount; ++i)
    if (gVariantEdges[i].to_ == r) return &gVariantEdges[i];
  return nullptr;
}

}  // namespace

bool tc_LinkVariant(tc_BbDescr* from, uintptr_t site, tc_BbDescr* to, uintptr_t toHost) {
  const int64_t distance = int64_t(toHost) - int64_t(site);
  if (gVariantEdgeCount == kVariantEdges || distance >= (int64_t(1) << 27) || distance < -(int64_t(1) << 27) ||
      (distance & 3) != 0)
    return false;
  uint32_t* word = reinterpret_cast<uint32_t*>(site);
  // The BL as installed, not a test point's trap word over it.
  const bool cctest = tc_CctestOn();
  if (cctest) gTcDiagHooks.cctestDisarmRange(site, site + 3);
  gVariantEdges[gVariantEdgeCount++] = {from, to, word, *word};
  if (cctest) gTcDiagHooks.cctestArmRange(site, site + 3);
  // B toHost in place of the BL: an A64 branch may be rewritten while other threads run it.
  SetSiteWord(word, 0x14000000u | (uint32_t(distance >> 2) & 0x03ffffffu));
  return true;
}

void tc_RestoreVariantSites(uintptr_t from, uintptr_t to, uint8_t* copy) {
  for (uint32_t i = 0; i < gVariantEdgeCount; ++i) {
    const uintptr_t site = uintptr_t(gVariantEdges[i].site_);
    if (site >= from && site + 4 <= to) qlibc_memcpy(copy + (site - from), &gVariantEdges[i].bl_, 4);
  }
}

bool tc_HasVariantAt(uintptr_t site) {
  for (uint32_t i = 0; i < gVariantEdgeCount; ++i)
    if (uintptr_t(gVariantEdges[i].site_) == site) return true;
  return false;
}

uint32_t tc_VariantDepth(const tc_BbDescr* r) {
  uint32_t depth = 0;
  for (const VariantEdge* e = EdgeInto(r); e != nullptr; e = EdgeInto(e->from_)) ++depth;
  return depth;
}

tc_BbDescr* tc_VariantRoot(tc_BbDescr* r) {
  for (const VariantEdge* e = EdgeInto(r); e != nullptr; e = EdgeInto(r)) r = e->from_;
  return r;
}

void tc_UnpublishTrace(tc_BbDescr* r, int flushNow, int keepExits) {
  gTranslationCache.noteRemoval();
  if (gVariantEdgeCount != 0) UnlinkVariants(r);
  while (r->in_links_ != nullptr) tc_UnlinkExit(r->in_links_, flushNow);
  for (uint32_t i = 0; i < r->entryCount(); ++i)
    tc_TableRemove(r->entries()[i].guest_, r->mode(), r->entries()[i].host_);
  if (keepExits) return;
  for (uint32_t i = 0; i < r->n_exits_; ++i)
    if (r->exits()[i].target_ != nullptr) tc_UnlinkExit(&r->exits()[i], flushNow);
  r->setPublished(false);
}

void tc_ForgetCachedEntries(tc_BbDescr* r) {
  for (uint32_t i = 0; i < r->entryCount(); ++i) InvalidateBranchCacheSlots(r->entries()[i].guest_);
}

tc_BbDescr* tc_FindTraceByHostAddr(uintptr_t host) {
  const uint8_t* a = reinterpret_cast<const uint8_t*>(host);
  if (a < gTranslationCache.codeBase() || a >= gTranslationCache.codeEnd()) return nullptr;
  const uint32_t b = IndexOf(a);
  tc_BbDescr* const lowest = Reach(&gTcHostIndex[b]);
  for (tc_BbDescr* r = lowest; r != nullptr && r->host_code_ <= a && (r == lowest || IndexOf(r->host_code_) == b);
       r = Reach(&r->next_))
    if (r->contains(host)) return r;
  // The old lap's translations in a block the new lap has reached start at the head.
  for (tc_BbDescr* r = Reach(&gTranslationCache.area(AreaOf(a)).head_); r != nullptr && IndexOf(r->host_code_) == b;
       r = Reach(&r->next_))
    if (r->contains(host)) return r;
  return nullptr;
}

namespace {

// The entry at (pc, mode) of t, if t is reachable through the table: published, and no
// content variant (a variant is entered only from its predecessor's failed check).
uintptr_t PublishedEntryOf(const tc_BbDescr* t, uint64_t pc, uint32_t mode) {
  if (!t->published() || t->variant() || t->mode() != mode) return 0;
  const tc_EntryPoint* e = const_cast<tc_BbDescr*>(t)->entries();
  for (uint32_t i = 0; i < t->entryCount(); ++i)
    if (e[i].guest_ == pc) return e[i].host_;
  return 0;
}

}  // namespace

uintptr_t tc_RecoverTableEntry(uint64_t pc, uint32_t mode) {
  if (!tc_IsCanonical(pc) || !tc_TableBucketDropped(pc)) return 0;
  AcquireInstallLocks();
  // Another thread may have put it back, or made a new one, meanwhile.
  uintptr_t host = tc_TableLookup(pc, mode);
  if (host == 0) {
    // Every page a translation's ranges touch has a node in the index, its entries' pages
    // among them; without the index, both areas are walked.
    if (gTcPageHooks.firstNode != nullptr) {
      const uint64_t page = pc & ~uint64_t(kTcPage - 1);
      for (tc_PageNode* n = gTcPageHooks.firstNode(page); n != nullptr && n->page_ == page && host == 0; n = n->next_)
        host = PublishedEntryOf(n->owner_, pc, mode);
    } else {
      for (int a = 0; a < 2 && host == 0; ++a)
        for (tc_BbDescr* t = gTranslationCache.area(a).head_; t != nullptr && host == 0; t = t->next_)
          host = PublishedEntryOf(t, pc, mode);
    }
    // The entry's flags bit is not kept in the record: without it, a jump there writes its
    // pending flags first, which is right for any code.
    if (host != 0) tc_TableInsert(pc, mode, host);
  }
  ReleaseInstallLocks();
  return host;
}

tc_BbDescr* tc_FindTraceOrStop(uintptr_t host) {
  tc_BbDescr* r = tc_FindTraceByHostAddr(host);
  if (r == nullptr)
    zor_Error("tc_real", __LINE__,
              "ZOR: assertion \"infohdr_p != nullptr\" failed.\nCan't find translation with addr 0x%p!\n",
              reinterpret_cast<void*>(host));
  return r;
}

bool tc_HasCompCodeAt(uintptr_t host) {
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  tc_BbDescr* r = tc_FindTraceByHostAddr(host);
  bool found = false;
  for (uint32_t i = 0; r != nullptr && i < r->asyncCount() && !found; ++i)
    found = uintptr_t(r->host_code_) + r->asyncEntry(i).mainOffset_ == host;
  tsp_ReleaseLock(&gAplTCAccessLock);
  return found;
}

uint64_t tc_FindInfoHdr(uintptr_t host, const uint8_t** code, uint32_t* length) {
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  tc_BbDescr* r = tc_FindTraceOrStop(host);
  for (uint32_t i = 0; i < r->asyncCount(); ++i) {
    const tc_AsyncEntry e = r->asyncEntry(i);
    if (uintptr_t(r->host_code_) + e.mainOffset_ != host) continue;
    *code = r->completionCode() + (e.compOffset_ & ~kQbarmCompCodeAsyncMark);
    *length = e.length_;
    const uint64_t guest = e.guestAddr_;
    tsp_ReleaseLock(&gAplTCAccessLock);
    return guest;
  }
  zor_Error("tc_real", __LINE__, "Can't find comp code for addr 0x%p!\n", reinterpret_cast<void*>(host));
}

uint64_t tc_FaultGuestAddr(uintptr_t host) {
  const uint8_t* code;
  uint32_t length;
  const uint64_t guest = tc_FindInfoHdr(host, &code, &length);
  if (guest != 0) return guest;
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  tc_BbDescr* r = tc_FindTraceOrStop(host);
  const uint64_t entry = r->entryCount() == 0 ? 0 : r->entries()[r->root_entry_ < r->entryCount() ? r->root_entry_ : 0].guest_;
  tsp_ReleaseLock(&gAplTCAccessLock);
  return entry;
}

uint32_t tc_CurrentMode() { return msem_CurrentThreadArea()->exec_mode_ & 1; }

int tc_LookupRegionEntry(uint64_t pc) {
  const tc_CodeArea& a1 = gTranslationCache.area(1);
  if (a1.head_ == nullptr) return 0;
  const uintptr_t host = tc_TableLookup(pc, tc_CurrentMode());
  return host != 0 && host >= uintptr_t(a1.start_) && host < uintptr_t(a1.end_) ? 1 : 0;
}

namespace {
uint64_t FillBranchCache(msem_HostGuestPair* cache, uint32_t index) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t pc = ctx->rip_;
  const uint64_t host = tc_TableLookup(pc, tc_CurrentMode());
  if (host == 0) return 0;
  cache[index].host_ = host;
  cache[index].guest_ = pc;
  return host;
}
}  // namespace

uint64_t tc_JDynFill() {
  msem_GuestContext* ctx = msem_CurrentContext();
  return FillBranchCache(ctx->jdyn_cache_, mman_JumpCacheIndex(ctx->rip_));
}

uint64_t tc_CDynFill() {
  msem_GuestContext* ctx = msem_CurrentContext();
  return FillBranchCache(ctx->cdyn_cache_, mman_CallCacheIndex(ctx->rip_));
}
