// The printf family of a static C library: integers of every width and base, strings with
// widths and precisions, doubles in %f %e %g %a, snprintf truncation, and both streams.
// Exits with 7 from main.
#include <stdio.h>
#include <stdint.h>
#include <limits.h>
#include <float.h>
#include <math.h>
#include <string.h>
#include <stddef.h>

// Runs tables of integers, words and doubles through fixed format strings, one output line per
// entry, then formats infinities, NaNs and a float. The buffer-writing calls come last on stdout,
// with their return counts printed.
static const long long kInts[] = {0, 1, -1, 7, -42, 255, 65535, INT_MAX, INT_MIN, 0x7fffffffffffLL,
                                  LLONG_MAX, LLONG_MIN, 1000000007LL};
static const double kDoubles[] = {0.0, -0.0, 1.0, -1.5, 0.1, 3.14159265358979, 2.5e-310, 1e300,
                                  -123456.789, 6.02214076e23, DBL_MAX, DBL_MIN, 1.0 / 3.0,
                                  0.5, 1e-5, 123456789.0};

int main(void) {
  for (unsigned i = 0; i < sizeof kInts / sizeof kInts[0]; ++i) {
    long long v = kInts[i];
    // %lld and %llx see all 64 bits; the others take a narrowed value, so LLONG_MIN prints as 0
    // under %d, and 65535 as -1 under %hd and 255 under %hhu.
    printf("%d|%i|%u|%x|%X|%o|%lld|%llx|%+d|% d|%08d|%-8d|%#x|%#o|%hd|%hhu\n", (int)v, (int)v,
           (unsigned)v, (unsigned)v, (unsigned)v, (unsigned)v, v, (unsigned long long)v, (int)v,
           (int)v, (int)v, (int)v, (unsigned)v, (unsigned)v, (short)v, (unsigned char)v);
  }
  const char* words[] = {"", "a", "hello", "translation", "x86-64 on AArch64"};
  // %*.*s takes 12 as width and 4 as precision, so "translation" becomes eight spaces and "tran";
  // the empty word passes '-' so that %c writes no null byte.
  for (unsigned i = 0; i < 5; ++i)
    printf("[%s][%10s][%-10s][%.3s][%*.*s][%c]\n", words[i], words[i], words[i], words[i], 12, 4,
           words[i], words[i][0] ? words[i][0] : '-');
  for (unsigned i = 0; i < sizeof kDoubles / sizeof kDoubles[0]; ++i) {
    double d = kDoubles[i];
    printf("%f|%.2f|%e|%.10e|%g|%.17g|%a|%12.4f|%-12.3e|%G|%E\n", d, d, d, d, d, d, d, d, d, d, d);
  }
  printf("%f %f %f %e %g %a\n", INFINITY, -INFINITY, NAN, INFINITY, -INFINITY, NAN);
  float f = 1.0f / 7.0f;
  printf("%f %.9g %a\n", f, f, f);
  char small[16];
  // The full text needs 25 characters, and snprintf returns that count although small keeps only
  // "truncated-12345" and the terminator.
  int n = snprintf(small, sizeof small, "%s-%d-%f", "truncated", 123456, 2.75);
  printf("snprintf %d [%s]\n", n, small);
  char big[200];
  n = sprintf(big, "%5.1f%%|%p|%zu|%jd|%td", 99.95, (void*)0, sizeof(big), (intmax_t)-5,
              (ptrdiff_t)17);
  puts(big);
  printf("n=%d len=%zu\n", n, strlen(big));
  fprintf(stderr, "to stderr: %d %s %.3f\n", 42, "err", 2.0 / 3.0);
  fputs("unbuffered line\n", stderr);
  return 7;
}
