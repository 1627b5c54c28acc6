// Stack emitters and the handlers of push and pop (registers, memory, immediates, segment
// registers), enter and leave, pusha and popa, pushf and popf.
#include "frontend/qfx86_stack.h"

#include "frontend/qfx86_emit.h"
#include "ir/msem_macrocall_desc.h"
#include "ir/qir_append.h"

QFX86_BUILD_BEGIN

namespace {

constexpr qir_Arg kRsp = qir_ArgQG(QIR_QG_RSP);
constexpr qir_Arg kRbp = qir_ArgQG(QIR_QG_RBP);
constexpr qir_Arg kEip = qir_ArgQG(QIR_QG_EIP);
constexpr qir_Arg kSpMask = qir_ArgQG(QIR_QG_SP_MASK);
constexpr uint32_t kRegRsp = 4;
constexpr uint32_t kRegRbp = 5;

// Runtime routines these handlers call, checked against the descriptor table by name.
constexpr uint32_t kMcallDispatch = 1;
constexpr uint32_t kMcallSetSreg = 21;
constexpr uint32_t kMcallEnter = 26;
constexpr uint32_t kMcallPusha = 27;
constexpr uint32_t kMcallPopa = 28;
constexpr uint32_t kMcallGetFullFlags = 179;
constexpr uint32_t kMcallPopf = 180;

constexpr bool SameText(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}
static_assert(SameText(kMacrocallDescs[kMcallDispatch].name_, "Dispatch"));
static_assert(SameText(kMacrocallDescs[kMcallSetSreg].name_, "Set Sreg"));
static_assert(SameText(kMacrocallDescs[kMcallEnter].name_, "Enter"));
static_assert(SameText(kMacrocallDescs[kMcallPusha].name_, "Pusha"));
static_assert(SameText(kMacrocallDescs[kMcallPopa].name_, "Popa"));
static_assert(SameText(kMacrocallDescs[kMcallGetFullFlags].name_, "Get Full Flags"));
static_assert(SameText(kMacrocallDescs[kMcallPopf].name_, "Popf"));

// Flags that popf defines: every x86 status flag.
constexpr uint8_t kAllX86Flags = 0x7d;

// The linear address of the stack slot whose offset from the stack segment's base is held
// in `offset`.
qir_Arg SlotAddr(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn, qir_Arg offset) {
  qfx86_AddrDesc d{};
  if (qfx86_IsFlat(ctx)) {
    d.base_ = offset;
    d.addrSize_ = qfx86_IsLongMode(insn) ? 8 : 4;
  } else {
    d.base_ = qir_NewVreg(block);
    qir_Emit2(block, QIR_AND32, offset, kSpMask, d.base_);
    d.addrSize_ = 4;
  }
  return qfx86_ResolveSegAddr(&d, block, ctx, insn, QFX86_SEG_SS);
}

// rsp + n as an argument: QG rsp itself for 0, else a new V.
qir_Arg SpPlus(qir_Block* block, const qfx86_DecodedInsn* insn, int64_t n) {
  if (n == 0) return kRsp;
  const bool wide = qfx86_IsLongMode(insn);
  qir_Arg v = qir_NewVregInline(block);
  const uint16_t op = qfx86_AluOpcode(n > 0 ? QIR_ADD32 : QIR_SUB32, wide);
  qir_Emit2Inline(block, op, kRsp, qir_MakeLiteralInline(block, n > 0 ? uint64_t(n) : 0 - uint64_t(n)), v);
  return v;
}

bool SingleOperPush(const qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  return qfx86_IsFlat(ctx) && (insn->opSize == 4 || insn->opSize == 8);
}

}  // namespace

// ---- Stack emitters ---------------------------------------------------------------------

void qfx86_EmitStackLoad(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                         int64_t n, qir_Arg dst) {
  qir_Arg addr = SlotAddr(block, ctx, insn, SpPlus(block, insn, n));
  qir_Emit1Inline(block, qfx86_LoadOpcode(insn->opSize), addr, dst);
}

qir_Arg qfx86_EmitStackStore(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                             int64_t n, qir_Arg value) {
  qir_Arg slot = SpPlus(block, insn, -n);
  qir_Arg addr = SlotAddr(block, ctx, insn, slot);
  qir_Emit2Inline(block, qfx86_StoreOpcode(insn->opSize), addr, value, kQirNoArg);
  return slot;
}

void qfx86_EmitAdjustSp(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                        uint64_t n) {
  if (qfx86_IsFlat(ctx)) {
    qir_Emit2Inline(block, qfx86_AluOpcode(QIR_ADD32, qfx86_IsLongMode(insn)), kRsp, qir_MakeLiteralInline(block, n),
                    kRsp);
    return;
  }
  qir_Arg notMask = qir_NewVreg(block);
  qir_Emit2(block, QIR_XOR32, kSpMask, qir_MakeLiteral(block, 0xFFFFFFFFu), notMask);
  qir_Arg sum = qir_NewVreg(block);
  qir_Emit2(block, QIR_ADD32, kRsp, qir_MakeLiteral(block, n), sum);
  qir_Arg low = qir_NewVreg(block);
  qir_Emit2(block, QIR_AND32, sum, kSpMask, low);
  qir_Arg kept = qir_NewVreg(block);
  qir_Emit2(block, QIR_AND32, kRsp, notMask, kept);
  qir_Emit2(block, QIR_OR32, kept, low, kRsp);
}

void qfx86_EmitSetSp(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                     qir_Arg value) {
  if (qfx86_IsFlat(ctx)) {
    qir_Emit1(block, qfx86_IsLongMode(insn) ? QIR_MOV64 : QIR_MOV32, value, kRsp);
    return;
  }
  qir_Arg notMask = qir_NewVreg(block);
  qir_Emit2(block, QIR_XOR32, kSpMask, qir_MakeLiteral(block, 0xFFFFFFFFu), notMask);
  qir_Arg low = qir_NewVreg(block);
  qir_Emit2(block, QIR_AND32, value, kSpMask, low);
  qir_Arg kept = qir_NewVreg(block);
  qir_Emit2(block, QIR_AND32, kRsp, notMask, kept);
  qir_Emit2(block, QIR_OR32, kept, low, kRsp);
}

void qfx86_EmitPop(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn, uint64_t n,
                   qir_Arg dst) {
  if (n == 0 && SingleOperPush(ctx, insn)) {
    qir_Emit1Inline(block, insn->opSize == 8 ? QIR_LOADIA64 : QIR_LOADIA32, kRsp, dst);
    return;
  }
  qfx86_EmitPopLoad(block, ctx, insn, dst);
  qfx86_EmitAdjustSp(block, ctx, insn, n + insn->opSize);
}

void qfx86_EmitPushValue(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                         qir_Arg value) {
  if (SingleOperPush(ctx, insn)) {
    qir_Emit2Inline(block, insn->opSize == 8 ? QIR_STOREDB64 : QIR_STOREDB32, kRsp, value, kQirNoArg);
    return;
  }
  qfx86_EmitSetSp(block, ctx, insn, qfx86_EmitStackStore(block, ctx, insn, insn->opSize, value));
}

// ---- Handlers ---------------------------------------------------------------------------

namespace {

// push r/m: a memory source is loaded before the push, and push rsp stores the old rsp.
void qfx86_HandlePush(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs a{block, insn, ctx};
  qfx86_EmitPushValue(block, ctx, insn, qfx86_ReadRmOperand(a, insn->opSize));
}

void qfx86_HandlePushImm(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_EmitPushValue(block, ctx, insn, qfx86_MakeImm(block, insn));
}

// The whole segment register is stored at the operand size.
template <qir_GuestReg kSreg>
void qfx86_HandlePushSreg(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_EmitPushValue(block, ctx, insn, qir_ArgQG(kSreg));
}

void qfx86_HandlePop(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs a{block, insn, ctx};
  const uint32_t size = insn->opSize;
  qir_Arg dst = qfx86_AllocRmDst(a, size);
  if ((insn->flags & QFX86_INSN_MEM) != 0) {
    qfx86_EmitPopLoad(block, ctx, insn, dst);
    qir_Arg addr = qfx86_GetMemAddr(a, size);
    // An operand addressed through rsp is addressed with the incremented rsp.
    const uint32_t addrSize = qfx86_InsnAddrSize(insn);
    if (addrSize != 2 && (insn->flags & QFX86_INSN_BASE) != 0 && insn->base == kRegRsp) {
      qir_Arg raised = qir_NewVreg(block);
      qir_Emit2(block, qfx86_AluOpcode(QIR_ADD32, addrSize == 8), addr, qir_ArgS(size), raised);
      addr = raised;
    }
    qfx86_CommitRmDst(a, dst, addr);
    qfx86_EmitAdjustSp(block, ctx, insn, size);
    return;
  }
  if ((insn->rm & 0xF) == kRegRsp) {
    // The popped value becomes the stack pointer: no increment afterwards.
    qfx86_EmitPopLoad(block, ctx, insn, dst);
    qfx86_MergeRegDst(a, size, kRegRsp, dst);
    return;
  }
  qfx86_EmitPop(block, ctx, insn, 0, dst);
  qfx86_CommitRmDstSized(a, size, dst);
}

// The runtime validates the selector before rsp moves, so a bad selector faults with the
// stack untouched.
template <uint32_t kSegment>
void qfx86_HandlePopSreg(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qir_Arg sel = qir_NewVreg(block);
  qfx86_EmitPopLoad(block, ctx, insn, sel);
  qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, ctx->insnAddr_), kEip);
  qfx86_EmitMcall(block, 0, kMcallSetSreg, 0, qir_ArgS(kSegment), sel);
  qfx86_EmitAdjustSp(block, ctx, insn, insn->opSize);
}

void qfx86_HandleEnter(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const uint32_t frame = uint32_t(qfx86_ImmBytes(insn, 0, 2));
  const uint32_t level = insn->imm[2] % 32;
  const uint32_t s = insn->opSize;
  if (!qfx86_IsFlat(ctx) || level > 1) {
    qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, ctx->insnAddr_), kEip);
    qfx86_EmitMcall(block, 0, kMcallEnter, 0, qir_ArgS(s), qir_ArgS(level), qir_MakeLiteral(block, frame));
    return;
  }
  const qfx86_HandlerArgs a{block, insn, ctx};
  const bool wide = qfx86_IsLongMode(insn);
  qir_Arg oldFrame = qfx86_ReadReg(a, s, kRegRbp);
  qir_Arg newFrame = qfx86_EmitStackStore(block, ctx, insn, s, oldFrame);
  if (level == 1) qfx86_EmitStackStore(block, ctx, insn, 2 * s, newFrame);
  // A 16-bit enter sets BP only: the CPU keeps the rest of rbp.
  if (s == 2)
    qfx86_MergeRegDst(a, 2, kRegRbp, newFrame);
  else
    qir_Emit1(block, wide ? QIR_MOV64 : QIR_MOV32, newFrame, kRbp);
  qir_Emit2(block, qfx86_AluOpcode(QIR_SUB32, wide), kRsp,
            qir_MakeLiteral(block, uint64_t(frame) + uint64_t(s) * (level + 1)), kRsp);
}

void qfx86_HandleLeave(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs a{block, insn, ctx};
  qfx86_EmitSetSp(block, ctx, insn, kRbp);
  qir_Arg dst = insn->opSize >= 4 ? kRbp : qir_NewVreg(block);
  qfx86_EmitPop(block, ctx, insn, 0, dst);
  qfx86_MergeRegDst(a, insn->opSize, kRegRbp, dst);
}

void qfx86_HandlePusha(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const uint32_t s = insn->opSize;
  if (!qfx86_IsFlat(ctx)) {
    qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, ctx->insnAddr_), kEip);
    qfx86_EmitMcall(block, 0, kMcallPusha, 0, qir_ArgS(s));
    return;
  }
  const qfx86_HandlerArgs a{block, insn, ctx};
  // rax .. rdi in register-number order; the rsp stored is the one before the instruction,
  // since rsp itself only moves after the last store.
  qir_Arg last = kRsp;
  for (uint32_t reg = 0; reg < 8; ++reg)
    last = qfx86_EmitStackStore(block, ctx, insn, int64_t(s) * (reg + 1), qfx86_ReadReg(a, s, reg));
  qfx86_EmitSetSp(block, ctx, insn, last);
}

void qfx86_HandlePopa(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const uint32_t s = insn->opSize;
  if (!qfx86_IsFlat(ctx)) {
    qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, ctx->insnAddr_), kEip);
    qfx86_EmitMcall(block, 0, kMcallPopa, 0, qir_ArgS(s));
    return;
  }
  const qfx86_HandlerArgs a{block, insn, ctx};
  // rdi is at the stack top, rax deepest; the saved rsp slot (slot 3) is skipped.
  constexpr uint32_t kSlotRegs[8] = {7, 6, 5, 4, 3, 2, 1, 0};
  for (uint32_t slot = 0; slot < 8; ++slot) {
    const uint32_t reg = kSlotRegs[slot];
    if (reg == kRegRsp) continue;
    qir_Arg dst = qfx86_AllocRegDst(a, s, reg);
    if (slot == 0)
      qfx86_EmitPopLoad(block, ctx, insn, dst);
    else
      qfx86_EmitStackLoad(block, ctx, insn, int64_t(s) * slot, dst);
    if (reg == 0)
      qfx86_MergeRaxDst(a, s, dst);
    else
      qfx86_MergeRegDst(a, s, reg, dst);
  }
  qfx86_EmitAdjustSp(block, ctx, insn, 8 * s);
}

// The runtime materialises the lazy flags and returns the whole EFLAGS image.
void qfx86_HandlePushf(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_EmitMcall(block, 0, kMcallGetFullFlags, 0);
  qir_Arg image = qir_NewVreg(block);
  qir_EmitGetres(block, image);
  qfx86_EmitPushValue(block, ctx, insn, image);
}

// popf may set the trap flag or the direction flag, which change how the following code
// must be translated, so it always ends the block through the dispatcher.
void qfx86_HandlePopf(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qir_Arg image = qir_NewVreg(block);
  qfx86_EmitPop(block, ctx, insn, 0, image);
  qfx86_EmitMcall(block, 0, kMcallPopf, kAllX86Flags, image);
  qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, ctx->insnAddr_ + insn->length), kEip);
  qir_Emit1(block, QIR_MJMP, qir_ArgS(kMcallDispatch), kQirNoArg);
}

}  // namespace

static_assert(QFX86_PUSH_EDI - QFX86_PUSH_EAX == 7 && QFX86_POP_EDI - QFX86_POP_EAX == 7);

void qfx86_RegisterStackHandlers(qfx86_Handler* table) {
  for (uint32_t f = QFX86_PUSH_EAX; f <= QFX86_PUSH_EDI; ++f) table[f] = qfx86_HandlePush;
  table[QFX86_PUSH_EV] = qfx86_HandlePush;
  table[QFX86_PUSH_IB] = qfx86_HandlePushImm;
  table[QFX86_PUSH_IZ] = qfx86_HandlePushImm;
  table[QFX86_PUSH_ES] = qfx86_HandlePushSreg<QIR_QG_ES>;
  table[QFX86_PUSH_CS] = qfx86_HandlePushSreg<QIR_QG_CS>;
  table[QFX86_PUSH_SS] = qfx86_HandlePushSreg<QIR_QG_SS>;
  table[QFX86_PUSH_DS] = qfx86_HandlePushSreg<QIR_QG_DS>;
  table[QFX86_PUSH_FS] = qfx86_HandlePushSreg<QIR_QG_FS>;
  table[QFX86_PUSH_GS] = qfx86_HandlePushSreg<QIR_QG_GS>;
  for (uint32_t f = QFX86_POP_EAX; f <= QFX86_POP_EDI; ++f) table[f] = qfx86_HandlePop;
  table[QFX86_POP_EV] = qfx86_HandlePop;
  table[QFX86_POP_ES] = qfx86_HandlePopSreg<QFX86_SEG_ES>;
  table[QFX86_POP_SS] = qfx86_HandlePopSreg<QFX86_SEG_SS>;
  table[QFX86_POP_DS] = qfx86_HandlePopSreg<QFX86_SEG_DS>;
  table[QFX86_POP_FS] = qfx86_HandlePopSreg<QFX86_SEG_FS>;
  table[QFX86_POP_GS] = qfx86_HandlePopSreg<QFX86_SEG_GS>;
  table[QFX86_ENTER_IWIB] = qfx86_HandleEnter;
  table[QFX86_LEAVE] = qfx86_HandleLeave;
  table[QFX86_PUSHA] = qfx86_HandlePusha;
  table[QFX86_POPA] = qfx86_HandlePopa;
  table[QFX86_PUSHF_FV] = qfx86_HandlePushf;
  table[QFX86_POPF_FV] = qfx86_HandlePopf;
}

QFX86_BUILD_END
