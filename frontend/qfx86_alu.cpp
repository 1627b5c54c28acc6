// Handlers of the integer arithmetic and logic forms: add, or, adc, sbb, and, sub, xor,
// cmp and test in all their operand shapes, inc, dec, neg, not, salc, xadd, cmpxchg and
// cmpxchg8b/16b.
//
// Three choices shape every handler: where the operands come from, whether the ALU oper
// itself defines the flags (32/64-bit register destinations) or a calcflags oper follows,
// and how a narrow result reaches its register (a new V merged with insf, or for xor and
// or a direct operation on the whole register, which leaves the upper bits as they were).
#include "frontend/qfx86_emit.h"
#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_intops.h"

// Turns one decoded integer instruction into QIR opers appended to a block.
// qfx86_RegisterAluHandlers fills the handler table by form; a handler then reads its operands,
// emits the operation and its flags, and commits the result to a register or memory. For the seven
// two-operand operations the form number itself encodes operation and shape, so enum order, form
// numbering and registration loops have to agree. The handlers keep no state between calls. The
// order of emission inside a handler matters, because an operand may be the guest register itself
// rather than a copy, and a commit would change it.
QFX86_BUILD_BEGIN

namespace {

// The seven two-operand operations in the order their form runs appear in the form table.
enum AluOp : uint32_t { kAdd, kSub, kAnd, kOr, kXor, kAdc, kSbb, kAluOpCount };

// Each operation has nine forms in this order.
enum AluShape : uint32_t {
  // The first five shapes, kEbGb to kEvIb, write the r/m operand, kGbEb and kGvEv the register
  // operand, and the last two the accumulator. Registration fills the first five with one loop, so
  // they have to stay together and in front.
  kEbGb, kEbIb, kEvGv, kEvIz, kEvIb, kGbEb, kGvEv, kEAXIz, kALIb, kAluShapeCount
};

// A form number is 9 * operation + shape with no base to subtract, since the add forms start at 0;
// the last, QFX86_SBB_ALIB, is 6 * 9 + 8 = 62. A form inserted among these 63 would make OpOf and
// ShapeOf decode the later ones wrongly.
static_assert(QFX86_ADD_EBGB == 0 && QFX86_SUB_EBGB == 9 && QFX86_AND_EBGB == 18 &&
              QFX86_OR_EBGB == 27 && QFX86_XOR_EBGB == 36 && QFX86_ADC_EBGB == 45 &&
              QFX86_SBB_EBGB == 54 && QFX86_SBB_ALIB == 62);
// Samples from four operations check that the order inside a run matches AluShape.
static_assert(QFX86_ADD_EVIB == QFX86_ADD_EBGB + uint32_t(kEvIb) &&
              QFX86_XOR_GVEV == QFX86_XOR_EBGB + uint32_t(kGvEv) &&
              QFX86_OR_EAXIZ == QFX86_OR_EBGB + uint32_t(kEAXIz) &&
              QFX86_ADC_ALIB == QFX86_ADC_EBGB + uint32_t(kALIb));

// Registration walks QFX86_INC_EV to QFX86_DEC_EDI as one range of 20 forms, and HandleIncDec
// takes QFX86_INC_EAX to QFX86_INC_EDI as a run of eight.
static_assert(QFX86_DEC_EDI == QFX86_INC_EV + 19 && QFX86_INC_EDI == QFX86_INC_EAX + 7);
// Nine cmp and six test forms, each a range the registration loops walk from first to last.
static_assert(QFX86_CMP_ALIB == QFX86_CMP_EBGB + 8 && QFX86_TEST_ALIB == QFX86_TEST_EBGB + 5);

// Valid for forms 0 to 62 only: a larger form gives a quotient of 7 or more, which is no operation
// and lies beyond kOp32. QFX86_ADC_ALIB is 45 + 8 = 53, and 53 / 9 = 5 is kAdc.
AluOp OpOf(const qfx86_DecodedInsn* insn) { return AluOp(insn->form / kAluShapeCount); }
// The remainder is the shape: 53 % 9 = 8 is kALIb.
AluShape ShapeOf(const qfx86_DecodedInsn* insn) { return AluShape(insn->form % kAluShapeCount); }

// The 32-bit member of the operation's QIR pair (adc and sbb use add and sub).
constexpr uint16_t kOp32[kAluOpCount] = {QIR_ADD32, QIR_SUB32, QIR_AND32, QIR_OR32,
                                         QIR_XOR32, QIR_ADD32, QIR_SUB32};

// The register operand read as a source: AH..BH as the register shifted down by 8, any
// other register as its whole QG.
qir_Arg ReadRegSource(const qfx86_HandlerArgs& h, uint32_t size) {
  return qfx86_ReadReg(h, size, h.insn_->reg);
}

// ---- Accumulator forms ---------------------------------------------------------------

void HandleAccXorOr(qir_Block* block, qfx86_Context*, const qfx86_DecodedInsn* insn) {
  // The operation runs on RAX itself, with no merge after it. Bits above the operand meet zeros of
  // the immediate, which xor and or leave unchanged: or ax, 0x8000 becomes rax | 0x8000, while a
  // sign-extended immediate would set the bits above bit 15 as well.
  const uint32_t size = insn->opSize;
  const bool isXor = OpOf(insn) == kXor;
  const qir_Arg rax = qir_ArgQG(QIR_QG_RAX);
  // Zero-extended below 8 bytes, so the bits above the operand are left alone.
  const qir_Arg imm = size == 8 ? qfx86_MakeImm(block, insn) : qfx86_MakeImmZext(block, insn);
  // In long mode the 64-bit oper keeps bits 32 to 63 for 1- and 2-byte operands. Size 4 takes the
  // 32-bit oper, because a 32-bit register write on x86-64 clears the upper half.
  const bool wide = qfx86_IsLongMode(insn) && size != 4;
  const uint16_t op = qfx86_OpPair(isXor ? QIR_XOR32 : QIR_OR32, wide);
  if (isXor)
    qfx86_EmitXorFlags(block, insn, op, rax, imm, rax);
  else
    qfx86_EmitOrFlags(block, insn, op, rax, imm, rax);
}

// and, sub and add can't work on the whole register as HandleAccXorOr does: a carry or borrow
// would run into the bits above a narrow operand, and a zero-extended immediate would make and
// clear them. The result is computed into a destination chosen by size and then merged into RAX.
void HandleAccAndSubAdd(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const uint16_t op32 = kOp32[OpOf(insn)];
  const qir_Arg rax = qir_ArgQG(QIR_QG_RAX);
  const qir_Arg imm = qfx86_MakeImm(block, insn);
  const qir_Arg dst = qfx86_AllocRaxDst(h, size);
  qfx86_EmitAluFlags(block, size, op32, rax, imm, dst);
  qfx86_MergeRaxDst(h, size, dst);
}

// Differs from HandleAccAndSubAdd in that the guest's carry is a third input, so the general flag
// helper would not do.
void HandleAccAdcSbb(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const bool adc = OpOf(insn) == kAdc;
  const qir_Arg imm = qfx86_MakeImm(block, insn);
  const qir_Arg dst = qfx86_AllocRaxDst(h, size);
  // The flags need a kind of their own because of the incoming carry: in a byte, 0xFF + 0 + 1
  // gives 0 with a carry out, which a plain add's test, result below source (0 < 0), would miss.
  qfx86_EmitAdcSbb(block, insn, qir_ArgQG(QIR_QG_RAX), imm, dst, adc ? QIR_ADD32 : QIR_SUB32,
                   adc ? QIR_OCP_X86_ADC8 : QIR_OCP_X86_SBB8);
  qfx86_MergeRaxDst(h, size, dst);
}

// ---- Register destination ------------------------------------------------------------

void HandleRegDstXorOr(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const bool isXor = OpOf(insn) == kXor;
  const uint32_t reg = insn->reg;
  // A register source brings its own bits above the operand, which a whole-register operation
  // would mix into the destination, and AH to BH lie at bits 8 to 15 of their register. Both cases
  // compute at operand size and leave the placing of the result to qfx86_MergeRegDst.
  if (!qfx86_RmIsMemory(insn) || qfx86_IsHighByteReg(reg)) {
    const qir_Arg a = qfx86_ReadReg(h, size, reg);
    const qir_Arg b = qfx86_ReadRmOperand(h, size);
    const qir_Arg dst = qfx86_AllocRegDst(h, size, reg);
    const uint16_t op = qfx86_OpPair(isXor ? QIR_XOR32 : QIR_OR32, size == 8);
    if (isXor)
      qfx86_EmitXorFlags(block, insn, op, a, b, dst);
    else
      qfx86_EmitOrFlags(block, insn, op, a, b, dst);
    qfx86_MergeRegDst(h, size, reg, dst);
    return;
  }
  // A loaded source is zero-extended, so the operation on the whole register leaves the
  // bits above the operand as they were.
  const qir_Arg a = qfx86_ReadReg(h, size, reg);
  const qir_Arg b = qfx86_ReadRmOperand(h, size);
  const qir_Arg dst = qir_ArgQG(qir_GuestReg(qfx86_RegNumber(reg)));
  // The oper writes the guest register directly. Sizes 1 and 2 in long mode therefore need the
  // 64-bit oper, or bits 32 to 63 would be lost; size 4 uses the 32-bit one, as x86-64 clears the
  // upper half there.
  const uint16_t op =
      qfx86_OpPair(isXor ? QIR_XOR32 : QIR_OR32, qfx86_IsLongMode(insn) && size != 4);
  if (isXor)
    qfx86_EmitXorFlags(block, insn, op, a, b, dst);
  else
    qfx86_EmitOrFlags(block, insn, op, a, b, dst);
}

// The register is the first operand and the r/m the second, an order that counts for sub. The
// register is also the destination, so the merge has to come last.
void HandleRegDstAndSubAdd(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const AluOp op = OpOf(insn);
  const uint16_t op32 = kOp32[op];
  const uint32_t reg = insn->reg;
  const qir_Arg a = qfx86_ReadReg(h, size, reg);
  const qir_Arg b = qfx86_ReadRmOperand(h, size);
  const qir_Arg dst = qfx86_AllocRegDst(h, size, reg);
  if (op == kAdd)
    qfx86_EmitAddFlags(block, insn, a, b, dst);
  else
    qfx86_EmitAluFlags(block, size, op32, a, b, dst);
  qfx86_MergeRegDst(h, size, reg, dst);
}

// kOp32 would give the same add and sub opers, but with no carry coming in; qfx86_EmitAdcSbb adds
// that. Oper and flag kind are chosen together, since a borrow and a carry are computed
// differently.
void HandleRegDstAdcSbb(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const bool adc = OpOf(insn) == kAdc;
  const uint32_t reg = insn->reg;
  const qir_Arg a = qfx86_ReadReg(h, size, reg);
  const qir_Arg b = qfx86_ReadRmOperand(h, size);
  const qir_Arg dst = qfx86_AllocRegDst(h, size, reg);
  qfx86_EmitAdcSbb(block, insn, a, b, dst, adc ? QIR_ADD32 : QIR_SUB32,
                   adc ? QIR_OCP_X86_ADC8 : QIR_OCP_X86_SBB8);
  qfx86_MergeRegDst(h, size, reg, dst);
}

// ---- r/m destination -----------------------------------------------------------------

// The source of an r/m-destination form: its register operand or its immediate.
qir_Arg RmDstSource(const qfx86_HandlerArgs& h, AluShape shape) {
  // Called with the five r/m-destination shapes alone, so what is left after the two register
  // sources (kEbIb, kEvIz, kEvIb) has an immediate.
  if (shape == kEbGb || shape == kEvGv) return ReadRegSource(h, h.insn_->opSize);
  return qfx86_MakeImm(h.block_, h.insn_);
}

// Takes add, sub, and, or and xor. adc and sbb must not be registered here: kOp32 maps them to
// plain add and sub, and the incoming carry would be dropped.
void HandleRmDst(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const AluOp op = OpOf(insn);
  const AluShape shape = ShapeOf(insn);
  // AH to BH are kept out because their operand does not start at bit 0: xor ah, 1 done on the
  // whole register would flip bit 0 of AL.
  if ((op == kXor || op == kOr) && (shape == kEbIb || shape == kEvIz) &&
      !qfx86_RmIsMemory(insn) && !qfx86_IsHighByteReg(insn->rm)) {
    // Register-direct path: the whole register with a zero-extended immediate.
    const qir_Arg value = qfx86_ReadRmOperand(h, size);
    // The extension matters below 8 bytes: xor cx, 0xFFFF must flip 16 bits, but a sign-extended
    // immediate in the 64-bit oper would flip all 64.
    const qir_Arg imm = size == 8 ? qfx86_MakeImm(block, insn) : qfx86_MakeImmZext(block, insn);
    const qir_Arg dst = qir_ArgQG(qir_GuestReg(qfx86_RegNumber(insn->rm)));
    const uint16_t opc =
        qfx86_OpPair(op == kXor ? QIR_XOR32 : QIR_OR32, qfx86_IsLongMode(insn) && size != 4);
    if (op == kXor)
      qfx86_EmitXorFlags(block, insn, opc, value, imm, dst);
    else
      qfx86_EmitOrFlags(block, insn, opc, value, imm, dst);
    return;
  }
  const qir_Arg src = RmDstSource(h, shape);
  // With LOCK the read, the operation and the write must be one indivisible step; without it they
  // may be separate opers.
  if (qfx86_HasLock(insn))
    qfx86_EmitAtomicRmw(block, ctx, insn, kOp32[op], src);
  else
    qfx86_EmitAluRmw(block, ctx, insn, kOp32[op], src);
}

// Both helpers get the whole instruction, so neither the operand kind nor the prefixes are
// examined here; the handler merely picks the source and the direction.
void HandleRmAdcSbb(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const qir_Arg src = RmDstSource(h, ShapeOf(insn));
  if (OpOf(insn) == kAdc)
    qfx86_EmitAdcRmw(block, ctx, insn, src);
  else
    qfx86_EmitSbbRmw(block, ctx, insn, src);
}

// ---- Compare and test ----------------------------------------------------------------

void HandleCmp(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  // The flag kinds follow each other by size: for size 4, log2 is 2 and the kind is QIR_OCP_CMP8 +
  // 2.
  const uint32_t ocp = QIR_OCP_CMP8 + qfx86_Log2Size(size);
  qir_Arg a, b;
  // a is the minuend and b is subtracted from it, so each form's operand order has to be kept: 3
  // compared with 5 borrows and sets the carry, 5 compared with 3 does not.
  switch (insn->form) {
    case QFX86_CMP_EAXIZ:
    case QFX86_CMP_ALIB:
      a = qir_ArgQG(QIR_QG_RAX);
      b = qfx86_MakeImm(block, insn);
      break;
    case QFX86_CMP_EBGB:
    case QFX86_CMP_EVGV:
      a = qfx86_ReadRmOperand(h, size);
      b = ReadRegSource(h, size);
      break;
    case QFX86_CMP_GBEB:
    case QFX86_CMP_GVEV:
      a = ReadRegSource(h, size);
      b = qfx86_ReadRmOperand(h, size);
      break;
    default:  // cmp_EvIb, cmp_EbIb, cmp_EvIz
      a = qfx86_ReadRmOperand(h, size);
      b = qfx86_MakeImm(block, insn);
      break;
  }
  // A compare commits no result; the flags are its whole effect.
  qfx86_EmitCalcflagsInline(block, ocp, a, b, kQfx86AllFlags);
}

void HandleTest(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const uint32_t log2 = qfx86_Log2Size(size);
  qir_Arg a, b;
  switch (insn->form) {
    case QFX86_TEST_EAXIZ:
    case QFX86_TEST_ALIB:
      a = qir_ArgQG(QIR_QG_RAX);
      b = qfx86_MakeImm(block, insn);
      break;
    case QFX86_TEST_EBGB:
    case QFX86_TEST_EVGV:
      a = qfx86_ReadRmOperand(h, size);
      b = ReadRegSource(h, size);
      // Equal arguments mean x & x = x, so the value alone gives the flags. If two reads of one
      // register come back as different arguments, the general path below still yields the same
      // flags.
      if (a == b) {
        // test r, r: the flags of the value itself.
        qfx86_EmitCalcflagsInline(block, QIR_OCP_LOGIC8 + log2, a, kQirNoArg, kQfx86AllFlags);
        return;
      }
      break;
    default:  // test_EbIb, test_EvIz
      a = qfx86_ReadRmOperand(h, size);
      b = qfx86_MakeImm(block, insn);
      break;
  }
  qfx86_EmitCalcflagsInline(block, QIR_OCP_TEST8 + log2, a, b, kQfx86AllFlags);
}

// ---- Unary operations ----------------------------------------------------------------

qir_Arg MemAddr(const qfx86_HandlerArgs& h, uint32_t accessSize) {
  return qfx86_GetMemAddr(h.block_, h.ctx_, h.insn_, accessSize);
}

void EmitAtomicOper(qir_Block* block, uint16_t op8, uint32_t size, qir_Arg address, qir_Arg value,
                    qir_Arg expected, qir_Arg result, uint16_t kind) {
  // The atomic opers are numbered by size from the byte one, so size 8 is op8 + 3. The kind in
  // extra_ tells them which operation to do; expected is used for compare-and-swap and is
  // kQirNoArg for the others.
  qir_Oper* o = qir_Emit3(block, uint16_t(op8 + qfx86_Log2Size(size)), address, value, expected,
                          result);
  o->extra_ = kind;
}

// inc and dec leave the carry as it was, so they can't share the add and sub flags. The other
// flags follow from the new value alone: a byte inc overflowed exactly when the result is 0x80, a
// byte dec when it is 0x7F. That is why the locked paths ask for the new value, not the old one.
void HandleIncDec(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const uint32_t log2 = qfx86_Log2Size(size);
  // A form outside these two and the eight short inc forms is a dec.
  const bool inc = insn->form == QFX86_INC_EV || insn->form == QFX86_INC_EB ||
                   (insn->form >= QFX86_INC_EAX && insn->form <= QFX86_INC_EDI);
  const uint16_t op32 = inc ? QIR_ADD32 : QIR_SUB32;
  const qir_Arg address = MemAddr(h, size);
  const qir_Arg one = qir_ArgS(1);
  qir_Arg result;
  if (qfx86_HasLock(insn)) {
    result = qir_NewVreg(block);
    if (qfx86_CanInlineAtomic()) {
      // The RES opers return the value after the operation, the ARG ones the value before it.
      EmitAtomicOper(block, QIR_ATOMIC_RES_8, size, address, one, kQirNoArg, result,
                     inc ? kQfx86AtomicAdd : kQfx86AtomicSub);
    } else {
      // The routine is found by the 32-bit oper and the size, and its result has to be fetched
      // right after the call.
      qfx86_EmitMcallSyncIp(block, ctx, gQfx86AtomicMcallBase[op32] + log2, address, one,
                            kQirNoArg, kQirNoArg, kQirNoArg);
      qir_EmitGetres(block, result);
    }
  } else {
    const qir_Arg value = qfx86_ReadRm(h, address);
    result = qfx86_AllocRmDst(h, size);
    qir_Emit2(block, qfx86_OpPair(op32, size == 8), value, one, result);
    // The store is emitted before the flags, so a store that faults does so while the guest's old
    // flags are still in place.
    qfx86_CommitRmDst(h, result, address);
  }
  qfx86_EmitCalcflags(block, (inc ? QIR_OCP_X86_INC8 : QIR_OCP_X86_DEC8) + log2, result,
                      kQirNoArg, kQfx86NoCarryFlags);
}

// neg is 0 - value, and its flags are those of that subtraction, computed from the result and the
// value subtracted. For a byte 5 the result is 0xFB, and since 0 is below 5 the carry is set; for
// 0 it stays clear.
void HandleNeg(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const uint32_t log2 = qfx86_Log2Size(size);
  const uint16_t sub = qfx86_OpPair(QIR_SUB32, size == 8);
  const uint32_t ocp = QIR_OCP_SUB8 + log2;
  const qir_Arg zero = qir_ArgS(0);
  if (qfx86_HasLock(insn)) {
    // No inline atomic subtracts from a constant: always the runtime routine, which
    // returns the new value; the old one is recovered as 0 - new.
    const qir_Arg address = MemAddr(h, size);
    const qir_Arg r = qir_NewVreg(block);
    const qir_Arg o = qir_NewVreg(block);
    qfx86_EmitMcallSyncIp(block, ctx, kQfx86McallAtomicRsub8 + log2, address, zero, kQirNoArg,
                          kQirNoArg, kQirNoArg);
    qir_EmitGetres(block, r);
    // The subtraction undoes itself: a byte 5 became 0xFB, and 0 - 0xFB is 5 again in the low
    // byte, the source operand the flags need.
    qir_Emit2(block, sub, zero, r, o);
    qfx86_EmitCalcflags(block, ocp, r, o, kQfx86AllFlags);
    return;
  }
  const bool mem = qfx86_RmIsMemory(insn);
  const qir_Arg address = mem ? MemAddr(h, size) : kQirNoArg;
  const qir_Arg value = qfx86_ReadRm(h, address);
  const qir_Arg dst = qfx86_AllocRmDst(h, size);
  // Just for 32- and 64-bit registers can the subtraction define the flags itself. A narrow value
  // is subtracted with the 32-bit oper, whose sign and overflow would be those of bit 31, not bit
  // 7 or 15.
  if (!mem && size >= 4) {
    qir_Emit2Flags(block, sub, zero, value, dst, kQfx86AllFlags);
    qfx86_CommitRmDst(h, dst, address);
    return;
  }
  qir_Emit2(block, sub, zero, value, dst);
  if (mem) {
    // Memory goes first here: value is a loaded copy that the store can't change, and a faulting
    // store finds the old flags.
    qfx86_CommitRmDst(h, dst, address);
    qfx86_EmitCalcflags(block, ocp, dst, value, kQfx86AllFlags);
  } else {
    // The value may be the register itself: the flags read it before the merge.
    qfx86_EmitCalcflags(block, ocp, dst, value, kQfx86AllFlags);
    qfx86_CommitRmDst(h, dst, address);
  }
}

// not is an xor with all ones and changes no flags, so there is no calcflags oper. For narrow
// operands the ones above the operand don't matter, since the commit or the atomic oper works at
// operand size.
void HandleNot(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const uint32_t log2 = qfx86_Log2Size(size);
  const qir_Arg ones = qir_MakeLiteral(block, size == 8 ? ~uint64_t(0) : 0xFFFFFFFFull);
  const qir_Arg address = MemAddr(h, size);
  if (qfx86_HasLock(insn)) {
    // The locked forms ask for no result, since neither a register nor a flag depends on the old
    // or new value.
    if (qfx86_CanInlineAtomic())
      EmitAtomicOper(block, QIR_ATOMIC_ARG_8, size, address, ones, kQirNoArg, kQirNoArg,
                     kQfx86AtomicXor);
    else
      qfx86_EmitMcallSyncIp(block, ctx, gQfx86AtomicMcallBase[QIR_XOR32] + log2, address, ones,
                            kQirNoArg, kQirNoArg, kQirNoArg);
    return;
  }
  const qir_Arg value = qfx86_ReadRm(h, address);
  const qir_Arg dst = qfx86_AllocRmDst(h, size);
  qir_Emit2(block, qfx86_OpPair(QIR_XOR32, size == 8), value, ones, dst);
  qfx86_CommitRmDst(h, dst, address);
}

void HandleSalc(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const qir_Arg result = size >= 4 ? qir_ArgQG(QIR_QG_RAX) : qir_NewVreg(block);
  const qir_Arg carry = qir_NewVreg(block);
  qir_Emit1(block, QIR_GETFLAG, qir_ArgS(0), carry);
  // 0 - carry spreads the carry over all bits: 1 gives 0xFFFFFFFF, whose low byte is 0xFF, and 0
  // gives 0. No flags are written.
  qir_Emit2(block, QIR_SUB32, qir_ArgS(0), carry, result);
  qfx86_MergeRaxDst(h, size, result);
}

// ---- Exchanging forms ----------------------------------------------------------------

void HandleXadd(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const uint32_t log2 = qfx86_Log2Size(size);
  const uint32_t reg = insn->reg;
  const uint16_t add = qfx86_OpPair(QIR_ADD32, size == 8);
  const bool mem = qfx86_RmIsMemory(insn);
  const qir_Arg address = mem ? MemAddr(h, size) : kQirNoArg;
  const qir_Arg s = qfx86_ReadReg(h, size, reg);
  const qir_Arg r = qir_NewVreg(block);
  if (!mem) {
    const qir_Arg old = qfx86_ReadRm(h, address);
    qfx86_EmitAddFlags(block, insn, old, s, r);
    // The source is written first, while old, possibly the r/m register itself, still holds its
    // value. With both operands the same register the exchange is skipped and the sum stays: xadd
    // eax, eax doubles eax.
    if (reg != insn->rm) qfx86_WriteReg(h, size, reg, old);
    qfx86_WriteRmOperand(h, r);
    return;
  }
  if (!qfx86_HasLock(insn)) {
    const qir_Arg old = qfx86_ReadRm(h, address);
    qir_Emit2(block, add, old, s, r);
    // The store precedes the flags and the register write, so a fault leaves both unchanged and
    // the instruction can be run again.
    qfx86_CommitRmDst(h, r, address);
    qfx86_EmitCalcflags(block, QIR_OCP_ADD8 + log2, r, s, kQfx86AllFlags);
    qfx86_WriteReg(h, size, reg, old);
    return;
  }
  const qir_Arg old = qir_NewVreg(block);
  if (qfx86_CanInlineAtomic()) {
    EmitAtomicOper(block, QIR_ATOMIC_RES_8, size, address, s, kQirNoArg, r, kQfx86AtomicAdd);
  } else {
    qfx86_EmitMcallSyncIp(block, ctx, gQfx86AtomicMcallBase[QIR_ADD32] + log2, address, s,
                          kQirNoArg, kQirNoArg, kQirNoArg);
    qir_EmitGetres(block, r);
  }
  // Both atomic paths return the sum, so the old value is worked out from it: memory 7 and source
  // 3 return 10, and 10 - 3 = 7.
  qir_Emit2(block, qfx86_OpPair(QIR_SUB32, size == 8), r, s, old);
  qfx86_EmitCalcflags(block, QIR_OCP_ADD8 + log2, r, s, kQfx86AllFlags);
  qfx86_WriteReg(h, size, reg, old);
}

// Compares the accumulator with the destination: if equal, the source goes to the destination; if
// not, the destination's value goes to the accumulator. The selections read the flags of that
// compare, so it has to be emitted before them.
void HandleCmpxchg(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const uint32_t log2 = qfx86_Log2Size(size);
  const uint32_t cmpOcp = QIR_OCP_CMP8 + log2;
  const bool long32 = qfx86_IsLongMode(insn) && size == 4;
  const qir_Arg rax = qir_ArgQG(QIR_QG_RAX);
  qir_Arg s = qfx86_ReadReg(h, size, insn->reg);
  if (qfx86_RmIsMemory(insn)) {
    const qir_Arg old = qir_NewVreg(block);
    // Zero-extended like the loaded value, so the 32-bit difference below is 0 exactly when the
    // operands match; stray bits above a byte or word would make equal values differ.
    const qir_Arg acc = qfx86_ReadRegZext(h, size, QIR_QG_RAX);
    const qir_Arg address = MemAddr(h, size);
    if (qfx86_HasLock(insn)) {
      if (qfx86_CanInlineAtomic()) {
        EmitAtomicOper(block, QIR_ATOMIC_ARG_8, size, address, s, acc, old, kQfx86AtomicCas);
      } else {
        qfx86_EmitMcallSyncIp(block, ctx, kQfx86McallLockCmpxchg8 + log2, address, s, acc,
                              kQirNoArg, kQirNoArg);
        qir_EmitGetres(block, old);
      }
    } else {
      // Not atomic, as on x86 without LOCK: a load and a store when the values are equal.
      qir_Oper* load = qir_Emit1(block, uint16_t(QIR_LOAD8 + log2), address, old);
      load->extra_ = qfx86_AccessMark(insn);
      const qir_Arg diff = qir_NewVreg(block);
      qir_Emit2(block, qfx86_OpPair(QIR_SUB32, size == 8), acc, old, diff);
      // Stores s when diff is 0 and otherwise leaves memory alone.
      qir_Oper* store = qir_Emit3(block, uint16_t(QIR_STOREZ8 + log2), address, s, diff, kQirNoArg);
      store->extra_ = 0;
    }
    qfx86_EmitCalcflags(block, cmpOcp, acc, old, kQfx86AllFlags);
    // On a match a 32-bit operand must leave all of RAX as it is, upper half included, so the
    // write is conditional. The other sizes can write old either way, since on a match it equals
    // what the accumulator already holds.
    if (long32)
      qir_Emit3(block, QIR_MERGECC64, rax, old, qir_ArgS(QIR_COND_Z_X86), rax);
    else
      qfx86_WriteReg(h, size, QIR_QG_RAX, old);
    return;
  }
  const uint16_t select = long32 || size == 8 ? QIR_MERGECC64 : QIR_MERGECC32;
  const qir_Arg d = qfx86_ReadRmOperand(h, size);
  const qir_Arg accResult = size >= 4 ? rax : qir_NewVreg(block);
  const qir_Arg dst = qfx86_AllocRmDst(h, size);
  qir_Arg dSel = d;
  if (long32) {
    // Zero-extended copies: whichever register takes the other's value gets it with its
    // upper half cleared, and both are read before either is written.
    dSel = qir_NewVreg(block);
    qir_Emit1(block, QIR_MOV32, d, dSel);
    const qir_Arg sCopy = qir_NewVreg(block);
    qir_Emit1(block, QIR_MOV32, s, sCopy);
    s = sCopy;
  }
  qfx86_EmitCalcflags(block, cmpOcp, rax, d, kQfx86AllFlags);
  // Equal keeps rax, unequal takes the destination's value. If the destination is rax itself, the
  // compare is equal and rax stays unchanged for the next selection.
  qir_Emit3(block, select, rax, dSel, qir_ArgS(QIR_COND_Z_X86), accResult);
  qir_Emit3(block, select, d, s, qir_ArgS(QIR_COND_NZ_X86), dst);
  // The accumulator goes before the destination: when both are the same register, the source value
  // written last is the one that stays.
  qfx86_MergeRaxDst(h, size, accResult);
  qfx86_CommitRmDstSized(h, size, dst);
}

// The routines get no register arguments, since x86 fixes them: EDX:EAX is compared and ECX:EBX
// stored, or their 64-bit forms. ZF is the one flag the instruction changes.
void HandleCmpxchg8b16b(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  // REX.W alone picks the width: a 66 prefix leaves the 8-byte form as it is.
  const bool b16 = (insn->flags & QFX86_INSN_REXW) != 0;
  const uint32_t size = b16 ? 8 : 4;
  if (qfx86_HasLock(insn)) {
    // The operand is a pair, hence twice the size: 8 or 16 bytes. This path passes a finished
    // address, the one below an effective address with the segment as a separate argument.
    const qir_Arg address = qfx86_GetMemAddr(block, ctx, insn, 2 * size);
    qfx86_EmitMcall(block, ctx->insnAddr_, b16 ? kQfx86McallLockCmpxchg16b : kQfx86McallLockCmpxchg8b,
                    kQfx86ZeroOnly, address, kQirNoArg, kQirNoArg, kQirNoArg, kQirNoArg);
    return;
  }
  qfx86_AddrDesc d{};
  d.addrSize_ = qfx86_InsnAddrSize(insn);
  qfx86_ComputeEffAddr(&d, block, ctx, insn);
  const qir_Arg ea = qfx86_EmitEffAddrNew(&d, block);
  qfx86_EmitMcall(block, ctx->insnAddr_, b16 ? kQfx86McallCmpxchg16b : kQfx86McallCmpxchg8b,
                  kQfx86ZeroOnly, ea, qir_ArgS(insn->segment), kQirNoArg, kQirNoArg, kQirNoArg);
}

}  // namespace

// Fills the table entries of the forms handled here. Each operation owns nine consecutive entries,
// so sbb, number 6, covers 54 to 62. The ranges after the loop rely on the static assertions
// above.
void qfx86_RegisterAluHandlers(qfx86_Handler* table) {
  for (uint32_t op = 0; op < kAluOpCount; ++op) {
    const uint32_t first = op * kAluShapeCount;
    const bool xorOr = op == kXor || op == kOr;
    const bool carry = op == kAdc || op == kSbb;
    table[first + kEAXIz] = table[first + kALIb] =
        carry ? HandleAccAdcSbb : xorOr ? HandleAccXorOr : HandleAccAndSubAdd;
    table[first + kGbEb] = table[first + kGvEv] =
        carry ? HandleRegDstAdcSbb : xorOr ? HandleRegDstXorOr : HandleRegDstAndSubAdd;
    for (uint32_t s = kEbGb; s <= kEvIb; ++s) table[first + s] = carry ? HandleRmAdcSbb : HandleRmDst;
  }
  for (uint32_t f = QFX86_CMP_EBGB; f <= QFX86_CMP_ALIB; ++f) table[f] = HandleCmp;
  for (uint32_t f = QFX86_TEST_EBGB; f <= QFX86_TEST_ALIB; ++f) table[f] = HandleTest;
  for (uint32_t f = QFX86_INC_EV; f <= QFX86_DEC_EDI; ++f) table[f] = HandleIncDec;
  table[QFX86_NEG_EV] = table[QFX86_NEG_EB] = HandleNeg;
  table[QFX86_NOT_EV] = table[QFX86_NOT_EB] = HandleNot;
  table[QFX86_SALC] = HandleSalc;
  table[QFX86_XADD_EBGB] = table[QFX86_XADD_EVGV] = HandleXadd;
  table[QFX86_CMPXCHG_EBGB] = table[QFX86_CMPXCHG_EVGV] = HandleCmpxchg;
  table[QFX86_CMPXCHG8B_MQ] = HandleCmpxchg8b16b;
}

QFX86_BUILD_END
