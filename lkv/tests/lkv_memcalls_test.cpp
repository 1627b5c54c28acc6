// The guest memory calls against the host's real mappings: every case runs the handlers
// through the system-call dispatcher inside a window of the test's address space and
// compares the guest mapping list with /proc/self/maps there, besides the placement
// (address sequences worked out by hand from each layout), contents, errno values, the
// heap's 2 MB steps, mremap in all its forms, stack growth and a random sequence of calls.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "lkv/lkv_hifd.h"
#include "lkv/lkv_memcalls.h"
#include "lkv/lkv_rlimit.h"
#include "lkv/tests/zt_syscall.h"
#include "mman/mman_hoststack.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

// Free in qemu-user's layout (the program sits at 4 MB, its own mappings far above 32 GB).
constexpr uint64_t kLow = 0x30000000;
constexpr uint64_t kHigh = 0x200000000;
constexpr uint64_t kBase = 0x180000000;  // top of the top-down area
constexpr uint64_t kP = 0x1000;
constexpr uint64_t kMinAddr = 0x10000;

constexpr int kRW = PROT_READ | PROT_WRITE;
constexpr uint32_t kAnon = MAP_PRIVATE | MAP_ANONYMOUS;

enum : uint64_t { kMmap = 9, kMprotect = 10, kMunmap = 11, kBrk = 12, kMremap = 25 };

struct Range {
  uint64_t start, end;
  std::string prot;  // "rwx" letters or '-'
  bool operator==(const Range& o) const { return start == o.start && end == o.end && prot == o.prot; }
};

std::string ProtText(int32_t prot) {
  std::string s = "---";
  if (prot & 1) s[0] = 'r';
  if (prot & 2) s[1] = 'w';
  if (prot & 4) s[2] = 'x';
  return s;
}

// Neighbours with equal protection are one range: the kernel merges mappings the list may
// keep apart (file mappings), and the other way round.
void Append(std::vector<Range>* v, Range r) {
  if (!v->empty() && v->back().end == r.start && v->back().prot == r.prot) v->back().end = r.end;
  else v->push_back(r);
}

std::vector<Range> HostRanges() {
  std::vector<Range> v;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo, hi;
    char perms[8];
    if (sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) != 3 || hi <= kLow || lo >= kHigh) continue;
    Append(&v, {lo, hi, std::string(perms, 3)});
  }
  return v;
}

std::vector<Range> ListRanges() {
  std::vector<Range> v;
  for (const lkv_Vma* r = gLkvGuestMman.vma_head_; r != nullptr; r = r->next)
    Append(&v, {r->start, r->end, ProtText(r->prot)});
  return v;
}

std::string Show(const std::vector<Range>& v) {
  std::string s;
  char buf[96];
  for (const Range& r : v) {
    snprintf(buf, sizeof buf, "[%lx,%lx)%s ", (unsigned long)r.start, (unsigned long)r.end, r.prot.c_str());
    s += buf;
  }
  return s;
}

// "[start,end)prot" per record, as the list keeps them.
std::string Records() {
  std::string s;
  char buf[96];
  for (const lkv_Vma* r = gLkvGuestMman.vma_head_; r != nullptr; r = r->next) {
    snprintf(buf, sizeof buf, "[%lx,%lx)%d ", (unsigned long)r->start, (unsigned long)r->end, r->prot & 7);
    s += buf;
  }
  return s;
}

#define EXPECT_LIST_MATCHES_HOST() EXPECT_EQ(Show(ListRanges()), Show(HostRanges()))

long Mmap(uint64_t a, uint64_t n, int prot, uint32_t flags, int fd = -1, uint64_t off = 0) {
  return zt_Sys(kMmap, a, n, uint64_t(prot), flags, uint64_t(int64_t(fd)), off);
}

char* At(uint64_t a) { return reinterpret_cast<char*>(a); }

lkv_RLimitPair& Limit(int slot) { return HostStack_t::current()->rlimits_->limits_[slot]; }

class MemCalls : public zt::Test {
 protected:
  void SetUp() override {
    zt_EnsureRLimits();
    Fresh(0);
  }
  void TearDown() override {
    munmap(At(kLow), kHigh - kLow);
    gLkvGuestMman.clear();
    for (int i = 0; i < kLkvRLimitPairs; ++i) Limit(i) = {~0ull, ~0ull};
  }
  static void Fresh(uint8_t legacy, uint64_t base = kBase) {
    munmap(At(kLow), kHigh - kLow);
    ASSERT_TRUE(HostRanges().empty()) << "the test window is not free: " << Show(HostRanges());
    lkv_GuestMman* m = zt_FreshGuestMman(base, kHigh, legacy, kMinAddr);
    m->guest_low_ = kLow;
    m->brk_start_ = m->brk_ = m->brk_reserved_end_ = 0;
  }
};

// ---- mmap and placement ----

TEST_F(MemCalls, FixedMappingOverPartOfAnotherReplacesThatPart) {
  const uint64_t a = kLow + 0x100000;
  ASSERT_EQ(Mmap(a, 4 * kP, kRW, kAnon | MAP_FIXED), long(a));
  memset(At(a), 'x', 4 * kP);
  ASSERT_EQ(Mmap(a + 2 * kP, kP, PROT_READ, kAnon | MAP_FIXED), long(a + 2 * kP));
  char want[96];
  snprintf(want, sizeof want, "[%lx,%lx)3 [%lx,%lx)1 [%lx,%lx)3 ", a, a + 2 * kP, a + 2 * kP, a + 3 * kP,
           a + 3 * kP, a + 4 * kP);
  EXPECT_EQ(Records(), want);
  EXPECT_EQ(gLkvGuestMman.mapped_bytes_, 4 * kP);  // the overlap counts once
  EXPECT_EQ(At(a + 2 * kP)[0], 0);
  EXPECT_EQ(At(a + kP)[kP - 1], 'x');
  EXPECT_EQ(At(a + 3 * kP)[0], 'x');
  EXPECT_LIST_MATCHES_HOST();
}

TEST_F(MemCalls, TopDownPlacementSequence) {
  // Each new mapping goes right below the previous one; an unmapped hole below the hint
  // is found again by walking down from the base.
  EXPECT_EQ(Mmap(0, kP, kRW, kAnon), long(kBase - kP));
  EXPECT_EQ(Mmap(0, 2 * kP, kRW, kAnon), long(kBase - 3 * kP));
  EXPECT_EQ(Mmap(0, 3 * kP, kRW, kAnon), long(kBase - 6 * kP));
  EXPECT_EQ(Records(), "[17fffa000,180000000)3 ");  // anonymous neighbours merge
  EXPECT_EQ(zt_Sys(kMunmap, kBase - 3 * kP, 2 * kP), 0);
  EXPECT_EQ(gLkvGuestMman.free_area_cache_, kBase - 3 * kP);
  EXPECT_EQ(Mmap(0, kP, kRW, kAnon), long(kBase - 2 * kP));
  EXPECT_EQ(Mmap(0, kP, kRW, kAnon), long(kBase - 3 * kP));
  EXPECT_EQ(Mmap(0, 2 * kP, kRW, kAnon), long(kBase - 8 * kP));
  EXPECT_EQ(gLkvGuestMman.mapped_bytes_, 8 * kP);
  EXPECT_LIST_MATCHES_HOST();
}

TEST_F(MemCalls, BottomUpPlacementSequence) {
  Fresh(1, kLow + 0x1000000);
  const uint64_t b = kLow + 0x1000000;
  EXPECT_EQ(Mmap(0, kP, kRW, kAnon), long(b));
  EXPECT_EQ(Mmap(0, 2 * kP, kRW, kAnon), long(b + kP));
  EXPECT_EQ(Mmap(0, kP, PROT_READ, kAnon), long(b + 3 * kP));
  // An unmap below the hint moves it down and forgets the hole size.
  EXPECT_EQ(zt_Sys(kMunmap, b + kP, kP), 0);
  EXPECT_EQ(gLkvGuestMman.free_area_cache_, b + kP);
  EXPECT_EQ(gLkvGuestMman.cached_hole_size_, ~0ull);
  EXPECT_EQ(Mmap(0, 2 * kP, kRW, kAnon), long(b + 4 * kP));
  EXPECT_LIST_MATCHES_HOST();
}

TEST_F(MemCalls, HintsAnd32BitPlacement) {
  // A free hint is taken as it stands, rounded down to its page as the x86-64 kernel does;
  // an occupied one falls back to the layout.
  EXPECT_EQ(Mmap(kLow + 0x200fff, kP, kRW, kAnon), long(kLow + 0x200000));
  EXPECT_EQ(Mmap(kLow + 0x200000, kP, kRW, kAnon), long(kBase - kP));
  EXPECT_EQ(Mmap(kLow + 0x1ff000, 2 * kP, kRW, kAnon), long(kBase - 3 * kP));
  EXPECT_EQ(Mmap(kLow + 0x1fe000, 2 * kP, kRW, kAnon), long(kLow + 0x1fe000));
  EXPECT_EQ(Mmap(kLow + 0x201000, kP, kRW, kAnon), long(kLow + 0x201000));  // right after one
  // MAP_32BIT: the area from 1 GB up, or a hint that ends below 2 GB.
  EXPECT_EQ(Mmap(0, kP, kRW, kAnon | 0x40), 0x40000000);
  EXPECT_EQ(Mmap(0, kP, kRW, kAnon | 0x40), 0x40001000);
  EXPECT_EQ(Mmap(0x50000000, kP, kRW, kAnon | 0x40), 0x50000000);
  EXPECT_EQ(Mmap(0x7ffff000, 2 * kP, kRW, kAnon | 0x40), 0x40002000);
  // MAP_FIXED_NOREPLACE keeps what is there.
  EXPECT_EQ(Mmap(0x50000000, kP, kRW, kAnon | 0x100000), -17);
  EXPECT_EQ(Mmap(0x50001000, kP, kRW, kAnon | 0x100000), 0x50001000);
  EXPECT_LIST_MATCHES_HOST();
}

TEST_F(MemCalls, MmapErrors) {
  const int32_t saved_base = gLkvHifdBase;
  gLkvHifdBase = 1023;
  const struct {
    uint64_t a, n;
    int prot;
    uint32_t flags;
    int fd;
    uint64_t off;
    long want;
  } cases[] = {
      {0, kP, kRW, kAnon, -1, 0x800, -22},                          // offset not a page multiple
      {0, 0, kRW, kAnon, -1, 0, -22},                               // empty
      {0, ~0ull - 10, kRW, kAnon, -1, 0, -12},                      // length beyond the space
      {kHigh - kP, 2 * kP, kRW, kAnon | MAP_FIXED, -1, 0, -12},     // fixed beyond the bounds
      {kLow + 0x123, kP, kRW, kAnon | MAP_FIXED, -1, 0, -22},       // fixed and unaligned
      {0, kP, kRW, MAP_PRIVATE, 1000000, 0, -9},                    // no such descriptor
      {0, kP, kRW, MAP_PRIVATE, 1020, 0, -9},                       // a private descriptor
      {0, kP, kRW, MAP_ANONYMOUS, -1, 0, -22},                      // neither shared nor private
  };
  for (const auto& c : cases)
    EXPECT_EQ(Mmap(c.a, c.n, c.prot, c.flags, c.fd, c.off), c.want) << std::hex << c.a << " " << c.n;
  gLkvHifdBase = saved_base;
  EXPECT_EQ(gLkvGuestMman.vma_head_, nullptr);
  EXPECT_EQ(gLkvGuestMman.mapped_bytes_, 0u);
}

TEST_F(MemCalls, FileMappingKeepsItsOffsetAndContents) {
  char path[] = "/tmp/lkv_memcalls_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  std::string data(3 * kP, 'f');
  data[kP] = 'g';
  ASSERT_EQ(write(fd, data.data(), data.size()), long(data.size()));
  const long a = Mmap(0, 2 * kP, PROT_READ, MAP_PRIVATE, fd, kP);
  ASSERT_EQ(a, long(kBase - 2 * kP));
  EXPECT_EQ(At(a)[0], 'g');
  const lkv_Vma* r = gLkvGuestMman.findVmaContaining(a);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->offset, kP);
  EXPECT_EQ(r->file.fd, fd);
  EXPECT_EQ(r->file.is_regular_file, 1);
  close(fd);
  EXPECT_LIST_MATCHES_HOST();
}

// ---- munmap and mprotect ----

TEST_F(MemCalls, PartialMunmapAndItsErrors) {
  const uint64_t a = kLow + 0x400000;
  ASSERT_EQ(Mmap(a, 3 * kP, kRW, kAnon | MAP_FIXED), long(a));
  EXPECT_EQ(zt_Sys(kMunmap, a + kP, 1), 0);  // rounded up to the page
  EXPECT_EQ(gLkvGuestMman.mapped_bytes_, 2 * kP);
  EXPECT_LIST_MATCHES_HOST();
  EXPECT_EQ(zt_Sys(kMunmap, a + 1, kP), -22);
  EXPECT_EQ(zt_Sys(kMunmap, kLow - kP, kP), -22);
  EXPECT_EQ(zt_Sys(kMunmap, kHigh - kP, 2 * kP), -22);
  EXPECT_EQ(zt_Sys(kMunmap, a, 0), -22);
  EXPECT_EQ(zt_Sys(kMunmap, a, 3 * kP), 0);  // a hole inside is fine
  EXPECT_EQ(gLkvGuestMman.vma_head_, nullptr);
  EXPECT_EQ(gLkvGuestMman.mapped_bytes_, 0u);
}

TEST_F(MemCalls, MprotectSplitsAndMergesAgain) {
  const uint64_t a = kLow + 0x800000;
  ASSERT_EQ(Mmap(a, 4 * kP, kRW, kAnon | MAP_FIXED), long(a));
  EXPECT_EQ(zt_Sys(kMprotect, a + kP, 2 * kP, PROT_READ), 0);
  EXPECT_EQ(Records(), "[30800000,30801000)3 [30801000,30803000)1 [30803000,30804000)3 ");
  EXPECT_LIST_MATCHES_HOST();
  EXPECT_EQ(zt_Sys(kMprotect, a + kP, kP, kRW), 0);
  EXPECT_EQ(Records(), "[30800000,30802000)3 [30802000,30803000)1 [30803000,30804000)3 ");
  EXPECT_EQ(zt_Sys(kMprotect, a + 2 * kP, kP, kRW), 0);
  EXPECT_EQ(Records(), "[30800000,30804000)3 ");
  EXPECT_EQ(zt_Sys(kMprotect, a, 4 * kP, PROT_EXEC), 0);
  EXPECT_EQ(Records(), "[30800000,30804000)5 ");  // execute implies read
  EXPECT_LIST_MATCHES_HOST();
}

TEST_F(MemCalls, MprotectOverAHoleChangesThePartBeforeIt) {
  const uint64_t a = kLow + 0x800000;
  ASSERT_EQ(Mmap(a, 2 * kP, kRW, kAnon | MAP_FIXED), long(a));
  ASSERT_EQ(Mmap(a + 3 * kP, kP, kRW, kAnon | MAP_FIXED), long(a + 3 * kP));
  EXPECT_EQ(zt_Sys(kMprotect, a, 4 * kP, PROT_READ), -12);
  EXPECT_EQ(Records(), "[30800000,30802000)1 [30803000,30804000)3 ");
  EXPECT_LIST_MATCHES_HOST();
}

TEST_F(MemCalls, MprotectErrors) {
  const uint64_t a = kLow + 0x800000;
  ASSERT_EQ(Mmap(a, 2 * kP, kRW, kAnon | MAP_FIXED), long(a));
  const struct {
    uint64_t a, n;
    uint64_t prot;
    long want;
  } cases[] = {
      {a + 1, kP, PROT_READ, -22},
      {a, 0, PROT_READ, 0},
      {a, kP, 0x03000000 | PROT_READ, -22},   // both growth directions
      {a, kP, 0x01000000 | PROT_READ, -22},   // grows down on a mapping that does not
      {a, kP, 0x02000000 | PROT_READ, -22},   // grows up: x86 has none
      {a, kP, 0x40 | PROT_READ, -22},         // a bit the kernel does not know
      {0, kP, PROT_READ, -12},
      {a + 2 * kP, kP, PROT_READ, -12},       // nothing mapped
      {a - kP, 2 * kP, PROT_READ, -12},       // starts in a hole
      {kHigh, kP, PROT_READ, -12},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zt_Sys(kMprotect, c.a, c.n, c.prot), c.want) << std::hex << c.a << " " << c.prot;
  EXPECT_EQ(Records(), "[30800000,30802000)3 ");
  EXPECT_LIST_MATCHES_HOST();
}

// ---- brk ----

class Brk : public MemCalls {
 protected:
  static constexpr uint64_t kStart = kLow + 0x4000000;
  void SetUp() override {
    MemCalls::SetUp();
    gLkvGuestMman.brk_start_ = gLkvGuestMman.brk_ = gLkvGuestMman.brk_reserved_end_ = kStart;
    gLkvGuestMman.brk_held_end_ = kStart;
  }
};

TEST_F(Brk, GrowsInTwoMegabyteStepsAndShrinks) {
  EXPECT_EQ(zt_Sys(kBrk, 0), long(kStart));
  EXPECT_EQ(zt_Sys(kBrk, kStart - 1), long(kStart));
  EXPECT_EQ(zt_Sys(kBrk, kStart + 100), long(kStart + 100));
  EXPECT_EQ(gLkvGuestMman.brk_reserved_end_, kStart + kLkvBrkStep);
  EXPECT_EQ(Records(), "[34000000,34200000)3 ");
  EXPECT_EQ(zt_Sys(kBrk, kStart + kLkvBrkStep + 1), long(kStart + kLkvBrkStep + 1));
  EXPECT_EQ(gLkvGuestMman.brk_reserved_end_, kStart + 2 * kLkvBrkStep);
  EXPECT_LIST_MATCHES_HOST();
  // Shrinking within a step keeps the memory; across steps the steps above go.
  EXPECT_EQ(zt_Sys(kBrk, kStart + kLkvBrkStep - 1), long(kStart + kLkvBrkStep - 1));
  EXPECT_EQ(gLkvGuestMman.brk_reserved_end_, kStart + kLkvBrkStep);
  EXPECT_EQ(zt_Sys(kBrk, kStart + 1), long(kStart + 1));
  EXPECT_EQ(gLkvGuestMman.brk_reserved_end_, kStart + kLkvBrkStep);
  EXPECT_EQ(gLkvGuestMman.mapped_bytes_, kLkvBrkStep);
  EXPECT_LIST_MATCHES_HOST();
}

TEST_F(Brk, GrowingAgainZeroFillsWhatWasGivenUp) {
  ASSERT_EQ(zt_Sys(kBrk, kStart + 3 * kP), long(kStart + 3 * kP));
  memset(At(kStart), 'x', 3 * kP);
  ASSERT_EQ(zt_Sys(kBrk, kStart + 10), long(kStart + 10));
  EXPECT_EQ(At(kStart + 2 * kP)[0], 'x');  // still mapped, still there until the break grows
  ASSERT_EQ(zt_Sys(kBrk, kStart + 3 * kP), long(kStart + 3 * kP));
  EXPECT_EQ(At(kStart)[kP - 1], 'x');  // the break's own page is the guest's
  EXPECT_EQ(At(kStart + kP)[0], 0);
  EXPECT_EQ(At(kStart + 3 * kP - 1)[0], 0);
}

// The reserve above every break the heap had is zero as the host mapped it: growing into it
// must not make its pages resident, yet what the guest wrote past its break reads zero
// afterwards, as on a kernel whose break grows into fresh pages. Pages below an earlier,
// higher break are cleared as before.
TEST_F(Brk, GrowingIntoTheReserveLeavesItsUntouchedPagesAlone) {
  ASSERT_EQ(zt_Sys(kBrk, kStart + 2 * kP), long(kStart + 2 * kP));
  memset(At(kStart), 'x', 2 * kP);
  At(kStart + 5 * kP)[7] = 'y';  // past the break: the guest's own fault, not the heap's
  ASSERT_EQ(zt_Sys(kBrk, kStart + kP), long(kStart + kP));
  ASSERT_EQ(zt_Sys(kBrk, kStart + 40 * kP), long(kStart + 40 * kP));
  unsigned char resident[40];
  ASSERT_EQ(mincore(At(kStart), 40 * kP, resident), 0);
  std::string pages;
  for (unsigned char r : resident) pages += (r & 1) ? '1' : '0';
  EXPECT_EQ(pages.substr(2), std::string(38, '0'));
  EXPECT_EQ(At(kStart)[kP - 1], 'x');
  EXPECT_EQ(At(kStart + kP)[0], 0);
  EXPECT_EQ(At(kStart + 5 * kP)[7], 0);
  // A shrink that gives whole steps back starts the reserve afresh above the new break.
  ASSERT_EQ(zt_Sys(kBrk, kStart + kLkvBrkStep + kP), long(kStart + kLkvBrkStep + kP));
  memset(At(kStart + kLkvBrkStep), 'z', kP);
  ASSERT_EQ(zt_Sys(kBrk, kStart + 3 * kP), long(kStart + 3 * kP));
  EXPECT_EQ(gLkvGuestMman.brk_held_end_, kStart + kLkvBrkStep);
  ASSERT_EQ(zt_Sys(kBrk, kStart + kLkvBrkStep + kP), long(kStart + kLkvBrkStep + kP));
  EXPECT_EQ(At(kStart + kLkvBrkStep)[0], 0);
  EXPECT_LIST_MATCHES_HOST();
}

TEST_F(Brk, LimitsAndObstaclesRefuse) {
  Limit(kLkvRLimitData) = {kLkvBrkStep, ~0ull};
  EXPECT_EQ(zt_Sys(kBrk, kStart + kLkvBrkStep), long(kStart + kLkvBrkStep));
  EXPECT_EQ(zt_Sys(kBrk, kStart + kLkvBrkStep + 1), long(kStart + kLkvBrkStep));
  Limit(kLkvRLimitData) = {~0ull, ~0ull};
  Limit(kLkvRLimitAs) = {gLkvGuestMman.mapped_bytes_ + kP, ~0ull};
  EXPECT_EQ(zt_Sys(kBrk, kStart + kLkvBrkStep + 2 * kP), long(kStart + kLkvBrkStep));
  Limit(kLkvRLimitAs) = {~0ull, ~0ull};
  // A mapping inside the next step: the heap grows only as far as asked; one right above
  // the break refuses.
  const uint64_t obstacle = kStart + kLkvBrkStep + 0x10000;
  ASSERT_EQ(Mmap(obstacle, kP, kRW, kAnon | MAP_FIXED), long(obstacle));
  EXPECT_EQ(zt_Sys(kBrk, kStart + kLkvBrkStep + 3 * kP), long(kStart + kLkvBrkStep + 3 * kP));
  EXPECT_EQ(gLkvGuestMman.brk_reserved_end_, kStart + kLkvBrkStep + 3 * kP);
  EXPECT_EQ(zt_Sys(kBrk, obstacle + 1), long(kStart + kLkvBrkStep + 3 * kP));
  EXPECT_LIST_MATCHES_HOST();
}

TEST_F(Brk, FixedMappingAboveTheBreakTakesTheHeapTail) {
  ASSERT_EQ(zt_Sys(kBrk, kStart + kP), long(kStart + kP));
  const uint64_t a = kStart + 0x100000;
  ASSERT_EQ(Mmap(a, kP, PROT_READ, kAnon | MAP_FIXED), long(a));
  EXPECT_EQ(gLkvGuestMman.brk_reserved_end_, kStart + kP);
  EXPECT_EQ(zt_Sys(kBrk, kStart + 2 * kP), long(kStart + 2 * kP));
  EXPECT_EQ(zt_MapsPerms(a), "r--p");
  EXPECT_LIST_MATCHES_HOST();
}

// ---- mremap ----

TEST_F(MemCalls, MremapGrowShrinkMoveAndFixed) {
  const uint64_t a = kLow + 0x1000000;
  ASSERT_EQ(Mmap(a, 2 * kP, kRW, kAnon | MAP_FIXED), long(a));
  memset(At(a), 'm', 2 * kP);
  EXPECT_EQ(zt_Sys(kMremap, a, 2 * kP, 2 * kP, 0), long(a));
  EXPECT_EQ(zt_Sys(kMremap, a, 2 * kP, 4 * kP, 0), long(a));  // grows in place
  EXPECT_EQ(Records(), "[31000000,31004000)3 ");
  EXPECT_EQ(zt_Sys(kMremap, a, 4 * kP, kP, 0), long(a));  // shrinks
  EXPECT_EQ(gLkvGuestMman.mapped_bytes_, kP);
  EXPECT_LIST_MATCHES_HOST();
  // Something right after it: growing moves it, or fails without MREMAP_MAYMOVE.
  ASSERT_EQ(Mmap(a + kP, kP, PROT_READ, kAnon | MAP_FIXED), long(a + kP));
  EXPECT_EQ(zt_Sys(kMremap, a, kP, 3 * kP, 0), -12);
  const long moved = zt_Sys(kMremap, a, kP, 3 * kP, kLkvMremapMaymove);
  EXPECT_EQ(moved, long(kBase - 3 * kP));
  EXPECT_EQ(At(moved)[kP - 1], 'm');
  EXPECT_EQ(At(moved)[kP], 0);
  EXPECT_EQ(gLkvGuestMman.mapped_bytes_, 4 * kP);
  EXPECT_LIST_MATCHES_HOST();
  // Fixed: onto an address, replacing what is there.
  const uint64_t to = kLow + 0x2000000;
  ASSERT_EQ(Mmap(to, 4 * kP, PROT_READ, kAnon | MAP_FIXED), long(to));
  EXPECT_EQ(zt_Sys(kMremap, moved, 3 * kP, 2 * kP, kLkvMremapMaymove | kLkvMremapFixed, to), long(to));
  EXPECT_EQ(At(to)[0], 'm');
  EXPECT_EQ(Records(), "[31001000,31002000)1 [32000000,32002000)3 [32002000,32004000)1 ");
  EXPECT_EQ(gLkvGuestMman.mapped_bytes_, 5 * kP);
  EXPECT_LIST_MATCHES_HOST();
}

TEST_F(MemCalls, MremapErrorsAndTheUnlistedOldAddress) {
  const uint64_t a = kLow + 0x1000000;
  ASSERT_EQ(Mmap(a, 2 * kP, kRW, kAnon | MAP_FIXED), long(a));
  const struct {
    uint64_t old, old_n, new_n, flags, to;
    long want;
  } cases[] = {
      {a, 2 * kP, 3 * kP, 4, 0, -22},                       // MREMAP_DONTUNMAP is not offered
      {a, 2 * kP, 3 * kP, kLkvMremapFixed, a + 0x100000, -22},
      {a + 1, kP, 2 * kP, 0, 0, -22},
      {a, 2 * kP, 0, 0, 0, -22},
      {kLow - kP, kP, 2 * kP, 0, 0, -14},
      {a, 2 * kP, 3 * kP, 3, a + 0x100001, -22},
      {a, 2 * kP, 3 * kP, 3, a + kP, -22},                  // overlapping ranges
      {a, 2 * kP, 3 * kP, 3, kHigh - kP, -14},
      {a + 0x10000, kP, 2 * kP, kLkvMremapMaymove, 0, -14},  // nothing there
  };
  for (const auto& c : cases)
    EXPECT_EQ(zt_Sys(kMremap, c.old, c.old_n, c.new_n, c.flags, c.to), c.want) << std::hex << c.old;
  // A host mapping the guest never made stays where it is.
  const uint64_t foreign = kLow + 0x3000000;
  ASSERT_EQ(mmap(At(foreign), kP, kRW, kAnon | MAP_FIXED, -1, 0), At(foreign));
  const uint64_t to = kLow + 0x3100000;
  EXPECT_EQ(zt_Sys(kMremap, foreign, kP, kP, 3, to), -14);
  EXPECT_EQ(zt_MapsPerms(foreign), "rw-p");
  EXPECT_EQ(zt_MapsPerms(to), "unmapped");
  munmap(At(foreign), kP);
  EXPECT_EQ(Records(), "[31000000,31002000)3 ");
}

// ---- stack growth ----

TEST_F(MemCalls, StackGrowsDownToTheFaultPage) {
  const uint64_t s = kLow + 0x5000000;
  ASSERT_EQ(Mmap(s, 2 * kP, kRW, kAnon | MAP_FIXED | MAP_GROWSDOWN), long(s));
  lkv_GuestMman* m = &gLkvGuestMman;
  const uint64_t sp = s + 100;
  EXPECT_EQ(m->expandStack(sp, s - 1), 1);
  EXPECT_EQ(m->findVmaContaining(s - 1)->start, s - kP);
  EXPECT_EQ(m->expandStack(sp, s - 5 * kP + 8), 1);
  EXPECT_EQ(m->findVmaContaining(sp)->start, s - 5 * kP);
  EXPECT_EQ(m->mapped_bytes_, 7 * kP);
  At(s - 5 * kP)[0] = 1;
  EXPECT_EQ(m->expandStack(sp, s), 0);  // already mapped
  // The stack limit counts from the mapping's end.
  Limit(kLkvRLimitStack) = {8 * kP, ~0ull};
  EXPECT_EQ(m->expandStack(sp, s - 6 * kP), 1);
  EXPECT_EQ(m->expandStack(sp, s - 7 * kP), 0);
  Limit(kLkvRLimitStack) = {~0ull, ~0ull};
  // A mapping below stops it, and so does a stack pointer outside a growing mapping.
  ASSERT_EQ(Mmap(s - 10 * kP, kP, PROT_READ, kAnon | MAP_FIXED), long(s - 10 * kP));
  EXPECT_EQ(m->expandStack(sp, s - 10 * kP + 8), 0);
  EXPECT_EQ(m->expandStack(s - 10 * kP + 8, s - 11 * kP), 0);
  EXPECT_LIST_MATCHES_HOST();
  // PROT_GROWSDOWN changes the stack from its lowest page up to the end asked for.
  EXPECT_EQ(zt_Sys(kMprotect, s, kP, 0x01000000 | PROT_READ), 0);
  char want[96];
  snprintf(want, sizeof want, "[%lx,%lx)1 [%lx,%lx)1 [%lx,%lx)3 ", s - 10 * kP, s - 9 * kP, s - 6 * kP,
           s + kP, s + kP, s + 2 * kP);
  EXPECT_EQ(Records(), want);
  EXPECT_EQ(zt_Sys(kMprotect, s - 8 * kP, kP, 0x01000000 | PROT_READ), -12);  // below the stack
  EXPECT_LIST_MATCHES_HOST();
}

// ---- a random sequence ----

// A page range inside one record: qemu-user's mremap gives the whole result the first
// page's protection, where the kernel keeps each page's own.
uint64_t InOneRecord(std::mt19937_64& rng, uint64_t* length) {
  std::vector<const lkv_Vma*> all;
  for (const lkv_Vma* v = gLkvGuestMman.vma_head_; v != nullptr; v = v->next) all.push_back(v);
  if (all.empty()) {
    *length = kP;
    return kLow + 0x7000000;
  }
  const lkv_Vma* v = all[rng() % all.size()];
  const uint64_t pages = (v->end - v->start) / kP;
  const uint64_t first = rng() % pages;
  *length = (1 + rng() % (pages - first)) * kP;
  return v->start + first * kP;
}

TEST_F(MemCalls, RandomSequenceKeepsTheListEqualToTheHost) {
  std::mt19937_64 rng(35);
  const uint64_t lo = kLow + 0x7000000;  // 64 pages for fixed and hinted calls
  auto page = [&](uint64_t n) { return lo + (rng() % n) * kP; };
  auto pages = [&](uint64_t n) { return (1 + rng() % n) * kP; };
  // No executable memory: qemu-user's map listing keeps a page executable after a fixed
  // mapping without PROT_EXEC replaces it (the VM's kernel is the oracle for that case).
  const int prots[] = {PROT_NONE, PROT_READ, kRW, PROT_WRITE};
  for (int step = 0; step < 400; ++step) {
    const int op = int(rng() % 6);
    long r = 0;

    switch (op) {
      case 0: r = Mmap(page(64), pages(8), prots[rng() % 4], kAnon | MAP_FIXED); break;
      case 1: r = Mmap(rng() % 2 ? page(64) : 0, pages(8), prots[rng() % 4], kAnon); break;
      case 2: r = zt_Sys(kMunmap, page(64), pages(8)); break;
      case 3: r = zt_Sys(kMprotect, page(64), pages(8), prots[rng() % 4]); break;
      case 4: {
        uint64_t o;
        const uint64_t a = InOneRecord(rng, &o);
        r = zt_Sys(kMremap, a, o, pages(8), kLkvMremapMaymove);
        break;
      }
      case 5: {
        uint64_t o;
        const uint64_t a = InOneRecord(rng, &o);
        r = zt_Sys(kMremap, a, o, pages(4), 3, page(64));
        break;
      }
    }
    ASSERT_EQ(Show(ListRanges()), Show(HostRanges())) << "step " << step << " op " << op << " result " << r;
    uint64_t listed = 0;
    for (const lkv_Vma* v = gLkvGuestMman.vma_head_; v != nullptr; v = v->next) listed += v->end - v->start;
    ASSERT_EQ(gLkvGuestMman.mapped_bytes_, listed) << "step " << step << " op " << op;
  }
}

}  // namespace
