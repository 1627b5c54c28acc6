#include "frontend/qfx86_emit.h"
#include "ir/qir_append.h"

#include "qlog/qlog.h"

QFX86_BUILD_BEGIN

namespace {

qir_Arg S(uint32_t v) { return qir_ArgS(v); }
qir_Arg QG(qir_GuestReg r) { return qir_ArgQG(r); }

// LOCK only counts on a memory destination: the decoder rejects it on a register one, and
// a register has nothing to lock.
bool IsLockedMem(const qfx86_DecodedInsn* insn) {
  return (insn->flags & QFX86_INSN_LOCK) != 0 && qfx86_RmIsMemory(insn);
}

qir_Arg LoadSized(const qfx86_HandlerArgs& a, uint32_t size, qir_Arg address) {
  qir_Arg v = qir_NewVregInline(a.block_);
  qir_append::Append(a.block_, uint16_t(QIR_LOAD8 + qfx86_Log2Size(size)), address, 0, 0, v, 0,
                     qfx86_AccessMark(a.insn_), 0);
  return v;
}

qir_Oper* EmitAtomicOper(qir_Block* block, uint32_t size, qir_Arg address, qir_Arg value,
                         qir_Arg result, uint16_t kind) {
  qir_Oper* o =
      qir_Emit2(block, uint16_t(QIR_ATOMIC_RES_8 + qfx86_Log2Size(size)), address, value, result);
  o->extra_ = kind;
  return o;
}

// The ALU oper of a register result: sizes 4 and 8 define the flags themselves; sizes 1 and
// 2 leave them to a `calcflags` of the OCP family's code for the size.
void EmitRegAlu(qir_Block* block, uint32_t size, uint32_t opcode, qir_Arg a, qir_Arg b,
                qir_Arg dst, uint32_t firstOcp) {
  if (size >= 4) {
    qir_Emit2FlagsInline(block, uint16_t(opcode), a, b, dst, kQfx86AllFlags);
    return;
  }
  qir_Emit2Inline(block, uint16_t(opcode), a, b, dst);
  qfx86_EmitCalcflags(block, firstOcp + qfx86_Log2Size(size), dst, b, kQfx86AllFlags);
}

[[noreturn]] void UnknownAtomicType() {
  zor_Error("qfx86_genarithm", __LINE__, "Unknown atomic type.\n");
}

// adc and sbb on an r/m destination; they differ only in the operation, its kind, its
// atomic routine family and its OCP family.
void EmitCarryRmw(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                  qir_Arg src, uint32_t op32, uint32_t firstOcp) {
  const qfx86_HandlerArgs a{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const uint32_t log2 = qfx86_Log2Size(size);
  const bool mem = qfx86_RmIsMemory(insn);
  const bool locked = IsLockedMem(insn);
  qir_Arg address = mem ? qfx86_GetMemAddr(block, ctx, insn, size) : kQirNoArg;
  qir_Arg value = kQirNoArg;
  qir_Arg dst;
  if (locked) {
    dst = qir_NewVreg(block);
  } else {
    value = qfx86_ReadRm(a, address);
    dst = qfx86_AllocRmDst(a, size);
  }
  if (!mem) {
    qfx86_EmitAdcSbb(block, insn, value, src, dst, op32, firstOcp);
    qfx86_CommitRmDst(a, dst, address);
    return;
  }
  // The carry is folded into the source first, so one read-modify-write of memory (a
  // single atomic one under LOCK) does the whole operation; the OCP reads the incoming
  // carry itself, so the flags stay right when source + CF wraps around.
  qir_Arg carry = qir_NewVreg(block);
  qir_Arg total = qir_NewVreg(block);
  qir_Emit1(block, QIR_GETFLAG, S(0), carry);
  qir_Emit2(block, qfx86_AluOpcodeOfSize(QIR_ADD32, size), src, carry, total);
  if (locked && qfx86_CanInlineAtomic()) {
    EmitAtomicOper(block, size, address, total, dst, uint16_t(qfx86_AtomicKindOf(op32)));
  } else if (locked) {
    qfx86_EmitMcallSyncIp(block, ctx, gQfx86AtomicMcallBase[op32] + log2, address, total);
    qir_EmitGetres(block, dst);
  } else {
    qir_Emit2(block, qfx86_AluOpcodeOfSize(op32, size), value, total, dst);
    qfx86_CommitRmDst(a, dst, address);
  }
  qfx86_EmitCalcflags(block, firstOcp + log2, dst, src, kQfx86AllFlags);
}

}  // namespace

// ---- Shared routines ------------------------------------------------------------------------

qir_Oper* qfx86_EmitCalcflags(qir_Block* block, uint32_t ocp, qir_Arg op2, qir_Arg op3,
                              uint8_t flagsMask) {
  return qfx86_EmitCalcflagsInline(block, ocp, op2, op3, flagsMask);
}

void qfx86_EmitMcallSyncIp(qir_Block* block, qfx86_Context* ctx, uint32_t mcallId, qir_Arg arg0,
                           qir_Arg arg1, qir_Arg arg2, qir_Arg arg3, qir_Arg arg4) {
  const msem_MacrocallDesc* desc = msem_FindMacrocallDesc(mcallId);
  if (desc != nullptr && (desc->category_ & (kMcallExits | kMcallTouchesMemory)) != 0)
    qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, ctx->insnAddr_), QG(QIR_QG_EIP));
  qfx86_EmitMcall(block, 0, mcallId, 0, arg0, arg1, arg2, arg3, arg4);
}

qir_Arg qfx86_RaxArg(const qfx86_HandlerArgs&) { return QG(QIR_QG_RAX); }

qir_Arg qfx86_AllocRaxDst(const qfx86_HandlerArgs& args, uint32_t size) {
  return size >= 4 ? QG(QIR_QG_RAX) : qir_NewVreg(args.block_);
}

// Register 0 is never a high-byte register, so the plain register merge is rax's.
void qfx86_MergeRaxDst(const qfx86_HandlerArgs& args, uint32_t size, qir_Arg value) {
  qfx86_MergeRegDst(args, size, QIR_QG_RAX, value);
}

qir_Arg qfx86_LoadRmOperand(const qfx86_HandlerArgs& args, uint32_t size) {
  qir_Arg address = qfx86_GetMemAddr(args.block_, args.ctx_, args.insn_, size);
  return LoadSized(args, size, address);
}

qir_Arg qfx86_LoadRm(const qfx86_HandlerArgs& args, qir_Arg address) {
  return LoadSized(args, args.insn_->opSize, address);
}

qir_Arg qfx86_ReadRmZext(const qfx86_HandlerArgs& args, qir_Arg address) {
  const uint32_t size = args.insn_->opSize;
  if (!qfx86_RmIsMemory(args.insn_)) return qfx86_ReadRegZext(args, size, args.insn_->rm);
  return LoadSized(args, size, address);
}

void qfx86_EmitPopLoad(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                       qir_Arg dst) {
  qfx86_AddrDesc d{};
  if ((ctx->modeFlags_ & QFX86_MODE_FLAT) != 0) {
    d.base_ = QG(QIR_QG_RSP);
    d.addrSize_ = (insn->flags & QFX86_INSN_CODE64) != 0 ? 8 : 4;
  } else {
    qir_Arg sp = qir_NewVreg(block);
    qir_Emit2(block, QIR_AND32, QG(QIR_QG_RSP), QG(QIR_QG_SP_MASK), sp);
    d.base_ = sp;
    d.addrSize_ = 4;
  }
  qir_Arg address = qfx86_ResolveSegAddr(&d, block, ctx, insn, QFX86_SEG_SS);
  qir_Emit1(block, uint16_t(QIR_LOAD8 + qfx86_Log2Size(insn->opSize)), address, dst)->extra_ = 0;
}

qir_Arg qfx86_EmitStringStep(qir_Block* block, const qfx86_DecodedInsn* insn) {
  const uint32_t size = insn->opSize;
  const bool wide = qfx86_InsnAddrSize(insn) == 8;
  qir_Arg shifted = qir_NewVreg(block);
  qir_Arg step = qir_NewVreg(block);
  qir_Emit2(block, wide ? QIR_SHL64 : QIR_SHL32, QG(QIR_QG_EFLAGS_D),
            S(qfx86_Log2Size(size) + 1), shifted);
  qir_Emit2(block, wide ? QIR_SUB64 : QIR_SUB32, shifted, S(size), step);
  return step;
}

// ---- ALU emitters ---------------------------------------------------------------------------

// The OCP comes from the table row of xor32 (or32) whichever member of the pair the caller
// chose: the flags describe the operand size, not the width of the oper.
void qfx86_EmitXorFlags(qir_Block* block, const qfx86_DecodedInsn* insn, uint32_t opcode,
                        qir_Arg a, qir_Arg b, qir_Arg dst) {
  EmitRegAlu(block, insn->opSize, opcode, a, b, dst, gQfx86AluOcpBase[QIR_XOR32]);
}

void qfx86_EmitOrFlags(qir_Block* block, const qfx86_DecodedInsn* insn, uint32_t opcode,
                       qir_Arg a, qir_Arg b, qir_Arg dst) {
  EmitRegAlu(block, insn->opSize, opcode, a, b, dst, gQfx86AluOcpBase[QIR_OR32]);
}

void qfx86_EmitAluFlags(qir_Block* block, uint32_t size, uint32_t op32, qir_Arg a, qir_Arg b,
                        qir_Arg dst) {
  EmitRegAlu(block, size, qfx86_AluOpcodeOfSize(op32, size), a, b, dst, gQfx86AluOcpBase[op32]);
}

void qfx86_EmitAddFlags(qir_Block* block, const qfx86_DecodedInsn* insn, qir_Arg a, qir_Arg b,
                        qir_Arg dst) {
  qfx86_EmitAluFlags(block, insn->opSize, QIR_ADD32, a, b, dst);
}

void qfx86_EmitAluRmw(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                      uint32_t op32, qir_Arg src) {
  const qfx86_HandlerArgs a{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const uint32_t opcode = qfx86_AluOpcodeOfSize(op32, size);
  if (!qfx86_RmIsMemory(insn)) {
    if (size >= 4) {
      // The register is both operand and destination, and the oper carries the flags.
      const qir_Arg r = QG(qir_GuestReg(insn->rm & 0xF));
      EmitRegAlu(block, size, opcode, r, src, r, gQfx86AluOcpBase[op32]);
      return;
    }
    qir_Arg value = qfx86_ReadRm(a, kQirNoArg);
    qir_Arg dst = qfx86_AllocRmDst(a, size);
    qfx86_EmitAluFlags(block, size, op32, value, src, dst);
    qfx86_CommitRmDst(a, dst, kQirNoArg);
    return;
  }
  qir_Arg address = qfx86_GetMemAddr(block, ctx, insn, size);
  qir_Arg value = qfx86_ReadRm(a, address);
  qir_Arg dst = qfx86_AllocRmDst(a, size);
  qir_Emit2(block, uint16_t(opcode), value, src, dst);
  // The store comes first: a faulting store must leave the flags of the previous
  // instruction, as the guest would see them.
  qfx86_CommitRmDst(a, dst, address);
  qfx86_EmitCalcflags(block, gQfx86AluOcpBase[op32] + qfx86_Log2Size(size), dst, src, kQfx86AllFlags);
}

void qfx86_EmitRmCalcflags(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                           uint32_t op32, qir_Arg src) {
  const uint32_t size = insn->opSize;
  const uint32_t log2 = qfx86_Log2Size(size);
  if (qfx86_AtomicKindOf(op32) < 0) UnknownAtomicType();
  qir_Arg address = qfx86_GetMemAddr(block, ctx, insn, size);
  qir_Arg result = qir_NewVreg(block);
  // The routine returns the new memory value.
  qfx86_EmitMcallSyncIp(block, ctx, gQfx86AtomicMcallBase[op32] + log2, address, src);
  qir_EmitGetres(block, result);
  qfx86_EmitCalcflags(block, gQfx86AluOcpBase[op32] + log2, result, src, kQfx86AllFlags);
}

void qfx86_EmitAtomicRmw(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                         uint32_t op32, qir_Arg src) {
  if (!qfx86_CanInlineAtomic()) {
    qfx86_EmitRmCalcflags(block, ctx, insn, op32, src);
    return;
  }
  const uint32_t size = insn->opSize;
  const uint32_t log2 = qfx86_Log2Size(size);
  // An opcode outside the kind table has no atomic oper.
  const int kind = qfx86_AtomicKindOf(op32);
  if (kind < 0) UnknownAtomicType();
  qir_Arg address = qfx86_GetMemAddr(block, ctx, insn, size);
  qir_Arg result = qir_NewVreg(block);
  EmitAtomicOper(block, size, address, src, result, uint16_t(kind));
  qfx86_EmitCalcflags(block, gQfx86AluOcpBase[op32] + log2, result, src, kQfx86AllFlags);
}

void qfx86_EmitAdcRmw(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                      qir_Arg src) {
  EmitCarryRmw(block, ctx, insn, src, QIR_ADD32, QIR_OCP_X86_ADC8);
}

void qfx86_EmitSbbRmw(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                      qir_Arg src) {
  EmitCarryRmw(block, ctx, insn, src, QIR_SUB32, QIR_OCP_X86_SBB8);
}

void qfx86_EmitAdcSbb(qir_Block* block, const qfx86_DecodedInsn* insn, qir_Arg a, qir_Arg b,
                      qir_Arg dst, uint32_t op32, uint32_t firstOcp) {
  const uint32_t size = insn->opSize;
  const uint16_t opcode = qfx86_AluOpcodeOfSize(op32, size);
  const uint32_t ocp = firstOcp + qfx86_Log2Size(size);
  // With a zero operand (adc $0 / sbb $0, the carry propagation of multi-word arithmetic)
  // the carry goes straight into the first operand: the next operation reads no more of
  // it than the partial result would hold.
  const uint32_t kind = qir_ArgKindOf(b);
  const bool zero = (kind == QIR_ARG_S || kind == QIR_ARG_L) && qir_GetArgValue(block, b) == 0;
  qir_Arg partial = zero ? a : qir_NewVreg(block);
  qir_Arg carry = qir_NewVreg(block);
  qir_Emit1(block, QIR_GETFLAG, S(0), carry);
  if (zero) {
    // a + 0 + CF and a - 0 - CF set every flag as a + CF and a - CF do (the carry is 0 or
    // 1: no bit of it reaches the sign or the nibble carry): plain add or sub flags, which
    // need no carry byte and no zero operand at home.
    EmitRegAlu(block, size, opcode, a, carry, dst, gQfx86AluOcpBase[op32]);
    return;
  }
  // The carry in goes back to its flag byte, where the block mapper's lazy flags of this
  // adc or sbb read it: otherwise the carry is computed a second time from the flags
  // before. (The guest's CF is unchanged; with the result's flags dead the store goes with
  // them.)
  qir_Emit3Flags(block, QIR_CALCFLAGS, S(QIR_OCP_SETFLAG), S(0), carry, kQirNoArg, QIR_FLAG_XC);
  if (!zero) qir_Emit2(block, opcode, a, b, partial);
  if (b == dst) {
    // Writing dst first would lose the source that `calcflags` records (sbb eax, eax).
    qir_Arg tmp = qir_NewVreg(block);
    qir_Emit2(block, opcode, partial, carry, tmp);
    qfx86_EmitCalcflags(block, ocp, tmp, b, kQfx86AllFlags);
    qir_Emit1(block, size == 8 ? QIR_MOV64 : QIR_MOV32, tmp, dst);
    return;
  }
  qir_Emit2(block, opcode, partial, carry, dst);
  qfx86_EmitCalcflags(block, ocp, dst, b, kQfx86AllFlags);
}

QFX86_BUILD_END
