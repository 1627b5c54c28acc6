// Guards of function-local statics. This program is linked with every call of the
// compiler's guard entries routed to ours, so the function-local statics below (and those
// of the test framework) are built under our guards.
#include <pthread.h>
#include <time.h>

#include <atomic>

#include "tests/support/zt_test.h"

#include "qlibc/qlibc_guard.h"

extern "C" int __wrap___cxa_guard_acquire(uint64_t* g) { return qlibc_GuardAcquire(g); }
extern "C" void __wrap___cxa_guard_release(uint64_t* g) { qlibc_GuardRelease(g); }

namespace {

void SleepMs(int ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

std::atomic<int> gConstructions;
std::atomic<int> gStarted;

struct Slow {
  int value;
  Slow() {
    gConstructions.fetch_add(1);
    // Long enough for the other thread to arrive while this one is constructing.
    SleepMs(100);
    value = 1234;
  }
};

int UseStatic() {
  static Slow slow;
  return slow.value;
}

void* Racer(void* result) {
  gStarted.fetch_add(1);
  while (gStarted.load() < 2) {
  }
  *static_cast<int*>(result) = UseStatic();
  return nullptr;
}

TEST(QlibcGuard, RacingThreadsBuildTheStaticOnce) {
  pthread_t a, b;
  int ra = 0, rb = 0;
  ASSERT_EQ(pthread_create(&a, nullptr, &Racer, &ra), 0);
  ASSERT_EQ(pthread_create(&b, nullptr, &Racer, &rb), 0);
  pthread_join(a, nullptr);
  pthread_join(b, nullptr);
  EXPECT_EQ(gConstructions.load(), 1);
  EXPECT_EQ(ra, 1234);
  EXPECT_EQ(rb, 1234);
  EXPECT_EQ(UseStatic(), 1234);
  EXPECT_EQ(gConstructions.load(), 1);
}

struct Waiter {
  uint64_t* guard;
  const int* data;
  std::atomic<int> returned{-1};
  int seen = 0;
};

// The second caller waits for the constructor to finish and then sees its stores.
TEST(QlibcGuard, WaiterReturnsOnlyAfterRelease) {
  uint64_t guard = 0;
  int data = 0;
  ASSERT_EQ(qlibc_GuardAcquire(&guard), 1);
  EXPECT_EQ(guard, kQlibcGuardLocked);
  Waiter w{&guard, &data};
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, nullptr,
                [](void* p) -> void* {
                  auto* w = static_cast<Waiter*>(p);
                  int r = qlibc_GuardAcquire(w->guard);
                  w->seen = *w->data;
                  w->returned.store(r);
                  return nullptr;
                },
                &w),
            0);
  SleepMs(100);
  EXPECT_EQ(w.returned.load(), -1) << "the waiter returned while the object was being built";
  data = 42;
  qlibc_GuardRelease(&guard);
  pthread_join(t, nullptr);
  EXPECT_EQ(w.returned.load(), 0);
  EXPECT_EQ(w.seen, 42);
  EXPECT_EQ(guard, kQlibcGuardDone);
  // Once built, the guard's lowest byte is what the compiler's inline check reads.
  EXPECT_EQ(*reinterpret_cast<uint8_t*>(&guard) & 1, 1);
  EXPECT_EQ(qlibc_GuardAcquire(&guard), 0);
}

TEST(QlibcGuardDeathTest, CorruptGuardsAreFatal) {
  const char* kRelease =
      "ZOR: assertion \"reset\" failed.\n__cxa_guard_release failed.\n\n\\[Pid [0-9]+\\] "
      "zor_Error at qlibc_guard:190";
  uint64_t zero = 0, done = 1, bad = 2;
  EXPECT_EXIT(qlibc_GuardRelease(&zero), zt::ExitedWithCode(1), kRelease);
  EXPECT_EXIT(qlibc_GuardRelease(&done), zt::ExitedWithCode(1), kRelease);
  EXPECT_EXIT(qlibc_GuardAcquire(&bad), zt::ExitedWithCode(1),
              "ZOR: assertion \"old == LOCKED\" failed.\n__cxa_guard_acquire failed.\n\n\\[Pid "
              "[0-9]+\\] zor_Error at qlibc_guard:157");
}

}  // namespace
