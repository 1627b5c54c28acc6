// The optimizer link against a stand-in for zoropt: the test holds the far end of the
// socket pair and speaks the protocol itself. Requests are compared byte for byte; replies
// refused, cut short, oversized or missing leave the link off or idle and never stop the
// process; a reply carrying an image made by the mapper is installed and runs.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "cache/tc_cache.h"
#include "cache/tc_dispatch.h"
#include "cache/tc_table.h"
#include "cache/tests/tc_fixture.h"
#include "cache/tests/zt_dispatch_run.h"
#include "option/option.h"
#include "regions/rgnacq_imagecheck.h"
#include "regions/rgnacq_transmitter.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_TcEnvironment);

constexpr uint64_t kGuest = kZtTcGuest;
constexpr uint64_t kStop = 0x10fff000;
constexpr uint64_t kStack = kGuest + 0x80000;

}  // namespace

extern "C" uint64_t zor_LookupOrTranslate() {
  const uint64_t rip = msem_CurrentContext()->rip_;
  if (rip == kStop) return reinterpret_cast<uint64_t>(&zt_DispatcherStop);
  return tc_TableLookup(rip, tc_CurrentMode());
}

namespace {

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}
void Append(std::vector<uint8_t>* v, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  v->insert(v->end(), b, b + n);
}
void AppendWord(std::vector<uint8_t>* v, uint32_t w) { Append(v, &w, 4); }

// Everything waiting on the stand-in's end (non-blocking).
std::vector<uint8_t> Drain(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

void WriteAll(int fd, const std::vector<uint8_t>& v) {
  size_t at = 0;
  while (at < v.size()) {
    const ssize_t n = write(fd, v.data() + at, v.size() - at);
    ASSERT_GT(n, 0);
    at += size_t(n);
  }
}

// Three blocks, each a length word and its bytes.
std::vector<uint8_t> Reply(const std::vector<uint8_t>& image, const std::vector<rgnacq_GuestRange>& ranges,
                           const std::vector<uint8_t>& code) {
  std::vector<uint8_t> r;
  AppendWord(&r, uint32_t(image.size()));
  Append(&r, image.data(), image.size());
  AppendWord(&r, uint32_t(ranges.size() * 24));
  Append(&r, ranges.data(), ranges.size() * 24);
  AppendWord(&r, uint32_t(code.size()));
  Append(&r, code.data(), code.size());
  return r;
}

class Link : public zt::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    gRgnacqTransmitter.attach(sv_[0]);
    // SIGPIPE must not reach the process: the link sends without it.
    signal(SIGPIPE, SIG_DFL);
  }
  void TearDown() override {
    if (gRgnacqTransmitter.socket() >= 0) close(gRgnacqTransmitter.socket());
    gRgnacqTransmitter.detach();
    if (sv_[1] >= 0) close(sv_[1]);
  }
  int Send(const char* path = "", uint32_t number = 0, uint64_t root = 0) {
    return gRgnacqTransmitter.sendRegion(1, kDescriptor, sizeof kDescriptor, path, number, root);
  }
  int sv_[2] = {-1, -1};
  static constexpr uint8_t kDescriptor[36] = {'R', 'G', 'N', '.', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0x10, 0, 0x10, 0, 0, 0, 0, 0, 0x10, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0};
};

// The request: payload length, flags, number, path length, the path without its zero, the
// descriptor. An empty path is length 0 and no bytes.
TEST_F(Link, RequestBytes) {
  struct Case {
    const char* path;
    uint32_t number;
    std::vector<uint8_t> expected;
  };
  std::vector<uint8_t> empty = {36, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Append(&empty, kDescriptor, sizeof kDescriptor);
  std::vector<uint8_t> named = {36, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 6, 0, 0, 0, '/', 'b', 'i', 'n', '/', 'x'};
  Append(&named, kDescriptor, sizeof kDescriptor);
  for (const Case& c : {Case{"", 0, empty}, Case{"/bin/x", 7, named}}) {
    gRgnacqTransmitter.setState(RGNACQ_LINK_IDLE);
    EXPECT_EQ(Send(c.path, c.number), 1) << c.path;
    EXPECT_EQ(Drain(sv_[1]), c.expected) << c.path;
  }
}

// 1 -> 2 on a send; a second request while the reply is outstanding is dropped unsent;
// the poll sees reply bytes (2 -> 3); a refused region (three empty blocks) installs
// nothing, leaves the link idle and marks its root.
TEST_F(Link, StatesAndARefusedRegion) {
  EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_IDLE));
  EXPECT_EQ(Send("", 0, 0x401000), 1);
  EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_SENT));
  Drain(sv_[1]);
  EXPECT_EQ(Send(), 0);
  EXPECT_TRUE(Drain(sv_[1]).empty()) << "a dropped request sends nothing";
  EXPECT_FALSE(gRgnacqTransmitter.pollReply());
  EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_SENT));
  EXPECT_EQ(gRgnacqTransmitter.receiveRegionResult(), RGNACQ_REPLY_NOT_ADDED) << "nothing to read in state 2";
  WriteAll(sv_[1], Reply({}, {}, {}));
  EXPECT_TRUE(gRgnacqTransmitter.pollReply());
  EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_WAITING));
  EXPECT_EQ(gRgnacqTransmitter.receiveRegionResult(), RGNACQ_REPLY_NOT_ADDED);
  EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_IDLE));
  EXPECT_TRUE(gRgnacqTransmitter.isRefusedRoot(0x401000));
  EXPECT_FALSE(gRgnacqTransmitter.isRefusedRoot(0x402000));
  EXPECT_EQ(Send(), 1) << "the link goes on";
}

// Replies that cannot be trusted turn the link off, quietly: the process goes on.
TEST_F(Link, BrokenRepliesTurnTheLinkOff) {
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    bool closePeer;
  };
  std::vector<uint8_t> oversized;
  AppendWord(&oversized, kRgnacqReplyImageBytes + 1);
  std::vector<uint8_t> oversizedRanges = {0, 0, 0, 0};
  AppendWord(&oversizedRanges, kRgnacqReplyRangeBytes + 24);
  std::vector<uint8_t> truncated = {100, 0, 0, 0, 1, 2, 3};
  const Case cases[] = {
      {"peer closed before replying", {}, true},
      {"block 1 larger than its buffer", oversized, false},
      {"block 2 larger than its buffer", oversizedRanges, false},
      {"reply cut short", truncated, true},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    ASSERT_EQ(Send(), 1) << c.what;
    Drain(sv_[1]);
    WriteAll(sv_[1], c.reply);
    if (c.closePeer) {
      close(sv_[1]);
      sv_[1] = -1;
    }
    EXPECT_TRUE(gRgnacqTransmitter.pollReply()) << c.what;
    EXPECT_EQ(gRgnacqTransmitter.receiveRegionResult(), RGNACQ_REPLY_LINK_LOST) << c.what;
    EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_OFF)) << c.what;
    EXPECT_EQ(gRgnacqTransmitter.socket(), -1) << c.what;
    EXPECT_EQ(Send(), 0) << c.what << ": requests are dropped";
  }
}

// A send to an optimizer that is gone fails with EPIPE, not SIGPIPE.
TEST_F(Link, SendToAClosedPeerTurnsTheLinkOff) {
  close(sv_[1]);
  sv_[1] = -1;
  EXPECT_EQ(Send(), 0);
  EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_OFF));
}

namespace {

struct ArrivalSeen {
  int count;
  bool arrival;
  int tid;
};
volatile ArrivalSeen gArrival;

void OnArrivalTestSignal(int signo, siginfo_t* info, void*) {
  gArrival.count = gArrival.count + 1;
  gArrival.arrival = gRgnacqTransmitter.isArrivalSignal(signo, info);
  gArrival.tid = int(gettid());
}

// Waits up to two seconds for the next signal (the emulator delivers it at its own pace).
bool AwaitSignal(int before) {
  for (int i = 0; i < 2000 && gArrival.count == before; ++i) usleep(1000);
  return gArrival.count == before + 1;
}

}  // namespace

// The arrival signal as the kernel sends it: reply bytes and the end of the stream signal the
// thread that sent the request, with the link's socket in the siginfo; the same signal sent
// by kill() and another socket's arrival signal are not the link's.
TEST_F(Link, ArrivalSignal) {
  constexpr int kSig = SIGUSR2;
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnArrivalTestSignal;
  sa.sa_flags = SA_SIGINFO;
  ASSERT_EQ(sigaction(kSig, &sa, &old), 0);
  gRgnacqTransmitter.notifyArrivals(kSig);
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  ASSERT_EQ(fcntl(other[0], F_SETSIG, kSig), 0);
  ASSERT_EQ(fcntl(other[0], F_SETOWN, getpid()), 0);
  ASSERT_EQ(fcntl(other[0], F_SETFL, fcntl(other[0], F_GETFL) | O_ASYNC), 0);

  // The signal is the sending thread's, not the process's (which the kernel would hand to
  // whichever thread it likes).
  ASSERT_EQ(Send(), 1);
  struct f_owner_ex owner = {F_OWNER_PID, 0};
  ASSERT_EQ(fcntl(sv_[0], F_GETOWN_EX, &owner), 0);
  EXPECT_EQ(owner.type, F_OWNER_TID);
  EXPECT_EQ(owner.pid, int(gettid()));
  Drain(sv_[1]);
  const uint8_t word[4] = {0, 0, 0, 0};
  ASSERT_EQ(write(sv_[1], word, 4), 4);
  EXPECT_TRUE(AwaitSignal(0)) << "reply bytes";
  EXPECT_TRUE(gArrival.arrival) << "reply bytes";
  EXPECT_EQ(gArrival.tid, int(gettid()));

  struct Case {
    const char* what;
    int (*cause)(int linkPeer, int otherPeer);
    bool arrival;
  };
  const Case cases[] = {
      {"kill()", [](int, int) { return kill(getpid(), SIGUSR2); }, false},
      {"another socket's bytes", [](int, int o) { return int(write(o, "x", 1)) - 1; }, false},
      {"the end of the stream", [](int l, int) { return close(l); }, true},
  };
  for (const Case& c : cases) {
    const int before = gArrival.count;
    ASSERT_EQ(c.cause(sv_[1], other[1]), 0) << c.what;
    EXPECT_TRUE(AwaitSignal(before)) << c.what;
    EXPECT_EQ(gArrival.arrival, c.arrival) << c.what;
  }
  sv_[1] = -1;
  close(other[0]);
  close(other[1]);
  sigaction(kSig, &old, nullptr);
}

// The image check: each field pushed just past what its block holds is refused, the exact
// boundary accepted.
TEST(ImageCheck, EveryFieldMustStayInsideItsBlock) {
  static zt_TcTrace t;
  const uint8_t code[] = {0xb8, 0x2a, 0x00, 0x00, 0x00, 0xc3};  // mov $42,%eax; ret
  memcpy(zt_TcGuestMemory() + 0x100, code, sizeof code);
  zt_TcArea area;
  ASSERT_TRUE(t.Translate(kGuest + 0x100, sizeof code));
  const rgnacq_CompiledRegion& img = t.translation().image();
  const uint32_t length = img.geOffset_ + 16 * img.geCount_;
  std::vector<uint8_t> good = Bytes(&img, length);
  const rgnacq_GuestRange range{kGuest + 0x100, kGuest + 0x100 + sizeof code - 1, 3, 0};
  ASSERT_EQ(rgnacq_CheckCompiledRegion(good.data(), length, &range, 1, sizeof code), nullptr);
  auto with = [&](uint32_t offset, uint32_t value) {
    std::vector<uint8_t> v = good;
    memcpy(v.data() + offset, &value, 4);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    uint32_t length;
    rgnacq_GuestRange range;
    uint32_t codeLength;
  };
  const Case cases[] = {
      {"header only", good, kRgnacqImageHeaderBytes - 1, range, sizeof code},
      {"block cut before the GE entries end", good, length - 1, range, sizeof code},
      {"main code past the block", with(16, length), length, range, sizeof code},
      {"GE entries past the block", with(52, img.geCount_ + 1), length, range, sizeof code},
      {"too many macrocall records", with(56, 1025), length, range, sizeof code},
      {"too many exit records", with(0x8040, 1025), length, range, sizeof code},
      {"macrocall site past the main code", with(64 + 16, img.mainLength_), length, range, sizeof code},
      {"range past the code copy", good, length, {range.first_, range.last_ + 1, 3, 0}, sizeof code},
      {"range offset past the code copy", good, length, {range.first_, range.last_, 3, 1}, sizeof code},
      {"inverted range", good, length, {range.last_, range.first_, 3, 0}, sizeof code},
      // The entry at the ret, an instruction inside its range: a thread arriving there
      // would run the mov again.
      {"entry inside its range", with(img.geOffset_, uint32_t(kGuest + 0x105)), length, range, sizeof code},
      {"entry in an undecoded range", good, length, {range.first_, range.last_, RGNACQ_RANGE_UNDECODED, 0},
       sizeof code},
  };
  for (const Case& c : cases) {
    if (std::string(c.what).find("macrocall site") != std::string::npos && img.mcallRelocs_.count == 0) continue;
    EXPECT_NE(rgnacq_CheckCompiledRegion(c.image.data(), c.length, &c.range, 1, c.codeLength), nullptr) << c.what;
  }
  // An entry at the start of another of the region's ranges is where its code starts.
  const rgnacq_GuestRange split[2] = {{kGuest + 0x100, kGuest + 0x104, 0, 0}, {kGuest + 0x105, kGuest + 0x105, 3, 5}};
  const std::vector<uint8_t> second = with(img.geOffset_, uint32_t(kGuest + 0x105));
  EXPECT_EQ(rgnacq_CheckCompiledRegion(second.data(), length, split, 2, sizeof code), nullptr);
  EXPECT_STREQ(rgnacq_CheckCompiledRegion(second.data(), length, split, 1, sizeof code),
               "entry point not at the start of a guest range");
}

// A reply carrying the mapper's image of real x86 code is installed in the region area and
// runs: mov $42,%eax; jmp stop.
TEST(LinkInstall, MapperMadeImageIsInstalledAndRuns) {
  zt_TcSizes sizes;
  sizes.area1 = 64 * 1024;
  zt_TcArea area(sizes);
  const uint64_t head = kGuest + 0x2000;
  uint8_t code[10] = {0xb8, 0x2a, 0x00, 0x00, 0x00, 0xe9};
  const int32_t rel = int32_t(kStop - (head + 10));
  memcpy(code + 6, &rel, 4);
  memcpy(zt_TcGuestMemory() + (head - kGuest), code, sizeof code);
  static zt_TcTrace t;
  ASSERT_TRUE(t.Translate(head, sizeof code));
  const rgnacq_CompiledRegion& img = t.translation().image();
  const std::vector<uint8_t> image = Bytes(&img, img.geOffset_ + 16 * img.geCount_);
  const std::vector<uint8_t> copy(code, code + sizeof code);
  const rgnacq_GuestRange range{head, head + sizeof code - 1, 1, 0};
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  gRgnacqTransmitter.attach(sv[0]);
  const uint8_t descriptor[16] = {'R', 'G', 'N', '.', 1};
  ASSERT_EQ(gRgnacqTransmitter.sendRegion(1, descriptor, sizeof descriptor, "", 0, head), 1);
  WriteAll(sv[1], Reply(image, {range}, copy));
  ASSERT_TRUE(gRgnacqTransmitter.pollReply());
  EXPECT_EQ(gRgnacqTransmitter.receiveRegionResult(), RGNACQ_REPLY_ADDED);
  EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_IDLE));
  EXPECT_EQ(tc_LookupTranslation(head), 1);
  zt_TcGuestArea()->exec_mode_ = tc_CurrentMode();  // the mode it was installed in
  msem_GuestContext* ctx = &zt_TcGuestArea()->context_;
  ctx->rip_ = head;
  ctx->gpr_[0] = 0;
  ctx->gpr_[4] = kStack;
  zt_RunDispatcher(ctx);
  EXPECT_EQ(gZtDispatchOut.x[21] & 0xffffffff, 42u) << "RAX";
  EXPECT_EQ(gZtDispatchOut.x[18], kStop);
  // The root is not sent again while its region stays in the cache; once the region is
  // unpublished (its code written to), it may be.
  EXPECT_TRUE(gRgnacqTransmitter.isInstalledRoot(head));
  EXPECT_FALSE(gRgnacqTransmitter.isInstalledRoot(head + 1));
  tc_UnpublishTrace(gTranslationCache.area(1).tail_, 1, 0);
  EXPECT_FALSE(gRgnacqTransmitter.isInstalledRoot(head));
  close(sv[0]);
  close(sv[1]);
  gRgnacqTransmitter.detach();
}

// A reply the cache cannot take (its guest page is not mapped in this run, as a region of
// another run's vDSO) installs nothing, leaves the link idle, and --verbose says why.
TEST(LinkInstall, RefusedImageSaysWhyAndLeavesTheLinkIdle) {
  zt_TcSizes sizes;
  sizes.area1 = 64 * 1024;
  zt_TcArea area(sizes);
  const uint64_t head = kGuest + 0x3000;
  const uint8_t code[10] = {0xb8, 0x2a, 0x00, 0x00, 0x00, 0xe9, 0, 0, 0, 0};
  memcpy(zt_TcGuestMemory() + (head - kGuest), code, sizeof code);
  static zt_TcTrace t;
  ASSERT_TRUE(t.Translate(head, sizeof code));
  const rgnacq_CompiledRegion& img = t.translation().image();
  const std::vector<uint8_t> image = Bytes(&img, img.geOffset_ + 16 * img.geCount_);
  const rgnacq_GuestRange range{head, head + sizeof code - 1, 1, 0};
  const tc_PageHooks saved = gTcPageHooks;
  gTcPageHooks.pageUsable = [](uint64_t, uint32_t) { return false; };
  gOptionBools[OPTION_ID_verbose].value = true;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  gRgnacqTransmitter.attach(sv[0]);
  const uint8_t descriptor[16] = {'R', 'G', 'N', '.', 1};
  ASSERT_EQ(gRgnacqTransmitter.sendRegion(1, descriptor, sizeof descriptor, "", 0, head), 1);
  WriteAll(sv[1], Reply(image, {range}, std::vector<uint8_t>(code, code + sizeof code)));
  ASSERT_TRUE(gRgnacqTransmitter.pollReply());
  zt::CaptureStderr();
  const rgnacq_ReplyResult r = gRgnacqTransmitter.receiveRegionResult();
  const std::string log = zt::GetCapturedStderr();
  gOptionBools[OPTION_ID_verbose].value = false;
  gTcPageHooks = saved;
  EXPECT_EQ(r, RGNACQ_REPLY_NOT_ADDED);
  EXPECT_EQ(gRgnacqTransmitter.state(), uint32_t(RGNACQ_LINK_IDLE));
  EXPECT_EQ(tc_LookupTranslation(head), 0);
  EXPECT_FALSE(gRgnacqTransmitter.isInstalledRoot(head)) << "a refused image installs no root";
  char why[160];
  snprintf(why, sizeof why,
           "Region Not Added to TCache.\nRegion not installed: guest page 0x%llx is not mapped with the "
           "protection its code needs.\n",
           (unsigned long long)head);
  EXPECT_NE(log.find(why), std::string::npos) << log;
  close(sv[0]);
  close(sv[1]);
  gRgnacqTransmitter.detach();
}

}  // namespace
