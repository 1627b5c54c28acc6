#include "mapper/qbarm_encode.h"

namespace {

constexpr uint64_t OnesBelow(uint32_t bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

// Rotates the low `bits` bits of v left by r within that element.
constexpr uint64_t RotateLeftInElement(uint64_t v, uint32_t r, uint32_t bits) {
  const uint64_t mask = OnesBelow(bits);
  v &= mask;
  r %= bits;
  if (r == 0) return v;
  return ((v << r) | (v >> (bits - r))) & mask;
}

// Each step clears the lowest set bit: a third one survives two.
constexpr bool MoreThanTwoBits(uint64_t v) {
  v &= v - 1;
  v &= v - 1;
  return v != 0;
}
static_assert(!MoreThanTwoBits(0x81) && MoreThanTwoBits(0x83) && !MoreThanTwoBits(0));

}  // namespace

bool qbarm_FindBitmaskRotation(uint64_t value, uint32_t elementBits, uint32_t* rotation) {
  const uint64_t mask = OnesBelow(elementBits);
  uint64_t e = value & mask;
  if (e == 0 || e == mask) return false;
  if (e & 1) {
    // The run starts at bit 0; unless it stops before the top it must wrap around, so
    // after the trailing ones and the zeros above them only ones up to the top remain.
    const uint32_t d = uint32_t(__builtin_ctzll(~e));
    e >>= d;
    if (e == 0) {
      *rotation = 0;
      return true;
    }
    const uint32_t t = uint32_t(__builtin_ctzll(e));
    e >>= t;
    if (e != OnesBelow(elementBits - d - t)) return false;
    *rotation = elementBits - d - t;
    return true;
  }
  const uint32_t d = uint32_t(__builtin_ctzll(e));
  e >>= d;
  if ((e & (e + 1)) != 0) return false;
  *rotation = elementBits - d;
  return true;
}

uint32_t qbarm_PackBitmaskImm(uint64_t value, uint32_t elementBits, uint32_t rotation) {
  const uint64_t run = RotateLeftInElement(value, rotation, elementBits);
  const uint32_t ones = uint32_t(__builtin_ctzll(~run));
  const uint32_t n = elementBits == 64 ? 1 : 0;
  const uint32_t prefix = 0x3F & ~(2 * elementBits - 1);
  return n << 12 | (rotation & 0x3F) << 6 | ((prefix | (ones - 1)) & 0x3F);
}

int32_t qbarm_EncodeLogicalImm(uint64_t value, bool is64) {
  uint32_t bits;
  if (is64 && uint32_t(value >> 32) != uint32_t(value)) {
    bits = 64;
  } else {
    const uint32_t w = uint32_t(value);
    value = w;
    if ((w >> 16) != (w & 0xFFFF)) {
      bits = 32;
    } else if (((w >> 8) & 0xFF) != (w & 0xFF)) {
      bits = 16;
    } else if (((w >> 4) & 0xF) != (w & 0xF)) {
      bits = 8;
    } else if ((w & 3) == ((w >> 2) & 3)) {
      bits = 2;
    } else {
      bits = 4;
    }
  }
  uint32_t rotation;
  if (!qbarm_FindBitmaskRotation(value, bits, &rotation)) return -1;
  return int32_t(qbarm_PackBitmaskImm(value, bits, rotation));
}

uint64_t qbarm_EncodeSimdModImm(uint64_t value) {
  auto result = [](uint32_t kind, uint32_t imm8) { return uint64_t(imm8 & 0xFF) << 32 | kind; };
  if (value == 0) return result(14, 0);
  uint32_t byteMask = 0;
  bool bytesAllOrNothing = true;
  for (int i = 0; i < 8; ++i) {
    const uint32_t b = uint32_t(value >> (8 * i)) & 0xFF;
    if (b == 0xFF) byteMask |= 1u << i;
    else if (b != 0) bytesAllOrNothing = false;
  }
  if (bytesAllOrNothing) return result(30, byteMask);
  const uint32_t exp9 = uint32_t(value >> 54) & 0x1FF;
  if ((value & OnesBelow(48)) == 0 && (exp9 == 0x0FF || exp9 == 0x100))
    return result(31, uint32_t(value >> 63) << 7 | (uint32_t(value >> 54) & 1) << 6 |
                          (uint32_t(value >> 48) & 0x3F));
  const uint32_t w = uint32_t(value);
  if (uint32_t(value >> 32) != w) return result(kQbarmSimdImmNone, 0);
  const uint32_t exp6 = (w >> 25) & 0x3F;
  if ((w & 0x7FFFF) == 0 && (exp6 == 0x1F || exp6 == 0x20))
    return result(15, (w >> 31) << 7 | ((w >> 25) & 1) << 6 | ((w >> 19) & 0x3F));
  for (uint32_t inverted = 0; inverted < 2; ++inverted) {
    const uint32_t x = inverted ? ~w : w;
    for (uint32_t i = 0; i < 4; ++i)
      if ((x & ~(0xFFu << (8 * i))) == 0) return result(16 * inverted + 2 * i, x >> (8 * i));
  }
  if ((w >> 16) != (w & 0xFFFF)) return result(kQbarmSimdImmNone, 0);
  const uint32_t h = w & 0xFFFF;
  for (uint32_t inverted = 0; inverted < 2; ++inverted) {
    const uint32_t x = inverted ? ~h & 0xFFFF : h;
    if ((x & 0xFF00) == 0) return result(8 + 16 * inverted, x);
    if ((x & 0x00FF) == 0) return result(10 + 16 * inverted, x >> 8);
  }
  if ((h >> 8) == (h & 0xFF)) return result(14, h & 0xFF);
  return result(kQbarmSimdImmNone, 0);
}

void qbarm_EmitMovImm64(uint64_t value, uint32_t rd, qbarm_Handle h) {
  if (value == 0) {
    qbarm_EmitWord(h, 0xD2800000u | (rd & 31));
  } else if (value == ~0ull) {
    qbarm_EmitWord(h, 0x92800000u | (rd & 31));
  } else {
    qbarm_EmitMovImm64Seq(value, rd, h);
  }
}

void qbarm_EmitMovImm64Seq(uint64_t value, uint32_t rd, qbarm_Handle h) {
  // A nonzero value below 2^16 is a 32-bit element whose top half is clear: a logical
  // immediate exactly when its ones are one run, otherwise one MOVZ. Most constants the
  // mapper loads (OCP codes, small offsets) take this way without the general search.
  if (value - 1 < 0xFFFF) {
    const uint64_t run = value >> __builtin_ctzll(value);
    if ((run & (run + 1)) != 0) {
      qbarm_EmitWord(h, qbarm_MoveWideShiftedWord(2, 0, uint32_t(value), rd));
      return;
    }
  }
  // A value whose two halves differ is one element of its width (32 bits below 2^32, 64
  // above): a logical immediate exactly when its bits, read round the element, change twice
  // (a single run of ones). Most such values (addresses) change more often and skip the
  // search.
  const bool wide = value >> 32 != 0;
  bool walk = false;
  if (!wide && (value >> 16) != (value & 0xFFFF)) {
    const uint32_t w = uint32_t(value);
    walk = MoreThanTwoBits(w ^ (w >> 1 | w << 31));
  } else if (wide && uint32_t(value >> 32) != uint32_t(value)) {
    walk = MoreThanTwoBits(value ^ (value >> 1 | value << 63));
  }
  const int32_t imm13 = walk ? -1 : qbarm_EncodeLogicalImm(value, wide);
  if (imm13 >= 0) {
    // ORR Rd, ZR, #imm; the 32-bit form zero-extends, so it serves every value that
    // fits in 32 bits.
    qbarm_EmitWord(h, 0x32000000u | uint32_t(wide) << 31 | uint32_t(imm13) << 10 | 31u << 5 |
                          (rd & 31));
    return;
  }
  // Below 2^32 (guest addresses, most constants here) the upper halfwords are the fill:
  // MOVZ of the low halfword, MOVK of the next, each left out when zero, as the general
  // walk below would emit them.
  if (value >> 32 == 0) {
    const uint32_t lo = uint32_t(value) & 0xFFFF, hi = uint32_t(value >> 16);
    if (lo != 0) qbarm_EmitWord(h, qbarm_MoveWideShiftedWord(2, 0, lo, rd));
    if (hi != 0) qbarm_EmitWord(h, qbarm_MoveWideShiftedWord(lo != 0 ? 3 : 2, 1, hi, rd));
    return;
  }
  uint32_t zeros = 0, ones = 0;
  for (int i = 0; i < 4; ++i) {
    const uint32_t hw = uint32_t(value >> (16 * i)) & 0xFFFF;
    zeros += hw == 0;
    ones += hw == 0xFFFF;
  }
  const bool inverted = zeros < ones;
  const uint32_t fill = inverted ? 0xFFFF : 0;
  bool first = true;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t hw = uint32_t(value >> (16 * i)) & 0xFFFF;
    if (hw == fill) continue;
    if (first) {
      qbarm_EmitWord(h, qbarm_MoveWideShiftedWord(inverted ? 0 : 2, i, inverted ? ~hw : hw, rd));
      first = false;
    } else {
      qbarm_EmitWord(h, qbarm_MoveWideShiftedWord(3, i, hw, rd));
    }
  }
}

void qbarm_EmitSimdWidenUnzipRegs(qbarm_Handle h, uint32_t elementBytes, uint32_t row,
                                  uint32_t high, uint32_t unzipElementBytes, uint32_t rn,
                                  uint32_t rm, uint32_t rd, uint32_t t1, uint32_t t2) {
  qbarm_EmitWord(h, qbarm_SimdThreeDifferentWord(row, 0, elementBytes, rn, rm, t1));
  qbarm_EmitWord(h, qbarm_SimdThreeDifferentWord(row, 1, elementBytes, rn, rm, t2));
  qbarm_EmitWord(h, qbarm_SimdUnzipWord(high, unzipElementBytes, t1, t2, rd));
}
