// pcvt mapped and run against the host x86 CPU: every SSE/SSE2 conversion the front end
// lowers to pcvt, with its format words, under each rounding mode (MXCSR RC as FPCR RMode),
// over edge and random operands from the table the host oracle writes. Results must be
// bit-identical, including the integer-indefinite value for NaN and out-of-range inputs,
// the quietened NaNs and the destination lanes a form keeps.
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/tests/zt_simdcvt_cases.h"
#include "mapper/tests/zt_simd_run.h"

namespace {

using namespace zt_simdcvt;

constexpr uint32_t kScalar = 0x80;

class SimdCvtExec : public zt::Test {
 protected:
  static zt_SimdRunner r;

  // Maps one pcvt from XMM `src` into XMM `dst`; `used` sets the oper's used byte when not 0.
  bool MapCvt(uint32_t format, uint32_t dstFormat, uint32_t src, uint32_t dst, uint8_t used = 0) {
    r.Begin();
    qir_Oper* o = r.Emit(QIR_PCVT, uint16_t(format), zt_SimdRunner::Xmm(src), qir_ArgS(dstFormat),
                         kQirNoArg, zt_SimdRunner::Xmm(dst));
    if (used) o->used_ = used;
    return r.Map() == kQbarmMapOk;
  }

  // Runs every case of the table that `select` accepts through the mapped block, reading
  // the source from XMM `src` and the result from XMM `dst`; compares `bytes` bytes (the
  // case's own count when 0). Returns the cases run.
  template <typename Select>
  int RunCases(const std::vector<Case>& cases, Select select, uint32_t src, uint32_t dst,
               uint32_t bytes, int* shown) {
    int n = 0, bad = 0;
    for (const Case& c : cases) {
      if (!select(c)) continue;
      zt_SimdState in{};
      for (uint32_t k = 0; k < 16; ++k)
        for (uint32_t b = 0; b < 16; ++b) in.xmm[k][b] = uint8_t(0xA0 + k);
      memcpy(in.xmm[dst], c.dst, 16);
      memcpy(in.xmm[src], c.src, 16);
      const zt_SimdState out = r.Run(in, FpcrFor(c.rc));
      const uint32_t cmp = bytes ? bytes : c.compareBytes;
      ++n;
      const bool wrong = memcmp(out.xmm[dst], c.res, cmp) != 0;
      bad += wrong;
      if (wrong && (*shown)++ < 25) {
        uint64_t got[2];
        memcpy(got, out.xmm[dst], 16);
        ADD_FAILURE() << c.form << " rc " << c.rc << std::hex << " src " << c.src[1] << ":" << c.src[0]
                      << " dst " << c.dst[1] << ":" << c.dst[0] << " cpu " << c.res[1] << ":"
                      << c.res[0] << " got " << got[1] << ":" << got[0] << " (" << std::dec << cmp
                      << " bytes)";
      }
      // Registers the oper does not name keep their values.
      for (uint32_t k = 0; k < 16; ++k) {
        if (k != dst && k != src && memcmp(out.xmm[k], in.xmm[k], 16) != 0 && (*shown)++ < 25)
          ADD_FAILURE() << c.form << " changed xmm" << k;
      }
    }
    EXPECT_EQ(bad, 0) << "cases differing from the cpu";
    return n;
  }
};
zt_SimdRunner SimdCvtExec::r;

// Every form, every rounding mode, separate source and destination registers; the scalar
// forms' result stays in a lane slot until the exit writes it into the guest register.
TEST_F(SimdCvtExec, EveryFormMatchesTheCpu) {
  const std::vector<Case> cases = ReadTable();
  ASSERT_GT(cases.size(), 5000u) << ZT_SIMDCVT_TABLE;
  std::map<std::string, const Case*> forms;
  for (const Case& c : cases) forms.emplace(c.form, &c);
  EXPECT_EQ(forms.size(), 28u);
  int shown = 0, total = 0;
  for (const auto& [name, first] : forms) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(MapCvt(first->format, first->dstFormat, 1, 0)) << name;
    const int n = RunCases(cases, [&](const Case& c) { return c.form == name && !c.Alias(); }, 1, 0, 0,
                           &shown);
    total += n;
    EXPECT_GT(n, 4 * 40) << name;
  }
  printf("%d cases in %zu forms\n", total, forms.size());
}

// The forms with an XMM source and destination, converting in place (one register is both).
TEST_F(SimdCvtExec, InPlaceConversionsMatchTheCpu) {
  const std::vector<Case> cases = ReadTable();
  std::map<std::string, const Case*> forms;
  for (const Case& c : cases)
    if (c.Alias()) forms.emplace(c.form, &c);
  EXPECT_EQ(forms.size(), 10u);
  int shown = 0;
  for (const auto& [name, first] : forms) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(MapCvt(first->format, first->dstFormat, 3, 3)) << name;
    EXPECT_GT(RunCases(cases, [&](const Case& c) { return c.form == name && c.Alias(); }, 3, 3, 0, &shown), 20)
        << name;
  }
}

// A scalar result whose upper lanes nobody reads (used byte = the element) is written into
// the guest register directly: element 0 still matches.
TEST_F(SimdCvtExec, ScalarResultsWrittenWholeMatchInElementZero) {
  const std::vector<Case> cases = ReadTable();
  std::map<std::string, const Case*> forms;
  for (const Case& c : cases)
    if (c.format & kScalar) forms.emplace(c.form, &c);
  EXPECT_EQ(forms.size(), 14u);
  int shown = 0;
  for (const auto& [name, first] : forms) {
    SCOPED_TRACE(name);
    const uint32_t e = 1u << ((first->dstFormat >> 5) & 7);
    ASSERT_TRUE(MapCvt(first->format, first->dstFormat, 2, 5, uint8_t(e))) << name;
    RunCases(cases, [&](const Case& c) { return c.form == name && !c.Alias(); }, 2, 5, e, &shown);
  }
}

// The rounding mode set inside the block (setfpcontrolreg, as the runtime does after
// ldmxcsr) governs a conversion without truncation, and not one with it.
TEST_F(SimdCvtExec, RoundingModeSetInTheBlock) {
  const float in[4] = {2.5f, -2.5f, 1.7f, -1.7f};
  const struct {
    uint64_t fpcr;
    bool truncate;
    int32_t want[4];
  } cases[] = {
      {0, false, {2, -2, 2, -2}},         {2ull << 22, false, {2, -3, 1, -2}},
      {1ull << 22, false, {3, -2, 2, -1}}, {3ull << 22, false, {2, -2, 1, -1}},
      {2ull << 22, true, {2, -2, 1, -1}},
  };
  for (const auto& k : cases) {
    r.Begin();
    qir_Emit1(r.block(), QIR_SETFPCONTROLREG, qir_MakeLiteral(r.block(), k.fpcr), kQirNoArg)->guestAddr_ =
        zt_SimdRunner::kExitAddress - 0x100;
    r.Emit(QIR_PCVT, k.truncate ? 0xe054 : 0x6054, zt_SimdRunner::Xmm(1), qir_ArgS(0x44), kQirNoArg,
           zt_SimdRunner::Xmm(0));
    qir_Emit1(r.block(), QIR_SETFPCONTROLREG, qir_MakeLiteral(r.block(), 0), kQirNoArg)->guestAddr_ =
        zt_SimdRunner::kExitAddress - 0x80;
    ASSERT_EQ(r.Map(), kQbarmMapOk);
    zt_SimdState s{};
    memcpy(s.xmm[1], in, 16);
    const zt_SimdState out = r.Run(s, 0);
    int32_t got[4];
    memcpy(got, out.xmm[0], 16);
    for (int l = 0; l < 4; ++l) EXPECT_EQ(got[l], k.want[l]) << std::hex << k.fpcr << " lane " << l;
  }
}

// Chains the way translated code meets them: a scalar result held in a lane register is the
// next conversion's source, and an MMX-sized V written by one conversion is read by the
// next. Round trips through the wider format are exact.
TEST_F(SimdCvtExec, ChainedConversionsPassValuesThroughLaneRegistersAndVs) {
  r.Begin();
  // xmm2 = (double) xmm1.f32[0]; xmm3.f32[0] = (float) xmm2.f64[0]
  r.Emit(QIR_PCVT, 0x20d4, zt_SimdRunner::Xmm(1), qir_ArgS(0x464), kQirNoArg, zt_SimdRunner::Xmm(2));
  r.Emit(QIR_PCVT, 0x20dc, zt_SimdRunner::Xmm(2), qir_ArgS(0x444), kQirNoArg, zt_SimdRunner::Xmm(3));
  // xmm5 = (double) xmm4.i32[0]; xmm6.i32[0] = (int) xmm5.f64[0]
  r.Emit(QIR_PCVT, 0x2094, zt_SimdRunner::Xmm(4), qir_ArgS(0x464), kQirNoArg, zt_SimdRunner::Xmm(5));
  r.Emit(QIR_PCVT, 0x60dc, zt_SimdRunner::Xmm(5), qir_ArgS(0x44), kQirNoArg, zt_SimdRunner::Xmm(6));
  // v = cvttps2pi xmm7; xmm8 = cvtpi2ps v (lanes 2 and 3 kept)
  const qir_Arg v = r.NewV();
  r.Emit(QIR_PCVT, 0xe054, zt_SimdRunner::Xmm(7), qir_ArgS(0x43), kQirNoArg, v);
  r.Emit(QIR_PCVT, 0x2013, v, qir_ArgS(0x444), kQirNoArg, zt_SimdRunner::Xmm(8));
  ASSERT_EQ(r.Map(), kQbarmMapOk);
  const float f = 3.14159274f;
  const int32_t i = -2147483647;
  const float lanes[4] = {1.7f, -2.5f, 100.9f, -0.0f};
  zt_SimdState in{};
  memcpy(in.xmm[1], &f, 4);
  memcpy(in.xmm[4], &i, 4);
  memcpy(in.xmm[7], lanes, 16);
  memset(in.xmm[3], 0x11, 16);
  memset(in.xmm[6], 0x22, 16);
  memset(in.xmm[8], 0x33, 16);
  const zt_SimdState out = r.Run(in, 0);
  float f2;
  int32_t i2;
  float l2[4];
  memcpy(&f2, out.xmm[3], 4);
  memcpy(&i2, out.xmm[6], 4);
  memcpy(l2, out.xmm[8], 16);
  EXPECT_EQ(f2, f);
  EXPECT_EQ(i2, i);
  EXPECT_EQ(l2[0], 1.0f);
  EXPECT_EQ(l2[1], -2.0f);
  uint8_t kept[8];
  memset(kept, 0x33, 8);
  EXPECT_EQ(memcmp(out.xmm[8] + 8, kept, 8), 0);
  // The rest of the scalar destinations keeps its bytes.
  EXPECT_EQ(out.xmm[3][4], 0x11);
  EXPECT_EQ(out.xmm[6][15], 0x22);
}

// Conversions the x86 forms do not use, where the expected value is the arithmetic one:
// without the x86 rule a NaN gives 0 and a large value saturates (the host's result), and
// unsigned conversions keep the values of 2^31 and above.
TEST_F(SimdCvtExec, ConversionsWithoutTheX86Rule) {
  const struct {
    const char* what;
    uint32_t format, dstFormat;
    uint64_t src, want, mask;
  } cases[] = {
      {"scalar f64 NaN to s32", 0x20dc, 0x44, 0x7ff8000000000000ull, 0, 0xffffffff},
      {"scalar f64 3e9 to s32", 0x20dc, 0x44, 0x41e65a0bc0000000ull, 0x7fffffff, 0xffffffff},
      {"scalar f64 3e9 to u32", 0x00dc, 0x44, 0x41e65a0bc0000000ull, 3000000000u, 0xffffffff},
      {"scalar f64 5e9 to u32", 0x00dc, 0x44, 0x41f2a05f20000000ull, 0xffffffff, 0xffffffff},
      {"scalar f64 -1 to u32", 0x00dc, 0x44, 0xbff0000000000000ull, 0, 0xffffffff},
      {"packed f64 3e9 to u32", 0x001c | 0x40, 0x44, 0x41e65a0bc0000000ull, 3000000000u, 0xffffffff},
      {"scalar f32 -1.5 to s64", 0x20d4, 0x64, 0xbfc00000, uint64_t(-2), ~0ull},
      {"scalar u32 to f64", 0x0094, 0x464, 0xffffffff, 0x41efffffffe00000ull, ~0ull},
      {"packed u32 to f64", 0x0014, 0x464, 0xffffffff, 0x41efffffffe00000ull, ~0ull},
      {"scalar u64 to f64", 0x009c, 0x464, ~0ull, 0x43f0000000000000ull, ~0ull},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(MapCvt(k.format, k.dstFormat, 1, 0)) << k.what;
    zt_SimdState s{};
    memcpy(s.xmm[1], &k.src, 8);
    const zt_SimdState out = r.Run(s, 0);
    uint64_t got;
    memcpy(&got, out.xmm[0], 8);
    EXPECT_EQ(got & k.mask, k.want) << k.what << std::hex << " got " << got;
  }
}

}  // namespace
