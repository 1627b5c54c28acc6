// Dump files: their names, numbering and directory, the dump-address list, and the three
// fatal errors. The listing text itself is checked by the golden listings.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/zt_test.h"

#include "apl/apl_dumpaddr.h"
#include "ir/qir_print.h"
#include "ir/tests/zt_qir.h"
#include "ir/tests/zt_qir_emit.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "tests/support/zt_child.h"

namespace {

// Points the dumper at a directory through the process-wide option tables, prints small blocks
// with qir_PrintBlock and then looks on disk for the expected files. The fixture gives each test a
// fresh temporary directory and resets both options afterwards, since as globals they would
// otherwise carry over into the next test. Cases that change the working directory or end in a
// fatal error run in a child process, and the parent checks its exit status and error text.
void SetDumpDir(const std::string& dir) {
  option_StringEntry& d = gOptionStrings[OPTION_ID_dump_dir];
  snprintf(d.value, sizeof d.value, "%s", dir.c_str());
  d.set = !dir.empty();
}

// Replaces the whole list, as the count restarts at 0. The rebuild must come last because it turns
// the option text into gZorDumpAddrs. With no elements, blocks are dumped whatever their address.
void SetDumpBb(std::initializer_list<const char*> elems) {
  option_ListEntry& l = gOptionLists[OPTION_ID_dump_bb];
  l.count = 0;
  for (const char* e : elems) strcpy(l.element[l.count++], e);
  zor_BuildDumpAddrList();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class QirDump : public zt::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/qir_dumpXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetDumpDir(dir_);
    SetDumpBb({});
  }
  void TearDown() override {
    SetDumpDir("");
    SetDumpBb({});
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // Builds a minimal block: enter, one jump, end. start becomes the hex address in the file name,
  // and bit 0 of flat picks flat___ or nonflat.
  std::unique_ptr<qir_Block> SmallBlock(uint64_t start, uint32_t flat) {
    auto b = zt_NewBlock(start);
    b->flat_ = flat;
    zt_Ir ir{b.get()};
    ir.addr_ = start;
    ir.enter();
    ir.jmp(false);
    ir.end();
    return b;
  }
  std::string dir_;
};

TEST_F(QirDump, NamesCountPhasesPerBlock) {
  auto flat = SmallBlock(0x401000, 1);
  auto other = SmallBlock(0xFFFFABCD0000, 2);  // bit 0 clear: non-flat
  qir_PrintBlock(flat.get(), "decoding");
  qir_PrintBlock(other.get(), "decoding");
  // The other block's dump in between doesn't advance this count: flat's four dumps get 1 to 4,
  // and other's gets its own 1.
  qir_PrintBlock(flat.get(), "DFE");
  qir_PrintBlock(flat.get(), "AddrFold");
  qir_PrintBlock(flat.get(), "DSPM");
  EXPECT_TRUE(Exists(dir_ + "/401000.flat___.1.decoding"));
  EXPECT_TRUE(Exists(dir_ + "/401000.flat___.2.DFE"));
  EXPECT_TRUE(Exists(dir_ + "/401000.flat___.3.AddrFold"));
  EXPECT_TRUE(Exists(dir_ + "/401000.flat___.4.DSPM"));
  EXPECT_TRUE(Exists(dir_ + "/ffffabcd0000.nonflat.1.decoding"));
  EXPECT_EQ(flat->dumpCounter_, 4u);
}

TEST_F(QirDump, RewritingAFileTruncatesIt) {
  auto b = SmallBlock(0x401000, 1);
  std::string path = dir_ + "/401000.flat___.1.decoding";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Far longer than the new listing, so leftover bytes would keep the size at 100000 and fail the
  // check below.
  std::string junk(100000, 'x');
  ASSERT_EQ(write(fd, junk.data(), junk.size()), ssize_t(junk.size()));
  close(fd);
  qir_PrintBlock(b.get(), "decoding");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 2000);
}

TEST_F(QirDump, AddressListSelectsBlocks) {
  SetDumpBb({"0", "402000", "zz"});
  auto listed = SmallBlock(0x402000, 1);
  auto unlisted = SmallBlock(0x401000, 1);
  qir_PrintBlock(unlisted.get(), "decoding");
  qir_PrintBlock(listed.get(), "decoding");
  // An unlisted block writes nothing and keeps its dump counter.
  EXPECT_EQ(unlisted->dumpCounter_, 0u);
  EXPECT_FALSE(Exists(dir_ + "/401000.flat___.1.decoding"));
  EXPECT_TRUE(Exists(dir_ + "/402000.flat___.1.decoding"));
  EXPECT_EQ(gZorDumpAddrs.count_, 1u);  // "0" and "zz" both give 0 and are skipped
}

TEST_F(QirDump, NoDirectoryMeansTheWorkingDirectory) {
  zt_ChildStreams r = zt_RunChildSplit([&] {
    // Exit status 3 marks a failed chdir, distinct from the status 1 of a fatal dump error.
    if (chdir(dir_.c_str()) != 0) _exit(3);
    SetDumpDir("");
    auto b = SmallBlock(0x401000, 1);
    qir_PrintBlock(b.get(), "decoding");
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Exists(dir_ + "/401000.flat___.1.decoding"));
}

// The name is written into 255 bytes: 254 characters fit, 255 are fatal.
TEST_F(QirDump, NameLengthLimit) {
  // dir + "/401000.flat___.1.decoding" = dir + 26 characters.
  std::string dir = dir_ + "/";
  while (dir.size() < 228) dir += 'd';
  // dir_ has 19 characters, so the last component holds 208 d's, under the usual 255-byte limit
  // for one name.
  ASSERT_EQ(dir.size(), 228u);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // One character more: 229 + 26 = 255, which leaves no room for the terminating null in 255
  // bytes.
  std::string longer = dir + "e";
  ASSERT_EQ(mkdir(longer.c_str(), 0755), 0);

  zt_ChildStreams ok = zt_RunChildSplit([&] {
    SetDumpDir(dir);
    auto b = SmallBlock(0x401000, 1);
    qir_PrintBlock(b.get(), "decoding");
  });
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ((dir + "/401000.flat___.1.decoding").size(), 254u);
  EXPECT_TRUE(Exists(dir + "/401000.flat___.1.decoding"));

  zt_ChildStreams bad = zt_RunChildSplit([&] {
    SetDumpDir(longer);
    auto b = SmallBlock(0x401000, 1);
    qir_PrintBlock(b.get(), "decoding");
  });
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("\nDump file name is too long.\n\n[Pid ", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("zor_Error at qir_print:"), std::string::npos) << bad.err;
}

TEST_F(QirDump, UncreatableFileIsFatal) {
  zt_ChildStreams r = zt_RunChildSplit([&] {
    // Creating a file doesn't create its parent directory, so the open fails.
    SetDumpDir(dir_ + "/missing");
    auto b = SmallBlock(0x401000, 1);
    qir_PrintBlock(b.get(), "decoding");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("\nCan't create dump file.\n\n[Pid ", 0), 0u) << r.err;
}

TEST_F(QirDump, WorkingDirectoryTooLongIsFatal) {
  // A working directory whose path does not fit in 255 bytes.
  std::string deep = dir_;
  // Three levels of 101 characters on top of 19 give 322, past 255, while each single name stays
  // short enough for mkdir.
  std::string part(100, 'p');
  for (int i = 0; i < 3; ++i) {
    deep += "/" + part;
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  zt_ChildStreams r = zt_RunChildSplit([&] {
    if (chdir(deep.c_str()) != 0) _exit(3);
    SetDumpDir("");
    auto b = SmallBlock(0x401000, 1);
    qir_PrintBlock(b.get(), "decoding");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("\nCurrent directory path is too long to create dump file.\n\n[Pid ", 0), 0u)
      << r.err;
}

}  // namespace
