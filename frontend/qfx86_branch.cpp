// Control-transfer handlers: conditional and direct jumps, loop and jcxz, indirect jumps,
// near calls and returns, far jumps, calls and returns.
//
// Direct destinations are code literals, which the mapper relocates and links; indirect
// destinations go into eip and the block leaves through a dispatcher entry. A call's
// return address is recorded in the return-address cache with a call index that ties the
// putrc to its call or dcall.
#include "defs/msem_macrocall.h"
#include "frontend/qfx86_emit.h"
#include "frontend/qfx86_stack.h"
#include "frontend/qfx86_x87.h"
#include "frontend/rgnacq_trace.h"
#include "ir/msem_macrocall_desc.h"
#include "ir/qir_append.h"

QFX86_BUILD_BEGIN

namespace {

constexpr qir_Arg kEip = qir_ArgQG(QIR_QG_EIP);
constexpr qir_Arg kCsBase = qir_ArgQG(QIR_QG_CS_BASE);
constexpr qir_Arg kRcx = qir_ArgQG(QIR_QG_RCX);
constexpr uint32_t kRegRcx = 1;
constexpr uint32_t kRegRsp = 4;

constexpr uint32_t kMcallDispatch = 1;
constexpr uint32_t kMcallJDynDispatch = 2;
constexpr uint32_t kMcallCDynDispatch = 3;
constexpr uint32_t kMcallSetupCs = 20;
constexpr uint32_t kMcallCallf = 45;

constexpr bool SameText(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}
static_assert(SameText(kMacrocallDescs[kMcallDispatch].name_, "Dispatch"));
static_assert(SameText(kMacrocallDescs[kMcallJDynDispatch].name_, "JDynDispatch"));
static_assert(SameText(kMacrocallDescs[kMcallCDynDispatch].name_, "CDynDispatch"));
static_assert(SameText(kMacrocallDescs[kMcallSetupCs].name_, "Setup CS"));
static_assert(SameText(kMacrocallDescs[kMcallCallf].name_, "Callf"));

// The zero flag's index for getflag.
constexpr uint32_t kFlagIndexZ = 2;

// Fall-through address.
uint64_t FallThrough(const qfx86_Context* ctx, const qfx86_DecodedInsn* insn) { return ctx->insnAddr_ + insn->length; }

// Relative target: the offset from the code-segment base wraps at the operand size.
uint64_t RelTarget(const qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const uint64_t base = insn->codeBase;
  uint64_t offset = FallThrough(ctx, insn) + qfx86_ImmValueSext(insn) - base;
  if (insn->opSize == 4)
    offset &= 0xFFFFFFFFu;
  else if (insn->opSize == 2)
    offset &= 0xFFFFu;
  return base + offset;
}

// Every direct exit carries the block's prov_flags mark.
uint16_t ProvFlags(const qfx86_Context* ctx) { return (ctx->blockFlags_ & RGNACQ_BLOCK_PROV_FLAGS) != 0 ? 1 : 0; }
// The mark of one side of a conditional branch: none where that side overwrites the flags,
// so that the commit runs on the other side's path alone.
uint16_t SideProvFlags(const qfx86_Context* ctx, uint32_t deadMark) {
  return (ctx->blockFlags_ & deadMark) != 0 ? 0 : ProvFlags(ctx);
}

void EmitJmp(qir_Block* block, qir_Arg target, uint16_t prov) {
  qir_append::Append(block, QIR_JMP, target, 0, 0, kQirNoArg, 0, prov, 0);
}
void EmitJmp(qir_Block* block, const qfx86_Context* ctx, qir_Arg target) { EmitJmp(block, target, ProvFlags(ctx)); }

bool ContinuationFollows(const qfx86_Context* ctx) { return (ctx->blockFlags_ & RGNACQ_BLOCK_CONTINUATION) != 0; }

// eip := the segment base plus eip, outside flat code.
void RebaseEip(qir_Block* block, const qfx86_Context* ctx) {
  if (!qfx86_IsFlat(ctx)) qir_Emit2(block, QIR_ADD64, kCsBase, kEip, kEip);
}

// The move that zero-extends a value of the operand size.
uint16_t MovBySize(uint32_t size) { return size == 2 ? QIR_ZXT16 : size == 4 ? QIR_MOV32 : QIR_MOV64; }

}  // namespace

// Leaves to the target when `tested` passes the exit opcode's test (jmpz: zero, jmpnz:
// non-zero); otherwise goes on to the fall-through address.
void qfx86_EmitCondExit(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                        uint16_t exitOpcode, qir_Arg tested) {
  qir_Arg fall = qir_MakeCodeLiteral(block, FallThrough(ctx, insn));
  qir_Arg target = qir_MakeCodeLiteral(block, RelTarget(ctx, insn));
  qir_Emit3(block, exitOpcode, target, fall, tested, kQirNoArg)->extra_ = ProvFlags(ctx);
  if (!ContinuationFollows(ctx)) EmitJmp(block, ctx, fall);
}

// Builds the return address, records it under the call index when asked, and pushes it
// (as an offset within the code segment outside flat code).
qir_Arg qfx86_EmitPushReturnAddress(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                                    uint32_t callIndex, bool record) {
  qir_Arg ret = qir_NewVregInline(block);
  qir_Emit1Inline(block, qfx86_IsLongMode(insn) ? QIR_MOV64 : QIR_MOV32,
                  qir_MakeCodeLiteralInline(block, FallThrough(ctx, insn)), ret);
  if (record) {
    qfx86_X87FlushIfPopped(&ctx->x87Cache_);
    qir_Emit2Inline(block, QIR_PUTRC, ret, qir_ArgS(callIndex), kQirNoArg);
  }
  if (!qfx86_IsFlat(ctx)) {
    qir_Arg offset = qir_NewVreg(block);
    qir_Emit2(block, QIR_SUB64, ret, kCsBase, offset);
    ret = offset;
  }
  qfx86_EmitPushValue(block, ctx, insn, ret);
  return ret;
}

// The common body of retf and retf imm16: pops the offset and the selector, loads cs
// through the runtime and continues at the new cs base plus the offset.
void qfx86_EmitFarReturn(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                         uint32_t release) {
  qir_Arg offset = qir_NewVreg(block);
  qir_Arg selector = qir_NewVreg(block);
  // Both loads read through the unchanged rsp, which moves once after them: a fault on the
  // selector's slot (or a resumption at its fault site) finds rsp as the instruction found
  // it, not past the offset already popped.
  qfx86_EmitPopLoad(block, ctx, insn, offset);
  qfx86_EmitStackLoad(block, ctx, insn, insn->opSize, selector);
  qfx86_EmitAdjustSp(block, ctx, insn, uint64_t(release) + 2u * insn->opSize);
  qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, ctx->insnAddr_), kEip);
  qfx86_EmitMcall(block, 0, kMcallSetupCs, 0, selector);
  qir_Emit1(block, MovBySize(insn->opSize), offset, kEip);
  RebaseEip(block, ctx);
  qir_Emit1(block, QIR_MJMP, qir_ArgS(kMcallDispatch), kQirNoArg);
}

namespace {

// ---- Near jumps -------------------------------------------------------------------------

// When the condition holds the jmpcc leaves to op1, otherwise it goes on to op2; the
// block flags say which successor is the exit and whether the other one follows in the
// trace.
// One body for the sixteen conditions, with the appends inline: a conditional jump ends
// most blocks.
__attribute__((noinline)) void EmitJcc(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn, uint32_t cond) {
  qir_Arg fall = qir_MakeCodeLiteralInline(block, FallThrough(ctx, insn));
  qir_Arg target = qir_MakeCodeLiteralInline(block, RelTarget(ctx, insn));
  qir_Arg exit = target, next = fall;
  uint32_t exitDead = RGNACQ_BLOCK_TARGET_FLAGS_DEAD, nextDead = RGNACQ_BLOCK_NEXT_FLAGS_DEAD;
  if ((ctx->blockFlags_ & RGNACQ_BLOCK_EXIT_TO_TARGET) == 0) {
    exit = fall;
    next = target;
    cond ^= 1u;
    exitDead = RGNACQ_BLOCK_NEXT_FLAGS_DEAD;
    nextDead = RGNACQ_BLOCK_TARGET_FLAGS_DEAD;
  }
  qir_append::Append(block, QIR_JMPCC, exit, next, qir_ArgS(cond), kQirNoArg, 0, SideProvFlags(ctx, exitDead), 0);
  if (!ContinuationFollows(ctx)) EmitJmp(block, next, SideProvFlags(ctx, nextDead));
}

template <qir_Cond kCond>
void qfx86_HandleJcc(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitJcc(block, ctx, insn, kCond);
}

void qfx86_HandleJmpRel(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  // A trace that continues at the target needs no exit at all.
  if (ContinuationFollows(ctx)) return;
  EmitJmp(block, ctx, qir_MakeCodeLiteralInline(block, RelTarget(ctx, insn)));
}

// rCX := rCX - 1 at the address size; returns the decremented counter (a V for 16 bits,
// already merged into CX).
qir_Arg DecrementCounter(const qfx86_HandlerArgs& a, uint32_t addrSize, qir_Arg counter) {
  const bool wide = addrSize == 8;
  if (addrSize != 2) {
    qir_Emit2(a.block_, qfx86_AluOpcode(QIR_SUB32, wide), counter, qir_ArgS(1), kRcx);
    return kRcx;
  }
  qir_Arg v = qir_NewVreg(a.block_);
  qir_Emit2(a.block_, QIR_SUB32, counter, qir_ArgS(1), v);
  qfx86_MergeRegDst(a, 2, kRegRcx, v);
  return v;
}

qir_Arg Zext16(qir_Block* block, qir_Arg v) {
  qir_Arg z = qir_NewVreg(block);
  qir_Emit1(block, QIR_ZXT16, v, z);
  return z;
}

enum class LoopKind { kLoop, kLoope, kLoopne };

template <LoopKind kKind>
void EmitLoop(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs a{block, insn, ctx};
  const uint32_t addrSize = qfx86_InsnAddrSize(insn);
  const bool wide = addrSize == 8;
  qir_Arg tested;
  if (kKind == LoopKind::kLoop) {
    tested = DecrementCounter(a, addrSize, kRcx);
  } else {
    qir_Arg count = DecrementCounter(a, addrSize, qfx86_ReadReg(a, addrSize, kRegRcx));
    qir_Arg z = qir_NewVreg(block);
    qir_Emit1(block, QIR_GETFLAG, qir_ArgS(kFlagIndexZ), z);
    // 0 when ZF is set, all ones when it is clear.
    qir_Arg zMinus1 = qir_NewVreg(block);
    qir_Emit2(block, qfx86_AluOpcode(QIR_SUB32, wide), z, qir_ArgS(1), zMinus1);
    qir_Arg mask = zMinus1;
    if (kKind == LoopKind::kLoope) {
      const qir_Arg ones = addrSize == 8   ? qir_MakeLiteral(block, ~0ull)
                           : addrSize == 4 ? qir_MakeLiteral(block, 0xFFFFFFFFull)
                                           : qir_ArgS(0xFFFF);
      mask = qir_NewVreg(block);
      qir_Emit2(block, qfx86_AluOpcode(QIR_XOR32, wide), zMinus1, ones, mask);
    }
    tested = qir_NewVreg(block);
    qir_Emit2(block, qfx86_AluOpcode(QIR_AND32, wide), count, mask, tested);
  }
  if (addrSize == 2) tested = Zext16(block, tested);
  qfx86_EmitCondExit(block, ctx, insn, QIR_JMPNZ, tested);
}

void qfx86_HandleLoop(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitLoop<LoopKind::kLoop>(block, ctx, insn);
}
void qfx86_HandleLoope(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitLoop<LoopKind::kLoope>(block, ctx, insn);
}
void qfx86_HandleLoopne(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitLoop<LoopKind::kLoopne>(block, ctx, insn);
}

// JCXZ, JECXZ, JRCXZ by address size.
void qfx86_HandleJcxz(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs a{block, insn, ctx};
  const uint32_t addrSize = qfx86_InsnAddrSize(insn);
  qir_Arg tested = qfx86_ReadRegZext(a, addrSize, kRegRcx);
  if (addrSize == 4 && qfx86_IsLongMode(insn)) {
    // Only ECX counts, whatever the upper half of RCX holds.
    qir_Arg low = qir_NewVreg(block);
    qir_Emit1(block, QIR_MOV32, tested, low);
    tested = low;
  }
  qfx86_EmitCondExit(block, ctx, insn, QIR_JMPZ, tested);
}

void qfx86_HandleJmpIndirect(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs a{block, insn, ctx};
  if ((insn->flags & QFX86_INSN_MEM) != 0) {
    qir_Arg addr = qfx86_GetMemAddr(a, insn->opSize);
    qir_Emit1(block, qfx86_LoadOpcode(insn->opSize), addr, kEip)->extra_ = 0;
  } else {
    qir_Emit1(block, MovBySize(insn->opSize), qfx86_ReadRmOperand(a, insn->opSize), kEip);
  }
  RebaseEip(block, ctx);
  // The pointer's value when the trace acquisition could read it: the expected target.
  qir_Arg expected = kQirNoArg;
  if ((insn->flags & QFX86_INSN_RIP_VALUE) != 0) expected = qir_MakeCodeLiteral(block, qfx86_ImmBytes(insn, 0, 8));
  qir_Emit2(block, QIR_GETDJHE, kEip, expected, kQirNoArg);
  qir_Emit1(block, QIR_MJMP, qir_ArgS(kMcallJDynDispatch), kQirNoArg);
}

// ---- Near calls and returns -------------------------------------------------------------

void qfx86_HandleCallRel(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  // A call to the next instruction only pushes its own address (code reading its pc): it
  // is not a call for the return-address cache and uses up no call index.
  const bool realCall = qfx86_ImmValueSext(insn) != 0;
  if ((ctx->blockFlags_ & RGNACQ_BLOCK_INLINE_CALL) != 0 && realCall) {
    // The callee follows in the trace: only the guest's push remains of the call.
    ctx->inlineReturn_ = FallThrough(ctx, insn);
    ctx->inlinePushed_ = qfx86_EmitPushReturnAddress(block, ctx, insn, 0, false);
    return;
  }
  const uint32_t index = ctx->callCounter_;
  qfx86_EmitPushReturnAddress(block, ctx, insn, index, realCall);
  if (!realCall) return;
  ++ctx->callCounter_;
  qir_append::Append(block, QIR_CALL, qir_MakeCodeLiteralInline(block, RelTarget(ctx, insn)), qir_ArgS(index), 0,
                     kQirNoArg, 0, ProvFlags(ctx), 0);
}

void qfx86_HandleCallIndirect(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs a{block, insn, ctx};
  // The target is read before the push, so one addressed through rsp sees the old rsp.
  qir_Arg target = qfx86_ReadRmOperand(a, insn->opSize);
  if ((insn->flags & QFX86_INSN_MEM) == 0 && (insn->rm & 0xF) == kRegRsp) {
    // call rsp: the register itself changes with the push, so its value is taken first.
    qir_Arg old = qir_NewVreg(block);
    qir_Emit1(block, QIR_MOV64, target, old);
    target = old;
  }
  const uint32_t index = ctx->callCounter_++;
  qfx86_EmitPushReturnAddress(block, ctx, insn, index, true);
  qir_Emit1(block, MovBySize(insn->opSize), target, kEip);
  RebaseEip(block, ctx);
  qir_Arg entry = qir_NewVreg(block);
  qir_Emit2(block, QIR_GETDCHE_ADDR, kEip, qir_ArgS(kMcallCDynDispatch), entry);
  qir_Emit2(block, QIR_DCALL, entry, qir_ArgS(index), kQirNoArg);
}

// ret and ret imm16: the release count comes after the popped return address.
void EmitNearReturn(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn, uint64_t release) {
  if (insn->opSize == 2) {
    qir_Arg v = qir_NewVreg(block);
    qfx86_EmitPop(block, ctx, insn, release, v);
    qir_Emit1(block, QIR_ZXT16, v, kEip);
  } else {
    qfx86_EmitPop(block, ctx, insn, release, kEip);
  }
  RebaseEip(block, ctx);
  if ((ctx->blockFlags_ & RGNACQ_BLOCK_INLINE_CALL) != 0 && release == 0) {
    // The return of a callee inlined into the trace: its call pushed no return-address-stack
    // entry, so a return elsewhere (a rewritten slot) takes the indirect-jump path, which
    // pops none; the expected one goes on in the trace.
    // The pushed value is still in its V: compared with it, the address is not built again.
    const uint64_t back = ctx->inlineReturn_;
    qir_Emit3(block, QIR_GETDJHE, kEip, ctx->inlinePushed_, qir_ArgS(1), kQirNoArg);
    qir_Emit1Inline(block, QIR_MJMP, qir_ArgS(kMcallJDynDispatch), kQirNoArg);
    if (!ContinuationFollows(ctx)) EmitJmp(block, ctx, qir_MakeCodeLiteral(block, back));
    return;
  }
  qir_Emit1Inline(block, QIR_GETRC_RET, kEip, kQirNoArg);
  // A return the return-address stack misses (one whose entry a deep recursion's pushes
  // wrapped over, or a longjmp's) looks in the indirect-jump cache next, and on a miss
  // there fills it as an indirect jump does: recursions deeper than the stack miss at the
  // same few return addresses again and again.
  qir_Emit2(block, QIR_GETDJHE, kEip, kQirNoArg, kQirNoArg);
  qir_Emit1Inline(block, QIR_MJMP, qir_ArgS(kMcallJDynDispatch), kQirNoArg);
}

void qfx86_HandleRet(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitNearReturn(block, ctx, insn, 0);
}
void qfx86_HandleRetImm(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitNearReturn(block, ctx, insn, qfx86_ImmBytes(insn, 0, 2));
}

// ---- Far transfers ----------------------------------------------------------------------

struct FarPointer {
  qir_Arg offset_;
  qir_Arg selector_;
};

// The far pointer of jmp/call ptr16:16/32 (immediate) or m16:16/32/64 (memory): the offset
// first, then the 16-bit selector.
FarPointer ReadFarPointer(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const uint32_t s = insn->opSize;
  if ((insn->flags & QFX86_INSN_MEM) == 0) {
    const uint32_t offsetLen = s == 2 ? 2 : 4;
    return {qir_MakeLiteral(block, qfx86_ImmBytes(insn, 0, offsetLen)),
            qir_MakeLiteral(block, qfx86_ImmBytes(insn, offsetLen, 2))};
  }
  const qfx86_HandlerArgs a{block, insn, ctx};
  const uint16_t mark = qfx86_AccessMark(insn);
  qir_Arg addr = qfx86_GetMemAddr(a, s + 2);
  qir_Arg selAddr = qir_NewVreg(block);
  qir_Emit2(block, qfx86_AluOpcode(QIR_ADD32, qfx86_InsnAddrSize(insn) == 8), addr, qir_ArgS(s), selAddr);
  FarPointer p{qir_NewVreg(block), qir_NewVreg(block)};
  qir_Emit1(block, QIR_LOAD16, selAddr, p.selector_)->extra_ = mark;
  qir_Emit1(block, qfx86_LoadOpcode(s), addr, p.offset_)->extra_ = mark;
  return p;
}

void EmitJmpFar(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  FarPointer p = ReadFarPointer(block, ctx, insn);
  qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, ctx->insnAddr_), kEip);
  // Bit 16 tells the runtime that a jump, not a return, loads the selector.
  const qir_Arg selector = qir_NewVreg(block);
  qir_Emit2(block, QIR_OR32, p.selector_, qir_MakeLiteral(block, kMsemSetupCsJump), selector);
  qfx86_EmitMcall(block, 0, kMcallSetupCs, 0, selector);
  // Outside flat code the base is the one the runtime has just loaded.
  if (qfx86_IsFlat(ctx))
    qir_Emit1(block, QIR_MOV64, p.offset_, kEip);
  else
    qir_Emit2(block, QIR_ADD64, kCsBase, p.offset_, kEip);
  qir_Emit1(block, QIR_MJMP, qir_ArgS(kMcallDispatch), kQirNoArg);
}

// The runtime checks and loads cs, pushes the return frame and sets eip.
void EmitCallFar(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  FarPointer p = ReadFarPointer(block, ctx, insn);
  qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, ctx->insnAddr_), kEip);
  qfx86_EmitMcall(block, 0, kMcallCallf, 0, p.selector_, p.offset_, qir_ArgS(insn->opSize), qir_ArgS(insn->length));
  qir_Emit1(block, QIR_MJMP, qir_ArgS(kMcallDispatch), kQirNoArg);
}

// The pointer operand is read alike from the instruction (ptr16:32) and from memory (m16:32).
void qfx86_HandleJmpFarImm(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitJmpFar(block, ctx, insn);
}
void qfx86_HandleJmpFarMem(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitJmpFar(block, ctx, insn);
}
void qfx86_HandleCallFarImm(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitCallFar(block, ctx, insn);
}
void qfx86_HandleCallFarMem(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitCallFar(block, ctx, insn);
}

void qfx86_HandleRetf(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_EmitFarReturn(block, ctx, insn, 0);
}
void qfx86_HandleRetfImm(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_EmitFarReturn(block, ctx, insn, uint32_t(qfx86_ImmBytes(insn, 0, 2)));
}

struct JccRow {
  uint32_t formJb;
  uint32_t formJz;
  qfx86_Handler handler;
};

constexpr JccRow kJccRows[16] = {
    {QFX86_JO_JB, QFX86_JO_JZ, qfx86_HandleJcc<QIR_COND_O_X86>},
    {QFX86_JNO_JB, QFX86_JNO_JZ, qfx86_HandleJcc<QIR_COND_NO_X86>},
    {QFX86_JB_JB, QFX86_JB_JZ, qfx86_HandleJcc<QIR_COND_C_X86>},
    {QFX86_JNB_JB, QFX86_JNB_JZ, qfx86_HandleJcc<QIR_COND_NC_X86>},
    {QFX86_JE_JB, QFX86_JE_JZ, qfx86_HandleJcc<QIR_COND_Z_X86>},
    {QFX86_JNE_JB, QFX86_JNE_JZ, qfx86_HandleJcc<QIR_COND_NZ_X86>},
    {QFX86_JNA_JB, QFX86_JNA_JZ, qfx86_HandleJcc<QIR_COND_NA_X86>},
    {QFX86_JA_JB, QFX86_JA_JZ, qfx86_HandleJcc<QIR_COND_A_X86>},
    {QFX86_JS_JB, QFX86_JS_JZ, qfx86_HandleJcc<QIR_COND_S_X86>},
    {QFX86_JNS_JB, QFX86_JNS_JZ, qfx86_HandleJcc<QIR_COND_NS_X86>},
    {QFX86_JP_JB, QFX86_JP_JZ, qfx86_HandleJcc<QIR_COND_P_X86>},
    {QFX86_JNP_JB, QFX86_JNP_JZ, qfx86_HandleJcc<QIR_COND_NP_X86>},
    {QFX86_JL_JB, QFX86_JL_JZ, qfx86_HandleJcc<QIR_COND_L_X86>},
    {QFX86_JNL_JB, QFX86_JNL_JZ, qfx86_HandleJcc<QIR_COND_NL_X86>},
    {QFX86_JNG_JB, QFX86_JNG_JZ, qfx86_HandleJcc<QIR_COND_NG_X86>},
    {QFX86_JG_JB, QFX86_JG_JZ, qfx86_HandleJcc<QIR_COND_G_X86>},
};

// A condition and its negation differ in bit 0 only: the exit on the fall-through side
// relies on it.
constexpr bool NegationIsBitZero() {
  for (uint32_t c = 0; c < 16; ++c)
    if (kQirConds[c].negation_ != (c ^ 1u)) return false;
  return true;
}
static_assert(NegationIsBitZero());

}  // namespace

void qfx86_RegisterBranchHandlers(qfx86_Handler* table) {
  for (const JccRow& r : kJccRows) {
    table[r.formJb] = r.handler;
    table[r.formJz] = r.handler;
  }
  table[QFX86_JMP_JB] = qfx86_HandleJmpRel;
  table[QFX86_JMP_JZ] = qfx86_HandleJmpRel;
  table[QFX86_LOOP_JB] = qfx86_HandleLoop;
  table[QFX86_LOOPE_JB] = qfx86_HandleLoope;
  table[QFX86_LOOPNE_JB] = qfx86_HandleLoopne;
  table[QFX86_JCXZ_JB] = qfx86_HandleJcxz;
  table[QFX86_JMP_EV] = qfx86_HandleJmpIndirect;
  table[QFX86_CALL_JZ] = qfx86_HandleCallRel;
  table[QFX86_CALL_EV] = qfx86_HandleCallIndirect;
  table[QFX86_RET] = qfx86_HandleRet;
  table[QFX86_RET_IW] = qfx86_HandleRetImm;
  table[QFX86_JMP_AP] = qfx86_HandleJmpFarImm;
  table[QFX86_JMP_EP] = qfx86_HandleJmpFarMem;
  table[QFX86_CALL_AP] = qfx86_HandleCallFarImm;
  table[QFX86_CALL_EP] = qfx86_HandleCallFarMem;
  table[QFX86_RETF] = qfx86_HandleRetf;
  table[QFX86_RETF_IW] = qfx86_HandleRetfImm;
}

QFX86_BUILD_END
