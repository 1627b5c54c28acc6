// SSE arithmetic whose operands a region knows to be finite (integers just converted, and
// sums and products of them) gets a shorter x86 NaN fix-up, or none, on hosts without
// FEAT_AFP. Each form runs over NaN, signalling-NaN, infinite, zero and signed-zero other
// operands, in both operand orders, in zoropt's region and in the block mapper's, whose own
// fix-up is the oracle (checked against the CPU by the mapper's tests): every register,
// lanes above the result included, must come out the same.
#include "tests/support/zt_test.h"
#include <string.h>

#include <string>
#include <vector>

#include "cache/tests/tc_fixture.h"
#include "mapper/tests/zt_x86run.h"
#include "optimizer/driver/zor_opt_pipeline.h"
#include "optimizer/tests/harness/zt_region_quality.h"
#include "optimizer/tests/harness/zt_region_run.h"
#include "regions/rgnacq_profiler.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_TcEnvironment);

constexpr uint64_t kRip = 0x3D400000;

// Each converted register is cleared first, so that the conversion writes all of it.
const std::vector<uint8_t> kProgram = {
    0x66, 0x0f, 0xef, 0xc0,        // pxor xmm0, xmm0
    0xf2, 0x0f, 0x2a, 0xc0,        // cvtsi2sd xmm0, eax
    0xf2, 0x0f, 0x58, 0xc2,        // addsd xmm0, xmm2        finite first operand, a sum
    0x66, 0x0f, 0xef, 0xc9,        // pxor xmm1, xmm1
    0xf2, 0x0f, 0x2a, 0xc9,        // cvtsi2sd xmm1, ecx
    0xf2, 0x0f, 0x5c, 0xd9,        // subsd xmm3, xmm1        finite second operand, a difference
    0x66, 0x0f, 0xef, 0xe4,        // pxor xmm4, xmm4
    0xf2, 0x0f, 0x2a, 0xe2,        // cvtsi2sd xmm4, edx
    0xf2, 0x0f, 0x59, 0xe5,        // mulsd xmm4, xmm5        finite first factor
    0x66, 0x0f, 0xef, 0xf6,        // pxor xmm6, xmm6
    0xf2, 0x0f, 0x2a, 0xf2,        // cvtsi2sd xmm6, edx
    0xf2, 0x0f, 0x59, 0xfe,        // mulsd xmm7, xmm6        finite second factor
    0x66, 0x45, 0x0f, 0xef, 0xc0,  // pxor xmm8, xmm8
    0xf2, 0x44, 0x0f, 0x2a, 0xc2,  // cvtsi2sd xmm8, edx
    0xf2, 0x45, 0x0f, 0x5e, 0xc8,  // divsd xmm9, xmm8        finite divisor
    0x66, 0x45, 0x0f, 0xef, 0xd2,  // pxor xmm10, xmm10
    0xf2, 0x44, 0x0f, 0x2a, 0xd0,  // cvtsi2sd xmm10, eax
    0x66, 0x45, 0x0f, 0xef, 0xdb,  // pxor xmm11, xmm11
    0xf2, 0x44, 0x0f, 0x2a, 0xd9,  // cvtsi2sd xmm11, ecx
    0xf2, 0x45, 0x0f, 0x58, 0xd3,  // addsd xmm10, xmm11      two finite: no fix-up
    0x66, 0x45, 0x0f, 0xef, 0xe4,  // pxor xmm12, xmm12
    0xf2, 0x44, 0x0f, 0x2a, 0xe2,  // cvtsi2sd xmm12, edx
    0xf2, 0x45, 0x0f, 0x59, 0xd4,  // mulsd xmm10, xmm12      a finite sum times a finite
    0xf2, 0x45, 0x0f, 0x5e, 0xdc,  // divsd xmm11, xmm12      0/0 of finite operands
    0x66, 0x45, 0x0f, 0xef, 0xed,  // pxor xmm13, xmm13
    0xf3, 0x44, 0x0f, 0x2a, 0xe8,  // cvtsi2ss xmm13, eax
    0xf3, 0x45, 0x0f, 0x59, 0xee,  // mulss xmm13, xmm14      a finite float factor
    0x66, 0x45, 0x0f, 0xef, 0xff,  // pxor xmm15, xmm15
    0xf2, 0x4c, 0x0f, 0x2a, 0xfb,  // cvtsi2sd xmm15, rbx
    // The low half of a converted double read as a float: any bits, a NaN among them.
    0xf3, 0x45, 0x0f, 0x59, 0xf7,  // mulss xmm14, xmm15
    // Neither operand known: the whole fix-up, a NaN in either or both, in both orders, into
    // registers whose upper halves are clear (each operation writes its guest register).
    0x66, 0x48, 0x0f, 0x6e, 0xd6,  // movq xmm2, rsi
    0x66, 0x48, 0x0f, 0x6e, 0xef,  // movq xmm5, rdi
    0xf2, 0x0f, 0x5c, 0xd5,        // subsd xmm2, xmm5
    0xf2, 0x0f, 0x5e, 0xea,        // divsd xmm5, xmm2
};
constexpr uint64_t kEnd = kRip + 156;

bool TranslateOutside(uint64_t rip) {
  return rip >= kRip && rip < kEnd && zt_RegionTranslateOutside(rip, uint32_t(kEnd - rip));
}

class RegionFpNanExec : public zt::Test {
 protected:
  static void SetUpTestSuite() { mapped_ = zt_X86Runner::MapGuest(kRip, 0x1000); }
  void SetUp() override {
    ASSERT_TRUE(mapped_);
    runner_.ends_ = {kEnd};
    runner_.outside_ = TranslateOutside;
  }
  static bool mapped_;
  zt_RegionRunner runner_;
};
bool RegionFpNanExec::mapped_ = false;

TEST_F(RegionFpNanExec, FiniteOperandFixupsMatchTheBlockMapper) {
  ASSERT_EQ(kProgram.size(), kEnd - kRip);
  memcpy(reinterpret_cast<void*>(kRip), kProgram.data(), kProgram.size());
  struct Special {
    const char* name;
    uint64_t d;
    uint32_t f;
  };
  const Special specials[] = {
      {"quiet NaN", 0x7ff8000000000123ull, 0x7fc00123u},
      {"negative quiet NaN", 0xfff8000000000456ull, 0xffc00456u},
      {"signalling NaN", 0x7ff0000000000789ull, 0x7f800789u},
      {"+inf", 0x7ff0000000000000ull, 0x7f800000u},
      {"-inf", 0xfff0000000000000ull, 0xff800000u},
      {"+0", 0, 0},
      {"-0", 0x8000000000000000ull, 0x80000000u},
      {"1.5", 0x3ff8000000000000ull, 0x3fc00000u},
  };
  struct Ints {
    uint32_t eax, ecx, edx;
    uint64_t rbx;
  };
  // Zeros make the invalid products and quotients; 2^52 + 0x7f800001 converts exactly, its
  // low half a signalling float NaN.
  const Ints ints[] = {{0, 0, 0, (1ull << 52) | 0x7f800001u},
                       {uint32_t(-3), 5, uint32_t(-7), 7},
                       {0, 5, 0, (1ull << 52) | 0x7fc00001u}};
  static zor_OptImageBuffer compiled;
  static zt_X86Translation mapped;
  std::vector<rgnacq_GuestRange> ranges;
  std::vector<uint8_t> copy;
  ASSERT_EQ(zt_CompileRegion(kRip, kProgram, &compiled, &ranges, &copy), "");
  ASSERT_EQ(mapped.Translate(kProgram.data(), uint32_t(kProgram.size()), kRip), zt_X86Status::kOk);
  std::vector<rgnacq_GuestRange> mRanges;
  std::vector<uint8_t> mCopy;
  ASSERT_TRUE(zt_OneBlockRanges(kRip, kProgram.data(), uint32_t(kProgram.size()), &mRanges, &mCopy));
  uint32_t nans = 0;
  constexpr uint32_t kSpecials = sizeof specials / sizeof specials[0];
  for (uint32_t si = 0; si < kSpecials; ++si)
    for (const Ints& k : ints) {
      // xmm5 and rdi take the next value, so that the last two operations meet two different
      // NaNs (a quiet one before a signalling one and the other way round), a NaN and a
      // number, and so on.
      const Special& s = specials[si];
      const Special& next = specials[(si + 1) % kSpecials];
      SCOPED_TRACE(std::string(s.name) + ", eax " + std::to_string(int32_t(k.eax)));
      zt_X86State in{};
      in.rip = kRip;
      in.rflags = 2;
      in.gpr[0] = 0x1234000000000000ull | k.eax;
      in.gpr[1] = k.ecx;
      in.gpr[2] = k.edx;
      in.gpr[3] = k.rbx;
      in.gpr[6] = s.d;
      in.gpr[7] = next.d;
      for (int x = 0; x < 16; ++x) {
        for (int b = 0; b < 16; ++b) in.xmm[x][b] = uint8_t(0xA0 + x + 3 * b);
        const Special& v = x == 5 ? next : s;
        memcpy(in.xmm[x], x == 14 ? static_cast<const void*>(&v.f) : &v.d, x == 14 ? 4 : 8);
      }
      const zt_RegionRunResult z = runner_.InstallAndRun(compiled.image(), ranges, copy, in);
      const zt_RegionRunResult m = runner_.InstallAndRun(&mapped.image(), mRanges, mCopy, in);
      ASSERT_EQ(z.exit, zt_RegionExit::kEnd) << "zoropt, signal " << z.signal;
      ASSERT_EQ(m.exit, zt_RegionExit::kEnd) << "block mapper, signal " << m.signal;
      for (int x = 0; x < 16; ++x) {
        uint64_t zl[2], ml[2];
        memcpy(zl, z.out.xmm[x], 16);
        memcpy(ml, m.out.xmm[x], 16);
        EXPECT_EQ(zl[0], ml[0]) << "xmm" << x << " low";
        EXPECT_EQ(zl[1], ml[1]) << "xmm" << x << " high";
        const uint64_t exp = x == 14 || x == 13 ? (ml[0] >> 23) & 0xff : (ml[0] >> 52) & 0x7ff;
        nans += exp == (x == 14 || x == 13 ? 0xffu : 0x7ffu);
      }
      for (int q = 0; q < 16; ++q) EXPECT_EQ(z.out.gpr[q], m.out.gpr[q]) << "register " << q;
    }
  // The cases make NaNs and infinities throughout, not only numbers.
  EXPECT_GT(nans, 100u);
}

}  // namespace
