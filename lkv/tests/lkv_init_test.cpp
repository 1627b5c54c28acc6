// Start-up of the guest's file-system view, each case in a child process (start-up changes
// the working directory, descriptors and process-wide lists), against a small image under
// /tmp.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_vfs_init.h"
#include "lkv/tests/lkv_zoripc_fixture.h"
#include "mman/mman_area.h"
#include "option/option.h"
#include "tests/support/zt_child.h"

namespace {

// Stays empty until the directory exists, which TearDown relies on.
std::string gTop;    // the fixture directory
std::string gImage;  // gTop/img, its real path

// Builds one image tree in the parent for all the cases. It has no /var, and StartingDirectory
// depends on that gap.
class InitEnvironment : public zt::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(zt_SetUpRuntimeStatics());
    ASSERT_TRUE(zt_MapZoripcBlock());
    char tmpl[] = "/tmp/lkv_init_XXXXXX";
    // mkdtemp writes the final name into the array, so the template cannot be a string literal.
    // gTop is assigned only after this succeeds.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    gTop = tmpl;
    gImage = gTop + "/img";
    // mkdir creates no parents, so order matters: the empty string makes the image root first, and
    // /usr comes before /usr/share.
    for (const char* d : {"", "/usr", "/usr/share", "/bin", "/boot", "/lib", "/lib64", "/opt",
                          "/sbin", "/proc", "/etc", "/tmp", "/dev", "/sys", "/run", "/root", "/home"})
      mkdir((gImage + d).c_str(), 0755);
    for (const char* f : {"/etc/ld.so.conf", "/etc/ld.so.cache", "/etc/passwd"})
      std::ofstream(gImage + f) << "x\n";
  }
  void TearDown() override {
    // Without the check, a SetUp that stopped early would run the command with no path.
    if (!gTop.empty()) (void)!system(("rm -rf " + gTop).c_str());
  }
};
zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new InitEnvironment);

// Unbuffered, so what a case printed before a fatal stop still reaches the parent.
void Say(const std::string& s) { (void)!write(1, s.data(), s.size()); }

// Marks the option as given and copies the text. snprintf cuts a value that does not fit and still
// ends it with a NUL.
void SetString(option_StringId id, const std::string& v) {
  gOptionStrings[id].set = true;
  snprintf(gOptionStrings[id].value, sizeof gOptionStrings[id].value, "%s", v.c_str());
}

// Writes the text exactly as passed and adds no final newline, since several cases depend on a
// last line without one. The temporary stream is closed at the end of its statement, so the file
// is complete when the path is returned.
std::string WriteFile(const std::string& name, const std::string& text) {
  std::string path = gTop + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Options for an image-backed start in one mode; init is run by the caller.
void Configure(int kind, const std::string& image = gImage) {
  // Kind 0 is guest-first and 1 is host-first; the unknown-value case passes 2.
  SetString(OPTION_ID_path_prefix, image);
  gOptionEnums[OPTION_ID_vfs_kind].value = kind;
  // The host's /bin is a link on merged-/usr systems, which entry validation refuses.
  gOptionBools[OPTION_ID_no_vfs_sanity_checks].value = kind == 1;
  // Must come before init, which places the image root's descriptor at this base.
  gLkvHifdBase = adjustRLimitNoFile(0);
}

// Prints directories, a "|", then files, in list order, so a comparison checks the sorting as well
// as the contents.
std::string Lists() {
  std::string s;
  for (auto* e = gLkvSubstitutedFSPaths.dirs_.head_; e != nullptr; e = e->next_) s += e->path_ + std::string(" ");
  s += "|";
  for (auto* e = gLkvSubstitutedFSPaths.files_.head_; e != nullptr; e = e->next_) s += std::string(" ") + e->path_;
  return s;
}

// A failed getcwd gives "?", which matches no expected directory.
std::string Cwd() {
  char buf[8192];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "?";
}

bool IsRealHostDir(const char* p) {
  struct stat st;
  return lstat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

// The expected text is a std::string here because many cases build it from gTop or gImage, known
// only at run time.
struct Case {
  const char* name;
  std::function<void()> run;
  std::string expected;  // whole output; after '!' a fatal message the report must contain
};

// Without a '!' the status must be 0 and the output must match in full. With one, the status must
// be nonzero, the text before it must open the output, and the text after it may stand anywhere in
// the report.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    zt_ChildResult r = zt_RunChild(c.run);
    size_t bang = c.expected.find('!');
    if (bang == std::string::npos) {
      EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out;
      EXPECT_EQ(r.out, c.expected) << c.name;
    } else {
      EXPECT_NE(r.status, 0) << c.name;
      EXPECT_EQ(r.out.substr(0, bang), c.expected.substr(0, bang)) << c.name << "\n" << r.out;
      EXPECT_NE(r.out.find(c.expected.substr(bang + 1)), std::string::npos) << c.name << "\n" << r.out;
    }
  }
}

TEST(VfsInit, DefaultListsOfBothModes) {
  // Guest-first keeps only the directories the host has as real directories.
  // Sorted by length, then bytes.
  std::string dirs;
  // This part of the expectation depends on the machine running the test, so it is built here
  // instead of being written out.
  for (const char* d : {"/dev/", "/run/", "/sys/", "/tmp/", "/home/", "/proc/", "/root/"})
    if (IsRealHostDir(d)) dirs += std::string(d) + " ";
  RunCases({
      {"guest-first",
       [] {
         Configure(0);
         lkv_VFS::init();
         Say(std::to_string(gLkvSubstitutedFSPaths.fs_image_priority_) + " " + Lists() + "\n");
         // The image root is expected in the top slot of the high descriptor area. The last value
         // compares addresses: the block holds a pointer to gLkvPathPrefix itself, not to another
         // copy of the text.
         Say(std::string(gLkvPathPrefix) + " " + std::to_string(gLkvImageRootFd == gLkvHifdBase) + " " +
             std::to_string(zoripc_OwnBlock()->path_prefix_ == uint64_t(gLkvPathPrefix)) + "\n");
       },
       "1 " + dirs + "| /etc/passwd\n" + gImage + " 1 1\n"},
      {"host-first has no /proc entry",
       [] {
         Configure(1);
         lkv_VFS::init();
         // Length decides before bytes: /etc/ld.so.conf has 15 characters and precedes
         // /etc/ld.so.cache with 16, though "ca" sorts before "co".
         Say(std::to_string(gLkvSubstitutedFSPaths.fs_image_priority_) + " " + Lists() + "\n");
       },
       "0 /bin/ /lib/ /opt/ /usr/ /boot/ /sbin/ /lib64/ | /etc/ld.so.conf /etc/ld.so.cache\n"},
      {"unknown --vfs-kind",
       [] {
         Configure(2);
         lkv_VFS::init();
       },
       "!lkv_SubstitutedFSPaths::init(): unrecognized value for --vfs-kind option.\n"},
  });
}

TEST(VfsInit, ImagePrefix) {
  std::string deep = gTop + "/deep";
  mkdir(deep.c_str(), 0755);
  std::string name(200, 'd');
  int fd = open(deep.c_str(), O_DIRECTORY);
  for (int i = 0; i < 22 && fd >= 0; ++i) {
    // Each level is made relative to its open parent, because the full path soon exceeds what one
    // call accepts: 22 levels of 201 characters add 4422.
    mkdirat(fd, name.c_str(), 0755);
    int next = openat(fd, name.c_str(), O_DIRECTORY);
    // The parent is closed before stepping down, so only one descriptor is held. A failed openat
    // leaves -1, which ends the loop and trips the assertion after it.
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  std::string link = gTop + "/deeplink";
  // A link whose target is the long real path, written piecewise (symlink targets are
  // limited to 4095 bytes, so point at a relative chain).
  std::string rel = "deep";
  // 4 + 20 * 201 = 4024 characters, below the target limit. Being relative, the target is resolved
  // from the link's own directory, gTop.
  for (int i = 0; i < 20; ++i) rel += "/" + name;
  ASSERT_EQ(symlink(rel.c_str(), link.c_str()), 0);
  close(fd);
  std::string missing = gTop + "/missing";
  RunCases({
      {"a trailing '/' is removed", [] {
         Configure(0, gImage + "/");
         lkv_VFS::init();
         Say(std::string(gLkvPathPrefix) + "\n");
       }, gImage + "\n"},
      {"missing directory", [missing] {
         // With the checks on, a missing image is fatal, and the message names both the path and
         // the error.
         Configure(0, missing);
         lkv_VFS::init();
       }, "!lkv_Init: failed to configure the guest FS root '" + missing + "': 2 (ENOENT"},
      {"missing directory without sanity checks", [missing] {
         Configure(0, missing);
         gOptionBools[OPTION_ID_no_vfs_sanity_checks].value = true;
         // Calls the prefix step alone. The path is kept as given and the image counts as
         // configured, although no root descriptor was opened and it stays -1.
         lkv_VFS::setPathPrefix();
         Say(std::string(gLkvPathPrefix) + " " + std::to_string(gLkvImageRootFd) + " " +
             std::to_string(gLkvImageConfigured) + "\n");
       }, missing + " -1 1\n"},
      {"the root directory", [] {
         Configure(0, "/");
         lkv_VFS::init();
       }, "!lkv_VFS::setPathPrefix(): the guest image can not be the root directory.\n"},
      {"the root directory's error", [] {
         // The same start as the case before. An expectation holds one message after its '!', so
         // the second line of the report needs its own case.
         Configure(0, "/");
         lkv_VFS::init();
       }, "!lkv_Init: failed to configure the guest FS root '/': 22 (EINVAL"},
      {"a real path of 4096 bytes or more", [link] {
         // The option text is only about 230 characters long, but one more level below the link
         // brings the real path to over 4200. The link's own target resolves to less than 4096, so
         // it is this last component that crosses the limit.
         Configure(0, link + "/" + std::string(200, 'd'));
         lkv_VFS::init();
       }, "!: 36 (ENAMETOOLONG"},
  });
}

TEST(VfsInit, ListFiles) {
  // The second line is 257 characters long. The valid line before it does not save the list.
  const std::string too_long = WriteFile("vlong", "/usr/\n/" + std::string(256, 'a') + "\n");
  // Here an empty line is skipped and a last line without a newline still counts. The trailing '/'
  // puts /usr/ among the directories, the other path among the files.
  const std::string vlist = WriteFile("vlist", "/usr/\n\n/etc/ld.so.conf");
  const std::string no_eq = WriteFile("o1", "/a=/b\n/c\n");
  const std::string empty = WriteFile("o2", "/a=/b\n\n");
  const std::string rel = WriteFile("o3", "/a=b/c\n");
  const std::string short_side = WriteFile("o4", "/=/b\n");
  const std::string wide = WriteFile("o5", "/a=/b\n/" + std::string(299, 'x') + "\n");
  // The lines are deliberately out of order. The unfinished last one has a relative guest path, so
  // reading it would end the start-up with an error instead of passing unnoticed.
  const std::string ok = WriteFile("o6", "/usr/lib/a=/x/y\n/b=/c\n/usr/c=/d\ntail=/x");
  // "/last" has no newline and must not appear in the result. "/run/dir//" checks that trailing
  // slashes stay with the name, giving "/run/" and "dir//".
  const std::string utmp = WriteFile("u1", "/var/run/utmp\n/var/log/wtmp\n/run/dir//\n/last");
  const std::string utmp_rel = WriteFile("u2", "/var/run/utmp\nutmp\n");
  const std::string utmp_empty = WriteFile("u3", "\n");
  RunCases({
      {"a substituted-paths file", [vlist] {
         // The listed paths replace the host-first defaults; none of those is added to them.
         Configure(1);
         SetString(OPTION_ID_vpaths_list, vlist);
         lkv_VFS::init();
         Say(Lists() + "\n");
       }, "/usr/ | /etc/ld.so.conf\n"},
      {"an over-long substituted path", [too_long] {
         Configure(1);
         SetString(OPTION_ID_vpaths_list, too_long);
         lkv_VFS::init();
       }, "!lkv_SubstitutedFSPaths::Init: failed to initialise the list of FS paths\n"
          "that need to be virtualised: 36 (ENAMETOOLONG"},
      {"a missing substituted-paths file", [] {
         // A missing file is fatal for this list, while the overridden and utmp lists go on
         // without theirs.
         Configure(1);
         SetString(OPTION_ID_vpaths_list, "/nonexistent/list");
         lkv_VFS::init();
       }, "!that need to be virtualised: 2 (ENOENT"},
      {"overridden paths, sorted; text after the last newline ignored", [ok] {
         Configure(1);
         SetString(OPTION_ID_opaths_list, ok);
         lkv_VFS::init();
         // The entries come out sorted by guest path. The depth of 2 comes from /usr/lib/a, the
         // deepest of the three.
         for (auto* e = gLkvOverriddenPaths.head_; e != nullptr; e = e->next_)
           Say(std::string(e->guestPath()) + "=" + e->hostPath() + " ");
         Say(std::to_string(gLkvOverriddenPaths.max_guest_depth_) + "\n");
       }, "/b=/c /usr/c=/d /usr/lib/a=/x/y 2\n"},
      {"an overridden line without '='", [no_eq] {
         Configure(1);
         SetString(OPTION_ID_opaths_list, no_eq);
         lkv_VFS::init();
       }, "!Overridden paths list entry has wrong format.\n"},
      {"an empty overridden line", [empty] {
         // An empty line is an error here, unlike in the substituted-paths file.
         Configure(1);
         SetString(OPTION_ID_opaths_list, empty);
         lkv_VFS::init();
       }, "!Overridden paths list entry has wrong format.\n"},
      {"a relative overridden host path", [rel] {
         Configure(1);
         SetString(OPTION_ID_opaths_list, rel);
         lkv_VFS::init();
       }, "!lkv_OverriddenPathsListEntry::create: paths in the overridden FS entries list must be absolute.\n"},
      {"a one-character overridden guest path", [short_side] {
         // "/" is absolute but too short, and it is refused with the same message as a relative
         // path.
         Configure(1);
         SetString(OPTION_ID_opaths_list, short_side);
         lkv_VFS::init();
       }, "!lkv_OverriddenPathsListEntry::create: paths in the overridden FS entries list must be absolute.\n"},
      {"an over-long overridden line drops the list; a missing file too", [wide] {
         // The long line also costs the valid "/a=/b" before it: the whole list is empty, yet
         // start-up goes on. The second init tries a missing file in the same child, so the two
         // results print as "11".
         Configure(1);
         SetString(OPTION_ID_opaths_list, wide);
         lkv_VFS::init();
         Say(std::to_string(gLkvOverriddenPaths.head_ == nullptr));
         SetString(OPTION_ID_opaths_list, "/nonexistent/list");
         lkv_VFS::init();
         Say(std::to_string(gLkvOverriddenPaths.head_ == nullptr) + "\n");
       }, "11\n"},
      {"utmp paths", [utmp] {
         Configure(1);
         SetString(OPTION_ID_utmp_paths_list, utmp);
         lkv_VFS::init();
         // Entries keep the order of the file: /var/run/utmp stays ahead of /var/log/wtmp, which
         // sorting would reverse.
         for (auto* e = gLkvUtmpPaths.head_; e != nullptr; e = e->next_)
           Say(std::string(e->dir_) + "|" + e->name_ + " ");
         Say("\n");
       }, "/var/run/|utmp /var/log/|wtmp /run/|dir// \n"},
      {"a relative utmp path", [utmp_rel] {
         Configure(1);
         SetString(OPTION_ID_utmp_paths_list, utmp_rel);
         lkv_VFS::init();
       }, "!lkv_UtmpPathsListEntry::create: paths in the utmp files entries list must be absolute. Bad path is utmp\n"},
      {"an empty utmp line", [utmp_empty] {
         // The empty line is taken as an entry with an empty path, so the message ends right after
         // "is ".
         Configure(1);
         SetString(OPTION_ID_utmp_paths_list, utmp_empty);
         lkv_VFS::init();
       }, "!lkv_UtmpPathsListEntry::create: paths in the utmp files entries list must be absolute. Bad path is \n"},
      {"a missing utmp file is skipped; a directory is not a list", [] {
         Configure(1);
         SetString(OPTION_ID_utmp_paths_list, "/nonexistent/utmp");
         lkv_VFS::init();
         Say(std::to_string(gLkvUtmpPaths.head_ == nullptr) + "\n");
         // Unlike a missing file, a path that exists but cannot be read as a list is fatal. The
         // "1" printed earlier shows that the first init got through.
         SetString(OPTION_ID_utmp_paths_list, gTop);
         lkv_VFS::init();
       }, "1\n!Failed to load utmp file path list from file " + gTop + "\n"},
  });
}

TEST(VfsInit, StartingDirectory) {
  std::string tmpdir = gTop;  // under /tmp/, a host directory in guest-first mode
  std::string inside = gImage + "/usr";
  // The process stands in "from" before init and must stand in "to" after it.
  struct Start {
    int kind;
    std::string from;
    std::string to;
  };
  const Start starts[] = {
      {0, tmpdir, tmpdir},                  // /tmp/ comes from the host
      {0, "/usr/share", gImage + "/usr/share"},  // the image's /usr/share
      {0, inside, inside},                  // already inside the image
      {0, "/var", gImage},                  // the image lacks /var: its root
      {1, "/usr/share", gImage + "/usr/share"},  // /usr/ comes from the image
      {1, tmpdir, tmpdir},                  // host-first: the host's
      {1, inside, inside},                  // inside the image, no entry: stays
  };
  for (const Start& s : starts) {
    // Capturing by reference works because zt_RunChild hands back the child's status and output
    // before s goes out of scope.
    zt_ChildResult r = zt_RunChild([&] {
      // Must precede init, which picks the new directory from the current one. A failed chdir adds
      // a line to the output and so fails the comparison.
      if (chdir(s.from.c_str()) != 0) Say("chdir failed\n");
      Configure(s.kind);
      lkv_VFS::init();
      Say(Cwd() + "\n");
    });
    EXPECT_EQ(r.status, 0) << s.from << "\n" << r.out;
    EXPECT_EQ(r.out, s.to + "\n") << s.kind << " " << s.from;
  }
}

}  // namespace
