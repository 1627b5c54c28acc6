// DIV and IDIV against this machine's x86-64 CPU: every width, signed and unsigned, over
// edge and random operands (the table the host oracle wrote), including every #DE case.
#include <stdio.h>

#include "tests/support/zt_test.h"

#include "msem/msem_context.h"
#include "msem/msem_div.h"

namespace {

TEST(Division, EveryWidthAgreesWithTheCpu) {
  FILE* f = fopen(ZT_DIV_TABLE, "r");
  ASSERT_NE(f, nullptr) << ZT_DIV_TABLE;
  unsigned width, is_signed, de;
  unsigned long long rax, rdx, d, want_rax, want_rdx;
  unsigned cases = 0, des = 0, failures = 0;
  while (fscanf(f, "%u %u %llx %llx %llx %u %llx %llx", &width, &is_signed, &rax, &rdx, &d, &de,
                &want_rax, &want_rdx) == 8) {
    ++cases;
    des += de;
    uint64_t a = rax, b = rdx;
    const bool ok = msem_Divide(width, is_signed != 0, d, &a, &b);
    if (ok == (de != 0) || a != want_rax || b != want_rdx) {
      if (++failures <= 20)
        ADD_FAILURE() << (is_signed ? "idiv" : "div") << width << " rdx:rax " << std::hex << rdx << ":"
                      << rax << " by " << d << ": got " << (ok ? "" : "#DE ") << b << ":" << a
                      << ", cpu " << (de ? "#DE " : "") << want_rdx << ":" << want_rax;
    }
  }
  fclose(f);
  printf("division: %u cases, %u with #DE, %u differ\n", cases, des, failures);
  EXPECT_GT(cases, 40000u);
  EXPECT_GT(des, 1000u);
}

// The 128-by-64 helper on its own: the overflow answer and exact quotients near it.
TEST(Division, WideHelperAndProduct) {
  EXPECT_EQ(msem_DivU128By64(0, 5, 5), ~0ull);
  EXPECT_EQ(msem_DivU128By64(0, 6, 5), ~0ull);
  // (5 * 2^64 - 1) / 5: the all-ones answer is also a quotient that fits.
  EXPECT_EQ(msem_DivU128By64(~0ull, 4, 5), ~0ull);
  EXPECT_EQ(msem_DivU128By64(0, 1, 2), 1ull << 63);
  uint64_t p[2];
  msem_MulU64x64(~0ull, ~0ull, p);
  EXPECT_EQ(p[0], 1ull);
  EXPECT_EQ(p[1], ~0ull - 1);
  // Random round trips: q = (q*d + r) / d for r < d, with divisors of every length (the
  // quotient's digits are estimated from the divisor shifted to its top bit) and remainders
  // at both ends, where a digit's estimate needs its corrections.
  uint64_t s = 0x243F6A8885A308D3ull;
  auto rnd = [&] { s ^= s << 13, s ^= s >> 7, s ^= s << 17; return s; };
  for (int i = 0; i < 60000; ++i) {
    const uint64_t d = i < 20000 ? rnd() | 1 : (rnd() >> (i % 64)) | (1ull << (63 - i % 64));
    const uint64_t q = i % 3 == 0 ? rnd() : rnd() >> (i % 61);
    const uint64_t r = i % 5 == 0 ? d - 1 : i % 5 == 1 ? 0 : rnd() % d;
    msem_MulU64x64(q, d, p);
    const uint64_t lo = p[0] + r, hi = p[1] + (lo < p[0] ? 1 : 0);
    ASSERT_EQ(msem_DivU128By64(lo, hi, d), q) << i;
  }
}

// The macrocalls work on the context's RAX and RDX and leave both alone on #DE (the raise
// itself is the trap layer's: here only the routine's result before it is checked).
TEST(Division, MacrocallsReadAndWriteTheContext) {
  msem_GuestContext* ctx = msem_CurrentContext();
  ctx->gpr_[0] = 0xAAAABBBB00000007ull;
  ctx->gpr_[2] = 0x1111222200000000ull;  // EDX 0: EAX 7 / 2, upper halves cleared
  msemx86_UDiv64By32(2);
  EXPECT_EQ(ctx->gpr_[0], 3u);
  EXPECT_EQ(ctx->gpr_[2], 1u);
  ctx->gpr_[0] = 0xFF80;  // AX = -128
  msemx86_SDiv16By8(1);
  EXPECT_EQ(ctx->gpr_[0], 0x0080u);
  ctx->gpr_[0] = 0;
  ctx->gpr_[2] = ~0ull;  // RDX:RAX = -2^64
  msemx86_SDiv128By64(2);
  EXPECT_EQ(ctx->gpr_[0], 0x8000000000000000ull);
  EXPECT_EQ(ctx->gpr_[2], 0u);
}

}  // namespace
