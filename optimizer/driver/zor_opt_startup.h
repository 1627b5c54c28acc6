#pragma once
// zoropt's entry and its start-up steps. The program's own entry points zor_Main and
// zor_MainViaBinfmtMisc (called by the shared start-up code) run zor_OptMain and exit with
// its status.
#include <stdint.h>

extern "C" {
// The whole program: launch argument, options, help and version, tables, dump start-up,
// then the mode. Returns the exit status when batch mode ends; help, version, option errors
// and service mode end the process themselves.
int zor_OptMain(int argc, char** argv);

// A dump directory: created (mode 0755) when the path does not exist, a failure of that
// unreported; a path that exists and is not a directory ends the process with status 1.
void zor_EnsureDirectory(const char* path);

// Parses the `dump_bb` list into gZorOptDumpHeads: each element as a hexadecimal number,
// the non-zero ones kept.
void zor_OptReadDumpHeads();
}
