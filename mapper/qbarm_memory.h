#pragma once
// Guest memory access: loads and stores of every size, address folding, ordered
// accesses and atomics.
// Each routine returns the opers it consumed.
#include <stdint.h>

#include "ir/qir.h"

struct qbarm_MapperState;

uint32_t qbarm_MapQirLoad(const qir_Oper* oper, uint32_t bytes, bool cc, qbarm_MapperState* s);
uint32_t qbarm_MapQirStore(const qir_Oper* oper, uint32_t bytes, bool cc, qbarm_MapperState* s);
uint32_t qbarm_MapQirStoreZ(const qir_Oper* oper, uint32_t bytes, qbarm_MapperState* s);
uint32_t qbarm_MapQirStoreDb(const qir_Oper* oper, uint32_t bytes, qbarm_MapperState* s);
uint32_t qbarm_MapQirLoadIa(const qir_Oper* oper, uint32_t bytes, qbarm_MapperState* s);
uint32_t qbarm_MapQirLea(const qir_Oper* oper, bool is64, qbarm_MapperState* s);
uint32_t qbarm_MapQirAtomic(const qir_Oper* oper, uint32_t bytes, bool wantsNew, qbarm_MapperState* s);
