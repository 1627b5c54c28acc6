// Phi clean-up of the def-use stage and its entry definitions.
#include "optimizer/armir_ptrset.h"

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/mem_alloc.h"

bool armir_PhiHasRealUse(const armir_Oper* phi, armir_PtrSet* visited) {
  for (const armir_Opnd* u = phi->firstUse(); u; u = phi->nextUse(u)) {
    const armir_Oper* user = u->user_;
    if (user->opcode_ != ARMIR_OP_PHI) return true;
    if (visited->contains(user)) continue;
    visited->insert(user);
    if (armir_PhiHasRealUse(user, visited)) return true;
  }
  return false;
}

namespace {

// Marks every phi from which a chain of phi users reaches an oper that is not a phi: those
// armir_PhiHasRealUse answers true for, which stay. A phi is live when a user of it is not a
// phi or is a live phi, so the marks spread from the phis with such a user to the phis their
// operands name, in time linear in the links. The stack holds one entry per phi at most.
void MarkLivePhis(armir_Region* region, uint32_t marker, armir_Oper** stack) {
  uint32_t top = 0;
  for (armir_Node* n = region->cfg_.nodesHead_; n; n = n->next_)
    for (armir_Oper* p = n->phis_; p; p = p->next_)
      for (const armir_Opnd* u = p->firstUse(); u; u = p->nextUse(u))
        if (u->user_->opcode_ != ARMIR_OP_PHI) {
          armir_Cfg::mark(p->markers_, marker);
          stack[top++] = p;
          break;
        }
  while (top != 0) {
    const armir_Oper* q = stack[--top];
    for (const armir_Opnd* s = q->srcs_; s; s = s->next_) {
      armir_Oper* d = s->def_;
      if (d == nullptr || d->opcode_ != ARMIR_OP_PHI || armir_Cfg::isMarked(d->markers_, marker)) continue;
      armir_Cfg::mark(d->markers_, marker);
      stack[top++] = d;
    }
  }
}

// The phis a dead phi's result reaches through phi users, appended to web in the order
// armir_PhiHasRealUse meets them, each marked as it is taken. Every user is a phi without
// the live mark (a phi with any other user, or with a live user, has the mark); should
// another user turn up after all (a phi outside the nodes' lists leading to it), the walk
// answers false and the web stays.
bool CollectDeadWeb(const armir_Oper* phi, uint32_t marker, armir_Oper** web, uint32_t* count, uint32_t capacity) {
  for (const armir_Opnd* u = phi->firstUse(); u; u = phi->nextUse(u)) {
    armir_Oper* user = u->user_;
    if (user->opcode_ != ARMIR_OP_PHI) return false;
    if (armir_Cfg::isMarked(user->markers_, marker)) continue;
    if (*count == capacity) return false;
    armir_Cfg::mark(user->markers_, marker);
    web[(*count)++] = user;
    if (!CollectDeadWeb(user, marker, web, count, capacity)) return false;
  }
  return true;
}

}  // namespace

// A phi without the live mark is dead, and so is everything its web holds: the web goes in
// the order its walk met the phis.
void armir_Region::removeDeadPhis() {
  uint32_t phis = 0;
  for (armir_Node* n = cfg_.nodesHead_; n; n = n->next_)
    for (armir_Oper* p = n->phis_; p; p = p->next_) ++phis;
  if (phis == 0) return;
  // One array serves as the marking's stack and then as each web's list.
  auto** work = static_cast<armir_Oper**>(mem_Alloc(phis * uint32_t(sizeof(armir_Oper*))));
  const uint32_t live = armir_Cfg::allocMarker(&operMarkers_);
  MarkLivePhis(this, live, work);
  for (armir_Node* n = cfg_.nodesHead_; n; n = n->next_) {
    // A deletion may take later phis of this node with it, never a marked one: the walk goes
    // on after the last phi it kept.
    armir_Oper* kept = nullptr;
    for (armir_Oper* p = n->phis_; p;) {
      if (armir_Cfg::isMarked(p->markers_, live)) {
        kept = p;
        p = p->next_;
        continue;
      }
      // Taken into a web, a phi carries the mark too: the walk does not take it twice, and
      // it is deleted before anything else looks at it.
      armir_Cfg::mark(p->markers_, live);
      uint32_t count = 0;
      work[count++] = p;
      if (!CollectDeadWeb(p, live, work, &count, phis)) {
        kept = p;
        p = p->next_;
        continue;
      }
      for (uint32_t i = 0; i < count; ++i) removeOper(work[i]);
      p = kept ? kept->next_ : n->phis_;
    }
  }
  mem_Free(work);
  armir_Cfg::releaseMarker(this, live);
}

armir_Oper* armir_Region::createEntryDefs(armir_Node* node, bool all) {
  armir_Reg regs[kArmirEntryDefRegs];
  uint32_t n = 0;
  if (all) {
    for (uint32_t i = 0; i < 16; ++i) regs[n++] = armir_MakeReg(ARMIR_REG_SIMDG, i);
    for (uint32_t i = 0; i < 62; ++i) regs[n++] = armir_MakeReg(ARMIR_REG_QG, i);
  }
  return createOperN(ARMIR_OP_EDEF, gArmirDefaultAttrs, nullptr, 0, regs, n, node->first_->next_);
}

void armir_Region::rebuildEntryDefs(uint32_t keepBelow) {
  armir_Node* start = cfg_.start_;
  armir_Oper* old = start->first_->next_;
  armir_Oper* edef = createEntryDefs(start, true);
  // What read the old definition (values that flow in along START's own edges, registers
  // nothing in the region writes) reads the new one: deleting it would drop those links.
  if (old && old->opcode_ == ARMIR_OP_EDEF) {
    armir_Oper::moveUsesTo(old, edef);
    deleteOper(old);
  }
  for (armir_Edge* e = start->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
    armir_Oper* succDef = e->to_->first_ ? e->to_->first_->next_ : nullptr;
    if (!succDef || succDef->opcode_ != ARMIR_OP_EDEF || succDef == edef || succDef->ident_ < keepBelow) continue;
    armir_Oper::moveUsesTo(succDef, edef);
    deleteOper(succDef);
  }
}
