// Oper generation: the dispatch on the opcode's group, and the integer opers (arithmetic,
// logic, shifts, bitfields, compares, multiplies, moves) with the miscellaneous ones.
#include "optimizer/armir_query.h"
#include "optimizer/codegen/armopt_encode.h"
#include "optimizer/codegen/armopt_genfp.h"
#include "optimizer/codegen/armopt_genopnd.h"
#include "optimizer/codegen/armopt_gensimd.h"

using namespace armopt_gen;

namespace {

// ADD/SUB (S for the flags) of Rn and the second source: an immediate of 12 bits, or one
// shifted by 12, else a shifted register with the amount in the third source.
void armopt_EncodeAddSub(armopt_GenState* s, const armir_Region* r, const armir_Oper* o, uint32_t op, uint32_t setFlags,
            uint32_t rd) {
  const armir_Opnd* b = o->src2();
  const uint32_t sf = Sf(o), rn = Reg(o->src1());
  if (IsLit(b)) {
    const uint64_t v = Lit(r, b);
    if (v < 4096) return W(s, armopt_EncodeAddSubImm(sf, op, setFlags, rn, uint32_t(v), rd));
    if ((v & 0xFFF) == 0 && v < (uint64_t(1) << 24))
      return W(s, armopt_EncodeAddSubImm(sf, op, setFlags, rn, uint32_t(v >> 12) | 0x80000000u, rd));
    Unsupported(s, "armopt_GenAddSub: unsupported situation");
  }
  const uint32_t amount = (o->attrs() & ARMIR_ATTR_SHIFTED) && o->src3() ? uint32_t(Lit(r, o->src3())) : 0;
  W(s, armopt_EncodeAddSubReg(sf, op, setFlags, rn, Reg(b), amount ? ShiftType(o) : 0, amount, rd));
}

// AND/ORR/EOR/ANDS, inverted for BIC: a logical immediate (complemented first when
// inverting), else a shifted register.
void armopt_EncodeLogical(armopt_GenState* s, const armir_Region* r, const armir_Oper* o, uint32_t opc, uint32_t invert,
             uint32_t rd) {
  const armir_Opnd* b = o->src2();
  const uint32_t sf = Sf(o), rn = Reg(o->src1());
  if (IsLit(b)) {
    uint64_t v = Lit(r, b);
    if (invert) v = ~v;
    if (!sf) v &= 0xFFFFFFFFu;
    const int32_t imm13 = armopt_EncodeLogicalImm(v, sf != 0);
    if (imm13 < 0) Unsupported(s, "armopt_GenLogical: unsupported situation");
    return W(s, armopt_EncodeLogicalImmWord(sf, opc, rn, uint32_t(imm13), rd));
  }
  const uint32_t amount = (o->attrs() & ARMIR_ATTR_SHIFTED) && o->src3() ? uint32_t(Lit(r, o->src3())) : 0;
  W(s, armopt_EncodeLogicalReg(sf, opc, invert, rn, Reg(b), amount ? ShiftType(o) : 0, amount, rd));
}

void Shift(armopt_GenState* s, const armir_Region* r, const armir_Oper* o) {
  const uint32_t sf = Sf(o), size = sf ? 64 : 32, rn = Reg(o->src1()), rd = Dst(o);
  const uint32_t type = o->opcode_ - ARMIR_OP_LSL;
  if (!IsLit(o->src2())) return W(s, armopt_EncodeShiftVariable(sf, type, rn, Reg(o->src2()), rd));
  const uint32_t n = uint32_t(Lit(r, o->src2())) & (size - 1);
  switch (o->opcode_) {
    case ARMIR_OP_LSL: return W(s, armopt_EncodeBitfield(sf, 2, (size - n) % size, size - 1 - n, rn, rd));
    case ARMIR_OP_LSR: return W(s, armopt_EncodeBitfield(sf, 2, n, size - 1, rn, rd));
    case ARMIR_OP_ASR: return W(s, armopt_EncodeBitfield(sf, 0, n, size - 1, rn, rd));
    default: return W(s, armopt_EncodeExtr(sf, rn, rn, n, rd));
  }
}

void Bitfield(armopt_GenState* s, const armir_Region* r, const armir_Oper* o) {
  const uint32_t sf = Sf(o), size = sf ? 64 : 32, rd = Dst(o);
  if (!IsLit(o->src2())) Unsupported(s, "armopt_GenBitfield: unsupported situation");
  const uint64_t field = Lit(r, o->src2());
  const uint32_t lsb = uint32_t(field & 0xFF), width = uint32_t(field >> 8);
  if (width == 0 || lsb + width > size) Unsupported(s, "armopt_GenBitfield: unsupported situation");
  // sbfiz: the field's low width bits, sign-extended and shifted up by lsb (SBFM, immr -lsb).
  if (o->opcode_ == ARMIR_OP_SBFIZ)
    return W(s, armopt_EncodeBitfield(sf, 0, (size - lsb) % size, width - 1, Reg(o->src1()), rd));
  if (o->opcode_ != ARMIR_OP_BFI)
    return W(s, armopt_EncodeBitfield(sf, o->opcode_ == ARMIR_OP_SBFX ? 0 : 2, lsb, lsb + width - 1,
                                      Reg(o->src1()), rd));
  // BFI writes into the register it reads: the base goes there first.
  const uint32_t base = Reg(o->src3());
  if (base != rd) W(s, armopt_EncodeLogicalReg(sf, ARMOPT_ORR, 0, 31, base, 0, 0, rd));
  W(s, armopt_EncodeBitfield(sf, 1, (size - lsb) % size, width - 1, Reg(o->src1()), rd));
}

void Compare(armopt_GenState* s, const armir_Region* r, const armir_Oper* o) {
  const uint32_t flags = DefinesFlags(o) ? 1 : 0;
  switch (o->opcode_) {
    case ARMIR_OP_CMP: return armopt_EncodeAddSub(s, r, o, 1, flags, 31);
    case ARMIR_OP_CMN: return armopt_EncodeAddSub(s, r, o, 0, flags, 31);
    case ARMIR_OP_TST: return armopt_EncodeLogical(s, r, o, flags ? ARMOPT_ANDS : ARMOPT_AND, 0, 31);
    default: {
      const armir_Opnd* b = o->src2();
      const uint32_t nzcv = uint32_t(Lit(r, o->src3())) & 15;
      const uint32_t imm = IsLit(b) ? 1 : 0;
      const uint32_t field = imm ? uint32_t(Lit(r, b)) : Reg(b);
      if (imm && Lit(r, b) > 31) Unsupported(s, "armopt_GenCondCompare: unsupported situation");
      return W(s, armopt_EncodeCondCompare(Sf(o), o->opcode_ == ARMIR_OP_CCMP, Reg(o->src1()), field, imm,
                                           Cond(o), nzcv));
    }
  }
}

void MulDiv(armopt_GenState* s, const armir_Oper* o) {
  const uint32_t sf = Sf(o), rn = Reg(o->src1()), rm = Reg(o->src2()), rd = Dst(o);
  switch (o->opcode_) {
    case ARMIR_OP_MUL: return W(s, armopt_EncodeMulAdd(sf, 0, rn, rm, 31, rd));
    case ARMIR_OP_MADD: return W(s, armopt_EncodeMulAdd(sf, 0, rn, rm, Reg(o->src3()), rd));
    case ARMIR_OP_UMULH:
    case ARMIR_OP_SMULH: {
      const uint32_t u = o->opcode_ == ARMIR_OP_UMULH;
      if (sf) return W(s, armopt_EncodeMulHigh(u, rn, rm, rd));
      // The high half of a 32-bit product: the 64-bit product, shifted down.
      W(s, armopt_EncodeMulLong(u, rn, rm, rd));
      return W(s, armopt_EncodeBitfield(1, 2, 32, 63, rd, rd));
    }
    case ARMIR_OP_UMULL:
    case ARMIR_OP_SMULL: {
      const uint32_t lo = Dst(o, 0), hi = Dst(o, 1);
      W(s, armopt_EncodeMulLong(o->opcode_ == ARMIR_OP_UMULL, rn, rm, hi));
      W(s, armopt_EncodeLogicalReg(0, ARMOPT_ORR, 0, 31, hi, 0, 0, lo));
      return W(s, armopt_EncodeBitfield(1, 2, 32, 63, hi, hi));
    }
    default: return W(s, armopt_EncodeDiv(sf, o->opcode_ == ARMIR_OP_SDIV, rn, rm, rd));
  }
}

void Move(armopt_GenState* s, const armir_Region* r, const armir_Oper* o) {
  const uint32_t sf = Sf(o), rd = Dst(o);
  const armir_Opnd* a = o->src1();
  switch (o->opcode_) {
    case ARMIR_OP_MOV:
      if (IsLit(a) && (GenReturnAddressLoad(s, r, o) || GenLiteralLoad(s, r, o))) return;
      // A linked call site's move of its target into eip is its slow path's.
      if (armopt_IsLinkedCallSite(o->next_) && o->next_->prev_ == o) return;
      if (IsLit(a)) return armopt_EmitMovImm(s, sf != 0, Lit(r, a), rd);
      // A 64-bit copy the allocation gave one register on both sides changes nothing (a
      // 32-bit one clears the upper half); one with compensation code keeps its word.
      if (sf && Reg(a) == rd && !o->compCode_) return;
      return W(s, armopt_EncodeLogicalReg(sf, ARMOPT_ORR, 0, 31, Reg(a), 0, 0, rd));
    case ARMIR_OP_MVN:
      if (IsLit(a)) return armopt_EmitMovImm(s, sf != 0, sf ? ~Lit(r, a) : ~Lit(r, a) & 0xFFFFFFFFu, rd);
      return W(s, armopt_EncodeLogicalReg(sf, ARMOPT_ORR, 1, 31, Reg(a), 0, 0, rd));
    case ARMIR_OP_SXT:
    case ARMIR_OP_UXT:
      return W(s, armopt_EncodeBitfield(sf, o->opcode_ == ARMIR_OP_SXT ? 0 : 2, 0, (8u << Log2Size(o)) - 1,
                                        Reg(a), rd));
    case ARMIR_OP_CSEL: {
      const armir_Opnd* b = o->src2();
      if (IsLit(a) && IsLit(b) && Lit(r, a) == 1 && Lit(r, b) == 0)
        return W(s, armopt_EncodeCondSelect(sf, Cond(o) ^ 1, 2, 31, 31, rd));
      return W(s, armopt_EncodeCondSelect(sf, Cond(o), 0, Reg(a), Reg(b), rd));
    }
    case ARMIR_OP_EXTR:
      return W(s, armopt_EncodeExtr(sf, Reg(a), Reg(o->src2()), uint32_t(Lit(r, o->src3())) & 63, rd));
    case ARMIR_OP_REV: return W(s, armopt_EncodeOneSource(sf, ARMOPT_REV, Reg(a), rd));
    case ARMIR_OP_RBIT: return W(s, armopt_EncodeOneSource(sf, ARMOPT_RBIT, Reg(a), rd));
    case ARMIR_OP_CLZ: return W(s, armopt_EncodeOneSource(sf, ARMOPT_CLZ, Reg(a), rd));
    default:  // neg
      return W(s, armopt_EncodeAddSubReg(sf, 1, 0, 31, Reg(a), 0, 0, rd));
  }
}

}  // namespace

void armopt_GenOper(armopt_GenState* s, const armir_Region* r, armir_Oper* o) {
  switch (kArmirOpInfo[o->opcode_].group_) {
    case ARMIR_GROUP_ALU:
      switch (o->opcode_) {
        case ARMIR_OP_ADD:
          if (PostIndexLoadOf(r, o) || PreIndexLoadOf(r, o)) return;  // the load's post- or pre-index form adds
          return armopt_EncodeAddSub(s, r, o, 0, DefinesFlags(o), Dst(o));
        case ARMIR_OP_SUB: return armopt_EncodeAddSub(s, r, o, 1, DefinesFlags(o), Dst(o));
        case ARMIR_OP_OR: return armopt_EncodeLogical(s, r, o, ARMOPT_ORR, 0, Dst(o));
        case ARMIR_OP_XOR: return armopt_EncodeLogical(s, r, o, ARMOPT_EOR, 0, Dst(o));
        case ARMIR_OP_AND: return armopt_EncodeLogical(s, r, o, DefinesFlags(o) ? ARMOPT_ANDS : ARMOPT_AND, 0, Dst(o));
        default: return armopt_EncodeLogical(s, r, o, DefinesFlags(o) ? ARMOPT_ANDS : ARMOPT_AND, 1, Dst(o));
      }
    case ARMIR_GROUP_SHIFT: return Shift(s, r, o);
    case ARMIR_GROUP_BITFIELD: return Bitfield(s, r, o);
    case ARMIR_GROUP_COMPARE: return Compare(s, r, o);
    case ARMIR_GROUP_MULDIV: return MulDiv(s, o);
    case ARMIR_GROUP_MOVE: return Move(s, r, o);
    case ARMIR_GROUP_MEMORY: return GenMemory(s, r, o);
    case ARMIR_GROUP_MCTP: return armopt_EmitMacrocallAddress(s, uint32_t(Lit(r, o->src1())), Dst(o));
    case ARMIR_GROUP_GUESTFLAGS:
    case ARMIR_GROUP_PSEUDO: return;
    case ARMIR_GROUP_CONTROL: return GenControl(s, r, o);
    case ARMIR_GROUP_RTCONTEXT: return GenRuntimeContext(s, r, o);
    case ARMIR_GROUP_STRING: return GenString(s, r, o);
    case ARMIR_GROUP_MISC:
      switch (o->opcode_) {
        case ARMIR_OP_PREFETCH: return W(s, armopt_EncodePrefetch(Reg(o->src1())));
        case ARMIR_OP_BARRIER: return W(s, armopt_EncodeDmb(Lit(r, o->src1()) & 1));
        default:  // vpi: the poll load faults when the runtime wants the thread
          armopt_AddCompSite(s, o->compCode_);
          return W(s, armopt_EncodeLdStUImm(8, 1, 0, 31, 0x5000, Dst(o)));
      }
    case ARMIR_GROUP_FP: return armopt_GenFpOper(s, r, o);
    case ARMIR_GROUP_SIMD: return GenSimd(s, r, o);
    default:
      Unsupported(s, "armopt_GenOper: unsupported situation");
  }
}
