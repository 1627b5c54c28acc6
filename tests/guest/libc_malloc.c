// malloc, calloc, realloc and free churn of a static C library, across the mmap threshold
// (blocks from 16 bytes to 4 MB, so both the break heap and mmap'd chunks are used and
// released) with every block filled and checked. Prints a checksum and exits with 0.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stdint.h>

#define SLOTS 512
static unsigned char* gSlot[SLOTS];
static size_t gSize[SLOTS];
static uint64_t gSeed = 88172645463325252ULL;

static uint64_t next(void) {
  gSeed ^= gSeed << 13;
  gSeed ^= gSeed >> 7;
  gSeed ^= gSeed << 17;
  return gSeed;
}

static size_t pickSize(void) {
  uint64_t r = next();
  switch (r % 8) {
    case 0: return 1 + r % 64;
    case 1: case 2: return 64 + r % 4096;
    case 3: case 4: return 4096 + r % 65536;
    case 5: return 120000 + r % 200000;  // around the default mmap threshold
    case 6: return (1 << 20) + r % (3 << 20);
    default: return 16 + r % 1024;
  }
}

static void fill(unsigned i) {
  for (size_t k = 0; k < gSize[i]; k += 61) gSlot[i][k] = (unsigned char)(i * 31 + k);
}

static int check(unsigned i, size_t upto) {
  for (size_t k = 0; k < upto; k += 61)
    if (gSlot[i][k] != (unsigned char)(i * 31 + k)) return 0;
  return 1;
}

int main(void) {
  uint64_t sum = 0;
  unsigned bad = 0, reallocs = 0, frees = 0, allocs = 0;
  for (int round = 0; round < 20000; ++round) {
    unsigned i = next() % SLOTS;
    uint64_t op = next() % 4;
    if (gSlot[i] == NULL) {
      gSize[i] = pickSize();
      gSlot[i] = op == 0 ? calloc(1, gSize[i]) : malloc(gSize[i]);
      if (gSlot[i] == NULL) { printf("allocation of %zu failed\n", gSize[i]); return 1; }
      if (op == 0)
        for (size_t k = 0; k < gSize[i]; k += 97) bad += gSlot[i][k] != 0;
      fill(i);
      ++allocs;
    } else if (op == 1) {
      size_t size = pickSize();
      size_t keep = size < gSize[i] ? size : gSize[i];
      unsigned char* p = realloc(gSlot[i], size);
      if (p == NULL) { printf("realloc to %zu failed\n", size); return 1; }
      gSlot[i] = p;
      bad += !check(i, keep);
      gSize[i] = size;
      fill(i);
      ++reallocs;
    } else {
      bad += !check(i, gSize[i]);
      sum += gSize[i] + gSlot[i][gSize[i] / 2 / 61 * 61];  // a filled byte
      free(gSlot[i]);
      gSlot[i] = NULL;
      ++frees;
    }
  }
  for (unsigned i = 0; i < SLOTS; ++i) {
    if (gSlot[i] == NULL) continue;
    bad += !check(i, gSize[i]);
    free(gSlot[i]);
  }
  printf("allocs %u reallocs %u frees %u bad %u sum %llu\n", allocs, reallocs, frees, bad,
         (unsigned long long)sum);
  return bad != 0;
}
