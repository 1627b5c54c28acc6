#include "lkv/lkv_fdcalls.h"

#include "lkv/lkv_fdaccount.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_hostcall.h"
#include "lkv/lkv_rlimit.h"
#include "lkvbase/lkv_mman.h"
#include "msem/msem_dumpentry.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"

namespace {

// AArch64 numbers of the host calls made here.
enum : long {
  kHostEventfd2 = 19,
  kHostEpollCreate1 = 20,
  kHostDup = 23,
  kHostDup3 = 24,
  kHostFcntl = 25,
  kHostInotifyInit1 = 26,
  kHostClose = 57,
  kHostPipe2 = 59,
  kHostGetdents64 = 61,
  kHostSignalfd4 = 74,
  kHostReadlinkat = 78,
  kHostTimerfdCreate = 85,
  kHostGetpid = 172,
  kHostMqOpen = 180,
  kHostSocket = 198,
  kHostFanotifyInit = 262,
  kHostOpenByHandleAt = 265,
  kHostMemfdCreate = 279,
};

constexpr long kEmfile = -24;
constexpr uint32_t kOCloexec = 0x80000;  // one value in both ABIs

long Host(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
  return lkv_HostSyscall(nr, a, b, c, d, 0, 0, lkv_CurrentPollPage());
}
long Plain(long nr, long a = 0, long b = 0, long c = 0) { return qlibc_syscall3(nr, a, b, c); }

int32_t ArgInt(int k) { return int32_t(lkv_SyscallArg(k)); }
uint32_t ArgU32(int k) { return uint32_t(lkv_SyscallArg(k)); }
uint64_t Arg(int k) { return lkv_SyscallArg(k); }

bool IsOk(long r) { return !qlibc_IsSyscallError(r); }

// A descriptor the guest may not name: not negative and in the high area.
bool Private(int32_t fd) { return fd >= 0 && lkv_IsHiFd(fd); }

// The guest flags on the host side; true when the guest gave bits the table does not know.
bool lkv_TranslateOpenFlags(uint32_t guest, uint32_t* host) { return lkv_ConvertOpenFlagsToHost(&guest, host); }
uint32_t ToHostDropping(uint32_t guest) {
  uint32_t h;
  lkv_TranslateOpenFlags(guest, &h);
  return h;
}

bool PointerInside(uint64_t p) {
  const lkv_GuestMman& m = gLkvGuestMman;
  return m.guest_low_ <= p && p < m.guest_high_;
}

// The descriptor-creating tail shared by most calls: the limit check for k new
// descriptors, the host call, and the count of what it created.
template <class Call>
void Create(uint32_t k, Call call) {
  if (lkv_OpenFdLimitReached(k)) {
    lkv_SetSyscallResult(kEmfile);
    return;
  }
  const long r = call();
  if (IsOk(r)) lkv_OpenFdAdded(int32_t(k));
  lkv_SetSyscallResult(r);
}

// For the calls whose flags are all open flags and the kernel refuses unknown ones: -22
// for bits the table does not know, else the limit check, the host call and the count.
// The flags are the call's last argument, after first when it has one.
void CreateWithFlags(long nr, uint32_t guest_flags) {
  uint32_t host;
  if (lkv_TranslateOpenFlags(guest_flags, &host)) {
    lkv_SetSyscallResult(kLkvEinval);
    return;
  }
  Create(1, [&] { return Host(nr, long(host)); });
}
void CreateWithFlags(long nr, long first, uint32_t guest_flags) {
  uint32_t host;
  if (lkv_TranslateOpenFlags(guest_flags, &host)) {
    lkv_SetSyscallResult(kLkvEinval);
    return;
  }
  Create(1, [&] { return Host(nr, first, long(host)); });
}

bool IsOpen(int32_t fd) { return IsOk(qlibc_syscall2(kHostFcntl, fd, 1 /* F_GETFD */)); }

bool FullDecimal(const char* s, bool allow_sign, long* value) {
  const char* p = s;
  bool neg = false;
  if (allow_sign && (*p == '-' || *p == '+')) neg = *p++ == '-';
  if (*p == 0) return false;
  long v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > 0x7fffffff) v = 0x80000000;  // saturates: no descriptor is that large
  }
  *value = neg ? -v : v;
  return true;
}

bool IsDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

uint16_t RecLen(const uint8_t* r) {
  uint16_t v;
  __builtin_memcpy(&v, r + 16, 2);
  return v;
}

void Getdents(bool old_records) {
  const int32_t fd = ArgInt(0);
  uint8_t* const buf = reinterpret_cast<uint8_t*>(Arg(1));
  if (Private(fd)) {
    lkv_SetSyscallResult(kLkvEbadf);
    return;
  }
  // The kernel writes the records straight into the buffer: it must be guest memory. It
  // checks the descriptor first and the buffer only when it has a record to write: the
  // host, given a buffer it cannot write, answers as the kernel would.
  if (!lkv_IsInGuestBounds(uint64_t(buf), ArgU32(2))) {
    lkv_SetSyscallResult(Host(kHostGetdents64, fd, long(0xfffffffffffff000ull), long(ArgU32(2))));
    return;
  }
  // Until the records are rewritten in place too.
  const lkv_KernelWriteScope output(uint64_t(buf), ArgU32(2));
  long r = Host(kHostGetdents64, fd, long(buf), long(ArgU32(2)));
  if (r > 0) {
    // Rewritten in place: a fault (another guest thread unmapped the buffer meanwhile)
    // makes the call -14.
    r = lkv_Guarded([&] {
      const long total = old_records ? lkv_ConvertDirents64ToOld(buf, r) : r;
      return lkv_HidePrivateFdEntries(fd, buf, total, old_records ? 18 : 19);
    });
  }
  lkv_SetSyscallResult(r);
}

}  // namespace

bool lkv_OpenFdLimitReached(uint32_t k) {
  const lkv_OpenFdAccount* a = lkv_OpenFdCount();
  if (__atomic_load_n(&a->enabled_, __ATOMIC_RELAXED) == 0) return false;
  const int64_t count = __atomic_load_n(&a->count_, __ATOMIC_RELAXED);
  return lkv_GuestSoftLimit(kLkvRlimitNofile) < uint64_t(count + int64_t(k));
}

lkv_FdKind lkv_GetFdKind(int32_t fd) {
  char path[32];
  char link[4097];
  qlibc_snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  const long n = qlibc_syscall4(kHostReadlinkat, QLIBC_AT_FDCWD, long(path), long(link), sizeof(link));
  if (!IsOk(n) || n == long(sizeof(link))) return kFdKindUnknown;
  link[n] = 0;
  if (link[0] == '/') return kFdKindFile;
  static constexpr struct {
    const char* word;
    lkv_FdKind kind;
  } kWords[] = {{"inotify", kFdKindInotify},  {"socket", kFdKindSocket},
                {"pipe", kFdKindPipe},        {"eventpoll", kFdKindEpoll},
                {"fanotify", kFdKindFanotify}, {"eventfd", kFdKindEventfd},
                {"signalfd", kFdKindSignalfd}};
  for (const auto& w : kWords)
    if (qlibc_strstr(link, w.word) != nullptr) return w.kind;
  return kFdKindUnknown;
}

bool lkv_IsProcFdListing(int32_t fd) {
  char path[32];
  char link[4096];
  qlibc_snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  const long n = qlibc_syscall4(kHostReadlinkat, QLIBC_AT_FDCWD, long(path), long(link), sizeof(link) - 1);
  if (!IsOk(n)) return false;
  link[n] = 0;
  const long pid = qlibc_syscall0(kHostGetpid);
  char want[48];
  qlibc_snprintf(want, sizeof(want), "/proc/%ld/fd", pid);
  if (qlibc_strcmp(link, want) == 0) return true;
  qlibc_snprintf(want, sizeof(want), "/proc/%ld/fdinfo", pid);
  return qlibc_strcmp(link, want) == 0;
}

long lkv_ConvertDirents64ToOld(uint8_t* records, long total) {
  // An old record is exactly as long as the 64-bit one of the same name (name + 20, or
  // + 19 + NUL, rounded to 8), so each stays where it is and only its name moves down one
  // byte, making room for the type in the record's last byte.
  long out = 0;
  for (long pos = 0; pos < total;) {
    uint8_t* r = records + pos;
    const uint16_t host_len = RecLen(r);
    const uint8_t type = r[18];
    const uint32_t name_len = uint32_t(qlibc_strlen(reinterpret_cast<const char*>(r + 19)));
    const uint16_t len = uint16_t((name_len + 27) & ~7u);
    uint8_t* w = records + out;
    uint64_t ino, off;
    __builtin_memcpy(&ino, r, 8);
    __builtin_memcpy(&off, r + 8, 8);
    qlibc_memmove(w + 18, r + 19, name_len + 1);
    __builtin_memcpy(w, &ino, 8);
    __builtin_memcpy(w + 8, &off, 8);
    __builtin_memcpy(w + 16, &len, 2);
    w[len - 1] = type;
    out += len;
    pos += host_len;
  }
  return out;
}

long lkv_HidePrivateFdEntries(int32_t fd, uint8_t* records, long total, uint32_t name_offset) {
  if (total <= 0) return total;
  // Only a listing made of numbers can be a descriptor directory; anything else is left
  // alone without asking the link.
  long v;
  for (long pos = 0; pos < total; pos += RecLen(records + pos)) {
    const char* name = reinterpret_cast<const char*>(records + pos + name_offset);
    if (!IsDotOrDotDot(name) && !FullDecimal(name, false, &v)) return total;
  }
  if (!lkv_IsProcFdListing(fd)) return total;
  long out = 0;
  for (long pos = 0; pos < total;) {
    uint8_t* r = records + pos;
    const uint16_t len = RecLen(r);
    pos += len;
    const char* name = reinterpret_cast<const char*>(r + name_offset);
    if (!IsDotOrDotDot(name) && FullDecimal(name, true, &v) && Private(int32_t(v))) continue;
    if (records + out != r) qlibc_memmove(records + out, r, len);
    out += len;
  }
  return out;
}

void lkv_DoDup3(int32_t oldfd, int32_t newfd, uint32_t guest_flags, bool new_was_open) {
  // The kernel looks at the flags before the descriptors, and dup3 takes O_CLOEXEC alone:
  // another open flag, even one the table converts, is refused.
  uint32_t host;
  if ((guest_flags & ~kOCloexec) != 0 || lkv_TranslateOpenFlags(guest_flags, &host)) {
    lkv_SetSyscallResult(kLkvEinval);
    return;
  }
  if (Private(oldfd) || Private(newfd)) {
    lkv_SetSyscallResult(kLkvEbadf);
    return;
  }
  // The guest's limit bounds descriptor numbers as the kernel's does; onto an open number
  // the call makes no new descriptor and needs no room.
  if (newfd >= 0 && uint64_t(newfd) >= lkv_GuestSoftLimit(kLkvRlimitNofile)) {
    lkv_SetSyscallResult(kLkvEbadf);
    return;
  }
  if (!new_was_open && lkv_OpenFdLimitReached(1)) {
    lkv_SetSyscallResult(kEmfile);
    return;
  }
  const long r = Host(kHostDup3, oldfd, newfd, long(host));
  if (IsOk(r) && !new_was_open) lkv_OpenFdAdded(1);
  lkv_SetSyscallResult(r);
}

void lkv_SysGetdents() { Getdents(true); }
void lkv_SysGetdents64() { Getdents(false); }

void lkv_SysDup2() {
  const int32_t oldfd = ArgInt(0), newfd = ArgInt(1);
  // Whether newfd is open, by any kind of descriptor (timerfd, memfd, pidfd ... too).
  const bool open = newfd >= 0 && IsOpen(newfd);
  if (oldfd == newfd) {
    lkv_SetSyscallResult(open && !Private(newfd) ? newfd : kLkvEbadf);
    return;
  }
  lkv_DoDup3(oldfd, newfd, 0, open);
}

void lkv_SysDup3() {
  const int32_t oldfd = ArgInt(0), newfd = ArgInt(1);
  // The same number twice is refused whatever the descriptors are, as a bad flag is.
  if (oldfd == newfd) {
    lkv_SetSyscallResult(kLkvEinval);
    return;
  }
  lkv_DoDup3(oldfd, newfd, ArgU32(2), newfd >= 0 && IsOpen(newfd));
}

void lkv_SysClose() {
  const int32_t fd = ArgInt(0);
  if (Private(fd)) {
    lkv_SetSyscallResult(kLkvEbadf);
    return;
  }
  const long r = Host(kHostClose, fd);
  if (IsOk(r)) lkv_OpenFdRemoved();
  lkv_SetSyscallResult(r);
}

void lkv_SysDup() {
  const int32_t fd = ArgInt(0);
  if (Private(fd)) {
    lkv_SetSyscallResult(kLkvEbadf);
    return;
  }
  Create(1, [&] { return Host(kHostDup, fd); });
}

void lkv_SysFcntl() {
  enum : uint32_t {
    kDupfd = 0, kGetfd = 1, kSetfd = 2, kGetfl = 3, kSetfl = 4, kGetlk = 5, kSetlk = 6,
    kSetlkw = 7, kSetown = 8, kGetown = 9, kSetsig = 10, kGetsig = 11, kSetownEx = 15,
    kGetownEx = 16, kOfdGetlk = 36, kOfdSetlk = 37, kOfdSetlkw = 38, kSetlease = 1024,
    kGetlease = 1025, kNotify = 1026, kDupfdCloexec = 1030, kSetpipeSz = 1031,
    kGetpipeSz = 1032, kAddSeals = 1033, kGetSeals = 1034,
  };
  const int32_t fd = ArgInt(0);
  const uint32_t cmd = ArgU32(1);
  const uint64_t arg = Arg(2);
  // The kernel finds the descriptor before it looks at the command or its argument.
  if (Private(fd) || !IsOpen(fd)) {
    lkv_SetSyscallResult(kLkvEbadf);
    return;
  }
  auto call = [&](long a) { return Host(kHostFcntl, fd, long(cmd), a); };
  long r;
  switch (cmd) {
    case kDupfd:
    case kDupfdCloexec:
      // A start at or beyond the guest's limit is refused as the kernel refuses it.
      if (Private(int32_t(arg)) || (int32_t(arg) >= 0 && uint64_t(int32_t(arg)) >= lkv_GuestSoftLimit(kLkvRlimitNofile))) {
        lkv_SetSyscallResult(kLkvEinval);
        return;
      }
      Create(1, [&] { return call(long(arg)); });
      return;
    case kGetfd:
    case kGetfl:
      r = call(0);
      if (IsOk(r)) {
        uint32_t host = uint32_t(r), guest;
        lkv_ConvertOpenFlagsToGuest(&host, &guest);
        r = guest;
      }
      break;
    case kSetfd:
    case kSetfl:
      r = call(long(ToHostDropping(uint32_t(arg))));
      break;
    case kGetlk:
    case kSetlk:
    case kSetlkw:
    case kOfdGetlk:
    case kOfdSetlk:
    case kOfdSetlkw:
      r = lkv_IsInGuestBounds(arg, 32) ? call(long(arg)) : kLkvEfault;
      break;
    case kSetownEx:
    case kGetownEx:
      // The kernel reads or writes the 8-byte record at the pointer: it must be the
      // guest's memory, not the runtime's.
      r = lkv_IsInGuestBounds(arg, 8) ? call(long(arg)) : kLkvEfault;
      break;
    case kSetown:
    case kGetown:
    case kSetlease:
    case kGetlease:
    case kNotify:
    case kSetpipeSz:
    case kGetpipeSz:
    case kAddSeals:
    case kGetSeals:
      r = call(long(arg));
      break;
    case kSetsig: {
      int32_t host = 0;
      if (int32_t(arg) != 0 && !lkv_ConvertSignalNumber(int32_t(arg), &host)) {
        r = kLkvEinval;
        break;
      }
      r = call(host);
      break;
    }
    case kGetsig:
      r = call(0);
      if (IsOk(r) && r != 0) {
        int32_t guest = 0;
        if (lkv_ConvertSignalNumber(int32_t(r), &guest)) r = guest;
      }
      break;
    default:  // F_CANCELLK, the 32-bit ABIs' 64-bit lock commands, unknown commands
      r = kLkvEinval;
      break;
  }
  lkv_SetSyscallResult(r);
}

void lkv_SysPipe() {
  const uint64_t fds = Arg(0);
  // The kernel writes the pair at the pointer: it must lie in guest memory.
  if (!lkv_IsInGuestBounds(fds, 8)) {
    lkv_SetSyscallResult(kLkvEfault);
    return;
  }
  Create(2, [&] { return Host(kHostPipe2, long(fds), 0); });
}

void lkv_SysPipe2() {
  const uint64_t fds = Arg(0);
  uint32_t host;
  // O_CLOEXEC, O_NONBLOCK, O_DIRECT and O_EXCL (a notification pipe) alone.
  constexpr uint32_t kPipeFlags = 02000000 | 04000 | 040000 | 0200;
  if ((ArgU32(1) & ~kPipeFlags) != 0 || lkv_TranslateOpenFlags(ArgU32(1), &host)) {
    lkv_SetSyscallResult(kLkvEinval);  // the kernel refuses a flag it does not know
    return;
  }
  // The pair is written last, after the flags and the descriptors' room.
  Create(2, [&] { return lkv_IsInGuestBounds(fds, 8) ? Host(kHostPipe2, long(fds), long(host)) : kLkvEfault; });
}

void lkv_SysSocket() {
  Create(1, [] { return Plain(kHostSocket, ArgInt(0), ArgInt(1), ArgInt(2)); });
}

void lkv_SysEpollCreate() {
  // The kernel refuses a size of zero too.
  if (ArgInt(0) <= 0) {
    lkv_SetSyscallResult(kLkvEinval);
    return;
  }
  Create(1, [] { return Plain(kHostEpollCreate1, 0); });
}

void lkv_SysEpollCreate1() { CreateWithFlags(kHostEpollCreate1, ArgU32(0)); }

void lkv_SysInotifyInit() {
  Create(1, [] { return Host(kHostInotifyInit1, 0); });
}

void lkv_SysInotifyInit1() { CreateWithFlags(kHostInotifyInit1, ArgU32(0)); }

void lkv_SysEventfd() {
  Create(1, [] { return Host(kHostEventfd2, long(ArgU32(0)), 0); });
}

void lkv_SysEventfd2() { CreateWithFlags(kHostEventfd2, long(ArgU32(0)), ArgU32(1)); }

namespace {

void Signalfd(uint32_t guest_flags) {
  const int32_t fd = ArgInt(0);
  if (Arg(2) != 8) {
    lkv_SetSyscallResult(kLkvEinval);
    return;
  }
  if (Private(fd)) {
    lkv_SetSyscallResult(kLkvEbadf);
    return;
  }
  uint64_t mask;
  if (const int32_t e = lkv_CopyFromGuest(Arg(1), &mask, 8); e != 0) {
    lkv_SetSyscallResult(e);
    return;
  }
  uint32_t host;
  if (lkv_TranslateOpenFlags(guest_flags, &host)) {
    lkv_SetSyscallResult(kLkvEinval);  // the kernel refuses a flag it does not know
    return;
  }
  if (lkv_OpenFdLimitReached(1)) {
    lkv_SetSyscallResult(kEmfile);
    return;
  }
  const long r = Host(kHostSignalfd4, fd, long(&mask), 8, long(host));
  if (IsOk(r) && fd == -1) lkv_OpenFdAdded(1);
  lkv_SetSyscallResult(r);
}

}  // namespace

void lkv_SysSignalfd() { Signalfd(0); }
void lkv_SysSignalfd4() { Signalfd(ArgU32(3)); }

void lkv_SysTimerfdCreate() { CreateWithFlags(kHostTimerfdCreate, ArgInt(0), ArgU32(1)); }

void lkv_SysMqOpen() {
  const uint64_t name = Arg(0), attr = Arg(3);
  const lkv_GuestMman& m = gLkvGuestMman;
  const bool attr_ok = attr == 0 || (m.guest_low_ <= attr && attr <= m.guest_high_ && m.guest_high_ - attr >= 64);
  if (name == 0 || !PointerInside(name) || !attr_ok) {
    lkv_SetSyscallResult(kLkvEfault);
    return;
  }
  const uint32_t flags = ToHostDropping(ArgU32(1));
  Create(1, [&] { return Host(kHostMqOpen, long(name), long(flags), long(ArgU32(2) & 0xffff), long(attr)); });
}

void lkv_SysOpenByHandleAt() {
  const int32_t mount_fd = ArgInt(0);
  // The mount descriptor is a descriptor like any other: the runtime's are not the guest's
  // to open files through. The flags are open flags and take the table.
  if (Private(mount_fd)) {
    lkv_SetSyscallResult(kLkvEbadf);
    return;
  }
  const uint32_t flags = ToHostDropping(ArgU32(2));
  Create(1, [&] { return Host(kHostOpenByHandleAt, mount_fd, long(Arg(1)), long(flags)); });
}

void lkv_SysMemfdCreate() {
  const uint64_t name = Arg(0);
  // The flags come before the name: the host tells with a name it cannot read.
  if (name != 0 && !PointerInside(name)) {
    lkv_SetSyscallResult(Host(kHostMemfdCreate, long(0xfffffffffffff000ull), long(ArgU32(1))));
    return;
  }
  Create(1, [&] { return Host(kHostMemfdCreate, long(name), long(ArgU32(1))); });
}

void lkv_SysFanotifyInit() {
  Create(1, [] { return Host(kHostFanotifyInit, long(ArgU32(0)), long(ArgU32(1))); });
}

DBG_GUEST_STATE_DUMP_ENTRY()
