#pragma once
// The region's graph: nodes holding a straight run of opers between a begin and an end
// oper plus their phis, joined by edges of four classes (control flow, dominator tree, loop
// tree, call-return).
#include <stdint.h>

#include "optimizer/armir.h"
#include "optimizer/armir_pool.h"

struct qir_Block;
struct armir_Loop;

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
  uint32_t flags_;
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
  void (*removeHook_)(armir_Region* owner, armir_Node* node);

  // An empty graph owned by the region (no START or STOP yet).
  void init(armir_Region* owner);
  // A fresh node appended to the node list, numbered from the graph's counter.
  armir_Node* createNode();
  void releasePools();
};
