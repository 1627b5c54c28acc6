// The substituted-paths list and the guest path walk, run against a fixture of real host
// directories (qemu-user hands every *at call to the host kernel). The walk's results are
// compared with a reference resolution computed from the fixture by string work.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_open.h"
#include "lkv/lkv_vfs_walk.h"
#include "lkv/tests/lkv_vfs_fixture.h"
#include "lkv/tests/lkv_zoripc_fixture.h"
#include "mman/mman_area.h"
#include "mman/mman_hoststack.h"
#include "option/option.h"
#include "qlibc/qlibc_sys.h"
#include "tests/support/zt_block.h"
#include "tests/support/zt_child.h"

namespace {

// The tests share this one process-wide list. The mode, the entries and the image root that
// UseList puts in place stay in force for later tests until the next UseList, so a test that
// depends on them has to set them itself.
lkv_SubstitutedFSPaths& Fs() { return gLkvSubstitutedFSPaths; }

zt_VfsFixture gFixture;
bool gFixtureMade;

class VfsEnvironment : public zt::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(zt_SetUpRuntimeStatics());
    // The outcome is stored rather than asserted, so tests that need no tree, such as
    // MapHostPathToGuest, can still run when building it failed. Tests that touch the tree assert
    // gFixtureMade first.
    gFixtureMade = gFixture.make();
    ASSERT_TRUE(zt_MapZoripcBlock());
  }
  void TearDown() override { gFixture.remove(); }
};
zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new VfsEnvironment);

// The option is a negative one, hence the inversion: asking for checks stores false. The value is
// process-wide and holds until the next call.
void SetSanityChecks(bool on) { gOptionBools[OPTION_ID_no_vfs_sanity_checks].value = !on; }

// Parses a list for one mode with the given image; the text is copied, since parsing
// writes into it.
int UseList(int prio, const std::string& image, const std::string& list) {
  // The mode has to be in place before create runs, because parsing depends on it: with 0 a
  // "/proc/" line is left out, with 1 directories that the host lacks are left out.
  Fs().fs_image_priority_ = prio;
  // The text prefix and the root descriptor below are set from the same image, so that host paths
  // built as text and opens made through the descriptor refer to one tree.
  snprintf(gLkvPathPrefix, sizeof gLkvPathPrefix, "%s", image.c_str());
  // The previous image root is closed before it is replaced, so repeated calls hold one descriptor
  // at most. The descriptor counts in NoDescriptorLeaks rely on that.
  if (gLkvImageRootFd >= 0) close(gLkvImageRootFd);
  // O_PATH is enough for a descriptor that serves only as the base of *at calls. Where the image
  // cannot be opened, as may be the case for the "/img" of the list tests, this is -1, and only
  // operations on text can be tested.
  gLkvImageRootFd = image.empty() ? -1
                                  : open(image.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::string text = list;
  // create needs writable, NUL-terminated text, which data() gives. It returns 0, or a negative
  // errno such as -36 (ENAMETOOLONG) for a name that is too long.
  int r = lkv_SubstitutedPathsListEntry::create(text.data());
  EXPECT_EQ(text, list) << "the list text must be restored";
  return r;
}

// The texts come out in list order, so a comparison with the result tests the sorting as well as
// the contents.
std::vector<std::string> Texts(const lkv_SubstitutedPathsList& l) {
  std::vector<std::string> out;
  for (auto* e = l.head_; e != nullptr; e = e->next_) out.push_back(e->path_);
  return out;
}

std::string FdPath(int fd) {
  // -100 is AT_FDCWD. A walk that starts from the current directory may hand it back as its
  // handle, and since it is no open descriptor it has no link under /proc/self/fd; getcwd gives
  // the path instead.
  if (fd == -100) {
    char buf[4096];
    return getcwd(buf, sizeof buf) != nullptr ? buf : "?cwd";
  }
  // Resolving the descriptor's link gives the real host path, which tells the image's copy of a
  // directory from the host's copy of the same name. A failure yields text beginning with '?',
  // which cannot equal an absolute path.
  return zt_RealPath("/proc/self/fd/" + std::to_string(fd));
}

// One traversal from create to release, with everything the tests compare copied into strings
// before the release, since the traversal's own memory goes back to its cache or pools there.
zt_VfsRef::Result Walk(int dirfd, const std::string& path, uint32_t flags, bool want_dir) {
  lkv_PathTraversal pt = lkv_PathTraversal::create();
  pt.want_dir_ = want_dir;
  pt.flags_ = flags;
  int r = lkv_ResolveAtPath(&pt, dirfd, path.c_str());
  zt_VfsRef::Result g;
  // The walk reports failure as a negative errno and the reference as a positive one, so the sign
  // is turned here: -2 becomes 2, ENOENT.
  g.err = r < 0 ? -r : 0;
  if (r == 0) {
    g.handle = FdPath(pt.handle_.fd_);
    // The text is cut by dir_length_ and not at its terminator, so a length that disagrees with
    // the text shows up as a difference too.
    g.dir = std::string(pt.dir_path_, pt.dir_length_);
    g.name = pt.final_name_;
  }
  // Released after a failed walk as well: an error can come up with descriptors already held, and
  // NoDescriptorLeaks counts those walks too.
  lkv_PathTraversal::release(&pt);
  return g;
}

// A failed result is reduced to its errno, so two failures are equal whatever their other fields
// hold. A successful one puts handle, directory and name into one string, and a single comparison
// covers all three.
std::string Show(const zt_VfsRef::Result& r) {
  if (r.err != 0) return std::string("errno ") + strerrorname_np(r.err);
  return "handle " + r.handle + " dir " + r.dir + " name '" + r.name + "'";
}

// The number includes ".", ".." and the descriptor opendir itself holds, so it is three above the
// real count: with only 0, 1 and 2 open it gives 6. Only differences between two calls mean
// anything.
int CountFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

HostStack_t* Block() { return reinterpret_cast<HostStack_t*>(mman_CurrentHostStack()); }

// The emulated root of the calling thread for the length of a scope.
struct ChrootScope {
  explicit ChrootScope(const std::string& root) {
    Block()->fs_root_.context_ = lkv_NewFsContext(root.c_str(), -1);
  }
  // Dropping the root when the scope closes keeps it from applying to later walks on this thread,
  // and lets a loop set a new root on each pass.
  ~ChrootScope() { Block()->fs_root_.release(); }
};

// ---------------------------------------------------------------------------------------
// The list: parsing, sorting, lookups.

TEST(VfsList, ParseSortAndLookups) {
  SetSanityChecks(false);
  // The blank line adds no entry, and "/etc/passwd", having no final '/', goes to the separate
  // list of files. The directories are expected shortest first and alphabetically within one
  // length: four texts of 5 bytes, then "/home/" with 6 and "/usr/lib/" with 9.
  ASSERT_EQ(UseList(0, "/img", "/usr/lib/\n/etc/passwd\n/run/\n\n/dev/\n/home/\n/tmp/\n/usr/\n/proc/\n"), 0);
  // "/proc/" is left out when the host is primary: the host's /proc is seen anyway.
  EXPECT_EQ(Texts(Fs().dirs_),
            (std::vector<std::string>{"/dev/", "/run/", "/tmp/", "/usr/", "/home/", "/usr/lib/"}));
  EXPECT_EQ(Texts(Fs().files_), std::vector<std::string>{"/etc/passwd"});
  // Depth counts directories. "/usr/lib/" has two; "/etc/passwd" has one, because the final name
  // of a file entry does not count.
  EXPECT_EQ(Fs().dirs_.max_depth_, 2u);
  EXPECT_EQ(Fs().files_.max_depth_, 1u);
  // The backward links have to agree with the sorted order: the head, and no other entry, has a
  // null prev_. The tail is checked next, as the end of the forward links.
  for (auto* e = Fs().dirs_.head_; e != nullptr; e = e->next_)
    EXPECT_EQ(e->prev_ == nullptr, e == Fs().dirs_.head_);
  EXPECT_EQ(Fs().dirs_.tail_->next_, nullptr);
  EXPECT_STREQ(Fs().dirs_.tail_->path_, "/usr/lib/");

  // dir is a guest directory with its final '/', depth the number of names in it, and name what is
  // looked up there. A null found means that no entry may match.
  struct Case {
    const char* dir;
    uint32_t depth;
    const char* name;
    const char* found;
  };
  // A directory entry matches its name with or without a final '/', so "lib" and "lib/" both find
  // "/usr/lib/", while "passwd/" must not find the file. "us" and "libx" are near misses by one
  // letter, and "passwd" under "/" fails because the entry lies one level deeper.
  const Case cases[] = {
      {"/usr/", 1, "lib", "/usr/lib/"},   {"/etc/", 1, "passwd", "/etc/passwd"},
      {"/etc/", 1, "passwd/", nullptr},   {"/", 0, "usr/", "/usr/"},
      {"/", 0, "usr", "/usr/"},           {"/", 0, "us", nullptr},
      {"/usr/", 1, "lib/", "/usr/lib/"},  {"/usr/lib/", 2, "x", nullptr},
      {"/", 0, "", nullptr},              {"/", 0, "passwd", nullptr},
      {"/usr/", 1, "libx", nullptr},
  };
  for (const Case& c : cases) {
    // The third argument is the length of the directory text with its final '/', so 5 for "/usr/".
    auto* e = Fs().findEntry(c.dir, c.depth, uint32_t(strlen(c.dir)), c.name);
    EXPECT_EQ(e != nullptr ? std::string(e->path_) : "none", c.found ? c.found : "none")
        << c.dir << " + " << c.name;
  }
  auto* e = Fs().findEntry("/etc/", 1, 5, "passwd");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->depth_, 1u);
  EXPECT_EQ(e->length_, 11u);
  EXPECT_EQ(Fs().findEntry("/usr/", 1, 5, "lib")->depth_, 2u);
  // The outermost entry is the answer, although "/usr/lib/" contains the path as well. "/usrx/lib"
  // shares only leading letters with "/usr/", and "/usr" lacks the '/' that the entry's text ends
  // in, so neither is contained.
  EXPECT_STREQ(Fs().findContainingDirEntry("/usr/lib/x")->path_, "/usr/");
  EXPECT_EQ(Fs().findContainingDirEntry("/usrx/lib"), nullptr);
  EXPECT_EQ(Fs().findContainingDirEntry("/usr"), nullptr);
}

TEST(VfsList, BadLines) {
  SetSanityChecks(false);
  // A name of 255 letters is accepted and one of 256 is refused with -36 (ENAMETOOLONG). The
  // refused line is also the last one and has no newline, so the end of the text must close a line
  // too.
  EXPECT_EQ(UseList(0, "/img", "/" + std::string(255, 'a') + "\n/b/\n"), 0);
  EXPECT_EQ(UseList(0, "/img", "/b/\n/" + std::string(256, 'a')), -36);
  struct Case {
    const char* list;
    const char* message;
  };
  const Case fatal[] = {
      {"/\n", "paths in the virtualised FS entries list must be absolute."},
      {"usr/\n", "paths in the virtualised FS entries list must be absolute."},
      {"//\n", "'/' can not be an entry into the substituted FS part."},
  };
  for (const Case& c : fatal) {
    // A fatal message ends the process that prints it, so each list is parsed in a child, and its
    // status and captured output are what is checked.
    zt_ChildResult r = zt_RunChild([&] { UseList(0, "/img", c.list); });
    EXPECT_NE(r.status, 0) << c.list;
    EXPECT_NE(r.out.find(std::string("lkv_SubstitutedPathsListEntry::create: ") + c.message),
              std::string::npos)
        << r.out;
  }
  // A root order other than 0 or 1 stops whichever operation reads it.
  ASSERT_EQ(UseList(0, "/img", "/usr/\n"), 0);
  const std::pair<std::function<void()>, const char*> unknown[] = {
      {[] {
         lkv_DirHandle h = {kDirHandleNone, -1};
         Fs().openPrimaryRoot(&h);
       },
       "lkv_SubstitutedFSPaths::openPrimaryRoot(): unknown fs_image_priority_ 2."},
      {[] {
         // A writable array and not a literal, because mapHostPathToGuest rewrites the path in
         // place.
         char path[] = "/img/usr";
         Fs().mapHostPathToGuest(path);
       },
       "lkv_SubstitutedFSPaths::mapHostPathToGuest(): unknown fs_image_priority_ 2."},
      {[] { Fs().dirs_.head_->getPathPrefix(); },
       "lkv_SubstitutedPathsListEntryForRegularDir::getPathPrefix(): unknown fs_image_priority_ 2."},
  };
  for (auto& u : unknown) {
    zt_ChildResult r = zt_RunChild([&] {
      // The bad order is set in the child and only after the parent has parsed the list, since
      // parsing depends on the order as well. The message then comes from the operation under
      // test, and the parent keeps its valid order.
      Fs().fs_image_priority_ = 2;
      u.first();
    });
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find(u.second), std::string::npos) << r.out;
  }
}

TEST(VfsList, GuestFirstSkipsDirectoriesTheHostLacks) {
  ASSERT_TRUE(gFixtureMade);
  SetSanityChecks(false);
  const std::string g = gFixture.g;
  ASSERT_EQ(UseList(1, gFixture.image, "/proc/\n" + g + "/nonesuch/\n" + g + "/h/\n"), 0);
  EXPECT_EQ(Texts(Fs().dirs_), (std::vector<std::string>{"/proc/", g + "/h/"}));
  // "/proc/" stays in the list when the image is primary, as an entry of its own kind marked by a
  // zero regular_. It heads the list because it is shorter than any path in the fixture.
  EXPECT_EQ(Fs().dirs_.head_->regular_, 0);

  // Which host directories stay, against opening each as the list names it: kept when the
  // open succeeds or is refused for want of permission.
  char tmpl[] = "/tmp/zt_vfs_hostdirsXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string t = tmpl;
  ASSERT_EQ(mkdir((t + "/d").c_str(), 0755), 0);
  // Mode 0311 gives search but not read permission. Opening the directory fails with EACCES for an
  // ordinary user and succeeds for root; by the rule above it is kept in both cases.
  ASSERT_EQ(mkdir((t + "/unreadable").c_str(), 0311), 0);
  ASSERT_EQ(mkdir((t + "/closed").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t + "/closed/in").c_str(), 0755), 0);
  // The mode is taken away only after closed/in exists, since an ordinary user could not create it
  // afterwards. From here on opening closed/in is refused on the way, at the search of closed.
  ASSERT_EQ(chmod((t + "/closed").c_str(), 0), 0);
  close(open((t + "/f").c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_EQ(symlink("d", (t + "/ld").c_str()), 0);
  ASSERT_EQ(symlink("f", (t + "/lf").c_str()), 0);
  ASSERT_EQ(symlink("nonesuch", (t + "/ln").c_str()), 0);
  ASSERT_EQ(symlink("ll", (t + "/ll").c_str()), 0);
  std::string list;
  std::vector<std::string> kept;
  for (const char* n : {"d", "unreadable", "closed", "closed/in", "f", "ld", "lf", "ln", "ll", "none", "d/d"}) {
    const std::string path = t + "/" + n + "/";
    list += path + "\n";
    // The final '/' makes the kernel follow a link in last place in spite of O_NOFOLLOW. So "ld/"
    // opens d and is kept, while "lf/" fails with ENOTDIR, "ln/" with ENOENT and "ll/" with ELOOP,
    // and these are left out.
    const int fd = open(path.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno == EACCES) kept.push_back(path);
    if (fd >= 0) close(fd);
  }
  ASSERT_EQ(UseList(1, gFixture.image, list), 0);
  std::vector<std::string> got = Texts(Fs().dirs_);
  // Both sides are sorted because this part asks only which entries stay; their order in the list
  // is the concern of ParseSortAndLookups.
  std::sort(got.begin(), got.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(got, kept);
  // The permissions have to come back before the clean-up, or an ordinary user's remove_all could
  // not read closed to empty it.
  chmod((t + "/closed").c_str(), 0755);
  std::error_code ec;
  std::filesystem::remove_all(t, ec);
}

TEST(VfsList, MapHostPathToGuest) {
  SetSanityChecks(false);
  // path is what mapHostPathToGuest must leave in the buffer, and dir what mapHostDirToGuest must
  // leave, which ends in '/' in each case.
  struct Case {
    int prio;
    const char* host;
    const char* path;
    const char* dir;
  };
  // With the image primary, "/img" is cut off wherever it is a whole leading name, so "/img" alone
  // leaves an empty path but "/" as a directory. With the host primary it is cut only if the rest
  // is a directory entry or lies in one: "/img/usr/lib/x.so" becomes "/usr/lib/x.so", while
  // "/img/usr/libx" stays as it is.
  const Case cases[] = {
      {1, "/img/usr/bin", "/usr/bin", "/usr/bin/"},
      {1, "/img", "", "/"},
      {1, "/img/", "/", "/"},
      {1, "/imgx/a", "/imgx/a", "/imgx/a/"},  // a host path of its own
      {1, "/tmp/a", "/tmp/a", "/tmp/a/"},
      {1, "/im", "/im", "/im/"},
      {0, "/img/usr/lib/x.so", "/usr/lib/x.so", "/usr/lib/x.so/"},
      {0, "/img/usr/lib", "/usr/lib", "/usr/lib/"},
      {0, "/img/etc/passwd", "/img/etc/passwd", "/img/etc/passwd/"},  // file entries not used
      {0, "/img/usr/libx", "/img/usr/libx", "/img/usr/libx/"},
      {0, "/usr/lib/x", "/usr/lib/x", "/usr/lib/x/"},
      {0, "/imgx/usr/lib", "/imgx/usr/lib", "/imgx/usr/lib/"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(UseList(c.prio, "/img", "/usr/lib/\n/etc/passwd\n"), 0);
    char buf[64];
    snprintf(buf, sizeof buf, "%s", c.host);
    // The return value is the length of the new text: the 12 bytes of "/img/usr/bin" become 8 as a
    // path, and 9 as a directory with its '/'.
    EXPECT_EQ(Fs().mapHostPathToGuest(buf), int(strlen(c.path))) << c.host;
    EXPECT_STREQ(buf, c.path) << c.host;
    // Filled afresh, because the call above has already rewritten the buffer and this one has to
    // start from the host path as well.
    snprintf(buf, sizeof buf, "%s", c.host);
    EXPECT_EQ(Fs().mapHostDirToGuest(buf), int(strlen(c.dir))) << c.host;
    EXPECT_STREQ(buf, c.dir) << c.host;
  }
}

// ---------------------------------------------------------------------------------------
// Entry operations on the fixture.

std::string MainList(int prio) {
  // RefFor repeats these entries for the reference, "/proc/" under the same condition included.
  // Changing one without the other makes the walk and the reference resolve different setups.
  return (prio == 1 ? "/proc/\n" : "") + gFixture.dirEntryList();
}

zt_VfsRef RefFor(int prio, const std::string& chroot = "") {
  zt_VfsRef ref;
  ref.prio = prio;
  ref.image = gFixture.image;
  const std::string g = gFixture.g;
  ref.dir_entries = {g + "/h/", g + "/h/n/"};
  if (prio == 1) ref.dir_entries.push_back("/proc/");
  ref.file_entries = {g + "/f.txt"};
  // Splitting drops empty names, so "/srv" and "/srv/" give the same root, and no chroot gives an
  // empty list.
  ref.root = zt_VfsRef::Split(chroot);
  return ref;
}

TEST(VfsEntries, OpenOnTheSecondaryRoot) {
  ASSERT_TRUE(gFixtureMade);
  SetSanityChecks(true);
  const std::string g = gFixture.g, img = gFixture.image;
  for (int prio : {1, 0}) {
    SCOPED_TRACE(prio);
    ASSERT_EQ(UseList(prio, img, MainList(prio)), 0);
    // The secondary root is the one that serves the entries: the host, with no prefix, when the
    // image is primary, and the image when the host is.
    const std::string secondary = prio == 1 ? "" : img;
    // The depth is the number of names in G and the length includes the '/' added to it: a G of
    // "/tmp/ab" would give 2 and 8.
    auto* dir = Fs().findEntry((g + "/").c_str(), zt_VfsRef::Split(g).size(), g.size() + 1, "h");
    auto* file =
        Fs().findEntry((g + "/").c_str(), zt_VfsRef::Split(g).size(), g.size() + 1, "f.txt");
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(file, nullptr);
    // The lookups above set this: with checks on, the first lookup after parsing validates the
    // whole list, and parsing alone does not.
    EXPECT_EQ(Fs().validated_, 1);
    lkv_DirHandle h = {kDirHandleNone, -1};
    ASSERT_EQ(dir->openEntry(&h), 0);
    EXPECT_EQ(h.kind_, kDirHandleOwned);
    EXPECT_EQ(FdPath(h.fd_), zt_RealPath(secondary + g + "/h"));
    const char* name = "f.txt";
    ASSERT_EQ(file->openContainingDirectory(&h, &name), 0);
    EXPECT_EQ(FdPath(h.fd_), zt_RealPath(secondary + g));
    EXPECT_STREQ(name, "f.txt");
    // A file entry has no directory of its own to open, so this is refused with -22 (EINVAL); its
    // containing directory is what can be opened.
    EXPECT_EQ(file->openEntry(&h), -22);
    EXPECT_STREQ(dir->getPathPrefix(), prio == 1 ? "" : img.c_str());
    // This descriptor belongs to the caller and is closed below, whereas those opened into h are
    // owned by the handle and go with its reset.
    int fd = dir->openFdOnFsSecondaryRoot();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FdPath(fd), prio == 1 ? "/" : zt_RealPath(img));
    close(fd);
    h.reset();
  }
  // An entry directly under "/": the secondary root itself, and the name keeps its '/'.
  ASSERT_EQ(UseList(0, img, "/tmp/\n/proc/\n"), 0);
  auto* tmp = Fs().findEntry("/", 0, 1, "tmp/");
  ASSERT_NE(tmp, nullptr);
  lkv_DirHandle h = {kDirHandleNone, -1};
  const char* name = "tmp";
  ASSERT_EQ(tmp->openContainingDirectory(&h, &name), 0);
  // A borrowed handle is the image root descriptor itself and not a duplicate. It stays open for
  // as long as UseList keeps that root, and the holder of the handle must not close it.
  EXPECT_EQ(h.kind_, kDirHandleBorrowed);
  EXPECT_EQ(h.fd_, gLkvImageRootFd);
  EXPECT_STREQ(name, "tmp/");
}

TEST(VfsEntries, ValidationAtTheFirstLookup) {
  ASSERT_TRUE(gFixtureMade);
  const std::string g = gFixture.g, img = gFixture.image;
  struct Case {
    int prio;
    std::string list;
    std::string message;  // empty: passes
  };
  // h/hostonly and h/imgonly exist on one side each, so with the host primary they fail on
  // opposite checks: the first is not in the image, the second not on the host. The final '/'
  // matters as well: g + "/h/lnk/" is refused as no directory, and g + "/h/lnk" as a directory
  // named as a file.
  const Case cases[] = {
      {0, g + "/d\n",
       "lkv_SubstitutedPathsListEntry::create: the virtualised file '" + g +
           "/d' is in fact a directory.\nIf you want to virtualise a directory subtree, you "
           "need to append '/' to the name.\n"},
      {0, g + "/h/hostonly/\n", "lkv_SubstitutedPathsListEntry::create: substitution of the directory '" +
                                 g + "/h/hostonly' is requested,\nbut in the guest image there is "
                                 "no directory named '" + img + g + "/h/hostonly'.\n"},
      {0, g + "/d/file/\n", "but in the host FS this path points to a non-directory.\n"},
      // A symbolic link to a directory is not the directory; a file entry follows it.
      {0, g + "/h/lnk/\n", "but in the host FS this path points to a non-directory.\n"},
      {0, g + "/h/lnk\n", "is in fact a directory.\n"},
      {0, g + "/h/imgonly/\n", "but this path does not exist in the host FS.\n"},
      {0, g + "/f.txt\n" + g + "/h/\n", ""},
      // With the image primary, parsing has looked at the host's directories already (a
      // link followed); validation still refuses the link and what the image lacks.
      {1, g + "/h/lnk/\n", "but in the host FS this path points to a non-directory.\n"},
      {1, g + "/h/hostonly/\n", "no directory named '" + img + g + "/h/hostonly'.\n"},
      {1, g + "/d/file/\n", ""},  // not a host directory: left out of the list
      {1, "/proc/\n" + g + "/h/\n" + g + "/f.txt\n", ""},
  };
  // Each failing check ends the process; without the checks nothing fails.
  for (const Case& c : cases) {
    // Lists that must pass are left to the single child below, which shows that it survives them.
    if (c.message.empty()) continue;
    zt_ChildResult r = zt_RunChild([&] {
      SetSanityChecks(true);
      UseList(c.prio, img, c.list);
      // Validation waits for the first lookup, so this call is made for that effect alone and its
      // answer is dropped.
      Fs().findContainingDirEntry("/");
    });
    EXPECT_NE(r.status, 0) << c.list;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
  // One digit per case, in table order: 1 where the list is valid and the checks run, 0 where they
  // are switched off. For the table above that is 00000010011.
  std::string validated;
  for (const Case& c : cases) validated += c.message.empty() ? "1" : "0";
  zt_ChildResult quiet = zt_RunChild([&] {
    for (const Case& c : cases) {
      // The checks are off for exactly those lists that would stop the process, so one child can
      // go through the whole table and report validated_ after each list.
      SetSanityChecks(!c.message.empty() ? false : true);
      UseList(c.prio, img, c.list);
      Fs().findContainingDirEntry("/");
      printf("%d", Fs().validated_);
    }
    // Output to something other than a terminal is buffered, so it is flushed by hand and does not
    // depend on how the child ends.
    fflush(stdout);
  });
  EXPECT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_EQ(quiet.out, validated);
  // The image's proc must be a directory the process may read: missing, or unreadable to
  // the user the process runs as, it stops the process.
  const std::string proc_message = "there must be the /proc subdirectory in the guest image";
  zt_ChildResult missing = zt_RunChild([&] {
    SetSanityChecks(true);
    // The fixture's h directory contains no proc, so naming it as the image gives the failing case
    // without changing the tree.
    UseList(1, g + "/h", "/proc/\n");
    Fs().findContainingDirEntry("/");
  });
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.out.find(proc_message), std::string::npos) << missing.out;
  for (const mode_t mode : {0755, 0}) {
    // The mode is changed here, in the parent, because the child gives up its rights; root would
    // read the directory even with mode 0, and the second pass would then prove nothing.
    ASSERT_EQ(chmod((img + "/proc").c_str(), mode), 0);
    zt_ChildResult as_nobody = zt_RunChild([&] {
      // The group ids go first: once the user ids are dropped, the process may no longer change
      // its groups. Both are dropped only in the child, so the parent can restore the mode below.
      setresgid(65534, 65534, 65534);
      setresuid(65534, 65534, 65534);
      SetSanityChecks(true);
      UseList(1, img, "/proc/\n");
      Fs().findContainingDirEntry("/");
      printf("validated %d\n", Fs().validated_);
      fflush(stdout);
    });
    chmod((img + "/proc").c_str(), 0755);
    if (mode != 0) {
      EXPECT_EQ(as_nobody.status, 0) << as_nobody.out;
      EXPECT_NE(as_nobody.out.find("validated 1"), std::string::npos) << as_nobody.out;
    } else {
      EXPECT_NE(as_nobody.status, 0) << as_nobody.out;
      EXPECT_NE(as_nobody.out.find(proc_message), std::string::npos) << as_nobody.out;
    }
  }
  // A host directory that refuses reading (EACCES) counts as present.
  zt_ChildResult r = zt_RunChild([&] {
    setresgid(65534, 65534, 65534);
    setresuid(65534, 65534, 65534);
    SetSanityChecks(true);
    UseList(1, img, g + "/hx/\n");
    Fs().findContainingDirEntry("/");
    printf("validated %d\n", Fs().validated_);
    fflush(stdout);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("validated 1"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------------------
// The walk against the reference.

struct Start {
  const char* kind;  // "abs", "cwd" or "fd"
  const char* dir;   // guest directory under G for cwd and fd
};

struct Row {
  Start start;
  const char* path;  // "@" stands for G
  uint32_t flags;
  // True asks for the last name to be entered as well: "/hx/in" then gives the handle of in and
  // the name ".". With false the handle is that of hx, and the name "in" is left for the caller's
  // own host call.
  bool want_dir;
};

std::string Expand(const char* p) {
  std::string s = p;
  // The search starts from the front again after each replacement, so the loop ends only because G
  // itself contains no '@'.
  for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, gFixture.g);
  return s;
}

// kC changes what a final slash means: with kC alone "/d/newdir/" keeps its slash in the name, and
// with kF added "/d/sub/" is refused with EISDIR.
constexpr uint32_t kF = kLkvLookupFollow, kC = kLkvLookupCreate, kK = kLkvLookupKeepSlash;
// kCwdH starts inside the substituted directory and kFdN inside the entry nested in it, so their
// ".." steps have to find the way back from the secondary root to the primary one.
constexpr Start kAbs = {"abs", ""}, kCwdD = {"cwd", "d"}, kCwdH = {"cwd", "h/both"},
                kFdSub = {"fd", "d/sub"}, kFdN = {"fd", "h/n/y"};

// A row carries no expected result, since the reference works it out for each mode. Besides the
// comparison, the open test, the thread test and the descriptor test draw on this table, each
// skipping the starts it cannot use, so a new row reaches them as well.
const Row kRows[] = {
    {kAbs, "@/d/file", kF, false},
    {kAbs, "@/d/file", 0, false},
    {kAbs, "@/d/sub/deep", kF, true},
    {kAbs, "@/rel/deep", kF, false},
    {kAbs, "@/abs/deep", kF, false},
    {kAbs, "@/abs", kF, false},
    {kAbs, "@/abs", 0, false},
    {kAbs, "@/abs/", 0, false},
    {kAbs, "@/rel", kF, true},
    {kAbs, "@/up/file", kF, false},
    {kAbs, "@/d//sub/./deep", kF, false},
    {kAbs, "@//d///sub/.//deep//", kF, true},
    {kAbs, "@/d/sub/../file", kF, false},
    {kAbs, "@/d/sub/deep/../../../d/file", kF, false},
    {kAbs, "@/d/file/", kF, false},
    {kAbs, "@/d/file/", kF | kC, false},
    {kAbs, "@/d/file/", kC, false},
    {kAbs, "@/d/file/", kK, false},
    {kAbs, "@/d/newdir/", kF | kC, false},
    {kAbs, "@/d/newdir/", kC, false},
    {kAbs, "@/d/sub/", kF | kC, false},
    {kAbs, "@/d/sub/", kF, false},
    {kAbs, "@/d/missing/x", kF, false},
    {kAbs, "@/d/missing/", kF, false},
    {kAbs, "@/d/file/x", kF, false},
    {kAbs, "@/chain/l0/file", kF, false},
    {kAbs, "@/chain/m0/file", kF, false},
    {kAbs, "@/chain/l0", kF, false},
    {kAbs, "@/chain/l1", kF, false},
    {kAbs, "@/chain/m0", kF, false},
    {kAbs, "@/chain/m0", 0, false},
    {kAbs, "@/chain/l0", kF, true},
    {kAbs, "@/chain/m1", kF, true},
    {kAbs, "@/loopy", kF, false},
    {kAbs, "@/loopy", 0, false},
    {kAbs, "@/loopy/x", kF, false},
    {kAbs, "@/filelink", kF, false},
    {kAbs, "@/filelink", 0, false},
    {kAbs, "@/filelink/", kF, false},
    {kAbs, "@/filelink/x", kF, false},
    {kAbs, "@/dangling", kF, false},
    {kAbs, "@/dangling", 0, false},
    {kAbs, "@/dangling/x", kF, false},
    {kAbs, "@/hostetc", kF, false},
    {kAbs, "@/h/both/x", kF, false},
    {kAbs, "@/h/both/x/", kF, true},
    {kAbs, "@/h/hostonly", kF, false},
    {kAbs, "@/h/hostonly/x", kF, false},
    {kAbs, "@/h/imgonly/x", kF, false},
    {kAbs, "@/h/lnk/file", kF, false},
    {kAbs, "@/h/lnk", kF, false},
    {kAbs, "@/h/up/d/file", kF, false},
    {kAbs, "@/h/up", kF, false},
    {kAbs, "@/h/..", kF, false},
    {kAbs, "@/h/../d", kF, false},
    {kAbs, "@/h/both/../../d/file", kF, false},
    {kAbs, "@/h/both/..", kF, false},
    {kAbs, "@/h", kF, false},
    {kAbs, "@/h/", kF, false},
    {kAbs, "@/h", kF, true},
    {kAbs, "@/h/n/y", kF, false},
    {kAbs, "@/h/n/..", kF, false},
    {kAbs, "@/h/n/../both", kF, true},
    {kAbs, "@/f.txt", kF, false},
    {kAbs, "@/f.txt", 0, false},
    {kAbs, "@/f.txt/", kF, false},
    {kAbs, "@/f.txt/x", kF, false},
    {kAbs, "@/sx/in/f", kF, false},
    {kAbs, "@/sx/in", kF, true},
    {kAbs, "@/..", kF, false},
    {kAbs, "/", kF, false},
    {kAbs, "/", kF, true},
    {kAbs, "//", 0, false},
    {kAbs, "/..", kF, false},
    {kAbs, "/../..", kF, true},
    {kCwdD, "file", kF, false},
    {kCwdD, "", kF, false},
    {kCwdD, ".", kF, false},
    {kCwdD, "..", kF, false},
    {kCwdD, "sub/deep", kF, true},
    {kCwdD, "../rel/../h/both/x", kF, false},
    {kCwdD, "../h/both/../../f.txt", kF, false},
    {kCwdD, "../../../../../..", kF, true},
    {kCwdH, "x", kF, false},
    {kCwdH, "..", kF, false},
    {kCwdH, "../..", kF, false},
    {kCwdH, "../../d/file", kF, false},
    {kCwdH, "../lnk/sub", kF, true},
    {kCwdH, "../n/y", kF, false},
    {kFdSub, "deep", kF, false},
    {kFdSub, "../file", kF, false},
    {kFdSub, "../../abs/..", kF, true},
    {kFdSub, "../../h/hostonly", kF, false},
    {kFdN, "..", kF, false},
    {kFdN, "../../both", kF, true},
    {kFdN, "../../../h/up/d", kF, true},
};

// The guest directory a start names, opened on the host where it lives.
std::string StartHost(const zt_VfsRef& ref, const Start& s) {
  // The start has to lie on the side that serves it: with the image primary, "d" is I/G/d but
  // "h/both" is the host's G/h/both.
  return ref.hostOf(zt_VfsRef::Split(gFixture.g + "/" + s.dir));
}

void CheckTable(int prio, const Row* rows, size_t count, const std::string& chroot,
                int* compared) {
  zt_VfsRef ref = RefFor(prio, chroot);
  char saved_cwd[4096];
  // Rows that start from the current directory change it for the whole process, and relative paths
  // in later tests would shift with it; it is put back after the last row.
  ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
  for (size_t i = 0; i < count; ++i) {
    const Row& row = rows[i];
    const std::string path = Expand(row.path);
    const std::vector<std::string> start = zt_VfsRef::Split(gFixture.g + "/" + row.start.dir);
    int dirfd = -100;
    if (strcmp(row.start.kind, "cwd") == 0) {
      ASSERT_EQ(chdir(StartHost(ref, row.start).c_str()), 0) << StartHost(ref, row.start);
    } else if (strcmp(row.start.kind, "fd") == 0) {
      // The descriptor only marks where the walk begins, so O_PATH is enough. It stays the
      // caller's, and is closed after the walk whether or not the walk succeeded.
      dirfd = open(StartHost(ref, row.start).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(dirfd, 0);
    }
    zt_VfsRef::Result want = ref.resolve(start, path, row.flags, row.want_dir);
    zt_VfsRef::Result got = Walk(dirfd, path, row.flags, row.want_dir);
    if (dirfd >= 0) close(dirfd);
    EXPECT_EQ(Show(got), Show(want))
        << "mode " << (prio == 1 ? "guest-first" : "host-first") << (chroot.empty() ? "" : " chroot ")
        << chroot << ", start " << row.start.kind << " " << row.start.dir << ", path " << path
        << ", flags " << std::hex << row.flags << (row.want_dir ? ", enter" : "");
    ++*compared;
  }
  ASSERT_EQ(chdir(saved_cwd), 0);
}

TEST(VfsWalk, TableAgainstReference) {
  ASSERT_TRUE(gFixtureMade);
  SetSanityChecks(true);
  int compared = 0;
  for (int prio : {1, 0}) {
    ASSERT_EQ(UseList(prio, gFixture.image, MainList(prio)), 0);
    CheckTable(prio, kRows, sizeof kRows / sizeof kRows[0], "", &compared);
  }
  printf("%d walks compared with the reference\n", compared);
}

// The open core on the table's absolute paths, with the last link followed and not: the
// file it opens, or its errno, is what opening the reference's directory and name gives,
// whether one host call settled the open or the walk did (a kernel with openat2 takes the
// first way for every plain path; without it, or for a link on the way, the walk answers).
TEST(VfsWalk, OpensAgreeWithTheReference) {
  ASSERT_TRUE(gFixtureMade);
  SetSanityChecks(true);
  // Device and inode number identify the opened file whatever path led to it. The function takes a
  // descriptor, which it closes, or a negative errno, which it names.
  auto identity = [](int fd) {
    if (fd < 0) return std::string("errno ") + strerrorname_np(-fd);
    struct stat st;
    fstat(fd, &st);
    close(fd);
    return "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  int compared = 0;
  for (int prio : {1, 0}) {
    ASSERT_EQ(UseList(prio, gFixture.image, MainList(prio)), 0);
    zt_VfsRef ref = RefFor(prio);
    for (const Row& row : kRows) {
      const std::string path = Expand(row.path);
      // What remains are absolute paths that end in a name and use no flag but kF, which an open
      // can express directly through O_NOFOLLOW.
      if (strcmp(row.start.kind, "abs") != 0 || row.want_dir || (row.flags & ~kF) != 0 ||
          path.back() == '/')
        continue;
      const int flags = O_RDONLY | O_CLOEXEC | ((row.flags & kF) != 0 ? 0 : O_NOFOLLOW);
      const zt_VfsRef::Result want = ref.resolve(zt_VfsRef::Split(gFixture.g), path, row.flags, false);
      // This stands only if the reference failed; for an err of 0 it is replaced just below by
      // what the host's own open gives.
      std::string expect = std::string("errno ") + strerrorname_np(want.err);
      if (want.err == 0) {
        const int fd = open((want.handle + "/" + want.name).c_str(), flags);
        // The errno is negated to match lkv_OpenAt, which returns either a descriptor or a
        // negative errno, so one function can describe both.
        expect = identity(fd < 0 ? -errno : fd);
      }
      EXPECT_EQ(identity(lkv_OpenAt(kLkvAtFdcwd, path.c_str(), flags, 0)), expect)
          << (prio == 1 ? "guest-first " : "host-first ") << path << (row.flags & kF ? "" : " O_NOFOLLOW");
      ++compared;
    }
  }
  printf("%d opens compared with the reference\n", compared);
}

TEST(VfsWalk, ChrootTableAgainstReference) {
  ASSERT_TRUE(gFixtureMade);
  SetSanityChecks(true);
  // These paths have no '@' because they are read from the emulated root: "/d/file" stands for
  // G/srv/d/file, and the link srv/abs, whose target is "/etc", leads to G/srv/etc.
  static const Row kChrootRows[] = {
      {kAbs, "/..", kF, false},         {kAbs, "/../..", kF, true},
      {kAbs, "/../etc/x", kF, true},    {kAbs, "/abs/x", kF, true},
      {kAbs, "/abs", kF, false},        {kAbs, "/abs/../d/file", kF, false},
      {kAbs, "/d/../../../d/file", kF, false}, {kAbs, "/", kF, true},
      {kAbs, "/etc/..", kF, false},     {kAbs, "/d/file", kF, false},
  };
  int compared = 0;
  for (int prio : {1, 0}) {
    ASSERT_EQ(UseList(prio, gFixture.image, MainList(prio)), 0);
    for (const char* root : {"/srv", "/srv/"}) {
      const std::string chroot = gFixture.g + root;
      // Made inside the loop, so that one root is released before the next form of it, with or
      // without the final '/', is set.
      ChrootScope scope(chroot);
      CheckTable(prio, kChrootRows, sizeof kChrootRows / sizeof kChrootRows[0], chroot, &compared);
    }
  }
  printf("%d chroot walks compared with the reference\n", compared);
}

// The same facts stated directly, so that a fault shared by the walk and the reference
// still shows.
TEST(VfsWalk, RulesStatedDirectly) {
  ASSERT_TRUE(gFixtureMade);
  SetSanityChecks(true);
  const std::string g = gFixture.g, img = gFixture.image;
  ASSERT_EQ(UseList(1, img, MainList(1)), 0);
  // An absolute target resolves under the guest's root: the image, not the host.
  EXPECT_EQ(Walk(-100, g + "/abs/deep", kF, false).handle, zt_RealPath(img + g + "/d/sub"));
  EXPECT_EQ(Walk(-100, g + "/hostetc", kF, false).err, ENOENT);
  // The link itself is read on the host, inside h, but its target G/d is looked up from the guest
  // root again and so ends in the image's copy.
  EXPECT_EQ(Walk(-100, g + "/h/lnk/file", kF, false).handle, zt_RealPath(img + g + "/d"));
  // Inside the substituted directory the host serves.
  auto r = Walk(-100, g + "/h/both/x", kF, false);
  EXPECT_EQ(r.handle, zt_RealPath(g + "/h/both"));
  EXPECT_EQ(r.name, "x");
  // The name exists in the image's h, but the host serves that directory, and the walk must not
  // fall back to the other root when it finds nothing.
  EXPECT_EQ(Walk(-100, g + "/h/imgonly/x", kF, false).err, ENOENT);
  // ".." at the entry's boundary goes back to the primary root.
  r = Walk(-100, g + "/h/both/..", kF, false);
  EXPECT_EQ(r.handle, zt_RealPath(g + "/h/both"));
  EXPECT_EQ(r.name, "..");
  // This ".." changes roots, so it cannot be left to a host call the way the one above is. The
  // walk enters the image's G itself, and "." is all that remains as the name.
  r = Walk(-100, g + "/h/..", kF, false);
  EXPECT_EQ(r.handle, zt_RealPath(img + g));
  EXPECT_EQ(r.name, ".");
  EXPECT_EQ(r.dir, g + "/");
  // A file entry: the host's directory of it, the name unchanged.
  r = Walk(-100, g + "/f.txt", kF, false);
  EXPECT_EQ(r.handle, zt_RealPath(g));
  EXPECT_EQ(r.name, "f.txt");
  // 40 links pass, 41 do not.
  EXPECT_EQ(Walk(-100, g + "/chain/l0/file", kF, false).handle, zt_RealPath(img + g + "/d"));
  EXPECT_EQ(Walk(-100, g + "/chain/m0/file", kF, false).err, ELOOP);
  // m1 is one link further along the chain than m0, so 40 links remain, which is just within the
  // limit.
  EXPECT_EQ(Walk(-100, g + "/chain/m1/file", kF, false).err, 0);
  // Trailing slashes.
  EXPECT_EQ(Walk(-100, g + "/d/file/", kF, false).err, ENOTDIR);
  EXPECT_EQ(Walk(-100, g + "/d/sub/", kF | kC, false).err, EISDIR);
  EXPECT_EQ(Walk(-100, g + "/d/newdir/", kC, false).name, "newdir/");
  // At the emulated root ".." stays there.
  {
    ChrootScope scope(g + "/srv");
    r = Walk(-100, "/../..", kF, false);
    EXPECT_EQ(r.handle, zt_RealPath(img + g + "/srv"));
    EXPECT_EQ(r.name, ".");
    // The directory text is counted from the guest's real root, so it includes the emulated root
    // instead of reading "/".
    EXPECT_EQ(r.dir, g + "/srv/");
    EXPECT_EQ(Walk(-100, "/abs/x", kF, true).handle, zt_RealPath(img + g + "/srv/etc/x"));
  }
  // A descriptor that is no directory, and one that is not open.
  int fd = open((img + g + "/d/file").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(Walk(fd, "x", kF, false).err, ENOTDIR);
  close(fd);
  // -5 is neither AT_FDCWD nor a number a descriptor can have.
  EXPECT_EQ(Walk(-5, "x", kF, false).err, EBADF);
  EXPECT_EQ(Walk(-100, std::string(4097, 'a'), kF, false).err, ENAMETOOLONG);
  // The text stack holds 8192 bytes with the terminator; the cursor's text stays short.
  for (size_t total : {size_t(8190), size_t(8191), size_t(8192)}) {
    std::string path = g + "/";
    // The gap to the wanted size is filled with empty and "." names, which lead nowhere. An odd
    // gap takes one "/" first and is even from then on, so the "./" pairs end exactly on the size:
    // a gap of 5 is filled by "/", "./", "./".
    const std::string tail = "d/file";
    while (path.size() + tail.size() < total) path += (total - path.size() - tail.size()) % 2 ? "/" : "./";
    path += tail;
    ASSERT_EQ(path.size(), total);
    // 8191 bytes and the terminator just fill the stack's 8192; one byte more is refused.
    EXPECT_EQ(Walk(-100, path, kF, false).err, total < 8192 ? 0 : ENAMETOOLONG) << total;
  }
}

TEST(VfsWalk, EmptyPathAndProcFd) {
  ASSERT_TRUE(gFixtureMade);
  SetSanityChecks(true);
  const std::string g = gFixture.g, img = gFixture.image;
  ASSERT_EQ(UseList(1, img, MainList(1)), 0);
  lkv_PathTraversal pt = lkv_PathTraversal::create();
  // An empty path on the current directory is -2 (ENOENT), while on a descriptor it stands for
  // that descriptor.
  EXPECT_EQ(lkv_ResolveEmptyAtPath(&pt, -100, ""), -2);
  // Nothing in this test opens 7. The number is taken over as a borrowed handle, which the release
  // below must leave alone.
  EXPECT_EQ(lkv_ResolveEmptyAtPath(&pt, 7, ""), 0);
  EXPECT_EQ(pt.handle_.kind_, kDirHandleBorrowed);
  EXPECT_EQ(pt.handle_.fd_, 7);
  EXPECT_STREQ(pt.final_name_, "");
  lkv_PathTraversal::release(&pt);
  // A path through a descriptor link continues in the directory the descriptor names, as
  // the guest sees it; a final /proc/self/fd/N is left to the host call.
  int fd = open((img + g + "/d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  auto r = Walk(-100, link + "/sub/deep", kF, false);
  EXPECT_EQ(r.handle, zt_RealPath(img + g + "/d/sub"));
  // The descriptor link names a host path inside the image, and the directory text is that path
  // turned back into a guest path, without the image prefix.
  EXPECT_EQ(r.dir, g + "/d/sub/");
  r = Walk(-100, link, kF, false);
  EXPECT_EQ(r.name, std::to_string(fd));
  // /proc/self is a link as well and has been followed, which is why the real path contains the
  // process id. The last link is not followed, and its number stays as the name.
  EXPECT_EQ(r.handle, "/proc/" + std::to_string(getpid()) + "/fd");
  close(fd);
}

// A substituted directory the host will not let us read is walked as one name from the top
// of the secondary root. Links after that name are the walk's own (resolved as guest paths);
// a link inside the name is refused rather than followed by the host against its root.
TEST(VfsWalk, MergeThroughSearchOnlyEntry) {
  ASSERT_TRUE(gFixtureMade);
  const std::string g = gFixture.g, img = gFixture.image;
  // Both links are made before the child starts, since the user it switches to may not be able to
  // write here. One leads to "/" from inside the entry, the other makes an entry's own name a
  // link.
  ASSERT_EQ(symlink("/", (g + "/hx/in/escape").c_str()), 0);
  ASSERT_EQ(symlink((g + "/hx").c_str(), (g + "/hxl").c_str()), 0);
  zt_ChildResult r = zt_RunChild([&] {
    // The link entry would not pass the start-up checks; the walk must be safe without them.
    SetSanityChecks(false);
    UseList(1, img, "/proc/\n" + g + "/hx/\n" + g + "/hxl/\n");
    // Rights are dropped only after the list is parsed and the image root opened, so that refusals
    // in the output come from the walks themselves.
    setresgid(65534, 65534, 65534);
    setresuid(65534, 65534, 65534);
    const std::pair<const char*, bool> paths[] = {
        {"/hx/in/f", false},      {"/hx/in", true},     {"/hx/in/escape/etc", false},
        {"/hx/in/../../d/file", false}, {"/hx/nope/f", false}, {"/hxl/in/f", false},
        {"/hx/in", false},
    };
    for (auto& p : paths) printf("[%s]\n", Show(Walk(-100, g + p.first, kF, p.second)).c_str());
    fflush(stdout);
  });
  // The links are removed before any result is checked, so that later tests find the fixture as it
  // was made.
  unlink((g + "/hx/in/escape").c_str());
  unlink((g + "/hxl").c_str());
  const std::string in = zt_RealPath(g + "/hx/in");
  EXPECT_EQ(r.status, 0) << r.out;
  // In order: "escape" leads to the guest's root, which is the image and not the host's "/";
  // climbing out of hx returns to the image's d; the name that does not exist gives ENOENT; and
  // hxl, a link standing as the entry itself, gives EACCES.
  EXPECT_EQ(r.out, "[handle " + in + " dir " + g + "/hx/in/ name 'f']\n"
                   "[handle " + in + " dir " + g + "/hx/in/ name '.']\n"
                   "[handle " + zt_RealPath(img) + " dir / name 'etc']\n"
                   "[handle " + zt_RealPath(img + g + "/d") + " dir " + g + "/d/ name 'file']\n"
                   "[errno ENOENT]\n"
                   "[errno EACCES]\n"
                   "[handle " + zt_RealPath(g + "/hx") + " dir " + g + "/hx/ name 'in']\n");
}

// With passthrough allowed, the host primary and nothing substituted, nothing is walked.
TEST(VfsWalk, Passthrough) {
  ASSERT_TRUE(gFixtureMade);
  SetSanityChecks(true);
  const std::string g = gFixture.g;
  ASSERT_EQ(UseList(0, gFixture.image, ""), 0);
  // A process-wide option, switched off again at the end, since later tests expect their paths to
  // be walked.
  gOptionBools[OPTION_ID_allow_vfs_passthrough].value = true;
  char saved_cwd[4096];
  ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
  ASSERT_EQ(chdir((g + "/d").c_str()), 0);
  auto r = Walk(-100, "rel/../x", kF, false);  // left to the host as it stands
  EXPECT_EQ(Show(r), "handle " + g + "/d dir " + g + "/d/ name 'rel/../x'");
  // Entering the last name needs a real directory handle, so the host follows the link here, and
  // the directory text is that of the directory reached.
  r = Walk(-100, g + "/rel", kF, true);
  EXPECT_EQ(Show(r), "handle " + g + "/d/sub dir " + g + "/d/sub/ name '.'");
  int fd = open((g + "/d/sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  r = Walk(fd, "deep", kF, false);
  EXPECT_EQ(Show(r), "handle " + g + "/d/sub dir " + g + "/d/sub/ name 'deep'");
  close(fd);
  EXPECT_EQ(Walk(999, "deep", kF, false).err, EBADF);
  // An absolute path left to the host has no starting directory to report, so the text stays
  // empty.
  EXPECT_EQ(Walk(-100, "/x", kF, false).dir, "");
  gOptionBools[OPTION_ID_allow_vfs_passthrough].value = false;
  ASSERT_EQ(chdir(saved_cwd), 0);
}

// ---------------------------------------------------------------------------------------
// Host paths, the current directory, resources.

TEST(VfsPrefix, HostPathOfAGuestPath) {
  ASSERT_TRUE(gFixtureMade);
  SetSanityChecks(true);
  const std::string g = gFixture.g, img = gFixture.image;
  ASSERT_EQ(UseList(1, img, MainList(1)), 0);
  struct Case {
    std::string guest;
    bool follow;
    std::string host;
  };
  // Links on the way are gone from the result: rel/deep comes out as d/sub/deep. The follow flag
  // decides about a link in last place, as the two filelink rows show.
  const Case cases[] = {
      {g + "/d/file", true, img + g + "/d/file"},
      {g + "/rel/deep", true, img + g + "/d/sub/deep"},
      {g + "/h/both/x", true, g + "/h/both/x"},
      {g + "/f.txt", true, g + "/f.txt"},
      {g + "/filelink", false, img + g + "/filelink"},
      {g + "/filelink", true, img + g + "/d/file"},
  };
  char out[4096];
  for (const Case& c : cases) {
    ASSERT_EQ(Fs().getPathPrefix(c.guest.c_str(), out, sizeof out, c.follow), 0) << c.guest;
    EXPECT_EQ(std::string(out), c.host);
    // Room for the terminator is required.
    const uint32_t exact = uint32_t(c.host.size());
    std::vector<char> small(exact + 1);
    EXPECT_EQ(Fs().getPathPrefix(c.guest.c_str(), small.data(), exact, c.follow), -36);
    EXPECT_EQ(Fs().getPathPrefix(c.guest.c_str(), small.data(), exact + 1, c.follow), 0);
    EXPECT_EQ(std::string(small.data()), c.host);
  }
  EXPECT_EQ(Fs().getPathPrefix("", out, sizeof out, true), -2);
  EXPECT_EQ(Fs().getPathPrefix((g + "/nope/x").c_str(), out, sizeof out, true), -2);
  // Host first: the image prefix comes only with what an entry serves.
  ASSERT_EQ(UseList(0, img, MainList(0)), 0);
  // In the last row the link is read in the image, since h is served from there, but its target
  // G/d is not substituted, so the result has no image prefix.
  const Case host_first[] = {
      {g + "/d/file", true, g + "/d/file"},
      {g + "/h/both/x", true, img + g + "/h/both/x"},
      {g + "/f.txt", true, img + g + "/f.txt"},
      {g + "/h/lnk/file", true, g + "/d/file"},
  };
  for (const Case& c : host_first) {
    ASSERT_EQ(Fs().getPathPrefix(c.guest.c_str(), out, sizeof out, c.follow), 0) << c.guest;
    EXPECT_EQ(std::string(out), c.host);
  }
}

TEST(VfsCwd, HostCwdFromProc) {
  ASSERT_TRUE(gFixtureMade);
  char buf[4096];
  // Cleared first, so that the EINVAL seen afterwards comes from this call and not from an earlier
  // one.
  qlibc_errno() = 0;
  EXPECT_EQ(lkv_GetHostCwdFromProc(buf, 1), -1);
  EXPECT_EQ(qlibc_errno(), EINVAL);
  zt_ChildResult r = zt_RunChild([&] {
    const std::string gone = gFixture.g + "/gone";
    mkdir(gone.c_str(), 0755);
    chdir(gone.c_str());
    // Linux lets a process remove the directory it stands in, and then shows its path in /proc
    // with " (deleted)" appended. The expected output has the plain old name. Being in a child,
    // this leaves the parent's current directory alone.
    rmdir(gone.c_str());
    char b[4096];
    printf("[%d %s]\n", lkv_GetHostCwdFromProc(b, sizeof b), b);
    printf("[%d %d]\n", lkv_GetHostCwdFromProc(b, 4), qlibc_errno());
    // The walk starts from the removed directory by its old name.
    SetSanityChecks(false);
    UseList(0, gFixture.image, "");
    lkv_PathTraversal pt = lkv_PathTraversal::create();
    printf("[%d %s]\n", lkv_ResolveAtPath(&pt, -100, "x"), pt.dir_path_);
    lkv_PathTraversal::release(&pt);
    fflush(stdout);
  });
  const std::string gone = gFixture.g + "/gone";
  // Four bytes cannot hold the path, which gives -1 with errno 36 (ENAMETOOLONG). The last line
  // shows that the walk adds the '/' its directory texts end in.
  EXPECT_EQ(r.out, "[0 " + gone + "]\n[-1 36]\n[0 " + gone + "/]\n");
}

TEST(VfsCwd, ReadFdPathDeletedSuffix) {
  ASSERT_TRUE(gFixtureMade);
  // One directory really has " (deleted)" at the end of its name and keeps it; for the other the
  // kernel adds the same words after the removal, and they must be cut. The text alone cannot tell
  // the two apart.
  const std::string named = gFixture.g + "/x (deleted)", gone = gFixture.g + "/gonedir";
  ASSERT_EQ(mkdir(named.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  int a = open(named.c_str(), O_PATH | O_DIRECTORY);
  int b = open(gone.c_str(), O_PATH | O_DIRECTORY);
  rmdir(gone.c_str());
  char buf[4096];
  ASSERT_EQ(lkv_ReadFdPath(("/proc/self/fd/" + std::to_string(a)).c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), named);
  ASSERT_EQ(lkv_ReadFdPath(("/proc/self/fd/" + std::to_string(b)).c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), gone);
  // These failures are returned as negative errnos, -36 for a short buffer and -2 for a link that
  // does not exist, unlike lkv_GetHostCwdFromProc, which returns -1 and sets errno.
  EXPECT_EQ(lkv_ReadFdPath(("/proc/self/fd/" + std::to_string(b)).c_str(), buf, 8), -36);
  EXPECT_EQ(lkv_ReadFdPath("/proc/self/fd/99999", buf, sizeof buf), -2);
  close(a);
  close(b);
  rmdir(named.c_str());
}

// Elements in use: a chunk whose elements are all free goes back to its manager.
uint32_t UsedElements(const mman_Pool& pool) {
  uint32_t n = 0;
  for (const mman_PoolChunk* c = pool.chunks_; c != nullptr; c = c->next_)
    n += c->capacity_ - c->free_count_;
  return n;
}

TEST(VfsResources, TwoPairsAreKeptTheRestGoBack) {
  // Three pairs are out at once, one more than the cache keeps, so the cache is empty at this
  // point whatever earlier tests left in it.
  lkv_PathTraversal a = lkv_PathTraversal::create(), b = lkv_PathTraversal::create(),
                    c = lkv_PathTraversal::create();
  const uint32_t cursors = UsedElements(gAplPathTraversalPools[0]);
  const uint32_t states = UsedElements(gAplPathTraversalPools[2]);
  lkv_PathCursor* const newest = b.cursor_;
  lkv_PathTraversal::release(&a);
  lkv_PathTraversal::release(&b);
  // The two released pairs wait in the cache and still count as used in the pools. The third finds
  // the cache full and goes back, which lowers each count by one.
  EXPECT_EQ(UsedElements(gAplPathTraversalPools[0]), cursors);
  EXPECT_EQ(UsedElements(gAplPathTraversalPools[2]), states);
  lkv_PathTraversal::release(&c);
  EXPECT_EQ(UsedElements(gAplPathTraversalPools[0]), cursors - 1);
  EXPECT_EQ(UsedElements(gAplPathTraversalPools[2]), states - 1);
  // The newest cached pair comes back first.
  lkv_PathTraversal d = lkv_PathTraversal::create();
  EXPECT_EQ(d.cursor_, newest);
  EXPECT_EQ(UsedElements(gAplPathTraversalPools[0]), cursors - 1);
  lkv_PathTraversal::release(&d);
}

// Walk after walk takes its root snapshot from the one the last walk released: the pool's
// chunk stays, instead of going back to its area and being faulted in afresh. A second
// snapshot while the spare is out comes from the pool, and goes back there.
TEST(VfsResources, RootSnapshotIsReused) {
  lkv_PathTraversal a = lkv_PathTraversal::create();
  const lkv_FsRootStorage* first = a.state_->root();
  EXPECT_STREQ(first->cwd_, "/");
  lkv_PathTraversal::release(&a);
  // Counted after the release, so the snapshot kept as the spare is included. Handing it out again
  // to b leaves the count unchanged, and only c's snapshot adds one.
  const uint32_t used = UsedElements(gAplPathTraversalPools[1]);
  EXPECT_NE(gAplPathTraversalPools[1].chunks_, nullptr);
  lkv_PathTraversal b = lkv_PathTraversal::create(), c = lkv_PathTraversal::create();
  EXPECT_EQ(b.state_->root(), first);
  const lkv_FsRootStorage* other = c.state_->root();
  EXPECT_NE(other, first);
  EXPECT_STREQ(other->cwd_, "/");
  EXPECT_EQ(UsedElements(gAplPathTraversalPools[1]), used + 1);
  // The order matters: b's snapshot becomes the spare again, so c's has to go back to the pool,
  // and the last walk then gets the first snapshot once more.
  lkv_PathTraversal::release(&b);
  lkv_PathTraversal::release(&c);
  EXPECT_EQ(UsedElements(gAplPathTraversalPools[1]), used);
  lkv_PathTraversal d = lkv_PathTraversal::create();
  EXPECT_EQ(d.state_->root(), first);
  lkv_PathTraversal::release(&d);
}

// Threads share the list and the cache of walk pairs: each walks the absolute rows over and
// over and must see what one thread alone sees.
TEST(VfsResources, ThreadsWalkTogether) {
  ASSERT_TRUE(gFixtureMade);
  SetSanityChecks(true);
  ASSERT_EQ(UseList(1, gFixture.image, MainList(1)), 0);
  // The threads only read want, and each has its own slot in mismatches, so neither needs a lock.
  struct Shared {
    std::vector<std::string> want;
    int mismatches[4];
  } shared{};
  std::vector<const Row*> rows;
  for (const Row& row : kRows)
    if (strcmp(row.start.kind, "abs") == 0) {
      // Only absolute rows are used, because the current directory belongs to the whole process
      // and one thread's change would move the others' starting point.
      rows.push_back(&row);
      shared.want.push_back(Show(Walk(-100, Expand(row.path), row.flags, row.want_dir)));
    }
  struct Arg {
    Shared* shared;
    const std::vector<const Row*>* rows;
    int index;
  } args[4];
  zt_BlockThread threads[4];
  const int before = CountFds();
  for (int t = 0; t < 4; ++t) {
    args[t] = {&shared, &rows, t};
    zt_StartThreadOnBlock(
        &threads[t],
        [](void* p) {
          auto* a = static_cast<Arg*>(p);
          for (int k = 0; k < 300; ++k) {
            // The threads begin 7 rows apart, at 0, 7, 14 and 21, so they are mostly on different
            // rows at the same time. With 75 absolute rows, 300 steps take each thread through all
            // of them four times.
            const size_t i = size_t(k + a->index * 7) % a->rows->size();
            const Row& row = *(*a->rows)[i];
            if (Show(Walk(-100, Expand(row.path), row.flags, row.want_dir)) != a->shared->want[i])
              ++a->shared->mismatches[a->index];
          }
        },
        &args[t]);
  }
  // All threads are joined before the mismatches are read and the descriptors counted, so no walk
  // is still running then.
  for (auto& t : threads) zt_JoinThreadOnBlock(&t);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(shared.mismatches[t], 0) << "thread " << t;
  EXPECT_EQ(CountFds(), before);
}

TEST(VfsResources, NoDescriptorLeaks) {
  ASSERT_TRUE(gFixtureMade);
  SetSanityChecks(true);
  const size_t rows = sizeof kRows / sizeof kRows[0];
  char saved_cwd[4096];
  ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
  // Rows that start from the current directory share this one instead of their own. The aim here
  // is to count descriptors, so it does not matter which result a walk gives.
  ASSERT_EQ(chdir((gFixture.image + gFixture.g + "/d").c_str()), 0);
  const int before = CountFds();
  int walks = 0, errors = 0;
  for (int prio : {1, 0}) {
    ASSERT_EQ(UseList(prio, gFixture.image, MainList(prio)), 0);
    // Taken again for each mode, after UseList has replaced the image root, so that only the walks
    // can make a difference.
    const int base = CountFds();
    for (int i = 0, n = 0; n < 5000; ++i) {
      const Row& row = kRows[i % rows];
      // These rows would need a descriptor opened by the test itself. They do not count towards
      // the 5000, as n moves only after a walk.
      if (strcmp(row.start.kind, "fd") == 0) continue;
      errors += Walk(-100, Expand(row.path), row.flags, row.want_dir).err != 0;
      ++n;
      ++walks;
    }
    EXPECT_EQ(CountFds(), base);
  }
  ASSERT_EQ(chdir(saved_cwd), 0);
  close(gLkvImageRootFd);
  // Set to -1 so that the next UseList does not close a number that may by then belong to another
  // file.
  gLkvImageRootFd = -1;
  // The first count was taken with an image root open, left by an earlier UseList. With that root
  // closed and nothing leaked, exactly one descriptor fewer remains.
  EXPECT_EQ(CountFds(), before - 1);
  printf("%d walks, %d of them failing\n", walks, errors);
}

}  // namespace
