// Reads a `.rgn` file back through zoropt's region cut: every descriptor must cut, and
// every byte of every block must be found in the cut's code copy at its range's offset.
// Prints "regions N blocks M bytes K" and exits 0, or names the first fault and exits 1.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "optimizer/intake/rdescr_region.h"
#include "optimizer/mem_alloc.h"

namespace {

rdescr_Region gRegion;

bool Fail(const char* what, unsigned long n) {
  printf("FAIL: descriptor %lu: %s\n", n, what);
  return false;
}

bool Check(const uint8_t* d, size_t n, unsigned long index, unsigned long* blocks, unsigned long* bytes) {
  if (n < 16) return Fail("cut short", index);
  rdescr_RawHeader h;
  memcpy(&h, d + 8, 8);
  mem_ResetArena();
  memset(&gRegion, 0, sizeof gRegion);
  gRegion.regionNumber_ = uint32_t(index);
  const rdescr_CutResult r = rdescr_CutRegion(&gRegion, &h, d + 16, n - 16);
  if (!r.ok()) return Fail(r.refusal_, index);
  size_t at = 16;
  for (uint32_t b = 0; b < h.blockCount_; ++b) {
    uint64_t first, last;
    memcpy(&first, d + at, 8);
    memcpy(&last, d + at + 8, 8);
    at += 20;
    for (uint64_t a = first; a <= last; ++a, ++at) {
      bool found = false;
      for (uint32_t k = 0; k < gRegion.rangeCount_ && !found; ++k) {
        const rgnacq_GuestRange& g = gRegion.ranges_[k];
        if (a < g.first_ || a > g.last_) continue;
        found = gRegion.code_[g.offset_ + (a - g.first_)] == d[at];
      }
      if (!found) return Fail("a block byte is missing from the code copy", index);
    }
    ++*blocks;
    *bytes += last - first + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (f == nullptr) return 2;
  std::vector<uint8_t> data;
  for (int c; (c = fgetc(f)) != EOF;) data.push_back(uint8_t(c));
  fclose(f);
  unsigned long regions = 0, blocks = 0, bytes = 0;
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 16) return Fail("cut short", regions + 1) ? 0 : 1;
    uint32_t count, code;
    memcpy(&count, &data[at + 8], 4);
    memcpy(&code, &data[at + 12], 4);
    const size_t length = 16 + 20 * size_t(count) + code;
    if (memcmp(&data[at], "RGN.", 4) != 0 || length > data.size() - at) return Fail("malformed", regions + 1) ? 0 : 1;
    if (!Check(&data[at], length, ++regions, &blocks, &bytes)) return 1;
    at += length;
  }
  printf("regions %lu blocks %lu bytes %lu\n", regions, blocks, bytes);
  return regions > 0 ? 0 : 1;
}
