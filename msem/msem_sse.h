#pragma once
// The SSE side of the guest's floating-point state: MXCSR and the host FPCR and FPSR that
// stand for it while translated code runs, the 512-byte FXSAVE image (which also carries
// the x87 state), and the macrocalls of the SSE instructions that have no close AArch64
// counterpart or need x86-exact results.
//
// The vector macrocalls take their operands from mcall_scratch_ and leave their results
// there: slot 0 (bytes 0-15) the first operand and the result, slot 1 the second operand,
// slot 2 the third ("Pcmpstr"); lane 0 at the lowest address.
//
// The exception flags live in mxcsr_ and fsw_, plus the host FPSR's cumulative flags
// raised since they were last split into both (msemx86_SplitHostFlags). The exception masks have no effect; DAZ is honoured exactly by the rounding
// routines, and elsewhere as the host FPCR's flushing makes it (see msem_fpcr.h).
#include <stdint.h>

#include "defs/trap_cpu.h"

// Macrocall ids.
inline constexpr int kMsemLoadUnalignedNonflat = 240;
inline constexpr int kMsemLoadUnalignedFlat = 241;
inline constexpr int kMsemStoreUnalignedNonflat = 242;
inline constexpr int kMsemStoreUnalignedFlat = 243;
inline constexpr int kMsemRcp = 244;
inline constexpr int kMsemRsqrt = 245;
inline constexpr int kMsemLdmxcsr = 246;
inline constexpr int kMsemFxrstor = 247;
inline constexpr int kMsemFxsave = 248;
inline constexpr int kMsemPhminposuw = 249;
inline constexpr int kMsemMpsadbw = 250;
inline constexpr int kMsemClmul = 251;
inline constexpr int kMsemAesimc = 252;
inline constexpr int kMsemRoundMxcsr32 = 253;
inline constexpr int kMsemRoundMxcsr64 = 254;
inline constexpr int kMsemRoundImm32 = 255;
inline constexpr int kMsemRoundImm64 = 256;
inline constexpr int kMsemPcmpstr = 257;

inline constexpr uint32_t kMsemMxcsrDefault = 0x1F80;
// Bits 16-31 are reserved: loading any of them faults.
inline constexpr uint64_t kMsemMxcsrReserved = 0xFFFF0000u;
// What FXSAVE reports as settable; DAZ is not offered, although a load accepts it.
inline constexpr uint32_t kMsemMxcsrMask = 0x0000FFBF;

// The FXSAVE image.
inline constexpr uint32_t kMsemFxImageSize = 512;
inline constexpr uint32_t kMsemFxMxcsr = 24, kMsemFxMxcsrMask = 28, kMsemFxSt = 32, kMsemFxXmm = 160;
inline constexpr uint32_t kMsemFxSize8 = kMsemFxXmm + 8 * 16;    // 288: XMM0-7
inline constexpr uint32_t kMsemFxSize16 = kMsemFxXmm + 16 * 16;  // 416: XMM0-15

// ---- MXCSR and the host registers --------------------------------------------------------

// msem_HostHasAfp (defs/trap_cpu.h): whether the host keeps FPCR.AH.

// Recomputes fpcr_sse_ from mxcsr_: rounding control, flushing (always under --fast-math),
// and with FEAT_AFP the alternate behaviour; the other FPCR bits keep their thread-start
// value.
void msemx86_SetSseFpcrImage();

// MXCSR with the host's cumulative flags folded in, not stored.
uint64_t msemx86_HostFpsrToMxcsrFlags();
// Folds the host's cumulative flags into both mxcsr_ and fsw_ and clears them in the host
// FPSR. The host cannot tell which unit raised a flag, so both words get it; but each
// word's own clear (fnclex, finit, ldmxcsr, the restores) then starts from nothing, and a
// flag the other word still holds does not come back.
void msemx86_SplitHostFlags();
// The dispatcher, on leaving translated code for work in the runtime: splits the host
// flags into mxcsr_ and fsw_.
extern "C" void msemx86_SyncMxcsrFromHost();
// The dispatcher, on entering translated code: the host FPCR from fpcr_sse_ and the six
// host exception flags cleared (mxcsr_ and fsw_ hold the ones raised so far; other FPSR
// bits kept).
extern "C" void msemx86_LoadHostFpState();

// The starting floating-point state of a thread whose host FPCR is hostFpcr: MXCSR 0x1F80,
// x87 control word 0x037F, status word 0, TOP 0, and both FPCR images taken from hostFpcr
// with the rounding mode cleared and flushing set by --fast-math alone.
void msemx86_InitThreadFpState(uint64_t hostFpcr);

// Restores the state from a 512-byte FXSAVE image in host memory, XMM8-15 too when xmm16
// is non-zero; returns the bytes used (288 or 416). Reserved MXCSR bits in the image raise
// #GP before anything changes. The host registers are not loaded.
uint32_t msemx86_FxrstorCore(const uint8_t* image, uint64_t xmm16);
// Builds the FXSAVE image of the current state (288 or 416 bytes of it; the rest of the
// 512 is left alone). The status word's host flags are folded into fsw_.
uint32_t msemx86_BuildFxsaveImage(uint8_t* image, uint64_t xmm16);

// ---- Macrocalls -------------------------------------------------------------------------------

void msemx86_LoadUnalignedNonflat(uint64_t offset, uint64_t segment, uint64_t size);  // 240
void msemx86_LoadUnalignedFlat(uint64_t address, uint64_t size);                      // 241
void msemx86_StoreUnalignedNonflat(uint64_t offset, uint64_t segment, uint64_t size);  // 242
void msemx86_StoreUnalignedFlat(uint64_t address, uint64_t size);                     // 243
void msemx86_Rcp(uint64_t scalar);                                                  // 244
void msemx86_Rsqrt(uint64_t scalar);                                                // 245
void msemx86_Ldmxcsr(uint64_t value);                                               // 246
void msemx86_Fxrstor(uint64_t offset, uint64_t segment, uint64_t xmm16);            // 247
void msemx86_Fxsave(uint64_t offset, uint64_t segment, uint64_t xmm16);             // 248
void msemx86_Phminposuw();                                                          // 249
void msemx86_Mpsadbw(uint64_t sourceOffset, uint64_t destinationOffset);            // 250
void msemx86_Clmul(uint64_t selector);                                              // 251
void msemx86_Aesimc();                                                              // 252
void msemx86_RoundMxcsr32(uint64_t scalar);                                         // 253
void msemx86_RoundMxcsr64(uint64_t scalar);                                         // 254
void msemx86_RoundImm32(uint64_t scalar, uint64_t mode);                            // 255
void msemx86_RoundImm64(uint64_t scalar, uint64_t mode);                            // 256
// PCMPESTRI, PCMPESTRM, PCMPISTRI, PCMPISTRM: the operand size (4 or 8, for the explicit
// lengths in RAX and RDX) is in mcall_arg4_.
void msemx86_Pcmpstr(uint64_t explicitLength, uint64_t maskOutput, uint64_t control);  // 257

// The string compare itself, on the two operands and lengths already taken (each 0 up to
// the element count): the result bit vector after polarity.
uint32_t msem_PcmpstrResult(const uint8_t* first, const uint8_t* second, uint32_t firstLength,
                            uint32_t secondLength, uint32_t control);

// Rounds the double bits x to an integral value in mode (0 nearest even, 1 down, 2 up, 3
// toward zero) without raising anything; NaNs come back quiet.
uint64_t msem_RoundF64Bits(uint64_t x, uint32_t mode);
// The reciprocal and reciprocal square-root estimates of one float.
uint32_t msem_RcpF32Bits(uint32_t x);
uint32_t msem_RsqrtF32Bits(uint32_t x);
