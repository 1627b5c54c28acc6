// A hot integer loop for the region optimizer: ROUNDS times (argument 1, default 1) a sieve
// of Eratosthenes over a byte buffer, then a checksum over the buffer mixed with the round,
// printing the primes counted and the checksum. Without an argument it is short enough for
// every guest-program batch; with a few dozen rounds it runs a few hundred million x86-64
// instructions, nearly all of them in sieve() and checksum().
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

// The hot functions stay integer code: gcc -O2 would turn the counting loop into SSE, which
// the region optimizer does not compile yet.
#define HOT __attribute__((noinline, optimize("no-tree-vectorize")))

#define LIMIT (1u << 20)
static uint8_t gComposite[LIMIT];

// Marks the composites below LIMIT; returns how many primes there are.
HOT static uint32_t sieve(void) {
  for (uint32_t i = 0; i < LIMIT; ++i) gComposite[i] = 0;
  gComposite[0] = gComposite[1] = 1;
  for (uint32_t p = 2; p * p < LIMIT; ++p) {
    if (gComposite[p]) continue;
    for (uint32_t m = p * p; m < LIMIT; m += p) gComposite[m] = 1;
  }
  uint32_t primes = 0;
  for (uint32_t i = 0; i < LIMIT; ++i) primes += gComposite[i] == 0;
  return primes;
}

// A multiply-and-rotate hash over the buffer, every index of a prime folded in.
HOT static uint64_t checksum(uint64_t seed) {
  uint64_t h = seed ^ 0x9e3779b97f4a7c15ull;
  for (uint32_t i = 0; i < LIMIT; ++i) {
    h += gComposite[i] ? (uint64_t)i : (uint64_t)i * 3 + 1;
    h ^= h >> 29;
    h = (h << 7 | h >> 57) * 0xbf58476d1ce4e5b9ull;
  }
  return h;
}

int main(int argc, char** argv) {
  long rounds = argc > 1 ? strtol(argv[1], NULL, 10) : 1;
  if (rounds < 1) {
    fprintf(stderr, "libc_sieve_sum: rounds must be positive\n");
    return 2;
  }
  uint32_t primes = 0;
  uint64_t sum = 0;
  for (long r = 0; r < rounds; ++r) {
    primes = sieve();
    sum = checksum(sum + (uint64_t)r);
  }
  printf("rounds %ld primes below %u: %u checksum %016llx\n", rounds, LIMIT, primes, (unsigned long long)sum);
  return 0;
}
