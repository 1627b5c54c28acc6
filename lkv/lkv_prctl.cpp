/*
 * Answers the guest's prctl and mq_notify system calls and appends a line to a log for prctl and
 * ioctl requests reported as unknown. The two entry points read their arguments from the current
 * guest context, and the value their helper returns, zero or more or a negative errno, becomes the
 * call's result. Most prctl options go to the host, with signal numbers converted on the way,
 * while the argument-area bounds are kept in the process's own zoripc block. Both logs share one
 * writer, which opens and closes the file for each line.
 */
#include "lkv/lkv_prctl.h"

#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_hostcall.h"
#include "lkv/lkv_ioctl.h"
#include "lkv/lkv_loader.h"
#include "lkv/lkv_signals.h"
#include "lkv/lkv_strace.h"
#include "lkv/lkv_syscall.h"
#include "lkv/lkv_zoripc.h"
#include "lkvbase/lkv_mman.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

namespace {

constexpr long kHostPrctl = 167;
constexpr long kHostGettimeofday = 169;
constexpr long kHostMqNotify = 184;
// O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC with the AArch64 values.
constexpr int kLogOpenFlags = 0x88441;
constexpr int kLogMode = 0777;

enum : int32_t {
  kPrSetPdeathsig = 1,
  kPrGetPdeathsig = 2,
  kPrGetDumpable = 3,
  kPrSetDumpable = 4,
  kPrGetKeepcaps = 7,
  kPrSetKeepcaps = 8,
  kPrGetTiming = 13,
  kPrSetTiming = 14,
  kPrSetName = 15,
  kPrGetName = 16,
  kPrSetEndian = 20,
  kPrSetSeccomp = 22,
  kPrCapbsetRead = 23,
  kPrCapbsetDrop = 24,
  kPrGetSecurebits = 27,
  kPrSetSecurebits = 28,
  kPrSetTimerslack = 29,
  kPrGetTimerslack = 30,
  kPrTaskPerfEventsDisable = 31,
  kPrTaskPerfEventsEnable = 32,
  kPrMceKillGet = 34,
  kPrSetMm = 35,
  kPrGetChildSubreaper = 37,
  kPrSetNoNewPrivs = 38,
  kPrGetNoNewPrivs = 39,
  kPrSetThpDisable = 41,
  kPrGetThpDisable = 42,
  kPrCapAmbient = 47,
  kPrSetVma = 0x53564D41,
};
constexpr int32_t kPrSetMmArgStart = 8, kPrSetMmArgEnd = 9;
constexpr int32_t kPrSetVmaAnonName = 0;

long HostPrctl(long option, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5) {
  return lkv_HostSyscall(kHostPrctl, option, long(a2), long(a3), long(a4), long(a5), 0, lkv_CurrentPollPage());
}

// Options the host answers alone or with one plain value.
bool TakesNoArguments(int32_t option) {
  // The guest's other argument registers are not forwarded: the host sees zeros there, whatever
  // the guest left in them.
  switch (option) {
    case kPrGetDumpable: case kPrGetKeepcaps: case kPrGetTiming: case kPrGetSecurebits:
    case kPrGetTimerslack: case kPrTaskPerfEventsDisable: case kPrTaskPerfEventsEnable:
    case kPrMceKillGet: case kPrGetThpDisable:
      return true;
    default:
      return false;
  }
}
bool TakesOneArgument(int32_t option) {
  // The one value can be an address: the name options and PR_GET_CHILD_SUBREAPER take a pointer,
  // which reaches the host unchanged.
  switch (option) {
    case kPrSetDumpable: case kPrSetKeepcaps: case kPrSetTiming: case kPrSetName: case kPrGetName:
    case kPrSetEndian: case kPrCapbsetRead: case kPrCapbsetDrop: case kPrSetSecurebits:
    case kPrSetTimerslack: case kPrGetChildSubreaper: case kPrSetThpDisable:
      return true;
    default:
      return false;
  }
}

// The host writes its signal number into a local, so the guest's memory is touched only after the
// number has been converted. An unwritable guest address gives EFAULT even though the host call
// succeeded.
long GetPdeathsig(uint64_t out) {
  int32_t host = 0;
  const long r = HostPrctl(kPrGetPdeathsig, uint64_t(&host), 0, 0, 0);
  if (r < 0) return r;
  int32_t guest = 0;
  // Zero means that no signal is set; it skips the conversion and the guest reads 0.
  if (host != 0) lkv_ConvertSignalNumber(host, &guest);
  return lkv_CopyToGuest(out, &guest, 4) != 0 ? kLkvEfault : r;
}

// The argument area is kept in the process record only: the host's own record describes
// the runtime's stack, not the guest's.
long SetMm(int32_t suboption, uint64_t address, uint64_t a2) {
  if (suboption != kPrSetMmArgStart && suboption != kPrSetMmArgEnd) {
    lkv_LogUnknownPrctl(kPrSetMm, a2);
    lkv_StraceUnimplemented("Unhandled prctl() request (option: PR_SET_MM, suboption: %i).\n", suboption);
    return kLkvEinval;
  }
  // The upper bound is exclusive: guest_high_ itself is refused.
  if (address < gLkvGuestMman.guest_low_ || address >= gLkvGuestMman.guest_high_) return kLkvEinval;
  zoripc_Block* b = zoripc_OwnBlock();
  // A guest moves the two ends in separate calls, so the length is recomputed each time and is -1
  // while the end is not above the start. With the end at 0x5040, a start of 0x5000 gives 64;
  // moving the end to 0x5000 then gives -1, not 0.
  if (suboption == kPrSetMmArgStart) {
    b->args_start_ = address;
    b->args_length_ = b->args_end_ > address ? int64_t(b->args_end_ - address) : -1;
  } else {
    b->args_end_ = address;
    b->args_length_ = address > b->args_start_ ? int64_t(address - b->args_start_) : -1;
  }
  return 0;
}

// The two lists are consulted first, so an option added to one of them never reaches its case in
// the switch.
long Prctl(int32_t option, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5) {
  if (TakesNoArguments(option)) return HostPrctl(option, 0, 0, 0, 0);
  if (TakesOneArgument(option)) return HostPrctl(option, a2, 0, 0, 0);
  switch (option) {
    case kPrSetPdeathsig: {
      int32_t host = 0;
      // A number that cannot be converted is refused here, and the host's setting stays as it was.
      if (!lkv_ConvertSignalNumber(int32_t(a2), &host)) return kLkvEinval;
      return HostPrctl(kPrSetPdeathsig, uint64_t(host), 0, 0, 0);
    }
    case kPrGetPdeathsig:
      return GetPdeathsig(a2);
    case kPrSetNoNewPrivs:
    case kPrGetNoNewPrivs:
    case kPrCapAmbient:
      return HostPrctl(option, a2, a3, a4, a5);
    case kPrSetSeccomp:
      // A filter written for x86-64 numbers would judge the runtime's AArch64 calls.
      lkv_LogUnknownPrctl(option, a2);
      lkv_StraceUnimplemented("Unhandled prctl() request (option: PR_SET_SEC_COMP).\n");
      return 0;
    case kPrSetMm:
      return SetMm(int32_t(a2), a3, a2);
    case kPrSetVma:
      // Here a3, a4 and a5 are the start, the length and the address of the name, passed on as the
      // guest gave them.
      if (int32_t(a2) == kPrSetVmaAnonName) return HostPrctl(kPrSetVma, 0, a3, a4, a5);
      lkv_LogUnknownPrctl(option, a2);
      lkv_StraceUnimplemented("Unhandled prctl() request (option: QLIBC_PR_SET_VMA, suboption: %i).\n", int32_t(a2));
      return kLkvEinval;
    default:
      // Unlike the refused suboptions above, an unlisted option is logged and still tried: the
      // guest gets the host's own answer.
      lkv_LogUnknownPrctl(option, a2);
      lkv_StraceUnimplemented("Unhandled prctl() request (option: %i).\n", option);
      return HostPrctl(long(option), a2, a3, a4, a5);
  }
}

// struct sigevent: value 0-7, signo 8-11, notify 12-15, the union 16-63.
enum : uint32_t { kSigevSignal = 0, kSigevNone = 1, kSigevThread = 2, kSigevThreadId = 4 };
constexpr uint32_t kSigeventSize = 64, kSigeventUnion = 16;

// Builds a host sigevent from the guest's, field by field. All 64 guest bytes must be readable,
// even for kinds that use only a few of them.
long MqNotify(uint64_t queue, uint64_t guest) {
  const long fd = long(int32_t(queue));
  // A null sigevent withdraws the process's registration, so there is nothing to convert.
  if (guest == 0) return lkv_HostSyscall2(kHostMqNotify, fd, 0);
  uint8_t in[kSigeventSize];
  if (lkv_CopyFromGuest(guest, in, sizeof in) != 0) return kLkvEfault;
  // Starts zeroed, so union bytes that the chosen kind does not copy reach the host as 0 and not
  // as guest leftovers.
  uint8_t out[kSigeventSize] = {};
  int32_t signo = 0, notify = 0;
  qlibc_memcpy(&signo, in + 8, 4);
  qlibc_memcpy(&notify, in + 12, 4);
  // An out-of-range number is the host's to refuse.
  int32_t host_signo = signo;
  if (!lkv_ConvertSignalNumber(signo, &host_signo)) host_signo = signo;
  // The value is opaque data for the receiver of the notification and is not converted.
  qlibc_memcpy(out, in, 8);
  qlibc_memcpy(out + 8, &host_signo, 4);
  qlibc_memcpy(out + 12, &notify, 4);
  switch (uint32_t(notify)) {
    case kSigevSignal:
    case kSigevNone:
      qlibc_memcpy(out + kSigeventUnion, in + kSigeventUnion, kSigeventSize - kSigeventUnion);
      break;
    case kSigevThread:
      // Two 8-byte pointers, the function and its attributes.
      qlibc_memcpy(out + kSigeventUnion, in + kSigeventUnion, 16);
      break;
    case kSigevThreadId:
      // Only the 4-byte thread id counts for this kind.
      qlibc_memcpy(out + kSigeventUnion, in + kSigeventUnion, 4);
      break;
    default:
      return kLkvEinval;
  }
  return lkv_HostSyscall2(kHostMqNotify, fd, long(out));
}

}  // namespace

const char* gLkvPrctlLogPath = kLkvPrctlLogPath;
const char* gLkvIoctlLogPath = kLkvIoctlLogPath;

// Writes one line such as "x86_64 1700000000 [4321] /bin/app 99 0x00000005". Failures are left in
// qlibc_errno and are not returned, so logging cannot change the answer a caller gives the guest.
void lkv_AppendRequestLog(const char* path, const char* detail) {
  struct {
    int64_t sec, usec;
  } now{};
  qlibc_syscall2(kHostGettimeofday, long(&now), 0);
  const long pid = qlibc_syscall0(QLIBC_SYS_getpid);
  char line[kLkvRequestLogLineSize];
  int n = qlibc_snprintf(line, sizeof line, "%s %d [%d] %s %s\n", "x86_64", int32_t(now.sec), int32_t(pid),
                         gLkvExeFullPath, detail);
  if (n < 0) return;
  // The formatter returns the length it wanted, not what fitted: for a 100-byte buffer and a
  // wanted 120, 99 bytes are written, leaving out the final NUL.
  if (uint32_t(n) >= sizeof line) n = sizeof line - 1;
  const long fd = qlibc_syscall4(QLIBC_SYS_openat, QLIBC_AT_FDCWD, long(path), kLogOpenFlags, kLogMode);
  if (qlibc_IsSyscallError(fd)) {
    qlibc_errno() = int32_t(-fd);
    qlog_PrintVerbose("Failed to open log file \"%s\" (errno == %d)\n", path, int(-fd));
    return;
  }
  long w;
  // Only an interrupted write is repeated; a short one is not continued.
  do w = qlibc_syscall3(QLIBC_SYS_write, fd, long(line), n);
  while (w == -QLIBC_EINTR);
  if (qlibc_IsSyscallError(w)) qlibc_errno() = int32_t(-w);
  // Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
  // one just opened by another thread.
  const long c = qlibc_syscall1(QLIBC_SYS_close, fd);
  if (qlibc_IsSyscallError(c)) qlibc_errno() = int32_t(-c);
}

void lkv_LogUnknownPrctl(int32_t option, uint64_t arg2) {
  // Room for the longest case: 11 characters of option, a space, "0x", 16 digits and the NUL make
  // 31.
  char detail[48];
  qlibc_snprintf(detail, sizeof detail, "%d 0x%08lx", option, static_cast<unsigned long>(arg2));
  lkv_AppendRequestLog(gLkvPrctlLogPath, detail);
}

void lkv_LogUnknownIoctl(uint64_t request) {
  // The width 8 is a minimum; a full 64-bit request takes 19 bytes with its prefix and NUL.
  char detail[24];
  qlibc_snprintf(detail, sizeof detail, "0x%08lx", static_cast<unsigned long>(request));
  lkv_AppendRequestLog(gLkvIoctlLogPath, detail);
}

extern "C" void lkv_SysMqNotify() {
  msem_GuestContext* c = msem_CurrentContext();
  lkv_SetSyscallResult(MqNotify(lkv_SyscallArg(c, 0), lkv_SyscallArg(c, 1)));
}

// The option is an int, so its upper 32 bits are dropped; the other four stay 64 bits wide because
// some options carry addresses in them.
extern "C" void lkv_SysPrctl() {
  msem_GuestContext* c = msem_CurrentContext();
  lkv_SetSyscallResult(Prctl(int32_t(lkv_SyscallArg(c, 0)), lkv_SyscallArg(c, 1), lkv_SyscallArg(c, 2),
                             lkv_SyscallArg(c, 3), lkv_SyscallArg(c, 4)));
}
