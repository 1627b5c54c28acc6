/*
 * Decides whether an oper's sources still hold their values further on, and redirects readers of a
 * result on that basis. Two of the walks stay in straight-line code and test one oper at a time,
 * ending at an end oper; the third asks about whole paths and borrows a marker from the region for
 * it. Only the forwarding function changes the region.
 */
#include "optimizer/passes/armopt_localedit.h"

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/armir_worklist.h"

namespace {

bool IsRegisterSource(armir_Reg r) { return !armir_IsLiteral(r) && r != kArmirR31; }

bool WritesSourceAt(const armir_Region* region, const armir_Oper* oper, const armir_Oper* at) {
  for (const armir_Opnd* s = oper->srcs_; s; s = s->next_)
    if (IsRegisterSource(s->reg_) && armir_DefinesReg(region, at, s->reg_)) return true;
  return false;
}

}  // namespace

bool armopt_IsSinkable(const armir_Region* region, const armir_Oper* oper) {
  if (!oper->dsts_ || oper->compCode_ || armir_HasSideEffects(region, oper)) return false;
  // This relies on the order of the group enum: a group inserted before the move group becomes
  // sinkable with no edit here.
  const uint32_t group = kArmirOpInfo[oper->opcode_].group_;
  if (group <= ARMIR_GROUP_MOVE) return true;
  if (group == ARMIR_GROUP_MEMORY) return armir_IsLoad(oper) && (oper->attrs() & ARMIR_ATTR_HOST);
  if (group == ARMIR_GROUP_FP) return oper->opcode_ == ARMIR_OP_FLAGS2FR;
  return false;
}

bool armir_RegsRedefinedIn(armir_Region* region, const armir_Oper* oper, armir_WorkNode* ring) {
  if (!ring) return false;
  armir_Oper* from = const_cast<armir_Oper*>(oper);
  for (const armir_Opnd* s = oper->srcs_; s; s = s->next_) {
    if (armir_IsLiteral(s->reg_)) continue;
    const bool isFlags = armir_RegKindOf(s->reg_) == ARMIR_REG_FLAGS;
    // Each source takes its own marker and gives it back before the early return, so none stays
    // allocated.
    const uint32_t marker = armir_Cfg::allocMarker(&region->operMarkers_);
    bool redefined = false;
    armir_WorkNode* n = ring;
    do {
      armir_Oper* to = static_cast<armir_Oper*>(n->payload_);
      redefined = (isFlags && armir_DefinesReg(region, to, s->reg_)) ||
                  armir_RedefinedBetween(region, from, to, s->reg_, marker);
      n = n->next_;
    } while (!redefined && n != ring);
    armir_Cfg::releaseMarker(region, marker);
    if (redefined) return true;
  }
  return false;
}

bool armopt_WritesSourceOf(const armir_Region* region, const armir_Oper* oper, const armir_Oper* to) {
  // The walk starts at oper itself, so r1 = r1 + 4 answers true at once.
  for (const armir_Oper* o = oper; o && o != to; o = o->next_) {
    if (WritesSourceAt(region, oper, o)) return true;
    if (o->opcode_ == ARMIR_OP_END) break;
  }
  return false;
}

bool armopt_ForwardMaskedExtract(armir_Region* region, armir_Oper* u, armir_Oper* a, armir_Reg r) {
  if (!u->dsts_) return true;
  const armir_Reg result = u->dsts_->reg_;
  // Looking for phis first means a false result leaves every reader untouched.
  for (armir_Opnd* use = u->firstUse(); use; use = u->nextUse(use))
    if (use->user_ && use->user_->opcode_ == ARMIR_OP_PHI) return false;
  if (WritesSourceAt(region, u, u)) return true;
  for (armir_Oper* o = u->next_; o && o->node_ == u->node_; o = o->next_) {
    // An mcall or write-back oper keeps its old source, but the walk goes on past it.
    const bool canRead = o->opcode_ != ARMIR_OP_MCALL && kArmirOpInfo[o->opcode_].writeback_ == 0;
    if (canRead) {
      for (armir_Opnd* s = o->srcs_; s; s = s->next_) {
        if (s->def_ != u || s->reg_ != result) continue;
        armir_Region::unlinkUse(s);
        region->replaceSrcReg(s, r);
        if (a) armir_Region::linkUse(s, a);
      }
    }
    // Tested after the rewrite because an oper reads before it writes: with u as r2 = f(r1), a
    // following r1 = r2 + 1 still gets r, while later readers keep r2.
    if (o->opcode_ == ARMIR_OP_END || WritesSourceAt(region, u, o)) break;
  }
  return true;
}
