// Guest writes made by the copy helpers on pages that hold translated code: the
// translations go (and with them the write protection) before the data lands, so the copy
// takes no protection fault, and a copy that faults later has still invalidated its range.
#include <string.h>
#include <sys/mman.h>

#include <memory>
#include <vector>

#include "tests/support/zt_test.h"

#include "cache/tc_table.h"
#include "cache/tests/tc_fixture.h"
#include "lkv/tests/zt_syscall.h"
#include "tp/tp_iface.h"
#include "tp/tp_real.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

constexpr uint64_t kG = 0x58000000;
const uint8_t kCode[] = {0xb8, 0x01, 0x00, 0x00, 0x00, 0xc3};  // mov eax, 1; ret

class CopyToTranslatedPages : public zt::Test {
 protected:
  void SetUp() override {
    zt_FreshGuestMman(0x7f0000000000, 0x800000000000, 0, 0x10000);
    void* p = mmap(reinterpret_cast<void*>(kG), 0x3000, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    ASSERT_EQ(p, reinterpret_cast<void*>(kG));
    gLkvGuestMman.addMapping(kG, 0x2000, 7, 0x22, &gLkvGuestMman.anon_file_info_, 0, -1);
    for (uint64_t at : {kG, kG + 0x1000}) memcpy(reinterpret_cast<void*>(at), kCode, sizeof kCode);
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(kG + 0x2000), 0x1000, PROT_NONE), 0);
    tp_InstallPageHooks();
    memset(gTranslatedPages, 0, sizeof gTranslatedPages);
    msem_CurrentThreadArea()->exec_mode_ = 1;
    zt_SetGuestBounds(kG, kG + 0x3000);
    zt_InstallGuardFaultHandler();
    gZtGuardFaults = 0;
  }
  void TearDown() override {
    munmap(reinterpret_cast<void*>(kG), 0x3000);
    zt_SetGuestBounds();
  }
  int Install(uint64_t a) {
    traces_.emplace_back(new zt_TcTrace);
    if (!traces_.back()->Translate(a, sizeof kCode)) return -1;
    const tc_PageRequest page{a & ~0xfffull, 5, 0};
    return traces_.back()->Install(0, 1, &page, 1, nullptr, false);
  }
  static bool Translated(uint64_t a) { return tc_TableLookup(a, 1) != 0; }

  zt_TcArea area_;
  std::vector<std::unique_ptr<zt_TcTrace>> traces_;
};

TEST_F(CopyToTranslatedPages, TranslationsGoBeforeTheDataLands) {
  ASSERT_EQ(Install(kG), 1);
  ASSERT_EQ(Install(kG + 0x1000), 1);
  const char data[] = "0123456789abcdef";
  EXPECT_EQ(lkv_CopyToGuest(kG + 0x800, data, 16), 0);
  EXPECT_EQ(gZtGuardFaults, 0);  // no protection fault reached the guard
  EXPECT_EQ(memcmp(reinterpret_cast<void*>(kG + 0x800), data, 16), 0);
  EXPECT_FALSE(Translated(kG));
  EXPECT_TRUE(Translated(kG + 0x1000));  // another page: untouched
  // A copy that runs into the closed page faults, but its range was invalidated first.
  ASSERT_EQ(Install(kG), 1);
  std::vector<char> big(0x1800, 'z');
  EXPECT_EQ(lkv_CopyToGuest(kG + 0xff0, big.data(), uint32_t(big.size())), -14);
  EXPECT_EQ(gZtGuardFaults, 1);
  EXPECT_FALSE(Translated(kG));  // the range starts on the first page
  EXPECT_FALSE(Translated(kG + 0x1000));
  EXPECT_EQ(reinterpret_cast<char*>(kG + 0x1fff)[0], 'z');
}

}  // namespace
