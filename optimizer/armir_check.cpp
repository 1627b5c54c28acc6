// The check leaves the region as it was (apart from the marker generations it advances): it
// only reads, and reports what differs.
#include "optimizer/armir_check.h"

#include <stdarg.h>

#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/mem_alloc.h"
#include "qlibc/qlibc_stdio.h"

namespace {

// Cross-checks the records a region keeps twice and counts each disagreement instead of stopping
// at the first. checkConsistency wraps the region in a Checker and calls run once. That marks and
// recounts the opers first, then compares the register counts, the node lists and edges, and last
// the trees. Every finding goes through fail, so one damaged link may be counted several times.
// The oper marker and the node marker each go back as soon as the part that tests them is done.
struct Checker {
  armir_Region& r;
  armir_CheckReport* report;
  uint32_t problems = 0;

  // Keeps only the text of the first problem, cut to the size of first_, but counts them all:
  // three failures leave problems at 3 and the first message in the report. With a null report it
  // still counts.
  void fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (problems++ == 0 && report) {
      va_list ap;
      va_start(ap, format);
      qlibc_vsnprintf(report->first_, sizeof report->first_, format, ap);
      va_end(ap);
    }
  }

  // Visits a node's phis, then its code up to and including last_, with an exit's compensation
  // code straight after the exit and flagged true. The next link is read after fn returns, so fn
  // must not unlink or free the oper it is given.
  template <class Fn>
  void forEachOper(Fn fn) {
    for (armir_Node* n = r.cfg_.nodesHead_; n; n = n->next_) {
      for (armir_Oper* p = n->phis_; p; p = p->next_) fn(n, p, false);
      for (armir_Oper* o = n->first_; o; o = o == n->last_ ? nullptr : o->next_) {
        fn(n, o, false);
        if (o->compCode_)
          for (armir_Oper* c = o->compCode_->code_; c; c = c->next_) fn(n, c, true);
      }
    }
  }

  void run() {
    // Every oper of the region carries the oper mark; the use lists may name no other.
    uint32_t inRegion = armir_Cfg::allocMarker(&r.operMarkers_);
    // Marking needs a pass of its own: an operand can name a definition that the walk meets later,
    // such as a phi fed from further down a loop.
    forEachOper([&](armir_Node*, armir_Oper* o, bool) { armir_Cfg::mark(o->markers_, inRegion); });

    armir_RegTable recount;
    recount.init();
    forEachOper([&](armir_Node* n, armir_Oper* o, bool inCc) {
      recount.countOper(o);
      if (!inCc && o->node_ != n)
        fail("oper %u is in the code of node %u but names node %d", o->ident_, n->number_,
             o->node_ ? int(o->node_->number_) : -1);
      for (armir_Opnd* s = o->srcs_; s; s = s->next_) {
        if (s->user_ != o) fail("an operand of oper %u names oper %u as its user", o->ident_, s->user_ ? s->user_->ident_ : 0);
        if (!s->def_) continue;
        // The use list of a definition outside the region is not walked; the operand is reported
        // and skipped.
        if (!armir_Cfg::isMarked(s->def_->markers_, inRegion)) {
          fail("oper %u reads a definition that is not in the region", o->ident_);
          continue;
        }
        bool listed = false;
        // The list must hold this very operand, so an oper that reads one definition through two
        // operands needs both of them listed.
        for (armir_Opnd* u = s->def_->firstUse(); u && !listed; u = s->def_->nextUse(u)) listed = u == s;
        if (!listed) fail("oper %u reads oper %u but is not in its use list", o->ident_, s->def_->ident_);
      }
      for (armir_Opnd* u = o->firstUse(); u; u = o->nextUse(u)) {
        // The back link is read through nextUse_ without a null test, so the last use must have a
        // neighbour to point at too.
        if (u->def_ != o || u->nextUse_->prevUse_ != u)
          fail("the use list of oper %u is broken", o->ident_);
        if (!u->user_ || !armir_Cfg::isMarked(u->user_->markers_, inRegion))
          fail("oper %u is read by an oper that is not in the region", o->ident_);
      }
    });
    armir_Cfg::releaseMarker(&r, inRegion);

    for (uint32_t k = 0; k < kArmirCountedKindSlots; ++k) {
      if (!((kArmirCountedKinds >> k) & 1)) continue;
      for (uint32_t i = 0; i < r.regs_.count(k); ++i) {
        armir_Reg reg = armir_MakeReg(k, i);
        armir_RegUse want{0, 0};
        // The recount may be shorter than the region's table. With 7 registers recounted and 10
        // recorded, numbers 7 to 9 must show zero uses and zero definitions.
        if (i < recount.count(k)) want = recount.use(reg);
        const armir_RegUse& have = r.regs_.use(reg);
        if (have.uses_ != want.uses_ || have.defs_ != want.defs_)
          fail("%s%u has %u uses and %u definitions recorded, %u and %u counted",
               kArmirRegKindNames[k], i, have.uses_, have.defs_, want.uses_, want.defs_);
      }
    }
    // The recount's arrays belong to this function and are freed here by hand.
    for (uint32_t k = 0; k < kArmirCountedKindSlots; ++k) {
      if (recount.counts_[k]) mem_Free(recount.counts_[k]);
      if (recount.present_[k].bits_) mem_Free(recount.present_[k].bits_);
    }

    // Node code lists and edges.
    for (armir_Node* n = r.cfg_.nodesHead_; n; n = n->next_) {
      // A node without a begin oper passes, as it has no code to check.
      if (n->first_ && (n->first_->opcode_ != ARMIR_OP_BEGIN || !n->last_ || n->last_->opcode_ != ARMIR_OP_END))
        fail("node %u does not run from a begin to an end oper", n->number_);
      for (armir_Oper* o = n->first_; o && o != n->last_; o = o->next_)
        if (!o->next_ || o->next_->prev_ != o) fail("the code of node %u is not linked both ways at oper %u", n->number_, o->ident_);
      for (uint32_t s = 0; s < kArmirEdgeSlots; ++s) {
        for (armir_Edge* e = n->succs_[s].head_; e; e = e->succNext_) {
          if (e->slot_ != s || e->from_ != n)
            fail("edge %u is in the slot %u successors of node %u but belongs to slot %u of node %u",
                 e->number_, s, n->number_, e->slot_, e->from_ ? e->from_->number_ : 0);
          bool listed = false;
          for (armir_Edge* p = e->to_->preds_[s].head_; p && !listed; p = p->predNext_) listed = p == e;
          if (!listed) fail("edge %u is missing from the predecessors of node %u", e->number_, e->to_->number_);
        }
        for (armir_Edge* e = n->preds_[s].head_; e; e = e->predNext_)
          if (e->slot_ != s || e->to_ != n)
            fail("edge %u is in the slot %u predecessors of node %u but belongs to slot %u of node %u",
                 e->number_, s, n->number_, e->slot_, e->to_ ? e->to_->number_ : 0);
      }
    }

    // The trees: every node START reaches has one dominator and one loop parent.
    if (r.cfg_.start_ && (r.cfg_.domValid_ || r.cfg_.loopsValid_)) {
      uint32_t reached = armir_Cfg::allocMarker(&r.cfg_.nodeMarkers_);
      armir_MarkNodeTree(r.cfg_.start_, reached);
      for (armir_Node* n = r.cfg_.nodesHead_; n; n = n->next_) {
        // START is the root and has no parent, and nodes it does not reach are exempt. That
        // includes a STOP without predecessors, since no temporary edge is added for this walk.
        if (n == r.cfg_.start_ || !armir_Cfg::isMarked(n->markers_, reached)) continue;
        armir_EdgeList& dom = n->preds_[ARMIR_EDGE_DOM];
        // One parent means a list that is not empty and whose head is also its tail.
        if (r.cfg_.domValid_ && (!dom.head_ || dom.head_ != dom.tail_))
          fail("node %u does not have exactly one immediate dominator", n->number_);
        armir_EdgeList& loop = n->preds_[ARMIR_EDGE_LOOP];
        if (r.cfg_.loopsValid_ && (!loop.head_ || loop.head_ != loop.tail_))
          fail("node %u does not have exactly one loop-tree parent", n->number_);
      }
      r.cfg_.releaseNodeMarker(reached);
    }
    // A tree the next computation would keep must be the one it would make.
    if (const char* why = r.cfg_.checkKeptDominators()) fail("the kept dominator tree is stale: %s", why);
  }
};

}  // namespace

uint32_t armir_Region::checkConsistency(armir_CheckReport* report) {
  Checker c{*this, report};
  // Cleared before the run, so the text stays empty when nothing is found.
  if (report) report->first_[0] = 0;
  c.run();
  if (report) report->problems_ = c.problems;
  return c.problems;
}
