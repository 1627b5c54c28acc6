#pragma once
// Bit helpers shared by the mapper, the AArch64 listing printer and the IR interpreter.
#include <stdint.h>

// 1 shifted left by (trailing zero bits of *w + 1), as a 32-bit shift: a shift count of 32
// (the word's lowest set bit is bit 31) wraps to 0, and a zero word gives 2.
inline uint32_t qmd_TwiceLowestSetBit(const uint32_t* w) {
  uint32_t t = 0;
  for (uint32_t v = *w; t < 32 && (v & 1) == 0; v >>= 1) ++t;
  if (*w == 0) t = 32;
  return uint32_t(1) << ((t + 1) & 31);
}
