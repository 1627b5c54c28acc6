#pragma once
// Packed compares, shifts, lane moves and permutations, reached from the packed
// dispatcher.
// Each routine returns the opers it consumed.
#include <stdint.h>

#include "ir/qir.h"

struct qbarm_MapperState;

uint32_t qbarm_MapQirPCmp(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirPShift(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirSMov(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirPMov(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirPShufb(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirPSignMask(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirPBcmp(const qir_Oper* oper, qbarm_MapperState* s);
