// The runtime's own translation cache: the code cache and the two record areas are fixed
// regions of the program's zero-initialised data; nothing is allocated at run time.
#include "cache/tc_cache.h"
#include "cache/tc_table.h"
#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_sys.h"

namespace {
constexpr size_t kCodeCacheBytes = size_t(128) << 20;
constexpr size_t kRecords0Bytes = size_t(256) << 20;
constexpr size_t kRecords1Bytes = size_t(128) << 20;
static_assert(kCodeCacheBytes / 8 == kTcHostUnits * 1 && kCodeCacheBytes >> 8 == kTcHostIndexWords);
constexpr int kProtRwx = 7;

alignas(4096) QLIBC_BULK_BSS("code") uint8_t gTcCodeCache[kCodeCacheBytes];
alignas(8) QLIBC_BULK_BSS("records0") uint8_t gTcRecords0[kRecords0Bytes];
alignas(8) QLIBC_BULK_BSS("records1") uint8_t gTcRecords1[kRecords1Bytes];
}  // namespace

bool tc_AttachRuntimeCache(bool useOpt) {
  if (qlibc_syscall3(QLIBC_SYS_mprotect, long(gTcCodeCache), long(kCodeCacheBytes), kProtRwx) != 0)
    return false;
  // The table is written sparsely, a page here and there: on transparent huge pages the
  // first write into each 2 MB of it splits the shared huge zero page its lookups mapped,
  // which cost a static program that only exits 2.3 % more instructions than 4 KB pages; a
  // big program (python3 -c pass) writes enough of the table to lose 0.2 % with them. A
  // kernel without huge pages refuses the advice; that is fine.
  qlibc_syscall3(QLIBC_SYS_madvise, long(&gTranslationTable[0][0]), long(sizeof gTranslationTable),
                 QLIBC_MADV_NOHUGEPAGE);
  gTranslationCache.attach({gTcCodeCache, kCodeCacheBytes, useOpt ? kCodeCacheBytes / 2 : 0, gTcRecords0,
                            kRecords0Bytes, gTcRecords1, kRecords1Bytes});
  return true;
}
