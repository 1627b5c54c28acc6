#pragma once
// Worklists: rings of small nodes taken from one global pool. A ring is named by any of its
// nodes; giving a ring back splices it whole into the pool's free ring.
#include <stdint.h>

struct armir_WorkNode {
  armir_WorkNode* next_;
  armir_WorkNode* prev_;
  void* payload_;
};

// A self-linked node with no payload.
armir_WorkNode* armir_WorkNodeAlloc();
// A new node carrying payload after pos, or a new one-node ring when pos is null.
armir_WorkNode* armir_WorkListInsert(void* payload, armir_WorkNode* pos);
// Gives a whole ring back to the pool; null is an empty ring.
void armir_WorkNodeFree(armir_WorkNode* ring);

// Whether fn holds for the payload of every node of the ring, taken as a T (true for the
// empty ring, null).
template <class T, class Fn>
bool armir_WorkRingAll(armir_WorkNode* ring, Fn fn) {
  if (!ring) return true;
  armir_WorkNode* n = ring;
  do {
    if (!fn(static_cast<T*>(n->payload_))) return false;
    n = n->next_;
  } while (n != ring);
  return true;
}
