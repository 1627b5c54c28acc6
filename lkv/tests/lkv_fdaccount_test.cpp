// The open-flag table against both kernels' headers, the start-up count of descriptors over
// a real descriptor table, and the count moving and switching off.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "tests/support/zt_test.h"

#include "lkv/lkv_fdaccount.h"
#include "lkv/lkv_hifd.h"
#include "lkv/tests/lkv_open_flags_aarch64.h"
#include "tests/support/zt_child.h"

namespace {

std::map<std::string, uint32_t> X86OpenFlags() {
  std::map<std::string, uint32_t> m;
  std::ifstream in(LKV_X86_OPEN_FLAGS);
  std::string name;
  uint32_t v;
  while (in >> name >> v) m[name] = v;
  return m;
}

TEST(OpenFlags, EveryBitMatchesBothKernelsHeaders) {
  const std::map<std::string, uint32_t> x86 = X86OpenFlags();
  ASSERT_EQ(x86.size(), size_t(kZtAarch64OpenFlagCount));
  uint32_t all_guest = 0, all_host = 0;
  for (unsigned i = 0; i < kZtAarch64OpenFlagCount; ++i) {
    const zt_NamedFlag& f = kZtAarch64OpenFlags[i];
    const uint32_t guest = x86.at(f.name);
    uint32_t out = 0xdeadbeef;
    EXPECT_FALSE(lkv_ConvertOpenFlagsToHost(&guest, &out)) << f.name;
    EXPECT_EQ(out, f.value) << f.name;
    EXPECT_FALSE(lkv_ConvertOpenFlagsToGuest(&f.value, &out)) << f.name;
    EXPECT_EQ(out, guest) << f.name;
    all_guest |= guest;
    all_host |= f.value;
  }
  // All at once, and every bit outside the table alone: dropped and reported.
  uint32_t out = 0;
  EXPECT_FALSE(lkv_ConvertOpenFlagsToHost(&all_guest, &out));
  EXPECT_EQ(out, all_host);
  EXPECT_FALSE(lkv_ConvertOpenFlagsToGuest(&all_host, &out));
  EXPECT_EQ(out, all_guest);
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t v = 1u << bit;
    if ((all_guest & v) == 0) {
      EXPECT_TRUE(lkv_ConvertOpenFlagsToHost(&v, &out)) << bit;
      EXPECT_EQ(out, 0u) << bit;
    }
    if ((all_host & v) == 0) {
      EXPECT_TRUE(lkv_ConvertOpenFlagsToGuest(&v, &out)) << bit;
      EXPECT_EQ(out, 0u) << bit;
    }
  }
}

TEST(OpenFlags, Cases) {
  struct Case {
    bool to_host;
    uint32_t in, out;
    bool unknown;
  } const cases[] = {
      {true, 0x10000 | 0x80000, 0x84000, false},     // O_DIRECTORY | O_CLOEXEC
      {true, 0x101000, 0x101000, false},             // O_SYNC keeps its own bit
      {true, 0x1000, 0x1000, false},                 // O_DSYNC alone
      {true, 0x4000 | 0x8000, 0x30000, false},       // O_DIRECT | O_LARGEFILE
      {true, 0x800000 | 0x2, 0x2, true},             // an unknown bit beside O_RDWR
      {false, 0x20000 | 0x2, 0x8000 | 0x2, false},   // F_GETFL's O_LARGEFILE on AArch64
      {false, 0x4000, 0x10000, false},               // O_DIRECTORY back
      {false, 0x80000000, 0, true},
      {true, 0, 0, false},
  };
  for (const Case& c : cases) {
    uint32_t out = 0;
    const bool unknown = c.to_host ? lkv_ConvertOpenFlagsToHost(&c.in, &out)
                                   : lkv_ConvertOpenFlagsToGuest(&c.in, &out);
    EXPECT_EQ(out, c.out) << std::hex << c.in;
    EXPECT_EQ(unknown, c.unknown) << std::hex << c.in;
  }
}

int OpenDescriptorsNow() {
  DIR* d = opendir("/proc/self/fd");
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the listing's own descriptor
}

// Each count runs in a child: the descriptor table and the area's base are its own.
TEST(InitialCount, SkipsTheHighAreaAndTheListing) {
  zt_ChildResult r = zt_RunChild([] {
    const int base = 200;
    const int before = OpenDescriptorsNow();
    const int fd = open("/dev/null", O_RDONLY);
    // Inside the area (base - 7 and base) and just below it (base - 8).
    dup2(fd, base);
    dup2(fd, base - 7);
    dup2(fd, base - 8);
    gLkvHifdBase = base;
    lkv_OpenFdAccount a{-5, 7};
    const int32_t n = lkv_CountInitialOpenFds(&a);
    printf("%d %d\n", n - before, a.enabled_);
    // Without an area (the base not sized yet) every descriptor counts.
    gLkvHifdBase = -1;
    printf("%d\n", lkv_CountInitialOpenFds(&a) - before);
    fflush(stdout);
  });
  EXPECT_EQ(r.out, "2 1\n4\n");
  EXPECT_EQ(r.status, 0);
}

// Listings of one, several and many reads: the count stops at the listing's end, not at
// the first reply that is not full.
TEST(InitialCount, ListingsLongerThanOneRead) {
  for (int extra : {1, 60, 61, 62, 150, 400}) {
    zt_ChildResult r = zt_RunChild([extra] {
      const int before = OpenDescriptorsNow();
      const int fd = open("/dev/null", O_RDONLY);
      for (int i = 1; i < extra; ++i) dup2(fd, 1000 + i);
      gLkvHifdBase = -1;
      lkv_OpenFdAccount a{0, 0};
      printf("%d\n", lkv_CountInitialOpenFds(&a) - before);
      fflush(stdout);
    });
    EXPECT_EQ(r.out, std::to_string(extra) + "\n") << extra;
  }
}

TEST(InitialCount, UnreadableListingLeavesTheAccountOff) {
  zt_ChildResult r = zt_RunChild([] {
    // No room for any descriptor: the listing cannot be opened.
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &lim);
    lkv_OpenFdAccount a{0, 1};
    printf("%d %d\n", lkv_CountInitialOpenFds(&a), a.enabled_);
    fflush(stdout);
  });
  EXPECT_EQ(r.out, "-1 0\n");
}

TEST(Account, CountsAndSwitchesOff) {
  lkv_OpenFdAccount* a = lkv_OpenFdCount();
  EXPECT_EQ(a, lkv_OpenFdCount());
  a->enabled_ = 1;
  a->count_ = 5;
  lkv_OpenFdAdded(2);
  EXPECT_EQ(a->count_, 7);
  a->count_ = 1;
  lkv_OpenFdRemoved();
  EXPECT_EQ(a->enabled_, 1);  // zero is a count
  lkv_OpenFdRemoved();
  EXPECT_EQ(a->count_, -1);
  EXPECT_EQ(a->enabled_, 0);
  lkv_OpenFdAdded(3);
  EXPECT_EQ(a->enabled_, 0);  // off for the rest of the process
  *a = {};
}

}  // namespace
