#pragma once
// Oper generation of the vector opers (the SIMD group): Advanced SIMD words built from the
// rows of the shared tables the block translator and the disassembler use.
#include "optimizer/codegen/armopt_genopnd.h"

namespace armopt_gen {
void GenSimd(armopt_GenState* s, const armir_Region* r, armir_Oper* o);
}  // namespace armopt_gen
