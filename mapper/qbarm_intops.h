#pragma once
// Integer lowering: add/sub, logic, shifts and rotates, extracts and extensions,
// division, high multiplies, selects and compares.
// Each routine returns the opers it consumed.
#include <stdint.h>

#include "ir/qir.h"

struct qbarm_MapperState;

uint32_t qbarm_MapQirAddSub(const qir_Oper* oper, bool is64, bool subtract, uint32_t ocpCode, qbarm_MapperState* s);
uint32_t qbarm_MapQirLogic(const qir_Oper* oper, bool is64, uint32_t opc, qbarm_MapperState* s);
uint32_t qbarm_MapQirShift(const qir_Oper* oper, bool is64, uint32_t kind, qbarm_MapperState* s);
uint32_t qbarm_MapQirRol(const qir_Oper* oper, bool is64, qbarm_MapperState* s);
uint32_t qbarm_MapQirExtr(const qir_Oper* oper, bool is64, qbarm_MapperState* s);
uint32_t qbarm_MapQirExtend(const qir_Oper* oper, bool is64, bool isSigned, uint32_t bytes, qbarm_MapperState* s);
uint32_t qbarm_MapQirDivMod(const qir_Oper* oper, bool is64, bool remainder, bool isSigned, qbarm_MapperState* s);
uint32_t qbarm_MapQirMulHigh64(const qir_Oper* oper, bool isUnsigned, qbarm_MapperState* s);
uint32_t qbarm_MapQirMulHigh32(const qir_Oper* oper, bool isUnsigned, qbarm_MapperState* s);
uint32_t qbarm_MapQirMerge(const qir_Oper* oper, bool is64, bool cc, qbarm_MapperState* s);
uint32_t qbarm_MapQirBcmp(const qir_Oper* oper, bool is64, qbarm_MapperState* s);
