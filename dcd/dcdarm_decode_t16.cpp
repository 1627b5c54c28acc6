// The decode handlers of the 16-bit Thumb classes. The condition comes from the IT context
// (set by the decoder before the handler runs); flag-setting forms set their flags only
// outside an IT block, as the architecture's 16-bit encodings do.
#include "dcd/dcdarm_aarch32.h"

using namespace dcdarm32;

namespace {

// Yields a three-bit register number, so r0 to r7. Handlers that can name r8 to r15 read four-bit
// fields or add a separate high bit instead.
constexpr uint32_t Lo(uint32_t h, int at) { return F(h, at + 2, at); }

// Both IT helpers below read the context through here, so the null report comes before their first
// look at active_.
const dcdarm_DecodingContext* Context(const dcdarm_DecodedInstr* d) {
  if (d->context_p_ == nullptr) {
    zor_Error("../dcd/dcdarm_iface", 168,
              "ZOR: assertion \"context_p_ != QLIBC_NULL\" failed.\nDecoding context is NULL.\n");
  }
  return d->context_p_;
}
bool InItBlock(const dcdarm_DecodedInstr* d) { return Context(d)->active_ != 0; }
// slot_ counts from 0 and slots_ is a length, so in a block of 3 the last slot is 2. Outside a
// block the result is false, which is why callers also test InItBlock before they reject a branch.
bool LastInItBlock(const dcdarm_DecodedInstr* d) {
  const dcdarm_DecodingContext* c = Context(d);
  return c->active_ != 0 && c->slot_ + 1 == c->slots_;
}

int Done(dcdarm_DecodedInstr* d, uint32_t op) {
  d->op = op;
  return kDcdarmDecoded;
}

// Adds to flagUse instead of assigning it, so the carry read that adc and sbc record beforehand
// survives. Compares bypass this helper because they write flags inside an IT block too.
void SetsFlagsOutsideIt(dcdarm_DecodedInstr* d, uint16_t written) {
  if (!InItBlock(d)) d->flagUse |= Writes(written);
}

}  // namespace

int dcdarm_DecodeT16AddSub3(dcdarm_DecodedInstr* d, uint32_t h) {
  d->rd = Lo(h, 0);
  d->rn = Lo(h, 3);
  // Bit 10 decides whether bits 8..6 hold a constant of 0 to 7 or a register number. 0x1e48 has
  // bits 10 and 9 set and fields 1, 1 and 0, which gives subs r0, r1, #1.
  d->operand2.kind = B(h, 10) ? 0 : 1;
  d->operand2.value = Lo(h, 6);
  SetsFlagsOutsideIt(d, kNZCV);
  return Done(d, B(h, 9) ? dcdarm_Op("sub") : dcdarm_Op("add"));
}

int dcdarm_DecodeT16Movs(dcdarm_DecodedInstr* d, uint32_t h) {
  d->rd = Lo(h, 0);
  d->rn = Lo(h, 3);
  d->operand2.kind = 1;
  d->operand2.value = Lo(h, 3);
  // A plain register move leaves C and V alone. No IT test is needed here because the form is
  // rejected inside a block anyway.
  d->flagUse |= Writes(kNZ);
  d->op = dcdarm_Op("mov");
  // The flag-setting register move has no form inside an IT block.
  if (InItBlock(d)) return Invalid(d);
  return kDcdarmDecoded;
}

int dcdarm_DecodeT16ShiftImm(dcdarm_DecodedInstr* d, uint32_t h) {
  d->rd = Lo(h, 0);
  d->rn = Lo(h, 3);
  d->operand2.kind = 1;
  d->operand2.value = Lo(h, 3);
  SetImmShift(&d->operand2, F(h, 12, 11), F(h, 10, 6));
  // A shift can push a bit out into C but does not touch V.
  SetsFlagsOutsideIt(d, uint16_t(kNZ | kC));
  return Done(d, dcdarm_Op("mov"));
}

int dcdarm_DecodeT16Imm8(dcdarm_DecodedInstr* d, uint32_t h) {
  constexpr uint32_t kOps[4] = {dcdarm_Op("mov"), dcdarm_Op("cmp"), dcdarm_Op("add"), dcdarm_Op("sub")};
  // The index follows the order of kOps: 0x2805 has 1 in bits 12..11, 0 in bits 10..8 and 5 in the
  // low byte, so it becomes cmp r0, #5.
  const uint32_t kind = F(h, 12, 11);
  d->rd = F(h, 10, 8);
  d->rn = d->rd;
  d->operand2.kind = 0;
  d->operand2.value = F(h, 7, 0);
  if (kind == 1) d->flagUse |= Writes(kNZCV);
  else SetsFlagsOutsideIt(d, kind == 0 ? kNZ : kNZCV);
  return Done(d, kOps[kind]);
}

int dcdarm_DecodeT16DataProcessing(dcdarm_DecodedInstr* d, uint32_t h) {
  constexpr uint32_t kOps[16] = {
      dcdarm_Op("and"), dcdarm_Op("eor"), dcdarm_Op("mov"), dcdarm_Op("mov"),
      dcdarm_Op("mov"), dcdarm_Op("adc"), dcdarm_Op("sbc"), dcdarm_Op("mov"),
      dcdarm_Op("tst"), dcdarm_Op("rsb"), dcdarm_Op("cmp"), dcdarm_Op("cmn"),
      dcdarm_Op("orr"), dcdarm_Op("mul"), dcdarm_Op("bic"), dcdarm_Op("mvn"),
  };
  const uint32_t opcode = F(h, 9, 6);
  d->rd = Lo(h, 0);
  d->rn = Lo(h, 0);
  d->operand2.kind = 1;
  d->operand2.value = Lo(h, 3);
  if (opcode == 2 || opcode == 3 || opcode == 4 || opcode == 7) {
    // Shifts by a register: the shift register is the second operand.
    d->operand2.kind = 2;
    // With kind 2, value is the register being shifted and shift is the number of the register
    // holding the amount, not a count of bits.
    d->operand2.value = Lo(h, 0);
    // Opcodes 2, 3 and 4 turn into shift kinds 0, 1 and 2. Rotation sits apart at opcode 7, so it
    // is named directly.
    d->operand2.shiftKind = opcode == 7 ? kRor : opcode - 2;
    d->operand2.shift = Lo(h, 3);
  }
  if (opcode == 5 || opcode == 6) d->flagUse |= Reads(kC);
  const bool compare = opcode == 8 || opcode == 10 || opcode == 11;
  const bool arithmetic = opcode == 5 || opcode == 6 || opcode == 9;
  // The multiply, opcode 13, is recorded with N and Z alone, while the carry-using sums and cmp
  // and cmn take all four flags.
  const uint16_t written = compare || arithmetic ? (opcode == 8 ? uint16_t(kNZ | kC) : kNZCV)
                                                 : uint16_t(kNZ | (opcode == 13 ? 0 : kC));
  if (compare) d->flagUse |= Writes(written);
  else SetsFlagsOutsideIt(d, written);
  return Done(d, kOps[opcode]);
}

int dcdarm_DecodeT16BranchExchange(dcdarm_DecodedInstr* d, uint32_t h) {
  const uint32_t rm = F(h, 6, 3);
  d->rn = rm;
  d->flags |= kDcdarmFlagWritesPc;
  const bool link = B(h, 7);
  d->op = link ? dcdarm_Op("blx_mode") : dcdarm_Op("bx");
  // bx lr, such as 0x4770, is a return, so the two flags are swapped and never both set. blx lr is
  // a call and keeps the PC-write flag.
  if (!link && rm == 14) d->flags = (d->flags & ~kDcdarmFlagWritesPc) | kDcdarmFlagReturn;
  // An instruction that changes the PC may stand in an IT block only as its last slot, since the
  // slots after it would be skipped.
  if ((link && rm == 15) || (InItBlock(d) && !LastInItBlock(d))) return Invalid(d);
  return kDcdarmDecoded;
}

int dcdarm_DecodeT16HighRegisters(dcdarm_DecodedInstr* d, uint32_t h) {
  // The destination number is split: 0x4685 has bit 7 set and 5 in bits 2..0, so rdn is 13 and the
  // instruction is mov sp, r0.
  const uint32_t rdn = F(h, 7, 7) << 3 | F(h, 2, 0), rm = F(h, 6, 3);
  d->rd = rdn;
  d->rn = rdn;
  d->operand2.kind = 1;
  d->operand2.value = rm;
  switch (F(h, 9, 8)) {
    case 0:
      d->op = dcdarm_Op("add");
      if (rdn == 15 && rm == 15) return Invalid(d);
      break;
    case 1:
      d->op = dcdarm_Op("cmp");
      d->flagUse |= Writes(kNZCV);
      // Two low registers have their own compare encoding, opcode 10 of the data-processing class,
      // so that pair is rejected here.
      if ((rdn < 8 && rm < 8) || rdn == 15 || rm == 15) return Invalid(d);
      return kDcdarmDecoded;
    case 2:
      d->op = dcdarm_Op("mov");
      break;
    default:
      return Unsupported(d);
  }
  if (rdn == 15) {
    // Only the move from r14 counts as a return; add to the PC with r14 is an ordinary computed
    // branch.
    const bool fromLr = d->op == dcdarm_Op("mov") && rm == 14;
    d->flags |= fromLr ? kDcdarmFlagReturn : kDcdarmFlagWritesPc;
    if (InItBlock(d) && !LastInItBlock(d)) return Invalid(d);
  }
  return kDcdarmDecoded;
}

int dcdarm_DecodeT16LoadLiteral(dcdarm_DecodedInstr* d, uint32_t h) {
  d->rd = F(h, 10, 8);
  d->rn = 15;
  // The offset runs from 0 to 1020 in steps of 4. The handler records PC and the offset, not the
  // resulting address.
  d->operand2.value = F(h, 7, 0) * 4;
  d->groupBytes[0] = 4;
  return Done(d, dcdarm_Op("ldr"));
}

int dcdarm_DecodeT16LoadStoreRegister(dcdarm_DecodedInstr* d, uint32_t h) {
  constexpr uint32_t kOps[8] = {dcdarm_Op("str"),   dcdarm_Op("strh"), dcdarm_Op("strb"), dcdarm_Op("ldrsb"),
                                dcdarm_Op("ldr"),   dcdarm_Op("ldrh"), dcdarm_Op("ldrb"), dcdarm_Op("ldrsh")};
  // Runs parallel to kOps and shares its index, so the two tables must be reordered together.
  // Index 7 is ldrsh with 2 bytes.
  constexpr uint8_t kBytes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
  d->rd = Lo(h, 0);
  d->rn = Lo(h, 3);
  d->operand2.kind = 1;
  d->operand2.value = Lo(h, 6);
  // Bit 0 means the offset is applied before the access and bit 1 means write-back, the same
  // coding the 32-bit loads use; 1 is therefore a plain offset.
  d->groupWord = 1;
  d->groupBytes[0] = kBytes[F(h, 11, 9)];
  return Done(d, kOps[F(h, 11, 9)]);
}

// Classes 78 (word), 79 (byte), 80 (halfword) and 81 (SP-relative word).
int dcdarm_DecodeT16LoadStoreImm(dcdarm_DecodedInstr* d, uint32_t h) {
  const bool load = B(h, 11);
  d->operand2.kind = 0;
  d->groupWord = 1;
  switch (F(h, 15, 12)) {
    case 6:
      // The five-bit offset counts units of the access size, so words reach 124, halfwords 62 and
      // bytes 31. 0x6848 holds offset field 1 and becomes ldr r0, [r1, #4].
      d->groupBytes[0] = 4, d->rd = Lo(h, 0), d->rn = Lo(h, 3), d->operand2.value = F(h, 10, 6) * 4;
      return Done(d, load ? dcdarm_Op("ldr") : dcdarm_Op("str"));
    case 7:
      d->groupBytes[0] = 1, d->rd = Lo(h, 0), d->rn = Lo(h, 3), d->operand2.value = F(h, 10, 6);
      return Done(d, load ? dcdarm_Op("ldrb") : dcdarm_Op("strb"));
    case 8:
      d->groupBytes[0] = 2, d->rd = Lo(h, 0), d->rn = Lo(h, 3), d->operand2.value = F(h, 10, 6) * 2;
      return Done(d, load ? dcdarm_Op("ldrh") : dcdarm_Op("strh"));
    default:
      d->groupBytes[0] = 4, d->rd = F(h, 10, 8), d->rn = 13, d->operand2.value = F(h, 7, 0) * 4;
      return Done(d, load ? dcdarm_Op("ldr") : dcdarm_Op("str"));
  }
}

int dcdarm_DecodeT16Exception(dcdarm_DecodedInstr* d, uint32_t h) {
  d->imm = int32_t(F(h, 7, 0));
  d->flags |= kDcdarmFlagException;
  return Done(d, B(h, 8) ? dcdarm_Op("svc") : kDcdarmOpUdf);
}

int dcdarm_DecodeT16CondBranch(dcdarm_DecodedInstr* d, uint32_t h) {
  d->op = dcdarm_Op("b");
  if (InItBlock(d)) return Invalid(d);
  // Replaces the condition taken from the IT context, and does so after the IT check. Values 14
  // and 15 in this field belong to udf and svc and are not tested here.
  d->cond = int32_t(F(h, 11, 8));
  // The offset is relative to the PC, which reads as the instruction's address plus 4: field 0xfe
  // is -2, giving -4, a branch to itself.
  d->imm = SignExtend(F(h, 7, 0), 8) * 2;
  d->flags |= kDcdarmFlagDirectBranch;
  return kDcdarmDecoded;
}

int dcdarm_DecodeT16Branch(dcdarm_DecodedInstr* d, uint32_t h) {
  d->op = dcdarm_Op("b");
  if (InItBlock(d) && !LastInItBlock(d)) return Invalid(d);
  d->imm = SignExtend(F(h, 10, 0), 11) * 2;
  d->flags |= kDcdarmFlagDirectBranch;
  return kDcdarmDecoded;
}

// ADR (class 84), ADD Rd, SP, #imm (85), ADD and SUB SP, SP, #imm (86).
int dcdarm_DecodeT16AddressArithmetic(dcdarm_DecodedInstr* d, uint32_t h) {
  d->operand2.kind = 0;
  if (F(h, 15, 12) == 0xb) {
    // 0xb082 has bit 7 set and 2 in the low bits, so it becomes sub sp, sp, #8; the largest step
    // is 508.
    d->rd = 13, d->rn = 13, d->operand2.value = F(h, 6, 0) * 4;
    return Done(d, B(h, 7) ? dcdarm_Op("sub") : dcdarm_Op("add"));
  }
  d->rd = F(h, 10, 8);
  d->rn = B(h, 11) ? 13 : 15;
  d->operand2.value = F(h, 7, 0) * 4;
  return Done(d, dcdarm_Op("add"));
}

int dcdarm_DecodeT16Extend(dcdarm_DecodedInstr* d, uint32_t h) {
  constexpr uint32_t kOps[4] = {dcdarm_Op("sxth"), dcdarm_Op("sxtb"), dcdarm_Op("uxth"), dcdarm_Op("uxtb")};
  d->rd = Lo(h, 0);
  d->rn = Lo(h, 3);
  return Done(d, kOps[F(h, 7, 6)]);
}

int dcdarm_DecodeT16Reverse(dcdarm_DecodedInstr* d, uint32_t h) {
  constexpr uint32_t kOps[4] = {dcdarm_Op("rev"), dcdarm_Op("rev16"), kDcdarmOpUnsupported, dcdarm_Op("revsh")};
  d->rd = Lo(h, 0);
  d->rn = Lo(h, 3);
  // Leaves before the table is read at index 2, whose entry just keeps revsh at index 3.
  if (F(h, 7, 6) == 2) return Unsupported(d);
  return Done(d, kOps[F(h, 7, 6)]);
}

int dcdarm_DecodeT16CompareBranch(dcdarm_DecodedInstr* d, uint32_t h) {
  d->rn = Lo(h, 0);
  // The offset is unsigned, 0 to 126, so these branches go forward only.
  d->imm = int32_t(F(h, 9, 9) << 6 | F(h, 7, 3) << 1);
  d->flags |= kDcdarmFlagDirectBranch | kDcdarmFlagNoCondition;
  return Done(d, B(h, 11) ? dcdarm_Op("cbnz") : dcdarm_Op("cbz"));
}

// PUSH adds LR and POP adds PC to the low registers when bit 8 is set.
int dcdarm_DecodeT16PushPop(dcdarm_DecodedInstr* d, uint32_t h) {
  const bool pop = B(h, 11);
  const uint32_t list = F(h, 7, 0) | (B(h, 8) ? (pop ? 1u << 15 : 1u << 14) : 0);
  d->rn = 13;
  // groupWord is a mask with one bit for each register number and imm its count: 0xb510, push {r4,
  // lr}, gives 0x4010 and 2.
  d->groupWord = list;
  d->imm = __builtin_popcount(list);
  d->op = pop ? dcdarm_Op("ldmia") : dcdarm_Op("stmdb");
  if (pop && B(h, 8)) d->flags |= kDcdarmFlagWritesPc;
  if (list == 0) return Invalid(d);
  if (pop && B(h, 8) && InItBlock(d) && !LastInItBlock(d)) return Invalid(d);
  return kDcdarmDecoded;
}

int dcdarm_DecodeT16Multiple(dcdarm_DecodedInstr* d, uint32_t h) {
  const uint32_t list = F(h, 7, 0);
  d->rn = F(h, 10, 8);
  d->groupWord = list;
  d->imm = __builtin_popcount(list);
  d->op = B(h, 11) ? dcdarm_Op("ldmia") : dcdarm_Op("stmia");
  // The list holds low registers only, so the PC cannot be loaded and no IT check is needed.
  if (list == 0) return Invalid(d);
  return kDcdarmDecoded;
}

int dcdarm_DecodeT16Hint(dcdarm_DecodedInstr* d, uint32_t h) {
  const uint32_t hint = F(h, 6, 4);
  if (hint > 4) return Unsupported(d);
  // Relies on the five hint ops being numbered consecutively from nop in encoding order.
  return Done(d, dcdarm_Op("nop") + hint);
}

// IT opens a block of one to four slots; the caller moves through them.
int dcdarm_DecodeT16It(dcdarm_DecodedInstr* d, uint32_t h) {
  dcdarm_DecodingContext* c = d->context_p_;
  // Context returns a const pointer, so the writable one is taken directly and this call serves
  // just to report null.
  if (c == nullptr) Context(d);
  const uint32_t firstcond = F(h, 7, 4), mask = F(h, 3, 0);
  d->op = dcdarm_Op("it");
  d->flags |= kDcdarmFlagNoCondition;
  // Tested before any write to the context, so a nested IT leaves the running block intact. With
  // condition 14 a second mask bit would mean an else slot, which has no opposite condition.
  if (c->active_ != 0 || firstcond == 15 || (firstcond == 14 && __builtin_popcount(mask) > 1)) return Invalid(d);
  // Must come before the count below, because __builtin_ctz is undefined for 0.
  if (mask == 0) return kDcdarmDecoded;
  // Keeps a pointer to this record, not a copy, so the record has to outlive the use of it_p_.
  c->it_p_ = d;
  c->active_ = 1;
  c->slot_ = 0;
  // The lowest set mask bit ends the block: 0b1000 gives 1 slot, 0b1100 gives 2 and 0b0001 gives
  // 4.
  c->slots_ = uint8_t(4 - __builtin_ctz(mask));
  c->cond_[0] = uint8_t(firstcond);
  // Mask bits 3, 2 and 1 become the low condition bits of slots 1 to 3. ITE EQ has condition 0 and
  // mask 0b1100, so slot 1 gets 1, NE. Entries from slots_ onward are filled too but carry no
  // meaning.
  for (int k = 1; k < 4; ++k) c->cond_[k] = uint8_t((firstcond & 0xe) | (mask >> (4 - k) & 1));
  return kDcdarmDecoded;
}
