// The open handlers and the guest's view of /proc. Files that would show the translator
// instead of the guest program (its executable, arguments, mappings, auxiliary vector,
// CPU and process status) are generated or rewritten at open time into unnamed temporary
// files whose descriptors the guest receives.
#include "apl/apl_tempfile.h"
#include "lkv/lkv_filecalls.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_loader.h"
#include "lkvbase/lkv_mman.h"
#include "lkv/lkv_fdaccount.h"
#include "lkv/lkv_proc.h"
#include "lkv/lkv_vfs_sys.h"
#include "lkv/lkv_vfs_walk.h"
#include "msem/msem_cpuid.h"
#include "msem/msem_dumpentry.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

namespace {

constexpr const char* kSource = "lkv_syscalls";
constexpr uint32_t kMapsChunk = 4172;
constexpr uint32_t kSmapsChunk = 8191;
constexpr uint32_t kStatText = 16384;
constexpr long kSysPread64 = 67;
constexpr long kLkvEmfile = -24;
constexpr int kRegRsp = 4;

long OwnPid() { return qlibc_syscall0(QLIBC_SYS_getpid); }

bool EndsWith(const char* s, const char* suffix) {
  const size_t n = qlibc_strlen(s), m = qlibc_strlen(suffix);
  return n >= m && qlibc_memcmp(s + n - m, suffix, m) == 0;
}

// path is "/proc/self/<name>" or "/proc/<own pid>/<name>".
bool IsOwnProcFile(const char* path, const char* name) {
  char a[64], b[64];
  qlibc_snprintf(a, sizeof a, "/proc/self/%s", name);
  qlibc_snprintf(b, sizeof b, "/proc/%ld/%s", OwnPid(), name);
  return qlibc_strcmp(path, a) == 0 || qlibc_strcmp(path, b) == 0;
}

int HostOpen(const char* path) {
  return lkv_SysOpenAt(kLkvAtFdcwd, path, QLIBC_O_RDONLY | QLIBC_O_CLOEXEC);
}

long Seek(int fd, long offset) { return qlibc_syscall3(QLIBC_SYS_lseek, fd, offset, QLIBC_SEEK_SET); }

long PreadRetrying(int fd, char* buf, uint32_t size, long offset) {
  long r;
  do r = qlibc_syscall4(kSysPread64, fd, long(buf), long(size), offset);
  while (r == -QLIBC_EINTR);
  return r;
}

// A temporary file holding text, rewound; the descriptor or -5.
int TempFileWith(const char* text, size_t length) {
  int tmp = zor_CreateUnnamedTempFile();
  if (tmp < 0) return -QLIBC_EIO;
  if ((length != 0 && qlibc_WriteAll(tmp, text, length) != long(length)) ||
      qlibc_IsSyscallError(Seek(tmp, 0))) {
    lkv_SysClose(tmp);
    return -QLIBC_EIO;
  }
  return tmp;
}

// What the maps line rewriter needs of the process named by path; false when it is not a
// translated process (or its block cannot be read).
bool MapsContextOf(const char* path, lkv_MapsLineContext* ctx, char* prefix) {
  zoripc_Block b;
  b.path_prefix_ = reinterpret_cast<uint64_t>(prefix);
  prefix[0] = 0;
  if (lkv_ReadZoripcBlockWithPrefix(path, &b) != 0) return false;
  prefix[kLkvPathMax - 1] = 0;
  *ctx = {b.thread_start_[0], b.thread_start_[1], b.stack_top_, b.vdso_, b.brk_start_, prefix};
  return true;
}

// The state of a smaps rewrite: which mapping the detail lines belong to.
enum class SmapsState { kNone, kShown, kHidden };

// Feeds the complete lines of a buffer to the line rewriter; the bytes consumed, or -1.
template <class OnLine>
long EachLine(char* buf, long n, OnLine&& on_line) {
  long consumed = 0;
  for (;;) {
    char* nl = buf + consumed;
    while (nl < buf + n && *nl != '\n') ++nl;
    if (nl == buf + n) break;
    *nl = 0;
    if (!on_line(buf + consumed)) return -1;
    consumed = nl + 1 - buf;
  }
  return consumed;
}

// The runtime serves the legacy vsyscall page, so the guest's maps ends with the line an
// x86-64 kernel shows for it (the AArch64 host has no such mapping).
bool WriteVsyscallLine(int tmp) {
  static const char kLine[] =
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n";
  return qlibc_WriteAll(tmp, kLine, sizeof kLine - 1) == long(sizeof kLine - 1);
}

// The host maps or smaps file rewritten into tmp; true on success.
bool RewriteMapsInto(int host, int tmp, const lkv_MapsLineContext& ctx, uint32_t chunk, bool smaps) {
  char buf[kSmapsChunk + 1];
  long offset = 0;
  SmapsState state = SmapsState::kNone;
  auto line = [&](char* text) {
    const int r = lkv_WriteGuestMapsLine(text, &ctx, tmp);
    if (!smaps) return r >= 0;
    switch (r) {
      case 1: state = SmapsState::kShown; return true;
      case 0: state = SmapsState::kHidden; return true;
      case -2:
        if (state == SmapsState::kNone) return false;
        if (state == SmapsState::kShown) {
          const size_t n = qlibc_strlen(text);
          text[n] = '\n';
          return qlibc_WriteAll(tmp, text, n + 1) == long(n + 1);
        }
        return true;
      case -1: return false;
      default: zor_Error(kSource, __LINE__, "unexpected state : %d\n", r);
    }
  };
  for (;;) {
    long n = PreadRetrying(host, buf, chunk, offset);
    if (n < 0) return false;
    if (n == 0) return smaps || WriteVsyscallLine(tmp);
    buf[n] = 0;
    long used = EachLine(buf, n, line);
    if (used < 0) return false;
    if (used == 0) return false;  // a line longer than the buffer
    offset += used;
  }
}

// /proc/<pid>/maps and /proc/<pid>/smaps of a translated process: the guest's mappings
// only, without the image prefix. Anything that fails leaves the guest the host file.
int RewriteMaps(const char* path, bool smaps) {
  int host = HostOpen(path);
  if (host < 0) return host;
  int tmp = zor_CreateUnnamedTempFile();
  if (tmp < 0) return host;
  char prefix[kLkvPathMax];
  lkv_MapsLineContext ctx;
  if (!MapsContextOf(path, &ctx, prefix)) {
    lkv_SysClose(tmp);
    return host;
  }
  if (RewriteMapsInto(host, tmp, ctx, smaps ? kSmapsChunk : kMapsChunk, smaps) &&
      !qlibc_IsSyscallError(Seek(tmp, 0))) {
    lkv_SysClose(host);
    return tmp;
  }
  lkv_SysClose(tmp);
  Seek(host, 0);
  return host;
}

// The guest's auxiliary vector as the loader built it.
int MaterialiseAuxv() {
  const uint64_t count = gLkvSavedAuxv.count & 0xfffffff;
  return TempFileWith(reinterpret_cast<const char*>(gLkvSavedAuxv.pairs),
                      size_t(count < kLkvAuxvMaxPairs ? count : kLkvAuxvMaxPairs) * 16);
}

int MaterialiseCpuinfo() {
  char text[kStatText];
  size_t used = 0;
  msemx86_InitCpuid();
  const uint32_t processors = msemx86_HostProcessorCount();
  const char* format = msemx86_CpuinfoText();
  for (uint32_t j = 0; j < processors; ++j) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = qlibc_snprintf(text + used, sizeof text - used, format, j, j, j, j);
#pragma GCC diagnostic pop
    if (n < 0 || used + size_t(n) + 1 >= sizeof text)
      zor_Error(kSource, __LINE__, "Buffer for cpuinfo reading is too small.");
    used += size_t(n);
    text[used++] = '\n';
  }
  return TempFileWith(text, used);
}

// Fields 4 to 52 of a stat line that are read and written signed.
bool SignedStatField(int field) {
  return (field >= 4 && field <= 8) || (field >= 16 && field <= 20) || field == 38 ||
         field == 39 || field == 52;
}

// /proc/<pid>/stat with the guest's stack, stack pointer, instruction pointer and
// argument area in place of the translator's.
int RewriteStat(const char* path) {
  int host = HostOpen(path);
  if (host < 0) return HostOpen(path);
  char in[kStatText];
  long n = PreadRetrying(host, in, sizeof in - 1, 0);
  lkv_SysClose(host);
  if (n < 0) return HostOpen(path);
  in[n] = 0;
  char* close = nullptr;
  for (char* p = in; *p != 0; ++p)
    if (*p == ')') close = p;
  if (close == nullptr || close[1] == 0 || close[2] == 0) return HostOpen(path);
  char out[kStatText];
  size_t used = size_t(close + 3 - in);
  qlibc_memcpy(out, in, used);
  const char* at = close + 3;

  lkv_ProcPathProcess who;
  zoripc_Block b;
  bool usable = false;
  if (lkv_IdentifyProcPathProcess(&who, path, false) == 0) {
    usable = lkv_ReadZoripcBlock(&who, &b) == 0 && b.ready_ != 0;
    if (who.mem_fd_ >= 0) lkv_SysClose(who.mem_fd_);
  }
  const msem_GuestContext* ctx = msem_CurrentContext();
  for (int field = 4; field <= 52; ++field) {
    while (*at == ' ' || *at == '\t' || *at == '\n') ++at;
    char* end = nullptr;
    const bool is_signed = SignedStatField(field);
    long long sv = 0;
    unsigned long long uv = 0;
    if (is_signed)
      sv = qlibc_strtoll(at, &end, 10);
    else
      uv = qlibc_strtoull(at, &end, 10);
    if (end == at) break;
    at = end;
    if (field == 28 && usable) uv = b.stack_top_;
    if (field == 29) uv = ctx->gpr_[kRegRsp];
    if (field == 30) uv = ctx->rip_;
    if (field == 48 && usable) uv = b.args_start_;
    if (field == 49 && usable) uv = b.args_end_;
    const int w = is_signed ? qlibc_snprintf(out + used, sizeof out - used, " %lld", sv)
                            : qlibc_snprintf(out + used, sizeof out - used, " %llu", uv);
    if (w < 0 || used + size_t(w) >= sizeof out - 1) break;
    used += size_t(w);
  }
  out[used++] = '\n';
  int tmp = TempFileWith(out, used);
  return tmp >= 0 ? tmp : HostOpen(path);
}

// The /proc rules, after the path itself (or the guest executable for the exe link) was
// opened as fd.
int ApplyProcRules(const char* path, int fd) {
  int r;
  if (EndsWith(path, "/cmdline"))
    r = lkv_MaterialiseProcCmdline(path);
  else if (EndsWith(path, "/maps"))
    r = RewriteMaps(path, false);
  else if (EndsWith(path, "/smaps"))
    r = RewriteMaps(path, true);
  else if (IsOwnProcFile(path, "auxv"))
    r = MaterialiseAuxv();
  else if (qlibc_strcmp(path, "/proc/cpuinfo") == 0)
    r = MaterialiseCpuinfo();
  else if (EndsWith(path, "/stat"))
    r = RewriteStat(path);
  else
    return fd;
  lkv_SysClose(fd);
  return r;
}

long OpenGuestPath(int32_t dirfd, const char* path, int32_t host_flags, uint32_t mode) {
  if (qlibc_memcmp(path, "/proc/", 6) != 0) return lkv_OpenAt(dirfd, path, host_flags, mode);
  int fd;
  if (IsOwnProcFile(path, "exe")) {
    char exe[kLkvPathMax];
    int n = lkv_WalkProcExeTarget(int32_t(OwnPid()), exe, sizeof exe);
    fd = n < 0 ? n : lkv_OpenAt(dirfd, exe, host_flags, mode);
  } else {
    fd = lkv_OpenAt(dirfd, path, host_flags, mode);
  }
  return fd < 0 ? fd : ApplyProcRules(path, fd);
}

// The common steps of open, openat and creat: copy the path, check the guest's descriptor
// limit, open, count the new descriptor. open_path gets the copied path.
template <class OpenPath>
long OpenCounted(uint64_t guest_path, OpenPath&& open_path) {
  char path[kLkvPathMax + 1];
  const int32_t r = lkv_CopyPathFromGuest(guest_path, path);
  if (r < 0) return r;
  if (lkv_OpenFdLimitReached(1)) return kLkvEmfile;
  const long fd = open_path(path);
  if (fd >= 0) lkv_OpenFdAdded(1);
  return fd;
}

// The guest's open flags as the kernel judges them before it reads the path: unknown bits
// are dropped, O_PATH keeps only the flags that go with it, and a contradictory set is
// EINVAL (O_DIRECTORY with O_CREAT; O_TMPFILE without O_DIRECTORY, with O_CREAT or without
// write access). x86-64 values.
long CheckGuestOpenFlags(uint32_t flags) {
  constexpr uint32_t kAccMode = 03, kCreat = 0100, kDirectory = 0200000, kPath = 010000000,
                     kTmpfile = 020000000, kNofollow = 0400000, kCloexec = 02000000;
  constexpr uint32_t kValid = 03 | 0100 | 0200 | 0400 | 01000 | 02000 | 04000 | 04010000 | 020000 |
                              040000 | 0100000 | kDirectory | kNofollow | 01000000 | kCloexec |
                              kPath | kTmpfile;
  flags &= kValid;
  if ((flags & kPath) != 0) flags &= kPath | kDirectory | kNofollow | kCloexec;
  if ((flags & (kDirectory | kCreat)) == (kDirectory | kCreat)) return kLkvEinval;
  if ((flags & kTmpfile) != 0) {
    if ((flags & (kTmpfile | kDirectory | kCreat)) != (kTmpfile | kDirectory)) return kLkvEinval;
    if ((flags & kAccMode) == 0) return kLkvEinval;
  }
  return 0;
}

}  // namespace

extern "C" void lkv_OpenVirtualProc(int32_t dirfd, uint64_t guest_path, uint64_t guest_flags,
                                    uint64_t mode) {
  if (long r = CheckGuestOpenFlags(uint32_t(guest_flags)); r != 0) return lkv_SetSyscallResult(r);
  if (dirfd >= 0 && lkv_IsHiFd(dirfd)) return lkv_SetSyscallResult(kLkvEbadf);
  lkv_SetSyscallResult(OpenCounted(guest_path, [&](const char* path) {
    const uint32_t guest = uint32_t(guest_flags);
    uint32_t host = 0;
    lkv_ConvertOpenFlagsToHost(&guest, &host);
    return OpenGuestPath(dirfd, path, int32_t(host), uint32_t(mode));
  }));
}

void lkv_SysOpen() {
  lkv_OpenVirtualProc(kLkvAtFdcwd, lkv_SyscallArg(0), lkv_SyscallArg(1), lkv_SyscallArg(2));
}

void lkv_SysOpenat() {
  lkv_OpenVirtualProc(int32_t(lkv_SyscallArg(0)), lkv_SyscallArg(1), lkv_SyscallArg(2),
                      lkv_SyscallArg(3));
}

// creat applies neither the /proc rules nor the flag table.
void lkv_SysCreat() {
  constexpr int32_t kCreatFlags = kLkvHostOCreat | int32_t(QLIBC_O_WRONLY) | kLkvHostOTrunc;
  static_assert(kCreatFlags == 0x241);
  const uint32_t mode = uint32_t(lkv_SyscallArg(1));
  lkv_SetSyscallResult(OpenCounted(lkv_SyscallArg(0), [&](const char* path) {
    return long(lkv_OpenAt(kLkvAtFdcwd, path, kCreatFlags, mode));
  }));
}

DBG_GUEST_STATE_DUMP_ENTRY()
