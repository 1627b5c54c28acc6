// Only the routines that take a nonflat operand check it against the segment limit; each
// computes its value first and checks just before the guest memory is touched, so a fault
// leaves the stack as it was.
#include "msem/msem_x87conv.h"

#if defined(__aarch64__)
#include "lkvbase/lkv_mman.h"
#include "tsp/tsp_model.h"
#endif
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_guestmem.h"
#include "msem/msem_segment.h"
#include "msem/msem_x87.h"
#include "msem/msem_x87arith.h"
#include "qlibc/qlibc_numeric.h"

namespace {

constexpr uint64_t kSign = uint64_t(1) << 63;
constexpr uint64_t kIntegerBit = uint64_t(1) << 63;
constexpr uint64_t kFraction = (uint64_t(1) << 52) - 1;

uint64_t Bits(double v) { return __builtin_bit_cast(uint64_t, v); }
double FromBits(uint64_t b) { return __builtin_bit_cast(double, b); }
bool IsNan(double v) { return (Bits(v) & ~kSign) > 0x7ff0000000000000ull; }

// x rounded to an integral value in the rounding mode the host FPCR holds, which follows the
// guest's x87 rounding control while x87 code runs.
double RoundInCurrentMode(double x) {
#if defined(__aarch64__)
  double r;
  asm volatile("frinti %d0, %d1" : "=w"(r) : "w"(x));
  return r;
#else
  return __builtin_nearbyint(x);
#endif
}

uint32_t RoundingControl(const msem_GuestContext* c) { return (c->fcw_ >> kMsemFcwRcShift) & 3; }

// The integer store shared by the 16- and 32-bit forms: max and min are the type's bounds.
// A NaN, an infinity or a result beyond the bounds is invalid: the indefinite, and *invalid
// set.
int64_t NarrowInteger(double x, bool truncate, double max, double min, int64_t indefinite,
                      int64_t (*trunc)(double, int64_t), bool* invalid) {
  if (!IsNan(x)) {
    if ((x < 0 ? -x : x) < max) return truncate ? trunc(x, indefinite) : int64_t(RoundInCurrentMode(x));
    const uint32_t rc = RoundingControl(msem_CurrentContext());
    const double r = qlibc_RoundByMode(truncate ? 3 : int32_t(rc), x);
    if (r >= min && r <= max) return int64_t(r);
  }
  *invalid = true;
  return indefinite;
}

int64_t Trunc32(double x, int64_t indefinite) { return msemx86_TruncToInt32(x, int32_t(indefinite)); }
int64_t Trunc16(double x, int64_t indefinite) { return msemx86_TruncToInt16(x, int16_t(indefinite)); }

// The invalid operation is recorded once the store is done, so that a store that faults
// leaves the status word as it was.
template <typename T>
void StoreNarrow(uint64_t offset, uint64_t segment, bool truncate) {
  constexpr bool k32 = sizeof(T) == 4;
  const double x = msem_X87St(msem_CurrentContext(), 0);
  bool invalid = false;
  const int64_t v = k32 ? NarrowInteger(x, truncate, 2147483647.0, -2147483648.0, kMsemInt32Indefinite, Trunc32,
                                        &invalid)
                        : NarrowInteger(x, truncate, 32767.0, -32768.0, kMsemInt16Indefinite, Trunc16, &invalid);
  msem_StoreGuest<T>(msemx86_SegmentOperand(segment, offset, sizeof(T)), T(v));
  if (invalid) msemx86_RaiseFpuInvalid();
}

void Store64(uint64_t offset, uint64_t segment, bool truncate) {
  msem_GuestContext* c = msem_CurrentContext();
  const uint32_t phys = msem_X87Phys(c, 0);
  const double x = msem_X87St(c, 0);
  const int64_t shadow = int64_t(c->x87_int_shadow_[phys]);
  int64_t v = kMsemInt64Indefinite;
  bool invalid = false;
  if (Bits(double(shadow)) == Bits(x)) {
    v = shadow;
  } else if (IsNan(x)) {
    invalid = true;
  } else if ((x < 0 ? -x : x) < 2147483647.0) {
    v = truncate ? int64_t(int32_t(x)) : int64_t(int32_t(RoundInCurrentMode(x)));
  } else {
    // Integral already, so the conversion is exact.
    const double r = qlibc_RoundByMode(truncate ? 3 : int32_t(RoundingControl(c)), x);
    if (r < -9223372036854775808.0 || r >= 9223372036854775808.0)
      invalid = true;
    else
      v = int64_t(r);
  }
  msem_StoreGuest<int64_t>(msemx86_SegmentOperand(segment, offset, 8), v);
  c->x87_int_shadow_[phys] = 0;
  if (invalid) msemx86_RaiseFpuInvalid();
}

// Magnitude of x truncated, or ~0 when it needs more than max_k + 1 bits.
uint64_t TruncatedMagnitude(double x, int32_t max_k) {
  const uint64_t b = Bits(x) & ~kSign;
  const int32_t e = int32_t(b >> 52);
  if (e == 0) return 0;  // zero or subnormal: |x| < 1
  const int32_t k = e - 1023;
  if (k < 0) return 0;
  if (k > max_k) return ~uint64_t(0);
  const uint64_t m = (b & kFraction) | (uint64_t(1) << 52);
  return k > 52 ? m << (k - 52) : m >> (52 - k);
}

template <typename T>
T TruncTo(double x, T indefinite, int32_t max_k) {
  const uint64_t m = TruncatedMagnitude(x, max_k);
  if (m == ~uint64_t(0)) return indefinite;
  return T((Bits(x) & kSign) ? -int64_t(m) : int64_t(m));
}

}  // namespace

int64_t msemx86_TruncToInt64(double x, int64_t indefinite) { return TruncTo<int64_t>(x, indefinite, 62); }
int32_t msemx86_TruncToInt32(double x, int32_t indefinite) { return TruncTo<int32_t>(x, indefinite, 30); }
int16_t msemx86_TruncToInt16(double x, int16_t indefinite) { return TruncTo<int16_t>(x, indefinite, 14); }

msem_Ext80 msemx86_DoubleToExt80(double x) {
  const uint64_t b = Bits(x);
  const uint16_t sign = uint16_t((b >> 48) & 0x8000);
  const uint32_t e = uint32_t(b >> 52) & 0x7ff;
  const uint64_t f = b & kFraction;
  if (e == 0 && f == 0) return {0, sign};
  if (e == 0x7ff) return {(f << 11) | kIntegerBit, uint16_t(sign | 0x7fff)};
  if (e != 0) return {(f << 11) | kIntegerBit, uint16_t(sign | (e + 0x3c00))};
  // A subnormal double is a normal extended real.
  const int32_t z = __builtin_clzll(f);
  return {f << z, uint16_t(sign | (0x3c0c - z))};
}

double msemx86_Ext80ToDouble(msem_Ext80 v) {
  const uint64_t sign = uint64_t(v.sign_exponent_ & 0x8000) << 48;
  const uint32_t e = v.sign_exponent_ & 0x7fff;
  const uint64_t fraction = (v.significand_ >> 11) & kFraction;
  if (e < 0x3bcd) return FromBits(sign);
  if (e == 0x7fff) {
    if (fraction == 0 && (v.significand_ & ~kIntegerBit) != 0) return FromBits(sign | 0x7ff8000000000000ull);
    return FromBits(sign | 0x7ff0000000000000ull | fraction);
  }
  if (e > 0x43fe) {
    if (e == 0x7ffe && v.significand_ == ~uint64_t(0)) return FromBits(sign | 0x7fefffffffffffffull);
    return FromBits(sign | 0x7ff0000000000000ull);
  }
  if (e > 0x3c00) return FromBits(sign | (uint64_t(e - 0x3c00) << 52) | fraction);
  return FromBits(sign | (((v.significand_ >> 11) >> (0x3c01 - e)) & kFraction));
}

void msemx86_PutExt80(uint8_t* at, double x) {
  const msem_Ext80 v = msemx86_DoubleToExt80(x);
  __builtin_memcpy(at, &v.significand_, 8);
  __builtin_memcpy(at + 8, &v.sign_exponent_, 2);
}

double msemx86_GetExt80(const uint8_t* at) {
  msem_Ext80 v;
  __builtin_memcpy(&v.significand_, at, 8);
  __builtin_memcpy(&v.sign_exponent_, at + 8, 2);
  return msemx86_Ext80ToDouble(v);
}

void msemx86_Fstore80(uint64_t address) {
  double x;
  __builtin_memcpy(&x, msem_CurrentContext()->mcall_scratch_, 8);
  const msem_Ext80 v = msemx86_DoubleToExt80(x);
  // x86 writes nothing of a store that faults: where the ten bytes cross into a page the
  // guest cannot write, the first byte there is stored first, which faults at the address
  // the kernel reports before any byte of the page before it is written. (The runtime's
  // view of the guest's mappings: in the AArch64 build only.)
#if defined(__aarch64__)
  if ((address & 4095) > 4096 - 10) {
    tsp_AcquireLock(gLkvGuestMman.lock_, __FILE__, __LINE__);
    const uint32_t writable = gLkvGuestMman.getAccessibleLength(address, address + 9, LKV_PROT_WRITE);
    tsp_ReleaseLock(gLkvGuestMman.lock_);
    if (writable < 10) {
      uint8_t bytes[10];
      msemx86_PutExt80(bytes, x);
      msem_StoreGuest<uint8_t>(address + writable, bytes[writable]);
    }
  }
#endif
  msem_StoreGuest<uint64_t>(address, v.significand_);
  msem_StoreGuest<uint16_t>(address + 8, v.sign_exponent_);
}

void msemx86_Fload80(uint64_t address) {
  const msem_Ext80 v = {msem_LoadGuest<uint64_t>(address), msem_LoadGuest<uint16_t>(address + 8)};
  const double x = msemx86_Ext80ToDouble(v);
  __builtin_memcpy(msem_CurrentContext()->mcall_scratch_, &x, 8);
}

void msemx86_Fild64(uint64_t offset, uint64_t segment) {
  const int64_t v = msem_LoadGuest<int64_t>(msemx86_SegmentOperand(segment, offset, 8));
  msem_GuestContext* c = msem_CurrentContext();
  msem_X87Push(c, double(v));
  c->x87_int_shadow_[msem_X87Phys(c, 0)] = uint64_t(v);
}

void msemx86_Fist16(uint64_t offset, uint64_t segment) { StoreNarrow<int16_t>(offset, segment, false); }
void msemx86_Fist32(uint64_t offset, uint64_t segment) { StoreNarrow<int32_t>(offset, segment, false); }
void msemx86_Fist64(uint64_t offset, uint64_t segment) { Store64(offset, segment, false); }
void msemx86_Fistt16(uint64_t offset, uint64_t segment) { StoreNarrow<int16_t>(offset, segment, true); }
void msemx86_Fistt32(uint64_t offset, uint64_t segment) { StoreNarrow<int32_t>(offset, segment, true); }
void msemx86_Fistt64(uint64_t offset, uint64_t segment) { Store64(offset, segment, true); }

void msemx86_Fbld(uint64_t offset, uint64_t segment) {
  const uint8_t* bcd = reinterpret_cast<const uint8_t*>(msemx86_SegmentOperand(segment, offset, 10));
  // Nibbles above 9 count with their value: the CPU's result for them is undefined.
  uint64_t v = 0;
  for (int i = 8; i >= 0; --i) {
    v = v * 10 + (bcd[i] >> 4);
    v = v * 10 + (bcd[i] & 15);
  }
  // The signed value is converted, so that rounding toward an infinity rounds the way the
  // CPU does for negative numbers too (18 digits, even of nibbles up to 15, fit in 63 bits).
  const bool negative = (bcd[9] & 0x80) != 0;
  double d = double(negative ? -int64_t(v) : int64_t(v));
  if (v == 0 && negative) d = -0.0;
  msem_X87Push(msem_CurrentContext(), d);
}

void msemx86_Fbstp(uint64_t offset, uint64_t segment) {
  msem_GuestContext* c = msem_CurrentContext();
  const double x = msem_X87St(c, 0);
  const bool finite = (Bits(x) & ~kSign) < 0x7ff0000000000000ull;
  uint8_t image[10] = {};
  if (!finite || x <= -1e18 || x >= 1e18) {
    msemx86_RaiseFpuInvalid();
    image[7] = 0xc0;
    image[8] = image[9] = 0xff;
  } else {
    const double r = qlibc_RoundByMode(int32_t(RoundingControl(c)), x);
    uint64_t u = uint64_t(r < 0 ? -r : r);
    // The sign follows x's sign bit, not the rounded value: -0.4 and -0.0 store -0.
    image[9] = (Bits(x) & kSign) != 0 ? 0x80 : 0;
    for (int i = 0; i < 9; ++i) {
      image[i] = uint8_t((u % 10) | ((u / 10 % 10) << 4));
      u /= 100;
    }
  }
  __builtin_memcpy(reinterpret_cast<void*>(msemx86_SegmentOperand(segment, offset, 10)), image, 10);
  msem_X87Pop(c);
}

DBG_GUEST_STATE_DUMP_ENTRY()
