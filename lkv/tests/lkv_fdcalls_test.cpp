// The descriptor and I/O handlers where the conformance programs cannot reach: the
// runtime's private descriptors (base 1023, so 1016 ... 1023), the guest's descriptor limit
// at its exact boundary, the hiding in /proc/self/fd listings, the old getdents records
// against the native kernel's, and the epoll and poll records.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "lkv/lkv_fdaccount.h"
#include "lkv/lkv_fdcalls.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_iocalls.h"
#include "lkv/lkv_rlimit.h"
#include "lkv/tests/zt_syscall.h"
#include "mman/mman_hoststack.h"
#include "tests/support/zt_child.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

constexpr int kBase = 1023;
constexpr int kLowest = kBase - 7;  // 1016
constexpr int kBelow = kBase - 8;   // an ordinary descriptor

class FdCalls : public zt::Test {
 protected:
  void SetUp() override {
    zt_InstallGuardFaultHandler();
    zt_SetGuestBounds();
    HostStack_t* b = HostStack_t::current();
    if (b->rlimits_ == nullptr) b->rlimits_ = lkv_NewRLimitContainer(nullptr);
    gLkvHifdBase = kBase;
    lkv_InitProcessRLimits(b->rlimits_);
    *lkv_OpenFdCount() = {};
    ASSERT_EQ(pipe(pipe_), 0);
    // Real descriptors in the area and just below it: the host would take them.
    for (int fd : {kLowest, kBase - 3, kBase, kBelow}) ASSERT_EQ(dup2(pipe_[1], fd), fd);
  }
  void TearDown() override {
    for (int fd : {kLowest, kBase - 3, kBase, kBelow, pipe_[0], pipe_[1]}) close(fd);
    gLkvHifdBase = -1;
    *lkv_OpenFdCount() = {};
  }
  static bool Open(int fd) { return fcntl(fd, F_GETFD) >= 0; }
  int pipe_[2];
};

TEST_F(FdCalls, PrivateDescriptorsAreNotTheGuests) {
  uint64_t mask = 0;
  char buf[256];
  struct iovec iov = {buf, 1};
  zt_AdoptHostMappings();
  struct Case {
    const char* what;
    long nr;
    uint64_t a[4];
    long expect;
  } const cases[] = {
      {"close(base)", 3, {kBase}, -9},
      {"close(base - 7)", 3, {kLowest}, -9},
      {"dup(base - 7)", 32, {kLowest}, -9},
      {"dup2(base, x)", 33, {kBase, 200}, -9},
      {"dup2(pipe, base - 3)", 33, {uint64_t(pipe_[0]), kBase - 3}, -9},
      {"dup2(base, base)", 33, {kBase, kBase}, -9},
      {"dup3(pipe, base - 7)", 292, {uint64_t(pipe_[0]), kLowest, 0}, -9},
      {"fcntl(base, F_GETFD)", 72, {kBase, 1}, -9},
      {"fcntl(pipe, F_DUPFD, base - 3)", 72, {uint64_t(pipe_[0]), 0, kBase - 3}, -22},
      {"fcntl(pipe, F_DUPFD_CLOEXEC, base - 7)", 72, {uint64_t(pipe_[0]), 1030, kLowest}, -22},
      {"getdents(base - 7)", 78, {kLowest, uint64_t(buf), sizeof buf}, -9},
      {"getdents64(base)", 217, {kBase, uint64_t(buf), sizeof buf}, -9},
      {"signalfd(base)", 282, {kBase, uint64_t(&mask), 8}, -9},
      {"readv(base)", 19, {kBase, uint64_t(&iov), 1}, -9},
      {"writev(base - 7, count 0)", 20, {kLowest, uint64_t(&iov), 0}, -9},
      {"vmsplice(base)", 278, {kBase, uint64_t(&iov), 1, 0}, -9},
      {"epoll_wait(base)", 232, {kBase, uint64_t(buf), 1, 0}, -9},
      {"open_by_handle_at(base)", 304, {kBase, uint64_t(buf), 0}, -9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zt_Sys(uint64_t(c.nr), c.a[0], c.a[1], c.a[2], c.a[3]), c.expect) << c.what;
  }
  for (int fd : {kLowest, kBase - 3, kBase}) EXPECT_TRUE(Open(fd)) << fd;
  // One below the area is the guest's.
  EXPECT_EQ(zt_Sys(32, kBelow) >= 0, true);
  EXPECT_EQ(zt_Sys(3, kBelow), 0);
  EXPECT_FALSE(Open(kBelow));
  EXPECT_EQ(zt_Sys(33, uint64_t(pipe_[0]), kBelow), kBelow);
  EXPECT_EQ(zt_Sys(33, kBelow, kBelow), kBelow);
}

TEST_F(FdCalls, Dup2OntoItselfAndTheCount) {
  lkv_OpenFdAccount* a = lkv_OpenFdCount();
  a->enabled_ = 1;
  a->count_ = 10;
  const int tfd = timerfd_create(CLOCK_MONOTONIC, 0);
  const int closed = dup(pipe_[0]);
  close(closed);
  EXPECT_EQ(zt_Sys(33, uint64_t(closed), uint64_t(closed)), -9);
  EXPECT_EQ(zt_Sys(33, uint64_t(tfd), uint64_t(tfd)), tfd);  // a kind the link words miss
  EXPECT_EQ(a->count_, 10);
  // Onto an open descriptor: no new one; onto a closed number: one more.
  EXPECT_EQ(zt_Sys(33, uint64_t(pipe_[0]), uint64_t(tfd)), tfd);
  EXPECT_EQ(a->count_, 10);
  EXPECT_EQ(zt_Sys(292, uint64_t(pipe_[0]), uint64_t(closed), 0x80000), closed);
  EXPECT_EQ(a->count_, 11);
  EXPECT_EQ(fcntl(closed, F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(zt_Sys(3, uint64_t(closed)), 0);
  EXPECT_EQ(zt_Sys(3, uint64_t(tfd)), 0);
  EXPECT_EQ(a->count_, 9);
  EXPECT_EQ(zt_Sys(3, uint64_t(tfd)), -9);  // a failed close leaves the count
  EXPECT_EQ(a->count_, 9);
}

// Every call that creates descriptors, at the guest's limit: one short of it the call
// succeeds and counts what it made; at it the call gives EMFILE and makes nothing.
TEST_F(FdCalls, LimitAtItsBoundary) {
  zt_AdoptHostMappings();
  uint64_t mask = 1u << 9;
  int fds[2];
  static const char kName[] = "lkv";
  constexpr uint64_t kLimit = 1000;  // above every number the test holds
  HostStack_t::current()->rlimits_->limits_[kLkvRLimitNofile] = {kLimit, kLimit};
  lkv_OpenFdAccount* a = lkv_OpenFdCount();
  a->enabled_ = 1;
  const uint64_t rd = uint64_t(pipe_[0]), fdsp = uint64_t(fds), mp = uint64_t(&mask);
  struct Case {
    const char* what;
    long nr;
    uint64_t a[4];
    int32_t made;  // descriptors the call adds to the count
    int32_t k;     // descriptors the check asks room for
  } const cases[] = {
      {"dup", 32, {rd}, 1, 1},
      {"dup2 onto a closed number", 33, {rd, 300}, 1, 1},
      {"dup3", 292, {rd, 301, 0x80000}, 1, 1},
      {"F_DUPFD", 72, {rd, 0, 0}, 1, 1},
      {"F_DUPFD_CLOEXEC", 72, {rd, 1030, 0}, 1, 1},
      {"pipe", 22, {fdsp}, 2, 2},
      {"pipe2", 293, {fdsp, 0x80000}, 2, 2},
      {"socket", 41, {1, 1, 0}, 1, 1},
      {"epoll_create", 213, {1}, 1, 1},
      {"epoll_create1", 291, {0x80000}, 1, 1},
      {"inotify_init", 253, {}, 1, 1},
      {"inotify_init1", 294, {0x800}, 1, 1},
      {"eventfd", 284, {0}, 1, 1},
      {"eventfd2", 290, {0, 1}, 1, 1},
      {"signalfd", 282, {uint64_t(-1), mp, 8}, 1, 1},
      {"signalfd4", 289, {uint64_t(-1), mp, 8, 0x800}, 1, 1},
      {"timerfd_create", 283, {1, 0}, 1, 1},
      {"memfd_create", 319, {uint64_t(kName), 0}, 1, 1},
  };
  for (const Case& c : cases) {
    a->count_ = int32_t(kLimit) - c.k + 1;
    const int lowest = dup(0);
    close(lowest);
    EXPECT_EQ(zt_Sys(uint64_t(c.nr), c.a[0], c.a[1], c.a[2], c.a[3]), -24) << c.what;
    EXPECT_EQ(a->count_, int32_t(kLimit) - c.k + 1) << c.what;
    EXPECT_FALSE(Open(lowest)) << c.what << ": made a descriptor";
    a->count_ = int32_t(kLimit) - c.k;
    const long r = zt_Sys(uint64_t(c.nr), c.a[0], c.a[1], c.a[2], c.a[3]);
    EXPECT_GE(r, 0) << c.what;
    EXPECT_EQ(a->count_, int32_t(kLimit) - c.k + c.made) << c.what;
    if (c.nr == 22 || c.nr == 293) {
      close(fds[0]);
      close(fds[1]);
    } else if (r != pipe_[1]) {
      close(int(r));
    }
  }
  // Onto an open number nothing is made: no room asked, nothing counted. Numbers at or
  // beyond the limit are refused as the kernel refuses them.
  a->count_ = kLimit;
  EXPECT_EQ(zt_Sys(33, rd, uint64_t(pipe_[1])), pipe_[1]);
  EXPECT_EQ(a->count_, int32_t(kLimit));
  EXPECT_EQ(zt_Sys(33, rd, kLimit), -9);
  EXPECT_EQ(zt_Sys(33, rd, kLimit - 1), -24);
  EXPECT_EQ(zt_Sys(72, rd, 0, kLimit), -22);
  // An existing signalfd is changed, not made: room is still asked, nothing is counted.
  a->count_ = 5;
  const int sfd = int(zt_Sys(282, uint64_t(-1), mp, 8));
  ASSERT_GE(sfd, 0);
  a->count_ = 5;
  EXPECT_EQ(zt_Sys(282, uint64_t(sfd), mp, 8), sfd);
  EXPECT_EQ(a->count_, 5);
  a->count_ = kLimit;
  EXPECT_EQ(zt_Sys(282, uint64_t(sfd), mp, 8), -24);
  close(sfd);
  // With the accounting off there is no limit.
  a->enabled_ = 0;
  a->count_ = 1000;
  const long d = zt_Sys(32, rd);
  EXPECT_GE(d, 0);
  close(int(d));
}

TEST_F(FdCalls, SignalfdAndPipeArguments) {
  zt_AdoptHostMappings();
  uint64_t mask = 0;
  EXPECT_EQ(zt_Sys(289, uint64_t(-1), uint64_t(&mask), 16, 0), -22);
  EXPECT_EQ(zt_Sys(289, uint64_t(-1), 16, 8, 0), -14);
  EXPECT_EQ(zt_Sys(22, 0), -14);
  // The pair is written by the kernel: a pointer outside the guest is refused.
  zt_SetGuestBounds(kZtUserLow, 0x100000);
  int fds[2];
  EXPECT_EQ(zt_Sys(22, uint64_t(fds)), -14);
  EXPECT_EQ(zt_Sys(293, uint64_t(fds), 0), -14);
  // getdents judges the descriptor before the buffer: a pipe is no directory.
  EXPECT_EQ(zt_Sys(78, uint64_t(pipe_[0]), uint64_t(fds), 8), -20);
  zt_SetGuestBounds();
}

TEST_F(FdCalls, FcntlFlagsBothWays) {
  const int d = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d, 0);
  EXPECT_EQ(zt_Sys(72, uint64_t(d), 3) & ~0x8000L, 0x10000);  // O_DIRECTORY's x86-64 value
  close(d);
  EXPECT_EQ(zt_Sys(72, uint64_t(pipe_[0]), 4, 0x800 | 0x4000), 0);  // O_NONBLOCK | O_DIRECT
  EXPECT_EQ(fcntl(pipe_[0], F_GETFL) & (O_NONBLOCK | O_DIRECT), O_NONBLOCK | O_DIRECT);
  EXPECT_EQ(zt_Sys(72, uint64_t(pipe_[0]), 3) & 0x4800, 0x4800);
  EXPECT_EQ(zt_Sys(72, uint64_t(pipe_[0]), 12, 0), -22);
  EXPECT_EQ(zt_Sys(72, uint64_t(pipe_[0]), 2, 1), 0);
  EXPECT_EQ(zt_Sys(72, uint64_t(pipe_[0]), 1), 1);
}

std::set<std::string> Names(const std::vector<char>& buf, long n, bool old) {
  std::set<std::string> names;
  for (long pos = 0; pos < n;) {
    uint16_t len;
    memcpy(&len, &buf[pos + 16], 2);
    names.insert(&buf[pos + (old ? 18 : 19)]);
    pos += len;
  }
  return names;
}

std::set<std::string> List(int dirfd, bool old) {
  std::vector<char> buf(32768);
  std::set<std::string> all;
  lseek(dirfd, 0, SEEK_SET);
  for (;;) {
    const long n = zt_Sys(old ? 78 : 217, uint64_t(dirfd), uint64_t(buf.data()), buf.size());
    EXPECT_GE(n, 0);
    if (n <= 0) break;
    for (const std::string& s : Names(buf, n, old)) all.insert(s);
  }
  return all;
}

TEST_F(FdCalls, ListingsOfTheOwnFdDirectoriesHideTheArea) {
  for (const char* dir : {"/proc/self/fd", "/proc/self/fdinfo"}) {
    const int d = open(dir, O_RDONLY | O_DIRECTORY);
    ASSERT_GE(d, 0);
    EXPECT_TRUE(lkv_IsProcFdListing(d)) << dir;
    for (bool old : {false, true}) {
      const std::set<std::string> names = List(d, old);
      for (int fd = kLowest; fd <= kBase; ++fd) EXPECT_EQ(names.count(std::to_string(fd)), 0u) << dir << " " << fd;
      EXPECT_EQ(names.count(std::to_string(kBelow)), 1u) << dir;
      EXPECT_EQ(names.count(std::to_string(pipe_[0])), 1u) << dir;
      EXPECT_EQ(names.count("."), 1u);
      EXPECT_EQ(names.count(".."), 1u);
    }
    close(d);
  }
}

TEST_F(FdCalls, OtherListingsAreWhole) {
  // Another process's descriptors: its 1016 ... 1023 are its own.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  if (child == 0) {
    char c;
    (void)!read(go[0], &c, 1);
    _exit(0);
  }
  const int d = open(("/proc/" + std::to_string(child) + "/fd").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d, 0);
  EXPECT_FALSE(lkv_IsProcFdListing(d));
  EXPECT_EQ(List(d, false).count(std::to_string(kBase)), 1u);
  close(d);
  (void)!write(go[1], "x", 1);
  waitpid(child, nullptr, 0);
  close(go[0]);
  close(go[1]);
  // A directory with a numeric name and another: the quick test keeps it whole.
  char tmpl[] = "/tmp/lkv_fdcallsXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string t = tmpl;
  for (const char* n : {"1020", "abc"}) close(open((t + "/" + n).c_str(), O_CREAT | O_WRONLY, 0600));
  const int td = open(tmpl, O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(List(td, true), (std::set<std::string>{".", "..", "1020", "abc"}));
  close(td);
  unlink((t + "/abc").c_str());
  // Only numbers, but not a descriptor directory: whole as well.
  const int td2 = open(tmpl, O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(List(td2, false), (std::set<std::string>{".", "..", "1020"}));
  close(td2);
  unlink((t + "/1020").c_str());
  rmdir(tmpl);
}

// The old records the handler makes from getdents64 equal, byte for byte, what the native
// kernel's getdents gave the build for the same directory (inodes, offsets, lengths,
// names at 18, types in the last byte).
TEST_F(FdCalls, OldGetdentsRecordsEqualTheNativeKernels) {
  std::ifstream in(LKV_GETDENTS_NATIVE, std::ios::binary);
  const std::vector<char> native((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(native.size(), 255u * 20);
  const int d = open(LKV_GETDENTS_NATIVE ".dir", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d, 0);
  std::vector<char> got, buf(65536);
  for (;;) {
    std::fill(buf.begin(), buf.end(), 0);
    const long n = zt_Sys(78, uint64_t(d), uint64_t(buf.data()), buf.size());
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  close(d);
  EXPECT_EQ(got.size(), native.size());
  EXPECT_TRUE(got == native);
  // Every record: length = name length + 20 rounded up to 8, the type in its last byte.
  std::set<size_t> lengths;
  for (size_t pos = 0; pos < got.size();) {
    uint16_t len;
    memcpy(&len, &got[pos + 16], 2);
    const size_t name = strlen(&got[pos + 18]);
    EXPECT_EQ(len, (name + 20 + 7) & ~size_t(7));
    if (name > 2) {
      EXPECT_EQ(got[pos + len - 1], DT_REG);
    }
    lengths.insert(name);
    pos += len;
  }
  EXPECT_EQ(lengths.size(), 255u);  // 1 ... 255 ("." and ".." among them)
}

TEST_F(FdCalls, PollHidesTheAreaAndGivesTheArrayBack) {
  std::vector<pollfd> fds = {{kBase, POLLIN, 0}, {pipe_[1], POLLOUT, 0}, {-5, POLLIN, 7},
                             {-(kBase + 2), POLLIN, 7}, {-pipe_[1], POLLIN, 0}};
  zt_AdoptHostMappings();
  // The area reads as not open: POLLNVAL, counted, and no waiting.
  EXPECT_EQ(zt_Sys(7, uint64_t(fds.data()), fds.size(), uint64_t(-1)), 2);
  EXPECT_EQ(fds[0].fd, kBase);
  EXPECT_EQ(fds[0].revents, POLLNVAL);
  EXPECT_EQ(fds[1].revents, POLLOUT);
  EXPECT_EQ(fds[2].fd, -5);
  EXPECT_EQ(fds[2].revents, 0);
  EXPECT_EQ(fds[3].fd, -1);  // inside the window the hiding uses
  EXPECT_EQ(fds[4].fd, -pipe_[1]);
  // select: the area's bits are cleared, the rest answered.
  uint64_t rd[16] = {}, wr[16] = {};
  wr[kBase / 64] |= 1ull << (kBase % 64);
  wr[pipe_[1] / 64] |= 1ull << (pipe_[1] % 64);
  int64_t tv[2] = {0, 0};
  EXPECT_EQ(zt_Sys(23, kBase + 1, uint64_t(rd), uint64_t(wr), 0, uint64_t(tv)), 1);
  EXPECT_EQ(wr[kBase / 64], 0u);
  EXPECT_EQ(wr[pipe_[1] / 64], 1ull << (pipe_[1] % 64));
}

TEST_F(FdCalls, EpollEventsAreTwelveBytes) {
  const int ep = int(zt_Sys(291, 0));
  ASSERT_GE(ep, 0);
  std::vector<int> evs;
  for (int i = 0; i < 1001; ++i) {
    const int e = eventfd(1, 0);
    ASSERT_GE(e, 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0x1122334455660000ull + uint64_t(i);
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, e, &ev), 0);
    evs.push_back(e);
  }
  std::vector<uint8_t> out(5000 * 12, 0xaa);
  zt_AdoptHostMappings();
  EXPECT_EQ(zt_Sys(232, uint64_t(ep), uint64_t(out.data()), 2, 0), 2);
  std::set<uint64_t> seen;
  for (int i = 0; i < 2; ++i) {
    uint32_t events;
    uint64_t data;
    memcpy(&events, &out[i * 12], 4);
    memcpy(&data, &out[i * 12 + 4], 8);
    EXPECT_EQ(events, uint32_t(EPOLLIN));
    EXPECT_EQ(data >> 16, 0x112233445566ull);
    seen.insert(data);
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(out[24], 0xaa);  // nothing past the two records
  EXPECT_EQ(zt_Sys(232, uint64_t(ep), uint64_t(out.data()), 5000, 0), 1000);
  uint64_t mask = 0;
  EXPECT_EQ(zt_Sys(281, uint64_t(ep), uint64_t(out.data()), 1, 0, uint64_t(&mask), 16), -22);
  EXPECT_EQ(zt_Sys(232, uint64_t(ep), uint64_t(out.data()), 0, 0), -22);
  for (int e : evs) close(e);
  close(ep);
}

TEST_F(FdCalls, FdKinds) {
  uint64_t mask = 0;
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0), ev = eventfd(0, 0), ep = epoll_create1(0),
            ino = inotify_init1(0), sfd = signalfd(-1, reinterpret_cast<sigset_t*>(&mask), 0),
            tfd = timerfd_create(CLOCK_MONOTONIC, 0), file = open("/tmp", O_RDONLY | O_DIRECTORY);
  const int closed = dup(0);
  close(closed);
  const struct {
    int fd;
    lkv_FdKind kind;
  } cases[] = {{pipe_[0], kFdKindPipe}, {sock, kFdKindSocket},  {ev, kFdKindEventfd},
               {ep, kFdKindEpoll},      {ino, kFdKindInotify},  {sfd, kFdKindSignalfd},
               {file, kFdKindFile},     {tfd, kFdKindUnknown},  {closed, kFdKindUnknown}};
  for (const auto& c : cases) EXPECT_EQ(lkv_GetFdKind(c.fd), c.kind) << c.fd;
  for (int fd : {sock, ev, ep, ino, sfd, tfd, file}) close(fd);
}

// With a very large limit select still reads no more of a set than the guest's table:
// 1024 descriptors here, a 128-byte set.
TEST_F(FdCalls, SelectLooksNoFurtherThanTheTable) {
  uint64_t rd[16] = {};
  rd[pipe_[1] / 64] |= 1ull << (pipe_[1] % 64);
  (void)!write(pipe_[1], "x", 1);
  const int pr = pipe_[0];
  uint64_t in[16] = {};
  in[pr / 64] |= 1ull << (pr % 64);
  int64_t tv[2] = {0, 0};
  zt_AdoptHostMappings();
  gLkvHifdBase = 1 << 22;
  HostStack_t::current()->rlimits_->limits_[kLkvRLimitNofile] = {1u << 22, 1u << 22};
  EXPECT_EQ(zt_Sys(23, 1 << 22, uint64_t(in), 0, 0, uint64_t(tv)), 1);
  EXPECT_EQ(in[pr / 64], 1ull << (pr % 64));
  gLkvHifdBase = kBase;
}

void NoteAlarm(int) {}

// select writes back what is left of its time, as a timeval, when it ends and when it is
// interrupted. (qemu-user leaves the host's time alone on EINTR, so there only the
// result is checked.)
TEST_F(FdCalls, SelectWritesTheTimeLeftBack) {
  struct sigaction sa {};
  sa.sa_handler = NoteAlarm;  // no SA_RESTART: the host call ends with EINTR
  sigaction(SIGALRM, &sa, nullptr);
  itimerval it = {{0, 0}, {0, 200000}};
  uint64_t in[16] = {};
  in[pipe_[0] / 64] |= 1ull << (pipe_[0] % 64);
  int64_t tv[2] = {1, 500000};
  zt_AdoptHostMappings();
  setitimer(ITIMER_REAL, &it, nullptr);
  EXPECT_EQ(zt_Sys(23, uint64_t(pipe_[0] + 1), uint64_t(in), 0, 0, uint64_t(tv)), -4);
  signal(SIGALRM, SIG_DFL);
  EXPECT_EQ(tv[0], 1);
  EXPECT_LE(tv[1], 500000);
  (void)!write(pipe_[1], "x", 1);
  tv[0] = 1;
  tv[1] = 1500000;  // read as the kernel reads it: 2.5 s
  EXPECT_EQ(zt_Sys(23, uint64_t(pipe_[0] + 1), uint64_t(in), 0, 0, uint64_t(tv)), 1);
  EXPECT_EQ(tv[0], 2);
  EXPECT_GT(tv[1], 400000);
  EXPECT_LE(tv[1], 500000);
}

TEST_F(FdCalls, VectorCheck) {
  std::vector<char> b(64);
  zt_AdoptHostMappings();
  struct iovec two[2] = {{b.data(), 0x4000000000000000}, {b.data(), 0x4000000000000000}};
  EXPECT_EQ(lkv_CheckIovecs(uint64_t(two), 2, LKV_PROT_READ), -22);  // the sum, first
  struct iovec hole[3] = {{b.data(), 8}, {reinterpret_cast<void*>(16), 0}, {b.data(), 8}};
  EXPECT_EQ(lkv_CheckIovecs(uint64_t(hole), 3, LKV_PROT_READ | LKV_PROT_WRITE), 0);
  struct iovec unmapped[1] = {{reinterpret_cast<void*>(0x10000), 8}};
  EXPECT_EQ(lkv_CheckIovecs(uint64_t(unmapped), 1, LKV_PROT_READ), -14);
  EXPECT_EQ(lkv_CheckIovecs(0x10000, 1, LKV_PROT_READ), -14);
  // Another process's buffers (protection 0): the guest bounds alone decide.
  EXPECT_EQ(lkv_CheckIovecs(uint64_t(unmapped), 1, 0), 0);
  struct iovec beyond[1] = {{reinterpret_cast<void*>(kZtUserHigh - 4), 8}};
  EXPECT_EQ(lkv_CheckIovecs(uint64_t(beyond), 1, 0), -14);
}

TEST_F(FdCalls, ProcessVmReadvReadsWhatOnlyTheOtherProcessMaps) {
  constexpr uint64_t kFar = 0x6f0000000000;
  int go[2], ready[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    void* p = mmap(reinterpret_cast<void*>(kFar), 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) _exit(1);
    memcpy(p, "far", 4);
    (void)!write(ready[1], "r", 1);
    char c;
    (void)!read(go[0], &c, 1);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  char dst[4] = {};
  struct iovec local = {dst, 4}, remote = {reinterpret_cast<void*>(kFar), 4};
  zt_AdoptHostMappings();
  const long r = zt_Sys(310, uint64_t(child), uint64_t(&local), 1, uint64_t(&remote), 1, 0);
  (void)!write(go[1], "g", 1);
  waitpid(child, nullptr, 0);
  for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
  if (r == -38) GTEST_SKIP() << "qemu-user does not run process_vm_readv";
  EXPECT_EQ(r, 4);
  EXPECT_STREQ(dst, "far");
}

TEST_F(FdCalls, IoSubmitRefusesTheArea) {
  struct Iocb {
    uint64_t data;
    uint32_t key, rw_flags;
    uint16_t opcode;
    int16_t prio;
    uint32_t fildes;
    uint64_t buf, nbytes;
    int64_t offset;
    uint64_t reserved;
    uint32_t flags, resfd;
  } cb = {};
  char b[8];
  cb.opcode = 0;
  cb.fildes = kBase;
  cb.buf = uint64_t(b);
  cb.nbytes = 8;
  Iocb* list[1] = {&cb};
  zt_AdoptHostMappings();
  // The kernel looks the context up before it reads the array: context 0 is none, and the
  // host's answer for it (EINVAL; ENOSYS under qemu-user, which has no asynchronous I/O)
  // comes before the runtime's own refusal of its descriptors.
  long no_context = syscall(SYS_io_submit, 0, 0, 0);
  if (no_context < 0) no_context = -errno;
  ASSERT_LT(no_context, 0);
  EXPECT_EQ(zt_Sys(209, 0, 1, uint64_t(list)), no_context);
  cb.fildes = uint32_t(pipe_[0]);
  cb.flags = 1;
  cb.resfd = kLowest;
  EXPECT_EQ(zt_Sys(209, 0, 1, uint64_t(list)), no_context);
  EXPECT_EQ(zt_Sys(209, 0, uint64_t(-1), uint64_t(list)), -22);
  EXPECT_EQ(zt_Sys(209, 0, 1, 0x10000), no_context);
}

}  // namespace
