#pragma once
// The per-thread objects of the kernel virtualisation that every host-stack block points
// to: guest signal state, signal-handler table, resource-limit container and file-system
// context. Minimal for now: only what building and sharing them per clone flag needs; the
// signal, resource-limit and VFS code of this module fill in the rest when they land.
#include <stddef.h>
#include <stdint.h>

#include "defs/msem_context_offsets.h"
#include "mman/mman_hoststack.h"
#include "tsp/tsp_model.h"

// The Linux clone flag bits that decide what a new thread shares with its parent.
constexpr uint64_t kLkvCloneVm = 0x100;
constexpr uint64_t kLkvCloneFs = 0x200;
constexpr uint64_t kLkvCloneFiles = 0x400;
constexpr uint64_t kLkvCloneSighand = 0x800;
constexpr uint64_t kLkvCloneThread = 0x10000;
constexpr uint64_t kLkvCloneSysvsem = 0x40000;
constexpr uint64_t kLkvCloneChildCleartid = 0x200000;
constexpr uint64_t kLkvCloneChildSettid = 0x1000000;

constexpr uint32_t kLkvSigHandlerBytes = 2080;

// Shared by the threads of one process (CLONE_SIGHAND), copied otherwise.
struct lkv_SignalHandlers {
  int32_t refs_;
  uint32_t pad_;
  uint8_t entries_[kLkvSigHandlerBytes];
  tsp_Lock lock_;  // "Thread signal handlers list lock"
};
static_assert(sizeof(lkv_SignalHandlers) == 2176);

// One posted, not yet delivered signal: the first 44 bytes of the guest siginfo, the error
// code an x86 exception other than a page fault pushes (a selector's for a segment check,
// else 0), then the x86 exception vector and the access protection of a fault (-1 when
// unknown).
struct lkv_PendingSignal {
  uint8_t info_[44];
  uint32_t error_code_;
  int32_t trap_number_;
  int32_t access_prot_;
};
static_assert(sizeof(lkv_PendingSignal) == 56);

// One per thread; holds a reference to its handler table. Bit n-1 of a mask is signal n.
struct lkv_ThreadSignalState {
  union {
    uint8_t state_;
    // 1 while a posted signal is deliverable: the poll page is inaccessible then, unless
    // poll_open_ is set.
    uint8_t poll_armed_;
  };
  uint8_t restore_saved_;  // the next frame restores saved_blocked_
  // 1 while the deliverable signal left the poll page readable: it was posted while the
  // thread was outside translated mode, whose way back to guest code (the dispatcher's
  // hand-off, a host call's entry) reads this byte itself, or the host handler sent the
  // thread straight to its event entry. Saves the two protection changes a signal costs.
  uint8_t poll_open_;
  uint8_t pad_[5];
  lkv_SignalHandlers* handlers_;
  uint64_t pending_;
  uint64_t blocked_;
  uint64_t saved_blocked_;
  lkv_PendingSignal slots_[64];
  // The guest's ITIMER_VIRTUAL while the runtime owns the host's: {interval, value} as two
  // timevals, and whether its value is not zero.
  uint64_t vtimer_[4];
  uint8_t vtimer_armed_;
  uint8_t vtimer_pad_[7];
  // The execution engine's per-thread records (the kept fault context, the event flags).
  uint8_t rest_[8432 - 40 - 64 * 56 - 40];
};
static_assert(sizeof(lkv_ThreadSignalState) == 8432);
static_assert(offsetof(lkv_ThreadSignalState, poll_open_) == MSEM_SIGSTATE_POLL_OPEN);

struct lkv_RLimitPair {
  uint64_t cur_;
  uint64_t max_;
};

// The virtualised limits, in the container's order.
enum : int { kLkvRLimitAs, kLkvRLimitData, kLkvRLimitStack, kLkvRLimitNofile, kLkvRLimitPairs };

// Shared by the threads of one thread group (CLONE_THREAD), copied otherwise.
struct lkv_RLimits {
  int32_t refs_;
  uint32_t pad_;
  lkv_RLimitPair limits_[kLkvRLimitPairs];
  tsp_Lock lock_;  // "RLimit container lock"
};
static_assert(sizeof(lkv_RLimits) == 160);

constexpr uint32_t kLkvCwdCapacity = 4096;

// The working-directory text with its length and component count: a 4104-byte pool
// buffer, or a 4192-byte mapping shared with other processes that carries its own lock.
struct lkv_FsRootStorage {
  char cwd_[kLkvCwdCapacity];
  uint32_t length_;
  uint32_t components_;
  tsp_Lock lock_;  // shared storage only
};
static_assert(offsetof(lkv_FsRootStorage, lock_) == 4104 && sizeof(lkv_FsRootStorage) == 4192);
constexpr uint32_t kLkvFsRootBufferSize = offsetof(lkv_FsRootStorage, lock_);
constexpr uint32_t kLkvFsRootSharedSize = sizeof(lkv_FsRootStorage);

// Shared by threads created with CLONE_FS, copied otherwise.
struct lkv_FsContext {
  int32_t refs_;
  uint8_t shared_;  // storage_ is a shared mapping over a unit of the 8192-byte manager
  uint8_t pad_[3];
  lkv_FsRootStorage* storage_;
  tsp_Lock lock_;  // "Thread's FS root description lock"
  int32_t shm_fd_;  // the shared mapping's memory file, in the private descriptor area
  uint32_t reserved_;

  // Builds the context with a pool buffer, or over an attached shared mapping.
  void construct(lkv_FsRootStorage* shared_storage);
  void setCwd(const char* path);
  // Builds this context from the parent's, copying its working directory; the caller
  // holds the parent's lock.
  void initFrom(lkv_FsContext* parent);
  // Copies the text, its length and components into to, under the storage's own lock when
  // it is shared; the caller holds this context's lock.
  void copyStorageTo(lkv_FsRootStorage* to, int line);
};
static_assert(sizeof(lkv_FsContext) == 112);

// lkv_FsRootInfo, the holder of a thread's reference to its context, is laid out with the
// block that holds it (mman/mman_hoststack.h).

extern "C" {
// Each returns a new object with one reference (the caller's).
lkv_SignalHandlers* lkv_NewSignalHandlers(const lkv_SignalHandlers* copy_from);
lkv_ThreadSignalState* lkv_NewThreadSignalState(lkv_SignalHandlers* handlers);
lkv_RLimits* lkv_NewRLimitContainer(const lkv_RLimits* copy_from);
// A context whose working directory is path, or, with shm_fd >= 0, whose storage is a
// shared mapping of that descriptor (fatal when it cannot be mapped).
lkv_FsContext* lkv_NewFsContext(const char* path, int32_t shm_fd);
lkv_FsContext* lkv_CopyFsContext(lkv_FsContext* parent);

void lkv_RetainSignalHandlers(lkv_SignalHandlers* h);
void lkv_ReleaseSignalHandlers(lkv_SignalHandlers* h);
// Returns the state to its pool and drops its handler-table reference.
void lkv_FreeThreadSignalState(lkv_ThreadSignalState* s);
void lkv_RetainRLimitContainer(lkv_RLimits* r);
void lkv_ReleaseRLimitContainer(lkv_RLimits* r);
void lkv_RetainFsContext(lkv_FsContext* c);

// Installs the builder and the release of these objects in the memory manager's block
// builder (gMmanThreadObjectHooks): start-up does before it builds the main thread's block.
void lkv_InstallThreadObjects();
}

extern "C" {
// The raw host clone; the child starts entry(argument) on child_sp and must never return
// (lkv_CloneThreadReturned reports it). Returns the kernel's result. The clone paths ask
// for CLONE_CHILD_SETTID and CLONE_CHILD_CLEARTID on the block's thread-id field so that
// the registry can reap the block once the thread has ended.
long lkv_CloneThreadStub(uint64_t flags, uintptr_t child_sp, int32_t* parent_tid, uint64_t tls,
                         int32_t* child_tid, void (*entry)(void*), void* argument);
[[noreturn]] void lkv_CloneThreadReturned(void* entry);
}
