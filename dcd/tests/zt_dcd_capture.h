#pragma once
// The host tree has no logger streams: its printer keeps what the disassembler writes in
// memory, one string per write, so tests read the lines exactly as a stream would get them.
#include <stdint.h>

#include <string>
#include <vector>

#include "qlog/qlog.h"

// Everything flushed since the last call, one entry per flush.
std::vector<std::string> zt_TakeWrites();

// The line the A64 printer writes for a word, without its "(0x%08x)\t" prefix and line
// break; empty when it writes none. *writes counts its writes.
std::string zt_PrintA64(uint32_t word, int* writes = nullptr);
