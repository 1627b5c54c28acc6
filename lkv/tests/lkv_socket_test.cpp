// The socket handlers where the guest program cannot reach: the runtime's private
// descriptors (base 1023, so 1016 ... 1023) named directly or passed in SCM_RIGHTS, the
// guest's descriptor limit for accept and socketpair, the count of descriptors that arrive
// in a message, and the reverse AF_UNIX path translation with an image prefix.
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "tests/support/zt_test.h"

#include "lkv/lkv_fdaccount.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_rlimit.h"
#include "lkv/lkv_socket.h"
#include "lkv/tests/zt_syscall.h"
#include "mman/mman_hoststack.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

constexpr int kBase = 1023;
constexpr int kLowest = kBase - 7;

class Sockets : public zt::Test {
 protected:
  void SetUp() override {
    zt_InstallGuardFaultHandler();
    zt_SetGuestBounds();
    zt_AdoptHostMappings();
    HostStack_t* b = HostStack_t::current();
    if (b->rlimits_ == nullptr) b->rlimits_ = lkv_NewRLimitContainer(nullptr);
    gLkvHifdBase = kBase;
    lkv_InitProcessRLimits(b->rlimits_);
    *lkv_OpenFdCount() = {};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    // A real socket in the area: the host would serve it.
    for (int fd : {kLowest, kBase}) ASSERT_EQ(dup2(pair_[0], fd), fd);
  }
  void TearDown() override {
    for (int fd : {kLowest, kBase, pair_[0], pair_[1]}) close(fd);
    gLkvHifdBase = -1;
    *lkv_OpenFdCount() = {};
  }
  // A message of one byte carrying fd in SCM_RIGHTS.
  struct RightsMessage {
    char byte = 'r';
    struct iovec iov = {&byte, 1};
    struct {
      alignas(8) char bytes[CMSG_SPACE(sizeof(int))];
    } ctl;
    struct msghdr m = {};
    explicit RightsMessage(int fd) {
      memset(&ctl, 0, sizeof ctl);
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctl.bytes;
      m.msg_controllen = sizeof ctl.bytes;
      struct cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
  };
  int pair_[2];
};

TEST_F(Sockets, PrivateDescriptorsAreRefused) {
  char buf[16];
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  socklen_t len = sizeof a;
  int v = 0, sv[2];
  socklen_t vl = sizeof v;
  RightsMessage m(pair_[1]);
  struct mmsghdr mm = {m.m, 0};
  struct Case {
    const char* what;
    long nr;
    uint64_t a[5];
  } const cases[] = {
      {"connect", 42, {kBase, uint64_t(&a), 2}},
      {"accept", 43, {kLowest, 0, 0}},
      {"sendto", 44, {kBase, uint64_t(buf), 1, MSG_DONTWAIT}},
      {"recvfrom", 45, {kBase, uint64_t(buf), 1, MSG_DONTWAIT}},
      {"sendmsg", 46, {kBase, uint64_t(&m.m), 0}},
      {"recvmsg", 47, {kLowest, uint64_t(&m.m), MSG_DONTWAIT}},
      {"shutdown", 48, {kBase, SHUT_RDWR}},
      {"bind", 49, {kBase, uint64_t(&a), 2}},
      {"listen", 50, {kBase, 1}},
      {"getsockname", 51, {kBase, uint64_t(&a), uint64_t(&len)}},
      {"getpeername", 52, {kBase, uint64_t(&a), uint64_t(&len)}},
      {"setsockopt", 54, {kBase, SOL_SOCKET, SO_RCVBUF, uint64_t(&v), sizeof v}},
      {"getsockopt", 55, {kBase, SOL_SOCKET, SO_TYPE, uint64_t(&v), uint64_t(&vl)}},
      {"accept4", 288, {kLowest, 0, 0, SOCK_NONBLOCK}},
      {"recvmmsg", 299, {kBase, uint64_t(&mm), 1, MSG_DONTWAIT, 0}},
      {"sendmmsg", 307, {kBase, uint64_t(&mm), 1, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zt_Sys(uint64_t(c.nr), c.a[0], c.a[1], c.a[2], c.a[3], c.a[4]), -9) << c.what;
  // Nothing went through the private socket.
  EXPECT_EQ(recv(pair_[1], buf, sizeof buf, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  // The guest's own pair still works.
  ASSERT_EQ(zt_Sys(53, AF_UNIX, SOCK_STREAM, 0, uint64_t(sv)), 0);
  EXPECT_EQ(zt_Sys(44, uint64_t(sv[0]), uint64_t(buf), 3, 0, 0, 0), 3);
  close(sv[0]);
  close(sv[1]);
}

// A private descriptor may not leave the process in a control message, alone or behind
// the guest's own; the message is not sent.
TEST_F(Sockets, PrivateDescriptorsAreNotPassed) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  char buf[8];
  for (int fd : {kBase, kLowest}) {
    RightsMessage m(fd);
    EXPECT_EQ(zt_Sys(46, uint64_t(sv[0]), uint64_t(&m.m), 0), -9) << fd;
    RightsMessage ok(pair_[1]);
    struct mmsghdr mm[2] = {{ok.m, 0}, {m.m, 0}};
    EXPECT_EQ(zt_Sys(307, uint64_t(sv[0]), uint64_t(mm), 2, 0), -9) << fd;
  }
  EXPECT_EQ(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), -1);
  // Two rights records, the private descriptor in the second.
  struct {
    alignas(8) char bytes[2 * CMSG_SPACE(sizeof(int))];
  } ctl;
  memset(&ctl, 0, sizeof ctl);
  RightsMessage two(pair_[1]);
  two.m.msg_control = ctl.bytes;
  two.m.msg_controllen = sizeof ctl.bytes;
  struct cmsghdr* c = CMSG_FIRSTHDR(&two.m);
  for (int fd : {pair_[1], kBase}) {
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    c = CMSG_NXTHDR(&two.m, c);
  }
  EXPECT_EQ(zt_Sys(46, uint64_t(sv[0]), uint64_t(&two.m), 0), -9);
  close(sv[0]);
  close(sv[1]);
}

// Descriptors that arrive in a message are the guest's and count; accept and socketpair
// ask room at the guest's limit before the host makes anything.
TEST_F(Sockets, DescriptorCountAndLimit) {
  constexpr uint64_t kLimit = 1000;
  HostStack_t::current()->rlimits_->limits_[kLkvRLimitNofile] = {kLimit, kLimit};
  lkv_OpenFdAccount* a = lkv_OpenFdCount();
  a->enabled_ = 1;
  a->count_ = 10;

  RightsMessage out(pair_[1]);
  ASSERT_EQ(sendmsg(pair_[1], &out.m, 0), 1);
  RightsMessage in(-1);
  EXPECT_EQ(zt_Sys(47, uint64_t(pair_[0]), uint64_t(&in.m), 0), 1);
  int got;
  memcpy(&got, CMSG_DATA(CMSG_FIRSTHDR(&in.m)), sizeof got);
  EXPECT_EQ(a->count_, 11);
  EXPECT_EQ(zt_Sys(3, uint64_t(got)), 0);
  EXPECT_EQ(a->count_, 10);

  const int srv = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "lkv-socket-test-%d", int(getpid()));
  const socklen_t alen = socklen_t(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(addr.sun_path + 1));
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&addr), alen), 0);
  ASSERT_EQ(listen(srv, 1), 0);
  const int cl = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(connect(cl, reinterpret_cast<sockaddr*>(&addr), alen), 0);
  int sv[2] = {-1, -1};
  a->count_ = int32_t(kLimit);
  EXPECT_EQ(zt_Sys(43, uint64_t(srv), 0, 0), -24);
  EXPECT_EQ(zt_Sys(288, uint64_t(srv), 0, 0, SOCK_NONBLOCK), -24);
  a->count_ = int32_t(kLimit) - 1;
  EXPECT_EQ(zt_Sys(53, AF_UNIX, SOCK_STREAM, 0, uint64_t(sv)), -24);
  EXPECT_EQ(sv[0], -1);
  // The connection waited: one short of the limit it is taken.
  const long acc = zt_Sys(288, uint64_t(srv), 0, 0, SOCK_NONBLOCK);
  EXPECT_GE(acc, 0);
  EXPECT_EQ(a->count_, int32_t(kLimit));
  a->count_ = int32_t(kLimit) - 2;
  EXPECT_EQ(zt_Sys(53, AF_UNIX, SOCK_STREAM, 0, uint64_t(sv)), 0);
  EXPECT_EQ(a->count_, int32_t(kLimit));
  for (int fd : {int(acc), cl, srv, sv[0], sv[1]}) close(fd);
}

TEST(SocketFamilies, TheSupportedSet) {
  const int supported[] = {AF_UNSPEC, AF_UNIX, AF_INET, AF_INET6, AF_NETLINK, AF_PACKET, AF_CAN};
  for (uint32_t f = 0; f < 64; ++f) {
    bool listed = false;
    for (int s : supported) listed |= uint32_t(s) == f;
    EXPECT_EQ(lkv_SockFamilySupported(f), listed) << f;
  }
}

// A stand-in for the image's prefix: /img is the guest's root.
uint32_t StripImg(char* dir) {
  if (strncmp(dir, "/img", 4) != 0 || (dir[4] != 0 && dir[4] != '/')) return uint32_t(strlen(dir));
  memmove(dir, dir + 4, strlen(dir + 4) + 1);
  return uint32_t(strlen(dir));
}
uint32_t Lengthen(char* dir) {
  std::string s = std::string(dir) + std::string(110, 'x');
  memcpy(dir, s.c_str(), s.size() + 1);
  return uint32_t(s.size());
}

TEST(SocketPaths, HostPathBackToTheGuestView) {
  struct Case {
    const char* host;
    lkv_SockDirMapper map;
    std::string guest;
  } const cases[] = {
      {"/img/tmp/s.sock", &StripImg, "/tmp/s.sock"},
      {"/img/s.sock", &StripImg, "/s.sock"},  // the image root is the guest's "/"
      {"/img/", &StripImg, "/"},
      {"/tmp/s.sock", &StripImg, "/tmp/s.sock"},  // served by the host: as it is
      {"/imgx/s", &StripImg, "/imgx/s"},
      {"/s", &StripImg, "/s"},
      {"relative", &StripImg, "relative"},  // no directory to map
      {"/a/b", &Lengthen, "/a/b"},          // beyond sun_path: the host's path stays
  };
  for (const Case& c : cases) {
    char path[kLkvSunPathMax + 1];
    strcpy(path, c.host);
    EXPECT_EQ(lkv_SockPathToGuest(path, c.map), c.guest.size()) << c.host;
    EXPECT_EQ(std::string(path), c.guest) << c.host;
  }
  // The longest path a host address holds: the name is kept whole.
  char path[kLkvSunPathMax + 1];
  const std::string longest = "/img/" + std::string(kLkvSunPathMax - 5, 'n');
  strcpy(path, longest.c_str());
  EXPECT_EQ(lkv_SockPathToGuest(path, &StripImg), kLkvSunPathMax - 4);
  EXPECT_EQ(std::string(path), "/" + std::string(kLkvSunPathMax - 5, 'n'));
}

}  // namespace
