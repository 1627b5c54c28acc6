// The elementary functions against the C library's: within one ulp over random arguments of
// every exponent (huge ones go through the long reduction), and exactly on the special
// values, scaling and floor. Where the library's double function is more than an ulp away
// (its cos and tan miss some hard reductions), its long double function decides.
#include <fenv.h>
#include <math.h>
#include <string.h>

#include <limits>
#include <random>
#include <vector>

#include "tests/support/zt_test.h"

#include "qlibc/qlibc_math.h"
#include "tests/support/zt_fpbits.h"

namespace {

using zt::Bits;
using zt::FromBits;
using zt::UlpDistance;

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

std::vector<double> Specials() {
  std::vector<double> v = {0.0, -0.0, kInf, -kInf, kNan, -kNan, FromBits(0x7ff0000000000001),
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(), 1e-300, 1e-20, 3.7e-9, 0.5, 1.0,
                           -1.0, 2.0, 0.4375, 0.6875, 1.1875, 2.4375, 0x1p66, -0x1p66, 0x1p63,
                           0x1p63 - 1024, 1e22, 1e300, 6381956970095103.0 * 0x1p797};
  // Multiples of pi/2 and their neighbours: the reduction's hardest cases.
  for (int n = -40; n <= 40; ++n) {
    double m = n * 1.5707963267948966;
    v.push_back(m);
    v.push_back(nextafter(m, kInf));
    v.push_back(nextafter(m, -kInf));
  }
  for (double m : {0x1.921fb54442d18p+0, 0x1.921fb54442d18p+1, 0x1.921fb54442d18p+19,
                   0x1.921fb54442d18p+20, 0x1.921fb54442d18p+100, 0x1.921fb54442d18p+1023}) {
    v.push_back(m);
    v.push_back(-m);
  }
  return v;
}

// Random doubles: uniform bit patterns (every exponent), uniform on [-10, 10] and on the
// kernels' ranges.
std::vector<double> Randoms(uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  std::vector<double> v;
  for (int i = 0; i < count; ++i) {
    switch (i % 4) {
      case 0: v.push_back(FromBits(rng())); break;
      case 1: v.push_back(std::uniform_real_distribution<double>(-10, 10)(rng)); break;
      case 2: v.push_back(std::uniform_real_distribution<double>(-1, 1)(rng)); break;
      default: v.push_back(ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), int(rng() % 120) - 30));
    }
  }
  return v;
}

struct Unary {
  const char* name_;
  double (*ours_)(double);
  double (*theirs_)(double);
  long double (*wide_)(long double);
  double exact_share_;  // the two libraries agree bit for bit at least this often
};

double Atan2Y1(double x) { return qlibc_atan2(1.0, x); }
double LibAtan2Y1(double x) { return atan2(1.0, x); }
long double LibAtan2lY1(long double x) { return atan2l(1.0L, x); }

bool WithinOneUlp(double ours, double theirs, long double wide) {
  return UlpDistance(ours, theirs) <= 1 || UlpDistance(ours, double(wide)) <= 1;
}

TEST(QlibcMath, UnaryFunctionsWithinOneUlpOfTheCLibrary) {
  const Unary functions[] = {{"sin", qlibc_sin, sin, sinl, 0.95},
                             {"cos", qlibc_cos, cos, cosl, 0.95},
                             {"tan", qlibc_tan, tan, tanl, 0.95},
                             {"atan", qlibc_atan, atan, atanl, 0.95},
                             {"log", qlibc_log, log, logl, 0.95},
                             {"atan2(1,x)", Atan2Y1, LibAtan2Y1, LibAtan2lY1, 0.8}};
  std::vector<double> args = Specials();
  std::vector<double> randoms = Randoms(11, 20000);
  args.insert(args.end(), randoms.begin(), randoms.end());
  for (const Unary& f : functions) {
    int far = 0, exact = 0;
    for (double x : args) {
      double ours = f.ours_(x), theirs = f.theirs_(x);
      uint64_t d = UlpDistance(ours, theirs);
      if (d == 0) ++exact;
      if (!WithinOneUlp(ours, theirs, f.wide_(x)) && far++ < 10)
        ADD_FAILURE() << f.name_ << "(" << std::hexfloat << x << ") = " << ours << ", C library "
                      << theirs << std::defaultfloat << " (" << d << " ulp)";
    }
    EXPECT_EQ(far, 0) << f.name_;
    // The two libraries agree almost everywhere; a wrong coefficient would show here first.
    EXPECT_GT(exact, int(args.size() * f.exact_share_)) << f.name_;
  }
}

TEST(QlibcMath, Atan2WithinOneUlpAndItsSpecialCasesExactly) {
  std::vector<double> s = Specials();
  std::vector<double> r = Randoms(12, 20000);
  int far = 0;
  auto check = [&](double y, double x, bool exactly) {
    double ours = qlibc_atan2(y, x), theirs = atan2(y, x);
    bool same = exactly ? (std::isnan(theirs) ? std::isnan(ours) : Bits(ours) == Bits(theirs))
                        : WithinOneUlp(ours, theirs, atan2l(y, x));
    if (!same && far++ < 10)
      ADD_FAILURE() << "atan2(" << std::hexfloat << y << ", " << x << ") = " << ours
                    << ", C library " << theirs;
  };
  const double edges[] = {0.0, -0.0, kInf, -kInf, kNan, 1.0, -1.0, 1e-300, -1e300};
  // Zeros, infinities and NaNs have exact results; the rest of the grid is rounded.
  for (double y : edges)
    for (double x : edges) check(y, x, !std::isfinite(x) || !std::isfinite(y) || x == 0 || y == 0);
  for (size_t i = 0; i + 1 < r.size(); i += 2) check(r[i], r[i + 1], false);
  for (double y : s)
    for (double x : {1.0, -2.0, 0x1p-70, -0x1p70}) check(y, x, false);
  EXPECT_EQ(far, 0);
}

TEST(QlibcMath, ReductionModuloPiOverTwoAgreesWithTheQuadrantOfSine) {
  // sin(x) is +-sin or +-cos of the reduced argument by n mod 4: the pair and the quadrant
  // must reproduce the C library's sine and cosine together.
  std::vector<double> args = Randoms(13, 10000);
  int far = 0;
  for (double x : args) {
    if (!std::isfinite(x)) continue;
    double y[2];
    int32_t n = qlibc_RemPio2(x, y);
    ASSERT_LE(fabs(y[0]), 0.7854 + 1e-9) << std::hexfloat << x;
    ASSERT_LE(fabs(y[1]), fabs(y[0]) * 0x1p-50 + 0x1p-1074) << std::hexfloat << x;
    double s = qlibc_KernelSin(y[0], y[1], 1), c = qlibc_KernelCos(y[0], y[1]);
    double sx = (n & 3) == 0 ? s : (n & 3) == 1 ? c : (n & 3) == 2 ? -s : -c;
    if (UlpDistance(sx, sin(x)) > 1 && far++ < 10) ADD_FAILURE() << std::hexfloat << x;
  }
  EXPECT_EQ(far, 0);
  double y[2];
  EXPECT_EQ(qlibc_RemPio2(0.5, y), 0);
  EXPECT_EQ(y[0], 0.5);
  EXPECT_EQ(qlibc_RemPio2(-2.0, y), -1);
  EXPECT_EQ(qlibc_RemPio2(kInf, y), 0);
  EXPECT_TRUE(std::isnan(y[0]) && std::isnan(y[1]));
}

TEST(QlibcMath, ScalbnAndFloorExactly) {
  std::vector<double> args = Specials();
  std::vector<double> randoms = Randoms(14, 20000);
  args.insert(args.end(), randoms.begin(), randoms.end());
  // Halves, integers and near-integers for floor.
  for (int i = -300; i <= 300; ++i) {
    args.push_back(i * 0.5);
    args.push_back(nextafter(i * 0.5, kInf));
    args.push_back(nextafter(i * 0.5, -kInf));
  }
  for (double big : {0x1p52, 0x1p53, 0x1p31, 0x1p20, 0x1p21}) {
    for (double x : {big - 0.5, big - 1, big + 1, -big + 0.5, -big - 1, -big + 1}) args.push_back(x);
  }
  const int32_t ns[] = {0, 1, -1, 52, -52, 54, -54, 1023, -1022, -1074, -1075, 2000, -2000,
                        32767, -32768, 100000, -100000, 2147483647, -2147483647 - 1};
  std::vector<double> floors;
  for (double x : args) floors.push_back(floor(x));
  // The expected floors come from the default rounding mode (the C library's floor gives -0.0
  // for small positive arguments when rounding downward); ours must give them in every mode.
  int bad = 0;
  for (int mode : {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(fesetround(mode), 0);
    for (size_t i = 0; i < args.size(); ++i) {
      double x = args[i];
      double f = qlibc_floor(x), g = floors[i];
      if (!(std::isnan(g) ? std::isnan(f) : Bits(f) == Bits(g)) && bad++ < 10)
        ADD_FAILURE() << "floor(" << std::hexfloat << x << ") = " << f << " in mode " << mode;
      for (int32_t n : ns) {
        double s = qlibc_scalbn(x, n), t = scalbn(x, n);
        if (!(std::isnan(t) ? std::isnan(s) : Bits(s) == Bits(t)) && bad++ < 10)
          ADD_FAILURE() << "scalbn(" << std::hexfloat << x << ", " << n << ") = " << s
                        << ", C library " << t << " in mode " << mode;
      }
    }
  }
  fesetround(FE_TONEAREST);
  EXPECT_EQ(bad, 0);
}

TEST(QlibcMath, LogReductionRebuildsTheArgument) {
  for (double x : Randoms(15, 10000)) {
    x = fabs(x);
    if (!std::isfinite(x) || x == 0) continue;
    qlibc_LogReduced r = qlibc_LogReduce(x);
    ASSERT_GE(1 + r.f, 0.7071) << std::hexfloat << x;
    ASSERT_LT(1 + r.f, 1.4143) << std::hexfloat << x;
    ASSERT_EQ(ldexp(1 + r.f, r.k), x) << std::hexfloat << x;
    ASSERT_LE(UlpDistance(qlibc_LogKernel(r), log1p(r.f)), 1u) << std::hexfloat << x;
  }
}

TEST(QlibcMath, SqrtIsCorrectlyRounded) {
  for (double x : Randoms(16, 5000)) {
    double ours = qlibc_sqrt(x), theirs = sqrt(x);
    ASSERT_TRUE(std::isnan(theirs) ? std::isnan(ours) : Bits(ours) == Bits(theirs)) << x;
  }
}

}  // namespace
