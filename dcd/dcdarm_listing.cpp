// The print cores and the listing.
#include "dcd/dcdarm_listing.h"

#include <stdarg.h>

#include "dcd/dcdarm_print.h"

namespace {

// Shared tail of the three print functions below. The caller has already appended the word column,
// so the flush after the newline sends prefix and text out as one line. The va_list is consumed
// here, but va_end stays with the caller that started it.
void PrintLine(qlog_Printer* printer, const char* format, va_list ap) {
  printer->vappend(format, ap);
  printer->append("\n");
  printer->flush();
}

}  // namespace

void dcdarm_PrintWord(uint32_t word, qlog_Printer* printer, const char* format, ...) {
  printer->append("(0x%08x)\t", word);
  va_list ap;
  va_start(ap, format);
  PrintLine(printer, format, ap);
  va_end(ap);
}

void dcdarm_PrintThumbPair(uint32_t word, qlog_Printer* printer, const char* format, ...) {
  printer->append("(0x%04x 0x%04x)\t", word >> 16, word & 0xffff);
  va_list ap;
  va_start(ap, format);
  PrintLine(printer, format, ap);
  va_end(ap);
}

void dcdarm_PrintThumbHalf(uint32_t word, qlog_Printer* printer, const char* format, ...) {
  printer->append("(0x%04x)\t", word & 0xffff);
  va_list ap;
  va_start(ap, format);
  PrintLine(printer, format, ap);
  va_end(ap);
}

uint32_t dcdarm_PrintListingAArch32(uint32_t from, uint32_t to, const uint8_t* code, bool thumb,
                                    qlog_Printer* printer) {
  printer->append("\n");
  printer->flush();
  uint32_t count = 0;
  dcdarm_DecodedInstr d{};
  dcdarm_DecodingContext context{};
  for (uint32_t at = from; at < to;) {
    // A 32-bit Thumb instruction whose second halfword lies past the end is not read.
    if (thumb && to - at < 4 && (code[at + 1] & 0xe0) == 0xe0 && (code[at + 1] & 0xf8) != 0xe0) break;
    if (!thumb && to - at < 4) break;
    dcdarm_PrepareRecord(&d, kDcdarmArchA32, thumb, &context);
    // Read before decoding, because an IT instruction opens its block while being decoded. Read
    // afterwards, the IT itself would count as the block's first instruction and every condition
    // would shift by one slot.
    const bool wasActive = context.active_ != 0;
    dcdarm_DecodeInstruction(&d, code + at);
    const bool half = (d.flags & kDcdarmFlagThumb16) != 0;
    uint32_t word = 0;
    for (int i = half ? 1 : 3; i >= 0; --i) word = word << 8 | code[at + uint32_t(i)];
    // The byte loop puts the second halfword on top; Thumb words want the first one there. Bytes
    // 00 f0 00 80 load as 0x8000f000 and become 0xf0008000.
    if (thumb && !half) word = word << 16 | word >> 16;
    const dcdarm_PrintEntry& e = kDcdarmPrinters.rows[dcdarm_TableIndex(d.cls)];
    // A class without a printer gives no line, yet the instruction is still counted and stepped
    // over.
    if (e.withRecord != nullptr) e.withRecord(word, &d, printer);
    if (thumb) dcdarm_AdvanceItContext(&context, wasActive);
    ++count;
    at += half ? 2 : 4;
  }
  printer->append("\n");
  printer->flush();
  return count;
}

void dcdarm_PrintA64(uint32_t word, qlog_Printer* printer) {
  // This table starts at class 166, so classes 166..222 map to indexes 0..56.
  kDcdarmA64Printers[dcdarm_ClassOfA64(word) - 166](word, printer);
}

uint32_t dcdarm_PrintListing(uint32_t from, uint32_t to, const uint8_t* code, qlog_Printer* printer) {
  printer->append("\n");
  printer->flush();
  uint32_t count = 0;
  dcdarm_DecodedInstr d{};
  // There is no check for a short tail here: the loop relies on to - from being a multiple of 4.
  for (uint32_t at = from; at < to;) {
    dcdarm_PrepareRecord(&d, kDcdarmArchA64, false, nullptr);
    dcdarm_DecodeInstruction(&d, code + at);
    const bool half = (d.flags & kDcdarmFlagThumb16) != 0;
    uint32_t word = 0;
    for (int i = half ? 1 : 3; i >= 0; --i) word = word << 8 | code[at + uint32_t(i)];
    if ((d.flags & kDcdarmFlagThumb) != 0 && !half) word = word << 16 | word >> 16;
    const dcdarm_PrintEntry& e = kDcdarmPrinters.rows[dcdarm_TableIndex(d.cls)];
    if (e.a64 != nullptr) e.a64(word, printer);
    else if (e.withRecord != nullptr) e.withRecord(word, &d, printer);
    ++count;
    at += half ? 2 : 4;
  }
  printer->append("\n");
  printer->flush();
  return count;
}
