#pragma once
// Global register assignment: host registers for the live ranges that cross node boundaries.
// A range takes a register in every node of its node set; two ranges may share a register
// only where they meet in a boundary node in which one is finished before the other starts.
// Ranges left without a register keep state 2: a virtual one gets a global spill slot, a
// VQG one keeps its guest home slot, a constant one is rematerialised where it is used.
#include <stdint.h>

struct armir_Bitset;
struct armir_Node;
struct armral_Allocator;
struct armral_LiveRange;

// Global spill slots: x31 + 1088 + 8k, shared with the nodes' local spill slots.
constexpr uint32_t kArmralSpillSlots = 32;
constexpr uint32_t kArmralSpillSlotBase = 1088;

// Weights, then registers and spill slots for every global range, heaviest first; the nodes
// lose the local slots their global spills use. Refuses the region when a range needs a
// 33rd global spill slot.
void armral_AllocateComplex(armral_Allocator* al);
// Its use count, plus one per definition: none for a constant range's, minus one for a VQG
// range's load from its own guest home slot (that definition costs nothing to spill).
int32_t armral_RangeWeight(armral_Allocator* al, const armral_LiveRange* range);
// Register n for the range in all its nodes: n's occupancy, the nodes' global masks (a node
// whose pressure no longer fits is closed to every further global range) and the holders at
// entry and exit of n wherever the range is live on an incoming or outgoing edge.
void armral_AssignGlobalReg(armral_Allocator* al, armral_LiveRange* range, uint32_t n);
// Whether the range may take n although n is occupied in the nodes of overlap: in each of
// them exactly one range holds n, only on entry or only on exit, and the two meet without
// overlapping (and without n being destroyed by a macrocall while the range needs it).
bool armral_CanShareReg(armral_Allocator* al, const armral_LiveRange* range, uint32_t n,
                        const armir_Bitset* overlap);
// Whether a's last use and last definition in the node come no later than (the definition:
// before) b's first definition there. False when b has no definition in the node.
bool armral_EndsBefore(armral_Allocator* al, const armral_LiveRange* a, const armral_LiveRange* b,
                       const armir_Node* node);
