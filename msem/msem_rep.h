#pragma once
// REP string instructions as one runtime call each: the generic routines, one per operation,
// address size, operand size and segment kind, which keep the guest state in memory exact
// after every element (so a fault anywhere restarts the instruction with the remaining
// count), and the four fast REP MOVS/STOS routines that translated code calls with the
// guest registers still in their host registers.
#include <stdint.h>

#include "defs/msem_macrocall.h"

// The five operations in the order of their blocks of 24 ids: per block Addr16, Addr32,
// Addr64; per address size Opnd8 .. Opnd64; per operand size nonflat, then flat.
enum msemx86_RepOp : uint32_t {
  kMsemRepScas = 0,
  kMsemRepCmps = 1,
  kMsemRepMovs = 2,
  kMsemRepLods = 3,
  kMsemRepStos = 4,
};
inline constexpr int kMsemRepPerOp = 24;
static_assert(kMsemRepFirst + 5 * kMsemRepPerOp - 1 == kMsemRepLast);

constexpr int msemx86_RepId(uint32_t op, uint32_t addrLog2, uint32_t opndLog2, bool flat) {
  return kMsemRepFirst + kMsemRepPerOp * int(op) + 8 * int(addrLog2 - 1) + 2 * int(opndLog2) +
         (flat ? 1 : 0);
}
static_assert(msemx86_RepId(kMsemRepStos, 3, 3, true) == kMsemRepLast);

// One routine per operation: repe is 1 for F3 (REP, REPE) and 0 for F2 (REPNE); srcSegment
// is the index (ES CS SS DS FS GS) of the source operand's segment. Only the nonflat
// routines look at segments; only SCAS and CMPS look at repe. All five share one element
// loop.
template <uint32_t AddrLog2, uint32_t OpndLog2, bool Flat>
void msemx86_RepScas(uint64_t repe, uint64_t srcSegment);
template <uint32_t AddrLog2, uint32_t OpndLog2, bool Flat>
void msemx86_RepCmps(uint64_t repe, uint64_t srcSegment);
template <uint32_t AddrLog2, uint32_t OpndLog2, bool Flat>
void msemx86_RepMovs(uint64_t repe, uint64_t srcSegment);
template <uint32_t AddrLog2, uint32_t OpndLog2, bool Flat>
void msemx86_RepLods(uint64_t repe, uint64_t srcSegment);
template <uint32_t AddrLog2, uint32_t OpndLog2, bool Flat>
void msemx86_RepStos(uint64_t repe, uint64_t srcSegment);

// 16-bit addressing has no routine: the ids of Addr16 stop the process.
template <uint32_t OpndLog2, bool Flat>
[[noreturn]] void msemx86_ReportRepWrongSizes();

// The entry of REP id Id.
template <int Id>
constexpr auto msemx86_RepRoutineOf() {
  static_assert(Id >= kMsemRepFirst && Id <= kMsemRepLast);
  constexpr uint32_t k = uint32_t(Id - kMsemRepFirst) % kMsemRepPerOp;
  constexpr uint32_t op = uint32_t(Id - kMsemRepFirst) / kMsemRepPerOp;
  constexpr uint32_t addrLog2 = k / 8 + 1, opndLog2 = (k % 8) / 2;
  constexpr bool flat = (k & 1) != 0;
  if constexpr (addrLog2 == 1) return &msemx86_ReportRepWrongSizes<opndLog2, flat>;
  else if constexpr (op == kMsemRepScas) return &msemx86_RepScas<addrLog2, opndLog2, flat>;
  else if constexpr (op == kMsemRepCmps) return &msemx86_RepCmps<addrLog2, opndLog2, flat>;
  else if constexpr (op == kMsemRepMovs) return &msemx86_RepMovs<addrLog2, opndLog2, flat>;
  else if constexpr (op == kMsemRepLods) return &msemx86_RepLods<addrLog2, opndLog2, flat>;
  else return &msemx86_RepStos<addrLog2, opndLog2, flat>;
}

// The fast routines (ids 55-58). They take log2 of the operand size in X0 and DF in X1,
// and RCX, RSI, RDI and RAX in X26, X25, X24 and X21, which they update in place; they use
// X0-X9 only and no stack. The "32" forms work on the low halves and zero-extend.
inline constexpr int kMsemRepMovs32Fast = 55;
inline constexpr int kMsemRepMovs64Fast = 56;
inline constexpr int kMsemRepStos32Fast = 57;
inline constexpr int kMsemRepStos64Fast = 58;
#if defined(__aarch64__)
extern "C" {
void msemx86_RepMovs32Fast();
void msemx86_RepMovs64Fast();
void msemx86_RepStos32Fast();
void msemx86_RepStos64Fast();
// The four routines lie between these two labels: a host fault with its pc in between
// finds the guest's RCX, RSI and RDI in the host registers, not in the guest state.
extern const uint8_t msemx86_RepFastStart[];
extern const uint8_t msemx86_RepFastEnd[];
}
#endif
