/*
 * Resolves x86 selectors to descriptors, taking selector >> 3 as the index and bit 2 as the choice
 * of table. Local selectors are searched for in the list of gAplLdt, under its lock; the others
 * lead to records in the lkv_ThreadGdt passed in, read without a lock. The validity test and the
 * descriptor read try the tables in the same order, but only the read reports an unknown index as
 * an error.
 */
#include "lkvbase/lkv_x86segments.h"

#include "apl/apl_statics.h"
#include "mman/mman_hoststack.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"

namespace {

bool IsFixed(uint32_t index, int* which) {
  // Indexes are compared, so the privilege bits don't matter: 0x33 and 0x30 both give 6.
  for (int i = 0; i < kLkvFixedSelectors; ++i)
    if (index == uint32_t(gAplLdt.default_selectors_[i] >> 3)) {
      *which = i;
      return true;
    }
  return false;
}

// The LDT entry the guest wrote at index into *d: false (and *d left empty) when it wrote none.
bool FindLdtEntry(uint32_t index, lkv_SegmentDescriptor* d) {
  *d = {};
  bool found = false;
  tsp_AcquireLock(gAplLdt.lock_, "lkv_x86segments", __LINE__);
  for (const lkv_LdtNode* n = gAplLdt.list_; n != nullptr; n = n->next_)
    if (n->entry_number_ == index) {
      *d = {index, n->base_, n->limit_, n->flags_};
      found = true;
      break;
    }
  tsp_ReleaseLock(gAplLdt.lock_);
  return found;
}

}  // namespace

// Bit 2 is ignored here, so lkv_GetSegmentDescriptor deals with local selectors before calling
// this.
lkv_SegmentDescriptor* lkv_SelectorRecord(lkv_ThreadGdt* gdt, uint32_t selector) {
  const uint32_t index = selector >> 3;
  int fixed;
  if (index >= kLkvFirstTlsEntry && index < kLkvFirstTlsEntry + kLkvTlsEntries)
    return &gdt->tls_[index - kLkvFirstTlsEntry];
  if (IsFixed(index, &fixed)) return &gdt->fixed_[fixed];
  return nullptr;
}

bool lkv_IsKnownSelector(uint32_t selector) {
  const uint32_t index = selector >> 3;
  lkv_SegmentDescriptor d;
  // A local selector names a descriptor only once the guest has written that entry.
  if (selector & 4) return FindLdtEntry(index, &d);
  int fixed;
  if (index >= kLkvFirstTlsEntry && index < kLkvFirstTlsEntry + kLkvTlsEntries) return true;
  if (IsFixed(index, &fixed)) return true;
  // Of the selectors with index 0 that get this far, 1 to 3 pass and 0 fails.
  return index == 0 && (selector & 3) != 0;
}

lkv_SegmentDescriptor lkv_GetSegmentDescriptor(const lkv_ThreadGdt* gdt, const uint32_t* selector) {
  const uint32_t index = *selector >> 3;
  if (*selector & 4) {
    lkv_SegmentDescriptor d;
    FindLdtEntry(index, &d);
    return d;
  }
  if (const lkv_SegmentDescriptor* r = lkv_SelectorRecord(const_cast<lkv_ThreadGdt*>(gdt), *selector)) return *r;
  // Bit 2 is clear by now, so below 8 means 0 to 3.
  if (*selector < 8) return {};
  zor_Error("lkv_x86segments", 255, "Invalid GDT entry %u accessed.\n", index);
}

lkv_ThreadGdt* lkv_CurrentThreadGdt() { return &HostStack_t::current()->gdt_; }
