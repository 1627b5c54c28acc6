// The arena allocator against a reference model: block sizes and classes, FIFO reuse within
// a class only, the reset, and the fatal message on exhaustion.
#include "tests/support/zt_test.h"

#include <deque>
#include <map>
#include <random>
#include <vector>

#include "optimizer/mem_alloc.h"
#include "optimizer/tests/zt_fatal.h"

namespace {

class MemAllocTest : public zt::Test {
 protected:
  void SetUp() override { mem_ResetArena(); }
  void TearDown() override { mem_ResetArena(); }
};

uint8_t* BlockOf(void* p) { return static_cast<uint8_t*>(p) - kMemHeaderSize; }
uint64_t Offset(void* p) { return uint64_t(BlockOf(p) - mem_ArenaBase()); }

TEST_F(MemAllocTest, BlockSizesAndGrantedSizes) {
  struct Case {
    uint32_t request;
    uint32_t block;
  };
  const Case cases[] = {
      {0, 256},     {1, 256},       {240, 256},     {241, 512},       {496, 512},
      {497, 1024},  {1008, 1024},   {1009, 2048},   {4080, 4096},     {4081, 8192},
      {100, 256},   {65520, 65536}, {65521, 131072}, {uint32_t(kMemMaxRequest), 8u << 20},
  };
  for (const Case& c : cases) {
    mem_ResetArena();
    uint32_t granted = 0;
    void* p = mem_AllocWithSize(c.request, &granted);
    EXPECT_EQ(granted, c.block - kMemHeaderSize) << c.request;
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(BlockOf(p)), c.block) << c.request;
    EXPECT_EQ(Offset(p), 0u);
    EXPECT_EQ(mem_ArenaUsed(), c.block) << c.request;
    EXPECT_EQ(mem_ClassOf(c.block), uint32_t(__builtin_ctz(c.block)) - 8);
  }
}

TEST_F(MemAllocTest, FreedBlocksComeBackOldestFirstAndOnlyForTheirClass) {
  void* a = mem_Alloc(100);
  void* b = mem_Alloc(200);
  void* big = mem_Alloc(300);  // 512-byte class
  mem_Free(a);
  mem_Free(big);
  mem_Free(b);
  // A 512-byte request takes the freed 512-byte block, never a pair of 256-byte ones.
  EXPECT_EQ(mem_Alloc(400), big);
  EXPECT_EQ(mem_Alloc(0), a);
  EXPECT_EQ(mem_Alloc(240), b);
  uint64_t used = mem_ArenaUsed();
  void* c = mem_Alloc(1);
  EXPECT_EQ(Offset(c), used);  // the class is empty again: cut from the arena
}

TEST_F(MemAllocTest, ResetReturnsTheFirstBlockWhateverWasFreed) {
  void* first = mem_Alloc(10);
  void* p = mem_Alloc(5000);
  mem_Free(p);
  mem_Free(first);
  mem_ResetArena();
  EXPECT_EQ(mem_ArenaUsed(), 0u);
  EXPECT_EQ(mem_Alloc(5000), first);  // not the freed 8 KB block
  EXPECT_EQ(mem_Alloc(10), static_cast<uint8_t*>(first) + 8192);
}

TEST_F(MemAllocTest, BlockQueueAndChunkTableGiveEveryBlockBack) {
  // A queue of three blocks chained through the second word of each user area.
  mem_BlockQueue q{nullptr, nullptr};
  void* blocks[3];
  for (void*& b : blocks) {
    b = mem_Alloc(64);
    static_cast<void**>(b)[1] = nullptr;
    if (q.tail_) static_cast<void**>(q.tail_)[1] = b;
    else q.head_ = b;
    q.tail_ = b;
  }
  mem_FreeBlockQueue(&q);
  EXPECT_EQ(q.head_, nullptr);
  EXPECT_EQ(q.tail_, nullptr);
  for (void* b : blocks) EXPECT_EQ(mem_Alloc(64), b);

  mem_ChunkTable t{nullptr, 4, static_cast<void**>(mem_Alloc(4 * sizeof(void*)))};
  void* array = t.blocks_;
  t.blocks_[0] = mem_Alloc(1000);
  t.blocks_[1] = nullptr;
  t.blocks_[2] = mem_Alloc(1000);
  t.blocks_[3] = mem_Alloc(3000);
  void* b0 = t.blocks_[0];
  void* b2 = t.blocks_[2];
  void* b3 = t.blocks_[3];
  mem_FreeChunkTable(&t);
  EXPECT_EQ(t.count_, 4);
  EXPECT_EQ(t.blocks_, array);
  EXPECT_EQ(mem_Alloc(1000), b0);
  EXPECT_EQ(mem_Alloc(1000), b2);
  EXPECT_EQ(mem_Alloc(3000), b3);
  EXPECT_EQ(mem_Alloc(4 * sizeof(void*)), array);  // freed after the blocks it held

  mem_ChunkTable empty{nullptr, 3, nullptr};
  mem_FreeChunkTable(&empty);  // nothing to free
}

// Fills the arena up to a given number of bytes with blocks of at most 8 MB.
void FillArena(uint64_t bytes) {
  while (bytes) {
    uint64_t block = bytes >= kMemMaxBlock ? kMemMaxBlock : uint64_t(1) << (63 - __builtin_clzll(bytes));
    mem_Alloc(uint32_t(block - kMemHeaderSize));
    bytes -= block;
  }
}

TEST_F(MemAllocTest, TheLastBlockThatFitsIsGranted) {
  FillArena(kMemArenaSize - 4096);
  mem_Alloc(4080);
  EXPECT_EQ(mem_ArenaUsed(), kMemArenaSize);
}

TEST_F(MemAllocTest, ExhaustionNamesTheBlockSize) {
  struct Case {
    uint64_t filled;
    uint32_t request;
    const char* message;
  };
  const Case cases[] = {
      {kMemArenaSize, 0, "Not enough memory (requested 256 bytes block)."},
      {kMemArenaSize - 4096, 4081, "Not enough memory (requested 8192 bytes block)."},
      {kMemArenaSize - (4u << 20), 5000000, "Not enough memory (requested 8388608 bytes block)."},
  };
  for (const Case& c : cases) {
    EXPECT_FATAL(FillArena(c.filled); mem_Alloc(c.request), c.message, "zor_Error at mem_alloc:255");
  }
}

TEST_F(MemAllocTest, RequestsBeyondTheLargestClassAreRefused) {
  EXPECT_FATAL(mem_Alloc(uint32_t(kMemMaxRequest) + 1),
               "Memory block request too large (8388593 bytes).", "zor_Error at mem_alloc:240");
  EXPECT_FATAL(mem_Alloc(0xFFFFFFFFu), "Memory block request too large (4294967295 bytes).",
               "zor_Error at mem_alloc:240");
}

// 100,000 random allocations and frees against a model of the arena: where each block must
// come from (the oldest freed block of its class, else the bump pointer), its granted size,
// and that no two live blocks overlap (each live block carries its own tag at both ends).
TEST_F(MemAllocTest, RandomOperationsFollowTheModel) {
  std::mt19937_64 rng(20261214);
  struct Live {
    void* p;
    uint64_t size;
    uint64_t tag;
  };
  std::vector<Live> live;
  std::deque<uint64_t> freeOffsets[kMemClassCount];
  std::map<uint64_t, uint64_t> liveRanges;  // start offset -> end offset
  uint64_t bump = 0;
  auto reset = [&] {
    mem_ResetArena();
    live.clear();
    liveRanges.clear();
    for (auto& q : freeOffsets) q.clear();
    bump = 0;
  };
  auto randomRequest = [&]() -> uint32_t {
    uint32_t cls = uint32_t(rng() % 100);
    // Mostly small records, now and then a large table.
    uint32_t log2 = cls < 60 ? 4 + uint32_t(rng() % 5) : cls < 95 ? 8 + uint32_t(rng() % 5)
                                                                    : 13 + uint32_t(rng() % 6);
    uint32_t base = 1u << log2;
    return uint32_t(rng() % (base + 1)) + (rng() % 4 == 0 ? base - 16 : 0);
  };
  for (int step = 0; step < 100000; ++step) {
    if (step % 20000 == 19999) reset();
    bool doFree = !live.empty() && rng() % 100 < 45;
    if (doFree) {
      size_t i = size_t(rng() % live.size());
      Live l = live[i];
      live[i] = live.back();
      live.pop_back();
      auto* user = static_cast<uint8_t*>(l.p);
      uint64_t grantedSize = l.size - kMemHeaderSize;
      ASSERT_EQ(*reinterpret_cast<uint64_t*>(user), l.tag) << step;
      ASSERT_EQ(*reinterpret_cast<uint64_t*>(user + grantedSize - 8), l.tag) << step;
      mem_Free(l.p);
      uint64_t off = Offset(l.p);
      liveRanges.erase(off);
      freeOffsets[mem_ClassOf(l.size)].push_back(off);
      continue;
    }
    uint32_t n = randomRequest();
    uint64_t size = mem_BlockSizeFor(n);
    uint32_t cls = mem_ClassOf(size);
    uint64_t expected;
    if (!freeOffsets[cls].empty()) {
      expected = freeOffsets[cls].front();
      freeOffsets[cls].pop_front();
    } else {
      expected = bump;
      bump += size;
    }
    uint32_t granted = 0;
    void* p = step & 1 ? mem_AllocWithSize(n, &granted) : mem_Alloc(n);
    if (!(step & 1)) granted = uint32_t(size - kMemHeaderSize);
    ASSERT_EQ(Offset(p), expected) << step;
    ASSERT_GE(granted, n);
    ASSERT_EQ(granted, size - kMemHeaderSize);
    ASSERT_EQ(mem_ArenaUsed(), bump);
    auto next = liveRanges.lower_bound(expected);
    ASSERT_TRUE(next == liveRanges.end() || next->first >= expected + size) << step;
    if (next != liveRanges.begin()) {
      ASSERT_LE(std::prev(next)->second, expected) << step;
    }
    liveRanges[expected] = expected + size;
    uint64_t tag = rng();
    auto* user = static_cast<uint8_t*>(p);
    *reinterpret_cast<uint64_t*>(user) = tag;
    *reinterpret_cast<uint64_t*>(user + granted - 8) = tag;
    live.push_back({p, size, tag});
  }
}

}  // namespace
