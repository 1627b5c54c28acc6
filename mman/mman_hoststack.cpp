// Host stacks: building a thread's 512 KB block, the registry of all blocks, the choice of
// a block for a new thread, and the reset of every thread's branch caches.
#include "mman/mman_hoststack.h"

#include "mman/mman_area.h"
#include "option/option.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

// The return stack is dropped with madvise, which takes whole pages.
static_assert(kHostStackReturnStackLimitOffset % 0x1000 == 0 &&
              sizeof(HostStack_t::ras_) % 0x1000 == 0);

// The traced thread's at-exit writer; the diagnostics install theirs when tracing is on.
void (*gMmanTraceThreadEnd)() = nullptr;
void (*gMmanTraceBeforeFork)() = nullptr;
mman_ThreadObjectHooks gMmanThreadObjectHooks = {nullptr, nullptr};

namespace {

// The guest register state a new thread takes from its parent: [from, to) from the base.
struct StateRange {
  uint32_t from;
  uint32_t to;
};
constexpr StateRange kInheritedState[] = {
    {0x75020, 0x75410}, {0x75520, 0x75540}, {0x75570, 0x75588}, {0x75590, 0x75650},
    {0x75650, 0x75654},  // the two 16-bit fields
};
constexpr bool InheritedStateValid() {
  uint32_t last = kHostStackThreadBlockOffset + 0x20;  // past the return-stack words
  for (const StateRange& r : kInheritedState) {
    if (r.from < last || r.to <= r.from || r.to > 0x76000) return false;
    // Neither the trace-buffer words nor anything past the guest state.
    if (r.from < 0x75558 && r.to > 0x75540) return false;
    last = r.to;
  }
  return true;
}
static_assert(InheritedStateValid());

// Instruction tracing (owner: diagnostics): one buffer page and its guard page, for the
// single thread that may be traced.
alignas(4096) uint8_t gTraceBuffer[2 * 4096];
bool gTraceSetUp;

void TraceWriterAtExit(void*) {
  if (gMmanTraceThreadEnd != nullptr) gMmanTraceThreadEnd();
}

uint8_t* At(HostStack_t* b, uintptr_t offset) { return reinterpret_cast<uint8_t*>(b) + offset; }

void Zero(void* p, size_t n) { qlibc_memset(p, 0, n); }

void SetUpTracing(HostStack_t* b) {
  if (gTraceSetUp)
    zor_Error("dbg_trace", 342, "Can't init traces a second time.\nTracing of threads is not supported.\n");
  b->trace_start_ = gTraceBuffer;
  b->trace_fill_ = gTraceBuffer;
  b->trace_guard_ = gTraceBuffer + 4096;
  qlibc_syscall3(QLIBC_SYS_mprotect, long(gTraceBuffer + 4096), 4096, QLIBC_PROT_NONE);
  qlibc_atexit(&TraceWriterAtExit, gTraceBuffer, nullptr);
  gTraceSetUp = true;
}

void ReleaseThreadObjects(HostStack_t* b) {
  if (gMmanThreadObjectHooks.release != nullptr) gMmanThreadObjectHooks.release(b);
}

HostStack_t* Head() { return reinterpret_cast<HostStack_t*>(gMmanHostStacksManager.head_); }
HostStack_t* Tail() { return reinterpret_cast<HostStack_t*>(gMmanHostStacksManager.tail_); }

void Link(HostStack_t* b) {
  HostStack_t* at = Head();
  while (at != nullptr && at < b) at = at->next_;
  b->next_ = at;
  b->prev_ = at != nullptr ? at->prev_ : Tail();
  if (b->prev_ != nullptr)
    b->prev_->next_ = b;
  else
    gMmanHostStacksManager.head_ = reinterpret_cast<uintptr_t>(b);
  if (at != nullptr)
    at->prev_ = b;
  else
    gMmanHostStacksManager.tail_ = reinterpret_cast<uintptr_t>(b);
}

void Unlink(HostStack_t* b) {
  if (b->prev_ != nullptr)
    b->prev_->next_ = b->next_;
  else
    gMmanHostStacksManager.head_ = reinterpret_cast<uintptr_t>(b->next_);
  if (b->next_ != nullptr)
    b->next_->prev_ = b->prev_;
  else
    gMmanHostStacksManager.tail_ = reinterpret_cast<uintptr_t>(b->prev_);
  b->next_ = b->prev_ = nullptr;
}

int32_t Tid(HostStack_t* b) { return __atomic_load_n(&b->tid_, __ATOMIC_ACQUIRE); }

}  // namespace

void mman_ResetBranchCaches(HostStack_t* b) {
  for (uint32_t i = 0; i < kHostStackBranchCacheEntries; ++i) {
    b->jump_cache_[i] = {0, mman_InvalidJumpCacheTag(i)};
    b->call_cache_[i] = {0, mman_InvalidCallCacheTag(i)};
  }
  for (uint32_t i = 0; i < kHostStackJumpVictimEntries; ++i) b->jump_victim_[i] = {0, mman_InvalidJumpVictimTag(i)};
}

void HostStack_t::initializeStack(HostStack_t* b, HostStack_t* parent, uint64_t flags, bool fresh) {
  if ((!fresh && qlibc_syscall3(QLIBC_SYS_mprotect, long(b), kHostStackGuardSize, QLIBC_PROT_NONE) != 0) ||
      qlibc_syscall3(QLIBC_SYS_mprotect, long(b->poll_page_), sizeof b->poll_page_,
                     QLIBC_PROT_READ) != 0)
    zor_Error("mman_hoststack", 428, "HostStack_t::initializeStack: failed to create guard pages\n");
  // The FCB/CCB pair: fresh zero pages, executable. Dropping the pages and changing the
  // protection costs the kernel a third of mapping the pair anew, which is left for a
  // kernel that refuses either (locked memory refuses the drop).
  constexpr int kProtRwx = QLIBC_PROT_READ | QLIBC_PROT_WRITE | QLIBC_PROT_EXEC;
  if (((!fresh && qlibc_syscall3(QLIBC_SYS_madvise, long(b->fcb_ccb_), kHostStackFcbCcbSize,
                                 QLIBC_MADV_DONTNEED) != 0) ||
       qlibc_syscall3(QLIBC_SYS_mprotect, long(b->fcb_ccb_), kHostStackFcbCcbSize, kProtRwx) != 0) &&
      qlibc_mmap(b->fcb_ccb_, kHostStackFcbCcbSize, kProtRwx,
                 QLIBC_MAP_PRIVATE | QLIBC_MAP_ANONYMOUS | QLIBC_MAP_FIXED, -1, 0) == -1)
    zor_Error("mman_hoststack", 445, "HostStack_t::initializeStack: failed to create FCB/CCB\n");

  // The stack is mostly untouched: dropping its pages zeroes it without committing memory
  // (private anonymous pages read back as zeros); clear it by hand only if that is refused.
  // The return stack likewise: a new thread touches only its top page. The FCB/CCB pair
  // needs nothing: the fixed mapping above has just replaced it with zero pages.
  if (!fresh) {
    if (qlibc_syscall3(QLIBC_SYS_madvise, long(b->stack_), sizeof b->stack_, QLIBC_MADV_DONTNEED) != 0)
      Zero(b->stack_, sizeof b->stack_);
    Zero(At(b, kHostStackThreadBlockOffset), 0x5000);
    Zero(b->jump_victim_, sizeof b->jump_victim_);
    if (qlibc_syscall3(QLIBC_SYS_madvise, long(b->ras_), sizeof b->ras_, QLIBC_MADV_DONTNEED) != 0)
      Zero(b->ras_, sizeof b->ras_);
  }

  // Building a block that is still linked would leave its neighbours pointing at stale
  // links; it is linked again at its place at the end.
  for (HostStack_t* at = Head(); at != nullptr; at = at->next_)
    if (at == b) {
      Unlink(b);
      break;
    }
  // The per-thread record. The three object pointers stay: step by step below they are
  // replaced, and the old ones dropped.
  b->next_ = b->prev_ = nullptr;
  b->tid_ = -1;
  b->pad_7d014_ = 0;
  b->in_translated_code_ = 0;
  b->lkv_word_7d038_ = 0;
  b->lkv_word_7d040_ = 0;
  b->lkv_word_7d048_ = 0;
  b->lkv_word_7d0c0_ = 0;
  b->byte_7d0c8_ = 0;
  b->finalizing_ = 0;
  for (tsp_HeldLock& h : b->held_locks_) h = {nullptr, nullptr, -1};
  b->held_lock_count_ = 0;
  b->byte_7d418_ = 0;
  b->signal_nesting_ = 0;
  b->mode_flags_ = 1;
  b->count_7d430_ = 8;
  for (int64_t& s : b->slots_) s = -1;
  b->word_7d478_ = 0;
  b->lkv_word_7d528_ = 0;
  b->interpret_next_ = 0;
  b->trap_flag_ = 0;
  b->lkv_word_7d530_ = -1;
  b->lkv_word_7d538_ = 0;
  b->lkv_word_7d540_ = 0;
  b->errno_ = 0;
  b->alt_stack_ = {};
  b->vfork_child_ = 0;
  b->vfork_areas_ = nullptr;

  HostStack_BranchCacheEntry* base =
      reinterpret_cast<HostStack_BranchCacheEntry*>(At(b, kHostStackReturnStackBaseOffset));
  b->ras_base_ = base;
  b->ras_limit_ = b->ras_;
  if (option_GetBoolValue(OPTION_ID_trace_ip)) SetUpTracing(b);
  base[-1] = {reinterpret_cast<uint64_t>(&zor_DispatcherResetReturnStack), 0};
  b->ras_top_ = base - 1;

  // The branch caches are zeros here (a new block, or cleared above). A zero tag is already
  // invalid in every slot but the first, which guest address 0 indexes, and the jump
  // cache's second, where a jump with pending flags compares target ^ 4 (address 4), and
  // the same two of the victim slots (the jump cache's slots give them no entry without
  // code): writing all 18 KB of invalid tags would touch four pages that a thread without
  // indirect branches never reads.
  b->jump_cache_[0] = {0, mman_InvalidJumpCacheTag(0)};
  b->jump_cache_[1] = {0, mman_InvalidJumpCacheTag(1)};
  b->call_cache_[0] = {0, mman_InvalidCallCacheTag(0)};
  b->jump_victim_[0] = {0, mman_InvalidJumpVictimTag(0)};
  b->jump_victim_[1] = {0, mman_InvalidJumpVictimTag(1)};
  static_assert(mman_JumpCacheIndex(0) == 0 && mman_CallCacheIndex(0) == 0 && mman_JumpCacheIndex(4) == 1);
  static_assert(mman_JumpVictimIndex(0) == 0 && mman_JumpVictimIndex(4) == 1);

  if (parent != nullptr) {
    for (const StateRange& r : kInheritedState)
      qlibc_memcpy(At(b, r.from), At(parent, r.from), r.to - r.from);
    qlibc_memcpy(b->jump_cache_, parent->jump_cache_, sizeof b->jump_cache_);
    qlibc_memcpy(b->call_cache_, parent->call_cache_, sizeof b->call_cache_);
    qlibc_memcpy(b->jump_victim_, parent->jump_victim_, sizeof b->jump_victim_);
    b->signal_nesting_ = parent->signal_nesting_;
  } else {
    b->tid_ = int32_t(qlibc_syscall0(QLIBC_SYS_gettid));
  }
  if (gMmanThreadObjectHooks.build != nullptr) gMmanThreadObjectHooks.build(b, parent, flags);
  b->in_translated_code_ = 0;
  b->byte_7d0c8_ = 0;
  b->lkv_word_7d528_ = 0;
  b->lkv_word_7d530_ = -1;
  b->lkv_word_7d538_ = 0;
  b->lkv_word_7d540_ = 0;
  b->mode_flags_ |= 1;

  Link(b);
}

extern "C" {

mman_HostStacksManager gMmanHostStacksManager;

void mman_BuildHostStacksManager() {
  gMmanHostStacksManager.lock_.construct(kHostStacksMgr, "Host stacks manager lock");
  gMmanHostStacksManager.head_ = 0;
  gMmanHostStacksManager.tail_ = 0;
  mman_RegisterStaticObject(&gMmanHostStacksManager);
  qlibc_SetErrnoSlot(&mman_ErrnoSlot);
}

HostStack_t* mman_ChooseThreadBlock(mman_LowLevelManager* low) {
  HostStack_t* b = Tail();
  while (b != nullptr) {
    uintptr_t area = reinterpret_cast<uintptr_t>(b) & ~(kMmanAreaSize - 1);
    uint64_t used = 0;
    while (b != nullptr && (reinterpret_cast<uintptr_t>(b) & ~(kMmanAreaSize - 1)) == area) {
      HostStack_t* lower = b->prev_;
      if (Tid(b) == 0) {
        Unlink(b);
        ReleaseThreadObjects(b);
      } else {
        used |= uint64_t(1) << ((reinterpret_cast<uintptr_t>(b) - area) / kHostStackBlockSize);
      }
      b = lower;
    }
    if (used != ~uint64_t(0))
      return reinterpret_cast<HostStack_t*>(area + (63 - __builtin_clzll(~used)) * kHostStackBlockSize);
  }
  return static_cast<HostStack_t*>(low->allocMemoryArea());
}

void mman_ReleaseIdleThreadAreas(mman_LowLevelManager* low) {
  HostStack_t* b = Head();
  while (b != nullptr) {
    const uintptr_t area = reinterpret_cast<uintptr_t>(b) & ~(kMmanAreaSize - 1);
    bool live = false;
    while (b != nullptr && (reinterpret_cast<uintptr_t>(b) & ~(kMmanAreaSize - 1)) == area) {
      HostStack_t* higher = b->next_;
      if (Tid(b) == 0) {
        Unlink(b);
        ReleaseThreadObjects(b);
      } else {
        live = true;
      }
      b = higher;
    }
    if (!live) low->freeMemoryArea(reinterpret_cast<void*>(area));
  }
}

void mman_KeepOnlyThreadBlock(HostStack_t* self) {
  tsp_AcquireLock(&gMmanHostStacksManager.lock_, "mman_hoststack", 340);
  for (HostStack_t* b = Head(); b != nullptr;) {
    HostStack_t* higher = b->next_;
    if (b != self) {
      Unlink(b);
      ReleaseThreadObjects(b);
    }
    b = higher;
  }
  tsp_ReleaseLock(&gMmanHostStacksManager.lock_);
}

void mman_ResetAllThreadBranchCaches(tsp_SharedGate* gate) {
  tsp_AcquireLock(&gMmanHostStacksManager.lock_, "mman_hoststack", 320);
  for (HostStack_t* b = Tail(); b != nullptr; b = b->prev_)
    if (Tid(b) != 0) b->ras_top_ = b->ras_base_ - 1;
  tsp_ReleaseLock(&gMmanHostStacksManager.lock_);
  tsp_AcquireLock(&gMmanHostStacksManager.lock_, "mman_hoststack", 320);
  for (HostStack_t* b = Tail(); b != nullptr; b = b->prev_)
    if (Tid(b) != 0) mman_ResetBranchCaches(b);
  tsp_ReleaseLock(&gMmanHostStacksManager.lock_);
  tsp_GateReopen(gate);
}

void mman_RunThreadEntry(void* entry_cell) {
  auto entry = *static_cast<void (**)(long)>(entry_cell);
  entry(0);
  mman_ReportThreadEntryReturned(reinterpret_cast<void*>(entry));
}

void mman_ReportThreadEntryReturned(void* entry) {
  zor_Error("mman_hoststack", 561,
            "The entry function %p of the thread %d has returned; it must not do this.\n", entry,
            int(qlibc_syscall0(QLIBC_SYS_gettid)));
}

}  // extern "C"
