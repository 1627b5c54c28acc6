// EFLAGS packing and unpacking, SAHF, and the rotates through carry against the host CPU.
#include <stdio.h>

#include <gtest/gtest.h>

#include "ir/qir_tables.h"
#include "msem/msem_context.h"
#include "msem/msem_eflags.h"

namespace {

void ClearFlags(msem_GuestContext* ctx) {
  for (int n = 0; n < 7; ++n) ctx->flagByte(n) = 0;
  ctx->flags_opcode_ = 0;
  ctx->eflags_d_ = 0;
  ctx->eflags_other_ = 0;
}

TEST(Eflags, PopfThenGetFullFlagsKeepsExactlyTheDefinedBits) {
  msem_GuestContext* ctx = msem_CurrentContext();
  msem_ThreadArea* area = msem_CurrentThreadArea();
  ClearFlags(ctx);
  EXPECT_EQ(msemx86_GetFullFlags(), 0x2u);  // nothing set yet, not even IF
  ctx->eflags_other_ = kMsemEflagsIf;
  EXPECT_EQ(msemx86_GetFullFlags(), 0x202u);
  msemx86_Popf(0xffffffff);
  EXPECT_EQ(msemx86_GetFullFlags(), 0x240fd7u);
  EXPECT_EQ(area->single_step_, 1);
  EXPECT_EQ(ctx->eflags_d_, 1u);
  uint64_t x = 0x243f6a8885a308d3ull;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ctx->flags_opcode_ = QIR_OCP_ADD8;  // a pending code is dropped, not computed
    msemx86_Popf(x);
    EXPECT_EQ(ctx->flags_opcode_, 0u);
    ASSERT_EQ(msemx86_GetFullFlags(), (x & 0x240fd5) | 0x202) << std::hex << x;
    ASSERT_EQ(area->single_step_, (x >> 8) & 1);
    ASSERT_EQ(ctx->eflags_d_, (x >> 10) & 1);
  }
  msemx86_SetFullFlags(0);
  EXPECT_EQ(area->single_step_, 0);
  EXPECT_EQ(msemx86_GetFullFlags(), 0x202u);
}

TEST(Eflags, GetFullFlagsMaterialisesThePendingCode) {
  msem_GuestContext* ctx = msem_CurrentContext();
  ClearFlags(ctx);
  ctx->eflags_other_ = kMsemEflagsIf;
  ctx->of_ = 1;  // add8 defines OF: it must be recomputed as 0
  ctx->flags_opcode_ = QIR_OCP_ADD8;
  ctx->flags_arg1_ = 0;  // 0xff + 1
  ctx->flags_arg2_ = 1;
  EXPECT_EQ(msemx86_GetFullFlags(), 0x202u | 0x1 | 0x4 | 0x10 | 0x40);
  EXPECT_EQ(ctx->flags_opcode_, 0u);
  EXPECT_EQ(ctx->cf_ + ctx->zf_ + ctx->pf_ + ctx->af_, 4);
}

TEST(Eflags, SahfLoadsFiveFlagsFromAh) {
  msem_GuestContext* ctx = msem_CurrentContext();
  ClearFlags(ctx);
  ctx->of_ = 1;
  ctx->flags_opcode_ = 0;
  ctx->gpr_[0] = 0x1234d5ff;  // AH = 0xd5: SF ZF AF PF CF, bit 1 and bit 3/5 ignored
  msemx86_Sahf();
  EXPECT_EQ(msemx86_GetFullFlags(), 0x2u | 0xd5 | 0x800);
  ctx->gpr_[0] = 0x2a00;  // only the reserved bits 1, 3, 5
  msemx86_Sahf();
  EXPECT_EQ(msemx86_GetFullFlags(), 0x2u | 0x800);
  ctx->gpr_[0] = 0;
  ctx->of_ = 0;
}

TEST(Eflags, RotatesThroughCarryMatchTheHostCpu) {
  FILE* f = fopen(ZT_ROTATE_TABLE, "r");
  ASSERT_NE(f, nullptr) << ZT_ROTATE_TABLE;
  msem_GuestContext* ctx = msem_CurrentContext();
  unsigned size, dir, ofDefined;
  unsigned long long value, count, pre, post, result;
  int cases = 0;
  while (fscanf(f, "%u %u %llx %llx %llx %llx %llx %u", &size, &dir, &value, &count, &pre,
                &post, &result, &ofDefined) == 8) {
    ++cases;
    ClearFlags(ctx);
    ctx->cf_ = pre & 1;
    ctx->of_ = (pre >> 11) & 1;
    ctx->zf_ = (pre >> 6) & 1;
    const uint64_t r = dir ? msemx86_RcrReg(value, count, size) : msemx86_RclReg(value, count, size);
    SCOPED_TRACE(testing::Message() << (dir ? "rcr" : "rcl") << size * 8 << " value " << std::hex
                                    << value << " count " << count << " cin " << (pre & 1));
    ASSERT_EQ(r, result);
    ASSERT_EQ(ctx->cf_, post & 1);
    if (ofDefined) ASSERT_EQ(ctx->of_, (post >> 11) & 1);
    // Only CF and OF belong to these instructions.
    ASSERT_EQ(ctx->zf_, (pre >> 6) & 1);
  }
  fclose(f);
  EXPECT_GT(cases, 3000);
}

TEST(Eflags, RotateThroughCarryEdges) {
  msem_GuestContext* ctx = msem_CurrentContext();
  ClearFlags(ctx);
  ctx->cf_ = 1;
  EXPECT_EQ(msemx86_RclReg(0x8000000000000000ull, 1, 8), 1u);
  EXPECT_EQ(ctx->cf_, 1);
  EXPECT_EQ(ctx->of_, 1);
  ctx->cf_ = 0;
  ctx->of_ = 0;
  EXPECT_EQ(msemx86_RcrReg(0x80000001, 1, 4), 0x40000000u);
  EXPECT_EQ(ctx->cf_, 1);
  EXPECT_EQ(ctx->of_, 1);
  // Count 9 on 8 bits and 17 on 16 bits wrap to 0 and leave the flags alone.
  ctx->cf_ = 1;
  ctx->of_ = 0;
  EXPECT_EQ(msemx86_RclReg(0x1ab, 9, 1), 0xabu);
  EXPECT_EQ(msemx86_RcrReg(0x1234, 17, 2), 0x1234u);
  EXPECT_EQ(ctx->cf_, 1);
  EXPECT_EQ(ctx->of_, 0);
  EXPECT_EQ(msemx86_RclReg(0x80, 10, 1), 0x01u);  // one bit: CF in, old bit 7 out
  EXPECT_EQ(ctx->cf_, 1);
  ClearFlags(ctx);
}

}  // namespace
