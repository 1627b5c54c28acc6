#include "optimizer/armir_cfg.h"

#include <stddef.h>

#include "optimizer/armir_region.h"
#include "qlibc/qlibc_string.h"

void armir_Cfg::init(armir_Region* owner) {
  qlibc_memset(this, 0, sizeof *this);
  owner_ = owner;
  nodeMarkers_.init();
  nodeAttrFree_ = (1u << kArmirAttrNum) - 1;
  nodePool_.init(sizeof(armir_Node), kArmirFirstPoolRecords);
}

armir_Node* armir_Cfg::createNode() {
  auto* n = static_cast<armir_Node*>(nodePool_.alloc());
  // Temporary attributes are left as they are: a stage that takes a slot sets its words.
  static_assert(offsetof(armir_Node, tmpAttrs_) + sizeof(n->tmpAttrs_) == sizeof(armir_Node));
  qlibc_memset(n, 0, offsetof(armir_Node, tmpAttrs_));
  n->guestAddr_ = ~uint64_t(0);
  n->cfg_ = this;
  n->number_ = nextNodeNumber_++;
  n->prev_ = nodesTail_;
  if (nodesTail_) nodesTail_->next_ = n;
  else nodesHead_ = n;
  nodesTail_ = n;
  ++nodeCount_;
  return n;
}

void armir_Cfg::releasePools() {
  armir_Pool* pools[] = {&nodePool_, &edgePool_, &loopPool_, &bitsetPool_};
  for (armir_Pool* p : pools)
    if (p->chunks_.head_) p->release();
}
