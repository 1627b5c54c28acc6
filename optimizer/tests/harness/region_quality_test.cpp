// The region compiler over the kernels and the chosen corpus instructions: every region
// converts whole (it reaches the code generator) with the region IR consistent after every
// stage, and the code-quality report equals its golden file (BLESS=1 refreshes it; each
// change of the pipeline refreshes it, and its diff is what the change removed or added).
#include "tests/support/zt_test.h"

#include <string>
#include <vector>

#include "optimizer/tests/harness/zt_region_quality.h"
#include "tests/support/zt_golden.h"

namespace {

TEST(RegionQuality, RegionsConvertWholeAndTheReportMatchesTheGolden) {
  std::vector<zt_QualityCase> cases;
  std::string error;
  ASSERT_TRUE(zt_QualityCases(&cases, &error)) << error;
  std::string report;
  std::vector<zt_QualityResult> results;
  for (const zt_QualityCase& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.name);
    const zt_QualityResult r = zt_MeasureRegion(c);
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.outcome, "compiled");
    EXPECT_TRUE(r.mapped);
    report += zt_QualityReport(c, r);
    results.push_back(r);
  }
  report += zt_QualityLoopTable(cases, results);
  EXPECT_EQ(zt_CheckGolden(ZT_QUALITY_GOLDEN, report), "");
}

}  // namespace
