#include "lkv/lkv_sigsys.h"

#include "cache/tc_dispatch.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_passthrough.h"
#include "lkv/lkv_sigframe.h"
#include "lkv/lkv_signals.h"
#include "lkv/lkv_syscall.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "trap/trap_insn.h"
#include "trap/trap_signal.h"
#include "tsp/tsp_model.h"

namespace {

constexpr int kSigIll = 4, kSigTrap = 5, kSigBus = 7, kSigFpe = 8, kSigKill = 9, kSigSegv = 11,
              kSigStop = 19;
constexpr uint64_t kSigDfl = 0, kSigIgn = 1;
constexpr uint64_t kSaNocldstop = 1, kSaNocldwait = 2;
// The flags an x86-64 kernel keeps: NOCLDSTOP, NOCLDWAIT, SIGINFO, EXPOSE_TAGBITS, RESTORER,
// ONSTACK, RESTART, NODEFER, RESETHAND.
constexpr uint64_t kSaKnownFlags = 0x1 | 0x2 | 0x4 | 0x800 | 0x04000000 | 0x08000000 | 0x10000000 |
                                   0x40000000 | 0x80000000;
constexpr long kEperm = -1, kEintr = -4;
constexpr long kHostNanosleep = 101;
constexpr uint64_t kMinSigStack = 2048;
constexpr uint32_t kSsOnstack = 1, kSsDisable = 2;

void* PollPage() { return msem_CurrentThreadArea()->poll_page_; }

int32_t Arg32(msem_GuestContext* c, int k) { return int32_t(lkv_SyscallArg(c, k)); }

// The table entry of signal n, read with host signals blocked.
lkv_GuestSigaction ReadEntry(lkv_SignalHandlers* h, int n) {
  uint64_t old;
  trap_BlockAllSignals(&old);
  tsp_AcquireLock(&h->lock_, "lkv_sigsys", __LINE__);
  const lkv_GuestSigaction e = lkv_ActionsOf(h)[n];
  tsp_ReleaseLock(&h->lock_);
  trap_RestoreSignalMask(old);
  return e;
}

void WriteEntry(lkv_SignalHandlers* h, int n, const lkv_GuestSigaction& e) {
  uint64_t old;
  trap_BlockAllSignals(&old);
  tsp_AcquireLock(&h->lock_, "lkv_sigsys", __LINE__);
  lkv_ActionsOf(h)[n] = e;
  tsp_ReleaseLock(&h->lock_);
  trap_RestoreSignalMask(old);
}

uint64_t ReadBlocked(lkv_ThreadSignalState* s) {
  uint64_t old;
  trap_BlockAllSignals(&old);
  const uint64_t b = s->blocked_;
  trap_RestoreSignalMask(old);
  return b;
}

// The host disposition that lets the runtime see signal n as the guest configured it.
void SetHostDisposition(int n, const lkv_GuestSigaction& e) {
  if (gTrapHandledSignals & (1ull << (n - 1))) return;  // the runtime's own handling stays
  qlibc_KernelSigaction k;
  qlibc_memset(&k, 0, sizeof k);
  const uint64_t nocld = e.sa_flags_ & (kSaNocldstop | kSaNocldwait);
  const char* failure = "Failed to reset handler for %d\n";
  if (e.sa_handler_ == kSigDfl) {
    k.flags = nocld;
  } else if (e.sa_handler_ == kSigIgn) {
    k.handler = 1;
  } else {
    k.handler = reinterpret_cast<uint64_t>(&trap_HandleHostSignal);
    k.flags = QLIBC_SA_SIGINFO | QLIBC_SA_ONSTACK | nocld;
    k.mask = ~0ull;
    failure = "Failed to set handler for %d\n";
  }
  if (qlibc_sigaction(n, &k, nullptr) != 0) zor_Error("trap_real", __LINE__, failure, n);
}

// rt_sigsuspend's wait with mask m: the guest sees EINTR once a signal arrives.
long SuspendWith(uint64_t m) {
  lkv_ThreadSignalState* s = lkv_CurrentSignalState();
  m &= ~kLkvUnblockableSignals;
  uint64_t old;
  trap_BlockAllSignals(&old);
  s->saved_blocked_ = s->blocked_;
  s->blocked_ = m;
  s->restore_saved_ = 1;
  lkv_UpdateSignalPollPage(s);
  trap_SetSignalMask(m);
  lkv_HostSyscall(QLIBC_SYS_rt_sigsuspend, long(&m), 8, 0, 0, 0, 0, PollPage());
  return kEintr;
}

bool IsFaultKind(int n) {
  return n == kSigIll || n == kSigTrap || n == kSigBus || n == kSigFpe || n == kSigSegv;
}

// The siginfo of a queued signal, ready for the host; false with the guest's error in *r.
bool QueuedSiginfo(msem_GuestContext* c, int infoArg, int sigArg, bool toSelf, const char* call,
                   uint8_t* host, int32_t* hostSig, long* r) {
  uint8_t guest[128];
  const int32_t copied = lkv_CopyFromGuest(lkv_SyscallArg(c, infoArg), guest, sizeof guest);
  if (copied != 0) {
    *r = copied;
    return false;
  }
  lkv_ConvertSiginfoToHost(guest, host);
  if (!lkv_ConvertSignalNumber(Arg32(c, sigArg), hostSig)) {
    *r = kLkvEinval;
    return false;
  }
  if (toSelf && IsFaultKind(*hostSig)) {
    int32_t err;
    qlibc_memcpy(&err, host + 4, 4);
    if (err != 0)
      zor_Error("lkv_signals", __LINE__,
                "Calling %s(..., siginfo_t *si, ...) with si->si_errno != 0 isn't supported.", call);
    // Marks the signal as sent, so the host handler does not take it for a fault.
    qlibc_memcpy(host + 4, &kTrapQueuedSignalMarker, 4);
  }
  return true;
}

// A request the host cannot read: the host checks what comes before the request with it.
constexpr long kUnreadable = long(0xfffffffffffff000ull);
constexpr int32_t kTimerAbstime = 1;

// The guest's sleep ts on the host (nanosleep, or clock_nanosleep on clock with flags), its
// time left to rem on EINTR. The runtime's own signals (the profiler's tick, an optimizer
// reply's arrival) interrupt the sleep too: their handler turns its EINTR into -512, and the
// sleep goes on for the time left, as the kernel's restart of a sleep whose signal has no
// handler does. A guest signal ends it in EINTR with the time left, whether a runtime signal
// came with it or the guest's arrived as the sleep went on after one: a sleep is not made
// again after a handler. Only a guest signal deliverable before the sleep began has the call
// made again after its handler, in full.
long SleepOnHost(long number, int32_t clock, int32_t flags, int64_t ts[2], uint64_t rem) {
  const bool relative = number == kHostNanosleep || (flags & kTimerAbstime) == 0;
  for (bool begun = false;; begun = true) {
    int64_t left[2] = {ts[0], ts[1]};
    long r = number == kHostNanosleep
                 ? lkv_HostSyscall(number, long(ts), long(left), 0, 0, 0, 0, PollPage())
                 : lkv_HostSyscall(number, clock, flags, long(ts), long(left), 0, 0, PollPage());
    if (r == kLkvErestartsys) {
      if (lkv_CurrentSignalState()->poll_armed_ == 0) {
        if (relative) ts[0] = left[0], ts[1] = left[1];
        continue;
      }
      if (!begun) return r;
      r = kLkvEintr;
    }
    if (r == kLkvEintr && rem != 0 && relative && lkv_CopyToGuest(rem, left, sizeof left) != 0) return kLkvEfault;
    return r;
  }
}

}  // namespace

extern "C" {

void lkv_SysRtSigaction() {
  msem_GuestContext* c = msem_CurrentContext();
  const int32_t n = Arg32(c, 0);
  const uint64_t act = lkv_SyscallArg(c, 1), oact = lkv_SyscallArg(c, 2);
  // The kernel's order: the set size, then the new action's read (EFAULT before any check
  // of the number), then the number. SIGKILL and SIGSTOP refuse only a new action: reading
  // theirs succeeds.
  if (lkv_SyscallArg(c, 3) != 8) return lkv_SetSyscallResult(kLkvEinval);
  lkv_GuestSigaction e;
  if (act != 0) {
    const int32_t r = lkv_CopyFromGuest(act, &e, sizeof e);
    if (r != 0) return lkv_SetSyscallResult(r);
  }
  if (n < 1 || n > 64 || (act != 0 && (n == kSigKill || n == kSigStop)))
    return lkv_SetSyscallResult(kLkvEinval);
  lkv_SignalHandlers* h = lkv_CurrentSignalState()->handlers_;
  const lkv_GuestSigaction old = ReadEntry(h, n);
  if (act != 0) {
    // As stored by the kernel: never SIGKILL or SIGSTOP in the mask, no unknown flag bits.
    e.sa_mask_ &= ~kLkvUnblockableSignals;
    e.sa_flags_ &= kSaKnownFlags;
    SetHostDisposition(n, e);
    WriteEntry(h, n, e);
  }
  if (oact != 0) {
    const int32_t r = lkv_CopyToGuest(oact, &old, sizeof old);
    if (r != 0) return lkv_SetSyscallResult(r);
  }
  lkv_SetSyscallResult(0);
}

void lkv_SysRtSigprocmask() {
  msem_GuestContext* c = msem_CurrentContext();
  const uint64_t set = lkv_SyscallArg(c, 1), oset = lkv_SyscallArg(c, 2);
  if (lkv_SyscallArg(c, 3) != 8) return lkv_SetSyscallResult(kLkvEinval);
  const uint64_t old = ReadBlocked(lkv_CurrentSignalState());
  if (set != 0) {
    uint64_t m;
    int32_t r = lkv_CopyFromGuest(set, &m, 8);
    if (r == 0) r = lkv_SetGuestSignalMask(Arg32(c, 0), &m);
    if (r != 0) return lkv_SetSyscallResult(r);
  }
  if (oset != 0) {
    const int32_t r = lkv_CopyToGuest(oset, &old, 8);
    if (r != 0) return lkv_SetSyscallResult(r);
  }
  lkv_SetSyscallResult(0);
}

void lkv_SysRtSigreturn() {
  uint64_t old;
  trap_BlockAllSignals(&old);
  lkv_RestoreSignalFrame();
  uint64_t m = lkv_CurrentSignalState()->blocked_;
  lkv_SetGuestSignalMask(QLIBC_SIG_SETMASK, &m);
  // Straight back into the guest: the system-call exit would overwrite the restored RAX.
  zor_DispatcherEntry(msem_CurrentContext());
}

void lkv_SysRtSigsuspend() {
  msem_GuestContext* c = msem_CurrentContext();
  if (lkv_SyscallArg(c, 1) != 8) return lkv_SetSyscallResult(kLkvEinval);
  uint64_t m;
  const int32_t r = lkv_CopyFromGuest(lkv_SyscallArg(c, 0), &m, 8);
  if (r != 0) return lkv_SetSyscallResult(r);
  lkv_SetSyscallResult(SuspendWith(m));
}

void lkv_SysPause() { lkv_SetSyscallResult(SuspendWith(ReadBlocked(lkv_CurrentSignalState()))); }

void lkv_SysRtSigpending() {
  msem_GuestContext* c = msem_CurrentContext();
  const uint64_t size = lkv_SyscallArg(c, 1);
  if (size > 8) return lkv_SetSyscallResult(kLkvEinval);
  lkv_ThreadSignalState* s = lkv_CurrentSignalState();
  uint64_t old, h = 0;
  trap_BlockAllSignals(&old);
  const long hr = qlibc_syscall2(QLIBC_SYS_rt_sigpending, long(&h), 8);
  const uint64_t result = (h | s->pending_) & s->blocked_;
  trap_RestoreSignalMask(old);
  if (hr < 0) return lkv_SetSyscallResult(hr);
  // A copy of no bytes cannot fail, wherever the pointer points.
  if (size == 0) return lkv_SetSyscallResult(0);
  lkv_SetSyscallResult(lkv_CopyToGuest(lkv_SyscallArg(c, 0), &result, uint32_t(size)));
}

void lkv_SysRtSigtimedwait() {
  msem_GuestContext* c = msem_CurrentContext();
  if (lkv_SyscallArg(c, 3) != 8) return lkv_SetSyscallResult(kLkvEinval);
  uint64_t set;
  const int32_t r = lkv_CopyFromGuest(lkv_SyscallArg(c, 0), &set, 8);
  if (r != 0) return lkv_SetSyscallResult(r);
  const uint64_t info = lkv_SyscallArg(c, 1), timeout = lkv_SyscallArg(c, 2);
  if (timeout != 0 && !lkv_IsInGuestBounds(timeout, 16)) return lkv_SetSyscallResult(kLkvEfault);
  uint8_t hostInfo[128];
  const long n = lkv_HostSyscall(QLIBC_SYS_rt_sigtimedwait, long(&set), info != 0 ? long(hostInfo) : 0,
                                 long(timeout), 8, 0, 0, PollPage());
  if (n < 0) return lkv_SetSyscallResult(n);
  int32_t guestSig = 0;
  lkv_ConvertSignalNumber(int32_t(n), &guestSig);
  if (info != 0) {
    uint8_t guestInfo[128];
    lkv_ConvertSiginfoToGuest(hostInfo, guestInfo);
    const int32_t cr = lkv_CopyToGuest(info, guestInfo, sizeof guestInfo);
    if (cr != 0) return lkv_SetSyscallResult(cr);
  }
  lkv_SetSyscallResult(guestSig);
}

void lkv_SysRtSigqueueinfo() {
  msem_GuestContext* c = msem_CurrentContext();
  const int32_t pid = Arg32(c, 0);
  const bool self = pid == int32_t(qlibc_syscall0(QLIBC_SYS_getpid));
  uint8_t host[128];
  int32_t sig;
  long r;
  if (!QueuedSiginfo(c, 2, 1, self, "rt_sigqueueinfo", host, &sig, &r)) return lkv_SetSyscallResult(r);
  lkv_SetSyscallResult(qlibc_syscall3(QLIBC_SYS_rt_sigqueueinfo, pid, sig, long(host)));
}

void lkv_SysRtTgsigqueueinfo() {
  msem_GuestContext* c = msem_CurrentContext();
  const int32_t pid = Arg32(c, 0), tid = Arg32(c, 1);
  const bool self = tid == int32_t(qlibc_syscall0(QLIBC_SYS_getpid));
  uint8_t host[128];
  int32_t sig;
  long r;
  if (!QueuedSiginfo(c, 3, 2, self, "rt_tgsigqueueinfo", host, &sig, &r)) return lkv_SetSyscallResult(r);
  lkv_SetSyscallResult(qlibc_syscall4(QLIBC_SYS_rt_tgsigqueueinfo, pid, tid, sig, long(host)));
}

void lkv_SysKill() {
  msem_GuestContext* c = msem_CurrentContext();
  int32_t sig;
  if (!lkv_ConvertSignalNumber(Arg32(c, 1), &sig)) return lkv_SetSyscallResult(kLkvEinval);
  lkv_SetSyscallResult(qlibc_syscall2(QLIBC_SYS_kill, Arg32(c, 0), sig));
}

void lkv_SysTkill() {
  msem_GuestContext* c = msem_CurrentContext();
  int32_t sig;
  if (!lkv_ConvertSignalNumber(Arg32(c, 1), &sig)) return lkv_SetSyscallResult(kLkvEinval);
  lkv_SetSyscallResult(qlibc_syscall2(QLIBC_SYS_tkill, Arg32(c, 0), sig));
}

void lkv_SysTgkill() {
  msem_GuestContext* c = msem_CurrentContext();
  int32_t sig;
  if (!lkv_ConvertSignalNumber(Arg32(c, 2), &sig)) return lkv_SetSyscallResult(kLkvEinval);
  lkv_SetSyscallResult(qlibc_syscall3(QLIBC_SYS_tgkill, Arg32(c, 0), Arg32(c, 1), sig));
}

void lkv_SysSigaltstack() {
  msem_GuestContext* c = msem_CurrentContext();
  HostStack_AltStack& alt = HostStack_t::current()->alt_stack_;
  const uint64_t rsp = c->gpr_[4];
  const bool on = alt.size_ != 0 && alt.sp_ < rsp && rsp <= alt.sp_ + alt.size_;
  const HostStack_AltStack old{alt.sp_, alt.size_ == 0 ? kSsDisable : on ? kSsOnstack : 0, 0, alt.size_};
  const uint64_t nss = lkv_SyscallArg(c, 0), oss = lkv_SyscallArg(c, 1);
  if (nss != 0) {
    HostStack_AltStack n;
    const int32_t r = lkv_CopyFromGuest(nss, &n, sizeof n);
    if (r != 0) return lkv_SetSyscallResult(r);
    if (on) return lkv_SetSyscallResult(kEperm);
    if (n.flags_ > kSsDisable) return lkv_SetSyscallResult(kLkvEinval);
    if (n.flags_ == kSsDisable) {
      alt.sp_ = alt.size_ = 0;
    } else {
      if (n.size_ < kMinSigStack) return lkv_SetSyscallResult(kLkvEnomem);
      alt.sp_ = n.sp_;
      alt.size_ = n.size_;
    }
  }
  if (oss != 0) {
    const int32_t r = lkv_CopyToGuest(oss, &old, sizeof old);
    if (r != 0) return lkv_SetSyscallResult(r);
  }
  lkv_SetSyscallResult(0);
}

void lkv_SysNanosleep() {
  msem_GuestContext* c = msem_CurrentContext();
  const uint64_t req = lkv_SyscallArg(c, 0), rem = lkv_SyscallArg(c, 1);
  int64_t ts[2];
  // A pointer the guard refuses gets the guard's answer, as any passed-through call.
  if (!lkv_IsInGuestBounds(req, 16) || (rem != 0 && !lkv_IsInGuestBounds(rem, 16)) ||
      lkv_CopyFromGuest(req, ts, sizeof ts) != 0)
    return lkv_RunPassThrough(kLkvPassRows[lkv_PassRowIndex(35)]);
  lkv_SetSyscallResult(SleepOnHost(kHostNanosleep, 0, 0, ts, rem));
}

void lkv_SysClockNanosleep() {
  msem_GuestContext* c = msem_CurrentContext();
  const uint64_t req = lkv_SyscallArg(c, 2), rem = lkv_SyscallArg(c, 3);
  const bool req_ok = lkv_IsInGuestBounds(req, 16), rem_ok = rem == 0 || lkv_IsInGuestBounds(rem, 16);
  // The clock comes before the request: the host tells with a request it cannot read.
  if (!req_ok || !rem_ok) {
    const long first = qlibc_syscall4(QLIBC_SYS_clock_nanosleep, Arg32(c, 0), Arg32(c, 1), kUnreadable, 0);
    if (first != kLkvEfault || !req_ok) return lkv_SetSyscallResult(first);
    int64_t ts[2];
    if (lkv_CopyFromGuest(req, ts, sizeof ts) != 0) return lkv_SetSyscallResult(kLkvEfault);
    const bool valid = ts[0] >= 0 && ts[1] >= 0 && ts[1] < 1000000000;
    return lkv_SetSyscallResult(valid ? kLkvEfault : kLkvEinval);
  }
  const int32_t clock = Arg32(c, 0), flags = Arg32(c, 1);
  int64_t ts[2];
  if (lkv_CopyFromGuest(req, ts, sizeof ts) != 0)
    return lkv_SetSyscallResult(qlibc_syscall4(QLIBC_SYS_clock_nanosleep, clock, flags, kUnreadable, 0));
  lkv_SetSyscallResult(SleepOnHost(QLIBC_SYS_clock_nanosleep, clock, flags, ts, rem));
}

}  // extern "C"
