#include "lkv/lkv_exit.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_process.h"
#include "lkvbase/lkv_mman.h"
#include "lkv/lkv_syscall.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_dumpentry.h"
#include "option/option.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_sys.h"
#include "tsp/tsp_model.h"

namespace {

constexpr long kFutexWake = 1;
constexpr long kWakeAll = 0x7fffffff;

// With the complex memory model the mapping list decides; otherwise the bounds.
bool WordAccessible(uint64_t p, int32_t prot) {
  if (!option_GetBoolValue(OPTION_ID_disable_complex_mmu))
    return p <= ~uint64_t(0) - 4 && gLkvGuestMman.isRangeAccessibleLocked(p, 4, prot) != 0;
  const lkv_GuestMman& m = gLkvGuestMman;
  return m.guest_low_ <= p && p <= m.guest_high_ && m.guest_high_ - p >= 4;
}

void WakeAll(uint64_t p) { qlibc_syscall6(QLIBC_SYS_futex, long(p), kFutexWake, kWakeAll, 0, 0, 0); }

bool IsLive(const HostStack_t* b) { return __atomic_load_n(&b->tid_, __ATOMIC_ACQUIRE) != 0; }
// A live block of this process: a memory-sharing vfork child is another process that only
// runs in this memory.
bool IsLiveThread(const HostStack_t* b) { return b->vfork_child_ == 0 && IsLive(b); }

bool AnotherThreadLives(HostStack_t* self) {
  tsp_AcquireLock(&gMmanHostStacksManager.lock_, "lkv_syscalls", __LINE__);
  bool found = false;
  for (HostStack_t* b = self->next_; b != nullptr && !found; b = b->next_) found = IsLiveThread(b);
  for (HostStack_t* b = self->prev_; b != nullptr && !found; b = b->prev_) found = IsLiveThread(b);
  tsp_ReleaseLock(&gMmanHostStacksManager.lock_);
  return found;
}

// The child of a memory-sharing vfork ends alone: the registry, the at-exit work and every
// other runtime object belong to the parent, which goes on using them.
[[noreturn]] void ExitVforkChild(int32_t status) {
  tsp_AcquireLock(&gAplGuestMmanLock, "lkv_syscalls", __LINE__);
  lkv_ExitRobustList(lkv_RobustListSlot(), HostStack_t::current()->tid_);
  tsp_ReleaseLock(&gAplGuestMmanLock);
  const uint64_t ctid = lkv_ClearChildTidSlot();
  if (ctid != 0) lkv_ClearChildTid(ctid);
  for (;;) qlibc_syscall1(QLIBC_SYS_exit_group, status);
}

[[noreturn]] void ExitProcess(int32_t status) {
  if (HostStack_t::current()->vfork_child_ != 0) ExitVforkChild(status);
  if (option_IsStringValueSet(OPTION_ID_rgnacq_dump_rgn_at_exit) && gLkvProcessHooks.dumpRegionsAtExit != nullptr)
    gLkvProcessHooks.dumpRegionsAtExit();
  if (gLkvExitReport != nullptr) gLkvExitReport();
  lkv_ExitAllRobustLists();
  qlibc_exit(status);
}

}  // namespace

uint64_t& lkv_ClearChildTidSlot() { return HostStack_t::current()->lkv_word_7d0c0_; }
uint64_t& lkv_RobustListSlot() { return HostStack_t::current()->lkv_word_7d538_; }

void lkv_SysSetTidAddress() {
  lkv_ClearChildTidSlot() = lkv_SyscallArg(0);
  lkv_SetSyscallResult(HostStack_t::current()->tid_);
}

void lkv_SysSetRobustList() {
  if (lkv_SyscallArg(1) != kLkvRobustListHeadSize) {
    lkv_SetSyscallResult(kLkvEinval);
    return;
  }
  lkv_RobustListSlot() = lkv_SyscallArg(0);
  lkv_SetSyscallResult(0);
}

void lkv_SysGetRobustList() {
  // The kernel finds the task first: no task by that number is ESRCH. The caller's own
  // thread id is the caller; another live task's guest list is in its own runtime's
  // records, out of reach, and stays refused.
  const int32_t pid = int32_t(lkv_SyscallArg(0));
  if (pid != 0 && pid != int32_t(qlibc_syscall0(QLIBC_SYS_gettid))) {
    const bool exists = pid > 0 && qlibc_syscall2(QLIBC_SYS_kill, pid, 0) != kLkvEsrch;
    lkv_SetSyscallResult(exists ? kLkvEinval : kLkvEsrch);
    return;
  }
  const uint64_t head = lkv_RobustListSlot();
  const uint64_t length = kLkvRobustListHeadSize;
  if (lkv_CopyToGuest(lkv_SyscallArg(1), &head, 8) != 0 ||
      lkv_CopyToGuest(lkv_SyscallArg(2), &length, 8) != 0) {
    lkv_SetSyscallResult(kLkvEfault);
    return;
  }
  lkv_SetSyscallResult(0);
}

int32_t lkv_HandleFutexDeath(int32_t tid, uint64_t uaddr) {
  if ((uaddr & 3) != 0 || !WordAccessible(uaddr, LKV_PROT_READ | LKV_PROT_WRITE)) return -1;
  if (qlibc_setjmp(lkv_GuardJmpBuf()) != 0) return -1;
  lkv_GuardBegin();
  uint32_t* word = reinterpret_cast<uint32_t*>(uaddr);
  uint32_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
  bool wake = false;
  for (;;) {
    if ((old & kLkvFutexTidMask) != uint32_t(tid)) break;
    const uint32_t marked = (old & kLkvFutexWaiters) | kLkvFutexOwnerDied;
    if (__atomic_compare_exchange_n(word, &old, marked, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
      wake = (old & kLkvFutexWaiters) != 0;
      break;
    }
  }
  lkv_GuardEnd();
  if (wake) WakeAll(uaddr);
  return 0;
}

void lkv_ExitRobustList(uint64_t head, int32_t tid) {
  if (head == 0) return;
  uint64_t entry, offset, pending;
  if (lkv_ReadGuestU64(head, &entry) != 0 || lkv_ReadGuestU64(head + 8, &offset) != 0 ||
      lkv_ReadGuestU64(head + 16, &pending) != 0)
    return;
  entry &= ~uint64_t(1);
  pending &= ~uint64_t(1);
  for (uint32_t visited = 0; entry != head && visited < kLkvRobustListLimit; ++visited) {
    uint64_t next = 0;
    const bool next_ok = lkv_ReadGuestU64(entry, &next) == 0;
    next &= ~uint64_t(1);
    if (entry != pending && lkv_HandleFutexDeath(tid, entry + offset) != 0) return;
    if (!next_ok) return;
    entry = next;
  }
  if (pending != 0) lkv_HandleFutexDeath(tid, pending + offset);
}

void lkv_ClearChildTid(uint64_t p) {
  tsp_AcquireLock(&gAplTCRemoveLock, "lkv_syscalls", __LINE__);
  tsp_AcquireLock(&gAplGuestMmanLock, "lkv_syscalls", __LINE__);
  bool written = false;
  if (WordAccessible(p, LKV_PROT_WRITE)) {
    if (qlibc_setjmp(lkv_GuardJmpBuf()) == 0) {
      lkv_GuardBegin();
      *reinterpret_cast<volatile uint32_t*>(p) = 0;
      lkv_GuardEnd();
      written = true;
    }
  }
  tsp_ReleaseLock(&gAplGuestMmanLock);
  tsp_ReleaseLock(&gAplTCRemoveLock);
  if (written) WakeAll(p);
}

// Every live thread's list, wherever its block lies in the registry: a thread whose block
// sits below the caller's holds robust futexes just the same.
void lkv_ExitAllRobustLists() {
  tsp_AcquireLock(&gAplGuestMmanLock, "lkv_syscalls", __LINE__);
  tsp_AcquireLock(&gMmanHostStacksManager.lock_, "lkv_syscalls", __LINE__);
  for (uintptr_t a = gMmanHostStacksManager.head_; a != 0;) {
    HostStack_t* b = reinterpret_cast<HostStack_t*>(a);
    if (IsLiveThread(b)) lkv_ExitRobustList(b->lkv_word_7d538_, b->tid_);
    a = reinterpret_cast<uintptr_t>(b->next_);
  }
  tsp_ReleaseLock(&gMmanHostStacksManager.lock_);
  tsp_ReleaseLock(&gAplGuestMmanLock);
}

void lkv_SysExit() {
  HostStack_t* self = HostStack_t::current();
  const int32_t status = int32_t(lkv_SyscallArg(0));
  if (self->vfork_child_ != 0) ExitVforkChild(status);
  const uint64_t ctid = lkv_ClearChildTidSlot();
  if (!AnotherThreadLives(self)) {
    if (ctid != 0) lkv_ClearChildTid(ctid);
    ExitProcess(status);
  }
  tsp_AcquireLock(&gAplGuestMmanLock, "lkv_syscalls", __LINE__);
  lkv_ExitRobustList(lkv_RobustListSlot(), self->tid_);
  tsp_ReleaseLock(&gAplGuestMmanLock);
  if (ctid != 0) lkv_ClearChildTid(ctid);
  // Threads started by the runtime have the kernel clear their block's id already; the main
  // thread's block is marked ended the same way, so that the registry can reap it.
  qlibc_syscall1(QLIBC_SYS_set_tid_address, long(&self->tid_));
  for (;;) qlibc_syscall1(QLIBC_SYS_exit, status);
}

void lkv_SysExitGroup() { ExitProcess(int32_t(lkv_SyscallArg(0))); }

DBG_GUEST_STATE_DUMP_ENTRY()
