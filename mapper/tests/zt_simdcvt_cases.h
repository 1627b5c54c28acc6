#pragma once
// The pcvt cases both execution routes are checked with: every conversion form the front
// end lowers to pcvt, with its format words, rounding mode, operands and the host CPU's
// result (ZT_SIMDCVT_TABLE, written by qbarm_simdcvt_oracle.c). Read by the mapper's and the
// interpreter's conversion tests.
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace zt_simdcvt {

struct Case {
  std::string form;
  uint32_t format, dstFormat, compareBytes, rc;
  uint64_t src[2], dst[2], res[2];
  bool Alias() const { return src[0] == dst[0] && src[1] == dst[1]; }
};

inline std::vector<Case> ReadTable() {
  std::vector<Case> out;
  FILE* f = fopen(ZT_SIMDCVT_TABLE, "r");
  if (!f) return out;
  char name[32];
  Case c{};
  unsigned long long w[6];
  while (fscanf(f, "%31s %x %x %u %u %llx %llx %llx %llx %llx %llx", name, &c.format, &c.dstFormat,
                &c.compareBytes, &c.rc, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5]) == 11) {
    c.form = name;
    c.src[0] = w[0];
    c.src[1] = w[1];
    c.dst[0] = w[2];
    c.dst[1] = w[3];
    c.res[0] = w[4];
    c.res[1] = w[5];
    out.push_back(c);
  }
  fclose(f);
  return out;
}

// MXCSR RC (0 nearest, 1 down, 2 up, 3 toward zero) as FPCR RMode (0 RN, 1 RP, 2 RM, 3 RZ).
inline uint64_t FpcrFor(uint32_t rc) {
  static const uint64_t kRMode[4] = {0, 2, 1, 3};
  return kRMode[rc & 3] << 22;
}

}  // namespace zt_simdcvt
