// Write protection of pages that hold translations, through the translation cache's page
// hooks on real guest pages (the host's /proc/self/maps tells the protection), the range
// test, the per-thread window of faulting pages and the SMC-marked page array.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <sched.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "cache/tc_cache.h"
#include "lkvbase/lkv_mman.h"
#include "lkvbase/tests/zt_guestmman.h"
#include "msem/msem_context.h"
#include "tests/support/zt_block.h"
#include "tp/tp_iface.h"
#include "tp/tp_real.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

constexpr uint64_t kPage = 0x40000000;

std::string Perms(uint64_t a) { return zt_MapsPerms(a); }

// A translation record that only carries what the index reads: its checked bit.
struct FakeTrace {
  tc_BbDescr record{};
  std::vector<std::unique_ptr<tc_PageNode>> nodes;
  explicit FakeTrace(bool checked) { record.w40_ = checked ? kTcW40Checked : 0; }
  void install(std::initializer_list<uint64_t> pages) {
    for (uint64_t p : pages) {
      nodes.emplace_back(new tc_PageNode{nullptr, nullptr, p, &record});
      tp_InsertPageNode(nodes.back().get(), record.checked());
    }
  }
  void remove() {
    for (auto& n : nodes) tp_RemovePageNode(n.get(), record.checked());
    nodes.clear();
  }
};

void MapGuest(uint64_t at, uint64_t size, int32_t prot) {
  void* p = mmap(reinterpret_cast<void*>(at), size, prot & 7, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  ASSERT_EQ(p, reinterpret_cast<void*>(at));
  gLkvGuestMman.addMapping(at, size, prot, 0x22, &gLkvGuestMman.anon_file_info_, 0, -1);
}

class TpProtection : public zt::Test {
 protected:
  void SetUp() override {
    zt_FreshGuestMman(0x7f0000000000, 0x800000000000, 0, 0x10000);
    MapGuest(kPage, 0x4000, 3);
  }
  void TearDown() override { munmap(reinterpret_cast<void*>(kPage), 0x4000); }
};

TEST_F(TpProtection, PlainTranslationsProtectTheirPages) {
  FakeTrace a(false), b(false), c(true);
  EXPECT_EQ(Perms(kPage), "rw-p");
  a.install({kPage, kPage + 0x1000});
  EXPECT_EQ(Perms(kPage), "r--p");
  EXPECT_EQ(Perms(kPage + 0x1000), "r--p");
  EXPECT_EQ(Perms(kPage + 0x2000), "rw-p");
  b.install({kPage});
  c.install({kPage});
  a.remove();  // b still holds the first page
  EXPECT_EQ(Perms(kPage), "r--p");
  EXPECT_EQ(Perms(kPage + 0x1000), "rw-p");
  b.remove();  // only a checked translation is left: writable
  EXPECT_EQ(Perms(kPage), "rw-p");
  FakeTrace d(false);
  d.install({kPage});  // the next plain translation protects it again
  EXPECT_EQ(Perms(kPage), "r--p");
  d.remove();
  c.remove();
  EXPECT_EQ(Perms(kPage), "rw-p");
  for (const tp_PageBucket& bucket : gTranslatedPages) ASSERT_EQ(bucket.head_, nullptr);
}

TEST_F(TpProtection, MappingsOutsideTheSchemeStayAsTheyAre) {
  MapGuest(kPage + 0x10000, 0x1000, 5);                           // not writable
  MapGuest(kPage + 0x20000, 0x1000, 3 | LKV_PROT_NO_CODE_PROTECTION);  // kept out
  FakeTrace a(false);
  a.install({kPage + 0x10000, kPage + 0x20000});
  EXPECT_EQ(Perms(kPage + 0x10000), "r-xp");
  EXPECT_EQ(Perms(kPage + 0x20000), "rw-p");
  // Still indexed: runtime writes find them.
  EXPECT_TRUE(tp_TranslationOverlapsRange(kPage + 0x20000, 1, false));
  a.remove();
  EXPECT_EQ(Perms(kPage + 0x20000), "rw-p");
  munmap(reinterpret_cast<void*>(kPage + 0x10000), 0x11000);
}

TEST_F(TpProtection, RangeTest) {
  FakeTrace plain(false), checked(true);
  plain.install({kPage + 0x1000});
  checked.install({kPage + 0x2000});
  const struct {
    uint64_t a, n;
    bool skip_checked;
    bool expect;
  } kCases[] = {
      {kPage + 0x0fff, 1, false, false},      // the last byte of the page before
      {kPage + 0x0fff, 2, false, true},       // crosses into the plain translation's page
      {kPage + 0x1fff, 1, false, true},
      {kPage + 0x2000, 0x1000, false, true},  // the checked translation's page
      {kPage + 0x2000, 0x1000, true, false},  // ... does not count for plain ones
      {kPage + 0x1000, 0x2000, true, true},
      {kPage + 0x3000, 0x1000, false, false},
      {kPage + 0x1000, 0, false, false},      // empty
  };
  for (const auto& c : kCases)
    EXPECT_EQ(tp_TranslationOverlapsRange(c.a, c.n, c.skip_checked), c.expect)
        << std::hex << c.a << " +" << c.n << " skip " << c.skip_checked;
  plain.remove();
  checked.remove();
  // An emptied index finds nothing, and a node inserted after that is found again, in a
  // range of pages and in one of more pages than buckets.
  const uint64_t kHuge = (uint64_t(kTpPageBuckets) + 1) * 4096;
  EXPECT_FALSE(tp_TranslationOverlapsRange(kPage, 0x4000, false));
  EXPECT_FALSE(tp_TranslationOverlapsRange(kPage, kHuge, false));
  FakeTrace other(false);
  other.install({kPage + 0x1000});
  plain.install({kPage + 0x3000});
  EXPECT_TRUE(tp_TranslationOverlapsRange(kPage + 0x3000, 1, false));
  EXPECT_TRUE(tp_TranslationOverlapsRange(kPage, kHuge, false));
  plain.remove();  // the other translation is still indexed
  EXPECT_TRUE(tp_TranslationOverlapsRange(kPage + 0x1000, 1, false));
  EXPECT_FALSE(tp_TranslationOverlapsRange(kPage + 0x3000, 1, false));
  other.remove();
  EXPECT_FALSE(tp_TranslationOverlapsRange(kPage, 0x4000, false));
}

TEST(TpSmc, ThirdFaultWithinTheWindowMarks) {
  msem_ThreadArea* t = msem_CurrentThreadArea();
  memset(t->recent_write_pages_, 0, sizeof t->recent_write_pages_);
  t->recent_write_next_ = 0;
  // Alternating pages: each page's third fault is the one that marks.
  const uint64_t a = 0x1000, b = 0x2000;
  const bool kExpect[] = {false, false, false, false, true, true};
  const uint64_t kSeq[] = {a, b, a, b, a, b};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(tp_NoteRecentWrite(kSeq[i]), kExpect[i]) << i;
  // Eight other faults push a page's earlier ones out of the window.
  memset(t->recent_write_pages_, 0, sizeof t->recent_write_pages_);
  EXPECT_FALSE(tp_NoteRecentWrite(a));
  EXPECT_FALSE(tp_NoteRecentWrite(a));
  for (uint64_t p = 0x10000; p < 0x10000 + 7 * 0x1000; p += 0x1000) EXPECT_FALSE(tp_NoteRecentWrite(p));
  // Only one of the two is left, and recording this fault overwrites it (the oldest slot).
  EXPECT_FALSE(tp_NoteRecentWrite(a));
  EXPECT_FALSE(tp_NoteRecentWrite(a));
  EXPECT_TRUE(tp_NoteRecentWrite(a));
}

// Two threads fault on one page in turn: each window counts only its own thread's faults.
struct Alternation {
  std::atomic<int> turn{0};
  bool marked[5] = {};
};
struct Faulter {
  Alternation* a;
  int parity;  // steps 0, 2, 4 for the first thread, 1, 3 for the second
};

TEST(TpSmc, WindowsArePerThread) {
  Alternation alt;
  Faulter first{&alt, 0}, second{&alt, 1};
  auto run = [](void* p) {
    Faulter* f = static_cast<Faulter*>(p);
    for (int step = f->parity; step < 5; step += 2) {
      while (f->a->turn.load() != step) sched_yield();
      f->a->marked[step] = tp_NoteRecentWrite(0x9000);
      f->a->turn.store(step + 1);
    }
  };
  zt_BlockThread t1, t2;
  zt_StartThreadOnBlock(&t1, run, &first);
  zt_StartThreadOnBlock(&t2, run, &second);
  zt_JoinThreadOnBlock(&t1);
  zt_JoinThreadOnBlock(&t2);
  for (int step = 0; step < 4; ++step) EXPECT_FALSE(alt.marked[step]) << step;
  EXPECT_TRUE(alt.marked[4]);  // the first thread's third fault
}

TEST(TpSmc, MarkedPagesArray) {
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  gSmcMarkedPages.count_ = 0;
  addPage2SmcMarkedPagesList(0x5000);
  addPage2SmcMarkedPagesList(0x3000);
  addPage2SmcMarkedPagesList(0x5000);  // already there
  EXPECT_EQ(gSmcMarkedPages.count_, 2u);
  EXPECT_EQ(gSmcMarkedPages.pages_[0], 0x3000u);
  removePageFromSmcMarkedPagesList(0x3000);
  EXPECT_FALSE(tp_IsPageSmcMarkedLocked(0x3000));  // the entry stays, without its mark
  EXPECT_EQ(gSmcMarkedPages.count_, 2u);
  addPage2SmcMarkedPagesList(0x3000);  // reuses its slot
  EXPECT_EQ(gSmcMarkedPages.count_, 2u);
  EXPECT_TRUE(tp_IsPageSmcMarkedLocked(0x3000));
  // Full: nothing more is recorded.
  gSmcMarkedPages.count_ = 0;
  for (uint64_t i = 0; i < kTpSmcMarkedCapacity; ++i) addPage2SmcMarkedPagesList((kTpSmcMarkedCapacity - i) << 12);
  EXPECT_EQ(gSmcMarkedPages.count_, kTpSmcMarkedCapacity);
  for (uint32_t i = 1; i < kTpSmcMarkedCapacity; ++i) ASSERT_LT(gSmcMarkedPages.pages_[i - 1], gSmcMarkedPages.pages_[i]);
  addPage2SmcMarkedPagesList(0x7777000);
  EXPECT_FALSE(tp_IsPageSmcMarkedLocked(0x7777000));
  gSmcMarkedPages.count_ = 0;
  tsp_ReleaseLock(&gAplTCAccessLock);
  EXPECT_FALSE(tp_IsPageSmcMarked(0x3000));
}

// The pages a kernel write in flight covers, its edges, a range up to the top of the address
// space, and a write that finds every slot taken, which covers every page until it ends.
TEST(TpKernelWrites, PagesCoveredUntilTheWriteEnds) {
  EXPECT_FALSE(tp_HasKernelWrites());
  const int32_t a = tp_BeginKernelWrite(0x10ff8, 0x10);  // two pages
  const int32_t top = tp_BeginKernelWrite(~uint64_t(0) - 0x1800, 0x1801);
  const struct {
    uint64_t page;
    bool covered;
  } kCases[] = {
      {0xf000, false}, {0x10000, true}, {0x11000, true}, {0x12000, false},
      {~uint64_t(0xfff) - 0x2000, false}, {~uint64_t(0xfff) - 0x1000, true}, {~uint64_t(0xfff), true},
  };
  for (const auto& c : kCases) EXPECT_EQ(tp_IsPageKernelWritten(c.page), c.covered) << std::hex << c.page;
  tp_EndKernelWrite(top);
  EXPECT_FALSE(tp_IsPageKernelWritten(~uint64_t(0xfff)));
  EXPECT_TRUE(tp_IsPageKernelWritten(0x10000));
  // The slots fill up; the write after them covers every page.
  std::vector<int32_t> more;
  for (uint32_t i = 1; i < kTpKernelWriteSlots; ++i) more.push_back(tp_BeginKernelWrite(0x100000 * (i + 1), 1));
  EXPECT_FALSE(tp_IsPageKernelWritten(0x50000));
  const int32_t full = tp_BeginKernelWrite(0x20000, 1);
  EXPECT_EQ(full, kTpKernelWriteEveryPage);
  EXPECT_TRUE(tp_IsPageKernelWritten(0x50000));
  tp_EndKernelWrite(full);
  EXPECT_FALSE(tp_IsPageKernelWritten(0x50000));
  for (int32_t w : more) tp_EndKernelWrite(w);
  tp_EndKernelWrite(a);
  EXPECT_FALSE(tp_HasKernelWrites());
  EXPECT_FALSE(tp_IsPageKernelWritten(0x10000));
}

}  // namespace
