// Guest-register promotion and sinking into exit code. Both work on the links that
// armopt_RebuildDefUse builds with every exit as a user, so a value's uses name every place
// that needs it: main-path opers, exit uses where control leaves with the guest state, and
// the carriers of exits whose compensation code writes the guest registers back.
#include "optimizer/passes/armopt_movetocc.h"

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/armir_worklist.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/passes/armopt_exitlive.h"
#include "optimizer/passes/armopt_localedit.h"
#include "optimizer/passes/armopt_rename.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"

namespace {

constexpr uint32_t kFlagsArg1 = QIR_QG_FLAGS_ARG1, kFlagsArg2 = QIR_QG_FLAGS_ARG2;
constexpr uint32_t kMaxOrdinaryUses = 5, kMaxCarriers = 5;

bool LinkedArmir(const armir_Region* region) {
  constexpr uint32_t kNeeded = ARMIR_REGION_CONVERTED | ARMIR_REGION_DEFUSE;
  return (region->flags_ & kNeeded) == kNeeded;
}

bool IsLazyFlagArg(armir_Reg r) {
  return armir_RegKindOf(r) == ARMIR_REG_QG && (armir_RegIndex(r) == kFlagsArg1 || armir_RegIndex(r) == kFlagsArg2);
}

bool WritesBack(const armir_Oper* o) { return kArmirOpInfo[o->opcode_].writeback_ != 0; }

// ---- qg2vreg ------------------------------------------------------------------------------

// Whether the web of the guest-register destination may become a V register: no reader
// needs the guest register itself, and the readers are few.
bool Promotable(const armir_Oper* oper, armir_Reg reg) {
  uint32_t ordinary = 0, carriers = 0;
  for (armir_Opnd* u = oper->firstUse(); u; u = oper->nextUse(u)) {
    if (u->reg_ != reg) continue;
    const armir_Oper* user = u->user_;
    const uint32_t op = user->opcode_;
    if (op == ARMIR_OP_PHI || op == ARMIR_OP_EUSE || op == ARMIR_OP_MCALL || WritesBack(user) ||
        (op == ARMIR_OP_BFI && user->src3() == u))
      return false;
    if (u->ccUsage_ != 0) ++carriers;
    else ++ordinary;
  }
  return ordinary <= kMaxOrdinaryUses && carriers <= kMaxCarriers;
}

void PromoteGuestRegs(armopt_ExitLiveState* s) {
  armir_Region* r = s->region_;
  for (armir_Node* n = s->graph_->nodesHead_; n; n = n->next_) {
    if (!n->first_) continue;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
      const uint32_t op = o->opcode_;
      if (op == ARMIR_OP_EDEF || op == ARMIR_OP_MCALL || op == ARMIR_OP_BFI || WritesBack(o)) continue;
      for (armir_Def* d = o->dsts_; d; d = d->next_) {
        const armir_Reg reg = d->reg_;
        if (armir_RegKindOf(reg) != ARMIR_REG_QG || IsLazyFlagArg(reg) || !Promotable(o, reg)) continue;
        armopt_RecolorWeb(r, o, d, r->newVReg());
      }
    }
  }
}

// ---- move_to_cc ---------------------------------------------------------------------------

bool Sinkable(const armir_Region* r, const armir_Oper* o) {
  if (!armopt_IsSinkable(r, o)) return false;
  for (const armir_Def* d = o->dsts_; d; d = d->next_) {
    const uint32_t k = armir_RegKindOf(d->reg_);
    const bool ok = k == ARMIR_REG_V || (k == ARMIR_REG_R && d->reg_ != kArmirR31) ||
                    (k == ARMIR_REG_QG && !IsLazyFlagArg(d->reg_));
    if (!ok) return false;
  }
  return true;
}

// Whether an oper may change what a host-frame load reads: a store, a string operation, a
// runtime-context write or a macrocall (which may write the flag bytes and the guest state).
bool MayWriteFrame(const armir_Oper* o) {
  const uint32_t group = kArmirOpInfo[o->opcode_].group_;
  return (group == ARMIR_GROUP_MEMORY && !armir_IsLoad(o)) || group == ARMIR_GROUP_STRING ||
         group == ARMIR_GROUP_RTCONTEXT || o->opcode_ == ARMIR_OP_MCALL || o->opcode_ == ARMIR_OP_MFALLBACK;
}

// Whether some path from `from` to `to` passes an oper that may write the host frame; the
// walk of armir_RedefinedBetween with that question.
bool FrameWrittenBetween(const armir_Oper* from, const armir_Oper* to, uint32_t marker) {
  for (armir_Oper* o = to->prev_; o; o = o->prev_) {
    if (o == from || armir_Cfg::isMarked(o->markers_, marker)) return false;
    armir_Cfg::mark(o->markers_, marker);
    if (MayWriteFrame(o)) return true;
    if (o->opcode_ != ARMIR_OP_BEGIN) continue;
    const armir_Node* node = o->node_;
    if (!node) return false;
    for (const armir_Edge* e = node->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
      armir_Oper* start = e->oper_ ? e->oper_ : e->from_->last_;
      if (!start || start == from || armir_Cfg::isMarked(start->markers_, marker)) continue;
      armir_Cfg::mark(start->markers_, marker);
      if (MayWriteFrame(start)) return true;
      if (FrameWrittenBetween(from, start, marker)) return true;
    }
    return false;
  }
  return false;
}

uint32_t PendingUses(const armir_Region* region, const armir_Oper* oper) {
  return armopt_CountPendingUses(region, oper);
}

template <class Fn>
bool AllExits(armir_WorkNode* ring, Fn fn) {
  return armir_WorkRingAll<armir_Oper>(ring, fn);
}

// Sources still hold, at every target exit, what they held at the oper.
bool SourcesReachExits(armir_Region* r, armir_Oper* o, armir_WorkNode* exits) {
  if (!AllExits(exits, [](armir_Oper* exit) { return exit->compCode_ != nullptr; })) return false;
  if (armir_RegsRedefinedIn(r, o, exits)) return false;
  // A load copied past a store could read what the store wrote.
  if (armir_IsLoad(o)) {
    const uint32_t marker = armir_Cfg::allocMarker(&r->operMarkers_);
    const bool ok = AllExits(exits, [&](armir_Oper* exit) {
      return !MayWriteFrame(exit) && !FrameWrittenBetween(o, exit, marker);
    });
    armir_Cfg::releaseMarker(r, marker);
    if (!ok) return false;
  }
  return true;
}

void Log(const armir_Region* r, bool verbose, const char* text, const armir_Oper* o) {
  if (!verbose) return;
  qlibc_fprintf(gZorOptDumpStream, "%s", text);
  r->printOper(gZorOptDumpStream, o, false);
}

// ---- sign-extended indexes ----------------------------------------------------------------

// Whether `to` comes after `from` in their node with no oper between them writing reg.
bool HoldsUpTo(const armir_Region* r, const armir_Oper* from, const armir_Oper* to, armir_Reg reg) {
  for (const armir_Oper* o = from->next_; o; o = o->next_) {
    if (o == to) return true;
    if (o->opcode_ == ARMIR_OP_END || armir_DefinesReg(r, o, reg)) return false;
  }
  return false;
}

void Relink(armir_Region* r, armir_Opnd* u, armir_Reg reg, armir_Oper* def) {
  armir_Region::unlinkUse(u);
  r->replaceSrcReg(u, reg);
  if (def) armir_Region::linkUse(u, def);
}

// An index sign-extended from 32 bits (movslq, then accesses through it and a lea of it
// times the element size): the accesses read the 32-bit register with the extension in
// their address (ldr w, [b, w, sxtw #2]) and the lea becomes an sbfiz of it, so that the
// extended value is needed only where the region may be left with the guest register it
// writes, and the sinking below moves the extension into that exit code. Readers are taken
// in the extension's node, behind it, while the 32-bit register still holds its value.
void FoldSignExtendedIndexes(armir_Region* r) {
  for (armir_Node* n = r->cfg_.nodesHead_; n; n = n->next_) {
    if (!n->first_) continue;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
      if (o->opcode_ != ARMIR_OP_SXT || !o->dsts_ || o->dsts_->next_ || (o->attrs() & ARMIR_ATTR_T32) ||
          ((o->attrs() >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7) != 2 || o->compCode_)
        continue;
      armir_Opnd* y = o->src1();
      const armir_Reg x = o->dsts_->reg_;
      if (!y || y->next_ || armir_IsLiteral(y->reg_) || !armir_RegIn(y->reg_, kArmirGeneralKinds) ||
          y->reg_ == kArmirR31 || y->reg_ == x)
        continue;
      for (armir_Opnd* u = o->firstUse(); u;) {
        armir_Opnd* next = o->nextUse(u);
        armir_Oper* user = u->user_;
        if (u->ccUsage_ != 0 || user->node_ != n) {
          u = next;
          continue;
        }
        const bool access = (user->opcode_ == ARMIR_OP_LDR || user->opcode_ == ARMIR_OP_STR) && user->src2() == u &&
                            !(user->attrs() & (ARMIR_ATTR_HOST | ARMIR_ATTR_SXTW_INDEX));
        const armir_Opnd* k = user->src2();
        const bool lea = user->opcode_ == ARMIR_OP_LSL && user->src1() == u && user->attrs() == gArmirDefaultAttrs &&
                         k && !k->next_ && armir_IsLiteral(k->reg_) && r->literalOf(k->reg_) >= 1 &&
                         r->literalOf(k->reg_) <= 31 && user->dsts_ && !user->dsts_->next_;
        if ((access || lea) && HoldsUpTo(r, o, user, y->reg_)) {
          if (access) {
            Relink(r, u, y->reg_, y->def_);
            user->setAttrs(user->attrs() | ARMIR_ATTR_SXTW_INDEX);
          } else {
            const uint64_t shift = r->literalOf(k->reg_);
            user->opcode_ = ARMIR_OP_SBFIZ;
            Relink(r, u, y->reg_, y->def_);
            r->replaceSrcReg(user->src2(), r->makeLiteral(shift | uint64_t(32) << 8));
          }
        }
        u = next;
      }
    }
  }
}

// The exit node a node's extension may move into: its one way out of the region, a node
// that only it leads to and that ends in a leave into STOP, writing neither the extension's
// source nor its destination.
armir_Node* LeavingSuccessor(const armir_Region* r, const armir_Oper* o) {
  const armir_Cfg& g = r->cfg_;
  const armir_Node* n = o->node_;
  armir_Node* found = nullptr;
  for (const armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
    armir_Node* x = e->to_;
    if (x == g.stop_ || !x->first_ || x->guestEntry_ || x->loop_) continue;
    const armir_Edge* in = x->preds_[ARMIR_EDGE_FLOW].head_;
    const armir_Edge* out = x->succs_[ARMIR_EDGE_FLOW].head_;
    if (!in || in->predNext_ || in->from_ != n || !out || out->succNext_ || out->to_ != g.stop_) continue;
    const armir_Oper* leave = x->last_->prev_;
    if (!leave || leave->opcode_ != ARMIR_OP_LEAVE) continue;
    bool clean = true;
    for (const armir_Oper* q = x->first_->next_; q && q != leave && clean; q = q->next_)
      clean = !armir_DefinesReg(r, q, o->src1()->reg_) && !armir_DefinesReg(r, q, o->dsts_->reg_);
    if (!clean || found) return nullptr;
    found = x;
  }
  return found;
}

// An extension the folding left to the exits, where one of them is the way out of the region
// through an exit node of its own (a range check's leaving side): the uses in the node's
// compensation code take copies, and the extension itself moves into that exit node, whose
// leave and the guest state it hands on read it there. Nothing else may read it: no
// main-path oper, and at STOP only the input that comes from the exit node.
void SinkExtensionIntoExitNode(armir_Region* r, armir_Oper* o) {
  armir_Node* x = LeavingSuccessor(r, o);
  if (!x) return;
  uint32_t stopInputs = 0;
  for (armir_Opnd* u = o->firstUse(); u; u = o->nextUse(u)) {
    armir_Oper* user = u->user_;
    if (user->opcode_ == ARMIR_OP_PHI) {
      if (user->node_ != r->cfg_.stop_) return;
      ++stopInputs;
    } else if (u->ccUsage_ == 0 || !user->compCode_ ||
               (user->node_ != x && (user->node_ != o->node_ || !HoldsUpTo(r, o, user, o->src1()->reg_)))) {
      return;
    }
  }
  // The extension reaches the exit node's leave, and its source is still what it read: no
  // later oper of the node writes either register.
  if (stopInputs != 1 || !HoldsUpTo(r, o, o->node_->last_, o->src1()->reg_) ||
      !HoldsUpTo(r, o, o->node_->last_, o->dsts_->reg_))
    return;
  // The exit code in the node takes a copy; its source still holds there (checked above).
  for (armir_Opnd* u = o->firstUse(); u;) {
    armir_Oper* user = u->user_;
    if (user->opcode_ != ARMIR_OP_PHI && user->node_ == o->node_) {
      user->compCode_->sinkTree(o);
      u = o->firstUse();
      continue;
    }
    u = o->nextUse(u);
  }
  for (armir_Opnd* u = o->firstUse(); u; u = o->nextUse(u))
    if (u->user_->opcode_ != ARMIR_OP_PHI && u->user_->node_ != x) return;  // a binding sinkTree kept
  o->prev_->next_ = o->next_;
  o->next_->prev_ = o->prev_;
  armir_Oper* at = x->first_->next_;
  o->prev_ = at->prev_;
  o->next_ = at;
  at->prev_->next_ = o;
  at->prev_ = o;
  o->node_ = x;
  o->guestAddr_ = x->first_->guestAddr_;
}

void SinkExtensionsIntoExitNodes(armir_Region* r) {
  for (armir_Node* n = r->cfg_.nodesHead_; n; n = n->next_) {
    if (!n->first_) continue;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_;) {
      armir_Oper* next = o->next_;
      if (o->opcode_ == ARMIR_OP_SXT && o->dsts_ && !o->dsts_->next_ && !o->compCode_ && o->src1() &&
          !o->src1()->next_ && !armir_IsLiteral(o->src1()->reg_) && o->src1()->reg_ != o->dsts_->reg_)
        SinkExtensionIntoExitNode(r, o);
      o = next;
    }
  }
}

}  // namespace

uint32_t armopt_CountPendingUses(const armir_Region*, const armir_Oper* oper) {
  uint32_t n = 0;
  for (const armir_Opnd* s = oper->srcs_; s; s = s->next_) {
    const uint32_t k = armir_RegKindOf(s->reg_), i = armir_RegIndex(s->reg_);
    if (k == ARMIR_REG_V) {
      ++n;
    } else if (k == ARMIR_REG_QG && i < kQirGuestRegCount && gZorOptGuestHostRegs[i] < 0) {
      const bool ownCarrier = oper->compCode_ && s->ccUsage_ != 0 && oper->compCode_->regForUsage(s) == s->reg_;
      if (!ownCarrier) ++n;
    }
  }
  return n;
}

void armopt_MoveToCc(armopt_ExitLiveState* s) {
  armir_Region* r = s->region_;
  armir_Cfg* g = s->graph_;
  const bool verbose = option_IsInTrueList("movcc_v");
  for (int32_t i = 0; i < g->orderCount_; ++i) {
    armir_Node* node = g->order_[i];
    if (!node->first_) continue;
    for (armir_Oper* o = node->last_->prev_; o && o != node->first_;) {
      armir_Oper* prev = o->prev_;
      ++gZorOptStats.movcc_before_opers_num;
      armir_WorkNode* exits = nullptr;
      if (Sinkable(r, o) && armir_MarkerScope::acquire(r, o, &exits, PendingUses) && exits &&
          SourcesReachExits(r, o, exits)) {
        Log(r, verbose, "==== Delete oper: ", o);
        AllExits(exits, [&](armir_Oper* exit) {
          ++gZorOptStats.movcc_sink_num;
          Log(r, verbose, "Sink to :\n", exit);
          exit->compCode_->sinkTree(o);
          Log(r, verbose, "After sink:\n", exit);
          return true;
        });
        ++gZorOptStats.movcc_deleted_opers_num;
        r->deleteOper(o);
      }
      armir_WorkNodeFree(exits);
      o = prev;
    }
  }
}

void armopt_Qg2VregStage(armir_Region* region) {
  if (!LinkedArmir(region) || !option_IsInTrueList("qg2vreg")) return;
  armopt_ExitLiveState state;
  state.init(region);
  armopt_RebuildDefUse(&state);
  PromoteGuestRegs(&state);
  armopt_SweepDeadOpers(&state);
  state.freeLists();
}

void armopt_MoveToCcStage(armir_Region* region) {
  if (!LinkedArmir(region)) return;
  if (!option_IsInTrueList("no_sxtw_index")) FoldSignExtendedIndexes(region);
  armopt_ExitLiveState state;
  state.init(region);
  armopt_RebuildDefUse(&state);
  region->cfg_.numberNodes();
  armopt_MoveToCc(&state);
  if (!option_IsInTrueList("no_sxtw_index")) SinkExtensionsIntoExitNodes(region);
  region->cfg_.releaseNumbering();
  armopt_SweepDeadOpers(&state);
  state.freeLists();
}
