#include "apl/apl_dumpaddr.h"

#include "qlibc/qlibc_stdlib.h"

zor_DumpAddrList gZorDumpAddrs;

void zor_BuildDumpAddrList() {
  gZorDumpAddrs.count_ = 0;
  int32_t n = option_GetListSize(OPTION_ID_dump_bb);
  for (int32_t i = 0; i < n && gZorDumpAddrs.count_ < kOptionListCapacity; ++i) {
    uint64_t a = qlibc_strtoull(option_GetListElement(OPTION_ID_dump_bb, i), nullptr, 16);
    if (a != 0) gZorDumpAddrs.addrs_[gZorDumpAddrs.count_++] = a;
  }
}

bool zor_ShouldDumpAddr(uint64_t guestAddr) {
  if (gZorDumpAddrs.count_ == 0) return true;
  for (uint32_t i = 0; i < gZorDumpAddrs.count_; ++i)
    if (gZorDumpAddrs.addrs_[i] == guestAddr) return true;
  return false;
}
