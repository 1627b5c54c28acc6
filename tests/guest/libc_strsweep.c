// The static C library's own string and memory routines (the vector versions it picks for
// the CPU it finds) over source alignments 0-63 and every length 0-300: memcpy, memmove
// both ways, memset, memchr, strlen, strchr, strrchr, strcmp, strncmp, strspn, strcspn and
// strstr, each folded into a digest of its own. A second sweep puts every operand so that
// it ends just before a PROT_NONE page, where a routine that reads past the end faults.
// The destination alignment of each case is a sample of 0-63; STRSWEEP_FULL=1 in the
// environment crosses every source alignment with every destination alignment.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { kMaxLen = 300, kAligns = 64, kPad = 64 };
enum { kMemcpy, kMemmove, kMemset, kMemchr, kStrlen, kStrchr, kStrrchr, kStrcmp, kStrncmp,
       kStrspn, kStrcspn, kStrstr, kRoutines };
static const char* const kNames[kRoutines] = {"memcpy", "memmove", "memset", "memchr", "strlen",
                                              "strchr", "strrchr", "strcmp", "strncmp", "strspn",
                                              "strcspn", "strstr"};

// Room for an alignment, the longest operand, its terminator, a moved copy and slack that
// must stay untouched.
#define kBufSize (kAligns + kMaxLen + 2 * kPad)
static unsigned char gSrc[kBufSize] __attribute__((aligned(64)));
static unsigned char gDst[kBufSize] __attribute__((aligned(64)));
static unsigned char gRef[kBufSize] __attribute__((aligned(64)));
static uint64_t gDigest[kRoutines];
static unsigned long gCalls[kRoutines];

static void Mix(int routine, uint64_t v) {
  uint64_t h = gDigest[routine] ? gDigest[routine] : 1469598103934665603ULL;
  gDigest[routine] = (h ^ v) * 1099511628211ULL;
  ++gCalls[routine];
}
static void MixBytes(int routine, const unsigned char* p, size_t n) {
  uint64_t h = 0;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  Mix(routine, h);
}
static uint64_t Offset(const void* p, const void* base) {
  return p ? (uint64_t)((const unsigned char*)p - (const unsigned char*)base) : ~0ULL;
}
static int Sign(int v) { return (v > 0) - (v < 0); }
// The compiler folds some calls with constant operands (strchr(s, 0), strstr(s, ""), one-
// character sets); an operand it cannot see keeps each call a call of the library routine.
static const char* HideStr(const char* p) {
  __asm__("" : "+r"(p));
  return p;
}
static size_t Hide(size_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// Text of letters from a small alphabet, so that searches find and miss, with no NUL.
static void FillText(unsigned char* p, size_t n, unsigned salt) {
  for (size_t i = 0; i < n; ++i) p[i] = (unsigned char)('a' + (i * 7 + salt * 3 + (i >> 4)) % 13);
}

// The string routines of one operand s of length n (NUL at s[n]); other is a second buffer
// of at least n + 1 bytes the comparisons may use.
static void StringCase(unsigned char* s, size_t n, unsigned char* other, unsigned salt) {
  char* cs = (char*)s;
  Mix(kStrlen, strlen(cs));
  // The characters sought: one at a position that moves with the case, one never present.
  const int present = n ? s[(salt * 31) % n] : 'a';
  Mix(kStrchr, Offset(strchr(cs, present), s));
  Mix(kStrchr, Offset(strchr(cs, (int)Hide('z')), s));
  Mix(kStrchr, Offset(strchr(cs, (int)Hide(0)), s));
  Mix(kStrrchr, Offset(strrchr(cs, present), s));
  Mix(kStrrchr, Offset(strrchr(cs, (int)Hide('z')), s));
  Mix(kStrrchr, Offset(strrchr(cs, (int)Hide(0)), s));
  Mix(kMemchr, Offset(memchr(s, present, n), s));
  Mix(kMemchr, Offset(memchr(s, (int)Hide(0), n + 1), s));
  Mix(kMemchr, Offset(memchr(s, (int)Hide('z'), n), s));

  // Comparisons: equal, then different at a position (by sign of the byte difference,
  // including a byte with the high bit set) and cut by strncmp before and at it.
  memcpy(other, s, n + 1);
  Mix(kStrcmp, (uint64_t)Sign(strcmp(cs, (char*)other)));
  Mix(kStrncmp, (uint64_t)Sign(strncmp(cs, (char*)other, n + 5)));
  if (n) {
    const size_t at = (salt * 13) % n;
    const unsigned char keep = other[at];
    other[at] = (salt & 1) ? 0xe1 : (unsigned char)(keep - 1);
    Mix(kStrcmp, (uint64_t)Sign(strcmp(cs, (char*)other)));
    Mix(kStrcmp, (uint64_t)Sign(strcmp((char*)other, cs)));
    Mix(kStrncmp, (uint64_t)Sign(strncmp(cs, (char*)other, at)));
    Mix(kStrncmp, (uint64_t)Sign(strncmp(cs, (char*)other, at + 1)));
    Mix(kStrncmp, (uint64_t)Sign(strncmp(cs, (char*)other, Hide(~(size_t)0))));
    other[at] = keep;
    // A shorter string is a prefix: it compares below.
    other[n - 1] = 0;
    Mix(kStrcmp, (uint64_t)Sign(strcmp(cs, (char*)other)));
    Mix(kStrncmp, (uint64_t)Sign(strncmp((char*)other, cs, n)));
  }

  // Spans over sets of one, several and many characters.
  Mix(kStrspn, strspn(cs, HideStr("abcdefg")));
  Mix(kStrspn, strspn(cs, HideStr("abcdefghijklm")));
  Mix(kStrspn, strspn(cs, HideStr("a")));
  Mix(kStrcspn, strcspn(cs, HideStr("m")));
  Mix(kStrcspn, strcspn(cs, HideStr("hijklm")));
  Mix(kStrcspn, strcspn(cs, HideStr("")));

  // Needles: the last few characters (found near the end or earlier), one absent, one
  // longer than the text, and the empty needle.
  char needle[20];
  const size_t nl = n < 9 ? n : 9;
  memcpy(needle, cs + n - nl, nl);
  needle[nl] = 0;
  Mix(kStrstr, Offset(strstr(cs, needle), s));
  Mix(kStrstr, Offset(strstr(cs, HideStr("azz")), s));
  Mix(kStrstr, Offset(strstr(cs, HideStr("")), s));
  if (n >= 2) {
    memcpy(needle, cs + n / 2, 2);
    needle[2] = 0;
    Mix(kStrstr, Offset(strstr(cs, needle), s));
  }
}

// memcpy, memmove and memset of n bytes at source alignment sa, destination alignment da;
// the whole destination buffer is digested so that a write outside the operand shows.
static void MemoryCase(size_t sa, size_t da, size_t n, unsigned salt) {
  memset(gDst, 0xa5, sizeof gDst);
  memcpy(gDst + kPad + da, gSrc + kPad + sa, n);
  MixBytes(kMemcpy, gDst, sizeof gDst);

  // memmove within one buffer, forward and backward by a shift of 1-63 that moves with the
  // case (kPad keeps both inside the buffer).
  const size_t shift = 1 + (salt % 63);
  memcpy(gRef, gSrc, sizeof gRef);
  memmove(gRef + kPad + sa + shift, gRef + kPad + sa, n);
  MixBytes(kMemmove, gRef, sizeof gRef);
  memcpy(gRef, gSrc, sizeof gRef);
  memmove(gRef + kPad + sa - shift, gRef + kPad + sa, n);
  MixBytes(kMemmove, gRef, sizeof gRef);

  memset(gDst, 0x5a, sizeof gDst);
  memset(gDst + kPad + da, (int)(0x80 + salt), n);
  MixBytes(kMemset, gDst, sizeof gDst);
}

// Operands that end at the last byte before a PROT_NONE page.
static void GuardSweep(void) {
  const long page = sysconf(_SC_PAGESIZE);
  unsigned char* area = mmap(NULL, (size_t)page * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED || mprotect(area + page, (size_t)page, PROT_NONE) != 0 ||
      mprotect(area + 3 * page, (size_t)page, PROT_NONE) != 0) {
    printf("guard pages: cannot map\n");
    exit(1);
  }
  unsigned char* end1 = area + page;      // first guard
  unsigned char* end2 = area + 3 * page;  // second guard
  for (size_t n = 0; n <= kMaxLen; ++n) {
    unsigned char* s = end1 - n - 1;
    FillText(s, n, (unsigned)n);
    s[n] = 0;
    unsigned char* other = end2 - n - 1;
    StringCase(s, n, other, (unsigned)n);
    // Comparisons where both strings run to their guard page.
    memcpy(other, s, n + 1);
    Mix(kStrcmp, (uint64_t)Sign(strcmp((char*)s, (char*)other)));
    Mix(kStrncmp, (uint64_t)Sign(strncmp((char*)s, (char*)other, n + 100)));
    // Memory routines whose source or destination ends at the guard.
    Mix(kMemchr, Offset(memchr(s, (int)Hide('z'), n + 1), s));
    unsigned char* d = end2 - n;
    memcpy(d, s, n);
    MixBytes(kMemcpy, d, n);
    memmove(d, end1 - n, n);
    MixBytes(kMemmove, d, n);
    if (n) {
      memmove(d, d + 1, n - 1);  // overlapping, towards lower addresses
      memmove(d + 1, d, n - 1);  // and back up to the guard
      MixBytes(kMemmove, d, n);
    }
    memset(d, 0x33, n);
    MixBytes(kMemset, end2 - kMaxLen - 1, kMaxLen + 1);
  }
  munmap(area, (size_t)page * 4);
}

int main(void) {
  const char* full = getenv("STRSWEEP_FULL");
  const int everyDst = full && full[0] == '1';
  unsigned salt = 0;
  for (size_t sa = 0; sa < kAligns; ++sa) {
    for (size_t n = 0; n <= kMaxLen; ++n) {
      ++salt;
      for (size_t i = 0; i < sizeof gSrc; ++i) gSrc[i] = (unsigned char)(0x30 + (i * 5 + salt) % 200);
      unsigned char* s = gSrc + kPad + sa;
      FillText(s, n, salt);
      s[n] = 0;
      StringCase(s, n, gDst + kPad + (salt * 11) % kAligns, salt);
      if (everyDst) {
        for (size_t da = 0; da < kAligns; ++da) MemoryCase(sa, da, n, salt);
      } else {
        MemoryCase(sa, (sa * 17 + n * 7) % kAligns, n, salt);
      }
    }
  }
  GuardSweep();
  for (int r = 0; r < kRoutines; ++r)
    printf("%-8s %8lu calls  digest %016llx\n", kNames[r], gCalls[r], (unsigned long long)gDigest[r]);
  return 0;
}
