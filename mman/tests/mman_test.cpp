// Memory areas, units and pools over a reservation of the real size at a place qemu-user
// can map: area and unit order, reuse, list order, tags and trailers, every fatal message,
// and pools shared by several threads.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "mman/mman_area.h"
#include "mman/mman_pool.h"
#include "qlibc/qlibc_exit.h"
#include "tests/support/zt_block.h"
#include "tests/support/zt_child.h"

namespace {

mman_LowLevelManager* Low() { return mman_GetLowLevelManager(); }

uint64_t Base() { return Low()->base_; }

uint32_t AreaIndex(const void* p) {
  return uint32_t((reinterpret_cast<uint64_t>(p) - Base()) / kMmanAreaSize);
}

uint8_t* AreaStart(uint32_t k) { return reinterpret_cast<uint8_t*>(Base() + k * kMmanAreaSize); }

int AreasInUse() {
  int n = 0;
  for (uint32_t s : Low()->state_) n += s == kMmanAreaInUse;
  return n;
}

// The access of the mapping that holds addr, as /proc/self/maps shows it ("rw-p").
std::string Perms(const void* addr) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uint64_t a = reinterpret_cast<uint64_t>(addr);
  while (std::getline(maps, line)) {
    unsigned long lo, hi;
    char perms[8];
    if (sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && lo <= a && a < hi)
      return perms;
  }
  return "unmapped";
}

std::string Fatal(const char* file, int line, const std::string& message) {
  return "\n" + message + "\n[Pid N] zor_Error at " + file + ":" + std::to_string(line) + "\n";
}

template <typename... A>
std::string Format(const char* f, A... a) {
  char buf[512];
  snprintf(buf, sizeof buf, f, a...);
  return buf;
}

class Mman : public zt::Environment {
 public:
  void SetUp() override {
    tsp_SetUpLockOrder();
    tsp_BuildAtExitLock();
    mman_BuildLowLevelLock();
    // The runtime's own address is out of qemu-user's reach: reserve the same 32 GB,
    // aligned to an area, wherever the kernel has room.
    void* p = mmap(nullptr, kMmanReservationSize + kMmanAreaSize, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    uint64_t base = (reinterpret_cast<uint64_t>(p) + kMmanAreaSize - 1) & ~(kMmanAreaSize - 1);
    Low()->reserve(base);
  }
};
zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new Mman);

TEST(MmanLowLevel, HighestFreeAreaFirstMappedOnlyWhileInUse) {
  EXPECT_EQ(Low()->limit_ - Low()->base_, 32ull << 30);
  EXPECT_EQ(Perms(AreaStart(5)), "---p");
  void* a = Low()->allocMemoryArea();
  void* b = Low()->allocMemoryArea();
  EXPECT_EQ(a, AreaStart(1023));
  EXPECT_EQ(b, AreaStart(1022));
  EXPECT_EQ(Low()->state_[1023], kMmanAreaInUse);
  EXPECT_EQ(Perms(a), "rw-p");
  memset(a, 0xab, 4096);
  static_cast<uint8_t*>(b)[kMmanAreaSize - 1] = 1;
  Low()->freeMemoryArea(a);
  EXPECT_EQ(Low()->state_[1023], kMmanAreaFree);
  EXPECT_EQ(Perms(a), "---p");
  void* c = Low()->allocMemoryArea();
  EXPECT_EQ(c, a);
  EXPECT_EQ(static_cast<uint8_t*>(c)[0], 0) << "a reused area comes back with fresh pages";
  Low()->freeMemoryArea(b);
  Low()->freeMemoryArea(c);
  EXPECT_EQ(AreasInUse(), 0);
}

TEST(MmanLowLevel, FatalCases) {
  uint64_t base = Base();
  struct Case {
    const char* what;
    uint64_t address;
  } bad[] = {{"limit", base + kMmanReservationSize},
             {"below", base - kMmanAreaSize},
             {"unaligned", base + 4096},
             {"last byte", base + kMmanReservationSize - 1}};
  for (const Case& c : bad) {
    zt_ChildResult r = zt_RunChild([&] { Low()->freeMemoryArea(reinterpret_cast<void*>(c.address)); });
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(zt_FatalHead(r.out),
              Fatal("apl/lowlevel", 91,
                    Format("mman_LowLevelManager::freeMemoryArea: (FATAL) Bad address (0x%llx)!\n",
                           static_cast<unsigned long long>(c.address))))
        << c.what;
  }
  zt_ChildResult r = zt_RunChild([] {
    for (uint32_t& s : Low()->state_) s = kMmanAreaInUse;
    Low()->allocMemoryArea();
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(zt_FatalHead(r.out),
            Fatal("apl/lowlevel", 65,
                  "mman_LowLevelManager::allocMemoryArea: (FATAL) No more memory available!\n"));
  // A reservation the kernel refuses (an address not on a page boundary).
  r = zt_RunChild([] {
    static mman_LowLevelManager m;
    m.reserve(Base() + 1);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(zt_FatalHead(r.out), Fatal("apl/lowlevel", 193, "Failed to initalize memory pool\n"));
  // An area the kernel will not map is not handed out.
  r = zt_RunChild([] {
    static mman_LowLevelManager m;
    m.base_ = Base() + 1;
    m.limit_ = m.base_ + kMmanReservationSize;
    for (uint32_t& s : m.state_) s = kMmanAreaFree;
    m.allocMemoryArea();
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(zt_FatalHead(r.out),
            Fatal("apl/lowlevel", 50,
                  Format("mman_LowLevelManager::allocMemoryArea: (FATAL) Failed to map memory area "
                         "1023 at 0x%llx (errno 22)!\n",
                         static_cast<unsigned long long>(Base() + 1 + 1023 * kMmanAreaSize))));
}

TEST(MmanMidLevel, UnitsInAddressOrderAndAreasReturnedWhenEmpty) {
  struct Case {
    uint32_t unit, first, capacity;
  } cases[] = {{10240, 2048, 3276}, {8192, 8192, 4095}};
  for (const Case& c : cases) {
    mman_MidLevelManager* m = mman_GetMidLevelManager(c.unit);
    EXPECT_EQ(m->unit_size_, c.unit);
    EXPECT_EQ(m->lock_.class_, kMmanMidLevel);
    uint8_t* u1 = static_cast<uint8_t*>(m->allocUnit());
    uint8_t* u2 = static_cast<uint8_t*>(m->allocUnit());
    EXPECT_EQ(u1, AreaStart(1023) + c.first);
    EXPECT_EQ(u2, u1 + c.unit);
    mman_AreaHeader* a = m->areas_;
    ASSERT_EQ(reinterpret_cast<uint8_t*>(a), AreaStart(1023));
    EXPECT_EQ(a->capacity_, c.capacity);
    EXPECT_EQ(a->free_count_, c.capacity - 2);
    // The free list is first in, first out: a freed unit goes behind the untouched ones.
    memset(u1, 0x77, 16);
    m->freeUnit(u1);
    EXPECT_EQ(a->free_tail_, u1);
    uint8_t* u3 = static_cast<uint8_t*>(m->allocUnit());
    EXPECT_EQ(u3, u2 + c.unit);
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(u3), 0u);
    m->freeUnit(u2);
    m->freeUnit(u3);
    EXPECT_EQ(m->areas_, nullptr);
    EXPECT_EQ(Low()->state_[1023], kMmanAreaFree);
  }
}

// A new area costs memory only for the units handed out: the untouched units' free-list
// links are implicit, and the order is still every unit in address order, then the freed
// ones first in, first out.
TEST(MmanMidLevel, UntouchedUnitsStayUncommitted) {
  mman_MidLevelManager* m = mman_GetMidLevelManager(10240);
  uint8_t* first = static_cast<uint8_t*>(m->allocUnit());
  uint8_t* area = AreaStart(AreaIndex(first));
  std::vector<unsigned char> resident(kMmanAreaSize / 4096);
  ASSERT_EQ(mincore(area, kMmanAreaSize, resident.data()), 0);
  size_t pages = 0;
  for (unsigned char r : resident) pages += r & 1;
  EXPECT_LE(pages, 4u) << "resident pages of a new area after one unit";

  // A unit freed now goes behind the last unit, which is still untouched: its link is not
  // written there.
  uint8_t* second = static_cast<uint8_t*>(m->allocUnit());
  // Handing a new unit out reads and writes none of it: its first page is the caller's to
  // touch first (area + 2048 + 10240 starts a page).
  ASSERT_EQ(uintptr_t(second) % 4096, 0u);
  unsigned char second_page = 1;
  ASSERT_EQ(mincore(second, 4096, &second_page), 0);
  EXPECT_EQ(second_page & 1, 0) << "handing out a new unit touched it";
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(second), 0u);
  m->freeUnit(first);
  uint8_t* last = area + 2048 + 3275 * 10240;
  unsigned char last_page = 1;
  ASSERT_EQ(mincore(reinterpret_cast<void*>(uintptr_t(last) & ~uintptr_t(4095)), 4096, &last_page), 0);
  EXPECT_EQ(last_page & 1, 0) << "a free touched the area's last unit";
  std::vector<uint8_t*> units{second};
  for (uint32_t i = 2; i < 3276; ++i) units.push_back(static_cast<uint8_t*>(m->allocUnit()));
  EXPECT_EQ(units.back(), last);
  EXPECT_EQ(m->allocUnit(), first) << "the freed unit comes after every untouched one";
  units.insert(units.begin(), first);
  for (uint32_t i = 1; i < 3276; ++i) ASSERT_EQ(units[i], units[i - 1] + 10240) << i;
  EXPECT_EQ(m->areas_->free_count_, 0u);
  // Handed out, the last unit links as any other.
  m->freeUnit(last);
  m->freeUnit(units[5]);
  EXPECT_EQ(m->allocUnit(), last);
  EXPECT_EQ(m->allocUnit(), units[5]);
  m->freeUnit(units[7]);
  m->freeUnit(units[3]);
  EXPECT_EQ(m->allocUnit(), units[7]);
  EXPECT_EQ(m->allocUnit(), units[3]);
  for (uint8_t* u : units) m->freeUnit(u);
  EXPECT_EQ(m->areas_, nullptr);
}

// Areas are kept fullest first: units come from the fullest area with room, and an area
// that gains more free units than the next one moves behind it.
TEST(MmanMidLevel, FullestAreaFirst) {
  mman_MidLevelManager* m = mman_GetMidLevelManager(10240);
  std::vector<void*> units;
  for (int i = 0; i < 3276 + 10; ++i) units.push_back(m->allocUnit());
  mman_AreaHeader* x = m->areas_;
  ASSERT_NE(x, nullptr);
  mman_AreaHeader* y = x->next_;
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(AreaIndex(x), 1023u);
  EXPECT_EQ(AreaIndex(y), 1022u);
  EXPECT_EQ(y->free_count_, 3276u - 10);
  for (int i = 0; i < 20; ++i) m->freeUnit(units[i]);
  EXPECT_EQ(m->areas_, x);
  EXPECT_EQ(m->allocUnit(), units[0]) << "the fullest area with room serves first";
  for (int i = 20; i < 3276 - 10; ++i) m->freeUnit(units[i]);
  // x now has 3265 free units, y 3266: x stays first.
  EXPECT_EQ(x->free_count_, 3265u);
  EXPECT_EQ(m->areas_, x);
  m->freeUnit(units[3276 - 10]);
  m->freeUnit(units[3276 - 9]);
  // 3267 > 3266: x moves behind y.
  EXPECT_EQ(m->areas_, y);
  EXPECT_EQ(y->next_, x);
  EXPECT_EQ(x->prev_, y);
  EXPECT_EQ(AreaIndex(m->allocUnit()), 1022u);
  // Empty everything: both areas go back.
  for (int i = 3276 - 8; i < 3276 + 10; ++i) m->freeUnit(units[i]);
  m->freeUnit(units[0]);
  // What is still handed out: the unit taken from y above.
  ASSERT_NE(m->areas_, nullptr);
  EXPECT_EQ(m->areas_, y);
  EXPECT_EQ(y->free_count_, y->capacity_ - 1);
  m->freeUnit(AreaStart(1022) + 2048 + 10 * 10240);
  EXPECT_EQ(m->areas_, nullptr);
  EXPECT_EQ(AreasInUse(), 0);
}

TEST(MmanMidLevel, FatalCases) {
  zt_ChildResult r = zt_RunChild([] { mman_GetMidLevelManager(4096); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(zt_FatalHead(r.out),
            Fatal("../mman/mman_midlevel", 97, "mman_MidLevelManager: Invalid unit size 4096\n"));
  void* inside = nullptr;
  void* other = nullptr;
  r = zt_RunChild([&] {
    void* u = mman_GetMidLevelManager(10240)->allocUnit();
    inside = static_cast<uint8_t*>(u) + 8;
    mman_GetMidLevelManager(10240)->freeUnit(inside);
  });
  EXPECT_EQ(r.status, 1);
  inside = AreaStart(1023) + 2048 + 8;
  EXPECT_EQ(zt_FatalHead(r.out),
            Fatal("../mman/mman_midlevel", 244,
                  Format("mman_MidLevelManager::getMemAreaByUnitWithCheck(): The address %p falls "
                         "within a region allocated by mman_MidLevelManager(10240) but does not "
                         "point to an allocated unit.\n",
                         inside)));
  r = zt_RunChild([&] {
    mman_GetMidLevelManager(10240)->allocUnit();
    other = mman_GetMidLevelManager(8192)->allocUnit();
    mman_GetMidLevelManager(10240)->freeUnit(other);
  });
  EXPECT_EQ(r.status, 1);
  other = AreaStart(1022) + 8192;
  EXPECT_EQ(zt_FatalHead(r.out),
            Fatal("../mman/mman_midlevel", 233,
                  Format("mman_MidLevelManager::getMemAreaByUnitWithCheck(): The memory unit "
                         "containing the address %p has not been allocated by "
                         "mman_MidLevelManager(10240).\n",
                         other)));
}

uint8_t* Header(void* data) { return static_cast<uint8_t*>(data) - 24; }
uint32_t Tag(void* data) { return *reinterpret_cast<uint32_t*>(Header(data) + 16); }
uint32_t TrailerOf(mman_Pool* p, void* data) {
  return *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(data) + p->element_size_);
}

// Element size, stride and capacity: the capacity is observed as the number of elements
// that share the first chunk.
TEST(MmanPool, LayoutPerElementSize) {
  struct Case {
    uint32_t size, stride, capacity;
  } cases[] = {{24, 52, 196}, {2176, 2204, 4}, {8432, 8460, 1}, {1, 32, 319}, {10180, 10208, 1},
               {0, 28, 364}, {104, 132, 77}};
  for (const Case& c : cases) {
    // The element's parts, rounded up to 4: header, data, trailer.
    ASSERT_EQ(c.stride, (24 + c.size + 4 + 3) / 4 * 4);
    ASSERT_EQ(c.capacity, 10208 / c.stride);
    static mman_Pool pool;
    pool.initialize(c.size);
    EXPECT_EQ(pool.stride_, c.stride);
    EXPECT_EQ(pool.trailer_offset_, c.size + 24);
    EXPECT_EQ(pool.lock_.class_, kMmanPool);
    EXPECT_STREQ(pool.lock_.name_, "Memory pool manager lock");
    std::vector<uint8_t*> e;
    for (uint32_t i = 0; i <= c.capacity; ++i) e.push_back(static_cast<uint8_t*>(pool.allocElement()));
    uint8_t* chunk = reinterpret_cast<uint8_t*>(pool.chunks_);
    EXPECT_EQ(chunk, AreaStart(1023) + 2048) << c.size;
    for (uint32_t i = 0; i < c.capacity; ++i) EXPECT_EQ(e[i], chunk + 32 + 24 + i * c.stride) << c.size;
    EXPECT_EQ(e[c.capacity], chunk + 10240 + 32 + 24) << "the next element opens a new chunk";
    EXPECT_EQ(Tag(e[0]), kMmanPoolTagUsed);
    if (c.size != 0) {
      EXPECT_EQ(TrailerOf(&pool, e[0]), kMmanPoolTrailerUsed);
    }
    for (uint8_t* p : e) pool.freeElement(p);
    EXPECT_EQ(pool.chunks_, nullptr) << c.size;
  }
  EXPECT_EQ(AreasInUse(), 0);
}

TEST(MmanPool, TagsTrailersFreeOrderAndChunkReturn) {
  static mman_Pool pool;
  pool.initialize(2176);
  void* e[4];
  for (void*& p : e) p = pool.allocElement();
  EXPECT_EQ(*reinterpret_cast<void**>(Header(e[1]) + 8), pool.chunks_);
  pool.freeElement(e[1]);
  EXPECT_EQ(Tag(e[1]), kMmanPoolTagFree);
  EXPECT_EQ(TrailerOf(&pool, e[1]), kMmanPoolTrailerFree);
  EXPECT_EQ(Tag(e[0]), kMmanPoolTagUsed);
  pool.freeElement(e[0]);
  // Freed elements join the end of their chunk's free list.
  EXPECT_EQ(pool.allocElement(), e[1]);
  EXPECT_EQ(pool.allocElement(), e[0]);
  EXPECT_EQ(Tag(e[0]), kMmanPoolTagUsed);
  EXPECT_EQ(TrailerOf(&pool, e[0]), kMmanPoolTrailerUsed);
  for (void* p : e) pool.freeElement(p);
  EXPECT_EQ(pool.chunks_, nullptr);
  // The only element of a chunk: freeing it gives the chunk's unit back at once, and with
  // it the area.
  void* only = pool.allocElement();
  EXPECT_EQ(AreasInUse(), 1);
  pool.freeElement(only);
  EXPECT_EQ(pool.chunks_, nullptr);
  EXPECT_EQ(mman_GetMidLevelManager(10240)->areas_, nullptr);
  EXPECT_EQ(AreasInUse(), 0);
}

// A chunk writes an element's header only when the element reaches the head of the free
// list, yet hands elements out in the order of a list written in full: every element once
// in address order, then those freed, in the order they were freed. Random frees and
// allocations inside one chunk against that model; before the first element is handed
// out, the chunk's later elements are untouched (a fresh area reads as zeros).
TEST(MmanPool, UnwrittenElementsKeepTheFreeOrder) {
  struct Case {
    uint32_t size, capacity;
  } cases[] = {{104, 77}, {2176, 4}, {0, 364}, {5000, 2}};
  std::minstd_rand rng(7);
  for (const Case& c : cases) {
    ASSERT_EQ(AreasInUse(), 0);
    static mman_Pool pool;
    pool.initialize(c.size);
    const uint32_t stride = pool.stride_;
    std::vector<uint32_t> free_list;  // the model: element indices, head first
    for (uint32_t i = 0; i < c.capacity; ++i) free_list.push_back(i);
    std::vector<uint32_t> live;
    uint8_t* chunk = nullptr;
    auto alloc = [&] {
      uint8_t* p = static_cast<uint8_t*>(pool.allocElement());
      if (chunk == nullptr) {
        chunk = reinterpret_cast<uint8_t*>(pool.chunks_);
        // Past the first element and its header, nothing of the chunk is written yet
        // (the second element's header is: it is the list's head now).
        const uint8_t* rest = chunk + 32 + 2 * stride;
        const uint8_t* end = chunk + 32 + c.capacity * stride;
        EXPECT_EQ(std::count(rest, end, 0), end - rest) << c.size;
      }
      ASSERT_FALSE(free_list.empty());
      const uint32_t want = free_list.front();
      free_list.erase(free_list.begin());
      EXPECT_EQ(p, chunk + 32 + 24 + want * stride) << c.size;
      EXPECT_EQ(Tag(p), kMmanPoolTagUsed);
      if (c.size != 0) {
        EXPECT_EQ(TrailerOf(&pool, p), kMmanPoolTrailerUsed);
      }
      live.push_back(want);
    };
    auto release = [&](size_t k) {
      const uint32_t i = live[k];
      live.erase(live.begin() + long(k));
      uint8_t* p = chunk + 32 + 24 + i * stride;
      pool.freeElement(p);
      if (!live.empty()) {  // else the chunk, and with it the area, is gone
        EXPECT_EQ(Tag(p), kMmanPoolTagFree);
      }
      free_list.push_back(i);
    };
    alloc();
    for (int step = 0; step < 2000 && !HasFailure(); ++step) {
      // Keep one element live, so that the chunk stays; never open a second chunk.
      const bool can_free = live.size() > 1;
      const bool can_alloc = live.size() < c.capacity;
      if (can_alloc && (!can_free || rng() % 3 != 0)) {
        alloc();
      } else if (can_free) {
        release(rng() % live.size());
      }
    }
    EXPECT_EQ(pool.chunks_->free_count_, c.capacity - live.size()) << c.size;
    while (!live.empty()) release(live.size() - 1);
    EXPECT_EQ(pool.chunks_, nullptr) << c.size;
  }
  EXPECT_EQ(AreasInUse(), 0);
}

// Chunks are kept fullest first, as areas are.
TEST(MmanPool, FullestChunkFirst) {
  static mman_Pool pool;
  pool.initialize(2176);  // 4 elements a chunk
  std::vector<void*> e;
  for (int i = 0; i < 10; ++i) e.push_back(pool.allocElement());
  mman_PoolChunk* a = pool.chunks_;
  mman_PoolChunk* b = a->next_;
  mman_PoolChunk* c = b->next_;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->free_count_, 2u);
  pool.freeElement(e[0]);  // a: 1 free, behind b (0), before c (2)
  EXPECT_EQ(pool.chunks_, b);
  EXPECT_EQ(b->next_, a);
  EXPECT_EQ(a->next_, c);
  pool.freeElement(e[1]);
  pool.freeElement(e[2]);  // a: 3 free, behind c (2)
  EXPECT_EQ(pool.chunks_, b);
  EXPECT_EQ(b->next_, c);
  EXPECT_EQ(c->next_, a);
  EXPECT_EQ(a->next_, nullptr);
  EXPECT_EQ(pool.allocElement(), static_cast<uint8_t*>(e[9]) + 2204) << "from c, the fullest with room";
  pool.freeElement(static_cast<uint8_t*>(e[9]) + 2204);
  for (int i = 3; i < 10; ++i) pool.freeElement(e[i]);
  EXPECT_EQ(pool.chunks_, nullptr);
  EXPECT_EQ(AreasInUse(), 0);
}

TEST(MmanPool, ElementTooLargeForAChunkIsRefused) {
  zt_ChildResult r = zt_RunChild([] {
    static mman_Pool pool;
    pool.initialize(10181);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(zt_FatalHead(r.out),
            Fatal("mman_pool", 342,
                  "mman_Pool::initialize: element size 10181 leaves no room in a 10240-byte chunk "
                  "(at most 10180 bytes).\n"));
}

// Several threads allocate, hand elements to each other through shared slots, and free
// what they receive: no element is ever handed out twice, and everything comes back.
TEST(MmanPool, ConcurrentAllocateAndFreeAcrossThreads) {
  constexpr int kThreads = 8, kIters = 3000, kSlots = 64;
  static mman_Pool pool;
  static std::atomic<uint64_t*> slots[kSlots];
  static std::atomic<int> errors;
  pool.initialize(104);
  errors = 0;
  auto check_and_free = [](uint64_t* p) {
    for (int w = 0; w < 13; ++w)
      if (p[w] != reinterpret_cast<uint64_t>(p)) ++errors;
    if (Tag(p) != kMmanPoolTagUsed) ++errors;
    pool.freeElement(p);
  };
  static void (*free_fn)(uint64_t*) = check_and_free;
  zt_BlockThread t[kThreads];
  for (intptr_t i = 0; i < kThreads; ++i)
    zt_StartThreadOnBlock(
        &t[i],
        [](void* seed) {
          std::minstd_rand rng(uint32_t(reinterpret_cast<intptr_t>(seed)) + 1);
          for (int k = 0; k < kIters; ++k) {
            uint64_t* p = static_cast<uint64_t*>(pool.allocElement());
            for (int w = 0; w < 13; ++w) p[w] = reinterpret_cast<uint64_t>(p);
            uint64_t* old = slots[rng() % kSlots].exchange(p);
            if (old != nullptr) free_fn(old);
          }
        },
        reinterpret_cast<void*>(i));
  for (zt_BlockThread& th : t) zt_JoinThreadOnBlock(&th);
  for (auto& s : slots) {
    uint64_t* p = s.exchange(nullptr);
    if (p != nullptr) free_fn(p);
  }
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(pool.chunks_, nullptr);
  EXPECT_EQ(mman_GetMidLevelManager(10240)->areas_, nullptr);
  EXPECT_EQ(AreasInUse(), 0);
}

}  // namespace
