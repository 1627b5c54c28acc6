// Runs each kernel conformance program against the runtime's system-call handlers: the
// program's calls go through the dispatcher on a synthetic guest state, in a forked child,
// and its output and exit status must equal the native run recorded by the build.
#define KC_DRIVER 1
#include "tests/kernel/kc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/zt_test.h"

#include "lkv/lkv_fdaccount.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_rlimit.h"
#include "lkv/tests/lkv_zoripc_fixture.h"
#include "lkv/tests/zt_sigstate.h"
#include "lkv/tests/zt_syscall.h"
#include "mman/mman_hoststack.h"
#include "tests/support/zt_child.h"

long kc_sys(long nr, long a0, long a1, long a2, long a3, long a4, long a5) {
  return zt_Sys(uint64_t(nr), uint64_t(a0), uint64_t(a1), uint64_t(a2), uint64_t(a3), uint64_t(a4),
                uint64_t(a5));
}

// The window of kc_use_memory_window: free in qemu-user's layout, top-down placement from
// its upper part, the heap in its middle.
void kc_use_memory_window(void) {
  constexpr uint64_t kLow = 0x30000000, kHigh = 0x200000000, kHeap = 0x100000000;
  munmap(reinterpret_cast<void*>(kLow), kHigh - kLow);
  lkv_GuestMman* m = zt_FreshGuestMman(0x180000000, kHigh, 0, 0x10000);
  m->guest_low_ = kLow;
  m->brk_start_ = m->brk_ = m->brk_reserved_end_ = kHeap;
}

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Drops the runtime's "not built yet" lines of tolerated numbers and fails on any other.
std::string CheckNotYetBuilt(const std::string& out, const int* tolerated) {
  std::string kept, line;
  std::istringstream in(out);
  while (std::getline(in, line)) {
    int nr = -1;
    if (sscanf(line.c_str(), "zorrun: syscall %d is not built yet", &nr) == 1) {
      bool ok = false;
      for (const int* t = tolerated; *t != -1; ++t) ok |= *t == nr;
      if (!ok) ADD_FAILURE() << "the program reached system call " << nr << ", whose handler is not built yet";
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

void RunAndCompare(void (*program)(), const int* tolerated, const char* expected_path) {
  zt_SetGuestBounds();
  zt_ChildResult r = zt_RunChild([&] {
    HostStack_t::current()->tid_ = int32_t(gettid());  // as the thread's start-up records it
    zt_FreshSigState();
    HostStack_t* b = HostStack_t::current();
    b->tid_ = int32_t(gettid());  // as the thread's start-up records it
    if (b->rlimits_ == nullptr) b->rlimits_ = lkv_NewRLimitContainer(nullptr);
    gLkvHifdBase = 1023;
    lkv_InitProcessRLimits(b->rlimits_);
    // As the runtime starts a guest: its memory is in the mapping list, its descriptors
    // are counted.
    zt_AdoptHostMappings();
    zt_InstallGuardFaultHandler();
    // The /proc views read the process's own inter-process block, which names the program
    // as the loader would.
    if (!zt_MapZoripcBlock()) _exit(3);
    static char exe[4096];
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) > 0) zoripc_OwnBlock()->exe_path_ = uint64_t(exe);
    lkv_OpenFdCount()->count_ = lkv_CountInitialOpenFds(lkv_OpenFdCount());
    gLkvHifdBase = 1023;
    lkv_InitProcessRLimits(zt_EnsureRLimits());
    program();
    fflush(stdout);
  });
  const std::string got = CheckNotYetBuilt(r.out, tolerated) + "exit status " + std::to_string(r.status) + "\n";
  EXPECT_EQ(got, ReadFile(expected_path));
}

// kc_<name>_vm.c: a program whose calls qemu-user does not run.
bool VmOnly(const std::string& family) {
  return family.size() > 3 && family.compare(family.size() - 3, 3, "_vm") == 0;
}

}  // namespace

#define KC_TEST(family) \
  TEST(KernelConformance, family) { \
    if (VmOnly(#family)) GTEST_SKIP() << "uses calls qemu-user does not run; the VM runs it"; \
    RunAndCompare(&kc_##family::kc_program, kc_##family::kc_tolerated_list(), KC_EXPECT_##family); \
  }
#include "kc_programs.inc"
