// The trace driver: one acquired trace becomes one QIR block. Around the handlers of the
// instructions it emits the trace's entries, self-modifying-code checks, pseudo-breakpoints,
// x87/MMX mode switches, FP control register switches and the closing jump, and stamps
// every oper with the address of the instruction it belongs to.
#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_x87.h"
#include "ir/qir_append.h"

#include "frontend/rgnacq_trace.h"
#include "ir/msem_macrocall_desc.h"
#include "option/option.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"
#if !defined(QFX86_FOR_ZOROPT)
#include "defs/trap_cpu.h"
#include "mman/mman_hoststack.h"
#endif

QFX86_BUILD_BEGIN

namespace {

constexpr bool SameText(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}
static_assert(SameText(kMacrocallDescs[kMsemBreak].name_, "Break"));
static_assert(SameText(kMacrocallDescs[kMsemUnimplemented].name_, "Unimplemented"));

// Category bits of a macrocall that need the guest instruction address in eip.
constexpr uint8_t kMcallNeedsEip = kMcallExits | kMcallTouchesMemory;

// Form attributes the driver decides on.
constexpr uint32_t kControlTransfer = QFX86_ATTR_FAR_OR_SYSTEM | QFX86_ATTR_RELATIVE_BRANCH |
                                      QFX86_ATTR_INDIRECT_JUMP | QFX86_ATTR_DIRECT_CALL |
                                      QFX86_ATTR_INDIRECT_CALL | QFX86_ATTR_RETURN;  // 0x3e8
constexpr uint32_t kCall = QFX86_ATTR_DIRECT_CALL | QFX86_ATTR_INDIRECT_CALL;  // 0x180
constexpr uint32_t kEndsTrace = kControlTransfer & ~QFX86_ATTR_DIRECT_CALL;  // 0x368
static_assert(kControlTransfer == 0x3e8 && kCall == 0x180 && kEndsTrace == 0x368);

// The counter argument of the trace's countandinv.
constexpr uint64_t kCountAndInvLimit = 0x1000000;

enum class ScmMode { kNone, kPerBlock, kPerInstruction };

constexpr qir_Arg kEip = qir_ArgQG(QIR_QG_EIP);

uint32_t OperCount(const qir_Block* block) {
  return block->operCount_ < kQirMaxOpers ? block->operCount_ : kQirMaxOpers;
}

// The opers appended between the two carry the guest address; those appended outside such
// a span carry 0.
void BeginInsn(qir_Block* block, uint64_t guestAddr) { block->emitAddr_ = guestAddr; }
void EndInsn(qir_Block* block) { block->emitAddr_ = 0; }

bool TrueListHas(const char* element) {
  for (int32_t i = 0, n = option_GetListSize(OPTION_ID_true_list); i < n; ++i)
    if (qlibc_strcmp(option_GetListElement(OPTION_ID_true_list, i), element) == 0) return true;
  return false;
}

uint32_t Attrs(const qfx86_DecodedInsn* insn) { return kQfx86FormAttrs[insn->form]; }

// A call to the next instruction only pushes its own address (position-independent code
// reading its pc): it needs no new entry for the block that follows.
bool IsCallToNext(const qfx86_DecodedInsn* insn) {
  if (insn->form != QFX86_CALL_JZ) return false;
  for (int i = 0; i < insn->immLen; ++i)
    if (insn->imm[i] != 0) return false;
  return true;
}

// Ends the x87 and MMX modes at the end of a block.
void CloseModes(qir_Block* block, qfx86_Context* ctx, uint64_t guestAddr) {
  BeginInsn(block, guestAddr);
  // Outside x87 and MMX code (most blocks) there is nothing to close.
  if (ctx->x87Active_ || ctx->mmxActive_) qfx86_X87CloseModes(ctx);
  if (ctx->blockFlags_ & RGNACQ_BLOCK_X87_FPCR)
    qir_Emit1(block, QIR_SETFPCONTROLREG, qir_ArgQG(QIR_QG_FPCTR_SSE), kQirNoArg);
  EndInsn(block);
}

// Register moves whose ModRM byte is read from guest memory when they run, so that code
// rewriting the register fields of these moves keeps working without retranslation.
// Returns false when the instruction is not one of them.
bool EmitDynamicModrm(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn, uint8_t* mask) {
  const uint64_t addr = ctx->insnAddr_;
  const qfx86_HandlerArgs a{block, insn, ctx};
  const bool mem = (insn->flags & QFX86_INSN_MEM) != 0;
  if ((insn->form == QFX86_MOV_GBEB || insn->form == QFX86_MOV_GVEV) && !mem) {
    const bool bytes = insn->form == QFX86_MOV_GBEB;
    const uint32_t modrm = insn->length - 1u;
    if (mask != nullptr) mask[modrm] = 7;
    qir_Arg v1 = qir_NewVreg(block);
    qir_Oper* ld = qir_Emit1(block, QIR_LOAD8, qir_MakeLiteral(block, addr + modrm), v1);
    ld->extra_ = 0;
    qir_Arg v2 = qir_NewVreg(block);
    qir_Emit2(block, QIR_AND32, v1, qir_ArgS(bytes ? 3 : 7), v2);
    qir_Arg v3 = qir_NewVreg(block);
    qir_Emit1(block, QIR_LOADUG, v2, v3);
    if (bytes) {
      // rm 4-7 name AH..BH: shift the register right by 8 for them.
      qir_Arg v4 = qir_NewVreg(block);
      qir_Emit2(block, QIR_AND32, v1, qir_ArgS(4), v4);
      qir_Arg v5 = qir_NewVreg(block);
      qir_Emit2(block, QIR_SHL32, v4, qir_ArgS(1), v5);
      qir_Arg v6 = qir_NewVreg(block);
      qir_Emit2(block, QIR_SHR32, v3, v5, v6);
      v3 = v6;
    }
    qfx86_WriteReg(a, insn->opSize, insn->reg, v3);
    return true;
  }
  if (insn->form == QFX86_MOV_EVGV && mem && (insn->flags & QFX86_INSN_BASE) != 0 &&
      (insn->flags & QFX86_INSN_INDEX) == 0 && insn->base != 4 &&
      (insn->flags & QFX86_INSN_LOCK) == 0 && insn->opSize == 4 && insn->modrmOffset == 1) {
    if (mask != nullptr) mask[1] = 0x38;
    qir_Arg v1 = qir_NewVreg(block);
    qir_Oper* ld = qir_Emit1(block, QIR_LOAD8, qir_MakeLiteral(block, addr + 1), v1);
    ld->extra_ = 0;
    qir_Arg v2 = qir_NewVreg(block);
    qir_Emit2(block, QIR_AND32, v1, qir_ArgS(0x38), v2);
    qir_Arg v3 = qir_NewVreg(block);
    qir_Emit2(block, QIR_SHR32, v2, qir_ArgS(3), v3);
    qir_Arg v4 = qir_NewVreg(block);
    qir_Emit1(block, QIR_LOADUG, v3, v4);
    qfx86_WriteRmOperand(a, v4);
    return true;
  }
  return false;
}

}  // namespace

qfx86_BreakList gQfx86Breakpoints;

void qfx86_BuildBreakList() {
  gQfx86Breakpoints.count_ = 0;
  for (int32_t i = 0, n = option_GetListSize(OPTION_ID_breakpoints);
       i < n && gQfx86Breakpoints.count_ < kQfx86MaxBreakpoints; ++i) {
    uint64_t a = qlibc_strtoull(option_GetListElement(OPTION_ID_breakpoints, i), nullptr, 16);
    if (a != 0) gQfx86Breakpoints.addrs_[gQfx86Breakpoints.count_++] = a;
  }
}

// ---- Services -------------------------------------------------------------------------

void qfx86_EmitMcall(qir_Block* block, uint64_t guestAddr, uint32_t mcallId, uint8_t flagsMask,
                     qir_Arg arg0, qir_Arg arg1, qir_Arg arg2, qir_Arg arg3, qir_Arg arg4) {
  ZOR_ASSERT(mcallId < uint32_t(kMsemMacrocallCount), "macrocall id out of range");
  if (guestAddr != 0 && (kMacrocallDescs[mcallId].category_ & kMcallNeedsEip) != 0)
    qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, guestAddr), kEip);
  const qir_Arg args[5] = {arg0, arg1, arg2, arg3, arg4};
  for (uint32_t slot = 0; slot < 5; ++slot) {
    if (qir_ArgKindOf(args[slot]) != QIR_ARG_NONE)
      qir_Emit2(block, QIR_PUTARG, args[slot], qir_ArgS(slot), kQirNoArg);
  }
  qir_Oper* call = qir_Emit1(block, QIR_MCALL, qir_ArgS(mcallId), kQirNoArg);
  call->flagsMask_ = flagsMask;
}

void qfx86_EmitCheckCode(qir_Block* block, uint64_t guestAddr, uint32_t length, uint64_t blockStart) {
  BeginInsn(block, guestAddr);
  qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, guestAddr), kEip);
  qir_Emit3(block, QIR_CHECKCODE, kEip, qir_MakeLiteral(block, length),
            qir_MakeCodeLiteral(block, blockStart), kQirNoArg);
  EndInsn(block);
}

#if !defined(QFX86_FOR_ZOROPT)
bool qfx86_CanInlineAtomic() {
  // An interpreted or single-stepped thread must see every access one at a time.
  const HostStack_t* hs = HostStack_t::current();
  if (hs->interpret_next_ != 0 || hs->trap_flag_ != 0) return false;
  if (option_GetBoolValue(OPTION_ID_interp)) return false;
  return (gTrapHostFeatures & kTrapHostFeatureLse) != 0;
}

uint32_t qfx86_TranslationModeFlags() { return HostStack_t::current()->mode_flags_; }
#endif

void qfx86_HandleUnimplemented(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qlog_Print("Unimplemented instruction (%s) at 0x%llx \n", kQfx86Forms[insn->form].name,
             (unsigned long long)ctx->insnAddr_);
  qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, ctx->insnAddr_), kEip);
  // Argument 1: the runtime stops the process rather than raising #UD in the guest.
  qir_Emit2(block, QIR_PUTARG, qir_ArgS(1), qir_ArgS(0), kQirNoArg);
  qir_Emit1(block, QIR_MCALL, qir_ArgS(kMsemUnimplemented), kQirNoArg);
}

// ---- Driver ---------------------------------------------------------------------------

namespace {

// The body of qfx86_TranslateInstruction, inline in the trace driver's loop: a call per guest
// instruction with its register saves cost more than the usual instruction's own checks.
// `breaks` is the number of pseudo-breakpoints, read once per trace. Without `endInsn` the
// guest address stays set for the next instruction, whose start overwrites it before any
// oper is appended.
__attribute__((always_inline)) inline void TranslateInstruction(qir_Block* block, qfx86_Context* ctx,
                                                                const qfx86_DecodedInsn* insn, bool dynamicModrm,
                                                                uint8_t* mask, uint32_t breaks, bool endInsn = true) {
  const uint32_t from = OperCount(block);
  const uint64_t addr = ctx->insnAddr_;
  BeginInsn(block, addr);
  for (uint32_t i = 0; i < breaks && i < kQfx86MaxBreakpoints; ++i) {
    if (gQfx86Breakpoints.addrs_[i] != addr) continue;
    if (option_GetBoolValue(OPTION_ID_break_as_mcall))
      qfx86_EmitMcall(block, addr, kMsemBreak, 0, qir_MakeLiteral(block, addr));
    else
      qir_Emit1(block, QIR_BREAK, kQirNoArg, kQirNoArg);
    break;
  }

  // The x87 and MMX modes change only at their own instructions.
  const uint32_t attrs = Attrs(insn);
  if ((attrs & (QFX86_ATTR_X87 | QFX86_ATTR_MMX)) != 0) qfx86_X87EnterModeFor(block, ctx, attrs);

  bool done = false;
  if (dynamicModrm && (insn->flags & QFX86_INSN_CODE64) == 0) done = EmitDynamicModrm(block, ctx, insn, mask);
  if (!done) gQfx86Handlers[insn->form < QFX86_FORM_COUNT ? insn->form : QFX86_UNIMPL](block, ctx, insn);
  if (endInsn) EndInsn(block);

  // Outside x87 code no register is cached to be forgotten.
  if ((ctx->x87Slots_.valid_ & kQfx86X87HostRegSlots) != 0 || ctx->x87Cache_.zero_value_ != 0)
    qfx86_X87AfterInstruction(block, ctx, from);
}

}  // namespace

void qfx86_TranslateInstruction(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                                bool dynamicModrm, uint8_t* mask) {
  TranslateInstruction(block, ctx, insn, dynamicModrm, mask, gQfx86Breakpoints.count_);
}

qir_Oper* qfx86_TraceToQir(qir_Block* block, const rgnacq_Trace* trace) {
  ScmMode scm = ScmMode::kNone;
  if (trace->checkCode_ != 0 || TrueListHas("always_scm"))
    scm = TrueListHas("strong_scm") ? ScmMode::kPerInstruction : ScmMode::kPerBlock;

  block->liveOutFlags_ = kQirX86Flags;
  qfx86_Context ctx{};
  ctx.insnAddr_ = block->guestStart_;
  ctx.block_ = block;
  ctx.modeFlags_ = qfx86_TranslationModeFlags();
  ctx.callCounter_ = 1;
  qfx86_X87InitCache(&ctx);

  BeginInsn(block, block->guestStart_);
  qir_Emit1Inline(block, QIR_ENTER, qir_MakeLiteralInline(block, block->guestStart_), kQirNoArg);
  EndInsn(block);

  if (trace->blockCount_ == 0 || trace->blocks_ == nullptr)
    zor_Error(__FILE__, __LINE__, "ZOR: assertion \"trace->blockCount_ != 0\" failed.\ntrace without blocks");
  if (scm == ScmMode::kPerInstruction) {
    const uint64_t start = trace->blocks_[0].start_;
    BeginInsn(block, start);
    qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, start), kEip);
    qir_Emit1(block, QIR_COUNTANDINV, qir_MakeLiteral(block, kCountAndInvLimit), kQirNoArg);
    EndInsn(block);
  }

  const uint32_t breaks = gQfx86Breakpoints.count_;
  bool needEnter = false;
  const qfx86_DecodedInsn* lastInsn = nullptr;
  uint64_t lastAddr = block->guestStart_;
  uint32_t lastFlags = 0;
  for (uint32_t b = 0; b < trace->blockCount_; ++b) {
    const rgnacq_TraceBlock& rec = trace->blocks_[b];
    if ((rec.flags_ & RGNACQ_BLOCK_SKIP) != 0 || rec.insnCount_ == 0) continue;
    ctx.insnAddr_ = rec.start_;
    ctx.blockInsns_ = rec.insns_;
    ctx.blockFlags_ = rec.flags_;
    if (needEnter) {
      BeginInsn(block, rec.start_);
      qir_Emit1Inline(block, QIR_ENTER, qir_MakeLiteralInline(block, rec.start_), kQirNoArg);
      EndInsn(block);
    }
    if (scm == ScmMode::kPerBlock) qfx86_EmitCheckCode(block, rec.start_, uint32_t(rec.last_ - rec.start_ + 1), rec.start_);
    if ((rec.flags_ & RGNACQ_BLOCK_X87_FPCR) != 0) {
      BeginInsn(block, rec.start_);
      qir_Emit1(block, QIR_SETFPCONTROLREG, qir_ArgQG(QIR_QG_FPCTR_FPU), kQirNoArg);
      EndInsn(block);
    }

    uint8_t* mask = trace->codeMask_;
    const bool dynamicModrm = scm == ScmMode::kPerBlock;
    if (scm == ScmMode::kNone && breaks == 0) {
      // Most traces: no code checks and no pseudo-breakpoints, so the loop below reduces
      // to the handler calls (the code mask serves only checked code).
      const qfx86_DecodedInsn* insn = rec.insns_;
      const qfx86_DecodedInsn* const lastOne = rec.insns_ + (rec.insnCount_ - 1);
      for (; insn != lastOne; ++insn) {
        TranslateInstruction(block, &ctx, insn, false, nullptr, 0, false);
        ctx.insnAddr_ += insn->length;
      }
    } else {
      for (uint32_t i = 0; i + 1 < rec.insnCount_; ++i) {
        const qfx86_DecodedInsn* insn = &rec.insns_[i];
        if (scm == ScmMode::kPerInstruction) qfx86_EmitCheckCode(block, ctx.insnAddr_, insn->length, rec.start_);
        TranslateInstruction(block, &ctx, insn, dynamicModrm, mask, breaks);
        ctx.insnAddr_ += insn->length;
        if (mask != nullptr) mask += insn->length;
        // A store may rewrite the rest of its own block, which x86 then runs as rewritten:
        // checked code compares the rest again after each instruction that writes memory
        // (outside the x87 and MMX modes, whose state lives in the block until they close).
        if (scm == ScmMode::kPerBlock && qfx86_MayRewriteCode(insn) && !ctx.x87Active_ && !ctx.mmxActive_)
          qfx86_EmitCheckCode(block, ctx.insnAddr_, uint32_t(rec.last_ - ctx.insnAddr_ + 1), rec.start_);
      }
    }

    const qfx86_DecodedInsn* last = &rec.insns_[rec.insnCount_ - 1];
    if (scm == ScmMode::kPerInstruction) qfx86_EmitCheckCode(block, ctx.insnAddr_, last->length, rec.start_);
    // A control transfer leaves the block, so the modes close before it.
    if ((Attrs(last) & kControlTransfer) != 0) {
      CloseModes(block, &ctx, ctx.insnAddr_);
      TranslateInstruction(block, &ctx, last, dynamicModrm, mask, breaks);
    } else {
      TranslateInstruction(block, &ctx, last, dynamicModrm, mask, breaks);
      CloseModes(block, &ctx, ctx.insnAddr_);
    }
    lastInsn = last;
    lastAddr = ctx.insnAddr_;
    lastFlags = rec.flags_;
    ctx.insnAddr_ += last->length;
    // An inlined call's callee follows it directly; nothing returns to the next block.
    needEnter = (Attrs(last) & kCall) != 0 && !IsCallToNext(last) && (rec.flags_ & RGNACQ_BLOCK_INLINE_CALL) == 0;
  }

  if (lastInsn != nullptr &&
      ((Attrs(lastInsn) & kEndsTrace) == 0 || (Attrs(lastInsn) & kCall) != 0)) {
    BeginInsn(block, lastAddr);
    qir_append::Append(block, QIR_JMP, qir_MakeCodeLiteralInline(block, ctx.insnAddr_), 0, 0, kQirNoArg, 0,
                       (lastFlags & RGNACQ_BLOCK_PROV_FLAGS) != 0 ? 1 : 0, 0);
    EndInsn(block);
  }
  return qir_Emit1Inline(block, QIR_END, kQirNoArg, kQirNoArg);
}

QFX86_BUILD_END
