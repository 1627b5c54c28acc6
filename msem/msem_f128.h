#pragma once
// IEEE 754 binary128 arithmetic, just what the x87 logarithms need to form a product in
// more than double precision and round it once: conversion from and to double, the product
// and the difference, all rounding to nearest with ties to even and raising no flags.
#include <stdint.h>

// high: sign (bit 63), biased exponent (bits 48-62, bias 16383), top 48 fraction bits;
// low: the other 64 fraction bits.
struct msem_F128 {
  uint64_t low_;
  uint64_t high_;
};

// A significand being rounded: high and low with the integer bit at bit 48 of high (bit 49
// after a carry), extra the bits below low (its top bit rounds, the rest are sticky).
struct msem_F128Wide {
  uint64_t extra_;
  uint64_t low_;
  uint64_t high_;
};

inline constexpr msem_F128 kMsemF128DefaultNan = {0, 0x7fff800000000000ull};

// Exact; a NaN becomes the quiet NaN of its sign without payload.
msem_F128 msem_DoubleToF128(double x);
// Rounded to nearest even; a NaN becomes the quiet NaN of its sign.
double msem_F128ToDouble(msem_F128 v);
void msem_F128Mul(msem_F128 a, msem_F128 b, msem_F128* out);
void msem_F128Sub(msem_F128 a, msem_F128 b, msem_F128* out);  // a - b
// Rounds and packs (-1)^sign * wide * 2^(exponent + 1 - 16383 - 112): the integer bit adds
// one to the exponent field as the word is assembled.
void msem_F128RoundPack(uint32_t sign, int32_t exponent, msem_F128Wide wide, msem_F128* out);
// {low, high} shifted right by count into {extra, low, high}, the bits shifted out below
// extra ORed into its lowest bit.
msem_F128Wide msem_F128ShiftRightJam(uint64_t low, uint64_t high, uint32_t count);
