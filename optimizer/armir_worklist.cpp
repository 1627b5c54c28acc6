// The pool's nodes come from the arena in blocks of about 1000, handed out in order from the
// newest block before any node given back (a block is not threaded into a ring up front: a
// region that takes a few nodes pays for those few). They stay in the pool from region to
// region, but the arena is reset before each region, so a pool whose blocks belong to an
// earlier arena generation starts over instead of handing out reused memory.
#include "optimizer/armir_worklist.h"

#include "optimizer/mem_alloc.h"

namespace {

constexpr uint32_t kWorkBlockRequest = 1000 * sizeof(armir_WorkNode);

armir_WorkNode* gWorkFree = nullptr;
armir_WorkNode* gWorkFresh = nullptr;  // the newest block's nodes not handed out yet
armir_WorkNode* gWorkFreshEnd = nullptr;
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
  gWorkFresh = nodes;
  gWorkFreshEnd = nodes + granted / uint32_t(sizeof(armir_WorkNode));
}

}  // namespace

armir_WorkNode* armir_WorkNodeAlloc() {
  if (gWorkGeneration != mem_ArenaGeneration()) {
    gWorkFree = gWorkFresh = gWorkFreshEnd = nullptr;
    gWorkGeneration = mem_ArenaGeneration();
  }
  armir_WorkNode* n;
  if (gWorkFresh == gWorkFreshEnd && !gWorkFree) armir_WorkNodeRefill();
  if (gWorkFresh != gWorkFreshEnd) {
    n = gWorkFresh++;
  } else if (n = gWorkFree; n->next_ == n) {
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
