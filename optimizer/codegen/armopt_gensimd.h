#pragma once
// Oper generation of the vector opers (the SIMD group): Advanced SIMD words built from the
// rows of the shared tables the block translator and the disassembler use.
#include "optimizer/codegen/armopt_genopnd.h"

namespace armopt_gen {
void GenSimd(armopt_GenState* s, const armir_Region* r, armir_Oper* o);
// Called for each oper of the main code before it is generated: at the first oper of a
// byte sign mask (pmovmskb) of compare lanes whose value the next oper tests against zero,
// emits a cheap all-lanes-zero test into the mask's register and a CBZ past the exact mask
// to the test; at that test's branch, aims the CBZ at it.
void GenSignMaskTest(armopt_GenState* s, const armir_Region* r, const armir_Oper* o);
}  // namespace armopt_gen
