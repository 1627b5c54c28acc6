// Rounding works on the value's bits and on exact integer conversions, so the result does
// not depend on the floating-point rounding mode in force.
#include "qlibc/qlibc_numeric.h"

#include "qlibc/qlibc_bits.h"

namespace {

uint64_t Bits(double v) { return qlibc_DoubleBits(v); }
double FromBits(uint64_t b) { return qlibc_DoubleFromBits(b); }

constexpr uint64_t kSignBit = uint64_t(1) << 63;

}  // namespace

extern "C" {

double qlibc_RoundByMode(int32_t mode, double value) {
  if (mode < 0 || mode > 3) return 0.0;
  uint64_t bits = Bits(value);
  // From 2^52 on every double is integral; infinities and NaNs have the largest exponent.
  if (((bits >> 52) & 0x7ff) >= 0x3ff + 52) return value;
  // Below 2^52 in magnitude the truncation, the fraction and a step of one are all exact.
  int64_t whole = int64_t(value);
  // A zero result keeps the sign of the argument, as the rounding functions' do.
  double t = FromBits(Bits(double(whole)) | (bits & kSignBit));
  double frac = value - t;
  double step = (bits & kSignBit) ? -1.0 : 1.0;
  switch (mode) {
    case 0: {
      double half = frac < 0 ? -frac : frac;
      if (half > 0.5 || (half == 0.5 && (whole & 1) != 0)) return t + step;
      return t;
    }
    case 1:
      return frac < 0 ? t - 1.0 : t;
    case 2:
      return frac > 0 ? t + 1.0 : t;
    default:
      return t;
  }
}

int qlibc_isnan(double value) {
  uint64_t bits = Bits(value);
  return ((bits >> 52) & 0x7ff) == 0x7ff && (bits & ((uint64_t(1) << 52) - 1)) != 0;
}

int qlibc_popcount32(uint32_t word) {
  word = word - ((word >> 1) & 0x55555555u);
  word = (word & 0x33333333u) + ((word >> 2) & 0x33333333u);
  word = (word + (word >> 4)) & 0x0f0f0f0fu;
  return int((word * 0x01010101u) >> 24);
}

}  // extern "C"
