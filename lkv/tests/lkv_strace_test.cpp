// The system-call tracer: whole lines through the dispatcher (real handlers, and a table of
// fake ones where the result must be chosen), the printers against guest memory the test
// lays out, the cuts of a slot and of a line, the signal line, the description table
// against the host kernel's x86-64 numbers, and two threads tracing at once.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "lkv/lkv_strace.h"
#include "lkv/tests/zt_syscall.h"
#include "mman/mman_hoststack.h"
#include "tests/support/zt_block.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

// Traces into a memory file for the life of the object, without the pid prefix unless asked.
struct TraceCapture {
  int fd;
  lkv_StraceConfig saved = gLkvStraceConfig;
  explicit TraceCapture(bool pid = false) {
    zt_SetGuestBounds();
    zt_InstallGuardFaultHandler();
    // Appending, as the set-up opens trace files: lines of threads tracing at once must not
    // overwrite each other at a shared offset.
    fd = int(syscall(SYS_memfd_create, "trace", 0));
    fcntl(fd, F_SETFL, O_APPEND);
    gLkvStraceConfig.enabled_ = true;
    gLkvStraceConfig.print_pid_ = pid;
    gLkvStraceConfig.fd_ = fd;
    gLkvStraceConfig.npatterns_ = 0;
  }
  ~TraceCapture() {
    gLkvStraceConfig = saved;
    close(fd);
  }
  // What was written since the last call.
  std::string take() {
    std::string s;
    char b[8192];
    lseek(fd, 0, SEEK_SET);
    for (long n; (n = read(fd, b, sizeof b)) > 0;) s.append(b, size_t(n));
    ftruncate(fd, 0);
    lseek(fd, 0, SEEK_SET);
    return s;
  }
};

// Handlers that return a chosen result: every number of the real range, and the three of
// the translator's own, so each row prints as it would without the call's side effects.
long gFakeResult = 0;
void FakeHandler() { lkv_SetSyscallResult(gFakeResult); }
struct FakeTable {
  lkv_SyscallHandler low[335];
  lkv_SyscallHandler own[3];
  lkv_SyscallRange ranges[2];
  FakeTable() {
    for (auto& h : low) h = FakeHandler;
    for (auto& h : own) h = FakeHandler;
    ranges[0] = {0, low, 335};
    ranges[1] = {kLkvStraceOwnFirst, own, 3};
  }
};
const FakeTable gFake;

std::string Fake(long result, uint64_t nr, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                 uint64_t a4 = 0, uint64_t a5 = 0) {
  TraceCapture t;
  gFakeResult = result;
  zt_Syscall(nr, a0, a1, a2, a3, a4, a5, gFake.ranges);
  return t.take();
}

uint64_t A(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
std::string ToHex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "%llx", (unsigned long long)v);
  return b;
}

// A page that cannot be read, and the address just below it.
struct Hole {
  char* page;
  Hole() {
    page = static_cast<char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(page + 4096, 4096, PROT_NONE);
  }
  ~Hole() { munmap(page, 8192); }
  char* end() const { return page + 4096; }
};

TEST(StraceLines, RealHandlers) {
  TraceCapture t;
  // read of an empty non-blocking pipe: the buffer prints as an empty quoted string.
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  char buf[16];
  EXPECT_EQ(zt_Sys(0, uint64_t(p[0]), A(buf), sizeof buf), -11);
  EXPECT_EQ(t.take(), "read( " + std::to_string(p[0]) + ", \"\", 16) = -1 EAGAIN (Try again)\n");
  // write prints its buffer at entry with its third argument as the length; read at exit
  // with the result as the length.
  EXPECT_EQ(zt_Sys(1, uint64_t(p[1]), A("a\n\x80"), 3), 3);
  EXPECT_EQ(zt_Sys(0, uint64_t(p[0]), A(buf), sizeof buf), 3);
  EXPECT_EQ(t.take(), "write( " + std::to_string(p[1]) + ", \"a\\n\\80\", 3) = 3\nread( " + std::to_string(p[0]) +
                          ", \"a\\n\\80\", 16) = 3\n");
  close(p[0]);
  close(p[1]);
  // A number in neither range: the out-of-range line and ENOSYS, no handler.
  EXPECT_EQ(zt_Sys(400), -38);
  EXPECT_EQ(t.take(), "unknown syscall 400 [0x190]\n");
  EXPECT_EQ(zt_Sys(0xfffffffe), -38);
  EXPECT_EQ(t.take(), "unknown syscall -2 [0xfffffffe]\n");
}

TEST(StraceLines, PidPrefixAndPatterns) {
  TraceCapture t(true);
  const std::string pid = "[Pid " + std::to_string(HostStack_t::current()->tid_) + "] ";
  gFakeResult = 0;
  zt_Syscall(39, 0, 0, 0, 0, 0, 0, gFake.ranges);
  zt_Syscall(400);
  EXPECT_EQ(t.take(), pid + "getpid( ) = 0\n" + pid + "unknown syscall 400 [0x190]\n");
  // Only the listed rows; out-of-range numbers whatever the list says.
  gLkvStraceConfig.npatterns_ = 2;
  gLkvStraceConfig.pattern_rows_[0] = 0;
  gLkvStraceConfig.pattern_rows_[1] = 1;
  zt_Syscall(39, 0, 0, 0, 0, 0, 0, gFake.ranges);
  zt_Syscall(1, 7, 0, 0, 0, 0, 0, gFake.ranges);
  zt_Syscall(400);
  EXPECT_EQ(t.take(), pid + "write( 7, \"\", 0) = 0\n" + pid + "unknown syscall 400 [0x190]\n");
}

// Rows and the per-call adjustments, with results chosen by the fake handlers.
TEST(StraceLines, RowsAndAdjustments) {
  static const char kPath[] = "/tmp/x";
  uint64_t set = 0x200;
  uint64_t fsbase = 0x7f0011223344;
  const std::string path = "\"/tmp/x\"";
  struct Case {
    long result;
    std::vector<uint64_t> call;
    std::string want;
  };
  const uint64_t p = A(kPath);
  const Case cases[] = {
      // The mode only with O_CREAT.
      {3, {2, p, 0}, "open( " + path + ", 0) = 3\n"},
      {3, {2, p, 0x41, 0644}, "open( " + path + ", O_WRONLY|O_CREAT, R_USR|W_USR|R_GRP|R_OTH) = 3\n"},
      {3, {257, uint64_t(-100), p, 0}, "openat( AT_FDCWD, " + path + ", 0) = 3\n"},
      {3, {257, 5, p, 0x40, 0600}, "openat( 5, " + path + ", O_CREAT, R_USR|W_USR) = 3\n"},
      {-2, {2, p, 0}, "open( " + path + ", 0) = -1 ENOENT (No such file or directory)\n"},
      // arch_prctl: SET prints the new base at entry and keeps it; GET prints the fetched
      // base at exit.
      {0, {158, 0x1002, 0x1234}, "arch_prctl( ARCH_SET_FS, 0x1234) = 0\n"},
      {0, {158, 0x1003, A(&fsbase)}, "arch_prctl( ARCH_GET_FS, [0x7f0011223344]) = 0\n"},
      {0, {158, 0x1002, 0}, "arch_prctl( ARCH_SET_FS, NULL) = 0\n"},
      {0, {158, 0x99, A(&fsbase)}, "arch_prctl( 153, ??" "?) = 0\n"},
      // mremap: the new address only with MREMAP_FIXED.
      {0x1000, {25, 0x1000, 4096, 8192, 1, 0x5000}, "mremap( 0x1000, 4096, 8192, MREMAP_MAYMOVE) = 0x1000\n"},
      {0x5000, {25, 0x1000, 4096, 8192, 3, 0x5000}, "mremap( 0x1000, 4096, 8192, MREMAP_MAYMOVE|MREMAP_FIXED, 0x5000) = 0x5000\n"},
      // The translator's own numbers print six raw registers.
      {-38, {0x420001, 1, uint64_t(-1)}, "doglcall( 0x1(1), 0xffffffffffffffff(-1), 0x0(0), 0x0(0), 0x0(0), 0x0(0)) = -1 ENOSYS (Invalid system call number)\n"},
      // A restarted call: one line per attempt, -512 with no errno name.
      {-512, {0, 3, 0, 5}, "read( 3, \"\", 5) = -1 Unknown error\n"},
      // Does not return: the line goes out before the handler; one that returns after all
      // gets a second line. rt_sigreturn's restored RAX is no error.
      {-2, {59, p, 0, 0}, "execve( " + path + ", NULL, NULL)\nexecve( /*printed*/ ) = -1 ENOENT (No such file or directory)\n"},
      {42, {15}, "rt_sigreturn( )\nrt_sigreturn( /*printed*/ ) = 42\n"},
      {-4, {15}, "rt_sigreturn( )\nrt_sigreturn( /*printed*/ ) = -1 EINTR (Interrupted system call)\n"},
      {0, {231, 3}, "exit_group( 3)\nexit_group( /*printed*/ ) = 0\n"},
      {0, {322, uint64_t(-100), p, 0, 0, 0x1000}, "execveat( AT_FDCWD, " + path + ", NULL, NULL, AT_EMPTY_PATH)\nexecveat( /*printed*/ ) = 0\n"},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> a = c.call;
    a.resize(7);
    EXPECT_EQ(Fake(c.result, a[0], a[1], a[2], a[3], a[4], a[5], a[6]), c.want) << a[0];
  }
  // The signal-set size 8 goes unsaid; any other size shows.
  EXPECT_EQ(Fake(0, 14, 0, A(&set), 0, 8), "rt_sigprocmask( SIG_BLOCK, [SIGUSR1], NULL) = 0\n");
  EXPECT_EQ(Fake(0, 14, 0, A(&set), 0, 16), "rt_sigprocmask( SIG_BLOCK, [SIGUSR1], NULL, 16) = 0\n");
}

// One printer into a fresh 512-byte slot.
std::string Print(uint32_t index, uint64_t value, uint64_t companion = 0, bool at_exit = false) {
  // Guest reads need the guest bounds and the guard's fault handler, whichever test runs first.
  zt_SetGuestBounds();
  zt_InstallGuardFaultHandler();
  char text[kLkvStraceSlot];
  lkv_StraceBuffer b(text, sizeof text);
  b.printf("%s", "");
  gLkvStracePrinters[index](b, value, companion, at_exit);
  EXPECT_EQ(strlen(text), b.full() ? b.capacity_ - 1 : b.pos_) << index;
  return text;
}

TEST(StracePrinters, TableIsFull) {
  for (uint32_t i = 0; i < kLkvStracePrinterCount; ++i) EXPECT_NE(gLkvStracePrinters[i], nullptr) << i;
}

TEST(StracePrinters, Scalars) {
  struct Case {
    uint32_t index;
    uint64_t value, companion;
    const char* want;
  };
  const Case cases[] = {
      {0, 5, 0, ""},
      {1, uint64_t(-2), 0, "0xfffffffffffffffe(-2)"},
      {2, 0x1ffffffffull, 0, "-1"},
      {3, uint64_t(-5), 0, "-5"},
      {4, 0x00000002ffffffffull, 1, "8589934591"},
      {5, 0, 0, "/*must be printed*/"},
      {6, 0, 0, "NULL"},
      {6, 0xabc, 0, "0xabc"},
      {7, 0, 0, "0x0"},
      {8, 0x12, 0, "0x12000"},
      {9, 0, 0, "SIG_DFL"},
      {9, 1, 0, "SIG_IGN"},
      {9, 0x401000, 0, "0x401000"},
      // -100 is AT_FDCWD only for a directory descriptor.
      {10, uint64_t(-100), 0, "-100"},
      {11, uint64_t(-100), 0, "AT_FDCWD"},
      {11, 0xffffff9cull, 0, "AT_FDCWD"},
      {11, 3, 0, "3"},
      {12, 0xffff, 0, "-1"},
      {12, 7, 0, "7"},
      {14, 0xffff, 0, "65535"},
      {14, 0x10000, 0, "65534"},
      {15, 0, 0, "IPC_PRIVATE"},
      {15, 77, 0, "77"},
  };
  for (const Case& c : cases) EXPECT_EQ(Print(c.index, c.value, c.companion), c.want) << c.index;
}

TEST(StracePrinters, PointedScalars) {
  Hole hole;
  const uint16_t id16 = 0xffff;
  const uint32_t u32 = 0xdeadbeef;
  const int64_t i64 = -7;
  const int32_t pair[2] = {3, 4};
  const uint64_t bad = A(hole.end());
  struct Case {
    uint32_t index;
    uint64_t value;
    std::string want;
  };
  const Case cases[] = {
      {13, A(&id16), "[-1]"},   {13, 0, "NULL"},           {13, bad, "0x" + ToHex(bad)},
      {18, A(&u32), "[0xdeadbeef]"}, {18, bad, "0x" + ToHex(bad)},
      {19, A(&i64), "[0xfffffffffffffff9]"}, {20, A(&i64), "[-7]"}, {20, 0, "NULL"},
      {25, A(pair), "[3, 4]"},  {25, 0, "NULL"},           {25, bad - 4, "[...]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Print(c.index, c.value), c.want) << c.index;
}

TEST(StracePrinters, StringsAreEscapedAndCut) {
  Hole hole, hole2;
  // A string that ends exactly at the unreadable page, and one that runs into it.
  char* tail = hole.end() - 4;
  memcpy(tail, "abc", 4);
  char* runs = hole2.end() - 3;
  memcpy(runs, "xyz", 3);
  const std::string long600(600, 'p');
  const std::string long503(503, 'q');
  const std::string long504(504, 'r');
  struct Case {
    uint64_t value;
    std::string want;
  };
  const Case cases[] = {
      {0, "NULL"},
      {A("plain"), "\"plain\""},
      {A(""), "\"\""},
      // A line break or a terminal escape must not reach the trace raw.
      {A("a\nb\x1b[31m\\"), "\"a\\nb\\1B[31m\\\\\""},
      {A(tail), "\"abc\""},
      {A(runs), "\"???\""},
      // The room rule: 503 characters fit before the quote; one more cuts with "...
      {A(long503.c_str()), "\"" + long503 + "\""},
      {A(long504.c_str()), "\"" + std::string(503, 'r') + "\"..."},
      {A(long600.c_str()), "\"" + std::string(503, 'p') + "\"..."},
  };
  for (uint32_t index : {21u, 22u})
    for (const Case& c : cases) EXPECT_EQ(Print(index, c.value), c.want) << index << " " << c.want.substr(0, 20);
}

TEST(StracePrinters, DataBuffer) {
  Hole hole;
  uint8_t all[100];
  for (int i = 0; i < 100; ++i) all[i] = uint8_t(i * 37);
  std::string escaped;
  for (int i = 0; i < 64; ++i) {
    const uint8_t b = all[i];
    char e[8];
    if (b == '\\') snprintf(e, sizeof e, "\\\\");
    else if (b >= 0x20 && b <= 0x7e) snprintf(e, sizeof e, "%c", b);
    else if (b >= 7 && b <= 13) snprintf(e, sizeof e, "\\%c", "abtnvfr"[b - 7]);
    else snprintf(e, sizeof e, "\\%02X", b);
    escaped += e;
  }
  struct Case {
    uint64_t address, length;
    std::string want;
  };
  const Case cases[] = {
      {A("a\n\x80"), 3, "\"a\\n\\80\""},
      {A("\a\b\t\n\v\f\r"), 7, "\"\\a\\b\\t\\n\\v\\f\\r\""},
      {A(all), 0, "\"\""},
      {A(all), 64, "\"" + escaped + "\""},
      {A(all), 100, "\"" + escaped + "\"..."},
      {A(hole.end() - 2), 3, "???"},
      // An error result as the length (a failed read) prints an empty quoted string.
      {A(all), uint64_t(-14), "\"\""},
      {A(all), uint64_t(-4095), "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Print(23, c.address, c.length), c.want) << c.want;
}

TEST(StracePrinters, StringVectors) {
  Hole hole;
  const char* ten[11] = {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", nullptr};
  const char* eight[9] = {"b0", "b1", "b2", "b3", "b4", "b5", "b6", "b7", nullptr};
  const char* two[3] = {"x\ny", "z", nullptr};
  const char* none[1] = {nullptr};
  // The third pointer lies in the unreadable page.
  const char** third = reinterpret_cast<const char**>(hole.end() - 16);
  third[0] = "p";
  third[1] = "q";
  const char* bad_elem[3] = {"ok", hole.end(), nullptr};
  const std::string big(200, 'w');
  const char* bigs[4] = {big.c_str(), big.c_str(), big.c_str(), nullptr};
  struct Case {
    uint64_t value;
    std::string want;
  };
  const Case cases[] = {
      {0, "NULL"},
      {A(none), "[/*0 args*/]"},
      {A(two), "[\"x\\ny\", \"z\"]"},
      {A(eight), "[\"b0\", \"b1\", \"b2\", \"b3\", \"b4\", \"b5\", \"b6\", \"b7\"]"},
      {A(ten), "[\"a0\", \"a1\", \"a2\", \"a3\", \"a4\", \"a5\", \"a6\", \"a7\", ...]"},
      {A(third), "[\"p\", \"q\", ???]"},
      {A(hole.end()), "[???]"},
      {A(bad_elem), "[\"ok\", \"???\"]"},
      // Whole elements only: the third does not fit in what is left of the slot.
      {A(bigs), "[\"" + big + "\", \"" + big + "\", ...]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Print(24, c.value), c.want) << c.want.substr(0, 30);
}

// The printers of structures, sets and arrays at address 0 and beside an unreadable page.
TEST(StraceStructures, NullAndUnreadable) {
  Hole hole;
  const uint64_t bad = A(hole.end());
  const std::string bare = "0x" + ToHex(bad);
  struct Case {
    uint32_t index;
    uint64_t companion;
    std::string at_bad;
  };
  const Case cases[] = {
      {17, 5, bare},      {26, 0, "[?]"},      {27, 0, "[?]"},       {28, 1, "[???]"},
      {29, 1, "[???]"},   {30, 1, "[???]"},    {31, 4, "{...}"},     {32, 1, "[???]"},
      {33, 5, "[...]"},   {92, 0, "{...}"},    {93, 0, "{...}"},     {94, 0, "{...}"},
      {95, 0, "{...}"},   {96, 0, "{...}"},    {97, 0, "{...}"},     {98, 0, "{...}"},
      {99, 0, "{{...}, {...}}"},              {100, 0, "{...}"},    {101, 0, "{{...}, {...}}"},
      {102, 0, "{...}"},  {103, 0, "{...}"},   {104, 0, "{...}"},
      {105, 0, "{it_interval={...}, it_value={...}}"},               {106, 0, "{it_interval={...}, it_value={...}}"},
      {107, 0, "{...}"},  {108, 16, "[?]"},    {109, 0, "{...}"},    {110, 0, "{...}"},
      {111, 0, "{...}"},  {112, 0, "{...}"},   {113, 0, "{...}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Print(c.index, 0, c.companion), "NULL") << c.index;
    EXPECT_EQ(Print(c.index, bad, c.companion), c.at_bad) << c.index;
  }
  // A structure that starts readable and runs into the page is unreadable as a whole.
  EXPECT_EQ(Print(113, bad - 100), "{...}");
  EXPECT_EQ(Print(27, bad - 4), "[?]");
  // The second element of a pair, and an array's element beyond the page.
  uint64_t* two = reinterpret_cast<uint64_t*>(hole.end() - 16);
  two[0] = A("ab");
  two[1] = 2;
  EXPECT_EQ(Print(99, A(two)), "{{" + std::to_string(A("ab")) + ", 2}, {...}}");
  EXPECT_EQ(Print(28, A(two), 2), "[{\"ab\", 2}, ???]");
  // A count of 0 prints the address, not the elements.
  EXPECT_EQ(Print(32, bad, 0), bare);
  EXPECT_EQ(Print(32, 0, 0), "NULL");
}

// No stand-in is left: no index of these printers behaves as the raw hexadecimal one.
TEST(StraceStructures, NoStandIns) {
  static uint8_t zero[512];
  std::vector<uint32_t> indexes = {17};
  for (uint32_t i = 26; i <= 113; ++i)
    if (i != 72) indexes.push_back(i);
  for (uint32_t i : indexes) {
    bool raw = true;
    for (uint64_t v : {uint64_t(0), uint64_t(1), uint64_t(2), uint64_t(0x1000), A(zero)})
      raw = raw && Print(i, v, 1) == "0x" + ToHex(v);
    EXPECT_FALSE(raw) << i;
  }
}

TEST(StraceStructures, WaitStatus) {
  struct Case {
    uint32_t status;
    std::string want;
  };
  const Case cases[] = {
      {3 << 8, "[{WIFEXITED(s) && WEXITSTATUS(s) == 3}]"},
      {0, "[{WIFEXITED(s) && WEXITSTATUS(s) == 0}]"},
      {0x80 | 11, "[{WIFSIGNALED(s) && WTERMSIG(s) == SIGSEGV && WCOREDUMP(s)}]"},
      {15, "[{WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM}]"},
      {64, "[{WIFSIGNALED(s) && WTERMSIG(s) == SIGRT64}]"},
      {(19 << 8) | 0x7f, "[{WIFSTOPPED(s) && WSTOPSIG(s) == SIGSTOP}]"},
      {(0x80 << 16) | (5 << 8) | 0x7f, "[{WIFSTOPPED(s) && WSTOPSIG(s) == SIGTRAP} | 0x800000]"},
      {0x10000 | (1 << 8), "[{WIFEXITED(s) && WEXITSTATUS(s) == 1} | 0x10000]"},
      {0xffff, "[0xffff]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Print(17, A(&c.status), 1234), c.want) << std::hex << c.status;
  // A failed wait4 leaves the status unwritten: the address only.
  const uint32_t s = 0;
  EXPECT_EQ(Print(17, A(&s), uint64_t(-10)), "0x" + ToHex(A(&s)));
}

TEST(StraceStructures, LimitsTimesAndSystem) {
  const uint64_t nofile[2] = {1024, 4 * 1024};
  const uint64_t odd[2] = {1025, 0};
  const uint64_t inf[2] = {~uint64_t(0), ~uint64_t(0)};
  const uint64_t ts[4] = {5, 999999999, 0, 7};
  const int32_t tz[2] = {-60, 1};
  const uint64_t tms[4] = {1, 2, 3, 4};
  uint8_t si[112] = {};
  const uint64_t si64[] = {100, 1, 2, 3, 10, 11, 12, 13, 14, 15};
  memcpy(si, si64, sizeof si64);
  const uint16_t procs = 42;
  memcpy(si + 80, &procs, 2);
  const uint64_t high[2] = {20, 21};
  memcpy(si + 88, high, 16);
  const uint32_t unit = 1;
  memcpy(si + 104, &unit, 4);
  char uts[390] = {};
  strcpy(uts, "Linux");
  memset(uts + 65, 'n', 65);  // a node name that fills its field, no terminator
  char old_uts[45] = "Linux";
  memset(old_uts + 9, 'o', 9);
  uint64_t ru[18] = {1, 2, 3, 4};
  for (int i = 4; i < 18; ++i) ru[i] = uint64_t(i);
  const uint64_t mmap_block[6] = {0, 4096, 3, 0x22, uint64_t(-1), 0};
  struct Case {
    uint32_t index;
    uint64_t value;
    std::string want;
  };
  const Case cases[] = {
      {96, A(nofile), "{rlim_cur=1024, rlim_max=4*1024}"},
      {97, A(odd), "{rlim_cur=1025, rlim_max=0}"},
      {96, A(inf), "{rlim_cur=RLIM_INFINITY, rlim_max=RLIM_INFINITY}"},
      {97, A(inf), "{rlim_cur=RLIM64_INFINITY, rlim_max=RLIM64_INFINITY}"},
      {98, A(ts), "{5, 999999999}"},
      {99, A(ts), "{{5, 999999999}, {0, 7}}"},
      {105, A(ts), "{it_interval={5, 999999999}, it_value={0, 7}}"},
      {102, A(tz), "{ -60, 1 }"},
      {109, A(tms), "{tms_utime=1, tms_stime=2, tms_cutime=3, tms_cstime=4}"},
      {103, A(si), "{uptime=100, loads=[1, 2, 3], totalram=10, freeram=11, sharedram=12, bufferram=13, "
                   "totalswap=14, freeswap=15, procs=42, totalhigh=20, freehigh=21, mem_unit=1}"},
      {92, A(uts), "{sys=\"Linux\", node=\"" + std::string(65, 'n') + "\", ...}"},
      {94, A(old_uts), "{sys=\"Linux\", node=\"ooooooooo\", ...}"},
      {104, A(ru), "{{1, 2}, {3, 4}, ru_maxrss=4, ru_ixrss=5, ru_idrss=6, ru_isrss=7, ru_minflt=8, ru_majflt=9, "
                   "ru_nswap=10, ru_inblock=11, ru_oublock=12, ru_msgsnd=13, ru_msgrcv=14, ru_nsignals=15, "
                   "ru_nvcsw=16, ru_nivcsw=17}"},
      {95, A(mmap_block), "NULL, 4096, PROT_READ|PROT_WRITE, MAP_PRIVATE|MAP_ANONYMOUS, -1, 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Print(c.index, c.value), c.want) << c.index;
}

// x86-64 stat: st_mode at 24, st_size at 48.
TEST(StraceStructures, Stat) {
  auto stat_of = [](uint32_t mode, int64_t size) {
    std::vector<uint8_t> s(144, 0xee);
    memcpy(&s[24], &mode, 4);
    memcpy(&s[48], &size, 8);
    return s;
  };
  const auto file = stat_of(0100644, 10), suid = stat_of(0104755, 10), dir = stat_of(040755, 4096),
             odd = stat_of(0170600, 1), sticky = stat_of(041777, 0);
  EXPECT_EQ(Print(113, A(file.data())), "{st_mode=S_IFREG|0644, st_size=10, ...}");
  EXPECT_EQ(Print(113, A(suid.data())), "{st_mode=S_IFREG|2048|0755, st_size=10, ...}");
  EXPECT_EQ(Print(113, A(dir.data())), "{st_mode=S_IFDIR|0755, st_size=4096, ...}");
  EXPECT_EQ(Print(113, A(sticky.data())), "{st_mode=S_IFDIR|512|0777, st_size=0, ...}");
  EXPECT_EQ(Print(113, A(odd.data())), "{st_mode=61440|0600, st_size=1, ...}");
}

TEST(StraceStructures, SignalsAndActions) {
  const uint64_t int_term = (1ull << 1) | (1ull << 14), none = 0, all = ~uint64_t(0);
  EXPECT_EQ(Print(27, A(&int_term)), "[SIGINT SIGTERM]");
  EXPECT_EQ(Print(26, A(&none)), "[]");
  // All 64 names fit a slot of their own.
  const std::string full = Print(27, A(&all));
  EXPECT_EQ(full.substr(0, 15), "[SIGHUP SIGINT ");
  EXPECT_EQ(full.substr(full.size() - 16), "SIGRT63 SIGRT64]");
  // Inside a sigaction the room runs out: cut with "... " before the bracket.
  const uint64_t act[4] = {0x401000, 0x14000000, 0x402000, all};
  const std::string cut = Print(112, A(act));
  EXPECT_EQ(cut.substr(0, 96), "{sa_handler=0x401000, sa_flags=SA_RESTORER|SA_RESTART, sa_restorer=0x402000, "
                               "sa_mask=[SIGHUP SIG");
  EXPECT_LE(cut.size(), 511u);
  EXPECT_EQ(cut.substr(cut.size() - 6), "... ]}") << cut;
  // The other order (mask second), no flags: "0" after the field name.
  const uint64_t act2[4] = {0, int_term, 0, 0};
  EXPECT_EQ(Print(111, A(act2)), "{sa_handler=NULL, sa_flags=0, sa_restorer=NULL, sa_mask=[SIGINT SIGTERM]}");
  uint8_t ss[24] = {};
  const uint64_t sp = 0x7f0000001000, size = 8192;
  const uint32_t flags = 2;
  memcpy(ss, &sp, 8);
  memcpy(ss + 8, &flags, 4);
  memcpy(ss + 16, &size, 8);
  EXPECT_EQ(Print(110, A(ss)), "{ss_sp=7f0000001000, ss_flags=SS_DISABLE, ss_size=8192}");
  uint8_t ev[64] = {};
  const uint64_t value = 0x1234, fn = 0x401000, attr = 0;
  const int32_t signo = 10, thread = 2, tid_notify = 4, tid = 77;
  memcpy(ev, &value, 8);
  memcpy(ev + 8, &signo, 4);
  memcpy(ev + 12, &thread, 4);
  memcpy(ev + 16, &fn, 8);
  memcpy(ev + 24, &attr, 8);
  EXPECT_EQ(Print(107, A(ev)), "{0x1234, 10, SIGEV_THREAD, {0x401000, NULL}}");
  memcpy(ev + 12, &tid_notify, 4);
  memcpy(ev + 16, &tid, 4);
  EXPECT_EQ(Print(107, A(ev)), "{0x1234, 10, SIGEV_THREAD_ID, {77}}");
  memset(ev + 12, 0, 4);
  EXPECT_EQ(Print(107, A(ev)), "{0x1234, SIGUSR1, SIGEV_SIGNAL, {...}}");
}

TEST(StraceStructures, SocketAddresses) {
  struct Unix {
    uint16_t family;
    char path[108];
  };
  Unix with_nul = {1, "/tmp/sock"}, abstract = {1, "\0name"}, quoted = {1, "a\"\n"};
  uint8_t in[16] = {2, 0, 0, 80, 127, 0, 0, 1};
  uint8_t other[16] = {99, 0};
  const uint32_t length16 = 16;
  struct Case {
    uint64_t address, companion;
    bool at_exit;
    std::string want;
  };
  const Case cases[] = {
      {A(&with_nul), 2 + 10, false, "{sa_family=AF_UNIX, sun_path=\"/tmp/sock\"}"},
      // Without its terminator (SUN_LEN) the path keeps its last character.
      {A(&with_nul), 2 + 9, false, "{sa_family=AF_UNIX, sun_path=\"/tmp/sock\"}"},
      {A(&abstract), 2 + 5, false, "{sa_family=AF_UNIX, sun_path=@\"name\"}"},
      {A(&abstract), 3, false, "{sa_family=AF_UNIX, sun_path=\"\"}"},
      {A(&with_nul), 2, false, "{sa_family=AF_UNIX, [?]}"},
      {A(&with_nul), 1, false, "[?]"},
      // Escaped as strings are: a line break is, a quote is not.
      {A(&quoted), 5, false, "{sa_family=AF_UNIX, sun_path=\"a\"\\n\"}"},
      {A(in), 16, false, "{sa_family=AF_INET, sin_port=htons(80), sin_addr=inet_addr(\"127.0.0.1\")}, 16}"},
      {A(in), 7, false, "{sa_family=AF_INET, [?]}"},
      {A(other), 16, false, "unknown (99)"},
      // At exit the companion is the address of the length.
      {A(in), A(&length16), true, "{sa_family=AF_INET, sin_port=htons(80), sin_addr=inet_addr(\"127.0.0.1\")}, 16}"},
      {A(in), 0, true, "[?]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Print(108, c.address, c.companion, c.at_exit), c.want) << c.want;
  // A path filling all 108 bytes without a terminator is cut at the copy's 110 bytes, and
  // stays inside its copy.
  Unix long_path;
  long_path.family = 1;
  memset(long_path.path, 'p', sizeof long_path.path);
  EXPECT_EQ(Print(108, A(&long_path), sizeof long_path), "{sa_family=AF_UNIX, sun_path=\"" + std::string(108, 'p') + "\"}");
}

TEST(StraceStructures, ArraysAndSets) {
  struct Pollfd {
    int32_t fd;
    int16_t events, revents;
  };
  const Pollfd polls[2] = {{3, 1, 1}, {-1, 0, 0}};
  EXPECT_EQ(Print(32, A(polls), 2, true), "[{fd=3, events=POLLIN, revents=POLLIN}, {fd=4294967295, events=0, revents=0}]");
  struct Iovec {
    uint64_t base, length;
  };
  const Iovec iov[2] = {{A("hello"), 5}, {A("xy"), uint64_t(-14)}};
  EXPECT_EQ(Print(28, A(iov), 2), "[{\"hello\", 5}, {\"\", -14}]");
  EXPECT_EQ(Print(29, A(iov), 1), "[{0x" + ToHex(A("hello")) + ", 5}]");
  const uint16_t sops[6] = {1, uint16_t(-1), 0x1800, 0, 1, 0};
  EXPECT_EQ(Print(30, A(sops), 2), "[{1, -1, SEM_UNDO|IPC_NOWAIT}, {0, 1, 0}]");
  struct Msg {
    int64_t type;
    char text[8];
  };
  const Msg msg = {7, "hi"};
  EXPECT_EQ(Print(31, A(&msg), 2), "{ 7, \"hi\" }");
  EXPECT_EQ(Print(31, A(&msg), uint64_t(-42)), "{ 7, \"\" }");
  uint64_t fds[16] = {};
  fds[0] = 1 | 8;
  EXPECT_EQ(Print(33, A(fds), 5), "[0 3]");
  EXPECT_EQ(Print(33, A(fds), 3), "[0]");
  EXPECT_EQ(Print(33, A(fds), uint64_t(-1)), "[]");
  // All 1024 descriptors: cut with " ..." before the bracket, inside the slot.
  memset(fds, 0xff, sizeof fds);
  const std::string all = Print(33, A(fds), 1024);
  EXPECT_EQ(all.substr(0, 8), "[0 1 2 3");
  EXPECT_EQ(all.substr(all.size() - 5), " ...]");
  EXPECT_LE(all.size(), 511u);
  // Many elements: whole ones only, then "...".
  std::vector<Iovec> many(100, Iovec{A("abcdefgh"), 8});
  const std::string list = Print(28, A(many.data()), many.size());
  EXPECT_EQ(list.substr(list.size() - 6), ", ...]");
  EXPECT_LE(list.size(), 511u);
  EXPECT_EQ((list.size() - 5) % 17, 0u) << list;  // each element is {"abcdefgh", 8} and ", "
}

// A text longer than a slot is cut at 511 characters; a line longer than 4095 characters is
// cut at 4095, its last kept character giving way to the line break.
TEST(StraceCuts, SlotAndLine) {
  const std::string s600(600, 'c');
  char text[kLkvStraceSlot];
  lkv_StraceBuffer b(text, sizeof text);
  EXPECT_EQ(b.printf("%s", s600.c_str()), kLkvStraceSlot);
  EXPECT_EQ(std::string(text), s600.substr(0, 511));
  EXPECT_EQ(b.printf("more"), kLkvStraceSlot);
  // 511 characters and the terminator fill the slot; one more is cut.
  lkv_StraceBuffer fits(text, sizeof text);
  EXPECT_EQ(fits.printf("%s", s600.substr(0, 511).c_str()), 511u);
  lkv_StraceBuffer over(text, sizeof text);
  EXPECT_EQ(over.printf("%s", s600.substr(0, 512).c_str()), kLkvStraceSlot);
  EXPECT_EQ(std::string(text), s600.substr(0, 511));

  TraceCapture t;
  static lkv_StraceRecord r;
  r.config_ = &gLkvStraceConfig;
  r.nargs_ = 6;
  r.mask_ = 0x3f;
  const std::string slot(511, 's');
  snprintf(r.head_, sizeof r.head_, "%s", std::string(511, 'h').c_str());
  for (auto& a : r.arg_text_) snprintf(a, sizeof a, "%s", slot.c_str());
  snprintf(r.tail_, sizeof r.tail_, "%s", (std::string(510, 't') + "\n").c_str());
  r.writeLine();
  std::string line = t.take();
  ASSERT_EQ(line.size(), 4095u);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.substr(0, 511), std::string(511, 'h'));
  EXPECT_EQ(line.find('\n'), 4094u);
  // One character shorter than the line buffer: written whole.
  snprintf(r.tail_, sizeof r.tail_, "%s", (std::string(4095 - 511 - 6 * 511 - 10 - 1, 't') + "\n").c_str());
  r.writeLine();
  line = t.take();
  EXPECT_EQ(line.size(), 4095u);
  EXPECT_EQ(line.substr(4080), std::string(14, 't') + "\n");
  // The hidden arguments leave no separator behind.
  r.nargs_ = 3;
  r.mask_ = 0x3;
  snprintf(r.head_, sizeof r.head_, "f( ");
  snprintf(r.arg_text_[0], 8, "a");
  snprintf(r.arg_text_[1], 8, "b");
  snprintf(r.tail_, sizeof r.tail_, ") = 0\n");
  r.writeLine();
  EXPECT_EQ(t.take(), "f( a, b) = 0\n");
}

TEST(StraceSignals, Lines) {
  TraceCapture t;
  uint8_t info[128];
  auto make = [&](int sig, int code) {
    memset(info, 0, sizeof info);
    memcpy(info, &sig, 4);
    memcpy(info + 8, &code, 4);
  };
  const int pid = 4321, uid = 1000, status = 3;
  make(17, 1);
  memcpy(info + 16, &pid, 4);
  memcpy(info + 20, &uid, 4);
  memcpy(info + 24, &status, 4);
  lkv_StraceSignal(gLkvStraceConfig, info);
  EXPECT_EQ(t.take(), "--- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=4321, si_uid=1000, si_status=3, si_utime=0, si_stime=0} ---\n");
  make(11, 1);
  const uint64_t addr = 0x10;
  memcpy(info + 16, &addr, 8);
  lkv_StraceSignal(gLkvStraceConfig, info);
  EXPECT_EQ(t.take(), "--- SIGSEGV {si_signo=SIGSEGV, si_code=SEGV_MAPERR, si_addr=0x10} ---\n");
  make(34, 0);
  memcpy(info + 16, &pid, 4);
  lkv_StraceSignal(gLkvStraceConfig, info);
  EXPECT_EQ(t.take(), "--- SIGRT34 {si_signo=SIGRT34, si_code=SI_USER, si_pid=4321, si_uid=0} ---\n");
  make(65, -6);
  lkv_StraceSignal(gLkvStraceConfig, info);
  EXPECT_EQ(t.take(), "--- ??? {si_signo=???, si_code=SI_TKILL, si_pid=0, si_uid=0} ---\n");
  make(10, 0x80);
  lkv_StraceSignal(gLkvStraceConfig, info);
  EXPECT_EQ(t.take(), "--- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_KERNEL} ---\n");
  make(5, 77);
  lkv_StraceSignal(gLkvStraceConfig, info);
  EXPECT_EQ(t.take(), "--- SIGTRAP {si_signo=SIGTRAP, si_code=77} ---\n");
  // The names: 0, the classic 31, the real-time range and beyond.
  const std::pair<uint64_t, const char*> names[] = {{0, "SIGPSEUDO"}, {1, "SIGHUP"},   {31, "SIGSYS"},
                                                    {32, "SIGRT32"},  {64, "SIGRT64"}, {65, "???"},
                                                    {uint64_t(-1), "???"}, {(1ull << 32) | 2, "???"}};
  for (const auto& n : names) EXPECT_EQ(Print(72, n.first), n.second) << n.first;
}

// Rows 0-334 carry the host kernel's x86-64 names, except the rows named the tracer's own
// way, listed here.
TEST(StraceTable, RowsMatchTheKernelNumbers) {
  std::map<long, std::string> kernel;
  std::ifstream in(LKV_X86_SYSCALL_NAMES);
  std::string line;
  const std::regex def("#define __NR_([a-z0-9_]+) ([0-9]+)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, def)) kernel[std::stol(m[2])] = m[1];
  }
  ASSERT_GE(kernel.size(), 335u);
  const std::map<std::string, std::string> own = {
      {"stat", "newstat"},           {"fstat", "newfstat"},         {"lstat", "newlstat"},
      {"sendfile", "sendfile64"},    {"umount2", "umount"},         {"_sysctl", "sysctl"},
      {"uselib", "err_syscall134"},  {"get_kernel_syms", "err_syscall177"},
      {"query_module", "err_syscall178"}, {"nfsservctl", "err_syscall180"},
      {"getpmsg", "err_syscall181"}, {"putpmsg", "err_syscall182"}, {"afs_syscall", "err_syscall183"},
      {"tuxcall", "err_syscall184"}, {"security", "err_syscall185"}, {"set_thread_area", "err_syscall205"},
      {"get_thread_area", "err_syscall211"}, {"epoll_ctl_old", "err_syscall214"},
      {"epoll_wait_old", "err_syscall215"}, {"vserver", "err_syscall236"}};
  int renamed = 0;
  for (uint32_t r = 0; r < 335; ++r) {
    ASSERT_TRUE(kernel.count(r)) << r;
    const std::string k = kernel[r];
    const std::string want = own.count(k) ? own.at(k) : k;
    renamed += own.count(k) ? 1 : 0;
    EXPECT_EQ(kLkvStraceSyscalls[r].name_, want) << r;
  }
  EXPECT_EQ(renamed, 20);
  EXPECT_STREQ(kLkvStraceSyscalls[335].name_, "zor_sys0");
  EXPECT_STREQ(kLkvStraceSyscalls[336].name_, "doglcall");
  EXPECT_STREQ(kLkvStraceSyscalls[337].name_, "execve_flags");
  EXPECT_EQ(kLkvStraceSyscalls[338].name_, nullptr);
  // No two rows share a name, so every row can be chosen by name.
  std::set<std::string> names;
  for (uint32_t r = 0; r < kLkvStraceRowCount; ++r) EXPECT_TRUE(names.insert(kLkvStraceSyscalls[r].name_).second) << r;
}

// Two threads tracing at once: every line whole, none interleaved.
struct Writer {
  int out;
  char tag;
};
void WriteMany(void* arg) {
  const Writer* w = static_cast<const Writer*>(arg);
  HostStack_t::current()->tid_ = int32_t(syscall(SYS_gettid));
  char text[40];
  memset(text, w->tag, sizeof text);
  for (int i = 0; i < 300; ++i) zt_Sys(1, uint64_t(w->out), A(text), sizeof text);
}
TEST(StraceThreads, LinesDoNotMix) {
  TraceCapture t(true);
  const int out = open("/dev/null", O_WRONLY);
  ASSERT_GE(out, 0);
  Writer a{out, 'a'}, b{out, 'b'};
  zt_BlockThread ta, tb;
  zt_StartThreadOnBlock(&ta, WriteMany, &a);
  zt_StartThreadOnBlock(&tb, WriteMany, &b);
  zt_JoinThreadOnBlock(&ta);
  zt_JoinThreadOnBlock(&tb);
  close(out);
  const std::string all = t.take();
  const std::regex grammar("\\[Pid [0-9]+\\] write\\( [0-9]+, \"(a{40}|b{40})\", 40\\) = 40");
  std::map<std::string, std::set<char>> tags;  // prefix -> the tags its lines carry
  size_t lines = 0, start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    const std::string l = all.substr(start, nl - start);
    ASSERT_TRUE(std::regex_match(l, grammar)) << l;
    tags[l.substr(0, l.find(']'))].insert(l[l.find('"') + 1]);
  }
  EXPECT_EQ(start, all.size());
  EXPECT_EQ(lines, 600u);
  ASSERT_EQ(tags.size(), 2u);
  for (const auto& e : tags) EXPECT_EQ(e.second.size(), 1u) << e.first;
}

}  // namespace
