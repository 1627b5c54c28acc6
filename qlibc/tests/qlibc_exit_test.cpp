// The at-exit table: reverse order, re-registration after a run, the reserved entry 0,
// a full table, and the exit status.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/zt_test.h"

#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_exit.h"
#include "tests/support/zt_block.h"
#include "tsp/tsp_model.h"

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

// Once start-up is over, registrations from several threads take the table's lock: none
// is lost or overwrites another.
TEST(QlibcExit, ConcurrentRegistrationsAreAllKept) {
  constexpr int kThreads = 4, kEach = 200;
  static int counts[kThreads];
  // Start-up builds the lock, which installs its two calls in the library.
  tsp_BuildAtExitLock();
  const int before = gQlibcAtExitTable.count;
  qlibc_crt_up = 1;
  // Each thread records the lock in its own block.
  zt_BlockThread t[kThreads];
  for (intptr_t i = 0; i < kThreads; ++i) {
    zt_StartThreadOnBlock(
        &t[i],
        [](void* tag) {
          for (int k = 0; k < kEach; ++k)
            qlibc_atexit([](void* p) { ++counts[reinterpret_cast<intptr_t>(p)]; }, tag, nullptr);
        },
        reinterpret_cast<void*>(i));
  }
  for (zt_BlockThread& th : t) zt_JoinThreadOnBlock(&th);
  qlibc_crt_up = 0;
  EXPECT_EQ(gQlibcAtExitTable.count, before + kThreads * kEach);
  gQlibcAtExitTable.entries[0] = {};
  qlibc_RunAtExitHandlers();
  for (int c : counts) EXPECT_EQ(c, kEach);
}

void Say(void* text) { (void)!write(2, text, 1); }

[[noreturn]] void RegisterThreeAndExit() {
  // Entry 0 stands for the stream flush: it must come after every other handler.
  gQlibcAtExitTable.entries[0] = {&Say, const_cast<char*>("0"), nullptr};
  qlibc_atexit(&Say, const_cast<char*>("a"), nullptr);
  qlibc_atexit(&Say, const_cast<char*>("b"), nullptr);
  qlibc_atexit(&Say, const_cast<char*>("c"), nullptr);
  qlibc_exit(42);
}

TEST(QlibcExitDeathTest, ExitRunsHandlersAndPassesTheStatus) {
  EXPECT_EXIT(RegisterThreeAndExit(), zt::ExitedWithCode(42), "^cba0$");
}

TEST(QlibcExitDeathTest, AFullTableIsFatal) {
  EXPECT_EXIT(
      {
        for (int i = 0; i < kQlibcAtExitCapacity + 1; ++i) qlibc_atexit([](void*) {}, nullptr, nullptr);
      },
      zt::ExitedWithCode(1), "qlibc_atexit: the at-exit table is full\n");
}

}  // namespace
