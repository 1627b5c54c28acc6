// The string handlers: golden listings of the cases in cases/string.txt and the forms the
// family must handle.
#include "tests/support/zt_test.h"

#include <string.h>

#include "frontend/tests/zt_x86_listing.h"
#include "option/option.h"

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

// The id of the macrocall the translation of a case ends with.
uint64_t McallOf(const char* text) {
  zt_X86CaseSet set = zt_LoadX86Cases(kCases, sizeof kCases / sizeof kCases[0], ZT_CASES_CODE, ZT_CASES_TABLE);
  for (size_t i = 0; i < set.cases_.size(); ++i) {
    if (strcmp(set.cases_[i].text, text) != 0) continue;
    qir_Block* block = zt_NewX86Block();
    if (zt_TranslateX86Case(set.cases_[i], set.bytes_[i], block) == nullptr) return 0;
    uint64_t id = 0;
    for (const qir_Oper& o : qir_LiveOpers(block))
      if (o.opcode_ == QIR_MCALL) id = qir_GetArgValue(block, o.op1_);
    return id;
  }
  return 0;
}

// With the interpreter on, rep stos and rep movs take the table routines, which report
// each iteration; the fast routines are used otherwise.
TEST(QfxString, InterpreterOptionUsesTheTableRoutine) {
  EXPECT_EQ(McallOf("64 flat 0 : rep stosb"), 58u);
  EXPECT_EQ(McallOf("32 flat 0 : rep movsl"), 55u);
  gOptionBools[OPTION_ID_interp].value = true;
  const uint64_t stos = McallOf("64 flat 0 : rep stosb"), movs = McallOf("32 flat 0 : rep movsl");
  gOptionBools[OPTION_ID_interp].value = false;
  EXPECT_EQ(stos, 155u + 8 * 2 + 2 * 0 + 1) << "Rep Stos< Addr64, Opnd8, flat>";
  EXPECT_EQ(movs, 107u + 8 * 1 + 2 * 2 + 1) << "Rep Movs< Addr32, Opnd32, flat>";
}

}  // namespace
