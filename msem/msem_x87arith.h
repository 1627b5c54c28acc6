#pragma once
// The x87 operations translated code leaves to the runtime: transcendentals, logarithms,
// remainders, scaling, exponent extraction and rounding to an integer. They work on the
// register stack of the calling thread's context in IEEE double precision; only the
// logarithms form their product in binary128 and round it once (unless --fast-math).
// Also the x87 exception raiser and the packing of a wide significand under the x87
// rounding control, which the conversions share.
#include <stdint.h>

#include "msem/msem_f128.h"

// Macrocall ids (no arguments, no result).
inline constexpr int kMsemF2xm1 = 211;
inline constexpr int kMsemFyl2x = 212;
inline constexpr int kMsemFyl2xp1 = 213;
inline constexpr int kMsemFptan = 214;
inline constexpr int kMsemFpatan = 215;
inline constexpr int kMsemFxtract = 216;
inline constexpr int kMsemFscale = 217;
inline constexpr int kMsemFprem = 218;
inline constexpr int kMsemFprem1 = 219;
inline constexpr int kMsemFsincos = 220;
inline constexpr int kMsemFsin = 221;
inline constexpr int kMsemFcos = 222;
inline constexpr int kMsemFrndint = 223;

// x87 exception codes: bit k of the status word and of the control word's masks.
enum msem_X87Exception : uint32_t {
  kMsemX87Invalid = 0,
  kMsemX87Denormal = 1,
  kMsemX87ZeroDivide = 2,
  kMsemX87Overflow = 3,
  kMsemX87Underflow = 4,
  kMsemX87Precision = 5,
};

// The real indefinite, the NaN the routines build themselves.
inline constexpr uint64_t kMsemX87RealIndefinite = 0xfff8000000000000ull;

// Records exception code in the status word. Unmasked (or with --emulate-sigfpe) it is
// also signalled to the host, which stops the process with SIGFPE only when its FPCR
// enables the matching trap.
void msemx86_RaiseFpuException(uint32_t code);
void msemx86_RaiseFpuInvalid();

// The double nearest under the x87 rounding control to
// (-1)^sign * {low, high} * 2^(exponent - 52); OE and infinity above the double range, UE
// and a truncated subnormal below it.
double msemx86_PackDouble(uint32_t sign, int32_t exponent, uint64_t low, uint64_t high);

// The remainder of "Fprem" (mode 3, truncated quotient) and "Fprem1" (mode 0, nearest).
void msemx86_FpremCore(uint32_t mode);

// log2 x in binary128 for x > 0 (zero, negative, infinite and NaN x give what the
// logarithms' special cases need).
void msemx86_Log2Binary128(double x, msem_F128* out);

void msemx86_F2xm1();    // 211
void msemx86_Fyl2x();    // 212
void msemx86_Fyl2xp1();  // 213
void msemx86_Fptan();    // 214
void msemx86_Fpatan();   // 215
void msemx86_Fxtract();  // 216
void msemx86_Fscale();   // 217
void msemx86_Fprem();    // 218
void msemx86_Fprem1();   // 219
void msemx86_Fsincos();  // 220
void msemx86_Fsin();     // 221
void msemx86_Fcos();     // 222
void msemx86_Frndint();  // 223
