// Memory and string routines against the C library, over every small offset and length,
// with guard bytes around each destination.
#include <ctype.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "tests/support/zt_test.h"

#include "qlibc/qlibc_string.h"

namespace {

// kPad is a multiple of 16, so in a buffer aligned to 16 an offset added to it is also the address
// modulo 16.
constexpr size_t kPad = 32;
constexpr size_t kMaxLen = 64;
// The buffer is 32 + 16 + 64 + 32 = 144 bytes. The largest offset of 15 with the full 64 bytes
// ends at 111, which leaves 33 guard bytes. The overlap test goes up to offset 23 and ends at 119,
// still leaving 25.
constexpr size_t kBuf = kPad + 16 + kMaxLen + kPad;

// The step of 7 is odd, so values repeat only after 256 bytes. Within one 144-byte buffer each
// byte is different, and data copied from the wrong position shows up.
void Fill(unsigned char* p, size_t n, unsigned seed) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(seed * 131 + i * 7 + 1);
}

TEST(QlibcString, CopiesMatchAtEveryOffsetAndLength) {
  alignas(16) unsigned char src[kBuf], got[kBuf], want[kBuf];
  Fill(src, kBuf, 3);
  for (size_t so = 0; so < 16; ++so)
    for (size_t dof = 0; dof < 16; ++dof)
      for (size_t n = 0; n <= kMaxLen; ++n) {
        // Each routine starts from freshly reset buffers, so bytes left by the one before cannot
        // hide a missing write.
        for (int routine = 0; routine < 3; ++routine) {
          memset(got, 0xA5, kBuf);
          memset(want, 0xA5, kBuf);
          memcpy(want + kPad + dof, src + kPad + so, n);
          unsigned char* d = got + kPad + dof;
          const unsigned char* s = src + kPad + so;
          if (routine == 0) {
            EXPECT_EQ(qlibc_memcpy(d, s, n), d);
          } else if (routine == 1) {
            EXPECT_EQ(qlibc_memmove(d, s, n), d);
          } else {
            qlibc_CopyBackward(d, s, n);
          }
          // The whole buffer is compared, not just the n copied bytes, so a write before or after
          // the destination fails as well.
          ASSERT_EQ(0, memcmp(got, want, kBuf)) << "routine " << routine << " src+" << so
                                                << " dst+" << dof << " n=" << n;
        }
      }
}

TEST(QlibcString, MemmoveOverlapsInBothDirections) {
  alignas(16) unsigned char got[kBuf], want[kBuf];
  for (size_t so = 0; so < 24; ++so)
    for (size_t dof = 0; dof < 24; ++dof)
      for (size_t n = 0; n <= kMaxLen; ++n) {
        // Source and destination share one buffer here, so both buffers must start out identical
        // and be refilled for each case; the previous move has changed them.
        Fill(got, kBuf, unsigned(n));
        Fill(want, kBuf, unsigned(n));
        memmove(want + kPad + dof, want + kPad + so, n);
        EXPECT_EQ(qlibc_memmove(got + kPad + dof, got + kPad + so, n), got + kPad + dof);
        ASSERT_EQ(0, memcmp(got, want, kBuf)) << "src+" << so << " dst+" << dof << " n=" << n;
      }
}

// Each one-way copy is tried only with the overlap it can handle. With shift 1 and n = 64 the two
// ranges share 63 bytes, so a routine that moves several bytes at once must load a block before a
// store overwrites any of it.
TEST(QlibcString, DirectionalCopiesAreSafeForTheirOverlap) {
  alignas(16) unsigned char got[kBuf], want[kBuf];
  for (size_t shift = 1; shift < 20; ++shift)
    for (size_t n = 0; n <= kMaxLen; ++n) {
      // Forward copy with the source above the destination.
      Fill(got, kBuf, 9);
      Fill(want, kBuf, 9);
      memmove(want + kPad, want + kPad + shift, n);
      qlibc_CopyForward(got + kPad, got + kPad + shift, n);
      ASSERT_EQ(0, memcmp(got, want, kBuf)) << "forward shift " << shift << " n=" << n;
      // Backward copy with the source below the destination.
      Fill(got, kBuf, 9);
      Fill(want, kBuf, 9);
      memmove(want + kPad + shift, want + kPad, n);
      qlibc_CopyBackward(got + kPad + shift, got + kPad, n);
      ASSERT_EQ(0, memcmp(got, want, kBuf)) << "backward shift " << shift << " n=" << n;
    }
}

// This is shared by the handler and CopyFaults. It is valid only while the CopyFaults call that
// filled it is still running.
sigjmp_buf gFaultJump;
// A plain return would run the faulting instruction again and fault forever, so the handler jumps
// out of the copy instead.
void OnFault(int) { siglongjmp(gFaultJump, 1); }

// True when the copy stopped on a fault.
__attribute__((noinline)) bool CopyFaults(unsigned char* dst, const unsigned char* src, size_t n) {
  // The jump target must be set before the copy starts. The second argument saves the signal mask,
  // and siglongjmp restores it; without that the signal would stay blocked after the first fault
  // and the next one would kill the process.
  if (sigsetjmp(gFaultJump, 1) != 0) return true;
  qlibc_CopyForward(dst, src, n);
  return false;
}

// A forward copy that runs into an inaccessible page, on either side, stops at the same
// byte as a byte-by-byte copy: every byte before the page boundary is copied and nothing
// after it, whatever the two sides' alignment.
TEST(QlibcString, ForwardCopyRunningIntoAnInaccessiblePageStopsAtItsBoundary) {
  constexpr size_t kPage = 4096;
  if (sysconf(_SC_PAGESIZE) != long(kPage)) GTEST_SKIP() << "the copy steps pages of 4096 bytes";
  // Source page, guard page, destination page, guard page.
  auto* m = static_cast<unsigned char*>(
      mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(m, MAP_FAILED);
  // Pages 1 and 3 become inaccessible, so the source in page 0 and the destination in page 2 each
  // end right at a guard page.
  ASSERT_EQ(mprotect(m + kPage, kPage, PROT_NONE), 0);
  ASSERT_EQ(mprotect(m + 3 * kPage, kPage, PROT_NONE), 0);
  Fill(m, kPage, 5);
  struct sigaction act = {}, old_segv = {}, old_bus = {};
  act.sa_handler = OnFault;
  sigemptyset(&act.sa_mask);
  sigaction(SIGSEGV, &act, &old_segv);
  // Some systems report a protection fault as SIGBUS instead of SIGSEGV, so both lead to the same
  // handler.
  sigaction(SIGBUS, &act, &old_bus);
  // The distances to the boundary sit on and around 8, 16 and 32, with 1 and 100 as a very short
  // and a longer run. The loops add 16 alignments of the other side and overruns of 1, 14, 27 and
  // 40 bytes.
  const size_t befores[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100};
  for (int side = 0; side < 2; ++side)
    for (size_t before : befores)
      for (size_t far = 0; far < 16; ++far)
        for (size_t extra = 1; extra <= 40; extra += 13) {
          // side 0: the source reaches its guard page; side 1: the destination does.
          const unsigned char* src = side == 0 ? m + kPage - before : m + 200 + far;
          // For side 1 the expression comes to m + 3 * kPage - before, which is before bytes ahead
          // of the second guard page. The side that must not fault starts at 200 + far and needs
          // at most 140 bytes, so it stays well inside its page.
          unsigned char* dst = side == 0 ? m + 2 * kPage + 200 + far : m + 4 * kPage - kPage - before;
          // The destination page is reset each round, since bytes from an earlier copy could
          // otherwise pass for this one's.
          memset(m + 2 * kPage, 0xA5, kPage);
          EXPECT_TRUE(CopyFaults(dst, src, before + extra));
          EXPECT_EQ(0, memcmp(dst, src, before)) << side << " " << before << " " << far << " " << extra;
          // For side 1, dst[before] is the first byte of the guard page, and reading it here would
          // itself fault.
          if (side == 0) {
            EXPECT_EQ(dst[before], 0xA5) << before << " " << far << " " << extra;
          }
        }
  // The old handlers must come back before the test ends. OnFault would otherwise send a later,
  // unrelated fault into a stack frame that no longer exists.
  sigaction(SIGSEGV, &old_segv, nullptr);
  sigaction(SIGBUS, &old_bus, nullptr);
  munmap(m, 4 * kPage);
}

TEST(QlibcString, MemsetAndBzeroAtEveryOffsetAndLength) {
  alignas(16) unsigned char got[kBuf], want[kBuf];
  // Only the low byte of the fill value counts: 0x141 must act as 0x41 and -1 as 0xFF.
  const int fills[] = {0, 0x41, -1, 0x141, 0x80};
  for (int c : fills)
    for (size_t off = 0; off < 16; ++off)
      for (size_t n = 0; n <= kMaxLen; ++n) {
        memset(got, 0x5A, kBuf);
        memset(want, 0x5A, kBuf);
        memset(want + kPad + off, c, n);
        EXPECT_EQ(qlibc_memset(got + kPad + off, c, n), got + kPad + off);
        ASSERT_EQ(0, memcmp(got, want, kBuf)) << "fill " << c << " +" << off << " n=" << n;
        memset(got, 0x5A, kBuf);
        memset(want, 0x5A, kBuf);
        memset(want + kPad + off, 0, n);
        qlibc_bzero(got + kPad + off, n);
        ASSERT_EQ(0, memcmp(got, want, kBuf)) << "bzero +" << off << " n=" << n;
      }
}

// The C library promises only the sign of a comparison, so results are reduced to -1, 0 or 1
// before they are matched against it.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(QlibcString, MemcmpAndStrcmpGiveTheUnsignedByteDifference) {
  alignas(16) unsigned char a[kBuf], b[kBuf];
  for (size_t off = 0; off < 16; ++off)
    for (size_t n = 0; n <= kMaxLen; ++n)
      for (size_t at = 0; at <= n; ++at) {
        Fill(a, kBuf, 1);
        Fill(b, kBuf, 1);
        // When at equals n nothing is changed, which is the equal case. Otherwise the XOR flips
        // the top bit, so the two bytes always lie on opposite sides of 0x80 and a signed
        // comparison would give the wrong sign.
        if (at < n) b[kPad + off + at] ^= 0x81;
        int got = qlibc_memcmp(a + kPad + off, b + kPad + off, n);
        int want = memcmp(a + kPad + off, b + kPad + off, n);
        ASSERT_EQ(Sign(got), Sign(want)) << "+" << off << " n=" << n << " at " << at;
        if (at < n)
          EXPECT_EQ(got, int(a[kPad + off + at]) - int(b[kPad + off + at]));
        else
          EXPECT_EQ(got, 0);
      }
  const unsigned char hi[] = {0x80}, lo[] = {0x01};
  EXPECT_GT(qlibc_memcmp(hi, lo, 1), 0);
  EXPECT_EQ(qlibc_memcmp(hi, lo, 0), 0);

  struct Case {
    const char* a;
    const char* b;
  } cases[] = {{"", ""},     {"a", "ab"},   {"ab", "a"},     {"abc", "abd"},
               {"\x80", "\x01"}, {"same", "same"}, {"", "x"},  {"\xff", ""}};
  for (const Case& c : cases) {
    int got = qlibc_strcmp(c.a, c.b);
    EXPECT_EQ(Sign(got), Sign(strcmp(c.a, c.b))) << c.a << " vs " << c.b;
  }
  EXPECT_LT(qlibc_strcmp("a", "ab"), 0);
  // The exact value is 0x80 - 0x01 = 0x7f; with signed characters it would be -129.
  EXPECT_EQ(qlibc_strcmp("\x80", "\x01"), 0x7f);
}

TEST(QlibcString, StrlenAndStrcpyAtEveryOffsetAndLength) {
  alignas(16) char src[kBuf], got[kBuf], want[kBuf];
  for (size_t so = 0; so < 16; ++so)
    for (size_t dof = 0; dof < 16; ++dof)
      for (size_t n = 0; n <= kMaxLen; ++n) {
        memset(src, 'q', kBuf);
        // This is the only NUL in the buffer, so a scan that starts early, misses it or runs past
        // it cannot return n by accident.
        src[kPad + so + n] = 0;
        ASSERT_EQ(qlibc_strlen(src + kPad + so), n);
        memset(got, 0x33, kBuf);
        memset(want, 0x33, kBuf);
        strcpy(want + kPad + dof, src + kPad + so);
        EXPECT_EQ(qlibc_strcpy(got + kPad + dof, src + kPad + so), got + kPad + dof);
        // The bytes after the copied NUL must still be 0x33, so a copy that writes whole words
        // past the end of the string fails.
        ASSERT_EQ(0, memcmp(got, want, kBuf)) << "src+" << so << " dst+" << dof << " n=" << n;
      }
}

TEST(QlibcString, StrstrFindsTheFirstOccurrence) {
  const char* texts[] = {"", "a", "abc", "aab", "abababc", "mississippi", "xyzxyzxy"};
  const char* patterns[] = {"", "a", "ab", "abc", "b", "issip", "ppi", "xyzxy", "zz", "abababcd"};
  // The pointers themselves are compared, so both the position and the null result must agree.
  // Searching "abababc" for "abc" has partial matches at 0 and 2 before the real one at 4, so the
  // search must restart just after each failed start and not skip ahead.
  for (const char* t : texts)
    for (const char* p : patterns)
      EXPECT_EQ(qlibc_strstr(t, p), strstr(t, p)) << "'" << t << "' / '" << p << "'";
  const char abc[] = "abc";
  EXPECT_EQ(qlibc_strstr(abc, ""), abc);
  const char aab[] = "aab";
  EXPECT_EQ(qlibc_strstr(aab, "ab"), aab + 1);
  EXPECT_EQ(qlibc_strstr("a", "ab"), nullptr);
}

TEST(QlibcString, CharacterClassesMatchTheCLocale) {
  // The range is EOF (-1) plus each unsigned char value, which is the whole domain the C functions
  // define.
  for (int c = -1; c < 256; ++c) {
    SCOPED_TRACE(c);
    // The C library may return any nonzero value for true, hence the != 0 on its side. The result
    // on our side must be exactly 0 or 1.
    EXPECT_EQ(qlibc_isupper(c), isupper(c) != 0);
    EXPECT_EQ(qlibc_islower(c), islower(c) != 0);
    EXPECT_EQ(qlibc_isalpha(c), isalpha(c) != 0);
    EXPECT_EQ(qlibc_isdigit(c), isdigit(c) != 0);
    EXPECT_EQ(qlibc_isalnum(c), isalnum(c) != 0);
    EXPECT_EQ(qlibc_isxdigit(c), isxdigit(c) != 0);
    EXPECT_EQ(qlibc_isspace(c), isspace(c) != 0);
    EXPECT_EQ(qlibc_ispunct(c), ispunct(c) != 0);
    EXPECT_EQ(qlibc_iscntrl(c), iscntrl(c) != 0);
    EXPECT_EQ(qlibc_isprint(c), isprint(c) != 0);
    EXPECT_EQ(qlibc_toupper(c), toupper(c));
    EXPECT_EQ(qlibc_tolower(c), tolower(c));
    // The blank bit belongs to the space alone; a tab does not have it, although isblank accepts
    // one.
    EXPECT_EQ((qlibc_CharClass(c) & QLIBC_CT_BLANK) != 0, c == ' ');
    // The hex bit marks only the letters a to f and A to F. Digits do not carry it, so a hex digit
    // test has to look at the digit class too.
    EXPECT_EQ((qlibc_CharClass(c) & QLIBC_CT_HEX) != 0, isxdigit(c) && !isdigit(c));
  }
  EXPECT_EQ(qlibc_CharClass(-1), 0u);
  EXPECT_EQ(qlibc_CharClass('\t'), 0x28u);
  EXPECT_EQ(qlibc_CharClass('\r'), 0x28u);
  EXPECT_EQ(qlibc_CharClass(' '), 0x88u);
  // The letters show how the bits combine: 'A' is 0x41 and 'G' is 0x01, so the difference of 0x40
  // is the hex bit and 0x01 the upper-case bit.
  EXPECT_EQ(qlibc_CharClass('A'), 0x41u);
  EXPECT_EQ(qlibc_CharClass('a'), 0x42u);
  EXPECT_EQ(qlibc_CharClass('G'), 0x01u);
}

}  // namespace
