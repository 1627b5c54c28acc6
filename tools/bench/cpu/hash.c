// A hash over a buffer: FNV-1a over every byte of a pseudo-random megabyte, ROUNDS times
// (argument 1, default 48), one byte of the buffer changed between rounds. The byte loop
// (load, xor, multiply, advance, compare) is the hottest loop of these programs. Prints the
// folded hashes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define HOT __attribute__((noinline, optimize("no-tree-vectorize")))

enum { kSize = 1 << 20 };
static uint8_t gBuffer[kSize];

HOT static uint64_t Fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 48;
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < kSize; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    gBuffer[i] = (uint8_t)(x >> 56);
  }
  uint64_t sum = 0;
  for (int r = 0; r < rounds; ++r) {
    gBuffer[(r * 40503u) % kSize] ^= (uint8_t)(r + 1);
    const uint64_t h = Fnv1a(gBuffer, kSize);
    sum = (sum << 5 | sum >> 59) ^ h;
  }
  printf("hash %d MB: checksum %016llx\n", rounds, (unsigned long long)sum);
  return 0;
}
