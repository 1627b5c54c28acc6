// Register web renaming over the def-use links.
#include "optimizer/passes/armopt_rename.h"

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/mem_alloc.h"
#include "qlibc/qlibc_string.h"

namespace {

// The index of a destination among the oper's destinations, or -1.
int32_t DstIndex(const armir_Oper* oper, armir_Reg reg) {
  int32_t i = 0;
  for (const armir_Def* d = oper->dsts_; d; d = d->next_, ++i)
    if (d->reg_ == reg) return i;
  return -1;
}

bool DstAt(const armir_Oper* oper, int32_t index, armir_Reg reg) {
  const armir_Def* d = oper->dsts_;
  for (int32_t i = 0; d && i < index; ++i) d = d->next_;
  return d && d->reg_ == reg;
}

bool FollowsThrough(const armir_Region* region, const armir_Oper* o, armir_Reg reg) {
  return o->opcode_ == ARMIR_OP_PHI || armopt_IsTiedReg(region, o, reg);
}

struct Counts {
  int32_t defs;
  int32_t uses;
};

void armopt_CountWebWalk(const armir_Region* region, armir_Oper* oper, armir_Reg reg, uint32_t marker, Counts* c) {
  if (armir_Cfg::isMarked(oper->markers_, marker)) return;
  armir_Cfg::mark(oper->markers_, marker);
  ++c->defs;
  for (armir_Opnd* u = oper->firstUse(); u; u = oper->nextUse(u)) {
    if (u->reg_ != reg) continue;
    ++c->uses;
    if (u->user_->opcode_ == ARMIR_OP_PHI) armopt_CountWebWalk(region, u->user_, reg, marker, c);
  }
  if (FollowsThrough(region, oper, reg))
    for (armir_Opnd* s = oper->srcs_; s; s = s->next_)
      if (s->reg_ == reg && s->def_) armopt_CountWebWalk(region, s->def_, reg, marker, c);
}

void armopt_RenameWebWalk(armir_Region* region, armir_Oper* oper, armir_Reg reg, uint32_t marker, armir_Reg to) {
  if (armir_Cfg::isMarked(oper->markers_, marker)) return;
  armir_Cfg::mark(oper->markers_, marker);
  for (armir_Opnd* u = oper->firstUse(); u;) {
    armir_Opnd* next = oper->nextUse(u);
    if (u->reg_ == reg) {
      region->replaceSrcReg(u, to);
      if (FollowsThrough(region, u->user_, reg)) armopt_RenameWebWalk(region, u->user_, reg, marker, to);
    }
    u = next;
  }
  if (FollowsThrough(region, oper, reg))
    for (armir_Opnd* s = oper->srcs_; s; s = s->next_)
      if (s->reg_ == reg && s->def_) armopt_RenameWebWalk(region, s->def_, reg, marker, to);
  for (armir_Def* d = oper->dsts_; d; d = d->next_)
    if (d->reg_ == reg) {
      region->replaceDefReg(d, to);
      break;
    }
}

}  // namespace

bool armopt_IsTiedReg(const armir_Region* region, const armir_Oper* oper, armir_Reg reg) {
  switch (oper->opcode_) {
    case ARMIR_OP_BFI: return (region->flags_ & ARMIR_REGION_EXPANDED) && DstAt(oper, 0, reg);
    case ARMIR_OP_LDRIA: return DstAt(oper, 1, reg);
    case ARMIR_OP_STRDB: case ARMIR_OP_STPDB: return DstAt(oper, 0, reg);
    case ARMIR_OP_LDPIA: return DstAt(oper, 2, reg);
    case ARMIR_OP_PUTRC2: return DstAt(oper, 3, reg);
    case ARMIR_OP_REP_MOVS: {
      const int32_t i = DstIndex(oper, reg);
      return i >= 0 && i < 3;
    }
    case ARMIR_OP_REP_STOS: {
      const int32_t i = DstIndex(oper, reg);
      return i >= 0 && i < 2;
    }
    default: return false;
  }
}

void armopt_RecolorWeb(armir_Region* region, armir_Oper* oper, armir_Def* def, armir_Reg to) {
  const uint32_t marker = armir_Cfg::allocMarker(&region->operMarkers_);
  armir_Cfg::mark(oper->markers_, marker);
  const armir_Reg reg = def->reg_;
  region->replaceDefReg(def, to);
  for (armir_Opnd* u = oper->firstUse(); u;) {
    armir_Opnd* next = oper->nextUse(u);
    if (u->reg_ == reg) {
      region->replaceSrcReg(u, to);
      if (FollowsThrough(region, u->user_, reg)) armopt_RenameWebWalk(region, u->user_, reg, marker, to);
    }
    u = next;
  }
  armir_Cfg::releaseMarker(region, marker);
}

bool armopt_RenameRegWebs(armir_Region* region, armir_Oper* oper, armir_Def* def) {
  const armir_Reg reg = def->reg_;
  if (armopt_IsTiedReg(region, oper, reg)) return false;
  const uint32_t marker = armir_Cfg::allocMarker(&region->operMarkers_);
  Counts c{1, 0};
  armir_Cfg::mark(oper->markers_, marker);
  for (armir_Opnd* u = oper->firstUse(); u; u = oper->nextUse(u)) {
    if (u->reg_ != reg) continue;
    ++c.uses;
    if (FollowsThrough(region, u->user_, reg)) armopt_CountWebWalk(region, u->user_, reg, marker, &c);
  }
  armir_Cfg::releaseMarker(region, marker);
  const armir_RegUse& counts = region->regs_.use(reg);
  if (c.defs == counts.defs_ && c.uses == counts.uses_) return true;
  // Index 0 is never given out.
  const armir_Reg to = armir_RegKindOf(reg) == ARMIR_REG_CV ? region->newCVRegAfter(0) : region->newVRegAfter(0);
  armopt_RecolorWeb(region, oper, def, to);
  return false;
}

void armopt_RenameWebsOfKind(armir_Region* region, uint32_t kind) {
  // A register found whole stays whole: renaming another web touches only that web's
  // operands, and the register keeps its uses, so it is never given out again either.
  const uint32_t known = region->regs_.count(kind);
  const uint32_t words = known / 64 + 1;
  auto* whole = static_cast<uint64_t*>(mem_Alloc(words * 8));
  qlibc_memset(whole, 0, words * 8);
  for (armir_Node* n = region->cfg_.nodesHead_; n; n = n->next_) {
    if (!n->first_) continue;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_)
      for (armir_Def* d = o->dsts_; d; d = d->next_) {
        if (armir_RegKindOf(d->reg_) != kind) continue;
        const uint32_t i = armir_RegIndex(d->reg_);
        if (i < known && ((whole[i >> 6] >> (i & 63)) & 1)) continue;
        if (armopt_RenameRegWebs(region, o, d) && i < known) whole[i >> 6] |= uint64_t(1) << (i & 63);
      }
  }
  mem_Free(whole);
}

void armopt_RenameAllWebs(armir_Region* region) {
  armopt_RenameWebsOfKind(region, ARMIR_REG_V);
  armopt_RenameWebsOfKind(region, ARMIR_REG_CV);
}
