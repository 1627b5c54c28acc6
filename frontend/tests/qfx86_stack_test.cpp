// The stack handlers: golden listings of the cases in cases/stack.txt and the forms the
// family must handle.
#include <gtest/gtest.h>

#include "frontend/tests/zt_x86_listing.h"

namespace {

const zt_X86Case kCases[] = {
#include "stack.inc"
};

TEST(QfxStack, GoldenListings) {
  std::string error;
  const std::string text = zt_FamilyListing(kCases, sizeof kCases / sizeof kCases[0], ZT_CASES_CODE,
                                            ZT_CASES_TABLE, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(zt_CheckGolden(ZT_GOLDEN, text), "");
}

TEST(QfxStack, EveryFormHasItsHandler) {
  const char* const kForms[] = {
      "push_eAX", "push_eCX", "push_eDX", "push_eBX", "push_eSP", "push_eBP", "push_eSI", "push_eDI",
      "push_Ev",  "push_Ib",  "push_Iz",  "push_ES",  "push_CS",  "push_SS",  "push_DS",  "push_FS",
      "push_GS",  "pop_eAX",  "pop_eCX",  "pop_eDX",  "pop_eBX",  "pop_eSP",  "pop_eBP",  "pop_eSI",
      "pop_eDI",  "pop_Ev",   "pop_ES",   "pop_SS",   "pop_DS",   "pop_FS",   "pop_GS",   "enter_IwIb",
      "leave",    "pusha",    "popa",     "pushf_Fv", "popf_Fv",
  };
  EXPECT_EQ(zt_FormsWithoutHandler(kForms, sizeof kForms / sizeof kForms[0]), std::vector<std::string>{});
}

}  // namespace
