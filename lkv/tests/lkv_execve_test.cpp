// execve through the dispatcher, for programs that must not run: each refusal comes back to
// the guest with the kernel's errno and leaves the runtime as it was (signal mask, memory
// areas). Real files under /tmp in the host-first view; a successful execve would replace
// the test, so the cases that reach the host call make it fail there.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "lkv/lkv_execve.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_vfs_vpaths.h"
#include "lkv/lkv_xlatcalls.h"
#include "lkv/tests/lkv_zoripc_fixture.h"
#include "lkv/tests/zt_syscall.h"
#include "mman/mman_area.h"
#include "option/option.h"

namespace {

constexpr uint64_t kExecve = 59;
constexpr uint64_t kExecveFlags = 0x420002;
// A program every x86-64 build machine has; the probe accepts it before the copies.
constexpr const char* kValidProgram = "/bin/true";

class ExecveEnv : public zt::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(zt_SetUpRuntimeStatics());
    ASSERT_TRUE(zt_MapZoripcBlock());
    zt_SetGuestBounds();
    zt_EnsureRLimits();
    gLkvHifdBase = 1000;
    gOptionBools[OPTION_ID_no_vfs_sanity_checks].value = true;
    gLkvSubstitutedFSPaths.fs_image_priority_ = 0;
    gLkvPathPrefix[0] = 0;
    gLkvImageRootFd = -1;
    std::string empty;
    ASSERT_EQ(lkv_SubstitutedPathsListEntry::create(empty.data()), 0);
    if (HostStack_t::current()->signal_state_ == nullptr)
      HostStack_t::current()->signal_state_ = lkv_NewThreadSignalState(lkv_NewSignalHandlers(nullptr));
  }
};
zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new ExecveEnv);

uint64_t P(const void* p) { return reinterpret_cast<uint64_t>(p); }

uint32_t FreeAreas() {
  const mman_LowLevelManager* m = mman_GetLowLevelManager();
  uint32_t n = 0;
  for (uint32_t s : m->state_) n += s != kMmanAreaInUse;
  return n;
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

class Execve : public zt::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char t[] = "/tmp/lkvexec.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override {
    if (dir.size() > 10) system(("rm -rf '" + dir + "'").c_str());
  }
  std::string at(const char* name) const { return dir + "/" + name; }
};

TEST_F(Execve, ProgramsThatCannotRunGiveTheKernelsErrno) {
  WriteFile(at("text"), "no format here\n", 0755);
  WriteFile(at("noexec"), "#!/bin/sh\n", 0644);
  WriteFile(at("badinterp"), "#!/nonexistent/sh\n", 0755);
  WriteFile(at("short"), "#!\n", 0755);
  WriteFile(at("noline"), "#!/bin/sh" + std::string(200, ' ') + "\n", 0755);
  // A set-user-ID program of another owner: the loader would stop; a guest execve is
  // refused and the calling runtime goes on.
  WriteFile(at("setuid"), "\x7f" "ELF not really\n", 04755);
  ASSERT_EQ(chown(at("setuid").c_str(), 4321, 4321), 0);
  ASSERT_EQ(chmod(at("setuid").c_str(), 04755), 0);
  WriteFile(at("setgid"), "\x7f" "ELF not really\n", 02755);
  ASSERT_EQ(chown(at("setgid").c_str(), 0, 4321), 0);
  ASSERT_EQ(chmod(at("setgid").c_str(), 02755), 0);
  mkdir(at("dir").c_str(), 0755);
  const std::string over_setuid = at("badinterp_setuid");
  WriteFile(over_setuid, "#!" + at("setuid") + "\n", 0755);

  struct Case {
    std::string path;
    long want;
  } cases[] = {
      {"", -2},
      {at("missing"), -2},
      {at("missing/deeper"), -2},
      {at("text/deeper"), -20},
      {at("noexec"), -13},
      {at("dir"), -13},
      {at("text"), -8},
      {at("badinterp"), -2},
      {at("short"), -8},
      {at("noline"), -8},
      {at("setuid"), -1},
      {at("setgid"), -1},
      {over_setuid, -1},
  };
  const char* argv[] = {"prog", "arg", nullptr};
  const uint32_t areas = FreeAreas();
  for (const Case& c : cases) {
    EXPECT_EQ(zt_Sys(kExecve, P(c.path.c_str()), P(argv), 0), c.want) << c.path;
    EXPECT_EQ(zt_Sys(kExecveFlags, P(c.path.c_str()), P(argv), 0, 0), c.want) << c.path;
  }
  EXPECT_EQ(FreeAreas(), areas);
}

TEST_F(Execve, BadPointersAreFaults) {
  const char* argv[] = {"prog", nullptr};
  const char* bad_entry[] = {"prog", reinterpret_cast<const char*>(8), nullptr};
  const uint32_t areas = FreeAreas();
  EXPECT_EQ(zt_Sys(kExecve, 0, P(argv), 0), -14) << "as the kernel: a null path is a fault";
  EXPECT_EQ(zt_Sys(kExecveFlags, 0, P(argv), 0, 0), -14);
  EXPECT_EQ(zt_Sys(kExecve, 8, P(argv), 0), -14);
  EXPECT_EQ(zt_Sys(kExecve, P(kValidProgram), 8, 0), -14);
  EXPECT_EQ(zt_Sys(kExecve, P(kValidProgram), P(bad_entry), 0), -14);
  EXPECT_EQ(zt_Sys(kExecve, P(kValidProgram), P(argv), 8), -14);
  const char* bad_option[] = {reinterpret_cast<const char*>(8), nullptr};
  EXPECT_EQ(zt_Sys(kExecveFlags, P(kValidProgram), P(argv), 0, P(bad_option)), -14);
  EXPECT_EQ(zt_Sys(322, -100, P(kValidProgram), P(argv), 0, 0), -38);
  EXPECT_EQ(FreeAreas(), areas);
}

// The strings of one list, with their NULs, may fill 114688 bytes and not one more.
TEST_F(Execve, ListSizeBoundary) {
  char* area = static_cast<char*>(mman_GetLowLevelManager()->allocMemoryArea());
  for (uint32_t total : {kLkvExecveStringBytes - 1, kLkvExecveStringBytes, kLkvExecveStringBytes + 1}) {
    // Three strings: two short ones and one that makes up the total.
    std::string a = "one", b = "two", c(total - 4 - 4 - 1, 'c');
    const char* list[] = {a.c_str(), b.c_str(), c.c_str(), nullptr};
    const int32_t r = lkv_CopyGuestStringList(P(list), area);
    if (total <= kLkvExecveStringBytes) {
      ASSERT_EQ(r, 0) << total;
      char** array = reinterpret_cast<char**>(area + kLkvExecveStringBytes);
      EXPECT_STREQ(array[0], "one");
      EXPECT_STREQ(array[1], "two");
      EXPECT_EQ(strlen(array[2]), c.size());
      EXPECT_EQ(array[3], nullptr);
    } else {
      EXPECT_EQ(r, -7) << total;
    }
  }
  const char* empty[] = {nullptr};
  EXPECT_EQ(lkv_CopyGuestStringList(P(empty), area), 0);
  EXPECT_EQ(reinterpret_cast<char**>(area + kLkvExecveStringBytes)[0], nullptr);
  mman_GetLowLevelManager()->freeMemoryArea(area);

  // Through the handler: too long an argument list or environment never reaches the host.
  std::string big(kLkvExecveStringBytes, 'x');
  const char* argv[] = {"prog", big.c_str(), nullptr};
  const char* small[] = {"prog", nullptr};
  const uint32_t areas = FreeAreas();
  EXPECT_EQ(zt_Sys(kExecve, P(kValidProgram), P(argv), 0), -7);
  EXPECT_EQ(zt_Sys(kExecve, P(kValidProgram), P(small), P(argv)), -7);
  EXPECT_EQ(FreeAreas(), areas);
}

// A host execve that fails after everything was prepared (the program itself executed, as
// binfmt_misc mode does, and the host refusing it) leaves the signal mask, the profiling
// timer and the memory areas as they were, and the guest sees the host's error.
TEST_F(Execve, FailedHostExecveLeavesTheRuntimeAsItWas) {
  WriteFile(at("noexec"), "#!/bin/sh\n", 0644);
  const std::string path = at("noexec");
  const pid_t pid = fork();
  if (pid == 0) {
    gOptionBools[OPTION_ID_force_binfmt_misc].value = true;
    gLkvRuntimeVirtualTimer = true;
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR2);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    HostStack_t::current()->signal_state_->blocked_ = 1ull << (SIGHUP - 1);
    std::string a(100000, 'a'), e(100000, 'e');
    const char* argv[] = {"prog", a.c_str(), nullptr};
    const char* envp[] = {e.c_str(), nullptr};
    const char* extra[] = {"--strace", nullptr};
    const uint32_t areas = FreeAreas();
    const long r = zt_Sys(kExecveFlags, P(path.c_str()), P(argv), P(envp), P(extra));
    sigset_t after;
    sigprocmask(SIG_SETMASK, nullptr, &after);
    struct itimerval timer = {};
    getitimer(ITIMER_VIRTUAL, &timer);
    if (r != -13) _exit(int(100 - r));
    if (!sigismember(&after, SIGUSR2) || sigismember(&after, SIGHUP)) _exit(12);
    if (FreeAreas() != areas) _exit(13);
    if (timer.it_interval.tv_usec != 10000) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "100 + errno: the wrong error; 12 mask, 13 areas, 14 timer";
}

}  // namespace
