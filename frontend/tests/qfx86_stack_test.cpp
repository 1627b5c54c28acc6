// The stack handlers: golden listings of the cases in cases/stack.txt and the forms the
// family must handle.
#include "tests/support/zt_test.h"

#include "frontend/tests/zt_x86_listing.h"

namespace {

const zt_X86Case kCases[] = {
#include "stack.inc"
};

TEST(QfxStack, GoldenListings) {
  std::string error;
  const std::string text = zt_FamilyListing(kCases, sizeof kCases / sizeof kCases[0], ZT_CASES_CODE,
                                            ZT_CASES_TABLE, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(zt_CheckGolden(ZT_GOLDEN, text), "");
}

TEST(QfxStack, EveryFormHasItsHandler) {
  const char* const kForms[] = {
      "push_eAX", "push_eCX", "push_eDX", "push_eBX", "push_eSP", "push_eBP", "push_eSI", "push_eDI",
      "push_Ev",  "push_Ib",  "push_Iz",  "push_ES",  "push_CS",  "push_SS",  "push_DS",  "push_FS",
      "push_GS",  "pop_eAX",  "pop_eCX",  "pop_eDX",  "pop_eBX",  "pop_eSP",  "pop_eBP",  "pop_eSI",
      "pop_eDI",  "pop_Ev",   "pop_ES",   "pop_SS",   "pop_DS",   "pop_FS",   "pop_GS",   "enter_IwIb",
      "leave",    "pusha",    "popa",     "pushf_Fv", "popf_Fv",
  };
  EXPECT_EQ(zt_FormsWithoutHandler(kForms, sizeof kForms / sizeof kForms[0]), std::vector<std::string>{});
}

// Runs one case of the list over a non-flat stack: stack segment at kSsBase, the given
// sp_mask, and a window around the stack top.
constexpr uint64_t kSsBase = 0x20000;

struct NonFlatRun {
  uint64_t regs[16] = {};
  uint64_t rsp;
  uint64_t spMask;
  zt_Window window;
};

zt_Machine RunNonFlat(const char* text, NonFlatRun& r) {
  qir_Block* block = zt_NewX86Block();
  EXPECT_TRUE(zt_TranslateCaseByText(kCases, sizeof kCases / sizeof kCases[0], ZT_CASES_CODE, ZT_CASES_TABLE,
                                     text, block))
      << text;
  r.regs[4] = r.rsp;
  zt_Machine e = zt_X86Machine(r.regs, 0, {r.window});
  e.qg[QIR_QG_SP_MASK] = r.spMask;
  e.qg[QIR_QG_SS_BASE] = kSsBase;
  EXPECT_TRUE(zt_RunToExit(block, e)) << text << ": " << e.error;
  return e;
}

uint64_t Read(const zt_Machine& e, uint64_t addr, uint32_t size) {
  const zt_Window& w = e.windows[0];
  uint64_t v = 0;
  memcpy(&v, &w.bytes_[addr - w.addr_], size);
  return v;
}

// A 16-bit stack: a push at sp = 0 wraps to 0xFFFE inside the segment and leaves the bits
// of rsp above sp_mask alone; the pop wraps back to 0.
TEST(QfxStack, SixteenBitStackWrapsInsideTheSegment) {
  NonFlatRun push{};
  push.regs[0] = 0x1122334455667788;
  push.rsp = 0xABCD0000;
  push.spMask = 0xFFFF;
  push.window = {kSsBase + 0xFFF0, std::vector<uint8_t>(32, 0)};
  zt_Machine e = RunNonFlat("16 nonflat 0 : push %ax", push);
  EXPECT_EQ(e.qg[4], 0xABCDFFFEu);
  EXPECT_EQ(Read(e, kSsBase + 0xFFFE, 2), 0x7788u);
  EXPECT_EQ(e.rip, 0x1001u);

  NonFlatRun pop{};
  pop.regs[0] = 0x1122334455667788;
  pop.rsp = 0xABCDFFFE;
  pop.spMask = 0xFFFF;
  pop.window = {kSsBase + 0xFFF0, std::vector<uint8_t>(32, 0)};
  pop.window.bytes_[0xE] = 0xEF;
  pop.window.bytes_[0xF] = 0xBE;
  zt_Machine p = RunNonFlat("16 nonflat 0 : pop %ax", pop);
  EXPECT_EQ(p.qg[4], 0xABCD0000u);
  EXPECT_EQ(p.qg[0], 0x112233445566BEEFu);
}

// A 32-bit stack segment: the whole esp moves, the address is ss.base + esp.
TEST(QfxStack, ThirtyTwoBitStackSegment) {
  NonFlatRun r{};
  r.regs[0] = 0x1122334455667788;
  r.rsp = 0x1000;
  r.spMask = 0xFFFFFFFF;
  r.window = {kSsBase + 0xFF0, std::vector<uint8_t>(32, 0)};
  zt_Machine e = RunNonFlat("32 nonflat 0 : push %eax", r);
  EXPECT_EQ(e.qg[4], 0xFFCu);
  EXPECT_EQ(Read(e, kSsBase + 0xFFC, 4), 0x55667788u);
  EXPECT_EQ(Read(e, kSsBase + 0x1000, 4), 0u);
}

// pusha stores eax .. edi downwards with the esp of before the instruction; popa loads
// them back, skipping the saved esp, and moves esp past all eight.
TEST(QfxStack, PushaThenPopaRoundTrip) {
  const size_t count = sizeof kCases / sizeof kCases[0];
  uint64_t regs[16] = {};
  for (int r = 0; r < 8; ++r) regs[r] = 0x11111111u * uint64_t(r + 1);
  regs[4] = 0x50001000;
  const uint64_t stackLow = 0x50001000 - 0x40;

  qir_Block* block = zt_NewX86Block();
  ASSERT_TRUE(zt_TranslateCaseByText(kCases, count, ZT_CASES_CODE, ZT_CASES_TABLE, "32 flat 0 : pushal", block));
  zt_Machine push = zt_X86Machine(regs, 0, {{stackLow, std::vector<uint8_t>(0x80, 0)}});
  ASSERT_TRUE(zt_RunToExit(block, push)) << push.error;
  EXPECT_EQ(push.qg[4], 0x50001000u - 32);
  for (int r = 0; r < 8; ++r) {
    uint32_t v;
    memcpy(&v, &push.windows[0].bytes_[0x40 - 4 * (r + 1)], 4);
    EXPECT_EQ(v, uint32_t(regs[r])) << "slot of register " << r;
  }

  block = zt_NewX86Block();
  ASSERT_TRUE(zt_TranslateCaseByText(kCases, count, ZT_CASES_CODE, ZT_CASES_TABLE, "32 flat 0 : popal", block));
  uint64_t cleared[16] = {};
  cleared[4] = push.qg[4];
  zt_Machine pop = zt_X86Machine(cleared, 0, push.windows);
  ASSERT_TRUE(zt_RunToExit(block, pop)) << pop.error;
  for (int r = 0; r < 8; ++r)
    EXPECT_EQ(pop.qg[r], r == 4 ? 0x50001000u : regs[r]) << "register " << r;
}

}  // namespace
