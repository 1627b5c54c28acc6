#include "lkv/lkv_process.h"

#include "apl/apl_statics.h"
#include "apl/apl_tempfile.h"
#include "cache/tc_gate.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_signals.h"
#include "lkv/lkv_strace.h"
#include "lkv/lkv_thread.h"
#include "mman/mman_area.h"
#include "mman/mman_hoststack.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "trap/trap_signal.h"
#include "tsp/tsp_model.h"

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
bool UsableStack(uint64_t stack) { return stack != 0 && lkv_InGuestBounds(stack - 1, 1); }

void ChildAfterFork(uint64_t stack, int32_t tid) {
  HostStack_t* self = HostStack_t::current();
  mman_KeepOnlyThreadBlock(self);
  __atomic_store_n(&self->tid_, tid, __ATOMIC_RELEASE);
  if (self->lkv_word_7d530_ >= 0) {
    CloseQuietly(self->lkv_word_7d530_);
    self->lkv_word_7d530_ = -1;
  }
  if (UsableStack(stack)) msem_CurrentContext()->gpr_[4] = stack;
  lkv_ThreadSignalState* s = self->signal_state_;
  if (s != nullptr) {
    s->pending_ = 0;
    lkv_UpdateSignalPollPage(s);
  }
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
  uint64_t saved_mask = 0;
  trap_BlockAllSignals(&saved_mask);
  tsp_AcquireLock(&gAplTCRemoveLock, kSource, __LINE__);
  tc_DriveOutThreads();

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
  if (move_fds) MoveFdsDown(&moved);

  // The kernel writes the child's id to the word in both processes.
  int32_t tid_word = 0;
  const uint64_t host_flags =
      (flags & 0xffffffffu & ~kLkvCloneSettls) | kLkvCloneChildSettid | kLkvCloneParentSettid;
  const long result = qlibc_syscall5(QLIBC_SYS_clone, long(host_flags), 0, long(&tid_word), 0,
                                     long(&tid_word));

  if (move_fds) MoveFdsUp(moved);
  if (!qlibc_IsSyscallError(result)) gLkvStraceConfig.print_pid_ = 1;
  if (result == 0) ChildAfterFork(stack, tid_word);
  mman_ResetAllThreadBranchCaches();
  tsp_ReleaseLock(&gAplTCRemoveLock);

  // Guest memory is written only once the drive-out lock is free: the write takes it.
  if (result == 0 && (flags & kLkvCloneChildSettid) && child_tid != 0)
    lkv_CopyToGuest(child_tid, &tid_word, 4);
  if (result > 0 && (flags & kLkvCloneParentSettid) && parent_tid != 0) {
    const int32_t id = int32_t(result);
    lkv_CopyToGuest(parent_tid, &id, 4);
  }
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

void lkv_SysUnshare() {
  const uint64_t flags = lkv_SyscallArg(0);
  const long r = qlibc_syscall1(kHostUnshare, long(int32_t(flags)));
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

// Without shared memory the parent has nothing to wait for: a plain fork.
void lkv_SysVfork() { lkv_SysFork(); }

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
  const uint64_t sharing = flags & ~uint64_t(0xff);
  if (sharing == (kLkvCloneVm | kLkvCloneVfork)) {
    lkv_SetSyscallResult(lkv_DoFork(uint64_t(signal), stack, parent_tid, child_tid));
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

  // A tid pointer the kernel could not write is dropped, as the kernel would fault on it.
  if ((flags & kLkvCloneParentSettid) && !lkv_InGuestBounds(parent_tid, 4)) {
    flags &= ~kLkvCloneParentSettid;
    parent_tid = 0;
  }
  if ((flags & (kLkvCloneChildSettid | kLkvCloneChildCleartid)) && !lkv_InGuestBounds(child_tid, 4)) {
    flags &= ~(kLkvCloneChildSettid | kLkvCloneChildCleartid);
    child_tid = 0;
  }
  if (!(flags & kLkvCloneVm)) {
    lkv_SetSyscallResult(lkv_DoFork(flags, stack, parent_tid, child_tid));
    return;
  }
  // New threads in the same process.
  lkv_SysNotYetBuilt();
}

}  // extern "C"
