// ldmxcsr, a division and stmxcsr as this machine's CPU runs them, for qbarm_mxcsr_exec_test:
// the quotient shows the rounding and flushing the loaded MXCSR gives, the stored MXCSR the
// flags loaded and those the division raised. Lines:
//   MXCSR A B QUOTIENT STORED    floats as bits
#include "tests/support/zt_oracle.h"

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 1);
  FILE* f = zt_OracleCreate(argv[1]);
  // Inexact quotients of both signs, an exact one, a denormal quotient, a denormal divisor,
  // division by zero and 0/0.
  static const uint32_t kPairs[][2] = {{0x3F800000, 0x40400000}, {0xBF800000, 0x40400000}, {0x40C00000, 0x40400000},
                                       {0x00800000, 0x40400000}, {0x3F800000, 0x00400000}, {0x3F800000, 0x00000000},
                                       {0x00000000, 0x00000000}};
  for (unsigned rc = 0; rc < 4; ++rc)
    for (unsigned extra = 0; extra < 4; ++extra) {
      // DAZ and FZ alone and together; flags already set by the load (PE, ZE).
      static const uint32_t kExtra[] = {0, 0x8040, 0x0020, 0x0004};
      const uint32_t mxcsr = 0x1F80u | rc << 13 | kExtra[extra];
      for (size_t i = 0; i < COUNT(kPairs); ++i) {
        uint32_t m[2] = {mxcsr, 0};
        float q = zt_F32FromBits(kPairs[i][0]);
        const float d = zt_F32FromBits(kPairs[i][1]);
        __asm__ volatile("ldmxcsr (%[m])\n\tdivss %[d], %[q]\n\tstmxcsr 4(%[m])"
                         : [q] "+x"(q)
                         : [m] "r"(m), [d] "x"(d)
                         : "memory");
        fprintf(f, "%08x %08x %08x %08x %08x\n", mxcsr, kPairs[i][0], kPairs[i][1], zt_F32Bits(q), m[1]);
      }
    }
  zt_SetMxcsrRounding(0);
  return fclose(f) == 0 ? 0 : 1;
}
