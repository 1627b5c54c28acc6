// Runs the scalar SSE conversions, compares, fused multiply-add and min/max of this
// (x86-64) CPU over edge and random operands under every MXCSR rounding mode and writes
// one line per case, all numbers in hex:
//   C op rc input result flags  conversion (op: the QIR name), the register results as
//                               the CPU leaves them (a 32-bit destination zero-extended),
//                               and the MXCSR exception flags it raised (0x100: unknown)
//   F bytes a b eflags          comiss a, b (ucomiss gives the same flags, checked here)
//   M bytes rc a b c result     a * b + c rounded once (vfmadd231)
//   N bytes a b min max         minss/maxss (minsd/maxsd) a, b
// The unsigned conversions are the AVX-512 ones (their out-of-range value is all ones); a
// CPU without them gets those lines from the C library's rounding instead, and the table
// says which in its first line: "U 1" (CPU) or "U 0". Build with -frounding-math, so that
// the compiler keeps the library calls between their rounding-mode changes.
#include <fenv.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define ZT_ORACLE_SEED 0x243f6a8885a308d3ull
#include "tests/support/zt_oracle.h"

static FILE* out;

// What a line says of the flags when the C library made the result.
enum { kFlagsUnknown = 0x100 };

// ---- Conversions to integers ------------------------------------------------------------

#define NOATTR
#define AVX512 __attribute__((target("avx512f")))
// One conversion: text moves [in] into xmm0, converts and leaves the result in [r].
#define CONVERT(name, text, attr)                                    \
  attr static uint64_t name(uint64_t in) {                           \
    uint64_t r = 0;                                                  \
    __asm__ volatile(text : [r] "+r"(r) : [in] "r"(in) : "xmm0");    \
    return r;                                                        \
  }
#define TO_INT(name, insn, movin, inreg, outmod, attr) \
  CONVERT(name, movin " %" inreg "[in], %%xmm0\n\t" insn " %%xmm0, %" outmod "[r]", attr)
TO_INT(CvtSs2Si32, "cvtss2si", "movd", "k", "k", NOATTR)
TO_INT(CvtSs2Si64, "cvtss2si", "movd", "k", "q", NOATTR)
TO_INT(CvttSs2Si32, "cvttss2si", "movd", "k", "k", NOATTR)
TO_INT(CvttSs2Si64, "cvttss2si", "movd", "k", "q", NOATTR)
TO_INT(CvtSd2Si32, "cvtsd2si", "movq", "q", "k", NOATTR)
TO_INT(CvtSd2Si64, "cvtsd2si", "movq", "q", "q", NOATTR)
TO_INT(CvttSd2Si32, "cvttsd2si", "movq", "q", "k", NOATTR)
TO_INT(CvttSd2Si64, "cvttsd2si", "movq", "q", "q", NOATTR)
TO_INT(CvtSs2Usi32, "vcvtss2usi", "vmovd", "k", "k", AVX512)
TO_INT(CvtSs2Usi64, "vcvtss2usi", "vmovd", "k", "q", AVX512)
TO_INT(CvttSs2Usi32, "vcvttss2usi", "vmovd", "k", "k", AVX512)
TO_INT(CvttSs2Usi64, "vcvttss2usi", "vmovd", "k", "q", AVX512)
TO_INT(CvtSd2Usi32, "vcvtsd2usi", "vmovq", "q", "k", AVX512)
TO_INT(CvtSd2Usi64, "vcvtsd2usi", "vmovq", "q", "q", AVX512)
TO_INT(CvttSd2Usi32, "vcvttsd2usi", "vmovq", "q", "k", AVX512)
TO_INT(CvttSd2Usi64, "vcvttsd2usi", "vmovq", "q", "q", AVX512)

// Without AVX-512: the x86 rule for unsigned conversions, from the C library's rounding in
// the current mode (rint) or truncation.
static int gRc;
static uint64_t SoftUnsigned(double v, int truncate, int bits) {
  if (v != v) return bits == 32 ? 0xFFFFFFFFull : ~0ull;
  static const int modes[4] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
  fesetround(truncate ? FE_TOWARDZERO : modes[gRc]);
  volatile double w = v;
  double r = rint(w);
  fesetround(FE_TONEAREST);
  const double limit = bits == 32 ? 4294967296.0 : 18446744073709551616.0;
  if (r < 0 || r >= limit) return bits == 32 ? 0xFFFFFFFFull : ~0ull;
  if (r == 0) return 0;
  return (uint64_t)r;
}

typedef uint64_t (*ConvFn)(uint64_t);
struct FToIntOp {
  const char* name;
  int srcBytes, dstBits, isSigned, truncate;
  ConvFn cpu;
};
static const struct FToIntOp kFToInt[] = {
    {"f32tosi32", 4, 32, 1, 0, CvtSs2Si32},     {"f64tosi32", 8, 32, 1, 0, CvtSd2Si32},
    {"f32tosi64", 4, 64, 1, 0, CvtSs2Si64},     {"f64tosi64", 8, 64, 1, 0, CvtSd2Si64},
    {"f32toui32", 4, 32, 0, 0, CvtSs2Usi32},    {"f64toui32", 8, 32, 0, 0, CvtSd2Usi32},
    {"f32toui64", 4, 64, 0, 0, CvtSs2Usi64},    {"f64toui64", 8, 64, 0, 0, CvtSd2Usi64},
    {"f32tosi32z", 4, 32, 1, 1, CvttSs2Si32},   {"f64tosi32z", 8, 32, 1, 1, CvttSd2Si32},
    {"f32tosi64z", 4, 64, 1, 1, CvttSs2Si64},   {"f64tosi64z", 8, 64, 1, 1, CvttSd2Si64},
    {"f32toui32z", 4, 32, 0, 1, CvttSs2Usi32},  {"f64toui32z", 8, 32, 0, 1, CvttSd2Usi32},
    {"f32toui64z", 4, 64, 0, 1, CvttSs2Usi64},  {"f64toui64z", 8, 64, 0, 1, CvttSd2Usi64},
};

// ---- Conversions from integers ----------------------------------------------------------

#define TO_FP(name, insn, inmod, movout, outreg, attr)                                        \
  CONVERT(name,                                                                                \
          "pxor %%xmm0, %%xmm0\n\t" insn " %" inmod "[in], %%xmm0, %%xmm0\n\t" movout " %%xmm0, %" \
          outreg "[r]",                                                                        \
          attr)
TO_FP(Si32ToF32, "vcvtsi2ssl", "k", "movd", "k", NOATTR)
TO_FP(Si64ToF32, "vcvtsi2ssq", "q", "movd", "k", NOATTR)
TO_FP(Si32ToF64, "vcvtsi2sdl", "k", "movq", "q", NOATTR)
TO_FP(Si64ToF64, "vcvtsi2sdq", "q", "movq", "q", NOATTR)
TO_FP(Ui32ToF32, "vcvtusi2ssl", "k", "movd", "k", AVX512)
TO_FP(Ui64ToF32, "vcvtusi2ssq", "q", "movd", "k", AVX512)
TO_FP(Ui32ToF64, "vcvtusi2sdl", "k", "movq", "q", AVX512)
TO_FP(Ui64ToF64, "vcvtusi2sdq", "q", "movq", "q", AVX512)

struct IntToFOp {
  const char* name;
  int srcBits, dstBytes, isSigned;
  ConvFn cpu;
};
static const struct IntToFOp kIntToF[] = {
    {"si32tof32", 32, 4, 1, Si32ToF32}, {"si64tof32", 64, 4, 1, Si64ToF32},
    {"si32tof64", 32, 8, 1, Si32ToF64}, {"si64tof64", 64, 8, 1, Si64ToF64},
    {"ui32tof32", 32, 4, 0, Ui32ToF32}, {"ui64tof32", 64, 4, 0, Ui64ToF32},
    {"ui32tof64", 32, 8, 0, Ui32ToF64}, {"ui64tof64", 64, 8, 0, Ui64ToF64},
};

// Unsigned to float without AVX-512: the C conversion in the current mode.
static uint64_t SoftUnsignedToF(uint64_t in, int srcBits, int dstBytes) {
  static const int modes[4] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
  fesetround(modes[gRc]);
  volatile uint64_t v = srcBits == 32 ? (uint32_t)in : in;
  uint64_t r;
  if (dstBytes == 4) {
    volatile float f = (float)v;
    r = zt_F32Bits(f);
  } else {
    volatile double d = (double)v;
    r = zt_F64Bits(d);
  }
  fesetround(FE_TONEAREST);
  return r;
}

// ---- Compare, fused multiply-add, min/max -------------------------------------------------

static uint64_t Comis(int bytes, int unordered, uint64_t a, uint64_t b) {
  uint64_t fl, pre = 0x8d5 | 2;  // every status flag set before: the compare must clear them
#define COMIS(mov, mod, insn)                                                                \
  __asm__ volatile(mov " %" mod "[a], %%xmm0\n\t" mov " %" mod "[b], %%xmm1\n\tpush %[pre]\n\tpopfq\n\t" \
                   insn " %%xmm1, %%xmm0\n\tpushfq\n\tpop %[fl]"                              \
                   : [fl] "=r"(fl) : [a] "r"(a), [b] "r"(b), [pre] "r"(pre) : "xmm0", "xmm1", "cc")
  if (bytes == 4) {
    if (unordered)
      COMIS("movd", "k", "ucomiss");
    else
      COMIS("movd", "k", "comiss");
  } else {
    if (unordered)
      COMIS("movq", "", "ucomisd");
    else
      COMIS("movq", "", "comisd");
  }
#undef COMIS
  return fl & 0xFFF;
}

__attribute__((target("fma"))) static uint64_t Fma(int bytes, uint64_t a, uint64_t b, uint64_t c) {
  uint64_t r;
  if (bytes == 4)
    __asm__ volatile("movd %k[a], %%xmm0\n\tmovd %k[b], %%xmm1\n\tmovd %k[c], %%xmm2\n\t"
                     "vfmadd231ss %%xmm1, %%xmm0, %%xmm2\n\tmovd %%xmm2, %k[r]"
                     : [r] "=r"(r) : [a] "r"(a), [b] "r"(b), [c] "r"(c) : "xmm0", "xmm1", "xmm2");
  else
    __asm__ volatile("movq %[a], %%xmm0\n\tmovq %[b], %%xmm1\n\tmovq %[c], %%xmm2\n\t"
                     "vfmadd231sd %%xmm1, %%xmm0, %%xmm2\n\tmovq %%xmm2, %[r]"
                     : [r] "=r"(r) : [a] "r"(a), [b] "r"(b), [c] "r"(c) : "xmm0", "xmm1", "xmm2");
  return bytes == 4 ? (uint32_t)r : r;
}

static void MinMax(int bytes, uint64_t a, uint64_t b, uint64_t* mn, uint64_t* mx) {
  uint64_t r1, r2;
  if (bytes == 4)
    __asm__ volatile("movd %k[a], %%xmm0\n\tmovd %k[b], %%xmm1\n\tmovaps %%xmm0, %%xmm2\n\t"
                     "minss %%xmm1, %%xmm0\n\tmaxss %%xmm1, %%xmm2\n\tmovd %%xmm0, %k[r1]\n\t"
                     "movd %%xmm2, %k[r2]"
                     : [r1] "=r"(r1), [r2] "=r"(r2) : [a] "r"(a), [b] "r"(b) : "xmm0", "xmm1", "xmm2");
  else
    __asm__ volatile("movq %[a], %%xmm0\n\tmovq %[b], %%xmm1\n\tmovapd %%xmm0, %%xmm2\n\t"
                     "minsd %%xmm1, %%xmm0\n\tmaxsd %%xmm1, %%xmm2\n\tmovq %%xmm0, %[r1]\n\t"
                     "movq %%xmm2, %[r2]"
                     : [r1] "=r"(r1), [r2] "=r"(r2) : [a] "r"(a), [b] "r"(b) : "xmm0", "xmm1", "xmm2");
  *mn = bytes == 4 ? (uint32_t)r1 : r1;
  *mx = bytes == 4 ? (uint32_t)r2 : r2;
}

// ---- Operands -----------------------------------------------------------------------------

static uint64_t gF[512], gD[512];
static int gNf, gNd;

static void AddF(float f) { gF[gNf++] = zt_F32Bits(f); }
static void AddD(double d) { gD[gNd++] = zt_F64Bits(d); }

// Each base value, its neighbours one unit in the last place either way, both signs.
static void Edges(void) {
  static const double base[] = {0.0, 0.4, 0.5, 0.6, 1.0, 1.5, 2.5, 8388607.5, 8388608.0,
                                16777216.0, 2147483647.0, 2147483647.4, 2147483647.5,
                                2147483647.6, 2147483648.0, 2147483648.5, 2147483649.0,
                                4294967295.0, 4294967295.4, 4294967295.5, 4294967295.6,
                                4294967296.0, 9007199254740992.0, 9223372036854775808.0,
                                18446744073709551616.0, 1e300, 3.4028234663852886e38};
  for (unsigned i = 0; i < COUNT(base); ++i)
    for (int sign = 0; sign < 2; ++sign) {
      const double d = sign ? -base[i] : base[i];
      AddD(d);
      AddD(nextafter(d, INFINITY));
      AddD(nextafter(d, -INFINITY));
      const float f = (float)d;
      if (isinf(f)) continue;
      AddF(f);
      AddF(nextafterf(f, INFINITY));
      AddF(nextafterf(f, -INFINITY));
    }
  static const uint32_t fbits[] = {0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7FC12345,
                                   0x7F800001, 0xFFA00005, 0x00000001, 0x80000001, 0x007FFFFF,
                                   0x00800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x80000000};
  static const uint64_t dbits[] = {0x7FF0000000000000ull, 0xFFF0000000000000ull,
                                   0x7FF8000000000000ull, 0xFFF8000000000000ull,
                                   0x7FF800000000ABCDull, 0x7FF0000000000001ull,
                                   0xFFF4000000000005ull, 0x0000000000000001ull,
                                   0x8000000000000001ull, 0x000FFFFFFFFFFFFFull,
                                   0x0010000000000000ull, 0x7FEFFFFFFFFFFFFFull,
                                   0x8000000000000000ull};
  for (unsigned i = 0; i < COUNT(fbits); ++i) gF[gNf++] = fbits[i];
  for (unsigned i = 0; i < COUNT(dbits); ++i) gD[gNd++] = dbits[i];
  // Random: any bit pattern, values around the 32- and 64-bit ranges, small fractions.
  for (int i = 0; i < 60; ++i) {
    const double scale = i % 4 == 0 ? 8.0 : i % 4 == 1 ? 8589934592.0 : i % 4 == 2 ? 3.7e19 : 0;
    const double r = ((double)(Rand() >> 11) / 9007199254740992.0 * 2 - 1) * scale;
    if (scale == 0) {
      gF[gNf++] = (uint32_t)Rand();
      gD[gNd++] = Rand();
    } else {
      AddF((float)r);
      AddD(r);
    }
  }
}

static const uint64_t kIntEdges[] = {0, 1, 2, 3, 0x7F, 0xFFFFFF, 0x1000001, 0x1000003, 0x7FFFFFBF,
                                     0x7FFFFFC0, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF,
                                     0xFFFFFFFE, 0x20000000000001ull, 0x20000000000003ull,
                                     0x7FFFFFFFFFFFFDFFull, 0x7FFFFFFFFFFFFFFFull,
                                     0x8000000000000000ull, 0x8000000000000001ull,
                                     0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFBFFull,
                                     0xFFFFFFFF80000000ull, 0x123456789ABCDEF1ull};

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 1);
  out = zt_OracleCreate(argv[1]);
  __builtin_cpu_init();
  const int avx512 = __builtin_cpu_supports("avx512f") != 0;
  fprintf(out, "U %d\n", avx512);
  Edges();
  for (int rc = 0; rc < 4; ++rc) {
    gRc = rc;
    for (unsigned k = 0; k < COUNT(kFToInt); ++k) {
      const struct FToIntOp* op = &kFToInt[k];
      const int n = op->srcBytes == 4 ? gNf : gNd;
      for (int i = 0; i < n; ++i) {
        const uint64_t in = op->srcBytes == 4 ? gF[i] : gD[i];
        uint64_t r;
        uint32_t flags = kFlagsUnknown;
        if (op->isSigned || avx512) {
          zt_SetMxcsrRounding(rc);
          r = op->cpu(in);
          flags = zt_MxcsrFlags();
          zt_SetMxcsrRounding(0);
        } else {
          const double v = op->srcBytes == 4 ? (double)zt_F32FromBits((uint32_t)in) : zt_F64FromBits(in);
          r = SoftUnsigned(v, op->truncate, op->dstBits);
        }
        fprintf(out, "C %s %x %llx %llx %x\n", op->name, rc, (unsigned long long)in, (unsigned long long)r,
                flags);
      }
    }
    for (unsigned k = 0; k < COUNT(kIntToF); ++k) {
      const struct IntToFOp* op = &kIntToF[k];
      for (unsigned i = 0; i < COUNT(kIntEdges) + 40; ++i) {
        uint64_t in = i < COUNT(kIntEdges) ? kIntEdges[i] : Rand() >> (Rand() & 63);
        // A 32-bit source in a 64-bit register: the upper half must not count.
        if (op->srcBits == 32 && (i & 1)) in = (in & 0xFFFFFFFFull) | (Rand() << 32);
        uint64_t r;
        uint32_t flags = kFlagsUnknown;
        if (op->isSigned || avx512) {
          zt_SetMxcsrRounding(rc);
          r = op->cpu(in);
          flags = zt_MxcsrFlags();
          zt_SetMxcsrRounding(0);
        } else {
          r = SoftUnsignedToF(in, op->srcBits, op->dstBytes);
        }
        fprintf(out, "C %s %x %llx %llx %x\n", op->name, rc, (unsigned long long)in, (unsigned long long)r,
                flags);
      }
    }
  }
  // Compares over every pair of a selection of the edge operands and random pairs.
  for (int bytes = 4; bytes <= 8; bytes += 4) {
    const uint64_t* v = bytes == 4 ? gF : gD;
    const int n = bytes == 4 ? gNf : gNd;
    for (int i = 0; i < n; i += 3)
      for (int j = 0; j < n; j += 5) {
        const uint64_t fl = Comis(bytes, 0, v[i], v[j]);
        if (fl != Comis(bytes, 1, v[i], v[j])) return 3;
        fprintf(out, "F %x %llx %llx %llx\n", bytes, (unsigned long long)v[i], (unsigned long long)v[j],
                (unsigned long long)fl);
        uint64_t mn, mx;
        MinMax(bytes, v[i], v[j], &mn, &mx);
        fprintf(out, "N %x %llx %llx %llx %llx\n", bytes, (unsigned long long)v[i],
                (unsigned long long)v[j], (unsigned long long)mn, (unsigned long long)mx);
      }
    for (int i = 0; i < n; ++i) {  // each operand against itself and its neighbour
      const uint64_t a = v[i], b = v[(i + 1) % n];
      fprintf(out, "F %x %llx %llx %llx\n", bytes, (unsigned long long)a, (unsigned long long)a,
              (unsigned long long)Comis(bytes, 0, a, a));
      fprintf(out, "F %x %llx %llx %llx\n", bytes, (unsigned long long)a, (unsigned long long)b,
              (unsigned long long)Comis(bytes, 0, a, b));
    }
    // Fused multiply-add: triples where one rounding matters (a * b cancelled by c), special
    // operands, and random ones, under every rounding mode.
    for (int rc = 0; rc < 4; ++rc)
      for (int i = 0; i < 160; ++i) {
        uint64_t a, b, c;
        if (i < 60) {
          a = v[Rand() % n];
          b = v[Rand() % n];
          c = v[Rand() % n];
        } else if (i < 110) {
          const double x = 1.0 + (double)(Rand() >> 12) / 4503599627370496.0;
          const double y = 1.0 + (double)(Rand() >> 12) / 4503599627370496.0;
          if (bytes == 4) {
            a = zt_F32Bits((float)x);
            b = zt_F32Bits((float)y);
            c = zt_F32Bits(-(float)((float)x * (float)y));
          } else {
            a = zt_F64Bits(x);
            b = zt_F64Bits(y);
            c = zt_F64Bits(-(x * y));
          }
        } else {
          a = bytes == 4 ? (uint32_t)Rand() : Rand();
          b = bytes == 4 ? (uint32_t)Rand() : Rand();
          c = bytes == 4 ? (uint32_t)Rand() : Rand();
        }
        zt_SetMxcsrRounding(rc);
        const uint64_t r = Fma(bytes, a, b, c);
        zt_SetMxcsrRounding(0);
        fprintf(out, "M %x %x %llx %llx %llx %llx\n", bytes, rc, (unsigned long long)a,
                (unsigned long long)b, (unsigned long long)c, (unsigned long long)r);
      }
  }
  return fclose(out) != 0;
}
