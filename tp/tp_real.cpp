// The translated-pages index and the write protection of pages that hold plain
// translations; invalidation of translations when guest bytes change; the SMC exits.
#include "tp/tp_real.h"

#include "apl/apl_statics.h"
#include "cache/tc_cache.h"
#include "cache/tc_gate.h"
#include "lkv/lkv_mman.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "tp/tp_iface.h"

tp_PageBucket gTranslatedPages[kTpPageBuckets];

namespace {

tp_PageBucket& BucketOf(uint64_t page) { return gTranslatedPages[(page >> 12) & (kTpPageBuckets - 1)]; }

bool IsChecked(const tc_PageNode* n) { return n->owner_->checked(); }

// Host protection of a page that holds code: the mapping's own word without the insertion
// mark, and without PROT_WRITE while a plain translation is there. Pages of mappings that
// are not writable, or are kept out of the scheme, are left alone.
void SetHostProtection(uint64_t page, bool protect) {
  lkv_Vma* v = gLkvGuestMman.findVmaContaining(page);
  if (v == nullptr || v->start > page || (v->prot & LKV_PROT_WRITE) == 0 ||
      (v->prot & LKV_PROT_NO_CODE_PROTECTION) != 0)
    return;
  int32_t prot = v->prot & ~LKV_PROT_INSERTED;
  if (protect) prot &= ~LKV_PROT_WRITE;
  qlibc_SyscallIntResult(qlibc_syscall3(QLIBC_SYS_mprotect, long(page), 4096, prot));
}

// The first node of the page in its bucket, or null.
tc_PageNode* FirstNodeOf(uint64_t page) {
  tc_PageNode* n = BucketOf(page).head_;
  while (n != nullptr && n->page_ < page) n = n->next_;
  return n != nullptr && n->page_ == page ? n : nullptr;
}

}  // namespace

extern "C" {

void tp_InsertPageNode(tc_PageNode* node, bool checked) {
  tp_PageBucket& b = BucketOf(node->page_);
  tc_PageNode* at = b.head_;
  while (at != nullptr && at->page_ < node->page_) at = at->next_;
  // Among the page's nodes, plain ones come first.
  if (checked)
    while (at != nullptr && at->page_ == node->page_ && !IsChecked(at)) at = at->next_;
  node->next_ = at;
  node->prev_ = at != nullptr ? at->prev_ : b.tail_;
  if (node->prev_ != nullptr) node->prev_->next_ = node;
  else b.head_ = node;
  if (at != nullptr) at->prev_ = node;
  else b.tail_ = node;
  if (checked) return;
  const tc_PageNode* s = node->next_;
  if (s == nullptr || s->page_ != node->page_ || IsChecked(s)) SetHostProtection(node->page_, true);
}

void tp_RemovePageNode(tc_PageNode* node, bool checked) {
  tp_PageBucket& b = BucketOf(node->page_);
  const tc_PageNode* p = node->prev_;
  const tc_PageNode* s = node->next_;
  const bool release = !checked && (p == nullptr || p->page_ != node->page_) &&
                       (s == nullptr || s->page_ != node->page_ || IsChecked(s));
  if (node->prev_ != nullptr) node->prev_->next_ = node->next_;
  else b.head_ = node->next_;
  if (node->next_ != nullptr) node->next_->prev_ = node->prev_;
  else b.tail_ = node->prev_;
  node->next_ = node->prev_ = nullptr;
  if (release && node->page_ != ~uint64_t(0)) SetHostProtection(node->page_, false);
}

bool tp_TranslationOverlapsRange(uint64_t address, uint64_t length, bool skip_checked) {
  const uint64_t first = address & ~uint64_t(4095);
  const uint64_t end = (address + length + 4095) & ~uint64_t(4095);
  if (length == 0 || end <= first) return false;
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  bool hit = false;
  for (uint64_t page = first; page < end && !hit; page += 4096) {
    const tc_PageNode* n = FirstNodeOf(page);
    hit = n != nullptr && !(skip_checked && IsChecked(n));
  }
  tsp_ReleaseLock(&gAplTCAccessLock);
  return hit;
}

void tp_InvalidatePage(uint64_t page, int mark) {
  if (mark == 1 && tp_NoteRecentWrite(page)) addPage2SmcMarkedPagesList(page);
  for (tc_PageNode* n = FirstNodeOf(page); n != nullptr; n = FirstNodeOf(page)) {
    tc_BbDescr* t = n->owner_;
    if (t->published()) tc_UnpublishTrace(t, 1, 0);
    // Removes every page node (releasing the protection) and the record.
    tc_RemoveTraceFromHash(t);
  }
}

void tp_InvalidateGuestRange(uint64_t address, uint64_t length, int mark) {
  const uint64_t first = address & ~uint64_t(4095);
  const uint64_t size = ((address + length + 4095) & ~uint64_t(4095)) - first;
  if (!tp_TranslationOverlapsRange(first, size, false)) return;
  tc_DriveOutThreads();
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  for (uint64_t page = first; page < first + size; page += 4096) tp_InvalidatePage(page, mark);
  if (gSmcMarkedPages.count_ == kTpSmcMarkedCapacity) {
    for (uint32_t i = 0; i < kTpSmcMarkedCapacity; ++i)
      if ((gSmcMarkedPages.pages_[i] & kTpSmcRemoved) == 0) tp_InvalidatePage(gSmcMarkedPages.pages_[i], 0);
    __atomic_store_n(&gSmcMarkedPages.count_, 0, __ATOMIC_RELEASE);
  }
  tsp_ReleaseLock(&gAplTCAccessLock);
  mman_ResetAllThreadBranchCaches();
}

// Macrocalls 292 (remove_mark 1) and 293 (0): drops the translation holding exit_site.
void zor_TranslationProtectionUnregisterSmcTranslationGE(uint64_t remove_mark, uint64_t exit_site) {
  tc_LeaveTranslatedMode();
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  tc_BbDescr* t = tc_FindTraceByHostAddr(exit_site);
  if (t != nullptr) {
    if (remove_mark == 1)
      for (uint32_t i = 0; i < t->pageCount(); ++i) removePageFromSmcMarkedPagesList(t->pageNodes()[i].page_);
    if (t->published()) tc_UnpublishTrace(t, 0, 0);
  }
  tsp_ReleaseLock(&gAplTCAccessLock);
  tc_EnterTranslatedMode();
  qlog_PrintVerbose("%s: Thread %d. Invalidated translation at address 0x%016llx. is_remove_smc_mark = %d\n",
                    "zor_TranslationProtectionUnregisterSmcTranslationGE", HostStack_t::current()->tid_,
                    (unsigned long long)exit_site, int(remove_mark));
}

bool tp_PageUsable(uint64_t page, uint32_t prot) {
  if (page == kLkvVsyscallPage) return true;
  lkv_Vma* v = gLkvGuestMman.findVmaContaining(page);
  return v != nullptr && (uint32_t(v->prot) & prot) == prot;
}

void tp_InstallPageHooks() {
  gTcPageHooks.pageUsable = tp_PageUsable;
  gTcPageHooks.insertNode = tp_InsertPageNode;
  gTcPageHooks.removeNode = tp_RemovePageNode;
}

}  // extern "C"
