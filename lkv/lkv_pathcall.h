#pragma once
// The common steps of the path system calls: copy the guest path with its limit, resolve
// it through the walk into a host directory handle and a last component, run the host *at
// call, release the walk. A guest path text never reaches the host kernel as it is.
#include <stdint.h>

#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_hostcall.h"
#include "lkv/lkv_syscall.h"
#include "lkv/lkv_vfs_walk.h"
#include "qlibc/qlibc_sys.h"

// Path copy limits: A at most 4095 characters, B at most 4096.
enum class lkv_PathLimit : uint8_t { kA, kB };

// How the path is resolved: a plain call (an empty path is ENOENT), an *at call (an empty
// path names the descriptor itself), an *at call given AT_EMPTY_PATH (an empty path with
// AT_FDCWD names the current directory, as the kernel has it), or into a directory that
// is entered.
enum class lkv_PathStart : uint8_t { kPlain, kAt, kAtEmptyPath, kDirectory };

// AArch64 numbers of the host calls.
enum : long {
  kLkvHostGetcwd = 17,
  kLkvHostMknodat = 33,
  kLkvHostMkdirat = 34,
  kLkvHostUnlinkat = 35,
  kLkvHostSymlinkat = 36,
  kLkvHostLinkat = 37,
  kLkvHostUmount2 = 39,
  kLkvHostMount = 40,
  kLkvHostStatfs = 43,
  kLkvHostFstatfs = 44,
  kLkvHostFtruncate = 46,
  kLkvHostFaccessat = 48,
  kLkvHostFchdir = 50,
  kLkvHostFchmodat = 53,
  kLkvHostFchownat = 54,
  kLkvHostFchown = 55,
  kLkvHostReadlinkat = 78,
  kLkvHostNewfstatat = 79,
  kLkvHostUtimensat = 88,
  kLkvHostAcct = 89,
  kLkvHostCapget = 90,
  kLkvHostGetuid = 174,
  kLkvHostGetgid = 176,
  kLkvHostFanotifyMark = 263,
  kLkvHostNameToHandleAt = 264,
  kLkvHostRenameat2 = 276,
  kLkvHostStatx = 291,
};

constexpr int32_t kLkvAtSymlinkFollow = 0x400;
constexpr int32_t kLkvAtEmptyPath = 0x1000;

// The start of an *at call by its flags.
inline lkv_PathStart lkv_AtStart(int64_t flags) {
  return (flags & kLkvAtEmptyPath) != 0 ? lkv_PathStart::kAtEmptyPath : lkv_PathStart::kAt;
}
constexpr long kLkvEnoent = -2;
constexpr long kLkvEperm = -1;
constexpr long kLkvExdevResult = -18;
constexpr long kLkvErange = -34;

// The restartable host call.
inline long lkv_HostCall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                         long f = 0) {
  return lkv_HostSyscall(number, a, b, c, d, e, f, lkv_CurrentPollPage());
}

// A dirfd argument the guest may not name.
inline bool lkv_IsGuestHiddenFd(int32_t fd) { return fd >= 0 && lkv_IsHiFd(fd); }

// Copies a guest path; its length with the NUL, or -errno.
inline int32_t lkv_CopyGuestPath(uint64_t guest, char* out, lkv_PathLimit limit) {
  return limit == lkv_PathLimit::kA ? lkv_CopyPathFromGuest(guest, out)
                                    : lkv_CopyLongPathFromGuest(guest, out);
}

// Resolves path (already copied) with the walk; 0 or -errno. The caller releases pt.
inline int lkv_ResolveGuestPath(lkv_PathTraversal* pt, int32_t dirfd, const char* path,
                                lkv_PathStart start, uint32_t flags) {
  pt->flags_ = flags;
  pt->want_dir_ = start == lkv_PathStart::kDirectory;
  // The current directory names itself as ".".
  if (start == lkv_PathStart::kAtEmptyPath && path[0] == 0 && dirfd == kLkvAtFdcwd)
    return lkv_ResolveAtPath(pt, dirfd, ".");
  if (start != lkv_PathStart::kPlain) return lkv_ResolveEmptyAtPath(pt, dirfd, path);
  if (path[0] == 0) return int(kLkvEnoent);
  return lkv_ResolveAtPath(pt, dirfd, path);
}

// A path pointer no kernel can read (above every user address space).
constexpr uint64_t kLkvUnreadablePath = 0xfffffffffffff000ull;

// A guest path that could not be copied (copy_error): the kernel may have refused the call
// for its flags, modes or descriptor before it read the path. probe(name) makes the same
// host call with the unreadable name, which fails there and shows what the kernel checks
// first; its refusal is the call's, else copy_error. Only for calls that read the path
// before they act.
template <class Probe>
long lkv_PathCopyFailure(long copy_error, Probe&& probe) {
  const long r = probe(long(kLkvUnreadablePath));
  return r == kLkvEfault || r >= 0 ? copy_error : r;
}

// lkv_OnGuestPath with the kernel's order for a path it cannot copy (lkv_PathCopyFailure).
template <class Probe, class Call>
long lkv_OnGuestPathProbed(uint64_t guest_path, lkv_PathLimit limit, int32_t dirfd, lkv_PathStart start,
                           uint32_t flags, Probe&& probe, Call&& call) {
  char path[kLkvPathMax + 1];
  const int32_t n = lkv_CopyGuestPath(guest_path, path, limit);
  if (n < 0) return lkv_PathCopyFailure(n, probe);
  lkv_PathTraversal pt = lkv_PathTraversal::create();
  long r = lkv_ResolveGuestPath(&pt, dirfd, path, start, flags);
  if (r == 0) r = call(pt);
  lkv_PathTraversal::release(&pt);
  return r;
}

// Copies and resolves the guest path, then calls call(pt) with the walk's handle and last
// component; the copy's, the walk's or the call's result.
template <class Call>
long lkv_OnGuestPath(uint64_t guest_path, lkv_PathLimit limit, int32_t dirfd, lkv_PathStart start,
                     uint32_t flags, Call&& call) {
  char path[kLkvPathMax + 1];
  int32_t n = lkv_CopyGuestPath(guest_path, path, limit);
  if (n < 0) return n;
  lkv_PathTraversal pt = lkv_PathTraversal::create();
  long r = lkv_ResolveGuestPath(&pt, dirfd, path, start, flags);
  if (r == 0) r = call(pt);
  lkv_PathTraversal::release(&pt);
  return r;
}
