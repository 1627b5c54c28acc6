// The dump start-up of zoropt: the dump directories and the --bb= head addresses.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/zt_test.h"

#include "optimizer/driver/zor_opt_startup.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "option/option.h"

namespace {

class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/zor_opt_startupXXXXXX";
    path_ = mkdtemp(name) != nullptr ? name : "";
  }
  ~ScratchDir() { (void)!system(("rm -rf " + path_).c_str()); }
  std::string operator/(const char* leaf) const { return path_ + "/" + leaf; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(ZorOptStartup, EnsureDirectoryCreatesMissingAndKeepsExisting) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const mode_t savedMask = umask(022);
  const std::string fresh = dir / "dumps";
  zor_EnsureDirectory(fresh.c_str());
  EXPECT_EQ(ModeOf(fresh), mode_t(S_IFDIR | 0755));
  // Again on the directory it made, and on one whose mode is not its own: nothing changes.
  zor_EnsureDirectory(fresh.c_str());
  ASSERT_EQ(chmod(fresh.c_str(), 0700), 0);
  zor_EnsureDirectory(fresh.c_str());
  EXPECT_EQ(ModeOf(fresh), mode_t(S_IFDIR | 0700));
  // A parent that does not exist: the failure is not reported and nothing is made.
  const std::string orphan = dir / "no/such";
  zor_EnsureDirectory(orphan.c_str());
  EXPECT_EQ(ModeOf(orphan), mode_t(0));
  umask(savedMask);
}

TEST(ZorOptStartupDeathTest, EnsureDirectoryStopsOnAFile) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir / "plain";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EXIT(zor_EnsureDirectory(file.c_str()), zt::ExitedWithCode(1),
              "^File \"" + file + "\" already exists and it isn't a directory.\n$");
  EXPECT_EQ(ModeOf(file) & S_IFMT, mode_t(S_IFREG));
}

TEST(ZorOptStartup, DumpHeadsAreTheNonZeroHexElements) {
  option_ListEntry& list = gOptionLists[OPTION_ID_dump_bb];
  const char* kElems[] = {"401000", "0", "0x7fff0000abc", "ZZ", "ffffffffffffffff", "1"};
  list.count = 0;
  for (const char* e : kElems) strcpy(list.element[list.count++], e);
  zor_OptReadDumpHeads();
  ASSERT_EQ(gZorOptDumpHeads.count_, 4u);
  EXPECT_EQ(gZorOptDumpHeads.addrs_[0], 0x401000u);
  EXPECT_EQ(gZorOptDumpHeads.addrs_[1], 0x7fff0000abcu);
  EXPECT_EQ(gZorOptDumpHeads.addrs_[2], ~uint64_t(0));
  EXPECT_EQ(gZorOptDumpHeads.addrs_[3], 1u);
  // A full list keeps all fifty.
  for (list.count = 0; list.count < int32_t(kOptionListCapacity); ++list.count)
    snprintf(list.element[list.count], kOptionMaxListElemLen, "%x", 0x1000 + list.count);
  zor_OptReadDumpHeads();
  ASSERT_EQ(gZorOptDumpHeads.count_, kZorOptMaxDumpHeads);
  EXPECT_EQ(gZorOptDumpHeads.addrs_[49], 0x1000u + 49);
  list.count = 0;
}

}  // namespace
