// Home-slot store clean-up: the last step of register allocation. Works node by node; an
// exit between a deleted store and the store that overwrites it gets a copy of the deleted
// store in its compensation code, which reads the stored register through a live-out
// binding, so the walk keeps track of whether that register still holds the value.
#include "optimizer/regalloc/armral_homeslot.h"

#include "ir/msem_macrocall_desc.h"
#include "ir/qir_tables.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "qlibc/qlibc_string.h"

namespace {

constexpr uint32_t kMcallClobbered = 0x4007FFFF;  // x0-x18 and x30
constexpr uint8_t kMcallSeesGuestState = 0x17;     // exits, reads or writes guest state, touches memory
constexpr uint32_t kHomeSlotBase = 32;
constexpr uint32_t kHomeSlotEnd = kHomeSlotBase + 8 * kArmralHomeSlots;

void Empty(armral_HomeSlotEntry* e) {
  e->store_ = nullptr;
  e->reg_ = -1;
  e->clobbered_ = 0;
}

void EmptyAll(armral_HomeSlotEntry* entries) {
  for (uint32_t g = 0; g < kArmralHomeSlots; ++g) Empty(&entries[g]);
}

// The macrocall's number when its first source is a literal or a register a mov of a literal
// defines; -1 when it is not known.
int64_t McallNumber(const armir_Region* region, const armir_Oper* o) {
  const armir_Opnd* s = o->srcs_;
  if (!s) return -1;
  if (armir_IsLiteral(s->reg_)) return int64_t(region->literalOf(s->reg_));
  const armir_Oper* def = s->def_;
  if (def && def->opcode_ == ARMIR_OP_MOV && def->srcs_ && armir_IsLiteral(def->srcs_->reg_))
    return int64_t(region->literalOf(def->srcs_->reg_));
  return -1;
}

// Opers after which the slots' contents may be read by code outside the node's main path:
// leaving the region, calls, and macrocalls that see the guest state (an unknown macrocall
// counts as one).
bool IsBarrier(const armir_Region* region, const armir_Oper* o) {
  if (o->opcode_ == ARMIR_OP_MCALL) {
    const int64_t n = McallNumber(region, o);
    return n < 0 || n >= int64_t(kMsemMacrocallCount) || (kMacrocallDescs[n].category_ & kMcallSeesGuestState);
  }
  // Every other way out of the region reads the guest state it leaves behind.
  return armir_IsExit(region, o);
}

// Opers whose results are written before their compensation code can run.
bool ClobbersBeforeItsExit(const armir_Oper* o) {
  switch (o->opcode_) {
    case ARMIR_OP_PUTRC: case ARMIR_OP_PUTRC2: case ARMIR_OP_GDCC_ADDR: case ARMIR_OP_VPI:
    case ARMIR_OP_REP_MOVS: case ARMIR_OP_REP_STOS:
      return true;
    default:
      return false;
  }
}

uint32_t AccessSize(const armir_Oper* o) { return 1u << ((o->attrs_ >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7); }

enum Access { kNone, kStore, kLoad, kOther };

bool AccessesMemory(uint32_t opcode) {
  switch (opcode) {
    case ARMIR_OP_LDR: case ARMIR_OP_LDRIA: case ARMIR_OP_STR: case ARMIR_OP_STRDB:
    case ARMIR_OP_LDP: case ARMIR_OP_LDPIA: case ARMIR_OP_STP: case ARMIR_OP_STPDB:
    case ARMIR_OP_FLDR: case ARMIR_OP_FSTR: case ARMIR_OP_VLD1: case ARMIR_OP_VST1:
    case ARMIR_OP_VLDR: case ARMIR_OP_VSTR:
      return true;
    default:
      return false;
  }
}

// How the oper touches the home slots. kStore and kLoad: a whole slot, *slot; kOther: some
// other access to the frame that may reach them (a narrower or unaligned one, a pair, a
// vector access), for which every pending store stays.
Access HomeSlotAccess(const armir_Region* region, const armir_Oper* o, uint32_t* slot) {
  bool isLoad;
  int64_t offset;
  if (!AccessesMemory(o->opcode_) || !o->srcs_ || o->srcs_->reg_ != kArmirR31 ||
      !armir_IsHostFrameAccess(region, o, &isLoad, &offset))
    return kNone;
  // Pairs of 16-byte registers reach 32 bytes.
  const uint32_t size = o->opcode_ == ARMIR_OP_LDR || o->opcode_ == ARMIR_OP_STR ? AccessSize(o) : 32;
  if (offset + int64_t(size) <= int64_t(kHomeSlotBase) || offset >= int64_t(kHomeSlotEnd)) return kNone;
  if ((o->opcode_ == ARMIR_OP_LDR || o->opcode_ == ARMIR_OP_STR) && (o->attrs_ & ARMIR_ATTR_HOST) &&
      size == 8 && offset >= int64_t(kHomeSlotBase) && (offset - kHomeSlotBase) % 8 == 0) {
    *slot = uint32_t((offset - kHomeSlotBase) / 8);
    // A store that a copy in an exit could not stand for stays where it is.
    if (!isLoad && o->compCode_) return kOther;
    return isLoad ? kLoad : kStore;
  }
  return kOther;
}

// The value a store writes: its third source.
const armir_Opnd* StoredValue(const armir_Oper* store) {
  const armir_Opnd* s = store->srcs_;
  return s && s->next_ ? s->next_->next_ : nullptr;
}

// The node walk's entries with the set of those holding a pending store: an entry without
// one is always empty, so the walk visits only the set's members, in rising slot order.
static_assert(kArmralHomeSlots <= 64);
struct Pending {
  armral_HomeSlotEntry* e;
  uint64_t set;

  template <class Fn>
  void forEach(uint64_t among, Fn fn) {
    for (uint64_t m = set & among; m; m &= m - 1) fn(uint32_t(__builtin_ctzll(m)));
  }
  void empty(uint32_t g) {
    Empty(&e[g]);
    set &= ~(uint64_t(1) << g);
  }
  void emptyAll() {
    forEach(~uint64_t(0), [&](uint32_t g) { Empty(&e[g]); });
    set = 0;
  }
  // armral_TrackRegClobber over the pending entries only.
  void trackClobber(const armir_Oper* oper) {
    for (const armir_Def* d = oper->dsts_; d; d = d->next_) {
      if (armir_RegKindOf(d->reg_) != ARMIR_REG_R) continue;
      const int32_t r = int32_t(armir_RegIndex(d->reg_));
      forEach(~uint64_t(0), [&](uint32_t g) {
        if (e[g].reg_ == r) e[g].clobbered_ = 1;
      });
    }
    if (oper->opcode_ == ARMIR_OP_MCALL)
      forEach(~uint64_t(0), [&](uint32_t g) {
        const int32_t r = e[g].reg_;
        if (r >= 0 && r < 32 && ((kMcallClobbered >> r) & 1)) e[g].clobbered_ = 1;
      });
  }
};

// The pending store s goes: the exits between it and `at` get a copy first.
void RemoveStore(armir_Region* region, armir_Oper* s, const armir_Oper* at) {
  for (armir_Oper* p = s->next_; p && p != at; p = p->next_)
    if (p->compCode_) p->compCode_->sinkOper(s);
  region->deleteOper(s);
}

}  // namespace

void armral_TrackRegClobber(armral_HomeSlotEntry entries[kArmralHomeSlots], const armir_Oper* oper) {
  // Every entry naming the register, not only the first: two slots may have been stored
  // from one register, and each copy would read it.
  Pending p{entries, 0};
  for (uint32_t g = 0; g < kArmralHomeSlots; ++g)
    if (entries[g].store_) p.set |= uint64_t(1) << g;
  p.trackClobber(oper);
}

void armral_CleanHomeSlots(armir_Region* region) {
  armral_HomeSlotEntry entries[kArmralHomeSlots];
  EmptyAll(entries);
  Pending p{entries, 0};
  for (armir_Node* node = region->cfg_.nodesHead_; node; node = node->next_) {
    p.emptyAll();
    if (!node->first_) continue;
    for (armir_Oper* o = node->first_; o; o = o->next_) {
      uint32_t slot = 0;
      switch (HomeSlotAccess(region, o, &slot)) {
        case kStore: {
          armral_HomeSlotEntry& e = entries[slot];
          if (e.store_) RemoveStore(region, e.store_, o);
          const armir_Opnd* value = StoredValue(o);
          Empty(&e);
          e.store_ = o;
          p.set |= uint64_t(1) << slot;
          if (value && armir_RegKindOf(value->reg_) == ARMIR_REG_R) {
            e.reg_ = int32_t(armir_RegIndex(value->reg_));
          } else if (!value || !armir_IsLiteral(value->reg_)) {
            // A value the walk cannot follow is never copied into an exit.
            e.clobbered_ = 1;
          }
          break;
        }
        case kLoad:
          p.empty(slot);
          break;
        case kOther:
          p.emptyAll();
          break;
        case kNone:
          break;
      }
      if (IsBarrier(region, o)) p.emptyAll();
      const bool early = ClobbersBeforeItsExit(o);
      if (early) p.trackClobber(o);
      if (armir_CompCode* cc = o->compCode_) {
        // The exit writes these guest registers itself: the pending stores are overwritten
        // there, and the exits before it get their copies. Not the lazy-flags opcode: an
        // exit writes the lazy state of flags kept in registers, which the main path never
        // writes back, so the main path's own store of it stays.
        const uint64_t written = cc->qgWritten_ & ~(uint64_t(1) << QIR_QG_FLAGS_OPCODE);
        p.forEach(written, [&](uint32_t g) {
          RemoveStore(region, entries[g].store_, o);
          p.empty(g);
        });
        // A store whose register has changed cannot be copied to a later exit: it stays.
        p.forEach(~uint64_t(0), [&](uint32_t g) {
          if (entries[g].clobbered_) p.empty(g);
        });
      }
      if (!early) p.trackClobber(o);
      if (o == node->last_) break;
    }
  }
}
