// The translated-pages index and the write protection of pages that hold plain
// translations; invalidation of translations when guest bytes change; the SMC exits.
#include "tp/tp_real.h"

#include "apl/apl_statics.h"
#include "cache/tc_cache.h"
#include "cache/tc_events.h"
#include "cache/tc_dispatch.h"
#include "cache/tc_gate.h"
#include "lkvbase/lkv_mman.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "tp/tp_iface.h"

tp_PageBucket gTranslatedPages[kTpPageBuckets];

namespace {

// One bit per hashed page, set when the page is first write-protected and never cleared:
// system calls whose buffers lie on pages that never held a plain translation (the stack,
// the heap) learn so without taking kTCAccess.
constexpr uint64_t kProtectedHintBits = 1u << 15;
uint64_t gProtectedPageHint[kProtectedHintBits / 64];

// Nodes in the index, kept with the buckets: a range check with none (every mapping the
// loader makes before the first translation) answers without walking the range's buckets.
uint64_t gPageNodeCount;

uint64_t HintBit(uint64_t page) { return (page >> 12) & (kProtectedHintBits - 1); }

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
  if (protect) {
    prot &= ~LKV_PROT_WRITE;
    const uint64_t bit = HintBit(page);
    __atomic_fetch_or(&gProtectedPageHint[bit / 64], uint64_t(1) << (bit % 64), __ATOMIC_RELEASE);
  }
  qlibc_SyscallIntResult(qlibc_syscall3(QLIBC_SYS_mprotect, long(page), 4096, prot));
}

// Failed code checks by guest address (kTCAccess held): an entry counts the failures at its
// address since another address took its slot.
constexpr uint32_t kCheckFailureSlots = 256;
struct CheckFailures {
  uint64_t rip_;
  uint32_t count_;
};
CheckFailures gCheckFailures[kCheckFailureSlots];

// Counts a failed check at rip: true when the translation is to be dropped (the first
// failure there and every kTpSmcRetranslateEvery-th after it).
bool NoteCheckFailure(uint64_t rip) {
  CheckFailures& f = gCheckFailures[(rip ^ (rip >> 12)) & (kCheckFailureSlots - 1)];
  if (f.rip_ != rip) f = {rip, 0};
  return f.count_++ % kTpSmcRetranslateEvery == 0;
}

// Whether the failed check at site, in t, gets a content variant: t is checked code whose
// check at its head failed, in the calling thread's mode, and the chain has room for one
// more (kTCAccess held).
bool WantsVariant(tc_BbDescr* t, uint64_t rip, uint64_t site, uint32_t mode) {
  return t->checked() && t->published() && t->entryCount() != 0 && t->entries()[0].guest_ == rip &&
         t->mode() == mode && !tc_HasVariantAt(site) && tc_VariantDepth(t) + 1 < kTpSmcVariants;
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
  ++gPageNodeCount;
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
  --gPageNodeCount;
  if (release && node->page_ != ~uint64_t(0)) SetHostProtection(node->page_, false);
}

bool tp_TranslationOverlapsRange(uint64_t address, uint64_t length, bool skip_checked) {
  const uint64_t first = address & ~uint64_t(4095);
  const uint64_t end = (address + length + 4095) & ~uint64_t(4095);
  if (length == 0 || end <= first) return false;
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  bool hit = false;
  if (gPageNodeCount == 0) {
    // Nothing is translated.
  } else if ((end - first) / 4096 > kTpPageBuckets) {
    // More pages than buckets: every node is looked at once instead.
    for (uint32_t b = 0; b < kTpPageBuckets && !hit; ++b)
      for (const tc_PageNode* n = gTranslatedPages[b].head_; n != nullptr && !hit; n = n->next_)
        hit = n->page_ >= first && n->page_ < end && !(skip_checked && IsChecked(n));
  } else {
    for (uint64_t page = first; page < end && !hit; page += 4096) {
      const tc_PageNode* n = FirstNodeOf(page);
      hit = n != nullptr && !(skip_checked && IsChecked(n));
    }
  }
  tsp_ReleaseLock(&gAplTCAccessLock);
  return hit;
}

bool tp_RangeMayBeWriteProtected(uint64_t address, uint64_t length) {
  if (length == 0) return false;
  const uint64_t first = address >> 12;
  const uint64_t last = (address + length - 1) >> 12;
  if (last < first || last - first >= 64) return true;
  for (uint64_t page = first; page <= last; ++page) {
    const uint64_t bit = HintBit(page << 12);
    if (__atomic_load_n(&gProtectedPageHint[bit / 64], __ATOMIC_ACQUIRE) & (uint64_t(1) << (bit % 64)))
      return true;
  }
  return false;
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
  if (size / 4096 > kTpPageBuckets) {
    // A huge range (munmap of a large reservation): only pages that hold nodes are visited.
    for (uint32_t b = 0; b < kTpPageBuckets; ++b) {
      for (tc_PageNode* n = gTranslatedPages[b].head_; n != nullptr;) {
        if (n->page_ < first || n->page_ >= first + size) {
          n = n->next_;
          continue;
        }
        tp_InvalidatePage(n->page_, mark);
        n = gTranslatedPages[b].head_;  // the bucket changed under the walk
      }
    }
  } else {
    for (uint64_t page = first; page < first + size; page += 4096) tp_InvalidatePage(page, mark);
  }
  if (gSmcMarkedPages.count_ == kTpSmcMarkedCapacity) {
    for (uint32_t i = 0; i < kTpSmcMarkedCapacity; ++i)
      if ((gSmcMarkedPages.pages_[i] & kTpSmcRemoved) == 0) tp_InvalidatePage(gSmcMarkedPages.pages_[i], 0);
    __atomic_store_n(&gSmcMarkedPages.count_, 0, __ATOMIC_RELEASE);
  }
  tsp_ReleaseLock(&gAplTCAccessLock);
  mman_ResetAllThreadBranchCaches(&gAplTcacheContext);
}

// Macrocalls 292 (remove_mark 1) and 293 (0): drops the translation holding exit_site.
// A check that fails again and again at one address is code another thread keeps
// rewriting, often back and forth between a few forms. A check that fails at its
// translation's head first gets a content variant (tc_LinkVariant), up to kTpSmcVariants
// translations of the head in one chain: the failed check then branches to the variant,
// which checks the bytes again and runs them translated, so code flipped between a few
// forms runs each of them without the runtime. Past the chain, or anywhere else in the
// translation, a new translation made for every failure would be stale about as often as it
// is entered, each costing more than the guest's whole call. So only every
// kTpSmcRetranslateEvery-th failure there drops the translation (with its chain); the
// others run the one instruction at the check in the interpreter, from the bytes as they
// are now, and leave the translation for the entries whose check passes.
void zor_TranslationProtectionUnregisterSmcTranslationGE(uint64_t remove_mark, uint64_t exit_site) {
  tc_LeaveTranslatedMode();
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  tc_BbDescr* t = tc_FindTraceByHostAddr(exit_site);
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  const uint64_t rip = ta->context_.rip_;
  if (t != nullptr && remove_mark == 0 && WantsVariant(t, rip, exit_site, ta->exec_mode_ & 1)) {
    const uint64_t removals = gTranslationCache.removals();
    tsp_ReleaseLock(&gAplTCAccessLock);
    uintptr_t head = 0;
    const int made = zor_TranslateVariant(rip, &head);
    tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
    tc_BbDescr* v = made != 0 ? tc_FindTraceByHostAddr(head) : nullptr;
    // Nothing was taken away meanwhile: t is still the translation at exit_site.
    bool linked = v != nullptr && v != t && v->published() && gTranslationCache.removals() == removals &&
                  t->published() && !tc_HasVariantAt(exit_site) && tc_LinkVariant(t, exit_site, v, head);
    if (!linked && v != nullptr && v != t && v->published()) tc_UnpublishTrace(v, 0, 0);
    // Without a variant the instruction runs in the interpreter, so the thread moves on.
    if (!linked) ta->interpret_ = kMsemInterpretOneInsn;
    tsp_ReleaseLock(&gAplTCAccessLock);
    tc_EnterTranslatedMode();
    qlog_PrintVerbose("%s: Thread %d. %s at 0x%016llx for the check at 0x%016llx\n",
                      "zor_TranslationProtectionUnregisterSmcTranslationGE", HostStack_t::current()->tid_,
                      linked ? "Added a variant of the translation" : "Interpreting the instruction",
                      (unsigned long long)rip, (unsigned long long)exit_site);
    return;
  }
  // A translation unpublished already is still entered through the threads' jump and call
  // caches, which would bring every call of the other form here: they forget it.
  if (t != nullptr && !t->published()) tc_ForgetCachedEntries(t);
  const bool interpret = t != nullptr && remove_mark == 0 && !NoteCheckFailure(rip);
  if (interpret) {
    ta->interpret_ = kMsemInterpretOneInsn;
    t = nullptr;
  }
  if (t != nullptr) {
    if (remove_mark == 1)
      for (uint32_t i = 0; i < t->pageCount(); ++i) removePageFromSmcMarkedPagesList(t->pageNodes()[i].page_);
    // A variant goes with the whole chain: the next lookup starts it afresh.
    t = tc_VariantRoot(t);
    if (t->published()) tc_UnpublishTrace(t, 0, 0);
    tc_ForgetCachedEntries(t);
  }
  tsp_ReleaseLock(&gAplTCAccessLock);
  tc_EnterTranslatedMode();
  if (interpret)
    qlog_PrintVerbose("%s: Thread %d. Interpreting the instruction at 0x%016llx, whose check at 0x%016llx failed again\n",
                      "zor_TranslationProtectionUnregisterSmcTranslationGE", HostStack_t::current()->tid_,
                      (unsigned long long)rip, (unsigned long long)exit_site);
  else
    qlog_PrintVerbose("%s: Thread %d. Invalidated translation at address 0x%016llx. is_remove_smc_mark = %d\n",
                      "zor_TranslationProtectionUnregisterSmcTranslationGE", HostStack_t::current()->tid_,
                      (unsigned long long)exit_site, int(remove_mark));
}

bool tp_PageUsable(uint64_t page, uint32_t prot) {
  if (page == kLkvVsyscallPage) return true;
  lkv_Vma* v = gLkvGuestMman.findVmaContaining(page);
  return v != nullptr && (uint32_t(v->prot) & prot) == prot;
}

// The answer acquisition gets for the page (the shared bit of the mapping records' code facts:
// a shared record, or a private view of a file that a writable shared view maps), an SMC
// mark on it, or a kernel write in flight there. Asked under the install locks, which hold
// the guest mapping lock.
bool tp_PageNeedsChecks(uint64_t page) {
  if ((gLkvGuestMman.codeFacts(page, page, LKV_PROT_READ | LKV_PROT_EXEC).shared_ & 1) != 0) return true;
  return (tp_HasSmcMarks() && tp_IsPageSmcMarkedLocked(page)) || tp_IsPageKernelWritten(page);
}

void tp_InstallEventHooks() {
  gTcEventHooks.invalidateWritten = [](uint64_t start, uint64_t length) {
    tsp_AcquireLock(&gAplTCRemoveLock, "zor_al", __LINE__);
    tsp_AcquireLock(&gAplGuestMmanLock, "zor_al", __LINE__);
    tp_InvalidateGuestRange(start, length, 1);
    tsp_ReleaseLock(&gAplGuestMmanLock);
    tsp_ReleaseLock(&gAplTCRemoveLock);
  };
}

void tp_InstallPageHooks() {
  gTcPageHooks.pageUsable = tp_PageUsable;
  gTcPageHooks.insertNode = tp_InsertPageNode;
  gTcPageHooks.removeNode = tp_RemovePageNode;
  gTcPageHooks.firstNode = FirstNodeOf;
  gTcPageHooks.pageNeedsChecks = tp_PageNeedsChecks;
  gTcPageHooks.factsGeneration = [] { return gLkvGuestMman.codeFactsGeneration(); };
}

}  // extern "C"
