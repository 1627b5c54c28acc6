#pragma once
// Lowering of a runtime call written as a run of QIR opers: zero or more `putarg`, the
// `mcall`, optionally a `getres`. The whole run is lowered at once: the flags the call
// reads become real, the guest state in memory is brought up to date as far as the
// macrocall asks, the arguments are placed (three in X0-X2, the rest in the guest state's
// argument area), the call is made and the register cache is made consistent with what the
// call may have changed.
#include <stdint.h>

#include "defs/msem_context_offsets.h"
#include "ir/qir.h"

struct qbarm_MapperState;

// Offset from SP of the 4th, 5th, ... macrocall argument (64 bits each).
inline constexpr uint32_t kQbarmStackArgOffset = 1040;
static_assert(kQbarmStackArgOffset == MSEM_CTX_MCALL_ARG4);

// Lowers the run starting at `first` (a putarg or the mcall). Returns the opers consumed
// (the putargs, the mcall and a following getres), or 0, emitting nothing, when the
// putargs are not followed by an `mcall`.
uint32_t qbarm_MapMacrocallSequence(const qir_Oper* first, qbarm_MapperState* s);

// Leaves operand's value in host register `target`: a guest register, a virtual register
// (one use consumed) or a constant; other kinds leave it unchanged. With makeRoom, a value
// the target holds is moved out of it first.
void qbarm_MoveOperandToReg(qir_Arg operand, qbarm_MapperState* s, uint32_t target, bool makeRoom);
