// Per-thread blocks: the layout a fresh block has (read back by raw position, not through
// the struct), the objects a new thread shares or copies per clone flag, the registry and
// the block choice, and real threads started with the raw clone on chosen blocks.
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_thread.h"
#include "mman/mman_area.h"
#include "mman/mman_hoststack.h"
#include "mman/mman_pool.h"
#include "option/option.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_sys.h"
#include "tests/support/zt_areas.h"
#include "tests/support/zt_block.h"
#include "tests/support/zt_child.h"

// The dispatch loop the reset entry continues with: here, back to the test that called it.
extern "C" void zor_DispatcherResume() {}

namespace {

mman_LowLevelManager* Low() { return mman_GetLowLevelManager(); }

std::string Perms(uintptr_t a) { return zt_MapsPerms(a); }

std::string Fatal(const char* file, int line, const std::string& message) {
  return "\n" + message + "\n\n[Pid N] zor_Error at " + file + ":" + std::to_string(line) + "\n";
}

template <typename T>
T Raw(const void* block, uintptr_t offset) {
  T v;
  memcpy(&v, static_cast<const uint8_t*>(block) + offset, sizeof v);
  return v;
}

HostStack_t* Block(uintptr_t b) { return reinterpret_cast<HostStack_t*>(b); }

std::vector<uintptr_t> Registry() {
  std::vector<uintptr_t> r;
  for (auto* b = reinterpret_cast<HostStack_t*>(gMmanHostStacksManager.head_); b; b = b->next_)
    r.push_back(reinterpret_cast<uintptr_t>(b));
  return r;
}

void ClearRegistry() {
  gMmanHostStacksManager.head_ = 0;
  gMmanHostStacksManager.tail_ = 0;
}

// Whether the probe that generated code performs (index by the address bits, compare the
// tag with the address) hits for address a.
bool JumpCacheHits(HostStack_t* b, uint64_t a) {
  const uint8_t* e = reinterpret_cast<uint8_t*>(b) + 0x76000 + ((a >> 2) & 511) * 16;
  return Raw<uint64_t>(e, 8) == a;
}
bool CallCacheHits(HostStack_t* b, uint64_t a) {
  const uint8_t* e = reinterpret_cast<uint8_t*>(b) + 0x78000 + ((a >> 4) & 511) * 16;
  return Raw<uint64_t>(e, 8) == a;
}

// Every entry misses for every address: no tag indexes its own entry, and random and
// edge addresses miss too.
void ExpectCachesMissEverywhere(HostStack_t* b) {
  for (uint32_t i = 0; i < 512; ++i) {
    uint64_t jtag = Raw<uint64_t>(b, 0x76000 + i * 16 + 8);
    uint64_t ctag = Raw<uint64_t>(b, 0x78000 + i * 16 + 8);
    ASSERT_NE((jtag >> 2) & 511, i) << i;
    ASSERT_NE((ctag >> 4) & 511, i) << i;
  }
  // The jump cache's victim slots (a jump that misses its slot probes slot (a >> 2) & 127
  // for the tag a or a ^ 4): neither the tags they hold nor those the jump cache's slots
  // with code would give them as they are name an address of theirs.
  auto victimMisses = [](uint64_t tag, uint32_t slot) {
    return ((tag >> 2) & 127) != slot && (((tag ^ 4) >> 2) & 127) != slot;
  };
  for (uint32_t i = 0; i < 128; ++i) ASSERT_TRUE(victimMisses(b->jump_victim_[i].guest_, i)) << i;
  for (uint32_t i = 0; i < 512; ++i) {
    if (Raw<uint64_t>(b, 0x76000 + i * 16) != 0) {
      ASSERT_TRUE(victimMisses(Raw<uint64_t>(b, 0x76000 + i * 16 + 8), i & 127)) << i;
    }
  }
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    uint64_t a = k < 4096 ? uint64_t(k) : rng();
    ASSERT_FALSE(JumpCacheHits(b, a)) << a;
    ASSERT_FALSE(CallCacheHits(b, a)) << a;
  }
}

class HostStacks : public zt::Environment {
 public:
  void SetUp() override {
    tsp_SetUpLockOrder();
    apl_BuildStaticObjects();
    zt_ReserveMemoryAreas();
    lkv_InstallThreadObjects();
  }
};
zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new HostStacks);

struct Fresh {
  uintptr_t base = zt_MapBlock();
  HostStack_t* b = Block(base);
  Fresh(HostStack_t* parent = nullptr, uint64_t flags = 0) {
    HostStack_t::initializeStack(b, parent, flags);
  }
};

TEST(HostStack, FreshBlockLayout) {
  ClearRegistry();
  // Dirty the parts that must come out zeroed, as on a reused block.
  uintptr_t base = zt_MapBlock();
  memset(reinterpret_cast<void*>(base + 0x1000), 0x5a, 0x7f000);
  // No previous objects to drop.
  memset(reinterpret_cast<void*>(base + 0x7d018), 0, 24);
  HostStack_t* b = Block(base);
  HostStack_t::initializeStack(b, nullptr, 0);

  EXPECT_EQ(Perms(base), "---p");
  EXPECT_EQ(Perms(base + 0x1000), "rw-p");
  EXPECT_EQ(Perms(base + 0x7a000), "r--p");
  EXPECT_EQ(Perms(base + 0x7b000), "rw-p");
  // The FCB/CCB pair runs code: a "mov w0, #42; ret" written there returns 42.
  for (uintptr_t page : {base + 0x7e000, base + 0x7f000}) {
    zt_ChildResult r = zt_RunChild([&] {
      static const uint32_t kCode[] = {0x52800540, 0xd65f03c0};
      memcpy(reinterpret_cast<void*>(page + 0x100), kCode, sizeof kCode);
      __builtin___clear_cache(reinterpret_cast<char*>(page + 0x100), reinterpret_cast<char*>(page + 0x108));
      _exit(reinterpret_cast<int (*)()>(page + 0x100)());
    });
    EXPECT_EQ(r.status, 42) << std::hex << page - base;
  }
  struct Zeroed {
    uintptr_t from, to;
  } zeroed[] = {{0x1000, 0x75000}, {0x75020, 0x75540}, {0x75558, 0x76000},
                {0x7b000, 0x7cff0}, {0x7e000, 0x80000}};
  for (const Zeroed& z : zeroed)
    for (uintptr_t o = z.from; o < z.to; o += 8) ASSERT_EQ(Raw<uint64_t>(b, o), 0u) << std::hex << o;

  // Return-address stack: base, top on the bottom entry, limit; the bottom entry right above
  // the ring of 511 entries, which starts right above the poll page.
  EXPECT_EQ(Raw<uint64_t>(b, 0x75000), 0u);
  EXPECT_EQ(Raw<uint64_t>(b, 0x75008), base + 0x7d000);
  EXPECT_EQ(Raw<uint64_t>(b, 0x75010), base + 0x7d000 - 16);
  EXPECT_EQ(Raw<uint64_t>(b, 0x75018), base + 0x7b000);
  EXPECT_EQ(Raw<uint64_t>(b, 0x7cff0), reinterpret_cast<uint64_t>(&zor_DispatcherResetReturnStack));
  EXPECT_EQ(Raw<uint64_t>(b, 0x7cff8), 0u);
  ExpectCachesMissEverywhere(b);

  // The per-thread record, field by field: position, width, value.
  struct Field {
    uintptr_t at;
    int width;
    uint64_t value;
  } fields[] = {
      {0x7d000, 8, 0}, {0x7d008, 8, 0}, {0x7d010, 4, uint64_t(syscall(SYS_gettid))},
      {0x7d030, 1, 0}, {0x7d038, 8, 0}, {0x7d040, 4, 0}, {0x7d048, 8, 0},
      // the GDT records: entry, base, limit, flags
      {0x7d050, 4, 6}, {0x7d054, 4, 0}, {0x7d058, 4, 0xffffffff}, {0x7d05c, 4, 0xd4},
      {0x7d060, 4, 5}, {0x7d064, 4, 0}, {0x7d068, 4, 0xffffffff}, {0x7d06c, 4, 0x51},
      {0x7d070, 4, 99}, {0x7d074, 4, 0}, {0x7d078, 4, 0xffffffff}, {0x7d07c, 4, 0x51},
      {0x7d080, 4, 107}, {0x7d084, 4, 0}, {0x7d088, 4, 0xffffffff}, {0x7d08c, 4, 0x51},
      {0x7d090, 8, 0}, {0x7d098, 4, 0}, {0x7d09c, 1, 0}, {0x7d0a0, 8, 0}, {0x7d0a8, 4, 0},
      {0x7d0ac, 1, 0}, {0x7d0b0, 8, 0}, {0x7d0b8, 4, 0}, {0x7d0bc, 1, 0}, {0x7d0c0, 8, 0},
      {0x7d0c8, 1, 0}, {0x7d0c9, 1, 0}, {0x7d408, 4, 0}, {0x7d418, 1, 0}, {0x7d428, 4, 0},
      {0x7d42c, 1, 1}, {0x7d430, 4, 8}, {0x7d478, 4, 0}, {0x7d528, 4, 0}, {0x7d52c, 1, 0},
      {0x7d52d, 1, 0}, {0x7d530, 4, 0xffffffff}, {0x7d538, 8, 0}, {0x7d540, 4, 0},
      {0x7d544, 4, 0},
  };
  for (const Field& f : fields) {
    uint64_t v = f.width == 8   ? Raw<uint64_t>(b, f.at)
                 : f.width == 4 ? Raw<uint32_t>(b, f.at)
                                : Raw<uint8_t>(b, f.at);
    EXPECT_EQ(v, f.value) << std::hex << "+0x" << f.at;
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Raw<int64_t>(b, 0x7d438 + 8 * i), -1) << i;
  for (int i = 0; i < 34; ++i) {
    EXPECT_EQ(Raw<uint64_t>(b, 0x7d0d8 + 24 * i), 0u) << i;
    EXPECT_EQ(Raw<int32_t>(b, 0x7d0d8 + 24 * i + 16), -1) << i;
  }

  // The main thread's objects.
  auto* sig = Raw<lkv_ThreadSignalState*>(b, 0x7d018);
  auto* lim = Raw<lkv_RLimits*>(b, 0x7d020);
  auto* fs = Raw<lkv_FsContext*>(b, 0x7d028);
  ASSERT_TRUE(sig && lim && fs);
  EXPECT_EQ(sig->state_, 0);
  ASSERT_NE(sig->handlers_, nullptr);
  EXPECT_EQ(sig->handlers_->refs_, 1);
  EXPECT_EQ(std::string(sig->handlers_->lock_.name_), "Thread signal handlers list lock");
  for (uint8_t e : sig->handlers_->entries_) ASSERT_EQ(e, 0);
  EXPECT_EQ(lim->refs_, 1);
  for (const lkv_RLimitPair& p : lim->limits_) {
    EXPECT_EQ(p.cur_, ~0ull);
    EXPECT_EQ(p.max_, ~0ull);
  }
  EXPECT_EQ(lim->lock_.class_, kRLimit);
  EXPECT_EQ(fs->refs_, 1);
  EXPECT_EQ(std::string(fs->storage_->cwd_), "/");
  EXPECT_EQ(fs->storage_->length_, 1u);
  EXPECT_EQ(fs->storage_->components_, 0u);
  EXPECT_EQ(std::string(fs->lock_.name_), "Thread's FS root description lock");
  EXPECT_EQ(Registry(), std::vector<uintptr_t>{base});

  // Touching the guard page faults, and so does writing the poll page; reading it does not.
  auto dies = [](void (*touch)(uintptr_t), uintptr_t a) {
    return zt_RunChild([&] { touch(a); }).status == -1;
  };
  auto read = [](uintptr_t a) { (void)*reinterpret_cast<volatile uint8_t*>(a); };
  auto write = [](uintptr_t a) { *reinterpret_cast<volatile uint8_t*>(a) = 1; };
  EXPECT_TRUE(dies(read, base));
  EXPECT_TRUE(dies(write, base + 0xfff));
  EXPECT_TRUE(dies(write, base + 0x7a000));
  EXPECT_FALSE(dies(read, base + 0x7a000));
  EXPECT_EQ(HostStack_t::getPollPageOffset(), 0x5000u);
}

// The main thread's block, built at the start of an area taken with its guard page left
// closed: the same protections as any block, with one change of protection fewer, and the
// rest of the area open for the blocks of later threads.
TEST(HostStack, FreshAreaBlockKeepsItsGuardClosed) {
  ClearRegistry();
  const uintptr_t base = reinterpret_cast<uintptr_t>(Low()->allocMemoryAreaUnlocked(kHostStackGuardSize));
  ASSERT_NE(base, 0u);
  EXPECT_EQ(Perms(base), "---p");
  EXPECT_EQ(Perms(base + 0x1000), "rw-p");
  HostStack_t::initializeStack(Block(base), nullptr, 0, true);
  struct Case {
    uintptr_t offset;
    const char* perms;
  } cases[] = {{0, "---p"},       {0xfff, "---p"},   {0x1000, "rw-p"},
               {0x79fff, "rw-p"}, {0x7a000, "r--p"}, {0x7b000, "rw-p"},
               {0x80000, "rw-p"}, {kMmanAreaSize - 1, "rw-p"}};
  for (const Case& c : cases) EXPECT_EQ(Perms(base + c.offset), c.perms) << std::hex << c.offset;
  // Its branch caches miss for every address with only their first pages written: the
  // second page of each was never touched.
  for (uintptr_t page : {base + 0x77000, base + 0x79000}) {
    unsigned char v = 1;
    ASSERT_EQ(mincore(reinterpret_cast<void*>(page), 4096, &v), 0);
    EXPECT_EQ(v & 1, 0) << std::hex << page - base;
  }
  ExpectCachesMissEverywhere(Block(base));
  EXPECT_EQ(Registry(), std::vector<uintptr_t>{base});
  ClearRegistry();
  Low()->freeMemoryArea(reinterpret_cast<void*>(base));
}

TEST(HostStack, WorkingDirectoryFromOptions) {
  ClearRegistry();
  struct Case {
    const char* root;
    const char* cwd;
    uint32_t components;
  } cases[] = {{"/srv/root", "/srv/root/", 2}, {"/srv//root/", "/srv//root/", 2}, {"/", "/", 0}};
  for (const Case& c : cases) {
    zt_ChildResult r = zt_RunChild([&] {
      gOptionStrings[OPTION_ID_fs_root].set = true;
      strcpy(gOptionStrings[OPTION_ID_fs_root].value, c.root);
      Fresh f;
      lkv_FsRootStorage* s = f.b->fs_root_.context_->storage_;
      printf("%s %u %u\n", s->cwd_, s->length_, s->components_);
      fflush(stdout);
    });
    EXPECT_EQ(r.out, std::string(c.cwd) + " " + std::to_string(strlen(c.cwd)) + " " +
                         std::to_string(c.components) + "\n");
  }

  // A shared storage descriptor: the context works on the descriptor's memory.
  zt_ChildResult r = zt_RunChild([] {
    int fd = int(syscall(SYS_memfd_create, "fsroot", 0));
    if (ftruncate(fd, 8192) != 0) return;
    gOptionInts[OPTION_ID_fs_root_shmfd] = {gOptionInts[OPTION_ID_fs_root_shmfd].name, true, fd};
    Fresh f;
    lkv_FsContext* c = f.b->fs_root_.context_;
    strcpy(c->storage_->cwd_, "/via/shm/");
    char buf[16] = {};
    printf("%d %s\n", c->shared_, pread(fd, buf, 9, 0) == 9 ? buf : "?");
    // The last reference gives the unit back unmapped from the descriptor.
    f.b->fs_root_.release();
    printf("%d\n", f.b->fs_root_.context_ == nullptr);
    fflush(stdout);
  });
  EXPECT_EQ(r.out, "1 /via/shm/\n1\n");

  r = zt_RunChild([] {
    gOptionInts[OPTION_ID_fs_root_shmfd] = {gOptionInts[OPTION_ID_fs_root_shmfd].name, true, 987};
    Fresh f;
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(zt_FatalHead(r.out),
            Fatal("lkv_vfs", 1037,
                  "Failed to attach to fs root info shared memory storage (shm_key: 987)"));
}

uint32_t PoolTag(const void* data) {
  return reinterpret_cast<const mman_PoolElement*>(static_cast<const uint8_t*>(data) -
                                                   kMmanPoolElementHeaderSize)->tag_;
}

TEST(HostStack, FsContextWorkingDirectoryAndRelease) {
  lkv_FsContext* c = lkv_NewFsContext("/", -1);
  std::string longest(5000, 'a');
  longest[0] = '/';
  struct Case {
    std::string path, cwd;
    uint32_t components;
  } cases[] = {{"", "/", 0},
               {"a/b", "a/b/", 2},
               {"/x//y///", "/x//y///", 2},
               // Cut to the buffer, still ending in a separator.
               {longest, longest.substr(0, 4094) + "/", 1}};
  for (const Case& k : cases) {
    c->setCwd(k.path.c_str());
    EXPECT_EQ(std::string(c->storage_->cwd_), k.cwd);
    EXPECT_EQ(c->storage_->length_, k.cwd.size());
    EXPECT_EQ(c->storage_->components_, k.components) << k.path;
  }
  c->setCwd("/usr/lib");
  lkv_FsContext* copy = lkv_CopyFsContext(c);
  EXPECT_NE(copy->storage_, c->storage_);
  EXPECT_EQ(std::string(copy->storage_->cwd_), "/usr/lib/");
  EXPECT_EQ(copy->storage_->components_, 2u);
  EXPECT_EQ(copy->refs_, 1);

  // The last reference gives the buffer and the context back to their pools.
  lkv_RetainFsContext(c);
  lkv_FsRootInfo holder{c}, second{c};
  lkv_FsRootStorage* storage = c->storage_;
  holder.release();
  EXPECT_EQ(holder.context_, nullptr);
  EXPECT_EQ(PoolTag(c), kMmanPoolTagUsed);
  second.release();
  EXPECT_EQ(PoolTag(c), kMmanPoolTagFree);
  EXPECT_EQ(PoolTag(storage), kMmanPoolTagFree);
  lkv_FsRootInfo{copy}.release();
}

TEST(HostStack, ChildSharesOrCopiesPerCloneFlag) {
  ClearRegistry();
  Fresh parent;
  HostStack_t* p = parent.b;
  lkv_ThreadSignalState* psig = p->signal_state_;
  lkv_RLimits* plim = p->rlimits_;
  lkv_FsContext* pfs = p->fs_root_.context_;
  memset(psig->handlers_->entries_, 0x11, sizeof psig->handlers_->entries_);
  plim->limits_[1] = {100, 200};
  pfs->setCwd("/home/guest");
  p->signal_nesting_ = 3;
  // A pattern over the parent's guest state and caches, to see what the child takes.
  for (uintptr_t o = 0x75020; o < 0x7a000; ++o)
    if (o < 0x75540 || o >= 0x75558) reinterpret_cast<uint8_t*>(p)[o] = uint8_t(o * 7 + 1);

  for (uint64_t flags = 0; flags < 8; ++flags) {
    uint64_t clone = (flags & 1 ? kLkvCloneSighand : 0) | (flags & 2 ? kLkvCloneThread : 0) |
                     (flags & 4 ? kLkvCloneFs : 0);
    SCOPED_TRACE(flags);
    int32_t hrefs = psig->handlers_->refs_, lrefs = plim->refs_, frefs = pfs->refs_;
    Fresh child(p, clone);
    HostStack_t* c = child.b;
    EXPECT_EQ(c->tid_, -1);
    EXPECT_EQ(c->signal_nesting_, 3u);
    EXPECT_NE(c->signal_state_, psig);
    lkv_SignalHandlers* h = c->signal_state_->handlers_;
    EXPECT_EQ(h == psig->handlers_, (clone & kLkvCloneSighand) != 0);
    EXPECT_EQ(psig->handlers_->refs_, hrefs + (h == psig->handlers_));
    EXPECT_EQ(h->entries_[2079], 0x11);
    EXPECT_EQ(c->rlimits_ == plim, (clone & kLkvCloneThread) != 0);
    EXPECT_EQ(plim->refs_, lrefs + (c->rlimits_ == plim));
    EXPECT_EQ(c->rlimits_->limits_[1].max_, 200u);
    lkv_FsContext* fs = c->fs_root_.context_;
    EXPECT_EQ(fs == pfs, (clone & kLkvCloneFs) != 0);
    EXPECT_EQ(pfs->refs_, frefs + (fs == pfs));
    EXPECT_EQ(std::string(fs->storage_->cwd_), "/home/guest/");
    EXPECT_EQ(fs->storage_->components_, 2u);

    // A change in the child is seen by the parent exactly when the object is shared.
    h->entries_[0] = 0x22;
    c->rlimits_->limits_[0].cur_ = 7;
    fs->setCwd("/tmp");
    EXPECT_EQ(psig->handlers_->entries_[0] == 0x22, (clone & kLkvCloneSighand) != 0);
    EXPECT_EQ(plim->limits_[0].cur_ == 7, (clone & kLkvCloneThread) != 0);
    EXPECT_EQ(std::string(pfs->storage_->cwd_) == "/tmp/", (clone & kLkvCloneFs) != 0);
    psig->handlers_->entries_[0] = 0x11;
    plim->limits_[0].cur_ = 0;
    pfs->setCwd("/home/guest");

    // The inherited guest-state ranges and both caches, nothing else of the thread block.
    auto inherited = [](uintptr_t o) {
      return (o >= 0x75020 && o < 0x75410) || (o >= 0x75520 && o < 0x75540) ||
             (o >= 0x75570 && o < 0x75588) || (o >= 0x75590 && o < 0x75654) || o >= 0x76000;
    };
    for (uintptr_t o = 0x75020; o < 0x7a000; ++o) {
      if (o >= 0x75540 && o < 0x75558) continue;
      uint8_t want = inherited(o) ? uint8_t(o * 7 + 1) : 0;
      ASSERT_EQ(reinterpret_cast<uint8_t*>(c)[o], want) << std::hex << o;
    }

    // Building the block again drops what it held: the shared objects lose the reference.
    ClearRegistry();
    HostStack_t::initializeStack(c, nullptr, 0);
    EXPECT_EQ(psig->handlers_->refs_, hrefs);
    EXPECT_EQ(plim->refs_, lrefs);
    EXPECT_EQ(pfs->refs_, frefs);
  }
}

TEST(HostStack, RegistryStaysInAddressOrder) {
  ClearRegistry();
  void* area = Low()->allocMemoryArea();
  uintptr_t a = reinterpret_cast<uintptr_t>(area);
  std::vector<uintptr_t> want;
  for (int slot : {5, 1, 9, 0, 63, 7}) {
    HostStack_t::initializeStack(Block(a + slot * kHostStackBlockSize), nullptr, 0);
    want.push_back(a + slot * kHostStackBlockSize);
  }
  std::sort(want.begin(), want.end());
  // Building a linked block again keeps it once, at its place.
  HostStack_t::initializeStack(Block(a + 5 * kHostStackBlockSize), nullptr, 0);
  HostStack_t::initializeStack(Block(a), nullptr, 0);
  EXPECT_EQ(Registry(), want);
  std::vector<uintptr_t> back;
  for (auto* b = reinterpret_cast<HostStack_t*>(gMmanHostStacksManager.tail_); b; b = b->prev_)
    back.push_back(reinterpret_cast<uintptr_t>(b));
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, want);
  Low()->freeMemoryArea(area);
}

TEST(HostStack, BlockChoiceReapsAndFillsAreasFromTheTop) {
  ClearRegistry();
  void* first = Low()->allocMemoryArea();
  uintptr_t a = reinterpret_cast<uintptr_t>(first);
  HostStack_t* main_block = Block(a);
  HostStack_t::initializeStack(main_block, nullptr, 0);
  // Slots 63 down to 1 go to new threads, highest first.
  std::vector<HostStack_t*> blocks;
  for (int slot = 63; slot >= 1; --slot) {
    HostStack_t* b = mman_ChooseThreadBlock(Low());
    ASSERT_EQ(reinterpret_cast<uintptr_t>(b), a + slot * kHostStackBlockSize);
    HostStack_t::initializeStack(b, main_block, kLkvCloneSighand | kLkvCloneThread | kLkvCloneFs);
    blocks.push_back(b);
  }
  EXPECT_EQ(main_block->rlimits_->refs_, 64);
  // An exited thread's slot is reaped and taken again; its objects are dropped.
  HostStack_t* exited = Block(a + 40 * kHostStackBlockSize);
  exited->tid_ = 0;
  HostStack_t* again = mman_ChooseThreadBlock(Low());
  EXPECT_EQ(again, exited);
  EXPECT_EQ(Registry().size(), 63u);
  EXPECT_EQ(main_block->rlimits_->refs_, 63);
  HostStack_t::initializeStack(again, main_block, kLkvCloneSighand | kLkvCloneThread | kLkvCloneFs);

  // A full area: the next block is the first slot of the next area from the top.
  // As the clone path does it, under the registry's lock, which the lock order lets the
  // low-level manager's lock follow.
  int highest_free = int(kMmanAreaCount) - 1;
  while (Low()->state_[highest_free] != kMmanAreaFree) --highest_free;
  const uintptr_t second = Low()->base_ + uint64_t(highest_free) * kMmanAreaSize;
  tsp_AcquireLock(&gMmanHostStacksManager.lock_, "test", 3);
  HostStack_t* next = mman_ChooseThreadBlock(Low());
  tsp_ReleaseLock(&gMmanHostStacksManager.lock_);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(next), second);
  EXPECT_EQ(Perms(second), "rw-p");
  HostStack_t::initializeStack(next, main_block, kLkvCloneSighand | kLkvCloneThread | kLkvCloneFs);
  // That area is then filled from its top, while the full one stays full.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mman_ChooseThreadBlock(Low())),
            second + 63 * kHostStackBlockSize);

  // With no area left, creation ends with the low-level manager's report.
  zt_ChildResult r = zt_RunChild([&] {
    for (uint32_t& s : Low()->state_) s = kMmanAreaInUse;
    // Both areas full of live threads.
    for (int slot = 1; slot < 64; ++slot)
      HostStack_t::initializeStack(Block(second + slot * kHostStackBlockSize),
                                   main_block, kLkvCloneSighand | kLkvCloneThread | kLkvCloneFs);
    mman_ChooseThreadBlock(Low());
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(zt_FatalHead(r.out),
            Fatal("apl/lowlevel", 65,
                  "mman_LowLevelManager::allocMemoryArea: (FATAL) No more memory available!"));
  Low()->freeMemoryArea(reinterpret_cast<void*>(second));
  Low()->freeMemoryArea(first);
}

TEST(HostStack, AreasWithoutLiveThreadsGoBack) {
  ClearRegistry();
  const uintptr_t a = reinterpret_cast<uintptr_t>(Low()->allocMemoryArea());
  const uintptr_t idle = reinterpret_cast<uintptr_t>(Low()->allocMemoryArea());
  const uintptr_t c = reinterpret_cast<uintptr_t>(Low()->allocMemoryArea());
  HostStack_t* main_block = Block(a);
  HostStack_t::initializeStack(main_block, nullptr, 0);
  constexpr uint64_t kFlags = kLkvCloneSighand | kLkvCloneThread | kLkvCloneFs;
  // Ended threads in the main thread's area and in an area of their own; one live thread
  // alone in a third area, still starting (id -1).
  for (uintptr_t b : {a + 63 * kHostStackBlockSize, idle, idle + 9 * kHostStackBlockSize,
                      c + 5 * kHostStackBlockSize}) {
    HostStack_t::initializeStack(Block(b), main_block, kFlags);
    Block(b)->tid_ = b == c + 5 * kHostStackBlockSize ? -1 : 0;
  }
  EXPECT_EQ(main_block->rlimits_->refs_, 5);
  tsp_AcquireLock(&gMmanHostStacksManager.lock_, "test", 4);
  mman_ReleaseIdleThreadAreas(Low());
  tsp_ReleaseLock(&gMmanHostStacksManager.lock_);
  // Areas are handed out from the top, so the third lies lowest.
  EXPECT_EQ(Registry(), (std::vector<uintptr_t>{c + 5 * kHostStackBlockSize, a}));
  EXPECT_EQ(main_block->rlimits_->refs_, 2);
  const auto state = [](uintptr_t area) { return Low()->state_[(area - Low()->base_) / kMmanAreaSize]; };
  EXPECT_EQ(state(idle), kMmanAreaFree);
  EXPECT_EQ(Perms(idle), "---p");
  EXPECT_EQ(state(a), kMmanAreaInUse);
  EXPECT_EQ(state(c), kMmanAreaInUse);
  ClearRegistry();
  Low()->freeMemoryArea(reinterpret_cast<void*>(c));
  Low()->freeMemoryArea(reinterpret_cast<void*>(a));
}

TEST(HostStack, ResetAllThreadBranchCachesSkipsExitedThreads) {
  ClearRegistry();
  Fresh live1, live2, dead;
  for (HostStack_t* b : {live1.b, live2.b, dead.b}) {
    b->ras_top_ = b->ras_base_ - 5;
    for (uint32_t i = 0; i < 512; i += 3) {
      b->jump_cache_[i] = {0x1234, uint64_t(i) << 2};
      b->call_cache_[i] = {0x1234, uint64_t(i) << 4};
    }
  }
  dead.b->tid_ = 0;
  tsp_GateClose(&gAplTcacheContext);
  int32_t saved = gAplTcacheContext.saved_;
  mman_ResetAllThreadBranchCaches(&gAplTcacheContext);
  for (HostStack_t* b : {live1.b, live2.b}) {
    EXPECT_EQ(b->ras_top_, b->ras_base_ - 1);
    ExpectCachesMissEverywhere(b);
  }
  EXPECT_EQ(dead.b->ras_top_, dead.b->ras_base_ - 5);
  EXPECT_TRUE(JumpCacheHits(dead.b, 3 << 2));
  EXPECT_EQ(gAplTcacheContext.count_, -1 + saved);
  EXPECT_EQ(gAplTcacheContext.saved_, -1);
}

TEST(HostStack, DispatcherEntryResetsTheReturnStack) {
  ClearRegistry();
  Fresh f;
  f.b->ras_top_ = f.b->ras_base_ - 9;
  zt_RunOnBlock(f.base, [](void*) { zor_DispatcherResetReturnStack(); }, nullptr);
  EXPECT_EQ(f.b->ras_top_, f.b->ras_base_ - 1);
}

TEST(HostStack, FatalCases) {
  ClearRegistry();
  // Instruction tracing: set up for the first thread only.
  zt_ChildResult r = zt_RunChild([] {
    gOptionBools[OPTION_ID_trace_ip].value = true;
    Fresh first;
    uintptr_t start = reinterpret_cast<uintptr_t>(first.b->trace_start_);
    printf("%d %d %s\n", first.b->trace_fill_ == first.b->trace_start_,
           reinterpret_cast<uintptr_t>(first.b->trace_guard_) == start + 4096,
           Perms(start + 4096).c_str());
    fflush(stdout);
    Fresh second;
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, 9), "1 1 ---p\n");
  EXPECT_EQ(zt_FatalHead(r.out.substr(9)),
            Fatal("dbg_trace", 342,
                  "Can't init traces a second time.\nTracing of threads is not supported."));

  // A block where nothing is mapped.
  r = zt_RunChild([] {
    uintptr_t b = zt_MapBlock();
    munmap(reinterpret_cast<void*>(b), kHostStackBlockSize);
    HostStack_t::initializeStack(Block(b), nullptr, 0);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(zt_FatalHead(r.out),
            Fatal("mman_hoststack", 428, "HostStack_t::initializeStack: failed to create guard pages"));
}

// Real threads, started with the raw clone on chosen blocks, with the flags of a guest
// thread (the only kind qemu-user accepts; the other combinations run in the VM).
constexpr uint64_t kThreadFlags = kLkvCloneVm | kLkvCloneFs | kLkvCloneFiles | kLkvCloneSighand |
                                  kLkvCloneThread | kLkvCloneSysvsem | kLkvCloneChildSettid |
                                  kLkvCloneChildCleartid;

struct ThreadResult {
  uintptr_t block;
  int32_t tid;
};
ThreadResult gThreadSeen[64];
int gThreadIndex;
int32_t gThreadsGo;

void ThreadBody(void*) {
  // Only the runtime's own code here: this thread has no C-library thread set-up.
  ThreadResult& r = gThreadSeen[__atomic_fetch_add(&gThreadIndex, 1, __ATOMIC_SEQ_CST)];
  r.block = mman_CurrentHostStack();
  r.tid = HostStack_t::current()->tid_;
  // Alive until released, so that the next choice sees this block in use.
  while (__atomic_load_n(&gThreadsGo, __ATOMIC_ACQUIRE) == 0)
    qlibc_syscall6(QLIBC_SYS_futex, reinterpret_cast<long>(&gThreadsGo), FUTEX_WAIT_PRIVATE, 0, 0, 0, 0);
  qlibc_syscall1(QLIBC_SYS_exit, 0);
}

void WaitExit(HostStack_t* b) {
  int32_t t;
  while ((t = __atomic_load_n(&b->tid_, __ATOMIC_ACQUIRE)) != 0)
    syscall(SYS_futex, &b->tid_, FUTEX_WAIT, t, nullptr, nullptr, 0);
}

struct CloneRun {
  HostStack_t* parent;
  HostStack_t* child;
  long tid;
};

void StartThread(void* p) {
  auto* run = static_cast<CloneRun*>(p);
  tsp_AcquireLock(&gMmanHostStacksManager.lock_, "test", 1);
  run->child = mman_ChooseThreadBlock(Low());
  HostStack_t::initializeStack(run->child, run->parent, kThreadFlags);
  tsp_ReleaseLock(&gMmanHostStacksManager.lock_);
  run->tid = lkv_CloneThreadStub(kThreadFlags,
                                 reinterpret_cast<uintptr_t>(run->child) + kHostStackThreadBlockOffset - 16,
                                 nullptr, 0, &run->child->tid_, &ThreadBody, nullptr);
}

TEST(HostStack, RealThreadsOnChosenBlocksAreReaped) {
  ClearRegistry();
  void* area = Low()->allocMemoryArea();
  uintptr_t a = reinterpret_cast<uintptr_t>(area);
  HostStack_t* main_block = Block(a);
  HostStack_t::initializeStack(main_block, nullptr, 0);
  gThreadIndex = 0;
  std::vector<CloneRun> runs;
  // Three threads at once take the three highest slots; once they have exited, the next
  // three reap and reuse them.
  for (int round = 0; round < 2; ++round) {
    __atomic_store_n(&gThreadsGo, 0, __ATOMIC_RELEASE);
    for (int i = 0; i < 3; ++i) {
      CloneRun run{main_block, nullptr, 0};
      zt_RunOnBlock(a, &StartThread, &run);
      ASSERT_GT(run.tid, 0);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(run.child), a + (63 - i) * kHostStackBlockSize);
      runs.push_back(run);
    }
    __atomic_store_n(&gThreadsGo, 1, __ATOMIC_RELEASE);
    syscall(SYS_futex, &gThreadsGo, FUTEX_WAKE_PRIVATE, 64, nullptr, nullptr, 0);
    for (int i = 0; i < 3; ++i) WaitExit(runs[round * 3 + i].child);
  }
  ASSERT_EQ(gThreadIndex, 6);
  for (int i = 0; i < 6; ++i) {
    // Each thread ran on its own block, which held its id while it ran.
    bool found = false;
    for (const CloneRun& r : runs)
      found |= gThreadSeen[i].block == reinterpret_cast<uintptr_t>(r.child) && gThreadSeen[i].tid == r.tid;
    EXPECT_TRUE(found) << i;
  }
  EXPECT_EQ(main_block->rlimits_->refs_, 4);  // three exited threads not yet reaped
  tsp_AcquireLock(&gMmanHostStacksManager.lock_, "test", 2);
  EXPECT_EQ(mman_ChooseThreadBlock(Low()), Block(a + 63 * kHostStackBlockSize));
  tsp_ReleaseLock(&gMmanHostStacksManager.lock_);
  EXPECT_EQ(Registry(), std::vector<uintptr_t>{a});
  EXPECT_EQ(main_block->rlimits_->refs_, 1);
}

void ReturningEntry(void*) {}

TEST(HostStack, ThreadEntryThatReturnsIsFatal) {
  ClearRegistry();
  zt_ChildResult r = zt_RunChild([] {
    Fresh parent;
    HostStack_t* child = Block(zt_MapBlock());
    HostStack_t::initializeStack(child, parent.b, kThreadFlags);
    long tid = lkv_CloneThreadStub(kThreadFlags, reinterpret_cast<uintptr_t>(child) + 0x75000 - 16,
                                   nullptr, 0, &child->tid_, &ReturningEntry, nullptr);
    printf("tid %ld\n", tid > 0 ? 1L : tid);
    fflush(stdout);
    for (;;) pause();
  });
  EXPECT_EQ(r.status, 1);
  char want[160];
  snprintf(want, sizeof want,
           "The entry function %p of the thread ", reinterpret_cast<void*>(&ReturningEntry));
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("has returned; it must not do this.\n\n[Pid "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] zor_Error at mman_hoststack:561\n"), std::string::npos) << r.out;
}

}  // namespace
