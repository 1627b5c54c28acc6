// The file description of guest mappings: what anonymous memory, pipes and regular files
// give, the chunking of paths at 192 bytes, the strong-ordering library names, and the
// assertion that keeps a pinned record from being removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/support/zt_test.h"

#include "lkvbase/lkv_mman.h"
#include "lkvbase/tests/zt_guestmman.h"
#include "tests/support/zt_child.h"

namespace {

// The environment's SetUp runs once before the tests and reserves the memory the mapping records
// are allocated from; the pinned-record test's child inherits it.
zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

// Counts by walking the links rather than from length_, so a chunk too many or too few shows up
// even when the length is right.
int Chunks(const lkv_SharedPath* p) {
  int n = 0;
  for (const lkv_SharedPathChunk* c = p->head_; c != nullptr; c = c->next_) ++n;
  return n;
}

// The buffer holds 4096 characters and the terminator, far more than the longest path used here,
// which has 385.
std::string Text(const lkv_SharedPath* p) {
  char buf[4097];
  p->copyText(buf, sizeof buf);
  return buf;
}

TEST(LkvVmaFile, AnonymousAndPipesHaveNoFile) {
  lkv_VmaFileInfo info;
  // The filler makes sure each field checked below was written by the call and did not merely
  // happen to be zero.
  memset(&info, 0x5a, sizeof info);
  lkv_GuestMman::buildVmaFileInfo(&info, -1);
  EXPECT_EQ(info.is_regular_file, 0);
  EXPECT_EQ(info.fd, -1);
  EXPECT_EQ(info.guest_path, nullptr);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The same info is used again without a release, which is fine only because guest_path was null
  // after the call before.
  lkv_GuestMman::buildVmaFileInfo(&info, p[0]);
  EXPECT_EQ(info.is_regular_file, 0);
  EXPECT_EQ(info.fd, p[0]);
  EXPECT_EQ(info.guest_path, nullptr);
  close(p[0]);
  close(p[1]);
  // A character device has a path but is not a regular file, so it must come back without one.
  const int null = open("/dev/null", O_RDONLY);
  lkv_GuestMman::buildVmaFileInfo(&info, null);
  EXPECT_EQ(info.is_regular_file, 0);
  EXPECT_EQ(info.guest_path, nullptr);
  close(null);
  lkv_GuestMman::buildVmaFileInfo(&info, 999999);  // not open
  EXPECT_EQ(info.is_regular_file, 0);
}

// A file whose whole path has the given length, under dir, in directories of at most 100
// characters made on the way.
std::string PathOfLength(const std::string& dir, size_t length) {
  std::string p = dir;
  // Each round adds a slash and 99 letters. Leaving at most 101 characters keeps the last name to
  // 100, and since a round needs more than 101 left, at least 2 remain for the slash and one
  // letter. With a 23-character dir and length 385, 362 are left, then 262, 162 and 62, so three
  // directories are made.
  while (length - p.size() > 101) {
    p += "/" + std::string(99, 'd');
    mkdir(p.c_str(), 0700);
  }
  p += "/";
  p += std::string(length - p.size(), 'n');
  return p;
}

TEST(LkvVmaFile, PathsAreCutInto192ByteChunks) {
  char dir[] = "/tmp/lkv_vmafile_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The lengths sit on both sides of the chunk edges: they need 1, 1, 2, 2 and 3 chunks.
  for (const size_t length : {191u, 192u, 193u, 384u, 385u}) {
    const std::string path = PathOfLength(dir, length);
    const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << path;
    lkv_VmaFileInfo info{};
    lkv_GuestMman::buildVmaFileInfo(&info, fd);
    EXPECT_EQ(info.is_regular_file, 1);
    ASSERT_NE(info.guest_path, nullptr);
    EXPECT_EQ(info.guest_path->refcount_, 1);
    EXPECT_EQ(info.guest_path->length_, length);
    EXPECT_EQ(Chunks(info.guest_path), int((length + 191) / 192)) << length;
    EXPECT_EQ(Text(info.guest_path), path);
    EXPECT_EQ(info.smo_library, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(info.st_ino, st.st_ino);
    EXPECT_EQ(info.st_dev, st.st_dev);
    // The release takes the address of the pointer and nulls it, which the next line checks. The
    // description held one reference, as refcount_ showed.
    lkv_SharedPath::release(&info.guest_path);
    EXPECT_EQ(info.guest_path, nullptr);
    close(fd);
    unlink(path.c_str());
  }
  // Only the files were unlinked in the loop; the nested directories are still there, so a plain
  // rmdir would fail.
  std::string rm = std::string("rm -rf ") + dir;
  ASSERT_EQ(system(rm.c_str()), 0);
}

TEST(LkvVmaFile, StrongOrderingLibraryNames) {
  // A version suffix still matches, as in libpthread.so.0, while go has to be the whole base name:
  // gofmt and ago are refused. A bare name without a directory counts too.
  const struct {
    const char* path;
    bool smo;
  } cases[] = {
      {"/lib/x86_64-linux-gnu/libpthread.so.0", true},
      {"/opt/java/lib/server/libjvm.so", true},
      {"/usr/lib/libgomp.so.1", true},
      {"/usr/local/go/bin/go", true},
      {"/usr/lib/erlang/erts/bin/beam.smp", true},
      {"epmd", true},
      {"/usr/local/go/bin/gofmt", false},
      {"/usr/lib/libjvm.so.d/helper", false},  // only the base name counts
      {"/usr/bin/ago", false},
      {"/usr/lib/libmpi.so.40", true},
      {"", false},
  };
  for (const auto& c : cases) {
    lkv_SharedPath* p = lkv_SharedPath::build(c.path, uint32_t(strlen(c.path)));
    // This is the reference that the release at the end of the round drops.
    p->addRef();
    EXPECT_EQ(lkv_IsSmoLibrary(&p), c.smo) << c.path;
    lkv_SharedPath::release(&p);
  }
  // Read from a real file too.
  char dir[] = "/tmp/lkv_vmafile_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/libjvm.so";
  const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
  lkv_VmaFileInfo info{};
  lkv_GuestMman::buildVmaFileInfo(&info, fd);
  EXPECT_EQ(info.smo_library, 1);
  lkv_SharedPath::release(&info.guest_path);
  close(fd);
  unlink(path.c_str());
  rmdir(dir);
}

TEST(LkvVmaFile, RemovingAPinnedRecordStops) {
  // The failed assertion ends the process, so it runs in a child, and the parent judges it by exit
  // status and output.
  zt_ChildResult r = zt_RunChild([] {
    lkv_GuestMman* m = zt_FreshGuestMman(0xc00000, 0x1000000, 0, 0x10000);
    // Protection 3 is read and write, and 0x22 is private and anonymous. Segment number -1 keeps
    // the shared-memory hooks out of the removal.
    m->addMapping(0x400000, 0x2000, 3, 0x22, &m->anon_file_info_, 0, -1);
    lkv_Vma* v = m->findVmaContaining(0x400000);
    v->pinned_ = 1;
    // The range is exactly the record's, so nothing is split and the pinned record itself reaches
    // removeVma.
    m->unmapRange(0x400000, 0x2000);
  });
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("ZOR: assertion \"!pinned_\" failed.\nAttempt to delete pinned vma 0x"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" [0x400000, 0x402000)"), std::string::npos) << r.out;
}

}  // namespace
