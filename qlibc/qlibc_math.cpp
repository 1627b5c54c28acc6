// The functions work on the two 32-bit halves of a double, as the formulation they follow
// does: its thresholds and coefficients are given on the high word, and keeping that shape
// keeps every result bit-identical to the reference routines.
#include "qlibc/qlibc_math.h"

#include "qlibc/qlibc_bits.h"

namespace {

// Each function first shrinks its argument to a short interval, evaluates a polynomial there and
// then puts back what was taken off. Sine, cosine and tangent pass arguments above about pi/4 to
// qlibc_RemPio2, which leaves the largest to RemPio2Large; the returned quadrant picks the kernel
// and the sign. The arc tangents share one polynomial, and the logarithm adds k * ln 2 to a kernel
// on the significand. Ranges are tested by comparing high words as integers. The tables are
// constants and nothing else is shared, so calls may come in any order.
constexpr uint64_t Bits(double v) { return qlibc_DoubleBits(v); }
constexpr double FromBits(uint64_t b) { return qlibc_DoubleFromBits(b); }

// Signed on purpose: a negative double gives a negative high word, so hx < 0 tests the sign and
// one signed comparison can catch negative and small arguments together.
int32_t High(double v) { return int32_t(Bits(v) >> 32); }
uint32_t Low(double v) { return uint32_t(Bits(v)); }
double FromWords(uint32_t hi, uint32_t lo) { return FromBits(uint64_t(hi) << 32 | lo); }
double WithHigh(double v, uint32_t hi) { return FromWords(hi, Low(v)); }
// With lo = 0 this leaves at most 21 significant bits, so the product of two such values is exact.
// The compensated divisions in qlibc_KernelTan depend on that.
double WithLow(double v, uint32_t lo) { return FromWords(uint32_t(High(v)), lo); }
double Fabs(double v) { return FromBits(Bits(v) & ~(uint64_t(1) << 63)); }
double CopySign(double v, double s) {
  return FromBits((Bits(v) & ~(uint64_t(1) << 63)) | (Bits(s) & (uint64_t(1) << 63)));
}

constexpr double kTwo24 = 16777216.0;
constexpr double kTwoM24 = 1.0 / 16777216.0;
constexpr double kTwo54 = 18014398509481984.0;
constexpr double kTwoM54 = 1.0 / 18014398509481984.0;
// kHuge * kHuge overflows to infinity and kTiny * kTiny underflows to zero, which is how
// qlibc_scalbn makes its out-of-range results. Added to a constant such as kPi, kTiny is far below
// the last bit.
constexpr double kHuge = 1.0e300;
constexpr double kTiny = 1.0e-300;

// ---------------------------------------------------------------------------------------
// Reduction modulo pi/2.

// 2/pi in 24-bit pieces, enough for any double exponent.
constexpr int32_t kTwoOverPi[] = {
    0xA2F983, 0x6E4E44, 0x1529FC, 0x2757D1, 0xF534DD, 0xC0DB62, 0x95993C, 0x439041, 0xFE5163,
    0xABDEBB, 0xC561B7, 0x246E3A, 0x424DD2, 0xE00649, 0x2EEA09, 0xD1921C, 0xFE1DEB, 0x1CB129,
    0xA73EE8, 0x8235F5, 0x2EBB44, 0x84E99C, 0x7026B4, 0x5F7E41, 0x3991D6, 0x398353, 0x39F49C,
    0x845F8B, 0xBDF928, 0x3B1FF8, 0x97FFDE, 0x05980F, 0xEF2F11, 0x8B5A0A, 0x6D1F6D, 0x367ECF,
    0x27CB09, 0xB74F46, 0x3F669E, 0x5FEA2D, 0x7527BA, 0xC7EBE5, 0xF17B3D, 0x0739F7, 0x8A5292,
    0xEA6BFB, 0x5FB11F, 0x8D5D08, 0x560330, 0x46FC7B, 0x6BABF0, 0xCFBC20, 0x9AF436, 0x1DA9E3,
    0x91615E, 0xE61B08, 0x659985, 0x5F14A0, 0x68408D, 0xFFD880, 0x4D7327, 0x310606, 0x1556CA,
    0x73A8C9, 0x60E27B, 0xC08C6B};
// The largest finite exponent gives e0 = 1000 and jv = 41, so the first pass reads up to piece 45;
// the pieces after it serve the passes that need more terms.
static_assert(sizeof kTwoOverPi / sizeof kTwoOverPi[0] == 66);

// pi/2 in pieces of 24 bits.
constexpr uint64_t kPio2PiecesBits[] = {0x3ff921fb40000000, 0x3e74442d00000000, 0x3cf8469880000000,
                                        0x3b78cc5160000000, 0x39f01b8380000000, 0x387a252040000000,
                                        0x36e3822280000000, 0x3569f31d00000000};
constexpr int kPio2Pieces = sizeof kPio2PiecesBits / sizeof kPio2PiecesBits[0];

// High words of n * pi/2 for n = 1 .. 32: an argument whose high word differs from its
// multiple's cannot lose many bits in the first subtraction.
constexpr int32_t kNPio2High[] = {
    0x3FF921FB, 0x400921FB, 0x4012D97C, 0x401921FB, 0x401F6A7A, 0x4022D97C, 0x4025FDBB,
    0x402921FB, 0x402C463A, 0x402F6A7A, 0x4031475C, 0x4032D97C, 0x40346B9C, 0x4035FDBB,
    0x40378FDB, 0x403921FB, 0x403AB41B, 0x403C463A, 0x403DD85A, 0x403F6A7A, 0x40407E4C,
    0x4041475C, 0x4042106C, 0x4042D97C, 0x4043A28C, 0x40446B9C, 0x404534AC, 0x4045FDBB,
    0x4046C6CB, 0x40478FDB, 0x404858EB, 0x404921FB};

// pi/2 as three 33-bit pieces, each with the rest of pi/2 after it as a tail.
constexpr double kInvPio2 = FromBits(0x3fe45f306dc9c883);
// The heads have at most 33 significant bits and n is at most 2^19, so n times a head fits in 53
// bits and is exact. Only the products with the tails round.
constexpr double kPio2_1 = FromBits(0x3ff921fb54400000);
constexpr double kPio2_1t = FromBits(0x3dd0b4611a626331);
constexpr double kPio2_2 = FromBits(0x3dd0b4611a600000);
constexpr double kPio2_2t = FromBits(0x3ba3198a2e037073);
constexpr double kPio2_3 = FromBits(0x3ba3198a2e000000);
constexpr double kPio2_3t = FromBits(0x397b839a252049c1);

// Reduction of a large argument given as nx 24-bit pieces x[] of x * 2^-e0, to 53 bits of
// precision. Returns n mod 8.
int32_t RemPio2Large(const double* x, double* y, int32_t e0, int32_t nx) {
  constexpr int32_t kJk = 4;  // terms of 2/pi kept beyond the argument's, for 53 bits
  constexpr int32_t kJp = kJk;
  double f[20], fq[20] = {}, q[20];
  int32_t iq[20];
  const int32_t jx = nx - 1;
  // Pieces of 2/pi before jv would add only multiples of 8 to the quotient, which n mod 8 does not
  // see. For e0 = 100, jv = 4 and q0 = -20. Over the range of e0 used here q0 lies between -27 and
  // 2.
  int32_t jv = (e0 - 3) / 24;
  if (jv < 0) jv = 0;
  int32_t q0 = e0 - 24 * (jv + 1);

  // f[] starts jx pieces early so that each q[i] can be a full convolution with x[]; positions
  // before the start of the table count as zero.
  for (int32_t i = 0, j = jv - jx; i <= jx + kJk; ++i, ++j) f[i] = j < 0 ? 0.0 : double(kTwoOverPi[j]);
  for (int32_t i = 0; i <= kJk; ++i) {
    double fw = 0.0;
    for (int32_t j = 0; j <= jx; ++j) fw += x[j] * f[jx + i - j];
    q[i] = fw;
  }

  int32_t jz = kJk;
  int32_t n, ih;
  double z;
  for (;;) {
    // Distil q[] into 24-bit integers iq[], lowest piece first.
    z = q[jz];
    // The part of each term above 24 bits is carried into the next more significant term. At the
    // end iq[0] is the least significant piece, iq[jz - 1] the most, and z holds what lies above
    // them.
    for (int32_t i = 0, j = jz; j > 0; ++i, --j) {
      double fw = double(int32_t(kTwoM24 * z));
      iq[i] = int32_t(z - kTwo24 * fw);
      z = q[j - 1] + fw;
    }
    // The integer part of the product gives n.
    z = qlibc_scalbn(z, q0);
    // Removing multiples of 8 first keeps the conversion to int32_t in range without changing the
    // quadrant.
    z -= 8.0 * qlibc_floor(z * 0.125);
    n = int32_t(z);
    z -= double(n);
    ih = 0;
    // With q0 > 0 the unit of z is 2^q0, so the top q0 bits of iq[jz - 1] still belong to the
    // integer part and move to n. The next bit is worth one half: for q0 = 2 it is bit 21. With q0
    // = 0 it is bit 23, and with q0 < 0 the fraction is in z itself.
    if (q0 > 0) {
      int32_t i = iq[jz - 1] >> (24 - q0);
      n += i;
      iq[jz - 1] -= i << (24 - q0);
      ih = iq[jz - 1] >> (23 - q0);
    } else if (q0 == 0) {
      ih = iq[jz - 1] >> 23;
    } else if (z >= 0.5) {
      ih = 2;
    }
    // A fraction above one half: take n + 1 and the fraction 1 - q.
    if (ih > 0) {
      n += 1;
      int32_t carry = 0;
      // This negates one long base-2^24 number: the lowest nonzero piece becomes 2^24 - j and
      // those above it 2^24 - 1 - j. From the lowest up, 0, 5, 7 become 0, 0xFFFFFB, 0xFFFFF8.
      for (int32_t i = 0; i < jz; ++i) {
        int32_t j = iq[i];
        if (carry == 0) {
          if (j != 0) {
            carry = 1;
            iq[i] = 0x1000000 - j;
          }
        } else {
          iq[i] = 0xffffff - j;
        }
      }
      // The complement also set the integer bits already moved to n, so they are cleared again; q0
      // is never above 2, so two cases suffice.
      if (q0 == 1) iq[jz - 1] &= 0x7fffff;
      if (q0 == 2) iq[jz - 1] &= 0x3fffff;
      // Here z holds the top of the fraction and needs the complement too, less one unit of 2^q0
      // when the lower pieces were not all zero and borrowed from it.
      if (ih == 2) {
        z = 1.0 - z;
        if (carry != 0) z -= qlibc_scalbn(1.0, q0);
      }
    }
    // All the bits kept cancelled: take more terms of 2/pi and distil again.
    if (z != 0.0) break;
    // On the first pass jz equals kJk, the loop below is empty and z == 0 leads straight to more
    // terms. On later passes a nonzero piece from kJk upward shows that enough bits are left.
    int32_t j = 0;
    for (int32_t i = jz - 1; i >= kJk; --i) j |= iq[i];
    if (j != 0) break;
    // k grows by one for each leading piece that vanished: iq[3] == 0 with iq[2] != 0 gives k = 2,
    // and jz goes from 4 to 6. The new q[] entries extend the old ones, which remain valid.
    int32_t k = 1;
    while (iq[kJk - k] == 0) ++k;
    for (int32_t i = jz + 1; i <= jz + k; ++i) {
      f[jx + i] = double(kTwoOverPi[jv + i]);
      double fw = 0.0;
      for (int32_t jj = 0; jj <= jx; ++jj) fw += x[jj] * f[jx + i - jj];
      q[i] = fw;
    }
    jz += k;
  }

  // Drop zero pieces at the end, or split the fraction into 24-bit pieces.
  if (z == 0.0) {
    // The piece that z would have filled is zero, so the top moves down, and q0 drops by 24 with
    // each piece to stay the exponent of iq[jz].
    jz -= 1;
    q0 -= 24;
    while (iq[jz] == 0) {
      --jz;
      q0 -= 24;
    }
  } else {
    // Scaled back to an integer, z can exceed one piece: with q0 = -27 a fraction near one half
    // gives almost 2^26, which takes two pieces.
    z = qlibc_scalbn(z, -q0);
    if (z >= kTwo24) {
      double fw = double(int32_t(kTwoM24 * z));
      iq[jz] = int32_t(z - kTwo24 * fw);
      jz += 1;
      q0 += 24;
      iq[jz] = int32_t(fw);
    } else {
      iq[jz] = int32_t(z);
    }
  }

  double fw = qlibc_scalbn(1.0, q0);
  for (int32_t i = jz; i >= 0; --i) {
    q[i] = fw * double(iq[i]);
    fw *= kTwoM24;
  }
  // fq = pi/2 * q, piece by piece.
  for (int32_t i = jz; i >= 0; --i) {
    fw = 0.0;
    // The product is gathered by order of magnitude, so fq[0] is the largest part and later
    // entries are smaller.
    for (int32_t k = 0; k <= kJp && k <= jz - i; ++k) fw += FromBits(kPio2PiecesBits[k]) * q[i + k];
    fq[jz - i] = fw;
  }
  static_assert(kJp < kPio2Pieces);
  fw = 0.0;
  // Adding from the smallest part up loses the least. Subtracting the rounded sum from fq[0] and
  // adding the other parts then recovers the rounding error as y[1].
  for (int32_t i = jz; i >= 0; --i) fw += fq[i];
  // When the fraction was replaced by 1 - q and n raised by one, the remainder lies below the
  // multiple of pi/2 and is negative.
  y[0] = ih == 0 ? fw : -fw;
  fw = fq[0] - fw;
  for (int32_t i = 1; i <= jz; ++i) fw += fq[i];
  y[1] = ih == 0 ? fw : -fw;
  return n & 7;
}

// ---------------------------------------------------------------------------------------
// Kernel coefficients.

constexpr uint64_t kSinCoef[] = {0xbfc5555555555549, 0x3f8111111110f8a6, 0xbf2a01a019c161d5,
                                 0x3ec71de357b1fe7d, 0xbe5ae5e68a2b9ceb, 0x3de5d93a5acfd57c};
constexpr uint64_t kCosCoef[] = {0x3fa555555555554c, 0xbf56c16c16c15177, 0x3efa01a019cb1590,
                                 0xbe927e4f809c52ad, 0x3e21ee9ebdb4b1c4, 0xbda8fae9be8838d4};
constexpr uint64_t kTanCoef[] = {0x3fd5555555555563, 0x3fc111111110fe7a, 0x3faba1ba1bb341fe,
                                 0x3f9664f48406d637, 0x3f8226e3e96e8493, 0x3f6d6d22c9560328,
                                 0x3f57dbc8fee08315, 0x3f4344d8f2f26501, 0x3f3026f71a8d1068,
                                 0x3f147e88a03792a6, 0x3f12b80f32f0a7e9, 0xbef375cbdb605373,
                                 0x3efb2a7074bf7ad4};
constexpr uint64_t kAtanCoef[] = {0x3fd555555555550d, 0xbfc999999998ebc4, 0x3fc24924920083ff,
                                  0xbfbc71c6fe231671, 0x3fb745cdc54c206e, 0xbfb3b0f2af749a6d,
                                  0x3fb10d66a0d03d51, 0xbfadde2d52defd9a, 0x3fa97b4b24760deb,
                                  0xbfa2b4442c6a6c2f, 0x3f90ad3ae322da11};
// atan(0.5), atan(1), atan(1.5), atan(inf), each as a head and a tail.
constexpr uint64_t kAtanHi[] = {0x3fddac670561bb4f, 0x3fe921fb54442d18, 0x3fef730bd281f69b,
                                0x3ff921fb54442d18};
constexpr uint64_t kAtanLo[] = {0x3c7a2b7f222f65e2, 0x3c81a62633145c07, 0x3c7007887af0cbbd,
                                0x3c91a62633145c07};
constexpr uint64_t kLogCoef[] = {0x3fe5555555555593, 0x3fd999999997fa04, 0x3fd2492494229359,
                                 0x3fcc71c51d8e78af, 0x3fc7466496cb03de, 0x3fc39a09d078c69f,
                                 0x3fc2f112df3e5244};

double C(const uint64_t* table, int i) { return FromBits(table[i]); }

constexpr double kPio4 = FromBits(0x3fe921fb54442d18);
constexpr double kPio4Lo = FromBits(0x3c81a62633145c07);
constexpr double kPio2 = FromBits(0x3ff921fb54442d18);
constexpr double kPi = FromBits(0x400921fb54442d18);
constexpr double kPiLo = FromBits(0x3ca1a62633145c07);
// The last 21 bits of this head are zero, so its product with an exponent k of up to 11 bits is
// exact; kLn2Lo carries the rest of ln 2.
constexpr double kLn2Hi = FromBits(0x3fe62e42fee00000);
constexpr double kLn2Lo = FromBits(0x3dea39ef35793c76);

// The parts of log(1 + f) of the reduced argument: the polynomial R in s = f / (2 + f),
// and whether the form with f^2/2 apart (the one accurate for f near 0.4) applies.
struct LogParts {
  double s;
  double r;
  double hfsq;
  bool with_hfsq;
};

LogParts LogPartsOf(double f, uint32_t frac_hi) {
  // This s satisfies 1 + f = (1 + s) / (1 - s), whose logarithm is a fast-converging odd series in
  // s. For f = 0.4, s = 1/6 and (7/6) / (5/6) = 1.4.
  double s = f / (2.0 + f);
  double z = s * s;
  double w = z * z;
  // Odd and even coefficients are summed separately in w = z^2, which shortens the chain of
  // dependent operations.
  double t1 = w * (C(kLogCoef, 1) + w * (C(kLogCoef, 3) + w * C(kLogCoef, 5)));
  double t2 = z * (C(kLogCoef, 0) + w * (C(kLogCoef, 2) + w * (C(kLogCoef, 4) + w * C(kLogCoef, 6))));
  int32_t i = int32_t(frac_hi) - 0x6147a;
  int32_t j = 0x6b851 - int32_t(frac_hi);
  // i | j is positive only when neither difference is negative, that is for frac_hi from 0x6147a
  // to 0x6b851, fractions of about 0.38 to 0.42.
  return {s, t2 + t1, 0.5 * f * f, (i | j) > 0};
}

// True for the three values 0xffffe, 0xfffff and 0. The first two are significands just under 2,
// which the reduction halves to just under 1, so f is near zero from below.
bool TinyLogFraction(uint32_t frac_hi) { return ((2 + frac_hi) & 0xfffff) < 3; }

}  // namespace

extern "C" {

int32_t qlibc_RemPio2(double x, double y[2]) {
  const int32_t hx = High(x);
  const int32_t ix = hx & 0x7fffffff;
  if (ix <= 0x3fe921fb) {
    y[0] = x;
    y[1] = 0.0;
    return 0;
  }
  if (ix < 0x4002d97c) {
    // |x| < 3pi/4: n = +-1, with a third piece of pi/2 when x is close to it.
    double s = hx > 0 ? 1.0 : -1.0;
    double z = x - s * kPio2_1;
    // An x sharing its high word with pi/2 cancels most leading bits, and one head and tail would
    // leave too few correct ones; the second head is subtracted before the tail is used.
    if (ix != 0x3ff921fb) {
      y[0] = z - s * kPio2_1t;
      y[1] = (z - y[0]) - s * kPio2_1t;
    } else {
      z -= s * kPio2_2;
      y[0] = z - s * kPio2_2t;
      y[1] = (z - y[0]) - s * kPio2_2t;
    }
    return hx > 0 ? 1 : -1;
  }
  if (ix <= 0x413921fb) {
    // |x| up to 2^19 * pi/2: subtract n * pi/2 in up to three pieces, as cancellation needs.
    double t = Fabs(x);
    // Adding 0.5 before truncation picks the nearest multiple. For t = 10 the quotient is about
    // 6.37, so n = 6 and the remainder is about 0.575.
    int32_t n = int32_t(t * kInvPio2 + 0.5);
    double fn = double(n);
    double r = t - fn * kPio2_1;
    double w = fn * kPio2_1t;
    // n is at least 1 here, because |x| is about 3pi/4 or more, so n - 1 is a valid index.
    if (n < 32 && ix != kNPio2High[n - 1]) {
      y[0] = r - w;
    } else {
      int32_t j = ix >> 20;
      y[0] = r - w;
      // The drop in exponent from x to y[0] counts the leading bits that cancelled. Above 16, and
      // again above 49, the next piece of pi/2 is brought in.
      int32_t i = j - ((High(y[0]) >> 20) & 0x7ff);
      if (i > 16) {
        t = r;
        w = fn * kPio2_2;
        r = t - w;
        // (t - r) - w is the rounding error of the subtraction just made; folding it into the new
        // tail keeps it from being lost.
        w = fn * kPio2_2t - ((t - r) - w);
        y[0] = r - w;
        i = j - ((High(y[0]) >> 20) & 0x7ff);
        if (i > 49) {
          t = r;
          w = fn * kPio2_3;
          r = t - w;
          w = fn * kPio2_3t - ((t - r) - w);
          y[0] = r - w;
        }
      }
    }
    // What rounding y[0] dropped goes into y[1], so the pair carries more than 53 bits.
    y[1] = (r - y[0]) - w;
    if (hx < 0) {
      y[0] = -y[0];
      y[1] = -y[1];
      return -n;
    }
    return n;
  }
  if (ix >= 0x7ff00000) {
    y[0] = y[1] = x - x;
    return 0;
  }
  // Large: split |x| * 2^-e0 into three 24-bit integers.
  const int32_t e0 = (ix >> 20) - 1046;
  double z = FromWords(uint32_t(ix - (e0 << 20)), Low(x));
  double tx[3];
  for (int i = 0; i < 2; ++i) {
    tx[i] = double(int32_t(z));
    z = (z - tx[i]) * kTwo24;
  }
  tx[2] = z;
  // Trailing zero pieces would only add work in the convolution. tx[0] is at least 2^23, so the
  // count stops at 1 at the latest.
  int32_t nx = 3;
  while (tx[nx - 1] == 0.0) --nx;
  int32_t n = RemPio2Large(tx, y, e0, nx);
  if (hx < 0) {
    y[0] = -y[0];
    y[1] = -y[1];
    return -n;
  }
  return n;
}

double qlibc_KernelSin(double x, double y, int32_t iy) {
  int32_t ix = High(x) & 0x7fffffff;
  // Below 2^-27 the cubic term is under half a unit in the last place of x, so x is already the
  // rounded sine.
  if (ix < 0x3e400000 && int32_t(x) == 0) return x;
  double z = x * x;
  double v = z * x;
  double r = C(kSinCoef, 1) +
             z * (C(kSinCoef, 2) + z * (C(kSinCoef, 3) + z * (C(kSinCoef, 4) + z * C(kSinCoef, 5))));
  if (iy == 0) return x + v * (C(kSinCoef, 0) + z * r);
  // y enters to first order as y * (1 - x^2 / 2), the small terms being combined before they meet
  // x.
  return x - ((z * (0.5 * y - v * r) - y) - v * C(kSinCoef, 0));
}

double qlibc_KernelCos(double x, double y) {
  int32_t ix = High(x) & 0x7fffffff;
  if (ix < 0x3e400000 && int32_t(x) == 0) return 1.0;
  double z = x * x;
  double r = z * (C(kCosCoef, 0) +
                  z * (C(kCosCoef, 1) +
                       z * (C(kCosCoef, 2) +
                            z * (C(kCosCoef, 3) + z * (C(kCosCoef, 4) + z * C(kCosCoef, 5))))));
  if (ix < 0x3fd33333) return 1.0 - (0.5 * z - (z * r - x * y));
  // 1 - qx is exact for qx = x^2/4 cut to its high word (or 0.28125 above 0.78125).
  double qx = ix > 0x3fe90000 ? 0.28125 : FromWords(uint32_t(ix - 0x00200000), 0);
  // For x = 0.5, qx = 0.125, hz = 0 and a = 0.875 exactly; only the small polynomial part is left
  // to round. The term x * y is the first-order effect of the tail on the cosine.
  double hz = 0.5 * z - qx;
  double a = 1.0 - qx;
  return a - (hz - (z * r - x * y));
}

double qlibc_KernelTan(double x, double y, int32_t k) {
  const int32_t hx = High(x);
  const int32_t ix = hx & 0x7fffffff;
  if (ix < 0x3e300000 && int32_t(x) == 0) {
    // True only for x = 0 with k = -1, where the result is an infinity.
    if (((uint32_t(ix) | Low(x)) | uint32_t(k + 1)) == 0) return 1.0 / Fabs(x);
    if (k == 1) return x;
    // -1 / (x + y), with the division's error compensated.
    double w = x + y;
    // z and t are cut to their high words, so t * z is exact and s is the true residual of the
    // approximate reciprocal; a * (s + t * v) then corrects t.
    double z = WithLow(w, 0);
    double v = y - (z - x);
    double a = -1.0 / w;
    double t = WithLow(a, 0);
    double s = 1.0 + t * z;
    return t + a * (s + t * v);
  }
  const bool big = ix >= 0x3fe59428;
  if (big) {
    // Near pi/4 tan(x) = tan(pi/4 - x') in the other form, which is more accurate.
    if (hx < 0) {
      x = -x;
      y = -y;
    }
    double z = kPio4 - x;
    double w = kPio4Lo - y;
    x = z + w;
    y = 0.0;
  }
  double z = x * x;
  double w = z * z;
  double r = C(kTanCoef, 1) +
             w * (C(kTanCoef, 3) +
                  w * (C(kTanCoef, 5) + w * (C(kTanCoef, 7) + w * (C(kTanCoef, 9) + w * C(kTanCoef, 11)))));
  double v = z * (C(kTanCoef, 2) +
                  w * (C(kTanCoef, 4) +
                       w * (C(kTanCoef, 6) + w * (C(kTanCoef, 8) + w * (C(kTanCoef, 10) + w * C(kTanCoef, 12))))));
  double s = z * x;
  r = y + z * (s * (r + v) + y);
  r += C(kTanCoef, 0) * s;
  w = x + r;
  if (big) {
    v = double(k);
    // With T = tan(pi/4 - |x|) and k = 1 this is (1 - T) / (1 + T) = 1 - 2 * (T - T^2 / (1 + T));
    // k = -1 gives the negated reciprocal. hx still holds the original sign, which the leading
    // factor restores.
    return double(1 - ((hx >> 30) & 2)) * (v - 2.0 * (x - (w * w / (w + v) - r)));
  }
  if (k == 1) return w;
  // The same compensated division as for tiny arguments, with r in the place of y; a plain -1.0 /
  // w would add its own rounding error to that of w.
  double zz = WithLow(w, 0);
  v = r - (zz - x);
  double a = -1.0 / w;
  double t = WithLow(a, 0);
  s = 1.0 + t * zz;
  return t + a * (s + t * v);
}

double qlibc_sin(double x) {
  int32_t ix = High(x) & 0x7fffffff;
  if (ix <= 0x3fe921fb) return qlibc_KernelSin(x, 0.0, 0);
  if (ix >= 0x7ff00000) return x - x;
  double y[2];
  // The mask works for negative n too: x = -2 gives n = -1, which masks to 3, and the result is
  // -cos(-2 + pi/2), about -0.909.
  switch (qlibc_RemPio2(x, y) & 3) {
    case 0: return qlibc_KernelSin(y[0], y[1], 1);
    case 1: return qlibc_KernelCos(y[0], y[1]);
    case 2: return -qlibc_KernelSin(y[0], y[1], 1);
    default: return -qlibc_KernelCos(y[0], y[1]);
  }
}

double qlibc_cos(double x) {
  int32_t ix = High(x) & 0x7fffffff;
  if (ix <= 0x3fe921fb) return qlibc_KernelCos(x, 0.0);
  if (ix >= 0x7ff00000) return x - x;
  double y[2];
  switch (qlibc_RemPio2(x, y) & 3) {
    case 0: return qlibc_KernelCos(y[0], y[1]);
    case 1: return -qlibc_KernelSin(y[0], y[1], 1);
    case 2: return -qlibc_KernelCos(y[0], y[1]);
    default: return qlibc_KernelSin(y[0], y[1], 1);
  }
}

double qlibc_tan(double x) {
  int32_t ix = High(x) & 0x7fffffff;
  if (ix <= 0x3fe921fb) return qlibc_KernelTan(x, 0.0, 1);
  if (ix >= 0x7ff00000) return x - x;
  double y[2];
  int32_t n = qlibc_RemPio2(x, y);
  // An even n gives k = 1 and an odd one k = -1, because tan(r + pi/2) = -1 / tan(r).
  return qlibc_KernelTan(y[0], y[1], 1 - ((n & 1) << 1));
}

double qlibc_atan(double x) {
  const int32_t hx = High(x);
  const int32_t ix = hx & 0x7fffffff;
  int id;
  if (ix >= 0x44100000) {
    // |x| >= 2^66: +-pi/2, or the NaN.
    if (ix > 0x7ff00000 || (ix == 0x7ff00000 && Low(x) != 0)) return x + x;
    double r = C(kAtanHi, 3) + C(kAtanLo, 3);
    return hx > 0 ? r : -r;
  }
  if (ix < 0x3fdc0000) {
    if (ix < 0x3e200000 && kHuge + x > 1.0) return x;
    id = -1;
  } else {
    // Reduce to |x| < 7/16 around one of the tabulated points.
    x = Fabs(x);
    // The limits are 11/16, 19/16 and 39/16, and each branch uses atan(x) = atan(c) + atan((x - c)
    // / (1 + c * x)) with c = 0.5, 1, 1.5 or infinity. For x = 2, c = 1.5 gives 0.125, and 0.98279
    // + 0.12435 = 1.10715.
    if (ix < 0x3ff30000) {
      if (ix < 0x3fe60000) {
        id = 0;
        x = (2.0 * x - 1.0) / (2.0 + x);
      } else {
        id = 1;
        x = (x - 1.0) / (x + 1.0);
      }
    } else if (ix < 0x40038000) {
      id = 2;
      x = (x - 1.5) / (1.0 + 1.5 * x);
    } else {
      id = 3;
      x = -1.0 / x;
    }
  }
  double z = x * x;
  double w = z * z;
  double s1 = z * (C(kAtanCoef, 0) +
                   w * (C(kAtanCoef, 2) +
                        w * (C(kAtanCoef, 4) +
                             w * (C(kAtanCoef, 6) + w * (C(kAtanCoef, 8) + w * C(kAtanCoef, 10))))));
  double s2 = w * (C(kAtanCoef, 1) +
                   w * (C(kAtanCoef, 3) + w * (C(kAtanCoef, 5) + w * (C(kAtanCoef, 7) + w * C(kAtanCoef, 9)))));
  if (id < 0) return x - x * (s1 + s2);
  // The tail of the tabulated value joins the small terms first, and the large head comes last, so
  // only one rounding is significant.
  z = C(kAtanHi, id) - ((x * (s1 + s2) - C(kAtanLo, id)) - x);
  return hx < 0 ? -z : z;
}

double qlibc_atan2(double y, double x) {
  const int32_t hx = High(x), hy = High(y);
  const int32_t ix = hx & 0x7fffffff, iy = hy & 0x7fffffff;
  const uint32_t lx = Low(x), ly = Low(y);
  // (lx | -lx) >> 31 is 1 for a nonzero low word. An infinity therefore compares equal to
  // 0x7ff00000 and passes, while a NaN compares greater.
  if ((uint32_t(ix) | ((lx | -lx) >> 31)) > 0x7ff00000 || (uint32_t(iy) | ((ly | -ly) >> 31)) > 0x7ff00000)
    return x + y;
  if (((uint32_t(hx) - 0x3ff00000) | lx) == 0) return qlibc_atan(y);
  const int m = ((hy >> 31) & 1) | ((hx >> 30) & 2);  // 2 * sign(x) + sign(y)
  if ((uint32_t(iy) | ly) == 0) {
    switch (m) {
      case 0:
      // The sign of a zero y survives: for positive x, +0 included, the result is y itself, and
      // for negative x it is pi or -pi.
      case 1: return y;
      case 2: return kPi + kTiny;
      default: return -kPi - kTiny;
    }
  }
  if ((uint32_t(ix) | lx) == 0) return hy < 0 ? -kPio2 - kTiny : kPio2 + kTiny;
  if (ix == 0x7ff00000) {
    if (iy == 0x7ff00000) {
      switch (m) {
        case 0: return kPio4 + kTiny;
        case 1: return -kPio4 - kTiny;
        case 2: return 3.0 * kPio4 + kTiny;
        default: return -3.0 * kPio4 - kTiny;
      }
    }
    switch (m) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return kPi + kTiny;
      default: return -kPi - kTiny;
    }
  }
  if (iy == 0x7ff00000) return hy < 0 ? -kPio2 - kTiny : kPio2 + kTiny;
  const int32_t k = (iy - ix) >> 20;
  double z;
  // A quotient above about 2^60 is pi/2 to full precision, and leaving out the division avoids an
  // overflow. A tiny quotient is dropped only for negative x, where it vanishes beside pi; for
  // positive x it is the answer.
  if (k > 60) z = kPio2 + 0.5 * kPiLo;
  else if (hx < 0 && k < -60) z = 0.0;
  else z = qlibc_atan(Fabs(y / x));
  switch (m) {
    case 0: return z;
    case 1: return -z;
    // z came from |y / x|, so the left half-plane reflects it about pi, with kPiLo supplying the
    // bits kPi lacks. For y = 1, x = -1, z = pi/4 and the result is 3pi/4.
    case 2: return kPi - (z - kPiLo);
    default: return (z - kPiLo) - kPi;
  }
}

double qlibc_scalbn(double x, int32_t n) {
  // Beyond these any double over- or underflows; clamping keeps k + n from wrapping.
  if (n > 100000) n = 100000;
  if (n < -100000) n = -100000;
  int32_t hx = High(x);
  int32_t k = (hx & 0x7ff00000) >> 20;
  if (k == 0) {
    if ((Low(x) | uint32_t(hx & 0x7fffffff)) == 0) return x;
    // A subnormal has no implicit leading bit, so it is made normal first and the 54 is taken off
    // k again.
    x *= kTwo54;
    hx = High(x);
    k = ((hx & 0x7ff00000) >> 20) - 54;
    if (n < -50000) return kTiny * x;
  }
  if (k == 0x7ff) return x + x;
  k += n;
  if (k > 0x7fe) return kHuge * CopySign(kHuge, x);
  if (k > 0) return WithHigh(x, (uint32_t(hx) & 0x800fffff) | uint32_t(k << 20));
  if (k <= -54) {
    if (n > 50000) return kHuge * CopySign(kHuge, x);
    return kTiny * CopySign(kTiny, x);
  }
  // A subnormal result is built 2^54 too large, where it is exact, and one multiplication rounds
  // it. For x = 1, n = -1030, k goes from -7 to 47, and 2^-976 * 2^-54 = 2^-1030.
  k += 54;
  return WithHigh(x, (uint32_t(hx) & 0x800fffff) | uint32_t(k << 20)) * kTwoM54;
}

double qlibc_floor(double x) {
  uint32_t i0 = uint32_t(High(x));
  uint32_t i1 = Low(x);
  const bool negative = (i0 >> 31) != 0;
  const int32_t j0 = int32_t((i0 >> 20) & 0x7ff) - 0x3ff;
  if (j0 < 20) {
    if (j0 < 0) {
      // |x| < 1: +0 or -1, and -0 stays.
      if (kHuge + x > 0.0) {
        if (!negative) {
          i0 = i1 = 0;
        } else if (((i0 & 0x7fffffff) | i1) != 0) {
          i0 = 0xbff00000;
          i1 = 0;
        }
      }
    } else {
      uint32_t i = 0x000fffffu >> j0;
      if (((i0 & i) | i1) == 0) return x;
      if (kHuge + x > 0.0) {
        // Clearing fraction bits rounds toward zero, so a negative value first grows by one unit.
        // For -2.5 the high word goes from 0xc0040000 to 0xc00c0000 and is masked to 0xc0080000,
        // which is -3.
        if (negative) i0 += 0x00100000u >> j0;
        i0 &= ~i;
        i1 = 0;
      }
    }
  } else if (j0 > 51) {
    if (j0 == 0x400) return x + x;
    return x;
  } else {
    uint32_t i = 0xffffffffu >> (j0 - 20);
    if ((i1 & i) == 0) return x;
    if (kHuge + x > 0.0) {
      if (negative) {
        // At j0 = 20 the units bit is the lowest bit of the high word, and the shift in the other
        // branch would be by 32, which is undefined.
        if (j0 == 20) {
          i0 += 1;
        } else {
          uint32_t j = i1 + (uint32_t(1) << (52 - j0));
          // A wrapped sum means a carry into the high word; running on into the exponent is
          // correct, since the next power of two follows there.
          if (j < i1) i0 += 1;
          i1 = j;
        }
      }
      i1 &= ~i;
    }
  }
  return FromWords(i0, i1);
}

qlibc_LogReduced qlibc_LogReduce(double x) {
  int32_t k = 0;
  int32_t hx = High(x);
  if (hx < 0x00100000) {
    k -= 54;
    x *= kTwo54;
    hx = High(x);
  }
  k += (hx >> 20) - 1023;
  uint32_t frac_hi = uint32_t(hx) & 0x000fffff;
  // Put the significand into [sqrt(2)/2, sqrt(2)): halve it when it is above sqrt(2).
  uint32_t i = (frac_hi + 0x95f64) & 0x100000;
  x = WithHigh(x, frac_hi | (i ^ 0x3ff00000));
  k += int32_t(i >> 20);
  return {x - 1.0, k, frac_hi, TinyLogFraction(frac_hi)};
}

double qlibc_LogKernel(qlibc_LogReduced r) {
  double f = r.f;
  if (r.tiny) {
    if (f == 0.0) return 0.0;
    // The first three terms of the series, f - f^2/2 + f^3/3, suffice for so small an f.
    return f - f * f * (0.5 - 0.33333333333333333 * f);
  }
  LogParts p = LogPartsOf(f, r.frac_hi);
  if (p.with_hfsq) return f - (p.hfsq - p.s * (p.hfsq + p.r));
  return f - p.s * (f - p.r);
}

double qlibc_log(double x) {
  int32_t hx = High(x);
  if (hx < 0x00100000) {
    // Either zero gives minus infinity and other negative arguments a NaN, so qlibc_LogReduce
    // receives only positive finite values.
    if (((hx & 0x7fffffff) | int32_t(Low(x))) == 0) return -kTwo54 / 0.0;
    if (hx < 0) return (x - x) / 0.0;
  }
  if (hx >= 0x7ff00000) return x + x;
  qlibc_LogReduced red = qlibc_LogReduce(x);
  if (red.k == 0) return qlibc_LogKernel(red);
  const double f = red.f;
  const double dk = double(red.k);
  if (red.tiny) {
    if (f == 0.0) return dk * kLn2Hi + dk * kLn2Lo;
    double r = f * f * (0.5 - 0.33333333333333333 * f);
    // The small terms are combined first and the exact product dk * kLn2Hi takes part last, so
    // their low bits are not lost against it.
    return dk * kLn2Hi - ((r - dk * kLn2Lo) - f);
  }
  LogParts p = LogPartsOf(f, red.frac_hi);
  if (p.with_hfsq) return dk * kLn2Hi - ((p.hfsq - (p.s * (p.hfsq + p.r) + dk * kLn2Lo)) - f);
  return dk * kLn2Hi - ((p.s * (f - p.r) - dk * kLn2Lo) - f);
}

}  // extern "C"
