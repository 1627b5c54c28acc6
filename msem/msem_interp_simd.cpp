// What the interpreter does for the packed SIMD opers: lane by lane in ordinary integer and
// floating-point arithmetic over 16-byte values (V slots or guest XMM registers).
#include "lkvbase/lkv_mman.h"
#include "msem/msem_dumpentry.h"
#include "tsp/tsp_model.h"
#include "msem/msem_interp.h"
#include "msem/msem_hostfp.h"
#include "msem/msem_interp_fp.h"
#include "msem/msem_sse.h"
#include "qlibc/qlibc_numeric.h"
#include "qlog/qlog.h"

namespace {

constexpr uint64_t Mask(uint32_t bits) { return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1; }

uint64_t SignExtend(uint64_t x, uint32_t bits) {
  return bits >= 64 ? x : uint64_t(int64_t(x << (64 - bits)) >> (64 - bits));
}

struct Vec {
  uint8_t b_[16];

  uint64_t lane(uint32_t bytes, uint32_t i) const {
    uint64_t x = 0;
    if ((i + 1) * bytes <= 16) __builtin_memcpy(&x, b_ + i * bytes, bytes > 8 ? 8 : bytes);
    return x;
  }
  void set(uint32_t bytes, uint32_t i, uint64_t x) {
    if ((i + 1) * bytes <= 16) __builtin_memcpy(b_ + i * bytes, &x, bytes > 8 ? 8 : bytes);
  }
  template <typename F>
  F flane(uint32_t i) const {
    F v;
    __builtin_memcpy(&v, b_ + i * sizeof(F), sizeof(F));
    return v;
  }
  template <typename F>
  void fset(uint32_t i, F v) {
    __builtin_memcpy(b_ + i * sizeof(F), &v, sizeof(F));
  }
};

// The format word as the opers read it.
struct Format {
  uint16_t bits_;
  uint32_t vecBytes() const { return (bits_ & 7) > 4 ? 16 : 1u << (bits_ & 7); }
  uint32_t e() const { return (bits_ >> 3) & 7; }
  uint32_t laneBytes() const { return e() > 4 ? 16 : 1u << e(); }
  uint32_t lanes() const { return laneBytes() > vecBytes() ? 0 : vecBytes() / laneBytes(); }
  bool isFloat() const { return (bits_ >> 6) & 1; }
  bool scalar() const { return (bits_ >> 7) & 1; }
  uint32_t selector() const { return (bits_ >> 8) & 15; }
  uint32_t saturate() const { return (bits_ >> 12) & 3; }
  uint32_t accessBytes() const { return 1u << ((bits_ >> 12) & 7); }
  bool isSigned() const { return (bits_ >> 13) & 1; }
  bool bit14() const { return (bits_ >> 14) & 1; }
  bool bit15() const { return (bits_ >> 15) & 1; }
  // Lanes a computing oper fills: one for a scalar form.
  uint32_t computed() const { return scalar() && lanes() != 0 ? 1 : lanes(); }
};

Vec Read(const msem_InterpState* s, qir_Arg a) {
  const msem_InterpSlot v = msem_InterpReadArg128(s, a);
  Vec r;
  __builtin_memcpy(r.b_, &v, 16);
  return r;
}

bool Present(qir_Arg a) { return qir_ArgKindOf(a) != QIR_ARG_NONE; }
bool Immediate(qir_Arg a) { return qir_ArgKindOf(a) == QIR_ARG_S || qir_ArgKindOf(a) == QIR_ARG_L; }

Vec Zero() { return Vec{}; }

void Write(msem_InterpState* s, qir_Arg r, const Vec& v) {
  uint64_t lo, hi;
  __builtin_memcpy(&lo, v.b_, 8);
  __builtin_memcpy(&hi, v.b_ + 8, 8);
  msem_InterpWriteRes128(s, r, lo, hi);
}

// The bytes of a packed access that fall in the 16-byte register from byte `at` on.
uint32_t Span(uint32_t size, uint32_t at) { return at >= 16 ? 0 : size < 16 - at ? size : 16 - at; }

// Guest bytes that lie in one page are accessed 8, 4, 2 or 1 at a time rather than byte by
// byte: the page lets all of them through or faults at the first, as the byte loop does.
// Bytes that run into the next page keep the byte loop, whose stores before a fault in the
// second page have happened.
constexpr uint64_t kGuestPage = 4096;
bool InOnePage(uint64_t addr, uint32_t n) { return n != 0 && (addr & (kGuestPage - 1)) + n <= kGuestPage; }
uint32_t Piece(uint32_t left) { return left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1; }

[[noreturn]] void Stop(int line, const char* text) { zor_Error(kMsemInterpSource, line, "%s", text); }

[[noreturn]] void Refuse(uint16_t op) {
  zor_Error(kMsemInterpSource, __LINE__, "Can't interp packed SIMD QIR instruction %s\n", kQirOperDescs[op].name_);
}

// The current rounding mode in the x86 encoding (0 nearest, 1 down, 2 up, 3 toward zero).
int32_t CurrentRounding() {
  uint64_t fpcr = 0;
#if defined(__aarch64__)
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
#endif
  static constexpr int32_t kFromHost[4] = {0, 2, 1, 3};  // RN RP RM RZ
  return kFromHost[(fpcr >> 22) & 3];
}

// ---- Integer lanes ----------------------------------------------------------------------------

// a + b or a - b on lanes of `bytes`, wrapping or saturating.
uint64_t AddLane(uint64_t a, uint64_t b, uint32_t bytes, uint32_t saturate, bool subtract, const char* who) {
  const uint32_t bits = 8 * bytes;
  if (saturate == 3) zor_Error(kMsemInterpSource, __LINE__, "%s fmt.getSaturate(): invalid value %d\n", who, 3);
  if (saturate == 0) return (subtract ? a - b : a + b) & Mask(bits);
  if (bytes == 8)
    Stop(__LINE__, saturate == 1 ? "SIMD_OP_SATURATING_SINT2: isSize64Bit()\n" : "SIMD_OP_SATURATING_INT2: isSize64Bit()\n");
  if (saturate == 1) {
    const int64_t x = int64_t(SignExtend(a, bits)), y = int64_t(SignExtend(b, bits));
    int64_t r = subtract ? x - y : x + y;
    const int64_t hi = int64_t(Mask(bits - 1)), lo = -hi - 1;
    r = r > hi ? hi : r < lo ? lo : r;
    return uint64_t(r) & Mask(bits);
  }
  const int64_t x = int64_t(a & Mask(bits)), y = int64_t(b & Mask(bits));
  int64_t r = subtract ? x - y : x + y;
  r = r < 0 ? 0 : r > int64_t(Mask(bits)) ? int64_t(Mask(bits)) : r;
  return uint64_t(r);
}

int64_t Signed(uint64_t x, uint32_t bytes) { return int64_t(SignExtend(x, 8 * bytes)); }

// ---- Float lanes ------------------------------------------------------------------------------

// Quiets a signalling NaN. Other values pass unchanged: subtracting 0.0 from them would
// turn +0.0 into -0.0 when rounding toward minus infinity, and flush denormals.
template <typename F>
F SubZero(F x) {
  if (!msem_InterpIsNan(x)) return x;
  volatile F zero = 0;
  return x - zero;
}

// The operand x86's min and max return, as DAZ reads it: a denormal is the zero of its sign.
// The host flushes it in the compare with zero exactly when the guest's DAZ is set.
template <typename F>
F DazZero(F x) {
  volatile F zero = 0;
  if (!(x == zero)) return x;
  return __builtin_signbit(x) ? -F(0) : F(0);
}

// Whether either of x86's min or max operands is a NaN, which makes the result the second
// operand; it raises invalid for a quiet NaN too, as the translated code's ordered compare
// does.
template <typename F>
bool X86MinMaxNanFlags(F a, F b) {
  if (!msem_InterpIsNan(a) && !msem_InterpIsNan(b)) return false;
  msem_WriteHostFpsr(msem_ReadHostFpsr() | kMsemFpsrIoc);
  return true;
}

template <typename F>
F FloatLane(uint16_t op, const Format& f, F a, F b) {
  switch (op) {
    case QIR_PADD: return a + b;
    case QIR_PSUB: return a - b;
    case QIR_PMUL: return a * b;
    case QIR_PDIV: return a / b;
    case QIR_PABSDIFF: {
      F d = a - b;
      return d < 0 || (d == 0 && __builtin_signbit(d)) ? -d : d;
    }
    case QIR_PSQRT: return F(msem_InterpSqrt(double(a)));
    case QIR_PMIN:
      if (f.bit15()) return X86MinMaxNanFlags(a, b) ? (msem_InterpIsNan(b) ? b : DazZero(b)) : DazZero(a < b ? a : b);
      return SubZero(a < b ? a : b);
    case QIR_PMAX:
      if (f.bit15()) return X86MinMaxNanFlags(a, b) ? (msem_InterpIsNan(b) ? b : DazZero(b)) : DazZero(a > b ? a : b);
      return SubZero(a > b ? a : b);
    default: return a;
  }
}

// x86's NaN result of an arithmetic lane where the host, lacking FEAT_AFP (FPCR.AH), follows
// its own rules: the first operand quieted when it is a NaN, else the second, else the
// negative default NaN. `unary` opers have no second operand.
template <typename F>
F X86NanLane(F a, F b, F host, bool unary) {
  if (!msem_InterpIsNan(host)) return host;
  if (msem_InterpIsNan(a)) return SubZero(a);
  if (!unary && msem_InterpIsNan(b)) return host;
  return __builtin_signbit(host) ? host : -host;
}

// The opers whose NaN results the translation makes x86's on every host; both routes agree.
bool X86NanOper(uint16_t op) {
  return op == QIR_PADD || op == QIR_PSUB || op == QIR_PMUL || op == QIR_PDIV || op == QIR_PSQRT ||
         op == QIR_PADDSUB;
}

// The float forms of the lane arithmetic: from the result register, lane 0 only when scalar.
template <typename F>
Vec FloatArith(uint16_t op, const Format& f, const Vec& a, const Vec& b, Vec r) {
  const bool x86Nans = X86NanOper(op) && !msem_HostHasAfp();
  for (uint32_t i = 0; i < f.computed(); ++i) {
    const F x = a.flane<F>(i), y = b.flane<F>(i);
    F v;
    if (op == QIR_PADDSUB)
      v = (i & 1) ? x + y : x - y;
    else
      v = FloatLane<F>(op, f, x, y);
    if (x86Nans) v = X86NanLane<F>(x, y, v, op == QIR_PSQRT);
    r.fset<F>(i, v);
  }
  return r;
}

// Float lanes whose sign bit is cleared or inverted (pabs, pneg).
Vec SignBits(const Format& f, const Vec& a, bool invert) {
  Vec r = a;
  const uint32_t n = f.laneBytes();
  for (uint32_t i = 0; i < f.computed(); ++i) {
    const uint64_t sign = uint64_t(1) << (8 * n - 1);
    const uint64_t x = a.lane(n, i);
    r.set(n, i, invert ? x ^ sign : x & ~sign);
  }
  return r;
}

template <typename F>
bool FloatCompare(uint32_t kind, F a, F b) {
  const bool unordered = msem_InterpIsNan(a) || msem_InterpIsNan(b);
  switch (kind) {
    case 0: return !unordered && a == b;
    case 1: return !unordered && a > b;
    case 2: return !unordered && a >= b;
    case 3: return !unordered && a < b;
    case 4: return !unordered && a <= b;
    case 5: return !unordered;
    case 6: return unordered || a != b;
    case 7: return unordered || !(a < b);
    case 8: return unordered || !(a <= b);
    case 9: return unordered;
    default: Stop(__LINE__, "Invalid fmt.getCompare()");
  }
}

bool IntCompare(uint32_t kind, uint64_t a, uint64_t b, uint32_t bytes, bool isSigned) {
  const int64_t sa = Signed(a, bytes), sb = Signed(b, bytes);
  auto gt = [&] { return isSigned ? sa > sb : a > b; };
  auto lt = [&] { return isSigned ? sa < sb : a < b; };
  switch (kind) {
    case 0: return a == b;
    case 1: case 8: return gt();
    case 2: case 7: return !lt();
    case 3: return lt();
    case 4: return !gt();
    case 6: return a != b;
    default: Stop(__LINE__, "Invalid fmt.getCompare()");
  }
}

// A signalling NaN in either operand raises invalid, as the host's compare does.
template <typename F>
uint32_t CompareWord(F a, F b) {
  msem_InterpQuietCompareFlags(a, b);
  if (msem_InterpIsNan(a) || msem_InterpIsNan(b)) return 0x89;
  if (a == b) return 0x01;
  return a < b ? 0x48 : 0x50;
}

// ---- Conversions --------------------------------------------------------------------------

// A float (as double) to an integer of `bytes`: x86 indefinite or saturating.
uint64_t FloatToInt(double d, bool single, uint32_t bytes, bool isSigned, bool indefinite, bool truncate) {
  const uint32_t bits = 8 * bytes;
  if (indefinite) {
    if (single) d = double(SubZero(float(d)));
    // x86 raises invalid alone for NaN and a value beyond the range, precision for an
    // inexact one in range.
    const uint64_t fpsr = msem_ReadHostFpsr();
    const double r = qlibc_RoundByMode(truncate ? 3 : CurrentRounding(), d);
    const double lim = bits == 32 ? 2147483648.0 : 9223372036854775808.0;
    const bool invalid = msem_InterpIsNan(r) || r >= lim || r < -lim;
    msem_WriteHostFpsr(fpsr | (invalid ? kMsemFpsrIoc : r != d ? kMsemFpsrIxc : 0));
    if (invalid) return uint64_t(1) << (bits - 1);
    return uint64_t(int64_t(r)) & Mask(bits);
  }
  if (msem_InterpIsNan(d)) return 0;
  const double r = qlibc_RoundByMode(truncate ? 3 : CurrentRounding(), d);
  if (isSigned) {
    const double lim = bits == 32 ? 2147483648.0 : 9223372036854775808.0;
    if (r >= lim) return Mask(bits - 1);
    if (r < -lim) return uint64_t(1) << (bits - 1);
    return uint64_t(int64_t(r)) & Mask(bits);
  }
  const double lim = bits == 32 ? 4294967296.0 : 18446744073709551616.0;
  if (r >= lim) return Mask(bits);
  if (r <= 0) return 0;
  return uint64_t(r);
}

void Convert(msem_InterpState* s, const qir_Oper* o, const Format& f) {
  const uint64_t g = msem_InterpReadArg64(s, o->op2_);
  const uint32_t vd = 1u << (g & 7), ed = 1u << ((g >> 5) & 7);
  const uint32_t es = f.laneBytes(), vs = f.vecBytes();
  const bool fromFloat = f.isFloat(), toFloat = !fromFloat || ((g >> 10) & 1);
  const uint32_t srcLanes = f.lanes(), dstLanes = ed > vd ? 0 : vd / ed;
  const uint32_t lanes = f.scalar() ? 1 : (srcLanes < dstLanes ? srcLanes : dstLanes);
  if (fromFloat && !toFloat && f.bit14() && !f.isSigned())
    Stop(__LINE__, "ZOR: assertion \"fmt.isSigned()\" failed.\nonly signed");
  const Vec a = Read(s, o->op1_);
  Vec r = Zero();
  if (f.scalar() || (srcLanes < dstLanes && vd == 16 && vs != 16)) r = Read(s, o->res_);
  for (uint32_t i = 0; i < lanes; ++i) {
    const uint64_t x = a.lane(es, i);
    if (!fromFloat) {
      const bool sgn = f.isSigned();
      if (ed == 8) {
        const double v = es == 8 ? (sgn ? double(int64_t(x)) : double(x)) : (sgn ? double(int32_t(x)) : double(uint32_t(x)));
        r.fset<double>(i, v);
      } else {
        const float v = es == 8 ? (sgn ? float(int64_t(x)) : float(x)) : (sgn ? float(int32_t(x)) : float(uint32_t(x)));
        r.fset<float>(i, v);
      }
      continue;
    }
    const double d = es == 8 ? a.flane<double>(i) : double(a.flane<float>(i));
    if (toFloat) {
      if (ed == 8)
        r.fset<double>(i, d);
      else
        r.fset<float>(i, es == 8 ? float(a.flane<double>(i)) : a.flane<float>(i));
      continue;
    }
    r.set(ed, i, FloatToInt(d, es == 4, ed, f.isSigned(), f.bit14(), f.bit15()));
  }
  Write(s, o->res_, r);
}

void Round(msem_InterpState* s, const qir_Oper* o, const Format& f) {
  if (!f.isFloat()) Stop(__LINE__, "QIR_PROUND: invalid fmt.getPackType()\n");
  int32_t mode;
  switch (f.selector() & 7) {
    case 0: mode = 0; break;
    case 2: mode = 1; break;
    case 3: mode = 2; break;
    case 4: mode = 3; break;
    case 5: mode = CurrentRounding(); break;
    default: Stop(__LINE__, "QIR_PROUND: invalid fmt.getRoundingMode()\n");
  }
  const Vec a = Read(s, o->op1_);
  Vec r = Read(s, o->res_);
  // The rounding raises the invalid flag for a signalling NaN and, only when the format asks
  // for it, the precision flag for a result that differs from its operand; the arithmetic
  // the rounding is made of may raise others (a subnormal's conversion is inexact), which
  // the instruction does not.
  const uint64_t fpsr = msem_ReadHostFpsr();
  bool inexact = false;
  for (uint32_t i = 0; i < f.computed(); ++i) {
    // A NaN comes out quiet, as from the rounding instructions of both architectures.
    if (f.laneBytes() == 8) {
      const double x = a.flane<double>(i);
      const double y = msem_InterpIsNan(x) ? x + x : qlibc_RoundByMode(mode, x);
      inexact |= !msem_InterpIsNan(x) && y != x;
      r.fset<double>(i, y);
    } else {
      const float x = a.flane<float>(i);
      const float y = float(qlibc_RoundByMode(mode, double(x)));
      inexact |= !msem_InterpIsNan(x) && y != x;
      r.fset<float>(i, y);
    }
  }
  msem_WriteHostFpsr(fpsr | (msem_ReadHostFpsr() & kMsemFpsrIoc) | (inexact && f.bit15() ? kMsemFpsrIxc : 0));
  Write(s, o->res_, r);
}

// ---- Shifts -------------------------------------------------------------------------------

Vec Shift(msem_InterpState* s, const qir_Oper* o, const Format& f) {
  const uint32_t kind = f.selector();
  const Vec a = Read(s, o->op1_);
  const bool imm = Immediate(o->op2_);
  uint64_t count = imm ? msem_InterpReadArg64(s, o->op2_) & 0xff : Read(s, o->op2_).lane(8, 0);
  if (!imm && count > 127) count = 127;
  Vec r = Zero();
  if (f.e() == 4 && imm) {
    if (kind > 1) Stop(__LINE__, "fmt.getPackSize().isSize128Bit(); invalid fmt.getShift()\n");
    unsigned __int128 x;
    __builtin_memcpy(&x, a.b_, 16);
    x = count >= 128 ? 0 : kind == 0 ? x << count : x >> count;
    __builtin_memcpy(r.b_, &x, 16);
    return r;
  }
  if (kind > 2) Stop(__LINE__, "invalid fmt.getShift()\n");
  const uint32_t n = f.laneBytes(), bits = 8 * n;
  for (uint32_t i = 0; i < f.lanes(); ++i) {
    const uint64_t x = a.lane(n, i);
    uint64_t v;
    if (kind == 2)
      v = uint64_t(Signed(x, n) >> (count < bits ? count : bits - 1));
    else if (count >= bits)
      v = 0;
    else
      v = kind == 0 ? x << count : x >> count;
    r.set(n, i, v & Mask(bits));
  }
  return r;
}

// ---- Multiplies ---------------------------------------------------------------------------

Vec Multiply(msem_InterpState* s, const qir_Oper* o, const Format& f) {
  if (Present(o->op3_)) Stop(__LINE__, "ZOR: assertion \"oper_p->getArg3().isEmpty()\" failed.\narg3 must be empty");
  const Vec a = Read(s, o->op1_), b = Read(s, o->op2_);
  if (f.isFloat()) {
    const Vec r = Read(s, o->res_);
    return f.laneBytes() == 8 ? FloatArith<double>(QIR_PMUL, f, a, b, r) : FloatArith<float>(QIR_PMUL, f, a, b, r);
  }
  const uint32_t type = f.selector() & 7, n = f.laneBytes(), bits = 8 * n;
  if (type >= 6) zor_Error(kMsemInterpSource, __LINE__, "Invaild fmt.getPMulType(): %d\n", int(type));
  if ((type == 1 || type == 4 || type == 5) && n == 8)
    Stop(__LINE__, "ZOR: assertion \"!fmt.getPackSize().isSize64Bit()\" failed.\nInvalid pack size");
  const bool sgn = f.isSigned();
  auto ext = [&](uint64_t x, uint32_t width) { return sgn ? SignExtend(x & Mask(width), width) : x & Mask(width); };
  Vec r = Zero();
  const uint32_t lanes = f.computed();
  if (type == 4 || type == 5) {
    const uint32_t half = f.lanes() / 2, from = type == 5 ? half : 0;
    for (uint32_t i = 0; i < half; ++i)
      r.set(2 * n, i, ext(a.lane(n, from + i), bits) * ext(b.lane(n, from + i), bits));
    return r;
  }
  for (uint32_t i = 0; i < lanes; ++i) {
    const uint64_t x = a.lane(n, i), y = b.lane(n, i);
    uint64_t v;
    switch (type) {
      case 0: v = x * y; break;
      case 1: v = (ext(x, bits) * ext(y, bits)) >> bits; break;
      case 2: v = ext(x, bits / 2) * ext(y, bits / 2); break;
      default: v = ext(x >> (bits / 2), bits / 2) * ext(y >> (bits / 2), bits / 2); break;
    }
    r.set(n, i, v & Mask(bits));
  }
  return r;
}

// ---- Lane rearrangements ----------------------------------------------------------------------

Vec Pack(const Format& f, const Vec& a, const Vec& b) {
  const uint32_t n = f.laneBytes(), h = n / 2, lanes = f.lanes();
  if (n == 1) Stop(__LINE__, "QIR_PACK: invalid size\n");
  if (f.saturate() == 2) Stop(__LINE__, "QIR_PACK: invalid saturate\n");
  Vec r = Zero();
  for (uint32_t i = 0; i < 2 * lanes; ++i) {
    const uint64_t x = i < lanes ? a.lane(n, i) : b.lane(n, i - lanes);
    uint64_t v;
    if (f.saturate() == 0) {
      v = (f.selector() & 1) ? x >> (8 * h) : x;
    } else {
      const int64_t sx = Signed(x, n);
      const int64_t hi = f.saturate() == 1 ? int64_t(Mask(8 * h - 1)) : int64_t(Mask(8 * h));
      const int64_t lo = f.saturate() == 1 ? -hi - 1 : 0;
      v = uint64_t(sx > hi ? hi : sx < lo ? lo : sx);
    }
    r.set(h, i, v & Mask(8 * h));
  }
  return r;
}

Vec Extend(const Format& f, const Vec& a) {
  const uint32_t n = f.laneBytes(), half = f.lanes() / 2, from = (f.selector() & 1) ? half : 0;
  if (n == 8) Stop(__LINE__, f.isSigned() ? "QIR_PEXTEND signed: isSize64Bit()" : "QIR_PEXTEND unsigned: isSize64Bit()");
  Vec r = Zero();
  for (uint32_t i = 0; i < half; ++i) {
    const uint64_t x = a.lane(n, from + i);
    r.set(2 * n, i, f.isSigned() ? SignExtend(x, 8 * n) : x);
  }
  return r;
}

// One float lane of the horizontal add or subtract, with x86's NaN where the host's rules
// differ, as the translation gives it.
template <typename F>
F HorizontalLane(bool sub, F x, F y) {
  const F v = sub ? x - y : x + y;
  return msem_HostHasAfp() ? v : X86NanLane<F>(x, y, v, false);
}

// The horizontal add and subtract: pairs of a, then pairs of b.
Vec Horizontal(uint16_t op, const Format& f, const Vec& a, const Vec& b) {
  const uint32_t n = f.laneBytes(), lanes = f.lanes(), half = lanes / 2;
  const bool sub = op == QIR_PHSUB;
  Vec r = Zero();
  for (uint32_t k = 0; k < lanes; ++k) {
    const Vec& src = k < half ? a : b;
    const uint32_t p = 2 * (k < half ? k : k - half);
    if (f.isFloat()) {
      if (n == 8)
        r.fset<double>(k, HorizontalLane(sub, src.flane<double>(p), src.flane<double>(p + 1)));
      else
        r.fset<float>(k, HorizontalLane(sub, src.flane<float>(p), src.flane<float>(p + 1)));
    } else {
      r.set(n, k, AddLane(src.lane(n, p), src.lane(n, p + 1), n, f.saturate(), sub, sub ? "QIR_PHSUB" : "QIR_PHADD"));
    }
  }
  return r;
}

}  // namespace

void msem_InterpretSimd(msem_InterpState* s, const qir_Oper* o) {
  const uint16_t op = o->opcode_;
  const Format f{o->extra_};
  const uint32_t n = f.laneBytes();
  switch (op) {
    case QIR_SMOV: {
      const uint32_t mode = (o->extra_ >> 6) & 3, lane = f.selector();
      if (mode == 1) {
        msem_InterpWriteRes64(s, o->res_, Read(s, o->op1_).lane(n, lane));
        return;
      }
      // Without a second operand the result register keeps its other lanes.
      Vec r = Read(s, Present(o->op2_) ? o->op2_ : o->res_);
      if (mode == 0) {
        const uint64_t v = msem_InterpReadArg64(s, o->op1_);
        // The broadcast fills the result side's vector (bits 12-14; 16 bytes when 0).
        const uint32_t side = (o->extra_ >> 12) & 7, bytes = side == 0 || side > 4 ? 16 : 1u << side;
        if (f.bit15())
          for (uint32_t i = 0; i < bytes / n; ++i) r.set(n, i, v);
        else
          r.set(n, lane, v);
      } else if (mode == 2) {
        r.set(n, 0, Read(s, o->op1_).lane(n, lane));
      } else {
        r.set(n, lane, Read(s, o->op1_).lane(n, 0));
      }
      Write(s, o->res_, r);
      return;
    }
    case QIR_IMOV: {
      Vec r = Zero();
      if (f.e() != 4) {
        const uint64_t v = msem_InterpReadArg64(s, o->op1_);
        for (uint32_t i = 0; i < f.lanes(); ++i) r.set(n, i, v);
      }
      Write(s, o->res_, r);
      return;
    }
    case QIR_PLOAD: case QIR_PLOADH: {
      const uint64_t addr = msem_InterpReadArg64(s, o->op1_);
      const uint32_t size = f.accessBytes(), at = f.selector() * size;
      Vec r = f.bit15() ? Zero() : Read(s, o->res_);
      if (op == QIR_PLOAD && InOnePage(addr, Span(size, at))) {
        for (uint32_t i = 0, n = Span(size, at); i < n;) {
          const uint32_t piece = Piece(n - i);
          const uint64_t v = msem_InterpGuestLoad(o, addr + i, piece);
          __builtin_memcpy(r.b_ + at + i, &v, piece);
          i += piece;
        }
      } else {
        for (uint32_t i = 0; i < size && at + i < 16; ++i)
          r.b_[at + i] = uint8_t(op == QIR_PLOAD ? msem_InterpGuestLoad8(o, addr + i) : msem_InterpHostLoad(addr + i, 1));
      }
      Write(s, o->res_, r);
      return;
    }
    case QIR_PSTORE: case QIR_PSTOREH: {
      const uint64_t addr = msem_InterpReadArg64(s, o->op1_);
      const uint32_t size = f.accessBytes(), at = f.selector() * size;
      const Vec b = Read(s, o->op2_);
      if (op == QIR_PSTORE && InOnePage(addr, Span(size, at))) {
        for (uint32_t i = 0, n = Span(size, at); i < n;) {
          const uint32_t piece = Piece(n - i);
          uint64_t v = 0;
          __builtin_memcpy(&v, b.b_ + at + i, piece);
          msem_InterpGuestStore(o, addr + i, v, piece);
          i += piece;
        }
        return;
      }
      // x86 writes nothing of a store that faults: where the access crosses into a page it
      // cannot write, the first byte there is stored first, which faults at the address the
      // kernel reports, before any byte of the page before it is written.
      if (op == QIR_PSTORE && Span(size, at) != 0) {
        const uint32_t n = Span(size, at);
        tsp_AcquireLock(gLkvGuestMman.lock_, __FILE__, __LINE__);
        const uint32_t writable = gLkvGuestMman.getAccessibleLength(addr, addr + n - 1, LKV_PROT_WRITE);
        tsp_ReleaseLock(gLkvGuestMman.lock_);
        if (writable < n) msem_InterpGuestStore(o, addr + writable, b.b_[at + writable], 1);
      }
      for (uint32_t i = 0; i < size && at + i < 16; ++i) {
        if (op == QIR_PSTORE)
          msem_InterpGuestStore(o, addr + i, b.b_[at + i], 1);
        else
          msem_InterpHostStore(addr + i, b.b_[at + i], 1);
      }
      return;
    }
    case QIR_PEXTR: {
      const uint32_t p = f.selector(), size = f.vecBytes();
      if (p > size) return;
      const Vec a = Read(s, o->op1_), b = Read(s, o->op2_);
      Vec r = Zero();
      for (uint32_t i = 0; i < size; ++i) r.b_[i] = i < size - p ? b.b_[p + i] : a.b_[i - (size - p)];
      Write(s, o->res_, r);
      return;
    }
    case QIR_PSHUFB: {
      const Vec a = Read(s, o->op1_), b = Read(s, o->op2_);
      const uint32_t size = f.vecBytes(), index = size == 16 ? 15 : 7;
      Vec r = Zero();
      for (uint32_t i = 0; i < size; ++i) r.b_[i] = (b.b_[i] & 0x80) ? 0 : a.b_[b.b_[i] & index];
      Write(s, o->res_, r);
      return;
    }
    case QIR_UNPACK: {
      const Vec a = Read(s, o->op1_), b = Read(s, o->op2_);
      const uint32_t half = f.lanes() / 2, from = (f.selector() & 1) ? half : 0;
      Vec r = Zero();
      for (uint32_t i = 0; i < half; ++i) {
        r.set(n, 2 * i, a.lane(n, from + i));
        r.set(n, 2 * i + 1, b.lane(n, from + i));
      }
      Write(s, o->res_, r);
      return;
    }
    case QIR_PEXTEND: Write(s, o->res_, Extend(f, Read(s, o->op1_))); return;
    case QIR_PACK: Write(s, o->res_, Pack(f, Read(s, o->op1_), Read(s, o->op2_))); return;
    case QIR_PSIGNMASK: {
      const Vec a = Read(s, o->op1_);
      uint32_t m = 0;
      for (uint32_t i = 0; i < f.lanes(); ++i) m |= uint32_t((a.lane(n, i) >> (8 * n - 1)) & 1) << i;
      msem_InterpWriteRes32(s, o->res_, m);
      return;
    }
    case QIR_PAND: case QIR_PANDN: case QIR_POR: case QIR_PXOR: {
      const Vec a = Read(s, o->op1_), b = Read(s, o->op2_);
      Vec r = Zero();
      for (uint32_t i = 0; i < f.vecBytes(); ++i) {
        const uint8_t x = a.b_[i], y = b.b_[i];
        r.b_[i] = op == QIR_PAND ? x & y : op == QIR_PANDN ? x & uint8_t(~y) : op == QIR_POR ? x | y : x ^ y;
      }
      Write(s, o->res_, r);
      return;
    }
    case QIR_PADD: case QIR_PSUB: case QIR_PDIV: case QIR_PADDSUB: case QIR_PABSDIFF: case QIR_PSQRT: case QIR_PMIN:
    case QIR_PMAX: {
      if (op == QIR_PABSDIFF && f.bit15()) Stop(__LINE__, "PABSDIFF long unsupported in interpreter.\n");
      const Vec a = Read(s, o->op1_);
      const Vec b = op == QIR_PSQRT ? Zero() : Read(s, o->op2_);
      if (f.isFloat()) {
        const Vec r = Read(s, o->res_);
        // A quiet division or square root (rcp, rsqrt) leaves the exception flags as they were.
        const bool quiet = (op == QIR_PDIV || op == QIR_PSQRT) && f.bit15();
        const uint64_t fpsr = quiet ? msem_ReadHostFpsr() : 0;
        Write(s, o->res_, n == 8 ? FloatArith<double>(op, f, a, b, r) : FloatArith<float>(op, f, a, b, r));
        if (quiet) msem_WriteHostFpsr(fpsr);
        return;
      }
      if (op == QIR_PDIV) Stop(__LINE__, "QIR_PDIV: fmt.getPackType() != qir_SimdFormatArg::kPackTypeFloat\n");
      if (op == QIR_PADDSUB)
        zor_Error(kMsemInterpSource, __LINE__, "QIR_PADDSUB fmt.getSaturate(): invalid value %d\n", int(f.saturate()));
      if (op == QIR_PSQRT) Refuse(op);
      Vec r = Zero();
      for (uint32_t i = 0; i < f.computed(); ++i) {
        const uint64_t x = a.lane(n, i), y = b.lane(n, i);
        const int64_t sx = Signed(x, n), sy = Signed(y, n);
        uint64_t v;
        switch (op) {
          case QIR_PADD: v = AddLane(x, y, n, f.saturate(), false, "QIR_PADD"); break;
          case QIR_PSUB: v = AddLane(x, y, n, f.saturate(), true, "QIR_PSUB"); break;
          case QIR_PMIN: v = f.isSigned() ? (sx < sy ? x : y) : (x < y ? x : y); break;
          case QIR_PMAX: v = f.isSigned() ? (sx > sy ? x : y) : (x > y ? x : y); break;
          default:  // pabsdiff
            v = f.isSigned() ? uint64_t(sx > sy ? sx - sy : sy - sx) : (x > y ? x - y : y - x);
            break;
        }
        r.set(n, i, v);
      }
      Write(s, o->res_, r);
      return;
    }
    case QIR_PMUL: Write(s, o->res_, Multiply(s, o, f)); return;
    case QIR_PHADD: case QIR_PHSUB: Write(s, o->res_, Horizontal(op, f, Read(s, o->op1_), Read(s, o->op2_))); return;
    case QIR_PHADDL: {
      // Bit 13 is the sign of the lanes here, so only a saturate with bit 12 names a
      // saturating form.
      if ((f.saturate() & 1) != 0)
        zor_Error(kMsemInterpSource, __LINE__, "QIR_PHADDL fmt.getSaturate(): invalid value %d\n", int(f.saturate()));
      const Vec a = Read(s, o->op1_);
      Vec r = Zero();
      for (uint32_t k = 0; k < f.lanes() / 2; ++k) {
        const uint64_t x = a.lane(n, 2 * k), y = a.lane(n, 2 * k + 1);
        const uint64_t sum = f.isSigned() ? uint64_t(Signed(x, n) + Signed(y, n)) : x + y;
        r.set(2 * n, k, sum & Mask(16 * n));
      }
      Write(s, o->res_, r);
      return;
    }
    case QIR_PADDHALF: {
      if (n == 8) Stop(__LINE__, "ZOR: assertion \"!fmt.getPackSize().isSize64Bit()\" failed.\nInvaild pack size");
      const Vec a = Read(s, o->op1_), b = Read(s, o->op2_);
      const int64_t round = f.bit14() ? 1 : 0;
      Vec r = Zero();
      for (uint32_t i = 0; i < f.computed(); ++i) {
        const uint64_t x = a.lane(n, i), y = b.lane(n, i);
        const uint64_t v = f.isSigned() ? uint64_t((Signed(x, n) + Signed(y, n) + round) / 2) : (x + y + uint64_t(round)) >> 1;
        r.set(n, i, v & Mask(8 * n));
      }
      Write(s, o->res_, r);
      return;
    }
    case QIR_PABS: case QIR_PNEG: {
      const Vec a = Read(s, o->op1_);
      if (f.isFloat()) {
        Write(s, o->res_, SignBits(f, a, op == QIR_PNEG));
        return;
      }
      if (f.saturate() != 0)
        zor_Error(kMsemInterpSource, __LINE__, op == QIR_PABS ? "QIR_PABS fmt.getSaturate(): invalid value %d\n"
                                                               : "QIR_PNEG fmt.getSaturate(): invalid value %d\n",
                  int(f.saturate()));
      Vec r = Zero();
      for (uint32_t i = 0; i < f.computed(); ++i) {
        const uint64_t x = a.lane(n, i);
        r.set(n, i, (op == QIR_PNEG || Signed(x, n) < 0 ? -x : x) & Mask(8 * n));
      }
      Write(s, o->res_, r);
      return;
    }
    case QIR_PSHIFT: Write(s, o->res_, Shift(s, o, f)); return;
    case QIR_PCMP: {
      const uint32_t kind = f.selector();
      const bool imm = Immediate(o->op2_);
      if (imm && kind != 0) Stop(__LINE__, "Invalid fmt.getCompare()");
      const Vec a = Read(s, o->op1_);
      const Vec b = imm ? Zero() : Read(s, o->op2_);
      Vec r = f.isFloat() ? Read(s, o->res_) : Zero();
      for (uint32_t i = 0; i < f.computed(); ++i) {
        bool holds;
        if (f.isFloat())
          holds = n == 8 ? FloatCompare<double>(kind, a.flane<double>(i), b.flane<double>(i))
                         : FloatCompare<float>(kind, a.flane<float>(i), b.flane<float>(i));
        else
          holds = IntCompare(kind, a.lane(n, i), b.lane(n, i), n, f.isSigned());
        r.set(n, i, holds ? Mask(8 * n) : 0);
      }
      Write(s, o->res_, r);
      return;
    }
    case QIR_PFCMP: {
      const Vec a = Read(s, o->op1_), b = Read(s, o->op2_);
      const uint32_t word = f.e() == 3 ? CompareWord(a.flane<double>(0), b.flane<double>(0))
                                       : CompareWord(a.flane<float>(0), b.flane<float>(0));
      // The signalling compare (comis*) raises invalid for a quiet NaN too; the quiet one
      // only for a signalling NaN, which the host's compare flags by itself.
      if (f.bit15() && word == 0x89) msem_WriteHostFpsr(msem_ReadHostFpsr() | kMsemFpsrIoc);
      msem_InterpWriteRes32(s, o->res_, word);
      return;
    }
    case QIR_PBCMP: {
      const uint64_t cond = msem_InterpReadArg64(s, o->op1_);
      const Vec a = Read(s, o->op2_), b = Read(s, o->op3_);
      uint64_t res = 0;
      if (cond >= 20 && cond <= 23) {
        const bool topOnly = cond >= 22, notA = (cond & 1) != 0;
        bool zero = true;
        for (uint32_t i = 0; i < f.lanes(); ++i) {
          uint64_t m = notA ? b.lane(n, i) & ~a.lane(n, i) : a.lane(n, i) & b.lane(n, i);
          if (topOnly) m >>= 8 * n - 1;
          zero = zero && (m & (topOnly ? 1 : Mask(8 * n))) == 0;
        }
        res = zero ? 1 : 0;
      }
      msem_InterpWriteRes64(s, o->res_, res);
      return;
    }
    case QIR_PCVT: Convert(s, o, f); return;
    case QIR_PROUND: Round(s, o, f); return;
    default: Refuse(op);
  }
}

bool msem_InterpretSimdMisc(msem_InterpState* s, const qir_Oper* o) {
  switch (o->opcode_) {
    case QIR_PBITSELECT: {
      const Vec a = Read(s, o->op1_), b = Read(s, o->op2_), c = Read(s, o->op3_);
      Vec r;
      for (uint32_t i = 0; i < 16; ++i) r.b_[i] = uint8_t((c.b_[i] & b.b_[i]) | (~c.b_[i] & a.b_[i]));
      Write(s, o->res_, r);
      return true;
    }
    case QIR_PMOV: {
      const uint64_t literal = msem_InterpReadArg64(s, o->op3_);
      const Format f{uint16_t(literal)};
      const qir_PmovLaneMap map = qir_PmovLaneMap(literal >> 32);
      const bool haveB = Present(o->op2_);
      if (qir_IsIdentityLaneMap(&literal, 0)) {
        Write(s, o->res_, Read(s, o->op1_));
        return true;
      }
      if (haveB && qir_IsIdentityLaneMap(&literal, 1)) {
        Write(s, o->res_, Read(s, o->op2_));
        return true;
      }
      // Without a second operand the lanes that name it come from the result register as
      // it was, as in translated code.
      const Vec a = Read(s, o->op1_);
      const Vec b = Read(s, haveB ? o->op2_ : o->res_);
      Vec r = Read(s, o->res_);
      const uint32_t n = f.laneBytes() > 8 ? 8 : f.laneBytes();
      for (uint32_t i = 0; i < f.lanes() && i < 8; ++i) {
        const uint32_t nibble = (map >> (4 * i)) & 15, lane = nibble >> 1;
        r.set(n, i, ((nibble & 1) ? b : a).lane(n, lane));
      }
      Write(s, o->res_, r);
      return true;
    }
    default: return false;
  }
}

DBG_GUEST_STATE_DUMP_ENTRY()
