// The Advanced SIMD classes of A32 and T32 (A32 classes 4..14, T32 130 and 152..162). The U
// bit of ARM state's bit 24 is bit 28 in Thumb.
//
// Each group has one analysis of its word that says what the instruction is: operation,
// mnemonic, data type and operands. The decode handler fills the record from it and the
// printer prints it, so the two never disagree. Every line carries the record's condition:
// none in ARM state, where these words are unconditional, the slot's inside a Thumb IT block.
#include "dcd/dcdarm_aarch32.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"

using namespace dcdarm32;

namespace {

bool Thumb(const dcdarm_DecodedInstr* d) { return (d->flags & kDcdarmFlagThumb) != 0; }
// Only this bit moves between the two instruction sets, so the analyses can read the other fields
// at fixed places. The record's Thumb flag must be set before any analysis runs.
uint32_t UBit(const dcdarm_DecodedInstr* d, uint32_t w) { return F(w, Thumb(d) ? 28 : 24, Thumb(d) ? 28 : 24); }

// Extension registers: D:Vd, N:Vn, M:Vm.
constexpr uint32_t Vd(uint32_t w) { return F(w, 22, 22) << 4 | F(w, 15, 12); }
// The high bit of each five-bit number is stored apart from the other four. For a Q operand the
// result is still a D-register number: q8 is 16.
constexpr uint32_t Vn(uint32_t w) { return F(w, 7, 7) << 4 | F(w, 19, 16); }
constexpr uint32_t Vm(uint32_t w) { return F(w, 5, 5) << 4 | F(w, 3, 0); }

// One operand register: 'd' or 'q' and the D-register number (a Q register is printed halved).
struct Reg {
  char kind;
  uint32_t number;
};

// What an Advanced SIMD word is.
struct Line {
  // The defaults describe a refusal, so an analysis rejects a word by returning Line{} and a
  // forgotten name cannot pass as an instruction.
  const char* name = "unsupported opcode";
  uint32_t op = kDcdarmOpUnsupported;
  char type[12] = "";  // "s16", "i32", "f32", "8", "s32.f32" or empty
  Reg regs[3] = {};
  int count = 0;  // registers in regs
  char tail[64] = "";  // after the registers: ", #3", ", d2[1]", ...
  bool invalid = false;  // a Q register with an odd number, a list past d31
};

// A zero letter writes the size alone, as in ".8"; otherwise the letter leads, as in ".s16".
void SetType(Line* l, char letter, uint32_t bits) {
  if (letter == 0) qlibc_snprintf(l->type, sizeof l->type, "%u", bits);
  else qlibc_snprintf(l->type, sizeof l->type, "%c%u", letter, bits);
}
// There is no bounds check, so an analysis may add at most three registers.
void AddReg(Line* l, char kind, uint32_t number) {
  // A Q register is a pair starting at an even D register. An odd number is still stored, so the
  // printer can show the line, while Decode reports the word as invalid.
  if (kind == 'q' && (number & 1) != 0) l->invalid = true;
  l->regs[l->count++] = Reg{kind, number};
}
Line Named(const char* name, uint32_t op) {
  Line l;
  l.name = name;
  l.op = op;
  return l;
}

// ---- Three registers of the same length (A32 class 4, T32 157) ----

// kinds of the three-same rows: how the data type prints.
enum SameKind : uint8_t {
  kSu,        // 's' or 'u' by U, size
  kInt,       // 'i', size
  kPoly,      // 'p', size
  kSizeOnly,  // size alone (vtst)
  kSigned,    // 's', size (vqdmulh, vqrdmulh)
  kShiftReg,  // 's' or 'u', operands Vd, Vm, Vn
  kLogical,   // no type
  kFloat,     // "f32"
  kSha,       // "32", Q registers
};
// One encoding of the three-same group. A word matches when its bits under the mask equal the
// value.
struct SameRow {
  uint32_t mask;  // over U (bit 24), size (21..20), opc (11..8) and B (bit 4)
  uint32_t value;
  const char* name;
  uint32_t op;
  SameKind kind;
  // Logical and sha rows also set this: their size bits pick the operation, so size 3 must not be
  // refused as an element size.
  bool doubleword;  // 64-bit elements allowed
};
// The three masks compare opc and B alone, then also U, then also size. A row uses the narrowest
// one that identifies it, and the analysis reads the uncompared bits as signedness or element
// size.
constexpr uint32_t kAnyU = 0x00000f10, kWithU = 0x01000f10, kWithSize = 0x01300f10;
// Packs the fields at their ARM-state positions. S(1, 1, 1, 3), the vbif row, is 0x01300110.
constexpr uint32_t S(uint32_t opc, uint32_t b, uint32_t u = 0, uint32_t size = 0) {
  return u << 24 | size << 20 | opc << 8 | b << 4;
}
// Floating-point rows: bit 21 picks the operation, bit 20 (single precision) is zero.
constexpr uint32_t Fp(uint32_t opc, uint32_t b, uint32_t u, uint32_t second) { return S(opc, b, u, second << 1); }

// The first matching row wins, and the last one has mask 0, so it matches every word and ends the
// search. It has to stay last. Some mnemonics appear twice, once for integers and once for floats,
// and may carry different operations.
constexpr SameRow kSameRows[] = {
    {kAnyU, S(0, 0), "vhadd", dcdarm_Op("n_vhadd"), kSu, false},
    {kAnyU, S(0, 1), "vqadd", dcdarm_Op("n_vqadd"), kSu, true},
    {kAnyU, S(1, 0), "vrhadd", dcdarm_Op("n_vrhadd"), kSu, false},
    {kWithSize, S(1, 1, 0, 0), "vand", dcdarm_Op("n_vand"), kLogical, true},
    {kWithSize, S(1, 1, 0, 1), "vbic", dcdarm_Op("n_vbic"), kLogical, true},
    {kWithSize, S(1, 1, 0, 2), "vorr", dcdarm_Op("n_vorr"), kLogical, true},
    {kWithSize, S(1, 1, 0, 3), "vorn", dcdarm_Op("n_vorn"), kLogical, true},
    {kWithSize, S(1, 1, 1, 0), "veor", dcdarm_Op("n_veor"), kLogical, true},
    {kWithSize, S(1, 1, 1, 1), "vbsl", dcdarm_Op("n_vbsl"), kLogical, true},
    {kWithSize, S(1, 1, 1, 2), "vbit", dcdarm_Op("n_vbit"), kLogical, true},
    {kWithSize, S(1, 1, 1, 3), "vbif", dcdarm_Op("n_vbif"), kLogical, true},
    {kAnyU, S(2, 0), "vhsub", dcdarm_Op("n_vhsub"), kSu, false},
    {kAnyU, S(2, 1), "vqsub", dcdarm_Op("n_vqsub"), kSu, true},
    {kAnyU, S(3, 0), "vcgt", dcdarm_Op("n_vcgt"), kSu, false},
    {kAnyU, S(3, 1), "vcge", dcdarm_Op("n_vcge"), kSu, false},
    {kAnyU, S(4, 0), "vshl", dcdarm_Op("n_vshl"), kShiftReg, true},
    {kAnyU, S(4, 1), "vqshl", dcdarm_Op("n_vqshl"), kShiftReg, true},
    {kAnyU, S(5, 0), "vrshl", dcdarm_Op("n_vrshl"), kShiftReg, true},
    {kAnyU, S(5, 1), "vqrshl", dcdarm_Op("n_vqrshl"), kShiftReg, true},
    {kAnyU, S(6, 0), "vmax", dcdarm_Op("n_vmax"), kSu, false},
    {kAnyU, S(6, 1), "vmin", dcdarm_Op("n_vmin"), kSu, false},
    {kAnyU, S(7, 0), "vabd", dcdarm_Op("n_vabd"), kSu, false},
    {kAnyU, S(7, 1), "vaba", dcdarm_Op("n_vaba"), kSu, false},
    {kWithU, S(8, 0, 0), "vadd", dcdarm_Op("n_vadd"), kInt, true},
    {kWithU, S(8, 0, 1), "vsub", dcdarm_Op("n_vsub"), kInt, true},
    {kWithU, S(8, 1, 0), "vtst", dcdarm_Op("n_vtst"), kSizeOnly, false},
    {kWithU, S(8, 1, 1), "vceq", dcdarm_Op("n_vceq"), kInt, false},
    {kWithU, S(9, 0, 0), "vmla", dcdarm_Op("n_vmla"), kInt, false},
    {kWithU, S(9, 0, 1), "vmls", dcdarm_Op("n_vmls"), kInt, false},
    {kWithU, S(9, 1, 0), "vmul", dcdarm_Op("n_vmul"), kInt, false},
    {kWithU, S(9, 1, 1), "vmul", dcdarm_Op("n_vmul"), kPoly, false},
    {kAnyU, S(10, 0), "vpmax", dcdarm_Op("n_vpmax"), kSu, false},
    {kAnyU, S(10, 1), "vpmin", dcdarm_Op("n_vpmin"), kSu, false},
    {kWithU, S(11, 0, 0), "vqdmulh", dcdarm_Op("n_vqdmulh"), kSigned, false},
    {kWithU, S(11, 0, 1), "vqrdmulh", dcdarm_Op("n_vqrdmulh"), kSigned, false},
    {kWithU, S(11, 1, 0), "vpadd", dcdarm_Op("n_vpadd"), kInt, false},
    {kWithSize, S(12, 0, 0, 0), "sha1c", dcdarm_Op("sha1c"), kSha, true},
    {kWithSize, S(12, 0, 0, 1), "sha1p", dcdarm_Op("sha1p"), kSha, true},
    {kWithSize, S(12, 0, 0, 2), "sha1m", dcdarm_Op("sha1m"), kSha, true},
    {kWithSize, S(12, 0, 0, 3), "sha1su0", dcdarm_Op("sha1su0"), kSha, true},
    {kWithSize, S(12, 0, 1, 0), "sha256h", dcdarm_Op("sha256h"), kSha, true},
    {kWithSize, S(12, 0, 1, 1), "sha256h2", dcdarm_Op("sha256h2"), kSha, true},
    {kWithSize, S(12, 0, 1, 2), "sha256su1", dcdarm_Op("sha256su1"), kSha, true},
    {kWithSize, Fp(12, 1, 0, 0), "vfma", dcdarm_Op("n_vfma"), kFloat, true},
    {kWithSize, Fp(12, 1, 0, 1), "vfms", dcdarm_Op("n_vfms"), kFloat, true},
    {kWithSize, Fp(13, 0, 0, 0), "vadd", dcdarm_Op("n_vadd_f"), kFloat, true},
    {kWithSize, Fp(13, 0, 0, 1), "vsub", dcdarm_Op("n_vsub_f"), kFloat, true},
    {kWithSize, Fp(13, 0, 1, 0), "vpadd", dcdarm_Op("n_vpadd_f"), kFloat, true},
    {kWithSize, Fp(13, 0, 1, 1), "vabd", dcdarm_Op("n_vabd_f"), kFloat, true},
    {kWithSize, Fp(13, 1, 0, 0), "vmla", dcdarm_Op("n_vmla"), kFloat, true},
    {kWithSize, Fp(13, 1, 0, 1), "vmls", dcdarm_Op("n_vmls"), kFloat, true},
    {kWithSize, Fp(13, 1, 1, 0), "vmul", dcdarm_Op("n_vmul"), kFloat, true},
    {kWithSize, Fp(14, 0, 0, 0), "vceq", dcdarm_Op("n_vceq"), kFloat, true},
    {kWithSize, Fp(14, 0, 1, 0), "vcge", dcdarm_Op("n_vcge"), kFloat, true},
    {kWithSize, Fp(14, 0, 1, 1), "vcgt", dcdarm_Op("n_vcgt"), kFloat, true},
    {kWithSize, Fp(14, 1, 1, 0), "vacge", dcdarm_Op("n_vacge"), kFloat, true},
    {kWithSize, Fp(14, 1, 1, 1), "vacgt", dcdarm_Op("n_vacgt"), kFloat, true},
    {kWithSize, Fp(15, 0, 0, 0), "vmax", dcdarm_Op("n_vmax_f"), kFloat, true},
    {kWithSize, Fp(15, 0, 0, 1), "vmin", dcdarm_Op("n_vmin_f"), kFloat, true},
    {kWithSize, Fp(15, 0, 1, 0), "vpmax", dcdarm_Op("n_vpmax_f"), kFloat, true},
    {kWithSize, Fp(15, 0, 1, 1), "vpmin", dcdarm_Op("n_vpmin_f"), kFloat, true},
    {kWithSize, Fp(15, 1, 0, 0), "vrecps", dcdarm_Op("n_vrecps"), kFloat, true},
    {kWithSize, Fp(15, 1, 0, 1), "vrsqrts", dcdarm_Op("n_vrsqrts"), kFloat, true},
    {kWithSize, Fp(15, 1, 1, 0), "vmaxnm", dcdarm_Op("n_vmaxnm"), kFloat, true},
    {kWithSize, Fp(15, 1, 1, 1), "vminnm", dcdarm_Op("n_vminnm"), kFloat, true},
    {0, 0, "unsupported opcode", kDcdarmOpUnsupported, kLogical, true},
};
// Compile-time check of the table: a value bit outside its mask could never match, and a mask bit
// outside kWithSize would test something the search key has cleared. The last row must be the
// catch-all.
constexpr bool SameRowsInsideMasks() {
  for (const SameRow& r : kSameRows)
    if ((r.value & ~r.mask) != 0 || (r.mask & ~kWithSize) != 0) return false;
  return kSameRows[sizeof kSameRows / sizeof kSameRows[0] - 1].mask == 0;
}
static_assert(SameRowsInsideMasks());

// Looks the word up in kSameRows, refuses sizes and widths the row does not allow, then writes
// type and operands. 0xf2220844 in ARM state has key 0x00200800, matches the integer vadd row, has
// size 2 and bit 6 set, and becomes vadd.i32 q0, q1, q2.
Line ThreeSame(const dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t u = UBit(d, w), size = F(w, 21, 20);
  // U is moved to bit 24 whatever the instruction set, so one table serves both.
  const uint32_t key = u << 24 | (w & 0x00300f10);
  // This scan has no end test; the catch-all row stops it.
  const SameRow* r = kSameRows;
  while ((key & r->mask) != r->value) ++r;
  Line l = Named(r->name, r->op);
  if (r->op == kDcdarmOpUnsupported) return l;
  const bool q = B(w, 6);
  const char kind = q ? 'q' : 'd';
  // The pairwise operations exist for D registers only, which bit 6 cannot express in the table.
  const bool pairwise = r->op == dcdarm_Op("n_vpmax") || r->op == dcdarm_Op("n_vpmin") ||
                        r->op == dcdarm_Op("n_vpadd") || r->op == dcdarm_Op("n_vpadd_f") ||
                        r->op == dcdarm_Op("n_vpmax_f") || r->op == dcdarm_Op("n_vpmin_f");
  // The doubling high-half multiplies take 16-bit and 32-bit elements only.
  const bool narrowSizes = r->op == dcdarm_Op("n_vqdmulh") || r->op == dcdarm_Op("n_vqrdmulh");
  // Restrictions the masks cannot hold: no 64-bit elements unless the row allows them, polynomial
  // multiply with 8-bit elements only, and sha rows on Q registers only.
  if ((size == 3 && !r->doubleword) || (pairwise && q) || (narrowSizes && (size == 0 || size == 3)) ||
      (r->kind == kPoly && size != 0) || (r->kind == kSha && !q)) {
    return Named("unsupported opcode", kDcdarmOpUnsupported);
  }
  // Sizes 0 to 3 mean 8, 16, 32 and 64 bits. The float and sha cases ignore this and write 32,
  // since their size field is part of the opcode.
  const uint32_t bits = 8u << size;
  switch (r->kind) {
    case kSu: case kShiftReg: SetType(&l, u ? 'u' : 's', bits); break;
    case kInt: SetType(&l, 'i', bits); break;
    case kPoly: SetType(&l, 'p', bits); break;
    case kSizeOnly: SetType(&l, 0, bits); break;
    case kSigned: SetType(&l, 's', bits); break;
    case kFloat: SetType(&l, 'f', 32); break;
    case kSha: SetType(&l, 0, 32); break;
    case kLogical: break;
  }
  AddReg(&l, kind, Vd(w));
  // Shifts by register take the value from Vm and the amounts from Vn, so the printed order is
  // reversed against the other rows.
  if (r->kind == kShiftReg) AddReg(&l, kind, Vm(w)), AddReg(&l, kind, Vn(w));
  else AddReg(&l, kind, Vn(w)), AddReg(&l, kind, Vm(w));
  return l;
}

// ---- VCVT between floating point and fixed point (A32 class 6, T32 159) ----

Line ConvertFixed(const dcdarm_DecodedInstr* d, uint32_t w) {
  const char t = UBit(d, w) ? 'u' : 's';
  const bool toFixed = B(w, 8);
  // With bit 21 set the field below is 32 to 63, which keeps the number of fraction bits between 1
  // and 32. Smaller fields are refused.
  if (!B(w, 21)) return Line{};
  Line l = Named("vcvt", dcdarm_Op("n_vcvt_fixed"));
  // Bit 8 set converts to fixed point, so the integer type comes first: with U set, "u32.f32";
  // with bit 8 clear, "f32.u32".
  qlibc_snprintf(l.type, sizeof l.type, "%c32.%c32", toFixed ? t : 'f', toFixed ? 'f' : t);
  const char kind = B(w, 6) ? 'q' : 'd';
  AddReg(&l, kind, Vd(w));
  AddReg(&l, kind, Vm(w));
  // The field counts down from 64: 48 means 16 fraction bits. dcdarm_DecodeSimdConvertFixed stores
  // the same number in the record.
  qlibc_snprintf(l.tail, sizeof l.tail, ", #%u", 64 - F(w, 21, 16));
  return l;
}

// ---- Two registers and a shift amount (A32 class 7, T32 160) ----

Line ShiftImmediate(const dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t u = UBit(d, w), opc = F(w, 11, 8), limm = F(w, 7, 7) << 6 | F(w, 21, 16);
  // The seven bits hold element size and amount together. They must be at least 8: smaller values
  // are the modified-immediate encoding, and the subtraction of esize below would wrap.
  const bool q = B(w, 6), bit6 = B(w, 6);
  // The highest set bit gives the element size and the bits below it the amount. 29 (0011101)
  // means 16-bit elements with r = 13: a left shift by 13, or a right shift by 16 - 13 = 3.
  const uint32_t esize = limm >= 64 ? 64 : limm >= 32 ? 32 : limm >= 16 ? 16 : 8;
  const uint32_t r = limm - esize;
  const char su = u ? 'u' : 's';
  enum Shape { kSame, kNarrow, kLong } shape = kSame;
  bool right = true;
  char letter = su;
  Line l;
  switch (opc) {
    case 0: l = Named("vshr", dcdarm_Op("n_vshr")); break;
    case 1: l = Named("vsra", dcdarm_Op("n_vsra")); break;
    case 2: l = Named("vrshr", dcdarm_Op("n_vrshr")); break;
    case 3: l = Named("vrsra", dcdarm_Op("n_vrsra")); break;
    case 4:
      // vsri exists with U set only. It inserts bits and has no signedness, so the letter is
      // dropped.
      if (!u) return Line{};
      l = Named("vsri", dcdarm_Op("n_vsri")), letter = 0;
      break;
    case 5:
      right = false;
      if (u) l = Named("vsli", dcdarm_Op("n_vsli")), letter = 0;
      else l = Named("vshl", dcdarm_Op("n_vshl"));
      break;
    case 6:
      if (!u) return Line{};
      // The input is signed although U is set, so the letter is forced to "s".
      l = Named("vqshlu", dcdarm_Op("n_vqshlu")), letter = 's', right = false;
      break;
    case 7: l = Named("vqshl", dcdarm_Op("n_vqshl")), right = false; break;
    case 8:
      shape = kNarrow;
      // Opcode 8 needs both bits: U separates plain narrowing from signed-to-unsigned saturation,
      // and bit 6 adds rounding. Bit 6 is therefore not a register width here.
      if (!u) l = bit6 ? Named("vrshrn", dcdarm_Op("n_vrshrn")) : Named("vshrn", dcdarm_Op("n_vshrn")), letter = 'i';
      else l = bit6 ? Named("vqrshrun", dcdarm_Op("n_vqrshrun")) : Named("vqshrun", dcdarm_Op("n_vqshrun")), letter = 's';
      break;
    case 9:
      shape = kNarrow;
      // The saturating narrowings keep the default letter, since U is their signedness.
      l = bit6 ? Named("vqrshrn", dcdarm_Op("n_vqrshrn")) : Named("vqshrn", dcdarm_Op("n_vqshrn"));
      break;
    case 10:
      // For the widening shift bit 6 must be clear. A shift by zero is printed as vmovl.
      if (bit6) return Line{};
      shape = kLong, right = false;
      l = r == 0 ? Named("vmovl", dcdarm_Op("n_vmovl")) : Named("vshll", dcdarm_Op("n_vshll"));
      break;
    default:
      return Line{};
  }
  // Narrowing and widening need an element size and its double, and there is no 128-bit element.
  if (shape != kSame && esize == 64) return Line{};
  // A narrowing shift is typed by its source, twice the encoded size: limm 13 has 8-bit results, r
  // = 5, and prints as ".i16" with "#3".
  SetType(&l, letter, shape == kNarrow ? 2 * esize : esize);
  if (shape == kNarrow) {
    AddReg(&l, 'd', Vd(w)), AddReg(&l, 'q', Vm(w));
  } else if (shape == kLong) {
    AddReg(&l, 'q', Vd(w)), AddReg(&l, 'd', Vm(w));
  } else {
    AddReg(&l, q ? 'q' : 'd', Vd(w)), AddReg(&l, q ? 'q' : 'd', Vm(w));
  }
  // Right shifts are stored as a distance from the element size, so they run from 1 to esize; left
  // shifts start at 0. vmovl prints no amount.
  if (!(shape == kLong && r == 0)) qlibc_snprintf(l.tail, sizeof l.tail, ", #%u", right ? esize - r : r);
  return l;
}

// ---- VEXT (A32 class 8, T32 152) ----

Line Extract(const dcdarm_DecodedInstr*, uint32_t w) {
  const bool q = B(w, 6);
  // The start position counts bytes, and a D register has eight, so bit 11 must be clear in the D
  // form.
  if (!q && B(w, 11)) return Line{};
  Line l = Named("vext", dcdarm_Op("n_vext"));
  SetType(&l, 0, 8);
  const char kind = q ? 'q' : 'd';
  AddReg(&l, kind, Vd(w)), AddReg(&l, kind, Vn(w)), AddReg(&l, kind, Vm(w));
  qlibc_snprintf(l.tail, sizeof l.tail, ", %u", F(w, 11, 8));
  return l;
}

// ---- VTBL, VTBX (A32 class 9, T32 155) ----

Line Table(const dcdarm_DecodedInstr*, uint32_t w) {
  // The table is one to four consecutive D registers. A list running past d31 is marked invalid,
  // not refused, so it still has a name and a line.
  const uint32_t first = Vn(w), length = F(w, 9, 8) + 1;
  Line l = B(w, 6) ? Named("vtbx", dcdarm_Op("n_vtbx")) : Named("vtbl", dcdarm_Op("n_vtbl"));
  SetType(&l, 0, 8);
  if (first + length > 32) l.invalid = true;
  AddReg(&l, 'd', Vd(w));
  // The list stands between the destination and the index register, so both go into the tail and
  // only Vd is added as a register. Vn 4 with length 3 gives {d4-d6}.
  if (length == 1) qlibc_snprintf(l.tail, sizeof l.tail, ", {d%u}, d%u", first, Vm(w));
  else qlibc_snprintf(l.tail, sizeof l.tail, ", {d%u-d%u}, d%u", first, first + length - 1, Vm(w));
  return l;
}

// ---- Two registers, miscellaneous (A32 class 10, T32 156) ----

Line TwoRegMisc(const dcdarm_DecodedInstr*, uint32_t w) {
  // Bits 17..16 choose one of four subgroups. b includes bit 6, which is the Q bit for some
  // instructions and an opcode bit for others; each subgroup decides whether to shift it out.
  const uint32_t size = F(w, 19, 18), a = F(w, 17, 16), b = F(w, 10, 6);
  const bool q = B(w, 6);
  const char kind = q ? 'q' : 'd';
  const uint32_t bits = 8u << size;
  Line l;
  // Handles the common form with equal-width operands. The letter "-" leaves the type empty, for
  // instructions without one or for callers that write a two-part type afterwards.
  auto same = [&](const char* name, uint32_t op, char letter, uint32_t typeBits) {
    l.name = name, l.op = op;
    if (letter != '-') SetType(&l, letter, typeBits);
    AddReg(&l, kind, Vd(w)), AddReg(&l, kind, Vm(w));
  };
  // The cryptographic rows work on Q registers; bit 6 is part of their opcode.
  auto crypto = [&](const char* name, uint32_t op, uint32_t typeBits) {
    l.name = name, l.op = op;
    SetType(&l, 0, typeBits);
    AddReg(&l, 'q', Vd(w)), AddReg(&l, 'q', Vm(w));
  };
  const bool fp = B(w, 10);
  switch (a) {
    case 0:
      if (size == 3) return Line{};
      switch (b >> 1) {
        case 0: same("vrev64", dcdarm_Op("n_vrev64"), 0, bits); break;
        // A reversal needs elements smaller than the group they are reversed in: vrev32 takes 8
        // and 16 bits, vrev16 only 8.
        case 1: if (size > 1) return Line{}; same("vrev32", dcdarm_Op("n_vrev32"), 0, bits); break;
        case 2: if (size > 0) return Line{}; same("vrev16", dcdarm_Op("n_vrev16"), 0, bits); break;
        case 4: case 5: same("vpaddl", dcdarm_Op("n_vpaddl"), B(w, 7) ? 'u' : 's', bits); break;
        case 6:
          if (size != 0) return Line{};
          // Bit 6 picks the direction here, decrypt when set. Using the common helper would read
          // it as the register width and print D registers.
          crypto(B(w, 6) ? "aesd" : "aese", B(w, 6) ? dcdarm_Op("aesd") : dcdarm_Op("aese"), 8);
          break;
        case 7:
          if (size != 0) return Line{};
          crypto(B(w, 6) ? "aesimc" : "aesmc", B(w, 6) ? dcdarm_Op("aesimc") : dcdarm_Op("aesmc"), 8);
          break;
        case 8: same("vcls", dcdarm_Op("n_vcls"), 's', bits); break;
        case 9: same("vclz", dcdarm_Op("n_vclz"), 'i', bits); break;
        case 10: if (size != 0) return Line{}; same("vcnt", dcdarm_Op("n_vcnt"), 0, 8); break;
        case 11: if (size != 0) return Line{}; same("vmvn", dcdarm_Op("n_vmvn"), '-', 0); break;
        case 12: case 13: same("vpadal", dcdarm_Op("n_vpadal"), B(w, 7) ? 'u' : 's', bits); break;
        case 14: same("vqabs", dcdarm_Op("n_vqabs"), 's', bits); break;
        default: same("vqneg", dcdarm_Op("n_vqneg"), 's', bits); break;
      }
      break;
    case 1: {
      // The float variants of this subgroup are accepted for 32-bit elements only.
      if (size == 3 || (fp && size != 2)) return Line{};
      const char letter = fp ? 'f' : 's';
      switch ((b >> 1) & 7) {
        case 0: same("vcgt", dcdarm_Op("n_vcgt0"), letter, bits); break;
        case 1: same("vcge", dcdarm_Op("n_vcge0"), letter, bits); break;
        // Equality does not depend on signedness, so the integer form is typed "i" where the other
        // comparisons use "s".
        case 2: same("vceq", dcdarm_Op("n_vceq0"), fp ? 'f' : 'i', bits); break;
        case 3: same("vcle", dcdarm_Op("n_vcle0"), letter, bits); break;
        case 4: same("vclt", dcdarm_Op("n_vclt0"), letter, bits); break;
        case 5:
          // sha1h is one exact encoding inside this slot: integer, bit 6 set, size 2. It returns
          // early to miss the ", #0" below.
          if (b != 0x0b || size != 2) return Line{};
          crypto("sha1h", dcdarm_Op("sha1h"), 32);
          return l;
        // Absolute value and negation share the subgroup but do not compare with zero, so they
        // also return before the tail is written.
        case 6: same("vabs", fp ? dcdarm_Op("n_vabs_f") : dcdarm_Op("n_vabs"), letter, bits); return l;
        default: same("vneg", fp ? dcdarm_Op("n_vneg_f") : dcdarm_Op("n_vneg"), letter, bits); return l;
      }
      qlibc_snprintf(l.tail, sizeof l.tail, ", #0");
      break;
    }
    case 2:
      // The full five bits are compared here. The permutations list two values, for D and Q, while
      // from 8 on bit 6 separates different instructions.
      switch (b) {
        case 0: case 1: if (size != 0) return Line{}; same("vswp", dcdarm_Op("n_vswp"), '-', 0); break;
        case 2: case 3: if (size == 3) return Line{}; same("vtrn", dcdarm_Op("n_vtrn"), 0, bits); break;
        // With 32-bit elements in D registers, unzip and zip would do the same as vtrn, so those
        // encodings are refused.
        case 4: case 5: if (size == 3 || (size == 2 && !q)) return Line{}; same("vuzp", dcdarm_Op("n_vuzp"), 0, bits); break;
        case 6: case 7: if (size == 3 || (size == 2 && !q)) return Line{}; same("vzip", dcdarm_Op("n_vzip"), 0, bits); break;
        // The narrowing moves. The size field describes the result, so the type shows twice as
        // much: size 0 prints as 16. The destination is a D register and the source a Q register.
        case 8: case 9: case 10: case 11: {
          if (size == 3) return Line{};
          if (b == 8) l.name = "vmovn", l.op = dcdarm_Op("n_vmovn"), SetType(&l, 'i', 2 * bits);
          else if (b == 9) l.name = "vqmovun", l.op = dcdarm_Op("n_vqmovun"), SetType(&l, 's', 2 * bits);
          else l.name = "vqmovn", l.op = dcdarm_Op("n_vqmovn"), SetType(&l, b == 11 ? 'u' : 's', 2 * bits);
          AddReg(&l, 'd', Vd(w)), AddReg(&l, 'q', Vm(w));
          break;
        }
        case 12:
          if (size == 3) return Line{};
          l.name = "vshll", l.op = dcdarm_Op("n_vshll");
          SetType(&l, 'i', bits);
          AddReg(&l, 'q', Vd(w)), AddReg(&l, 'd', Vm(w));
          // This widening shift has a fixed amount equal to the element width, such as ".i8" with
          // "#8".
          qlibc_snprintf(l.tail, sizeof l.tail, ", #%u", bits);
          break;
        case 14: case 15:
          if (size != 2) return Line{};
          if (b == 14) crypto("sha1su1", dcdarm_Op("sha1su1"), 32);
          else crypto("sha256su0", dcdarm_Op("sha256su0"), 32);
          break;
        case 24: case 28:
          // Half precision: a narrowing or widening conversion between Q and D registers.
          if (size != 1) return Line{};
          l.name = "vcvt", l.op = dcdarm_Op("n_vcvt");
          if (b == 24) {
            qlibc_snprintf(l.type, sizeof l.type, "f16.f32");
            AddReg(&l, 'd', Vd(w)), AddReg(&l, 'q', Vm(w));
          } else {
            qlibc_snprintf(l.type, sizeof l.type, "f32.f16");
            AddReg(&l, 'q', Vd(w)), AddReg(&l, 'd', Vm(w));
          }
          break;
        default: {
          // VRINT: bits 9..7 name the rounding.
          if (size != 2 || b < 16) return Line{};
          // Indexes 4 and 6 are empty because those bits belong to the half-precision conversions
          // above. They still get here when bit 6 is set (b 25 or 29) and are refused through the
          // null name.
          static const char* const kNames[8] = {"vrintn", "vrintx", "vrinta", "vrintz", nullptr, "vrintm", nullptr, "vrintp"};
          static constexpr uint32_t kOps[8] = {dcdarm_Op("n_vrintn"), dcdarm_Op("n_vrintx"), dcdarm_Op("n_vrinta"),
                                               dcdarm_Op("n_vrintz"), 0, dcdarm_Op("n_vrintm"), 0, dcdarm_Op("n_vrintp")};
          const uint32_t k = F(w, 9, 7);
          if (kNames[k] == nullptr) return Line{};
          same(kNames[k], kOps[k], 'f', 32);
          break;
        }
      }
      break;
    default: {
      // The last subgroup works on 32-bit elements only: directed conversions first, then
      // reciprocal estimates, then ordinary conversions, in order of b.
      if (size != 2) return Line{};
      const char su = B(w, 7) ? 'u' : 's';
      if (b < 16) {
        static const char* const kNames[4] = {"vcvta", "vcvtn", "vcvtp", "vcvtm"};
        static constexpr uint32_t kOps[4] = {dcdarm_Op("n_vcvta"), dcdarm_Op("n_vcvtn"), dcdarm_Op("n_vcvtp"),
                                             dcdarm_Op("n_vcvtm")};
        same(kNames[F(w, 9, 8)], kOps[F(w, 9, 8)], '-', 0);
        // The shared helper writes a single type, so the pair is filled in after the call. Here
        // the integer is the result, with its signedness in bit 7.
        qlibc_snprintf(l.type, sizeof l.type, "%c32.f32", su);
      } else if (b < 24) {
        const bool sqrt = B(w, 7);
        // Bit 8 separates the float estimates from the unsigned integer ones. Both share a
        // mnemonic but have different operations.
        if (B(w, 8)) same(sqrt ? "vrsqrte" : "vrecpe", sqrt ? dcdarm_Op("n_vrsqrte_f") : dcdarm_Op("n_vrecpe_f"), 'f', 32);
        else same(sqrt ? "vrsqrte" : "vrecpe", sqrt ? dcdarm_Op("n_vrsqrte") : dcdarm_Op("n_vrecpe"), 'u', 32);
      } else {
        // VCVT between float and integer: bits 8..7 = 00 f32.s32, 01 f32.u32, 10 s32.f32, 11 u32.f32.
        same("vcvt", dcdarm_Op("n_vcvt"), '-', 0);
        if (B(w, 8)) qlibc_snprintf(l.type, sizeof l.type, "%c32.f32", su);
        else qlibc_snprintf(l.type, sizeof l.type, "f32.%c32", su);
      }
      break;
    }
  }
  return l;
}

// ---- VDUP (scalar) (A32 class 11, T32 154) ----

Line DupScalar(const dcdarm_DecodedInstr*, uint32_t w) {
  const uint32_t imm4 = F(w, 19, 16);
  // One of the low three bits must be set to mark an element size. The test also keeps the count
  // of trailing zeros below from running on zero, where it is undefined.
  if ((imm4 & 7) == 0) return Line{};
  // The lowest set bit gives the element size and the bits above it the lane. 0110 has one
  // trailing zero, so 16-bit elements, and 6 >> 2 = 1: the tail ends in [1].
  const uint32_t low = uint32_t(__builtin_ctz(imm4));
  Line l = Named("vdup", dcdarm_Op("n_vdup"));
  SetType(&l, 0, 8u << low);
  AddReg(&l, B(w, 6) ? 'q' : 'd', Vd(w));
  qlibc_snprintf(l.tail, sizeof l.tail, ", d%u[%u]", Vm(w), imm4 >> (low + 1));
  return l;
}

// ---- Three registers of different lengths (A32 class 12, T32 161) ----

Line ThreeDifferent(const dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t u = UBit(d, w), size = F(w, 21, 20), opc = F(w, 11, 8);
  enum Shape { kLong, kWide, kNarrow } shape = kLong;
  char letter = u ? 'u' : 's';
  Line l;
  switch (opc) {
    case 0: l = Named("vaddl", dcdarm_Op("n_vaddl")); break;
    case 1: l = Named("vaddw", dcdarm_Op("n_vaddw")), shape = kWide; break;
    case 2: l = Named("vsubl", dcdarm_Op("n_vsubl")); break;
    case 3: l = Named("vsubw", dcdarm_Op("n_vsubw")), shape = kWide; break;
    // For the high-half narrowings U means rounding, not signedness, so the letter is fixed to
    // "i".
    case 4: l = u ? Named("vraddhn", dcdarm_Op("n_vraddhn")) : Named("vaddhn", dcdarm_Op("n_vaddhn")); shape = kNarrow, letter = 'i'; break;
    case 5: l = Named("vabal", dcdarm_Op("n_vabal")); break;
    case 6: l = u ? Named("vrsubhn", dcdarm_Op("n_vrsubhn")) : Named("vsubhn", dcdarm_Op("n_vsubhn")); shape = kNarrow, letter = 'i'; break;
    case 7: l = Named("vabdl", dcdarm_Op("n_vabdl")); break;
    case 8: l = Named("vmlal", dcdarm_Op("n_vmlal")); break;
    case 10: l = Named("vmlsl", dcdarm_Op("n_vmlsl")); break;
    case 12: l = Named("vmull", dcdarm_Op("n_vmull")); break;
    case 9: case 11: case 13:
      // The saturating doubling forms are signed only and have no 8-bit elements.
      if (u || size == 0) return Line{};
      l = opc == 9 ? Named("vqdmlal", dcdarm_Op("n_vqdmlal")) : opc == 11 ? Named("vqdmlsl", dcdarm_Op("n_vqdmlsl"))
                                                              : Named("vqdmull", dcdarm_Op("n_vqdmull"));
      break;
    case 14:
      // The polynomial long multiply takes 8-bit elements or, with size 2, 64-bit ones.
      if (u || (size != 0 && size != 2)) return Line{};
      l = Named("vmull", dcdarm_Op("n_vmull")), letter = 'p';
      break;
    default:
      return Line{};
  }
  // The type names the source elements, except that polynomial size 2 means 64 bits. Narrowing
  // sources are twice the encoded size, so size 0 prints as 16 there and as 8 in the other shapes.
  SetType(&l, letter, letter == 'p' && size == 2 ? 64 : shape == kNarrow ? 16u << size : 8u << size);
  if (shape == kNarrow) AddReg(&l, 'd', Vd(w)), AddReg(&l, 'q', Vn(w)), AddReg(&l, 'q', Vm(w));
  else if (shape == kWide) AddReg(&l, 'q', Vd(w)), AddReg(&l, 'q', Vn(w)), AddReg(&l, 'd', Vm(w));
  else AddReg(&l, 'q', Vd(w)), AddReg(&l, 'd', Vn(w)), AddReg(&l, 'd', Vm(w));
  return l;
}

// ---- Two registers and a scalar (A32 class 13, T32 162) ----

Line Scalar(const dcdarm_DecodedInstr* d, uint32_t w) {
  struct Row {
    const char* name;
    uint32_t op;
    char letter;  // 'i', 'f', 'u' (s or u by U), 's'
    bool widening;
  };
  // Indexed directly by opc; 14 and 15 have no row and are refused before the lookup. Groups of
  // four repeat the order integer, float, long, saturating long.
  static constexpr Row kRows[14] = {
      {"vmla", dcdarm_Op("n_vmla_s"), 'i', false},     {"vmla", dcdarm_Op("n_vmla_s"), 'f', false},
      {"vmlal", dcdarm_Op("n_vmlal_s"), 'u', true},    {"vqdmlal", dcdarm_Op("n_vqdmlal_s"), 's', true},
      {"vmls", dcdarm_Op("n_vmls_s"), 'i', false},     {"vmls", dcdarm_Op("n_vmls_s"), 'f', false},
      {"vmlsl", dcdarm_Op("n_vmlsl_s"), 'u', true},    {"vqdmlsl", dcdarm_Op("n_vqdmlsl_s"), 's', true},
      {"vmul", dcdarm_Op("n_vmul_s"), 'i', false},     {"vmul", dcdarm_Op("n_vmul_s"), 'f', false},
      {"vmull", dcdarm_Op("n_vmull_s"), 'u', true},    {"vqdmull", dcdarm_Op("n_vqdmull_s"), 's', true},
      {"vqdmulh", dcdarm_Op("n_vqdmulh_s"), 's', false}, {"vqrdmulh", dcdarm_Op("n_vqrdmulh_s"), 's', false},
  };
  const uint32_t opc = F(w, 11, 8), size = F(w, 21, 20), u = UBit(d, w);
  // Scalars are 16 or 32 bits wide; sizes 0 and 3 have no form here.
  if (opc >= 14 || size == 0 || size == 3) return Line{};
  const Row& r = kRows[opc];
  if (r.letter == 'f' && size != 2) return Line{};
  // The saturating long forms are signed only, so U has no meaning for them and must be clear.
  if (r.widening && r.letter == 's' && u) return Line{};
  Line l = Named(r.name, r.op);
  const char letter = r.letter == 'u' ? (u ? 'u' : 's') : r.letter;
  SetType(&l, letter, 8u << size);
  // U has two roles: widening forms use it as signedness and their register widths are fixed,
  // while the others use it to choose between D and Q.
  if (r.widening) {
    AddReg(&l, 'q', Vd(w)), AddReg(&l, 'd', Vn(w));
  } else {
    const char kind = u ? 'q' : 'd';  // U is the Q bit here
    AddReg(&l, kind, Vd(w)), AddReg(&l, kind, Vn(w));
  }
  // A 16-bit lane needs two index bits, which leaves three for the register, so only d0 to d7 are
  // reachable. With bit 5 set and 1010 in bits 3..0, size 1 reads d2[3] and size 2 reads d10[1].
  const uint32_t m = size == 1 ? F(w, 2, 0) : F(w, 3, 0);
  const uint32_t index = size == 1 ? F(w, 5, 5) << 1 | F(w, 3, 3) : F(w, 5, 5);
  qlibc_snprintf(l.tail, sizeof l.tail, ", d%u[%u]", m, index);
  return l;
}

// ---- Element and structure loads and stores (A32 class 14, T32 130) ----

Line Structures(const dcdarm_DecodedInstr*, uint32_t w) {
  static const char* const kNames[2][4] = {{"vst1", "vst2", "vst3", "vst4"}, {"vld1", "vld2", "vld3", "vld4"}};
  static constexpr uint32_t kOps[2][4] = {
      {dcdarm_Op("n_vst1"), dcdarm_Op("n_vst2"), dcdarm_Op("n_vst3"), dcdarm_Op("n_vst4")},
      {dcdarm_Op("n_vld1"), dcdarm_Op("n_vld2"), dcdarm_Op("n_vld3"), dcdarm_Op("n_vld4")}};
  const bool load = B(w, 21);
  const uint32_t first = Vd(w), rn = Rn(w), rm = Rm(w);
  uint32_t structures, regs, spacing = 1, ebits;
  int lane = -1;  // -1: whole registers, -2: all lanes, else the lane
  const char* align = "";
  if (!B(w, 23)) {
    // Multiple structures: by type (bits 11..8) the structure count, registers and spacing.
    struct Type {
      uint8_t structures, regs, spacing;
    };
    // A zero structure count marks an unassigned type. Several types share a count: 2, 6, 7 and 10
    // are all one-element structures in 4, 3, 1 and 2 registers.
    static constexpr Type kTypes[16] = {{4, 4, 1}, {4, 4, 2}, {1, 4, 1}, {2, 4, 1}, {3, 3, 1}, {3, 3, 2},
                                        {1, 3, 1}, {1, 1, 1}, {2, 2, 1}, {2, 2, 2}, {1, 2, 1}, {0, 0, 0},
                                        {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    const Type t = kTypes[F(w, 11, 8)];
    const uint32_t size = F(w, 7, 6), a = F(w, 5, 4);
    // 64-bit elements cannot be interleaved, so they are accepted with one structure only.
    if (t.structures == 0 || (t.structures > 1 && size == 3)) return Line{};
    // The alignment may not exceed what the list allows: up to :64 for one or three registers and
    // up to :128 for two.
    if ((t.regs == 1 || t.regs == 3) && a >= 2) return Line{};
    if (t.regs == 2 && t.structures <= 2 && a == 3) return Line{};
    static const char* const kAlign[4] = {"", " :64", " :128", " :256"};
    structures = t.structures, regs = t.regs, spacing = t.spacing, ebits = 8u << size, align = kAlign[a];
  } else if (F(w, 11, 10) != 3) {
    // One lane: index and alignment from index_align (bits 7..4) by element size.
    const uint32_t size = F(w, 11, 10), ia = F(w, 7, 4);
    structures = F(w, 9, 8) + 1, regs = structures, ebits = 8u << size;
    // The lane is at the top of the field, and larger elements leave fewer bits for it: three for
    // bytes, two for halfwords, one for words. The value 1010 is lane 5 for size 0 and lane 2 for
    // size 1.
    lane = int(ia >> (size + 1));
    // Register spacing takes the bit just below the lane number. Byte lanes have no such bit, and
    // with a single structure there is nothing to space.
    if (size == 1 && structures > 1 && B(w, 5)) spacing = 2;
    if (size == 2 && structures > 1 && B(w, 6)) spacing = 2;
    const bool a0 = B(w, 4);
    // What is left of the field is alignment, and its meaning depends on the structure count.
    // Reserved combinations are refused; where an alignment is allowed it covers the whole
    // structure.
    switch (structures) {
      case 1:
        // A word lane uses both low bits together: 00 is unaligned, 11 is :32, and the two mixed
        // values are reserved.
        if ((size == 0 && a0) || (size == 1 && B(w, 5)) || (size == 2 && (F(w, 5, 4) == 1 || F(w, 5, 4) == 2))) return Line{};
        if (a0) align = size == 1 ? " :16" : " :32";
        break;
      case 2:
        if (size == 2 && B(w, 5)) return Line{};
        if (a0) align = size == 0 ? " :16" : size == 1 ? " :32" : " :64";
        break;
      case 3:
        // Three-element structures have no alignment form, so the bit must be clear.
        if (a0 || (size == 2 && B(w, 5))) return Line{};
        break;
      default:
        if (size == 2 && F(w, 5, 4) == 3) return Line{};
        // Four words make 16 bytes, so this case has two alignments, chosen by bits 5..4.
        if (size == 2) align = F(w, 5, 4) == 1 ? " :64" : F(w, 5, 4) == 2 ? " :128" : "";
        else if (a0) align = size == 0 ? " :32" : " :64";
        break;
    }
  } else {
    // All lanes: loads only.
    const uint32_t size = F(w, 7, 6);
    const bool t = B(w, 5), a = B(w, 4);
    structures = F(w, 9, 8) + 1;
    lane = -2;
    // Replicating one element to all lanes makes sense for loads only; the store encoding is
    // refused.
    if (!load) return Line{};
    if (structures == 1) {
      if (size == 3 || (size == 0 && a)) return Line{};
      // With one structure bit 5 asks for a second register holding the same value; with more it
      // selects the spacing instead, as the other branch shows.
      regs = t ? 2 : 1, ebits = 8u << size;
      if (a) align = size == 1 ? " :16" : " :32";
    } else {
      regs = structures, spacing = t ? 2 : 1;
      if (size == 3 && structures != 4) return Line{};
      if (structures == 3 && a) return Line{};
      // Size 3 is left for four structures only and still means 32-bit elements, but with the
      // wider :128 alignment.
      ebits = size == 3 ? 32 : 8u << size;
      if (a) {
        if (structures == 2) align = size == 0 ? " :16" : size == 1 ? " :32" : " :64";
        else align = size == 0 ? " :32" : size == 1 ? " :64" : size == 2 ? " :64" : " :128";
      }
    }
  }
  Line l = Named(kNames[load][structures - 1], kOps[load][structures - 1]);
  SetType(&l, 0, ebits);
  // The last register is first + (regs - 1) * spacing: d28 with four registers two apart would end
  // at d34, so it is marked invalid, as is pc for a base. The text is built all the same.
  if (rn == 15 || first + (regs - 1) * spacing > 31) l.invalid = true;
  char list[48] = "";
  size_t at = 0;
  // Only consecutive whole registers are written as a range. Spaced lists and lanes are spelled
  // out one by one, with "[]" for all lanes.
  if (lane == -1 && spacing == 1 && regs > 1) {
    at = size_t(qlibc_snprintf(list, sizeof list, "d%u-d%u", first, first + regs - 1));
  } else {
    for (uint32_t i = 0; i < regs; ++i) {
      const uint32_t r = first + i * spacing;
      const char* sep = i == 0 ? "" : ",";
      // Each call appends at the running length, so the complete list has to fit the buffer: a
      // cut-off write would still return its full length.
      if (lane == -1) at += size_t(qlibc_snprintf(list + at, sizeof list - at, "%sd%u", sep, r));
      else if (lane == -2) at += size_t(qlibc_snprintf(list + at, sizeof list - at, "%sd%u[]", sep, r));
      else at += size_t(qlibc_snprintf(list + at, sizeof list - at, "%sd%u[%d]", sep, r, lane));
    }
  }
  // Rm is an escape code: 15 means no writeback and 13 means advance by the bytes transferred,
  // shown as "!". Any other register is added to the base afterwards and printed last.
  if (rm == 15 || rm == 13)
    qlibc_snprintf(l.tail, sizeof l.tail, "{%s}, [r%u%s]%s", list, rn, align, rm == 13 ? "!" : "");
  else
    qlibc_snprintf(l.tail, sizeof l.tail, "{%s}, [r%u%s], r%u", list, rn, align, rm);
  return l;
}

// ---- Fill the record, print the line ----

using Analysis = Line (*)(const dcdarm_DecodedInstr*, uint32_t);

// Shared body of the decode handlers. The analysis reads nothing from the record but the Thumb
// flag, so the other fields need not be set yet.
int Decode(dcdarm_DecodedInstr* d, uint32_t w, Analysis analyse) {
  const Line l = analyse(d, w);
  // The raw register numbers and the vector width in bytes are stored before the outcome is
  // tested, so they are filled in for refused words too. Q registers stay as D numbers here; only
  // the printer halves them.
  d->rd = Vd(w);
  d->rn = Vn(w);
  d->r2 = Vm(w);
  d->groupBytes[0] = B(w, 6) ? 16 : 8;
  d->op = l.op;
  // A refusal and an invalid operand are different results: the first has no operation at all, the
  // second keeps its operation and goes through Invalid.
  if (l.op == kDcdarmOpUnsupported) return kDcdarmNotDecoded;
  if (l.invalid) return Invalid(d);
  return kDcdarmDecoded;
}

// Runs the same analysis on the word again, so of the record it needs only the Thumb flag and the
// condition. Lines marked invalid are printed like the others.
void Print(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p, Analysis analyse) {
  const Line l = analyse(d, w);
  if (l.op == kDcdarmOpUnsupported) {
    dcdarm_PrintWord(w, p, "unsupported opcode");
    return;
  }
  char regs[48] = "";
  size_t at = 0;
  for (int i = 0; i < l.count; ++i) {
    const Reg& r = l.regs[i];
    // Numbers are D registers up to this point; a Q register is half of that, so 16 prints as q8.
    at += size_t(qlibc_snprintf(regs + at, sizeof regs - at, "%s%c%u", i == 0 ? "" : ", ", r.kind,
                                r.kind == 'q' ? r.number / 2 : r.number));
  }
  // The condition goes between name and type, as in "vaddeq.i32", and the dot is dropped when the
  // type is empty. For structure loads the register text is empty and the tail supplies everything
  // after the tab.
  dcdarm_PrintWord(w, p, "%s%s%s%s\t%s%s", l.name, Cond(d), l.type[0] != 0 ? "." : "", l.type, regs,
                   l.tail);
}

// ---- Modified immediate (A32 class 5, T32 158) ----

// Operations and printed names by op:cmode.
constexpr uint32_t ModImmOp(uint32_t index) {
  if (index < 12) return index % 2 == 0 ? dcdarm_Op("n_vmov_i") : dcdarm_Op("n_vorr_i");
  if (index < 16) return dcdarm_Op("n_vmov_i");
  if (index < 28) return index % 2 == 0 ? dcdarm_Op("n_vmvn_i") : dcdarm_Op("n_vbic_i");
  if (index < 30) return dcdarm_Op("n_vmvn_i");
  // Reached for 30, the 64-bit move; 31 never gets here because the decoder refuses it first.
  return dcdarm_Op("n_vmov_i");
}
// Must stay in step with ModImmOp: both are indexed the same way, one giving the text and the
// other the operation.
constexpr const char* kModImmNames[32] = {  // each "vxxx.<type>"
    "vmov.i32", "vorr.i32", "vmov.i32", "vorr.i32", "vmov.i32", "vorr.i32", "vmov.i32", "vorr.i32",
    "vmov.i16", "vorr.i16", "vmov.i16", "vorr.i16", "vmov.i32", "vmov.i32", "vmov.i8",  "vmov.f32",
    "vmvn.i32", "vbic.i32", "vmvn.i32", "vbic.i32", "vmvn.i32", "vbic.i32", "vmvn.i32", "vbic.i32",
    "vmvn.i16", "vbic.i16", "vmvn.i16", "vbic.i16", "vmvn.i32", "vmvn.i32", "vmov.i64", "vmov.f64",
};
constexpr bool FourLetterMnemonics() {
  for (const char* n : kModImmNames)
    if (n[4] != '.') return false;
  return true;
}
// The printer cuts each name after its fourth character to insert the condition, so a longer or
// shorter mnemonic would be split wrongly. This stops the build instead.
static_assert(FourLetterMnemonics());

// Gathers the scattered fields for decoder and printer alike. The immediate is U, then bits
// 18..16, then bits 3..0: 1, 010 and 0101 make 0xa5.
dcdarm_SIMDConst ModImm(const dcdarm_DecodedInstr* d, uint32_t w) {
  return dcdarm_SIMDConst{F(w, 5, 5) << 4 | F(w, 11, 8), UBit(d, w) << 7 | F(w, 18, 16) << 4 | F(w, 3, 0)};
}

}  // namespace

// The handlers from here on only bind an analysis to Decode. Each must name the same analysis as
// its print counterpart, or record and text would describe different instructions.
int dcdarm_DecodeSimdThreeSame(dcdarm_DecodedInstr* d, uint32_t w) { return Decode(d, w, ThreeSame); }
int dcdarm_DecodeSimdConvertFixed(dcdarm_DecodedInstr* d, uint32_t w) {
  // Set separately because Decode carries no immediates; it equals the amount shown in the tail.
  d->constant = 64 - F(w, 21, 16);
  return Decode(d, w, ConvertFixed);
}
int dcdarm_DecodeSimdShiftImm(dcdarm_DecodedInstr* d, uint32_t w) { return Decode(d, w, ShiftImmediate); }
int dcdarm_DecodeSimdExtract(dcdarm_DecodedInstr* d, uint32_t w) { return Decode(d, w, Extract); }
int dcdarm_DecodeSimdTable(dcdarm_DecodedInstr* d, uint32_t w) { return Decode(d, w, Table); }
int dcdarm_DecodeSimdTwoRegMisc(dcdarm_DecodedInstr* d, uint32_t w) { return Decode(d, w, TwoRegMisc); }
int dcdarm_DecodeSimdDupScalar(dcdarm_DecodedInstr* d, uint32_t w) { return Decode(d, w, DupScalar); }
int dcdarm_DecodeSimdThreeDifferent(dcdarm_DecodedInstr* d, uint32_t w) { return Decode(d, w, ThreeDifferent); }
int dcdarm_DecodeSimdScalar(dcdarm_DecodedInstr* d, uint32_t w) { return Decode(d, w, Scalar); }
int dcdarm_DecodeSimdStructures(dcdarm_DecodedInstr* d, uint32_t w) {
  const int result = Decode(d, w, Structures);
  // Decode has just stored D-register numbers here, but in this class the fields are the base and
  // index core registers. The overwrite must therefore come after the call.
  d->rn = Rn(w);
  d->r2 = Rm(w);
  return result;
}

// The printers pair up with the decode handlers above through the shared analysis, and take their
// operands from the word, not from the record.
void dcdarm_PrintSimdThreeSame(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) { Print(w, d, p, ThreeSame); }
void dcdarm_PrintSimdConvertFixed(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  Print(w, d, p, ConvertFixed);
}
void dcdarm_PrintSimdShiftImm(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  Print(w, d, p, ShiftImmediate);
}
void dcdarm_PrintSimdExtract(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) { Print(w, d, p, Extract); }
void dcdarm_PrintSimdTable(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) { Print(w, d, p, Table); }
void dcdarm_PrintSimdTwoRegMisc(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  Print(w, d, p, TwoRegMisc);
}
void dcdarm_PrintSimdDupScalar(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  Print(w, d, p, DupScalar);
}
void dcdarm_PrintSimdThreeDifferent(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  Print(w, d, p, ThreeDifferent);
}
void dcdarm_PrintSimdScalar(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) { Print(w, d, p, Scalar); }
void dcdarm_PrintSimdStructures(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  Print(w, d, p, Structures);
}

// The constant is replicated to 64 bits by the element size.
int dcdarm_DecodeSimdModifiedImm(dcdarm_DecodedInstr* d, uint32_t w) {
  const dcdarm_SIMDConst c = ModImm(d, w);
  const bool q = B(w, 6);
  d->rd = F(w, 22, 22) << 4 | F(w, 15, 12);
  d->groupBytes[0] = q ? 16 : 8;
  // The unassigned index is refused before an operation is looked up, since ModImmOp would return
  // a move for it. The register and width are already stored by then.
  if (c.index == 31) return Unsupported(d);
  d->op = ModImmOp(c.index);
  uint64_t v = c.getConst();
  switch (c.getElemSizeLog()) {
    // Multiplying by a pattern with a one in each element copies the value into all of them: 0xa5
    // becomes 0xa5a5a5a5a5a5a5a5. Masking first keeps higher bits from spilling into the next
    // copy.
    case 0: v = (v & 0xff) * 0x0101010101010101ull; break;
    case 1: v = (v & 0xffff) * 0x0001000100010001ull; break;
    case 2: v = (v & 0xffffffffull) * 0x0000000100000001ull; break;
    // A 64-bit constant already fills the whole value.
    default: break;
  }
  d->constant = v;
  // Bit 12 is the lowest bit of the register number, so this rejects an odd D number for a Q
  // operand. It comes last so that operation and constant are recorded even for an invalid word.
  if (q && B(w, 12)) return Invalid(d);
  return kDcdarmDecoded;
}

void dcdarm_PrintSimdModifiedImm(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const dcdarm_SIMDConst c = ModImm(d, w);
  const bool q = B(w, 6);
  const uint32_t reg = F(w, 22, 22) << 4 | F(w, 15, 12);
  // The condition goes between the mnemonic and its data type ("vmovne.i32"); every name has
  // a four-letter mnemonic.
  const char* name = kModImmNames[c.index];
  // Prints the constant of a single element, not the 64-bit replicated value the decoder stores.
  // The precision in "%.4s" takes the mnemonic, and name + 4 resumes at the dot.
  dcdarm_PrintWord(w, p, "%.4s%s%s\t%c%d, #0x%llx", name, Cond(d), name + 4, q ? 'q' : 'd', int(q ? reg / 2 : reg),
                   (unsigned long long)c.getConst());
}
