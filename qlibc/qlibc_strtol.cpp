// String-to-integer parsers.
#include "qlibc/qlibc_strtol.h"

#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"

namespace {

inline int DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 0x7fffffff;  // above every base
}

// Skips blanks, the sign and the base prefix; returns where the digits start.
const unsigned char* ParsePrefix(const char* text, bool* negative, int* base) {
  auto* s = reinterpret_cast<const unsigned char*>(text);
  while (qlibc_isspace(*s)) ++s;
  *negative = false;
  if (*s == '+' || *s == '-') *negative = *s++ == '-';
  if ((*base == 0 || *base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s += 2;
    *base = 16;
  } else if (*base == 0) {
    *base = *s == '0' ? 8 : 10;
  }
  return s;
}

inline void SetEnd(char** end, const char* text, const unsigned char* s, bool any) {
  if (end != nullptr) *end = const_cast<char*>(any ? reinterpret_cast<const char*>(s) : text);
}

}  // namespace

extern "C" {

int64_t qlibc_strtol(const char* text, char** end, int base) {
  bool negative;
  const unsigned char* s = ParsePrefix(text, &negative, &base);
  // Negative numbers accumulate downward, so that the most negative value is exact. A
  // negative base takes no digit at all.
  int64_t limit = negative ? INT64_MIN : INT64_MAX;
  int64_t cutoff = base > 0 ? limit / base : 0;
  int cutlim = base > 0 ? int(negative ? -(limit % base) : limit % base) : 0;
  int64_t acc = 0;
  bool any = false, overflow = false;
  for (;; ++s) {
    int d = DigitValue(*s);
    if (d >= base) break;
    any = true;
    if (overflow) continue;
    if (negative ? (acc < cutoff || (acc == cutoff && d > cutlim))
                 : (acc > cutoff || (acc == cutoff && d > cutlim))) {
      overflow = true;
      acc = limit;
      qlibc_errno() = QLIBC_ERANGE;
      continue;
    }
    acc = negative ? acc * base - d : acc * base + d;
  }
  SetEnd(end, text, s, any);
  return acc;
}

uint64_t qlibc_strtoul(const char* text, char** end, int base) {
  bool negative;
  const unsigned char* s = ParsePrefix(text, &negative, &base);
  uint64_t ubase = base > 0 ? uint64_t(base) : 1;
  uint64_t cutoff = UINT64_MAX / ubase;
  uint64_t cutlim = UINT64_MAX % ubase;
  uint64_t acc = 0;
  bool any = false, overflow = false;
  for (;; ++s) {
    int d = DigitValue(*s);
    if (d >= base) break;
    any = true;
    if (overflow) continue;
    if (acc > cutoff || (acc == cutoff && uint64_t(d) > cutlim)) {
      overflow = true;
      acc = UINT64_MAX;
      qlibc_errno() = QLIBC_ERANGE;
      continue;
    }
    acc = acc * uint64_t(base) + uint64_t(d);
  }
  if (negative && !overflow) acc = 0 - acc;
  SetEnd(end, text, s, any);
  return acc;
}

}  // extern "C"
