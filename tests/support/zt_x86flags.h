#pragma once
// The arithmetic flags an x86 `cmp b, a` (a - b) of BITS-bit operands sets, as the guest sees
// them in RFLAGS: CF PF AF ZF SF OF (mask kSeenFlags).
#include <stdint.h>

namespace zt {

inline constexpr uint64_t kSeenFlags = 0x8D5;

inline uint64_t CompareFlags(uint64_t a, uint64_t b, uint32_t bits = 64) {
  const uint64_t mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1, top = uint64_t(1) << (bits - 1);
  a &= mask;
  b &= mask;
  const uint64_t d = (a - b) & mask;
  uint64_t f = a < b ? 1 : 0;
  if (!(__builtin_popcountll(d & 0xFF) & 1)) f |= 4;
  if ((a ^ b ^ d) & 0x10) f |= 0x10;
  if (d == 0) f |= 0x40;
  if (d & top) f |= 0x80;
  if ((a ^ b) & (a ^ d) & top) f |= 0x800;
  return f;
}

}  // namespace zt
