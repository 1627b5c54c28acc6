// Stages that must leave the region as they found it, over the harness's regions (the
// kernels, the chosen corpus instructions and a sample of the corpus: ZT_CORPUS_INSTANCES=1
// for every instance): the node listing after "rse" is the one after "cse", and with
// "leaexpr_d" in the --true= list the listing after "lea_expr" is the one after "ussi".
// ZT_STAGE_DUMP_SHOW=NAME prints the listings before and after "lea_expr" of the regions
// whose name contains NAME.
#include "tests/support/zt_test.h"
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "mapper/rgnacq_range.h"
#include "optimizer/armir_print.h"
#include "optimizer/armir_region.h"
#include "optimizer/driver/zor_opt_pipeline.h"
#include "optimizer/tests/harness/zt_region_quality.h"
#include "optimizer/tests/zt_capture.h"
#include "option/option.h"
#include "tests/corpus/zt_corpus.h"

namespace {

using Listings = std::map<std::string, std::string>;

void Observe(armir_Region* region, const char* phase, bool, void* cookie) {
  static const char* const kKept[] = {"ussi", "lea_expr", "cse", "rse", "dce"};
  for (const char* k : kKept)
    if (strcmp(phase, k) == 0) {
      zt_CaptureStream s;
      for (const armir_Node* n = region->cfg_.nodesHead_; n; n = n->next_) {
        if (!n->first_ || !n->last_) continue;
        armir_PrintNode(s.file(), n);
        armir_PrintNodeCode(s.file(), n);
      }
      (*static_cast<Listings*>(cookie))[phase] = s.take();
    }
}

void SetTrueList(const char* name) {
  option_ListEntry& l = gOptionLists[OPTION_ID_true_list];
  l.count = 0;
  if (name) strcpy(l.element[l.count++], name);
}

// The listings after the kept phases of one compilation (none when the region was not cut).
Listings Compile(uint64_t addr, const std::vector<uint8_t>& bytes) {
  static zor_OptImageBuffer image;
  Listings l;
  std::vector<rgnacq_GuestRange> ranges;
  std::vector<uint8_t> copy;
  zt_SetCompilePhaseObserver(Observe, &l);
  zt_CompileRegion(addr, bytes, &image, &ranges, &copy);
  zt_SetCompilePhaseObserver(nullptr, nullptr);
  return l;
}

struct Region {
  std::string name;
  uint64_t addr;
  std::vector<uint8_t> bytes;
};

std::vector<Region> Regions() {
  std::vector<Region> out;
  std::vector<zt_QualityCase> cases;
  std::string error;
  EXPECT_TRUE(zt_QualityCases(&cases, &error)) << error;
  for (const zt_QualityCase& c : cases) out.push_back({c.kind + " " + c.name, c.addr, c.bytes});
  static zt_Corpus corpus;
  if (!zt_CorpusLoad(&corpus, nullptr)) {
    ADD_FAILURE() << zt_CorpusError(&corpus);
    return out;
  }
  const char* every = getenv("ZT_CORPUS_INSTANCES");
  const uint32_t step = every ? uint32_t(atoi(every)) : 20;
  printf("one corpus instance in %u (ZT_CORPUS_INSTANCES=1: every one)\n", step ? step : 1);
  const zt_CorpusInstance* current = nullptr;
  uint32_t n = 0;
  zt_CorpusCursor cur;
  zt_CorpusCaseView v;
  for (zt_CorpusBegin(&corpus, &cur); zt_CorpusNext(&corpus, &cur, &v);) {
    if (v.instance == current) continue;
    current = v.instance;
    if (n++ % (step ? step : 1) != 0) continue;
    out.push_back({std::string("corpus ") + current->form, v.rec->in.rip,
                   std::vector<uint8_t>(current->bytes, current->bytes + current->length)});
  }
  return out;
}

TEST(RegionStageDump, RseAndSwitchedOffLeaExprLeaveTheListing) {
  const std::vector<Region> regions = Regions();
  uint32_t compared = 0, regrouped = 0;
  for (const Region& r : regions) {
    SCOPED_TRACE(r.name);
    SetTrueList(nullptr);
    Listings on = Compile(r.addr, r.bytes);
    if (!on.count("rse")) continue;
    ++compared;
    if (getenv("ZT_STAGE_DUMP_SHOW") && r.name.find(getenv("ZT_STAGE_DUMP_SHOW")) != std::string::npos)
      printf("%s\n--- ussi\n%s\n--- lea_expr\n%s\n--- cse\n%s\n--- dce\n%s\n", r.name.c_str(), on["ussi"].c_str(),
             on["lea_expr"].c_str(), on["cse"].c_str(), on["dce"].c_str());
    EXPECT_EQ(on["rse"], on["cse"]);
    regrouped += on["lea_expr"] != on["ussi"];
    SetTrueList("leaexpr_d");
    Listings off = Compile(r.addr, r.bytes);
    SetTrueList(nullptr);
    EXPECT_EQ(off["lea_expr"], off["ussi"]);
  }
  EXPECT_GT(compared, 100u);
  // The kernels have address sums to regroup: the switch is what keeps the listing.
  EXPECT_GT(regrouped, 0u);
}

}  // namespace
