#pragma once
// Operand access for the lowerings: the host register that receives a QIR result, the
// vector register of a SIMD source or result (which may be a deferred lane of a guest XMM
// register), the packed three-same operation on an oper, and the two width-aware compare
// emitters the condition evaluators use.
#include <stdint.h>

#include "ir/qir.h"

struct qbarm_MapperState;

// True for the packed opers whose scalar float result may stay in an allocatable vector
// register as lane 0 of its guest XMM register.
bool qbarm_IsLaneCapableOper(const qir_Oper* oper);

// Register a result operand is written to: a QG's cached (or newly cached) register, a
// newly bound register for a V; -1 for other kinds. Any lazy-flag operand in it is moved
// home first.
int32_t qbarm_GetResultReg(qir_Arg result, qbarm_MapperState* s);

// Vector register (0-31) for the oper's result of resultBytes bytes; 0 for result kinds
// other than V and SimdG. A scalar result of a lane-capable oper may get an allocatable
// register recorded as lane 0 of its XMM register instead of the home register.
uint32_t qbarm_GetVectorResultReg(const qir_Oper* oper, uint32_t resultBytes, qbarm_MapperState* s,
                                  bool respectNonzero);

// Vector register of operand `index` (0 op1, 1 op2, 2 op3); -1 for kinds other than V and
// SimdG.
int32_t qbarm_GetVectorSourceReg(const qir_Oper* oper, uint32_t index, qbarm_MapperState* s);

// The three-same operation of table row `row` on op1 and op2 into the oper's result.
void qbarm_EmitPThreeSameOper(const qir_Oper* oper, uint32_t row, qbarm_MapperState* s);

enum qbarm_WidthCompareKind : uint32_t {
  kQbarmWidthCmp = 0,
  kQbarmWidthCmn = 1,
  kQbarmWidthTst = 2,
};
// Sets NZCV as CMP, CMN or TST of the low `bytes` bytes (1, 2, 4 or 8) of ra and rb would.
void qbarm_EmitWidthCompare(uint32_t bytes, uint32_t kind, uint32_t ra, uint32_t rb,
                            qbarm_MapperState* s);
// Sets NZCV from the low `bytes` bytes of r so that the result-test code of QIR condition
// `condition` reads that value (for p_x86/np_x86: Z set when the low byte has even parity).
void qbarm_EmitWidthTest(uint32_t condition, uint32_t bytes, uint32_t r, qbarm_MapperState* s);
