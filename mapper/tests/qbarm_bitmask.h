#pragma once
// Every legal logical (bitmask) immediate, built from the architecture's definition rather
// than from the encoder: a run of r ones (0 < r < e) in an element of e bits, rotated right
// by s, replicated to the register width. The smallest element that yields a value gives
// its canonical N:immr:imms.
#include <stdint.h>

#include <map>

inline std::map<uint64_t, uint32_t> zt_AllBitmaskImmediates(unsigned width) {
  std::map<uint64_t, uint32_t> all;
  for (unsigned e = 2; e <= width; e *= 2) {
    const uint64_t emask = e == 64 ? ~0ull : (1ull << e) - 1;
    for (unsigned r = 1; r < e; ++r)
      for (unsigned s = 0; s < e; ++s) {
        const uint64_t run = (1ull << r) - 1;
        const uint64_t elem = s == 0 ? run : ((run >> s) | (run << (e - s))) & emask;
        uint64_t v = 0;
        for (unsigned i = 0; i < width; i += e) v |= elem << i;
        const uint32_t n = e == 64 ? 1 : 0;
        const uint32_t imms = ((0x3Fu & ~(2 * e - 1)) | (r - 1)) & 0x3F;
        all.emplace(v, n << 12 | s << 6 | imms);
      }
  }
  return all;
}
