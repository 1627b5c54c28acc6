#pragma once
// The macrocalls of instructions the front end hands over whole: the BCD adjustments, the
// stack instructions ENTER (nested levels), PUSHA and POPA, the bit-manipulation
// instructions, BOUND and CLFLUSH. They work on the calling thread's guest state: registers
// and per-flag bytes in the context, guest memory through its segments.
#include <stdint.h>

inline constexpr int kMsemBound = 25;
inline constexpr int kMsemEnter = 26;
inline constexpr int kMsemPusha = 27;
inline constexpr int kMsemPopa = 28;
inline constexpr int kMsemClflush = 36;
inline constexpr int kMsemAaa = 37;
inline constexpr int kMsemAad = 38;
inline constexpr int kMsemAam = 39;
inline constexpr int kMsemAas = 40;
inline constexpr int kMsemDaa = 41;
inline constexpr int kMsemDas = 42;
inline constexpr int kMsemPopcnt = 43;
inline constexpr int kMsemCrc32 = 44;
inline constexpr int kMsemBsf = 193;
inline constexpr int kMsemBsr = 194;
inline constexpr int kMsemBextr = 198;
inline constexpr int kMsemPdep = 199;
inline constexpr int kMsemPext = 200;

// AL and AH are the low bytes of the guest RAX; only they and the named flags change.
void msemx86_Aaa();
void msemx86_Aas();
void msemx86_Daa();
void msemx86_Das();
void msemx86_Aad(uint64_t base);
// A zero base raises #DE.
void msemx86_Aam(uint64_t base);

// n is the operand size in bytes. ENTER takes the nesting level already reduced to 0-31
// and the 16-bit frame size.
void msemx86_Enter(uint64_t n, uint64_t level, uint64_t frame);
void msemx86_Pusha(uint64_t n);
void msemx86_Popa(uint64_t n);

// Bit manipulation on a value of size bytes (2: the low 16 bits, 4: the low 32 bits).
uint64_t msemx86_Popcnt(uint64_t value, uint64_t size);
// CRC-32C of the low size bytes of data, continuing crc, as SSE4.2 CRC32 computes it.
uint64_t msemx86_Crc32(uint64_t data, uint64_t crc, uint64_t size);
uint64_t msemx86_Bsf(uint64_t source, uint64_t old, uint64_t size);
uint64_t msemx86_Bsr(uint64_t source, uint64_t old, uint64_t size);
uint64_t msemx86_Bextr(uint64_t source, uint64_t control, uint64_t size);
uint64_t msemx86_Pdep(uint64_t source, uint64_t mask, uint64_t size);
uint64_t msemx86_Pext(uint64_t source, uint64_t mask, uint64_t size);

// BOUND: index against the signed pair at offset in segment; the operand size (2 or 4) is
// in mcall_arg4_. Raises #BR when outside, #GP past the segment limit.
void msemx86_Bound(uint64_t index, uint64_t offset, uint64_t segment);
// Writes the host cache lines of address back and drops its instruction-cache line.
void msemx86_Clflush(uint64_t address);
