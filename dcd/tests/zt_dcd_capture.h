#pragma once
// The disassembler's writes in the host tree (tests/support/zt_hosted_printer.h).
#include <stdint.h>

#include <string>
#include <vector>

#include "qlog/qlog.h"

// Everything flushed since the last call, one entry per flush.
std::vector<std::string> zt_TakeWrites();

// The line the A64 printer writes for a word, without its "(0x%08x)\t" prefix and line
// break; empty when it writes none. *writes counts its writes.
std::string zt_PrintA64(uint32_t word, int* writes = nullptr);

// A byte offset as objdump's listings print it ("0x10", "-0x8").
std::string zt_ObjdumpOffset(int64_t bytes);

// The bits of a floating-point literal of objdump's text, as a double or a float.
uint64_t zt_FloatLiteralBits(const std::string& literal, bool isDouble);

// The text with every "#0x..." immediate in decimal: operands compare by value.
std::string zt_CanonicalNumbers(const std::string& s);
