// The at-exit table: reverse order, re-registration after a run, the reserved entry 0,
// a full table, and the exit status.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "qlibc/qlibc_exit.h"

namespace {

std::string gTrace;
void Record(void* tag) { gTrace += static_cast<const char*>(tag); }

TEST(QlibcExit, HandlersRunLastRegisteredFirst) {
  gTrace.clear();
  gQlibcAtExitTable.entries[0] = {&Record, const_cast<char*>("0"), nullptr};
  qlibc_atexit(&Record, const_cast<char*>("a"), nullptr);
  qlibc_atexit(&Record, const_cast<char*>("b"), nullptr);
  qlibc_atexit(&Record, const_cast<char*>("c"), nullptr);
  qlibc_RunAtExitHandlers();
  EXPECT_EQ(gTrace, "cba0");  // the reserved entry (the stream flush) runs last
  EXPECT_EQ(gQlibcAtExitTable.count, 1);
  EXPECT_EQ(gQlibcAtExitTable.finished, 1);

  // A finished table runs nothing; a new registration runs on its own next time.
  qlibc_RunAtExitHandlers();
  EXPECT_EQ(gTrace, "cba0");
  qlibc_atexit(&Record, const_cast<char*>("d"), nullptr);
  qlibc_RunAtExitHandlers();
  EXPECT_EQ(gTrace, "cba0d");
}

TEST(QlibcExitDeathTest, ExitRunsHandlersAndPassesTheStatus) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        qlibc_atexit([](void*) { (void)!write(2, "handler ran", 11); }, nullptr, nullptr);
        qlibc_exit(42);
      },
      testing::ExitedWithCode(42), "handler ran");
}

TEST(QlibcExitDeathTest, AFullTableIsFatal) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        for (int i = 0; i < kQlibcAtExitCapacity + 1; ++i) qlibc_atexit([](void*) {}, nullptr, nullptr);
      },
      testing::ExitedWithCode(1), "qlibc_atexit: the at-exit table is full\n");
}

}  // namespace
