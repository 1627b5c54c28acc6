#pragma once
// Encoders the lowerings use beside the basic forms: scalar FP one-source, element insert,
// DUP, EXT, permutes, the table-driven SIMD forms with explicit size and their scalar and
// FP variants, bitfield move, variable shift and conditional select. Same conventions as
// qbarm_encode.h: a pure word builder with the bit layout, and an emitter that appends it.
#include <stdint.h>

#include "mapper/qbarm_encode.h"

// FP data-processing (1 source): 0 0 0 11110 type 1 opcode(6) 10000 Rn Rd; type 0 single,
// 1 double.
constexpr uint32_t qbarm_FpOneSourceWord(uint32_t opcode, uint32_t type, uint32_t rn,
                                         uint32_t rd) {
  return 0x1E204000u | (type & 3) << 22 | (opcode & 0x3F) << 15 | qbarm_detail::R(rn) << 5 |
         qbarm_detail::R(rd);
}

// INS Vd.T[dst], Vn.T[src]: 0 1 1 01110000 imm5 0 imm4 1 Rn Rd, imm5 = size marker and
// destination index, imm4 = source index scaled to bytes.
constexpr uint32_t qbarm_InsElementWord(uint32_t elementBytes, uint32_t srcIndex,
                                        uint32_t dstIndex, uint32_t rn, uint32_t rd) {
  const uint32_t lg = qbarm_detail::Log2Bytes(elementBytes);
  const uint32_t imm5 = ((1u << lg) | dstIndex << (lg + 1)) & 0x1F;
  return 0x6E000400u | imm5 << 16 | ((srcIndex << lg) & 0xF) << 11 | qbarm_detail::R(rn) << 5 |
         qbarm_detail::R(rd);
}

// DUP Vd.T, Rn (general): 0 Q 0 01110000 imm5 0 0001 1 Rn Rd.
constexpr uint32_t qbarm_DupGeneralWord(uint32_t vectorBytes, uint32_t elementBytes, uint32_t rn,
                                        uint32_t rd) {
  return 0x0E000C00u | qbarm_SimdQ(vectorBytes) << 30 |
         ((1u << qbarm_detail::Log2Bytes(elementBytes)) & 0x1F) << 16 | qbarm_detail::R(rn) << 5 |
         qbarm_detail::R(rd);
}

// EXT Vd, Vn, Vm, #index: 0 Q 101110 00 0 Rm 0 imm4 0 Rn Rd.
constexpr uint32_t qbarm_ExtWord(uint32_t vectorBytes, uint32_t index, uint32_t rn, uint32_t rm,
                                 uint32_t rd) {
  return 0x2E000000u | qbarm_SimdQ(vectorBytes) << 30 | qbarm_detail::R(rm) << 16 |
         (index & 0xF) << 11 | qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}

// UZP/TRN/ZIP: 0 Q 001110 size 0 Rm 0 op(3) 10 Rn Rd with op = second:operation (operation
// 1 UZP, 2 TRN, 3 ZIP; second picks the "2" form).
constexpr uint32_t qbarm_PermuteWord(uint32_t operation, uint32_t vectorBytes,
                                     uint32_t elementBytes, uint32_t second, uint32_t rn,
                                     uint32_t rm, uint32_t rd) {
  return 0x0E000800u | qbarm_SimdQ(vectorBytes) << 30 |
         (qbarm_detail::Log2Bytes(elementBytes) & 3) << 22 | qbarm_detail::R(rm) << 16 |
         (second & 1) << 14 | (operation & 3) << 12 | qbarm_detail::R(rn) << 5 |
         qbarm_detail::R(rd);
}

// Two-register miscellaneous row with the size field from the element and the scalar
// form available: 0 1 U 11110 size 10000 opcode 10 Rn Rd when scalar, else 0 Q U 01110 ...
inline uint32_t qbarm_SimdTwoRegMiscSizedWord(uint32_t row, uint32_t q, uint32_t elementBytes,
                                              uint32_t scalar, uint32_t rn, uint32_t rd) {
  const uint32_t v = qbarm_SimdRow(kDcdSimdTwoRegMisc, kDcdSimdTwoRegMiscRows, row).value;
  const uint32_t s = scalar & 1;
  return ((v & 0x20C1F000u & ~0x00C00000u) | 0x0E200800u | (s ? 1u : (q & 1)) << 30 | s << 28 |
          (qbarm_detail::Log2Bytes(elementBytes) & 3) << 22 | qbarm_detail::R(rn) << 5 |
          qbarm_detail::R(rd));
}
// The same for the floating-point rows: bit 22 is sz (single or double); the row's bit 23
// (part of the opcode) stays.
inline uint32_t qbarm_SimdFpTwoRegMiscWord(uint32_t row, uint32_t vectorBytes, uint32_t isDouble,
                                           uint32_t scalar, uint32_t rn, uint32_t rd) {
  const uint32_t v = qbarm_SimdRow(kDcdSimdTwoRegMisc, kDcdSimdTwoRegMiscRows, row).value;
  const uint32_t s = scalar & 1;
  return ((v & 0x20C1F000u & ~0x00400000u) | 0x0E200800u |
          (s ? 1u : qbarm_SimdQ(vectorBytes)) << 30 | s << 28 | (isDouble & 1) << 22 |
          qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd));
}
// Three-same floating-point row, vector or scalar: bit 22 is sz, the row's bit 23 stays.
inline uint32_t qbarm_SimdFpThreeSameWord(uint32_t row, uint32_t vectorBytes, uint32_t isDouble,
                                          uint32_t scalar, uint32_t rn, uint32_t rm,
                                          uint32_t rd) {
  const uint32_t v = qbarm_SimdRow(kDcdSimdThreeSame, kDcdSimdThreeSameRows, row).value;
  const uint32_t s = scalar & 1;
  return ((v & 0x20C0F800u & ~0x00400000u) | 0x0E200400u |
          (s ? 1u : qbarm_SimdQ(vectorBytes)) << 30 | s << 28 | (isDouble & 1) << 22 |
          qbarm_detail::R(rm) << 16 | qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd));
}

// Conversions between FP and general registers: sf 0 0 11110 type 1 rmode opcode 000000 Rn
// Rd. (rmode, opcode): FCVTZS (3, 0), FCVTZU (3, 1), SCVTF (0, 2), UCVTF (0, 3), FMOV
// general to FP (0, 7), FP to general (0, 6).
enum qbarm_FpIntConversion : uint32_t {
  kQbarmFcvtzs = 0x18,
  kQbarmFcvtzu = 0x19,
  kQbarmScvtf = 0x02,
  kQbarmUcvtf = 0x03,
  kQbarmFmovToFp = 0x07,
  kQbarmFmovToGeneral = 0x06,
};
constexpr uint32_t qbarm_FpIntWord(uint32_t conversion, uint32_t sf, uint32_t type, uint32_t rn,
                                   uint32_t rd) {
  return 0x1E200000u | (sf & 1) << 31 | (type & 1) << 22 | (conversion & 0x1F) << 16 |
         qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}

// SBFM/BFM/UBFM: sf opc(2) 100110 N immr imms Rn Rd with N = sf. A rotation of the full
// register width (64, or 32 without sf) is the rotation 0.
constexpr uint32_t qbarm_BitfieldWord(uint32_t sf, uint32_t opc, uint32_t immr, uint32_t imms,
                                      uint32_t rn, uint32_t rd) {
  const uint32_t r = immr == ((sf & 1) ? 64u : 32u) ? 0 : (immr & 0x3F);
  return 0x13000000u | (opc & 3) << 29 | ((sf & 1) ? 0x80400000u : 0) | r << 16 |
         (imms & 0x3F) << 10 | qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}

// LSLV/LSRV/ASRV/RORV: sf 0 0 11010110 Rm 0010 kind(2) Rn Rd.
constexpr uint32_t qbarm_ShiftVariableWord(uint32_t sf, uint32_t kind, uint32_t rn, uint32_t rm,
                                           uint32_t rd) {
  return 0x1AC02000u | (sf & 1) << 31 | qbarm_detail::R(rm) << 16 | (kind & 3) << 10 |
         qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}

// CSEL (op 0) / CSINC (op 2): sf 0 0 11010100 Rm cond 0 o2 Rn Rd. CSET Xd, c is
// (1, c ^ 1, 2, 31, 31, d).
constexpr uint32_t qbarm_CondSelectWord(uint32_t sf, uint32_t condition, uint32_t op, uint32_t rn,
                                        uint32_t rm, uint32_t rd) {
  return 0x1A800000u | (sf & 1) << 31 | qbarm_detail::R(rm) << 16 | (condition & 0xF) << 12 |
         ((op >> 1) & 1) << 10 | qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}

// The emitters.
inline void qbarm_EmitFpOneSource(qbarm_Handle h, uint32_t opcode, uint32_t type, uint32_t rn,
                                  uint32_t rd) {
  qbarm_EmitWord(h, qbarm_FpOneSourceWord(opcode, type, rn, rd));
}
inline void qbarm_EmitInsElement(qbarm_Handle h, uint32_t elementBytes, uint32_t srcIndex,
                                 uint32_t dstIndex, uint32_t rn, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_InsElementWord(elementBytes, srcIndex, dstIndex, rn, rd));
}
inline void qbarm_EmitDupGeneral(qbarm_Handle h, uint32_t vectorBytes, uint32_t elementBytes,
                                 uint32_t rn, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_DupGeneralWord(vectorBytes, elementBytes, rn, rd));
}
inline void qbarm_EmitExt(qbarm_Handle h, uint32_t vectorBytes, uint32_t index, uint32_t rn,
                          uint32_t rm, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_ExtWord(vectorBytes, index, rn, rm, rd));
}
inline void qbarm_EmitPermute(qbarm_Handle h, uint32_t operation, uint32_t vectorBytes,
                              uint32_t elementBytes, uint32_t second, uint32_t rn, uint32_t rm,
                              uint32_t rd) {
  qbarm_EmitWord(h, qbarm_PermuteWord(operation, vectorBytes, elementBytes, second, rn, rm, rd));
}
inline void qbarm_EmitSimdTwoRegMiscSized(qbarm_Handle h, uint32_t row, uint32_t q,
                                          uint32_t elementBytes, uint32_t scalar, uint32_t rn,
                                          uint32_t rd) {
  qbarm_EmitWord(h, qbarm_SimdTwoRegMiscSizedWord(row, q, elementBytes, scalar, rn, rd));
}
inline void qbarm_EmitSimdFpTwoRegMisc(qbarm_Handle h, uint32_t row, uint32_t vectorBytes,
                                       uint32_t isDouble, uint32_t scalar, uint32_t rn,
                                       uint32_t rd) {
  qbarm_EmitWord(h, qbarm_SimdFpTwoRegMiscWord(row, vectorBytes, isDouble, scalar, rn, rd));
}
// Returns the byte offset of the word in the current buffer, for callers that patch the
// upper-half bit later.
inline uint32_t qbarm_EmitSimdThreeDifferent(qbarm_Handle h, uint32_t row, uint32_t secondHalf,
                                             uint32_t elementBytes, uint32_t rn, uint32_t rm,
                                             uint32_t rd) {
  const uint32_t at = qbarm_CurrentCodeLength(h);
  qbarm_EmitWord(h, qbarm_SimdThreeDifferentWord(row, secondHalf, elementBytes, rn, rm, rd));
  return at;
}
inline void qbarm_EmitSimdFpThreeSame(qbarm_Handle h, uint32_t row, uint32_t vectorBytes,
                                      uint32_t isDouble, uint32_t scalar, uint32_t rn, uint32_t rm,
                                      uint32_t rd) {
  qbarm_EmitWord(h, qbarm_SimdFpThreeSameWord(row, vectorBytes, isDouble, scalar, rn, rm, rd));
}
inline void qbarm_EmitBitfield(qbarm_Handle h, uint32_t sf, uint32_t opc, uint32_t immr,
                               uint32_t imms, uint32_t rn, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_BitfieldWord(sf, opc, immr, imms, rn, rd));
}
inline void qbarm_EmitShiftVariable(qbarm_Handle h, uint32_t sf, uint32_t kind, uint32_t rn,
                                    uint32_t rm, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_ShiftVariableWord(sf, kind, rn, rm, rd));
}
inline void qbarm_EmitCondSelect(qbarm_Handle h, uint32_t sf, uint32_t condition, uint32_t op,
                                 uint32_t rn, uint32_t rm, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_CondSelectWord(sf, condition, op, rn, rm, rd));
}
