// Scalar SSE arithmetic of this machine's CPU under every MXCSR rounding control with DAZ
// and FZ clear and set, for msem_sse_test: the runtime loads the host FPCR from MXCSR and
// folds the host's exception flags back, so the same operations on the host must give the
// same results and flags. Lines:
//   op MXCSR OP A B RESULT FLAGS    OP 0 add, 1 sub, 2 mul, 3 div, 4 sqrt (of A); floats
#include "tests/support/zt_oracle.h"

static float Op(int op, float a, float b) {
  float r = a;
  switch (op) {
    case 0: __asm__ volatile("addss %1, %0" : "+x"(r) : "x"(b)); break;
    case 1: __asm__ volatile("subss %1, %0" : "+x"(r) : "x"(b)); break;
    case 2: __asm__ volatile("mulss %1, %0" : "+x"(r) : "x"(b)); break;
    case 3: __asm__ volatile("divss %1, %0" : "+x"(r) : "x"(b)); break;
    default: __asm__ volatile("sqrtss %1, %0" : "=x"(r) : "x"(a)); break;
  }
  return r;
}

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 1);
  FILE* f = zt_OracleCreate(argv[1]);
  // Inexact results in the normal range, overflow, division by zero, invalid operations,
  // denormal operands and denormal results.
  static const uint32_t kPairs[][2] = {
      {0x3F800000, 0x40400000}, {0xBF800000, 0x40400000}, {0x3F800000, 0x33800001}, {0xBF800000, 0x33800001},
      {0x3DCCCCCD, 0x3E4CCCCD}, {0x7F7FFFFF, 0x7F7FFFFF}, {0x3F800000, 0x00000000}, {0x00000000, 0x00000000},
      {0xFF800000, 0x7F800000}, {0x40490FDB, 0x402DF854}, {0x00400000, 0x3F800000}, {0x80400001, 0x3F000000},
      {0x1F800000, 0x1F800000}, {0x00800000, 0x3F7FFFFF}, {0x00000001, 0x00000001}, {0xC0A00000, 0x00000000},
  };
  for (unsigned rc = 0; rc < 4; ++rc)
    for (unsigned dazFz = 0; dazFz < 4; ++dazFz) {
      const uint32_t mxcsr = 0x1F80u | rc << 13 | (dazFz & 1u) << 6 | (dazFz & 2u) << 14;
      for (int op = 0; op < 5; ++op)
        for (size_t i = 0; i < COUNT(kPairs); ++i) {
          __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
          const float r = Op(op, zt_F32FromBits(kPairs[i][0]), zt_F32FromBits(kPairs[i][1]));
          fprintf(f, "op %04x %d %08x %08x %08x %02x\n", mxcsr, op, kPairs[i][0], kPairs[i][1], zt_F32Bits(r),
                  zt_MxcsrFlags());
        }
    }
  zt_SetMxcsrRounding(0);
  return fclose(f) == 0 ? 0 : 1;
}
