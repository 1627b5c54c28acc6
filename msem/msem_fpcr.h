#pragma once
// The host FPCR that stands for a guest MXCSR while translated code runs: translated SSE
// arithmetic takes its rounding and flushing from the host, so FPCR is loaded from MXCSR
// whenever MXCSR changes.
//
// With the alternate floating-point behaviour (FEAT_AFP, FPCR.AH = 1) the host follows x86:
// the NaN operand chosen when both are NaN, the sign of the default NaN, and flushing of
// inputs (FIZ, for DAZ) apart from results (FZ). Without it, FZ flushes inputs and results
// together, so DAZ or FZ alone can only be approximated, and NaN results follow the host's
// rules (the first signalling NaN wins; the default NaN is positive).
#include <stdint.h>

constexpr uint32_t kMsemMxcsrDaz = 0x40;
constexpr uint32_t kMsemMxcsrRcShift = 13;
constexpr uint32_t kMsemMxcsrFz = 0x8000;
constexpr uint64_t kMsemFpcrFiz = 1ull << 0;
constexpr uint64_t kMsemFpcrAh = 1ull << 1;
constexpr uint32_t kMsemFpcrRModeShift = 22;
constexpr uint64_t kMsemFpcrFz = 1ull << 24;

constexpr uint64_t msem_FpcrOfMxcsr(uint32_t mxcsr, bool hostHasAfp) {
  // MXCSR RC: 0 nearest, 1 down, 2 up, 3 toward zero; FPCR RMode: 0 nearest, 1 up, 2 down, 3 zero.
  constexpr uint64_t kRMode[4] = {0, 2, 1, 3};
  const uint64_t rmode = kRMode[(mxcsr >> kMsemMxcsrRcShift) & 3] << kMsemFpcrRModeShift;
  const bool daz = (mxcsr & kMsemMxcsrDaz) != 0, fz = (mxcsr & kMsemMxcsrFz) != 0;
  if (hostHasAfp) return rmode | kMsemFpcrAh | (daz ? kMsemFpcrFiz : 0) | (fz ? kMsemFpcrFz : 0);
  return rmode | (daz || fz ? kMsemFpcrFz : 0);
}

static_assert(msem_FpcrOfMxcsr(0x1f80, false) == 0);
static_assert(msem_FpcrOfMxcsr(0x1f80 | 1u << 13, false) == 2ull << 22);  // down
static_assert(msem_FpcrOfMxcsr(0x1f80 | 2u << 13, false) == 1ull << 22);  // up
static_assert(msem_FpcrOfMxcsr(0x1f80 | 3u << 13 | 0x8040, false) == (3ull << 22 | 1ull << 24));
static_assert(msem_FpcrOfMxcsr(0x1f80 | 0x40, true) == (kMsemFpcrAh | kMsemFpcrFiz));
static_assert(msem_FpcrOfMxcsr(0x1f80 | 0x8000, true) == (kMsemFpcrAh | kMsemFpcrFz));
