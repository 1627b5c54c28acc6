#include "lkv/lkv_socket.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_fdaccount.h"
#include "lkv/lkv_fdcalls.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_guestlocks.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_hostcall.h"
#include "lkv/lkv_strace.h"
#include "lkv/lkv_vfs_vpaths.h"
#include "lkvbase/lkv_mman.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "tsp/tsp_model.h"

namespace {

constexpr const char* kSource = "lkv_syscalls";

// AArch64 numbers of the host calls made here.
enum : long {
  kHostClose = 57,
  kHostSocketpair = 199,
  kHostBind = 200,
  kHostListen = 201,
  kHostConnect = 203,
  kHostGetsockname = 204,
  kHostGetpeername = 205,
  kHostSendto = 206,
  kHostRecvfrom = 207,
  kHostSetsockopt = 208,
  kHostGetsockopt = 209,
  kHostShutdown = 210,
  kHostSendmsg = 211,
  kHostRecvmsg = 212,
  kHostAccept4 = 242,
  kHostRecvmmsg = 243,
  kHostSendmmsg = 269,
};

constexpr long kEmfile = -24;
constexpr long kEnotsock = -88;
constexpr long kEmsgsize = -90;
constexpr uint16_t kAfUnix = 1;
constexpr int32_t kSolSocket = 1;
constexpr int32_t kScmRights = 1;
constexpr int32_t kSoRcvtimeo = 20;
constexpr int32_t kSoSndtimeo = 21;
constexpr uint32_t kTimevalSize = 16;
constexpr uint32_t kCmsgHeaderSize = 16;
constexpr uint64_t kMaxMsgBytes = 0x7fffffffffffffffull;

long Host(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  return lkv_HostSyscall(nr, a, b, c, d, e, f, lkv_CurrentPollPage());
}
uint64_t Arg(int k) { return lkv_SyscallArg(k); }
int32_t ArgInt(int k) { return int32_t(lkv_SyscallArg(k)); }
bool IsOk(long r) { return !qlibc_IsSyscallError(r); }
void Result(long r) { lkv_SetSyscallResult(r); }

// A descriptor of the runtime's own: the guest may neither name nor send it.
bool Private(int32_t fd) { return fd >= 0 && lkv_IsHiFd(fd); }

// The descriptor argument of every call but socketpair; false when RAX holds EBADF.
bool GuestFd(int32_t fd) {
  if (!Private(fd)) return true;
  Result(kLkvEbadf);
  return false;
}

// The kernel's first look at a socket call's descriptor, before it reads any argument
// behind a pointer: EBADF for a descriptor that is not open (or the runtime's own),
// ENOTSOCK for one that is no socket, else 0.
constexpr uint32_t kModeTypeMask = 0170000, kModeSocket = 0140000;
constexpr long kHostFstatat = 79;
constexpr long kAtEmptyPath = 0x1000;
constexpr int32_t kMsgCmsgCompat = int32_t(0x80000000u);

long SocketFdError(int32_t fd) {
  if (Private(fd)) return kLkvEbadf;
  qlibc_KernelStat st;
  if (!IsOk(qlibc_syscall4(kHostFstatat, fd, long(""), long(&st), kAtEmptyPath))) return kLkvEbadf;
  return (st.st_mode & kModeTypeMask) == kModeSocket ? 0 : kEnotsock;
}

// The runtime's own descriptors are refused at once; false when RAX holds the error. Any
// other descriptor is left to the host when the call is good (it answers EBADF and ENOTSOCK
// itself), so a good call makes no extra host call: only a refusal of the runtime's own goes
// through Refuse, which puts the kernel's look at the descriptor first.
bool SocketFd(int32_t fd) {
  if (!Private(fd)) return true;
  Result(kLkvEbadf);
  return false;
}

// Refuses the call with e, unless the kernel would have refused its descriptor first.
void Refuse(int32_t fd, long e) {
  const long fd_error = SocketFdError(fd);
  Result(fd_error != 0 ? fd_error : e);
}

uint32_t MapHostDirToGuest(char* dir) { return uint32_t(gLkvSubstitutedFSPaths.mapHostPathToGuest(dir)); }

// connect, bind and sendto: the guest's address in host form, then call(address, length).
// connect reads the address before it asks whether the descriptor is a socket
// (address_first), the others after.
template <class Call>
void Inbound(int32_t fd, uint64_t addr, uint32_t length, bool follow, bool address_first, Call call) {
  if (!SocketFd(fd)) return;
  lkv_SockAddrIn r{};
  r.guest_length_ = length;
  r.host_length_ = length;
  r.guest_addr_ = addr;
  if (addr == 0) {
    Result(call(0L, length));
    return;
  }
  const long e = length > kLkvSockAddrMax ? kLkvEinval
                 : length == 0            ? 0
                                          : lkv_CopyFromGuest(addr, r.addr_, length);
  if (e != 0) {
    const long fd_error = SocketFdError(fd);
    if (fd_error == kLkvEbadf || (fd_error != 0 && !address_first)) return Result(fd_error);
    return Result(e);
  }
  if (length >= 2) {
    if (const long a = lkv_SockAddrToHost(&r, follow); a != 0) return Refuse(fd, a);
  }
  r.result_ = call(long(r.addr_), r.host_length_);
  Result(r.result_);
}

// The guest's 56-byte message header at guest, checked and copied: the header, its iovec
// array, the buffers and the control area must be accessible for the direction (0 or
// -14); too many iovecs or a total beyond the largest signed length give -90.
long CheckMsghdr(uint64_t guest, bool receive, lkv_GuestMsghdr* out) {
  const int32_t buffers = receive ? LKV_PROT_WRITE : LKV_PROT_READ;
  const int32_t records = receive ? LKV_PROT_READ | LKV_PROT_WRITE : LKV_PROT_READ;
  lkv_GuestMmanLock lock(kSource, __LINE__);
  lkv_GuestMman& m = gLkvGuestMman;
  if (!m.isRangeAccessibleLocked(guest, sizeof(lkv_GuestMsghdr), records)) return kLkvEfault;
  if (lkv_CopyFromGuestLocked(guest, out, sizeof(lkv_GuestMsghdr)) != 0) return kLkvEfault;
  const uint64_t n = out->iovlen_;
  if (n > kLkvMaxMsgIovecs) return kEmsgsize;
  if (n != 0 && !m.isRangeAccessibleLocked(out->iov_, n * 16, LKV_PROT_READ)) return kLkvEfault;
  const uint64_t* v = reinterpret_cast<const uint64_t*>(out->iov_);
  const long e = lkv_Guarded([&] {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (v[2 * i + 1] > kMaxMsgBytes - sum) return kEmsgsize;
      sum += v[2 * i + 1];
    }
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t base = v[2 * i], length = v[2 * i + 1];
      if (length != 0 && !m.isRangeAccessibleLocked(base, length, buffers)) return kLkvEfault;
    }
    return 0L;
  });
  if (e != 0) return e;
  if (out->control_ != 0 && out->controllen_ != 0 &&
      !m.isRangeAccessibleLocked(out->control_, out->controllen_, records))
    return kLkvEfault;
  // The kernel writes the peer's address straight into msg_name: it must be the guest's.
  if (out->name_ != 0 && out->namelen_ != 0 && !lkv_IsInGuestBounds(out->name_, out->namelen_))
    return kLkvEfault;
  return 0;
}

// Visits the SCM_RIGHTS descriptors of a control area in guest memory, as the kernel walks
// it; stops at the first header that does not fit. visit(fd) returns false to stop the
// walk. -14 when the area faults, else 0.
template <class Visit>
long ForEachPassedFd(uint64_t control, uint64_t length, Visit visit) {
  if (control == 0 || length < kCmsgHeaderSize) return 0;
  const uint8_t* c = reinterpret_cast<const uint8_t*>(control);
  return lkv_Guarded([&] {
    uint64_t off = 0;
    while (length - off >= kCmsgHeaderSize) {
      uint64_t len;
      int32_t level, type;
      __builtin_memcpy(&len, c + off, 8);
      __builtin_memcpy(&level, c + off + 8, 4);
      __builtin_memcpy(&type, c + off + 12, 4);
      if (len < kCmsgHeaderSize || len > length - off) break;
      if (level == kSolSocket && type == kScmRights) {
        for (uint64_t p = kCmsgHeaderSize; p + 4 <= len; p += 4) {
          int32_t fd;
          __builtin_memcpy(&fd, c + off + p, 4);
          if (!visit(fd)) return 0L;
        }
      }
      const uint64_t step = (len + 7) & ~uint64_t(7);
      if (step > length - off) break;
      off += step;
    }
    return 0L;
  });
}

// Sending: a runtime descriptor in SCM_RIGHTS is refused as the kernel refuses a closed one.
long CheckPassedFds(const lkv_GuestMsghdr& h) {
  bool refused = false;
  const long e = ForEachPassedFd(h.control_, h.controllen_, [&](int32_t fd) {
    refused = Private(fd);
    return !refused;
  });
  return e != 0 ? e : refused ? kLkvEbadf : 0;
}

// Receiving: the descriptors that arrived belong to the guest's count.
void CountReceivedFds(uint64_t control, uint64_t length) {
  int32_t n = 0;
  ForEachPassedFd(control, length, [&](int32_t) {
    ++n;
    return true;
  });
  if (n != 0) lkv_OpenFdAdded(n);
}

void CountReceivedFds(uint64_t guest_header) {
  lkv_GuestMsghdr h;
  if (lkv_CopyFromGuest(guest_header, &h, sizeof h) == 0) CountReceivedFds(h.control_, h.controllen_);
}

void Msg(bool receive) {
  const int32_t fd = ArgInt(0);
  const uint64_t msg = Arg(1);
  const int32_t flags = ArgInt(2);
  if ((flags & kMsgCmsgCompat) != 0) return Result(kLkvEinval);
  if (!SocketFd(fd)) return;
  lkv_GuestMsghdr h;
  long e = CheckMsghdr(msg, receive, &h);
  if (e == 0 && !receive) e = CheckPassedFds(h);
  if (e != 0) return Refuse(fd, e);
  const long r = Host(receive ? kHostRecvmsg : kHostSendmsg, fd, long(msg), flags);
  if (receive && IsOk(r)) CountReceivedFds(msg);
  Result(r);
}

void Mmsg(bool receive) {
  const int32_t fd = ArgInt(0);
  const uint64_t vec = Arg(1);
  uint32_t vlen = uint32_t(Arg(2));
  const int32_t flags = ArgInt(3);
  const uint64_t timeout = receive ? Arg(4) : 0;
  const long nr = receive ? kHostRecvmmsg : kHostSendmmsg;
  if ((flags & kMsgCmsgCompat) != 0) return Result(kLkvEinval);
  // The kernel reads the timeout and writes back what is left of it; null waits forever.
  // It reads and checks it before it looks at the descriptor.
  if (timeout != 0) {
    int64_t ts[2];
    if (!lkv_IsInGuestBounds(timeout, 16) || lkv_CopyFromGuest(timeout, ts, sizeof ts) != 0)
      return Result(kLkvEfault);
    if (ts[0] < 0 || uint64_t(ts[1]) >= 1000000000u) return Result(kLkvEinval);
  }
  if (!SocketFd(fd)) return;
  if (vlen == 0) {
    Result(Host(nr, fd, long(vec), 0, flags, long(timeout)));
    return;
  }
  if (vlen > kLkvMaxMmsgCount) vlen = kLkvMaxMmsgCount;
  lkv_GuestMmsghdr local[kLkvMaxMmsgCount];
  for (uint32_t i = 0; i < vlen; ++i) {
    const uint64_t entry = vec + uint64_t(i) * sizeof(lkv_GuestMmsghdr);
    long e = CheckMsghdr(entry, receive, &local[i].hdr_);
    if (e == 0) e = lkv_CopyFromGuest(entry + 56, &local[i].len_, 4);
    if (e == 0 && !receive) e = CheckPassedFds(local[i].hdr_);
    if (e != 0) return Refuse(fd, e);
  }
  const long r = Host(nr, fd, long(local), long(vlen), flags, long(timeout));
  if (r > 0) {
    // What the kernel writes into each entry it used: the lengths and flags of a received
    // message, the byte count of every message.
    lkv_GuestWriteLocks lock(kSource, __LINE__);
    for (long i = 0; i < r && i < long(vlen); ++i) {
      const uint64_t entry = vec + uint64_t(i) * sizeof(lkv_GuestMmsghdr);
      const lkv_GuestMmsghdr& l = local[i];
      if (receive) {
        lkv_CopyToGuestLocked(entry + 8, &l.hdr_.namelen_, 4);
        lkv_CopyToGuestLocked(entry + 40, &l.hdr_.controllen_, 8);
        lkv_CopyToGuestLocked(entry + 48, &l.hdr_.flags_, 4);
      }
      lkv_CopyToGuestLocked(entry + 56, &l.len_, 4);
    }
  }
  if (receive && r > 0)
    for (long i = 0; i < r && i < long(vlen); ++i) CountReceivedFds(local[i].hdr_.control_, local[i].hdr_.controllen_);
  Result(r);
}

// getsockname and getpeername.
void Name(long nr) {
  const int32_t fd = ArgInt(0);
  const uint64_t addr = Arg(1), length = Arg(2);
  if (!SocketFd(fd)) return;
  if (addr == 0) {
    if (length != 0 && !lkv_IsInGuestBounds(length, 4)) return Refuse(fd, kLkvEfault);
    return Result(qlibc_syscall3(nr, fd, 0, long(length)));
  }
  lkv_SockAddrOut r{};
  r.guest_length_addr_ = length;
  r.guest_addr_ = addr;
  r.host_length_ = kLkvSockAddrMax;
  r.result_ = qlibc_syscall3(nr, fd, long(r.addr_), long(&r.host_length_));
  if (IsOk(r.result_)) {
    const int64_t e = lkv_SockAddrToGuest(&r);
    if (e != 0) r.result_ = e;
  }
  Result(r.result_);
}

void Accept(int32_t fd, uint64_t addr, uint64_t length, int32_t flags) {
  if (!GuestFd(fd)) return;
  if (lkv_OpenFdLimitReached(1)) {
    Result(kEmfile);
    return;
  }
  lkv_SockAddrOut r{};
  r.guest_length_addr_ = length;
  r.guest_addr_ = addr;
  r.host_length_ = kLkvSockAddrMax;
  r.result_ = addr != 0 ? Host(kHostAccept4, fd, long(r.addr_), long(&r.host_length_), flags)
                        : Host(kHostAccept4, fd, 0, 0, flags);
  if (IsOk(r.result_)) {
    const int64_t e = addr != 0 ? lkv_SockAddrToGuest(&r) : 0;
    if (e != 0) {
      qlibc_syscall1(kHostClose, long(r.result_));
      r.result_ = e;
    } else {
      lkv_OpenFdAdded(1);
    }
  }
  Result(r.result_);
}

}  // namespace

uint32_t lkv_SockPathToGuest(char* path, lkv_SockDirMapper map) {
  const uint32_t length = uint32_t(qlibc_strlen(path));
  uint32_t slash = length;
  for (uint32_t i = 0; i < length; ++i)
    if (path[i] == '/') slash = i;
  if (slash == length) return length;
  char name[kLkvSunPathMax + 1];
  const uint32_t name_length = length - slash - 1;
  qlibc_memcpy(name, path + slash + 1, name_length + 1);
  // Room for a directory the mapping would lengthen; a result beyond sun_path keeps the
  // host's path.
  char dir[2 * kLkvSunPathMax + 2];
  qlibc_memcpy(dir, path, slash);
  dir[slash] = 0;
  uint32_t d = map(dir);
  if (d == 0) dir[d++] = '/';
  else if (dir[d - 1] != '/') dir[d++] = '/';
  if (d + name_length > kLkvSunPathMax) return length;
  qlibc_memcpy(path, dir, d);
  qlibc_memcpy(path + d, name, name_length + 1);
  return d + name_length;
}

int64_t lkv_SockAddrToHost(lkv_SockAddrIn* r, bool follow) {
  uint16_t family;
  qlibc_memcpy(&family, r->addr_, 2);
  if (!lkv_SockFamilySupported(family)) {
    lkv_StraceUnimplemented("Untested socket address family %d.\n", int(family));
    return kLkvEinval;
  }
  // Abstract names (a leading NUL) and unnamed sockets are no paths.
  if (family != kAfUnix || r->guest_length_ <= 2 || r->addr_[2] == 0) return 0;
  const uint32_t n = r->guest_length_ - 2;
  if (n > kLkvSunPathMax) return kLkvEinval;
  char guest[kLkvSunPathMax + 1];
  qlibc_memcpy(guest, r->addr_ + 2, n);
  guest[n] = 0;
  char host[kLkvSunPathMax + 1];
  const int e = gLkvSubstitutedFSPaths.getPathPrefix(guest, host, sizeof host, follow);
  if (e != 0) return e;
  const uint32_t h = uint32_t(qlibc_strlen(host));
  qlibc_memset(r->addr_ + 2, 0, kLkvSunPathMax);
  qlibc_memcpy(r->addr_ + 2, host, h);
  r->host_length_ = 2 + h;
  return 0;
}

int64_t lkv_SockAddrToGuest(lkv_SockAddrOut* r) {
  if (r->guest_length_addr_ == 0) return kLkvEfault;
  int32_t guest_length;
  if (const int32_t e = lkv_CopyFromGuest(r->guest_length_addr_, &guest_length, 4); e != 0) return e;
  if (guest_length < 0) return kLkvEinval;
  uint32_t n = r->host_length_;
  uint16_t family;
  qlibc_memcpy(&family, r->addr_, 2);
  if (n > 2 && family == kAfUnix && r->addr_[2] != 0) {
    char path[kLkvSunPathMax + 1];
    const uint32_t k = n - 2 < kLkvSunPathMax ? n - 2 : kLkvSunPathMax;
    qlibc_memcpy(path, r->addr_ + 2, k);
    path[k] = 0;
    const uint32_t p = lkv_SockPathToGuest(path, &MapHostDirToGuest);
    qlibc_memset(r->addr_ + 2, 0, kLkvSunPathMax);
    qlibc_memcpy(r->addr_ + 2, path, p);
    n = p + 3;
  }
  uint32_t copy = n < uint32_t(guest_length) ? n : uint32_t(guest_length);
  if (copy > kLkvSockAddrMax) copy = kLkvSockAddrMax;
  lkv_GuestWriteLocks lock(kSource, __LINE__);
  // Nothing to copy touches nothing, as in the kernel: a zero length is no bad pointer.
  const int32_t e = copy != 0 ? lkv_CopyToGuestLocked(r->guest_addr_, r->addr_, copy) : 0;
  if (e != 0 && r->ignore_copy_failure_ == 0) return e;
  if (!lkv_IsInGuestBounds(r->guest_length_addr_, 4) ||
      !gLkvGuestMman.isRangeAccessibleLocked(r->guest_length_addr_, 4, LKV_PROT_WRITE) ||
      lkv_CopyToGuestLocked(r->guest_length_addr_, &n, 4) != 0)
    return kLkvEfault;
  return 0;
}

void lkv_SysConnect() {
  // Interruptible: a connect that waits for its peer must give way to a guest signal.
  Inbound(ArgInt(0), Arg(1), uint32_t(Arg(2)), true, true,
          [](long a, uint32_t n) { return Host(kHostConnect, ArgInt(0), a, long(n)); });
}

void lkv_SysBind() {
  // The socket file is made by the bind: a link at its place is not followed.
  Inbound(ArgInt(0), Arg(1), uint32_t(Arg(2)), false, false,
          [](long a, uint32_t n) { return qlibc_syscall3(kHostBind, ArgInt(0), a, long(n)); });
}

void lkv_SysSendto() {
  const uint64_t buf = Arg(1), length = Arg(2);
  // The buffer's first look comes before the descriptor's, its copy after the address's.
  if (!lkv_X86AccessOk(buf, lkv_ClampRwCount(length))) return Result(kLkvEfault);
  Inbound(ArgInt(0), Arg(4), uint32_t(Arg(5)), true, false, [=](long a, uint32_t n) {
    if (length != 0 && !lkv_IsInGuestBounds(buf, length)) {
      const long fd_error = SocketFdError(ArgInt(0));
      return fd_error != 0 ? fd_error : kLkvEfault;
    }
    return Host(kHostSendto, ArgInt(0), long(buf), long(length), ArgInt(3), a, long(n));
  });
}

void lkv_SysRecvfrom() {
  const int32_t fd = ArgInt(0);
  const uint64_t buf = Arg(1), length = Arg(2), addr = Arg(4);
  if (!lkv_X86AccessOk(buf, lkv_ClampRwCount(length))) return Result(kLkvEfault);
  if (!SocketFd(fd)) return;
  if (length != 0 && !lkv_IsInGuestBounds(buf, length)) return Refuse(fd, kLkvEfault);
  lkv_SockAddrOut r{};
  r.guest_length_addr_ = Arg(5);
  r.guest_addr_ = addr;
  r.host_length_ = kLkvSockAddrMax;
  r.ignore_copy_failure_ = 1;
  const lkv_KernelWriteScope output(buf, length);
  r.result_ = addr != 0 ? Host(kHostRecvfrom, fd, long(buf), long(length), ArgInt(3), long(r.addr_),
                               long(&r.host_length_))
                        : Host(kHostRecvfrom, fd, long(buf), long(length), ArgInt(3), 0, 0);
  if (IsOk(r.result_) && addr != 0) {
    const int64_t e = lkv_SockAddrToGuest(&r);
    if (e != 0) r.result_ = e;
  }
  Result(r.result_);
}

void lkv_SysSendmsg() { Msg(false); }
void lkv_SysRecvmsg() { Msg(true); }
void lkv_SysSendmmsg() { Mmsg(false); }
void lkv_SysRecvmmsg() { Mmsg(true); }

void lkv_SysShutdown() {
  if (GuestFd(ArgInt(0))) Result(qlibc_syscall2(kHostShutdown, ArgInt(0), ArgInt(1)));
}

void lkv_SysListen() {
  if (GuestFd(ArgInt(0))) Result(qlibc_syscall2(kHostListen, ArgInt(0), ArgInt(1)));
}

void lkv_SysGetsockname() { Name(kHostGetsockname); }
void lkv_SysGetpeername() { Name(kHostGetpeername); }

void lkv_SysAccept() { Accept(ArgInt(0), Arg(1), Arg(2), 0); }
void lkv_SysAccept4() { Accept(ArgInt(0), Arg(1), Arg(2), ArgInt(3)); }

void lkv_SysSocketpair() {
  const uint64_t sv = Arg(3);
  // Unknown flags beside the type, then the two descriptors, then the vector.
  constexpr uint32_t kTypeMask = 0xf, kSockFlags = 0x80000 | 0x800;
  if ((uint32_t(Arg(1)) & ~kTypeMask & ~kSockFlags) != 0) return Result(kLkvEinval);
  if (lkv_OpenFdLimitReached(2)) {
    Result(kEmfile);
    return;
  }
  if (!lkv_IsInGuestBounds(sv, 8)) {
    Result(kLkvEfault);
    return;
  }
  const long r = qlibc_syscall4(kHostSocketpair, ArgInt(0), ArgInt(1), ArgInt(2), long(sv));
  if (IsOk(r)) lkv_OpenFdAdded(2);
  Result(r);
}

void lkv_SysSetsockopt() {
  const int32_t fd = ArgInt(0), level = ArgInt(1), name = ArgInt(2);
  const uint64_t value = Arg(3);
  const uint32_t length = uint32_t(Arg(4));
  if (!SocketFd(fd)) return;
  // Newer kernels look at the descriptor before a negative length, older ones refuse the
  // length first, and neither reads the value then: the host's kernel answers.
  if (int32_t(length) < 0) return Result(qlibc_syscall5(kHostSetsockopt, fd, level, name, 0, long(length)));
  if (level == kSolSocket && (name == kSoRcvtimeo || name == kSoSndtimeo)) {
    if (int32_t(length) < int32_t(kTimevalSize)) return Refuse(fd, kLkvEinval);
    uint8_t tv[kTimevalSize];
    if (const int32_t e = lkv_CopyFromGuest(value, tv, kTimevalSize); e != 0) return Refuse(fd, e);
    Result(qlibc_syscall5(kHostSetsockopt, fd, level, name, long(tv), kTimevalSize));
    return;
  }
  if (value != 0 && length != 0 && !lkv_IsInGuestBounds(value, length)) return Refuse(fd, kLkvEfault);
  Result(qlibc_syscall5(kHostSetsockopt, fd, level, name, long(value), long(length)));
}

void lkv_SysGetsockopt() {
  const int32_t fd = ArgInt(0);
  const uint64_t value = Arg(3), length = Arg(4);
  if (!SocketFd(fd)) return;
  // The kernel reads the length word, then writes up to that many bytes: both must lie in
  // the guest's memory.
  int32_t n = 0;
  if (length != 0 && lkv_CopyFromGuest(length, &n, 4) != 0) return Refuse(fd, kLkvEfault);
  if (value != 0 && n > 0 && !lkv_IsInGuestBounds(value, uint32_t(n))) return Refuse(fd, kLkvEfault);
  Result(qlibc_syscall5(kHostGetsockopt, fd, ArgInt(1), ArgInt(2), long(value), long(length)));
}
