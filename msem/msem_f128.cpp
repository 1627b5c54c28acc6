// Only normal and zero operands occur in practice (every operand comes from a double, and
// a double's range lies deep inside binary128's), but subnormal results round correctly.
#include "msem/msem_dumpentry.h"
#include "msem/msem_f128.h"


namespace {

using U128 = unsigned __int128;

constexpr uint64_t kSign = uint64_t(1) << 63;
constexpr uint32_t kExpMax = 0x7fff;
constexpr uint64_t kHighFraction = (uint64_t(1) << 48) - 1;
constexpr uint64_t kHighInteger = uint64_t(1) << 48;
constexpr int32_t kBias = 16383;

uint64_t Bits(double v) { return __builtin_bit_cast(uint64_t, v); }
double FromBits(uint64_t b) { return __builtin_bit_cast(double, b); }

uint32_t SignOf(msem_F128 v) { return uint32_t(v.high_ >> 63); }
uint32_t ExpOf(msem_F128 v) { return uint32_t(v.high_ >> 48) & kExpMax; }
bool FractionZero(msem_F128 v) { return (v.high_ & kHighFraction) == 0 && v.low_ == 0; }
bool IsNan(msem_F128 v) { return ExpOf(v) == kExpMax && !FractionZero(v); }
bool IsInf(msem_F128 v) { return ExpOf(v) == kExpMax && FractionZero(v); }
msem_F128 Infinity(uint32_t sign) { return {0, uint64_t(sign) << 63 | uint64_t(kExpMax) << 48}; }

// The 113-bit significand with its integer bit (none for a subnormal).
U128 Significand(msem_F128 v) {
  const uint64_t high = (v.high_ & kHighFraction) | (ExpOf(v) != 0 ? kHighInteger : 0);
  return U128(high) << 64 | v.low_;
}

U128 Join(uint64_t low, uint64_t high) { return U128(high) << 64 | low; }

// {extra, low, high} as one 192-bit number shifted right with the lost bits jammed.
msem_F128Wide ShiftWideRightJam(msem_F128Wide w, uint32_t count) {
  if (count == 0) return w;
  if (count >= 192) return {(w.extra_ | w.low_ | w.high_) != 0 ? 1u : 0u, 0, 0};
  uint64_t sticky = 0;
  while (count >= 64) {
    sticky |= w.extra_;
    w = {w.low_, w.high_, 0};
    count -= 64;
  }
  if (count != 0) {
    sticky |= w.extra_ << (64 - count);
    w = {(w.extra_ >> count) | (w.low_ << (64 - count)), (w.low_ >> count) | (w.high_ << (64 - count)),
         w.high_ >> count};
  }
  w.extra_ |= sticky != 0 ? 1 : 0;
  return w;
}

// Aligned magnitude: the significand with its integer bit at bit 112 and 64 more bits below.
struct Aligned {
  U128 sig;
  uint64_t extra;
};

Aligned AlignRightJam(U128 sig, uint32_t count) {
  msem_F128Wide w = ShiftWideRightJam({0, uint64_t(sig), uint64_t(sig >> 64)}, count);
  return {Join(w.low_, w.high_), w.extra_};
}

}  // namespace

msem_F128Wide msem_F128ShiftRightJam(uint64_t low, uint64_t high, uint32_t count) {
  return ShiftWideRightJam({0, low, high}, count);
}

void msem_F128RoundPack(uint32_t sign, int32_t exponent, msem_F128Wide w, msem_F128* out) {
  const uint64_t s = uint64_t(sign & 1) << 63;
  if (exponent >= 0x7ffd) {
    const bool carries = w.high_ == (kHighInteger | kHighFraction) && w.low_ == ~uint64_t(0) &&
                         (w.extra_ >> 63) != 0;
    if (exponent > 0x7ffd || carries) {
      *out = Infinity(sign & 1);
      return;
    }
  }
  if (exponent < 0) {
    w = ShiftWideRightJam(w, uint32_t(-exponent));
    exponent = 0;
  }
  if ((w.extra_ >> 63) != 0) {
    if (++w.low_ == 0) ++w.high_;
    if ((w.extra_ << 1) == 0) w.low_ &= ~uint64_t(1);  // a tie goes to even
  } else if (w.high_ == 0 && w.low_ == 0) {
    exponent = 0;
  }
  // Adding (rather than ORing) lets the integer bit, or a carry out of it, count in the
  // exponent field.
  *out = {w.low_, s + (uint64_t(uint32_t(exponent)) << 48) + w.high_};
}

msem_F128 msem_DoubleToF128(double x) {
  const uint64_t b = Bits(x);
  const uint64_t s = b & kSign;
  const uint32_t e = uint32_t(b >> 52) & 0x7ff;
  uint64_t f = b & ((uint64_t(1) << 52) - 1);
  if (e == 0x7ff) return f != 0 ? msem_F128{0, s | 0x7fff800000000000ull} : msem_F128{0, s | 0x7fff000000000000ull};
  if (e == 0 && f == 0) return {0, s};
  int32_t exp = int32_t(e) - 1023 + kBias;
  if (e == 0) {
    // Normalise: bring the leading bit up to bit 52 and drop it.
    const int32_t z = __builtin_clzll(f) - 11;
    f = (f << z) & ((uint64_t(1) << 52) - 1);
    exp = 1 - 1023 - z + kBias;
  }
  return {f << 60, s | uint64_t(exp) << 48 | f >> 4};
}

double msem_F128ToDouble(msem_F128 v) {
  const uint64_t s = uint64_t(SignOf(v)) << 63;
  const uint32_t e = ExpOf(v);
  if (e == kExpMax) return FromBits(s | (FractionZero(v) ? 0x7ff0000000000000ull : 0x7ff8000000000000ull));
  const U128 sig = Significand(v);
  if (sig == 0) return FromBits(s);
  // A subnormal binary128 is far below the least subnormal double.
  if (e == 0) return FromBits(s);
  // Packing adds the integer bit at bit 52 to the field, hence the - 1.
  int32_t exp = int32_t(e) - kBias + 1023 - 1;
  if (exp >= 0x7fe) return FromBits(s | 0x7ff0000000000000ull);
  uint32_t shift = 60;
  if (exp < 0) {
    shift += uint32_t(-exp);
    exp = 0;
  }
  uint64_t kept;
  bool round, sticky;
  if (shift >= 128) {
    kept = 0;
    round = shift == 128 ? (sig >> 127) != 0 : false;
    sticky = shift == 128 ? (sig << 1) != 0 : true;
  } else {
    kept = uint64_t(sig >> shift);
    round = ((sig >> (shift - 1)) & 1) != 0;
    sticky = (sig & ((U128(1) << (shift - 1)) - 1)) != 0;
  }
  if (round && (sticky || (kept & 1))) ++kept;
  return FromBits(s + (uint64_t(exp) << 52) + kept);
}

void msem_F128Mul(msem_F128 a, msem_F128 b, msem_F128* out) {
  const uint32_t sign = SignOf(a) ^ SignOf(b);
  if (IsNan(a)) {
    *out = a;
    return;
  }
  if (IsInf(a)) {
    if (IsNan(b)) *out = a;
    else *out = ExpOf(b) == 0 ? kMsemF128DefaultNan : Infinity(sign);
    return;
  }
  if (IsNan(b)) {
    *out = b;
    return;
  }
  if (IsInf(b)) {
    *out = ExpOf(a) == 0 ? kMsemF128DefaultNan : Infinity(sign);
    return;
  }
  if (ExpOf(a) == 0 || ExpOf(b) == 0) {
    *out = {0, 0};
    return;
  }
  // The 226-bit product of the 113-bit significands from four 64-bit partial products.
  const U128 sa = Significand(a), sb = Significand(b);
  const uint64_t a0 = uint64_t(sa), a1 = uint64_t(sa >> 64), b0 = uint64_t(sb), b1 = uint64_t(sb >> 64);
  const U128 p00 = U128(a0) * b0, p01 = U128(a0) * b1, p10 = U128(a1) * b0, p11 = U128(a1) * b1;
  const U128 mid = (p00 >> 64) + uint64_t(p01) + uint64_t(p10);
  const uint64_t w0 = uint64_t(p00);
  const uint64_t w1 = uint64_t(mid);
  const U128 top = p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);
  const uint64_t w2 = uint64_t(top), w3 = uint64_t(top >> 64);
  // The leading bit is at 224 or 225; bring it to bit 176 (bit 48 of the wide high word).
  int32_t exponent = int32_t(ExpOf(a)) + int32_t(ExpOf(b)) - 0x4000;
  uint32_t shift = 48;
  if ((w3 >> 33) != 0) {
    shift = 49;
    ++exponent;
  }
  const uint64_t sticky = (w0 << (64 - shift)) != 0 ? 1 : 0;
  msem_F128Wide w = {(w0 >> shift) | (w1 << (64 - shift)) | sticky, (w1 >> shift) | (w2 << (64 - shift)),
                     (w2 >> shift) | (w3 << (64 - shift))};
  msem_F128RoundPack(sign, exponent, w, out);
}

void msem_F128Sub(msem_F128 a, msem_F128 b, msem_F128* out) {
  if (IsNan(a)) {
    *out = a;
    return;
  }
  if (IsNan(b)) {
    *out = b;
    return;
  }
  const uint32_t sa = SignOf(a), sb = SignOf(b);
  if (IsInf(a) || IsInf(b)) {
    if (IsInf(a) && IsInf(b)) *out = sa == sb ? msem_F128{0, uint64_t(sa) << 63 | kMsemF128DefaultNan.high_} : a;
    else *out = IsInf(a) ? a : Infinity(sb ^ 1);
    return;
  }
  // Subnormals count with exponent 1 and no integer bit.
  const int32_t ea = ExpOf(a) != 0 ? int32_t(ExpOf(a)) : 1, eb = ExpOf(b) != 0 ? int32_t(ExpOf(b)) : 1;
  const U128 ma = Significand(a), mb = Significand(b);
  // Order the operands by magnitude; the result takes the larger one's sign (flipped for b).
  const bool a_larger = ea > eb || (ea == eb && ma >= mb);
  const int32_t e = a_larger ? ea : eb;
  const U128 big = a_larger ? ma : mb;
  const uint32_t sign = a_larger ? sa : (sb ^ 1);
  const Aligned small = AlignRightJam(a_larger ? mb : ma, uint32_t(a_larger ? ea - eb : eb - ea));
  U128 sig;
  uint64_t extra;
  int32_t exponent = e - 1;
  if (sa != sb) {
    // a - b with opposite signs adds the magnitudes.
    extra = small.extra;
    sig = big + small.sig;
    if ((sig >> 113) != 0) {
      msem_F128Wide w = ShiftWideRightJam({extra, uint64_t(sig), uint64_t(sig >> 64)}, 1);
      msem_F128RoundPack(sign, exponent + 1, w, out);
      return;
    }
  } else {
    extra = uint64_t(0) - small.extra;
    sig = big - small.sig - (small.extra != 0 ? 1 : 0);
    if (sig == 0 && extra == 0) {
      *out = {0, 0};
      return;
    }
    // Cancellation: shift left until the integer bit is back at 112; at exponent 0 what is
    // left without it packs as a subnormal.
    while ((sig >> 112) == 0 && exponent > 0) {
      sig = sig << 1 | (extra >> 63);
      extra <<= 1;
      --exponent;
    }
  }
  msem_F128RoundPack(sign, exponent, {extra, uint64_t(sig), uint64_t(sig >> 64)}, out);
}

DBG_GUEST_STATE_DUMP_ENTRY()
