// The /proc helpers against real processes: forked children that carry the test's block
// (or a spoilt one) are read through /proc/<pid>/mem, host processes give their own
// cmdline, and the maps-line rewriter runs over a table of host lines.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_proc.h"
#include "lkv/lkv_vfs_vpaths.h"
#include "lkv/tests/lkv_zoripc_fixture.h"

namespace {

class ProcEnvironment : public zt::Environment {
 public:
  void SetUp() override {
    tsp_SetUpLockOrder();
    apl_BuildStaticObjects();
    ASSERT_TRUE(zt_MapZoripcBlock());
  }
};
zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new ProcEnvironment);

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  return s;
}

// A forked child that keeps the block as the parent set it (spoilt when asked) and waits.
struct Child {
  pid_t pid = -1;
  int release[2] = {-1, -1};
  std::string path(const char* tail) const { return "/proc/" + std::to_string(pid) + tail; }

  void start(bool spoil) {
    int ready[2];
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid = fork();
    if (pid == 0) {
      if (spoil) zoripc_OwnBlock()->magic_[0] = 'X';
      (void)!write(ready[1], "r", 1);
      char c;
      (void)!read(release[0], &c, 1);
      _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
  }
  ~Child() {
    if (pid > 0) {
      (void)!write(release[1], "x", 1);
      waitpid(pid, nullptr, 0);
    }
    close(release[0]);
    close(release[1]);
  }
};

// What the test's process records in its block: a program path, an image prefix and an
// argument area.
char gExe[4096] = "/img/usr/bin/prog";
char gPrefix[4096] = "/img";
const char gArgs[] = "/usr/bin/prog\0-l\0--x\0";

void RecordBlock(bool ready) {
  zoripc_Block* b = zoripc_OwnBlock();
  b->exe_path_ = uint64_t(gExe);
  b->path_prefix_ = uint64_t(gPrefix);
  b->args_start_ = uint64_t(gArgs);
  b->args_end_ = uint64_t(gArgs) + sizeof gArgs - 1;
  b->args_length_ = sizeof gArgs - 1;
  b->ready_ = ready;
}

TEST(Proc, BlocksOfOtherProcesses) {
  RecordBlock(true);
  lkv_ProcPathProcess self = {1, -1};
  zoripc_Block b;
  EXPECT_EQ(lkv_ReadZoripcBlock(&self, &b), 0);

  Child translated;
  translated.start(false);
  char buf[4096];
  EXPECT_EQ(lkv_GetProcExePath(translated.path("/exe").c_str(), buf), int(strlen(gExe)));
  EXPECT_STREQ(buf, gExe);
  EXPECT_STREQ(lkv_MapHostPathForProcess(translated.path("/exe").c_str(), "/img/usr/lib/x.so"), "/usr/lib/x.so");
  EXPECT_STREQ(lkv_MapHostPathForProcess(translated.path("/exe").c_str(), "/img"), "/");
  EXPECT_STREQ(lkv_MapHostPathForProcess(translated.path("/exe").c_str(), "/imgx/a"), "/imgx/a");
  char prefix[4096];
  b.path_prefix_ = uint64_t(prefix);
  EXPECT_EQ(lkv_ReadZoripcBlockWithPrefix(translated.path("/maps").c_str(), &b), 0);
  EXPECT_EQ(b.path_prefix_, uint64_t(prefix));
  EXPECT_STREQ(prefix, "/img");
  int fd = lkv_MaterialiseProcCmdline(translated.path("/cmdline").c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadAll(fd), std::string(gArgs, sizeof gArgs - 1));
  close(fd);

  // A block with another magic: not a translated process; the host cmdline has no "--".
  Child spoilt;
  spoilt.start(true);
  lkv_ProcPathProcess src;
  ASSERT_EQ(lkv_IdentifyProcPathProcess(&src, spoilt.path("/mem").c_str(), false), 0);
  EXPECT_EQ(lkv_ReadZoripcBlock(&src, &b), -2);
  close(src.mem_fd_);
  EXPECT_STREQ(lkv_MapHostPathForProcess(spoilt.path("/exe").c_str(), "/img/usr/lib/x.so"), "/img/usr/lib/x.so");
  fd = lkv_MaterialiseProcCmdline(spoilt.path("/cmdline").c_str());
  ASSERT_GE(fd, 0);
  std::string host = ReadAll(fd);
  EXPECT_FALSE(host.empty());
  close(fd);
  RecordBlock(false);
}

TEST(Proc, CmdlineFallbacks) {
  // A block that is not ready yet, and a host process whose memory lacks the block, both
  // give the host cmdline's strings after "--".
  RecordBlock(false);
  Child starting;
  starting.start(false);
  int fd = lkv_MaterialiseProcCmdline(starting.path("/cmdline").c_str());
  ASSERT_GE(fd, 0);
  std::string own = ReadAll(fd);
  close(fd);
  EXPECT_NE(own.find("lkv_proc_test"), std::string::npos) << "no \"--\": the host file itself";

  pid_t sh = fork();
  if (sh == 0) {
    execl("/bin/sh", "sh", "-c", "sleep 30", "zorrun", "--vfs-kind", "guest-first", "--", "/bin/ls",
          "-l", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string path = "/proc/" + std::to_string(sh) + "/cmdline";
  std::string got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    usleep(20000);
    int h = open(path.c_str(), O_RDONLY);
    std::string all = ReadAll(h);
    close(h);
    if (all.find("/bin/ls") == std::string::npos) continue;
    fd = lkv_MaterialiseProcCmdline(path.c_str());
    ASSERT_GE(fd, 0);
    got = ReadAll(fd);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), lseek(fd, 0, SEEK_END));
    close(fd);
  }
  kill(sh, SIGKILL);
  waitpid(sh, nullptr, 0);
  EXPECT_EQ(got, std::string("/bin/ls\0-l\0", 11));
  EXPECT_EQ(lkv_MaterialiseProcCmdline("/proc/999999999/cmdline"), -2);
  EXPECT_EQ(lkv_OpenProcMem("/prox/1/mem"), -22);
}

TEST(Proc, MapsLines) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  const lkv_MapsLineContext ctx = {0x10000, 0x800000000000, 0x7ffff000, 0x7fff0000, 0x602000, "/img"};
  struct Case {
    const char* line;
    int result;
    const char* out;
  };
  const Case cases[] = {
      {"00400000-00401000 r-xp 00000000 08:01 12 /img/usr/lib/libc.so.6", 1,
       "00400000-00401000 r-xp 00000000 08:01 12 /usr/lib/libc.so.6\n"},
      {"00400000-00401000 r-xp 00000000 08:01 12 /imgx/lib.so", 1,
       "00400000-00401000 r-xp 00000000 08:01 12 /imgx/lib.so\n"},  // not inside /img
      {"00400000-00401000 r-xp 00000000 08:01 12 /home/u/prog", 1,
       "00400000-00401000 r-xp 00000000 08:01 12 /home/u/prog\n"},
      {"00600000-00700000 rw-p 00000000 00:00 0", 1, "00600000-00700000 rw-p 00000000 00:00 0         [heap]\n"},
      {"7ffde000-7ffff000 rw-p 00000000 00:00 0", 1, "7ffde000-7ffff000 rw-p 00000000 00:00 0         [stack]\n"},
      {"7fff0000-7fff2000 r-xp 00000000 00:00 0", 1, "7fff0000-7fff2000 r-xp 00000000 00:00 0         [vdso]\n"},
      {"7fff0000-7fff2000 r-xp 00000000 00:00 0 [vdso]", 0, ""},
      {"7f0000000000-7f0000001000 rw-p 00000000 00:00 0 [heap]", 0, ""},
      {"7f0000000000-7f0000001000 rw-p 00000000 00:00 0", 1, "7f0000000000-7f0000001000 rw-p 00000000 00:00 0\n"},
      {"00001000-00002000 r--p 00000000 00:00 0", 0, ""},                      // below the guest range
      {"800000000000-800000001000 r--p 00000000 00:00 0", 0, ""},              // at its top
      {"00000000000400000-00401000 r-xp 00000000 08:01 12 /a", -2, ""},        // 17 digits
      {"0000000000400000-0000000000401000 r-xp 00000000 08:01 12 /a", 1,
       "0000000000400000-0000000000401000 r-xp 00000000 08:01 12 /a\n"},       // 16 digits
      {"00400000-00401g00 r-xp 0 0 0", -2, ""},
      {"00400000 r-xp", -2, ""},
      {"-00401000 r-xp", -2, ""},
  };
  for (const Case& c : cases) {
    char line[256];
    snprintf(line, sizeof line, "%s", c.line);
    EXPECT_EQ(lkv_WriteGuestMapsLine(line, &ctx, p[1]), c.result) << c.line;
    std::string got;
    if (c.out[0] != 0) {
      char buf[512];
      ssize_t n = read(p[0], buf, sizeof buf);
      got.assign(buf, n > 0 ? size_t(n) : 0);
    }
    EXPECT_EQ(got, c.out) << c.line;
  }
  close(p[0]);
  signal(SIGPIPE, SIG_IGN);  // a write to the closed pipe fails instead of ending the test
  char line[] = "00400000-00401000 r-xp 00000000 08:01 12 /a";
  EXPECT_EQ(lkv_WriteGuestMapsLine(line, &ctx, p[1]), -1);
  close(p[1]);
}

}  // namespace
