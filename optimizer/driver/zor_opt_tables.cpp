// The process-wide tables of zoropt that change at run time.
#include "optimizer/driver/zor_opt_tables.h"

#include "qlibc/qlibc_stdio.h"

zor_OptStats gZorOptStats;
zor_OptDumpHeads gZorOptDumpHeads;
qlibc_FILE* gZorOptDumpStream = qlibc_stdout;
bool gZorOptUncreatableDumpReported;

void zor_OptReportUncreatableDump(const char* path) {
  if (gZorOptUncreatableDumpReported) return;
  gZorOptUncreatableDumpReported = true;
  qlibc_fprintf(gZorOptDumpStream, "Can't create dump file %s: dump files that cannot be created are skipped.\n", path);
}
