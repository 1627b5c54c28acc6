#pragma once
// Small numeric routines of the x87 code, the interpreter and start-up. Pure functions.
#include <stdint.h>

extern "C" {

// Rounds to an integral value: mode 0 to nearest with ties to even, 1 toward minus
// infinity, 2 toward plus infinity, 3 toward zero; any other mode gives +0.0. The current
// floating-point rounding mode plays no part. NaNs and infinities pass through unchanged.
double qlibc_RoundByMode(int32_t mode, double value);
int qlibc_isnan(double value);
int qlibc_popcount32(uint32_t word);

}  // extern "C"
