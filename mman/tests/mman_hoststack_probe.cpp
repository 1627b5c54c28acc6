// Threads on per-thread blocks, started with the raw clone under every sharing
// combination a guest may ask for (qemu-user refuses all but the full thread set, so this
// runs on a real kernel): which objects the new thread shares with its parent and which it
// gets a copy of, that it runs on the chosen block, and that its block is reaped after it
// exits. Prints one PASS or FAIL line per check.
#include "lkv/lkv_thread.h"
#include "mman/mman_area.h"
#include "mman/mman_hoststack.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "tsp/tsp_model.h"

namespace {

constexpr long kFutexWait = 0;
constexpr long kWall = 0x40000000;

int gFails;
HostStack_t* gMain;

void Check(bool ok, const char* what, const char* detail) {
  qlibc_printf("%s: %s%s\n", ok ? "PASS" : "FAIL", what, detail);
  if (!ok) ++gFails;
}

// What the new thread saw and did.
struct ChildView {
  uintptr_t block;
  int32_t tid;
};
ChildView gView;

void ChildEntry(void*) {
  HostStack_t* self = HostStack_t::current();
  gView = {reinterpret_cast<uintptr_t>(self), self->tid_};
  self->signal_state_->handlers_->entries_[0] = 0x77;
  self->rlimits_->limits_[0].cur_ = 77;
  self->fs_root_.context_->setCwd("/child");
  qlibc_syscall1(QLIBC_SYS_exit, 0);
}

struct Case {
  const char* name;
  uint64_t flags;
};
constexpr uint64_t kVm = kLkvCloneVm, kSig = kLkvCloneSighand, kThr = kLkvCloneThread,
                   kFs = kLkvCloneFs;
constexpr Case kCases[] = {
    {"CLONE_VM", kVm},
    {"CLONE_VM|CLONE_FS", kVm | kFs},
    {"CLONE_VM|CLONE_SIGHAND", kVm | kSig},
    {"CLONE_VM|CLONE_SIGHAND|CLONE_THREAD", kVm | kSig | kThr},
    {"CLONE_VM|CLONE_SIGHAND|CLONE_FS", kVm | kSig | kFs},
    {"guest thread", kVm | kFs | kLkvCloneFiles | kSig | kThr | kLkvCloneSysvsem},
};

void RunCase(const Case& c) {
  lkv_SignalHandlers* ph = gMain->signal_state_->handlers_;
  lkv_RLimits* pl = gMain->rlimits_;
  lkv_FsContext* pf = gMain->fs_root_.context_;
  ph->entries_[0] = 0;
  pl->limits_[0].cur_ = 0;
  pf->setCwd("/parent");

  tsp_AcquireLock(&gMmanHostStacksManager.lock_, "probe", 1);
  HostStack_t* child = mman_ChooseThreadBlock(mman_GetLowLevelManager());
  HostStack_t::initializeStack(child, gMain, c.flags);
  tsp_ReleaseLock(&gMmanHostStacksManager.lock_);
  uint64_t flags = c.flags | kLkvCloneChildSettid | kLkvCloneChildCleartid;
  long tid = lkv_CloneThreadStub(flags, reinterpret_cast<uintptr_t>(child) + kHostStackThreadBlockOffset - 16,
                                 nullptr, 0, &child->tid_, &ChildEntry, nullptr);
  char detail[200];
  qlibc_snprintf(detail, sizeof detail, " (%s)", c.name);
  Check(tid > 0, "raw clone starts the thread", detail);
  if (tid <= 0) return;
  int32_t t;
  while ((t = __atomic_load_n(&child->tid_, __ATOMIC_ACQUIRE)) != 0)
    qlibc_syscall6(QLIBC_SYS_futex, long(&child->tid_), kFutexWait, t, 0, 0, 0);
  if (!(c.flags & kThr)) qlibc_syscall4(QLIBC_SYS_wait4, tid, 0, kWall, 0);

  Check(gView.block == reinterpret_cast<uintptr_t>(child) && gView.tid == tid,
        "thread runs on its chosen block, which holds its id", detail);
  bool sig = c.flags & kSig, thr = c.flags & kThr, fs = c.flags & kFs;
  Check((ph->entries_[0] == 0x77) == sig, sig ? "signal handlers shared" : "signal handlers copied", detail);
  Check((pl->limits_[0].cur_ == 77) == thr, thr ? "resource limits shared" : "resource limits copied", detail);
  bool cwd_changed = qlibc_strcmp(pf->storage_->cwd_, "/child/") == 0;
  Check(cwd_changed == fs, fs ? "file-system context shared" : "file-system context copied", detail);
}

void Continue(void*) {
  // Slots from the top of the main thread's area, one per thread alive at a time.
  for (const Case& c : kCases) RunCase(c);
  // Every thread has exited: the next choice reaps them all and takes the top slot again,
  // and the main thread's objects are back to its own reference.
  tsp_AcquireLock(&gMmanHostStacksManager.lock_, "probe", 2);
  HostStack_t* next = mman_ChooseThreadBlock(mman_GetLowLevelManager());
  tsp_ReleaseLock(&gMmanHostStacksManager.lock_);
  Check(reinterpret_cast<uintptr_t>(next) == reinterpret_cast<uintptr_t>(gMain) + 63 * kHostStackBlockSize,
        "exited threads' blocks are reaped and the top slot reused", "");
  Check(gMmanHostStacksManager.head_ == reinterpret_cast<uintptr_t>(gMain) &&
            gMmanHostStacksManager.tail_ == reinterpret_cast<uintptr_t>(gMain) &&
            gMain->rlimits_->refs_ == 1 && gMain->fs_root_.context_->refs_ == 1 &&
            gMain->signal_state_->handlers_->refs_ == 1,
        "only the main thread's block is left, holding the only references", "");
  qlibc_printf("%d failure(s)\n", gFails);
  qlibc_exit(gFails == 0 ? 0 : 1);
}

}  // namespace

extern "C" void zor_Main(int, char**) {
  tsp_SetUpLockOrder();
  mman_LowLevelManager* low = mman_GetLowLevelManager();
  low->reserve(kMmanReservationBase);
  gMain = static_cast<HostStack_t*>(low->allocMemoryAreaUnlocked());
  lkv_InstallThreadObjects();
  HostStack_t::initializeStack(gMain, nullptr, 0);
  mman_SwitchStack(&Continue, nullptr, reinterpret_cast<uintptr_t>(gMain) + kHostStackThreadBlockOffset - 16);
}

extern "C" void zor_MainViaBinfmtMisc(int argc, char** argv, int) { zor_Main(argc, argv); }
