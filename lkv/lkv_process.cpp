#include "lkv/lkv_process.h"

#include "apl/apl_statics.h"
#include "cache/tc_diaghooks.h"
#include "cache/tc_dispatch.h"
#include "apl/apl_tempfile.h"
#include "cache/tc_gate.h"
#include "lkv/lkv_execve.h"
#include "lkv/lkv_exit.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_segmentbase.h"
#include "lkv/lkv_signals.h"
#include "lkv/lkv_strace.h"
#include "lkv/lkv_thread.h"
#include "lkvbase/lkv_x86segments.h"
#include "lkv/lkv_xlatcalls.h"
#include "mman/mman_area.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_segment.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "trap/trap_signal.h"
#include "tsp/tsp_model.h"

lkv_ProcessHooks gLkvProcessHooks;
void (*gLkvExitReport)();

namespace {

constexpr const char kSource[] = "lkv_syscalls";
constexpr int kFdCloexec = 1;
constexpr int kFGetfd = 1;
constexpr int kFSetfd = 2;
// The private descriptors that a fork moves down: the six searched slots of the area.
constexpr int32_t kForkMovedFds = kLkvHiFdReservedSlots;

// Where each private descriptor went for the host clone (-1: it was not open).
struct MovedFds {
  int32_t copy_[kForkMovedFds];
};

bool HasCloexec(int fd) {
  const long r = qlibc_syscall2(QLIBC_SYS_fcntl, fd, kFGetfd);
  if (qlibc_IsSyscallError(r)) {
    qlibc_errno() = int32_t(-r);
    return false;
  }
  return (r & kFdCloexec) != 0;
}

void SetCloexec(int fd) { qlibc_syscall3(QLIBC_SYS_fcntl, fd, kFSetfd, kFdCloexec); }

void CloseQuietly(int fd) {
  const long r = qlibc_syscall1(QLIBC_SYS_close, fd);
  if (qlibc_IsSyscallError(r)) qlibc_errno() = int32_t(-r);
}

// The kernel copies the whole descriptor table into the child; with the private ones at
// the top of the descriptor space that table would be as large as RLIMIT_NOFILE allows.
void MoveFdsDown(MovedFds* m) {
  for (int32_t k = 0; k < kForkMovedFds; ++k) {
    const int d = gLkvHifdBase - kForkMovedFds + 1 + k;
    m->copy_[k] = -1;
    if (qlibc_IsSyscallError(qlibc_syscall2(QLIBC_SYS_fcntl, d, kFGetfd))) continue;
    const bool cloexec = HasCloexec(d);
    const long copy = qlibc_syscall3(QLIBC_SYS_fcntl, d, 0 /* F_DUPFD */, 0);
    if (qlibc_IsSyscallError(copy))
      zor_Error(kSource, __LINE__, "Failed to do dup hifd (down): %d; %d\n", d, int(-copy));
    if (cloexec) SetCloexec(int(copy));
    CloseQuietly(d);
    m->copy_[k] = int32_t(copy);
  }
}

void MoveFdsUp(const MovedFds& m) {
  for (int32_t k = kForkMovedFds - 1; k >= 0; --k) {
    const int copy = m.copy_[k];
    if (copy < 0) continue;
    const int d = gLkvHifdBase - kForkMovedFds + 1 + k;
    const bool cloexec = HasCloexec(copy);
    const long r = qlibc_syscall3(QLIBC_SYS_dup3, copy, d, 0);
    if (qlibc_IsSyscallError(r))
      zor_Error(kSource, __LINE__, "Failed to do dup hifd (up) : %d; %d\n", d, int(-r));
    if (cloexec) SetCloexec(d);
    CloseQuietly(copy);
  }
}

constexpr long kHostFtruncate = 46;
constexpr long kHostUnshare = 97;
constexpr long kHostSetns = 268;
// Unsharing any of these gives the caller a file-system context of its own.
constexpr uint64_t kUnshareFsMask = 0x10020200;

// A process created with CLONE_FS shares its root with its parent: the record moves into a
// memory file mapped shared, which the fork keeps shared and a later execve passes on.
void MakeRootShared(lkv_FsContext* c) {
  constexpr const char* kFailed = "Failed to arrange fs root info shared storage\n";
  const int fd = zor_CreateUnnamedTempFile();
  if (fd < 0) zor_Error(kSource, __LINE__, kFailed);
  if (qlibc_syscall2(kHostFtruncate, fd, kLkvFsRootSharedSize) != 0) zor_Error(kSource, __LINE__, kFailed);
  void* unit = gAplFsRootStorageUnits->allocUnit();
  const long m = qlibc_syscall6(QLIBC_SYS_mmap, long(unit), kLkvFsRootSharedSize,
                                QLIBC_PROT_READ | QLIBC_PROT_WRITE, QLIBC_MAP_SHARED | QLIBC_MAP_FIXED, fd, 0);
  if (m != long(unit)) zor_Error(kSource, __LINE__, kFailed);
  auto* shared = static_cast<lkv_FsRootStorage*>(unit);
  shared->lock_.construct(kFSRootInfoStorage, "FS root info shared memory storage");
  lkv_FsRootStorage* old = c->storage_;
  qlibc_memcpy(shared->cwd_, old->cwd_, old->length_ + 1);
  shared->length_ = old->length_;
  shared->components_ = old->components_;
  gAplFsRootInfoPool.freeElement(old);
  c->storage_ = shared;
  c->shared_ = 1;
  c->shm_fd_ = gLkvHiFd.moveHigh(fd, false);
}

// Gives the calling thread a private copy of its file-system context when anyone else
// shares it.
void UnshareFsContext() {
  HostStack_t* self = HostStack_t::current();
  lkv_FsContext* c = self->fs_root_.context_;
  if (c == nullptr) return;
  tsp_AcquireLock(&c->lock_, "lkv_vfs", __LINE__);
  lkv_FsContext* copy = nullptr;
  if (c->shared_ || __atomic_load_n(&c->refs_, __ATOMIC_SEQ_CST) > 1) copy = lkv_CopyFsContext(c);
  tsp_ReleaseLock(&c->lock_);
  if (copy == nullptr) return;
  lkv_FsRootInfo old = self->fs_root_;
  self->fs_root_.context_ = copy;
  old.release();
}

// A stack the new process may start on: its value minus 1 lies in the guest bounds.
bool UsableStack(uint64_t stack) { return stack != 0 && lkv_IsInGuestBounds(stack - 1, 1); }

// A new thread or process asked to start on a stack outside the guest's memory: natively
// its first push faults with no stack to deliver the signal on, and the process dies of
// SIGSEGV. Running guest code with such a stack would reach the runtime's own memory.
[[noreturn]] void DieOfBadStack() {
  constexpr int kSigsegv = 11;
  const qlibc_KernelSigaction dfl{0, 0, 0, 0};
  qlibc_syscall4(QLIBC_SYS_rt_sigaction, kSigsegv, long(&dfl), 0, 8);
  const uint64_t only_segv = ~(uint64_t(1) << (kSigsegv - 1));
  qlibc_syscall4(QLIBC_SYS_rt_sigprocmask, QLIBC_SIG_SETMASK, long(&only_segv), 0, 8);
  for (;;)
    qlibc_syscall3(QLIBC_SYS_tgkill, qlibc_syscall0(QLIBC_SYS_getpid),
                   qlibc_syscall0(QLIBC_SYS_gettid), kSigsegv);
}

// The inherited locks and gates name threads that do not exist in a forked child: the
// removal lock is served up to the forking thread's own ticket (which it releases as usual),
// and the locks-held gate counts the forking thread alone.
void ResetLocksInChild() {
  const uint32_t next = __atomic_load_n(&gAplTCRemoveLock.next_ticket_, __ATOMIC_SEQ_CST);
  __atomic_store_n(&gAplTCRemoveLock.now_serving_, next - 1, __ATOMIC_SEQ_CST);
  __atomic_store_n(&gTspDriveOutHolders, 1, __ATOMIC_SEQ_CST);
  __atomic_store_n(&gTspLocksHeldContext.count_, 1, __ATOMIC_SEQ_CST);
  __atomic_store_n(&gTspLocksHeldContext.saved_, -1, __ATOMIC_SEQ_CST);
}

// Keeps every other thread out of the runtime's locked regions, so that the child inherits
// no lock held by a thread that does not exist in it. Threads counted as holding or queued
// for the removal lock (this one among them) are stopped by that lock instead.
void CloseLocksHeldGate() {
  constexpr int kSpins = 256;
  tsp_GateClose(&gTspLocksHeldContext);
  for (;;) {
    for (int i = 0; i < kSpins; ++i)
      if (tsp_GateHoldersInside(&gTspLocksHeldContext) <=
          __atomic_load_n(&gTspDriveOutHolders, __ATOMIC_SEQ_CST))
        return;
    qlibc_syscall0(QLIBC_SYS_sched_yield);
  }
}

// The child's runtime, while it still holds the removal lock: no guest memory copies here,
// they take that lock themselves.
void ChildAfterFork(uint64_t stack, int32_t tid) {
  ResetLocksInChild();
  HostStack_t* self = HostStack_t::current();
  mman_KeepOnlyThreadBlock(self);
  __atomic_store_n(&self->tid_, tid, __ATOMIC_RELEASE);
  // The fork child of a vfork child is a process of its own with its own memory.
  self->vfork_child_ = 0;
  self->vfork_areas_ = nullptr;
  if (self->lkv_word_7d530_ >= 0) {
    CloseQuietly(self->lkv_word_7d530_);
    self->lkv_word_7d530_ = -1;
  }
  if (stack != 0) {
    if (!UsableStack(stack)) DieOfBadStack();
    msem_CurrentContext()->gpr_[4] = stack;
  }
  lkv_ThreadSignalState* s = self->signal_state_;
  if (s != nullptr) {
    s->pending_ = 0;
    lkv_UpdateSignalPollPage(s);
  }
}

// The kernel gives a forked child no interval timers: without the profiler's tick the child
// would take no samples and send no region (the main-thread start's period).
void RestartProfilerTickInChild() {
  constexpr long kItimerVirtual = 1, kProfileTickUsec = 10000;
  if (!gLkvRuntimeVirtualTimer) return;
  const long every[4] = {0, kProfileTickUsec, 0, kProfileTickUsec};
  if (qlibc_syscall3(QLIBC_SYS_setitimer, kItimerVirtual, long(every), 0) != 0)
    zor_Error(kSource, __LINE__, "Failed to setup virtual timer!\n");
}

// What the parent leaves at the top of the new thread's host stack.
struct ThreadStart {
  uint64_t flags_;
  uint64_t stack_;
  uint64_t child_tid_;
  uint64_t tls_;
};
static_assert(kHostStackStartRecordOffset + sizeof(ThreadStart) <= kHostStackThreadBlockOffset);
static_assert(kHostStackChildSpOffset + 16 <= kHostStackStartRecordOffset);

// Builds the new thread's block (or, given vfork_areas, the memory-sharing vfork child's,
// whose successful execve hands its areas to that slot) and starts it with the host
// clone; the host's result. Host signals stay blocked throughout, so that this
// thread cannot run a guest handler half-way.
long StartOnNewBlock(uint64_t flags, uint64_t host_flags, uint64_t stack, uint64_t parent_tid,
                     uint64_t child_tid, uint64_t tls, void** vfork_areas) {
  uint64_t saved_mask = 0;
  trap_BlockAllSignals(&saved_mask);
  HostStack_t* self = HostStack_t::current();
  mman_LowLevelManager* low = mman_GetLowLevelManager();
  tsp_AcquireLock(&gMmanHostStacksManager.lock_, kSource, __LINE__);
  HostStack_t* b = mman_ChooseThreadBlock(low);
  HostStack_t::initializeStack(b, self, flags);
  b->vfork_child_ = vfork_areas != nullptr ? 1 : 0;
  b->vfork_areas_ = vfork_areas;
  mman_ReleaseIdleThreadAreas(low);
  tsp_ReleaseLock(&gMmanHostStacksManager.lock_);

  auto* record = reinterpret_cast<ThreadStart*>(reinterpret_cast<uintptr_t>(b) +
                                                kHostStackStartRecordOffset);
  *record = {flags, stack, child_tid, tls};
  const long result = lkv_CloneThreadStub(
      host_flags, reinterpret_cast<uintptr_t>(b) + kHostStackChildSpOffset,
      (host_flags & kLkvCloneParentSettid) ? reinterpret_cast<int32_t*>(parent_tid) : nullptr, 0,
      &b->tid_, &lkv_ThreadEntry, record);
  // A block whose thread never started is reaped by the next creation.
  if (qlibc_IsSyscallError(result))
    __atomic_store_n(&b->tid_, 0, __ATOMIC_RELEASE);
  else
    gLkvStraceConfig.print_pid_ = 1;
  trap_RestoreSignalMask(saved_mask);
  return result;
}

}  // namespace

extern "C" {

bool lkv_CloneFlagsRefused(uint64_t flags) {
  if ((flags & kLkvCloneNewuser) && (flags & kLkvCloneThread)) return true;
  if ((flags & kLkvCloneNewns) && (flags & kLkvCloneFs)) return true;
  if ((flags & kLkvCloneThread) && !(flags & kLkvCloneSighand)) return true;
  if ((flags & kLkvCloneSighand) && !(flags & kLkvCloneVm)) return true;
  return false;
}

long lkv_DoFork(uint64_t flags, uint64_t stack, uint64_t parent_tid, uint64_t child_tid) {
  if (gMmanTraceBeforeFork != nullptr) gMmanTraceBeforeFork();
  uint64_t saved_mask = 0;
  trap_BlockAllSignals(&saved_mask);
  tsp_AcquireLock(&gAplTCRemoveLock, kSource, __LINE__);
  tc_DriveOutThreads();
  CloseLocksHeldGate();

  // With CLONE_FS the child shares the root through shared memory; without it, a child of
  // a process whose root is already shared gets a copy of its own.
  lkv_FsContext* fs = HostStack_t::current()->fs_root_.context_;
  lkv_FsContext* child_root = nullptr;
  if (fs != nullptr) {
    tsp_AcquireLock(&fs->lock_, "lkv_vfs", __LINE__);
    if (flags & kLkvCloneFs) {
      if (!fs->shared_) MakeRootShared(fs);
    } else if (fs->shared_) {
      child_root = lkv_CopyFsContext(fs);
    }
    tsp_ReleaseLock(&fs->lock_);
  }

  MovedFds moved;
  const bool move_fds = (flags & kLkvCloneFiles) == 0;
  // A child with a descriptor table of its own gets a perf map of its own.
  const bool perf_map = move_fds && tc_PerfMapOn();
  if (perf_map) gTcDiagHooks.perfMapPrepareFork();
  if (move_fds) MoveFdsDown(&moved);

  // The kernel writes the child's id to the word in both processes.
  int32_t tid_word = 0;
  const uint64_t host_flags =
      (flags & 0xffffffffu & ~kLkvCloneSettls) | kLkvCloneChildSettid | kLkvCloneParentSettid;
  const long result = qlibc_syscall5(QLIBC_SYS_clone, long(host_flags), 0, long(&tid_word), 0,
                                     long(&tid_word));

  if (move_fds) MoveFdsUp(moved);
  if (!qlibc_IsSyscallError(result)) gLkvStraceConfig.print_pid_ = 1;
  if (result == 0 && perf_map) gTcDiagHooks.perfMapAfterFork();
  if (result == 0)
    ChildAfterFork(stack, tid_word);
  else
    tsp_GateReopen(&gTspLocksHeldContext);
  mman_ResetAllThreadBranchCaches(&gAplTcacheContext);
  tsp_ReleaseLock(&gAplTCRemoveLock);
  if (result == 0) {
    if (gLkvProcessHooks.forkedChild != nullptr) gLkvProcessHooks.forkedChild(move_fds);
    RestartProfilerTickInChild();
  }

  if (result > 0 && (flags & kLkvCloneParentSettid) && parent_tid != 0) {
    const int32_t id = int32_t(result);
    lkv_CopyToGuest(parent_tid, &id, 4);
  }
  if (result == 0 && (flags & kLkvCloneChildSettid) && child_tid != 0)
    lkv_CopyToGuest(child_tid, &tid_word, 4);
  if (child_root != nullptr) {
    // The child's root becomes its private copy; the parent has no use for that copy.
    HostStack_t* self = HostStack_t::current();
    lkv_FsRootInfo drop{child_root};
    if (result == 0) {
      drop = self->fs_root_;
      self->fs_root_.context_ = child_root;
    }
    drop.release();
  }
  trap_RestoreSignalMask(saved_mask);
  return result;
}

long lkv_DoVfork(uint64_t flags, uint64_t stack, uint64_t parent_tid, uint64_t child_tid) {
  // The kernel holds this thread until the child has exec'd or ended; the child is a
  // process of its own that runs in this memory on a block of its own.
  const uint64_t host_flags = (flags & 0xffffffffu & ~kLkvCloneSettls) | kLkvCloneVm |
                              kLkvCloneVfork | kLkvCloneChildSettid | kLkvCloneChildCleartid;
  void* areas[kLkvExecveAreaCount] = {};
  const long result = StartOnNewBlock(flags, host_flags, stack, parent_tid, child_tid, 0, areas);
  // A child that exec'd left the areas of its new command line and environment taken in
  // this memory; nothing uses them any more.
  for (void*& a : areas) {
    void* const area = __atomic_exchange_n(&a, nullptr, __ATOMIC_ACQUIRE);
    if (area != nullptr) mman_GetLowLevelManager()->freeMemoryArea(area);
  }
  return result;
}

void lkv_ThreadEntry(void* start) {
  const ThreadStart r = *static_cast<const ThreadStart*>(start);
  gLkvStraceConfig.print_pid_ = 1;
  HostStack_t* self = HostStack_t::current();
  if ((r.flags_ & kLkvCloneChildSettid) && r.child_tid_ != 0) {
    const int32_t tid = __atomic_load_n(&self->tid_, __ATOMIC_ACQUIRE);
    lkv_CopyToGuest(r.child_tid_, &tid, 4);
  }
  if (r.flags_ & kLkvCloneChildCleartid) lkv_ClearChildTidSlot() = r.child_tid_;
  if (r.flags_ & kLkvCloneSettls) lkv_X86SetSegmentBase(r.tls_, kMsemSegmentFs, kLkvFsSelector);
  msem_GuestContext* c = msem_CurrentContext();
  // A stack of 0 keeps the parent's stack pointer, as the kernel does.
  if (r.stack_ != 0) {
    if (!UsableStack(r.stack_)) DieOfBadStack();
    c->gpr_[4] = r.stack_;
  }
  trap_SetSignalMask(self->signal_state_->blocked_);
  c->gpr_[0] = 0;
  zor_DispatcherEntry(c);
}

bool lkv_InVforkChild() { return HostStack_t::current()->vfork_child_ != 0; }

void lkv_SysUnshare() {
  // The kernels read all 64 bits: a flag above bit 31 is refused, not dropped.
  const uint64_t flags = lkv_SyscallArg(0);
  const long r = qlibc_syscall1(kHostUnshare, long(flags));
  if (r == 0 && (flags & kUnshareFsMask) != 0) UnshareFsContext();
  lkv_SetSyscallResult(r);
}

void lkv_SysSetns() {
  const int32_t fd = int32_t(lkv_SyscallArg(0));
  const int32_t nstype = int32_t(lkv_SyscallArg(1));
  if (uint32_t(nstype) == kLkvCloneNewuser) {
    // The kernel refuses a new user namespace to a process that shares its fs_struct; the
    // shared root record means exactly that.
    lkv_FsContext* c = HostStack_t::current()->fs_root_.context_;
    bool shared = false;
    if (c != nullptr) {
      tsp_AcquireLock(&c->lock_, "lkv_vfs", __LINE__);
      shared = c->shared_ != 0;
      tsp_ReleaseLock(&c->lock_);
    }
    if (shared) return lkv_SetSyscallResult(kLkvEinval);
  }
  lkv_SetSyscallResult(qlibc_syscall2(kHostSetns, fd, nstype));
}

void lkv_SysFork() {
  lkv_SetSyscallResult(lkv_DoFork(kLkvSigchld, msem_CurrentContext()->gpr_[4], 0, 0));
}

void lkv_SysVfork() {
  lkv_SetSyscallResult(lkv_DoVfork(kLkvCloneVm | kLkvCloneVfork | kLkvSigchld, 0, 0, 0));
}

void lkv_SysClone() {
  msem_GuestContext* c = msem_CurrentContext();
  uint64_t flags = lkv_SyscallArg(c, 0);
  const uint64_t stack = lkv_SyscallArg(c, 1);
  uint64_t parent_tid = lkv_SyscallArg(c, 2);
  uint64_t child_tid = lkv_SyscallArg(c, 3);

  int32_t signal = 0;
  if (!lkv_ConvertSignalNumber(int32_t(flags & 0xff), &signal)) {
    lkv_SetSyscallResult(kLkvEinval);
    return;
  }
  flags = (flags & ~uint64_t(0xff)) | uint64_t(signal);

  // A tid pointer the kernel could not write is dropped, as the kernel would fault on it.
  if ((flags & kLkvCloneParentSettid) && !lkv_IsInGuestBounds(parent_tid, 4)) {
    flags &= ~kLkvCloneParentSettid;
    parent_tid = 0;
  }
  if ((flags & (kLkvCloneChildSettid | kLkvCloneChildCleartid)) && !lkv_IsInGuestBounds(child_tid, 4)) {
    flags &= ~(kLkvCloneChildSettid | kLkvCloneChildCleartid);
    child_tid = 0;
  }
  // The memory-sharing vfork of the C library (vfork, posix_spawn): the child must share
  // memory with a suspended parent, or the parent never sees what it wrote before exec.
  const uint64_t sharing = flags & ~uint64_t(0xff) & ~kLkvCloneTidFlags;
  if (sharing == (kLkvCloneVm | kLkvCloneVfork)) {
    lkv_SetSyscallResult(lkv_DoVfork(flags, stack, parent_tid, child_tid));
    return;
  }
  if (lkv_CloneFlagsRefused(flags)) {
    lkv_SetSyscallResult(kLkvEinval);
    return;
  }
  if ((flags & kLkvCloneVm) && !(flags & kLkvCloneThread))
    zor_Error(kSource, __LINE__,
              "clone: FATAL: attempted to create non-posix thread; clone_flags == %08x\n",
              unsigned(flags));
  if (flags & kLkvClonePtrace) zor_Error(kSource, __LINE__, "clone: FATAL: CLONE_PTRACE not supported\n");

  if (!(flags & kLkvCloneVm)) {
    lkv_SetSyscallResult(lkv_DoFork(flags, stack, parent_tid, child_tid));
    return;
  }
  // A new thread: the kernel stores its id in the block and clears it when the thread ends;
  // the guest's TLS is set by the thread itself, on its own descriptors.
  const uint64_t host_flags =
      (flags & 0xffffffffu & ~kLkvCloneSettls) | kLkvCloneChildSettid | kLkvCloneChildCleartid;
  lkv_SetSyscallResult(StartOnNewBlock(flags, host_flags, stack, parent_tid, child_tid,
                                       lkv_SyscallArg(c, 4), nullptr));
}

}  // extern "C"
