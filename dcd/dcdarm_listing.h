#pragma once
// The AArch64 code listing of the dumps: one line per instruction word of a code buffer.
#include <stdint.h>

#include "qlog/qlog.h"

// Lists the words of [from, to) of the buffer (byte offsets, multiples of 4) into the
// printer, one line each: offset and word. Mnemonics are left to the disassembler proper;
// the words are what aarch64 objdump -b binary reads back.
void dcdarm_PrintListing(uint32_t from, uint32_t to, const uint8_t* code, qlog_Printer* printer);
