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
  // The host-address index is touched a word per 256 bytes of code: a small program's few
  // words would each commit and clear a whole 2 MB page, which costs more than the 4 KB pages
  // even a large program's index takes.
  const uintptr_t index = (uintptr_t(gTcHostIndex) + 4095) & ~uintptr_t(4095);
  const uintptr_t indexEnd = uintptr_t(gTcHostIndex + kTcHostIndexWords) & ~uintptr_t(4095);
  qlibc_syscall3(QLIBC_SYS_madvise, long(index), long(indexEnd - index), QLIBC_MADV_NOHUGEPAGE);
  // So are the compiled regions' code and records: most processes hold a few KB of them,
  // and the first region's 2 MB pages of code and records cost some 780,000 instructions to
  // commit and clear, against about 3,300 for each 4 KB page (a run with stored regions paid
  // them on top of the block translator's run; 4 KB pages cost more past some 470 KB).
  if (useOpt) {
    qlibc_syscall3(QLIBC_SYS_madvise, long(gTcCodeCache + kCodeCacheBytes / 2), long(kCodeCacheBytes / 2),
                   QLIBC_MADV_NOHUGEPAGE);
    const uintptr_t records = (uintptr_t(gTcRecords1) + 4095) & ~uintptr_t(4095);
    const uintptr_t recordsEnd = uintptr_t(gTcRecords1 + kRecords1Bytes) & ~uintptr_t(4095);
    qlibc_syscall3(QLIBC_SYS_madvise, long(records), long(recordsEnd - records), QLIBC_MADV_NOHUGEPAGE);
  }
  gTranslationCache.attach({gTcCodeCache, kCodeCacheBytes, useOpt ? kCodeCacheBytes / 2 : 0, gTcRecords0,
                            kRecords0Bytes, gTcRecords1, kRecords1Bytes});
  return true;
}
