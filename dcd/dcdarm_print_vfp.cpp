// The VFP printers, shared by A32 and T32 (both print the word as "(0x%08x)\t"). Registers
// are s<n> when bit 8 is clear and d<n> when set; the condition comes from the record.
#include "dcd/dcdarm_aarch32.h"
#include "qlibc/qlibc_stdio.h"

using namespace dcdarm32;

namespace {

char Kind(uint32_t w) { return B(w, 8) ? 'd' : 's'; }
// Reads the same bit as Kind, so the type suffix and the register letter of one operand size
// agree: "f64" goes with d, "f32" with s.
int Size(uint32_t w) { return B(w, 8) ? 64 : 32; }

// Prints the replacement line itself, so a caller that gets true must return at once or the word
// is printed twice.
bool Unsupported(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (d->op != kDcdarmOpUnsupported) return false;
  dcdarm_PrintWord(w, p, "unsupported opcode");
  return true;
}

}  // namespace

void dcdarm_PrintVfpCoreRegPair(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const char* c = Cond(d);
  // The record's rd and rn are the two core registers here, and r2 is the extension register.
  const int rt = int(d->rd), rt2 = int(d->rn), m = int(d->r2);
  if (B(w, 8)) {
    // Bit 20 set moves towards the core registers; the destination is printed first in both
    // directions.
    if (B(w, 20)) dcdarm_PrintWord(w, p, "vmov%s\tr%d, r%d, d%d", c, rt, rt2, m);
    else dcdarm_PrintWord(w, p, "vmov%s\td%d, r%d, r%d", c, m, rt, rt2);
  } else {
    // A single-precision transfer covers two consecutive registers, but only the first is encoded:
    // m = 4 prints s4 and s5.
    if (B(w, 20)) dcdarm_PrintWord(w, p, "vmov%s\tr%d, r%d, s%d, s%d", c, rt, rt2, m, m + 1);
    else dcdarm_PrintWord(w, p, "vmov%s\ts%d, s%d, r%d, r%d", c, m, m + 1, rt, rt2);
  }
}

void dcdarm_PrintVfpLoadStore(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  dcdarm_PrintWord(w, p, "%s%s\t%c%d, [r%d, #%d]", B(w, 20) ? "vldr" : "vstr", Cond(d), Kind(w), int(d->rd),
                   int(d->rn), d->imm);
}

void dcdarm_PrintVfpLoadStoreMultiple(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (Unsupported(w, d, p)) return;
  const bool load = B(w, 20), db = B(w, 24), wb = B(w, 21);
  const char k = Kind(w);
  // The record's immediate is the register count: first 8 and count 4 end at d11, giving {d8-d11}.
  // A count of one is written without a range.
  const int first = int(d->rd), last = first + d->imm - 1;
  char list[32];
  if (d->imm <= 1) qlibc_snprintf(list, sizeof list, "{%c%d}", k, first);
  else qlibc_snprintf(list, sizeof list, "{%c%d-%c%d}", k, first, k, last);
  // Only a writeback through r13 in the stack's direction gets the short name: load incrementing
  // is vpop, store decrementing is vpush.
  if (d->rn == 13 && wb && (load ? !db : db)) {
    dcdarm_PrintWord(w, p, "v%s%s\t%s", load ? "pop" : "push", Cond(d), list);
    return;
  }
  // "ia" is shown only together with writeback; the plain form has neither suffix nor "!".
  dcdarm_PrintWord(w, p, "v%s%s%s\tr%d%s, %s", load ? "ldm" : "stm", db ? "db" : wb ? "ia" : "", Cond(d), int(d->rn),
                   wb ? "!" : "", list);
}

void dcdarm_PrintVfpTransfer(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (Unsupported(w, d, p)) return;
  const char* c = Cond(d);
  // In these transfers rd is the core register and rn the extension register, whichever way the
  // data goes.
  const int rt = int(d->rd);
  const uint32_t op = d->op;
  if (op == dcdarm_Op("vmov_core")) {
    if (B(w, 20)) dcdarm_PrintWord(w, p, "vmov%s\tr%d, s%d", c, rt, int(d->rn));
    else dcdarm_PrintWord(w, p, "vmov%s\ts%d, r%d", c, int(d->rn), rt);
  } else if (op == dcdarm_Op("vmrs")) {
    // vmrs to register 15 does not write pc but copies the flags into APSR, so the destination is
    // named for them.
    if (rt == 15) dcdarm_PrintWord(w, p, "vmrs%s\tAPSR_nzcv, fpscr", c);
    else dcdarm_PrintWord(w, p, "vmrs%s\tr%d, fpscr", c, rt);
  } else if (op == dcdarm_Op("vmsr")) {
    dcdarm_PrintWord(w, p, "vmsr%s\tfpscr, r%d", c, rt);
  } else if (op == dcdarm_Op("n_vdup")) {
    // groupBytes[0] is the element size and groupBytes[1] the vector size, both in bytes. rn is a
    // D-register number, so a 16-byte vector prints it halved: 6 becomes q3.
    const bool q = d->groupBytes[1] == 16;
    dcdarm_PrintWord(w, p, "vdup%s.%d\t%c%d, r%d", c, d->groupBytes[0] * 8, q ? 'q' : 'd',
                     int(q ? d->rn / 2 : d->rn), rt);
  } else if (B(w, 20)) {
    const int size = d->groupBytes[0] * 8;
    // A 32-bit lane fills the core register, so no extension letter is needed. Narrower ones show
    // how they are widened: two bytes with bit 23 set print as u16.
    dcdarm_PrintWord(w, p, "vmov%s.%s%d\tr%d, d%d[%d]", c, size == 32 ? "" : B(w, 23) ? "u" : "s", size, rt,
                     int(d->rn), d->imm);
  } else {
    // Writing a lane extends nothing, so the type is the bare size.
    dcdarm_PrintWord(w, p, "vmov%s.%d\td%d[%d], r%d", c, d->groupBytes[0] * 8, int(d->rn), d->imm, rt);
  }
}

// The immediate byte and, after " ; ", its expansion as a bit pattern.
void dcdarm_PrintVfpMoveImm(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (Unsupported(w, d, p)) return;
  dcdarm_PrintWord(w, p, "vmov%s.f%d\t%c%d, #%d ; 0x%llx", Cond(d), Size(w), Kind(w), int(d->rd), d->imm,
                   (unsigned long long)d->constant);
}

void dcdarm_PrintVfpOneSource(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  dcdarm_PrintWord(w, p, "%s%s.f%d\t%c%d, %c%d", OpName(d), Cond(d), Size(w), Kind(w), int(d->rd), Kind(w),
                   int(d->rn));
}

void dcdarm_PrintVfpCompare(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (Unsupported(w, d, p)) return;
  // Bit 7 selects the form that also signals an exception for quiet NaNs.
  const char* e = B(w, 7) ? "e" : "";
  // Bit 16 compares with zero, so there is no second register to print.
  if (B(w, 16)) dcdarm_PrintWord(w, p, "vcmp%s%s.f%d\t%c%d, #0.0", e, Cond(d), Size(w), Kind(w), int(d->rd));
  else
    dcdarm_PrintWord(w, p, "vcmp%s%s.f%d\t%c%d, %c%d", e, Cond(d), Size(w), Kind(w), int(d->rd), Kind(w),
                     int(d->rn));
}

void dcdarm_PrintVfpRoundR(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // Bit 7 set always rounds towards zero; clear uses the rounding mode in FPSCR.
  dcdarm_PrintWord(w, p, "vrint%c%s.f%d\t%c%d, %c%d", B(w, 7) ? 'z' : 'r', Cond(d), Size(w), Kind(w), int(d->rd),
                   Kind(w), int(d->rn));
}

void dcdarm_PrintVfpConvert(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const bool dbl = B(w, 8);
  const uint32_t op = d->op;
  char dt, st;
  int ds, ss;
  char dk, sk;
  const char* r = "";
  // Between the two precisions bit 8 gives the source, and the destination is the other one: set
  // means f32.f64, from a d register to an s register.
  if (op == dcdarm_Op("vcvt_ff")) {
    dt = st = 'f';
    ds = dbl ? 32 : 64, ss = dbl ? 64 : 32;
    dk = dbl ? 's' : 'd', sk = dbl ? 'd' : 's';
  } else if (op == dcdarm_Op("vcvt_if")) {
    dt = 'f', st = d->imm != 0 ? 's' : 'u';
    ds = dbl ? 64 : 32, ss = 32;
    dk = dbl ? 'd' : 's', sk = 's';
  } else {
    dt = d->imm != 0 ? 's' : 'u', st = 'f';
    ds = 32, ss = dbl ? 64 : 32;
    dk = 's', sk = dbl ? 'd' : 's';
    if (op == dcdarm_Op("vcvtr_fi")) r = "r";
  }
  dcdarm_PrintWord(w, p, "vcvt%s%s.%c%d.%c%d\t%c%d, %c%d", r, Cond(d), dt, ds, st, ss, dk, int(d->rd), sk,
                   int(d->rn));
}

// The conversion works in place, so rd is printed as both destination and source. Bit 18 picks the
// direction, which swaps the two type suffixes, and the record's constant is the number of
// fraction bits.
void dcdarm_PrintVfpConvertFixed(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const char fixed = d->imm != 0 ? 's' : 'u';
  const int fixedSize = B(w, 7) ? 32 : 16;
  const char k = Kind(w);
  if (B(w, 18))
    dcdarm_PrintWord(w, p, "vcvt%s.%c%d.f%d\t%c%d, %c%d, #%d", Cond(d), fixed, fixedSize, Size(w), k, int(d->rd), k,
                     int(d->rd), int(d->constant));
  else
    dcdarm_PrintWord(w, p, "vcvt%s.f%d.%c%d\t%c%d, %c%d, #%d", Cond(d), Size(w), fixed, fixedSize, k, int(d->rd), k,
                     int(d->rd), int(d->constant));
}

void dcdarm_PrintVfpThreeRegs(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  if (Unsupported(w, d, p)) return;
  const char k = Kind(w);
  // vrintx arrives in this class but has one source, so it must leave before r2 is printed.
  if (d->op == dcdarm_Op("vrintx")) {
    dcdarm_PrintWord(w, p, "vrintx%s.f%d\t%c%d, %c%d", Cond(d), Size(w), k, int(d->rd), k, int(d->rn));
    return;
  }
  dcdarm_PrintWord(w, p, "%s%s.f%d\t%c%d, %c%d, %c%d", OpName(d), Cond(d), Size(w), k, int(d->rd), k, int(d->rn), k,
                   int(d->r2));
}

void dcdarm_PrintVfpRoundDirected(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  // Bits 17..16 index the letters: 0 rounds ties away from zero, 1 ties to even, 2 up and 3 down.
  dcdarm_PrintWord(w, p, "vrint%c%s.f%d\t%c%d, %c%d", "anpm"[F(w, 17, 16)], Cond(d), Size(w), Kind(w), int(d->rd),
                   Kind(w), int(d->rn));
}
