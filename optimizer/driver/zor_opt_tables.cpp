// The process-wide tables of zoropt that change at run time.
#include "optimizer/driver/zor_opt_tables.h"

zor_OptStats gZorOptStats;
zor_OptDumpHeads gZorOptDumpHeads;
