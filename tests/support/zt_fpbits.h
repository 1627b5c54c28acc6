#pragma once
// Doubles as bit patterns, and their distance in units in the last place, for tests that
// compare floating-point results with a reference.
#include <math.h>
#include <stdint.h>

namespace zt {

inline uint64_t Bits(double v) { return __builtin_bit_cast(uint64_t, v); }
inline double FromBits(uint64_t b) { return __builtin_bit_cast(double, b); }

// Distance in units in the last place, counting across zero; NaNs only match NaNs.
inline uint64_t UlpDistance(double a, double b) {
  if (isnan(a) || isnan(b)) return isnan(a) && isnan(b) ? 0 : ~uint64_t(0);
  auto line = [](double v) {
    const uint64_t u = Bits(v);
    return (u >> 63) ? -int64_t(u & ~(uint64_t(1) << 63)) : int64_t(u);
  };
  const int64_t d = line(a) - line(b);
  return d < 0 ? uint64_t(-d) : uint64_t(d);
}

}  // namespace zt
