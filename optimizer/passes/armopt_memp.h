#pragma once
// Stage "memp": two neighbouring accesses of one base become one pair access (ldp, stp,
// ldpia, stpdb), and every chain of pushes and pops on one base becomes plain accesses at
// offsets from the chain's first base with a single base update, the pending change of the
// base going into the compensation code of every oper in the chain that may leave the region.
struct armir_Region;

void armopt_Memp(armir_Region* region);
