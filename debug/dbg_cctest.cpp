#include "debug/dbg_cctest.h"

#include "apl/apl_statics.h"
#include "cache/tc_diaghooks.h"
#include "mapper/qbarm_patch.h"
#include "option/option.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"

dbg_CctestLists gDbgCctest;
bool gDbgCctestReport;

namespace {

// One bit per instruction word of the code cache, set when a point's instruction goes back
// there (it fired, its trace went, or a patch moved it aside), for threads that faulted on
// the trap word meanwhile. However long such a thread waits for its handler on a loaded
// machine, and however many points other threads restore meanwhile, the note is still there:
// it goes only when new code is installed over the word, and that waits until every thread
// has left translated code, the faulting one included. The bits are a mapping of their own
// (4 MB for a 128 MB code cache, untouched pages of zeros until points are restored).
uint64_t* gRestored;
uint64_t gRestoredBytes;
uintptr_t gCodeBase;
uint64_t gCodeWords;

// The word's bit index, or gCodeWords outside the code cache.
uint64_t WordOf(uintptr_t addr) {
  const uint64_t w = (addr - gCodeBase) / 4;
  return addr >= gCodeBase && w < gCodeWords ? w : gCodeWords;
}

// Instruction fetch must see the new word before any thread runs the line again.
void MakeVisible(uintptr_t addr, uint32_t length) { qbarm_SyncCacheRange(addr, addr + length, 1); }

void WriteBack(const dbg_CctestArmed* p) {
  // A thread that faulted on the trap word and reads the instruction back must find the
  // note: it is visible before the instruction is.
  const uint64_t w = WordOf(p->addr_);
  if (w < gCodeWords) __atomic_fetch_or(&gRestored[w / 64], uint64_t(1) << (w % 64), __ATOMIC_RELAXED);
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

bool dbg_CctestSavedWord(uintptr_t addr, uint32_t* word) {
  tsp_AcquireLock(&gAplCCTestLock, "dbg_cctest", __LINE__);
  const dbg_CctestArmed* p = gDbgCctest.armedHead_;
  while (p != nullptr && p->addr_ != addr) p = p->next_;
  if (p != nullptr) __builtin_memcpy(word, p->saved_, 4);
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
  // The caller read the instruction before: the note is read after it.
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  const uint64_t w = WordOf(addr);
  return w < gCodeWords && (__atomic_load_n(&gRestored[w / 64], __ATOMIC_RELAXED) >> (w % 64) & 1) != 0;
}

void dbg_CctestRewriteRestored(uintptr_t addr) {
  // Under the lock: a point armed there again meanwhile keeps its trap word.
  tsp_AcquireLock(&gAplCCTestLock, "dbg_cctest", __LINE__);
  uint32_t word;
  qlibc_memcpy(&word, reinterpret_cast<const void*>(addr), 4);
  if (word != kDbgCctestTrapWord) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(addr), word, __ATOMIC_RELAXED);
    MakeVisible(addr, 4);
  }
  tsp_ReleaseLock(&gAplCCTestLock);
}

void dbg_CctestAttachCode(uintptr_t base, uint64_t bytes) {
  if (gRestored != nullptr) qlibc_syscall2(QLIBC_SYS_munmap, long(gRestored), long(gRestoredBytes));
  gRestored = nullptr;
  gRestoredBytes = gCodeWords = 0;
  const uint64_t words = bytes / 4, mapBytes = ((words + 63) / 64 * 8 + 4095) & ~uint64_t(4095);
  if (mapBytes == 0) return;
  const long r = qlibc_syscall6(QLIBC_SYS_mmap, 0, long(mapBytes), QLIBC_PROT_READ | QLIBC_PROT_WRITE,
                              QLIBC_MAP_PRIVATE | QLIBC_MAP_ANONYMOUS, -1, 0);
  if (qlibc_IsSyscallError(r)) zor_Error("dbg_cctest", __LINE__, "Failed to map the test points' notes.\n");
  gRestored = reinterpret_cast<uint64_t*>(r);
  gRestoredBytes = mapBytes;
  gCodeBase = base;
  gCodeWords = words;
}

void dbg_CctestForgetRestored(uintptr_t first, uintptr_t last) {
  uint64_t w = WordOf(first);
  const uint64_t end = WordOf(last);
  if (w >= gCodeWords || end >= gCodeWords) return;
  for (; w <= end && w % 64 != 0; ++w) __atomic_fetch_and(&gRestored[w / 64], ~(uint64_t(1) << (w % 64)), __ATOMIC_RELAXED);
  for (; w + 63 <= end; w += 64) __atomic_store_n(&gRestored[w / 64], uint64_t(0), __ATOMIC_RELAXED);
  for (; w <= end; ++w) __atomic_fetch_and(&gRestored[w / 64], ~(uint64_t(1) << (w % 64)), __ATOMIC_RELAXED);
}

void dbg_CctestInstallHooks() {
  gTcDiagHooks.cctestOn = dbg_CctestEnabled;
  gTcDiagHooks.cctestAttachCode = dbg_CctestAttachCode;
  gTcDiagHooks.cctestLockForInstall = dbg_CctestLockForInstall;
  gTcDiagHooks.cctestOfferPoint = dbg_CctestOfferPoint;
  gTcDiagHooks.cctestUnlockAfterInstall = dbg_CctestUnlockAfterInstall;
  gTcDiagHooks.cctestForgetRestored = dbg_CctestForgetRestored;
  gTcDiagHooks.cctestDisarmPoint = dbg_CctestDisarmPoint;
  gTcDiagHooks.cctestDisarmRange = dbg_CctestDisarmRange;
  gTcDiagHooks.cctestArmRange = dbg_CctestArmRange;
  gTcDiagHooks.cctestPointFired = dbg_CctestPointFired;
  gTcDiagHooks.cctestRecentlyFired = dbg_CctestRecentlyFired;
  gTcDiagHooks.cctestRewriteRestored = dbg_CctestRewriteRestored;
  gTcDiagHooks.cctestSavedWord = dbg_CctestSavedWord;
}
