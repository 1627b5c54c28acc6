// The numeric routines against the C library's rounding functions under each of the four
// floating-point rounding modes, and against the compiler's bit counting.
#include <fenv.h>
#include <math.h>
#include <string.h>

#include <array>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/zt_test.h"

#include "qlibc/qlibc_numeric.h"
#include "tests/support/zt_fpbits.h"

namespace {

using zt::Bits;
using zt::FromBits;

std::vector<double> Values() {
  std::vector<double> v = {0.0, -0.0, 0.3, -0.3, 0.5, -0.5, 0.7, -0.7, 1.0, -1.0, 1.5, -1.5,
                           2.5, -2.5, 3.5, -3.5, 4.4999999999999991, 0.49999999999999994,
                           -0.49999999999999994, 1e-310, -1e-310, 4503599627370495.5,
                           -4503599627370495.5, 4503599627370496.0, 4503599627370497.0,
                           9007199254740993.0, 1e300, -1e300,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max()};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i) {
    // Uniform in the exponents where rounding does something, with halves and near-halves.
    double x = std::ldexp(double(rng() >> 11), -int(rng() % 60));
    v.push_back(rng() & 1 ? -x : x);
    double h = double(int64_t(rng() % 2000) - 1000) + 0.5;
    v.push_back(h);
  }
  return v;
}

// The expected values come from the C library in the default rounding mode (some of its
// routines give -0.0 for floor(0.3) when rounding downward); ours must give them whatever
// rounding mode is in force.
TEST(QlibcNumeric, RoundByModeMatchesTheCLibraryInEveryRoundingMode) {
  std::vector<double> values = Values();
  std::vector<std::array<double, 4>> expected;
  for (double x : values) expected.push_back({roundeven(x), floor(x), ceil(x), trunc(x)});
  for (int fe : {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(fesetround(fe), 0);
    for (size_t i = 0; i < values.size(); ++i) {
      for (int mode = 0; mode < 4; ++mode) {
        double got = qlibc_RoundByMode(mode, values[i]);
        EXPECT_EQ(Bits(got), Bits(expected[i][mode]))
            << "mode " << mode << " of " << values[i] << " under rounding " << fe << ": " << got;
      }
    }
  }
  fesetround(FE_TONEAREST);
}

TEST(QlibcNumeric, RoundByModeEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double snan = FromBits(0x7ff0000000000001ull);
  for (int mode = 0; mode < 4; ++mode) {
    EXPECT_EQ(Bits(qlibc_RoundByMode(mode, nan)), Bits(nan));
    EXPECT_EQ(Bits(qlibc_RoundByMode(mode, -snan)), Bits(-snan));
  }
  for (int mode : {-1, 4, 7, 1 << 30}) {
    EXPECT_EQ(Bits(qlibc_RoundByMode(mode, 2.5)), Bits(0.0));
    EXPECT_EQ(Bits(qlibc_RoundByMode(mode, -3.0)), Bits(0.0));
  }
}

TEST(QlibcNumeric, IsNanAndPopcount) {
  struct Case {
    uint64_t bits;
    int nan;
  } cases[] = {{0x7ff0000000000000ull, 0}, {0xfff0000000000000ull, 0}, {0x7ff0000000000001ull, 1},
               {0x7ff8000000000000ull, 1}, {0xfff8000000000000ull, 1}, {0x7fffffffffffffffull, 1},
               {0x7fefffffffffffffull, 0}, {0, 0},                     {0x000fffffffffffffull, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(qlibc_isnan(FromBits(c.bits)), c.nan) << std::hex << c.bits;
    EXPECT_EQ(qlibc_isnan(FromBits(c.bits)), isnan(FromBits(c.bits)) ? 1 : 0) << std::hex << c.bits;
  }
  std::mt19937 rng(3);
  for (uint32_t w : {0u, 1u, 0x80000000u, 0xffffffffu, 0x55555555u, 0xaaaaaaaau})
    EXPECT_EQ(qlibc_popcount32(w), __builtin_popcount(w)) << w;
  for (int i = 0; i < 10000; ++i) {
    uint32_t w = rng();
    ASSERT_EQ(qlibc_popcount32(w), __builtin_popcount(w)) << w;
  }
}

}  // namespace
