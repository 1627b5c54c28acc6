#pragma once
// Register webs: a register's definitions and uses connected through uses, phis and tied
// opers. Renaming gives every web of a register a register of its own.
#include "optimizer/armir.h"

struct armir_Region;

// Whether the register, written by the oper, must stay the register of one of its inputs
// (a written-back base, a string operation's pointers, a bit-field insert after "expand").
bool armopt_IsTiedReg(const armir_Region* region, const armir_Oper* oper, armir_Reg reg);
// Moves the web of the oper's destination to a new register of its kind, unless the web is
// the whole register or the destination is tied. True when the web was the whole register:
// its other definitions then lie on the same web and need no walk while the register's
// occurrences stay as they are.
bool armopt_RenameRegWebs(armir_Region* region, armir_Oper* oper, armir_Def* def);
// Renames the webs of every definition of the kind (V or CV), in node and oper order.
void armopt_RenameWebsOfKind(armir_Region* region, uint32_t kind);
// Gives the web starting at the destination the new register, without counting.
void armopt_RecolorWeb(armir_Region* region, armir_Oper* oper, armir_Def* def, armir_Reg reg);
// The stage "rename": every web of a V register, then of a CV register, its own register.
void armopt_RenameAllWebs(armir_Region* region);
