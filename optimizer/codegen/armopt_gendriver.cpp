// The generation driver: every node in layout order through the oper generators, the exit
// and fallback stubs, the branch patches, then the compensation code and the entry tables
// packed behind the main code.
#include "option/option.h"
#include "optimizer/armir_cfg.h"
#include "optimizer/codegen/armopt_encode.h"
#include "optimizer/codegen/armopt_genopnd.h"
#include "optimizer/codegen/armopt_gensimd.h"
#include "optimizer/codegen/armopt_layout.h"
#include "optimizer/driver/zor_opt_tables.h"

namespace {

bool IsPhysical(armir_Reg r) {
  const uint32_t k = armir_RegKindOf(r);
  return armir_IsLiteral(r) || k == ARMIR_REG_R || k == ARMIR_REG_CR || k == ARMIR_REG_FLAGS;
}

// A compensation code whose registers are not all physical after assignment (a kind the
// assignment does not map) is not emitted: the region is refused.
void EmitCompCode(armopt_GenState* s, armir_CompCode* cc, void*) {
  for (armir_Oper* o = cc->code_; o; o = o->next_) {
    for (const armir_Opnd* x = o->srcs_; x; x = x->next_)
      if (!IsPhysical(x->reg_)) armopt_GenGiveUp(s, "gen_code: compensation code without host registers");
    for (const armir_Def* d = o->dsts_; d; d = d->next_)
      if (!IsPhysical(d->reg_)) armopt_GenGiveUp(s, "gen_code: compensation code without host registers");
    armopt_GenOper(s, s->region_, o);
  }
}

void EmitCompCodeWithFlags(armopt_GenState* s, armir_CompCode* cc, void* cookie) {
  armopt_gen::GenReturnFlagsFor(s, s->region_, cc);
  EmitCompCode(s, cc, cookie);
}

// The guest address an entry node's code starts at: its begin oper's, the start of its
// guest block. Its first instructions may have left no oper of their own at the front (a
// test fused into the branch after it, a flag computation deleted, an oper moved down):
// the guest address of the first oper that is left would name a later instruction, and a
// thread looked up there (say, resumed after an asynchronous exit of another translation
// of the same code) would run those first instructions' work once more.
uint64_t FirstGuestAddr(const armir_Node* n) {
  if (n->first_ && n->first_->guestAddr_ != ~uint64_t(0)) return n->first_->guestAddr_;
  for (const armir_Oper* o = n->first_ ? n->first_->next_ : nullptr; o && o != n->last_; o = o->next_)
    if (o->guestAddr_ != ~uint64_t(0)) return o->guestAddr_;
  return n->guestAddr_;
}

constexpr uint32_t kNoWord = ~0u;

void PatchWord(rgnacq_CompiledRegion* image, uint32_t offset, uint32_t word) {
  __builtin_memcpy(reinterpret_cast<uint8_t*>(image) + image->mainOffset_ + offset, &word, 4);
}

// Whether the code laid out before node i falls into it: the node before ends in a
// fall-through to it (an end oper whose edge is not branched along), through nodes that
// were left without words. A call's return into the next word is no fall-through here.
bool FallsInto(const armopt_Layout& layout, uint32_t i, uint32_t emittedEnd) {
  const armir_Node* to = layout.nodes_[i];
  for (uint32_t j = i; j-- > 0;) {
    const armir_Node* p = layout.nodes_[j];
    const armir_Edge* fall = p->last_ ? p->last_->target_ : nullptr;
    bool flow = false;
    for (const armir_Edge* e = p->succs_[ARMIR_EDGE_FLOW].head_; e && !flow; e = e->succNext_) flow = e == fall;
    if (!flow || fall->to_ != to) return false;
    if (p->guestAddr_ < emittedEnd) return true;
    to = p;
  }
  return false;
}

}  // namespace

void armopt_GenCode(armir_Region* region, rgnacq_CompiledRegion* image, armopt_PhaseHook phase) {
  armopt_GenState s;
  s.init(image, region);
  const bool udf = option_IsIntValueSet(OPTION_ID_opt_udf_ident_num);
  const uint32_t udfIdent = uint32_t(option_GetIntValue(OPTION_ID_opt_udf_ident_num));
  armir_Cfg& g = region->cfg_;
  armopt_Layout layout = armopt_PrepareCodeLayout(region);
  if (phase) phase(region, "lin_code");
  // Macro-fallback stubs leave through one shared compensation code, owned by the end oper
  // of STOP; it is made before assignment so that it is completed like the others.
  for (armir_Node* n = g.nodesHead_; n && !s.fallbackCc_ && g.stop_ && g.stop_->last_; n = n->next_)
    for (armir_Oper* o = n->first_; o; o = o->next_) {
      if (o->opcode_ == ARMIR_OP_MFALLBACK) {
        s.fallbackCc_ = g.stop_->last_->compCode_ ? g.stop_->last_->compCode_
                                                  : region->createCompCode(g.stop_->last_, 0);
        g.stop_->last_->compCode_ = s.fallbackCc_;
        break;
      }
      if (o == n->last_) break;
    }
  armopt_EntryFlagsKeep keep;
  armopt_FindEntryFlagsStretch(region, &keep);
  armopt_CcAssignRegion(&s, region);
  armopt_AddEntryFlagsReloads(region, keep);
  region->flags_ |= ARMIR_REGION_CC_ASSIGNED;
  if (phase) phase(region, "ccral");
  armopt_AlignLoops(region, layout);
  for (uint32_t i = 0; i < layout.count_; ++i) {
    armir_Node* n = layout.nodes_[i];
    if (n->guestEntry_) {
      // Code that falls into an entry that stores the flags' operands goes round the store:
      // on the way from inside x19/x20 may hold other values, and the slots the entry's.
      const bool keeps = armopt_KeepsEntryFlags(keep, n);
      const uint32_t around = keeps && FallsInto(layout, i, image->mainLength_) ? image->mainLength_ : kNoWord;
      if (around != kNoWord) armopt_EmitWord(&s, 0);
      // Entry points of the region are 8-byte aligned; loop masks do not apply to them.
      while (image->mainLength_ % 8) armopt_EmitWord(&s, kArmoptNop);
      // An entry whose guest code reads no flag before setting them all is marked, so that
      // an indirect jump with flags pending may come in without writing them.
      const uint64_t at = FirstGuestAddr(n);
      const uint64_t dead = armir_GuestFlagsLive(region->source_, at) ? 0 : kRgnacqGeFlagsDeadBit;
      s.ge_.push({at, image->mainLength_ | dead});
      if (keeps) armopt_EmitWord(&s, kArmoptEntryFlagsStp);
      if (around != kNoWord) PatchWord(image, around, armopt_EncodeB(int32_t((image->mainLength_ - around) / 4)));
    } else if (n->alignMask_) {
      while (!((n->alignMask_ >> ((image->mainLength_ / 4) % 8)) & 1)) armopt_EmitWord(&s, kArmoptNop);
      s.loopPadding_ = true;
    }
    armopt_gen::PlanReturnFlags(&s, region, n);
    n->guestAddr_ = image->mainLength_;  // from here on the node's code offset
    for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
      if (armopt_gen::IsDeferredReturnFlag(&s, o)) continue;
      if (udf && o->ident_ == udfIdent) armopt_EmitWord(&s, kArmoptUdfMarker);
      ++gZorOptStats.gencode_armir_opers_num;
      armopt_gen::GenSignMaskTest(&s, region, o);
      s.nodeOper_ = o;
      s.flagsArgsLdp_ = armopt_ReloadsFlagsArgsBefore(keep, o);
      armopt_GenOper(&s, region, o);
      s.flagsArgsLdp_ = false;
      s.nodeOper_ = nullptr;
      if (armopt_StoresFlagsArgsBehind(keep, o)) armopt_EmitWord(&s, kArmoptEntryFlagsStp);
    }
  }
  if (g.stop_) g.stop_->guestAddr_ = image->mainLength_;
  keep.release();
  armopt_ReleaseLayout(&layout);
  armopt_EmitStubsAndPatch(&s, region);
  armopt_PackImage(&s, EmitCompCodeWithFlags, nullptr);
}
