// fxam right after a push, in one block with what set the stack up: under each precision
// control, after fninit, fldcw, fnsave/frstor and fldenv in the same block, for loads of
// every kind (constant, m32, m64, m80, integer, BCD) and values of every class. Prints
// C3 C2 C1 C0, TOP and the value the stack holds.
#include <stdio.h>
#include <string.h>

static const double kValues[] = {1.5, -0.0, 1e-310, -1.0 / 0.0, 0.0 / 0.0, 3.0};

struct Result {
  unsigned short sw;
  double st0;
};

// The x87 part of every case: rdi the operand, rsi the control word, rdx the result; the
// case's own instructions come between the set-up and fxam.
#define CASE(name, insns)                                                                \
  __asm__(".text\n" #name ":\n fninit\n fldcw (%rsi)\n" insns "\n fxam\n fnstsw (%rdx)\n" \
          " fstpl 8(%rdx)\n ret\n");                                                      \
  extern void name##_fn(void) __asm__(#name);
CASE(fx_fld1, "fld1")
CASE(fx_fldz, "fldz")
CASE(fx_flds, "flds (%rdi)")
CASE(fx_fldl, "fldl (%rdi)")
CASE(fx_fldt, "fldt (%rdi)")
CASE(fx_fildl, "fildl (%rdi)")
CASE(fx_fbld, "fbld (%rdi)")
CASE(fx_fldl_twice, "fldl (%rdi)\n fld %st(0)")
CASE(fx_finit_fldl, "fld1\n fld1\n fninit\n fldcw (%rsi)\n fldl (%rdi)")
CASE(fx_fldcw_fldl, "fld1\n fldcw (%rsi)\n fldl (%rdi)")
CASE(fx_save_fldl, "fld1\n sub $128, %rsp\n fnsave (%rsp)\n frstor (%rsp)\n add $128, %rsp\n fldl (%rdi)")
CASE(fx_env_fldl, "fld1\n sub $32, %rsp\n fnstenv (%rsp)\n fldenv (%rsp)\n add $32, %rsp\n fldl (%rdi)")
CASE(fx_pop_fldl, "fld1\n fld1\n fstp %st(0)\n fldl (%rdi)")

static const struct {
  const char* name;
  void (*fn)(void);
  int kind;  // 0 a constant, 1 float, 2 double, 3 extended, 4 int, 5 BCD
} kCases[] = {
    {"fld1", fx_fld1_fn, 0},          {"fldz", fx_fldz_fn, 0},
    {"fld m32", fx_flds_fn, 1},       {"fld m64", fx_fldl_fn, 2},
    {"fld m80", fx_fldt_fn, 3},       {"fild m32", fx_fildl_fn, 4},
    {"fbld", fx_fbld_fn, 5},          {"fld m64, fld st0", fx_fldl_twice_fn, 2},
    {"fninit, fld m64", fx_finit_fldl_fn, 2}, {"fldcw, fld m64", fx_fldcw_fldl_fn, 2},
    {"frstor, fld m64", fx_save_fldl_fn, 2},  {"fldenv, fld m64", fx_env_fldl_fn, 2},
    {"fstp, fld m64", fx_pop_fldl_fn, 2},
};

static void operand(int kind, double v, unsigned char* out) {
  memset(out, 0, 16);
  if (kind == 1) {
    const float f = (float)v;
    memcpy(out, &f, 4);
  } else if (kind == 2) {
    memcpy(out, &v, 8);
  } else if (kind == 3) {
    const long double e = v;
    memcpy(out, &e, 10);
  } else if (kind == 4) {
    const int i = v == v && v > -1e9 && v < 1e9 ? (int)v : 7;
    memcpy(out, &i, 4);
  } else if (kind == 5) {
    out[0] = 0x25;  // 25, and the sign byte from the value
    out[9] = v < 0 ? 0x80 : 0;
  }
}

int main(void) {
  static const unsigned short kControls[] = {0x037f, 0x027f, 0x007f};
  for (unsigned c = 0; c < sizeof kControls / sizeof kControls[0]; ++c)
    for (unsigned k = 0; k < sizeof kCases / sizeof kCases[0]; ++k) {
      const unsigned values = kCases[k].kind == 0 ? 1 : sizeof kValues / sizeof kValues[0];
      for (unsigned v = 0; v < values; ++v) {
        unsigned char op[16] __attribute__((aligned(16)));
        operand(kCases[k].kind, kValues[v], op);
        struct Result r = {0, 0};
        void* at = op;
        __asm__ volatile("call *%2"
                         : "+D"(at), "=m"(r)
                         : "r"(kCases[k].fn), "S"(&kControls[c]), "d"(&r), "m"(op)
                         : "rax", "rcx", "memory", "cc");
        const unsigned sw = r.sw;
        printf("cw %04x %-16s %-8g: C3 %u C2 %u C1 %u C0 %u top %u st0 %g\n", kControls[c],
               kCases[k].name, kValues[v], sw >> 14 & 1, sw >> 10 & 1, sw >> 9 & 1, sw >> 8 & 1,
               sw >> 11 & 7, r.st0);
      }
    }
  return 0;
}
