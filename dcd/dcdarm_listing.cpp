#include "dcd/dcdarm_listing.h"

#include "qlibc/qlibc_string.h"

void dcdarm_PrintListing(uint32_t from, uint32_t to, const uint8_t* code, qlog_Printer* printer) {
  for (uint32_t at = from & ~3u; at + 4 <= to; at += 4) {
    uint32_t word;
    qlibc_memcpy(&word, code + at, 4);
    printer->append("    0x%04x:  %08x\n", at, word);
    printer->flush();
  }
}
