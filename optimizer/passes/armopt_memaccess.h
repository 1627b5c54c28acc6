#pragma once
// Memory accesses as byte ranges off their base register, how two of them relate, the
// base-register write-back accesses as plain accesses plus a base change, and the small
// edits that move a pending base change into an add, a sub or an exit's compensation code.
#include <stdint.h>

#include "optimizer/armir.h"

struct armir_Region;

// A write-back access seen as a plain one: kind 1 decrements the base before the access
// (strdb, stpdb), 2 and 3 increment it after (ldria, ldpia); the kind is also the 1-based
// position of the written-back base among the destinations.
struct armopt_AccessClass {
  uint32_t kind_;
  int64_t offset_;  // of the access from the base before it
  int64_t change_;  // of the base
  uint32_t plainOpcode_;
};

// The byte range [start, end) the oper accesses relative to its base operand; false for an
// oper that is no ldr, str, ldp, stp or write-back access, or whose offset is no literal.
bool armopt_MempAccessRange(const armir_Region* region, const armir_Oper* oper, int64_t* start, int64_t* end);

enum : int {
  ARMOPT_ACCESS_UNRELATED = 0,  // not comparable
  ARMOPT_ACCESS_SAME = 1,
  ARMOPT_ACCESS_OVERLAP = 2,
  ARMOPT_ACCESS_A_CONTAINS_B = 3,
  ARMOPT_ACCESS_B_CONTAINS_A = 4,
  ARMOPT_ACCESS_DISJOINT = 5,
};
// How the ranges of a and b relate when both use the same base value (same register and
// same defining oper, a tracked register other than R31).
int armopt_MempCompareAccesses(const armir_Region* region, const armir_Oper* a, const armir_Oper* b);

bool armopt_MempClassifyAccess(const armir_Region* region, const armir_Oper* oper, armopt_AccessClass* out);

// add or sub of a literal: the amount added grows by delta (the opcode flips when the
// literal would turn negative).
void armopt_MempAdjustOffset(armir_Region* region, armir_Oper* oper, int64_t delta);

// add (amount >= 0) or sub of |amount| from src into dst in front of before, its source
// linked to srcDef when given.
armir_Oper* armopt_MempCreateAdd(armir_Region* region, armir_Oper* srcDef, armir_Reg src, armir_Reg dst,
                                 int64_t amount, armir_Oper* before);

// The exit's compensation code first adds amount to r (defined by def on the main path).
void armopt_MempAppendToCc(armir_Region* region, armir_Oper* exit, armir_Reg r, armir_Oper* def, int64_t amount);
