/*
 * Carries a guest system call from the SYSCALL instruction to a handler and back. The dispatcher
 * takes the number from guest RAX, picks a table by range, calls the handler and then reads RAX
 * again, where the handler has left its result. That result decides where the guest goes on: where
 * RIP then points, or at the SYSCALL once more, with the old RAX, when the call is restarted. The
 * restart test may ask the host about the descriptor and then looks at the thread's pending guest
 * signals. Fallback handlers answer ENOSYS, and one also marks its number in a process-wide
 * bitmap.
 */
#include "lkv/lkv_syscall.h"

#include "lkv/lkv_hostcall.h"
#include "lkv/lkv_strace.h"
#include "lkv/lkv_thread.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_dumpentry.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"

// Number n is bit n % 64 of word n / 64, so 130 is bit 2 of word 2; bits are set and read
// atomically because threads share the words.
uint64_t gLkvNotYetBuiltSeen[kLkvNotYetBuiltWords];

namespace {

constexpr long kHostGetsockopt = 209;
constexpr long kHostReadlinkat = 78;
constexpr long kHostFstat = 80;
constexpr int kSolSocket = 1;
constexpr int kSoRcvtimeo = 20;
constexpr int kSoSndtimeo = 21;
constexpr uint64_t kSaRestart = 0x10000000;

uint64_t& Rax(msem_GuestContext* c) { return c->gpr_[kLkvRegRax]; }

enum class FdKind { kOther, kSocket, kInotify };

// The two descriptor kinds the restart rules ask about, from the host's view of the
// descriptor.
FdKind KindOfFd(int32_t fd) {
  qlibc_KernelStat st;
  if (qlibc_syscall2(kHostFstat, fd, long(&st)) != 0) return FdKind::kOther;
  if ((st.st_mode & 0170000) == 0140000) return FdKind::kSocket;
  char path[40];
  char link[32];
  qlibc_snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  const long n = qlibc_syscall4(kHostReadlinkat, -100, long(path), long(link), sizeof(link) - 1);
  // readlinkat adds no terminator, so the length is checked first: the name is exactly 18 bytes,
  // and a longer target cannot match by its prefix.
  if (n == 18 && __builtin_memcmp(link, "anon_inode:inotify", 18) == 0) return FdKind::kInotify;
  return FdKind::kOther;
}

// Whether an EINTR of this call may be restarted at all, by number and arguments.
bool IsRestartCandidate(uint32_t number, msem_GuestContext* c) {
  const int32_t fd = int32_t(lkv_SyscallArg(c, 0));
  switch (number) {
    case 0:   // read
    case 19: {  // readv
      const FdKind k = KindOfFd(fd);
      if (k == FdKind::kInotify) return false;
      return k != FdKind::kSocket || lkv_SocketHasNoTimeout(fd, true);
    }
    case 1:    // write
    case 20:   // writev
      return KindOfFd(fd) != FdKind::kSocket || lkv_SocketHasNoTimeout(fd, false);
    case 2: case 16: case 61: case 73: case 202: case 242: case 243: case 247:
      return true;
    case 72:  // fcntl: only F_SETLKW
      return int32_t(lkv_SyscallArg(c, 1)) == 7;
    // accept, recvfrom, recvmsg, accept4 and recvmmsg restart only without a receive timeout; with
    // one set, the guest must see EINTR.
    case 43: case 45: case 47: case 288: case 299:
      return lkv_SocketHasNoTimeout(fd, true);
    case 42: case 44: case 46: case 307:
      return lkv_SocketHasNoTimeout(fd, false);
    default:
      return false;
  }
}

// Every pending, unblocked guest signal must have a handler with SA_RESTART; none pending
// restarts too. Host signals are blocked, so the pending set holds still.
bool PendingSignalsAllowRestart() {
  lkv_ThreadSignalState* s = HostStack_t::current()->signal_state_;
  if (s == nullptr) return true;
  const uint64_t deliverable = s->pending_ & ~s->blocked_;
  if (deliverable == 0) return true;
  lkv_SignalHandlers* h = s->handlers_;
  if (h == nullptr) return false;
  for (uint32_t n = 1; n <= 64; ++n) {
    // Signal n is bit n - 1, so SIGINT (2) is mask 0x2.
    if ((deliverable >> (n - 1) & 1) == 0) continue;
    tsp_AcquireLock(&h->lock_, "lkv_syscalls", __LINE__);
    // Copied under the lock so that handler and flags belong to the same action.
    const lkv_GuestSigaction action = lkv_ActionsOf(h)[n];
    tsp_ReleaseLock(&h->lock_);
    // Values 0 and 1 are SIG_DFL and SIG_IGN, which are no handlers.
    if (action.sa_handler_ <= 1 || (action.sa_flags_ & kSaRestart) == 0) return false;
  }
  return true;
}

}  // namespace

bool lkv_ShouldRestartAfterEintr(uint32_t number) {
  msem_GuestContext* c = msem_CurrentContext();
  uint64_t old_mask;
  trap_BlockAllSignals(&old_mask);
  const bool restart = IsRestartCandidate(number, c) && PendingSignalsAllowRestart();
  trap_RestoreSignalMask(old_mask);
  return restart;
}

namespace {

// The traced path keeps the record (some 4.6 KB) off the stack of untraced calls.
__attribute__((noinline)) void RunTraced(lkv_SyscallHandler handler, uint32_t number, uint32_t row) {
  lkv_StraceRecord record;
  record.config_ = &gLkvStraceConfig;
  record.nargs_ = 0;
  record.filled_ = false;
  lkv_StraceEntry(record, row, number);
  handler();
  lkv_StraceExit(record, row);
}

}  // namespace

void lkv_DispatchSyscall(uint64_t next_rip) { lkv_DispatchSyscallIn(kLkvSyscallRanges, next_rip); }

void lkv_DispatchSyscallIn(const lkv_SyscallRange* ranges, uint64_t next_rip) {
  msem_GuestContext* c = msem_CurrentContext();
  const uint64_t syscall_rip = c->rip_;
  const uint64_t full_rax = Rax(c);
  // Advanced before the handler runs, because a handler may set RIP itself and its value is read
  // back below.
  c->rip_ = next_rip;
  uint64_t final_rip = next_rip;

  const uint32_t number = uint32_t(full_rax);
  const lkv_StraceConfig& trace = gLkvStraceConfig;
  const lkv_SyscallRange* range = nullptr;
  // The first row is compared with its count alone, so it must start at 0. For the second, a
  // number below first_ wraps to a huge unsigned value and fails, as 335 - 0x420000 does.
  if (number < ranges[0].count_) range = &ranges[0];
  else if (number - ranges[1].first_ < ranges[1].count_) range = &ranges[1];

  if (range == nullptr) {
    if (trace.enabled_) lkv_StraceUnknown(trace, number);
    Rax(c) = uint64_t(kLkvEnosys);
  } else {
    const int32_t trace_row = trace.enabled_ ? lkv_StraceRowOf(number) : -1;
    if (trace_row >= 0 && lkv_StraceSelected(trace, uint32_t(trace_row)))
      RunTraced(range->table_[number - range->first_], number, uint32_t(trace_row));
    else
      range->table_[number - range->first_]();

    const long result = long(Rax(c));
    // ERESTARTSYS restarts unconditionally, EINTR only under the signal rule. The full 64-bit RAX
    // goes back because the handler's result has overwritten the number that the SYSCALL will read
    // again.
    if (result == kLkvErestartsys || (result == kLkvEintr && lkv_ShouldRestartAfterEintr(number))) {
      Rax(c) = full_rax;
      final_rip = syscall_rip;
    } else {
      final_rip = c->rip_;
    }
  }
  c->rip_ = final_rip;
}

void lkv_SysUnimplemented() {
  msem_GuestContext* c = msem_CurrentContext();
  lkv_StraceUnimplemented("Syscall %d returns ENOSYS.\n", int32_t(Rax(c)));
  Rax(c) = uint64_t(kLkvEnosys);
}

void lkv_SysNoSysQuiet() { lkv_SetSyscallResult(kLkvEnosys); }

void lkv_SysNotYetBuilt() {
  msem_GuestContext* c = msem_CurrentContext();
  const uint32_t number = uint32_t(Rax(c));
  if (number < kLkvSyscallCount)
    __atomic_fetch_or(&gLkvNotYetBuiltSeen[number / 64], uint64_t(1) << (number % 64), __ATOMIC_RELAXED);
  char line[64];
  const int n = qlibc_snprintf(line, sizeof(line), kLkvNotYetBuiltFormat, int32_t(number));
  if (n > 0) qlibc_write(2, line, uint32_t(n));
  Rax(c) = uint64_t(kLkvEnosys);
}

bool lkv_SyscallWasNotYetBuilt(uint32_t number) {
  return number < kLkvSyscallCount &&
         (__atomic_load_n(&gLkvNotYetBuiltSeen[number / 64], __ATOMIC_RELAXED) >> (number % 64) & 1);
}

bool lkv_SocketHasNoTimeout(int32_t fd, bool receive) {
  // Starts as nonzero so that a field the host leaves unwritten is not taken for no timeout; a 5
  // second timeout reads {5, 0}.
  uint64_t tv[2] = {1, 1};
  uint32_t len = sizeof(tv);
  const long r = qlibc_syscall5(kHostGetsockopt, fd, kSolSocket, receive ? kSoRcvtimeo : kSoSndtimeo,
                                long(tv), long(&len));
  return r == 0 && tv[0] == 0 && tv[1] == 0;
}

DBG_GUEST_STATE_DUMP_ENTRY()
