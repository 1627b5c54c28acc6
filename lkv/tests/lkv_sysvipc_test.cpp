// The System V IPC handlers through the dispatcher, against the host's real objects: the
// checks made before the host is called, the semid64_ds conversion, staged message bodies,
// the pointer bounds of the calls the host writes through, and the guest mapping list and
// segment records around shmat, shmdt, munmap and IPC_RMID inside a window of the test's
// address space.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <vector>

#include "tests/support/zt_test.h"

#include "lkv/lkv_memcalls.h"
#include "lkv/lkv_sysvipc.h"
#include "lkv/tests/zt_syscall.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

enum : uint64_t {
  kShmget = 29, kShmat = 30, kShmctl = 31, kSemget = 64, kSemop = 65, kSemctl = 66,
  kShmdt = 67, kMsgget = 68, kMsgsnd = 69, kMsgrcv = 70, kMsgctl = 71, kBrk = 12,
  kMunmap = 11, kSemtimedop = 220,
};

// Free in qemu-user's layout, as in the memory-call tests.
constexpr uint64_t kLow = 0x30000000;
constexpr uint64_t kHigh = 0x200000000;
constexpr uint64_t kBase = 0x180000000;
constexpr uint64_t kP = 4096;

uint64_t U(const void* p) { return reinterpret_cast<uint64_t>(p); }
uint64_t I(long v) { return uint64_t(v); }

class SysvIpc : public zt::Test {
 protected:
  void SetUp() override {
    zt_EnsureRLimits();
    zt_InstallGuardFaultHandler();
    munmap(reinterpret_cast<void*>(kLow), kHigh - kLow);
    lkv_GuestMman* m = zt_FreshGuestMman(kBase, kHigh, 0, 0x10000);
    m->guest_low_ = kLow;
    m->brk_start_ = m->brk_ = m->brk_reserved_end_ = 0;
  }
  void TearDown() override {
    for (int id : shm_) shmctl(id, IPC_RMID, nullptr);
    for (int id : sem_) semctl(id, 0, IPC_RMID);
    for (int id : msg_) msgctl(id, IPC_RMID, nullptr);
    munmap(reinterpret_cast<void*>(kLow), kHigh - kLow);
    gLkvGuestMman.clear();
    zt_SetGuestBounds();
  }
  // The handlers read and write the test's own stack and data: the bounds cover them.
  static void WholeSpace() { zt_SetGuestBounds(0, kZtUserHigh); }
  int Shm(uint64_t size) {
    const long id = zt_Sys(kShmget, IPC_PRIVATE, size, IPC_CREAT | 0600);
    EXPECT_GE(id, 0);
    shm_.push_back(int(id));
    return int(id);
  }
  int Sem(int n) {
    const int id = semget(IPC_PRIVATE, n, IPC_CREAT | 0600);
    EXPECT_GE(id, 0);
    sem_.push_back(id);
    return id;
  }
  int Msg() {
    const int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    EXPECT_GE(id, 0);
    msg_.push_back(id);
    return id;
  }
  std::vector<int> shm_, sem_, msg_;
};

// The one record list entry of [a, a + n), or null.
const lkv_Vma* RecordAt(uint64_t a) {
  for (const lkv_Vma* r = gLkvGuestMman.vma_head_; r != nullptr; r = r->next)
    if (r->start == a) return r;
  return nullptr;
}

TEST_F(SysvIpc, RefusedBeforeTheHost) {
  WholeSpace();
  // Real objects, so that only the runtime's own checks can refuse these.
  const int q = Msg();
  const int s = Sem(1);
  const int m = Shm(kP);
  // The type word is read before the size and the id are checked.
  const int64_t message[2] = {1, 0}, zero_type[2] = {0, 0};
  struct {
    const char* what;
    uint64_t nr, a0, a1, a2, a3, a4;
    long want;
  } const cases[] = {
      {"msgsnd 8193 bytes", kMsgsnd, uint64_t(q), U(message), 8193, 0, 0, kLkvEinval},
      {"msgsnd negative id", kMsgsnd, I(-1), U(message), 1, 0, 0, kLkvEinval},
      {"msgsnd type 0", kMsgsnd, uint64_t(q), U(zero_type), 1, 0, 0, kLkvEinval},
      {"msgsnd no message before a negative id", kMsgsnd, I(-1), 0, 1, 0, 0, kLkvEfault},
      {"msgrcv negative size", kMsgrcv, uint64_t(q), 0, I(-1), 0, 0, kLkvEinval},
      {"msgctl cmd 13", kMsgctl, uint64_t(q), 13, 0, 0, 0, kLkvEinval},
      {"msgctl cmd 4", kMsgctl, uint64_t(q), 4, 0, 0, 0, kLkvEinval},
      {"semctl cmd 20", kSemctl, uint64_t(s), 0, 20, 0, 0, kLkvEinval},
      {"semctl cmd 4", kSemctl, uint64_t(s), 0, 4, 0, 0, kLkvEinval},
      {"semctl negative id", kSemctl, I(-1), 0, GETVAL, 0, 0, kLkvEinval},
      {"shmctl cmd 15", kShmctl, uint64_t(m), 15, 0, 0, 0, kLkvEinval},
      {"shmctl cmd 10", kShmctl, uint64_t(m), 10, 0, 0, 0, kLkvEinval},
      {"shmat SHM_REMAP at 0", kShmat, uint64_t(m), 0, SHM_REMAP, 0, 0, kLkvEinval},
      {"shmat unaligned", kShmat, uint64_t(m), kLow + 123, 0, 0, 0, kLkvEinval},
      {"shmat beyond the bounds", kShmat, uint64_t(m), kZtUserHigh - kP / 2 + 1, SHM_RND, 0, 0, kLkvEinval},
      {"shmdt never attached", kShmdt, kLow, 0, 0, 0, 0, kLkvEinval},
  };
  for (const auto& c : cases) EXPECT_EQ(zt_Sys(c.nr, c.a0, c.a1, c.a2, c.a3, c.a4), c.want) << c.what;
  // SHM_STAT is the host's to answer, whatever it makes of the number.
  uint8_t ds[112];
  long host = shmctl(m, SHM_STAT, reinterpret_cast<shmid_ds*>(ds));
  if (host < 0) host = -errno;
  EXPECT_EQ(zt_Sys(kShmctl, uint64_t(m), SHM_STAT, U(ds)), host);
}

TEST_F(SysvIpc, SemctlConvertsTheSetLayout) {
  WholeSpace();
  const int s = Sem(3);
  uint8_t g[104];
  memset(g, 0xa5, sizeof g);
  ASSERT_EQ(zt_Sys(kSemctl, uint64_t(s), 0, IPC_STAT, U(g)), 0);
  uint64_t nsems, ctime, pad1, pad2;
  memcpy(&nsems, g + 80, 8);
  memcpy(&ctime, g + 64, 8);
  memcpy(&pad1, g + 56, 8);
  memcpy(&pad2, g + 72, 8);
  EXPECT_EQ(nsems, 3u);
  EXPECT_NE(ctime, 0u);
  EXPECT_EQ(pad1, 0u);  // the kernel writes the whole record, its padding cleared
  EXPECT_EQ(pad2, 0u);
  uint32_t mode;
  memcpy(&mode, g + 20, 4);
  EXPECT_EQ(mode & 0777, 0600u);
  // IPC_SET carries the mode the other way.
  mode = 0640;
  memcpy(g + 20, &mode, 4);
  ASSERT_EQ(zt_Sys(kSemctl, uint64_t(s), 0, IPC_SET, U(g)), 0);
  struct semid_ds hd;
  ASSERT_EQ(semctl(s, 0, IPC_STAT, &hd), 0);
  EXPECT_EQ(hd.sem_perm.mode & 0777, 0640u);
  // SETVAL takes the int of the semun: the upper half of the register is not the value.
  EXPECT_EQ(zt_Sys(kSemctl, uint64_t(s), 1, SETVAL, 0xffffffff00000005ull), 0);
  EXPECT_EQ(zt_Sys(kSemctl, uint64_t(s), 1, GETVAL), 5);
  EXPECT_EQ(zt_Sys(kSemctl, uint64_t(s), 0, IPC_STAT, 8), kLkvEfault);
}

TEST_F(SysvIpc, MessagesAreStagedExactly) {
  WholeSpace();
  const int q = Msg();
  struct {
    int64_t mtype;
    char text[200];
  } m;
  m.mtype = 4;
  memcpy(m.text, "0123456789", 10);
  ASSERT_EQ(zt_Sys(kMsgsnd, uint64_t(q), U(&m), 10, 0), 0);
  memset(&m, 'X', sizeof m);
  // 18 bytes land: the type and the 10 text bytes, nothing after.
  EXPECT_EQ(zt_Sys(kMsgrcv, uint64_t(q), U(&m), 100, 0, 0), 10);
  EXPECT_EQ(m.mtype, 4);
  EXPECT_EQ(memcmp(m.text, "0123456789", 10), 0);
  EXPECT_EQ(m.text[10], 'X');
  // The type alone, and a request larger than any message the host allows.
  m.mtype = 9;
  ASSERT_EQ(zt_Sys(kMsgsnd, uint64_t(q), U(&m), 0, 0), 0);
  memset(&m, 'X', sizeof m);
  EXPECT_EQ(zt_Sys(kMsgrcv, uint64_t(q), U(&m), 8193, 0, 0), 0);
  EXPECT_EQ(m.mtype, 9);
  EXPECT_EQ(m.text[0], 'X');
  // A bad target loses the message, as the kernel does, and answers EFAULT.
  m.mtype = 1;
  ASSERT_EQ(zt_Sys(kMsgsnd, uint64_t(q), U(&m), 10, 0), 0);
  EXPECT_EQ(zt_Sys(kMsgrcv, uint64_t(q), 8, 10, 0, IPC_NOWAIT), kLkvEfault);
  EXPECT_EQ(zt_Sys(kMsgrcv, uint64_t(q), U(&m), 10, 0, IPC_NOWAIT), -ENOMSG);
  EXPECT_EQ(zt_Sys(kMsgsnd, uint64_t(q), 8, 10, 0), kLkvEfault);
  uint8_t ds[120];
  EXPECT_EQ(zt_Sys(kMsgctl, uint64_t(q), IPC_STAT, U(ds)), 0);
  EXPECT_EQ(zt_Sys(kMsgctl, uint64_t(q), IPC_STAT, 8), kLkvEfault);
}

TEST_F(SysvIpc, PointerBoundsAtTheHighEnd) {
  // The host writes 72 bytes of shminfo64 (48 of shm_info, 32 of msginfo, 40 of seminfo, two
  // per semaphore for GETALL) and reads a 16-byte timespec through the guest's pointer: each
  // must fit below the high bound, to the byte.
  alignas(16) static uint8_t area[256];
  const uint64_t top = U(area) + 128;
  zt_SetGuestBounds(0, top);
  const int s = Sem(1);
  struct {
    const char* what;
    uint64_t nr, a0, a1, a2, a3;
    uint64_t room;
  } const cases[] = {
      {"IPC_INFO", kShmctl, 0, IPC_INFO, 0, 0, 72},
      {"SHM_INFO", kShmctl, 0, SHM_INFO, 0, 0, 48},
      {"msgctl IPC_INFO", kMsgctl, 0, IPC_INFO, 0, 0, 32},
      {"MSG_INFO", kMsgctl, 0, MSG_INFO, 0, 0, 32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zt_Sys(c.nr, c.a0, c.a1, top - (c.room - 1)), kLkvEfault) << c.what;
    EXPECT_GE(zt_Sys(c.nr, c.a0, c.a1, top - c.room), 0) << c.what;
  }
  for (const int cmd : {IPC_INFO, SEM_INFO}) {
    EXPECT_EQ(zt_Sys(kSemctl, 0, 0, uint64_t(cmd), top - 39), kLkvEfault) << cmd;
    EXPECT_GE(zt_Sys(kSemctl, 0, 0, uint64_t(cmd), top - 40), 0) << cmd;
  }
  const int three = Sem(3);
  for (const int cmd : {GETALL, SETALL}) {
    EXPECT_EQ(zt_Sys(kSemctl, uint64_t(three), 0, uint64_t(cmd), top - 5), kLkvEfault) << cmd;
    EXPECT_EQ(zt_Sys(kSemctl, uint64_t(three), 0, uint64_t(cmd), top - 6), 0) << cmd;
  }
  struct sembuf op = {0, -1, IPC_NOWAIT};
  memcpy(area, &op, sizeof op);
  const timespec zero = {0, 0};
  memcpy(reinterpret_cast<void*>(top - 16), &zero, sizeof zero);
  EXPECT_EQ(zt_Sys(kSemtimedop, uint64_t(s), U(area), 1, top - 15), kLkvEfault);
  EXPECT_EQ(zt_Sys(kSemtimedop, uint64_t(s), U(area), 1, top - 16), -EAGAIN);
  EXPECT_EQ(zt_Sys(kSemop, uint64_t(s), U(area), 1), -EAGAIN);
}

TEST_F(SysvIpc, AttachAndDetachKeepTheListAndSegments) {
  lkv_GuestMman* m = &gLkvGuestMman;
  const int id = Shm(3 * kP + 100);
  ASSERT_NE(lkv_FindShmSegment(m, id), nullptr);
  const long a = zt_Sys(kShmat, uint64_t(id), 0, SHM_EXEC);
  ASSERT_GT(a, 0);
  EXPECT_EQ(a % 16384, 0);
  const lkv_Vma* r = RecordAt(uint64_t(a));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->end - r->start, 4 * kP);
  EXPECT_EQ(r->prot & 7, 7);
  EXPECT_EQ(r->flags & (LKV_MAP_SHARED | LKV_MAP_ANONYMOUS), LKV_MAP_SHARED | LKV_MAP_ANONYMOUS);
  EXPECT_EQ(r->shm_id, id);
  EXPECT_EQ(m->mapped_bytes_, 4 * kP);
  strcpy(reinterpret_cast<char*>(a), "seen");

  // A read-only attachment at a page the guest rounds to with SHM_RND.
  const uint64_t want = kLow + 0x104000;
  EXPECT_EQ(zt_Sys(kShmat, uint64_t(id), want + 77, SHM_RND | SHM_RDONLY), long(want));
  ASSERT_NE(RecordAt(want), nullptr);
  EXPECT_EQ(RecordAt(want)->prot & 7, 1);
  EXPECT_STREQ(reinterpret_cast<char*>(want), "seen");
  lkv_ShmSegment* s = lkv_FindShmSegment(m, id);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->attach_count, 2u);
  EXPECT_EQ(s->size, 3 * kP + 100);

  // Removal waits for the last attachment; munmap of a whole attachment ends it too.
  EXPECT_EQ(zt_Sys(kShmctl, uint64_t(id), IPC_RMID, 0), 0);
  shm_.clear();
  ASSERT_EQ(lkv_FindShmSegment(m, id), s);
  EXPECT_EQ(s->removed, 1);
  EXPECT_EQ(zt_Sys(kMunmap, want, 4 * kP), 0);
  EXPECT_EQ(s->attach_count, 1u);
  EXPECT_EQ(zt_Sys(kShmdt, want), kLkvEinval);
  EXPECT_EQ(zt_Sys(kShmdt, uint64_t(a) + 5 * kP), kLkvEinval);
  EXPECT_EQ(zt_Sys(kShmdt, uint64_t(a)), 0);
  EXPECT_EQ(lkv_FindShmSegment(m, id), nullptr);
  EXPECT_EQ(m->vma_head_, nullptr);
  EXPECT_EQ(m->mapped_bytes_, 0u);
}

TEST_F(SysvIpc, SplitAttachmentDetachesWhole) {
  // mprotect splits the attachment's record; shmdt still takes every piece, and the segment
  // removed meanwhile goes with the last of them.
  lkv_GuestMman* m = &gLkvGuestMman;
  const int id = Shm(4 * kP);
  const long a = zt_Sys(kShmat, uint64_t(id), 0, 0);
  ASSERT_GT(a, 0);
  ASSERT_EQ(zt_Sys(10, uint64_t(a + kP), kP, PROT_READ), 0);
  EXPECT_EQ(lkv_FindShmSegment(m, id)->vma_records, 3u);
  EXPECT_EQ(zt_Sys(kShmctl, uint64_t(id), IPC_RMID, 0), 0);
  shm_.clear();
  EXPECT_EQ(zt_Sys(kShmdt, uint64_t(a)), 0);
  EXPECT_EQ(m->vma_head_, nullptr);
  EXPECT_EQ(lkv_FindShmSegment(m, id), nullptr);
  EXPECT_EQ(m->mapped_bytes_, 0u);
}

TEST_F(SysvIpc, AttachingOverTheHeapReserveShrinksIt) {
  lkv_GuestMman* m = &gLkvGuestMman;
  const uint64_t heap = kLow + 0x400000;
  m->brk_start_ = m->brk_ = m->brk_reserved_end_ = heap;
  ASSERT_EQ(zt_Sys(kBrk, heap + 100), long(heap + 100));
  ASSERT_EQ(m->brk_reserved_end_, heap + kLkvBrkStep);
  const int id = Shm(kP);
  EXPECT_EQ(zt_Sys(kShmat, uint64_t(id), heap + 4 * kP, 0), long(heap + 4 * kP));
  EXPECT_EQ(m->brk_reserved_end_, heap + kP);
  EXPECT_EQ(zt_Sys(kShmdt, heap + 4 * kP), 0);
}

}  // namespace
