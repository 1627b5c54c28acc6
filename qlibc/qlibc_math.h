#pragma once
// Elementary functions of the runtime (the x87 macrocalls use them): sine, cosine, tangent,
// arc tangent, the logarithm, scaling by a power of two and floor, with the kernels and the
// reduction modulo pi/2 they are made of. The algorithms and coefficients are the classic
// freely distributable ones (errors below one ulp), so that results match what a guest's own
// math library gives on x86. Pure functions; no errno, no table built at run time.
#include <stdint.h>

extern "C" {

double qlibc_sin(double x);
double qlibc_cos(double x);
double qlibc_tan(double x);
double qlibc_atan(double x);
double qlibc_atan2(double y, double x);
double qlibc_log(double x);
double qlibc_scalbn(double x, int32_t n);
double qlibc_floor(double x);

// x reduced modulo pi/2: x - n * pi/2 = y[0] + y[1] with |y[0] + y[1]| <= pi/4 (about),
// y[1] a correction far below y[0]'s last bit. Returns n (its low bits give the quadrant).
// Infinities and NaNs give n = 0 and y[0] = y[1] = x - x.
int32_t qlibc_RemPio2(double x, double y[2]);

// The kernels on [-pi/4, pi/4] of the reduced argument x + y; iy = 0 says y is 0.
double qlibc_KernelSin(double x, double y, int32_t iy);
double qlibc_KernelCos(double x, double y);
// tan(x + y) for k = 1, -1/tan(x + y) for k = -1.
double qlibc_KernelTan(double x, double y, int32_t k);

// The logarithm's reduction of a positive finite x: x = 2^k * (1 + f) with 1 + f in
// [sqrt(2)/2, sqrt(2)). frac_hi is the top 20 fraction bits of x (after scaling a subnormal
// up by 2^54), which choose the kernel's form; tiny says |f| < 2^-20, where the kernel is a
// short series.
struct qlibc_LogReduced {
  double f;
  int32_t k;
  uint32_t frac_hi;
  bool tiny;
};
qlibc_LogReduced qlibc_LogReduce(double x);
// log(1 + f) of a reduction above.
double qlibc_LogKernel(qlibc_LogReduced r);

}  // extern "C"

// The correctly rounded square root, without a library call.
inline double qlibc_sqrt(double x) {
#if defined(__aarch64__)
  double r;
  asm("fsqrt %d0, %d1" : "=w"(r) : "w"(x));
  return r;
#else
  return __builtin_sqrt(x);
#endif
}
