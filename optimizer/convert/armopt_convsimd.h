#pragma once
// QIR to armir: the packed SIMD opers (arithmetic, logic, shifts, multiplies, compares,
// packing, lane moves and shuffles, vector constants, packed loads and stores) as armir
// vector opers. A format the conversion does not handle gives the region up rather than
// leaving an operation out.
#include "ir/qir.h"
#include "optimizer/convert/armopt_convert.h"

// Converts one packed QIR oper before `before`; gives back null (go on with the next live
// oper).
const qir_Oper* armopt_ConvertQirPacked(armopt_Converter* c, const qir_Oper* q, armir_Oper* before);
