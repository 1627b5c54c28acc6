// The scanf engine over a string stream against the C library's fscanf over fmemopen:
// the result, every byte stored and the input left unread must agree. Then the cases
// where the engine's rules differ from glibc's, each with its own expected outcome.
#define _GNU_SOURCE 1
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "tests/support/zt_test.h"

#include "qlibc/qlibc_stdio.h"

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {

constexpr int kSlots = 4;
constexpr size_t kSlotSize = 64;

// Every conversion stores into one of four 64-byte slots, filled beforehand with a
// pattern, so that the width of each store shows in the bytes after it.
struct Outcome {
  int result;
  alignas(8) unsigned char slots[kSlots][kSlotSize];
  std::string rest;
};

Outcome Glibc(const std::string& input, const char* format) {
  Outcome o;
  memset(o.slots, 0x5a, sizeof o.slots);
  FILE* f = input.empty() ? fopen("/dev/null", "r") : fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  o.result = fscanf(f, format, o.slots[0], o.slots[1], o.slots[2], o.slots[3]);
  char buf[4096];
  size_t n = fread(buf, 1, sizeof buf, f);
  o.rest.assign(buf, n);
  fclose(f);
  return o;
}

Outcome Qlibc(const std::string& input, const char* format) {
  Outcome o;
  memset(o.slots, 0x5a, sizeof o.slots);
  qlibc_FILE f;
  qlibc_StreamExt ext;
  qlibc_OpenStringReader(&f, &ext, input.data(), input.size());
  o.result = qlibc_fscanf(&f, format, o.slots[0], o.slots[1], o.slots[2], o.slots[3]);
  char buf[4096];
  size_t n = qlibc_fread(buf, 1, sizeof buf, &f);
  o.rest.assign(buf, n);
  return o;
}

std::string Hex(const unsigned char* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

void ExpectSame(const Outcome& want, const Outcome& got, const std::string& what) {
  EXPECT_EQ(got.result, want.result) << what;
  EXPECT_EQ(got.rest, want.rest) << what;
  for (int i = 0; i < kSlots; ++i)
    EXPECT_EQ(Hex(got.slots[i], 24), Hex(want.slots[i], 24)) << what << " slot " << i;
}

struct Case {
  const char* input;
  const char* format;
};

const Case kSameAsGlibc[] = {
    // d and its lengths
    {"42", "%d"}, {"  42\n", "%d"}, {"-42", "%d"}, {"+42", "%d"}, {"abc", "%d"}, {"", "%d"},
    {"   ", "%d"}, {"2147483647", "%d"}, {"2147483648", "%d"},
    {"-2147483648", "%d"}, {"99999999999", "%d"}, {"12345", "%3d"}, {"0x1f", "%d"}, {"007", "%d"},
    {"1e5", "%d"}, {"\t\n 7x", "%d"}, {"-1234567", "%5d"}, {"300", "%hhd"}, {"-129", "%hhd"},
    {"70000", "%hd"}, {"256", "%hhu"}, {"-1", "%hu"}, {"-9223372036854775808", "%ld"},
    {"9223372036854775807", "%lld"}, {"9223372036854775808", "%lld"}, {"-5", "%jd"}, {"-5", "%zd"},
    {"-5", "%td"}, {"-5", "%qd"}, {"12 34 56", "%d%d%d"}, {"12,34", "%d,%d"}, {"1 2", "%*d %d"},
    // i: the base from the prefix
    {"0x1f", "%i"}, {"017", "%i"}, {"0X1F", "%i"}, {"-0x1f", "%i"}, {"08", "%i"}, {"0", "%i"},
    {"-017", "%i"}, {"+0x10", "%i"}, {"1234", "%i"}, {"0xffffffff", "%i"}, {"9", "%i"}, {"x1", "%i"},
    {"0x7fffffffffffffff", "%lli"}, {"0777", "%hhi"}, {"0x1g", "%i"}, {"0xfz", "%li"},
    // u, o, x, p
    {"-1", "%u"}, {"4294967295", "%u"}, {"4294967296", "%u"}, {"18446744073709551615", "%llu"},
    {"18446744073709551616", "%llu"}, {"+5", "%u"}, {"777", "%o"}, {"8", "%o"}, {"0777", "%o"},
    {"-10", "%o"}, {"078", "%o"}, {"ff", "%x"}, {"0xff", "%x"}, {"0XFF", "%X"}, {"-0x1f", "%x"},
    {"fg", "%x"}, {"DEADbeef", "%x"}, {"123456789abcdef0", "%lx"}, {"0x1234", "%p"}, {"1234", "%p"},
    {"  12ab", "%2x%x"}, {"x", "%x"},
    // c
    {"abc", "%c"}, {"abc", "%3c"}, {" x", "%c"}, {"xyz", "%*c%c"}, {"ab cd", "%2c%n"}, {"\n", "%c"},
    // s
    {"  hello world", "%s %s"}, {"abcdef", "%3s"}, {"abcdef", "%3s%s"}, {"   ", "%s"},
    {"one two", "%*s %s"}, {"tab\there", "%s"},
    // [ sets
    {"abcd", "%[a-c]"}, {"x,y", "%[^,]"}, {"]a]", "%[]a]"}, {"-a", "%[-a]"}, {"a-z", "%[a-]"},
    {"ab]c", "%[^]]"}, {"a-c", "%[c-a]"}, {"abcdef", "%[a-c-e]"}, {"ab", "%[a-a]"}, {"abc", "%[^a]"},
    {"abc", "%2[a-z]"}, {"abc1", "%*[a-z]%n"}, {"12ab", "%[0-9]%[a-z]"}, {"", "%[a]"},
    // literals, white space, n and suppression
    {"a=1", "a=%d"}, {"b=1", "a=%d"}, {"5x", "%dx"}, {"5y", "%dx"}, {"% 5", "%%%d"}, {"", "abc"},
    {"", " %d"}, {"1 ", "%d %d"}, {"7 ", "%d%n"}, {"7 ", "%d %n"}, {"300", "%hhn%d"},
    {"1 2 3", "%d %*d %d %n"}, {"12", "%ln%d%ln"}, {"  x", " %c"},
};

TEST(QlibcScanf, ConversionsMatchGlibc) {
  for (const Case& c : kSameAsGlibc) {
    std::string what = std::string("\"") + c.format + "\" on \"" + c.input + "\"";
    ExpectSame(Glibc(c.input, c.format), Qlibc(c.input, c.format), what);
  }
}

// Where the engine's rules give another outcome than glibc's.
TEST(QlibcScanf, DeviationsFromGlibcFollowTheEnginesRules) {
  struct Expected {
    const char* input;
    const char* format;
    int result;
    int64_t value;  // what the first slot holds, read at the conversion's width
    int width;
    const char* rest;
  } cases[] = {
      // A 0x without digits leaves its x unread; glibc consumes it.
      {"0x", "%i", 1, 0, 4, "x"},
      {"0x", "%x", 1, 0, 4, "x"},
      {"0xz", "%x", 1, 0, 4, "xz"},
      {"0x1f", "%2i", 1, 0, 4, "x1f"},
      // A lone sign goes back into the input.
      {"-", "%d", 0, 0x5a5a5a5a, 4, "-"},
      {"-a", "%d", 0, 0x5a5a5a5a, 4, "-a"},
      {"-5", "%1i", 0, 0x5a5a5a5a, 4, "-5"},
      {"+-1", "%d", 0, 0x5a5a5a5a, 4, "+-1"},
      {"--1", "%d", 0, 0x5a5a5a5a, 4, "--1"},
      // A percent sign in the format matches without skipping white space first.
      {" %5", "%%%d", 0, 0x5a5a5a5a, 4, " %5"},
      // Other letters read decimal integers: a long for upper case, an int otherwise.
      {"12.5", "%f", 1, 12, 4, ".5"},
      {"-7e3", "%e", 1, -7, 4, "e3"},
      {"-12.5", "%F", 1, -12, 8, ".5"},
      {"123", "%D", 1, 123, 8, ""},
      {"777", "%O", 1, 0777, 8, ""},
      {"9", "%Lf", 1, 9, 4, ""},
      // A set runs to the end of the format when no "]" closes it.
      {"aaa]", "%[^]", 1, 0x00616161, 4, "]"},
      // A percent sign ending the format.
      {"12", "%d%", -1, 12, 4, ""},
      {"12", "%5", -1, 0x5a5a5a5a, 4, "12"},
  };
  for (const Expected& c : cases) {
    std::string what = std::string("\"") + c.format + "\" on \"" + c.input + "\"";
    Outcome o = Qlibc(c.input, c.format);
    EXPECT_EQ(o.result, c.result) << what;
    int64_t v = 0;
    if (c.width == 4) {
      int32_t v32;
      memcpy(&v32, o.slots[0], 4);
      v = v32;
    } else {
      memcpy(&v, o.slots[0], 8);
    }
    EXPECT_EQ(v, c.value) << what;
    EXPECT_EQ(o.rest, c.rest) << what;
  }
}

TEST(QlibcScanf, NumericFieldsStopAt512Characters) {
  std::string digits(600, '1');
  Outcome o = Qlibc(digits, "%lld%n");
  EXPECT_EQ(o.result, 1);
  int64_t v;
  memcpy(&v, o.slots[0], 8);
  EXPECT_EQ(v, INT64_MAX);  // overflow gives the limit
  EXPECT_EQ(o.rest, std::string(88, '1'));
  // Below the cut the field is whole, as in glibc.
  std::string zeros(500, '0');
  zeros += "42";
  ExpectSame(Glibc(zeros, "%d"), Qlibc(zeros, "%d"), "502 digits");
  // A width above 512 is 512.
  o = Qlibc(digits, "%999lld");
  EXPECT_EQ(o.rest, std::string(88, '1'));
}

TEST(QlibcScanf, ScanStringTakesAnArgumentList) {
  int a = 0;
  char word[16];
  unsigned long long u = 0;
  EXPECT_EQ(qlibc_ScanString("  42 word 18446744073709551615", "%d %15s %llu", &a, word, &u), 3);
  EXPECT_EQ(a, 42);
  EXPECT_STREQ(word, "word");
  EXPECT_EQ(u, ULLONG_MAX);
  EXPECT_EQ(qlibc_ScanString("", "%d", &a), -1);
  EXPECT_EQ(qlibc_ScanString("7", "%d %d", &a, &a), 1);
}

}  // namespace
