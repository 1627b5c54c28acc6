#pragma once
// Common-subexpression elimination and literal sharing. One routine serves two stages:
// "cse" (mode 0) before "dce", where values are still virtual and the later stages clean up
// what it bypasses, and "cse_lits" (mode 1) after "expand", where every immediate is legal
// and only literal moves and large offsets are worth a second look.
#include <stdint.h>

#include "optimizer/armir.h"

struct armir_Region;

// Mode 0 ("cse"): per node, equal literal moves become one and literal bases in one 4 KB
// page share one move; over the region, a computation that a dominating equal one already
// made is dropped (or becomes a move of its result); per node, accesses whose offsets are
// too large for their immediate fields share an anchor register. Mode 1 ("cse_lits"): per
// node, equal literal moves become one and an offset that needs several instructions is
// split into its 4 KB-page part, added to the base once, and a small immediate.
void armopt_Cse(armir_Region* region, uint32_t mode);

// The value an operand is known to hold: a literal's, or for a tracked register written by
// a mov of a literal, that literal (32 bits of it for a 32-bit mov).
bool armopt_CseLiteralOf(const armir_Region* region, const armir_Opnd* o, uint64_t* value);
// Whether the oper addresses base + constant: a plain load or store with a literal or
// literal-held offset, or an add with the default attributes and at most one result. The
// base is a tracked register.
bool armopt_CseBaseOffset(const armir_Region* region, const armir_Oper* oper, uint64_t* constant);

