#pragma once
// Packed and scalar SIMD conversions, reached from the packed dispatcher: integer to and
// from floating point and between precisions, on whole vectors or on element 0. Two x86
// rules the host lacks are added: a conversion to integer rounds with the current mode
// unless the oper asks for truncation, and (format bit 14) a NaN or out-of-range value
// gives the integer-indefinite value instead of a saturated one.
// Each routine returns the opers it consumed.
#include <stdint.h>

#include "ir/qir.h"
#include "mapper/qbarm_encode.h"

struct qbarm_MapperState;

uint32_t qbarm_MapQirPCvt(const qir_Oper* oper, qbarm_MapperState* s);

// ---- Encoders of the conversion sequences that qbarm_encode*.h lacks --------------------

// UMOV Wd, Vn.T[index] (Xd for 8-byte elements): 0 Q 0 01110000 imm5 0 0111 1 Rn Rd, Q = 1
// only for the 64-bit form.
constexpr uint32_t qbarm_UmovWord(uint32_t elementBytes, uint32_t index, uint32_t rn,
                                  uint32_t rd) {
  const uint32_t lg = qbarm_detail::Log2Bytes(elementBytes) & 3;
  const uint32_t imm5 = ((1u << lg) | index << (lg + 1)) & 0x1F;
  return 0x0E003C00u | (lg == 3 ? 1u : 0u) << 30 | imm5 << 16 | qbarm_detail::R(rn) << 5 |
         qbarm_detail::R(rd);
}

// SCVTF/UCVTF Sd/Dd, Wn/Xn (scalar, integer source): sf 0 0 11110 type 1 00 01u 000000 Rn Rd.
constexpr uint32_t qbarm_IntToFpWord(uint32_t sf, uint32_t isDouble, uint32_t isUnsigned,
                                     uint32_t rn, uint32_t rd) {
  return 0x1E220000u | (sf & 1) << 31 | (isDouble & 1) << 22 | (isUnsigned & 1) << 16 |
         qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}

// FMOV Sd, Wn / FMOV Dd, Xn: sf 0 0 11110 type 1 00 111 000000 Rn Rd.
constexpr uint32_t qbarm_FmovFromGeneralWord(uint32_t isDouble, uint32_t rn, uint32_t rd) {
  return ((isDouble & 1) ? 0x9E670000u : 0x1E270000u) | qbarm_detail::R(rn) << 5 |
         qbarm_detail::R(rd);
}

// SSHLL/USHLL Vd.Ta, Vn.Tb, #0 (Q = 1: the "2" form on the upper half): 0 Q U 011110
// immh:immb 10100 1 Rn Rd with immh:immb = element bits of the source (shift 0).
constexpr uint32_t qbarm_ShiftLeftLongWord(uint32_t isUnsigned, uint32_t upper,
                                           uint32_t elementBytes, uint32_t rn, uint32_t rd) {
  return 0x0F00A400u | (upper & 1) << 30 | (isUnsigned & 1) << 29 |
         ((8u << (qbarm_detail::Log2Bytes(elementBytes) & 3)) & 0x7F) << 16 |
         qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}

// Rows of the shared SIMD tables by mnemonic, so a reordered table cannot go unnoticed.
namespace qbarm_simdcvt_detail {
constexpr bool SameText(const char* a, const char* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}
constexpr uint32_t RowOf(const dcdarm_SimdRow* table, int rows, const char* mnemonic) {
  for (int i = 0; i < rows; ++i)
    if (SameText(table[i].mnemonic, mnemonic)) return uint32_t(i);
  return uint32_t(rows);
}
constexpr uint32_t MiscRow(const char* m) { return RowOf(kDcdSimdTwoRegMisc, kDcdSimdTwoRegMiscRows, m); }
constexpr uint32_t SameRow(const char* m) { return RowOf(kDcdSimdThreeSame, kDcdSimdThreeSameRows, m); }
}  // namespace qbarm_simdcvt_detail

inline constexpr uint32_t kQbarmRowFcvtn = qbarm_simdcvt_detail::MiscRow("fcvtn");
inline constexpr uint32_t kQbarmRowFcvtl = qbarm_simdcvt_detail::MiscRow("fcvtl");
inline constexpr uint32_t kQbarmRowScvtf = qbarm_simdcvt_detail::MiscRow("scvtf");
inline constexpr uint32_t kQbarmRowUcvtf = qbarm_simdcvt_detail::MiscRow("ucvtf");
inline constexpr uint32_t kQbarmRowFcvtzs = qbarm_simdcvt_detail::MiscRow("fcvtzs");
inline constexpr uint32_t kQbarmRowFcvtzu = qbarm_simdcvt_detail::MiscRow("fcvtzu");
inline constexpr uint32_t kQbarmRowFrinti = qbarm_simdcvt_detail::MiscRow("frinti");
inline constexpr uint32_t kQbarmRowSqxtn = qbarm_simdcvt_detail::MiscRow("sqxtn");
inline constexpr uint32_t kQbarmRowUqxtn = qbarm_simdcvt_detail::MiscRow("uqxtn");
inline constexpr uint32_t kQbarmRowOrr = qbarm_simdcvt_detail::SameRow("orr");
inline constexpr uint32_t kQbarmRowBif = qbarm_simdcvt_detail::SameRow("bif");
inline constexpr uint32_t kQbarmRowFacgt = qbarm_simdcvt_detail::SameRow("facgt");
// The row numbers the rest of the mapper writes as literals.
static_assert(kQbarmRowFrinti == 43 && kQbarmRowSqxtn == 11 && kQbarmRowOrr == 2);
static_assert(kQbarmRowFcvtn < uint32_t(kDcdSimdTwoRegMiscRows) &&
              kQbarmRowFcvtl < uint32_t(kDcdSimdTwoRegMiscRows) &&
              kQbarmRowScvtf < uint32_t(kDcdSimdTwoRegMiscRows) &&
              kQbarmRowUcvtf < uint32_t(kDcdSimdTwoRegMiscRows) &&
              kQbarmRowFcvtzs < uint32_t(kDcdSimdTwoRegMiscRows) &&
              kQbarmRowFcvtzu < uint32_t(kDcdSimdTwoRegMiscRows) &&
              kQbarmRowUqxtn < uint32_t(kDcdSimdTwoRegMiscRows) &&
              kQbarmRowBif < uint32_t(kDcdSimdThreeSameRows) &&
              kQbarmRowFacgt < uint32_t(kDcdSimdThreeSameRows));
