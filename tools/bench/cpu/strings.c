// String operations: scans, copies and compares of short and medium strings, through the C
// library (strlen, memchr, strchr, memcpy, strcpy, strcmp, memcmp) and in plain byte loops,
// over a table of 4096 generated words, ROUNDS times (argument 1, default 100). Prints a
// checksum of the lengths, positions and comparison signs.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define HOT __attribute__((noinline, optimize("no-tree-vectorize")))

enum { kWords = 4096, kWidth = 64 };
static char gWords[kWords][kWidth];
static char gCopy[kWidth];
static char gLine[kWords * 8];

// Only the sign of a comparison is defined; its size differs between C libraries.
static int Sign(int v) { return (v > 0) - (v < 0); }

HOT static size_t PlainLength(const char* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

HOT static void PlainCopy(char* d, const char* s) {
  while ((*d++ = *s++) != 0) {
  }
}

HOT static int PlainCompare(const char* a, const char* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return Sign((unsigned char)*a - (unsigned char)*b);
}

HOT static long PlainFind(const char* s, size_t n, char c) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] == c) return (long)i;
  return -1;
}

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 100;
  uint32_t x = 12345;
  for (int i = 0; i < kWords; ++i) {
    // Words of 8 to 55 letters sharing long prefixes, so compares run past the first bytes.
    x = x * 1103515245u + 12345u;
    const int len = 8 + (int)((x >> 16) % 48);
    for (int k = 0; k < len; ++k) gWords[i][k] = (char)('a' + (k < 12 ? k % 3 : (int)((x >> (k % 16)) + (uint32_t)i) % 26));
    gWords[i][len] = 0;
  }
  uint64_t sum = 0;
  for (int r = 0; r < rounds; ++r) {
    size_t line = 0;
    for (int i = 0; i < kWords; ++i) {
      const char* w = gWords[i];
      const char* v = gWords[(i * 7 + r) % kWords];
      // Through the C library.
      const size_t n = strlen(w);
      strcpy(gCopy, w);
      sum += n + (size_t)Sign(strcmp(gCopy, v)) * 3 + (size_t)Sign(memcmp(w, v, 8)) * 5;
      const char* p = strchr(w, 'q');
      sum += p ? (size_t)(p - w) : 1;
      p = memchr(w, 'z', n);
      sum += p ? (size_t)(p - w) * 7 : 2;
      if (line + n + 1 < sizeof gLine) {
        memcpy(gLine + line, w, n);
        line += n;
        gLine[line++] = ' ';
      }
      // In plain loops.
      const size_t m = PlainLength(v);
      PlainCopy(gCopy, v);
      sum = sum * 3 + m + (size_t)(PlainCompare(gCopy, w) + 1) * 11 + (size_t)(PlainFind(v, m, 'k') + 1);
    }
    gLine[line] = 0;
    sum ^= strlen(gLine) + (size_t)(PlainFind(gLine, line, '{') + 1);
  }
  printf("strings %d: checksum %016llx\n", rounds, (unsigned long long)sum);
  return 0;
}
