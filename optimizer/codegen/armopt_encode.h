#pragma once
// The instruction words zoropt's code generator writes. Each form is a pure function with
// the instruction's bit layout in view. Where the block mapper already builds the same form
// (mapper/qbarm_encode*.h) its word builder is used, so the two translators share one
// encoder per form; the forms only the optimizer needs (shifted and inverted register
// operands, register-offset and writeback addressing, pairs, multiplies, branches) are here.
// Every register field is masked to 5 bits.
#include <stdint.h>

#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"

namespace armopt_detail {
constexpr uint32_t R(uint32_t reg) { return reg & 31; }
}  // namespace armopt_detail

// Shift types of shifted-register operands, as the attribute word stores them.
enum : uint32_t { ARMOPT_LSL = 0, ARMOPT_LSR = 1, ARMOPT_ASR = 2, ARMOPT_ROR = 3 };
// Logical opcodes (opc field).
enum : uint32_t { ARMOPT_AND = 0, ARMOPT_ORR = 1, ARMOPT_EOR = 2, ARMOPT_ANDS = 3 };
inline constexpr uint32_t kArmoptAlways = 14;
inline constexpr uint32_t kArmoptPlaceholder = 0xE7F00FFFu;  // UDF, patched later
inline constexpr uint32_t kArmoptUdfMarker = 0xE7F03FFFu;
inline constexpr uint32_t kArmoptNop = 0xD503201Fu;
inline constexpr uint32_t kArmoptRet = 0xD65F03C0u;

// SBFM (opc 0) / BFM (1) / UBFM (2): sf opc 100110 N immr imms Rn Rd, N = sf; an immr of the
// full width wraps to 0.
constexpr uint32_t armopt_EncodeBitfield(uint32_t sf, uint32_t opc, uint32_t immr, uint32_t imms,
                                         uint32_t rn, uint32_t rd) {
  return qbarm_BitfieldWord(sf, opc, immr, imms, rn, rd);
}
// LDR/STR (unsigned scaled offset): size 111 V 01 opc imm12 Rn Rt. A 16-byte vector access
// is size 0 with opc bit 1.
constexpr uint32_t armopt_EncodeLdStUImm(uint32_t bytes, uint32_t opc, uint32_t vector,
                                         uint32_t rn, uint32_t offset, uint32_t rt) {
  return qbarm_LoadStoreWord(bytes, opc, vector, rn, offset, rt);
}
// ADD/SUB (immediate): sf op S 100010 sh imm12 Rn Rd; bit 31 of imm asks for LSL #12.
constexpr uint32_t armopt_EncodeAddSubImm(uint32_t sf, uint32_t op, uint32_t s, uint32_t rn,
                                          uint32_t imm, uint32_t rd) {
  return qbarm_AddSubImmWord(sf, op, s, rn, imm, rd);
}
// ADD/SUB (shifted register): sf op S 01011 shift 0 Rm imm6 Rn Rd.
constexpr uint32_t armopt_EncodeAddSubReg(uint32_t sf, uint32_t op, uint32_t s, uint32_t rn,
                                          uint32_t rm, uint32_t type, uint32_t amount,
                                          uint32_t rd) {
  return 0x0B000000u | (sf & 1) << 31 | (op & 1) << 30 | (s & 1) << 29 | (type & 3) << 22 |
         armopt_detail::R(rm) << 16 | (amount & 0x3F) << 10 | armopt_detail::R(rn) << 5 |
         armopt_detail::R(rd);
}
// AND/ORR/EOR/ANDS (immediate): sf opc 100100 N immr imms Rn Rd with imm13 = N:immr:imms.
constexpr uint32_t armopt_EncodeLogicalImmWord(uint32_t sf, uint32_t opc, uint32_t rn,
                                               uint32_t imm13, uint32_t rd) {
  return qbarm_LogicalImmWord(sf, opc, rn, imm13, rd);
}
// AND/ORR/EOR/ANDS (shifted register), invert giving BIC/ORN/EON/BICS:
// sf opc 01010 shift N Rm imm6 Rn Rd.
constexpr uint32_t armopt_EncodeLogicalReg(uint32_t sf, uint32_t opc, uint32_t invert, uint32_t rn,
                                           uint32_t rm, uint32_t type, uint32_t amount,
                                           uint32_t rd) {
  return 0x0A000000u | (sf & 1) << 31 | (opc & 3) << 29 | (type & 3) << 22 | (invert & 1) << 21 |
         armopt_detail::R(rm) << 16 | (amount & 0x3F) << 10 | armopt_detail::R(rn) << 5 |
         armopt_detail::R(rd);
}
// MOVN (opc 0) / MOVZ (2) / MOVK (3): sf opc 100101 hw imm16 Rd.
constexpr uint32_t armopt_EncodeMoveWide(uint32_t sf, uint32_t opc, uint32_t hw, uint32_t imm16,
                                         uint32_t rd) {
  return (qbarm_MoveWideShiftedWord(opc, hw, imm16, rd) & ~0x80000000u) | (sf & 1) << 31;
}
// CCMP (op 1) / CCMN (op 0), register: sf op 1 11010010 Rm cond 0 0 Rn 0 nzcv; the
// immediate form sets bit 11 and puts imm5 where Rm was.
constexpr uint32_t armopt_EncodeCondCompare(uint32_t sf, uint32_t op, uint32_t rn, uint32_t rmOrImm,
                                            uint32_t immediate, uint32_t cond, uint32_t nzcv) {
  return ((op & 1) ? 0x7A400000u : 0x3A400000u) | (sf & 1) << 31 | (rmOrImm & 31) << 16 |
         (cond & 15) << 12 | (immediate & 1) << 11 | armopt_detail::R(rn) << 5 | (nzcv & 15);
}
// CSEL (op 0) / CSINC (op 2).
constexpr uint32_t armopt_EncodeCondSelect(uint32_t sf, uint32_t cond, uint32_t op, uint32_t rn,
                                           uint32_t rm, uint32_t rd) {
  return qbarm_CondSelectWord(sf, cond, op, rn, rm, rd);
}
// LSLV/LSRV/ASRV/RORV.
constexpr uint32_t armopt_EncodeShiftVariable(uint32_t sf, uint32_t type, uint32_t rn, uint32_t rm,
                                              uint32_t rd) {
  return qbarm_ShiftVariableWord(sf, type, rn, rm, rd);
}
// EXTR: sf 00 100111 N 0 Rm imms Rn Rd, N = sf.
constexpr uint32_t armopt_EncodeExtr(uint32_t sf, uint32_t rn, uint32_t rm, uint32_t lsb,
                                     uint32_t rd) {
  return ((sf & 1) ? 0x93C00000u : 0x13800000u) | armopt_detail::R(rm) << 16 |
         (lsb & ((sf & 1) ? 63u : 31u)) << 10 | armopt_detail::R(rn) << 5 | armopt_detail::R(rd);
}
// MADD (sub 0) / MSUB (sub 1): sf 00 11011 000 Rm o0 Ra Rn Rd.
constexpr uint32_t armopt_EncodeMulAdd(uint32_t sf, uint32_t sub, uint32_t rn, uint32_t rm,
                                       uint32_t ra, uint32_t rd) {
  return 0x1B000000u | (sf & 1) << 31 | armopt_detail::R(rm) << 16 | (sub & 1) << 15 |
         armopt_detail::R(ra) << 10 | armopt_detail::R(rn) << 5 | armopt_detail::R(rd);
}
// SMULH/UMULH: 1 00 11011 U 10 Rm 0 11111 Rn Rd.
constexpr uint32_t armopt_EncodeMulHigh(uint32_t isUnsigned, uint32_t rn, uint32_t rm, uint32_t rd) {
  return ((isUnsigned & 1) ? 0x9B800000u : 0x9B000000u) | 0x400000u | 0x7C00u |
         armopt_detail::R(rm) << 16 | armopt_detail::R(rn) << 5 | armopt_detail::R(rd);
}
// SMULL/UMULL Xd, Wn, Wm (SMADDL/UMADDL with XZR): 1 00 11011 U 01 Rm 0 11111 Rn Rd.
constexpr uint32_t armopt_EncodeMulLong(uint32_t isUnsigned, uint32_t rn, uint32_t rm, uint32_t rd) {
  return ((isUnsigned & 1) ? 0x9B800000u : 0x9B000000u) | 0x200000u | 0x7C00u |
         armopt_detail::R(rm) << 16 | armopt_detail::R(rn) << 5 | armopt_detail::R(rd);
}
// UDIV / SDIV: sf 0 0 11010110 Rm 00001 o1 Rn Rd.
constexpr uint32_t armopt_EncodeDiv(uint32_t sf, uint32_t isSigned, uint32_t rn, uint32_t rm,
                                    uint32_t rd) {
  return 0x1AC00800u | (sf & 1) << 31 | (isSigned & 1) << 10 | armopt_detail::R(rm) << 16 |
         armopt_detail::R(rn) << 5 | armopt_detail::R(rd);
}
// REV (whole register), RBIT, CLZ: sf 1 0 11010110 00000 opcode Rn Rd.
enum : uint32_t { ARMOPT_RBIT = 0, ARMOPT_REV = 1, ARMOPT_CLZ = 2 };
constexpr uint32_t armopt_EncodeOneSource(uint32_t sf, uint32_t op, uint32_t rn, uint32_t rd) {
  const uint32_t opcode = op == ARMOPT_RBIT ? 0x000u : op == ARMOPT_CLZ ? 0x1000u
                                                     : ((sf & 1) ? 0xC00u : 0x800u);
  return 0x5AC00000u | (sf & 1) << 31 | opcode | armopt_detail::R(rn) << 5 | armopt_detail::R(rd);
}

// Loads and stores. size is log2 of the access size; opc 0 store, 1 load, 2 sign-extending
// load to 64 bits, 3 to 32 bits; vector sets V, and a 16-byte vector access is size 0 with
// opc bit 1.
namespace armopt_detail {
constexpr uint32_t LdStSizeOpc(uint32_t log2Size, uint32_t opc, uint32_t vector) {
  const bool q = (vector & 1) && log2Size == 4;
  return (q ? 0u : (log2Size & 3)) << 30 | (vector & 1) << 26 | ((opc | (q ? 2u : 0u)) & 3) << 22;
}
}  // namespace armopt_detail
// LDR/STR (register): size 111 V 00 opc 1 Rm option S 10 Rn Rt, option LSL (011).
constexpr uint32_t armopt_EncodeLdStReg(uint32_t log2Size, uint32_t opc, uint32_t vector,
                                        uint32_t rn, uint32_t rm, uint32_t scaled, uint32_t rt) {
  return 0x38200800u | 0x6000u | armopt_detail::LdStSizeOpc(log2Size, opc, vector) |
         (scaled & 1) << 12 | armopt_detail::R(rm) << 16 | armopt_detail::R(rn) << 5 |
         armopt_detail::R(rt);
}
// The same with the index's low 32 bits sign-extended: option SXTW (110), Rm read as Wm.
constexpr uint32_t armopt_EncodeLdStRegSxtw(uint32_t log2Size, uint32_t opc, uint32_t vector,
                                            uint32_t rn, uint32_t rm, uint32_t scaled, uint32_t rt) {
  return (armopt_EncodeLdStReg(log2Size, opc, vector, rn, rm, scaled, rt) & ~0xE000u) | 0xC000u;
}
// LDUR/STUR and the writeback forms: size 111 V 00 opc 0 imm9 mode Rn Rt; mode 0 unscaled,
// 1 post-index, 3 pre-index.
enum : uint32_t { ARMOPT_UNSCALED = 0, ARMOPT_POSTINDEX = 1, ARMOPT_PREINDEX = 3 };
constexpr uint32_t armopt_EncodeLdStImm9(uint32_t log2Size, uint32_t opc, uint32_t vector,
                                         uint32_t mode, uint32_t rn, int32_t offset, uint32_t rt) {
  return 0x38000000u | armopt_detail::LdStSizeOpc(log2Size, opc, vector) |
         (uint32_t(offset) & 0x1FF) << 12 | (mode & 3) << 10 | armopt_detail::R(rn) << 5 |
         armopt_detail::R(rt);
}
// LDP/STP/LDPSW: opc 101 V mode L imm7 Rt2 Rn Rt; mode 1 post-index, 2 signed offset,
// 3 pre-index; opc 0 W pairs, 1 LDPSW, 2 X pairs. offset in bytes, scaled by the element.
enum : uint32_t { ARMOPT_PAIR_POST = 1, ARMOPT_PAIR_OFFSET = 2, ARMOPT_PAIR_PRE = 3 };
constexpr uint32_t armopt_EncodeLdStPair(uint32_t log2Size, uint32_t load, uint32_t signExtend,
                                         uint32_t mode, uint32_t rn, int32_t offset, uint32_t rt,
                                         uint32_t rt2) {
  const uint32_t opc = log2Size == 3 ? 2u : (signExtend & 1) ? 1u : 0u;
  return 0x28000000u | opc << 30 | (mode & 3) << 23 | (load & 1) << 22 |
         (uint32_t(offset >> (log2Size == 3 ? 3 : 2)) & 0x7F) << 15 | armopt_detail::R(rt2) << 10 |
         armopt_detail::R(rn) << 5 | armopt_detail::R(rt);
}
// LD1/ST1 (single structure) of one lane: 0 Q 0011010 L 0 00000 opcode S size Rn Rt.
constexpr uint32_t armopt_EncodeLd1Lane(uint32_t load, uint32_t log2Element, uint32_t lane,
                                        uint32_t rn, uint32_t rt) {
  // The lane index spreads over Q:S:size, less the bits the element size takes.
  uint32_t q = 0, s = 0, size = 0, opcode = 0;
  switch (log2Element & 3) {
    case 0: opcode = 0; q = lane >> 3 & 1; s = lane >> 2 & 1; size = lane & 3; break;
    case 1: opcode = 2; q = lane >> 2 & 1; s = lane >> 1 & 1; size = (lane & 1) << 1; break;
    case 2: opcode = 4; q = lane >> 1 & 1; s = lane & 1; size = 0; break;
    default: opcode = 4; q = lane & 1; s = 0; size = 1; break;
  }
  return 0x0D000000u | q << 30 | (load & 1) << 22 | opcode << 13 | s << 12 | size << 10 |
         armopt_detail::R(rn) << 5 | armopt_detail::R(rt);
}
// LD1/ST1 {Vt.16B}, [Xn] (one register, multiple structures).
constexpr uint32_t armopt_EncodeLd1Full(uint32_t load, uint32_t rn, uint32_t rt) {
  return 0x0C000000u | 0x40000000u | 0x7000u | (load & 1) << 22 | armopt_detail::R(rn) << 5 |
         armopt_detail::R(rt);
}
// ORR Vd, Vn, Vn (vector move), Q for 16 bytes.
constexpr uint32_t armopt_EncodeVecMove(uint32_t q, uint32_t rn, uint32_t rd) {
  return 0x0EA01C00u | (q & 1) << 30 | armopt_detail::R(rn) << 16 | armopt_detail::R(rn) << 5 |
         armopt_detail::R(rd);
}
// PRFM PLDL1KEEP, [Xn].
constexpr uint32_t armopt_EncodePrefetch(uint32_t rn) { return 0xF9800000u | armopt_detail::R(rn) << 5; }

// ADD/SUB (extended register): sf op S 01011 00 1 Rm option imm3 Rn Rd; option 2 UXTW,
// 1 UXTH; Rn and Rd 31 are SP (Rd only without S).
enum : uint32_t { ARMOPT_UXTH = 1, ARMOPT_UXTW = 2 };
constexpr uint32_t armopt_EncodeAddSubExt(uint32_t sf, uint32_t op, uint32_t s, uint32_t rn, uint32_t rm,
                                          uint32_t option, uint32_t amount, uint32_t rd) {
  return 0x0B200000u | (sf & 1) << 31 | (op & 1) << 30 | (s & 1) << 29 | armopt_detail::R(rm) << 16 |
         (option & 7) << 13 | (amount & 7) << 10 | armopt_detail::R(rn) << 5 | armopt_detail::R(rd);
}

// Branches. Offsets are in instructions (words) from the branch itself.
constexpr uint32_t armopt_EncodeB(int32_t words) { return 0x14000000u | (uint32_t(words) & 0x3FFFFFF); }
constexpr uint32_t armopt_EncodeBl(int32_t words) { return 0x94000000u | (uint32_t(words) & 0x3FFFFFF); }
constexpr uint32_t armopt_EncodeBCond(uint32_t cond, int32_t words) {
  return 0x54000000u | (uint32_t(words) & 0x7FFFF) << 5 | (cond & 15);
}
// CBZ (nonzero 0) / CBNZ (1): sf 011010 op imm19 Rt.
constexpr uint32_t armopt_EncodeCb(uint32_t sf, uint32_t nonzero, uint32_t rt, int32_t words) {
  return 0x34000000u | (sf & 1) << 31 | (nonzero & 1) << 24 | (uint32_t(words) & 0x7FFFF) << 5 |
         armopt_detail::R(rt);
}
// ADR Xd, #bytes: 0 immlo 10000 immhi Rd.
constexpr uint32_t armopt_EncodeAdr(uint32_t rd, int32_t bytes) {
  return 0x10000000u | (uint32_t(bytes) & 3) << 29 | (uint32_t(bytes) >> 2 & 0x7FFFF) << 5 |
         armopt_detail::R(rd);
}
// LDR Xt, literal: 01 011 0 00 imm19 Rt, the literal the words from the load.
constexpr uint32_t armopt_EncodeLdrLiteral(uint32_t rt, int32_t words) {
  return 0x58000000u | (uint32_t(words) & 0x7FFFF) << 5 | armopt_detail::R(rt);
}
constexpr uint32_t armopt_EncodeBr(uint32_t rn) { return qbarm_BrWord(rn); }
constexpr uint32_t armopt_EncodeBlr(uint32_t rn) { return qbarm_BlrWord(rn); }
constexpr uint32_t armopt_EncodeRet(uint32_t rn) { return 0xD65F0000u | armopt_detail::R(rn) << 5; }
// DMB SY (full) or DMB ST.
constexpr uint32_t armopt_EncodeDmb(bool full) { return full ? 0xD5033FBFu : 0xD5033EBFu; }

// Constant materialisation: the fewest words of MOVZ, MOVN (then MOVKs) or one ORR with a
// logical immediate that put value into Rd; the 64-bit forms only when allowed and the
// value needs more than 32 bits. Writes at most 4 words; returns their count.
uint32_t armopt_MovImmWords(bool allow64, uint64_t value, uint32_t rd, uint32_t words[4]);
