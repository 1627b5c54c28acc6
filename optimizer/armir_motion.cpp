// The questions that code motion asks before moving an oper or relying on a register's value.
#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"

namespace {

// Whether a defines any source or destination register of b.
bool DefinesAnyRegOf(const armir_Region* region, const armir_Oper* a, const armir_Oper* b) {
  for (const armir_Opnd* s = b->srcs_; s; s = s->next_)
    if (!armir_IsLiteral(s->reg_) && armir_DefinesReg(region, a, s->reg_)) return true;
  for (const armir_Def* d = b->dsts_; d; d = d->next_)
    if (armir_DefinesReg(region, a, d->reg_)) return true;
  return false;
}

bool WritesGuestReg(const armir_Oper* o) {
  for (const armir_Def* d = o->dsts_; d; d = d->next_)
    if (armir_RegKindOf(d->reg_) == ARMIR_REG_QG) return true;
  return false;
}

// Opers a guest-register write must not cross: they leave the region or read the guest state
// through the runtime context.
bool LeavesOrReadsContext(uint32_t opcode) {
  switch (opcode) {
    case ARMIR_OP_MCALL: case ARMIR_OP_MEXIT: case ARMIR_OP_BRANCH: case ARMIR_OP_CBRANCH:
    case ARMIR_OP_LEAVE: case ARMIR_OP_CLEAVE: case ARMIR_OP_CALL: case ARMIR_OP_DCALL:
    case ARMIR_OP_GETRC: case ARMIR_OP_GETRC_RET: case ARMIR_OP_GETDJC: case ARMIR_OP_GETDCC:
      return true;
    default:
      return false;
  }
}

bool PhiDefines(const armir_Node* node, armir_Reg reg) {
  for (const armir_Oper* p = node->phis_; p; p = p->next_)
    for (const armir_Def* d = p->dsts_; d; d = d->next_)
      if (d->reg_ == reg) return true;
  return false;
}

}  // namespace

bool armir_CanSinkPast(const armir_Region* region, const armir_Oper* oper, const armir_Oper* stop) {
  if (oper->opcode_ == ARMIR_OP_PHI || armir_HasSideEffects(region, oper)) return false;
  const bool guestWrite = WritesGuestReg(oper);
  for (const armir_Oper* p = oper->prev_; p != stop; p = p->prev_) {
    if (!p) return false;  // stop is not earlier in the node
    if (DefinesAnyRegOf(region, p, oper) || DefinesAnyRegOf(region, oper, p)) return false;
    if (guestWrite && p->opcode_ != ARMIR_OP_PHI &&
        (armir_HasSideEffects(region, p) || LeavesOrReadsContext(p->opcode_)))
      return false;
  }
  return true;
}

bool armir_RedefinedBetween(const armir_Region* region, armir_Oper* from, armir_Oper* to,
                            armir_Reg reg, uint32_t marker) {
  for (armir_Oper* o = to->prev_; o; o = o->prev_) {
    if (o == from || armir_Cfg::isMarked(o->markers_, marker)) return false;
    armir_Cfg::mark(o->markers_, marker);
    if (armir_DefinesReg(region, o, reg)) return true;
    if (o->opcode_ != ARMIR_OP_BEGIN) continue;
    const armir_Node* node = o->node_;
    if (!node) return false;
    if (PhiDefines(node, reg)) return true;
    for (const armir_Edge* e = node->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
      armir_Oper* start = e->oper_ ? e->oper_ : e->from_->last_;
      if (!start) continue;
      // The walk below starts at the carrying oper itself, so step over it once here.
      if (start == from || armir_Cfg::isMarked(start->markers_, marker)) continue;
      armir_Cfg::mark(start->markers_, marker);
      if (armir_DefinesReg(region, start, reg)) return true;
      if (armir_RedefinedBetween(region, from, start, reg, marker)) return true;
    }
    return false;
  }
  return false;
}
