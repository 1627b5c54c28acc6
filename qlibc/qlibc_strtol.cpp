// String-to-integer parsers. The accumulation tests for overflow before every step, so a
// saturated result never depends on wrapped arithmetic.
#include "qlibc/qlibc_sys.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_string.h"

namespace {

// Value of c as a digit in bases up to 36, or 36 when it is no digit at all.
unsigned DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 36;
}

struct Prefix {
  const char* digits;
  bool negative;
  unsigned base;
};

// Blanks, sign and radix prefix. A "0x" is taken as a prefix even when no hex digit
// follows; the caller then reports the text's start as the end.
Prefix ParsePrefix(const char* text, int base) {
  const char* p = text;
  while (qlibc_isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = p[0] == '0' ? 8 : 10;
  }
  return {p, negative, unsigned(base)};
}

void SetEnd(char** end, const char* text, const char* digits, const char* p) {
  if (end != nullptr) *end = const_cast<char*>(p == digits ? text : p);
}

}  // namespace

extern "C" {

long qlibc_strtol(const char* text, char** end, int base) {
  Prefix pre = ParsePrefix(text, base);
  const char* p = pre.digits;
  const uint64_t b = pre.base;
  // Negative numbers are accumulated downward, so the most negative value is exact.
  int64_t value = 0;
  bool overflow = false;
  if (pre.negative) {
    const int64_t limit = INT64_MIN;
    const int64_t cutoff = limit / int64_t(b);
    const int64_t cutlim = -(limit % int64_t(b));
    for (unsigned d; (d = DigitValue(static_cast<unsigned char>(*p))) < b; ++p) {
      if (overflow) continue;
      if (value < cutoff || (value == cutoff && int64_t(d) > cutlim)) {
        overflow = true;
        value = limit;
        continue;
      }
      value = value * int64_t(b) - int64_t(d);
    }
  } else {
    const int64_t limit = INT64_MAX;
    const int64_t cutoff = limit / int64_t(b);
    const int64_t cutlim = limit % int64_t(b);
    for (unsigned d; (d = DigitValue(static_cast<unsigned char>(*p))) < b; ++p) {
      if (overflow) continue;
      if (value > cutoff || (value == cutoff && int64_t(d) > cutlim)) {
        overflow = true;
        value = limit;
        continue;
      }
      value = value * int64_t(b) + int64_t(d);
    }
  }
  if (overflow) qlibc_errno() = QLIBC_ERANGE;
  SetEnd(end, text, pre.digits, p);
  return value;
}

unsigned long qlibc_strtoul(const char* text, char** end, int base) {
  Prefix pre = ParsePrefix(text, base);
  const char* p = pre.digits;
  const uint64_t b = pre.base;
  const uint64_t cutoff = UINT64_MAX / b;
  const uint64_t cutlim = UINT64_MAX % b;
  uint64_t value = 0;
  bool overflow = false;
  for (unsigned d; (d = DigitValue(static_cast<unsigned char>(*p))) < b; ++p) {
    if (overflow) continue;
    if (value > cutoff || (value == cutoff && d > cutlim)) {
      overflow = true;
      value = UINT64_MAX;
      continue;
    }
    value = value * b + d;
  }
  if (overflow)
    qlibc_errno() = QLIBC_ERANGE;
  else if (pre.negative)
    value = 0 - value;
  SetEnd(end, text, pre.digits, p);
  return value;
}

long long qlibc_strtoll(const char* text, char** end, int base) {
  return qlibc_strtol(text, end, base);
}

unsigned long long qlibc_strtoull(const char* text, char** end, int base) {
  return qlibc_strtoul(text, end, base);
}

int qlibc_atoi(const char* text) { return int(qlibc_strtol(text, nullptr, 10)); }

long qlibc_atol(const char* text) { return qlibc_strtol(text, nullptr, 10); }

}  // extern "C"
