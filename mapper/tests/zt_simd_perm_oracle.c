// Runs the SSE/SSSE3/SSE4 compares, shifts, lane moves, shuffles, sign masks and tests on
// this (x86-64) CPU over random and edge inputs and writes one line per case:
//   name p1 p2 a.lo a.hi b.lo b.hi r.lo r.hi
// a is the x86 destination's value before the instruction (or its first source), b the
// second source (for a general-register operand: its low 64 bits), r the destination after
// it (a general-register result in r.lo). p1 and p2 are the case's parameters (element
// size, predicate, count, lane, immediate): a reader maps each name and parameter pair
// once and runs all its inputs.
#include <immintrin.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// Defined ahead of the include so that the name is already set when the preprocessor reads the
// header.
#define ZT_ORACLE_SEED 0x2545f4914f6cdd1dull
#include "tests/support/zt_oracle.h"

// Opened by main before the first case group runs and closed by it at the end; Emit writes every
// case line through it.
static FILE* out;

// One XMM register as two halves, lo holding bits 0-63. The 16 bytes lie in the register's memory
// order, so FromI, SetLane and GetLane can copy them directly.
typedef struct {
  uint64_t lo, hi;
} V;
static __m128i I(V v) { return _mm_set_epi64x((long long)v.hi, (long long)v.lo); }
static V FromI(__m128i x) {
  V v;
  memcpy(&v, &x, 16);
  return v;
}
static __m128 Ps(V v) { return _mm_castsi128_ps(I(v)); }
static __m128d Pd(V v) { return _mm_castsi128_pd(I(v)); }
static V FromPs(__m128 x) { return FromI(_mm_castps_si128(x)); }
static V FromPd(__m128d x) { return FromI(_mm_castpd_si128(x)); }

// The field order and number bases must match the fscanf in zt_perm::Table: name, two decimal
// parameters, then six hexadecimal words. That reader stops at the first line that doesn't give
// nine fields, and its name buffer holds 31 characters without blanks.
static void Emit(const char* name, int p1, int p2, V a, V b, V r) {
  fprintf(out, "%s %d %d %llx %llx %llx %llx %llx %llx\n", name, p1, p2, (unsigned long long)a.lo,
          (unsigned long long)a.hi, (unsigned long long)b.lo, (unsigned long long)b.hi,
          (unsigned long long)r.lo, (unsigned long long)r.hi);
}
static void EmitScalar(const char* name, int p1, int p2, V a, V b, uint64_t r) {
  V v = {r, 0};
  Emit(name, p1, p2, a, b, v);
}

// ---- Inputs --------------------------------------------------------------------------------

static void SetLane(V* v, int e, int i, uint64_t x) {
  // Lane i starts at byte e * i, and the low e bytes of x are taken because x86 is little-endian.
  // With e = 2 and i = 5 the bytes are 10 and 11, which are bits 16-31 of hi.
  uint8_t* p = (uint8_t*)v;
  memcpy(p + e * i, &x, (size_t)e);
}
static uint64_t GetLane(V v, int e, int i) {
  // Cleared first because the copy fills just e bytes; the result is therefore the lane
  // zero-extended to 64 bits.
  uint64_t x = 0;
  memcpy(&x, (uint8_t*)&v + e * i, (size_t)e);
  return x;
}
static V RandV(void) {
  V v = {Rand(), Rand()};
  return v;
}
// Random lanes mixed with 0, -1, 1, the most negative and the most positive value.
static V IntV(int e) {
  V v = RandV();
  // For e = 1 this is 0x80, so the edge values are 0, 0xFF, 1, 0x80 and 0x7F once SetLane cuts
  // them to one byte.
  const uint64_t top = 1ull << (8 * e - 1);
  const uint64_t edges[] = {0, ~0ull, 1, top, top - 1};
  for (int i = 0; i < 16 / e; ++i)
    if (Rand() % 3 == 0) SetLane(&v, e, i, edges[Rand() % 5]);
  return v;
}
// b shares some lanes with a (equal and unequal lanes side by side).
static V Partner(V a, int e) {
  // Independent random lanes of 4 or 8 bytes would hardly ever be equal, so about a third are
  // copied from a to make the equal outcome occur in compares.
  V b = IntV(e);
  for (int i = 0; i < 16 / e; ++i)
    if (Rand() % 3 == 0) SetLane(&b, e, i, GetLane(a, e, i));
  return b;
}
// Returns the bit pattern rather than a float or double, so a signalling NaN reaches the lane
// unchanged. Of the 14 draws, 0-9 pick a table value (signed zeros, infinities and a denormal
// among them), 10 and 11 a NaN, and 12 and 13 a random multiple of 1/8 from -125 to 125.
static uint64_t FloatBits(int e) {
  static const float fs[] = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, 2.0f, INFINITY, -INFINITY,
                             1e-40f, -3.25f};
  static const double ds[] = {0.0, -0.0, 1.0, -1.0, 1.5, 2.0, INFINITY, -INFINITY, 1e-310, -3.25};
  const int k = (int)(Rand() % 14);
  if (e == 4) {
    uint32_t u;
    if (k < 10) {
      memcpy(&u, &fs[k], 4);
    } else if (k == 10) {
      u = 0x7FC00000u | (uint32_t)(Rand() & 0xFF);  // quiet NaN
    } else if (k == 11) {
      u = 0xFF800001u;  // signalling NaN
    } else {
      // The remainder is made signed before 1000 is subtracted; in unsigned arithmetic a remainder
      // of 0 would wrap to a huge value instead of giving -125.
      float f = (float)((int64_t)(Rand() % 2001) - 1000) / 8.0f;
      memcpy(&u, &f, 4);
    }
    return u;
  }
  uint64_t u;
  if (k < 10) {
    memcpy(&u, &ds[k], 8);
  } else if (k == 10) {
    u = 0x7FF8000000000000ull | (Rand() & 0xFF);
  } else if (k == 11) {
    u = 0xFFF0000000000001ull;
  } else {
    double f = (double)((int64_t)(Rand() % 2001) - 1000) / 8.0;
    memcpy(&u, &f, 8);
  }
  return u;
}
static V FloatV(int e) {
  V v;
  for (int i = 0; i < 16 / e; ++i) SetLane(&v, e, i, FloatBits(e));
  return v;
}
// Lanes are copied as bits, so a NaN can stand opposite the identical NaN, which must still
// compare as unordered and not equal.
static V FloatPartner(V a, int e) {
  V b = FloatV(e);
  for (int i = 0; i < 16 / e; ++i)
    if (Rand() % 3 == 0) SetLane(&b, e, i, GetLane(a, e, i));
  return b;
}

// ---- Immediate forms: one case per immediate value ------------------------------------------

#define C1(F, n) \
  case (n):      \
    return F(n);
// The intrinsics need their immediate as a compile-time constant, so a run-time value is
// dispatched through a switch with one case per constant. C1 makes a case that returns F(n); the
// larger macros chain it over consecutive values, C4(F, 4) covering 4 to 7.
#define C4(F, n) C1(F, n) C1(F, (n) + 1) C1(F, (n) + 2) C1(F, (n) + 3)
#define C16(F, n) C4(F, n) C4(F, (n) + 4) C4(F, (n) + 8) C4(F, (n) + 12)
#define C256(F)                                                                              \
  C16(F, 0) C16(F, 16) C16(F, 32) C16(F, 48) C16(F, 64) C16(F, 80) C16(F, 96) C16(F, 112)    \
  C16(F, 128) C16(F, 144) C16(F, 160) C16(F, 176) C16(F, 192) C16(F, 208) C16(F, 224)       \
  C16(F, 240)

// F is defined for this one switch and undefined again, so that the next wrapper can give it
// another intrinsic. Each case returns, and the final return is reached just for an immediate
// outside 0-255.
static __m128i Pshufd(__m128i x, int imm) {
#define F(n) _mm_shuffle_epi32(x, (n))
  switch (imm) { C256(F) }
#undef F
  return x;
}
static __m128i Pshuflw(__m128i x, int imm) {
#define F(n) _mm_shufflelo_epi16(x, (n))
  switch (imm) { C256(F) }
#undef F
  return x;
}
static __m128i Pshufhw(__m128i x, int imm) {
#define F(n) _mm_shufflehi_epi16(x, (n))
  switch (imm) { C256(F) }
#undef F
  return x;
}
static __m128 Shufps(__m128 x, __m128 y, int imm) {
#define F(n) _mm_shuffle_ps(x, y, (n))
  switch (imm) { C256(F) }
#undef F
  return x;
}
// Two bits select the two result lanes, so four cases cover the immediates Permutations passes.
static __m128d Shufpd(__m128d x, __m128d y, int imm) {
#define F(n) _mm_shuffle_pd(x, y, (n))
  switch (imm) { C4(F, 0) }
#undef F
  return x;
}
static __m128 Blendps(__m128 x, __m128 y, int imm) {
#define F(n) _mm_blend_ps(x, y, (n))
  switch (imm) { C16(F, 0) }
#undef F
  return x;
}
static __m128d Blendpd(__m128d x, __m128d y, int imm) {
#define F(n) _mm_blend_pd(x, y, (n))
  switch (imm) { C4(F, 0) }
#undef F
  return x;
}
// Takes 16 bytes from the pair x:y, y being the low half, starting at byte n. With n = 4 the
// doublewords are y1, y2, y3, x0. Counts above 15 have no case and would return x.
static __m128i Palignr(__m128i x, __m128i y, int n) {
#define F(k) _mm_alignr_epi8(x, y, (k))
  switch (n) { C16(F, 0) }
#undef F
  return x;
}

// pslldq / psrldq by a count of bytes (16 clears the register).
static __m128i ByteShift(__m128i x, int left, int bytes) {
// Separate macros for each direction, as both switches live in one function. A count outside 0-16
// returns x unshifted, so the caller has to keep within that range.
#define FL(n) _mm_bslli_si128(x, (n))
#define FR(n) _mm_bsrli_si128(x, (n))
  if (left) {
    switch (bytes) { C16(FL, 0) C1(FL, 16) }
  } else {
    switch (bytes) { C16(FR, 0) C1(FR, 16) }
  }
#undef FL
#undef FR
  return x;
}

static uint64_t Extract(__m128i x, int e, int i) {
// The cast through uint32_t stops a negative int from being sign-extended: a doubleword 0x80000000
// must come out as 0x80000000, not 0xFFFFFFFF80000000. The l2v case relies on these clear upper
// bits.
#define FB(n) (uint64_t)(uint32_t)_mm_extract_epi8(x, (n))
#define FW(n) (uint64_t)(uint32_t)_mm_extract_epi16(x, (n))
#define FD(n) (uint64_t)(uint32_t)_mm_extract_epi32(x, (n))
#define FQ(n) (uint64_t)_mm_extract_epi64(x, (n))
  switch (e) {
    case 1: switch (i) { C16(FB, 0) } break;
    case 2: switch (i) { C4(FW, 0) C4(FW, 4) } break;
    case 4: switch (i) { C4(FD, 0) } break;
    default: switch (i) { C1(FQ, 0) C1(FQ, 1) } break;
  }
  return 0;
#undef FB
#undef FW
#undef FD
#undef FQ
}
// Uses the low e bytes of g and keeps the other lanes of x. The lane index has to be below 16 / e;
// a larger one matches no case and returns x unchanged.
static __m128i Insert(__m128i x, int e, int i, uint64_t g) {
#define FB(n) _mm_insert_epi8(x, (int)g, (n))
#define FW(n) _mm_insert_epi16(x, (int)g, (n))
#define FD(n) _mm_insert_epi32(x, (int)g, (n))
#define FQ(n) _mm_insert_epi64(x, (long long)g, (n))
  switch (e) {
    case 1: switch (i) { C16(FB, 0) } break;
    case 2: switch (i) { C4(FW, 0) C4(FW, 4) } break;
    case 4: switch (i) { C4(FD, 0) } break;
    default: switch (i) { C1(FQ, 0) C1(FQ, 1) } break;
  }
  return x;
#undef FB
#undef FW
#undef FD
#undef FQ
}

// ---- Cases ---------------------------------------------------------------------------------

enum { kReps = 24 };

// Writes three families: the two compares x86 has as instructions, the remaining predicates
// composed from them, and compares with zero. The element size goes into p1 and, for the composed
// ones, the predicate into p2.
static void IntCompares(void) {
  for (int e = 1; e <= 8; e *= 2)
    for (int gt = 0; gt < 2; ++gt)
      for (int n = 0; n < kReps; ++n) {
        V a = IntV(e), b = Partner(a, e);
        __m128i x = I(a), y = I(b), r;
        if (!gt)
          r = e == 1 ? _mm_cmpeq_epi8(x, y) : e == 2 ? _mm_cmpeq_epi16(x, y)
            : e == 4 ? _mm_cmpeq_epi32(x, y) : _mm_cmpeq_epi64(x, y);
        else
          r = e == 1 ? _mm_cmpgt_epi8(x, y) : e == 2 ? _mm_cmpgt_epi16(x, y)
            : e == 4 ? _mm_cmpgt_epi32(x, y) : _mm_cmpgt_epi64(x, y);
        Emit(gt ? "pcmpgt" : "pcmpeq", e, 0, a, b, FromI(r));
      }
  // The other integer predicates, signed and unsigned (unsigned through the sign-flipped
  // signed compare): 1 gt, 2 ge, 3 lt, 4 le, 6 differs, 7 not less, 8 not less or equal,
  // 10 some common bit.
  static const int kPredicates[] = {1, 2, 3, 4, 6, 7, 8, 10};
  for (int e = 1; e <= 8; e *= 2)
    for (int sgn = 0; sgn < 2; ++sgn)
      for (unsigned k = 0; k < COUNT(kPredicates); ++k)
        for (int n = 0; n < kReps / 2; ++n) {
          const int p = kPredicates[k];
          V a = IntV(e), b = Partner(a, e);
          // Random lanes nearly always share a set bit, so in every third case b loses all of a's
          // bits and the predicate is false in each lane.
          if (p == 10 && n % 3 == 0) b.lo &= ~a.lo, b.hi &= ~a.hi;
          __m128i x = I(a), y = I(b), ones = _mm_set1_epi32(-1), z = _mm_setzero_si128();
          // Flipping the top bit turns unsigned order into signed order. For bytes, 0x80 and 0x7F
          // become 0x00 and 0xFF, and the signed compare then sees 0 > -1, as unsigned order
          // requires.
          const __m128i bias = e == 1 ? _mm_set1_epi8((char)0x80) : e == 2 ? _mm_set1_epi16((short)0x8000)
                             : e == 4 ? _mm_set1_epi32((int)0x80000000u) : _mm_set1_epi64x((long long)(1ull << 63));
          __m128i xs = sgn ? x : _mm_xor_si128(x, bias), ys = sgn ? y : _mm_xor_si128(y, bias);
          __m128i gt = e == 1 ? _mm_cmpgt_epi8(xs, ys) : e == 2 ? _mm_cmpgt_epi16(xs, ys)
                     : e == 4 ? _mm_cmpgt_epi32(xs, ys) : _mm_cmpgt_epi64(xs, ys);
          __m128i lt = e == 1 ? _mm_cmpgt_epi8(ys, xs) : e == 2 ? _mm_cmpgt_epi16(ys, xs)
                     : e == 4 ? _mm_cmpgt_epi32(ys, xs) : _mm_cmpgt_epi64(ys, xs);
          __m128i eq = e == 1 ? _mm_cmpeq_epi8(x, y) : e == 2 ? _mm_cmpeq_epi16(x, y)
                     : e == 4 ? _mm_cmpeq_epi32(x, y) : _mm_cmpeq_epi64(x, y);
          // The common-bit test takes the unbiased operands: the bias would set the top bit in
          // both when it was clear in both and so report a bit they don't share.
          __m128i xy = _mm_and_si128(x, y);
          __m128i none = e == 1 ? _mm_cmpeq_epi8(xy, z) : e == 2 ? _mm_cmpeq_epi16(xy, z)
                       : e == 4 ? _mm_cmpeq_epi32(xy, z) : _mm_cmpeq_epi64(xy, z);
          // Integers are never unordered, so 7 (not less) gives the same mask as 2, and 8 (not
          // less or equal) the same as 1.
          __m128i r = p == 1 ? gt : p == 2 ? _mm_xor_si128(lt, ones) : p == 3 ? lt
                    : p == 4 ? _mm_xor_si128(gt, ones) : p == 6 ? _mm_xor_si128(eq, ones)
                    : p == 7 ? _mm_xor_si128(lt, ones) : p == 8 ? gt : _mm_xor_si128(none, ones);
          // p1 packs the element size in bits 0-3 and signedness in bit 4: signed quadwords give 8
          // | 16 = 24. Build in zt_perm_cases.h takes it apart with p1 & 15 and p1 & 16.
          Emit("pcmpx", e | sgn << 4, p, a, b, FromI(r));
        }
  // Against zero: predicates 0 equal, 1 greater, 2 greater or equal, 3 less, 4 less or equal.
  for (int e = 1; e <= 8; e *= 2)
    for (int p = 0; p < 5; ++p)
      for (int n = 0; n < kReps; ++n) {
        V a = IntV(e), zero = {0, 0};
        __m128i x = I(a), z = _mm_setzero_si128(), ones = _mm_set1_epi32(-1);
        __m128i eq = e == 1 ? _mm_cmpeq_epi8(x, z) : e == 2 ? _mm_cmpeq_epi16(x, z)
                   : e == 4 ? _mm_cmpeq_epi32(x, z) : _mm_cmpeq_epi64(x, z);
        __m128i gt = e == 1 ? _mm_cmpgt_epi8(x, z) : e == 2 ? _mm_cmpgt_epi16(x, z)
                   : e == 4 ? _mm_cmpgt_epi32(x, z) : _mm_cmpgt_epi64(x, z);
        __m128i lt = e == 1 ? _mm_cmpgt_epi8(z, x) : e == 2 ? _mm_cmpgt_epi16(z, x)
                   : e == 4 ? _mm_cmpgt_epi32(z, x) : _mm_cmpgt_epi64(z, x);
        __m128i r = p == 0 ? eq : p == 1 ? gt : p == 2 ? _mm_xor_si128(lt, ones)
                  : p == 3 ? lt : _mm_xor_si128(gt, ones);
        Emit("pcmpz", e, p, a, zero, FromI(r));
      }
}

// QIR float predicates: 0 eq, 1 gt, 2 ge, 3 lt, 4 le, 5 ordered, 6 neq, 7 nlt, 8 nle, 9 unord;
// sfx picks the intrinsics (ss, ps, sd, pd).
#define FLOAT_COMPARE(r, p, x, y, sfx)             \
  switch (p) {                                     \
    case 0: r = _mm_cmpeq_##sfx(x, y); break;      \
    case 1: r = _mm_cmpgt_##sfx(x, y); break;      \
    case 2: r = _mm_cmpge_##sfx(x, y); break;      \
    case 3: r = _mm_cmplt_##sfx(x, y); break;      \
    case 4: r = _mm_cmple_##sfx(x, y); break;      \
    case 5: r = _mm_cmpord_##sfx(x, y); break;     \
    case 6: r = _mm_cmpneq_##sfx(x, y); break;     \
    case 7: r = _mm_cmpnlt_##sfx(x, y); break;     \
    case 8: r = _mm_cmpnle_##sfx(x, y); break;     \
    default: r = _mm_cmpunord_##sfx(x, y); break;  \
  }
// The scalar forms compare lane 0 and take the upper lanes from a, so the whole register is
// recorded, not just the lane compared. Predicates 6 to 9 are true for a NaN lane, 0 to 5 false.
static V FloatCompare(int e, int p, int scalar, V a, V b) {
  if (e == 4) {
    __m128 x = Ps(a), y = Ps(b), r;
    if (scalar) {
      FLOAT_COMPARE(r, p, x, y, ss)
    } else {
      FLOAT_COMPARE(r, p, x, y, ps)
    }
    return FromPs(r);
  }
  __m128d x = Pd(a), y = Pd(b), r;
  if (scalar) {
    FLOAT_COMPARE(r, p, x, y, sd)
  } else {
    FLOAT_COMPARE(r, p, x, y, pd)
  }
  return FromPd(r);
}

static void FloatCompares(void) {
  for (int e = 4; e <= 8; e *= 2)
    for (int scalar = 0; scalar < 2; ++scalar)
      for (int p = 0; p < 10; ++p)
        for (int n = 0; n < kReps; ++n) {
          V a = FloatV(e), b = FloatPartner(a, e);
          Emit(scalar ? "cmps" : "cmpp", e, p, a, b, FloatCompare(e, p, scalar, a, b));
        }
  // Against 0.0 (ordered; a NaN lane gives 0): 0 eq, 1 gt, 2 ge, 3 lt, 4 le.
  static const int kZeroPredicate[5] = {0, 1, 2, 3, 4};
  for (int e = 4; e <= 8; e *= 2)
    for (int p = 0; p < 5; ++p)
      for (int n = 0; n < kReps; ++n) {
        V a = FloatV(e), zero = {0, 0};
        Emit("cmpz", e, p, a, zero, FloatCompare(e, kZeroPredicate[p], 0, a, zero));
      }
}

// Kind 0 left, 1 logical right, 2 arithmetic right.
static __m128i ShiftImm(__m128i x, int e, int kind, int n) {
  // Counts at or above the lane width give 0 for the logical kinds and copies of the sign bit for
  // the arithmetic one. Kind 2 exists for 2 and 4 byte lanes alone, so callers must not ask for e
  // = 8 with it.
  if (kind == 0) return e == 2 ? _mm_slli_epi16(x, n) : e == 4 ? _mm_slli_epi32(x, n) : _mm_slli_epi64(x, n);
  if (kind == 1) return e == 2 ? _mm_srli_epi16(x, n) : e == 4 ? _mm_srli_epi32(x, n) : _mm_srli_epi64(x, n);
  return e == 2 ? _mm_srai_epi16(x, n) : _mm_srai_epi32(x, n);
}
// One count serves all lanes: the low 64 bits of c as a whole. Its upper half has no effect.
static __m128i ShiftReg(__m128i x, int e, int kind, __m128i c) {
  if (kind == 0) return e == 2 ? _mm_sll_epi16(x, c) : e == 4 ? _mm_sll_epi32(x, c) : _mm_sll_epi64(x, c);
  if (kind == 1) return e == 2 ? _mm_srl_epi16(x, c) : e == 4 ? _mm_srl_epi32(x, c) : _mm_srl_epi64(x, c);
  return e == 2 ? _mm_sra_epi16(x, c) : _mm_sra_epi32(x, c);
}

static void Shifts(void) {
  for (int e = 2; e <= 8; e *= 2)
    for (int kind = 0; kind < 3; ++kind) {
      if (kind == 2 && e == 8) continue;  // no x86 psraq
      const int w = 8 * e;
      const int imms[] = {0, 1, 3, w / 2, w - 1, w, w + 1, 2 * w, 100, 255};
      for (unsigned c = 0; c < COUNT(imms); ++c)
        for (int n = 0; n < 6; ++n) {
          V a = IntV(e), zero = {0, 0};
          Emit("pshifti", e | kind << 4, imms[c], a, zero, FromI(ShiftImm(I(a), e, kind, imms[c])));
        }
      // These counts catch a route that reads too few count bits. 1 << 32 looks like 0 in 32 bits,
      // and w / 2 + 0x100 looks like a valid w / 2 in its low byte: for words that is 264, which
      // must clear the lane or fill it with its sign, not shift by 8.
      const uint64_t counts[] = {0, 1, (uint64_t)w - 1, (uint64_t)w, (uint64_t)w + 1, 40, 127, 128,
                                 200, 1ull << 32, 1ull << 63, ~0ull, (uint64_t)w / 2 + 0x100};
      for (int n = 0; n < 26; ++n) {
        V a = IntV(e), b = RandV();
        // The first 13 rounds walk the table above, the other 13 draw counts below twice the lane
        // width. b.hi stays random to show that it is ignored.
        b.lo = n < 13 ? counts[n] : Rand() % (2 * (uint64_t)w);
        Emit("pshiftr", e | kind << 4, 0, a, b, FromI(ShiftReg(I(a), e, kind, I(b))));
      }
    }
  // Bytes have no x86 shift; the front end spreads each byte's sign bit with an arithmetic
  // right shift by 7 (maskmovq), which is the signed compare with 0.
  for (int c = 0; c < 3; ++c)
    for (int n = 0; n < 6; ++n) {
      // 7 is the largest in-range count for a byte; 8 and 200 go past the width. All three must
      // give the same sign fill.
      static const int kCounts[] = {7, 8, 200};
      V a = IntV(1), zero = {0, 0};
      Emit("pshifti", 1 | 2 << 4, kCounts[c], a, zero, FromI(_mm_cmpgt_epi8(_mm_setzero_si128(), I(a))));
    }
  // The whole register as a 128-bit value, by a count in bits.
  for (int left = 0; left < 2; ++left)
    for (int n = 0; n <= 136; n += (n < 8 || (n > 56 && n < 72) || n > 120) ? 1 : 7)
      for (int k = 0; k < 3; ++k) {
        // The loop visits 0-8, 57-72 and 121-136 one by one, around the ends and the join of the
        // halves, and steps by 7 in between.
        V a = RandV(), zero = {0, 0}, r = {0, 0};
        unsigned __int128 x = (unsigned __int128)a.hi << 64 | a.lo;
        // Shifting a 128-bit integer by 128 or more is undefined in C, so those counts get their
        // zero result separately.
        if (n < 128) x = left ? x << n : x >> n;
        else x = 0;
        r.lo = (uint64_t)x;
        r.hi = (uint64_t)(x >> 64);
        // Where the count is whole bytes and at most 16 of them, the CPU's own pslldq or psrldq
        // result replaces the computed one. Of the counts visited these are 0, 8, 64, 72 and 128.
        if (n % 8 == 0 && n <= 128) r = FromI(ByteShift(I(a), left, n / 8));
        Emit("pshiftw", left, n, a, zero, r);
      }
}

static void LaneMoves(void) {
  for (int e = 1; e <= 8; e *= 2)
    for (int i = 0; i < 16 / e; ++i)
      for (int n = 0; n < 4; ++n) {
        V a = IntV(e), b = RandV();
        Emit("ins", e, i, a, b, FromI(Insert(I(a), e, i, b.lo)));
        // The operands are swapped: the vector that is read goes in the first column, because
        // Build extracts from the register holding a.
        EmitScalar("ext", e, i, b, a, Extract(I(b), e, i));
        // l2 moves lane i of b into lane 0 of a, and l3 below moves lane 0 of b into lane i. With
        // e = 4 and i = 2, l2 gives b2, a1, a2, a3 and l3 gives a0, a1, b0, a3.
        Emit("l2", e, i, a, b, FromI(Insert(I(a), e, 0, Extract(I(b), e, i))));
        // Same lane as l2, but every other lane becomes zero: Extract zero-extends and the move to
        // XMM clears the upper half.
        Emit("l2v", e, i, a, b, FromI(_mm_cvtsi64_si128((long long)Extract(I(b), e, i))));
        Emit("l3", e, i, a, b, FromI(Insert(I(a), e, i, Extract(I(b), e, 0))));
      }
  for (int e = 1; e <= 8; e *= 2)
    for (int n = 0; n < 4; ++n) {
      V a = RandV(), b = RandV();
      __m128i r = e == 1 ? _mm_set1_epi8((char)b.lo) : e == 2 ? _mm_set1_epi16((short)b.lo)
                : e == 4 ? _mm_set1_epi32((int)b.lo) : _mm_set1_epi64x((long long)b.lo);
      Emit("bcast", e, 0, a, b, FromI(r));
    }
}

static void Permutations(void) {
  for (int imm = 0; imm < 256; ++imm) {
    // One input pair serves all four instructions. The three pshuf forms read b alone, yet a is
    // still recorded, as the destination's old value. Immediate 0x1B, with fields 3, 2, 1, 0 from
    // the bottom, makes pshufd reverse the doublewords.
    V a = RandV(), b = RandV();
    Emit("pshufd", imm, 0, a, b, FromI(Pshufd(I(b), imm)));
    Emit("shufps", imm, 0, a, b, FromPs(Shufps(Ps(a), Ps(b), imm)));
    Emit("pshuflw", imm, 0, a, b, FromI(Pshuflw(I(b), imm)));
    Emit("pshufhw", imm, 0, a, b, FromI(Pshufhw(I(b), imm)));
  }
  for (int k = 0; k < 4; ++k) {
    for (int imm = 0; imm < 4; ++imm) {
      V a = RandV(), b = RandV();
      Emit("shufpd", imm, 0, a, b, FromPd(Shufpd(Pd(a), Pd(b), imm)));
      Emit("blendpd", imm, 0, a, b, FromPd(Blendpd(Pd(a), Pd(b), imm)));
    }
    for (int imm = 0; imm < 16; ++imm) {
      V a = RandV(), b = RandV();
      Emit("blendps", imm, 0, a, b, FromPs(Blendps(Ps(a), Ps(b), imm)));
      // Multiples of 4 only, since the reader's lane map for palignr is in doublewords (imm / 4).
      // Immediate 8 gives b2, b3, a0, a1.
      if (imm % 4 == 0) Emit("palignr", imm, 0, a, b, FromI(Palignr(I(a), I(b), imm)));
    }
    V a = RandV(), b = RandV();
    Emit("unpcklps", 0, 0, a, b, FromPs(_mm_unpacklo_ps(Ps(a), Ps(b))));
    Emit("unpckhps", 0, 0, a, b, FromPs(_mm_unpackhi_ps(Ps(a), Ps(b))));
    Emit("unpcklpd", 0, 0, a, b, FromPd(_mm_unpacklo_pd(Pd(a), Pd(b))));
    Emit("unpckhpd", 0, 0, a, b, FromPd(_mm_unpackhi_pd(Pd(a), Pd(b))));
    Emit("movlhps", 0, 0, a, b, FromPs(_mm_movelh_ps(Ps(a), Ps(b))));
    Emit("movhlps", 0, 0, a, b, FromPs(_mm_movehl_ps(Ps(a), Ps(b))));
    Emit("movss", 0, 0, a, b, FromPs(_mm_move_ss(Ps(a), Ps(b))));
    Emit("movsd", 0, 0, a, b, FromPd(_mm_move_sd(Pd(a), Pd(b))));
    Emit("movsldup", 0, 0, a, b, FromPs(_mm_moveldup_ps(Ps(b))));
    Emit("movshdup", 0, 0, a, b, FromPs(_mm_movehdup_ps(Ps(b))));
  }
}

static void ByteShuffles(void) {
  for (int n = 0; n < 64; ++n) {
    V a = RandV(), b = RandV();
    // A control byte with its high bit set yields a zero byte. n = 0 marks all eight low bytes, n
    // = 3 the lowest five; the cleared ones above select byte 0.
    if (n < 8) b.lo = 0x8080808080808080ull >> (8 * n);  // high bits in a run of bytes
    if (n == 8) b.lo = b.hi = 0xFFFFFFFFFFFFFFFFull;
    // Index 15 in the 16-byte form; the 8-byte form uses three index bits and so reads byte 7.
    if (n == 9) b.lo = b.hi = 0x0F0F0F0F0F0F0F0Full;
    if (n == 10) b.lo = b.hi = 0x1313131313131313ull;  // bits 4 and 5 ignored
    Emit("pshufb", 16, 0, a, b, FromI(_mm_shuffle_epi8(I(a), I(b))));
    __m64 r = _mm_shuffle_pi8(_mm_cvtsi64_m64((long long)a.lo), _mm_cvtsi64_m64((long long)b.lo));
    const uint64_t r64 = (uint64_t)_mm_cvtm64_si64(r);
    // MMX instructions share state with the x87 registers; this releases it, after the result has
    // been copied out, so that later x87 code works.
    _mm_empty();
    V rv = {r64, 0};
    Emit("pshufb", 8, 0, a, b, rv);
  }
}

static void SignMasks(void) {
  for (int n = 0; n < 48; ++n) {
    V a = RandV(), zero = {0, 0};
    if (n == 0) a.lo = a.hi = 0;
    if (n == 1) a.lo = a.hi = ~0ull;
    // The byte mask is 0x8001. As words, lane 0 is 0x0080 and not negative, so the word mask is
    // just 0x80.
    if (n == 2) a.lo = 0x80, a.hi = 0x8000000000000000ull;  // lanes 0 and 15 of bytes
    EmitScalar("signmask", 1, 16, a, zero, (uint32_t)_mm_movemask_epi8(I(a)));
    // SSE has no sign mask for words, so they are packed to bytes first. Signed saturation keeps
    // each sign, and the zero second operand leaves mask bits 8-15 clear.
    EmitScalar("signmask", 2, 16, a, zero,
               (uint32_t)_mm_movemask_epi8(_mm_packs_epi16(I(a), _mm_setzero_si128())));
    EmitScalar("signmask", 4, 16, a, zero, (uint32_t)_mm_movemask_ps(Ps(a)));
    EmitScalar("signmask", 8, 16, a, zero, (uint32_t)_mm_movemask_pd(Pd(a)));
    const int m8 = _mm_movemask_pi8(_mm_cvtsi64_m64((long long)a.lo));
    _mm_empty();
    EmitScalar("signmask", 1, 8, a, zero, (uint32_t)m8);
  }
}

static void Tests(void) {
  for (int e = 4; e <= 8; e *= 2)
    for (int n = 0; n < 40; ++n) {
      V a = RandV(), b = RandV();
      if (n % 4 == 1) b.lo &= ~a.lo, b.hi &= ~a.hi;  // a AND b zero
      if (n % 4 == 2) b.lo &= a.lo, b.hi &= a.hi;    // b AND NOT a zero
      // Clears the sign bit of each doubleword, and so of each quadword, which makes both
      // sign-only tests hold while common bits elsewhere usually remain.
      if (n % 4 == 3) b.lo &= 0x7FFFFFFF7FFFFFFFull, b.hi &= 0x7FFFFFFF7FFFFFFFull;
      if (n == 0) a.lo = a.hi = 0;
      const __m128i x = I(a), y = I(b);
      const int signs = e == 4 ? _mm_movemask_ps(_mm_and_ps(Ps(a), Ps(b)))
                               : _mm_movemask_pd(_mm_and_pd(Pd(a), Pd(b)));
      const int signsNot = e == 4 ? _mm_movemask_ps(_mm_andnot_ps(Ps(a), Ps(b)))
                                  : _mm_movemask_pd(_mm_andnot_pd(Pd(a), Pd(b)));
      // 20 and 21 test all 128 bits, so e doesn't change them: a AND b zero, then b AND NOT a
      // zero. 22 and 23 ask the same of the lanes' sign bits, where e matters. True is recorded as
      // 32 one bits, zero-extended.
      EmitScalar("pbcmp", e, 20, a, b, _mm_testz_si128(x, y) ? 0xFFFFFFFFull : 0);
      EmitScalar("pbcmp", e, 21, a, b, _mm_testc_si128(x, y) ? 0xFFFFFFFFull : 0);
      EmitScalar("pbcmp", e, 22, a, b, signs == 0 ? 0xFFFFFFFFull : 0);
      EmitScalar("pbcmp", e, 23, a, b, signsNot == 0 ? 0xFFFFFFFFull : 0);
    }
}

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 1);
  // Has to precede the case groups, which print to out. Their order fixes just the order of lines;
  // the reader collects cases by name and parameters.
  out = zt_OracleCreate(argv[1]);
  IntCompares();
  FloatCompares();
  Shifts();
  LaneMoves();
  Permutations();
  ByteShuffles();
  SignMasks();
  Tests();
  // Buffered output may fail to reach the disk only when the file is closed, so that result
  // decides the exit status.
  return fclose(out) == 0 ? 0 : 1;
}
