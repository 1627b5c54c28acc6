// Segment registers loaded from selectors on a real per-thread block: the descriptor lookup,
// the flat and non-flat modes with the caches they invalidate, the 32-bit stack, the
// inspection instructions, the faults of bad loads, and FS/GS bases as arch_prctl sets them.
#include <string>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_segmentbase.h"
#include "lkvbase/lkv_x86segments.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "msem/msem_segment.h"
#include "msem/msem_segmentation.h"
#include "qlog/qlog.h"
#include "tests/support/zt_child.h"
#include "tsp/tsp_model.h"

namespace {

constexpr uint32_t kDataFlags = 0x51, kCodeFlags = 0xd4;

class Segmentation : public zt::Test {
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
    for (HostStack_BranchCacheEntry& e : b->jump_victim_) e = {1, 0};
  }
  static bool CachesInvalid() {
    HostStack_t* b = HostStack_t::current();
    for (uint32_t i = 0; i < kHostStackBranchCacheEntries; ++i)
      if (b->jump_cache_[i].guest_ != mman_InvalidJumpCacheTag(i) ||
          b->call_cache_[i].guest_ != mman_InvalidCallCacheTag(i))
        return false;
    for (uint32_t i = 0; i < kHostStackJumpVictimEntries; ++i)
      if (b->jump_victim_[i].guest_ != mman_InvalidJumpVictimTag(i)) return false;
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

// 64-bit code ignores DS, ES and SS: MOV DS, 0 and MOV ES, 0 keep flat mode and its caches.
// Outside 64-bit code MOV DS, 0 leaves flat mode and MOV DS back returns to it; each switch
// empties the return stack and invalidates both branch caches.
TEST_F(Segmentation, NullDataSelectorSwitchesModesOutsideLongCode) {
  msem_GuestContext* ctx = msem_CurrentContext();
  msemx86_SetSreg(kMsemSegmentDs, 0);
  msemx86_SetSreg(kMsemSegmentEs, 0);
  EXPECT_EQ(ctx->seg_sel_[kMsemSegmentDs], 0u);
  EXPECT_EQ(msem_CurrentThreadArea()->exec_mode_ & 1, 1u);
  EXPECT_EQ(ctx->ras_top_, ctx->ras_base_ - 64);
  EXPECT_FALSE(CachesInvalid());
  // Operands the runtime's routines address through DS see no limit and no base.
  EXPECT_EQ(msemx86_SegmentOperand(kMsemSegmentDs, 0x7fff00001000ull, 8), 0x7fff00001000ull);
  msemx86_SetSreg(kMsemSegmentEs, 0x2b);
  msemx86_SetSreg(kMsemSegmentDs, 0x2b);
  HostStack_t::current()->gdt_.fixed_[0].flags_ &= ~kLkvDescLm;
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
      {0x03, 1, 0},  // null with RPL 3
      {0x0f, 1, 0},  // LDT entry 1: the LDT is empty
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
      {"mov ds, absent ldt entry", [] { msemx86_SetSreg(kMsemSegmentDs, 0x0f); }, "x86 exception 13 (guest signal 11, code 128)"},
      {"mov ss, rpl 0", [] { msemx86_SetSreg(kMsemSegmentSs, 0x28); }, "x86 exception 13 (guest signal 11, code 128)"},
      {"mov ss, code", [] { msemx86_SetSreg(kMsemSegmentSs, 0x33); }, "x86 exception 13 (guest signal 11, code 128)"},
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

// A 64-bit IRET with the stack pointer at a copy of frame.
void IretFrom(const uint64_t (&frame)[5]) {
  static uint64_t f[5];
  __builtin_memcpy(f, frame, sizeof f);
  msem_CurrentContext()->gpr_[4] = reinterpret_cast<uint64_t>(f);
  msemx86_Iret(8);
}

// Far CALL pushes the old CS and the return offset with the operand size and enters the
// target; IRET from 64-bit code takes RIP, CS, RFLAGS, RSP and SS from the frame, from
// 32-bit code only the first three.
TEST_F(Segmentation, FarCallAndIret) {
  msem_GuestContext* ctx = msem_CurrentContext();
  alignas(16) static uint64_t stack[16];
  const uint64_t top = reinterpret_cast<uint64_t>(&stack[8]);
  for (uint64_t n : {8, 4, 2}) {
    for (uint64_t& w : stack) w = ~0ull;
    ctx->gpr_[4] = top;
    ctx->rip_ = 0x401000;
    ctx->mcall_arg4_ = 7;
    msemx86_Callf(0x33, 0x402345, n);
    EXPECT_EQ(ctx->gpr_[4], top - 2 * n) << n;
    uint64_t cs = 0, ret = 0;
    __builtin_memcpy(&cs, reinterpret_cast<void*>(top - n), n);
    __builtin_memcpy(&ret, reinterpret_cast<void*>(top - 2 * n), n);
    EXPECT_EQ(cs, 0x33u) << n;
    EXPECT_EQ(ret, 0x401007u & (n == 2 ? 0xFFFF : ~0ull)) << n;
    EXPECT_EQ(ctx->rip_, 0x402345u) << n;
  }

  const uint64_t frame64[5] = {0x403000, 0x33, 0x8c5, 0x7ff000, 0x2b};  // CF PF ZF SF OF
  __builtin_memcpy(&stack[3], frame64, sizeof frame64);
  ctx->gpr_[4] = reinterpret_cast<uint64_t>(&stack[3]);
  ctx->cf_ = ctx->zf_ = ctx->of_ = 0;
  msemx86_Iret(8);
  EXPECT_EQ(ctx->rip_, 0x403000u);
  EXPECT_EQ(ctx->gpr_[4], 0x7ff000u);
  EXPECT_EQ(ctx->cf_ + ctx->pf_ + ctx->zf_ + ctx->sf_ + ctx->of_, 5);
  EXPECT_EQ(ctx->seg_sel_[kMsemSegmentSs], 0x2bu);
  EXPECT_EQ(ctx->sp_mask_, ~0ull);

  // 32-bit code: a TLS code descriptor without the long-mode bit.
  HostStack_t::current()->gdt_.tls_[0] = {12, 0, 0xfffff, (kCodeFlags & ~0x80u) | 0x01};
  msemx86_SetupCS(0x63);
  const uint32_t frame32[3] = {0x1234, 0x63, 0x1};
  __builtin_memcpy(&stack[4], frame32, sizeof frame32);
  ctx->gpr_[4] = reinterpret_cast<uint64_t>(&stack[4]);
  msemx86_Iret(4);
  EXPECT_EQ(ctx->rip_, 0x1234u);
  EXPECT_EQ(ctx->gpr_[4], reinterpret_cast<uint64_t>(&stack[4]) + 12);
  EXPECT_EQ(ctx->cf_, 1);
  EXPECT_EQ(ctx->zf_, 0);
  EXPECT_EQ(ctx->seg_sel_[kMsemSegmentCs], 0x63u);
  msemx86_SetupCS(0x33);

  // Bad targets fault before anything is written; so does a frame past the SS limit. A far
  // call may name the code selector with RPL 0 (the CPU does), a return may not.
  static const uint64_t badCs[5] = {0x403000, 0x30, 0x2, 0x7ff000, 0x2b};
  static const uint64_t nullSs[5] = {0x403000, 0x33, 0x2, 0x7ff000, 0x0};
  const struct {
    const char* what;
    void (*run)();
    const char* message;
  } cases[] = {
      {"callf null", [] { msemx86_Callf(0, 0x1000, 8); }, "x86 exception 13 (guest signal 11, code 128)"},
      {"callf data segment", [] { msemx86_Callf(0x2b, 0x1000, 8); }, "x86 exception 13 (guest signal 11, code 128)"},
      {"callf not present", [] {
         HostStack_t::current()->gdt_.tls_[2] = {14, 0, 0xfff, kCodeFlags | 0x20};
         msemx86_Callf(0x73, 0x1000, 8);
       }, "x86 exception 11 (guest signal 7, code 128)"},
      {"callf past ss limit", [] {
         msem_CurrentContext()->ss_.limit_ = 0xFFF;
         msem_CurrentContext()->gpr_[4] = 0x1004;
         msemx86_Callf(0x33, 0x1000, 8);
       }, "x86 exception 13 (guest signal 11, code 128)"},
      {"iret rpl 0", [] { IretFrom(badCs); }, "x86 exception 13 (guest signal 11, code 128)"},
      {"iret null ss", [] { IretFrom(nullSs); }, "x86 exception 13 (guest signal 11, code 128)"},
  };
  for (const auto& c : cases) {
    const zt_ChildResult r = zt_RunChild(c.run);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << "\n" << r.out;
  }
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

#include "msem/msem_cpuid.h"
#include "msem/msem_faults.h"

namespace {

// Each fault and trap macrocall raises its exception with the guest signal and si_code of
// the exception table, at the instruction's RIP (faults) or the address given (traps).
TEST(FaultsAndTraps, EachRaisesItsExceptionAtItsRip) {
  const struct {
    void (*run)();
    const char* message;
  } cases[] = {
      {[] { msemx86_FaultUd(); }, "x86 exception 6 (guest signal 4, code 2) at 0x401000"},
      {[] { msemx86_FaultGp(0); }, "x86 exception 13 (guest signal 11, code 128) at 0x401000"},
      {[] { msemx86_FaultDe(); }, "x86 exception 0 (guest signal 8, code 1) at 0x401000"},
      {[] { msemx86_FaultDb(); }, "x86 exception 1 (guest signal 5, code 1) at 0x401000"},
      {[] { msemx86_TrapBp(0x401001); }, "x86 exception 3 (guest signal 5, code 1) at 0x401001"},
      {[] { msemx86_TrapOf(0x401002); }, "x86 exception 4 (guest signal 11, code 128) at 0x401002"},
      // A form the virtual CPU does not advertise: logged, then #UD for the guest.
      {[] { msemx86_Unimplemented(0x100); },
       "Unimpletemnted instruction executed at 0x401000\n\nx86 exception 6 (guest signal 4, code 2) at 0x401000"},
  };
  for (const auto& c : cases) {
    const zt_ChildResult r = zt_RunChild([&] {
      msem_CurrentContext()->rip_ = 0x401000;
      c.run();
    });
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.message << "\n" << r.out;
  }
  // A gap in the translator stops the runtime through the fatal report.
  const zt_ChildResult r = zt_RunChild([] {
    msem_CurrentContext()->rip_ = 0x402000;
    msemx86_Unimplemented(1);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Unimpletemnted instruction executed at 0x402000\n\n[Pid "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("zor_Error at msemx86_general"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("x86 exception"), std::string::npos) << r.out;
  // Break prints and returns.
  const zt_ChildResult b = zt_RunChild([] {
    msemx86_Break(0x403000);
    qlog_Print("went on\n");
  });
  EXPECT_EQ(b.status, 0);
  EXPECT_NE(b.out.find("Break 0x403000\nwent on\n"), std::string::npos) << b.out;
}

TEST(FaultsAndTraps, AnUnknownCpuModelStops) {
  const zt_ChildResult r = zt_RunChild([] { msemx86_SelectCpu(3, 1); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Unknown CPU model!\n"), std::string::npos) << r.out;
}

}  // namespace
