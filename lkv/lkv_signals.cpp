#include "lkv/lkv_signals.h"

#include "lkv/lkv_addrinfo.h"
#include "msem/msem_context.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "trap/trap_signal.h"
#include "tsp/tsp_model.h"

namespace {

constexpr int kSigIll = 4, kSigTrap = 5, kSigAbrt = 6, kSigBus = 7, kSigFpe = 8, kSigKill = 9, kSigSegv = 11, kSigStop = 19,
              kSigChld = 17, kSigCont = 18, kSigUrg = 23, kSigWinch = 28, kSigPoll = 29,
              kSigSys = 31;
constexpr uint64_t kSigDfl = 0, kSigIgn = 1;
constexpr long kSysGettimeofday = 169;

int32_t Rd32(const void* p, int off) {
  int32_t v;
  qlibc_memcpy(&v, static_cast<const uint8_t*>(p) + off, 4);
  return v;
}
void Copy(void* to, const void* from, int off, int n) {
  qlibc_memcpy(static_cast<uint8_t*>(to) + off, static_cast<const uint8_t*>(from) + off, n);
}

bool IsFaultKind(int n) {
  return n == kSigIll || n == kSigTrap || n == kSigBus || n == kSigFpe || n == kSigSegv;
}

// Copies the union fields that the signal's kind defines (siginfo offsets 16 on).
void CopyUnion(int signo, int code, bool byKindOnly, const void* from, void* to) {
  const bool kinded = byKindOnly || code > 0;
  if (kinded && signo == kSigChld) {
    Copy(to, from, 16, 12);  // pid, uid, status
    Copy(to, from, 32, 16);  // utime, stime
  } else if (kinded && signo == kSigPoll) {
    Copy(to, from, 16, 8);
    Copy(to, from, 24, 4);
  } else if (kinded && signo == kSigSys) {
    Copy(to, from, 16, 16);
  } else if (kinded && IsFaultKind(signo)) {
    Copy(to, from, 16, 8);
    if (signo == kSigBus && (code == 4 || code == 5)) Copy(to, from, 24, 2);
    else if (code == 3) Copy(to, from, 32, 16);
    else if (code == 4) Copy(to, from, 32, 4);
  } else {
    Copy(to, from, 16, 16);  // pid, uid, value
  }
}

void Convert(const void* from, void* to, bool byKindOnly) {
  qlibc_memset(to, 0, 128);
  int32_t n = 0;
  lkv_ConvertSignalNumber(Rd32(from, 0), &n);
  qlibc_memcpy(to, &n, 4);
  Copy(to, from, 4, 8);
  CopyUnion(Rd32(from, 0), Rd32(from, 8), byKindOnly, from, to);
}

void* PollPage() { return msem_CurrentThreadArea()->poll_page_; }

const char* FatalName(int n) {
  switch (n) {
    case kSigIll: return "SIGILL";
    case kSigAbrt: return "SIGABRT";
    case kSigBus: return "SIGBUS";
    case kSigFpe: return "SIGFPE";
    case kSigSegv: return "SIGSEGV";
    default: return nullptr;
  }
}

}  // namespace

lkv_ThreadSignalState* lkv_CurrentSignalState() {
  return reinterpret_cast<lkv_ThreadSignalState*>(msem_CurrentThreadArea()->signal_state_);
}

extern "C" {

bool lkv_ConvertSignalNumber(int32_t number, int32_t* out) {
  *out = number;
  return number >= 0 && number <= 64;
}

void lkv_ConvertSiginfoToGuest(const void* host, void* guest) { Convert(host, guest, false); }
void lkv_ConvertSiginfoToHost(const void* guest, void* host) { Convert(guest, host, true); }

void lkv_UpdateSignalPollPage(lkv_ThreadSignalState* s) { lkv_UpdateSignalPollPageFor(s, false); }

void lkv_UpdateSignalPollPageFor(lkv_ThreadSignalState* s, bool takenNow) {
  const bool deliverable = (s->pending_ & ~s->blocked_) != 0;
  const bool closed = s->poll_armed_ != 0 && s->poll_open_ == 0;
  // Each protection change waits until every CPU of the process has dropped its TLB entry:
  // a signal that finds the thread where the page is not what stops it costs none. A page
  // open or closed for a signal stays so until the signal is taken: when it was opened the
  // check was still ahead of the thread, and it still is.
  const bool open = deliverable && !closed &&
                    (s->poll_open_ != 0 || takenNow || msem_CurrentThreadArea()->in_translated_code_ == 0);
  if (closed != (deliverable && !open)) {
    const int prot = closed ? QLIBC_PROT_READ : QLIBC_PROT_NONE;
    const long r = qlibc_syscall3(QLIBC_SYS_mprotect, long(PollPage()), 0x1000, prot);
    if (qlibc_IsSyscallError(r)) {
      qlibc_errno() = int32_t(-r);
      return;
    }
  }
  s->poll_armed_ = deliverable ? 1 : 0;
  s->poll_open_ = open ? 1 : 0;
}

void lkv_PostGuestSignal(lkv_ThreadSignalState* s, const void* hostInfo, bool synchronous,
                         int32_t trapNumber, int32_t accessProt, uint32_t errorCode, bool takenNow) {
  uint8_t info[128];
  lkv_ConvertSiginfoToGuest(hostInfo, info);
  const int32_t n = Rd32(info, 0);
  if (n < 1 || n > 64) zor_Error("lkv_signals_real", __LINE__, "ERROR: Unexpected signal number %d\n", n);
  const uint64_t bit = 1ull << (n - 1);
  if (synchronous && n != kSigChld && n != kSigWinch && n != kSigUrg && n != kSigCont) {
    lkv_SignalHandlers* h = s->handlers_;
    tsp_AcquireLock(&h->lock_, "lkv_signals_real", __LINE__);
    const bool ignored = lkv_ActionsOf(h)[n].sa_handler_ == kSigIgn;
    tsp_ReleaseLock(&h->lock_);
    if ((s->blocked_ & bit) || ignored) lkv_ReportFatalGuestSignal(n, info);
  }
  if (n <= 31 && (s->pending_ & bit)) {
    qlog_PrintVerbose("Dropped guest signal %d\n", n);
    return;
  }
  lkv_PendingSignal& slot = s->slots_[n - 1];
  qlibc_memcpy(slot.info_, info, sizeof slot.info_);
  slot.error_code_ = errorCode;
  slot.trap_number_ = trapNumber;
  slot.access_prot_ = accessProt;
  s->pending_ |= bit;
  lkv_UpdateSignalPollPageFor(s, takenNow);
}

int32_t lkv_SetGuestSignalMask(int32_t how, uint64_t* set) {
  *set &= ~kLkvUnblockableSignals;
  lkv_ThreadSignalState* s = lkv_CurrentSignalState();
  uint64_t old;
  trap_BlockAllSignals(&old);
  switch (how) {
    case QLIBC_SIG_BLOCK: s->blocked_ |= *set; break;
    case QLIBC_SIG_UNBLOCK: s->blocked_ &= ~*set; break;
    case QLIBC_SIG_SETMASK:
      s->blocked_ = *set;
      s->restore_saved_ = 0;
      break;
    default:
      trap_RestoreSignalMask(old);
      return -QLIBC_EINVAL;
  }
  lkv_UpdateSignalPollPage(s);
  trap_SetSignalMask(s->poll_armed_ ? ~0ull : s->blocked_);
  return 0;
}

void lkv_KillSelfBySignal(int32_t sig) {
  uint64_t all = ~0ull;
  qlibc_syscall4(QLIBC_SYS_rt_sigprocmask, QLIBC_SIG_SETMASK, long(&all), 0, 8);
  qlibc_KernelSigaction dfl;
  qlibc_memset(&dfl, 0, sizeof dfl);
  // SIGKILL and SIGSTOP keep their default action whatever is asked.
  const bool fixed = sig == kSigKill || sig == kSigStop;
  if (!fixed && qlibc_sigaction(sig, &dfl, nullptr) != 0)
    zor_Error("lkv_signals_real", __LINE__, "Failed to reset signal handler\n");
  qlibc_syscall2(QLIBC_SYS_kill, qlibc_syscall0(QLIBC_SYS_getpid), sig);
  uint64_t one = 1ull << (sig - 1);
  qlibc_syscall4(QLIBC_SYS_rt_sigprocmask, QLIBC_SIG_UNBLOCK, long(&one), 0, 8);
  zor_Error("lkv_signals_real", __LINE__, "Zor attempted to kill itself but stayed alive???\n");
}

void lkv_ReportFatalGuestSignal(int32_t number, const void* info) {
  int32_t host = 0;
  if (!lkv_ConvertSignalNumber(number, &host)) host = kSigAbrt;
  const char* name = FatalName(number);
  if (Rd32(info, 8) > 0 && name != nullptr) {
    msem_ThreadArea* ta = msem_CurrentThreadArea();
    uint64_t addr;
    qlibc_memcpy(&addr, static_cast<const uint8_t*>(info) + 16, 8);
    qlog_Print("Killed by %s at 0x%llx, addr 0x%llx.\n", name,
               static_cast<unsigned long long>(ta->context_.rip_),
               static_cast<unsigned long long>(addr));
    long tv[2] = {0, 0};
    qlibc_syscall2(kSysGettimeofday, long(tv), 0);
    const long tid = qlibc_syscall0(QLIBC_SYS_gettid);
    char path[96];
    qlibc_snprintf(path, sizeof path, "/var/log/corvane/crash_%d_%d", int(tv[0]), int(tid));
    qlog_Print("Backtrace in file \"%s\".\n", path);
    for (int r = 0; r < 16; r += 4)
      qlog_PrintVerbose("Guest r%d-r%d: %016llx %016llx %016llx %016llx\n", r, r + 3,
                        (unsigned long long)ta->context_.gpr_[r], (unsigned long long)ta->context_.gpr_[r + 1],
                        (unsigned long long)ta->context_.gpr_[r + 2], (unsigned long long)ta->context_.gpr_[r + 3]);
    // Owner-only: the file lists the guest's code addresses and mapped files.
    const int fd = qlibc_open(path, QLIBC_O_RDWR | QLIBC_O_CREAT | QLIBC_O_EXCL, 0600);
    if (fd < 0) {
      qlog_Print("Failed to create temporary file for call stack printing.\n");
    } else {
      // Each address with its file offset and the guest path of the file mapped there: the
      // faulting one, then the return addresses from the newest (ras_top_) to the oldest;
      // the entry just below ras_base_ is the empty stack's sentinel, not a return address.
      dbg_WriteGuestAddressInfo(fd, ta->context_.rip_);
      const auto* bottom = reinterpret_cast<const msem_HostGuestPair*>(ta->context_.ras_base_);
      const auto* top = reinterpret_cast<const msem_HostGuestPair*>(ta->context_.ras_top_);
      for (const msem_HostGuestPair* e = top; bottom != nullptr && e < bottom - 1; ++e)
        dbg_WriteGuestAddressInfo(fd, e->guest_);
      qlibc_close(fd);
    }
    qlog_Print("Maps:\n");
    const int maps = qlibc_open("/proc/self/maps", QLIBC_O_RDONLY, 0);
    if (maps >= 0) {
      qlibc_CopyFdToFd(maps, 2);
      qlibc_close(maps);
    }
  }
  lkv_KillSelfBySignal(host);
}

void trap_PostSyncGuestSignal(int32_t signo, int32_t code, uint64_t address, int32_t trapNumber,
                             int32_t accessProt) {
  if (signo == kSigIll && option_GetBoolValue(OPTION_ID_emulate_sigfpe))
    qlibc_syscall1(QLIBC_SYS_exit_group, 132);
  uint64_t old;
  trap_BlockAllSignals(&old);
  uint8_t info[128] = {};
  qlibc_memcpy(info, &signo, 4);
  qlibc_memcpy(info + 8, &code, 4);
  qlibc_memcpy(info + 16, &address, 8);
  lkv_PostGuestSignal(lkv_CurrentSignalState(), info, true, trapNumber, accessProt);
}

void lkv_InitSignals() {
  uint64_t inherited = 0;
  if (qlibc_syscall4(QLIBC_SYS_rt_sigprocmask, QLIBC_SIG_BLOCK, 0, long(&inherited), 8) != 0)
    zor_Error("lkv_signals", __LINE__, "lkv_InitSignals: failed to qlibc_sigprocmask()\n");
  lkv_SetGuestSignalMask(QLIBC_SIG_SETMASK, &inherited);
  lkv_ThreadSignalState* s = lkv_CurrentSignalState();
  lkv_SignalHandlers* h = s->handlers_;
  uint64_t old, ignored = 0;  // bit n-1: signal n inherited ignored
  trap_BlockAllSignals(&old);
  for (int n = 1; n <= 64; ++n) {
    qlibc_KernelSigaction cur;
    if (qlibc_syscall4(QLIBC_SYS_rt_sigaction, n, 0, long(&cur), 8) != 0)
      zor_Error("lkv_signals", __LINE__, "Failed to get current handler for %d\n", n);
    if (cur.handler != 0) ignored |= uint64_t(1) << (n - 1);
  }
  tsp_AcquireLock(&h->lock_, "lkv_signals", __LINE__);
  for (int n = 1; n <= 64; ++n)
    lkv_ActionsOf(h)[n] = lkv_GuestSigaction{(ignored >> (n - 1)) & 1 ? kSigIgn : kSigDfl, 0, 0, 0};
  tsp_ReleaseLock(&h->lock_);
  trap_RestoreSignalMask(old);
}

}  // extern "C"
