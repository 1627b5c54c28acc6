#pragma once
// The region's graph: nodes holding a straight run of opers between a begin and an end
// oper plus their phis, joined by edges of four classes (control flow, dominator tree, loop
// tree, call-return).
#include <stdint.h>

#include "optimizer/armir.h"
#include "optimizer/armir_pool.h"

struct qir_Block;

enum : uint32_t { kArmirEdgeSlots = 4 };

// Generation-numbered marks: slot word s holds a 14-bit generation shifted left by 2 and
// ORed with s; an object is marked in slot s when its marker word s equals the generation.
struct armir_MarkerBlock {
  uint32_t slots_[kArmirMarkerSlots];
  uint8_t free_[kArmirMarkerSlots];

  void init() {
    for (uint32_t s = 0; s < kArmirMarkerSlots; ++s) {
      slots_[s] = (1u << 2) | s;
      free_[s] = 1;
    }
  }
};

struct armir_EdgeList {
  armir_Edge* head_;
  armir_Edge* tail_;
};

enum armir_EdgeSlot : uint32_t {
  ARMIR_EDGE_FLOW = 0,     // control flow: the only slot the numbering and analyses follow
  ARMIR_EDGE_DOM = 1,      // immediate dominator to node
  ARMIR_EDGE_LOOP = 2,     // loop head to member
  ARMIR_EDGE_CALLRET = 3,  // call to the block after it
};

enum armir_EdgeKind : uint32_t {
  ARMIR_EDGE_TREE, ARMIR_EDGE_FORWARD, ARMIR_EDGE_CROSS, ARMIR_EDGE_BACK, ARMIR_EDGE_UNCLASSIFIED,
};

struct armir_Edge {
  uint32_t number_;
  armir_Node* from_;
  armir_Node* to_;
  armir_Edge* predNext_;  // in to_'s predecessor list of the slot
  armir_Edge* predPrev_;
  armir_Edge* succNext_;  // in from_'s successor list of the slot
  armir_Edge* succPrev_;
  armir_Oper* oper_;      // the branch, cbranch or end taking it, or the exit bound to it
  uint32_t markers_[kArmirMarkerSlots];
  uint64_t tmpAttrs_[kArmirAttrNum];
  uint32_t slot_;
  uint32_t kind_;
  uint8_t backEdge_;
};

enum armir_LoopKind : uint32_t {
  ARMIR_LOOP_NONE = 0,         // not a loop head
  ARMIR_LOOP_REDUCIBLE = 1,    // head of a reducible loop (a self loop included)
  ARMIR_LOOP_IRREDUCIBLE = 2,  // head of a loop entered elsewhere too
  ARMIR_LOOP_START = 3,
};

struct armir_Loop {
  armir_Loop* next_;  // the graph's loop list; new loops go to the front
  armir_Loop* prev_;
  uint32_t number_;
  struct armir_Node* head_;
  uint32_t depth_;  // an outermost loop has depth 1
  uint8_t innermost_;
  uint8_t reducible_;
};

struct armir_Node {
  armir_Node* next_;
  armir_Node* prev_;
  struct armir_Cfg* cfg_;
  uint32_t number_;
  const qir_Block* qirCode_;  // the QIR block the node was cut from; null for the others
  armir_Oper* first_;         // begin oper
  armir_Oper* last_;          // end oper
  armir_Oper* phis_;
  uint8_t guestEntry_;
  uint32_t domDepth_;
  armir_Loop* loop_;
  uint32_t loopKind_;
  uint64_t guestAddr_;
  // From code layout on: the word offsets within a 32-byte line a small loop's code may
  // start at (bit k: offset k), 0 when any will do.
  uint32_t alignMask_;
  armir_EdgeList preds_[kArmirEdgeSlots];
  armir_EdgeList succs_[kArmirEdgeSlots];
  uint32_t markers_[kArmirMarkerSlots];
  uint64_t tmpAttrs_[kArmirAttrNum];
};

struct armir_Cfg {
  armir_Region* owner_;
  uint32_t nextNodeNumber_;
  uint32_t nextEdgeNumber_;
  uint32_t nextLoopNumber_;
  int32_t nodeCount_;
  uint8_t domValid_, edgeKindsValid_, loopsValid_;
  // Edits of the control flow or the dominator tree: a control-flow or dominator edge made,
  // dropped or moved, a node removed. While the count stays what it was when the tree was
  // computed, a new computation would make the same tree, in the same order.
  uint32_t graphEdits_;
  uint32_t domEdits_;  // graphEdits_ when the tree was computed
  armir_Node* start_;
  armir_Node* stop_;
  armir_MarkerBlock nodeMarkers_;
  uint32_t nodeAttrFree_;
  armir_Pool nodePool_;
  armir_Pool edgePool_;
  armir_Pool loopPool_;
  armir_Pool bitsetPool_;
  armir_Node* nodesHead_;
  armir_Node* nodesTail_;
  int32_t orderCount_;     // reachable nodes in numbering order, after numberNodes
  int32_t orderCap_;
  armir_Node** order_;
  uint32_t numberAttr_;    // temporary-attribute slot that holds each node's number
  uint32_t numbered_;
  armir_Loop* loops_;
  void (*removeHook_)(armir_Region* owner, armir_Node* node);

  // An empty graph owned by the region (no START or STOP yet).
  void init(armir_Region* owner);
  // A fresh node appended to the node list, numbered from the graph's counter.
  armir_Node* createNode();
  // A new edge pushed at the front of from's successor and to's predecessor list of the slot.
  armir_Edge* createEdge(armir_Node* from, armir_Node* to, uint32_t slot);
  armir_Edge* createLoopEdge(armir_Node* head, armir_Node* member) {
    return createEdge(head, member, ARMIR_EDGE_LOOP);
  }
  // Unlinks an edge from both its lists and gives it back to the edge pool.
  void removeEdge(armir_Edge* e);
  // Calls the removal hook, drops every edge of the node, and gives the node back.
  void removeNode(armir_Node* n);
  // Post-order numbers of the nodes reachable from START over control flow (START last).
  void numberNodes();
  uint64_t numberOf(const armir_Node* n) const { return n->tmpAttrs_[numberAttr_]; }
  // The node's number in the last numbering, or -1 when that numbering did not reach it.
  int32_t numberIfReached(const armir_Node* n) const {
    uint64_t v = n->tmpAttrs_[numberAttr_];
    return v < uint64_t(orderCount_) && order_[v] == n ? int32_t(v) : -1;
  }
  // Gives the numbering's attribute slot back; the numbers read after this are stale.
  void releaseNumbering() {
    if (!numbered_) return;
    nodeAttrFree_ |= 1u << numberAttr_;
    numbered_ = 0;
  }
  // Pre-order numbering (START 0); with classify, every control-flow edge's kind as well.
  void numberPreorder(bool classify);
  // Loop nesting as slot-2 edges, loop kinds and loop records; needs the classifying
  // pre-order numbering of the current graph.
  void buildLoopTree();
  void buildLoopRecords(armir_Node* head, uint32_t depth);
  // Immediate dominators as slot-1 edges, and every node's dominator-tree depth; needs the
  // post-order numbering of the current graph. A tree computed since the last edit is kept
  // as it is.
  void computeDominators();
  // Whether the tree is the one computeDominators made and nothing has been edited since.
  bool dominatorsCurrent() const { return domValid_ && domEdits_ == graphEdits_; }
  // Empty when the tree is not current or equals what a new computation would make (each
  // node's immediate dominator and depth, each node's children in the order made), the
  // first difference otherwise. Reads only: the walk is a copy of numberNodes' own.
  const char* checkKeptDominators() const;

  // Marker slots: the free slot of lowest generation (lower slot on a tie); fatal when none.
  static uint32_t allocMarker(armir_MarkerBlock* block);
  // Gives back a slot of the region's oper markers; a generation that reaches 0x3FFF
  // restarts at 1 after every oper's word of the slot is cleared.
  static void releaseMarker(armir_Region* region, uint32_t slotWord);
  // The same for a slot of the graph's node markers (nodes and control-flow edges).
  void releaseNodeMarker(uint32_t slotWord);
  static void mark(uint32_t* markers, uint32_t slotWord) {
    markers[slotWord & 3] = (slotWord >> 2) & 0x3FFF;
  }
  static bool isMarked(const uint32_t* markers, uint32_t slotWord) {
    return markers[slotWord & 3] == ((slotWord >> 2) & 0x3FFF);
  }
  // The lowest free temporary-attribute slot of a mask; fatal when all four are taken.
  static uint32_t allocTmpAttr(uint32_t* freeMask);
  // Takes a node attribute slot and gives every node an empty bitset of nodeCount_ bits in
  // it (the record as a pointer in the slot); returns the slot.
  uint32_t allocNodeSetAttr();
  void releasePools();

 private:
  struct WalkFrame {
    armir_Node* node;
    armir_Edge* next;  // the next successor edge to follow
  };
  // The set-up both numberings share: the number attribute and an order_ array for every
  // node, a marker slot, the temporary START-STOP edge when STOP has no predecessor, and a
  // stack of one frame per node. endWalk undoes it.
  WalkFrame* beginWalk(uint32_t* slot, armir_Edge** temp);
  void endWalk(WalkFrame* stack, uint32_t slot, armir_Edge* temp);
  // The START-STOP edge a walk adds while STOP has no predecessor: the graph is as it was
  // once it goes, so it counts as no edit.
  armir_Edge* createTempStopEdge() {
    armir_Edge* e = createEdge(start_, stop_, ARMIR_EDGE_FLOW);
    --graphEdits_;
    return e;
  }
  void removeTempStopEdge(armir_Edge* e) {
    removeEdge(e);
    --graphEdits_;
  }
};

// Marks the node and every unmarked node reachable from it over control-flow successors
// (predecessors for the second).
void armir_MarkNodeTree(armir_Node* n, uint32_t slotWord);
void armir_MarkReachingNodes(armir_Node* n, uint32_t slotWord);
// Sets the node's dominator-tree depth, and its slot-1 descendants' below it.
void armir_SetDomDepth(armir_Node* n, uint32_t depth);
