#pragma once
// The code listing of the dumps: one line per instruction of a stretch of machine code.
#include <stdint.h>

#include "qlog/qlog.h"

// Lists the A64 instructions at byte offsets [from, to) of the buffer (to - from a multiple
// of 4) through the printer, framed by one empty line before and one after; returns the
// number of instructions, those of no class (which print no line) included. Ends any text
// the caller left pending in the printer and leaves it empty.
uint32_t dcdarm_PrintListing(uint32_t from, uint32_t to, const uint8_t* code, qlog_Printer* printer);

// Lists A32 code (thumb false) or Thumb code at byte offsets [from, to) with the same framing
// and result, moving an IT context of its own through the blocks of the stretch. Thumb
// ranges hold whole instructions; a 32-bit instruction needs both halfwords inside the range.
uint32_t dcdarm_PrintListingAArch32(uint32_t from, uint32_t to, const uint8_t* code, bool thumb,
                                    qlog_Printer* printer);
