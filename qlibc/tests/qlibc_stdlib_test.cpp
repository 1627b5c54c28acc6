// Environment lookup and the pseudo-random generator.
#include "tests/support/zt_test.h"

#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_stdlib.h"

namespace {

// Checks name lookup against a hand-built environment array and the generator against its own
// recurrence. Both tests set the runtime's globals directly, so the first one saves the
// environment pointer and puts it back before it ends.
TEST(QlibcStdlib, GetenvMatchesWholeNames) {
  char e0[] = "PATHX=1", e1[] = "PATH=/bin", e2[] = "EMPTY=", e3[] = "NOEQUALS", e4[] = "A=b=c";
  char* env[] = {e0, e1, e2, e3, e4, nullptr};
  char** saved = qlibc_environ;
  qlibc_environ = env;
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {{"PATH", "/bin"}, {"PATHX", "1"}, {"PAT", nullptr},      {"PATHXY", nullptr},
               {"EMPTY", ""},    {"NOEQUALS", nullptr}, {"A", "b=c"}, {"b", nullptr}};
  for (const Case& c : cases) {
    char* v = qlibc_getenv(c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(v, nullptr) << c.name;
    } else {
      ASSERT_NE(v, nullptr) << c.name;
      EXPECT_STREQ(v, c.value) << c.name;
    }
  }
  // The value lives in the environment itself.
  EXPECT_EQ(qlibc_getenv("PATH"), e1 + 5);
  qlibc_environ = saved;
}

TEST(QlibcStdlib, RandomSeedsOnceThenSteps) {
  // Clearing the flag makes the next call draw a seed again.
  gQlibcRandomSeeded = 0;
  gQlibcRandomState = 0;
  uint64_t first = uint64_t(qlibc_random());
  EXPECT_EQ(gQlibcRandomSeeded, 1);
  EXPECT_EQ(first, gQlibcRandomState) << "the first value is the masked seed itself";
  EXPECT_LE(first, 0x7fffffffu);
  // Each later value is the one before times 1103515245 plus 12345, cut to 31 bits; a state of 0,
  // for example, would be followed by 12345.
  uint64_t x = first;
  for (int i = 0; i < 1000; ++i) {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    ASSERT_EQ(uint64_t(qlibc_random()), x) << i;
  }
  // Reseeding draws new bytes: two seeds of 31 random bits agree only by rare chance.
  uint64_t seeds[4];
  // Only four equal seeds in a row fail, about one chance in 2^93.
  for (uint64_t& s : seeds) {
    gQlibcRandomSeeded = 0;
    s = uint64_t(qlibc_random());
  }
  EXPECT_FALSE(seeds[0] == seeds[1] && seeds[1] == seeds[2] && seeds[2] == seeds[3]);
}

}  // namespace
