// The Bentley-McIlroy quicksort with the comparison built in: small ranges by insertion,
// the pivot from a median of three (or of three medians), three-way partitioning that
// gathers keys equal to the pivot at both ends, recursion on the left part and a loop on
// the right one.
#include "qlibc/qlibc_stdlib.h"

namespace {

typedef uint64_t __attribute__((may_alias)) Word;

uint64_t Key(const unsigned char* e) {
  uint64_t k;
  __builtin_memcpy(&k, e, 8);
  return k;
}

int Compare(const unsigned char* a, const unsigned char* b) {
  uint64_t x = Key(a), y = Key(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Swaps n bytes; word by word when the array (and so every element) is 8-byte aligned.
void SwapBytes(unsigned char* a, unsigned char* b, size_t n, bool words) {
  if (words) {
    for (size_t i = 0; i < n; i += 8) {
      Word t = *reinterpret_cast<Word*>(a + i);
      *reinterpret_cast<Word*>(a + i) = *reinterpret_cast<Word*>(b + i);
      *reinterpret_cast<Word*>(b + i) = t;
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      unsigned char t = a[i];
      a[i] = b[i];
      b[i] = t;
    }
  }
}

unsigned char* Median3(unsigned char* a, unsigned char* b, unsigned char* c) {
  return Compare(a, b) < 0 ? (Compare(b, c) < 0 ? b : (Compare(a, c) < 0 ? c : a))
                           : (Compare(b, c) > 0 ? b : (Compare(a, c) < 0 ? a : c));
}

template <size_t es>
void InsertionSort(unsigned char* a, size_t n, bool words) {
  for (unsigned char* pm = a + es; pm < a + n * es; pm += es)
    for (unsigned char* pl = pm; pl > a && Compare(pl - es, pl) > 0; pl -= es)
      SwapBytes(pl, pl - es, es, words);
}

template <size_t es>
void Sort(unsigned char* a, size_t n, bool words) {
  for (;;) {
    if (n < 7) {
      InsertionSort<es>(a, n, words);
      return;
    }
    unsigned char* pm = a + (n / 2) * es;
    if (n > 7) {
      unsigned char* pl = a;
      unsigned char* pn = a + (n - 1) * es;
      if (n > 40) {
        size_t d = (n / 8) * es;
        pl = Median3(pl, pl + d, pl + 2 * d);
        pm = Median3(pm - d, pm, pm + d);
        pn = Median3(pn - 2 * d, pn - d, pn);
      }
      pm = Median3(pl, pm, pn);
    }
    SwapBytes(a, pm, es, words);

    // Invariant: [a+es, pa) equal to the pivot, [pa, pb) smaller, (pc, pd] larger,
    // (pd, end) equal.
    unsigned char* pa = a + es;
    unsigned char* pb = pa;
    unsigned char* pc = a + (n - 1) * es;
    unsigned char* pd = pc;
    bool swapped = false;
    for (;;) {
      int r;
      while (pb <= pc && (r = Compare(pb, a)) <= 0) {
        if (r == 0) {
          swapped = true;
          SwapBytes(pa, pb, es, words);
          pa += es;
        }
        pb += es;
      }
      while (pb <= pc && (r = Compare(pc, a)) >= 0) {
        if (r == 0) {
          swapped = true;
          SwapBytes(pc, pd, es, words);
          pd -= es;
        }
        pc -= es;
      }
      if (pb > pc) break;
      SwapBytes(pb, pc, es, words);
      swapped = true;
      pb += es;
      pc -= es;
    }
    // Already in order around the pivot: insertion sort finishes in linear time.
    if (!swapped) {
      InsertionSort<es>(a, n, words);
      return;
    }

    unsigned char* end = a + n * es;
    size_t r = size_t(pa - a) < size_t(pb - pa) ? size_t(pa - a) : size_t(pb - pa);
    for (size_t i = 0; i < r; i += es) SwapBytes(a + i, pb - r + i, es, words);
    r = size_t(pd - pc) < size_t(end - pd) - es ? size_t(pd - pc) : size_t(end - pd) - es;
    for (size_t i = 0; i < r; i += es) SwapBytes(pb + i, end - r + i, es, words);

    if (size_t(pb - pa) > es) Sort<es>(a, size_t(pb - pa) / es, words);
    if (size_t(pd - pc) > es) {
      a = end - size_t(pd - pc);
      n = size_t(pd - pc) / es;
      continue;
    }
    return;
  }
}

}  // namespace

template <size_t kElemSize>
void qlibc_qsort(void* array, size_t count) {
  static_assert(kElemSize == 8 || kElemSize == 16, "only the two fixed element sizes");
  auto* a = static_cast<unsigned char*>(array);
  Sort<kElemSize>(a, count, (reinterpret_cast<uintptr_t>(a) & 7) == 0);
}

template void qlibc_qsort<8>(void* array, size_t count);
template void qlibc_qsort<16>(void* array, size_t count);
