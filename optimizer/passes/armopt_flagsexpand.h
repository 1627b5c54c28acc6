#pragma once
// The stage "flags_expand": every calcgf and gf2zf of the region becomes ordinary opers.
// A flag computation materialised now (GfState ".d") writes the flag bytes of the guest
// state (one byte per flag at R31 + 1056 + n) with host compares and selects where a flag
// can be had that way, else through the kind's materialising macrocall; a lazy one (".l",
// ".ll") only moves its operands where the readers will find them. A condition read
// becomes a host compare that leaves NZCV such that the next oper's condition evaluates
// the x86 condition. The stage also resets the lazy-flags kind (QG22) after macrocalls that
// leave the flags materialised, and drops the signal-poll points no macrocall asked for.
#include <stdint.h>

#include "optimizer/armir.h"

struct armir_Region;

// GfState of a calcgf or gf2zf: bits 16-17 of the attribute word.
enum armopt_GfState : uint32_t {
  ARMOPT_GF_MATERIALISED = 0,  // ".d"
  ARMOPT_GF_LAZY_STATE = 1,    // ".l": QG20, QG21, QG22
  ARMOPT_GF_LAZY_REGS = 2,     // ".ll": the region's two lazy-operand registers
};
constexpr uint32_t armopt_GfStateOf(armir_OperAttrs a) { return uint32_t(a >> ARMIR_ATTR_GFSTATE_SHIFT) & 3; }

// "No host condition": the answer where no single AArch64 condition serves.
constexpr uint32_t kArmoptNoHostCond = 16;

// The flag byte that alone holds an x86 condition which is true when the byte is 1 (z, o,
// s, c, p), and 7 where no single byte does; 32 entries, 30 and 31 unused.
inline constexpr uint8_t kX86CondFlagByte[32] = {2, 7, 4, 7, 3, 7, 0, 7, 7, 7, 7, 7, 7, 7, 5, 7,
                                                 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

// The stage. A region it cannot expand correctly (a condition read no flag computation
// defines, a flag kind the runtime has no routine for, a malformed flag oper) is given up
// through armir_GiveUpRegion.
void armopt_FlagsExpand(armir_Region* region);

// The AArch64 condition (0-15) under which the next oper evaluates x86 condition `cond`
// from the lazy operands p0, p1 of flag computation `kind` (shift count `count` for the
// shift kinds, -1 when not known), or kArmoptNoHostCond. With `emit` the opers that set the
// host flags are inserted before `before`; without, nothing is emitted.
uint32_t armopt_ChooseHostCondition(uint32_t cond, uint32_t kind, int64_t count, bool emit,
                                    const armir_Reg operands[2], armir_Region* region,
                                    armir_Oper* before);

// Whether the flag condition `cond` (z or c) reads, ZF or CF, can be computed from the
// calcgf's operands with host instructions; with `emit` the computation is inserted before
// the calcgf and its result stored into the flag byte.
bool armopt_ExpandFlagToByte(uint32_t cond, bool emit, armir_Region* region, armir_Oper* calcgf);

// The registers that hold the lazy operands of `kind` in GfState `state` (QG20/QG21 for
// ".l", the region's lazy-operand registers for ".ll"; the literal 0 as second register of
// a one-operand kind); returns the kind's operand count.
uint32_t armopt_LazyFlagOperandRegs(armir_Region* region, uint32_t state, uint32_t kind, armir_Reg out[2]);

// Emitters: each inserts before `before` and returns the register it defines, if any.
armir_Reg armopt_LoadFlagByte(armir_Region* region, uint32_t n, armir_Oper* before);
void armopt_EmitFlagByteTest(armir_Region* region, uint32_t n, armir_Oper* before);
void armopt_EmitFlagBytesCompare(armir_Region* region, uint32_t a, uint32_t b, uint32_t opcode,
                                 armir_Oper* before);
armir_Oper* armopt_EmitOpRegImm(armir_Region* region, uint32_t opcode, bool is64, armir_Reg reg,
                                uint64_t value, armir_Reg dst, armir_Oper* before);
armir_Oper* armopt_EmitOpRegReg(armir_Region* region, uint32_t opcode, bool is64, armir_Reg a,
                                armir_Reg b, armir_Reg dst, armir_Oper* before);
armir_Oper* armopt_EmitCselOneZero(armir_Region* region, uint32_t hostCond, armir_Reg dst,
                                   armir_Oper* before);
void armopt_EmitSizedCompare(armir_Region* region, uint32_t opcode, uint32_t size, armir_Reg a,
                             armir_Reg b, uint32_t hostCond, armir_Oper* before);
void armopt_EmitResultTest(armir_Region* region, uint32_t cond, uint32_t size, armir_Reg reg,
                           uint32_t hostCond, armir_Oper* before);
armir_Oper* armopt_EmitCondCompare(armir_Region* region, uint32_t opcode, bool is64,
                                   uint32_t hostCond, armir_Reg a, armir_Reg b, uint32_t nzcv,
                                   armir_Oper* before);
