// The translation driver with the real dispatcher, cache, front end and mapper: traces
// translated on a lookup miss and installed with their ranges and pages, a whole guest
// program run through the system-call macrocall in a child process, the fetch check behind
// the no-translation path and the guest signals it raises, and the lock taken after a failed
// installation.
#include <string.h>
#include <sys/mman.h>

#include <string>

#include <gtest/gtest.h>

#include "cache/tc_cache.h"
#include "cache/tc_dispatch.h"
#include "cache/tc_gate.h"
#include "cache/tc_table.h"
#include "cache/tests/tc_fixture.h"
#include "cache/tests/zt_dispatch_run.h"
#include "cache/zor_driver.h"
#include "frontend/qfx86_frontend.h"
#include "lkv/lkv_mman.h"
#include "lkv/tests/zt_guestmman.h"
#include "mapper/tests/zt_x86run.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "msem/msem_syscall.h"
#include "option/option.h"
#include "tests/support/zt_block.h"
#include "tests/support/zt_child.h"
#include "tp/tp_iface.h"
#include "tp/tp_real.h"

namespace {

testing::Environment* const gEnv = testing::AddGlobalTestEnvironment(new zt_TcEnvironment);

constexpr uint64_t kPage = 4096;
constexpr uint64_t kCode = kZtTcGuest;             // readable and executable guest pages
constexpr uint64_t kCodePages = 8;
constexpr uint64_t kData = kCode + kCodePages * kPage;  // readable and writable, not executable
constexpr uint64_t kUnmapped = kData + kPage;      // no guest mapping
constexpr uint64_t kStack = kZtTcGuest + 0x80000;

// From the host assembler (as, objcopy -O binary): a counted loop, a call and return, then
// write(1, "hello\n", 6) and exit_group(42). Natively it prints hello and exits with 42.
//   mov $3,%ecx; 1: dec %ecx; jnz 1b; call f; lea msg(%rip),%rsi; mov $1,%edi; mov $6,%edx
//   mov $1,%eax; syscall; mov $42,%edi; mov $231,%eax; syscall; f: add $7,%ecx; ret
//   msg: .ascii "hello\n"
const uint8_t kHello[] = {
    0xb9, 0x03, 0x00, 0x00, 0x00, 0xff, 0xc9, 0x75, 0xfc, 0xe8, 0x24, 0x00, 0x00, 0x00, 0x48,
    0x8d, 0x35, 0x21, 0x00, 0x00, 0x00, 0xbf, 0x01, 0x00, 0x00, 0x00, 0xba, 0x06, 0x00, 0x00,
    0x00, 0xb8, 0x01, 0x00, 0x00, 0x00, 0x0f, 0x05, 0xbf, 0x2a, 0x00, 0x00, 0x00, 0xb8, 0xe7,
    0x00, 0x00, 0x00, 0x0f, 0x05, 0x83, 0xc1, 0x07, 0xc3, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x0a};

HostStack_t* GuestBlock() { return zt_TcGuestBlock(); }
msem_ThreadArea* Area() { return zt_TcGuestArea(); }
msem_GuestContext* Ctx() { return &Area()->context_; }

template <typename F>
void OnGuestBlock(F fn) {
  zt_RunOnBlock(reinterpret_cast<uintptr_t>(GuestBlock()), [](void* p) { (*static_cast<F*>(p))(); }, &fn);
}

uint8_t* At(uint64_t guest) { return zt_TcGuestMemory() + (guest - kZtTcGuest); }

class Driver : public testing::Test {
 protected:
  void SetUp() override {
    zt_TcGuestMemory();
    static const bool handlers = [] {
      qfx86_InitHandlerTable();
      return true;
    }();
    (void)handlers;
    // The guest's view: code pages readable and executable, one data page, then nothing.
    lkv_GuestMman* m = zt_FreshGuestMman(0x7f0000000000, 0x800000000000, 0, 0x10000);
    m->addMapping(kCode, kCodePages * kPage, LKV_PROT_READ | LKV_PROT_EXEC, 0x22, &m->anon_file_info_, 0, -1);
    m->addMapping(kData, kPage, LKV_PROT_READ | LKV_PROT_WRITE, 0x22, &m->anon_file_info_, 0, -1);
    m->addMapping(kStack - 0x10000, 0x10000, LKV_PROT_READ | LKV_PROT_WRITE, 0x22, &m->anon_file_info_, 0, -1);
    memset(At(kCode), 0x90, kCodePages * kPage);
    area_ = new zt_TcArea;
    msemx86_SetSyscallMacrocall();
    tp_InstallPageHooks();
    // The index must not keep page nodes of an earlier test's (unmapped) record area.
    memset(gTranslatedPages, 0, sizeof gTranslatedPages);
    zt_GiveLinuxSelectors(reinterpret_cast<uintptr_t>(GuestBlock()), Ctx());
    Area()->exec_mode_ = 1;
    Area()->acquire_locked_ = 0;
  }
  void TearDown() override { delete area_; }
  zt_TcArea* area_;
};

int Translate(uint64_t pc) {
  int r = -1;
  OnGuestBlock([&] { r = zor_TranslateTrace(pc); });
  return r;
}

TEST_F(Driver, TranslatesAndInstallsTheTraceWithItsBlocksAndPages) {
  // jmp over a page boundary: two blocks, on two pages.
  const uint64_t head = kCode + 2 * kPage - 8;
  const uint8_t jmp[] = {0xe9, 0x00, 0x01, 0x00, 0x00};  // jmp +0x100
  memcpy(At(head), jmp, sizeof jmp);
  const uint8_t ret[] = {0xc3};
  memcpy(At(head + 5 + 0x100), ret, 1);
  ASSERT_EQ(tc_TableLookup(head, 1), 0u);
  ASSERT_EQ(Translate(head), 1);
  const uint64_t host = tc_TableLookup(head, 1);
  ASSERT_NE(host, 0u);
  tc_BbDescr* r = tc_FindTraceByHostAddr(host);
  ASSERT_NE(r, nullptr);
  ASSERT_GE(r->n_ranges_, 1);
  EXPECT_EQ(r->ranges()[0].start_, head);
  for (uint32_t i = 1; i < r->n_ranges_; ++i) EXPECT_LT(r->ranges()[i - 1].start_, r->ranges()[i].start_);
  // Every page the trace's bytes come from is recorded, once.
  bool first = false, second = false;
  for (uint32_t i = 0; i < r->pageCount(); ++i) {
    first |= r->pageNodes()[i].page_ == kCode + kPage;
    second |= r->pageNodes()[i].page_ == kCode + 2 * kPage;
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // A second translation of the same head is refused by the cache's duplicate check.
  EXPECT_EQ(Translate(head), 0);
  EXPECT_EQ(Area()->acquire_locked_, 1);
}

TEST_F(Driver, AFailedInstallationMakesTheNextAcquisitionTakeTheLock) {
  const uint8_t ret[] = {0xc3};
  memcpy(At(kCode + 0x300), ret, 1);
  const tc_PageHooks saved = gTcPageHooks;
  gTcPageHooks.pageUsable = [](uint64_t, uint32_t) { return false; };
  EXPECT_EQ(Translate(kCode + 0x300), 0);
  EXPECT_EQ(Area()->acquire_locked_, 1);
  EXPECT_EQ(tc_TableLookup(kCode + 0x300, 1), 0u);
  gTcPageHooks = saved;
  EXPECT_EQ(Translate(kCode + 0x300), 1);
  EXPECT_EQ(Area()->acquire_locked_, 0);
  EXPECT_NE(tc_TableLookup(kCode + 0x300, 1), 0u);
}

TEST_F(Driver, UnreadableCodeIsNotTranslated) {
  EXPECT_EQ(Translate(kData), 0);
  EXPECT_EQ(Translate(kUnmapped), 0);
}

TEST_F(Driver, LookupTranslatesOnAMissAndNeverWithTheInterpreter) {
  const uint8_t ret[] = {0xc3};
  memcpy(At(kCode + 0x400), ret, 1);
  uint64_t host = 0;
  Ctx()->rip_ = kCode + 0x400;
  gOptionBools[OPTION_ID_interp].value = true;
  OnGuestBlock([&] { host = zor_LookupOrTranslate(); });
  gOptionBools[OPTION_ID_interp].value = false;
  EXPECT_EQ(host, 0u);
  EXPECT_EQ(tc_TableLookup(kCode + 0x400, 1), 0u);
  // As the dispatcher calls it: inside the translated-code gate.
  int inside = 0;
  OnGuestBlock([&] {
    tc_EnterTranslatedMode();
    host = zor_LookupOrTranslate();
    inside = Area()->in_translated_code_;
    tc_LeaveTranslatedMode();
  });
  EXPECT_NE(host, 0u);
  EXPECT_EQ(host, tc_TableLookup(kCode + 0x400, 1));
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(gTranslatedCodeGate.count_, 0);
}

// The whole path: dispatcher, driver, translated code, the system-call macrocall.
TEST_F(Driver, RunsAProgramToItsExitAsNatively) {
  memcpy(At(kCode + 0x1000), kHello, sizeof kHello);
  struct Route {
    const char* name;
    bool lockedAcquisition, interpreter;
  };
  for (const Route& route : {Route{"translated", false, false}, Route{"acquired under the lock", true, false},
                             Route{"interpreted", false, true}}) {
    const char* what = route.name;
    const zt_ChildResult r = zt_RunChild([&] {
      gOptionBools[OPTION_ID_disable_spec_trace_acquire].value = route.lockedAcquisition;
      gOptionBools[OPTION_ID_interp].value = route.interpreter;
      Ctx()->rip_ = kCode + 0x1000;
      Ctx()->gpr_[4] = kStack;
      Ctx()->mxcsr_ = 0x1f80;
      zt_RunDispatcher(Ctx());
    });
    EXPECT_EQ(r.status, 42) << what << "\n" << r.out;
    EXPECT_EQ(r.out, "hello\n") << what;
  }
}

struct FetchCase {
  const char* what;
  uint64_t rip;
  int fetchable;
  uint64_t faultAddress;  // when fewer than 15
  int code;
};

TEST_F(Driver, FetchCheckFindsTheFirstByteThatCannotBeFetched) {
  const uint64_t last = kCode + kCodePages * kPage;  // the data page follows the code
  const FetchCase cases[] = {
      {"inside a page", kCode + 0x10, 15, 0, 0},
      {"last 15 bytes of the page", kCode + kPage - 15, 15, 0, 0},
      {"crossing into executable", kCode + kPage - 14, 15, 0, 0},
      {"crossing into data", last - 14, 14, kData, 2},
      {"crossing into data, 1 byte left", last - 1, 1, kData, 2},
      {"data page", kData, 0, kData, 2},
      {"data page, last byte", kData + kPage - 1, 0, kData + kPage - 1, 2},
      {"unmapped", kUnmapped + 0x123, 0, kUnmapped + 0x123, 1},
  };
  for (const FetchCase& c : cases) {
    uint8_t bytes[15];
    zor_FetchFault f{0, 0};
    int n = -1;
    OnGuestBlock([&] { n = zor_FetchCheck(c.rip, bytes, &f); });
    EXPECT_EQ(n, c.fetchable) << c.what;
    if (c.fetchable < 15) {
      EXPECT_EQ(f.address, c.faultAddress) << c.what;
      EXPECT_EQ(f.code, c.code) << c.what;
    }
    if (n > 0) {
      EXPECT_EQ(memcmp(bytes, At(c.rip), size_t(n)), 0) << c.what;
      for (int i = n; i < 15; ++i) EXPECT_EQ(bytes[i], 0) << c.what << " byte " << i;
    }
  }
}

// Without a guest handler, the signal's default action ends the process, naming the signal,
// the guest instruction and the fault address.
struct SignalCase {
  const char* what;
  uint64_t rip;
  std::vector<uint8_t> bytes;
  const char* message;
};

TEST_F(Driver, NoTranslationRaisesTheSignalTheCpuWould) {
  const uint64_t last = kCode + kCodePages * kPage;
  char segvCross[160], segvData[160], segvUnmapped[160], sigill[160];
  snprintf(segvCross, sizeof segvCross, "Killed by SIGSEGV at 0x%llx, addr 0x%llx.",
           (unsigned long long)(last - 4), (unsigned long long)kData);
  snprintf(segvData, sizeof segvData, "Killed by SIGSEGV at 0x%llx, addr 0x%llx.",
           (unsigned long long)kData, (unsigned long long)kData);
  snprintf(segvUnmapped, sizeof segvUnmapped, "Killed by SIGSEGV at 0x%llx, addr 0x%llx.",
           (unsigned long long)kUnmapped, (unsigned long long)kUnmapped);
  snprintf(sigill, sizeof sigill, "Killed by SIGILL at 0x%llx, addr 0x%llx.",
           (unsigned long long)(kCode + 0x500), (unsigned long long)(kCode + 0x500));
  const SignalCase cases[] = {
      // movabs $imm64,%rax is 10 bytes: it runs past the code into the data page.
      {"instruction crossing into a data page", last - 4, {0x48, 0xb8, 1, 2}, segvCross},
      {"jump into a data page", kData, {}, segvData},
      {"jump to an unmapped address", kUnmapped, {}, segvUnmapped},
      // 0x06 (push %es) does not exist in 64-bit code.
      {"undecodable bytes", kCode + 0x500, {0x06}, sigill},
  };
  for (const SignalCase& c : cases) {
    if (!c.bytes.empty()) memcpy(At(c.rip), c.bytes.data(), c.bytes.size());
    const zt_ChildResult r = zt_RunChild([&] {
      Ctx()->rip_ = c.rip;
      OnGuestBlock([] { zor_HandleNoTranslation(); });
    });
    EXPECT_NE(r.signal, 0) << c.what;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << ": " << r.out;
  }
}

}  // namespace
