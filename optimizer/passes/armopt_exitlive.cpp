// Def-use links rebuilt with the region's exits as users: an euse oper where control leaves
// the region (at the end of STOP, and before every exit not bound to an edge into STOP)
// reads every guest register the region writes, and every oper with compensation code
// carries them as live-outs, so that a stage sees which values the exits need.
#include "optimizer/passes/armopt_exitlive.h"

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_defuse.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/armir_worklist.h"

namespace {

constexpr uint32_t kGuestRegs = 62;
constexpr uint32_t kUsageGuestReg = 2;  // a carrier bound to guest register n
constexpr uint32_t kFlagsArg1 = 20, kFlagsArg2 = 21;  // the lazy-flag operands stay where they are

// Appends at the end of a ring; returns the ring.
armir_WorkNode* Append(armir_WorkNode* ring, void* payload) {
  armir_WorkNode* n = armir_WorkListInsert(payload, ring ? ring->prev_ : nullptr);
  return ring ? ring : n;
}

template <class Fn>
void ForEach(armir_WorkNode* ring, Fn fn) {
  if (!ring) return;
  armir_WorkNode* n = ring;
  do {
    armir_WorkNode* next = n->next_;
    fn(n->payload_);
    n = next;
  } while (n != ring);
}

template <class Fn>
void ForEachOper(armir_Cfg* g, Fn fn) {
  for (armir_Node* n = g->nodesHead_; n; n = n->next_) {
    if (!n->first_) continue;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_;) {
      armir_Oper* next = o->next_;
      fn(n, o);
      o = next;
    }
  }
}

armir_Oper* CreateEuse(armopt_ExitLiveState* s, armir_Oper* before) {
  armir_Region* r = s->region_;
  armir_Oper* euse = r->createOperN(ARMIR_OP_EUSE, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, before);
  armir_Opnd* last = nullptr;
  ForEach(s->guestRegs_, [&](void* p) { last = r->appendSrc(euse, armir_MakeReg(ARMIR_REG_QG, uint32_t(uintptr_t(p))), last); });
  s->euses_ = Append(s->euses_, euse);
  return euse;
}

}  // namespace

void armopt_ExitLiveState::init(armir_Region* region) {
  region_ = region;
  graph_ = &region->cfg_;
  euses_ = exits_ = guestRegs_ = nullptr;
  valid_ = built_ = false;
}

void armopt_ExitLiveState::freeLists() {
  armir_WorkNodeFree(euses_);
  armir_WorkNodeFree(exits_);
  armir_WorkNodeFree(guestRegs_);
  euses_ = exits_ = guestRegs_ = nullptr;
}

void armopt_RebuildDefUse(armopt_ExitLiveState* s) {
  armir_Region* r = s->region_;
  armir_Cfg* g = s->graph_;
  if (s->built_) s->freeLists();

  if (armir_Oper* edef = g->start_->first_->next_; edef && edef->opcode_ == ARMIR_OP_EDEF) r->deleteOper(edef);
  for (armir_Node* n = g->nodesHead_; n; n = n->next_) {
    if (n->first_)
      for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
        while (armir_Opnd* u = o->firstUse()) armir_Region::unlinkUse(u);
        for (armir_Opnd* src = o->srcs_; src; src = src->next_) armir_Region::unlinkUse(src);
      }
    while (n->phis_) r->removeOper(n->phis_);
  }

  // A guest register whose only definitions are the entry definitions of the entry nodes
  // holds the value it came in with: nothing needs writing back.
  uint32_t entries = 0;
  for (armir_Edge* e = g->start_->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) ++entries;
  for (uint32_t n = kGuestRegs; n-- > 0;) {
    const armir_Reg qg = armir_MakeReg(ARMIR_REG_QG, n);
    const uint32_t defs = r->regs_.isPresent(qg) ? r->regs_.use(qg).defs_ : 0;
    if (defs != entries) s->guestRegs_ = Append(s->guestRegs_, reinterpret_cast<void*>(uintptr_t(n)));
  }

  if (g->stop_->first_) CreateEuse(s, g->stop_->last_);
  ForEachOper(g, [&](armir_Node*, armir_Oper* o) {
    if (!o->target_ && armir_IsExit(r, o)) CreateEuse(s, o);
    if (armir_CompCode* cc = o->compCode_) {
      armir_Opnd* last = cc->exit_->srcs_;
      while (last && last->next_) last = last->next_;
      ForEach(s->guestRegs_, [&](void* p) {
        const uint32_t n = uint32_t(uintptr_t(p));
        if (n == kFlagsArg1 || n == kFlagsArg2 || ((cc->qgWritten_ >> n) & 1)) return;
        const armir_Reg qg = armir_MakeReg(ARMIR_REG_QG, n);
        r->regs_.makePresent(qg);
        last = cc->addLiveOut(qg, qg, nullptr, last);
      });
      s->exits_ = Append(s->exits_, o);
    }
  });

  // The build computes the dominator tree of the graph as it is now, which keeps the tree
  // the last stages used when nothing has changed the graph since. The entry nodes keep the
  // entry definitions of the first build: a second one in front of each would take no use
  // and go again.
  const uint32_t firstNew = r->nextIdent_;
  armir_DefUse::build(r, true);
  r->rebuildEntryDefs(firstNew);
  s->valid_ = s->built_ = true;
}

void armopt_SweepDeadOpers(armopt_ExitLiveState* s) {
  armir_Region* r = s->region_;
  ForEach(s->euses_, [&](void* p) { r->deleteOper(static_cast<armir_Oper*>(p)); });
  armir_WorkNodeFree(s->euses_);
  s->euses_ = nullptr;
  ForEach(s->exits_, [&](void* p) {
    auto* exit = static_cast<armir_Oper*>(p);
    armir_CompCode* cc = exit->compCode_;
    for (armir_Opnd** link = &exit->srcs_; armir_Opnd* o = *link;) {
      const uint32_t n = o->ccUsage_ >> 16;
      if ((o->ccUsage_ & 0xFFFF) == kUsageGuestReg && n < kGuestRegs && n != kFlagsArg1 && n != kFlagsArg2 &&
          o->reg_ == armir_MakeReg(ARMIR_REG_QG, n)) {
        r->regs_.makePresent(o->reg_);
        r->removeSrc(exit, o, link);
        if (cc) cc->qgWritten_ &= ~(uint64_t(1) << n);
      } else {
        link = &o->next_;
      }
    }
  });
  r->removeDeadPhis();
  s->valid_ = false;
}
