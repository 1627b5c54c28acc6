// Reads a `.rgn` file back through zoropt's region cut: every descriptor must cut, and
// every byte of every block must be found in the cut's code copy at its range's offset.
// Prints "regions N blocks M bytes K" and exits 0, or names the first fault and exits 1.
//
// With --outside PROG: prints, comma-separated on one line, the numbers of the regions with a
// block outside every loadable segment of the executable PROG (code the program wrote or
// mapped at run time, the vDSO's). Such regions have no code to install over before the
// program starts, so a run compiling a file at start leaves them out.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <elf.h>

#include <utility>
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

bool ReadFile(const char* path, std::vector<uint8_t>* data) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  for (int c; (c = fgetc(f)) != EOF;) data->push_back(uint8_t(c));
  fclose(f);
  return true;
}

// The loadable segments of an x86-64 executable, as [first, end) guest addresses.
bool LoadSegments(const std::vector<uint8_t>& elf, std::vector<std::pair<uint64_t, uint64_t>>* out) {
  Elf64_Ehdr eh;
  if (elf.size() < sizeof eh) return false;
  memcpy(&eh, elf.data(), sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_type != ET_EXEC ||
      eh.e_phentsize != sizeof(Elf64_Phdr))
    return false;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const uint64_t at = eh.e_phoff + uint64_t(i) * sizeof(Elf64_Phdr);
    if (at > elf.size() || elf.size() - at < sizeof(Elf64_Phdr)) return false;
    Elf64_Phdr ph;
    memcpy(&ph, &elf[at], sizeof ph);
    if (ph.p_type == PT_LOAD) out->push_back({ph.p_vaddr, ph.p_vaddr + ph.p_memsz});
  }
  return !out->empty();
}

// Prints the numbers of the regions of `data` with a block outside `segments`.
int PrintOutside(const std::vector<uint8_t>& data, const std::vector<std::pair<uint64_t, uint64_t>>& segments) {
  const char* sep = "";
  unsigned long n = 0;
  for (size_t at = 0; data.size() - at >= 16; ++n) {
    uint32_t count, code;
    memcpy(&count, &data[at + 8], 4);
    memcpy(&code, &data[at + 12], 4);
    const size_t length = 16 + 20 * size_t(count) + code;
    if (length > data.size() - at) return 1;
    // Each block's record is followed by its code bytes.
    bool inside = true;
    for (size_t b = 0, rec = at + 16; b < count && inside; ++b) {
      uint64_t first, last;
      if (rec + 20 > at + length) return 1;
      memcpy(&first, &data[rec], 8);
      memcpy(&last, &data[rec + 8], 8);
      if (last < first || last - first >= length) return 1;
      rec += 20 + (last - first + 1);
      inside = false;
      for (const auto& s : segments) inside = inside || (first >= s.first && last < s.second);
    }
    if (!inside) {
      printf("%s%lu", sep, n + 1);
      sep = ",";
    }
    at += length;
  }
  printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint8_t> data;
  if (argc == 4 && strcmp(argv[1], "--outside") == 0) {
    std::vector<uint8_t> elf;
    std::vector<std::pair<uint64_t, uint64_t>> segments;
    if (!ReadFile(argv[2], &elf) || !LoadSegments(elf, &segments) || !ReadFile(argv[3], &data)) return 2;
    return PrintOutside(data, segments);
  }
  if (argc != 2 || !ReadFile(argv[1], &data)) return 2;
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
