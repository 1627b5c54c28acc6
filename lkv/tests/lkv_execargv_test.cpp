// The command line a guest execve gives the new runtime: the runtime's own options with the
// values that describe this process replaced or dropped, the state it inherits, the
// program and the guest's arguments. The scenarios' lines are kept in a golden file.
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "lkv/lkv_execve.h"
#include "tests/support/zt_golden.h"

namespace {

struct Scenario {
  const char* name;
  std::vector<const char*> saved;  // the runtime's command line, argv[0] first
  std::vector<const char*> guest;  // the guest's argv (empty: none)
  std::vector<const char*> extra;
  bool binfmt = false;
  const char* foreign_zor = nullptr;
  const char* use_opt = nullptr;
  const char* foreign_opt = nullptr;
  int32_t shmfd = -1;
  const char* root = nullptr;
  const char* program = "/usr/bin/tool";
};

// argv as built, or the builder's error.
std::string Build(const Scenario& s, uint32_t capacity = kLkvExecveArgvEntries) {
  std::vector<char*> saved;
  for (const char* a : s.saved) saved.push_back(const_cast<char*>(a));
  saved.push_back(nullptr);
  std::vector<const char*> guest = s.guest, extra = s.extra;
  guest.push_back(nullptr);
  extra.push_back(nullptr);
  lkv_ExecveArgvInputs in = {};
  in.saved_argc = int32_t(s.saved.size());
  in.saved_argv = saved.data();
  in.program_path = s.program;
  in.guest_argv = guest.data();
  in.extra_options = s.extra.empty() ? nullptr : extra.data();
  in.binfmt = s.binfmt;
  in.translator = "/opt/zor/zorrun";
  in.foreign_zor_binary = s.foreign_zor;
  in.use_opt = s.use_opt;
  in.foreign_opt_binary = s.foreign_opt;
  in.path_prefix = "/real/image";
  in.hifd_base = 1023;
  in.fs_root_shmfd = s.shmfd;
  in.fs_root = s.root;
  std::vector<const char*> out(capacity + 1, "<unwritten>");
  char scratch[64];
  const int32_t r = lkv_BuildExecveArgv(in, out.data(), capacity, scratch, sizeof scratch);
  if (r != 0) return "result " + std::to_string(r);
  std::string text;
  for (uint32_t i = 0; out[i] != nullptr; ++i) {
    if (i == capacity) return "no terminating null";
    const std::string a = out[i];
    const bool quote = a.empty() || a.find(' ') != std::string::npos;
    text += (i == 0 ? "" : " ") + (quote ? "'" + a + "'" : a);
  }
  return text;
}

const Scenario kScenarios[] = {
    {"plain, root /", {"zorrun", "--path-prefix", "/img", "--", "/bin/sh", "-c", "x"}, {"tool", "a b", ""}, {}},
    {"-f among the options, its value replaced",
     {"zorrun", "-f", "/bin/sh", "--path-prefix", "/img", "--vfs-kind", "guest-first"}, {"tool"}, {}},
    {"options of this process dropped",
     {"zorrun", "--program-fd", "3", "--strace", "--strace-file", "/tmp/t", "--strace-fd", "9",
      "--fs-root", "/srv", "--fs-root-shmfd", "1017", "--fd-limit", "2048", "--use_opt", "/o",
      "--foreign-zor-binary", "/f", "--foreign-opt-binary", "/fo", "--", "prog"},
     {"tool"}, {}},
    {"own --hifd-base kept, none added", {"zorrun", "--hifd-base", "500", "--"}, {"tool"}, {}},
    {"optimizer and foreign paths, extra options",
     {"zorrun", "--"}, {"tool", "x"}, {"--strace", "--cpu", "amd"}, false, "/f/zor", "/o/opt", "/f/opt"},
    {"root by text", {"zorrun", "--"}, {"tool"}, {}, false, nullptr, nullptr, nullptr, -1, "/srv/"},
    {"root shared", {"zorrun", "--"}, {"tool"}, {}, false, nullptr, nullptr, nullptr, 1017, "/srv/"},
    {"binfmt layout", {"zorrun", "--path-prefix", "/img", "--"}, {"tool", "y"}, {}, true},
    {"no guest arguments", {"zorrun", "--"}, {}, {}},
    {"-f as the last option, no value", {"zorrun", "-f"}, {"tool"}, {}},
};

TEST(ExecveArgv, ScenariosMatchTheGoldenFile) {
  std::string text;
  for (const Scenario& s : kScenarios) text += std::string(s.name) + ":\n  " + Build(s) + "\n";
  EXPECT_EQ(zt_CheckGolden(LKV_EXECVE_GOLDEN, text), "");
}

TEST(ExecveArgv, TraceHeadOptionsAreRefused) {
  for (const char* jpcc : {"--jpcc", "--jpcc-pid", "--jpcc-tid", "--jpcc-bb"}) {
    Scenario s = {"jpcc", {"zorrun", jpcc, "--"}, {"tool"}, {}};
    EXPECT_EQ(Build(s), "result " + std::to_string(kLkvExecveJpcc)) << jpcc;
  }
}

// The entry count is checked before each entry: k + 3 reaching the capacity is E2BIG.
TEST(ExecveArgv, CapacityBoundary) {
  Scenario s = {"fits", {"zorrun", "--"}, {"t", "1", "2"}, {}};
  // zorrun --hifd-base 1023 -f /usr/bin/tool -- t 1 2: 9 entries and the null.
  EXPECT_NE(Build(s, 12).rfind("result", 0), 0u) << Build(s, 12);
  EXPECT_EQ(Build(s, 11), "result -7");
  std::vector<const char*> many(120000, "a");
  many[0] = "tool";
  Scenario big = {"many", {"zorrun", "--"}, many, {}};
  EXPECT_EQ(Build(big), "result -7") << "0x1c000 entries are not exceeded";
  many.resize(kLkvExecveArgvEntries - 10);
  big.guest = many;
  EXPECT_NE(Build(big).rfind("result", 0), 0u);
}

}  // namespace
