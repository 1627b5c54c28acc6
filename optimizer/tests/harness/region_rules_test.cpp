// Which kernels of the harness meet each rewrite of "peephole" and "bit_prop": every kernel
// compiled through the whole pipeline with the stages' rule observer set, the table rule ->
// kernels compared with its golden file (BLESS=1 refreshes it). A rule that no kernel meets
// shows "-": such a rule is not tested against the CPU by the kernel harness.
#include "tests/support/zt_test.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "optimizer/passes/armopt_peephole.h"
#include "optimizer/tests/harness/zt_region_quality.h"
#include "tests/support/zt_golden.h"

namespace {

// Every rule the two stages name, in the order of the report.
const char* const kRules[] = {
    "peephole identity to mov",
    "peephole identity removed",
    "peephole madd",
    "peephole shifted operand",
    "peephole add x, x to lsl #1",
    "peephole add x, x into the lsl of x",
    "peephole add of mov #0",
    "peephole neg",
    "peephole not into and/bic",
    "peephole ubfx of an and",
    "peephole cmp of a sub",
    "peephole cmp of a csel",
    "peephole cmp of a csel with 1",
    "peephole csel on a value known nonzero",
    "peephole compare of an undone sub or add",
    "peephole load of a slot just stored",
    "peephole cmp of a uxt to tst",
    "peephole mov into a guest register",
    "peephole copy propagation",
    "peephole extending load",
    "peephole extend of a load",
    "peephole address into the access",
    "peephole doubled index",
    "peephole mfallback after cmp x, x",
    "peephole cbranch",
    "peephole cleave",
    "peephole flags2fr bit test",
    "peephole vr2m then fcvti2f to itof",
    "peephole vr2m then vm2r into itof",
    "peephole sink into exit code",
    "bit_prop mask of known bits passes its source",
    "bit_prop extend of known bits",
    "bit_prop bfi into zeros",
    "bit_prop mov of undemanded bits",
    "bit_prop extend of undemanded bits",
    "bit_prop bitfield extract of undemanded bits",
    "bit_prop and of undemanded bits",
    "bit_prop shift into a tst",
};

std::map<std::string, std::set<std::string>> gMet;  // rule -> kernels
std::string gKernel;

void Observe(const char* rule) { gMet[rule].insert(gKernel); }

TEST(RegionRules, EachRuleAndTheKernelsThatMeetIt) {
  std::vector<zt_QualityCase> cases;
  std::string error;
  ASSERT_TRUE(zt_QualityCases(&cases, &error)) << error;
  gArmoptRuleObserver = Observe;
  for (const zt_QualityCase& c : cases) {
    if (c.kind != "kernel") continue;
    gKernel = c.name;
    zt_MeasureRegion(c);
  }
  gArmoptRuleObserver = nullptr;
  std::set<std::string> known;
  std::string report;
  for (const char* rule : kRules) {
    known.insert(rule);
    report += std::string(rule) + ":";
    const auto it = gMet.find(rule);
    if (it == gMet.end()) report += " -";
    else
      for (const std::string& k : it->second) report += " " + k;
    report += "\n";
  }
  for (const auto& m : gMet) EXPECT_TRUE(known.count(m.first)) << "a rule the table does not list: " << m.first;
  EXPECT_EQ(zt_CheckGolden(ZT_RULES_GOLDEN, report), "");
}

}  // namespace
