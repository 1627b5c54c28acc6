// Guest signal posting, the blocked mask and the signal-poll page, with the kernel as the
// judge of the page's state; the restartable host call against real pipes.
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <string>

#include "tests/support/zt_test.h"

#include "engine/trap_signal.h"
#include "lkv/lkv_signals.h"
#include "lkv/tests/zt_sigstate.h"
#include "option/option.h"
#include "qlibc/qlibc_sys.h"
#include "tests/support/zt_child.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_SigStateEnv);

constexpr uint64_t Bit(int n) { return 1ull << (n - 1); }

void Post(int signo, int code, bool sync = false, uint64_t value = 0) {
  zt_Siginfo si = zt_MakeSiginfo(signo, code, value);
  lkv_PostGuestSignal(zt_SigState(), &si, sync, -1, -1);
}

uint64_t SlotWord(int signo, int off) {
  uint64_t v;
  memcpy(&v, zt_SigState()->slots_[signo - 1].info_ + off, 8);
  return v;
}

TEST(GuestSignals, StandardSignalIsDroppedRealTimeOverwritten) {
  zt_FreshSigState();  // the shared state exists before the child does
  zt_ChildResult r = zt_RunChild([] {
    gOptionBools[OPTION_ID_verbose].value = true;
    zt_FreshSigState();
    Post(SIGUSR1, SI_QUEUE, false, 0x1111);
    Post(SIGUSR1, SI_QUEUE, false, 0x2222);
    Post(SIGRTMIN + 1, SI_QUEUE, false, 0x3333);
    Post(SIGRTMIN + 1, SI_QUEUE, false, 0x4444);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Dropped guest signal 10\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Dropped guest signal 35"), std::string::npos) << r.out;
  lkv_ThreadSignalState* s = zt_SigState();
  EXPECT_EQ(s->pending_, Bit(SIGUSR1) | Bit(SIGRTMIN + 1));
  EXPECT_EQ(SlotWord(SIGUSR1, 16), 0x1111u);        // the first one stays
  EXPECT_EQ(SlotWord(SIGRTMIN + 1, 16), 0x4444u);   // the last one wins
  EXPECT_EQ(s->slots_[SIGUSR1 - 1].trap_number_, -1);
  zt_FreshSigState();
}

// In translated mode the page is what stops the thread; outside it the way back to guest
// code reads poll_open_, and the page stays readable (no protection change either way).
TEST(GuestSignals, PollPageFollowsDeliverableSignals) {
  for (const bool translated : {true, false}) {
    SCOPED_TRACE(translated ? "in translated mode" : "outside translated mode");
    lkv_ThreadSignalState* s = zt_FreshSigState();
    msem_CurrentThreadArea()->in_translated_code_ = translated;
    uint64_t set = Bit(SIGUSR2);
    ASSERT_EQ(lkv_SetGuestSignalMask(SIG_BLOCK, &set), 0);
    Post(SIGUSR2, SI_USER);
    EXPECT_EQ(s->pending_, Bit(SIGUSR2));
    EXPECT_EQ(s->poll_armed_, 0);
    EXPECT_EQ(s->poll_open_, 0);
    EXPECT_TRUE(zt_PollPageReadable());
    ASSERT_EQ(lkv_SetGuestSignalMask(SIG_UNBLOCK, &set), 0);
    EXPECT_EQ(s->poll_armed_, 1);
    EXPECT_EQ(s->poll_open_, !translated);
    EXPECT_EQ(zt_PollPageReadable(), !translated);
    // While a signal is deliverable the thread takes no further host signals.
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    EXPECT_TRUE(sigismember(&now, SIGUSR1));
    EXPECT_FALSE(sigismember(&now, SIGSEGV));  // never blocked: the runtime's own
    // The page keeps its state for the signal that is due, whatever the mode meanwhile.
    msem_CurrentThreadArea()->in_translated_code_ = !translated;
    Post(SIGUSR1, SI_USER);
    EXPECT_EQ(s->poll_open_, !translated);
    EXPECT_EQ(zt_PollPageReadable(), !translated);
    uint64_t both = Bit(SIGUSR1) | Bit(SIGUSR2);
    ASSERT_EQ(lkv_SetGuestSignalMask(SIG_BLOCK, &both), 0);
    EXPECT_EQ(s->poll_armed_, 0);
    EXPECT_EQ(s->poll_open_, 0);
    EXPECT_TRUE(zt_PollPageReadable());
    uint64_t none = 0;
    lkv_SetGuestSignalMask(SIG_SETMASK, &none);
  }
  msem_CurrentThreadArea()->in_translated_code_ = 0;
  zt_FreshSigState();
}

TEST(GuestSignals, MaskOperations) {
  lkv_ThreadSignalState* s = zt_FreshSigState();
  uint64_t all = ~0ull;
  s->restore_saved_ = 1;
  ASSERT_EQ(lkv_SetGuestSignalMask(SIG_SETMASK, &all), 0);
  EXPECT_EQ(all, ~kLkvUnblockableSignals);
  EXPECT_EQ(s->blocked_, ~kLkvUnblockableSignals);
  EXPECT_EQ(s->restore_saved_, 0);
  sigset_t now;
  sigprocmask(SIG_SETMASK, nullptr, &now);
  EXPECT_TRUE(sigismember(&now, SIGUSR1));
  EXPECT_FALSE(sigismember(&now, SIGBUS));
  EXPECT_FALSE(sigismember(&now, SIGILL));
  uint64_t some = Bit(SIGTERM);
  EXPECT_EQ(lkv_SetGuestSignalMask(3, &some), -22);
  EXPECT_EQ(s->blocked_, ~kLkvUnblockableSignals);
  EXPECT_EQ(lkv_SetGuestSignalMask(SIG_UNBLOCK, &some), 0);
  EXPECT_EQ(s->blocked_, ~kLkvUnblockableSignals & ~Bit(SIGTERM));
  uint64_t kill = Bit(SIGKILL) | Bit(SIGSTOP);
  lkv_SetGuestSignalMask(SIG_SETMASK, &kill);
  EXPECT_EQ(s->blocked_, 0u);
  EXPECT_EQ(msem_CurrentThreadArea()->signal_block_depth_, 0u);
  zt_FreshSigState();
}

TEST(GuestSignals, BlockedSynchronousFaultEndsTheProcess) {
  zt_ChildResult r = zt_RunChild([] {
    lkv_ThreadSignalState* s = zt_FreshSigState();
    s->blocked_ = Bit(SIGSEGV);
    msem_CurrentContext()->rip_ = 0x401234;
    Post(SIGSEGV, SEGV_MAPERR, true, 0xdead0);
  });
  EXPECT_EQ(r.status, -1) << r.out;  // killed by the signal
  EXPECT_NE(r.out.find("Killed by SIGSEGV at 0x401234, addr 0xdead0.\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Maps:\n"), std::string::npos) << r.out;
  // An ignored synchronous SIGFPE ends it too; a blocked synchronous SIGCHLD is posted.
  r = zt_RunChild([] {
    lkv_ThreadSignalState* s = zt_FreshSigState();
    lkv_ActionsOf(s->handlers_)[SIGFPE].sa_handler_ = 1;
    Post(SIGFPE, FPE_INTDIV, true);
  });
  EXPECT_NE(r.out.find("Killed by SIGFPE"), std::string::npos) << r.out;
  lkv_ThreadSignalState* s = zt_FreshSigState();
  s->blocked_ = Bit(SIGCHLD);
  Post(SIGCHLD, CLD_EXITED, true);
  EXPECT_EQ(s->pending_, Bit(SIGCHLD));
  zt_FreshSigState();
}

TEST(GuestSignals, CrashFileIsPrivate) {
  if (access("/var/log/corvane", W_OK) != 0) GTEST_SKIP() << "no writable /var/log/corvane";
  zt_ChildResult r = zt_RunChild([] {
    zt_FreshSigState()->blocked_ = Bit(SIGBUS);
    Post(SIGBUS, BUS_ADRERR, true, 0x10);
  });
  const size_t at = r.out.find("Backtrace in file \"");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string path = r.out.substr(at + 19, r.out.find('"', at + 19) - at - 19);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  unlink(path.c_str());
}

TEST(GuestSignals, Conversions) {
  int32_t n = 0;
  EXPECT_TRUE(lkv_ConvertSignalNumber(64, &n));
  EXPECT_EQ(n, 64);
  EXPECT_FALSE(lkv_ConvertSignalNumber(65, &n));
  EXPECT_EQ(n, 65);
  uint8_t host[128], guest[128];
  memset(host, 0x77, sizeof host);
  const int32_t head[3] = {SIGCHLD, 0, CLD_EXITED};
  memcpy(host, head, sizeof head);
  lkv_ConvertSiginfoToGuest(host, guest);
  uint8_t want[128] = {};
  memcpy(want, head, sizeof head);
  memset(want + 16, 0x77, 12);  // pid, uid, status
  memset(want + 32, 0x77, 16);  // utime, stime
  EXPECT_EQ(memcmp(guest, want, 128), 0);
  // A process-sent SIGSEGV carries pid, uid and value, not an address.
  const int32_t kill[3] = {SIGSEGV, 0, SI_USER};
  memcpy(host, kill, sizeof kill);
  lkv_ConvertSiginfoToGuest(host, guest);
  memset(want, 0, sizeof want);
  memcpy(want, kill, sizeof kill);
  memset(want + 16, 0x77, 16);
  EXPECT_EQ(memcmp(guest, want, 128), 0);
  // Guest to host chooses by number only: a SIGSEGV keeps just its address.
  lkv_ConvertSiginfoToHost(host, guest);
  memset(want + 24, 0, 8);
  EXPECT_EQ(memcmp(guest, want, 128), 0);
}

TEST(GuestSignals, InitTakesTheInheritedMaskAndIgnoredSignals) {
  zt_ChildResult r = zt_RunChild([] {
    lkv_ThreadSignalState* s = zt_FreshSigState();
    signal(SIGPIPE, SIG_IGN);
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, SIGUSR2);
    sigaddset(&m, SIGSEGV);
    sigprocmask(SIG_SETMASK, &m, nullptr);
    // The first and last numbers as well: each signal's disposition lands in its own row.
    const int ignored[] = {SIGHUP, SIGPIPE, SIGSYS, 34, 50, 64};
    for (int n : ignored)
      if (signal(n, SIG_IGN) == SIG_ERR) _exit(4);
    lkv_InitSignals();
    bool ok = s->blocked_ == (Bit(SIGUSR2) | Bit(SIGSEGV));
    for (int n = 1; n <= 64; ++n) {
      bool want = false;
      for (int i : ignored) want |= i == n;
      ok &= lkv_ActionsOf(s->handlers_)[n].sa_handler_ == (want ? 1u : 0u);
    }
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    // The host mask mirrors the guest's, less the runtime's own signals.
    if (!ok || !sigismember(&now, SIGUSR2) || sigismember(&now, SIGSEGV)) _exit(3);
  });
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(HostSyscall, PostedSignalKeepsTheCallOutOfTheKernel) {
  // Posted in translated mode (the thread makes the call after it has left), the host
  // handler turns the poll-page fault into -512; posted outside it, the call reads
  // poll_open_ itself.
  for (const bool translated : {true, false}) {
    zt_ChildResult r = zt_RunChild([translated] {
      zt_FreshSigState();
      msem_CurrentThreadArea()->in_translated_code_ = translated;
      trap_InstallHostHandlers();
      int p[2];
      if (pipe(p) != 0) _exit(2);
      if (write(p[1], "x", 1) != 1) _exit(2);
      Post(SIGUSR1, SI_USER);
      if (zt_PollPageReadable() == translated) _exit(9);
      msem_CurrentThreadArea()->in_translated_code_ = 0;
      char c = 0;
      const long rc = lkv_HostSyscall(63, p[0], long(&c), 1, 0, 0, 0,
                                      msem_CurrentThreadArea()->poll_page_);
      if (rc != -512) _exit(10);
      if (lkv_HostSyscall2(63, p[0], long(&c)) != -512) _exit(13);
      zt_FreshSigState();
      // The byte is still there: read never ran. Now it does.
      if (lkv_HostSyscall(63, p[0], long(&c), 1, 0, 0, 0, msem_CurrentThreadArea()->poll_page_) != 1 ||
          c != 'x')
        _exit(11);
      if (lkv_HostSyscall2(172, 0, 0) != getpid()) _exit(12);
    });
    EXPECT_EQ(r.status, 0) << (translated ? "in translated mode: " : "outside translated mode: ") << r.out;
  }
}

TEST(HostSyscall, SignalDuringTheBlockedCallInterruptsIt) {
  zt_ChildResult r = zt_RunChild([] {
    zt_FreshSigState();
    trap_InstallHostHandlers();
    qlibc_KernelSigaction a{uint64_t(&trap_HandleHostSignal),
                            QLIBC_SA_SIGINFO | QLIBC_SA_RESTORER,  // no SA_RESTART
                            uint64_t(&qlibc_SigreturnTrampoline), ~0ull};
    qlibc_sigaction(SIGUSR1, &a, nullptr);
    int p[2];
    if (pipe(p) != 0) _exit(2);
    static pid_t tid;
    tid = pid_t(syscall(SYS_gettid));
    std::thread kicker([] {
      usleep(300 * 1000);
      syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
    });
    char c = 0;
    const long rc = lkv_HostSyscall(63, p[0], long(&c), 1, 0, 0, 0,
                                    msem_CurrentThreadArea()->poll_page_);
    kicker.join();
    printf("rc=%ld pending=%llx\n", rc, (unsigned long long)zt_SigState()->pending_);
    if (rc != -4 || zt_SigState()->pending_ != Bit(SIGUSR1)) _exit(10);
  });
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
