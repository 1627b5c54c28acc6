#include "lkv/lkv_iocalls.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_fdaccount.h"
#include "lkv/lkv_fdcalls.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_guestlocks.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_hostcall.h"
#include "lkvbase/lkv_mman.h"
#include "msem/msem_dumpentry.h"
#include "qlibc/qlibc_sys.h"
#include "tp/tp_real.h"
#include "tsp/tsp_model.h"

namespace {

constexpr const char* kSource = "lkv_syscalls";

// AArch64 numbers of the host calls made here.
enum : long {
  kHostEpollPwait = 22,
  kHostFcntl = 25,
  kHostReadv = 65,
  kHostWritev = 66,
  kHostPreadv = 69,
  kHostPwritev = 70,
  kHostPselect6 = 72,
  kHostPpoll = 73,
  kHostVmsplice = 75,
  kHostGettimeofday = 169,
  kHostIoSubmit = 2,
  kHostPrlimit64 = 261,
  kHostProcessVmReadv = 270,
  kHostProcessVmWritev = 271,
  kHostPreadv2 = 286,
  kHostPwritev2 = 287,
};

constexpr uint64_t kMaxIovecs = 1024;
constexpr uint64_t kMaxRwSum = 0x7fffffffffffffffull;
constexpr int16_t kPollNval = 0x20;
constexpr uint32_t kSelectStackBytes = 65536;
constexpr int kMaxEpollEvents = 1000;
constexpr long kFGetfd = 1;
constexpr long kMaxAioSubmit = 1000;

long Host(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  return lkv_HostSyscall(nr, a, b, c, d, e, f, lkv_CurrentPollPage());
}
uint64_t Arg(int k) { return lkv_SyscallArg(k); }
int32_t ArgInt(int k) { return int32_t(lkv_SyscallArg(k)); }
bool IsOk(long r) { return !qlibc_IsSyscallError(r); }
bool Private(int32_t fd) { return fd >= 0 && lkv_IsHiFd(fd); }

struct Iovec {
  uint64_t base;
  uint64_t length;
};

// The descriptor guard and the vector check of the vector calls. The kernel reads the
// count as 32 bits; a count of 0 or beyond 1024 goes to the host, which answers it without
// reading any vector (0, or EBADF for a descriptor that is not open; EINVAL). prot() gives
// the buffers' protection, or an errno. False when RAX holds a refusal.
template <class Prot>
bool VectorCallAllowed(int32_t fd, uint64_t iov, uint32_t count, Prot prot) {
  long e = Private(fd) ? kLkvEbadf : 0;
  if (e == 0 && count != 0 && count <= kMaxIovecs) {
    const long p = prot();
    e = p < 0 ? p : lkv_CheckIovecs(iov, count, int32_t(p));
  }
  if (e != 0) lkv_SetSyscallResult(e);
  return e == 0;
}

// The buffers the kernel fills (see lkv_KernelWriteScope).
void PrepareIovecWrites(lkv_KernelWriteScope& scope, uint64_t iov, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    Iovec e;
    if (lkv_CopyFromGuest(iov + uint64_t(i) * sizeof(Iovec), &e, sizeof(e)) != 0) return;
    scope.add(e.base, e.length);
  }
}

void lkv_IovecCallCommon(long host_nr, int32_t prot, bool v2) {
  const int32_t fd = ArgInt(0);
  const uint64_t iov = Arg(1);
  const uint32_t count = uint32_t(Arg(2));
  // The kernel judges the descriptor, its mode and the position before the vector: when
  // the vector would be refused, the same call without one (nothing is read or written)
  // tells whether they are refused first.
  if (Private(fd)) return lkv_SetSyscallResult(kLkvEbadf);
  // Whether the kernel reads a count with bits above 32 whole (and refuses it) or as 32 bits
  // depends on its version: the host's answer to the call without a vector tells. Refused
  // or judged without reading the vector (a count of 0 in 32 bits), that is the answer; a
  // fault on the missing vector means the 32-bit count is what it reads.
  if (Arg(2) > 0xffffffffu) {
    const long r = Host(host_nr, fd, 0, long(Arg(2)), long(Arg(3)), long(Arg(4)), v2 ? long(Arg(5)) : 0);
    if (r != kLkvEfault) return lkv_SetSyscallResult(r);
  }
  auto refused_first = [&] {
    const long r = Host(host_nr, fd, 0, 0, long(Arg(3)), long(Arg(4)), v2 ? long(Arg(5)) : 0);
    return r < 0 ? r : 0L;
  };
  if (count > kMaxIovecs) {
    const long first = refused_first();
    return lkv_SetSyscallResult(first != 0 ? first : kLkvEinval);
  }
  if (count != 0) {
    if (const long e = lkv_CheckIovecs(iov, count, prot); e != 0) {
      const long first = refused_first();
      return lkv_SetSyscallResult(first != 0 ? first : e);
    }
  }
  lkv_KernelWriteScope outputs;
  if (prot == LKV_PROT_WRITE) PrepareIovecWrites(outputs, iov, count);
  lkv_SetSyscallResult(Host(host_nr, fd, long(iov), long(count), long(Arg(3)), long(Arg(4)),
                            v2 ? long(Arg(5)) : 0));
}

void lkv_ProcessVmCommon(long host_nr, int32_t local_prot) {
  // The kernel reads the local count as 32 bits, the remote one whole.
  const uint64_t liov = Arg(1), lcount = uint32_t(Arg(2)), riov = Arg(3), rcount = Arg(4);
  long e = 0;
  if (lcount > kMaxIovecs) e = kLkvEinval;
  else if (lcount != 0) e = lkv_CheckIovecs(liov, lcount, local_prot);
  if (e == 0 && rcount > kMaxIovecs) e = kLkvEinval;
  // The remote buffers are another process's: only the guest bounds say anything about them.
  else if (e == 0 && rcount != 0) e = lkv_CheckIovecs(riov, rcount, 0);
  if (e != 0) {
    lkv_SetSyscallResult(e);
    return;
  }
  lkv_SetSyscallResult(Host(host_nr, ArgInt(0), long(liov), long(lcount), long(riov),
                            long(rcount), long(Arg(5))));
}

uint64_t HostNofileSoftLimit() {
  uint64_t lim[2] = {~0ull, ~0ull};
  qlibc_syscall4(kHostPrlimit64, 0, 7 /* RLIMIT_NOFILE */, 0, long(lim));
  return lim[0];
}

// Private descriptors in a poll array are hidden from the host as -fd - 2, which lies in
// [-(base + 2), -(base - 5)]. The guest's own negative numbers (-1, -fd, ~fd of its
// descriptors, all above that window) reach the host and come back as they were; only a
// negative number inside the window, which the host ignores just the same, reads -1 after
// the call.
struct PollHiding {
  int32_t low_, high_;  // the window, inclusive; empty without an area
  PollHiding() {
    low_ = -(gLkvHifdBase + 2);
    high_ = -(gLkvHifdBase - kLkvHiFdGuestHidden + 3);
  }
  bool inWindow(int32_t fd) const { return gLkvHifdBase >= 0 && fd >= low_ && fd <= high_; }
};

struct PollFd {
  int32_t fd;
  int16_t events;
  int16_t revents;
};

// Checks the array (read and write, under kGuestMman), drops translations of it and hides
// the private descriptors; the number hidden, or -14.
long HidePollFds(uint64_t fds, uint32_t nfds, const PollHiding& h) {
  if (fds == 0) return 0;
  const uint64_t bytes = uint64_t(nfds) * sizeof(PollFd);
  lkv_GuestWriteLocks locks(kSource, __LINE__);
  if (!gLkvGuestMman.isRangeAccessibleLocked(fds, bytes, LKV_PROT_READ | LKV_PROT_WRITE))
    return kLkvEfault;
  if (bytes != 0) tp_InvalidateGuestRange(fds, bytes, 0);
  return lkv_Guarded([&] {
    PollFd* p = reinterpret_cast<PollFd*>(fds);
    long hidden = 0;
    for (uint32_t i = 0; i < nfds; ++i) {
      if (Private(p[i].fd)) {
        p[i].fd = -p[i].fd - 2;
        ++hidden;
      } else if (h.inWindow(p[i].fd)) {
        p[i].fd = -1;
      }
    }
    return hidden;
  });
}

void RestorePollFds(uint64_t fds, uint32_t nfds, const PollHiding& h) {
  if (fds == 0) return;
  lkv_Guarded([&] {
    PollFd* p = reinterpret_cast<PollFd*>(fds);
    for (uint32_t i = 0; i < nfds; ++i)
      if (h.inWindow(p[i].fd)) {
        p[i].fd = -p[i].fd - 2;
        p[i].revents = kPollNval;
      }
    return 0L;
  });
}

struct Timespec {
  int64_t sec;
  int64_t nsec;
};

// poll and ppoll; the timeout already on the host's side (null: none). A private
// descriptor reads as one that is not open: POLLNVAL, counted in the result, and the call
// does not wait, as the kernel does for a descriptor that is not open.
void PollCommon(uint64_t fds, uint32_t nfds, Timespec* timeout, const uint64_t* mask,
                uint64_t guest_timeout) {
  const PollHiding hiding;
  const long hidden = HidePollFds(fds, nfds, hiding);
  if (hidden < 0) {
    lkv_SetSyscallResult(hidden);
    return;
  }
  Timespec no_wait = {0, 0};
  long r = Host(kHostPpoll, long(fds), long(nfds), long(hidden > 0 ? &no_wait : timeout), long(mask), 8);
  RestorePollFds(fds, nfds, hiding);
  if (IsOk(r)) r += hidden;
  if (guest_timeout != 0 && (IsOk(r) || r == kLkvEintr)) {
    if (const int32_t e = lkv_CopyToGuest(guest_timeout, timeout, sizeof(Timespec)); e != 0) r = e;
  }
  lkv_SetSyscallResult(r);
}

// select looks no further than the kernel's descriptor table, which covers the highest
// open descriptor: for the guest, the numbers below the high area. A guest that asks for
// more than the usual 1024 gets its table sized by its highest open descriptor, so that a
// large limit does not make the sets large.
constexpr int32_t kSelectUsualFds = 1024;
int32_t SelectBound(int32_t nfds) {
  const int64_t below_area = gLkvHifdBase >= kLkvHiFdGuestHidden
                                 ? gLkvHifdBase - kLkvHiFdGuestHidden + 1
                                 : int64_t(HostNofileSoftLimit());
  int64_t n = nfds < below_area ? nfds : below_area;
  if (n > kSelectUsualFds) {
    const int64_t table = int64_t(lkv_HighestGuestFd()) + 1;
    const int64_t covered = table > kSelectUsualFds ? table : kSelectUsualFds;
    if (n > covered) n = covered;
  }
  return int32_t(n);
}

void ClearPrivateBits(uint64_t* set, uint32_t words) {
  if (gLkvHifdBase < 0) return;
  for (int32_t fd = gLkvHifdBase - kLkvHiFdGuestHidden + 1; fd <= gLkvHifdBase; ++fd)
    if (fd >= 0 && uint32_t(fd) < words * 64) set[fd / 64] &= ~(1ull << (fd % 64));
}

struct SigmaskPair {
  uint64_t mask;
  uint64_t size;
};

void lkv_SelectCommon(bool pselect, int32_t nfds, const uint64_t sets[3], uint64_t time,
                  uint64_t sigpair) {
  if (nfds < 0) {
    lkv_SetSyscallResult(kLkvEinval);
    return;
  }
  const int32_t n = SelectBound(nfds);
  const uint32_t words = uint32_t((int64_t(n) + 63) / 64), bytes = words * 8;
  uint32_t k = 0;
  for (int i = 0; i < 3; ++i) k += sets[i] != 0;
  {
    lkv_GuestMmanLock lock(kSource, __LINE__);
    for (int i = 0; i < 3; ++i)
      if (sets[i] != 0 &&
          !gLkvGuestMman.isRangeAccessibleLocked(sets[i], bytes, LKV_PROT_READ | LKV_PROT_WRITE)) {
        lkv_SetSyscallResult(kLkvEfault);
        return;
      }
  }
  Timespec ts;
  if (time != 0) {
    if (pselect) {
      if (const int32_t e = lkv_CopyFromGuest(time, &ts, sizeof(ts)); e != 0) {
        lkv_SetSyscallResult(e);
        return;
      }
    } else {
      int64_t tv[2];
      if (const int32_t e = lkv_CopyFromGuest(time, tv, sizeof(tv)); e != 0) {
        lkv_SetSyscallResult(e);
        return;
      }
      // As the kernel reads a timeval: whole seconds out of the microseconds first.
      ts = {tv[0] + tv[1] / 1000000, (tv[1] % 1000000) * 1000};
    }
  }
  uint64_t mask = 0;
  SigmaskPair host_pair = {0, 8};
  const SigmaskPair* pair = nullptr;
  if (pselect && sigpair != 0) {
    SigmaskPair g;
    if (const int32_t e = lkv_CopyFromGuest(sigpair, &g, sizeof(g)); e != 0) {
      lkv_SetSyscallResult(e);
      return;
    }
    if (g.mask != 0) {
      if (g.size != 8) {
        lkv_SetSyscallResult(kLkvEinval);
        return;
      }
      if (const int32_t e = lkv_CopyFromGuest(g.mask, &mask, 8); e != 0) {
        lkv_SetSyscallResult(e);
        return;
      }
      host_pair.mask = reinterpret_cast<uint64_t>(&mask);
    }
    pair = &host_pair;
  }
  // Normally the sets travel through the stack; sets too large for it (a guest with a very
  // large descriptor limit asking for all of it) are used where they are, their
  // translations dropped first so that the host can write them.
  uint64_t local[kSelectStackBytes / 8];
  uint64_t* host_sets[3] = {};
  const bool on_stack = uint64_t(k) * bytes <= kSelectStackBytes;
  uint32_t used = 0;
  for (int i = 0; i < 3; ++i) {
    if (sets[i] == 0) continue;
    if (on_stack) {
      host_sets[i] = local + used;
      used += words;
      if (const int32_t e = lkv_CopyFromGuest(sets[i], host_sets[i], bytes); e != 0) {
        lkv_SetSyscallResult(e);
        return;
      }
    } else {
      lkv_GuestWriteLocks locks(kSource, __LINE__);
      tp_InvalidateGuestRange(sets[i], bytes, 0);
      host_sets[i] = reinterpret_cast<uint64_t*>(sets[i]);
    }
    const long e = lkv_Guarded([&] {
      ClearPrivateBits(host_sets[i], words);
      return 0L;
    });
    if (e != 0) {
      lkv_SetSyscallResult(e);
      return;
    }
  }
  long r = Host(kHostPselect6, n, long(host_sets[0]), long(host_sets[1]), long(host_sets[2]),
                time != 0 ? long(&ts) : 0, long(pair));
  if (time != 0 && (IsOk(r) || r == kLkvEintr)) {
    int32_t e;
    if (pselect) {
      e = lkv_CopyToGuest(time, &ts, sizeof(ts));
    } else {
      const int64_t tv[2] = {ts.sec, ts.nsec / 1000};
      e = lkv_CopyToGuest(time, tv, sizeof(tv));
    }
    if (e != 0) r = e;
  }
  if (IsOk(r) && on_stack) {
    for (int i = 0; i < 3; ++i)
      if (sets[i] != 0)
        if (const int32_t e = lkv_CopyToGuest(sets[i], host_sets[i], bytes); e != 0) r = e;
  }
  lkv_SetSyscallResult(r);
}

struct HostEpollEvent {
  uint32_t events;
  uint32_t pad;
  uint64_t data;
};
static_assert(sizeof(HostEpollEvent) == 16);
constexpr uint32_t kGuestEpollEventSize = 12;

void lkv_EpollWaitCommon(int32_t epfd, uint64_t events, int32_t maxevents, int32_t timeout,
                     uint64_t sigmask, uint64_t sigsetsize) {
  // The kernel's order: the signal mask, the descriptor, the count, a first look at the
  // buffer, whether the descriptor is an epoll one, then the buffer itself when it writes
  // the events.
  uint64_t mask = 0;
  if (sigmask != 0) {
    if (sigsetsize != 8) return lkv_SetSyscallResult(kLkvEinval);
    if (const int32_t e = lkv_CopyFromGuest(sigmask, &mask, 8); e != 0) return lkv_SetSyscallResult(e);
  }
  // The runtime's descriptors are not the guest's to wait on.
  if (Private(epfd)) return lkv_SetSyscallResult(kLkvEbadf);
  // A call the guest got right goes straight to the host, which answers a closed or
  // non-epoll descriptor itself. Only when a check of ours refuses does the runtime ask what
  // the kernel would have refused first: a closed descriptor, then the count, the buffer's
  // range, the descriptor's kind and the buffer itself.
  const auto closed = [epfd] { return !IsOk(qlibc_syscall2(kHostFcntl, epfd, kFGetfd)); };
  constexpr int32_t kMaxEvents = int32_t(0x7fffffff / kGuestEpollEventSize);
  if (maxevents < 1 || maxevents > kMaxEvents) {
    if (closed()) return lkv_SetSyscallResult(kLkvEbadf);
    return lkv_SetSyscallResult(kLkvEinval);
  }
  const uint64_t bytes = uint64_t(maxevents) * kGuestEpollEventSize;
  if (!lkv_X86AccessOk(events, bytes)) {
    if (closed()) return lkv_SetSyscallResult(kLkvEbadf);
    return lkv_SetSyscallResult(kLkvEfault);
  }
  if (!lkv_IsGuestRangeAccessible(events, bytes, LKV_PROT_WRITE)) {
    if (closed()) return lkv_SetSyscallResult(kLkvEbadf);
    if (lkv_GetFdKind(epfd) != kFdKindEpoll) return lkv_SetSyscallResult(kLkvEinval);
    return lkv_SetSyscallResult(kLkvEfault);
  }
  const int n = maxevents < kMaxEpollEvents ? maxevents : kMaxEpollEvents;
  HostEpollEvent host[kMaxEpollEvents];
  long r = qlibc_syscall6(kHostEpollPwait, epfd, long(host), n, timeout, sigmask != 0 ? long(&mask) : 0, 8);
  if (r > 0) {
    uint8_t guest[kMaxEpollEvents * kGuestEpollEventSize];
    for (long i = 0; i < r; ++i) {
      __builtin_memcpy(guest + i * kGuestEpollEventSize, &host[i].events, 4);
      __builtin_memcpy(guest + i * kGuestEpollEventSize + 4, &host[i].data, 8);
    }
    if (const int32_t e = lkv_CopyToGuest(events, guest, uint32_t(r) * kGuestEpollEventSize); e != 0) r = e;
  }
  lkv_SetSyscallResult(r);
}

// The AIO control block fields the kernel acts on before it touches the data.
struct Iocb {
  uint64_t data;
  uint32_t key;
  uint32_t rw_flags;
  uint16_t opcode;
  int16_t reqprio;
  uint32_t fildes;
  uint64_t buf;
  uint64_t nbytes;
  int64_t offset;
  uint64_t reserved2;
  uint32_t flags;
  uint32_t resfd;
};
static_assert(sizeof(Iocb) == 64);
constexpr uint32_t kIocbFlagResfd = 1;
constexpr uint16_t kIocbCmdPread = 0, kIocbCmdPwrite = 1;

// Whether the kernel may act on the block: no private descriptor, and the buffer of a
// plain read or write in guest memory.
bool IocbAllowed(const Iocb& b) {
  if (Private(int32_t(b.fildes))) return false;
  if ((b.flags & kIocbFlagResfd) && Private(int32_t(b.resfd))) return false;
  if (b.opcode == kIocbCmdPread || b.opcode == kIocbCmdPwrite)
    return b.nbytes == 0 || lkv_IsInGuestBounds(b.buf, b.nbytes);
  return true;
}

}  // namespace

long lkv_CheckIovecs(uint64_t iov, uint64_t count, int32_t prot) {
  lkv_GuestMmanLock lock(kSource, __LINE__);
  if (!gLkvGuestMman.isRangeAccessibleLocked(iov, count * sizeof(Iovec), LKV_PROT_READ)) return kLkvEfault;
  const Iovec* v = reinterpret_cast<const Iovec*>(iov);
  return lkv_Guarded([&] {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < count; ++i) {
      if (v[i].length > kMaxRwSum - sum) return kLkvEinval;
      sum += v[i].length;
    }
    for (uint64_t i = 0; i < count; ++i) {
      const Iovec e = v[i];
      if (e.length == 0) continue;
      const bool ok = prot == 0 ? lkv_IsInGuestBounds(e.base, e.length)
                                : gLkvGuestMman.isRangeAccessibleLocked(e.base, e.length, prot) != 0;
      if (!ok) return kLkvEfault;
    }
    return 0L;
  });
}

void lkv_SysReadv() { lkv_IovecCallCommon(kHostReadv, LKV_PROT_WRITE, false); }
void lkv_SysWritev() { lkv_IovecCallCommon(kHostWritev, LKV_PROT_READ, false); }
void lkv_SysPreadv() { lkv_IovecCallCommon(kHostPreadv, LKV_PROT_WRITE, false); }
void lkv_SysPwritev() { lkv_IovecCallCommon(kHostPwritev, LKV_PROT_READ, false); }
void lkv_SysPreadv2() { lkv_IovecCallCommon(kHostPreadv2, LKV_PROT_WRITE, true); }
void lkv_SysPwritev2() { lkv_IovecCallCommon(kHostPwritev2, LKV_PROT_READ, true); }

void lkv_SysVmsplice() {
  const int32_t fd = ArgInt(0);
  const uint64_t iov = Arg(1);
  const uint32_t count = uint32_t(Arg(2));
  // Into a pipe's write end the kernel reads the buffers, from a read end it writes them:
  // a read-only buffer is fine for the first.
  auto prot = [=]() -> long {
    const long fl = qlibc_syscall2(kHostFcntl, fd, 3 /* F_GETFL */);
    if (!IsOk(fl)) return fl;
    return (fl & 3) == 1 ? LKV_PROT_READ : (fl & 3) == 0 ? LKV_PROT_WRITE : LKV_PROT_READ | LKV_PROT_WRITE;
  };
  // Flags the kernel does not know come first (SPLICE_F_MOVE, NONBLOCK, MORE and GIFT).
  if ((uint32_t(Arg(3)) & ~0xfu) != 0) return lkv_SetSyscallResult(kLkvEinval);
  if (!VectorCallAllowed(fd, iov, count, prot)) return;
  lkv_SetSyscallResult(Host(kHostVmsplice, fd, long(iov), long(count), long(uint32_t(Arg(3)))));
}

void lkv_SysProcessVmReadv() { lkv_ProcessVmCommon(kHostProcessVmReadv, LKV_PROT_WRITE); }
void lkv_SysProcessVmWritev() { lkv_ProcessVmCommon(kHostProcessVmWritev, LKV_PROT_READ); }

void lkv_SysPoll() {
  const uint64_t fds = Arg(0);
  const uint32_t nfds = uint32_t(Arg(1));
  const int32_t ms = ArgInt(2);
  if (nfds > HostNofileSoftLimit()) {
    lkv_SetSyscallResult(kLkvEinval);
    return;
  }
  Timespec ts = {ms / 1000, int64_t(ms % 1000) * 1000000};
  PollCommon(fds, nfds, ms < 0 ? nullptr : &ts, nullptr, 0);
}

void lkv_SysPpoll() {
  const uint64_t fds = Arg(0), timeout = Arg(2), sigmask = Arg(3);
  const uint32_t nfds = uint32_t(Arg(1));
  if (nfds > HostNofileSoftLimit() || (sigmask != 0 && Arg(4) != 8)) {
    lkv_SetSyscallResult(kLkvEinval);
    return;
  }
  Timespec ts;
  uint64_t mask;
  int32_t e = timeout != 0 ? lkv_CopyFromGuest(timeout, &ts, sizeof(ts)) : 0;
  if (e == 0 && sigmask != 0) e = lkv_CopyFromGuest(sigmask, &mask, 8);
  if (e != 0) {
    lkv_SetSyscallResult(e);
    return;
  }
  PollCommon(fds, nfds, timeout != 0 ? &ts : nullptr, sigmask != 0 ? &mask : nullptr, timeout);
}

void lkv_SysSelect() {
  const uint64_t sets[3] = {Arg(1), Arg(2), Arg(3)};
  lkv_SelectCommon(false, ArgInt(0), sets, Arg(4), 0);
}

void lkv_SysPselect6() {
  const uint64_t sets[3] = {Arg(1), Arg(2), Arg(3)};
  lkv_SelectCommon(true, ArgInt(0), sets, Arg(4), Arg(5));
}

void lkv_SysEpollWait() { lkv_EpollWaitCommon(ArgInt(0), Arg(1), ArgInt(2), ArgInt(3), 0, 8); }
void lkv_SysEpollPwait() { lkv_EpollWaitCommon(ArgInt(0), Arg(1), ArgInt(2), ArgInt(3), Arg(4), Arg(5)); }

void lkv_SysIoSubmit() {
  const uint64_t ctx = Arg(0), array = Arg(2);
  const int64_t nr = int64_t(Arg(1));
  if (nr < 0) {
    lkv_SetSyscallResult(kLkvEinval);
    return;
  }
  long n = nr < kMaxAioSubmit ? long(nr) : kMaxAioSubmit;
  // The context is looked up before the array is read: the host answers an empty submission
  // for it.
  if (const long found = qlibc_syscall3(kHostIoSubmit, long(ctx), 0, 0); found < 0)
    return lkv_SetSyscallResult(found);
  if (array == 0) {
    lkv_SetSyscallResult(qlibc_syscall3(kHostIoSubmit, long(ctx), n, 0));
    return;
  }
  uint64_t blocks[kMaxAioSubmit];
  {
    lkv_GuestMmanLock lock(kSource, __LINE__);
    if (!gLkvGuestMman.isRangeAccessibleLocked(array, uint64_t(n) * 8, LKV_PROT_READ)) {
      lkv_SetSyscallResult(kLkvEfault);
      return;
    }
    const long e = lkv_Guarded([&] {
      for (long i = 0; i < n; ++i) blocks[i] = reinterpret_cast<const uint64_t*>(array)[i];
      return 0L;
    });
    if (e != 0) {
      lkv_SetSyscallResult(e);
      return;
    }
  }
  // Submits the blocks before the first the guest may not have: the kernel, too, reports
  // the blocks it took and an error only when it took none.
  for (long i = 0; i < n; ++i) {
    Iocb b;
    if (lkv_CopyFromGuest(blocks[i], &b, sizeof(b)) != 0) break;  // the kernel's EFAULT
    if (!IocbAllowed(b)) {
      if (i == 0) {
        lkv_SetSyscallResult(Private(int32_t(b.fildes)) || ((b.flags & kIocbFlagResfd) && Private(int32_t(b.resfd)))
                                 ? kLkvEbadf
                                 : kLkvEfault);
        return;
      }
      n = i;
      break;
    }
  }
  lkv_SetSyscallResult(qlibc_syscall3(kHostIoSubmit, long(ctx), n, long(blocks)));
}

void lkv_SysTime() {
  int64_t tv[2];
  const long r = Host(kHostGettimeofday, long(tv), 0);
  if (!IsOk(r)) {
    lkv_SetSyscallResult(r);
    return;
  }
  const uint64_t at = Arg(0);
  if (at != 0) {
    if (const int32_t e = lkv_CopyToGuest(at, &tv[0], 8); e != 0) {
      lkv_SetSyscallResult(e);
      return;
    }
  }
  lkv_SetSyscallResult(tv[0]);
}

DBG_GUEST_STATE_DUMP_ENTRY()
