// qsort of 100,000 records of a static C library (a two-key comparison through a function
// pointer), then bsearch for some of them; prints checks and a digest and exits with 0.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stdint.h>

// Fills a static array from a fixed-seed generator, sorts it, then checks neighbouring pairs and
// digests the names in sorted order. The same comparison function serves the sort, the pair check
// and the lookups, which need the array already sorted.
struct Record {
  uint32_t key;
  int32_t minor;
  char name[12];
  double weight;
};

#define COUNT 100000
static struct Record gRecords[COUNT];

static int compare(const void* a, const void* b) {
  const struct Record* x = a;
  const struct Record* y = b;
  if (x->key != y->key) return x->key < y->key ? -1 : 1;
  // Subtracting two comparisons gives -1, 0 or 1 without the overflow that subtracting the minors
  // could cause.
  return (x->minor > y->minor) - (x->minor < y->minor);
}

int main(void) {
  uint32_t s = 12345;
  for (int i = 0; i < COUNT; ++i) {
    s = s * 1103515245u + 12345u;
    // 100,000 records share at most 50,000 keys, so ties are certain and minor has to decide them.
    gRecords[i].key = (s >> 8) % 50000;
    gRecords[i].minor = (int32_t)(s ^ (uint32_t)i) >> 3;
    snprintf(gRecords[i].name, sizeof gRecords[i].name, "r%07d", i);
    gRecords[i].weight = (double)gRecords[i].key / 7.0;
  }
  qsort(gRecords, COUNT, sizeof gRecords[0], compare);
  int ordered = 1;
  uint64_t digest = 1469598103934665603ULL;
  for (int i = 0; i < COUNT; ++i) {
    if (i > 0 && compare(&gRecords[i - 1], &gRecords[i]) > 0) ordered = 0;
    for (const char* c = gRecords[i].name; *c; ++c) digest = (digest ^ (unsigned char)*c) * 1099511628211ULL;
  }
  int found = 0;
  // Steps of 997 probe 101 records, 0 to 99700, all present, so a correct search finds 101.
  for (int i = 0; i < COUNT; i += 997)
    found += bsearch(&gRecords[i], gRecords, COUNT, sizeof gRecords[0], compare) != NULL;
  printf("ordered %d found %d digest %016llx\n", ordered, found, (unsigned long long)digest);
  printf("first %u %d %s %.6f\n", gRecords[0].key, gRecords[0].minor, gRecords[0].name, gRecords[0].weight);
  printf("last %u %d %s %.6f\n", gRecords[COUNT - 1].key, gRecords[COUNT - 1].minor,
         gRecords[COUNT - 1].name, gRecords[COUNT - 1].weight);
  return ordered ? 0 : 1;
}
