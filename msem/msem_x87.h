#pragma once
// The guest's x87 unit as the thread's context holds it, and the routines that read or
// write its control, status and environment.
//
// Every value on the register stack is an IEEE double in the first 8 bytes of its 16-byte
// slot of x87_regs_ (the MMX registers share those bytes); 80-bit values exist only in guest
// memory. ST(i) is physical register (TOP + i) & 7, TOP lives in fpsr_top_ and is kept in
// 0..7. Nothing marks a register empty: there is no tag word and no stack-fault detection.
// The status word's exception bits are the host FPSR's cumulative flags folded into the
// stored fsw_ whenever the word is read, so arithmetic on the host raises them for free.
#include <stdint.h>

#include "defs/msem_macrocall.h"
#include "msem/msem_context.h"

// Control word.
inline constexpr uint16_t kMsemFcwDefault = 0x037F;
inline constexpr uint32_t kMsemFcwRcShift = 10;
// Status word.
inline constexpr uint16_t kMsemFswC0 = 0x0100, kMsemFswC1 = 0x0200, kMsemFswC2 = 0x0400,
                          kMsemFswC3 = 0x4000;
inline constexpr uint16_t kMsemFswConditions = kMsemFswC0 | kMsemFswC1 | kMsemFswC2 | kMsemFswC3;
inline constexpr uint32_t kMsemFswTopShift = 11;
inline constexpr uint16_t kMsemFswTop = 0x3800;
// What a restored status word keeps: the conditions, TOP and the six exception bits (SF,
// ES and B are never set).
inline constexpr uint16_t kMsemFswRestoreMask = 0x7F7F;

// Macrocall ids.
inline constexpr int kMsemFinit = 201;
inline constexpr int kMsemFcmpFsw = 202;
inline constexpr int kMsemFxam = 210;
inline constexpr int kMsemFldcwNonflat = 226;
inline constexpr int kMsemFldcwFlat = 227;
inline constexpr int kMsemFnstcwNonflat = 228;
inline constexpr int kMsemFnstcwFlat = 229;
inline constexpr int kMsemFnstswNonflat = 230;
inline constexpr int kMsemFnstswFlat = 231;
inline constexpr int kMsemFldenv = 232;
inline constexpr int kMsemFnstenv = 233;
inline constexpr int kMsemFrstor = 234;
inline constexpr int kMsemFsave = 235;
inline constexpr int kMsemGetfsw = 238;
inline constexpr int kMsemFclex = 239;

// Result codes of the IR's floating-point compare that "Fcmp(fsw)" takes.
inline constexpr uint64_t kMsemFcmpEqual = 0x01, kMsemFcmpLess = 0x48, kMsemFcmpGreater = 0x50,
                          kMsemFcmpUnordered = 0x89;

// Sizes of the memory images. The save image is the 28-byte environment followed by
// ST(0)-ST(7) as 10-byte extended reals.
inline constexpr uint32_t kMsemFpuEnvWritten = 24;  // written by FNSTENV
inline constexpr uint32_t kMsemFpuEnvRead = 28;     // read by FLDENV, the head of the save image
inline constexpr uint32_t kMsemFpuSave = kMsemFpuEnvRead + 8 * 10;  // 108, written and read
// The same images under a 66 prefix (16-bit operand size): a 14-byte environment with the
// status word at offset 2, and the registers right after it.
inline constexpr uint32_t kMsemFpuEnv16 = 14;
inline constexpr uint32_t kMsemFpuSave16 = kMsemFpuEnv16 + 8 * 10;  // 94
// The 16-bit images are asked for with kMsemFpuImage16 (defs/msem_macrocall.h).

// ---- Register stack -------------------------------------------------------------------------

inline uint32_t msem_X87Top(const msem_GuestContext* c) { return uint32_t(c->fpsr_top_) & 7; }
inline void msem_X87SetTop(msem_GuestContext* c, uint32_t top) { c->fpsr_top_ = top & 7; }
// Physical register of ST(i).
inline uint32_t msem_X87Phys(const msem_GuestContext* c, uint32_t i) { return (msem_X87Top(c) + i) & 7; }

// Bit pattern and value of physical register p.
inline uint64_t msem_X87PhysBits(const msem_GuestContext* c, uint32_t p) {
  uint64_t v;
  __builtin_memcpy(&v, c->x87_regs_[p & 7], 8);
  return v;
}
inline void msem_X87SetPhysBits(msem_GuestContext* c, uint32_t p, uint64_t v) {
  __builtin_memcpy(c->x87_regs_[p & 7], &v, 8);
}

// ST(i) as bits and as a double.
inline uint64_t msem_X87StBits(const msem_GuestContext* c, uint32_t i) {
  return msem_X87PhysBits(c, msem_X87Phys(c, i));
}
inline void msem_X87SetStBits(msem_GuestContext* c, uint32_t i, uint64_t v) {
  msem_X87SetPhysBits(c, msem_X87Phys(c, i), v);
}
inline double msem_X87St(const msem_GuestContext* c, uint32_t i) {
  return __builtin_bit_cast(double, msem_X87StBits(c, i));
}
inline void msem_X87SetSt(msem_GuestContext* c, uint32_t i, double v) {
  msem_X87SetStBits(c, i, __builtin_bit_cast(uint64_t, v));
}

// A push decrements TOP and writes the new ST(0); a pop increments TOP. Neither checks
// the register it reaches.
inline void msem_X87Push(msem_GuestContext* c, double v) {
  msem_X87SetTop(c, msem_X87Top(c) + 7);
  msem_X87SetSt(c, 0, v);
}
inline double msem_X87Pop(msem_GuestContext* c) {
  const double v = msem_X87St(c, 0);
  msem_X87SetTop(c, msem_X87Top(c) + 1);
  return v;
}

// The condition bits C0-C3 of the stored status word, replaced by those in bits (only the
// bits of mask change).
inline void msem_X87SetConditions(msem_GuestContext* c, uint16_t mask, uint16_t bits) {
  c->fsw_ = uint16_t((c->fsw_ & ~mask) | (bits & mask));
}

// ---- Control and status ---------------------------------------------------------------------

// The status word: the stored bits, TOP, and the host's cumulative exception flags folded
// in; also stored into fsw_. The host flags are left set.
uint16_t msemx86_GetFsw();

// Stores the control word, derives the x87 FPCR image from it (rounding control; flushing
// only under --fast-math) and clears the 64-bit integer shadows. The host FPCR is not
// written: each caller loads it afterwards.
void msemx86_SetFpuControlWord(uint64_t word);

// Loads the host FPCR from the x87 image.
void msemx86_LoadFpuFpcr();

// ---- Registers in memory images ---------------------------------------------------------

// Writes ST(0)-ST(7) into an image, stride bytes apart, 10 bytes each: extended reals
// converted exactly from the doubles or, while MMX code owns the registers, each register's
// 64 bits under an all-ones sign and exponent, as an MMX write leaves a register.
void msemx86_PutImageRegisters(uint8_t* image, uint32_t stride);
// Reads ST(0)-ST(7) back, relative to the TOP already restored. A register under an
// all-ones sign and exponent is an MMX value, taken as its 64 bits, while MMX code owns the
// registers, when all eight are such and mmxTags says the image's tag word is the one an
// MMX-owned save writes (what a signal handler that reset the unit hands back), or when its
// significand is none a double converts to; any other is an extended real, read as an
// 80-bit load reads it. MMX code owns the registers afterwards exactly when one of them was
// taken as an MMX value.
void msemx86_GetImageRegisters(const uint8_t* image, uint32_t stride, bool mmxTags);
// The tag words an MMX-owned save writes: every register valid (the abridged word of the
// FXSAVE image), every register special (the full word of the FSAVE image).
inline constexpr uint8_t kMsemFxTagsMmx = 0xFF;
inline constexpr uint16_t kMsemFpuTagsMmx = 0xAAAA;

// ---- Macrocalls -------------------------------------------------------------------------------

void msemx86_Finit();                                         // 201
void msemx86_FcmpFsw(uint64_t code);                          // 202
void msemx86_Fxam();                                          // 210
void msemx86_FldcwNonflat(uint64_t offset, uint64_t segment);  // 226
void msemx86_FldcwFlat(uint64_t address);                     // 227
void msemx86_FnstcwNonflat(uint64_t offset, uint64_t segment);  // 228
void msemx86_FnstcwFlat(uint64_t address);                    // 229
void msemx86_FnstswNonflat(uint64_t offset, uint64_t segment);  // 230
void msemx86_FnstswFlat(uint64_t address);                    // 231
void msemx86_Fldenv(uint64_t offset, uint64_t segment);       // 232
void msemx86_Fnstenv(uint64_t offset, uint64_t segment);      // 233
void msemx86_Frstor(uint64_t offset, uint64_t segment);       // 234
void msemx86_Fsave(uint64_t offset, uint64_t segment);        // 235
uint64_t msemx86_Getfsw();                                    // 238
void msemx86_Fclex();                                         // 239
