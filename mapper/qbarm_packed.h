#pragma once
// The packed SIMD dispatcher: every packed oper, and every opcode the instruction mapper has
// no case of its own for, comes here; arithmetic, logic, horizontal, narrowing and widening,
// rounding, loads and stores are lowered in this file, the other packed families in their own.
#include <stdint.h>

#include "ir/qir.h"

struct qbarm_MapperState;

uint32_t qbarm_MapQirPRound(const qir_Oper* oper, qbarm_MapperState* s);
