#pragma once
// The kernels program (optimizer/tests/kernels) as the harness reads it: the records its
// native run wrote at build time, and its loadable segments placed at their own addresses
// in guest memory, where both the runner and the region cut find the kernels' code.
#include <stdint.h>

#include <string>
#include <vector>

#include "optimizer/tests/kernels/zt_kernels.h"
#include "tests/support/zt_readfile.h"

// The program's loadable segments at their addresses; false for a file that is not the
// expected static x86-64 executable or a segment that cannot be mapped.
bool zt_LoadKernelProgram(const std::vector<uint8_t>& elf);

// The records file read whole; false when it is missing or not a whole number of records.
bool zt_ReadKernelRecords(const char* path, std::vector<zt_KernelRecord>* out);

// Every kernel test binary's start: the records read, the program mapped and a guest stack
// of `stackSize` bytes at `stack`; on failure, what failed in *why.
bool zt_SetUpKernels(const char* records, const char* program, uint64_t stack, uint64_t stackSize,
                     std::vector<zt_KernelRecord>* kernels, std::string* why);

// The runner's translation of guest code a region leaves for (a loop head it has no entry
// for, another kernel it calls): the block translator's, up to the end of the kernel of
// `kernels` that holds `rip`; false outside every kernel.
bool zt_TranslateInKernels(const std::vector<zt_KernelRecord>& kernels, uint64_t rip);
