#pragma once
// Floating-point helpers of the interpreter's scalar and packed opers, computed by the host
// floating-point unit under the FPCR in force.

// The correctly rounded square root (FSQRT), without a library call.
inline double msem_InterpSqrt(double x) {
#if defined(__aarch64__)
  double r;
  asm("fsqrt %d0, %d1" : "=w"(r) : "w"(x));
  return r;
#else
  return __builtin_sqrt(x);
#endif
}

template <typename F>
inline bool msem_InterpIsNan(F x) {
  return x != x;
}
