#pragma once
// The list of guest addresses whose translations are dumped, made once from the elements of
// the list option dump_bb ("--bb="), before the first translation. Empty means every block.
//
// Only the part the QIR printer and the block mapper's dump read; the execution engine's
// start-up builds it.
#include <stdint.h>

#include "option/option.h"

struct zor_DumpAddrList {
  uint32_t count_;
  uint64_t addrs_[kOptionListCapacity];
};

extern "C" {
extern zor_DumpAddrList gZorDumpAddrs;
// Parses every dump_bb element as a hexadecimal number; elements that give 0 are skipped.
void zor_BuildDumpAddrList();
}

// True when no dump address is given or the address is among them.
bool zor_ShouldDumpAddr(uint64_t guestAddr);
