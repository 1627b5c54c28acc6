// The guest-flags walk at exits over guest blocks assembled by the host assembler
// (flagslive_blocks.s): whether the code an exit goes to may read a flag before writing all
// of them, through jumps, calls, fall-through, loops and code the walk cannot follow.
#include "tests/support/zt_test.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "optimizer/intake/rdescr_region.h"
#include "optimizer/tests/zt_armir.h"
#include "zt_flagslive_blocks.h"

namespace {

constexpr uint64_t kBase = 0x401000;

uint32_t Label(const std::string& name) {
  for (const auto& l : kZtGuestLabels)
    if (name == l.name) return l.offset;
  ADD_FAILURE() << "no label " << name;
  return 0;
}

struct Case {
  const char* block;
  bool live;
};

// Expected answers, one per block: why each holds is in the block's code.
constexpr Case kCases[] = {
    {"reads_cf", true},        // adc reads CF
    {"add_first", false},      // mov leaves the flags, add writes all of them
    {"inc_then_adc", true},    // inc leaves CF, which adc reads
    {"inc_then_cmp", false},   // cmp writes what inc left
    {"test_first", false},     // test writes every flag (AF undefined)
    {"pushf", true},           // pushf reads them all
    {"jmp_dead", false},       // jumps to add_first
    {"jmp_live", true},        // jumps to reads_cf
    {"self_loop", true},       // a loop that never writes the flags keeps them
    {"call_dead", false},      // the callee starts with test
    {"ret", true},             // the return address is not known here
    {"indirect", true},        // nor is an indirect jump's target
    {"jrcxz_live", true},      // jrcxz reads no flag, but its fall-through (jrcxz_adc) does
    {"jrcxz_adc", true},       // adc reads CF
    {"loop_dead", false},      // loop goes to test_first or falls into falls_dead
    {"falls_dead", false},     // nop, then falls into falls_into
    {"falls_into", false},     // xor writes every flag
    {"falls_out", true},       // falls past the last block of the request
    {"cut_short", true},       // an instruction cut short by the block's end
};

class FlagsLiveTest : public zt_ArmirRegionTest {
 protected:
  void SetUp() override {
    zt_ArmirRegionTest::SetUp();
    // Two sorted runs, as the region context keeps its ranges: every other block in each.
    rdescr_Region& r = *request_;
    memcpy(r.code_, kZtGuestCode, sizeof(kZtGuestCode));
    r.copiedLength_ = sizeof(kZtGuestCode);
    for (int run = 0; run < 2; ++run) {
      for (size_t i = run; i < std::size(kCases); i += 2) {
        const std::string name = kCases[i].block;
        uint32_t b = Label("b_" + name), e = Label("e_" + name);
        r.ranges_[r.rangeCount_++] = {kBase + b, kBase + e - 1, RGNACQ_RANGE_PLAIN, b};
      }
      if (run == 0) r.decodedRangeCount_ = r.rangeCount_;
    }
  }
  void ResetStates() {
    for (uint32_t& w : request_->rangeWords_) w = 0;
  }
  uint64_t Addr(const char* block) { return kBase + Label(std::string("b_") + block); }
  uint32_t StateOf(const char* block) {
    for (uint32_t i = 0; i < request_->rangeCount_; ++i)
      if (request_->ranges_[i].first_ == Addr(block)) return request_->rangeWords_[i];
    return ~0u;
  }

  std::unique_ptr<rdescr_Region> request_{new rdescr_Region{}};
};

TEST_F(FlagsLiveTest, AnswersEachBlockFromItsCode) {
  for (const Case& c : kCases) {
    ResetStates();
    EXPECT_EQ(armir_GuestFlagsLive(request_.get(), Addr(c.block)), c.live) << c.block;
    EXPECT_EQ(StateOf(c.block), c.live ? 1u : 2u) << c.block;
  }
  // Blocks left known by one walk answer the same for the next, in any order.
  std::mt19937 rng(7);
  ResetStates();
  for (int i = 0; i < 64; ++i) {
    const Case& c = kCases[rng() % std::size(kCases)];
    EXPECT_EQ(armir_GuestFlagsLive(request_.get(), Addr(c.block)), c.live) << c.block;
  }
  // An address inside a block, or outside the request, starts no block.
  EXPECT_TRUE(armir_GuestFlagsLive(request_.get(), Addr("add_first") + 2));
  EXPECT_TRUE(armir_GuestFlagsLive(request_.get(), 0x1000));
  EXPECT_TRUE(armir_GuestFlagsLive(nullptr, Addr("add_first")));
}

TEST_F(FlagsLiveTest, WalkThroughAJumpSettlesBothBlocks) {
  ResetStates();
  EXPECT_FALSE(armir_GuestFlagsLive(request_.get(), Addr("jmp_dead")));
  EXPECT_EQ(StateOf("add_first"), 2u);
  EXPECT_EQ(StateOf("jmp_dead"), 2u);
  EXPECT_EQ(StateOf("reads_cf"), 0u);  // behind add's write: never looked at
}

// The blocks the flags probes decoded behind the exits come undecoded, their bytes checked
// and watched like the region's: the walk goes through them. A jump table's bytes are no
// code: they keep the flags whatever they hold.
TEST_F(FlagsLiveTest, UndecodedBlocksAreWalkedAndTablesKeepTheFlags) {
  auto SetKind = [&](const char* block, uint32_t kind, uint32_t flags) {
    for (uint32_t i = 0; i < request_->rangeCount_; ++i)
      if (request_->ranges_[i].first_ == Addr(block)) {
        request_->ranges_[i].kind_ = kind;
        request_->rangeFlags_[i] = flags;
      }
  };
  for (const Case& c : kCases) SetKind(c.block, RGNACQ_RANGE_UNDECODED, 0);
  for (const Case& c : kCases) {
    ResetStates();
    EXPECT_EQ(armir_GuestFlagsLive(request_.get(), Addr(c.block)), c.live) << c.block;
  }
  SetKind("add_first", RGNACQ_RANGE_UNDECODED, RDESCR_BLOCK_TABLE);
  ResetStates();
  EXPECT_TRUE(armir_GuestFlagsLive(request_.get(), Addr("add_first")));
  EXPECT_TRUE(armir_GuestFlagsLive(request_.get(), Addr("jmp_dead")));
  EXPECT_FALSE(armir_GuestFlagsLive(request_.get(), Addr("test_first")));
}

TEST_F(FlagsLiveTest, ExitsAskForTheFlagsOfTheirTargets) {
  armir_Node* n = NewNode();
  auto Exit = [&](uint32_t opcode, uint64_t target) {
    armir_Reg lit = region_.makeLiteral(target);
    return region_.createOperN(opcode, gArmirDefaultAttrs, &lit, 1, nullptr, 0, n->last_);
  };
  armir_Oper* callDead = Exit(ARMIR_OP_CALL, Addr("test_first"));
  armir_Oper* leaveAfterCall = Exit(ARMIR_OP_LEAVE, Addr("reads_cf"));
  armir_Oper* leaveLive = Exit(ARMIR_OP_LEAVE, Addr("reads_cf"));
  armir_Oper* leaveDead = Exit(ARMIR_OP_LEAVE, Addr("add_first"));
  armir_Oper* callLive = Exit(ARMIR_OP_CALL, Addr("inc_then_adc"));
  armir_Oper* callOutside = Exit(ARMIR_OP_CALL, 0x1000);
  armir_Oper* mexit = Exit(ARMIR_OP_MEXIT, Addr("add_first"));
  armir_Oper* mcall = region_.createMcall(1, n->last_);

  region_.source_ = request_.get();
  EXPECT_EQ(region_.flagsLiveAtExit(callDead), 0u);
  EXPECT_EQ(region_.flagsLiveAtExit(leaveAfterCall), 0u);
  EXPECT_EQ(region_.flagsLiveAtExit(leaveLive), 0x7Du);
  EXPECT_EQ(region_.flagsLiveAtExit(leaveDead), 0u);
  EXPECT_EQ(region_.flagsLiveAtExit(callLive), 0x7Du);
  EXPECT_EQ(region_.flagsLiveAtExit(callOutside), 0x7Du);
  EXPECT_EQ(region_.flagsLiveAtExit(mexit), 0x7Du);
  EXPECT_EQ(region_.flagsLiveAtExit(mcall), 0x7Du);
  region_.source_ = nullptr;
  EXPECT_EQ(region_.flagsLiveAtExit(leaveDead), 0x7Du);
}

}  // namespace
