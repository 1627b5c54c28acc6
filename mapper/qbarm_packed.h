#pragma once
// The packed SIMD dispatcher: every packed oper, and every opcode the instruction mapper has
// no case of its own for, comes here; arithmetic, logic, horizontal, narrowing and widening,
// rounding, loads and stores are lowered in this file, the other packed families in their own.
// Each routine returns the opers it consumed (always 1).
#include <stdint.h>

#include "ir/qir.h"

struct qbarm_MapperState;

uint32_t qbarm_MapQirPRound(const qir_Oper* oper, qbarm_MapperState* s);

// Float padd/psub/pmul/pdiv: the three-same row of the packed form, the FP two-source
// opcode of the scalar form.
uint32_t qbarm_MapQirPArith(const qir_Oper* oper, uint32_t row, uint32_t scalarOpcode,
                            qbarm_MapperState* s);
// Integer add or subtract of E-byte elements over V bytes with the saturation of the format
// (0 none, 1 signed, 2 or 3 unsigned). A single 64-bit lane (V = E = 8) is computed over
// 16 bytes in a temporary and its lane 0 inserted, so the upper half of Rd stays.
void qbarm_EmitPAddSubSat(qbarm_MapperState* s, bool add, uint32_t vectorBytes,
                          uint32_t elementBytes, uint32_t saturation, uint32_t rn, uint32_t rm,
                          uint32_t rd);
uint32_t qbarm_MapQirPAddHn(const qir_Oper* oper, bool subtract, qbarm_MapperState* s);
uint32_t qbarm_MapQirPAddHalf(const qir_Oper* oper, bool subtract, qbarm_MapperState* s);
uint32_t qbarm_MapQirPEstimate(const qir_Oper* oper, uint32_t integerRow, uint32_t floatRow,
                               qbarm_MapperState* s);
uint32_t qbarm_MapQirPAbsNeg(const qir_Oper* oper, uint32_t plainRow, uint32_t saturatingRow,
                             uint32_t floatRow, qbarm_MapperState* s);
uint32_t qbarm_MapQirPHMinMax(const qir_Oper* oper, bool max, qbarm_MapperState* s);
uint32_t qbarm_MapQirPAbsDiffStep(const qir_Oper* oper, uint32_t floatRow, qbarm_MapperState* s);
uint32_t qbarm_MapQirPMinMax(const qir_Oper* oper, bool max, qbarm_MapperState* s);
uint32_t qbarm_MapQirPLoadStore(const qir_Oper* oper, bool load, qbarm_MapperState* s);
// A 64-bit add of 8 to guest register Xn (host n, result d; flags dead) right after an
// 8-byte pload from [Xn] into a whole guest XMM register, with only plain integer opers on
// other registers between them: the load takes the add as its post-index, so the oper
// emits nothing. The load faults as before, writing back nothing, and nothing between
// the two can see Xn. True when done.
bool qbarm_FoldAddIntoScalarLoad(const qir_Oper* oper, uint32_t n, uint32_t d, uint64_t value,
                                 qbarm_MapperState* s);
