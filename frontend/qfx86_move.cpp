// Data movement without flags: mov in its register, memory, immediate and memory-offset
// forms, movnti, movsx, movzx, movsxd, movbe, xchg (the memory form always atomic), lea,
// xlat and bswap. A 32- or 64-bit register destination is written directly as the guest
// register (a 32-bit result clears the upper half, as in x86-64); 8- and 16-bit results
// are built in a virtual register and merged. Every guest memory access carries its
// access mark.
#include "frontend/qfx86_emit.h"
#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_mcallid.h"
#include "ir/qir_append.h"

QFX86_BUILD_BEGIN

QFX86_MCALL_ID(kMcallAtomicXchg8, "Atomic Xchg8", 282);
static_assert(qfx86_McallIdOf("Atomic Xchg64") == kMcallAtomicXchg8 + 3);
static_assert(QIR_SXT8_64 == QIR_SXT8_32 + 1 && QIR_SXT16_64 == QIR_SXT16_32 + 1 &&
              QIR_REV64 == QIR_REV32 + 1 && QIR_LEA64 == QIR_LEA32 + 1 &&
              QIR_STORE64 == QIR_STORE8 + 3);

namespace {

// Marks of guest accesses that do not go through the ModRM operand.
constexpr uint16_t kStrong = 1;

const qir_Arg kRax = qir_ArgQG(QIR_QG_RAX);

uint16_t Sized(qir_OperName op32, uint32_t size) { return uint16_t(size == 8 ? op32 + 1 : op32); }

qir_Oper* EmitLoad(qir_Block* block, uint32_t size, qir_Arg addr, qir_Arg dst, uint16_t mark) {
  return qir_append::Append(block, qfx86_LoadOpcode(size), addr, 0, 0, dst, 0, mark, 0);
}

qir_Oper* EmitStore(qir_Block* block, uint32_t size, qir_Arg addr, qir_Arg value, uint16_t mark) {
  return qir_append::Append(block, qfx86_StoreOpcode(size), addr, value, 0, kQirNoArg, 0, mark, 0);
}

// The spare slot after an address lea, for the address-folding pass.
void EmitSpare(qir_Block* block) { qir_EmitSpare(block); }

// The memory-offset operand (opcodes A0-A3): the unsigned offset in the instruction's
// segment.
qir_Arg MoffsAddress(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_AddrDesc d{};
  d.addrSize_ = qfx86_InsnAddrSize(insn);
  d.disp_ = qfx86_MakeImmZext(block, insn);
  return qfx86_ResolveSegAddr(&d, block, ctx, insn, insn->segment);
}

}  // namespace

void qfx86_HandleMovLoad(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  if (qfx86_RmIsMemory(insn) && s >= 4) {
    const qir_Arg addr = qfx86_GetMemAddr(block, ctx, insn, s);
    qir_append::Append(block, qfx86_LoadOpcode(s), addr, 0, 0, qir_ArgQG(qir_GuestReg(insn->reg)), 0,
                       qfx86_AccessMark(insn), 0);
    return;
  }
  qfx86_WriteReg(a, s, insn->reg, qfx86_ReadRmOperand(a, s));
}

void qfx86_HandleMovStore(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  // AH..BH come out of qfx86_ReadReg shifted down; the low byte is what is written.
  const uint32_t s = insn->opSize;
  const qir_Arg value = qfx86_ReadReg(a, s, insn->reg);
  if (!qfx86_RmIsMemory(insn)) {
    qfx86_WriteReg(a, s, insn->rm, value);
    return;
  }
  // The store inline: one of the commonest instructions.
  const qir_Arg addr = qfx86_GetMemAddr(block, ctx, insn, s);
  qir_append::Append(block, qfx86_StoreOpcode(s), addr, value, 0, kQirNoArg, 0, qfx86_AccessMark(insn), 0);
}

// B8+r: the immediate zero-extended (a 64-bit one with REX.W).
void qfx86_HandleMovRegImm(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  qfx86_WriteRmOperand(a, qfx86_MakeImmZext(block, insn));
}

// B0+r, C6, C7: the immediate sign-extended (C7 with REX.W: imm32 to 64 bits).
void qfx86_HandleMovImm(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  qfx86_WriteRmOperand(a, qfx86_MakeImm(block, insn));
}

void qfx86_HandleMovMoffsLoad(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  qir_Arg addr = MoffsAddress(block, ctx, insn);
  qir_Arg d = qfx86_AllocRaxDst(a, s);
  EmitLoad(block, s, addr, d, kStrong);
  qfx86_MergeRaxDst(a, s, d);
}

void qfx86_HandleMovMoffsStore(qir_Block* block, qfx86_Context* ctx,
                               const qfx86_DecodedInsn* insn) {
  qir_Arg addr = MoffsAddress(block, ctx, insn);
  EmitStore(block, insn->opSize, addr, kRax, kStrong);
}

namespace {

void EmitSignExtend(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                    uint32_t srcSize) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  qir_Arg x = qfx86_ReadRmOperand(a, srcSize);
  qir_Arg d = qfx86_AllocRegDst(a, s, insn->reg);
  uint16_t op;
  if (srcSize == 1) {
    op = Sized(QIR_SXT8_32, s);
  } else if (srcSize == 2) {
    op = Sized(QIR_SXT16_32, s);
  } else {
    // movsxd without REX.W copies the low half and clears the upper one.
    op = s == 4 ? QIR_MOV32 : QIR_SXT32_64;
  }
  qir_Emit1(block, op, x, d);
  qfx86_MergeRegDst(a, s, insn->reg, d);
}

void EmitZeroExtend(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                    uint32_t srcSize) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  qir_Arg d = qfx86_AllocRegDst(a, s, insn->reg);
  if (qfx86_RmIsMemory(insn)) {
    qir_Arg addr = qfx86_GetMemAddr(a, srcSize);
    EmitLoad(block, srcSize, addr, d, qfx86_AccessMark(insn));  // the load zero-extends
  } else {
    qir_Arg x = qfx86_ReadRmOperand(a, srcSize);
    qir_Emit1(block, srcSize == 1 ? QIR_ZXT8 : QIR_ZXT16, x, d);
  }
  qfx86_MergeRegDst(a, s, insn->reg, d);
}

// Byte reversal of `value` at size 2, 4 or 8 into d.
void EmitByteSwap(qir_Block* block, uint32_t s, qir_Arg value, qir_Arg d) {
  if (s == 2) {
    qir_Arg t = qir_NewVreg(block);
    qir_Emit1(block, QIR_REV32, value, t);
    qir_Emit2(block, QIR_SHR32, t, qir_ArgS(16), d);
  } else {
    qir_Emit1(block, Sized(QIR_REV32, s), value, d);
  }
}

}  // namespace

void qfx86_HandleMovsxByte(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitSignExtend(block, ctx, insn, 1);
}

void qfx86_HandleMovsxWord(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitSignExtend(block, ctx, insn, 2);
}

void qfx86_HandleMovsxd(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitSignExtend(block, ctx, insn, 4);
}

void qfx86_HandleMovzxByte(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitZeroExtend(block, ctx, insn, 1);
}

void qfx86_HandleMovzxWord(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitZeroExtend(block, ctx, insn, 2);
}

void qfx86_HandleMovbeLoad(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  qir_Arg m = qfx86_ReadRmOperand(a, s);
  qir_Arg d = qfx86_AllocRegDst(a, s, insn->reg);
  EmitByteSwap(block, s, m, d);
  qfx86_MergeRegDst(a, s, insn->reg, d);
}

void qfx86_HandleMovbeStore(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  qir_Arg r = qfx86_ReadReg(a, s, insn->reg);
  qir_Arg d = qfx86_AllocRmDst(a, s);
  EmitByteSwap(block, s, r, d);
  qfx86_CommitRmDstSized(a, s, d);
}

void qfx86_HandleXchgAx(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  qir_Arg other = qfx86_ReadReg(a, s, insn->rm);
  qir_Arg dr = qfx86_AllocRmDst(a, s);
  qir_Arg da = qfx86_AllocRaxDst(a, s);
  if (s == 2) {
    qir_Emit1(block, QIR_MOV32, other, da);
    qir_Emit1(block, QIR_MOV32, kRax, dr);
  } else {
    // Both registers are written as 32-bit values at size 4: xchg eax, eax clears the
    // upper half of rax.
    qir_Arg t = qir_NewVreg(block);
    qir_Emit1(block, Sized(QIR_MOV32, s), other, t);
    qir_Emit1(block, Sized(QIR_MOV32, s), kRax, dr);
    qir_Emit1(block, Sized(QIR_MOV32, s), t, da);
  }
  qfx86_CommitRmDstSized(a, s, dr);
  qfx86_MergeRaxDst(a, s, da);
}

void qfx86_HandleXchg(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  uint32_t log2 = qfx86_Log2Size(s);
  qir_Arg r = qfx86_ReadReg(a, s, insn->reg);
  if (qfx86_RmIsMemory(insn)) {
    // xchg with memory is atomic whether or not it carries LOCK.
    qir_Arg addr = qfx86_GetMemAddr(a, s);
    qir_Arg d = qfx86_AllocRegDst(a, s, insn->reg);
    if (qfx86_CanInlineAtomic()) {
      qir_Oper* o = qir_Emit2(block, uint16_t(QIR_ATOMIC_ARG_8 + log2), addr, r, d);
      o->extra_ = kQfx86AtomicXchg;
    } else {
      qfx86_EmitMcallSyncIp(block, ctx, kMcallAtomicXchg8 + log2, addr, r);
      qir_EmitGetres(block, d);
    }
    qfx86_MergeRegDst(a, s, insn->reg, d);
    return;
  }
  qir_Arg t = qir_NewVreg(block);
  qir_Arg m = qfx86_ReadReg(a, s, insn->rm);
  qir_Arg dm = qfx86_AllocRmDst(a, s);
  uint16_t mov = s == 8 ? QIR_MOV64 : QIR_MOV32;
  qir_Emit1(block, mov, m, t);
  qir_Emit1(block, mov, r, dm);
  qfx86_CommitRmDstSized(a, s, dm);
  qfx86_WriteReg(a, s, insn->reg, t);
}

void qfx86_HandleLea(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  uint32_t width = qfx86_InsnAddrSize(insn);
  if (width == 8 && s == 4) width = 4;
  qir_Arg d = qfx86_AllocRegDst(a, s, insn->reg);
  // No segment: lea yields the offset.
  qfx86_EmitOffsetInto(block, ctx, insn, width, d);
  qfx86_MergeRegDst(a, s, insn->reg, d);
}

void qfx86_HandleXlat(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t addrSize = qfx86_InsnAddrSize(insn);
  qir_Arg al = qfx86_ReadRegZext(a, 1, QIR_QG_RAX);
  qir_Arg d = qir_NewVreg(block);
  qir_Arg e = qir_NewVreg(block);
  qir_Emit3(block, addrSize == 8 ? QIR_LEA64 : QIR_LEA32, qir_ArgQG(QIR_QG_RBX), al, kQirNoArg, e);
  EmitSpare(block);
  // The table is read in the instruction's segment: ds by default, and an fs or gs prefix
  // adds that segment's base (thread-local tables).
  qfx86_AddrDesc desc{};
  desc.base_ = e;
  desc.addrSize_ = addrSize;
  qir_Arg addr = qfx86_ResolveSegAddr(&desc, block, ctx, insn, insn->segment);
  EmitLoad(block, 1, addr, d, kStrong);
  qfx86_MergeRaxDst(a, 1, d);
}

void qfx86_HandleBswap(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  qir_Arg x = qfx86_ReadRmZext(a, kQirNoArg);
  qir_Arg d = qfx86_AllocRmDst(a, s);
  // At size 2 the zero-extended word reversed in 32 bits leaves AX = 0.
  qir_Emit1(block, s == 8 ? QIR_REV64 : QIR_REV32, x, d);
  qfx86_CommitRmDst(a, d, kQirNoArg);
}

namespace {

constexpr qfx86_FormId kMovRegImmForms[] = {QFX86_MOV_EAXIV, QFX86_MOV_ECXIV, QFX86_MOV_EDXIV,
                                            QFX86_MOV_EBXIV, QFX86_MOV_ESPIV, QFX86_MOV_EBPIV,
                                            QFX86_MOV_ESIIV, QFX86_MOV_EDIIV};
constexpr qfx86_FormId kMovImmForms[] = {
    QFX86_MOV_ALIB, QFX86_MOV_CLIB, QFX86_MOV_DLIB, QFX86_MOV_BLIB, QFX86_MOV_AHIB,
    QFX86_MOV_CHIB, QFX86_MOV_DHIB, QFX86_MOV_BHIB, QFX86_MOV_EBIB, QFX86_MOV_EVIZ};
constexpr qfx86_FormId kXchgAxForms[] = {QFX86_XCHG_EAXEAX, QFX86_XCHG_EAXECX, QFX86_XCHG_EAXEDX,
                                         QFX86_XCHG_EAXEBX, QFX86_XCHG_EAXESP, QFX86_XCHG_EAXEBP,
                                         QFX86_XCHG_EAXESI, QFX86_XCHG_EAXEDI};
constexpr qfx86_FormId kBswapForms[] = {QFX86_BSWAP_EAX, QFX86_BSWAP_ECX, QFX86_BSWAP_EDX,
                                        QFX86_BSWAP_EBX, QFX86_BSWAP_ESP, QFX86_BSWAP_EBP,
                                        QFX86_BSWAP_ESI, QFX86_BSWAP_EDI};

}  // namespace

void qfx86_RegisterMoveHandlers(qfx86_Handler* table) {
  table[QFX86_MOV_GBEB] = qfx86_HandleMovLoad;
  table[QFX86_MOV_GVEV] = qfx86_HandleMovLoad;
  table[QFX86_MOV_EBGB] = qfx86_HandleMovStore;
  table[QFX86_MOV_EVGV] = qfx86_HandleMovStore;
  table[QFX86_MOVNTI_EYGY] = qfx86_HandleMovStore;
  qfx86_SetHandlers(table, kMovRegImmForms, qfx86_HandleMovRegImm);
  qfx86_SetHandlers(table, kMovImmForms, qfx86_HandleMovImm);
  table[QFX86_MOV_ALOB] = qfx86_HandleMovMoffsLoad;
  table[QFX86_MOV_EAXOV] = qfx86_HandleMovMoffsLoad;
  table[QFX86_MOV_OBAL] = qfx86_HandleMovMoffsStore;
  table[QFX86_MOV_OVEAX] = qfx86_HandleMovMoffsStore;
  table[QFX86_MOVSX_GVEB] = qfx86_HandleMovsxByte;
  table[QFX86_MOVSX_GVEW] = qfx86_HandleMovsxWord;
  table[QFX86_MOVSX_GVED] = qfx86_HandleMovsxd;
  table[QFX86_MOVZX_GVEB] = qfx86_HandleMovzxByte;
  table[QFX86_MOVZX_GVEW] = qfx86_HandleMovzxWord;
  table[QFX86_MOVBE_GVMV] = qfx86_HandleMovbeLoad;
  table[QFX86_MOVBE_MVGV] = qfx86_HandleMovbeStore;
  qfx86_SetHandlers(table, kXchgAxForms, qfx86_HandleXchgAx);
  table[QFX86_XCHG_EBGB] = qfx86_HandleXchg;
  table[QFX86_XCHG_EVGV] = qfx86_HandleXchg;
  table[QFX86_LEA_GVM] = qfx86_HandleLea;
  table[QFX86_XLAT] = qfx86_HandleXlat;
  qfx86_SetHandlers(table, kBswapForms, qfx86_HandleBswap);
}

QFX86_BUILD_END
