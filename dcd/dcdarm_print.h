#pragma once
// The instruction printers and the print cores they write their line through: every line is
// the code in hexadecimal in parentheses, a tab, the instruction text and a line break,
// formatted in the caller's printer and written out at once.
#include <stdint.h>

#include "dcd/dcdarm_iface.h"
#include "qlog/qlog.h"

// "(0x%08x)\t" and the text: A64 and A32 words.
void dcdarm_PrintWord(uint32_t word, qlog_Printer* printer, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// "(0x%04x 0x%04x)\t" and the text: T32, the first halfword in bits 31..16.
void dcdarm_PrintThumbPair(uint32_t word, qlog_Printer* printer, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// "(0x%04x)\t" and the text: T16, the halfword in bits 15..0.
void dcdarm_PrintThumbHalf(uint32_t word, qlog_Printer* printer, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A64 printers take the word alone; AArch32 printers the word and the decoded record.
using dcdarm_A64Printer = void (*)(uint32_t word, qlog_Printer* printer);
using dcdarm_RecordPrinter = void (*)(uint32_t word, const dcdarm_DecodedInstr* d,
                                      qlog_Printer* printer);
struct dcdarm_PrintEntry {
  dcdarm_A64Printer a64;
  dcdarm_RecordPrinter withRecord;
};
struct dcdarm_PrintTable {
  dcdarm_PrintEntry rows[kDcdarmClassCount];  // at dcdarm_TableIndex(class)
};
extern const dcdarm_PrintTable kDcdarmPrinters;

// The A64 printer of each class 166..222, in class order.
inline constexpr int kDcdarmA64Classes = 222 - 166 + 1;
extern const dcdarm_A64Printer kDcdarmA64Printers[kDcdarmA64Classes];

// Classifies an A64 word and prints its line (none for a word of no class).
void dcdarm_PrintA64(uint32_t word, qlog_Printer* printer);
