// Handlers of the bit operations: bt, bts, btr and btc (immediate or register bit offset,
// register or memory operand, LOCK), the BMI1/BMI2 forms andn, bextr, blsr, blsmsk, blsi,
// bzhi, pdep and pext, the scans and counts bsf, bsr, tzcnt, lzcnt and popcnt, and iret.
//
// A register bit offset on a memory operand selects the operand itself: the whole signed
// offset moves the address (qfx86_EmitBitMemAddr) and only its low bits pick the bit.
#include "frontend/qfx86_emit.h"
#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_intops.h"

// Emits QIR for single-bit tests and changes, bit-field operations, counts and iret. The handlers
// entered by qfx86_RegisterBitsHandlers read their operands, compute in new Vs, then write flags
// and destination; the qfx86_Emit helpers after them do the bit tests and the address arithmetic.
// Offsets have to be masked to the operand before they reach the bit helpers, while the address
// helper needs them unmasked. Since a destination can be the same guest register as a source,
// conditions and flags are taken from the sources before that register is written.
QFX86_BUILD_BEGIN

namespace {

// Serves as the mask of a bit offset and as the number of the highest bit: 15, 31 or 63 for sizes
// 2, 4 and 8.
uint32_t BitMask(uint32_t size) { return 8 * size - 1; }

// The three changing bit tests, in the order of their opers' kinds and macrocalls.
enum BitChange : uint32_t { kBtr, kBts, kBtc };

// The returned value indexes the kKinds and kMcalls tables in HandleBtChange, so the enum order
// and those tables belong together. The six forms registered for that handler leave just the two
// btc forms for the default.
BitChange ChangeOf(const qfx86_DecodedInsn* insn) {
  switch (insn->form) {
    case QFX86_BTR_EVGV:
    case QFX86_BTR_EVIB: return kBtr;
    case QFX86_BTS_EVGV:
    case QFX86_BTS_EVIB: return kBts;
    default: return kBtc;
  }
}

// The forms with a register offset can reach beyond the operand in memory; an immediate offset is
// reduced to the operand and leaves the address alone.
bool HasRegisterOffset(const qfx86_DecodedInsn* insn) {
  return insn->form == QFX86_BT_EVGV || insn->form == QFX86_BTS_EVGV ||
         insn->form == QFX86_BTR_EVGV || insn->form == QFX86_BTC_EVGV;
}

// The register bit offset masked to the operand: a new V.
qir_Arg MaskedOffset(qir_Block* block, uint32_t size, qir_Arg r) {
  // r itself stays unmasked for qfx86_EmitBitMemAddr, which needs the full offset. For a 32-bit
  // operand, offset 35 gives 35 & 31 = 3 here and moves the address by 4 bytes there.
  const qir_Arg b = qir_NewVreg(block);
  qir_Emit2(block, qfx86_OpPair(QIR_AND32, size == 8), r, qir_ArgS(BitMask(size)), b);
  return b;
}

void HandleBt(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  if (!HasRegisterOffset(insn)) {
    const qir_Arg value = qfx86_ReadRmOperand(h, size);
    // The immediate is masked while translating, so an offset of 35 on a dword tests bit 3 of that
    // same dword.
    qfx86_EmitBt(block, insn, value, qir_ArgS(insn->imm[0] & BitMask(size)));
    return;
  }
  const qir_Arg r = qfx86_ReadReg(h, size, insn->reg);
  const qir_Arg value = qfx86_RmIsMemory(insn)
                            ? qfx86_ReadRm(h, qfx86_EmitBitMemAddr(block, ctx, insn, r))
                            : qfx86_ReadRmOperand(h, size);
  qfx86_EmitBt(block, insn, value, MaskedOffset(block, size, r));
}

// Changes one bit and puts its old value into the carry. Both paths leave that value in carry, and
// the one flag oper at the end writes it, after the operand has been updated.
void HandleBtChange(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const bool wide = size == 8;
  const BitChange change = ChangeOf(insn);
  const bool regOffset = HasRegisterOffset(insn);
  const uint32_t bit = insn->imm[0] & BitMask(size);
  const qir_Arg carry = qir_NewVreg(block);
  qir_Arg r = kQirNoArg, b;
  if (regOffset) {
    // The masked copy is taken before the result is written, so btr eax, eax still uses the
    // original offset.
    r = qfx86_ReadReg(h, size, insn->reg);
    b = MaskedOffset(block, size, r);
  } else {
    b = qir_ArgS(bit);
  }

  if (!qfx86_HasLock(insn)) {
    const qir_Arg result = qfx86_AllocRmDst(h, size);
    qir_Arg address = kQirNoArg, value;
    if (regOffset && qfx86_RmIsMemory(insn)) {
      address = qfx86_EmitBitMemAddr(block, ctx, insn, r);
      value = qfx86_ReadRm(h, address);
    } else {
      value = qfx86_ReadRmOperand(h, size);
    }
    if (change == kBtr) qfx86_EmitBtr(block, insn, value, b, result, carry);
    if (change == kBts) qfx86_EmitBts(block, insn, value, b, result, carry);
    if (change == kBtc) qfx86_EmitBtc(block, insn, value, b, result, carry);
    // A register-offset form has its moved address at hand, or kQirNoArg for a register operand;
    // the immediate forms hold no address here and commit by size.
    if (regOffset)
      qfx86_CommitRmDst(h, result, address);
    else
      qfx86_CommitRmDstSized(h, size, result);
  } else {
    // One atomic read-modify-write; the carry comes from the old value it returns, so no
    // other writer can change the bit between the test and the update.
    const qir_Arg address = regOffset ? qfx86_EmitBitMemAddr(block, ctx, insn, r)
                                      : qfx86_GetMemAddr(block, ctx, insn, size);
    const qir_Arg old = qir_NewVreg(block);
    const qir_Arg v1 = qir_NewVreg(block);
    if (qfx86_CanInlineAtomic()) {
      qir_Arg m;
      if (!regOffset) {
        // The mask is a constant when the bit is known: for bit 3 of a dword it is 8 for bts and
        // btc and 0xFFFFFFF7 for btr.
        const uint64_t one = uint64_t(1) << bit;
        const uint64_t lit = change == kBtr ? ~one : one;
        m = qir_MakeLiteral(block, wide ? lit : lit & 0xFFFFFFFFull);
      } else {
        m = qir_NewVreg(block);
        // A single 1, or for btr a single 0 among ones, is rotated into place. It has to be a
        // rotation: 0xFFFFFFFE shifted left by 3 is 0xFFFFFFF0 and would clear four bits, rotated
        // it is 0xFFFFFFF7 and clears one.
        const qir_Arg seed = change == kBtr
                                 ? qir_MakeLiteral(block, wide ? ~uint64_t(1) : 0xFFFFFFFEull)
                                 : qir_ArgS(1);
        qir_Emit2(block, qfx86_OpPair(QIR_ROL32, wide), seed, b, m);
      }
      // In BitChange order: clearing is an and with the inverted bit, setting an or, flipping an
      // xor.
      static constexpr uint16_t kKinds[3] = {kQfx86AtomicAnd, kQfx86AtomicOr, kQfx86AtomicXor};
      qir_Oper* o = qir_Emit2(block, uint16_t(QIR_ATOMIC_ARG_8 + qfx86_Log2Size(size)), address,
                              m, old);
      o->extra_ = kKinds[change];
    } else {
      static constexpr uint32_t kMcalls[3] = {kQfx86McallLockBtr, kQfx86McallLockBts,
                                              kQfx86McallLockBtc};
      // The routine masks a register offset itself.
      qfx86_EmitMcallSyncIp(block, ctx, kMcalls[change], address, qir_ArgS(size),
                            regOffset ? r : qir_ArgS(bit), kQirNoArg, kQirNoArg);
      qir_EmitGetres(block, old);
    }
    // Both atomic paths return the whole old operand; turning the chosen bit down to bit 0 and
    // masking isolates it.
    qir_Emit2(block, qfx86_OpPair(QIR_ROR32, wide), old, b, v1);
    qir_Emit2(block, qfx86_OpPair(QIR_AND32, wide), v1, qir_ArgS(1), carry);
  }
  // The carry is the one flag these instructions define here; the rest keep their values.
  qfx86_EmitCalcflags(block, QIR_OCP_SETFLAG, qir_ArgS(0), carry, kQfx86CarryOnly);
}

// ---- BMI -----------------------------------------------------------------------------

uint32_t BmiSize(const qfx86_DecodedInsn* insn) { return insn->opSize == 8 ? 8 : 4; }
// The whole guest register, usable as a direct destination for 4- and 8-byte results, which need
// no merge.
qir_Arg RegQG(uint32_t reg) { return qir_ArgQG(qir_GuestReg(qfx86_RegNumber(reg))); }
uint32_t BmiLogicOcp(uint32_t size) {
  return size == 8 ? QIR_OCP_X86_BMILOGIC64 : QIR_OCP_X86_BMILOGIC32;
}
// Works as the xor mask that inverts a value of the given size.
qir_Arg AllOnes(qir_Block* block, uint32_t size) {
  return qir_MakeLiteral(block, size == 8 ? ~uint64_t(0) : 0xFFFFFFFFull);
}

// The VEX.vvvv operand is the inverted one: 0b1100 in it and 0b1010 in the r/m give 0b0010. The
// inversion goes to a new V, so dst may be the same register as the second source.
void HandleAndn(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = BmiSize(insn);
  const bool wide = size == 8;
  const qir_Arg s1 = qfx86_ReadReg(h, size, insn->vvvv);
  const qir_Arg s2 = qfx86_ReadRmOperand(h, size);
  const qir_Arg inverted = qir_NewVreg(block);
  const qir_Arg dst = RegQG(insn->reg);
  qir_Emit2(block, qfx86_OpPair(QIR_XOR32, wide), s1, AllOnes(block, size), inverted);
  qir_Emit2(block, qfx86_OpPair(QIR_AND32, wide), inverted, s2, dst);
  // The second argument becomes the carry, which andn clears; HandleBlsx passes its computed one
  // in the same place.
  qfx86_EmitCalcflags(block, BmiLogicOcp(size), dst, qir_ArgS(0), kQfx86AllFlags);
}

// blsr, blsmsk, blsi: the destination is the VEX.vvvv register.
void HandleBlsx(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = BmiSize(insn);
  const bool wide = size == 8;
  const qir_Arg s = qfx86_ReadRmOperand(h, size);
  const qir_Arg dst = RegQG(insn->vvvv);
  const qir_Arg c = qir_NewVreg(block);
  const qir_Arg v = qir_NewVreg(block);
  // The carry tells whether the source was zero (blsr, blsmsk) or not (blsi). It is computed first
  // in each case, because dst may be the source register and would no longer hold the source
  // afterwards.
  const uint16_t bcmp = qfx86_OpPair(QIR_BCMP32, wide);
  const uint16_t sub = qfx86_OpPair(QIR_SUB32, wide);
  qir_Arg flagsOf = dst;
  switch (insn->form) {
    case QFX86_BLSR_BYEY:
      qir_Emit2(block, bcmp, qir_ArgS(QIR_BCMP_COND_INT_Z), s, c);
      qir_Emit2(block, sub, s, qir_ArgS(1), v);
      // s - 1 turns the lowest set bit to 0 and the zeros below it to ones, so the and removes
      // that bit: 12 & 11 = 8. A zero source stays 0.
      qir_Emit2(block, qfx86_OpPair(QIR_AND32, wide), s, v, dst);
      break;
    case QFX86_BLSMSK_BYEY:
      qir_Emit2(block, bcmp, qir_ArgS(QIR_BCMP_COND_INT_Z), s, c);
      qir_Emit2(block, sub, s, qir_ArgS(1), v);
      // The xor leaves the bits up to and including the lowest set one: 12 ^ 11 = 7. A zero source
      // gives all ones.
      qir_Emit2(block, qfx86_OpPair(QIR_XOR32, wide), s, v, dst);
      // The mask always has bit 0 set: ZF is 0 while SF follows the result.
      flagsOf = qir_NewVreg(block);
      qir_Emit2(block, qfx86_OpPair(QIR_OR32, wide), dst, qir_ArgS(1), flagsOf);
      break;
    default:  // blsi
      qir_Emit2(block, bcmp, qir_ArgS(QIR_BCMP_COND_INT_NZ), s, c);
      qir_Emit2(block, sub, qir_ArgS(0), s, v);
      // A value and its negative share just the lowest set bit and whatever is forced by it below:
      // 12 & -12 = 4.
      qir_Emit2(block, qfx86_OpPair(QIR_AND32, wide), s, v, dst);
      break;
  }
  qfx86_EmitCalcflags(block, BmiLogicOcp(size), flagsOf, c, kQfx86AllFlags);
}

// Clears the bits from position n upward by shifting them out at the top and shifting back. With n
// = 8 and 32 bits, k is 24 and the low byte remains. The shift pair does not work for n = 0 or for
// n at or above the width, so both are settled by selections afterwards.
void HandleBzhi(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = BmiSize(insn);
  const bool wide = size == 8;
  const qir_Arg ix = qfx86_ReadReg(h, size, insn->vvvv);
  const qir_Arg s = qfx86_ReadRmOperand(h, size);
  const qir_Arg dst = RegQG(insn->reg);
  const qir_Arg w = qir_ArgS(8 * size);
  const qir_Arg n = qir_NewVreg(block);
  const qir_Arg k = qir_NewVreg(block);
  const qir_Arg up = qir_NewVreg(block);
  const qir_Arg low = qir_NewVreg(block);
  const qir_Arg big = qir_NewVreg(block);
  const qir_Arg nz = qir_NewVreg(block);
  const uint16_t bcmp = qfx86_OpPair(QIR_BCMP32, wide);
  const uint16_t mergez = qfx86_OpPair(QIR_MERGEZ32, wide);
  // Just the low byte of the index register counts, so n is 0 to 255 and the signed compare below
  // is exact.
  qir_Emit1(block, QIR_ZXT8, ix, n);
  qir_Emit2(block, qfx86_OpPair(QIR_SUB32, wide), w, n, k);
  qir_Emit2(block, qfx86_OpPair(QIR_SHL32, wide), s, k, up);
  qir_Emit2(block, qfx86_OpPair(QIR_SHR32, wide), up, k, low);
  qir_Emit3(block, bcmp, qir_ArgS(QIR_BCMP_COND_INT_SIGN_NL), n, w, big);
  // mergez takes its first value when the condition is nonzero: with n at or above the width the
  // source passes through whole. This also discards the shift pair's result for a negative k.
  qir_Emit3(block, mergez, s, low, big, dst);
  qir_Emit2(block, bcmp, qir_ArgS(QIR_BCMP_COND_INT_NZ), n, nz);
  // For n = 0 the count k equals the width, which x86 shifts reduce to 0, so low would be the full
  // source; the result is forced to 0 here.
  qir_Emit3(block, mergez, dst, qir_ArgS(0), nz, dst);
  // big doubles as the carry: set when n reached the operand width.
  qfx86_EmitCalcflags(block, BmiLogicOcp(size), dst, big, kQfx86AllFlags);
}

// pdep, pext, bextr: runtime routines whose result goes straight into the destination.
void HandleBmiCall(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = BmiSize(insn);
  qir_Arg a0, a1;
  uint32_t id;
  uint8_t flags = 0;
  // The operand roles differ: bextr takes its value from the r/m and its control from VEX.vvvv,
  // while pdep and pext take the value from VEX.vvvv and the mask from the r/m. bextr is also the
  // one of the three that defines flags.
  if (insn->form == QFX86_BEXTR_GYEYBY) {
    a0 = qfx86_ReadRmOperand(h, size);
    a1 = qfx86_ReadReg(h, size, insn->vvvv);
    id = kQfx86McallBextr;
    flags = kQfx86AllFlags;
  } else {
    a0 = qfx86_ReadReg(h, size, insn->vvvv);
    a1 = qfx86_ReadRmOperand(h, size);
    id = insn->form == QFX86_PDEP_GYBYEY ? kQfx86McallPdep : kQfx86McallPext;
  }
  qfx86_EmitMcall(block, 0, id, flags, a0, a1, qir_ArgS(size), kQirNoArg, kQirNoArg);
  qir_EmitGetres(block, RegQG(insn->reg));
}

// ---- Scans and counts ----------------------------------------------------------------

void HandlePopcnt(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const qir_Arg value = qfx86_ReadRmOperand(h, size);
  // A 16-bit count goes through a new V, so the merge can keep the register's bits above the word.
  const qir_Arg dst = size >= 4 ? RegQG(insn->reg) : qir_NewVreg(block);
  qfx86_EmitMcall(block, 0, kQfx86McallPopcnt, kQfx86AllFlags, value, qir_ArgS(size), kQirNoArg,
                  kQirNoArg, kQirNoArg);
  qir_EmitGetres(block, dst);
  qfx86_MergeRegDst(h, size, insn->reg, dst);
}

void HandleTzcnt(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const qir_Arg value = qfx86_ReadRmOperand(h, size);
  const qir_Arg dst = qfx86_AllocRegDst(h, size, insn->reg);
  if (size == 2) {
    // The word moved to the top: a zero word counts 32, less 16.
    const qir_Arg up = qir_NewVreg(block);
    const qir_Arg tz = qir_NewVreg(block);
    // The shift also discards whatever a register holds above the word. For 0x0008 the bit moves
    // from 3 to 19, and 19 - 16 is 3 again.
    qir_Emit2(block, QIR_SHL32, value, qir_ArgS(16), up);
    qir_Emit1(block, QIR_TZCNT32, up, tz);
    qir_Emit2(block, QIR_SUB32, tz, qir_ArgS(16), dst);
  } else {
    qir_Emit1(block, qfx86_OpPair(QIR_TZCNT32, size == 8), value, dst);
  }
  // The count is enough for the flags: a count equal to the operand width means a zero source and
  // sets the carry, and a count of 0 sets ZF.
  qfx86_EmitCalcflags(block, QIR_OCP_X86_CNT8 + qfx86_Log2Size(size), dst, kQirNoArg,
                      kQfx86AllFlags);
  qfx86_MergeRegDst(h, size, insn->reg, dst);
}

void HandleLzcnt(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  // Leading zeros are counted in 32 bits even for a word, so the bits above it have to be 0, or a
  // register's upper part would be counted as the value.
  const qir_Arg value = qfx86_RmIsMemory(insn) ? qfx86_ReadRmOperand(h, size)
                                               : qfx86_ReadRegZext(h, size, insn->rm);
  const qir_Arg dst = size >= 4 ? RegQG(insn->reg) : qir_NewVreg(block);
  if (size == 2) {
    const qir_Arg lz = qir_NewVreg(block);
    qir_Emit1(block, QIR_LZCNT32, value, lz);
    // Takes off the 16 zeros above the word: 0x0100 has 23 leading zeros in 32 bits and 7 in 16,
    // and a zero word gives 32 - 16 = 16.
    qir_Emit2(block, QIR_SUB32, lz, qir_ArgS(16), dst);
  } else {
    qir_Emit1(block, qfx86_OpPair(QIR_LZCNT32, size == 8), value, dst);
  }
  qfx86_EmitCalcflags(block, QIR_OCP_X86_CNT8 + qfx86_Log2Size(size), dst, kQirNoArg,
                      kQfx86AllFlags);
  qfx86_MergeRegDst(h, size, insn->reg, dst);
}

// bsf, bsr: a zero source leaves the destination as it was (in 64-bit code all of it).
void HandleBsx(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs h{block, insn, ctx};
  const uint32_t size = insn->opSize;
  const bool reverse = insn->form == QFX86_BSR_GVEV;
  const bool long32 = qfx86_IsLongMode(insn) && size == 4;
  const qir_Arg value = qfx86_ReadRmOperand(h, size);
  const qir_Arg old = qfx86_ReadReg(h, size, insn->reg);
  const qir_Arg dst = qfx86_AllocRegDst(h, size, insn->reg);
  // z is what the final selection tests for zero, so it must hold the operand's bits and no
  // others.
  qir_Arg z = value;
  if (size == 2) {
    z = qir_NewVreg(block);
    if (reverse)
      qir_Emit2(block, QIR_SHL32, value, qir_ArgS(16), z);
    else
      qir_Emit1(block, QIR_ZXT16, value, z);
  } else if (long32) {
    // The selection below is 64 bits wide to preserve the upper half of old, so a set bit in the
    // source's upper half would otherwise pass a zero 32-bit operand off as nonzero.
    z = qir_NewVreg(block);
    qir_Emit1(block, QIR_MOV32, value, z);
  }
  const uint16_t select = size == 8 || long32 ? QIR_MERGEZ64 : QIR_MERGEZ32;
  const qir_Arg index = qir_NewVreg(block);
  if (reverse) {
    const qir_Arg lz = qir_NewVreg(block);
    qir_Emit1(block, qfx86_OpPair(QIR_LZCNT32, size == 8), z, lz);
    qir_Emit2(block, qfx86_OpPair(QIR_SUB32, size == 8), qir_ArgS(BitMask(size)), lz, index);
  } else {
    // The unextended value will do: a nonzero operand has its lowest set bit inside the operand,
    // and for a zero one the index is not used.
    qir_Emit1(block, qfx86_OpPair(QIR_TZCNT32, size == 8), value, index);
  }
  // The flags read value, which may be the destination register, so they come before the selection
  // that writes it.
  qfx86_EmitCalcflags(block, QIR_OCP_X86_BSX8 + qfx86_Log2Size(size), value, index,
                      kQfx86AllFlags);
  qir_Emit3(block, select, index, old, z, dst);
  qfx86_MergeRegDst(h, size, insn->reg, dst);
}

void HandleIret(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  // eip holds the address of the iret itself while the routine runs, and is then replaced with the
  // return address.
  qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, ctx->insnAddr_),
            qir_ArgQG(QIR_QG_EIP));
  qfx86_EmitMcall(block, 0, kQfx86McallIret, kQfx86AllFlags, qir_ArgS(insn->opSize), kQirNoArg,
                  kQirNoArg, kQirNoArg, kQirNoArg);
  // The routine has put the return address into eip; the block ends here.
  qir_Emit1(block, QIR_MJMP, qir_ArgS(kQfx86McallDispatch), kQirNoArg);
}

}  // namespace

// Bit test helpers: 32-bit opers for operand sizes 2 and 4, 64-bit for 8.
void qfx86_EmitBt(qir_Block* block, const qfx86_DecodedInsn* insn, qir_Arg value, qir_Arg offset) {
  const bool wide = insn->opSize == 8;
  const qir_Arg shifted = qir_NewVreg(block);
  const qir_Arg bit = qir_NewVreg(block);
  // The offset must already be below the operand width. A word uses the 32-bit shift, so an
  // unmasked 17 would pick bit 17 instead of bit 1.
  qir_Emit2(block, qfx86_OpPair(QIR_SHR32, wide), value, offset, shifted);
  qir_Emit2(block, qfx86_OpPair(QIR_AND32, wide), shifted, qir_ArgS(1), bit);
  qfx86_EmitCalcflags(block, QIR_OCP_SETFLAG, qir_ArgS(0), bit, kQfx86CarryOnly);
}

namespace {
// The selected bit rotated down to bit 0, read as the carry, changed and rotated back: no
// mask literal depends on the offset.
void EmitBitChange(qir_Block* block, const qfx86_DecodedInsn* insn, qir_Arg value, qir_Arg offset,
                   qir_Arg result, qir_Arg carry, BitChange change) {
  const bool wide = insn->opSize == 8;
  const qir_Arg down = qir_NewVreg(block);
  const qir_Arg changed = qir_NewVreg(block);
  // Rotating in 32 bits is right for a word too, since the way back restores the other bits. btr
  // of bit 2 in 5: rotated right by 2 it is 0x40000001, the carry is 1, clearing bit 0 leaves
  // 0x40000000, and rotating back gives 1.
  qir_Emit2(block, qfx86_OpPair(QIR_ROR32, wide), value, offset, down);
  qir_Emit2(block, qfx86_OpPair(QIR_AND32, wide), down, qir_ArgS(1), carry);
  if (change == kBtr)
    qir_Emit2(block, qfx86_OpPair(QIR_AND32, wide), down,
              qir_MakeLiteral(block, wide ? ~uint64_t(1) : 0xFFFFFFFEull), changed);
  else
    qir_Emit2(block, qfx86_OpPair(change == kBts ? QIR_OR32 : QIR_XOR32, wide), down,
              qir_ArgS(1), changed);
  // result is written last, after value has been read, so both may be the same register.
  qir_Emit2(block, qfx86_OpPair(QIR_ROL32, wide), changed, offset, result);
}
}  // namespace

void qfx86_EmitBtr(qir_Block* block, const qfx86_DecodedInsn* insn, qir_Arg value, qir_Arg offset,
                   qir_Arg result, qir_Arg carry) {
  EmitBitChange(block, insn, value, offset, result, carry, kBtr);
}
void qfx86_EmitBts(qir_Block* block, const qfx86_DecodedInsn* insn, qir_Arg value, qir_Arg offset,
                   qir_Arg result, qir_Arg carry) {
  EmitBitChange(block, insn, value, offset, result, carry, kBts);
}
void qfx86_EmitBtc(qir_Block* block, const qfx86_DecodedInsn* insn, qir_Arg value, qir_Arg offset,
                   qir_Arg result, qir_Arg carry) {
  EmitBitChange(block, insn, value, offset, result, carry, kBtc);
}

// Gives the address of the operand-sized unit that holds the bit. For a dword, offset 35 gives 35
// >> 3 = 4 bytes and bit 3; offset -1 gives -1, aligned down to -4, so the bit is number 31 of the
// dword before. The caller picks the bit with the masked offset.
qir_Arg qfx86_EmitBitMemAddr(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                             qir_Arg offset) {
  const uint32_t size = insn->opSize;
  const uint32_t addrSize = qfx86_InsnAddrSize(insn);
  const bool wide = addrSize == 8;
  const qir_Arg ea = qfx86_EffAddrNoSegment(block, ctx, insn);
  // Aligned down to the operand size.
  const qir_Arg align = qir_MakeLiteral(block, wide ? uint64_t(0) - size : uint32_t(0) - size);
  qir_Arg off = offset;
  uint16_t extend = 0;
  // The offset is signed at operand size, so it is widened to the address arithmetic first; a
  // 16-bit offset of 0xFFFF means -1, not 65535.
  if (size == 2)
    extend = wide ? QIR_SXT16_64 : QIR_SXT16_32;
  else if (size == 4 && qfx86_IsLongMode(insn) && wide)
    extend = QIR_SXT32_64;
  if (extend != 0) {
    off = qir_NewVreg(block);
    qir_Emit1(block, extend, offset, off);
  }
  const qir_Arg bytes = qir_NewVreg(block);
  const qir_Arg aligned = qir_NewVreg(block);
  const qir_Arg moved = qir_NewVreg(block);
  // An arithmetic shift rounds a negative offset towards minus infinity, as x86 does.
  qir_Emit2(block, qfx86_OpPair(QIR_SAR32, wide), off, qir_ArgS(3), bytes);
  qir_Emit2(block, qfx86_OpPair(QIR_AND32, wide), bytes, align, aligned);
  qir_Emit2(block, qfx86_OpPair(QIR_ADD32, wide), ea, aligned, moved);
  // The segment is applied after the move, so the displacement is added to the offset within the
  // segment.
  return qfx86_SegAddrOf(block, ctx, insn, moved, addrSize);
}

// Forms sharing a handler are told apart inside it by insn->form, often with one of them as the
// default case; a form added to such an entry would be taken for that default.
void qfx86_RegisterBitsHandlers(qfx86_Handler* table) {
  table[QFX86_BT_EVIB] = table[QFX86_BT_EVGV] = HandleBt;
  table[QFX86_BTS_EVGV] = table[QFX86_BTS_EVIB] = HandleBtChange;
  table[QFX86_BTR_EVGV] = table[QFX86_BTR_EVIB] = HandleBtChange;
  table[QFX86_BTC_EVGV] = table[QFX86_BTC_EVIB] = HandleBtChange;
  table[QFX86_ANDN_GYBYEY] = HandleAndn;
  table[QFX86_BEXTR_GYEYBY] = table[QFX86_PDEP_GYBYEY] = table[QFX86_PEXT_GYBYEY] = HandleBmiCall;
  table[QFX86_BLSR_BYEY] = table[QFX86_BLSMSK_BYEY] = table[QFX86_BLSI_BYEY] = HandleBlsx;
  table[QFX86_BZHI_GYEYBY] = HandleBzhi;
  table[QFX86_POPCNT_GVEV] = HandlePopcnt;
  table[QFX86_BSF_GVEV] = table[QFX86_BSR_GVEV] = HandleBsx;
  table[QFX86_TZCNT_GVEV] = HandleTzcnt;
  table[QFX86_LZCNT_GVEV] = HandleLzcnt;
  table[QFX86_IRET] = HandleIret;
}

QFX86_BUILD_END
