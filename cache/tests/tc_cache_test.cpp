// The translation table's format and the translation cache's rings, index and installation,
// with real x86 code translated by the test harness as the translations.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "cache/tc_cache.h"
#include "mapper/qbarm_control.h"
#include "mman/mman_hoststack.h"
#include "cache/tc_table.h"
#include "cache/tests/tc_fixture.h"
#include "debug/dbg_perfmap.h"
#include "option/option.h"
#include "tests/support/zt_child.h"

namespace {

void FillUntilOverflow(zt_TcTrace& t, uint32_t overflows);

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_TcEnvironment);

constexpr uint64_t kGuest = kZtTcGuest;

// Guest memory at its own address, mapped once.
uint8_t* Guest() { return zt_TcGuestMemory(); }

// add $1,%rax; add %rbx,%rcx; jmp .+0x100 (host as).
constexpr uint8_t kBody[] = {0x48, 0x83, 0xc0, 0x01, 0x48, 0x01, 0xd9, 0xe9, 0xfb, 0x00, 0x00, 0x00};

uint64_t PlaceBody(uint64_t at) {
  memcpy(Guest() + (at - kGuest), kBody, sizeof kBody);
  return at;
}

// ---- Translation table ------------------------------------------------------------------

TEST(TranslationTable, TagAndOffsetRoundTripUpTo47Bits) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> pcs = {0, 1, 2, 3, 4, 0xf, 0x10, 0x11, 0x3f, 0x40, 0x41, 0x3fffff, 0x400000, 0xffffff,
                               0x1000000, 0x3ffffff, 0x4000000, 0x400003f,
                               0x100000f, 0x7fffffffffffull, 0x7ffffffffff0ull, 0x7fffff000000ull,
                               0x400000000000ull, 0x123456789abull};
  for (int i = 0; i < 2000; ++i) pcs.push_back(rng() & 0x7fffffffffffull);
  for (uint64_t pc : pcs) {
    for (uint32_t mode : {0u, 1u}) {
      const uint64_t offset = (rng() % kTcHostUnits) * 8;
      const bool flagsDead = (rng() & 1) != 0;
      const uint64_t w = tc_TableWord(pc, mode, offset, flagsDead);
      EXPECT_EQ(w >> 53, flagsDead ? 1u : 0u);
      EXPECT_EQ(tc_TableGuestOf(tc_TableBucket(pc), w), pc);
      EXPECT_EQ(tc_TableModeOf(w), mode);
      EXPECT_EQ(tc_TableHostOffset(w), offset);
      // The other mode's tag never matches.
      EXPECT_NE(w & kTcTagMask, tc_TableTag(pc, mode ^ 1));
    }
  }
}

TEST(TranslationTable, EntryBeyondAFullBucketDisplacesTheLastWay) {
  static uint8_t base[128];
  gTcTableCodeBase = base;
  tc_TableClear();
  constexpr int n = int(kTcTableWays);
  // Addresses kTcTableSpan (64 MB) apart share a bucket.
  const uint64_t pc0 = 0x401000;
  auto pc = [&](int i) { return pc0 + uint64_t(i) * kTcTableSpan; };
  // Every other entry needs no flags from the code that jumps to it: lookups and removal
  // take no notice.
  for (int i = 0; i < n; ++i) tc_TableInsert(pc(i), 1, uintptr_t(base) + 8 * (i + 1), i % 2 == 1);
  for (int i = 0; i < n; ++i) EXPECT_EQ(tc_TableLookup(pc(i), 1), uintptr_t(base) + 8 * (i + 1)) << i;
  tc_TableInsert(pc(n), 1, uintptr_t(base) + 8 * (n + 1));
  const uint64_t* ways = gTranslationTable[tc_TableBucket(pc0)];
  EXPECT_EQ(tc_TableGuestOf(tc_TableBucket(pc0), ways[0]), pc(n));
  for (int i = 1; i < n; ++i) EXPECT_EQ(tc_TableGuestOf(tc_TableBucket(pc0), ways[i]), pc(i - 1)) << i;
  EXPECT_EQ(tc_TableLookup(pc(n - 1), 1), 0u);  // the last way dropped
  EXPECT_EQ(tc_TableLookup(pc(n), 1), uintptr_t(base) + 8 * (n + 1));
  // Removal closes the gap.
  EXPECT_NE(ways[2] & kTcTableFlagsDeadBit, 0u);
  EXPECT_TRUE(tc_TableRemove(pc(1), 1, uintptr_t(base) + 16));
  EXPECT_EQ(ways[n - 1], 0u);
  EXPECT_EQ(tc_TableLookup(pc(n - 2), 1), uintptr_t(base) + 8 * (n - 1));
  EXPECT_FALSE(tc_TableRemove(pc(1), 1, uintptr_t(base) + 16));
  tc_TableClear();
}

// The addresses of 64 consecutive bytes share a bucket, which is one cache line: a full
// bucket's addresses are all found, each leading to its own host code, and an address 64
// bytes on is in the next bucket.
TEST(TranslationTable, SixtyFourConsecutiveBytesShareABucket) {
  static uint8_t base[128];
  gTcTableCodeBase = base;
  tc_TableClear();
  const uint64_t pc0 = 0x7f0000401240ull;
  const uint64_t offsets[] = {0, 1, 5, 10, 15, 16, 40, 63};
  static_assert(sizeof offsets / sizeof offsets[0] == kTcTableWays);
  EXPECT_EQ(uintptr_t(gTranslationTable[tc_TableBucket(pc0)]) % 64, 0u);
  for (uint32_t i = 0; i < kTcTableWays; ++i) {
    EXPECT_EQ(tc_TableBucket(pc0 + offsets[i]), tc_TableBucket(pc0));
    tc_TableInsert(pc0 + offsets[i], 1, uintptr_t(base) + 8 * (i + 1));
  }
  EXPECT_NE(tc_TableBucket(pc0 + 64), tc_TableBucket(pc0));
  EXPECT_NE(tc_TableBucket(pc0 - 1), tc_TableBucket(pc0));
  for (uint32_t i = 0; i < kTcTableWays; ++i)
    EXPECT_EQ(tc_TableLookup(pc0 + offsets[i], 1), uintptr_t(base) + 8 * (i + 1)) << i;
  for (uint64_t other : {pc0 + 2, pc0 + 64, pc0 + kTcTableSpan}) EXPECT_EQ(tc_TableLookup(other, 1), 0u);
  tc_TableClear();
}

TEST(TranslationTable, OtherModeEntryIsOverwrittenNotKept) {
  static uint8_t base[64];
  gTcTableCodeBase = base;
  tc_TableClear();
  const uint64_t pc = 0x7f0000001234ull;
  tc_TableInsert(pc + 4, 1, uintptr_t(base) + 8);
  tc_TableInsert(pc, 0, uintptr_t(base) + 16);
  tc_TableInsert(pc, 1, uintptr_t(base) + 24);
  EXPECT_EQ(tc_TableLookup(pc, 0), 0u);
  EXPECT_EQ(tc_TableLookup(pc, 1), uintptr_t(base) + 24);
  const uint64_t* ways = gTranslationTable[tc_TableBucket(pc)];
  int same = 0;
  for (uint32_t i = 0; i < kTcTableWays; ++i)
    if (ways[i] != 0 && tc_TableGuestOf(tc_TableBucket(pc), ways[i]) == pc) ++same;
  EXPECT_EQ(same, 1);
  tc_TableClear();
}

// ---- Cache ------------------------------------------------------------------------------

// Every byte of each live translation's code maps back to it, and no byte of an evicted one
// maps to anything but a live translation.
void CheckHostIndex(const std::vector<tc_BbDescr*>& live, const std::vector<std::pair<uintptr_t, uint32_t>>& dead) {
  for (tc_BbDescr* r : live)
    for (uint32_t i = 0; i < r->code_len_; ++i)
      ASSERT_EQ(tc_FindTraceByHostAddr(uintptr_t(r->host_code_) + i), r) << i;
  std::set<tc_BbDescr*> liveSet(live.begin(), live.end());
  for (auto [start, len] : dead)
    for (uint32_t i = 0; i < len; ++i) {
      tc_BbDescr* r = tc_FindTraceByHostAddr(start + i);
      if (r != nullptr) {
        ASSERT_TRUE(liveSet.count(r)) << i;
        ASSERT_TRUE(r->contains(start + i));
      }
    }
}

std::vector<tc_BbDescr*> Ring(int area) {
  std::vector<tc_BbDescr*> v;
  for (tc_BbDescr* r = gTranslationCache.area(area).head_; r; r = r->next_) v.push_back(r);
  return v;
}

TEST(TranslationCache, OverflowEvictsOldestAndWrapsBothRings) {
  zt_TcSizes sizes;
  sizes.code = 12 * 1024;  // 8 KB after the stubs' page
  sizes.records0 = 8 * 1024;
  zt_TcArea area(sizes);
  static zt_TcTrace t;
  ASSERT_TRUE(t.Translate(PlaceBody(kGuest), sizeof kBody));

  // Installed heads in order, their host code and records as installed.
  std::vector<uint64_t> heads;
  std::vector<tc_BbDescr*> records;
  std::vector<std::pair<uintptr_t, uint32_t>> codes;
  bool codeWrapped = false, recordsWrapped = false;
  uint32_t overflowsSeen = 0;
  for (int i = 0; i < 5000 && (overflowsSeen < 3 || !codeWrapped || !recordsWrapped); ++i) {
    const uint64_t head = kGuest + 0x1000 + 16 * uint64_t(i);
    const std::vector<tc_BbDescr*> before = Ring(0);
    ASSERT_EQ(t.Install(head), 1) << i;
    const uintptr_t host = tc_TableLookup(head, 1);
    ASSERT_NE(host, 0u);
    tc_BbDescr* r = tc_FindTraceByHostAddr(host);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(uintptr_t(r->host_code_) + kQbarmTraceEntryOffset, host);  // past the call entry
    ASSERT_EQ(host % 8, 0u);
    if (!codes.empty() && host < codes.back().first) codeWrapped = true;
    if (!records.empty() && r < records.back()) recordsWrapped = true;
    heads.push_back(head);
    records.push_back(r);
    codes.push_back({host, r->code_len_});
    const std::vector<tc_BbDescr*> after = Ring(0);
    ASSERT_EQ(after.back(), r);
    if (gTranslationCache.overflows() != overflowsSeen) {
      overflowsSeen = gTranslationCache.overflows();
      // Eviction took the oldest translations, at least a quarter of one ring's worth, and
      // kept the rest in their order.
      const size_t evicted = before.size() + 1 - after.size();
      ASSERT_GE(evicted, 1u);
      // At least a quarter of one ring went: of the record ring or of the code area (the
      // windows start at the free pointers, so one translation's worth may lie outside).
      const size_t recBytes = tc_RecordSize(r->n_exits_, r->n_ranges_, r->entryCount(), r->asyncCount(),
                                            r->pageCount(), t.translation().image().compLength_, r->wideAsync());
      size_t codeBytes = 0;
      for (size_t k = 0; k < evicted; ++k) codeBytes += before[k]->code_len_;
      const size_t codeArea = size_t(gTranslationCache.area(0).end_ - gTranslationCache.area(0).start_);
      ASSERT_TRUE(evicted * recBytes + recBytes >= sizes.records0 / 4 ||
                  codeBytes + 2 * r->code_len_ + 64 >= codeArea / 4)
          << evicted << " evicted";
      for (size_t k = 0; k + 1 < after.size(); ++k) ASSERT_EQ(after[k], before[evicted + k]) << k;
    } else {
      ASSERT_EQ(after.size(), before.size() + 1);
    }
  }
  EXPECT_GE(overflowsSeen, 3u);
  EXPECT_TRUE(codeWrapped);
  EXPECT_TRUE(recordsWrapped);

  // The table answers exactly for the live translations; evicted heads are gone.
  const std::vector<tc_BbDescr*> live = Ring(0);
  std::set<uint64_t> liveHeads;
  for (tc_BbDescr* r : live) liveHeads.insert(r->entries()[0].guest_);
  for (uint64_t h : heads) EXPECT_EQ(tc_TableLookup(h, 1) != 0, liveHeads.count(h) == 1) << std::hex << h;
  std::vector<std::pair<uintptr_t, uint32_t>> dead;
  for (size_t i = 0; i < heads.size(); ++i)
    if (!liveHeads.count(heads[i])) dead.push_back(codes[i]);
  CheckHostIndex(live, dead);
  // Nothing outside the code cache belongs to a translation.
  EXPECT_EQ(tc_FindTraceByHostAddr(uintptr_t(area.code()) + sizes.code), nullptr);
  EXPECT_EQ(tc_FindTraceByHostAddr(uintptr_t(area.code())), nullptr);  // the stubs
}

// Translations of differing lengths, so that after a wrap a new translation ends inside the
// 256-byte index block where an older one still installed begins (and the other way round),
// and now and then one dropped from the middle of the ring, as the code protection drops the
// translations of a written page. Every byte of every live translation must map back to it
// after every change, and no byte of a dropped or evicted one to anything else.
TEST(TranslationCache, HostIndexFindsEveryLiveTranslationAcrossWraps) {
  zt_TcSizes sizes;
  sizes.code = 12 * 1024;
  sizes.records0 = 64 * 1024;  // the code ring wraps first
  zt_TcArea area(sizes);
  // n times add $1,%rax, then jmp .+0x100.
  static zt_TcTrace traces[4];
  const int adds[4] = {1, 6, 17, 40};
  for (int k = 0; k < 4; ++k) {
    const uint64_t at = kGuest + 0x20000 + 0x1000 * uint64_t(k);
    uint8_t* p = Guest() + (at - kGuest);
    for (int i = 0; i < adds[k]; ++i, p += 4) memcpy(p, "\x48\x83\xc0\x01", 4);
    memcpy(p, "\xe9\xfb\x00\x00\x00", 5);
    ASSERT_TRUE(traces[k].Translate(at, uint32_t(4 * adds[k] + 5))) << k;
  }
  std::mt19937 rng(11);
  std::vector<std::pair<uintptr_t, uint32_t>> codes;
  bool wrapped = false;
  uint32_t dropped = 0;
  for (int i = 0; i < 1500; ++i) {
    SCOPED_TRACE(i);
    const uint64_t head = kGuest + 0x40000 + 16 * uint64_t(i);
    ASSERT_EQ(traces[rng() % 4].Install(head), 1);
    const uintptr_t host = tc_TableLookup(head, 1);
    ASSERT_NE(host, 0u);
    if (!codes.empty() && host < codes.back().first) wrapped = true;
    std::vector<tc_BbDescr*> live = Ring(0);
    ASSERT_EQ(uintptr_t(live.back()->host_code_) + kQbarmTraceEntryOffset, host);
    codes.push_back({host, live.back()->code_len_});
    if (rng() % 8 == 0) {
      tc_RemoveTraceFromHash(live[rng() % live.size()]);
      ++dropped;
      live = Ring(0);
    }
    std::set<uintptr_t> liveCode;
    for (tc_BbDescr* r : live) liveCode.insert(uintptr_t(r->host_code_));
    std::vector<std::pair<uintptr_t, uint32_t>> dead;
    for (size_t k = codes.size() > 96 ? codes.size() - 96 : 0; k < codes.size(); ++k)
      if (!liveCode.count(codes[k].first)) dead.push_back(codes[k]);
    CheckHostIndex(live, dead);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(wrapped);
  EXPECT_GE(gTranslationCache.overflows(), 3u);
  EXPECT_GT(dropped, 100u);
}

TEST(TranslationCache, DuplicateHeadInstallsOnce) {
  zt_TcArea area;
  static zt_TcTrace t;
  ASSERT_TRUE(t.Translate(PlaceBody(kGuest + 0x2000), sizeof kBody));
  ASSERT_EQ(t.Install(), 1);
  const uintptr_t first = tc_TableLookup(kGuest + 0x2000, 1);
  EXPECT_EQ(t.Install(), 0);
  EXPECT_EQ(tc_TableLookup(kGuest + 0x2000, 1), first);
  EXPECT_EQ(Ring(0).size(), 1u);
  // The same head in the other mode is a translation of its own, and replaces the entry.
  EXPECT_EQ(t.Install(0, 0), 1);
  EXPECT_EQ(tc_TableLookup(kGuest + 0x2000, 1), 0u);
  EXPECT_NE(tc_TableLookup(kGuest + 0x2000, 0), 0u);
}

// The driver uses a translation's host code without a lookup while the removal count stays
// the same: installing never changes it, and every way of making a translation
// unreachable (unpublishing it, evicting it in an overflow) does.
TEST(TranslationCache, RemovalCountChangesWhenATranslationBecomesUnreachable) {
  zt_TcSizes sizes;
  sizes.code = 12 * 1024;
  sizes.records0 = 8 * 1024;
  zt_TcArea area(sizes);
  static zt_TcTrace t;
  ASSERT_TRUE(t.Translate(PlaceBody(kGuest + 0x2000), sizeof kBody));
  uint64_t removals = gTranslationCache.removals();
  uintptr_t head = 0;
  tc_BlockRange range{kGuest + 0x2000, uint16_t(sizeof kBody), 0, {}};
  ASSERT_EQ(gTranslationCache.addTrace(&t.translation().image(), 1, &range, 1, nullptr, 0, false, false, 0, false,
                                       nullptr, &head),
            1);
  EXPECT_EQ(head, tc_TableLookup(kGuest + 0x2000, 1));
  EXPECT_EQ(gTranslationCache.removals(), removals);
  // A refused installation (the head is taken) leaves the count and the head alone.
  uintptr_t again = 0;
  EXPECT_EQ(gTranslationCache.addTrace(&t.translation().image(), 1, &range, 1, nullptr, 0, false, false, 0, false,
                                       nullptr, &again),
            0);
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(gTranslationCache.removals(), removals);
  tc_UnpublishTrace(Ring(0)[0], 1, 0);
  EXPECT_NE(gTranslationCache.removals(), removals);
  removals = gTranslationCache.removals();
  ASSERT_EQ(t.Install(kGuest + 0x2100), 1);
  EXPECT_EQ(gTranslationCache.removals(), removals);
  FillUntilOverflow(t, 1);
  EXPECT_NE(gTranslationCache.removals(), removals);
}

// Content variants of one head: installed beside the translation the table holds, each
// reached by a branch in place of the BL of its predecessor's failed check. A variant that
// goes gives its predecessor's check back its call of the runtime; the chain's first
// translation takes every variant with it.
TEST(TranslationCache, VariantChainBranchesOnAndGoesWithItsFirstTranslation) {
  zt_TcArea area;
  static zt_TcTrace t;
  const uint64_t head = PlaceBody(kGuest + 0x3000);
  ASSERT_TRUE(t.Translate(head, sizeof kBody));
  ASSERT_EQ(t.Install(0, 1, nullptr, 0, nullptr, true), 1);
  const uintptr_t rootHost = tc_TableLookup(head, 1);
  // A variant installs although the head is taken, and leaves the table alone.
  ASSERT_EQ(t.Install(0, 1, nullptr, 0, nullptr, true, kTcW40Variant), 1);
  ASSERT_EQ(t.Install(0, 1, nullptr, 0, nullptr, true, kTcW40Variant), 1);
  ASSERT_EQ(t.Install(0, 1, nullptr, 0, nullptr, true, kTcW40Variant), 1);
  EXPECT_EQ(tc_TableLookup(head, 1), rootHost);
  ASSERT_EQ(Ring(0).size(), 4u);
  tc_BbDescr* root = Ring(0)[0];
  tc_BbDescr* v[3] = {Ring(0)[1], Ring(0)[2], Ring(0)[3]};
  for (tc_BbDescr* r : v) EXPECT_TRUE(r->published());
  // The sites: a word of each translation's code (the test runs none of them).
  auto siteOf = [](tc_BbDescr* r) { return reinterpret_cast<uint32_t*>(r->host_code_ + 8); };
  auto branchTarget = [](const uint32_t* site) {
    const uint32_t w = *site;
    EXPECT_EQ(w & 0xfc000000u, 0x14000000u);  // B
    return uintptr_t(site) + uintptr_t(int64_t(int32_t(w << 6)) >> 4);
  };
  const uint32_t words[3] = {*siteOf(root), *siteOf(v[0]), *siteOf(v[1])};
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  ASSERT_TRUE(tc_LinkVariant(root, uintptr_t(siteOf(root)), v[0], v[0]->entries()[0].host_));
  ASSERT_TRUE(tc_LinkVariant(v[0], uintptr_t(siteOf(v[0])), v[1], v[1]->entries()[0].host_));
  EXPECT_EQ(branchTarget(siteOf(root)), v[0]->entries()[0].host_);
  EXPECT_EQ(branchTarget(siteOf(v[0])), v[1]->entries()[0].host_);
  EXPECT_TRUE(tc_HasVariantAt(uintptr_t(siteOf(root))));
  EXPECT_FALSE(tc_HasVariantAt(uintptr_t(siteOf(v[1]))));
  EXPECT_EQ(tc_VariantDepth(root), 0u);
  EXPECT_EQ(tc_VariantDepth(v[1]), 2u);
  EXPECT_EQ(tc_VariantRoot(v[1]), root);
  // Out of a branch's reach: refused, the site untouched.
  EXPECT_FALSE(tc_LinkVariant(v[1], uintptr_t(siteOf(v[1])), v[2], uintptr_t(siteOf(v[1])) + (uintptr_t(1) << 27)));
  EXPECT_EQ(*siteOf(v[1]), words[2]);
  // The last variant goes: its predecessor's check calls the runtime again.
  tc_UnpublishTrace(v[1], 0, 0);
  EXPECT_EQ(*siteOf(v[0]), words[1]);
  EXPECT_EQ(branchTarget(siteOf(root)), v[0]->entries()[0].host_);
  EXPECT_TRUE(v[0]->published());
  ASSERT_TRUE(tc_LinkVariant(v[0], uintptr_t(siteOf(v[0])), v[2], v[2]->entries()[0].host_));
  // The first translation goes: the whole chain with it.
  tc_UnpublishTrace(root, 0, 0);
  tsp_ReleaseLock(&gAplTCAccessLock);
  EXPECT_EQ(*siteOf(root), words[0]);
  EXPECT_EQ(*siteOf(v[0]), words[1]);
  EXPECT_FALSE(v[0]->published());
  EXPECT_FALSE(v[2]->published());
  EXPECT_EQ(tc_TableLookup(head, 1), 0u);
}

TEST(TranslationCache, ChangedGuestBytesAreNotPublished) {
  zt_TcArea area;
  static zt_TcTrace t;
  ASSERT_TRUE(t.Translate(PlaceBody(kGuest + 0x3000), sizeof kBody));
  uint8_t stale[sizeof kBody];
  memcpy(stale, kBody, sizeof kBody);
  stale[3] = 2;  // the code was translated from add $2
  EXPECT_EQ(t.Install(0, 1, nullptr, 0, stale), 0);
  EXPECT_EQ(tc_TableLookup(kGuest + 0x3000, 1), 0u);
  // The record stays in the ring, unpublished, until eviction.
  ASSERT_EQ(Ring(0).size(), 1u);
  EXPECT_FALSE(Ring(0)[0]->published());
  // Installed from the bytes as they are, it is published.
  EXPECT_EQ(t.Install(), 1);
  EXPECT_NE(tc_TableLookup(kGuest + 0x3000, 1), 0u);
}

// A refused page must leave nothing behind: no record, no index node, no protection.
struct PageLog {
  std::vector<uint64_t> inserted;
  uint64_t refuse = 0;
};
PageLog gPageLog;

TEST(TranslationCache, RefusedPageLeavesNoNodeAndNoRecord) {
  zt_TcArea area;
  static zt_TcTrace t;
  ASSERT_TRUE(t.Translate(PlaceBody(kGuest + 0x4000), sizeof kBody));
  const tc_PageHooks saved = gTcPageHooks;
  gPageLog = {};
  gTcPageHooks.pageUsable = [](uint64_t page, uint32_t) { return page != gPageLog.refuse; };
  gTcPageHooks.insertNode = [](tc_PageNode* n, bool) { gPageLog.inserted.push_back(n->page_); };
  gTcPageHooks.removeNode = [](tc_PageNode* n, bool) {
    for (auto it = gPageLog.inserted.begin(); it != gPageLog.inserted.end(); ++it)
      if (*it == n->page_) {
        gPageLog.inserted.erase(it);
        break;
      }
  };
  const tc_PageRequest pages[] = {{kGuest + 0x4000, 5, 0}, {kGuest + 0x5000, 5, 0}, {kTcVsyscallPage, 5, 0}};
  // The last page refused; and a page of -1.
  gPageLog.refuse = kGuest + 0x5000;
  const uint8_t* recFree = gTranslationCache.area(0).recFree_;
  EXPECT_EQ(t.Install(0, 1, pages, 3), 0);
  EXPECT_TRUE(gPageLog.inserted.empty());
  EXPECT_EQ(gTranslationCache.area(0).recFree_, recFree);
  EXPECT_TRUE(Ring(0).empty());
  const tc_PageRequest none[] = {{kGuest + 0x4000, 5, 0}, {~uint64_t(0), 5, 0}};
  EXPECT_EQ(t.Install(0, 1, none, 2), 0);
  EXPECT_TRUE(gPageLog.inserted.empty());
  // Accepted, every page gets its node (the vsyscall page without a mapping).
  gPageLog.refuse = 0;
  EXPECT_EQ(t.Install(0, 1, pages, 3), 1);
  EXPECT_EQ(gPageLog.inserted.size(), 3u);
  ASSERT_EQ(Ring(0).size(), 1u);
  EXPECT_EQ(Ring(0)[0]->pageCount(), 3u);
  gTcPageHooks = saved;
}

// The body at head translated, and a copy of its image to install as a compiled region.
bool TranslateToImage(zt_TcTrace* t, uint64_t head, rgnacq_CompiledRegion* image) {
  if (!t->Translate(head, sizeof kBody)) return false;
  memcpy(image, &t->translation().image(), sizeof *image);
  return true;
}

TEST(TranslationCache, CompiledRegionMakesCoveredTranslationsUnreachable) {
  zt_TcSizes sizes;
  sizes.area1 = 64 * 1024;
  zt_TcArea area(sizes);
  const uint64_t head = PlaceBody(kGuest + 0x6000);
  static zt_TcTrace t;
  ASSERT_TRUE(t.Translate(head, sizeof kBody));
  ASSERT_EQ(t.Install(0, tc_CurrentMode()), 1);
  EXPECT_EQ(tc_LookupTranslation(head), 0);  // area 1 is empty
  // The trace's head sits in this thread's jump cache, as an indirect jump or the
  // dispatcher's lookup leaves it.
  // (The caches of a thread that is running are the ones kept right: this one counts as such.)
  HostStack_t* stack = zt_TcGuestBlock();
  const auto tid = stack->tid_;
  stack->tid_ = 1;
  HostStack_BranchCacheEntry& cached = stack->jump_cache_[mman_JumpCacheIndex(head)];
  cached.host_ = tc_TableLookup(head, tc_CurrentMode());
  cached.guest_ = head;
  // A region with an entry inside the trace (its code is the trace's, the entry moved).
  static rgnacq_CompiledRegion region;
  memcpy(&region, &t.translation().image(), sizeof region);
  auto* ge = reinterpret_cast<rgnacq_GeEntry*>(reinterpret_cast<uint8_t*>(&region) + region.geOffset_);
  ge[0].guestAddr_ = head + 4;
  const rgnacq_GuestRange range{head, head + sizeof kBody - 1, 0, 0};
  ASSERT_EQ(tc_AddCompiledRegion(&region, &range, 1, Guest() + (head - kGuest), 0), 1);
  EXPECT_EQ(tc_TableLookup(head, tc_CurrentMode()), 0u);
  EXPECT_NE(cached.guest_, head) << "a thread's cache still leads to the unreachable trace";
  stack->tid_ = tid;
  ASSERT_EQ(Ring(0).size(), 1u);
  EXPECT_FALSE(Ring(0)[0]->published());
  EXPECT_EQ(tc_LookupTranslation(head + 4), 1);
  const uintptr_t host = tc_TableLookup(head + 4, tc_CurrentMode());
  EXPECT_GE(host, uintptr_t(gTranslationCache.area(1).start_));
  EXPECT_EQ(tc_FindTraceByHostAddr(host), Ring(1)[0]);
  // Its guest code changed: not installed.
  uint8_t changed[sizeof kBody];
  memcpy(changed, kBody, sizeof kBody);
  changed[0] ^= 1;
  ge[0].guestAddr_ = head + 7;
  EXPECT_EQ(tc_AddCompiledRegion(&region, &range, 1, changed, 0), 0);
  EXPECT_EQ(tc_LookupTranslation(head + 7), 0);
}

// A fault at a compiled region's completion point is reported under the point's resume
// address, or under the region's entry where the point leaves the instruction pointer to its
// own code (a region's exits and macrocalls, whose entries zoropt writes with guest 0): a
// fault in stored code is never reported at guest address 0.
TEST(TranslationCache, FaultInARegionIsReportedUnderAGuestAddress) {
  zt_TcSizes sizes;
  sizes.area1 = 64 * 1024;
  zt_TcArea area(sizes);
  const uint64_t head = PlaceBody(kGuest + 0x7000);
  static zt_TcTrace t;
  ASSERT_TRUE(t.Translate(head, sizeof kBody));
  static rgnacq_CompiledRegion region;
  memcpy(&region, &t.translation().image(), sizeof region);
  ASSERT_GE(region.compCodeCount_, 2u);
  auto* points = reinterpret_cast<qbarm_CompCodeEntry*>(reinterpret_cast<uint8_t*>(&region) + region.compCodeOffset_);
  const uint64_t kept = points[0].guestAddr_;
  ASSERT_NE(kept, 0u);
  points[1].guestAddr_ = 0;
  const rgnacq_GuestRange range{head, head + sizeof kBody - 1, 0, 0};
  ASSERT_EQ(tc_AddCompiledRegion(&region, &range, 1, Guest() + (head - kGuest), 0), 1);
  ASSERT_EQ(Ring(1).size(), 1u);
  tc_BbDescr* r = Ring(1)[0];
  const uintptr_t at0 = uintptr_t(r->host_code_) + points[0].mainOffset_;
  const uintptr_t at1 = uintptr_t(r->host_code_) + points[1].mainOffset_;
  const uint8_t* code;
  uint32_t length;
  EXPECT_EQ(tc_FindInfoHdr(at1, &code, &length), 0u) << "the point resumes where its code says";
  EXPECT_EQ(tc_FaultGuestAddr(at0), kept);
  EXPECT_EQ(tc_FaultGuestAddr(at1), head);
}

// A translated-pages index of the test's own: one list sorted by page, as the runtime's
// buckets are, for the cache's look-ups of an entry's page.
tc_PageNode* gTestPageList;
void TestIndexInsert(tc_PageNode* n, bool) {
  tc_PageNode** at = &gTestPageList;
  while (*at != nullptr && (*at)->page_ < n->page_) at = &(*at)->next_;
  n->next_ = *at;
  *at = n;
}
void TestIndexRemove(tc_PageNode* n, bool) {
  for (tc_PageNode** at = &gTestPageList; *at != nullptr; at = &(*at)->next_)
    if (*at == n) {
      *at = n->next_;
      return;
    }
}
tc_PageNode* TestIndexFirst(uint64_t page) {
  tc_PageNode* n = gTestPageList;
  while (n != nullptr && n->page_ < page) n = n->next_;
  return n != nullptr && n->page_ == page ? n : nullptr;
}
// For a test's length: the cache finds an entry's page through that index, or (without)
// walks every translation.
struct TestPageIndex {
  explicit TestPageIndex(bool on) : saved_(gTcPageHooks) {
    gTestPageList = nullptr;
    if (!on) return;
    gTcPageHooks.insertNode = TestIndexInsert;
    gTcPageHooks.removeNode = TestIndexRemove;
    gTcPageHooks.firstNode = TestIndexFirst;
  }
  ~TestPageIndex() { gTcPageHooks = saved_; }
  const tc_PageHooks saved_;
};

// Entries on a range's first and last byte take the translations over; an entry just past a
// range, and translations below or above every entry, leave theirs reachable. Found by a walk
// of every translation, and through the translated-pages index.
void CheckRegionTakeOver(bool pageIndex) {
  const TestPageIndex index(pageIndex);
  zt_TcSizes sizes;
  sizes.area1 = 64 * 1024;
  zt_TcArea area(sizes);
  static zt_TcTrace t;
  const uint64_t heads[] = {kGuest + 0x5000, kGuest + 0x6000, kGuest + 0x7000, kGuest + 0x8000, kGuest + 0x9000};
  for (uint64_t h : heads) {
    PlaceBody(h);
    ASSERT_TRUE(t.Translate(h, sizeof kBody));
    // Each translation's page: the index finds it there.
    const tc_PageRequest page{h & ~uint64_t(0xfff), 5, 0};
    ASSERT_EQ(t.Install(0, tc_CurrentMode(), &page, 1), 1);
  }
  static rgnacq_CompiledRegion region;
  ASSERT_TRUE(TranslateToImage(&t, heads[4], &region));
  auto* ge = reinterpret_cast<rgnacq_GeEntry*>(reinterpret_cast<uint8_t*>(&region) + region.geOffset_);
  // Out of order, as a region's entries may come: the cache sorts them.
  const uint64_t entries[] = {heads[3] + sizeof kBody, heads[1], heads[2] + sizeof kBody - 1};
  for (uint32_t i = 0; i < 3; ++i) ge[i] = {entries[i], ge[0].mainOffset_};
  region.geCount_ = 3;
  const rgnacq_GuestRange range{heads[1], heads[3] + sizeof kBody, 0, 0};
  ASSERT_EQ(tc_AddCompiledRegion(&region, &range, 1, Guest() + (heads[1] - kGuest), 0), 1);
  const bool reachable[] = {true, false, false, true, true};
  const std::vector<tc_BbDescr*> ring = Ring(0);
  ASSERT_EQ(ring.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(ring[i]->published(), reachable[i]) << "translation at +0x" << std::hex << heads[i] - kGuest;
  }
  for (uint64_t pc : entries) EXPECT_EQ(tc_LookupTranslation(pc), 1);
}

TEST(TranslationCache, RegionEntriesTakeOverExactlyTheTranslationsTheyFallInto) { CheckRegionTakeOver(false); }
TEST(TranslationCache, RegionEntriesFoundThroughThePageIndexTakeOverTheSame) { CheckRegionTakeOver(true); }

// More entry points in 64 guest bytes than a bucket has ways (a forced exit at each
// instruction of a short function makes each a translation's head): the ways that dropped
// out lead back to translations still installed, found through the index or by the walk of
// both areas, and put back. Only a published translation in the asked mode comes back, never
// a content variant, and a bucket that dropped nothing walks nothing.
void CheckPushedOutEntriesComeBack(bool pageIndex) {
  const TestPageIndex index(pageIndex);
  zt_TcArea area;
  static zt_TcTrace t;
  const uint64_t base = kGuest + 0xa000;
  ASSERT_TRUE(t.Translate(PlaceBody(base), sizeof kBody));
  const tc_PageRequest page{base, 5, 0};
  constexpr uint32_t n = kTcTableWays + 3;
  uintptr_t hosts[n];
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(t.Install(base + 4 * i, 1, &page, 1, nullptr, false, 0, &hosts[i]), 1) << i;
  uintptr_t variantHost = 0;
  const uint64_t variantHead = base + 4 * n;
  ASSERT_EQ(t.Install(variantHead, 1, &page, 1, nullptr, false, kTcW40Variant, &variantHost), 1);
  std::vector<uint32_t> dropped;
  for (uint32_t i = 0; i < n; ++i)
    if (tc_TableLookup(base + 4 * i, 1) == 0) dropped.push_back(i);
  ASSERT_EQ(dropped.size(), size_t(n - kTcTableWays));
  EXPECT_TRUE(tc_TableBucketDropped(base));
  EXPECT_FALSE(tc_TableBucketDropped(base + 64));
  EXPECT_EQ(tc_RecoverTableEntry(base + 64, 1), 0u);
  EXPECT_EQ(tc_RecoverTableEntry(base + 4 * dropped[0], 0), 0u);  // the other mode has none
  EXPECT_EQ(tc_RecoverTableEntry(variantHead, 1), 0u);
  EXPECT_EQ(tc_TableLookup(variantHead, 1), 0u);
  // One of them goes for good.
  const uint32_t gone = dropped[1];
  tc_UnpublishTrace(tc_FindTraceByHostAddr(hosts[gone]), 1, 0);
  EXPECT_EQ(tc_RecoverTableEntry(base + 4 * gone, 1), 0u);
  for (uint32_t i : {dropped[0], dropped[2]}) {
    EXPECT_EQ(tc_RecoverTableEntry(base + 4 * i, 1), hosts[i]) << i;
    EXPECT_EQ(tc_TableLookup(base + 4 * i, 1), hosts[i]) << i;
  }
  // Every one still installed, whichever ways these put-backs pushed out.
  for (uint32_t i = 0; i < n; ++i) {
    if (i == gone) continue;
    const uintptr_t host = tc_TableLookup(base + 4 * i, 1);
    EXPECT_EQ(host != 0 ? host : tc_RecoverTableEntry(base + 4 * i, 1), hosts[i]) << i;
  }
  EXPECT_EQ(Ring(0).size(), size_t(n + 1));
}

TEST(TranslationCache, EntriesABucketPushedOutComeBackFromTheCache) { CheckPushedOutEntriesComeBack(false); }
TEST(TranslationCache, EntriesABucketPushedOutComeBackThroughThePageIndex) { CheckPushedOutEntriesComeBack(true); }

// A record holds the mapper's completion entries (packed in a trace's record, as they are
// in a region's), its completion code and its page nodes, each read back as the image had
// them; the packed entries' offsets and lengths reach the bits a trace's completion code can
// use.
TEST(TranslationCache, RecordTablesReadBackAsTheImageHadThem) {
  zt_TcSizes sizes;
  sizes.area1 = 64 * 1024;
  zt_TcArea area(sizes);
  const uint64_t head = PlaceBody(kGuest + 0x7000);
  static zt_TcTrace t;
  static rgnacq_CompiledRegion image;
  ASSERT_TRUE(TranslateToImage(&t, head, &image));
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&image);
  auto* cc = reinterpret_cast<qbarm_CompCodeEntry*>(reinterpret_cast<uint8_t*>(&image) + image.compCodeOffset_);
  ASSERT_GE(image.compCodeCount_, 2u);
  // The extremes a packed entry must hold (the entries are only read back, never run).
  cc[0].compOffset_ = (kRgnacqCompCapacity - 1) | kQbarmCompCodeAsyncMark;
  cc[0].length_ = uint16_t(kRgnacqCompCapacity);
  cc[0].guestAddr_ = 0xffffffffff600400ull;
  cc[1].compOffset_ = 0;
  cc[1].length_ = 0;
  cc[1].guestAddr_ = 0x7fffffffffffull;
  const tc_PageRequest pages[] = {{kGuest + 0x7000, 5, 0}, {kTcVsyscallPage, 5, 0}};
  tc_BlockRange range{head, uint16_t(sizeof kBody), 0, {}};
  tc_SourceRange src{head, uint32_t(sizeof kBody), t.translation().guestBytes()};
  tc_SourceDesc source{&src, 1, 0};
  ASSERT_EQ(gTranslationCache.addTrace(&image, 1, &range, 1, pages, 2, false, false, 0, false, &source), 1);
  const rgnacq_GuestRange guestRange{head, head + sizeof kBody - 1, 0, 0};
  auto* ge = reinterpret_cast<rgnacq_GeEntry*>(reinterpret_cast<uint8_t*>(&image) + image.geOffset_);
  ge[0].guestAddr_ = head + 4;
  ASSERT_EQ(tc_AddCompiledRegion(&image, &guestRange, 1, Guest() + (head - kGuest), 0), 1);
  ASSERT_EQ(Ring(0).size(), 1u);
  ASSERT_EQ(Ring(1).size(), 1u);
  for (tc_BbDescr* r : {Ring(0)[0], Ring(1)[0]}) {
    const bool region = r == Ring(1)[0];
    EXPECT_EQ(r->wideAsync(), region);
    ASSERT_EQ(r->asyncCount(), image.compCodeCount_);
    for (uint32_t i = 0; i < r->asyncCount(); ++i) {
      const tc_AsyncEntry e = r->asyncEntry(i);
      EXPECT_EQ(e.mainOffset_, cc[i].mainOffset_) << i;
      EXPECT_EQ(e.compOffset_, cc[i].compOffset_) << i;
      EXPECT_EQ(e.length_, cc[i].length_) << i;
      EXPECT_EQ(e.guestAddr_, cc[i].guestAddr_) << i;
    }
    EXPECT_EQ(memcmp(r->completionCode(), bytes + image.compOffset_, image.compLength_), 0);
    ASSERT_EQ(r->pageCount(), region ? 1u : 2u);
    EXPECT_EQ(r->pageNodes()[0].page_, kGuest + 0x7000);
    EXPECT_EQ(r->pageNodes()[0].owner_, r);
    if (!region) {
      EXPECT_EQ(r->pageNodes()[1].page_, kTcVsyscallPage);
    }
    // The record ends where the next one may start.
    EXPECT_LE(r->completionCode() + image.compLength_,
              reinterpret_cast<uint8_t*>(r) + tc_RecordSize(r->n_exits_, r->n_ranges_, r->entryCount(),
                                                            r->asyncCount(), r->pageCount(), r->comp_len_,
                                                            r->wideAsync()));
  }
  const uint8_t* next = gTranslationCache.area(0).recFree_;
  EXPECT_EQ(next, reinterpret_cast<uint8_t*>(Ring(0)[0]) +
                      tc_RecordSize(Ring(0)[0]->n_exits_, 1, Ring(0)[0]->entryCount(), image.compCodeCount_, 2,
                                    image.compLength_, false));
}

// A compiled region the cache cannot take leaves nothing reachable and says why; the same
// region is installed once the cause is gone. A region dumped by another run of the program
// may name a page this run has not mapped (the vDSO placed elsewhere): refused, not entered.
TEST(TranslationCache, RefusedCompiledRegionSaysWhy) {
  zt_TcSizes sizes;
  sizes.area1 = 64 * 1024;
  zt_TcArea area(sizes);
  const uint64_t head = PlaceBody(kGuest + 0x7000);
  static zt_TcTrace t;
  static rgnacq_CompiledRegion region;
  ASSERT_TRUE(TranslateToImage(&t, head, &region));
  const rgnacq_GuestRange range{head, head + sizeof kBody - 1, 0, 0};
  const uint8_t* copy = Guest() + (head - kGuest);
  uint8_t changed[sizeof kBody];
  memcpy(changed, kBody, sizeof kBody);
  changed[3] = 2;
  // Sixteen ranges on sixteen pages: one page more than a translation holds.
  std::vector<rgnacq_GuestRange> spread;
  for (uint32_t i = 0; i < 16; ++i) spread.push_back({head + 0x1000 * i, head + 0x1000 * i, 0, 0});
  std::vector<rgnacq_GuestRange> many(257, range);

  const tc_PageHooks saved = gTcPageHooks;
  static uint64_t unmapped;
  gTcPageHooks.pageUsable = [](uint64_t page, uint32_t) { return page != unmapped; };
  struct Case {
    const char* name;
    const rgnacq_GuestRange* ranges;
    uint32_t count;
    const uint8_t* copy;
    uint32_t geCount;
    uint64_t unmapped;
    const char* why;
  };
  char pageWhy[96];
  snprintf(pageWhy, sizeof pageWhy, "guest page 0x%llx is not mapped with the protection its code needs",
           (unsigned long long)(head & ~uint64_t(0xfff)));
  const Case cases[] = {
      {"page not mapped", &range, 1, copy, region.geCount_, head & ~uint64_t(0xfff), pageWhy},
      {"guest code changed", &range, 1, changed, region.geCount_, 0, "its guest code changed"},
      {"no entry point", &range, 1, copy, 0, 0, "no entry point"},
      {"too many pages", spread.data(), 16, copy, region.geCount_, 0, "more guest pages than a translation holds"},
      {"too many ranges", many.data(), 257, copy, region.geCount_, 0, "more guest ranges than a region holds"},
  };
  const uint32_t ge = region.geCount_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unmapped = c.unmapped;
    region.geCount_ = c.geCount;
    EXPECT_EQ(tc_AddCompiledRegion(&region, c.ranges, c.count, c.copy, 0), 0);
    EXPECT_STREQ(tc_LastRegionRefusal(), c.why);
    EXPECT_EQ(tc_LookupTranslation(head), 0);
  }
  region.geCount_ = ge;
  unmapped = 0;
  ASSERT_EQ(tc_AddCompiledRegion(&region, &range, 1, copy, 0), 1);
  EXPECT_EQ(tc_LookupTranslation(head), 1);
  gTcPageHooks = saved;
}

// A region's code pages must be readable and executable; a page that only its side ranges
// name (a jump table in read-only data) need only be readable, and a side range on a code
// page does not weaken what that page needs. Both kinds of page are checked and watched.
TEST(TranslationCache, PageOfSideRangesOnlyNeedsToBeReadable) {
  zt_TcSizes sizes;
  sizes.area1 = 64 * 1024;
  zt_TcArea area(sizes);
  const uint64_t head = PlaceBody(kGuest + 0x7000);
  static zt_TcTrace t;
  static rgnacq_CompiledRegion region;
  ASSERT_TRUE(TranslateToImage(&t, head, &region));
  const uint64_t table = kGuest + 0x9000, codePage = head & ~uint64_t(0xfff);
  const rgnacq_GuestRange ranges[] = {{head, head + sizeof kBody - 1, 0, 0},
                                      {table, table + 15, RGNACQ_RANGE_UNDECODED, uint32_t(table - head)},
                                      {head + 0x40, head + 0x47, RGNACQ_RANGE_UNDECODED, 0x40}};
  const tc_PageHooks saved = gTcPageHooks;
  static uint32_t askedCode, askedTable;
  askedCode = askedTable = 0;
  gTcPageHooks.pageUsable = [](uint64_t page, uint32_t prot) {
    if (page == (kGuest + 0x9000)) askedTable |= prot;
    else askedCode |= prot;
    return true;
  };
  ASSERT_EQ(tc_AddCompiledRegion(&region, ranges, 3, Guest() + (head - kGuest), 0), 1);
  EXPECT_EQ(askedCode, 5u) << "a code page is read and run";
  EXPECT_EQ(askedTable, 1u) << "a page of side ranges only is read";
  tc_BbDescr* r = nullptr;
  for (tc_BbDescr* x = gTranslationCache.area(1).head_; x; x = x->next_) r = x;
  ASSERT_NE(r, nullptr);
  bool watchesCode = false, watchesTable = false;
  for (uint32_t i = 0; i < r->pageCount(); ++i) {
    watchesCode |= r->pageNodes()[i].page_ == codePage;
    watchesTable |= r->pageNodes()[i].page_ == table;
  }
  EXPECT_TRUE(watchesCode);
  EXPECT_TRUE(watchesTable);
  gTcPageHooks = saved;
}

// With the perf map on, an overflow empties the whole ring and truncates the map; the
// last overflow --survive-overflows allows stops the run.
// A run that stops also leaves its code dump.
void RemovePerfMap(int pid) {
  char path[64];
  for (const char* kind : {"map", "code"}) {
    snprintf(path, sizeof path, "/tmp/perf-%d.%s", pid, kind);
    unlink(path);
  }
}

// Each round installs at new guest addresses: the translation that caused the last
// overflow is still in the ring.
void FillUntilOverflow(zt_TcTrace& t, uint32_t overflows) {
  static uint64_t next = 0;
  for (int i = 0; i < 5000 && gTranslationCache.overflows() < overflows; ++i, ++next)
    ASSERT_EQ(t.Install(kGuest + 0x10000 + 16 * next), 1) << i;
}

// In a child: a small cache with the perf map on is filled until `overflows` overflows;
// after each only the translation that caused it is left.
void PerfMapOverflows(int32_t survive, uint32_t overflows) {
  zt_TcSizes sizes;
  sizes.code = 12 * 1024;
  sizes.records0 = 8 * 1024;
  zt_TcArea area(sizes);
  if (gDbgPerfMap.enableForTest() != 0) _exit(3);
  gOptionInts[OPTION_ID_survive_overflows].value = survive;
  gOptionInts[OPTION_ID_survive_overflows].set = survive > 0;
  static zt_TcTrace t;
  if (!t.Translate(PlaceBody(kGuest), sizeof kBody)) _exit(4);
  for (uint32_t n = 1; n <= overflows; ++n) {
    FillUntilOverflow(t, n);
    if (Ring(0).size() != 1) _exit(5);
  }
  RemovePerfMap(getpid());
}

TEST(TranslationCache, OverflowWithThePerfMapEmptiesTheRing) {
  const zt_ChildResult r = zt_RunChild([] { PerfMapOverflows(0, 2); });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" ***** Translation cache overflow - map file for pid "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" was truncated *****\n"), std::string::npos) << r.out;
}

// The map's lines, in order (the buffered text is written out first).
std::vector<std::string> MapLines() {
  gDbgPerfMap.flushText();
  char path[64];
  snprintf(path, sizeof path, "/tmp/perf-%d.map", getpid());
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The lines among `lines` of one translation: those at its code or at its completion code.
std::vector<std::string> LinesOf(const std::vector<std::string>& lines, tc_BbDescr* r) {
  std::vector<std::string> v;
  for (const std::string& l : lines) {
    const unsigned long at = strtoul(l.c_str(), nullptr, 16);
    if (at == uintptr_t(r->host_code_) || at == uintptr_t(r->completionCode())) v.push_back(l);
  }
  return v;
}

// An overflow of one area empties the map; the map then holds the stubs, the lines that
// the other area's translations (still reachable) got at installation, the survivors of
// the overflowing area and nothing else. `before` is the map just before the installation
// that overflowed, `made` what that installation put in the ring.
bool MapAfterOverflowIsTheLiveTranslations(const std::vector<std::string>& before, tc_BbDescr* made) {
  const std::vector<std::string> after = MapLines();
  const uint32_t stubs = gDbgPerfMap.stubCount();
  std::vector<std::string> want(before.begin(), before.begin() + stubs);
  for (int a = 0; a < 2; ++a)
    for (tc_BbDescr* r : Ring(a)) {
      if (!r->published()) continue;
      const std::vector<std::string> l = LinesOf(r == made ? after : before, r);
      if (l.size() != 2) {
        printf("FAIL: %zu lines of the translation at %p\n", l.size(), static_cast<void*>(r->host_code_));
        return false;
      }
      want.insert(want.end(), l.begin(), l.end());
    }
  std::vector<std::string> got = after;
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  if (got == want) return true;
  printf("FAIL: the map after the overflow\n");
  for (const std::string& l : after) printf("  %s\n", l.c_str());
  printf("want\n");
  for (const std::string& l : want) printf("  %s\n", l.c_str());
  return false;
}

// A failing child leaves no map behind.
[[noreturn]] void Stop(int status) {
  fflush(stdout);
  RemovePerfMap(getpid());
  _exit(status);
}

// In a child: block translations overflow their area while a compiled region is installed
// (its first entry is not its lowest), then regions overflow theirs while translations are.
void PerfMapKeepsInstalledLines() {
  zt_TcSizes sizes;
  sizes.code = 24 * 1024;
  sizes.area1 = 8 * 1024;
  sizes.records0 = 8 * 1024;
  sizes.records1 = 8 * 1024;
  zt_TcArea area(sizes);
  if (gDbgPerfMap.enableForTest() != 0) _exit(3);
  gOptionInts[OPTION_ID_survive_overflows].set = false;
  static zt_TcTrace t;
  if (!t.Translate(PlaceBody(kGuest), sizeof kBody)) Stop(4);
  static rgnacq_CompiledRegion region;
  memcpy(&region, &t.translation().image(), sizeof region);
  auto* ge = reinterpret_cast<rgnacq_GeEntry*>(reinterpret_cast<uint8_t*>(&region) + region.geOffset_);
  if (region.geBytes_ < 2 * sizeof *ge) Stop(6);
  region.geCount_ = 2;
  const uint64_t head = PlaceBody(kGuest + 0x8000);
  ge[1] = {head, ge[0].mainOffset_};
  ge[0].guestAddr_ = head + 4;
  const rgnacq_GuestRange range{head, head + sizeof kBody - 1, 0, 0};
  if (tc_AddCompiledRegion(&region, &range, 1, Guest() + (head - kGuest), 0) != 1) Stop(7);
  char name[64];
  snprintf(name, sizeof name, " region_%016llx_", (unsigned long long)(head + 4));
  const std::vector<std::string> first = LinesOf(MapLines(), Ring(1)[0]);
  if (first.size() != 2 || first[0].find(name) == std::string::npos) {
    printf("FAIL: the region's lines do not name its first entry %s\n", name);
    Stop(8);
  }

  // Block translations until their area overflows.
  uint64_t next = 0;
  std::vector<std::string> before;
  while (gTranslationCache.overflows() == 0 && next < 5000) {
    before = MapLines();
    if (t.Install(kGuest + 0x10000 + 16 * next++) != 1) Stop(9);
  }
  if (Ring(0).size() != 1 || Ring(1).size() != 1) Stop(10);
  if (LinesOf(MapLines(), Ring(1)[0]) != first) {
    printf("FAIL: the region's lines changed\n");
    Stop(11);
  }
  if (!MapAfterOverflowIsTheLiveTranslations(before, Ring(0).back())) Stop(12);

  // A few more translations, then regions until theirs overflows.
  for (int i = 0; i < 3; ++i)
    if (t.Install(kGuest + 0x10000 + 16 * next++) != 1) Stop(13);
  for (uint64_t k = 0; gTranslationCache.overflows() == 1 && k < 5000; ++k) {
    before = MapLines();
    const uint64_t at = PlaceBody(kGuest + 0x40000 + 16 * k);
    ge[0].guestAddr_ = at;
    ge[1].guestAddr_ = at + 4;
    const rgnacq_GuestRange r{at, at + sizeof kBody - 1, 0, 0};
    if (tc_AddCompiledRegion(&region, &r, 1, Guest() + (at - kGuest), 0) != 1) Stop(14);
  }
  if (Ring(0).size() != 4 || Ring(1).size() != 1) Stop(15);
  if (!MapAfterOverflowIsTheLiveTranslations(before, Ring(1).back())) Stop(16);
  RemovePerfMap(getpid());
}

TEST(TranslationCache, OverflowWithThePerfMapRewritesTheLinesOfWhatStaysInstalled) {
  const zt_ChildResult r = zt_RunChild([] { PerfMapKeepsInstalledLines(); });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
}

TEST(TranslationCache, PerfMapOverflowBeyondTheSurvivalCountStops) {
  const zt_ChildResult r = zt_RunChild([] { PerfMapOverflows(2, 3); });
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out.find("can't survive") != std::string::npos &&
                r.out.find(" was truncated") != std::string::npos,
            true)
      << r.out;
  int pid = 0;
  const size_t at = r.out.find(" ***** Pid ");
  ASSERT_NE(at, std::string::npos) << r.out;
  sscanf(r.out.c_str() + at, " ***** Pid %d", &pid);
  RemovePerfMap(pid);
}

}  // namespace
