// The SSE macrocalls on vector operands in mcall_scratch_: unaligned copies, the
// reciprocal estimates, rounding, PHMINPOSUW, MPSADBW, PCLMULQDQ and AESIMC.
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_fpcr.h"
#include "msem/msem_segment.h"
#include "msem/msem_sse.h"

namespace {

uint8_t* Slot(uint32_t n) { return msem_CurrentContext()->mcall_scratch_ + 16 * n; }

template <typename T>
T Lane(const uint8_t* slot, uint32_t i) {
  T v;
  __builtin_memcpy(&v, slot + sizeof(T) * i, sizeof v);
  return v;
}
template <typename T>
void SetLane(uint8_t* slot, uint32_t i, T v) {
  __builtin_memcpy(slot + sizeof(T) * i, &v, sizeof v);
}

// ---- Reciprocal estimates -----------------------------------------------------------------

constexpr double ConstSqrt(double x) {
  double r = x > 1 ? x : 1;
  for (int i = 0; i < 64; ++i) r = 0.5 * (r + x / r);
  return r;
}
constexpr uint16_t Round12Times8(double v) { return uint16_t(8 * int(v * 4096 + 0.5)); }

// 12-bit fractions of the estimates over the leading fraction bits of the operand, times 8.
struct RcpTables {
  uint16_t rcp_[2048];
  uint16_t rsqrtOdd_[1024];
  uint16_t rsqrtEven_[1024];
};
constexpr RcpTables MakeRcpTables() {
  RcpTables t{};
  for (int i = 0; i < 2048; ++i) t.rcp_[i] = Round12Times8(2 / (1 + (i + 0.5) / 2048) - 1);
  for (int i = 0; i < 1024; ++i) {
    const double root = ConstSqrt(1 + (i + 0.5) / 1024);
    t.rsqrtOdd_[i] = Round12Times8(2 / root - 1);
    t.rsqrtEven_[i] = Round12Times8(ConstSqrt(2) / root - 1);
  }
  return t;
}
constexpr RcpTables kRcpTables = MakeRcpTables();
static_assert(kRcpTables.rcp_[0] == 0x7FF0 && kRcpTables.rcp_[1] == 0x7FD0 && kRcpTables.rcp_[2] == 0x7FB0);
static_assert(kRcpTables.rcp_[2047] == 0x0008);
static_assert(kRcpTables.rsqrtOdd_[0] == 0x7FF0 && kRcpTables.rsqrtOdd_[1] == 0x7FD0 &&
              kRcpTables.rsqrtOdd_[2] == 0x7FB0);
static_assert(kRcpTables.rsqrtEven_[0] == 0x34F8 && kRcpTables.rsqrtEven_[1] == 0x34E0 &&
              kRcpTables.rsqrtEven_[2] == 0x34D0);

constexpr uint32_t kF32Sign = 0x80000000u, kF32Quiet = 0x00400000u, kF32Inf = 0x7F800000u;

template <uint32_t (*Estimate)(uint32_t)>
void EachFloatLane(uint64_t scalar) {
  uint8_t* s = Slot(0);
  for (uint32_t i = 0; i < (scalar != 0 ? 1u : 4u); ++i) SetLane(s, i, Estimate(Lane<uint32_t>(s, i)));
}

// ---- Rounding ------------------------------------------------------------------------------

// x, the bits of an IEEE value with kFraction fraction bits and kExponent exponent bits,
// rounded to an integral value in mode without host arithmetic (whatever the host FPCR
// flushes) and without flags; NaNs come back quiet.
template <typename U, int kFraction, int kExponent>
constexpr U RoundBits(U x, uint32_t mode) {
  constexpr U kSign = U(1) << (kFraction + kExponent), kInf = U((U(1) << kExponent) - 1) << kFraction;
  constexpr int kBias = (1 << (kExponent - 1)) - 1;
  constexpr U kOne = U(kBias) << kFraction, kHalf = U(kBias - 1) << kFraction;
  const U sign = x & kSign, magnitude = x & ~kSign;
  if (magnitude > kInf) return x | (U(1) << (kFraction - 1));
  const int e = int(magnitude >> kFraction) - kBias;
  if (e >= kFraction || magnitude == 0) return x;  // already integral, or infinite
  bool up;
  if (e < 0) {
    // Below 1: zero or one of the sign.
    switch (mode) {
      case 0: up = magnitude > kHalf; break;  // one half itself goes to even zero
      case 1: up = sign != 0; break;
      case 2: up = sign == 0; break;
      default: up = false; break;
    }
    return sign | (up ? kOne : 0);
  }
  const U unit = U(1) << (kFraction - e), rest = magnitude & (unit - 1);
  U r = magnitude - rest;
  switch (mode) {
    case 0: up = rest > unit / 2 || (rest == unit / 2 && (r & unit) != 0); break;
    case 1: up = sign != 0 && rest != 0; break;
    case 2: up = sign == 0 && rest != 0; break;
    default: up = false; break;
  }
  if (up) r += unit;  // a carry into the exponent is the next power of two
  return sign | r;
}
static_assert(RoundBits<uint64_t, 52, 11>(0x4004000000000000ull, 2) == 0x4008000000000000ull);  // 2.5 up: 3
static_assert(RoundBits<uint64_t, 52, 11>(0x4004000000000000ull, 0) == 0x4000000000000000ull);  // 2.5: 2
static_assert(RoundBits<uint32_t, 23, 8>(0xBF000000u, 0) == 0x80000000u);                      // -0.5: -0
static_assert(RoundBits<uint32_t, 23, 8>(0xBEFFFFFFu, 1) == 0xBF800000u);                      // down: -1
static_assert(RoundBits<uint32_t, 23, 8>(0x3FFFFFFFu, 2) == 0x40000000u);                      // up: 2

bool Daz() { return (msem_CurrentContext()->mxcsr_ & kMsemMxcsrDaz) != 0; }
uint32_t MxcsrRc() { return uint32_t(msem_CurrentContext()->mxcsr_ >> kMsemMxcsrRcShift) & 3; }

uint64_t RoundLane64(uint64_t x, uint32_t mode, bool daz) {
  if (mode > 3) return 0;
  if (daz && ((x >> 52) & 0x7FF) == 0) x &= 1ull << 63;
  return msem_RoundF64Bits(x, mode);
}

uint32_t RoundLane32(uint32_t x, uint32_t mode, bool daz) {
  if (mode > 3) return 0;
  if (daz && ((x >> 23) & 0xFF) == 0) x &= kF32Sign;
  return RoundBits<uint32_t, 23, 8>(x, mode);
}

void msemx86_RoundPs(uint64_t scalar, uint32_t mode) {
  uint8_t* s = Slot(0);
  const bool daz = Daz();
  for (uint32_t i = 0; i < (scalar != 0 ? 1u : 4u); ++i) SetLane(s, i, RoundLane32(Lane<uint32_t>(s, i), mode, daz));
}

void RoundPd(uint64_t scalar, uint32_t mode) {
  uint8_t* s = Slot(0);
  const bool daz = Daz();
  for (uint32_t i = 0; i < (scalar != 0 ? 1u : 2u); ++i) SetLane(s, i, RoundLane64(Lane<uint64_t>(s, i), mode, daz));
}

// ---- AES --------------------------------------------------------------------------------------

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (; b != 0; b >>= 1) {
    if ((b & 1) != 0) p ^= a;
    a = uint8_t((a << 1) ^ ((a & 0x80) != 0 ? 0x1B : 0));
  }
  return p;
}

}  // namespace

uint32_t msem_RcpF32Bits(uint32_t x) {
  const uint32_t sign = x & kF32Sign, e = (x >> 23) & 0xFF, f = x & 0x7FFFFF;
  if (e == 0) return sign | kF32Inf;
  if (e == 0xFF) return f != 0 ? x | kF32Quiet : sign;
  if (e >= 0xFD) return sign;  // the reciprocal is below the normal range
  return sign | (0xFD - e) << 23 | uint32_t(kRcpTables.rcp_[f >> 12]) << 8;
}

uint32_t msem_RsqrtF32Bits(uint32_t x) {
  const uint32_t sign = x & kF32Sign, e = (x >> 23) & 0xFF, f = x & 0x7FFFFF;
  if (e == 0) return sign | kF32Inf;
  if (e == 0xFF && f != 0) return x | kF32Quiet;
  if (sign != 0) return 0xFFC00000u;
  if (e == 0xFF) return 0;
  const uint32_t exponent = 0xFD - uint32_t(((int32_t(e) - 127) >> 1) + 127);
  const uint16_t* table = (e & 1) != 0 ? kRcpTables.rsqrtOdd_ : kRcpTables.rsqrtEven_;
  return exponent << 23 | uint32_t(table[f >> 13]) << 8;
}

uint64_t msem_RoundF64Bits(uint64_t x, uint32_t mode) { return RoundBits<uint64_t, 52, 11>(x, mode); }

void msemx86_LoadUnalignedFlat(uint64_t address, uint64_t size) {
  __builtin_memcpy(Slot(0), reinterpret_cast<const void*>(address), size / 4 * 4);
}

void msemx86_StoreUnalignedFlat(uint64_t address, uint64_t size) {
  __builtin_memcpy(reinterpret_cast<void*>(address), Slot(0), size / 4 * 4);
}

// Word by word, each checked before it is touched: the words before a failing one are
// already copied.
void msemx86_LoadUnalignedNonflat(uint64_t offset, uint64_t segment, uint64_t size) {
  for (uint64_t k = 0; k < size / 4; ++k)
    __builtin_memcpy(Slot(0) + 4 * k,
                     reinterpret_cast<const void*>(msemx86_SegmentOperand(segment, offset + 4 * k, 4)), 4);
}

void msemx86_StoreUnalignedNonflat(uint64_t offset, uint64_t segment, uint64_t size) {
  for (uint64_t k = 0; k < size / 4; ++k)
    __builtin_memcpy(reinterpret_cast<void*>(msemx86_SegmentOperand(segment, offset + 4 * k, 4)),
                     Slot(0) + 4 * k, 4);
}

void msemx86_Rcp(uint64_t scalar) { EachFloatLane<msem_RcpF32Bits>(scalar); }
void msemx86_Rsqrt(uint64_t scalar) { EachFloatLane<msem_RsqrtF32Bits>(scalar); }

void msemx86_RoundMxcsr32(uint64_t scalar) { msemx86_RoundPs(scalar, MxcsrRc()); }
void msemx86_RoundMxcsr64(uint64_t scalar) { RoundPd(scalar, MxcsrRc()); }
void msemx86_RoundImm32(uint64_t scalar, uint64_t mode) { msemx86_RoundPs(scalar, mode > 3 ? 4 : uint32_t(mode)); }
void msemx86_RoundImm64(uint64_t scalar, uint64_t mode) { RoundPd(scalar, mode > 3 ? 4 : uint32_t(mode)); }

void msemx86_Phminposuw() {
  uint8_t* s = Slot(0);
  uint16_t min = Lane<uint16_t>(s, 0), index = 0;
  for (uint16_t i = 1; i < 8; ++i) {
    const uint16_t v = Lane<uint16_t>(s, i);
    if (v < min) {
      min = v;
      index = i;
    }
  }
  __builtin_memset(s, 0, 16);
  SetLane(s, 0, min);
  SetLane(s, 1, index);
}

void msemx86_Mpsadbw(uint64_t sourceOffset, uint64_t destinationOffset) {
  uint8_t* a = Slot(0);
  const uint8_t* b = Slot(1) + (sourceOffset & 12);
  const uint32_t d = uint32_t(destinationOffset & 4);
  uint16_t sums[8];
  for (uint32_t k = 0; k < 8; ++k) {
    uint32_t sum = 0;
    for (uint32_t j = 0; j < 4; ++j) {
      const int diff = int(a[d + k + j]) - int(b[j]);
      sum += uint32_t(diff < 0 ? -diff : diff);
    }
    sums[k] = uint16_t(sum);
  }
  __builtin_memcpy(a, sums, 16);
}

void msemx86_Clmul(uint64_t selector) {
  const uint64_t a = Lane<uint64_t>(Slot(0), uint32_t(selector & 1));
  const uint64_t b = Lane<uint64_t>(Slot(1), uint32_t((selector >> 1) & 1));
  uint64_t lo = 0, hi = 0;
  for (uint32_t i = 0; i < 64; ++i)
    if (((b >> i) & 1) != 0) {
      lo ^= a << i;
      if (i != 0) hi ^= a >> (64 - i);
    }
  SetLane(Slot(0), 0, lo);
  SetLane(Slot(0), 1, hi);
}

void msemx86_Aesimc() {
  uint8_t* s = Slot(0);
  for (uint32_t c = 0; c < 4; ++c) {
    const uint8_t* col = s + 4 * c;
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    uint8_t out[4];
    out[0] = GfMul(a0, 14) ^ GfMul(a1, 11) ^ GfMul(a2, 13) ^ GfMul(a3, 9);
    out[1] = GfMul(a0, 9) ^ GfMul(a1, 14) ^ GfMul(a2, 11) ^ GfMul(a3, 13);
    out[2] = GfMul(a0, 13) ^ GfMul(a1, 9) ^ GfMul(a2, 14) ^ GfMul(a3, 11);
    out[3] = GfMul(a0, 11) ^ GfMul(a1, 13) ^ GfMul(a2, 9) ^ GfMul(a3, 14);
    __builtin_memcpy(s + 4 * c, out, 4);
  }
}

DBG_GUEST_STATE_DUMP_ENTRY()
