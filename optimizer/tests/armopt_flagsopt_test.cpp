// Flag optimisation's decisions, each shown by a small region's listing after "flags_opt"
// and "flags_expand": lazy compares recomputed by one host compare, ".l" where an exit reads
// the lazy state, dead definitions gone, a shift by a register count passing flags through,
// compares of different widths widened for their readers' conditions, loops, the region
// entry, and the late lazy logical operation with CF stored as 0. Whether the decisions are
// right for real code is the region harness's question (region_corpus_exec_test,
// region_kernel_exec_test): a wrong one shows there as a wrong result or wrong flags at an
// exit.
#include "tests/support/zt_test.h"
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "defs/msem_macrocall.h"
#include "ir/msem_macrocall_desc.h"
#include "ir/qir_tables.h"
#include "optimizer/passes/armopt_flagsexpand.h"
#include "optimizer/passes/armopt_flagsopt.h"
#include "optimizer/tests/zt_armir.h"

namespace zt_armopt_flagsopt_test {
namespace {

using Lines = std::vector<std::string>;

class FlagsOptTest : public zt_ArmirGraphTest {
 public:
  // The case table builds its regions through these.
  using zt_ArmirGraphTest::Diamond;
  using zt_ArmirGraphTest::Edge;
  using zt_ArmirGraphTest::Loop;
  using zt_ArmirGraphTest::NewNode;
  using zt_ArmirGraphTest::Op;
  using zt_ArmirGraphTest::V;
  using zt_ArmirGraphTest::g;
  armir_Reg L(uint64_t v) { return region_.makeLiteral(v); }
  armir_Reg Fl() const { return armir_MakeReg(ARMIR_REG_FLAGS, 0); }
  armir_Oper* Calcgf(armir_Node* n, uint32_t kind, armir_Reg a, armir_Reg b, uint64_t mask = kQirX86Flags) {
    armir_Oper* o = Op(n, ARMIR_OP_CALCGF, {L(kind), a, b, L(mask)}, {});
    o->guestAddr_ = 0x1000;
    return o;
  }
  // A condition read and the select that consumes it.
  void Read(armir_Node* n, uint32_t cond, armir_Reg dst) {
    Op(n, ARMIR_OP_GF2ZF, {L(cond)}, {Fl()})->guestAddr_ = 0x1004;
    armir_Oper* o = Op(n, ARMIR_OP_CSEL, {L(1), L(0), Fl()}, {dst});
    o->setAttrs(o->attrs() | ARMIR_ATTR_HAS_COND);
    o->guestAddr_ = 0x1004;
  }
  // An exit that needs every flag (no known target).
  void Leave(armir_Node* n) { Op(n, ARMIR_OP_LEAVE, {}, {})->guestAddr_ = 0x1008; }
  armir_Node* Single() {
    armir_Node* n = NewNode();
    Edge(g().start_, n);
    Edge(n, g().stop_);
    return n;
  }

  std::string Line(const armir_Oper* o) const { return OperLine(o, true); }
  Lines Listing(const armir_Node* n) const {
    Lines out;
    for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_) out.push_back(Line(o));
    return out;
  }
  // Both flag stages; the reason flag expansion gave the region up for, or null.
  const char* Run() {
    armopt_FlagsOpt(&region_);
    Check();
    return zt_GiveUpReason([this] { armopt_FlagsExpand(&region_); });
  }
};

struct Case {
  const char* name;
  // Builds the region; returns the nodes whose listings are compared, in order.
  std::function<std::vector<armir_Node*>(FlagsOptTest*)> build;
  std::vector<Lines> want;
};

// A cmp8 and a cmp32 meeting at a join read by one condition.
std::vector<armir_Node*> MixedCompare(FlagsOptTest* tt, uint32_t cond) {
  FlagsOptTest* t = tt;
  const auto d = t->Diamond();
  t->Calcgf(d.l, QIR_OCP_CMP8, t->V(1), t->V(2));
  t->Calcgf(d.r, QIR_OCP_CMP32, t->V(3), t->V(4));
  t->Read(d.j, cond, t->V(5));
  return {d.l, d.r, d.j};
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"Cmp32ReadByLessIsRecomputedFromTheLazyRegisters",
       [](FlagsOptTest* tt) {
         FlagsOptTest* t = tt;
         armir_Node* n = t->Single();
         t->Calcgf(n, QIR_OCP_CMP32, t->V(1), t->V(2));
         t->Read(n, QIR_COND_L_X86, t->V(3));
         return std::vector<armir_Node*>{n};
       },
       {{"mov V4 <- V1", "mov V5 <- V2", "cmp.t Flags0 <- V4 V5", "csel.11 V3 <- #0x1 #0x0 Flags0"}}},
      // The exit reads the lazy state from the guest registers: it is written just before
      // the exit, not at the compare.
      {"AnExitReadingTooGetsTheLazyStateJustBeforeIt",
       [](FlagsOptTest* tt) {
         FlagsOptTest* t = tt;
         armir_Node* n = t->Single();
         t->Calcgf(n, QIR_OCP_CMP32, t->V(1), t->V(2));
         t->Read(n, QIR_COND_L_X86, t->V(3));
         t->Leave(n);
         return std::vector<armir_Node*>{n};
       },
       {{"mov V4 <- V1", "mov V5 <- V2", "cmp.t Flags0 <- V4 V5", "csel.11 V3 <- #0x1 #0x0 Flags0",
         "mov QG20 <- V4", "mov QG21 <- V5", "mov QG22 <- #0xf", "leave <-"}}},
      {"AnAddOverwrittenBeforeAnyReaderGoes",
       [](FlagsOptTest* tt) {
         FlagsOptTest* t = tt;
         armir_Node* n = t->Single();
         t->Calcgf(n, QIR_OCP_ADD32, t->V(1), t->V(2));
         t->Calcgf(n, QIR_OCP_SUB32, t->V(3), t->V(4));
         t->Read(n, QIR_COND_Z_X86, t->V(5));
         return std::vector<armir_Node*>{n};
       },
       {{"mov V1 <- V3", "mov V2 <- V4", "cmp.t Flags0 <- V1 #0x0", "csel.0 V5 <- #0x1 #0x0 Flags0"}}},
      // The shift's count may be 0: the compare's ZF must be in its byte for the shift's
      // routine to leave there.
      {"AShiftByARegisterCountPassesTheFlagsThrough",
       [](FlagsOptTest* tt) {
         FlagsOptTest* t = tt;
         armir_Node* n = t->Single();
         t->Calcgf(n, QIR_OCP_CMP32, t->V(1), t->V(2));
         t->Calcgf(n, QIR_OCP_X86_SHL32, t->V(3), t->V(4));
         t->Read(n, QIR_COND_Z_X86, t->V(5));
         return std::vector<armir_Node*>{n};
       },
       {{"mov V6 <- V1", "mov V7 <- V2", "cmp.t Flags0 <- V6 V7", "csel.0 V8 <- #0x1 #0x0 Flags0",
         "str.m1 <- R31 #0x422 V8", "mov QG22 <- #0x0", "mov R0 <- V3", "mov R1 <- V4", "mov R2 <- #0x4",
         "mcall <- #0x148 R0 R1 R2", "mov QG22 <- #0x0", "ldr.m1 V9 <- R31 #0x422", "mov V5 <- V9"}}},
      {"ACountKnownShiftEndsTheFlagsBeforeIt",
       [](FlagsOptTest* tt) {
         FlagsOptTest* t = tt;
         armir_Node* n = t->Single();
         t->Calcgf(n, QIR_OCP_CMP32, t->V(1), t->V(2));
         t->Calcgf(n, QIR_OCP_X86_SHL32, t->V(3), t->L(5));
         t->Read(n, QIR_COND_C_X86, t->V(5));
         return std::vector<armir_Node*>{n};
       },
       {{"mov V1 <- V3", "mov V2 <- #0x5", "tst.t Flags0 <- V1 #0x8000000", "csel.1 V5 <- #0x1 #0x0 Flags0"}}},
      {"MixedComparesReadForCarryAreZeroExtended",
       [](FlagsOptTest* t) { return MixedCompare(t, QIR_COND_C_X86); },
       {{"uxt.t.m1 V6 <- V1", "uxt.t.m1 V7 <- V2", "mov V8 <- V6", "mov V9 <- V7"},
        {"mov V8 <- V3", "mov V9 <- V4"},
        {"cmp.t Flags0 <- V8 V9", "csel.3 V5 <- #0x1 #0x0 Flags0"}}},
      {"MixedComparesReadForLessAreSignExtended",
       [](FlagsOptTest* t) { return MixedCompare(t, QIR_COND_L_X86); },
       {{"sxt.t.m1 V6 <- V1", "sxt.t.m1 V7 <- V2", "mov V8 <- V6", "mov V9 <- V7"},
        {"mov V8 <- V3", "mov V9 <- V4"},
        {"cmp.t Flags0 <- V8 V9", "csel.11 V5 <- #0x1 #0x0 Flags0"}}},
      {"MixedComparesReadForOverflowAreShiftedToTheTop",
       [](FlagsOptTest* t) { return MixedCompare(t, QIR_COND_O_X86); },
       {{"lsl.t V6 <- V1 #0x18", "lsl.t V7 <- V2 #0x18", "mov V8 <- V6", "mov V9 <- V7"},
        {"mov V8 <- V3", "mov V9 <- V4"},
        {"cmp.t Flags0 <- V8 V9", "csel.6 V5 <- #0x1 #0x0 Flags0"}}},
      {"MixedComparesReadForParityStayMaterialised",
       [](FlagsOptTest* t) { return MixedCompare(t, QIR_COND_P_X86); },
       {{"mov R0 <- V1", "mov R1 <- V2", "mov R2 <- #0x20", "mcall <- #0x136 R0 R1 R2", "mov QG22 <- #0x0"},
        {"mov R0 <- V3", "mov R1 <- V4", "mov R2 <- #0x20", "mcall <- #0x138 R0 R1 R2", "mov QG22 <- #0x0"},
        {"ldr.m1 V6 <- R31 #0x425", "mov V5 <- V6"}}},
      {"ALoopHeadReadsTheCompareOfTheLoopsEnd",
       [](FlagsOptTest* tt) {
         FlagsOptTest* t = tt;
         const auto l = t->Loop();
         t->Calcgf(l.e, QIR_OCP_CMP32, t->V(1), t->V(2));
         t->Read(l.h, QIR_COND_NZ_X86, t->V(3));
         t->Calcgf(l.b, QIR_OCP_CMP32, t->V(3), t->V(4));
         return std::vector<armir_Node*>{l.e, l.h, l.b};
       },
       {{"mov V5 <- V1", "mov V6 <- V2"},
        {"cmp.t Flags0 <- V5 V6", "csel.1 V3 <- #0x1 #0x0 Flags0"},
        {"mov V5 <- V3", "mov V6 <- V4"}}},
      {"ALoopHeadThatIsAnEntryKeepsTheBytes",
       [](FlagsOptTest* tt) {
         FlagsOptTest* t = tt;
         const auto l = t->Loop();
         l.h->guestEntry_ = 1;
         t->Calcgf(l.e, QIR_OCP_CMP32, t->V(1), t->V(2), QIR_FLAG_Z);
         t->Read(l.h, QIR_COND_NZ_X86, t->V(3));
         t->Calcgf(l.b, QIR_OCP_CMP32, t->V(3), t->V(4), QIR_FLAG_Z);
         return std::vector<armir_Node*>{l.e, l.b};
       },
       {{"mov V5 <- V1", "mov V6 <- V2", "cmp.t Flags0 <- V5 V6", "csel.0 V7 <- #0x1 #0x0 Flags0",
         "str.m1 <- R31 #0x422 V7", "mov QG22 <- #0x0"},
        {"mov V9 <- V3", "mov V10 <- V4", "cmp.t Flags0 <- V9 V10", "csel.0 V11 <- #0x1 #0x0 Flags0",
         "str.m1 <- R31 #0x422 V11", "mov QG22 <- #0x0"}}},
      {"AnEntryReadingTheRuntimesFlagsMaterialisesThem",
       [](FlagsOptTest* tt) {
         FlagsOptTest* t = tt;
         armir_Node* n = t->Single();
         n->guestEntry_ = 1;
         n->guestAddr_ = 0x1000;
         t->Read(n, QIR_COND_Z_X86, t->V(1));
         return std::vector<armir_Node*>{n};
       },
       {{"mov R0 <- QG20", "mov R1 <- QG21", "mov R2 <- #0x4", "mcall <- #0x120 R0 R1 R2", "mov QG22 <- #0x0",
         "vpi V2 <- { }", "ldr.m1 V3 <- R31 #0x422", "mov V1 <- V3"}}},
      {"AnEntryWhoseFlagsOnlyAnExitReadsLeavesThemLazy",
       [](FlagsOptTest* tt) {
         FlagsOptTest* t = tt;
         armir_Node* n = t->Single();
         n->guestEntry_ = 1;
         t->Leave(n);
         return std::vector<armir_Node*>{n};
       },
       {{"leave <-"}}},
      // The test's CF is 0 in its byte for the add with carry, which stays materialised.
      {"ATestReadByZeroAndAnAddWithCarryIsLateLazy",
       [](FlagsOptTest* tt) {
         FlagsOptTest* t = tt;
         armir_Node* n = t->Single();
         t->Calcgf(n, QIR_OCP_TEST32, t->V(1), t->V(2));
         t->Read(n, QIR_COND_Z_X86, t->V(3));
         t->Calcgf(n, QIR_OCP_X86_ADC32, t->V(4), t->V(5));
         t->Leave(n);
         return std::vector<armir_Node*>{n};
       },
       {{"mov V8 <- #0x0", "str.m1 <- R31 #0x420 V8", "mov QG20 <- V1", "mov QG21 <- V2", "mov QG22 <- #0x17",
         "tst.t Flags0 <- QG20 QG21", "csel.0 V3 <- #0x1 #0x0 Flags0", "mov V6 <- V4", "mov V7 <- V5",
         "mov QG20 <- V6", "mov QG21 <- V7", "mov QG22 <- #0x37", "leave <-"}}},
  };
  return cases;
}

TEST_F(FlagsOptTest, EdgeCaseListings) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::vector<armir_Node*> nodes = c.build(this);
    ASSERT_EQ(Run(), nullptr);
    ASSERT_EQ(nodes.size(), c.want.size());
    for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(Listing(nodes[i]), c.want[i]) << "node " << i;
  }
}

// A fallback macrocall among the readers keeps the compare materialised: it reads the guest
// flags from their bytes.
TEST_F(FlagsOptTest, AFallbackAmongTheReadersKeepsTheBytes) {
  uint32_t reader = 0;
  for (uint32_t k = 0; k < uint32_t(kMsemMacrocallCount) && !reader; ++k)
    if (kMacrocallDescs[k].flagsRead_ & QIR_FLAG_Z) reader = k;
  ASSERT_NE(reader, 0u);
  armir_Node* n = Single();
  armir_Oper* cmp = Calcgf(n, QIR_OCP_CMP32, V(1), V(2));
  Read(n, QIR_COND_Z_X86, V(3));
  Op(n, ARMIR_OP_MFALLBACK, {Fl(), L(0), L(reader)}, {});
  armopt_FlagsOpt(&region_);
  Check();
  EXPECT_EQ(armopt_GfStateOf(cmp->attrs()), uint32_t(ARMOPT_GF_MATERIALISED));
  EXPECT_NE(region_.literalOf(cmp->src3()->next_->reg_) & QIR_FLAG_Z, 0u);
}

// Compares of different widths that an exit reads too stay materialised: the exit would take
// every flag of the widened compare from the lazy state, and a widened cmp8's SF and OF are
// not the cmp8's.
TEST_F(FlagsOptTest, MixedComparesAnExitReadsStayMaterialised) {
  const DiamondNodes d = Diamond();
  armir_Oper* narrow = Calcgf(d.l, QIR_OCP_CMP8, V(1), V(2));
  armir_Oper* wide = Calcgf(d.r, QIR_OCP_CMP32, V(3), V(4));
  Read(d.j, QIR_COND_C_X86, V(5));
  Leave(d.j);
  armopt_FlagsOpt(&region_);
  Check();
  EXPECT_EQ(armopt_GfStateOf(narrow->attrs()), uint32_t(ARMOPT_GF_MATERIALISED));
  EXPECT_EQ(armopt_GfStateOf(wide->attrs()), uint32_t(ARMOPT_GF_MATERIALISED));
  EXPECT_EQ(region_.literalOf(narrow->src1()->reg_), uint64_t(QIR_OCP_CMP8));
}

// Compensation code between a lazy definition and its reader leaves the lazy state: a poll
// point between them binds QG20, QG21 and the kind.
TEST_F(FlagsOptTest, APollPointBetweenGetsTheLazyState) {
  armir_Node* n = Single();
  Calcgf(n, QIR_OCP_CMP32, V(1), V(2));
  armir_Oper* vpi = Op(n, ARMIR_OP_VPI, {}, {V(9)});
  region_.attachCompCode(vpi)->guestAddrKind_ = 1;
  Read(n, QIR_COND_L_X86, V(3));
  armopt_FlagsOpt(&region_);
  Check();
  EXPECT_EQ(Line(vpi), "vpi V9 <- V4 V5 #0xf { QG20=V4 QG21=V5 QG22=#0xf }");
}

// Widening a literal folds it at the width and into the compare's size.
TEST_F(FlagsOptTest, WideningFoldsLiterals) {
  struct Row {
    uint32_t opcode;
    bool is64;
    uint64_t value;
    uint32_t width;
    uint64_t want;
  };
  const Row rows[] = {
      {ARMIR_OP_UXT, false, 0x1ff, 1, 0xff},
      {ARMIR_OP_SXT, false, 0x80, 1, 0xffffff80},
      {ARMIR_OP_SXT, true, 0x8000, 2, 0xffffffffffff8000},
      {ARMIR_OP_SXT, true, 0x80000000, 4, 0xffffffff80000000},
      {ARMIR_OP_LSL, false, 0x81, 1, 0x81000000},
      {ARMIR_OP_LSL, true, 0x80000001, 4, 0x8000000100000000},
      {ARMIR_OP_LSL, false, 0x1234, 2, 0x12340000},
  };
  armir_Node* n = Single();
  for (const Row& row : rows) {
    armir_Oper* o = armopt_FlagsWidenOperand(&region_, row.opcode, row.is64, L(row.value), row.width, V(1), n->last_);
    ASSERT_EQ(o->opcode_, uint32_t(ARMIR_OP_MOV));
    EXPECT_EQ(region_.literalOf(o->src1()->reg_), row.want) << row.opcode << " " << row.value;
  }
}

}  // namespace
}  // namespace zt_armopt_flagsopt_test
