// Guest code to QIR: regions cut from host-assembled functions and corpus instructions
// become graphs whose node QIR equals the runtime trace driver's translation of a one-block
// trace of the same bytes, with the edges and entries their exits call for.
#include "tests/support/zt_test.h"

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "frontend/qfx86_frontend.h"
#include "frontend/rgnacq_trace.h"
#include "frontend/tests/zt_qfx86.h"
#include "optimizer/armir_region.h"
#include "optimizer/intake/armopt_guestqir.h"
#include "optimizer/intake/tests/zt_intake.h"
#include "option/option.h"
#include "zt_intake_blocks.h"

namespace {

constexpr uint64_t kBase = 0x401000;
constexpr uint32_t E = RDESCR_BLOCK_ENTRY, L = RDESCR_BLOCK_LOOP_ENTRIES;

uint64_t Addr(const char* label) {
  const uint32_t off = zt_LabelOffset(kZtGuestLabels, label);
  EXPECT_NE(off, ~0u) << label;
  return kBase + off;
}

// The bytes of a function from its b_ to its e_ label.
zt_RawBlock Function(const std::string& name, uint32_t flags) {
  const uint32_t b = zt_LabelOffset(kZtGuestLabels, "b_" + name), e = zt_LabelOffset(kZtGuestLabels, "e_" + name);
  return zt_Block(kBase + b, flags, std::vector<uint8_t>(kZtGuestCode + b, kZtGuestCode + e));
}

void SetTrueList(std::initializer_list<const char*> elements) {
  option_ListEntry& l = gOptionLists[OPTION_ID_true_list];
  l.count = 0;
  for (const char* e : elements) strcpy(l.element[l.count++], e);
}

class GuestQirTest : public zt::Test {
 protected:
  void SetUp() override {
    qfx86_InitHandlerTable();
    zt_SetThreadFlat(true);
    SetTrueList({});
  }
  void TearDown() override {
    pool_.release();
    region_.releasePools();
    SetTrueList({});
    mem_ResetArena();
  }

  // Cuts the blocks and runs the stage over the context.
  void Build(const std::vector<zt_RawBlock>& blocks) {
    context_ = zt_FreshRegion();
    const rdescr_CutResult cut = zt_Cut(context_.get(), zt_Descriptor(blocks));
    ASSERT_TRUE(cut.ok()) << cut.refusal_;
    Translate();
  }
  void Translate() {
    region_.init(context_.get());
    pool_.init();
    armopt_TranslateGuestToQir(&region_, 0, &pool_);
  }

  armir_Cfg& cfg() { return region_.cfg_; }
  armir_Node* NodeAt(uint64_t addr) {
    for (armir_Node* n = cfg().nodesHead_; n; n = n->next_)
      if (n->qirCode_ && n->guestAddr_ == addr) return n;
    return nullptr;
  }
  std::vector<armir_Node*> Succs(armir_Node* n, uint32_t slot) {
    std::vector<armir_Node*> out;
    for (armir_Edge* e = n->succs_[slot].head_; e; e = e->succNext_) out.push_back(e->to_);
    return out;
  }
  std::multiset<armir_Node*> SuccSet(armir_Node* n, uint32_t slot) {
    auto v = Succs(n, slot);
    return {v.begin(), v.end()};
  }
  bool EnteredFromStart(armir_Node* n) {
    for (armir_Node* s : Succs(cfg().start_, ARMIR_EDGE_FLOW))
      if (s == n) return true;
    return false;
  }
  uint32_t InsnCount(armir_Node* n) {
    // Guest addresses of the opers, the prologue's and the closing jump's aside.
    std::set<uint64_t> addrs;
    const qir_Block* b = n->qirCode_;
    for (uint32_t i = 0; i < b->operCount_; ++i)
      if (b->opers_[i].opcode_ != QIR_ENTER && b->opers_[i].opcode_ != QIR_END) addrs.insert(b->opers_[i].guestAddr_);
    return uint32_t(addrs.size());
  }
  size_t CountOpcode(armir_Node* n, uint16_t opcode) {
    size_t c = 0;
    for (uint32_t i = 0; i < n->qirCode_->operCount_; ++i) c += n->qirCode_->opers_[i].opcode_ == opcode;
    return c;
  }

  std::unique_ptr<rdescr_Region> context_;
  armir_Region region_{};
  armopt_QirPool pool_{};
};

TEST_F(GuestQirTest, NoDecodedRangeGivesStartAndStopOnly) {
  Build({zt_Block(0x9000, RDESCR_BLOCK_UNDECODED, {1, 2, 3})});
  EXPECT_EQ(cfg().nodeCount_, 2);
  EXPECT_TRUE(Succs(cfg().start_, ARMIR_EDGE_FLOW).empty());
  EXPECT_TRUE(cfg().stop_->preds_[ARMIR_EDGE_FLOW].head_ == nullptr);
}

TEST_F(GuestQirTest, StraightLineCodeSplitsAfter100Instructions) {
  Build({Function("straight", E)});
  armir_Node* a = NodeAt(Addr("b_straight"));
  ASSERT_NE(a, nullptr);
  armir_Node* b = NodeAt(Addr("b_straight") + 100 * 2);  // add %ebx,%eax is 2 bytes
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(cfg().nodeCount_, 4);
  EXPECT_EQ(InsnCount(a), 100u);
  EXPECT_EQ(InsnCount(b), 51u);  // 50 adds and the ret
  EXPECT_EQ(Succs(a, ARMIR_EDGE_FLOW), std::vector<armir_Node*>{b});
  EXPECT_TRUE(a->guestEntry_ && EnteredFromStart(a));
  EXPECT_FALSE(b->guestEntry_);
  EXPECT_FALSE(EnteredFromStart(b));
  EXPECT_EQ(Succs(b, ARMIR_EDGE_FLOW), std::vector<armir_Node*>{cfg().stop_});
}

TEST_F(GuestQirTest, ConditionalJumpTakesBothEdges) {
  Build({Function("cond", E)});
  armir_Node* head = NodeAt(Addr("b_cond"));
  armir_Node* target = NodeAt(Addr("l_cond_target"));
  ASSERT_TRUE(head && target);
  armir_Node* fall = NodeAt(Addr("b_cond") + 4);  // after test (2) and jz (2)
  ASSERT_NE(fall, nullptr);
  EXPECT_EQ(SuccSet(head, ARMIR_EDGE_FLOW), (std::multiset<armir_Node*>{target, fall}));
  EXPECT_EQ(Succs(fall, ARMIR_EDGE_FLOW), std::vector<armir_Node*>{target});
  EXPECT_FALSE(fall->guestEntry_);
  EXPECT_FALSE(target->guestEntry_);
}

// Hand-made contexts reach what the cut never makes: a jump into the middle of a block.
TEST_F(GuestQirTest, JumpsIntoABlockOrPastTheNodesGoToStop) {
  context_ = zt_FreshRegion();
  rdescr_Region& r = *context_;
  // 0x1000: jz 0x1004 (into the mov's imm32); nop; mov eax, 1; jmp 0x2000; 0x1100: ret
  const std::vector<uint8_t> code = {0x74, 0x02, 0x90, 0xb8, 1, 0, 0, 0, 0xe9, 0xf3, 0x0f, 0, 0, 0xc3};
  memcpy(r.code_, code.data(), code.size());
  r.copiedLength_ = uint32_t(code.size());
  r.ranges_[0] = {0x1000, 0x1002, RGNACQ_RANGE_PLAIN, 0};
  r.ranges_[1] = {0x1003, 0x100c, RGNACQ_RANGE_JUMP, 3};
  r.ranges_[2] = {0x1100, 0x1100, RGNACQ_RANGE_RETURN, 13};
  r.rangeFlags_[0] = E;
  r.rangeCount_ = r.decodedRangeCount_ = 3;
  Translate();
  armir_Node* jz = NodeAt(0x1000);
  armir_Node* nop = NodeAt(0x1002);
  armir_Node* jmp = NodeAt(0x1003);
  ASSERT_TRUE(jz && nop && jmp && NodeAt(0x1100));
  EXPECT_EQ(SuccSet(jz, ARMIR_EDGE_FLOW), (std::multiset<armir_Node*>{cfg().stop_, nop}));
  EXPECT_EQ(Succs(jmp, ARMIR_EDGE_FLOW), std::vector<armir_Node*>{cfg().stop_});
  // The ret nothing jumps to is an entry of its own.
  EXPECT_TRUE(NodeAt(0x1100)->guestEntry_);
}

TEST_F(GuestQirTest, CallGetsAReturnEdgeAndTheReturnBlockIsAnEntry) {
  Build({Function("caller", E), Function("sum", 0)});
  armir_Node* call = NodeAt(Addr("b_caller"));
  armir_Node* after = NodeAt(Addr("l_after_call"));
  ASSERT_TRUE(call && after);
  EXPECT_EQ(Succs(call, ARMIR_EDGE_FLOW), std::vector<armir_Node*>{cfg().stop_});
  EXPECT_EQ(Succs(call, ARMIR_EDGE_CALLRET), std::vector<armir_Node*>{after});
  EXPECT_TRUE(after->guestEntry_);
  EXPECT_TRUE(EnteredFromStart(after));
  // Nothing in the region jumps to the callee's start: an entry as well.
  EXPECT_TRUE(NodeAt(Addr("b_sum"))->guestEntry_);
}

TEST_F(GuestQirTest, NodesNothingReachesAreRemoved) {
  // 0x2000 and 0x3000 jump to each other; only 0x1000 is entered.
  Build({zt_Block(0x1000, E, {0xc3}), zt_Block(0x2000, 0, {0xe9, 0xfb, 0x0f, 0, 0}),
         zt_Block(0x3000, 0, {0xe9, 0xfb, 0xef, 0xff, 0xff})});
  EXPECT_NE(NodeAt(0x1000), nullptr);
  EXPECT_EQ(NodeAt(0x2000), nullptr);
  EXPECT_EQ(NodeAt(0x3000), nullptr);
  EXPECT_EQ(cfg().nodeCount_, 3);
}

TEST_F(GuestQirTest, LoopHeadsBecomeEntriesWithRangeFlagBit1) {
  for (uint32_t flags : {E, E | L}) {
    SCOPED_TRACE(flags);
    Build({Function("sum", flags)});
    armir_Node* loop = NodeAt(Addr("l_sum_loop"));
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(bool(loop->guestEntry_), (flags & L) != 0);
    EXPECT_EQ(EnteredFromStart(loop), (flags & L) != 0);
    EXPECT_EQ(cfg().loopsValid_, 0);
    for (armir_Node* n = cfg().nodesHead_; n; n = n->next_) EXPECT_EQ(n->succs_[ARMIR_EDGE_LOOP].head_, nullptr);
    pool_.release();
    region_.releasePools();
  }
}

TEST_F(GuestQirTest, SelfModifyingCodeChecksFollowTheTrueList) {
  struct {
    std::vector<const char*> list;
    size_t checks;  // for the two-instruction block test; jz
    size_t countAndInv;
  } const kCases[] = {
      {{}, 0, 0},
      {{"strong_scm"}, 0, 0},
      {{"always_scm"}, 1, 0},
      {{"always_scm", "strong_scm"}, 2, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(zt::Message() << c.list.size() << " elements");
    option_ListEntry& l = gOptionLists[OPTION_ID_true_list];
    l.count = 0;
    for (const char* e : c.list) strcpy(l.element[l.count++], e);
    Build({Function("cond", E)});
    armir_Node* head = NodeAt(Addr("b_cond"));
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(CountOpcode(head, QIR_CHECKCODE), c.checks);
    EXPECT_EQ(CountOpcode(head, QIR_COUNTANDINV), c.countAndInv);
    pool_.release();
    region_.releasePools();
  }
}

// Whatever the cut accepts, the stage turns into a graph whose every node leaves somewhere
// and is reached from START: random blocks of real and random bytes, overlapping.
TEST_F(GuestQirTest, RandomRegionsGiveWellFormedGraphs) {
  std::mt19937_64 rng(99);
  const uint32_t count = getenv("ZT_GUESTQIR_FUZZ_COUNT") ? uint32_t(atoi(getenv("ZT_GUESTQIR_FUZZ_COUNT"))) : 2000;
  for (uint32_t iter = 0; iter < count; ++iter) {
    std::vector<zt_RawBlock> blocks;
    for (uint32_t i = 0, n = 1 + rng() % 6; i < n; ++i) {
      std::vector<uint8_t> bytes(1 + rng() % 64);
      const size_t from = rng() % sizeof kZtGuestCode;
      for (size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = rng() % 8 ? kZtGuestCode[(from + k) % sizeof kZtGuestCode] : uint8_t(rng());
      blocks.push_back(zt_Block(kBase + rng() % 0x100, uint32_t(rng() % 4), bytes));
    }
    Build(blocks);
    if (HasFailure()) return;
    for (armir_Node* n = cfg().nodesHead_; n; n = n->next_) {
      // START leads nowhere only in a region of no guest block.
      if (n == cfg().stop_ || (n == cfg().start_ && cfg().nodeCount_ == 2)) continue;
      ASSERT_TRUE(n->succs_[ARMIR_EDGE_FLOW].head_ != nullptr) << iter << (n == cfg().start_ ? " START" : "");
      if (n != cfg().start_) {
        ASSERT_TRUE(n->preds_[ARMIR_EDGE_FLOW].head_ != nullptr) << iter;
        ASSERT_EQ(qir_BlockFailures(n->qirCode_), 0u) << iter;
      }
    }
    pool_.release();
    region_.releasePools();
    mem_ResetArena();
  }
}

// ---- The trace driver as the oracle ---------------------------------------------------

// The driver's translation of a trace of this one block.
std::unique_ptr<qir_Block> DriverQir(const qir_Block* node, const rdescr_Region& r) {
  // The node's block again, decoded from the copy.
  const uint64_t start = node->guestStart_;
  for (uint32_t k = 0; k < r.decodedRangeCount_; ++k) {
    const rgnacq_GuestRange& g = r.ranges_[k];
    if (start < g.first_ || start > g.last_) continue;
    static armopt_GuestBlock block;
    const rgnacq_DecodeMode mode{kQfx86Mode64, 0};
    const uint8_t* bytes = r.code_ + g.offset_;
    armopt_DecodeGuestBlock(&block, start, &mode, bytes + (start - g.first_), bytes + (g.last_ - g.first_));
    rgnacq_TraceBlock rec{};
    rec.start_ = block.first_;
    rec.last_ = block.last_;
    rec.code_ = block.bytes_;
    rec.insns_ = block.insns_;
    rec.insnCount_ = block.insnCount_;
    rec.flags_ = block.flags_;
    std::vector<uint8_t> mask(4096, 0);
    rgnacq_Trace t{};
    t.blocks_ = &rec;
    t.blockCount_ = 1;
    t.codeMask_ = mask.data();
    auto out = zt_NewQfx86Block(start);
    qfx86_TraceToQir(out.get(), &t);
    return out;
  }
  return nullptr;
}

std::string Differences(const qir_Block* a, const qir_Block* b) {
  std::string why;
  char line[160];
  if (a->operCount_ != b->operCount_) {
    snprintf(line, sizeof line, "oper count %u, driver %u; ", a->operCount_, b->operCount_);
    why += line;
  }
  for (uint32_t i = 0; i < a->operCount_ && i < b->operCount_ && why.size() < 600; ++i) {
    const qir_Oper& x = a->opers_[i];
    const qir_Oper& y = b->opers_[i];
    if (x.opcode_ != y.opcode_ || x.op1_ != y.op1_ || x.op2_ != y.op2_ || x.op3_ != y.op3_ || x.res_ != y.res_ ||
        x.guestAddr_ != y.guestAddr_ || x.flagsMask_ != y.flagsMask_ || x.extra_ != y.extra_) {
      snprintf(line, sizeof line, "oper %u: opcode %u/%u op1 %#x/%#x res %#x/%#x addr %#llx/%#llx extra %u/%u; ", i,
               x.opcode_, y.opcode_, x.op1_, y.op1_, x.res_, y.res_, (unsigned long long)x.guestAddr_,
               (unsigned long long)y.guestAddr_, x.extra_, y.extra_);
      why += line;
    }
  }
  if (a->literalCount_ != b->literalCount_ ||
      memcmp(a->literals_, b->literals_, std::min(a->literalCount_, b->literalCount_) * 8) != 0)
    why += "literal pools differ; ";
  if (a->vregCount_ != b->vregCount_) why += "vreg counts differ; ";
  return why;
}

void ExpectNodesEqualTheDriver(armir_Cfg& cfg, const rdescr_Region& r, uint32_t* compared) {
  for (armir_Node* n = cfg.nodesHead_; n; n = n->next_) {
    if (!n->qirCode_) continue;
    auto want = DriverQir(n->qirCode_, r);
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(Differences(n->qirCode_, want.get()), "") << "node at " << std::hex << n->guestAddr_;
    ++*compared;
  }
}

TEST_F(GuestQirTest, NodesEqualTheTraceDriverOnAssembledFunctions) {
  const char* kFunctions[] = {"sum", "caller", "cond", "straight", "mixed", "x87", "far"};
  for (auto list : {std::vector<const char*>{}, {"always_scm"}, {"always_scm", "strong_scm"}}) {
    option_ListEntry& l = gOptionLists[OPTION_ID_true_list];
    l.count = 0;
    for (const char* e : list) strcpy(l.element[l.count++], e);
    std::vector<zt_RawBlock> blocks;
    for (const char* f : kFunctions) blocks.push_back(Function(f, E));
    Build(blocks);
    uint32_t compared = 0;
    ExpectNodesEqualTheDriver(cfg(), *context_, &compared);
    EXPECT_GT(compared, 12u);
    pool_.release();
    region_.releasePools();
  }
}

TEST_F(GuestQirTest, NodesEqualTheTraceDriverOnTheCorpus) {
  std::vector<zt_CorpusInstance> instances;
  ASSERT_TRUE(zt_CorpusInstances(&instances));
  std::vector<uint8_t> code;
  uint64_t base = 0x7f0000001000;
  uint32_t compared = 0;
  for (size_t i = 0; i < instances.size(); ++i) {
    const zt_CorpusInstance& inst = instances[i];
    if (inst.mode != 64) continue;
    code.insert(code.end(), inst.bytes, inst.bytes + inst.length);
    if (code.size() < 2000 && i + 1 < instances.size()) continue;
    SCOPED_TRACE(zt::Message() << "region ending at " << inst.form);
    Build({zt_Block(base, E, code)});
    ExpectNodesEqualTheDriver(cfg(), *context_, &compared);
    pool_.release();
    region_.releasePools();
    code.clear();
    base += 0x10000;
  }
  EXPECT_GT(compared, 100u);
}

}  // namespace
