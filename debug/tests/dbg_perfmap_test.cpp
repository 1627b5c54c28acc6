// The perf map's lines, its buffer write-out, the code file, the map after a code-cache
// overflow, the child's copy after a fork and the replacement of an old run's files. Each
// case runs in a child process: the map is one per process and named by its pid.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/zt_test.h"

#include "cache/tc_stub.h"
#include "debug/dbg_perfmap.h"
#include "option/option.h"
#include "tests/support/zt_child.h"

namespace {

std::string MapPath(int pid) { return "/tmp/perf-" + std::to_string(pid) + ".map"; }
std::string CodePath(int pid) { return "/tmp/perf-" + std::to_string(pid) + ".code"; }

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs fn in a child with the map on; the child's files are read back and removed.
struct MapRun {
  zt_ChildResult r;
  int pid = 0;
  std::string map, code;
};
// before runs while the map is still off.
MapRun InChild(const std::function<void()>& fn, const std::function<void()>& before = {}) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  MapRun run;
  run.r = zt_RunChild([&] {
    const int me = getpid();
    (void)!write(p[1], &me, sizeof me);
    if (before) before();
    if (gDbgPerfMap.enableForTest() != 0) _exit(3);
    fn();
  });
  EXPECT_EQ(read(p[0], &run.pid, sizeof run.pid), ssize_t(sizeof run.pid));
  close(p[0]);
  close(p[1]);
  run.map = Slurp(MapPath(run.pid));
  run.code = Slurp(CodePath(run.pid));
  unlink(MapPath(run.pid).c_str());
  unlink(CodePath(run.pid).c_str());
  return run;
}

TEST(DbgPerfMap, TranslationLinesCarryKindGuestAddressModuleAndSizes) {
  const MapRun run = InChild([] {
    gDbgPerfMap.addTranslation(0x7f0000001000ull, 0x800810000000ull, 0x40, 0x800810000100ull, 0x1c, true);
    gDbgPerfMap.addTranslation(0x401000, 0x800810000200ull, 0x123, 0x800810000400ull, 0, false);
    gDbgPerfMap.flushText();
  });
  EXPECT_EQ(run.r.status, 0) << run.r.out;
  // No guest mapping holds these addresses in a test process: the module is "anonymous".
  EXPECT_EQ(run.map,
            "800810000000 40 trace_00007f0000001000_anonymous\n"
            "800810000100 1c trace_00007f0000001000_anonymous_compcode\n"
            "800810000200 123 region_0000000000401000_anonymous\n"
            "800810000400 0 region_0000000000401000_anonymous_compcode\n");
}

// The buffer goes to the file only when fewer than 1024 bytes would remain in it, and then
// whole; the lines keep their order across the write-out.
TEST(DbgPerfMap, BufferIsWrittenOutOnlyNearlyFull) {
  const MapRun run = InChild([] {
    uint32_t writes = 0;
    std::string expected;
    for (uint64_t i = 0; i < 12000; ++i) {
      const uint32_t before = gDbgPerfMap.buffered();
      const off_t fileBefore = lseek(gDbgPerfMap.descriptor(), 0, SEEK_CUR);
      gDbgPerfMap.addTranslation(0x400000 + 16 * i, 0x800810000000ull + 64 * i, 64, 0x900000000000ull + 32 * i, 8, true);
      const off_t fileAfter = lseek(gDbgPerfMap.descriptor(), 0, SEEK_CUR);
      const bool wrote = fileAfter != fileBefore;
      if (wrote != (before + kDbgPerfMapLineLimit > kDbgPerfMapBufferBytes)) {
        printf("write-out at %u bytes: %d\n", before, int(wrote));
        _exit(5);
      }
      if (wrote && fileAfter - fileBefore != off_t(before)) _exit(6);
      writes += wrote;
    }
    if (writes < 2) _exit(7);
    gDbgPerfMap.flushText();
  });
  EXPECT_EQ(run.r.status, 0) << run.r.out;
  // Every line, in order, none cut.
  std::istringstream in(run.map);
  std::string line;
  uint64_t n = 0;
  while (std::getline(in, line)) {
    char want[128];
    const uint64_t i = n / 2;
    if (n % 2 == 0)
      snprintf(want, sizeof want, "%llx 40 trace_%016llx_anonymous", 0x800810000000ull + 64 * i,
               (unsigned long long)(0x400000 + 16 * i));
    else
      snprintf(want, sizeof want, "%llx 8 trace_%016llx_anonymous_compcode",
               0x900000000000ull + 32 * i, (unsigned long long)(0x400000 + 16 * i));
    ASSERT_EQ(line, want) << n;
    ++n;
  }
  EXPECT_EQ(n, 24000u);
}

alignas(8) uint8_t gCode[256];

TEST(DbgPerfMap, CodeFileHoldsBaseAndCodeUpToTheLastNamedByte) {
  for (size_t i = 0; i < sizeof gCode; ++i) gCode[i] = uint8_t(i * 7 + 1);
  const MapRun run = InChild([] {
    gDbgPerfMap.setCodeBase(uintptr_t(gCode));
    gDbgPerfMap.addStub(uintptr_t(gCode), 16, "trampoline");
    gDbgPerfMap.addTranslation(0x401000, uintptr_t(gCode + 64), 40, uintptr_t(gCode + 16), 8, true);
    gDbgPerfMap.dumpCode();
  });
  EXPECT_EQ(run.r.status, 0) << run.r.out;
  ASSERT_EQ(run.code.size(), 8u + 104u);
  uint64_t base;
  memcpy(&base, run.code.data(), 8);
  EXPECT_EQ(base, uintptr_t(gCode));
  EXPECT_EQ(memcmp(run.code.data() + 8, gCode, 104), 0);
  EXPECT_NE(run.r.out.find("\n ***** Please, remove " + CodePath(run.pid) + " when it becomes unneeded *****\n\n"),
            std::string::npos)
      << run.r.out;
}

// After an overflow the map holds only what comes after it: no run of zero bytes where
// the old text was, and no buffered line of removed code.
TEST(DbgPerfMap, OverflowStartsTheMapAgain) {
  const MapRun run = InChild([] {
    gDbgPerfMap.addTranslation(0x401000, 0x800810000000ull, 0x40, 0x800810000100ull, 8, true);
    gDbgPerfMap.flushText();
    gDbgPerfMap.addTranslation(0x402000, 0x800810000200ull, 0x40, 0x800810000300ull, 8, true);
    gDbgPerfMap.cacheOverflow(getpid());
    gDbgPerfMap.addTranslation(0x403000, 0x800810000000ull, 0x20, 0x800810000100ull, 4, true);
    gDbgPerfMap.flushText();
  });
  EXPECT_EQ(run.r.status, 0) << run.r.out;
  EXPECT_EQ(run.map,
            "800810000000 20 trace_0000000000403000_anonymous\n"
            "800810000100 4 trace_0000000000403000_anonymous_compcode\n");
  EXPECT_NE(run.r.out.find(" ***** Translation cache overflow - map file for pid " +
                           std::to_string(run.pid) + " was truncated *****\n"),
            std::string::npos)
      << run.r.out;
}

TEST(DbgPerfMap, SurviveOverflowsCountsOverflows) {
  for (int survive : {0, 1, 2}) {
    const MapRun run = InChild([survive] {
      gOptionInts[OPTION_ID_survive_overflows].value = survive;
      gOptionInts[OPTION_ID_survive_overflows].set = true;
      for (int i = 1; i <= 3; ++i) {
        printf("overflow %d\n", i);
        fflush(stdout);
        gDbgPerfMap.cacheOverflow(getpid());
      }
    });
    // With --survive-overflows=N the (N+1)th overflow stops the run.
    EXPECT_EQ(run.r.status, 1) << survive << run.r.out;
    EXPECT_NE(run.r.out.find("overflow " + std::to_string(survive + 1) + "\n\n ***** Pid " +
                             std::to_string(run.pid) + " can't survive another cache overflow *****\n"),
              std::string::npos)
        << survive << run.r.out;
    EXPECT_EQ(run.r.out.find("overflow " + std::to_string(survive + 2) + "\n"), std::string::npos) << run.r.out;
  }
  // Without the option every overflow is survived.
  const MapRun run = InChild([] {
    gOptionInts[OPTION_ID_survive_overflows].set = false;
    for (int i = 0; i < 5; ++i) gDbgPerfMap.cacheOverflow(getpid());
  });
  EXPECT_EQ(run.r.status, 0) << run.r.out;
}

// The forked child's map starts as a copy of the parent's, under its own pid; what either
// adds later stays in its own file.
TEST(DbgPerfMap, ForkedChildGetsACopyOfTheMap) {
  int childPid = 0;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const MapRun run = InChild([&] {
    gDbgPerfMap.addTranslation(0x401000, 0x800810000000ull, 0x40, 0x800810000100ull, 8, true);
    gDbgPerfMap.prepareFork();
    const pid_t c = fork();
    if (c == 0) {
      gDbgPerfMap.afterFork();
      gDbgPerfMap.addTranslation(0x402000, 0x800810000200ull, 0x10, 0x800810000300ull, 4, true);
      gDbgPerfMap.flushText();
      _exit(0);
    }
    (void)!write(p[1], &c, sizeof c);
    int st = 0;
    waitpid(c, &st, 0);
    gDbgPerfMap.addTranslation(0x403000, 0x800810000400ull, 0x10, 0x800810000500ull, 4, true);
    gDbgPerfMap.flushText();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) _exit(9);
  });
  ASSERT_EQ(read(p[0], &childPid, sizeof childPid), ssize_t(sizeof childPid));
  close(p[0]);
  close(p[1]);
  const std::string child = Slurp(MapPath(childPid));
  unlink(MapPath(childPid).c_str());
  EXPECT_EQ(run.r.status, 0) << run.r.out;
  const std::string first =
      "800810000000 40 trace_0000000000401000_anonymous\n"
      "800810000100 8 trace_0000000000401000_anonymous_compcode\n";
  EXPECT_EQ(run.map, first +
                         "800810000400 10 trace_0000000000403000_anonymous\n"
                         "800810000500 4 trace_0000000000403000_anonymous_compcode\n");
  EXPECT_EQ(child, first +
                       "800810000200 10 trace_0000000000402000_anonymous\n"
                       "800810000300 4 trace_0000000000402000_anonymous_compcode\n");
  EXPECT_NE(run.r.out.find("dbg_PerfMapDumper: prepare for fork(); parent pid == " + std::to_string(run.pid) + "\n"),
            std::string::npos)
      << run.r.out;
  EXPECT_NE(run.r.out.find("dbg_PerfMapDumper: bootstrap after fork(); child pid == " + std::to_string(childPid) + "\n"),
            std::string::npos)
      << run.r.out;
}

alignas(8) uint8_t gStubArea[256];

std::string StubLine(int at, int size) {
  char line[64];
  snprintf(line, sizeof line, "%lx %x trampoline\n", (unsigned long)uintptr_t(gStubArea + at), size);
  return line;
}

// The start-up stubs are made before the map is opened and are never removed: the map opens
// with their lines, and after an overflow they start the new map, with the stubs made
// since. Stubs come through the code cache's stub installation, as at start-up.
TEST(DbgPerfMap, StubLinesOpenTheMapAndOutliveOverflows) {
  static const uint8_t kStub[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  const auto startUp = [] {
    dbg_PerfMapInstallHooks();
    tc_AttachCodeArea(gStubArea, sizeof gStubArea);
    if (tc_InstallCodeStub(kStub, 20) != uintptr_t(gStubArea)) _exit(10);
    if (tc_InstallCodeStub(kStub, 18) != uintptr_t(gStubArea + 20)) _exit(11);
    if (gDbgPerfMap.buffered() != 0) _exit(12);  // nothing is written while the map is off
  };
  const std::string startUpLines = StubLine(0, 0x14) + StubLine(20, 0x12);
  const MapRun plain = InChild(
      [] {
        gDbgPerfMap.addTranslation(0x401000, 0x800810000000ull, 0x40, 0x800810000100ull, 8, true);
        if (tc_InstallCodeStub(kStub, 8) != uintptr_t(gStubArea + 40)) _exit(13);
        gDbgPerfMap.flushText();
      },
      startUp);
  EXPECT_EQ(plain.r.status, 0) << plain.r.out;
  EXPECT_EQ(plain.map, startUpLines +
                           "800810000000 40 trace_0000000000401000_anonymous\n"
                           "800810000100 8 trace_0000000000401000_anonymous_compcode\n" +
                           StubLine(40, 8));

  const MapRun overflowed = InChild(
      [] {
        gDbgPerfMap.addTranslation(0x401000, 0x800810000000ull, 0x40, 0x800810000100ull, 8, true);
        gDbgPerfMap.flushText();
        if (tc_InstallCodeStub(kStub, 8) != uintptr_t(gStubArea + 40)) _exit(13);
        gDbgPerfMap.cacheOverflow(getpid());
        gDbgPerfMap.addTranslation(0x402000, 0x800810000000ull, 0x20, 0x800810000100ull, 4, true);
        gDbgPerfMap.flushText();
      },
      startUp);
  EXPECT_EQ(overflowed.r.status, 0) << overflowed.r.out;
  EXPECT_EQ(overflowed.map, startUpLines + StubLine(40, 8) +
                                "800810000000 20 trace_0000000000402000_anonymous\n"
                                "800810000100 4 trace_0000000000402000_anonymous_compcode\n");
}

// A second run under the same pid (a recycled one) replaces the old files, saying so.
TEST(DbgPerfMap, OldFilesAreReplaced) {
  const MapRun run = InChild([] {
    const std::string map = MapPath(getpid()), code = CodePath(getpid());
    gDbgPerfMap.flush();
    {
      std::ofstream(map) << "stale line\n";
      std::ofstream(code) << "stale";
    }
    if (gDbgPerfMap.enableForTest() != 0) _exit(4);
    gDbgPerfMap.dumpCode();
    gDbgPerfMap.flushText();
  });
  EXPECT_EQ(run.r.status, 0) << run.r.out;
  EXPECT_EQ(run.map, "");
  EXPECT_EQ(run.code.size(), 8u);
  EXPECT_NE(run.r.out.find(" ***** Unlinked previous map " + MapPath(run.pid) + " *****\n"), std::string::npos)
      << run.r.out;
  EXPECT_NE(run.r.out.find(" ***** Unlinked previous code dump file " + CodePath(run.pid) + " *****\n"),
            std::string::npos)
      << run.r.out;
}

}  // namespace
