// x87 loads, fxam and stores under every precision control and rounding mode: each case
// pushes one value (fld m32/m64/m80, fild m16/m32/m64, fbld, the constants) right after
// fninit and fldcw, in one block, examines it, then stores it as m32, m64 and m80 and ends
// with fbstp and an fxam of the empty stack. It prints C3 C2 C1 C0 after each fxam, TOP and
// the exception flags after each step, and the bytes stored.
//
// The registers hold doubles: a value that does not fit a double ("wide": BCD and 64-bit
// integers above 2^53, the constants other than 0 and 1, m80 values with more than 53
// significant bits) is rounded when it is pushed, not when it is stored. For those the m80
// and BCD stores and the precision flag are left out of the line; the class, sign, TOP and
// the other flags are printed as for any value, and so are the m32 and m64 stores, which
// come out the same, except after an m80 load, whose fraction is truncated to the double's
// rather than rounded by the rounding control (wide 2). Values a double
// cannot hold at all (extended subnormals, exponents beyond the double range) and encodings
// the doubles have no room for (unnormals, pseudo-NaNs) are not swept.
//
// Not followed yet, so not printed: the denormal flag of a load (DE after fld of a subnormal
// m32 or m64), C1 after a store (set when the store rounded up; C0, C2 and C3 are undefined
// there), and underflow of an m32 store that rounds up to the smallest normal float (the
// host detects tininess before rounding, x87 after, so that value is not swept). Neither is
// what needs a tag word, which the registers do not keep (stack overflow, fxam of a freed
// register): "libc_x87_sweep tags" prints those cases, for reading beside a native run; the
// test runs without it.
#include <stdio.h>
#include <string.h>

struct Out {
  unsigned short sw[6];  // after the push and fxam, fst m32, fst m64, fstp m80, fbstp, fxam
  unsigned char m32[4], m64[8], m80[10], bcd[10];
};

// rdi the operand, rsi the control word, rdx the Out. The final fxam sees an empty stack.
#define CASE(name, load)                                                                  \
  __asm__(".text\n" #name ":\n fninit\n fldcw (%rsi)\n " load "\n fxam\n fnstsw 0(%rdx)\n" \
          " fnclex\n fsts 12(%rdx)\n fnstsw 2(%rdx)\n fnclex\n fstl 16(%rdx)\n"           \
          " fnstsw 4(%rdx)\n fnclex\n fld %st(0)\n fstpt 24(%rdx)\n fnstsw 6(%rdx)\n"      \
          " fnclex\n fbstp 34(%rdx)\n fnstsw 8(%rdx)\n fxam\n fnstsw 10(%rdx)\n ret\n");   \
  extern void name##_fn(void) __asm__(#name);
CASE(sw_flds, "flds (%rdi)")
CASE(sw_fldl, "fldl (%rdi)")
CASE(sw_fldt, "fldt (%rdi)")
CASE(sw_filds, "filds (%rdi)")
CASE(sw_fildl, "fildl (%rdi)")
CASE(sw_fildll, "fildll (%rdi)")
CASE(sw_fbld, "fbld (%rdi)")
CASE(sw_fld1, "fld1")
CASE(sw_fldz, "fldz")
CASE(sw_fldpi, "fldpi")
CASE(sw_fldl2e, "fldl2e")
CASE(sw_fldl2t, "fldl2t")
CASE(sw_fldlg2, "fldlg2")
CASE(sw_fldln2, "fldln2")

enum Kind { kM32, kM64, kM80, kI16, kI32, kI64, kBcd, kConst };

struct Input {
  const char* name;
  unsigned long lo;     // the operand's first 8 bytes
  unsigned short hi;    // bytes 8 and 9 (m80 sign and exponent, BCD sign)
  int wide;  // 1 rounded when loaded, 2 truncated when loaded
};

static const struct Input kM32Inputs[] = {
    {"+0", 0, 0, 0},
    {"-0", 0x80000000, 0, 0},
    {"1.5", 0x3fc00000, 0, 0},
    {"1/3", 0x3eaaaaab, 0, 0},
    {"-2.5", 0xc0200000, 0, 0},
    {"min subnormal", 0x00000001, 0, 0},
    {"-max subnormal", 0x807fffff, 0, 0},
    {"min normal", 0x00800000, 0, 0},
    {"max", 0x7f7fffff, 0, 0},
    {"2^24+2", 0x4b800001, 0, 0},
    {"+inf", 0x7f800000, 0, 0},
    {"-inf", 0xff800000, 0, 0},
    {"qnan", 0x7fc00000, 0, 0},
    {"-qnan payload", 0xffc00001, 0, 0},
    {"snan", 0x7fa00000, 0, 0},
    {"-snan min", 0xff800001, 0, 0},
};

static const struct Input kM64Inputs[] = {
    {"+0", 0, 0, 0},
    {"-0", 0x8000000000000000ul, 0, 0},
    {"1.5", 0x3ff8000000000000ul, 0, 0},
    {"1/3", 0x3fd5555555555555ul, 0, 0},
    {"1+ulp", 0x3ff0000000000001ul, 0, 0},
    {"2.5", 0x4004000000000000ul, 0, 0},
    {"-2.5", 0xc004000000000000ul, 0, 0},
    {"0.5", 0x3fe0000000000000ul, 0, 0},
    {"-1e10", 0xc202a05f20000000ul, 0, 0},
    {"2^52+1", 0x4330000000000001ul, 0, 0},
    {"1e18", 0x43abc16d674ec800ul, 0, 0},
    {"2^63", 0x43e0000000000000ul, 0, 0},
    {"min subnormal", 0x0000000000000001ul, 0, 0},
    {"-max subnormal", 0x800ffffffffffffful, 0, 0},
    {"min normal", 0x0010000000000000ul, 0, 0},
    {"max", 0x7feffffffffffffful, 0, 0},
    {"-max", 0xffeffffffffffffful, 0, 0},
    {"near max", 0x7fe0000000000001ul, 0, 0},
    {"float max", 0x47efffffe0000000ul, 0, 0},
    {"above float max", 0x47efffffe0000001ul, 0, 0},
    {"float overflow", 0x47effffff0000000ul, 0, 0},
    {"2^-149", 0x36a0000000000000ul, 0, 0},
    {"2^-150", 0x3690000000000000ul, 0, 0},
    {"3*2^-151", 0x3688000000000000ul, 0, 0},
    {"+inf", 0x7ff0000000000000ul, 0, 0},
    {"-inf", 0xfff0000000000000ul, 0, 0},
    {"qnan", 0x7ff8000000000000ul, 0, 0},
    {"-qnan payload", 0xfff8000000000001ul, 0, 0},
    {"snan", 0x7ff4000000000000ul, 0, 0},
    {"snan min", 0x7ff0000000000001ul, 0, 0},
    {"-snan payload", 0xfff0000012345678ul, 0, 0},
};

static const struct Input kM80Inputs[] = {
    {"+0", 0, 0, 0},
    {"-0", 0, 0x8000, 0},
    {"1.5", 0xc000000000000000ul, 0x3fff, 0},
    {"-1/3 double", 0xaaaaaaaaaaaaa800ul, 0xbffd, 0},
    {"1+2^-60", 0x8000000000000010ul, 0x3fff, 2},
    {"1/3", 0xaaaaaaaaaaaaaaabul, 0x3ffd, 2},
    {"double max", 0xfffffffffffff800ul, 0x43fe, 0},
    {"double min normal", 0x8000000000000000ul, 0x3c01, 0},
    {"double min subnormal", 0x8000000000000000ul, 0x3bcd, 0},
    {"-double subnormal", 0xc000000000000000ul, 0xbbf0, 0},
    {"+inf", 0x8000000000000000ul, 0x7fff, 0},
    {"-inf", 0x8000000000000000ul, 0xffff, 0},
    {"qnan", 0xc000000000000000ul, 0x7fff, 0},
    {"indefinite", 0xc000000000000000ul, 0xffff, 0},
    {"snan", 0xa000000000000000ul, 0x7fff, 0},
    {"-qnan payload", 0xc000000000000800ul, 0xffff, 0},
};

static const struct Input kI16Inputs[] = {
    {"0", 0, 0, 0}, {"1", 1, 0, 0}, {"-1", 0xffff, 0, 0}, {"32767", 0x7fff, 0, 0}, {"-32768", 0x8000, 0, 0},
};

static const struct Input kI32Inputs[] = {
    {"0", 0, 0, 0},
    {"-1", 0xffffffff, 0, 0},
    {"2^24+1", 0x01000001, 0, 0},
    {"max", 0x7fffffff, 0, 0},
    {"min", 0x80000000, 0, 0},
};

static const struct Input kI64Inputs[] = {
    {"0", 0, 0, 0},
    {"-1", 0xfffffffffffffffful, 0, 0},
    {"123456789", 123456789, 0, 0},
    {"2^53", 1ul << 53, 0, 0},
    {"min", 0x8000000000000000ul, 0, 0},
    {"2^53+1", (1ul << 53) + 1, 0, 1},
    {"2^62+1", (1ul << 62) + 1, 0, 1},
    {"-(2^53+3)", -((1ul << 53) + 3), 0, 1},
    {"max", 0x7ffffffffffffffful, 0, 1},
    {"2^60+2^7+1", (1ul << 60) + (1ul << 7) + 1, 0, 1},
};

static const struct Input kBcdInputs[] = {
    {"0", 0, 0, 0},
    {"-0", 0, 0x8000, 0},
    {"25", 0x25, 0, 0},
    {"-1234567890", 0x1234567890ul, 0x8000, 0},
    {"2^53+1", 0x9007199254740993ul, 0, 1},
    {"999999999999999999", 0x9999999999999999ul, 0x0099, 1},
    {"-123456789012345678", 0x3456789012345678ul, 0x8012, 1},
};

static const struct {
  const char* name;
  void (*fn)(void);
  enum Kind kind;
  const struct Input* inputs;
  unsigned count;
} kCases[] = {
#define INPUTS(t) t, sizeof t / sizeof t[0]
    {"fld m32", sw_flds_fn, kM32, INPUTS(kM32Inputs)},
    {"fld m64", sw_fldl_fn, kM64, INPUTS(kM64Inputs)},
    {"fld m80", sw_fldt_fn, kM80, INPUTS(kM80Inputs)},
    {"fild m16", sw_filds_fn, kI16, INPUTS(kI16Inputs)},
    {"fild m32", sw_fildl_fn, kI32, INPUTS(kI32Inputs)},
    {"fild m64", sw_fildll_fn, kI64, INPUTS(kI64Inputs)},
    {"fbld", sw_fbld_fn, kBcd, INPUTS(kBcdInputs)},
    {"fld1", sw_fld1_fn, kConst, NULL, 0},
    {"fldz", sw_fldz_fn, kConst, NULL, 0},
    {"fldpi", sw_fldpi_fn, kConst, NULL, 1},
    {"fldl2e", sw_fldl2e_fn, kConst, NULL, 1},
    {"fldl2t", sw_fldl2t_fn, kConst, NULL, 1},
    {"fldlg2", sw_fldlg2_fn, kConst, NULL, 1},
    {"fldln2", sw_fldln2_fn, kConst, NULL, 1},
};

static void run(void (*fn)(void), const unsigned char* operand, unsigned short cw, struct Out* out) {
  memset(out, 0xee, sizeof *out);
  const void* at = operand;
  __asm__ volatile("call *%2"
                   : "+D"(at), "=m"(*out)
                   : "r"(fn), "S"(&cw), "d"(out), "m"(*(const unsigned char(*)[16])operand)
                   : "rax", "rcx", "memory", "cc");
}

enum { kCond = 1, kNoPrecision = 2, kNoDenormal = 4 };

// C3 C2 C1 C0 (with kCond), TOP and the exception flags IE DE ZE OE UE PE as letters (SF
// needs the tag word).
static void status(unsigned short sw, unsigned show) {
  static const char kFlags[] = "IDZOUP";
  char f[7];
  for (int i = 0; i < 6; ++i) {
    const int hidden = (i == 5 && (show & kNoPrecision)) || (i == 1 && (show & kNoDenormal));
    f[i] = sw >> i & 1 && !hidden ? kFlags[i] : '.';
  }
  f[6] = 0;
  if (show & kCond) printf(" %u%u%u%u", sw >> 14 & 1, sw >> 10 & 1, sw >> 9 & 1, sw >> 8 & 1);
  printf(" %u/%s", sw >> 11 & 7, f);
}

static void bytes(const unsigned char* p, unsigned n) {
  printf(" ");
  for (unsigned i = n; i-- > 0;) printf("%02x", p[i]);
}

static void sweep(void) {
  for (unsigned pc = 0; pc < 4; ++pc) {
    if (pc == 1) continue;  // reserved
    for (unsigned rc = 0; rc < 4; ++rc) {
      const unsigned short cw = (unsigned short)(0x007f | pc << 8 | rc << 10);
      printf("control word %04x (precision %s, rounding %s)\n", cw, pc == 0 ? "24" : pc == 2 ? "53" : "64",
             (const char* const[]){"nearest", "down", "up", "zero"}[rc]);
      for (unsigned k = 0; k < sizeof kCases / sizeof kCases[0]; ++k) {
        const unsigned n = kCases[k].kind == kConst ? 1 : kCases[k].count;
        for (unsigned v = 0; v < n; ++v) {
          unsigned char op[16] __attribute__((aligned(16))) = {0};
          const char* name = "";
          int wide = kCases[k].kind == kConst ? (int)kCases[k].count : 0;
          if (kCases[k].inputs != NULL) {
            const struct Input* in = &kCases[k].inputs[v];
            memcpy(op, &in->lo, 8);
            memcpy(op + 8, &in->hi, 2);
            name = in->name;
            wide = in->wide;
          }
          struct Out o;
          run(kCases[k].fn, op, cw, &o);
          const unsigned p = wide ? kNoPrecision : 0;
          printf("  %-8s %-20s", kCases[k].name, name);
          status(o.sw[0], kCond | kNoDenormal | p);
          if (wide == 2) {
            printf(" | m32, m64 (truncated when loaded)");
          } else {
            printf(" | m32");
            status(o.sw[1], p);
            bytes(o.m32, 4);
            printf(" | m64");
            status(o.sw[2], p);
            bytes(o.m64, 8);
          }
          if (wide) {
            printf(" | m80, bcd (wide)");
          } else {
            printf(" | m80");
            status(o.sw[3], 0);
            bytes(o.m80, 10);
            printf(" | bcd");
            status(o.sw[4], 0);
            bytes(o.bcd, 10);
          }
          printf(" | empty");
          status(o.sw[5] & ~(wide ? 0x3f : 0), kCond);
          printf("\n");
        }
      }
    }
  }
}

// ---- What needs a tag word: printed only with the argument "tags" ----------------------

struct Env {
  unsigned short cw, pad0, sw, pad1, tag, pad2;
  unsigned rest[4];
};

// Nine pushes: the ninth overflows the stack (IE and C1, the indefinite in ST(0)).
__asm__(".text\nsw_overflow:\n fninit\n fld1\n fld1\n fld1\n fld1\n fld1\n fld1\n fld1\n fld1\n"
        " fnstenv 0(%rdx)\n fldl (%rdi)\n fxam\n fnstenv 28(%rdx)\n fstpl 56(%rdx)\n fninit\n ret\n");
// fxam of an empty register, and of a register ffree marked empty.
__asm__(".text\nsw_empty:\n fninit\n fldl (%rdi)\n fld1\n fstp %st(0)\n fdecstp\n fxam\n"
        " fnstenv 0(%rdx)\n fincstp\n ffree %st(0)\n fxam\n fnstenv 28(%rdx)\n fstpl 56(%rdx)\n"
        " fninit\n ret\n");
extern void sw_overflow_fn(void) __asm__("sw_overflow");
extern void sw_empty_fn(void) __asm__("sw_empty");

static void tags(void) {
  static const struct {
    const char* name;
    void (*fn)(void);
  } kTagCases[] = {{"8 pushes, then fld m64", sw_overflow_fn}, {"fstp, fdecstp; ffree", sw_empty_fn}};
  for (unsigned k = 0; k < 2; ++k) {
    unsigned char out[64];
    const double x = 2.5;
    memset(out, 0xee, sizeof out);
    __asm__ volatile("call *%1" : "=m"(out) : "r"(kTagCases[k].fn), "D"(&x), "d"(out), "m"(x)
                     : "rax", "rcx", "rsi", "memory", "cc");
    struct Env a, b;
    memcpy(&a, out, 28);
    memcpy(&b, out + 28, 28);
    printf("%-26s before:", kTagCases[k].name);
    status(a.sw, kCond);
    printf(" tags %04x SF %u  after:", a.tag, a.sw >> 6 & 1);
    status(b.sw, kCond);
    printf(" tags %04x SF %u  st0", b.tag, b.sw >> 6 & 1);
    bytes(out + 56, 8);
    printf("\n");
  }
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "tags") == 0)
    tags();
  else
    sweep();
  return 0;
}
