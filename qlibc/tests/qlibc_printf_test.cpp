// The printf engine against the C library's snprintf: tables of flags, widths,
// precisions, length modifiers and conversions over edge values, each compared at every
// buffer size around the end of its text; then the formats where the engine deliberately
// differs (no floating point, no wide characters, its own text for null pointers and
// unknown conversions), positional arguments, and the failure results.
#include <errno.h>
#include <float.h>
#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_sys.h"

// The formats are built at run time, and some deliberately use what the C library does not.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

constexpr size_t kBufSize = 8192;

struct Mismatches {
  int cases = 0;
  int failures = 0;
  void Fail(const std::string& what) {
    if (++failures <= 20) ADD_FAILURE() << what;
  }
};

std::string Show(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

// One format and its arguments through both implementations: the full text, then (when
// asked) every buffer size from 0 to 3 and from 3 below the text's length to 2 above it,
// checking the result, the stored bytes and that nothing past the size is touched.
template <class... A>
void Compare(Mismatches& m, const std::string& format, bool sweep, A... args) {
  const char* fmt = format.c_str();
  ++m.cases;
  char want[kBufSize + 16], got[kBufSize + 16];
  int wn = snprintf(want, kBufSize, fmt, args...);
  int gn = qlibc_snprintf(got, kBufSize, fmt, args...);
  if (wn != gn || wn < 0 || size_t(wn) >= kBufSize || memcmp(want, got, size_t(wn) + 1) != 0) {
    m.Fail("\"" + format + "\": glibc " + std::to_string(wn) + " [" + Show(want, wn < 0 ? 0 : wn) +
           "], qlibc " + std::to_string(gn) + " [" + Show(got, gn < 0 ? 0 : gn) + "]");
    return;
  }
  if (!sweep) return;
  std::vector<size_t> sizes = {0, 1, 2, 3};
  for (int s = wn - 3; s <= wn + 2; ++s)
    if (s > 3) sizes.push_back(size_t(s));
  for (size_t size : sizes) {
    memset(want, 0x7e, sizeof want);
    memset(got, 0x7e, sizeof got);
    int wr = snprintf(want, size, fmt, args...);
    int gr = qlibc_snprintf(got, size, fmt, args...);
    if (wr != gr || memcmp(want, got, size + 8) != 0) {
      m.Fail("\"" + format + "\" at size " + std::to_string(size) + ": glibc [" +
             Show(want, int(size)) + "], qlibc [" + Show(got, int(size)) + "]");
      return;
    }
  }
}

struct Opt {
  const char* text;
  bool star;
  int value;
};
const Opt kWidths[] = {{"", false, 0},  {"1", false, 0}, {"7", false, 0},
                       {"22", false, 0}, {"*", true, 9},  {"*", true, -9}};
const Opt kPrecisions[] = {{"", false, 0},   {".", false, 0},   {".0", false, 0},
                           {".1", false, 0}, {".5", false, 0},  {".22", false, 0},
                           {".*", true, 3},  {".*", true, -1}};

// Calls Compare with the asterisk arguments the width and precision need before v.
template <class V>
void CompareWith(Mismatches& m, const std::string& format, const Opt& w, const Opt& p, V v, bool sweep) {
  if (w.star && p.star) {
    Compare(m, format, sweep, w.value, p.value, v);
  } else if (w.star) {
    Compare(m, format, sweep, w.value, v);
  } else if (p.star) {
    Compare(m, format, sweep, p.value, v);
  } else {
    Compare(m, format, sweep, v);
  }
}

std::string Flags(unsigned mask) {
  std::string f;
  const char kFlagChars[] = "-+ #0";
  for (int i = 0; i < 5; ++i)
    if (mask & (1u << i)) f += kFlagChars[i];
  return f;
}

const uint64_t kEdgeValues[] = {
    0,          1,          uint64_t(-1),        7,          8,
    42,         127,        128,                 255,        256,
    32767,      32768,      65535,               65536,      uint64_t(INT_MAX),
    uint64_t(INT_MIN),      uint64_t(UINT_MAX),  uint64_t(LLONG_MAX),   uint64_t(LLONG_MIN),
    uint64_t(ULLONG_MAX),   10000000000ull,      0x123456789abcdefull, uint64_t(-1000),
};
const char kIntConversions[] = "diouxX";

TEST(QlibcPrintf, IntegersMatchGlibcForEveryFlagWidthAndPrecision) {
  Mismatches m;
  const uint64_t values[] = {0, 1, uint64_t(-1), 8, 42, 255, uint64_t(INT_MIN), uint64_t(INT_MAX)};
  int n = 0;
  for (unsigned mask = 0; mask < 32; ++mask)
    for (const Opt& w : kWidths)
      for (const Opt& p : kPrecisions)
        for (const char* c = kIntConversions; *c; ++c)
          for (uint64_t v : values) {
            std::string f = "<%" + Flags(mask) + w.text + p.text + *c + ">";
            CompareWith(m, f, w, p, int(v), ++n % 16 == 0);
          }
  EXPECT_EQ(m.failures, 0) << "of " << m.cases;
  EXPECT_GE(m.cases, 70000);
}

TEST(QlibcPrintf, LengthModifiersMatchGlibcOnEdgeValues) {
  Mismatches m;
  const char* lengths[] = {"", "hh", "h", "l", "ll", "q", "j", "t", "z"};
  const char* specs[] = {"", "+", "#", "-12", "012", "#.20", " 25.3", "-#30.25"};
  for (const char* len : lengths) {
    bool wide = len[0] != 0 && len[0] != 'h';
    for (const char* spec : specs)
      for (const char* c = kIntConversions; *c; ++c)
        for (uint64_t v : kEdgeValues) {
          std::string f = std::string("[%") + spec + len + *c + "]";
          if (wide) {
            Compare(m, f, true, static_cast<long long>(v));
          } else {
            Compare(m, f, true, static_cast<int>(v));
          }
        }
  }
  EXPECT_EQ(m.failures, 0) << "of " << m.cases;
}

TEST(QlibcPrintf, StringsCharactersAndPointersMatchGlibc) {
  Mismatches m;
  std::string longText(300, 'x');
  for (int i = 0; i < 300; ++i) longText[size_t(i)] = char('a' + i % 26);
  const char* strings[] = {"", "a", "hello", "tab\there", longText.c_str()};
  const int chars[] = {'a', 0, 0x7f, 0xff, -1, 0x141};
  const uintptr_t pointers[] = {1, 0x1234, 0x7ffff000, uintptr_t(-1)};
  for (unsigned mask = 0; mask < 32; ++mask) {
    // The zero flag pads strings and characters with zeros (see the deviations below).
    bool zeroPad = (mask & 16) != 0 && (mask & 1) == 0;
    for (const Opt& w : kWidths) {
      for (const Opt& p : kPrecisions) {
        if (!zeroPad) {
          for (const char* s : strings)
            CompareWith(m, "(%" + Flags(mask) + w.text + p.text + "s)", w, p, s, true);
          for (int c : chars) CompareWith(m, "(%" + Flags(mask) + w.text + p.text + "c)", w, p, c, true);
        }
        // The sign flags are for signed conversions only; glibc gives pointers one.
        if ((mask & 6) == 0)
          for (uintptr_t v : pointers)
            CompareWith(m, "(%" + Flags(mask) + w.text + p.text + "p)", w, p,
                        reinterpret_cast<void*>(v), true);
      }
    }
  }
  EXPECT_EQ(m.failures, 0) << "of " << m.cases;
}

TEST(QlibcPrintf, TextPercentAndMixedFormatsMatchGlibc) {
  Mismatches m;
  std::string big(3000, 'z');
  Compare(m, "", true, 0);
  Compare(m, "plain text", true, 0);
  Compare(m, "%%", true, 0);
  Compare(m, "100%% sure %d%%", true, 5);
  Compare(m, big + "%d" + big, false, 7);
  Compare(m, "%s=%d, %s=%#llx (%c)\n", true, "alpha", -3, "beta", 0xdeadbeefULL, 'q');
  Compare(m, "QG%d(%s): 0x%llx %lld\n", true, 17, "rsp", 0xffffffffffffff80ULL, -128LL);
  Compare(m, "ST%d: 0x%x%.8x\n", true, 3, 0x3ff00000u, 0x1u);
  Compare(m, "%'d|% +d|%+ d|%-+5d|%0-5d|%-05d", true, 1234567, 5, 5, 5, 5, 5);
  Compare(m, "%lc|%c", true, 'a', 'b');
  // Huge widths and precisions, filled in many pieces.
  Compare(m, "%.300d|%-+400.350lld|%#.1000o|%2000.1999X", true, 5, -7LL, 8u, 0xabcu);
  Compare(m, "%3000s|%-1500c|%.1s", true, "s", 'c', "xyz");
  EXPECT_EQ(m.failures, 0) << "of " << m.cases;
}

TEST(QlibcPrintf, CountStoresMatchGlibcAtEveryLength) {
  signed char hh[2];
  short h[2];
  int i[2];
  long l[2];
  long long ll[2];
  intmax_t j[2];
  ptrdiff_t t[2];
  size_t z[2];
  std::string pad(300, '.');
  std::string fmt = pad + "%hhn%s%hn%5d%n%ln%-9x%lln|%jn%tn%zn";
  char a[512], b[512];
  int r0 = snprintf(a, sizeof a, fmt.c_str(), &hh[0], "abc", &h[0], 7, &i[0], &l[0], 0x1f, &ll[0], &j[0],
                    &t[0], &z[0]);
  int r1 = qlibc_snprintf(b, sizeof b, fmt.c_str(), &hh[1], "abc", &h[1], 7, &i[1], &l[1], 0x1f, &ll[1],
                          &j[1], &t[1], &z[1]);
  EXPECT_EQ(r0, r1);
  EXPECT_STREQ(a, b);
  EXPECT_EQ(hh[0], hh[1]);  // 300 wraps in a char
  EXPECT_EQ(h[0], h[1]);
  EXPECT_EQ(i[0], i[1]);
  EXPECT_EQ(l[0], l[1]);
  EXPECT_EQ(ll[0], ll[1]);
  EXPECT_EQ(j[0], j[1]);
  EXPECT_EQ(t[0], t[1]);
  EXPECT_EQ(z[0], z[1]);
}

#define QT_ARGS10(b) b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9, b + 10
#define QT_ARGS100(b)                                                                     \
  QT_ARGS10(b), QT_ARGS10(b + 10), QT_ARGS10(b + 20), QT_ARGS10(b + 30), QT_ARGS10(b + 40), \
      QT_ARGS10(b + 50), QT_ARGS10(b + 60), QT_ARGS10(b + 70), QT_ARGS10(b + 80), QT_ARGS10(b + 90)
#define QT_ARGS1000(b)                                                                          \
  QT_ARGS100(b), QT_ARGS100(b + 100), QT_ARGS100(b + 200), QT_ARGS100(b + 300), QT_ARGS100(b + 400), \
      QT_ARGS100(b + 500), QT_ARGS100(b + 600), QT_ARGS100(b + 700), QT_ARGS100(b + 800),      \
      QT_ARGS100(b + 900)

TEST(QlibcPrintf, PositionalArgumentsMatchGlibc) {
  Mismatches m;
  Compare(m, "%2$s %1$s", true, "a", "b");
  Compare(m, "%1$s %1$s %1$.1s", true, "dup");
  Compare(m, "%3$*1$.*2$d|%3$-*1$d|", true, 9, 4, -42);
  Compare(m, "%2$lld %1$hhd %3$#x %4$c %5$p", true, 300, LLONG_MIN, 255u, 'z', reinterpret_cast<void*>(0x10));
  Compare(m, "%1$jd %2$zu %3$td %4$d", true, intmax_t(INT64_MIN), size_t(-1), ptrdiff_t(-5), 77);
  // Above 8 positions the argument table is mapped; the type table grows past 8 too.
  Compare(m, "%12$d %1$d %11$lld %10$s %9$d %8$d %7$d %6$d %5$d %4$d %3$d %2$d", true, 1, 2, 3, 4, 5, 6, 7,
          8, 9, "ten", 11LL, 12);
  // Positions past the first enlarged type table (4096 entries).
  Compare(m, "%4100$d %1$d %4096$d %2048$d", false, QT_ARGS1000(0), QT_ARGS1000(1000), QT_ARGS1000(2000),
          QT_ARGS1000(3000), QT_ARGS100(4000));
  EXPECT_EQ(m.failures, 0) << "of " << m.cases;
}

struct PartCase {
  const char* format;
  const char* expected;
};

// Where the engine's own rules give another text than glibc's.
TEST(QlibcPrintf, DeviationsFromGlibcFollowTheEnginesRules) {
  char buf[256];
  auto check = [&](const char* format, const char* expected, int r) {
    EXPECT_EQ(r, int(strlen(expected))) << format;
    EXPECT_STREQ(buf, expected) << format;
  };
  // Zero padding applies to strings and characters too.
  check("%05s", "000ab", qlibc_snprintf(buf, sizeof buf, "%05s", "ab"));
  check("%05c", "0000a", qlibc_snprintf(buf, sizeof buf, "%05c", 'a'));
  check("%-05s|", "ab   |", qlibc_snprintf(buf, sizeof buf, "%-05s|", "ab"));
  // Pointers: always 0x and hexadecimal digits, never a sign.
  check("%p", "0x0", qlibc_snprintf(buf, sizeof buf, "%p", nullptr));
  check("%5p", "  0x0", qlibc_snprintf(buf, sizeof buf, "%5p", nullptr));
  check("%.0p", "0x", qlibc_snprintf(buf, sizeof buf, "%.0p", nullptr));
  check("%+p", "0x1234", qlibc_snprintf(buf, sizeof buf, "%+p", reinterpret_cast<void*>(0x1234)));
  check("% 8p", "  0x1234", qlibc_snprintf(buf, sizeof buf, "% 8p", reinterpret_cast<void*>(0x1234)));
  // A null string with a precision is cut like any other string.
  check("%.2s", "(n", qlibc_snprintf(buf, sizeof buf, "%.2s", static_cast<char*>(nullptr)));
  check("%s", "(null)", qlibc_snprintf(buf, sizeof buf, "%s", static_cast<char*>(nullptr)));
  // Any other character is printed itself, filled to the width, and takes no argument.
  check("%5%", "    %", qlibc_snprintf(buf, sizeof buf, "%5%"));
  check("%-5%|", "%    |", qlibc_snprintf(buf, sizeof buf, "%-5%|"));
  check("%05%", "0000%", qlibc_snprintf(buf, sizeof buf, "%05%"));
  check("abc%", "abc", qlibc_snprintf(buf, sizeof buf, "abc%"));
  check("%y%d", "y3", qlibc_snprintf(buf, sizeof buf, "%y%d", 3));
  check("%5y|%-3m|%S", "    y|m  |S", qlibc_snprintf(buf, sizeof buf, "%5y|%-3m|%S"));
  check("%Ld", "Ld", qlibc_snprintf(buf, sizeof buf, "%Ld", 5));
  // Upper-case D, O and U take a long.
  check("%D %O %U", "-5 10 18446744073709551615",
        qlibc_snprintf(buf, sizeof buf, "%D %O %U", -5L, 8L, -1L));
  check("%+.3D|%#O", "-005|01777777777777777777777",
        qlibc_snprintf(buf, sizeof buf, "%+.3D|%#O", -5L, -1L));
  // No wide conversions: l changes nothing for c and s.
  check("%ls|%lc", "ab|c", qlibc_snprintf(buf, sizeof buf, "%ls|%lc", "ab", 'c'));
}

// No floating-point conversion: each letter stands for itself and takes no argument, so
// the double arguments stay unread and the integer after them is the one printed.
TEST(QlibcPrintf, FloatingPointConversionsPrintTheirLetter) {
  const double values[] = {0.0, -0.0, 1.5, NAN, -NAN, INFINITY, -INFINITY, DBL_MIN / 4, DBL_MAX, 4.9e-324};
  const PartCase cases[] = {
      {"%f|%d", "f|42"},       {"%e|%d", "e|42"},      {"%g|%E|%G|%d", "g|E|G|42"},
      {"%a%A%F|%d", "aAF|42"}, {"%5.2f|%d", "    f|42"}, {"%05.1f|%d", "0000f|42"},
      {"%-4f|%d", "f   |42"},  {"%+.500f|%d", "f|42"},  {"%Lf|%lf|%d", "Lf|f|42"},
      {"%#.0e|%d", "e|42"},
  };
  char buf[64];
  for (double v : values)
    for (const PartCase& c : cases) {
      int r = qlibc_snprintf(buf, sizeof buf, c.format, v, 42);
      EXPECT_EQ(r, int(strlen(c.expected))) << c.format << " " << v;
      EXPECT_STREQ(buf, c.expected) << c.format << " " << v;
    }
}

TEST(QlibcPrintf, StringTargetsTruncateAndCount) {
  char buf[8];
  memset(buf, 'q', sizeof buf);
  EXPECT_EQ(qlibc_snprintf(buf, 4, "%s", "abcdef"), 6);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], 'q');
  memset(buf, 'q', sizeof buf);
  EXPECT_EQ(qlibc_snprintf(buf, 0, "%s", "abcdef"), 6);
  EXPECT_EQ(buf[0], 'q');
  EXPECT_EQ(qlibc_snprintf(nullptr, 0, "%d", 123456), 6);
  // A size above the largest int is as good as unlimited.
  EXPECT_EQ(qlibc_snprintf(buf, SIZE_MAX, "%s", "abc"), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(qlibc_sprintf(buf, "%d|%s", -12, "xy"), 6);
  EXPECT_STREQ(buf, "-12|xy");
}

TEST(QlibcPrintf, OversizedNumbersAndCountsFailWithEnomem) {
  char buf[32];
  struct Case {
    const char* format;
    int width;
  } cases[] = {
      {"%2147483648d", 0},  {"%.2147483648d", 0}, {"%2147483648$d", 0},  {"%*2147483648$d", 0},
      {"%1$*2147483648$d", 0}, {"x%2147483647d", 0}, {"%*d", INT_MIN}, {"x%.*d", INT_MAX},
      {"%+.*d", INT_MAX}, {"%#.*x", INT_MAX - 1},
  };
  for (const Case& c : cases) {
    qlibc_errno() = 0;
    EXPECT_EQ(qlibc_snprintf(buf, sizeof buf, c.format, c.width, 1), -1) << c.format;
    EXPECT_EQ(qlibc_errno(), QLIBC_ENOMEM) << c.format;
  }
  EXPECT_EQ(qlibc_snprintf(buf, sizeof buf, "%*d", -5, 1), 5);
  EXPECT_STREQ(buf, "1    ");
}

}  // namespace
