#pragma once
// Code layout: the order in which the region's nodes are emitted, chains of fall-throughs
// (a call's return point right after the call, the likely successor of a branch after it),
// and the word offsets at which small loops may start within a 32-byte line.
#include <stdint.h>

struct armir_Node;
struct armir_Region;

// The nodes in emission order; START and STOP are never in it.
struct armopt_Layout {
  armir_Node** nodes_;
  uint32_t count_;
};

// A chain of fall-throughs ends before the node that would take it past this many
// instructions.
constexpr uint32_t kArmoptChainLimit = 500;

// Orders the nodes into chains of fall-throughs, deleting the branches that become
// fall-throughs (a node's fall-through edge is then its end oper's target) and inverting
// those whose likely successor is the other one. Takes a node attribute slot and two node
// marker slots and gives them back.
armopt_Layout armopt_PrepareCodeLayout(armir_Region* region);
void armopt_ReleaseLayout(armopt_Layout* layout);

// The start offsets (bit k: word k of a 32-byte line) allowed for a loop of pieces of
// counts[i] instructions, piece i starting gaps[i] words after the end of piece i - 1 (the
// first at the loop's start); 0xFF when any offset will do.
uint32_t armopt_LoopAlignMask(const uint32_t* counts, const uint32_t* gaps, uint32_t pieces);
// Stores in every loop head of the layout that is not a guest entry the mask of its loop's
// shape (0 when there is none to keep); emission pads to it.
void armopt_AlignLoops(armir_Region* region, const armopt_Layout& layout);

// Test switch: the nodes in node-list order with every branch explicit and no alignment,
// as a baseline for the layout's measurements.
extern bool gArmoptPlainLayout;
