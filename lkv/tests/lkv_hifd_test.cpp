// The high descriptor area over real limits: every case runs in a child process that sets
// RLIMIT_NOFILE first, so each starts from a known descriptor table and limit.
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_hifd.h"
#include "option/option.h"
#include "tests/support/zt_child.h"

namespace {

// The parent builds the lock order and the static objects once, before the first test, so each
// child begins with both in place and a case only has to set limits, options and the area itself.
class HiFdEnvironment : public zt::Environment {
 public:
  void SetUp() override {
    tsp_SetUpLockOrder();
    apl_BuildStaticObjects();
  }
};
zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new HiFdEnvironment);

// Uses write directly, so text sent before a fatal stop is not lost in a stdio buffer. The (void)!
// discards the result without a compiler warning.
void Say(const std::string& s) { (void)!write(1, s.data(), s.size()); }

// What a descriptor is: "-" closed, "null" a /dev/null placeholder, "pipe" anything else;
// "+ce" when close-on-exec.
std::string What(int fd) {
  // F_GETFD fails on a closed number, so one call tells both whether the descriptor is open and
  // whether it is close-on-exec.
  int fl = fcntl(fd, F_GETFD);
  if (fl < 0) return "-";
  char link[64];
  // readlink adds no NUL, so the string is built from the returned length. A pipe's link text
  // carries an inode number that differs between runs, which is why only the "pipe:" prefix is
  // compared below.
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
  std::string t = n > 0 ? std::string(link, size_t(n)) : "?";
  std::string w = t == "/dev/null" ? "null" : t.rfind("pipe:", 0) == 0 ? "pipe" : t;
  return w + ((fl & FD_CLOEXEC) ? "+ce" : "");
}

// The area gLkvHifdBase - 7 ... gLkvHifdBase, top first.
std::string Area() {
  std::string s;
  // With a base of 4095 this reports 4095 down to 4088.
  for (int k = 0; k < 8; ++k) s += (k ? " " : "") + What(gLkvHifdBase - k);
  return s;
}

// Reads the limits back from the kernel, soft before hard, so a case checks what really took
// effect.
std::string Limits() {
  rlimit r;
  getrlimit(RLIMIT_NOFILE, &r);
  return std::to_string(r.rlim_cur) + "/" + std::to_string(r.rlim_max);
}

// An unprivileged process cannot raise its hard limit again after lowering it, so this belongs in
// a child. A failure becomes part of the output and breaks the comparison.
void SetLimits(rlim_t soft, rlim_t hard) {
  rlimit r = {soft, hard};
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) Say("setrlimit failed\n");
}

// A pipe's read end: a descriptor that is certainly not /dev/null.
int NewPipe() {
  // The write end is closed at once, leaving the caller a single descriptor to account for.
  int p[2];
  if (pipe(p) != 0) return -1;
  close(p[1]);
  return p[0];
}

// Puts the bookkeeping back to its default state, so the counts a case prints come from that case
// alone.
void ResetArea() { gLkvHiFd = {}; }

struct Case {
  const char* name;
  std::function<void()> run;
  const char* expected;  // the child's whole output
};

TEST(HiFd, BaseLimitsAndSlots) {
  const Case cases[] = {
      {"soft below hard, no options",
       [] {
         // The soft limit is raised to the hard one, 4096, and the base is the highest number that
         // allows, 4095.
         SetLimits(1024, 4096);
         gLkvHifdBase = adjustRLimitNoFile(0);
         ResetArea();
         gLkvHiFd.reserveFds();
         Say(std::to_string(gLkvHifdBase) + " " + Limits() + " " + Area() + " " +
             std::to_string(gLkvHiFd.used_slots_) + "\n");
         // Six placeholders fill 4095 to 4090, but the hidden range goes two further, to 4088.
         // 4087 is the first number outside it.
         Say(std::string(lkv_IsHiFd(4088) ? "4088 hidden" : "4088 open") +
             (lkv_IsHiFd(4087) ? " 4087 hidden\n" : " 4087 open\n"));
       },
       "4095 4096/4096 null+ce null+ce null+ce null+ce null+ce null+ce - - 0\n"
       "4088 hidden 4087 open\n"},
      {"--fd-limit below the hard limit",
       [] {
         SetLimits(1024, 4096);
         // The option lowers the hard limit along with the soft one, and the base follows: 2048 -
         // 1 = 2047.
         gOptionInts[OPTION_ID_fd_limit].set = true, gOptionInts[OPTION_ID_fd_limit].value = 2048;
         lkv_ChooseHifdBase();
         Say(std::to_string(gLkvHifdBase) + " " + Limits() + "\n");
       },
       "2047 2048/2048\n"},
      {"--fd-limit above the hard limit",
       [] {
         SetLimits(1024, 4096);
         // A request of 9000 is held to the existing hard limit of 4096.
         gOptionInts[OPTION_ID_fd_limit].set = true, gOptionInts[OPTION_ID_fd_limit].value = 9000;
         lkv_ChooseHifdBase();
         Say(std::to_string(gLkvHifdBase) + " " + Limits() + "\n");
       },
       "4095 4096/4096\n"},
      {"--hifd-base wins over the limits, which are still adjusted",
       [] {
         SetLimits(1024, 4096);
         gOptionInts[OPTION_ID_hifd_base].set = true, gOptionInts[OPTION_ID_hifd_base].value = 300;
         lkv_ChooseHifdBase();
         Say(std::to_string(gLkvHifdBase) + " " + Limits() + "\n");
       },
       "300 4096/4096\n"},
      {"slot order, give-back and reuse",
       [] {
         SetLimits(512, 512);
         gLkvHifdBase = adjustRLimitNoFile(0);
         ResetArea();
         gLkvHiFd.reserveFds();
         int a = NewPipe(), b = NewPipe();
         // The second argument decides close-on-exec: the pipe in 511 shows "+ce" and the one in
         // 510 does not. Both sources read "-" afterwards, so a move closes the descriptor it was
         // given.
         int sa = gLkvHiFd.moveHigh(a, true);
         int sb = gLkvHiFd.moveHigh(b, false);
         Say(std::to_string(sa) + " " + std::to_string(sb) + " src " + What(a) + " " + What(b) + "\n");
         Say(Area() + "\n");
         // Giving a slot back puts a placeholder there again instead of leaving the number open
         // for others. The next move takes 511 once more, not the still unused 509.
         gLkvHiFd.closeHighFd(sa);
         Say(Area() + " " + std::to_string(gLkvHiFd.used_count_) + "\n");
         int sc = gLkvHiFd.moveHigh(NewPipe(), true);
         Say(std::to_string(sc) + " " + std::to_string(gLkvHiFd.used_count_) + "\n");
       },
       "511 510 src - -\n"
       "pipe+ce pipe null+ce null+ce null+ce null+ce - -\n"
       "null+ce pipe null+ce null+ce null+ce null+ce - - 1\n"
       "511 2\n"},
      {"an inherited descriptor is kept and skipped",
       [] {
         SetLimits(512, 512);
         gLkvHifdBase = 511;
         // Stands in for a descriptor that was open before the area was set up. It is 2 below the
         // base, so used_slots_ becomes 1 << 2 = 4, and the four moves go to 511, 510, 508 and
         // 507.
         dup2(NewPipe(), 509);
         ResetArea();
         gLkvHiFd.reserveFds();
         Say(Area() + " " + std::to_string(gLkvHiFd.used_slots_) + "\n");
         int s[4];
         for (int& x : s) x = gLkvHiFd.moveHigh(NewPipe(), true);
         Say(std::to_string(s[0]) + " " + std::to_string(s[1]) + " " + std::to_string(s[2]) +
             " " + std::to_string(s[3]) + "\n");
       },
       "null+ce null+ce pipe null+ce null+ce null+ce - - 4\n"
       "511 510 508 507\n"},
      {"the overflow slot, then a stop instead of a replacement",
       [] {
         SetLimits(512, 512);
         gLkvHifdBase = 511;
         ResetArea();
         gLkvHiFd.reserveFds();
         std::string s;
         // The first six moves use up the placeholders 511 to 506 and the seventh lands in 505.
         // The eighth must end the process and leave the seven pipes alone.
         for (int i = 0; i < 7; ++i) s += std::to_string(gLkvHiFd.moveHigh(NewPipe(), true)) + " ";
         Say(s + Area() + "\n");
         gLkvHiFd.moveHigh(NewPipe(), true);
         Say("not reached\n");
       },
       "511 510 509 508 507 506 505 pipe+ce pipe+ce pipe+ce pipe+ce pipe+ce pipe+ce pipe+ce -\n"
       "!lkv_HiFd: failed to move a ZOR-private file descriptor into the high area: 24 (EMFILE"},
      {"moveToFd onto an earlier slot, and a descriptor already in place",
       [] {
         SetLimits(512, 512);
         gLkvHifdBase = 511;
         ResetArea();
         gLkvHiFd.reserveFds();
         // A chosen target may skip free slots above it. Repeating the call with source and target
         // both 509 returns 509 and leaves the count at 1.
         int s = gLkvHiFd.moveToFd(NewPipe(), 509);
         int again = gLkvHiFd.moveToFd(509, 509);
         Say(std::to_string(s) + " " + std::to_string(again) + " " + Area() + " " +
             std::to_string(gLkvHiFd.used_count_) + "\n");
         int fd = NewPipe();
         // dup2 clears close-on-exec on its target, so the "+ce" printed for 511 was set by
         // moveHigh, although the descriptor did not have to move.
         int t = gLkvHiFd.moveHigh(dup2(fd, 511) == 511 ? 511 : -1, true);
         Say(std::to_string(t) + " " + What(511) + "\n");
       },
       "509 509 null+ce null+ce pipe+ce null+ce null+ce null+ce - - 1\n"
       "511 pipe+ce\n"},
      {"hard limit 7 is refused",
       [] {
         SetLimits(7, 7);
         gLkvHifdBase = adjustRLimitNoFile(0);
         // The base is printed before reserveFds stops, which shows that the limit step itself
         // accepts 7.
         Say(std::to_string(gLkvHifdBase) + "\n");
         gLkvHiFd.reserveFds();
       },
       "6\n!lkv_HiFd::reserveFds: too many file reservations requested.\n"
       "Try raising the RLIMIT_NOFILE value.\n"},
      {"a base beyond the limit cannot hold placeholders",
       [] {
         SetLimits(512, 512);
         // With a limit of 512 the highest usable number is 511, so the kernel refuses 600 as a
         // target with EBADF.
         gLkvHifdBase = 600;
         gLkvHiFd.reserveFds();
       },
       "!lkv_HiFd::reserveFds: failed to move a placeholder fd into the high area: 9 (EBADF"},
  };
  for (const Case& c : cases) {
    zt_ChildResult r = zt_RunChild(c.run);
    std::string want = c.expected;
    // The first '!' splits the expectation: "6\n!lkv_HiFd" demands output that starts with "6\n"
    // and a report that contains the rest. With '!' in front, the first part is empty.
    size_t bang = want.find('!');
    if (bang == std::string::npos) {
      EXPECT_EQ(r.status, 0) << c.name;
      EXPECT_EQ(r.out, want) << c.name;
    } else {
      // A fatal stop: the text before it, then the message somewhere in the report.
      EXPECT_NE(r.status, 0) << c.name;
      EXPECT_EQ(r.out.substr(0, bang), want.substr(0, bang)) << c.name << "\n" << r.out;
      EXPECT_NE(r.out.find(want.substr(bang + 1)), std::string::npos) << c.name << "\n" << r.out;
    }
  }
}

}  // namespace
