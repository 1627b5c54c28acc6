#pragma once
// Scalar floating point: conversions to and from integers, literals, fused
// multiply-add, selects, compares, loads and stores.
// Each routine returns the opers it consumed.
#include <stdint.h>

#include "ir/qir.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"

struct qbarm_MapperState;

uint32_t qbarm_MapQirFToInt(const qir_Oper* oper, uint32_t srcBytes, uint32_t dstBytes, bool isSigned, bool truncate, qbarm_MapperState* s);
uint32_t qbarm_MapQirIntToF(const qir_Oper* oper, uint32_t srcBytes, uint32_t dstBytes, bool isSigned, qbarm_MapperState* s);
uint32_t qbarm_MapQirFMergeCc(const qir_Oper* oper, bool isDouble, qbarm_MapperState* s);
uint32_t qbarm_MapQirFFma(const qir_Oper* oper, bool isDouble, qbarm_MapperState* s);
uint32_t qbarm_MapQirFMovLiteral(const qir_Oper* oper, bool isDouble, qbarm_MapperState* s);
uint32_t qbarm_MapQirFStore(const qir_Oper* oper, uint32_t bytes, bool host, qbarm_MapperState* s);
uint32_t qbarm_MapQirFLoad(const qir_Oper* oper, uint32_t bytes, bool host, qbarm_MapperState* s);
uint32_t qbarm_MapQirFCmp(const qir_Oper* oper, uint32_t bytes, qbarm_MapperState* s);
uint32_t qbarm_MapQirPFCmp(const qir_Oper* oper, qbarm_MapperState* s);

// The comparison result codes that the flag computation `fcmp` reads: bit 0 ZF, bit 3 CF,
// bit 7 PF, with the bits of the conditions that hold besides (bit k: condition 2k).
inline constexpr uint32_t kQbarmFcmpUnordered = 137;
inline constexpr uint32_t kQbarmFcmpLess = 72;
inline constexpr uint32_t kQbarmFcmpGreater = 80;
inline constexpr uint32_t kQbarmFcmpEqual = 1;
// The low EFLAGS byte of each outcome, as LAHF reads it after comiss.
inline constexpr uint32_t kQbarmFcmpImageUnordered = 0x47;
inline constexpr uint32_t kQbarmFcmpImageGreater = 0x02;
inline constexpr uint32_t kQbarmFcmpImageLess = 0x03;
inline constexpr uint32_t kQbarmFcmpImageEqual = 0x42;

// ---- Scalar FP instruction words (type 0 single, 1 double) ------------------------------

// FCMP Sn/Dn, Sm/Dm: 0 0 0 11110 type 1 Rm 00 1000 Rn 00000.
constexpr uint32_t qbarm_FcmpWord(uint32_t type, uint32_t rn, uint32_t rm) {
  return 0x1E202000u | (type & 1) << 22 | qbarm_detail::R(rm) << 16 | qbarm_detail::R(rn) << 5;
}
// FCMP Sn/Dn, #0.0: 0 0 0 11110 type 1 00000 00 1000 Rn 01000.
constexpr uint32_t qbarm_FcmpZeroWord(uint32_t type, uint32_t rn) {
  return 0x1E202008u | (type & 1) << 22 | qbarm_detail::R(rn) << 5;
}
// FCCMP Sn/Dn, Sm/Dm, #nzcv, cond: 0 0 0 11110 type 1 Rm cond 01 Rn 0 nzcv.
constexpr uint32_t qbarm_FccmpWord(uint32_t type, uint32_t rn, uint32_t rm, uint32_t nzcv,
                                   uint32_t cond) {
  return 0x1E200400u | (type & 1) << 22 | qbarm_detail::R(rm) << 16 | (cond & 15) << 12 |
         qbarm_detail::R(rn) << 5 | (nzcv & 15);
}
// FCSEL Sd/Dd, Sn/Dn, Sm/Dm, cond: 0 0 0 11110 type 1 Rm cond 11 Rn Rd.
constexpr uint32_t qbarm_FcselWord(uint32_t type, uint32_t rn, uint32_t rm, uint32_t cond,
                                   uint32_t rd) {
  return 0x1E200C00u | (type & 1) << 22 | qbarm_detail::R(rm) << 16 | (cond & 15) << 12 |
         qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}
// FMADD Sd/Dd, Sn, Sm, Sa (d = a + n * m): 0 0 0 11111 type 0 Rm 0 Ra Rn Rd.
constexpr uint32_t qbarm_FmaddWord(uint32_t type, uint32_t rn, uint32_t rm, uint32_t ra,
                                   uint32_t rd) {
  return 0x1F000000u | (type & 1) << 22 | qbarm_detail::R(rm) << 16 | qbarm_detail::R(ra) << 10 |
         qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}
// CSINV Rd, Rn, Rm, cond: sf 1 0 11010100 Rm cond 0 0 Rn Rd.
constexpr uint32_t qbarm_CsinvWord(uint32_t sf, uint32_t rn, uint32_t rm, uint32_t cond,
                                   uint32_t rd) {
  return 0x5A800000u | (sf & 1) << 31 | qbarm_detail::R(rm) << 16 | (cond & 15) << 12 |
         qbarm_detail::R(rn) << 5 | qbarm_detail::R(rd);
}
// SUBS XZR, Xn, Wm, SXTW (CMP of a 64-bit value with its own low word sign-extended):
// 1 1 1 01011 00 1 Rm 110 000 Rn 11111.
constexpr uint32_t qbarm_CmpSxtwWord(uint32_t rn, uint32_t rm) {
  return 0xEB20C01Fu | qbarm_detail::R(rm) << 16 | qbarm_detail::R(rn) << 5;
}
