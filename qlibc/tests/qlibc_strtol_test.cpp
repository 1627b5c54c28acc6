// The string-to-integer parsers against the C library's, over a corpus of hand-picked
// texts, every limit written out in each base, and random texts from a parser-hostile
// alphabet. The one stated difference: a "0x" prefix without a hex digit after it counts
// as no number at all, so the end is the text's start rather than the "x".
#include <errno.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "qlibc/qlibc_sys.h"
#include "qlibc/qlibc_stdlib.h"

namespace {

int OurErrno() {
#if defined(__aarch64__)
  return qlibc_errno();
#else
  return errno;
#endif
}

constexpr int kBases[] = {0, 2, 8, 10, 16, 36};

std::string InBase(unsigned __int128 v, int base) {
  std::string s;
  do {
    s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[int(v % base)]);
    v /= base;
  } while (v != 0);
  return s;
}

std::vector<std::string> Corpus() {
  std::vector<std::string> c = {
      "", " ", "+", "-", "0", "00", "08", "09", "0x", "0X", "0x1A", "  -0x1A", "0xg", "-0x",
      "+0x10", "0x0x1", "\t\n\v\f\r 42", " \x85" "1", "z", "Z", "zz", "1z", "0b101", "  +-5",
      "- 5", "\x80" "1", "1\x80", "12abc", "  0012", "-0", "+0", "0000000000000000000000001",
      "99999999999999999999999999", "-99999999999999999999999999", "7", "-7",
  };
  // Every limit of both types and one past it, in every base, with each sign and prefix.
  const unsigned __int128 two63 = (unsigned __int128)1 << 63;
  const unsigned __int128 two64 = (unsigned __int128)1 << 64;
  const unsigned __int128 limits[] = {two63 - 1, two63, two63 + 1, two64 - 1, two64, two64 + 1};
  for (int base : {2, 8, 10, 16, 36}) {
    for (unsigned __int128 v : limits) {
      std::string digits = InBase(v, base);
      for (const char* sign : {"", "+", "-"}) {
        c.push_back(std::string(sign) + digits);
        c.push_back(std::string(" ") + sign + digits + "9z");
        if (base == 16) c.push_back(std::string(sign) + "0x" + digits);
        if (base == 8) c.push_back(std::string(sign) + "0" + digits);
      }
    }
  }
  std::mt19937 rng(20261214);
  const std::string alphabet = " \t+-0123456789abcdefxyzXYZ";
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    int len = int(rng() % 24);
    for (int j = 0; j < len; ++j) s += alphabet[rng() % alphabet.size()];
    c.push_back(s);
  }
  return c;
}

// Where the stated difference applies: the digits would start right after a "0x" prefix
// that no hex digit follows.
bool BarePrefix(const std::string& s, int base) {
  if (base != 0 && base != 16) return false;
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  return s.compare(i, 2, "0x") == 0 || s.compare(i, 2, "0X") == 0
             ? !(i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 2])))
             : false;
}

struct Parsed {
  unsigned long long value;
  long end;
  int err;
};

template <typename Fn>
Parsed Ours(const std::string& s, Fn fn) {
  qlibc_errno() = 0;
  char* end = nullptr;
  unsigned long long v = (unsigned long long)fn(s.c_str(), &end);
  return {v, long(end - s.c_str()), OurErrno()};
}

template <typename Fn>
Parsed Theirs(const std::string& s, int base, Fn fn) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = (unsigned long long)fn(s.c_str(), &end);
  Parsed p{v, long(end - s.c_str()), errno};
  if (BarePrefix(s, base)) p.end = 0;
  return p;
}

void ExpectSame(const Parsed& ours, const Parsed& theirs, const std::string& s, int base,
                const char* fn) {
  EXPECT_TRUE(ours.value == theirs.value && ours.end == theirs.end && ours.err == theirs.err)
      << fn << "(\"" << s << "\", " << base << "): ours " << ours.value << " end " << ours.end
      << " errno " << ours.err << ", C library " << theirs.value << " end " << theirs.end
      << " errno " << theirs.err;
}

TEST(QlibcStrtol, MatchesTheCLibraryOverTheCorpus) {
  std::vector<std::string> corpus = Corpus();
  int failures = 0;
  for (const std::string& s : corpus) {
    for (int base : kBases) {
      auto ours_l = Ours(s, [&](const char* t, char** e) { return qlibc_strtol(t, e, base); });
      auto theirs_l = Theirs(s, base, [&](const char* t, char** e) { return strtol(t, e, base); });
      ExpectSame(ours_l, theirs_l, s, base, "strtol");
      auto ours_ul = Ours(s, [&](const char* t, char** e) { return qlibc_strtoul(t, e, base); });
      auto theirs_ul =
          Theirs(s, base, [&](const char* t, char** e) { return strtoul(t, e, base); });
      ExpectSame(ours_ul, theirs_ul, s, base, "strtoul");
      auto ours_ll = Ours(s, [&](const char* t, char** e) { return qlibc_strtoll(t, e, base); });
      auto theirs_ll =
          Theirs(s, base, [&](const char* t, char** e) { return strtoll(t, e, base); });
      ExpectSame(ours_ll, theirs_ll, s, base, "strtoll");
      auto ours_ull =
          Ours(s, [&](const char* t, char** e) { return qlibc_strtoull(t, e, base); });
      auto theirs_ull =
          Theirs(s, base, [&](const char* t, char** e) { return strtoull(t, e, base); });
      ExpectSame(ours_ull, theirs_ull, s, base, "strtoull");
      // A systematic fault would fail every case: stop after a screenful.
      if (zt::Test::HasFailure() && ++failures > 20) return;
    }
    EXPECT_EQ(qlibc_atoi(s.c_str()), atoi(s.c_str())) << "atoi(\"" << s << "\")";
    EXPECT_EQ(qlibc_atol(s.c_str()), atol(s.c_str())) << "atol(\"" << s << "\")";
  }
}

// The stated difference on its own, and the end pointer being optional.
TEST(QlibcStrtol, BareHexPrefixIsNoNumber) {
  const char* texts[] = {"0x", "  -0xg", "0X "};
  for (const char* t : texts) {
    for (int base : {0, 16}) {
      qlibc_errno() = 0;
      char* end = nullptr;
      EXPECT_EQ(qlibc_strtol(t, &end, base), 0) << t;
      EXPECT_EQ(end, t) << t;
      EXPECT_EQ(qlibc_strtoul(t, &end, base), 0u) << t;
      EXPECT_EQ(end, t) << t;
      EXPECT_EQ(OurErrno(), 0) << t;
    }
  }
  qlibc_errno() = 0;
  EXPECT_EQ(qlibc_strtol("-9223372036854775809", nullptr, 10), INT64_MIN);
  EXPECT_EQ(OurErrno(), ERANGE);
}

}  // namespace
