// The path calls whose answers would show the host's or the translator's view: a rename
// between the two roots, the links under /proc, namespace links, the current directory and
// the emulated root, and mount points inside the guest image.
#include "lkv/lkv_filecalls.h"
#include "lkv/lkv_pathcall.h"
#include "lkv/lkv_proc.h"
#include "lkv/lkv_thread.h"
#include "lkv/lkv_vfs_init.h"
#include "lkv/lkv_vfs_sys.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_dumpentry.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

namespace {

using Limit = lkv_PathLimit;
using Start = lkv_PathStart;

constexpr uint32_t kFollow = kLkvLookupFollow;
constexpr uint32_t kAccessModeBits = 7;
constexpr uint32_t kCapVersion3 = 0x20080522;
constexpr uint32_t kCapSysChroot = 18;
constexpr uint32_t kHostCwdSize = 4110;  // 4097 and the 13 characters of "(unreachable)"
constexpr const char kUnreachable[] = "(unreachable)";
constexpr uint32_t kModeRegular = 0100000;
constexpr uint32_t kPermissionBits = 07777;
constexpr int kTempNameTries = 64;

uint64_t Arg(int k) { return lkv_SyscallArg(k); }
int32_t FdArg(int k) { return int32_t(Arg(k)); }
void Result(long r) { lkv_SetSyscallResult(r); }
long Fd(const lkv_PathTraversal& pt) { return pt.handle_.fd_; }
long Name(const lkv_PathTraversal& pt) { return long(pt.final_name_); }

bool StartsWith(const char* s, const char* prefix) {
  return qlibc_memcmp(s, prefix, qlibc_strlen(prefix)) == 0;
}

bool IsUtmpName(const lkv_PathTraversal& pt) {
  for (const lkv_UtmpPathsListEntry* e = gLkvUtmpPaths.head_; e != nullptr; e = e->next_)
    if (qlibc_strcmp(e->dir_, pt.dir_path_) == 0 && qlibc_strcmp(e->name_, pt.final_name_) == 0)
      return true;
  return false;
}

// The steps of the copying rename are plain host calls: a guest signal arriving half-way
// must not leave it half done.
long PlainCall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  return qlibc_syscall5(number, a, b, c, d, e);
}

// Creates a file beside name in dirfd that no one else uses; its descriptor, with the name
// it got in out.
int CreateBeside(int dirfd, const char* name, uint32_t mode, char* out, uint32_t size) {
  const long pid = qlibc_syscall0(QLIBC_SYS_getpid);
  for (int i = 0; i < kTempNameTries; ++i) {
    int n = qlibc_snprintf(out, size, ".%.200s.zor-rename-%ld-%d", name, pid, i);
    if (n < 0 || uint32_t(n) >= size) return -kLkvEnametoolong;
    int fd = int(PlainCall(QLIBC_SYS_openat, dirfd, long(out),
                              QLIBC_O_CREAT | QLIBC_O_EXCL | QLIBC_O_WRONLY | QLIBC_O_CLOEXEC, mode));
    if (fd != -QLIBC_EEXIST) return fd;
  }
  return -QLIBC_EEXIST;
}

}  // namespace

// A rename the host refused with EXDEV because the two names live on different roots
// although the guest sees one directory: the file is copied beside the target under a
// temporary name and renamed over it, and the old name goes last, so a failure leaves the
// target as it was. Only regular files are copied; any failure is EXDEV.
extern "C" long lkv_RenameByCopy(int32_t from_dirfd, const char* from, int32_t to_dirfd,
                                 const char* to) {
  qlibc_KernelStat st;
  if (PlainCall(kLkvHostNewfstatat, from_dirfd, long(from), long(&st), kLkvAtSymlinkNofollow) < 0 ||
      (st.st_mode & kLkvModeTypeMask) != kModeRegular)
    return kLkvExdevResult;
  int in = int(PlainCall(QLIBC_SYS_openat, from_dirfd, long(from), QLIBC_O_RDONLY | QLIBC_O_CLOEXEC, 0));
  if (in < 0) return kLkvExdevResult;
  char temp[kLkvPathMax];
  int out = CreateBeside(to_dirfd, to, st.st_mode & kPermissionBits, temp, sizeof temp);
  if (out < 0) {
    lkv_SysClose(in);
    return kLkvExdevResult;
  }
  bool ok = true;
  if (st.st_uid != uint32_t(qlibc_syscall0(kLkvHostGetuid)) ||
      st.st_gid != uint32_t(qlibc_syscall0(kLkvHostGetgid)))
    ok = PlainCall(kLkvHostFchown, out, st.st_uid, st.st_gid) == 0;
  ok = ok && qlibc_CopyFdToFd(in, out) >= 0;
  lkv_SysClose(in);
  ok = lkv_SysClose(out) == 0 && ok;
  ok = ok && PlainCall(kLkvHostRenameat2, to_dirfd, long(temp), to_dirfd, long(to), 0) == 0;
  if (!ok) {
    PlainCall(kLkvHostUnlinkat, to_dirfd, long(temp), 0);
    return kLkvExdevResult;
  }
  PlainCall(kLkvHostUnlinkat, from_dirfd, long(from), 0);
  return 0;
}

namespace {

long Rename(int32_t old_dirfd, uint64_t old_path, int32_t new_dirfd, uint64_t new_path) {
  return lkv_OnGuestPath(old_path, Limit::kB, old_dirfd, Start::kAt, kLkvLookupKeepSlash,
                         [&](lkv_PathTraversal& from) {
    return lkv_OnGuestPath(new_path, Limit::kB, new_dirfd, Start::kAt, kLkvLookupKeepSlash,
                           [&](lkv_PathTraversal& to) {
      if (IsUtmpName(to)) return kLkvEperm;
      long r = lkv_HostCall(kLkvHostRenameat2, Fd(from), Name(from), Fd(to), Name(to), 0);
      if (r == kLkvExdevResult && qlibc_strcmp(from.dir_path_, to.dir_path_) == 0)
        r = lkv_RenameByCopy(from.handle_.fd_, from.final_name_, to.handle_.fd_, to.final_name_);
      return r;
    });
  });
}

// Namespace links are checked themselves, not followed.
bool IsOwnNamespaceLink(const char* path) {
  char own[40];
  qlibc_snprintf(own, sizeof own, "/proc/%ld/ns/", qlibc_syscall0(QLIBC_SYS_getpid));
  return StartsWith(path, "/proc/self/ns/") || StartsWith(path, own);
}

// The mode is an int: bits above the low 32 are not the guest's.
long Access(int32_t dirfd, uint64_t guest_path, uint64_t guest_mode) {
  const uint32_t mode = uint32_t(guest_mode);
  if ((mode & ~kAccessModeBits) != 0) return kLkvEinval;
  char path[kLkvPathMax + 1];
  int32_t n = lkv_CopyGuestPath(guest_path, path, Limit::kB);
  if (n < 0) return n;
  lkv_PathTraversal pt = lkv_PathTraversal::create();
  const uint32_t flags = IsOwnNamespaceLink(path) ? 0 : kFollow;
  const Start start = dirfd == kLkvAtFdcwd ? Start::kPlain : Start::kAt;
  long r = lkv_ResolveGuestPath(&pt, dirfd, path, start, flags);
  if (r == 0) r = lkv_HostCall(kLkvHostFaccessat, Fd(pt), Name(pt), long(mode));
  lkv_PathTraversal::release(&pt);
  return r;
}

// Under /proc the links of executables, working directories and the own descriptors
// point into the host's tree (or at the translator): they are read and shown in the view
// of the process they belong to.
bool IsViewedProcLink(const lkv_PathTraversal& pt) {
  char own_fd_dir[40];
  qlibc_snprintf(own_fd_dir, sizeof own_fd_dir, "/proc/%ld/fd/", qlibc_syscall0(QLIBC_SYS_getpid));
  return StartsWith(pt.dir_path_, "/proc/") &&
         (qlibc_strcmp(pt.final_name_, "exe") == 0 || qlibc_strcmp(pt.final_name_, "cwd") == 0 ||
          qlibc_strcmp(pt.dir_path_, own_fd_dir) == 0);
}

// The host's text of such a link, NUL-terminated; its length or -errno.
long ReadViewedProcLink(const lkv_PathTraversal& pt, char* text) {
  if (qlibc_strcmp(pt.final_name_, "exe") == 0) {
    char link[kLkvPathMax + 8];
    qlibc_snprintf(link, sizeof link, "%sexe", pt.dir_path_);
    long n = lkv_GetProcExePath(link, text);
    // Not a translated process: what the host says.
    if (n != kLkvEnoent) return n;
  }
  long n = lkv_HostCall(kLkvHostReadlinkat, Fd(pt), Name(pt), long(text), kLkvPathMax - 1);
  if (n >= 0) text[n] = 0;
  return n;
}

long Readlink(int32_t dirfd, uint64_t guest_path, uint64_t guest_buf, int64_t size, Start start) {
  if (int32_t(size) <= 0) return kLkvEinval;
  return lkv_OnGuestPath(guest_path, Limit::kA, dirfd, start, 0, [&](lkv_PathTraversal& pt) {
    char text[kLkvPathMax + 1];
    const char* shown = text;
    long n;
    if (IsViewedProcLink(pt)) {
      n = ReadViewedProcLink(pt, text);
      if (n < 0) return n;
      shown = lkv_MapHostPathForProcess(pt.dir_path_, text);
      n = long(qlibc_strlen(shown));
    } else {
      n = lkv_HostCall(kLkvHostReadlinkat, Fd(pt), Name(pt), long(text), kLkvPathMax);
      if (n < 0) return n;
    }
    const uint32_t count = uint32_t(n < int32_t(size) ? n : int32_t(size));
    const int32_t c = lkv_CopyToGuest(guest_buf, shown, count);
    return c < 0 ? long(c) : long(count);
  });
}

// A directory target of mount and umount2 is served by the host (the secondary root when
// the image is primary, the primary root otherwise); 0 or -errno.
long CheckHostServed(uint64_t guest_target, const char* refusal) {
  return lkv_OnGuestPath(guest_target, Limit::kA, kLkvAtFdcwd, Start::kDirectory, kFollow,
                         [&](lkv_PathTraversal& pt) {
    const bool substituted = pt.entry_ != nullptr;
    const int32_t prio = gLkvSubstitutedFSPaths.fs_image_priority_;
    if ((substituted && prio == 1) || (!substituted && prio == 0)) return 0L;
    qlog_PrintVerbose("%s", refusal);
    return kLkvEinval;
  });
}

// A guest path handed to the host as text: its host path, following links; -errno.
long HostPathOf(uint64_t guest, char* out, uint32_t size) {
  char path[kLkvPathMax + 1];
  int32_t n = lkv_CopyGuestPath(guest, path, Limit::kA);
  if (n < 0) return n;
  return gLkvSubstitutedFSPaths.getPathPrefix(path, out, size, true);
}

lkv_FsContext* OwnFsContext() { return HostStack_t::current()->fs_root_.context_; }

// The emulated root's text (ending in '/'), "/" when there is none.
void ReadFsRoot(lkv_FsRootStorage* root) {
  lkv_FsContext* context = OwnFsContext();
  if (context == nullptr) {
    qlibc_memcpy(root->cwd_, "/", 2);
    root->length_ = 1;
    return;
  }
  tsp_AcquireLock(&context->lock_, "lkv_vfs", __LINE__);
  context->copyStorageTo(root, __LINE__);
  tsp_ReleaseLock(&context->lock_);
}

bool HasChrootCapability() {
  struct {
    uint32_t version;
    int32_t pid;
  } header = {kCapVersion3, 0};
  uint32_t data[6] = {};
  if (qlibc_syscall2(kLkvHostCapget, long(&header), long(data)) != 0) return false;
  return (data[1] & (1u << kCapSysChroot)) != 0;  // the first record's effective word
}

}  // namespace

void lkv_SysRename() { Result(Rename(kLkvAtFdcwd, Arg(0), kLkvAtFdcwd, Arg(1))); }
void lkv_SysRenameat() { Result(Rename(FdArg(0), Arg(1), FdArg(2), Arg(3))); }

void lkv_SysAccess() { Result(Access(kLkvAtFdcwd, Arg(0), Arg(1))); }

void lkv_SysFaccessat() {
  const int32_t dirfd = FdArg(0);
  if (lkv_IsGuestHiddenFd(dirfd)) return Result(kLkvEbadf);
  Result(Access(dirfd, Arg(1), Arg(2)));
}

void lkv_SysReadlink() {
  Result(Readlink(kLkvAtFdcwd, Arg(0), Arg(1), int64_t(Arg(2)), Start::kPlain));
}

void lkv_SysReadlinkat() {
  Result(Readlink(FdArg(0), Arg(1), Arg(2), int64_t(Arg(3)), Start::kAt));
}

void lkv_SysChdir() {
  Result(lkv_OnGuestPath(Arg(0), Limit::kB, kLkvAtFdcwd, Start::kDirectory, kFollow,
                         [](lkv_PathTraversal& pt) {
    if (pt.handle_.fd_ == kLkvAtFdcwd) return 0L;
    return lkv_HostCall(kLkvHostFchdir, Fd(pt));
  }));
}

void lkv_SysChroot() {
  Result(lkv_OnGuestPath(Arg(0), Limit::kA, kLkvAtFdcwd, Start::kDirectory, kFollow,
                         [](lkv_PathTraversal& pt) {
    if (!HasChrootCapability()) return kLkvEperm;
    lkv_FsContext* context = OwnFsContext();
    if (context == nullptr)
      HostStack_t::current()->fs_root_.context_ = lkv_NewFsContext(pt.dir_path_, -1);
    else
      context->setCwd(pt.dir_path_);
    return 0L;
  }));
}

void lkv_SysGetcwd() {
  const uint64_t guest_buf = Arg(0);
  const uint64_t size = Arg(1);
  if (size < 2) return Result(kLkvErange);
  char text[kHostCwdSize + sizeof kUnreachable + 2];
  char* cwd = text + sizeof kUnreachable - 1;  // room to put "(unreachable)" in front
  long r = lkv_HostCall(kLkvHostGetcwd, long(cwd), kHostCwdSize);
  if (r < 0) return Result(r);
  uint32_t n = uint32_t(gLkvSubstitutedFSPaths.mapHostPathToGuest(cwd));
  if (n == 0 || cwd[n - 1] != '/') {
    cwd[n++] = '/';
    cwd[n] = 0;
  }
  lkv_FsRootStorage root;
  ReadFsRoot(&root);
  if (root.length_ > 1) {
    if (n >= root.length_ && qlibc_memcmp(cwd, root.cwd_, root.length_) == 0) {
      cwd += root.length_ - 1;  // keep the root's final '/'
      n -= root.length_ - 1;
    } else {
      cwd -= sizeof kUnreachable - 1;
      qlibc_memcpy(cwd, kUnreachable, sizeof kUnreachable - 1);
      n += sizeof kUnreachable - 1;
    }
  }
  if (n > 1) cwd[--n] = 0;
  const uint64_t with_nul = n + 1;
  if (with_nul > size) return Result(kLkvErange);
  const int32_t c = lkv_CopyToGuest(guest_buf, cwd, uint32_t(with_nul));
  Result(c < 0 ? long(c) : long(with_nul));
}

void lkv_SysMount() {
  const uint64_t source = Arg(0), target = Arg(1);
  // The kernel reads the type, source and data before the target: with no target each
  // of them fails the call with EFAULT, and so does the target.
  if (target == 0) return Result(kLkvEfault);
  long r = CheckHostServed(target, "Creating mounting point inside guest FS...\n");
  if (r < 0) return Result(r);
  // A null source is the kernel's to judge by the file-system type.
  char host_source[kLkvPathMax + 1];
  if (source != 0 && HostPathOf(source, host_source, sizeof host_source) < 0 &&
      lkv_CopyGuestPath(source, host_source, Limit::kA) < 0)
    return Result(kLkvEfault);
  Result(lkv_HostCall(kLkvHostMount, source == 0 ? 0 : long(host_source), long(target), long(Arg(2)),
                      long(Arg(3)), long(Arg(4))));
}

void lkv_SysUmount2() {
  const uint64_t target = Arg(0);
  // Flags and the right to unmount come before the path: the host tells with a target it
  // cannot read.
  const long first = lkv_HostCall(kLkvHostUmount2, long(kLkvUnreadablePath), int32_t(Arg(1)));
  if (first != kLkvEfault) return Result(first);
  if (target == 0) return Result(kLkvEfault);
  long r = CheckHostServed(target, "Deleting mounting point inside guest FS...\n");
  if (r < 0) return Result(r);
  Result(lkv_HostCall(kLkvHostUmount2, long(target), int32_t(Arg(1))));
}

void lkv_SysAcct() {
  if (Arg(0) == 0) return Result(lkv_HostCall(kLkvHostAcct, 0));
  char host[kLkvPathMax + 1];
  long r = HostPathOf(Arg(0), host, sizeof host);
  // The right to account comes before the path: the host tells with a path it cannot read.
  if (r < 0) return Result(lkv_PathCopyFailure(r, [](long name) { return lkv_HostCall(kLkvHostAcct, name); }));
  Result(lkv_HostCall(kLkvHostAcct, long(host)));
}

DBG_GUEST_STATE_DUMP_ENTRY()
