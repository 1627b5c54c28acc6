#pragma once
// Local rewrites inside one node of armir in def-use form: identities removed, opers fused
// into the AArch64 forms that do more in one instruction (shifted operands, madd, bic, neg,
// compare-and-branch, extending loads, register and scaled addressing), copies propagated,
// compares against zero shortened, and values only exit code reads moved into that code.
// Every rewrite combines opers of the same node and first checks that moving a computation
// over the opers in between changes nothing.
#include <stdint.h>

#include "optimizer/armir.h"

struct armir_Region;
struct armir_Node;

// The stage "peephole" for one node: every oper between the node's begin and end in turn.
void armopt_PeepholeNode(armir_Region* region, armir_Node* node);
// The pipeline's stage: armopt_PeepholeNode on every node of the node list, on a region that
// is armir in def-use form (others are left alone).
void armopt_PeepholeStage(armir_Region* region);

// Test hook: called with a rule's name each time a rule of "peephole" or "bit_prop" rewrites
// (null, the default: nothing is called).
extern void (*gArmoptRuleObserver)(const char* rule);

// The rule routines; each returns whether it rewrote.
// add/or/xor/and/bic reading a single-use shift of the same node: the shift becomes the
// shifted second operand (add never takes ror).
bool armopt_FoldShiftIntoOperand(armir_Region* region, armir_Oper* oper);
// add reading a single-use mul of the same node: madd.
bool armopt_FuseMultiplyAdd(armir_Region* region, armir_Oper* oper);
// A memory oper at offset 0 from a V register that an add (or sub of a literal) of the node
// computes: base and offset taken from that add, scaled when the add shifted by the size.
bool armopt_FoldAddressIntoMemOp(armir_Region* region, armir_Oper* oper);
// and/bic whose second source is an mvn of the node: the other one of bic/and on the mvn's
// source.
bool armopt_FoldNotIntoLogic(armir_Region* region, armir_Oper* oper);
// The readers of oldFlags' flags read newFlags' instead, testing cond where they tested ne
// and its negation where they tested eq.
bool armopt_RetargetFlagUsers(armir_Region* region, armir_Oper* oldFlags, armir_Oper* newFlags, uint32_t cond);
// An oper whose result only exits' compensation code reads is copied into that code and
// deleted, and then so are the opers that computed its sources when that was their last
// ordinary use.
bool armopt_SinkIntoCompCode(armir_Region* region, armir_Oper* oper);

// Whether oper can move down to just before `to`, a later oper of its node: the forward twin
// of armir_CanSinkPast.
bool armopt_CanMoveDown(const armir_Region* region, const armir_Oper* oper, const armir_Oper* to);
// Whether every reader of the oper's flags is an ordinary operand of no phi and tests only
// eq or ne (and there is at least one).
bool armopt_FlagUsersTestZeroOnly(const armir_Oper* oper);
