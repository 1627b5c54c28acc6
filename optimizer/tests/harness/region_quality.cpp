// Prints the region compiler's code-quality report (zt_region_quality.h) over the kernels and
// the chosen corpus instructions: tools/regionquality runs it under qemu-aarch64.
//
//   region_quality [CASE...]      (a case is named as its report section: "crc32", "ret")
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "optimizer/tests/harness/zt_region_quality.h"
#include "tests/support/zt_block.h"

namespace {

struct Args {
  int argc;
  char** argv;
  int result;
};

bool Wanted(const Args& a, const zt_QualityCase& c) {
  if (a.argc < 2) return true;
  for (int i = 1; i < a.argc; ++i)
    if (c.name == a.argv[i] || c.name.rfind(std::string(a.argv[i]) + " ", 0) == 0) return true;
  return false;
}

void Main(void* p) {
  Args& a = *static_cast<Args*>(p);
  std::vector<zt_QualityCase> cases;
  std::string error;
  if (!zt_QualityCases(&cases, &error)) {
    fprintf(stderr, "region_quality: %s\n", error.c_str());
    a.result = 1;
    return;
  }
  a.result = 0;
  std::vector<zt_QualityCase> wanted;
  std::vector<zt_QualityResult> results;
  for (const zt_QualityCase& c : cases) {
    if (!Wanted(a, c)) continue;
    const zt_QualityResult r = zt_MeasureRegion(c);
    fputs(zt_QualityReport(c, r).c_str(), stdout);
    if (!r.problem.empty()) a.result = 1;
    wanted.push_back(c);
    results.push_back(r);
  }
  fputs(zt_QualityLoopTable(wanted, results).c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Args a{argc, argv, 1};
  zt_RunOnBlock(zt_MapBlock(), Main, &a);
  return a.result;
}
