// The string handlers: golden listings of the cases in cases/string.txt and the forms the
// family must handle.
#include <gtest/gtest.h>

#include "frontend/tests/zt_x86_listing.h"

namespace {

const zt_X86Case kCases[] = {
#include "string.inc"
};

TEST(QfxString, GoldenListings) {
  std::string error;
  const std::string text = zt_FamilyListing(kCases, sizeof kCases / sizeof kCases[0], ZT_CASES_CODE,
                                            ZT_CASES_TABLE, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(zt_CheckGolden(ZT_GOLDEN, text), "");
}

TEST(QfxString, EveryFormHasItsHandler) {
  const char* const kForms[] = {
      "scas_ALYb", "scas_eAXYv", "stos_YbAL", "stos_YveAX", "cmps_XbYb", "cmps_XvYv", "movs_XbYb",
      "movs_XvYv", "lods_ALXb", "lods_eAXXv",
  };

  EXPECT_EQ(zt_FormsWithoutHandler(kForms, sizeof kForms / sizeof kForms[0]), std::vector<std::string>{});
}

}  // namespace
