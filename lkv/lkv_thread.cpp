// The per-thread objects, minimal: creation, copying and reference counting. The counts
// change between full barriers because any thread of the process may drop a reference.
#include "lkv/lkv_thread.h"

#include "apl/apl_statics.h"
#include "cache/tc_events.h"
#include "mman/mman_area.h"
#include "mman/mman_hoststack.h"
#include "mman/mman_pool.h"
#include "option/option.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

// The engine's event flags sit at the end of the signal state, after the kernel layer's own
// records and the kept fault context.
static_assert(sizeof(lkv_ThreadSignalState) == kTcSignalStateBytes);
static_assert(kTcEventsOffset >= offsetof(lkv_ThreadSignalState, rest_) + 1024);

namespace {

void Retain(int32_t* refs) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  __atomic_fetch_add(refs, 1, __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// True when the reference dropped was the last one.
bool Drop(int32_t* refs) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  int32_t before = __atomic_fetch_sub(refs, 1, __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return before == 1;
}

template <typename T>
T* NewElement(mman_SharedPoolId pool) {
  return static_cast<T*>(mman_GetSharedPool(pool)->allocElement());
}

uint32_t CountComponents(const char* path, uint32_t length) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < length; ++i)
    if (path[i] != '/' && (i == 0 || path[i - 1] == '/')) ++n;
  return n;
}

}  // namespace

extern "C" {

lkv_SignalHandlers* lkv_NewSignalHandlers(const lkv_SignalHandlers* copy_from) {
  auto* h = NewElement<lkv_SignalHandlers>(kMmanPoolSigHandlerTable);
  h->refs_ = 1;
  h->pad_ = 0;
  if (copy_from != nullptr)
    qlibc_memcpy(h->entries_, copy_from->entries_, sizeof h->entries_);
  else
    qlibc_memset(h->entries_, 0, sizeof h->entries_);
  h->lock_.construct(kSigHandlers, "Thread signal handlers list lock");
  return h;
}

lkv_ThreadSignalState* lkv_NewThreadSignalState(lkv_SignalHandlers* handlers) {
  auto* s = NewElement<lkv_ThreadSignalState>(kMmanPoolSigState);
  qlibc_memset(s, 0, sizeof *s);
  s->handlers_ = handlers;
  return s;
}

lkv_RLimits* lkv_NewRLimitContainer(const lkv_RLimits* copy_from) {
  auto* r = NewElement<lkv_RLimits>(kMmanPoolRLimit);
  qlibc_memset(r, 0, sizeof *r);
  r->refs_ = 1;
  // Until the start-up fills them from the host, the limits are unlimited.
  for (int i = 0; i < kLkvRLimitPairs; ++i)
    r->limits_[i] = copy_from != nullptr ? copy_from->limits_[i] : lkv_RLimitPair{~0ull, ~0ull};
  r->lock_.construct(kRLimit, "RLimit container lock");
  return r;
}

lkv_FsContext* lkv_NewFsContext(const char* path, int32_t shm_fd) {
  auto* c = NewElement<lkv_FsContext>(kMmanPoolFsContext);
  if (shm_fd < 0) {
    c->construct(nullptr);
    c->setCwd(path);
  } else {
    // The storage lives in a unit of the 8192-byte manager, so it is unmapped to a plain
    // unit again when the last reference goes.
    void* unit = gAplFsRootStorageUnits->allocUnit();
    long r = qlibc_mmap(unit, kLkvFsRootSharedSize, QLIBC_PROT_READ | QLIBC_PROT_WRITE,
                        QLIBC_MAP_SHARED | QLIBC_MAP_FIXED, shm_fd, 0);
    if (r != reinterpret_cast<long>(unit))
      zor_Error("lkv_vfs", 1037,
                "Failed to attach to fs root info shared memory storage (shm_key: %i)\n", shm_fd);
    c->construct(static_cast<lkv_FsRootStorage*>(unit));
    c->shm_fd_ = shm_fd;
  }
  c->refs_ = 1;
  return c;
}

lkv_FsContext* lkv_CopyFsContext(lkv_FsContext* parent) {
  auto* c = NewElement<lkv_FsContext>(kMmanPoolFsContext);
  c->initFrom(parent);
  c->refs_ = 1;
  return c;
}

void lkv_RetainSignalHandlers(lkv_SignalHandlers* h) { Retain(&h->refs_); }

void lkv_ReleaseSignalHandlers(lkv_SignalHandlers* h) {
  if (Drop(&h->refs_)) mman_GetSharedPool(kMmanPoolSigHandlerTable)->freeElement(h);
}

void lkv_FreeThreadSignalState(lkv_ThreadSignalState* s) {
  lkv_SignalHandlers* h = s->handlers_;
  mman_GetSharedPool(kMmanPoolSigState)->freeElement(s);
  if (h != nullptr) lkv_ReleaseSignalHandlers(h);
}

void lkv_RetainRLimitContainer(lkv_RLimits* r) { Retain(&r->refs_); }

void lkv_ReleaseRLimitContainer(lkv_RLimits* r) {
  if (Drop(&r->refs_)) mman_GetSharedPool(kMmanPoolRLimit)->freeElement(r);
}

void lkv_RetainFsContext(lkv_FsContext* c) { Retain(&c->refs_); }

}  // extern "C"

void lkv_FsContext::construct(lkv_FsRootStorage* shared_storage) {
  refs_ = 0;
  shared_ = shared_storage != nullptr;
  pad_[0] = pad_[1] = pad_[2] = 0;
  reserved_ = 0;
  shm_fd_ = -1;
  if (shared_storage != nullptr) {
    storage_ = shared_storage;
  } else {
    storage_ = static_cast<lkv_FsRootStorage*>(gAplFsRootInfoPool.allocElement());
    storage_->length_ = 0;
    storage_->components_ = 0;
    storage_->cwd_[0] = 0;
  }
  lock_.construct(kFSRootInfo, "Thread's FS root description lock");
}

void lkv_FsContext::setCwd(const char* path) {
  tsp_AcquireLock(&lock_, "lkv_vfs", 1098);
  if (shared_) tsp_AcquireLock(&storage_->lock_, "lkv_vfs", 1099);
  // One byte stays for the added separator and one for the terminator; a longer path is
  // cut rather than written past the buffer.
  uint32_t n = uint32_t(qlibc_strlen(path));
  if (n > kLkvCwdCapacity - 2) n = kLkvCwdCapacity - 2;
  qlibc_memcpy(storage_->cwd_, path, n);
  if (n == 0 || storage_->cwd_[n - 1] != '/') storage_->cwd_[n++] = '/';
  storage_->cwd_[n] = 0;
  storage_->length_ = n;
  storage_->components_ = CountComponents(storage_->cwd_, n);
  if (shared_) tsp_ReleaseLock(&storage_->lock_);
  tsp_ReleaseLock(&lock_);
}

void lkv_FsContext::initFrom(lkv_FsContext* parent) {
  construct(nullptr);
  parent->copyStorageTo(storage_, 1180);
}

void lkv_FsContext::copyStorageTo(lkv_FsRootStorage* to, int line) {
  lkv_FsRootStorage* from = storage_;
  if (shared_) tsp_AcquireLock(&from->lock_, "lkv_vfs", line);
  uint32_t n = from->length_ < kLkvCwdCapacity ? from->length_ : kLkvCwdCapacity - 1;
  qlibc_memcpy(to->cwd_, from->cwd_, n);
  to->cwd_[n] = 0;
  to->length_ = n;
  to->components_ = from->components_;
  if (shared_) tsp_ReleaseLock(&from->lock_);
}

void lkv_FsRootInfo::release() {
  lkv_FsContext* c = context_;
  context_ = nullptr;
  if (c == nullptr || !Drop(&c->refs_)) return;
  if (c->shared_) {
    // Back to a private, zero-filled unit before the manager takes it again.
    qlibc_mmap(c->storage_, kLkvFsRootSharedSize, QLIBC_PROT_READ | QLIBC_PROT_WRITE,
               QLIBC_MAP_PRIVATE | QLIBC_MAP_ANONYMOUS | QLIBC_MAP_FIXED, -1, 0);
    gAplFsRootStorageUnits->freeUnit(c->storage_);
  } else {
    gAplFsRootInfoPool.freeElement(c->storage_);
  }
  mman_GetSharedPool(kMmanPoolFsContext)->freeElement(c);
}

void lkv_CloneThreadReturned(void* entry) { mman_ReportThreadEntryReturned(entry); }

namespace {

void ReleaseThreadObjects(HostStack_t* b) {
  if (b->signal_state_ != nullptr) lkv_FreeThreadSignalState(b->signal_state_);
  if (b->rlimits_ != nullptr) lkv_ReleaseRLimitContainer(b->rlimits_);
  b->fs_root_.release();
  b->signal_state_ = nullptr;
  b->rlimits_ = nullptr;
}

// A block's objects, built by initializeStack: shared with the parent or copied from it by
// the clone flags, or new for a thread without a parent (the main thread).
void BuildThreadObjects(HostStack_t* b, HostStack_t* parent, uint64_t flags) {
  // The fixed selectors: 64-bit code, then flat 32-bit data for the data, FS and GS ones.
  for (int i = 0; i < kLkvFixedSelectors; ++i)
    b->gdt_.fixed_[i] = {uint32_t(gAplLdt.default_selectors_[i] >> 3), 0, 0xffffffffu,
                         i == 0 ? 0xd4u : 0x51u};
  for (lkv_SegmentDescriptor& d : b->gdt_.tls_) d = {};

  lkv_ThreadSignalState* signal_state;
  lkv_RLimits* rlimits;
  lkv_FsContext* fs;
  if (parent != nullptr) {
    lkv_SignalHandlers* parent_handlers = parent->signal_state_->handlers_;
    lkv_SignalHandlers* handlers;
    if (flags & kLkvCloneSighand) {
      lkv_RetainSignalHandlers(parent_handlers);
      handlers = parent_handlers;
    } else {
      tsp_AcquireLock(&parent_handlers->lock_, "lkv_signals_real", 538);
      handlers = lkv_NewSignalHandlers(parent_handlers);
      tsp_ReleaseLock(&parent_handlers->lock_);
    }
    signal_state = lkv_NewThreadSignalState(handlers);

    if (flags & kLkvCloneThread) {
      lkv_RetainRLimitContainer(parent->rlimits_);
      rlimits = parent->rlimits_;
    } else {
      tsp_AcquireLock(&parent->rlimits_->lock_, "lkv_rlimit", 715);
      rlimits = lkv_NewRLimitContainer(parent->rlimits_);
      tsp_ReleaseLock(&parent->rlimits_->lock_);
    }

    lkv_FsContext* parent_fs = parent->fs_root_.context_;
    if (flags & kLkvCloneFs) {
      lkv_RetainFsContext(parent_fs);
      fs = parent_fs;
    } else {
      tsp_AcquireLock(&parent_fs->lock_, "lkv_vfs", 1212);
      fs = lkv_CopyFsContext(parent_fs);
      tsp_ReleaseLock(&parent_fs->lock_);
    }
  } else {
    signal_state = lkv_NewThreadSignalState(lkv_NewSignalHandlers(nullptr));
    rlimits = lkv_NewRLimitContainer(nullptr);
    if (option_IsStringValueSet(OPTION_ID_fs_root))
      fs = lkv_NewFsContext(option_GetStringValue(OPTION_ID_fs_root), -1);
    else if (option_IsIntValueSet(OPTION_ID_fs_root_shmfd))
      fs = lkv_NewFsContext(nullptr, option_GetIntValue(OPTION_ID_fs_root_shmfd));
    else
      fs = lkv_NewFsContext("/", -1);
  }

  // Each new object arrives with the one reference the block keeps; the old ones go.
  ReleaseThreadObjects(b);
  b->signal_state_ = signal_state;
  b->rlimits_ = rlimits;
  b->fs_root_.context_ = fs;
}

}  // namespace

void lkv_InstallThreadObjects() {
  gMmanThreadObjectHooks = {BuildThreadObjects, ReleaseThreadObjects};
}
