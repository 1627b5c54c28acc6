// The x87 control behaviour of this machine's CPU, for msem_x87_test: how FXAM classifies
// and FCOM orders double values, what rounding each control word gives double-precision
// division and square root, and which status-word exception bits an operation raises.
//
// The x87 registers run with precision control 53 bits throughout, as the runtime's
// registers are doubles. Lines:
//   fxam BITS FSW         FXAM of the double BITS, one value pushed; FSW & 0x4700
//   fcom A B FSW          FCOM of ST(0) = A with B; FSW & 0x4500
//   round FCW OP A B R    A / B (OP 0), A + B (OP 1), sqrt(A) (OP 2) under control word FCW
//   flags OP FSW          FSW & 0x3F after: 1/3 (0), 1/0 (1), 0/0 (2), sqrt(-1) (3)
#include "tests/support/zt_oracle.h"

static void Fninit(void) { __asm__ volatile("fninit"); }
static void Fldcw(uint16_t w) { __asm__ volatile("fldcw %0" : : "m"(w)); }
static uint16_t Fnstsw(void) {
  uint16_t w;
  __asm__ volatile("fnstsw %0" : "=m"(w));
  return w;
}

static const uint64_t kValues[] = {
    0x0000000000000000ull, 0x8000000000000000ull, 0x3FF0000000000000ull, 0xBFF0000000000000ull,
    0x7FF0000000000000ull, 0xFFF0000000000000ull, 0x7FF8000000000000ull, 0xFFF8000000000001ull,
    0x7FEFFFFFFFFFFFFFull, 0x0010000000000000ull, 0x8010000000000000ull, 0x4009000000000000ull,
    0xC0FFFFFFFFFFFFFFull, 0x3FD5555555555555ull,
};

static void Fxam(FILE* f) {
  for (size_t i = 0; i < COUNT(kValues); ++i) {
    double d = zt_F64FromBits(kValues[i]);
    Fninit();
    Fldcw(0x027F);
    uint16_t fsw;
    __asm__ volatile("fldl %1\n\tfxam\n\tfnstsw %0\n\tfstp %%st(0)" : "=m"(fsw) : "m"(d));
    fprintf(f, "fxam %016llx %04x\n", (unsigned long long)kValues[i], fsw & 0x4700);
  }
}

static void Fcom(FILE* f) {
  for (size_t i = 0; i < COUNT(kValues); ++i)
    for (size_t j = 0; j < COUNT(kValues); ++j) {
      double a = zt_F64FromBits(kValues[i]), b = zt_F64FromBits(kValues[j]);
      Fninit();
      Fldcw(0x027F);
      __asm__ volatile("fldl %0\n\tfcompl %1" : : "m"(a), "m"(b));
      fprintf(f, "fcom %016llx %016llx %04x\n", (unsigned long long)kValues[i],
              (unsigned long long)kValues[j], Fnstsw() & 0x4500);
    }
}

static double Op(int op, double a, double b) {
  double r;
  switch (op) {
    case 0: __asm__ volatile("fldl %1\n\tfdivl %2\n\tfstpl %0" : "=m"(r) : "m"(a), "m"(b)); break;
    case 1: __asm__ volatile("fldl %1\n\tfaddl %2\n\tfstpl %0" : "=m"(r) : "m"(a), "m"(b)); break;
    default: __asm__ volatile("fldl %1\n\tfsqrt\n\tfstpl %0" : "=m"(r) : "m"(a)); break;
  }
  return r;
}

static void Round(FILE* f) {
  // Inexact results in the normal range, so that rounding to 53 bits in the register and
  // the store agree: each quotient, sum and root is rounded exactly once.
  static const double kPairs[][2] = {{1, 3}, {-1, 3}, {2, 3}, {-2, 7}, {1e10, 7}, {1, 0x1p-60},
                                     {-1, 0x1p-60}, {5, 0}, {0.1, 0.2}, {-0.1, -0.2}};
  for (unsigned rc = 0; rc < 4; ++rc) {
    // Every exception masked; the precision control bits (8-9) say double precision.
    const uint16_t fcw = (uint16_t)(0x027F | rc << 10);
    for (int op = 0; op < 3; ++op)
      for (size_t i = 0; i < COUNT(kPairs); ++i) {
        const double a = op == 2 ? kPairs[i][0] < 0 ? -kPairs[i][0] : kPairs[i][0] + 1 : kPairs[i][0];
        const double b = op == 1 && kPairs[i][1] == 0 ? 1 : kPairs[i][1];
        if (op != 1 && b == 0) continue;
        Fninit();
        Fldcw(fcw);
        fprintf(f, "round %04x %d %016llx %016llx %016llx\n", fcw, op, (unsigned long long)zt_F64Bits(a),
                (unsigned long long)zt_F64Bits(b), (unsigned long long)zt_F64Bits(Op(op, a, b)));
      }
  }
}

static void Flags(FILE* f) {
  static const double kOps[][2] = {{1, 3}, {1, 0}, {0, 0}, {-1, 0}};
  for (int op = 0; op < 4; ++op) {
    Fninit();
    Fldcw(0x027F);
    (void)Op(op == 3 ? 2 : 0, kOps[op][0], kOps[op][1]);
    fprintf(f, "flags %d %04x\n", op, Fnstsw() & 0x3F);
  }
}

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 1);
  FILE* f = zt_OracleCreate(argv[1]);
  Fxam(f);
  Fcom(f);
  Round(f);
  Flags(f);
  Fninit();
  return fclose(f) == 0 ? 0 : 1;
}
