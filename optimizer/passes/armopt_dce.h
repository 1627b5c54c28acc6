#pragma once
// Dead-code elimination: every oper and phi whose results no oper with an effect needs goes,
// following the def-use links from the opers that must stay.
#include <stdint.h>

struct armir_Oper;
struct armir_Region;

// Marks the oper live, then what defines each of its tracked sources, and so on.
void armopt_DceMarkLive(armir_Region* region, uint32_t marker, armir_Oper* oper);

// The stage "dce": marks from every oper that must stay, then removes the unmarked opers and
// phis of every node. Needs the def-use links.
void armopt_EliminateDeadCode(armir_Region* region);
