#pragma once
// Constant propagation over the def-use links: one forward sweep that folds opers whose
// inputs are known, turns cheap constants into one mov, resolves compares and selects whose
// flags are known, puts known values where an instruction takes a literal, and rewrites
// and/bic, add/sub, cmp/cmn and xor with a literal into their cheaper forms.
#include <stdint.h>

#include "optimizer/armir.h"

struct armir_Region;

// A known value; for an oper that defines the host flags, its NZCV word (N 8, Z 4, C 2, V 1).
struct armopt_ConstValue {
  uint64_t value_;
  armopt_ConstValue* next_;  // free list
};

// Value nodes carved from blocks of 32 taken from the arena; all go back at once.
struct armopt_ConstValuePool {
  armopt_ConstValue* free_;
  void* blocks_;  // chain of blocks, each starting with its link

  void init();
  armopt_ConstValue* alloc();
  void release();
};

struct armopt_ConstPropState {
  armir_Region* region_;
  uint32_t attr_;  // the oper temporary-attribute slot holding each oper's value node
  armopt_ConstValuePool* pool_;
};

// The pipeline's stage "const_prop": an attribute slot and a value pool around
// armopt_ConstProp, on a region that is armir in def-use form (others are left alone).
void armopt_ConstPropStage(armir_Region* region);
// The stage's body: the region must be in def-use form.
void armopt_ConstProp(armopt_ConstPropState* state);
// Replaces an oper with a known value that one instruction can build by a mov of that
// literal; 1 when it did.
int armopt_ReplaceByConstMove(armopt_ConstPropState* state, armir_Oper* oper);
// The value an ALU, shift, compare or move oper computes from the given source values (the
// shift amount of a shifted second operand third), as the instruction computes it; false for
// an opcode that is not folded. Compares give their NZCV word.
bool armopt_FoldConstOper(uint32_t opcode, armir_OperAttrs attrs, const uint64_t* values, uint32_t count,
                          uint64_t* result);
