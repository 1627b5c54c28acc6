#pragma once
// Block-prologue call, host context elements, inline REP MOVS/STOS and the
// register-list save and restore.
// Each routine returns the opers it consumed.
#include <stdint.h>

#include "ir/qir.h"

struct qbarm_MapperState;

uint32_t qbarm_MapQirBbProlog(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirHostCtxElem(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirRepMovs(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirRepStos(const qir_Oper* oper, qbarm_MapperState* s);
