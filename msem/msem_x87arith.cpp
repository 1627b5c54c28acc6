// The transcendental operations keep x86's special cases (out-of-range arguments with C2,
// the invalid and zero-divide results of the logarithms, FSCALE's extremes) and compute the
// rest in double precision with the runtime's own elementary functions, whose results are
// those of the math library a guest would use on x86.
#include "msem/msem_x87arith.h"

#include "msem/msem_context.h"
#include "msem/msem_div.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_exception.h"
#include "msem/msem_hostfp.h"
#include "msem/msem_x87.h"
#include "qlibc/qlibc_math.h"
#include "qlibc/qlibc_numeric.h"
#if defined(__aarch64__)
#include "option/option.h"
#endif

namespace {

constexpr uint64_t kSign = uint64_t(1) << 63;
constexpr uint64_t kFraction = (uint64_t(1) << 52) - 1;
constexpr uint64_t kInfBits = 0x7ff0000000000000ull;

uint64_t Bits(double v) { return __builtin_bit_cast(uint64_t, v); }
double FromBits(uint64_t b) { return __builtin_bit_cast(double, b); }
uint64_t Magnitude(double v) { return Bits(v) & ~kSign; }
bool IsNan(double v) { return Magnitude(v) > kInfBits; }
bool IsInf(double v) { return Magnitude(v) == kInfBits; }
bool IsZero(double v) { return Magnitude(v) == 0; }
bool SignBit(double v) { return (Bits(v) & kSign) != 0; }
double WithSign(double magnitude, bool negative) {
  return FromBits((Bits(magnitude) & ~kSign) | (negative ? kSign : 0));
}
double Infinity(bool negative) { return WithSign(FromBits(kInfBits), negative); }
const double kIndefinite = __builtin_bit_cast(double, kMsemX87RealIndefinite);

constexpr uint64_t kQuietBit = uint64_t(1) << 51;
bool IsSignalling(double v) { return IsNan(v) && (Bits(v) & kQuietBit) == 0; }

// The result of an operation on two registers of which one or both are NaNs: IE for a
// signalling one; the NaN made quiet, and of two NaNs the one whose quiet significand is
// larger, the positive one where the significands are equal.
double NanResult(double a, double b) {
  if (IsSignalling(a) || IsSignalling(b)) msemx86_RaiseFpuInvalid();
  const uint64_t qa = Bits(a) | kQuietBit, qb = Bits(b) | kQuietBit;
  if (!IsNan(b)) return FromBits(qa);
  if (!IsNan(a)) return FromBits(qb);
  const uint64_t fa = qa & kFraction, fb = qb & kFraction;
  if (fa != fb) return FromBits(fa > fb ? qa : qb);
  return FromBits((qa & kSign) == 0 ? qa : qb);
}

double Fma(double a, double b, double c) { return __builtin_fma(a, b, c); }

// Unbiased exponent of the leading 1 bit of a finite non-zero x (subnormals included).
int32_t LeadingExponent(double x) {
  const uint64_t m = Magnitude(x);
  const int32_t e = int32_t(m >> 52);
  if (e != 0) return e - 1023;
  return -1011 - __builtin_clzll(m);  // leading bit at 63 - clz of the 2^-1074 units
}

// The 53-bit significand with its leading 1 at bit 52.
uint64_t Significand53(double x) {
  const uint64_t m = Magnitude(x);
  if ((m >> 52) != 0) return (m & kFraction) | (uint64_t(1) << 52);
  return m << (__builtin_clzll(m) - 11);
}

uint32_t RoundingControl(const msem_GuestContext* c) { return (c->fcw_ >> kMsemFcwRcShift) & 3; }

// The trigonometric operations refuse |x| >= 2^63 (infinities included) with C2 set and
// the stack untouched; a NaN is in range.
bool TrigArgumentInRange(msem_GuestContext* c, double x) {
  const bool out = !IsNan(x) && Magnitude(x) >= 0x43e0000000000000ull;
  msem_X87SetConditions(c, kMsemFswC2, out ? kMsemFswC2 : 0);
  return !out;
}

// ---------------------------------------------------------------------------------------
// Logarithms.

constexpr uint64_t kLog2eBits = 0x3ff71547652b82feull;
constexpr uint64_t kLn2Bits = 0x3fe62e42fefa39efull;
// 1/ln 2 correctly rounded to binary128.
constexpr msem_F128 kInvLn2 = {0xe1777d0ffda0d23aull, 0x3fff71547652b82full};

// log2 x in double with the fast-math formulation: k + log1p(f) / ln 2.
double Log2Fast(double x) {
  if (IsNan(x) || IsInf(x)) return x + x;
  const qlibc_LogReduced r = qlibc_LogReduce(x);
  return double(r.k) + qlibc_LogKernel(r) / FromBits(kLn2Bits);
}

// log2(1 + x) near 0 as the series of (2 / ln 2) atanh(h), h = x / (x + 2); the
// coefficients are 2 / ((2k + 1) ln 2).
constexpr uint64_t kAtanhSeries[] = {0x40071547652b82feull, 0x3feec709dc3a03fdull, 0x3fe2776c50ef9bfeull,
                                     0x3fda61762a7aded9ull, 0x3fd484b13d7c02a9ull, 0x3fd0c9a84994022dull,
                                     0x3fcc68f568d31760ull, 0x3fc89f3b1694cffeull, 0x3fc5b9ac9b743f0dull,
                                     0x3fc3703c1f4d0ffeull};
static_assert(sizeof kAtanhSeries / sizeof kAtanhSeries[0] == 10);

// A value as an unevaluated sum hi + lo, |lo| far below hi's last bit.
struct DoubleDouble {
  double hi;
  double lo;
};

// The series evaluated in double, its leading term h * c0 carried in two parts: h itself
// (x / (x + 2), whose two roundings would cost an ulp) and the product with c0 are formed
// with their errors, so that the sum is good to well under an ulp.
DoubleDouble Log2OnePlusSeries(double x) {
  auto c = [](int k) { return FromBits(kAtanhSeries[k]); };
  const double s = x + 2.0;
  const double s_err = (2.0 - s) + x;  // exact: |x| < 2
  const double h = x / s;
  const double h_lo = (Fma(-h, s, x) - h * s_err) / s;
  const double g = h * h;
  const double q = g * g;
  const double odd = Fma(q, Fma(q, Fma(q, Fma(q, c(9), c(7)), c(5)), c(3)), c(1));
  const double even = Fma(q, Fma(q, Fma(q, c(8), c(6)), c(4)), c(2));
  const double tail = Fma(q, even, g * odd);  // the series after c0
  const double hi = h * c(0);
  const double lo = Fma(h, c(0), -hi) + Fma(h, tail, h_lo * c(0));
  const double sum = hi + lo;
  return {sum, lo - (sum - hi)};
}

// log2(1 + x) outside the series' interval: the logarithm of the rounded 1 + x plus the
// first-order term of what the rounding lost.
void Log2OnePlusBinary128(double x, msem_F128* out) {
  const double s = 1.0 + x;
  const double big = Magnitude(x) > Bits(1.0) ? x : 1.0, small = Magnitude(x) > Bits(1.0) ? 1.0 : x;
  const double lost = (big - s) + small;  // exact (Fast2Sum)
  msem_F128 log2;
  msemx86_Log2Binary128(s, &log2);
  if (lost == 0.0 || IsInf(s)) {
    *out = log2;
    return;
  }
  msem_F128Sub(log2, msem_DoubleToF128(-(lost / s) * FromBits(kLog2eBits)), out);
}

// Where |h| = 0.19: x = -38/119 and x = 38/81.
constexpr uint64_t kSeriesLowBits = 0xbfd46fdd946fdd95ull;
constexpr uint64_t kSeriesHighBits = 0x3fde06522c3f35baull;
bool OutsideSeriesInterval(double x) { return x < FromBits(kSeriesLowBits) || x > FromBits(kSeriesHighBits); }

double MulRoundOnce(const msem_F128& log2, double y) {
  msem_F128 product;
  msem_F128Mul(log2, msem_DoubleToF128(y), &product);
  return msem_F128ToDouble(product);
}

// Replaces ST(1) by r and pops.
void SetSt1AndPop(msem_GuestContext* c, double r) {
  msem_X87SetSt(c, 1, r);
  msem_X87Pop(c);
}

// ---------------------------------------------------------------------------------------
// F2xm1: the Taylor coefficients (ln 2)^k / k! of 2^x - 1, k = 1 .. 17, and the part of
// ln 2 below the first. Fifteen terms fall 1.4e-16 short at x = 1 (F2XM1 of 1 must be 1)
// and a plain final sum loses up to four ulps near x = -1; two more terms and a separate
// ln 2 tail keep every result within an ulp.
constexpr uint64_t kExp2Series[] = {
    0x3fe62e42fefa39efull, 0x3fcebfbdff82c58full, 0x3fac6b08d704a0c0ull, 0x3f83b2ab6fba4e77ull,
    0x3f55d87fe78a6731ull, 0x3f2430912f86c787ull, 0x3eeffcbfc588b0c7ull, 0x3eb62c0223a5c824ull,
    0x3e7b5253d395e7c4ull, 0x3e3e4cf5158b8ecaull, 0x3dfe8cac7351bb25ull, 0x3dbc3bd650fc2986ull,
    0x3d7816193166d0f9ull, 0x3d3314964d5878a9ull, 0x3cec36e843b04022ull, 0x3ca38e89ae79f8b4ull,
    0x3c598444b41c25a8ull};
static_assert(sizeof kExp2Series / sizeof kExp2Series[0] == 17);
constexpr uint64_t kLn2TailBits = 0x3c7abc9e3b39803full;

double A(int k) { return FromBits(kExp2Series[k - 1]); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Exceptions and packing.

namespace {

// The host tree has no option table: there the runtime behaves as without the option.
bool EmulateSigfpeOption() {
#if defined(__aarch64__)
  return option_GetBoolValue(OPTION_ID_emulate_sigfpe);
#else
  return false;
#endif
}

}  // namespace

void msemx86_RaiseFpuException(uint32_t code) {
  // Read once: later changes of the option are not seen.
  static const bool emulate_sigfpe = EmulateSigfpeOption();
  // FPCR trap-enable bits of IE DE ZE OE UE PE.
  static constexpr uint64_t kTrapEnable[6] = {1u << 8, 1u << 15, 1u << 9, 1u << 10, 1u << 11, 1u << 12};
  msem_GuestContext* c = msem_CurrentContext();
  const uint16_t status = uint16_t(msemx86_GetFsw() | (1u << code));
  c->fsw_ = status;
  msem_X87SetTop(c, (status & kMsemFswTop) >> kMsemFswTopShift);
  if (((c->fcw_ >> code) & 1) != 0 && !emulate_sigfpe) {
    msemx86_LoadFpuFpcr();
    return;
  }
  // An unmasked exception reaches the guest as SIGFPE only where the host traps it; the
  // flag set to find out is not kept.
  const uint64_t fpsr = msem_ReadHostFpsr();
  msem_WriteHostFpsr(fpsr | kMsemFpsrOfX86Exception[code]);
  if ((msem_ReadHostFpcr() & kTrapEnable[code]) != 0) {
    if (gMsemKillSelf != nullptr) gMsemKillSelf(8 /* SIGFPE */);
    __builtin_trap();
  }
  msem_WriteHostFpsr(fpsr);
}

void msemx86_RaiseFpuInvalid() { msemx86_RaiseFpuException(kMsemX87Invalid); }

double msemx86_PackDouble(uint32_t sign, int32_t exponent, uint64_t low, uint64_t high) {
  using U128 = unsigned __int128;
  const bool negative = (sign & 1) != 0;
  const U128 m = U128(high) << 64 | low;
  if (m == 0) return WithSign(0.0, negative);
  const int32_t top = high != 0 ? 127 - __builtin_clzll(high) : 63 - __builtin_clzll(low);
  int32_t e = exponent - 52 + top;  // unbiased exponent of the leading bit
  if (e < -1022) {
    // Below the normal range the value is truncated into a subnormal.
    msemx86_RaiseFpuException(kMsemX87Underflow);
    const int32_t shift = exponent + 1022;  // units of 2^-1074
    uint64_t f = 0;
    if (shift >= 0) f = uint64_t(m << shift);
    else if (shift > -128) f = uint64_t(m >> -shift);
    return FromBits((negative ? kSign : 0) | f);
  }
  uint64_t kept;
  if (top > 52) {
    const int32_t shift = top - 52;
    kept = uint64_t(m >> shift);
    const U128 rest = m & ((U128(1) << shift) - 1);
    const U128 half = U128(1) << (shift - 1);
    bool up = false;
    switch (RoundingControl(msem_CurrentContext())) {
      case 0: up = rest > half || (rest == half && (kept & 1) != 0); break;
      case 1: up = rest != 0 && negative; break;
      case 2: up = rest != 0 && !negative; break;
      default: break;
    }
    if (up && ++kept == (uint64_t(1) << 53)) {
      kept >>= 1;
      ++e;
    }
  } else {
    kept = uint64_t(m) << (52 - top);
  }
  if (e > 1023) {
    msemx86_RaiseFpuException(kMsemX87Overflow);
    return Infinity(negative);
  }
  return FromBits((negative ? kSign : 0) | uint64_t(e + 1023) << 52 | (kept & kFraction));
}

// ---------------------------------------------------------------------------------------
// Exponential and logarithms.

void msemx86_F2xm1() {
  msem_GuestContext* c = msem_CurrentContext();
  const double x = msem_X87St(c, 0);
  if (IsInf(x) && SignBit(x)) {
    msem_X87SetSt(c, 0, -1.0);
    return;
  }
  // Beyond [-1, 1] x86 leaves the result undefined: the register keeps x.
  if (!IsNan(x) && Magnitude(x) > Bits(1.0)) return;
  const double d = x * x;
  const double even =
      Fma(d, Fma(d, Fma(d, Fma(d, Fma(d, Fma(d, Fma(d, A(16), A(14)), A(12)), A(10)), A(8)), A(6)), A(4)), A(2));
  const double odd =
      Fma(d, Fma(d, Fma(d, Fma(d, Fma(d, Fma(d, Fma(d, A(17), A(15)), A(13)), A(11)), A(9)), A(7)), A(5)), A(3));
  const double rest = Fma(x, even, d * odd);  // (2^x - 1) / x - ln 2
  msem_X87SetSt(c, 0, Fma(x, A(1), Fma(x, FromBits(kLn2TailBits), x * rest)));
}

void msemx86_Log2Binary128(double x, msem_F128* out) {
  if (IsZero(x)) {
    *out = {0, 0xffff000000000000ull};
    return;
  }
  if (!IsNan(x) && SignBit(x)) {
    *out = kMsemF128DefaultNan;
    return;
  }
  if (IsNan(x) || IsInf(x)) {
    *out = msem_DoubleToF128(x + x);
    return;
  }
  const qlibc_LogReduced r = qlibc_LogReduce(x);
  if (r.tiny) {
    const double f = r.f;
    const double big_r = f * f * (0.5 - 0.33333333333333333 * f);
    *out = msem_DoubleToF128(double(r.k) - (big_r - f) * FromBits(kLog2eBits));
    return;
  }
  // log2 x = k - m / ln 2 with m = -log(1 + f) in double, the rest in binary128.
  const double m = -qlibc_LogKernel(r);
  msem_F128 scaled;
  msem_F128Mul(msem_DoubleToF128(m), kInvLn2, &scaled);
  msem_F128Sub(msem_DoubleToF128(double(r.k)), scaled, out);
}

void msemx86_Fyl2x() {
  msem_GuestContext* c = msem_CurrentContext();
  const double x = msem_X87St(c, 0), y = msem_X87St(c, 1);
  double r;
  if (!IsNan(x) && SignBit(x) && !IsZero(x)) {
    msemx86_RaiseFpuInvalid();
    r = kIndefinite;
  } else if (IsZero(x)) {
    if (IsInf(y)) {
      r = Infinity(!SignBit(y));
    } else if (IsZero(y)) {
      msemx86_RaiseFpuInvalid();
      r = kIndefinite;
    } else {
      msemx86_RaiseFpuException(kMsemX87ZeroDivide);
      r = Infinity(!SignBit(y));
    }
  } else if (x == 1.0) {
    if (IsInf(y)) {
      msemx86_RaiseFpuInvalid();
      r = kIndefinite;
    } else {
      r = WithSign(0.0, SignBit(y));
    }
  } else if (IsInf(x)) {
    if (IsZero(y)) {
      msemx86_RaiseFpuInvalid();
      r = kIndefinite;
    } else {
      r = Infinity(SignBit(y));
    }
  } else {
    const bool s = SignBit(x - 1.0) != SignBit(y);
    if (IsInf(y)) r = Infinity(s);
    else if (IsZero(y)) r = WithSign(0.0, s);
    else if (msem_FastMath()) r = y * Log2Fast(x);
    else {
      msem_F128 log2;
      msemx86_Log2Binary128(x, &log2);
      r = MulRoundOnce(log2, y);
    }
  }
  SetSt1AndPop(c, r);
}

void msemx86_Fyl2xp1() {
  msem_GuestContext* c = msem_CurrentContext();
  const double x = msem_X87St(c, 0), y = msem_X87St(c, 1);
  double r;
  if (x <= -1.0) {
    r = x;
  } else if (IsZero(x) || IsZero(y)) {
    if (IsInf(y)) {
      msemx86_RaiseFpuInvalid();
      r = kIndefinite;
    } else {
      r = WithSign(0.0, SignBit(x) != SignBit(y));
    }
  } else if (msem_FastMath()) {
    if (OutsideSeriesInterval(x)) {
      r = y * Log2Fast(x + 1.0);
    } else {
      const DoubleDouble l = Log2OnePlusSeries(x);
      r = y * (l.hi + l.lo);
    }
  } else {
    msem_F128 log2;
    if (OutsideSeriesInterval(x)) {
      Log2OnePlusBinary128(x, &log2);
    } else if (Magnitude(x) < 0x3c30000000000000ull) {
      // |x| < 2^-60: log2(1 + x) is x / ln 2 to far beyond double precision, and the
      // binary128 product keeps a subnormal x's bits.
      msem_F128Mul(msem_DoubleToF128(x), kInvLn2, &log2);
    } else {
      const DoubleDouble l = Log2OnePlusSeries(x);
      msem_F128Sub(msem_DoubleToF128(l.hi), msem_DoubleToF128(-l.lo), &log2);
    }
    r = MulRoundOnce(log2, y);
  }
  SetSt1AndPop(c, r);
}

// ---------------------------------------------------------------------------------------
// Trigonometry.

void msemx86_Fsin() {
  msem_GuestContext* c = msem_CurrentContext();
  const double x = msem_X87St(c, 0);
  if (TrigArgumentInRange(c, x)) msem_X87SetSt(c, 0, qlibc_sin(x));
}

void msemx86_Fcos() {
  msem_GuestContext* c = msem_CurrentContext();
  const double x = msem_X87St(c, 0);
  if (TrigArgumentInRange(c, x)) msem_X87SetSt(c, 0, qlibc_cos(x));
}

void msemx86_Fptan() {
  msem_GuestContext* c = msem_CurrentContext();
  const double x = msem_X87St(c, 0);
  if (!TrigArgumentInRange(c, x)) return;
  msem_X87SetSt(c, 0, qlibc_tan(x));
  msem_X87Push(c, 1.0);
}

void msemx86_Fsincos() {
  msem_GuestContext* c = msem_CurrentContext();
  const double x = msem_X87St(c, 0);
  if (!TrigArgumentInRange(c, x)) return;
  // One kernel gives the smaller of the two; the other is the square root of 1 - it^2.
  auto other = [](double v) { return qlibc_sqrt(Fma(-v, v, 1.0)); };
  double sine, cosine;
  if (Magnitude(x) <= 0x3fe921fb54442d18ull) {
    sine = qlibc_KernelSin(x, 0.0, 0);
    cosine = other(sine);
  } else if (IsNan(x)) {
    sine = cosine = x - x;
  } else {
    double y[2];
    const int32_t n = qlibc_RemPio2(x, y);
    double s, co;
    const double reduced = y[0] + y[1];
    if ((Bits(reduced) & ~kSign) <= 0x3fe921fb54442d18ull) {
      s = qlibc_KernelSin(y[0], y[1], 1);
      co = other(s);
    } else {
      co = qlibc_KernelCos(y[0], y[1]);
      s = other(co);
      if (reduced < 0) s = -s;
    }
    switch (n & 3) {
      case 0: sine = s, cosine = co; break;
      case 1: sine = co, cosine = -s; break;
      case 2: sine = -s, cosine = -co; break;
      default: sine = -co, cosine = s; break;
    }
  }
  msem_X87SetSt(c, 0, sine);
  msem_X87Push(c, cosine);
}

void msemx86_Fpatan() {
  msem_GuestContext* c = msem_CurrentContext();
  SetSt1AndPop(c, qlibc_atan2(msem_X87St(c, 1), msem_X87St(c, 0)));
}

// ---------------------------------------------------------------------------------------
// Exponent, scaling, remainders and rounding.

void msemx86_Fxtract() {
  msem_GuestContext* c = msem_CurrentContext();
  const double x = msem_X87St(c, 0);
  double exponent, significand;
  if (IsNan(x)) {
    exponent = significand = x;
  } else if (IsZero(x)) {
    msemx86_RaiseFpuException(kMsemX87ZeroDivide);
    exponent = Infinity(true);
    significand = x;
  } else if (IsInf(x)) {
    exponent = Infinity(false);
    significand = x;
  } else {
    exponent = double(LeadingExponent(x));
    significand = FromBits((Bits(x) & kSign) | uint64_t(1023) << 52 | (Significand53(x) & kFraction));
  }
  msem_X87SetSt(c, 0, exponent);
  msem_X87Push(c, significand);
}

void msemx86_Fscale() {
  msem_GuestContext* c = msem_CurrentContext();
  const double x = msem_X87St(c, 0), y = msem_X87St(c, 1);
  if (IsNan(x) || IsNan(y)) {
    msem_X87SetSt(c, 0, NanResult(x, y));
    return;
  }
  // 0 scaled by +inf and inf scaled by -inf have no value.
  if (IsZero(x) || IsInf(x)) {
    if (IsInf(y) && SignBit(y) == IsInf(x)) {
      msemx86_RaiseFpuInvalid();
      msem_X87SetSt(c, 0, kIndefinite);
    }
    return;
  }
  // A finite x scaled by an infinity is exactly an infinity or a zero: nothing overflows.
  if (IsInf(y)) {
    msem_X87SetSt(c, 0, SignBit(y) ? WithSign(0.0, SignBit(x)) : Infinity(SignBit(x)));
    return;
  }
  int32_t n;
  if (y >= 32767.0) n = 32767;
  else if (y <= -32768.0) n = -32768;
  else n = int32_t(y);
  const int32_t e = LeadingExponent(x);
  double r;
  if (e + n > 1023) {
    msemx86_RaiseFpuException(kMsemX87Overflow);
    r = Infinity(SignBit(x));
  } else if (e + n < -1074) {
    msemx86_RaiseFpuException(kMsemX87Underflow);
    r = WithSign(0.0, SignBit(x));
  } else {
    r = qlibc_scalbn(x, n);
  }
  msem_X87SetSt(c, 0, r);
}

void msemx86_FpremCore(uint32_t mode) {
  msem_GuestContext* c = msem_CurrentContext();
  const double a = msem_X87St(c, 0), b = msem_X87St(c, 1);
  msem_X87SetConditions(c, kMsemFswC1 | kMsemFswC2, 0);
  if (IsNan(a) || IsNan(b)) {
    msem_X87SetSt(c, 0, NanResult(a, b));
    return;
  }
  if (IsInf(a) || IsZero(b)) {
    msemx86_RaiseFpuInvalid();
    msem_X87SetSt(c, 0, kIndefinite);
    return;
  }
  if (IsInf(b) || IsZero(a) || LeadingExponent(a) - LeadingExponent(b) < -1) {
    msem_X87SetConditions(c, kMsemFswConditions, 0);
    return;
  }
  const int32_t ea = LeadingExponent(a);
  int32_t eb = LeadingExponent(b);
  const uint64_t sig_a = Significand53(a);
  uint64_t sig_b = Significand53(b);
  int32_t d = ea - eb;
  const uint32_t sign = SignBit(a) ? 1 : 0;
  uint64_t product[2];
  if (d >= 64) {
    // Partial: reduce the exponent difference by a multiple of 32 and report C2.
    const int32_t n = (d % 32) + 32;
    const uint64_t low = sig_a << n, high = sig_a >> (64 - n);
    const uint64_t q = msem_DivU128By64(low, high, sig_b);
    msem_MulU64x64(q, sig_b, product);
    const uint64_t rem = low - product[0];
    msem_X87SetSt(c, 0, msemx86_PackDouble(sign, ea - n, rem, 0));
    msem_X87SetConditions(c, kMsemFswConditions, kMsemFswC2);
    return;
  }
  if (d == -1) {
    sig_b <<= 1;
    eb -= 1;
    d = 0;
  }
  const uint64_t low = sig_a << d, high = d == 0 ? 0 : sig_a >> (64 - d);
  uint64_t q = msem_DivU128By64(low, high, sig_b);
  msem_MulU64x64(q, sig_b, product);
  uint64_t rem = low - product[0];
  uint32_t result_sign = sign;
  if (mode == 0 && (rem > sig_b - rem || (rem == sig_b - rem && (q & 1) != 0) || (rem >> 63) != 0)) {
    ++q;
    rem = sig_b - rem;
    result_sign ^= 1;
  }
  msem_X87SetSt(c, 0, msemx86_PackDouble(result_sign, eb, rem, 0));
  const uint16_t bits = uint16_t(((q & 1) ? kMsemFswC1 : 0) | ((q & 2) ? kMsemFswC3 : 0) | ((q & 4) ? kMsemFswC0 : 0));
  msem_X87SetConditions(c, kMsemFswConditions, bits);
}

void msemx86_Fprem() { msemx86_FpremCore(3); }
void msemx86_Fprem1() { msemx86_FpremCore(0); }

void msemx86_Frndint() {
  msem_GuestContext* c = msem_CurrentContext();
  msem_X87SetSt(c, 0, qlibc_RoundByMode(int32_t(RoundingControl(c)), msem_X87St(c, 0)));
  c->x87_int_shadow_[msem_X87Phys(c, 0)] = 0;
}

DBG_GUEST_STATE_DUMP_ENTRY()
