// zoropt compiles the same region into the same image whichever machine it runs on: the
// image is a function of the guest code and the options only. The host tree (x86-64, with
// the sanitizers) and the cross tree (AArch64 under qemu-user) each compile every kernel of
// the harness and a sample of the corpus and write one digest per region; the cross tree's
// run, which ./check starts after the host tree's tests, compares its digests with the host
// tree's. A difference means the pipeline depends on something besides its input: host
// pointer values or their order, uninitialised memory, the host's arithmetic.
#include <elf.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "frontend/qfx86_frontend.h"
#include "mapper/rgnacq_image.h"
#include "optimizer/armir_print.h"
#include "optimizer/armir_region.h"
#include "optimizer/driver/zor_opt_pipeline.h"
#include "optimizer/intake/tests/zt_intake.h"
#include "optimizer/tests/kernels/zt_kernels.h"
#include "optimizer/tests/zt_capture.h"
#include "option/option.h"
#include "tests/support/zt_readfile.h"

namespace {

constexpr uint64_t kCorpusRip = 0x10000000;

struct Region {
  std::string name;
  uint64_t addr;
  std::vector<uint8_t> bytes;
};

// Bytes [addr, end) of the kernels program, from the file part of its loadable segments.
bool ProgramBytes(const std::vector<uint8_t>& elf, uint64_t addr, uint64_t end, std::vector<uint8_t>* out) {
  Elf64_Ehdr eh;
  if (elf.size() < sizeof eh || end < addr) return false;
  memcpy(&eh, elf.data(), sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_machine != EM_X86_64) return false;
  for (uint32_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    const uint64_t at = eh.e_phoff + uint64_t(i) * eh.e_phentsize;
    if (at + sizeof ph > elf.size()) return false;
    memcpy(&ph, elf.data() + at, sizeof ph);
    if (ph.p_type != PT_LOAD || addr < ph.p_vaddr || end > ph.p_vaddr + ph.p_filesz) continue;
    if (ph.p_offset + ph.p_filesz > elf.size()) return false;
    const uint8_t* from = elf.data() + ph.p_offset + (addr - ph.p_vaddr);
    out->assign(from, from + (end - addr));
    return true;
  }
  return false;
}

std::vector<Region> Regions() {
  std::vector<Region> out;
  const std::vector<uint8_t> records = zt_ReadFile(ZT_KERNEL_RECORDS);
  const std::vector<uint8_t> program = zt_ReadFile(ZT_KERNEL_PROGRAM);
  EXPECT_TRUE(!records.empty() && records.size() % sizeof(zt_KernelRecord) == 0) << ZT_KERNEL_RECORDS;
  for (size_t at = 0; at + sizeof(zt_KernelRecord) <= records.size(); at += sizeof(zt_KernelRecord)) {
    zt_KernelRecord k;
    memcpy(&k, records.data() + at, sizeof k);
    Region r{"kernel " + std::string(k.name, strnlen(k.name, sizeof k.name)), k.entry, {}};
    EXPECT_TRUE(ProgramBytes(program, k.entry, k.end, &r.bytes)) << r.name;
    out.push_back(r);
  }
  std::vector<zt_CorpusInstance> instances;
  EXPECT_TRUE(zt_CorpusInstances(&instances)) << ZT_CORPUS_FILE;
  const char* every = getenv("ZT_CORPUS_INSTANCES");
  const uint32_t step = every != nullptr && atoi(every) > 0 ? uint32_t(atoi(every)) : 10;
  uint32_t n = 0;
  for (const zt_CorpusInstance& inst : instances) {
    if (inst.mode != 64 || n++ % step != 0) continue;
    out.push_back({std::string("corpus ") + inst.form + " " + inst.text, kCorpusRip,
                   std::vector<uint8_t>(inst.bytes, inst.bytes + inst.length)});
  }
  return out;
}

// FNV-1a over the parts of the image the runtime reads: the header, the relocation records,
// the main and compensation code and the CompCode and GE entries.
struct Digest {
  uint64_t h = 0xcbf29ce484222325ull;
  void Add(const void* p, uint64_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (uint64_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  }
};

uint64_t ImageDigest(const rgnacq_CompiledRegion* im) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(im);
  Digest d;
  d.Add(base, offsetof(rgnacq_CompiledRegion, mcallRelocs_));
  for (const qbarm_RelocList* list : {&im->mcallRelocs_, &im->gaddrRelocs_}) {
    const uint32_t count = list->count < kRgnacqImageRelocCapacity ? list->count : kRgnacqImageRelocCapacity;
    d.Add(&list->count, 4);
    d.Add(list->records(), uint64_t(count) * sizeof(qbarm_McallReloc));
  }
  auto part = [&](uint32_t offset, uint64_t bytes) {
    if (offset <= kZorOptImageBytes && bytes <= kZorOptImageBytes - offset) d.Add(base + offset, bytes);
  };
  part(im->mainOffset_, im->mainLength_);
  part(im->compOffset_, im->compLength_);
  part(im->compCodeOffset_, uint64_t(im->compCodeCount_) * 24);
  part(im->geOffset_, uint64_t(im->geCount_) * 16);
  return d.h;
}

// With ZT_DIGEST_SHOW, the listing after every stage of the regions shown.
void ShowPhase(armir_Region* region, const char* phase, bool, void*) {
  zt_CaptureStream s;
  for (const armir_Node* n = region->cfg_.nodesHead_; n; n = n->next_) {
    if (!n->first_ || !n->last_) continue;
    armir_PrintNode(s.file(), n);
    armir_PrintNodeCode(s.file(), n);
  }
  printf("--- %s\n%s", phase, s.take().c_str());
}

// Each region's digest, or its refusal, as one line.
std::string DigestLine(const Region& r) {
  static zor_OptImageBuffer buffer;
  std::unique_ptr<rdescr_Region> context = zt_FreshRegion(1);
  const zt_Descriptor descriptor({zt_Block(r.addr, RDESCR_BLOCK_ENTRY, r.bytes)});
  const rdescr_CutResult cut = zt_Cut(context.get(), descriptor);
  char line[64];
  if (!cut.ok()) return r.name + ": not cut\n";
  zor_OptInitImage(buffer.image(), 1);
  const char* show = getenv("ZT_DIGEST_SHOW");
  const bool shown = show != nullptr && r.name.find(show) != std::string::npos;
  zor_OptSetPhaseObserver(shown ? ShowPhase : nullptr, nullptr);
  const zor_OptOutcome o = zor_OptCompileRegion(context.get(), buffer.image());
  zor_OptSetPhaseObserver(nullptr, nullptr);
  if (!o.compiled()) return r.name + ": refused, " + o.reason_ + "\n";
  // ZT_DIGEST_SHOW=text prints the main code of the regions whose name holds it.
  if (shown) {
    const rgnacq_CompiledRegion* im = buffer.image();
    printf("%s:", r.name.c_str());
    for (uint32_t k = 0; k + 4 <= im->mainLength_ && im->mainOffset_ + k + 4 <= kZorOptImageBytes; k += 4) {
      uint32_t w;
      memcpy(&w, buffer.bytes_ + im->mainOffset_ + k, 4);
      printf(" %08x", w);
    }
    printf("\n");
  }
  snprintf(line, sizeof line, ": %016llx\n", (unsigned long long)ImageDigest(buffer.image()));
  return r.name + line;
}

#if defined(ZT_DIGESTS_OTHER)
std::map<std::string, std::string> ByName(const std::string& text) {
  std::map<std::string, std::string> out;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = text.substr(at, nl - at);
    const size_t colon = line.rfind(": ");
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}
#endif

TEST(RegionImageDigest, ImagesAreTheSameInBothTrees) {
  qfx86_InitHandlerTable();
  std::string text;
  uint32_t compiled = 0;
  for (const Region& r : Regions()) {
    const std::string line = DigestLine(r);
    compiled += line.find(": refused") == std::string::npos && line.find(": not cut") == std::string::npos;
    text += line;
  }
  EXPECT_GT(compiled, 100u);
  FILE* f = fopen(ZT_DIGESTS_OUT, "w");
  ASSERT_NE(f, nullptr) << ZT_DIGESTS_OUT;
  fputs(text.c_str(), f);
  fclose(f);
#if defined(ZT_DIGESTS_OTHER)
  // Digests written before this program was built may be those of older code: ./check runs
  // the host tree's tests after building both trees, so there they are always newer.
  struct stat self, host;
  if (stat(ZT_DIGESTS_OTHER, &host) != 0) GTEST_SKIP() << "no digests of the host tree at " ZT_DIGESTS_OTHER;
  if (stat(ZT_SELF, &self) == 0 && host.st_mtime < self.st_mtime)
    GTEST_SKIP() << "the host tree's digests are older than this test program: run the host tree's test first";
  const std::vector<uint8_t> other = zt_ReadFile(ZT_DIGESTS_OTHER);
  const std::map<std::string, std::string> ours = ByName(text);
  const std::map<std::string, std::string> theirs = ByName(std::string(other.begin(), other.end()));
  // Each tree may have sampled the corpus differently (ZT_CORPUS_INSTANCES): the regions
  // both compiled are compared.
  uint32_t common = 0;
  int shown = 0;
  for (const auto& [name, digest] : ours) {
    auto it = theirs.find(name);
    if (it == theirs.end()) continue;
    ++common;
    if (it->second != digest && shown++ < 20)
      ADD_FAILURE() << name << ": " << digest << " here, " << it->second << " in the host tree";
  }
  EXPECT_GT(common, 100u) << "the trees compiled different regions";
#endif
}

}  // namespace
