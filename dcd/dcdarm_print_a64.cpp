// The A64 printers: one per instruction class, each reading the architecture's fields from
// the word and writing one line through dcdarm_PrintWord.
//
// The text is the assembler's syntax with these differences: register 31 prints as x31 or
// w31 whether it means SP or the zero register, branch and literal targets are byte offsets
// from the instruction ("-0x4"), system registers keep their generic S<op0>_<op1>_C<n>_C<m>_<op2>
// names, and a few aliases are used (mov, cmp, tst, neg, cset, ...) and others not.
#include "dcd/dcdarm_aarch32.h"
#include "dcd/dcdarm_print.h"
#include "dcd/dcdarm_simdtables.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"

namespace {

using ull = unsigned long long;

// Returns bits hi..lo moved down to bit 0. A full 32-bit field takes the all-ones mask directly,
// because shifting by 32 is undefined.
constexpr uint32_t F(uint32_t w, int hi, int lo) {
  return (w >> lo) & (hi - lo >= 31 ? ~0u : (1u << (hi - lo + 1)) - 1);
}
constexpr bool B(uint32_t w, int bit) { return (w >> bit & 1) != 0; }
// Moves the field's top bit to bit 31 and shifts back arithmetically, so the sign fills the upper
// bits: the 19-bit value 0x7fffe becomes -2. It needs bits in 1..32.
constexpr int32_t SignExtend(uint32_t v, int bits) {
  return int32_t(v << (32 - bits)) >> (32 - bits);
}
// Loads and stores keep the transferred register in this field, and prefetches keep their
// operation there.
constexpr int Rd(uint32_t w) { return int(F(w, 4, 0)); }
constexpr int Rn(uint32_t w) { return int(F(w, 9, 5)); }
// Also read as the status or compare register of exclusives and as the 5-bit immediate of a
// conditional compare.
constexpr int Rm(uint32_t w) { return int(F(w, 20, 16)); }
// Bit 31 picks the 64-bit or 32-bit register name; SfChar gives the same answer for formats that
// take a character.
const char* Sf(uint32_t w) { return B(w, 31) ? "x" : "w"; }
char SfChar(uint32_t w) { return B(w, 31) ? 'x' : 'w'; }
// Looks at bit 22 alone, so it tells double from single and nothing else.
char FpType(uint32_t w) { return B(w, 22) ? 'd' : 's'; }

// A target or literal offset: sign and magnitude.
struct Offset {
  const char* sign;
  uint32_t magnitude;
};
// Branch and literal fields count 4-byte words. The product is formed in 64 bits and split into
// sign and magnitude for %x: -1 prints as "-0x4".
Offset ByteOffset(int32_t units) {
  const int64_t bytes = int64_t(units) * 4;
  return bytes < 0 ? Offset{"-", uint32_t(-bytes)} : Offset{"", uint32_t(bytes)};
}

// Each even entry is followed by its inverse, which PrintCondSelect relies on when it flips the
// lowest bit. That does not hold in meaning for the last pair, al and nv.
constexpr const char* kConditions[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                         "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};
// Indexed by bits 15..12; nine operations exist, and the remaining codes print as "error".
constexpr const char* kFpTwoSource[16] = {"fmul",  "fdiv",  "fadd",  "fsub",  "fmax",  "fmin",
                                          "fmaxnm", "fminnm", "fnmul", "error", "error", "error",
                                          "error", "error", "error", "error"};
// Indexed by bits 18..15. The three fcvt entries differ in the destination type, which
// PrintFpOneSource derives from the same index.
constexpr const char* kFpOneSource[16] = {"fmov",   "fabs",   "fneg",   "fsqrt",
                                          "fcvt",   "fcvt",   "error",  "fcvt",
                                          "frintn", "frintp", "frintm", "frintz",
                                          "frinta", "error",  "frintx", "frinti"};
// The index is the rounding mode times 8 plus the opcode, as in bits 20..16: rounding mode 3 with
// opcode 0 is 24, fcvtzs. Codes without a name here give "error".
constexpr const char* ConversionName(uint32_t i) {
  switch (i) {
    case 0: return "fcvtns";
    case 1: return "fcvtnu";
    case 2: return "scvtf";
    case 3: return "ucvtf";
    case 4: return "fcvtas";
    case 5: return "fcvtau";
    case 6: case 7: return "fmov";
    case 8: return "fcvtps";
    case 9: return "fcvtpu";
    case 16: return "fcvtms";
    case 17: return "fcvtmu";
    case 24: return "fcvtzs";
    case 25: return "fcvtzu";
    default: return "error";
  }
}
// Indexed by bits 11..10. Reversing the bytes of the whole register has its own name, rev, which
// PrintOneSource substitutes according to the register width.
constexpr const char* kOneSource[4] = {"rbit", "rev16", "rev32", "rev64"};
// By o2 * 2 + op: the inverted select keeps its own name (the alias cinv prints only when
// its operands allow it).
constexpr const char* kCondSelect[4] = {"csel", "csinv", "csinc", "csneg"};
// Indexed by bits 14..12 and placed between "ld" or "st" and the ordering letters.
constexpr const char* kAtomic[8] = {"add", "clr", "eor", "set", "smax", "smin", "umax", "umin"};
// Indexed by (1 << size) - 1, so just positions 0, 1, 3 and 7 are reached, for bytes, halfwords,
// words and doublewords. The last two share "r" because the register name tells them apart.
constexpr const char* kExclusiveSize[8] = {"rb", "rh", "", "r", "", "", "", "r"};
// Indexed by the 3-bit option field; the upper half holds the signed extensions.
constexpr const char* kExtends[8] = {"uxtb", "uxth", "uxtw", "uxtx", "sxtb", "sxth", "sxtw", "sxtx"};
// Covers all sixteen option values; the four whose low two bits are 0 print as "sy".
constexpr const char* kBarrierOptions[16] = {"sy", "oshld", "oshst", "osh", "sy", "nshld",
                                             "nshst", "nsh", "sy", "ishld", "ishst", "ish",
                                             "sy", "ld",    "st",    "sy"};
// Holds the first six hints; PrintHint must check the number before indexing.
constexpr const char* kHints[6] = {"nop", "yield", "wfe", "wfi", "sev", "sevl"};
// Indexed by the 5-bit operation: type in bits 4..3, cache level in bits 2..1, and bit 0 set for
// streaming. 17 is store, level 1, streaming: "pstl1strm". Values without a name print as their
// number.
constexpr const char* kPrefetch[32] = {
    "pldl1keep", "pldl1strm", "pldl2keep", "pldl2strm", "pldl3keep", "pldl3strm", "#6",  "#7",
    "plil1keep", "plil1strm", "plil2keep", "plil2strm", "plil3keep", "plil3strm", "#14", "#15",
    "pstl1keep", "pstl1strm", "pstl2keep", "pstl2strm", "pstl3keep", "pstl3strm", "#22", "#23",
    "#24",       "#25",       "#26",       "#27",       "#28",       "#29",       "#30", "#31"};
constexpr const char* kShifts[4] = {"lsl", "lsr", "asr", "ror"};
// The lower half is indexed by bits 30..29; the upper half holds the same operations with an
// inverted second operand, reached by adding 4.
constexpr const char* kLogical[8] = {"and", "orr", "eor", "ands", "bic", "orn", "eon", "bics"};
constexpr const char* kArrangementQ1[4] = {"16b", "8h", "4s", "2d"};
// A 64-bit vector has no arrangement here for 64-bit elements, so that combination prints ERROR.
constexpr const char* kArrangementQ0[4] = {"8b", "4h", "2s", "ERROR"};

// Sizes past the tables (a "size + 1" of a reserved size 3) print as the reserved entry.
const char* Arrangement(bool q, uint32_t size) {
  // Callers pass size + 1 for a widened element, which reaches 4 for size 3 and would run past
  // both tables.
  if (size > 3) return "ERROR";
  return q ? kArrangementQ1[size] : kArrangementQ0[size];
}
// Reads the vector length from bit 30, where the vector instructions keep it.
const char* Arrangement(uint32_t w, uint32_t size) { return Arrangement(B(w, 30), size); }
// Unlike Arrangement this accepts 4, giving 'q', so the size after 'd' has a name. Size 0 and
// anything above 4 give 'b'.
char ScalarLetter(uint32_t size) {
  constexpr char kLetters[4] = {'h', 's', 'd', 'q'};
  return size >= 1 && size <= 4 ? kLetters[size - 1] : 'b';
}

// Uses the names w and p of the surrounding function, so every printer that calls it must name its
// parameters that way. It is undefined again after the last printer.
#define PRINT(...) dcdarm_PrintWord(w, p, __VA_ARGS__)

// ---- Floating point ----

void PrintFpCompare(uint32_t w, qlog_Printer* p) {
  // Bit 4 marks the form that signals on quiet NaNs. Bit 3 compares with zero, and then the second
  // register field is not an operand.
  const char* e = B(w, 4) ? "e" : "";
  const char t = FpType(w);
  if (B(w, 3)) PRINT("fcmp%s\t%c%d, #0.0", e, t, Rn(w));
  else PRINT("fcmp%s\t%c%d, %c%d", e, t, Rn(w), t, Rm(w));
}

void PrintFpOneSource(uint32_t w, qlog_Printer* p) {
  const uint32_t i = F(w, 18, 15);
  const char t = FpType(w);
  // For the three conversions between precisions the opcode gives the destination type and bit 22
  // the source: index 4 on a double prints "fcvt s0, d1". All other operations keep one type.
  const char d = i == 4 ? 's' : i == 5 ? 'd' : i == 7 ? 'h' : t;
  PRINT("%s\t%c%d, %c%d", kFpOneSource[i], d, Rd(w), t, Rn(w));
}

void PrintFpTwoSource(uint32_t w, qlog_Printer* p) {
  const char t = FpType(w);
  PRINT("%s\t%c%d, %c%d, %c%d", kFpTwoSource[F(w, 15, 12)], t, Rd(w), t, Rn(w), t, Rm(w));
}

void PrintFpCondSelect(uint32_t w, qlog_Printer* p) {
  const char t = FpType(w);
  PRINT("fcsel\t%c%d, %c%d, %c%d, %s", t, Rd(w), t, Rn(w), t, Rm(w), kConditions[F(w, 15, 12)]);
}

void PrintFpMoveImm(uint32_t w, qlog_Printer* p) {
  const bool d = B(w, 22);
  // 31 and 15 are the same kind numbers PrintSimdModifiedImm forms for its double and single fmov,
  // so one expansion serves both. The line shows the resulting bit pattern in hexadecimal, not a
  // decimal fraction.
  const dcdarm_SIMDConst c{d ? 31u : 15u, F(w, 20, 13)};
  PRINT("fmov\t%c%d, #0x%llx", d ? 'd' : 's', Rd(w), ull(c.getConst()));
}

// The register classes swap sides with the direction: codes 2, 3 and 7 (scvtf, ucvtf and one fmov)
// write a floating-point register, the others a general one.
void PrintFpIntConversion(uint32_t w, qlog_Printer* p) {
  const uint32_t i = F(w, 20, 16);
  const char fp = F(w, 23, 22) != 0 ? 'd' : 's';
  const char gp = SfChar(w);
  if (i == 2 || i == 3 || i == 7) PRINT("%s\t%c%d, %c%d", ConversionName(i), fp, Rd(w), gp, Rn(w));
  else PRINT("%s\t%c%d, %c%d", ConversionName(i), gp, Rd(w), fp, Rn(w));
}

// The name is put together from two bits: bit 21 adds the "n" and bit 15 turns add into sub, so
// both set give fnmsub.
void PrintFpThreeSource(uint32_t w, qlog_Printer* p) {
  const char t = FpType(w);
  PRINT("f%sm%s\t%c%d, %c%d, %c%d, %c%d", B(w, 21) ? "n" : "", B(w, 15) ? "sub" : "add", t,
        Rd(w), t, Rn(w), t, Rm(w), t, int(F(w, 14, 10)));
}

// ---- Advanced SIMD ----

// "v1.4s, v2.4s" etc.: registers first, first + 1, ... (modulo 32) with one suffix.
void RegisterList(char* out, size_t room, int first, int count, const char* suffix,
                  const char* open, const char* close) {
  // snprintf returns the length it wanted, so n can pass the room left. The loop and the closing
  // text both test n against room before using out + n. The longest list here, four registers like
  // v31.16b with braces, takes 38 characters.
  int n = qlibc_snprintf(out, room, "%s", open);
  for (int i = 0; i < count && n >= 0 && size_t(n) < room; ++i)
    n += qlibc_snprintf(out + n, room - size_t(n), "%sv%d.%s", i ? ", " : "", (first + i) & 31, suffix);
  if (n >= 0 && size_t(n) < room) qlibc_snprintf(out + n, room - size_t(n), "%s", close);
}

void PrintSimdLoadStoreMultiple(uint32_t w, qlog_Printer* p) {
  // regs is how many registers are listed and digit the number of elements per structure in the
  // name. They differ for the plain transfers: opcode 2 is ld1 with four registers, while opcode 0
  // is ld4 with four.
  int regs, digit;
  switch (F(w, 15, 12)) {
    case 0: regs = 4, digit = 4; break;
    case 2: regs = 4, digit = 1; break;
    case 4: regs = 3, digit = 3; break;
    case 6: regs = 3, digit = 1; break;
    case 7: regs = 1, digit = 1; break;
    case 8: regs = 2, digit = 2; break;
    case 10: regs = 2, digit = 1; break;
    default: PRINT("illegal instr"); return;
  }
  char list[96];
  RegisterList(list, sizeof list, Rd(w), regs, Arrangement(w, F(w, 11, 10)), "{ ", " }");
  PRINT("%s%d\t%s, [x%d]", B(w, 22) ? "ld" : "st", digit, list, Rn(w));
}

void PrintSimdLoadStoreSingle(uint32_t w, qlog_Printer* p) {
  // The structure size minus one is split over bits 13 and 21: bit 13 set and bit 21 clear give 3,
  // as in ld3.
  const int count = int(F(w, 13, 13) * 2 + F(w, 21, 21)) + 1;
  const uint32_t q = F(w, 30, 30), s = F(w, 12, 12), size = F(w, 11, 10);
  const char* element;
  char index[8] = "";
  const char* replicate = "";
  // The element index gathers bit 30, bit 12 and whatever part of the size field the element
  // leaves free: four bits for bytes, three for halfwords, two for words, one for doublewords. For
  // a halfword, bit 30 set, bit 12 clear and bit 11 set give index 5.
  switch (F(w, 15, 14)) {
    case 0: element = "b"; qlibc_snprintf(index, sizeof index, "[%u]", q << 3 | s << 2 | size); break;
    case 1: element = "h"; qlibc_snprintf(index, sizeof index, "[%u]", q << 2 | s << 1 | size >> 1); break;
    case 2:
      // Words and doublewords share this opcode; bit 10 tells them apart, and bit 12 is not part
      // of a doubleword index.
      if (!B(w, 10)) element = "s", qlibc_snprintf(index, sizeof index, "[%u]", q << 1 | s);
      else element = "d", qlibc_snprintf(index, sizeof index, "[%u]", q);
      break;
    // The replicating load fills all lanes, so it names a whole arrangement, as in "ld1r", and
    // leaves the index text empty.
    default: element = Arrangement(w, size), replicate = "r"; break;
  }
  char list[96];
  RegisterList(list, sizeof list, Rd(w), count, element, "{ ", " }");
  PRINT("%s%d%s\t%s%s, [x%d]", B(w, 22) ? "ld" : "st", count, replicate, list, index, Rn(w));
}

// For operations whose printer class is too coarse to decide the operand layout.
bool IsNamed(const dcdarm_SimdRow& r, const char* name) { return qlibc_strcmp(r.mnemonic, name) == 0; }

void PrintSimdThreeSame(uint32_t w, qlog_Printer* p) {
  // The mask keeps bit 29, bits 23..22 and the opcode in bits 15..11, the bits that select the
  // row. Registers, vector length and the scalar bit must be masked out.
  const dcdarm_SimdRow& r = dcdarm_SimdMatch(kDcdSimdThreeSame, w & 0x20c0f800);
  const uint32_t size = F(w, 23, 22);
  // Floating-point rows use bit 22 alone for the element size, since bit 23 is part of the
  // operation. Rows marked unsupported get the same layout.
  const bool fp = r.printerClass == kDcdSimdSameFp || r.printerClass == kDcdSimdUnsupported;
  if (!B(w, 28)) {
    // For the logical operations the size field selects the operation, so their arrangement is
    // fixed to bytes. A floating-point row with bits 22 and 30 set gives "2d".
    const char* t = r.printerClass == kDcdSimdSameLogical ? Arrangement(w, 0)
                    : fp ? Arrangement(w, 2 + F(w, 22, 22)) : Arrangement(w, size);
    PRINT("%s\tv%d.%s, v%d.%s, v%d.%s", r.mnemonic, Rd(w), t, Rn(w), t, Rm(w), t);
  } else {
    // Bit 28 marks the scalar form: one letter names the register size and there is no
    // arrangement.
    const char c = fp ? FpType(w) : ScalarLetter(size);
    PRINT("%s\t%c%d, %c%d, %c%d", r.mnemonic, c, Rd(w), c, Rn(w), c, Rm(w));
  }
}

// Gathers the classes whose element size is bit 22 alone. It includes the narrowing and
// lengthening classes, so PrintSimdTwoRegMisc has to test those before calling it.
bool IsFpMisc(uint64_t cls) {
  return cls == kDcdSimdMiscFp || cls == kDcdSimdMiscFpCmpZero || cls == kDcdSimdMiscFpNarrow ||
         cls == kDcdSimdMiscFpLong || cls == kDcdSimdMiscFp32 || cls == kDcdSimdUnsupported;
}

void PrintSimdTwoRegMisc(uint32_t w, qlog_Printer* p) {
  // The row is selected by bit 29, bits 23..22 and the opcode in bits 16..12. For most classes the
  // size bits are then read again as the element size.
  const dcdarm_SimdRow& r = dcdarm_SimdMatch(kDcdSimdTwoRegMisc, w & 0x20c1f000);
  const uint32_t size = F(w, 23, 22), sz = F(w, 22, 22);
  const bool q = B(w, 30);
  const uint64_t cls = r.printerClass;
  const bool zero = cls == kDcdSimdMiscCmpZero || cls == kDcdSimdMiscFpCmpZero;
  const bool narrow = cls == kDcdSimdMiscNarrow;
  const char* compare = zero ? ", #0" : "";
  if (!B(w, 28)) {
    // Where one side has elements twice as wide, bit 30 does not double the vector but selects the
    // upper half of the narrow side, shown by "2".
    const char* upper = (narrow || cls == kDcdSimdMiscFpNarrow || cls == kDcdSimdMiscFpLong) && q ? "2" : "";
    const char *d, *n;
    // Narrowing takes a full vector of the next larger element: size 0 with bit 30 set prints
    // "v0.16b, v1.8h". The floating-point cases below start one size higher, because their
    // smallest element is a halfword.
    if (narrow) d = Arrangement(q, size), n = Arrangement(true, size + 1);
    else if (cls == kDcdSimdMiscFpNarrow) d = Arrangement(q, sz + 1), n = Arrangement(true, sz + 2);
    else if (cls == kDcdSimdMiscFpLong) d = Arrangement(true, sz + 2), n = Arrangement(q, sz + 1);
    else if (cls == kDcdSimdMiscPairLong) d = Arrangement(q, size + 1), n = Arrangement(q, size);
    else if (IsNamed(r, "cnt")) d = n = Arrangement(q, 0);
    else if (IsFpMisc(cls)) d = n = Arrangement(q, 2 + sz);
    else d = n = Arrangement(q, size);
    PRINT("%s%s\tv%d.%s, v%d.%s%s", r.mnemonic, upper, Rd(w), d, Rn(w), n, compare);
  } else {
    char d, n;
    // A scalar narrowing names the larger source by its own letter: size 0 gives b from h.
    if (narrow) d = ScalarLetter(size), n = ScalarLetter(size + 1);
    else if (cls == kDcdSimdMiscFpLong) d = ScalarLetter(sz + 2), n = ScalarLetter(sz + 1);
    else if (IsFpMisc(cls)) d = n = FpType(w);
    else d = n = ScalarLetter(size);
    PRINT("%s\t%c%d, %c%d%s", r.mnemonic, d, Rd(w), n, Rn(w), compare);
  }
}

void PrintSimdAcrossLanes(uint32_t w, qlog_Printer* p) {
  // Uses the same selecting bits as PrintSimdTwoRegMisc, but against its own row list.
  const dcdarm_SimdRow& r = dcdarm_SimdMatch(kDcdSimdAcrossLanes, w & 0x20c1f000);
  const uint32_t size = F(w, 23, 22);
  // The result is a single scalar, so the destination gets a letter and the source an arrangement.
  // Rows of other classes are floating point and take their type from bit 22.
  if (r.printerClass == kDcdSimdAcross)
    PRINT("%s\t%c%d, v%d.%s", r.mnemonic, ScalarLetter(size), Rd(w), Rn(w), Arrangement(w, size));
  else
    PRINT("%s\t%c%d, v%d.%s", r.mnemonic, FpType(w), Rd(w), Rn(w), Arrangement(w, 2 + F(w, 22, 22)));
}

void PrintSimdThreeDifferent(uint32_t w, qlog_Printer* p) {
  // The size field is left out of the mask because it does not select the operation here; it gives
  // the width of the narrow elements.
  const dcdarm_SimdRow& r = dcdarm_SimdMatch(kDcdSimdThreeDifferent, w & 0x2000f000);
  const uint32_t size = F(w, 23, 22);
  const bool q = B(w, 30);
  const char* upper = q ? "2" : "";
  const char *d, *n, *m;
  // The class tells which operands have doubled elements. With size 0 and bit 30 clear, long gives
  // 8h, 8b, 8b; wide gives 8h, 8h, 8b; narrow gives 8b, 8h, 8h.
  switch (r.printerClass) {
    case kDcdSimdDiffLong: d = Arrangement(true, size + 1), n = m = Arrangement(q, size); break;
    case kDcdSimdDiffWide: d = n = Arrangement(true, size + 1), m = Arrangement(q, size); break;
    case kDcdSimdDiffNarrow: d = Arrangement(q, size), n = m = Arrangement(true, size + 1); break;
    default: upper = d = n = m = ""; break;
  }
  PRINT("%s%s\tv%d.%s, v%d.%s, v%d.%s", r.mnemonic, upper, Rd(w), d, Rn(w), n, Rm(w), m);
}

// Returns the element size as a logarithm for Arrangement: 0 bytes, 1 halfwords, 2 words, 3
// doublewords. The kind is bit 29 times 16 plus bits 15..12, as PrintSimdModifiedImm forms it.
uint32_t ModImmArrangementClass(uint32_t kind) {
  if (kind == 14) return 0;
  if ((kind >= 8 && kind <= 11) || (kind >= 24 && kind <= 27)) return 1;
  if (kind >= 30) return 3;
  return 2;
}

void PrintSimdModifiedImm(uint32_t w, qlog_Printer* p) {
  const uint32_t kind = F(w, 29, 29) << 4 | F(w, 15, 12);
  // The eight bits are split in the word: three from 18..16 on top, five from 9..5 below. Parts 5
  // and 3 make 0xa3.
  const uint32_t imm8 = F(w, 18, 16) << 5 | F(w, 9, 5);
  const char* name = kDcdSimdModImmNames[kind];
  const char* t = Arrangement(w, ModImmArrangementClass(kind));
  const dcdarm_SIMDConst c{kind, imm8};
  // The 64-bit byte mask with Q = 0 writes the scalar register, which has no arrangement.
  if (kind == 30 && !B(w, 30)) {
    // Prints the expanded 64-bit mask, since the eight encoded bits each stand for a whole byte of
    // it.
    PRINT("%s\td%d, #0x%llx", name, Rd(w), ull(c.getConst()));
    return;
  }
  // The lowest bit of a kind selects the operation and not the shift in the lsl groups, so
  // neighbouring kinds share a case and print the byte with its shift apart.
  switch (kind) {
    case 2: case 3: case 10: case 11: case 18: case 19: case 26: case 27:
      PRINT("%s\tv%d.%s, #%d, lsl #%d", name, Rd(w), t, int(imm8), 8);
      return;
    case 4: case 5: case 20: case 21:
      PRINT("%s\tv%d.%s, #%d, lsl #%d", name, Rd(w), t, int(imm8), 16);
      return;
    case 6: case 7: case 22: case 23:
      PRINT("%s\tv%d.%s, #%d, lsl #%d", name, Rd(w), t, int(imm8), 24);
      return;
    // msl shifts ones in from the right instead of zeros, which is why these kinds cannot be
    // written with lsl.
    case 12: case 28:
      PRINT("%s\tv%d.%s, #%d, msl #%d", name, Rd(w), t, int(imm8), 8);
      return;
    case 13: case 29:
      PRINT("%s\tv%d.%s, #%d, msl #%d", name, Rd(w), t, int(imm8), 16);
      return;
    case 15: case 30: case 31:
      // These kinds print their expanded constant in hexadecimal. A mask of zero falls through to
      // the last line and prints as a plain #0.
      if (c.getConst() != 0) {
        PRINT("%s\tv%d.%s, #0x%llx", name, Rd(w), t, ull(c.getConst()));
        return;
      }
      break;
    default:
      break;
  }
  // What is left are the unshifted kinds, where the byte itself is the immediate, and the zero
  // mask.
  PRINT("%s\tv%d.%s, #%d", name, Rd(w), t, int(imm8));
}

void PrintSimdShiftImm(uint32_t w, qlog_Printer* p) {
  const dcdarm_SimdRow& r = dcdarm_SimdMatch(kDcdSimdShiftImm, w & 0x2000f800);
  const uint32_t immhb = F(w, 22, 16);
  // The highest set bit among 22..20 gives the element size; with none of them set the element is
  // a byte.
  const uint32_t log = B(w, 22) ? 3 : B(w, 21) ? 2 : B(w, 20) ? 1 : 0;
  const int esize = 8 << log;
  const bool q = B(w, 30);
  // Lengthening shifts read a half vector, selected by bit 30, and write a full one with elements
  // twice as wide. Their amount counts up from the element size as for other left shifts.
  if (r.printerClass == kDcdSimdShiftLong) {
    PRINT("%s%s\tv%d.%s, v%d.%s, #%d", r.mnemonic, q ? "2" : "", Rd(w), Arrangement(true, log + 1),
          Rn(w), Arrangement(q, log), int(immhb) - esize);
    return;
  }
  // One field holds size marker and amount together. Left shifts count up from the element size,
  // right shifts down from twice that size: with 16-bit elements a field of 20 means left by 4 or
  // right by 12.
  const int shift = r.printerClass == kDcdSimdShiftRight ? 2 * esize - int(immhb) : int(immhb) - esize;
  const char* t = Arrangement(q, log);
  PRINT("%s\tv%d.%s, v%d.%s, #%d", r.mnemonic, Rd(w), t, Rn(w), t, shift);
}

// The element of an imm5 field: its lowest set bit gives the size (none set: bytes).
uint32_t Imm5SizeLog(uint32_t imm5) {
  // The bits above the marker are the element index, which the callers get with imm5 >> (log + 1).
  // For 0b00110 the marker is bit 1, so the element is a halfword and the index is 1.
  for (uint32_t i = 0; i < 4; ++i)
    if ((imm5 >> i & 1) != 0) return i;
  return 0;
}
// The mask keeps the index inside the four letters.
char ElementLetter(uint32_t log) { return "bhsd"[log & 3]; }

void PrintDup(uint32_t w, qlog_Printer* p) {
  const uint32_t imm5 = F(w, 20, 16), log = Imm5SizeLog(imm5);
  const int index = int(imm5 >> (log + 1));
  // Bit 11 set copies from a general register, which is an x register for doublewords alone and a
  // w register for everything smaller. Otherwise the source is a vector element, and bit 28 makes
  // the destination scalar.
  if (B(w, 11))
    PRINT("dup\tv%d.%s, %c%d", Rd(w), Arrangement(w, log), log == 3 ? 'x' : 'w', Rn(w));
  else if (B(w, 28))
    PRINT("dup\t%c%d, v%d.%c[%d]", ElementLetter(log), Rd(w), Rn(w), ElementLetter(log), index);
  else
    PRINT("dup\tv%d.%s, v%d.%c[%d]", Rd(w), Arrangement(w, log), Rn(w), ElementLetter(log), index);
}

void PrintMoveToGeneral(uint32_t w, qlog_Printer* p) {
  const uint32_t imm5 = F(w, 20, 16), log = Imm5SizeLog(imm5);
  // Bit 12 separates the zero-extending from the sign-extending move; bit 30 gives the width of
  // the general register. The umov name is kept where an assembler may show mov.
  PRINT("%cmov\t%c%d, v%d.%c[%d]", B(w, 12) ? 'u' : 's', B(w, 30) ? 'x' : 'w', Rd(w), Rn(w),
        ElementLetter(log), int(imm5 >> (log + 1)));
}

void PrintIns(uint32_t w, qlog_Printer* p) {
  const uint32_t imm5 = F(w, 20, 16), log = Imm5SizeLog(imm5);
  const char e = ElementLetter(log);
  const int index = int(imm5 >> (log + 1));
  // Bit 29 clear inserts from a general register. With it set the source is an element whose index
  // is in bits 14..11, scaled by the element size: 12 for words means element 3.
  if (!B(w, 29))
    PRINT("ins\tv%d.%c[%d], %c%d", Rd(w), e, index, log == 3 ? 'x' : 'w', Rn(w));
  else
    PRINT("ins\tv%d.%c[%d], v%d.%c[%d]", Rd(w), e, index, Rn(w), e, int(F(w, 14, 11) >> log));
}

void PrintTable(uint32_t w, qlog_Printer* p) {
  const char* t = Arrangement(w, 0);
  char list[96];
  // The field is the table length minus one. The table registers are whole 16-byte vectors
  // whatever bit 30 says; that bit sizes the index and the result.
  RegisterList(list, sizeof list, Rn(w), int(F(w, 14, 13)) + 1, "16b", "{", "}");
  PRINT("%s\tv%d.%s, %s, v%d.%s", B(w, 12) ? "tbx" : "tbl", Rd(w), t, list, Rm(w), t);
}

void PrintPermute(uint32_t w, qlog_Printer* p) {
  // Bits 13..12 choose the operation and bit 14 whether it is the first or second variant, so 1
  // with bit 14 set prints "uzp2".
  constexpr const char* kNames[4] = {"error", "uzp", "trn", "zip"};
  const char* t = Arrangement(w, F(w, 23, 22));
  PRINT("%s%c\tv%d.%s, v%d.%s, v%d.%s", kNames[F(w, 13, 12)], B(w, 14) ? '2' : '1', Rd(w), t,
        Rn(w), t, Rm(w), t);
}

void PrintExt(uint32_t w, qlog_Printer* p) {
  // The extraction position counts bytes, so the arrangement is one of bytes too.
  const char* t = Arrangement(w, 0);
  PRINT("ext\tv%d.%s, v%d.%s, v%d.%s, #%d", Rd(w), t, Rn(w), t, Rm(w), t, int(F(w, 14, 11)));
}

// ---- Branches and system ----

void PrintBranchCond(uint32_t w, qlog_Printer* p) {
  // The 19-bit field counts words from this instruction, signed: 0x7fffe is -2 and prints as
  // "-0x8".
  const Offset o = ByteOffset(SignExtend(F(w, 23, 5), 19));
  PRINT("b.%s\t%s0x%x", kConditions[F(w, 3, 0)], o.sign, o.magnitude);
}

// Serves whole classes in the table and also PrintLoadStorePair, for an encoding it finds to be
// unallocated.
void PrintIllegal(uint32_t w, qlog_Printer* p) { PRINT("illegal instr"); }

void PrintCompareBranch(uint32_t w, qlog_Printer* p) {
  // Same offset field as the conditional branch; bit 24 selects the branch on nonzero.
  const Offset o = ByteOffset(SignExtend(F(w, 23, 5), 19));
  PRINT("cb%sz\t%s%d, %s0x%x", B(w, 24) ? "n" : "", Sf(w), Rd(w), o.sign, o.magnitude);
}

void PrintBranch(uint32_t w, qlog_Printer* p) {
  // The unconditional branch has 26 bits of offset, which reaches 128 MiB either way. Here bit 31
  // is the link bit and not a register width.
  const Offset o = ByteOffset(SignExtend(F(w, 25, 0), 26));
  PRINT("%s\t%s0x%x", B(w, 31) ? "bl" : "b", o.sign, o.magnitude);
}

void PrintBranchRegister(uint32_t w, qlog_Printer* p) {
  const uint32_t opc = F(w, 22, 21);
  if (opc == 2) {
    // x30 is the default return register and is left out, but the tab still prints.
    if (Rn(w) == 30) PRINT("ret\t");
    else PRINT("ret\tx%d", Rn(w));
  } else {
    PRINT("%s\tx%d", opc == 0 ? "br" : "blr", Rn(w));
  }
}

void PrintHint(uint32_t w, qlog_Printer* p) {
  const uint32_t op2 = F(w, 7, 5);
  // Bits 11..5 together are the hint number, and the names cover 0 to 5. Bits 11..8 equal to 1
  // with op2 2 print "hint #10".
  if (F(w, 11, 8) != 0 || op2 > 5) PRINT("hint\t#%d", int(F(w, 11, 5)));
  else PRINT("%s", kHints[op2]);
}

void PrintSystem(uint32_t w, qlog_Printer* p) {
  const int op0 = int(F(w, 20, 19)), op1 = int(F(w, 18, 16)), crn = int(F(w, 15, 12));
  const int crm = int(F(w, 11, 8)), op2 = int(F(w, 7, 5)), rt = Rd(w);
  const bool l = B(w, 21);
  // Barriers must be recognised before the general forms: they are writes with op0 0, op1 3 and
  // CRn 3, and register field 31. op2 selects which barrier.
  if (!l && op0 == 0 && op1 == 3 && crn == 3 && rt == 31) {
    const char* name = op2 == 4 ? "dsb" : op2 == 5 ? "dmb" : op2 == 6 ? "isb" : "ERROR";
    PRINT("%s\t%s", name, kBarrierOptions[crm]);
  } else if (op0 >= 2) {
    // Bit 21 is the direction: set reads the system register into x, clear writes it, and the
    // operands swap places accordingly.
    if (l) PRINT("mrs\tx%d, S%d_%d_C%d_C%d_%d", rt, op0, op1, crn, crm, op2);
    else PRINT("msr\tS%d_%d_C%d_C%d_%d, x%d", op0, op1, crn, crm, op2, rt);
  } else if (op0 == 1) {
    // Cache and TLB maintenance and the other system instructions, in the generic form.
    if (l) PRINT("sysl\tx%d, #%d, C%d, C%d, #%d", rt, op1, crn, crm, op2);
    else PRINT("sys\t#%d, C%d, C%d, #%d, x%d", op1, crn, crm, op2, rt);
  } else {
    PRINT("unsupported opcode");  // PSTATE writes and the rarer barriers
  }
}

// ---- Data processing, general registers ----

void PrintAddSubImm(uint32_t w, qlog_Printer* p) {
  const bool sub = B(w, 30), s = B(w, 29);
  const int imm = int(F(w, 21, 10));
  // Any nonzero shift field prints as lsl #12, the one shift this form offers besides none.
  const char* lsl = F(w, 23, 22) != 0 ? ", lsl #12" : "";
  // With the flags set, destination 31 is the zero register: the result is dropped, so the line
  // reads as a comparison.
  if (s && Rd(w) == 31)
    PRINT("%s\t%s%d, #%d%s", sub ? "cmp" : "cmn", Sf(w), Rn(w), imm, lsl);
  else
    PRINT("%s%s\t%s%d, %s%d, #%d%s", sub ? "sub" : "add", s ? "s" : "", Sf(w), Rd(w), Sf(w), Rn(w),
          imm, lsl);
}

// ", lsl #2" etc. after the last register, or nothing for an amount of 0.
struct ShiftText {
  char text[24];
};
// Returned by value so that callers can use the text in their format without a buffer of their
// own. The zero initialisation makes an amount of 0 an empty string.
ShiftText Shift(const char* name, int amount) {
  ShiftText t{};
  if (amount != 0) qlibc_snprintf(t.text, sizeof t.text, ", %s #%d", name, amount);
  return t;
}

void PrintAddSubShifted(uint32_t w, qlog_Printer* p) {
  const bool sub = B(w, 30), s = B(w, 29);
  const char* r = Sf(w);
  const ShiftText sh = Shift(kShifts[F(w, 23, 22)], int(F(w, 15, 10)));
  // The comparison is tested before neg: a flag-setting subtraction with both Rd and Rn 31 prints
  // as cmp. The neg alias rests on Rn 31 being the zero register in this form.
  if (s && Rd(w) == 31) PRINT("%s\t%s%d, %s%d%s", sub ? "cmp" : "cmn", r, Rn(w), r, Rm(w), sh.text);
  else if (sub && Rn(w) == 31) PRINT("neg%s\t%s%d, %s%d%s", s ? "s" : "", r, Rd(w), r, Rm(w), sh.text);
  else
    PRINT("%s%s\t%s%d, %s%d, %s%d%s", sub ? "sub" : "add", s ? "s" : "", r, Rd(w), r, Rn(w), r,
          Rm(w), sh.text);
}

void PrintAddSubExtended(uint32_t w, qlog_Printer* p) {
  const bool sub = B(w, 30), s = B(w, 29), sf = B(w, 31);
  const uint32_t option = F(w, 15, 13);
  const int imm3 = int(F(w, 12, 10));
  const char* r = Sf(w);
  // The extend that changes nothing is uxtx for 64-bit and uxtw for 32-bit operations.
  const bool spForm = (option == 3 && sf) || (option == 2 && !sf);
  // Register 31 means the stack pointer as the source, and as the destination when the flags are
  // not set. With the flags set, destination 31 is the zero register and does not count.
  const bool spReg = s ? Rn(w) == 31 : (Rd(w) == 31 || Rn(w) == 31);
  // In the stack-pointer form the plain extend is the default and is left out.
  ShiftText ext{};
  // A nonzero amount always shows its extend name. With amount 0, "add x0, x31, x1" has no
  // extension text, while the same option without register 31 prints ", uxtx".
  if (imm3 != 0) ext = Shift(kExtends[option], imm3);
  else if (!(spForm && spReg)) qlibc_snprintf(ext.text, sizeof ext.text, ", %s", kExtends[option]);
  if (s && Rd(w) == 31) PRINT("%s\t%s%d, %s%d%s", sub ? "cmp" : "cmn", r, Rn(w), r, Rm(w), ext.text);
  else
    PRINT("%s%s\t%s%d, %s%d, %s%d%s", sub ? "sub" : "add", s ? "s" : "", r, Rd(w), r, Rn(w), r,
          Rm(w), ext.text);
}

// The architecture's DecodeBitMasks: imms + 1 ones in an element of 2..64 bits, rotated right
// by immr and replicated; 0 for the reserved encodings.
uint64_t DecodeBitMask(uint32_t n, uint32_t immr, uint32_t imms, bool sf) {
  // The highest set bit of n above the inverted imms gives the element size, so the size is
  // encoded in the leading ones of imms. With n 0 and imms 0x3c, combined is 3, len is 1 and the
  // element has 2 bits.
  const uint32_t combined = n << 6 | (~imms & 0x3f);
  // __builtin_clz is undefined for 0, so this reserved case must leave first.
  if (combined == 0) return 0;
  const int len = 31 - __builtin_clz(combined);
  if (len < 1) return 0;
  const uint32_t esize = 1u << len, levels = esize - 1;
  const uint32_t s = imms & levels, r = immr & levels;
  // An element of all ones would replicate to a value of all ones, which this encoding reserves.
  if (s == levels) return 0;
  // Both masks treat 64 apart, because a 64-bit shift by 64 is undefined.
  const uint64_t emask = esize == 64 ? ~0ull : (1ull << esize) - 1;
  uint64_t elem = (s + 1 == 64 ? ~0ull : (1ull << (s + 1)) - 1);
  // The test for 0 avoids the same undefined shift when esize is 64. Continuing the 2-bit example
  // with immr 1: the element 1 rotates to 2.
  if (r != 0) elem = ((elem >> r) | (elem << (esize - r))) & emask;
  uint64_t value = 0;
  // Copies the element across 64 bits, so the example ends as 0xaaaaaaaaaaaaaaaa; a 32-bit
  // operation keeps the low half.
  for (uint32_t i = 0; i < 64; i += esize) value |= elem << i;
  return sf ? value : value & 0xffffffffull;
}

void PrintLogicalImm(uint32_t w, qlog_Printer* p) {
  const uint32_t opc = F(w, 30, 29);
  const ull value = DecodeBitMask(F(w, 22, 22), F(w, 21, 16), F(w, 15, 10), B(w, 31));
  // An orr with the zero register just loads the constant, so it prints as mov. The ands form
  // keeps its name even when its result goes to register 31.
  if (opc == 1 && Rn(w) == 31) PRINT("mov\t%s%d, #0x%llx", Sf(w), Rd(w), value);
  else PRINT("%s\t%s%d, %s%d, #0x%llx", kLogical[opc], Sf(w), Rd(w), Sf(w), Rn(w), value);
}

void PrintLogicalShifted(uint32_t w, qlog_Printer* p) {
  const uint32_t opc = F(w, 30, 29);
  const bool n = B(w, 21);
  const int amount = int(F(w, 15, 10));
  const char* r = Sf(w);
  const ShiftText sh = Shift(kShifts[F(w, 23, 22)], amount);
  // mov requires an amount of 0, because a shifted register is more than a copy; tst and mvn carry
  // their shift along.
  if (!n && opc == 1 && Rn(w) == 31 && amount == 0) PRINT("mov\t%s%d, %s%d", r, Rd(w), r, Rm(w));
  else if (!n && opc == 3 && Rd(w) == 31) PRINT("tst\t%s%d, %s%d%s", r, Rn(w), r, Rm(w), sh.text);
  else if (n && opc == 1 && Rn(w) == 31) PRINT("mvn\t%s%d, %s%d%s", r, Rd(w), r, Rm(w), sh.text);
  else
    PRINT("%s\t%s%d, %s%d, %s%d%s", kLogical[opc + (n ? 4 : 0)], r, Rd(w), r, Rn(w), r, Rm(w), sh.text);
}

void PrintMoveWide(uint32_t w, qlog_Printer* p) {
  const uint32_t opc = F(w, 30, 29), hw = F(w, 22, 21);
  // Code 1 is unallocated in this group and falls under "k" with code 3.
  const char* suffix = opc == 0 ? "n" : opc == 2 ? "z" : "k";
  // The field hw counts 16-bit positions: 2 prints as lsl #32. The immediate is shown as encoded,
  // not shifted or inverted.
  if (hw != 0) PRINT("mov%s\t%s%d, #%d, lsl #%d", suffix, Sf(w), Rd(w), int(F(w, 20, 5)), int(hw * 16));
  else PRINT("mov%s\t%s%d, #%d", suffix, Sf(w), Rd(w), int(F(w, 20, 5)));
}

void PrintBitfield(uint32_t w, qlog_Printer* p) {
  const uint32_t opc = F(w, 30, 29);
  const int immr = int(F(w, 21, 16)), imms = int(F(w, 15, 10));
  const int width = B(w, 31) ? 64 : 32;
  const char* r = Sf(w);
  if (opc == 1) {
    // imms below immr places the low imms + 1 bits at width - immr: for x registers, immr 60 and
    // imms 7 print "#4, #8". Otherwise bits immr..imms are extracted to the bottom: 4 and 11 also
    // print "#4, #8".
    if (imms < immr) PRINT("bfi\t%s%d, %s%d, #%d, #%d", r, Rd(w), r, Rn(w), width - immr, imms + 1);
    else PRINT("bfxil\t%s%d, %s%d, #%d, #%d", r, Rd(w), r, Rn(w), immr, imms + 1 - immr);
    return;
  }
  const char* prefix = opc == 0 ? "s" : "u";
  // The order of these tests decides the alias, since an encoding can meet several. An immr of 0
  // with imms 7 would also pass as a bit-field extract, so the extensions are tested first.
  if (immr == 0 && (imms == 7 || imms == 15 || imms == 31)) {
    const char* name = imms == 7 ? "%sxtb\t%s%d, %s%d" : imms == 15 ? "%sxth\t%s%d, %s%d" : "%sxtw\t%s%d, %s%d";
    dcdarm_PrintWord(w, p, name, prefix, r, Rd(w), r, Rn(w));
  } else if (imms == width - 1) {
    // A field that reaches the top bit is a right shift by immr, arithmetic or logical.
    PRINT("%s\t%s%d, %s%d, #%d", opc == 0 ? "asr" : "lsr", r, Rd(w), r, Rn(w), immr);
  } else if (opc == 2 && imms + 1 == immr) {
    // This has to precede the bfiz test, which it would also satisfy. In 64 bits immr 60 and imms
    // 59 mean lsl #4.
    PRINT("lsl\t%s%d, %s%d, #%d", r, Rd(w), r, Rn(w), width - immr);
  } else if (imms < immr) {
    PRINT("%sbfiz\t%s%d, %s%d, #%d, #%d", prefix, r, Rd(w), r, Rn(w), width - immr, imms + 1);
  } else {
    PRINT("%sbfx\t%s%d, %s%d, #%d, #%d", prefix, r, Rd(w), r, Rn(w), immr, imms + 1 - immr);
  }
}

void PrintExtract(uint32_t w, qlog_Printer* p) {
  const char* r = Sf(w);
  const int imms = int(F(w, 15, 10));
  // Extracting from the same register twice is a rotation.
  if (Rn(w) == Rm(w)) PRINT("ror\t%s%d, %s%d, #%d", r, Rd(w), r, Rm(w), imms);
  else PRINT("extr\t%s%d, %s%d, %s%d, #%d", r, Rd(w), r, Rn(w), r, Rm(w), imms);
}

void PrintAdr(uint32_t w, qlog_Printer* p) {
  // The two lowest bits of the 21-bit offset are kept apart in bits 30..29. The line shows the
  // offset as eight hexadecimal digits in two's complement, before the register: -4 is fffffffc.
  // For adrp it is the number of 4 KiB pages, not bytes.
  const int32_t imm = SignExtend(F(w, 23, 5) << 2 | F(w, 30, 29), 21);
  PRINT("adr%s\t%08x, x%d", B(w, 31) ? "p" : "", uint32_t(imm), Rd(w));
}

void PrintMultiplyAdd(uint32_t w, qlog_Printer* p) {
  const char* r = Sf(w);
  const int ra = int(F(w, 14, 10));
  // Accumulator 31 is the zero register, which leaves a plain or negated product.
  if (ra == 31)
    PRINT("%s\t%s%d, %s%d, %s%d", B(w, 15) ? "mneg" : "mul", r, Rd(w), r, Rn(w), r, Rm(w));
  else
    PRINT("%s\t%s%d, %s%d, %s%d, %s%d", B(w, 15) ? "msub" : "madd", r, Rd(w), r, Rn(w), r, Rm(w),
          r, ra);
}

void PrintMultiplyLong(uint32_t w, qlog_Printer* p) {
  const char* u = B(w, 23) ? "u" : "s";
  const int ra = int(F(w, 14, 10));
  // Bit 21 clear is the high half of a 64 by 64-bit product, which has no accumulator. The other
  // forms multiply two w registers into an x register.
  if (!B(w, 21)) PRINT("%smulh\tx%d, x%d, x%d", u, Rd(w), Rn(w), Rm(w));
  else if (ra == 31) PRINT("%s%sl\tx%d, w%d, w%d", u, B(w, 15) ? "mneg" : "mul", Rd(w), Rn(w), Rm(w));
  else PRINT("%s%sl\tx%d, w%d, w%d, x%d", u, B(w, 15) ? "msub" : "madd", Rd(w), Rn(w), Rm(w), ra);
}

void PrintDivide(uint32_t w, qlog_Printer* p) {
  const char* r = Sf(w);
  PRINT("%sdiv\t%s%d, %s%d, %s%d", B(w, 10) ? "s" : "u", r, Rd(w), r, Rn(w), r, Rm(w));
}

void PrintShiftVariable(uint32_t w, qlog_Printer* p) {
  const char* r = Sf(w);
  // Reuses the shift names with "v" appended, giving lslv, lsrv, asrv and rorv; the shorter
  // aliases are not used.
  PRINT("%sv\t%s%d, %s%d, %s%d", kShifts[F(w, 11, 10)], r, Rd(w), r, Rn(w), r, Rm(w));
}

void PrintCondSelect(uint32_t w, qlog_Printer* p) {
  const bool o2 = B(w, 10), op = B(w, 30);
  const uint32_t cond = F(w, 15, 12);
  const char* r = Sf(w);
  // The aliases need equal sources and a condition that can be inverted, which rules out al and
  // nv. o2 differing from op leaves csinc and csinv, the two operations with these aliases.
  if (Rm(w) == Rn(w) && cond < 14 && o2 != op) {
    // The alias states when the change happens, while the instruction states when the source is
    // kept, so the condition is flipped: csinc x0, x31, x31, ne prints "cset x0, eq".
    const char* inverted = kConditions[cond ^ 1];
    const bool inc = o2;  // CSINC; else CSINV
    if (Rn(w) == 31) PRINT("%s\t%s%d, %s", inc ? "cset" : "csetm", r, Rd(w), inverted);
    else PRINT("%s\t%s%d, %s%d, %s", inc ? "cinc" : "cinv", r, Rd(w), r, Rn(w), inverted);
    return;
  }
  // With neither alias met the index is o2 * 2 + op: 3 is csneg, which has no alias here.
  PRINT("%s\t%s%d, %s%d, %s%d, %s", kCondSelect[(o2 ? 2 : 0) + (op ? 1 : 0)], r, Rd(w), r, Rn(w),
        r, Rm(w), kConditions[cond]);
}

void PrintCondCompare(uint32_t w, qlog_Printer* p) {
  const char* name = B(w, 30) ? "ccmp" : "ccmn";
  const char* r = Sf(w);
  const int nzcv = int(F(w, 3, 0));
  const char* cond = kConditions[F(w, 15, 12)];
  // Bit 11 turns the second register field into a 5-bit unsigned immediate. The flags that follow
  // are what the instruction sets when the condition fails.
  if (B(w, 11)) PRINT("%s\t%s%d, #%d, #%d, %s", name, r, Rn(w), Rm(w), nzcv, cond);
  else PRINT("%s\t%s%d, %s%d, #%d, %s", name, r, Rn(w), r, Rm(w), nzcv, cond);
}

void PrintOneSource(uint32_t w, qlog_Printer* p) {
  const uint32_t opc = F(w, 11, 10);
  const char* r = Sf(w);
  // Reversal over the whole register is code 3 for x and code 2 for w registers, and both are
  // called rev. Code 2 on an x register reverses within words, rev32.
  if (B(w, 31) && opc == 3) PRINT("rev\t%s%d, %s%d", r, Rd(w), r, Rn(w));
  else if (!B(w, 31) && opc == 2) PRINT("rev\t%s%d, %s%d", r, Rd(w), r, Rn(w));
  else PRINT("%s\t%s%d, %s%d", kOneSource[opc], r, Rd(w), r, Rn(w));
}

void PrintCountLeading(uint32_t w, qlog_Printer* p) {
  const char* r = Sf(w);
  PRINT("cl%c\t%s%d, %s%d", B(w, 10) ? 's' : 'z', r, Rd(w), r, Rn(w));
}

// ---- Loads and stores ----

void PrintPrefetchLiteral(uint32_t w, qlog_Printer* p) {
  const Offset o = ByteOffset(SignExtend(F(w, 23, 5), 19));
  // The register field holds the prefetch operation here, and its five bits match the table's 32
  // entries.
  PRINT("prfm\t%s, %s0x%x", kPrefetch[Rd(w)], o.sign, o.magnitude);
}

void PrintLoadLiteral(uint32_t w, qlog_Printer* p) {
  const uint32_t opc = F(w, 31, 30);
  const Offset o = ByteOffset(SignExtend(F(w, 23, 5), 19));
  // Code 2 loads a word and sign-extends it, so the register is x although the data has 32 bits.
  PRINT("%s\t%s%d, %s0x%x", opc == 2 ? "ldrsw" : "ldr", opc == 0 ? "w" : "x", Rd(w), o.sign,
        o.magnitude);
}

void PrintPrefetchUnscaled(uint32_t w, qlog_Printer* p) {
  // This form counts signed bytes from -256 to 255; PrintPrefetch has an unsigned field in units
  // of 8 bytes.
  const int offset = SignExtend(F(w, 20, 12), 9);
  if (offset != 0) PRINT("prfum\t%s, [x%d, #%d]", kPrefetch[Rd(w)], Rn(w), offset);
  else PRINT("prfum\t%s, [x%d]", kPrefetch[Rd(w)], Rn(w));
}

void PrintPrefetch(uint32_t w, qlog_Printer* p) {
  const int offset = int(F(w, 21, 10)) * 8;
  if (offset != 0) PRINT("prfm\t%s, [x%d, #%d]", kPrefetch[Rd(w)], Rn(w), offset);
  else PRINT("prfm\t%s, [x%d]", kPrefetch[Rd(w)], Rn(w));
}

void PrintLoadStorePair(uint32_t w, qlog_Printer* p) {
  const uint32_t opc = F(w, 31, 30), mode = F(w, 24, 23);
  const bool load = B(w, 22);
  const char* r;
  int scale;
  const char* name = mode == 0 ? (load ? "ldnp" : "stnp") : (load ? "ldp" : "stp");
  // Must come before the scale is chosen below, which has no meaning for this code.
  if (B(w, 26) && opc == 3) return PrintIllegal(w, p);  // unallocated
  if (B(w, 26)) {
    r = opc == 0 ? "s" : opc == 1 ? "d" : "q";
    // The SIMD registers have 4, 8 or 16 bytes for codes 0, 1 and 2.
    scale = 4 << opc;
  } else if (load && opc == 1 && mode != 0) {
    // Code 1 on general registers is the sign-extending pair load: words in memory, x registers as
    // targets. Mode 0 has no such form.
    name = "ldpsw", r = "x", scale = 4;
  } else {
    r = B(w, 31) ? "x" : "w";
    scale = B(w, 31) ? 8 : 4;
  }
  // The 7-bit offset counts registers' worth of bytes: 0x7e is -2, or -16 for a pair of x
  // registers.
  const int offset = SignExtend(F(w, 21, 15), 7) * scale;
  const int t = Rd(w), t2 = int(F(w, 14, 10)), n = Rn(w);
  // Modes 1 and 3 write the base back, so they print the offset even when it is 0; the plain forms
  // drop a zero offset.
  if (mode == 1) PRINT("%s\t%s%d, %s%d, [x%d], #%d", name, r, t, r, t2, n, offset);
  else if (mode == 3) PRINT("%s\t%s%d, %s%d, [x%d, #%d]!", name, r, t, r, t2, n, offset);
  else if (offset != 0) PRINT("%s\t%s%d, %s%d, [x%d, #%d]", name, r, t, r, t2, n, offset);
  else PRINT("%s\t%s%d, %s%d, [x%d]", name, r, t, r, t2, n);
}

// The name parts and register of a load or store of one register.
struct LoadStoreName {
  // The printers put "r", and where needed an addressing letter, between this and the parts that
  // follow: "ld", "u", "r", "s", "b" join to ldursb.
  const char* ldst;
  const char* sign;
  const char* size;
  char reg;
  int log;  // base-2 logarithm of the access size
};
LoadStoreName NameOf(uint32_t w) {
  const uint32_t size = F(w, 31, 30), opc = F(w, 23, 22);
  // Bit 26 selects SIMD registers. There bit 23 marks the 128-bit access, whose size does not fit
  // the 2-bit field, so the logarithm is 4.
  if (B(w, 26)) {
    const bool q = B(w, 23);
    return {B(w, 22) ? "ld" : "st", "", "", q ? 'q' : "bhsd"[size], q ? 4 : int(size)};
  }
  // The "w" of ldrsw is printed for that one load; other word accesses show their size by the
  // register name.
  const char* sz = size == 0 ? "b" : size == 1 ? "h" : size == 2 && opc == 2 ? "w" : "";
  // Code 0 stores and the others load. Codes 2 and 3 sign-extend, to x and to w registers: size 0
  // with code 3 is ldrsb into a w register.
  return {opc == 0 ? "st" : "ld", B(w, 23) ? "s" : "", sz, size == 3 || opc == 2 ? 'x' : 'w',
          int(size)};
}

void PrintLoadStoreImm(uint32_t w, qlog_Printer* p) {
  const LoadStoreName s = NameOf(w);
  int offset;
  const char* addressing = "";
  // Bit 24 clear means a signed 9-bit byte offset, with bits 11..10 as the addressing mode: 0
  // unscaled, 1 post-indexed, 2 unprivileged, 3 pre-indexed. The indexed modes return at once and
  // keep a zero offset visible.
  if (!B(w, 24)) {
    offset = SignExtend(F(w, 20, 12), 9);
    switch (F(w, 11, 10)) {
      case 1: PRINT("%sr%s%s\t%c%d, [x%d], #%d", s.ldst, s.sign, s.size, s.reg, Rd(w), Rn(w), offset); return;
      case 3: PRINT("%sr%s%s\t%c%d, [x%d, #%d]!", s.ldst, s.sign, s.size, s.reg, Rd(w), Rn(w), offset); return;
      case 0: addressing = "u"; break;
      default: addressing = "t"; break;
    }
  } else {
    // The 12-bit offset is unsigned and counts accesses: 2 with 8-byte data prints as #16.
    offset = int(F(w, 21, 10)) << s.log;
  }
  if (offset != 0)
    PRINT("%s%sr%s%s\t%c%d, [x%d, #%d]", s.ldst, addressing, s.sign, s.size, s.reg, Rd(w), Rn(w), offset);
  else
    PRINT("%s%sr%s%s\t%c%d, [x%d]", s.ldst, addressing, s.sign, s.size, s.reg, Rd(w), Rn(w));
}

void PrintLoadStoreRegOffset(uint32_t w, qlog_Printer* p) {
  const LoadStoreName s = NameOf(w);
  const uint32_t option = F(w, 15, 13);
  // The low two option bits equal to 2 are uxtw and sxtw, which extend a 32-bit index; the others
  // name an x register.
  const char index = F(w, 14, 13) == 2 ? 'w' : 'x';
  const char* ext = option == 3 ? "lsl" : kExtends[option];
  // An unextended, unscaled index needs no suffix. With bit 12 set the index is scaled by the
  // access size, as in "lsl #3" for doublewords, and byte accesses then show #0.
  if (option == 3 && !B(w, 12))
    PRINT("%sr%s%s\t%c%d, [x%d, %c%d]", s.ldst, s.sign, s.size, s.reg, Rd(w), Rn(w), index, Rm(w));
  else if (B(w, 12))
    PRINT("%sr%s%s\t%c%d, [x%d, %c%d, %s #%d]", s.ldst, s.sign, s.size, s.reg, Rd(w), Rn(w), index,
          Rm(w), ext, s.log);
  else
    PRINT("%sr%s%s\t%c%d, [x%d, %c%d, %s]", s.ldst, s.sign, s.size, s.reg, Rd(w), Rn(w), index, Rm(w), ext);
}

// Words and doublewords need no letter because the register name tells them apart.
const char* SizeLetter(uint32_t size) { return size == 0 ? "b" : size == 1 ? "h" : ""; }

void PrintExclusive(uint32_t w, qlog_Printer* p) {
  const uint32_t size = F(w, 31, 30);
  // For cas and casp, l means acquire and o0 release. For the exclusives, l means load, and o0
  // adds the ordering that suits the direction: "a" for loads, "l" for stores.
  const bool o2 = B(w, 23), l = B(w, 22), o1 = B(w, 21), o0 = B(w, 15);
  const char* r = size == 3 ? "x" : "w";
  const int rs = Rm(w), rt = Rd(w), rt2 = int(F(w, 14, 10)), rn = Rn(w);
  // Both compare-and-swap groups share encoding space with the exclusives, so they are picked out
  // before the name is assembled.
  if (o2 && o1) {
    PRINT("cas%s%s%s\t%s%d, %s%d, [x%d]", l ? "a" : "", o0 ? "l" : "", SizeLetter(size), r, rs, r,
          rt, rn);
    return;
  }
  // Sizes 0 and 1 here are the pair forms on w and x registers; sizes 2 and 3 are left for the
  // exclusive pairs below. The second register of each pair is not encoded and wraps at 31.
  if (!o2 && o1 && size <= 1) {
    const char* pr = size == 0 ? "w" : "x";
    PRINT("casp%s%s\t%s%d, %s%d, %s%d, %s%d, [x%d]", l ? "a" : "", o0 ? "l" : "", pr, rs, pr,
          (rs + 1) & 31, pr, rt, pr, (rt + 1) & 31, rn);
    return;
  }
  // The name is joined from four parts: "ld", "a", "x", "r" make ldaxr, and with o2 set the "x"
  // falls away, leaving ldar.
  const char* ldst = l ? "ld" : "st";
  const char* order = o0 ? (l ? "a" : "l") : "";
  const char* x = o2 ? "" : "x";
  const char* what = o1 ? "p" : kExclusiveSize[(1u << size) - 1];
  // Exclusive stores return a status in rs, which prints first. Loads and the ordered accesses
  // have none, so the register field goes unprinted.
  if (!o2 && o1 && !l)
    PRINT("%s%s%s%s\t%s%d, %s%d, %s%d, [x%d]", ldst, order, x, what, r, rs, r, rt, r, rt2, rn);
  else if (!o2 && o1)
    PRINT("%s%s%s%s\t%s%d, %s%d, [x%d]", ldst, order, x, what, r, rt, r, rt2, rn);
  else if (!o2 && !l)
    PRINT("%s%s%s%s\t%s%d, %s%d, [x%d]", ldst, order, x, what, r, rs, r, rt, rn);
  else
    PRINT("%s%s%s%s\t%s%d, [x%d]", ldst, order, x, what, r, rt, rn);
}

void PrintAtomic(uint32_t w, qlog_Printer* p) {
  const uint32_t size = F(w, 31, 30);
  const char* a = B(w, 23) ? "a" : "";
  const char* l = B(w, 22) ? "l" : "";
  const char* r = size == 3 ? "x" : "w";
  // Bit 15 is the swap, which has no operation from kAtomic.
  if (B(w, 15)) {
    PRINT("swp%s%s%s\t%s%d, %s%d, [x%d]", a, l, SizeLetter(size), r, Rm(w), r, Rd(w), Rn(w));
  } else if (Rd(w) == 31 && !B(w, 23)) {
    PRINT("st%s%s%s\t%s%d, [x%d]", kAtomic[F(w, 14, 12)], l, SizeLetter(size), r, Rm(w), Rn(w));
  } else {
    // The operand prints before the register that receives the old value; both ordering bits set
    // on an add give ldaddal.
    PRINT("ld%s%s%s%s\t%s%d, %s%d, [x%d]", kAtomic[F(w, 14, 12)], a, l, SizeLetter(size), r, Rm(w),
          r, Rd(w), Rn(w));
  }
}

// The entry for class 222 and for row 223 that MakePrinters fills, so that those rows hold a
// callable printer.
void PrintNothing(uint32_t, qlog_Printer*) {}

#undef PRINT

}  // namespace

// The position alone ties a printer to its class, index plus 166, so an entry has to be inserted
// at its class's place. The numbers beside the names are not checked by the compiler.
constexpr dcdarm_A64Printer kDcdarmA64Printers[kDcdarmA64Classes] = {
    PrintFpCompare,            // 166
    PrintFpOneSource,          // 167
    PrintFpTwoSource,          // 168
    PrintFpCondSelect,         // 169
    PrintFpMoveImm,            // 170
    PrintFpIntConversion,      // 171
    PrintFpThreeSource,        // 172
    PrintSimdLoadStoreSingle,  // 173
    PrintSimdLoadStoreMultiple,  // 174
    PrintSimdThreeSame,        // 175
    PrintSimdTwoRegMisc,       // 176
    PrintSimdAcrossLanes,      // 177
    PrintSimdThreeDifferent,   // 178
    PrintSimdModifiedImm,      // 179
    PrintSimdShiftImm,         // 180
    PrintDup,                  // 181
    PrintMoveToGeneral,        // 182
    PrintIns,                  // 183
    PrintTable,                // 184
    PrintPermute,              // 185
    PrintExt,                  // 186
    PrintBranchCond,           // 187
    PrintIllegal,              // 188
    PrintCompareBranch,        // 189
    PrintBranch,               // 190
    PrintMultiplyAdd,          // 191
    PrintExtract,              // 192
    PrintDivide,               // 193
    PrintShiftVariable,        // 194
    PrintCondSelect,           // 195
    PrintCondCompare,          // 196
    PrintPrefetchLiteral,      // 197
    PrintLoadLiteral,          // 198
    PrintAddSubShifted,        // 199
    PrintAddSubExtended,       // 200
    PrintLogicalShifted,       // 201
    PrintLogicalImm,           // 202
    PrintPrefetchUnscaled,     // 203
    PrintPrefetch,             // 204
    PrintHint,                 // 205
    PrintSystem,               // 206
    PrintBranchRegister,       // 207
    PrintMultiplyLong,         // 208
    PrintOneSource,            // 209
    PrintCountLeading,         // 210
    PrintExclusive,            // 211
    PrintLoadStorePair,        // 212
    PrintAtomic,               // 213
    PrintLoadStoreRegOffset,   // 214
    PrintLoadStoreImm,         // 215
    PrintLoadStoreImm,         // 216
    PrintMoveWide,             // 217
    PrintBitfield,             // 218
    PrintAddSubImm,            // 219
    PrintAdr,                  // 220
    PrintIllegal,              // 221
    PrintNothing,              // 222
};

namespace {
// The array has a fixed length, so a forgotten entry leaves a null pointer at the end. This
// catches the gap during compilation; it cannot notice two entries in the wrong order.
constexpr bool EveryClassHasAPrinter() {
  for (dcdarm_A64Printer f : kDcdarmA64Printers)
    if (f == nullptr) return false;
  return true;
}
static_assert(EveryClassHasAPrinter());

// Naming the class in each entry lets the AArch32 list stand in any order, unlike the A64 array.
struct ClassPrinter {
  int cls;
  dcdarm_RecordPrinter printer;
};
// The printer of every AArch32 class; the silent classes print nothing.
constexpr ClassPrinter kAArch32Printers[] = {
    {1, dcdarm_PrintA32Clrex},
    {2, dcdarm_PrintA32Barrier},
    {3, dcdarm_PrintA32Udf},
    {5, dcdarm_PrintSimdModifiedImm},
    {15, dcdarm_PrintA32Preload},
    {16, dcdarm_PrintA32Preload},
    {17, dcdarm_PrintA32BlxImm},
    {18, dcdarm_PrintVfpRoundDirected},
    {19, dcdarm_PrintAArch32Nothing},
    {20, dcdarm_PrintA32Multiply},
    {21, dcdarm_PrintA32Exclusive},
    {22, dcdarm_PrintA32ExtraLoadStore},
    {23, dcdarm_PrintA32Msr},
    {24, dcdarm_PrintA32Mrs},
    {25, dcdarm_PrintA32BranchExchange},
    {26, dcdarm_PrintA32Clz},
    {27, dcdarm_PrintA32SaturatingAdd},
    {28, dcdarm_PrintAArch32Nothing},
    {29, dcdarm_PrintA32DataProcessing},
    {30, dcdarm_PrintA32HalfwordMultiply},
    {31, dcdarm_PrintAArch32Nothing},
    {32, dcdarm_PrintA32DataProcessing},
    {33, dcdarm_PrintA32Pack},
    {34, dcdarm_PrintA32Sel},
    {35, dcdarm_PrintA32MoveWide},
    {36, dcdarm_PrintA32Hint},
    {37, dcdarm_PrintAArch32Nothing},
    {38, dcdarm_PrintA32DataProcessing},
    {39, dcdarm_PrintA32LoadStore},
    {40, dcdarm_PrintA32LoadStore},
    {41, dcdarm_PrintA32Branch},
    {42, dcdarm_PrintA32Parallel},
    {43, dcdarm_PrintA32Reverse},
    {44, dcdarm_PrintA32Saturate16},
    {45, dcdarm_PrintA32Saturate},
    {46, dcdarm_PrintA32Extend},
    {47, dcdarm_PrintA32SignedMultiply},
    {48, dcdarm_PrintA32Usad},
    {49, dcdarm_PrintA32BitfieldExtract},
    {50, dcdarm_PrintA32BitfieldInsert},
    {51, dcdarm_PrintA32BlockTransfer},
    {52, dcdarm_PrintVfpCoreRegPair},
    {53, dcdarm_PrintVfpLoadStore},
    {54, dcdarm_PrintVfpLoadStoreMultiple},
    {55, dcdarm_PrintVfpTransfer},
    {56, dcdarm_PrintVfpMoveImm},
    {57, dcdarm_PrintVfpOneSource},
    {58, dcdarm_PrintVfpCompare},
    {59, dcdarm_PrintVfpRoundR},
    {60, dcdarm_PrintVfpConvert},
    {61, dcdarm_PrintVfpConvert},
    {62, dcdarm_PrintVfpConvert},
    {63, dcdarm_PrintVfpConvertFixed},
    {64, dcdarm_PrintVfpThreeRegs},
    {65, dcdarm_PrintA32Coprocessor},
    {66, dcdarm_PrintA32Svc},
    {67, dcdarm_PrintAArch32Nothing},
    {68, dcdarm_PrintAArch32Nothing},
    {69, dcdarm_PrintT16AddSub3},
    {70, dcdarm_PrintT16Movs},
    {71, dcdarm_PrintT16ShiftImm},
    {72, dcdarm_PrintT16Imm8},
    {73, dcdarm_PrintT16DataProcessing},
    {74, dcdarm_PrintT16BranchExchange},
    {75, dcdarm_PrintT16HighRegisters},
    {76, dcdarm_PrintT16LoadLiteral},
    {77, dcdarm_PrintT16LoadStoreRegister},
    {78, dcdarm_PrintT16LoadStoreImm},
    {79, dcdarm_PrintT16LoadStoreImm},
    {80, dcdarm_PrintT16LoadStoreImm},
    {81, dcdarm_PrintT16LoadStoreImm},
    {82, dcdarm_PrintT16Exception},
    {83, dcdarm_PrintT16Branch},
    {84, dcdarm_PrintT16AddressArithmetic},
    {85, dcdarm_PrintT16AddressArithmetic},
    {86, dcdarm_PrintT16AddressArithmetic},
    {87, dcdarm_PrintT16TwoRegisters},
    {88, dcdarm_PrintT16TwoRegisters},
    {89, dcdarm_PrintT16CompareBranch},
    {90, dcdarm_PrintT16PushPop},
    {91, dcdarm_PrintT16Multiple},
    {92, dcdarm_PrintT16Hint},
    {93, dcdarm_PrintT16It},
    {94, dcdarm_PrintT16Branch},
    {95, dcdarm_PrintAArch32Nothing},
    {97, dcdarm_PrintT32TableBranch},
    {98, dcdarm_PrintT32ExclusiveSized},
    {99, dcdarm_PrintT32Exclusive},
    {100, dcdarm_PrintT32Dual},
    {101, dcdarm_PrintT32Multiple},
    {102, dcdarm_PrintT32Multiple},
    {103, dcdarm_PrintT32Pack},
    {104, dcdarm_PrintT32DataProcessing},
    {105, dcdarm_PrintT32Misc},
    {106, dcdarm_PrintT32Misc},
    {107, dcdarm_PrintT32Misc},
    {108, dcdarm_PrintT32Misc},
    {109, dcdarm_PrintT32Misc},
    {110, dcdarm_PrintT32Extend},
    {111, dcdarm_PrintT32ShiftRegister},
    {112, dcdarm_PrintT32Multiply},
    {113, dcdarm_PrintT32Multiply},
    {114, dcdarm_PrintT32Multiply},
    {115, dcdarm_PrintT32Multiply},
    {116, dcdarm_PrintT32Multiply},
    {117, dcdarm_PrintT32Msr},
    {118, dcdarm_PrintT32Mrs},
    {119, dcdarm_PrintT32Bitfield},
    {120, dcdarm_PrintT32Bitfield},
    {121, dcdarm_PrintT32Saturate},
    {122, dcdarm_PrintT32DataProcessing},
    {123, dcdarm_PrintT32WideImmediate},
    {124, dcdarm_PrintT32Hint},
    {125, dcdarm_PrintT32Clrex},
    {126, dcdarm_PrintT32Barrier},
    {127, dcdarm_PrintT32Udf},
    {128, dcdarm_PrintT32Branch},
    {129, dcdarm_PrintT32Branch},
    {131, dcdarm_PrintT32Preload},
    {132, dcdarm_PrintT32Preload},
    {133, dcdarm_PrintT32Preload},
    {134, dcdarm_PrintT32Preload},
    {135, dcdarm_PrintT32LoadStore},
    {136, dcdarm_PrintT32LoadStore},
    {137, dcdarm_PrintT32LoadStore},
    {138, dcdarm_PrintT32LoadStore},
    {163, dcdarm_PrintA32Coprocessor},
    {164, dcdarm_PrintAArch32Nothing},
    {165, dcdarm_PrintAArch32Nothing},
    {4, dcdarm_PrintSimdThreeSame},
    {157, dcdarm_PrintSimdThreeSame},
    {6, dcdarm_PrintSimdConvertFixed},
    {159, dcdarm_PrintSimdConvertFixed},
    {7, dcdarm_PrintSimdShiftImm},
    {160, dcdarm_PrintSimdShiftImm},
    {8, dcdarm_PrintSimdExtract},
    {152, dcdarm_PrintSimdExtract},
    {9, dcdarm_PrintSimdTable},
    {155, dcdarm_PrintSimdTable},
    {10, dcdarm_PrintSimdTwoRegMisc},
    {156, dcdarm_PrintSimdTwoRegMisc},
    {11, dcdarm_PrintSimdDupScalar},
    {154, dcdarm_PrintSimdDupScalar},
    {12, dcdarm_PrintSimdThreeDifferent},
    {161, dcdarm_PrintSimdThreeDifferent},
    {13, dcdarm_PrintSimdScalar},
    {162, dcdarm_PrintSimdScalar},
    {14, dcdarm_PrintSimdStructures},
    {130, dcdarm_PrintSimdStructures},
    {139, dcdarm_PrintVfpCoreRegPair},
    {140, dcdarm_PrintVfpLoadStore},
    {141, dcdarm_PrintVfpLoadStoreMultiple},
    {142, dcdarm_PrintVfpTransfer},
    {143, dcdarm_PrintVfpMoveImm},
    {144, dcdarm_PrintVfpOneSource},
    {145, dcdarm_PrintVfpCompare},
    {146, dcdarm_PrintVfpRoundR},
    {147, dcdarm_PrintVfpConvert},
    {148, dcdarm_PrintVfpConvert},
    {149, dcdarm_PrintVfpConvert},
    {150, dcdarm_PrintVfpConvertFixed},
    {151, dcdarm_PrintVfpThreeRegs},
    {153, dcdarm_PrintVfpRoundDirected},
    {158, dcdarm_PrintSimdModifiedImm},
    {96, dcdarm_PrintAArch32Nothing},
};

// Fills one member of each row it touches: withRecord for AArch32 classes, a64 for the rest. The
// other member stays null, so a caller must know the instruction set before it picks one.
constexpr dcdarm_PrintTable MakePrinters() {
  dcdarm_PrintTable t{};
  for (const ClassPrinter& c : kAArch32Printers) t.rows[dcdarm_TableIndex(c.cls)].withRecord = c.printer;
  // Indexes by the class number itself, without dcdarm_TableIndex, so both have to agree on the
  // A64 rows.
  for (int i = 0; i < kDcdarmA64Classes; ++i) t.rows[166 + i].a64 = kDcdarmA64Printers[i];
  // One row past the last listed A64 class, filled separately because the array ends at 222.
  t.rows[223].a64 = PrintNothing;
  return t;
}

// Being constexpr, the table is built during compilation, so it is ready before any constructor of
// a static object runs.
constexpr dcdarm_PrintTable kPrinters = MakePrinters();

// The list names every AArch32 class once.
constexpr bool EveryAArch32ClassHasAPrinter() {
  // Walks the class range of each AArch32 instruction set, including the class after the
  // catch-all, and counts the list entries for each number.
  for (uint32_t s = kDcdarmA32; s <= kDcdarmT32; ++s) {
    for (int c = kDcdarmSets[s].firstClass; c <= kDcdarmSets[s].catchAllClass + 1; ++c) {
      int named = 0;
      for (const ClassPrinter& p : kAArch32Printers) named += p.cls == c ? 1 : 0;
      // Zero means a class would be left with a null printer. Two means the later entry would
      // silently replace the earlier one in MakePrinters.
      if (named != 1) return false;
    }
  }
  return true;
}
static_assert(EveryAArch32ClassHasAPrinter());
}  // namespace

// The header's extern declaration gives this constant external linkage; kPrinters itself stays
// private to the file.
const dcdarm_PrintTable kDcdarmPrinters = kPrinters;
