// The System V IPC handlers. Identifiers, keys and objects are the host's, so most calls go
// straight through; what is done here is the semid64_ds conversion, the checks of what the
// host would write through or read from unchecked, staging message bodies, and the guest
// mapping list around shmat and shmdt.
#include "lkv/lkv_sysvipc.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_guestlocks.h"
#include "lkv/lkv_hostcall.h"
#include "lkv/lkv_memcalls.h"
#include "lkv/lkv_sysinfo.h"
#include "lkvbase/lkv_mman.h"
#include "qlibc/qlibc_sys.h"
#include "tp/tp_real.h"
#include "tsp/tsp_model.h"

namespace {

// AArch64 numbers of the host calls made here (AArch64 has no semop).
enum : long {
  kHostMsgget = 186,
  kHostMsgctl = 187,
  kHostMsgrcv = 188,
  kHostMsgsnd = 189,
  kHostSemget = 190,
  kHostSemctl = 191,
  kHostSemtimedop = 192,
  kHostShmget = 194,
  kHostShmctl = 195,
  kHostShmat = 196,
  kHostShmdt = 197,
};

enum : int32_t {
  kIpcRmid = 0,
  kIpcSet = 1,
  kIpcStat = 2,
  kIpcInfo = 3,
  kGetPid = 11,
  kGetVal = 12,
  kGetAll = 13,
  kGetNcnt = 14,
  kGetZcnt = 15,
  kSetVal = 16,
  kSetAll = 17,
  kSemStat = 18,
  kSemInfo = 19,
  kMsgStat = 11,
  kMsgInfo = 12,
  kShmLock = 11,
  kShmUnlock = 12,
  kShmStat = 13,
  kShmInfo = 14,
};

constexpr long kEperm = -1;
constexpr uint32_t kShmMapFlagsFixed = LKV_MAP_SHARED | LKV_MAP_FIXED | LKV_MAP_ANONYMOUS;
constexpr uint32_t kShmMapFlagsChosen = LKV_MAP_SHARED | LKV_MAP_ANONYMOUS;
// Room left around a kernel-chosen attachment so that its start can be aligned upwards.
constexpr uint64_t kShmPlacementSlack = kLkvShmAttachAlign - kLkvPageSize;

long Host(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  return lkv_HostSyscall(nr, a, b, c, d, e, 0, lkv_CurrentPollPage());
}
uint64_t Arg(int k) { return lkv_SyscallArg(k); }
int32_t ArgInt(int k) { return int32_t(lkv_SyscallArg(k)); }
void Result(long r) { lkv_SetSyscallResult(r); }

uint64_t PageUp(uint64_t n) { return (n + kLkvPageSize - 1) & ~(kLkvPageSize - 1); }

// Whether the host may write n bytes at a guest pointer: it lies in the guest bounds with
// more than n - 1 bytes above it.
bool RoomInBounds(uint64_t a, uint64_t n) {
  const lkv_GuestMman& m = gLkvGuestMman;
  return a >= m.guest_low_ && a <= m.guest_high_ && m.guest_high_ - a > n - 1;
}

// Attaching and detaching change memory that may hold translations.
struct DriveOutLocks {
  explicit DriveOutLocks(int line) {
    tsp_AcquireLock(&gAplTCRemoveLock, "lkv_sysvipc", line);
    tsp_AcquireLock(&gAplGuestMmanLock, "lkv_sysvipc", line);
  }
  ~DriveOutLocks() {
    tsp_ReleaseLock(&gAplGuestMmanLock);
    tsp_ReleaseLock(&gAplTCRemoveLock);
  }
};

// ---- semid64_ds: 104 bytes on x86-64, 88 on AArch64 ----

struct GuestSemidDs {
  uint8_t perm[48];
  int64_t otime;
  uint64_t unused1;
  int64_t ctime;
  uint64_t unused2;
  uint64_t nsems;
  uint64_t unused3;
  uint64_t unused4;
};
struct HostSemidDs {
  uint8_t perm[48];
  int64_t otime;
  int64_t ctime;
  uint64_t nsems;
  uint64_t unused3;
  uint64_t unused4;
};
static_assert(sizeof(GuestSemidDs) == kLkvGuestSemidDsSize && sizeof(HostSemidDs) == kLkvHostSemidDsSize);
static_assert(offsetof(GuestSemidDs, ctime) == 64 && offsetof(GuestSemidDs, nsems) == 80);
static_assert(offsetof(HostSemidDs, ctime) == 56 && offsetof(HostSemidDs, nsems) == 64);

long SemctlConverted(int32_t semid, int32_t semnum, int32_t cmd, uint64_t arg) {
  // IPC_SET reads the guest's record before it looks the set up; the status commands look
  // it up first and write a whole record, padding cleared.
  GuestSemidDs g;
  __builtin_memset(&g, 0, sizeof g);
  if (cmd == kIpcSet)
    if (const int32_t r = lkv_CopyFromGuest(arg, &g, sizeof g); r != 0) return r;
  HostSemidDs h;
  __builtin_memcpy(h.perm, g.perm, sizeof h.perm);
  h.otime = g.otime;
  h.ctime = g.ctime;
  h.nsems = g.nsems;
  h.unused3 = g.unused3;
  h.unused4 = g.unused4;
  const long r = qlibc_syscall4(kHostSemctl, semid, semnum, cmd, long(&h));
  if (qlibc_IsSyscallError(r) || cmd == kIpcSet) return r;
  __builtin_memcpy(g.perm, h.perm, sizeof g.perm);
  g.otime = h.otime;
  g.ctime = h.ctime;
  g.nsems = h.nsems;
  g.unused3 = h.unused3;
  g.unused4 = h.unused4;
  if (const int32_t c = lkv_CopyToGuest(arg, &g, sizeof g); c != 0) return c;
  return r;
}

// ---- message bodies, staged on the stack ----

struct MessageBuffer {
  int64_t mtype;
  uint8_t text[kLkvMsgMax];
};

// ---- shared memory ----

int32_t AttachProt(int32_t shmflg) {
  int32_t prot = (shmflg & kLkvShmRdonly) != 0 ? LKV_PROT_READ : LKV_PROT_READ | LKV_PROT_WRITE;
  if ((shmflg & kLkvShmExec) != 0 || (lkv_GuestPersonality() & kLkvReadImpliesExec) != 0)
    prot |= LKV_PROT_EXEC;
  return prot;
}

// The host's shm_segsz of a segment, or -errno.
long SegmentSize(int32_t shmid) {
  uint8_t ds[kLkvShmidDsSize];
  const long r = qlibc_syscall3(kHostShmctl, shmid, kIpcStat, long(ds));
  if (qlibc_IsSyscallError(r)) return r;
  uint64_t size;
  __builtin_memcpy(&size, ds + 48, sizeof size);
  return long(size);
}

// Host shmat at an address of the guest's own choosing (already checked and page aligned).
long AttachAtGuestAddress(lkv_GuestMman* m, int32_t shmid, uint64_t at, uint64_t d, int32_t shmflg) {
  if (d != 0) tp_InvalidateGuestRange(at, d, 0);
  m->trimHeap(at, d);
  // The address is already rounded to the guest's page: the host must not round it again
  // to its own, larger SHMLBA.
  return qlibc_syscall3(kHostShmat, shmid, long(at), shmflg & ~kLkvShmRnd);
}

// Host shmat at an address placed like an mmap without a hint; the start is aligned to
// 16 KB, which every host page size allows.
long AttachAtChosenAddress(lkv_GuestMman* m, int32_t shmid, uint64_t d, int32_t shmflg) {
  for (;;) {
    const uint64_t floor = m->lowestPlacement();
    if (floor > m->guest_high_ || m->guest_high_ - floor < d + kShmPlacementSlack) return kLkvEnomem;
    const uint64_t n = d + kShmPlacementSlack;
    const uint64_t start = m->legacy_layout_ != 0 ? m->findFreeAreaBottomUp(n) : m->findFreeAreaTopDown(n);
    if (start == kLkvAllOnes) return kLkvEnomem;
    const uint64_t at = (start + kLkvShmAttachAlign - 1) & ~(kLkvShmAttachAlign - 1);
    const long r = qlibc_syscall3(kHostShmat, shmid, long(at), shmflg);
    if (r != kEperm) return r;
    const uint64_t old_min = m->mmap_min_addr_;
    m->refreshMinAddr();
    if (old_min >= m->mmap_min_addr_) return kEperm;
  }
}

long Shmat(int32_t shmid, uint64_t shmaddr, int32_t shmflg) {
  lkv_GuestMman* m = &gLkvGuestMman;
  DriveOutLocks locks(__LINE__);
  const long size = SegmentSize(shmid);
  if (qlibc_IsSyscallError(size)) return size;
  lkv_ShmSegment* s = lkv_FindOrAddShmSegment(m, shmid, uint64_t(size));
  s->size = uint64_t(size);
  const uint64_t d = PageUp(s->size);
  const int32_t prot = AttachProt(shmflg);
  long r;
  uint32_t flags;
  if (shmaddr != 0) {
    if (!m->isInGuestBounds(shmaddr, d) || shmaddr < m->guest_low_) return kLkvEinval;
    if ((shmaddr & (kLkvPageSize - 1)) != 0) {
      if ((shmflg & kLkvShmRnd) == 0) return kLkvEinval;
      shmaddr &= ~(kLkvPageSize - 1);
    }
    flags = kShmMapFlagsFixed;
    r = AttachAtGuestAddress(m, shmid, shmaddr, d, shmflg);
  } else {
    if ((shmflg & kLkvShmRemap) != 0) return kLkvEinval;
    flags = kShmMapFlagsChosen;
    r = AttachAtChosenAddress(m, shmid, d, shmflg);
  }
  if (qlibc_IsSyscallError(r)) return r;
  const uint64_t a = uint64_t(r);
  if ((shmflg & kLkvShmRemap) != 0 && d != 0) m->unmapRange(a, d);
  m->addMapping(a, d, prot, flags, &m->anon_file_info_, 0, shmid);
  lkv_AddShmAttachment(s, a);
  return r;
}

long Shmdt(uint64_t shmaddr) {
  lkv_GuestMman* m = &gLkvGuestMman;
  DriveOutLocks locks(__LINE__);
  lkv_ShmSegment* s = lkv_FindShmAttachmentCovering(m, shmaddr, nullptr);
  if (s == nullptr) return kLkvEinval;
  const long r = qlibc_syscall1(kHostShmdt, long(shmaddr));
  if (qlibc_IsSyscallError(r)) return r;
  const int32_t id = s->id;
  const uint64_t d = PageUp(s->size);
  if (d != 0) {
    tp_InvalidateGuestRange(shmaddr, d, 0);
    // Unmapping the records may end the attachment and, after IPC_RMID, the segment.
    m->unmapSegmentRange(shmaddr, d, true, id);
  }
  if ((s = lkv_FindShmSegment(m, id)) != nullptr) {
    lkv_DropShmAttachment(s, shmaddr);
    lkv_ReleaseShmSegmentIfUnused(m, s);
  }
  return r;
}

long Shmctl(int32_t shmid, int32_t cmd, uint64_t buf) {
  if (shmid < 0 || cmd < 0) return kLkvEinval;
  switch (cmd) {
    case kIpcRmid: {
      lkv_GuestMmanLock lock("lkv_sysvipc", __LINE__);
      const long r = qlibc_syscall3(kHostShmctl, shmid, kIpcRmid, 0);
      if (r == 0) {
        if (lkv_ShmSegment* s = lkv_FindShmSegment(&gLkvGuestMman, shmid)) {
          s->removed = 1;
          lkv_ReleaseShmSegmentIfUnused(&gLkvGuestMman, s);
        }
      }
      return r;
    }
    case kShmLock:
    case kShmUnlock:
      return qlibc_syscall3(kHostShmctl, shmid, cmd, 0);
    case kIpcSet:
    case kIpcStat:
    case kShmStat: {
      // IPC_SET reads the guest's record before it looks the id up; the status commands
      // look it up first and write a whole record.
      uint8_t ds[kLkvShmidDsSize] = {};
      if (cmd == kIpcSet)
        if (const int32_t c = lkv_CopyFromGuest(buf, ds, sizeof ds); c != 0) return c;
      const long r = qlibc_syscall3(kHostShmctl, shmid, cmd, long(ds));
      if (qlibc_IsSyscallError(r) || cmd == kIpcSet) return r;
      if (const int32_t c = lkv_CopyToGuest(buf, ds, sizeof ds); c != 0) return c;
      return r;
    }
    case kIpcInfo:
      if (!RoomInBounds(buf, kLkvShminfoSize)) return kLkvEfault;
      return qlibc_syscall3(kHostShmctl, shmid, cmd, long(buf));
    case kShmInfo:
      if (!RoomInBounds(buf, kLkvShmInfoSize)) return kLkvEfault;
      return qlibc_syscall3(kHostShmctl, shmid, cmd, long(buf));
    default:
      return kLkvEinval;
  }
}

long Semctl(int32_t semid, int32_t semnum, int32_t cmd, uint64_t arg) {
  if (semid < 0 || cmd < 0) return kLkvEinval;
  switch (cmd) {
    case kIpcRmid:
    case kGetPid:
    case kGetVal:
    case kGetNcnt:
    case kGetZcnt:
      return qlibc_syscall4(kHostSemctl, semid, semnum, cmd, 0);
    case kSetVal:
      // The semun's int is the low half of the register.
      return qlibc_syscall4(kHostSemctl, semid, semnum, cmd, long(int32_t(arg)));
    // The kernel reads and writes these through the pointer itself: it must lie in guest
    // memory, for GETALL and SETALL as far as the set's values reach.
    case kIpcInfo:
    case kSemInfo:
      if (!RoomInBounds(arg, kLkvSeminfoSize)) return kLkvEfault;
      return qlibc_syscall4(kHostSemctl, semid, semnum, cmd, long(arg));
    case kGetAll:
    case kSetAll: {
      HostSemidDs h;
      const long r = qlibc_syscall4(kHostSemctl, semid, 0, kIpcStat, long(&h));
      if (qlibc_IsSyscallError(r)) return r;
      if (!RoomInBounds(arg, 2 * h.nsems)) return kLkvEfault;
      return qlibc_syscall4(kHostSemctl, semid, semnum, cmd, long(arg));
    }
    case kIpcSet:
    case kIpcStat:
    case kSemStat:
      return SemctlConverted(semid, semnum, cmd, arg);
    default:
      return kLkvEinval;
  }
}

long Msgctl(int32_t msqid, int32_t cmd, uint64_t buf) {
  if (msqid < 0 || cmd < 0 || cmd > kMsgInfo) return kLkvEinval;
  switch (cmd) {
    case kIpcRmid:
      return qlibc_syscall3(kHostMsgctl, msqid, cmd, 0);
    case kIpcInfo:
    case kMsgInfo:
      if (!RoomInBounds(buf, kLkvMsginfoSize)) return kLkvEfault;
      return qlibc_syscall3(kHostMsgctl, msqid, cmd, long(buf));
    case kIpcSet:
    case kIpcStat:
    case kMsgStat: {
      // IPC_SET reads the guest's record before it looks the id up; the status commands
      // look it up first and write a whole record.
      uint8_t ds[kLkvMsqidDsSize] = {};
      if (cmd == kIpcSet)
        if (const int32_t c = lkv_CopyFromGuest(buf, ds, sizeof ds); c != 0) return c;
      const long r = qlibc_syscall3(kHostMsgctl, msqid, cmd, long(ds));
      if (qlibc_IsSyscallError(r) || cmd == kIpcSet) return r;
      if (const int32_t c = lkv_CopyToGuest(buf, ds, sizeof ds); c != 0) return c;
      return r;
    }
    default:
      return kLkvEinval;
  }
}

long Msgsnd(int32_t msqid, uint64_t msgp, uint64_t msgsz, int32_t msgflg) {
  // The type word is read before any check, the text after the size and type checks.
  MessageBuffer b;
  if (const int32_t c = lkv_CopyFromGuest(msgp, &b.mtype, sizeof b.mtype); c != 0) return c;
  if (msgsz > kLkvMsgMax || msqid < 0) return kLkvEinval;
  if (int64_t(b.mtype) < 1) return kLkvEinval;
  if (const int32_t c = lkv_CopyFromGuest(msgp, &b, uint32_t(sizeof b.mtype + msgsz)); c != 0) return c;
  return Host(kHostMsgsnd, msqid, long(&b), long(msgsz), msgflg);
}

long Msgrcv(int32_t msqid, uint64_t msgp, uint64_t msgsz, int64_t msgtyp, int32_t msgflg) {
  if (int64_t(msgsz) < 0 || msqid < 0) return kLkvEinval;
  // No message is longer than the host's msgmax, so a larger request receives the same.
  const uint64_t want = msgsz < kLkvMsgMax ? msgsz : kLkvMsgMax;
  MessageBuffer b;
  const long n = Host(kHostMsgrcv, msqid, long(&b), long(want), long(msgtyp), msgflg);
  if (qlibc_IsSyscallError(n)) return n;
  if (const int32_t c = lkv_CopyToGuest(msgp, &b, uint32_t(sizeof b.mtype + uint64_t(n))); c != 0) return c;
  return n;
}

}  // namespace

extern "C" {

void lkv_SysSemget() { Result(qlibc_syscall3(kHostSemget, ArgInt(0), ArgInt(1), ArgInt(2))); }

void lkv_SysSemop() { Result(Host(kHostSemtimedop, ArgInt(0), long(Arg(1)), long(uint32_t(Arg(2))), 0)); }

void lkv_SysSemtimedop() {
  const uint64_t timeout = Arg(3);
  if (timeout != 0 && !RoomInBounds(timeout, 16)) return Result(kLkvEfault);
  Result(Host(kHostSemtimedop, ArgInt(0), long(Arg(1)), long(uint32_t(Arg(2))), long(timeout)));
}

void lkv_SysSemctl() { Result(Semctl(ArgInt(0), ArgInt(1), ArgInt(2), Arg(3))); }

void lkv_SysMsgget() { Result(qlibc_syscall2(kHostMsgget, ArgInt(0), ArgInt(1))); }

void lkv_SysMsgsnd() { Result(Msgsnd(ArgInt(0), Arg(1), Arg(2), ArgInt(3))); }

void lkv_SysMsgrcv() { Result(Msgrcv(ArgInt(0), Arg(1), Arg(2), int64_t(Arg(3)), ArgInt(4))); }

void lkv_SysMsgctl() { Result(Msgctl(ArgInt(0), ArgInt(1), Arg(2))); }

void lkv_SysShmget() {
  lkv_GuestMmanLock lock("lkv_sysvipc", __LINE__);
  const long r = qlibc_syscall3(kHostShmget, ArgInt(0), long(Arg(1)), ArgInt(2));
  if (!qlibc_IsSyscallError(r)) lkv_FindOrAddShmSegment(&gLkvGuestMman, int32_t(r), Arg(1));
  Result(r);
}

void lkv_SysShmat() { Result(Shmat(ArgInt(0), Arg(1), ArgInt(2))); }

void lkv_SysShmdt() { Result(Shmdt(Arg(0))); }

void lkv_SysShmctl() { Result(Shmctl(ArgInt(0), ArgInt(1), Arg(2))); }

}  // extern "C"
