// The region profiler over real translations: the driver translates guest code placed in
// guest memory, the test links exits as the dispatcher would, injects samples and reads
// back the raw region descriptors the profiler builds, sends and dumps.
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "cache/tc_cache.h"
#include "cache/tc_link.h"
#include "cache/tc_table.h"
#include "cache/tests/tc_driver_fixture.h"
#include "cache/tests/tc_fixture.h"
#include "engine/msem_syscall.h"
#include "engine/zor_driver.h"
#include "frontend/qfx86_frontend.h"
#include "lkvbase/lkv_mman.h"
#include "lkvbase/tests/zt_guestmman.h"
#include "mapper/qbarm_control.h"
#include "mapper/qbarm_patch.h"
#include "option/option.h"
#include "regions/rgnacq_imagecheck.h"
#include "regions/rgnacq_jumptable.h"
#include "regions/rgnacq_profiler.h"
#include "regions/rgnacq_transmitter.h"
#include "tests/support/zt_block.h"
#include "tp/tp_iface.h"
#include "tp/tp_real.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_TcEnvironment);

constexpr uint64_t kPage = 4096;
constexpr uint64_t kCode = kZtTcGuest;
constexpr uint64_t kCodePages = 8;
constexpr uint64_t kData = kCode + kCodePages * kPage;

uint8_t* At(uint64_t guest) { return zt_TcGuestMemory() + (guest - kZtTcGuest); }

template <typename F>
void OnGuestBlock(F fn) {
  zt_RunOnBlock(reinterpret_cast<uintptr_t>(zt_TcGuestBlock()), [](void* p) { (*static_cast<F*>(p))(); }, &fn);
}

// One raw region descriptor read back: its blocks with their bytes.
struct Block {
  uint64_t first, last;
  uint32_t flags;
  std::vector<uint8_t> bytes;
};
struct Region {
  uint32_t format = 0;
  std::vector<Block> blocks;
};

// Parses one descriptor at p (length n); its length, 0 when malformed.
size_t ParseRegion(const uint8_t* p, size_t n, Region* out) {
  if (n < 16 || memcmp(p, "RGN.", 4) != 0) return 0;
  uint32_t count, code;
  memcpy(&out->format, p + 4, 4);
  memcpy(&count, p + 8, 4);
  memcpy(&code, p + 12, 4);
  size_t at = 16, total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 20 > n) return 0;
    Block b;
    memcpy(&b.first, p + at, 8);
    memcpy(&b.last, p + at + 8, 8);
    memcpy(&b.flags, p + at + 16, 4);
    at += 20;
    const size_t len = b.last - b.first + 1;
    if (at + len > n) return 0;
    b.bytes.assign(p + at, p + at + len);
    at += len;
    total += len;
    out->blocks.push_back(b);
  }
  return total == code ? at : 0;
}

// The region the transmitter sent on fd: its header, the path that follows it, and the
// descriptor, which must parse whole.
Region ReadSentRegion(int fd, uint32_t* flags = nullptr) {
  Region r;
  uint32_t header[4];
  if (read(fd, header, 16) != 16) {
    ADD_FAILURE() << "no request header";
    return r;
  }
  if (flags) *flags = header[1];
  std::vector<uint8_t> payload(header[3] + header[0]);
  EXPECT_EQ(read(fd, payload.data(), payload.size()), ssize_t(payload.size()));
  EXPECT_EQ(ParseRegion(payload.data() + header[3], header[0], &r), header[0]);
  return r;
}

class Profiler : public zt::Test {
 protected:
  void SetUp() override {
    lkv_GuestMman* m = zt_TcDriverGuestBegin();
    // Pages 0-3 anonymous, 4-5 one file, 6-7 another.
    fileA_ = {1, 8, 100, 40, nullptr, 0};
    fileB_ = {1, 8, 200, 41, nullptr, 0};
    m->addMapping(kCode, 4 * kPage, LKV_PROT_READ | LKV_PROT_EXEC, 0x22, &m->anon_file_info_, 0, -1);
    m->addMapping(kCode + 4 * kPage, 2 * kPage, LKV_PROT_READ | LKV_PROT_EXEC, 0x2, &fileA_, 0, -1);
    m->addMapping(kCode + 6 * kPage, 2 * kPage, LKV_PROT_READ | LKV_PROT_EXEC, 0x2, &fileB_, 0, -1);
    // Page 8 read-only data, page 9 writable data: where a switch's table may lie.
    m->addMapping(kData, kPage, LKV_PROT_READ, 0x22, &m->anon_file_info_, 0, -1);
    m->addMapping(kData + kPage, kPage, LKV_PROT_READ | LKV_PROT_WRITE, 0x22, &m->anon_file_info_, 0, -1);
    memset(At(kCode), 0x90, kCodePages * kPage);
    area_ = new zt_TcArea;
    zt_TcDriverGuestEnd();
    gRgnacqWalkEpoch = kRgnacqEpochFirst;
    gRgnacqSamples.count_ = 0;
    gRgnacqSamples.full_ = 0;
    rgnacq_ForgetTableWaits();
  }
  void TearDown() override {
    gRgnacqTransmitter.detach();
    delete area_;
  }

  void Put(uint64_t at, std::initializer_list<uint8_t> bytes) { memcpy(At(at), bytes.begin(), bytes.size()); }
  void Rel32(uint64_t at, uint64_t target) {
    const int32_t rel = int32_t(target - (at + 4));
    memcpy(At(at), &rel, 4);
  }
  // a: add $1,%eax; jmp b        b: dec %ecx; jnz a (the caller's code follows at b + 8).
  void Loop(uint64_t a, uint64_t b) {
    Put(a, {0x83, 0xc0, 0x01, 0xe9});
    Rel32(a + 4, b);
    Put(b, {0xff, 0xc9, 0x0f, 0x85});
    Rel32(b + 4, a);
  }
  tc_BbDescr* Translate(uint64_t pc) {
    int r = -1;
    OnGuestBlock([&] { r = zor_TranslateTrace(pc); });
    EXPECT_EQ(r, 1) << std::hex << pc;
    return tc_FindTraceByHostAddr(tc_TableLookup(pc, 1));
  }
  // Links every exit of `from` that leaves for `to`'s head.
  int Link(tc_BbDescr* from, tc_BbDescr* to) {
    int n = 0;
    const uint64_t head = to->entries()[0].guest_;
    for (uint32_t i = 0; i < from->n_exits_; ++i) {
      tc_LinkNode* x = &from->exits()[i];
      if (x->target_ != nullptr || (qbarm_GaddrRelocTarget(x->reloc_) & ((1ull << 48) - 1)) != head) continue;
      tc_LinkExit(x, to, tc_TableLookup(head, 1));
      ++n;
    }
    return n;
  }
  Region Walk(tc_BbDescr* root, rgnacq_RegionBuilder* b) {
    b->start();
    tsp_AcquireLock(&gAplGuestMmanLock, __FILE__, __LINE__);
    tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
    OnGuestBlock([&] { rgnacq_StartRegionWalk(b, root); });
    tsp_ReleaseLock(&gAplTCAccessLock);
    tsp_ReleaseLock(&gAplGuestMmanLock);
    Region r;
    EXPECT_EQ(ParseRegion(b->data(), b->length(), &r), b->length());
    return r;
  }
  // Every block's bytes are the guest's.
  void ExpectGuestBytes(const Region& r) {
    for (const Block& b : r.blocks)
      EXPECT_EQ(memcmp(b.bytes.data(), At(b.first), b.bytes.size()), 0) << std::hex << b.first;
  }
  static bool Holds(const Region& r, uint64_t head) {
    for (const Block& b : r.blocks)
      if (b.first == head) return true;
    return false;
  }

  zt_TcArea* area_ = nullptr;
  lkv_VmaFileInfo fileA_, fileB_;
};

rgnacq_RegionBuilder gBuilder;

// Exit linking on demand, as the dispatcher's linking entry asks for it, over the same
// fixture: every exit it links leads to the translation the host-address index finds for
// the target's table entry, whether that is the exit's own trace, the one translated right
// after it or one far away; an invalidated target is never linked, and a stale neighbour
// left in the ring after an invalidation is not taken for the new translation.
TEST_F(Profiler, OnDemandLinksLeadWhereTheIndexDoes) {
  const uint64_t a = kCode + 0x100, b = kCode + 0x200, c = kCode + 0x300;
  // a: add $1,%eax; jmp a        b: dec %ecx; jnz c; d: jmp a        c: ret
  // (b's trace follows its jnz into c: it leaves for d)
  Put(a, {0x83, 0xc0, 0x01, 0xe9});
  Rel32(a + 4, a);
  Put(b, {0xff, 0xc9, 0x0f, 0x85});
  Rel32(b + 4, c);
  Put(b + 8, {0xe9});
  Rel32(b + 9, a);
  Put(c, {0xc3});
  tc_BbDescr* ta = Translate(a);
  tc_BbDescr* tb = Translate(b);
  tc_BbDescr* tr = Translate(b + 8);
  ASSERT_TRUE(ta != nullptr && tb != nullptr && tr != nullptr);
  auto linkAll = [&](tc_BbDescr* t) {
    for (uint32_t i = 0; i < t->n_exits_; ++i) {
      tc_LinkNode* x = &t->exits()[i];
      if (x->reloc_.kind == kQbarmPatchCallRecord || x->target_ != nullptr) continue;
      const uintptr_t site = uintptr_t(t->host_code_) + x->reloc_.siteOffset;
      OnGuestBlock([&] { tc_LinkExitOnDemand(site); });
    }
  };
  auto expectAsIndex = [&](tc_BbDescr* t, const char* what) {
    SCOPED_TRACE(what);
    for (uint32_t i = 0; i < t->n_exits_; ++i) {
      tc_LinkNode* x = &t->exits()[i];
      if (x->reloc_.kind == kQbarmPatchCallRecord) continue;
      const uint64_t target = qbarm_GaddrRelocTarget(x->reloc_) & ((1ull << 48) - 1);
      const uint64_t host = tc_TableLookup(target, 1);
      tc_BbDescr* want = host != 0 ? tc_FindTraceByHostAddr(host) : nullptr;
      EXPECT_EQ(x->target_, want) << std::hex << target;
      if (want != nullptr) { EXPECT_TRUE(want->published()); }
    }
  };
  linkAll(ta);
  linkAll(tb);
  expectAsIndex(ta, "first links");
  expectAsIndex(tb, "first links");
  // a's jmp leads into its own trace, b's exit into the translation made right after it.
  bool linkedNext = false;
  for (uint32_t i = 0; i < tb->n_exits_; ++i) linkedNext |= tb->exits()[i].target_ == tr;
  EXPECT_TRUE(linkedNext);
  bool linkedSelf = false;
  for (uint32_t i = 0; i < ta->n_exits_; ++i) linkedSelf |= ta->exits()[i].target_ == ta;
  EXPECT_TRUE(linkedSelf);
  // d's translation is invalidated: its links go, and asking again links nothing.
  OnGuestBlock([&] {
    tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
    tc_UnpublishTrace(tr, 1, 0);
    tsp_ReleaseLock(&gAplTCAccessLock);
  });
  linkAll(tb);
  expectAsIndex(tb, "target invalidated");
  for (uint32_t i = 0; i < tb->n_exits_; ++i) EXPECT_NE(tb->exits()[i].target_, tr);
  // Translated again it lands after the stale record, which still follows b in the ring.
  tc_BbDescr* tr2 = Translate(b + 8);
  ASSERT_NE(tr2, nullptr);
  ASSERT_NE(tr2, tr);
  ASSERT_EQ(tb->next_, tr);
  linkAll(tb);
  expectAsIndex(tb, "translated again");
  bool linkedNew = false;
  for (uint32_t i = 0; i < tb->n_exits_; ++i) linkedNew |= tb->exits()[i].target_ == tr2;
  EXPECT_TRUE(linkedNew);
}

// A loop of two linked translations and a function reached only by a call: the loop is
// one region with every byte of its blocks, the call edge is not followed, and seen from
// the function the call makes its head an entry from outside.
TEST_F(Profiler, RegionFollowsLinksButNotCalls) {
  const uint64_t a = kCode + 0x100, b = kCode + 0x200, f = kCode + 3 * kPage;
  // a: add $1,%eax; jmp b        b: dec %ecx; jnz a; call f; ret
  // f: push %rax; pop %rax; ret   (it moves the stack, so no trace holds it inline)
  Loop(a, b);
  Put(b + 8, {0xe8});
  Rel32(b + 9, f);
  Put(b + 13, {0xc3});
  Put(f, {0x50, 0x58, 0xc3});
  tc_BbDescr* ta = Translate(a);
  tc_BbDescr* tb = Translate(b);
  tc_BbDescr* tf = Translate(f);
  ASSERT_TRUE(ta && tb && tf);
  // The acquisition may carry a's trace on through b: b then links only back to a.
  ASSERT_GE(Link(ta, tb) + Link(tb, ta), 1);
  // f is no leaf to inline: b's call is an exit, linked to f.
  ASSERT_GE(Link(tb, tf), 1);

  Region r = Walk(ta, &gBuilder);
  EXPECT_EQ(r.format, 1u);
  EXPECT_EQ(gBuilder.traceCount_, 2u);
  EXPECT_TRUE(Holds(r, a));
  EXPECT_TRUE(Holds(r, b));
  ExpectGuestBytes(r);
  EXPECT_FALSE(Holds(r, f)) << "a call edge is not part of the caller's region";
  for (const Block& blk : r.blocks) EXPECT_EQ(blk.flags & RGNACQ_RAW_ENTRY, 0u) << std::hex << blk.first;

  Region rf = Walk(tf, &gBuilder);
  EXPECT_EQ(gBuilder.traceCount_, 1u);
  ASSERT_TRUE(Holds(rf, f));
  for (const Block& blk : rf.blocks) {
    if (blk.first == f) {
      EXPECT_EQ(blk.flags, uint32_t(RGNACQ_RAW_ENTRY));
    }
  }
}

// A translation that would carry the code past 0x1E000 bytes stays out whole; the blocks
// of the translations already taken stay.
TEST_F(Profiler, TranslationPastTheCodeLimitIsLeftOutWhole) {
  const uint64_t a = kCode + 0x100, b = kCode + 0x400;
  Loop(a, b);
  Put(b + 8, {0xc3});
  tc_BbDescr* ta = Translate(a);
  tc_BbDescr* tb = Translate(b);
  ASSERT_TRUE(ta && tb);
  // The acquisition may carry a's trace on through b: b then links only back to a.
  ASSERT_GE(Link(ta, tb) + Link(tb, ta), 1);
  Region whole = Walk(ta, &gBuilder);
  const uint32_t total = gBuilder.codeLength();
  uint32_t bytesOfA = 0;
  for (uint32_t i = 0; i < ta->n_ranges_; ++i) bytesOfA += ta->ranges()[i].length_;
  ASSERT_LT(bytesOfA, total);
  // Room for a's bytes and all but one of b's: the boundary itself.
  for (uint32_t spare : {0u, 1u}) {
    gBuilder.start();
    const uint32_t preset = kRgnacqRegionMaxCode - total + 1 - spare;
    memcpy(gBuilder.buffer_ + 12, &preset, 4);
    tsp_AcquireLock(&gAplGuestMmanLock, __FILE__, __LINE__);
    tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
    OnGuestBlock([&] { rgnacq_StartRegionWalk(&gBuilder, ta); });
    tsp_ReleaseLock(&gAplTCAccessLock);
    tsp_ReleaseLock(&gAplGuestMmanLock);
    if (spare == 1) {
      EXPECT_EQ(gBuilder.traceCount_, 2u) << "exactly at the limit both fit";
      EXPECT_EQ(gBuilder.codeLength(), kRgnacqRegionMaxCode);
      continue;
    }
    EXPECT_EQ(gBuilder.traceCount_, 1u);
    EXPECT_EQ(gBuilder.codeLength(), preset + bytesOfA);
    EXPECT_EQ(gBuilder.blockCount(), ta->n_ranges_);
    EXPECT_EQ(gBuilder.length(), 16 + 20 * ta->n_ranges_ + bytesOfA);
  }
  (void)whole;
}

// 61 walks use the epochs 3 to 63; the next comes back to 2: marks left by an old walk with epoch 2 must not
// read as this walk's.
TEST_F(Profiler, EpochWrapClearsTheOldMarksFirst) {
  const uint64_t a = kCode + 0x100, b = kCode + 0x400;
  Loop(a, b);
  Put(b + 8, {0xc3});
  tc_BbDescr* ta = Translate(a);
  tc_BbDescr* tb = Translate(b);
  ASSERT_TRUE(ta && tb);
  // The acquisition may carry a's trace on through b: b then links only back to a.
  ASSERT_GE(Link(ta, tb) + Link(tb, ta), 1);
  for (int walk = 1; walk <= 61; ++walk) {
    Walk(ta, &gBuilder);
    ASSERT_EQ(gRgnacqWalkEpoch, uint32_t(2 + walk));
    ASSERT_EQ(gBuilder.traceCount_, 2u) << walk;
  }
  rgnacq_SetTraceEpoch(tb, 2);  // as an old walk left it
  Region r = Walk(ta, &gBuilder);
  EXPECT_EQ(gRgnacqWalkEpoch, 2u);
  EXPECT_EQ(gBuilder.traceCount_, 2u);
  EXPECT_TRUE(Holds(r, b));
}

// The walk epoch shares the trace record's word with the cache's own fields, and is rewritten
// while the translation is installed: every epoch up to the largest, set on a plain
// translation and on a content variant of the same head, leaves each what it was installed as.
TEST_F(Profiler, TheWalkEpochLeavesTheRecordsOtherFieldsAlone) {
  const uint64_t a = kCode + 0x100, b = kCode + 0x400;
  Loop(a, b);
  Put(b + 8, {0xc3});
  tc_BbDescr* plain = Translate(a);
  ASSERT_TRUE(plain);
  static zt_TcTrace t;
  ASSERT_TRUE(t.Translate(a, 8));  // add $1,%eax; jmp b
  ASSERT_EQ(t.Install(0, 1, nullptr, 0, nullptr, true, kTcW40Variant), 1);
  tc_BbDescr* variant = gTranslationCache.area(0).tail_;
  ASSERT_NE(variant, plain);
  struct Fields {
    uint32_t async, pages, mode;
    bool checked, wide, variant, published;
    bool operator==(const Fields&) const = default;
  };
  auto fields = [](const tc_BbDescr* r) {
    return Fields{r->asyncCount(), r->pageCount(), r->mode(), r->checked(), r->wideAsync(), r->variant(), r->published()};
  };
  EXPECT_FALSE(plain->variant());
  EXPECT_TRUE(variant->variant());
  for (tc_BbDescr* r : {plain, variant}) {
    const Fields before = fields(r);
    for (uint32_t epoch : {kTcW40EpochMask, 0u, kRgnacqEpochDumped, kTcW40EpochMask - 1, kTcW40EpochMask}) {
      rgnacq_SetTraceEpoch(r, epoch);
      EXPECT_EQ(rgnacq_TraceEpoch(r), epoch);
      EXPECT_TRUE(fields(r) == before) << "epoch " << epoch << (r == variant ? " on the variant" : " on the plain one");
    }
  }
}

// A switch's dispatch, in the shapes compilers emit, reaches its cases through a table, not
// through links: the walk reads the table when it lies in read-only memory and the index is
// bounded, and takes the translations of its entries (each case once, however many entries
// name it; a case never run has no translation and stays out). A table of offsets whose base
// register was set before the loop is found through the lea that set it. A table in writable memory is
// not read, nor one whose index has no bound; the entry past the bound names a translated
// block that must stay out.
TEST_F(Profiler, WalkFollowsABoundedJumpTableInReadOnlyMemory) {
  const uint64_t d = kCode + 0x100, cases = kCode + 0x800, past = kCode + 0x900;
  struct Shape {
    const char* name;
    std::vector<uint8_t> code;  // the dispatch; TTTT: the table's address, d + 0x40: default
    bool pic;                   // 4-byte offsets from the table, else 8-byte addresses
    std::vector<uint8_t> before = {};  // code that ends at d, outside the dispatch's trace
  };
  // Every shape ends in ret at the default, d + 0x40.
  const Shape shapes[] = {
      // cmp $3,%eax; ja d+0x40; jmp *T(,%rax,8)
      {"absolute", {0x83, 0xf8, 0x03, 0x0f, 0x87, 0, 0, 0, 0, 0xff, 0x24, 0xc5, 'T', 'T', 'T', 'T'}, false},
      // cmp $3,%eax; ja d+0x40; lea T(%rip),%rdx; movslq (%rdx,%rax,4),%rax; add %rdx,%rax; jmp *%rax
      {"pic",
       {0x83, 0xf8, 0x03, 0x0f, 0x87, 0, 0, 0, 0, 0x48, 0x8d, 0x15, 'R', 'R', 'R', 'R', 0x48, 0x63, 0x04, 0x82, 0x48,
        0x01, 0xd0, 0xff, 0xe0},
       true},
      // and $3,%eax; mov T(,%rax,8),%rax; jmp *%rax
      {"masked", {0x83, 0xe0, 0x03, 0x48, 0x8b, 0x04, 0xc5, 'T', 'T', 'T', 'T', 0xff, 0xe0}, false},
      // cmp $3,%eax; jbe on; ret; on: jmp *T(,%rax,8) -- the trace goes on along the taken side
      {"taken", {0x83, 0xf8, 0x03, 0x0f, 0x86, 1, 0, 0, 0, 0xc3, 0xff, 0x24, 0xc5, 'T', 'T', 'T', 'T'}, false},
      // cmpw $3,(%rsi); ja d+0x40; movzwl (%rsi),%eax; lea T(%rip),%rdx; movslq (%rdx,%rax,4),%rax;
      // add %rdx,%rax; jmp *%rax -- the bound is the compared memory's
      {"memory",
       {0x66, 0x83, 0x3e, 0x03, 0x0f, 0x87, 0, 0, 0, 0, 0x0f, 0xb7, 0x06, 0x48, 0x8d, 0x15, 'R', 'R', 'R', 'R', 0x48,
        0x63, 0x04, 0x82, 0x48, 0x01, 0xd0, 0xff, 0xe0},
       true},
      // lea T(%rip),%rsi; nop before the loop, then at d: cmp $3,%eax; ja d+0x40;
      // movslq (%rsi,%rax,4),%rax; add %rsi,%rax; jmp *%rax -- the base made on the way in
      {"hoisted",
       {0x83, 0xf8, 0x03, 0x0f, 0x87, 0, 0, 0, 0, 0x48, 0x63, 0x04, 0x86, 0x48, 0x01, 0xf0, 0xff, 0xe0},
       true,
       {0x48, 0x8d, 0x35, 'R', 'R', 'R', 'R', 0x90}},
  };
  for (const Shape& shape : shapes) {
    for (const uint64_t table : {kData, kData + kPage}) {
      const bool readOnly = table == kData;
      SCOPED_TRACE(std::string(shape.name) + (readOnly ? " read-only" : " writable"));
      Profiler::TearDown();
      Profiler::SetUp();
      std::vector<uint8_t> all = shape.before;
      all.insert(all.end(), shape.code.begin(), shape.code.end());
      const uint64_t start = d - shape.before.size();
      for (size_t i = 0; i + 4 <= all.size(); ++i) {
        if (all[i] == 'T') {
          const uint32_t t = uint32_t(table);
          memcpy(&all[i], &t, 4);
        } else if (all[i] == 'R') {
          const int32_t rel = int32_t(table - (start + i + 4));
          memcpy(&all[i], &rel, 4);
        }
      }
      memcpy(At(start), all.data(), all.size());
      const std::vector<uint8_t> code(all.begin() + shape.before.size(), all.end());
      for (size_t i = 0; i + 6 <= code.size(); ++i)
        if (code[i] == 0x0f && code[i + 1] == 0x87) Rel32(d + i + 2, d + 0x40);
      Put(d + 0x40, {0xc3});
      // Entries 0 and 2 name case 0, 1 names case 1, 3 names case 2 (never run); entry 4,
      // past the bound, names a block that has run.
      const uint64_t targets[5] = {cases, cases + 0x40, cases, cases + 0x80, past};
      for (uint32_t k = 0; k < 5; ++k) {
        if (shape.pic) {
          const int32_t off = int32_t(targets[k] - table);
          memcpy(At(table + 4 * k), &off, 4);
        } else {
          memcpy(At(table + 8 * k), &targets[k], 8);
        }
      }
      for (uint64_t c : {cases, cases + 0x40, cases + 0x80, past}) Put(c, {0x83, 0xc1, 0x01, 0xc3});  // add $1,%ecx; ret
      tc_BbDescr* td = Translate(d);
      ASSERT_NE(Translate(cases), nullptr);
      ASSERT_NE(Translate(cases + 0x40), nullptr);
      ASSERT_NE(Translate(past), nullptr);
      ASSERT_NE(td, nullptr);
      // A dispatch whose trace stopped at the range check goes on in a translation of its
      // own, linked from the check's: the bound is then learnt from the check's translation.
      bool held = false;
      for (uint32_t i = 0; i < td->n_ranges_; ++i) {
        const tc_BlockRange& r = td->ranges()[i];
        held |= r.kind_ != 4 && r.start_ + r.length_ == d + code.size();
      }
      uint32_t traces = 1;
      if (!held) {
        uint64_t tailAt = 0;
        for (uint32_t i = 0; i < td->n_exits_; ++i) {
          const uint64_t to = qbarm_GaddrRelocTarget(td->exits()[i].reloc_) & ((1ull << 48) - 1);
          if (to > d && to < d + code.size()) tailAt = to;
        }
        ASSERT_NE(tailAt, 0u) << "the dispatch leaves for no tail of its own";
        tc_BbDescr* tail = Translate(tailAt);
        ASSERT_NE(tail, nullptr);
        ASSERT_GE(Link(td, tail), 1);
        ++traces;
      }
      Region r = Walk(td, &gBuilder);
      ExpectGuestBytes(r);
      EXPECT_EQ(Holds(r, cases), readOnly);
      EXPECT_EQ(Holds(r, cases + 0x40), readOnly);
      EXPECT_FALSE(Holds(r, cases + 0x80)) << "a case never run has no translation";
      EXPECT_FALSE(Holds(r, past)) << "the entry past the bound was read";
      EXPECT_EQ(gBuilder.traceCount_, traces + (readOnly ? 2u : 0u));
      // The dispatch is entered from outside (the interpreter comes back to it from code the
      // region does not hold); the cases are not.
      for (const Block& blk : r.blocks) {
        if (blk.first == d) { EXPECT_EQ(blk.flags & RGNACQ_RAW_ENTRY, readOnly ? uint32_t(RGNACQ_RAW_ENTRY) : 0u); }
        else if (blk.first >= cases) { EXPECT_EQ(blk.flags & RGNACQ_RAW_ENTRY, 0u) << "a case is no entry " << std::hex << blk.first; }
      }
      // The table read, its bound's entries and no more, comes along as a block of its own
      // that is never decoded; one that was not read does not.
      uint32_t tables = 0;
      for (const Block& blk : r.blocks) {
        if ((blk.flags & RGNACQ_RAW_TABLE) == 0) continue;
        ++tables;
        EXPECT_EQ(blk.first, table);
        EXPECT_EQ(blk.last - blk.first + 1, 4u * (shape.pic ? 4 : 8));
        // Fixed: the walk takes tables from read-only private memory only.
        EXPECT_EQ(blk.flags, RGNACQ_RAW_PHANTOM | RGNACQ_RAW_TABLE | RGNACQ_RAW_FIXED);
      }
      EXPECT_EQ(tables, readOnly ? 1u : 0u);
    }
  }
}

// An interpreter's dispatch, a computed goto over its opcodes: 256 entries naming 128 cases,
// more than a region's jump compares with, in the order of the opcodes rather than of their
// use. The walk takes the cases that have run wherever they lie in the table, in table order
// up to that limit, and no case that has not run. Where a case ends in a jump through the
// same table (a threaded interpreter's, whose cases each dispatch the next), the cases are
// entered from outside too: block code of the cases the region leaves out jumps to them.
TEST_F(Profiler, WalkTakesTheRunCasesOfATableWithMoreCasesThanItCompares) {
  const uint64_t d = kCode + 0x100, cases = kCode + 0x800;
  constexpr uint32_t kCases = 128, kThreaded = 5;
  static_assert(kCases > kRgnacqMaxTableTargets, "the table must name more cases than a jump compares with");
  struct Run {
    const char* name;
    uint32_t first, count;  // the cases run: first .. first + count - 1
    uint32_t held;          // the first ones held, in table order
    bool threaded;          // case kThreaded, a dispatch of its own, run as well
    uint32_t room = kRgnacqRegionMaxCode;  // the region's code limit
    bool paired = false;    // each case named by two entries side by side (the first 128)
  };
  // Room for the dispatch, the table's bytes and one case: the cases left out are not waited
  // for, since no later profile makes room for them.
  constexpr uint32_t kOneCase = 13 + 256 * 8 + 4;
  for (const Run run : {Run{"late in the table", 100, 3, 3, false}, Run{"the last", kCases - 1, 1, 1, false},
                        Run{"more than compared", 40, 70, kRgnacqMaxTableTargets, false},
                        Run{"threaded", 100, 3, 3, true}, Run{"past the code limit", 100, 3, 1, false, kOneCase},
                        Run{"named twice in a row", 20, 70, kRgnacqMaxTableTargets, false, kRgnacqRegionMaxCode, true}}) {
    SCOPED_TRACE(run.name);
    Profiler::TearDown();
    Profiler::SetUp();
    // movzbl %al,%eax; mov T(,%rax,8),%rax; jmp *%rax
    const uint32_t table = uint32_t(kData);
    const std::initializer_list<uint8_t> dispatch = {0x0f, 0xb6, 0xc0, 0x48, 0x8b, 0x04, 0xc5, 0, 0, 0, 0, 0xff, 0xe0};
    Put(d, dispatch);
    memcpy(At(d + 7), &table, 4);
    for (uint64_t k = 0; k < 256; ++k) {
      const uint64_t c = cases + 0x10 * (run.paired ? k / 2 : k % kCases);
      memcpy(At(kData + 8 * k), &c, 8);
    }
    for (uint64_t k = 0; k < kCases; ++k) Put(cases + 0x10 * k, {0x83, 0xc1, 0x01, 0xc3});  // add $1,%ecx; ret
    const uint64_t threaded = cases + 0x10 * kThreaded;
    Put(threaded, {0x83, 0xc1, 0x01});  // add $1,%ecx, then the dispatch
    Put(threaded + 3, dispatch);
    memcpy(At(threaded + 10), &table, 4);
    tc_BbDescr* td = Translate(d);
    ASSERT_NE(td, nullptr);
    for (uint32_t k = run.first; k < run.first + run.count; ++k) ASSERT_NE(Translate(cases + 0x10 * k), nullptr) << k;
    if (run.threaded) {
      ASSERT_NE(Translate(threaded), nullptr);
    }
    gBuilder.start();
    gBuilder.codeLimit_ = run.room;
    tsp_AcquireLock(&gAplGuestMmanLock, __FILE__, __LINE__);
    tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
    OnGuestBlock([&] { rgnacq_StartRegionWalk(&gBuilder, td); });
    tsp_ReleaseLock(&gAplTCAccessLock);
    tsp_ReleaseLock(&gAplGuestMmanLock);
    Region r;
    ASSERT_EQ(ParseRegion(gBuilder.data(), gBuilder.length(), &r), gBuilder.length());
    ExpectGuestBytes(r);
    const auto held = [&](uint32_t k) { return (k >= run.first && k < run.first + run.held) || (run.threaded && k == kThreaded); };
    for (uint32_t k = 0; k < kCases; ++k) EXPECT_EQ(Holds(r, cases + 0x10 * k), held(k)) << k;
    EXPECT_EQ(gBuilder.traceCount_, 1 + run.held + (run.threaded ? 1 : 0));
    EXPECT_EQ(gBuilder.shortTable_, 0u);
    for (const Block& blk : r.blocks) {
      if (blk.first < cases || blk.first >= cases + 0x10 * kCases) continue;
      EXPECT_EQ(blk.flags & RGNACQ_RAW_ENTRY, run.threaded ? uint32_t(RGNACQ_RAW_ENTRY) : 0u) << std::hex << blk.first;
    }
  }
}

// A switch's dispatch whose region would leave out cases that have run: every such case
// would leave the region at the table's jump for the rest of the run. The walk tells such a
// table; its profile's region waits (at most kRgnacqShortTableWaits profiles) and then goes.
TEST_F(Profiler, RegionWaitsForTheSwitchCasesThatHaveRun) {
  // The dispatch and its cases in one file; a case in another file cannot join the region.
  const uint64_t d = kCode + 4 * kPage + 0x100, cases = kCode + 4 * kPage + 0x800, far = kCode + 6 * kPage + 0x40;
  // and $3,%eax; mov T(,%rax,8),%rax; jmp *%rax
  const uint32_t table = uint32_t(kData);
  Put(d, {0x83, 0xe0, 0x03, 0x48, 0x8b, 0x04, 0xc5, 0, 0, 0, 0, 0xff, 0xe0});
  memcpy(At(d + 7), &table, 4);
  auto setUp = [&] {
    for (uint64_t k = 0; k < 4; ++k) {
      const uint64_t c = cases + 0x40 * k;
      memcpy(At(kData + 8 * k), &c, 8);
      Put(c, {0x83, 0xc1, 0x01, 0xc3});  // add $1,%ecx; ret
    }
    Put(far, {0x83, 0xc1, 0x01, 0xc3});
  };
  setUp();
  // Cases with translations before the walk: one the region leaves out leaves the table
  // short; cases never run (no translation) do not.
  struct Case {
    uint32_t translated;
    bool farCase;  // the table's last case moved to the other file
    bool shortTable;
    uint32_t held;
  };
  tc_BbDescr* td = Translate(d);
  ASSERT_NE(td, nullptr);
  for (const Case c : {Case{0, false, false, 0}, Case{1, false, false, 1}, Case{4, false, false, 4},
                       Case{4, true, true, 3}}) {
    SCOPED_TRACE(std::to_string(c.translated) + (c.farCase ? " far" : ""));
    auto caseAt = [&](uint32_t k) { return c.farCase && k == 3 ? far : cases + 0x40 * k; };
    if (c.farCase) memcpy(At(kData + 8 * 3), &far, 8);
    for (uint32_t k = 0; k < c.translated; ++k) {
      if (tc_TableLookup(caseAt(k), 1) == 0) {
        ASSERT_NE(Translate(caseAt(k)), nullptr);
      }
    }
    const Region r = Walk(td, &gBuilder);
    EXPECT_EQ(gBuilder.shortTable_, c.shortTable ? kData : 0u);
    if (c.shortTable) {
      EXPECT_EQ(gBuilder.shortCases_, 4u);
      EXPECT_EQ(gBuilder.shortHeld_, c.held);
    }
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(Holds(r, caseAt(k)), k < c.held) << k;
  }

  // The lookup profiles of the dispatch, one case of four run: cases that never ran (no
  // translation) do not hold the region back; a case that ran but cannot join (the other
  // file) does, for as many profiles as it may, and then the region goes without it.
  for (const bool farRun : {false, true}) {
    SCOPED_TRACE(farRun ? "far case run" : "no other case run");
    Profiler::TearDown();
    Profiler::SetUp();
    Put(d, {0x83, 0xe0, 0x03, 0x48, 0x8b, 0x04, 0xc5, 0, 0, 0, 0, 0xff, 0xe0});
    memcpy(At(d + 7), &table, 4);
    setUp();
    if (farRun) memcpy(At(kData + 8 * 3), &far, 8);
    td = Translate(d);
    ASSERT_NE(td, nullptr);
    ASSERT_NE(Translate(cases), nullptr);
    if (farRun) {
      ASSERT_NE(Translate(far), nullptr);
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    gRgnacqTransmitter.attach(sv[0]);
    for (uint32_t i = 0; farRun && i < kRgnacqShortTableWaits; ++i) {
      OnGuestBlock([&] { rgnacq_ProfileLookup(uint64_t(td->host_code_)); });
      EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_IDLE)) << i;
    }
    OnGuestBlock([&] { rgnacq_ProfileLookup(uint64_t(td->host_code_)); });
    ASSERT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_SENT));
    uint32_t flags = 0;
    const Region r = ReadSentRegion(sv[1], &flags);
    // A lookup's profile does not wait for a payback: its region need not hold a loop.
    EXPECT_EQ(flags, 1u);
    EXPECT_TRUE(Holds(r, d));
    EXPECT_TRUE(Holds(r, cases));
    EXPECT_FALSE(Holds(r, far));
    close(sv[0]);
    close(sv[1]);
  }
}

// A root whose pages lie in two files gives a region of no file: it is sent with an empty
// path. The request carries the mode bit and, a timer profile's region having to gain on the
// block code, the loop requirement; number 0, and the descriptor as built.
TEST_F(Profiler, RootOverTwoFilesIsSentWithAnEmptyPath) {
  // jmp from the last page of file A to the first of file B: one trace over both.
  const uint64_t head = kCode + 6 * kPage - 8;
  Put(head, {0xe9, 0x00, 0x01, 0x00, 0x00});
  Put(head + 5 + 0x100, {0xc3});
  tc_BbDescr* t = Translate(head);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->pageCount(), 2u);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  gRgnacqTransmitter.attach(sv[0]);
  gRgnacqSamples.count_ = 1;
  gRgnacqSamples.samples_[0] = uint64_t(t->host_code_) + 4;
  gRgnacqSamples.full_ = 1;
  OnGuestBlock([] { rgnacq_ProcessProfile(); });
  EXPECT_EQ(gRgnacqSamples.count_, 0u);
  EXPECT_EQ(gRgnacqSamples.full_, 0);
  EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_SENT));
  uint32_t header[4];
  ASSERT_EQ(read(sv[1], header, 16), 16);
  EXPECT_EQ(header[1], 1u | kRgnacqRequestNeedsLoop) << "mode bit and loop requirement";
  EXPECT_EQ(header[2], 0u) << "number";
  EXPECT_EQ(header[3], 0u) << "path length";
  std::vector<uint8_t> payload(header[0]);
  ASSERT_EQ(read(sv[1], payload.data(), payload.size()), ssize_t(payload.size()));
  Region r;
  EXPECT_EQ(ParseRegion(payload.data(), payload.size(), &r), payload.size());
  EXPECT_TRUE(Holds(r, head));
  ExpectGuestBytes(r);
  close(sv[0]);
  close(sv[1]);
}

// The test build's profile at lookups: the timer's samples are ignored, every third lookup
// profiles the translation it found, whose head the region marks as entered from outside,
// and the reply to the region sent (a refusal waiting on the socket) is read before the
// profile returns.
TEST_F(Profiler, EveryNthLookupProfilesItsTranslationAndAwaitsTheReply) {
  const uint64_t head = kCode + 4 * kPage;
  Put(head, {0xc3});
  tc_BbDescr* t = Translate(head);
  ASSERT_TRUE(t);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  gRgnacqTransmitter.attach(sv[0]);
  const uint32_t refusal[3] = {0, 0, 0};  // empty image, ranges and code blocks
  ASSERT_EQ(write(sv[1], refusal, sizeof refusal), ssize_t(sizeof refusal));
  option_StringEntry& useOpt = gOptionStrings[OPTION_ID_use_opt];
  strcpy(useOpt.value, "zoropt");
  useOpt.set = true;
  gOptionInts[OPTION_ID_rgnacq_sample_lookups] = {gOptionInts[OPTION_ID_rgnacq_sample_lookups].name, true, 3};
  gOptionBools[OPTION_ID_rgnacq_wait_reply].value = true;
  EXPECT_FALSE(rgnacq_TakeSample(uint64_t(t->host_code_)));
  EXPECT_FALSE(rgnacq_TakeSample(uint64_t(t->host_code_)));
  EXPECT_EQ(gRgnacqSamples.count_, 0u);
  int first = 0;
  while (!rgnacq_LookupSampled() && first < 3) ++first;
  EXPECT_LT(first, 3);
  EXPECT_FALSE(rgnacq_LookupSampled());
  EXPECT_FALSE(rgnacq_LookupSampled());
  EXPECT_TRUE(rgnacq_LookupSampled());
  OnGuestBlock([&] { rgnacq_ProfileLookup(uint64_t(t->host_code_)); });
  EXPECT_EQ(gRgnacqSamples.full_, 0);
  EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_IDLE)) << "the reply was read";
  EXPECT_TRUE(gRgnacqTransmitter.isRefusedRoot(head));
  const Region r = ReadSentRegion(sv[1]);
  ASSERT_TRUE(Holds(r, head));
  // The dispatcher enters the root from outside: the region gets an entry there.
  for (const Block& blk : r.blocks) {
    if (blk.first != head) continue;
    EXPECT_EQ(blk.flags & RGNACQ_RAW_ENTRY, uint32_t(RGNACQ_RAW_ENTRY));
  }
  // Code outside the ordinary translations is never profiled.
  OnGuestBlock([&] { rgnacq_ProfileLookup(uint64_t(area_->code()) + 8); });
  EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_IDLE));
  gOptionInts[OPTION_ID_rgnacq_sample_lookups].set = false;
  gOptionBools[OPTION_ID_rgnacq_wait_reply].value = false;
  useOpt.set = false;
  close(sv[0]);
  close(sv[1]);
}

// A timer's profile sends a region only while what the link's regions cost the optimizer
// stays within the process's budget: with the budget spent, nothing goes and the buffer is
// emptied; on a new link the same sample is sent, and its cost is counted.
TEST_F(Profiler, TimerProfileSendsOnlyWithinTheCompileBudget) {
  const uint64_t head = kCode + 4 * kPage;
  Put(head, {0xc3});
  tc_BbDescr* t = Translate(head);
  ASSERT_TRUE(t);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  for (const bool spent : {true, false}) {
    gRgnacqTransmitter.attach(sv[0]);
    EXPECT_EQ(gRgnacqTransmitter.sentWork(), 0u) << "a new link starts with the whole budget";
    if (spent) gRgnacqTransmitter.addSentWork(uint64_t(1) << 62);
    gRgnacqSamples.count_ = 1;
    gRgnacqSamples.samples_[0] = uint64_t(t->host_code_);
    gRgnacqSamples.full_ = 1;
    OnGuestBlock([] { rgnacq_ProcessProfile(); });
    EXPECT_EQ(gRgnacqSamples.full_, 0);
    EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(spent ? RGNACQ_LINK_IDLE : RGNACQ_LINK_SENT)) << spent;
    if (!spent) {
      EXPECT_GT(gRgnacqTransmitter.sentWork(), 0u);
      const Region r = ReadSentRegion(sv[1]);
      EXPECT_TRUE(Holds(r, head));
    }
  }
  close(sv[0]);
  close(sv[1]);
}

// A sample the slot holds is taken when a reply frees the link: the slot is marked full,
// so that a tick in between keeps it; an empty slot or one a tick found full is not.
TEST_F(Profiler, AStoredSampleIsTakenWhenAReplyFreesTheLink) {
  const uint64_t pc = uint64_t(area_->code()) + 16;
  EXPECT_FALSE(rgnacq_SampleWaiting(false));
  EXPECT_FALSE(rgnacq_TakeSample(pc));
  EXPECT_EQ(gRgnacqSamples.count_, 1u);
  EXPECT_TRUE(rgnacq_SampleWaiting(false));
  EXPECT_EQ(gRgnacqSamples.full_, 1);
  EXPECT_FALSE(rgnacq_TakeSample(pc + 4));
  EXPECT_EQ(gRgnacqSamples.samples_[0], pc);
  EXPECT_FALSE(rgnacq_SampleWaiting(false));
  gRgnacqSamples.count_ = 0;
  gRgnacqSamples.full_ = 0;
  // The tick's own way: the tick that fills the buffer raises the event.
  EXPECT_FALSE(rgnacq_TakeSample(pc));
  EXPECT_TRUE(rgnacq_TakeSample(pc + 4));
  EXPECT_FALSE(rgnacq_SampleWaiting(false));
}

// After an installed region, a waiting sample in a translation the region's guest ranges
// meet is dropped and the buffer emptied; one elsewhere, or after a refusal, is taken.
TEST_F(Profiler, AWaitingSampleInCodeTheNewRegionCoversIsDropped) {
  const uint64_t covered = kCode + 6 * kPage, elsewhere = kCode + 7 * kPage;
  Put(covered, {0x90, 0xc3});
  Put(elsewhere, {0xc3});
  tc_BbDescr* in = Translate(covered);
  tc_BbDescr* out = Translate(elsewhere);
  ASSERT_TRUE(in && out);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  gRgnacqTransmitter.attach(sv[0]);
  // A reply whose region covers the second byte of the first translation's code.
  struct {
    uint32_t image, ranges;
    rgnacq_GuestRange range;
    uint32_t code;
  } __attribute__((packed)) reply{0, 24, {covered + 1, covered + 1, 0, 0}, 0};
  ASSERT_EQ(write(sv[1], &reply, sizeof reply), ssize_t(sizeof reply));
  gRgnacqTransmitter.setState(RGNACQ_LINK_WAITING);
  EXPECT_EQ(gRgnacqTransmitter.receiveRegionResult(), RGNACQ_REPLY_NOT_ADDED);
  auto wait = [](tc_BbDescr* t, bool added) {
    gRgnacqSamples.count_ = 1;
    gRgnacqSamples.full_ = 0;
    gRgnacqSamples.samples_[0] = uint64_t(t->host_code_);
    return rgnacq_SampleWaiting(added);
  };
  EXPECT_FALSE(wait(in, true));
  EXPECT_EQ(gRgnacqSamples.count_, 0u);
  EXPECT_EQ(gRgnacqSamples.full_, 0);
  EXPECT_TRUE(wait(in, false));
  EXPECT_EQ(gRgnacqSamples.full_, 1);
  EXPECT_TRUE(wait(out, true));
  EXPECT_EQ(gRgnacqSamples.full_, 1);
  gRgnacqSamples.count_ = 0;
  gRgnacqSamples.full_ = 0;
  close(sv[0]);
  close(sv[1]);
}

// A timer's profile sends a region only once the samples have seen its code run as long as
// pays, at the gain compiled code is hoped to bring, for compiling it: a part per region, a
// part per guest byte. The 161 guest bytes here want more than one 10 ms sample, so the
// first profiles send nothing.
// The process has used enough processor time first that the compile budget does not decide.
TEST_F(Profiler, TimerProfileWaitsUntilTheRegionHasRunLongEnoughToPayForItself) {
  const uint64_t head = kCode + 4 * kPage;
  std::vector<uint8_t> code;
  for (int i = 0; i < 40; ++i) code.insert(code.end(), {0x48, 0x83, 0xc0, 0x01});  // add $1,%rax
  code.push_back(0xc3);
  memcpy(At(head), code.data(), code.size());
  tc_BbDescr* t = Translate(head);
  ASSERT_TRUE(t);
  uint32_t bytes = 0;
  for (uint32_t i = 0; i < t->n_ranges_; ++i) bytes += t->ranges()[i].length_;
  ASSERT_EQ(bytes, 161u);
  // Only the first region's cost holds the optimizer's start; every region pays its fixed part.
  EXPECT_EQ(rgnacq_CompileNs(bytes, true) - rgnacq_CompileNs(bytes, false), kRgnacqOptimizerStartNs);
  EXPECT_EQ(rgnacq_PaybackNs(0), kRgnacqCompileNsPerRegion * kRgnacqHopedGainShare);
  const uint32_t rounds = uint32_t((rgnacq_PaybackNs(bytes) + kRgnacqTickNs - 1) / kRgnacqTickNs);
  ASSERT_GE(rounds, 2u);
  ASSERT_LE(rounds, 8u);
  for (timespec ts{};;) {
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    if (uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec) > 8 * rounds * kRgnacqTickNs) break;
  }
  gRgnacqHistory = {};
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  gRgnacqTransmitter.attach(sv[0]);
  for (uint32_t round = 1; round <= rounds; ++round) {
    gRgnacqSamples.count_ = 1;
    gRgnacqSamples.samples_[0] = uint64_t(t->host_code_) + 4 * (round % 8 + 1);
    gRgnacqSamples.full_ = 1;
    OnGuestBlock([] { rgnacq_ProcessProfile(); });
    EXPECT_EQ(gRgnacqSamples.full_, 0);
    EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(round < rounds ? RGNACQ_LINK_IDLE : RGNACQ_LINK_SENT)) << round;
  }
  const Region r = ReadSentRegion(sv[1]);
  EXPECT_TRUE(Holds(r, head));
  close(sv[0]);
  close(sv[1]);
}

// A profile whose two samples both lie in code the walk from their winner reaches is sure of
// it: the region pays at a quarter of the hoped factor and is sent at once, where the hoped
// factor wants three profiles' samples. One of whose samples lies in a translation the walk
// does not reach is not, nor is one whose buffer holds a single sample (the test above): the
// profile's other translation is tried then, a lone return its one sample pays for. A
// later region (one was sent before on the link) is sure only while its code took at least
// half of the history's samples (`elsewhere` samples of code outside it came before) and the
// profile's two samples alone pay for it at the quarter factor: a larger loop's region, which
// the history (`before` samples in it) pays for only at the quarter factor, is sent sure as the
// first region and waits as a later one.
TEST_F(Profiler, ProfileWhollyInTheRegionPaysAtAQuarterOfTheFactor) {
  const uint64_t head = kCode + 4 * kPage, other = kCode + 6 * kPage, large = kCode + 4 * kPage + 0x400;
  std::vector<uint8_t> code, longer;
  for (int i = 0; i < 40; ++i) code.insert(code.end(), {0x48, 0x83, 0xc0, 0x01});  // add $1,%rax
  code.push_back(0xc3);
  for (int i = 0; i < 200; ++i) longer.insert(longer.end(), {0x48, 0x83, 0xc0, 0x01});
  longer.push_back(0xc3);
  memcpy(At(head), code.data(), code.size());
  memcpy(At(large), longer.data(), longer.size());
  Put(other, {0xc3});
  tc_BbDescr* t = Translate(head);
  tc_BbDescr* u = Translate(other);
  tc_BbDescr* w = Translate(large);
  ASSERT_TRUE(t && u && w);
  // Of two samples in two translations the lower one wins: the loop, not the lone return.
  ASSERT_LT(uint64_t(t->host_code_), uint64_t(u->host_code_));
  // A translation ends before the larger loop does: the rest is a second one, which the walk
  // reaches through the first's exit.
  uint32_t largeBytes = 0;
  for (uint32_t i = 0; i < w->n_ranges_; ++i) largeBytes += w->ranges()[i].length_;
  ASSERT_LT(largeBytes, longer.size());
  ASSERT_TRUE(Translate(large + largeBytes));
  largeBytes = uint32_t(longer.size());
  const uint32_t bytes = 161;
  ASSERT_GT(rgnacq_PaybackNs(bytes), 2 * kRgnacqTickNs) << "the hoped factor wants more than one profile";
  ASSERT_EQ(rgnacq_SurePaybackFactor(kRgnacqHopedGainShare), kRgnacqHopedGainShare / 4);
  ASSERT_LE(rgnacq_CompileNs(bytes, false) * rgnacq_SurePaybackFactor(kRgnacqHopedGainShare), 2 * kRgnacqTickNs);
  // The larger loop: more than a profile pays at the quarter factor, four samples do, and not
  // at the hoped factor.
  const uint64_t largeSure = rgnacq_CompileNs(largeBytes, false) * rgnacq_SurePaybackFactor(kRgnacqHopedGainShare);
  ASSERT_GT(largeSure, 2 * kRgnacqTickNs) << largeBytes;
  ASSERT_LE(largeSure, 4 * kRgnacqTickNs) << largeBytes;
  ASSERT_GT(rgnacq_PaybackNs(largeBytes), 4 * kRgnacqTickNs) << largeBytes;
  for (timespec ts{};;) {
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    if (uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec) > 8 * kRgnacqHopedGainShare * rgnacq_CompileNs(largeBytes, true)) break;
  }
  const struct {
    const char* what;
    tc_BbDescr* loop;    // where the profile's first sample lies
    tc_BbDescr* second;  // and its second
    bool later;  // a region was sent before on the link
    uint32_t elsewhere;
    uint32_t before;
    uint64_t sent;  // the root of the region sent, 0 for none
  } cases[] = {
      {"both samples in the loop", t, t, false, 0, 0, head},
      {"one sample where the walk does not go", t, u, false, 0, 0, other},
      {"a later region with the whole history", t, t, true, 0, 0, head},
      {"a later region with half the history", t, t, true, 2, 0, head},
      {"a later region with less than half the history", t, t, true, 3, 0, 0},
      {"a later region, one sample where the walk does not go", t, u, true, 0, 0, other},
      {"the larger loop, the first region", w, w, false, 0, 2, large},
      {"the larger loop, a later region", w, w, true, 0, 2, 0},
  };
  for (const auto& c : cases) {
    gRgnacqHistory = {};
    gRgnacqHistory.overflows_ = gTranslationCache.overflows();
    uint32_t n = 0;
    for (uint32_t i = 0; i < c.elsewhere; ++i) gRgnacqHistory.pcs_[n++] = uint64_t(u->host_code_);
    for (uint32_t i = 0; i < c.before; ++i) gRgnacqHistory.pcs_[n++] = uint64_t(c.loop->host_code_) + 4;
    gRgnacqHistory.count_ = gRgnacqHistory.next_ = n;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    gRgnacqTransmitter.attach(sv[0]);
    if (c.later) gRgnacqTransmitter.addSentWork(1);
    gRgnacqSamples.count_ = 2;
    gRgnacqSamples.samples_[0] = uint64_t(c.loop->host_code_) + 4;
    gRgnacqSamples.samples_[1] = uint64_t(c.second->host_code_) + (c.second == c.loop ? 8 : 0);
    gRgnacqSamples.full_ = 1;
    OnGuestBlock([] { rgnacq_ProcessProfile(); });
    EXPECT_EQ(gRgnacqSamples.full_, 0) << c.what;
    EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(c.sent != 0 ? RGNACQ_LINK_SENT : RGNACQ_LINK_IDLE)) << c.what;
    if (gRgnacqTransmitter.state() == RGNACQ_LINK_SENT) {
      const Region r = ReadSentRegion(sv[1]);
      EXPECT_TRUE(Holds(r, c.sent)) << c.what;
      if (c.sent == other) {
        EXPECT_FALSE(Holds(r, head)) << c.what;
      }
    }
    gRgnacqTransmitter.detach();
    close(sv[0]);
    close(sv[1]);
  }
}

// Of a profile's two samples in two translations, the region grows from the one the history
// saw running more; the lower address (the code translated first) only where the history
// does not tell them apart. A root zoropt refused before gives way to the other translation,
// which is sent in its place, where it once spent the profile.
TEST_F(Profiler, ProfileWinnerIsTheOneTheHistorySawMoreAndCanGoOut) {
  const uint64_t low = kCode + 4 * kPage, high = kCode + 6 * kPage;
  Put(low, {0xc3});
  Put(high, {0xc3});
  tc_BbDescr* a = Translate(low);
  tc_BbDescr* b = Translate(high);
  ASSERT_TRUE(a && b);
  ASSERT_LT(uint64_t(a->host_code_), uint64_t(b->host_code_));
  for (timespec ts{};;) {
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    if (uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec) > 8 * kRgnacqHopedGainShare * rgnacq_CompileNs(1, true)) break;
  }
  const struct {
    const char* what;
    uint32_t inLow, inHigh;  // the history's samples before the profile's
    bool lowRefused;
    uint64_t sent;
  } cases[] = {
      {"no history: the lower address", 0, 0, false, low},
      {"as often in both: the lower address", 2, 2, false, low},
      {"the history saw the higher one more", 1, 2, false, high},
      {"the history saw the lower one more", 2, 1, false, low},
      {"the lower one's root was refused", 2, 0, true, high},
  };
  option_StringEntry& useOpt = gOptionStrings[OPTION_ID_use_opt];
  strcpy(useOpt.value, "zoropt");
  useOpt.set = true;
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    gRgnacqTransmitter.attach(sv[0]);
    gRgnacqTransmitter.clearRefusedRoots();
    if (c.lowRefused) {
      // A profile of the lower translation alone, whose region zoropt refuses.
      const uint32_t refusal[3] = {0, 0, 0};  // empty image, ranges and code blocks
      ASSERT_EQ(write(sv[1], refusal, sizeof refusal), ssize_t(sizeof refusal));
      gOptionBools[OPTION_ID_rgnacq_wait_reply].value = true;
      gRgnacqSamples.count_ = 2;
      gRgnacqSamples.samples_[0] = gRgnacqSamples.samples_[1] = uint64_t(a->host_code_);
      gRgnacqSamples.full_ = 1;
      OnGuestBlock([] { rgnacq_ProcessProfile(); });
      gOptionBools[OPTION_ID_rgnacq_wait_reply].value = false;
      ASSERT_TRUE(gRgnacqTransmitter.isRefusedRoot(low)) << c.what;
      ASSERT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_IDLE)) << c.what;
      ASSERT_TRUE(Holds(ReadSentRegion(sv[1]), low)) << c.what;
    }
    gRgnacqHistory = {};
    gRgnacqHistory.overflows_ = gTranslationCache.overflows();
    uint32_t n = 0;
    for (uint32_t i = 0; i < c.inLow; ++i) gRgnacqHistory.pcs_[n++] = uint64_t(a->host_code_);
    for (uint32_t i = 0; i < c.inHigh; ++i) gRgnacqHistory.pcs_[n++] = uint64_t(b->host_code_);
    gRgnacqHistory.count_ = gRgnacqHistory.next_ = n;
    gRgnacqSamples.count_ = 2;
    gRgnacqSamples.samples_[0] = uint64_t(b->host_code_);
    gRgnacqSamples.samples_[1] = uint64_t(a->host_code_);
    gRgnacqSamples.full_ = 1;
    OnGuestBlock([] { rgnacq_ProcessProfile(); });
    EXPECT_EQ(gRgnacqSamples.full_, 0) << c.what;
    ASSERT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_SENT)) << c.what;
    const Region r = ReadSentRegion(sv[1]);
    EXPECT_TRUE(Holds(r, c.sent)) << c.what;
    EXPECT_FALSE(Holds(r, c.sent == low ? high : low)) << c.what;
    gRgnacqTransmitter.detach();
    close(sv[0]);
    close(sv[1]);
  }
  gRgnacqTransmitter.clearRefusedRoots();
  useOpt.set = false;
}

// The installed regions' gain, from the ticks their code takes against those their block
// code took before: the payback factor is one over the measured gain (the rest of the
// process running as before), within its bounds, and the hoped one until the regions were
// expected to take enough ticks. Each case watches one region whose block code took `share`
// of the ticks, for a window of 32 ticks, and runs `block` ticks in ordinary translations,
// then `region` in the region's code; `elsewhere` ticks land in region code outside it, and
// `old` in the ordinary translation it was grown from, which goes on running where the
// region is not entered and so counts for it; `runtime` ticks, outside translated code
// (between the block ticks and the region's), are not on the watch's clock.
TEST_F(Profiler, MeasuredGainSetsThePaybackFactor) {
  delete area_;
  zt_TcSizes sizes;
  sizes.area1 = 64 * 1024;
  area_ = new zt_TcArea(sizes);
  const tc_CodeArea& a1 = gTranslationCache.area(1);
  const uint64_t start = uint64_t(a1.start_) + 0x100, end = start + 0x80;
  const uint64_t block = uint64_t(gTranslationCache.area(0).start_) + 0x40;
  const uint64_t old = uint64_t(gTranslationCache.area(0).start_) + 0x1000;
  struct Case {
    const char* what;
    uint32_t shareQ16, block, region, elsewhere, old, runtime, order;  // order 1: the region's ticks first
    uint32_t factor;  // 0: not measured
  } cases[] = {
      {"no faster: as many ticks as before", 32768, 16, 16, 0, 0, 0, 0, kRgnacqPaybackMax},
      {"slower", 32768, 10, 22, 0, 0, 0, 0, kRgnacqPaybackMax},
      {"a quarter faster at half the ticks", 32768, 20, 12, 0, 0, 0, 0, 3},  // (16 - 6) / 4
      {"an eighth of the ticks fewer", 32768, 18, 14, 0, 0, 0, 0, 5},        // (16 - 7) / 2
      {"far faster: the least factor", 32768, 28, 4, 0, 0, 0, 0, kRgnacqPaybackMin},
      {"ticks elsewhere in region code do not count", 32768, 4, 12, 16, 0, 0, 0, 3},
      {"its old translation running on is no gain", 32768, 16, 0, 0, 16, 0, 0, kRgnacqPaybackMax},
      {"a quarter faster, half of it in the old translation", 32768, 20, 6, 0, 6, 0, 0, 3},
      {"the runtime's ticks are not on the clock", 32768, 16, 16, 0, 0, 40, 0, kRgnacqPaybackMax},
      // 32 ticks in block code, then 20 in the region past its window: a gain of all.
      {"past the window", 32768, 32, 20, 0, 0, 0, 0, kRgnacqPaybackMin},
      {"too few expected ticks", 32768, 0, 7, 0, 0, 0, 0, 0},
      // A whole window at an eighth: 4 expected ticks, too few.
      {"a small share needs as many expected ticks", 8192, 28, 4, 0, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    gRgnacqGain = {};
    gRgnacqGain.pendingShareQ16_ = c.shareQ16;
    gRgnacqGain.pendingWindow_ = kRgnacqGainWindowTicks;
    gRgnacqGain.pendingTraceCount_ = 1;
    gRgnacqGain.pendingTraceStart_[0] = old;
    gRgnacqGain.pendingTraceEnd_[0] = old + 0x100;
    rgnacq_WatchInstalledRegion(start, end);
    ASSERT_EQ(gRgnacqGain.count_, 1u) << c.what;
    EXPECT_EQ(gRgnacqGain.pendingShareQ16_, 0u) << c.what;
    auto regionTicks = [&] {
      for (uint32_t i = 0; i < c.region; ++i) rgnacq_CountTick(start + 4 * (i % 32));
    };
    if (c.order == 1) regionTicks();
    for (uint32_t i = 0; i < c.block; ++i) rgnacq_CountTick(block);
    for (uint32_t i = 0; i < c.elsewhere; ++i) rgnacq_CountTick(end + 4);
    for (uint32_t i = 0; i < c.old; ++i) rgnacq_CountTick(old + 0xfc);
    for (uint32_t i = 0; i < c.runtime; ++i) rgnacq_CountTick(0x1000);
    if (c.order == 0) regionTicks();
    EXPECT_EQ(gRgnacqGain.regionTicks_, c.region + c.elsewhere) << c.what;
    EXPECT_EQ(rgnacq_MeasuredPaybackFactor(), c.factor) << c.what;
    EXPECT_EQ(rgnacq_PaybackFactor(), c.factor != 0 ? c.factor : kRgnacqHopedGainShare) << c.what;
    EXPECT_EQ(rgnacq_PaybackNs(0), kRgnacqCompileNsPerRegion * rgnacq_PaybackFactor()) << c.what;
  }
  // A region no share was recorded for (a refusal, a profile without payback) is not
  // watched, nor one that took most of the ticks; a retired window's figures stay in the
  // measurement when its slot is reused.
  gRgnacqGain = {};
  rgnacq_WatchInstalledRegion(start, end);
  EXPECT_EQ(gRgnacqGain.count_, 0u);
  gRgnacqGain.pendingShareQ16_ = 32768 + 1;
  gRgnacqGain.pendingWindow_ = 16;
  rgnacq_WatchInstalledRegion(start, end);
  EXPECT_EQ(gRgnacqGain.count_, 0u);
  gRgnacqGain.pendingShareQ16_ = 32768;
  gRgnacqGain.pendingWindow_ = 16;
  rgnacq_WatchInstalledRegion(start, end);
  for (uint32_t i = 0; i < 16; ++i) rgnacq_CountTick(i % 2 != 0 ? start : block);  // as many as before
  rgnacq_CountTick(block);  // the window is over
  gRgnacqGain.pendingShareQ16_ = 32768;
  gRgnacqGain.pendingWindow_ = 16;
  rgnacq_WatchInstalledRegion(end, end + 0x80);
  EXPECT_EQ(gRgnacqGain.count_, 1u);
  EXPECT_EQ(gRgnacqGain.doneHits_, 8u);
  EXPECT_EQ(rgnacq_MeasuredPaybackFactor(), kRgnacqPaybackMax);
  gRgnacqGain = {};
}

// A timer profile's walk takes a case it reached through a jump table only while the samples
// seen in what it has taken pay for the region's bytes: the root, whose table leads to a case
// the samples never saw, is sent alone as soon as it has paid for itself, not held back for
// ever by the region it would make with the case. The compile budget bounds the bytes too.
TEST_F(Profiler, TimerProfileWalkStopsWhereTheRegionCouldNoLongerPay) {
  const uint64_t head = kCode + 4 * kPage, next = head + 0x400;
  std::vector<uint8_t> code;
  for (int i = 0; i < 40; ++i) code.insert(code.end(), {0x48, 0x83, 0xc1, 0x01});  // add $1,%rcx
  // and $3,%eax; mov T(,%rax,8),%rax; jmp *%rax
  code.insert(code.end(), {0x83, 0xe0, 0x03, 0x48, 0x8b, 0x04, 0xc5, 0, 0, 0, 0, 0xff, 0xe0});
  const uint32_t table = uint32_t(kData);
  memcpy(&code[code.size() - 6], &table, 4);
  memcpy(At(head), code.data(), code.size());
  for (uint32_t k = 0; k < 4; ++k) memcpy(At(kData + 8 * k), &next, 8);
  std::vector<uint8_t> far;
  for (int i = 0; i < 50; ++i) far.insert(far.end(), {0x48, 0x83, 0xc1, 0x01});  // add $1,%rcx
  far.push_back(0xc3);
  memcpy(At(next), far.data(), far.size());
  tc_BbDescr* t = Translate(head);
  tc_BbDescr* u = Translate(next);
  ASSERT_TRUE(t && u);
  // Without samples to pay for it the case is part of the region the walk builds.
  EXPECT_TRUE(Holds(Walk(t, &gBuilder), next));
  uint32_t bytes = 0;
  for (uint32_t i = 0; i < t->n_ranges_; ++i) bytes += t->ranges()[i].length_;
  const uint32_t rounds = uint32_t((rgnacq_PaybackNs(bytes) + kRgnacqTickNs - 1) / kRgnacqTickNs);
  ASSERT_LT(rounds * kRgnacqTickNs, rgnacq_PaybackNs(bytes + 201)) << "the whole would pay";
  EXPECT_EQ(rgnacq_BytesCompiledWithin(rgnacq_CompileNs(bytes, true), true), bytes);
  EXPECT_EQ(rgnacq_BytesCompiledWithin(rgnacq_CompileNs(bytes, false) - 1, false), bytes - 1);
  for (timespec ts{};;) {
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    if (uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec) > 8 * 4 * rounds * kRgnacqTickNs) break;
  }
  gRgnacqHistory = {};
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  gRgnacqTransmitter.attach(sv[0]);
  // The region that could pay for itself from round `rounds` on holds none of its table's
  // cases: it waits for them (at most kRgnacqShortTableWaits profiles), and goes with the
  // case once the history pays for it too.
  const uint32_t last = rounds + kRgnacqShortTableWaits;
  uint32_t sent = 0;
  for (uint32_t round = 1; round <= last && sent == 0; ++round) {
    gRgnacqSamples.count_ = 1;
    gRgnacqSamples.samples_[0] = uint64_t(t->host_code_) + 4 * (round % 8 + 1);
    gRgnacqSamples.full_ = 1;
    OnGuestBlock([] { rgnacq_ProcessProfile(); });
    if (gRgnacqTransmitter.state() == RGNACQ_LINK_SENT) sent = round;
  }
  EXPECT_GT(sent, rounds) << "sent without the case, which had no samples yet";
  // Nothing to read unless a region was sent.
  if (sent != 0) {
    const Region r = ReadSentRegion(sv[1]);
    EXPECT_TRUE(Holds(r, head));
    EXPECT_TRUE(Holds(r, next));
    EXPECT_GE(sent * kRgnacqTickNs, rgnacq_PaybackNs(bytes + 201)) << "the case joined before the history paid for it";
  }
  close(sv[0]);
  close(sv[1]);
}

// The walk counts a translation's samples in the history sorted by address: the counts must
// be those of the history as recorded, its samples interleaved over several translations and
// code outside them, the profile's own sample among them.
TEST_F(Profiler, HistoryCountsEachTranslationsSamples) {
  const uint64_t heads[] = {kCode + 6 * kPage, kCode + 6 * kPage + 0x100, kCode + 6 * kPage + 0x200};
  std::vector<tc_BbDescr*> ts;
  for (const uint64_t h : heads) {
    Put(h, {0x48, 0x83, 0xc1, 0x01, 0x48, 0x83, 0xc1, 0x02, 0xc3});  // add $1,%rcx; add $2,%rcx; ret
    ts.push_back(Translate(h));
    ASSERT_NE(ts.back(), nullptr);
  }
  gRgnacqHistory = {};
  for (uint32_t i = 0; i < kRgnacqHistorySamples - 1; ++i) {
    // Every third sample in the translation after the last one's, a few outside all of them,
    // each at its own offset, first and last bytes of the code included.
    const tc_BbDescr* t = ts[(i * 7) % 3];
    const uint64_t pc = i % 11 == 0 ? uint64_t(ts[2]->host_code_) + ts[2]->code_len_ + 4 * (i % 5)
                                    : uint64_t(t->host_code_) + (i * 13) % t->code_len_;
    gRgnacqHistory.pcs_[i] = pc;
  }
  gRgnacqHistory.count_ = kRgnacqHistorySamples - 1;
  gRgnacqHistory.next_ = kRgnacqHistorySamples - 1;
  gRgnacqHistory.overflows_ = gTranslationCache.overflows();
  gRgnacqSamples.count_ = 1;
  gRgnacqSamples.samples_[0] = uint64_t(ts[1]->host_code_) + ts[1]->code_len_ - 1;
  gRgnacqSamples.full_ = 1;
  OnGuestBlock([] { rgnacq_ProcessProfile(); });
  ASSERT_EQ(gRgnacqHistory.count_, kRgnacqHistorySamples);
  for (const tc_BbDescr* t : ts) {
    uint32_t expected = 0;
    for (uint32_t i = 0; i < gRgnacqHistory.count_; ++i) expected += t->contains(gRgnacqHistory.pcs_[i]) ? 1 : 0;
    EXPECT_GT(expected, 0u);
    EXPECT_EQ(rgnacq_HistorySamplesIn(t), expected) << std::hex << uint64_t(t->host_code_);
  }
}

// The tick that fills the buffer's last slot keeps its sample and sets the profile event;
// a full buffer takes no more until the profile empties it.
TEST_F(Profiler, TheTickThatFillsTheBufferKeepsItsSample) {
  gOptionInts[OPTION_ID_rgnacq_sample_lookups].set = false;
  for (uint32_t i = 0; i + 1 < kRgnacqSampleSlots; ++i) EXPECT_FALSE(rgnacq_TakeSample(0x1000 + i));
  EXPECT_TRUE(rgnacq_TakeSample(0x2000));
  EXPECT_FALSE(rgnacq_TakeSample(0x3000));
  EXPECT_EQ(gRgnacqSamples.count_, kRgnacqSampleSlots);
  EXPECT_EQ(gRgnacqSamples.samples_[kRgnacqSampleSlots - 1], 0x2000u);
  gRgnacqSamples.count_ = 0;
  gRgnacqSamples.full_ = 0;
}

// No eligible sample: nothing is sent and the buffer is emptied.
TEST_F(Profiler, SampleOutsideEveryTranslationSendsNothing) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  gRgnacqTransmitter.attach(sv[0]);
  gRgnacqSamples.count_ = 1;
  gRgnacqSamples.samples_[0] = uint64_t(area_->code()) + 8;  // the dispatcher's stubs
  gRgnacqSamples.full_ = 1;
  OnGuestBlock([] { rgnacq_ProcessProfile(); });
  EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_IDLE));
  EXPECT_EQ(gRgnacqSamples.full_, 0);
  close(sv[0]);
  close(sv[1]);
}

// The exit dump holds each eligible translation in exactly one descriptor, over more
// regions than there are walk epochs, and leaves no marks behind.
TEST_F(Profiler, ExitDumpHoldsEachTranslationOnce) {
  std::vector<uint64_t> heads;
  // 40 two-translation loops and 30 lone returns: 70 regions, past the epoch wrap.
  for (int i = 0; i < 40; ++i) {
    const uint64_t a = kCode + 0x40 * i, b = kCode + 2 * kPage + 0x40 * i;
    Loop(a, b);
    Put(b + 8, {0xc3});
    heads.push_back(a);
    heads.push_back(b);
  }
  for (int i = 0; i < 30; ++i) {
    const uint64_t r = kCode + 4 * kPage + 0x40 * i;
    Put(r, {0xc3});
    heads.push_back(r);
  }
  std::map<uint64_t, tc_BbDescr*> traces;
  for (uint64_t h : heads) traces[h] = Translate(h);
  for (int i = 0; i < 40; ++i) {
    const uint64_t a = kCode + 0x40 * i, b = kCode + 2 * kPage + 0x40 * i;
    Link(traces[a], traces[b]);
    Link(traces[b], traces[a]);
  }
  gRgnacqWalkEpoch = 50;
  char path[] = "/tmp/zt_rgn_exit_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  option_StringEntry& opt = gOptionStrings[OPTION_ID_rgnacq_dump_rgn_at_exit];
  strcpy(opt.value, path);
  opt.set = true;
  OnGuestBlock([] { rgnacq_AtExitAcquireAndDumpRegions(); });
  opt.set = false;
  FILE* f = fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> bytes;
  for (int c; (c = fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
  fclose(f);
  unlink(path);
  std::map<uint64_t, int> seen;
  size_t at = 0, blocks = 0;
  int regions = 0;
  while (at < bytes.size()) {
    Region r;
    const size_t n = ParseRegion(bytes.data() + at, bytes.size() - at, &r);
    ASSERT_NE(n, 0u) << "descriptor " << regions;
    ExpectGuestBytes(r);
    for (const Block& b : r.blocks) ++seen[b.first];
    blocks += r.blocks.size();
    at += n;
    ++regions;
  }
  // Every translation's blocks were written once: as many blocks as the translations have,
  // and every head among them.
  size_t expected = 0;
  for (auto& [h, t] : traces) expected += t->n_ranges_;
  EXPECT_EQ(blocks, expected);
  EXPECT_EQ(regions, 70);
  for (uint64_t h : heads) EXPECT_GE(seen[h], 1) << std::hex << h;
  for (auto& [h, t] : traces) EXPECT_EQ(rgnacq_TraceEpoch(t), 0u) << std::hex << h;
}

}  // namespace
