// Packed arithmetic opers mapped and run under the AArch64 CPU, against the results the
// host x86 CPU's SSE instructions give for the same inputs.
#include <string.h>

#include <gtest/gtest.h>

#include "mapper/tests/zt_simd_run.h"

namespace {

// Format words: vector size code (3 = 8 bytes, 4 = 16), element size code, float, scalar.
constexpr uint16_t Fmt(uint32_t v, uint32_t e, uint32_t flt = 0, uint32_t extra = 0) {
  return uint16_t(v | e << 3 | flt << 6 | extra);
}

zt_SimdRunner& Runner() {
  static zt_SimdRunner r;
  return r;
}

TEST(PackedExec, LogicOnGuestXmmRegisters) {
  zt_SimdRunner& r = Runner();
  r.Begin();
  r.Emit(QIR_PXOR, Fmt(4, 0), r.Xmm(1), r.Xmm(2), kQirNoArg, r.Xmm(0));
  ASSERT_EQ(r.Map(), kQbarmMapOk);
  zt_SimdState in{};
  for (uint32_t i = 0; i < 16; ++i) {
    in.xmm[1][i] = uint8_t(0x11 * i);
    in.xmm[2][i] = uint8_t(0xF0 + i);
  }
  const zt_SimdState out = r.Run(in);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(out.xmm[0][i], uint8_t(in.xmm[1][i] ^ in.xmm[2][i]));
  EXPECT_EQ(memcmp(out.xmm[1], in.xmm[1], 16), 0);
}

}  // namespace
