// The REP routines called directly: the ids' entries, the reporters of 16-bit addressing,
// the segment checks of the non-flat routines and what a zero count leaves alone. Their
// element semantics are compared with the CPU through translated code by the corpus.
#include <string.h>

#include <string>

#include "tests/support/zt_test.h"

#include "defs/msem_macrocall.h"
#include "ir/msem_macrocall_desc.h"
#include "msem/msem_context.h"
#include "msem/msem_rep.h"
#include "msem/msem_segment.h"
#if defined(__aarch64__)
#include <sys/mman.h>

#include "tests/support/zt_child.h"
#endif

namespace zt_msem_rep_test {
namespace {

constexpr int kRax = 0, kRcx = 1, kRsi = 6, kRdi = 7;
using RepFn = void (*)(uint64_t, uint64_t);

RepFn Entry(int id) { return reinterpret_cast<RepFn>(gMacrocallTable[id]); }

void Segments(msem_GuestContext* ctx, uint64_t esLimit) {
  msem_SegmentRecord* segs[] = {&ctx->es_, &ctx->cs_, &ctx->ss_, &ctx->ds_, &ctx->fs_, &ctx->gs_};
  for (msem_SegmentRecord* s : segs) *s = {0, ~uint64_t(0), 0};
  ctx->es_.limit_ = esLimit;
}

TEST(RepRoutines, EveryIdHasItsRoutine) {
  for (int id = kMsemRepFirst; id <= kMsemRepLast; ++id) EXPECT_TRUE(msem_MacrocallIsBuilt(id)) << id;
  // The id arithmetic and the descriptor names agree.
  EXPECT_STREQ(kMacrocallDescs[msemx86_RepId(kMsemRepScas, 1, 0, false)].name_, "Rep Scas< Addr16, Opnd8, nonflat>");
  EXPECT_STREQ(kMacrocallDescs[msemx86_RepId(kMsemRepMovs, 3, 3, false)].name_, "Rep Movs< Addr64, Opnd64, nonflat>");
  EXPECT_STREQ(kMacrocallDescs[msemx86_RepId(kMsemRepLods, 2, 1, true)].name_, "Rep Lods< Addr32, Opnd16, flat>");
  for (int id = 55; id <= 58; ++id) {
#if defined(__aarch64__)
    EXPECT_TRUE(msem_MacrocallIsBuilt(id)) << id;
#endif
  }
}

// A zero count touches nothing, not even the flags, and never looks at the segment index.
TEST(RepRoutines, ZeroCountChangesNothing) {
  msem_GuestContext* ctx = msem_CurrentContext();
  Segments(ctx, 0);  // every ES access would fault
  for (int id = kMsemRepFirst; id <= kMsemRepLast; ++id) {
    if ((id - kMsemRepFirst) % kMsemRepPerOp < 8) continue;  // Addr16: the reporters
    ctx->gpr_[kRcx] = 0xFFFFFFFF00000000ull;  // ECX 0 for 32-bit addressing...
    if ((id - kMsemRepFirst) % kMsemRepPerOp >= 16) ctx->gpr_[kRcx] = 0;  // ...RCX 0 for 64
    ctx->gpr_[kRsi] = ctx->gpr_[kRdi] = 1;
    ctx->zf_ = ctx->cf_ = 1;
    Entry(id)(1, 77);
    EXPECT_EQ(ctx->gpr_[kRsi] + ctx->gpr_[kRdi], 2u) << id;
    EXPECT_EQ(ctx->zf_ + ctx->cf_, 2) << id;
  }
}

// REPNE SCASB that finds its byte at the last element, and REPE CMPSB stopping at the
// first difference, with the flags of the last comparison.
TEST(RepRoutines, CompareRoutinesStopAndSetTheLastFlags) {
  msem_GuestContext* ctx = msem_CurrentContext();
  Segments(ctx, ~uint64_t(0));
  ctx->eflags_d_ = 0;
  ctx->flags_opcode_ = 0;
  uint8_t buf[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 42};
  ctx->gpr_[kRax] = 42;
  ctx->gpr_[kRcx] = 10;
  ctx->gpr_[kRdi] = uintptr_t(buf);
  Entry(msemx86_RepId(kMsemRepScas, 3, 0, true))(0, 3);
  EXPECT_EQ(ctx->gpr_[kRcx], 0u);
  EXPECT_EQ(ctx->zf_, 1);
  EXPECT_EQ(ctx->gpr_[kRdi], uintptr_t(buf) + 10);
  uint8_t other[10] = {1, 2, 3, 9, 5, 6, 7, 8, 9, 42};
  ctx->gpr_[kRcx] = 10;
  ctx->gpr_[kRsi] = uintptr_t(buf);
  ctx->gpr_[kRdi] = uintptr_t(other);
  Entry(msemx86_RepId(kMsemRepCmps, 3, 0, false))(1, kMsemSegmentDs);
  EXPECT_EQ(ctx->gpr_[kRcx], 6u);
  EXPECT_EQ(ctx->gpr_[kRsi], uintptr_t(buf) + 4);
  EXPECT_EQ(ctx->zf_, 0);
  EXPECT_EQ(ctx->cf_, 1);  // 4 < 9
}

#if defined(__aarch64__)
TEST(RepRoutines, SixteenBitAddressingStopsNamingTheSizes) {
  const zt_ChildResult r = zt_RunChild([] { Entry(msemx86_RepId(kMsemRepScas, 1, 0, true))(1, 3); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("REP macrocall was executed with wrong sizes for this execution mode: addr_size 16, "
                       "opnd_size 8, is_seg_flat 1\n"),
            std::string::npos)
      << r.out;
  const zt_ChildResult w = zt_RunChild([] { Entry(msemx86_RepId(kMsemRepMovs, 1, 2, false))(1, 3); });
  EXPECT_NE(w.out.find("addr_size 16, opnd_size 32, is_seg_flat 0\n"), std::string::npos) << w.out;
}

// A non-flat STOSD whose element would pass the ES limit raises #GP there, with every
// element below it stored; a bad segment index is fatal once there is an element to do.
TEST(RepRoutines, NonFlatLimitViolationRaisesGpAtTheElement) {
  uint32_t* shared = static_cast<uint32_t*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  const zt_ChildResult r = zt_RunChild([shared] {
    msem_GuestContext* ctx = msem_CurrentContext();
    Segments(ctx, 4 * 5 + 2);  // offsets 0-22: elements 0-4 fit, element 5 does not
    ctx->es_.base_ = uintptr_t(shared);
    ctx->eflags_d_ = 0;
    ctx->rip_ = 0x401000;
    ctx->gpr_[kRax] = 0xA5A5A5A5;
    ctx->gpr_[kRcx] = 8;
    ctx->gpr_[kRdi] = 0;
    Entry(msemx86_RepId(kMsemRepStos, 3, 2, false))(1, 3);
  });
  EXPECT_NE(r.out.find("x86 exception 13 (guest signal 11, code 128) at 0x401000"), std::string::npos) << r.out;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(shared[i], i < 5 ? 0xA5A5A5A5u : 0u) << i;
  munmap(shared, 4096);
  const zt_ChildResult b = zt_RunChild([] {
    msem_GuestContext* ctx = msem_CurrentContext();
    Segments(ctx, ~uint64_t(0));
    static uint8_t buf[4];
    ctx->gpr_[kRcx] = 1;
    ctx->gpr_[kRsi] = ctx->gpr_[kRdi] = uintptr_t(buf);
    Entry(msemx86_RepId(kMsemRepMovs, 3, 0, false))(1, 9);
  });
  EXPECT_NE(b.out.find("qfx86: unknown segment index 9\n"), std::string::npos) << b.out;
}
#endif

}  // namespace
}  // namespace zt_msem_rep_test
