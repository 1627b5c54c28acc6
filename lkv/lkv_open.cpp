// The guest open core. The placeholder descriptor it opens first holds the lowest free
// number while the walk opens directories of its own, so that the final open gets the
// number the guest's kernel would give.
#include "lkv/lkv_open.h"

#include "apl/apl_tempfile.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_hostcall.h"
#include "lkv/lkv_vfs_init.h"
#include "lkv/lkv_vfs_sys.h"
#include "lkv/lkv_vfs_walk.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"

namespace {

enum : long {
  kSysFcntl = QLIBC_SYS_fcntl,
  kSysRead = QLIBC_SYS_read,
  kSysWrite = QLIBC_SYS_write,
};
constexpr long kFGetFd = 1;
constexpr long kFSetFd = 2;
constexpr long kFdCloexec = 1;

// The utmp record fields that keep their place; the rest move or narrow.
constexpr uint32_t kUtmpKeptEnd = 336;  // ut_type, ut_pid, the texts, ut_exit

bool IsOwnFdDir(const char* dir) {
  char own[32];
  qlibc_snprintf(own, sizeof own, "/proc/%ld/fd/", qlibc_syscall0(QLIBC_SYS_getpid));
  return qlibc_strcmp(dir, own) == 0;
}

// A whole base-10 number, as strtol reads it; -1 when the text is not one.
long WholeNumber(const char* s) {
  if (s[0] == 0) return -1;
  char* end = nullptr;
  long n = qlibc_strtol(s, &end, 10);
  return *end == 0 ? n : -1;
}

const lkv_UtmpPathsListEntry* FindUtmpEntry(const char* dir, const char* name) {
  for (const lkv_UtmpPathsListEntry* e = gLkvUtmpPaths.head_; e != nullptr; e = e->next_)
    if (qlibc_strcmp(e->dir_, dir) == 0 && qlibc_strcmp(e->name_, name) == 0) return e;
  return nullptr;
}

long ReadRetrying(int fd, void* buf, uint32_t size) {
  long r;
  do r = qlibc_syscall3(kSysRead, fd, long(buf), long(size));
  while (r == -QLIBC_EINTR);
  return r;
}

// The utmp file converted into an unnamed temporary file; the file or -errno.
int OpenUtmpCopy(int dirfd, const char* name, int32_t host_flags) {
  int host = lkv_SysOpenAt(dirfd, name, QLIBC_O_RDONLY | QLIBC_O_CLOEXEC);
  if (host < 0) return host;
  int tmp = zor_CreateUnnamedTempFile();
  if (tmp < 0) {
    lkv_SysClose(host);
    return -QLIBC_EIO;
  }
  if ((host_flags & kLkvHostOCloexec) != 0) {
    long fl = qlibc_syscall2(kSysFcntl, tmp, kFGetFd);
    if (fl < 0 || qlibc_syscall3(kSysFcntl, tmp, kFSetFd, fl | kFdCloexec) < 0) {
      lkv_SysClose(tmp);
      lkv_SysClose(host);
      return -QLIBC_EIO;
    }
  }
  int result = tmp;
  uint8_t in[kLkvHostUtmpSize];
  uint8_t out[kLkvGuestUtmpSize];
  for (;;) {
    long n = ReadRetrying(host, in, sizeof in);
    if (n == 0) break;
    if (n != long(sizeof in)) {
      result = -QLIBC_EIO;  // a read error or a partial record
      break;
    }
    lkv_ConvertUtmpRecord(in, out);
    if (qlibc_WriteAll(tmp, out, sizeof out) != long(sizeof out)) {
      result = -QLIBC_EIO;
      break;
    }
  }
  lkv_SysClose(host);
  if (result >= 0 && qlibc_IsSyscallError(qlibc_syscall3(QLIBC_SYS_lseek, tmp, 0, QLIBC_SEEK_SET)))
    result = -QLIBC_EIO;
  if (result < 0) lkv_SysClose(tmp);
  return result;
}

// The walk's flags for an open: without O_CREAT the last link is followed unless
// O_NOFOLLOW; a create follows it only when it cannot make a new file through it.
uint32_t WalkFlagsForOpen(int32_t host_flags) {
  const bool nofollow = (host_flags & kLkvHostONofollow) != 0;
  if ((host_flags & kLkvHostOCreat) == 0) return nofollow ? 0 : kLkvLookupFollow;
  const bool exclusive = (host_flags & kLkvHostOExcl) != 0;
  return kLkvLookupCreate | (exclusive || nofollow ? 0 : kLkvLookupFollow);
}

int OpenResolved(lkv_PathTraversal* pt, int32_t dirfd, const char* path, int32_t host_flags,
                 uint32_t mode, int* placeholder) {
  int r = lkv_ResolveEmptyAtPath(pt, dirfd, path);
  if (r < 0) return r;
  const char* dir = pt->dir_path_;
  const char* name = pt->final_name_;
  if (qlibc_strcmp(dir, "/dev/") == 0 && qlibc_strcmp(name, "mem") == 0) return -QLIBC_EPERM;
  if (FindUtmpEntry(dir, name) != nullptr) {
    if ((host_flags & kLkvHostOAccMode) != QLIBC_O_RDONLY) return -QLIBC_EPERM;
    return OpenUtmpCopy(pt->handle_.fd_, name, host_flags);
  }
  if (IsOwnFdDir(dir)) {
    const long n = WholeNumber(name);
    if (n >= 0 && (n == pt->handle_.fd_ || lkv_IsHiFd(int(n)))) return -QLIBC_ENOENT;
  }
  lkv_SysClose(*placeholder);
  *placeholder = -1;
  return int(lkv_HostSyscall(QLIBC_SYS_openat, pt->handle_.fd_, long(name), host_flags,
                             long(mode), 0, 0, lkv_CurrentPollPage()));
}

// An open without creation of a path that needs no walk: one host call, and no descriptor
// of the walk's to keep the lowest number free from. Whether it settled the call.
bool OpenPlain(lkv_PathTraversal* pt, const char* path, int32_t host_flags, int* result) {
  constexpr int32_t kTmpfileBit = 020000000;
  if ((host_flags & (kLkvHostOCreat | kTmpfileBit)) != 0) return false;
  int32_t root;
  const char* relative;
  if (lkv_ResolvePlainPath(pt, path, &root, &relative) != 0) return false;
  const char* dir = pt->dir_path_;
  const char* name = pt->final_name_;
  if ((qlibc_strcmp(dir, "/dev/") == 0 && qlibc_strcmp(name, "mem") == 0) ||
      FindUtmpEntry(dir, name) != nullptr)
    return false;
  const lkv_OpenHow how = {uint64_t(uint32_t(host_flags)), 0, kLkvResolveNoSymlinks};
  const int fd = int(lkv_HostSyscall(kLkvSysOpenat2, root, long(relative), long(&how), sizeof how, 0,
                                     0, lkv_CurrentPollPage()));
  if (!lkv_PlainOpenSettled(fd)) {
    if (fd == -kLkvEloop) pt->state_->skip_first_run_ = 1;
    return false;
  }
  *result = fd;
  return true;
}

}  // namespace

extern "C" int lkv_OpenAt(int32_t dirfd, const char* path, int32_t host_flags, uint32_t mode) {
  lkv_PathTraversal pt = lkv_PathTraversal::create();
  pt.flags_ = WalkFlagsForOpen(host_flags);
  int plain;
  if (OpenPlain(&pt, path, host_flags, &plain)) {
    lkv_PathTraversal::release(&pt);
    return plain;
  }
  int placeholder = lkv_SysOpenAt(kLkvAtFdcwd, "/dev/null", QLIBC_O_RDONLY | QLIBC_O_CLOEXEC);
  int r;
  if (placeholder < 0)
    r = placeholder;
  else if (dirfd == placeholder && path[0] != '/')
    r = -QLIBC_EBADF;  // the number was free: dirfd is not open (an absolute path ignores it)
  else
    r = OpenResolved(&pt, dirfd, path, host_flags, mode, &placeholder);
  if (placeholder >= 0) lkv_SysClose(placeholder);
  lkv_PathTraversal::release(&pt);
  return r;
}

extern "C" void lkv_ConvertUtmpRecord(const uint8_t* host, uint8_t* guest) {
  qlibc_memset(guest, 0, kLkvGuestUtmpSize);
  qlibc_memcpy(guest, host, kUtmpKeptEnd);
  qlibc_memcpy(guest + 336, host + 336, 4);  // ut_session, low half
  qlibc_memcpy(guest + 340, host + 344, 4);  // ut_tv.tv_sec, low half
  qlibc_memcpy(guest + 344, host + 352, 4);  // ut_tv.tv_usec, low half
  qlibc_memcpy(guest + 348, host + 360, 16);  // ut_addr_v6
}
