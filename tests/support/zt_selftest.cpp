// The test framework's own test: cases with planted failures of every assertion kind, death
// tests that must fail, skips, fixtures, environments and traces. tests/support/zt_selftest_check
// runs this program with several filters and checks its exit status, the cases each outcome
// lists and the number of failure reports, exactly: a framework that lets a failure pass
// silently, or stops a case too early or too late, fails that check.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/zt_test.h"

namespace {

struct Opaque {
  unsigned char bytes[4];
  bool operator==(const Opaque& o) const { return bytes[0] == o.bytes[0]; }
};

enum class Colour : uint8_t { kRed = 3, kBlue = 7 };

int gEnvSetUps = 0;
int gSuiteSetUps = 0;

class CountingEnvironment : public zt::Environment {
 public:
  void SetUp() override { gEnvSetUps++; }
  void TearDown() override { printf("marker: environment torn down\n"); }
};
[[maybe_unused]] zt::Environment* const gEnv =
    zt::AddGlobalTestEnvironment(new CountingEnvironment);

// Reached only when a fatal assertion did not return.
void NotReached(const char* what) { printf("marker: NOT-REACHED %s\n", what); }

}  // namespace

// Every assertion kind passing, with the operand types the tests use.
TEST(Pass, AllKinds) {
  const int i = 3;
  const unsigned u = 3;
  const std::string s = "abc";
  const char* p = nullptr;
  EXPECT_EQ(i, 3);
  EXPECT_EQ(u, 3u);
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(p, nullptr);
  EXPECT_NE(i, 4);
  EXPECT_LT(i, 4);
  EXPECT_LE(i, 3);
  EXPECT_GT(i, 2);
  EXPECT_GE(i, 3);
  EXPECT_TRUE(i == 3);
  EXPECT_FALSE(i == 4);
  EXPECT_STREQ(s.c_str(), "abc");
  EXPECT_STRNE(s.c_str(), "abd");
  EXPECT_STREQ(p, nullptr);
  EXPECT_EQ(Colour::kRed, Colour::kRed);
  EXPECT_EQ((std::vector<int>{1, 2}), (std::vector<int>{1, 2}));
  ASSERT_EQ(i, 3) << "not shown";
  ASSERT_TRUE(true);
  ASSERT_STREQ("x", "x");
  EXPECT_EXIT(_exit(5), zt::ExitedWithCode(5), "");
  EXPECT_EXIT(
      {
        fprintf(stderr, "dying now\n");
        exit(2);
      },
      zt::ExitedWithCode(2), "^dying now\n$");
  EXPECT_EXIT(raise(SIGTERM), zt::KilledBySignal(SIGTERM), "");
  EXPECT_DEATH(abort(), "");
  EXPECT_FALSE(HasFailure());
  printf("marker: pass-all-kinds done\n");
}

TEST(Pass, EnvironmentAndCapture) {
  EXPECT_EQ(gEnvSetUps, 1);
  zt::CaptureStderr();
  fprintf(stderr, "captured text");
  EXPECT_EQ(zt::GetCapturedStderr(), "captured text");
  EXPECT_EQ(zt::TempDir().back(), '/');
}

TEST(Pass, AlsoKinds) {
  // An if without braces around an assertion keeps its own else.
  if (gEnvSetUps == 1)
    EXPECT_EQ(1, 1);
  else
    NotReached("else");
}

class Suite : public zt::Test {
 protected:
  static void SetUpTestSuite() { gSuiteSetUps++; }
  static void TearDownTestSuite() { printf("marker: suite torn down\n"); }
  void SetUp() override { value_ = 7; }
  int value_ = 0;
};

TEST_F(Suite, SetUpRan) {
  EXPECT_EQ(value_, 7);
  EXPECT_EQ(gSuiteSetUps, 1);
}
TEST_F(Suite, SetUpTestSuiteRanOnce) { EXPECT_EQ(gSuiteSetUps, 1); }

// One planted failure of each non-fatal kind: the case goes on after it.
TEST(Fail, ExpectEq) {
  EXPECT_EQ(1 + 1, 3) << "planted message " << 42;
  printf("marker: after EXPECT_EQ\n");
}
TEST(Fail, ExpectNe) {
  EXPECT_NE(2, 2);
  printf("marker: after EXPECT_NE\n");
}
TEST(Fail, ExpectLt) {
  EXPECT_LT(2, 2);
  printf("marker: after EXPECT_LT\n");
}
TEST(Fail, ExpectLe) {
  EXPECT_LE(3, 2);
  printf("marker: after EXPECT_LE\n");
}
TEST(Fail, ExpectGt) {
  EXPECT_GT(2, 2);
  printf("marker: after EXPECT_GT\n");
}
TEST(Fail, ExpectGe) {
  EXPECT_GE(1, 2);
  printf("marker: after EXPECT_GE\n");
}
TEST(Fail, ExpectTrue) {
  EXPECT_TRUE(1 == 2);
  printf("marker: after EXPECT_TRUE\n");
}
TEST(Fail, ExpectFalse) {
  EXPECT_FALSE(2 == 2);
  printf("marker: after EXPECT_FALSE\n");
}
TEST(Fail, ExpectStreq) {
  EXPECT_STREQ("abc", "abd");
  printf("marker: after EXPECT_STREQ\n");
}
TEST(Fail, ExpectStrne) {
  EXPECT_STRNE("abc", "abc");
  printf("marker: after EXPECT_STRNE\n");
}
TEST(Fail, ExpectTwoFailures) {
  EXPECT_EQ(1, 2);
  EXPECT_TRUE(false);
  EXPECT_TRUE(HasFailure());
  EXPECT_FALSE(HasFatalFailure());
}

// One planted failure of each fatal kind: the case stops there.
TEST(Fail, AssertEq) {
  ASSERT_EQ(1, 2);
  NotReached("ASSERT_EQ");
}
TEST(Fail, AssertNe) {
  ASSERT_NE(1, 1);
  NotReached("ASSERT_NE");
}
TEST(Fail, AssertLt) {
  ASSERT_LT(1, 1);
  NotReached("ASSERT_LT");
}
TEST(Fail, AssertLe) {
  ASSERT_LE(2, 1);
  NotReached("ASSERT_LE");
}
TEST(Fail, AssertGt) {
  ASSERT_GT(1, 1);
  NotReached("ASSERT_GT");
}
TEST(Fail, AssertGe) {
  ASSERT_GE(0, 1);
  NotReached("ASSERT_GE");
}
TEST(Fail, AssertTrue) {
  ASSERT_TRUE(false);
  NotReached("ASSERT_TRUE");
}
TEST(Fail, AssertFalse) {
  ASSERT_FALSE(true);
  NotReached("ASSERT_FALSE");
}
TEST(Fail, AssertStreq) {
  ASSERT_STREQ("a", nullptr);
  NotReached("ASSERT_STREQ");
}
TEST(Fail, AssertStrne) {
  ASSERT_STRNE("a", "a");
  NotReached("ASSERT_STRNE");
}
TEST(Fail, AddFailureAndFail) {
  ADD_FAILURE() << "planted ADD_FAILURE";
  FAIL() << "planted FAIL";
  NotReached("FAIL");
}

// The report shows both values: printable ones as text, others as bytes.
TEST(Fail, ValuesShown) {
  EXPECT_EQ(Opaque({{1, 2, 3, 4}}), Opaque({{5, 6, 7, 8}}));
  EXPECT_EQ(Colour::kRed, Colour::kBlue);
  EXPECT_EQ((std::vector<int>{1, 2}), (std::vector<int>{1, 3}));
  EXPECT_EQ(std::string("left"), "right");
  EXPECT_EQ('a', 'b');
  EXPECT_EQ(0.5, 0.25);
}

TEST(Fail, TraceShown) {
  SCOPED_TRACE("outer trace");
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(zt::Message() << "round " << i);
    EXPECT_EQ(i, 1);
  }
}

TEST(Fail, FromAnotherThread) {
  std::thread t([] { EXPECT_EQ(1, 2) << "planted in a thread"; });
  t.join();
}

TEST(Fail, DeathWrongCode) { EXPECT_EXIT(_exit(3), zt::ExitedWithCode(4), ""); }
TEST(Fail, DeathWrongText) {
  EXPECT_DEATH(
      {
        fprintf(stderr, "abc\n");
        _exit(1);
      },
      "xyz");
}
TEST(Fail, DeathSurvives) { EXPECT_DEATH((void)0, ""); }
TEST(Fail, DeathWrongSignal) { EXPECT_EXIT(abort(), zt::KilledBySignal(SIGSEGV), ""); }
TEST(Fail, DeathExitsZero) { EXPECT_DEATH(_exit(0), ""); }
TEST(Fail, AssertDeathStops) {
  ASSERT_EXIT(_exit(1), zt::ExitedWithCode(0), "");
  NotReached("ASSERT_EXIT");
}

class FailingSetUp : public zt::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(false) << "planted in SetUp"; }
  void TearDown() override { printf("marker: torn down after failed SetUp\n"); }
};
TEST_F(FailingSetUp, BodyNotRun) { NotReached("body after failed SetUp"); }

TEST(Skip, InBody) {
  GTEST_SKIP() << "planted skip";
  NotReached("after GTEST_SKIP");
}

class SkippingSetUp : public zt::Test {
 protected:
  void SetUp() override { GTEST_SKIP(); }
};
TEST_F(SkippingSetUp, BodyNotRun) { NotReached("body after skip in SetUp"); }

TEST(Skip, ThenFail) {
  // A case that skips from a helper and then fails counts as failed.
  [] { GTEST_SKIP(); }();
  EXPECT_EQ(1, 2);
}

TEST(DISABLED_Never, Runs) { NotReached("disabled suite"); }
TEST(Pass, DISABLED_Never) { NotReached("disabled case"); }
