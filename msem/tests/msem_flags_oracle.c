// Runs every flag-defining x86 instruction behind the lazy-flags codes on this (x86-64)
// CPU over edge operands and writes one line per case:
//   code arg1 arg2 eflags-before eflags-after compare-mask
// and, into a second file, the rotates through carry of every count:
//   size-in-bytes direction(0 rcl, 1 rcr) value count eflags-before eflags-after result of-defined
// arg1/arg2 are the operand words the front end records for the code; the mask (qir flag
// bits) holds the flags the architecture defines for that case, which the AArch64 test
// compares with what the lazy-flags routines give.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define ZT_ORACLE_SEED 0x9e3779b97f4a7c15ull
#include "tests/support/zt_oracle.h"

// These bits number the flags differently from EFLAGS: ZF is 0x04 here but 0x40 in the eflags
// columns, SF 0x08 against 0x80. Bit 0x02 belongs to none of the six status flags and stays out of
// the masks.
enum { F_CF = 0x01, F_ZF = 0x04, F_SF = 0x08, F_OF = 0x10, F_PF = 0x20, F_AF = 0x40 };
// ALL is the six flags together, NO_AF is ALL without 0x40, and CZSP also drops OF (0x3d - 0x10 =
// 0x2d), leaving CF, ZF, SF and PF.
enum { ALL = 0x7d, NO_AF = 0x3d, CZSP = 0x2d };

// Emit writes to whatever this points at. main uses it for the rotate table first and then for the
// flags table, so the two must not be written interleaved.
static FILE* out;
// A random mixture of the six status flags, bit 1 always set.
static uint64_t RandomPre(void) { return (Rand() & 0x8d5) | 2; }

// The code is printed in decimal and the other columns in hex, so a reader needs matching
// conversions. Operands are written as passed; a caller that needs them cut to the operand width
// does that itself.
static void Emit(int code, uint64_t a1, uint64_t a2, uint64_t pre, uint64_t post, int mask) {
  fprintf(out, "%d %llx %llx %llx %llx %x\n", code, (unsigned long long)a1,
          (unsigned long long)a2, (unsigned long long)pre, (unsigned long long)post, mask);
}

// Binary operations: a op= b; returns the flags, *res the result.
#define BIN(fn, insn, sz, mod)                                                            \
  static uint64_t fn(uint64_t pre, uint64_t a, uint64_t b, uint64_t* res) {               \
    uint64_t fl;                                                                          \
    __asm__ volatile("push %[pre]\n\tpopfq\n\t" insn sz " %" mod "[b], %" mod "[a]\n\t"  \
                     "pushfq\n\tpop %[fl]"                                                \
                     : [a] "+r"(a), [fl] "=r"(fl)                                         \
                     : [pre] "r"(pre), [b] "r"(b)                                         \
                     : "cc");                                                             \
    *res = a;                                                                             \
    return fl;                                                                            \
  }
// The instruction suffix and the operand modifier have to agree: b, w, k and q select the 8-, 16-,
// 32- and 64-bit name of the same register, so the 32-bit form pairs suffix l with modifier k.
#define BIN4(name, insn) \
  BIN(name##8, insn, "b", "b") BIN(name##16, insn, "w", "w") BIN(name##32, insn, "l", "k") \
  BIN(name##64, insn, "q", "q")
// cmp and test do not write their destination, so *res comes back as a. adc and sbb take their
// carry in from bit 0 of pre, which popfq loads just before the instruction.
BIN4(Add, "add") BIN4(Sub, "sub") BIN4(And, "and") BIN4(Or, "or") BIN4(Xor, "xor")
BIN4(Cmp, "cmp") BIN4(Test, "test") BIN4(Adc, "adc") BIN4(Sbb, "sbb")

#define UN(fn, insn, sz, mod)                                                             \
  static uint64_t fn(uint64_t pre, uint64_t a, uint64_t b, uint64_t* res) {               \
    (void)b;                                                                              \
    uint64_t fl;                                                                          \
    __asm__ volatile("push %[pre]\n\tpopfq\n\t" insn sz " %" mod "[a]\n\t"               \
                     "pushfq\n\tpop %[fl]"                                                \
                     : [a] "+r"(a), [fl] "=r"(fl)                                         \
                     : [pre] "r"(pre)                                                     \
                     : "cc");                                                             \
    *res = a;                                                                             \
    return fl;                                                                            \
  }
#define UN4(name, insn) \
  UN(name##8, insn, "b", "b") UN(name##16, insn, "w", "w") UN(name##32, insn, "l", "k") \
  UN(name##64, insn, "q", "q")
UN4(Inc, "inc") UN4(Dec, "dec")

// Shifts and rotates by CL.
#define SH(fn, insn, sz, mod)                                                             \
  static uint64_t fn(uint64_t pre, uint64_t a, uint64_t c, uint64_t* res) {               \
    uint64_t fl;                                                                          \
    __asm__ volatile("push %[pre]\n\tpopfq\n\t" insn sz " %%cl, %" mod "[a]\n\t"         \
                     "pushfq\n\tpop %[fl]"                                                \
                     : [a] "+r"(a), [fl] "=r"(fl)                                         \
                     : [pre] "r"(pre), "c"(c)                                             \
                     : "cc");                                                             \
    *res = a;                                                                             \
    return fl;                                                                            \
  }
#define SH4(name, insn) \
  SH(name##8, insn, "b", "b") SH(name##16, insn, "w", "w") SH(name##32, insn, "l", "k") \
  SH(name##64, insn, "q", "q")
SH4(Shl, "shl") SH4(Shr, "shr") SH4(Sar, "sar") SH4(Rol, "rol") SH4(Ror, "ror")
SH4(Rcl, "rcl") SH4(Rcr, "rcr")

// Double shifts: a = shld/shrd(a, b, cl).
#define SHD(fn, insn, sz, mod)                                                            \
  static uint64_t fn(uint64_t pre, uint64_t a, uint64_t b, uint64_t c, uint64_t* res) {   \
    uint64_t fl;                                                                          \
    __asm__ volatile("push %[pre]\n\tpopfq\n\t" insn sz " %%cl, %" mod "[b], %" mod     \
                     "[a]\n\tpushfq\n\tpop %[fl]"                                         \
                     : [a] "+r"(a), [fl] "=r"(fl)                                         \
                     : [pre] "r"(pre), [b] "r"(b), "c"(c)                                 \
                     : "cc");                                                             \
    *res = a;                                                                             \
    return fl;                                                                            \
  }
SHD(Shld16, "shld", "w", "w") SHD(Shld32, "shld", "l", "k") SHD(Shld64, "shld", "q", "q")
SHD(Shrd16, "shrd", "w", "w") SHD(Shrd32, "shrd", "l", "k") SHD(Shrd64, "shrd", "q", "q")

// One-operand multiplies: rAX * b.
#define MUL(fn, insn, sz, mod)                                                            \
  static uint64_t fn(uint64_t pre, uint64_t a, uint64_t b, uint64_t* res) {               \
    uint64_t fl, d = 0;                                                                   \
    __asm__ volatile("push %[pre]\n\tpopfq\n\t" insn sz " %" mod "[b]\n\t"               \
                     "pushfq\n\tpop %[fl]"                                                \
                     : "+a"(a), "+d"(d), [fl] "=r"(fl)                                    \
                     : [pre] "r"(pre), [b] "r"(b)                                         \
                     : "cc");                                                             \
    *res = a;                                                                             \
    return fl;                                                                            \
  }
#define MUL4(name, insn) \
  MUL(name##8, insn, "b", "b") MUL(name##16, insn, "w", "w") MUL(name##32, insn, "l", "k") \
  MUL(name##64, insn, "q", "q")
MUL4(Imul, "imul") MUL4(Mul, "mul")

// Two-operand forms that write a destination from a source: tzcnt, bsf, bsr, blsr, blsi.
#define DS(fn, insn, sz, mod)                                                             \
  static uint64_t fn(uint64_t pre, uint64_t a, uint64_t b, uint64_t* res) {               \
    uint64_t fl;                                                                          \
    __asm__ volatile("push %[pre]\n\tpopfq\n\t" insn sz " %" mod "[b], %" mod "[a]\n\t"  \
                     "pushfq\n\tpop %[fl]"                                                \
                     : [a] "+r"(a), [fl] "=r"(fl)                                         \
                     : [pre] "r"(pre), [b] "r"(b)                                         \
                     : "cc");                                                             \
    *res = a;                                                                             \
    return fl;                                                                            \
  }
DS(Tzcnt16, "tzcnt", "w", "w") DS(Tzcnt32, "tzcnt", "l", "k") DS(Tzcnt64, "tzcnt", "q", "q")
DS(Bsf16, "bsf", "w", "w") DS(Bsf32, "bsf", "l", "k") DS(Bsf64, "bsf", "q", "q")
DS(Bsr16, "bsr", "w", "w") DS(Bsr32, "bsr", "l", "k") DS(Bsr64, "bsr", "q", "q")
DS(Blsr32, "blsr", "l", "k") DS(Blsr64, "blsr", "q", "q")
DS(Blsi32, "blsi", "l", "k") DS(Blsi64, "blsi", "q", "q")

typedef uint64_t (*Op)(uint64_t, uint64_t, uint64_t, uint64_t*);

// The index k into this table also selects the function in each four-entry Op table and is added
// to the base code of the operation, so the order of the widths fixes the codes written.
static const int kWidths[4] = {8, 16, 32, 64};
// Width 64 is handled apart because shifting a 64-bit value by 64 is undefined in C. For 8 the
// result is 0x100 - 1 = 0xff.
static uint64_t Mask(int w) { return w == 64 ? ~0ull : (1ull << w) - 1; }

// Edge operands of width w: zero, one, nibble carries, sign bits, all ones, patterns.
static int Edges(int w, uint64_t* v) {
  // For w = 8, m is 0xff and s is 0x80, so the list holds 0x7f, 0x80 and 0x81 around the sign
  // change and 0xfe and 0xff at the top.
  uint64_t m = Mask(w), s = 1ull << (w - 1);
  uint64_t base[] = {0, 1, 2, 0xf, 0x10, s - 1, s, s + 1, m, m - 1, 0x5555555555555555ull & m,
                     0xaaaaaaaaaaaaaaaaull & m};
  int n = 0;
  for (unsigned i = 0; i < COUNT(base); ++i) v[n++] = base[i];
  // Eight random values join the twelve fixed ones. The caller's array must hold the 20 in total;
  // main gives it 32.
  for (int i = 0; i < 8; ++i) v[n++] = Rand() & m;
  return n;
}

// The counts straddle the operand widths and the points where the CPU's count mask wraps: 32 masks
// to 0 for operands up to 32 bits, 64 to 0 for 64-bit ones. 255 is the largest count CL can hold
// and masks to 31 or 63.
static const uint64_t kCounts[] = {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 30, 31, 32, 33, 62, 63, 64, 65, 255};

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 2);
  out = zt_OracleCreate(argv[2]);
  Op rcl[4] = {Rcl8, Rcl16, Rcl32, Rcl64}, rcr[4] = {Rcr8, Rcr16, Rcr32, Rcr64};
  for (int k = 0; k < 4; ++k) {
    int w = kWidths[k];
    // One random value, one with only the top and bottom bits set (0x81 for a byte), and all ones.
    // The second shows at once whether a bit passed through the carry in the right direction.
    uint64_t vals[3] = {Rand() & Mask(w), 1ull << (w - 1) | 1, Mask(w)};
    // Counts run to 69 so that the 64-bit mask wraps as well. The loops give 4 * 3 * 70 * 2 * 2 =
    // 3360 rows, and the tests that read the rotate table expect more than 3000.
    for (int vi = 0; vi < 3; ++vi)
      for (uint64_t count = 0; count < 70; ++count)
        for (uint64_t cin = 0; cin < 2; ++cin)
          for (int dir = 0; dir < 2; ++dir) {
            // The carry is part of the value being rotated, so bit 0 is forced to cin and both
            // carries are tried for each count; the other flags stay random.
            uint64_t pre = (RandomPre() & ~1ull) | cin, r;
            uint64_t fl = (dir ? rcr : rcl)[k](pre, vals[vi], count, &r);
            // OF is defined when the count masked by the operand size's mask is 1.
            int ofDefined = (count & (w == 64 ? 63 : 31)) == 1;
            fprintf(out, "%d %d %llx %llx %llx %llx %llx %d\n", w / 8, dir,
                    (unsigned long long)vals[vi], (unsigned long long)count,
                    (unsigned long long)pre, (unsigned long long)fl,
                    (unsigned long long)(r & Mask(w)), ofDefined);
          }
  }
  // Output is buffered, so a failed write may only show when the stream is closed. The check must
  // come before out is pointed at the second file.
  if (fclose(out) != 0) return 1;
  out = zt_OracleCreate(argv[1]);
  uint64_t v[32];
  Op add[4] = {Add8, Add16, Add32, Add64}, sub[4] = {Sub8, Sub16, Sub32, Sub64};
  // Indexed by operation first and width second, unlike the other tables, which hold one operation
  // each.
  Op logic[3][4] = {{And8, And16, And32, And64}, {Or8, Or16, Or32, Or64}, {Xor8, Xor16, Xor32, Xor64}};
  Op cmp[4] = {Cmp8, Cmp16, Cmp32, Cmp64}, test[4] = {Test8, Test16, Test32, Test64};
  Op adc[4] = {Adc8, Adc16, Adc32, Adc64}, sbb[4] = {Sbb8, Sbb16, Sbb32, Sbb64};
  Op inc[4] = {Inc8, Inc16, Inc32, Inc64}, dec[4] = {Dec8, Dec16, Dec32, Dec64};
  Op shl[4] = {Shl8, Shl16, Shl32, Shl64}, shr[4] = {Shr8, Shr16, Shr32, Shr64};
  Op sar[4] = {Sar8, Sar16, Sar32, Sar64};
  Op rol[4] = {Rol8, Rol16, Rol32, Rol64}, ror[4] = {Ror8, Ror16, Ror32, Ror64};
  Op imul[4] = {Imul8, Imul16, Imul32, Imul64}, mul[4] = {Mul8, Mul16, Mul32, Mul64};
  for (int k = 0; k < 4; ++k) {
    int w = kWidths[k];
    int n = Edges(w, v);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        uint64_t a = v[i], b = v[j], r, fl, pre;
        pre = RandomPre();
        // The row records the result and the second operand, from which the first can be
        // recovered: 0xff + 1 as bytes is written as 0 and 1, and 0 - 1 gives back 0xff.
        fl = add[k](pre, a, b, &r);
        Emit(1 + k, r, b, pre, fl, ALL);
        // No second instruction is run. This code differs from the add code only in recording both
        // source operands instead of the result, so the same CPU flags serve for both.
        Emit(17 + k, a, b, pre, fl, ALL);  // cmn: the flags of a + b
        pre = RandomPre();
        fl = sub[k](pre, a, b, &r);
        Emit(5 + k, r, b, pre, fl, ALL);
        pre = RandomPre();
        // Each operand pair runs just one of and, or, xor, chosen by (i + j) % 3. That is enough
        // because the flags depend on the result alone, which is why the second operand is written
        // as 0.
        fl = logic[(i + j) % 3][k](pre, a, b, &r);
        Emit(9 + k, r, 0, pre, fl, NO_AF);
        pre = RandomPre();
        fl = cmp[k](pre, a, b, &r);
        // cmp discards its difference, so the row holds the two operands, where sub holds result
        // and subtrahend.
        Emit(13 + k, a, b, pre, fl, ALL);
        pre = RandomPre();
        fl = test[k](pre, a, b, &r);
        Emit(21 + k, a, b, pre, fl, NO_AF);
        // Result and second operand do not settle the carry out by themselves. As bytes, 0 + 2 + 0
        // and 0xff + 2 + 1 both leave 2, but only the second carries. The reader has to take the
        // carry in from the eflags-before column, so it is set on purpose here.
        for (uint64_t cin = 0; cin < 2; ++cin) {
          pre = (RandomPre() & ~1ull) | cin;
          fl = adc[k](pre, a, b, &r);
          Emit(53 + k, r, b, pre, fl, ALL);
          pre = (RandomPre() & ~1ull) | cin;
          fl = sbb[k](pre, a, b, &r);
          Emit(57 + k, r, b, pre, fl, ALL);
        }
        pre = RandomPre();
        // Only CF and OF are defined after a multiply. They tell whether the product outgrew the
        // low half, so the row keeps the operands and not r.
        fl = imul[k](pre, a, b, &r);
        Emit(71 + k, a, b, pre, fl, F_CF | F_OF);
        pre = RandomPre();
        fl = mul[k](pre, a, b, &r);
        Emit(75 + k, a, b, pre, fl, F_CF | F_OF);
      }
      uint64_t a = v[i], r, fl, pre;
      pre = RandomPre();
      // inc and dec leave CF as it was, and ALL includes CF, so these rows also check that the
      // earlier carry survives.
      fl = inc[k](pre, a, 0, &r);
      Emit(61 + k, r, 0, pre, fl, ALL);
      pre = RandomPre();
      fl = dec[k](pre, a, 0, &r);
      Emit(65 + k, r, 0, pre, fl, ALL);
      for (unsigned ci = 0; ci < COUNT(kCounts); ++ci) {
        // c is the count the CPU really uses, and it only selects the masks; the rows keep the
        // unmasked count, so the routines under test must mask it themselves. Count 33 on a 32-bit
        // operand gives c = 1.
        uint64_t count = kCounts[ci], c = count & (w == 64 ? 63 : 31);
        // Count 0 changes nothing; OF is defined for single-bit shifts only; AF never.
        int shmask = c == 0 ? ALL : c == 1 ? NO_AF : CZSP;
        // Shifts of 8/16-bit operands by the operand size or more leave CF undefined (the
        // CPUs we have agree with the routines there, but another may not).
        int shmaskBig = ((int)c >= w && w < 32) ? (shmask & ~F_CF) : shmask;
        // Shifts record the operand before the shift, since the last bit shifted out, which
        // becomes CF, is gone from the result. For a byte shifted by 9, the mask goes from 0x2d to
        // 0x2c, dropping CF.
        pre = RandomPre();
        fl = shl[k](pre, a, count, &r);
        Emit(29 + k, a, count, pre, fl, shmaskBig);
        pre = RandomPre();
        fl = shr[k](pre, a, count, &r);
        Emit(33 + k, a, count, pre, fl, shmaskBig);
        pre = RandomPre();
        fl = sar[k](pre, a, count, &r);
        Emit(25 + k, a, count, pre, fl, shmaskBig);
        // Rotates change CF (and OF for one bit) only.
        int rotmask = c == 0 ? ALL : c == 1 ? ALL : ALL & ~F_OF;
        // Rotates record the result instead, because the bit that went to CF is still in it: bit 0
        // after rol, the top bit after ror. ZF, SF, PF and AF stay in the mask to check that they
        // are unchanged.
        pre = RandomPre();
        fl = rol[k](pre, a, count, &r);
        Emit(37 + k, r, count, pre, fl, rotmask);
        pre = RandomPre();
        fl = ror[k](pre, a, count, &r);
        Emit(41 + k, r, count, pre, fl, rotmask);
      }
      // These instructions have no byte form, so the function tables start at 16 bits and use s =
      // k - 1, while the codes keep k: 81 + k begins at 82.
      if (w >= 16) {
        int s = k - 1;
        Op tz[3] = {Tzcnt16, Tzcnt32, Tzcnt64}, bsf[3] = {Bsf16, Bsf32, Bsf64},
           bsr[3] = {Bsr16, Bsr32, Bsr64};
        pre = RandomPre();
        // The source goes in b, with the destination preset to 0. The result alone gives both
        // flags: a 16-bit source of 0 yields 16 and sets CF, and an odd source yields 0 and sets
        // ZF.
        fl = tz[s](pre, 0, a, &r);
        Emit(81 + k, r & Mask(w), 0, pre, fl, F_CF | F_ZF);
        pre = RandomPre();
        // ZF reports a zero source, so the source is the first operand word here. bsf and bsr
        // share one code because that rule is the same for both.
        fl = bsf[s](pre, 0, a, &r);
        Emit(85 + k, a, r, pre, fl, F_ZF);
        pre = RandomPre();
        fl = bsr[s](pre, 0, a, &r);
        Emit(85 + k, a, r, pre, fl, F_ZF);
        uint64_t count;
        for (unsigned ci = 0; ci < COUNT(kCounts); ++ci) {
          count = kCounts[ci];
          uint64_t c = count & (w == 64 ? 63 : 31);
          if (w == 16 && c > 16) continue;  // result and flags undefined
          // A third full loop over the operands is avoided by stepping through them: with n = 20,
          // i = 3 and ci = 2 the index is 23 % 20 = 3, which picks 0xf.
          uint64_t b = v[(i * 7 + ci) % n];
          static const int kShdMask[3] = {ALL, NO_AF, CZSP};
          int m = kShdMask[c == 0 ? 0 : c == 1 ? 1 : 2];
          // Written out because Op has no room for the extra count argument of the double shifts.
          uint64_t (*shld[3])(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t*) = {Shld16, Shld32, Shld64};
          uint64_t (*shrd[3])(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t*) = {Shrd16, Shrd32, Shrd64};
          uint64_t cfBit = w == 64 ? 63 : 31;
          for (int dir = 0; dir < 2; ++dir) {
            pre = RandomPre();
            fl = (dir ? shrd : shld)[s](pre, a, b, count, &r);
            // The front end packs the last bit shifted out next to the count, and marks
            // shrd in bit 8.
            uint64_t last = c == 0 ? 0
                            : dir ? (c <= (uint64_t)w ? (a >> (c - 1)) & 1 : (b >> (c - 1 - w)) & 1)
                                  : (a >> (w - c)) & 1;
            // The count takes bits 0 to 7, the direction bit 8 and the last bit out bit 31, or 63
            // for 64-bit operands, so they never overlap. A 32-bit shld of 0x80000000 by 1 gives
            // 0x80000001. Count 0 is tested first when finding the last bit, since w - c would
            // otherwise be a shift by the full width.
            Emit(44 + k, r & Mask(w), count | (uint64_t)dir << 8 | (last << cfBit), pre, fl, m);
          }
        }
      }
      // blsr and blsi exist for 32 and 64 bits only and need a CPU with BMI1. With k at 2 or 3, 87
      // + k gives 89 and 90, right after the 86 to 88 of the bit scans.
      if (w >= 32) {
        int s = k - 2;
        Op blsr[2] = {Blsr32, Blsr64}, blsi[2] = {Blsi32, Blsi64};
        pre = RandomPre();
        fl = blsr[s](pre, 0, a, &r);
        // The second word is the expected CF, because the result cannot show it: blsr turns both 0
        // and 0x10 into 0, but sets CF only for 0. blsi has the opposite rule, CF set for a
        // nonzero source, hence a != 0 under the same code.
        Emit(87 + k, r & Mask(w), a == 0, pre, fl, F_CF | F_ZF | F_SF | F_OF);
        pre = RandomPre();
        fl = blsi[s](pre, 0, a, &r);
        Emit(87 + k, r & Mask(w), a != 0, pre, fl, F_CF | F_ZF | F_SF | F_OF);
      }
    }
  }
  // ucomisd: ZF, PF, CF from the comparison, OF SF AF cleared.
  double ds[] = {1.0, 2.0, -0.0, 0.0, __builtin_nan("")};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) {
      uint64_t pre = RandomPre(), fl;
      __asm__ volatile("push %[pre]\n\tpopfq\n\tucomisd %[b], %[a]\n\tpushfq\n\tpop %[fl]"
                       : [fl] "=r"(fl)
                       : [pre] "r"(pre), [a] "x"(ds[i]), [b] "x"(ds[j])
                       : "cc");
      // A NaN is the only value that differs from itself, so this detects an unordered pair.
      int un = ds[i] != ds[i] || ds[j] != ds[j];
      // Bit 0 stands for equal, bit 3 for less and bit 7 for unordered, and an unordered pair sets
      // all three. 1.0 against 2.0 gives 0x08, -0.0 against 0.0 gives 0x01, a NaN on either side
      // gives 0x89, and 2.0 against 1.0 gives 0.
      uint64_t word = (un || ds[i] == ds[j]) | (uint64_t)(un || ds[i] < ds[j]) << 3 | (uint64_t)un << 7;
      Emit(92, word, 0, pre, fl, ALL);
    }
  // ptest: ZF = (a & b) == 0, CF = (~a & b) == 0, the rest cleared.
  uint64_t pv[] = {0, 1, 3, 0x8000000000000000ull, ~0ull, 0x5555555555555555ull};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      uint64_t pre = RandomPre(), fl, a = pv[i], b = pv[j];
      // movq clears the upper half of each register, so the 64-bit expressions in the row describe
      // the whole 128-bit test.
      __asm__ volatile("movq %[a], %%xmm0\n\tmovq %[b], %%xmm1\n\tpush %[pre]\n\tpopfq\n\t"
                       "ptest %%xmm1, %%xmm0\n\tpushfq\n\tpop %[fl]"
                       : [fl] "=r"(fl)
                       : [pre] "r"(pre), [a] "r"(a), [b] "r"(b)
                       : "cc", "xmm0", "xmm1");
      // The row holds the two answers, not the operands. For a = 3 and b = 1 they are 0 and 1: a
      // shared bit keeps ZF clear, and b having no bit outside a sets CF.
      Emit(93, (a & b) == 0, (~a & b) == 0, pre, fl, ALL);
    }
  // stc / clc: setflag of CF.
  for (int i = 0; i < 8; ++i) {
    uint64_t pre = RandomPre(), fl;
    // Odd passes run stc and even ones clc, four of each with fresh random flags. The second word
    // is the new CF, and the mask ALL checks that the other five flags keep their values.
    if (i & 1)
      __asm__ volatile("push %[pre]\n\tpopfq\n\tstc\n\tpushfq\n\tpop %[fl]" : [fl] "=r"(fl) : [pre] "r"(pre) : "cc");
    else
      __asm__ volatile("push %[pre]\n\tpopfq\n\tclc\n\tpushfq\n\tpop %[fl]" : [fl] "=r"(fl) : [pre] "r"(pre) : "cc");
    Emit(94, 0, i & 1, pre, fl, ALL);
  }
  // As with the first table, a failed close turns into a nonzero exit status, so an incomplete
  // table is not taken as a success.
  return fclose(out) == 0 ? 0 : 1;
}
