#include "msem/msem_div.h"

#include "defs/msem_macrocall.h"
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_exception.h"

uint64_t msem_DivU128By64(uint64_t low, uint64_t high, uint64_t divisor) {
  if (divisor <= high) return ~0ull;
  if (high == 0) return low / divisor;
  // Long division in two 32-bit digits by the divisor shifted to its top bit, each digit
  // estimated by the hardware's 64-by-64 divide from the divisor's top half and corrected
  // at most twice (x87 remainders take this path for every step: a bit at a time cost
  // some 500 instructions a call).
  const int shift = __builtin_clzll(divisor);
  constexpr uint64_t kDigit = 1ull << 32;
  const uint64_t v = divisor << shift, vHigh = v >> 32, vLow = v & (kDigit - 1);
  const uint64_t top = shift == 0 ? high : (high << shift) | (low >> (64 - shift));
  const uint64_t rest = low << shift, uHigh = rest >> 32, uLow = rest & (kDigit - 1);
  uint64_t q1 = top / vHigh, r = top - q1 * vHigh;
  while (q1 >= kDigit || q1 * vLow > ((r << 32) | uHigh)) {
    --q1;
    r += vHigh;
    if (r >= kDigit) break;
  }
  // The remainder after the first digit is below v, so its low 64 bits are all of it.
  const uint64_t mid = (top << 32) + uHigh - q1 * v;
  uint64_t q0 = mid / vHigh;
  r = mid - q0 * vHigh;
  while (q0 >= kDigit || q0 * vLow > ((r << 32) | uLow)) {
    --q0;
    r += vHigh;
    if (r >= kDigit) break;
  }
  return q1 << 32 | q0;
}

void msem_MulU64x64(uint64_t a, uint64_t b, uint64_t out[2]) {
  const uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32, b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
  const uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
  const uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
  out[0] = (ll & 0xFFFFFFFFu) | (mid << 32);
  out[1] = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

namespace {

constexpr uint64_t Mask(uint32_t width) { return width == 64 ? ~0ull : (1ull << width) - 1; }

int64_t SignExtend(uint64_t v, uint32_t width) {
  return width == 64 ? int64_t(v) : int64_t(v << (64 - width)) >> (64 - width);
}

// Writes quotient and remainder of a `width`-bit division into RAX and RDX as x86-64 does:
// 8-bit results are AL and AH, 16-bit results replace the low words, 32-bit results clear
// the upper halves.
void Store(uint32_t width, uint64_t q, uint64_t r, uint64_t* rax, uint64_t* rdx) {
  switch (width) {
    case 8: *rax = (*rax & ~0xFFFFull) | (q & 0xFF) | ((r & 0xFF) << 8); break;
    case 16:
      *rax = (*rax & ~0xFFFFull) | (q & 0xFFFF);
      *rdx = (*rdx & ~0xFFFFull) | (r & 0xFFFF);
      break;
    case 32:
      *rax = q & 0xFFFFFFFFu;
      *rdx = r & 0xFFFFFFFFu;
      break;
    default:
      *rax = q;
      *rdx = r;
      break;
  }
}

bool DivideUnsigned(uint32_t width, uint64_t d, uint64_t* rax, uint64_t* rdx) {
  if (d == 0) return false;
  uint64_t q, r;
  if (width == 64) {
    if (*rdx == 0) {
      q = *rax / d;
    } else {
      if (d <= *rdx) return false;
      q = msem_DivU128By64(*rax, *rdx, d);
    }
    uint64_t p[2];
    msem_MulU64x64(q, d, p);
    r = *rax - p[0];
  } else {
    // The dividend has 2 * width <= 64 bits: AX for 8, DX:AX for 16, EDX:EAX for 32.
    const uint64_t dividend =
        width == 8 ? *rax & 0xFFFF : ((*rdx & Mask(width)) << width) | (*rax & Mask(width));
    q = dividend / d;
    if (q > Mask(width)) return false;
    r = dividend - q * d;
  }
  Store(width, q, r, rax, rdx);
  return true;
}

bool DivideSigned(uint32_t width, uint64_t divisor, uint64_t* rax, uint64_t* rdx) {
  const int64_t d = SignExtend(divisor, width);
  if (d == 0) return false;
  uint64_t q, r;
  if (width < 64) {
    // The dividend has 2 * width <= 64 bits.
    const uint64_t raw =
        width == 8 ? *rax & 0xFFFF : ((*rdx & Mask(width)) << width) | (*rax & Mask(width));
    const int64_t n = SignExtend(raw, 2 * width);
    if (n == INT64_MIN && d == -1) return false;  // only reachable for width 32
    const int64_t sq = n / d;
    const int64_t lim = int64_t(1) << (width - 1);
    if (sq < -lim || sq > lim - 1) return false;
    q = uint64_t(sq) & Mask(width);
    r = uint64_t(n - sq * d) & Mask(width);
  } else {
    const uint64_t lo = *rax, hi = *rdx;
    const bool fits = (hi == 0 && int64_t(lo) >= 0) || (hi == ~0ull && int64_t(lo) < 0);
    if (fits) {
      const int64_t n = int64_t(lo);
      if (n == INT64_MIN && d == -1) return false;
      q = uint64_t(n / d);
      r = uint64_t(n % d);
    } else {
      // |dividend| and |divisor| as unsigned values, then the signs.
      const bool neg = int64_t(hi) < 0;
      uint64_t alo = lo, ahi = hi;
      if (neg) {
        alo = ~lo + 1;
        ahi = ~hi + (alo == 0 ? 1 : 0);
      }
      const uint64_t ad = d < 0 ? uint64_t(0) - uint64_t(d) : uint64_t(d);
      const uint64_t uq = msem_DivU128By64(alo, ahi, ad);
      const bool negq = neg != (d < 0);
      // The overflow answer (all ones) is above 2^63 too.
      if (uq > (1ull << 63) || (uq == (1ull << 63) && !negq)) return false;
      uint64_t p[2];
      msem_MulU64x64(uq, ad, p);
      const uint64_t ur = alo - p[0];
      q = negq ? uint64_t(0) - uq : uq;
      r = neg ? uint64_t(0) - ur : ur;
    }
  }
  Store(width, q, r, rax, rdx);
  return true;
}

template <uint32_t Width, bool Signed>
void DivMacrocall(uint64_t divisor) {
  msem_GuestContext* ctx = msem_CurrentContext();
  uint64_t rax = ctx->gpr_[0], rdx = ctx->gpr_[2];
  if (!msem_Divide(Width, Signed, divisor, &rax, &rdx)) trap_RaiseGuestException(kMsemVectorDe, 0);
  ctx->gpr_[0] = rax;
  ctx->gpr_[2] = rdx;
}

}  // namespace

bool msem_Divide(uint32_t width, bool is_signed, uint64_t divisor, uint64_t* rax, uint64_t* rdx) {
  divisor &= Mask(width);
  return is_signed ? DivideSigned(width, divisor, rax, rdx) : DivideUnsigned(width, divisor, rax, rdx);
}

void msemx86_UDiv16By8(uint64_t divisor) { DivMacrocall<8, false>(divisor); }
void msemx86_SDiv16By8(uint64_t divisor) { DivMacrocall<8, true>(divisor); }
void msemx86_UDiv32By16(uint64_t divisor) { DivMacrocall<16, false>(divisor); }
void msemx86_SDiv32By16(uint64_t divisor) { DivMacrocall<16, true>(divisor); }
void msemx86_UDiv64By32(uint64_t divisor) { DivMacrocall<32, false>(divisor); }
void msemx86_SDiv64By32(uint64_t divisor) { DivMacrocall<32, true>(divisor); }
void msemx86_UDiv128By64(uint64_t divisor) { DivMacrocall<64, false>(divisor); }
void msemx86_SDiv128By64(uint64_t divisor) { DivMacrocall<64, true>(divisor); }

DBG_GUEST_STATE_DUMP_ENTRY()
