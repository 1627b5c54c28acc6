#pragma once
// The lazy-flags routines themselves, one instantiation per operation code. Included by the
// routine table and by the macrocall address table, which both name every instantiation.
#include <stdint.h>

#include "ir/msem_calcflags.h"
#include "ir/qir_tables.h"
#include "msem/msem_context.h"
#include "qlog/qlog.h"

namespace msem_cf {


constexpr const char* kSource = "msem_calcflags";

constexpr uint32_t kCF = QIR_FLAG_XC, kZF = QIR_FLAG_Z, kSF = QIR_FLAG_S, kOF = QIR_FLAG_O,
                   kPF = QIR_FLAG_P, kAF = QIR_FLAG_A;
constexpr uint32_t kZSP = kZF | kSF | kPF;
constexpr uint32_t kAll = kCF | kZSP | kOF | kAF;

// The flags one evaluation produced; `have_` says which of them the code defines.
struct Flags {
  uint32_t have_ = 0;
  uint8_t cf_ = 0, zf_ = 0, sf_ = 0, of_ = 0, pf_ = 0, af_ = 0;
};

// Even parity of the low byte.
constexpr uint8_t Parity(uint64_t x) {
  uint32_t b = uint32_t(x) & 0xff;
  b ^= b >> 4;
  b ^= b >> 2;
  b ^= b >> 1;
  return uint8_t(~b & 1);
}

enum class Family {
  kNone, kAdd, kSub, kLogic, kCmp, kCmn, kTest, kSar, kShl, kShr, kRol, kRor, kShd, kArmShl,
  kArmShr, kArmSar, kArmRor, kArmRrx, kAdc, kSbb, kInc, kDec, kArmAdc, kArmSbc, kSmul, kUmul,
  kMul32, kMul64, kCnt, kBsx, kBmiLogic, kArmLogic, kFcmp, kPtest, kSetflag
};

struct CodeShape {
  Family family_;
  uint32_t width_;
};

// Family and operand width of every code, from its position in the numbering.
constexpr CodeShape ShapeOf(uint32_t code) {
  constexpr uint32_t kW[4] = {8, 16, 32, 64};
  struct Run {
    uint32_t first_, count_;
    Family family_;
  };
  constexpr Run kRuns[] = {
      {1, 4, Family::kAdd},   {5, 4, Family::kSub},   {9, 4, Family::kLogic},
      {13, 4, Family::kCmp},  {17, 4, Family::kCmn},  {21, 4, Family::kTest},
      {25, 4, Family::kSar},  {29, 4, Family::kShl},  {33, 4, Family::kShr},
      {37, 4, Family::kRol},  {41, 4, Family::kRor},  {53, 4, Family::kAdc},
      {57, 4, Family::kSbb},  {61, 4, Family::kInc},  {65, 4, Family::kDec},
      {71, 4, Family::kSmul}, {75, 4, Family::kUmul}, {81, 4, Family::kCnt},
      {85, 4, Family::kBsx}};
  for (const Run& r : kRuns)
    if (code >= r.first_ && code < r.first_ + r.count_) return {r.family_, kW[code - r.first_]};
  switch (code) {
    case 45: return {Family::kShd, 16};
    case 46: return {Family::kShd, 32};
    case 47: return {Family::kShd, 64};
    case 48: return {Family::kArmShl, 32};
    case 49: return {Family::kArmShr, 32};
    case 50: return {Family::kArmSar, 32};
    case 51: return {Family::kArmRor, 32};
    case 52: return {Family::kArmRrx, 32};
    case 69: return {Family::kArmAdc, 32};
    case 70: return {Family::kArmSbc, 32};
    case 79: return {Family::kMul32, 32};
    case 80: return {Family::kMul64, 64};
    case 89: return {Family::kBmiLogic, 32};
    case 90: return {Family::kBmiLogic, 64};
    case 91: return {Family::kArmLogic, 32};
    case 92: return {Family::kFcmp, 64};
    case 93: return {Family::kPtest, 64};
    case 94: return {Family::kSetflag, 64};
    default: return {Family::kNone, 64};
  }
}

// The numbering the front end and the QIR tables use.
static_assert(ShapeOf(QIR_OCP_ADD8).family_ == Family::kAdd);
static_assert(ShapeOf(QIR_OCP_X86_BMILOGIC64).family_ == Family::kBmiLogic);
static_assert(ShapeOf(QIR_OCP_ARM_LOGIC32).family_ == Family::kArmLogic);
static_assert(ShapeOf(QIR_OCP_FCMP).family_ == Family::kFcmp);
static_assert(ShapeOf(QIR_OCP_X86_PTEST).family_ == Family::kPtest);
static_assert(ShapeOf(QIR_OCP_SETFLAG).family_ == Family::kSetflag);
static_assert(QIR_OCP_SETFLAG == 94);

[[noreturn]] inline void StopFor(uint32_t code, int line) {
  if (code == 79) zor_Error(kSource, line, "Usupported calcflags opcode MUL_32\n");
  if (code == 80) zor_Error(kSource, line, "Usupported calcflags opcode MUL_64\n");
  zor_Error(kSource, line, "Error: calcflags called for INOCP\n");
}

// The flags of `code` over its two operand words. Flags a code leaves alone (CF of inc and
// dec, everything of a shift by a masked count of 0 ...) are absent from `have_`.
template <uint32_t Code>
inline Flags Evaluate(uint64_t a1, uint64_t a2, const msem_GuestContext* ctx) {
  constexpr CodeShape kShape = ShapeOf(Code);
  constexpr uint32_t W = kShape.width_;
  constexpr uint64_t kMask = W == 64 ? ~uint64_t(0) : (uint64_t(1) << W) - 1;
  constexpr uint32_t kCountMask = W == 64 ? 63 : 31;
  auto top = [](uint64_t x) { return uint8_t((x >> (W - 1)) & 1); };
  auto lo4 = [](uint64_t x) { return x & 0xf; };
  auto sext = [](uint64_t x) {
    return W == 64 ? int64_t(x) : int64_t(x << (64 - W)) >> (64 - W);
  };
  Flags f;
  auto zsp = [&f, top](uint64_t r) {
    f.zf_ = r == 0;
    f.sf_ = top(r);
    f.pf_ = Parity(r);
    f.have_ |= kZSP;
  };
  const uint64_t x = a1 & kMask, y = a2 & kMask;
  switch (kShape.family_) {
    case Family::kAdd:
    case Family::kCmn: {
      // add: x is the result, y the second source; cmn: x and y are the sources.
      const uint64_t r = kShape.family_ == Family::kAdd ? x : (x + y) & kMask;
      const uint64_t a = (r - y) & kMask;
      f.cf_ = r < (kShape.family_ == Family::kAdd ? y : a);
      f.of_ = top(~(a ^ y) & (a ^ r));
      f.af_ = lo4(r) < lo4(a);
      f.have_ = kCF | kOF | kAF;
      zsp(r);
      break;
    }
    case Family::kSub:
    case Family::kCmp: {
      const uint64_t a = kShape.family_ == Family::kSub ? (x + y) & kMask : x;
      const uint64_t r = kShape.family_ == Family::kSub ? x : (x - y) & kMask;
      f.cf_ = a < y;
      f.of_ = top((a ^ y) & (a ^ r));
      f.af_ = lo4(a) < lo4(y);
      f.have_ = kCF | kOF | kAF;
      zsp(r);
      break;
    }
    case Family::kLogic:
    case Family::kTest:
      f.have_ = kCF | kOF | kAF;
      zsp(kShape.family_ == Family::kTest ? x & y : x);
      break;
    case Family::kAdc:
    case Family::kArmAdc: {
      const uint64_t cin = kShape.family_ == Family::kAdc ? ctx->cf_ : ctx->arm_carry_;
      const uint64_t a = (x - y - cin) & kMask;
      f.cf_ = cin ? x <= y : x < y;
      f.of_ = top(~(a ^ y) & (a ^ x));
      f.af_ = cin ? lo4(a) + lo4(y) + 1 >= 16 : lo4(x) < lo4(a);
      f.have_ = kShape.family_ == Family::kAdc ? kCF | kOF | kAF : kCF | kOF;
      zsp(x);
      break;
    }
    case Family::kSbb:
    case Family::kArmSbc: {
      const uint64_t cin = kShape.family_ == Family::kSbb ? ctx->cf_ : ctx->arm_carry_;
      const uint64_t a = (x + y + cin) & kMask;
      f.cf_ = cin ? a <= y : a < y;
      f.of_ = top((a ^ y) & (a ^ x));
      f.af_ = lo4(a) < lo4(y) + cin;
      f.have_ = kShape.family_ == Family::kSbb ? kCF | kOF | kAF : kCF | kOF;
      zsp(x);
      break;
    }
    case Family::kInc:
      f.of_ = x == uint64_t(1) << (W - 1);
      f.af_ = lo4(x) == 0;
      f.have_ = kOF | kAF;
      zsp(x);
      break;
    case Family::kDec:
      f.of_ = x == (uint64_t(1) << (W - 1)) - 1;
      f.af_ = lo4(x) == 0xf;
      f.have_ = kOF | kAF;
      zsp(x);
      break;
    case Family::kShl: {
      const uint32_t c = a2 & kCountMask;
      if (c == 0) break;
      const uint64_t r = (x << c) & kMask;
      f.cf_ = c > W ? 0 : uint8_t((x >> (W - c)) & 1);
      f.of_ = f.cf_ ^ top(r);
      f.have_ = c == 1 ? kCF | kOF : kCF;
      zsp(r);
      break;
    }
    case Family::kShr: {
      const uint32_t c = a2 & kCountMask;
      if (c == 0) break;
      const uint64_t r = c >= 64 ? 0 : x >> c;
      f.cf_ = c > W ? 0 : uint8_t((x >> (c - 1)) & 1);
      f.of_ = top(x);
      f.have_ = c == 1 ? kCF | kOF : kCF;
      zsp(r);
      break;
    }
    case Family::kSar: {
      const uint32_t c = a2 & kCountMask;
      if (c == 0) break;
      const int64_t s = sext(x);
      f.cf_ = uint8_t((s >> (c - 1)) & 1);
      f.of_ = 0;
      f.have_ = c == 1 ? kCF | kOF : kCF;
      zsp(uint64_t(s >> c) & kMask);
      break;
    }
    case Family::kRol:
    case Family::kRor: {
      const uint32_t c = a2 & kCountMask;
      if (c == 0) break;
      if (kShape.family_ == Family::kRol) {
        f.cf_ = x & 1;
        f.of_ = f.cf_ ^ top(x);
      } else {
        f.cf_ = top(x);
        f.of_ = top(x) ^ uint8_t((x >> (W - 2)) & 1);
      }
      f.have_ = c == 1 ? kCF | kOF : kCF;
      break;
    }
    case Family::kShd: {
      const uint32_t c = a2 & kCountMask;
      if (c == 0) break;
      f.cf_ = uint8_t((a2 >> (W == 64 ? 63 : 31)) & 1);
      // A one-bit shld changes the sign when CF differs from the new top bit. For shrd the
      // sign change is between the old top bit (now bit W-2) and the new one, which CF does
      // not tell; the front end marks shrd with bit 8 of operand 2 (above any CL count).
      if ((a2 >> kMsemShdRightBit) & 1)
        f.of_ = top(x) ^ uint8_t((x >> (W - 2)) & 1);
      else
        f.of_ = f.cf_ ^ top(x);
      f.have_ = c == 1 ? kCF | kOF : kCF;
      zsp(x);
      break;
    }
    case Family::kArmShl:
    case Family::kArmShr:
    case Family::kArmSar:
    case Family::kArmRor:
    case Family::kArmRrx: {
      const uint32_t a = uint32_t(a1);
      const uint32_t n = uint32_t(a2) & 0xff;
      uint32_t r = 0;
      if (kShape.family_ == Family::kArmShl) r = n >= 32 ? 0 : a << n;
      if (kShape.family_ == Family::kArmShr) r = n >= 32 ? 0 : a >> n;
      if (kShape.family_ == Family::kArmSar) r = uint32_t(int32_t(a) >> (n >= 32 ? 31 : n));
      if (kShape.family_ == Family::kArmRor) {
        const uint32_t k = n & 31;
        r = k == 0 ? a : (a >> k) | (a << (32 - k));
      }
      if (kShape.family_ == Family::kArmRrx) r = (uint32_t(ctx->arm_carry_ & 1) << 31) | (a >> 1);
      zsp(r);
      break;
    }
    case Family::kArmLogic:
      zsp(x);
      f.cf_ = a2 & 1;  // the getter's value; the materialiser leaves `cf_` alone
      break;
    case Family::kSmul: {
      const __int128 full = __int128(sext(x)) * __int128(sext(y));
      const uint64_t low = uint64_t(full) & kMask;
      f.cf_ = f.of_ = full != __int128(sext(low));
      f.af_ = 0;
      f.have_ = kCF | kOF | kAF | kZSP;
      f.zf_ = 0;
      f.sf_ = top(low);
      f.pf_ = Parity(low);
      break;
    }
    case Family::kUmul: {
      const unsigned __int128 full = (unsigned __int128)x * y;
      const uint64_t low = uint64_t(full) & kMask;
      f.cf_ = f.of_ = W == 64 ? uint64_t(full >> 64) != 0 : (uint64_t(full) >> W) != 0;
      f.af_ = 0;
      f.have_ = kCF | kOF | kAF | kZSP;
      f.zf_ = 0;
      f.sf_ = top(low);
      f.pf_ = Parity(low);
      break;
    }
    case Family::kCnt:
      f.cf_ = x == W;
      f.zf_ = x == 0;
      f.have_ = kAll;
      break;
    case Family::kBsx:
      f.zf_ = x == 0;
      f.pf_ = x == 0 ? 1 : Parity(a2);
      f.have_ = kAll;
      break;
    case Family::kBmiLogic:
      f.cf_ = a2 & 1;
      f.zf_ = x == 0;
      f.sf_ = top(x);
      f.have_ = kAll;
      break;
    case Family::kFcmp:
      f.cf_ = (a1 >> 3) & 1;
      f.zf_ = a1 & 1;
      f.pf_ = (a1 >> 7) & 1;
      f.have_ = kAll;
      break;
    case Family::kPtest:
      f.cf_ = a2 & 1;
      f.zf_ = a1 & 1;
      f.have_ = kAll;
      break;
    case Family::kSetflag:
    case Family::kMul32:
    case Family::kMul64:
    case Family::kNone:
      break;
  }
  return f;
}

template <uint32_t Code>
void Materialise(uint64_t a1, uint64_t a2, uint64_t mask) {
  constexpr Family kFamily = ShapeOf(Code).family_;
  if constexpr (kFamily == Family::kNone || kFamily == Family::kMul32 ||
                kFamily == Family::kMul64) {
    StopFor(Code, __LINE__);
  } else {
    msem_GuestContext* ctx = msem_CurrentContext();
    if constexpr (kFamily == Family::kSetflag) {
      if (a1 <= 31 && ((mask >> a1) & 1)) ctx->flagByte(int(a1)) = a2 & 1;
    } else {
      const Flags f = Evaluate<Code>(a1, a2, ctx);
      uint32_t store = f.have_ & uint32_t(mask);
      if constexpr (kFamily == Family::kArmLogic) store &= kZSP;
      if (store & kCF) ctx->cf_ = f.cf_;
      if (store & kZF) ctx->zf_ = f.zf_;
      if (store & kSF) ctx->sf_ = f.sf_;
      if (store & kOF) ctx->of_ = f.of_;
      if (store & kPF) ctx->pf_ = f.pf_;
      if (store & kAF) ctx->af_ = f.af_;
    }
  }
}

template <uint32_t Code>
uint64_t GetCf(uint64_t a1, uint64_t a2) {
  constexpr Family kFamily = ShapeOf(Code).family_;
  if constexpr (kFamily == Family::kNone || kFamily == Family::kMul32 ||
                kFamily == Family::kMul64) {
    StopFor(Code, __LINE__);
  } else if constexpr (kFamily == Family::kArmShl) {
    zor_Error(kSource, __LINE__, "msem_CalcFlagsArmShl32CF: plug\n");
  } else if constexpr (kFamily == Family::kArmShr) {
    zor_Error(kSource, __LINE__, "msem_CalcFlagsArmShr32CF: plug\n");
  } else if constexpr (kFamily == Family::kArmSar) {
    zor_Error(kSource, __LINE__, "msem_CalcFlagsArmSar32CF: plug\n");
  } else if constexpr (kFamily == Family::kArmRor) {
    zor_Error(kSource, __LINE__, "msem_CalcFlagsArmRor32CF: plug\n");
  } else if constexpr (kFamily == Family::kArmRrx) {
    zor_Error(kSource, __LINE__, "msem_CalcFlagsArmRrx32CF: plug\n");
  } else {
    msem_GuestContext* ctx = msem_CurrentContext();
    if constexpr (kFamily == Family::kSetflag) return a1 == 0 ? a2 & 1 : ctx->cf_;
    if constexpr (kFamily == Family::kArmLogic) return a2 & 1;
    const Flags f = Evaluate<Code>(a1, a2, ctx);
    return (f.have_ & kCF) ? f.cf_ : ctx->cf_;
  }
}

template <uint32_t Code>
uint64_t GetZf(uint64_t a1, uint64_t a2) {
  constexpr Family kFamily = ShapeOf(Code).family_;
  if constexpr (kFamily == Family::kNone || kFamily == Family::kMul32 ||
                kFamily == Family::kMul64) {
    StopFor(Code, __LINE__);
  } else {
    msem_GuestContext* ctx = msem_CurrentContext();
    if constexpr (kFamily == Family::kSetflag) return a1 == 2 ? a2 & 1 : ctx->zf_;
    const Flags f = Evaluate<Code>(a1, a2, ctx);
    return (f.have_ & kZF) ? f.zf_ : ctx->zf_;
  }
}

// 0, 1, ... N-1 as a parameter pack, for tables with one instantiation per number.
template <uint32_t... Codes>
struct CodeList {};
template <uint32_t N, uint32_t... Codes>
struct CodesBelow {
  using Type = typename CodesBelow<N - 1, N - 1, Codes...>::Type;
};
template <uint32_t... Codes>
struct CodesBelow<0, Codes...> {
  using Type = CodeList<Codes...>;
};

}  // namespace msem_cf
