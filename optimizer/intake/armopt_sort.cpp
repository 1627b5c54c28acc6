// The four instances of the optimizer's sort, each with its comparison inlined. The
// register allocator's orders compare values rather than the sign of a 32-bit difference,
// which wraps for keys more than 2^31 apart and would make the order depend on the input.
#include "optimizer/intake/armopt_sort.h"

#include "optimizer/intake/rdescr_region.h"

namespace {

template <class K>
inline int Order(K a, K b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

void rdescr_SortBlocks(rdescr_BlockRef* refs, uint32_t n) {
  armopt_sort::Sort(refs, n, [](const rdescr_BlockRef* a, const rdescr_BlockRef* b) {
    const uint32_t ua = rdescr_BlockFlags(a->record_) & RDESCR_BLOCK_UNDECODED;
    const uint32_t ub = rdescr_BlockFlags(b->record_) & RDESCR_BLOCK_UNDECODED;
    if (ua != ub) return Order(ua, ub);
    return Order(rdescr_BlockFirst(a->record_), rdescr_BlockFirst(b->record_));
  });
}

void armopt_SortByAddr(armopt_NodeRecord* records, uint32_t n) {
  armopt_sort::Sort(records, n, [](const armopt_NodeRecord* a, const armopt_NodeRecord* b) {
    return Order(a->first_, b->first_);
  });
}

void armral_SortInts(int32_t* values, uint32_t n) {
  armopt_sort::Sort(values, n, [](const int32_t* a, const int32_t* b) { return Order(*a, *b); });
}

void armral_SortByWeight(armral_Weighted** records, uint32_t n) {
  armopt_sort::Sort(records, n, [](armral_Weighted* const* a, armral_Weighted* const* b) {
    return Order((*b)->weight_, (*a)->weight_);
  });
}
