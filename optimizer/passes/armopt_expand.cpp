// Legalisation ("expand"): immediates into registers where the instruction cannot hold
// them, copies for the operands an instruction overwrites, runtime routines called through
// a register, and the lazy loads of guest registers that live in the guest state.
#include "optimizer/passes/armopt_expand.h"

#include "ir/msem_macrocall_desc.h"
#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/mem_alloc.h"
#include "option/option.h"

namespace {

constexpr uint32_t kGuestRegs = kQirGuestRegCount;
constexpr uint32_t kGuestSlotBase = 32;  // guest register n lives at [R31 + 32 + 8n]

bool Kind(armir_Reg r, uint32_t kind) { return armir_RegKindOf(r) == kind; }

// A compensation-code oper goes into the list before `before`, or at its end.
void LinkIntoCompCode(armir_CompCode* cc, armir_Oper* o, armir_Oper* before) {
  if (before) {
    o->next_ = before;
    o->prev_ = before->prev_;
    if (before->prev_) before->prev_->next_ = o;
    before->prev_ = o;
    o->node_ = before->node_;
    if (cc->code_ == before) cc->code_ = o;
    return;
  }
  armir_Oper* tail = cc->code_;
  while (tail && tail->next_) tail = tail->next_;
  o->next_ = nullptr;
  o->prev_ = tail;
  o->node_ = tail ? tail->node_ : nullptr;
  if (tail) tail->next_ = o;
  else cc->code_ = o;
}

// The vector forms whose instruction accumulates into its destination: a source that is the
// destination register itself must be a copy, so the value it had survives the oper.
void CopyIfDestination(armir_Region* region, armir_Oper* o, armir_Opnd* s) {
  if (!s || !o->dsts_ || s->reg_ != o->dsts_->reg_) return;
  armir_Oper* copy = armopt_MaterialiseOperand(region, o, s, ARMIR_OP_VMOV, region->newCVRegAfter(0), nullptr);
  constexpr armir_OperAttrs kOpSize = armir_OperAttrs(7) << ARMIR_ATTR_OPSIZE_SHIFT;
  copy->setAttrs((copy->attrs() & ~kOpSize) | (o->attrs() & kOpSize));
}

// bfi inserts into its destination in place: the first source must not be the destination,
// and the third (the value inserted into) must be it.
void ExpandBfi(armir_Region* region, armir_Oper* o) {
  if (!o->dsts_) return;
  const armir_Reg d = o->dsts_->reg_;
  if (armir_Opnd* s1 = o->src1(); s1 && s1->reg_ == d)
    armopt_MaterialiseOperand(region, o, s1, ARMIR_OP_MOV, region->newVReg(), nullptr);
  if (armir_Opnd* s3 = o->src3(); s3 && s3->reg_ != d) armopt_MaterialiseOperand(region, o, s3, ARMIR_OP_MOV, d, nullptr);
}

// A macrocall's guest registers: the call runs with them in the guest state, so after this
// stage the oper names none of them. What a state-writing call "defines" is the value the
// register held before the call, as the runtime stores and reloads the pinned ones around
// it; the uses of such a destination read the definition its paired source read.
void ExpandMcall(armir_Region* region, armir_Oper* o) {
  armir_Opnd* number = o->src1();
  if (!number || !armir_IsLiteral(number->reg_)) return;
  const uint64_t n = region->literalOf(number->reg_);
  const uint8_t category = n < uint64_t(kMsemMacrocallCount) ? kMacrocallDescs[n].category_ : 0;
  if (category & kMcallWritesState) {
    armir_Opnd* s = o->srcs_;
    for (armir_Def** dp = &o->dsts_; *dp;) {
      armir_Def* d = *dp;
      if (!Kind(d->reg_, ARMIR_REG_QG)) {
        dp = &d->next_;
        continue;
      }
      while (s && !Kind(s->reg_, ARMIR_REG_QG)) s = s->next_;
      armir_Opnd* paired = s;
      if (s) s = s->next_;
      if (paired && paired->def_) {
        armir_Oper::moveRegUsesTo(o, paired->def_, d->reg_);
      } else {
        for (armir_Opnd* u = o->firstUse(); u;) {
          armir_Opnd* next = o->nextUse(u);
          if (u->reg_ == d->reg_) armir_Region::unlinkUse(u);
          u = next;
        }
      }
      *dp = d->next_;
      region->dropDef(d->reg_);
      armir_Pool::freeToTail(d);
    }
  }
  if (category & 0x17)
    for (armir_Opnd* s = o->srcs_; s;) {
      armir_Opnd* next = s->next_;
      if (Kind(s->reg_, ARMIR_REG_QG)) region->removeSrc(o, s);
      s = next;
    }
  armopt_MaterialiseOperand(region, o, o->srcs_, ARMIR_OP_MCTP, region->newVReg(), nullptr);
}

// String operations: a pointer or count the exit's compensation code reads must be the
// value before the oper, which overwrites the register.
void ExpandRepString(armir_Region* region, armir_Oper* o) {
  for (armir_Opnd* s = o->srcs_; s; s = s->next_)
    if (s->ccUsage_ && armir_DefinesReg(region, o, s->reg_))
      armopt_MaterialiseOperand(region, o, s, ARMIR_OP_MOV, region->newVReg(), nullptr);
}

// ldr [b] with the guest's next step add b, b, #k (or sub b, b, #k, a walk down the array):
// the load writes the advanced base back itself (a post-indexed load), one word less in a
// loop that walks an array. The load's own fault leaves b as it was, as the step has not run
// there; nothing between the two may read b, write it or leave the region.
void FoldPostIncrement(armir_Region* region, armir_Oper* ld) {
  if (ld->opcode_ != ARMIR_OP_LDR || (ld->attrs() & ARMIR_ATTR_HOST) || !ld->dsts_ || ld->dsts_->next_) return;
  const armir_Opnd* base = ld->src1();
  const armir_Opnd* off = ld->src2();
  if (!base || !off || !armir_IsLiteral(off->reg_) || region->literalOf(off->reg_) != 0) return;
  // Live-out operands of the load's own fault may follow: a faulting post-indexed load
  // writes no base back, so they read what they read before.
  for (const armir_Opnd* s = off->next_; s; s = s->next_)
    if (!s->ccUsage_) return;
  const armir_Reg b = base->reg_;
  const uint32_t kind = armir_RegKindOf(b);
  if ((kind != ARMIR_REG_QG && kind != ARMIR_REG_V) || ld->dsts_->reg_ == b) return;
  for (armir_Oper* o = ld->next_; o && o != ld->node_->last_; o = o->next_) {
    const bool down = o->opcode_ == ARMIR_OP_SUB && !option_IsInTrueList("no_postdec");
    if ((o->opcode_ == ARMIR_OP_ADD || down) && o->src1() && o->src1()->reg_ == b &&
        o->src1()->def_ == base->def_) {
      const armir_Opnd* k = o->src2();
      if (!k || k->next_ || !armir_IsLiteral(k->reg_) || o->compCode_ || !o->dsts_ || o->dsts_->next_ ||
          o->dsts_->reg_ != b || (o->attrs() & ARMIR_ATTR_T32) || (down && o->attrs() != gArmirDefaultAttrs))
        return;
      const int64_t lit = int64_t(region->literalOf(k->reg_));
      const int64_t step = down ? -lit : lit;
      if (step < -256 || step > 255) return;
      ld->opcode_ = ARMIR_OP_LDRIA;
      region->replaceSrcReg(ld->src2(), down ? region->makeLiteral(uint64_t(step)) : k->reg_);
      region->appendDef(ld, b);
      armir_Oper::moveUsesTo(o, ld);
      region->deleteOper(o);
      return;
    }
    if (o->compCode_ || armir_HasSideEffects(region, o) || armir_DefinesReg(region, o, b)) return;
    for (const armir_Opnd* s = o->srcs_; s; s = s->next_)
      if (s->reg_ == b) return;
  }
}

void ExpandOper(armir_Region* region, armir_Oper* o) {
  armopt_LegaliseImmediates(region, o, nullptr);
  switch (o->opcode_) {
    case ARMIR_OP_BFI: ExpandBfi(region, o); break;
    case ARMIR_OP_MCALL: ExpandMcall(region, o); break;
    case ARMIR_OP_MEXIT:
      if (o->srcs_ && armir_IsLiteral(o->srcs_->reg_))
        armopt_MaterialiseOperand(region, o, o->srcs_, ARMIR_OP_MCTP, region->newVReg(), nullptr);
      break;
    case ARMIR_OP_VSETEL: case ARMIR_OP_VINS: CopyIfDestination(region, o, o->src1()); break;
    case ARMIR_OP_VMLA: case ARMIR_OP_VMLS: case ARMIR_OP_FMLA: case ARMIR_OP_FMLS:
      CopyIfDestination(region, o, o->src1());
      CopyIfDestination(region, o, o->src2());
      break;
    case ARMIR_OP_REP_MOVS: case ARMIR_OP_REP_STOS: ExpandRepString(region, o); break;
    default: break;
  }
  if (armir_CompCode* cc = o->compCode_) {
    // Folding the plain moves first frees N registers for the literals.
    cc->coalesceMoves();
    for (armir_Oper* c = cc->code_; c;) {
      armir_Oper* next = c->next_;
      armopt_LegaliseImmediates(region, c, cc);
      c = next;
    }
  }
}

// ---- Lazy guest-register loads --------------------------------------------------------

bool IsExitJump(uint32_t opcode) {
  switch (opcode) {
    case ARMIR_OP_MEXIT: case ARMIR_OP_BRANCH: case ARMIR_OP_CBRANCH: case ARMIR_OP_LEAVE: case ARMIR_OP_CLEAVE:
      return true;
    default:
      return false;
  }
}

// The point at the end of a node before the jumps and exits it ends with: a load placed
// before it is done on every path out of the node.
armir_Oper* BeforeExits(armir_Node* n) {
  armir_Oper* p = n->last_;
  while (p->prev_ && p->prev_ != n->first_ && IsExitJump(p->prev_->opcode_)) p = p->prev_;
  return p;
}

armir_Node* Idom(const armir_Node* n) {
  const armir_Edge* e = n->preds_[ARMIR_EDGE_DOM].head_;
  return e ? e->from_ : nullptr;
}

// Whether a comes before b in their node's code.
bool Precedes(const armir_Oper* a, const armir_Oper* b) {
  for (const armir_Oper* o = a; o; o = o->next_)
    if (o == b) return true;
  return false;
}

// The one point that dominates both: in one node the earlier; else the later point's
// dominator, or the end of the nearest node that dominates both.
armir_Oper* Combine(armir_Oper* kept, armir_Oper* p) {
  armir_Node* a = kept->node_;
  armir_Node* b = p->node_;
  if (a == b) return Precedes(kept, p) ? kept : p;
  while (a->domDepth_ > b->domDepth_) a = Idom(a);
  while (b->domDepth_ > a->domDepth_) b = Idom(b);
  while (a != b) {
    a = Idom(a);
    b = Idom(b);
  }
  if (a == kept->node_) return kept;
  if (a == p->node_) return p;
  return BeforeExits(a);
}

// Where a use of the entry definition needs the value: before its oper, or for a phi at the
// end of the predecessor the value flows in from.
armir_Oper* UsePoint(const armir_Opnd* u) {
  if (u->user_->opcode_ != ARMIR_OP_PHI) return u->user_;
  return u->inEdge_ ? BeforeExits(u->inEdge_->from_) : nullptr;
}

void PlaceGuestLoads(armir_Region* region, armir_Oper* edef, armir_Oper** points) {
  for (uint32_t n = 0; n < kGuestRegs; ++n) points[n] = nullptr;
  for (armir_Opnd* u = edef->firstUse(); u; u = edef->nextUse(u)) {
    if (!Kind(u->reg_, ARMIR_REG_QG)) continue;
    const uint32_t n = armir_RegIndex(u->reg_);
    if (n >= kGuestRegs || gZorOptGuestHostRegs[n] != -1) continue;
    armir_Oper* p = UsePoint(u);
    if (!p) continue;
    points[n] = points[n] ? Combine(points[n], p) : p;
  }
  for (uint32_t n = kGuestRegs; n-- > 0;) {
    if (!points[n]) continue;
    const armir_Reg qg = armir_MakeReg(ARMIR_REG_QG, n);
    region->regs_.makePresent(qg);
    armir_Oper* load = region->createHostLoad(kGuestSlotBase + 8 * n, qg, 8, points[n]);
    armir_Oper::moveRegUsesTo(edef, load, qg);
  }
}

void LazyGuestLoads(armir_Region* region) {
  armir_Cfg& g = region->cfg_;
  auto** points = static_cast<armir_Oper**>(mem_Alloc(kGuestRegs * sizeof(armir_Oper*)));
  for (armir_Edge* e = g.start_->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
    armir_Node* s = e->to_;
    armir_Oper* edef = s->first_ ? s->first_->next_ : nullptr;
    if (!edef || edef->opcode_ != ARMIR_OP_EDEF || !edef->hasUses()) continue;
    PlaceGuestLoads(region, edef, points);
  }
  mem_Free(points);
}

}  // namespace

armir_Oper* armopt_MaterialiseOperand(armir_Region* region, armir_Oper* oper, armir_Opnd* opnd, uint32_t opcode,
                                      armir_Reg reg, armir_CompCode* cc) {
  if (cc) {
    armir_Oper* m = region->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &opnd->reg_, 1, &reg, 1, nullptr);
    LinkIntoCompCode(cc, m, oper);
    region->replaceSrcReg(opnd, reg);
    return m;
  }
  armir_Oper* m = region->createOperN(opcode, gArmirDefaultAttrs, &opnd->reg_, 1, &reg, 1, oper);
  m->guestAddr_ = oper->guestAddr_;
  region->replaceSrcReg(opnd, reg);
  if (region->flags_ & ARMIR_REGION_DEFUSE) {
    if (armir_Oper* def = opnd->def_) armir_Region::linkUse(m->srcs_, def);
    armir_Region::linkUse(opnd, m);
  }
  return m;
}

bool armopt_LiteralNeedsRegister(const armir_Region* region, const armir_Oper* o, uint32_t pos, uint64_t c) {
  const uint32_t m = armir_FormatSrcMask(kArmirOpInfo[o->opcode_].format_, pos);
  if (m & ARMIR_IMM_ARITH12) return c > 4095 && !(c < (uint64_t(1) << 24) && (c & 0xFFF) == 0);
  if (m & ARMIR_IMM_LOGICAL) return armopt_EncodeLogicalImm(c, !(o->attrs_ & ARMIR_ATTR_T32)) < 0;
  if (m & ARMIR_IMM_MEMOFFSET) {
    const uint32_t size = 1u << ((o->attrs_ >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7);
    return !armir_MemOffsetFits(int64_t(c), size, o->opcode_);
  }
  if (m & ARMIR_IMM_U5) return c >= 32;
  // csel #1, #0 is the code generator's cset.
  if (m & ARMIR_IMM_ZERO_REG) return c != 0 && !(o->opcode_ == ARMIR_OP_CSEL && armir_IsZeroOneSelect(region, o));
  return false;
}

void armopt_LegaliseImmediates(armir_Region* region, armir_Oper* oper, armir_CompCode* cc) {
  uint32_t pos = 0;
  for (armir_Opnd* o = oper->srcs_; o; o = o->next_, ++pos) {
    if (!armir_IsLiteral(o->reg_) || o->ccUsage_) continue;
    if (!armopt_LiteralNeedsRegister(region, oper, pos, region->literalOf(o->reg_))) continue;
    armopt_MaterialiseOperand(region, oper, o, ARMIR_OP_MOV, cc ? cc->newNReg() : region->newVReg(), cc);
  }
}

void armopt_Expand(armir_Region* region) {
  armir_Cfg& g = region->cfg_;
  for (armir_Node* n = g.nodesHead_; n; n = n->next_) {
    if (!n->first_) continue;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_;) {
      FoldPostIncrement(region, o);
      armir_Oper* next = o->next_;
      ExpandOper(region, o);
      o = next;
    }
  }
  // A simple allocator takes the guest registers as the entry definitions leave them.
  if (!option_IsInTrueList("simple_ral")) {
    region->removeDeadPhis();
    g.numberNodes();
    g.computeDominators();
    LazyGuestLoads(region);
    g.releaseNumbering();
  }
  region->rebuildEntryDefs();
  region->flags_ |= ARMIR_REGION_EXPANDED;
}
