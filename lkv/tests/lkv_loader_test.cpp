// The guest program loader against ELF fixtures the build writes (lkv_elf_fixtures.cpp):
// every refusal of the executable checks with its errno (the table comes with the
// fixtures), no descriptor left open, a header fuzzer that must never crash, #! scripts and
// chains, set-ID programs, and whole loads in child processes whose image, BSS, brk,
// stack, auxiliary vector, vDSO page and inter-process block are read back.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_fdaccount.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_kuser.h"
#include "lkv/lkv_loader.h"
#include "lkv/lkv_rlimit.h"
#include "lkv/lkv_sysinfo.h"
#include "lkv/lkv_vdso.h"
#include "lkv/lkv_vfs_init.h"
#include "lkv/tests/lkv_zoripc_fixture.h"
#include "lkvbase/lkv_mman.h"
#include "lkvbase/tests/zt_guestmman.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_cpuid.h"
#include "option/option.h"
#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_sys.h"
#include "tests/support/zt_child.h"

namespace {

const std::string kCases = LKV_ELF_CASES;
// The fixtures lie beside the list of cases, so their directory is the list's path up to its last
// slash. It is derived from kCases and has to stay below it, since the strings are initialised in
// the order they are written.
const std::string kFixtures = kCases.substr(0, kCases.rfind('/'));
// Both stay empty until LoaderEnvironment::SetUp has made the temporary directory. gTop holds
// files that tests name by host path; gImage, below it, is the tree the path prefix points at.
std::string gTop, gImage;

// Guest address space of the tests: high enough for the PIE hint, clear of qemu-user's own
// memory (checked before the cases that need it).
constexpr uint64_t kHigh = 0x600000000000ull;
// 64 GB (0x1000000000) below kHigh, which leaves the stack at the top well clear of mappings
// placed downwards from here.
constexpr uint64_t kMmapBase = 0x5ff000000000ull;
// Where the first page of exec_ok is expected; its entry is one page on, which is why several
// tests look for 20001000.
constexpr uint64_t kExecBase = 0x20000000;
// The first page of a position-independent program when randomisation is off and the place is
// free.
constexpr uint64_t kPieHint = 0x555555550000ull;

// Output of a child: written at once, since the child ends without flushing C streams.
__attribute__((format(printf, 1, 2))) void Printf(const char* format, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have had, so a longer text is cut to the
  // 8191 bytes the buffer really holds. An error or an empty text writes nothing.
  if (n > 0) (void)!write(1, buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

void Copy(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  // The stream is a temporary and is closed at the end of this statement, so all the bytes are in
  // the file before the mode changes.
  std::ofstream(to, std::ios::binary) << in.rdbuf();
  chmod(to.c_str(), mode);
}

std::string WriteFile(const std::string& path, const std::string& text, mode_t mode = 0755) {
  std::ofstream(path, std::ios::binary) << text;
  // The mode is set explicitly because a newly created file gets its mode from the umask, and a
  // rewritten one keeps the mode it had from the previous case.
  chmod(path.c_str(), mode);
  return path;
}

// Writes the option record directly, with no command-line parsing. The value is cut to the size of
// the record's buffer.
void SetString(option_StringId id, const std::string& v) {
  gOptionStrings[id].set = true;
  snprintf(gOptionStrings[id].value, sizeof gOptionStrings[id].value, "%s", v.c_str());
}

// Process-wide state shared by all tests of the program: runtime statics, the inter-process block,
// the CPU model, the options and the image tree. Tests that alter this state do it in a child
// process, so the next test finds it as SetUp left it.
class LoaderEnvironment : public zt::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(zt_SetUpRuntimeStatics());
    ASSERT_TRUE(zt_MapZoripcBlock());
    msemx86_SelectCpu(kMsemCpuModelIntel, 1);
    // The thread's limits, unlimited, as start-up leaves them on an unlimited host.
    auto* hs = reinterpret_cast<HostStack_t*>(mman_CurrentHostStack());
    // An existing container is kept; a new one is made just where the thread has none. The
    // stack-size cases later write their soft limit into this container.
    if (hs->rlimits_ == nullptr) hs->rlimits_ = lkv_NewRLimitContainer(nullptr);
    char tmpl[] = "/tmp/lkv_loader_XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // gTop is taken from it afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    gTop = tmpl;
    gImage = gTop + "/img";
    // The empty first entry creates gImage itself; the directories after it could not be created
    // without it.
    for (const char* d : {"", "/lkvld", "/proc", "/etc", "/tmp"}) mkdir((gImage + d).c_str(), 0755);
    Copy(kFixtures + "/interp", gImage + "/lkvld/ld.so", 0755);
    // The same bytes as ld.so but without an execute bit, so a refusal of this file can come from
    // its mode alone.
    Copy(kFixtures + "/interp", gImage + "/lkvld/noexec", 0644);
    Copy(kFixtures + "/bad_magic", gImage + "/lkvld/badelf", 0755);
    Copy(kFixtures + "/exec_ok", gImage + "/lkvld/sh", 0755);
    // With this prefix a guest path such as /lkvld/sh is found as gImage/lkvld/sh, which lets
    // scripts and PT_INTERP name fixed paths although the temporary directory differs in each run.
    SetString(OPTION_ID_path_prefix, gImage);
    gOptionEnums[OPTION_ID_vfs_kind].value = OPTION_VFS_KIND_GUEST_FIRST;
    gOptionBools[OPTION_ID_no_vfs_sanity_checks].value = true;
    gLkvHifdBase = adjustRLimitNoFile(0);
    lkv_VFS::init();
    FreshSpace();
  }
  void TearDown() override {
    // gTop is empty when SetUp stopped at one of its first assertions, and then there is nothing
    // to remove.
    if (!gTop.empty()) (void)!system(("rm -rf " + gTop).c_str());
  }
  // Static so that RunLoad can call it in each child and begin from a layout without the mappings
  // of an earlier load.
  static void FreshSpace() {
    lkv_GuestMman* m = zt_FreshGuestMman(kMmapBase, kHigh, 0, 0x10000);
    // The field counts the other way round from its name: 1 switches randomisation off and 0
    // switches it on, as PositionIndependentPlacement does.
    m->is_aslr_enabled = 1;  // off
  }
};
// Initialising this pointer is what registers the environment; the variable itself is not read
// again.
zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new LoaderEnvironment);

int OpenFdCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// lkv_OpenProgram on a host path: its result, and whether it found a foreign program.
int32_t OpenProgram(const std::string& path, int32_t* foreign) {
  static lkv_LoadContext ctx;
  // The context is static, so it is cleared for each call; otherwise words and images of the
  // program before would still be in it.
  ctx = lkv_LoadContext{};
  ctx.host_path = path.c_str();
  // No descriptor is passed in, so the program is found through host_path.
  ctx.program_fd = -1;
  // Interpreter words occupy the slots from interp_index up to the last one, which is left out.
  // Starting at the last slot therefore means that there are no words yet.
  ctx.interp_index = kLkvInterpArgSlots - 1;
  const int32_t r = lkv_OpenProgram(ctx, foreign);
  // A successful check leaves the record, its headers and its descriptors with the caller. They
  // are given back here so that the tests can compare descriptor counts after each call.
  if (r == 0 && ctx.images != nullptr) {
    close(ctx.images->exe_fd);
    if (ctx.images->interp_fd >= 0) close(ctx.images->interp_fd);
    lkv_FreeElfHeaders(ctx.images->exe);
    lkv_FreeElfHeaders(ctx.images->interp);
    // The record goes back to its pool last, because the descriptors and header pointers above are
    // read from it.
    gAplLoaderPools[1].freeElement(ctx.images);
  }
  return r;
}

TEST(ExecChecks, EveryFixtureGivesItsResult) {
  std::ifstream cases(kCases);
  std::string name;
  int expected;
  int count = 0;
  const int fds = OpenFdCount();
  // Each entry is a fixture name and its expected result, 0 or a negative errno. Reading stops at
  // the end of the list or at the first entry that does not parse.
  while (cases >> name >> expected) {
    int32_t foreign = -1;
    // Records and descriptors come back on every path.
    EXPECT_EQ(OpenProgram(kFixtures + "/" + name, &foreign), expected) << name;
    EXPECT_EQ(foreign, 0) << name;
    EXPECT_EQ(OpenFdCount(), fds) << name;
    ++count;
  }
  // The overlay refusal is also logged.
  zt_ChildResult log = zt_RunChild([] {
    int32_t foreign;
    OpenProgram(kFixtures + "/loads_overlap", &foreign);
  });
  // The whole output is compared, so one more line logged on this path fails the test too.
  EXPECT_EQ(log.out,
            "lkv_VerifyPhdrs: aligned PT_LOAD headers overlay with each other.\n"
            "This may be caused by ELF p_align value being less that page size.\n");
  // Without this lower bound an empty or unreadable list would run the loop zero times and pass.
  EXPECT_GE(count, 40);
}

TEST(ExecChecks, ForeignArchitectures) {
  int32_t foreign = -1;
  EXPECT_EQ(OpenProgram(kFixtures + "/i386", &foreign), 0);
  // A foreign program is reported by result 0 together with the flag, so a caller has to look at
  // both. The refusals below, -8 (ENOEXEC), leave the flag at 0.
  EXPECT_EQ(foreign, 1);
  EXPECT_EQ(OpenProgram(kFixtures + "/i386_noexec", &foreign), -8);
  EXPECT_EQ(foreign, 0);
  EXPECT_EQ(OpenProgram(kFixtures + "/aarch64", &foreign), -8);
  EXPECT_EQ(foreign, 0);
  EXPECT_TRUE(lkv_IsForeignArchElf((kFixtures + "/i386").c_str()));
  EXPECT_FALSE(lkv_IsForeignArchElf((kFixtures + "/i386_noexec").c_str()));
  EXPECT_FALSE(lkv_IsForeignArchElf((kFixtures + "/missing").c_str()));
  EXPECT_EQ(OpenProgram(kFixtures + "/missing", &foreign), -2);
}

// The check's open of the interpreter is handed over: the descriptor names the image's
// interpreter; a program without one gives -1, and a failed check leaves none open.
TEST(ExecChecks, CheckHandsOverTheInterpreter) {
  struct Case {
    const char* name;
    int32_t result;
    bool interp;
  } cases[] = {{"pie_interp_ok", 0, true},      {"exec_ok", 0, false},
               {"pie_ok", 0, false},            {"interp_twice", -22, false},
               {"interp_missing", -2, false},   {"interp_noexec", -13, false}};
  const int fds = OpenFdCount();
  for (const Case& c : cases) {
    const int fd = open((kFixtures + "/" + c.name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.name;
    lkv_ElfHeaders* h = nullptr;
    // Neither a descriptor nor the -1 that means none, so the checks below notice if the call
    // returns without writing it.
    int32_t ifd = -7;
    EXPECT_EQ(lkv_VerifyPhdrs(fd, &h, &ifd), c.result) << c.name;
    EXPECT_EQ(ifd >= 0, c.interp) << c.name;
    if (c.result != 0) {
      EXPECT_EQ(ifd, -1) << c.name;
    }
    if (ifd >= 0) {
      char link[4096];
      const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(ifd)).c_str(), link, sizeof link - 1);
      ASSERT_GT(n, 0) << c.name;
      // readlink does not terminate its result, so the string is built with the returned length.
      // The expected path shows that the prefix was applied to the name in PT_INTERP.
      EXPECT_EQ(std::string(link, size_t(n)), gImage + "/lkvld/ld.so") << c.name;
      close(ifd);
    }
    lkv_FreeElfHeaders(h);
    close(fd);
    EXPECT_EQ(OpenFdCount(), fds) << c.name;
  }
}

// Random changes to the headers of valid files: any result but a crash or a leak.
TEST(ExecChecks, HeaderFuzzNeverCrashes) {
  // The seed is fixed, so a failing round comes back in the next run with the same bytes.
  std::mt19937_64 rng(20261214);
  const std::string path = gTop + "/fuzz";
  const int fds = OpenFdCount();
  int accepted = 0;
  for (const char* base : {"exec_ok", "pie_interp_ok", "pie_ok"}) {
    std::ifstream in(kFixtures + "/" + base, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int i = 0; i < 700; ++i) {
      std::string bytes = good;
      // One to four changes for each file. Seven in eight fall in the first 288 bytes, a 64-byte
      // ELF header and four 56-byte program headers; the others fall in the 16 bytes at 0x800. The
      // fixtures therefore have to be at least 0x810 bytes long.
      const int changes = 1 + int(rng() % 4);
      for (int k = 0; k < changes; ++k) {
        // Mostly the ELF header and program headers, sometimes the PT_INTERP text.
        const size_t at = rng() % 8 == 0 ? 0x800 + rng() % 16 : rng() % (64 + 4 * 56);
        // A third of the changes write 0xff, which makes sizes, offsets and counts very large far
        // more often than evenly spread bytes would.
        bytes[at] = char(rng() % 3 == 0 ? 0xff : rng());
      }
      // One file in sixteen is cut to a random shorter length, possibly zero, so that header reads
      // come up short.
      if (rng() % 16 == 0) bytes.resize(rng() % bytes.size());
      WriteFile(path, bytes);
      int32_t foreign = -1;
      const int32_t r = OpenProgram(path, &foreign);
      ASSERT_LE(r, 0);
      // The kernel's errno results lie between -4095 and -1, so with the check above a pointer or
      // a stray positive value would be caught.
      ASSERT_GE(r, -4095);
      accepted += r == 0;
    }
  }
  EXPECT_EQ(OpenFdCount(), fds);
  // Shows that some changed files pass the checks, so the path that gives back records and
  // descriptors was exercised as well as the refusals.
  EXPECT_GT(accepted, 0);
}

// The result of one script check; words holds the interpreter words in the order the guest sees
// them in argv.
struct ScriptResult {
  int32_t r;
  std::vector<std::string> words;
  bool is_script;
};

// Also checks the descriptor the check leaves open: exactly for a program that is no
// script, the file at path itself, close-on-exec; closed again here.
ScriptResult CheckScript(const std::string& path) {
  static lkv_LoadContext ctx;
  ctx = lkv_LoadContext{};
  ctx.interp_index = kLkvInterpArgSlots - 1;
  uint8_t is_script = 0;
  ScriptResult out;
  // Different from -1, so the last check in this function can tell a descriptor reported as none
  // from one that was not written at all.
  int32_t fd = -2;
  out.r = lkv_CheckScript(path.c_str(), ctx.interp_args, &ctx.interp_index, ctx.line_buffer,
                          &is_script, kLkvScriptDepth, &fd);
  // The check lowers interp_index by one for each word it stores. For "#!/lkvld/sh -e -x" it ends
  // three below the last slot, and this loop reads those three slots upwards.
  for (int32_t i = ctx.interp_index; i < int32_t(kLkvInterpArgSlots - 1); ++i)
    out.words.push_back(ctx.interp_args[i]);
  out.is_script = is_script != 0;
  EXPECT_EQ(fd >= 0, out.r == 0 && !out.is_script) << path << " fd " << fd;
  if (fd >= 0) {
    struct stat held, named;
    EXPECT_EQ(fstat(fd, &held), 0);
    EXPECT_EQ(stat(path.c_str(), &named), 0);
    // Comparing inode and device shows that the descriptor is the file at path, not an interpreter
    // found on the way.
    EXPECT_TRUE(held.st_ino == named.st_ino && held.st_dev == named.st_dev) << path;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << path;
    close(fd);
  } else {
    EXPECT_EQ(fd, -1) << path;
  }
  return out;
}

TEST(ExecChecks, Scripts) {
  using V = std::vector<std::string>;
  const int fds = OpenFdCount();
  // The words of a #! line, each its own argument, blanks of both kinds.
  auto s = CheckScript(WriteFile(gTop + "/s1", "#!/lkvld/sh -e\t-x  \necho\n"));
  EXPECT_EQ(s.r, 0);
  EXPECT_TRUE(s.is_script);
  EXPECT_EQ(s.words, (V{"/lkvld/sh", "-e", "-x"}));
  // A chain of three scripts ending in an ELF program is followed; four is too deep.
  WriteFile(gImage + "/lkvld/c1", "#!/lkvld/sh one\n");
  WriteFile(gImage + "/lkvld/c2", "#!/lkvld/c1 two\n");
  WriteFile(gImage + "/lkvld/c3", "#!/lkvld/c2 three\n");
  s = CheckScript(WriteFile(gTop + "/chain3", "#!/lkvld/c2 top\n"));
  EXPECT_EQ(s.r, 0);
  // Each deeper script puts its words in front. chain3 gives "/lkvld/c2 top", c2 puts "/lkvld/c1
  // two" before it, and c1 puts "/lkvld/sh one" before that. The path of a script thus stays as
  // the argument of the interpreter that runs it.
  EXPECT_EQ(s.words, (V{"/lkvld/sh", "one", "/lkvld/c1", "two", "/lkvld/c2", "top"}));
  EXPECT_EQ(CheckScript(WriteFile(gTop + "/chain4", "#!/lkvld/c3\n")).r, -8);
  // Refusals.
  const struct {
    const char* name;
    std::string text;
    // A std::string with an explicit length, since one case has a NUL inside its text and would be
    // cut there as a C string.
    mode_t mode;
    // The line limit in numbers: "#!/lkvld/sh " is 12 bytes, so 115 letters put the newline at
    // offset 127, the last of 128 bytes, and the script is accepted. With 130 letters it is at
    // offset 142 and the result is -8 (ENOEXEC).
    int32_t r;
  } cases[] = {
      {"no newline in 128 bytes", "#!/lkvld/sh " + std::string(130, 'a') + "\n", 0755, -8},
      {"newline at byte 127", "#!/lkvld/sh " + std::string(115, 'a') + "\n", 0755, 0},
      {"a NUL before the newline", std::string("#!/lkvld/sh\0x\n", 14), 0755, -8},
      {"four bytes", "#!/b", 0755, -8},
      {"five bytes, not a script", "abcde", 0755, 0},
      {"#! alone", "#!   \n", 0755, -8},
      {"not executable", "#!/lkvld/sh\n", 0644, -13},
      {"interpreter missing", "#!/lkvld/none\n", 0755, -2},
      {"interpreter not executable", "#!/lkvld/noexec\n", 0755, -13},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckScript(WriteFile(gTop + "/sc", c.text, c.mode)).r, c.r) << c.name;
  mkdir((gTop + "/adir").c_str(), 0755);
  // A directory is refused with -13 (EACCES) even though its mode has execute bits.
  EXPECT_EQ(CheckScript(gTop + "/adir").r, -13);
  EXPECT_EQ(CheckScript(gTop + "/nothing").r, -2);
  EXPECT_EQ(OpenFdCount(), fds) << "no check leaves a descriptor behind";
}

TEST(ExecChecks, SetIdPrograms) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  const std::string p = gTop + "/suid";
  Copy(kFixtures + "/exec_ok", p, 0755);
  const std::string msg =
      "CorVane itself does not support running SUID or SGID binaries,\n"
      "they must be started using the binfmt_misc wrapper.\n"
      "Please see the user manual for the details.\n";
  const struct {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool refused;
  } cases[] = {
      {"set-uid, owned by the caller", 0, 0, 04755, false},
      {"set-uid, another owner", 65534, 0, 04755, true},
      {"set-gid, another group", 0, 65534, 02755, true},
      {"set-gid, the caller's group", 0, 0, 02755, false},
      {"another owner without set-uid", 65534, 65534, 0755, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chown(p.c_str(), c.uid, c.gid), 0);
    // The mode is set after the owner because chown clears the set-ID bits of an executable file;
    // the other way round, the refused cases would test an ordinary program.
    ASSERT_EQ(chmod(p.c_str(), c.mode), 0);
    // A refusal ends the process instead of returning a result, so each case runs in a child and
    // is judged by its exit status and output.
    zt_ChildResult r = zt_RunChild([&] { Printf("%d\n", CheckScript(p).r); });
    if (c.refused) {
      EXPECT_NE(r.status, 0) << c.name;
      EXPECT_NE(r.out.find(msg), std::string::npos) << c.name << "\n" << r.out;
    } else {
      EXPECT_EQ(r.out, "0\n") << c.name;
    }
  }
  // The test applies to the last file of a chain only.
  ASSERT_EQ(chown(p.c_str(), 65534, 0), 0);
  ASSERT_EQ(chmod(p.c_str(), 04755), 0);
  WriteFile(gImage + "/lkvld/suidsh", "#!/lkvld/sh\n", 04755);
  ASSERT_EQ(chown((gImage + "/lkvld/suidsh").c_str(), 65534, 0), 0);
  // WriteFile has already set this mode, but the chown above takes the set-uid bit away again.
  chmod((gImage + "/lkvld/suidsh").c_str(), 04755);
  zt_ChildResult r = zt_RunChild(
      [&] { Printf("%d\n", CheckScript(WriteFile(gTop + "/tosuid", "#!/lkvld/suidsh\n")).r); });
  EXPECT_EQ(r.out, "0\n");
}

// ---- whole loads ----

// Every auxiliary-vector entry the host gave the test, with AT_RANDOM pointing at known bytes.
const uint8_t kRandom[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
qlibc_AuxvEntry gHostAuxv[3];
const char* gEnvStrings[] = {"A=1", "LONGER=two words", nullptr};

// What lkv_LoadApp hands back: its result, the address to start at and the initial stack pointer.
// The result starts at -1 so that an untouched record does not look like a success.
struct Load {
  int32_t result = -1;
  uint64_t entry = 0, sp = 0;
};

// A child run: options and memory set up as a start-up would, the load, then report().
zt_ChildResult RunLoad(std::vector<std::string> args, const std::function<void()>& setup,
                       const std::function<void(const Load&)>& report, bool host_random = true) {
  return zt_RunChild([&] {
    LoaderEnvironment::FreshSpace();
    // Programs are named by host paths here; the image set up above serves interpreters.
    gOptionStrings[OPTION_ID_path_prefix].set = false;
    gHostAuxv[0] = {LKV_AT_PAGESZ, 4096};
    // Without host randomness this slot holds another type, so the vector keeps its length and has
    // no AT_RANDOM entry.
    gHostAuxv[1] = {host_random ? LKV_AT_RANDOM : LKV_AT_FLAGS, reinterpret_cast<uint64_t>(kRandom)};
    gHostAuxv[2] = {LKV_AT_NULL, 0};
    qlibc_auxv = gHostAuxv;
    qlibc_environ = const_cast<char**>(gEnvStrings);
    static std::vector<std::string> keep;
    static std::vector<char*> argv;
    // The strings are stored first and their addresses taken afterwards, because assigning to keep
    // may move them. Both vectors are static, so the pointers handed to the runtime stay valid
    // until the child ends.
    keep = args;
    argv.clear();
    for (auto& a : keep) argv.push_back(a.data());
    // The terminator is part of the array but not of the count passed on the next line.
    argv.push_back(nullptr);
    lkv_SetGuestCommandLine(int32_t(keep.size()), argv.data());
    // Runs after the defaults are in place and right before the load, so a case can replace any of
    // them. What it prints comes ahead of the report's output.
    if (setup) setup();
    Load l;
    l.result = lkv_LoadApp(&l.entry, &l.sp);
    report(l);
  });
}

// Guest addresses are used directly as host addresses here, so the word must lie in memory that is
// mapped and readable.
uint64_t Word(uint64_t a) { return *reinterpret_cast<const uint64_t*>(a); }
std::string Str(uint64_t a) { return reinterpret_cast<const char*>(a); }

// The stack read back as text: argc, argv, envp, then the auxiliary vector with addresses
// named by what they point at.
std::string DescribeStack(const Load& l) {
  std::ostringstream o;
  o << std::hex;
  uint64_t p = l.sp;
  const uint64_t argc = Word(p);
  o << "aligned " << (l.sp % 16 == 0) << " argc " << argc << " argv";
  for (uint64_t i = 0; i < argc; ++i) o << " " << Str(Word(p += 8));
  // Prints the word that ends argv, which the expected texts show as 0.
  o << " | " << Word(p += 8) << " env";
  while (Word(p += 8) != 0) o << " " << Str(Word(p));
  o << " | auxv";
  const uint64_t vdso = gLkvVdsoBase;
  for (;;) {
    const uint64_t t = Word(p += 8), v = Word(p += 8);
    // Types are printed in decimal and values in hexadecimal, so an expected "6=1000" means a page
    // size of 4096.
    o << " " << std::dec << t << "=" << std::hex;
    // Values that change from run to run are compared here and printed as a name, or as a question
    // mark if they are wrong. That keeps the expected text constant.
    switch (t) {
      case LKV_AT_SYSINFO_EHDR: o << (v == vdso && v != 0 ? "vdso" : "?"); break;
      case LKV_AT_HWCAP: o << (v == msemx86_CpuidLookup(1, 0).edx_ ? "hwcap" : "?"); break;
      case LKV_AT_UID: case LKV_AT_EUID: o << (v == getuid() ? "uid" : "?"); break;
      case LKV_AT_GID: case LKV_AT_EGID: o << (v == getgid() ? "gid" : "?"); break;
      case LKV_AT_EXECFN: o << Str(v); break;
      case LKV_AT_PLATFORM: o << Str(v); break;
      case LKV_AT_RANDOM: o << (memcmp(reinterpret_cast<void*>(v), kRandom, 16) == 0 ? "random" : "?"); break;
      default: o << v;
    }
    if (t == LKV_AT_NULL) break;
  }
  // The copy /proc/self/auxv is made from.
  const uint64_t vector = p - (gLkvSavedAuxv.count * 16 - 8);
  // The loop ends with p at the value word of the last pair, so the vector starts count * 16 - 8
  // bytes before it. For 19 pairs that is 296 bytes back.
  o << " | saved " << std::dec << gLkvSavedAuxv.count << " "
    << (memcmp(reinterpret_cast<void*>(vector), gLkvSavedAuxv.pairs, gLkvSavedAuxv.count * 16) == 0);
  return o.str();
}

const lkv_Vma* VmaAt(uint64_t a) {
  const lkv_Vma* r = gLkvGuestMman.findVma(a);
  // The lookup can return a mapping that begins above the address, so the start is compared before
  // it counts as containing it.
  return r != nullptr && r->start <= a ? r : nullptr;
}

// Whether qemu-user (or anything else) already holds host memory in [a, a + n).
bool HostRangeFree(uint64_t a, uint64_t n) {
  void* p = mmap(reinterpret_cast<void*>(a), n, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // MAP_FIXED_NOREPLACE fails where something is already mapped. Kernels that do not know the flag
  // treat the address as a hint and may map elsewhere, hence the comparison after the unmapping.
  if (p == MAP_FAILED) return false;
  munmap(p, n);
  return p == reinterpret_cast<void*>(a);
}

class LoadApp : public zt::Test {
 protected:
  void SetUp() override {
    // Three ranges are probed: 256 MB below the top for the stack, 1 MB at the hint for
    // position-independent images, and 16 MB below the mmap base for searched placements.
    if (!HostRangeFree(kHigh - 0x10000000, 0x10000000) || !HostRangeFree(kPieHint, 0x100000) ||
        !HostRangeFree(kMmapBase - 0x1000000, 0x1000000))
      GTEST_SKIP() << "the test's guest address range is taken on this host";
  }
};

TEST_F(LoadApp, StaticExecutable) {
  const std::string exe = kFixtures + "/exec_ok";
  zt_ChildResult r = RunLoad({exe, "second arg"}, nullptr, [](const Load& l) {
    std::ostringstream o;
    o << std::hex << "r " << l.result << " entry " << l.entry << "\n" << DescribeStack(l) << "\n";
    // The data page keeps its file bytes up to p_filesz and is zero after them; the BSS
    // pages behind it are mapped and zero; brk starts at the next page.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(kExecBase + 0x3000);
    int bad = 0;
    for (int i = 0x10; i < 0x40; ++i) bad += data[i] != 0x11;
    // The last byte checked is at kExecBase + 0x600f. The next page boundary is kExecBase +
    // 0x7000, the brk expected below.
    for (int i = 0x40; i < 0x3010; ++i) bad += data[i] != 0;
    o << "data " << bad << " brk " << gLkvGuestMman.brk_start_ << " " << gLkvGuestMman.brk_ << " "
      << gLkvGuestMman.brk_reserved_end_ << "\n";
    const lkv_Vma* text = VmaAt(kExecBase);
    const lkv_Vma* bss = VmaAt(kExecBase + 0x5000);
    // Protections are bits: 1 read, 2 write, 4 execute. The expected 5 is read and execute, 3 is
    // read and write, and -1 would mean that no mapping was found.
    o << "text " << (text ? text->prot & 7 : -1) << " bss " << (bss ? bss->prot & 7 : -1) << "\n";
    const lkv_Vma* v = VmaAt(gLkvVdsoBase);
    o << "vdso " << (v ? v->prot & 7 : -1) << " "
      << (memcmp(reinterpret_cast<void*>(gLkvVdsoBase), gLkvVdsoImage.bytes, kLkvVdsoImageSize) == 0)
      << " " << zt_MapsPerms(gLkvVdsoBase) << "\n";
    const uint64_t top = zoripc_OwnBlock()->stack_top_;
    // The end of a mapping is exclusive, so the stack is looked up by its last byte, not by its
    // top.
    const lkv_Vma* st = VmaAt(top - 1);
    o << "stack " << (top == kHigh) << " " << (st ? st->end - st->start : 0) << " "
      << (st ? st->prot & 7 : -1) << " " << (st ? st->flags : 0) << "\n";
    const zoripc_Block* b = zoripc_OwnBlock();
    o << "ipc " << (b->exe_path_ == uint64_t(gLkvExeFullPath)) << " " << gLkvExeFullPath << " "
      << Str(b->args_start_) << " " << b->args_end_ - b->args_start_ << " " << b->args_length_ << " "
      << (b->vdso_ == gLkvVdsoBase) << " " << b->brk_start_ << "\n";
    o << "personality " << gLkvGuestPersonality << "\n";
    Printf("%s", o.str().c_str());
  });
  char real[4096];
  // The inter-process block is expected to hold the resolved path, while argv and AT_EXECFN keep
  // the path as it was given; the two differ if the fixture directory contains a link.
  ASSERT_NE(realpath(exe.c_str(), real), nullptr);
  const std::string argv0 = exe;
  std::ostringstream want;
  // Numbers are in hexadecimal unless marked otherwise. The argument area is exe.size() + 12
  // bytes: the path and its NUL, then the ten letters of "second arg" and theirs. Stack flags 122
  // are private, anonymous and grows-down.
  want << std::hex << "r 0 entry " << kExecBase + 0x1000 << "\n"
       << "aligned 1 argc 2 argv " << exe << " second arg | 0 env A=1 LONGER=two words | auxv "
       << "33=vdso 16=hwcap 6=1000 17=64 3=" << kExecBase + 0x40 << " 4=38 5=3 7=0 8=0 9="
       << kExecBase + 0x1000 << " 11=uid 12=uid 13=gid 14=gid 23=0 31=" << exe
       << " 25=random 15=x86_64 0=0 | saved 19 1\n"
       << "data 0 brk " << kExecBase + 0x7000 << " " << kExecBase + 0x7000 << " " << kExecBase + 0x7000
       << "\n"
       << "text 5 bss 3\n"
       << "vdso 5 1 r-xp\n"
       << "stack 1 800000 3 122\n"
       << "ipc 1 " << real << " " << exe << " " << exe.size() + 12 << " " << exe.size() + 12 << " 1 "
       << kExecBase + 0x7000 << "\n"
       << "personality 0\n";
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, want.str());
}

TEST_F(LoadApp, NoHostRandomGivesEighteenPairs) {
  zt_ChildResult r = RunLoad({kFixtures + "/exec_ok"}, nullptr,
                             [](const Load& l) { Printf("%s\n", DescribeStack(l).c_str()); }, false);
  EXPECT_NE(r.out.find(" 31=" + kFixtures + "/exec_ok 15=x86_64 0=0 | saved 18 1\n"), std::string::npos)
      << r.out;
  // The entry is left out altogether; it is not passed with a null address.
  EXPECT_EQ(r.out.find(" 25="), std::string::npos);
}

TEST_F(LoadApp, StackSizesAndExecutableStacks) {
  auto stack = [](const Load&) {
    const uint64_t top = zoripc_OwnBlock()->stack_top_;
    const lkv_Vma* st = VmaAt(top - 1);
    Printf("%lx %d %x\n", (unsigned long)(st->end - st->start), st->prot & 7, gLkvGuestPersonality);
  };
  auto rlimit = [](uint64_t v) {
    return [v] {
      // Changes the soft limit in the child's own container, so the cases after it do not see it.
      reinterpret_cast<HostStack_t*>(mman_CurrentHostStack())->rlimits_->limits_[kLkvRLimitStack].cur_ = v;
    };
  };
  const struct {
    const char* name;
    std::string exe;
    std::function<void()> setup;
    // Size, protection and personality in hexadecimal. The limit is rounded up to a page and
    // capped at 8 MB: 0x100001 gives 101000, and 16 MB still gives 800000. An option value of 5000
    // gives two pages, 2000. Executable stacks show protection 7 and READ_IMPLIES_EXEC, 400000, in
    // the personality.
    const char* want;
  } cases[] = {
      {"default", "exec_ok", rlimit(~0ull), "800000 3 0\n"},
      {"RLIMIT_STACK 1 MB", "exec_ok", rlimit(0x100000), "100000 3 0\n"},
      {"RLIMIT_STACK 16 MB", "exec_ok", rlimit(0x1000000), "800000 3 0\n"},
      {"RLIMIT_STACK not page sized", "exec_ok", rlimit(0x100001), "101000 3 0\n"},
      {"--stack-size 5000", "exec_ok",
       [] {
         // The whole option record is replaced, so its name is carried over while the value is
         // marked as set.
         gOptionInts[OPTION_ID_stack_size] = {gOptionInts[OPTION_ID_stack_size].name, true, 5000};
       },
       "2000 3 0\n"},
      {"no PT_GNU_STACK", "exec_nostack_hdr", nullptr, "800000 7 400000\n"},
      {"an interpreter with an executable stack", "pie_interp_ok", nullptr, "800000 7 400000\n"},
  };
  for (const auto& c : cases) {
    zt_ChildResult r = RunLoad({kFixtures + "/" + c.exe}, c.setup, stack);
    EXPECT_EQ(r.out, c.want) << c.name;
  }
}

TEST_F(LoadApp, PositionIndependentPlacement) {
  auto where = [](const Load& l) {
    const lkv_Vma* text = gLkvGuestMman.vma_head_;
    Printf("%d %lx %lx %lx\n", l.result, (unsigned long)l.entry, (unsigned long)text->start,
           (unsigned long)gLkvGuestMman.brk_start_);
  };
  // ASLR off: the first page at the fixed hint.
  zt_ChildResult r = RunLoad({kFixtures + "/pie_ok"}, nullptr, where);
  EXPECT_EQ(r.out, "0 555555551000 555555550000 555555557000\n");
  // ASLR on: the hint moves by a multiple of 2 MB below 0x8000000000, by the next number of
  // the runtime's generator (the offset is worked out first, and its range checked free).
  for (uint64_t seed : {1ull, 0x1234567ull, 0xfedcba987ull}) {
    r = RunLoad({kFixtures + "/pie_ok"}, [seed] {
      gLkvGuestMman.is_aslr_enabled = 0;
      // Marked as seeded so that the state assigned next is the one the generator continues from.
      gQlibcRandomSeeded = 1;
      gQlibcRandomState = seed;
      // 18 random bits shifted by 21 give a multiple of 2 MB; the largest, 0x3ffff << 21, is
      // 0x7fffe00000, just below the bound checked later.
      const uint64_t offset = (uint64_t(qlibc_random()) & 0x3ffff) << 21;
      // Drawing the number above advanced the generator, so the state is put back and the loader
      // draws the same one.
      gQlibcRandomState = seed;
      if (!HostRangeFree(kPieHint + offset, 0x10000)) {
        Printf("taken\n");
        _exit(0);
      }
      Printf("offset %lx\n", (unsigned long)offset);
    }, where);
    // The place for this seed is occupied on the host, which says nothing about the loader, so the
    // seed is passed over.
    if (r.out == "taken\n") continue;
    unsigned long offset = 1, entry = 0, start = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "offset %lx\n0 %lx %lx", &offset, &entry, &start), 3) << r.out;
    EXPECT_EQ(offset % 0x200000, 0u);
    EXPECT_LT(offset, 0x8000000000u);
    EXPECT_EQ(start, kPieHint + offset);
    EXPECT_EQ(entry, start + 0x1000);
  }
  // A taken hint: the layout's search places it below the mmap base instead.
  r = RunLoad({kFixtures + "/pie_ok"},
              [] { gLkvGuestMman.addMapping(kPieHint + 0x2000, 0x1000, 3, 0x22, &gLkvGuestMman.anon_file_info_, 0, -1); },
              where);
  unsigned long entry = 0;
  ASSERT_EQ(sscanf(r.out.c_str(), "0 %lx", &entry), 1) << r.out;
  // The mapping added in setup covers the third page of the range the image would take at the
  // hint. That partial overlap is enough to send the whole image to the search, which ends within
  // 1 MB below the mmap base.
  EXPECT_LT(entry, kMmapBase);
  EXPECT_GT(entry, kMmapBase - 0x100000);
}

TEST_F(LoadApp, Interpreter) {
  zt_ChildResult r = RunLoad({kFixtures + "/pie_interp_ok", "x"}, nullptr, [](const Load& l) {
    // AT_BASE is the interpreter's bias; the start is its entry; AT_ENTRY the program's.
    uint64_t p = l.sp + 8 * (Word(l.sp) + 2);
    while (Word(p) != 0) p += 8;
    // p now stands at the null word that ends the environment. It began 8 * (argc + 2) bytes above
    // the stack pointer, past argc, the argument pointers and their null: 32 bytes for the two
    // arguments here.
    uint64_t base = 0, entry = 0, phdr = 0;
    for (p += 8; Word(p) != 0; p += 16) {
      if (Word(p) == LKV_AT_BASE) base = Word(p + 8);
      if (Word(p) == LKV_AT_ENTRY) entry = Word(p + 8);
      if (Word(p) == LKV_AT_PHDR) phdr = Word(p + 8);
    }
    // The start address is printed relative to AT_BASE, so the text does not depend on where the
    // interpreter was placed. Its mapping is looked up before its bytes are read, so a wrong base
    // gives 0 instead of a fault.
    Printf("%d start-base %lx entry %lx phdr %lx interp-mapped %d\n", l.result,
           (unsigned long)(l.entry - base), (unsigned long)entry, (unsigned long)phdr,
           VmaAt(base) != nullptr && memcmp(reinterpret_cast<void*>(base + 0x1000), "\xb8\x3c", 2) == 0);
  });
  EXPECT_EQ(r.out, "0 start-base 1000 entry 555555551000 phdr 555555550040 interp-mapped 1\n");
}

TEST_F(LoadApp, ScriptsGetTheirInterpreterWords) {
  const std::string script = WriteFile(gTop + "/script.sh", "#!/lkvld/sh -e -x\nexit 0\n");
  zt_ChildResult r = RunLoad({script, "a", "b"}, nullptr, [](const Load& l) {
    Printf("%d %lx\n%s\n", l.result, (unsigned long)l.entry, DescribeStack(l).c_str());
  });
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "0 20001000");
  // Six arguments: three words from the #! line, the script's path, then a and b.
  EXPECT_NE(r.out.find("argc 6 argv /lkvld/sh -e -x " + script + " a b | 0 env"), std::string::npos) << r.out;
  // AT_EXECFN names the interpreter that was loaded, not the script.
  EXPECT_NE(r.out.find(" 31=/lkvld/sh "), std::string::npos) << r.out;
}

TEST_F(LoadApp, Failures) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> setup;
    std::string want;  // what the report must contain
  } cases[] = {
      {"no program", {}, nullptr, "lkv_LoadApp: no application to start.\n"},
      {"a refusal", {kFixtures + "/loads_overlap"}, nullptr,
       "lkv_LoadApp: execve() is guaranteed to fail with -22 (EINVAL"},
      {"missing", {gTop + "/none"}, nullptr, "lkv_LoadApp: execve() is guaranteed to fail with -2 (ENOENT"},
      {"foreign without the option", {kFixtures + "/i386"}, nullptr,
       "lkv_LoadApp: Can't execute foreign arch binary. Set '--foreign-zor-binary' option.\n"},
      {"a stack that cannot hold the arguments", {kFixtures + "/exec_ok", std::string(20000, 'a')},
       [] { gOptionInts[OPTION_ID_stack_size] = {gOptionInts[OPTION_ID_stack_size].name, true, 8192}; },
       "lkv_Loader: Failed to create the stack of the main thread."},
  };
  for (const auto& c : cases) {
    // Each of these failures ends the child inside lkv_LoadApp, so this line is not expected in
    // the output; the exit status below confirms it.
    zt_ChildResult r = RunLoad(c.args, c.setup, [](const Load& l) { Printf("returned %d\n", l.result); });
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("zor_Error at lkv_loader"), std::string::npos) << c.name << "\n" << r.out;
  }
  // With --foreign-zor-binary the caller gets -8 and nothing is mapped.
  zt_ChildResult r = RunLoad({kFixtures + "/i386"}, [] { SetString(OPTION_ID_foreign_zor_binary, "/x"); },
                             [](const Load& l) { Printf("returned %d %p\n", l.result, (void*)gLkvGuestMman.vma_head_); });
  // "(nil)" is how glibc prints a null pointer, here the empty list of guest mappings.
  EXPECT_EQ(r.out, "returned -8 (nil)\n");
}

// A program passed as a descriptor is loaded from it without the script check, and the
// descriptor leaves the guest's count.
TEST_F(LoadApp, ProgramDescriptor) {
  for (int32_t count : {5, 0}) {
    // The path does not exist, so a successful load shows that the program came from the
    // descriptor.
    zt_ChildResult r = RunLoad({"/not/a/path/prog"}, [count] {
      const int fd = open((kFixtures + "/exec_ok").c_str(), O_RDONLY);
      gOptionInts[OPTION_ID_program_fd] = {gOptionInts[OPTION_ID_program_fd].name, true, fd};
      *lkv_OpenFdCount() = {count, 1};
    }, [](const Load& l) {
      Printf("%d %lx %d %d\n", l.result, (unsigned long)l.entry, lkv_OpenFdCount()->count_,
             lkv_OpenFdCount()->enabled_);
    });
    // Taking one descriptor from a count of 5 leaves 4 with counting still on. From 0 it gives -1,
    // and the negative count switches counting off.
    EXPECT_EQ(r.out, count == 5 ? "0 20001000 4 1\n" : "0 20001000 -1 0\n");
  }
}

TEST_F(LoadApp, Quirks) {
  // "chrome" gets one more argument; "java" turns strong memory ordering on everywhere.
  const std::string chrome = gTop + "/chrome";
  // The quirk depends on the file name, so the ordinary fixture is copied under that name.
  Copy(kFixtures + "/exec_ok", chrome, 0755);
  zt_ChildResult r = RunLoad({chrome, "a", "b"}, nullptr,
                             [](const Load& l) { Printf("%s\n", DescribeStack(l).c_str()); });
  EXPECT_NE(r.out.find("argc 4 argv " + chrome + " a b --disable-namespace-sandbox | 0"), std::string::npos)
      << r.out;
  const std::string java = gTop + "/java";
  Copy(kFixtures + "/exec_ok", java, 0755);
  r = RunLoad({java}, nullptr, [](const Load&) { Printf("%d\n", option_GetEnumValue(OPTION_ID_smo_mode)); });
  EXPECT_EQ(r.out, "4\n");
  r = RunLoad({kFixtures + "/exec_ok"}, nullptr,
              [](const Load&) { Printf("%d\n", option_GetEnumValue(OPTION_ID_smo_mode)); });
  // The same program under its usual name keeps mode 3, which shows that the 4 above comes from
  // the name java.
  EXPECT_EQ(r.out, "3\n");
}

TEST_F(LoadApp, SecureModeWhenIdsDiffer) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to change the effective group";
  // Just the effective group changes, and just in the child, so real and effective ids differ when
  // the vector is built. With equal ids StaticExecutable expects 0 for the same entry.
  zt_ChildResult r = RunLoad({kFixtures + "/exec_ok"}, [] { (void)!setegid(65534); }, [](const Load& l) {
    uint64_t p = l.sp + 8 * (Word(l.sp) + 2);
    while (Word(p) != 0) p += 8;
    for (p += 8; Word(p) != 0; p += 16)
      if (Word(p) == LKV_AT_SECURE) Printf("secure %lu\n", (unsigned long)Word(p + 8));
  });
  EXPECT_EQ(r.out, "secure 1\n");
}

// The images the guest's code reads, written out for the host-side check (lkv_vdso_check.c).
TEST(Vdso, DumpImages) {
  std::ofstream(LKV_VDSO_DUMP, std::ios::binary)
      .write(reinterpret_cast<const char*>(gLkvVdsoImage.bytes), kLkvVdsoImageSize);
  std::ofstream(LKV_VSYSCALL_DUMP, std::ios::binary)
      .write(reinterpret_cast<const char*>(&gLkvVsyscallCode), sizeof gLkvVsyscallCode);
  // The literal is split after \x7f because the E that follows would otherwise be read as another
  // hexadecimal digit.
  EXPECT_EQ(memcmp(gLkvVdsoImage.bytes, "\x7f" "ELF\x02\x01\x01", 7), 0);
}

// The block decoder's reads of the vsyscall page: the rest of one stub at most.
TEST(Vsyscall, ReadsFollowTheStubs) {
  const struct {
    uint64_t offset;
    size_t n;
    size_t copied;
    int slot;
    // Stubs are 10 bytes long and start 0x400 apart. Offset 0x405 is thus byte 5 of slot 1, and a
    // request for 16 bytes yields the 5 that remain; offset 0x809 yields one.
    int from;
  } cases[] = {
      {0x000, 16, 10, 0, 0}, {0x400, 16, 10, 1, 0}, {0x405, 16, 5, 1, 5}, {0x800, 3, 3, 2, 0},
      {0x809, 15, 1, 2, 9},  {0x000, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    uint8_t buf[16];
    memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(lkv_ReadFromKUserPage(buf, kLkvVsyscallPage + c.offset, c.n), c.copied) << c.offset;
    EXPECT_EQ(memcmp(buf, gLkvVsyscallCode.slot[c.slot] + c.from, c.copied), 0) << c.offset;
    // The buffer was filled with 0xee, so the byte after the copied ones shows whether the read
    // went past the reported length. At most 10 are copied, so the index stays inside the 16.
    EXPECT_EQ(buf[c.copied], 0xee) << c.offset;
  }
  // time: mov rax, 201; syscall; ret
  EXPECT_EQ(memcmp(gLkvVsyscallCode.slot[1], "\x48\xc7\xc0\xc9\0\0\0\x0f\x05\xc3", 10), 0);
  // Addresses in the page but outside a stub: the first byte after one (0x00a, 0x40a), the gaps
  // between them, and the space from 0xc00 on. Each ends the process, hence the child.
  for (uint64_t bad : {0x00aull, 0x100ull, 0x3ffull, 0x40aull, 0xc00ull, 0xfffull}) {
    zt_ChildResult r = zt_RunChild([bad] {
      uint8_t buf[16];
      lkv_ReadFromKUserPage(buf, kLkvVsyscallPage + bad, 16);
    });
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_NE(r.out.find("lkv_ReadFromKUserPage: invalid address of kuser page: " +
                         std::to_string(kLkvVsyscallPage + bad) + "\n"),
              std::string::npos)
        << r.out;
  }
  // Ordinary guest code is copied whole.
  const uint8_t code[4] = {1, 2, 3, 4};
  uint8_t out[4] = {};
  EXPECT_EQ(lkv_ReadFromKUserPage(out, reinterpret_cast<uint64_t>(code), 4), 4u);
  EXPECT_EQ(memcmp(out, code, 4), 0);
}

}  // namespace
