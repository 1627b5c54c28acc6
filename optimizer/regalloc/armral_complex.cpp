// Global register assignment. Works at node granularity: a range holds its register in every
// node of its node set, so two ranges conflict wherever their node sets meet in a register's
// occupancy, except in a boundary node where one ends before the other begins.
#include "optimizer/regalloc/armral_complex.h"

#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/intake/armopt_sort.h"
#include "optimizer/mem_alloc.h"
#include "optimizer/regalloc/armral_ranges.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

namespace {

void InitSet(armir_Bitset* set, uint32_t bits) {
  set->count_ = int32_t(bits);
  set->words_ = int32_t((bits + 63) / 64);
  const uint32_t bytes = uint32_t(set->words_ ? set->words_ : 1) * 8;
  set->bits_ = static_cast<uint64_t*>(mem_Alloc(bytes));
  qlibc_memset(set->bits_, 0, bytes);
}

void FreeSet(armir_Bitset* set) {
  if (set->bits_) mem_Free(set->bits_);
  set->bits_ = nullptr;
}

// into |= from; both over the same nodes.
void AddSet(armir_Bitset* into, const armir_Bitset* from) {
  for (int32_t w = 0; w < into->words_; ++w) into->bits_[w] |= from->bits_[w];
}

// out = a & b; whether anything is left.
bool Intersect(armir_Bitset* out, const armir_Bitset* a, const armir_Bitset* b) {
  uint64_t any = 0;
  for (int32_t w = 0; w < out->words_; ++w) any |= out->bits_[w] = a->bits_[w] & b->bits_[w];
  return any != 0;
}

bool Meets(const armir_Bitset* a, const armir_Bitset* b) {
  for (int32_t w = 0; w < a->words_; ++w)
    if (a->bits_[w] & b->bits_[w]) return true;
  return false;
}

bool IsEmpty(const armir_Bitset* a) {
  for (int32_t w = 0; w < a->words_; ++w)
    if (a->bits_[w]) return false;
  return true;
}

// Calls f(i) for every set bit i, ascending.
template <class F>
void ForEach(const armir_Bitset* set, F f) {
  for (int32_t w = 0; w < set->words_; ++w)
    for (uint64_t bits = set->bits_[w]; bits; bits &= bits - 1)
      f(uint32_t(w) * 64 + uint32_t(__builtin_ctzll(bits)));
}

int64_t PosOf(const armral_Allocator* al, const armir_Oper* o) { return int64_t(o->tmpAttrs_[al->posAttr_]); }

// The first or last position in the node among the occurrences, or -1.
int64_t FirstIn(const armral_Allocator* al, const armral_OccList& list, const armir_Node* node) {
  int64_t best = -1;
  for (const armral_Occurrence* o = list.head_; o; o = o->next_)
    if (o->oper_->node_ == node && (best < 0 || PosOf(al, o->oper_) < best)) best = PosOf(al, o->oper_);
  return best;
}

int64_t LastIn(const armral_Allocator* al, const armral_OccList& list, const armir_Node* node) {
  int64_t best = -1;
  for (const armral_Occurrence* o = list.head_; o; o = o->next_)
    if (o->oper_->node_ == node && PosOf(al, o->oper_) > best) best = PosOf(al, o->oper_);
  return best;
}

bool LiveOnEntry(const armral_Allocator* al, const armral_LiveRange* r, const armir_Node* node) {
  for (const armir_Edge* e = node->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
    if (al->cfg_->numberIfReached(e->from_) < 0) continue;
    const armir_Bitset* live = al->liveSet(e);
    if (live && live->test(r->globalIndex_)) return true;
  }
  return false;
}

bool LiveOnExit(const armral_Allocator* al, const armral_LiveRange* r, const armir_Node* node) {
  for (const armir_Edge* e = node->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
    const armir_Bitset* live = al->liveSet(e);
    if (live && live->test(r->globalIndex_)) return true;
  }
  return false;
}

// The positions of the node's first and last macrocall, or -1 when it has none.
void McallSpan(const armral_Allocator* al, const armir_Node* node, int64_t* first, int64_t* last) {
  *first = *last = -1;
  for (const armral_Occurrence* o = al->info(node)->mcalls_.head_; o; o = o->next_) {
    const int64_t p = PosOf(al, o->oper_);
    if (*first < 0 || p < *first) *first = p;
    if (p > *last) *last = p;
  }
}

// Besides its holder, no range that already has n touches the node: a range live in a node
// but on none of its edges is no holder there, and sharing around the holder alone could
// put a third range on top of it.
bool OnlyHolderIn(const armral_Allocator* al, uint32_t n, uint32_t node, const armral_LiveRange* holder) {
  for (uint32_t g = 0; g < al->globalCount_; ++g) {
    const armral_LiveRange* o = al->globals_[g];
    if (o != holder && o->hostReg_ == int32_t(n) && o->state_ == ARMRAL_GLOBAL_REG &&
        o->nodeSet_.test(int32_t(node)))
      return false;
  }
  return true;
}

bool Fits(armral_Allocator* al, const armral_LiveRange* r, uint32_t n, armir_Bitset* overlap) {
  if (!Intersect(overlap, &al->hostRegs_[n].occupancy_, &r->nodeSet_)) return true;
  return armral_CanShareReg(al, r, n, overlap);
}

// The lowest global spill slot free in every node of the range, taken; the region is
// refused when none is.
void TakeSpillSlot(armral_Allocator* al, armral_LiveRange* r) {
  if (!al->spillSlots_) {
    al->spillSlots_ = static_cast<armir_Bitset*>(mem_Alloc(uint32_t(sizeof(armir_Bitset)) * kArmralSpillSlots));
    for (uint32_t k = 0; k < kArmralSpillSlots; ++k) InitSet(&al->spillSlots_[k], al->nodeCount_);
  }
  for (uint32_t k = 0; k < kArmralSpillSlots; ++k) {
    if (Meets(&al->spillSlots_[k], &r->nodeSet_)) continue;
    AddSet(&al->spillSlots_[k], &r->nodeSet_);
    r->spillSlot_ = int32_t(k);
    return;
  }
  armir_GiveUpRegion("ral: spill slots exhausted");
}

}  // namespace

int32_t armral_RangeWeight(armral_Allocator* al, const armral_LiveRange* r) {
  int32_t weight = int32_t(r->useCount_);
  if (r->constant_) return weight;
  int64_t guest = -1;
  if (armir_RegKindOf(r->reg_) == ARMIR_REG_VQG) {
    uint32_t g;
    ZOR_ASSERT(al->guestBindings_.get(armir_RegIndex(r->reg_), &g), "armral: VQG%u has no guest binding",
               armir_RegIndex(r->reg_));
    guest = g;
  }
  for (const armral_Occurrence* d = r->defs_.head_; d; d = d->next_) {
    bool isLoad = false;
    uint32_t slot;
    // Reloading the guest register's own home slot: spilling that value costs no store.
    if (guest >= 0 && armir_IsSpillAccess(al->region_, d->oper_, &isLoad, &slot) && isLoad &&
        int64_t(slot) == guest)
      --weight;
    else
      ++weight;
  }
  return weight;
}

void armral_AssignGlobalReg(armral_Allocator* al, armral_LiveRange* r, uint32_t n) {
  AddSet(&al->hostRegs_[n].occupancy_, &r->nodeSet_);
  r->hostReg_ = int32_t(n);
  r->state_ = ARMRAL_GLOBAL_REG;
  ForEach(&r->nodeSet_, [&](uint32_t i) {
    const armir_Node* node = al->cfg_->order_[i];
    armral_NodeInfo* ni = al->info(node);
    ni->globalMask_ |= 1u << n;
    // What is left beside the global ranges no longer holds the node's own values: no
    // further global range gets a register here.
    if (ni->pressure_ >= 32 - __builtin_popcount(ni->globalMask_))
      for (armral_HostRegSlot& h : al->hostRegs_) h.occupancy_.set(int32_t(i));
    if (LiveOnEntry(al, r, node)) ni->entryHolder_[n] = r;
    if (LiveOnExit(al, r, node)) ni->exitHolder_[n] = r;
  });
}

bool armral_EndsBefore(armral_Allocator* al, const armral_LiveRange* a, const armral_LiveRange* b,
                       const armir_Node* node) {
  const int64_t f = FirstIn(al, b->defs_, node);
  if (f < 0) return false;
  // The definition may take the register of a source that dies in the same oper.
  if (LastIn(al, a->uses_, node) > f) return false;
  const int64_t d = LastIn(al, a->defs_, node);
  return d < 0 || d < f;
}

bool armral_CanShareReg(armral_Allocator* al, const armral_LiveRange* r, uint32_t n,
                        const armir_Bitset* overlap) {
  const bool clobbered = (kArmralMcallClobbered >> n) & 1;
  bool ok = true;
  ForEach(overlap, [&](uint32_t i) {
    if (!ok) return;
    const armir_Node* node = al->cfg_->order_[i];
    if (((kArmralFlagsArgRegs >> n) & 1) && al->flagsMcallNodes_.test(int32_t(i))) {
      ok = false;
      return;
    }
    const armral_NodeInfo* ni = al->info(node);
    const armral_LiveRange* e = ni->entryHolder_[n];
    const armral_LiveRange* x = ni->exitHolder_[n];
    if ((e != nullptr) == (x != nullptr) || !OnlyHolderIn(al, n, i, e ? e : x)) {
      ok = false;
      return;
    }
    int64_t firstMcall, lastMcall;
    McallSpan(al, node, &firstMcall, &lastMcall);
    const bool mcalls = clobbered && firstMcall >= 0;
    if (e) {
      // n's range ends here: the range must begin here, after it, and after every macrocall
      // that would destroy it.
      if (LiveOnEntry(al, r, node) || !armral_EndsBefore(al, e, r, node)) ok = false;
      else if (mcalls && FirstIn(al, r->defs_, node) <= lastMcall) ok = false;
    } else {
      // n's range begins here: the range must end here, before it and before any macrocall.
      if (LiveOnExit(al, r, node) || !armral_EndsBefore(al, r, x, node)) ok = false;
      else if (mcalls && LastIn(al, r->uses_, node) >= firstMcall) ok = false;
    }
  });
  return ok;
}

void armral_AllocateComplex(armral_Allocator* al) {
  const uint32_t count = al->globalCount_;
  if (!count) return;
  for (uint32_t g = 0; g < count; ++g) al->globals_[g]->weight_ = armral_RangeWeight(al, al->globals_[g]);
  auto** order = static_cast<armral_Weighted**>(mem_Alloc(uint32_t(sizeof(armral_Weighted*)) * count));
  for (uint32_t g = 0; g < count; ++g) order[g] = al->globals_[g];
  armral_SortByWeight(order, count);

  armir_Bitset overlap;
  InitSet(&overlap, al->nodeCount_);
  for (uint32_t i = 0; i < count; ++i) {
    auto* r = static_cast<armral_LiveRange*>(order[i]);
    // Host registers' own ranges have theirs; a range whose definitions are mostly reloads
    // of its home slot is cheaper left there.
    if (r->hostReg_ >= 0 || r->weight_ < 0) continue;
    if (r->preferred_ >= 0 && Fits(al, r, uint32_t(r->preferred_), &overlap)) {
      armral_AssignGlobalReg(al, r, uint32_t(r->preferred_));
      continue;
    }
    int32_t candidate = -1;
    bool assigned = false;
    for (uint32_t n = 0; n < 32 && !assigned; ++n) {
      // Reserved registers are taken in every node; a range with no node would see them free.
      if ((kArmralReserved >> n) & 1) continue;
      if (!Fits(al, r, n, &overlap)) continue;
      if ((al->deferredMask_ >> n) & 1) {
        candidate = int32_t(n);
      } else {
        armral_AssignGlobalReg(al, r, n);
        assigned = true;
      }
    }
    if (assigned) continue;
    if (candidate >= 0) {
      armral_AssignGlobalReg(al, r, uint32_t(candidate));
      continue;
    }
    // Without a register: a virtual value lives in a global spill slot, a guest value in its
    // home slot, a constant is made again where it is needed.
    if (armir_RegKindOf(r->reg_) == ARMIR_REG_V && !r->constant_) TakeSpillSlot(al, r);
  }
  FreeSet(&overlap);
  mem_Free(order);

  // The nodes lose the local spill slots that global spills occupy in them.
  if (!al->spillSlots_) return;
  for (uint32_t j = 0; j < kArmralSpillSlots && !IsEmpty(&al->spillSlots_[j]); ++j)
    ForEach(&al->spillSlots_[j], [&](uint32_t node) { al->info(al->cfg_->order_[node])->freeLocalSlots_ &= ~(1u << j); });
}
