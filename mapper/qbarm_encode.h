#pragma once
// AArch64 instruction encoders. Each form has a pure word builder (qbarm_...Word) with the
// instruction's bit layout written out, and an emitter (qbarm_Emit...) that appends the
// word to the current code buffer. Every field is masked to its width: a wrong argument
// yields a different instruction, never a stray write.
#include <stdint.h>

#include "dcd/dcdarm_simdtables.h"
#include "mapper/qbarm_buffer.h"

namespace qbarm_detail {
constexpr uint32_t R(uint32_t reg) { return reg & 31; }
constexpr uint32_t Log2Bytes(uint32_t bytes) { return bytes ? uint32_t(__builtin_ctz(bytes)) : 0; }
}  // namespace qbarm_detail

// MOVN/MOVZ/MOVK Xd, #imm16 (hw 0): 1 opc(2) 100101 hw(2) imm16 Rd; opc 0 MOVN, 2 MOVZ, 3 MOVK.
constexpr uint32_t qbarm_MoveWideWord(uint32_t opc, uint32_t imm16, uint32_t rd) {
  return 0x92800000u | (opc & 3) << 29 | (imm16 & 0xFFFF) << 5 | qbarm_detail::R(rd);
}
// MOVN/MOVZ/MOVK Xd, #imm16, LSL #16*hw.
constexpr uint32_t qbarm_MoveWideShiftedWord(uint32_t opc, uint32_t hw, uint32_t imm16,
                                             uint32_t rd) {
  return qbarm_MoveWideWord(opc, imm16, rd) | (hw & 3) << 21;
}
// LDP/STP Wt, Wt2, [Xn]: 0010100100 L imm7(0) Rt2 Rn Rt.
constexpr uint32_t qbarm_LdpStpWWord(uint32_t load, uint32_t rn, uint32_t rt, uint32_t rt2) {
  return 0x29000000u | (load & 1) << 22 | qbarm_detail::R(rt2) << 10 | qbarm_detail::R(rn) << 5 |
         qbarm_detail::R(rt);
}
// LDP/STP Xt, Xt2: 1010100 mode(2) L imm7 Rt2 Rn Rt; mode 1 post-index, 2 offset, 3 pre-index.
constexpr uint32_t qbarm_LdpStpXWord(uint32_t load, uint32_t mode, uint32_t rn, int32_t offset,
                                     uint32_t rt, uint32_t rt2) {
  return 0xA8000000u | (mode & 3) << 23 | (load & 1) << 22 | (uint32_t(offset / 8) & 0x7F) << 15 |
         qbarm_detail::R(rt2) << 10 | qbarm_detail::R(rn) << 5 | qbarm_detail::R(rt);
}
// ADD/ADDS/SUB/SUBS (immediate): sf op S 100010 sh imm12 Rn Rd. Bits 0-11 of imm are imm12,
// bit 31 of imm asks for LSL #12.
constexpr uint32_t qbarm_AddSubImmWord(uint32_t sf, uint32_t subtract, uint32_t setflags,
                                       uint32_t rn, uint32_t imm, uint32_t rd) {
  return 0x11000000u | (sf & 1) << 31 | (subtract & 1) << 30 | (setflags & 1) << 29 |
         (imm >> 31) << 22 | (imm & 0xFFF) << 10 | qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}
// ADD/ADDS/SUB/SUBS (shifted register, LSL only): sf op S 01011 00 0 Rm imm6 Rn Rd.
constexpr uint32_t qbarm_AddSubRegWord(uint32_t sf, uint32_t subtract, uint32_t setflags,
                                       uint32_t rn, uint32_t rm, uint32_t amount, uint32_t rd) {
  return 0x0B000000u | (sf & 1) << 31 | (subtract & 1) << 30 | (setflags & 1) << 29 |
         qbarm_detail::R(rm) << 16 | (amount & 0x3F) << 10 | qbarm_detail::R(rn) << 5 |
         qbarm_detail::R(rd);
}
// AND/ORR/EOR/ANDS (shifted register): sf opc(2) 01010 shift(2) N Rm imm6 Rn Rd, N = 0.
constexpr uint32_t qbarm_LogicalRegWord(uint32_t sf, uint32_t opc, uint32_t rn, uint32_t rm,
                                        uint32_t type, uint32_t amount, uint32_t rd) {
  return 0x0A000000u | (sf & 1) << 31 | (opc & 3) << 29 | (type & 3) << 22 |
         qbarm_detail::R(rm) << 16 | (amount & 0x3F) << 10 | qbarm_detail::R(rn) << 5 |
         qbarm_detail::R(rd);
}
// 64-bit logical register form without shift; invert gives BIC/ORN/EON/BICS.
constexpr uint32_t qbarm_LogicalReg64Word(uint32_t opc, uint32_t invert, uint32_t rn, uint32_t rm,
                                          uint32_t rd) {
  return 0x8A000000u | (opc & 3) << 29 | (invert & 1) << 21 | qbarm_detail::R(rm) << 16 |
         qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}
// AND/ORR/EOR/ANDS (immediate): sf opc(2) 100100 N immr imms Rn Rd, imm13 = N:immr:imms.
constexpr uint32_t qbarm_LogicalImmWord(uint32_t sf, uint32_t opc, uint32_t rn, uint32_t imm13,
                                        uint32_t rd) {
  return 0x12000000u | (sf & 1) << 31 | (opc & 3) << 29 | (imm13 & 0x1FFF) << 10 |
         qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}
// LDR/STR (unsigned offset): size(2) 111 V 01 opc(2) imm12 Rn Rt; imm12 is the offset scaled
// by the access size. A 16-byte SIMD access is size 0 with opc bit 1 set, scaled by 16.
constexpr uint32_t qbarm_LoadStoreWord(uint32_t bytes, uint32_t opc, uint32_t simd, uint32_t rn,
                                       uint32_t offset, uint32_t rt) {
  const uint32_t scale = qbarm_detail::Log2Bytes(bytes);
  const bool q = (simd & 1) && scale == 4;
  return 0x39000000u | (q ? 0 : (scale & 3)) << 30 | (simd & 1) << 26 |
         ((opc | (q ? 2 : 0)) & 3) << 22 | ((offset >> scale) & 0xFFF) << 10 |
         qbarm_detail::R(rn) << 5 | qbarm_detail::R(rt);
}
constexpr uint32_t qbarm_BrWord(uint32_t rn) { return 0xD61F0000u | qbarm_detail::R(rn) << 5; }
constexpr uint32_t qbarm_BlrWord(uint32_t rn) { return 0xD63F0000u | qbarm_detail::R(rn) << 5; }

// Advanced SIMD forms built from a row of the shared tables. Row numbers past the end of a
// table give its closing "unsupported opcode" row.
inline const dcdarm_SimdRow& qbarm_SimdRow(const dcdarm_SimdRow* table, int rows, uint32_t row) {
  return table[row < uint32_t(rows) ? row : uint32_t(rows)];
}
namespace qbarm_detail {
constexpr bool SameText(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}
}  // namespace qbarm_detail
// The first row of a table with this mnemonic, or `rows` when none has it: rows named this
// way follow a reordered table, and a static_assert catches a missing one.
constexpr uint32_t qbarm_SimdRowOf(const dcdarm_SimdRow* table, int rows, const char* mnemonic) {
  for (int i = 0; i < rows; ++i)
    if (qbarm_detail::SameText(table[i].mnemonic, mnemonic)) return uint32_t(i);
  return uint32_t(rows);
}
constexpr uint32_t qbarm_ThreeSameRowOf(const char* mnemonic) {
  return qbarm_SimdRowOf(kDcdSimdThreeSame, kDcdSimdThreeSameRows, mnemonic);
}
constexpr uint32_t qbarm_TwoRegMiscRowOf(const char* mnemonic) {
  return qbarm_SimdRowOf(kDcdSimdTwoRegMisc, kDcdSimdTwoRegMiscRows, mnemonic);
}
constexpr uint32_t qbarm_SimdQ(uint32_t vectorBytes) { return vectorBytes == 16 ? 1u : 0u; }
// 0 Q U 01110 size 1 Rm opcode 1 Rn Rd; the row's size bits stay.
inline uint32_t qbarm_SimdThreeSameWord(uint32_t row, uint32_t vectorBytes, uint32_t rn,
                                        uint32_t rm, uint32_t rd) {
  const uint32_t v = qbarm_SimdRow(kDcdSimdThreeSame, kDcdSimdThreeSameRows, row).value;
  return ((v & 0x20C0F800u) | 0x0E200400u | qbarm_SimdQ(vectorBytes) << 30 |
          qbarm_detail::R(rm) << 16 | qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd)) &
         ~(1u << 28);
}
inline uint32_t qbarm_SimdThreeSameSizedWord(uint32_t row, uint32_t vectorBytes,
                                             uint32_t elementBytes, uint32_t rn, uint32_t rm,
                                             uint32_t rd) {
  return (qbarm_SimdThreeSameWord(row, vectorBytes, rn, rm, rd) & ~0x00C00000u) |
         (qbarm_detail::Log2Bytes(elementBytes) & 3) << 22;
}
// 0 Q U 01110 size 10000 opcode 10 Rn Rd.
inline uint32_t qbarm_SimdTwoRegMiscWord(uint32_t row, uint32_t vectorBytes,
                                         uint32_t elementBytes, uint32_t rn, uint32_t rd) {
  const uint32_t v = qbarm_SimdRow(kDcdSimdTwoRegMisc, kDcdSimdTwoRegMiscRows, row).value;
  return ((v & 0x20C1F000u) | 0x0E200800u | qbarm_SimdQ(vectorBytes) << 30 |
          (qbarm_detail::Log2Bytes(elementBytes) & 3) << 22 | qbarm_detail::R(rn) << 5 |
          qbarm_detail::R(rd)) &
         ~(1u << 28);
}
// 0 Q U 01110 size 1 Rm opcode 00 Rn Rd; Q = 1 is the upper-half ("2") form.
inline uint32_t qbarm_SimdThreeDifferentWord(uint32_t row, uint32_t upper, uint32_t elementBytes,
                                             uint32_t rn, uint32_t rm, uint32_t rd) {
  const uint32_t v = qbarm_SimdRow(kDcdSimdThreeDifferent, kDcdSimdThreeDifferentRows, row).value;
  return ((v & 0x2000F000u) | 0x0E200000u | (upper & 1) << 30 |
          (qbarm_detail::Log2Bytes(elementBytes) & 3) << 22 | qbarm_detail::R(rm) << 16 |
          qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd)) &
         ~(1u << 28);
}
// UZP1/UZP2 Vd.T, Vn.T, Vm.T (Q = 1): 0 1 001110 size 0 Rm 0 op 01 10 Rn Rd.
constexpr uint32_t qbarm_SimdUnzipWord(uint32_t second, uint32_t elementBytes, uint32_t rn,
                                       uint32_t rm, uint32_t rd) {
  return 0x0E001800u | 1u << 30 | (second & 1) << 14 |
         (qbarm_detail::Log2Bytes(elementBytes) & 3) << 22 | qbarm_detail::R(rm) << 16 |
         qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}

// The emitters.
inline void qbarm_EmitMoveWide(qbarm_Handle h, uint32_t opc, uint32_t imm16, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_MoveWideWord(opc, imm16, rd));
}
inline void qbarm_EmitLdpStpW(qbarm_Handle h, uint32_t load, uint32_t rn, uint32_t rt,
                              uint32_t rt2) {
  qbarm_EmitWord(h, qbarm_LdpStpWWord(load, rn, rt, rt2));
}
inline void qbarm_EmitLdpStpX(qbarm_Handle h, uint32_t load, uint32_t mode, uint32_t rn,
                              int32_t offset, uint32_t rt, uint32_t rt2) {
  qbarm_EmitWord(h, qbarm_LdpStpXWord(load, mode, rn, offset, rt, rt2));
}
inline void qbarm_EmitAddSubImm(qbarm_Handle h, uint32_t sf, uint32_t subtract, uint32_t setflags,
                                uint32_t rn, uint32_t imm, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_AddSubImmWord(sf, subtract, setflags, rn, imm, rd));
}
inline void qbarm_EmitSubImm(qbarm_Handle h, uint32_t sf, uint32_t setflags, uint32_t rn,
                             uint32_t imm, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_AddSubImmWord(sf, 1, setflags, rn, imm, rd));
}
inline void qbarm_EmitAddSubImm64(qbarm_Handle h, uint32_t subtract, uint32_t setflags,
                                  uint32_t rn, uint32_t imm, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_AddSubImmWord(1, subtract, setflags, rn, imm, rd));
}
inline void qbarm_EmitAddSubReg(qbarm_Handle h, uint32_t sf, uint32_t subtract, uint32_t setflags,
                                uint32_t rn, uint32_t rm, uint32_t amount, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_AddSubRegWord(sf, subtract, setflags, rn, rm, amount, rd));
}
inline void qbarm_EmitLogicalReg(qbarm_Handle h, uint32_t sf, uint32_t opc, uint32_t rn,
                                 uint32_t rm, uint32_t type, uint32_t amount, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_LogicalRegWord(sf, opc, rn, rm, type, amount, rd));
}
inline void qbarm_EmitLogicalReg64(qbarm_Handle h, uint32_t opc, uint32_t invert, uint32_t rn,
                                   uint32_t rm, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_LogicalReg64Word(opc, invert, rn, rm, rd));
}
inline void qbarm_EmitLogicalImm(qbarm_Handle h, uint32_t sf, uint32_t opc, uint32_t rn,
                                 uint32_t imm13, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_LogicalImmWord(sf, opc, rn, imm13, rd));
}
inline void qbarm_EmitLoadStore(qbarm_Handle h, uint32_t bytes, uint32_t opc, uint32_t simd,
                                uint32_t rn, uint32_t offset, uint32_t rt) {
  qbarm_EmitWord(h, qbarm_LoadStoreWord(bytes, opc, simd, rn, offset, rt));
}
inline void qbarm_EmitLoadStoreGpr(qbarm_Handle h, uint32_t bytes, uint32_t opc, uint32_t rn,
                                   uint32_t offset, uint32_t rt) {
  qbarm_EmitWord(h, qbarm_LoadStoreWord(bytes, opc, 0, rn, offset, rt));
}
inline void qbarm_EmitLoadImmOffset(qbarm_Handle h, uint32_t bytes, uint32_t simd, uint32_t rn,
                                    uint32_t offset, uint32_t rt) {
  qbarm_EmitWord(h, qbarm_LoadStoreWord(bytes, 1, simd, rn, offset, rt));
}
inline void qbarm_EmitSimdThreeSame(qbarm_Handle h, uint32_t row, uint32_t vectorBytes,
                                    uint32_t rn, uint32_t rm, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_SimdThreeSameWord(row, vectorBytes, rn, rm, rd));
}
inline void qbarm_EmitSimdThreeSameSized(qbarm_Handle h, uint32_t row, uint32_t vectorBytes,
                                         uint32_t elementBytes, uint32_t rn, uint32_t rm,
                                         uint32_t rd) {
  qbarm_EmitWord(h, qbarm_SimdThreeSameSizedWord(row, vectorBytes, elementBytes, rn, rm, rd));
}
inline void qbarm_EmitSimdTwoRegMisc(qbarm_Handle h, uint32_t row, uint32_t vectorBytes,
                                     uint32_t elementBytes, uint32_t rn, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_SimdTwoRegMiscWord(row, vectorBytes, elementBytes, rn, rd));
}
// The widening three-different operation on the low halves into t1 and on the high halves
// into t2, then UZP1 (high = 0) or UZP2 (high = 1) of the two into Rd. The caller provides
// the two temporaries (the lowest free vector registers).
void qbarm_EmitSimdWidenUnzipRegs(qbarm_Handle h, uint32_t elementBytes, uint32_t row,
                                  uint32_t high, uint32_t unzipElementBytes, uint32_t rn,
                                  uint32_t rm, uint32_t rd, uint32_t t1, uint32_t t2);

// Immediate encoders.
// The imm12 field of ADD/SUB (immediate) for value, bit 31 asking for LSL #12 (the field
// qbarm_AddSubImmWord takes): below 4096, or a multiple of 4096 below 2^24; false when
// neither form holds it.
inline bool qbarm_EncodeAddSubImm(uint64_t value, uint32_t* imm) {
  if (value < 4096) {
    *imm = uint32_t(value);
    return true;
  }
  if ((value & 0xFFF) == 0 && value < (uint64_t(1) << 24)) {
    *imm = uint32_t(value >> 12) | 0x80000000u;
    return true;
  }
  return false;
}
int32_t qbarm_EncodeLogicalImm(uint64_t value, bool is64);
bool qbarm_FindBitmaskRotation(uint64_t value, uint32_t elementBits, uint32_t* rotation);
uint32_t qbarm_PackBitmaskImm(uint64_t value, uint32_t elementBits, uint32_t rotation);

inline constexpr uint32_t kQbarmSimdImmNone = 32;
// Bits 0-31: the kind (op << 4 | cmode, or kQbarmSimdImmNone); bits 32-39: imm8.
uint64_t qbarm_EncodeSimdModImm(uint64_t value);
// MOVI/MVNI/FMOV (vector, immediate) for a kind and imm8 from qbarm_EncodeSimdModImm.
constexpr uint32_t qbarm_SimdModImmWord(uint64_t encoded, uint32_t vectorBytes, uint32_t rd) {
  const uint32_t kind = uint32_t(encoded);
  const uint32_t imm8 = uint32_t(encoded >> 32) & 0xFF;
  return 0x0F000400u | ((kind >> 4) & 1) << 29 | (kind & 0xF) << 12 | (imm8 >> 5) << 16 |
         (imm8 & 0x1F) << 5 | qbarm_SimdQ(vectorBytes) << 30 | qbarm_detail::R(rd);
}

// Loads any 64-bit constant into Xd in the fewest instructions of the forms below.
void qbarm_EmitMovImm64(uint64_t value, uint32_t rd, qbarm_Handle h);
// The general path: one ORR with a bitmask immediate, else MOVZ or MOVN plus MOVKs.
void qbarm_EmitMovImm64Seq(uint64_t value, uint32_t rd, qbarm_Handle h);
