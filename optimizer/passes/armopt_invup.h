#pragma once
// Loop-invariant constant hoisting: constant computations at the head of an innermost
// reducible loop move into the loop's preheader, so that the loop no longer repeats them.
#include <stdint.h>

struct armir_Loop;
struct armir_Node;
struct armir_Region;

// At most this many opers leave one loop head.
constexpr uint32_t kArmoptInvUpPerLoop = 4;

// The preheader of a loop whose head the stage may take constants from: the loop is
// reducible and innermost and its head has exactly one entering control-flow edge that is
// not a back edge, from a node with code other than START. Null otherwise.
armir_Node* armopt_InvUpPreheader(const armir_Region* region, const armir_Loop* loop);
// Whether the loop information is present and some loop has such a preheader.
bool armopt_InvUpApplies(const armir_Region* region);
// Every qualifying loop, in loop-list order: its head's constant moves into the preheader.
void armopt_InvUp(armir_Region* region);
// The stage "invup": armopt_InvUp when it applies to linked armir.
void armopt_InvUpStage(armir_Region* region);
