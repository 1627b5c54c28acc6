// The guest mapping list against a page-granular reference model over random operation
// sequences, the lookup cache's own rules, and the placement searches as hand-checked
// tables (each expected address worked out on paper from the layout of its row).
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "lkvbase/lkv_mman.h"
#include "lkvbase/tests/zt_guestmman.h"
#include "msem/msem_context.h"
#include "tests/support/zt_block.h"
#include "option/option.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

lkv_GuestMman* Fresh(uint64_t base = 0xc00000, uint64_t high = 0x1000000, uint8_t legacy = 0,
                     uint64_t min_addr = 0x10000) {
  return zt_FreshGuestMman(base, high, legacy, min_addr);
}

void Map(lkv_GuestMman* m, uint64_t start, uint64_t length, int32_t prot = 3,
         uint32_t flags = LKV_MAP_ANONYMOUS | 0x2) {
  m->addMapping(start, length, prot, flags, &m->anon_file_info_, 0, -1);
}

// "[start,end) prot" per record, in list order.
std::string Layout(const lkv_GuestMman* m) {
  std::string s;
  char buf[80];
  for (const lkv_Vma* r = m->vma_head_; r != nullptr; r = r->next) {
    snprintf(buf, sizeof buf, "[%lx,%lx)%d ", (unsigned long)r->start, (unsigned long)r->end,
             r->prot & 7);
    s += buf;
  }
  return s;
}

// ---- reference model: one entry per page ----

struct Page {
  int32_t prot;
  uint32_t flags;
  uint64_t offset;  // file offset of this page
  int rec;          // identity of the model record the page belongs to
};

constexpr uint64_t kBase = 0x10000000;
constexpr uint64_t kPages = 48;

struct Model {
  std::map<uint64_t, Page> pages;  // by page address
  int next_rec = 1;

  bool SameRecord(uint64_t a, uint64_t b) const {
    auto i = pages.find(a), j = pages.find(b);
    return i != pages.end() && j != pages.end() && i->second.rec == j->second.rec;
  }
  void Unmap(uint64_t a, uint64_t n) {
    for (uint64_t p = a; p < a + n; p += 4096) pages.erase(p);
  }
  // The model record [s, e) of the page at a.
  void Bounds(uint64_t a, uint64_t* s, uint64_t* e) const {
    *s = a;
    while (SameRecord(*s - 4096, a)) *s -= 4096;
    *e = a + 4096;
    while (SameRecord(*e, a)) *e += 4096;
  }
  void Relabel(uint64_t s, uint64_t e, int rec) {
    for (uint64_t p = s; p < e; p += 4096) pages[p].rec = rec;
  }
  bool Mergeable(uint64_t s1, uint64_t s2) const {
    const Page& x = pages.at(s1);
    const Page& y = pages.at(s2);
    return x.prot == y.prot && x.flags == y.flags && (x.flags & LKV_MAP_ANONYMOUS) != 0;
  }
  void Add(uint64_t a, uint64_t n, int32_t prot, uint32_t flags, uint64_t offset) {
    int rec = next_rec++;
    for (uint64_t p = a; p < a + n; p += 4096) pages[p] = {prot, flags, offset + (p - a), rec};
    // Merge with the successor, then the predecessor with it.
    uint64_t e = a + n;
    if (pages.count(e) && Mergeable(a, e)) {
      uint64_t s2, e2;
      Bounds(e, &s2, &e2);
      Relabel(s2, e2, rec);
    }
    if (pages.count(a - 4096) && Mergeable(a - 4096, a)) {
      uint64_t s0, e0;
      Bounds(a - 4096, &s0, &e0);
      uint64_t s1, e1;
      Bounds(a, &s1, &e1);
      Relabel(s1, e1, pages[s0].rec);
    }
  }
  void Split(uint64_t at) {
    if (!pages.count(at) || !SameRecord(at - 4096, at)) return;
    uint64_t s, e;
    Bounds(at, &s, &e);
    Relabel(at, e, next_rec++);
  }
};

// Every structural invariant of the list, and each record against the model.
void CheckAgainst(lkv_GuestMman* m, const Model& model, const std::string& what) {
  SCOPED_TRACE(what);
  const lkv_Vma* prev = nullptr;
  size_t recs = 0;
  uint64_t pages = 0;
  for (const lkv_Vma* r = m->vma_head_; r != nullptr; r = r->next) {
    ASSERT_EQ(r->prev, prev);
    ASSERT_LT(r->start, r->end);
    if (prev != nullptr) { ASSERT_LE(prev->end, r->start); }
    ASSERT_EQ(r->prot & LKV_PROT_INSERTED, LKV_PROT_INSERTED);
    uint64_t s, e;
    ASSERT_TRUE(model.pages.count(r->start)) << std::hex << r->start;
    model.Bounds(r->start, &s, &e);
    ASSERT_EQ(s, r->start);
    ASSERT_EQ(e, r->end);
    const Page& p = model.pages.at(r->start);
    ASSERT_EQ(r->prot & ~LKV_PROT_INSERTED, p.prot);
    ASSERT_EQ(r->flags, p.flags);
    // Merged anonymous records keep the first one's offset: only file offsets are exact.
    if ((r->flags & LKV_MAP_ANONYMOUS) == 0) { ASSERT_EQ(r->offset, p.offset); }
    pages += (r->end - r->start) / 4096;
    prev = r;
    ++recs;
  }
  ASSERT_EQ(m->vma_tail_, prev);
  ASSERT_EQ(pages, model.pages.size());
  // The span of the shared records, which lets most pages skip the lock, is the tight one.
  uint64_t low = ~0ull, high = 0;
  for (const lkv_Vma* r = m->vma_head_; r != nullptr; r = r->next) {
    if ((r->flags & LKV_MAP_SHARED) == 0) continue;
    low = std::min(low, r->start);
    high = std::max(high, r->end);
  }
  ASSERT_EQ(m->shared_low_, low);
  ASSERT_EQ(m->shared_high_, high);
  for (const lkv_Vma* c : m->vma_cache_) {
    if (c == nullptr) continue;
    bool member = false;
    for (const lkv_Vma* r = m->vma_head_; r != nullptr; r = r->next) member |= r == c;
    ASSERT_TRUE(member);
  }
}

// Lookups at every page edge and middle of the window, against the model.
void CheckLookups(lkv_GuestMman* m, const Model& model, std::mt19937_64& rng) {
  for (uint64_t p = kBase - 4096; p <= kBase + kPages * 4096; p += 4096) {
    for (uint64_t a : {p, p + 1, p + 4095}) {
      const lkv_Vma* c = m->findVmaContaining(a);
      auto it = model.pages.find(p);
      ASSERT_EQ(c != nullptr, it != model.pages.end()) << std::hex << a;
      if (c != nullptr) { ASSERT_TRUE(c->start <= a && a < c->end); }
      const lkv_Vma* f = m->findVma(a);
      auto up = model.pages.lower_bound(p);
      if (it == model.pages.end()) {
        ASSERT_EQ(f != nullptr, up != model.pages.end()) << std::hex << a;
        if (f != nullptr) { ASSERT_EQ(f->start, up->first); }
      } else {
        ASSERT_EQ(f, c);
      }
      const bool shared = it != model.pages.end() && (it->second.flags & LKV_MAP_SHARED) != 0;
      ASSERT_EQ(m->isSharedMapping(a), shared ? 1 : 0) << std::hex << a;
    }
  }
  // Accessibility of random ranges with random wanted bits.
  for (int i = 0; i < 40; ++i) {
    uint64_t a = kBase - 4096 + rng() % ((kPages + 2) * 4096);
    uint64_t n = rng() % (6 * 4096);
    int32_t want = int32_t(rng() % 8);
    bool expect = true;
    for (uint64_t p = a & ~4095ull; n != 0 && p < a + n; p += 4096) {
      auto it = model.pages.find(p);
      expect &= it != model.pages.end() && (it->second.prot & want) == want;
    }
    ASSERT_EQ(m->isRangeAccessibleLocked(a, n, want), expect ? 1 : 0)
        << std::hex << a << " " << n << " " << want;
    ASSERT_EQ(lkv_IsGuestRangeAccessible(a, n, want), expect ? 1 : 0);
    if (n == 0) continue;
    uint64_t last = a + n - 1;
    uint64_t len = 0;
    for (uint64_t p = a & ~4095ull; p <= last; p += 4096) {
      auto it = model.pages.find(p);
      if (it == model.pages.end() || (it->second.prot & want) != want) break;
      len = std::min(p + 4096, last + 1) - a;
    }
    ASSERT_EQ(m->getAccessibleLength(a, last, want), len) << std::hex << a << " " << last;
    // The translator's one question answers the same, with the shared ones of a's page and
    // the next.
    const lkv_CodeFacts facts = m->codeFacts(a, last, want);
    ASSERT_EQ(facts.accessible_, len) << std::hex << a << " " << last;
    uint8_t shared = 0;
    for (uint32_t k = 0; k < 2; ++k) {
      auto it = model.pages.find((a & ~4095ull) + k * 4096);
      if (it != model.pages.end() && (it->second.flags & LKV_MAP_SHARED) != 0) shared |= uint8_t(1u << k);
    }
    ASSERT_EQ(facts.shared_, shared) << std::hex << a << " " << last;
  }
}

TEST(LkvMmanModel, RandomOperationsMatchThePageModel) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 6; ++round) {
    lkv_GuestMman* m = Fresh();
    Model model;
    for (int step = 0; step < 600; ++step) {
      const uint64_t a = kBase + (rng() % kPages) * 4096;
      const uint64_t n = (1 + rng() % 6) * 4096;
      const int op = int(rng() % 10);
      std::string what = "round " + std::to_string(round) + " step " + std::to_string(step) +
                         " op " + std::to_string(op);
      if (op < 4) {
        // An mmap: the range is cleared first, as the system call does.
        int32_t prot = int32_t(rng() % 3) + 1 + (rng() % 4 == 0 ? 4 : 0);
        uint32_t flags = rng() % 3 == 0 ? 0x2 : (rng() % 5 == 0 ? 0x1 | 0x20 : 0x2 | 0x20);
        uint64_t offset = (flags & 0x20) != 0 ? 0 : (rng() % 16) * 4096;
        m->unmapRange(a, n);
        model.Unmap(a, n);
        m->addMapping(a, n, prot, flags, &m->anon_file_info_, offset, -1);
        model.Add(a, n, prot, flags, offset);
      } else if (op < 7) {
        m->unmapRange(a, n);
        model.Unmap(a, n);
      } else if (op < 9) {
        lkv_Vma* r = m->splitAt(a, a + n);
        model.Split(a);
        model.Split(a + n);
        auto it = model.pages.lower_bound(a);
        if (it == model.pages.end() || it->first >= a + n) {
          ASSERT_EQ(r, nullptr) << what;
        } else {
          ASSERT_NE(r, nullptr) << what;
          ASSERT_EQ(r->start, it->first) << what;
        }
      } else {
        // Lookups only: they reorder the cache, which must stay coherent.
        m->findVma(a + rng() % 4096);
      }
      CheckAgainst(m, model, what);
      if (HasFatalFailure()) return;
      if (step % 20 == 0) CheckLookups(m, model, rng);
      if (HasFatalFailure()) return;
    }
    uint64_t mapped = 0;
    for (const lkv_Vma* r = m->vma_head_; r != nullptr; r = r->next) mapped += r->end - r->start;
    EXPECT_EQ(m->mapped_bytes_, mapped);
  }
}

TEST(LkvMman, MergeOnlyAnonymousPrivateNeighbours) {
  lkv_GuestMman* m = Fresh();
  Map(m, 0x100000, 0x1000);
  Map(m, 0x101000, 0x2000);  // back to back, equal protection: one record
  EXPECT_EQ(Layout(m), "[100000,103000)3 ");
  Map(m, 0x103000, 0x1000, 1);  // other protection stays apart
  EXPECT_EQ(Layout(m), "[100000,103000)3 [103000,104000)1 ");
  lkv_VmaFileInfo file{};
  file.fd = 5;
  m->addMapping(0x200000, 0x1000, 5, 0x2, &file, 0, -1);
  m->addMapping(0x201000, 0x1000, 5, 0x2, &file, 0x1000, -1);  // file mappings never merge
  EXPECT_EQ(Layout(m), "[100000,103000)3 [103000,104000)1 [200000,201000)5 [201000,202000)5 ");
  // A mapping filling a hole joins both neighbours.
  Map(m, 0x300000, 0x1000);
  Map(m, 0x302000, 0x1000);
  Map(m, 0x301000, 0x1000);
  EXPECT_EQ(m->vma_tail_->start, 0x300000u);
  EXPECT_EQ(m->vma_tail_->end, 0x303000u);
  EXPECT_EQ(m->mapped_bytes_, 0x9000u);
  EXPECT_EQ(m->has_shared_mappings_, 0);
  m->addMapping(0x400000, 0x1000, 3, 0x1 | 0x10, &m->anon_file_info_, 0, -1);
  EXPECT_EQ(m->has_shared_mappings_, 1);
  EXPECT_EQ(m->vma_tail_->flags, 0x1u);  // MAP_FIXED is not kept
  EXPECT_EQ(m->isSharedMapping(0x400fff), 1);
  EXPECT_EQ(m->isSharedMapping(0x300000), 0);
  m->unmapRange(0x400000, 0x1000);
  EXPECT_EQ(m->has_shared_mappings_, 1);  // sticky
}

// Strong ordering per mode: every page with "all", none with "none", and with "fbase" the
// pages of a library that asks for it, once one is mapped (before that a flag answers).
TEST(LkvMman, StrongOrderingPerMode) {
  const int32_t saved = gOptionEnums[OPTION_ID_smo_mode].value;
  lkv_GuestMman* m = Fresh();
  lkv_VmaFileInfo plain{}, smo{};
  plain.fd = 5;
  smo.fd = 6;
  smo.smo_library = 1;
  m->addMapping(0x200000, 0x2000, 5, 0x2, &plain, 0, -1);
  struct Case {
    int32_t mode;
    bool smo_mapped;
    uint64_t address;
    int expected;
  } cases[] = {
      {OPTION_SMO_MODE_NONE, false, 0x200000, 0},  {OPTION_SMO_MODE_ALL, false, 0x200000, 1},
      {OPTION_SMO_MODE_ALL, false, 0x900000, 1},   {OPTION_SMO_MODE_FBASE, false, 0x200000, 0},
      {OPTION_SMO_MODE_FBASE, true, 0x200000, 0},  {OPTION_SMO_MODE_FBASE, true, 0x300000, 1},
      {OPTION_SMO_MODE_FBASE, true, 0x301fff, 1},  {OPTION_SMO_MODE_FBASE, true, 0x302000, 0},
      {OPTION_SMO_MODE_NONE, true, 0x300000, 0},   {OPTION_SMO_MODE_ALL, true, 0x302000, 1},
  };
  for (const Case& c : cases) {
    if (c.smo_mapped && m->has_smo_libraries_ == 0) m->addMapping(0x300000, 0x2000, 5, 0x2, &smo, 0, -1);
    gOptionEnums[OPTION_ID_smo_mode].value = c.mode;
    EXPECT_EQ(m->needsStrongOrdering(c.address), c.expected) << c.mode << " " << std::hex << c.address;
    EXPECT_EQ(m->codeFacts(c.address, c.address + 1, 5).strong_ & 1, c.expected) << c.mode << " " << std::hex << c.address;
  }
  // Of a page and the next each answers for itself, the range's end aside: the plain
  // mapping's last page and the library's first, the library's last and the hole after it.
  gOptionEnums[OPTION_ID_smo_mode].value = OPTION_SMO_MODE_FBASE;
  m->addMapping(0x202000, 0xfe000, 5, 0x2, &plain, 0, -1);
  EXPECT_EQ(m->codeFacts(0x2ffff0, 0x30000f, 5).strong_, 2);
  EXPECT_EQ(m->codeFacts(0x301ff0, 0x301fff, 5).strong_, 1);
  EXPECT_EQ(m->codeFacts(0x2ff000, 0x2fffff, 5).strong_, 2);
  gOptionEnums[OPTION_ID_smo_mode].value = OPTION_SMO_MODE_ALL;
  EXPECT_EQ(m->codeFacts(0x2ffff0, 0x30000f, 5).strong_, 3);
  gOptionEnums[OPTION_ID_smo_mode].value = saved;
}

// A private mapping of a file that is also mapped shared sees the file change through the
// shared view: its pages count as shared code while such a view exists, and only those of
// that file (device and inode both), until more files are shared than the slots hold.
TEST(LkvMman, PrivateViewsOfASharedFileCountAsShared) {
  lkv_GuestMman* m = Fresh();
  auto fileOf = [](uint64_t dev, uint64_t ino) {
    lkv_VmaFileInfo f{};
    f.fd = 5;
    f.is_regular_file = 1;
    f.st_dev = dev;
    f.st_ino = ino;
    return f;
  };
  const lkv_VmaFileInfo a = fileOf(1, 10), b = fileOf(1, 11), otherDevice = fileOf(2, 10);
  m->addMapping(0x200000, 0x2000, 5, 0x2, &a, 0, -1);
  m->addMapping(0x210000, 0x1000, 5, 0x2, &b, 0, -1);
  m->addMapping(0x220000, 0x1000, 5, 0x2, &otherDevice, 0, -1);
  m->addMapping(0x230000, 0x1000, 5, 0x22, &m->anon_file_info_, 0, -1);
  auto shared = [&](uint64_t first, uint64_t last) { return int(m->codeFacts(first, last, 5).shared_); };
  EXPECT_EQ(shared(0x200000, 0x200fff), 0);
  m->addMapping(0x3ff000, 0x1000, 1, 0x1, &a, 0, -1);  // read only: nothing changes through it
  EXPECT_EQ(shared(0x200ff0, 0x20100f), 0);
  m->addMapping(0x400000, 0x1000, 3, 0x1, &a, 0, -1);  // a shared writable view of a
  EXPECT_EQ(shared(0x200ff0, 0x20100f), 3);  // both pages of the private view
  EXPECT_EQ(shared(0x201ff0, 0x20200f), 1);  // its last page and the hole after it
  EXPECT_EQ(shared(0x210000, 0x210fff), 0);
  EXPECT_EQ(shared(0x220000, 0x220fff), 0);
  EXPECT_EQ(shared(0x230000, 0x230fff), 0);
  EXPECT_EQ(shared(0x400000, 0x400fff), 1);
  // More shared files than slots: every private file mapping counts, anonymous ones not.
  for (uint64_t i = 0; i < kLkvSharedFileSlots; ++i) {
    const lkv_VmaFileInfo f = fileOf(3, 100 + i);
    m->addMapping(0x500000 + i * 0x1000, 0x1000, 3, 0x1, &f, 0, -1);
  }
  EXPECT_EQ(shared(0x210000, 0x210fff), 1);
  EXPECT_EQ(shared(0x220000, 0x220fff), 1);
  EXPECT_EQ(shared(0x230000, 0x230fff), 0);
  // They go: the set is counted again from the records left.
  m->unmapRange(0x500000, kLkvSharedFileSlots * 0x1000);
  EXPECT_EQ(shared(0x210000, 0x210fff), 0);
  EXPECT_EQ(shared(0x201000, 0x201fff), 1);
  m->unmapRange(0x400000, 0x1000);
  EXPECT_EQ(shared(0x200ff0, 0x20100f), 0);
  EXPECT_EQ(m->shared_file_count_, 0u);
}

TEST(LkvMman, SplitAdvancesTheFileOffset) {
  lkv_GuestMman* m = Fresh();
  lkv_VmaFileInfo file{};
  file.fd = 3;
  m->addMapping(0x500000, 0x8000, 5, 0x2, &file, 0x3000, -1);
  lkv_Vma* r = m->splitAt(0x502000, 0x505000);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->start, 0x502000u);
  EXPECT_EQ(r->end, 0x505000u);
  EXPECT_EQ(r->offset, 0x5000u);
  EXPECT_EQ(r->next->offset, 0x8000u);
  EXPECT_EQ(r->prev->offset, 0x3000u);
  EXPECT_EQ(m->splitAt(0x508000, 0x509000), nullptr);
  EXPECT_EQ(m->removeRange(0x502000, 0x505000, false, -1), 0x3000u);
  EXPECT_EQ(Layout(m), "[500000,502000)5 [505000,508000)5 ");
}

TEST(LkvMman, LookupCacheRules) {
  lkv_GuestMman* m = Fresh();
  Map(m, 0x100000, 0x1000, 1);
  Map(m, 0x200000, 0x1000, 2);
  Map(m, 0x300000, 0x1000, 3);
  for (lkv_Vma*& s : m->vma_cache_) s = nullptr;
  // A hole: no record, but the record above it is cached.
  EXPECT_EQ(m->findVmaContaining(0x180000), nullptr);
  EXPECT_EQ(m->vma_cache_[0]->start, 0x200000u);
  EXPECT_EQ(m->findVmaContaining(~0ull), nullptr);
  m->findVma(0x300000);
  m->findVma(0x100000);
  EXPECT_EQ(m->vma_cache_[0]->start, 0x100000u);
  EXPECT_EQ(m->vma_cache_[1]->start, 0x300000u);
  EXPECT_EQ(m->vma_cache_[2]->start, 0x200000u);
  // A hit in slot 2 swaps it with slot 0.
  m->findVma(0x200800);
  EXPECT_EQ(m->vma_cache_[0]->start, 0x200000u);
  EXPECT_EQ(m->vma_cache_[2]->start, 0x100000u);
  // Removing any record clears every slot.
  m->unmapRange(0x300000, 0x1000);
  for (lkv_Vma* s : m->vma_cache_) EXPECT_EQ(s, nullptr);
  EXPECT_EQ(m->findVma(0x300000), nullptr);
}

TEST(LkvMman, SharedPathReferences) {
  lkv_GuestMman* m = Fresh();
  auto* path = static_cast<lkv_SharedPath*>(mman_GetSharedPool(kMmanPoolPathChunk)->allocElement());
  *path = lkv_SharedPath{1, 0, nullptr, nullptr};
  lkv_VmaFileInfo file{};
  file.fd = 7;
  file.guest_path = path;
  m->addMapping(0x600000, 0x4000, 5, 0x2, &file, 0, -1);
  EXPECT_EQ(path->refcount_, 2);
  m->splitAt(0x601000, 0x602000);
  EXPECT_EQ(path->refcount_, 4);
  lkv_VmaFileInfo out{};
  EXPECT_EQ(m->getVmaFileInfo(0x601234, &out), 1);
  EXPECT_EQ(path->refcount_, 5);
  EXPECT_EQ(m->getVmaFileInfo(0x603000, &out), 1);  // the same path: no second reference
  EXPECT_EQ(path->refcount_, 5);
  EXPECT_EQ(out.fd, 7);
  EXPECT_EQ(m->getVmaFileInfo(0x604000, &out), 0);
  m->unmapRange(0x600000, 0x4000);
  EXPECT_EQ(path->refcount_, 2);
  lkv_SharedPath::release(&out.guest_path);
  lkv_SharedPath* mine = path;
  lkv_SharedPath::release(&mine);
  EXPECT_EQ(mine, nullptr);
}

TEST(LkvMman, AccessibleLengthEdges) {
  lkv_GuestMman* m = Fresh();
  Map(m, 0x100000, 0x2000, 5);
  Map(m, 0x102000, 0x1000, 1);  // readable, not executable
  Map(m, 0x104000, 0x1000, 5);
  const struct {
    uint64_t first, last;
    int32_t prot;
    uint32_t expect;
  } kCases[] = {
      {0x100000, 0x100fff, 5, 0x1000},
      {0x100010, 0x101fff, 5, 0x1ff0},
      {0x100010, 0x102fff, 5, 0x1ff0},       // the third page lacks EXEC
      {0x100010, 0x102fff, 1, 0x2ff0},
      {0x100010, 0x104fff, 1, 0x2ff0},       // a hole ends the count
      {0x100800, 0x1007ff, 5, 0x1800},       // last below first: up to the end of space
      {0x103000, 0x103fff, 1, 0},            // unmapped first page
      {0x101ffa, 0x102004, 5, 6},            // never beyond the accepted page
      {0xffffffffff600000, 0xffffffffff600fff, 5, 0x1000},  // the vsyscall page
      {0xffffffffff600400, ~0ull, 5, 0xc00},  // counts that page and stops after it
      {~0ull, ~0ull, 5, 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(m->getAccessibleLength(c.first, c.last, c.prot), c.expect)
        << std::hex << c.first << "-" << c.last << " prot " << c.prot;
    EXPECT_EQ(m->codeFacts(c.first, c.last, c.prot).accessible_, c.expect)
        << std::hex << c.first << "-" << c.last << " prot " << c.prot;
  }
  // Without the lock the acquisition trusts the range (its reads are guarded).
  msem_CurrentThreadArea()->acq_unlocked_ = 1;
  EXPECT_EQ(m->getAccessibleLength(0x103000, 0x103fff, 1), 0x1000u);
  EXPECT_EQ(m->codeFacts(0x103000, 0x103fff, 1).accessible_, 0x1000u);
  msem_CurrentThreadArea()->acq_unlocked_ = 0;
  EXPECT_EQ(m->isInGuestBounds(0xfff000, 0x1000), 1);
  EXPECT_EQ(m->isInGuestBounds(0xfff000, 0x1001), 0);
  EXPECT_EQ(m->isInGuestBounds(0x1000001, 0), 0);
  EXPECT_EQ(lkv_IsGuestRangeAccessible(~0ull, 1, 0), 0);
  EXPECT_EQ(lkv_IsGuestRangeAccessible(0x100000, ~0ull, 0), 0);  // wraps
}

// ---- placement tables ----

enum OpKind { kTopDown, kBottomUp, kUnmap, kFixed };
struct PlaceRow {
  OpKind op;
  uint64_t a;       // length for searches, start otherwise
  uint64_t n;       // length for kUnmap / kFixed
  uint64_t result;  // searches: the address (then mapped with its own protection)
  uint64_t cache;   // free_area_cache_ after the row
  uint64_t hole;    // cached_hole_size_ after the row
};

void RunPlacement(lkv_GuestMman* m, const std::vector<PlaceRow>& rows) {
  int prot = 1;
  for (size_t i = 0; i < rows.size(); ++i) {
    const PlaceRow& r = rows[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + Layout(m));
    // Protection cycles so that neighbours stay separate records.
    prot = prot % 7 + 1;
    switch (r.op) {
      case kTopDown:
      case kBottomUp: {
        uint64_t got = r.op == kTopDown ? m->findFreeAreaTopDown(r.a) : m->findFreeAreaBottomUp(r.a);
        EXPECT_EQ(got, r.result) << std::hex << got;
        if (got != kLkvAllOnes) Map(m, got, r.a, prot);
        break;
      }
      case kUnmap:
        m->unmapRange(r.a, r.n);
        break;
      case kFixed:
        Map(m, r.a, r.n, prot);
        break;
    }
    EXPECT_EQ(m->free_area_cache_, r.cache) << std::hex << m->free_area_cache_;
    EXPECT_EQ(m->cached_hole_size_, r.hole) << std::hex << m->cached_hole_size_;
  }
}

constexpr uint64_t kOnes = kLkvAllOnes;

// Base 0xc00000, top of space 0x1000000, mmap_min_addr 0x10000.
TEST(LkvMmanPlacement, TopDown) {
  RunPlacement(Fresh(), {
      {kTopDown, 0x1000, 0, 0xbff000, 0xbff000, 0},
      {kTopDown, 0x2000, 0, 0xbfd000, 0xbfd000, 0},
      {kTopDown, 0x1000, 0, 0xbfc000, 0xbfc000, 0},
      // Unmapping above the hint raises it to the unmapped address.
      {kUnmap, 0xbfd000, 0x2000, 0, 0xbfd000, 0},
      // The hint has no room below it: walk down from the base, noting the 0x2000 hole.
      {kTopDown, 0x3000, 0, 0xbf9000, 0xbf9000, 0x2000},
      // A known hole as large as the request restarts from the base.
      {kTopDown, 0x2000, 0, 0xbfd000, 0xbfd000, 0},
      // More than the space under the base: the fallback finds nothing above a third.
      {kTopDown, 0xc00000, 0, kOnes, 0xc00000, kOnes},
      // The unknown hole size restarts from the base; the gap under the lowest record.
      {kTopDown, 0xa00000, 0, 0x1f9000, 0x1f9000, 0},
      // Unmapping above the base leaves the hint at the base at most.
      {kUnmap, 0xe00000, 0x1000, 0, 0xc00000, 0},
  });
}

TEST(LkvMmanPlacement, TopDownFallbackAndMinAddr) {
  lkv_GuestMman* m = Fresh();
  Map(m, 0x10000, 0xbf0000, 7);  // everything from mmap_min_addr to the base
  RunPlacement(m, {
      // No room under the base: bottom-up from a third of the space, past the full area.
      {kTopDown, 0x1000, 0, 0xc00000, 0xc00000, kOnes},
      {kTopDown, 0x1000, 0, 0xc01000, 0xc00000, kOnes},
  });
  // Under a base of 0x20000 only 0x10000 bytes lie above mmap_min_addr.
  m = Fresh(0x20000);
  RunPlacement(m, {
      {kTopDown, 0x10000, 0, 0x10000, 0x10000, 0},
      // 0x20000 - 0x18000 would lie below mmap_min_addr: the fallback from
      // 0x10000 + 0xff0000 / 3 = 0x560000.
      {kTopDown, 0x8000, 0, 0x560000, 0x20000, kOnes},
  });
}

// Legacy layout: base 0x400000.
TEST(LkvMmanPlacement, BottomUp) {
  RunPlacement(Fresh(0x400000, 0x1000000, 1), {
      {kBottomUp, 0x1000, 0, 0x400000, 0x400000, 0},
      {kBottomUp, 0x2000, 0, 0x401000, 0x401000, 0},
      {kBottomUp, 0x1000, 0, 0x403000, 0x403000, 0},
      // Unmapping below the hint moves it down and forgets the hole size.
      {kUnmap, 0x401000, 0x2000, 0, 0x401000, kOnes},
      // The search from the base notes the 0x2000 hole it cannot use.
      {kBottomUp, 0x3000, 0, 0x404000, 0x404000, 0x2000},
      {kBottomUp, 0x1000, 0, 0x401000, 0x401000, 0},
      // Nothing fits: the hint and the hole size stay.
      {kBottomUp, 0xc00000, 0, kOnes, 0x401000, 0},
      // From the hint, past a 0x1000 hole, to the end of the list.
      {kBottomUp, 0x2000, 0, 0x407000, 0x407000, 0x1000},
      // Unmapping at or above the hint changes nothing.
      {kUnmap, 0x407000, 0x2000, 0, 0x407000, 0x1000},
      // The hint's own range is free now.
      {kBottomUp, 0x2000, 0, 0x407000, 0x407000, 0x1000},
  });
}

}  // namespace

namespace {

// The smaps scan over texts of our own: whole lines only, reads that end mid-line, a
// mapping that starts at the address but has no length, and none at all.
TEST(LkvSmaps, ScanFindsTheMappingThatStartsAtTheAddress) {
  std::string filler;
  for (int i = 0; i < 400; ++i) filler += "Rss:                   4 kB\n";  // past one 8 KB read
  const std::string text = "00400000-00401000 r-xp 00000000 08:01 12 /bin/x\n" + filler +
                           "7f0000000000-7f0000000000 ---p 00000000 00:00 0\n" + filler +
                           "7f0000000000-7f0000003000 rw-p 00000000 00:00 0\n" + filler +
                           "7f0000004000-7f0000006000 rw-p 00000000 00:00 0";  // no newline
  char name[] = "/tmp/lkv_smapsXXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  EXPECT_EQ(lkv_ScanSmapsForMapping(fd, 0x400000), 0x1000u);
  EXPECT_EQ(lkv_ScanSmapsForMapping(fd, 0x7f0000000000), 0x3000u);
  EXPECT_EQ(lkv_ScanSmapsForMapping(fd, 0x7f0000004000), 0u);  // its line never completes
  EXPECT_EQ(lkv_ScanSmapsForMapping(fd, 0x401000), 0u);
  close(fd);
}

TEST(LkvSmaps, HostMappingSizeOfALiveMapping) {
  if (access("/proc/self/smaps", R_OK) != 0) GTEST_SKIP() << "no /proc/self/smaps here";
  void* p = mmap(reinterpret_cast<void*>(0x60000000), 0x3000, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  ASSERT_EQ(p, reinterpret_cast<void*>(0x60000000));
  mprotect(reinterpret_cast<void*>(0x60003000 - 0x1000), 0x1000, PROT_READ);  // splits it
  const uint64_t got = gLkvGuestMman.getHostMappingSize(0x60000000);
  munmap(p, 0x3000);
  EXPECT_EQ(got, 0x2000u);
  EXPECT_EQ(gLkvGuestMman.getHostMappingSize(0x60000800), 0u);
}

}  // namespace

namespace {

TEST(LkvMman, AslrSettingIsReadOnce) {
  lkv_GuestMman* m = Fresh();
  EXPECT_EQ(m->is_aslr_enabled, 2);
  // A stored region file pins the layout: randomisation off.
  option_StringEntry& rgn = gOptionStrings[OPTION_ID_compile_rgn_at_start];
  snprintf(rgn.value, sizeof rgn.value, "%s", "/tmp/x.rgn");
  EXPECT_EQ(m->isAslrEnabled(), 0);
  EXPECT_EQ(m->is_aslr_enabled, 1);
  rgn.value[0] = '\0';
  // Otherwise the host's setting: a nonzero number turns it on.
  m->is_aslr_enabled = 2;
  int host = -1;
  if (FILE* f = fopen("/proc/sys/kernel/randomize_va_space", "r")) {
    if (fscanf(f, "%d", &host) != 1) host = -1;
    fclose(f);
  }
  EXPECT_EQ(m->isAslrEnabled(), host > 0 ? 1 : 0);
  EXPECT_EQ(m->is_aslr_enabled, host > 0 ? 0 : 1);
  m->is_aslr_enabled = 0;
  EXPECT_EQ(m->isAslrEnabled(), 1);
}

TEST(LkvMman, AslrSettingReadsAsScanf) {
  // The host's C library reading the same text with %d is the reference.
  const char* const cases[] = {"2\n", "0\n", "1", "00\n", "007", " \t\n2", "+1", "-1", "-0",
                               "+", "-", "", "x1", "\n", "0x1", "10", "1 0", " +0 ", "\v\f\r3"};
  for (const char* text : cases) {
    int value = 0;
    const bool expected = sscanf(text, "%d", &value) == 1 && value != 0;
    EXPECT_EQ(lkv_RandomizeSettingOn(text, uint32_t(strlen(text))), expected) << '"' << text << '"';
  }
  // Only the bytes read count: a digit past them is not seen.
  EXPECT_FALSE(lkv_RandomizeSettingOn("0 1", 2));
  EXPECT_FALSE(lkv_RandomizeSettingOn("1", 0));
}

}  // namespace

namespace {

// A thread asking about pages of a shared mapping that stays and of a private one while
// another maps and unmaps shared memory below and above them, under the lock as the memory
// calls do: the span moves at both ends, and no answer about the pages that stay may change.
struct SharedRace {
  lkv_GuestMman* m;
  int done;
  long wrong_shared;
  long wrong_private;
  long asked;
};

constexpr uint64_t kRaceStayShared = 0x700000, kRaceStayPrivate = 0x702000;

void RaceWriter(void* p) {
  auto* r = static_cast<SharedRace*>(p);
  for (int i = 0; i < 4000; ++i) {
    const uint64_t below = 0x600000 + uint64_t(i % 7) * 0x1000;
    const uint64_t above = 0x800000 + uint64_t(i % 5) * 0x1000;
    tsp_AcquireLock(r->m->lock_, __FILE__, __LINE__);
    r->m->addMapping(below, 0x1000, 3, LKV_MAP_SHARED | LKV_MAP_ANONYMOUS, &r->m->anon_file_info_, 0, -1);
    tsp_ReleaseLock(r->m->lock_);
    tsp_AcquireLock(r->m->lock_, __FILE__, __LINE__);
    r->m->addMapping(above, 0x1000, 3, LKV_MAP_SHARED | LKV_MAP_ANONYMOUS, &r->m->anon_file_info_, 0, -1);
    tsp_ReleaseLock(r->m->lock_);
    tsp_AcquireLock(r->m->lock_, __FILE__, __LINE__);
    r->m->unmapRange(below, 0x1000);
    tsp_ReleaseLock(r->m->lock_);
    tsp_AcquireLock(r->m->lock_, __FILE__, __LINE__);
    r->m->unmapRange(above, 0x1000);
    tsp_ReleaseLock(r->m->lock_);
  }
  __atomic_store_n(&r->done, 1, __ATOMIC_RELEASE);
}

void RaceReader(void* p) {
  auto* r = static_cast<SharedRace*>(p);
  // Asks as the trace acquisition does when it runs without the lock.
  msem_CurrentThreadArea()->acq_unlocked_ = 1;
  while (__atomic_load_n(&r->done, __ATOMIC_ACQUIRE) == 0) {
    for (uint64_t a = kRaceStayShared; a < kRaceStayShared + 0x1000; a += 0x800)
      r->wrong_shared += r->m->isSharedMapping(a) != 1;
    r->wrong_private += r->m->isSharedMapping(kRaceStayPrivate) != 0;
    r->wrong_shared += (r->m->codeFacts(kRaceStayShared + 0x10, kRaceStayShared + 0xfff, 5).shared_ & 1) != 1;
    r->wrong_private += (r->m->codeFacts(kRaceStayPrivate, kRaceStayPrivate + 0xfff, 5).shared_ & 1) != 0;
    ++r->asked;
  }
}

TEST(LkvMman, SharedAnswersHoldWhileOtherSharedMappingsComeAndGo) {
  lkv_GuestMman* m = Fresh();
  Map(m, kRaceStayShared, 0x1000, 3, LKV_MAP_SHARED | LKV_MAP_ANONYMOUS);
  Map(m, kRaceStayPrivate, 0x1000);
  SharedRace race{m, 0, 0, 0, 0};
  zt_BlockThread reader, writer;
  zt_StartThreadOnBlock(&reader, RaceReader, &race);
  zt_StartThreadOnBlock(&writer, RaceWriter, &race);
  zt_JoinThreadOnBlock(&writer);
  zt_JoinThreadOnBlock(&reader);
  EXPECT_GT(race.asked, 0);
  EXPECT_EQ(race.wrong_shared, 0);
  EXPECT_EQ(race.wrong_private, 0);
  // Only the two that stay are left, and the span is theirs again.
  EXPECT_EQ(m->shared_low_, kRaceStayShared);
  EXPECT_EQ(m->shared_high_, kRaceStayShared + 0x1000);
  EXPECT_EQ(m->isSharedMapping(0x600000), 0);
  EXPECT_EQ(m->isSharedMapping(0x800000), 0);
}

}  // namespace
