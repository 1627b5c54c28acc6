// Resource limits, personality and uname as the guest sees them, through the system-call
// dispatcher: the descriptor limit offset by the private area, the virtual address-space,
// data and stack limits with their EPERM and EINVAL rules, prlimit64 on the own process and
// on another, the personality word that never hands READ_IMPLIES_EXEC to the host, and
// uname's machine. Cases that change process-wide state run in a child of their own.
#include <signal.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/zt_test.h"

#include "lkv/lkv_hifd.h"
#include "lkv/lkv_rlimit.h"
#include "lkv/lkv_sysinfo.h"
#include "lkv/tests/zt_syscall.h"
#include "mman/mman_hoststack.h"
#include "tests/support/zt_child.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

enum : uint64_t { kUname = 63, kGetrlimit = 97, kPersonality = 135, kSetrlimit = 160, kPrlimit64 = 302 };
constexpr uint64_t kInf = ~0ull;

struct Pair {
  uint64_t cur, max;
};

class KernelView : public zt::Test {
 protected:
  void SetUp() override {
    gLkvHifdBase = 1023;
    lkv_InitProcessRLimits(zt_EnsureRLimits());
    zt_SetGuestBounds();
  }
  static long Get(int resource, Pair* p) { return zt_Sys(kGetrlimit, uint64_t(resource), uint64_t(p)); }
  static long Set(int resource, Pair p) { return zt_Sys(kSetrlimit, uint64_t(resource), uint64_t(&p)); }
  static Pair Host(int resource) {
    rlimit r;
    getrlimit(resource, &r);
    return {r.rlim_cur, r.rlim_max};
  }
};

struct CapHeader {
  uint32_t version;
  int pid;
};
struct CapData {
  uint32_t effective, permitted, inheritable;
};

bool HaveCapSysResource() {
  CapHeader h = {0x20080522, 0};
  CapData d[2] = {};
  syscall(90, &h, d);  // capget, the AArch64 number
  return (d[0].effective >> 24 & 1) != 0;
}

// Drops CAP_SYS_RESOURCE from the effective set of the calling (child) process.
void DropCapSysResource() {
  CapHeader h = {0x20080522, 0};
  CapData d[2] = {};
  syscall(90, &h, d);
  d[0].effective &= ~(1u << 24);
  syscall(91, &h, d);  // capset
}

#define EXPECT_PAIR(p, c, m) \
  do {                        \
    EXPECT_EQ((p).cur, (c));  \
    EXPECT_EQ((p).max, (m));  \
  } while (0)

TEST_F(KernelView, DescriptorLimitSitsBelowThePrivateArea) {
  Pair p{};
  EXPECT_EQ(Get(RLIMIT_NOFILE, &p), 0);
  EXPECT_PAIR(p, 1016u, 1016u);
  // Room for the private area under the new limit: stored, the host keeps its own.
  zt_ChildResult r = zt_RunChild([] {
    const Pair host = Host(RLIMIT_NOFILE);
    if (Set(RLIMIT_NOFILE, {100, 100}) != 0) _exit(1);
    Pair got{};
    if (Get(RLIMIT_NOFILE, &got) != 0 || got.cur != 100 || got.max != 100) _exit(2);
    const Pair after = Host(RLIMIT_NOFILE);
    if (after.cur != host.cur || after.max != host.max) _exit(3);
    // Raising the hard limit needs CAP_SYS_RESOURCE, which containers often lack.
    if (Set(RLIMIT_NOFILE, {200, 200}) != (HaveCapSysResource() ? 0 : -1)) _exit(4);
    // Beyond the private area the host is asked, 8 above the guest's values.
    const long s = Set(RLIMIT_NOFILE, {5000, 5000});
    const Pair h = Host(RLIMIT_NOFILE);
    if (s == 0 && (h.cur != 5008 || h.max != 5008)) _exit(5);
    if (s != 0 && (Get(RLIMIT_NOFILE, &got), got.cur == 5000)) _exit(6);
    if (Set(RLIMIT_NOFILE, {7, 6}) != -22) _exit(7);
  });
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(KernelView, VirtualLimitsCheckTheirPairsAndLeaveTheHostAlone) {
  zt_ChildResult r = zt_RunChild([] {
    const Pair host_as = Host(RLIMIT_AS);
    if (Set(RLIMIT_AS, {2, 1}) != -22) _exit(1);
    if (Set(RLIMIT_AS, {1 << 30, 2ull << 30}) != 0) _exit(2);
    const Pair now = Host(RLIMIT_AS);
    if (now.cur != host_as.cur || now.max != host_as.max) _exit(3);
    Pair got{};
    if (Get(RLIMIT_AS, &got) != 0 || got.cur != 1u << 30 || got.max != 2ull << 30) _exit(4);
    if (lkv_GuestSoftLimit(kLkvRlimitAs) != 1u << 30) _exit(5);
    DropCapSysResource();
    if (Set(RLIMIT_AS, {1 << 30, 3ull << 30}) != -1) _exit(6);
    if (Set(RLIMIT_DATA, {1 << 20, 1 << 21}) != 0) _exit(7);
    if (Set(RLIMIT_DATA, {1 << 20, 1 << 22}) != -1) _exit(8);
    // The stack limit also reaches the host (qemu-user keeps its own, so only the guest's
    // side is seen here; the VM's conformance programs see the host's).
    if (Set(RLIMIT_STACK, {1 << 22, 1 << 23}) != 0) _exit(9);
    if (Get(RLIMIT_STACK, &got) != 0 || got.cur != 1u << 22 || got.max != 1u << 23) _exit(10);
    // A limit the runtime does not keep goes to the host.
    if (Set(RLIMIT_CORE, {0, 0}) != 0 || Host(RLIMIT_CORE).max != 0) _exit(11);
    if (Set(RLIMIT_CORE, {0, 1}) != -1) _exit(12);
  });
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(KernelView, BadResourcesAndRecords) {
  Pair p{};
  EXPECT_EQ(Get(16, &p), -22);
  EXPECT_EQ(Get(-1, &p), -22);
  EXPECT_EQ(zt_Sys(kPrlimit64, 0, 16, 0, uint64_t(&p)), -22);
  EXPECT_EQ(zt_Sys(kSetrlimit, 16, uint64_t(&p)), -22);
  EXPECT_EQ(zt_Sys(kGetrlimit, RLIMIT_AS, 0), -14);
  EXPECT_EQ(zt_Sys(kSetrlimit, RLIMIT_AS, 0), -14);
  EXPECT_EQ(zt_Sys(kPrlimit64, 0, RLIMIT_AS, 8, 0), -14);
  EXPECT_EQ(zt_Sys(kPrlimit64, 0, RLIMIT_AS, 0, 8), -14);
  zt_ChildResult r = zt_RunChild([] { lkv_SetGetRLimit(16, nullptr, nullptr); });
  EXPECT_NE(r.out.find("Unhandled resource type 16 for set/get limits.\n"), std::string::npos) << r.out;
}

TEST_F(KernelView, Prlimit64OnTheOwnAndAnotherProcess) {
  zt_ChildResult r = zt_RunChild([] {
    const Pair host_as = Host(RLIMIT_AS);
    // The own process id is the own process: the limit stays virtual.
    Pair next = {1 << 30, 1 << 30}, old{};
    if (zt_Sys(kPrlimit64, uint64_t(getpid()), RLIMIT_AS, uint64_t(&next), uint64_t(&old)) != 0) _exit(1);
    if (old.cur != kInf) _exit(2);
    const Pair now = Host(RLIMIT_AS);
    if (now.cur != host_as.cur || now.max != host_as.max) _exit(3);
    if (lkv_GuestSoftLimit(kLkvRlimitAs) != 1u << 30) _exit(4);
    // Another process gets the host's call, without the descriptor offset.
    const pid_t other = fork();
    if (other == 0) {
      pause();
      _exit(0);
    }
    next = {64, 64};
    const long set = zt_Sys(kPrlimit64, uint64_t(other), RLIMIT_NOFILE, uint64_t(&next), 0);
    Pair seen{};
    const long get = zt_Sys(kPrlimit64, uint64_t(other), RLIMIT_NOFILE, 0, uint64_t(&seen));
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    if (set != 0 || get != 0 || seen.cur != 64 || seen.max != 64) _exit(5);
  });
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(KernelView, PersonalityKeepsReadImpliesExecFromTheHost) {
  zt_ChildResult r = zt_RunChild([] {
    gLkvGuestPersonality = 0;
    const int host = personality(0xffffffff);
    if (zt_Sys(kPersonality, 0xffffffff) != 0) _exit(1);
    if (zt_Sys(kPersonality, 0x0008) != 0) _exit(2);  // another domain: only stored
    if (zt_Sys(kPersonality, 0xffffffff) != 8) _exit(3);
    if (personality(0xffffffff) != host) _exit(4);
    if (zt_Sys(kPersonality, 0x0400000) != 8) _exit(5);
    if (gLkvGuestPersonality != 0x400000) _exit(6);
    if (personality(0xffffffff) != 0) _exit(7);  // the host never gets the flag
    if (zt_Sys(kPersonality, 0x0040000) != 0x400000) _exit(8);  // ADDR_NO_RANDOMIZE
    if (personality(0xffffffff) != 0x0040000) _exit(9);
    // The old word comes back as an unsigned 32-bit number.
    gLkvGuestPersonality = 0x80000000u;
    if (zt_Sys(kPersonality, 0xffffffff) != 0x80000000l) _exit(10);
  });
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(KernelView, UnameIsTheHostsOnAnX86Machine) {
  char guest[6][65];
  memset(guest, 'z', sizeof guest);
  ASSERT_EQ(zt_Sys(kUname, uint64_t(guest)), 0);
  utsname host;
  ASSERT_EQ(uname(&host), 0);
  EXPECT_STREQ(guest[0], host.sysname);
  EXPECT_STREQ(guest[1], host.nodename);
  EXPECT_STREQ(guest[2], host.release);
  EXPECT_STREQ(guest[3], host.version);
  EXPECT_STREQ(guest[4], "x86_64");
  EXPECT_EQ(std::string(guest[4], 65), std::string("x86_64") + std::string(59, '\0'));
  EXPECT_STREQ(guest[5], host.domainname);
  EXPECT_EQ(zt_Sys(kUname, 0), -14);
  EXPECT_EQ(zt_Sys(kUname, ~0ull - 100), -14);
}

}  // namespace
