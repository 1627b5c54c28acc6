// The file system calls through the dispatcher, against real files under /tmp (qemu-user
// hands the host calls to the host kernel): the open core's descriptor numbers and
// refusals, the flag translation, utmp records, the x86-64 stat layout, the rename
// fallback between the two roots, the /proc links and files in the guest's view, the
// working directory under an emulated root, and the path limits.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "lkv/lkv_rlimit.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_fdaccount.h"
#include "lkv/lkv_filecalls.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_loader.h"
#include "lkv/lkv_vfs_init.h"
#include "lkv/lkv_vfs_walk.h"
#include "lkv/tests/lkv_vfs_fixture.h"
#include "lkv/tests/lkv_zoripc_fixture.h"
#include "lkv/tests/zt_syscall.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_cpuid.h"
#include "option/option.h"
#include "tests/support/zt_child.h"

namespace {

// Start of the runtime's own descriptor area as these tests set it. The cases below take 993 (base
// - 7) to 1000 as refused to the guest and 992 (base - 8) as an ordinary guest number, so a change
// here moves each kHiFdBase - n with it.
constexpr int32_t kHiFdBase = 1000;
constexpr long kAtFdcwd = -100;

// x86-64 numbers and flags.
enum : uint64_t {
  kOpen = 2, kStat = 4, kFstat = 5, kLstat = 6, kAccess = 21, kUtimes = 235, kGetcwd = 79,
  kChdir = 80, kRename = 82, kCreat = 85, kReadlink = 89, kChroot = 161, kMount = 165,
  kUmount2 = 166, kOpenat = 257, kNewfstatat = 262, kFaccessat = 269, kStatx = 332,
  kTruncate = 76, kMkdir = 83, kUnlink = 87,
};
// Written out as the guest passes them, since the host's fcntl.h may give other values:
// O_DIRECTORY is 0x10000 on x86-64 but 0x4000 on arm64. Using the host's macros here would hide a
// missing translation.
constexpr uint64_t kXDirectory = 0x10000, kXNofollow = 0x20000, kXSync = 0x101000,
                   kXLargefile = 0x8000;

// Builds the process-wide state that the tests share, once, before the first of them runs. The
// runtime statics and the zoripc block are asserted, so a failure there ends SetUp before the
// later steps touch anything.
class FilesEnv : public zt::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(zt_SetUpRuntimeStatics());
    ASSERT_TRUE(zt_MapZoripcBlock());
    zt_SetGuestBounds();
    gLkvHifdBase = kHiFdBase;
  }
};
// Registered by a static initialiser, hence before main can start the tests. The framework takes
// ownership of the object, so nothing here deletes it.
zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new FilesEnv);

// Guest pointers are plain host addresses in these tests. The result is a bare number and keeps
// nothing alive: P(at("f")) is good inside the call it is written in, because the temporary string
// lives to the end of that full expression, but not if it is stored for later.
uint64_t P(const void* p) { return reinterpret_cast<uint64_t>(p); }
uint64_t P(const std::string& s) { return reinterpret_cast<uint64_t>(s.c_str()); }

// The guest's view: the host-first identity (no lists) or guest-first over an image.
void UseView(int prio, const std::string& image, const std::string& list) {
  // Each call replaces the whole view, so a test that names an image has to call UseView(0, "",
  // "") again before the image goes away.
  gOptionBools[OPTION_ID_no_vfs_sanity_checks].value = true;
  gLkvSubstitutedFSPaths.fs_image_priority_ = prio;
  snprintf(gLkvPathPrefix, sizeof gLkvPathPrefix, "%s", image.c_str());
  // The previous image's descriptor is closed before the global is overwritten, otherwise each
  // change of view would leak one and shift the lowest free number that several tests compare
  // with.
  if (gLkvImageRootFd >= 0) close(gLkvImageRootFd);
  // O_PATH gives a handle that names the directory for later lookups without opening it for
  // reading. With no image the global is -1, the value the test above treats as nothing to close.
  gLkvImageRootFd = image.empty() ? -1 : open(image.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // create takes a writable buffer, so it gets a copy and not the caller's const string. A failed
  // ASSERT returns from this function but not from the caller, which carries on.
  std::string text = list;
  ASSERT_EQ(lkv_SubstitutedPathsListEntry::create(text.data()), 0);
}

// Reads from the current offset until end of file or an error, and returns what came before it.
// The descriptor stays open and belongs to the caller; a negative one simply yields an empty
// string.
std::string Slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  return s;
}

// Creates the file or truncates an existing one. The stream is a temporary, so it is flushed and
// closed before the function returns and a following open sees the full text.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Gives a test an empty directory of its own and the host-first view without image or list,
// whatever view the test before it left behind.
class Files : public zt::Test {
 protected:
  std::string dir;
  void SetUp() override {
    UseView(0, "", "");
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/lkvfiles.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override {
    // If mkdtemp failed, dir is still empty and the length test keeps rm -rf from running. A real
    // name has 20 characters, "/tmp/lkvfiles." and six more, well over 10.
    if (dir.size() > 10) system(("rm -rf '" + dir + "'").c_str());
  }
  std::string at(const std::string& name) const { return dir + "/" + name; }
};

// ---------------------------------------------------------------------------------------
// The open core.

TEST_F(Files, OpenGetsTheLowestFreeNumberDespiteTheWalk) {
  ASSERT_EQ(mkdir(at("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("a/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("a/b/c").c_str(), 0755), 0);
  WriteFile(at("a/b/c/f"), "x");
  // dup returns the lowest free number, so dup and close together tell which number the next open
  // should get. The path goes through several directories and back with "..", and any descriptor
  // the walk holds while it opens the file would push the result higher.
  const int expect = dup(0);
  close(expect);
  const long fd = zt_Sys(kOpen, P(at("a/b/c/../c/./f")), 0);
  EXPECT_EQ(fd, expect);
  close(int(fd));
}

TEST_F(Files, OpenRefusals) {
  WriteFile(at("f"), "x");
  // Opened before free_fd is measured; in the other order this descriptor would take the very
  // number that has to be free.
  const int file = open(at("f").c_str(), O_RDONLY);
  const int free_fd = dup(0);
  close(free_fd);
  struct Case {
    const char* what;
    int64_t dirfd;
    // Held as a string by value so that the address P(c.path) passes is still good when the loop
    // runs.
    std::string path;
    uint64_t flags;
    long expect;
  } cases[] = {
      {"dirfd is the area's base", kHiFdBase, "f", 0, -EBADF},
      {"dirfd is the area's lowest", kHiFdBase - 7, "f", 0, -EBADF},
      {"dirfd is the lowest free number", free_fd, "f", 0, -EBADF},
      {"dirfd is not open", 700, "f", 0, -EBADF},
      {"dirfd is a file", 0, "x", 0, -ENOTDIR},
      {"/dev/mem", kAtFdcwd, "/dev/mem", 0, -EPERM},
      {"/dev/../dev/mem", kAtFdcwd, "/dev/../dev/mem", 2, -EPERM},
      {"an empty path", kAtFdcwd, "", 0, -ENOENT},
      {"guest O_DIRECTORY on a file", kAtFdcwd, at("f"), kXDirectory, -ENOTDIR},
      {"a missing name", kAtFdcwd, at("missing"), 0, -ENOENT},
  };
  // Row 4 is "dirfd is a file". Its number is known only at run time, so it is patched in by
  // index; a row added above it has to move this index too.
  cases[4].dirfd = file;
  // For the row with the lowest free number, EBADF also pins down an order: were the walk to open
  // a descriptor first, it would get exactly that number, and the guest's dirfd would suddenly
  // name something open.
  for (const Case& c : cases)
    EXPECT_EQ(zt_Sys(kOpenat, uint64_t(c.dirfd), P(c.path), c.flags), c.expect) << c.what;
  // An absolute path leaves the descriptor unread, whether or not it is open.
  for (const int64_t dirfd : {int64_t(free_fd), int64_t(700)}) {
    // The file gets free_fd itself, also when the unread dirfd has that same value. It is closed
    // in the loop so that the second round finds the number free again.
    const long fd = zt_Sys(kOpenat, uint64_t(dirfd), P(at("f")), 0);
    EXPECT_EQ(fd, free_fd) << "dirfd " << dirfd;
    if (fd >= 0) close(int(fd));
  }
  close(file);
}

TEST_F(Files, RuntimeDescriptorsAreInvisibleUnderProcSelfFd) {
  WriteFile(at("f"), "x");
  const int file = open(at("f").c_str(), O_RDONLY);
  // Fills two numbers inside the area and the first one below it with real, open descriptors.
  // ENOENT for the first two can then only come from the runtime hiding them, not from their being
  // closed. dup2 to 1000 needs a soft RLIMIT_NOFILE above 1000.
  ASSERT_EQ(dup2(file, kHiFdBase), kHiFdBase);
  ASSERT_EQ(dup2(file, kHiFdBase - 7), kHiFdBase - 7);
  ASSERT_EQ(dup2(file, kHiFdBase - 8), kHiFdBase - 8);
  for (int n : {kHiFdBase, kHiFdBase - 7})
    EXPECT_EQ(zt_Sys(kOpen, P("/proc/self/fd/" + std::to_string(n)), 0), -ENOENT) << n;
  // 992 is the boundary from the guest's side: one below the lowest hidden number, so it has to
  // open like any other link.
  const long seen = zt_Sys(kOpen, P("/proc/self/fd/" + std::to_string(kHiFdBase - 8)), 0);
  EXPECT_GE(seen, 0) << "the number below the area is the guest's";
  const long own = zt_Sys(kOpen, P("/proc/self/fd/" + std::to_string(file)), 0);
  EXPECT_GE(own, 0);
  EXPECT_EQ(Slurp(int(own)), "x");
  // seen and own may hold a negative error if an expectation failed; close then just fails with
  // EBADF and the real descriptors are still released.
  for (int fd : {int(seen), int(own), kHiFdBase, kHiFdBase - 7, kHiFdBase - 8, file}) close(fd);
}

// Opens with guest bits and asks the host kernel through F_GETFL which flags arrived. Bits that
// F_GETFL cannot show are tested by their effect, such as ELOOP for O_NOFOLLOW on a link.
TEST_F(Files, GuestFlagsReachTheHostTranslated) {
  WriteFile(at("f"), "x");
  ASSERT_EQ(symlink("f", at("lnk").c_str()), 0);
  struct Case {
    const char* what;
    std::string path;
    uint64_t guest;
    long err;       // 0: opens
    int host_bits;  // F_GETFL must show these
  } cases[] = {
      {"O_DIRECTORY", dir, kXDirectory, 0, O_DIRECTORY},
      {"O_NOFOLLOW on a link", at("lnk"), kXNofollow, -ELOOP, 0},
      {"O_NOFOLLOW on a file", at("f"), kXNofollow, 0, 0},
      {"O_SYNC stays O_SYNC", at("f"), kXSync | 1, 0, O_SYNC},
      {"O_DSYNC", at("f"), 0x1000 | 1, 0, O_DSYNC},
      {"O_APPEND|O_NONBLOCK", at("f"), 0x400 | 0x800 | 1, 0, O_APPEND | O_NONBLOCK},
      {"O_LARGEFILE", at("f"), kXLargefile, 0, 0},
      {"an unknown bit is dropped", at("f"), 0x800000, 0, 0},
  };
  for (const Case& c : cases) {
    const long fd = zt_Sys(kOpen, P(c.path), c.guest);
    if (c.err != 0) {
      EXPECT_EQ(fd, c.err) << c.what;
      continue;
    }
    ASSERT_GE(fd, 0) << c.what;
    const int fl = fcntl(int(fd), F_GETFL);
    // The row's bits must be present, but others may be too, since the kernel can add flags of its
    // own such as O_LARGEFILE. A row with 0 here therefore checks just that the open succeeds.
    EXPECT_EQ(fl & c.host_bits, c.host_bits) << c.what << ": " << std::hex << fl;
    // O_SYNC contains the O_DSYNC bit: 0x101000 & 0x1000 is 0x1000. The mask test above would pass
    // even if O_DSYNC had been widened to O_SYNC, so the full O_SYNC pattern is ruled out
    // separately.
    if (c.host_bits == O_DSYNC) {
      EXPECT_NE(fl & O_SYNC, O_SYNC) << c.what;
    }
    close(int(fd));
  }
}

TEST_F(Files, CreatMakesAWriteOnlyTruncatedFile) {
  WriteFile(at("c"), "old contents");
  // The mask is fixed so that the mode of the new file can be foretold: 0666 & ~022 is 0644. It
  // belongs to the whole process, hence the restore further down.
  const mode_t old = umask(022);
  // The file already exists, so 0640 has no effect on it; what counts here is the access mode and
  // the length dropping to 0.
  const long fd = zt_Sys(kCreat, P(at("c")), 0640);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(int(fd), F_GETFL) & O_ACCMODE, O_WRONLY);
  struct stat st;
  ASSERT_EQ(fstat(int(fd), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  close(int(fd));
  const long fresh = zt_Sys(kCreat, P(at("new")), 0666);
  ASSERT_GE(fresh, 0);
  ASSERT_EQ(fstat(int(fresh), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  close(int(fresh));
  umask(old);
  EXPECT_EQ(zt_Sys(kCreat, P(at("missing/x")), 0644), -ENOENT);
}

// With RLIMIT_NOFILE 5 for the guest and five descriptors counted, open and creat fail
// with EMFILE and open nothing; one fewer and they succeed and count.
TEST_F(Files, OpenRespectsTheGuestsDescriptorLimit) {
  WriteFile(at("f"), "x");
  const std::string f = at("f");
  zt_ChildResult r = zt_RunChild([&] {
    // The limit and the account are changed in a child process, so the tests that follow keep the
    // parent's values.
    zt_EnsureRLimits()->limits_[kLkvRLimitNofile] = {5, 5};
    lkv_OpenFdAccount* a = lkv_OpenFdCount();
    a->enabled_ = 1;
    // The count is set by hand and need not match what the child really has open. Five counted
    // under a limit of five means full, so a refusal here comes from the account and not from the
    // host's own limit.
    a->count_ = 5;
    const int next = dup(0);
    close(next);
    printf("open %ld creat %ld\n", zt_Sys(kOpen, P(f), 0), zt_Sys(kCreat, P(f + "2"), 0600));
    // The refusal has to come before the host call: a creat that failed afterwards would already
    // have left the new file in the directory.
    printf("created %d\n", access((f + "2").c_str(), F_OK) == 0);
    a->count_ = 4;
    printf("open is the next number %d, count %d\n", zt_Sys(kOpen, P(f), 0) == next, a->count_);
    // stdout is buffered when it is not a terminal, so the text is pushed out here and does not
    // depend on how the child exits.
    fflush(stdout);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "open -24 creat -24\ncreated 0\nopen is the next number 1, count 5\n");
}

// ---------------------------------------------------------------------------------------
// utmp files.

// A host record with every field set apart.
std::vector<uint8_t> HostUtmp(int k) {
  std::vector<uint8_t> r(kLkvHostUtmpSize);
  // Fills the record so that a field copied from the wrong place shows. Neighbouring bytes differ
  // by 7 modulo 256, and the pattern repeats only after 256 bytes; byte 40 of record 1 is 40 * 7 +
  // 1 = 281, stored as 25.
  for (size_t i = 0; i < r.size(); ++i) r[i] = uint8_t(i * 7 + k);
  // Copies the low n bytes of v, which relies on a little-endian host.
  auto put = [&](size_t off, uint64_t v, size_t n) { memcpy(&r[off], &v, n); };
  put(0, 7, 2);
  put(4, 4242 + k, 4);
  put(332, 0x00010002, 4);
  // The three 64-bit fields have distinct, non-zero upper halves. The guest's fields are 32 bits
  // wide, so the test can tell the low half, 0x33334444 + k, from a copy of the wrong half.
  put(336, 0x1111222233334444ull + k, 8);  // ut_session
  put(344, 0x5555666677778888ull, 8);      // tv_sec
  put(352, 0x99990000aaaabbbbull, 8);      // tv_usec
  return r;
}

// Makes one file the whole utmp list for as long as the object lives. The list points into
// storage, so the object must outlive each open that is to see the entry.
struct UtmpEntry {
  std::vector<char> storage;
  // The entry ends in the name, so the block is larger than the struct by the name's length and
  // its terminating zero.
  explicit UtmpEntry(const std::string& dir, const std::string& name)
      : storage(sizeof(lkv_UtmpPathsListEntry) + name.size() + 1) {
    auto* e = reinterpret_cast<lkv_UtmpPathsListEntry*>(storage.data());
    snprintf(e->dir_, sizeof e->dir_, "%s", dir.c_str());
    memcpy(e->name_, name.c_str(), name.size() + 1);
    e->next_ = e->prev_ = nullptr;
    // Head and tail both point to this entry and its links are null: a list of one, replacing
    // whatever was there.
    gLkvUtmpPaths.head_ = gLkvUtmpPaths.tail_ = e;
  }
  // The destructor's body runs before storage is freed, so the global list does not point at
  // released memory.
  ~UtmpEntry() { gLkvUtmpPaths.head_ = gLkvUtmpPaths.tail_ = nullptr; }
};

TEST_F(Files, UtmpFilesReadAsGuestRecords) {
  std::string host;
  for (int k = 0; k < 2; ++k) {
    auto r = HostUtmp(k);
    host.append(reinterpret_cast<char*>(r.data()), r.size());
  }
  WriteFile(at("utmp"), host);
  // The directory part is given with its trailing slash, the name without one.
  UtmpEntry entry(dir + "/", "utmp");
  const long fd = zt_Sys(kOpen, P(at("utmp")), 0x80000);  // O_CLOEXEC
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(int(fd), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const std::string got = Slurp(int(fd));
  close(int(fd));
  // Both host records must come out, each in the guest's smaller size; a conversion that stopped
  // after the first or kept the host's size fails here.
  ASSERT_EQ(got.size(), 2 * kLkvGuestUtmpSize);
  for (int k = 0; k < 2; ++k) {
    const uint8_t* g = reinterpret_cast<const uint8_t*>(got.data()) + k * kLkvGuestUtmpSize;
    const std::vector<uint8_t> h = HostUtmp(k);
    EXPECT_EQ(memcmp(g, h.data(), 336), 0) << "type, pid, the texts and exit keep their place";
    // From offset 336 on the layouts part: session, seconds and microseconds shrink from 8 to 4
    // bytes and close up at 336, 340 and 344. For k = 1 the session reads 0x33334445.
    uint32_t session, sec, usec;
    memcpy(&session, g + 336, 4);
    memcpy(&sec, g + 340, 4);
    memcpy(&usec, g + 344, 4);
    EXPECT_EQ(session, 0x33334444u + uint32_t(k));
    EXPECT_EQ(sec, 0x77778888u);
    EXPECT_EQ(usec, 0xaaaabbbbu);
    // The 16 address bytes follow directly, moved from 360 in the host record to 348 in the
    // guest's. They end at 364, and the rest of the guest record has to be zero.
    EXPECT_EQ(memcmp(g + 348, h.data() + 360, 16), 0) << "ut_addr_v6";
    for (uint32_t i = 364; i < kLkvGuestUtmpSize; ++i) EXPECT_EQ(g[i], 0) << i;
  }
  EXPECT_EQ(zt_Sys(kOpen, P(at("utmp")), 2), -EPERM) << "O_RDWR";
  EXPECT_EQ(zt_Sys(kOpen, P(at("utmp")), 1), -EPERM) << "O_WRONLY";
  // "other" was never created, so EPERM and not ENOENT shows that the protected target is checked
  // before the old name is looked up.
  EXPECT_EQ(zt_Sys(kRename, P(at("other")), P(at("utmp"))), -EPERM) << "renamed over";
  // One byte past two whole records. The error comes from open itself, so the length has been
  // judged before the guest gets a descriptor.
  WriteFile(at("utmp"), host + "x");
  EXPECT_EQ(zt_Sys(kOpen, P(at("utmp")), 0), -EIO) << "a partial record";
}

// ---------------------------------------------------------------------------------------
// Descriptor kinds.

TEST_F(Files, FdKindsFromTheirLinks) {
  WriteFile(at("f"), "x");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  sigset_t mask;
  // signalfd needs a valid mask, and an empty one is enough to create the descriptor.
  sigemptyset(&mask);
  struct {
    int fd;
    lkv_FdKind kind;
  } cases[] = {
      {open(at("f").c_str(), O_RDONLY), kFdKindFile},
      {p[0], kFdKindPipe},
      {sv[0], kFdKindSocket},
      {eventfd(0, 0), kFdKindEventfd},
      {epoll_create1(0), kFdKindEpoll},
      {inotify_init1(0), kFdKindInotify},
      {signalfd(-1, &mask, 0), kFdKindSignalfd},
      {900, kFdKindUnknown},
  };
  // 900 stands for a number that is not open, so it is the one row with nothing to close. The far
  // ends of the pipe and the socket pair are not in the table and are closed after the loop.
  for (auto& c : cases) {
    EXPECT_EQ(lkv_GetFdKind(c.fd), c.kind) << c.fd;
    if (c.fd != 900) close(c.fd);
  }
  close(p[1]);
  close(sv[1]);
}

// ---------------------------------------------------------------------------------------
// The stat family.

// The guest's 144-byte record against the host's stat of the same file, field by field.
void ExpectGuestStat(const uint8_t* g, const struct stat& h, const char* what) {
  // The fields are copied out with memcpy because g is a byte buffer with no promised alignment.
  auto u64 = [&](int off) {
    uint64_t v;
    memcpy(&v, g + off, 8);
    return v;
  };
  auto u32 = [&](int off) {
    uint32_t v;
    memcpy(&v, g + off, 4);
    return v;
  };
  EXPECT_EQ(u64(0), uint64_t(h.st_dev)) << what;
  EXPECT_EQ(u64(8), uint64_t(h.st_ino)) << what;
  // On x86-64 the link count is 8 bytes wide and stands before the mode; on arm64 the mode is at
  // 16 and a 4-byte count at 20. A record passed through unchanged would fail on these two fields.
  EXPECT_EQ(u64(16), uint64_t(h.st_nlink)) << what;
  EXPECT_EQ(u32(24), uint32_t(h.st_mode)) << what;
  EXPECT_EQ(u32(28), uint32_t(h.st_uid)) << what;
  EXPECT_EQ(u32(32), uint32_t(h.st_gid)) << what;
  // Padding between the group and the device number, which the guest must see as zero.
  EXPECT_EQ(u32(36), 0u) << what;
  EXPECT_EQ(u64(40), uint64_t(h.st_rdev)) << what;
  EXPECT_EQ(u64(48), uint64_t(h.st_size)) << what;
  EXPECT_EQ(int64_t(u64(56)), int64_t(h.st_blksize)) << what;
  EXPECT_EQ(u64(64), uint64_t(h.st_blocks)) << what;
  EXPECT_EQ(u64(72), uint64_t(h.st_atim.tv_sec)) << what;
  EXPECT_EQ(u64(80), uint64_t(h.st_atim.tv_nsec)) << what;
  EXPECT_EQ(u64(88), uint64_t(h.st_mtim.tv_sec)) << what;
  EXPECT_EQ(u64(96), uint64_t(h.st_mtim.tv_nsec)) << what;
  EXPECT_EQ(u64(104), uint64_t(h.st_ctim.tv_sec)) << what;
  EXPECT_EQ(u64(112), uint64_t(h.st_ctim.tv_nsec)) << what;
  // The last 24 bytes are reserved. Callers that fill the buffer with 0xa5 first learn here
  // whether the handler wrote the full 144 bytes.
  for (int i = 120; i < 144; ++i) EXPECT_EQ(g[i], 0) << what << " byte " << i;
}

TEST_F(Files, StatFamilyGivesTheX86Layout) {
  WriteFile(at("f"), "hello");
  // Two more hard links raise the count to 3, which sets the link-count field apart from the usual
  // 1.
  ASSERT_EQ(link(at("f").c_str(), at("f2").c_str()), 0);
  ASSERT_EQ(link(at("f").c_str(), at("f3").c_str()), 0);
  ASSERT_EQ(symlink("f", at("lnk").c_str()), 0);
  const int fd = open(at("f").c_str(), O_RDONLY);
  const int dfd = open(dir.c_str(), O_DIRECTORY);
  // Makes dir the working directory, which is what AT_FDCWD with an empty path refers to in the
  // last row.
  ASSERT_EQ(fchdir(dfd), 0);
  // What the host says right after each call (a walk that follows a link reads it, which
  // changes the link's access time).
  enum Expect { kFile, kLink, kDir, kDev };
  auto host_stat = [&](Expect e, struct stat* st) {
    switch (e) {
      case kFile: return stat(at("f").c_str(), st);
      case kLink: return lstat(at("lnk").c_str(), st);
      case kDir: return stat(dir.c_str(), st);
      default: return stat("/dev/null", st);
    }
  };
  struct Case {
    const char* what;
    uint64_t nr, a0, a1, a2, a3;
    Expect expect;
  };
  uint8_t g[kLkvGuestStatSize];
  // The table stores bare addresses, so these strings need names. P(at("f")) inside a row would
  // point to a temporary already destroyed when the loop runs.
  const std::string f = at("f"), lnk = at("lnk");
  const Case cases[] = {
      {"stat(file)", kStat, P(f), P(g), 0, 0, kFile},
      {"stat(link)", kStat, P(lnk), P(g), 0, 0, kFile},
      {"lstat(link)", kLstat, P(lnk), P(g), 0, 0, kLink},
      {"stat(dir)", kStat, P(dir), P(g), 0, 0, kDir},
      {"stat(/dev/null)", kStat, P("/dev/null"), P(g), 0, 0, kDev},
      {"fstat(fd)", kFstat, uint64_t(fd), P(g), 0, 0, kFile},
      {"newfstatat(dirfd, lnk, NOFOLLOW)", kNewfstatat, uint64_t(dfd), P("lnk"), P(g), 0x100, kLink},
      {"newfstatat(dirfd, lnk, 0)", kNewfstatat, uint64_t(dfd), P("lnk"), P(g), 0, kFile},
      {"newfstatat(fd, \"\", EMPTY_PATH)", kNewfstatat, uint64_t(fd), P(""), P(g), 0x1000, kFile},
      {"newfstatat(AT_FDCWD, \"\", EMPTY_PATH)", kNewfstatat, uint64_t(kAtFdcwd), P(""), P(g), 0x1000, kDir},
  };
  for (const Case& c : cases) {
    // A byte the handler leaves alone keeps 0xa5 and is caught, and nothing from the previous row
    // can pass for an answer.
    memset(g, 0xa5, sizeof g);
    ASSERT_EQ(zt_Sys(c.nr, c.a0, c.a1, c.a2, c.a3), 0) << c.what;
    struct stat h;
    ASSERT_EQ(host_stat(c.expect, &h), 0);
    if (c.expect == kFile) {
      ASSERT_EQ(h.st_nlink, 3u);
    }
    ExpectGuestStat(g, h, c.what);
  }
  EXPECT_EQ(zt_Sys(kFstat, uint64_t(kHiFdBase - 3), P(g)), -EBADF);
  EXPECT_EQ(zt_Sys(kNewfstatat, uint64_t(kHiFdBase), P("x"), P(g), 0), -EBADF);
  // The descriptor is valid, but without the 0x1000 flag an empty path is refused and does not
  // fall back to the descriptor.
  EXPECT_EQ(zt_Sys(kNewfstatat, uint64_t(fd), P(""), P(g), 0), -ENOENT);
  EXPECT_EQ(zt_Sys(kStat, P(""), P(g)), -ENOENT);
  // Address 16 is not mapped. The call has to report EFAULT for a bad result buffer, and in the
  // next line for a bad path, and not fault inside the runtime.
  EXPECT_EQ(zt_Sys(kStat, P(f), 16), -EFAULT);
  EXPECT_EQ(zt_Sys(kStat, 16, P(g)), -EFAULT);
  EXPECT_EQ(zt_Sys(kStatx, uint64_t(kAtFdcwd), P(f), 0, 0x7ff, 0), -EFAULT);
  uint8_t stx[256];
  EXPECT_EQ(zt_Sys(kStatx, uint64_t(kAtFdcwd), P(f), 0, 0x7ff, P(stx)), 0);
  uint64_t size;
  // struct statx has the same layout on all architectures, with the size at offset 40; "hello"
  // makes it 5.
  memcpy(&size, stx + 40, 8);
  EXPECT_EQ(size, 5u);
  close(fd);
  close(dfd);
  // TearDown removes the directory. Staying in it would leave the process with a deleted working
  // directory, where getcwd fails for the tests that follow.
  chdir("/");
}

// stat and lstat through the walk's tree: what the host says of the reference's directory
// and name, for plain paths, missing names and directories, a file taken for a directory,
// links on the way and last (re-rooted, dangling, looping, chained past the limit) and the
// substituted entries, in both modes.
TEST_F(Files, StatsAgreeWithTheReference) {
  // The expected answer is computed in two steps: the reference resolver yields a host directory
  // and a last name, or an error, and the host's own stat or lstat of that pair supplies the
  // record or the final errno. The dispatcher must match both.
  zt_VfsFixture fx;
  ASSERT_TRUE(fx.make());
  const char* const kPaths[] = {
      "/d/file",    "/d/missing", "/d/missing/x", "/d/file/x",  "/d/sub/deep", "/rel/deep",
      "/abs/deep",  "/filelink",  "/dangling",    "/loopy",     "/chain/l0",   "/chain/m0",
      "/hostetc",   "/h/both/x",  "/h/lnk/file",  "/h/imgonly/x", "/f.txt",    "/sx/in/f",
  };
  uint8_t g[kLkvGuestStatSize];
  for (int prio : {1, 0}) {
    UseView(prio, fx.image, (prio == 1 ? "/proc/\n" : "") + fx.dirEntryList());
    zt_VfsRef ref;
    ref.prio = prio;
    ref.image = fx.image;
    // These entries restate for the reference what the text list tells the runtime. The two must
    // name the same paths, /proc/ in guest-first mode included, or the comparison is between
    // different views.
    ref.dir_entries = {fx.g + "/h/", fx.g + "/h/n/"};
    if (prio == 1) ref.dir_entries.push_back("/proc/");
    ref.file_entries = {fx.g + "/f.txt"};
    for (const char* tail : kPaths) {
      const std::string path = fx.g + tail;
      for (const bool follow : {true, false}) {
        const zt_VfsRef::Result want =
            ref.resolve(zt_VfsRef::Split(fx.g), path, follow ? kLkvLookupFollow : 0, false);
        struct stat h;
        // An error from the resolver stands as it is. Otherwise the host's stat can still fail on
        // the last name, for instance because it is missing, and then its errno becomes the
        // expected one.
        int err = want.err;
        if (err == 0) {
          const std::string host = want.handle + "/" + want.name;
          err = (follow ? stat(host.c_str(), &h) : lstat(host.c_str(), &h)) == 0 ? 0 : errno;
        }
        const std::string what = std::string(prio == 1 ? "guest-first " : "host-first ") +
                                 (follow ? "stat " : "lstat ") + path;
        const long r = zt_Sys(follow ? kStat : kLstat, P(path), P(g));
        EXPECT_EQ(r, -long(err)) << what;
        // The records are compared when both sides succeeded; otherwise h may be unset and g may
        // still hold an earlier path's answer.
        if (r == 0 && err == 0) ExpectGuestStat(g, h, what.c_str());
      }
    }
  }
  // The view is reset first because its image descriptor and list refer to the tree that is
  // removed next.
  UseView(0, "", "");
  fx.remove();
}

// The path limits: A (stat, readlink, open) allows 4095 characters, B (utimes, rename,
// access, truncate) 4096; the boundary itself and both sides.
TEST_F(Files, PathLimitsAAndB) {
  WriteFile(at("f"), "x");
  ASSERT_EQ(symlink("f", at("lnk").c_str()), 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // Pads a relative name to exactly n characters without changing what it names. For "f" and 4095
  // that is 2047 times "./" and the name; for 4096 one character is left over and is filled with
  // an extra slash.
  auto of_length = [](size_t n, const std::string& target) {
    std::string s;
    while (s.size() + 2 + target.size() <= n) s += "./";
    while (s.size() + target.size() < n) s += "/";
    return s + target;
  };
  uint8_t g[kLkvGuestStatSize];
  char buf[16];
  struct Case {
    const char* what;
    uint64_t nr;
    const char* target;
    int limit;  // characters allowed
  } cases[] = {
      {"stat", kStat, "f", 4095},       {"readlink", kReadlink, "lnk", 4095},
      {"open", kOpen, "f", 4095},       {"utimes", kUtimes, "f", 4096},
      {"access", kAccess, "f", 4096},   {"truncate", kTruncate, "f", 4096},
  };
  for (const Case& c : cases) {
    for (size_t n : {size_t(4095), size_t(4096), size_t(4097)}) {
      const std::string path = of_length(n, c.target);
      ASSERT_EQ(path.size(), n);
      // The calls take different second arguments, so each shape is spelled out. truncate gets
      // length 1 so that it works on the file without removing it; a good readlink returns 1, the
      // length of "f".
      long r;
      if (c.nr == kStat) r = zt_Sys(kStat, P(path), P(g));
      else if (c.nr == kReadlink) r = zt_Sys(kReadlink, P(path), P(buf), sizeof buf);
      else if (c.nr == kOpen) r = zt_Sys(kOpen, P(path), 0);
      else if (c.nr == kTruncate) r = zt_Sys(kTruncate, P(path), 1);
      else r = zt_Sys(c.nr, P(path), 0);
      // With limit 4095, the first length passes and the other two fail; with 4096, only 4097
      // fails. ENAMETOOLONG has to come from the runtime's own limit, as the padded name itself is
      // valid at any length.
      if (n <= size_t(c.limit)) {
        EXPECT_GE(r, 0) << c.what << " " << n;
      } else {
        EXPECT_EQ(r, -ENAMETOOLONG) << c.what << " " << n;
      }
      if (c.nr == kOpen && r >= 0) close(int(r));
    }
  }
  // This rename really moves f to g, so the next line's old name exists and its single extra
  // character is the reason for the refusal.
  const std::string long_old = of_length(4096, "f");
  EXPECT_EQ(zt_Sys(kRename, P(long_old), P("g")), 0) << "rename is B";
  EXPECT_EQ(zt_Sys(kRename, P(of_length(4097, "g")), P("f")), -ENAMETOOLONG);
  chdir("/");
}

TEST_F(Files, NameCallsAndTheirErrors) {
  WriteFile(at("f"), "hello");
  ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
  // The table uses relative names, which the calls resolve from here.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  struct Case {
    const char* what;
    uint64_t nr;
    const char* a;
    uint64_t b;
    long expect;
  } cases[] = {
      {"mkdir e/", kMkdir, "e/", 0755, 0},
      {"mkdir e again", kMkdir, "e", 0755, -EEXIST},
      {"mkdir missing/x", kMkdir, "missing/x", 0755, -ENOENT},
      {"unlink d", kUnlink, "d", 0, -EISDIR},
      {"unlink f/", kUnlink, "f/", 0, -ENOTDIR},
      {"truncate f to 2", kTruncate, "f", 2, 0},
      {"truncate d", kTruncate, "d", 0, -EISDIR},
      {"access f with mode 8", kAccess, "f", 8, -EINVAL},
      {"access f R_OK", kAccess, "f", 4, 0},
      {"chdir f", kChdir, "f", 0, -ENOTDIR},
      {"chdir \"\"", kChdir, "", 0, -ENOENT},
  };
  // The rows depend on their order: "mkdir e again" needs the directory made by the row before it,
  // and the truncate to 2 gives the size checked below.
  for (const Case& c : cases) EXPECT_EQ(zt_Sys(c.nr, P(c.a), c.b), c.expect) << c.what;
  struct stat st;
  ASSERT_EQ(stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2);
  EXPECT_EQ(zt_Sys(kFaccessat, uint64_t(kHiFdBase), P("f"), 0), -EBADF);
  // The valid access bits are 4, 2 and 1; 8 lies outside them and is refused although the file
  // exists.
  EXPECT_EQ(zt_Sys(kFaccessat, uint64_t(kAtFdcwd), P("f"), 8), -EINVAL);
  EXPECT_EQ(zt_Sys(kAccess, P("/proc/self/ns/net"), 0), 0) << "the link itself is checked";
  EXPECT_EQ(zt_Sys(kMount, 0, P(dir), 0, 0, 0), -EINVAL);
  EXPECT_EQ(zt_Sys(88 /* symlink */, 16, P("s")), -EFAULT) << "the target is passed as it is";
  EXPECT_EQ(zt_Sys(kUmount2, 0, 0), -EFAULT);
  chdir("/");
}

// ---------------------------------------------------------------------------------------
// rename between the two roots.

// An old name that cannot be read through (its contents fail half-way) leaves the target
// as it was and no temporary file behind.
TEST_F(Files, RenameByCopyKeepsTheTargetWhenTheCopyFails) {
  WriteFile(at("target"), "precious");
  const int d = open(dir.c_str(), O_DIRECTORY);
  // Reading /proc/self/mem starts at address 0, where nothing is normally mapped, so the file
  // opens but its first read fails. That is a copy that breaks down after it has begun.
  const int proc = open("/proc/self", O_DIRECTORY);
  // EXDEV is what a plain rename between file systems gives, so each way the copy can fail looks
  // to the caller like a rename that could not cross.
  EXPECT_EQ(lkv_RenameByCopy(proc, "mem", d, "target"), -EXDEV);
  EXPECT_EQ(zt_ReadFileText(at("target")), "precious");
  // The link points to the target itself: following it would copy the file onto its own name.
  ASSERT_EQ(symlink("target", at("lnk").c_str()), 0);
  EXPECT_EQ(lkv_RenameByCopy(d, "lnk", d, "target"), -EXDEV) << "links are not copied";
  EXPECT_EQ(lkv_RenameByCopy(d, "missing", d, "target"), -EXDEV);
  EXPECT_EQ(zt_ReadFileText(at("target")), "precious");
  // Only the two names are left.
  DIR* dd = opendir(dir.c_str());
  std::vector<std::string> names;
  // Skips "." and ".." but keeps longer names with a leading dot, so that a hidden temporary file
  // left by a failed copy would show up in the list.
  while (dirent* e = readdir(dd))
    if (e->d_name[0] != '.' || strlen(e->d_name) > 2) names.push_back(e->d_name);
  closedir(dd);
  // readdir returns names in no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lnk", "target"}));
  close(proc);
  close(d);
}

TEST_F(Files, RenameByCopyReplacesTheTargetAndKeepsTheOwner) {
  WriteFile(at("old"), "fresh contents");
  WriteFile(at("target"), "stale");
  ASSERT_EQ(chmod(at("old").c_str(), 0640), 0);
  // Giving a file to another user needs privilege, so the owner is checked when the test runs as
  // root and the contents and mode in either case.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(at("old").c_str(), 1234, 5678), 0);
  }
  const int d = open(dir.c_str(), O_DIRECTORY);
  EXPECT_EQ(lkv_RenameByCopy(d, "old", d, "target"), 0);
  EXPECT_EQ(zt_ReadFileText(at("target")), "fresh contents");
  EXPECT_NE(access(at("old").c_str(), F_OK), 0) << "the old name goes";
  struct stat st;
  ASSERT_EQ(stat(at("target").c_str(), &st), 0);
  // umask returns the previous mask, which was in force during the copy, and the expected mode is
  // what remains of 0640 under it: 0640 with a mask of 022, 0600 with 077.
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~uint32_t(umask(022)));
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  close(d);
}

// The handler's fallback for real: a file of the image renamed onto a substituted file of
// the same guest directory that the host serves, on another file system.
TEST_F(Files, RenameAcrossTheRootsFallsBackToCopying) {
  char t[] = "/dev/shm/lkvimg.XXXXXX";
  if (mkdtemp(t) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const std::string image = t;
  struct stat a, b;
  ASSERT_EQ(stat(image.c_str(), &a), 0);
  ASSERT_EQ(stat(dir.c_str(), &b), 0);
  // On a single file system the host's rename would succeed and the copy would not be exercised,
  // so the test is skipped. The image lies outside dir, where TearDown does not reach, and is
  // removed by hand.
  if (a.st_dev == b.st_dev) {
    system(("rm -rf '" + image + "'").c_str());
    GTEST_SKIP() << "/dev/shm and /tmp are one file system here";
  }
  // Mirrors dir inside the image, so one guest directory exists in both roots.
  ASSERT_EQ(system(("mkdir -p '" + image + dir + "'").c_str()), 0);
  WriteFile(image + dir + "/new", "from the image");
  WriteFile(at("conf"), "host copy");
  // Guest-first with one substituted file: "conf" comes from the host, while its neighbour "new"
  // is found in the image. The rename therefore has its two ends on different file systems
  // although the guest sees one directory.
  UseView(1, image, dir + "/conf\n");
  EXPECT_EQ(zt_Sys(kRename, P(at("new")), P(at("conf"))), 0);
  EXPECT_EQ(zt_ReadFileText(at("conf")), "from the image");
  EXPECT_NE(access((image + dir + "/new").c_str(), F_OK), 0);
  UseView(0, "", "");
  system(("rm -rf '" + image + "'").c_str());
}

// ---------------------------------------------------------------------------------------
// /proc links and files, the working directory.

class ProcView : public Files {
 protected:
  std::string image;
  // Members and not locals, because the block stores their addresses and reads them while the test
  // body runs.
  char exe_path[4096] = {};
  char prefix[4096] = {};
  void SetUp() override {
    // Comes first, as it creates the directory the image is placed in.
    Files::SetUp();
    image = at("img");
    ASSERT_EQ(system(("mkdir -p '" + image + "/bin' '" + image + "/tmp'").c_str()), 0);
    WriteFile(image + "/bin/prog", "#!guest program");
    WriteFile(image + "/tmp/data", "guest data");
    snprintf(exe_path, sizeof exe_path, "%s/bin/prog", image.c_str());
    snprintf(prefix, sizeof prefix, "%s", image.c_str());
    zoripc_Block* b = zoripc_OwnBlock();
    b->exe_path_ = P(exe_path);
    b->path_prefix_ = P(prefix);
    // Set after the two addresses, so the block is not marked ready before they are in place.
    b->ready_ = 1;
    // Guest-first over the image, with /proc and /dev taken from the host.
    UseView(1, image, "/proc/\n/dev/\n");
  }
  // Undoes SetUp in reverse: the block drops the addresses before the arrays die with the fixture,
  // and the view leaves the image before Files::TearDown deletes it.
  void TearDown() override {
    zoripc_Block* b = zoripc_OwnBlock();
    b->exe_path_ = 0;
    b->path_prefix_ = 0;
    b->ready_ = 0;
    UseView(0, "", "");
    Files::TearDown();
  }
};

// An AF_UNIX socket path is the guest's: bound in the image, named back in the guest's
// view with its terminating zero counted, reached again by the guest's path.
TEST_F(ProcView, SocketPathsAreTranslatedBothWays) {
  // The length words are written as guarded stores into mapped, writable guest memory: the
  // test's own mappings are the guest's for this case, and only for it.
  zt_AdoptHostMappings();
  // Rebuilds the guest memory manager when the test ends, also when an ASSERT returns early, so
  // the adopted host mappings do not reach later tests.
  struct Forget {
    ~Forget() {
      lkv_GuestMman* m = &gLkvGuestMman;
      // The bounds are put back after clear and construct, because the environment set them once
      // for the whole run.
      const uint64_t low = m->guest_low_, high = m->guest_high_;
      m->clear();
      m->construct(&gAplGuestMmanLock);
      m->guest_low_ = low;
      m->guest_high_ = high;
    }
  } forget;
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, "/tmp/s.sock");
  // The length counts the family, the path and its terminating zero: 2 + 11 + 1 = 14. The same 14
  // must come back from the name calls below.
  const uint64_t alen = offsetof(struct sockaddr_un, sun_path) + strlen(a.sun_path) + 1;
  const int srv = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(zt_Sys(49, uint64_t(srv), P(&a), alen), 0);
  struct stat st;
  // Looked up by the host path, which shows that bind placed the socket under the image and not in
  // the host's /tmp.
  ASSERT_EQ(stat((image + "/tmp/s.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(listen(srv, 1), 0);

  struct sockaddr_un got;
  // Filled with a non-zero byte so that the string comparison depends on the handler writing the
  // terminating zero.
  memset(&got, 0x55, sizeof got);
  uint32_t len = sizeof got;
  EXPECT_EQ(zt_Sys(51, uint64_t(srv), P(&got), P(&len)), 0);
  EXPECT_EQ(len, alen);
  EXPECT_STREQ(got.sun_path, "/tmp/s.sock");
  // A short buffer: its bytes only, and the whole length.
  char small[8];
  memset(small, 0x55, sizeof small);
  // Room for four bytes: two of family and "/t". Byte 4 must keep its 0x55, while the length word
  // still reports the full 14 so the guest can tell that the name was cut.
  len = 4;
  EXPECT_EQ(zt_Sys(51, uint64_t(srv), P(small), P(&len)), 0);
  EXPECT_EQ(len, alen);
  EXPECT_EQ(std::string(small + 2, 2), "/t");
  EXPECT_EQ(small[4], 0x55);

  const int cl = socket(AF_UNIX, SOCK_STREAM, 0);
  // A stream connection to a listening AF_UNIX socket completes without accept, so one thread can
  // play both ends.
  EXPECT_EQ(zt_Sys(42, uint64_t(cl), P(&a), alen), 0);
  len = sizeof got;
  memset(&got, 0, sizeof got);
  EXPECT_EQ(zt_Sys(52, uint64_t(cl), P(&got), P(&len)), 0);
  EXPECT_STREQ(got.sun_path, "/tmp/s.sock");
  // The host's own /tmp has no such socket.
  EXPECT_NE(access("/tmp/s.sock", F_OK), 0);
  // A name too long for sun_path, and a family this system does not pass.
  uint8_t big[130] = {};
  big[0] = AF_UNIX;
  memset(big + 2, 'x', sizeof big - 2);
  // 111 bytes are 2 of family and 109 of path, one more than the 108 that sun_path holds. 129 is
  // one more than the largest socket address the kernel takes, 128 bytes. -22 is -EINVAL.
  EXPECT_EQ(zt_Sys(42, uint64_t(cl), P(big), 111), -22);
  EXPECT_EQ(zt_Sys(42, uint64_t(cl), P(big), 129), -22);
  big[0] = 31;
  EXPECT_EQ(zt_Sys(42, uint64_t(cl), P(big), 16), -22);
  close(cl);
  close(srv);
}

TEST_F(ProcView, ReadlinkShowsTheGuestsPaths) {
  char buf[64];
  memset(buf, '#', sizeof buf);
  // "/bin/prog" has 9 characters: the image prefix is gone and no zero is counted. The "#" checked
  // next proves that the tenth byte was not written.
  EXPECT_EQ(zt_Sys(kReadlink, P("/proc/self/exe"), P(buf), sizeof buf), 9);
  EXPECT_EQ(std::string(buf, 10), "/bin/prog#") << "no terminating NUL";
  // A short buffer cuts the text and returns the bytes written; a size of 0 is an error.
  EXPECT_EQ(zt_Sys(kReadlink, P("/proc/self/exe"), P(buf), 3), 3);
  EXPECT_EQ(zt_Sys(kReadlink, P("/proc/self/exe"), P(buf), 0), -EINVAL);
  // Opened directly on the host, so the link's real text carries the image path and the prefix has
  // to be removed on the way to the guest.
  const int fd = open((image + "/tmp/data").c_str(), O_RDONLY);
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(zt_Sys(kReadlink, P(link), P(buf), sizeof buf), 9);
  EXPECT_STREQ(buf, "/tmp/data");
  close(fd);
  // Opening the link opens the guest program, not the translator.
  const long efd = zt_Sys(kOpen, P("/proc/self/exe"), 0);
  ASSERT_GE(efd, 0);
  EXPECT_EQ(Slurp(int(efd)), "#!guest program");
  close(int(efd));
}

TEST_F(ProcView, ProcFilesShowTheGuest) {
  // auxv: the loader's vector, count x 16 bytes.
  gLkvSavedAuxv.count = 3;
  gLkvSavedAuxv.pairs[0] = {6, 4096};
  gLkvSavedAuxv.pairs[1] = {25, 0x123456};
  gLkvSavedAuxv.pairs[2] = {0, 0};
  long fd = zt_Sys(kOpen, P("/proc/self/auxv"), 0);
  ASSERT_GE(fd, 0);
  // Three pairs of 16 bytes make 48, and the file must be exactly these bytes, not the host
  // process's own vector.
  EXPECT_EQ(Slurp(int(fd)), std::string(reinterpret_cast<const char*>(gLkvSavedAuxv.pairs), 48));
  close(int(fd));
  // stat: the caller's guest RSP and RIP, the block's stack top.
  msem_GuestContext* c = msem_CurrentContext();
  c->gpr_[4] = 0x7ffd1234;
  zoripc_OwnBlock()->stack_top_ = 0x7ffe0000;
  fd = zt_Sys(kOpen, P("/proc/self/stat"), 0);
  ASSERT_GE(fd, 0);
  std::string text = Slurp(int(fd));
  close(int(fd));
  // The command name may contain spaces and brackets, so the split starts after the last ")".
  // Skipping ") " makes the first word field 3; with the two placeholders in front, field k sits
  // at k - 1. For "12 (a b) S 1", fields[2] is "S".
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields{"pid", "comm"};  // field k at k - 1
  std::string w;
  while (in >> w) fields.push_back(w);
  ASSERT_GE(fields.size(), 31u) << text;
  EXPECT_EQ(fields[28 - 1], std::to_string(0x7ffe0000)) << text;
  EXPECT_EQ(fields[29 - 1], std::to_string(0x7ffd1234)) << text;
  EXPECT_EQ(fields[30 - 1], std::to_string(c->rip_)) << text;
  EXPECT_EQ(c->rip_, kZtNextRip) << "the instruction after the SYSCALL, as the kernel shows it";
  EXPECT_EQ(text.back(), '\n');
  // maps: only the guest range, without the image prefix, then the vsyscall page the
  // runtime serves, as an x86-64 kernel lists it.
  zoripc_Block* b = zoripc_OwnBlock();
  // The two values bound the range that maps may show, here 0x10000 up to 0x2000000000.
  b->thread_start_[0] = 0x10000;
  b->thread_start_[1] = 0x2000000000;
  fd = zt_Sys(kOpen, P("/proc/self/maps"), 0);
  ASSERT_GE(fd, 0);
  text = Slurp(int(fd));
  close(int(fd));
  std::istringstream lines(text);
  std::string line, last;
  int shown = 0;
  while (std::getline(lines, line)) {
    // A line is checked when the next one arrives, so the final line, the vsyscall page far above
    // the range, escapes the test and is compared on its own. strtoull stops at the "-" after the
    // start address.
    if (!last.empty()) {
      ++shown;
      EXPECT_LT(strtoull(last.c_str(), nullptr, 16), 0x2000000000ull) << last;
    }
    last = line;
  }
  EXPECT_EQ(last, "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]");
  EXPECT_GT(shown, 0) << "the test program itself lies in the range";
  // smaps: the same mappings, each with its detail lines; the hidden ones lose theirs.
  fd = zt_Sys(kOpen, P("/proc/self/smaps"), 0);
  ASSERT_GE(fd, 0);
  text = Slurp(int(fd));
  close(int(fd));
  std::istringstream smaps(text);
  int headers = 0, details = 0;
  bool first = true;
  while (std::getline(smaps, line)) {
    char* end = nullptr;
    const unsigned long long start = strtoull(line.c_str(), &end, 16);
    // A mapping line starts with a hexadecimal number followed directly by "-". The second
    // condition matters for details such as "Anonymous:", whose "A" also parses as a number but is
    // followed by "n".
    const bool header = end != line.c_str() && *end == '-';
    EXPECT_TRUE(!first || header) << "a detail line without its mapping: " << line;
    first = false;
    if (header) {
      ++headers;
      EXPECT_LT(start, 0x2000000000ull) << line;
    } else {
      ++details;
    }
  }
  // The vsyscall line was not counted in shown, and smaps is expected to list no such mapping, so
  // the two counts are equal.
  EXPECT_EQ(headers, shown);
  EXPECT_GT(details, headers);
  // The block is shared by the whole process, so the range is cleared for the tests that follow.
  b->thread_start_[0] = b->thread_start_[1] = 0;
}

// Another process's stat keeps its own stack start; the stack and instruction pointers are
// the caller's guest ones.
TEST_F(ProcView, StatOfAnotherProcess) {
  // The host's own text is read first as the reference: fields 28 and 48 must match it, while 29
  // and 30 are replaced.
  std::string host = zt_ReadFileText("/proc/1/stat");
  if (host.empty()) GTEST_SKIP() << "no readable /proc/1/stat";
  auto fields_of = [](const std::string& t) {
    std::istringstream in(t.substr(t.rfind(')') + 2));
    std::vector<std::string> f{"pid", "comm"};
    std::string w;
    while (in >> w) f.push_back(w);
    return f;
  };
  msem_CurrentContext()->gpr_[4] = 0x7ffc0008;
  const long fd = zt_Sys(kOpen, P("/proc/1/stat"), 0);
  ASSERT_GE(fd, 0);
  const std::vector<std::string> got = fields_of(Slurp(int(fd)));
  close(int(fd));
  const std::vector<std::string> want = fields_of(host);
  // Replacing the two numbers must not add or drop a field; the comparisons by index below rely on
  // equal lengths.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got[28 - 1], want[28 - 1]);
  EXPECT_EQ(got[29 - 1], std::to_string(0x7ffc0008));
  EXPECT_EQ(got[30 - 1], std::to_string(kZtNextRip));
  EXPECT_EQ(got[48 - 1], want[48 - 1]);
}

TEST_F(ProcView, CpuinfoIsTheVirtualCpus) {
  msemx86_SelectCpu(kMsemCpuModelIntel, 1);
  // The text is built for the model selected just before it, for two processors. They are numbered
  // from 0, so 1 has to appear and 2 must not.
  msemx86_BuildCpuinfoText(2);
  const long fd = zt_Sys(kOpen, P("/proc/cpuinfo"), 0);
  ASSERT_GE(fd, 0);
  const std::string text = Slurp(int(fd));
  close(int(fd));
  EXPECT_NE(text.find("CorVane Virtual x86-64-compatible CPU"), std::string::npos) << text;
  EXPECT_NE(text.find("processor\t: 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("processor\t: 2"), std::string::npos) << text;
}

// The working directory in and out of substituted entries: the image's /tmp and the
// host's /dev, each seen by its guest path, by getcwd and through /proc/self/cwd.
TEST_F(ProcView, WorkingDirectoryInAndOutOfSubstitutedEntries) {
  char buf[4200];
  struct Case {
    const char* guest;
    std::string host;
  } cases[] = {{"/tmp", image + "/tmp"}, {"/dev", "/dev"}, {"/", image}};
  for (const Case& c : cases) {
    ASSERT_EQ(zt_Sys(kChdir, P(c.guest)), 0) << c.guest;
    // The host's getcwd shows where the process really is. Both sides are resolved because /tmp or
    // /dev may itself be reached through a link.
    EXPECT_EQ(zt_RealPath(getcwd(buf, sizeof buf)), zt_RealPath(c.host)) << c.guest;
    memset(buf, 0, sizeof buf);
    // getcwd counts the terminating zero and readlink does not: "/tmp" gives 5 here and 4 below.
    // That is also why the buffer is cleared before the readlink.
    EXPECT_EQ(zt_Sys(kGetcwd, P(buf), sizeof buf), long(strlen(c.guest) + 1)) << c.guest;
    EXPECT_STREQ(buf, c.guest);
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(zt_Sys(kReadlink, P("/proc/self/cwd"), P(buf), sizeof buf), long(strlen(c.guest)));
    EXPECT_STREQ(buf, c.guest);
  }
  const int d = open((image + "/tmp").c_str(), O_DIRECTORY);
  ASSERT_EQ(zt_Sys(kChdir, P("/dev")), 0);
  // Moves the process behind the dispatcher's back, after a guest chdir to /dev. getcwd must then
  // answer /tmp, so the result has to follow the real directory and not a path remembered from
  // chdir.
  ASSERT_EQ(fchdir(d), 0);
  EXPECT_EQ(zt_Sys(kGetcwd, P(buf), sizeof buf), 5);
  EXPECT_STREQ(buf, "/tmp");
  EXPECT_EQ(zt_Sys(kOpen, P("data"), 0) >= 0, true) << "relative to the image's /tmp";
  close(d);
  chdir("/");
}

TEST_F(ProcView, MountPointsInsideTheImageAreRefused) {
  EXPECT_EQ(zt_Sys(kMount, P("none"), P("/bin"), P("tmpfs"), 0, 0), -EINVAL);
  EXPECT_EQ(zt_Sys(kUmount2, P("/bin"), 0), -EINVAL);
}

// The working directory under an emulated root: inside, at the root, outside.
TEST_F(Files, GetcwdUnderAnEmulatedRoot) {
  ASSERT_EQ(system(("mkdir -p '" + dir + "/srv/root/a'").c_str()), 0);
  HostStack_t* block = HostStack_t::current();
  // The table and the last checks assume that no emulated root was left over from an earlier test.
  ASSERT_EQ(block->fs_root_.context_, nullptr);
  char buf[4200];
  if (geteuid() == 0) {
    EXPECT_EQ(zt_Sys(kChroot, P(dir + "/srv/root")), 0);
    // The root lives in this context and the process itself stays in the host's root: the absolute
    // host paths given to chdir below still work after the call.
    ASSERT_NE(block->fs_root_.context_, nullptr);
  } else {
    EXPECT_EQ(zt_Sys(kChroot, P(dir + "/srv/root")), -EPERM) << "without CAP_SYS_CHROOT";
    // Without the privilege the context is installed by hand, so the same table runs for an
    // ordinary user too.
    block->fs_root_.context_ = lkv_NewFsContext((dir + "/srv/root").c_str(), -1);
  }
  struct Case {
    std::string host_cwd;
    std::string guest;
  } cases[] = {
      {dir + "/srv/root/a", "/a"},
      {dir + "/srv/root", "/"},
      {"/tmp", "(unreachable)/tmp"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chdir(c.host_cwd.c_str()), 0);
    // The result counts the zero: "/a" gives 3 and "(unreachable)/tmp" gives 18. A directory
    // outside the root keeps its host path behind the marker and is not an error.
    EXPECT_EQ(zt_Sys(kGetcwd, P(buf), sizeof buf), long(c.guest.size() + 1)) << c.host_cwd;
    EXPECT_EQ(std::string(buf), c.guest);
    // A buffer of exactly the text's length is one byte short.
    EXPECT_EQ(zt_Sys(kGetcwd, P(buf), c.guest.size()), -ERANGE) << "no room for the NUL";
  }
  // Drops the emulated root, so that the checks below see full paths again and no later test
  // inherits it.
  block->fs_root_.release();
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_EQ(zt_Sys(kGetcwd, P(buf), sizeof buf), long(dir.size() + 1));
  EXPECT_EQ(std::string(buf), dir);
  EXPECT_EQ(zt_Sys(kGetcwd, P(buf), 1), -ERANGE);
  EXPECT_EQ(zt_Sys(kChdir, P("srv/root/a")), 0);
  // "/srv/root/a" adds 11 characters to dir, and the terminating zero makes 12.
  EXPECT_EQ(zt_Sys(kGetcwd, P(buf), sizeof buf), long(dir.size() + 12));
  chdir("/");
}

}  // namespace
