#pragma once
// Floating-point helpers of the interpreter's scalar and packed opers, computed by the host
// floating-point unit under the FPCR in force.

#include "qlibc/qlibc_math.h"

// The correctly rounded square root (FSQRT), without a library call.
inline double msem_InterpSqrt(double x) { return qlibc_sqrt(x); }

template <typename F>
inline bool msem_InterpIsNan(F x) {
  return x != x;
}
