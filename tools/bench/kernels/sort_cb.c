// qsort of pseudo-random records through a comparator callback: indirect calls into
// program code from the C library, and the returns back into it.
#include <stdint.h>
#include <stdlib.h>

struct Rec { uint32_t key; uint32_t payload; };

static int Compare(const void* a, const void* b) {
  const struct Rec* x = a;
  const struct Rec* y = b;
  return (x->key > y->key) - (x->key < y->key);
}

int main(void) {
  enum { kCount = 20000, kRounds = 4 };
  static struct Rec recs[kCount];
  uint32_t seed = 12345, sum = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kCount; ++i) {
      seed = seed * 1103515245u + 12345u;
      recs[i].key = seed >> 8;
      recs[i].payload = (uint32_t)i;
    }
    qsort(recs, kCount, sizeof recs[0], Compare);
    for (int i = 0; i < kCount; i += 97) sum = sum * 31 + recs[i].payload;
  }
  return (int)(sum & 0x7F);
}
