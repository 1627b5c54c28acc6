// The first steps of zor_Main: the page-size check and where the guest's arguments start.
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "apl/apl_main.h"
#include "apl/apl_start.h"
#include "option/option.h"
#include "tests/support/zt_child.h"

namespace {

TEST(PageSize, OnlyFourKilobytePagesAreAccepted) {
  struct Case {
    uint64_t pageSize;  // 0: no AT_PAGESZ entry
    int status;
    const char* message;
  } cases[] = {
      {4096, 0, ""},
      {16384, 1, "Corvane is built with PAGE_SIZE == 4096 but kernel has PAGE_SIZE == 16384. You have to install proper corvane version.\n"},
      {65536, 1, "kernel has PAGE_SIZE == 65536."},
      {0, 0, "Warning: kernel didn't pass AT_PAGESZ auxv.\n"},
  };
  for (const Case& c : cases) {
    const zt_ChildResult r = zt_RunChild([&] {
      gOptionBools[OPTION_ID_verbose].value = true;
      const qlibc_AuxvEntry auxv[] = {{QLIBC_AT_EXECFD, 3}, {c.pageSize != 0 ? uint64_t(QLIBC_AT_PAGESZ) : uint64_t(51), c.pageSize},
                                      {QLIBC_AT_NULL, 0}};
      zor_CheckPageSize(auxv);
    });
    EXPECT_EQ(r.status, c.status) << c.pageSize;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.pageSize << ": " << r.out;
    if (c.status == 0 && c.pageSize != 0) {
      EXPECT_EQ(r.out, "") << c.pageSize;
    }
  }
}

TEST(GuestArguments, FollowTheSeparatorOrTheProgramOption) {
  struct Case {
    std::vector<const char*> argv;
    int afterDashes;  // as the option walk reports it: argc when there is no "--"
    std::vector<std::string> guest;
  } cases[] = {
      {{"zorrun", "--", "/bin/prog", "a b", "c"}, 2, {"/bin/prog", "a b", "c"}},
      {{"zorrun", "--path-prefix", "/img", "--", "/bin/prog"}, 4, {"/bin/prog"}},
      {{"zorrun", "-f", "/bin/prog"}, 3, {"/bin/prog"}},
      {{"zorrun", "-f", "/bin/prog", "extra", "more"}, 5, {"/bin/prog"}},
      // "--" given as the value of -f names the program; it is no separator.
      {{"zorrun", "-f", "--"}, 3, {"--"}},
      {{"zorrun"}, 1, {}},
      {{"zorrun", "--path-prefix", "/img"}, 3, {}},
      {{"zorrun", "--"}, 2, {}},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    zor_FindGuestArguments(int(c.argv.size()), argv.data(), c.afterDashes);
    std::vector<std::string> got;
    for (int i = 0; i < gZorGuestArgc; ++i) got.push_back(gZorGuestArgv[i]);
    EXPECT_EQ(got, c.guest) << c.argv.size() << " arguments from " << c.argv.back();
    EXPECT_EQ(gZorGuestArgv[gZorGuestArgc], nullptr) << "the guest vector ends in a null";
  }
}

}  // namespace
