// The guest-memory copies: the bounds at their exact limits, faults inside a copy caught as
// -14 with the access byte cleared, the path limits at 4095, 4096 and 4097 characters,
// strings that stop at an unmapped page or at the high bound, and checked mode deciding
// from the mapping list without touching memory.
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "lkv/tests/zt_syscall.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

constexpr uint64_t kBase = 0x50000000;
constexpr uint64_t kPage = 0x1000;

class GuestCopy : public zt::Test {
 protected:
  void SetUp() override {
    zt_FreshGuestMman(0x7f0000000000, kZtUserHigh, 0, 0x10000);
    void* p = mmap(reinterpret_cast<void*>(kBase), 4 * kPage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    ASSERT_EQ(p, reinterpret_cast<void*>(kBase));
    memset(p, 'a', 4 * kPage);
    // The last page is not accessible at all.
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(kBase + 3 * kPage), kPage, PROT_NONE), 0);
    zt_SetGuestBounds(kBase, kBase + 4 * kPage - 1);
    zt_InstallGuardFaultHandler();
    gZtGuardFaults = 0;
    msem_CurrentThreadArea()->guest_access_checked_ = 0;
  }
  void TearDown() override {
    msem_CurrentThreadArea()->guest_access_checked_ = 0;
    munmap(reinterpret_cast<void*>(kBase), 4 * kPage);
    zt_SetGuestBounds();
  }
  static char* At(uint64_t a) { return reinterpret_cast<char*>(a); }
  static bool ActiveClear() { return msem_CurrentThreadArea()->guest_access_active_ == 0; }
};

TEST_F(GuestCopy, BoundsAtTheirLimits) {
  const uint64_t lo = kBase, hi = kBase + 4 * kPage - 1;
  zt_SetGuestBounds(lo, kBase + 3 * kPage);  // keep every passing copy on accessible pages
  char buf[32];
  const uint64_t h = kBase + 3 * kPage;
  const struct {
    uint64_t a;
    uint32_t n;
    int32_t expect;
  } cases[] = {
      {lo, 16, 0},          {lo - 1, 16, -14},    {h - 16, 16, 0},   {h - 15, 16, -14},
      {h, 0, 0},            {h + 1, 0, -14},      {0, 0, -14},       {~0ull, 1, -14},
      {lo, 0, 0},           {~0ull - 3, 8, -14},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lkv_CopyFromGuest(c.a, buf, c.n), c.expect) << std::hex << c.a << " " << c.n;
    EXPECT_EQ(lkv_CopyToGuest(c.a, buf, c.n), c.expect) << std::hex << c.a << " " << c.n;
  }
  uint64_t v;
  EXPECT_EQ(lkv_ReadGuestU64(h - 8, &v), 0);
  EXPECT_EQ(lkv_ReadGuestU64(h - 7, &v), -14);
  EXPECT_EQ(lkv_ReadGuestU64(lo - 8, &v), -14);
  (void)hi;
  EXPECT_EQ(gZtGuardFaults, 0);
}

TEST_F(GuestCopy, FaultInsideACopyIsEfaultAndKeepsWhatWasCopied) {
  char buf[64];
  memset(buf, 0, sizeof buf);
  const uint64_t src = kBase + 3 * kPage - 20;  // 20 readable bytes, then the closed page
  EXPECT_EQ(lkv_CopyFromGuest(src, buf, 40), -14);
  EXPECT_TRUE(ActiveClear());
  EXPECT_EQ(gZtGuardFaults, 1);
  EXPECT_EQ(std::string(buf, 16), std::string(16, 'a'));  // the blocks before the fault landed
  const char data[40] = "written";
  EXPECT_EQ(lkv_CopyToGuest(src, data, 40), -14);
  EXPECT_TRUE(ActiveClear());
  EXPECT_EQ(memcmp(At(src), data, 16), 0);
  uint64_t v;
  EXPECT_EQ(lkv_ReadGuestU64(kBase + 3 * kPage - 4, &v), -14);
  EXPECT_TRUE(ActiveClear());
  EXPECT_EQ(gZtGuardFaults, 3);
  // The guard point is reusable afterwards.
  EXPECT_EQ(lkv_CopyFromGuest(kBase, buf, 64), 0);
  EXPECT_EQ(lkv_CopyToGuest(kBase + 100, "xyz", 4), 0);
  EXPECT_STREQ(At(kBase + 100), "xyz");
}

TEST_F(GuestCopy, PathLimits) {
  std::vector<char> out(kLkvPathMax + 8);
  // Strings that end exactly at the closed page's start, of 4095, 4096 and 4097 characters
  // (the bytes before them are 'a' too, the NUL follows).
  const uint64_t end = kBase + 3 * kPage - 1;  // the NUL's address
  At(end)[0] = 0;
  for (uint32_t len : {4095u, 4096u, 4097u}) {
    const uint64_t s = end - len;
    const int32_t path = lkv_CopyPathFromGuest(s, out.data());
    const int32_t longpath = lkv_CopyLongPathFromGuest(s, out.data());
    EXPECT_EQ(path, len == 4095 ? 4096 : -36) << len;
    EXPECT_EQ(longpath, len <= 4096 ? int32_t(len + 1) : -36) << len;
  }
  EXPECT_EQ(lkv_CopyStringFromGuest(end - 3, out.data(), 0, -7), -7);
  EXPECT_EQ(lkv_CopyStringFromGuest(end - 3, out.data(), 3, -7), -7);
  EXPECT_EQ(lkv_CopyStringFromGuest(end - 3, out.data(), 4, -7), 4);
  EXPECT_STREQ(out.data(), "aaa");
  EXPECT_TRUE(ActiveClear());
}

TEST_F(GuestCopy, StringsStopAtUnmappedPagesAndTheHighBound) {
  char out[64];
  // Into the closed page: the fault is caught.
  EXPECT_EQ(lkv_CopyStringFromGuest(kBase + 3 * kPage - 10, out, 64, -36), -14);
  EXPECT_TRUE(ActiveClear());
  EXPECT_EQ(gZtGuardFaults, 1);
  // The high bound at a page start: the check refuses that page before reading it.
  zt_SetGuestBounds(kBase, kBase + 2 * kPage);
  EXPECT_EQ(lkv_CopyStringFromGuest(kBase + 2 * kPage - 10, out, 64, -36), -14);
  EXPECT_EQ(gZtGuardFaults, 1);
  EXPECT_EQ(lkv_CopyStringFromGuest(kBase + 2 * kPage, out, 64, -36), -14);  // start at hi
  EXPECT_EQ(lkv_CopyStringFromGuest(kBase - 1, out, 64, -36), -14);          // below lo
  EXPECT_TRUE(ActiveClear());
}

TEST_F(GuestCopy, CheckedModeUsesTheMappingList) {
  lkv_GuestMman& m = gLkvGuestMman;
  m.addMapping(kBase, 2 * kPage, LKV_PROT_READ | LKV_PROT_WRITE, 0x22, &m.anon_file_info_, 0, -1);
  m.addMapping(kBase + 2 * kPage, kPage, LKV_PROT_READ, 0x22, &m.anon_file_info_, 0, -1);
  m.addMapping(kBase + 3 * kPage, kPage, 0, 0x22, &m.anon_file_info_, 0, -1);
  msem_CurrentThreadArea()->guest_access_checked_ = 1;
  char buf[64];
  EXPECT_EQ(lkv_CopyFromGuest(kBase + 3 * kPage, buf, 1), -14);       // no PROT_READ
  EXPECT_EQ(lkv_CopyFromGuest(kBase + 3 * kPage - 8, buf, 16), -14);  // runs into it
  EXPECT_EQ(lkv_CopyFromGuest(kBase + 2 * kPage - 8, buf, 16), 0);    // across two records
  EXPECT_EQ(lkv_CopyFromGuest(kBase + 4 * kPage, buf, 1), -14);       // no record
  EXPECT_EQ(lkv_CopyFromGuest(~0ull, buf, 1), -14);
  uint64_t v;
  EXPECT_EQ(lkv_ReadGuestU64(kBase + 3 * kPage - 8, &v), 0);
  EXPECT_EQ(lkv_ReadGuestU64(kBase + 3 * kPage - 7, &v), -14);
  EXPECT_EQ(lkv_ReadGuestU64(~0ull - 7, &v), -14);
  EXPECT_EQ(lkv_CopyToGuest(kBase + 2 * kPage, "x", 1), -14);  // read-only record
  EXPECT_EQ(lkv_CopyToGuest(kBase + 2 * kPage - 1, "x", 1), 0);
  At(kBase + 3 * kPage - 1)[0] = 'a';
  EXPECT_EQ(lkv_CopyStringFromGuest(kBase + 3 * kPage - 5, buf, 64, -36), -14);
  // The guards stay out of the way: no fault was taken, and the active byte never set.
  EXPECT_EQ(gZtGuardFaults, 0);
  EXPECT_TRUE(ActiveClear());
}

}  // namespace
