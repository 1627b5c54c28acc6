#include "lkv/lkv_xlatcalls.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_fdaccount.h"
#include "lkv/lkv_fdcalls.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_hostcall.h"
#include "lkv/lkv_signals.h"
#include "lkv/lkv_vfs_vpaths.h"
#include "lkvbase/lkv_mman.h"
#include "msem/msem_context.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "trap/trap_signal.h"
#include "tsp/tsp_model.h"

bool gLkvRuntimeVirtualTimer = false;

lkv_VirtualTimer* lkv_ThreadVirtualTimer() {
  return reinterpret_cast<lkv_VirtualTimer*>(lkv_CurrentSignalState()->vtimer_);
}
uint8_t* lkv_ThreadVirtualTimerArmed() { return &lkv_CurrentSignalState()->vtimer_armed_; }

namespace {

// AArch64 numbers of the host calls made here.
enum : long {
  kHostIoSetup = 0, kHostIoDestroy = 1, kHostSetxattr = 5, kHostLsetxattr = 6, kHostGetxattr = 8,
  kHostLgetxattr = 9, kHostListxattr = 11, kHostLlistxattr = 12, kHostRemovexattr = 14,
  kHostLremovexattr = 15, kHostEpollCtl = 21, kHostInotifyAddWatch = 27, kHostSendfile = 71,
  kHostSplice = 76, kHostWaitid = 95, kHostFutex = 98, kHostGetitimer = 102, kHostSetitimer = 103,
  kHostTimerCreate = 107, kHostPtrace = 117, kHostSysinfo = 179, kHostMremap = 216,
  kHostKeyctl = 219, kHostSwapon = 224, kHostSwapoff = 225, kHostMincore = 232, kHostMbind = 235,
  kHostGetMempolicy = 236, kHostSetMempolicy = 237, kHostMovePages = 239, kHostBpf = 280,
  kHostCopyFileRange = 285,
};

constexpr long kEnosys = -38, kEmfile = -24;
constexpr int kItimerReal = 0, kItimerVirtual = 1;

bool Failed(long r) { return r < 0 && r >= -4095; }
uint64_t Arg(int k) { return lkv_SyscallArg(k); }
long ArgInt(int k) { return long(int32_t(lkv_SyscallArg(k))); }
uint64_t ArgUnsigned(int k) { return uint32_t(lkv_SyscallArg(k)); }

long Host(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  return lkv_HostSyscall(nr, a, b, c, d, e, f, lkv_CurrentPollPage());
}
long Plain(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  return qlibc_syscall6(nr, a, b, c, d, e, f);
}

// A pointer no kernel can use (above every user address space): given in place of a guest
// pointer outside the guest's memory, the host makes the checks the kernel makes before it
// touches the pointer and then fails the call there, as the x86-64 kernel would have.
constexpr long kUnreadable = long(0xfffffffffffff000ull);

// Guards on guest arguments: a private descriptor is EBADF, memory outside the guest's
// bounds EFAULT.
bool FdOk(uint64_t fd) { return !lkv_IsHiFd(int32_t(fd)); }
// Whether the descriptor is open (F_GETFD on the host).
bool FdOpen(uint64_t fd) { return qlibc_syscall2(25, long(int32_t(fd)), 1) >= 0; }
bool ObjectOk(uint64_t p, uint64_t n, bool nullOk) { return (nullOk && p == 0) || lkv_IsInGuestBounds(p, n); }
bool StringOk(uint64_t p) {
  const lkv_GuestMman& m = gLkvGuestMman;
  return m.guest_low_ <= p && p < m.guest_high_;
}

// A guest value box of n bytes: copied in before the host call, out after a success.
template <uint32_t N>
struct Box {
  uint64_t guest;
  alignas(8) uint8_t value[N];
  // false with the copy's error in *r.
  bool in(uint64_t g, long* r) {
    guest = g;
    if (g == 0) return true;
    const int32_t c = lkv_CopyFromGuest(g, value, N);
    if (c != 0) *r = c;
    return c == 0;
  }
  void out(uint64_t g) { guest = g; }
  long host() const { return guest == 0 ? 0 : long(value); }
  // The result after writing back on success.
  long back(long r) const {
    if (guest == 0 || Failed(r)) return r;
    const int32_t c = lkv_CopyToGuest(guest, value, N);
    return c != 0 ? c : r;
  }
};

// The guest path at argument k mapped to the host path that serves it; 0 or -errno.
long HostPath(int k, bool follow, char* host) {
  char guest[kLkvPathMax];
  const int32_t n = lkv_CopyPathFromGuest(Arg(k), guest);
  if (n < 0) return n;
  return gLkvSubstitutedFSPaths.getPathPrefix(guest, host, kLkvPathMax, follow);
}

long Xattr(long nr, bool follow, bool checkName, bool nameNullOk, int bufArg, int lenArg, bool flags) {
  char path[kLkvPathMax];
  if (const long r = HostPath(0, follow, path); r != 0) return r;
  if (checkName && !(nameNullOk && Arg(1) == 0) && !StringOk(Arg(1))) return kLkvEfault;
  if (bufArg >= 0 && Arg(lenArg) != 0 && !ObjectOk(Arg(bufArg), Arg(lenArg), false)) return kLkvEfault;
  if (bufArg < 0) return Host(nr, long(path), long(Arg(1)));
  if (!checkName) return Host(nr, long(path), long(Arg(1)), long(Arg(2)));
  return Host(nr, long(path), long(Arg(1)), long(Arg(2)), long(Arg(3)), flags ? ArgInt(4) : 0);
}

// The node mask of the memory-policy calls is maxnode bits long; the kernel reads or writes
// that many (rounded up to whole words, refused above a page).
long NodeMaskGuard(uint64_t mask, uint64_t maxnode) {
  if (mask == 0) return 0;
  const uint64_t bytes = maxnode > 4096 * 8 ? 4096 + 8 : (maxnode + 63) / 64 * 8;
  return lkv_IsInGuestBounds(mask, bytes) ? 0 : kLkvEfault;
}

long OffsetTransfer(long nr, int inArg, int outArg) {
  long r = 0;
  Box<8> in, out;
  if (!in.in(Arg(inArg), &r) || !out.in(Arg(outArg), &r)) return r;
  r = Host(nr, ArgInt(0), in.host(), ArgInt(2), out.host(), long(Arg(4)), long(ArgUnsigned(5)));
  r = in.back(r);
  return out.back(r);
}

}  // namespace

extern "C" {

void lkv_SysGetitimer() {
  const long which = ArgInt(0);
  if (which == kItimerVirtual && gLkvRuntimeVirtualTimer)
    return lkv_SetSyscallResult(lkv_CopyToGuest(Arg(1), lkv_ThreadVirtualTimer(), sizeof(lkv_VirtualTimer)));
  lkv_VirtualTimer v{};
  const long r = Plain(kHostGetitimer, which, long(&v));
  if (Failed(r)) return lkv_SetSyscallResult(r);
  const int32_t c = lkv_CopyToGuest(Arg(1), &v, sizeof v);
  lkv_SetSyscallResult(c != 0 ? c : r);
}

void lkv_SysSetitimer() {
  const long which = ArgInt(0);
  lkv_VirtualTimer nv{}, old{};
  if (Arg(1) != 0) {
    const int32_t c = lkv_CopyFromGuest(Arg(1), &nv, sizeof nv);
    if (c != 0) return lkv_SetSyscallResult(c);
  }
  uint64_t mask;
  if (which == kItimerVirtual && gLkvRuntimeVirtualTimer) {
    trap_BlockAllSignals(&mask);
    lkv_VirtualTimer* t = lkv_ThreadVirtualTimer();
    old = *t;
    *t = nv;
    *lkv_ThreadVirtualTimerArmed() = (nv.value_sec_ | nv.value_usec_) != 0;
    const int32_t c = Arg(2) != 0 ? lkv_CopyToGuest(Arg(2), &old, sizeof old) : 0;
    trap_RestoreSignalMask(mask);
    return lkv_SetSyscallResult(c);
  }
  trap_BlockAllSignals(&mask);
  long r = Plain(kHostSetitimer, which, long(&nv), long(&old));
  if (!Failed(r) && Arg(2) != 0) {
    const int32_t c = lkv_CopyToGuest(Arg(2), &old, sizeof old);
    if (c != 0) r = c;
  }
  trap_RestoreSignalMask(mask);
  lkv_SetSyscallResult(r);
}

void lkv_SysAlarm() {
  lkv_VirtualTimer nv{0, 0, ArgUnsigned(0), 0}, old{};
  const long r = Plain(kHostSetitimer, kItimerReal, long(&nv), long(&old));
  if (Failed(r)) return lkv_SetSyscallResult(r);
  if (old.value_sec_ == 0) return lkv_SetSyscallResult(old.value_usec_ != 0 ? 1 : 0);
  lkv_SetSyscallResult(long(old.value_sec_ + (old.value_usec_ > 499999 ? 1 : 0)));
}

void lkv_SysEpollCtl() {
  if (!FdOk(Arg(0)) || !FdOk(Arg(2))) return lkv_SetSyscallResult(kLkvEbadf);
  const long op = ArgInt(1);
  constexpr long kEpollCtlDel = 2;
  if (op == kEpollCtlDel) return lkv_SetSyscallResult(Host(kHostEpollCtl, ArgInt(0), op, ArgInt(2), 0));
  uint8_t guest[12];
  const int32_t c = lkv_CopyFromGuest(Arg(3), guest, sizeof guest);
  if (c != 0) return lkv_SetSyscallResult(c);
  alignas(8) uint8_t host[16] = {};
  qlibc_memcpy(host, guest, 4);
  qlibc_memcpy(host + 8, guest + 4, 8);
  lkv_SetSyscallResult(Host(kHostEpollCtl, ArgInt(0), op, ArgInt(2), long(host)));
}

void lkv_SysTimerCreate() {
  long r = 0;
  Box<64> guest;
  if (!guest.in(Arg(1), &r)) return lkv_SetSyscallResult(r);
  // The clock comes before the timer's number is written: the host answers with a place it
  // cannot write (a timer it made for that is gone again).
  if (!ObjectOk(Arg(2), 4, false)) {
    const long first = Plain(kHostTimerCreate, ArgInt(0), 0, kUnreadable);
    return lkv_SetSyscallResult(first == kLkvEfault || first >= 0 ? kLkvEfault : first);
  }
  alignas(8) uint8_t host[64] = {};
  if (Arg(1) != 0) {
    qlibc_memcpy(host, guest.value, 8);
    int32_t sig, hostSig = 0, notify;
    qlibc_memcpy(&sig, guest.value + 8, 4);
    lkv_ConvertSignalNumber(sig, &hostSig);
    qlibc_memcpy(host + 8, &hostSig, 4);
    qlibc_memcpy(&notify, guest.value + 12, 4);
    qlibc_memcpy(host + 12, &notify, 4);
    const uint32_t unionBytes = notify == 0 || notify == 1 ? 48 : notify == 2 ? 16 : notify == 4 ? 4 : 0;
    qlibc_memcpy(host + 16, guest.value + 16, unionBytes);
  }
  lkv_SetSyscallResult(Host(kHostTimerCreate, ArgInt(0), Arg(1) != 0 ? long(host) : 0, long(Arg(2))));
}

void lkv_SysSysinfo() {
  struct Info {
    uint64_t uptime, loads[3], totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    uint16_t procs, pad1[3];
    uint64_t totalhigh, freehigh;
    uint32_t mem_unit, pad2;
  };
  static_assert(sizeof(Info) == 112);
  Info h{}, g{};
  const long r = Host(kHostSysinfo, long(&h));
  if (Failed(r)) return lkv_SetSyscallResult(r);
  g.uptime = h.uptime;
  for (int i = 0; i < 3; ++i) g.loads[i] = h.loads[i];
  g.totalram = h.totalram;
  g.freeram = h.freeram;
  g.sharedram = h.sharedram;
  g.bufferram = h.bufferram;
  g.totalswap = h.totalswap;
  g.freeswap = h.freeswap;
  g.procs = h.procs;
  g.totalhigh = h.totalhigh;
  g.freehigh = h.freehigh;
  g.mem_unit = h.mem_unit;
  lkv_SetSyscallResult(lkv_CopyToGuest(Arg(0), &g, sizeof g));
}

void lkv_SysWaitid() {
  // The kernel waits first; then it writes the usage of a child it found, and then it
  // checks the record's place, even when the wait failed.
  const uint64_t info = Arg(2), usage = Arg(4);
  const bool usage_ok = ObjectOk(usage, 144, true);
  uint8_t host[128] = {};
  long r = Host(kHostWaitid, ArgInt(0), ArgInt(1), long(host), ArgInt(3), usage_ok ? long(usage) : 0);
  int32_t signo;
  __builtin_memcpy(&signo, host, 4);
  if (!Failed(r) && signo != 0 && !usage_ok) return lkv_SetSyscallResult(kLkvEfault);
  // The record is written whatever the wait gave, a failure included.
  if (info != 0) {
    uint8_t guest[128];
    lkv_ConvertSiginfoToGuest(host, guest);
    const int32_t c = lkv_CopyToGuest(Arg(2), guest, sizeof guest);
    if (c != 0) r = c;
  }
  lkv_SetSyscallResult(r);
}

void lkv_SysPtrace() {
  const long request = ArgInt(0), pid = ArgInt(1);
  switch (request) {
    case 0: case 8: case 16: case 17:
      return lkv_SetSyscallResult(Plain(kHostPtrace, request, pid, 0, 0));
    case 2: case 5:
      return lkv_SetSyscallResult(Plain(kHostPtrace, request, pid, long(Arg(2)), long(Arg(3))));
    case 7: {
      int32_t sig = 0;
      if (Arg(3) != 0) lkv_ConvertSignalNumber(int32_t(Arg(3)), &sig);
      return lkv_SetSyscallResult(Plain(kHostPtrace, request, pid, 0, sig));
    }
    default:
      qlog_Print("[Pid %d] Unsupported ptrace request number %d, tracee pid = %d.\n",
                 int(qlibc_syscall0(QLIBC_SYS_getpid)), int(request), int(pid));
      lkv_SetSyscallResult(kEnosys);
  }
}

// A node mask outside the guest's memory: the host answers with a mask it cannot read
// either, after the checks the kernel makes first (flags, mode, mask length).
void lkv_SysMbind() {
  if (NodeMaskGuard(Arg(3), Arg(4)) != 0)
    return lkv_SetSyscallResult(Host(kHostMbind, long(Arg(0)), long(Arg(1)), ArgInt(2), kUnreadable,
                                     long(Arg(4)), long(ArgUnsigned(5))));
  lkv_SetSyscallResult(Host(kHostMbind, long(Arg(0)), long(Arg(1)), ArgInt(2), long(Arg(3)), long(Arg(4)),
                            long(ArgUnsigned(5))));
}

void lkv_SysSetMempolicy() {
  if (NodeMaskGuard(Arg(1), Arg(2)) != 0)
    return lkv_SetSyscallResult(Host(kHostSetMempolicy, ArgInt(0), kUnreadable, long(Arg(2))));
  lkv_SetSyscallResult(Host(kHostSetMempolicy, ArgInt(0), long(Arg(1)), long(Arg(2))));
}

void lkv_SysGetMempolicy() {
  // The kernel writes both results last: an output outside the guest's memory is one the
  // host cannot write either.
  const long policy = ObjectOk(Arg(0), 4, true) ? long(Arg(0)) : kUnreadable;
  const long mask = NodeMaskGuard(Arg(1), Arg(2)) == 0 ? long(Arg(1)) : kUnreadable;
  lkv_SetSyscallResult(Host(kHostGetMempolicy, policy, mask, long(Arg(2)), long(Arg(3)), long(Arg(4))));
}

void lkv_SysSplice() {
  // The kernel's first two answers, before it looks at a descriptor or an offset: nothing
  // to move, then a flag it does not know (SPLICE_F_MOVE, NONBLOCK, MORE and GIFT).
  if (Arg(4) == 0) return lkv_SetSyscallResult(0);
  if ((ArgUnsigned(5) & ~0xfu) != 0) return lkv_SetSyscallResult(kLkvEinval);
  if (!FdOk(Arg(0)) || !FdOk(Arg(2)) || !FdOpen(Arg(0)) || !FdOpen(Arg(2)))
    return lkv_SetSyscallResult(kLkvEbadf);
  lkv_SetSyscallResult(OffsetTransfer(kHostSplice, 1, 3));
}

void lkv_SysCopyFileRange() {
  // Both descriptors are looked up before the offsets are read.
  if (!FdOk(Arg(0)) || !FdOk(Arg(2)) || !FdOpen(Arg(0)) || !FdOpen(Arg(2)))
    return lkv_SetSyscallResult(kLkvEbadf);
  lkv_SetSyscallResult(OffsetTransfer(kHostCopyFileRange, 1, 3));
}

void lkv_SysSendfile() {
  if (!FdOk(Arg(0)) || !FdOk(Arg(1))) return lkv_SetSyscallResult(kLkvEbadf);
  long r = 0;
  Box<8> offset;
  if (!offset.in(Arg(2), &r)) return lkv_SetSyscallResult(r);
  r = Host(kHostSendfile, ArgInt(0), ArgInt(1), offset.host(), long(Arg(3)));
  lkv_SetSyscallResult(offset.back(r));
}

void lkv_SysFutex() {
  const long op = ArgInt(1);
  const long cmd = op & ~(128 | 256);
  const bool timeout = cmd == 0 || cmd == 6 || cmd == 9 || cmd == 11;
  const bool needsUaddr2 = cmd == 3 || cmd == 4 || cmd == 5 || cmd == 11 || cmd == 12;
  const bool uaddr_ok = ObjectOk(Arg(0), 4, false);
  const bool timeout_ok = !timeout || ObjectOk(Arg(3), 16, true);
  const bool uaddr2_ok = !needsUaddr2 || ObjectOk(Arg(4), 4, false);
  if (!uaddr_ok || !timeout_ok || !uaddr2_ok) {
    // The operation, the timeout's value and a word's alignment come before a word is
    // read: the host answers with the failing pointers made unreadable (their alignment
    // kept), which it cannot wait on.
    auto unreadable = [](uint64_t p) { return kUnreadable + long(p & 0xfff); };
    return lkv_SetSyscallResult(Host(kHostFutex, uaddr_ok ? long(Arg(0)) : unreadable(Arg(0)), op, ArgInt(2),
                                     timeout_ok ? long(Arg(3)) : kUnreadable,
                                     uaddr2_ok ? long(Arg(4)) : unreadable(Arg(4)), ArgInt(5)));
  }
  lkv_SetSyscallResult(Host(kHostFutex, long(Arg(0)), op, ArgInt(2), long(Arg(3)), long(Arg(4)), ArgInt(5)));
}

void lkv_SysMovePages() {
  const uint64_t count = Arg(1);
  const bool ok = count < (1ull << 40) && lkv_IsGuestRangeAccessible(Arg(2), count * 8, LKV_PROT_READ) &&
                  (Arg(3) == 0 || lkv_IsGuestRangeAccessible(Arg(3), count * 4, LKV_PROT_READ)) &&
                  lkv_IsGuestRangeAccessible(Arg(4), count * 4, LKV_PROT_WRITE);
  // The flags, the right to move and the process come before the arrays: the host answers
  // with arrays it cannot read.
  if (!ok)
    return lkv_SetSyscallResult(Host(kHostMovePages, ArgInt(0), long(count), kUnreadable,
                                     Arg(3) == 0 ? 0 : kUnreadable, kUnreadable, ArgInt(5)));
  lkv_SetSyscallResult(Host(kHostMovePages, ArgInt(0), long(count), long(Arg(2)), long(Arg(3)), long(Arg(4)), ArgInt(5)));
}

void lkv_SysMincore() {
  const uint64_t start = Arg(0), length = Arg(1);
  // The kernel's first checks: the start's alignment, the range below the user limit, then
  // the vector's.
  if ((start & 4095) != 0) return lkv_SetSyscallResult(kLkvEinval);
  if (!lkv_X86AccessOk(start, length)) return lkv_SetSyscallResult(kLkvEnomem);
  if (!lkv_X86AccessOk(Arg(2), (length >> 12) + ((length & 4095) != 0)))
    return lkv_SetSyscallResult(kLkvEfault);
  // An unmapped start is found before the vector is written.
  if (length > ~0ull - 4095 || !lkv_IsGuestRangeAccessible(Arg(2), (length + 4095) / 4096, LKV_PROT_WRITE))
    return lkv_SetSyscallResult(length != 0 && !lkv_IsGuestRangeAccessible(start, 1, 0) ? kLkvEnomem : kLkvEfault);
  lkv_SetSyscallResult(Plain(kHostMincore, long(Arg(0)), long(length), long(Arg(2))));
}

void lkv_SysSetxattr() { lkv_SetSyscallResult(Xattr(kHostSetxattr, true, true, false, 2, 3, true)); }
void lkv_SysLsetxattr() { lkv_SetSyscallResult(Xattr(kHostLsetxattr, false, true, false, 2, 3, true)); }
void lkv_SysGetxattr() { lkv_SetSyscallResult(Xattr(kHostGetxattr, true, true, false, 2, 3, false)); }
void lkv_SysLgetxattr() { lkv_SetSyscallResult(Xattr(kHostLgetxattr, false, true, false, 2, 3, false)); }
void lkv_SysListxattr() { lkv_SetSyscallResult(Xattr(kHostListxattr, true, false, false, 1, 2, false)); }
void lkv_SysLlistxattr() { lkv_SetSyscallResult(Xattr(kHostLlistxattr, false, false, false, 1, 2, false)); }
void lkv_SysRemovexattr() { lkv_SetSyscallResult(Xattr(kHostRemovexattr, true, true, false, -1, 0, false)); }
void lkv_SysLremovexattr() { lkv_SetSyscallResult(Xattr(kHostLremovexattr, false, true, true, -1, 0, false)); }

void lkv_SysInotifyAddWatch() {
  if (!FdOk(Arg(0))) return lkv_SetSyscallResult(kLkvEbadf);
  char path[kLkvPathMax];
  // The mask and the descriptor come before the path: the host tells with a path it cannot
  // read.
  if (const long r = HostPath(1, true, path); r != 0) {
    const long first = Plain(kHostInotifyAddWatch, ArgInt(0), long(0xfffffffffffff000ull), long(ArgUnsigned(2)));
    return lkv_SetSyscallResult(first == kLkvEfault ? r : first);
  }
  lkv_SetSyscallResult(Host(kHostInotifyAddWatch, ArgInt(0), long(path), long(ArgUnsigned(2))));
}

// The flags and the capability come before the path: the host tells with a path it cannot
// read, which fails there at once.

void lkv_SysSwapon() {
  char path[kLkvPathMax];
  const long first = Plain(kHostSwapon, kUnreadable, ArgInt(1));
  if (first != kLkvEfault) return lkv_SetSyscallResult(first);
  if (const long r = HostPath(0, true, path); r != 0) return lkv_SetSyscallResult(r);
  lkv_SetSyscallResult(Host(kHostSwapon, long(path), ArgInt(1)));
}

void lkv_SysSwapoff() {
  char path[kLkvPathMax];
  const long first = Plain(kHostSwapoff, kUnreadable);
  if (first != kLkvEfault) return lkv_SetSyscallResult(first);
  if (const long r = HostPath(0, true, path); r != 0) return lkv_SetSyscallResult(r);
  lkv_SetSyscallResult(Host(kHostSwapoff, long(path)));
}

void lkv_SysKeyctl() {
  const long op = ArgInt(0);
  constexpr long kInstantiateIov = 20, kDhCompute = 23;
  // An operation the kernel does not know is EOPNOTSUPP; 32 (watching a key) is the host's.
  constexpr long kEopnotsupp = -95;
  if (op < 0 || op > 32) return lkv_SetSyscallResult(kEopnotsupp);
  if (op == kInstantiateIov) {
    const uint64_t iov = Arg(2), count = Arg(3);
    if (count > 1024) return lkv_SetSyscallResult(kLkvEinval);
    if (count != 0) {
      if (!lkv_IsGuestRangeAccessible(iov, count * 16, LKV_PROT_READ)) return lkv_SetSyscallResult(kLkvEfault);
      const auto* v = reinterpret_cast<const uint64_t*>(iov);
      uint64_t sum = 0;
      for (uint64_t i = 0; i < count; ++i) {
        if (v[2 * i + 1] > 0x7fffffffffffffffull - sum) return lkv_SetSyscallResult(kLkvEinval);
        sum += v[2 * i + 1];
      }
      for (uint64_t i = 0; i < count; ++i)
        if (v[2 * i + 1] != 0 && !lkv_IsGuestRangeAccessible(v[2 * i], v[2 * i + 1], LKV_PROT_READ | LKV_PROT_WRITE))
          return lkv_SetSyscallResult(kLkvEfault);
    }
  }
  if (op == kDhCompute) {
    uint8_t params[56];
    const int32_t c = lkv_CopyFromGuest(Arg(4), params, sizeof params);
    if (c != 0) return lkv_SetSyscallResult(c);
    return lkv_SetSyscallResult(Plain(kHostKeyctl, op, long(Arg(1)), long(Arg(2)), long(Arg(3)), long(params)));
  }
  lkv_SetSyscallResult(Plain(kHostKeyctl, op, long(Arg(1)), long(Arg(2)), long(Arg(3)), long(Arg(4))));
}

void lkv_SysIoSetup() {
  lkv_GuestMman& m = gLkvGuestMman;
  tsp_AcquireLock(&gAplTCRemoveLock, "lkv_xlatcalls", __LINE__);
  tsp_AcquireLock(&gAplGuestMmanLock, "lkv_xlatcalls", __LINE__);
  long r = 0;
  uint64_t id = 0, ctx = 0;
  auto destroy = [&](long e) {
    Plain(kHostIoDestroy, long(ctx));
    return e;
  };
  r = lkv_ReadGuestU64(Arg(1), &id);
  if (r == 0 && id != 0) r = kLkvEinval;
  if (r == 0) {
    r = Plain(kHostIoSetup, ArgInt(0), long(&ctx));
    if (!Failed(r)) {
      r = 0;
      uint64_t size = m.getHostMappingSize(ctx);
      const uint64_t floor = m.guest_low_ > m.mmap_min_addr_rounded_ ? m.guest_low_ : m.mmap_min_addr_rounded_;
      size = (size + 4095) & ~4095ull;
      uint64_t at = 0;
      if (size == 0) r = destroy(kLkvEfault);
      else if (size > m.guest_high_ - floor || (at = m.findFreeAreaTopDown(size)) == kLkvAllOnes || at == 0)
        r = destroy(kLkvEnomem);
      else if (Failed(Plain(kHostMremap, long(ctx), long(size), long(size), 3, long(at)))) r = destroy(kLkvEfault);
      else {
        m.addMapping(at, size, LKV_PROT_READ | LKV_PROT_WRITE, LKV_MAP_SHARED | LKV_MAP_ANONYMOUS, &m.anon_file_info_, 0, -1);
        r = lkv_CopyToGuestLocked(Arg(1), &at, 8) != 0 ? kLkvEfault : 0;
      }
    }
  }
  tsp_ReleaseLock(&gAplGuestMmanLock);
  tsp_ReleaseLock(&gAplTCRemoveLock);
  lkv_SetSyscallResult(r);
}

void lkv_SysIoDestroy() {
  lkv_GuestMman& m = gLkvGuestMman;
  tsp_AcquireLock(&gAplGuestMmanLock, "lkv_xlatcalls", __LINE__);
  const uint64_t ctx = Arg(0);
  // A context is the start of the ring io_setup mapped for the guest: any other value is
  // refused before the host's mapping list (slow to read) is consulted.
  const lkv_Vma* rec = m.findVmaContaining(ctx);
  const uint64_t size = rec == nullptr || rec->start != ctx ? 0 : (m.getHostMappingSize(ctx) + 4095) & ~4095ull;
  long r = kLkvEinval;
  if (size != 0) {
    r = Plain(kHostIoDestroy, long(ctx));
    if (!Failed(r)) {
      m.unmapRange(ctx, size);
      r = 0;
    }
  }
  tsp_ReleaseLock(&gAplGuestMmanLock);
  lkv_SetSyscallResult(r);
}

void lkv_SysBpf() {
  // An attribute block outside the guest's memory, or larger than the kernel takes, is
  // handed over as one no process can read. Newer kernels look at the size and read the
  // block before they ask whether the caller may use the call at all, older ones ask
  // first: the host's kernel answers in its own order.
  constexpr uint32_t kPageSize = 4096;
  if (ArgUnsigned(2) > kPageSize ||
      (ArgUnsigned(2) != 0 && !lkv_IsGuestRangeAccessible(Arg(1), ArgUnsigned(2), LKV_PROT_READ))) {
    const long r = Host(kHostBpf, ArgInt(0), kUnreadable, long(ArgUnsigned(2)));
    return lkv_SetSyscallResult(r >= 0 ? kLkvEfault : r);
  }
  const long attr = ObjectOk(Arg(1), 48, false) ? long(Arg(1)) : kUnreadable;
  const long cmd = ArgInt(0);
  const bool creates = cmd == 0 || cmd == 5;
  if (creates && lkv_OpenFdLimitReached(1)) return lkv_SetSyscallResult(kEmfile);
  const long r = Host(kHostBpf, cmd, attr, long(ArgUnsigned(2)));
  if (creates && !Failed(r)) lkv_OpenFdAdded(1);
  lkv_SetSyscallResult(r);
}

}  // extern "C"
