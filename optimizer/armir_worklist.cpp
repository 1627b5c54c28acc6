// The pool's nodes come from the arena in blocks of about 1000. They stay in the pool from
// region to region, but the arena is reset before each region, so a pool whose blocks
// belong to an earlier arena generation starts over instead of handing out reused memory.
#include "optimizer/armir_worklist.h"

#include "optimizer/mem_alloc.h"

namespace {

constexpr uint32_t kWorkBlockRequest = 1000 * sizeof(armir_WorkNode);

armir_WorkNode* gWorkFree = nullptr;
uint32_t gWorkGeneration = 0;

void Splice(armir_WorkNode* ring) {
  if (!gWorkFree) {
    gWorkFree = ring;
    return;
  }
  armir_WorkNode* ringLast = ring->prev_;
  armir_WorkNode* freeLast = gWorkFree->prev_;
  freeLast->next_ = ring;
  ring->prev_ = freeLast;
  ringLast->next_ = gWorkFree;
  gWorkFree->prev_ = ringLast;
}

void armir_WorkNodeRefill() {
  uint32_t granted = 0;
  auto* nodes = static_cast<armir_WorkNode*>(mem_AllocWithSize(kWorkBlockRequest, &granted));
  uint32_t n = granted / uint32_t(sizeof(armir_WorkNode));
  for (uint32_t i = 0; i < n; ++i) {
    nodes[i].next_ = &nodes[i + 1 < n ? i + 1 : 0];
    nodes[i].prev_ = &nodes[i != 0 ? i - 1 : n - 1];
    nodes[i].payload_ = nullptr;
  }
  Splice(nodes);
}

}  // namespace

armir_WorkNode* armir_WorkNodeAlloc() {
  if (gWorkGeneration != mem_ArenaGeneration()) {
    gWorkFree = nullptr;
    gWorkGeneration = mem_ArenaGeneration();
  }
  if (!gWorkFree) armir_WorkNodeRefill();
  armir_WorkNode* n = gWorkFree;
  if (n->next_ == n) {
    gWorkFree = nullptr;
  } else {
    gWorkFree = n->next_;
    n->prev_->next_ = n->next_;
    n->next_->prev_ = n->prev_;
  }
  n->next_ = n->prev_ = n;
  n->payload_ = nullptr;
  return n;
}

armir_WorkNode* armir_WorkListInsert(void* payload, armir_WorkNode* pos) {
  armir_WorkNode* n = armir_WorkNodeAlloc();
  n->payload_ = payload;
  if (pos) {
    n->prev_ = pos;
    n->next_ = pos->next_;
    pos->next_->prev_ = n;
    pos->next_ = n;
  }
  return n;
}

void armir_WorkNodeFree(armir_WorkNode* ring) {
  if (ring && gWorkGeneration == mem_ArenaGeneration()) Splice(ring);
}
