// Translation protection with the real translation cache: real x86 code on guest pages is
// translated by the test harness and installed; guest stores into protected pages fault
// (caught here), runtime writes drop every translation of the pages they touch, repeated
// faults mark a page for code checks, the failed-check exit drops one translation, and a
// full mark array forgets every mark.
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <memory>

#include "tests/support/zt_test.h"

#include "cache/tc_gate.h"
#include "cache/tc_table.h"
#include "cache/tests/tc_fixture.h"
#include "lkvbase/lkv_mman.h"
#include "lkvbase/tests/zt_guestmman.h"
#include "msem/msem_context.h"
#include "regions/rgnacq_acquire.h"
#include "tp/tp_iface.h"
#include "tp/tp_real.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

constexpr uint64_t kG = 0x50000000;  // four guest pages, readable, writable, executable
const uint8_t kCode[] = {0xb8, 0x01, 0x00, 0x00, 0x00, 0xc3};  // mov eax, 1; ret

sigjmp_buf gFaultJmp;

void OnFault(int) { siglongjmp(gFaultJmp, 1); }

// Whether a store of one byte at a faults (the byte is stored when it does not).
bool StoreFaults(uint64_t a) {
  struct sigaction sa {}, old {};
  sa.sa_handler = OnFault;
  sigaction(SIGSEGV, &sa, &old);
  if (sigsetjmp(gFaultJmp, 1) != 0) {
    sigaction(SIGSEGV, &old, nullptr);
    return true;
  }
  *reinterpret_cast<volatile uint8_t*>(a) = *reinterpret_cast<volatile uint8_t*>(a);
  sigaction(SIGSEGV, &old, nullptr);
  return false;
}

// A runtime write of [a, a + n) as the kernel virtualisation makes it: both outer locks.
void RuntimeWrite(uint64_t a, uint64_t n, int mark = 0) {
  tsp_AcquireLock(&gAplTCRemoveLock, __FILE__, __LINE__);
  tsp_AcquireLock(&gAplGuestMmanLock, __FILE__, __LINE__);
  tp_InvalidateGuestRange(a, n, mark);
  tsp_ReleaseLock(&gAplGuestMmanLock);
  tsp_ReleaseLock(&gAplTCRemoveLock);
}

class TpCache : public zt::Test {
 protected:
  void SetUp() override {
    zt_FreshGuestMman(0x7f0000000000, 0x800000000000, 0, 0x10000);
    void* p = mmap(reinterpret_cast<void*>(kG), 0x4000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    ASSERT_EQ(p, reinterpret_cast<void*>(kG));
    gLkvGuestMman.addMapping(kG, 0x4000, 7, 0x22, &gLkvGuestMman.anon_file_info_, 0, -1);
    // The code goes in before any page is protected.
    for (uint64_t at : {kG, kG + 0x40, kG + 0x0f00, kG + 0x1000, kG + 0x2000})
      memcpy(reinterpret_cast<void*>(at), kCode, sizeof kCode);
    tp_InstallPageHooks();
    // Each test attaches a fresh cache: the index forgets the last test's translations.
    memset(gTranslatedPages, 0, sizeof gTranslatedPages);
    gSmcMarkedPages.count_ = 0;
    msem_ThreadArea* t = msem_CurrentThreadArea();
    memset(t->recent_write_pages_, 0, sizeof t->recent_write_pages_);
    t->recent_write_next_ = 0;
    t->exec_mode_ = 1;
  }
  void TearDown() override {
    gSmcMarkedPages.count_ = 0;
    munmap(reinterpret_cast<void*>(kG), 0x4000);
  }

  // Translates the code at a and installs it, plain or checked, holding the page.
  int Install(uint64_t a, bool checked = false) {
    traces_.emplace_back(new zt_TcTrace);
    if (!traces_.back()->Translate(a, sizeof kCode)) return -1;
    const tc_PageRequest page{a & ~0xfffull, 5, 0};
    return traces_.back()->Install(0, 1, &page, 1, nullptr, checked);
  }
  static bool Translated(uint64_t a) { return tc_TableLookup(a, 1) != 0; }

  zt_TcArea area_;
  std::vector<std::unique_ptr<zt_TcTrace>> traces_;
};

TEST_F(TpCache, StoreFaultsWhileAPlainTranslationHoldsThePage) {
  ASSERT_EQ(Install(kG), 1);
  EXPECT_TRUE(StoreFaults(kG + 0x800));
  EXPECT_FALSE(StoreFaults(kG + 0x1000));  // the next page holds no code
  ASSERT_EQ(Install(kG + 0x40), 1);
  RuntimeWrite(kG + 0x800, 1);  // every translation of the page goes
  EXPECT_FALSE(Translated(kG));
  EXPECT_FALSE(Translated(kG + 0x40));
  EXPECT_FALSE(StoreFaults(kG + 0x800));
  // The next plain translation protects it again; a checked one does not.
  ASSERT_EQ(Install(kG), 1);
  EXPECT_TRUE(StoreFaults(kG + 0x800));
  RuntimeWrite(kG, 1);
  ASSERT_EQ(Install(kG, true), 1);
  EXPECT_FALSE(StoreFaults(kG + 0x800));
  EXPECT_TRUE(tp_TranslationOverlapsRange(kG, 1, false));
  EXPECT_FALSE(tp_TranslationOverlapsRange(kG, 1, true));
}

TEST_F(TpCache, ARangeAcrossAPageBoundaryInvalidatesBothPages) {
  ASSERT_EQ(Install(kG + 0x0f00), 1);
  ASSERT_EQ(Install(kG + 0x1000), 1);
  ASSERT_EQ(Install(kG + 0x2000), 1);
  RuntimeWrite(kG + 0x0fff, 1);  // one page only
  EXPECT_FALSE(Translated(kG + 0x0f00));
  EXPECT_TRUE(Translated(kG + 0x1000));
  ASSERT_EQ(Install(kG + 0x0f00), 1);
  RuntimeWrite(kG + 0x0fff, 2);  // both
  EXPECT_FALSE(Translated(kG + 0x0f00));
  EXPECT_FALSE(Translated(kG + 0x1000));
  EXPECT_TRUE(Translated(kG + 0x2000));
  EXPECT_FALSE(StoreFaults(kG + 0x1800));
  EXPECT_TRUE(StoreFaults(kG + 0x2800));
}

// A compiled region whose guest range crosses into the next page: the page of its last
// byte is write-protected like the first, the installation compares the copy up to that
// byte, and a write there drops the region. At the boundary itself: a range ending on a
// page's last byte holds that page only, one more byte takes the next page too.
TEST_F(TpCache, CompiledRegionGuardsThePageAndTheByteItEndsOn) {
  zt_TcSizes sizes;
  sizes.area1 = 64 * 1024;
  zt_TcArea area(sizes);
  // add $1,%rax; add %rbx,%rcx; jmp .+0x100: twelve bytes, the last one the jump's top byte.
  const uint8_t body[] = {0x48, 0x83, 0xc0, 0x01, 0x48, 0x01, 0xd9, 0xe9, 0xfb, 0x00, 0x00, 0x00};
  constexpr uint64_t kLen = sizeof body;
  struct Case {
    const char* name;
    uint64_t head;
    bool nextPage;  // the range's last byte lies on the page after its first
  };
  const Case cases[] = {
      {"ends on the page's last byte", kG + 0x1000 - kLen, false},
      {"last byte alone on the next page", kG + 0x1000 - kLen + 1, true},
      {"straddles the boundary", kG + 0x1000 - 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memset(gTranslatedPages, 0, sizeof gTranslatedPages);
    memcpy(reinterpret_cast<void*>(c.head), body, kLen);
    static zt_TcTrace t;
    ASSERT_TRUE(t.Translate(c.head, kLen));
    static rgnacq_CompiledRegion image;
    memcpy(&image, &t.translation().image(), sizeof image);
    const rgnacq_GuestRange range{c.head, c.head + kLen - 1, 0, 0};
    // Guest code changed at the range's last byte since the copy was taken: refused.
    uint8_t stale[kLen];
    memcpy(stale, body, kLen);
    stale[kLen - 1] ^= 0x80;
    EXPECT_EQ(tc_AddCompiledRegion(&image, &range, 1, stale, 0), 0);
    EXPECT_STREQ(tc_LastRegionRefusal(), "its guest code changed");
    EXPECT_FALSE(Translated(c.head));
    // As it is: installed, both pages protected where the range reaches the second.
    ASSERT_EQ(tc_AddCompiledRegion(&image, &range, 1, body, 0), 1);
    EXPECT_TRUE(Translated(c.head));
    EXPECT_TRUE(StoreFaults(kG + 0x800));
    EXPECT_EQ(StoreFaults(kG + 0x1800), c.nextPage);
    // The guest rewrites the range's last byte: the region goes, and its pages are writable.
    RuntimeWrite(c.head + kLen - 1, 1);
    EXPECT_FALSE(Translated(c.head));
    EXPECT_FALSE(StoreFaults(kG + 0x800));
    EXPECT_FALSE(StoreFaults(kG + 0x1800));
  }
}

// What can make the code page at kG need code checks after its code was taken, beside
// changes that leave it as it was: another view of a file at kView, an SMC mark, or a kernel
// write in flight.
enum PageChange {
  kNoChange,
  kWritableSharedView,  // of the code's file
  kReadOnlySharedView,
  kOtherFileShared,  // a writable shared view of another file
  kAnonShared,
  kSmcMark,
  kSmcMarkElsewhere,  // on another page
  kKernelWrite,       // of 16 bytes within the page
  kKernelWriteAround,  // of the bytes before the page and after it
  kKernelWriteEnded,
};
int32_t gKernelWrites[2] = {-1, -1};
constexpr uint64_t kView = 0x60000000;

const lkv_VmaFileInfo* FileInfo(uint64_t ino) {
  static lkv_VmaFileInfo files[2];
  lkv_VmaFileInfo& f = files[ino == 10 ? 0 : 1];
  f = lkv_VmaFileInfo{};
  f.fd = 5;
  f.is_regular_file = 1;
  f.st_dev = 1;
  f.st_ino = ino;
  return &f;
}
const lkv_VmaFileInfo* CodeFile() { return FileInfo(10); }
const lkv_VmaFileInfo* OtherFile() { return FileInfo(11); }

// The code's page as a private view of its file, readable, writable and executable.
void MapCodePagePrivately() {
  gLkvGuestMman.unmapRange(kG, 0x4000);
  gLkvGuestMman.addMapping(kG, 0x4000, 7, 0x2, CodeFile(), 0, -1);
}

void MakePageChange(PageChange c) {
  switch (c) {
    case kNoChange:
      break;
    case kWritableSharedView:
      gLkvGuestMman.addMapping(kView, 0x1000, 3, 0x1, CodeFile(), 0, -1);
      break;
    case kReadOnlySharedView:
      gLkvGuestMman.addMapping(kView, 0x1000, 1, 0x1, CodeFile(), 0, -1);
      break;
    case kOtherFileShared:
      gLkvGuestMman.addMapping(kView, 0x1000, 3, 0x1, OtherFile(), 0, -1);
      break;
    case kAnonShared:
      gLkvGuestMman.addMapping(kView, 0x1000, 3, 0x21, &gLkvGuestMman.anon_file_info_, 0, -1);
      break;
    case kSmcMark:
    case kSmcMarkElsewhere:
      tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
      addPage2SmcMarkedPagesList(c == kSmcMark ? kG : kG + 0x2000);
      tsp_ReleaseLock(&gAplTCAccessLock);
      break;
    case kKernelWrite:
      gKernelWrites[0] = tp_BeginKernelWrite(kG + 0x800, 16);
      break;
    case kKernelWriteAround:
      gKernelWrites[0] = tp_BeginKernelWrite(kG - 0x1000, 0x1000);
      gKernelWrites[1] = tp_BeginKernelWrite(kG + 0x1000, 1);
      break;
    case kKernelWriteEnded:
      tp_EndKernelWrite(tp_BeginKernelWrite(kG, 0x1000));
      break;
  }
}

void UndoPageChange() {
  gLkvGuestMman.unmapRange(kView, 0x1000);
  gSmcMarkedPages.count_ = 0;
  for (int32_t& w : gKernelWrites) tp_EndKernelWrite(w), w = -1;
}

// Every change, and whether the page needs code checks after it.
const struct {
  const char* name;
  PageChange change;
  bool needsChecks;
} kPageChanges[] = {
    {"no change", kNoChange, false},
    {"a writable shared view of its file", kWritableSharedView, true},
    {"a read-only shared view of its file", kReadOnlySharedView, false},
    {"a writable shared view of another file", kOtherFileShared, false},
    {"an anonymous shared mapping elsewhere", kAnonShared, false},
    {"an SMC mark on its page", kSmcMark, true},
    {"an SMC mark on another page", kSmcMarkElsewhere, false},
    {"a kernel write in flight within its page", kKernelWrite, true},
    {"kernel writes in flight up to its page and from the next", kKernelWriteAround, false},
    {"a kernel write over its page done", kKernelWriteEnded, false},
};

// A region is compiled from plain translations while the link carries it; by the time it
// comes back its page may need code checks: a writable shared view of the file mapped, or
// the page SMC-marked. Region code has no checks, and a write through the other view would
// go unseen: it is refused, leaving no node and no protection; a read-only shared view, or
// none, lets it in. Private views of other files and anonymous shared mappings elsewhere
// change nothing.
TEST_F(TpCache, CompiledRegionIsRefusedWhereThePageNowNeedsCodeChecks) {
  zt_TcSizes sizes;
  sizes.area1 = 64 * 1024;
  zt_TcArea area(sizes);
  MapCodePagePrivately();
  for (const auto& c : kPageChanges) {
    SCOPED_TRACE(c.name);
    const bool installed = !c.needsChecks;
    static zt_TcTrace t;
    ASSERT_TRUE(t.Translate(kG, sizeof kCode));
    static rgnacq_CompiledRegion image;
    memcpy(&image, &t.translation().image(), sizeof image);
    const rgnacq_GuestRange range{kG, kG + sizeof kCode - 1, 0, 0};
    MakePageChange(c.change);
    EXPECT_EQ(tc_AddCompiledRegion(&image, &range, 1, kCode, 0), installed ? 1 : 0);
    EXPECT_EQ(Translated(kG), installed);
    EXPECT_EQ(StoreFaults(kG + 0x800), installed) << "the page's protection";
    if (!installed) {
      EXPECT_STREQ(tc_LastRegionRefusal(), "guest page 0x50000000 holds code that needs code checks");
    }
    RuntimeWrite(kG, 1);
    UndoPageChange();
  }
}

// A plain translation takes its page's code facts without the install locks. A writable
// shared view of the page's file mapped, or an SMC mark, before it is installed came with a
// drop that found no translation to drop: the unchecked translation is refused where the
// page needs checks now (leaving no node and no protection), and a checked one goes in.
// Changes that leave the page as it was refuse nothing.
TEST_F(TpCache, PlainTranslationIsRefusedWhereThePageCameToNeedChecksAfterItsFacts) {
  MapCodePagePrivately();
  const tc_PageRequest page{kG, 5, 0};
  for (const auto& c : kPageChanges) {
    SCOPED_TRACE(c.name);
    const bool installed = !c.needsChecks;
    zt_TcTrace t;
    ASSERT_TRUE(t.Translate(kG, sizeof kCode));
    MakePageChange(c.change);
    EXPECT_EQ(t.Install(0, 1, &page, 1), installed ? 1 : 0);
    EXPECT_EQ(Translated(kG), installed);
    EXPECT_EQ(StoreFaults(kG + 0x800), installed) << "the page's protection";
    if (!installed) {
      EXPECT_EQ(t.Install(0, 1, &page, 1, nullptr, true), 1) << "checked";
      EXPECT_TRUE(Translated(kG));
      EXPECT_FALSE(StoreFaults(kG + 0x800));
    }
    RuntimeWrite(kG, 1);
    UndoPageChange();
  }
}

TEST_F(TpCache, ThirdFaultMarksThePageAndItsNextTraceIsChecked) {
  for (int fault = 1; fault <= 3; ++fault) {
    ASSERT_EQ(Install(kG), 1);
    EXPECT_TRUE(StoreFaults(kG + 0x100));
    RuntimeWrite(kG + 0x100, 1, 1);  // the store caught by the protection
    EXPECT_EQ(tp_IsPageSmcMarked(kG), fault == 3) << fault;
  }
  // The next trace there is one checked block within 30 instructions ...
  std::unique_ptr<rgnacq_TraceBuffers> buffers(new rgnacq_TraceBuffers());
  rgnacq_Trace trace{};
  trace.buffers_ = buffers.get();
  const rgnacq_DecodeMode mode{kQfx86Mode64, 0};
  ASSERT_TRUE(rgnacq_AcquireBlock(&trace, kG, &mode, false));
  EXPECT_EQ(trace.checkCode_, 1);
  EXPECT_EQ(trace.max_insns_, 30u);
  EXPECT_EQ(trace.blockCount_, 1u);
  // ... whose translation leaves the page writable.
  ASSERT_EQ(Install(kG, true), 1);
  EXPECT_FALSE(StoreFaults(kG + 0x100));
  // The mark-removing exit takes the mark away; the page returns to the protected scheme.
  const uintptr_t host = tc_TableLookup(kG, 1);
  tc_EnterTranslatedMode();
  zor_TranslationProtectionUnregisterSmcTranslationGE(1, host + 4);
  tc_LeaveTranslatedMode();
  EXPECT_FALSE(tp_IsPageSmcMarked(kG));
  EXPECT_EQ(gSmcMarkedPages.count_, 1u);  // the entry keeps its slot
}

// While the kernel writes a page for a system call, code translated there is checked code
// that leaves the page writable (the kernel's write must not fail); once the write is done,
// the next translation is plain again and protects the page.
TEST_F(TpCache, CodeTranslatedWhileTheKernelWritesItsPageIsChecked) {
  std::unique_ptr<rgnacq_TraceBuffers> buffers(new rgnacq_TraceBuffers());
  const rgnacq_DecodeMode mode{kQfx86Mode64, 0};
  auto acquired_checked = [&] {
    rgnacq_Trace trace{};
    trace.buffers_ = buffers.get();
    EXPECT_TRUE(rgnacq_AcquireBlock(&trace, kG, &mode, false));
    return trace.checkCode_ == 1;
  };
  const int32_t write = tp_BeginKernelWrite(kG + 0xff0, 0x20);  // into the next page too
  EXPECT_TRUE(acquired_checked());
  ASSERT_EQ(Install(kG, true), 1);
  EXPECT_FALSE(StoreFaults(kG + 0x100));
  tp_EndKernelWrite(write);
  RuntimeWrite(kG, 1);
  EXPECT_FALSE(acquired_checked());
  ASSERT_EQ(Install(kG), 1);
  EXPECT_TRUE(StoreFaults(kG + 0x100));
}

TEST_F(TpCache, FailedCodeCheckDropsExactlyItsTranslation) {
  ASSERT_EQ(Install(kG), 1);
  ASSERT_EQ(Install(kG + 0x40), 1);
  const uintptr_t host = tc_TableLookup(kG, 1);
  tc_BbDescr* record = tc_FindTraceByHostAddr(host);
  ASSERT_NE(record, nullptr);
  tc_EnterTranslatedMode();
  zor_TranslationProtectionUnregisterSmcTranslationGE(0, host + 4);
  // An exit site in no translation only passes.
  zor_TranslationProtectionUnregisterSmcTranslationGE(0, 0x1000);
  tc_LeaveTranslatedMode();
  EXPECT_FALSE(Translated(kG));
  EXPECT_TRUE(Translated(kG + 0x40));
  EXPECT_FALSE(record->published());
  // Its page node and code stay: the page is still protected and indexed.
  EXPECT_EQ(tc_FindTraceByHostAddr(host), record);
  EXPECT_TRUE(StoreFaults(kG + 0x800));
}

// A thread that entered the translation through its jump or call cache keeps entering it
// there after its check failed: the cache must forget the dropped translation, the first
// time (the translation dropped) and on a failure through an entry filled before that (the
// check failing again at the same instruction, which then runs in the interpreter).
TEST_F(TpCache, FailedCodeCheckLeavesTheThreadsBranchCaches) {
  ASSERT_EQ(Install(kG), 1);
  const uintptr_t host = tc_TableLookup(kG, 1);
  // (The caches of a thread that is running are the ones kept right: this one counts as such.)
  HostStack_t* stack = zt_TcGuestBlock();
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  const auto tid = stack->tid_;
  const uint64_t rip = ta->context_.rip_;
  stack->tid_ = 1;
  ta->context_.rip_ = kG + 1;  // no other case fails a check there
  HostStack_BranchCacheEntry& jump = stack->jump_cache_[mman_JumpCacheIndex(kG)];
  HostStack_BranchCacheEntry& call = stack->call_cache_[mman_CallCacheIndex(kG)];
  for (const char* what : {"dropped", "failing again"}) {
    jump = {host, kG};
    call = {host, kG};
    tc_EnterTranslatedMode();
    zor_TranslationProtectionUnregisterSmcTranslationGE(0, host + 4);
    tc_LeaveTranslatedMode();
    EXPECT_FALSE(Translated(kG)) << what;
    EXPECT_NE(jump.guest_, kG) << what << ": the jump cache still leads to the dropped translation";
    EXPECT_NE(call.guest_, kG) << what << ": the call cache still leads to the dropped translation";
  }
  EXPECT_EQ(ta->interpret_, kMsemInterpretOneInsn) << "the second failure runs the instruction in the interpreter";
  ta->interpret_ = 0;
  ta->context_.rip_ = rip;
  stack->tid_ = tid;
}

TEST_F(TpCache, FullMarkArrayDropsEveryMarkAndCheckedTranslation) {
  // A checked translation on a marked page, and 2046 other marks.
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  addPage2SmcMarkedPagesList(kG + 0x1000);
  for (uint64_t i = 0; gSmcMarkedPages.count_ < kTpSmcMarkedCapacity - 1; ++i)
    addPage2SmcMarkedPagesList(0x70000000 + (i << 12));
  tsp_ReleaseLock(&gAplTCAccessLock);
  ASSERT_EQ(Install(kG + 0x1000, true), 1);
  // Two earlier faults on the first page; the third marks it and fills the array.
  tp_NoteRecentWrite(kG);
  tp_NoteRecentWrite(kG);
  ASSERT_EQ(Install(kG), 1);
  RuntimeWrite(kG, 1, 1);
  EXPECT_EQ(gSmcMarkedPages.count_, 0u);
  EXPECT_FALSE(tp_IsPageSmcMarked(kG + 0x1000));
  EXPECT_FALSE(Translated(kG + 0x1000));
  EXPECT_FALSE(Translated(kG));
}

}  // namespace
