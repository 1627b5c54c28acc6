#pragma once
// The register-level sequences of a macrocall call: moving the arguments into X0-X2 and
// keeping live allocatable registers across the BLR. The calls themselves
// (qbarm_EmitMacrocall, qbarm_EmitMacrocallArgs) wrap these with the register caches'
// flushes and reloads.
#include <stdint.h>

#include "mapper/qbarm_buffer.h"

struct qbarm_MapperState;

// A complete call of macrocall `id` with its arguments already in X0-X2: cached registers
// flushed, dirty call-clobbered fixed registers stored (and the guest vector registers when
// saveVectors), BLR through the macrocall's relocated address, everything reloaded, and
// the register caches reset for the code after the call.
void qbarm_EmitMacrocall(int32_t id, qbarm_MapperState* s, bool saveVectors);
// Moves up to two register arguments into X0 and X1 (first = -1: the two lazy-flag
// operands) and a non-zero constant into X2, then calls qbarm_EmitMacrocall without saving
// the vector registers.
void qbarm_EmitMacrocallArgs(int32_t id, int32_t first, int32_t second, uint64_t constant,
                             qbarm_MapperState* s);

// Moves the arguments of an argCount-argument macrocall into place: with first = -1 the
// two lazy-flag operands (lazy1 into X0, lazy2 into X1 when argCount > 1; -1 for an
// operand that is absent); otherwise first into X0 and, when argCount is not 1 and second
// is not -1, second into X1. Registers X0 and X1 exchanged are swapped with three EORs.
// A non-zero constant goes to X2.
void qbarm_EmitMacrocallArgMoves(qbarm_Handle h, uint32_t argCount, int32_t first, int32_t second,
                                 int32_t lazy1, int32_t lazy2, uint64_t constant);
