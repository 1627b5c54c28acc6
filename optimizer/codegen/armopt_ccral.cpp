// Compensation-code register assignment: register allocation gives host registers to the
// main code only; here each compensation code gets its exit-address selection completed and
// its guest registers, N and CN temporaries mapped to host registers. A guest register whose
// fixed host register still holds a value the code reads is written through its home slot
// and reloaded at the end. Running out of scratch registers refuses the region.
#include <initializer_list>

#include "ir/msem_macrocall_desc.h"
#include "ir/qir_tables.h"
#include "optimizer/armir_ccinfo.h"
#include "optimizer/armir_cfg.h"
#include "optimizer/armir_tables.h"
#include "optimizer/codegen/armopt_gencode.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/mem_alloc.h"

namespace {

constexpr uint32_t kGuestIp = 17;
constexpr uint32_t kFlagsArg1 = 20, kFlagsArg2 = 21, kFlagsKind = 22;
constexpr uint32_t kGuestSlots = 0x20, kSimdSlots = 0x310;
constexpr uint32_t kMaxTemps = 64;
constexpr uint32_t kPhysicalCompCode = 0x10;  // region flag: compensation code has host registers

armir_Reg Host(uint32_t r) { return armir_MakeReg(ARMIR_REG_R, r); }
armir_Reg Vec(uint32_t r) { return armir_MakeReg(ARMIR_REG_CR, r); }
int32_t FixedHost(uint32_t g) { return g < 62 ? gZorOptGuestHostRegs[g] : -1; }

bool WritesGuest(const armir_CompCode* cc, uint32_t g) {
  if ((cc->qgWritten_ >> g) & 1) return true;
  for (const armir_Oper* o = cc->code_; o; o = o->next_)
    for (const armir_Def* d = o->dsts_; d; d = d->next_)
      if (d->reg_ == armir_MakeReg(ARMIR_REG_QG, g)) return true;
  return false;
}

// Appends an unlinked oper at the end of the compensation code.
void Append(armir_CompCode* cc, armir_Oper* o) {
  o->next_ = nullptr;
  if (!cc->code_) {
    o->prev_ = nullptr;
    cc->code_ = o;
    return;
  }
  armir_Oper* last = cc->code_;
  while (last->next_) last = last->next_;
  last->next_ = o;
  o->prev_ = last;
}
void Prepend(armir_CompCode* cc, armir_Oper* o) {
  o->prev_ = nullptr;
  o->next_ = cc->code_;
  if (cc->code_) cc->code_->prev_ = o;
  cc->code_ = o;
}
void InsertAfter(armir_Oper* p, armir_Oper* o) {
  o->prev_ = p;
  o->next_ = p->next_;
  if (p->next_) p->next_->prev_ = o;
  p->next_ = o;
}

armir_Oper* Mov(armir_Region* r, armir_Reg src, armir_Reg dst) {
  return r->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &src, 1, &dst, 1, nullptr);
}

// Completes the exit's choice of the next guest instruction pointer.
void Complete(armir_Region* r, armir_Oper* o, armir_CompCode* cc) {
  const armir_Reg ip = armir_MakeReg(ARMIR_REG_QG, kGuestIp);
  if (cc->guestAddrKind_ == 1 && cc->guestAddr1_ == 0) {
    r->regs_.makePresent(ip);
    Prepend(cc, Mov(r, r->makeLiteral(0), ip));
    return;
  }
  if (cc->guestAddrKind_ != 2) return;
  r->regs_.makePresent(ip);
  const armir_OperAttrs a = o->attrs();
  const armir_OperAttrs cond = a & (ARMIR_ATTR_HAS_COND | 0xF0u);
  const bool compareAndBranch = o->opcode_ == ARMIR_OP_CBRANCH || o->opcode_ == ARMIR_OP_CLEAVE;
  armir_Oper* cmp = nullptr;
  if (compareAndBranch) {
    const armir_Opnd* tested = o->opcode_ == ARMIR_OP_CLEAVE ? o->src2() : o->src1();
    const armir_Reg n = cc->newNReg();
    cc->addLiveOut(tested->reg_, n, tested->def_);
    const armir_Reg s[2] = {n, r->makeLiteral(0)};
    const armir_Reg flags = armir_MakeReg(ARMIR_REG_FLAGS, 0);
    cmp = r->createOperN(ARMIR_OP_CMP, gArmirDefaultAttrs | (a & ARMIR_ATTR_T32), s, 2, &flags, 1, nullptr);
  }
  const armir_Reg na = cc->newNReg(), nb = cc->newNReg();
  const armir_Reg cs[3] = {na, nb, armir_MakeReg(ARMIR_REG_FLAGS, 0)};
  armir_Oper* csel = r->createOperN(ARMIR_OP_CSEL, gArmirDefaultAttrs | cond, cs, 3, &ip, 1, nullptr);
  armir_Oper* movA = Mov(r, r->makeLiteral(cc->guestAddr1_), na);
  armir_Oper* movB = Mov(r, r->makeLiteral(cc->guestAddr2_), nb);
  if (compareAndBranch) {
    Append(cc, cmp);
    Append(cc, movA);
    Append(cc, movB);
    Append(cc, csel);
  } else {
    Prepend(cc, csel);
    Prepend(cc, movB);
    Prepend(cc, movA);
  }
}

struct Assigner {
  armir_Region* r;
  armopt_GenState* s;
  armir_RegClassSet st;

  uint32_t TakeInt(uint32_t excluded) {
    const uint32_t free = st.intPool_ & ~st.intBusy_ & ~excluded;
    if (!free) armopt_GenGiveUp(s, "ccral: free phys regs exhausted");
    return uint32_t(__builtin_ctz(free));
  }
  uint32_t TakeVec(uint32_t excluded) {
    const uint32_t free = st.vecPool_ & ~st.vecBusy_ & ~excluded;
    if (!free) armopt_GenGiveUp(s, "ccral: free phys media regs exhausted");
    return uint32_t(__builtin_ctz(free));
  }
  void Read(uint32_t* counts, uint32_t* busy, uint32_t reg) {
    if (reg == 31 || !counts[reg]) return;
    if (--counts[reg] == 0) *busy &= ~(1u << reg);
  }

  void Assign(armir_Oper* o, armir_CompCode* cc) {
    BindStopFlags(o, cc);
    // x0-x9: x10 holds the return-address stack's top.
    st.reset(0x3FF, 0xFFFF);
    for (uint32_t g : {kFlagsArg1, kFlagsArg2})
      if (FixedHost(g) >= 0 && !WritesGuest(cc, g)) st.intPool_ |= 1u << FixedHost(g);
    Complete(r, o, cc);
    // A linked call site's stops complete the move of the target into eip themselves.
    if (o->opcode_ == ARMIR_OP_DCALL && armopt_IsLinkedCallSite(o->prev_)) {
      const armir_Reg ip = armir_MakeReg(ARMIR_REG_QG, kGuestIp);
      r->regs_.makePresent(ip);
      Prepend(cc, Mov(r, o->prev_->src1()->reg_, ip));
    }
    for (const armir_Oper* p = cc->code_; p; p = p->next_)
      for (const armir_Opnd* x = p->srcs_; x; x = x->next_) {
        const uint32_t k = armir_RegKindOf(x->reg_), i = armir_RegIndex(x->reg_);
        if (k == ARMIR_REG_N && i < kMaxTemps) ++st.nUses_[i];
        if (k == ARMIR_REG_CN && i < kMaxTemps) ++st.cnUses_[i];
      }
    // Host registers the exit's own operands still hold, then the live-out bindings.
    uint32_t busy = 0;
    for (const armir_Opnd* x = o->srcs_; x; x = x->next_)
      if (x->ccUsage_ && armir_RegKindOf(x->reg_) == ARMIR_REG_R) busy |= 1u << (armir_RegIndex(x->reg_) & 31);
    for (armir_Opnd* x = o->srcs_; x; x = x->next_)
      if (x->ccUsage_) cc->bindUsage(x, &st, busy);
    for (armir_Oper* p = cc->code_; p; p = p->next_) p = AssignOper(p);
    Reloads(cc);
  }

  // A literal load before the stop in its node, across register work only, takes the stop's
  // compensation code as its own (armopt_gen::GenLiteralLoad) where that code reads none of
  // the registers written in between; the bindings read guest registers and a scratch one,
  // so such a stop shows its flags as it did rather than cost the main code the load's
  // one-word form.
  static bool LiteralLoadTakes(const armir_Oper* o) {
    for (const armir_Oper* p = o->prev_; p && o->node_ && p != o->node_->first_; p = p->prev_) {
      if (p->compCode_) return false;
      const armir_Def* d = p->dsts_;
      if (p->opcode_ == ARMIR_OP_MOV && d && !d->next_ && armir_RegKindOf(d->reg_) == ARMIR_REG_R && p->src1() &&
          armir_IsLiteral(p->src1()->reg_))
        return true;
      const uint32_t group = kArmirOpInfo[p->opcode_].group_;
      if (group != ARMIR_GROUP_ALU && group != ARMIR_GROUP_MOVE) return false;
      for (; d; d = d->next_)
        if (armir_RegKindOf(d->reg_) == ARMIR_REG_FLAGS) return false;
    }
    return false;
  }

  // The state of the flags a stop has pending and no reader kept (armopt_FlagsOpt), bound
  // like an exit's: each operand from where the stop leaves its guest register, the value a
  // binding of the exit gives it or its fixed host register, and the kind. A guest register
  // the list itself computes, or one kept in its home slot only, leaves the stop as it was.
  void BindStopFlags(armir_Oper* o, armir_CompCode* cc) {
    const uint32_t kind = cc->stopFlagsKind_;
    cc->stopFlagsKind_ = 0;
    if (!kind || WritesGuest(cc, kFlagsArg1) || WritesGuest(cc, kFlagsArg2) || WritesGuest(cc, kFlagsKind) ||
        LiteralLoadTakes(o))
      return;
    const uint32_t count = kind < kQirOcpCount && kQirOcpDescs[kind].operands_ >= 2 ? 2 : 1;
    armir_Reg values[2] = {0, 0};
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t g = cc->stopFlagsGuest_[i];
      if (g < 0) {
        values[i] = r->makeLiteral(cc->stopFlagsLiteral_[i]);
        continue;
      }
      const armir_Opnd* bound = nullptr;
      for (const armir_Opnd* x = o->srcs_; x && !bound; x = x->next_)
        if (x->ccUsage_ == armir_CcUsage(ARMIR_CC_QG, uint32_t(g))) bound = x;
      if (bound) {
        values[i] = bound->reg_;
        continue;
      }
      bool listWrites = false;
      for (const armir_Oper* p = cc->code_; p && !listWrites; p = p->next_)
        for (const armir_Def* d = p->dsts_; d; d = d->next_)
          if (d->reg_ == armir_MakeReg(ARMIR_REG_QG, uint32_t(g))) listWrites = true;
      if (listWrites || FixedHost(uint32_t(g)) < 0) return;
      values[i] = Host(uint32_t(FixedHost(uint32_t(g))));
    }
    for (uint32_t g : {kFlagsArg1, kFlagsArg2, kFlagsKind}) r->regs_.makePresent(armir_MakeReg(ARMIR_REG_QG, g));
    for (uint32_t i = 0; i < count; ++i) cc->addLiveOut(values[i], armir_MakeReg(ARMIR_REG_QG, kFlagsArg1 + i));
    cc->addLiveOut(r->makeLiteral(kind), armir_MakeReg(ARMIR_REG_QG, kFlagsKind));
  }

  // Returns the last oper that belongs to p (the home-slot store inserted after it).
  armir_Oper* AssignOper(armir_Oper* p) {
    for (armir_Opnd* x = p->srcs_; x; x = x->next_) {
      const uint32_t k = armir_RegKindOf(x->reg_), i = armir_RegIndex(x->reg_);
      if (k == ARMIR_REG_N) {
        if (i >= kMaxTemps || st.nMap_[i] == kArmirCcNoReg) armopt_GenGiveUp(s, "ccral: unsupported situation");
        x->reg_ = Host(st.nMap_[i]);
        r->regs_.markHostRegUsed(st.nMap_[i]);
        Read(st.intCounts_, &st.intBusy_, st.nMap_[i]);
      } else if (k == ARMIR_REG_CN) {
        if (i >= kMaxTemps || st.cnMap_[i] == kArmirCcNoReg) armopt_GenGiveUp(s, "ccral: unsupported situation");
        x->reg_ = Vec(st.cnMap_[i]);
        Read(st.vecCounts_, &st.vecBusy_, st.cnMap_[i]);
      } else if (k == ARMIR_REG_R) {
        Read(st.intCounts_, &st.intBusy_, i & 31);
      } else if (k == ARMIR_REG_CR) {
        Read(st.vecCounts_, &st.vecBusy_, i & 31);
      }
    }
    uint32_t exInt = 0, exVec = 0;
    const armir_Opnd* s1 = p->src1();
    if (p->opcode_ == ARMIR_OP_BFI && s1 && !armir_IsLiteral(s1->reg_)) exInt |= 1u << (armir_RegIndex(s1->reg_) & 31);
    if ((p->opcode_ == ARMIR_OP_VSETEL || p->opcode_ == ARMIR_OP_VINS) && s1) exVec |= 1u << (armir_RegIndex(s1->reg_) & 31);
    if (p->opcode_ == ARMIR_OP_VMLA || p->opcode_ == ARMIR_OP_VMLS || p->opcode_ == ARMIR_OP_FMLA ||
        p->opcode_ == ARMIR_OP_FMLS) {
      if (s1) exVec |= 1u << (armir_RegIndex(s1->reg_) & 31);
      if (p->src2()) exVec |= 1u << (armir_RegIndex(p->src2()->reg_) & 31);
    }
    armir_Oper* last = p;
    uint32_t releaseInt = 0, releaseVec = 0;
    for (armir_Def* d = p->dsts_; d; d = d->next_) {
      const uint32_t k = armir_RegKindOf(d->reg_), i = armir_RegIndex(d->reg_);
      if (k == ARMIR_REG_QG) {
        const int32_t h = FixedHost(i);
        if (h >= 0 && !(((st.intBusy_ | exInt) >> h) & 1)) {
          d->reg_ = Host(uint32_t(h));
          continue;
        }
        if (h >= 0) st.reloadGuests_ |= uint64_t(1) << i;
        const uint32_t t = TakeInt(exInt);
        st.intBusy_ |= 1u << t;
        releaseInt |= 1u << t;
        d->reg_ = Host(t);
        r->regs_.markHostRegUsed(t);
        armir_Oper* store = r->createHostStore(kGuestSlots + 8 * i, Host(t), nullptr);
        InsertAfter(last, store);
        last = store;
      } else if (k == ARMIR_REG_N && i < kMaxTemps) {
        uint32_t t = st.nMap_[i];
        if (t == kArmirCcNoReg) {
          t = TakeInt(exInt);
          st.nMap_[i] = t;
        }
        st.intCounts_[t] = st.nUses_[i];
        if (st.nUses_[i]) st.intBusy_ |= 1u << t;
        d->reg_ = Host(t);
        r->regs_.markHostRegUsed(t);
      } else if (k == ARMIR_REG_SIMDG) {
        const uint32_t h = 16 + i;
        if (!(((st.vecBusy_ | exVec) >> h) & 1)) {
          d->reg_ = Vec(h);
          continue;
        }
        st.reloadSimd_ |= uint64_t(1) << i;
        const uint32_t t = TakeVec(exVec);
        st.vecBusy_ |= 1u << t;
        releaseVec |= 1u << t;
        d->reg_ = Vec(t);
        const armir_Reg src[3] = {kArmirR31, r->makeLiteral(kSimdSlots + 16 * i), Vec(t)};
        armir_Oper* store = r->createOperN(ARMIR_OP_VSTR, gArmirDefaultAttrs | ARMIR_ATTR_HAS_MEMSIZE |
                                                              armir_OperAttrs(4) << ARMIR_ATTR_MEMSIZE_SHIFT |
                                                              ARMIR_ATTR_HOST,
                                           src, 3, nullptr, 0, nullptr);
        InsertAfter(last, store);
        last = store;
      } else if (k == ARMIR_REG_CN && i < kMaxTemps) {
        uint32_t t = st.cnMap_[i];
        if (t == kArmirCcNoReg) {
          t = TakeVec(exVec);
          st.cnMap_[i] = t;
        }
        st.vecCounts_[t] = st.cnUses_[i];
        if (st.cnUses_[i]) st.vecBusy_ |= 1u << t;
        d->reg_ = Vec(t);
      }
    }
    st.intBusy_ &= ~releaseInt;
    st.vecBusy_ &= ~releaseVec;
    return last;
  }

  void Reloads(armir_CompCode* cc) {
    for (uint32_t g = 0; g < 62; ++g)
      if ((st.reloadGuests_ >> g) & 1) {
        const uint32_t h = uint32_t(FixedHost(g));
        r->regs_.markHostRegUsed(h);
        Append(cc, r->createHostLoad(kGuestSlots + 8 * g, Host(h), 8, nullptr));
      }
    for (uint32_t k = 0; k < 16; ++k)
      if ((st.reloadSimd_ >> k) & 1) {
        const armir_Reg src[2] = {kArmirR31, r->makeLiteral(kSimdSlots + 16 * k)};
        const armir_Reg dst = Vec(16 + k);
        Append(cc, r->createOperN(ARMIR_OP_VLDR, gArmirDefaultAttrs | ARMIR_ATTR_HAS_MEMSIZE |
                                                     armir_OperAttrs(4) << ARMIR_ATTR_MEMSIZE_SHIFT | ARMIR_ATTR_HOST,
                                  src, 2, &dst, 1, nullptr));
      }
  }
};

}  // namespace

void armopt_CcAssign(armopt_GenState* s, armir_Region* region, armir_Oper* oper) {
  Assigner a{region, s, {}};
  a.Assign(oper, oper->compCode_);
}

// ---- The flags a region comes in with

namespace {

constexpr uint32_t kFlagsArg1Host = 19, kFlagsArg2Host = 20, kFlagsOpcode = 22;
static_assert(kArmoptFlagsArgSlot == kGuestSlots + 8 * kFlagsArg1);
// The lazy flags' state (eflags.d to the flags opcode) and the flag bytes in the context.
constexpr uint32_t kFlagsStateFirst = kGuestSlots + 8 * 18, kFlagsStateEnd = kGuestSlots + 8 * 23;
constexpr uint32_t kFlagBytesFirst = 1056, kFlagBytesEnd = 1064;
constexpr uint32_t kFlagsKindSlot = kGuestSlots + 8 * kFlagsOpcode;

// A macrocall of one of the rep routines (the numbers the generator calls directly).
bool IsRepMcall(const armir_Region* r, const armir_Oper* o) {
  const armir_Opnd* a = o->src1();
  if (!a || !(armir_IsLiteral(a->reg_) || (a->def_ && a->def_->src1() && armir_IsLiteral(a->def_->src1()->reg_))))
    return false;
  const uint64_t number = r->opndLiteralOrMovSource(o, a);
  return number >= kArmoptMcallRepFirst && number <= kArmoptMcallRepLast;
}

bool WritesFlagsArgs(const armir_Oper* o) {
  for (const armir_Def* d = o->dsts_; d; d = d->next_)
    if (d->reg_ == Host(kFlagsArg1Host) || d->reg_ == Host(kFlagsArg2Host)) return true;
  return false;
}

// The store of a flag computation's kind right behind the moves of its operands into x19/x20
// (with the move of the kind into the stored register between them or not).
bool FollowsFlagsArgsMoves(const armir_Oper* store) {
  const armir_Oper* p = store->prev_;
  const armir_Opnd* value = store->src3();
  if (p && !WritesFlagsArgs(p) && p->opcode_ == ARMIR_OP_MOV && p->firstDef() && value && p->firstDef()->reg_ == value->reg_)
    p = p->prev_;
  return p && p->opcode_ == ARMIR_OP_MOV && WritesFlagsArgs(p);
}

// How an oper ends the stretch of flags held in x19/x20 and in their slots as they are.
enum class FlagsEnd : uint8_t {
  kNone,
  // Something else may stand in the context's flags state from here on: a write of the lazy
  // state or of a flag byte, a flag the callee may set, code that leaves.
  kOther,
  // The store of the lazy kind right behind the moves of a flag computation's operands
  // into x19/x20: the region's own flags, which x19/x20 hold and, with a store of both
  // behind it, their slots too.
  kWritten,
  // A macrocall whose wrapper stores x19/x20 into their slots and loads them back (they
  // hold the guest's flags operands there, the call reads every guest register): the flags
  // stay as they were, and the slots now hold the operands x19/x20 hold.
  kStored,
};

// The macrocalls that leave x19/x20, their slots and the flags alone: the rep routines
// (called without the wrapper, they touch x0-x9 only) and the routines behind the wrapper
// that stores the caller-saved registers only, when they neither read nor write a flag.
// The poll point behind them is still in the stretch.
FlagsEnd McallEndsFlags(const armir_Region* r, const armir_Oper* o) {
  if (IsRepMcall(r, o)) return FlagsEnd::kNone;
  const armir_Opnd* a = o->src1();
  if (!a || !(armir_IsLiteral(a->reg_) || (a->def_ && a->def_->src1() && armir_IsLiteral(a->def_->src1()->reg_))))
    return FlagsEnd::kOther;
  const uint64_t number = r->opndLiteralOrMovSource(o, a);
  if (number >= uint64_t(kMsemMacrocallCount)) return FlagsEnd::kOther;
  const msem_MacrocallDesc& d = kMacrocallDescs[number];
  if (d.flagsRead_ != 0 || d.flagsWritten_ != 0 || (d.category_ & kMcallExits)) return FlagsEnd::kOther;
  return (d.category_ & (kMcallReadsState | kMcallWritesState | kMcallTouchesMemory)) ? FlagsEnd::kStored
                                                                                       : FlagsEnd::kNone;
}

FlagsEnd EndsEntryFlags(const armir_Region* r, const armir_Oper* o) {
  switch (o->opcode_) {
    case ARMIR_OP_MCALL:
      return McallEndsFlags(r, o);
    // A macro fallback leaves only on its condition: the code behind it goes on with the
    // flags as they were (a division's overflow check behind its zero check still needs
    // x19/x20 put back for the runtime, which reads them as the guest's flags operands).
    case ARMIR_OP_MFALLBACK:
      return FlagsEnd::kNone;
    case ARMIR_OP_MEXIT: case ARMIR_OP_CALL: case ARMIR_OP_DCALL:
      return FlagsEnd::kOther;
    case ARMIR_OP_STR: case ARMIR_OP_STP: case ARMIR_OP_STRDB: case ARMIR_OP_STPDB: {
      if (!(o->attrs() & ARMIR_ATTR_HOST)) return FlagsEnd::kNone;
      const armir_Opnd* at = o->src2();
      if (!at || !armir_IsLiteral(at->reg_)) return FlagsEnd::kOther;
      const uint64_t first = r->literalOf(at->reg_);
      const uint64_t end = first + (o->opcode_ == ARMIR_OP_STP || o->opcode_ == ARMIR_OP_STPDB ? 16 : 8);
      if (o->opcode_ == ARMIR_OP_STR && first == kFlagsKindSlot && end == first + 8 && FollowsFlagsArgsMoves(o))
        return FlagsEnd::kWritten;
      return (first < kFlagsStateEnd && end > kFlagsStateFirst) || (first < kFlagBytesEnd && end > kFlagBytesFirst)
                 ? FlagsEnd::kOther
                 : FlagsEnd::kNone;
    }
    default:
      return armir_OpInfoOf(o->opcode_).group_ == ARMIR_GROUP_STRING || armir_OpInfoOf(o->opcode_).group_ == ARMIR_GROUP_GUESTFLAGS
                 ? FlagsEnd::kOther
                 : FlagsEnd::kNone;
  }
}

// What a way from an entry leaves in x19/x20 and the context: the entry's flags with x19/x20
// as they came (kAsCame) or given to other values since (kReused); flags that a wrapper
// stored from x19/x20 into the slots, x19/x20 untouched since (kStored) or written since
// (kStoredReused); flags the region computed itself into x19/x20 (kMine, kMineReused),
// whose operands the slots hold once the computation is followed by their store; or other
// flags of the region's own, which the slots do not hold (kOwn, kOwnReused). Each edge
// holds the set of the ways there.
constexpr uint8_t kAsCame = 1, kReused = 2, kOwn = 4, kOwnReused = 8, kStored = 16, kStoredReused = 32, kMine = 64,
                  kMineReused = 128;

uint8_t AfterEnd(uint8_t st, FlagsEnd end) {
  if (!st || end == FlagsEnd::kNone) return st;
  return end == FlagsEnd::kStored ? kStored : end == FlagsEnd::kWritten ? kMine : kOwn;
}
uint8_t AfterWrite(uint8_t st) {
  return uint8_t((st & (kAsCame | kReused) ? kReused : 0) | (st & (kOwn | kOwnReused) ? kOwnReused : 0) |
                 (st & (kStored | kStoredReused) ? kStoredReused : 0) | (st & (kMine | kMineReused) ? kMineReused : 0));
}

// A site reloads x19/x20 from the slots when some way to it reused them while flags the
// slots hold (or are made to hold) are pending, and no way has flags of the region's own
// that the slots do not hold.
bool NeedsReload(uint8_t st) {
  return (st & (kReused | kStoredReused | kMineReused)) && !(st & (kOwn | kOwnReused));
}

struct StretchWalk {
  const armir_Region* r;
  uint8_t* edges;  // by edge number

  uint8_t In(const armir_Node* n) const {
    uint8_t in = n->guestEntry_ ? kAsCame : 0;
    for (const armir_Edge* e = n->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) in |= edges[e->number_];
    return in;
  }

  // One walk over the node; each site that needs the reload goes to `sites` when given, and
  // each macrocall that would store x19/x20 into the slots while they hold other values
  // to `mcalls`. True when an outgoing edge's set grew.
  bool Walk(const armir_Node* n, armopt_List<armir_CompCode*>* sites, armopt_List<armir_Oper*>* mcalls) {
    uint8_t st = In(n);
    bool changed = false;
    auto leave = [&](const armir_Edge* e) {
      if ((edges[e->number_] | st) != edges[e->number_]) {
        edges[e->number_] |= st;
        changed = true;
      }
    };
    for (const armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
      armir_CompCode* cc = o->compCode_;
      if (sites && cc && cc->exit_ == o && NeedsReload(st) && !WritesGuest(cc, kFlagsArg1) &&
          !WritesGuest(cc, kFlagsArg2) && !WritesGuest(cc, kFlagsOpcode))
        sites->push(cc);
      const FlagsEnd end = EndsEntryFlags(r, o);
      if (mcalls && end == FlagsEnd::kStored && NeedsReload(st)) mcalls->push(const_cast<armir_Oper*>(o));
      st = AfterEnd(st, end);
      // The wrapper's load of x19/x20 back is no reuse.
      if (end != FlagsEnd::kStored && WritesFlagsArgs(o)) st = AfterWrite(st);
      if (o->target_ && o->target_->from_ == n) leave(o->target_);
    }
    for (const armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
      if (!e->oper_ || e->oper_ == n->last_) leave(e);
    return changed;
  }
};

}  // namespace

void armopt_FindEntryFlagsStretch(const armir_Region* region, armopt_EntryFlagsKeep* keep) {
  const armir_Cfg& g = region->cfg_;
  const uint32_t edgeCount = g.nextEdgeNumber_ + 1;
  StretchWalk w{region, static_cast<uint8_t*>(mem_Alloc(edgeCount))};
  for (uint32_t i = 0; i < edgeCount; ++i) w.edges[i] = 0;
  auto body = [&](const armir_Node* n) { return n != g.start_ && n != g.stop_ && n->first_ && n->last_; };
  for (bool changed = true; changed;) {
    changed = false;
    for (const armir_Node* n = g.nodesHead_; n; n = n->next_)
      if (body(n)) changed |= w.Walk(n, nullptr, nullptr);
  }
  for (const armir_Node* n = g.nodesHead_; n; n = n->next_)
    if (body(n)) w.Walk(n, &keep->reloads_, &keep->mcallReloads_);
  if (keep->reloads_.count_ || keep->mcallReloads_.count_) {
    // An entry needs the stp when one of those sites lies ahead of it in the stretch.
    const uint32_t nodeCount = g.nextNodeNumber_ + 1;
    uint8_t* seen = static_cast<uint8_t*>(mem_Alloc(nodeCount));
    uint8_t* holds = static_cast<uint8_t*>(mem_Alloc(nodeCount));
    for (uint32_t i = 0; i < nodeCount; ++i) holds[i] = 0;
    for (uint32_t i = 0; i < keep->reloads_.count_; ++i) holds[keep->reloads_.items_[i]->exit_->node_->number_] = 1;
    for (uint32_t i = 0; i < keep->mcallReloads_.count_; ++i) holds[keep->mcallReloads_.items_[i]->node_->number_] = 1;
    armopt_List<const armir_Node*> stack;
    for (armir_Node* entry = g.nodesHead_; entry; entry = entry->next_) {
      if (!entry->guestEntry_ || !body(entry)) continue;
      for (uint32_t i = 0; i < nodeCount; ++i) seen[i] = 0;
      bool found = false;
      stack.push(entry);
      seen[entry->number_] = 1;
      while (stack.count_ && !found) {
        const armir_Node* n = stack.items_[--stack.count_];
        if (!(w.In(n) & (kAsCame | kReused))) continue;
        found = holds[n->number_] != 0;
        for (const armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
          if (body(e->to_) && !seen[e->to_->number_]) {
            seen[e->to_->number_] = 1;
            stack.push(e->to_);
          }
      }
      stack.count_ = 0;
      if (found) keep->entries_.push(entry);
    }
    // A computation of the region's own flags needs the store of both behind it when one of
    // those sites lies ahead of it before the stretch ends.
    auto isSite = [&](const armir_Oper* o) {
      for (uint32_t i = 0; i < keep->reloads_.count_; ++i)
        if (keep->reloads_.items_[i]->exit_ == o) return true;
      for (uint32_t i = 0; i < keep->mcallReloads_.count_; ++i)
        if (keep->mcallReloads_.items_[i] == o) return true;
      return false;
    };
    auto reachesSite = [&](const armir_Oper* from) {
      for (uint32_t i = 0; i < nodeCount; ++i) seen[i] = 0;
      bool found = false;
      auto follow = [&](const armir_Edge* e) {
        if (body(e->to_) && !seen[e->to_->number_]) {
          seen[e->to_->number_] = 1;
          stack.push(e->to_);
        }
      };
      auto scan = [&](const armir_Node* n, const armir_Oper* o) {
        for (; o && o != n->last_; o = o->next_) {
          if (isSite(o)) {
            found = true;
            return;
          }
          if (EndsEntryFlags(region, o) != FlagsEnd::kNone) return;
          if (o->target_ && o->target_->from_ == n) follow(o->target_);
        }
        for (const armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
          if (!e->oper_ || e->oper_ == n->last_) follow(e);
      };
      scan(from->node_, from->next_);
      while (stack.count_ && !found) {
        const armir_Node* n = stack.items_[--stack.count_];
        scan(n, n->first_->next_);
      }
      stack.count_ = 0;
      return found;
    };
    for (const armir_Node* n = g.nodesHead_; n; n = n->next_) {
      if (!body(n)) continue;
      for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_)
        if (EndsEntryFlags(region, o) == FlagsEnd::kWritten && reachesSite(o)) keep->stores_.push(o);
    }
    stack.release();
    mem_Free(holds);
    mem_Free(seen);
  }
  mem_Free(w.edges);
}

bool armopt_StoresFlagsArgsBehind(const armopt_EntryFlagsKeep& keep, const armir_Oper* o) {
  for (uint32_t i = 0; i < keep.stores_.count_; ++i)
    if (keep.stores_.items_[i] == o) return true;
  return false;
}

void armopt_AddEntryFlagsReloads(armir_Region* region, const armopt_EntryFlagsKeep& keep) {
  for (uint32_t i = 0; i < keep.reloads_.count_; ++i) {
    armir_CompCode* cc = keep.reloads_.items_[i];
    // The stop binds the region's own pending flags instead (Assigner::BindStopFlags).
    if (WritesGuest(cc, kFlagsArg1) || WritesGuest(cc, kFlagsArg2)) continue;
    for (uint32_t h : {kFlagsArg1Host, kFlagsArg2Host}) {
      region->regs_.markHostRegUsed(h);
      Append(cc, region->createHostLoad(kArmoptFlagsArgSlot + 8 * (h - kFlagsArg1Host), Host(h), 8, nullptr));
    }
  }
}

bool armopt_ReloadsFlagsArgsBefore(const armopt_EntryFlagsKeep& keep, const armir_Oper* o) {
  for (uint32_t i = 0; i < keep.mcallReloads_.count_; ++i)
    if (keep.mcallReloads_.items_[i] == o) return true;
  return false;
}

bool armopt_KeepsEntryFlags(const armopt_EntryFlagsKeep& keep, const armir_Node* n) {
  for (uint32_t i = 0; i < keep.entries_.count_; ++i)
    if (keep.entries_.items_[i] == n) return true;
  return false;
}

void armopt_CcAssignRegion(armopt_GenState* s, armir_Region* region) {
  armopt_List<armir_CompCode*> done;
  for (armir_Node* n = region->cfg_.nodesHead_; n; n = n->next_)
    for (armir_Oper* o = n->first_; o; o = o->next_) {
      armir_CompCode* cc = o->compCode_;
      bool seen = !cc;
      for (uint32_t i = 0; !seen && i < done.count_; ++i) seen = done.items_[i] == cc;
      if (!seen) {
        done.push(cc);
        armopt_CcAssign(s, region, o);
      }
      if (o == n->last_) break;
    }
  done.release();
  region->flags_ |= kPhysicalCompCode;
}
