// The system-call table and dispatcher: every slot filled and each family where the table
// says, the numbers checked against both kernels' own headers, number selection from RAX,
// the -512 and EINTR restart rules with RIP and RAX put back, and the whole EINTR candidate
// table against real descriptors and pending guest signals.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "tests/support/zt_test.h"

#include "lkv/lkv_exit.h"
#include "lkv/lkv_passthrough.h"
#include "lkv/lkv_sysvipc.h"
#include "lkv/lkv_thread.h"
#include "lkv/tests/zt_syscall.h"
#include "mman/mman_hoststack.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

TEST(SyscallTable, EverySlotFilledAndFamiliesInPlace) {
  int not_yet = 0, unimpl = 0, pass = 0;
  for (uint32_t n = 0; n < kLkvSyscallCount; ++n) {
    const lkv_SyscallHandler h = gLkvSyscallTable[n];
    ASSERT_NE(h, nullptr) << n;
    const lkv_SyscallFamily f = lkv_FamilyOfSyscall(n);
    if (f == lkv_SyscallFamily::kUnimplemented) {
      EXPECT_EQ(h, &lkv_SysUnimplemented) << n;
      ++unimpl;
    } else if (f == lkv_SyscallFamily::kPassThrough) {
      EXPECT_NE(h, &lkv_SysNotYetBuilt) << n;
      EXPECT_GE(lkv_PassRowIndex(n), 0) << n;
      ++pass;
    } else if (h == &lkv_SysNotYetBuilt) {
      ++not_yet;
    }
  }
  EXPECT_EQ(unimpl, 42);
  EXPECT_EQ(pass, 106);
  EXPECT_EQ(gLkvSyscallTable[156], &lkv_SysNoSysQuiet);  // sysctl
  EXPECT_EQ(gLkvSyscallTable[322], &lkv_SysNoSysQuiet);  // execveat
  EXPECT_EQ(gLkvSyscallTable[60], &lkv_SysExit);
  EXPECT_EQ(gLkvSyscallTable[231], &lkv_SysExitGroup);
  EXPECT_EQ(gLkvSyscallTable[29], &lkv_SysShmget);
  EXPECT_EQ(gLkvSyscallTable[220], &lkv_SysSemtimedop);
  EXPECT_EQ(gLkvPrivateSyscallTable[0], &lkv_SysUnimplemented);
  EXPECT_EQ(gLkvPrivateSyscallTable[1], &lkv_SysNoSysQuiet);
  EXPECT_EQ(kLkvSyscallRanges[1].first_, 0x420000u);
  EXPECT_EQ(not_yet, 0);
}

// The AArch64 number of each member is the host kernel's number of the call of that name
// (getpgrp and fadvise64 aside); the x86-64 number comes from the host compiler's headers.
TEST(SyscallTable, PassThroughNumbersMatchBothKernels) {
  std::map<std::string, long> aarch64 = {
#define A(name) {#name, __NR_##name},
#include "lkv/tests/lkv_passthrough_names.inc"
#undef A
  };
  std::map<std::string, long> x86;
  std::ifstream in(LKV_X86_NUMBERS);
  std::string name;
  long nr;
  while (in >> name >> nr) x86[name] = nr;
  ASSERT_EQ(x86.size(), size_t(kLkvPassRowCount));
  for (const lkv_PassRow& r : kLkvPassRows) {
    const std::string n = r.name_;
    EXPECT_EQ(r.x86_, x86.at(n)) << n;
    const std::string host = n == "getpgrp" ? "getpgid" : n;
    ASSERT_TRUE(aarch64.count(host)) << n;
    EXPECT_EQ(r.host_, aarch64.at(host)) << n;
  }
}

long gHandlerResult;
int gHandlerRuns;
void SetResult() {
  ++gHandlerRuns;
  lkv_SetSyscallResult(gHandlerResult);
}
const lkv_SyscallHandler kOne[1] = {&SetResult};
const lkv_SyscallRange kTestRanges[2] = {{0, kOne, 1}, {0x420000, kOne, 1}};

TEST(SyscallDispatch, NumberIsTheLow32BitsOfRax) {
  // 0x1_0000_0000 is read: fd -1 passes the descriptor guard and the host answers EBADF.
  zt_SetGuestBounds();
  char buf[4];
  zt_SyscallOutcome o = zt_Syscall(0x100000000ull, uint64_t(-1), uint64_t(buf), 4);
  EXPECT_EQ(o.rax, -9);
  EXPECT_EQ(o.rip, kZtNextRip);
  for (uint64_t n : {335ull, 0x41ffffull, 0x420003ull, 0xffffffffull, 0x7fffffff00000001ull + 334}) {
    o = zt_Syscall(n);
    EXPECT_EQ(o.rax, -38) << std::hex << n;
    EXPECT_EQ(o.rip, kZtNextRip);
  }
  EXPECT_EQ(zt_Sys(0x420001), -38);  // doglcall
  EXPECT_EQ(zt_Sys(156), -38);       // sysctl
}

TEST(SyscallDispatch, RestartPutsBackRaxAndRip) {
  const uint64_t raxes[] = {0x100000000ull, 0xdead00000000ull, 0x420000};
  for (uint64_t rax : raxes) {
    gHandlerRuns = 0;
    gHandlerResult = -512;
    zt_SyscallOutcome o = zt_Syscall(rax, 1, 2, 3, 4, 5, 6, kTestRanges);
    EXPECT_EQ(uint64_t(o.rax), rax);
    EXPECT_EQ(o.rip, kZtSyscallRip);
    EXPECT_EQ(gHandlerRuns, 1);
  }
  // Other results stay, and the guest continues after the SYSCALL.
  for (long r : {0l, -1l, -511l, -513l, -38l, 12345l}) {
    gHandlerResult = r;
    zt_SyscallOutcome o = zt_Syscall(0x100000000ull, 0, 0, 0, 0, 0, 0, kTestRanges);
    EXPECT_EQ(o.rax, r);
    EXPECT_EQ(o.rip, kZtNextRip);
  }
}

// A fake signal state on the test's block: pending and blocked masks and a handler table.
struct SignalFixture {
  lkv_SignalHandlers handlers{};
  lkv_ThreadSignalState state{};
  lkv_ThreadSignalState* saved = nullptr;
  SignalFixture() {
    handlers.lock_.construct(kSigHandlers, "Thread signal handlers list lock");
    state.handlers_ = &handlers;
    saved = HostStack_t::current()->signal_state_;
    HostStack_t::current()->signal_state_ = &state;
  }
  ~SignalFixture() { HostStack_t::current()->signal_state_ = saved; }
  void action(int n, uint64_t handler, uint64_t flags) {
    uint64_t e[4] = {handler, flags, 0, 0};
    memcpy(handlers.entries_ + 32 * n, e, sizeof(e));
  }
};

constexpr uint64_t kSaRestart = 0x10000000;

TEST(SyscallDispatch, EintrRestartsOnlyWhenEveryPendingSignalHasSaRestart) {
  SignalFixture f;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  msem_CurrentContext()->gpr_[7] = uint64_t(p[0]);  // read(p[0]): always a candidate
  struct Case {
    uint64_t pending, blocked;
    uint64_t handler10, flags10, handler12, flags12;
    bool restart;
  } cases[] = {
      {0, 0, 0, 0, 0, 0, true},                                  // nothing pending
      {1 << 9, 0, 0x1234, kSaRestart, 0, 0, true},              // SIGUSR1 with SA_RESTART
      {1 << 9, 0, 0x1234, 0, 0, 0, false},                      // without it
      {1 << 9, 0, 0, kSaRestart, 0, 0, false},                  // SIG_DFL
      {1 << 9, 0, 1, kSaRestart, 0, 0, false},                  // SIG_IGN
      {1 << 9, 1 << 9, 0x1234, 0, 0, 0, true},                  // blocked: not considered
      {(1 << 9) | (1 << 11), 0, 0x1234, kSaRestart, 0x99, 0, false},
      {(1 << 9) | (1 << 11), 0, 0x1234, kSaRestart, 0x99, kSaRestart, true},
      {(1 << 9) | (1 << 11), 1 << 11, 0x1234, kSaRestart, 0x99, 0, true},
  };
  for (const Case& c : cases) {
    f.state.pending_ = c.pending;
    f.state.blocked_ = c.blocked;
    f.action(10, c.handler10, c.flags10);
    f.action(12, c.handler12, c.flags12);
    EXPECT_EQ(lkv_ShouldRestartAfterEintr(0), c.restart) << std::hex << c.pending << " " << c.blocked;
    gHandlerResult = -4;
    zt_SyscallOutcome o = zt_Syscall(0x500000000ull, uint64_t(p[0]), 0, 0, 0, 0, 0, kTestRanges);
    EXPECT_EQ(o.rax, c.restart ? long(0x500000000ull) : -4);
    EXPECT_EQ(o.rip, c.restart ? kZtSyscallRip : kZtNextRip);
  }
  close(p[0]);
  close(p[1]);
}

TEST(SyscallDispatch, EintrCandidateTable) {
  SignalFixture f;  // nothing pending: the candidate rule alone decides
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  int plain_sock[2], timed_sock[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, plain_sock), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, timed_sock), 0);
  struct timeval tv = {0, 500000};
  ASSERT_EQ(setsockopt(timed_sock[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  int send_timed[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, send_timed), 0);
  ASSERT_EQ(setsockopt(send_timed[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
  const int ino = inotify_init1(0);
  ASSERT_GE(ino, 0);
  const int pipe_r = pipefd[0], sock = plain_sock[0], rcv_timed = timed_sock[0], snd_timed = send_timed[0];

  struct Case {
    uint32_t nr;
    int fd;
    uint64_t arg1;
    bool restart;
  } cases[] = {
      {0, pipe_r, 0, true},    {0, sock, 0, true},      {0, rcv_timed, 0, false},
      {0, snd_timed, 0, true}, {0, ino, 0, false},      {19, pipe_r, 0, true},
      {19, ino, 0, false},     {19, rcv_timed, 0, false},
      {1, pipe_r, 0, true},    {1, sock, 0, true},      {1, snd_timed, 0, false},
      {1, rcv_timed, 0, true}, {1, ino, 0, true},       {20, snd_timed, 0, false},
      {2, -1, 0, true},        {16, -1, 0, true},       {61, -1, 0, true},
      {73, -1, 0, true},       {202, -1, 0, true},      {242, -1, 0, true},
      {243, -1, 0, true},      {247, -1, 0, true},
      {72, pipe_r, 6, false},  {72, pipe_r, 7, true},   {72, pipe_r, 0x100000007ull, true},
      {43, sock, 0, true},     {43, rcv_timed, 0, false}, {45, sock, 0, true},
      {45, rcv_timed, 0, false}, {47, rcv_timed, 0, false}, {288, sock, 0, true},
      {299, rcv_timed, 0, false}, {299, snd_timed, 0, true},
      {42, sock, 0, true},     {42, snd_timed, 0, false}, {44, snd_timed, 0, false},
      {46, rcv_timed, 0, true}, {307, snd_timed, 0, false}, {307, pipe_r, 0, false},
      {43, pipe_r, 0, false},  // not a socket: getsockopt fails
      {35, -1, 0, false},      {23, -1, 0, false},      {7, -1, 0, false},
      {230, -1, 0, false},     {128, -1, 0, false},
  };
  for (const Case& c : cases) {
    msem_GuestContext* ctx = msem_CurrentContext();
    ctx->gpr_[7] = uint64_t(int64_t(c.fd));
    ctx->gpr_[6] = c.arg1;
    EXPECT_EQ(lkv_ShouldRestartAfterEintr(c.nr), c.restart) << c.nr << " fd " << c.fd << " arg1 " << c.arg1;
  }
  EXPECT_TRUE(lkv_SocketHasNoTimeout(sock, true));
  EXPECT_FALSE(lkv_SocketHasNoTimeout(rcv_timed, true));
  EXPECT_TRUE(lkv_SocketHasNoTimeout(rcv_timed, false));
  EXPECT_FALSE(lkv_SocketHasNoTimeout(pipe_r, true));
  for (int fd : {pipefd[0], pipefd[1], plain_sock[0], plain_sock[1], timed_sock[0], timed_sock[1],
                 send_timed[0], send_timed[1], ino})
    close(fd);
}

// A real host EINTR, end to end: read on an empty pipe interrupted by a host signal whose
// handler lacks SA_RESTART. With no guest signal pending, the call is set up to run again.
void OnAlarm(int) {}
TEST(SyscallDispatch, HostEintrOfReadIsRestarted) {
  SignalFixture f;
  zt_SetGuestBounds();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct sigaction sa {};
  sa.sa_handler = OnAlarm;
  ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
  struct itimerval it = {{0, 0}, {0, 100000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
  char buf[8];
  zt_SyscallOutcome o = zt_Syscall(0x700000000ull, uint64_t(p[0]), uint64_t(buf), sizeof buf);
  EXPECT_EQ(uint64_t(o.rax), 0x700000000ull);
  EXPECT_EQ(o.rip, kZtSyscallRip);
  // A pending guest signal without SA_RESTART: the guest sees EINTR.
  f.state.pending_ = 1 << 9;
  f.action(10, 0x1234, 0);
  ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
  o = zt_Syscall(0x700000000ull, uint64_t(p[0]), uint64_t(buf), sizeof buf);
  EXPECT_EQ(o.rax, -4);
  EXPECT_EQ(o.rip, kZtNextRip);
  signal(SIGALRM, SIG_DFL);
  close(p[0]);
  close(p[1]);
}

TEST(SyscallDispatch, NotYetBuiltIsRecordedAndReported) {
  // Every number of the real table has its handler now: the stop that a family still
  // waiting for its handlers would reach is shown through a table of its own.
  static const lkv_SyscallHandler kUnbuilt[3] = {&lkv_SysNotYetBuilt, &lkv_SysNotYetBuilt,
                                                 &lkv_SysNotYetBuilt};
  static const lkv_SyscallRange kUnbuiltRanges[2] = {{0, kUnbuilt, 3}, {0x420000, kOne, 1}};
  const uint32_t first = 1, second = 2;
  EXPECT_FALSE(lkv_SyscallWasNotYetBuilt(first));
  zt::CaptureStderr();
  EXPECT_EQ(zt_Syscall(first, 0, 0, 0, 0, 0, 0, kUnbuiltRanges).rax, -38);
  const std::string err = zt::GetCapturedStderr();
  EXPECT_EQ(err, "zorrun: syscall " + std::to_string(first) + " is not built yet\n");
  EXPECT_TRUE(lkv_SyscallWasNotYetBuilt(first));
  EXPECT_FALSE(lkv_SyscallWasNotYetBuilt(second));
  // Unimplemented numbers stay quiet without --strace-unimpl.
  zt::CaptureStderr();
  EXPECT_EQ(zt_Sys(134), -38);
  EXPECT_EQ(zt::GetCapturedStderr(), "");
  EXPECT_FALSE(lkv_SyscallWasNotYetBuilt(134));
}

}  // namespace
