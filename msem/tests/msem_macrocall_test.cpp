// The macrocall address table: which ids have entries, that built routines are reached
// through it with the calling convention, and that the others stop naming the macrocall.
#include "tests/support/zt_test.h"

#include "defs/msem_macrocall.h"
#include "ir/msem_calcflags.h"
#include "ir/msem_macrocall_desc.h"
#include "msem/msem_context.h"

#if defined(__aarch64__)
#include "tests/support/zt_child.h"
#endif

namespace {

TEST(MacrocallTable, ReservedIdsAreEmptyEveryOtherIdHasAnEntry) {
  for (int id = 0; id < kMsemMacrocallCount; ++id) {
    const bool empty = id >= kMsemReservedFirst && id <= kMsemReservedLast;
    EXPECT_EQ(msem_GetMacrocallAddress(id) == 0, empty) << id;
    EXPECT_EQ(kMacrocallDescs[id].name_ == nullptr,
              id >= kMsemReservedFirst && id <= kMsemReservedLast) << id;
  }
  for (int code = 0; code < kMsemOcpCount; ++code) {
    EXPECT_EQ(gMacrocallTable[kMsemMcallMaterialiserBase + code],
              reinterpret_cast<uint64_t>(kCalcFlagsTable.materialise_[code]));
    EXPECT_EQ(gMacrocallTable[kMsemMcallCfGetterBase + code],
              reinterpret_cast<uint64_t>(kCalcFlagsTable.cf_[code]));
    EXPECT_EQ(gMacrocallTable[kMsemMcallZfGetterBase + code],
              reinterpret_cast<uint64_t>(kCalcFlagsTable.zf_[code]));
  }
}

TEST(MacrocallTable, CalcflagsTakesItsMaskFromTheFourthArgumentWord) {
  msem_GuestContext* ctx = msem_CurrentContext();
  for (int n = 0; n < 7; ++n) ctx->flagByte(n) = 0;
  ctx->mcall_arg4_ = QIR_FLAG_XC;  // only CF of 0xff + 1
  auto fn = reinterpret_cast<void (*)(uint64_t, uint64_t, uint64_t)>(
      gMacrocallTable[kMsemCalcFlags]);
  fn(QIR_OCP_ADD8, 0, 1);
  EXPECT_EQ(ctx->cf_, 1);
  EXPECT_EQ(ctx->zf_ + ctx->af_ + ctx->pf_, 0);
  ctx->cf_ = 0;
  ctx->mcall_arg4_ = 0;
}

#if defined(__aarch64__)
TEST(MacrocallTable, RoutinesNotBuiltYetStopNamingTheMacrocall) {
  for (int id : {0, 5, 293}) {
    zt_ChildResult r = zt_RunChild([id] {
      reinterpret_cast<void (*)()>(gMacrocallTable[id])();
    });
    EXPECT_EQ(r.status, 1) << id;
    const std::string want = "Macrocall " + std::to_string(id) + " \"" +
                             kMacrocallDescs[id].name_ + "\" is not built yet\n";
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  }
  zt_ChildResult r = zt_RunChild([] { reinterpret_cast<void (*)()>(gMacrocallTable[kMsemMcount])(); });
  EXPECT_NE(r.out.find("DetectSpecialFunc"), std::string::npos) << r.out;
}
#endif

}  // namespace
