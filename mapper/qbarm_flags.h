#pragma once
// The mapper's decisions about lazy x86 flags between the lazy-flags state and the inline
// evaluators: which flags become real before an operation overwrites the lazy state, how
// a `calcflags` oper updates it, how a QIR condition becomes an AArch64 condition code on
// the host NZCV flags, and how a `getflag` reads one flag. Where no inline form serves, the
// stored flag bytes of the guest state and the flags routines of the runtime do.
#include <stdint.h>

#include "ir/qir.h"

struct qbarm_MapperState;

// Makes the flags of mask real as flag bytes; afterwards the flags state is materialised.
void qbarm_MaterializeFlags(uint32_t mask, qbarm_MapperState* s);

// Before a lowering that defines flags with `ocp`: materialises the live flags the new
// definition would lose (those it leaves unchanged or reads, and the live ones it does not
// define) and releases the operand registers. Returns -1.
int32_t qbarm_SettleFlagsBeforeDefine(uint32_t liveMask, uint32_t ocp, const qir_Oper* oper,
                                      qbarm_MapperState* s);

// The lowering of `calcflags` (OCP in op1, operands op2 and op3). Returns the opers
// consumed (1).
uint32_t qbarm_MapQirCalcflags(const qir_Oper* oper, qbarm_MapperState* s);

// A host register holding flag n as 0 or 1, or -1 when none is at hand without
// materialising.
int32_t qbarm_GetFlagValueReg(uint32_t flag, qbarm_MapperState* s);

// Emits what sets NZCV so that the returned AArch64 code holds exactly when QIR condition
// `condition` holds; 16 for a condition number out of range. Unless keep is set (or a poll
// is pending) the lazy state ends here.
int32_t qbarm_EvalCondition(uint32_t condition, bool keep, qbarm_MapperState* s);

// The lowering of `getflag`: op1 is the flag number, the result receives 0 or 1. Returns
// the opers consumed (1).
uint32_t qbarm_MapQirGetflag(const qir_Oper* oper, qbarm_MapperState* s);
