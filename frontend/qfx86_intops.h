#pragma once
// What the integer handler families (ALU, shifts and rotates, bit operations) share beyond
// the emitters: opcode pairs, the instruction's prefix and mode bits, flags masks, the
// macrocalls they call, and the routines of the shift and bit families.
#include <stdint.h>

#include "frontend/qfx86_build.h"
#include "frontend/qfx86_emit.h"
#include "frontend/qfx86_frontend.h"
#include "ir/qir.h"

QFX86_BUILD_BEGIN

// The 64-bit member of a 32/64 opcode pair (add32/add64 .. ror32/ror64, mergez, lzcnt ...)
// when `wide`, else the 32-bit one: the pairs are adjacent in the opcode numbering.
constexpr uint16_t qfx86_OpPair(uint16_t op32, bool wide) { return uint16_t(op32 + (wide ? 1 : 0)); }

inline bool qfx86_IsHighByteReg(uint32_t reg) { return (reg & kQfx86HighByteReg) != 0; }
// The register number without the AH..BH mark.
inline uint32_t qfx86_RegNumber(uint32_t reg) { return reg & 15; }

// Flags masks of the lazy-flags opers (qir_FlagBit bits).
constexpr uint8_t kQfx86NoCarryFlags = 0x7c;  // inc and dec keep the carry
constexpr uint8_t kQfx86CarryOverflow = 0x11;  // rotates
constexpr uint8_t kQfx86CarryOnly = 0x01;     // bit tests
constexpr uint8_t kQfx86ZeroOnly = 0x04;      // cmpxchg8b/16b

// Macrocall ids (rows of kMacrocallDescs) that these handlers call.
constexpr uint32_t kQfx86McallDispatch = 1;
constexpr uint32_t kQfx86McallPopcnt = 43;
constexpr uint32_t kQfx86McallIret = 46;
constexpr uint32_t kQfx86McallRclReg = 181;
constexpr uint32_t kQfx86McallRclMem = 182;
constexpr uint32_t kQfx86McallRcrReg = 183;
constexpr uint32_t kQfx86McallRcrMem = 184;
constexpr uint32_t kQfx86McallCmpxchg8b = 185;
constexpr uint32_t kQfx86McallCmpxchg16b = 186;
constexpr uint32_t kQfx86McallLockCmpxchg8b = 191;
constexpr uint32_t kQfx86McallLockCmpxchg16b = 192;
constexpr uint32_t kQfx86McallLockBtc = 195;
constexpr uint32_t kQfx86McallLockBts = 196;
constexpr uint32_t kQfx86McallLockBtr = 197;
constexpr uint32_t kQfx86McallBextr = 198;
constexpr uint32_t kQfx86McallPdep = 199;
constexpr uint32_t kQfx86McallPext = 200;

static_assert(qfx86_detail::SameText(kMacrocallDescs[kQfx86McallDispatch].name_, "Dispatch") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallPopcnt].name_, "Popcnt") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallIret].name_, "Iret") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallRclReg].name_, "Rcl (Reg)") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallRclMem].name_, "Rcl (Mem)") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallRcrReg].name_, "Rcr (Reg)") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallRcrMem].name_, "Rcr (Mem)") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallCmpxchg8b].name_, "Cmpxchg8b") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallCmpxchg16b].name_, "Cmpxchg16b") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallLockCmpxchg8b].name_,
                                     "LOCK Cmpxchg8b") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallLockCmpxchg16b].name_,
                                     "LOCK Cmpxchg16b") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallLockBtc].name_, "LOCK Btc(mem)") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallLockBts].name_, "LOCK Bts(mem)") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallLockBtr].name_, "LOCK Btr(mem)") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallBextr].name_, "Bextr") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallPdep].name_, "Pdep") &&
              qfx86_detail::SameText(kMacrocallDescs[kQfx86McallPext].name_, "Pext"));

// ---- Addresses ------------------------------------------------------------------------

// The effective address of the memory operand without its segment base (for routines that
// take the segment number and apply it themselves).
inline qir_Arg qfx86_EffAddrNoSegment(qir_Block* block, qfx86_Context* ctx,
                                      const qfx86_DecodedInsn* insn) {
  qfx86_AddrDesc d{};
  d.addrSize_ = qfx86_InsnAddrSize(insn);
  qfx86_ComputeEffAddr(&d, block, ctx, insn);
  return qfx86_EmitEffAddrNew(&d, block);
}

// `offset` (an address-size value) in the instruction's segment.
inline qir_Arg qfx86_SegAddrOf(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                               qir_Arg offset, uint32_t addrSize) {
  qfx86_AddrDesc d{};
  d.base_ = offset;
  d.addrSize_ = addrSize;
  return qfx86_ResolveSegAddr(&d, block, ctx, insn, insn->segment);
}

// ---- Routines of the shift and bit-operation families ---------------------------------

// CL masked to the operand's count width (5 bits, 6 for a 64-bit operand) as a new V.
qir_Arg qfx86_ReadShiftCountCl(qir_Block* block, const qfx86_DecodedInsn* insn);

// CF = bit `offset` of `value` (32-bit opers for sizes 2 and 4, 64-bit for 8).
void qfx86_EmitBt(qir_Block* block, const qfx86_DecodedInsn* insn, qir_Arg value, qir_Arg offset);
// result = value with bit `offset` cleared, set or complemented; carry = its old value.
void qfx86_EmitBtr(qir_Block* block, const qfx86_DecodedInsn* insn, qir_Arg value, qir_Arg offset,
                   qir_Arg result, qir_Arg carry);
void qfx86_EmitBts(qir_Block* block, const qfx86_DecodedInsn* insn, qir_Arg value, qir_Arg offset,
                   qir_Arg result, qir_Arg carry);
void qfx86_EmitBtc(qir_Block* block, const qfx86_DecodedInsn* insn, qir_Arg value, qir_Arg offset,
                   qir_Arg result, qir_Arg carry);
// The address of the operand-size unit of the memory operand that holds the bit a signed
// register bit offset selects.
qir_Arg qfx86_EmitBitMemAddr(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                             qir_Arg offset);


QFX86_BUILD_END
