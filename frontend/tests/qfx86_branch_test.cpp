// The control-transfer handlers: golden listings of the cases in cases/branch.txt and the forms the
// family must handle.
#include "tests/support/zt_test.h"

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

// Over every case: each putrc carries the index of the call or dcall that follows it, the
// indices of one translation count up from 1, and a call to the next instruction uses up
// none.
TEST(QfxBranch, CallIndexTiesPutrcToItsCall) {
  zt_X86CaseSet set = zt_LoadX86Cases(kCases, sizeof kCases / sizeof kCases[0], ZT_CASES_CODE, ZT_CASES_TABLE);
  ASSERT_EQ(set.error_, "");
  int calls = 0;
  for (size_t i = 0; i < set.cases_.size(); ++i) {
    qir_Block* block = zt_NewX86Block();
    ASSERT_NE(zt_TranslateX86Case(set.cases_[i], set.bytes_[i], block), nullptr) << set.cases_[i].text;
    uint64_t pending = 0, next = 1;
    for (const qir_Oper& o : qir_LiveOpers(block)) {
      if (o.opcode_ == QIR_PUTRC) {
        EXPECT_EQ(pending, 0u) << set.cases_[i].text << ": two putrc without a call";
        pending = qir_GetArgValue(block, o.op2_);
        EXPECT_EQ(pending, next) << set.cases_[i].text;
      } else if (o.opcode_ == QIR_CALL || o.opcode_ == QIR_DCALL) {
        EXPECT_EQ(qir_GetArgValue(block, o.op2_), pending) << set.cases_[i].text;
        pending = 0;
        ++next;
        ++calls;
      }
    }
    EXPECT_EQ(pending, 0u) << set.cases_[i].text << ": putrc without its call";
  }
  EXPECT_GT(calls, 10);
}

// Non-flat code: the return address pushed is the offset within the code segment, the
// target and the popped return address are rebased onto cs.base, and a 16-bit relative
// target wraps within 64 KB above the code-segment base.
TEST(QfxBranch, NonFlatCallAndReturnRebaseOntoCs) {
  constexpr uint64_t kCsBase = 0x10000, kSsBase = 0x20000;
  const size_t count = sizeof kCases / sizeof kCases[0];
  uint64_t regs[16] = {};
  regs[4] = 0xABCD0100;

  qir_Block* block = zt_NewX86Block();
  ASSERT_TRUE(zt_TranslateCaseByText(kCases, count, ZT_CASES_CODE, ZT_CASES_TABLE,
                                     "16 nonflat 0 codebase=0x10000 addr=0x1fff0 : call .+0x20", block));
  zt_Machine call = zt_X86Machine(regs, 0, {{kSsBase + 0xF0, std::vector<uint8_t>(32, 0)}});
  call.qg[QIR_QG_CS_BASE] = kCsBase;
  call.qg[QIR_QG_SS_BASE] = kSsBase;
  call.qg[QIR_QG_SP_MASK] = 0xFFFF;
  ASSERT_TRUE(zt_RunToExit(block, call)) << call.error;
  EXPECT_EQ(call.rip, kCsBase + 0x10);  // 0x1fff3 + 0x1d wraps to offset 0x10
  EXPECT_EQ(call.qg[4], 0xABCD00FEu);
  const std::vector<uint8_t>& stack = call.windows[0].bytes_;
  EXPECT_EQ(stack[0xE] | stack[0xF] << 8, 0xFFF3);  // 0x1fff3 - cs.base

  block = zt_NewX86Block();
  ASSERT_TRUE(zt_TranslateCaseByText(kCases, count, ZT_CASES_CODE, ZT_CASES_TABLE, "16 nonflat 0 : ret $4", block));
  regs[4] = 0xABCD00FE;
  std::vector<uint8_t> bytes(32, 0);
  bytes[0xE] = 0x34;
  bytes[0xF] = 0x12;
  zt_Machine ret = zt_X86Machine(regs, 0, {{kSsBase + 0xF0, bytes}});
  ret.qg[QIR_QG_CS_BASE] = kCsBase;
  ret.qg[QIR_QG_SS_BASE] = kSsBase;
  ret.qg[QIR_QG_SP_MASK] = 0xFFFF;
  ASSERT_TRUE(zt_RunToExit(block, ret)) << ret.error;
  EXPECT_EQ(ret.rip, kCsBase + 0x1234);
  EXPECT_EQ(ret.qg[4], 0xABCD0104u);  // the return address, then 4 more bytes
}

}  // namespace
