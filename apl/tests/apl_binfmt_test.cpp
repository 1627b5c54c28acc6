// The command lines of a binfmt_misc launch: the rebuild of a vector that this runtime's
// execve marked, the vector of a plain launch, and the split of a container's options.
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "apl/apl_binfmt.h"

namespace {

std::string Join(char** v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string(v[i]);
  return s;
}

// The kernel's vector for "words" (separated by single spaces), rebuilt.
std::string Rebuild(const std::string& words) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= words.size(); ++i)
    if (i == words.size() || words[i] == ' ') {
      parts.push_back(words.substr(start, i - start));
      start = i + 1;
    }
  std::vector<char*> argv;
  for (std::string& p : parts) argv.push_back(p.data());
  argv.push_back(nullptr);
  const int argc = int(parts.size());
  const int marker = zor_FindBinfmtMarker(argc, argv.data());
  if (marker < 0) return "no marker";
  std::vector<char*> out(argc + 2 + 1, const_cast<char*>("<past the end>"));
  char fd[] = "5";
  const int n = zor_RebuildMarkedCommandLine(argc, argv.data(), marker, fd, out.data());
  if (out[n] != nullptr) return "no terminating null";
  if (n > argc + 1) return "past the room";
  return Join(out.data(), n);
}

TEST(BinfmtRebuild, MarkedVectors) {
  struct Case {
    const char* kernel;  // what the host's binfmt_misc hands over
    const char* want;
  } cases[] = {
      // The layout of this runtime's execve, with the caller's argv[0] preserved.
      {"zorrun /bin/ls --first-arg-placeholder --zor-launched-via-binfmt-misc --path-prefix /img "
       "-f /bin/ls -- ls -l",
       "zorrun --program-fd 5 --path-prefix /img -f /bin/ls -- ls -l"},
      // A "--" that is the value of -f is not the separator.
      {"zorrun /p --first-arg-placeholder --zor-launched-via-binfmt-misc -f -- -- p x",
       "zorrun --program-fd 5 -f -- -- p x"},
      {"zorrun /p --first-arg-placeholder --zor-launched-via-binfmt-misc -- p",
       "zorrun --program-fd 5 -- p"},
      // Without the preserved argv[0] the kernel drops the placeholder.
      {"zorrun /p --zor-launched-via-binfmt-misc -f /p -- p a", "zorrun --program-fd 5 -f /p -- p a"},
      // Entries between the program and the marker lead the guest's arguments.
      {"zorrun /p b1 b2 --first-arg-placeholder --zor-launched-via-binfmt-misc -f /p -- p a",
       "zorrun --program-fd 5 -f /p -- b1 b2 p a"},
      {"zorrun /p b1 --zor-launched-via-binfmt-misc -f /p", "zorrun --program-fd 5 -f /p -- b1"},
      {"zorrun /p --first-arg-placeholder --zor-launched-via-binfmt-misc",
       "zorrun --program-fd 5"},
      // The marker counts only from argv[2]: a program named like it is a plain launch.
      {"zorrun --zor-launched-via-binfmt-misc x", "no marker"},
  };
  for (const Case& c : cases) EXPECT_EQ(Rebuild(c.kernel), c.want) << c.kernel;
}

TEST(BinfmtPlainLaunch, HostViewWithTheCallersArgv0) {
  char a0[] = "zorrun", a1[] = "/usr/bin/tool", a2[] = "tool", a3[] = "-x";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  char fd[] = "3";
  zor_PlainLaunch p = {};
  p.program_path = "/usr/bin/tool";
  p.fd_text = fd;
  const char* none[] = {nullptr};
  p.container = none;
  std::vector<char*> out(zor_PlainCommandLineSize(4, argv, p), nullptr);
  int n = zor_BuildPlainCommandLine(4, argv, p, out.data());
  EXPECT_EQ(size_t(n) + 1, out.size());
  EXPECT_EQ(Join(out.data(), n),
            "zorrun --vfs-kind host-first --force-binfmt_misc --path-prefix /sys/ --vpaths-list "
            "/dev/null --opaths-list /dev/null --utmp-paths-list /dev/null -f /usr/bin/tool "
            "--use-binfmt_misc --program-fd 3 -- tool -x");

  const char* tokens[] = {"--cpu", "amd"};
  p.container = tokens;
  p.container_count = 2;
  p.foreign_zor_binary = "/opt/f/zorrun";
  out.assign(zor_PlainCommandLineSize(2, argv, p), nullptr);
  n = zor_BuildPlainCommandLine(2, argv, p, out.data());
  EXPECT_EQ(size_t(n) + 1, out.size());
  EXPECT_EQ(out[n], nullptr);
  EXPECT_EQ(Join(out.data(), n),
            "zorrun --cpu amd --vfs-kind host-first --force-binfmt_misc --path-prefix /sys/ "
            "--vpaths-list /dev/null --opaths-list /dev/null --utmp-paths-list /dev/null -f "
            "/usr/bin/tool --use-binfmt_misc --program-fd 3 --foreign-zor-binary /opt/f/zorrun --");
}

TEST(BinfmtContainerOptions, TokenLimits) {
  auto split = [](std::string text, uint32_t* bad) {
    const char* tokens[kZorContainerTokens + 1] = {};
    const int n = zor_SplitContainerOptions(text.data(), tokens, bad);
    std::string s = std::to_string(n);
    for (int i = 0; i < n; ++i) s += "|" + std::string(tokens[i]);
    return s;
  };
  uint32_t bad = 0;
  EXPECT_EQ(split("--a b  --c\n", &bad), "3|--a|b|--c");
  EXPECT_EQ(split("", &bad), "0");
  std::string sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen += "t" + std::to_string(i) + " ";
  seventeen = sixteen + "last";
  EXPECT_EQ(split(sixteen, &bad).substr(0, 3), "16|");
  EXPECT_EQ(split(seventeen, &bad), "-2");
  EXPECT_EQ(split(std::string(255, 'x'), &bad).substr(0, 2), "1|");
  EXPECT_EQ(split("a " + std::string(256, 'x'), &bad), "-1");
  EXPECT_EQ(bad, 256u);
}

}  // namespace
