// Sorts a million pseudo-random integers ROUNDS times (argument 2, default 2) with a plain
// quicksort: median-of-three partitioning, insertion sort below 16 elements, the smaller
// side recursed into. Argument 1 is the count (default 1000000). Prints a checksum of the
// sorted arrays; exits 1 if an array comes out unsorted.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define HOT __attribute__((noinline, optimize("no-tree-vectorize")))

static void InsertionSort(uint32_t* a, long n) {
  for (long i = 1; i < n; ++i) {
    const uint32_t v = a[i];
    long j = i;
    while (j > 0 && a[j - 1] > v) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = v;
  }
}

static void Swap(uint32_t* a, uint32_t* b) {
  const uint32_t t = *a;
  *a = *b;
  *b = t;
}

HOT static void QuickSort(uint32_t* a, long n) {
  while (n > 16) {
    const long mid = n / 2;
    if (a[mid] < a[0]) Swap(&a[mid], &a[0]);
    if (a[n - 1] < a[0]) Swap(&a[n - 1], &a[0]);
    if (a[n - 1] < a[mid]) Swap(&a[n - 1], &a[mid]);
    const uint32_t pivot = a[mid];
    long i = 0, j = n - 1;
    for (;;) {
      while (a[i] < pivot) ++i;
      while (a[j] > pivot) --j;
      if (i >= j) break;
      Swap(&a[i], &a[j]);
      ++i;
      --j;
    }
    // a[0..j] <= pivot <= a[j+1..n-1]
    const long left = j + 1;
    if (left < n - left) {
      QuickSort(a, left);
      a += left;
      n -= left;
    } else {
      QuickSort(a + left, n - left);
      n = left;
    }
  }
  InsertionSort(a, n);
}

int main(int argc, char** argv) {
  const long count = argc > 1 ? atol(argv[1]) : 1000000;
  const int rounds = argc > 2 ? atoi(argv[2]) : 2;
  uint32_t* a = malloc(sizeof *a * (size_t)(count > 0 ? count : 1));
  if (count <= 0 || a == NULL) return 2;
  uint64_t sum = 0;
  uint32_t x = 2463534242u;
  for (int r = 0; r < rounds; ++r) {
    for (long i = 0; i < count; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      a[i] = x;
    }
    QuickSort(a, count);
    for (long i = 1; i < count; ++i)
      if (a[i - 1] > a[i]) {
        printf("sort: round %d unsorted at %ld\n", r, i);
        return 1;
      }
    for (long i = 0; i < count; i += 7) sum = sum * 1000003 + a[i];
  }
  printf("sort %ld x %d: checksum %016llx\n", count, rounds, (unsigned long long)sum);
  return 0;
}
