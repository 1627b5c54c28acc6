#pragma once
// The translation cache: the host code of every installed translation, one trace record per
// translation, the translation table (guest address and execution mode -> host code) and the
// index from host code addresses back to records. All threads share it.
//
// Code and records live in rings, one pair per code area (0: ordinary translations,
// 1: compiled regions); a full ring evicts its oldest translations, with every thread driven
// out of translated code first.
#include <stddef.h>
#include <stdint.h>

#include "mapper/qbarm_buffer.h"
#include "mapper/qbarm_state.h"
#include "mapper/rgnacq_image.h"
#include "mapper/rgnacq_range.h"

struct tc_BbDescr;

// One exit of a translation (a patchable branch or address leaving for another guest
// address) and, while linked, its place in the target's list of incoming links.
struct tc_LinkNode {
  tc_LinkNode* next_;
  tc_LinkNode* prev_;
  tc_BbDescr* owner_;
  tc_BbDescr* target_;  // null while unlinked
  // Guest target in target/zero0, source instruction in zero1, the site in siteOffset, the
  // paired site of a conditional exit in altOffset.
  qbarm_McallReloc reloc_;
};
static_assert(sizeof(tc_LinkNode) == 64);

// A guest range of a translation's blocks (kind 4: a compiled region's side range).
struct tc_BlockRange {
  uint64_t start_;
  uint16_t length_;
  uint8_t kind_;
  uint8_t pad_[5];
};
static_assert(sizeof(tc_BlockRange) == 16);

// An entry is also the {guest, host} record a linked indirect call site loads and
// compares: it does not change while the translation is installed, and its memory is
// reused only after every thread has been driven out of translated code.
struct tc_EntryPoint {
  uint64_t guest_;
  uint64_t host_;
};
static_assert(sizeof(tc_EntryPoint) == 16);

// An asynchronous-completion entry as its readers see it: the mapper's layout.
using tc_AsyncEntry = qbarm_CompCodeEntry;

// The same in a block translation's record, in 16 bytes instead of 24: a trace's completion
// code is at most kRgnacqCompCapacity bytes, so its offset and a sequence's length share one
// word with the mark. Compiled regions keep the mapper's layout (kTcW40WideAsync).
struct tc_PackedAsyncEntry {
  uint32_t mainOffset_;
  uint32_t comp_;  // offset bits 0-15, length bits 16-30, kQbarmCompCodeAsyncMark
  uint64_t guestAddr_;
};
static_assert(sizeof(tc_PackedAsyncEntry) == 16);
inline constexpr uint32_t kTcPackedCompBits = 16;
static_assert(kRgnacqCompCapacity <= (1u << kTcPackedCompBits) && kRgnacqCompCapacity < (1u << 15),
              "a trace's completion offsets and lengths fit a packed entry");

// A guest page the translation was made from, linked into the translated-pages index.
struct tc_PageNode {
  tc_PageNode* next_;
  tc_PageNode* prev_;
  uint64_t page_;  // ~0 for none
  tc_BbDescr* owner_;
};
static_assert(sizeof(tc_PageNode) == 32);

// The fields of a trace record's word w40_, each in bits of its own.
inline constexpr uint32_t kTcW40AsyncMask = 0x1fff;  // async entries
inline constexpr uint32_t kTcW40PagesShift = 13, kTcW40PagesMask = 0xf;
inline constexpr uint32_t kTcW40Mode = 1u << 17;
inline constexpr uint32_t kTcW40Checked = 1u << 18;
inline constexpr uint32_t kTcW40Flag19 = 1u << 19;
inline constexpr uint32_t kTcW40Flag20 = 1u << 20;
// The region profiler's walk epoch of a block translation (rgnacq_TraceEpoch), which it
// rewrites while the translation is installed.
inline constexpr uint32_t kTcW40EpochShift = 21, kTcW40EpochMask = 63;
// Async entries in the mapper's layout (compiled regions).
inline constexpr uint32_t kTcW40WideAsync = 1u << 27;
// A content variant (tc_LinkVariant): installed without table entries, reached only from the
// failed code check of another translation of the same head.
inline constexpr uint32_t kTcW40Variant = 1u << 28;
// The flags an installation takes at their places in w40_ (addTrace's w40Flags).
inline constexpr uint32_t kTcW40InstallFlags = kTcW40Flag20 | kTcW40Variant;
namespace tc_detail {
inline constexpr uint32_t kW40Fields[] = {
    kTcW40AsyncMask, kTcW40PagesMask << kTcW40PagesShift, kTcW40Mode, kTcW40Checked, kTcW40Flag19,
    kTcW40Flag20, kTcW40EpochMask << kTcW40EpochShift, kTcW40WideAsync, kTcW40Variant};
constexpr bool W40FieldsDisjoint() {
  uint32_t seen = 0;
  for (uint32_t f : kW40Fields) {
    if ((seen & f) != 0) return false;
    seen |= f;
  }
  return true;
}
}  // namespace tc_detail
static_assert(tc_detail::W40FieldsDisjoint(), "the fields of a trace record's w40_ overlap");

// The header of a trace record; its tables follow it in the order of the accessors.
struct tc_BbDescr {
  tc_BbDescr* next_;  // newer record of the same area
  tc_BbDescr* prev_;  // older
  uint8_t* host_code_;
  tc_LinkNode* in_links_;
  uint32_t code_len_;
  uint16_t n_ranges_;
  uint16_t n_exits_;
  uint32_t w40_;  // async entries 0-12, page nodes 13-16, mode 17, checked 18, flags 19-20,
                  // walk epoch 21-26, async entries in the mapper's layout 27, variant 28
  uint32_t w44_;  // entry points 0-8, published 9, installed from the storage file 10
  // For the perf map, which names a translation by its first entry and rewrites the lines
  // of those still installed after an overflow: the completion code's length and where
  // the first entry went when a region's entries were sorted.
  uint32_t comp_len_;
  uint32_t root_entry_;

  uint32_t asyncCount() const { return w40_ & kTcW40AsyncMask; }
  uint32_t pageCount() const { return (w40_ >> kTcW40PagesShift) & kTcW40PagesMask; }
  uint32_t mode() const { return (w40_ & kTcW40Mode) != 0 ? 1 : 0; }
  bool checked() const { return (w40_ & kTcW40Checked) != 0; }
  bool wideAsync() const { return (w40_ & kTcW40WideAsync) != 0; }
  bool variant() const { return (w40_ & kTcW40Variant) != 0; }
  uint32_t walkEpoch() const { return (w40_ >> kTcW40EpochShift) & kTcW40EpochMask; }
  void setWalkEpoch(uint32_t epoch) {
    w40_ = (w40_ & ~(kTcW40EpochMask << kTcW40EpochShift)) | (epoch & kTcW40EpochMask) << kTcW40EpochShift;
  }
  uint32_t entryCount() const { return w44_ & 0x1ff; }
  bool published() const { return (w44_ >> 9) & 1; }
  void setPublished(bool on) { w44_ = (w44_ & ~(1u << 9)) | (on ? 1u << 9 : 0u); }
  bool stored() const { return (w44_ >> 10) & 1; }

  tc_LinkNode* exits() { return reinterpret_cast<tc_LinkNode*>(this + 1); }
  tc_BlockRange* ranges() { return reinterpret_cast<tc_BlockRange*>(exits() + n_exits_); }
  tc_EntryPoint* entries() { return reinterpret_cast<tc_EntryPoint*>(ranges() + n_ranges_); }
  uint8_t* asyncTable() { return reinterpret_cast<uint8_t*>(entries() + entryCount()); }
  tc_AsyncEntry asyncEntry(uint32_t i) {
    if (wideAsync()) return reinterpret_cast<const tc_AsyncEntry*>(asyncTable())[i];
    const tc_PackedAsyncEntry& p = reinterpret_cast<const tc_PackedAsyncEntry*>(asyncTable())[i];
    tc_AsyncEntry e{};
    e.mainOffset_ = p.mainOffset_;
    e.compOffset_ = (p.comp_ & ((1u << kTcPackedCompBits) - 1)) | (p.comp_ & kQbarmCompCodeAsyncMark);
    e.length_ = uint16_t((p.comp_ & ~kQbarmCompCodeAsyncMark) >> kTcPackedCompBits);
    e.guestAddr_ = p.guestAddr_;
    return e;
  }
  tc_PageNode* pageNodes() {
    return reinterpret_cast<tc_PageNode*>(
        asyncTable() + asyncCount() * (wideAsync() ? sizeof(tc_AsyncEntry) : sizeof(tc_PackedAsyncEntry)));
  }
  uint8_t* completionCode() { return reinterpret_cast<uint8_t*>(pageNodes() + pageCount()); }
  bool contains(uintptr_t a) const {
    return a >= uintptr_t(host_code_) && a < uintptr_t(host_code_) + code_len_;
  }
};
static_assert(sizeof(tc_BbDescr) == 56);

inline constexpr uint32_t kTcMaxPageNodes = 15;
// The legacy vsyscall page: accepted as a translation's page without a guest mapping.
inline constexpr uint64_t kTcVsyscallPage = 0xffffffffff600000ull;

// A page the translation needs: its address and the protection bits its mapping must have.
struct tc_PageRequest {
  uint64_t page_;
  uint32_t prot_;
  uint32_t pad_;
};

// The guest bytes a translation was made from, to compare with guest memory just before it
// is published.
struct tc_SourceRange {
  uint64_t guest_;
  uint32_t length_;
  const uint8_t* copy_;
};
struct tc_SourceDesc {
  const tc_SourceRange* ranges_;
  uint32_t count_;
  // The generation of the code facts (tc_PageHooks) before the translation's were taken.
  uint32_t factsGeneration_;
};

// Where the cache keeps its memory. The runtime passes the fixed areas of its data; tests
// pass small ones.
struct tc_CacheGeometry {
  uint8_t* code_;        // code cache, readable, writable and executable
  size_t codeSize_;      // at most 128 MB (the table holds 24-bit offsets in 8-byte units)
  size_t area1Size_;     // compiled-region area at the end of the code cache; 0 for none
  uint8_t* records0_;    // record area of ordinary translations
  size_t records0Size_;
  uint8_t* records1_;    // record area of compiled regions
  size_t records1Size_;
};

// What the translated-pages index (code protection) does for the cache. Until the guest
// address space is built every page is usable and nodes are not indexed.
struct tc_PageHooks {
  // Does a guest mapping contain the page with every one of the protection bits?
  bool (*pageUsable)(uint64_t page, uint32_t prot);
  void (*insertNode)(tc_PageNode* node, bool checked);
  void (*removeNode)(tc_PageNode* node, bool checked);
  // The first node of the page in the translated-pages index (the page's nodes follow it
  // through next_), or null; a null hook means no index: callers walk every translation.
  tc_PageNode* (*firstNode)(uint64_t page);
  // Does code on the page need code checks now: may another view of its memory change it,
  // or is it marked for checks? A compiled region has none, so it is refused there. Asked
  // with the install locks held; null means no page does.
  bool (*pageNeedsChecks)(uint64_t page);
  // The count of changes that can make a page need code checks; null means it never moves.
  uint32_t (*factsGeneration)();
};
extern tc_PageHooks gTcPageHooks;

struct tc_CodeArea {
  uint8_t* start_;
  uint8_t* end_;
  uint8_t* cursor_;
  uint8_t* recBase_;
  uint8_t* recEnd_;
  uint8_t* recFree_;
  tc_BbDescr* head_;  // oldest
  tc_BbDescr* tail_;  // newest
};

class tc_Cache {
 public:
  // Hands the cache its memory and empties it. Start-up stubs go to the start of the code
  // (tc_InstallCodeStub); beginTranslations then starts area 0 on the next page after them.
  void attach(const tc_CacheGeometry& g);
  void beginTranslations();

  // Installs a mapped translation: 1 installed and published, 0 not (its head already has
  // a translation, no room, a page refused, or the guest bytes changed meanwhile). Takes
  // the guest memory lock and the cache access lock; an overflow drives every thread out
  // of translated code and evicts the oldest translations.
  // With head, an installed translation's first entry's host code goes there.
  int addTrace(const rgnacq_CompiledRegion* code, uint32_t mode, const tc_BlockRange* ranges,
               uint32_t rangeCount, const tc_PageRequest* pages, uint32_t pageCount,
               bool checked, bool flag19, uint32_t w40Flags, bool isRegion,
               const tc_SourceDesc* source, uintptr_t* head = nullptr);

  tc_CodeArea& area(int i) { return areas_[i]; }
  uint8_t* codeBase() const { return codeBase_; }
  uint8_t* codeEnd() const { return codeEnd_; }
  // Overflows handled so far.
  uint32_t overflows() const { return overflows_; }
  // Translations made unreachable so far (unpublished, evicted or invalidated): while it
  // stays the same, every translation installed before still is, and its code too.
  uint64_t removals() const { return __atomic_load_n(&removals_, __ATOMIC_ACQUIRE); }
  void noteRemoval() { __atomic_store_n(&removals_, removals_ + 1, __ATOMIC_RELEASE); }

  // Installation proper, with both locks held and room known to be free: 1 or 0.
  int allocCodeSpace(const rgnacq_CompiledRegion* code, uint32_t mode,
                     const tc_BlockRange* ranges, uint32_t rangeCount,
                     const tc_PageRequest* pages, uint32_t pageCount, bool checked,
                     bool flag19, uint32_t w40Flags, bool isRegion,
                     const tc_SourceDesc* source);

 private:
  bool fits(int a, size_t recSize, size_t codeLen, uint32_t align) const;
  void makeRoom(int a, size_t recSize, size_t codeLen, uint32_t align);
  void writeMapLinesOfInstalled();

  tc_CodeArea areas_[2];
  uint8_t* codeBase_ = nullptr;
  uint8_t* codeEnd_ = nullptr;
  uint32_t overflows_ = 0;
  uint64_t removals_ = 0;  // written under the cache access lock
  uintptr_t lastHead_ = 0;  // the first entry's host code of the last installation
};

extern tc_Cache gTranslationCache;

// Start-up: the 128 MB code cache made readable, writable and executable and attached with
// its record areas (256 MB and 128 MB); with the optimizer each code area is one half.
// False when the protection cannot be changed.
bool tc_AttachRuntimeCache(bool useOpt);

// Host-address index: one word per 256 bytes of the code cache.
inline constexpr uint32_t kTcHostIndexWords = 1u << 19;
extern tc_BbDescr* gTcHostIndex[kTcHostIndexWords];

extern "C" {
// The installation step as the driver's callers name it.
int tc_AllocCodeSpace(const rgnacq_CompiledRegion* code, uint32_t mode,
                      const tc_BlockRange* ranges, uint32_t rangeCount,
                      const tc_PageRequest* pages, uint32_t pageCount, bool checked, bool flag19,
                      uint32_t w40Flags, bool isRegion, const tc_SourceDesc* source);
// Installs a compiled region in area 1: its block ranges and pages from the guest ranges,
// the guest code copy (ranges at their offsets from copyOffset) to check it against.
// `stored` marks a region read back from the code-block storage file.
int tc_AddCompiledRegion(const rgnacq_CompiledRegion* region, const rgnacq_GuestRange* ranges,
                         uint32_t count, const uint8_t* copy, uint32_t copyOffset, bool stored = false);
// Why the last compiled region was not installed (a region's own limits, a guest page not
// mapped with the protection it needs, its guest code changed), for the verbose log; regions
// are installed one at a time, so the text stays the refused one's until the next region.
const char* tc_LastRegionRefusal();
tc_BbDescr* tc_FindTraceByHostAddr(uintptr_t host);
// The host code of an installed translation with an entry at (pc, mode), put back into the
// translation table, or 0: for a lookup that missed in a bucket which let pc's way drop out
// while its translation stayed in the cache (more entry points in 64 guest bytes than a
// bucket has ways). Made again instead, the translation would only push out another of the
// bucket's, and every later lookup of those would make one more. Takes the install locks;
// the caller is out of translated mode.
uintptr_t tc_RecoverTableEntry(uint64_t pc, uint32_t mode);
// The same for an address that must lie in a translation: none is fatal.
tc_BbDescr* tc_FindTraceOrStop(uintptr_t host);
// Guest resume address of the completion point exactly at host, with its completion code.
uint64_t tc_FindInfoHdr(uintptr_t host, const uint8_t** code, uint32_t* length);
// Whether a translation has a completion point exactly at host (takes the cache's lock).
bool tc_HasCompCodeAt(uintptr_t host);
// The guest address a fault at the completion point exactly at host is reported under: the
// point's resume address, or where that is left to the code (a compiled region's exits,
// macrocalls and branches keep the instruction pointer they set themselves), the guest
// address of the translation's first entry. Never 0 for a translation with an entry.
uint64_t tc_FaultGuestAddr(uintptr_t host);
// Evicts one record (both locks held, every thread out of translated code).
void tc_RemoveTraceFromHash(tc_BbDescr* record);
// Makes a translation unreachable: incoming links undone, table entries removed, and
// unless keepExits its own links undone and the published bit cleared. Its content variants
// go with it (tc_LinkVariant).
void tc_UnpublishTrace(tc_BbDescr* record, int flushNow, int keepExits);
// Content variants of checked code that another thread keeps flipping between a few forms:
// a checked translation whose check at its head failed gets a variant, a translation of the
// same head made from the bytes found there, and the failed check's call of the runtime (the
// BL at site) becomes a branch to the variant's entry, whose own check compares the bytes
// again. A variant links on only to newer ones, so a chain never loops: its last check that
// fails calls the runtime. All with kTCAccess held. False when to is too far from site or
// the edge table is full.
bool tc_LinkVariant(tc_BbDescr* from, uintptr_t site, tc_BbDescr* to, uintptr_t toHost);
// No thread's jump or call cache leads to the record's entries any longer (kTCAccess held):
// for a translation unpublished while threads keep entering it through their caches.
void tc_ForgetCachedEntries(tc_BbDescr* record);
// In copy, a copy of the code at [from, to), each site that branches to a variant gets back
// the word it had: the branch is relative and would leave the copy, where the word it
// replaced goes on to the code after it (kTCAccess held).
void tc_RestoreVariantSites(uintptr_t from, uintptr_t to, uint8_t* copy);
// Whether the failed check at site already branches to a variant.
bool tc_HasVariantAt(uintptr_t site);
// How many variants lead to record, and the translation the chain starts from (the one the
// table holds).
uint32_t tc_VariantDepth(const tc_BbDescr* record);
tc_BbDescr* tc_VariantRoot(tc_BbDescr* record);
// One bit per hash of a guest address that has been a compiled region's entry, set before
// the entry reaches the table and never cleared: a clear bit means the address is no region
// entry. By address, not page: a program's hot pages each hold a region's entries, and the
// decoder's question at every other instruction of them then cost a table lookup.
inline constexpr uint32_t kTcRegionEntryWords = 512;
extern uint64_t gTcRegionEntryBits[kTcRegionEntryWords];
inline uint64_t tc_RegionEntryBit(uint64_t pc) { return (pc * 0x9E3779B97F4A7C15ull) >> 49; }
static_assert(uint64_t(1) << (64 - 49) == 64 * kTcRegionEntryWords);
// tc_LookupTranslation's table lookup, for an address whose bit is set.
int tc_LookupRegionEntry(uint64_t pc);
// 1 when pc, in the calling thread's mode, has a translation in area 1. The decoder asks at
// every instruction once a region is installed: most addresses never were a region's entry,
// and their answer needs neither a call nor a table lookup.
inline int tc_LookupTranslation(uint64_t pc) {
  const uint64_t bit = tc_RegionEntryBit(pc);
  if ((__atomic_load_n(&gTcRegionEntryBits[bit / 64], __ATOMIC_ACQUIRE) & (uint64_t(1) << (bit % 64))) == 0) return 0;
  return tc_LookupRegionEntry(pc);
}
// Look rip_ up; on a hit fill the calling thread's indirect-jump (call) cache and return the
// host address, else 0.
uint64_t tc_JDynFill();
uint64_t tc_CDynFill();
// The calling thread's execution-mode bit.
uint32_t tc_CurrentMode();
}

// The record size for the given table counts and completion-code length, 8-byte aligned;
// wideAsync for a compiled region's record.
constexpr size_t tc_RecordSize(uint32_t exits, uint32_t ranges, uint32_t entries,
                               uint32_t asyncs, uint32_t pages, uint32_t compLen, bool wideAsync) {
  return (sizeof(tc_BbDescr) + sizeof(tc_LinkNode) * size_t(exits) + sizeof(tc_BlockRange) * size_t(ranges) +
          sizeof(tc_EntryPoint) * size_t(entries) +
          (wideAsync ? sizeof(tc_AsyncEntry) : sizeof(tc_PackedAsyncEntry)) * size_t(asyncs) +
          sizeof(tc_PageNode) * size_t(pages) + compLen + 7) & ~size_t(7);
}
