#pragma once
// Legalisation: the last rewrite before register allocation. Every oper leaves it in a form
// one AArch64 instruction (or the code generator's fixed sequence for it) encodes: literals
// the immediate field cannot hold sit in registers, operands an instruction overwrites are
// copies, runtime routines are called through a register, and the guest registers without a
// host register of their own are loaded from the guest state where they are first needed.
#include <stdint.h>

#include "optimizer/armir.h"

struct armir_Region;
struct armir_CompCode;

// Inserts `opcode reg, <operand>` before the oper and makes the operand read reg. Outside
// compensation code (cc null) the new oper takes the oper's guest address and, where the
// region keeps def-use links, the operand's link: the operand then reads the new oper. In
// compensation code the new oper is a mov in the list before the oper (at the end when the
// oper is null), without links. Returns the new oper.
armir_Oper* armopt_MaterialiseOperand(armir_Region* region, armir_Oper* oper, armir_Opnd* opnd, uint32_t opcode,
                                      armir_Reg reg, armir_CompCode* cc);

// Moves every literal source the oper's instruction cannot encode into a register: a new V
// register, or inside compensation code a new N register of it.
void armopt_LegaliseImmediates(armir_Region* region, armir_Oper* oper, armir_CompCode* cc);

// Whether a literal source at a format position (0 for the first source) must go into a
// register: the immediate class of the position does not take the value.
bool armopt_LiteralNeedsRegister(const armir_Region* region, const armir_Oper* oper, uint32_t pos, uint64_t value);

// The stage "expand"; sets the region's expanded flag.
void armopt_Expand(armir_Region* region);
