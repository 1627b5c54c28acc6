#pragma once
// Encoders of the packed compare, shift, lane-move and permutation lowerings: the vector
// shift by immediate (a table of its rows), element moves between general registers and
// lanes, DUP of an element, the one-register table lookup and the signed maximum across
// lanes. Same conventions as qbarm_encode.h: a pure word builder with the bit layout, and
// an emitter that appends it.
#include <stdint.h>

#include "mapper/qbarm_encode.h"

// ---- Shift by immediate: 0 Q U 011110 immh:immb(7) opcode(5) 1 Rn Rd -------------------

struct qbarm_ShiftImmRow {
  const char* mnemonic;
  uint32_t u;
  uint32_t opcode;
};

enum qbarm_ShiftImmRowId : uint32_t {
  kQbarmShiftSshr = 0,
  kQbarmShiftSsra,
  kQbarmShiftSrshr,
  kQbarmShiftSrsra,
  kQbarmShiftShl,
  kQbarmShiftSqshl,
  kQbarmShiftSshll,
  kQbarmShiftUshr,
  kQbarmShiftUsra,
  kQbarmShiftUrshr,
  kQbarmShiftUrsra,
  kQbarmShiftSri,
  kQbarmShiftSli,
  kQbarmShiftSqshlu,
  kQbarmShiftUqshl,
  kQbarmShiftUshll,
  kQbarmShiftImmRowCount
};

inline constexpr qbarm_ShiftImmRow kQbarmShiftImmRows[] = {
    {"sshr", 0, 0x00},  {"ssra", 0, 0x02},   {"srshr", 0, 0x04}, {"srsra", 0, 0x06},
    {"shl", 0, 0x0A},   {"sqshl", 0, 0x0E},  {"sshll", 0, 0x14}, {"ushr", 1, 0x00},
    {"usra", 1, 0x02},  {"urshr", 1, 0x04},  {"ursra", 1, 0x06}, {"sri", 1, 0x08},
    {"sli", 1, 0x0A},   {"sqshlu", 1, 0x0C}, {"uqshl", 1, 0x0E}, {"ushll", 1, 0x14},
};
static_assert(sizeof kQbarmShiftImmRows / sizeof kQbarmShiftImmRows[0] == kQbarmShiftImmRowCount);

namespace qbarm_detail {
constexpr bool ShiftRowsDistinct() {
  for (uint32_t i = 0; i < kQbarmShiftImmRowCount; ++i)
    for (uint32_t j = i + 1; j < kQbarmShiftImmRowCount; ++j)
      if (kQbarmShiftImmRows[i].u == kQbarmShiftImmRows[j].u &&
          kQbarmShiftImmRows[i].opcode == kQbarmShiftImmRows[j].opcode)
        return false;
  return true;
}
}  // namespace qbarm_detail
static_assert(qbarm_detail::ShiftRowsDistinct());

// immhb is immh:immb as the architecture defines it: esize + shift for left shifts,
// 2 * esize - shift for right shifts (esize in bits). Only the low seven bits are placed.
constexpr uint32_t qbarm_SimdShiftImmWord(uint32_t row, uint32_t q, uint32_t immhb, uint32_t rn,
                                          uint32_t rd) {
  const qbarm_ShiftImmRow& r = kQbarmShiftImmRows[row < kQbarmShiftImmRowCount ? row : 0];
  return 0x0F000400u | (q & 1) << 30 | (r.u & 1) << 29 | (immhb & 0x7F) << 16 |
         (r.opcode & 0x1F) << 11 | qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}
// immh:immb of a left shift by n of elements of `elementBytes` bytes, and of a right shift.
constexpr uint32_t qbarm_ShiftLeftImmhb(uint32_t elementBytes, uint32_t n) {
  return 8 * elementBytes + n;
}
constexpr uint32_t qbarm_ShiftRightImmhb(uint32_t elementBytes, uint32_t n) {
  return 16 * elementBytes - n;
}
// SSHLL/USHLL Vd.Ta, Vn.Tb, #0, the widening of each element (upper = 1: the "2" form on the
// upper half).
constexpr uint32_t qbarm_ShiftLeftLongWord(uint32_t isUnsigned, uint32_t upper,
                                           uint32_t elementBytes, uint32_t rn, uint32_t rd) {
  return qbarm_SimdShiftImmWord(isUnsigned ? kQbarmShiftUshll : kQbarmShiftSshll, upper,
                                qbarm_ShiftLeftImmhb(elementBytes, 0), rn, rd);
}
static_assert(qbarm_ShiftLeftLongWord(0, 0, 2, 1, 0) == 0x0F10A420u);  // sshll v0.4s, v1.4h, #0
static_assert(qbarm_ShiftLeftLongWord(1, 1, 1, 3, 2) == 0x6F08A462u);  // ushll2 v2.8h, v3.16b, #0

// ---- Element moves ------------------------------------------------------------------------

constexpr uint32_t qbarm_ElementImm5(uint32_t elementBytes, uint32_t index) {
  const uint32_t lg = qbarm_detail::Log2Bytes(elementBytes);
  return ((1u << lg) | index << (lg + 1)) & 0x1F;
}
// INS Vd.T[index], Rn (general): 0 1 0 01110000 imm5 0 0011 1 Rn Rd.
constexpr uint32_t qbarm_InsGeneralWord(uint32_t elementBytes, uint32_t index, uint32_t rn,
                                        uint32_t rd) {
  return 0x4E001C00u | qbarm_ElementImm5(elementBytes, index) << 16 | qbarm_detail::R(rn) << 5 |
         qbarm_detail::R(rd);
}
// UMOV Wd/Xd, Vn.T[index]: 0 Q 0 01110000 imm5 0 0111 1 Rn Rd; Q = 1 only for a doubleword
// element (MOV Xd, Vn.D[i]), the one element the 64-bit form takes.
constexpr uint32_t qbarm_UmovElementWord(uint32_t elementBytes, uint32_t index, uint32_t rn,
                                         uint32_t rd) {
  return 0x0E003C00u | (elementBytes == 8 ? 1u : 0u) << 30 |
         qbarm_ElementImm5(elementBytes, index) << 16 | qbarm_detail::R(rn) << 5 |
         qbarm_detail::R(rd);
}
// DUP Vd.T, Vn.Ts[index] (vector): 0 Q 0 01110000 imm5 0 0000 1 Rn Rd.
constexpr uint32_t qbarm_DupElementWord(uint32_t vectorBytes, uint32_t elementBytes,
                                        uint32_t index, uint32_t rn, uint32_t rd) {
  return 0x0E000400u | qbarm_SimdQ(vectorBytes) << 30 |
         qbarm_ElementImm5(elementBytes, index) << 16 | qbarm_detail::R(rn) << 5 |
         qbarm_detail::R(rd);
}
// DUP <V>d, Vn.T[index] (scalar): 01 0 11110000 imm5 0 0000 1 Rn Rd; clears the rest of Vd.
constexpr uint32_t qbarm_DupScalarWord(uint32_t elementBytes, uint32_t index, uint32_t rn,
                                       uint32_t rd) {
  return 0x5E000400u | qbarm_ElementImm5(elementBytes, index) << 16 | qbarm_detail::R(rn) << 5 |
         qbarm_detail::R(rd);
}

// ---- Table lookup and across lanes ----------------------------------------------------------

// TBL Vd.8B/16B, {Vn.16B}, Vm: 0 Q 001110 000 Rm 0 00 0 00 Rn Rd.
constexpr uint32_t qbarm_TblWord(uint32_t vectorBytes, uint32_t rn, uint32_t rm, uint32_t rd) {
  return 0x0E000000u | qbarm_SimdQ(vectorBytes) << 30 | qbarm_detail::R(rm) << 16 |
         qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}
// SMAXV Sd, Vn.4S: 0 1 0 01110 10 11000 01010 10 Rn Rd (the 2S form does not exist).
constexpr uint32_t qbarm_SmaxvWord(uint32_t rn, uint32_t rd) {
  return 0x4EB0A800u | qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}

// ---- The emitters -------------------------------------------------------------------------

inline void qbarm_EmitSimdShiftImm(qbarm_Handle h, uint32_t row, uint32_t q, uint32_t immhb,
                                   uint32_t rn, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_SimdShiftImmWord(row, q, immhb, rn, rd));
}
inline void qbarm_EmitInsGeneral(qbarm_Handle h, uint32_t elementBytes, uint32_t index, uint32_t rn,
                                 uint32_t rd) {
  qbarm_EmitWord(h, qbarm_InsGeneralWord(elementBytes, index, rn, rd));
}
inline void qbarm_EmitUmovElement(qbarm_Handle h, uint32_t elementBytes, uint32_t index,
                                  uint32_t rn, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_UmovElementWord(elementBytes, index, rn, rd));
}
inline void qbarm_EmitDupElement(qbarm_Handle h, uint32_t vectorBytes, uint32_t elementBytes,
                                 uint32_t index, uint32_t rn, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_DupElementWord(vectorBytes, elementBytes, index, rn, rd));
}
inline void qbarm_EmitDupScalar(qbarm_Handle h, uint32_t elementBytes, uint32_t index, uint32_t rn,
                                uint32_t rd) {
  qbarm_EmitWord(h, qbarm_DupScalarWord(elementBytes, index, rn, rd));
}
inline void qbarm_EmitTbl(qbarm_Handle h, uint32_t vectorBytes, uint32_t rn, uint32_t rm,
                          uint32_t rd) {
  qbarm_EmitWord(h, qbarm_TblWord(vectorBytes, rn, rm, rd));
}
inline void qbarm_EmitSmaxv(qbarm_Handle h, uint32_t rn, uint32_t rd) {
  qbarm_EmitWord(h, qbarm_SmaxvWord(rn, rd));
}
