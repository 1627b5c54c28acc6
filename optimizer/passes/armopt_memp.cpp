#include "optimizer/passes/armopt_memp.h"

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/armir_worklist.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/passes/armopt_knownbits.h"
#include "optimizer/passes/armopt_memaccess.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"

namespace {

constexpr armir_Reg kGuestRsp = armir_MakeReg(ARMIR_REG_QG, 4);
constexpr armir_Reg kGuestRbp = armir_MakeReg(ARMIR_REG_QG, 5);
// A chain's accesses stay within the reach of the unscaled 9-bit offset from its first base.
constexpr int64_t kChainLow = -256, kChainHigh = 255;
// Longest chain taken: a chain this long is cut and the rest starts a chain of its own.
constexpr uint32_t kMaxChain = 64;
// Opers looked at on each side of a load pair for a store that a pair would read around.
constexpr uint32_t kForwardWindow = 10;

struct Memp {
  armir_Region* region_;
  armopt_BitsState known_;
};


bool IsLit(const armir_Opnd* o) { return o && armir_IsLiteral(o->reg_); }
int64_t LitOf(const armir_Region* r, const armir_Opnd* o) { return int64_t(r->literalOf(o->reg_)); }
uint32_t Log2Size(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7; }
int64_t SizeOf(const armir_Oper* o) { return int64_t(1) << Log2Size(o); }
bool IsStoreOpcode(uint32_t op) { return op == ARMIR_OP_STR || op == ARMIR_OP_STRDB; }
bool IsWriteback(uint32_t op) { return op == ARMIR_OP_LDRIA || op == ARMIR_OP_STRDB; }
bool Is64(const armir_Oper* o) { return !(o->attrs() & ARMIR_ATTR_T32); }
// A memory oper that writes memory, of any kind.
bool IsAnyStore(const armir_Oper* o) {
  return kArmirOpInfo[o->opcode_].group_ == ARMIR_GROUP_MEMORY && !armir_IsLoad(o);
}

void Log(const armir_Region* r, const char* name, const char* text, const armir_Oper* o) {
  if (!option_IsInTrueList(name)) return;
  qlibc_fprintf(gZorOptDumpStream, "%s", text);
  if (o) r->printOper(gZorOptDumpStream, o, false);
}

// An oper where the region may be left, by an exit or a fault: its compensation code must
// see every guest register as the guest code has it there.
bool MayLeave(const armir_Region* r, const armir_Oper* o) {
  return o->compCode_ || armir_HasSideEffects(r, o) || armir_IsExit(r, o);
}

// An oper that may look at the guest stack pointer where the code does not say so (a macrocall
// into the runtime, a call, the runtime context): a stale base must not be live across it.
// Exits that leave through their compensation code are no such oper: it puts rsp right.
bool ReadsGuestStateUnseen(const armir_Oper* o) {
  if (o->opcode_ == ARMIR_OP_LEAVE || o->opcode_ == ARMIR_OP_CLEAVE) return false;
  const uint32_t grp = kArmirOpInfo[o->opcode_].group_;
  return !(grp <= ARMIR_GROUP_MEMORY || grp == ARMIR_GROUP_GUESTFLAGS || grp == ARMIR_GROUP_FP ||
           grp == ARMIR_GROUP_SIMD);
}

bool AnyUnseenReaderBetween(const armir_Oper* from, const armir_Oper* to) {
  for (const armir_Oper* o = from->next_; o && o != to; o = o->next_)
    if (ReadsGuestStateUnseen(o)) return true;
  return false;
}

// ---- Phase 1: known bits, with the stack pointer's position modulo 16 ---------------------

// The first oper of the node learns that guest rsp is `low` modulo 16 there.
void SeedNode(Memp* m, armir_Node* n, uint64_t low) {
  if (!n->first_ || n->first_->next_ == n->last_ || !n->first_->next_) return;
  armir_Oper* o = n->first_->next_;
  armopt_BitKnown* rec = m->known_.ensureRecord(o);
  rec->res_ = {~low & 0xF, low & 0xF, 0};
  rec->dstIndex_ = armopt_DestPos(o, kGuestRsp);
}

bool PushesRbp(const armir_Node* n) {
  for (const armir_Oper* o = n->first_; o && o != n->last_; o = o->next_) {
    if (o->opcode_ != ARMIR_OP_STRDB) continue;
    const armir_Opnd* base = o->src1();
    const armir_Opnd* value = o->src3();
    if (base && value && base->reg_ == kGuestRsp && value->reg_ == kGuestRbp) return true;
  }
  return false;
}

void ForwardPhi(Memp* m, armir_Oper* phi) { armopt_BitsForwardPhi(&m->known_, phi); }

void KnownBits(Memp* m) {
  armir_Region* r = m->region_;
  armir_Cfg& g = r->cfg_;
  // The function entry: the node of the lowest guest address. Entered by a call it has rsp at
  // 8 modulo 16, which only a push of rbp makes likely enough to rely on.
  armir_Node* entry = nullptr;
  uint64_t lowest = ~uint64_t(0);
  for (armir_Node* n = g.nodesHead_; n; n = n->next_) {
    if (!n->first_ || n->first_->guestAddr_ == ~uint64_t(0)) continue;
    if (n->first_->guestAddr_ < lowest) lowest = n->first_->guestAddr_, entry = n;
  }
  armir_Node* seeded = nullptr;
  if (entry && entry->guestEntry_ && PushesRbp(entry)) {
    SeedNode(m, entry, 8);
    seeded = entry;
  }
  // A call's return point: rsp is back where it was before the call, 16-byte aligned.
  for (armir_Edge* e = g.start_->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
    armir_Node* n = e->to_;
    if (n != seeded && n->preds_[ARMIR_EDGE_CALLRET].head_) SeedNode(m, n, 0);
  }
  // Before a call or a return rsp is aligned too; the pushes and pops before it say where
  // their bases stood.
  for (armir_Edge* e = g.stop_->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
    armir_Node* n = e->from_;
    for (armir_Oper* o = n->last_; o && o != n->first_; o = o->prev_) {
      if (o->opcode_ == ARMIR_OP_PUTRC2 || o->opcode_ == ARMIR_OP_GETRC_RET) {
        armir_MemDepAnalysis(r, &m->known_, o);
        break;
      }
    }
  }
  g.numberNodes();
  for (int32_t i = g.orderCount_ - 1; i >= 0; --i) {
    armir_Node* n = g.order_[i];
    for (armir_Oper* p = n->phis_; p; p = p->next_) ForwardPhi(m, p);
    if (!n->first_) continue;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
      m->known_.ensureRecord(o);
      armopt_BitsInitOperands(&m->known_, o);
      armopt_BitsForward(&m->known_, o);
    }
  }
  g.releaseNumbering();
}

// ---- Phase 2: pairs -------------------------------------------------------------------------

bool Qualifies(const armir_Oper* p) {
  if (p->opcode_ != ARMIR_OP_LDR && p->opcode_ != ARMIR_OP_LDRIA && p->opcode_ != ARMIR_OP_STR &&
      p->opcode_ != ARMIR_OP_STRDB)
    return false;
  const armir_OperAttrs a = p->attrs();
  if (!(a & ARMIR_ATTR_HAS_MEMSIZE) || (a & (ARMIR_ATTR_HOST | ARMIR_ATTR_S))) return false;
  const uint32_t l = Log2Size(p);
  if (l != 2 && l != 3) return false;
  // A write-back load whose loaded value is its own base leaves the base undefined as a pair.
  if (p->opcode_ == ARMIR_OP_LDRIA && p->dsts_ && p->dsts_->next_ && p->dsts_->reg_ == p->dsts_->next_->reg_)
    return false;
  return p->src1() && !IsLit(p->src1()) && IsLit(p->src2());
}

enum TestResult { kPass, kFailA, kFailB };

struct PairPlan {
  const armir_Oper* lower_;
  const armir_Oper* upper_;
  int64_t offset_;
};

bool WritesAnySrc(const armir_Region* r, const armir_Oper* writer, const armir_Oper* reader, bool liveOuts) {
  for (const armir_Opnd* s = reader->srcs_; s; s = s->next_) {
    if (!liveOuts && s->ccUsage_ != 0) break;
    if (!armir_IsLiteral(s->reg_) && armir_DefinesReg(r, writer, s->reg_)) return true;
  }
  return false;
}

// The opers between q and p allow p to move up to q.
bool MayMoveAcross(const armir_Region* r, const armir_Oper* q, const armir_Oper* p, bool storePair) {
  for (const armir_Oper* x = p->prev_; x && x != q; x = x->prev_) {
    if (storePair ? kArmirOpInfo[x->opcode_].group_ == ARMIR_GROUP_MEMORY : IsAnyStore(x)) return false;
    const uint32_t grp = kArmirOpInfo[x->opcode_].group_;
    if (grp > ARMIR_GROUP_MEMORY && grp != ARMIR_GROUP_FP && grp != ARMIR_GROUP_SIMD) return false;
    if (x->compCode_) {
      for (const armir_Def* d = p->dsts_; d; d = d->next_)
        if (armir_RegKindOf(d->reg_) == ARMIR_REG_QG &&
            !((x->compCode_->qgWritten_ >> armir_RegIndex(d->reg_)) & 1))
          return false;
    }
    if (WritesAnySrc(r, x, p, false) || WritesAnySrc(r, p, x, true)) return false;
    for (const armir_Def* d = p->dsts_; d; d = d->next_)
      if (armir_DefinesReg(r, x, d->reg_)) return false;
  }
  return true;
}

// A store near a load pair that the pair would read only partly: the store-to-load forwarding
// the two loads would each get is lost.
bool StoreForwardingHazard(const armir_Region* r, const armir_Oper* q, const armir_Oper* p) {
  const armir_Node* n = q->node_;
  auto bad = [&](const armir_Oper* s) {
    if (!IsAnyStore(s)) return false;
    const int c1 = armopt_MempCompareAccesses(r, q, s), c2 = armopt_MempCompareAccesses(r, p, s);
    if (c1 == ARMOPT_ACCESS_SAME || c1 == ARMOPT_ACCESS_OVERLAP || c2 == ARMOPT_ACCESS_SAME ||
        c2 == ARMOPT_ACCESS_OVERLAP)
      return true;
    return (c1 == ARMOPT_ACCESS_B_CONTAINS_A && c2 == ARMOPT_ACCESS_DISJOINT) ||
           (c1 == ARMOPT_ACCESS_DISJOINT && c2 == ARMOPT_ACCESS_B_CONTAINS_A);
  };
  uint32_t k = 0;
  for (const armir_Oper* s = q->prev_; s && s != n->first_ && k < kForwardWindow; s = s->prev_, ++k)
    if (bad(s)) return true;
  if (n->loop_) {
    k = 0;
    for (const armir_Oper* s = q->next_; s && s != n->last_ && k < kForwardWindow; s = s->next_, ++k)
      if (bad(s)) return true;
  }
  return false;
}

TestResult TestPair(Memp* m, const armir_Oper* q, const armir_Oper* p, PairPlan* plan) {
  const armir_Region* r = m->region_;
  const int64_t size = SizeOf(p);
  if (SizeOf(q) != size || ((q->attrs() | p->attrs()) & ARMIR_ATTR_HOST)) return kFailA;
  const armir_Opnd* qb = q->src1();
  const armir_Opnd* pb = p->src1();
  if (qb->reg_ != pb->reg_ || !armir_IsTrackedReg(qb->reg_)) return kFailA;
  const bool writeback = IsWriteback(p->opcode_);
  if (writeback ? pb->def_ != q : (qb->def_ != pb->def_ || !qb->def_)) return kFailA;
  if (!IsLit(q->src2()) || !IsLit(p->src2())) return kFailA;
  const int64_t qo = LitOf(r, q->src2()), po = LitOf(r, p->src2());
  if (writeback) {
    // Each moves the base by its own size; a push goes below the one before it.
    if (qo != size || po != size) return kFailA;
    plan->offset_ = qo + po;
    const bool pushes = p->opcode_ == ARMIR_OP_STRDB;
    plan->lower_ = pushes ? p : q;
    plan->upper_ = pushes ? q : p;
  } else if (po == qo + size) {
    *plan = {q, p, qo};
  } else if (qo == po + size) {
    *plan = {p, q, po};
  } else {
    return kFailA;
  }
  if (!armir_MemOffsetFits(plan->offset_, uint32_t(size), p->opcode_ + 4)) return kFailA;
  const bool load = !IsStoreOpcode(p->opcode_);
  if (load) {
    const armir_Reg qv = q->dsts_->reg_;
    if (qv == pb->reg_ || (p->dsts_ && qv == p->dsts_->reg_)) return kFailB;
  }
  if (p->opcode_ == ARMIR_OP_STRDB) {
    const armir_Opnd* value = p->src3();
    if (!value || (q->dsts_ && q->dsts_->reg_ == value->reg_)) return kFailB;
  }
  if (!MayMoveAcross(r, q, p, !load)) return kFailB;
  if (load) {
    // The pair's span must not cross a 16-byte line: proven for 8-byte halves, not refuted for
    // 4-byte ones.
    const armopt_BitKnown* k = m->known_.recordOf(plan->lower_);
    armopt_Bits base = k ? k->src_[0] : kArmoptNothingKnown;
    armopt_Bits off = k ? k->src_[1] : kArmoptNothingKnown;
    if (writeback) off = armopt_BitsOfConstant(0);
    const int crosses = armir_ConditionImplies(base.z_ & 0xF, base.o_ & 0xF, off.z_ & 0xF, off.o_ & 0xF,
                                               size == 8 ? 8 : 12);
    if (size == 8 ? crosses != -1 : crosses == 1) return kFailA;
    if (!writeback && StoreForwardingHazard(r, q, p)) return kFailB;
  }
  return kPass;
}

void MovePairLiveOuts(armir_Region* r, const armir_Oper* from, armir_Oper* to) {
  const armir_Opnd* s = from->srcs_;
  while (s && s->ccUsage_ == 0) s = s->next_;
  for (; s; s = s->next_) {
    armir_Opnd* c = r->appendSrc(to, s->reg_);
    c->ccUsage_ = s->ccUsage_;
    if (s->def_) armir_Region::linkUse(c, s->def_);
  }
}

void FormPair(Memp* m, armir_Oper* q, armir_Oper* p, const PairPlan& plan) {
  armir_Region* r = m->region_;
  Log(r, "memp_v", "==== Convert opers:\n", q);
  Log(r, "memp_v", "", p);
  const uint32_t opcode = q->opcode_ + 4;
  const armir_OperAttrs attrs =
      gArmirDefaultAttrs | ARMIR_ATTR_HAS_MEMSIZE | (armir_OperAttrs(Log2Size(q)) << ARMIR_ATTR_MEMSIZE_SHIFT);
  armir_Reg srcs[4] = {q->src1()->reg_, r->makeLiteral(uint64_t(plan.offset_)), 0, 0};
  armir_Oper* defs[4] = {q->src1()->def_, nullptr, nullptr, nullptr};
  armir_Reg dsts[3];
  uint32_t nSrcs = 2, nDsts = 0;
  if (IsStoreOpcode(q->opcode_)) {
    defs[2] = plan.lower_->src3()->def_, srcs[2] = plan.lower_->src3()->reg_;
    defs[3] = plan.upper_->src3()->def_, srcs[3] = plan.upper_->src3()->reg_;
    nSrcs = 4;
    if (q->opcode_ == ARMIR_OP_STRDB) dsts[nDsts++] = p->dsts_->reg_;
  } else {
    dsts[nDsts++] = plan.lower_->dsts_->reg_;
    dsts[nDsts++] = plan.upper_->dsts_->reg_;
    if (q->opcode_ == ARMIR_OP_LDRIA) dsts[nDsts++] = p->dsts_->next_->reg_;
  }
  armir_Oper* pair = r->createOperN(opcode, attrs, srcs, nSrcs, dsts, nDsts, q);
  uint32_t i = 0;
  for (armir_Opnd* s = pair->srcs_; s; s = s->next_, ++i)
    if (defs[i]) armir_Region::linkUse(s, defs[i]);
  pair->guestAddr_ = q->guestAddr_;
  MovePairLiveOuts(r, q, pair);
  pair->compCode_ = q->compCode_;
  if (pair->compCode_) pair->compCode_->exit_ = pair;
  q->compCode_ = nullptr;
  armir_Oper::moveUsesTo(q, pair);
  armir_Oper::moveUsesTo(p, pair);
  switch (q->opcode_) {
    case ARMIR_OP_LDR: ++gZorOptStats.memp_ldr; break;
    case ARMIR_OP_STR: ++gZorOptStats.memp_str; break;
    case ARMIR_OP_LDRIA: ++gZorOptStats.memp_ldria; break;
    default: ++gZorOptStats.memp_strdb; break;
  }
  r->deleteOper(q);
  if (p->compCode_) r->deleteCompCode(p);
  r->deleteOper(p);
  Log(r, "memp_v", "     To oper:\n", pair);
}

void Unlink(armir_WorkNode** ring, armir_WorkNode* w) {
  if (w->next_ == w) {
    *ring = nullptr;
  } else {
    if (*ring == w) *ring = w->next_;
    w->prev_->next_ = w->next_;
    w->next_->prev_ = w->prev_;
    w->next_ = w->prev_ = w;
  }
  armir_WorkNodeFree(w);
}

void PairNode(Memp* m, armir_Node* n) {
  armir_WorkNode* cands = nullptr;  // the most recently added first
  for (armir_Oper* p = n->first_->next_; p && p != n->last_;) {
    armir_Oper* next = p->next_;
    if (!Qualifies(p)) {
      p = next;
      continue;
    }
    const bool pStore = IsStoreOpcode(p->opcode_);
    bool formed = false;
    if (armir_WorkNode* w = cands) {
      do {
        armir_Oper* q = static_cast<armir_Oper*>(w->payload_);
        const bool qStore = IsStoreOpcode(q->opcode_);
        if (q->opcode_ != p->opcode_) {
          if (qStore) break;
          w = w->next_;
          continue;
        }
        PairPlan plan;
        const TestResult t = TestPair(m, q, p, &plan);
        if (t == kPass) {
          Unlink(&cands, w);
          FormPair(m, q, p, plan);
          formed = true;
          break;
        }
        if (t == kFailB || pStore) break;
        w = w->next_;
      } while (w != cands && cands);
    }
    if (!formed) {
      armir_WorkNode* node = armir_WorkListInsert(p, cands ? cands->prev_ : nullptr);
      cands = node;
    }
    p = next;
  }
  armir_WorkNodeFree(cands);
}

// ---- Phase 3: write-back chains ------------------------------------------------------------

// The single ordinary reader of r among the readers of o's results; the compensation code's
// bindings do not count. Null when there is none or more than one.
armir_Opnd* SoleReader(armir_Oper* o, armir_Reg r) {
  armir_Opnd* found = nullptr;
  for (armir_Opnd* u = o->firstUse(); u; u = o->nextUse(u)) {
    if (u->reg_ != r || u->ccUsage_ != 0) continue;
    if (found) return nullptr;
    found = u;
  }
  return found;
}

struct Chain {
  armir_Oper* members_[kMaxChain];
  armopt_AccessClass cls_[kMaxChain];
  uint32_t count_;
  int64_t total_;
};

bool WritesBackOnly(const armir_Oper* o, const armopt_AccessClass& c, armir_Reg r) {
  // A pop into the base register itself: the loaded value is what the base becomes.
  return !(c.kind_ >= 2 && o->dsts_ && o->dsts_->reg_ == r);
}

// Every rewritten access, starting from adjustment a, has an offset its plain form encodes.
bool OffsetsFit(const Chain& ch, int64_t a) {
  for (uint32_t i = 0; i < ch.count_; ++i) {
    const armir_Oper* o = ch.members_[i];
    if (!armir_MemOffsetFits(a + ch.cls_[i].offset_, uint32_t(SizeOf(o)), ch.cls_[i].plainOpcode_)) return false;
    a += ch.cls_[i].change_;
  }
  return true;
}

void BuildChain(Memp* m, armir_Oper* x, const armopt_AccessClass& cx, Chain* ch) {
  const armir_Reg r = x->src1()->reg_;
  ch->members_[0] = x;
  ch->cls_[0] = cx;
  ch->count_ = 1;
  int64_t acc = cx.change_;
  armir_Oper* cur = x;
  while (ch->count_ < kMaxChain) {
    armir_Opnd* u = SoleReader(cur, r);
    if (!u) break;
    armir_Oper* user = u->user_;
    armopt_AccessClass cu;
    if (!user || user->node_ != x->node_ || user->opcode_ == ARMIR_OP_PHI) break;
    if (!armopt_MempClassifyAccess(m->region_, user, &cu) || user->src1() != u) break;
    if (!WritesBackOnly(user, cu, r) || AnyUnseenReaderBetween(cur, user)) break;
    const int64_t at = acc + cu.offset_;
    if (at < kChainLow || at > kChainHigh) break;
    if (!armir_MemOffsetFits(at, uint32_t(SizeOf(user)), cu.plainOpcode_)) break;
    ch->members_[ch->count_] = user;
    ch->cls_[ch->count_++] = cu;
    acc += cu.change_;
    cur = user;
  }
  ch->total_ = acc;
}

bool IsAddSubLiteral(const armir_Oper* o) {
  return (o->opcode_ == ARMIR_OP_ADD || o->opcode_ == ARMIR_OP_SUB) && Is64(o) && !(o->attrs() & ARMIR_ATTR_SHIFTED) &&
         o->src1() && !IsLit(o->src1()) && IsLit(o->src2()) && !o->src3() && o->dsts_ && !o->dsts_->next_;
}

bool Precedes(const armir_Oper* a, const armir_Oper* b) {
  for (const armir_Oper* o = a; o; o = o->next_)
    if (o == b) return true;
  return false;
}

// The add or sub that made the chain's first base, when it can make the base after the chain
// instead: its readers are the chain, exit bindings, or 64-bit moves elsewhere.
bool CanFoldIntoDef(const armir_Oper* d, const armir_Oper* x, const Chain& ch) {
  if (!d || d->node_ != x->node_ || !IsAddSubLiteral(d) || !Precedes(d, x)) return false;
  const armir_Reg r = x->src1()->reg_;
  if (d->dsts_->reg_ != r) return false;
  for (armir_Opnd* u = d->firstUse(); u; u = d->nextUse(u)) {
    if (u == x->src1() || u->ccUsage_ != 0) continue;
    const armir_Oper* user = u->user_;
    if (!user || user->opcode_ != ARMIR_OP_MOV || !Is64(user) || !user->dsts_ || user->dsts_->reg_ == r ||
        user->node_ != x->node_ || !Precedes(d, user) || !Precedes(user, x))
      return false;
  }
  return !AnyUnseenReaderBetween(d, x) && OffsetsFit(ch, -ch.total_);
}

void FoldIntoDef(Memp* m, armir_Oper* d, armir_Oper* x, const Chain& ch) {
  armir_Region* r = m->region_;
  const armir_Reg reg = x->src1()->reg_;
  const int64_t total = ch.total_;
  armopt_MempAdjustOffset(r, d, total);
  for (armir_Oper* o = d->next_; o && o != x;) {
    armir_Oper* next = o->next_;
    if (MayLeave(r, o)) armopt_MempAppendToCc(r, o, reg, d, -total);
    if (o->opcode_ == ARMIR_OP_MOV && o->src1() && o->src1()->def_ == d && o->src1()->reg_ == reg) {
      Log(r, "noidx_v", "Change oper: ", o);
      armir_Oper* add = armopt_MempCreateAdd(r, d, reg, o->dsts_->reg_, -total, o);
      add->guestAddr_ = o->guestAddr_;
      armir_Oper::moveUsesTo(o, add);
      r->deleteOper(o);
      Log(r, "noidx_v", "To oper    : ", add);
    }
    o = next;
  }
}

// The add or sub of r into r right after the chain that its change can fold into.
armir_Oper* FoldAfter(const armir_Oper* last, armir_Reg r) {
  armir_Opnd* u = SoleReader(const_cast<armir_Oper*>(last), r);
  if (!u || !u->user_) return nullptr;
  armir_Oper* a = u->user_;
  if (a->node_ != last->node_ || a->opcode_ == ARMIR_OP_PHI || !IsAddSubLiteral(a)) return nullptr;
  if (a->src1() != u || a->dsts_->reg_ != r || AnyUnseenReaderBetween(last, a)) return nullptr;
  return a;
}

// Drops the destination at the 1-based position.
void RemoveDst(armir_Region* r, armir_Oper* o, uint32_t pos) {
  armir_Def** link = &o->dsts_;
  for (uint32_t i = 1; *link && i < pos; ++i) link = &(*link)->next_;
  armir_Def* d = *link;
  if (!d) return;
  *link = d->next_;
  d->next_ = nullptr;
  // freeDsts gives back a whole list: hand it the one destination as a list of its own.
  armir_Def* rest = o->dsts_;
  o->dsts_ = d;
  r->freeDsts(o);
  o->dsts_ = rest;
}

void RewriteChain(Memp* m, Chain* ch) {
  armir_Region* r = m->region_;
  armir_Oper* x = ch->members_[0];
  armir_Oper* last = ch->members_[ch->count_ - 1];
  const armir_Reg reg = x->src1()->reg_;
  armir_Oper* d = x->src1()->def_;
  int64_t a = 0;
  if (ch->total_ != 0) {
    if (CanFoldIntoDef(d, x, *ch)) {
      FoldIntoDef(m, d, x, *ch);
      a = -ch->total_;
    } else if (armir_Oper* after = FoldAfter(last, reg)) {
      for (armir_Oper* o = last->next_; o && o != after; o = o->next_)
        if (MayLeave(r, o)) armopt_MempAppendToCc(r, o, reg, d, ch->total_);
      armopt_MempAdjustOffset(r, after, ch->total_);
    } else {
      armir_Oper* add = armopt_MempCreateAdd(r, nullptr, reg, reg, ch->total_, last->next_);
      add->guestAddr_ = last->guestAddr_;
      armir_Oper::moveRegUsesTo(last, add, reg);
      armir_Region::linkUse(add->src1(), last);
    }
  }
  uint32_t k = 0;
  for (armir_Oper* o = x; k < ch->count_; o = o->next_) {
    if (a != 0 && MayLeave(r, o)) armopt_MempAppendToCc(r, o, reg, d, a);
    if (o != ch->members_[k]) continue;
    const armopt_AccessClass& c = ch->cls_[k++];
    Log(r, "noidx_v", "Change oper: ", o);
    o->opcode_ = c.plainOpcode_;
    armir_Oper::moveRegUsesTo(o, d, reg);
    RemoveDst(r, o, c.kind_);
    r->replaceSrcReg(o->src2(), r->makeLiteral(uint64_t(a + c.offset_)));
    Log(r, "noidx_v", "To oper    : ", o);
    a += c.change_;
  }
}

void NoidxNode(Memp* m, armir_Node* n) {
  Chain ch;
  for (armir_Oper* x = n->first_->next_; x && x != n->last_; x = x->next_) {
    armopt_AccessClass cx;
    if (!armopt_MempClassifyAccess(m->region_, x, &cx) || !x->src1() || IsLit(x->src1())) continue;
    if (!x->src1()->def_ || !WritesBackOnly(x, cx, x->src1()->reg_)) continue;
    if (!armir_MemOffsetFits(cx.offset_, uint32_t(SizeOf(x)), cx.plainOpcode_)) continue;
    BuildChain(m, x, cx, &ch);
    if (ch.count_ < 2) continue;
    RewriteChain(m, &ch);
  }
}

}  // namespace

void armopt_Memp(armir_Region* region) {
  constexpr uint32_t kNeeded = ARMIR_REGION_CONVERTED | ARMIR_REGION_DEFUSE;
  if ((region->flags_ & kNeeded) != kNeeded) return;
  armopt_MemRecordPool pool;
  pool.init(0x1010);
  Memp m;
  m.region_ = region;
  m.known_ = {region, armir_Cfg::allocMarker(&region->operMarkers_),
              armir_Cfg::allocTmpAttr(&region->operAttrFree_), &pool};
  KnownBits(&m);
  for (armir_Node* n = region->cfg_.nodesHead_; n; n = n->next_)
    if (n->first_ && n != region->cfg_.start_ && n != region->cfg_.stop_) PairNode(&m, n);
  for (armir_Node* n = region->cfg_.nodesHead_; n; n = n->next_)
    if (n->first_ && n != region->cfg_.start_ && n != region->cfg_.stop_) NoidxNode(&m, n);
  armir_Cfg::releaseMarker(region, m.known_.marker_);
  region->operAttrFree_ |= 1u << m.known_.attr_;
  pool.release();
}
