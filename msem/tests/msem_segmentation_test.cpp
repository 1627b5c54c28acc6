// Segment registers loaded from selectors on a real per-thread block: the descriptor lookup,
// the flat and non-flat modes with the caches they invalidate, the 32-bit stack, the
// inspection instructions, the faults of bad loads, and FS/GS bases as arch_prctl sets them.
#include <string>

#include <gtest/gtest.h>

#include "apl/apl_statics.h"
#include "lkv/lkv_x86segments.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "msem/msem_segment.h"
#include "msem/msem_segmentation.h"
#include "tests/support/zt_child.h"
#include "tsp/tsp_model.h"

namespace {

constexpr uint32_t kDataFlags = 0x51, kCodeFlags = 0xd4;

class Segmentation : public testing::Test {
 protected:
  void SetUp() override {
    tsp_SetUpLockOrder();
    apl_BuildStaticObjects();
    HostStack_t* b = HostStack_t::current();
    for (int i = 0; i < kLkvFixedSelectors; ++i)
      b->gdt_.fixed_[i] = {uint32_t(gAplLdt.default_selectors_[i] >> 3), 0, 0xffffffffu,
                           i == 0 ? kCodeFlags : kDataFlags};
    for (lkv_SegmentDescriptor& d : b->gdt_.tls_) d = {};
    msem_GuestContext* ctx = msem_CurrentContext();
    const uint64_t sel[6] = {0x2b, 0x33, 0x2b, 0x2b, 0, 0};
    for (int i = 0; i < 6; ++i) msemx86_WriteSegmentRegister(i, sel[i], 0, ~0ull, 2);
    msem_CurrentThreadArea()->exec_mode_ = 1;
    ctx->sp_mask_ = ~0ull;
    ctx->ras_top_ = ctx->ras_base_ - 64;
    for (uint32_t i = 0; i < kHostStackBranchCacheEntries; ++i) b->jump_cache_[i] = b->call_cache_[i] = {1, 0};
  }
  static bool CachesInvalid() {
    HostStack_t* b = HostStack_t::current();
    for (uint32_t i = 0; i < kHostStackBranchCacheEntries; ++i)
      if (b->jump_cache_[i].guest_ != mman_InvalidJumpCacheTag(i) ||
          b->call_cache_[i].guest_ != mman_InvalidCallCacheTag(i))
        return false;
    return true;
  }
};

TEST_F(Segmentation, DescriptorLookup) {
  const lkv_ThreadGdt* gdt = lkv_CurrentThreadGdt();
  HostStack_t::current()->gdt_.tls_[0] = {12, 0x1000, 0xfff, kDataFlags};
  const struct {
    uint32_t selector;
    uint32_t entry, base, flags;
  } cases[] = {
      {0x33, 6, 0, kCodeFlags}, {0x2b, 5, 0, kDataFlags}, {0x31b, 99, 0, kDataFlags},
      {0x35b, 107, 0, kDataFlags}, {0x63, 12, 0x1000, kDataFlags}, {0x6b, 0, 0, 0},
      {0x0f, 0, 0, 0},  // LDT entry 1: the LDT is empty
      {0x00, 0, 0, 0},  {0x03, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const lkv_SegmentDescriptor d = lkv_GetSegmentDescriptor(gdt, &c.selector);
    EXPECT_EQ(d.entry_number_, c.entry) << std::hex << c.selector;
    EXPECT_EQ(d.base_addr_, c.base) << std::hex << c.selector;
    EXPECT_EQ(d.flags_, c.flags) << std::hex << c.selector;
  }
  const zt_ChildResult r = zt_RunChild([gdt] {
    const uint32_t tss = 0x40;
    lkv_GetSegmentDescriptor(gdt, &tss);
  });
  EXPECT_NE(r.out.find("Invalid GDT entry 8 accessed.\n"), std::string::npos) << r.out;
}

// MOV DS, 0 leaves flat mode and MOV DS back returns to it; each switch empties the return
// stack and invalidates both branch caches.
TEST_F(Segmentation, NullDataSelectorSwitchesModes) {
  msem_GuestContext* ctx = msem_CurrentContext();
  msemx86_SetSreg(kMsemSegmentDs, 0);
  EXPECT_EQ(ctx->seg_sel_[kMsemSegmentDs], 0u);
  EXPECT_EQ(ctx->ds_.base_, 0u);
  EXPECT_EQ(ctx->ds_.limit_, 0u);
  EXPECT_EQ(ctx->ds_.type_, 0u);
  EXPECT_EQ(msem_CurrentThreadArea()->exec_mode_ & 1, 0u);
  EXPECT_EQ(ctx->ras_top_, ctx->ras_base_ - 16);
  EXPECT_TRUE(CachesInvalid());
  ctx->ras_top_ = ctx->ras_base_ - 64;
  HostStack_t::current()->jump_cache_[3] = {1, 0};
  msemx86_SetSreg(kMsemSegmentDs, 0x2b);
  EXPECT_EQ(msem_CurrentThreadArea()->exec_mode_ & 1, 1u);
  EXPECT_EQ(ctx->ras_top_, ctx->ras_base_ - 16);
  EXPECT_TRUE(CachesInvalid());
  // FS and GS do not count for the mode.
  ctx->ras_top_ = ctx->ras_base_ - 64;
  msemx86_SetSreg(kMsemSegmentFs, 0);
  EXPECT_EQ(msem_CurrentThreadArea()->exec_mode_ & 1, 1u);
  EXPECT_EQ(ctx->ras_top_, ctx->ras_base_ - 64);
}

// POP SS of the 32-bit data selector: a 32-bit stack, whose pushes keep RSP in 32 bits; a
// push past the SS limit faults without moving RSP.
TEST_F(Segmentation, ThirtyTwoBitStack) {
  msem_GuestContext* ctx = msem_CurrentContext();
  msemx86_SetSreg(kMsemSegmentSs, 0x2b);
  EXPECT_EQ(ctx->sp_mask_, 0xFFFFFFFFull);
  static uint64_t stack[4];
  const uint64_t base = reinterpret_cast<uint64_t>(stack);
  ctx->ss_.base_ = base;
  ctx->ss_.limit_ = sizeof stack - 1;
  ctx->gpr_[4] = 0xABCD000000000000ull | 16;
  msemx86_StackPush(0x1122334455667788ull, 8);
  EXPECT_EQ(ctx->gpr_[4], 8u);  // upper half cleared
  EXPECT_EQ(stack[1], 0x1122334455667788ull);
  EXPECT_EQ(msemx86_StackPop(4), 0x55667788u);
  EXPECT_EQ(ctx->gpr_[4], 12u);
  ctx->sp_mask_ = 0xFFFF;
  ctx->gpr_[4] = 0x123400000002ull;
  const zt_ChildResult r = zt_RunChild([] { msemx86_StackPush(1, 8); });  // wraps to 0xFFFA
  EXPECT_NE(r.out.find("x86 exception 13 (guest signal 11, code 128)"), std::string::npos) << r.out;
  ctx->gpr_[4] = 0x123400000010ull;
  msemx86_StackPush(7, 2);
  EXPECT_EQ(ctx->gpr_[4], 0x12340000000eull);  // only the low 16 bits move
}

TEST_F(Segmentation, VerrVerwAndArpl) {
  msem_GuestContext* ctx = msem_CurrentContext();
  HostStack_t::current()->gdt_.tls_[1] = {13, 0, 0xfff, kDataFlags | 0x08};  // read_exec_only data
  const struct {
    uint32_t selector;
    int read;
    uint8_t zf;
  } cases[] = {
      {0x2b, 1, 1}, {0x2b, 0, 1}, {0x33, 1, 1}, {0x33, 0, 0}, {0x30, 1, 0},  // code with RPL 0
      {0x6b, 1, 1}, {0x6b, 0, 0}, {0x40, 1, 0}, {0, 1, 0},
  };
  for (const auto& c : cases) {
    ctx->zf_ = 2;
    msemx86_VerrVerw(c.selector, c.read);
    EXPECT_EQ(ctx->zf_, c.zf) << std::hex << c.selector << (c.read ? " verr" : " verw");
  }
  EXPECT_EQ(msemx86_Arpl(3, 0x28), 0x2bu);
  EXPECT_EQ(ctx->zf_, 1);
  EXPECT_EQ(msemx86_Arpl(1, 0x12b), 0x12bu);
  EXPECT_EQ(ctx->zf_, 0);
  EXPECT_EQ(msemx86_GetTssSel(), 0x40u);
  EXPECT_EQ(msemx86_GetLdtSel(), 0u);
}

TEST_F(Segmentation, BadLoadsFault) {
  const struct {
    const char* what;
    void (*run)();
    const char* message;
  } cases[] = {
      {"setup cs with rpl 0", [] { msemx86_SetupCS(0x30); }, "x86 exception 13 (guest signal 11, code 128)"},
      {"setup cs unknown", [] { msemx86_SetupCS(0x43); }, "x86 exception 13 (guest signal 11, code 128)"},
      {"mov cs", [] { msemx86_SetSreg(kMsemSegmentCs, 0x33); }, "x86 exception 6 (guest signal 4, code 2)"},
      {"mov ss, 0", [] { msemx86_SetSreg(kMsemSegmentSs, 0); }, "x86 exception 13 (guest signal 11, code 128)"},
      {"mov ss, empty tls", [] { msemx86_SetSreg(kMsemSegmentSs, 0x63); }, "x86 exception 13 (guest signal 11, code 128)"},
      {"mov ds, unknown gdt", [] { msemx86_SetSreg(kMsemSegmentDs, 0x43); }, "x86 exception 13 (guest signal 11, code 128)"},
      {"mov ds, not present", [] {
         HostStack_t::current()->gdt_.tls_[2] = {14, 0, 0xfff, kDataFlags | 0x20};
         msemx86_SetSreg(kMsemSegmentDs, 0x73);
       }, "x86 exception 11 (guest signal 7, code 128)"},
      {"mov ss, not present", [] {
         HostStack_t::current()->gdt_.tls_[2] = {14, 0, 0xfff, kDataFlags | 0x20};
         msemx86_SetSreg(kMsemSegmentSs, 0x73);
       }, "x86 exception 12 (guest signal 7, code 128)"},
      {"lar", [] { msemx86_Lar(); }, "msemx86_Lar: unsupported"},
  };
  for (const auto& c : cases) {
    const zt_ChildResult r = zt_RunChild(c.run);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << "\n" << r.out;
  }
  // A valid far-call target loads CS.
  msemx86_SetupCS(0x33);
  EXPECT_EQ(msem_CurrentContext()->seg_sel_[kMsemSegmentCs], 0x33u);
  EXPECT_EQ(msem_CurrentContext()->cs_16bit_, 0u);
}

TEST_F(Segmentation, FsBaseBelowAndAbove4G) {
  msem_GuestContext* ctx = msem_CurrentContext();
  EXPECT_EQ(lkv_X86SetSegmentBase(0x12345000, kMsemSegmentFs, kLkvFsSelector), 0);
  EXPECT_EQ(ctx->seg_sel_[kMsemSegmentFs], kLkvFsSelector);
  EXPECT_EQ(ctx->fs_.base_, 0x12345000u);
  EXPECT_EQ(ctx->fs_.limit_, ~0ull);
  EXPECT_EQ(lkv_CurrentThreadGdt()->fixed_[2].base_addr_, 0x12345000u);
  EXPECT_EQ(lkv_X86SetSegmentBase(0x7f0012345000ull, kMsemSegmentFs, kLkvFsSelector), 0);
  EXPECT_EQ(ctx->seg_sel_[kMsemSegmentFs], 0u);
  EXPECT_EQ(ctx->fs_.base_, 0x7f0012345000ull);
  EXPECT_EQ(ctx->fs_.limit_, ~0ull);
  EXPECT_EQ(lkv_X86SetSegmentBase(0x2000, kMsemSegmentGs, kLkvGsSelector), 0);
  EXPECT_EQ(ctx->gs_.base_, 0x2000u);
  EXPECT_EQ(msemx86_SegmentBase(kMsemSegmentGs), 0x2000u);
  // FS and GS never change the mode.
  EXPECT_EQ(msem_CurrentThreadArea()->exec_mode_ & 1, 1u);
}

}  // namespace
