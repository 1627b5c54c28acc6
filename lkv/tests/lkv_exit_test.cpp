// Thread and process exit: the child-tid and robust-list system calls, the robust-list walk
// (owner-died marking, waiters woken, the pending entry, the 2048-entry cap, a broken
// list), clearing the child-tid word, and in forked children the difference between a
// thread's exit and the process's, with the exit status and every live thread's list.
#include <linux/futex.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "tests/support/zt_test.h"

#include "lkv/lkv_exit.h"
#include "lkv/tests/zt_syscall.h"
#include "mman/mman_hoststack.h"
#include "qlibc/qlibc_exit.h"
#include "tests/support/zt_block.h"
#include "tests/support/zt_child.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

constexpr int32_t kTid = 4242;

// A robust list in a shared anonymous mapping (so forked children's changes show): the
// head, then entries of 16 bytes {next, futex word at +8}, futex_offset 8.
struct RobustList {
  uint8_t* mem = nullptr;
  size_t size = 0;
  explicit RobustList(uint32_t entries) {
    size = 64 + 16 * size_t(entries + 1);
    mem = static_cast<uint8_t*>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    uint64_t* h = head();
    h[0] = entries ? addr(0) : uint64_t(h);
    h[1] = 8;
    h[2] = 0;
    for (uint32_t i = 0; i < entries; ++i) {
      entry(i)[0] = i + 1 < entries ? addr(i + 1) : uint64_t(h);
      word(i) = uint32_t(kTid);
    }
  }
  ~RobustList() { munmap(mem, size); }
  uint64_t* head() { return reinterpret_cast<uint64_t*>(mem); }
  uint64_t addr(uint32_t i) { return uint64_t(mem + 64 + 16 * size_t(i)); }
  uint64_t* entry(uint32_t i) { return reinterpret_cast<uint64_t*>(addr(i)); }
  uint32_t& word(uint32_t i) { return *reinterpret_cast<uint32_t*>(addr(i) + 8); }
};

class Exit : public zt::Test {
 protected:
  void SetUp() override {
    zt_SetGuestBounds();
    zt_InstallGuardFaultHandler();
    HostStack_t::current()->tid_ = kTid;
  }
};

TEST_F(Exit, TidAddressAndRobustListCalls) {
  EXPECT_EQ(zt_Sys(218, 0x1234), kTid);
  EXPECT_EQ(lkv_ClearChildTidSlot(), 0x1234u);
  for (uint64_t len : {0ull, 16ull, 32ull, 0x100000018ull}) EXPECT_EQ(zt_Sys(273, 0x5000, len), -22) << len;
  EXPECT_EQ(zt_Sys(273, 0x5000, 24), 0);
  EXPECT_EQ(lkv_RobustListSlot(), 0x5000u);
  uint64_t out[2] = {1, 1};
  EXPECT_EQ(zt_Sys(274, 1, uint64_t(&out[0]), uint64_t(&out[1])), -22);
  EXPECT_EQ(zt_Sys(274, 0x100000000ull, uint64_t(&out[0]), uint64_t(&out[1])), 0);  // pid 0
  EXPECT_EQ(out[0], 0x5000u);
  EXPECT_EQ(out[1], 24u);
  // A failed second write leaves the first written.
  out[0] = 0;
  EXPECT_EQ(zt_Sys(274, 0, uint64_t(&out[0]), 8), -14);
  EXPECT_EQ(out[0], 0x5000u);
  EXPECT_EQ(zt_Sys(274, 0, 8, uint64_t(&out[1])), -14);
  lkv_RobustListSlot() = 0;
  lkv_ClearChildTidSlot() = 0;
}

TEST_F(Exit, RobustListMarksOwnedFutexesAndHandlesPending) {
  RobustList l(5);
  l.word(1) = kTid | kLkvFutexWaiters;
  l.word(2) = 77;                       // another owner: untouched
  l.word(3) = kTid | kLkvFutexOwnerDied;  // marked again, waiters bit kept clear
  l.head()[2] = l.addr(4) | 1;          // pending (PI bit ignored): handled once, after the walk
  l.head()[0] |= 1;
  lkv_ExitRobustList(uint64_t(l.head()), kTid);
  EXPECT_EQ(l.word(0), kLkvFutexOwnerDied);
  EXPECT_EQ(l.word(1), kLkvFutexOwnerDied | kLkvFutexWaiters);
  EXPECT_EQ(l.word(2), 77u);
  EXPECT_EQ(l.word(3), kLkvFutexOwnerDied);
  EXPECT_EQ(l.word(4), kLkvFutexOwnerDied);
  EXPECT_EQ(lkv_HandleFutexDeath(kTid, 0x10), -1);  // below the guest bounds
  EXPECT_EQ(lkv_HandleFutexDeath(kTid, l.addr(0) + 9), -1);  // misaligned
}

TEST_F(Exit, WalkStopsAt2048Entries) {
  RobustList l(2050);
  RobustList p(1);
  l.head()[2] = p.addr(0);  // pending outside the list: still handled after the cap
  p.word(0) = kTid;
  lkv_ExitRobustList(uint64_t(l.head()), kTid);
  for (uint32_t i = 0; i < 2050; ++i)
    ASSERT_EQ(l.word(i), i < 2048 ? kLkvFutexOwnerDied : uint32_t(kTid)) << i;
  EXPECT_EQ(p.word(0), kLkvFutexOwnerDied);
}

TEST_F(Exit, BrokenListEndsTheWalkWithoutPending) {
  RobustList l(3);
  l.entry(1)[0] = 0x10;  // next unreadable: entry 1 is still handled
  l.head()[2] = l.addr(2);
  lkv_ExitRobustList(uint64_t(l.head()), kTid);
  EXPECT_EQ(l.word(0), kLkvFutexOwnerDied);
  EXPECT_EQ(l.word(1), kLkvFutexOwnerDied);
  EXPECT_EQ(l.word(2), uint32_t(kTid));  // neither reached nor handled as pending
  lkv_ExitRobustList(0, kTid);           // no list
  lkv_ExitRobustList(0x10, kTid);        // unreadable head
}

// A waiter on the futex word (as a robust mutex's next locker sleeps) is woken.
TEST_F(Exit, WaitersAreWoken) {
  RobustList l(1);
  l.word(0) = kTid | kLkvFutexWaiters;
  std::atomic<int> woke{0};
  pthread_t t;
  struct Arg {
    uint32_t* word;
    std::atomic<int>* woke;
  } arg{&l.word(0), &woke};
  pthread_create(&t, nullptr, [](void* p) -> void* {
    auto* a = static_cast<Arg*>(p);
    while (__atomic_load_n(a->word, __ATOMIC_SEQ_CST) == (kTid | kLkvFutexWaiters))
      syscall(SYS_futex, a->word, FUTEX_WAIT, kTid | kLkvFutexWaiters, nullptr, nullptr, 0);
    a->woke->store(1);
    return nullptr;
  }, &arg);
  usleep(100000);
  lkv_ExitRobustList(uint64_t(l.head()), kTid);
  pthread_join(t, nullptr);
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(l.word(0), kLkvFutexOwnerDied | kLkvFutexWaiters);
}

TEST_F(Exit, ClearChildTidWritesZeroAndWakes) {
  RobustList l(1);
  l.word(0) = 1234;
  lkv_ClearChildTid(uint64_t(&l.word(0)));
  EXPECT_EQ(l.word(0), 0u);
  l.word(0) = 99;
  zt_SetGuestBounds(0x10000, uint64_t(&l.word(0)) + 3);  // the word ends past hi
  lkv_ClearChildTid(uint64_t(&l.word(0)));
  EXPECT_EQ(l.word(0), 99u);
  zt_SetGuestBounds();
}

void AtExitMarker(void*) { write(1, "at-exit ran\n", 12); }

// Calls exit(status) in a forked child whose registry holds one other live thread (tid 77,
// with its own robust list), in a block below the caller's that only the registry's head
// reaches, or above it on the caller's next link.
struct ExitRun {
  RobustList own{1}, other{1}, ctid{1};
  zt_ChildResult result;
  ExitRun(bool other_above, uint64_t status) {
    other.word(0) = 77;
    ctid.word(0) = 5;
    result = zt_RunChild([&] {
      HostStack_t* self = HostStack_t::current();
      HostStack_t* b = reinterpret_cast<HostStack_t*>(zt_MapBlock());
      b->tid_ = 77;
      b->lkv_word_7d538_ = uint64_t(other.head());
      self->prev_ = nullptr;
      self->next_ = other_above ? b : nullptr;
      gMmanHostStacksManager.head_ = other_above ? uintptr_t(self) : uintptr_t(b);
      b->next_ = other_above ? nullptr : self;
      lkv_RobustListSlot() = uint64_t(own.head());
      lkv_ClearChildTidSlot() = uint64_t(&ctid.word(0));
      qlibc_atexit(AtExitMarker, nullptr, nullptr);
      zt_Sys(60, status);
    });
  }
};

// The process ends with the status; at-exit work runs; every live thread's robust list,
// including a thread whose block lies below the caller's, is processed first.
TEST_F(Exit, LastThreadExitEndsTheProcessWithItsStatus) {
  ExitRun r(false, 0x100000003ull);
  EXPECT_EQ(r.result.status, 3);
  EXPECT_EQ(r.result.out, "at-exit ran\n");
  EXPECT_EQ(r.own.word(0), kLkvFutexOwnerDied);
  EXPECT_EQ(r.other.word(0), kLkvFutexOwnerDied);
  EXPECT_EQ(r.ctid.word(0), 0u);
}

TEST_F(Exit, ExitWithAnotherLiveThreadEndsOnlyTheThread) {
  ExitRun r(true, 5);
  // The only host thread of the child ended, so the child did too, without at-exit work.
  EXPECT_EQ(r.result.status, 5);
  EXPECT_EQ(r.result.out, "");
  EXPECT_EQ(r.own.word(0), kLkvFutexOwnerDied);
  EXPECT_EQ(r.other.word(0), 77u);  // the other thread's list is its own business
  EXPECT_EQ(r.ctid.word(0), 0u);
}

TEST_F(Exit, ExitGroupStatus) {
  zt_ChildResult r = zt_RunChild([&] {
    gMmanHostStacksManager.head_ = 0;
    zt_Sys(231, 0xffffff07ull);
  });
  EXPECT_EQ(r.status, 7);
}

}  // namespace
