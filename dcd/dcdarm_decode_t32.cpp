// The decode handlers of the 32-bit Thumb integer classes. The word holds the first halfword
// in bits 31..16; the condition comes from the IT context (set by the decoder before the
// handler runs). Register choices the architecture calls UNPREDICTABLE give op 403; SP is
// as restricted as PC in most positions of these encodings.
#include "dcd/dcdarm_aarch32.h"

using namespace dcdarm32;

namespace {

// The field also serves as Ra in the multiplies and as the low result register in the long ones.
constexpr uint32_t Rt(uint32_t w) { return F(w, 15, 12); }
// In LDRD, STRD and the exclusive pair this field names the second data register, and in STREX the
// status register.
constexpr uint32_t Rd32(uint32_t w) { return F(w, 11, 8); }
// Where just one of the two numbers is forbidden, or 15 selects another form, handlers compare
// directly instead of calling this.
constexpr bool Bad(uint32_t r) { return r == 13 || r == 15; }

const dcdarm_DecodingContext* Context(const dcdarm_DecodedInstr* d) {
  if (d->context_p_ == nullptr) {
    zor_Error("../dcd/dcdarm_iface", 168,
              "ZOR: assertion \"context_p_ != QLIBC_NULL\" failed.\nDecoding context is NULL.\n");
  }
  return d->context_p_;
}
bool InItBlock(const dcdarm_DecodedInstr* d) { return Context(d)->active_ != 0; }
// True just where a PC-changing instruction is forbidden: with slots_ 2 it holds for slot_ 0 but
// not for slot_ 1, and it is false outside a block.
bool InsideItNotLast(const dcdarm_DecodedInstr* d) {
  const dcdarm_DecodingContext* c = Context(d);
  return c->active_ != 0 && c->slot_ + 1 != c->slots_;
}

int Done(dcdarm_DecodedInstr* d, uint32_t op) {
  d->op = op;
  return kDcdarmDecoded;
}

// The shift of imm3:imm2 and type (bits 5..4) on Rm.
void ShiftedRegister(dcdarm_Operand2* o, uint32_t w) {
  o->kind = 1;
  o->value = Rm(w);
  // The amount is split across the word: imm3 of 3 and imm2 of 1 give 13. The resulting shiftKind
  // may be kRrx, which the data-processing handler tests afterwards.
  SetImmShift(o, F(w, 5, 4), F(w, 14, 12) << 2 | F(w, 7, 6));
}

}  // namespace

int dcdarm_DecodeT32TableBranch(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rn = Rn(w);
  d->r2 = Rm(w);
  d->flags |= kDcdarmFlagWritesPc;
  d->op = B(w, 4) ? dcdarm_Op("tbh") : dcdarm_Op("tbb");
  // The PC is allowed as the base, for a table that directly follows the instruction, so Rn is
  // compared with 13 alone.
  if (Rn(w) == 13 || Bad(Rm(w)) || InsideItNotLast(d)) return Invalid(d);
  return kDcdarmDecoded;
}

// LDREXB, LDREXH, LDREXD, STREXB, STREXH, STREXD (bits 5..4: 00 byte, 01 halfword, 11 pair).
int dcdarm_DecodeT32ExclusiveSized(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t size = F(w, 5, 4), rt = Rt(w), rt2 = Rd32(w), rn = Rn(w);
  d->rn = rn;
  // The fields change roles with bit 20: a load puts its data register in rd, while a store puts
  // the status result there and its data register in r2.
  d->rd = B(w, 20) ? rt : Rm(w);
  d->r2 = B(w, 20) ? rt2 : rt;
  // Leaves before the tables are indexed, so their entries of 0 at index 2 are never used.
  if (size == 2) return Unsupported(d);
  constexpr uint8_t kBytes[4] = {1, 2, 0, 8};
  d->groupBytes[0] = kBytes[size];
  if (B(w, 20)) {
    constexpr uint32_t kLoads[4] = {dcdarm_Op("ldrexb"), dcdarm_Op("ldrexh"), 0, dcdarm_Op("ldrexd")};
    d->op = kLoads[size];
    // Register fields a form does not use must read 15. Any other value is a different encoding,
    // so this is unsupported and not an invalid register choice.
    if (size != 3 && (rt2 != 15 || Rm(w) != 15)) return Unsupported(d);
    if (size == 3 && Rm(w) != 15) return Unsupported(d);
    // A pair load into the same register twice has no defined result, hence the extra test for
    // size 3.
    if (Bad(rt) || rn == 15 || (size == 3 && (Bad(rt2) || rt2 == rt))) return Invalid(d);
    return kDcdarmDecoded;
  }
  constexpr uint32_t kStores[4] = {dcdarm_Op("strexb"), dcdarm_Op("strexh"), 0, dcdarm_Op("strexd")};
  const uint32_t status = Rm(w);
  d->op = kStores[size];
  if (size != 3 && rt2 != 15) return Unsupported(d);
  // The status register is written by the same instruction that reads the base and the data, so it
  // must differ from both.
  if (Bad(status) || Bad(rt) || rn == 15 || status == rn || status == rt) return Invalid(d);
  if (size == 3 && (Bad(rt2) || status == rt2)) return Invalid(d);
  return kDcdarmDecoded;
}

int dcdarm_DecodeT32Exclusive(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t rt = Rt(w), rn = Rn(w);
  d->rn = rn;
  // Only the word form has an offset, 0 to 1020 in steps of 4; it is kept in imm, not in operand2.
  d->imm = int32_t(F(w, 7, 0) * 4);
  d->groupBytes[0] = 4;
  if (B(w, 20)) {
    d->rd = rt;
    d->op = dcdarm_Op("ldrex");
    if (Rd32(w) != 15) return Unsupported(d);
    if (Bad(rt) || rn == 15) return Invalid(d);
    return kDcdarmDecoded;
  }
  // The status register sits in bits 11..8 here but in the Rm field of the sized forms, so the two
  // handlers cannot share this extraction.
  const uint32_t status = Rd32(w);
  d->rd = status;
  d->r2 = rt;
  d->op = dcdarm_Op("strex");
  if (Bad(status) || Bad(rt) || rn == 15 || status == rn || status == rt) return Invalid(d);
  return kDcdarmDecoded;
}

// LDRD, STRD (immediate); with neither pre-indexing nor write-back the bits are the
// load-acquire, store-release and exclusive group, not decoded here.
int dcdarm_DecodeT32Dual(dcdarm_DecodedInstr* d, uint32_t w) {
  const bool load = B(w, 20), pre = B(w, 24), wback = B(w, 21);
  const uint32_t rt = Rt(w), rt2 = Rd32(w), rn = Rn(w);
  d->rd = rt;
  d->r2 = rt2;
  d->rn = rn;
  // Bit 0 is pre-indexing and bit 1 write-back, so 1 is a plain offset, 2 post-indexed and 3
  // pre-indexed with write-back. A field of 2 with bit 23 clear and both bits set reads as [rn,
  // #-8]!.
  d->groupWord = (pre ? 1u : 0u) | (wback ? 2u : 0u);
  d->groupBytes[0] = 8;
  d->operand2.kind = 0;
  d->operand2.value = F(w, 7, 0) * 4;
  d->operand2.subtract = B(w, 23) ? 0 : 1;
  if (!pre && !wback) return Unsupported(d);
  d->op = load ? dcdarm_Op("ldrd") : dcdarm_Op("strd");
  // Write-back would collide with a data register that is also the base, and the PC cannot be
  // written back at all.
  if (wback && (rn == 15 || rn == rt || rn == rt2)) return Invalid(d);
  // A PC base without write-back passes for loads, as the literal form, but not for stores.
  if (Bad(rt) || Bad(rt2) || (load && rt == rt2) || (!load && rn == 15)) return Invalid(d);
  return kDcdarmDecoded;
}

// LDM, STM increment after (class 101) and decrement before (102).
int dcdarm_DecodeT32Multiple(dcdarm_DecodedInstr* d, uint32_t w) {
  const bool load = B(w, 20), wback = B(w, 21), before = B(w, 24);
  const uint32_t list = F(w, 15, 0), rn = Rn(w);
  d->rn = rn;
  d->groupWord = list;
  d->imm = __builtin_popcount(list);
  if (load) d->op = before ? dcdarm_Op("ldmdb") : dcdarm_Op("ldmia");
  else d->op = before ? dcdarm_Op("stmdb") : dcdarm_Op("stmia");
  if (load && B(w, 15)) d->flags |= kDcdarmFlagWritesPc;
  // At least two registers are required, unlike the 16-bit form, which accepts one. SP, bit 13,
  // may not be in the list.
  if (rn == 15 || __builtin_popcount(list) < 2 || B(w, 13)) return Invalid(d);
  // The list fills bits 15..0 of the word, so the base's register number is also its bit position.
  // The PC has been ruled out as a base above.
  if (wback && B(w, int(rn))) return Invalid(d);
  // Loading both LR and PC is rejected, and loading the PC alone is a branch that must end its IT
  // block.
  if (load && B(w, 15) && (B(w, 14) || InsideItNotLast(d))) return Invalid(d);
  if (!load && B(w, 15)) return Invalid(d);
  return kDcdarmDecoded;
}

int dcdarm_DecodeT32Pack(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rd = Rd32(w);
  d->rn = Rn(w);
  d->operand2.kind = 1;
  d->operand2.value = Rm(w);
  d->operand2.shiftKind = B(w, 5) ? kAsr : kLsl;
  d->operand2.shift = F(w, 14, 12) << 2 | F(w, 7, 6);
  // An arithmetic shift by 0 encodes a shift by 32, while a left shift by 0 is no shift.
  if (B(w, 5) && d->operand2.shift == 0) d->operand2.shift = 32;
  if (B(w, 20) || B(w, 4)) return Unsupported(d);
  if (Bad(Rd32(w)) || Bad(Rn(w)) || Bad(Rm(w))) return Invalid(d);
  return Done(d, B(w, 5) ? dcdarm_Op("pkhtb") : dcdarm_Op("pkhbt"));
}

// Data processing with a shifted register (class 104) or a modified immediate (122): by
// bits 24..21; Rd = PC with S names the compares, Rn = PC the moves.
int dcdarm_DecodeT32DataProcessing(dcdarm_DecodedInstr* d, uint32_t w) {
  // Signed so that -1 can mark unallocated opcodes; the value is tested before it is converted to
  // an op.
  constexpr int32_t kOps[16] = {
      dcdarm_Op("and"), dcdarm_Op("bic"), dcdarm_Op("orr"), dcdarm_Op("orn"), dcdarm_Op("eor"), -1, -1, -1,
      dcdarm_Op("add"), -1, dcdarm_Op("adc"), dcdarm_Op("sbc"), -1, dcdarm_Op("sub"), dcdarm_Op("rsb"), -1};
  const uint32_t opcode = F(w, 24, 21), rd = Rd32(w), rn = Rn(w);
  const bool s = B(w, 20), immediate = !B(w, 25);
  dcdarm_Operand2& o = d->operand2;
  d->rd = rd;
  d->rn = rn;
  bool carryOut;
  if (immediate) {
    o.kind = 0;
    o.value = ExpandThumbImm(w);
    // With both bits clear the byte is repeated in a fixed pattern instead of rotated, and C keeps
    // its value.
    carryOut = B(w, 26) || B(w, 14);  // a rotated constant sets C
  } else {
    ShiftedRegister(&o, w);
    // A left shift by 0 moves nothing out, so C is unchanged.
    carryOut = !(o.shiftKind == kLsl && o.shift == 0);
  }
  if (kOps[opcode] < 0) return Unsupported(d);
  uint32_t op = uint32_t(kOps[opcode]);
  const bool logical = opcode <= 4;
  // S is required: with S clear, a PC destination is not a compare and ends as an invalid register
  // choice at the bottom.
  const bool compare = rd == 15 && s && (opcode == 0 || opcode == 4 || opcode == 8 || opcode == 13);
  const bool move = rn == 15 && (opcode == 2 || opcode == 3);
  if (compare) {
    constexpr uint32_t kCompares[16] = {dcdarm_Op("tst"), 0, 0, 0, dcdarm_Op("teq"), 0, 0, 0,
                                        dcdarm_Op("cmn"), 0, 0, 0, 0, dcdarm_Op("cmp"), 0, 0};
    op = kCompares[opcode];
  } else if (move) {
    op = opcode == 2 ? dcdarm_Op("mov") : dcdarm_Op("mvn");
  }
  d->op = op;
  if (opcode == 10 || opcode == 11) d->flagUse |= Reads(kC);
  // RRX shifts the old carry into the top bit, so it depends on C even for an operation that
  // otherwise ignores the flags.
  if (o.kind == 1 && o.shiftKind == kRrx) d->flagUse |= Reads(kC);
  // The encoding carries its own S bit, so the IT state is not consulted as it is for the 16-bit
  // forms. Logical operations list C just when the operand produces a carry.
  if (s) d->flagUse |= Writes(logical ? uint16_t(kNZ | (carryOut ? kC : 0)) : kNZCV);
  // In the immediate form value is a constant, and 13 or 15 there must not be mistaken for SP or
  // PC.
  const bool m = !immediate && Bad(o.value);
  if (compare) {
    if (rn == 15 || m) return Invalid(d);
    // TST and TEQ refuse SP as first operand, while CMP and CMN accept it.
    if (opcode <= 4 && rn == 13) return Invalid(d);
    return kDcdarmDecoded;
  }
  if (move) {
    const bool plainMove = !immediate && opcode == 2 && !s && o.shiftKind == kLsl && o.shift == 0;
    if (plainMove) {
      // An unshifted move without S may have SP on one side but not on both. With a shift, S or a
      // constant, the stricter test below applies.
      if (rd == 15 || o.value == 15 || (rd == 13 && o.value == 13)) return Invalid(d);
      return kDcdarmDecoded;
    }
    if (Bad(rd) || m) return Invalid(d);
    return kDcdarmDecoded;
  }
  if ((opcode == 8 || opcode == 13) && rn == 13) {
    // ADD, SUB with SP as the first source may write SP.
    if (rd == 15 || m) return Invalid(d);
    return kDcdarmDecoded;
  }
  // An add or sub that writes SP from another register ends here, because the exception above
  // needs SP as the source.
  if (Bad(rd) || Bad(rn) || m) return Invalid(d);
  return kDcdarmDecoded;
}

// Parallel addition and subtraction: the operation by bits 22..20, the prefix by bits 6..4.
int dcdarm_DecodeT32Parallel(dcdarm_DecodedInstr* d, uint32_t w) {
  // Maps the encoding to the op order within a prefix: add16, asx, sax, sub16, add8, sub8.
  constexpr int kOp[8] = {4, 0, 1, -1, 5, 3, 2, -1};
  constexpr int kPrefix[8] = {0, 1, 2, -1, 3, 4, 5, -1};
  d->rd = Rd32(w);
  d->rn = Rn(w);
  d->r2 = Rm(w);
  const int op = kOp[F(w, 22, 20)], prefix = kPrefix[F(w, 6, 4)];
  if (op < 0 || prefix < 0) return Unsupported(d);
  // Each prefix owns six consecutive ops. Bits 22..20 of 4 give op 5 and bits 6..4 of 5 give
  // prefix 4, so the result is sadd16 plus 29.
  d->op = dcdarm_Op("sadd16") + uint32_t(prefix * 6 + op);
  if (Bad(Rd32(w)) || Bad(Rn(w)) || Bad(Rm(w))) return Invalid(d);
  return kDcdarmDecoded;
}

// QADD, QDADD, QSUB, QDSUB (bits 5..4), REV, REV16, RBIT, REVSH, SEL, CLZ.
int dcdarm_DecodeT32Misc(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t rd = Rd32(w), rn = Rn(w), rm = Rm(w);
  d->rd = rd;
  d->rn = rn;
  d->r2 = rm;
  switch (F(w, 21, 20)) {
    case 0: {
      constexpr uint32_t kOps[4] = {dcdarm_Op("qadd"), dcdarm_Op("qdadd"), dcdarm_Op("qsub"), dcdarm_Op("qdsub")};
      d->op = kOps[F(w, 5, 4)];
      break;
    }
    case 1: {
      constexpr uint32_t kOps[4] = {dcdarm_Op("rev"), dcdarm_Op("rev16"), dcdarm_Op("rbit"), dcdarm_Op("revsh")};
      d->op = kOps[F(w, 5, 4)];
      // The source register is encoded twice, in Rn and Rm, and the copies must agree; a mismatch
      // is invalid.
      d->rn = rm;
      if (rn != rm) return Invalid(d);
      break;
    }
    case 2:
      d->op = dcdarm_Op("sel");
      break;
    default:
      d->op = dcdarm_Op("clz");
      d->rn = rm;
      if (rn != rm) return Invalid(d);
      break;
  }
  if (Bad(rd) || Bad(rn) || Bad(rm)) return Invalid(d);
  return kDcdarmDecoded;
}

int dcdarm_DecodeT32Extend(dcdarm_DecodedInstr* d, uint32_t w) {
  // By bits 22..20: SXTH, UXTH, SXTB16, UXTB16, SXTB, UXTB; Rn = PC is the form without
  // the addition.
  constexpr int kBase[8] = {2, 5, 0, 3, 1, 4, -1, -1};
  const int base = kBase[F(w, 22, 20)];
  d->rd = Rd32(w);
  d->rn = Rn(w);
  d->r2 = Rm(w);
  d->operand2.kind = 1;
  d->operand2.value = Rm(w);
  d->operand2.shiftKind = kRor;
  // The rotation is in whole bytes: 0, 8, 16 or 24 bits.
  d->operand2.shift = F(w, 5, 4) * 8;
  if (base < 0) return Unsupported(d);
  // The six adding forms follow the six plain ones. Bits 22..20 of 5 give base 4, so uxtb is
  // sxtb16 plus 4 and its adding form is plus 10.
  d->op = dcdarm_Op("sxtb16") + uint32_t(base) + (Rn(w) == 15 ? 0 : 6);
  // Rn is compared with 13 alone, because 15 has already selected the form without addition.
  if (Bad(Rd32(w)) || Rn(w) == 13 || Bad(Rm(w))) return Invalid(d);
  return kDcdarmDecoded;
}

// LSL, LSR, ASR, ROR by a register: a move of Rn shifted by Rm.
int dcdarm_DecodeT32ShiftRegister(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rd = Rd32(w);
  d->rn = Rn(w);
  d->operand2.kind = 2;
  d->operand2.value = Rn(w);
  // The two bits are stored unchanged, so the shift kind constants must keep the encoding's
  // numbering.
  d->operand2.shiftKind = F(w, 22, 21);
  // With kind 2 this is a register number, as in the 16-bit shifts by register.
  d->operand2.shift = Rm(w);
  if (B(w, 20)) d->flagUse |= Writes(uint16_t(kNZ | kC));
  d->op = dcdarm_Op("mov");
  if (Bad(Rd32(w)) || Bad(Rn(w)) || Bad(Rm(w))) return Invalid(d);
  return kDcdarmDecoded;
}

// MUL, MLA, MLS, SMLA<x><y>, SMUL<x><y>, SMLAD, SMUAD, SMLAW<y>, SMULW<y>, SMLSD, SMUSD,
// SMMLA, SMMUL, SMMLS, USAD8, USADA8: by bits 22..20 and 5..4; Ra = PC drops the addition.
int dcdarm_DecodeT32Multiply(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t op1 = F(w, 22, 20), op2 = F(w, 5, 4), ra = Rt(w);
  const bool acc = ra != 15;
  d->rd = Rd32(w);
  d->rn = Rn(w);
  d->r2 = Rm(w);
  // Holds the Ra number even when it is 15, in which case the chosen op has no accumulator.
  d->operand2.value = ra;
  d->imm = B(w, 4) ? 1 : 0;  // the x or r suffix
  uint32_t op;
  switch (op1) {
    case 0:
      if (op2 == 0) op = acc ? dcdarm_Op("mla") : dcdarm_Op("mul");
      else if (op2 == 1) op = dcdarm_Op("mls");
      else return Unsupported(d);
      // MLS has no form without the accumulator, so a PC there is invalid instead of selecting
      // another op.
      if (op2 == 1 && !acc) return Invalid(d);
      break;
    case 1:
      // op2 picks the halfwords of the two factors: 0 is bb, 1 bt, 2 tb and 3 tt, so the ops must
      // be consecutive in that order.
      op = (acc ? dcdarm_Op("smlabb") : dcdarm_Op("smulbb")) + op2;
      break;
    case 2:
      if (op2 > 1) return Unsupported(d);
      // Both values of op2 share one op here; the exchange variant is told apart by imm alone.
      op = acc ? dcdarm_Op("smlad") : dcdarm_Op("smuad");
      break;
    case 3:
      if (op2 > 1) return Unsupported(d);
      op = (acc ? dcdarm_Op("smlawb") : dcdarm_Op("smulwb")) + op2;
      break;
    case 4:
      if (op2 > 1) return Unsupported(d);
      op = acc ? dcdarm_Op("smlsd") : dcdarm_Op("smusd");
      break;
    case 5:
      if (op2 > 1) return Unsupported(d);
      op = acc ? dcdarm_Op("smmla") : dcdarm_Op("smmul");
      break;
    case 6:
      if (op2 > 1) return Unsupported(d);
      op = dcdarm_Op("smmls");
      if (!acc) return Invalid(d);
      break;
    default:
      if (op2 != 0) return Unsupported(d);
      op = acc ? dcdarm_Op("usada8") : dcdarm_Op("usad8");
      break;
  }
  d->op = op;
  // Ra of 15 has been dealt with in the switch, so 13 is what remains to be refused.
  if (Bad(Rd32(w)) || Bad(Rn(w)) || Bad(Rm(w)) || ra == 13) return Invalid(d);
  return kDcdarmDecoded;
}
// Pins the ends of the runs that the op2 additions rely on; the order of the ops in between is not
// checked.
static_assert(dcdarm_Op("smultt") == dcdarm_Op("smulbb") + 3 && dcdarm_Op("smlatt") == dcdarm_Op("smlabb") + 3);
static_assert(dcdarm_Op("smulwt") == dcdarm_Op("smulwb") + 1 && dcdarm_Op("smlawt") == dcdarm_Op("smlawb") + 1);

// SMULL, UMULL, SMLAL, UMLAL, UMAAL (class 115), SMLAL<x><y> (113), SMLALD, SMLSLD (114).
int dcdarm_DecodeT32LongMultiply(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t lo = Rt(w), hi = Rd32(w);
  // The high half goes to rd and the low half to operand2.value, which is a register number here.
  d->rd = hi;
  d->operand2.value = lo;
  d->rn = Rn(w);
  d->r2 = Rm(w);
  d->imm = B(w, 4) ? 1 : 0;
  const uint32_t op1 = F(w, 22, 20), op2 = F(w, 7, 4);
  uint32_t op;
  // Bits 7..4 of the form 10xy select halfwords, and the low two bits are added to the bb op.
  if (op1 == 4 && (op2 & 0xc) == 8) {
    op = dcdarm_Op("smlalbb") + (op2 & 3);
  } else if ((op1 == 4 || op1 == 5) && (op2 & 0xe) == 0xc) {
    op = op1 == 4 ? dcdarm_Op("smlald") : dcdarm_Op("smlsld");
  } else if (op2 == 0 && (op1 & 1) == 0) {
    constexpr uint32_t kOps[4] = {dcdarm_Op("smull"), dcdarm_Op("umull"), dcdarm_Op("smlal"), dcdarm_Op("umlal")};
    // op1 is 0, 2, 4 or 6 here, so half of it indexes the table: 2 gives umull.
    op = kOps[op1 >> 1];
  } else if (op1 == 6 && op2 == 6) {
    op = dcdarm_Op("umaal");
  } else {
    return Unsupported(d);
  }
  d->op = op;
  // The two halves of the result need different registers.
  if (Bad(lo) || Bad(hi) || Bad(Rn(w)) || Bad(Rm(w)) || lo == hi) return Invalid(d);
  return kDcdarmDecoded;
}
static_assert(dcdarm_Op("smlaltt") == dcdarm_Op("smlalbb") + 3);

int dcdarm_DecodeT32Divide(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rd = Rd32(w);
  d->rn = Rn(w);
  d->r2 = Rm(w);
  d->op = B(w, 21) ? dcdarm_Op("udiv") : dcdarm_Op("sdiv");
  if (Bad(Rd32(w)) || Bad(Rn(w)) || Bad(Rm(w))) return Invalid(d);
  return kDcdarmDecoded;
}

int dcdarm_DecodeT32Msr(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rn = Rn(w);
  d->imm = int32_t(F(w, 11, 10));
  // Bit 11 of the mask selects the condition flags. With bit 10 alone the instruction writes the
  // GE bits, and no flag write is recorded.
  if (B(w, 11)) d->flagUse |= Writes(kNZCV);
  d->op = dcdarm_Op("msr_apsr");
  if (F(w, 11, 10) == 0 || Bad(Rn(w))) return Invalid(d);
  return kDcdarmDecoded;
}

int dcdarm_DecodeT32Mrs(dcdarm_DecodedInstr* d, uint32_t w) {
  d->rd = Rd32(w);
  // Reading the status register depends on all four flags, so the instructions that set them
  // before it matter.
  d->flagUse |= Reads(kNZCV);
  d->op = dcdarm_Op("mrs_apsr");
  if (Bad(Rd32(w))) return Invalid(d);
  return kDcdarmDecoded;
}

// SBFX, UBFX (class 119), BFI, BFC (120): lsb = imm3:imm2, bits 4..0 the width minus one or
// the most significant bit.
int dcdarm_DecodeT32Bitfield(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t lsb = F(w, 14, 12) << 2 | F(w, 7, 6), field = F(w, 4, 0);
  d->rd = Rd32(w);
  d->rn = Rn(w);
  d->operand2.value = lsb;
  if (F(w, 22, 21) == 3) {
    // Turns the top bit into a width: lsb 8 and top bit 15 give 8. If the top bit lies below lsb
    // the unsigned result wraps, and the check below rejects it.
    d->operand2.shift = field + 1 - lsb;
    d->op = Rn(w) == 15 ? dcdarm_Op("bfc") : dcdarm_Op("bfi");
    if (Bad(Rd32(w)) || Rn(w) == 13 || field < lsb) return Invalid(d);
    return kDcdarmDecoded;
  }
  d->operand2.shift = field + 1;
  d->op = B(w, 23) ? dcdarm_Op("ubfx") : dcdarm_Op("sbfx");
  // The field must end within the register: lsb 24 with width 8 reaches exactly 32 and passes,
  // width 9 does not.
  if (Bad(Rd32(w)) || Bad(Rn(w)) || lsb + field + 1 > 32) return Invalid(d);
  return kDcdarmDecoded;
}

// SSAT, USAT and, with an arithmetic shift of 0, SSAT16 and USAT16.
int dcdarm_DecodeT32Saturate(dcdarm_DecodedInstr* d, uint32_t w) {
  const bool u = B(w, 23), sh = B(w, 21);
  const uint32_t amount = F(w, 14, 12) << 2 | F(w, 7, 6);
  d->rd = Rd32(w);
  d->rn = Rn(w);
  d->operand2.kind = 1;
  d->operand2.value = Rn(w);
  // An arithmetic shift of 0 does not mean 32 here, as it does in the pack instructions; it
  // selects the halfword forms.
  if (sh && amount == 0) {
    d->imm = int32_t(F(w, 3, 0)) + (u ? 0 : 1);
    d->op = u ? dcdarm_Op("usat16") : dcdarm_Op("ssat16");
    if (F(w, 5, 4) != 0) return Unsupported(d);
  } else {
    // Signed limits are stored as the width minus one, so field 7 means 8 bits for ssat but 7 for
    // usat.
    d->imm = int32_t(F(w, 4, 0)) + (u ? 0 : 1);
    d->operand2.shiftKind = sh ? kAsr : kLsl;
    d->operand2.shift = amount;
    d->op = u ? dcdarm_Op("usat") : dcdarm_Op("ssat");
  }
  if (Bad(Rd32(w)) || Bad(Rn(w))) return Invalid(d);
  return kDcdarmDecoded;
}

// ADDW, SUBW (12-bit immediate), MOVW, MOVT (16-bit immediate).
int dcdarm_DecodeT32WideImmediate(dcdarm_DecodedInstr* d, uint32_t w) {
  // The three pieces are joined as a plain number from 0 to 4095, not expanded as a modified
  // immediate.
  const uint32_t imm12 = F(w, 26, 26) << 11 | F(w, 14, 12) << 8 | F(w, 7, 0);
  d->rd = Rd32(w);
  d->rn = Rn(w);
  switch (F(w, 23, 21)) {
    case 0:
    case 5:
      d->operand2.kind = 0;
      d->operand2.value = imm12;
      d->imm = int32_t(imm12);
      d->op = F(w, 23, 21) == 0 ? dcdarm_Op("add") : dcdarm_Op("sub");
      // SP may be written only when it is also the source. A PC source is let through, as the
      // address-forming variant.
      if (Rd32(w) == 15 || (Rd32(w) == 13 && Rn(w) != 13)) return Invalid(d);
      return kDcdarmDecoded;
    case 2:
    case 6:
      // The Rn field is the top four bits of the constant here, so rn does not name a register.
      // Fields 0xa, 1, 3 and 0xcd give 0xabcd.
      d->imm = int32_t(Rn(w) << 12 | imm12);
      d->op = F(w, 23, 21) == 2 ? dcdarm_Op("movw") : dcdarm_Op("movt");
      if (Bad(Rd32(w))) return Invalid(d);
      return kDcdarmDecoded;
    default:
      return Unsupported(d);
  }
}

int dcdarm_DecodeT32Hint(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t hint = F(w, 2, 0);
  if (hint > 4) return Unsupported(d);
  // Shares the consecutive hint ops with the 16-bit hints.
  return Done(d, dcdarm_Op("nop") + hint);
}

int dcdarm_DecodeT32Udf(dcdarm_DecodedInstr* d, uint32_t w) {
  // The 16-bit number is split as four bits above twelve.
  d->imm = int32_t(F(w, 19, 16) << 12 | F(w, 11, 0));
  d->flags |= kDcdarmFlagException;
  return Done(d, kDcdarmOpUdf);
}

// B<cond> (class 128): S:J2:J1:imm6:imm11:0 with its own condition; not inside an IT block.
int dcdarm_DecodeT32CondBranch(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t cond = F(w, 25, 22);
  d->op = dcdarm_Op("b");
  d->flags |= kDcdarmFlagDirectBranch;
  // The J bits are used as they stand, J2 above J1, without the inversion the unconditional branch
  // applies. The 21 bits reach about 1 MB either way.
  d->imm = SignExtend(F(w, 26, 26) << 20 | F(w, 11, 11) << 19 | F(w, 13, 13) << 18 | F(w, 21, 16) << 12 |
                          F(w, 10, 0) << 1,
                      21);
  // Conditions 14 and 15 mark other instructions in this space, so they are unsupported instead of
  // invalid.
  if (cond >= 14) return Unsupported(d);
  if (InItBlock(d)) return Invalid(d);
  d->cond = int32_t(cond);
  return kDcdarmDecoded;
}

// B (bit 14 clear), BL (bits 14 and 12 set), BLX to ARM state (bit 12 clear):
// S:I1:I2:imm10:imm11:0 with I = NOT(J XOR S); only in the last slot of an IT block.
int dcdarm_DecodeT32Branch(dcdarm_DecodedInstr* d, uint32_t w) {
  // For small offsets both J bits are set: with S 0 and J1 1, I1 is 1 ^ (1 ^ 0), which is 0. The
  // 25-bit offset reaches about 16 MB either way.
  const uint32_t s = F(w, 26, 26), i1 = 1 ^ (F(w, 13, 13) ^ s), i2 = 1 ^ (F(w, 11, 11) ^ s);
  d->flags |= kDcdarmFlagDirectBranch;
  d->imm = SignExtend(s << 24 | i1 << 23 | i2 << 22 | F(w, 25, 16) << 12 | F(w, 10, 0) << 1, 25);
  if (!B(w, 12)) {
    d->op = dcdarm_Op("blx");
    // An ARM-state target is word-aligned, so bit 0, which would add 2 to the offset, has to be
    // clear.
    if (B(w, 0)) return Unsupported(d);
  } else {
    d->op = B(w, 14) ? dcdarm_Op("bl") : dcdarm_Op("b");
  }
  if (InsideItNotLast(d)) return Invalid(d);
  return kDcdarmDecoded;
}

// PLD, PLDW, PLI: literal (class 131), negative 8-bit immediate (132), register (133),
// 12-bit immediate (134). Bit 24 is PLI, bit 21 the write hint.
int dcdarm_DecodeT32Preload(dcdarm_DecodedInstr* d, uint32_t w) {
  dcdarm_Operand2& o = d->operand2;
  d->rn = Rn(w);
  // The PC base is tested first because it selects the 12-bit literal form whatever bits 23 and 11
  // say; bit 23 then gives the sign.
  if (Rn(w) == 15) {
    o.kind = 0;
    o.value = F(w, 11, 0);
    o.subtract = B(w, 23) ? 0 : 1;
  } else if (B(w, 23)) {
    o.kind = 0;
    o.value = F(w, 11, 0);
  } else if (B(w, 11)) {
    o.kind = 0;
    o.value = F(w, 7, 0);
    o.subtract = 1;
  } else {
    o.kind = 1;
    o.value = Rm(w);
    o.shiftKind = kLsl;
    // The index register can be shifted left by 0 to 3.
    o.shift = F(w, 5, 4);
    if (Bad(Rm(w))) return Invalid(d);
  }
  if (B(w, 24)) return Done(d, B(w, 21) ? kDcdarmOpUnsupported : dcdarm_Op("pli"));
  return Done(d, B(w, 21) ? dcdarm_Op("pldw") : dcdarm_Op("pld"));
}

namespace {

// Loads and stores by bits 22..21 (size), 20 (L) and 24 (signed): -1 where unallocated.
int32_t LoadStoreOp(uint32_t w, bool unprivileged) {
  const uint32_t size = F(w, 22, 21);
  const bool load = B(w, 20), sign = B(w, 24);
  // Signed stores and signed words do not exist, as neither has anything to extend. Refusing size
  // 3 also keeps the index within the three columns.
  if (size == 3 || (sign && (!load || size == 2))) return -1;
  if (unprivileged) {
    constexpr int32_t kLoads[2][3] = {{dcdarm_Op("ldrbt"), dcdarm_Op("ldrht"), dcdarm_Op("ldrt")},
                                      {dcdarm_Op("ldrsbt"), dcdarm_Op("ldrsht"), -1}};
    constexpr int32_t kStores[3] = {dcdarm_Op("strbt"), dcdarm_Op("strht"), dcdarm_Op("strt")};
    return load ? kLoads[sign][size] : kStores[size];
  }
  constexpr int32_t kLoads[2][3] = {{dcdarm_Op("ldrb"), dcdarm_Op("ldrh"), dcdarm_Op("ldr")},
                                    {dcdarm_Op("ldrsb"), dcdarm_Op("ldrsh"), -1}};
  constexpr int32_t kStores[3] = {dcdarm_Op("strb"), dcdarm_Op("strh"), dcdarm_Op("str")};
  return load ? kLoads[sign][size] : kStores[size];
}

}  // namespace

// Loads (literal, class 135), register offset (137), 12-bit immediate (138) and the 8-bit
// immediate forms with pre- and post-indexing and the unprivileged names (136).
int dcdarm_DecodeT32LoadStore(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t rt = Rt(w), rn = Rn(w), size = F(w, 22, 21);
  const bool load = B(w, 20);
  dcdarm_Operand2& o = d->operand2;
  d->rd = rt;
  d->rn = rn;
  // Gives 1, 2 or 4 bytes. Size 3 would give 8 but is refused by LoadStoreOp before the handler
  // succeeds.
  d->groupBytes[0] = uint8_t(1u << (size & 3));
  bool pre = true, wback = false, unprivileged = false;
  if (rn == 15) {
    if (!load) return Unsupported(d);
    o.kind = 0;
    o.value = F(w, 11, 0);
    o.subtract = B(w, 23) ? 0 : 1;
  } else if (B(w, 23)) {
    o.kind = 0;
    o.value = F(w, 11, 0);
  } else if (B(w, 11)) {
    // The bits are P, U and W. [r1], #4 has 3, which leaves groupWord 2, and [sp, #-4]! has 5,
    // which leaves groupWord 3 and subtract 1.
    const uint32_t puw = F(w, 10, 8);
    pre = B(w, 10);
    wback = B(w, 8);
    // A positive offset without write-back is already covered by the 12-bit form, so this
    // combination names the unprivileged access.
    unprivileged = puw == 6;
    if (!pre && !wback) return Unsupported(d);
    o.kind = 0;
    o.value = F(w, 7, 0);
    o.subtract = B(w, 9) ? 0 : 1;
  } else if (F(w, 10, 6) == 0) {
    o.kind = 1;
    o.value = Rm(w);
    o.shiftKind = kLsl;
    o.shift = F(w, 5, 4);
  } else {
    return Unsupported(d);
  }
  d->groupWord = (pre ? 1u : 0u) | (wback ? 2u : 0u);
  const int32_t op = LoadStoreOp(w, unprivileged);
  if (op < 0) return Unsupported(d);
  d->op = uint32_t(op);
  const bool word = size == 2;
  // A word loaded into the PC is a branch, so it must end its IT block, and the unprivileged form
  // may not do it.
  if (load && word && rt == 15) {
    d->flags |= kDcdarmFlagWritesPc;
    if (InsideItNotLast(d) || unprivileged) return Invalid(d);
  } else if (load ? rt == 13 || rt == 15 : rt == 15 || (!word && rt == 13)) {
    return Invalid(d);
  }
  if (o.kind == 1 && Bad(o.value)) return Invalid(d);
  // With write-back, the base and the data register would both claim the same register.
  if (wback && rn == rt) return Invalid(d);
  return kDcdarmDecoded;
}
