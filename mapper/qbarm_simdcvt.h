#pragma once
// Packed and scalar SIMD conversions, reached from the packed dispatcher.
// Each routine returns the opers it consumed.
#include <stdint.h>

#include "ir/qir.h"

struct qbarm_MapperState;

uint32_t qbarm_MapQirPCvt(const qir_Oper* oper, qbarm_MapperState* s);
