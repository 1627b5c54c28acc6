#include "debug/dbg_cctest.h"

#include "apl/apl_statics.h"
#include "mapper/qbarm_patch.h"
#include "option/option.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"

dbg_CctestLists gDbgCctest;
bool gDbgCctestReport;

namespace {

// The addresses of the points whose instruction went back last (fired, removed with their
// trace, or moved aside for a patch), for threads that faulted on their trap word meanwhile.
// A faulting thread may wait long for its handler on a loaded machine while twenty others
// fire points by the thousand (or a range goes back at once): the ring keeps 65,536 of them,
// untouched pages of zeros until a run fills them, scanned only on that rare path.
constexpr uint32_t kRestoredRing = 1u << 16;
uintptr_t gRestored[kRestoredRing];
uint32_t gRestoredNext;

// Instruction fetch must see the new word before any thread runs the line again.
void MakeVisible(uintptr_t addr, uint32_t length) { qbarm_SyncCacheRange(addr, addr + length, 1); }

void WriteBack(const dbg_CctestArmed* p) {
  // A thread that faulted on the trap word and reads the instruction back must find the
  // address in the ring: the note is visible before the instruction is.
  const uint32_t n = __atomic_fetch_add(&gRestoredNext, 1, __ATOMIC_RELAXED);
  __atomic_store_n(&gRestored[n % kRestoredRing], p->addr_, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  qlibc_memcpy(reinterpret_cast<void*>(p->addr_), p->saved_, p->length_);
  MakeVisible(p->addr_, p->length_);
}

// The armed and pending lists are both doubly linked through prev_/next_ with a head and a
// tail; one pair of routines serves both.
template <class T>
void LinkAtHead(T*& head, T*& tail, T* p) {
  p->prev_ = nullptr;
  p->next_ = head;
  if (head != nullptr) head->prev_ = p;
  else tail = p;
  head = p;
}

template <class T>
void Unlink(T*& head, T*& tail, T* p) {
  if (p->prev_ != nullptr) p->prev_->next_ = p->next_;
  else head = p->next_;
  if (p->next_ != nullptr) p->next_->prev_ = p->prev_;
  else tail = p->prev_;
  p->next_ = p->prev_ = nullptr;
}

void LinkArmedAtHead(dbg_CctestArmed* p) { LinkAtHead(gDbgCctest.armedHead_, gDbgCctest.armedTail_, p); }
void UnlinkArmed(dbg_CctestArmed* p) { Unlink(gDbgCctest.armedHead_, gDbgCctest.armedTail_, p); }
void LinkPendingAtHead(dbg_CctestPending* p) { LinkAtHead(gDbgCctest.pendingHead_, gDbgCctest.pendingTail_, p); }
void UnlinkPending(dbg_CctestPending* p) { Unlink(gDbgCctest.pendingHead_, gDbgCctest.pendingTail_, p); }

int32_t Frequency() {
  return option_IsIntValueSet(OPTION_ID_cctest_freq) ? option_GetIntValue(OPTION_ID_cctest_freq)
                                                      : kDbgCctestDefaultFreq;
}

void Report(void*) {
  qlog_Print("cctest: %llu points armed, %llu fired\n",
             static_cast<unsigned long long>(gDbgCctest.armedTotal_),
             static_cast<unsigned long long>(gDbgCctest.firedTotal_));
}

}  // namespace

bool dbg_CctestEnabled() { return option_GetBoolValue(OPTION_ID_cctest); }

void dbg_CctestArmPoint(dbg_CctestArmed* point, uintptr_t addr) {
  point->addr_ = addr;
  point->length_ = 4;
  qlibc_memcpy(point->saved_, reinterpret_cast<const void*>(addr), 4);
  const uint32_t trap = kDbgCctestTrapWord;
  qlibc_memcpy(reinterpret_cast<void*>(addr), &trap, 4);
  MakeVisible(addr, 4);
}

bool dbg_CctestDisarmPoint(uintptr_t addr) {
  tsp_AcquireLock(&gAplCCTestLock, "dbg_cctest", 164);
  dbg_CctestArmed* p = gDbgCctest.armedHead_;
  while (p != nullptr && p->addr_ != addr) p = p->next_;
  if (p != nullptr) {
    UnlinkArmed(p);
    WriteBack(p);
    gAplCCTestRecordPool.freeElement(p);
  }
  tsp_ReleaseLock(&gAplCCTestLock);
  return p != nullptr;
}

void dbg_CctestDisarmRange(uintptr_t first, uintptr_t last) {
  tsp_AcquireLock(&gAplCCTestLock, "dbg_cctest", 187);
  for (dbg_CctestArmed* p = gDbgCctest.armedHead_; p != nullptr;) {
    dbg_CctestArmed* next = p->next_;
    if (p->addr_ >= first && p->addr_ <= last) {
      UnlinkArmed(p);
      WriteBack(p);
      auto* q = static_cast<dbg_CctestPending*>(gAplCCTestRangePool.allocElement());
      q->addr_ = p->addr_;
      LinkPendingAtHead(q);
      gAplCCTestRecordPool.freeElement(p);
    }
    p = next;
  }
  tsp_ReleaseLock(&gAplCCTestLock);
}

void dbg_CctestArmRange(uintptr_t first, uintptr_t last) {
  tsp_AcquireLock(&gAplCCTestLock, "dbg_cctest", 220);
  for (dbg_CctestPending* q = gDbgCctest.pendingHead_; q != nullptr;) {
    dbg_CctestPending* next = q->next_;
    if (q->addr_ >= first && q->addr_ <= last) {
      auto* p = static_cast<dbg_CctestArmed*>(gAplCCTestRecordPool.allocElement());
      dbg_CctestArmPoint(p, q->addr_);
      LinkArmedAtHead(p);
      UnlinkPending(q);
      gAplCCTestRangePool.freeElement(q);
    }
    q = next;
  }
  tsp_ReleaseLock(&gAplCCTestLock);
}

void dbg_CctestLockForInstall() { tsp_AcquireLock(&gAplCCTestLock, "dbg_cctest", 143); }

void dbg_CctestOfferPoint(uintptr_t addr) {
  dbg_CctestLists& l = gDbgCctest;
  if (l.counter_ != Frequency()) {
    ++l.counter_;
    return;
  }
  l.counter_ = 1;
  if (l.armedTotal_ == 0 && gDbgCctestReport) qlibc_atexit(&Report, nullptr, nullptr);
  auto* p = static_cast<dbg_CctestArmed*>(gAplCCTestRecordPool.allocElement());
  dbg_CctestArmPoint(p, addr);
  LinkArmedAtHead(p);
  ++l.armedTotal_;
}

void dbg_CctestUnlockAfterInstall() { tsp_ReleaseLock(&gAplCCTestLock); }

void dbg_CctestPointFired(uintptr_t addr) {
  if (!dbg_CctestDisarmPoint(addr)) return;
  __atomic_fetch_add(&gDbgCctest.firedTotal_, 1, __ATOMIC_RELAXED);
}

bool dbg_CctestRecentlyFired(uintptr_t addr) {
  // The caller read the instruction before: the ring is read after it.
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  for (uint32_t i = 0; i < kRestoredRing; ++i)
    if (__atomic_load_n(&gRestored[i], __ATOMIC_RELAXED) == addr) return true;
  return false;
}
