// Oper generation: control transfer (branches, exits, calls, macrocalls, macro fallbacks),
// the runtime-context opers (return-address stack and the indirect-jump and -call caches)
// and the string loops; then the out-of-line exit stubs and the branch patches that follow
// the main code.
#include <string.h>

#include "defs/msem_context_offsets.h"
#include "ir/msem_calcflags.h"
#include "ir/msem_macrocall_desc.h"
#include "mapper/qbarm_control.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_regcache.h"
#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/codegen/armopt_encode.h"
#include "optimizer/codegen/armopt_genopnd.h"
#include "optimizer/intake/rdescr_region.h"
#include "option/option.h"

using namespace armopt_gen;

namespace {

// The return-address stack's top while translated code runs.
constexpr uint32_t kRas = kQbarmRasReg;
// Thread-area offsets that generated code addresses through SP.
constexpr uint32_t kReturnStackSlot = 0x10;  // the runtime's copy of kRas
constexpr uint32_t kFallbackArgSlots = 0x440;
constexpr uint32_t kFallbackLinkSlot = 0x558;
constexpr uint32_t kJumpCache = 0x1000;
constexpr uint32_t kCallCache = 0x3000;
// Macrocalls the generated code names.
constexpr uint32_t kMcallFallback = 4;
constexpr uint32_t kMcallRepFirst = kArmoptMcallRepFirst, kMcallRepLast = kArmoptMcallRepLast;
constexpr uint32_t kMcallWrapAllAll = 294, kMcallWrapAllUnsafe = 295, kMcallWrapUnsafe = 296;
constexpr uint32_t kX3 = 3, kX4 = 4, kX30 = 30;

uint32_t Here(const armopt_GenState* s) { return s->image_->mainLength_; }
bool IsBranchKind(const armir_Oper* o) {
  return o && o->opcode_ >= ARMIR_OP_BRANCH && o->opcode_ <= ARMIR_OP_CLEAVE;
}

// The registers of a linked indirect call site (the gdcc_addr's target and its three
// results) leave X9 to the guest return address and are distinct.
bool LinkedSiteRegsFit(const armir_Oper* g) {
  uint32_t regs[4] = {Reg(g->src1()), Dst(g, 0), Dst(g, 1), Dst(g, 2)};
  for (uint32_t i = 0; i < 4; ++i) {
    if (regs[i] == kQbarmCallValueReg || regs[i] == kQbarmEipReg || regs[i] >= 31) return false;
    for (uint32_t k = 0; k < i; ++k)
      if (regs[i] == regs[k]) return false;
  }
  return true;
}

// Whether this putrc2 leaves its push to its call's callee, as allocated.
bool PushesInCallee(const armir_Oper* putrc) {
  if (!armir_PutrcPushesInCallee(putrc)) return false;
  return putrc->next_->opcode_ == ARMIR_OP_CALL || LinkedSiteRegsFit(putrc->next_->next_);
}

bool IsLinkedSite(const armir_Oper* g) { return armopt_IsLinkedCallSite(g); }

// Whether the code at a return address can go on without its callee's flags: its guest code
// writes every flag before it reads one or leaves, and nothing there stops or faults before
// the flags are written, where a completion or a signal handler would see the guest state
// without them. Its first instruction is then a compare or an operation of registers and
// immediates, and the region's code there starts with its work, not with a site.
bool ReturnPointNeedsNoFlags(const armir_Region* r, uint64_t addr) {
  if (armir_GuestFlagsLive(r->source_, addr)) return false;
  if (!armir_GuestWritesFlagsFirst(r->source_, addr)) return false;
  for (const armir_Node* n = r->cfg_.nodesHead_; n; n = n->next_) {
    if (!n->guestEntry_ || !n->first_ || n->first_->guestAddr_ != addr) continue;
    // An entry node left empty falls into the node that holds the code.
    for (uint32_t hops = 0; hops < 4 && n && n->first_; ++hops) {
      const armir_Oper* o = n->first_->next_;
      // The compare's oper may carry the address of the branch it was fused into.
      if (o && o != n->last_) return !o->compCode_ && o->guestAddr_ >= addr && o->guestAddr_ - addr < 16;
      const armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_;
      n = e && !e->succNext_ ? e->to_ : nullptr;
    }
    return false;
  }
  return false;
}

// The ADR of the last putrc now points behind the call that follows it: the return address
// the return-address stack hands back. A return through the stack arrives there with the
// flags its callee left pending and X30 at the return's continuation, which commits them:
// the region's code behind the call finds them in the guest state after calling it. Code at
// the return address that needs none of them goes on without the continuation, as the block
// translator's return points do.
void CompleteReturnPoint(armopt_GenState* s, const armir_Region* r, const armir_Oper* call) {
  if (s->adrPending_) {
    s->patchWord(s->adrSite_, armopt_EncodeAdr(s->adrReg_, int32_t(Here(s) - s->adrSite_)));
    s->adrPending_ = false;
  }
  const armir_Opnd* ret = Src(call, 2);
  if (ret && IsLit(ret) && ReturnPointNeedsNoFlags(r, Lit(r, ret))) return;
  W(s, armopt_EncodeBlr(kX30));
}

uint32_t WrapperOf(uint32_t macrocall) {
  // The flags' routines (the calculation, the materialisers and the CF and ZF getters) touch
  // no vector register: the guest's vectors stay in theirs.
  const bool flags = (macrocall >= uint32_t(kMsemCalcFlags) && macrocall <= uint32_t(kMsemCalcFlagsOcpZf)) ||
                     (macrocall >= uint32_t(kMsemMcallMaterialiserBase) && macrocall < uint32_t(kMsemMacrocallCount));
  if (flags) return uint32_t(kMsemMcwNoVectors);
  const uint8_t category = macrocall < kMsemMacrocallCount ? kMacrocallDescs[macrocall].category_ : 0;
  if (category & 0x04) return kMcallWrapAllAll;
  if (category & 0x13) return kMcallWrapAllUnsafe;
  return kMcallWrapUnsafe;
}

void Mcall(armopt_GenState* s, const armir_Region* r, armir_Oper* o) {
  // The macrocall number: the operand's literal, or the one its defining mov loaded.
  const armir_Opnd* a = o->src1();
  if (!IsLit(a) && !(a->def_ && a->def_->src1() && IsLit(a->def_->src1())))
    Unsupported(s, "armopt_GenMcall: unsupported situation");
  const uint64_t number = r->opndLiteralOrMovSource(o, a);
  uint32_t xn = Reg(o->src1());
  if (number >= kMcallRepFirst && number <= kMcallRepLast) {
    // Called directly. A literal address operand is loaded here (X30 dies in the call).
    if (IsLit(o->src1())) {
      armopt_EmitMacrocallAddress(s, uint32_t(number), kX30);
      xn = kX30;
    }
    // The routine need not keep the return-address stack's register.
    W(s, armopt_EncodeLdStUImm(8, 0, 0, 31, kReturnStackSlot, kRas));
    armopt_AddCompSite(s, o->compCode_);
    W(s, armopt_EncodeBlr(xn));
    return W(s, armopt_EncodeLdStUImm(8, 1, 0, 31, kReturnStackSlot, kRas));
  }
  if (number >= kMsemMacrocallCount) Unsupported(s, "armopt_GenMcall: unsupported situation");
  // Through the wrapper that saves what the macrocall may see or change: the callee's
  // address goes in X3.
  if (IsLit(o->src1()))
    armopt_EmitMacrocallAddress(s, uint32_t(number), kX3);
  else if (xn != kX3)
    W(s, armopt_EncodeLogicalReg(1, ARMOPT_ORR, 0, 31, xn, 0, 0, kX3));
  armopt_EmitMacrocallAddress(s, WrapperOf(uint32_t(number)), kX30);
  // x19/x20 hold nothing across the call: the flags' operands from their slots, which the
  // wrapper stores back.
  if (s->flagsArgsLdp_) W(s, kArmoptFlagsArgsLdp);
  armopt_AddCompSite(s, o->compCode_);
  W(s, armopt_EncodeBlr(kX30));
}

void Exit(armopt_GenState* s, const armir_Region* r, armir_Oper* o) {
  const uint64_t target = Lit(r, o->src1());
  const uint32_t cond = Cond(o);
  if (o->opcode_ == ARMIR_OP_CLEAVE || cond != kArmoptAlways) {
    s->condExits_.push({o, target, Here(s)});
    armopt_AddCompSite(s, o->compCode_);
    if (o->opcode_ == ARMIR_OP_CLEAVE)
      return W(s, armopt_EncodeCb(Sf(o), cond == 1, Reg(o->src2()), 0));
    return W(s, armopt_EncodeBCond(cond, 0));
  }
  armopt_AddGaddrReloc(s, target, o->guestAddr_, Here(s), 0, 3);
  armopt_AddCompSite(s, o->compCode_);
  W(s, armopt_EncodeAdr(kX30, 4));
  armopt_AddCompSite(s, o->compCode_);
  W(s, armopt_EncodeB(0));
}

// ---- A return's lazy-flags state in its continuation ----------------------------------
//
// A region's return leaves the flags as the guest state describes them: the operands in
// X19/X20 and the OCP in the context, written before the pop. Most return points overwrite
// the flags before they read one and never need them, as the block translator's returns
// know: they leave them pending and hand the return point a continuation in X30 that writes
// them, which a return point that reads flags calls (CompleteReturnPoint), and so do the
// dispatcher's return entries. A region's return does the same where the state is a few
// moves and the OCP store from registers that nothing between them and the return changes:
// those opers go behind the BLR, ending in its RET, and a miss calls them with a BL before
// its lookup. The sites between the state's old place and the continuation (the pops, the
// return itself) reach compensation code that writes the state first, as the continuation
// would; writing it twice leaves it the same. --true=no_ret_flags_sink keeps the old order.

constexpr uint32_t kFlagsArg1Home = kQbarmFlagArg1Home, kFlagsArg2Home = kQbarmFlagArg2Home;
// The OCP's temporary: one of the block translator's temporaries (X0-X9), which no code
// entered at a return point expects to hold anything.
constexpr uint32_t kContinuationTemps = kQbarmAllocatableMask & ~(1u << kX30);
constexpr uint32_t kMaxDeferred = 8;

bool IsPhysicalR(armir_Reg reg) { return armir_RegKindOf(reg) == ARMIR_REG_R; }

// The OCP's store: STR Rt, [SP, #208] of the host frame.
bool IsOcpStore(const armir_Region* r, const armir_Oper* o) {
  bool isLoad;
  int64_t off;
  return o->opcode_ == ARMIR_OP_STR && (o->attrs() & ARMIR_ATTR_HOST) && !o->compCode_ &&
         armir_IsHostFrameAccess(r, o, &isLoad, &off) && !isLoad && off == MSEM_CTX_FLAGS_OPCODE;
}

// A move, add or sub into X19 or X20 from registers and literals, which sets no flag.
bool IsOperandMove(const armir_Oper* o) {
  if (o->compCode_ || !o->dsts_ || o->dsts_->next_ || DefinesFlags(o)) return false;
  if (o->opcode_ != ARMIR_OP_MOV && o->opcode_ != ARMIR_OP_ADD && o->opcode_ != ARMIR_OP_SUB) return false;
  const armir_Reg d = o->dsts_->reg_;
  if (!IsPhysicalR(d) || (Dst(o) != kFlagsArg1Home && Dst(o) != kFlagsArg2Home)) return false;
  for (const armir_Opnd* x = o->srcs_; x; x = x->next_)
    if (!IsLit(x) && (!IsPhysicalR(x->reg_) || Reg(x) >= 30)) return false;
  return true;
}

bool ReadsHostReg(const armir_Oper* o, uint32_t reg) {
  for (const armir_Opnd* x = o->srcs_; x; x = x->next_)
    if (!IsLit(x) && IsPhysicalR(x->reg_) && Reg(x) == reg) return true;
  return false;
}

// A load that writes its base back names it as a destination too.
bool WritesHostReg(const armir_Oper* o, uint32_t reg) {
  for (const armir_Def* d = o->dsts_; d; d = d->next_)
    if (IsPhysicalR(d->reg_) && (armir_RegIndex(d->reg_) & 31) == reg) return true;
  return false;
}

// Work that may stay between the state's writes and the return: loads of the guest stack
// (the pops) and plain register work, none of which writes the flags' state.
bool MayStayBetween(const armir_Region* r, const armir_Oper* o) {
  if (o->opcode_ == ARMIR_OP_MOV && !o->dsts_) return false;
  if (IsOcpStore(r, o)) return false;
  const uint32_t group = kArmirOpInfo[o->opcode_].group_;
  if (group == ARMIR_GROUP_MEMORY) return armir_IsLoad(o) && !(o->attrs() & ARMIR_ATTR_HOST);
  if (group != ARMIR_GROUP_ALU && group != ARMIR_GROUP_MOVE) return false;
  return !o->compCode_ && !DefinesFlags(o);
}

bool HasDeferredReturnFlags(const armopt_GenState* s, const armir_Oper* ret) {
  const armopt_List<armopt_ReturnFlagsOper>& l = s->returnFlags_;
  return l.count_ != 0 && l.items_[l.count_ - 1].ret_ == ret;
}

// Whether a word reads or branches relative to its own address: the continuation also runs
// from a copy (an asynchronous exit's completion at a return point calls it so).
bool PcRelativeWord(uint32_t w) {
  return (w & 0x1F000000u) == 0x10000000u || (w & 0x7C000000u) == 0x14000000u ||
         (w & 0xFE000000u) == 0x54000000u || (w & 0x7E000000u) == 0x34000000u ||
         (w & 0x7E000000u) == 0x36000000u || (w & 0x3B000000u) == 0x18000000u;
}

// pop, compare, miss branch, BLR; the continuation (the state, RET); the miss: step back,
// BL to the continuation, then the lookup that follows.
void GenReturnWithContinuation(armopt_GenState* s, const armir_Region* r, const armir_Oper* o, uint32_t lo,
                               uint32_t hi) {
  armir_CompCode* cc = o->compCode_;
  W(s, armopt_EncodeLdStPair(3, 1, 0, ARMOPT_PAIR_POST, kRas, 16, lo, hi));
  W(s, armopt_EncodeAddSubReg(1, 1, 1, Reg(o->src1()), hi, 0, 0, 31));
  armopt_AddCompSite(s, cc);
  const uint32_t miss = Here(s);
  W(s, kArmoptPlaceholder);
  armopt_AddCompSite(s, cc);
  W(s, armopt_EncodeBlr(lo));
  const uint32_t continuation = Here(s);
  const armopt_List<armopt_ReturnFlagsOper>& l = s->returnFlags_;
  for (uint32_t i = 0; i < l.count_; ++i)
    if (l.items_[i].ret_ == o) armopt_GenOper(s, r, l.items_[i].oper_);
  for (uint32_t at = continuation; at < Here(s); at += 4)
    if (PcRelativeWord(s->wordAt(at))) Unsupported(s, "armopt_GenReturnFlags: a relative word in a continuation");
  armopt_AddCompSite(s, cc);
  W(s, armopt_EncodeRet(kX30));
  s->patchWord(miss, armopt_EncodeBCond(ARMIR_NE, int32_t((Here(s) - miss) / 4)));
  armopt_AddCompSite(s, cc);
  W(s, armopt_EncodeAddSubImm(1, 1, 0, kRas, 16, kRas));
  armopt_AddCompSite(s, cc);
  W(s, armopt_EncodeBl(int32_t(continuation - Here(s)) / 4));
}

}  // namespace

void armopt_gen::PlanReturnFlags(armopt_GenState* s, const armir_Region* r, const armir_Node* n) {
  if (!n->first_ || option_IsInTrueList("no_ret_flags_sink")) return;
  const armir_Oper* ret = nullptr;
  for (const armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_)
    if (o->opcode_ == ARMIR_OP_GETRC_RET) ret = o;
  // The miss goes on into the jump cache's lookup, as the return's generator lays it out.
  if (!ret || !ret->next_ || ret->next_->opcode_ != ARMIR_OP_GETDJC || !ret->compCode_) return;
  const armir_Oper* deferred[kMaxDeferred];
  const armir_Oper* between[16];
  uint32_t nd = 0, nb = 0;
  // Back from the return: the state's writes and what may stay between them and it.
  const armir_Oper* first = nullptr;
  uint32_t seen = 0;
  for (const armir_Oper* o = ret->prev_; o && o != n->first_; o = o->prev_) {
    if (IsOcpStore(r, o)) {
      const armir_Oper* m = o->prev_;
      const uint32_t t = Reg(o->src3());
      if (nd + 2 > kMaxDeferred || !m || m->opcode_ != ARMIR_OP_MOV || m->compCode_ || !m->dsts_ ||
          m->dsts_->next_ || !IsPhysicalR(m->dsts_->reg_) || Dst(m) != t || !IsLit(m->src1()) || !((kContinuationTemps >> t) & 1) ||
          o->src3()->next_ != nullptr)
        return;
      if (seen & 4) break;
      seen |= 4;
      deferred[nd++] = o;
      deferred[nd++] = m;
      first = m;
      o = m;
      continue;
    }
    if (IsOperandMove(o)) {
      // Only the last write of each operand is the state's; an earlier one was a temporary.
      const uint32_t bit = Dst(o) == kFlagsArg1Home ? 1u : 2u;
      if (seen & bit) break;
      seen |= bit;
      if (nd + 1 > kMaxDeferred) return;
      deferred[nd++] = o;
      first = o;
      continue;
    }
    // Earlier work that uses X19 or X20 as a temporary: the state's writes lie behind it.
    if (WritesHostReg(o, kFlagsArg1Home) || WritesHostReg(o, kFlagsArg2Home)) break;
    if (!MayStayBetween(r, o) || nb == 16) break;
    between[nb++] = o;
  }
  if (nd == 0) return;
  // What stays between is what lies behind the first write of the state, and the return.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < nb; ++i) {
    bool behind = false;
    for (const armir_Oper* o = first; o && o != ret; o = o->next_) behind = behind || o == between[i];
    if (behind) between[kept++] = between[i];
  }
  nb = kept;
  between[nb++] = ret;
  uint64_t stateAddr = 0;
  for (uint32_t i = 0; i < nd; ++i)
    if (deferred[i]->guestAddr_ != ~uint64_t(0) && deferred[i]->guestAddr_ > stateAddr) stateAddr = deferred[i]->guestAddr_;
  // getrc_ret writes its results and the stack's top; the continuation is reached with X30
  // at the caller and the temporaries of the return free.
  const uint32_t retWrites[] = {Dst(ret, 0), Dst(ret, 1), Dst(ret, 2), kRas, kX30};
  for (uint32_t i = 0; i < nd; ++i) {
    const armir_Oper* d = deferred[i];
    for (const armir_Opnd* x = d->srcs_; x; x = x->next_) {
      if (IsLit(x)) continue;
      const uint32_t src = Reg(x);
      // The frame's base, and the OCP that the move before the store puts in its temporary.
      if (d->opcode_ == ARMIR_OP_STR && (x == d->src1() || x == d->src3())) continue;
      for (uint32_t k = 0; k < 5; ++k)
        if (src == retWrites[k]) return;
      for (uint32_t b = 0; b < nb; ++b)
        if (WritesHostReg(between[b], src)) return;
      for (uint32_t k = 0; k < nd; ++k)
        if (deferred[k] != d && WritesHostReg(deferred[k], src)) return;
    }
  }
  for (uint32_t b = 0; b < nb; ++b) {
    const armir_Oper* o = between[b];
    for (uint32_t i = 0; i < nd; ++i)
      for (const armir_Def* d = deferred[i]->dsts_; d; d = d->next_)
        if (ReadsHostReg(o, armir_RegIndex(d->reg_) & 31)) return;
    if (!o->compCode_) continue;
    // Its compensation code writes the state first: its guest instruction comes after the
    // one that set the flags, and no oper outside these shares it.
    if (o->guestAddr_ == ~uint64_t(0) || o->guestAddr_ < stateAddr || o->compCode_ == s->fallbackCc_) return;
    for (const armir_Node* m = r->cfg_.nodesHead_; m; m = m->next_) {
      if (!m->first_) continue;
      for (const armir_Oper* x = m->first_; x; x = x->next_) {
        if (x->compCode_ == o->compCode_ && x != o) {
          bool inside = false;
          for (uint32_t k = 0; k < nb; ++k) inside = inside || between[k] == x;
          if (!inside) return;
        }
        if (x == m->last_) break;
      }
    }
  }
  for (uint32_t i = nd; i-- > 0;) s->returnFlags_.push({ret, const_cast<armir_Oper*>(deferred[i])});
  for (uint32_t b = 0; b < nb; ++b)
    if (between[b]->compCode_) s->returnFlagsCcs_.push({between[b]->compCode_, ret});
}

bool armopt_gen::IsDeferredReturnFlag(const armopt_GenState* s, const armir_Oper* o) {
  const armopt_List<armopt_ReturnFlagsOper>& l = s->returnFlags_;
  for (uint32_t i = l.count_; i-- > 0;) {
    if (l.items_[i].ret_->node_ != o->node_) return false;
    if (l.items_[i].oper_ == o) return true;
  }
  return false;
}

void armopt_gen::GenReturnFlagsFor(armopt_GenState* s, const armir_Region* r, const armir_CompCode* cc) {
  const armopt_List<armopt_ReturnFlagsCc>& c = s->returnFlagsCcs_;
  for (uint32_t i = 0; i < c.count_; ++i) {
    if (c.items_[i].cc_ != cc) continue;
    const uint32_t from = s->image_->compLength_;
    const armopt_List<armopt_ReturnFlagsOper>& l = s->returnFlags_;
    for (uint32_t k = 0; k < l.count_; ++k)
      if (l.items_[k].ret_ == c.items_[i].ret_) armopt_GenOper(s, r, l.items_[k].oper_);
    const uint8_t* words = reinterpret_cast<const uint8_t*>(s->image_) + s->image_->compOffset_;
    for (uint32_t at = from; at < s->image_->compLength_; at += 4) {
      uint32_t w;
      __builtin_memcpy(&w, words + at, 4);
      if (PcRelativeWord(w)) Unsupported(s, "armopt_GenReturnFlags: a relative word in compensation code");
    }
    return;
  }
}

bool armopt_IsLinkedCallSite(const armir_Oper* g) {
  const armir_Oper* putrc = armir_LinkedCallPutrc(g);
  return putrc && PushesInCallee(putrc);
}

void armopt_gen::GenControl(armopt_GenState* s, const armir_Region* r, armir_Oper* o) {
  // A branch or exit pair shares its compensation code: the second one (the fall-through,
  // made without one) takes it over, flags and all, as nothing runs between the two. Its
  // words are then async points like the first's: were they not, a stop just before them
  // would copy them, and the copied B (or ADR) would jump from the scratch page.
  if (IsBranchKind(o) && IsBranchKind(o->next_) && o->compCode_ && !o->next_->compCode_)
    o->next_->compCode_ = o->compCode_;
  switch (o->opcode_) {
    case ARMIR_OP_BRANCH:
    case ARMIR_OP_CBRANCH: {
      armopt_AddCompSite(s, o->compCode_);
      s->branches_.push({o->target_ ? o->target_->to_ : nullptr, Cond(o), Here(s), o});
      return W(s, kArmoptPlaceholder);
    }
    case ARMIR_OP_LEAVE:
    case ARMIR_OP_CLEAVE: return Exit(s, r, o);
    case ARMIR_OP_CALL:
      if (PushesInCallee(o->prev_)) {
        // The callee's call entry pushes, or the call's stub behind the main code (its BL
        // goes there while unlinked or linked to code without a call entry).
        s->callStubs_.push({o, Lit(r, o->src1()), Here(s)});
      } else {
        armopt_AddGaddrReloc(s, Lit(r, o->src1()), o->guestAddr_, Here(s), 0, kQbarmPatchBl);
      }
      armopt_AddCompSite(s, o->compCode_);
      W(s, armopt_EncodeBl(0));
      return CompleteReturnPoint(s, r, o);
    case ARMIR_OP_DCALL:
      // Behind a linked site the site's BL is the call.
      if (!IsLinkedSite(o->prev_)) {
        armopt_AddCompSite(s, o->compCode_);
        W(s, armopt_EncodeBlr(Reg(o->src1())));
      }
      return CompleteReturnPoint(s, r, o);
    case ARMIR_OP_MCALL: return Mcall(s, r, o);
    case ARMIR_OP_MEXIT:
      armopt_EmitSkipBranch(s, 1, Cond(o), o->compCode_);
      armopt_AddCompSite(s, o->compCode_);
      return W(s, armopt_EncodeBr(Reg(o->src1())));
    default:  // mfallback: a branch to its stub, behind the main code
      armopt_AddCompSite(s, o->compCode_);
      s->fallbacks_.push({o, Cond(o), Here(s)});
      return W(s, kArmoptPlaceholder);
  }
}

void armopt_GenFallbackStub(armopt_GenState* s, const armir_Region* r, armir_Oper* o) {
  W(s, armopt_EncodeLdStUImm(8, 0, 0, 31, kFallbackLinkSlot, kX30));
  const uint32_t number = uint32_t(Lit(r, o->src3()));
  if (number >= kMsemMacrocallCount) Unsupported(s, "armopt_GenFallbackStub: unsupported situation");
  uint32_t n = kMacrocallDescs[number].argCount_;
  if (n > 3) n = 3;
  for (uint32_t i = 0; i < n; ++i) {
    const armir_Opnd* v = Src(o, 3 + i);
    uint32_t reg = Reg(v);
    if (IsLit(v)) {
      armopt_EmitMovImm(s, true, Lit(r, v), kX30);
      reg = kX30;
    }
    W(s, armopt_EncodeLdStUImm(8, 0, 0, 31, kFallbackArgSlots + 8 * i, reg));
  }
  if (o->compCode_)
    for (armir_Oper* c = o->compCode_->code_; c; c = c->next_) armopt_GenOper(s, r, c);
  armopt_EmitMovImm(s, true, number, kX4);
  const armir_Opnd* where = o->src2();
  if (IsLit(where)) {
    if (const uint64_t g = Lit(r, where)) armopt_EmitMovImm(s, true, g, kX30);
  } else if (Reg(where) != kX30) {
    W(s, armopt_EncodeLogicalReg(1, ARMOPT_ORR, 0, 31, Reg(where), 0, 0, kX30));
  }
  for (uint32_t i = 0; i < n; ++i) W(s, armopt_EncodeLdStUImm(8, 1, 0, 31, kFallbackArgSlots + 8 * i, i));
  armopt_EmitMacrocallAddress(s, kMcallFallback, kX3);
  armopt_AddCompSite(s, s->fallbackCc_);
  W(s, armopt_EncodeBr(kX3));
}

namespace {

// Whether a probe for code that needs no flags comes before this jump's probe: the same
// guest instruction, the same target register.
bool AfterFlagsPendingProbe(const armir_Oper* o) {
  for (const armir_Oper* p = o->prev_; p && p->guestAddr_ == o->guestAddr_ && p->opcode_ != ARMIR_OP_BEGIN; p = p->prev_)
    if (p->opcode_ == ARMIR_OP_GETDJC && (p->attrs() & ARMIR_ATTR_FLAGS_PENDING))
      return p->src1() && o->src1() && Reg(p->src1()) == Reg(o->src1());
  return false;
}

}  // namespace

namespace {

// ---- Jump tables ----------------------------------------------------------------------------
// An indirect jump with targets in the region reaches the code generator as a search: a
// jtable oper (the target less the lowest of them), then one node per target that tests the
// offset and goes to its code on a match, the jump cache's probe behind the last. Where the
// search is as armopt_LinkIndirectJumps made it (nothing but its tests, their offset's
// reloads and literals), the jtable's words look the target up in a table of them instead,
// hashed by some of its address bits, and go to its code at once. The targets that collide
// in it go to a second table hashed by other bits, and so on; a miss of the last leaves for
// the node behind the search. The tests stay in the code only where a few tables cannot hold
// every target. None of the words writes the host flags, which
// may still carry the guest's flags to the targets and the exits.

constexpr uint32_t kMaxTableBits = 8;   // 256 slots of 16 bytes
constexpr uint32_t kMaxTableShift = 6;  // the hash's lowest address bit
constexpr uint32_t kMaxChainedTables = 4;  // tables behind the first, for the cases it left out
constexpr uint32_t kMaxChainedShift = 16;  // their hash's lowest address bit
constexpr uint32_t kTableSlotBytes = 16;
constexpr uint32_t kSxtw = 6;       // the extend option of an ADD (extended register)
constexpr uint32_t kPickWords = 8;  // a jtaddr's choice of code-offset table by the base

// A test of the search: the register it compares with zero, and the node each way leads to.
struct SearchTest {
  const armir_Oper* branch;
  uint32_t reg;
  armir_Node* match;
  armir_Node* other;
};

// The cbranch that ends a node of the search and the way out of the node that is not its own:
// a branch behind it or the fall-through.
bool ReadTest(const armir_Oper* cb, SearchTest* t) {
  if (!cb || cb->opcode_ != ARMIR_OP_CBRANCH || !cb->target_ || IsLit(cb->src1()) || Sf(cb) != 1 ||
      armir_RegKindOf(cb->src1()->reg_) != ARMIR_REG_R)
    return false;
  const uint32_t c = Cond(cb);
  if (c != ARMIR_EQ && c != ARMIR_NE) return false;
  const armir_Oper* next = cb->next_;
  const armir_Edge* rest = nullptr;
  if (next && next != cb->node_->last_) {
    if (next->opcode_ != ARMIR_OP_BRANCH || next->next_ != cb->node_->last_ || Cond(next) != kArmoptAlways) return false;
    rest = next->target_;
  } else {
    rest = cb->node_->last_->target_;
  }
  if (!rest || !rest->to_ || !cb->target_->to_) return false;
  t->branch = cb;
  t->reg = Reg(cb->src1());
  t->match = c == ARMIR_EQ ? cb->target_->to_ : rest->to_;
  t->other = c == ARMIR_EQ ? rest->to_ : cb->target_->to_;
  return true;
}

uint32_t Preds(const armir_Node* n) {
  uint32_t k = 0;
  for (const armir_Edge* e = n->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) ++k;
  return k;
}

bool IsHostSlotLoad(const armir_Region* r, const armir_Oper* o, uint64_t slot) {
  return o->opcode_ == ARMIR_OP_LDR && (o->attrs() & ARMIR_ATTR_HOST) && Reg(o->src1()) == 31 && !IsLit(o->src1()) &&
         o->src2() && IsLit(o->src2()) && !o->src3() && Lit(r, o->src2()) == slot && Log2Size(o) == 3 &&
         o->dsts_ && !o->dsts_->next_ && armir_RegKindOf(o->dsts_->reg_) == ARMIR_REG_R;
}
uint32_t Bit(uint32_t reg) { return reg < 31 ? 1u << reg : 0; }

// A node of the search behind the first: reached from the node before only, and holding only
// a reload of the offset (holding: the registers that hold it), the literal its test subtracts,
// the subtraction and the test. value: the offset it tests for.
bool ReadSearchNode(const armir_Region* r, const armir_Node* n, uint64_t slot, bool spilled, uint32_t* holding,
                    uint64_t* value, SearchTest* t) {
  if (!n->first_ || Preds(n) != 1 || n->guestEntry_) return false;
  uint32_t holds = *holding, literalReg = 32;
  uint64_t literal = 0;
  const armir_Oper* o = n->first_->next_;
  if (o && o != n->last_ && spilled && IsHostSlotLoad(r, o, slot)) {
    holds |= Bit(Dst(o));
    o = o->next_;
  }
  if (o && o != n->last_ && o->opcode_ == ARMIR_OP_MOV && !o->compCode_ && IsLit(o->src1()) && !o->src2() &&
      o->dsts_ && !o->dsts_->next_ && armir_RegKindOf(o->dsts_->reg_) == ARMIR_REG_R) {
    literalReg = Dst(o);
    literal = Lit(r, o->src1());
    holds &= ~Bit(literalReg);
    o = o->next_;
  }
  if (!o || o == n->last_ || o->opcode_ != ARMIR_OP_SUB || o->compCode_ || Sf(o) != 1 || DefinesFlags(o) ||
      !o->dsts_ || o->dsts_->next_ || o->src3() || IsLit(o->src1()) || !(holds & Bit(Reg(o->src1()))) ||
      (o->attrs() & (ARMIR_ATTR_HAS_COND)) || ShiftType(o) != 0)
    return false;
  const armir_Opnd* k = o->src2();
  if (IsLit(k)) {
    *value = Lit(r, k);
  } else if (literalReg < 32 && Reg(k) == literalReg && armir_RegKindOf(k->reg_) == ARMIR_REG_R) {
    *value = literal;
  } else {
    return false;
  }
  const uint32_t diff = Dst(o);
  holds &= ~Bit(diff);
  if (!ReadTest(o->next_, t) || t->reg != diff) return false;
  *holding = holds;
  return true;
}

uint32_t BitsFor(uint32_t n) {
  uint32_t b = 0;
  while ((1u << b) < n) ++b;
  return b;
}

// The hash with the fewest targets left out (the smallest table among those), and the slot of
// each target; a target left out has slot ~0. The first table of a jump is at most four times
// its targets' count and hashes the address from one of its low bits; one behind it, for
// the targets that one left out (chained), may be as large as any and hash higher bits.
uint32_t ChooseHash(const armopt_JumpCase* cases, uint32_t n, uint32_t* shift, uint32_t* bits, uint32_t* slots,
                    bool chained = false) {
  uint32_t best = ~0u;
  // Two slots at least: the index is one bit or more (UBFX takes no empty field).
  const uint32_t low = n > 2 ? BitsFor(n) : 1;
  const uint32_t high = chained ? kMaxTableBits : low + 2, maxShift = chained ? kMaxChainedShift : kMaxTableShift;
  for (uint32_t b = low; b <= high && b <= kMaxTableBits && best != 0; ++b)
    for (uint32_t sh = 0; sh <= maxShift && best != 0; ++sh) {
      uint8_t used[1u << kMaxTableBits] = {};
      uint32_t out = 0;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t slot = uint32_t(cases[i].guestAddr_ >> sh) & ((1u << b) - 1);
        if (used[slot]) ++out;
        used[slot] = 1;
      }
      if (out < best) {
        best = out;
        *shift = sh;
        *bits = b;
      }
    }
  uint8_t used[1u << kMaxTableBits] = {};
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t slot = uint32_t(cases[i].guestAddr_ >> *shift) & ((1u << *bits) - 1);
    slots[i] = used[slot] ? ~0u : slot;
    used[slot] = 1;
  }
  return best;
}

// Whether the node after the search reads nothing the search leaves: none of the registers
// holding the offset, and not its spill slot.
bool ReadsNoOffset(const armir_Region* r, const armir_Node* n, uint32_t holding, uint64_t slot, bool spilled) {
  if (!n->first_) return false;
  for (const armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
    for (const armir_Opnd* x = o->srcs_; x; x = x->next_)
      if (!IsLit(x) && armir_RegKindOf(x->reg_) == ARMIR_REG_R && (holding & Bit(Reg(x)))) return false;
    if (spilled && o->opcode_ == ARMIR_OP_LDR && (o->attrs() & ARMIR_ATTR_HOST) && o->src2() && IsLit(o->src2()) &&
        Lit(r, o->src2()) == slot)
      return false;
  }
  return true;
}

// ---- Tables indexed by the switch's own index ---------------------------------------------
// A switch's jump through a table of offsets from its base (movslq (b,i,4),t; add b,t; jmp *t)
// reaches the code generator as a load and an add right in front of the jtable. Where the
// index is bounded by the guest's own range check (a compare with a literal and the branch
// that enters the jump's node, the only way in), the table of targets can be indexed by it:
// the slot is the index's, no hash of the target is needed. The slots' targets come from the
// table's bytes that the region carries; each slot still holds its target, and the jump
// takes its code only when the target is that one, so a base or a table that is not what
// the bytes said costs the search, never a wrong turn.

// Whether o writes general register reg.
bool WritesReg(const armir_Oper* o, uint32_t reg) {
  for (const armir_Def* d = o->dsts_; d; d = d->next_)
    if (armir_RegKindOf(d->reg_) == ARMIR_REG_R && (armir_RegIndex(d->reg_) & 31) == reg) return true;
  return false;
}

// A write of reg that leaves its upper 32 bits zero: a load of 32 bits or fewer that does not
// sign-extend, or 32-bit arithmetic.
bool ZeroExtends(const armir_Oper* o, uint32_t reg) {
  uint32_t written = 0;
  for (const armir_Def* d = o->dsts_; d; d = d->next_)
    if (armir_RegKindOf(d->reg_) != ARMIR_REG_FLAGS) ++written;
  if (written != 1 || Dst(o) != reg) return false;
  if (o->opcode_ == ARMIR_OP_LDR) return Log2Size(o) <= 2 && !(o->attrs() & ARMIR_ATTR_S);
  switch (o->opcode_) {
    case ARMIR_OP_ADD: case ARMIR_OP_SUB: case ARMIR_OP_AND: case ARMIR_OP_OR: case ARMIR_OP_XOR:
      return Sf(o) == 0;
    default:
      return false;
  }
}

// The largest value of reg on entry to n, from the compare whose branch is n's only way in:
// false when n has another way in or reg no such bound.
bool BoundOnEntry(const armir_Region* r, const armir_Node* n, uint32_t reg, uint64_t* most) {
  const armir_Edge* in = n->preds_[ARMIR_EDGE_FLOW].head_;
  // No phi either: its copies would give reg another value on the way in.
  if (!in || in->predNext_ || !in->from_ || !in->from_->first_ || n->guestEntry_ || n->phis_) return false;
  const armir_Node* p = in->from_;
  // The branch that decides: a conditional branch taken to n, or one not taken ahead of the
  // end that falls into n.
  const armir_Oper* br = in->oper_;
  bool taken = true;
  if (!br || br->opcode_ != ARMIR_OP_BRANCH || br->target_ != in) {
    if (p->last_->target_ != in) return false;
    br = p->last_->prev_;
    taken = false;
  }
  if (!br || br->opcode_ != ARMIR_OP_BRANCH || !(br->attrs() & ARMIR_ATTR_HAS_COND) || br->node_ != p) return false;
  const uint32_t c = Cond(br);
  const armir_Oper* cmp = br->prev_;
  while (cmp && cmp != p->first_ && !DefinesFlags(cmp)) {
    if (WritesReg(cmp, reg)) return false;
    cmp = cmp->prev_;
  }
  if (!cmp || cmp == p->first_ || cmp->opcode_ != ARMIR_OP_CMP || !cmp->src1() || IsLit(cmp->src1()) ||
      armir_RegKindOf(cmp->src1()->reg_) != ARMIR_REG_R || Reg(cmp->src1()) != reg || !IsLit(cmp->src2()) ||
      cmp->src3() || (cmp->attrs() & ARMIR_ATTR_SHIFTED))
    return false;
  const uint64_t k = Lit(r, cmp->src2());
  uint64_t m;
  if ((taken && c == ARMIR_LS) || (!taken && c == ARMIR_HI)) m = k;
  else if (((taken && c == ARMIR_CC) || (!taken && c == ARMIR_CS)) && k > 0) m = k - 1;
  else return false;
  // A 32-bit compare bounds the register's low half: its upper half must be zero.
  if (Sf(cmp) == 0) {
    const armir_Oper* d = cmp->prev_;
    while (d && d != p->first_ && !WritesReg(d, reg)) d = d->prev_;
    if (!d || d == p->first_ || !ZeroExtends(d, reg)) return false;
  }
  *most = m;
  return true;
}

// The jtable o's target g as base + the 4-byte entry at base + 4 * index, made by the two
// opers in front of o, with the index bounded on the way into o's node: the index register
// and its largest value.
bool IndexedJump(const armir_Region* r, const armir_Oper* o, uint32_t g, uint32_t* index, uint64_t* most,
                 uint32_t* baseReg, const armir_Oper** load) {
  // Behind the add may come the moves and the store that leave the add's flags pending.
  const armir_Oper* add = o->prev_;
  while (add && add != o->node_->first_ && !WritesReg(add, g) && !add->compCode_ &&
         (add->opcode_ == ARMIR_OP_MOV || (add->opcode_ == ARMIR_OP_STR && (add->attrs() & ARMIR_ATTR_HOST))))
    add = add->prev_;
  const armir_Oper* ldr = add && add != o->node_->first_ ? add->prev_ : nullptr;
  if (!ldr || ldr == o->node_->first_ || add->opcode_ != ARMIR_OP_ADD || ldr->opcode_ != ARMIR_OP_LDR) return false;
  if (Sf(add) != 1 || DefinesFlags(add) || (add->attrs() & ARMIR_ATTR_SHIFTED) || add->compCode_ || Dst(add) != g ||
      !add->src1() || !add->src2() || IsLit(add->src1()) || IsLit(add->src2()) || add->src3() ||
      (add->dsts_ && add->dsts_->next_))
    return false;
  const armir_OperAttrs a = ldr->attrs();
  if ((a & ARMIR_ATTR_HOST) || !(a & ARMIR_ATTR_S) || !(a & ARMIR_ATTR_SCALED) || (a & ARMIR_ATTR_SXTW_INDEX) ||
      Sf(ldr) != 1 || Log2Size(ldr) != 2 || !ldr->src1() || !ldr->src2() || IsLit(ldr->src1()) || IsLit(ldr->src2()) ||
      !ldr->dsts_ || ldr->dsts_->next_)
    return false;
  const uint32_t base = Reg(ldr->src1()), x = Reg(ldr->src2()), t = Dst(ldr);
  const uint32_t a1 = Reg(add->src1()), a2 = Reg(add->src2());
  if (!((a1 == t && a2 == base) || (a1 == base && a2 == t)) || t == base || t == x || base == x || g == x || x >= 31)
    return false;
  for (const armir_Oper* q = o->node_->first_->next_; q && q != o; q = q->next_)
    if (WritesReg(q, x)) return false;
  if (!BoundOnEntry(r, o->node_, x, most)) return false;
  *index = x;
  // The load right in front of the add right in front of the jump, into the target itself.
  *load = ldr->next_ == add && add->next_ == o && t == g ? ldr : nullptr;
  // The base the load read, where it still holds it at the jump (32: it does not).
  *baseReg = base;
  for (const armir_Oper* q = ldr->next_; q && q != o; q = q->next_)
    if (WritesReg(q, base)) *baseReg = 32;
  return true;
}

// The largest value the write of reg that o is leaves it: a zero-extended byte (a load of
// one, or its extension) or an and with a literal; false for any other.
bool BoundOfWrite(const armir_Region* r, const armir_Oper* o, uint32_t reg, uint64_t* most) {
  uint32_t written = 0;
  for (const armir_Def* d = o->dsts_; d; d = d->next_)
    if (armir_RegKindOf(d->reg_) != ARMIR_REG_FLAGS) ++written;
  // A guest load's compensation code is for its fault, behind which no jump runs.
  if (written != 1 || Dst(o) != reg || (o->compCode_ && o->opcode_ != ARMIR_OP_LDR)) return false;
  switch (o->opcode_) {
    case ARMIR_OP_LDR:
      if (Log2Size(o) != 0 || (o->attrs() & ARMIR_ATTR_S)) return false;
      *most = 0xFF;
      return true;
    case ARMIR_OP_UXT:
      if (!(o->attrs() & ARMIR_ATTR_HAS_MEMSIZE) || Log2Size(o) != 0) return false;
      *most = 0xFF;
      return true;
    case ARMIR_OP_AND:
      if (!o->src2() || !IsLit(o->src2()) || o->src3() || (o->attrs() & ARMIR_ATTR_SHIFTED)) return false;
      *most = Lit(r, o->src2());
      if (Sf(o) == 0) *most &= 0xFFFFFFFFu;
      return true;
    default:
      return false;
  }
}

// The register a plain 64-bit move o copies into reg from another, or 32 (o is no such move).
uint32_t CopiedFrom(const armir_Oper* o, uint32_t reg) {
  if (o->opcode_ != ARMIR_OP_MOV || o->compCode_ || Sf(o) != 1 || !o->src1() || IsLit(o->src1()) || o->src2() ||
      !o->dsts_ || o->dsts_->next_ || Dst(o) != reg || armir_RegKindOf(o->src1()->reg_) != ARMIR_REG_R ||
      Reg(o->src1()) >= 31)
    return 32;
  return Reg(o->src1());
}

// The jtable o's target g as the 8-byte entry at table + 8 * index (jmp *table(,idx,8), or a
// load of it into g first), the table's address a literal moved in its node and the index
// bounded by its last write there: the index register, its largest value and the table.
// Where the load overwrote its index (mov table(,%rax,8),%rax), the jtable's last source
// holds a copy of it (ARMIR_ATTR_JUMP_INDEX): the load's index itself, or a register moved
// from it in front of the load.
bool AbsoluteIndexedJump(const armir_Region* r, const armir_Oper* o, uint32_t g, uint32_t* index, uint64_t* most,
                         uint64_t* table) {
  uint32_t kept = 32;
  if (o->attrs() & ARMIR_ATTR_JUMP_INDEX) {
    const armir_Opnd* last = o->srcs_;
    while (last && last->next_) last = last->next_;
    if (!last || IsLit(last) || armir_RegKindOf(last->reg_) != ARMIR_REG_R || Reg(last) >= 31) return false;
    kept = Reg(last);
  }
  const armir_Oper* ldr = o->prev_;
  while (ldr && ldr != o->node_->first_ && !WritesReg(ldr, g) && !ldr->compCode_ &&
         (ldr->opcode_ == ARMIR_OP_MOV || (ldr->opcode_ == ARMIR_OP_STR && (ldr->attrs() & ARMIR_ATTR_HOST))))
    ldr = ldr->prev_;
  if (!ldr || ldr == o->node_->first_ || ldr->opcode_ != ARMIR_OP_LDR || Dst(ldr) != g || !ldr->dsts_ ||
      ldr->dsts_->next_)
    return false;
  const armir_OperAttrs a = ldr->attrs();
  if ((a & ARMIR_ATTR_HOST) || !(a & ARMIR_ATTR_SCALED) || (a & ARMIR_ATTR_SXTW_INDEX) || Log2Size(ldr) != 3 ||
      !ldr->src1() || !ldr->src2() || IsLit(ldr->src1()) || IsLit(ldr->src2()))
    return false;
  const uint32_t base = Reg(ldr->src1()), x = Reg(ldr->src2());
  if (base == x || x >= 31 || base >= 31) return false;
  // The index at the jump: the load's own where it survives the load, else the kept copy.
  const uint32_t at = kept < 31 ? kept : x;
  if (g == at) return false;
  for (const armir_Oper* q = ldr; q && q != o; q = q->next_)
    if (WritesReg(q, at)) return false;
  // A copy in front of the load: its last write there moves x into it, x unchanged since.
  bool copied = at == x;
  bool haveBase = false, haveIndex = false;
  uint32_t bounded = x;
  *table = 0;
  for (const armir_Oper* q = ldr->prev_; q && q != o->node_->first_ && !(haveBase && haveIndex && copied); q = q->prev_) {
    if (!copied && WritesReg(q, at)) {
      if (haveIndex || bounded != x || CopiedFrom(q, at) != x) return false;
      copied = true;
      continue;
    }
    if (!haveBase && WritesReg(q, base)) {
      if (q->opcode_ != ARMIR_OP_MOV || q->compCode_ || !IsLit(q->src1()) || q->src2() || q->dsts_->next_) return false;
      *table = Lit(r, q->src1());
      haveBase = true;
    }
    if (!haveIndex && WritesReg(q, bounded)) {
      // A move from another register: the bound is that register's.
      const uint32_t from = CopiedFrom(q, bounded);
      if (from < 31 && from != base) {
        bounded = from;
        continue;
      }
      if (!BoundOfWrite(r, q, bounded, most)) return false;
      haveIndex = true;
    }
  }
  if (!haveBase || !haveIndex || !copied || *table == 0) return false;
  *index = at;
  return true;
}

// The targets of the region's jump table whose entries name the most of the search's cases,
// one a slot up to slots (0 past the table's end); false when no table names one of them.
bool TableTargets(const armir_Region* r, const armopt_JumpCase* cases, uint32_t n, uint32_t slots,
                  uint64_t* targets, uint64_t* tableAddr, bool* fixed, bool absolute = false, uint64_t at = 0) {
  const rdescr_Region* src = r->source_;
  if (!src) return false;
  uint32_t best = 0;
  const uint32_t ranges = src->rangeCount_ < kRdescrMaxRanges ? src->rangeCount_ : kRdescrMaxRanges;
  for (uint32_t k = src->decodedRangeCount_; k < ranges; ++k) {
    const rgnacq_GuestRange& g = src->ranges_[k];
      if (!(src->rangeFlags_[k] & RDESCR_BLOCK_TABLE) || g.kind_ != RGNACQ_RANGE_UNDECODED) continue;
    const uint64_t bytes = g.last_ - g.first_ + 1;
    if (g.offset_ > src->copiedLength_ || bytes > src->copiedLength_ - g.offset_) continue;
    // A table of absolute targets is the one at the address the jump loads from.
    if (at != 0 && g.first_ != at) continue;
    const uint32_t size = absolute ? 8 : 4;
    uint64_t these[1u << kMaxTableBits];
    uint32_t named = 0;
    for (uint32_t i = 0; i < slots; ++i) {
      these[i] = 0;
      if (size * uint64_t(i) + size > bytes) continue;
      if (absolute) {
        memcpy(&these[i], src->code_ + g.offset_ + 8 * i, 8);
      } else {
        int32_t entry;
        memcpy(&entry, src->code_ + g.offset_ + 4 * i, 4);
        these[i] = g.first_ + uint64_t(int64_t(entry));
      }
      for (uint32_t j = 0; j < n; ++j)
        if (cases[j].guestAddr_ == these[i]) {
          ++named;
          break;
        }
    }
    if (named <= best) continue;
    best = named;
    memcpy(targets, these, slots * sizeof targets[0]);
    *tableAddr = g.first_;
    // Trusted only where the copy holds every slot the index reaches.
    *fixed = (src->rangeFlags_[k] & RDESCR_BLOCK_FIXED) && size * uint64_t(slots) <= bytes;
  }
  return best != 0;
}

// offset = target - base, as the jtable stands for.
void EmitOffset(armopt_GenState* s, const armir_Region* r, const armir_Oper* o, uint32_t g, uint32_t off) {
  const armir_Opnd* base = o->src2();
  if (!IsLit(base)) return W(s, armopt_EncodeAddSubReg(1, 1, 0, g, Reg(base), 0, 0, off));
  const uint64_t b = Lit(r, base);
  if (b < 4096) return W(s, armopt_EncodeAddSubImm(1, 1, 0, g, uint32_t(b), off));
  if (g == off) Unsupported(s, "armopt_GenJumpTable: unsupported situation");
  armopt_EmitMovImm(s, true, b, off);
  W(s, armopt_EncodeAddSubReg(1, 1, 0, g, off, 0, 0, off));
}

// A trusted jump's two code-offset tables behind its slots, and its entries' choice between
// them: the cases' own offsets where the base is the table's address, the stub's for every
// index where it is another (or an entry cannot compare it).
void PlaceTrustedTables(armopt_GenState* s, const armopt_JumpTableEntry& t) {
  // 8-byte entries: the code's offset from the table, and the case's target (the stub's
  // makes its own).
  const uint32_t direct = Here(s);
  for (uint32_t k = 0; k < (1u << t.bits_); ++k) {
    const armopt_JumpCase& c = s->jumpCases_.items_[t.first_ + k];
    W(s, (c.node_ ? uint32_t(c.node_->guestAddr_) : t.stub_) - direct);
    W(s, c.node_ ? uint32_t(c.guestAddr_) : 0);
  }
  const uint32_t checked = Here(s);
  for (uint32_t k = 0; k < (1u << t.bits_); ++k) {
    W(s, t.stub_ - checked);
    W(s, 0);
  }
  for (uint32_t k = 0; k < s->jumpAddrs_.count_; ++k) {
    armopt_JumpTableAddr& a = s->jumpAddrs_.items_[k];
    if (a.key_ != t.key_ || a.site_ == ~0u) continue;
    const uint32_t at = a.site_, d = a.reg_;
    a.site_ = ~0u;
    if (!a.picks_ || a.base_ >= 31) {
      // The stub for every index; a jtaddr without the base (none is made so) as before.
      s->patchWord(at, armopt_EncodeAdr(d, int32_t((a.picks_ ? checked : direct) - at)));
      continue;
    }
    // d = base - table's address; zero picks the cases' offsets.
    s->patchWord(at, armopt_EncodeMoveWide(1, 2, 0, uint32_t(t.tableAddr_ & 0xFFFF), d));
    s->patchWord(at + 4, armopt_EncodeMoveWide(1, 3, 1, uint32_t(t.tableAddr_ >> 16 & 0xFFFF), d));
    s->patchWord(at + 8, armopt_EncodeMoveWide(1, 3, 2, uint32_t(t.tableAddr_ >> 32 & 0xFFFF), d));
    s->patchWord(at + 12, armopt_EncodeAddSubReg(1, 1, 0, a.base_, d, ARMOPT_LSL, 0, d));
    s->patchWord(at + 16, armopt_EncodeCb(1, 1, d, 3));
    s->patchWord(at + 20, armopt_EncodeAdr(d, int32_t(direct - (at + 20))));
    s->patchWord(at + 24, armopt_EncodeB(2));
    s->patchWord(at + 28, armopt_EncodeAdr(d, int32_t(checked - (at + 28))));
  }
}

void GenJumpTable(armopt_GenState* s, const armir_Region* r, armir_Oper* o) {
  const armir_Opnd* target = o->src1();
  const uint32_t off = Dst(o, 0), s1 = Dst(o, 1), s2 = Dst(o, 2);
  if (!target || IsLit(target) || armir_RegKindOf(target->reg_) != ARMIR_REG_R)
    Unsupported(s, "armopt_GenJumpTable: unsupported situation");
  const uint32_t g = Reg(target);
  uint64_t base = 0;
  const bool known = IsLit(o->src2());
  if (known) base = Lit(r, o->src2());
  // The first test, with only spills of the offset before it.
  const armir_Oper* p = o->next_;
  uint64_t slot = 0;
  bool spilled = false;
  while (p && p->opcode_ == ARMIR_OP_STR && (p->attrs() & ARMIR_ATTR_HOST) && !p->compCode_ && Reg(p->src1()) == 31 &&
         p->src2() && IsLit(p->src2()) && p->src3() && Reg(p->src3()) == off && !spilled && Log2Size(p) == 3) {
    slot = Lit(r, p->src2());
    spilled = true;
    p = p->next_;
  }
  SearchTest t{};
  // A hoisted table's address comes in a register of its own (a jtaddr on every way in).
  const armir_Opnd* hoisted = (o->attrs() & ARMIR_ATTR_JUMP_INDEX) ? nullptr : o->src3();
  const uint32_t tab = hoisted && !IsLit(hoisted) && armir_RegKindOf(hoisted->reg_) == ARMIR_REG_R ? Reg(hoisted) : s2;
  const bool distinct = g != off && g != s1 && g != s2 && off != s1 && off != s2 && s1 != s2 && off < 31 && s1 < 31 &&
                        s2 < 31 && g < 31 && tab < 31 && (!hoisted || (tab != off && tab != s1 && tab != s2));
  if (!known || !distinct || !ReadTest(p, &t) || t.reg != off || !t.branch->compCode_) return EmitOffset(s, r, o, g, off);
  armir_CompCode* cc = t.branch->compCode_;
  const uint32_t first = s->jumpCases_.count_;
  uint32_t holding = Bit(off);
  s->jumpCases_.push({base, t.match});
  armir_Node* rest = t.other;
  uint64_t value = 0;
  while (s->jumpCases_.count_ - first < (1u << kMaxTableBits) &&
         ReadSearchNode(r, rest, slot, spilled, &holding, &value, &t)) {
    s->jumpCases_.push({base + value, t.match});
    rest = t.other;
  }
  const uint32_t n = s->jumpCases_.count_ - first;
  // One target (a call stub's, the function it binds): its test is the subtraction and one
  // branch, where a table takes its hash, address, load and check first.
  if (n == 1) {
    s->jumpCases_.count_ = first;
    return EmitOffset(s, r, o, g, off);
  }
  uint32_t shift = 0, bits = 0;
  uint32_t slots[1u << kMaxTableBits];
  // The slots in order, empty ones with a null node.
  armopt_JumpCase byslot[1u << kMaxTableBits] = {};
  uint32_t left = 0;
  // Indexed by the switch's own index where the table's bytes name the slots' targets, all
  // below 4 GB; else hashed by the target.
  uint32_t index = 32, baseReg = 32;
  const armir_Oper* load = nullptr;
  uint64_t most = 0, tableAddr = 0;
  uint64_t targets[1u << kMaxTableBits];
  // Or by the index of a table of absolute targets (a threaded interpreter's computed goto,
  // jmp *table(,%rax,8) behind a movzbl of its opcode): the slot is the index's all the same.
  bool absolute = false;
  uint64_t absAt = 0;
  const bool unhashed = !option_IsInTrueList("hashed_jtable") && !option_IsInTrueList("wide_jtable");
  bool indexed = unhashed && IndexedJump(r, o, g, &index, &most, &baseReg, &load);
  if (unhashed && !indexed && !option_IsInTrueList("hashed_abs_jtable"))
    indexed = absolute = AbsoluteIndexedJump(r, o, g, &index, &most, &absAt);
  indexed = indexed && most < (1u << kMaxTableBits) && index != tab && (hoisted || index != s2);
  bool fixed = false;
  if (indexed) {
    bits = BitsFor(uint32_t(most) + 1);
    if (bits == 0) bits = 1;
    indexed = TableTargets(r, s->jumpCases_.items_ + first, n, uint32_t(most) + 1, targets, &tableAddr, &fixed, absolute, absAt);
  }
  // Trusted: the table's entries cannot change while the region runs, and the base the jump
  // adds them to is the one the region was entered with (the jtable's fourth source, which
  // the load reads), so each entry's compare of it with the table's address decides the
  // target by the index alone. The guest's own load and add still make the target register.
  const armir_Opnd* entryBase = hoisted ? hoisted->next_ : nullptr;
  const bool trusted = indexed && !absolute && fixed && entryBase && !IsLit(entryBase) &&
                       armir_RegKindOf(entryBase->reg_) == ARMIR_REG_R && Reg(entryBase) == baseReg &&
                       tab != s1 && tab != s2 && (tableAddr >> 48) == 0 && !option_IsInTrueList("checked_jtable");
  if (indexed) {
    uint8_t placed[1u << kMaxTableBits] = {};
    for (uint32_t k = 0; k <= most; ++k)
      for (uint32_t i = 0; i < n; ++i)
        if (s->jumpCases_.items_[first + i].guestAddr_ == targets[k]) {
          byslot[k] = s->jumpCases_.items_[first + i];
          placed[i] = 1;
          if ((targets[k] >> 32) != 0) indexed = false;
          break;
        }
    for (uint32_t i = 0; i < n; ++i) left += placed[i] ? 0 : 1;
    // A target the table does not name is not this jump's (or the guest changed the table):
    // its miss takes the node behind the search, the jump cache's probe, which finds any
    // target, instead of a search of the cases left out.
    left = 0;
  }
  if (!indexed) {
    for (armopt_JumpCase& c : byslot) c = {};
    left = ChooseHash(s->jumpCases_.items_ + first, n, &shift, &bits, slots);
    for (uint32_t i = 0; i < n; ++i)
      if (slots[i] != ~0u) byslot[slots[i]] = s->jumpCases_.items_[first + i];
  }
  // The cases no slot took, which the tables behind this one hash again.
  armopt_JumpCase out[1u << kMaxTableBits];
  uint32_t outs = 0;
  {
    uint8_t taken[1u << kMaxTableBits] = {};
    for (uint32_t k = 0; k < (1u << bits); ++k)
      for (uint32_t i = 0; i < n && byslot[k].node_; ++i)
        if (!taken[i] && s->jumpCases_.items_[first + i].guestAddr_ == byslot[k].guestAddr_) {
          taken[i] = 1;
          break;
        }
    for (uint32_t i = 0; i < n; ++i)
      if (!taken[i]) out[outs++] = s->jumpCases_.items_[first + i];
  }
  s->jumpCases_.count_ = first;
  for (uint32_t i = 0; i < (1u << bits); ++i) s->jumpCases_.push(byslot[i]);
  // A miss of this table tries the ones behind it, each hashing the cases the one before left
  // out, until none is left; only then does it leave the search for the node behind it.
  armopt_JumpTableEntry chain[kMaxChainedTables];
  uint32_t chained = 0;
  while (!indexed && outs > 0 && chained < kMaxChainedTables && !option_IsInTrueList("unchained_jtable")) {
    armopt_JumpTableEntry& c = chain[chained++];
    c = {};
    uint32_t cslots[1u << kMaxTableBits];
    ChooseHash(out, outs, &c.shift_, &c.bits_, cslots, true);
    c.first_ = s->jumpCases_.count_;
    armopt_JumpCase cby[1u << kMaxTableBits] = {};
    uint32_t kept = 0;
    for (uint32_t i = 0; i < outs; ++i)
      if (cslots[i] != ~0u) cby[cslots[i]] = out[i];
      else out[kept++] = out[i];
    outs = kept;
    for (uint32_t i = 0; i < (1u << c.bits_); ++i) s->jumpCases_.push(cby[i]);
  }
  if (outs > 0) {
    s->jumpCases_.count_ = first + (1u << bits);
    chained = 0;
  }
  if (chained > 0) left = 0;
  // With every target in the table and nothing behind the search that needs its offset, a
  // miss goes straight on to the node behind the search.
  // With every target in the table, a miss goes on to the node behind the search, through
  // a stub that leaves the offset where the search would have (its registers and slot) when
  // that node reads it; else it runs the search.
  const bool whole = left == 0 && rest != r->cfg_.stop_;
  const bool direct = whole && ReadsNoOffset(r, rest, holding, slot, spilled);
  armopt_JumpTableEntry e{};
  e.first_ = first;
  e.shift_ = shift;
  e.bits_ = bits;
  e.miss_ = direct ? rest : nullptr;
  e.reg_ = s2;
  e.adrReg_ = s2;
  e.key_ = o->guestAddr_;
  const auto word = [&](uint32_t w) {
    armopt_AddCompSite(s, cc);
    W(s, w);
  };
  // Targets below 4 GB fit 8-byte entries: one load, and a compare of the zero-extended key.
  bool narrow = true;
  for (uint32_t i = 0; i < (1u << bits); ++i) {
    const armopt_JumpCase& c = s->jumpCases_.items_[first + i];
    if (c.node_ && (c.guestAddr_ >> 32) != 0) narrow = false;
  }
  if ((uint64_t(1) << bits) << shift > (uint64_t(1) << 32) || option_IsInTrueList("wide_jtable")) narrow = false;
  e.narrow_ = narrow;
  e.indexed_ = indexed;
  // The table's address, unless hoisted: an ADR the table's placement fills in.
  const auto tableAddress = [&] {
    e.adrSite_ = ~0u;
    if (!hoisted) {
      e.adrSite_ = Here(s);
      word(kArmoptPlaceholder);
    }
  };
  // s1 = an 8-byte entry: the key in its low half, the code's offset from the table in its
  // high; a wrong key branches to the miss.
  const auto narrowEntry = [&](uint32_t slot, uint32_t in) {
    word(armopt_EncodeLdStReg(3, 1, 0, in, slot, 1, s1));
    word(armopt_EncodeAddSubExt(1, 1, 0, g, s1, ARMOPT_UXTW, 0, off));
    e.missSite_ = Here(s);
    e.reg_ = off;
    word(kArmoptPlaceholder);
    word(armopt_EncodeAddSubReg(1, 0, 0, in, s1, ARMOPT_ASR, 32, s2));
    word(armopt_EncodeBr(s2));
  };
  e.trusted_ = trusted;
  e.tableAddr_ = tableAddr;
  if (trusted) {
    // The guest's load of the entry and its add of the base, one word each right in front
    // of the jump's words, become the trusted table's load and the target from it: the
    // table's entry holds the case's target as well, which the guest's two would make. The
    // four words change no guest value before the target, so each takes the load's site (a
    // stop enters again at the load, the index still in its register).
    const uint32_t here = Here(s);
    const armopt_CompSite* loadSite = nullptr;
    bool folded = load && here >= 8 && index != s1 && index != s2 && !option_IsInTrueList("unfolded_jtable") &&
                  s->wordAt(here - 8) == armopt_EncodeLdStReg(2, 2, 0, baseReg, index, 1, g) &&
                  (s->wordAt(here - 4) == armopt_EncodeAddSubReg(1, 0, 0, g, baseReg, ARMOPT_LSL, 0, g) ||
                   s->wordAt(here - 4) == armopt_EncodeAddSubReg(1, 0, 0, baseReg, g, ARMOPT_LSL, 0, g));
    for (uint32_t k = 0; k < s->sites_.count_ && folded; ++k) {
      const armopt_CompSite& c = s->sites_.items_[k];
      if (c.site_ == here - 4) folded = false;
      if (c.site_ == here - 8) loadSite = &c;
    }
    folded = folded && loadSite;
    e.folded_ = folded;
    if (folded) {
      armir_CompCode* lcc = loadSite->cc_;
      const uint8_t lid = loadSite->id_;
      s->patchWord(here - 8, armopt_EncodeLdStReg(3, 1, 0, tab, index, 1, s1));
      s->patchWord(here - 4, armopt_EncodeBitfield(1, 2, 32, 63, s1, g));
      armopt_AddCompSite(s, lcc, lid);
      W(s, armopt_EncodeAddSubExt(1, 0, 0, tab, s1, kSxtw, 0, s2));
      armopt_AddCompSite(s, lcc, lid);
      W(s, armopt_EncodeBr(s2));
      // The stub runs the guest's load and add first.
      e.stub_ = Here(s);
      armopt_AddCompSite(s, lcc, lid);
      W(s, armopt_EncodeLdStReg(2, 2, 0, baseReg, index, 1, g));
      W(s, armopt_EncodeAddSubReg(1, 0, 0, g, baseReg, ARMOPT_LSL, 0, g));
    } else {
      // The hoisted register holds one of the two code-offset tables its entry picked.
      word(armopt_EncodeLdStReg(3, 1, 0, tab, index, 1, s1));
      word(armopt_EncodeAddSubExt(1, 0, 0, tab, s1, kSxtw, 0, s2));
      word(armopt_EncodeBr(s2));
      e.stub_ = Here(s);
    }
    // The stub: the slot's check, through the slots' own address.
    e.adrSite_ = Here(s);
    e.adrReg_ = s2;
    word(kArmoptPlaceholder);
    narrowEntry(index, s2);
  } else if (indexed) {
    // The index's slot.
    tableAddress();
    narrowEntry(index, tab);
  } else {
  word(armopt_EncodeBitfield(1, 2, shift, shift + bits - 1, g, s1));
  tableAddress();
  if (narrow) {
    narrowEntry(s1, tab);
  } else {
    word(armopt_EncodeAddSubReg(1, 0, 0, tab, s1, ARMOPT_LSL, 4, s1));
    word(armopt_EncodeLdStPair(3, 1, 0, ARMOPT_PAIR_OFFSET, s1, 0, s2, off));
    word(armopt_EncodeAddSubReg(1, 1, 0, s2, g, 0, 0, s2));
    e.missSite_ = Here(s);
    word(kArmoptPlaceholder);
    word(armopt_EncodeAddSubReg(1, 0, 0, s1, off, 0, 0, s1));
    word(armopt_EncodeBr(s1));
  }
  }
  e.missTo_ = Here(s);
  if (chained > 0) e.miss_ = nullptr;
  s->jumpTables_.push(e);
  for (uint32_t i = 0; i < chained; ++i) {
    // The target's slot in the next table, through that table's address in s2.
    armopt_JumpTableEntry& c = chain[i];
    c.key_ = ~uint64_t(0);
    c.adrReg_ = s2;
    c.reg_ = s2;
    c.miss_ = i + 1 == chained && direct ? rest : nullptr;
    bool cnarrow = !option_IsInTrueList("wide_jtable") && (uint64_t(1) << c.bits_) << c.shift_ <= (uint64_t(1) << 32);
    for (uint32_t k = 0; k < (1u << c.bits_); ++k) {
      const armopt_JumpCase& x = s->jumpCases_.items_[c.first_ + k];
      if (x.node_ && (x.guestAddr_ >> 32) != 0) cnarrow = false;
    }
    c.narrow_ = cnarrow;
    word(armopt_EncodeBitfield(1, 2, c.shift_, c.shift_ + c.bits_ - 1, g, s1));
    c.adrSite_ = Here(s);
    word(kArmoptPlaceholder);
    if (cnarrow) {
      word(armopt_EncodeLdStReg(3, 1, 0, s2, s1, 1, s1));
      word(armopt_EncodeAddSubExt(1, 1, 0, g, s1, ARMOPT_UXTW, 0, off));
      c.missSite_ = Here(s);
      c.reg_ = off;
      word(kArmoptPlaceholder);
      word(armopt_EncodeAddSubReg(1, 0, 0, s2, s1, ARMOPT_ASR, 32, s2));
      word(armopt_EncodeBr(s2));
    } else {
      word(armopt_EncodeAddSubReg(1, 0, 0, s2, s1, ARMOPT_LSL, 4, s1));
      word(armopt_EncodeLdStPair(3, 1, 0, ARMOPT_PAIR_OFFSET, s1, 0, s2, off));
      word(armopt_EncodeAddSubReg(1, 1, 0, s2, g, 0, 0, s2));
      c.missSite_ = Here(s);
      word(kArmoptPlaceholder);
      word(armopt_EncodeAddSubReg(1, 0, 0, s1, off, 0, 0, s1));
      word(armopt_EncodeBr(s1));
    }
    c.missTo_ = Here(s);
    s->jumpTables_.push(c);
  }
  // The search, for the targets left out and the ones outside the region.
  if (direct) return;
  if (!whole) return EmitOffset(s, r, o, g, off);
  EmitOffset(s, r, o, g, off);
  for (uint32_t k = 0; k < 31; ++k)
    if ((holding & Bit(k)) && k != off) W(s, armopt_EncodeLogicalReg(1, ARMOPT_ORR, 0, 31, off, 0, 0, k));
  if (spilled) W(s, armopt_EncodeLdStUImm(8, 0, 0, 31, uint32_t(slot), off));
  armopt_AddCompSite(s, cc);
  s->branches_.push({rest, kArmoptAlways, Here(s), o});
  W(s, kArmoptPlaceholder);
}

}  // namespace

void armopt_gen::GenRuntimeContext(armopt_GenState* s, const armir_Region* r, armir_Oper* o) {
  if (o->opcode_ == ARMIR_OP_JTABLE) return GenJumpTable(s, r, o);
  if (o->opcode_ == ARMIR_OP_JTADDR) {
    // An ADR is never run from a copy: its word is a stop's own point. One on a way into the
    // region enters again; the allocation's copy in front of its jtable runs the jump again,
    // as the table's words do (nothing between them changes where a guest value lies).
    armir_CompCode* cc = o->compCode_;
    if (!cc && o->next_ && o->next_->opcode_ == ARMIR_OP_JTABLE) {
      const armir_Oper* p = o->next_->next_;
      while (p && p->opcode_ == ARMIR_OP_STR && (p->attrs() & ARMIR_ATTR_HOST) && !p->compCode_) p = p->next_;
      if (p && p->opcode_ == ARMIR_OP_CBRANCH) cc = p->compCode_;
    }
    if (!cc) Unsupported(s, "armopt_GenJumpTable: a table address with no way to stop");
    // Patched to the table of the jump its key names once the tables are written.
    const uint32_t d = Dst(o, 0);
    const armir_Opnd* base = o->src2();
    if (!base) {
      armopt_AddCompSite(s, cc);
      s->jumpAddrs_.push({Here(s), d, Lit(r, o->src1()), false, 32});
      return W(s, kArmoptPlaceholder);
    }
    // Reading the table's base: eight words that pick a code-offset table by it once the
    // jump is known to trust its table, else its address and a branch over the rest. None
    // writes the flags, and a stop at any of them enters again.
    const bool compares = !IsLit(base) && armir_RegKindOf(base->reg_) == ARMIR_REG_R && Reg(base) != d && Reg(base) < 31;
    s->jumpAddrs_.push({Here(s), d, Lit(r, o->src1()), true, compares ? Reg(base) : 32u});
    for (uint32_t k = 0; k < kPickWords; ++k) {
      armopt_AddCompSite(s, cc);
      W(s, k == 0 ? kArmoptPlaceholder : k == 1 ? armopt_EncodeB(int32_t(kPickWords - 1)) : kArmoptNop);
    }
    return;
  }
  const uint32_t d1 = Dst(o, 0), d2 = Dst(o, 1), p = Dst(o, 2);
  const uint32_t lo = d1 < d2 ? d1 : d2, hi = d1 < d2 ? d2 : d1;
  switch (o->opcode_) {
    case ARMIR_OP_PUTRC:
    case ARMIR_OP_PUTRC2: {
      const uint32_t v = Reg(o->src1());
      if (!IsLit(o->src2()) || Lit(r, o->src2()) == 0) Unsupported(s, "armopt_GenPutRcOper: unsupported situation");
      if (PushesInCallee(o)) {
        // Only the guest push here: the call that follows leaves the guest return address in
        // X9 for the push at its callee (the block translator's direct calls do the same). A
        // stop or fault before the BL has pushed nothing onto the return-address stack.
        armopt_AddCompSite(s, o->compCode_, 1);
        W(s, armopt_EncodeLdStImm9(3, 0, 0, ARMOPT_PREINDEX, Reg(o->src3()), -8, v));
        if (v != kQbarmCallValueReg) W(s, armopt_EncodeLogicalReg(1, ARMOPT_ORR, 0, 31, v, 0, 0, kQbarmCallValueReg));
        return;
      }
      armopt_AddCompSite(s, o->compCode_);
      s->adrReg_ = lo;
      s->adrSite_ = Here(s);
      s->adrPending_ = true;
      W(s, armopt_EncodeAdr(lo, 0));
      // The stack is a ring, as the block translator's pushes keep it: a recursion deeper
      // than it holds overwrites its oldest entries (whose returns then take the
      // dispatcher's lookup). A push from the ring's lowest slot stores into the read-only
      // poll page below it, and the fault's handler wraps the top to the ring's last slot
      // and runs the store again. Its top lives in kRas, which the allocator never hands out.
      W(s, armopt_EncodeLdStPair(3, 0, 0, ARMOPT_PAIR_PRE, kRas, -16, lo, v));
      if (o->opcode_ == ARMIR_OP_PUTRC2) {
        armopt_AddCompSite(s, o->compCode_, 1);
        W(s, armopt_EncodeLdStImm9(3, 0, 0, ARMOPT_PREINDEX, Reg(o->src3()), -8, v));
      }
      return;
    }
    case ARMIR_OP_GETRC_RET:
      if (HasDeferredReturnFlags(s, o)) return GenReturnWithContinuation(s, r, o, lo, hi);
      [[fallthrough]];
    case ARMIR_OP_GETRC: {
      // The load pops; a miss steps back, so that the bottom entry, which no return matches,
      // is never left popped past (as the block translator's returns do). Between the pop
      // and the step back the top may lie one entry above the bottom: an asynchronous exit
      // there finds it outside the stack and starts the stack again. The BLR gives the
      // return point its continuation in X30: the RET behind it, as the region leaves
      // nothing pending in the flags.
      W(s, armopt_EncodeLdStPair(3, 1, 0, ARMOPT_PAIR_POST, kRas, 16, lo, hi));
      W(s, armopt_EncodeAddSubReg(1, 1, 1, Reg(o->src1()), hi, 0, 0, 31));
      armopt_EmitSkipBranch(s, 2, ARMIR_EQ, o->compCode_);
      armopt_AddCompSite(s, o->compCode_);
      W(s, armopt_EncodeBlr(lo));
      armopt_AddCompSite(s, o->compCode_);
      W(s, armopt_EncodeRet(kX30));
      armopt_AddCompSite(s, o->compCode_);
      return W(s, armopt_EncodeAddSubImm(1, 1, 0, kRas, 16, kRas));
    }
    default: {  // getdjc, getdcc, gdcc_addr: look the guest target up in its cache
      const uint32_t g = Reg(o->src1());
      const bool jump = o->opcode_ == ARMIR_OP_GETDJC;
      if (IsLinkedSite(o)) {
        // An indirect call's linked site, as the block translator makes them: the target is
        // compared with the guest address in the site's literal, the target its BL is
        // linked to, and a match takes the BL (to the callee's call entry, which pushes).
        // Any other target, a site never linked (its literal 0) and an unlinked BL (which
        // reaches the slow path with the compare's flags still equal) take the slow path
        // behind the main code; the last two go on to the link path here, whose BLR calls
        // the runtime's call-linking entry (the site's second literal), which finds the
        // site by the BLR and links the BL 8 bytes behind it. The runtime writes the literal
        // once and never to another target: a thread that compared equal reaches that
        // target's code or the slow path. Every word stops as the call does (eip at the
        // target, the guest push made).
        armir_CompCode* cc = o->next_->compCode_;
        s->linkedCalls_.push({o, 0, Here(s)});
        armopt_AddCompSite(s, cc);
        W(s, kArmoptPlaceholder);  // LDR hi, the literal
        W(s, armopt_EncodeAddSubReg(1, 1, 1, g, hi, 0, 0, 31));
        armopt_AddCompSite(s, cc);
        W(s, armopt_EncodeBCond(ARMIR_EQ, 5));
        armopt_AddCompSite(s, cc);
        W(s, kArmoptPlaceholder);  // B to the slow path
        armopt_AddCompSite(s, cc);
        W(s, kArmoptPlaceholder);  // LDR p, the call-linking entry
        armopt_AddCompSite(s, cc);
        W(s, armopt_EncodeBlr(p));
        // Nothing comes back behind the runtime's calls (a callee returns through the
        // return-address stack or the dispatcher): no thread is ever stopped here.
        armopt_AddCompSite(s, cc);
        W(s, armopt_EncodeB(2));
        armopt_AddCompSite(s, cc);
        return W(s, kArmoptPlaceholder);  // the BL
      }
      armopt_EmitAndImm(s, g, jump ? 0x7FC : 0x1FF0, p);
      W(s, armopt_EncodeAddSubImm(1, 0, 0, 31, (jump ? kJumpCache : kCallCache) >> 12 | 0x80000000u, lo));
      W(s, armopt_EncodeAddSubReg(1, 0, 0, lo, p, ARMOPT_LSL, jump ? 2 : 0, p));
      // The call through the address right behind: a hit loads the cached code's address
      // straight into it and branches over the macrocall's, at the call's own point (the
      // state there is the call's: pushed, eip at the target).
      const armir_Oper* call = o->next_;
      if (o->opcode_ == ARMIR_OP_GDCC_ADDR && call && call->opcode_ == ARMIR_OP_DCALL && call->compCode_ &&
          call->src1() && Reg(call->src1()) == p && p != hi && g != p) {
        W(s, armopt_EncodeLdStPair(3, 1, 0, ARMOPT_PAIR_OFFSET, p, 0, p, hi));
        W(s, armopt_EncodeAddSubReg(1, 1, 1, g, hi, 0, 0, 31));
        armopt_EmitSkipBranch(s, 4, ARMIR_NE, call->compCode_);
        return armopt_EmitMacrocallAddress(s, uint32_t(Lit(r, o->src2())), p);
      }
      if (jump && (o->attrs() & ARMIR_ATTR_FLAGS_PENDING)) {
        // Code that sets every flag before it reads one sits under the tag target ^ 4 (the
        // dispatcher files it so for a miss with X30 = ~target): a hit enters it with the
        // flags still pending, anything else goes on to write them and probe as usual.
        W(s, armopt_EncodeLdStPair(3, 1, 0, ARMOPT_PAIR_OFFSET, p, 0, lo, hi));
        W(s, armopt_EncodeLogicalReg(1, ARMOPT_EOR, 0, g, hi, 0, 0, hi));
        W(s, armopt_EncodeAddSubImm(1, 1, 1, hi, 4, 31));
        armopt_EmitSkipBranch(s, 1, ARMIR_EQ, o->compCode_);
        armopt_AddCompSite(s, o->compCode_);
        return W(s, armopt_EncodeBr(lo));
      }
      W(s, armopt_EncodeLdStPair(3, 1, 0, ARMOPT_PAIR_POST, p, 16, lo, hi));
      W(s, armopt_EncodeAddSubReg(1, 1, 1, g, hi, 0, 0, 31));
      if (o->opcode_ == ARMIR_OP_GDCC_ADDR) {
        // A miss calls the macrocall instead of the cached code.
        armopt_EmitMacrocallAddress(s, uint32_t(Lit(r, o->src2())), p);
        return W(s, armopt_EncodeCondSelect(1, ARMIR_EQ, 0, lo, p, p));
      }
      armopt_EmitSkipBranch(s, 1, ARMIR_EQ, o->compCode_);
      armopt_AddCompSite(s, o->compCode_);
      W(s, armopt_EncodeBr(lo));
      // Behind the probe for code that needs no flags, the miss tells the dispatcher so
      // (X30 = ~target, eip = target): it files such a target under that probe's tag.
      if (jump && AfterFlagsPendingProbe(o)) W(s, armopt_EncodeLogicalReg(1, ARMOPT_ORR, 1, 31, g, 0, 0, kX30));
      return;
    }
  }
}

bool armopt_gen::GenReturnAddressLoad(armopt_GenState* s, const armir_Region* r, const armir_Oper* o) {
  const armir_Oper* putrc = o->next_;
  if (!putrc || !PushesInCallee(putrc) || !putrc->compCode_ || Dst(o) != kQbarmCallValueReg ||
      Reg(putrc->src1()) != kQbarmCallValueReg)
    return false;
  const uint64_t value = Sf(o) ? Lit(r, o->src1()) : Lit(r, o->src1()) & 0xFFFFFFFFu;
  uint32_t words[4];
  if (armopt_MovImmWords(true, value, kQbarmCallValueReg, words) < 2) return false;
  // PC-relative: a point, where a stop starts the call's instruction again.
  s->returnAddresses_.push({const_cast<armir_Oper*>(o), value, Here(s)});
  armopt_AddCompSite(s, putrc->compCode_);
  W(s, kArmoptPlaceholder);
  return true;
}

// The load is PC-relative, so it must be a point of its own, where a stop is never made
// from a copy: it takes the compensation code of the first site behind it in the node, where
// the words between (register work into the block translator's temporaries, setting no
// flag) change nothing that compensation code reads or the guest state holds. A stop at the
// load then stands where one at that site would.
bool armopt_gen::GenLiteralLoad(armopt_GenState* s, const armir_Region* r, const armir_Oper* o) {
  if (s->nodeOper_ != o || o->opcode_ != ARMIR_OP_MOV || !o->dsts_ || o->dsts_->next_ ||
      armir_RegKindOf(o->dsts_->reg_) != ARMIR_REG_R)
    return false;
  const uint32_t rd = Dst(o);
  const uint64_t value = Sf(o) ? Lit(r, o->src1()) : Lit(r, o->src1()) & 0xFFFFFFFFu;
  uint32_t words[4];
  if (rd >= 31 || armopt_MovImmWords(Sf(o) != 0, value, rd, words) < 2) return false;
  uint32_t written = 1u << rd;
  armir_CompCode* cc = o->compCode_;
  for (const armir_Oper* p = o->next_; !cc && o->node_ && p && p != o->node_->last_; p = p->next_) {
    if (p->compCode_) {
      cc = p->compCode_;
      break;
    }
    const uint32_t group = kArmirOpInfo[p->opcode_].group_;
    if ((group != ARMIR_GROUP_ALU && group != ARMIR_GROUP_MOVE) || DefinesFlags(p)) return false;
    for (const armir_Def* d = p->dsts_; d; d = d->next_) {
      if (armir_RegKindOf(d->reg_) != ARMIR_REG_R) return false;
      written |= 1u << (armir_RegIndex(d->reg_) & 31);
    }
  }
  if (!cc || cc == s->fallbackCc_ || (written & ~kQbarmAllocatableMask) != 0) return false;
  for (const armir_Oper* c = cc->code_; c; c = c->next_)
    for (const armir_Opnd* x = c->srcs_; x; x = x->next_)
      if (!IsLit(x) && armir_RegKindOf(x->reg_) == ARMIR_REG_R && ((written >> (Reg(x) & 31)) & 1)) return false;
  s->literals_.push({const_cast<armir_Oper*>(o), value, Here(s)});
  armopt_AddCompSite(s, cc, 0);
  W(s, kArmoptPlaceholder);
  return true;
}

void armopt_gen::GenString(armopt_GenState* s, const armir_Region* r, armir_Oper* o) {
  (void)r;
  const bool movs = o->opcode_ == ARMIR_OP_REP_MOVS;
  const uint32_t c = Reg(Src(o, 0)), d = Reg(Src(o, 1)), sv = Reg(Src(o, 2)), f = Reg(Src(o, 3));
  const uint32_t t = Dst(o, movs ? 3 : 2), e = movs ? Dst(o, 4) : 31;
  const uint32_t log2 = Log2Size(o), size = 1u << log2;
  const uint32_t sf = ((o->attrs() >> ARMIR_ATTR_OPSIZE_SHIFT) & 7) == 3 ? 1 : 0;
  const uint32_t width = sf ? 64 : 32, k = log2 + 1;
  // The step: -size going up (direction flag 0), +size going down.
  W(s, armopt_EncodeBitfield(sf, 2, (width - k) % width, width - 1 - k, f, t));
  W(s, armopt_EncodeAddSubImm(sf, 1, 0, t, size, t));
  W(s, armopt_EncodeAddSubImm(sf, 1, 1, c, 0, 31));
  armopt_AddCompSite(s, o->compCode_);
  const uint32_t skip = Here(s);
  W(s, kArmoptPlaceholder);
  // The loop starts early in a 32-byte line, so that it fits one fetch.
  const uint32_t lastSlot = movs ? 2 : 4;
  while ((Here(s) / 4) % 8 > lastSlot) W(s, kArmoptNop);
  s->loopPadding_ = true;
  const uint32_t loop = Here(s);
  if (movs) {
    armopt_AddCompSite(s, o->compCode_);
    W(s, armopt_EncodeLdStUImm(size, 1, 0, sv, 0, e));
  }
  armopt_AddCompSite(s, o->compCode_);
  W(s, armopt_EncodeLdStUImm(size, 0, 0, d, 0, movs ? e : sv));
  W(s, armopt_EncodeAddSubReg(sf, 1, 0, d, t, 0, 0, d));
  if (movs) W(s, armopt_EncodeAddSubReg(sf, 1, 0, sv, t, 0, 0, sv));
  W(s, armopt_EncodeAddSubImm(sf, 1, 1, c, 1, c));
  armopt_AddCompSite(s, o->compCode_);
  W(s, armopt_EncodeBCond(ARMIR_NE, int32_t(loop - Here(s)) / 4));
  s->patchWord(skip, armopt_EncodeBCond(ARMIR_EQ, int32_t(Here(s) - skip) / 4));
}

void armopt_EmitStubsAndPatch(armopt_GenState* s, const armir_Region* r) {
  // Literals, aligned: data among the stubs, which no thread runs. First the guest return
  // addresses the calls load, then the linked sites' pairs: the guest target the BL is linked
  // to (0 while never linked) and the runtime's call-linking entry, both written by the
  // runtime.
  if (s->linkedCalls_.count_ + s->returnAddresses_.count_ + s->literals_.count_ != 0 && Here(s) % 8 != 0)
    W(s, kArmoptNop);
  // The guest return addresses the calls load (each call's own).
  for (uint32_t i = 0; i < s->returnAddresses_.count_; ++i) {
    const armopt_CondExitEntry& a = s->returnAddresses_.items_[i];
    s->patchWord(a.site_, armopt_EncodeLdrLiteral(kQbarmCallValueReg, int32_t(Here(s) - a.site_) / 4));
    W(s, uint32_t(a.target_));
    W(s, uint32_t(a.target_ >> 32));
  }
  // The other constants, 32-bit ones by LDR W (which clears the upper half).
  for (uint32_t i = 0; i < s->literals_.count_; ++i) {
    const armopt_CondExitEntry& a = s->literals_.items_[i];
    const uint32_t rd = Dst(a.oper_), words = int32_t(Here(s) - a.site_) / 4;
    const uint32_t load = armopt_EncodeLdrLiteral(rd, int32_t(words));
    s->patchWord(a.site_, Sf(a.oper_) ? load : load & ~0x40000000u);
    W(s, uint32_t(a.target_));
    W(s, uint32_t(a.target_ >> 32));
  }
  for (uint32_t i = 0; i < s->linkedCalls_.count_; ++i) {
    const armopt_CondExitEntry& c = s->linkedCalls_.items_[i];
    const armir_Oper* o = c.oper_;
    const uint32_t d1 = Dst(o, 0), d2 = Dst(o, 1), p = Dst(o, 2);
    const uint32_t hi = d1 < d2 ? d2 : d1;
    const uint32_t literal = Here(s);
    s->patchWord(c.site_, armopt_EncodeLdrLiteral(hi, int32_t(literal - c.site_) / 4));
    s->patchWord(c.site_ + 16, armopt_EncodeLdrLiteral(p, int32_t(literal + 8 - (c.site_ + 16)) / 4));
    armopt_AddGaddrReloc(s, 0, o->guestAddr_, literal, c.site_ + 20, kQbarmPatchCallRecord);
    for (uint32_t k = 0; k < 4; ++k) W(s, 0);
  }
  for (uint32_t i = 0; i < s->condExits_.count_; ++i) {
    const armopt_CondExitEntry& x = s->condExits_.items_[i];
    armopt_AddGaddrReloc(s, x.target_, x.oper_->guestAddr_, x.site_, Here(s),
                         x.oper_->opcode_ == ARMIR_OP_CLEAVE ? 5 : 4);
    armopt_AddGaddrReloc(s, x.target_, x.oper_->guestAddr_, Here(s), 0, 3);
    armopt_AddCompSite(s, x.oper_->compCode_);
    W(s, armopt_EncodeAdr(kX30, 4));
    armopt_AddCompSite(s, x.oper_->compCode_);
    W(s, armopt_EncodeB(0));
  }
  // Each direct call's stub: the push the callee's call entry would make, then a branch to
  // the callee (linked) or to the dispatcher's linking entry, which finds the call by its
  // BL. Both words stop an asynchronous exit as the BL does: a stop on the push loses it,
  // which only costs the return a miss.
  for (uint32_t i = 0; i < s->callStubs_.count_; ++i) {
    const armopt_CondExitEntry& c = s->callStubs_.items_[i];
    const uint32_t e = Here(s);
    s->patchWord(c.site_, armopt_EncodeBl(int32_t(e - c.site_) / 4));
    armopt_AddGaddrReloc(s, c.target_, c.oper_->guestAddr_, c.site_, e, kQbarmPatchCallBl);
    armopt_AddGaddrReloc(s, c.target_, c.oper_->guestAddr_, e + 4, 0, kQbarmPatchB);
    armopt_AddCompSite(s, c.oper_->compCode_);
    W(s, kQbarmCallEntryWord);
    armopt_AddCompSite(s, c.oper_->compCode_);
    W(s, armopt_EncodeB(0));
  }
  // Each linked indirect call site's slow path: the push the callee's call entry would
  // make, with the site's return point; the link path for an unlinked BL or a literal never
  // written; the call cache and the dispatcher for any other target. Then the stub of a BL
  // linked to code without a call entry.
  for (uint32_t i = 0; i < s->linkedCalls_.count_; ++i) {
    const armopt_CondExitEntry& c = s->linkedCalls_.items_[i];
    const armir_Oper* o = c.oper_;
    armir_CompCode* cc = o->next_->compCode_;
    const uint32_t g = Reg(o->src1()), d1 = Dst(o, 0), d2 = Dst(o, 1), p = Dst(o, 2);
    const uint32_t lo = d1 < d2 ? d1 : d2, hi = d1 < d2 ? d2 : d1;
    const uint32_t slow = Here(s), linkPath = c.site_ + 16, bl = c.site_ + 28, back = bl + 4;
    s->patchWord(c.site_ + 12, armopt_EncodeB(int32_t(slow - (c.site_ + 12)) / 4));
    s->patchWord(bl, armopt_EncodeBl(int32_t(slow - bl) / 4));
    armopt_AddGaddrReloc(s, 0, o->guestAddr_, bl, slow, kQbarmPatchCallBl);
    armopt_AddCompSite(s, cc);
    W(s, armopt_EncodeAdr(lo, int32_t(back - Here(s))));
    W(s, armopt_EncodeLdStPair(3, 0, 0, ARMOPT_PAIR_PRE, kRas, -16, lo, kQbarmCallValueReg));
    // The runtime's entries take the target in eip; the main path leaves that to its stops'
    // completions.
    W(s, armopt_EncodeLogicalReg(1, ARMOPT_ORR, 0, 31, g, 0, 0, kQbarmEipReg));
    armopt_AddCompSite(s, cc);
    W(s, armopt_EncodeBCond(ARMIR_EQ, int32_t(linkPath - Here(s)) / 4));
    armopt_AddCompSite(s, cc);
    W(s, armopt_EncodeCb(1, 0, hi, int32_t(linkPath - Here(s)) / 4));
    armopt_EmitAndImm(s, g, 0x1FF0, p);
    W(s, armopt_EncodeAddSubImm(1, 0, 0, 31, kCallCache >> 12 | 0x80000000u, lo));
    W(s, armopt_EncodeAddSubReg(1, 0, 0, lo, p, ARMOPT_LSL, 0, p));
    W(s, armopt_EncodeLdStPair(3, 1, 0, ARMOPT_PAIR_OFFSET, p, 0, p, hi));
    W(s, armopt_EncodeAddSubReg(1, 1, 1, g, hi, 0, 0, 31));
    armopt_EmitSkipBranch(s, 4, ARMIR_NE, cc);
    armopt_EmitMacrocallAddress(s, uint32_t(Lit(s->region_, o->src2())), p);
    armopt_AddCompSite(s, cc);
    W(s, armopt_EncodeBlr(p));
    armopt_AddCompSite(s, cc);
    W(s, armopt_EncodeB(int32_t(back - Here(s)) / 4));
    armopt_AddGaddrReloc(s, 0, o->guestAddr_, Here(s) + 4, bl, kQbarmPatchB);
    armopt_AddCompSite(s, cc);
    W(s, kQbarmCallEntryWord);
    armopt_AddCompSite(s, cc);
    W(s, armopt_EncodeB(0));
  }
  for (uint32_t i = 0; i < s->fallbacks_.count_; ++i) {
    const armopt_FallbackEntry& f = s->fallbacks_.items_[i];
    const int32_t words = int32_t(Here(s) - f.site_) / 4;
    s->patchWord(f.site_, f.cond_ == kArmoptAlways ? armopt_EncodeB(words) : armopt_EncodeBCond(f.cond_, words));
    armopt_GenFallbackStub(s, r, f.oper_);
  }
  for (uint32_t i = 0; i < s->nanFixes_.count_; ++i) {
    const armopt_FallbackEntry& f = s->nanFixes_.items_[i];
    s->patchWord(f.site_, armopt_EncodeBCond(f.cond_, int32_t(Here(s) - f.site_) / 4));
    armopt_GenNanFixStub(s, r, f.oper_, f.site_);
  }
  for (uint32_t i = 0; i < s->branches_.count_; ++i) {
    const armopt_BranchEntry& b = s->branches_.items_[i];
    if (!b.target_) Unsupported(s, "armopt_PatchBranches: unsupported situation");
    const int32_t words = int32_t(int64_t(b.target_->guestAddr_) - int64_t(b.site_)) / 4;
    uint32_t word;
    if (b.oper_->opcode_ == ARMIR_OP_CBRANCH)
      word = armopt_EncodeCb(Sf(b.oper_), b.cond_ == 1, Reg(b.oper_->src1()), words);
    else
      word = b.cond_ == kArmoptAlways ? armopt_EncodeB(words) : armopt_EncodeBCond(b.cond_, words);
    s->patchWord(b.site_, word);
  }
  // The jump tables, each slot's code offset from the slot itself: the main code moves as a
  // whole when it is installed or stored, and the table with it.
  for (uint32_t i = 0; i < s->jumpTables_.count_; ++i) {
    const armopt_JumpTableEntry& t = s->jumpTables_.items_[i];
    while (Here(s) % kTableSlotBytes) W(s, kArmoptNop);
    const uint32_t table = Here(s);
    if (t.adrSite_ != ~0u) s->patchWord(t.adrSite_, armopt_EncodeAdr(t.adrReg_, int32_t(table - t.adrSite_)));
    if (!t.trusted_)
      for (uint32_t k = 0; k < s->jumpAddrs_.count_; ++k) {
        armopt_JumpTableAddr& a = s->jumpAddrs_.items_[k];
        if (a.key_ != t.key_ || a.site_ == ~0u) continue;
        s->patchWord(a.site_, armopt_EncodeAdr(a.reg_, int32_t(table - a.site_)));
        a.site_ = ~0u;
      }
    const uint32_t miss = t.miss_ ? uint32_t(t.miss_->guestAddr_) : t.missTo_;
    s->patchWord(t.missSite_, armopt_EncodeCb(1, 1, t.reg_, int32_t(miss - t.missSite_) / 4));
    for (uint32_t k = 0; k < (1u << t.bits_); ++k) {
      const armopt_JumpCase& c = s->jumpCases_.items_[t.first_ + k];
      const uint32_t at = Here(s);
      // An empty slot of an indexed table leads to the miss, whatever target matches it.
      if (t.indexed_ && !c.node_) {
        W(s, 0);
        W(s, uint32_t(miss - table));
        continue;
      }
      // An empty slot's address has another slot's index: no target matches it.
      const uint64_t key = c.node_ ? c.guestAddr_ : uint64_t(k ^ 1) << t.shift_;
      if (t.narrow_) {
        W(s, uint32_t(key));
        W(s, c.node_ ? uint32_t(c.node_->guestAddr_ - table) : 0);
        continue;
      }
      const uint64_t delta = c.node_ ? uint64_t(int64_t(c.node_->guestAddr_) - int64_t(at)) : 0;
      W(s, uint32_t(key));
      W(s, uint32_t(key >> 32));
      W(s, uint32_t(delta));
      W(s, uint32_t(delta >> 32));
    }
    if (t.trusted_) PlaceTrustedTables(s, t);
  }
  // A jtaddr whose jump kept its search has no table; its register is read by nothing.
  for (uint32_t k = 0; k < s->jumpAddrs_.count_; ++k)
    if (s->jumpAddrs_.items_[k].site_ != ~0u)
      s->patchWord(s->jumpAddrs_.items_[k].site_, armopt_EncodeAdr(s->jumpAddrs_.items_[k].reg_, 0));
}
