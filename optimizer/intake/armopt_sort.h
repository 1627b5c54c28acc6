#pragma once
// The optimizer's one sort: a three-way quicksort (insertion sort below 7 elements, median
// of three, the median of three medians above 40) with the comparison inlined per element
// type. It is not stable. Four instances use it: the region cut's blocks, the guest-code
// stage's node records and the register allocator's two orders.
#include <stddef.h>
#include <stdint.h>

struct armir_Node;

// A node of the guest-code stage by the guest bytes of its block.
struct armopt_NodeRecord {
  uint64_t first_;
  armir_Node* node_;
  uint64_t last_;
};
static_assert(sizeof(armopt_NodeRecord) == 24);

// The part of a register-allocator record that its weight order reads; the allocator's
// records begin with it.
struct armral_Weighted {
  int32_t weight_;
};

// By first address, unsigned ascending.
void armopt_SortByAddr(armopt_NodeRecord* records, uint32_t n);
// Ascending.
void armral_SortInts(int32_t* values, uint32_t n);
// Heaviest first.
void armral_SortByWeight(armral_Weighted** records, uint32_t n);

namespace armopt_sort {

// cmp(a, b) < 0 when *a sorts before *b, 0 when their keys are equal.
template <class T, class Cmp>
inline T* Med3(T* a, T* b, T* c, Cmp cmp) {
  return cmp(a, b) < 0 ? (cmp(b, c) < 0 ? b : (cmp(a, c) < 0 ? c : a))
                       : (cmp(b, c) > 0 ? b : (cmp(a, c) < 0 ? a : c));
}

template <class T>
inline void Swap(T* a, T* b) {
  T t = *a;
  *a = *b;
  *b = t;
}

template <class T>
inline void VecSwap(T* a, T* b, size_t n) {
  for (size_t i = 0; i < n; ++i) Swap(a + i, b + i);
}

template <class T, class Cmp>
inline void InsertionSort(T* a, size_t n, Cmp cmp) {
  for (T* pm = a + 1; pm < a + n; ++pm)
    for (T* pl = pm; pl > a && cmp(pl - 1, pl) > 0; --pl) Swap(pl, pl - 1);
}

template <class T, class Cmp>
void Sort(T* a, size_t n, Cmp cmp) {
  for (;;) {
    if (n < 7) {
      InsertionSort(a, n, cmp);
      return;
    }
    T* pm = a + n / 2;
    if (n > 7) {
      T* pl = a;
      T* pn = a + n - 1;
      if (n > 40) {
        const size_t d = n / 8;
        pl = Med3(pl, pl + d, pl + 2 * d, cmp);
        pm = Med3(pm - d, pm, pm + d, cmp);
        pn = Med3(pn - 2 * d, pn - d, pn, cmp);
      }
      pm = Med3(pl, pm, pn, cmp);
    }
    Swap(a, pm);
    // Keys equal to the pivot gather at both ends, smaller ones left, larger ones right.
    T* pa = a + 1;
    T* pb = pa;
    T* pc = a + n - 1;
    T* pd = pc;
    bool swapped = false;
    for (;;) {
      int r;
      while (pb <= pc && (r = cmp(pb, a)) <= 0) {
        if (r == 0) {
          swapped = true;
          Swap(pa++, pb);
        }
        ++pb;
      }
      while (pb <= pc && (r = cmp(pc, a)) >= 0) {
        if (r == 0) {
          swapped = true;
          Swap(pc, pd--);
        }
        --pc;
      }
      if (pb > pc) break;
      Swap(pb++, pc--);
      swapped = true;
    }
    // Nothing moved: the range is (nearly) in order already.
    if (!swapped) {
      InsertionSort(a, n, cmp);
      return;
    }
    T* const pn = a + n;
    size_t r = size_t(pa - a) < size_t(pb - pa) ? size_t(pa - a) : size_t(pb - pa);
    VecSwap(a, pb - r, r);
    r = size_t(pd - pc) < size_t(pn - pd - 1) ? size_t(pd - pc) : size_t(pn - pd - 1);
    VecSwap(pb, pn - r, r);
    if ((r = size_t(pb - pa)) > 1) Sort(a, r, cmp);
    if ((r = size_t(pd - pc)) <= 1) return;
    a = pn - r;
    n = r;
  }
}

}  // namespace armopt_sort
