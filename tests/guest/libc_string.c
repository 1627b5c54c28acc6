// String and memory functions of a static C library over every source and destination
// alignment 0-63 and lengths around the vector widths (strlen, strchr, strrchr, memchr,
// memcmp, strcmp, strncmp, memcpy, memmove both ways, memset, strcpy, strncpy, strstr,
// strspn, strcspn); each result is folded into a digest. Exits with 0.
#include <stdio.h>
#include <string.h>
#include <stdint.h>

// Runs the routines on freshly filled buffers for each alignment pair and length, folding results
// into one running digest instead of judging them. gA holds the source text, gB the destination
// and gC a reference copy. Steps within a case depend on their order, as later calls read what
// earlier ones left behind.
static unsigned char gA[512] __attribute__((aligned(64)));
static unsigned char gB[512] __attribute__((aligned(64)));
static unsigned char gC[512] __attribute__((aligned(64)));
static const size_t kLengths[] = {0, 1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 128, 200};
static uint64_t gDigest = 1469598103934665603ULL;

static void mix(uint64_t v) { gDigest = (gDigest ^ v) * 1099511628211ULL; }
// An offset keeps load addresses out of the digest; a null result becomes all ones, distinct from
// a hit at offset 0.
static void mixPtr(const void* p, const void* base) { mix(p ? (uint64_t)((const unsigned char*)p - (const unsigned char*)base) : ~0ULL); }
// C defines only the sign of a comparison result, so its magnitude must not reach the digest.
static int sign(int v) { return (v > 0) - (v < 0); }

static void fillText(unsigned char* p, size_t n, unsigned salt) {
  for (size_t i = 0; i < n; ++i) p[i] = (unsigned char)('a' + (i * 7 + salt) % 26);
  p[n] = 0;
}

int main(void) {
  unsigned checks = 0;
  for (unsigned sa = 0; sa < 64; sa += 1) {
    for (unsigned da = 0; da < 64; da += 5) {
      for (unsigned li = 0; li < sizeof kLengths / sizeof kLengths[0]; ++li) {
        size_t n = kLengths[li];
        unsigned char* s = gA + sa;
        unsigned char* d = gB + da;
        memset(gA, 0x55, sizeof gA);
        memset(gB, 0xaa, sizeof gB);
        fillText(s, n, sa);
        mix(strlen((char*)s));
        mixPtr(strchr((char*)s, 'q'), s);
        mixPtr(strrchr((char*)s, 'h'), s);
        mixPtr(strchr((char*)s, 0), s);
        mixPtr(memchr(s, 'z', n), s);
        strcpy((char*)d, (char*)s);
        mix(sign(strcmp((char*)d, (char*)s)));
        mix(sign(memcmp(d, s, n + 1)));
        if (n > 0) {
          // Flipping the low bit of a lowercase letter never yields NUL, so the strings differ
          // only at the last byte and strncmp over n - 1 gives 0.
          d[n - 1] ^= 1;
          mix(sign(strcmp((char*)d, (char*)s)));
          mix(sign(strncmp((char*)d, (char*)s, n - 1)));
          mix(sign(memcmp(d, s, n)));
        }
        memcpy(gC + (da & 15), s, n);
        mix(memcmp(gC + (da & 15), s, n) == 0);
        // For n above 3 the ranges overlap: upward, then back down, after which the first n bytes
        // must equal the copy in gC.
        memmove(s + 3, s, n);
        mix(s[n + 2]);
        memmove(s, s + 3, n);
        mix(sign(memcmp(s, gC + (da & 15), n)));
        strncpy((char*)d, (char*)s, n + 4);
        mix(d[n + 3]);
        memset(d, 'x', n);
        mix(d[n ? n - 1 : 0]);
        if (n > 6) {
          char needle[5];
          // Letters repeat every 26, so the first match is at (n - 5) % 26: offset 2 for n = 7, 0
          // for n = 31.
          memcpy(needle, s + n - 5, 4);
          needle[4] = 0;
          mixPtr(strstr((char*)s, needle), s);
        }
        mix(strspn((char*)s, "abcdefghij"));
        mix(strcspn((char*)s, "xyz"));
        ++checks;
      }
    }
  }
  printf("checks %u digest %016llx\n", checks, (unsigned long long)gDigest);
  return 0;
}
