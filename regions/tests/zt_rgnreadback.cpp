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

// The blocks of one region record: each block's 20-byte record (first and last guest address,
// then 4 bytes) is followed by its code bytes. Calls fn(first, last, code) for each; false when
// a block does not fit in the record.
template <typename F>
bool ForEachBlock(const uint8_t* d, size_t n, F fn) {
  uint32_t count;
  memcpy(&count, d + 8, 4);
  size_t at = 16;
  for (uint32_t b = 0; b < count; ++b) {
    uint64_t first, last;
    if (n - at < 20) return false;
    memcpy(&first, d + at, 8);
    memcpy(&last, d + at + 8, 8);
    at += 20;
    if (last < first || last - first >= n - at) return false;
    if (!fn(first, last, d + at)) return false;
    at += last - first + 1;
  }
  return true;
}

// The region records of a `.rgn` file in order: calls fn(record, length, number), numbered
// from 1 as the runtime numbers them; false at the first malformed record or when fn is.
template <typename F>
bool ForEachRegion(const std::vector<uint8_t>& data, F fn) {
  unsigned long number = 0;
  for (size_t at = 0; at < data.size();) {
    ++number;
    if (data.size() - at < 16) return Fail("cut short", number);
    uint32_t count, code;
    memcpy(&count, &data[at + 8], 4);
    memcpy(&code, &data[at + 12], 4);
    const size_t length = 16 + 20 * size_t(count) + code;
    if (memcmp(&data[at], "RGN.", 4) != 0 || length > data.size() - at) return Fail("malformed", number);
    if (!fn(&data[at], length, number)) return false;
    at += length;
  }
  return true;
}

bool Check(const uint8_t* d, size_t n, unsigned long index, unsigned long* blocks, unsigned long* bytes) {
  rdescr_RawHeader h;
  memcpy(&h, d + 8, 8);
  mem_ResetArena();
  memset(&gRegion, 0, sizeof gRegion);
  gRegion.regionNumber_ = uint32_t(index);
  const rdescr_CutResult r = rdescr_CutRegion(&gRegion, &h, d + 16, n - 16);
  if (!r.ok()) return Fail(r.refusal_, index);
  const bool whole = ForEachBlock(d, n, [&](uint64_t first, uint64_t last, const uint8_t* code) {
    for (uint64_t a = first; a <= last; ++a) {
      bool found = false;
      for (uint32_t k = 0; k < gRegion.rangeCount_ && !found; ++k) {
        const rgnacq_GuestRange& g = gRegion.ranges_[k];
        if (a < g.first_ || a > g.last_) continue;
        found = gRegion.code_[g.offset_ + (a - g.first_)] == code[a - first];
      }
      if (!found) return Fail("a block byte is missing from the code copy", index);
    }
    ++*blocks;
    *bytes += last - first + 1;
    return true;
  });
  return whole || Fail("a block overruns its record", index);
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint8_t> data;
  if (argc == 4 && strcmp(argv[1], "--outside") == 0) {
    // The numbers of the regions with a block outside every loadable segment, on one line.
    std::vector<uint8_t> elf;
    std::vector<std::pair<uint64_t, uint64_t>> segments;
    if (!ReadFile(argv[2], &elf) || !LoadSegments(elf, &segments) || !ReadFile(argv[3], &data)) return 2;
    std::vector<unsigned long> outside;
    const bool ok = ForEachRegion(data, [&](const uint8_t* d, size_t n, unsigned long number) {
      bool inside = true;
      if (!ForEachBlock(d, n, [&](uint64_t first, uint64_t last, const uint8_t*) {
            bool in = false;
            for (const auto& seg : segments) in = in || (first >= seg.first && last < seg.second);
            inside = inside && in;
            return true;
          }))
        return Fail("a block overruns its record", number);
      if (!inside) outside.push_back(number);
      return true;
    });
    if (!ok) return 1;
    for (size_t i = 0; i < outside.size(); ++i) printf("%s%lu", i == 0 ? "" : ",", outside[i]);
    printf("\n");
    return 0;
  }
  if (argc != 2 || !ReadFile(argv[1], &data)) return 2;
  unsigned long regions = 0, blocks = 0, bytes = 0;
  if (!ForEachRegion(data, [&](const uint8_t* d, size_t n, unsigned long number) {
        regions = number;
        return Check(d, n, number, &blocks, &bytes);
      }))
    return 1;
  printf("regions %lu blocks %lu bytes %lu\n", regions, blocks, bytes);
  return regions > 0 ? 0 : 1;
}
