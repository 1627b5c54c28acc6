// Live ranges and their liveness. Ranges, occurrences, node records and bit sets come from
// the pool allocator and all go back when the allocator ends.
#include "optimizer/regalloc/armral_ranges.h"
#include "mapper/qbarm_regcache.h"

#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/intake/armopt_sort.h"
#include "optimizer/mem_alloc.h"
#include "optimizer/passes/armopt_rename.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

// The allocator asks for a register's range at every operand of every pass, and the index's
// probe paths grow with the region: a direct-mapped cache of answers, absent ones included,
// sits in front of it. Only findOrCreate adds to the index and it writes the cache too; a
// released index makes every slot stale.
namespace {

// Records where each allocated register of a region is read and written, and finds which values
// stay alive across node boundaries. begin numbers the graph and hangs a record on each numbered
// node; the build then makes ranges on demand through findOrCreate and promotes those that cross
// nodes, which fixes the width of the live sets. computeLiveness iterates those sets over the
// edges, collectNodeSets turns them into node sets per range, and initHostRegSlots marks where
// each host register is already taken. Guest preferences must be computed before the ranges are
// made, since a range copies its preference at creation. The range lookup goes through a cache
// shared by the whole process, which begin and end both make stale.
struct RangeCacheSlot {
  uint32_t generation_;
  armir_Reg reg_;
  uint32_t index_;  // UINT32_MAX: the register has no range
};
constexpr uint32_t kRangeCacheBits = 9;
RangeCacheSlot gRangeCache[1u << kRangeCacheBits];
// Starts at 1 so that the zero-filled slots, whose generation is 0, cannot match before they are
// written.
uint32_t gRangeCacheGeneration = 1;

// The top 9 bits of the product pick one of the 512 slots. Two registers may share a slot, so a
// reader must compare reg_ as well as the generation.
RangeCacheSlot& RangeCacheSlotOf(armir_Reg r) {
  return gRangeCache[(uint32_t(r) * 0x9E3779B1u) >> (32 - kRangeCacheBits)];
}

// Overwrites whatever register held the slot; the loser is simply looked up in the index again.
void SetRangeCache(armir_Reg r, uint32_t index) { RangeCacheSlotOf(r) = {gRangeCacheGeneration, r, index}; }

}  // namespace

namespace {

constexpr uint32_t kGrowStep = 32;

template <class T>
T* AllocZeroed(uint32_t n) {
  // A count of zero still allocates one element, so a bit set for a region without global ranges
  // gets a real pointer that is freed like the others.
  auto* p = static_cast<T*>(mem_Alloc(uint32_t(sizeof(T)) * (n ? n : 1)));
  qlibc_memset(p, 0, sizeof(T) * (n ? n : 1));
  return p;
}

// Rounds up to whole 64-bit words: 65 bits take 2 words. Earlier storage is not released, so a set
// must be freed before it is initialised again.
void InitBitset(armir_Bitset* set, uint32_t bits) {
  set->count_ = int32_t(bits);
  set->words_ = int32_t((bits + 63) / 64);
  set->bits_ = AllocZeroed<uint64_t>(uint32_t(set->words_));
}

// Frees only the words; a set that was itself allocated, as on the edges, is freed separately by
// its owner. Clearing the pointer makes a second call do nothing, and a zero-filled set that was
// never initialised is accepted too.
void FreeBitset(armir_Bitset* set) {
  if (set->bits_) mem_Free(set->bits_);
  set->bits_ = nullptr;
}

// Grows by 32 entries at a time and moves the pointer array, so the array's address must not be
// kept across a push. The objects pointed to stay where they are.
template <class T>
void Push(T*** array, uint32_t* count, uint32_t* cap, T* value) {
  if (*count == *cap) {
    T** grown = AllocZeroed<T*>(*cap + kGrowStep);
    if (*array) {
      qlibc_memcpy(grown, *array, sizeof(T*) * *count);
      mem_Free(*array);
    }
    *array = grown;
    *cap += kGrowStep;
  }
  (*array)[(*count)++] = value;
}

// Adds at the tail, which keeps the walk order and lets the builder spot a repeated use by looking
// at the last entry only.
void Append(armral_OccList* list, armir_Oper* oper) {
  auto* o = AllocZeroed<armral_Occurrence>(1);
  o->oper_ = oper;
  if (list->tail_) list->tail_->next_ = o;
  else list->head_ = o;
  list->tail_ = o;
}

void FreeList(armral_OccList* list) {
  for (armral_Occurrence* o = list->head_; o;) {
    armral_Occurrence* next = o->next_;
    mem_Free(o);
    o = next;
  }
  list->head_ = list->tail_ = nullptr;
}

constexpr armir_Reg HostReg(uint32_t n) { return armir_MakeReg(ARMIR_REG_R, n); }

// The exit whose guest flags decide what STOP needs over an edge: a leave right behind the
// call it returns from stands for that call.
const armir_Oper* ExitOf(const armir_Region* region, const armir_Oper* o) {
  if (!o || !armir_IsExit(region, o)) return nullptr;
  if (o->opcode_ == ARMIR_OP_LEAVE && o->prev_ &&
      (o->prev_->opcode_ == ARMIR_OP_CALL || o->prev_->opcode_ == ARMIR_OP_DCALL))
    return o->prev_;
  return o;
}

}  // namespace

// With the reserved mask this leaves x0-x9, x19, x20 and x30 among the host registers. The index
// is tested against 32 first because a shift by 32 or more is undefined for a 32-bit mask.
bool armral_Allocator::isAllocated(armir_Reg r) {
  switch (armir_RegKindOf(r)) {
    case ARMIR_REG_VQG:
    case ARMIR_REG_V:
      return true;
    case ARMIR_REG_R:
      return armir_RegIndex(r) < 32 && !((kArmralReserved >> armir_RegIndex(r)) & 1);
    default:
      return false;
  }
}

void armral_Allocator::begin(armir_Region* region) {
  // The hash tables were built with the allocator; everything else starts here.
  region_ = region;
  // Cached indices refer to the previous ranges_ array, so they must not survive into this region.
  ++gRangeCacheGeneration;
  ranges_ = globals_ = nullptr;
  rangeCount_ = rangeCap_ = globalCount_ = globalCap_ = 0;
  deferredMask_ = 0;
  spillSlots_ = nullptr;
  cfg_ = &region->cfg_;
  cfg_->numberNodes();
  nodeCount_ = uint32_t(cfg_->orderCount_);
  // Both attribute slots are borrowed from the region's free masks; end sets their bits again.
  posAttr_ = armir_Cfg::allocTmpAttr(&region->operAttrFree_);
  nodeAttr_ = armir_Cfg::allocTmpAttr(&cfg_->nodeAttrFree_);
  for (uint32_t i = 0; i < nodeCount_; ++i) {
    auto* info = AllocZeroed<armral_NodeInfo>(1);
    info->globalMask_ = kArmralReserved;
    info->freeLocalSlots_ = 0xFFFFFFFF;
    cfg_->order_[i]->tmpAttrs_[nodeAttr_] = reinterpret_cast<uintptr_t>(info);
    // Null stands for no live set yet: liveSet then returns null, and end frees nothing if
    // computeLiveness never ran.
    for (armir_Edge* e = cfg_->order_[i]->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
      e->tmpAttrs_[nodeAttr_] = 0;
  }
  for (int32_t& p : guestPreferred_) p = -1;
  InitBitset(&mcallNodes_, nodeCount_);
  InitBitset(&flagsMcallNodes_, nodeCount_);
  for (uint32_t n = 0; n < 32; ++n) {
    hostRegs_[n].reg_ = n;
    hostRegs_[n].holder_ = nullptr;
    InitBitset(&hostRegs_[n].occupancy_, nodeCount_);
  }
}

void armral_Allocator::end() {
  // The records and live sets are reachable only through the node attribute, so they are freed
  // before that attribute and the numbering are given back.
  for (uint32_t i = 0; i < nodeCount_; ++i) {
    armir_Node* n = cfg_->order_[i];
    armral_NodeInfo* ni = info(n);
    FreeList(&ni->mcalls_);
    mem_Free(ni);
    n->tmpAttrs_[nodeAttr_] = 0;
    for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
      if (auto* set = reinterpret_cast<armir_Bitset*>(uintptr_t(e->tmpAttrs_[nodeAttr_]))) {
        FreeBitset(set);
        mem_Free(set);
      }
      e->tmpAttrs_[nodeAttr_] = 0;
    }
  }
  for (uint32_t i = 0; i < rangeCount_; ++i) {
    armral_LiveRange* r = ranges_[i];
    FreeList(&r->uses_);
    FreeList(&r->defs_);
    // These arrays exist only for promoted ranges; a local range has null here.
    if (r->nodeUses_) mem_Free(r->nodeUses_);
    if (r->nodeDefs_) mem_Free(r->nodeDefs_);
    FreeBitset(&r->nodeSet_);
    mem_Free(r);
  }
  if (ranges_) mem_Free(ranges_);
  if (globals_) mem_Free(globals_);
  FreeBitset(&mcallNodes_);
  FreeBitset(&flagsMcallNodes_);
  for (armral_HostRegSlot& h : hostRegs_) FreeBitset(&h.occupancy_);
  if (spillSlots_) {
    for (uint32_t k = 0; k < kArmralSpillSlots; ++k) FreeBitset(&spillSlots_[k]);
    mem_Free(spillSlots_);
    spillSlots_ = nullptr;
  }
  rangeIndex_.release();
  // Must go with the release of the index, or rangeOf could answer from the cache with an index
  // into the freed ranges_.
  ++gRangeCacheGeneration;
  guestBindings_.release();
  region_->operAttrFree_ |= 1u << posAttr_;
  cfg_->nodeAttrFree_ |= 1u << nodeAttr_;
  cfg_->releaseNumbering();
  ranges_ = globals_ = nullptr;
  rangeCount_ = globalCount_ = 0;
}

uint32_t armral_Allocator::numberOf(const armir_Node* n) const { return uint32_t(cfg_->numberOf(n)); }

const armir_Bitset* armral_Allocator::liveSet(const armir_Edge* e) const {
  return reinterpret_cast<const armir_Bitset*>(uintptr_t(e->tmpAttrs_[nodeAttr_]));
}

// Returns null for a register without a range. That answer is cached too, as UINT32_MAX, and stays
// right because findOrCreate overwrites the slot when it adds the register.
armral_LiveRange* armral_Allocator::rangeOf(armir_Reg r) const {
  const RangeCacheSlot& c = RangeCacheSlotOf(r);
  if (c.generation_ == gRangeCacheGeneration && c.reg_ == r) return c.index_ == UINT32_MAX ? nullptr : ranges_[c.index_];
  uint32_t i;
  const bool found = rangeIndex_.get(r, &i);
  SetRangeCache(r, found ? i : UINT32_MAX);
  return found ? ranges_[i] : nullptr;
}

// ---------------------------------------------------------------------------------------
// Guest preferences

void armral_Allocator::computeGuestPreferences() {
  // Counts the definitions of each guest register, then takes counts from the end of the sorted
  // copy and maps each back to a register. At most two registers receive a preference.
  int32_t counts[kArmralGuestRegs];
  bool taken[kArmralGuestRegs] = {};
  for (uint32_t g = 0; g < kArmralGuestRegs; ++g)
    counts[g] = region_->regs_.use(armir_MakeReg(ARMIR_REG_QG, g)).defs_;
  int32_t sorted[kArmralGuestRegs];
  qlibc_memcpy(sorted, counts, sizeof sorted);
  armral_SortInts(sorted, kArmralGuestRegs);
  uint32_t given = 0;
  for (uint32_t i = kArmralGuestRegs; i-- > 0 && given < 2;) {
    const int32_t c = sorted[i];
    if (c == 2) break;
    // Sorting lost the register numbers, so the first register with this count that is not yet
    // taken is chosen. If registers 3 and 5 both have 7 definitions, the first round finds 3 and
    // the second finds 5.
    uint32_t g = 0;
    while (g < kArmralGuestRegs && (taken[g] || counts[g] != c)) ++g;
    if (g == kArmralGuestRegs) continue;
    // Marked before the test below, so a register that is passed over is not found again for an
    // equal count. It does not use up one of the two preferences, since given stays as it was.
    taken[g] = true;
    // The x87 stack area and the guest state words around it are never allocated.
    if (gZorOptGuestHostRegs[g] != -1 || (g >= 23 && g <= 31)) continue;
    guestPreferred_[g] = given == 0 ? 9 : 10;
    deferredMask_ |= 1u << guestPreferred_[g];
    ++given;
  }
}

// ---------------------------------------------------------------------------------------
// Ranges

armral_LiveRange* armral_Allocator::findOrCreate(armir_Reg r) {
  if (armral_LiveRange* found = rangeOf(r)) return found;
  auto* range = AllocZeroed<armral_LiveRange>(1);
  range->reg_ = r;
  range->hostReg_ = range->spillSlot_ = range->preferred_ = -1;
  range->globalIndex_ = -1;
  range->state_ = ARMRAL_LOCAL;
  if (armir_RegKindOf(r) == ARMIR_REG_VQG) {
    uint32_t guest;
    // A VQG register always stands for a guest register; its binding's absence would be
    // the allocator's own fault.
    ZOR_ASSERT(guestBindings_.get(armir_RegIndex(r), &guest), "armral: VQG%u has no guest binding",
               armir_RegIndex(r));
    if (guest < kArmralGuestRegs) range->preferred_ = guestPreferred_[guest];
  }
  // The index is the position the range is about to get, so it must be stored before Push raises
  // rangeCount_.
  rangeIndex_.set(r, rangeCount_);
  SetRangeCache(r, rangeCount_);
  Push(&ranges_, &rangeCount_, &rangeCap_, range);
  return range;
}

// The global index is the range's place in globals_ and its bit in every edge's live set, so all
// promotions must be done before computeLiveness sizes those sets. The per-node counts start at
// zero here and take in only occurrences walked afterwards.
void armral_Allocator::armral_PromoteRange(armral_LiveRange* range) {
  range->globalIndex_ = int32_t(globalCount_);
  Push(&globals_, &globalCount_, &globalCap_, range);
  range->state_ = ARMRAL_GLOBAL_NOREG;
  InitBitset(&range->nodeSet_, nodeCount_);
  range->nodeUses_ = AllocZeroed<uint32_t>(nodeCount_);
  range->nodeDefs_ = AllocZeroed<uint32_t>(nodeCount_);
}

// True when a phi or another node reads the value, directly or through a chain of tied opers. Take
// a definition in node 3 whose only reader is a tied add in node 3, with the sum read in node 5:
// the first step finds no foreign reader and moves on to the add, the second step sees node 5 and
// returns true.
bool armral_Allocator::armral_IsCrossNode(const armir_Oper* def, armir_Reg reg) const {
  // Follows a value through opers that must write it back to the same register.
  const armir_Oper* at = def;
  for (uint32_t depth = 0; at && depth < 1024; ++depth) {
    const armir_Oper* tied = nullptr;
    for (const armir_Opnd* u = at->firstUse(); u; u = at->nextUse(u)) {
      if (u->reg_ != reg) continue;
      const armir_Oper* user = u->user_;
      if (user->opcode_ == ARMIR_OP_PHI || user->node_ != def->node_) return true;
      if (!tied && user != at && armopt_IsTiedReg(region_, user, reg)) tied = user;
    }
    at = tied;
  }
  return false;
}

void armral_Allocator::armral_BuildLiveRanges() {
  // Host registers are promoted before any oper is walked, so their ranges are always global and
  // take the lowest indices. x19 and x20 get one even if nothing mentions them, because the
  // liveness pass may have to add them to edges into the stop node.
  for (uint32_t n = 0; n < 32; ++n) {
    const armir_Reg r = HostReg(n);
    if ((kArmralReserved >> n) & 1) continue;
    const armir_RegUse& u = region_->regs_.use(r);
    if (u.uses_ || u.defs_ || n == kArmralFlagsArg1Host || n == kArmralFlagsArg2Host)
      armral_PromoteRange(findOrCreate(r));
  }
  for (uint32_t i = nodeCount_; i-- > 0;) {
    armir_Node* node = cfg_->order_[i];
    if (!node->first_) continue;
    const uint32_t nodeNo = i;
    uint32_t pos = 0;
    // The node's first and last opers are left out: they get no position and no occurrences.
    for (armir_Oper* o = node->first_->next_; o && o != node->last_; o = o->next_) {
      o->tmpAttrs_[posAttr_] = pos++;
      for (armir_Opnd* s = o->srcs_; s; s = s->next_) {
        if (!isAllocated(s->reg_)) continue;
        armral_LiveRange* range = findOrCreate(s->reg_);
        // An oper reading the same register twice gets one list entry but raises useCount_ by 2.
        if (!range->uses_.tail_ || range->uses_.tail_->oper_ != o) Append(&range->uses_, o);
        ++range->useCount_;
        if (range->globalIndex_ >= 0) ++range->nodeUses_[nodeNo];
      }
      for (armir_Def* d = o->dsts_; d; d = d->next_) {
        if (!isAllocated(d->reg_)) continue;
        armral_LiveRange* range = findOrCreate(d->reg_);
        // Promotion comes before the counting below, so the definition that reveals a global range
        // is already included in nodeDefs_.
        if (range->globalIndex_ < 0 && armral_IsCrossNode(o, d->reg_)) armral_PromoteRange(range);
        // Only a register with a single definition in the whole region qualifies; with a second
        // one the literal would not be its value everywhere.
        if (armir_RegKindOf(d->reg_) == ARMIR_REG_V && region_->regs_.use(d->reg_).defs_ == 1 &&
            (o->opcode_ == ARMIR_OP_MOV || o->opcode_ == ARMIR_OP_MVN) && o->srcs_ &&
            armir_IsLiteral(o->srcs_->reg_))
          range->constant_ = 1;
        // A jump table's address is made alike on every way into the region: any copy of it
        // makes it again. One that reads the table's base picks a table by it: no copy.
        if (o->opcode_ == ARMIR_OP_JTADDR && !o->src2()) range->constant_ = 1;
        Append(&range->defs_, o);
        ++range->defCount_;
        if (range->globalIndex_ >= 0) ++range->nodeDefs_[nodeNo];
      }
      // A direct call's guest return address goes to X9 for its callee's push.
      if (armir_PutrcPushesInCallee(o) && armir_RegKindOf(o->srcs_->reg_) == ARMIR_REG_V) {
        armral_LiveRange* value = findOrCreate(o->srcs_->reg_);
        // An existing preference wins, so the first one set for this value stays.
        if (value->preferred_ < 0) value->preferred_ = int32_t(kQbarmCallValueReg);
      }
      if (o->opcode_ == ARMIR_OP_MCALL) {
        Append(&info(node)->mcalls_, o);
        mcallNodes_.set(int32_t(nodeNo));
        if (armir_McallStoresFlagsArgs(region_, o)) flagsMcallNodes_.set(int32_t(nodeNo));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Liveness

namespace {

// A null set counts as empty. The source must have at least as many words as the target.
void Union(armir_Bitset* into, const armir_Bitset* from) {
  if (!from) return;
  for (int32_t w = 0; w < into->words_; ++w) into->bits_[w] |= from->bits_[w];
}

}  // namespace

// One backward pass over a node; true when an incoming edge's set changed.
bool armral_Allocator::armral_ComputeNodeLiveness(armir_Node* n, armir_Bitset* live) {
  qlibc_memset(live->bits_, 0, size_t(live->words_) * 8);
  for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) Union(live, liveSet(e));
  armral_NodeInfo* ni = info(n);
  const uint32_t nodeNo = numberOf(n);
  // The local ranges live at the current point, to find the pressure and reset afterwards.
  armral_LiveRange* localLive[256];
  // localCount is how many local ranges are live now; localTracked is how many entries localLive
  // has received, which never shrinks during the walk. A range defined and then read again further
  // up is entered twice. Once 256 entries are used, further local ranges are not counted, so the
  // pressure is then a lower bound.
  uint32_t localCount = 0, localTracked = 0;
  // At most one constant range enters the count per node; later ones are ignored.
  bool constantEntered = false;
  int32_t pressure = 0;
  if (n->first_) {
    for (armir_Oper* o = n->last_; o && o != n->first_; o = o->prev_) {
      // A branch in the middle of the node needs its target's live values again at this point. The
      // starting set held them, but a definition below the branch may have cleared one: if the
      // branch needs x and x is rewritten after it, x must be live above the branch. The last oper
      // needs no such step, as nothing below it could clear a bit.
      if (o != n->last_ && o->target_ && o->target_->from_ == n) Union(live, liveSet(o->target_));
      // Definitions are handled before sources because the walk runs backwards: for x = x + 1, x
      // is cleared and then set again, so it is live above the oper.
      for (armir_Def* d = o->dsts_; d; d = d->next_) {
        armral_LiveRange* r = isAllocated(d->reg_) ? rangeOf(d->reg_) : nullptr;
        if (!r) continue;
        if (r->globalIndex_ >= 0) {
          live->clear(r->globalIndex_);
          // Set even if the value is not live afterwards, since the write itself needs the
          // register in this node.
          r->nodeSet_.set(int32_t(nodeNo));
        } else if (r->liveLocal_) {
          r->liveLocal_ = 0;
          --localCount;
        }
      }
      for (armir_Opnd* s = o->srcs_; s; s = s->next_) {
        armral_LiveRange* r = isAllocated(s->reg_) ? rangeOf(s->reg_) : nullptr;
        if (!r) continue;
        if (r->globalIndex_ >= 0) {
          live->set(r->globalIndex_);
        } else if (!r->liveLocal_ && localTracked < 256 && (!r->constant_ || !constantEntered)) {
          constantEntered |= r->constant_ != 0;
          r->liveLocal_ = 1;
          localLive[localTracked++] = r;
          ++localCount;
        }
      }
      if (int32_t(localCount) > pressure) pressure = int32_t(localCount);
    }
  }
  // Ranges still flagged at the top of the node would otherwise be missed by the next walk, which
  // counts only ranges whose flag is clear.
  for (uint32_t i = 0; i < localTracked; ++i) localLive[i]->liveLocal_ = 0;
  ni->pressure_ = pressure;

  bool changed = false;
  const bool isStop = n == cfg_->stop_;
  armral_LiveRange* x19 = rangeOf(HostReg(kArmralFlagsArg1Host));
  armral_LiveRange* x20 = rangeOf(HostReg(kArmralFlagsArg2Host));
  for (armir_Edge* e = n->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
    // Edges from unnumbered nodes have no live set, so there is nothing to store into.
    if (cfg_->numberIfReached(e->from_) < 0) continue;
    auto* set = reinterpret_cast<armir_Bitset*>(uintptr_t(e->tmpAttrs_[nodeAttr_]));
    bool flags = false;
    if (isStop) {
      // Decided for each edge on its own: two exits into the stop node can differ in whether x19
      // and x20 are live.
      const armir_Oper* exit = ExitOf(region_, e->oper_);
      flags = exit && region_->flagsLiveAtExit(exit) != 0;
    }
    for (int32_t w = 0; w < live->words_; ++w) {
      uint64_t want = live->bits_[w];
      if (flags) {
        armral_LiveRange* const flagRanges[2] = {x19, x20};
        // The upper bits of the global index pick the word and the low six the bit. With x0-x9 all
        // in use, x19 has index 10: word 0, bit 10.
        for (armral_LiveRange* x : flagRanges)
          if (x && (x->globalIndex_ >> 6) == w) want |= uint64_t(1) << (x->globalIndex_ & 63);
      }
      if (set->bits_[w] != want) {
        set->bits_[w] = want;
        changed = true;
      }
    }
  }
  return changed;
}

// Needs the final globalCount_, so it runs after the ranges are built. The sets start empty and
// only gain bits, so the repetition ends once a full round changes nothing.
void armral_Allocator::computeLiveness() {
  for (uint32_t i = 0; i < nodeCount_; ++i)
    for (armir_Edge* e = cfg_->order_[i]->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
      auto* set = AllocZeroed<armir_Bitset>(1);
      InitBitset(set, globalCount_);
      e->tmpAttrs_[nodeAttr_] = reinterpret_cast<uintptr_t>(set);
    }
  armir_Bitset live;
  InitBitset(&live, globalCount_);
  for (bool changed = true; changed;) {
    changed = false;
    // The highest-numbered node gets no pass, so its pressure_ keeps the 0 from begin.
    for (uint32_t i = 0; i + 1 < nodeCount_; ++i) changed |= armral_ComputeNodeLiveness(cfg_->order_[i], &live);
  }
  FreeBitset(&live);
}

// The liveness pass put only defining nodes into a range's node set. This adds nodes the value
// merely passes through or is read in after arriving over an edge, where its register must stay
// reserved as well.
void armral_Allocator::collectNodeSets() {
  armir_Bitset all;
  InitBitset(&all, globalCount_);
  for (uint32_t i = 0; i < nodeCount_; ++i) {
    armir_Node* n = cfg_->order_[i];
    qlibc_memset(all.bits_, 0, size_t(all.words_) * 8);
    for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) Union(&all, liveSet(e));
    // begin cleared the attribute only on edges leaving numbered nodes, so the attribute of other
    // edges must not be read as a set.
    for (armir_Edge* e = n->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_)
      if (cfg_->numberIfReached(e->from_) >= 0) Union(&all, liveSet(e));
    for (uint32_t g = 0; g < globalCount_; ++g)
      if (all.test(int32_t(g))) globals_[g]->nodeSet_.set(int32_t(i));
  }
  FreeBitset(&all);
}

void armral_Allocator::initHostRegSlots() {
  bool anyMcall = false;
  for (int32_t w = 0; w < mcallNodes_.words_; ++w) anyMcall |= mcallNodes_.bits_[w] != 0;
  for (uint32_t n = 0; n < 32; ++n) {
    region_->regs_.makePresent(HostReg(n));
    armral_LiveRange* own = rangeOf(HostReg(n));
    // A host register's own range is bound to that same register, before other global ranges can
    // compete for it.
    if (own && own->globalIndex_ >= 0) armral_AssignGlobalReg(this, own, n);
    armir_Bitset& occ = hostRegs_[n].occupancy_;
    // The order of the tests matters: x10-x18 are both reserved and destroyed by macrocalls, and
    // must be taken in every node rather than just those with a macrocall. The second case is thus
    // left with x0-x9 and x30.
    if ((kArmralReserved >> n) & 1) {
      for (int32_t i = 0; i < occ.count_; ++i) occ.set(i);
    } else if (anyMcall && ((kArmralMcallClobbered >> n) & 1)) {
      Union(&occ, &mcallNodes_);
    } else if (anyMcall && ((kArmralFlagsArgRegs >> n) & 1)) {
      // x19 and x20 are blocked only in nodes whose macrocall stores the flags' operands; other
      // macrocalls leave them available to global ranges.
      Union(&occ, &flagsMcallNodes_);
    }
  }
}
