// The exception flags x86 sets, no more and no less: MXCSR after roundss/roundsd (every
// rounding selector, with and without the precision-suppress bit) of the smallest
// subnormal, of 2.5 and of an integer; after comiss/ucomiss/comisd/ucomisd and the minimum
// and maximum forms with quiet and signalling NaNs and ordinary operands; after additions that underflow with and without
// flush-to-zero. The x87 status word's exception bits after fst/fstp narrow ST(0) to a
// float or store a double. Flags are cleared before every case; the compares leave
// subnormal operands out (the denormal flag of SSE inputs is not followed). Conversions to
// integers, scalar and packed: invalid and precision.
#include <stdio.h>
#include <string.h>

#include "mxcsr.h"

#define ROUND(insn, type, imm)                                                        \
  static unsigned insn##_##imm(type x, type* out) {                                   \
    set_mxcsr(0x1f80);                                                                \
    __asm__ volatile(#insn " $" #imm ", %1, %0" : "=x"(*out) : "x"(x));               \
    return mxcsr() & 0x3f;                                                            \
  }
#define ROUNDS(insn, type) \
  ROUND(insn, type, 0) ROUND(insn, type, 1) ROUND(insn, type, 2) ROUND(insn, type, 3) \
  ROUND(insn, type, 4) ROUND(insn, type, 8) ROUND(insn, type, 9) ROUND(insn, type, 10) \
  ROUND(insn, type, 11) ROUND(insn, type, 12)
ROUNDS(roundss, float)
ROUNDS(roundsd, double)

static void rounds(void) {
  static const unsigned kImm[] = {0, 1, 2, 3, 4, 8, 9, 10, 11, 12};
  static unsigned (*const kSs[])(float, float*) = {roundss_0, roundss_1, roundss_2, roundss_3,
                                                   roundss_4, roundss_8, roundss_9, roundss_10,
                                                   roundss_11, roundss_12};
  static unsigned (*const kSd[])(double, double*) = {roundsd_0, roundsd_1, roundsd_2, roundsd_3,
                                                     roundsd_4, roundsd_8, roundsd_9, roundsd_10,
                                                     roundsd_11, roundsd_12};
  const float xs[] = {f32(1), f32(0x80000001), 2.5f, 3.0f, f32(0x7fa00000)};
  const double xd[] = {f64(1), f64(0x8000000000000001ul), 2.5, 3.0, f64(0x7ff4000000000000ul)};
  for (unsigned k = 0; k < sizeof kImm / sizeof kImm[0]; ++k) {
    printf("round imm %2u flags:", kImm[k]);
    for (unsigned i = 0; i < 5; ++i) {
      float rf;
      double rd;
      const unsigned a = kSs[k](xs[i], &rf), b = kSd[k](xd[i], &rd);
      unsigned rfb, rdb[2];
      memcpy(&rfb, &rf, 4);
      memcpy(rdb, &rd, 8);
      printf(" ss %02x %08x sd %02x %08x%08x |", a, rfb, b, rdb[1], rdb[0]);
    }
    printf("\n");
  }
}

#define COMPARE(insn, type)                                                          \
  static unsigned insn##_flags(type a, type b, unsigned* eflags) {                   \
    unsigned long f;                                                                 \
    set_mxcsr(0x1f80);                                                               \
    __asm__ volatile(#insn " %2, %1\n pushf\n pop %0" : "=r"(f) : "x"(a), "x"(b) : "cc"); \
    *eflags = (unsigned)f & 0x8d5;                                                   \
    return mxcsr() & 0x3f;                                                           \
  }
COMPARE(comiss, float)
COMPARE(ucomiss, float)
COMPARE(comisd, double)
COMPARE(ucomisd, double)

static void compares(void) {
  const float fs[] = {1.0f, 2.0f, f32(0x7fc00000), f32(0x7fa00000)};
  const double ds[] = {1.0, 2.0, f64(0x7ff8000000000000ul), f64(0x7ff4000000000000ul)};
  static const char* const kNames[] = {"1", "2", "qnan", "snan"};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      unsigned e1, e2, e3, e4;
      const unsigned a = comiss_flags(fs[i], fs[j], &e1), b = ucomiss_flags(fs[i], fs[j], &e2);
      const unsigned c = comisd_flags(ds[i], ds[j], &e3), d = ucomisd_flags(ds[i], ds[j], &e4);
      printf("compare %-9s %-9s comiss %02x/%03x ucomiss %02x/%03x comisd %02x/%03x ucomisd %02x/%03x\n",
             kNames[i], kNames[j], a, e1, b, e2, c, e3, d, e4);
    }
}

// minss/maxss/minsd/maxsd and the packed forms: any NaN operand raises invalid, a quiet one
// too, and the second operand is the result.
#define MINMAX(insn, type)                                                        \
  static unsigned insn##_flags(type a, type b, type* r) {                         \
    set_mxcsr(0x1f80);                                                            \
    __asm__ volatile(#insn " %2, %0" : "=x"(*r) : "0"(a), "x"(b));                \
    return mxcsr() & 0x3f;                                                        \
  }
MINMAX(minss, float)
MINMAX(maxss, float)
MINMAX(minps, float)
MINMAX(minsd, double)
MINMAX(maxsd, double)
MINMAX(maxpd, double)

static void minmax(void) {
  const float fs[] = {1.0f, 2.0f, f32(0x7fc00000), f32(0x7fa00000), -0.0f};
  const double ds[] = {1.0, 2.0, f64(0x7ff8000000000000ul), f64(0x7ff4000000000000ul), -0.0};
  static const char* const kNames[] = {"1", "2", "qnan", "snan", "-0"};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) {
      float r[3];
      double q[3];
      const unsigned a = minss_flags(fs[i], fs[j], &r[0]), b = maxss_flags(fs[i], fs[j], &r[1]);
      const unsigned c = minps_flags(fs[i], fs[j], &r[2]), d = minsd_flags(ds[i], ds[j], &q[0]);
      const unsigned e = maxsd_flags(ds[i], ds[j], &q[1]), g = maxpd_flags(ds[i], ds[j], &q[2]);
      unsigned rb[3];
      unsigned long qb[3];
      memcpy(rb, r, sizeof rb);
      memcpy(qb, q, sizeof qb);
      printf("minmax %-4s %-4s minss %02x %08x maxss %02x %08x minps %02x %08x minsd %02x %016lx maxsd %02x %016lx"
             " maxpd %02x %016lx\n", kNames[i], kNames[j], a, rb[0], b, rb[1], c, rb[2], d, qb[0], e, qb[1], g,
             qb[2]);
    }
}

// Conversions to integers: beyond the range, NaN and infinity give the indefinite integer
// and invalid, an inexact value in range precision, on every route; the packed forms the
// same per element (one element of the pair in range, the other the row's value).
#define TOINT(name, insn, type, itype)                                            \
  static unsigned name(type a, itype* r) {                                        \
    set_mxcsr(0x1f80);                                                            \
    __asm__ volatile(insn " %1, %0" : "=r"(*r) : "x"(a));                         \
    return mxcsr() & 0x3f;                                                        \
  }
TOINT(cvtss2si32, "cvtss2si", float, int)
TOINT(cvttss2si32, "cvttss2si", float, int)
TOINT(cvtss2si64, "cvtss2si", float, long)
TOINT(cvtsd2si32, "cvtsd2si", double, int)
TOINT(cvttsd2si32, "cvttsd2si", double, int)
TOINT(cvttsd2si64, "cvttsd2si", double, long)

// The packed conversions of {x, 1.0} (and for cvtps2dq {x, 1, 1, 1}): flags and the low
// 64 bits of the result.
#define TOINTP(name, insn, type)                                                  \
  static unsigned name(type a, unsigned long* r) {                                \
    type v[4] __attribute__((aligned(16))) = {a, 1, 1, 1};                        \
    set_mxcsr(0x1f80);                                                            \
    __asm__ volatile(insn " %1, %%xmm0\n\tmovq %%xmm0, %0" : "=r"(*r) : "m"(v) : "xmm0"); \
    return mxcsr() & 0x3f;                                                        \
  }
TOINTP(cvtpd2dq, "cvtpd2dq", double)
TOINTP(cvttpd2dq, "cvttpd2dq", double)
TOINTP(cvtps2dq, "cvtps2dq", float)
TOINTP(cvttps2dq, "cvttps2dq", float)

static void conversions(void) {
  const double xs[] = {1.5, -2.5, 2147483647.0, 2147483647.4, 2147483647.5, 2147483648.0, -2147483648.0,
                       -2147483648.5, -2147483649.0, 1e10, 9223372036854775808.0, -9223372036854775808.0,
                       f64(0x7ff8000000000000ul), f64(0x7ff0000000000000ul)};
  for (unsigned i = 0; i < sizeof xs / sizeof xs[0]; ++i) {
    const float f = (float)xs[i];
    int a, b, d, e;
    long c, g;
    const unsigned fa = cvtss2si32(f, &a), fb = cvttss2si32(f, &b), fc = cvtss2si64(f, &c);
    const unsigned fd = cvtsd2si32(xs[i], &d), fe = cvttsd2si32(xs[i], &e), fg = cvttsd2si64(xs[i], &g);
    printf("to integer %-22a cvtss2si %02x %08x cvttss2si %02x %08x cvtss2si64 %02x %016lx cvtsd2si %02x %08x"
           " cvttsd2si %02x %08x cvttsd2si64 %02x %016lx\n", xs[i], fa, (unsigned)a, fb, (unsigned)b, fc,
           (unsigned long)c, fd, (unsigned)d, fe, (unsigned)e, fg, (unsigned long)g);
    unsigned long p[4];
    const unsigned pa = cvtpd2dq(xs[i], &p[0]), pb = cvttpd2dq(xs[i], &p[1]);
    const unsigned pc = cvtps2dq(f, &p[2]), pd = cvttps2dq(f, &p[3]);
    printf("  packed cvtpd2dq %02x %016lx cvttpd2dq %02x %016lx cvtps2dq %02x %016lx cvttps2dq %02x %016lx\n",
           pa, p[0], pb, p[1], pc, p[2], pd, p[3]);
  }
}

static void adds(void) {
  // 1.5 x smallest normal minus the smallest normal: an exact subnormal; a product that
  // underflows inexactly.
  const float fa = f32(0x00c00000), fb = f32(0x80800000), fm = f32(0x00800001);
  const double da = f64(0x0018000000000000ul), db = f64(0x8010000000000000ul);
  // Flush-to-zero off, on, and on together with DAZ (the host cannot honour DAZ alone).
  for (unsigned m = 0; m < 4; m += m == 0 ? 1 : 2) {
    const unsigned control = 0x1f80 | (m & 1 ? 0x8000 : 0) | (m & 2 ? 0x0040 : 0);  // FTZ, DAZ
    float r1, r3;
    double r2;
    set_mxcsr(control);
    __asm__ volatile("addss %2, %0" : "=x"(r1) : "0"(fa), "x"(fb));
    const unsigned a = mxcsr() & 0x3f;
    set_mxcsr(control);
    __asm__ volatile("addsd %2, %0" : "=x"(r2) : "0"(da), "x"(db));
    const unsigned b = mxcsr() & 0x3f;
    set_mxcsr(control);
    __asm__ volatile("mulss %2, %0" : "=x"(r3) : "0"(fm), "x"(0.75f));
    const unsigned c = mxcsr() & 0x3f;
    unsigned u1, u3;
    unsigned long u2;
    memcpy(&u1, &r1, 4);
    memcpy(&u2, &r2, 8);
    memcpy(&u3, &r3, 4);
    printf("underflow ftz %u daz %u: addss %02x %08x addsd %02x %016lx mulss %02x %08x\n", m & 1,
           m >> 1, a, u1, b, u2, c, u3);
  }
  set_mxcsr(0x1f80);
}

// fld the double, clear the flags, then fstp it as a float or keep it as a double; the
// exception bits of the status word after the store.
static unsigned x87_store32(double x, float* out) {
  unsigned short sw;
  __asm__ volatile("fninit\n fldl %2\n fnclex\n fstps %0\n fnstsw %1" : "=m"(*out), "=m"(sw) : "m"(x));
  return sw & 0x3f;
}
static unsigned x87_store64_from_int(long v, double* out) {
  unsigned short sw;
  __asm__ volatile("fninit\n fildll %2\n fnclex\n fstpl %0\n fnstsw %1" : "=m"(*out), "=m"(sw) : "m"(v));
  return sw & 0x3f;
}

static void x87(void) {
  const double xs[] = {1.5, 1.0 / 3.0, 1e-40, f64(1), 1e300, -1e-300, f64(0x7ff8000000000000ul), 0.0};
  for (unsigned i = 0; i < sizeof xs / sizeof xs[0]; ++i) {
    float f;
    const unsigned e = x87_store32(xs[i], &f);
    unsigned b;
    memcpy(&b, &f, 4);
    printf("fstp m32 of %-13a: status %02x, stored %08x\n", xs[i], e, b);
  }
  // Integers a double holds exactly: the register keeps doubles, so an integer load is
  // rounded when it is loaded, not when it is stored.
  const long vs[] = {3, -(1l << 53), 1l << 62};
  for (unsigned i = 0; i < sizeof vs / sizeof vs[0]; ++i) {
    double d;
    const unsigned e = x87_store64_from_int(vs[i], &d);
    printf("fstp m64 of %ld: status %02x\n", vs[i], e);
    (void)d;
  }
}

int main(void) {
  rounds();
  compares();
  minmax();
  conversions();
  adds();
  x87();
  return 0;
}
