// The region compiler over the kernels and the chosen corpus instructions: every region
// converts whole (it reaches the code generator) with the region IR consistent after every
// stage, and the code-quality report equals its golden file (BLESS=1 refreshes it; each
// change of the pipeline refreshes it, and its diff is what the change removed or added).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optimizer/convert/armopt_hostfeat.h"
#include "optimizer/tests/harness/zt_region_quality.h"
#include "tests/support/zt_golden.h"

namespace {

TEST(RegionQuality, RegionsConvertWholeAndTheReportMatchesTheGolden) {
  std::vector<zt_QualityCase> cases;
  std::string error;
  ASSERT_TRUE(zt_QualityCases(&cases, &error)) << error;
  std::string report;
  for (const zt_QualityCase& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.name);
    const zt_QualityResult r = zt_MeasureRegion(c);
    EXPECT_EQ(r.problem, "");
    // SSE float arithmetic gives NaNs the x86 way only with FEAT_AFP: without it the SSE
    // kernels are refused for that, and for nothing else.
    const bool sse = c.kind == "kernel" && (c.name == "dot" || c.name == "dmatmul" || c.name == "cvtloop");
    const bool afpRefusal = !armopt_HostHasAfp() && r.outcome.find("x86 NaN results need FEAT_AFP") != std::string::npos;
    if (!sse || !afpRefusal) {
      EXPECT_EQ(r.outcome, "compiled");
    }
    EXPECT_TRUE(r.mapped);
    report += zt_QualityReport(c, r);
  }
  EXPECT_EQ(zt_CheckGolden(ZT_QUALITY_GOLDEN, report), "");
}

}  // namespace
