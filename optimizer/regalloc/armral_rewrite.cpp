// The node rewrite. Positions are the oper numbers the live ranges gave each node's code;
// every load and store the rewrite creates carries the position of the oper it serves, so
// the walk passes over it.
#include "optimizer/regalloc/armral_rewrite.h"

#include "ir/msem_macrocall_desc.h"
#include "mapper/qbarm_regcache.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/mem_alloc.h"
#include "optimizer/regalloc/armral_ranges.h"
#include "qlibc/qlibc_string.h"

namespace {

constexpr int32_t kNever = 0x7FFFFFFF;
constexpr uint32_t kGrowStep = 32;

constexpr armir_Reg HostReg(uint32_t n) { return armir_MakeReg(ARMIR_REG_R, n); }
constexpr uint32_t Bit(int32_t n) { return uint32_t(1) << n; }

int32_t LowestBit(uint32_t mask) { return mask ? __builtin_ctz(mask) : -1; }

int32_t PosOf(const armral_Allocator* al, const armir_Oper* o) { return int32_t(o->tmpAttrs_[al->posAttr_]); }

// The guest register a VQG range stands for, -1 for every other range.
int32_t GuestOf(const armral_Allocator* al, const armral_LiveRange* r) {
  if (armir_RegKindOf(r->reg_) != ARMIR_REG_VQG) return -1;
  uint32_t g = 0;
  if (!al->guestBindings_.get(armir_RegIndex(r->reg_), &g) || g >= kArmralGuestRegs)
    armir_GiveUpRegion("ral: VQG register without a guest register");
  return int32_t(g);
}

// A spill slot's frame offset; slot -1 is the overflow word just below slot 0.
uint32_t SlotOffset(int32_t k) { return k < 0 ? kArmralOverflowWord : kArmralSpillSlotBase + 8 * uint32_t(k); }
static_assert(kArmralOverflowWord + 8 == kArmralSpillSlotBase);

bool IsHostOwn(const armral_LiveRange* r) { return armir_RegKindOf(r->reg_) == ARMIR_REG_R; }

// Guest registers 24-31 are not written back after every definition; a value of theirs is
// stored only when it leaves its register.
bool IsWrittenThrough(int32_t guest) { return guest >= 0 && (guest < 24 || guest > 31); }

uint32_t& UsesLeft(armral_Allocator* al, armral_LiveRange* r) {
  return r->globalIndex_ >= 0 ? r->nodeUses_[al->curNodeNo_] : r->useCount_;
}
uint32_t& DefsLeft(armral_Allocator* al, armral_LiveRange* r) {
  return r->globalIndex_ >= 0 ? r->nodeDefs_[al->curNodeNo_] : r->defCount_;
}

// The first occurrence in this node at or after position `from`, kNever when none.
int32_t NextAt(const armral_Allocator* al, const armral_OccList& list, int32_t from) {
  for (const armral_Occurrence* o = list.head_; o; o = o->next_)
    if (o->oper_->node_ == al->curNode_ && PosOf(al, o->oper_) >= from) return PosOf(al, o->oper_);
  return kNever;
}
// The last occurrence in this node at or after position `from`, -1 when none.
int32_t LastFrom(const armral_Allocator* al, const armral_OccList& list, int32_t from) {
  int32_t last = -1;
  for (const armral_Occurrence* o = list.head_; o; o = o->next_)
    if (o->oper_->node_ == al->curNode_ && PosOf(al, o->oper_) >= from) last = PosOf(al, o->oper_);
  return last;
}

bool UsedAt(const armral_Allocator* al, const armral_LiveRange* r, const armir_Oper* oper) {
  for (const armral_Occurrence* o = r->uses_.head_; o; o = o->next_)
    if (o->oper_ == oper) return true;
  (void)al;
  return false;
}

bool LiveOut(const armral_Allocator* al, const armral_LiveRange* r) {
  if (r->globalIndex_ < 0) return false;
  for (const armir_Edge* e = al->curNode_->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
    if (const armir_Bitset* s = al->liveSet(e); s && s->test(r->globalIndex_)) return true;
  return false;
}

armral_NodeInfo* CurInfo(const armral_Allocator* al) { return al->info(al->curNode_); }

armral_LiveRange* HostRange(const armral_Allocator* al, uint32_t i) { return al->rangeOf(HostReg(i)); }

template <class T>
void Grow(T** array, uint32_t count, uint32_t* cap) {
  if (count < *cap) return;
  auto* grown = static_cast<T*>(mem_Alloc(uint32_t(sizeof(T)) * (*cap + kGrowStep)));
  if (*array) {
    qlibc_memcpy(grown, *array, sizeof(T) * count);
    mem_Free(*array);
  }
  *array = grown;
  *cap += kGrowStep;
}

void Stamp(armral_Allocator* al, armir_Oper* o, const armir_Oper* at) {
  o->tmpAttrs_[al->posAttr_] = uint64_t(int64_t(al->curPos_));
  o->tmpAttrs_[al->vecAttr_] = 0;
  if (at) o->guestAddr_ = at->guestAddr_;
  ++gZorOptStats.armral_spillfill;
}

// The macrocall an mcall oper calls: its literal first source, or the literal moved into it.
const msem_MacrocallDesc* McallDescOf(const armir_Region* region, const armir_Oper* o) {
  const armir_Opnd* s = o->srcs_;
  if (!s) return nullptr;
  uint64_t n;
  if (armir_IsLiteral(s->reg_)) n = region->literalOf(s->reg_);
  else if (s->def_ && s->def_->srcs_ && armir_IsLiteral(s->def_->srcs_->reg_)) n = region->literalOf(s->def_->srcs_->reg_);
  else return nullptr;
  return n < uint64_t(kMsemMacrocallCount) ? &kMacrocallDescs[n] : nullptr;
}

bool IsBranchLike(uint32_t opcode) {
  return opcode == ARMIR_OP_BRANCH || opcode == ARMIR_OP_CBRANCH || opcode == ARMIR_OP_LEAVE ||
         opcode == ARMIR_OP_CLEAVE;
}

// Opers whose results are written while their sources are still read: no result may take a
// source's register.
bool IsEarlyClobber(uint32_t opcode) {
  switch (opcode) {
    case ARMIR_OP_PUTRC: case ARMIR_OP_PUTRC2: case ARMIR_OP_GETRC: case ARMIR_OP_GETRC_RET:
    case ARMIR_OP_GETDJC: case ARMIR_OP_GETDCC: case ARMIR_OP_GDCC_ADDR: case ARMIR_OP_VPI:
    case ARMIR_OP_REP_MOVS: case ARMIR_OP_REP_STOS: case ARMIR_OP_JTABLE:
      return true;
    default:
      return false;
  }
}

// Where a range pushed out of its register gets it back: the first branch or leave at or
// after this point of the node, or the node's end.
int32_t ReloadPoint(const armral_Allocator* al, const armir_Oper* at) {
  for (const armir_Oper* o = at; o && o != al->curNode_->last_; o = o->next_)
    if (IsBranchLike(o->opcode_)) return PosOf(al, o);
  return kNever;
}

bool PendingReloadTo(const armral_Allocator* al, const armral_LiveRange* p, uint32_t i) {
  const armir_HashEntry* e = al->deferredIndex_.find(uint64_t(reinterpret_cast<uintptr_t>(p)));
  return e && al->deferred_[e->value_].reg_ == int32_t(i);
}

// Whether a range other than r will need register i later in this node and r's use of it
// would be in the way: the host register's own range at a later definition, the range that
// holds i when the node is left, and every global with register i that occurs here.
bool HasClaimant(armral_Allocator* al, uint32_t i, const armral_LiveRange* r, bool* usable) {
  bool any = false;
  *usable = true;
  auto consider = [&](const armral_LiveRange* p) {
    if (!p || p == r) return;
    if (PendingReloadTo(al, p, i)) {
      // Loaded back into i where the node is left: r must be done by then.
      any = true;
      const int32_t lastUse = LastFrom(al, r->uses_, al->curPos_);
      const int32_t lastDef = LastFrom(al, r->defs_, al->curPos_);
      const int32_t last = lastUse > lastDef ? lastUse : lastDef;
      if ((last < 0 ? al->curPos_ : last) >= ReloadPoint(al, al->curOper_)) *usable = false;
      return;
    }
    // Pushed out for good, or holding another register by now: no claim on i.
    if (p->state_ != ARMRAL_GLOBAL_REG || p->hostReg_ != int32_t(i)) return;
    const bool later = NextAt(al, p->defs_, al->curPos_) != kNever || NextAt(al, p->uses_, al->curPos_) != kNever;
    if (!later && !LiveOut(al, p)) return;
    any = true;
    if (!armral_NextHolderConflict(al, r, p)) *usable = false;
  };
  armral_LiveRange* own = HostRange(al, i);
  if (own && NextAt(al, own->defs_, al->curPos_) != kNever) consider(own);
  consider(CurInfo(al)->exitHolder_[i]);
  for (uint32_t k = al->claimantStart_[i]; k < al->claimantStart_[i + 1]; ++k) consider(al->nodeClaimants_[k]);
  return any;
}

int32_t RegClass(const armral_Allocator* al, uint32_t i, const armral_LiveRange* r) {
  if (!((al->deferredMask_ | al->guestCacheMask_) & Bit(int32_t(i)))) return 0;
  if (r->preferred_ == int32_t(i)) return 0;
  const int32_t g = armir_RegKindOf(r->reg_) == ARMIR_REG_VQG ? GuestOf(al, r) : -1;
  if (g >= 0 && al->guestCache_[g] == int32_t(i)) return 0;
  return 2;
}

void AddDeferred(armral_Allocator* al, armral_LiveRange* r, int32_t reg) {
  const uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(r));
  if (armir_HashEntry* e = al->deferredIndex_.find(key)) {
    al->deferred_[e->value_].reg_ = reg;
    return;
  }
  Grow(&al->deferred_, al->deferredCount_, &al->deferredCap_);
  al->deferred_[al->deferredCount_] = {r, reg, 0};
  al->deferredIndex_.put(key, al->deferredCount_++);
}

// Pushes the holder of register i out before the oper: stored when its value is not kept
// elsewhere, its register taken away; a global with a register of its own comes back to it
// where the node is left.
void Evict(armral_Allocator* al, uint32_t i, armir_Oper* before) {
  armral_LiveRange* v = al->hostRegs_[i].holder_;
  if (!v) return;
  const int32_t g = GuestOf(al, v);
  if (armir_RegKindOf(v->reg_) == ARMIR_REG_V || (g >= 0 && !IsWrittenThrough(g))) armral_InsertSpill(al, v, before);
  al->hostRegs_[i].holder_ = nullptr;
  const int32_t had = v->hostReg_;
  v->hostReg_ = -1;
  v->evicted_ = 1;
  if (v->state_ == ARMRAL_GLOBAL_REG) {
    AddDeferred(al, v, had);
    v->state_ = ARMRAL_GLOBAL_NOREG;
  }
}

void SetHolder(armral_Allocator* al, armral_LiveRange* r, int32_t reg) {
  al->hostRegs_[reg].holder_ = r;
}

// The register leaves the guest cache.
void Uncache(armral_Allocator* al, int32_t reg) {
  if (!(al->guestCacheMask_ & Bit(reg))) return;
  for (int32_t& c : al->guestCache_)
    if (c == reg) c = -1;
  al->guestCacheMask_ &= ~Bit(reg);
}

// A register for a range that has none now: its choice, then the cache bookkeeping.
int32_t Place(armral_Allocator* al, armral_LiveRange* r, armir_Oper* oper, uint32_t used, bool isDst) {
  const int32_t reg = armral_ChooseReg(al, r, oper, used, isDst);
  r->hostReg_ = reg;
  if (reg == r->preferred_) Uncache(al, reg);
  else armral_BindGuestCache(al, r, reg);
  return reg;
}

// A global's register as the node is left: every range pushed out of its register is loaded
// back into it, in the order they were pushed out.
void DoDeferredReloads(armral_Allocator* al, armir_Oper* before, uint32_t readHere) {
  for (uint32_t k = 0; k < al->deferredCount_; ++k) {
    if (al->deferred_[k].removed_) continue;
    armral_LiveRange* r = al->deferred_[k].range_;
    const int32_t reg = al->deferred_[k].reg_;
    armral_LiveRange* h = al->hostRegs_[reg].holder_;
    // The oper reads the register the reload would overwrite: no order of the two is right.
    if ((readHere & Bit(reg)) && h != r) armir_GiveUpRegion("ral: reload register read where the node is left");
    if (h && h != r) {
      // Two globals that both leave the node in one register: the assignment never does that.
      if (h->state_ == ARMRAL_GLOBAL_REG) armir_GiveUpRegion("ral: two values leave a node in one register");
      Evict(al, uint32_t(reg), before);
    }
    for (armral_HostRegSlot& s : al->hostRegs_)
      if (s.holder_ == r) s.holder_ = nullptr;
    r->hostReg_ = reg;
    SetHolder(al, r, reg);
    const int32_t slot = r->spillSlot_;
    armral_InsertFill(al, r, before);
    // The value is in its register again: the slot that held it is free for the node.
    if (armir_RegKindOf(r->reg_) == ARMIR_REG_V && !r->constant_) {
      if (slot >= 0) CurInfo(al)->freeLocalSlots_ |= Bit(slot);
      else if (al->overflowHolder_ == r) al->overflowHolder_ = nullptr;
    }
    r->spillSlot_ = -1;
    r->evicted_ = 0;
    r->state_ = ARMRAL_GLOBAL_REG;
    al->deferred_[k].removed_ = 1;
    al->deferredIndex_.remove(uint64_t(reinterpret_cast<uintptr_t>(r)));
  }
  al->deferredCount_ = 0;
}

// After a use or definition: whether the range gives its register up here.
void CountDown(armral_Allocator* al, armral_LiveRange* r, bool isDef, bool tied) {
  const int32_t reg = r->hostReg_;
  auto release = [&](bool keepReg) {
    if (reg >= 0 && al->hostRegs_[reg].holder_ == r) al->hostRegs_[reg].holder_ = nullptr;
    if (!keepReg) r->hostReg_ = -1;
  };
  uint32_t& mine = isDef ? DefsLeft(al, r) : UsesLeft(al, r);
  if (mine) --mine;
  // A source its own oper writes back keeps the register for the result.
  if (tied) return;
  const uint32_t uses = UsesLeft(al, r), defs = DefsLeft(al, r);
  if (r->state_ == ARMRAL_LOCAL) {
    if (isDef ? (uses == 0 && defs == 0) : uses == 0) release(false);
    return;
  }
  const bool lastHere = isDef ? (defs == 0 && uses == 0) : (uses == 0 && defs == 0);
  if (r->state_ == ARMRAL_GLOBAL_REG) {
    if (lastHere) {
      if (!LiveOut(al, r)) release(true);
    } else if (armral_IsRedefinedBeforeUse(al, r)) {
      release(true);
    }
    return;
  }
  // Without a register of its own the value lives in memory; the register was a loan.
  const bool done = isDef ? lastHere : uses == 0;
  if (done || armral_IsRedefinedBeforeUse(al, r)) {
    release(false);
    r->evicted_ = 1;
  }
}

armral_LiveRange* RangeOfOperand(armral_Allocator* al, armir_Reg reg) {
  armral_LiveRange* r = al->rangeOf(reg);
  if (!r) armir_GiveUpRegion("ral: register without a live range");
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------

bool armral_NextHolderConflict(armral_Allocator* al, const armral_LiveRange* r, const armral_LiveRange* p) {
  const int32_t pNextDef = NextAt(al, p->defs_, al->curPos_);
  const int32_t rLastUse = LastFrom(al, r->uses_, al->curPos_);
  if (rLastUse >= 0) return pNextDef >= rLastUse;
  return NextAt(al, r->defs_, al->curPos_) < pNextDef;
}

bool armral_IsRedefinedBeforeUse(armral_Allocator* al, const armral_LiveRange* r) {
  const int32_t nextDef = NextAt(al, r->defs_, al->curPos_ + 1);
  if (nextDef == kNever) return false;
  return nextDef < NextAt(al, r->uses_, al->curPos_ + 1);
}

void armral_BindGuestCache(armral_Allocator* al, const armral_LiveRange* r, int32_t reg) {
  const int32_t g = GuestOf(al, r);
  if (g < 0) {
    Uncache(al, reg);
    return;
  }
  if (al->guestCache_[g] == reg) return;
  Uncache(al, reg);
  al->guestCache_[g] = reg;
  al->guestCacheMask_ |= Bit(reg);
}

// Whether the next definition of host register i in this node is a move of r's value into
// it: r taking i spares that move.
bool MovedInto(const armral_Allocator* al, uint32_t i, const armral_LiveRange* r) {
  const armral_LiveRange* own = HostRange(al, i);
  if (!own) return false;
  const armir_Oper* next = nullptr;
  for (const armral_Occurrence* o = own->defs_.head_; o && !next; o = o->next_)
    if (o->oper_->node_ == al->curNode_ && PosOf(al, o->oper_) >= al->curPos_) next = o->oper_;
  return next && next->opcode_ == ARMIR_OP_MOV && next->srcs_ && next->srcs_->reg_ == r->reg_;
}

int32_t armral_RegCost(armral_Allocator* al, uint32_t i, armral_LiveRange* r) {
  if (al->hostRegs_[i].holder_) return 3;
  bool usable;
  if (HasClaimant(al, i, r, &usable) && !usable) return 3;
  if (!CurInfo(al)->exitHolder_[i]) return 2;
  return RegClass(al, i, r);
}

int32_t armral_ChooseReg(armral_Allocator* al, armral_LiveRange* r, armir_Oper* oper, uint32_t used, bool isDst) {
  al->curOper_ = oper;
  uint32_t excluded = used | kArmralReserved;
  if (r->preferred_ >= 0 && !(excluded & Bit(r->preferred_))) {
    if (armral_RegCost(al, uint32_t(r->preferred_), r) != 3) return r->preferred_;
    excluded |= Bit(r->preferred_);
  }
  const int32_t g = GuestOf(al, r);
  if (g >= 0 && al->guestCache_[g] >= 0 && !(excluded & Bit(al->guestCache_[g]))) {
    const int32_t c = al->guestCache_[g];
    if (armral_RegCost(al, uint32_t(c), r) != 3) return c;
    excluded |= Bit(c);
  }
  // x19/x20 are the last choice of a value that is not theirs: while they hold the flags'
  // operands the region came in with (or computed), a fault or poll point behind a value
  // put there loads them back from their slots, and the entry or the computation must
  // store them there first, a word on every pass.
  int32_t candidate = -1, flagsArgCandidate = -1;
  for (uint32_t i = 0; i < 32; ++i) {
    if ((excluded & Bit(int32_t(i))) || al->hostRegs_[i].holder_) continue;
    bool usable;
    const bool claimed = HasClaimant(al, i, r, &usable);
    if (claimed && !usable) continue;
    if ((kArmralFlagsArgRegs & Bit(int32_t(i))) && r->preferred_ != int32_t(i) && !MovedInto(al, i, r)) {
      if (flagsArgCandidate < 0) flagsArgCandidate = int32_t(i);
      continue;
    }
    if (claimed && RegClass(al, i, r) == 0) return int32_t(i);
    if (candidate < 0) candidate = int32_t(i);
  }
  if (candidate < 0) candidate = flagsArgCandidate;
  if (candidate >= 0) return candidate;

  // Every register is taken: push a holder out. Holders that need nothing more here, or
  // have no register of their own, go first; a constant among them costs no store.
  armral_NodeInfo* ni = CurInfo(al);
  int32_t firstLoose = -1, firstHeld = -1;
  for (uint32_t i = 0; i < 32; ++i) {
    if (excluded & Bit(int32_t(i))) continue;
    armral_LiveRange* h = al->hostRegs_[i].holder_;
    if (!h || IsHostOwn(h)) continue;
    if (!isDst && UsedAt(al, h, oper)) continue;
    armral_LiveRange* own = HostRange(al, i);
    if (own && NextAt(al, own->defs_, al->curPos_) != kNever && !armral_NextHolderConflict(al, r, own)) continue;
    armral_LiveRange* x = ni->exitHolder_[i];
    if (x && x != h && (UsesLeft(al, x) || DefsLeft(al, x))) continue;
    const bool busy = h->state_ == ARMRAL_GLOBAL_REG && (UsesLeft(al, h) || DefsLeft(al, h));
    if (!busy) {
      if (h->constant_) {
        firstLoose = int32_t(i);
        break;
      }
      if (firstLoose < 0) firstLoose = int32_t(i);
    } else if (firstHeld < 0) {
      firstHeld = int32_t(i);
    }
  }
  const int32_t victim = firstLoose >= 0 ? firstLoose : firstHeld;
  if (victim < 0) armir_GiveUpRegion("ral: no register to give a value");
  Evict(al, uint32_t(victim), oper);
  return victim;
}

armir_Oper* armral_InsertFill(armral_Allocator* al, armral_LiveRange* r, armir_Oper* before) {
  armir_Region* region = al->region_;
  const armir_Reg dst = HostReg(uint32_t(r->hostReg_));
  region->regs_.makePresent(dst);
  const int32_t g = GuestOf(al, r);
  armir_Oper* o;
  if (g == int32_t(kArmralFpStackGuest)) {
    const armir_Reg s[2] = {kArmirR31, region->makeLiteral(kArmralX87StackArea)};
    o = region->createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, s, 2, &dst, 1, before);
  } else if (g >= 0) {
    o = region->createHostLoad(kArmralHomeSlotBase + 8 * uint32_t(g), dst, 8, before);
  } else if (r->constant_) {
    o = region->cloneOper(r->defs_.head_->oper_);
    o->prev_ = before->prev_;
    o->next_ = before;
    before->prev_->next_ = o;
    before->prev_ = o;
    o->node_ = before->node_;
    region->replaceDefReg(o->dsts_, dst);
  } else {
    const int32_t k = r->spillSlot_;
    if (k < 0 && al->overflowHolder_ != r) armir_GiveUpRegion("ral: value to reload was never stored");
    o = region->createHostLoad(SlotOffset(k), dst, 8, before);
    if (r->state_ != ARMRAL_GLOBAL_NOREG) {
      if (k >= 0) CurInfo(al)->freeLocalSlots_ |= Bit(k);
      else al->overflowHolder_ = nullptr;
      r->spillSlot_ = -1;
    }
  }
  Stamp(al, o, before);
  return o;
}

armir_Oper* armral_InsertSpill(armral_Allocator* al, armral_LiveRange* r, armir_Oper* before) {
  armir_Region* region = al->region_;
  const armir_Reg value = HostReg(uint32_t(r->hostReg_));
  const int32_t g = GuestOf(al, r);
  uint32_t offset;
  if (g == int32_t(kArmralFpStackGuest) || (g < 0 && r->constant_)) return nullptr;
  if (g >= 0) {
    offset = kArmralHomeSlotBase + 8 * uint32_t(g);
  } else if (r->state_ == ARMRAL_GLOBAL_NOREG || r->spillSlot_ >= 0 || al->overflowHolder_ == r) {
    offset = SlotOffset(r->spillSlot_);
  } else {
    armral_NodeInfo* ni = CurInfo(al);
    const int32_t k = LowestBit(ni->freeLocalSlots_);
    if (k >= 0) {
      ni->freeLocalSlots_ &= ~Bit(k);
      r->spillSlot_ = k;
    } else {
      // One word for the node's last resort: a second value there would overwrite the first.
      if (al->overflowHolder_) armir_GiveUpRegion("ral: spill slots exhausted in a node");
      al->overflowHolder_ = r;
      r->spillSlot_ = -1;
    }
    offset = SlotOffset(r->spillSlot_);
  }
  armir_Oper* o = region->createHostStore(offset, value, before);
  Stamp(al, o, before);
  return o;
}

void armral_RewriteOper(armral_Allocator* al, armir_Oper* oper) {
  if (PosOf(al, oper) == al->curPos_) return;
  al->curPos_ = PosOf(al, oper);
  al->curOper_ = oper;
  armir_Region* region = al->region_;
  const bool early = IsEarlyClobber(oper->opcode_);
  uint32_t used = 0, clobber = 0;
  // X9 holds the guest return address of a linked indirect call until its BL.
  if (armir_LinkedCallPutrc(oper)) used = clobber = Bit(int32_t(kQbarmCallValueReg));

  for (armir_Opnd* s = oper->srcs_; s; s = s->next_) {
    if (!armral_Allocator::isAllocated(s->reg_)) continue;
    armral_LiveRange* r = RangeOfOperand(al, s->reg_);
    bool tied = false;
    for (const armir_Def* d = oper->dsts_; d && !tied; d = d->next_) tied = d->reg_ == s->reg_;
    if (r->hostReg_ < 0) {
      const int32_t reg = Place(al, r, oper, used, false);
      SetHolder(al, r, reg);
      armral_InsertFill(al, r, oper);
      r->evicted_ = 0;
    } else if (al->hostRegs_[r->hostReg_].holder_ != r) {
      // A global lends its register out only until its next definition, so a read finds it
      // holding the value; a host register's own value is its register's content.
      if (!IsHostOwn(r)) armir_GiveUpRegion("ral: value read after its register was lent out");
      if (al->hostRegs_[r->hostReg_].holder_) Evict(al, uint32_t(r->hostReg_), oper);
      SetHolder(al, r, r->hostReg_);
    }
    const int32_t reg = r->hostReg_;
    used |= Bit(reg);
    if (early) clobber |= Bit(reg);
    const armir_Reg h = HostReg(uint32_t(reg));
    region->regs_.makePresent(h);
    region->replaceSrcReg(s, h);
    CountDown(al, r, false, tied);
  }

  for (armir_Def* d = oper->dsts_; d; d = d->next_) {
    if (!armral_Allocator::isAllocated(d->reg_)) continue;
    armral_LiveRange* r = RangeOfOperand(al, d->reg_);
    if (r->hostReg_ < 0) {
      Place(al, r, oper, clobber, true);
    } else if (armral_LiveRange* h = al->hostRegs_[r->hostReg_].holder_; h && h != r) {
      Evict(al, uint32_t(r->hostReg_), oper);
    }
    const int32_t reg = r->hostReg_;
    clobber |= Bit(reg);
    SetHolder(al, r, reg);
    r->evicted_ = 0;
    const int32_t g = GuestOf(al, r);
    bool store = r->state_ == ARMRAL_GLOBAL_NOREG || IsWrittenThrough(g);
    if (r->constant_) store = false;
    if (store && g >= 0) {
      bool isLoad;
      uint32_t slot;
      if (armir_IsSpillAccess(region, oper, &isLoad, &slot) && isLoad && int32_t(slot) == g) store = false;
    }
    if (store) armral_InsertSpill(al, r, oper->next_);
    const armir_Reg h = HostReg(uint32_t(reg));
    region->regs_.makePresent(h);
    region->replaceDefReg(d, h);
    CountDown(al, r, true, false);
    if (r->constant_ && r->state_ == ARMRAL_GLOBAL_NOREG && al->hostRegs_[reg].holder_ != r && oper->dsts_ &&
        !oper->dsts_->next_) {
      Grow(&al->deleteQueue_, al->deleteCount_, &al->deleteCap_);
      al->deleteQueue_[al->deleteCount_++] = oper;
    }
  }

  if (oper->opcode_ == ARMIR_OP_MCALL) {
    const uint32_t clobbered =
        kArmralMcallClobbered | (armir_McallStoresFlagsArgs(region, oper) ? kArmralFlagsArgRegs : 0);
    for (uint32_t i = 0; i < 32; ++i) {
      if (!((clobbered >> i) & 1)) continue;
      armral_LiveRange* h = al->hostRegs_[i].holder_;
      if (!h || IsHostOwn(h)) continue;
      // The call's own results are what the register holds after it.
      bool result = false;
      for (const armir_Def* d = oper->dsts_; d && !result; d = d->next_) result = d->reg_ == HostReg(i);
      if (result) continue;
      Evict(al, i, oper);
    }
    const msem_MacrocallDesc* desc = McallDescOf(region, oper);
    if (desc && (desc->category_ & kMcallWritesState)) {
      for (uint32_t i = 0; i < 32; ++i) {
        armral_LiveRange* h = al->hostRegs_[i].holder_;
        if (h && IsWrittenThrough(GuestOf(al, h))) armral_InsertFill(al, h, oper->next_);
      }
    }
  }

  if (IsBranchLike(oper->opcode_)) DoDeferredReloads(al, oper, used);
}

// ---------------------------------------------------------------------------------------
// Vector registers

namespace {

uint32_t HostVectorsOf(const armir_Oper* o, bool dsts) {
  uint32_t m = 0;
  if (dsts) {
    for (const armir_Def* d = o->dsts_; d; d = d->next_)
      if (armir_RegKindOf(d->reg_) == ARMIR_REG_CR && armir_RegIndex(d->reg_) < 32) m |= Bit(int32_t(armir_RegIndex(d->reg_)));
  } else {
    for (const armir_Opnd* s = o->srcs_; s; s = s->next_)
      if (armir_RegKindOf(s->reg_) == ARMIR_REG_CR && armir_RegIndex(s->reg_) < 32) m |= Bit(int32_t(armir_RegIndex(s->reg_)));
  }
  return m;
}

// Whether the oper overwrites its first (or first two) sources in place, or writes its
// result before it last reads them: a value read there must not share a register with the
// result.
uint32_t SourcesAvoidingResult(const armir_Oper* o) {
  switch (o->opcode_) {
    // An insert by shift starts from its third source: a first source in the result's
    // register would have to be swapped out of the way first.
    case ARMIR_OP_VINS:
      // An insert between lanes of one value (both sources the same) is done in place.
      return o->src1() && o->src2() && o->src1()->reg_ == o->src2()->reg_ ? 0 : 1;
    case ARMIR_OP_VSETEL: case ARMIR_OP_VSLI: return 1;
    case ARMIR_OP_VMLA: case ARMIR_OP_VMLS: case ARMIR_OP_FMLA: case ARMIR_OP_FMLS: return 2;
    case ARMIR_OP_FROUND: return (o->attrs() & ARMIR_ATTR_SIGNALS) != 0 ? 1 : 0;
    default: return 0;
  }
}

uint32_t VecLive(const armral_Allocator* al, const armir_Oper* o) { return uint32_t(o->tmpAttrs_[al->vecAttr_]); }

// A CV value's result must be read in its own node.
void CheckCvStaysInNode(const armir_Oper* def, armir_Reg cv) {
  for (const armir_Opnd* u = def->firstUse(); u; u = def->nextUse(u))
    if (u->reg_ == cv && (u->user_->opcode_ == ARMIR_OP_PHI || u->user_->node_ != def->node_))
      armir_GiveUpRegion("ral: vector value live across nodes");
}

}  // namespace

void armral_AllocateVectorRegs(armral_Allocator* al, armir_Node* node) {
  armir_Region* region = al->region_;
  const uint32_t reserved = al->reservedVecMask_;
  uint32_t live = reserved;
  for (armir_Oper* o = node->last_->prev_; o && o != node->first_; o = o->prev_) {
    const uint32_t defs = HostVectorsOf(o, true);
    o->tmpAttrs_[al->vecAttr_] = live | defs;
    live = HostVectorsOf(o, false) | (live & ~defs);
    if (o->compCode_ || armir_IsExit(region, o)) live |= reserved;
  }

  for (armir_Oper* o = node->last_->prev_; o && o != node->first_; o = o->prev_) {
    const uint32_t here = VecLive(al, o);
    // Results nobody reads (an oper's scratch registers) each get a register of their own.
    uint32_t taken = 0;
    for (armir_Def* d = o->dsts_; d; d = d->next_) {
      if (armir_RegKindOf(d->reg_) != ARMIR_REG_CV) continue;
      const uint32_t cv = armir_RegIndex(d->reg_);
      if (cv >= al->cvCount_) armir_GiveUpRegion("ral: vector register out of range");
      CheckCvStaysInNode(o, d->reg_);
      if (al->cvHost_[cv] < 0) {
        const int32_t n = LowestBit(al->freeVecMask_ & ~here & ~reserved & ~taken);
        if (n < 0) armir_GiveUpRegion("ral: no free host vector register");
        al->cvHost_[cv] = n;
        ++al->cvHeld_;
      }
      taken |= Bit(al->cvHost_[cv]);
    }
    uint32_t resultRegs = 0, scratchRegs = 0;
    for (armir_Def* d = o->dsts_; d; d = d->next_) {
      const uint32_t kind = armir_RegKindOf(d->reg_);
      uint32_t n = 32;
      if (kind == ARMIR_REG_CV) {
        const uint32_t cv = armir_RegIndex(d->reg_);
        n = uint32_t(al->cvHost_[cv]);
        al->freeVecMask_ |= Bit(int32_t(n));
        if (al->cvHost_[cv] >= 0) --al->cvHeld_;
        al->cvHost_[cv] = -1;
        const armir_Reg cr = armir_MakeReg(ARMIR_REG_CR, n);
        region->replaceDefReg(d, cr);
      } else if (kind == ARMIR_REG_CR && armir_RegIndex(d->reg_) < 32) {
        n = armir_RegIndex(d->reg_);
        if (!(reserved & Bit(int32_t(n)))) al->freeVecMask_ |= Bit(int32_t(n));
      }
      if (n < 32) {
        resultRegs |= Bit(int32_t(n));
        if (d != o->dsts_) scratchRegs |= Bit(int32_t(n));
      }
    }
    const uint32_t avoiding = SourcesAvoidingResult(o);
    // The NaN fix-up writes its scratch registers while it still reads every source.
    const uint32_t srcBusy = o->opcode_ == ARMIR_OP_FNANFIX || o->opcode_ == ARMIR_OP_FNANFIX2 ? scratchRegs : 0;
    uint32_t pos = 0;
    for (armir_Opnd* s = o->srcs_; s; s = s->next_, ++pos) {
      const uint32_t kind = armir_RegKindOf(s->reg_);
      if (kind == ARMIR_REG_CV) {
        const uint32_t cv = armir_RegIndex(s->reg_);
        if (cv >= al->cvCount_) armir_GiveUpRegion("ral: vector register out of range");
        if (al->cvHost_[cv] < 0) {
          // Free over the whole stretch from its definition to here.
          uint32_t busy = 0;
          const armir_Oper* def = nullptr;
          for (const armir_Oper* p = o; p && p != node->first_; p = p->prev_) {
            busy |= VecLive(al, p);
            if (p != o && armir_DefinesReg(region, p, s->reg_)) {
              def = p;
              break;
            }
          }
          if (!def) armir_GiveUpRegion("ral: vector value live across nodes");
          if (pos < avoiding) busy |= resultRegs;
          busy |= srcBusy;
          const int32_t n = LowestBit(al->freeVecMask_ & ~busy & ~reserved);
          if (n < 0) armir_GiveUpRegion("ral: no free host vector register");
          al->cvHost_[cv] = n;
          ++al->cvHeld_;
          al->freeVecMask_ &= ~Bit(n);
        }
        const armir_Reg cr = armir_MakeReg(ARMIR_REG_CR, uint32_t(al->cvHost_[cv]));
        region->replaceSrcReg(s, cr);
      } else if (kind == ARMIR_REG_CR && armir_RegIndex(s->reg_) < 32) {
        al->freeVecMask_ &= ~Bit(int32_t(armir_RegIndex(s->reg_)));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Driver of the node walk

void armral_RewriteBegin(armral_Allocator* al) {
  al->vecAttr_ = armir_Cfg::allocTmpAttr(&al->region_->operAttrFree_);
  al->reservedVecMask_ = kArmralHostVectorMask;
  al->freeVecMask_ = ~kArmralHostVectorMask;
  al->cvCount_ = al->region_->regs_.count(ARMIR_REG_CV);
  al->cvHost_ = static_cast<int32_t*>(mem_Alloc(4 * (al->cvCount_ ? al->cvCount_ : 1)));
  for (uint32_t i = 0; i < al->cvCount_; ++i) al->cvHost_[i] = -1;
  al->cvHeld_ = 0;
  al->curNode_ = nullptr;
  al->curNodeNo_ = 0;
  al->curPos_ = -1;
  al->curOper_ = nullptr;
  al->guestCacheMask_ = 0;
  al->deferred_ = nullptr;
  al->deferredCount_ = al->deferredCap_ = 0;
  al->deleteQueue_ = nullptr;
  al->deleteCount_ = al->deleteCap_ = 0;
  al->overflowHolder_ = nullptr;
  al->claimantCap_ = al->globalCount_ ? al->globalCount_ : 1;
  al->nodeClaimants_ = static_cast<armral_LiveRange**>(mem_Alloc(uint32_t(sizeof(armral_LiveRange*)) * al->claimantCap_));
}

void armral_RewriteEnd(armral_Allocator* al) {
  al->region_->operAttrFree_ |= 1u << al->vecAttr_;
  mem_Free(al->cvHost_);
  mem_Free(al->nodeClaimants_);
  if (al->deferred_) mem_Free(al->deferred_);
  if (al->deleteQueue_) mem_Free(al->deleteQueue_);
  al->deferredIndex_.release();
  al->cvHost_ = nullptr;
  al->nodeClaimants_ = nullptr;
  al->deferred_ = nullptr;
  al->deleteQueue_ = nullptr;
}

void armral_RewriteNode(armral_Allocator* al, armir_Node* node) {
  if (!node->first_) return;
  al->curNode_ = node;
  al->curNodeNo_ = al->numberOf(node);
  al->curPos_ = -1;
  al->freeVecMask_ = ~al->reservedVecMask_;
  // A node's vector walk gives back every register it takes: the table is clear again
  // unless a walk stopped half way.
  if (al->cvHeld_ != 0) {
    for (uint32_t i = 0; i < al->cvCount_; ++i) al->cvHost_[i] = -1;
    al->cvHeld_ = 0;
  }
  armral_NodeInfo* ni = CurInfo(al);
  for (uint32_t i = 0; i < 32; ++i) al->hostRegs_[i].holder_ = ni->entryHolder_[i];
  for (int32_t& c : al->guestCache_) c = -1;
  al->guestCacheMask_ = 0;
  al->overflowHolder_ = nullptr;
  // What a global without a register of its own had in the last node is gone.
  for (uint32_t g = 0; g < al->globalCount_; ++g)
    if (al->globals_[g]->state_ != ARMRAL_GLOBAL_REG) al->globals_[g]->hostReg_ = -1;
  // The globals that own a register here, grouped by register.
  uint32_t counts[33] = {};
  for (uint32_t g = 0; g < al->globalCount_; ++g) {
    const armral_LiveRange* r = al->globals_[g];
    if (r->state_ == ARMRAL_GLOBAL_REG && r->hostReg_ >= 0 && r->nodeSet_.test(int32_t(al->curNodeNo_)))
      ++counts[r->hostReg_];
  }
  al->claimantStart_[0] = 0;
  for (uint32_t i = 0; i < 32; ++i) al->claimantStart_[i + 1] = al->claimantStart_[i] + counts[i];
  uint32_t fill[32];
  for (uint32_t i = 0; i < 32; ++i) fill[i] = al->claimantStart_[i];
  for (uint32_t g = 0; g < al->globalCount_; ++g) {
    armral_LiveRange* r = al->globals_[g];
    if (r->state_ == ARMRAL_GLOBAL_REG && r->hostReg_ >= 0 && r->nodeSet_.test(int32_t(al->curNodeNo_)))
      al->nodeClaimants_[fill[r->hostReg_]++] = r;
  }

  for (armir_Oper* o = node->first_->next_; o && o != node->last_;) {
    armral_RewriteOper(al, o);
    o = o->next_;
  }
  // A node that falls through to its successor ends without a branch: the globals pushed
  // out of their registers still go back before it is left.
  if (al->deferredCount_) DoDeferredReloads(al, node->last_, 0);
  al->curOper_ = nullptr;
  armral_AllocateVectorRegs(al, node);
  for (armral_HostRegSlot& s : al->hostRegs_) s.holder_ = nullptr;
  al->curNode_ = nullptr;
}

void armral_DeleteQueued(armral_Allocator* al) {
  for (uint32_t i = 0; i < al->deleteCount_; ++i) al->region_->deleteOper(al->deleteQueue_[i]);
  al->deleteCount_ = 0;
}
