#pragma once
// The node rewrite of the register allocator: every allocated operand of a node's code gets
// the host register its range has at that point. Ranges that own a global register use it;
// the others are placed in a free register, loaded before a use (fill) and stored after a
// definition or when pushed out (spill). Macrocalls destroy x0-x18 and x30, so what lives
// there is saved before one. Virtual vector registers get host vector registers 0-15 by a
// backward pass over the node afterwards.
#include <stdint.h>

#include "optimizer/regalloc/armral_complex.h"

struct armir_Node;
struct armir_Oper;
struct armral_Allocator;
struct armral_LiveRange;

// Host frame places of the allocator, as offsets from x31.
constexpr uint32_t kArmralHomeSlotBase = 32;      // guest register g at 32 + 8g
constexpr uint32_t kArmralOverflowWord = 1080;    // a spill when no local slot is free
constexpr uint32_t kArmralX87StackArea = 0x590;   // the value of guest register 23
constexpr uint32_t kArmralFpStackGuest = 23;
constexpr uint32_t kArmralHostVectorMask = 0xFFFF0000;  // host vector registers 16-31

// The rewrite's state for a run: attribute, vector masks, tables. rewriteEnd gives it back.
void armral_RewriteBegin(armral_Allocator* al);
void armral_RewriteEnd(armral_Allocator* al);
// Rewrites one node (not START or STOP): every oper between its begin and end, then its
// vector registers; the holders, guest cache and deferred reloads start and end empty.
void armral_RewriteNode(armral_Allocator* al, armir_Node* node);
// Deletes the opers the rewrite queued (constant definitions rematerialised at every use).
void armral_DeleteQueued(armral_Allocator* al);

void armral_RewriteOper(armral_Allocator* al, armir_Oper* oper);
// A host register for the range at this oper; may push a holder out. usedMask: registers
// this oper has already given away.
int32_t armral_ChooseReg(armral_Allocator* al, armral_LiveRange* range, armir_Oper* oper, uint32_t usedMask,
                         bool isDestination);
// 3 when register i cannot be taken now, otherwise 0 (as good as any) or 2 (better left).
int32_t armral_RegCost(armral_Allocator* al, uint32_t i, armral_LiveRange* range);
// Whether r may use a register that p needs later in this node.
bool armral_NextHolderConflict(armral_Allocator* al, const armral_LiveRange* r, const armral_LiveRange* p);
// Whether the range is defined again later in this node before its next use there.
bool armral_IsRedefinedBeforeUse(armral_Allocator* al, const armral_LiveRange* range);
void armral_BindGuestCache(armral_Allocator* al, const armral_LiveRange* range, int32_t reg);
// The load that puts the range's value into its register, and the store that saves it,
// created before `before`; null when the value needs no store (constants, guest register
// 23).
armir_Oper* armral_InsertFill(armral_Allocator* al, armral_LiveRange* range, armir_Oper* before);
armir_Oper* armral_InsertSpill(armral_Allocator* al, armral_LiveRange* range, armir_Oper* before);
void armral_AllocateVectorRegs(armral_Allocator* al, armir_Node* node);
