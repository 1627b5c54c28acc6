// Copy, fill and compare routines. Forward block copies move 16-byte pieces wherever no
// page boundary lies between, and their last bytes in pieces of 8, 4, 2 and 1 where
// neither side's rest crosses one; backward copies move 8-byte words when source and
// destination are co-aligned; everything else goes byte by byte.
#include "qlibc/qlibc_string.h"

namespace {

typedef uint64_t __attribute__((may_alias)) Word;

inline uint64_t Misalign(const void* p) { return reinterpret_cast<uintptr_t>(p) & 7; }

// One unaligned piece of a forward copy's tail, both cursors moved past it.
template <typename T>
inline void MovePiece(unsigned char*& d, const unsigned char*& s) {
  T w;
  __builtin_memcpy(&w, s, sizeof w);
  __builtin_memcpy(d, &w, sizeof w);
  d += sizeof w;
  s += sizeof w;
}

}  // namespace

extern "C" {

void qlibc_CopyForward(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  typedef uint64_t Pair __attribute__((vector_size(16)));
  while (n >= 16) {
    // Up to the nearer of the two sides' next page boundaries no access can reach a page
    // that a byte copy would not: wide unaligned moves there, so that a copy running into
    // an unmapped page stops at the same byte as a byte copy.
    const uintptr_t so = reinterpret_cast<uintptr_t>(s) & 4095, dof = reinterpret_cast<uintptr_t>(d) & 4095;
    size_t room = 4096 - (so > dof ? so : dof);
    if (room > n) room = n;
    if (room < 16) {
      n -= room;
      while (room-- != 0) *d++ = *s++;
      continue;
    }
    n -= room & ~size_t(15);
    for (; room >= 32; room -= 32, d += 32, s += 32) {
      Pair p0, p1;
      __builtin_memcpy(&p0, s, 16);
      __builtin_memcpy(&p1, s + 16, 16);
      __builtin_memcpy(d, &p0, 16);
      __builtin_memcpy(d + 16, &p1, 16);
    }
    if (room >= 16) {
      Pair p0;
      __builtin_memcpy(&p0, s, 16);
      __builtin_memcpy(d, &p0, 16);
      d += 16;
      s += 16;
    }
  }
  // The last bytes in pieces of 8, 4, 2 and 1 where neither side's rest crosses a page (a
  // fault then comes at the rest's first byte, as a byte copy's would), else byte by byte.
  if (n != 0 && (reinterpret_cast<uintptr_t>(s) & 4095) + n <= 4096 &&
      (reinterpret_cast<uintptr_t>(d) & 4095) + n <= 4096) {
    if (n & 8) MovePiece<uint64_t>(d, s);
    if (n & 4) MovePiece<uint32_t>(d, s);
    if (n & 2) MovePiece<uint16_t>(d, s);
    if (n & 1) *d = *s;
    return;
  }
  while (n != 0) {
    *d++ = *s++;
    --n;
  }
}

void qlibc_CopyBackward(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst) + n;
  auto* s = static_cast<const unsigned char*>(src) + n;
  if (n > 8 && Misalign(d) == Misalign(s)) {
    while (Misalign(s) != 0) {
      *--d = *--s;
      --n;
    }
    while (n >= 16) {
      d -= 16;
      s -= 16;
      Word w1 = reinterpret_cast<const Word*>(s)[1];
      Word w0 = reinterpret_cast<const Word*>(s)[0];
      reinterpret_cast<Word*>(d)[1] = w1;
      reinterpret_cast<Word*>(d)[0] = w0;
      n -= 16;
    }
    if (n >= 8) {
      d -= 8;
      s -= 8;
      *reinterpret_cast<Word*>(d) = *reinterpret_cast<const Word*>(s);
      n -= 8;
    }
  }
  while (n != 0) {
    *--d = *--s;
    --n;
  }
}

void* qlibc_memcpy(void* dst, const void* src, size_t n) {
  qlibc_CopyForward(dst, src, n);
  return dst;
}

void* qlibc_memmove(void* dst, const void* src, size_t n) {
  if (reinterpret_cast<uintptr_t>(src) < reinterpret_cast<uintptr_t>(dst))
    qlibc_CopyBackward(dst, src, n);
  else
    qlibc_CopyForward(dst, src, n);
  return dst;
}

void* qlibc_memset(void* p, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(p);
  unsigned char b = static_cast<unsigned char>(c);
  while (n != 0 && Misalign(d) != 0) {
    *d++ = b;
    --n;
  }
  uint64_t w = 0x0101010101010101ull * b;
  // Four pairs a round: the clears of large tables take a quarter of the branches.
  while (n >= 64) {
    Word* q = reinterpret_cast<Word*>(d);
    q[0] = w, q[1] = w, q[2] = w, q[3] = w, q[4] = w, q[5] = w, q[6] = w, q[7] = w;
    d += 64;
    n -= 64;
  }
  while (n >= 16) {
    reinterpret_cast<Word*>(d)[0] = w;
    reinterpret_cast<Word*>(d)[1] = w;
    d += 16;
    n -= 16;
  }
  if (n >= 8) {
    *reinterpret_cast<Word*>(d) = w;
    d += 8;
    n -= 8;
  }
  while (n != 0) {
    *d++ = b;
    --n;
  }
  return p;
}

void qlibc_bzero(void* p, size_t n) { qlibc_memset(p, 0, n); }

int qlibc_memcmp(const void* a, const void* b, size_t n) {
  auto* x = static_cast<const unsigned char*>(a);
  auto* y = static_cast<const unsigned char*>(b);
  // Equal stretches are skipped a word at a time (unaligned loads are fine on both hosts);
  // the bytes of the first differing word decide the sign.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t u, v;
    __builtin_memcpy(&u, x + i, 8);
    __builtin_memcpy(&v, y + i, 8);
    if (u != v) break;
  }
  for (; i < n; ++i)
    if (x[i] != y[i]) return int(x[i]) - int(y[i]);
  return 0;
}

int qlibc_strcmp(const char* a, const char* b) {
  auto* x = reinterpret_cast<const unsigned char*>(a);
  auto* y = reinterpret_cast<const unsigned char*>(b);
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  return int(*x) - int(*y);
}

size_t qlibc_strlen(const char* s) {
  const char* p = s;
  while (*p != 0) ++p;
  return size_t(p - s);
}

char* qlibc_strcpy(char* dst, const char* src) {
  char* d = dst;
  while ((*d++ = *src++) != 0) {
  }
  return dst;
}

char* qlibc_strstr(const char* text, const char* pattern) {
  if (*pattern == 0) return const_cast<char*>(text);
  for (const char* t = text; *t != 0; ++t) {
    if (*t != *pattern) continue;
    const char* a = t + 1;
    const char* b = pattern + 1;
    while (*b != 0 && *a == *b) {
      ++a;
      ++b;
    }
    if (*b == 0) return const_cast<char*>(t);
  }
  return nullptr;
}

}  // extern "C"
