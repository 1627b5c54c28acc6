#include "cache/tc_table.h"

// Written sparsely, a page here and there: it lies with the rest of the sparsely touched
// zero-initialised data, which the start-up keeps off huge pages (on them the first write
// into each 2 MB would split the shared huge zero page its lookups mapped).
alignas(64) uint64_t gTranslationTable[kTcTableBuckets][kTcTableWays];
uint8_t* gTcTableCodeBase;
static_assert(kTcTableShift == 6 && kTcTableWays == 8 && kTcTableBuckets == 1u << 20,
              "cache/zor_dispatcher.S's dyn_dispatch computes the bucket and tag with these");
static_assert(kTcTableFlagsDeadShift == 53, "cache/zor_dispatcher.S's dyn_dispatch tests this bit");

namespace {
// Nothing was ever inserted: the table is still the program's zero-initialised data, and a
// clear need not touch its 64 MB (which would also make every page resident).
bool gTableWritten;
// One bit per bucket that has dropped a way; set with the store that drops it, so that a
// lookup missing the dropped address finds the bit.
uint64_t gDropped[kTcTableBuckets / 64];
bool gAnyDropped;

void Store(uint64_t* way, uint64_t w) { __atomic_store_n(way, w, __ATOMIC_RELEASE); }
}  // namespace

void tc_TableInsert(uint64_t pc, uint32_t mode, uintptr_t host, bool flagsDead) {
  uint64_t* ways = gTranslationTable[tc_TableBucket(pc)];
  const uint64_t word = tc_TableWord(pc, mode, host - uintptr_t(gTcTableCodeBase), flagsDead);
  // The same guest address in either mode: compare the tag without its mode bit.
  const uint64_t sameAddress = tc_TableTag(pc, 0);
  gTableWritten = true;
  for (uint32_t i = 0; i < kTcTableWays; ++i) {
    if (ways[i] == 0 || (ways[i] & kTcTagMask & ~kTcTagModeBit) == sameAddress) {
      Store(&ways[i], word);
      return;
    }
  }
  const uint32_t b = tc_TableBucket(pc);
  __atomic_fetch_or(&gDropped[b / 64], uint64_t(1) << (b % 64), __ATOMIC_RELEASE);
  gAnyDropped = true;
  for (uint32_t i = kTcTableWays - 1; i > 0; --i) Store(&ways[i], ways[i - 1]);
  Store(&ways[0], word);
}

bool tc_TableBucketDropped(uint64_t pc) {
  const uint32_t b = tc_TableBucket(pc);
  return (__atomic_load_n(&gDropped[b / 64], __ATOMIC_ACQUIRE) >> (b % 64) & 1) != 0;
}

bool tc_TableRemove(uint64_t pc, uint32_t mode, uintptr_t host) {
  uint64_t* ways = gTranslationTable[tc_TableBucket(pc)];
  const uint64_t word = tc_TableWord(pc, mode, host - uintptr_t(gTcTableCodeBase));
  for (uint32_t i = 0; i < kTcTableWays && ways[i] != 0; ++i) {
    if ((ways[i] & ~kTcTableFlagsDeadBit) != word) continue;
    for (uint32_t j = i; j + 1 < kTcTableWays; ++j) Store(&ways[j], ways[j + 1]);
    Store(&ways[kTcTableWays - 1], 0);
    return true;
  }
  return false;
}

void tc_TableClear() {
  if (gAnyDropped) {
    for (uint64_t& w : gDropped) __atomic_store_n(&w, uint64_t(0), __ATOMIC_RELAXED);
    gAnyDropped = false;
  }
  if (!gTableWritten) return;
  for (uint32_t b = 0; b < kTcTableBuckets; ++b)
    for (uint32_t i = 0; i < kTcTableWays; ++i) gTranslationTable[b][i] = 0;
}
