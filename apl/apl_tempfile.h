#pragma once
// Files without a name: a kernel memory file, or else a file created in the temporary
// directory and unlinked at once.
#include <stdint.h>

constexpr int kZorTempFileNoName = -5;

extern "C" {
// A read-write descriptor, or a negative error number.
int zor_CreateUnnamedTempFile();
// A descriptor; -1 with errno when the directory cannot be opened; -5 when no file could
// be created.
int zor_CreateUnlinkedTempFile();

// The steps behind them, for tests: the memory-file call is passed in, and the fallback
// starts from a given seed.
int zor_CreateUnnamedTempFileWith(long (*memfd_create)(const char* name, unsigned flags));
int zor_CreateUnlinkedTempFileFrom(uint64_t seed);
// The name tried for seed v: "zortemp_" and six base-62 digits of v, least significant
// first; buf holds at least 15 bytes.
void zor_TempFileName(uint64_t v, char* buf);
}
