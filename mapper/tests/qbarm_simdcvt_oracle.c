// Runs every SSE/SSE2 conversion the front end lowers to pcvt on this (x86-64) CPU, under
// each MXCSR rounding mode, over edge and random operands, and writes one line per case:
//   name format dst-format compare-bytes rc src-lo src-hi dst-lo dst-hi res-lo res-hi
// (a line whose dst equals its src ran with one register as source and destination)
// format and dst-format are the pcvt format word and destination literal of the form; rc
// the MXCSR rounding control (0 nearest, 1 down, 2 up, 3 toward zero); src the 16-byte
// source (an MMX source in src-lo, an integer source in src-lo); dst the destination
// before the instruction; res the result, of which compare-bytes bytes count (a general
// register result is zero-extended into res-lo). The AArch64 test maps each case and
// compares bit for bit.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define ZT_ORACLE_SEED 0x2545f4914f6cdd1dull
#include "tests/support/zt_oracle.h"

typedef void (*Op)(const uint64_t* src, uint64_t* dst);

// insn src, dst between a load of the operands from s and d (load) and a store of dst to d.
#define VV(fn, insn, load, src, dst, store, dstReg, srcReg)                              \
  static void fn(const uint64_t* s, uint64_t* d) {                                      \
    __asm__ volatile(load insn " " src ", " dst "\n\t" store                             \
                     :                                                                  \
                     : "r"(s), "r"(d)                                                   \
                     : dstReg, srcReg, "memory");                                       \
  }
// Destination xmm0, source xmm1.
#define XX(fn, insn)                                                                       \
  VV(fn, insn, "movdqu (%0), %%xmm1\n\tmovdqu (%1), %%xmm0\n\t", "%%xmm1", "%%xmm0",       \
     "movdqu %%xmm0, (%1)", "xmm0", "xmm1")
// Destination xmm0, source mm1.
#define XM(fn, insn)                                                                       \
  VV(fn, insn, "movq (%0), %%mm1\n\tmovdqu (%1), %%xmm0\n\t", "%%mm1", "%%xmm0",           \
     "movdqu %%xmm0, (%1)\n\temms", "xmm0", "mm1")
// Destination mm0, source xmm1.
#define MX(fn, insn) \
  VV(fn, insn, "movdqu (%0), %%xmm1\n\t", "%%xmm1", "%%mm0", "movq %%mm0, (%1)\n\temms", "mm0", "xmm1")
// Destination xmm0, source a general register.
#define XG(fn, insn, mod)                                                               \
  static void fn(const uint64_t* s, uint64_t* d) {                                      \
    __asm__ volatile("movdqu (%1), %%xmm0\n\t" insn " %" mod "0, %%xmm0\n\tmovdqu %%xmm0, (%1)" \
                     :                                                                  \
                     : "r"(s[0]), "r"(d)                                                \
                     : "xmm0", "memory");                                               \
  }
// Destination a general register, source xmm1.
#define GX(fn, insn, mod)                                                               \
  static void fn(const uint64_t* s, uint64_t* d) {                                      \
    uint64_t r = 0;                                                                     \
    __asm__ volatile("movdqu (%1), %%xmm1\n\t" insn " %%xmm1, %" mod "0"                \
                     : "+r"(r)                                                          \
                     : "r"(s)                                                           \
                     : "xmm1", "memory");                                               \
    d[0] = r;                                                                           \
    d[1] = 0;                                                                           \
  }

XX(Cvtdq2ps, "cvtdq2ps") XX(Cvtdq2pd, "cvtdq2pd") XX(Cvtps2pd, "cvtps2pd")
XX(Cvtpd2ps, "cvtpd2ps") XX(Cvtps2dq, "cvtps2dq") XX(Cvttps2dq, "cvttps2dq")
XX(Cvtpd2dq, "cvtpd2dq") XX(Cvttpd2dq, "cvttpd2dq")
XM(Cvtpi2ps, "cvtpi2ps") XM(Cvtpi2pd, "cvtpi2pd")
MX(Cvtpd2pi, "cvtpd2pi") MX(Cvttpd2pi, "cvttpd2pi") MX(Cvtps2pi, "cvtps2pi")
MX(Cvttps2pi, "cvttps2pi")
XX(Cvtss2sd, "cvtss2sd") XX(Cvtsd2ss, "cvtsd2ss")
XG(Cvtsi2ss32, "cvtsi2ssl", "k") XG(Cvtsi2ss64, "cvtsi2ssq", "q")
XG(Cvtsi2sd32, "cvtsi2sdl", "k") XG(Cvtsi2sd64, "cvtsi2sdq", "q")
GX(Cvtss2si32, "cvtss2si", "k") GX(Cvtss2si64, "cvtss2si", "q")
GX(Cvttss2si32, "cvttss2si", "k") GX(Cvttss2si64, "cvttss2si", "q")
GX(Cvtsd2si32, "cvtsd2si", "k") GX(Cvtsd2si64, "cvtsd2si", "q")
GX(Cvttsd2si32, "cvttsd2si", "k") GX(Cvttsd2si64, "cvttsd2si", "q")

// What a source lane holds: its kind picks the edge pool and the random generator.
enum Kind { F32, F64, I32, I64 };

struct Form {
  const char* name;
  Op op;
  unsigned format, dstFormat, compareBytes;
  enum Kind kind;
  int lanes;     // source lanes the instruction reads
  int xmmToXmm;  // source and destination both XMM registers
};

static const struct Form kForms[] = {
    {"cvtdq2ps", Cvtdq2ps, 0x2014, 0x444, 16, I32, 4, 1},
    {"cvtdq2pd", Cvtdq2pd, 0x2014, 0x464, 16, I32, 2, 1},
    {"cvtps2pd", Cvtps2pd, 0x2054, 0x464, 16, F32, 2, 1},
    {"cvtpd2ps", Cvtpd2ps, 0x205c, 0x444, 16, F64, 2, 1},
    {"cvtps2dq", Cvtps2dq, 0x6054, 0x44, 16, F32, 4, 1},
    {"cvttps2dq", Cvttps2dq, 0xe054, 0x44, 16, F32, 4, 1},
    {"cvtpd2dq", Cvtpd2dq, 0x605c, 0x44, 16, F64, 2, 1},
    {"cvttpd2dq", Cvttpd2dq, 0xe05c, 0x44, 16, F64, 2, 1},
    {"cvtpi2ps", Cvtpi2ps, 0x2013, 0x444, 16, I32, 2, 0},
    {"cvtpi2pd", Cvtpi2pd, 0x2013, 0x464, 16, I32, 2, 0},
    {"cvtpd2pi", Cvtpd2pi, 0x605c, 0x43, 8, F64, 2, 0},
    {"cvttpd2pi", Cvttpd2pi, 0xe05c, 0x43, 8, F64, 2, 0},
    {"cvtps2pi", Cvtps2pi, 0x6054, 0x43, 8, F32, 2, 0},
    {"cvttps2pi", Cvttps2pi, 0xe054, 0x43, 8, F32, 2, 0},
    {"cvtss2sd", Cvtss2sd, 0x20d4, 0x464, 16, F32, 1, 1},
    {"cvtsd2ss", Cvtsd2ss, 0x20dc, 0x444, 16, F64, 1, 1},
    {"cvtsi2ss32", Cvtsi2ss32, 0x2094, 0x444, 16, I32, 1, 0},
    {"cvtsi2ss64", Cvtsi2ss64, 0x209c, 0x444, 16, I64, 1, 0},
    {"cvtsi2sd32", Cvtsi2sd32, 0x2094, 0x464, 16, I32, 1, 0},
    {"cvtsi2sd64", Cvtsi2sd64, 0x209c, 0x464, 16, I64, 1, 0},
    {"cvtss2si32", Cvtss2si32, 0x60d4, 0x44, 4, F32, 1, 0},
    {"cvtss2si64", Cvtss2si64, 0x60d4, 0x64, 8, F32, 1, 0},
    {"cvttss2si32", Cvttss2si32, 0xe0d4, 0x44, 4, F32, 1, 0},
    {"cvttss2si64", Cvttss2si64, 0xe0d4, 0x64, 8, F32, 1, 0},
    {"cvtsd2si32", Cvtsd2si32, 0x60dc, 0x44, 4, F64, 1, 0},
    {"cvtsd2si64", Cvtsd2si64, 0x60dc, 0x64, 8, F64, 1, 0},
    {"cvttsd2si32", Cvttsd2si32, 0xe0dc, 0x44, 4, F64, 1, 0},
    {"cvttsd2si64", Cvttsd2si64, 0xe0dc, 0x64, 8, F64, 1, 0},
};

static const uint32_t kF32Edges[] = {
    0x00000000, 0x80000000, 0x7f800000, 0xff800000,  // zeros, infinities
    0x7fc00000, 0xffc12345, 0x7f800001, 0xffa00000,  // quiet, signalling NaNs
    0x00000001, 0x807fffff, 0x00800000, 0x7f7fffff, 0xff7fffff,  // denormals, limits
    0x3f000000, 0x3fc00000, 0x40200000, 0xbf000000, 0xbfc00000, 0xc0200000,  // halfway
    0x3fd9999a, 0xbfd9999a, 0x3f800000, 0x4b000001, 0x4affffff, 0xcaffffff,
    0x4f000000, 0xcf000000, 0x4effffff, 0xceffffff, 0xcf000001, 0x4f000001,  // 2^31 edges
    0x5f000000, 0xdf000000, 0x5effffff, 0xdeffffff, 0xdf000001, 0x7effffff,  // 2^63 edges
};

static const double kF64Edges[] = {
    0.0, -0.0, 1.0 / 0.0, -1.0 / 0.0,
    0x1p-1074, -0x0.fffffffffffffp-1022, 0x1p-1022, 1.7976931348623157e308, -1.7976931348623157e308,
    0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 1.7, -1.7,
    2147483647.4, 2147483647.5, 2147483647.6, 2147483648.0, 2147483646.5, 2147483648.5,
    -2147483648.0, -2147483648.4, -2147483648.5, -2147483648.6, -2147483649.0, -2147483647.5,
    4294967295.0, 3.5e9, -3.5e9,
    0x1p63, -0x1p63, 0x1.fffffffffffffp62, -0x1.fffffffffffffp62, 0x1.0000000000001p63,
    -0x1.0000000000001p63, 0x1.0000000000001p64,
    0x1.000001p0, 0x1.000003p0, -0x1.000001p0, 0x1.0000010000001p0,  // single halfway cases
    1e39, -1e39, 0x1.fffffefffffffp127, 0x1.ffffffp127,               // single overflow
    1e-40, -1e-40, 0x1p-149, 0x1p-150, 0x1.0000000000001p-150, 1e-50,  // single underflow
};
static const uint64_t kF64NaNs[] = {0x7ff8000000000000ull, 0xfff8000000000001ull,
                                    0x7ff0000000000001ull, 0x7ff4000000000000ull,
                                    0xfff0000012345678ull, 0x7ffc00000000abcdull};
static const uint32_t kI32Edges[] = {0,          1,          0xffffffff, 0x80000000, 0x7fffffff,
                                     16777217,   0xfeffffff, 16777219,   0x7fffff80, 0x7fffffc0,
                                     0x80000001, 123456789,  0x01000003, 0xfffffffe};
static const uint64_t kI64Edges[] = {
    0, 1, ~0ull, 0x8000000000000000ull, 0x7fffffffffffffffull, (1ull << 53) + 1,
    -((1ull << 53) + 1), 0x7ffffffffffffdffull, 0x100000001ull, 0x20000001ull,
    0x00ffffff80000001ull, 0x8000000000000001ull, 0x7fffff8000000000ull, 0x7fffffc000000000ull,
    (1ull << 24) + 1, 0xfffffffffeffffffull};

// Pool entry i (edges first, then random values), as lane bits.
static uint64_t Edge(enum Kind k, unsigned i, int* more) {
  *more = 1;
  switch (k) {
    case F32:
      if (i < COUNT(kF32Edges)) return kF32Edges[i];
      break;
    case F64:
      if (i < COUNT(kF64Edges)) return zt_F64Bits(kF64Edges[i]);
      i -= COUNT(kF64Edges);
      if (i < COUNT(kF64NaNs)) return kF64NaNs[i];
      break;
    case I32:
      if (i < COUNT(kI32Edges)) return kI32Edges[i];
      break;
    case I64:
      if (i < COUNT(kI64Edges)) return kI64Edges[i];
      break;
  }
  *more = 0;
  return 0;
}

// A random lane: raw bit patterns, values with a fraction in the integer range and near
// its limits, and small integers.
static uint64_t RandomLane(enum Kind k) {
  const uint64_t r = Rand();
  const int pick = (int)(Rand() % 4);
  double v;
  switch (k) {
    case F32:
      if (pick == 0) return (uint32_t)r;
      v = pick == 1 ? (double)(int64_t)(r % 0x200000000ull) - 0x100000000ll + (r >> 40) / 16777216.0
          : pick == 2 ? (double)(int64_t)(r >> 1) / (double)(1ull << (r & 62))
                      : ((int64_t)(r % 2001) - 1000) / 4.0;
      return zt_F32Bits((float)v);
    case F64:
      if (pick == 0) return r;
      v = pick == 1 ? (double)(int64_t)(r % 0x200000000ull) - 0x100000000ll + (r >> 40) / 16777216.0
          : pick == 2 ? (double)(int64_t)r / (double)(1ull << (r & 63))
                      : ((int64_t)(r % 2001) - 1000) / 4.0;
      return zt_F64Bits(v);
    case I32:
      return pick == 0 ? (uint32_t)r : pick == 1 ? (uint32_t)(int32_t)(r % 2001 - 1000) : (uint32_t)(r >> (r & 31));
    case I64:
      return pick == 0 ? r : pick == 1 ? (uint64_t)(int64_t)(r % 2001 - 1000) : r >> (r & 63);
  }
  return 0;
}

static unsigned LaneBytes(enum Kind k) { return k == F32 || k == I32 ? 4 : 8; }

static void PutLane(uint64_t* v, enum Kind k, int lane, uint64_t bits) {
  if (LaneBytes(k) == 8) {
    v[lane] = bits;
  } else {
    const int shift = 32 * (lane & 1);
    v[lane / 2] = (v[lane / 2] & ~(0xffffffffull << shift)) | (bits & 0xffffffffull) << shift;
  }
}

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 1);
  FILE* out = zt_OracleCreate(argv[1]);
  unsigned saved;
  __asm__ volatile("stmxcsr %0" : "=m"(saved));
  for (unsigned f = 0; f < COUNT(kForms); ++f) {
    const struct Form* form = &kForms[f];
    for (unsigned rc = 0; rc < 4; ++rc) {
      // Every edge value in every source lane once (a sliding window over the pool), then
      // random lanes.
      unsigned next = 0;
      int edges = 1;
      for (int n = 0; edges || n < 64; ++n) {
        uint64_t src[2] = {Rand(), Rand()}, dst[2] = {Rand(), Rand()};
        if (edges) {
          for (int l = 0; l < form->lanes; ++l) {
            int more;
            const uint64_t e = Edge(form->kind, next + (unsigned)l, &more);
            PutLane(src, form->kind, l, more ? e : RandomLane(form->kind));
          }
          int more;
          Edge(form->kind, ++next, &more);
          edges = more;
        } else {
          for (int l = 0; l < form->lanes; ++l) PutLane(src, form->kind, l, RandomLane(form->kind));
        }
        // An integer source from a general register is the whole register.
        if (form->lanes == 1 && form->kind == I32 && (form->format & 0x80)) src[0] &= 0xffffffffull;
        // Every fourth case again with the source register as the destination (dst = src),
        // for the forms whose source and destination are both XMM registers.
        const int aliasToo = form->xmmToXmm && n % 4 == 0;
        for (int alias = 0; alias <= aliasToo; ++alias) {
          if (alias) {
            dst[0] = src[0];
            dst[1] = src[1];
          }
          uint64_t res[2] = {dst[0], dst[1]};
          zt_SetMxcsrRounding(rc);
          form->op(src, res);
          __asm__ volatile("ldmxcsr %0" : : "m"(saved));
          fprintf(out, "%s %x %x %u %u %llx %llx %llx %llx %llx %llx\n", form->name, form->format,
                  form->dstFormat, form->compareBytes, rc, (unsigned long long)src[0],
                  (unsigned long long)src[1], (unsigned long long)dst[0],
                  (unsigned long long)dst[1], (unsigned long long)res[0],
                  (unsigned long long)res[1]);
        }
      }
    }
  }
  return fclose(out) == 0 ? 0 : 1;
}
