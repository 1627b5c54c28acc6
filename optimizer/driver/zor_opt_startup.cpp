// The start-up steps of zoropt that the dumps need: their directories and the guest head
// addresses whose listings they print.
#include "optimizer/driver/zor_opt_startup.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "option/option.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_sys.h"

extern "C" {

void zor_EnsureDirectory(const char* path) {
  constexpr uint32_t kTypeMask = 0170000, kDirectory = 0040000;
  qlibc_KernelStat st;
  if (qlibc_stat(path, &st) != 0) {
    qlibc_syscall3(QLIBC_SYS_mkdirat, QLIBC_AT_FDCWD, long(path), 0755);
    return;
  }
  if ((st.st_mode & kTypeMask) == kDirectory) return;
  qlibc_fprintf(qlibc_stderr, "File \"%s\" already exists and it isn't a directory.\n", path);
  qlibc_exit(1);
}

void zor_OptReadDumpHeads() {
  gZorOptDumpHeads.count_ = 0;
  for (int32_t i = 0, n = option_GetListSize(OPTION_ID_dump_bb); i < n; ++i) {
    const uint64_t a = qlibc_strtoull(option_GetListElement(OPTION_ID_dump_bb, i), nullptr, 16);
    if (a != 0 && gZorOptDumpHeads.count_ < kZorOptMaxDumpHeads)
      gZorOptDumpHeads.addrs_[gZorOptDumpHeads.count_++] = a;
  }
}

}  // extern "C"
