// The SMC-marked page array, the per-thread window of recent faulting pages and the kernel
// writes in flight.
#include "apl/apl_statics.h"
#include "lkvbase/lkv_mman.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "qlog/qlog.h"
#include "tp/tp_iface.h"

tp_SmcMarkedPages gSmcMarkedPages;
tp_KernelWrites gTpKernelWrites;

namespace {

// Index of the first entry whose page address (removed bit ignored) is not below page.
uint32_t LowerBound(uint64_t page) {
  uint32_t lo = 0, hi = gSmcMarkedPages.count_;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if ((gSmcMarkedPages.pages_[mid] & ~kTpSmcRemoved) < page) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

int32_t ThreadId() { return HostStack_t::current()->tid_; }

}  // namespace

extern "C" {

bool tp_IsPageSmcMarkedLocked(uint64_t page) {
  uint32_t i = LowerBound(page);
  return i < gSmcMarkedPages.count_ && gSmcMarkedPages.pages_[i] == page;
}

bool tp_IsPageSmcMarked(uint64_t page) {
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  bool r = tp_IsPageSmcMarkedLocked(page);
  tsp_ReleaseLock(&gAplTCAccessLock);
  return r;
}

void addPage2SmcMarkedPagesList(uint64_t page) {
  if (tp_IsPageSmcMarkedLocked(page)) return;
  qlog_PrintVerbose("%s: Thread %d. Added SMC mark to page 0x%016llx\n", "addPage2SmcMarkedPagesList",
                    ThreadId(), (unsigned long long)page);
  uint32_t n = gSmcMarkedPages.count_;
  if (n >= kTpSmcMarkedCapacity) return;
  uint32_t i = LowerBound(page);
  if (i < n && gSmcMarkedPages.pages_[i] == (page | kTpSmcRemoved)) {
    gSmcMarkedPages.pages_[i] = page;
  } else {
    for (uint32_t k = n; k > i; --k) gSmcMarkedPages.pages_[k] = gSmcMarkedPages.pages_[k - 1];
    gSmcMarkedPages.pages_[i] = page;
    __atomic_store_n(&gSmcMarkedPages.count_, n + 1, __ATOMIC_RELEASE);
  }
  gLkvGuestMman.noteCodeFactsChanged();
}

void removePageFromSmcMarkedPagesList(uint64_t page) {
  uint32_t i = LowerBound(page);
  if (i >= gSmcMarkedPages.count_ || gSmcMarkedPages.pages_[i] != page) return;
  qlog_PrintVerbose("%s: Thread %d. Removed SMC mark from page 0x%016llx\n",
                    "removePageFromSmcMarkedPagesList", ThreadId(), (unsigned long long)page);
  gSmcMarkedPages.pages_[i] = page | kTpSmcRemoved;
}

bool tp_NoteRecentWrite(uint64_t page) {
  msem_ThreadArea* t = msem_CurrentThreadArea();
  uint32_t seen = 0;
  for (uint64_t p : t->recent_write_pages_) seen += p == page;
  if (seen >= 2) return true;
  t->recent_write_pages_[t->recent_write_next_ % kTpRecentWriteSlots] = page;
  t->recent_write_next_ = (t->recent_write_next_ + 1) % kTpRecentWriteSlots;
  return false;
}

bool tp_IsPageKernelWritten(uint64_t page) {
  if (!tp_HasKernelWrites()) return false;
  if (__atomic_load_n(&gTpKernelWrites.every_page_, __ATOMIC_RELAXED) != 0) return true;
  for (uint32_t i = 0; i < kTpKernelWriteSlots; ++i) {
    const uint64_t end = __atomic_load_n(&gTpKernelWrites.end_[i], __ATOMIC_RELAXED);
    if (end != 0 && __atomic_load_n(&gTpKernelWrites.first_[i], __ATOMIC_RELAXED) <= page && page < end)
      return true;
  }
  return false;
}

int32_t tp_BeginKernelWrite(uint64_t address, uint64_t length) {
  const uint64_t first = address & ~uint64_t(kLkvPageSize - 1);
  const uint64_t last = address + length - 1 < address ? kLkvAllOnes : address + length - 1;
  const uint64_t end = (last | (kLkvPageSize - 1)) + 1;
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  int32_t token = kTpKernelWriteEveryPage;
  for (uint32_t i = 0; i < kTpKernelWriteSlots; ++i)
    if (gTpKernelWrites.end_[i] == 0) {
      __atomic_store_n(&gTpKernelWrites.first_[i], first, __ATOMIC_RELAXED);
      // A range that reaches the top page ends at 0 when rounded: it is kept one byte short.
      __atomic_store_n(&gTpKernelWrites.end_[i], end != 0 ? end : kLkvAllOnes, __ATOMIC_RELAXED);
      token = int32_t(i);
      break;
    }
  if (token == kTpKernelWriteEveryPage) __atomic_add_fetch(&gTpKernelWrites.every_page_, 1u, __ATOMIC_RELAXED);
  __atomic_add_fetch(&gTpKernelWrites.count_, 1u, __ATOMIC_RELEASE);
  tsp_ReleaseLock(&gAplTCAccessLock);
  // A plain translation whose facts were read before the mark is refused at its install
  // when a page of it is marked; one installed before is dropped by the caller next.
  gLkvGuestMman.noteCodeFactsChanged();
  return token;
}

void tp_EndKernelWrite(int32_t token) {
  if (token < 0 || token > kTpKernelWriteEveryPage) return;
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  if (token == kTpKernelWriteEveryPage) {
    __atomic_sub_fetch(&gTpKernelWrites.every_page_, 1u, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(&gTpKernelWrites.end_[token], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&gTpKernelWrites.first_[token], 0, __ATOMIC_RELAXED);
  }
  __atomic_sub_fetch(&gTpKernelWrites.count_, 1u, __ATOMIC_RELEASE);
  tsp_ReleaseLock(&gAplTCAccessLock);
}

}  // extern "C"
