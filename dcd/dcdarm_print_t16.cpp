// The 16-bit Thumb printers ("(0x%04x)\t" prefix). The condition suffix is the record's
// (the IT slot's condition, nothing outside a block); data-processing forms show "s" when
// the record says they write flags, which the decoder sets only outside IT blocks.
#include "dcd/dcdarm_aarch32.h"

using namespace dcdarm32;

namespace {

// Extracts three bits starting at the given position: a low register r0 to r7, or the 3-bit
// immediate of the add/sub form.
constexpr int Lo(uint32_t h, int at) { return int(F(h, at + 2, at)); }
// Comparisons must not go through this helper, since they write flags yet carry no "s" in their
// mnemonic.
const char* S(const dcdarm_DecodedInstr* d) { return (d->flagUse & 0xff0) != 0 ? "s" : ""; }

struct Signed {
  const char* sign;
  uint32_t magnitude;
};
Signed SignAndMagnitude(int32_t v) {
  // Widening to 64 bits before negating keeps INT32_MIN defined: it yields "-" and 0x80000000. An
  // offset of -4 becomes "-" and 4, printed "-0x4".
  return v < 0 ? Signed{"-", uint32_t(-int64_t(v))} : Signed{"", uint32_t(v)};
}

}  // namespace

void dcdarm_PrintT16AddSub3(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // Bit 9 picks the operation and bit 10 says whether bits 8..6 are a number or a register. 0x1c48
  // has bit 10 set and bit 9 clear, so its operands are r0, r1, #1.
  const char* name = B(h, 9) ? "sub" : "add";
  if (B(h, 10)) dcdarm_PrintThumbHalf(h, p, "%s%s%s\tr%d, r%d, #%d", name, S(d), Cond(d), Lo(h, 0), Lo(h, 3), Lo(h, 6));
  else dcdarm_PrintThumbHalf(h, p, "%s%s%s\tr%d, r%d, r%d", name, S(d), Cond(d), Lo(h, 0), Lo(h, 3), Lo(h, 6));
}

// The record is ignored, so the "s" is fixed text and no condition is ever shown.
void dcdarm_PrintT16Movs(uint32_t h, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  dcdarm_PrintThumbHalf(h, p, "movs\tr%d, r%d", Lo(h, 0), Lo(h, 3));
}

void dcdarm_PrintT16ShiftImm(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // Value 3 of bits 12..11 belongs to the add/sub group; the fourth entry only keeps the 2-bit
  // index inside the table.
  static const char* const kNames[4] = {"lsl", "lsr", "asr", "ERROR"};
  dcdarm_PrintThumbHalf(h, p, "%s%s%s\tr%d, r%d, #%d", kNames[F(h, 12, 11)], S(d), Cond(d), Lo(h, 0), Lo(h, 3),
                        int(F(h, 10, 6)));
}

void dcdarm_PrintT16Imm8(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  static const char* const kNames[4] = {"mov", "cmp", "add", "sub"};
  const uint32_t kind = F(h, 12, 11);
  // cmp is split off because it takes no "s". 0x2a05 has kind 1, register 2 and immediate 5.
  if (kind == 1) dcdarm_PrintThumbHalf(h, p, "cmp%s\tr%d, #%d", Cond(d), Lo(h, 8), int(F(h, 7, 0)));
  else dcdarm_PrintThumbHalf(h, p, "%s%s%s\tr%d, #%d", kNames[kind], S(d), Cond(d), Lo(h, 8), int(F(h, 7, 0)));
}

void dcdarm_PrintT16DataProcessing(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  static const char* const kNames[16] = {"and", "eor", "lsl", "lsr", "asr", "adc", "sbc", "ror",
                                         "tst", "rsb", "cmp", "cmn", "orr", "mul", "bic", "mvn"};
  const uint32_t opcode = F(h, 9, 6);
  const char* name = kNames[opcode];
  // tst, cmp and cmn have no destination and no "s". rsb (9) shows the zero it subtracts from,
  // which has no field in the halfword: 0x4251 gives operands r1, r2, #0.
  if (opcode == 8 || opcode == 10 || opcode == 11)
    dcdarm_PrintThumbHalf(h, p, "%s%s\tr%d, r%d", name, Cond(d), Lo(h, 0), Lo(h, 3));
  else if (opcode == 9)
    dcdarm_PrintThumbHalf(h, p, "%s%s%s\tr%d, r%d, #0", name, S(d), Cond(d), Lo(h, 0), Lo(h, 3));
  else
    dcdarm_PrintThumbHalf(h, p, "%s%s%s\tr%d, r%d", name, S(d), Cond(d), Lo(h, 0), Lo(h, 3));
}

void dcdarm_PrintT16BranchExchange(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // The register field is four bits wide, so it reaches r15; 0x4770 yields r14, printed by number.
  dcdarm_PrintThumbHalf(h, p, "%s%s\tr%d", B(h, 7) ? "blx" : "bx", Cond(d), int(F(h, 6, 3)));
}

void dcdarm_PrintT16HighRegisters(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  static const char* const kNames[4] = {"add", "cmp", "mov", "ERROR"};
  // The destination is split: bit 7 is the high bit above bits 2..0. In 0x4685 that is 1 and 101,
  // hence r13. Index 3 is the bx/blx encoding, printed by dcdarm_PrintT16BranchExchange.
  dcdarm_PrintThumbHalf(h, p, "%s%s\tr%d, r%d", kNames[F(h, 9, 8)], Cond(d), int(F(h, 7, 7) << 3 | F(h, 2, 0)),
                        int(F(h, 6, 3)));
}

void dcdarm_PrintT16LoadLiteral(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // The offset counts words, so the printed byte offset is 0 to 1020; no target address is worked
  // out.
  dcdarm_PrintThumbHalf(h, p, "ldr%s\tr%d, [pc, #%d]", Cond(d), Lo(h, 8), int(F(h, 7, 0) * 4));
}

void dcdarm_PrintT16LoadStoreRegister(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  static const char* const kNames[8] = {"str", "strh", "strb", "ldrsb", "ldr", "ldrh", "ldrb", "ldrsh"};
  dcdarm_PrintThumbHalf(h, p, "%s%s\tr%d, [r%d, r%d]", kNames[F(h, 11, 9)], Cond(d), Lo(h, 0), Lo(h, 3), Lo(h, 6));
}

void dcdarm_PrintT16LoadStoreImm(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const bool load = B(h, 11);
  const int imm5 = int(F(h, 10, 6));
  // The top nibble fixes the access size, and with it the scale of imm5: words reach 124, bytes
  // 31, halfwords 62.
  switch (F(h, 15, 12)) {
    case 6:
      dcdarm_PrintThumbHalf(h, p, "%s%s\tr%d, [r%d, #%d]", load ? "ldr" : "str", Cond(d), Lo(h, 0), Lo(h, 3), imm5 * 4);
      break;
    case 7:
      dcdarm_PrintThumbHalf(h, p, "%s%s\tr%d, [r%d, #%d]", load ? "ldrb" : "strb", Cond(d), Lo(h, 0), Lo(h, 3), imm5);
      break;
    case 8:
      dcdarm_PrintThumbHalf(h, p, "%s%s\tr%d, [r%d, #%d]", load ? "ldrh" : "strh", Cond(d), Lo(h, 0), Lo(h, 3), imm5 * 2);
      break;
    // The sp-relative form has no base field, so its register moves to bits 10..8 and the offset
    // widens to eight bits: 0x9802 gives r0, [sp, #8].
    default:
      dcdarm_PrintThumbHalf(h, p, "%s%s\tr%d, [sp, #%d]", load ? "ldr" : "str", Cond(d), Lo(h, 8), int(F(h, 7, 0) * 4));
      break;
  }
}

void dcdarm_PrintT16Exception(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  dcdarm_PrintThumbHalf(h, p, "%s%s\t#%d", B(h, 8) ? "svc" : "udf", Cond(d), int(F(h, 7, 0)));
}

// B<cond> and B: the record's offset (from the PC value, 4 ahead). The conditional branch
// takes its condition from its own field.
void dcdarm_PrintT16Branch(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // Conditions 14 and 15 under this nibble are udf and svc, which dcdarm_PrintT16Exception
  // handles.
  const bool conditional = F(h, 15, 12) == 0xd;
  // Both fields are signed halfword counts, so they are doubled. 0xe7fe holds -2, giving -4: a
  // branch to itself, as the PC value is 4 ahead.
  const int32_t offset = conditional ? SignExtend(F(h, 7, 0), 8) * 2 : SignExtend(F(h, 10, 0), 11) * 2;
  const Signed s = SignAndMagnitude(offset);
  dcdarm_PrintThumbHalf(h, p, "b%s.n\t%s0x%x", conditional ? kCondSuffix[F(h, 11, 8)] : Cond(d), s.sign, s.magnitude);
}

void dcdarm_PrintT16AddressArithmetic(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // The sp adjustment has a 7-bit word count and its own sign in bit 7: 0xb082 subtracts 8. The
  // other two forms only add, and bit 11 chooses sp or pc as base.
  if (F(h, 15, 12) == 0xb)
    dcdarm_PrintThumbHalf(h, p, "%s%s\tsp, #%d", B(h, 7) ? "sub" : "add", Cond(d), int(F(h, 6, 0) * 4));
  else if (B(h, 11))
    dcdarm_PrintThumbHalf(h, p, "add%s\tr%d, sp, #%d", Cond(d), Lo(h, 8), int(F(h, 7, 0) * 4));
  else
    dcdarm_PrintThumbHalf(h, p, "add%s\tr%d, pc, #%d", Cond(d), Lo(h, 8), int(F(h, 7, 0) * 4));
}

void dcdarm_PrintT16TwoRegisters(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // An unsupported record has no usable mnemonic, so fixed text takes its place.
  if (d->op == kDcdarmOpUnsupported) {
    dcdarm_PrintThumbHalf(h, p, "unsupported opcode");
    return;
  }
  dcdarm_PrintThumbHalf(h, p, "%s%s\tr%d, r%d", OpName(d), Cond(d), Lo(h, 0), Lo(h, 3));
}

void dcdarm_PrintT16CompareBranch(uint32_t h, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  // The offset is even, unsigned and at most 126. 0xb310 has bit 9 set and 2 in bits 7..3, so 64 +
  // 4 = 0x44.
  dcdarm_PrintThumbHalf(h, p, "%s\tr%d, 0x%x", B(h, 11) ? "cbnz" : "cbz", Lo(h, 0),
                        unsigned(F(h, 9, 9) << 6 | F(h, 7, 3) << 1));
}

void dcdarm_PrintT16PushPop(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const bool pop = B(h, 11);
  // Bit 8 adds pc when popping and lr when pushing: 0xb510 builds mask 0x4010, r4 and r14.
  const Text list = RegisterList(F(h, 7, 0) | (B(h, 8) ? (pop ? 1u << 15 : 1u << 14) : 0));
  dcdarm_PrintThumbHalf(h, p, "%s%s\t{%s}", pop ? "pop" : "push", Cond(d), list.s);
}

void dcdarm_PrintT16Multiple(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const bool load = B(h, 11);
  const uint32_t rn = F(h, 10, 8), list = F(h, 7, 0);
  const Text t = RegisterList(list);
  // A load whose base is in the list keeps the loaded value, so "!" is left out; a store shows it
  // regardless.
  dcdarm_PrintThumbHalf(h, p, "%s%s\tr%d%s, {%s}", load ? "ldmia" : "stmia", Cond(d), int(rn),
                        load && (list >> rn & 1) != 0 ? "" : "!", t.s);
}

void dcdarm_PrintT16Hint(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (d->op == kDcdarmOpUnsupported) {
    dcdarm_PrintThumbHalf(h, p, "unsupported opcode");
    return;
  }
  dcdarm_PrintThumbHalf(h, p, "%s%s", OpName(d), Cond(d));
}

// "it" and one letter per further slot: t when the slot's condition is firstcond, e when
// it is the inverse.
void dcdarm_PrintT16It(uint32_t h, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  const uint32_t firstcond = F(h, 7, 4), mask = F(h, 3, 0);
  // The two top values get their own names here instead of going through kCondSuffix.
  const char* name = firstcond < 14 ? kCondSuffix[firstcond] : firstcond == 14 ? "al" : "nv";
  const char* letter[3];
  // A mask bit equal to bit 0 of firstcond keeps the condition. All three letters are computed,
  // though some may lie past the end of the block.
  for (int k = 0; k < 3; ++k) letter[k] = (mask >> (3 - k) & 1) == (firstcond & 1) ? "t" : "e";
  // The lowest set mask bit ends the block, so it is searched from bit 0 up. For 0xbf0c the mask
  // is 1100: bit 2 ends it and one letter, "e", is printed.
  if (B(mask, 0)) dcdarm_PrintThumbHalf(h, p, "it%s%s%s\t%s", letter[0], letter[1], letter[2], name);
  else if (B(mask, 1)) dcdarm_PrintThumbHalf(h, p, "it%s%s\t%s", letter[0], letter[1], name);
  else if (B(mask, 2)) dcdarm_PrintThumbHalf(h, p, "it%s\t%s", letter[0], name);
  else dcdarm_PrintThumbHalf(h, p, "it\t%s", name);
}
