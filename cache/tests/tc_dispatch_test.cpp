// The dispatcher run for real: x86 code translated by the test harness, installed in a small
// translation cache, entered through zor_DispatcherEntry on a thread block of its own and
// left at a stop address whose host code returns to the test with every register.
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <map>
#include <vector>

#include <unistd.h>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "cache/tc_async.h"
#include "cache/tc_cache.h"
#include "cache/tc_diaghooks.h"
#include "cache/tc_dispatch.h"
#include "cache/tc_events.h"
#include "cache/tc_gate.h"
#include "cache/tc_link.h"
#include "cache/tc_table.h"
#include "cache/tests/tc_fixture.h"
#include "cache/tests/zt_dispatch_run.h"
#include "debug/dbg_perfmap.h"
#include "lkv/lkv_sigframe.h"
#include "mapper/qbarm_control.h"
#include "mapper/qbarm_patch.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "regions/rgnacq_transmitter.h"
#include "tests/support/zt_block.h"
#include "tp/tp_real.h"
#include "tests/support/zt_child.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_TcEnvironment);

constexpr uint64_t kGuest = kZtTcGuest;
constexpr uint64_t kStop = 0x10fff000;      // leads to zt_DispatcherStop
constexpr uint64_t kNoCode = 0x10ffe000;    // has no translation: the no-translation path
constexpr uint64_t kStack = kGuest + 0x80000;

// Host register of each guest GPR, in x86 order.
constexpr int kHostReg[16] = {21, 26, 22, 27, 23, 28, 25, 24, 29, 17, 16, 15, 14, 13, 12, 11};

uint8_t* Guest() { return zt_TcGuestMemory(); }

// Guest code writer: each trace's bytes and length, for the translating lookup below.
std::map<uint64_t, uint32_t> gTraceLength;

void Put(uint64_t at, std::initializer_list<uint8_t> bytes, uint64_t head) {
  memcpy(Guest() + (at - kGuest), bytes.begin(), bytes.size());
  gTraceLength[head] = uint32_t(at + bytes.size() - head);
}
void Rel32(uint64_t at, uint8_t op, uint64_t target, uint64_t head, uint32_t opLen = 1) {
  const int32_t rel = int32_t(target - (at + opLen + 4));
  uint8_t b[6] = {op, 0, 0, 0, 0, 0};
  uint32_t n = opLen;
  if (opLen == 2) {
    b[0] = 0x0f;
    b[1] = op;
  }
  memcpy(b + n, &rel, 4);
  memcpy(Guest() + (at - kGuest), b, n + 4);
  gTraceLength[head] = uint32_t(at + n + 4 - head);
}
void Jmp(uint64_t at, uint64_t target, uint64_t head) { Rel32(at, 0xe9, target, head); }
void Call(uint64_t at, uint64_t target, uint64_t head) { Rel32(at, 0xe8, target, head); }
void Je(uint64_t at, uint64_t target, uint64_t head) { Rel32(at, 0x84, target, head, 2); }

HostStack_t* GuestBlock() { return zt_TcGuestBlock(); }
msem_ThreadArea* Area() { return zt_TcGuestArea(); }
msem_GuestContext* Ctx() { return &Area()->context_; }

int gLookups;
zt_X86Options gTraceOptions;  // how the harness translates guest code
uint64_t gZtLoopHead;
uint64_t gStopAt;  // a guest address that leads to the stop address from now on
int gNoTranslation;
msem_GuestContext gSeenAtNoTranslation;
uint8_t gInsideAtNoTranslation;

}  // namespace

// The translation driver as far as these tests need it: the table, else the harness's
// translation of the guest bytes installed in the cache.
extern "C" uint64_t zor_LookupOrTranslate() {
  ++gLookups;
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t rip = ctx->rip_;
  if (rip == kStop || rip == gStopAt) return reinterpret_cast<uint64_t>(&zt_DispatcherStop);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (const uint64_t host = tc_TableLookup(rip, tc_CurrentMode())) return host;
    auto it = gTraceLength.find(rip);
    if (it == gTraceLength.end() || attempt == 1) return 0;
    tc_LeaveTranslatedMode();
    static zt_TcTrace t;
    const bool ok = t.Translate(rip, it->second, gTraceOptions);
    if (ok) t.Install(0, tc_CurrentMode());
    tc_EnterTranslatedMode();
    if (!ok) return 0;
  }
  return 0;
}

extern "C" void zor_HandleNoTranslation() {
  ++gNoTranslation;
  memcpy(&gSeenAtNoTranslation, msem_CurrentContext(), sizeof gSeenAtNoTranslation);
  gInsideAtNoTranslation = msem_CurrentThreadArea()->in_translated_code_;
  msem_CurrentContext()->rip_ = kStop;
}

namespace {

// A guest state every register of which is distinct.
void FillContext(uint64_t rip) {
  msem_GuestContext* c = Ctx();
  for (int r = 0; r < 16; ++r) c->gpr_[r] = 0x0101010101010101ull * uint64_t(r + 1) + 0x1000;
  c->gpr_[4] = kStack;
  c->rip_ = rip;
  c->flags_arg1_ = 0xa1a1a1a1a1a1a1a1ull;
  c->flags_arg2_ = 0xa2a2a2a2a2a2a2a2ull;
  c->flags_opcode_ = 0;
  for (int v = 0; v < 16; ++v)
    for (int i = 0; i < 16; ++i) c->xmm_[v][i] = uint8_t(v * 16 + i + 1);
}

void RunGuest() {
  gLookups = 0;
  zt_RunDispatcher(Ctx());
}

void ExpectRegistersAsContext(const msem_GuestContext& expected, const char* what) {
  for (int r = 0; r < 16; ++r)
    EXPECT_EQ(gZtDispatchOut.x[kHostReg[r]], expected.gpr_[r]) << what << " gpr " << r;
  EXPECT_EQ(gZtDispatchOut.x[18], kStop) << what;
  EXPECT_EQ(gZtDispatchOut.x[19], expected.flags_arg1_) << what;
  EXPECT_EQ(gZtDispatchOut.x[20], expected.flags_arg2_) << what;
  for (int v = 0; v < 16; ++v) EXPECT_EQ(memcmp(gZtDispatchOut.q[16 + v], expected.xmm_[v], 16), 0) << what << " xmm" << v;
  EXPECT_EQ(gZtDispatchOut.sp, uintptr_t(Ctx())) << what;  // every push balanced
  EXPECT_EQ(Area()->in_translated_code_, 0) << what;
}

class Dispatcher : public zt::Test {
 protected:
  void SetUp() override {
    Guest();
    GuestBlock();
    gTraceLength.clear();
    gNoTranslation = 0;
    gStopAt = 0;
    area_ = new zt_TcArea;
    // Nothing cached from an earlier test's code area.
    HostStack_t* b = GuestBlock();
    mman_ResetBranchCaches(b);
    b->ras_top_ = b->ras_base_ - 1;
    // The event handler's hooks, as start-up fills them.
    rgnacq_InstallEventHooks();
    tp_InstallEventHooks();
    lkv_InstallEngineHooks();
  }
  void TearDown() override { delete area_; }
  zt_TcArea* area_;
};

TEST_F(Dispatcher, EveryEntryKeepsTheRegisterContract) {
  // jmp stop: a direct exit through "Dispatch With Link".
  Jmp(kGuest + 0x1000, kStop, kGuest + 0x1000);
  // jmp *%rax and call *%rax: the indirect entries.
  Put(kGuest + 0x1100, {0xff, 0xe0}, kGuest + 0x1100);
  Put(kGuest + 0x1200, {0xff, 0xd0}, kGuest + 0x1200);
  struct Case {
    const char* what;
    uint64_t rip;
  } cases[] = {{"direct exit", kGuest + 0x1000}, {"indirect jump", kGuest + 0x1100},
               {"indirect call", kGuest + 0x1200}, {"no translation", kNoCode}};
  for (const Case& c : cases) {
    for (int pass = 0; pass < 2; ++pass) {  // translating, then from the table
      FillContext(c.rip);
      Ctx()->gpr_[0] = kStop;  // the indirect target
      msem_GuestContext expected;
      memcpy(&expected, Ctx(), sizeof expected);
      RunGuest();
      if (c.rip == kGuest + 0x1200) {
        expected.gpr_[4] -= 8;  // the call pushed its return address
        EXPECT_EQ(*reinterpret_cast<uint64_t*>(expected.gpr_[4]), kGuest + 0x1202);
      }
      ExpectRegistersAsContext(expected, c.what);
    }
  }
  EXPECT_EQ(gNoTranslation, 2);
  // The no-translation path stored everything and left translated mode first.
  EXPECT_EQ(gInsideAtNoTranslation, 0);
  for (int r = 0; r < 16; ++r) EXPECT_EQ(gSeenAtNoTranslation.gpr_[r], Ctx()->gpr_[r]) << r;
  EXPECT_EQ(memcmp(gSeenAtNoTranslation.xmm_, Ctx()->xmm_, sizeof Ctx()->xmm_), 0);
  EXPECT_EQ(gSeenAtNoTranslation.flags_arg1_, 0xa1a1a1a1a1a1a1a1ull);
}

// jmp *%rax to a target: the first run translates the target, the second fills the
// thread's cache, the third is served from the cache by translated code.
void IndirectJumpCache(uint64_t branch, std::initializer_list<uint8_t> insn) {
  const uint64_t target = kGuest + 0x2000, other = kGuest + 0x2100;
  Put(branch, insn, branch);
  Jmp(target, kStop, target);
  // add %rbx,%rax; jmp stop: a different translation to plant in the cache.
  Put(other, {0x48, 0x01, 0xd8}, other);
  Jmp(other + 3, kStop, other);
  msem_HostGuestPair* cache = Ctx()->jdyn_cache_;
  const uint32_t index = mman_JumpCacheIndex(target);
  FillContext(other);
  RunGuest();  // translates the other trace
  const uint64_t otherHost = tc_TableLookup(other, 1);
  ASSERT_NE(otherHost, 0u);

  FillContext(branch);
  Ctx()->gpr_[0] = target;
  RunGuest();
  EXPECT_EQ(gLookups, 3);  // branch, target (translated), stop
  EXPECT_NE(cache[index].guest_, target);
  const uint64_t targetHost = tc_TableLookup(target, 1);
  ASSERT_NE(targetHost, 0u);

  FillContext(branch);
  Ctx()->gpr_[0] = target;
  RunGuest();
  EXPECT_EQ(gLookups, 2);  // branch, stop: the target came from the table
  EXPECT_EQ(cache[index].guest_, target);
  EXPECT_EQ(cache[index].host_, targetHost);

  // Translated code now takes the cached host address without asking the dispatcher.
  cache[index].host_ = otherHost;
  FillContext(branch);
  Ctx()->gpr_[0] = target;
  const uint64_t rbx = Ctx()->gpr_[3];
  RunGuest();
  EXPECT_EQ(gLookups, 2);
  EXPECT_EQ(gZtDispatchOut.x[21], target + rbx);
}

TEST_F(Dispatcher, IndirectJumpCacheIsFilledThenHit) {
  IndirectJumpCache(kGuest + 0x1100, {0xff, 0xe0});
}

// The way of pc in the translation table (mode 1), or 0.
uint64_t TableWordOf(uint64_t pc) {
  for (uint64_t w : gTranslationTable[tc_TableBucket(pc)])
    if (w != 0 && (w & kTcTagMask) == tc_TableTag(pc, 1)) return w;
  return 0;
}

// add %rbx,%rax; jmp *%rcx: the add's flags are still pending at the jump. A target that
// sets every flag before reading one (cmp) is filed in the jump cache under target ^ 4 by
// the dispatcher's fill, and the site enters it from there without writing the flags; an
// ordinary jump (jmp *%rcx alone) refiles it under its own address, and the site then
// writes the flags and takes that entry. A target that reads the flags (adc) is filed as
// usual and gets the add's carry.
TEST_F(Dispatcher, JumpWithPendingFlagsSkipsWritingThemOnlyForTargetsThatSetThemFirst) {
  const uint64_t site = kGuest + 0x1400, plain = kGuest + 0x1500;
  const uint64_t setter = kGuest + 0x2400, reader = kGuest + 0x2500, marker = kGuest + 0x2600;
  Put(site, {0x48, 0x01, 0xd8, 0xff, 0xe1}, site);
  Put(plain, {0xff, 0xe1}, plain);
  Put(setter, {0x48, 0x39, 0xd8}, setter);  // cmp %rbx,%rax
  Jmp(setter + 3, kStop, setter);
  Put(reader, {0x48, 0x83, 0xd0, 0x00}, reader);  // adc $0,%rax
  Jmp(reader + 4, kStop, reader);
  Jmp(marker, kStop, marker);
  constexpr uint64_t kUnwritten = 0xa1a1a1a1a1a1a1a1ull;  // X19 as the context has it
  auto jump = [&](uint64_t from, uint64_t to, uint64_t rax, uint64_t rbx) {
    FillContext(from);
    Ctx()->gpr_[0] = rax;
    Ctx()->gpr_[1] = to;
    Ctx()->gpr_[3] = rbx;
    RunGuest();
  };
  jump(site, setter, 1, 2);
  jump(site, reader, 1, 2);
  FillContext(marker);
  RunGuest();
  const uint64_t setterHost = tc_TableLookup(setter, 1), markerHost = tc_TableLookup(marker, 1);
  ASSERT_NE(setterHost, 0u);
  ASSERT_NE(markerHost, 0u);
  EXPECT_NE(TableWordOf(setter) & kTcTableFlagsDeadBit, 0u);
  EXPECT_EQ(TableWordOf(reader) & kTcTableFlagsDeadBit, 0u);
  EXPECT_EQ(TableWordOf(marker) & kTcTableFlagsDeadBit, 0u);

  msem_HostGuestPair* cache = Ctx()->jdyn_cache_;
  const uint32_t si = mman_JumpCacheIndex(setter);
  jump(site, setter, 0x10, 0x20);
  EXPECT_EQ(gLookups, 2);  // site, stop: the fill came from the table
  EXPECT_EQ(cache[si].guest_, setter ^ 4);
  EXPECT_EQ(cache[si].host_, setterHost);
  EXPECT_EQ(gZtDispatchOut.x[21], 0x30u);
  // A hit: the planted code runs, and the flags stayed unwritten.
  cache[si].host_ = markerHost;
  jump(site, setter, 0x10, 0x20);
  EXPECT_EQ(gLookups, 2);
  EXPECT_EQ(gZtDispatchOut.x[21], 0x30u);
  EXPECT_EQ(gZtDispatchOut.x[19], kUnwritten);

  cache[si].host_ = setterHost;
  jump(plain, setter, 5, 6);
  EXPECT_EQ(cache[si].guest_, setter);
  EXPECT_EQ(cache[si].host_, setterHost);
  cache[si].host_ = markerHost;
  jump(site, setter, 0x10, 0x20);
  EXPECT_EQ(gLookups, 2);
  EXPECT_EQ(cache[si].guest_, setter);  // taken as it is, not refiled
  EXPECT_EQ(gZtDispatchOut.x[21], 0x30u);
  EXPECT_NE(gZtDispatchOut.x[19], kUnwritten);

  const uint32_t ri = mman_JumpCacheIndex(reader);
  for (int pass = 0; pass < 2; ++pass) {  // the fill, then a hit
    SCOPED_TRACE(pass);
    jump(site, reader, ~uint64_t(0), 2);
    EXPECT_EQ(gZtDispatchOut.x[21], 2u);  // 1 and the carry
    EXPECT_EQ(cache[ri].guest_, reader);
    jump(site, reader, 1, 2);
    EXPECT_EQ(gZtDispatchOut.x[21], 3u);
  }
}

// Targets whose bits 2-10 agree share a jump-cache slot: the one the slot gives up moves
// to its victim slot, and a jump that misses the slot is served from there before the
// dispatcher's own lookup, the two entries trading places, an entry filed under target ^ 4
// (a target that needs no flags) as well. A translation that goes leaves no victim behind.
TEST_F(Dispatcher, JumpCacheSlotGivesUpItsEntryToAVictimSlot) {
  const uint64_t branch = kGuest + 0x1300, site = kGuest + 0x1400;
  const uint64_t a = kGuest + 0x2800, b = a + 0x800, s = kGuest + 0x2c00, s2 = s + 0x1000;
  const uint64_t other = kGuest + 0x2100;
  ASSERT_EQ(mman_JumpCacheIndex(a), mman_JumpCacheIndex(b));
  ASSERT_EQ(mman_JumpVictimIndex(a), mman_JumpVictimIndex(b));
  ASSERT_EQ(mman_JumpCacheIndex(s), mman_JumpCacheIndex(s2));
  Put(branch, {0xff, 0xe0}, branch);              // jmp *%rax
  Put(site, {0x48, 0x01, 0xd8, 0xff, 0xe1}, site);  // add %rbx,%rax; jmp *%rcx
  for (uint64_t t : {a, b}) Jmp(t, kStop, t);
  for (uint64_t t : {s, s2}) {
    Put(t, {0x48, 0x39, 0xd8}, t);  // cmp %rbx,%rax: sets every flag first
    Jmp(t + 3, kStop, t);
  }
  Put(other, {0x48, 0x01, 0xd8}, other);  // add %rbx,%rax: rax tells that it ran
  Jmp(other + 3, kStop, other);
  auto jump = [&](uint64_t from, uint64_t to) {
    FillContext(from);
    Ctx()->gpr_[0] = 0x10;
    Ctx()->gpr_[1] = to;
    Ctx()->gpr_[3] = 0x20;
    if (from == branch) Ctx()->gpr_[0] = to;
    RunGuest();
  };
  jump(other, 0);
  for (uint64_t t : {a, b, s, s2}) jump(t == a || t == b ? branch : site, t);  // translated
  const uint64_t otherHost = tc_TableLookup(other, 1), aHost = tc_TableLookup(a, 1), bHost = tc_TableLookup(b, 1);
  ASSERT_NE(otherHost, 0u);
  ASSERT_NE(aHost, 0u);
  ASSERT_NE(bHost, 0u);
  msem_HostGuestPair* cache = Ctx()->jdyn_cache_;
  HostStack_BranchCacheEntry* victim = GuestBlock()->jump_victim_;
  const uint32_t ai = mman_JumpCacheIndex(a), si = mman_JumpCacheIndex(s);
  const uint32_t av = mman_JumpVictimIndex(a), bv = mman_JumpVictimIndex(b), sv = mman_JumpVictimIndex(s);

  jump(branch, b);  // fills the slot from the table
  jump(branch, a);  // refills it: b gives way
  EXPECT_EQ(cache[ai].guest_, a);
  EXPECT_EQ(victim[bv].guest_, b);
  EXPECT_EQ(victim[bv].host_, bHost);
  victim[bv].host_ = otherHost;  // planted: a jump to b that runs it came through the victim slot
  jump(branch, b);
  EXPECT_EQ(gLookups, 2);
  EXPECT_EQ(gZtDispatchOut.x[21], b + 0x20);
  EXPECT_EQ(cache[ai].guest_, b);  // the two traded places
  EXPECT_EQ(cache[ai].host_, otherHost);
  EXPECT_EQ(victim[av].guest_, a);
  EXPECT_EQ(victim[av].host_, aHost);
  jump(branch, a);  // and back
  EXPECT_EQ(gLookups, 2);
  EXPECT_EQ(gZtDispatchOut.x[21], a);
  EXPECT_EQ(cache[ai].guest_, a);
  EXPECT_EQ(victim[bv].guest_, b);
  victim[bv].host_ = bHost;
  jump(branch, b);
  EXPECT_EQ(gZtDispatchOut.x[21], b);

  jump(site, s);  // filed under s ^ 4
  jump(site, s2);
  EXPECT_EQ(cache[si].guest_, s2 ^ 4);
  EXPECT_EQ(victim[sv].guest_, s ^ 4);
  victim[sv].host_ = otherHost;
  jump(site, s);  // the site wrote the flags before its miss: any entry of s may take it
  EXPECT_EQ(gLookups, 2);
  EXPECT_EQ(gZtDispatchOut.x[21], 0x30u + 0x20u);
  EXPECT_EQ(cache[si].guest_, s ^ 4);
  EXPECT_EQ(victim[mman_JumpVictimIndex(s2)].guest_, s2 ^ 4);
  cache[si].host_ = tc_TableLookup(s, 1);
  jump(site, s);
  EXPECT_EQ(gZtDispatchOut.x[21], 0x30u);

  // A slot without code (a fresh block's zeros, tag 0) gives its victim slot nothing: a
  // jump to address 4 (whose victim slot would take the tag 0 as 4 ^ 4) still finds no code.
  const uint64_t far = kGuest + 0x3204;
  ASSERT_EQ(mman_JumpVictimIndex(far), mman_JumpVictimIndex(4));
  Jmp(far, kStop, far);
  jump(branch, far);  // translated
  cache[mman_JumpCacheIndex(far)] = {0, 0};
  jump(branch, far);  // filled from the table
  EXPECT_EQ(cache[mman_JumpCacheIndex(far)].guest_, far);
  const int before = gNoTranslation;
  jump(branch, 4);
  EXPECT_EQ(gNoTranslation, before + 1);
  EXPECT_EQ(gSeenAtNoTranslation.rip_, 4u);

  // b's translation goes: its victim entry no longer matches, and b is translated again.
  jump(branch, a);
  ASSERT_EQ(victim[bv].guest_, b);
  tc_BbDescr* bTrace = tc_FindTraceByHostAddr(bHost);
  tc_UnpublishTrace(bTrace, 1, 0);
  tc_ForgetCachedEntries(bTrace);
  EXPECT_NE(victim[bv].guest_, b);
  jump(branch, b);
  EXPECT_EQ(gLookups, 3);  // branch, b (translated again), stop
  EXPECT_EQ(gZtDispatchOut.x[21], b);
}

// Two targets 5 bytes apart, neither 16-aligned, share a bucket of the translation table:
// the dispatcher's own lookup (no runtime call) finds each in its way and fills the cache.
TEST_F(Dispatcher, IndirectJumpFindsEachTargetOfASharedBucket) {
  const uint64_t branch = kGuest + 0x1300, a = kGuest + 0x2301, b = a + 5;
  ASSERT_EQ(tc_TableBucket(a), tc_TableBucket(b));
  Put(branch, {0xff, 0xe0}, branch);
  Jmp(a, kStop, a);
  Jmp(b, kStop, b);
  auto jump = [&](uint64_t to) {
    FillContext(branch);
    Ctx()->gpr_[0] = to;
    RunGuest();
  };
  jump(a);
  EXPECT_EQ(gLookups, 3);  // branch, a (translated), stop
  jump(b);
  EXPECT_EQ(gLookups, 3);  // branch, b (translated), stop
  msem_HostGuestPair* cache = Ctx()->jdyn_cache_;
  for (uint64_t to : {b, a}) {
    SCOPED_TRACE(to - kGuest);
    cache[mman_JumpCacheIndex(to)].guest_ = 0;
    jump(to);
    EXPECT_EQ(gLookups, 2);  // branch, stop: the target came from the table
    EXPECT_EQ(cache[mman_JumpCacheIndex(to)].guest_, to);
    EXPECT_EQ(cache[mman_JumpCacheIndex(to)].host_, tc_TableLookup(to, 1));
  }
  // A target that is not canonical shares its low 48 bits with a translated one: neither
  // lookup may find that, and the no-translation path gets it (where a real run faults).
  for (uint64_t high : {uint64_t(1) << 63, uint64_t(1) << 48, uint64_t(0xFFFF000000000000)}) {
    SCOPED_TRACE(high);
    const int before = gNoTranslation;
    jump(a | high);
    EXPECT_EQ(gNoTranslation, before + 1);
    EXPECT_EQ(gSeenAtNoTranslation.rip_, a | high);
    EXPECT_NE(cache[mman_JumpCacheIndex(a | high)].guest_, a | high);
  }
}

// call *%rax: the site's first call after its target is translated links the site to the
// target's entry record, and later calls go straight there; another target misses the
// record and takes the thread's call cache, which its first miss fills from the table; the
// target's translation going away unlinks the site again.
TEST_F(Dispatcher, IndirectCallLinksItsSiteAndMissesTakeTheCallCache) {
  const uint64_t branch = kGuest + 0x1200, target = kGuest + 0x2000, other = kGuest + 0x2100;
  Put(branch, {0xff, 0xd0}, branch);
  Jmp(target, kStop, target);
  // add %rbx,%rax; jmp stop: rax tells which translation ran.
  Put(other, {0x48, 0x01, 0xd8}, other);
  Jmp(other + 3, kStop, other);
  msem_HostGuestPair* cache = Ctx()->cdyn_cache_;
  const uint64_t rbx = Ctx()->gpr_[3];
  auto call = [&](uint64_t to) {
    FillContext(branch);
    Ctx()->gpr_[0] = to;
    RunGuest();
  };
  call(target);
  EXPECT_EQ(gLookups, 3);  // branch, target (translated), stop
  call(target);
  EXPECT_EQ(gLookups, 3);  // branch, target (the site's call links it), stop
  const uint32_t index = mman_CallCacheIndex(target);
  EXPECT_NE(cache[index].guest_, target);
  call(target);
  EXPECT_EQ(gLookups, 2);  // branch, stop: straight to the linked target
  EXPECT_EQ(gZtDispatchOut.x[21], target);

  call(other);
  EXPECT_EQ(gLookups, 3);  // branch, other (translated), stop
  call(other);
  EXPECT_EQ(gLookups, 2);  // the call cache filled from the table
  const uint32_t otherIndex = mman_CallCacheIndex(other);
  EXPECT_EQ(cache[otherIndex].guest_, other);
  // Translated code now takes the cached host address without asking the dispatcher.
  const uint64_t targetHost = tc_TableLookup(target, 1);
  ASSERT_NE(targetHost, 0u);
  cache[otherIndex].host_ = targetHost;
  call(other);
  EXPECT_EQ(gLookups, 2);
  EXPECT_EQ(gZtDispatchOut.x[21], other);  // the target's code ran
  cache[otherIndex].host_ = tc_TableLookup(other, 1);
  call(other);
  EXPECT_EQ(gZtDispatchOut.x[21], other + rbx);
  call(target);
  EXPECT_EQ(gLookups, 2);  // still linked
  EXPECT_EQ(gZtDispatchOut.x[21], target);

  tc_UnpublishTrace(tc_FindTraceByHostAddr(targetHost), 1, 0);
  call(target);
  EXPECT_EQ(gLookups, 3);  // unlinked: branch, target (translated again), stop
  EXPECT_EQ(gZtDispatchOut.x[21], target);
  call(target);
  EXPECT_EQ(gLookups, 3);  // linked to the new translation
  call(target);
  EXPECT_EQ(gLookups, 2);
  EXPECT_EQ(gZtDispatchOut.x[21], target);
}

// ---- Macro fallback -----------------------------------------------------------------------

uint64_t gFallbackArgs[3];
msem_GuestContext gSeenAtFallback;
void FallbackRoutine(uint64_t a, uint64_t b, uint64_t c) {
  gFallbackArgs[0] = a;
  gFallbackArgs[1] = b;
  gFallbackArgs[2] = c;
  memcpy(&gSeenAtFallback, msem_CurrentContext(), sizeof gSeenAtFallback);
  msem_CurrentContext()->gpr_[3] = 0x7777;  // RBX, reloaded after the call
  for (int i = 0; i < 16; ++i) msem_CurrentContext()->xmm_[15][i] = 0x55;
}

uint32_t Movz(uint32_t rd, uint32_t imm, uint32_t hw) { return 0xD2800000u | hw << 21 | imm << 5 | rd; }
uint32_t Movk(uint32_t rd, uint32_t imm, uint32_t hw) { return 0xF2800000u | hw << 21 | imm << 5 | rd; }

// Hand-written code for entries the x86 front end does not reach.
struct HandCode {
  rgnacq_CompiledRegion* image;
  uint32_t* code() { return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(image) + image->mainOffset_); }
  void Word(uint32_t w) {
    code()[image->mainLength_ / 4] = w;
    image->mainLength_ += 4;
  }
  void Mov64(uint32_t rd, uint64_t v) {
    Word(Movz(rd, uint32_t(v) & 0xffff, 0));
    for (uint32_t hw = 1; hw < 4; ++hw) Word(Movk(rd, uint32_t(v >> (16 * hw)) & 0xffff, hw));
  }
  // The address of a macrocall into rd, through a relocation as the mapper makes it.
  void McallAddress(int32_t id, uint32_t rd) {
    image->mcallRecords_[image->mcallRelocs_.count++] = {id, 0, 0, image->mainLength_, 0, kQbarmPatchMovImm64, 0, {}};
    Mov64(rd, 0);
  }
  int Install(uint64_t head) {
    auto* ge = reinterpret_cast<rgnacq_GeEntry*>(reinterpret_cast<uint8_t*>(image) + image->geOffset_);
    ge[0] = {head, 0};
    image->geCount_ = 1;
    tc_BlockRange range{head, 1, 0, {}};
    return gTranslationCache.addTrace(image, 1, &range, 1, nullptr, 0, false, false, 0, false, nullptr);
  }
};


TEST_F(Dispatcher, MacroFallbackRunsTheMacrocallAndResumesAtX30) {
  constexpr int kId = kMsemUnimplemented;
  const uint64_t saved = gMacrocallTable[kId];
  gMacrocallTable[kId] = reinterpret_cast<uint64_t>(&FallbackRoutine);
  // mov x4, #id; x0-x2 = arguments; x30 = the stop address; b macrocall 4 (its stub).
  static rgnacq_CompiledRegion image;
  rgnacq_InitCompiledRegion(&image);
  HandCode h{&image};
  h.Word(Movz(4, kId, 0));
  h.Word(Movz(0, 0x1111, 0));
  h.Word(Movz(1, 0x2222, 0));
  h.Word(Movz(2, 0x3333, 0));
  h.Mov64(30, kStop);
  image.mcallRecords_[image.mcallRelocs_.count++] = {kMsemMacroFallback, 0, 0, image.mainLength_, 0, kQbarmPatchB, 0, {}};
  h.Word(0x14000000u);
  const uint64_t head = kGuest + 0x3000;
  ASSERT_EQ(h.Install(head), 1);

  FillContext(head);
  msem_GuestContext expected;
  memcpy(&expected, Ctx(), sizeof expected);
  RunGuest();
  gMacrocallTable[kId] = saved;
  EXPECT_EQ(gFallbackArgs[0], 0x1111u);
  EXPECT_EQ(gFallbackArgs[1], 0x2222u);
  EXPECT_EQ(gFallbackArgs[2], 0x3333u);
  // The routine saw every guest register in the context.
  for (int r = 0; r < 16; ++r) EXPECT_EQ(gSeenAtFallback.gpr_[r], expected.gpr_[r]) << r;
  EXPECT_EQ(memcmp(gSeenAtFallback.xmm_, expected.xmm_, sizeof expected.xmm_), 0);
  // What it changed came back into the registers, and the guest went on at x30.
  expected.gpr_[3] = 0x7777;
  memset(expected.xmm_[15], 0x55, 16);
  ExpectRegistersAsContext(expected, "macro fallback");
  EXPECT_EQ(gLookups, 2);
}

// ---- Linking ------------------------------------------------------------------------------

std::vector<uint8_t> CodeOf(uint64_t head) {
  tc_BbDescr* r = tc_FindTraceByHostAddr(tc_TableLookup(head, 1));
  return std::vector<uint8_t>(r->host_code_, r->host_code_ + r->code_len_);
}

void Unpublish(uint64_t head) {
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  tc_UnpublishTrace(tc_FindTraceByHostAddr(tc_TableLookup(head, 1)), 1, 0);
  tsp_ReleaseLock(&gAplTCAccessLock);
}

int Passes(uint64_t rip) {
  FillContext(rip);
  Ctx()->gpr_[0] = 0;
  RunGuest();
  EXPECT_EQ(gZtDispatchOut.x[18], kStop);
  return gLookups;
}

TEST_F(Dispatcher, LinkedTracesRunWithoutTheDispatcherUntilUnlinked) {
  // Each patch kind: a jmp (ADR+B), a call (BL), a conditional branch (B.cond with its
  // paired ADR+B); each to a target of its own that leaves for the stop address.
  const uint64_t jmp = kGuest + 0x4000, call = kGuest + 0x4100, cond = kGuest + 0x4200;
  Call(call, kGuest + 0x4900, call);
  Jmp(jmp, kGuest + 0x4800, jmp);
  // test %rax,%rax; je target; jmp stop
  Put(cond, {0x48, 0x85, 0xc0}, cond);
  Je(cond + 3, kGuest + 0x4a00, cond);
  Jmp(cond + 9, kStop, cond);
  for (uint64_t head : {jmp, call, cond}) {
    const uint64_t target = head == jmp ? kGuest + 0x4800 : head == call ? kGuest + 0x4900 : kGuest + 0x4a00;
    Jmp(target, kStop, target);
    EXPECT_EQ(Passes(head), 3) << std::hex << head;  // head and target translated
    const std::vector<uint8_t> unlinked = CodeOf(head);
    EXPECT_EQ(Passes(head), 3) << std::hex << head;  // links, then looks the target up
    EXPECT_EQ(Passes(head), 2) << std::hex << head;  // head, then straight on to the stop exit
    EXPECT_NE(CodeOf(head), unlinked) << std::hex << head;
    // Unpublishing the target puts the site back; the next runs link it again.
    tc_BbDescr* t = tc_FindTraceByHostAddr(tc_TableLookup(target, 1));
    ASSERT_NE(t->in_links_, nullptr);
    Unpublish(target);
    EXPECT_EQ(t->in_links_, nullptr);
    EXPECT_EQ(tc_TableLookup(target, 1), 0u);
    EXPECT_EQ(CodeOf(head), unlinked) << std::hex << head;
    EXPECT_EQ(Passes(head), 3) << std::hex << head;  // target translated anew
    EXPECT_EQ(Passes(head), 3) << std::hex << head;
    EXPECT_EQ(Passes(head), 2) << std::hex << head;
  }
}

TEST_F(Dispatcher, ConditionalExitLinksItsPairedSite) {
  const uint64_t cond = kGuest + 0x5000, b = kGuest + 0x5100, c = kGuest + 0x5200;
  Put(cond, {0x48, 0x85, 0xc0}, cond);
  Je(cond + 3, b, cond);
  Jmp(cond + 9, c, cond);
  Jmp(b, kStop, b);
  Jmp(c, kStop, c);
  EXPECT_EQ(Passes(cond), 3);
  EXPECT_EQ(Passes(cond), 3);  // links the taken exit
  EXPECT_EQ(Passes(cond), 2);
  tc_BbDescr* owner = tc_FindTraceByHostAddr(tc_TableLookup(cond, 1));
  tc_BbDescr* target = tc_FindTraceByHostAddr(tc_TableLookup(b, 1));
  int linkedToB = 0, bcond = 0;
  for (uint32_t i = 0; i < owner->n_exits_; ++i) {
    const tc_LinkNode& x = owner->exits()[i];
    if (x.target_ == target) ++linkedToB;
    if (x.reloc_.kind == kQbarmPatchBCond && x.target_ == target) {
      ++bcond;
      // The B.cond itself now reaches the target's code.
      uint32_t w;
      memcpy(&w, owner->host_code_ + x.reloc_.siteOffset, 4);
      const int64_t off = int64_t(int32_t(w << 8) >> 13) * 4;
      EXPECT_EQ(uintptr_t(owner->host_code_ + x.reloc_.siteOffset + off), target->entries()[0].host_);
    }
  }
  EXPECT_EQ(linkedToB, 2);
  EXPECT_EQ(bcond, 1);
  // The other way, not taken yet, stays with the dispatcher.
  FillContext(cond);
  Ctx()->gpr_[0] = 1;
  RunGuest();
  EXPECT_EQ(gLookups, 3);
}

// A conditional exit into code that overwrites the flags before reading them, with the
// flags read on the other way (a jb): its stub commits the compare before its long jump,
// the way an unlinked exit takes to the dispatcher. Linking still pairs the B.cond with
// that jump and sends it straight to the target, past the commit.
TEST_F(Dispatcher, ConditionalExitWhoseStubCommitsFlagsLinksStraightToItsTarget) {
  const uint64_t cond = kGuest + 0x5400, b = kGuest + 0x5500;
  Put(cond, {0x48, 0x39, 0xf8}, cond);  // cmp %rdi, %rax
  Je(cond + 3, b, cond);
  Rel32(cond + 9, 0x82, kStop, cond, 2);  // jb
  Jmp(cond + 15, kStop, cond);
  Put(b, {0x48, 0x39, 0xc0}, b);  // cmp %rax, %rax
  Jmp(b + 3, kStop, b);
  // The exits carry no flags, as the trace acquisition leaves a branch into code that
  // overwrites them.
  gTraceOptions.flagsLiveOut = false;
  auto taken = [&] {
    FillContext(cond);
    Ctx()->gpr_[0] = Ctx()->gpr_[7] = 5;
    RunGuest();
    EXPECT_EQ(gZtDispatchOut.x[18], kStop);
    return gLookups;
  };
  EXPECT_EQ(taken(), 3);
  EXPECT_EQ(taken(), 3);  // links the taken exit
  EXPECT_EQ(taken(), 2);
  gTraceOptions = {};
  tc_BbDescr* owner = tc_FindTraceByHostAddr(tc_TableLookup(cond, 1));
  tc_BbDescr* target = tc_FindTraceByHostAddr(tc_TableLookup(b, 1));
  const tc_LinkNode* bcond = nullptr;
  const tc_LinkNode* jump = nullptr;
  for (uint32_t i = 0; i < owner->n_exits_; ++i) {
    const tc_LinkNode& x = owner->exits()[i];
    if (x.target_ != target) continue;
    if (x.reloc_.kind == kQbarmPatchBCond) bcond = &x;
    if (x.reloc_.kind == kQbarmPatchLongJump) jump = &x;
  }
  ASSERT_NE(bcond, nullptr);
  ASSERT_NE(jump, nullptr);
  EXPECT_LT(bcond->reloc_.altOffset, jump->reloc_.siteOffset);
  EXPECT_TRUE(qbarm_IsFlagsCommitRun(owner->host_code_ + bcond->reloc_.altOffset,
                                     owner->host_code_ + jump->reloc_.siteOffset));
  uint32_t w;
  memcpy(&w, owner->host_code_ + bcond->reloc_.siteOffset, 4);
  const int64_t off = int64_t(int32_t(w << 8) >> 13) * 4;
  EXPECT_EQ(uintptr_t(owner->host_code_ + bcond->reloc_.siteOffset + off), target->entries()[0].host_);
  // Unlinked with its target, the B.cond goes back to the stub's first word.
  Unpublish(b);
  memcpy(&w, owner->host_code_ + bcond->reloc_.siteOffset, 4);
  EXPECT_EQ(bcond->reloc_.siteOffset + int64_t(int32_t(w << 8) >> 13) * 4, int64_t(bcond->reloc_.altOffset));
}

TEST_F(Dispatcher, OtherModeTraceIsNeverLinked) {
  const uint64_t a = kGuest + 0x6000, b = kGuest + 0x6100;
  Jmp(a, b, a);
  Jmp(b, kStop, b);
  EXPECT_EQ(Passes(a), 3);
  tc_BbDescr* owner = tc_FindTraceByHostAddr(tc_TableLookup(a, 1));
  owner->w40_ &= ~kTcW40Mode;  // made in the non-flat mode
  EXPECT_EQ(Passes(a), 3);
  EXPECT_EQ(Passes(a), 3);
  EXPECT_EQ(owner->exits()[0].target_, nullptr);
}

// An exit taken before its target has a translation only learns the target: it leaves the
// cache's lock alone, so a thread holding it (here this one, which may not take it twice)
// never holds up another's first pass through an exit.
TEST_F(Dispatcher, ExitToAnUntranslatedTargetIsTakenWithoutTheCacheLock) {
  const uint64_t a = kGuest + 0x6200, b = kGuest + 0x6300;
  Jmp(a, b, a);
  Jmp(b, kStop, b);
  EXPECT_EQ(Passes(a), 3);
  Unpublish(b);
  tc_BbDescr* owner = tc_FindTraceByHostAddr(tc_TableLookup(a, 1));
  ASSERT_NE(owner, nullptr);
  ASSERT_GE(owner->n_exits_, 1u);
  const uintptr_t site = uintptr_t(owner->host_code_) + owner->exits()[0].reloc_.siteOffset;
  Ctx()->rip_ = 0;
  // On the guest's block, whose thread area the exit's target goes to.
  auto take = [site] {
    tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
    tc_LinkExitOnDemand(site);
    tsp_ReleaseLock(&gAplTCAccessLock);
  };
  zt_RunOnBlock(reinterpret_cast<uintptr_t>(GuestBlock()), [](void* p) { (*static_cast<decltype(take)*>(p))(); },
                &take);
  EXPECT_EQ(Ctx()->rip_, b);
  EXPECT_EQ(owner->exits()[0].target_, nullptr);
  // Once the target is translated again, the next pass links the exit.
  EXPECT_EQ(Passes(a), 3);
  EXPECT_EQ(Passes(a), 3);
  EXPECT_EQ(Passes(a), 2);
}

// ---- Internal events ----------------------------------------------------------------------

// The host handler's part for these tests: a fault on the poll page continues at the event
// entry with the interrupted stack pointer, the page readable again.
void PollFault(int, siginfo_t* si, void* uc) {
  auto* u = static_cast<ucontext_t*>(uc);
  const uintptr_t page = uintptr_t(si->si_addr) & ~uintptr_t(0xfff);
  mprotect(reinterpret_cast<void*>(page), 0x1000, PROT_READ);
  u->uc_mcontext.regs[0] = u->uc_mcontext.sp;
  u->uc_mcontext.pc = reinterpret_cast<uint64_t>(&zor_DispatcherEventEntry);
}

void ArmPoll() {
  struct sigaction sa = {};
  sa.sa_sigaction = PollFault;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &sa, nullptr);
  mprotect(GuestBlock()->poll_page_, 0x1000, PROT_NONE);
}

TEST_F(Dispatcher, EventsAreHandledAtTheNextPoll) {
  Jmp(kGuest + 0x7000, kStop, kGuest + 0x7000);
  Passes(kGuest + 0x7000);  // translated before the thread holds a lock
  tc_InternalEvents* ev = tc_EventsOf(GuestBlock()->signal_state_);
  static tsp_Lock lock;
  lock.construct(kMemopExclusive, "test pending lock");
  ev->ev_leave_code_ = ev->ev_retranslate_ = ev->ev_cctest_ = ev->ev_multi_access_fault_ = 1;
  Area()->saved_sigmask_valid_ = 1;
  // An atomic routine was interrupted holding its lock: taken on the guest thread's block.
  zt_RunOnBlock(
      reinterpret_cast<uintptr_t>(GuestBlock()),
      [](void* l) {
        tsp_AcquireLock(static_cast<tsp_Lock*>(l), __FILE__, __LINE__);
        msem_CurrentThreadArea()->pending_lock_ = reinterpret_cast<uint64_t>(l);
      },
      &lock);
  ArmPoll();
  FillContext(kGuest + 0x7000);
  msem_GuestContext expected;
  memcpy(&expected, Ctx(), sizeof expected);
  RunGuest();
  signal(SIGSEGV, SIG_DFL);
  ExpectRegistersAsContext(expected, "after the events");
  EXPECT_EQ(ev->ev_leave_code_ | ev->ev_retranslate_ | ev->ev_cctest_ | ev->ev_multi_access_fault_, 0);
  EXPECT_EQ(Area()->interpret_, 1);
  Area()->interpret_ = 0;
  EXPECT_EQ(Area()->saved_sigmask_valid_, 0);
  EXPECT_EQ(Area()->pending_lock_, 0u);
  EXPECT_EQ(lock.now_serving_, lock.next_ticket_);  // released
  EXPECT_EQ(gTranslatedCodeGate.count_, 0);
}

// The re-entry with its host code known: no lookup, the guest state loaded from the context
// both into translated code and at a poll that finds an event pending.
TEST_F(Dispatcher, ReentryAtKnownCodeLoadsTheContextBeforeItsPoll) {
  tc_InternalEvents* ev = tc_EventsOf(GuestBlock()->signal_state_);
  for (const bool armed : {false, true}) {
    if (armed) {
      ev->ev_leave_code_ = 1;
      ArmPoll();
    }
    FillContext(kStop);
    msem_GuestContext expected;
    memcpy(&expected, Ctx(), sizeof expected);
    gLookups = 0;
    zt_ReenterDispatcherAt(Ctx(), reinterpret_cast<uint64_t>(&zt_DispatcherStop));
    signal(SIGSEGV, SIG_DFL);
    ExpectRegistersAsContext(expected, armed ? "through the event entry" : "straight in");
    // The event entry stored what the poll found in the registers, then looked rip up.
    EXPECT_EQ(gLookups, armed ? 1 : 0);
    EXPECT_EQ(ev->ev_leave_code_, 0);
    EXPECT_EQ(gTranslatedCodeGate.count_, 0);
    Area()->interpret_ = 0;
  }
}

TEST_F(Dispatcher, EventEntryWithoutAnEventStops) {
  Jmp(kGuest + 0x7100, kStop, kGuest + 0x7100);
  const zt_ChildResult r = zt_RunChild([] {
    ArmPoll();
    FillContext(kGuest + 0x7100);
    RunGuest();
  });
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("ZOR: assertion \"internal_event_handled\" failed.\nUnprocessed internal event happened.\n"),
            std::string::npos)
      << r.out;
}

// A kept synchronous fault: SIGSEGV, SEGV_MAPERR, on a read.
void KeepSegv(tc_InternalEvents* e) {
  const int32_t segv = 11, maperr = 1;
  memcpy(e->sync_fault_info_, &segv, 4);
  memcpy(e->sync_fault_info_ + 8, &maperr, 4);
  e->sync_fault_access_ = 1;
}

// Events are taken in a fixed order: with two pending, the first in that order is the one
// whose handling (not built yet) stops the run, or whose outcome ends the process; the
// optimizer's and the profiler's events come before them.
TEST_F(Dispatcher, EventsAreTakenInTheirOrder) {
  Jmp(kGuest + 0x7200, kStop, kGuest + 0x7200);
  struct Case {
    void (*set)(tc_InternalEvents*, lkv_ThreadSignalState*);
    const char* first;
  } cases[] = {
      // A reply with no link and a profile with no sample are handled quietly; the kept
      // fault after them still becomes the guest's SIGSEGV.
      {[](tc_InternalEvents* e, lkv_ThreadSignalState*) {
         e->ev_profile_full_ = e->ev_opt_reply_ = e->sync_fault_ = 1;
         KeepSegv(e);
       },
       "Killed by SIGSEGV"},
      // The kept fault becomes the guest's SIGSEGV, whose default action ends the process
      // once the code alarm has been handled.
      {[](tc_InternalEvents* e, lkv_ThreadSignalState*) {
         e->code_alarm_ = e->sync_fault_ = 1;
         KeepSegv(e);
       },
       "Killed by SIGSEGV"},
      // The perf map's dump request writes the code file, then the kept fault goes on.
      {[](tc_InternalEvents* e, lkv_ThreadSignalState*) {
         e->ev_perfmap_flush_ = e->sync_fault_ = 1;
         KeepSegv(e);
       },
       ".code when it becomes unneeded *****"},
  };
  for (const Case& k : cases) {
    const zt_ChildResult r = zt_RunChild([&] {
      // The perf map's event reaches the map through the diagnostics' hooks.
      dbg_PerfMapInstallHooks();
      k.set(tc_EventsOf(GuestBlock()->signal_state_), GuestBlock()->signal_state_);
      ArmPoll();
      FillContext(kGuest + 0x7200);
      RunGuest();
    });
    EXPECT_TRUE(r.status != 0 || r.signal != 0) << k.first;
    EXPECT_NE(r.out.find(k.first), std::string::npos) << k.first << ": " << r.out;
    const size_t dump = r.out.find("remove /tmp/perf-");
    if (dump != std::string::npos) {
      const std::string path = r.out.substr(dump + 7, r.out.find(' ', dump + 7) - dump - 7);
      EXPECT_EQ(unlink(path.c_str()), 0) << path;
      EXPECT_NE(r.out.find("Killed by SIGSEGV"), std::string::npos) << r.out;
    }
  }
}

// ---- Asynchronous exit -------------------------------------------------------------------

// A host signal stops a trace that loops on itself (linked, it never leaves translated
// code): at a completion point, or between two, the trace runs on to the point, writes the
// guest state back and the thread goes through the event entry.
uint32_t gBrkSaved;
uint32_t* gBrkAt;

void BrkStop(int, siginfo_t*, void* uc) {
  *gBrkAt = gBrkSaved;
  qbarm_SyncCacheRange(uintptr_t(gBrkAt), uintptr_t(gBrkAt) + 4, 1);
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  tc_EventsOf(reinterpret_cast<lkv_ThreadSignalState*>(ta->signal_state_))->ev_leave_code_ = 1;
  memcpy(&ta->saved_sigmask_, &static_cast<ucontext_t*>(uc)->uc_sigmask, 8);
  ta->saved_sigmask_valid_ = 1;
  gStopAt = gZtLoopHead;
  print_finalization_code(uc);
}

// The completion of a point in a return point's code calls the continuation of the callee's
// return. It runs from a copy in the completion page, so that it still runs while another
// thread's drive-out has taken the code cache's execute permission: branches within it keep
// their offsets, an ADR, ADRP or load of a literal reads what it read in place, and an armed
// test point runs the instruction it replaced. A branch out of it, completions that call
// nothing, and X30 outside the code cache keep translated code's X30.
uint64_t gSavedWordAt;
bool SavedWordForTest(uintptr_t addr, uint32_t* word) {
  if (addr != gSavedWordAt) return false;
  *word = 0x91000400u;  // add x0, x0, #1
  return true;
}

TEST_F(Dispatcher, CompletionRunsTheCalleeContinuationFromACopy) {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  msem_GuestContext* ctx = &ta->context_;
  constexpr uint32_t kLoadContinuation = 0xF942AFFEu;  // LDR X30, [SP, #1368]
  constexpr uint32_t kRet = 0xD65F03C0u, kAddX0One = 0x91000400u;
  constexpr uint32_t kCbnzX0Plus8 = 0xB5000040u, kBOut = 0x14000100u, kTbzX0Bit63Plus8 = 0xB6F80040u;
  constexpr uint32_t kAdrX1Plus12 = 0x10000061u, kLdrX0AtX1 = 0xF9400020u, kAdrpX0 = 0x90000000u;
  constexpr uint32_t kLdrX0LiteralPlus8 = 0x58000040u, kLdrQ0LiteralPlus16 = 0x9C000080u, kFmovX0D0 = 0x9E660000u;
  constexpr uint32_t kLo = 0x9abcdef0u, kHi = 0x12345678u;
  constexpr uint64_t kData = uint64_t(kHi) << 32 | kLo;
  // A page at the code cache's end, where no test's translation reaches.
  uint8_t* page = gTranslationCache.codeEnd() - 0x1000;
  // The completion page runs code, as the runtime maps it.
  ASSERT_EQ(mprotect(ta->fcb_, 0x1000, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
  auto* code = reinterpret_cast<uint32_t*>(page + 0x100);
  const uint64_t codePage = uintptr_t(code) & ~uint64_t(0xFFF);
  enum Where { kInCache, kFromScratch, kOutside };
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    bool callsContinuation;
    Where where;
    bool copied;
    uint64_t result;  // of the copy called with x0 = 40
  } cases[] = {
      {"moves ending in a RET", {kAddX0One, kAddX0One, kRet}, true, kInCache, true, 42},
      {"a return run from the scratch copy", {kAddX0One, kRet}, true, kFromScratch, true, 41},
      {"a CBNZ within it", {kCbnzX0Plus8, kAddX0One, kAddX0One, kRet}, true, kInCache, true, 41},
      {"a TBZ within it", {kTbzX0Bit63Plus8, kAddX0One, kAddX0One, kRet}, true, kInCache, true, 41},
      {"an ADR of a word behind it", {kAdrX1Plus12, kLdrX0AtX1, kRet, kLo, kHi}, true, kInCache, true, kData},
      {"an ADRP of its page", {kAdrpX0, kRet}, true, kInCache, true, codePage},
      {"a load of a literal", {kLdrX0LiteralPlus8, kRet, kLo, kHi}, true, kInCache, true, kData},
      {"a 16-byte load of a literal", {kLdrQ0LiteralPlus16, kFmovX0D0, kRet, 0, kLo, kHi, 0, 0}, true, kInCache, true,
       kData},
      {"an armed test point", {kTcCctestTrapWord, kRet}, true, kInCache, true, 41},
      {"a trap word that is no test point", {kAddX0One, kTcCctestTrapWord, kRet}, true, kInCache, false, 0},
      {"a branch out of it", {kBOut, kRet}, true, kInCache, false, 0},
      {"no RET within reach", std::vector<uint32_t>(64, kAddX0One), true, kInCache, false, 0},
      {"a completion that calls nothing", {kAddX0One, kRet}, false, kInCache, false, 0},
      {"X30 outside the code cache", {kAddX0One, kRet}, true, kOutside, false, 0},
  };
  const auto savedHook = gTcDiagHooks.cctestSavedWord;
  gTcDiagHooks.cctestSavedWord = SavedWordForTest;
  gSavedWordAt = uintptr_t(code);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memcpy(code, c.words.data(), 4 * c.words.size());
    qbarm_SyncCacheRange(uintptr_t(code), uintptr_t(code) + 4 * c.words.size(), 1);
    memset(ta->fcb_, 0, 64);
    if (c.callsContinuation) memcpy(ta->fcb_ + 24, &kLoadContinuation, 4);
    ctx->async_target_ = uintptr_t(ta->fcb_);
    uint64_t lr = uintptr_t(code);
    if (c.where == kFromScratch) {
      ta->async_copy_from_ = uintptr_t(code) - 0x40;
      lr = uintptr_t(ta->ccb_) + 0x40;
    }
    if (c.where == kOutside) lr = uintptr_t(ta->ccb_) + 0x1000;
    zor_AsyncExitSaveLr(lr);
    if (!c.copied) {
      EXPECT_EQ(ctx->async_lr_, lr);
      continue;
    }
    ASSERT_EQ(ctx->async_lr_, uintptr_t(ta->fcb_) + 0xF00);
    // The copy runs with the cache's page not executable, as a drive-out leaves it.
    ASSERT_EQ(mprotect(page, 0x1000, PROT_READ | PROT_WRITE), 0);
    const auto run = reinterpret_cast<uint64_t (*)(uint64_t)>(ctx->async_lr_);
    EXPECT_EQ(run(40), c.result);
    ASSERT_EQ(mprotect(page, 0x1000, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
  }
  gTcDiagHooks.cctestSavedWord = savedHook;
  ctx->async_target_ = 0;
  ctx->async_lr_ = 0;
}

TEST_F(Dispatcher, AsyncExitCompletesAtAndBetweenCompletionPoints) {
  // loop: add $1,%rax; add %rbx,%rcx; jmp loop
  const uint64_t loop = kGuest + 0x8000;
  gZtLoopHead = loop;
  Put(loop, {0x48, 0x83, 0xc0, 0x01, 0x48, 0x01, 0xd9}, loop);
  Jmp(loop + 7, loop, loop);
  static zt_TcTrace t;
  ASSERT_TRUE(t.Translate(loop, gTraceLength[loop]));
  ASSERT_EQ(t.Install(), 1);
  tc_BbDescr* r = tc_FindTraceByHostAddr(tc_TableLookup(loop, 1));
  ASSERT_NE(r, nullptr);
  // The first completion point after the second add's code starts.
  const uint32_t secondAdd = t.translation().insn(1).hostStart;
  uint32_t point = 0;
  for (uint32_t i = 0; i < r->asyncCount(); ++i) {
    const tc_AsyncEntry e = r->asyncEntry(i);
    if ((e.compOffset_ & kQbarmCompCodeAsyncMark) && e.mainOffset_ >= secondAdd) {
      point = e.mainOffset_;
      break;
    }
  }
  ASSERT_GT(point, secondAdd) << "the add has code before the next completion point";
  // The info lookup answers for the point exactly, with the record's completion code.
  const uint8_t* comp = nullptr;
  uint32_t compLength = 0;
  EXPECT_EQ(tc_FindInfoHdr(uintptr_t(r->host_code_) + point, &comp, &compLength), loop);
  EXPECT_GE(comp, r->completionCode());
  EXPECT_GT(compLength, 0u);

  struct sigaction sa = {};
  sa.sa_sigaction = BrkStop;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGTRAP, &sa, nullptr);
  for (uint32_t at : {point, secondAdd}) {
    gBrkAt = reinterpret_cast<uint32_t*>(r->host_code_ + at);
    gBrkSaved = *gBrkAt;
    *gBrkAt = 0xD4200000u;  // BRK #0: the host signal, at a known place
    qbarm_SyncCacheRange(uintptr_t(gBrkAt), uintptr_t(gBrkAt) + 4, 1);
    FillContext(loop);
    msem_GuestContext expected;
    memcpy(&expected, Ctx(), sizeof expected);
    RunGuest();
    // Both adds ran (the second from the copy when stopped before it), then the completion
    // code made RIP the loop head again.
    expected.gpr_[0] += 1;
    expected.gpr_[1] += expected.gpr_[3];
    for (int q = 0; q < 16; ++q) EXPECT_EQ(gZtDispatchOut.x[kHostReg[q]], expected.gpr_[q]) << at << " " << q;
    EXPECT_EQ(Ctx()->rip_, loop) << at;
    EXPECT_EQ(Area()->finalizing_, 0) << at;
    EXPECT_EQ(Area()->saved_sigmask_valid_, 0) << at;
    EXPECT_EQ(gLookups, 2) << at;  // the loop head, and after the event the stop
    gStopAt = 0;
  }
  signal(SIGTRAP, SIG_DFL);
  // The second stop was between points: the copy started at the last point before it.
  EXPECT_GE(Area()->async_copy_from_, uintptr_t(r->host_code_));
  EXPECT_LE(Area()->async_copy_from_, uintptr_t(r->host_code_) + secondAdd);
}

// Code flipped to another form: the checked translation of the old form fails its check at
// the head and branches, in place of its call of the runtime, to the content variant made
// from the new form. A host signal that stops the thread right at that branch leaves
// through a copy of the code up to the next completion point; the branch is relative, and
// taken in the copy it would land past it: the completion must find the guest state as the
// check left it, at the head, with nothing run.
TEST_F(Dispatcher, AFailedCheckRunsItsVariantAndAnAsyncExitAtTheBranchStaysInTheCopy) {
  // add $1,%rax (translated, then flipped to add $2,%rax); jmp stop
  const uint64_t head = kGuest + 0x8800;
  Put(head, {0x48, 0x83, 0xc0, 0x01}, head);
  Jmp(head + 4, kStop, head);
  zt_X86Options checked;
  checked.checkCode = true;
  static zt_TcTrace old, flipped;
  ASSERT_TRUE(old.Translate(head, gTraceLength[head], checked));
  ASSERT_EQ(old.Install(0, 1, nullptr, 0, nullptr, true), 1);
  Guest()[head - kGuest + 3] = 0x02;
  ASSERT_TRUE(flipped.Translate(head, gTraceLength[head], checked));
  uintptr_t variantHost = 0;
  ASSERT_EQ(flipped.Install(0, 1, nullptr, 0, nullptr, true, kTcW40Variant, &variantHost), 1);
  tc_BbDescr* r = tc_FindTraceByHostAddr(tc_TableLookup(head, 1));
  tc_BbDescr* v = tc_FindTraceByHostAddr(variantHost);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(r, v);
  // The head check's call of the runtime: its ADR X30 (the first of the trace's code) is the
  // site the runtime is told of.
  uint32_t* site = nullptr;
  for (auto* w = reinterpret_cast<uint32_t*>(r->host_code_); site == nullptr && r->contains(uintptr_t(w)); ++w)
    if (*w == 0x1000003Eu) site = w;
  ASSERT_NE(site, nullptr);
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  const bool linked = tc_LinkVariant(r, uintptr_t(site), v, variantHost);
  tsp_ReleaseLock(&gAplTCAccessLock);
  ASSERT_TRUE(linked);

  FillContext(head);
  msem_GuestContext expected;
  memcpy(&expected, Ctx(), sizeof expected);
  RunGuest();
  EXPECT_EQ(gZtDispatchOut.x[kHostReg[0]], expected.gpr_[0] + 2) << "the variant ran the new form";
  EXPECT_EQ(gLookups, 2);  // the head and the stop: the failed check called nobody

  struct sigaction sa = {};
  sa.sa_sigaction = BrkStop;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGTRAP, &sa, nullptr);
  gBrkAt = site;
  gBrkSaved = *site;
  *site = 0xD4200000u;  // BRK #0
  qbarm_SyncCacheRange(uintptr_t(site), uintptr_t(site) + 4, 1);
  gZtLoopHead = head;  // the lookup after the stop ends the run
  FillContext(head);
  RunGuest();
  signal(SIGTRAP, SIG_DFL);
  EXPECT_EQ(*site, gBrkSaved);
  for (int q = 0; q < 16; ++q) EXPECT_EQ(gZtDispatchOut.x[kHostReg[q]], expected.gpr_[q]) << q;
  EXPECT_EQ(Ctx()->rip_, head);
  EXPECT_EQ(Area()->finalizing_, 0);
  EXPECT_EQ(gLookups, 2);  // the head, and after the event the stop
  gStopAt = 0;
}

// call *%rax, its site linked to one target, stopped by a host signal at each completion
// point past the push: on the linked path (the target compares equal; eip is still in
// rax there, the stubs move it) and on the slow path (another target) the completion
// leaves for the target with the return address pushed once.
TEST_F(Dispatcher, AsyncExitInAnIndirectCallSiteLeavesForItsTarget) {
  const uint64_t branch = kGuest + 0x8200, target = kGuest + 0x8300, other = kGuest + 0x8400;
  Put(branch, {0xff, 0xd0}, branch);
  // add $1,%rax and add %rbx,%rax: rax tells which target ran.
  Put(target, {0x48, 0x83, 0xc0, 0x01}, target);
  Jmp(target + 4, kStop, target);
  Put(other, {0x48, 0x01, 0xd8}, other);
  Jmp(other + 3, kStop, other);
  auto call = [&](uint64_t to) {
    FillContext(branch);
    Ctx()->gpr_[0] = to;
    RunGuest();
  };
  for (int i = 0; i < 3; ++i) call(target);  // translates the target, then links the site
  call(other);
  call(target);
  ASSERT_EQ(gLookups, 2);  // branch, stop: linked
  tc_BbDescr* r = tc_FindTraceByHostAddr(tc_TableLookup(branch, 1));
  ASSERT_NE(r, nullptr);

  struct sigaction sa = {};
  sa.sa_sigaction = BrkStop;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGTRAP, &sa, nullptr);
  gZtLoopHead = 0;  // the stop is the target's jump
  uint32_t hits[2] = {0, 0};
  for (uint32_t i = 0; i < r->asyncCount(); ++i) {
    const tc_AsyncEntry e = r->asyncEntry(i);
    if (!(e.compOffset_ & kQbarmCompCodeAsyncMark) || e.guestAddr_ != 0) continue;
    for (int k = 0; k < 2; ++k) {
      const uint64_t to = k == 0 ? target : other;
      gBrkAt = reinterpret_cast<uint32_t*>(r->host_code_ + e.mainOffset_);
      gBrkSaved = *gBrkAt;
      *gBrkAt = 0xD4200000u;  // BRK #0
      qbarm_SyncCacheRange(uintptr_t(gBrkAt), uintptr_t(gBrkAt) + 4, 1);
      FillContext(branch);
      Ctx()->gpr_[0] = to;
      const uint64_t rbx = Ctx()->gpr_[3];
      RunGuest();
      // The handler put the word back; a point the path did not pass still holds the BRK.
      const bool hit = *gBrkAt == gBrkSaved;
      if (!hit) {
        *gBrkAt = gBrkSaved;
        qbarm_SyncCacheRange(uintptr_t(gBrkAt), uintptr_t(gBrkAt) + 4, 1);
      }
      hits[k] += hit ? 1 : 0;
      SCOPED_TRACE(e.mainOffset_);
      EXPECT_EQ(gZtDispatchOut.x[kHostReg[0]], to + (k == 0 ? 1 : rbx)) << k;
      EXPECT_EQ(gZtDispatchOut.x[kHostReg[4]], kStack - 8) << k;
      EXPECT_EQ(*reinterpret_cast<uint64_t*>(kStack - 8), branch + 2) << k;
    }
  }
  signal(SIGTRAP, SIG_DFL);
  // The linked path's load, compare-branch and BL; the slow path's points up to its call.
  EXPECT_GE(hits[0], 3u);
  EXPECT_GE(hits[1], 5u);
}

// call target; add %rbx,%rax; jmp stop, and target: add $1,%rax; ret. The callee's call
// entry (linked) or the site's stub (unlinked) pushes the return: the ret takes it without
// a lookup. Stopped by a host signal at the BL, at either word of the stub and on the
// call entry, the run still comes out right, and the return-address stack's top where an
// undisturbed run leaves it (or one entry lower where the stop lies past the push): a stop
// may lose the push (the return then misses), never make it twice.
TEST_F(Dispatcher, ADirectCallPushesAtItsCalleeAndSurvivesAsyncExits) {
  const uint64_t site = kGuest + 0x8600, target = kGuest + 0x8700;
  Call(site, target, site);
  Put(site + 5, {0x48, 0x01, 0xd8}, site);
  Jmp(site + 8, kStop, site);
  Put(target, {0x48, 0x83, 0xc0, 0x01, 0xc3}, target);
  gTraceLength[site + 5] = 8;  // where a return that misses the stack goes on
  auto run = [&] {
    FillContext(site);
    const uint64_t expected = Ctx()->gpr_[0] + 1 + Ctx()->gpr_[3];
    RunGuest();
    EXPECT_EQ(gZtDispatchOut.x[18], kStop);
    EXPECT_EQ(gZtDispatchOut.x[kHostReg[0]], expected);
    EXPECT_EQ(gZtDispatchOut.x[kHostReg[4]], kStack);
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(kStack - 8), site + 5);
  };
  run();
  EXPECT_EQ(gLookups, 3);  // site, target (translated; the site's stub pushed), stop
  const uint64_t top = gZtDispatchOut.x[kQbarmRasReg];
  run();
  EXPECT_EQ(gLookups, 3);  // links the call to the target's call entry
  run();
  EXPECT_EQ(gLookups, 2);  // site, stop: the call and its return ran without lookups
  EXPECT_EQ(gZtDispatchOut.x[kQbarmRasReg], top);
  tc_BbDescr* r = tc_FindTraceByHostAddr(tc_TableLookup(site, 1));
  tc_BbDescr* t = tc_FindTraceByHostAddr(tc_TableLookup(target, 1));
  ASSERT_NE(r, nullptr);
  ASSERT_NE(t, nullptr);
  uint32_t entryWord;
  memcpy(&entryWord, t->host_code_ + kQbarmCallEntryOffset, 4);
  EXPECT_EQ(entryWord, kQbarmCallEntryWord);
  ASSERT_EQ(t->entries()[0].host_, uintptr_t(t->host_code_) + kQbarmTraceEntryOffset);

  struct sigaction sa = {};
  sa.sa_sigaction = BrkStop;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGTRAP, &sa, nullptr);
  gZtLoopHead = 0;
  // The caller's points that leave for the target: the BL and the stub's two words.
  std::vector<uint32_t*> stops;
  for (uint32_t i = 0; i < r->asyncCount(); ++i) {
    const tc_AsyncEntry e = r->asyncEntry(i);
    if ((e.compOffset_ & kQbarmCompCodeAsyncMark) && e.guestAddr_ == target)
      stops.push_back(reinterpret_cast<uint32_t*>(r->host_code_ + e.mainOffset_));
  }
  ASSERT_EQ(stops.size(), 3u);
  stops.push_back(reinterpret_cast<uint32_t*>(t->host_code_ + kQbarmCallEntryOffset));
  uint32_t hits = 0;
  for (uint32_t* at : stops) {
    for (int unlinked = 0; unlinked < 2; ++unlinked) {
      SCOPED_TRACE(at == stops.back() ? -1 : int(reinterpret_cast<uint8_t*>(at) - r->host_code_));
      SCOPED_TRACE(unlinked);
      // Unlinked, the BL takes the stub; the target is translated anew.
      if (unlinked) Unpublish(target);
      tc_BbDescr* callee = unlinked ? nullptr : tc_FindTraceByHostAddr(tc_TableLookup(target, 1));
      if (at == stops.back() && callee == nullptr) continue;
      gBrkAt = at == stops.back() ? reinterpret_cast<uint32_t*>(callee->host_code_ + kQbarmCallEntryOffset) : at;
      gBrkSaved = *gBrkAt;
      *gBrkAt = 0xD4200000u;  // BRK #0
      qbarm_SyncCacheRange(uintptr_t(gBrkAt), uintptr_t(gBrkAt) + 4, 1);
      run();
      const bool hit = *gBrkAt == gBrkSaved;
      if (!hit) {
        *gBrkAt = gBrkSaved;
        qbarm_SyncCacheRange(uintptr_t(gBrkAt), uintptr_t(gBrkAt) + 4, 1);
      }
      hits += hit ? 1 : 0;
      if (at == stops.back()) {
        // Stopped on the call entry, the push is made once, from a copy that runs on to
        // the first point, inside the ret before its pop: the return then leaves through
        // the dispatcher and the entry stays on the stack, as after any stop in a callee.
        EXPECT_EQ(gZtDispatchOut.x[kQbarmRasReg], top - 16);
        EXPECT_EQ(*reinterpret_cast<const uint64_t*>(top - 8), site + 5);
      } else {
        EXPECT_EQ(gZtDispatchOut.x[kQbarmRasReg], top);
      }
      // Linked again for the next stop.
      run();
      run();
    }
  }
  signal(SIGTRAP, SIG_DFL);
  // Linked: the BL and the call entry; unlinked: the BL and both stub words.
  EXPECT_EQ(hits, 5u);
}

// call *%rax to a target that returns: linked, the site's BL goes to the target's call
// entry, which pushes, and the return takes the stack without a lookup; the slow path
// (another target) pushes for itself. Either way the stack's top comes back where it was.
TEST_F(Dispatcher, AnIndirectCallPushesAtItsCalleeOrOnItsSlowPath) {
  const uint64_t site = kGuest + 0x8a00, target = kGuest + 0x8b00, other = kGuest + 0x8c00;
  Put(site, {0xff, 0xd0, 0x48, 0x01, 0xd8}, site);  // call *%rax; add %rbx,%rax
  Jmp(site + 5, kStop, site);
  gTraceLength[site + 2] = 8;
  Put(target, {0x48, 0x83, 0xc0, 0x01, 0xc3}, target);  // add $1,%rax; ret
  Put(other, {0x48, 0x83, 0xc0, 0x02, 0xc3}, other);    // add $2,%rax; ret
  uint64_t top = 0;
  auto call = [&](uint64_t to, int lookups) {
    FillContext(site);
    Ctx()->gpr_[0] = to;
    const uint64_t expected = to + (to == target ? 1 : 2) + Ctx()->gpr_[3];
    RunGuest();
    EXPECT_EQ(gZtDispatchOut.x[18], kStop);
    EXPECT_EQ(gZtDispatchOut.x[kHostReg[0]], expected);
    EXPECT_EQ(gZtDispatchOut.x[kHostReg[4]], kStack);
    if (lookups > 0) {
      EXPECT_EQ(gLookups, lookups);
    }
    if (top == 0) top = gZtDispatchOut.x[kQbarmRasReg];
    EXPECT_EQ(gZtDispatchOut.x[kQbarmRasReg], top);
  };
  for (int i = 0; i < 3; ++i) call(target, 0);  // translates the target, then links the site
  call(target, 2);  // site, stop: the call and its return ran without lookups
  tc_BbDescr* r = tc_FindTraceByHostAddr(tc_TableLookup(site, 1));
  tc_BbDescr* t = tc_FindTraceByHostAddr(tc_TableLookup(target, 1));
  ASSERT_NE(r, nullptr);
  ASSERT_NE(t, nullptr);
  int toCallEntry = 0;
  for (uint32_t i = 0; i < r->n_exits_; ++i) {
    const tc_LinkNode& x = r->exits()[i];
    if (x.reloc_.kind != kQbarmPatchCallBl || x.target_ != t) continue;
    uint32_t w;
    memcpy(&w, r->host_code_ + x.reloc_.siteOffset, 4);
    const int64_t off = int64_t(int32_t(w << 6) >> 6) * 4;
    toCallEntry += uintptr_t(r->host_code_ + x.reloc_.siteOffset + off) ==
                   uintptr_t(t->host_code_) + kQbarmCallEntryOffset;
  }
  EXPECT_EQ(toCallEntry, 1);
  call(other, 0);  // the slow path: the call cache, the target translated
  call(other, 2);  // site, stop: the slow path's own push takes the return
  call(target, 2);
}

// ---- Macrocall wrappers ----------------------------------------------------------------

uint64_t gMcwArgs[3];
uint64_t gMcwSeenRbx, gMcwSeenR9;
uint64_t McwRoutine(uint64_t a, uint64_t b, uint64_t c) {
  gMcwArgs[0] = a;
  gMcwArgs[1] = b;
  gMcwArgs[2] = c;
  msem_GuestContext* ctx = msem_CurrentContext();
  gMcwSeenRbx = ctx->gpr_[3];
  gMcwSeenR9 = ctx->gpr_[9];
  ctx->gpr_[3] = 0xb0b;
  ctx->gpr_[9] = 0x909;
  memset(ctx->xmm_[15], 0x66, 16);
  return a + b + c;
}

TEST_F(Dispatcher, MacrocallWrappersStoreAndReloadTheirRegisterGroups) {
  struct Case {
    int id;
    bool storesAll;
    bool reloadsAll;
  } cases[] = {{294, true, true}, {295, true, false}, {296, false, false}};
  static rgnacq_CompiledRegion image;
  for (const Case& k : cases) {
    rgnacq_InitCompiledRegion(&image);
    HandCode h{&image};
    h.Mov64(27, 0xbeef);  // RBX and R9 changed in registers only
    h.Mov64(17, 0x9eef);
    h.Mov64(3, reinterpret_cast<uint64_t>(&McwRoutine));
    h.Mov64(0, 0x1000);
    h.Mov64(1, 0x200);
    h.Mov64(2, 0x30);
    h.McallAddress(k.id, 9);
    h.Word(0xD63F0120u);  // BLR X9
    h.Word(0xAA0003F5u);  // MOV X21, X0: the result in RAX
    h.Mov64(18, kStop);
    h.McallAddress(kMsemDispatch, 9);
    h.Word(0xD61F0120u);  // BR X9
    const uint64_t head = kGuest + 0x9000 + 0x100 * uint64_t(k.id - 294);
    ASSERT_EQ(h.Install(head), 1) << k.id;
    FillContext(head);
    const uint64_t rbx = Ctx()->gpr_[3];
    RunGuest();
    EXPECT_EQ(gMcwArgs[0], 0x1000u) << k.id;
    EXPECT_EQ(gMcwArgs[1], 0x200u) << k.id;
    EXPECT_EQ(gMcwArgs[2], 0x30u) << k.id;
    EXPECT_EQ(gZtDispatchOut.x[21], 0x1230u) << k.id;
    EXPECT_EQ(gMcwSeenR9, 0x9eefu) << k.id;
    EXPECT_EQ(gMcwSeenRbx, k.storesAll ? 0xbeef : rbx) << k.id;
    EXPECT_EQ(gZtDispatchOut.x[17], 0x909u) << k.id;
    EXPECT_EQ(gZtDispatchOut.x[27], k.reloadsAll ? 0xb0bu : 0xbeefu) << k.id;
    uint8_t v[16];
    memset(v, 0x66, 16);
    EXPECT_EQ(memcmp(gZtDispatchOut.q[31], v, 16), 0) << k.id;
    EXPECT_EQ(gZtDispatchOut.sp, uintptr_t(Ctx())) << k.id;
  }
}

// A guest return past every pushed entry takes the bottom entry's host address: the reset
// entry empties the stack and dispatches on the return target in x18.
TEST_F(Dispatcher, ReturnPastTheBottomEntryResetsTheStack) {
  msem_GuestContext* ctx = Ctx();
  const uint64_t bottom = ctx->ras_base_ - 16;
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(bottom), reinterpret_cast<uint64_t>(&zor_DispatcherResetReturnStack));
  static rgnacq_CompiledRegion image;
  rgnacq_InitCompiledRegion(&image);
  HandCode h{&image};
  // The stack's top drifted below the bottom entry; the code leaves for the bottom entry's
  // host address as a translated return does: the return target in x18, its continuation
  // (here one that has nothing to commit) in x30.
  h.Mov64(9, bottom);
  h.Word(0xF9400129u);  // LDR X9, [X9]
  h.Mov64(18, kStop);
  h.Word(0xD63F0120u);  // BLR X9
  h.Word(0xD65F03C0u);  // RET
  const uint64_t head = kGuest + 0xa000;
  ASSERT_EQ(h.Install(head), 1);
  FillContext(head);
  ctx->ras_top_ = bottom - 64;
  msem_GuestContext expected;
  memcpy(&expected, ctx, sizeof expected);
  RunGuest();
  ExpectRegistersAsContext(expected, "reset entry");
  EXPECT_EQ(ctx->ras_top_, bottom);
  EXPECT_EQ(gLookups, 2);
}

}  // namespace
