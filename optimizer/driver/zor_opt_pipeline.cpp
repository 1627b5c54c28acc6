// The region compile pipeline: a fixed sequence of stages from the guest code to the AArch64
// code, each ending at its phase marker, with every working object of the region on the
// arena. A region that cannot be compiled (a limit reached, a form not handled) is given up
// from wherever that is found, and the optimizer goes on with the next one.
#include "optimizer/driver/zor_opt_pipeline.h"

#include "optimizer/armir_defuse.h"
#include "optimizer/armir_check.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/codegen/armopt_gencode.h"
#include "optimizer/convert/armopt_convert.h"
#include "optimizer/driver/armopt_dump.h"
#include "optimizer/driver/armopt_qiropt.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/intake/armopt_guestqir.h"
#include "optimizer/intake/rdescr_region.h"
#include "optimizer/mem_alloc.h"
#include "optimizer/passes/armopt_bitprop.h"
#include "optimizer/passes/armopt_constprop.h"
#include "optimizer/passes/armopt_cse.h"
#include "optimizer/passes/armopt_dce.h"
#include "optimizer/passes/armopt_een.h"
#include "optimizer/passes/armopt_expand.h"
#include "optimizer/passes/armopt_flagsexpand.h"
#include "optimizer/passes/armopt_flagsopt.h"
#include "optimizer/passes/armopt_indaddr.h"
#include "optimizer/passes/armopt_invup.h"
#include "optimizer/passes/armopt_leaexpr.h"
#include "optimizer/passes/armopt_memp.h"
#include "optimizer/passes/armopt_movetocc.h"
#include "optimizer/passes/armopt_peephole.h"
#include "optimizer/passes/armopt_rename.h"
#include "optimizer/passes/armopt_rse.h"
#include "optimizer/passes/armopt_ussi.h"
#include "optimizer/regalloc/armral_allocate.h"
#include "option/option.h"
#include "qlibc/qlibc_setjmp.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

namespace {

// What one compilation owns besides the region IR's own pools.
struct Frame {
  armir_Region region;
  armopt_QirPool qir;
  bool qirHeld;
  rgnacq_CompiledRegion* image;
};

Frame gFrame;
qlibc_jmp_buf gRefuseTarget;
bool gCompiling = false;
const char* gRefuseReason = nullptr;
zor_OptPhaseObserver gObserver = nullptr;
void* gObserverCookie = nullptr;

void OnArenaExhausted(uint64_t) { zor_OptRefuseRegion("arena exhausted"); }

void ReleaseQir(Frame* f) {
  if (!f->qirHeld) return;
  for (armir_Node* n = f->region.cfg_.nodesHead_; n; n = n->next_) n->qirCode_ = nullptr;
  f->qir.release();
  f->qirHeld = false;
}

// ---- Stage bodies ----------------------------------------------------------------------

void GuestToQir(Frame* f) {
  f->qirHeld = true;
  armopt_TranslateGuestToQir(&f->region, f->image->flags_, &f->qir);
}

void QirOpt(Frame* f) { armopt_OptimizeRegionQir(&f->region); }

// From here on the region is armir; the QIR buffers go back so that the later stages have
// the arena to themselves.
void ArmirInit(Frame* f) {
  armopt_ConvertRegion(&f->region);
  ReleaseQir(f);
}

void GuestEntries(Frame* f) { armopt_InsertGuestEntryNodes(&f->region); }

void FlagsExpand(Frame* f) {
  armopt_FlagsExpand(&f->region);
}

// A jump table's address and a loop's frame addresses are made on the ways into the region
// before the links are built, which give them phis where those ways meet.
void DefUse(Frame* f) {
  if (!option_IsInTrueList("no_jtable_hoist")) armopt_HoistJumpTableAddresses(&f->region);
  if (!option_IsInTrueList("no_ind_addr")) armopt_InductAddresses(&f->region);
  if (!option_IsInTrueList("no_frame_hoist")) armopt_HoistFrameAddresses(&f->region);
  armir_DefUse::build(&f->region);
}

void DeadCode(Frame* f) { armopt_EliminateDeadCode(&f->region); }

void Rename(Frame* f) { armopt_RenameAllWebs(&f->region); }

void Expand(Frame* f) { armopt_Expand(&f->region); }

// Whether a loop of the region runs in its code. A dispatch whose table names its own node
// (a case the walk took for one) compares its way back to itself, which no run stays in.
bool HoldsLoop(const armir_Cfg& cfg) {
  for (const armir_Node* h = cfg.nodesHead_; h; h = h->next_) {
    if ((h->loopKind_ != ARMIR_LOOP_REDUCIBLE && h->loopKind_ != ARMIR_LOOP_IRREDUCIBLE) || !h->loop_) continue;
    bool dispatch = false;
    for (const armir_Oper* o = h->first_ ? h->first_->next_ : nullptr; o && o != h->last_ && !dispatch; o = o->next_)
      dispatch = o->opcode_ == ARMIR_OP_JTABLE;
    if (!dispatch) return true;
    for (const armir_Node* m = cfg.nodesHead_; m; m = m->next_)
      if (m != h && m->loop_ == h->loop_) return true;
  }
  return false;
}

// Loop nesting and dominators, for the passes that move code out of loops or across nodes.
void LoopTree(Frame* f) {
  armir_Cfg& cfg = f->region.cfg_;
  cfg.numberPreorder(true);
  cfg.buildLoopTree();
  cfg.numberNodes();
  cfg.computeDominators();
  cfg.releaseNumbering();
  if (f->region.source_->needsLoop_ && !HoldsLoop(cfg)) zor_OptRefuseRegion("no loop in region code");
}

// Host registers for the converted code; a region still in QIR (the conversion switched off)
// has nothing to allocate.
void RegAlloc(Frame* f) {
  constexpr uint32_t kNeeded = ARMIR_REGION_CONVERTED | ARMIR_REGION_DEFUSE;
  if ((f->region.flags_ & kNeeded) == kNeeded) armral_Allocate(&f->region, armopt_DumpPhase);
}

void CheckOrRefuse(armir_Region* region, const char* phase);

// The code generator's own phases are dumped, and with --opt_check checked, as the stages'.
// After "ccral" the register table does not count the guest-pointer writes that the
// assignment adds to compensation code, so the check runs after the layout only.
void GenCodePhase(armir_Region* region, const char* phase) {
  armopt_DumpPhase(region, phase);
  if (option_GetBoolValue(OPTION_ID_opt_check) && qlibc_strcmp(phase, "ccral") != 0) CheckOrRefuse(region, phase);
}

// A refusal from inside the generator unwinds to the pipeline, which clears the image: none
// of the partly written code is sent.
void GenCode(Frame* f) {
  // A region still in QIR (the conversion switched off) or not allocated has no code to make.
  if (!(f->region.flags_ & ARMIR_REGION_ALLOCATED)) zor_OptRefuseRegion("no host registers");
  armopt_GenCode(&f->region, f->image, GenCodePhase);
  // Bytes that decode to no whole instruction (an undefined opcode at the end of the copy)
  // leave a region without a guest entry: the runtime could not enter its code, and a
  // runtime compiling regions at start would stop on it.
  if (f->image->geCount_ == 0) zor_OptRefuseRegion("no guest entry");
}

using StageBody = void (*)(Frame* f);
struct Stage {
  const char* name_;
  StageBody body_;  // null: the stage only marks
};

// The order is fixed: dump file numbers count the markers, so a stage whose body is off or
// absent still marks.
constexpr Stage kStages[] = {
    {"guest_code", nullptr},
    {"qir", GuestToQir},
    {"qir_opt", QirOpt},
    {"armir_init", ArmirInit},
    {"ige", GuestEntries},
    {"loop_tree", LoopTree},
    {"flags_opt", [](Frame* f) { armopt_FlagsOpt(&f->region); }},
    {"flags_expand", FlagsExpand},
    {"du", DefUse},
    {"qg2vreg", [](Frame* f) { armopt_Qg2VregStage(&f->region); }},
    {"const_prop", [](Frame* f) { armopt_ConstPropStage(&f->region); }},
    {"peephole", [](Frame* f) { armopt_PeepholeStage(&f->region); }},
    {"bit_prop", [](Frame* f) { armopt_BitProp(&f->region); }},
    {"rename", Rename},
    {"ussi", [](Frame* f) { armopt_Ussi(&f->region); }},
    {"lea_expr", [](Frame* f) { armopt_LeaExprStage(&f->region); }},
    {"cse", [](Frame* f) { armopt_Cse(&f->region, 0); }},
    {"rse", [](Frame* f) { armopt_Rse(&f->region); }},
    {"dce", DeadCode},
    {"invup", [](Frame* f) { armopt_InvUpStage(&f->region); }},
    {"move_to_cc", [](Frame* f) { armopt_MoveToCcStage(&f->region); }},
    {"memp", [](Frame* f) { armopt_Memp(&f->region); }},
    {"een", [](Frame* f) { armopt_Een(&f->region); }},
    {"expand", Expand},
    {"cse_lits", [](Frame* f) { armopt_Cse(&f->region, 1); }},
    {"ral_rse", RegAlloc},
    {"gen_code", GenCode},
};
static_assert(sizeof kStages / sizeof kStages[0] == kZorOptStageCount);

// A region whose IR a stage left inconsistent is given up, naming the stage and the first
// problem: compiling on from broken IR could send wrong code.
void CheckOrRefuse(armir_Region* region, const char* phase) {
  armir_CheckReport report;
  if (region->checkConsistency(&report) != 0) {
    static char reason[256];
    qlibc_snprintf(reason, sizeof reason, "consistency check failed after %s: %s", phase, report.first_);
    zor_OptRefuseRegion(reason);
  }
}

void Mark(Frame* f, uint32_t stage) {
  const char* name = kStages[stage].name_;
  armopt_DumpPhase(&f->region, name);
  // The code is final after code generation; there is nothing left to check.
  const bool check = stage + 1 != kZorOptStageCount && option_GetBoolValue(OPTION_ID_opt_check);
  if (check) CheckOrRefuse(&f->region, name);
  if (gObserver) gObserver(&f->region, name, check, gObserverCookie);
}

// Everything the region took goes back; nothing is kept for the next one.
void Release(Frame* f) {
  ReleaseQir(f);
  f->region.releasePools();
  gArmirCurrentRegion = nullptr;
  mem_SetExhaustedHandler(nullptr);
  armir_SetGiveUpHandler(nullptr);
  gCompiling = false;
}

}  // namespace

const char* zor_OptStageName(uint32_t stage) {
  return stage < kZorOptStageCount ? kStages[stage].name_ : nullptr;
}

bool zor_OptStageHasBody(uint32_t stage) { return stage < kZorOptStageCount && kStages[stage].body_ != nullptr; }

void zor_OptSetPhaseObserver(zor_OptPhaseObserver observer, void* cookie) {
  gObserver = observer;
  gObserverCookie = cookie;
}

void zor_OptRefuseRegion(const char* reason) {
  if (!gCompiling) zor_Error("zor_opt", __LINE__, "Region given up outside a compilation: %s\n", reason);
  gRefuseReason = reason;
  qlibc_longjmp(&gRefuseTarget, 1);
}

zor_OptOutcome zor_OptCompileRegion(rdescr_Region* context, rgnacq_CompiledRegion* image, uint32_t skipStages) {
  Frame* f = &gFrame;
  if (qlibc_setjmp(&gRefuseTarget) != 0) {
    Release(f);
    // Whatever the stages had cut from the arena is dropped with it: the next region starts
    // from an empty arena either way.
    mem_ResetArena();
    image->mainLength_ = image->compLength_ = image->compCodeCount_ = image->geCount_ = 0;
    return {ZOR_OPT_REFUSED, gRefuseReason};
  }
  gCompiling = true;
  mem_SetExhaustedHandler(OnArenaExhausted);
  armir_SetGiveUpHandler(zor_OptRefuseRegion);
  f->qirHeld = false;
  f->image = image;
  f->qir.init();
  f->region.init(context);
  gArmirCurrentRegion = &f->region;

  for (uint32_t stage = 0; stage < kZorOptStageCount; ++stage) {
    if (kStages[stage].body_ && !(skipStages >> stage & 1)) kStages[stage].body_(f);
    if (stage + 1 == kZorOptStageCount) f->region.image_ = image;
    Mark(f, stage);
  }
  Release(f);
  return {ZOR_OPT_COMPILED, nullptr};
}
