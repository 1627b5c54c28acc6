#pragma once
// Raw region descriptors for the intake tests, and the region context they are cut into.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "optimizer/intake/rdescr_region.h"
#include "optimizer/mem_alloc.h"

struct zt_RawBlock {
  uint64_t first;
  uint64_t last;  // inclusive
  uint32_t flags;
  std::vector<uint8_t> bytes;
};

// A block holding `bytes` from `first`.
inline zt_RawBlock zt_Block(uint64_t first, uint32_t flags, std::vector<uint8_t> bytes) {
  const uint64_t last = first + bytes.size() - 1;
  return {first, last, flags, std::move(bytes)};
}

// The descriptor's block records and bytes, in the given order, in a buffer of exactly
// their size (so that a read past it is caught by the sanitizers).
struct zt_Descriptor {
  rdescr_RawHeader header{};
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;

  explicit zt_Descriptor(const std::vector<zt_RawBlock>& blocks) {
    std::vector<uint8_t> out;
    uint64_t code = 0;
    for (const zt_RawBlock& b : blocks) {
      uint8_t rec[kRdescrRawBlockBytes];
      memcpy(rec, &b.first, 8);
      memcpy(rec + 8, &b.last, 8);
      memcpy(rec + 16, &b.flags, 4);
      out.insert(out.end(), rec, rec + sizeof rec);
      out.insert(out.end(), b.bytes.begin(), b.bytes.end());
      code += b.bytes.size();
    }
    header = {uint32_t(blocks.size()), uint32_t(code)};
    Take(out);
  }
  void Take(const std::vector<uint8_t>& out) {
    size = out.size();
    data.reset(new uint8_t[size ? size : 1]);
    if (size) memcpy(data.get(), out.data(), size);
  }
};

// A fresh context as the caller hands it to the cut, with the arena reset.
inline std::unique_ptr<rdescr_Region> zt_FreshRegion(uint32_t number = 1) {
  mem_ResetArena();
  std::unique_ptr<rdescr_Region> r(new rdescr_Region);
  memset(r.get(), 0, sizeof(rdescr_Region));
  r->regionNumber_ = number;
  return r;
}

inline rdescr_CutResult zt_Cut(rdescr_Region* region, const zt_Descriptor& d) {
  return rdescr_CutRegion(region, &d.header, d.data.get(), d.size);
}

// Looks a label of a generated guest-code header up by name.
template <class Labels>
uint32_t zt_LabelOffset(const Labels& labels, const std::string& name) {
  for (const auto& l : labels)
    if (name == l.name) return l.offset;
  return ~0u;
}

// The instruction instances of the corpus this build generated, without its cases (the
// whole file is hundreds of megabytes; the instances are its first few hundred kilobytes).
#if defined(ZT_CORPUS_FILE)
#include <stdio.h>

#include "tests/corpus/zt_corpus_format.h"

inline bool zt_CorpusInstances(std::vector<zt_CorpusInstance>* out) {
  FILE* f = fopen(ZT_CORPUS_FILE, "rb");
  if (!f) return false;
  zt_CorpusHeader h;
  bool ok = fread(&h, sizeof h, 1, f) == 1 && memcmp(h.magic, ZT_CORPUS_MAGIC, 8) == 0 &&
            h.headerSize == sizeof h && h.instanceSize == sizeof(zt_CorpusInstance);
  if (ok) {
    out->resize(h.instanceCount);
    ok = fread(out->data(), sizeof(zt_CorpusInstance), h.instanceCount, f) == h.instanceCount;
  }
  fclose(f);
  return ok;
}
#endif
