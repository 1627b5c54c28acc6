#include "regions/rgnacq_transmitter.h"

#include "apl/apl_procfiles.h"
#include "apl/apl_statics.h"
#include "apl/apl_tempfile.h"
#include "cache/tc_cache.h"
#include "cache/tc_events.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_process.h"
#include "lkv/lkv_thread.h"
#include "lkvbase/lkv_mman.h"
#include "lkv/lkv_vfs_vpaths.h"
#include "mapper/qbarm_patch.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "option/option.h"
#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "regions/rgnacq_profiler.h"
#include "trap/trap_signal.h"
#include "trap/trap_storm.h"
#include "tsp/tsp_model.h"

rgnacq_Transmitter gRgnacqTransmitter;

namespace {

constexpr const char* kModule = "rgnacq_transmitter";
constexpr long kSysIoctl = 29, kSysPpoll = 73, kSysSetsid = 157, kSysSocketpair = 199, kSysSendto = 206,
               kSysExecveat = 281;
constexpr long kAfUnix = 1, kSockStream = 1, kSockCloexec = 0x80000, kFionread = 0x541B, kMsgNoSignal = 0x4000;
constexpr long kWClone = 0x80000000L, kSigChld = 17, kAtEmptyPath = 0x1000, kODirectory = 0x4000;
constexpr long kEintr = 4, kEagain = 11, kEnoexec = 8, kFdCloexec = 1;
// fcntl's commands and the flag of the arrival signal; POLL_IN to POLL_HUP, the codes of its
// siginfo.
constexpr long kFGetfl = 3, kFSetfl = 4, kFSetsig = 10, kFSetownEx = 15, kFOwnerTid = 0, kOAsync = 0x2000;
constexpr int32_t kPollInCode = 1, kPollHupCode = 6;
constexpr short kPollIn = 1, kPollErr = 8, kPollHup = 0x10;
constexpr uint32_t kPathBytes = 4097;
constexpr char kMagic[] = "CORVANE_OPTIMIZER_AUX_x86_64";
static_assert(sizeof kMagic - 1 == 28);

// The detached child's failures go to the verbose log only: its standard streams are the
// guest's, and the runtime notices the missing optimizer at the socket anyway.
[[noreturn]] void ChildFails(const char* format, long value) {
  qlog_PrintVerbose(format, value);
  qlibc_syscall1(QLIBC_SYS_exit_group, 1);
  __builtin_unreachable();
}

// Every descriptor above 2 but the socket goes: zoropt must not keep the guest's files,
// pipes or another process's optimizer socket open.
void CloseInheritedFds(int keep) {
  // close_range (Linux 5.9) on both sides of the socket; an older kernel's descriptors are
  // read from /proc.
  constexpr long kSysCloseRange = 436;
  if (keep > 3 && qlibc_syscall3(kSysCloseRange, 3, keep - 1, 0) == 0 &&
      qlibc_syscall3(kSysCloseRange, keep + 1, ~0u, 0) == 0)
    return;
  const long dir = qlibc_syscall4(QLIBC_SYS_openat, -100, long("/proc/self/fd/"), kODirectory, 0);
  if (dir < 0) ChildFails("qlibc_CleanupFdsOpce: failed to open /proc/self/fd\n", 0);
  alignas(8) char buf[2048];
  for (;;) {
    const long n = qlibc_syscall3(QLIBC_SYS_getdents64, dir, long(buf), sizeof buf);
    if (n < 0) ChildFails("qlibc_CleanupFdsOpce: readdir() has failed\n", 0);
    if (n == 0) break;
    for (long at = 0; at < n;) {
      uint16_t reclen;
      qlibc_memcpy(&reclen, buf + at + 16, 2);
      const char* name = buf + at + 19;
      at += reclen;
      if (name[0] < '0' || name[0] > '9') continue;
      long fd = 0;
      for (const char* p = name; *p >= '0' && *p <= '9'; ++p) fd = fd * 10 + (*p - '0');
      if (fd > 2 && fd != dir && fd != keep) qlibc_syscall1(QLIBC_SYS_close, fd);
    }
  }
  qlibc_syscall1(QLIBC_SYS_close, dir);
}

// "--true=" and every element followed by a comma, the trailing one included.
void BuildTrueOption(char* out, uint32_t size) {
  uint32_t pos = 0;
  auto put = [&](const char* s) {
    for (; *s != 0; ++s) {
      if (pos + 1 >= size)
        zor_Error(kModule, __LINE__, "ZOR: assertion \"pos < size\" failed.\n%s failed\n", "rqnacq_handleTrueOption");
      out[pos++] = *s;
    }
  };
  put("--true=");
  for (int32_t i = 0; i < option_GetListSize(OPTION_ID_true_list); ++i) {
    put(option_GetListElement(OPTION_ID_true_list, i));
    put(",");
  }
  out[pos] = 0;
}

// The optimizer starts without a copy of the runtime's address space: each process on the
// way shares it (CLONE_VM) and its parent waits until the exec or the end (CLONE_VFORK). A
// fork would copy the page tables and leave every page the guest writes afterwards to a
// copy-on-write fault; a child of a shared address space that forked in turn would
// write-protect the guest's pages too. The child runs on the parent's host stack below the
// parent's frame: the parent, suspended with every signal blocked, writes nothing there.
constexpr long kCloneVm = 0x100, kCloneVfork = 0x4000;
constexpr uintptr_t kChildStackGap = 512;

struct SpawnState {
  int socket_;
  uint64_t mask_;  // the parent's signal mask, which zoropt starts with
};

uintptr_t ChildStack() { return (mman_CurrentStackPointer() - kChildStackGap) & ~uintptr_t(15); }

[[noreturn]] void ExecOptimizer(void* state);

// The middle process: without the guest's descriptors, a session of its own; its child, the
// optimizer, belongs to nobody in the guest's process tree once it has ended at once.
[[noreturn]] void DetachOptimizer(void* state) {
  CloseInheritedFds(static_cast<SpawnState*>(state)->socket_);
  const long s = qlibc_syscall0(kSysSetsid);
  if (s < 0) ChildFails("rgnacq_SelfDemonize: Failed to setsid, errno: %d.\n", -s);
  const long pid = lkv_CloneThreadStub(kCloneVm | kCloneVfork | kSigChld, ChildStack(), nullptr, 0, nullptr,
                                       ExecOptimizer, state);
  if (pid < 0) ChildFails("rgnacq_SelfDemonize: Failed to fork, errno: %d.\n", -pid);
  qlibc_syscall1(QLIBC_SYS_exit_group, 0);
  __builtin_unreachable();
}

// The runtime's handlers in this copy of the handler table go before the signals are let in:
// they would run on the shared address space as if they were the guest's thread.
void DropRuntimeHandlers() {
  constexpr long kSigDfl = 0, kSigIgn = 1;
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == 9 || sig == 19) continue;
    long action[4] = {};
    if (qlibc_syscall4(QLIBC_SYS_rt_sigaction, sig, 0, long(action), 8) != 0) continue;
    if (action[0] == kSigDfl || action[0] == kSigIgn) continue;
    long dfl[4] = {kSigDfl, 0, 0, 0};
    qlibc_syscall4(QLIBC_SYS_rt_sigaction, sig, long(dfl), 0, 8);
  }
}

[[noreturn]] void ExecOptimizer(void* state) {
  const SpawnState* spawn = static_cast<SpawnState*>(state);
  const int socket = spawn->socket_;
  static char optPath[4097], fdText[16], trueOption[256], storage[4097];
  const char* useOpt = option_IsStringValueSet(OPTION_ID_use_opt) ? option_GetStringValue(OPTION_ID_use_opt) : "";
  qlibc_snprintf(optPath, sizeof optPath, "%s", useOpt);
  qlibc_snprintf(fdText, sizeof fdText, "%d", socket);
  char* argv[10];
  int argc = 0;
  static char kOptFd[] = "--opt_fd", kOptCheck[] = "--opt_check", kStorage[] = "--cb-storage-path";
  argv[argc++] = optPath;
  argv[argc++] = kOptFd;
  argv[argc++] = fdText;
  if (option_GetListSize(OPTION_ID_true_list) > 0) {
    BuildTrueOption(trueOption, sizeof trueOption);
    argv[argc++] = trueOption;
  }
  if (option_GetBoolValue(OPTION_ID_opt_check)) argv[argc++] = kOptCheck;
  if (option_GetBoolValue(OPTION_ID_cb) && zor_FormatHomeSubdirPath(storage, "codebase") > 0) {
    argv[argc++] = kStorage;
    argv[argc++] = storage;
  }
  argv[argc] = nullptr;
  if (option_GetBoolValue(OPTION_ID_verbose)) {
    qlog_PrintVerbose("Execve optimizer: %s ", argv[0]);
    for (int i = 1; i < argc; ++i) qlog_PrintVerbose("%s ", argv[i]);
    qlog_PrintVerbose("\n");
  }
  long fd = qlibc_syscall2(QLIBC_SYS_memfd_create, long("zor-unnamed-temp-file"), 0);
  if (fd == -38) fd = zor_CreateUnlinkedTempFile();
  if (fd < 0) ChildFails("Failed to create unnamed tmp file. Errno: %d\n", -fd);
  // The kernel's binfmt_misc handler reads the file after the exec: it must stay open.
  if (qlibc_syscall3(QLIBC_SYS_fcntl, fd, 2 /* F_SETFD */, 0) < 0)
    ChildFails("Failed set CLOEXEC on tmp file. Errno: %d\n", 0);
  if (qlibc_syscall3(QLIBC_SYS_write, fd, long(kMagic), 28) != 28)
    ChildFails("Failed to write binft magic to tmp file.%c", '\n');
  // The optimizer's end of the socket is the one descriptor it keeps across the exec.
  if (qlibc_syscall3(QLIBC_SYS_fcntl, socket, 2 /* F_SETFD */, 0) < 0)
    ChildFails("Failed to keep the optimizer's socket open across its exec.%c", '\n');
  DropRuntimeHandlers();
  // Raw: the runtime's call would count the block depth of the parent's thread area.
  qlibc_syscall4(QLIBC_SYS_rt_sigprocmask, QLIBC_SIG_SETMASK, long(&spawn->mask_), 0, 8);
  long r = qlibc_syscall5(kSysExecveat, fd, long(""), long(argv), long(qlibc_environ), kAtEmptyPath);
  // No registration for the magic (qemu-user, a host without the entry): the --use_opt
  // value itself may be the optimizer.
  if (r == -kEnoexec && optPath[0] != 0) r = qlibc_syscall3(QLIBC_SYS_execve, long(optPath), long(argv), long(qlibc_environ));
  qlog_PrintVerbose("Failed to start the regions optimization process (%s), errno: %d.\n", optPath, int(-r));
  qlibc_syscall1(QLIBC_SYS_exit_group, 1);
  __builtin_unreachable();
}

}  // namespace

int rgnacq_Transmitter::startOptimizer() {
  int sv[2];
  // Close-on-exec from the start: a guest thread's execve while the optimizer starts must
  // not hand the new program either end.
  if (qlibc_syscall4(kSysSocketpair, kAfUnix, kSockStream | kSockCloexec, 0, long(sv)) != 0)
    zor_Error(kModule, __LINE__, "Failed to create socket pair for the regions optimization server.\n");
  SpawnState spawn{sv[1], 0};
  trap_BlockAllSignals(&spawn.mask_);
  const long pid = lkv_CloneThreadStub(kCloneVm | kCloneVfork, ChildStack(), nullptr, 0, nullptr, DetachOptimizer, &spawn);
  trap_RestoreSignalMask(spawn.mask_);
  if (pid < 0) {
    qlibc_syscall1(QLIBC_SYS_close, sv[0]);
    qlibc_syscall1(QLIBC_SYS_close, sv[1]);
    if (pid == -kEagain) {
      qlog_PrintVerbose("Failed to fork the regions optimization process due to EAGAIN.\n");
      return -1;
    }
    zor_Error(kModule, __LINE__, "Failed to fork the regions optimization process, errno: %d.\n", int(-pid));
  }
  qlibc_syscall1(QLIBC_SYS_close, sv[1]);
  qlibc_syscall4(QLIBC_SYS_wait4, pid, 0, kWClone, 0);
  return sv[0];
}

void rgnacq_Transmitter::attach(int socket) {
  startDeferred_ = false;
  forgetArrivals();
  socket_ = socket;
  state_ = socket >= 0 ? RGNACQ_LINK_IDLE : RGNACQ_LINK_OFF;
  clearRefusedRoots();
  sentWork_ = 0;
}

void rgnacq_Transmitter::detach() {
  startDeferred_ = false;
  forgetArrivals();
  socket_ = -1;
  state_ = RGNACQ_LINK_OFF;
}

void rgnacq_Transmitter::deferStart() {
  detach();
  clearRefusedRoots();
  sentWork_ = 0;
  startDeferred_ = true;
}

void rgnacq_Transmitter::forgetArrivals() {
  arrivalSignal_ = 0;
  ownerTid_ = 0;
  arrivedUnseen_ = 0;
}

void rgnacq_Transmitter::notifyArrivals(int signo) {
  if (socket_ < 0) return;
  const long flags = qlibc_syscall2(QLIBC_SYS_fcntl, socket_, kFGetfl);
  // Without the signal the tick's poll still finds every reply.
  if (flags < 0 || qlibc_syscall3(QLIBC_SYS_fcntl, socket_, kFSetsig, signo) != 0 ||
      qlibc_syscall3(QLIBC_SYS_fcntl, socket_, kFSetfl, flags | kOAsync) != 0)
    return;
  arrivalSignal_ = signo;
  ownerTid_ = 0;
}

bool rgnacq_Transmitter::isArrivalSignal(int signo, const void* info) const {
  if (arrivalSignal_ == 0 || signo != arrivalSignal_) return false;
  int32_t code, fd;
  qlibc_memcpy(&code, static_cast<const uint8_t*>(info) + 8, 4);
  qlibc_memcpy(&fd, static_cast<const uint8_t*>(info) + 24, 4);
  return code >= kPollInCode && code <= kPollHupCode && fd == socket_;
}

void rgnacq_Transmitter::setState(uint32_t s) {
  tsp_AcquireLock(&gAplRgnTransmitterLock, kModule, __LINE__);
  state_ = s;
  tsp_ReleaseLock(&gAplRgnTransmitterLock);
}

void rgnacq_Transmitter::fail(const char* what, int line, long error) {
  qlog_PrintVerbose("%s called from: %s %d\n", what, kModule, line);
  qlog_PrintVerbose("Region optimizer link closed (errno %d): regions are no longer optimized.\n", int(-error));
  if (socket_ >= 0) qlibc_syscall1(QLIBC_SYS_close, socket_);
  socket_ = -1;
  state_ = RGNACQ_LINK_OFF;
}

bool rgnacq_Transmitter::writeAll(const void* data, uint64_t length, int line) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL: a stopped optimizer must not raise SIGPIPE in the guest process.
    const long n = qlibc_syscall6(kSysSendto, socket_, long(p), long(length), kMsgNoSignal, 0, 0);
    if (n == -kEintr) continue;
    if (n <= 0) {
      fail("rgnacq_Transmitter::writeSocket", line, n);
      return false;
    }
    p += n;
    length -= uint64_t(n);
  }
  return true;
}

bool rgnacq_Transmitter::readAll(void* data, uint64_t length, int line) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (length > 0) {
    const long n = qlibc_syscall3(QLIBC_SYS_read, socket_, long(p), long(length));
    if (n == -kEintr) continue;
    if (n <= 0) {
      fail("rgnacq_Transmitter::readSocket", line, n);
      return false;
    }
    p += n;
    length -= uint64_t(n);
  }
  return true;
}

bool rgnacq_Transmitter::readBlock(void* buffer, uint32_t capacity, uint32_t* length, int line) {
  if (!readAll(length, 4, line)) return false;
  // Bytes that do not fit leave the rest of the stream out of step: it cannot be trusted.
  if (*length > capacity) {
    qlog_PrintVerbose("Region reply block of %u bytes is larger than its %u-byte buffer.\n", *length, capacity);
    fail("rgnacq_Transmitter::readSocket", line, 0);
    return false;
  }
  return readAll(buffer, *length, line);
}

int rgnacq_Transmitter::sendRegion(uint32_t flags, const void* descriptor, uint32_t length, const char* path,
                                   uint32_t number, uint64_t root) {
  // A vfork child shares the parent's link until its exec or exit: the reply's signal would
  // go to the child's thread, which by then runs another program.
  if (HostStack_t::current()->vfork_child_ != 0) return 0;
  tsp_AcquireLock(&gAplRgnTransmitterLock, kModule, __LINE__);
  if (state_ != RGNACQ_LINK_IDLE) {
    tsp_ReleaseLock(&gAplRgnTransmitterLock);
    return 0;
  }
  // The reply's arrival signals the sending thread, which is in the runtime now and will
  // most likely run translated code when the reply comes: set before the request goes.
  if (arrivalSignal_ != 0) {
    const int tid = int(qlibc_syscall0(QLIBC_SYS_gettid));
    const int owner[2] = {int(kFOwnerTid), tid};
    if (tid != ownerTid_ && qlibc_syscall3(QLIBC_SYS_fcntl, socket_, kFSetownEx, long(owner)) == 0) ownerTid_ = tid;
  }
  const uint32_t pathLength = path != nullptr ? uint32_t(qlibc_strlen(path)) : 0;
  const rgnacq_RegionRequest header{length, flags, number, pathLength};
  const bool sent = writeAll(&header, sizeof header, __LINE__) && writeAll(path, pathLength, __LINE__) &&
                    writeAll(descriptor, length, __LINE__);
  if (sent) {
    state_ = RGNACQ_LINK_SENT;
    root_ = root;
    notice_ = RGNACQ_NOTICE_AWAITED;
    sentTick_ = __atomic_load_n(&gRgnacqGain.ticks_, __ATOMIC_RELAXED);
  }
  tsp_ReleaseLock(&gAplRgnTransmitterLock);
  return sent ? 1 : 0;
}

bool rgnacq_Transmitter::pollReply(rgnacq_ReplyNotice how) {
  bool arrived = false;
  if (option_GetBoolValue(OPTION_ID_rgnacq_wait_reply)) return false;
  tsp_AcquireLock(&gAplRgnTransmitterLock, kModule, __LINE__);
  if (state_ == RGNACQ_LINK_SENT) {
    int count = 0;
    if (qlibc_syscall3(kSysIoctl, socket_, kFionread, long(&count)) != 0) count = 0;
    if (count <= 0) {
      // A closed or failed optimizer sends no bytes: the end of the stream counts as the
      // reply, so that reading it turns the link off.
      struct {
        int fd;
        short events, revents;
      } p{socket_, kPollIn, 0};
      const long zero[2] = {0, 0};
      if (qlibc_syscall5(kSysPpoll, long(&p), 1, long(zero), 0, 8) > 0 && (p.revents & (kPollHup | kPollErr)) != 0)
        count = 1;
    }
    if (count > 0) {
      state_ = RGNACQ_LINK_WAITING;
      notice_ = how;
      arrived = true;
    }
  }
  tsp_ReleaseLock(&gAplRgnTransmitterLock);
  return arrived;
}

rgnacq_ReplyResult rgnacq_Transmitter::receiveRegionResult() {
  tsp_AcquireLock(&gAplRgnTransmitterLock, kModule, __LINE__);
  if (state_ != RGNACQ_LINK_WAITING) {
    const bool off = state_ == RGNACQ_LINK_OFF;
    tsp_ReleaseLock(&gAplRgnTransmitterLock);
    return off ? RGNACQ_REPLY_LINK_LOST : RGNACQ_REPLY_NOT_ADDED;
  }
  rgnacq_RegionReply& r = reply_;
  uint32_t rangeBytes = 0;
  const bool read = readBlock(r.image_, sizeof r.image_, &r.imageLength_, __LINE__) &&
                    readBlock(r.ranges_, sizeof r.ranges_, &rangeBytes, __LINE__) &&
                    readBlock(r.code_, sizeof r.code_, &r.codeLength_, __LINE__);
  if (!read) {
    tsp_ReleaseLock(&gAplRgnTransmitterLock);
    return RGNACQ_REPLY_LINK_LOST;
  }
  state_ = RGNACQ_LINK_RECEIVED;
  r.rangeBytes_ = rangeBytes;
  const uint64_t root = root_;
  const rgnacq_ReplyNotice how = notice_;
  const uint32_t ticks = __atomic_load_n(&gRgnacqGain.ticks_, __ATOMIC_RELAXED) - sentTick_;
  tsp_ReleaseLock(&gAplRgnTransmitterLock);
  qlog_PrintVerbose("Region Received (%d bytes)!\n", int(r.imageLength_));
  static const char* const kNotices[] = {"awaited", "at its arrival", "at an exit to the runtime", "at a tick"};
  qlog_PrintVerbose("Region reply taken %s, %u profiler ticks after its request.\n", kNotices[how], ticks);

  int added = 0;
  if (r.imageLength_ < kRgnacqImageHeaderBytes) {
    qlog_PrintVerbose("Region refused by the optimizer.\n");
    rememberRefused(root);
  } else if (const char* why = rgnacq_CheckCompiledRegion(r.image_, r.imageLength_, r.ranges_, r.rangeCount(),
                                                          r.codeLength_)) {
    qlog_PrintVerbose("Region not installed: %s.\n", why);
  } else {
    added = rgnacq_InstallCheckedRegion(r.image_, r.ranges_, r.rangeCount(), r.code_);
    qlog_PrintVerbose("Region %sAdded to TCache.\n", added ? "" : "Not ");
    if (!added) qlog_PrintVerbose("Region not installed: %s.\n", tc_LastRegionRefusal());
    // What an installed region covers, so that a run's log can be matched to the program's
    // symbols.
    for (uint32_t i = 0; added && i < r.rangeCount(); ++i)
      qlog_PrintVerbose("Region guest range: 0x%llx-0x%llx\n", (unsigned long long)r.ranges_[i].first_,
                        (unsigned long long)r.ranges_[i].last_);
  }
  // The profiler watches what the installed region's code gains.
  uint64_t start = 0, end = 0;
  if (added) {
    tsp_AcquireLock(&gAplTCAccessLock, kModule, __LINE__);
    if (const tc_BbDescr* t = gTranslationCache.area(1).tail_) {
      start = uintptr_t(t->host_code_);
      end = start + t->code_len_;
    }
    isRefusedRoot(0);  // forgets both sets when the cache overflowed since
    if (root != 0 && start != 0) {
      installed_[installedNext_] = {root, start};
      installedNext_ = (installedNext_ + 1) % kInstalledRoots;
    }
    tsp_ReleaseLock(&gAplTCAccessLock);
  }
  rgnacq_WatchInstalledRegion(start, end);
  setState(RGNACQ_LINK_IDLE);
  return added ? RGNACQ_REPLY_ADDED : RGNACQ_REPLY_NOT_ADDED;
}

rgnacq_ReplyResult rgnacq_Transmitter::awaitReply() {
  tsp_AcquireLock(&gAplRgnTransmitterLock, kModule, __LINE__);
  const bool sent = state_ == RGNACQ_LINK_SENT;
  if (sent) state_ = RGNACQ_LINK_WAITING;
  tsp_ReleaseLock(&gAplRgnTransmitterLock);
  if (!sent) return RGNACQ_REPLY_NOT_ADDED;
  uint64_t oldMask;
  trap_BlockAllSignals(&oldMask);
  const rgnacq_ReplyResult r = receiveRegionResult();
  trap_RestoreSignalMask(oldMask);
  return r;
}

void rgnacq_Transmitter::rememberRefused(uint64_t root) {
  if (root == 0) return;
  isRefusedRoot(0);  // forgets the set when the cache overflowed since
  refused_[refusedNext_] = root;
  refusedNext_ = (refusedNext_ + 1) % kRefusedRoots;
  if (refusedCount_ < kRefusedRoots) ++refusedCount_;
}

bool rgnacq_Transmitter::isRefusedRoot(uint64_t root) {
  // An overflow evicted translations, so a root may come back translated differently.
  if (gTranslationCache.overflows() != refusedEpoch_) {
    refusedEpoch_ = gTranslationCache.overflows();
    clearRefusedRoots();
    refusedNext_ = 0;
  }
  for (uint32_t i = 0; i < refusedCount_; ++i)
    if (refused_[i] == root) return true;
  return false;
}

bool rgnacq_Transmitter::isInstalledRoot(uint64_t root) {
  isRefusedRoot(0);
  for (const InstalledRoot& r : installed_) {
    if (r.code_ == 0 || r.root_ != root) continue;
    // The record at that address now, which is the region's unless the area has come round.
    const tc_BbDescr* t = tc_FindTraceByHostAddr(r.code_);
    if (t != nullptr && uintptr_t(t->host_code_) == r.code_ && t->published()) return true;
  }
  return false;
}

int rgnacq_InstallCheckedRegion(uint8_t* image, const rgnacq_GuestRange* ranges, uint32_t rangeCount,
                                const uint8_t* code, bool stored) {
  const auto* region = reinterpret_cast<const rgnacq_CompiledRegion*>(image);
  qbarm_RelocateMcalls(&region->mcallRelocs_, image + region->mainOffset_);
  return tc_AddCompiledRegion(region, ranges, rangeCount, code, 0, stored);
}

void rgnacq_StartLink(int slot) {
  const int fd = rgnacq_Transmitter::startOptimizer();
  if (fd < 0) {
    if (slot >= 0) gLkvHiFd.closeHighFd(slot);
    gRgnacqTransmitter.attach(-1);
    return;
  }
  // Close-on-exec: a guest execve starts a new runtime with its own optimizer, and this
  // one must see the end of its stream when the process is gone.
  const int high = slot >= 0 ? gLkvHiFd.moveToFd(fd, slot) : gLkvHiFd.moveHigh(fd, true);
  gRgnacqTransmitter.attach(high);
  // The arrival signal is the profiler's SIGVTALRM, which the runtime keeps for itself;
  // the storm takes replies at its own ticks, and an awaited reply needs no signal.
  constexpr int kSigVtalrm = 26;
  if ((gTrapHandledSignals >> (kSigVtalrm - 1) & 1) != 0 && !option_GetBoolValue(OPTION_ID_rgnacq_wait_reply) &&
      !trap_AsyncStormOn())
    gRgnacqTransmitter.notifyArrivals(kSigVtalrm);
}

bool rgnacq_TakeArrivedReply() {
  rgnacq_Transmitter& t = gRgnacqTransmitter;
  // The parent's reply is the parent's: a vfork child leaves it for the parent.
  if (!t.arrivalUnseen() || HostStack_t::current()->vfork_child_ != 0) return false;
  if (!t.takeArrivalUnseen() || t.state() != RGNACQ_LINK_SENT || !t.pollReply(RGNACQ_NOTICE_EXIT)) return false;
  const bool added = t.receiveRegion() != 0;
  if (t.state() == RGNACQ_LINK_IDLE && rgnacq_SampleWaiting(added)) rgnacq_ProcessProfile();
  return true;
}

void rgnacq_DeferLink() { gRgnacqTransmitter.deferStart(); }

bool rgnacq_StartDeferredLink() {
  if (gRgnacqTransmitter.startDeferred()) {
    // Another guest thread may fork meanwhile: the fork waits, so that its child finds the
    // socket in the slot it closes, not yet unnamed at a guest descriptor.
    tsp_AcquireLock(&gAplTCRemoveLock, kModule, __LINE__);
    if (gRgnacqTransmitter.startDeferred()) rgnacq_StartLink(-1);
    tsp_ReleaseLock(&gAplTCRemoveLock);
  }
  return gRgnacqTransmitter.state() != RGNACQ_LINK_OFF;
}

namespace {

// What the program holds at a region's blocks now. Changed: code or a table the program
// rewrote before the file was written at its exit; such a region no longer matches the
// program. Not mapped: the file comes from a run with another layout (address-space
// randomisation on, a library mapped elsewhere or not yet, another program), and its code
// would stand for guest code that is not there. Either is left out, at the address it
// names. A malformed record is zoropt's to refuse.
enum class StoredBlocks { kSame, kChanged, kNotMapped };

StoredBlocks CompareStoredRegion(const uint8_t* record, uint32_t length, uint32_t blocks, uint64_t* at) {
  uint8_t now[256];
  uint32_t offset = kRgnacqRawHeaderBytes;
  for (uint32_t i = 0; i < blocks && length - offset >= sizeof(rgnacq_RawBlock); ++i) {
    rgnacq_RawBlock b;
    qlibc_memcpy(&b, record + offset, sizeof b);
    offset += sizeof b;
    if (b.last_ < b.first_ || b.last_ - b.first_ >= length - offset) return StoredBlocks::kSame;
    const uint32_t bytes = uint32_t(b.last_ - b.first_ + 1);
    // Asked of the mappings before any byte is read: every signal is blocked here, and a
    // fault of the guarded copy would end the process instead of coming back as an error.
    if (lkv_IsGuestRangeAccessible(b.first_, bytes, LKV_PROT_READ) == 0) {
      *at = b.first_;
      return StoredBlocks::kNotMapped;
    }
    for (uint32_t done = 0; done < bytes;) {
      const uint32_t n = bytes - done < sizeof now ? bytes - done : uint32_t(sizeof now);
      if (lkv_CopyFromGuest(b.first_ + done, now, n) != 0) {
        *at = b.first_ + done;
        return StoredBlocks::kNotMapped;
      }
      for (uint32_t k = 0; k < n; ++k)
        if (now[k] != record[offset + done + k]) {
          *at = b.first_ + done + k;
          return StoredBlocks::kChanged;
        }
      done += n;
    }
    offset += bytes;
  }
  return StoredBlocks::kSame;
}

}  // namespace

void rgnacq_CompileRegionsAtStart() {
  const char* file = option_GetStringValue(OPTION_ID_compile_rgn_at_start);
  qlibc_FILE* f = qlibc_fopen(file, "rb");
  if (f == nullptr) zor_Error(kModule, __LINE__, "Can't open file: %s\n", file);
  qlibc_fseek(f, 0, 2);
  const int64_t size = qlibc_ftell(f);
  qlibc_fseek(f, 0, 0);
  uint64_t oldMask;
  trap_BlockAllSignals(&oldMask);
  static uint8_t record[kRgnacqRegionBufferBytes];
  static char path[kPathBytes];
  for (uint32_t n = 1; qlibc_ftell(f) < size; ++n) {
    uint32_t blocks = 0, code = 0;
    if (qlibc_fread(record, 1, 16, f) != 16) zor_Error(kModule, __LINE__, "Region %u of '%s' is cut short.\n", n, file);
    qlibc_memcpy(&blocks, record + 8, 4);
    qlibc_memcpy(&code, record + 12, 4);
    // A count past the descriptor's limits is a damaged file, not a region.
    if (blocks > kRgnacqRegionMaxBlocks || code > kRgnacqRegionMaxCode)
      zor_Error(kModule, __LINE__, "Region %u of '%s' is larger than a region descriptor.\n", n, file);
    const uint32_t length = 16 + 20 * blocks + code;
    if (qlibc_fread(record + 16, 1, length - 16, f) != length - 16)
      zor_Error(kModule, __LINE__, "Region %u of '%s' is cut short.\n", n, file);
    if (option_IsIntegerInList(int32_t(n), OPTION_ID_opt_rgn_xlist)) continue;
    if (option_GetListSize(OPTION_ID_opt_rgn_list) != 0 && !option_IsIntegerInList(int32_t(n), OPTION_ID_opt_rgn_list))
      continue;
    uint64_t at = 0;
    const StoredBlocks found = CompareStoredRegion(record, length, blocks, &at);
    if (found == StoredBlocks::kChanged) {
      qlog_PrintVerbose("Region %u of '%s' left out: the program's guest bytes at 0x%llx differ from its own.\n", n,
                        file, (unsigned long long)at);
      continue;
    }
    if (found == StoredBlocks::kNotMapped) {
      qlog_PrintVerbose("Region %u of '%s' left out: no guest code is mapped at 0x%llx in this run.\n", n, file,
                        (unsigned long long)at);
      continue;
    }
    path[0] = 0;
    if (option_GetBoolValue(OPTION_ID_cb)) {
      lkv_VmaFileInfo info{};
      char guest[kPathBytes];
      guest[0] = 0;
      tsp_AcquireLock(&gAplGuestMmanLock, kModule, __LINE__);
      if (gLkvGuestMman.getVmaFileInfo(msem_CurrentContext()->rip_, &info) != 0 && info.guest_path != nullptr)
        info.guest_path->copyText(guest, sizeof guest);
      tsp_ReleaseLock(&gAplGuestMmanLock);
      rgnacq_ReleaseFileInfo(&info);
      if (guest[0] != 0 && gLkvSubstitutedFSPaths.getPathPrefix(guest, path, kPathBytes, true) < 0) path[0] = 0;
    }
    rgnacq_ReplyResult r = RGNACQ_REPLY_LINK_LOST;
    if (gRgnacqTransmitter.sendRegion(1, record, length, path, n) == 1) {
      gRgnacqTransmitter.setState(RGNACQ_LINK_WAITING);
      r = gRgnacqTransmitter.receiveRegionResult();
    }
    if (r == RGNACQ_REPLY_ADDED) continue;
    if (r == RGNACQ_REPLY_NOT_ADDED && gRgnacqTransmitter.lastImageLength() < kRgnacqImageHeaderBytes) continue;
    zor_Error(kModule, __LINE__,
              "Compiled region due to --compile_rgn_at_start option was not added to tcache. Wrong rgn-file maybe?\n");
  }
  qlibc_fclose(f);
  trap_RestoreSignalMask(oldMask);
}

namespace {

// The parent's optimizer keeps serving the parent: a child whose parent had one, or was to
// start one, starts its own when it has a region to send; the parent's socket is closed in
// the child, so that the parent's optimizer sees its stream end with the parent. A child
// sharing the descriptor table must leave the slot alone, so it goes without.
void RestartOptimizerInChild(bool ownFds) {
  rgnacq_Transmitter& t = gRgnacqTransmitter;
  if (t.state() == RGNACQ_LINK_OFF && !t.startDeferred()) return;
  const int slot = t.socket();
  t.detach();
  if (!ownFds) return;
  if (slot >= 0) gLkvHiFd.closeHighFd(slot);
  rgnacq_DeferLink();
}

}  // namespace

void rgnacq_InstallEventHooks() {
  gLkvProcessHooks = {RestartOptimizerInChild, rgnacq_AtExitAcquireAndDumpRegions};
  gTcEventHooks.receiveReply = [] { return gRgnacqTransmitter.receiveRegion() != 0; };
  gTcEventHooks.sampleWaiting = [](bool regionAdded) {
    return gRgnacqTransmitter.state() == RGNACQ_LINK_IDLE && rgnacq_SampleWaiting(regionAdded);
  };
  gTcEventHooks.processProfile = rgnacq_ProcessProfile;
  gTcEventHooks.takeArrivedReply = rgnacq_TakeArrivedReply;
  if (option_GetBoolValue(OPTION_ID_verbose) && rgnacq_ProfilerWanted()) {
    qlibc_atexit(rgnacq_PrintTicksAtExit, nullptr, nullptr);
    qlibc_atexit(
        [](void*) {
          qlog_PrintVerbose("Region replies' arrival: %u host calls interrupted and restarted.\n",
                            gRgnacqTransmitter.interruptedCalls());
        },
        nullptr, nullptr);
  }
}
