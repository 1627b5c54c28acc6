#pragma once
// The host's floating-point control and status registers as the x87 and SSE routines see
// them. While translated code runs, the host FPSR's cumulative exception flags stand for
// the guest's x87 and MXCSR exception flags; both guest units share them.
//
// The host tree has no FPCR or FPSR: there the two registers are plain words, so that the
// routines built on them can be tested natively.
#include <stdint.h>

#include "msem/msem_fpcr.h"

#if defined(__aarch64__)
inline uint64_t msem_ReadHostFpsr() {
  uint64_t v;
  asm volatile("mrs %0, fpsr" : "=r"(v));
  return v;
}
inline void msem_WriteHostFpsr(uint64_t v) { asm volatile("msr fpsr, %0" ::"r"(v)); }
inline uint64_t msem_ReadHostFpcr() {
  uint64_t v;
  asm volatile("mrs %0, fpcr" : "=r"(v));
  return v;
}
inline void msem_WriteHostFpcr(uint64_t v) { asm volatile("msr fpcr, %0" ::"r"(v)); }
#else
extern uint64_t gMsemHostFpsr;
extern uint64_t gMsemHostFpcr;
extern bool gMsemHostFastMath;  // the host tree's --fast-math
inline uint64_t msem_ReadHostFpsr() { return gMsemHostFpsr; }
inline void msem_WriteHostFpsr(uint64_t v) { gMsemHostFpsr = v; }
inline uint64_t msem_ReadHostFpcr() { return gMsemHostFpcr; }
inline void msem_WriteHostFpcr(uint64_t v) { gMsemHostFpcr = v; }
#endif

// FPSR cumulative flags: IOC, DZC, OFC, UFC, IXC, IDC.
constexpr uint64_t kMsemFpsrIoc = 1u << 0, kMsemFpsrDzc = 1u << 1, kMsemFpsrOfc = 1u << 2,
                   kMsemFpsrUfc = 1u << 3, kMsemFpsrIxc = 1u << 4, kMsemFpsrIdc = 1u << 7;
constexpr uint64_t kMsemFpsrCumulative =
    kMsemFpsrIoc | kMsemFpsrDzc | kMsemFpsrOfc | kMsemFpsrUfc | kMsemFpsrIxc | kMsemFpsrIdc;

// The six x86 exception bits (IE DE ZE OE UE PE, bits 0-5 of both the x87 status word and
// MXCSR) and the FPSR flag each stands for, in x86 bit order.
constexpr uint64_t kMsemFpsrOfX86Exception[6] = {kMsemFpsrIoc, kMsemFpsrIdc, kMsemFpsrDzc,
                                                 kMsemFpsrOfc, kMsemFpsrUfc, kMsemFpsrIxc};
constexpr uint32_t kMsemX86Exceptions = 0x3f;

// A masked x86 underflow is always inexact as well (UE is set only for a tiny inexact
// result), while the host's flush to zero raises UFC without IXC: UE brings PE along.
constexpr uint32_t msem_X86ExceptionsOfFpsr(uint64_t fpsr) {
  uint32_t bits = 0;
  for (int i = 0; i < 6; ++i)
    if ((fpsr & kMsemFpsrOfX86Exception[i]) != 0) bits |= 1u << i;
  if ((bits & 0x10) != 0) bits |= 0x20;
  return bits;
}

constexpr uint64_t msem_FpsrOfX86Exceptions(uint32_t bits) {
  uint64_t fpsr = 0;
  for (int i = 0; i < 6; ++i)
    if ((bits & (1u << i)) != 0) fpsr |= kMsemFpsrOfX86Exception[i];
  return fpsr;
}

static_assert(msem_X86ExceptionsOfFpsr(kMsemFpsrIdc) == 0x02);
static_assert(msem_X86ExceptionsOfFpsr(kMsemFpsrIxc | kMsemFpsrIoc) == 0x21);
static_assert(msem_X86ExceptionsOfFpsr(kMsemFpsrUfc) == 0x30);
static_assert(msem_FpsrOfX86Exceptions(0x3f) == kMsemFpsrCumulative);

// FPCR.RMode of an x86 rounding control (0 nearest, 1 down, 2 up, 3 toward zero).
constexpr uint64_t msem_FpcrRModeOfRc(uint32_t rc) {
  return uint64_t(((rc & 1) << 1) | ((rc >> 1) & 1)) << kMsemFpcrRModeShift;
}
constexpr uint64_t kMsemFpcrRModeMask = 3ull << kMsemFpcrRModeShift;
static_assert(msem_FpcrRModeOfRc(1) == 2ull << 22 && msem_FpcrRModeOfRc(2) == 1ull << 22);

// Whether the runtime was started with --fast-math: the host then flushes denormals
// whatever the guest's control words ask.
bool msem_FastMath();
