// EFLAGS packing and unpacking, SAHF, and the rotates through carry against the host CPU.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "tests/support/zt_test.h"

#include "ir/qir_tables.h"
#include "msem/msem_context.h"
#include "msem/msem_eflags.h"
#include "msem/msem_segment.h"
#if defined(__aarch64__)
#include "tests/support/zt_child.h"
#endif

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

// One row of the host CPU's rotate-through-carry table.
struct RotateCase {
  unsigned size, dir, ofDefined;
  unsigned long long value, count, pre, post, result;
};

// Calls fn for every row of the table; returns the number of rows.
template <typename Fn>
int ForEachRotateCase(Fn fn) {
  FILE* f = fopen(ZT_ROTATE_TABLE, "r");
  EXPECT_NE(f, nullptr) << ZT_ROTATE_TABLE;
  if (f == nullptr) return 0;
  RotateCase c;
  int cases = 0;
  while (fscanf(f, "%u %u %llx %llx %llx %llx %llx %u", &c.size, &c.dir, &c.value, &c.count,
                &c.pre, &c.post, &c.result, &c.ofDefined) == 8) {
    ++cases;
    fn(c, cases);
    if (zt::Test::HasFatalFailure()) break;
  }
  fclose(f);
  return cases;
}

TEST(Eflags, RotatesThroughCarryMatchTheHostCpu) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const int cases = ForEachRotateCase([ctx](const RotateCase& c, int) {
    ClearFlags(ctx);
    ctx->cf_ = c.pre & 1;
    ctx->of_ = (c.pre >> 11) & 1;
    ctx->zf_ = (c.pre >> 6) & 1;
    const uint64_t r = c.dir ? msemx86_RcrReg(c.value, c.count, c.size)
                             : msemx86_RclReg(c.value, c.count, c.size);
    SCOPED_TRACE(zt::Message() << (c.dir ? "rcr" : "rcl") << c.size * 8 << " value "
                                    << std::hex << c.value << " count " << c.count << " cin "
                                    << (c.pre & 1));
    ASSERT_EQ(r, c.result);
    ASSERT_EQ(ctx->cf_, c.post & 1);
    if (c.ofDefined) {
      ASSERT_EQ(ctx->of_, (c.post >> 11) & 1);
    }
    // Only CF and OF belong to these instructions.
    ASSERT_EQ(ctx->zf_, (c.pre >> 6) & 1);
  });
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

// The memory forms against the same host results: the operand sits in a segment whose base
// is not zero, so an offset used as an address would land elsewhere.
TEST(Eflags, MemoryRotatesThroughCarryMatchTheHostCpu) {
  msem_GuestContext* ctx = msem_CurrentContext();
  alignas(16) uint8_t window[64];
  const msem_SegmentRecord saved = ctx->ds_;
  ctx->ds_.base_ = reinterpret_cast<uint64_t>(window) - 0x1000;
  ctx->ds_.limit_ = 0x1000 + sizeof window - 1;
  const int cases = ForEachRotateCase([ctx, &window](const RotateCase& c, int n) {
    ClearFlags(ctx);
    ctx->cf_ = c.pre & 1;
    ctx->of_ = (c.pre >> 11) & 1;
    ctx->mcall_arg4_ = c.size;
    memset(window, 0xa5, sizeof window);
    const unsigned at = 8 + n % 7;  // unaligned as often as not
    memcpy(window + at, &c.value, c.size);
    if (c.dir)
      msemx86_RcrMem(0x1000 + at, kMsemSegmentDs, c.count);
    else
      msemx86_RclMem(0x1000 + at, kMsemSegmentDs, c.count);
    SCOPED_TRACE(zt::Message() << (c.dir ? "rcr" : "rcl") << c.size * 8 << " value "
                                    << std::hex << c.value << " count " << c.count << " cin "
                                    << (c.pre & 1));
    uint64_t stored = 0;
    memcpy(&stored, window + at, c.size);
    ASSERT_EQ(stored, c.result);
    ASSERT_EQ(window[at - 1], 0xa5);
    ASSERT_EQ(window[at + c.size], 0xa5);
    ASSERT_EQ(ctx->cf_, c.post & 1);
    if (c.ofDefined) {
      ASSERT_EQ(ctx->of_, (c.post >> 11) & 1);
    }
  });
  ctx->ds_ = saved;
  ClearFlags(ctx);
  EXPECT_GT(cases, 3000);
}

TEST(Eflags, MemoryRotateOfZeroCountWritesNothing) {
  // Read-only memory: a store would fault.
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  msem_GuestContext* ctx = msem_CurrentContext();
  const msem_SegmentRecord saved = ctx->gs_;
  ctx->gs_ = {reinterpret_cast<uint64_t>(page), 4095, 0};
  ctx->mcall_arg4_ = 1;
  ClearFlags(ctx);
  ctx->cf_ = 1;
  msemx86_RclMem(16, kMsemSegmentGs, 9);  // 9 mod 9 on a byte
  msemx86_RcrMem(16, kMsemSegmentGs, 0x20);  // masked to 0
  EXPECT_EQ(ctx->cf_, 1);
  ctx->gs_ = saved;
  ClearFlags(ctx);
  munmap(page, 4096);
}

#if defined(__aarch64__)
// The fatal path of the host tree is not the runtime's, so the stops are checked on AArch64.
TEST(Eflags, MemoryRotateFaultsAndBadSegmentsStop) {
  alignas(8) static uint8_t cell[8];
  struct Case {
    uint64_t offset, limit, segment, size;
    const char* message;
  } cases[] = {
      // The last byte one past the limit: #GP, delivered as SIGSEGV with code 128.
      {5, 7, kMsemSegmentEs, 4, "x86 exception 13 (guest signal 11, code 128)"},
      {0, 0, kMsemSegmentSs, 2, "x86 exception 13 (guest signal 11, code 128)"},
      // An offset whose end wraps past 2^64 is beyond every limit.
      {~0ull, ~0ull, kMsemSegmentDs, 8, "x86 exception 13 (guest signal 11, code 128)"},
      {0, 7, 6, 1, "qfx86: unknown segment index 6"},
  };
  for (const Case& c : cases) {
    const zt_ChildResult r = zt_RunChild([&] {
      msem_GuestContext* ctx = msem_CurrentContext();
      ctx->rip_ = 0x401000;
      ctx->es_ = ctx->ss_ = ctx->ds_ = {reinterpret_cast<uint64_t>(cell), c.limit, 0};
      ctx->mcall_arg4_ = c.size;
      ctx->cf_ = 1;
      msemx86_RclMem(c.offset, c.segment, 1);
    });
    SCOPED_TRACE(c.message);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}
#endif

}  // namespace
