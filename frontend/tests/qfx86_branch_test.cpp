// The control-transfer handlers: golden listings of the cases in cases/branch.txt and the forms the
// family must handle.
#include <gtest/gtest.h>

#include "frontend/tests/zt_x86_listing.h"

namespace {

const zt_X86Case kCases[] = {
#include "branch.inc"
};

TEST(QfxBranch, GoldenListings) {
  std::string error;
  const std::string text = zt_FamilyListing(kCases, sizeof kCases / sizeof kCases[0], ZT_CASES_CODE,
                                            ZT_CASES_TABLE, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(zt_CheckGolden(ZT_GOLDEN, text), "");
}

TEST(QfxBranch, EveryFormHasItsHandler) {
  const char* const kForms[] = {
      "jo_Jb", "jo_Jz", "jno_Jb", "jno_Jz", "jb_Jb", "jb_Jz", "jnb_Jb", "jnb_Jz", "je_Jb", "je_Jz",
      "jne_Jb", "jne_Jz", "jna_Jb", "jna_Jz", "ja_Jb", "ja_Jz", "js_Jb", "js_Jz", "jns_Jb",
      "jns_Jz", "jp_Jb", "jp_Jz", "jnp_Jb", "jnp_Jz", "jl_Jb", "jl_Jz", "jnl_Jb", "jnl_Jz",
      "jng_Jb", "jng_Jz", "jg_Jb", "jg_Jz", "jmp_Jb", "jmp_Jz", "loop_Jb", "loope_Jb", "loopne_Jb",
      "jcxz_Jb", "jmp_Ev", "call_Jz", "call_Ev", "ret", "ret_Iw", "jmp_Ap", "jmp_Ep", "call_Ap",
      "call_Ep", "retf", "retf_Iw",
  };

  EXPECT_EQ(zt_FormsWithoutHandler(kForms, sizeof kForms / sizeof kForms[0]), std::vector<std::string>{});
}

}  // namespace
