#pragma once
// Conditions and flags evaluated from the operands of the pending lazy-flags operation:
// while the mapper knows the OCP (flags state 1), a branch, set-on-condition or flag read
// is served by a compare or test that recomputes the NZCV flags it needs, instead of a call
// of the flags routines.
#include <stdint.h>

#include "ir/qir.h"
#include "mapper/qbarm_condmap.h"

struct qbarm_MapperState;

// AArch64 condition codes as the architecture numbers them.
enum qbarm_ArmCond : int32_t {
  kQbarmEq = 0,
  kQbarmNe = 1,
  kQbarmHs = 2,
  kQbarmLo = 3,
  kQbarmMi = 4,
  kQbarmPl = 5,
  kQbarmVs = 6,
  kQbarmVc = 7,
  kQbarmHi = 8,
  kQbarmLs = 9,
  kQbarmGe = 10,
  kQbarmLt = 11,
  kQbarmGt = 12,
  kQbarmLe = 13,
  // No single condition code serves.
  kQbarmNoCond = 16,
};

// qbarm_MapX86Condition (the code that reads a QIR condition after a result test) is in
// qbarm_condmap.h, shared with zoropt.

// The codes that read a QIR condition after CMP (SUB), CMN (ADD) or TST (LOGIC) of the
// lazy-flag operands.
int32_t qbarm_MapSubCondition(uint32_t condition);
int32_t qbarm_MapAddCondition(uint32_t condition);
int32_t qbarm_MapLogicCondition(uint32_t condition);

// The code that reads `condition` after a compare (CMP) or test (TST) of `ocp`, at least
// 32 bits wide, with an immediate second operand; kQbarmNoCond for any other OCP.
int32_t qbarm_LiteralOperandCondition(uint32_t condition, uint32_t ocp);

// Emits the instructions that set NZCV for QIR condition `condition` from the operands of
// lazy-flags operation `ocp` and returns the AArch64 code to branch or select on, or
// kQbarmNoCond (emitting nothing) when no inline form exists.
int32_t qbarm_EvalLazyCondition(uint32_t condition, uint32_t ocp, qbarm_MapperState* s);
// A register holding the x86 ZF (0 or 1) of `ocp`: a new temporary, or X0 after the OCP's
// ZF routine when no inline form exists.
int32_t qbarm_EvalLazyZf(uint32_t ocp, qbarm_MapperState* s);
// A register holding the x86 CF (0 or 1) of `ocp`: a new temporary, or X0 after the OCP's
// CF routine.
int32_t qbarm_EvalLazyCf(uint32_t ocp, qbarm_MapperState* s);

// The operand width in bytes of a sized OCP (add8 .. x86_bsx64); 4 for the 32-bit ARM
// codes, 0 for codes without one.
uint32_t qbarm_OcpWidth(uint32_t ocp);
