// Integer matrix multiply: C = A * B for N x N matrices of 32-bit integers (argument 1,
// default 200), ROUNDS times (argument 2, default 5), each round feeding C back into A.
// Prints a checksum of the last product.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

// Both builds keep the multiply scalar, so the comparison measures the translation of the
// same integer loop, not two compilers' vectorisations of it.
#define HOT __attribute__((noinline, optimize("no-tree-vectorize")))

HOT static void Multiply(const uint32_t* a, const uint32_t* b, uint32_t* c, int n) {
  for (int i = 0; i < n; ++i) {
    uint32_t* row = c + (size_t)i * n;
    for (int j = 0; j < n; ++j) row[j] = 0;
    for (int k = 0; k < n; ++k) {
      const uint32_t aik = a[(size_t)i * n + k];
      const uint32_t* brow = b + (size_t)k * n;
      for (int j = 0; j < n; ++j) row[j] += aik * brow[j];
    }
  }
}

int main(int argc, char** argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? atoi(argv[2]) : 5;
  if (n <= 0 || n > 4096) return 2;
  const size_t cells = (size_t)n * n;
  uint32_t* a = malloc(cells * sizeof *a);
  uint32_t* b = malloc(cells * sizeof *b);
  uint32_t* c = malloc(cells * sizeof *c);
  if (a == NULL || b == NULL || c == NULL) return 2;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      a[(size_t)i * n + j] = (uint32_t)((i * 7 + j * 3) % 17) - 8;
      b[(size_t)i * n + j] = (uint32_t)((i * 5 + j * 11) % 13) * 3 + 1;
    }
  for (int r = 0; r < rounds; ++r) {
    Multiply(a, b, c, n);
    for (size_t i = 0; i < cells; ++i) a[i] = c[i] >> 3 ^ c[i] << 7;
  }
  uint64_t sum = 0;
  for (size_t i = 0; i < cells; ++i) sum = sum * 31 + c[i];
  printf("matmul %d x %d: checksum %016llx\n", n, rounds, (unsigned long long)sum);
  return 0;
}
