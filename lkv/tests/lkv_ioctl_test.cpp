// ioctl and mq_notify through the system-call dispatcher, with the test process's own calls
// as the oracle: requests on pipes, /dev/null, sockets and a pseudo terminal answer as the
// host answers them; pointers outside the guest are refused before the host sees them;
// staged arguments come back at the guest's offsets and widths; unknown requests reach the
// host unchanged or, with the option, are refused and logged. struct loop_info, the one
// layout that differs, is checked against the AArch64 header in both directions.
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/sockios.h>
#include <mqueue.h>
#include <net/if.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/zt_test.h"

#include "lkv/lkv_fdaccount.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_ioctl.h"
#include "lkv/lkv_ioctlarg.h"
#include "lkv/lkv_loader.h"
#include "lkv/lkv_rlimit.h"
#include "lkv/tests/lkv_zoripc_fixture.h"
#include "lkv/tests/zt_syscall.h"
#include "option/option.h"

namespace {

class IoctlEnv : public zt::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(zt_SetUpRuntimeStatics());
    ASSERT_TRUE(zt_MapZoripcBlock());
  }
};
zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new IoctlEnv);

constexpr uint64_t kNrIoctl = 16, kNrMqNotify = 244;
constexpr long kEfault = -14, kEinval = -22, kEbadf = -9, kEmfile = -24;
constexpr char kExe[] = "/usr/bin/zt-ioctl-guest";

long Native(int fd, unsigned long request, void* arg) {
  const int r = ioctl(fd, request, arg);
  return r < 0 ? -errno : r;
}

// Two pages: the first readable and writable, the second without access.
struct EdgePages {
  EdgePages() {
    base_ = static_cast<uint8_t*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + 4096, 4096, PROT_NONE);
  }
  ~EdgePages() { munmap(base_, 8192); }
  // n bytes that end at the inaccessible page.
  uint8_t* Tail(uint32_t n) const { return base_ + 4096 - n; }
  uint8_t* base_;
};

class Ioctl : public zt::Test {
 protected:
  void SetUp() override {
    zt_InstallGuardFaultHandler();
    zt_SetGuestBounds();
    ASSERT_EQ(pipe(pipe_), 0);
    null_ = open("/dev/null", O_RDWR);
    ASSERT_GE(null_, 0);
    char tmpl[] = "/tmp/zt-ioctl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/ioctl.log";
    gLkvIoctlLogPath = log_.c_str();
    strcpy(gLkvExeFullPath, kExe);
  }
  void TearDown() override {
    gOptionBools[OPTION_ID_disable_unknown_ioctls].value = false;
    gLkvIoctlLogPath = kLkvIoctlLogPath;
    close(pipe_[0]);
    close(pipe_[1]);
    close(null_);
    unlink(log_.c_str());
    rmdir(dir_.c_str());
  }
  bool LogExists() const { return access(log_.c_str(), F_OK) == 0; }
  static std::regex Line(const std::string& detail) {
    return std::regex("x86_64 -?[0-9]+ \\[" + std::to_string(getpid()) + "\\] " + kExe + " " + detail + "\n");
  }
  long Sys(int fd, uint64_t request, uint64_t arg) { return zt_Sys(kNrIoctl, uint64_t(fd), request, arg); }
  int pipe_[2];
  int null_;
  std::string dir_, log_;
};

TEST_F(Ioctl, CommonRequestsAnswerAsTheHost) {
  ASSERT_EQ(write(pipe_[1], "hello", 5), 5);
  int n = -1, native = -1;
  EXPECT_EQ(Sys(pipe_[0], FIONREAD, uint64_t(&n)), Native(pipe_[0], FIONREAD, &native));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(native, 5);

  // isatty: TCGETS on descriptors that are no terminal.
  struct termios t;
  for (int fd : {pipe_[0], null_})
    EXPECT_EQ(Sys(fd, TCGETS, uint64_t(&t)), Native(fd, TCGETS, &t)) << fd;

  int on = 1, off = 0;
  ASSERT_EQ(Sys(pipe_[0], FIONBIO, uint64_t(&on)), 0);
  EXPECT_NE(fcntl(pipe_[0], F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(Sys(pipe_[0], FIONBIO, uint64_t(&off)), 0);
  EXPECT_EQ(fcntl(pipe_[0], F_GETFL) & O_NONBLOCK, 0);
  // No argument: whatever the register holds does not matter.
  ASSERT_EQ(Sys(pipe_[1], FIOCLEX, 1), 0);
  EXPECT_EQ(fcntl(pipe_[1], F_GETFD), FD_CLOEXEC);
  ASSERT_EQ(Sys(pipe_[1], FIONCLEX, 1), 0);
  EXPECT_EQ(fcntl(pipe_[1], F_GETFD), 0);

  // Requests the table does not hold reach the host as they are.
  for (unsigned long request : {0x7a7eul, 0x80047a7eul, 0x80184580ul /* past EVIOCGABS */})
    EXPECT_EQ(Sys(null_, request, 8), Native(null_, request, (void*)8)) << std::hex << request;
  EXPECT_FALSE(LogExists());
}

TEST_F(Ioctl, PointersAreTestedAgainstTheGuestBounds) {
  // /dev/null refuses every request without touching the argument. The host's answer for
  // each request inside the bounds comes from a call with a valid pointer, for one outside
  // from a call with a pointer no process can use.
  alignas(8) static uint8_t area[8192];
  const uint64_t high = (uint64_t(area) + 4096) & ~uint64_t(4095);
  constexpr long kHost = 1;
  const struct {
    uint64_t request, arg;
    long expect;
  } cases[] = {
      {TCGETS, high - 36, kHost},
      {TCGETS, high - 35, kEfault},
      {TCGETS, high - 20, kEfault},
      {TCGETS, kZtUserLow - 4, kEfault},
      {TIOCGWINSZ, high - 8, kHost},
      {TIOCGWINSZ, high - 7, kEfault},
      {0x5331 /* CDROM_GET_CAPABILITY, no argument */, high + 64, kHost},
      // The size field gives the length: EVIOCGVERSION (4 bytes), SNDRV_PCM_IOCTL_INFO (288).
      {0x80044501, high - 4, kHost},
      {0x81204101, high - 0x120, kHost},
      {0x81204101, high - 0x11f, kEfault},
      // The event-device families, by their size field or their fixed 24 bytes.
      {0x80184540 /* EVIOCGABS(ABS_X) */, high - 24, kHost},
      {0x80184540, high - 23, kEfault},
      {0x401845c1 /* EVIOCSABS */, high - 23, kEfault},
      {0x81004506 /* EVIOCGNAME(256) */, high - 256, kHost},
      {0x81004506, high - 255, kEfault},
      {0x81004526 /* EVIOCGBIT(6): no family */, high - 1, kHost},
      {0x40087701 /* ASHMEM_SET_NAME(8) */, high - 7, kEfault},
  };
  // A pointer outside the guest never reaches the host: the host is asked with one no
  // process can use, so that what the kernel checks first (here the device's ENOTTY)
  // answers as it would have for the guest's bad pointer.
  void* const unusable = reinterpret_cast<void*>(0xfffffffffffff000ull);
  for (const auto& c : cases) {
    const long expect = c.expect == kHost      ? Native(null_, c.request, area)
                        : c.expect == kEfault ? Native(null_, c.request, unusable)
                                              : c.expect;
    if (c.expect == kHost) {
      ASSERT_TRUE(expect < 0 && expect != kEfault) << std::hex << c.request;
    }
    zt_SetGuestBounds(kZtUserLow, high);
    EXPECT_EQ(Sys(null_, c.request, c.arg), expect) << std::hex << c.request << " at high - " << high - c.arg;
    zt_SetGuestBounds();
  }
}

TEST_F(Ioctl, RuntimeDescriptorsAreRefused) {
  const int32_t saved = gLkvHifdBase;
  gLkvHifdBase = 1000;
  ASSERT_EQ(dup2(pipe_[1], 1000), 1000);
  EXPECT_EQ(Sys(1000, FIOCLEX, 0), kEbadf);
  EXPECT_EQ(Sys(993, FIOCLEX, 0), kEbadf);
  EXPECT_EQ(fcntl(1000, F_GETFD), 0);
  close(1000);
  gLkvHifdBase = saved;
}

TEST_F(Ioctl, StagedResultsComeBackAtTheGuestWidth) {
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  // SIOCGIFFLAGS: the whole 40-byte request comes back, filled in as the host fills it.
  struct ifreq guest, native;
  memset(&guest, 0x5a, sizeof guest);
  strcpy(guest.ifr_name, "lo");
  memcpy(&native, &guest, sizeof guest);
  EXPECT_EQ(Sys(sock, SIOCGIFFLAGS, uint64_t(&guest)), Native(sock, SIOCGIFFLAGS, &native));
  EXPECT_EQ(memcmp(&guest, &native, sizeof guest), 0);
  EXPECT_NE(guest.ifr_flags & IFF_LOOPBACK, 0);
  strcpy(guest.ifr_name, "lo");
  EXPECT_EQ(Sys(sock, SIOCGIFINDEX, uint64_t(&guest)), 0);
  EXPECT_EQ(guest.ifr_ifindex, int(if_nametoindex("lo")));
  // An interface request whose last 8 bytes cannot be read fails before the host call.
  EdgePages pages;
  memcpy(pages.Tail(40), "lo", 3);
  EXPECT_EQ(Sys(sock, SIOCGIFFLAGS, uint64_t(pages.Tail(32))), kEfault);
  EXPECT_EQ(Sys(sock, SIOCGIFFLAGS, uint64_t(pages.Tail(40))), 0);

  // SIOCGIFCONF: the records land in the guest's buffer; the length comes back.
  struct ifreq records[16], native_records[16];
  struct ifconf conf, native_conf;
  conf.ifc_len = sizeof records;
  conf.ifc_req = records;
  native_conf.ifc_len = sizeof native_records;
  native_conf.ifc_req = native_records;
  EXPECT_EQ(Sys(sock, SIOCGIFCONF, uint64_t(&conf)), Native(sock, SIOCGIFCONF, &native_conf));
  EXPECT_EQ(conf.ifc_len, native_conf.ifc_len);
  EXPECT_EQ(conf.ifc_req, records);
  for (size_t i = 0; i < size_t(conf.ifc_len) / sizeof records[0]; ++i) {
    EXPECT_STREQ(records[i].ifr_name, native_records[i].ifr_name);
    EXPECT_EQ(memcmp(&records[i].ifr_addr, &native_records[i].ifr_addr, sizeof records[i].ifr_addr), 0);
  }
  // A buffer beyond the guest is no place for the kernel to write.
  zt_SetGuestBounds(kZtUserLow, uint64_t(records) + 64);
  conf.ifc_len = sizeof records;
  EXPECT_EQ(Sys(sock, SIOCGIFCONF, uint64_t(&conf)), kEfault);
  zt_SetGuestBounds();
  close(sock);

  // Out-only results are written back whatever the host says: 8 bytes for BLKGETSIZE, 2 for
  // BLKSECTGET, and the bytes after them stay.
  uint8_t out[16];
  memset(out, 0xee, sizeof out);
  EXPECT_EQ(Sys(pipe_[0], 0x1260 /* BLKGETSIZE */, uint64_t(out)), Native(pipe_[0], 0x1260, out + 8));
  EXPECT_EQ(out[7], 0);
  EXPECT_EQ(out[8], 0xee);
  memset(out, 0xee, sizeof out);
  EXPECT_EQ(Sys(pipe_[0], 0x1267 /* BLKSECTGET */, uint64_t(out)), Native(pipe_[0], 0x1267, out + 8));
  EXPECT_EQ(out[0] | out[1], 0);
  EXPECT_EQ(out[2], 0xee);
  // A result that cannot be written gives EFAULT in place of the host's answer.
  EXPECT_EQ(Sys(pipe_[0], 0x1267, uint64_t(pages.Tail(1))), kEfault);
  // An 8-byte input that cannot be read reaches the host only as a pointer no process can
  // use: the device's own refusal comes first, as the kernel would give it.
  EXPECT_EQ(Sys(pipe_[0], 0x40084146 /* SNDRV_PCM_IOCTL_REWIND */, uint64_t(pages.Tail(4))),
            Native(pipe_[0], 0x40084146, reinterpret_cast<void*>(0xfffffffffffff000ull)));
  EXPECT_EQ(Sys(pipe_[0], 0x40084146, uint64_t(pages.Tail(8))), Native(pipe_[0], 0x40084146, out));
}

// Records staged member by member go back to the guest whatever the device answers (here
// /dev/null, which refuses all): the carried members as they were, the bytes no member
// covers as zero, or, for snd_ctl_elem_info's reserved tail, as they were read.
TEST_F(Ioctl, StagedRecordsGoBackMemberByMember) {
  const struct {
    const char* what;
    uint64_t request;
    uint32_t size;
    std::vector<std::pair<uint32_t, uint32_t>> zeroed;  // [from, to) ranges
  } cases[] = {
      {"VIDIOC_QBUF", 0xC058560F, 88, {{20, 24}, {84, 88}}},
      {"SNDRV_CTL_IOCTL_ELEM_READ", 0xC4C85512, 1224, {{65, 72}, {1112, 1224}}},
      {"SNDRV_CTL_IOCTL_ELEM_INFO", 0xC1105511, 272, {}},
      {"SIOCGIFHWADDR", 0x8927, 40, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buf(c.size);
    for (uint32_t i = 0; i < c.size; ++i) buf[i] = uint8_t(0x80 | (i * 13));
    const std::vector<uint8_t> before = buf;
    EXPECT_EQ(Sys(null_, c.request, uint64_t(buf.data())), Native(null_, c.request, std::vector<uint8_t>(before).data()));
    for (uint32_t i = 0; i < c.size; ++i) {
      bool zero = false;
      for (const auto& z : c.zeroed) zero |= i >= z.first && i < z.second;
      // Byte 64 of snd_ctl_elem_value carries only its indirect bit.
      const uint8_t expect = zero ? 0 : c.request == 0xC4C85512 && i == 64 ? uint8_t(before[i] & 1) : before[i];
      ASSERT_EQ(buf[i], expect) << "byte " << i;
    }
  }

  // What could not be read never reaches the host; what cannot be written back gives
  // EFAULT after it.
  EdgePages pages;
  EXPECT_EQ(Sys(null_, 0xC058560F, uint64_t(pages.Tail(87))), kEfault);
  EXPECT_EQ(Sys(null_, 0xC1105511, uint64_t(pages.Tail(271))), kEfault);
  EXPECT_EQ(Sys(null_, 0x40304580 /* EVIOCSFF */, uint64_t(pages.Tail(47))), kEfault);
  EXPECT_EQ(Sys(null_, 0x8038550A /* USBDEVFS_SUBMITURB */, uint64_t(pages.Tail(55))), kEfault);
  // LOOP_GET_STATUS writes its 168 bytes back even after a refusal.
  EXPECT_EQ(Sys(null_, LOOP_GET_STATUS, uint64_t(pages.Tail(160))), kEfault);
  std::vector<uint8_t> loop(168, 0xff);
  EXPECT_EQ(Sys(null_, LOOP_GET_STATUS, uint64_t(loop.data())), Native(null_, LOOP_GET_STATUS, pages.Tail(160)));
  EXPECT_EQ(loop, std::vector<uint8_t>(168, 0));
  // A refused directory read writes nothing.
  std::vector<uint8_t> dirents(560, 0xff);
  EXPECT_EQ(Sys(null_, 0x82307201 /* VFAT_IOCTL_READDIR_BOTH */, uint64_t(dirents.data())),
            Native(null_, 0x82307201, std::vector<uint8_t>(560).data()));
  EXPECT_EQ(dirents, std::vector<uint8_t>(560, 0xff));
}

TEST_F(Ioctl, PseudoTerminalRequests) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // The 36-byte kernel termios, changed through the guest's request and read back natively.
  uint8_t kt[36], native[36];
  ASSERT_EQ(Sys(slave, TCGETS, uint64_t(kt)), 0);
  ASSERT_EQ(Native(slave, TCGETS, native), 0);
  EXPECT_EQ(memcmp(kt, native, sizeof kt), 0);
  uint32_t lflag;
  memcpy(&lflag, kt + 12, 4);
  lflag &= ~uint32_t(ECHO);
  memcpy(kt + 12, &lflag, 4);
  ASSERT_EQ(Sys(slave, TCSETS, uint64_t(kt)), 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(t.c_lflag & ECHO, 0u);

  struct winsize w = {37, 101, 7, 9}, back {};
  ASSERT_EQ(Sys(master, TIOCSWINSZ, uint64_t(&w)), 0);
  ASSERT_EQ(Sys(slave, TIOCGWINSZ, uint64_t(&back)), 0);
  EXPECT_EQ(memcmp(&w, &back, sizeof w), 0);
  pid_t pgrp = 0, native_pgrp = 0;
  EXPECT_EQ(Sys(slave, TIOCGPGRP, uint64_t(&pgrp)), Native(slave, TIOCGPGRP, &native_pgrp));

  // TIOCGPTPEER: a new descriptor, counted, within the guest's limit only.
  HostStack_t* b = HostStack_t::current();
  if (b->rlimits_ == nullptr) b->rlimits_ = lkv_NewRLimitContainer(nullptr);
  lkv_InitProcessRLimits(b->rlimits_);
  constexpr uint64_t kLimit = 900;
  b->rlimits_->limits_[kLkvRLimitNofile] = {kLimit, kLimit};
  lkv_OpenFdAccount* a = lkv_OpenFdCount();
  *a = {};
  a->enabled_ = 1;
  a->count_ = int32_t(kLimit) - 1;
  const long peer = Sys(master, TIOCGPTPEER, O_RDWR | O_NOCTTY);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(isatty(int(peer)), 1);
  EXPECT_EQ(a->count_, int32_t(kLimit));
  EXPECT_EQ(Sys(master, TIOCGPTPEER, O_RDWR | O_NOCTTY), kEmfile);
  EXPECT_EQ(a->count_, int32_t(kLimit));
  b->rlimits_->limits_[kLkvRLimitNofile] = {~0ull, ~0ull};
  const long another = Sys(master, TIOCGPTPEER, O_RDWR | O_NOCTTY);
  EXPECT_GE(another, 0);
  EXPECT_EQ(a->count_, int32_t(kLimit) + 1);
  *a = {};
  close(int(peer));
  close(int(another));
  close(slave);
  close(master);
}

TEST_F(Ioctl, UnknownRequestsAreRefusedAndLoggedWithTheOption) {
  // Without the option the whole register goes to the host, which reads the low half.
  struct termios t;
  EXPECT_EQ(Sys(null_, 0x100005401ull, uint64_t(&t)), -ENOTTY);
  EXPECT_FALSE(LogExists());

  gOptionBools[OPTION_ID_disable_unknown_ioctls].value = true;
  EXPECT_EQ(Sys(null_, 0x100005401ull, uint64_t(&t)), kEinval);
  EXPECT_TRUE(std::regex_match(zt_ReadFileText(log_), Line("0x100005401"))) << zt_ReadFileText(log_);
  unlink(log_.c_str());
  EXPECT_EQ(Sys(null_, 0x7a7e, 0), kEinval);
  EXPECT_TRUE(std::regex_match(zt_ReadFileText(log_), Line("0x00007a7e"))) << zt_ReadFileText(log_);
  unlink(log_.c_str());
  // Known requests are untouched by it.
  EXPECT_EQ(Sys(null_, TCGETS, uint64_t(&t)), -ENOTTY);

  // VIDIOC_TRY_FMT of the overlay type is refused; other types go to the host.
  uint8_t fmt[204] = {3};
  EXPECT_EQ(Sys(null_, 0xC0CC5640, uint64_t(fmt)), kEinval);
  EXPECT_TRUE(std::regex_match(zt_ReadFileText(log_), Line("0xc0cc5640"))) << zt_ReadFileText(log_);
  unlink(log_.c_str());
  fmt[0] = 1;
  EXPECT_EQ(Sys(null_, 0xC0CC5640, uint64_t(fmt)), Native(null_, 0xC0CC5640, fmt));
  EXPECT_EQ(Sys(null_, 0xC0CC5640, 8), kEfault);
  EXPECT_FALSE(LogExists());

  // A missing log directory costs only the line.
  const std::string missing = dir_ + "/absent/ioctl.log";
  gLkvIoctlLogPath = missing.c_str();
  EXPECT_EQ(Sys(null_, 0x7a7e, 0), kEinval);
  EXPECT_NE(access((dir_ + "/absent").c_str(), F_OK), 0);
}

// struct loop_info in the x86-64 layout: the old device numbers are 8 bytes wide.
struct GuestLoopInfo {
  int32_t lo_number;
  uint64_t lo_device;
  uint64_t lo_inode;
  uint64_t lo_rdevice;
  int32_t lo_offset, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
  char lo_name[64];
  uint8_t lo_encrypt_key[32];
  uint64_t lo_init[2];
  char reserved[4];
};
static_assert(sizeof(GuestLoopInfo) == kLkvLoopInfoGuestSize);
static_assert(sizeof(struct loop_info) == kLkvLoopInfoHostSize);

TEST(IoctlArg, LoopInfoConvertsBothWays) {
  GuestLoopInfo g;
  memset(&g, 0xa5, sizeof g);
  g.lo_number = 7;
  g.lo_device = 0x100000801ull;
  g.lo_inode = 0x1122334455667788ull;
  g.lo_rdevice = 0xffffffff00000803ull;
  g.lo_offset = 4096;
  g.lo_encrypt_type = 1;
  g.lo_encrypt_key_size = 32;
  g.lo_flags = 4;
  strcpy(g.lo_name, "backing.img");
  for (int i = 0; i < 32; ++i) g.lo_encrypt_key[i] = uint8_t(i * 7);
  g.lo_init[0] = 0xdeadbeef00000001ull;
  g.lo_init[1] = 2;
  memcpy(g.reserved, "rsv", 4);

  lkv_IoctlArg a;
  ASSERT_EQ(lkv_IoctlArgLoopInfo(&a, uint64_t(&g), kLkvIoctlIn), 0);
  struct loop_info h;
  memcpy(&h, a.data_, sizeof h);
  const struct {
    const char* field;
    uint64_t host, expect;
  } to_host[] = {
      {"lo_number", uint64_t(h.lo_number), 7},
      {"lo_device", h.lo_device, 0x801},
      {"lo_inode", h.lo_inode, g.lo_inode},
      {"lo_rdevice", h.lo_rdevice, 0x803},
      {"lo_offset", uint64_t(h.lo_offset), 4096},
      {"lo_encrypt_type", uint64_t(h.lo_encrypt_type), 1},
      {"lo_encrypt_key_size", uint64_t(h.lo_encrypt_key_size), 32},
      {"lo_flags", uint64_t(h.lo_flags), 4},
      {"lo_init[0]", h.lo_init[0], g.lo_init[0]},
      {"lo_init[1]", h.lo_init[1], 2},
  };
  for (const auto& c : to_host) EXPECT_EQ(c.host, c.expect) << c.field;
  EXPECT_STREQ(h.lo_name, "backing.img");
  EXPECT_EQ(memcmp(h.lo_encrypt_key, g.lo_encrypt_key, 32), 0);
  EXPECT_EQ(memcmp(h.reserved, "rsv", 4), 0);

  // Back to the guest: the device numbers zero-extended, everything else where it was.
  GuestLoopInfo back;
  memset(&back, 0x3c, sizeof back);
  lkv_LoopInfoToGuest(a.data_, reinterpret_cast<uint8_t*>(&back));
  const struct {
    const char* field;
    size_t offset, width;
    uint64_t expect;
  } to_guest[] = {
      {"lo_number", offsetof(GuestLoopInfo, lo_number), 4, 7},
      {"lo_device", offsetof(GuestLoopInfo, lo_device), 8, 0x801},
      {"lo_inode", offsetof(GuestLoopInfo, lo_inode), 8, g.lo_inode},
      {"lo_rdevice", offsetof(GuestLoopInfo, lo_rdevice), 8, 0x803},
      {"lo_flags", offsetof(GuestLoopInfo, lo_flags), 4, 4},
      {"lo_init[0]", offsetof(GuestLoopInfo, lo_init), 8, g.lo_init[0]},
  };
  for (const auto& c : to_guest) {
    uint64_t v = 0;
    memcpy(&v, reinterpret_cast<const uint8_t*>(&back) + c.offset, c.width);
    EXPECT_EQ(v, c.expect) << c.field;
  }
  EXPECT_EQ(offsetof(GuestLoopInfo, lo_inode), 16u);
  EXPECT_EQ(offsetof(GuestLoopInfo, lo_name), 48u);
  EXPECT_EQ(offsetof(GuestLoopInfo, lo_init), 144u);
  EXPECT_STREQ(back.lo_name, "backing.img");
  EXPECT_EQ(memcmp(back.lo_encrypt_key, g.lo_encrypt_key, 32), 0);
  EXPECT_EQ(memcmp(back.reserved, "rsv", 4), 0);

  // Reading for the kernel to fill touches nothing of the guest's.
  EXPECT_EQ(lkv_IoctlArgLoopInfo(&a, 8, kLkvIoctlOut), 0);
  EXPECT_EQ(a.direction_, kLkvIoctlOut);
}

TEST(IoctlArg, CopyInOnlyWhereTheDirectionReads) {
  zt_InstallGuardFaultHandler();
  zt_SetGuestBounds();
  EdgePages pages;
  lkv_IoctlArg a;
  const struct {
    const char* what;
    int64_t result;
  } cases[] = {
      {"u64 in, unreadable", lkv_IoctlArgU64(&a, uint64_t(pages.Tail(4)), kLkvIoctlIn)},
      {"u64 both, not read", lkv_IoctlArgU64(&a, uint64_t(pages.Tail(4)), kLkvIoctlBoth)},
      {"u64 out, not read", lkv_IoctlArgU64(&a, uint64_t(pages.Tail(4)), kLkvIoctlOut)},
      {"ifreq both, 32 of 40", lkv_IoctlArgIfreq(&a, uint64_t(pages.Tail(32)), kLkvIoctlBoth)},
      {"ifreq in, 40 of 40", lkv_IoctlArgIfreq(&a, uint64_t(pages.Tail(40)), kLkvIoctlIn)},
      {"ifreq out, not read", lkv_IoctlArgIfreq(&a, uint64_t(pages.Tail(1)), kLkvIoctlOut)},
      {"loop info in, 160 of 168", lkv_IoctlArgLoopInfo(&a, uint64_t(pages.Tail(160)), kLkvIoctlIn)},
      {"v4l2 buffer, 87 of 88", lkv_IoctlArgV4l2Buffer(&a, uint64_t(pages.Tail(87)))},
      {"out slot", lkv_IoctlArgOut(&a, uint64_t(pages.Tail(1)))},
  };
  const int64_t expect[] = {kEfault, 0, 0, kEfault, 0, 0, kEfault, kEfault, 0};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) EXPECT_EQ(cases[i].result, expect[i]) << cases[i].what;

  // The failed copy is the record's status.
  EXPECT_EQ(lkv_IoctlArgIfreq(&a, uint64_t(pages.Tail(32)), kLkvIoctlIn), kEfault);
  EXPECT_EQ(a.status_, kEfault);

  // struct v4l2_buffer keeps its members; the padding words are not carried.
  uint8_t buf[88];
  for (int i = 0; i < 88; ++i) buf[i] = uint8_t(i + 1);
  ASSERT_EQ(lkv_IoctlArgV4l2Buffer(&a, uint64_t(buf)), 0);
  for (int i = 0; i < 88; ++i) {
    const bool padding = (i >= 20 && i < 24) || i >= 84;
    EXPECT_EQ(a.data_[i], padding ? 0 : buf[i]) << i;
  }
}

TEST_F(Ioctl, MqNotifyChecksTheRecord) {
  struct sigevent none {};
  none.sigev_notify = SIGEV_NONE;
  auto Native = [](int q, const void* e) {
    const long r = syscall(SYS_mq_notify, q, e);
    return r < 0 ? -errno : r;
  };
  EXPECT_EQ(zt_Sys(kNrMqNotify, uint64_t(-1), 0), Native(-1, nullptr));
  EXPECT_EQ(zt_Sys(kNrMqNotify, uint64_t(-1), uint64_t(&none)), Native(-1, &none));
  EXPECT_EQ(zt_Sys(kNrMqNotify, uint64_t(-1), 8), kEfault);
  // The kinds no kernel accepts never reach the host.
  struct sigevent e {};
  for (int kind : {3, 5, -1}) {
    e.sigev_notify = kind;
    EXPECT_EQ(zt_Sys(kNrMqNotify, uint64_t(-1), uint64_t(&e)), kEinval) << kind;
  }
  if (Native(-1, &none) == -ENOSYS) GTEST_SKIP() << "the host has no mq_notify";

  struct mq_attr attr {};
  attr.mq_maxmsg = 2;
  attr.mq_msgsize = 8;
  const std::string name = "/zt-ioctl-" + std::to_string(getpid());
  const mqd_t q = mq_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
  if (q == mqd_t(-1)) GTEST_SKIP() << "no message queues here: " << strerror(errno);
  mq_unlink(name.c_str());
  // The descriptor is the low half of the register.
  const uint64_t qword = 0xffffffff00000000ull | uint32_t(q);
  // The thread-id kind passes to the host, which has its own view of it.
  e.sigev_notify = SIGEV_THREAD_ID;
  e._sigev_un._tid = gettid();
  e.sigev_signo = SIGUSR1;
  EXPECT_EQ(zt_Sys(kNrMqNotify, qword, uint64_t(&e)), Native(q, &e));
  syscall(SYS_mq_notify, q, nullptr);
  EXPECT_EQ(zt_Sys(kNrMqNotify, qword, uint64_t(&none)), 0);
  EXPECT_EQ(zt_Sys(kNrMqNotify, qword, uint64_t(&none)), -EBUSY);
  EXPECT_EQ(zt_Sys(kNrMqNotify, qword, 0), 0);
  EXPECT_EQ(zt_Sys(kNrMqNotify, qword, uint64_t(&none)), 0);
  mq_close(q);
}

}  // namespace
