// The path calls whose work the host does once the path is resolved: status, attribute
// changes, name changes and truncate. Each resolves the guest path with the walk and issues
// the host *at call on the walk's handle, so the host kernel works on the right root; the
// x86-64 struct stat is built from the host's.
#include "lkv/lkv_filecalls.h"
#include "lkv/lkv_pathcall.h"
#include "lkv/lkv_vfs_sys.h"
#include "lkvbase/lkv_mman.h"
#include "msem/msem_dumpentry.h"
#include "qlibc/qlibc_string.h"

namespace {

using Limit = lkv_PathLimit;
using Start = lkv_PathStart;

constexpr uint32_t kFollow = kLkvLookupFollow;
constexpr uint32_t kKeepSlash = kLkvLookupKeepSlash;
constexpr uint32_t kCreate = kLkvLookupCreate;
constexpr int32_t kAtRemovedir = 0x200;
constexpr uint32_t kFanMarkDontFollow = 0x04;

uint64_t Arg(int k) { return lkv_SyscallArg(k); }
int32_t FdArg(int k) { return int32_t(Arg(k)); }
void Result(long r) { lkv_SetSyscallResult(r); }

uint32_t FollowUnless(uint64_t flags, uint64_t nofollow_bit) {
  return (flags & nofollow_bit) != 0 ? 0 : kFollow;
}

long Fd(const lkv_PathTraversal& pt) { return pt.handle_.fd_; }
long Name(const lkv_PathTraversal& pt) { return long(pt.final_name_); }

// The host record converted into the guest's buffer: 0 or -14.
long StoreStat(const qlibc_KernelStat& st, uint64_t guest) {
  uint8_t out[kLkvGuestStatSize];
  lkv_ConvertStatToGuest(&st, out);
  return lkv_CopyToGuest(guest, out, sizeof out);
}

// newfstatat on the walk's result, converted into the guest's buffer. A call that follows a
// last link first asks about the name itself: most names are no link (or missing), and
// that one call answers them, where reading the name as a link first would look it up
// twice. Only a link is walked again with the link followed.
long StatAt(uint64_t guest_path, int32_t dirfd, Start start, uint32_t walk_flags, int32_t at_flags,
            uint64_t guest_buf) {
  constexpr long kLastIsLink = 1;
  qlibc_KernelStat st;
  auto probe = [&](long name) { return lkv_HostCall(kLkvHostNewfstatat, dirfd, name, long(&st), at_flags); };
  auto stat = [&](uint32_t flags, int32_t host_flags, bool link_stops) {
    return lkv_OnGuestPathProbed(guest_path, Limit::kA, dirfd, start, flags, probe, [&](lkv_PathTraversal& pt) {
      long r = lkv_HostCall(kLkvHostNewfstatat, Fd(pt), Name(pt), long(&st), host_flags);
      if (r == 0 && link_stops && (st.st_mode & kLkvModeTypeMask) == kLkvModeLink) return kLastIsLink;
      return r < 0 ? r : StoreStat(st, guest_buf);
    });
  };
  if ((walk_flags & kFollow) == 0) return stat(walk_flags, at_flags, false);
  const long r = stat(walk_flags & ~kFollow, at_flags | kLkvAtSymlinkNofollow, true);
  return r == kLastIsLink ? stat(walk_flags, at_flags, false) : r;
}

// A call of the form host(d, n, a, b, c) on the walk's result.
long NameCall(uint64_t guest_path, Limit limit, int32_t dirfd, Start start, uint32_t walk_flags,
              long host, long a = 0, long b = 0, long c = 0) {
  auto probe = [&](long name) { return lkv_HostCall(host, dirfd, name, a, b, c); };
  return lkv_OnGuestPathProbed(guest_path, limit, dirfd, start, walk_flags, probe, [&](lkv_PathTraversal& pt) {
    return lkv_HostCall(host, Fd(pt), Name(pt), a, b, c);
  });
}

// link and linkat: both names resolved, the host links them.
long LinkNames(int32_t old_dirfd, uint64_t old_path, uint32_t old_flags, int32_t new_dirfd,
               uint64_t new_path, Start start, int32_t link_flags) {
  // Newer kernels ask for AT_EMPTY_PATH's capability only when the name is empty, which the
  // probe's is not; older ones ask first: the probe keeps the flag, so the host answers.
  auto probe = [&](long name) {
    return lkv_HostCall(kLkvHostLinkat, old_dirfd, name, new_dirfd, name, link_flags);
  };
  return lkv_OnGuestPathProbed(old_path, Limit::kA, old_dirfd, start, old_flags, probe, [&](lkv_PathTraversal& from) {
    return lkv_OnGuestPath(new_path, Limit::kA, new_dirfd, start, kKeepSlash, [&](lkv_PathTraversal& to) {
      return lkv_HostCall(kLkvHostLinkat, Fd(from), Name(from), Fd(to), Name(to), link_flags);
    });
  });
}

// The target of a symbolic link is handed over unchanged: it must lie in the guest range.
bool TargetPointerOk(uint64_t p) {
  return p != 0 && gLkvGuestMman.guest_low_ <= p && p < gLkvGuestMman.guest_high_;
}

long SymlinkAt(uint64_t target, int32_t dirfd, uint64_t guest_path, Start start) {
  if (!TargetPointerOk(target)) return kLkvEfault;
  return lkv_OnGuestPath(guest_path, Limit::kA, dirfd, start, kCreate, [&](lkv_PathTraversal& pt) {
    return lkv_HostCall(kLkvHostSymlinkat, long(target), Fd(pt), Name(pt));
  });
}

struct TimeSpec {
  int64_t sec;
  int64_t nsec;
};

// utimensat on the walk's result (or on dirfd itself for a null path) with host times.
long Utimens(int32_t dirfd, uint64_t guest_path, Start start, uint32_t walk_flags, const TimeSpec* times,
             int32_t flags) {
  if (guest_path == 0)
    return lkv_HostCall(kLkvHostUtimensat, dirfd, 0, long(times), flags);
  auto probe = [&](long name) { return lkv_HostCall(kLkvHostUtimensat, dirfd, name, long(times), flags); };
  return lkv_OnGuestPathProbed(guest_path, Limit::kB, dirfd, start, walk_flags, probe, [&](lkv_PathTraversal& pt) {
    return lkv_HostCall(kLkvHostUtimensat, Fd(pt), Name(pt), long(times), flags);
  });
}

// Two guest timevals as timespecs; null for a null pointer. 0 or -14.
long TimevalsToTimespecs(uint64_t guest, TimeSpec* out, const TimeSpec** times) {
  *times = nullptr;
  if (guest == 0) return 0;
  int64_t tv[4];
  if (lkv_CopyFromGuest(guest, tv, sizeof tv) != 0) return kLkvEfault;
  out[0] = {tv[0], tv[1] * 1000};
  out[1] = {tv[2], tv[3] * 1000};
  *times = out;
  return 0;
}

long StatfsResult(const uint8_t* record, long r, uint64_t guest) {
  return r < 0 ? r : lkv_CopyToGuest(guest, record, kLkvStatfsSize);
}

}  // namespace

extern "C" void lkv_ConvertStatToGuest(const void* host_stat, uint8_t* out) {
  const auto& st = *static_cast<const qlibc_KernelStat*>(host_stat);
  qlibc_memset(out, 0, kLkvGuestStatSize);
  auto put = [&](uint32_t offset, uint64_t v) { qlibc_memcpy(out + offset, &v, 8); };
  auto put32 = [&](uint32_t offset, uint32_t v) { qlibc_memcpy(out + offset, &v, 4); };
  put(0, st.st_dev);
  put(8, st.st_ino);
  put(16, st.st_nlink);
  put32(24, st.st_mode);
  put32(28, st.st_uid);
  put32(32, st.st_gid);
  put(40, st.st_rdev);
  put(48, uint64_t(st.st_size));
  put(56, uint64_t(int64_t(st.st_blksize)));
  put(64, uint64_t(st.st_blocks));
  put(72, uint64_t(st.st_atime_sec));
  put(80, st.st_atime_nsec);
  put(88, uint64_t(st.st_mtime_sec));
  put(96, st.st_mtime_nsec);
  put(104, uint64_t(st.st_ctime_sec));
  put(112, st.st_ctime_nsec);
}

void lkv_SysStat() { Result(StatAt(Arg(0), kLkvAtFdcwd, Start::kPlain, kFollow, 0, Arg(1))); }

void lkv_SysLstat() {
  Result(StatAt(Arg(0), kLkvAtFdcwd, Start::kPlain, 0, kLkvAtSymlinkNofollow, Arg(1)));
}

void lkv_SysFstat() {
  const int32_t fd = FdArg(0);
  if (lkv_IsGuestHiddenFd(fd)) return Result(kLkvEbadf);
  qlibc_KernelStat st;
  long r = lkv_HostCall(kLkvHostNewfstatat, fd, long(""), long(&st), kLkvAtEmptyPath);
  Result(r < 0 ? r : StoreStat(st, Arg(1)));
}

// Whether an *at status call may name its descriptor alone: AT_EMPTY_PATH with a null or
// empty path and a descriptor. Newer kernels then take it as fstat of the descriptor, its
// other flags unread; older ones judge the flags first and refuse a null path. The host's
// kernel is asked with the same flags and path (HostEmptyPath), so that it answers in its
// own way.
bool NamesDescriptorAlone(int32_t dirfd, uint64_t guest_path, int32_t flags) {
  if ((flags & kLkvAtEmptyPath) == 0 || dirfd < 0) return false;
  char c = 1;
  return guest_path == 0 || (lkv_CopyFromGuest(guest_path, &c, 1) == 0 && c == 0);
}

// The host's form of a path NamesDescriptorAlone accepted: null stays null.
static long HostEmptyPath(uint64_t guest_path) { return guest_path == 0 ? 0 : long(""); }

void lkv_SysNewfstatat() {
  const int32_t dirfd = FdArg(0);
  if (lkv_IsGuestHiddenFd(dirfd)) return Result(kLkvEbadf);
  const int32_t flags = int32_t(Arg(3));
  if (NamesDescriptorAlone(dirfd, Arg(1), flags)) {
    qlibc_KernelStat st;
    long r = lkv_HostCall(kLkvHostNewfstatat, dirfd, HostEmptyPath(Arg(1)), long(&st), flags);
    return Result(r < 0 ? r : StoreStat(st, Arg(2)));
  }
  Result(StatAt(Arg(1), dirfd, lkv_AtStart(flags),
                FollowUnless(uint32_t(flags), kLkvAtSymlinkNofollow), flags, Arg(2)));
}

void lkv_SysStatx() {
  const int32_t dirfd = FdArg(0);
  if (lkv_IsGuestHiddenFd(dirfd)) return Result(kLkvEbadf);
  const int32_t flags = int32_t(Arg(2));
  const uint64_t buf = Arg(4);
  const long mask = long(uint32_t(Arg(3)));
  // The kernel writes the record last: its guard comes after the flags and the path.
  const long out = buf == 0 || !lkv_IsInGuestBounds(buf, kLkvStatxSize) ? 0 : long(buf);
  if (NamesDescriptorAlone(dirfd, Arg(1), flags)) {
    uint8_t record[kLkvStatxSize];
    const long r = lkv_HostCall(kLkvHostStatx, dirfd, HostEmptyPath(Arg(1)), flags, mask,
                                out != 0 ? out : long(record));
    return Result(r < 0 || out != 0 ? r : kLkvEfault);
  }
  auto probe = [&](long name) { return lkv_HostCall(kLkvHostStatx, dirfd, name, flags, mask, out); };
  Result(lkv_OnGuestPathProbed(Arg(1), Limit::kA, dirfd, lkv_AtStart(flags),
                               FollowUnless(uint32_t(flags), kLkvAtSymlinkNofollow), probe,
                               [&](lkv_PathTraversal& pt) {
    if (out == 0) return kLkvEfault;
    return lkv_HostCall(kLkvHostStatx, Fd(pt), Name(pt), flags, mask, out);
  }));
}

void lkv_SysStatfs() {
  char path[kLkvPathMax + 1];
  int32_t n = lkv_CopyGuestPath(Arg(0), path, Limit::kA);
  if (n < 0) return Result(n);
  char host[kLkvPathMax + 1];
  int r = gLkvSubstitutedFSPaths.getPathPrefix(path, host, sizeof host, true);
  if (r < 0) return Result(r);
  uint8_t record[kLkvStatfsSize];
  Result(StatfsResult(record, lkv_HostCall(kLkvHostStatfs, long(host), long(record)), Arg(1)));
}

void lkv_SysFstatfs() {
  uint8_t record[kLkvStatfsSize];
  Result(StatfsResult(record, lkv_HostCall(kLkvHostFstatfs, FdArg(0), long(record)), Arg(1)));
}

void lkv_SysChown() {
  Result(NameCall(Arg(0), Limit::kA, kLkvAtFdcwd, Start::kPlain, kFollow, kLkvHostFchownat,
                  long(uint32_t(Arg(1))), long(uint32_t(Arg(2))), 0));
}

void lkv_SysLchown() {
  Result(NameCall(Arg(0), Limit::kA, kLkvAtFdcwd, Start::kPlain, 0, kLkvHostFchownat,
                  long(uint32_t(Arg(1))), long(uint32_t(Arg(2))), kLkvAtSymlinkNofollow));
}

void lkv_SysFchownat() {
  const int32_t dirfd = FdArg(0);
  if (lkv_IsGuestHiddenFd(dirfd)) return Result(kLkvEbadf);
  const int32_t flags = int32_t(Arg(4));
  Result(NameCall(Arg(1), Limit::kA, dirfd, lkv_AtStart(flags),
                  FollowUnless(uint32_t(flags), kLkvAtSymlinkNofollow), kLkvHostFchownat,
                  long(uint32_t(Arg(2))), long(uint32_t(Arg(3))), flags));
}

void lkv_SysChmod() {
  Result(NameCall(Arg(0), Limit::kA, kLkvAtFdcwd, Start::kPlain, kFollow, kLkvHostFchmodat,
                  long(uint32_t(Arg(1))), 0));
}

void lkv_SysFchmodat() {
  const int32_t dirfd = FdArg(0);
  if (lkv_IsGuestHiddenFd(dirfd)) return Result(kLkvEbadf);
  Result(NameCall(Arg(1), Limit::kA, dirfd, Start::kAt, kFollow, kLkvHostFchmodat,
                  long(uint32_t(Arg(2))), 0));
}

void lkv_SysMknod() {
  Result(NameCall(Arg(0), Limit::kA, kLkvAtFdcwd, Start::kPlain, kCreate, kLkvHostMknodat,
                  long(uint32_t(Arg(1))), long(uint32_t(Arg(2)))));
}

void lkv_SysMknodat() {
  const int32_t dirfd = FdArg(0);
  if (lkv_IsGuestHiddenFd(dirfd)) return Result(kLkvEbadf);
  Result(NameCall(Arg(1), Limit::kA, dirfd, Start::kAt, kCreate, kLkvHostMknodat,
                  long(uint32_t(Arg(2))), long(uint32_t(Arg(3)))));
}

void lkv_SysMkdir() {
  Result(NameCall(Arg(0), Limit::kA, kLkvAtFdcwd, Start::kPlain, kCreate, kLkvHostMkdirat,
                  long(uint32_t(Arg(1)))));
}

void lkv_SysMkdirat() {
  const int32_t dirfd = FdArg(0);
  if (lkv_IsGuestHiddenFd(dirfd)) return Result(kLkvEbadf);
  Result(NameCall(Arg(1), Limit::kA, dirfd, Start::kAt, kCreate, kLkvHostMkdirat,
                  long(uint32_t(Arg(2)))));
}

void lkv_SysUnlink() {
  Result(NameCall(Arg(0), Limit::kA, kLkvAtFdcwd, Start::kPlain, kKeepSlash, kLkvHostUnlinkat, 0));
}

void lkv_SysRmdir() {
  Result(NameCall(Arg(0), Limit::kA, kLkvAtFdcwd, Start::kPlain, kKeepSlash, kLkvHostUnlinkat,
                  kAtRemovedir));
}

void lkv_SysUnlinkat() {
  const int32_t dirfd = FdArg(0);
  if (lkv_IsGuestHiddenFd(dirfd)) return Result(kLkvEbadf);
  Result(NameCall(Arg(1), Limit::kA, dirfd, Start::kAt, kKeepSlash, kLkvHostUnlinkat,
                  int32_t(Arg(2))));
}

void lkv_SysLink() {
  Result(LinkNames(kLkvAtFdcwd, Arg(0), 0, kLkvAtFdcwd, Arg(1), Start::kPlain, 0));
}

void lkv_SysLinkat() {
  const int32_t old_dirfd = FdArg(0), new_dirfd = FdArg(2);
  if (lkv_IsGuestHiddenFd(old_dirfd) || lkv_IsGuestHiddenFd(new_dirfd)) return Result(kLkvEbadf);
  const int32_t flags = int32_t(Arg(4));
  const uint32_t old_walk = (flags & kLkvAtSymlinkFollow) != 0 ? kFollow : 0;
  Result(LinkNames(old_dirfd, Arg(1), old_walk, new_dirfd, Arg(3), Start::kAt, flags));
}

void lkv_SysSymlink() { Result(SymlinkAt(Arg(0), kLkvAtFdcwd, Arg(1), Start::kPlain)); }

void lkv_SysSymlinkat() {
  const int32_t dirfd = FdArg(1);
  if (lkv_IsGuestHiddenFd(dirfd)) return Result(kLkvEbadf);
  Result(SymlinkAt(Arg(0), dirfd, Arg(2), Start::kAt));
}

void lkv_SysTruncate() {
  // A negative length is refused before the path is read.
  if (int64_t(Arg(1)) < 0) return Result(kLkvEinval);
  char path[kLkvPathMax + 1];
  int32_t n = lkv_CopyGuestPath(Arg(0), path, Limit::kB);
  if (n < 0) return Result(n);
  int fd = lkv_OpenAt(kLkvAtFdcwd, path, QLIBC_O_WRONLY, 0);
  if (fd < 0) return Result(fd);
  long r = lkv_HostCall(kLkvHostFtruncate, fd, long(Arg(1)));
  // A plain close: a restarted call must not leave the descriptor behind.
  long closed = qlibc_syscall1(QLIBC_SYS_close, fd);
  Result(closed < 0 ? closed : r);
}

void lkv_SysUtimensat() {
  const int32_t dirfd = FdArg(0);
  const int32_t flags = int32_t(Arg(3));
  TimeSpec times[2];
  const TimeSpec* given = nullptr;
  if (Arg(2) != 0) {
    if (lkv_CopyFromGuest(Arg(2), times, sizeof times) != 0) return Result(kLkvEfault);
    given = times;
  }
  Result(Utimens(dirfd, Arg(1), Start::kAt, FollowUnless(uint32_t(flags), kLkvAtSymlinkNofollow),
                 given, flags));
}

void lkv_SysFutimesat() {
  TimeSpec times[2];
  const TimeSpec* given;
  if (long r = TimevalsToTimespecs(Arg(2), times, &given); r != 0) return Result(r);
  Result(Utimens(FdArg(0), Arg(1), Start::kAt, kFollow, given, 0));
}

void lkv_SysUtimes() {
  TimeSpec times[2];
  const TimeSpec* given;
  if (long r = TimevalsToTimespecs(Arg(1), times, &given); r != 0) return Result(r);
  if (Arg(0) == 0) return Result(kLkvEfault);
  Result(Utimens(kLkvAtFdcwd, Arg(0), Start::kPlain, kFollow, given, 0));
}

void lkv_SysUtime() {
  TimeSpec times[2];
  const TimeSpec* given = nullptr;
  if (Arg(1) != 0) {
    int64_t buf[2];
    if (lkv_CopyFromGuest(Arg(1), buf, sizeof buf) != 0) return Result(kLkvEfault);
    times[0] = {buf[0], 0};
    times[1] = {buf[1], 0};
    given = times;
  }
  if (Arg(0) == 0) return Result(kLkvEfault);
  Result(Utimens(kLkvAtFdcwd, Arg(0), Start::kPlain, kFollow, given, 0));
}

void lkv_SysFanotifyMark() {
  const int32_t fan_fd = FdArg(0), dirfd = FdArg(3);
  if (lkv_IsGuestHiddenFd(fan_fd) || lkv_IsGuestHiddenFd(dirfd)) return Result(kLkvEbadf);
  const uint32_t flags = uint32_t(Arg(1));
  const uint64_t mask = Arg(2);
  if (Arg(4) == 0) {
    // No path: the mark is on dirfd itself, as the kernel takes it.
    return Result(qlibc_syscall5(kLkvHostFanotifyMark, fan_fd, flags, long(mask), dirfd, 0));
  }
  auto probe = [&](long name) {
    return qlibc_syscall5(kLkvHostFanotifyMark, fan_fd, flags, long(mask), dirfd, name);
  };
  Result(lkv_OnGuestPathProbed(Arg(4), Limit::kA, dirfd, Start::kAt, FollowUnless(flags, kFanMarkDontFollow),
                         probe, [&](lkv_PathTraversal& pt) {
                           return qlibc_syscall5(kLkvHostFanotifyMark, fan_fd, flags, long(mask),
                                                 Fd(pt), Name(pt));
                         }));
}

void lkv_SysNameToHandleAt() {
  const int32_t dirfd = FdArg(0);
  if (lkv_IsGuestHiddenFd(dirfd)) return Result(kLkvEbadf);
  const uint64_t mount_id = Arg(3);
  const int32_t flags = int32_t(Arg(4));
  const uint32_t walk = (flags & kLkvAtSymlinkFollow) != 0 ? kFollow : 0;
  // The kernel writes the mount id last: its guard comes after the flags and the path.
  const bool id_ok = mount_id != 0 && lkv_IsInGuestBounds(mount_id, 4);
  // Newer kernels take 1 (a unique mount id) and 2 (a connectable handle) among the flags,
  // older ones refuse them before the path: the probe passes them, so the host answers.
  auto probe = [&](long name) {
    return lkv_HostCall(kLkvHostNameToHandleAt, dirfd, name, long(Arg(2)), 0, flags);
  };
  Result(lkv_OnGuestPathProbed(Arg(1), Limit::kA, dirfd, lkv_AtStart(flags), walk, probe,
                               [&](lkv_PathTraversal& pt) {
    if (!id_ok) return kLkvEfault;
    return lkv_HostCall(kLkvHostNameToHandleAt, Fd(pt), Name(pt), long(Arg(2)), long(mount_id), flags);
  }));
}

DBG_GUEST_STATE_DUMP_ENTRY()
