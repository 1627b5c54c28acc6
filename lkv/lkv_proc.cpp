// The /proc helpers. Every translated process has its block and the runtime's data at the
// same addresses, so an address read from another process's block is read at that same
// address in that process's memory. Nothing here is fatal: callers fall back to the host's
// own /proc data.
#include "lkv/lkv_proc.h"

#include "apl/apl_tempfile.h"
#include "lkv/lkv_vfs_sys.h"
#include "lkv/lkv_vfs_vpaths.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"

namespace {

// path lies inside the directory prefix: it begins with it and goes on with '/' or ends.
bool InsideDir(const char* path, const char* prefix, size_t n) {
  // An empty prefix matches nothing, and the byte after the prefix decides: "/img" takes "/img"
  // and "/img/bin" but not "/imgs/bin".
  return n > 0 && qlibc_memcmp(path, prefix, n) == 0 && (path[n] == '/' || path[n] == 0);
}

// Numbers of the host's syscall table: pread64 is 67 here, not the 17 that an x86-64 guest uses.
enum : long {
  kSysWrite = QLIBC_SYS_write,
  kSysPread64 = 67,
};
constexpr uint32_t kChunk = 4096;
constexpr uint32_t kHostCmdlineMax = 131072;

long Pread(int fd, void* buf, uint64_t size, uint64_t offset) {
  long r;
  // The offset is passed in, so repeating an interrupted call reads the same place and the
  // descriptor's own offset never moves.
  do r = qlibc_syscall4(kSysPread64, fd, long(buf), long(size), long(offset));
  while (r == -QLIBC_EINTR);
  return r;
}

long Write(int fd, const void* buf, uint64_t size) {
  long r;
  // Only an interrupted call is repeated. A short count is returned as it is, so callers compare
  // the result with the full size.
  do r = qlibc_syscall3(kSysWrite, fd, long(buf), long(size));
  while (r == -QLIBC_EINTR);
  return r;
}

// Reads size bytes at a target address: a copy for the own process; the count or -errno.
long ReadTarget(const lkv_ProcPathProcess& s, uint64_t address, void* buf, uint64_t size) {
  // No descriptor is open for the own process. The copy reports no error: a bad address faults
  // here, where the read below would return -errno.
  if (s.is_self_) {
    qlibc_memcpy(buf, reinterpret_cast<const void*>(address), size);
    return long(size);
  }
  // In a mem file the offset is the virtual address. The count may be short when the range runs
  // into unmapped memory.
  return Pread(s.mem_fd_, buf, size, address);
}

void CloseSource(const lkv_ProcPathProcess& s) {
  // The own process keeps -1 here, so callers can close either kind of source without asking which
  // it is.
  if (s.mem_fd_ >= 0) lkv_SysClose(s.mem_fd_);
}

// The text between "/proc/" and the next '/'; its length, or -1 when path is no /proc path.
int PidComponent(const char* path, const char** start) {
  static constexpr char kProc[] = "/proc/";
  for (uint32_t i = 0; i < sizeof kProc - 1; ++i)
    if (path[i] != kProc[i]) return -1;
  *start = path + sizeof kProc - 1;
  // The component is not checked for digits and may be empty: "/proc/123/maps" gives 3, "/proc/"
  // gives 0.
  int n = 0;
  while ((*start)[n] != 0 && (*start)[n] != '/') ++n;
  return n;
}

bool IsOwnProcess(const char* name, int n) {
  if (n == 4 && qlibc_memcmp(name, "self", 4) == 0) return true;
  char own[16];
  int m = qlibc_snprintf(own, sizeof own, "%ld", qlibc_syscall0(QLIBC_SYS_getpid));
  // The lengths are compared first, so pid 12 is not taken for 123.
  return m == n && qlibc_memcmp(name, own, size_t(n)) == 0;
}

// A block that is valid and whose main thread is set up.
bool Ready(int r, const zoripc_Block& b) { return r == 0 && b.ready_ != 0; }

// Hexadecimal up to the stop character: at most 16 digits, all of the field.
bool ParseHex(const char*& p, char stop, uint64_t* out) {
  uint64_t v = 0;
  int n = 0;
  // The end of the string needs no test of its own: a NUL is no hex digit and fails the parse.
  for (; *p != stop; ++p, ++n) {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    // A 17th digit is refused before the shift, so no bits are lost off the top of v.
    if (d < 0 || n == 16) return false;
    v = v << 4 | uint64_t(d);
  }
  if (n == 0) return false;
  // Steps over the stop character, so that the next field can be parsed from p directly.
  ++p;
  *out = v;
  return true;
}

}  // namespace

extern "C" int lkv_OpenProcMem(const char* proc_path) {
  const char* pid;
  int n = PidComponent(proc_path, &pid);
  if (n < 0) return -QLIBC_EINVAL;
  char path[kLkvPathMax];
  // 6 is the length of "/proc/" and 4 that of "/mem"; one byte stays free for the NUL.
  if (6 + n + 4 > int(kLkvPathMax) - 1) return -kLkvEnametoolong;
  qlibc_snprintf(path, sizeof path, "/proc/%.*s/mem", n, pid);
  return lkv_SysOpenAt(kLkvAtFdcwd, path, QLIBC_O_RDONLY | QLIBC_O_CLOEXEC);
}

extern "C" int lkv_IdentifyProcPathProcess(lkv_ProcPathProcess* source, const char* proc_path,
                                           bool force_other) {
  const char* pid;
  int n = PidComponent(proc_path, &pid);
  source->is_self_ = !force_other && n >= 0 && IsOwnProcess(pid, n);
  // Set before the open can fail, so the field never holds a stray descriptor number.
  source->mem_fd_ = -1;
  if (source->is_self_) return 0;
  int fd = lkv_OpenProcMem(proc_path);
  if (fd < 0) return fd;
  source->mem_fd_ = fd;
  return 0;
}

extern "C" int lkv_ReadZoripcBlock(const lkv_ProcPathProcess* source, zoripc_Block* out) {
  long r = ReadTarget(*source, kZoripcBlockAddress, out, sizeof *out);
  if (r < 0) return int(r);
  const zoripc_Block* own = zoripc_OwnBlock();
  // Tested before the length, so a short read that already shows a foreign magic or version gives
  // -2 and not -22.
  if (r >= long(sizeof out->magic_) &&
      (qlibc_strcmp(out->magic_, own->magic_) != 0 ||
       (r >= 16 && out->version_ != own->version_)))
    return -2;
  if (r < long(sizeof *out)) return r < long(sizeof out->magic_) ? -2 : -QLIBC_EINVAL;
  return 0;
}

extern "C" int lkv_ReadZoripcBlockWithPrefix(const char* proc_path, zoripc_Block* out) {
  lkv_ProcPathProcess s;
  int r = lkv_IdentifyProcPathProcess(&s, proc_path, false);
  if (r < 0) return r;
  // The read below overwrites the whole block, including this field, so the address of the
  // caller's buffer is kept aside and put back afterwards.
  const uint64_t buffer = out->path_prefix_;
  r = lkv_ReadZoripcBlock(&s, out);
  if (Ready(r, *out)) {
    long n = ReadTarget(s, out->path_prefix_, reinterpret_cast<void*>(buffer), kLkvPathMax);
    if (n < 0) r = int(n);
    out->path_prefix_ = buffer;
  }
  CloseSource(s);
  return r;
}

extern "C" int lkv_GetProcExePath(const char* proc_path, char* dst) {
  lkv_ProcPathProcess s;
  int r = lkv_IdentifyProcPathProcess(&s, proc_path, false);
  if (r < 0) return r;
  zoripc_Block b;
  r = lkv_ReadZoripcBlock(&s, &b);
  if (r == 0) {
    if (b.exe_path_ == 0) {
      long n = lkv_SysReadlinkAt(kLkvAtFdcwd, "/proc/self/exe", dst, kLkvPathMax);
      // readlink adds no NUL and cuts silently. A completely filled buffer may be a cut path and
      // has no room for the NUL, so it is refused.
      r = n < 0 ? int(n) : n == long(kLkvPathMax) ? -kLkvEnametoolong : int(n);
      if (r >= 0) dst[r] = 0;
    } else {
      long n = ReadTarget(s, b.exe_path_, dst, kLkvPathMax);
      if (n < 0) {
        r = int(n);
      } else if (n < long(kLkvPathMax)) {
        r = -QLIBC_EINVAL;
      } else {
        // Bounds the strlen below even if the target's buffer holds no NUL.
        dst[kLkvPathMax - 1] = 0;
        r = int(qlibc_strlen(dst));
      }
    }
  }
  CloseSource(s);
  return r;
}

// With the prefix "/img", "/img/bin/sh" becomes "/bin/sh" and "/img" becomes "/". A path outside
// the prefix, or any failure on the way, gives host_path back unchanged.
extern "C" const char* lkv_MapHostPathForProcess(const char* proc_path, const char* host_path) {
  char prefix[kLkvPathMax];
  zoripc_Block b;
  b.path_prefix_ = reinterpret_cast<uint64_t>(prefix);
  lkv_ProcPathProcess s;
  if (lkv_IdentifyProcPathProcess(&s, proc_path, false) < 0) return host_path;
  int r = lkv_ReadZoripcBlock(&s, &b);
  const char* result = host_path;
  if (Ready(r, b) && ReadTarget(s, b.path_prefix_, prefix, kLkvPathMax) == long(kLkvPathMax)) {
    prefix[kLkvPathMax - 1] = 0;
    const size_t n = qlibc_strlen(prefix);
    if (InsideDir(host_path, prefix, n))
      result = host_path[n] == 0 ? "/" : host_path + n;
  }
  CloseSource(s);
  return result;
}

extern "C" int lkv_WriteGuestMapsLine(char* line, const lkv_MapsLineContext* ctx, int fd) {
  const char* p = line;
  uint64_t start, end;
  if (!ParseHex(p, '-', &start) || !ParseHex(p, ' ', &end)) return -2;
  // Only the start is tested, against a half-open range: a mapping that begins at high_ is
  // skipped.
  if (!(ctx->low_ <= start && start < ctx->high_)) return 0;
  char* slash = line;
  while (*slash != 0 && *slash != '/') ++slash;
  size_t length = qlibc_strlen(line);
  // A bracketed name is the host's own label, so that line is dropped; the guest's labels are
  // added below from ctx.
  if (*slash == 0) {
    for (const char* q = line; *q != 0; ++q)
      if (*q == '[') return 0;
  } else {
    const size_t n = qlibc_strlen(ctx->prefix_);
    if (InsideDir(slash, ctx->prefix_, n)) {
      // The + 1 moves the NUL along with the rest of the path.
      qlibc_memmove(slash, slash + n, length - size_t(slash - line) - n + 1);
      length -= n;
    }
  }
  if (Write(fd, line, length) != long(length)) return -1;
  if (*slash == 0) {
    const char* label = nullptr;
    // The stack value may equal end, as a full-descending stack starts there: 0x9000 labels
    // 8000-9000, not 9000-a000. brk_ must lie strictly below end.
    if (start < ctx->stack_ && ctx->stack_ <= end)
      label = "         [stack]";
    else if (start <= ctx->brk_ && ctx->brk_ < end)
      label = "         [heap]";
    else if (ctx->vdso_ <= start && start < ctx->vdso_ + 4096)
      label = "         [vdso]";
    if (label != nullptr) {
      const size_t n = qlibc_strlen(label);
      if (Write(fd, label, n) != long(n)) return -1;
    }
  }
  return Write(fd, "\n", 1) == 1 ? 1 : -1;
}

namespace {

// The strings after the first "--" of a host cmdline into tmp; 1 when a "--" was found,
// 0 when not, -5 on a failed write.
int CopyAfterDashes(const char* text, long n, int tmp) {
  // The text must end in a NUL within n bytes. From "run", "--", "ls", "--", "x" the last three
  // are copied: once found is set, a further "--" is an ordinary argument.
  bool found = false;
  for (long i = 0; i < n;) {
    const char* s = text + i;
    const long len = long(qlibc_strlen(s));
    if (found) {
      if (Write(tmp, s, uint64_t(len) + 1) != len + 1) return -QLIBC_EIO;
    } else if (len == 2 && s[0] == '-' && s[1] == '-') {
      found = true;
    }
    i += len + 1;
  }
  return found ? 1 : 0;
}

// Copies the guest argument area; true when every chunk arrived and was written.
bool CopyGuestArgs(int mem, const zoripc_Block& b, int tmp) {
  char chunk[kChunk];
  // The length must not be -1, which would turn into a huge unsigned count; the caller rules it
  // out.
  for (uint64_t at = b.args_start_, left = uint64_t(b.args_length_); left > 0;) {
    const uint64_t n = left < kChunk ? left : kChunk;
    if (Pread(mem, chunk, n, at) != long(n)) return false;
    if (Write(tmp, chunk, n) != long(n)) return false;
    at += n;
    left -= n;
  }
  return true;
}

// Takes over tmp: on failure it is closed here, and the caller just returns the result.
int Rewind(int tmp) {
  long r = qlibc_syscall3(QLIBC_SYS_lseek, tmp, 0, QLIBC_SEEK_SET);
  if (qlibc_IsSyscallError(r)) {
    lkv_SysClose(tmp);
    return int(r);
  }
  return tmp;
}

}  // namespace

extern "C" int lkv_MaterialiseProcCmdline(const char* proc_path) {
  int tmp = int(qlibc_syscall2(QLIBC_SYS_memfd_create, long("zor-unnamed-temp-file"), 0));
  if (tmp == -QLIBC_ENOSYS) tmp = zor_CreateUnlinkedTempFile();
  if (tmp < 0) return -QLIBC_EIO;
  // is_self_ is 0 even for the own process, so its block and arguments also come through the mem
  // file and CopyGuestArgs has a descriptor to read.
  lkv_ProcPathProcess s = {0, lkv_OpenProcMem(proc_path)};
  zoripc_Block b;
  int r = s.mem_fd_ < 0 ? s.mem_fd_ : lkv_ReadZoripcBlock(&s, &b);
  if (Ready(r, b) && b.args_length_ == 0) {
    CloseSource(s);
    return Rewind(tmp);
  }
  // A length of -1, like a failed copy, leads to the host's cmdline.
  if (Ready(r, b) && b.args_length_ != -1 && CopyGuestArgs(s.mem_fd_, b, tmp)) {
    CloseSource(s);
    return Rewind(tmp);
  }
  CloseSource(s);
  // The fallback starts from an empty file: a partial copy above is dropped.
  qlibc_syscall2(46 /* ftruncate */, tmp, 0);
  // Truncating does not move the offset; without this seek the next write would leave a gap of
  // zeros at the front.
  qlibc_syscall3(QLIBC_SYS_lseek, tmp, 0, QLIBC_SEEK_SET);
  int host = lkv_SysOpenAt(kLkvAtFdcwd, proc_path, QLIBC_O_RDONLY | QLIBC_O_CLOEXEC);
  if (host < 0) {
    lkv_SysClose(tmp);
    return host;
  }
  // Mapped, not on the stack: the runtime's threads have small stacks.
  long map = qlibc_syscall6(QLIBC_SYS_mmap, 0, kHostCmdlineMax, QLIBC_PROT_READ | QLIBC_PROT_WRITE,
                            QLIBC_MAP_PRIVATE | QLIBC_MAP_ANONYMOUS, -1, 0);
  // Stays 0 when the mapping or the read fails, which hands out the host's file as it is.
  int found = 0;
  if (!qlibc_IsSyscallError(map)) {
    char* text = reinterpret_cast<char*>(map);
    long n = Pread(host, text, kHostCmdlineMax, 0);
    // A full buffer gives up its last byte for the NUL that CopyAfterDashes relies on.
    if (n > 0) text[n == long(kHostCmdlineMax) ? n - 1 : n] = 0;
    found = n > 0 ? CopyAfterDashes(text, n, tmp) : 0;
    qlibc_syscall2(QLIBC_SYS_munmap, map, kHostCmdlineMax);
  }
  // The positioned read left host at offset 0, so it can be returned without a seek.
  if (found == 0) {
    lkv_SysClose(tmp);
    return host;
  }
  lkv_SysClose(host);
  if (found < 0 || qlibc_IsSyscallError(qlibc_syscall3(QLIBC_SYS_lseek, tmp, 0, QLIBC_SEEK_SET))) {
    lkv_SysClose(tmp);
    return -QLIBC_EIO;
  }
  return tmp;
}
