// The decode handlers of the A32 integer classes: each reads its group's fields into the
// record and rejects the register choices the architecture calls UNPREDICTABLE (op 403).
#include "dcd/dcdarm_aarch32.h"

using namespace dcdarm32;

namespace dcdarm32 {

// The encoding has no room for a shift of 32, so amount 0 stands for it with LSR and ASR, and ROR
// by 0 means RRX, a one-bit rotate through carry. LSL by 0 stays as it is and means no shift. ASR
// with a field of 0 thus ends as shift 32, and ROR with 0 as kRrx with shift 1.
void SetImmShift(dcdarm_Operand2* o, uint32_t type, uint32_t amount) {
  o->shiftKind = type;
  o->shift = amount;
  if (amount == 0 && (type == kLsr || type == kAsr)) o->shift = 32;
  if (amount == 0 && type == kRor) o->shiftKind = kRrx, o->shift = 1;
}

// Overwrites op, so a handler may set op and other fields first and still reject later; those
// other fields keep what was written. The return value equals that of Unsupported, so op alone
// tells the two apart.
int Invalid(dcdarm_DecodedInstr* d) {
  d->op = kDcdarmOpInvalid;
  return kDcdarmNotDecoded;
}

// For encodings that are unallocated or not handled, as opposed to bad register choices. Handlers
// that test for both mostly test for this first.
int Unsupported(dcdarm_DecodedInstr* d) {
  d->op = kDcdarmOpUnsupported;
  return kDcdarmNotDecoded;
}

}  // namespace dcdarm32

namespace {

// Sets nothing but op. Handlers write just the fields their instruction uses and OR bits into
// flags and flagUse, so whatever the record held before stays in the rest.
int Done(dcdarm_DecodedInstr* d, uint32_t op) {
  d->op = op;
  return kDcdarmDecoded;
}

// Operations by the data-processing opcode (bits 24..21).
constexpr uint32_t kDataOps[16] = {
    dcdarm_Op("and"), dcdarm_Op("eor"), dcdarm_Op("sub"), dcdarm_Op("rsb"),
    dcdarm_Op("add"), dcdarm_Op("adc"), dcdarm_Op("sbc"), dcdarm_Op("rsc"),
    dcdarm_Op("tst"), dcdarm_Op("teq"), dcdarm_Op("cmp"), dcdarm_Op("cmn"),
    dcdarm_Op("orr"), dcdarm_Op("mov"), dcdarm_Op("bic"), dcdarm_Op("mvn"),
};

// Register immediate shift of bits 11..5 on Rm.
void ImmShiftedRegister(dcdarm_Operand2* o, uint32_t w) {
  // Kind 1 is a register shifted by a constant, 0 an immediate and 2 a register shifted by a
  // register. The subtract field is left alone, so loads and stores can set it before calling
  // this.
  o->kind = 1;
  o->value = Rm(w);
  SetImmShift(o, F(w, 6, 5), F(w, 11, 7));
}

}  // namespace

int dcdarm_DecodeA32Clrex(dcdarm_DecodedInstr* d, uint32_t) { return Done(d, dcdarm_Op("clrex")); }

int dcdarm_DecodeA32Barrier(dcdarm_DecodedInstr* d, uint32_t w) {
  // The option field is stored even for the value of bits 5..4 that is rejected below.
  d->imm = int32_t(F(w, 3, 0));
  switch (F(w, 5, 4)) {
    case 0: return Done(d, dcdarm_Op("dsb"));
    case 1: return Done(d, dcdarm_Op("dmb"));
    case 2: return Done(d, dcdarm_Op("isb"));
    default: return Unsupported(d);
  }
}

int dcdarm_DecodeA32Udf(dcdarm_DecodedInstr* d, uint32_t w) {
  // The 16-bit immediate is split around fixed bits: 12 bits from 19..8, then 4 from 3..0. The
  // word 0xE7F001F0 has 1 and 0 there, giving 0x10.
  d->imm = int32_t(F(w, 19, 8) << 4 | F(w, 3, 0));
  d->flags |= kDcdarmFlagException;
  return Done(d, kDcdarmOpUdf);
}

// PLD, PLDW, PLI: bit 25 clear is the immediate form, set the register form.
int dcdarm_DecodeA32Preload(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rn = Rn(w);
  // Bit 23 set means add the offset. The offset itself stays an unsigned magnitude, so a reader
  // has to apply this sign.
  d->operand2.subtract = B(w, 23) ? 0 : 1;
  if (B(w, 25)) {
    ImmShiftedRegister(&d->operand2, w);
    // Rn = 15 is refused here just for PLDW (bit 24 set, bit 22 clear); PLD and PLI may use a
    // pc-relative base.
    if (Rm(w) == 15 || (!B(w, 22) && Rn(w) == 15 && B(w, 24))) return Invalid(d);
  } else {
    d->operand2.kind = 0;
    d->operand2.value = F(w, 11, 0);
  }
  // Bit 24 has to be tested first, because bit 22 tells PLD from PLDW only when bit 24 is set.
  if (!B(w, 24)) return Done(d, dcdarm_Op("pli"));
  return Done(d, B(w, 22) ? dcdarm_Op("pld") : dcdarm_Op("pldw"));
}

// B, BL (class 41) and BLX (immediate, class 17).
int dcdarm_DecodeA32Branch(dcdarm_DecodedInstr* d, uint32_t w) {
  d->flags |= kDcdarmFlagDirectBranch;
  // The offset counts words and is relative to the pc as A32 reads it, 8 bytes past the
  // instruction; that 8 is not added here. A field of 0xFFFFFE is -2, so imm becomes -8, a branch
  // to itself.
  d->imm = SignExtend(F(w, 23, 0), 24) * 4;
  // Condition 15 marks BLX, where bit 24 is no longer the link bit but a halfword offset: it adds
  // 2 so that a Thumb target need not be word aligned.
  if (F(w, 31, 28) == 15) {
    d->imm += int32_t(F(w, 24, 24) * 2);
    return Done(d, dcdarm_Op("blx"));
  }
  return Done(d, B(w, 24) ? dcdarm_Op("bl") : dcdarm_Op("b"));
}

int dcdarm_DecodeA32Multiply(dcdarm_DecodedInstr* d, uint32_t w) {
  constexpr uint32_t kOps[8] = {dcdarm_Op("mul"),   dcdarm_Op("mla"),   dcdarm_Op("umaal"),
                                dcdarm_Op("mls"),   dcdarm_Op("umull"), dcdarm_Op("umlal"),
                                dcdarm_Op("smull"), dcdarm_Op("smlal")};
  const uint32_t kind = F(w, 23, 21);
  const bool s = B(w, 20);
  d->rd = Rn(w);  // Rd, or RdHi of the long forms
  d->rn = Rm(w);
  d->r2 = Rs(w);
  // operand2 serves as a slot for the fourth register number here; its kind and shift are not set.
  d->operand2.value = Rd(w);  // Ra, or RdLo
  // UMAAL and MLS have no flag-setting form.
  if ((kind == 2 || kind == 3) && s) return Unsupported(d);
  if (s) d->flagUse |= Writes(kNZ);
  if (Rn(w) == 15 || Rm(w) == 15 || Rs(w) == 15) return Invalid(d);
  // MUL (kind 0) has no accumulator, so this field is not held to the register rules there.
  if (kind != 0 && Rd(w) == 15) return Invalid(d);
  // The long forms, UMAAL among them, write two registers, so RdHi and RdLo must differ or one
  // half of the result would be lost.
  if (kind >= 4 || kind == 2) {
    if (Rd(w) == Rn(w)) return Invalid(d);
  }
  return Done(d, kOps[kind]);
}

// SWP and the exclusive loads and stores.
int dcdarm_DecodeA32Exclusive(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t rt = Rd(w), rn = Rn(w), rm = Rm(w);
  d->rn = rn;
  // Bit 23 clear is the swap: rd receives the old memory value and r2 supplies the new one. The
  // base must differ from both.
  if (!B(w, 23)) {
    d->rd = rt;
    d->r2 = rm;
    d->groupBytes[0] = B(w, 22) ? 1 : 4;
    if (F(w, 21, 20) != 0 || F(w, 11, 8) != 0) return Unsupported(d);
    if (rt == 15 || rm == 15 || rn == 15 || rn == rt || rn == rm) return Invalid(d);
    return Done(d, B(w, 22) ? dcdarm_Op("swpb") : dcdarm_Op("swp"));
  }
  // Load-acquire and store-release share these bits; only the exclusives (bits 9..8 = 11)
  // are decoded.
  if (F(w, 9, 8) != 3) return Unsupported(d);
  const uint32_t size = F(w, 22, 21);
  // Size codes do not run in order of width: 0 is a word, 1 a doubleword, 2 a byte and 3 a
  // halfword. The load and store tables below use the same index.
  constexpr uint8_t kBytes[4] = {4, 8, 1, 2};
  d->groupBytes[0] = kBytes[size];
  if (B(w, 20)) {
    constexpr uint32_t kLoads[4] = {dcdarm_Op("ldrex"), dcdarm_Op("ldrexd"), dcdarm_Op("ldrexb"),
                                    dcdarm_Op("ldrexh")};
    d->rd = rt;
    // Filled in for each load size, but a second destination exists only for ldrexd (size 1).
    d->r2 = rt + 1;
    if (rt == 15 || rn == 15) return Invalid(d);
    // The pair must start at an even register, and r14 is out because its partner would be the pc.
    if (size == 1 && (rt % 2 != 0 || rt == 14)) return Invalid(d);
    return Done(d, kLoads[size]);
  }
  constexpr uint32_t kStores[4] = {dcdarm_Op("strex"), dcdarm_Op("strexd"), dcdarm_Op("strexb"),
                                   dcdarm_Op("strexh")};
  d->rd = rt;  // the status register
  d->r2 = rm;  // the stored register
  // The status result is written by the same instruction that reads the address and the data, so
  // it may not share a register with either.
  if (rt == 15 || rm == 15 || rn == 15 || rt == rn || rt == rm) return Invalid(d);
  // strexd also reads rm + 1, so the status register must avoid that one too; rt == rm was caught
  // above.
  if (size == 1 && (rm % 2 != 0 || rm == 14 || rt == rm + 1)) return Invalid(d);
  return Done(d, kStores[size]);
}

// LDRH, STRH, LDRSB, LDRSH, LDRD, STRD and their unprivileged forms.
int dcdarm_DecodeA32ExtraLoadStore(dcdarm_DecodedInstr* d, uint32_t w) {
  // Post-indexing (bit 24 clear) writes the base back whatever bit 21 says; in that case bit 21
  // selects the unprivileged form instead.
  const bool load = B(w, 20), pre = B(w, 24), wback = !pre || B(w, 21);
  const uint32_t kind = F(w, 6, 5);
  const uint32_t rt = Rd(w), rn = Rn(w);
  d->rd = rt;
  d->rn = rn;
  // Bit 0 is pre-indexed, bit 1 is writeback: a plain offset gives 1, pre-indexed with writeback
  // 3, post-indexed 2. dcdarm_DecodeA32LoadStore uses the same layout.
  d->groupWord = (pre ? 1u : 0u) | (wback ? 2u : 0u);
  dcdarm_Operand2& o = d->operand2;
  o.subtract = B(w, 23) ? 0 : 1;
  // Bit 22 set is the immediate form, its 8 bits split into two nibbles: 1 in bits 11..8 and 4 in
  // bits 3..0 make 0x14. In the register form the upper nibble must be zero.
  if (B(w, 22)) {
    o.kind = 0;
    o.value = F(w, 11, 8) << 4 | F(w, 3, 0);
  } else {
    o.kind = 1;
    o.value = Rm(w);
    if (F(w, 11, 8) != 0) return Unsupported(d);
  }
  // Doublewords: LDRD is L clear with bits 6..5 = 10, STRD L clear with 11.
  const bool dual = !load && kind >= 2;
  const bool unprivileged = !pre && B(w, 21);
  if (dual) {
    d->r2 = rt + 1;
    d->groupBytes[0] = 8;
    // Doublewords have no unprivileged form.
    if (unprivileged) return Unsupported(d);
    if (rt % 2 != 0 || rt == 14) return Invalid(d);
    // LDRD may not load over its own offset register. STRD just reads the pair, so the overlap is
    // allowed there.
    if (o.kind == 1 && (o.value == 15 || (kind == 2 && (o.value == rt || o.value == rt + 1))))
      return Invalid(d);
    // With writeback the base gets a new value, which would clash with a transfer register;
    // without it, the base may be one of the pair or the pc.
    if (wback && (rn == 15 || rn == rt || rn == rt + 1)) return Invalid(d);
    return Done(d, kind == 2 ? dcdarm_Op("ldrd") : dcdarm_Op("strd"));
  }
  static_assert(dcdarm_Op("ldrht") != dcdarm_Op("ldrh"));
  uint32_t op;
  if (!load) {
    d->groupBytes[0] = 2;
    op = unprivileged ? dcdarm_Op("strht") : dcdarm_Op("strh");
  } else if (kind == 1) {
    d->groupBytes[0] = 2;
    op = unprivileged ? dcdarm_Op("ldrht") : dcdarm_Op("ldrh");
  } else if (kind == 2) {
    d->groupBytes[0] = 1;
    op = unprivileged ? dcdarm_Op("ldrsbt") : dcdarm_Op("ldrsb");
  } else {
    d->groupBytes[0] = 2;
    op = unprivileged ? dcdarm_Op("ldrsht") : dcdarm_Op("ldrsh");
  }
  // None of these widths may load the pc, which is why no branch flag is set in this handler.
  if (rt == 15) return Invalid(d);
  if (o.kind == 1 && o.value == 15) return Invalid(d);
  if (wback && (rn == 15 || rn == rt)) return Invalid(d);
  // An offset register equal to the base is refused just for the unprivileged forms.
  if (unprivileged && o.kind == 1 && rn == o.value) return Invalid(d);
  return Done(d, op);
}

int dcdarm_DecodeA32Msr(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rn = Rm(w);
  // The mask holds bit 19 for the condition flags and bit 18 for the GE bits. A mask of 1
  // therefore leaves NZCV alone and adds nothing to flagUse; a mask of 0 would write nothing and
  // is rejected.
  d->imm = int32_t(F(w, 19, 18));
  if (B(w, 19)) d->flagUse |= Writes(kNZCV);
  if (F(w, 19, 18) == 0 || Rm(w) == 15) return Invalid(d);
  return Done(d, dcdarm_Op("msr_apsr"));
}

int dcdarm_DecodeA32Mrs(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rd = Rd(w);
  d->flagUse |= Reads(kNZCV);
  if (Rd(w) == 15) return Invalid(d);
  return Done(d, dcdarm_Op("mrs_apsr"));
}

int dcdarm_DecodeA32BranchExchange(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rn = Rm(w);
  d->flags |= kDcdarmFlagWritesPc;
  if (B(w, 5)) {
    if (Rm(w) == 15) return Invalid(d);
    return Done(d, dcdarm_Op("blx_mode"));
  }
  // bx lr is taken as a function return, so the return flag replaces the plain pc write rather
  // than joining it. blx lr has already left above and keeps kDcdarmFlagWritesPc.
  if (Rm(w) == 14) d->flags = (d->flags & ~kDcdarmFlagWritesPc) | kDcdarmFlagReturn;
  return Done(d, dcdarm_Op("bx"));
}

int dcdarm_DecodeA32Clz(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rd = Rd(w);
  d->rn = Rm(w);
  if (Rd(w) == 15 || Rm(w) == 15) return Invalid(d);
  return Done(d, dcdarm_Op("clz"));
}

int dcdarm_DecodeA32SaturatingAdd(dcdarm_DecodedInstr* d, uint32_t w) {
  constexpr uint32_t kOps[4] = {dcdarm_Op("qadd"), dcdarm_Op("qsub"), dcdarm_Op("qdadd"),
                                dcdarm_Op("qdsub")};
  // Fields are kept under their encoding names, not in assembly order: qsub computes Rm - Rn, so
  // the value subtracted from is in r2. The doubling forms double Rn.
  d->rd = Rd(w);
  d->rn = Rn(w);
  d->r2 = Rm(w);
  if (F(w, 11, 8) != 0) return Unsupported(d);
  if (Rd(w) == 15 || Rn(w) == 15 || Rm(w) == 15) return Invalid(d);
  return Done(d, kOps[F(w, 22, 21)]);
}

// Data processing with an immediate (class 38), a register shifted by an immediate (32) or
// a register shifted by a register (29).
int dcdarm_DecodeA32DataProcessing(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t opcode = F(w, 24, 21);
  const bool s = B(w, 20);
  const bool compare = opcode >= 8 && opcode <= 11;
  // The conditional covers the whole "opcode <= 1 || compare" test. Logical ends up true for and,
  // eor, tst, teq and opcodes 12 to 15, whose carry comes from the shifter instead of an adder.
  const bool logical = opcode <= 1 || compare ? (opcode <= 1 || opcode == 8 || opcode == 9) : opcode >= 12;
  dcdarm_Operand2& o = d->operand2;
  d->rd = Rd(w);
  d->rn = Rn(w);
  bool carryOut;
  if (B(w, 25)) {
    o.kind = 0;
    o.value = ExpandA32Imm(w);
    // An immediate with rotation 0 leaves the carry unchanged; any other rotation produces one.
    carryOut = F(w, 11, 8) != 0;
  } else if (B(w, 4)) {
    o.kind = 2;
    o.value = Rm(w);
    o.shiftKind = F(w, 6, 5);
    o.shift = Rs(w);
    // The amount sits in a register and is unknown at decode time, so a carry is assumed.
    carryOut = true;
  } else {
    ImmShiftedRegister(&o, w);
    // LSL by 0 is the one constant shift that passes the carry through.
    carryOut = !(o.shiftKind == kLsl && o.shift == 0);
  }
  // adc, sbc and rsc take the carry as an input; RRX on the next line shifts it into bit 31, even
  // for an operation that otherwise ignores it.
  if (opcode >= 5 && opcode <= 7) d->flagUse |= Reads(kC);
  if (o.kind == 1 && o.shiftKind == kRrx) d->flagUse |= Reads(kC);
  // Logical operations leave V alone and touch C only through the shifter. movs r0, r1 writes N
  // and Z; with lsl #2 it writes C as well; adds writes all four.
  if (s) d->flagUse |= Writes(logical ? uint16_t(kNZ | (carryOut ? kC : 0)) : kNZCV);
  d->op = kDataOps[opcode];
  // Compares have no destination, and mov and mvn no first operand, so those fields must be zero.
  if (compare && F(w, 15, 12) != 0) return Unsupported(d);
  if ((opcode == 13 || opcode == 15) && Rn(w) != 0) return Unsupported(d);
  if (o.kind == 2 && (Rd(w) == 15 || Rn(w) == 15 || Rm(w) == 15 || Rs(w) == 15)) return Invalid(d);
  if (!compare && Rd(w) == 15) {
    // An unshifted mov pc, lr counts as a return; any other result written to the pc is a plain pc
    // write. Compares are left out because they write no register.
    const bool fromLr = opcode == 13 && o.kind == 1 && o.value == 14 && o.shiftKind == kLsl && o.shift == 0;
    d->flags |= fromLr ? kDcdarmFlagReturn : kDcdarmFlagWritesPc;
  }
  return kDcdarmDecoded;
}

// SMLA<x><y>, SMLAW<y>, SMULW<y>, SMLAL<x><y>, SMUL<x><y>.
int dcdarm_DecodeA32HalfwordMultiply(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t kind = F(w, 22, 21), x = F(w, 5, 5), y = F(w, 6, 6);
  d->rd = Rn(w);
  d->rn = Rm(w);
  d->r2 = Rs(w);
  d->operand2.value = Rd(w);
  // Rows run bb, bt, tb, tt: x (bit 5) picks the first letter, y (bit 6) the second.
  uint32_t op;
  switch (kind) {
    // Needs the four variants numbered consecutively in the order bb, bt, tb, tt: x = 1, y = 0
    // adds 2 and gives smlatb.
    case 0: op = dcdarm_Op("smlabb") + 2 * x + y; break;
    // In this row bit 5 does not pick a half of Rm: it tells smulw from smlaw, and just y selects
    // a half.
    case 1: op = (x ? dcdarm_Op("smulwb") : dcdarm_Op("smlawb")) + y; break;
    case 2: op = dcdarm_Op("smlalbb") + 2 * x + y; break;
    default: op = dcdarm_Op("smulbb") + 2 * x + y; break;
  }
  if (Rn(w) == 15 || Rm(w) == 15 || Rs(w) == 15) return Invalid(d);
  // smul and smulw have no accumulator, so their field may hold 15.
  if (kind != 3 && !(kind == 1 && B(w, 5)) && Rd(w) == 15) return Invalid(d);
  if (kind == 2 && Rd(w) == Rn(w)) return Invalid(d);
  return Done(d, op);
}

int dcdarm_DecodeA32Pack(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rd = Rd(w);
  d->rn = Rn(w);
  d->operand2.kind = 1;
  d->operand2.value = Rm(w);
  // Bit 6 picks both the operation and its fixed shift type: pkhtb uses ASR, where 0 means 32, and
  // pkhbt uses LSL, where 0 means no shift.
  d->operand2.shiftKind = B(w, 6) ? kAsr : kLsl;
  d->operand2.shift = F(w, 11, 7);
  if (B(w, 6) && d->operand2.shift == 0) d->operand2.shift = 32;
  if (Rd(w) == 15 || Rn(w) == 15 || Rm(w) == 15) return Invalid(d);
  return Done(d, B(w, 6) ? dcdarm_Op("pkhtb") : dcdarm_Op("pkhbt"));
}

int dcdarm_DecodeA32Sel(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rd = Rd(w);
  d->rn = Rn(w);
  d->r2 = Rm(w);
  if (Rd(w) == 15 || Rn(w) == 15 || Rm(w) == 15) return Invalid(d);
  return Done(d, dcdarm_Op("sel"));
}

int dcdarm_DecodeA32MoveWide(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rd = Rd(w);
  // The upper 4 bits lie apart from the lower 12: 1 and 0x234 combine to 0x1234. movt keeps the
  // same unshifted value, so a reader has to place it in the top half.
  d->imm = int32_t(F(w, 19, 16) << 12 | F(w, 11, 0));
  if (Rd(w) == 15) return Invalid(d);
  return Done(d, B(w, 22) ? dcdarm_Op("movt") : dcdarm_Op("movw"));
}

int dcdarm_DecodeA32Hint(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t hint = F(w, 2, 0);
  if (hint > 4) return Unsupported(d);
  // Adds the hint number to nop, so the five hints must be numbered in encoding order; the
  // assertion below ties down the last one.
  return Done(d, dcdarm_Op("nop") + hint);
}
static_assert(dcdarm_Op("sev") == dcdarm_Op("nop") + 4);

// LDR, STR, LDRB, STRB and the unprivileged forms, immediate (class 40) or register (39).
int dcdarm_DecodeA32LoadStore(dcdarm_DecodedInstr* d, uint32_t w) {
  const bool load = B(w, 20), byte = B(w, 22), pre = B(w, 24), wback = !pre || B(w, 21);
  const bool unprivileged = !pre && B(w, 21);
  const uint32_t rt = Rd(w), rn = Rn(w);
  d->rd = rt;
  d->rn = rn;
  d->groupWord = (pre ? 1u : 0u) | (wback ? 2u : 0u);
  d->groupBytes[0] = byte ? 1 : 4;
  dcdarm_Operand2& o = d->operand2;
  o.subtract = B(w, 23) ? 0 : 1;
  // Bit 25 set selects the register form here, the opposite sense to data processing, where it
  // marks an immediate.
  if (B(w, 25)) {
    ImmShiftedRegister(&o, w);
  } else {
    o.kind = 0;
    o.value = F(w, 11, 0);
  }
  static constexpr uint32_t kOps[2][2][2] = {
      {{dcdarm_Op("str"), dcdarm_Op("strt")}, {dcdarm_Op("strb"), dcdarm_Op("strbt")}},
      {{dcdarm_Op("ldr"), dcdarm_Op("ldrt")}, {dcdarm_Op("ldrb"), dcdarm_Op("ldrbt")}}};
  d->op = kOps[load][byte][unprivileged];
  // Set before the checks below, so a rejected record can still carry this flag.
  if (load && rt == 15) d->flags |= kDcdarmFlagWritesPc;
  if (o.kind == 1 && o.value == 15) return Invalid(d);
  // A word load or store may use the pc as rt, a byte transfer may not.
  if (byte && rt == 15) return Invalid(d);
  if (wback && (rn == 15 || rn == rt)) return Invalid(d);
  if (unprivileged && (rt == 15 || (o.kind == 1 && o.value == rn))) return Invalid(d);
  return kDcdarmDecoded;
}

int dcdarm_DecodeA32Parallel(dcdarm_DecodedInstr* d, uint32_t w) {
  // Prefixes by bits 22..20 (0 and 4 are not allocated), operations by bits 7..5.
  constexpr int kPrefix[8] = {-1, 0, 1, 2, -1, 3, 4, 5};
  constexpr int kOp[8] = {0, 1, 2, 3, 4, -1, -1, 5};
  d->rd = Rd(w);
  d->rn = Rn(w);
  d->r2 = Rm(w);
  const int prefix = kPrefix[F(w, 22, 20)], op = kOp[F(w, 7, 5)];
  if (prefix < 0 || op < 0 || F(w, 11, 8) != 15) return Unsupported(d);
  if (Rd(w) == 15 || Rn(w) == 15 || Rm(w) == 15) return Invalid(d);
  // Relies on six prefixes of six operations numbered in one run. Prefix 5 and operation 5 give 5
  // * 6 + 5 = 35, which is uhsub8, as asserted below.
  return Done(d, dcdarm_Op("sadd16") + uint32_t(prefix * 6 + op));
}
static_assert(dcdarm_Op("uhsub8") == dcdarm_Op("sadd16") + 35);

int dcdarm_DecodeA32Reverse(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rd = Rd(w);
  d->rn = Rm(w);
  uint32_t op;
  if (B(w, 22)) op = B(w, 7) ? dcdarm_Op("revsh") : dcdarm_Op("rbit");
  else op = B(w, 7) ? dcdarm_Op("rev16") : dcdarm_Op("rev");
  if (Rd(w) == 15 || Rm(w) == 15) return Invalid(d);
  return Done(d, op);
}

int dcdarm_DecodeA32Saturate16(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rd = Rd(w);
  d->rn = Rm(w);
  // Signed saturation encodes its width minus one, unsigned encodes it directly: a field of 15
  // means 16 for ssat16 and 15 for usat16.
  d->imm = int32_t(F(w, 19, 16)) + (B(w, 22) ? 0 : 1);
  if (Rd(w) == 15 || Rm(w) == 15) return Invalid(d);
  return Done(d, B(w, 22) ? dcdarm_Op("usat16") : dcdarm_Op("ssat16"));
}

int dcdarm_DecodeA32Saturate(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rd = Rd(w);
  d->rn = Rm(w);
  // Same bias as in the 16-bit form, giving 1 to 32 for ssat and 0 to 31 for usat.
  d->imm = int32_t(F(w, 20, 16)) + (B(w, 22) ? 0 : 1);
  d->operand2.kind = 1;
  d->operand2.value = Rm(w);
  d->operand2.shiftKind = B(w, 6) ? kAsr : kLsl;
  d->operand2.shift = F(w, 11, 7);
  if (B(w, 6) && d->operand2.shift == 0) d->operand2.shift = 32;
  if (Rd(w) == 15 || Rm(w) == 15) return Invalid(d);
  return Done(d, B(w, 22) ? dcdarm_Op("usat") : dcdarm_Op("ssat"));
}

int dcdarm_DecodeA32Extend(dcdarm_DecodedInstr* d, uint32_t w) {
  // By bits 22..20; 1 and 5 are not allocated. Rn = 15 is the form without the addition.
  constexpr int kBase[8] = {0, -1, 1, 2, 3, -1, 4, 5};
  const int base = kBase[F(w, 22, 20)];
  d->rd = Rd(w);
  d->rn = Rn(w);
  d->r2 = Rm(w);
  d->operand2.kind = 1;
  d->operand2.value = Rm(w);
  d->operand2.shiftKind = kRor;
  // The rotation is counted in bytes, so the result is 0, 8, 16 or 24.
  d->operand2.shift = F(w, 11, 10) * 8;
  if (base < 0) return Unsupported(d);
  if (Rd(w) == 15 || Rm(w) == 15) return Invalid(d);
  // The six plain forms come first and the six adding ones follow in the same order. Bits 22..20 =
  // 7 with Rn = 1 give 5 + 6 = 11, uxtah.
  return Done(d, dcdarm_Op("sxtb16") + uint32_t(base) + (Rn(w) == 15 ? 0 : 6));
}
static_assert(dcdarm_Op("uxtah") == dcdarm_Op("sxtb16") + 11);

// SMLAD, SMLSD, SMUAD, SMUSD, SMLALD, SMLSLD, SMMLA, SMMLS, SMMUL, SDIV, UDIV.
int dcdarm_DecodeA32SignedMultiply(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t op1 = F(w, 22, 20), op2 = F(w, 7, 6);
  const uint32_t ra = Rd(w);
  d->rd = Rn(w);
  d->rn = Rm(w);
  d->r2 = Rs(w);
  d->operand2.value = ra;
  d->imm = B(w, 5) ? 1 : 0;  // the x or r suffix
  uint32_t op;
  bool accumulateField = true;
  if (op1 == 0 && op2 <= 1) {
    // Ra = 15 does not mean the pc here but the form without accumulation; smmul is told from
    // smmla the same way.
    op = ra == 15 ? (op2 == 0 ? dcdarm_Op("smuad") : dcdarm_Op("smusd"))
                  : (op2 == 0 ? dcdarm_Op("smlad") : dcdarm_Op("smlsd"));
  } else if ((op1 == 1 || op1 == 3) && F(w, 7, 5) == 0) {
    op = op1 == 1 ? dcdarm_Op("sdiv") : dcdarm_Op("udiv");
    accumulateField = false;
    // Division has no accumulator, and its field must be all ones.
    if (ra != 15) return Unsupported(d);
  } else if (op1 == 4 && op2 <= 1) {
    op = op2 == 0 ? dcdarm_Op("smlald") : dcdarm_Op("smlsld");
    // For the long forms this field is RdLo, so it must be a real register other than RdHi.
    if (ra == 15 || ra == Rn(w)) return Invalid(d);
  } else if (op1 == 5 && (op2 == 0 || op2 == 3)) {
    op = op2 == 3 ? dcdarm_Op("smmls") : ra == 15 ? dcdarm_Op("smmul") : dcdarm_Op("smmla");
    if (op2 == 3 && ra == 15) return Invalid(d);
  } else {
    return Unsupported(d);
  }
  (void)accumulateField;
  d->op = op;
  // Checked once the operation is known, so an unallocated combination is reported as unsupported
  // even when it names the pc.
  if (Rn(w) == 15 || Rm(w) == 15 || Rs(w) == 15) return Invalid(d);
  return kDcdarmDecoded;
}

int dcdarm_DecodeA32Usad(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rd = Rn(w);
  d->rn = Rm(w);
  d->r2 = Rs(w);
  d->operand2.value = Rd(w);
  if (Rn(w) == 15 || Rm(w) == 15 || Rs(w) == 15) return Invalid(d);
  // As with smuad, 15 in the accumulator field selects the form that adds nothing.
  return Done(d, Rd(w) == 15 ? dcdarm_Op("usad8") : dcdarm_Op("usada8"));
}

int dcdarm_DecodeA32BitfieldExtract(dcdarm_DecodedInstr* d, uint32_t w) {
  // The field holds the width minus one: lsb 8 with a field of 7 extracts 8 bits, 15..8. lsb 28
  // with width 8 would reach past bit 31 and is rejected below.
  const uint32_t lsb = F(w, 11, 7), width = F(w, 20, 16) + 1;
  d->rd = Rd(w);
  d->rn = Rm(w);
  d->operand2.value = lsb;
  d->operand2.shift = width;
  if (Rd(w) == 15 || Rm(w) == 15 || lsb + width > 32) return Invalid(d);
  return Done(d, B(w, 22) ? dcdarm_Op("ubfx") : dcdarm_Op("sbfx"));
}

int dcdarm_DecodeA32BitfieldInsert(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t lsb = F(w, 11, 7), msb = F(w, 20, 16);
  d->rd = Rd(w);
  d->rn = Rm(w);
  d->operand2.value = lsb;
  // The encoding gives the top bit, not the width: msb 15 and lsb 8 make 8. If msb is below lsb
  // this can wrap or be 0, which the check below rejects.
  d->operand2.shift = msb + 1 - lsb;
  // Rm = 15 means clear the field, so it is not an error here as it is for the extracts.
  d->op = Rm(w) == 15 ? dcdarm_Op("bfc") : dcdarm_Op("bfi");
  if (Rd(w) == 15 || msb < lsb) return Invalid(d);
  return kDcdarmDecoded;
}

// LDM, STM in their four modes; bit 22 (user registers, exception return) is not decoded.
int dcdarm_DecodeA32BlockTransfer(dcdarm_DecodedInstr* d, uint32_t w) {
  constexpr uint32_t kLoads[4] = {dcdarm_Op("ldmda"), dcdarm_Op("ldmia"), dcdarm_Op("ldmdb"),
                                  dcdarm_Op("ldmib")};
  constexpr uint32_t kStores[4] = {dcdarm_Op("stmda"), dcdarm_Op("stmia"), dcdarm_Op("stmdb"),
                                   dcdarm_Op("stmib")};
  const bool load = B(w, 20), wback = B(w, 21);
  const uint32_t list = F(w, 15, 0), rn = Rn(w);
  d->rn = rn;
  d->groupWord = list;
  // The number of registers moved: a list of 0x8010, r4 and the pc, gives 2.
  d->imm = __builtin_popcount(list);
  // Bits 24..23 are the before and up bits, so the tables run da, ia, db, ib.
  d->op = load ? kLoads[F(w, 24, 23)] : kStores[F(w, 24, 23)];
  if (B(w, 22)) return Unsupported(d);
  if (load && B(w, 15)) d->flags |= kDcdarmFlagWritesPc;
  if (rn == 15 || list == 0) return Invalid(d);
  // The loaded value and the updated address would compete for the base register. A store with the
  // base in its list is accepted.
  if (wback && load && B(w, int(rn))) return Invalid(d);
  return kDcdarmDecoded;
}

// MCR, MRC and their unconditional forms.
int dcdarm_DecodeA32Coprocessor(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rd = Rd(w);
  // This is the coprocessor register field CRn, not a core register. The coprocessor number, both
  // opcodes and CRm are not kept in the record.
  d->rn = Rn(w);
  return Done(d, B(w, 20) ? dcdarm_Op("mrc") : dcdarm_Op("mcr"));
}

int dcdarm_DecodeA32Svc(dcdarm_DecodedInstr* d, uint32_t w) {
  d->imm = int32_t(F(w, 23, 0));
  d->flags |= kDcdarmFlagException;
  return Done(d, dcdarm_Op("svc"));
}
