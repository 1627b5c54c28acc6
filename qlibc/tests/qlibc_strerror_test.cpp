// The error texts against the kernel's generic errno headers: names and descriptions in
// number order, with the two unassigned numbers and the one older description the table
// keeps on purpose.
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/zt_test.h"

#include "qlibc/qlibc_sys.h"

namespace {

// Rows of the form "#define ENAME <number> /* description */".
std::map<int, std::string> KernelErrnoTexts() {
  // The map is keyed by number, so if both headers gave a row for the same number, the one from
  // errno.h would win because it is read second.
  std::map<int, std::string> texts;
  for (const char* file : {"/errno-base.h", "/errno.h"}) {
    std::ifstream in(std::string(ZT_ERRNO_HEADERS) + file);
    EXPECT_TRUE(in.good()) << ZT_ERRNO_HEADERS << file;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string define, name;
      int number;
      // The row must hold a word, a name and an integer. An alias such as "#define EWOULDBLOCK
      // EAGAIN" fails at the integer and is dropped, so it cannot replace the main name of its
      // number.
      if (!(row >> define >> name >> number) || define != "#define" || name[0] != 'E') continue;
      size_t open = line.find("/*"), close = line.find("*/");
      if (open == std::string::npos || close == std::string::npos) continue;
      std::string text = line.substr(open + 2, close - open - 2);
      // The text is compared byte for byte later, so the spaces next to the comment marks have to
      // go.
      text.erase(0, text.find_first_not_of(' '));
      text.erase(text.find_last_not_of(' ') + 1);
      texts[number] = name + " (" + text + ")";
    }
  }
  return texts;
}

TEST(QlibcStrerror, TableFollowsTheKernelHeaders) {
  std::map<int, std::string> kernel = KernelErrnoTexts();
  // Numbers 1 to 133 without 41 and 58 make 131 rows. A failed parse stops here, before
  // kernel.at(n) throws on a missing number.
  ASSERT_GE(kernel.size(), 130u);
  for (int n = 1; n <= kQlibcErrorTextCount; ++n) {
    std::string want;
    if (n == 41 || n == 58)
      want = "EUNKNOWNERR (Unknown error)";
    else if (n == 116)
      want = "ESTALE (Stale NFS file handle)";
    else
      want = kernel.at(n);
    EXPECT_EQ(qlibc_strerror(n), want) << n;
    // Both signs must give the same text, so a negative raw kernel result can be passed in
    // unchanged.
    EXPECT_STREQ(qlibc_strerror(-n), qlibc_strerror(n)) << n;
  }
}

// The numbers 0 and 134 lie just outside the table and give the bare text, while the gap at 41
// lies inside it and gives a named one. The last row is the smallest int, whose negation does not
// fit in an int, so the lookup cannot rely on a plain sign flip.
TEST(QlibcStrerror, EdgeNumbers) {
  struct Case {
    int n;
    const char* text;
  } cases[] = {
      {2, "ENOENT (No such file or directory)"},
      {-2, "ENOENT (No such file or directory)"},
      {0, "Unknown error"},
      {134, "Unknown error"},
      {-134, "Unknown error"},
      {41, "EUNKNOWNERR (Unknown error)"},
      {9, "EBADF (Bad file number)"},
      {25, "ENOTTY (Not a typewriter)"},
      {81, "ELIBSCN (.lib section in a.out corrupted)"},
      {125, "ECANCELED (Operation Canceled)"},
      {133, "EHWPOISON (Memory page has hardware error)"},
      {-133, "EHWPOISON (Memory page has hardware error)"},
      {2147483647, "Unknown error"},
      {-2147483647 - 1, "Unknown error"},
  };
  for (const Case& c : cases) EXPECT_STREQ(qlibc_strerror(c.n), c.text) << c.n;
}

}  // namespace
