#pragma once
// Small questions and edits the local rewriting stages share ("peephole", "bit_prop",
// "move_to_cc"): whether an oper may be copied into exit code, whether the registers an oper
// reads still hold the same values further on, and moving readers of a value over to an
// equal register.
#include <stdint.h>

#include "optimizer/armir.h"

struct armir_Region;
struct armir_WorkNode;

// Whether the oper may be copied into compensation code at all: it has a destination, no
// compensation code of its own and no side effects, and it is an integer ALU, shift,
// bit-field, compare, multiply or move oper, a load of the host frame, or a flags2fr.
bool armopt_IsSinkable(const armir_Region* region, const armir_Oper* oper);

// Whether a register source of oper is written again on some path to one of the opers of the
// ring (work nodes carrying the opers), or, for a flags source, one of them defines the flags.
bool armir_RegsRedefinedIn(armir_Region* region, const armir_Oper* oper, armir_WorkNode* ring);

// Whether an oper from `oper` itself (an oper may overwrite its own source) up to but not
// including `to`, in oper's node, writes a register that oper reads.
bool armopt_WritesSourceOf(const armir_Region* region, const armir_Oper* oper, const armir_Oper* to);

// u's result equals register r, which `a` defines: each reader of u's result in u's node that
// is no mcall or write-back oper and that u reaches before anything (u included) writes one
// of u's sources reads r instead, linked to a. Returns false, changing nothing, when a phi
// reads u's result; true otherwise (also when no reader could move).
bool armopt_ForwardMaskedExtract(armir_Region* region, armir_Oper* u, armir_Oper* a, armir_Reg r);
