#pragma once
// The kernels program (optimizer/tests/kernels) as the harness reads it: the records its
// native run wrote at build time, and its loadable segments placed at their own addresses
// in guest memory, where both the runner and the region cut find the kernels' code.
#include <stdint.h>

#include <vector>

#include "optimizer/tests/kernels/zt_kernels.h"
#include "tests/support/zt_readfile.h"

// The program's loadable segments at their addresses; false for a file that is not the
// expected static x86-64 executable or a segment that cannot be mapped.
bool zt_LoadKernelProgram(const std::vector<uint8_t>& elf);

// The records file read whole; false when it is missing or not a whole number of records.
bool zt_ReadKernelRecords(const char* path, std::vector<zt_KernelRecord>* out);
