// Process files: the trace-head file, the current-run log, the memory report and the core
// dump's gdb call. Cases that open files or stop the process run in child processes.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/zt_test.h"

#include "apl/apl_main.h"
#include "apl/apl_procfiles.h"
#include "apl/apl_statics.h"
#include "qlibc/qlibc_crt.h"
#include "lkv/lkv_vfs_vpaths.h"
#include "lkv/tests/lkv_zoripc_fixture.h"
#include "mman/mman_area.h"
#include "option/option.h"
#include "tests/support/zt_child.h"

namespace {

class FilesEnvironment : public zt::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(zt_SetUpRuntimeStatics());
  }
};
zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new FilesEnvironment);

void Say(const std::string& s) { (void)!write(1, s.data(), s.size()); }

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void SetString(option_StringId id, const std::string& v) {
  gOptionStrings[id].set = true;
  snprintf(gOptionStrings[id].value, sizeof gOptionStrings[id].value, "%s", v.c_str());
}

std::string TempDir() {
  char t[] = "/tmp/apl_files_XXXXXX";
  return mkdtemp(t) != nullptr ? t : "";
}

TEST(ProcFiles, TraceHeadFile) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/heads";
  std::ofstream(file) << "old contents\n";
  zt_ChildResult r = zt_RunChild([&] {
    SetString(OPTION_ID_jpcc_name, file);
    zor_OpenJpccOutputFile();
    (void)!write(gJpccFd, "0000000000401000\n", 17);
    zor_CloseJpccOutputFile();
    Say(std::to_string(gJpccFd) + "\n");
    zor_CloseJpccOutputFile();  // a second close does nothing
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "-1\n");
  EXPECT_EQ(Slurp(file), "0000000000401000\n") << "an existing file is truncated";

  const std::pair<std::function<void()>, std::string> fatal[] = {
      {[&] {
         SetString(OPTION_ID_jpcc_name, file);
         gOptionBools[OPTION_ID_jpcc_pid].value = true;
         zor_OpenJpccOutputFile();
       },
       "Options --jpcc and --jpcc-pid can't be used simultaneously.\n"},
      {[&] {
         SetString(OPTION_ID_jpcc_name, dir);
         zor_OpenJpccOutputFile();
       },
       "File \"" + dir + "\" already exists and it is a directory.\n"},
      {[&] {
         SetString(OPTION_ID_jpcc_name, dir + "/no/such/file");
         zor_OpenJpccOutputFile();
       },
       "ZOR: assertion \"gJpccFd != -1\" failed.\nCan't open file \"" + dir + "/no/such/file\".\n"},
      // The per-process name is predictable: a link planted there is never followed.
      {[&] {
         std::string mine = "/tmp/jpcc_" + std::to_string(getpid()) + ".jpcc";
         (void)!symlink(file.c_str(), mine.c_str());
         gOptionBools[OPTION_ID_jpcc_pid].value = true;
         zor_OpenJpccOutputFile();
       },
       "Can't open file \"/tmp/jpcc_"},
  };
  for (const auto& [fn, message] : fatal) {
    zt_ChildResult f = zt_RunChild(fn);
    EXPECT_NE(f.status, 0);
    EXPECT_NE(f.out.find(message), std::string::npos) << f.out;
  }
  EXPECT_EQ(Slurp(file), "0000000000401000\n") << "the planted link's target is untouched";

  // --jpcc-pid: /tmp/jpcc_<pid>.jpcc, private to its owner.
  zt_ChildResult p = zt_RunChild([] {
    umask(0);
    gOptionBools[OPTION_ID_jpcc_pid].value = true;
    zor_OpenJpccOutputFile();
    std::string mine = "/tmp/jpcc_" + std::to_string(getpid()) + ".jpcc";
    struct stat st;
    Say(std::to_string(stat(mine.c_str(), &st) == 0 && S_ISREG(st.st_mode)) + " " +
        std::to_string(st.st_mode & 0777) + "\n");
    unlink(mine.c_str());
  });
  EXPECT_EQ(p.out, "1 384\n") << "mode 0600";
  (void)!system(("rm -rf " + dir + " /tmp/jpcc_*.jpcc").c_str());
}

TEST(ProcFiles, RuntimeDirectoryAndCurrentLog) {
  char buf[4096];
  int n = zor_GetRuntimeDirectory(buf);
  ASSERT_GT(n, 0);
  char exe[4096];
  ssize_t e = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(e, 0);
  exe[e] = 0;
  EXPECT_EQ(std::string(exe).substr(0, size_t(n)) + "/" + (strrchr(exe, '/') + 1), std::string(exe));
  EXPECT_EQ(strlen(buf), size_t(n));

  // The image root as the file-system view's set-up leaves it.
  snprintf(gLkvPathPrefix, sizeof gLkvPathPrefix, "/srv/img");
  gZorImageRoot = gLkvPathPrefix;
  const std::string logs = std::string(buf) + "/../logs";
  const std::string log = logs + "/current_log";
  unlink(log.c_str());
  snprintf(gZorGuestExeHostPath, sizeof gZorGuestExeHostPath, "/srv/img/usr/bin/prog");
  EXPECT_EQ(zor_AppendCurrentLog(), -1);
  EXPECT_NE(access(log.c_str(), F_OK), 0) << "the log is never created";

  mkdir(logs.c_str(), 0755);
  std::ofstream(log) << "earlier\n";
  EXPECT_EQ(zor_AppendCurrentLog(), 0);
  snprintf(gZorGuestExeHostPath, sizeof gZorGuestExeHostPath, "/home/u/prog");
  EXPECT_EQ(zor_AppendCurrentLog(), 0);
  snprintf(gZorGuestExeHostPath, sizeof gZorGuestExeHostPath, "/srv/imgx/prog");
  EXPECT_EQ(zor_AppendCurrentLog(), 0);
  EXPECT_EQ(Slurp(log), "earlier\n/usr/bin/prog\n/home/u/prog\n/srv/imgx/prog\n");
  unlink(log.c_str());
  rmdir(logs.c_str());

  char path[4096];
  EXPECT_EQ(zor_FormatHomeSubdirPath(path, "%s", "codebase"), int(strlen("/srv/img/.corvane/codebase")));
  EXPECT_STREQ(path, "/srv/img/.corvane/codebase");
  EXPECT_EQ(zor_FormatHomeSubdirPath(path, "%s", std::string(4090, 'x').c_str()), -36);
  gLkvPathPrefix[0] = 0;
  gZorImageRoot = "";
}

TEST(ProcFiles, MemoryReport) {
  // A code area with two resident pages and one that cannot be queried (not mapped).
  void* code = mmap(nullptr, 128 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(code, MAP_FAILED);
  static_cast<char*>(code)[0] = 1;
  static_cast<char*>(code)[5 << 20] = 1;
  void* table = mmap(nullptr, 0x2800000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(table, MAP_FAILED);
  zor_SetMemUsageBases(uint64_t(code), 0x10000, 0x10000, uint64_t(table));
  snprintf(gZorGuestExeHostPath, sizeof gZorGuestExeHostPath, "/srv/img/usr/bin/prog");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  zor_WriteMemUsageReport(p[1]);
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(p[0]);
  // Header: seconds, the process id in six columns, the path left-justified in ninety.
  const std::regex golden(
      "[0-9]+ \\[ *[0-9]{1,6}\\] /srv/img/usr/bin/prog {69}\n"
      "CodeBuf: {9}8 Kb   TraceInfoBuf: FAILED TO ACQUIRE   RegionInfoBuf: FAILED TO ACQUIRE "
      "AddrMap: {9}0 Kb (HostMman: +([0-9]+) Kb |  HostMman: FAILED TO ACQUIRE )TOTAL: ( {11}[0-9]| {10}[0-9]{2}|[ 0-9]{12}) Kb\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, golden)) << out;
  // The reserve is counted when the kernel answers for it (qemu-user may not).
  EXPECT_EQ(std::stoul(m[3]), 8 + (m[2].matched ? std::stoul(m[2]) : 0));
  munmap(code, 128 << 20);
  munmap(table, 0x2800000);
}

TEST(ProcFiles, CoreDumpRunsGdbWithoutAShell) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  // A stand-in gdb that records its arguments one per line.
  const std::string gdb = dir + "/gdb";
  std::ofstream(gdb) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " << dir << "/args; done\n";
  chmod(gdb.c_str(), 0755);
  zt_ChildResult r = zt_RunChild([&] {
    static std::string path_setting;
    path_setting = "PATH=" + dir;
    static char* env[] = {path_setting.data(), nullptr};
    qlibc_environ = env;
    zor_MakeCoreDump();
    Say("tid " + std::to_string(gettid()) + "\n");
  });
  EXPECT_EQ(r.status, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("tid ([0-9]+)\n"))) << r.out;
  const std::string tid = m[1];
  char exe[4096];
  ssize_t e = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[e > 0 ? e : 0] = 0;
  EXPECT_NE(r.out.find("gdb -batch -ex 'gcore zor-core." + tid + "' -e '" + exe + "' -p " + tid + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Slurp(dir + "/args"),
            "-batch\n-ex\ngcore zor-core." + tid + "\n-e\n" + exe + "\n-p\n" + tid + "\n");
  (void)!system(("rm -rf " + dir).c_str());
}

}  // namespace
