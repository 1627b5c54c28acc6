// The 32-bit Thumb integer printers ("(0x%04x 0x%04x)\t" prefix). The condition suffix is
// the record's (the IT slot's condition, nothing outside a block; B<cond> its own).
#include "dcd/dcdarm_aarch32.h"
#include "qlibc/qlibc_stdio.h"

using namespace dcdarm32;

namespace {

// The first halfword sits in the upper 16 bits of the word, so these two fields come from the
// second one.
constexpr int Rt(uint32_t w) { return int(F(w, 15, 12)); }
constexpr int Rd32(uint32_t w) { return int(F(w, 11, 8)); }
constexpr int N(uint32_t w) { return int(Rn(w)); }
constexpr int M(uint32_t w) { return int(Rm(w)); }

struct Signed {
  const char* sign;
  uint32_t magnitude;
};
// Negation happens in 64 bits so that INT32_MIN does not overflow; -6 gives "-" and 6.
Signed SignAndMagnitude(int32_t v) {
  return v < 0 ? Signed{"-", uint32_t(-int64_t(v))} : Signed{"", uint32_t(v)};
}

// Each caller in this file returns without printing a line when this holds, unlike the 16-bit
// printers, which write "unsupported opcode".
bool IsUnsupported(const dcdarm_DecodedInstr* d) { return d->op == kDcdarmOpUnsupported; }

}  // namespace

void dcdarm_PrintT32TableBranch(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // Bit 4 selects halfword table entries, whose index is doubled, hence the fixed "lsl #1".
  if (B(w, 4)) dcdarm_PrintThumbPair(w, p, "tbh%s\t[r%d, r%d, lsl #1]", Cond(d), N(w), M(w));
  else dcdarm_PrintThumbPair(w, p, "tbb%s\t[r%d, r%d]", Cond(d), N(w), M(w));
}

// Load-acquire and store-release share these bits (bits 7..4 from 1000); the decoder leaves
// them unsupported, but the line names them as they are.
void dcdarm_PrintT32ExclusiveSized(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  static const char* const kSize[4] = {"b", "h", "", "d"};
  const uint32_t size = F(w, 5, 4);
  // The word-sized exclusives are encoded elsewhere and printed by dcdarm_PrintT32Exclusive, so
  // size 2 gives no line and the empty entry of kSize is never used.
  if (size == 2 || IsUnsupported(d)) return;
  const char* c = Cond(d);
  if (B(w, 20)) {
    if (size == 3) dcdarm_PrintThumbPair(w, p, "ldrexd%s\tr%d, r%d, [r%d]", c, Rt(w), Rd32(w), N(w));
    else dcdarm_PrintThumbPair(w, p, "ldrex%s%s\tr%d, [r%d]", kSize[size], c, Rt(w), N(w));
  } else {
    // The status register comes first and sits in bits 3..0, because bits 11..8 are needed for the
    // second data register of the doubleword form.
    if (size == 3) dcdarm_PrintThumbPair(w, p, "strexd%s\tr%d, r%d, r%d, [r%d]", c, M(w), Rt(w), Rd32(w), N(w));
    else dcdarm_PrintThumbPair(w, p, "strex%s%s\tr%d, r%d, [r%d]", kSize[size], c, M(w), Rt(w), N(w));
  }
}

void dcdarm_PrintT32Exclusive(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (IsUnsupported(d)) return;
  // Only the word form has an offset, and it is shown even when zero. Its store keeps the status
  // register in bits 11..8, not in bits 3..0 as the sized forms do.
  if (B(w, 20)) dcdarm_PrintThumbPair(w, p, "ldrex%s\tr%d, [r%d, #%d]", Cond(d), Rt(w), N(w), d->imm);
  else dcdarm_PrintThumbPair(w, p, "strex%s\tr%d, r%d, [r%d, #%d]", Cond(d), Rd32(w), Rt(w), N(w), d->imm);
}

void dcdarm_PrintT32Dual(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const bool pre = B(w, 24), wb = B(w, 21);
  const char* c = Cond(d);
  // With neither pre-indexing nor writeback the word is not a dual transfer at all, so this block
  // handles the whole case and returns.
  if (!pre && !wb) {
    // Load-acquire, store-release and their exclusives, by bits 7..4.
    static const char* const kSize[4] = {"b", "h", "", "d"};
    const uint32_t op = F(w, 7, 4), size = op & 3;
    const bool load = B(w, 20);
    // Values below 8 are not in this group, and 11 would be a doubleword lda or stl, which does
    // not exist. 8 to 10 are the plain forms and 12 to 15 the exclusive ones; 13, for example, is
    // size 1, "h".
    if (op < 8 || op == 11) return;
    if (op < 12) {
      dcdarm_PrintThumbPair(w, p, "%s%s%s\tr%d, [r%d]", load ? "lda" : "stl", kSize[size], c, Rt(w), N(w));
    } else if (load) {
      if (size == 3) dcdarm_PrintThumbPair(w, p, "ldaexd%s\tr%d, r%d, [r%d]", c, Rt(w), Rd32(w), N(w));
      else dcdarm_PrintThumbPair(w, p, "ldaex%s%s\tr%d, [r%d]", kSize[size], c, Rt(w), N(w));
    } else {
      // As in dcdarm_PrintT32ExclusiveSized, the status register is in bits 3..0 and is printed
      // first.
      if (size == 3) dcdarm_PrintThumbPair(w, p, "stlexd%s\tr%d, r%d, r%d, [r%d]", c, M(w), Rt(w), Rd32(w), N(w));
      else dcdarm_PrintThumbPair(w, p, "stlex%s%s\tr%d, r%d, [r%d]", kSize[size], c, M(w), Rt(w), N(w));
    }
    return;
  }
  // The closing bracket follows the base when post-indexed and the offset otherwise, so the
  // address arrives in pieces that the format string puts around the offset.
  const Address a = AddressPieces(pre, wb, d->operand2);
  dcdarm_PrintThumbPair(w, p, "%s%s\tr%d, r%d, [r%d%s, %s%s", B(w, 20) ? "ldrd" : "strd", c, Rt(w), Rd32(w), N(w),
                        a.afterBase, a.offset.s, a.close);
}

void dcdarm_PrintT32Multiple(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const bool load = B(w, 20), wb = B(w, 21), before = B(w, 24);
  const Text list = RegisterList(F(w, 15, 0));
  // Load with increment-after is pop and store with decrement-before is push, that is, load and
  // before differ. 0xe92d4010 has bits 24 and 21 set, bit 20 clear and base 13, so it prints as
  // push. Without writeback, or in the other direction, the generic name stays.
  if (N(w) == 13 && wb && load != before) {
    dcdarm_PrintThumbPair(w, p, "%s%s\t{%s}", load ? "pop" : "push", Cond(d), list.s);
    return;
  }
  // Increment-after is the default and gets no suffix; only "db" is spelled out.
  dcdarm_PrintThumbPair(w, p, "%s%s%s\tr%d%s, {%s}", load ? "ldm" : "stm", before ? "db" : "", Cond(d), N(w),
                        wb ? "!" : "", list.s);
}

void dcdarm_PrintT32Pack(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // Bit 5 fixes both the name and the shift type: pkhtb goes with asr, pkhbt with lsl. The amount
  // is the record's, and a zero drops the shift text.
  const char* name = B(w, 5) ? "pkhtb" : "pkhbt";
  if (d->operand2.shift == 0)
    dcdarm_PrintThumbPair(w, p, "%s%s\tr%d, r%d, r%d", name, Cond(d), Rd32(w), N(w), M(w));
  else
    dcdarm_PrintThumbPair(w, p, "%s%s\tr%d, r%d, r%d, %s #%d", name, Cond(d), Rd32(w), N(w), M(w),
                          B(w, 5) ? "asr" : "lsl", int(d->operand2.shift));
}

// Classes 104 (shifted register) and 122 (modified immediate).
void dcdarm_PrintT32DataProcessing(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (IsUnsupported(d)) return;
  const uint32_t opcode = F(w, 24, 21);
  Text operand;
  // Bit 25 set means the shifted-register class; clear means an immediate the record already holds
  // expanded. That value is shown signed, so 0xffffffff prints as #-1.
  if (B(w, 25)) operand = Operand2Text(d->operand2);
  else qlibc_snprintf(operand.s, sizeof operand.s, "#%d", int32_t(d->operand2.value));
  const char* name = OpName(d);
  const char* s = B(w, 20) ? "s" : "";
  const int rd = Rd32(w), rn = N(w);
  // Flag-setting and, eor, add and sub with destination 15 discard their result: these are the
  // test and compare instructions. rd is not printed, nor the "s". 0xf1b10f05 has opcode 13, bit
  // 20 set, rd 15 and rn 1, so it prints ".w", r1 and #5.
  if (rd == 15 && B(w, 20) && (opcode == 0 || opcode == 4 || opcode == 8 || opcode == 13)) {
    dcdarm_PrintThumbPair(w, p, "%s%s%s\tr%d, %s", name, Cond(d), opcode == 13 ? ".w" : "", rn, operand.s);
  } else if (rn == 15 && (opcode == 2 || opcode == 3)) {
    dcdarm_PrintThumbPair(w, p, "%s%s%s%s\tr%d, %s", name, s, Cond(d), ".w", rd, operand.s);
  } else {
    // add, sub and rsb are marked ".w" here to tell them from their 16-bit encodings.
    const bool wide = opcode == 8 || opcode == 13 || opcode == 14;
    dcdarm_PrintThumbPair(w, p, "%s%s%s%s\tr%d, r%d, %s", name, s, Cond(d), wide ? ".w" : "", rd, rn, operand.s);
  }
}

// Parallel addition and subtraction, SEL: Rd, Rn, Rm; the saturating additions: Rd, Rm, Rn;
// CLZ and the REV family: Rd, Rm.
void dcdarm_PrintT32Misc(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (IsUnsupported(d)) return;
  // The classes differ in operand order and number, so the order of N and M in each call matters:
  // class 106 prints M first.
  switch (d->cls) {
    case 106:
      dcdarm_PrintThumbPair(w, p, "%s%s\tr%d, r%d, r%d", OpName(d), Cond(d), Rd32(w), M(w), N(w));
      break;
    case 107:
      // The encoding repeats the source register in the Rn field, so showing it once is enough.
      // The same holds for clz below.
      dcdarm_PrintThumbPair(w, p, "%s%s\tr%d, r%d", OpName(d), Cond(d), Rd32(w), M(w));
      break;
    case 108:
      dcdarm_PrintThumbPair(w, p, "sel%s\tr%d, r%d, r%d", Cond(d), Rd32(w), N(w), M(w));
      break;
    case 109:
      dcdarm_PrintThumbPair(w, p, "clz%s\tr%d, r%d", Cond(d), Rd32(w), M(w));
      break;
    default:
      dcdarm_PrintThumbPair(w, p, "%s%s\tr%d, r%d, r%d", OpName(d), Cond(d), Rd32(w), N(w), M(w));
      break;
  }
}

void dcdarm_PrintT32Extend(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (IsUnsupported(d)) return;
  // The record holds the rotation in bits, as the text needs it; zero leaves the "ror" out.
  const int rot = int(d->operand2.shift);
  const char* name = OpName(d);
  // Rn 15 marks the plain extension; any other register is the value added to the extended one and
  // is printed before Rm.
  if (N(w) == 15) {
    if (rot == 0) dcdarm_PrintThumbPair(w, p, "%s%s\tr%d, r%d", name, Cond(d), Rd32(w), M(w));
    else dcdarm_PrintThumbPair(w, p, "%s%s\tr%d, r%d, ror #%d", name, Cond(d), Rd32(w), M(w), rot);
  } else {
    if (rot == 0) dcdarm_PrintThumbPair(w, p, "%s%s\tr%d, r%d, r%d", name, Cond(d), Rd32(w), N(w), M(w));
    else dcdarm_PrintThumbPair(w, p, "%s%s\tr%d, r%d, r%d, ror #%d", name, Cond(d), Rd32(w), N(w), M(w), rot);
  }
}

// Rn is the value shifted and Rm holds the amount; bits 22..21 give the shift type.
void dcdarm_PrintT32ShiftRegister(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  dcdarm_PrintThumbPair(w, p, "%s%s%s\tr%d, r%d, r%d", kShiftNames[F(w, 22, 21)], B(w, 20) ? "s" : "", Cond(d),
                        Rd32(w), N(w), M(w));
}

// Classes 112 to 116: the dual and most-significant-word multiplies take the "x" or "r"
// suffix of bit 4.
void dcdarm_PrintT32Multiply(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (IsUnsupported(d)) return;
  const uint32_t op = d->op;
  const bool dual = op == dcdarm_Op("smlad") || op == dcdarm_Op("smuad") || op == dcdarm_Op("smlsd") ||
                    op == dcdarm_Op("smusd") || op == dcdarm_Op("smlald") || op == dcdarm_Op("smlsld");
  const bool msw = op == dcdarm_Op("smmla") || op == dcdarm_Op("smmul") || op == dcdarm_Op("smmls");
  // Bit 4 means "exchange halves" for the dual multiplies and "round" for the
  // most-significant-word ones. For other operations it gets no suffix here.
  const char* suffix = !B(w, 4) ? "" : dual ? "x" : msw ? "r" : "";
  const char* name = OpName(d);
  // Class 116 must be tested before the range below, which would otherwise take it and print a
  // fourth register.
  if (d->cls == 116) {
    dcdarm_PrintThumbPair(w, p, "%s%s\tr%d, r%d, r%d", name, Cond(d), Rd32(w), N(w), M(w));
  } else if (d->cls >= 113) {
    dcdarm_PrintThumbPair(w, p, "%s%s%s\tr%d, r%d, r%d, r%d", name, suffix, Cond(d), Rt(w), Rd32(w), N(w), M(w));
  } else if (Rt(w) == 15) {
    dcdarm_PrintThumbPair(w, p, "%s%s%s\tr%d, r%d, r%d", name, suffix, Cond(d), Rd32(w), N(w), M(w));
  } else {
    dcdarm_PrintThumbPair(w, p, "%s%s%s\tr%d, r%d, r%d, r%d", name, suffix, Cond(d), Rd32(w), N(w), M(w), Rt(w));
  }
}

void dcdarm_PrintT32Msr(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // Bits 11..10 select which parts of APSR are written: 1 gives APSR_s, 2 APSR_f and 3 APSR_fs.
  // Zero selects nothing and shows as APSR_ERROR.
  static const char* const kFields[4] = {"ERROR", "s", "f", "fs"};
  dcdarm_PrintThumbPair(w, p, "msr%s\tAPSR_%s, r%d", Cond(d), kFields[F(w, 11, 10)], N(w));
}

void dcdarm_PrintT32Mrs(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  dcdarm_PrintThumbPair(w, p, "mrs%s\tr%d, APSR", Cond(d), Rd32(w));
}

void dcdarm_PrintT32Bitfield(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // For these classes the record's second operand is reused: its value is the lowest bit and its
  // shift the field width.
  const int lsb = int(d->operand2.value), width = int(d->operand2.shift);
  if (d->cls == 119)
    dcdarm_PrintThumbPair(w, p, "%sbfx%s\tr%d, r%d, #%d, #%d", B(w, 23) ? "u" : "s", Cond(d), Rd32(w), N(w), lsb, width);
  else if (N(w) == 15)
    dcdarm_PrintThumbPair(w, p, "bfc%s\tr%d, #%d, #%d", Cond(d), Rd32(w), lsb, width);
  else
    dcdarm_PrintThumbPair(w, p, "bfi%s\tr%d, r%d, #%d, #%d", Cond(d), Rd32(w), N(w), lsb, width);
}

void dcdarm_PrintT32Saturate(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (IsUnsupported(d)) return;
  // The bit position to saturate to is the record's immediate, and the source is in the Rn field.
  // A zero shift is left out; otherwise bit 21 tells asr from lsl.
  if (d->operand2.shift == 0)
    dcdarm_PrintThumbPair(w, p, "%s%s\tr%d, #%d, r%d", OpName(d), Cond(d), Rd32(w), d->imm, N(w));
  else
    dcdarm_PrintThumbPair(w, p, "%s%s\tr%d, #%d, r%d, %s #%d", OpName(d), Cond(d), Rd32(w), d->imm, N(w),
                          B(w, 21) ? "asr" : "lsl", int(d->operand2.shift));
}

void dcdarm_PrintT32WideImmediate(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // Bits 23..21 split the plain immediates: 0 adds, 5 subtracts, 2 writes the low half and 6 the
  // top half. Any other value prints nothing. The immediate is scattered over the word, so it is
  // taken from the record.
  switch (F(w, 23, 21)) {
    case 0:
    case 5:
      dcdarm_PrintThumbPair(w, p, "%s%s\tr%d, r%d, #%d", F(w, 23, 21) == 0 ? "addw" : "subw", Cond(d), Rd32(w), N(w),
                            d->imm);
      break;
    case 2:
    case 6:
      dcdarm_PrintThumbPair(w, p, "%s%s\tr%d, #%d", F(w, 23, 21) == 2 ? "movw" : "movt", Cond(d), Rd32(w), d->imm);
      break;
    default:
      break;
  }
}

void dcdarm_PrintT32Hint(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (IsUnsupported(d)) return;
  dcdarm_PrintThumbPair(w, p, "%s%s.w", OpName(d), Cond(d));
}

// The record is not read, so the line has no condition even inside an IT block.
void dcdarm_PrintT32Clrex(uint32_t w, const dcdarm_DecodedInstr*, qlog_Printer* p) {
  dcdarm_PrintThumbPair(w, p, "clrex");
}

void dcdarm_PrintT32Barrier(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // The mnemonic is spelled from two bits: 00 gives dsb, 01 dmb and 10 isb. 11 would spell a name
  // that does not exist, so it is caught first.
  if (B(w, 5) && B(w, 4)) {
    dcdarm_PrintThumbPair(w, p, "undefined instr");
    return;
  }
  dcdarm_PrintThumbPair(w, p, "%s%sb%s\t%s", B(w, 5) ? "i" : "d", B(w, 4) ? "m" : "s", Cond(d),
                        kBarrierOptions[F(w, 3, 0)]);
}

void dcdarm_PrintT32Udf(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  dcdarm_PrintThumbPair(w, p, "udf%s\t#%d", Cond(d), d->imm);
}

// B<cond> (class 128) and B, BL, BLX (129): the signed byte offset from the PC value.
void dcdarm_PrintT32Branch(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (IsUnsupported(d)) return;
  const Signed s = SignAndMagnitude(d->imm);
  // Class 128 writes "b" itself and relies on the condition in the record; class 129 needs OpName
  // to tell its branches apart.
  if (d->cls == 128) dcdarm_PrintThumbPair(w, p, "b%s\t%s0x%x", Cond(d), s.sign, s.magnitude);
  else dcdarm_PrintThumbPair(w, p, "%s%s\t%s0x%x", OpName(d), Cond(d), s.sign, s.magnitude);
}

void dcdarm_PrintT32Preload(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (IsUnsupported(d)) return;
  const Text o = Operand2Text(d->operand2);
  // Preloads have no writeback, so the bracket simply closes after the offset.
  dcdarm_PrintThumbPair(w, p, "%s%s\t[r%d, %s]", OpName(d), Cond(d), N(w), o.s);
}

// Classes 135, 137 and 138, and the 8-bit immediate forms of class 136 with their
// pre- and post-indexed addresses and unprivileged names.
void dcdarm_PrintT32LoadStore(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (IsUnsupported(d)) return;
  if (d->cls == 136) {
    // For class 136 groupWord carries the addressing mode: bit 0 is pre-indexed, bit 1 writeback.
    // 3 is pre-indexed with writeback, 2 is post-indexed and 1 a plain offset.
    const Address a = AddressPieces((d->groupWord & 1) != 0, (d->groupWord & 2) != 0, d->operand2);
    dcdarm_PrintThumbPair(w, p, "%s%s.w\tr%d, [r%d%s, %s%s", OpName(d), Cond(d), Rt(w), N(w), a.afterBase,
                          a.offset.s, a.close);
    return;
  }
  // The remaining classes only have offset addressing, so groupWord is not consulted.
  const Text o = Operand2Text(d->operand2);
  dcdarm_PrintThumbPair(w, p, "%s%s.w\tr%d, [r%d, %s]", OpName(d), Cond(d), Rt(w), N(w), o.s);
}
