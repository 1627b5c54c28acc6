// The translated-argument calls whose answers are the runtime's own rather than the host
// kernel's: the emulated virtual timer, refused ptrace requests and keyctl operations, and
// the asynchronous-I/O ring's checks.
#include <stdio.h>
#include <sys/time.h>

#include "tests/support/zt_test.h"

#include "lkv/lkv_xlatcalls.h"
#include "lkv/tests/zt_sigstate.h"
#include "lkv/tests/zt_syscall.h"
#include "tests/support/zt_child.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

// These are x86-64 numbers, because the calls are issued as the guest would issue them, whatever
// the host's own numbering.
constexpr uint64_t kNrGetitimer = 36, kNrSetitimer = 38, kNrPtrace = 101, kNrIoSetup = 206,
                   kNrKeyctl = 250;

TEST(TranslatedCalls, VirtualTimerIsEmulatedWhileTheRuntimeProfiles) {
  // The bounds come first, since adopting the host mappings keeps only those that lie inside them.
  zt_SetGuestBounds();
  zt_AdoptHostMappings();
  zt_InstallGuardFaultHandler();
  zt_FreshSigState();
  gLkvRuntimeVirtualTimer = true;
  // The ones in old must be overwritten with zeros by the set call, which shows that the previous
  // timer really is reported.
  lkv_VirtualTimer set{0, 5000, 3, 250000}, old{1, 1, 1, 1}, got{};
  // Timer 1 is ITIMER_VIRTUAL.
  EXPECT_EQ(zt_Sys(kNrSetitimer, 1, uint64_t(&set), uint64_t(&old)), 0);
  EXPECT_EQ(old.value_sec_ | old.interval_usec_, 0u) << "nothing armed before";
  EXPECT_EQ(*lkv_ThreadVirtualTimerArmed(), 1);
  EXPECT_EQ(zt_Sys(kNrGetitimer, 1, uint64_t(&got)), 0);
  EXPECT_EQ(got.value_sec_, 3u);
  EXPECT_EQ(got.interval_usec_, 5000u);
  // The host's own ITIMER_VIRTUAL was not touched.
  itimerval host{};
  getitimer(ITIMER_VIRTUAL, &host);
  EXPECT_EQ(host.it_value.tv_sec, 0);
  // A zero value disarms the timer, as setitimer defines it.
  const lkv_VirtualTimer off{};
  EXPECT_EQ(zt_Sys(kNrSetitimer, 1, uint64_t(&off), 0), 0);
  EXPECT_EQ(*lkv_ThreadVirtualTimerArmed(), 0);
  // The flag is global and would otherwise change the timer calls of later tests in this process.
  gLkvRuntimeVirtualTimer = false;
}

TEST(TranslatedCalls, RefusedRequests) {
  zt_SetGuestBounds();
  zt_AdoptHostMappings();
  zt_InstallGuardFaultHandler();
  // A child is used so that both the runtime's message and the printed result can be read from its
  // captured output; -38 is ENOSYS.
  const zt_ChildResult ptrace = zt_RunChild([] { printf("%ld\n", zt_Sys(kNrPtrace, 12, 1234));
    fflush(stdout);
  });
  EXPECT_NE(ptrace.out.find("Unsupported ptrace request number 12, tracee pid = 1234."), std::string::npos)
      << ptrace.out;
  EXPECT_NE(ptrace.out.find("-38"), std::string::npos);
  EXPECT_EQ(zt_Sys(kNrKeyctl, 33), -95) << "an operation the kernel does not know";
  EXPECT_EQ(zt_Sys(kNrKeyctl, uint64_t(-1)), -95);
  EXPECT_EQ(zt_Sys(kNrKeyctl, 23, 0, 0, 0, 0), -14) << "DH compute without its parameters";
  // Linux accepts at most 1024 iovecs in one call, so 1025 is the first count refused, with
  // EINVAL.
  EXPECT_EQ(zt_Sys(kNrKeyctl, 20, 0, 0, 1025), -22) << "too many iovecs";
  uint64_t ctx = 5;
  EXPECT_EQ(zt_Sys(kNrIoSetup, 8, uint64_t(&ctx)), -22) << "context variable not zero";
  // Address 8 lies below the lowest guest address of 0x1000, so the context variable cannot be
  // read and the answer is EFAULT.
  EXPECT_EQ(zt_Sys(kNrIoSetup, 8, 8), -14);
}

}  // namespace
