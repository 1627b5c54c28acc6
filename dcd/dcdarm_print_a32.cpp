// The A32 printers, and the texts every AArch32 printer shares (conditions, operand 2,
// register lists, load/store addresses).
//
// The text is the assembler's syntax except that registers 13 to 15 print as r13 to r15,
// immediates are decimal, branch targets are signed byte offsets from the instruction's
// PC value (8 ahead in A32), SVC prints its number as "#n", lists have no blanks, and LDRD,
// LDREXD and the exclusive stores name every register.
#include "dcd/dcdarm_aarch32.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"

using namespace dcdarm32;

namespace dcdarm32 {

// Conditions 2 and 3 print as "cs" and "cc", the names every assembler reads.
const char* const kCondSuffix[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                     "hi", "ls", "ge", "lt", "gt", "le", "",   ""};
// Indexed by the operand's shiftKind. The MOV path of dcdarm_PrintA32DataProcessing looks names up
// without a mask, so kRrx has to stay a valid index here.
const char* const kShiftNames[5] = {"lsl", "lsr", "asr", "ror", "rrx"};
// Indexed by the low four bits of a barrier word. The empty entries are options that have no name
// here, so such a barrier prints its mnemonic and a tab with nothing after it; option 11 prints
// "ish".
const char* const kBarrierOptions[16] = {"", "", "oshst", "osh", "", "", "nshst", "nsh",
                                         "", "", "ishst", "ish", "", "", "st", "sy"};

// Takes the condition from the decoded record, which also serves words that carry no condition of
// their own, such as a Thumb instruction inside an IT block. Conditions 14 and 15 give an empty
// suffix.
const char* Cond(const dcdarm_DecodedInstr* d) { return kCondSuffix[d->cond & 15]; }
// Suits A32 words alone, where bits 31..28 are the condition. The shift leaves 0..15, so the index
// needs no mask.
const char* CondOfWord(uint32_t w) { return kCondSuffix[w >> 28]; }

// The range check comes before the lookup, so an operation number outside the table prints as
// "unsupported" and does not read past the rows.
const char* OpName(const dcdarm_DecodedInstr* d) {
  return d->op < uint32_t(kDcdarmOperationCount) ? kDcdarmOperations.rows[d->op].mnemonic : "unsupported";
}

// Kind 0 is an immediate, kind 2 a register shifted by a register, and any other kind a register
// shifted by a constant. The minus sign of a subtracted offset goes after "#" for an immediate and
// before the register otherwise: "#-4", "-r3, lsl #2".
Text Operand2Text(const dcdarm_Operand2& o) {
  Text t;
  const char* sign = o.subtract != 0 ? "-" : "";
  // The value prints as a signed number, so 0xff000000 comes out as #-16777216.
  if (o.kind == 0) {
    qlibc_snprintf(t.s, sizeof t.s, "#%s%d", sign, int32_t(o.value));
  } else if (o.kind == 2) {
    // Here o.shift is a register number, not an amount. The mask keeps the lookup within the four
    // shifts that can take a register amount.
    qlibc_snprintf(t.s, sizeof t.s, "%sr%d, %s r%d", sign, int(o.value), kShiftNames[o.shiftKind & 3],
                   int(o.shift));
  } else if (o.shiftKind == kRrx) {
    // RRX has no amount to print, so it is tested before the constant shifts.
    qlibc_snprintf(t.s, sizeof t.s, "%sr%d, rrx", sign, int(o.value));
  } else if (o.shift != 0) {
    qlibc_snprintf(t.s, sizeof t.s, "%sr%d, %s #%d", sign, int(o.value), kShiftNames[o.shiftKind],
                   int(o.shift));
  } else {
    qlibc_snprintf(t.s, sizeof t.s, "%sr%d", sign, int(o.value));
  }
  return t;
}

// Turns a 16-bit mask into names in ascending order: 0x4003 gives "r0,r1,r14". All sixteen
// registers need 53 characters and the terminator, and t.s must hold that much, because the
// running position counts on nothing being cut off.
Text RegisterList(uint32_t list) {
  Text t;
  // An empty mask never enters the snprintf below, so the terminator has to be written first.
  t.s[0] = 0;
  size_t at = 0;
  for (int r = 0; r < 16; ++r) {
    if ((list >> r & 1) == 0) continue;
    // The position doubles as the test for the first name, which takes no comma before it.
    at += size_t(qlibc_snprintf(t.s + at, sizeof t.s - at, "%sr%d", at == 0 ? "" : ",", r));
  }
  return t;
}

// Splits the address so that one format, "[r%d%s, %s%s", serves every form. Pre-indexed closes the
// bracket after the offset, "[r1, #4]" or "[r1, #4]!"; post-indexed closes it after the base,
// "[r1], #4", and needs no "!" because it writes back anyway.
Address AddressPieces(bool preIndexed, bool writeBack, const dcdarm_Operand2& o) {
  Address a{preIndexed ? "" : "]", Operand2Text(o), preIndexed ? (writeBack ? "]!" : "]") : ""};
  return a;
}

}  // namespace dcdarm32

namespace {

// Branch offsets print in hexadecimal, and %x has no sign, so the sign travels as separate text:
// -8 becomes "-" and 8, printed "-0x8".
struct Signed {
  const char* sign;
  uint32_t magnitude;
};
// Negation is done in 64 bits because the most negative 32-bit value has no positive counterpart
// in int32_t; it yields 0x80000000.
Signed SignAndMagnitude(int32_t v) {
  return v < 0 ? Signed{"-", uint32_t(-int64_t(v))} : Signed{"", uint32_t(v)};
}

}  // namespace

// Stands in the table for the silent classes, which need an entry because every AArch32 class must
// be listed there.
void dcdarm_PrintAArch32Nothing(uint32_t, const dcdarm_DecodedInstr*, qlog_Printer*) {}

void dcdarm_PrintA32Clrex(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  dcdarm_PrintWord(w, p, "clrex");
}

// Bits 5..4 select the barrier: 0 is dsb, 1 is dmb, 2 is isb. The value 3 names no barrier and has
// to be caught first, or the letters below would combine into "imb".
void dcdarm_PrintA32Barrier(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  if (B(w, 5) && B(w, 4)) {
    dcdarm_PrintWord(w, p, "undefined instr");
    return;
  }
  dcdarm_PrintWord(w, p, "%s%sb\t%s", B(w, 5) ? "i" : "d", B(w, 4) ? "m" : "s", kBarrierOptions[F(w, 3, 0)]);
}

void dcdarm_PrintA32Udf(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  // The 16-bit number is split around bits 7..4: twelve bits from 19..8, then four from 3..0. The
  // word 0xe7f123f4 gives 0x1234, printed as #4660.
  dcdarm_PrintWord(w, p, "udf\t#%d", int(F(w, 19, 8) << 4 | F(w, 3, 0)));
}

// Bit 24 separates data from instruction preloads. The "w" for a preload with intent to write
// applies to the data form alone and is marked by bit 22 being clear.
void dcdarm_PrintA32Preload(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const Text o = Operand2Text(d->operand2);
  dcdarm_PrintWord(w, p, "%s%s\t[r%d, %s]", B(w, 24) ? "pld" : "pli", B(w, 24) && !B(w, 22) ? "w" : "",
                   int(Rn(w)), o.s);
}

// The offset comes from the record because this form adds a halfword bit to the branch field. No
// condition prints, since the condition field of this encoding is 15.
void dcdarm_PrintA32BlxImm(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const Signed s = SignAndMagnitude(d->imm);
  dcdarm_PrintWord(w, p, "blx\t%s0x%x", s.sign, s.magnitude);
}

// The architecture puts the destination of a multiply where other instructions keep Rn, and the
// accumulator where they keep Rd, so the short forms print Rn first and Rd last. The long forms
// print Rd, the low half of the result, before Rn, the high half.
void dcdarm_PrintA32Multiply(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  static const char* const kNames[8] = {"mul", "mla", "umaal", "mls", "umull", "umlal", "smull", "smlal"};
  const uint32_t kind = F(w, 23, 21);
  // Kinds 2 and 3, umaal and mls, have no flag-setting form, so bit 20 adds no "s" to them.
  const char* s = B(w, 20) && kind != 2 && kind != 3 ? "s" : "";
  if (kind == 0)
    dcdarm_PrintWord(w, p, "%s%s%s\tr%d, r%d, r%d", kNames[kind], s, CondOfWord(w), int(Rn(w)), int(Rm(w)), int(Rs(w)));
  else if (kind == 1 || kind == 3)
    dcdarm_PrintWord(w, p, "%s%s%s\tr%d, r%d, r%d, r%d", kNames[kind], s, CondOfWord(w), int(Rn(w)), int(Rm(w)),
                     int(Rs(w)), int(Rd(w)));
  else
    dcdarm_PrintWord(w, p, "%s%s%s\tr%d, r%d, r%d, r%d", kNames[kind], s, CondOfWord(w), int(Rd(w)), int(Rn(w)),
                     int(Rm(w)), int(Rs(w)));
}

// The doubleword and store forms name every register: "strex r0, r1, [r2]". Load-acquire and
// store-release share the group (bits 9..8: 00 plain, 10 exclusive, 11 the older exclusives);
// the decoder leaves them unsupported, but the line names them as they are.
void dcdarm_PrintA32Exclusive(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  const char* c = CondOfWord(w);
  // Bit 23 clear means the old swap instructions, which do not use the size and kind fields read
  // below.
  if (!B(w, 23)) {
    dcdarm_PrintWord(w, p, "swp%s%s\tr%d, r%d, [r%d]", B(w, 22) ? "b" : "", c, int(Rd(w)), int(Rm(w)), int(Rn(w)));
    return;
  }
  static const char* const kSize[4] = {"", "d", "b", "h"};
  const uint32_t size = F(w, 22, 21), kind = F(w, 9, 8);
  // Kind 1 names nothing, and the plain load-acquire and store-release have no doubleword form.
  // Returning here keeps a "ldad" or "stld" from being printed.
  if (kind == 1 || (kind == 0 && size == 1)) {
    dcdarm_PrintWord(w, p, "unsupported opcode");
    return;
  }
  const bool load = B(w, 20);
  if (kind == 0) {
    // A plain store-release has no status result, and its data register is in Rm; the load's
    // destination is in Rd.
    dcdarm_PrintWord(w, p, "%s%s%s\tr%d, [r%d]", load ? "lda" : "stl", kSize[size], c, int(load ? Rd(w) : Rm(w)),
                     int(Rn(w)));
    return;
  }
  const char* ex = kind == 3 ? (load ? "ldrex" : "strex") : (load ? "ldaex" : "stlex");
  if (load) {
    // A doubleword uses two consecutive registers but encodes the first alone, so the second is
    // printed as the first plus one.
    if (size == 1) dcdarm_PrintWord(w, p, "%sd%s\tr%d, r%d, [r%d]", ex, c, int(Rd(w)), int(Rd(w) + 1), int(Rn(w)));
    else dcdarm_PrintWord(w, p, "%s%s%s\tr%d, [r%d]", ex, kSize[size], c, int(Rd(w)), int(Rn(w)));
  } else {
    // Stores print the status register Rd first, then the data from Rm, and for a doubleword its
    // successor as well.
    if (size == 1)
      dcdarm_PrintWord(w, p, "%sd%s\tr%d, r%d, r%d, [r%d]", ex, c, int(Rd(w)), int(Rm(w)), int(Rm(w) + 1), int(Rn(w)));
    else dcdarm_PrintWord(w, p, "%s%s%s\tr%d, r%d, [r%d]", ex, kSize[size], c, int(Rd(w)), int(Rm(w)), int(Rn(w)));
  }
}

// The name comes from bit 20 and bits 6..5. Both doubleword transfers sit in the row with bit 20
// clear, so ldrd is found there although it loads; the signed loads take the same two columns in
// the other row.
void dcdarm_PrintA32ExtraLoadStore(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  static const char* const kNames[2][4] = {{"", "strh", "ldrd", "strd"}, {"", "ldrh", "ldrsb", "ldrsh"}};
  const bool pre = B(w, 24), wb = B(w, 21);
  const char* name = kNames[B(w, 20)][F(w, 6, 5)];
  const Address a = AddressPieces(pre, wb, d->operand2);
  // The doubleword forms name the pair, as in "ldrd r0, r1, [r2, #8]", and do not get the "t"
  // suffix. In the other forms post-indexing with bit 21 set is the unprivileged access, which is
  // what "t" marks.
  if (!B(w, 20) && F(w, 6, 5) >= 2)
    dcdarm_PrintWord(w, p, "%s%s\tr%d, r%d, [r%d%s, %s%s", name, CondOfWord(w), int(Rd(w)), int(Rd(w) + 1),
                     int(Rn(w)), a.afterBase, a.offset.s, a.close);
  else
    dcdarm_PrintWord(w, p, "%s%s%s\tr%d, [r%d%s, %s%s", name, !pre && wb ? "t" : "", CondOfWord(w), int(Rd(w)),
                     int(Rn(w)), a.afterBase, a.offset.s, a.close);
}

// Bits 19..18 choose the flag fields to write: 1 is the GE bits "s", 2 the condition flags "f", 3
// both. With neither bit set the text shows ERROR.
void dcdarm_PrintA32Msr(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  static const char* const kFields[4] = {"ERROR", "s", "f", "fs"};
  dcdarm_PrintWord(w, p, "msr%s\tAPSR_%s, r%d", CondOfWord(w), kFields[F(w, 19, 18)], int(Rm(w)));
}

void dcdarm_PrintA32Mrs(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  dcdarm_PrintWord(w, p, "mrs%s\tr%d, APSR", CondOfWord(w), int(Rd(w)));
}

void dcdarm_PrintA32BranchExchange(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  dcdarm_PrintWord(w, p, "%s%s\tr%d", B(w, 5) ? "blx" : "bx", CondOfWord(w), int(Rm(w)));
}

void dcdarm_PrintA32Clz(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  dcdarm_PrintWord(w, p, "clz%s\tr%d, r%d", CondOfWord(w), int(Rd(w)), int(Rm(w)));
}

// The operands print as Rd, Rm, Rn, the reverse of the usual source order, because the saturating
// additions take Rm as the first operand. For a subtraction, swapping them would change the
// meaning.
void dcdarm_PrintA32SaturatingAdd(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  dcdarm_PrintWord(w, p, "%s%s\tr%d, r%d, r%d", OpName(d), CondOfWord(w), int(Rd(w)), int(Rm(w)), int(Rn(w)));
}

// Builds one line for all sixteen opcodes by leaving out what an opcode lacks: compares (8 to 11)
// have no destination, mov and mvn have no first source. Opcode 4 with bit 20 set prints "adds r0,
// r1, #1".
void dcdarm_PrintA32DataProcessing(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  static const char* const kNames[16] = {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc",
                                         "tst", "teq", "cmp", "cmn", "orr", "mov", "bic", "mvn"};
  const uint32_t opcode = F(w, 24, 21);
  const bool compare = opcode >= 8 && opcode <= 11;
  // Compares exist to set the flags, so their set bit 20 is not shown as a suffix.
  const char* s = B(w, 20) && !compare ? "s" : "";
  const dcdarm_Operand2& o = d->operand2;
  if (opcode == 13 && o.kind != 0) {
    // MOV of a shifted register prints the shift as the operation.
    const bool shifted = o.kind == 2 || o.shiftKind == kRrx || o.shift != 0;
    // An unshifted register is a true mov. Without this branch it would print as "lsl" with an
    // amount of 0.
    if (!shifted) {
      dcdarm_PrintWord(w, p, "mov%s%s\tr%d, r%d", s, CondOfWord(w), int(Rd(w)), int(o.value));
      return;
    }
    char amount[16];
    // The rrx name says everything, so its amount is empty; the others append a register or a
    // constant, as in "lsl r0, r1, #2".
    if (o.shiftKind == kRrx) amount[0] = 0;
    else if (o.kind == 2) qlibc_snprintf(amount, sizeof amount, ", r%d", int(o.shift));
    else qlibc_snprintf(amount, sizeof amount, ", #%d", int(o.shift));
    dcdarm_PrintWord(w, p, "%s%s%s\tr%d, r%d%s", kShiftNames[o.shiftKind], s, CondOfWord(w), int(Rd(w)),
                     int(o.value), amount);
    return;
  }
  char rd[8] = "", rn[8] = "";
  // Absent operands stay empty strings, with the comma and blank part of each present one, so the
  // final format needs no cases.
  if (!compare) qlibc_snprintf(rd, sizeof rd, "r%d, ", int(Rd(w)));
  if (opcode != 13 && opcode != 15) qlibc_snprintf(rn, sizeof rn, "r%d, ", int(Rn(w)));
  const Text op2 = Operand2Text(o);
  dcdarm_PrintWord(w, p, "%s%s%s\t%s%s%s", kNames[opcode], s, CondOfWord(w), rd, rn, op2.s);
}

// Bits 22..21 choose the group. Bits 5 and 6 pick the bottom or top half of Rm and Rs, so x=1 and
// y=0 give "smlatb".
void dcdarm_PrintA32HalfwordMultiply(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  const char* x = B(w, 5) ? "t" : "b";
  const char* y = B(w, 6) ? "t" : "b";
  const char* c = CondOfWord(w);
  switch (F(w, 22, 21)) {
    case 0:
      dcdarm_PrintWord(w, p, "smla%s%s%s\tr%d, r%d, r%d, r%d", x, y, c, int(Rn(w)), int(Rm(w)), int(Rs(w)), int(Rd(w)));
      break;
    case 1:
      // In the word-by-halfword group bit 5 is no half selector: set it means smulw, clear the
      // accumulating smlaw. That is why y alone appears in these names.
      if (B(w, 5)) dcdarm_PrintWord(w, p, "smulw%s%s\tr%d, r%d, r%d", y, c, int(Rn(w)), int(Rm(w)), int(Rs(w)));
      else dcdarm_PrintWord(w, p, "smlaw%s%s\tr%d, r%d, r%d, r%d", y, c, int(Rn(w)), int(Rm(w)), int(Rs(w)), int(Rd(w)));
      break;
    case 2:
      dcdarm_PrintWord(w, p, "smlal%s%s%s\tr%d, r%d, r%d, r%d", x, y, c, int(Rd(w)), int(Rn(w)), int(Rm(w)), int(Rs(w)));
      break;
    default:
      dcdarm_PrintWord(w, p, "smul%s%s%s\tr%d, r%d, r%d", x, y, c, int(Rn(w)), int(Rm(w)), int(Rs(w)));
      break;
  }
}

// A pkhbt with a zero shift field has no shift and prints none. For pkhtb a zero field stands for
// asr #32, so its shift always prints, with the amount taken from the record.
void dcdarm_PrintA32Pack(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const char* name = B(w, 6) ? "pkhtb" : "pkhbt";
  if (F(w, 11, 7) == 0 && !B(w, 6))
    dcdarm_PrintWord(w, p, "%s%s\tr%d, r%d, r%d", name, CondOfWord(w), int(Rd(w)), int(Rn(w)), int(Rm(w)));
  else
    dcdarm_PrintWord(w, p, "%s%s\tr%d, r%d, r%d, %s #%d", name, CondOfWord(w), int(Rd(w)), int(Rn(w)), int(Rm(w)),
                     B(w, 6) ? "asr" : "lsl", int(d->operand2.shift));
}

void dcdarm_PrintA32Sel(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  dcdarm_PrintWord(w, p, "sel%s\tr%d, r%d, r%d", CondOfWord(w), int(Rd(w)), int(Rn(w)), int(Rm(w)));
}

// The 16-bit immediate is bits 19..16 above bits 11..0: fields 1 and 0x234 make 0x1234, printed as
// #4660. For movt the number is the half written, not yet shifted.
void dcdarm_PrintA32MoveWide(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  dcdarm_PrintWord(w, p, "%s%s\tr%d, #%d", B(w, 22) ? "movt" : "movw", CondOfWord(w), int(Rd(w)),
                   int(F(w, 19, 16) << 12 | F(w, 11, 0)));
}

void dcdarm_PrintA32Hint(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  dcdarm_PrintWord(w, p, "%s%s", OpName(d), Cond(d));
}

// Post-indexing writes back by itself, so bit 21 set there means the unprivileged access: ldrt,
// strbt. When pre-indexed, the same bit prints as "!".
void dcdarm_PrintA32LoadStore(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const bool pre = B(w, 24), wb = B(w, 21);
  const Address a = AddressPieces(pre, wb, d->operand2);
  dcdarm_PrintWord(w, p, "%s%s%s%s\tr%d, [r%d%s, %s%s", B(w, 20) ? "ldr" : "str", B(w, 22) ? "b" : "",
                   !pre && wb ? "t" : "", CondOfWord(w), int(Rd(w)), int(Rn(w)), a.afterBase, a.offset.s, a.close);
}

void dcdarm_PrintA32Branch(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const Signed s = SignAndMagnitude(d->imm);
  dcdarm_PrintWord(w, p, "%s%s\t%s0x%x", B(w, 24) ? "bl" : "b", CondOfWord(w), s.sign, s.magnitude);
}

void dcdarm_PrintA32Parallel(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  dcdarm_PrintWord(w, p, "%s%s\tr%d, r%d, r%d", OpName(d), CondOfWord(w), int(Rd(w)), int(Rn(w)), int(Rm(w)));
}

// Bits 22 and 7 together select the name: 0,0 rev; 0,1 rev16; 1,0 rbit; 1,1 revsh.
void dcdarm_PrintA32Reverse(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  const char* name = B(w, 22) ? (B(w, 7) ? "revsh" : "rbit") : (B(w, 7) ? "rev16" : "rev");
  dcdarm_PrintWord(w, p, "%s%s\tr%d, r%d", name, CondOfWord(w), int(Rd(w)), int(Rm(w)));
}

void dcdarm_PrintA32Saturate16(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  dcdarm_PrintWord(w, p, "%s%s\tr%d, #%d, r%d", B(w, 22) ? "usat16" : "ssat16", CondOfWord(w), int(Rd(w)), d->imm,
                   int(Rm(w)));
}

// The saturation width and the shift amount are printed as the record holds them; a recorded shift
// of 0 leaves the shift text out.
void dcdarm_PrintA32Saturate(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const char* name = B(w, 22) ? "usat" : "ssat";
  if (d->operand2.shift == 0)
    dcdarm_PrintWord(w, p, "%s%s\tr%d, #%d, r%d", name, CondOfWord(w), int(Rd(w)), d->imm, int(Rm(w)));
  else
    dcdarm_PrintWord(w, p, "%s%s\tr%d, #%d, r%d, %s #%d", name, CondOfWord(w), int(Rd(w)), d->imm, int(Rm(w)),
                     B(w, 6) ? "asr" : "lsl", int(d->operand2.shift));
}

// Rn equal to 15 marks the plain extension without an addition, so that operand is dropped. The
// rotation is printed as recorded, and 0 prints nothing.
void dcdarm_PrintA32Extend(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const uint32_t rot = d->operand2.shift;
  const char* name = OpName(d);
  if (Rn(w) == 15) {
    if (rot == 0) dcdarm_PrintWord(w, p, "%s%s\tr%d, r%d", name, CondOfWord(w), int(Rd(w)), int(Rm(w)));
    else dcdarm_PrintWord(w, p, "%s%s\tr%d, r%d, ror #%d", name, CondOfWord(w), int(Rd(w)), int(Rm(w)), int(rot));
  } else {
    if (rot == 0)
      dcdarm_PrintWord(w, p, "%s%s\tr%d, r%d, r%d", name, CondOfWord(w), int(Rd(w)), int(Rn(w)), int(Rm(w)));
    else
      dcdarm_PrintWord(w, p, "%s%s\tr%d, r%d, r%d, ror #%d", name, CondOfWord(w), int(Rd(w)), int(Rn(w)),
                       int(Rm(w)), int(rot));
  }
}

// Bit 5 means different things by operation: rounding ("r") for the most-significant-word
// multiplies, swapped halves ("x") for the dual ones, nothing for divisions.
void dcdarm_PrintA32SignedMultiply(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const uint32_t op = d->op;
  const bool isDiv = op == dcdarm_Op("sdiv") || op == dcdarm_Op("udiv");
  const bool isLong = op == dcdarm_Op("smlald") || op == dcdarm_Op("smlsld");
  const bool msw = op == dcdarm_Op("smmla") || op == dcdarm_Op("smmls") || op == dcdarm_Op("smmul");
  const char* suffix = isDiv || !B(w, 5) ? "" : msw ? "r" : "x";
  const char* c = CondOfWord(w);
  // The long forms print the two result registers first. Otherwise Rd is the accumulator: 15 means
  // there is none, and divisions have none either, so both print three registers.
  if (isLong)
    dcdarm_PrintWord(w, p, "%s%s%s\tr%d, r%d, r%d, r%d", OpName(d), suffix, c, int(Rd(w)), int(Rn(w)), int(Rm(w)),
                     int(Rs(w)));
  else if (Rd(w) == 15 || isDiv)
    dcdarm_PrintWord(w, p, "%s%s%s\tr%d, r%d, r%d", OpName(d), suffix, c, int(Rn(w)), int(Rm(w)), int(Rs(w)));
  else
    dcdarm_PrintWord(w, p, "%s%s%s\tr%d, r%d, r%d, r%d", OpName(d), suffix, c, int(Rn(w)), int(Rm(w)), int(Rs(w)),
                     int(Rd(w)));
}

void dcdarm_PrintA32Usad(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  if (Rd(w) == 15) dcdarm_PrintWord(w, p, "usad8%s\tr%d, r%d, r%d", CondOfWord(w), int(Rn(w)), int(Rm(w)), int(Rs(w)));
  else
    dcdarm_PrintWord(w, p, "usada8%s\tr%d, r%d, r%d, r%d", CondOfWord(w), int(Rn(w)), int(Rm(w)), int(Rs(w)),
                     int(Rd(w)));
}

// The field holds the width minus one: lsb 4 and a field of 7 print "#4, #8".
void dcdarm_PrintA32BitfieldExtract(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  dcdarm_PrintWord(w, p, "%sbfx%s\tr%d, r%d, #%d, #%d", B(w, 22) ? "u" : "s", CondOfWord(w), int(Rd(w)), int(Rm(w)),
                   int(F(w, 11, 7)), int(F(w, 20, 16) + 1));
}

// Unlike the extract forms, the insert encodes the top bit and not the width: lsb 4 and top bit 11
// give a width of 8. Rm equal to 15 means there is no source, which is bfc.
void dcdarm_PrintA32BitfieldInsert(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  const int lsb = int(F(w, 11, 7)), width = int(F(w, 20, 16)) - lsb + 1;
  if (Rm(w) == 15) dcdarm_PrintWord(w, p, "bfc%s\tr%d, #%d, #%d", CondOfWord(w), int(Rd(w)), lsb, width);
  else dcdarm_PrintWord(w, p, "bfi%s\tr%d, r%d, #%d, #%d", CondOfWord(w), int(Rd(w)), int(Rm(w)), lsb, width);
}

// The user-register and exception-return forms (bit 22) are left unsupported by the decoder;
// their line keeps the assembler's "^" so that it is not read as a plain transfer.
void dcdarm_PrintA32BlockTransfer(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  // Indexed by bits 24..23; increment-after is the default mode and prints no suffix.
  static const char* const kModes[4] = {"da", "", "db", "ib"};
  const bool load = B(w, 20), wb = B(w, 21), user = B(w, 22);
  const uint32_t mode = F(w, 24, 23);
  const Text list = RegisterList(F(w, 15, 0));
  // Handled before push and pop, so a transfer with "^" on r13 keeps its full ldm or stm form.
  if (user) {
    dcdarm_PrintWord(w, p, "%s%s%s\tr%d%s, {%s}^", load ? "ldm" : "stm", kModes[mode], CondOfWord(w), int(Rn(w)),
                     wb ? "!" : "", list.s);
    return;
  }
  // With r13 and write-back, pop is the increment-after load and push the decrement-before store.
  // Other modes on r13 keep the general name.
  if (Rn(w) == 13 && wb && ((load && mode == 1) || (!load && mode == 2))) {
    dcdarm_PrintWord(w, p, "%s%s\t{%s}", load ? "pop" : "push", CondOfWord(w), list.s);
    return;
  }
  dcdarm_PrintWord(w, p, "%s%s%s\tr%d%s, {%s}", load ? "ldm" : "stm", kModes[mode], CondOfWord(w), int(Rn(w)),
                   wb ? "!" : "", list.s);
}

// Thumb's MCR and MRC (class 163) share this printer; their condition is the IT slot's.
void dcdarm_PrintA32Coprocessor(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // A top field of 15 marks the mcr2 and mrc2 forms, which take no condition. Otherwise the
  // condition is read from the record, because the top bits of a Thumb word are not one.
  const bool uncond = F(w, 31, 28) == 15;
  dcdarm_PrintWord(w, p, "%s%s%s\t%d, %d, r%d, cr%d, cr%d, {%d}", B(w, 20) ? "mrc" : "mcr", uncond ? "2" : "",
                   uncond ? "" : Cond(d), int(F(w, 11, 8)), int(F(w, 23, 21)), int(Rd(w)), int(Rn(w)),
                   int(Rm(w)), int(F(w, 7, 5)));
}

void dcdarm_PrintA32Svc(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  dcdarm_PrintWord(w, p, "svc%s\t#%d", CondOfWord(w), int(F(w, 23, 0)));
}
