// Guest memory calls on pages that hold translated code: munmap, mprotect, mremap, a fixed
// mmap and brk's zero-fill drop the translations of exactly the pages they change, before
// the host changes them, and leave the other pages' translations alone.
#include <string.h>
#include <sys/mman.h>

#include <memory>
#include <vector>

#include "tests/support/zt_test.h"

#include "cache/tc_table.h"
#include "cache/tests/tc_fixture.h"
#include "lkv/lkv_memcalls.h"
#include "lkv/tests/zt_syscall.h"
#include "mman/mman_hoststack.h"
#include "tp/tp_iface.h"
#include "tp/tp_real.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

constexpr uint64_t kG = 0x58000000;
constexpr uint64_t kP = 0x1000;
constexpr int kPages = 6;
const uint8_t kCode[] = {0xb8, 0x01, 0x00, 0x00, 0x00, 0xc3};  // mov eax, 1; ret

enum : uint64_t { kMmap = 9, kMprotect = 10, kMunmap = 11, kBrk = 12, kMremap = 25 };

class MemCallsOnTranslatedPages : public zt::Test {
 protected:
  void SetUp() override {
    zt_EnsureRLimits();
    tp_InstallPageHooks();
    memset(gTranslatedPages, 0, sizeof gTranslatedPages);
    munmap(reinterpret_cast<void*>(kG), 0x1000000);
    zt_FreshGuestMman(kG + 0x800000, kG + 0x1000000, 0, 0x10000);
    gLkvGuestMman.guest_low_ = kG;
    ASSERT_EQ(zt_Sys(kMmap, kG, kPages * kP, 7, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0), long(kG));
    for (int i = 0; i < kPages; ++i) memcpy(reinterpret_cast<void*>(kG + i * kP), kCode, sizeof kCode);
    msem_CurrentThreadArea()->exec_mode_ = 1;
    for (int i = 0; i < kPages; ++i) ASSERT_EQ(Install(kG + i * kP), 1);
  }
  void TearDown() override {
    munmap(reinterpret_cast<void*>(kG), 0x1000000);
    gLkvGuestMman.clear();
  }
  int Install(uint64_t a) {
    traces_.emplace_back(new zt_TcTrace);
    if (!traces_.back()->Translate(a, sizeof kCode)) return -1;
    const tc_PageRequest page{a & ~0xfffull, 5, 0};
    return traces_.back()->Install(0, 1, &page, 1, nullptr, false);
  }
  // "1" per page still translated.
  static std::string Translated() {
    std::string s;
    for (int i = 0; i < kPages; ++i) s += tc_TableLookup(kG + i * kP, 1) != 0 ? '1' : '0';
    return s;
  }

  zt_TcArea area_;
  std::vector<std::unique_ptr<zt_TcTrace>> traces_;
};

TEST_F(MemCallsOnTranslatedPages, EachCallDropsThePagesItChanges) {
  EXPECT_EQ(Translated(), "111111");
  EXPECT_EQ(zt_Sys(kMunmap, kG + kP, kP), 0);
  EXPECT_EQ(Translated(), "101111");
  EXPECT_EQ(zt_Sys(kMprotect, kG + 2 * kP, kP, PROT_READ), 0);
  EXPECT_EQ(Translated(), "100111");
  EXPECT_EQ(zt_Sys(kMremap, kG + 3 * kP, kP, kP, kLkvMremapMaymove | kLkvMremapFixed, kG + 0x100000),
            long(kG + 0x100000));
  EXPECT_EQ(Translated(), "100011");
  EXPECT_EQ(zt_Sys(kMmap, kG + 4 * kP, kP, 7, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
            long(kG + 4 * kP));
  EXPECT_EQ(Translated(), "100001");
  // A call refused before it reaches the host keeps every translation.
  EXPECT_EQ(zt_Sys(kMprotect, kG + 5 * kP + 1, kP, PROT_READ), -22);
  EXPECT_EQ(zt_Sys(kMremap, kG + 0x200000, kP, kP, 3, kG + 5 * kP), -14);
  EXPECT_EQ(Translated(), "100001");
}

TEST_F(MemCallsOnTranslatedPages, BrkZeroFillDropsTranslations) {
  lkv_GuestMman* m = &gLkvGuestMman;
  // The heap is the translated mapping: its pages above the break were handed out before.
  m->brk_start_ = kG;
  m->brk_ = kG + kPages * kP;
  m->brk_reserved_end_ = kG + kPages * kP;
  ASSERT_EQ(zt_Sys(kBrk, kG + 1), long(kG + 1));
  EXPECT_EQ(Translated(), "111111");  // the pages stay mapped and translated
  ASSERT_EQ(zt_Sys(kBrk, kG + 3 * kP), long(kG + 3 * kP));
  EXPECT_EQ(Translated(), "100111");
  EXPECT_EQ(reinterpret_cast<uint8_t*>(kG + kP)[0], 0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(kG)[0], kCode[0]);
}

}  // namespace
