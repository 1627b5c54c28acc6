#pragma once
// The bit pattern of a double and back, for the numeric routines that work on a value's
// fields.
#include <stdint.h>

constexpr uint64_t qlibc_DoubleBits(double v) { return __builtin_bit_cast(uint64_t, v); }
constexpr double qlibc_DoubleFromBits(uint64_t b) { return __builtin_bit_cast(double, b); }
