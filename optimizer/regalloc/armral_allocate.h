#pragma once
// The stage "ral_rse": host registers for every integer value of a region. Guest registers
// with a fixed host register become it, the others and every virtual register are given
// registers globally over the nodes and then node by node with fills and spills; guest
// vector register k becomes host vector register 16 + k and virtual vector registers get
// host vector registers 0-15. Afterwards the main code of every node names only host
// registers (and guest registers that an oper writes back in place); compensation code
// keeps its own registers for the code generator.
struct armir_Region;

// The phase dumps of the stage ("ral_rename" after the guest registers are renamed, "ral"
// after the rewrite); the pipeline passes its dump, tests none.
using armral_PhaseDump = void (*)(armir_Region* region, const char* phase);

void armral_Allocate(armir_Region* region, armral_PhaseDump dump = nullptr);
